// K3 logging client library: include this one header to log through K3.
#pragma once

#include "K3Client.h"
#include "K3Telemetry.h"
#include "K3Trace.h"

// A plug-in-like shared module with its own copy of the K3 library, linked whole: only the K3 entry points may be
// visible from it.
#include "K3.h"

// Included once by every fixture plug-in source: the library's name (given by the build), and journal lines
// when the loader maps and unmaps the library, so a test can see every object go before its code does.
#pragma once

#include "FixtureSupport.h"

#ifndef FIXTURE_NAME
#error "each fixture library is built with its own FIXTURE_NAME"
#endif

namespace
{
__attribute__((constructor)) void Fixture_Loaded()
{
    Fixture::Journal("%s load", FIXTURE_NAME);
}

__attribute__((destructor)) void Fixture_Unloaded()
{
    Fixture::Journal("%s unload", FIXTURE_NAME);
}
} // namespace

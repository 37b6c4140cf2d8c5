// Libraries the host must refuse, one per FIXTURE_REFUSED variant: no Get_Plugin_Info at all, a failing one,
// another interface version, or a viewer type of the other mode.
#include "FixturePlugin.h"

#if FIXTURE_REFUSED == 1
TZ_PLUGIN_EXPORT int Fixture_Not_A_Plugin()
{
    return 0;
}
#else
TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    Fixture::Journal("%s Get_Plugin_Info", FIXTURE_NAME);
    if (!info) {
        return Tz::eBadArgument;
    }
#if FIXTURE_REFUSED == 2
    return Tz::eFailure;
#elif FIXTURE_REFUSED == 3
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginProcessor, Tz::INTERFACE_VERSION + 1);
    return Tz::eOk;
#else
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginViewerAlt);
    return Tz::eOk;
#endif
}
#endif

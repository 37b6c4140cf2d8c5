// Entry points of the "Dispatcher: Core" plug-in library.
#include "CoreDispatcher.h"

#include <cstdio>
#include <cstring>

// The struct is zeroed first, so the name's unused bytes are zero. snprintf cuts the name to fit
// pName and always ends it with a terminator.
TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    std::memset(info, 0, sizeof(*info));
    info->sGUID = Tz::GUID_DISPATCHER_CORE;
    info->dwType = Tz::ePluginDispatcher;
    info->dwVersion = Tz::INTERFACE_VERSION;
    std::snprintf(info->pName, sizeof(info->pName), "%s", "Dispatcher: Core");
    return Tz::eOk;
}

// The node and property arguments are ignored. A null core gives a null *dispatcher and
// eBadArgument; otherwise the caller owns the dispatcher's initial reference.
TZ_PLUGIN_EXPORT int Create_Dispatcher(Tz::IUnknown* core, Tz::IBNode*, CProperty*, Tz::IDispatcher** dispatcher)
{
    if (!dispatcher)
    {
        return Tz::eBadArgument;
    }
    *dispatcher = core ? new CCoreDispatcher(core) : nullptr;
    return *dispatcher ? Tz::eOk : Tz::eBadArgument;
}

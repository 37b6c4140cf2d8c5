// The trace viewer plug-in's three entry points: its description, the stream type it shows, and its viewer.
#include <cstring>

#include "Interfaces/TzPlugin.h"
#include "Sorlen.h"

namespace
{
const char PLUGIN_NAME[] = "Viewer: K3 Trace";
}

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    // Only the fields below are written: the bytes behind the name keep what the host put there.
    info->sGUID = Tz::GUID_VIEWER_TRACE;
    info->dwType = Tz::ePluginViewer;
    info->dwVersion = Tz::INTERFACE_VERSION;
    info->qwReserved = 0;
    info->pFormats = nullptr;
    memcpy(info->pName, PLUGIN_NAME, sizeof(PLUGIN_NAME));
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    if (!type)
    {
        return Tz::eNotDone;
    }
    return memcmp(type, &Tz::GUID_STREAM_TRACE, sizeof(GUID)) == 0 ? Tz::eOk : Tz::eNotDone;
}

TZ_PLUGIN_EXPORT int Create_Viewer(Tz::IViewer** viewer, void* parent, Tz::IBNode* node, Tz::IStorageReader* reader,
                                   Tz::IStreamEx* stream, CProperty* prop, Tz::IViewersEnumerator* viewers)
{
    if (!viewer)
    {
        return Tz::eBadArgument;
    }
    *viewer = nullptr;
    auto* sorlen = new CSorlen(parent, node, reader, stream, prop, viewers);
    if (sorlen->Is_Failed())
    {
        // The destructor returns every reference the failed construction took.
        sorlen->Release();
        return Tz::eOk;
    }
    *viewer = sorlen;
    return Tz::eOk;
}

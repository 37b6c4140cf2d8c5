// The three entry points the host looks up in the telemetry viewer's library.
#include "dravik.h"

#include <cstring>

// Fills the record the host reads to identify the plugin; a null record gets eBadArgument. strncpy
// stops one byte short of the name field and leaves no terminator when the text fills it, so the
// last byte is set to zero on the next line.
TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    info->sGUID = Tz::GUID_VIEWER_TELEMETRY;
    info->dwType = Tz::ePluginViewer;
    info->dwVersion = Tz::INTERFACE_VERSION;
    info->qwReserved = 0;
    info->pFormats = nullptr;
    strncpy(info->pName, "Viewer: K3 Telemetry", sizeof(info->pName) - 1);
    info->pName[sizeof(info->pName) - 1] = '\0';
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    // Compared as raw bytes: the record crosses binaries.
    if (!type || memcmp(type, &Tz::GUID_STREAM_TELEMETRY, sizeof(GUID)) != 0)
    {
        // A null type and any stream type other than telemetry both get eNotDone.
        return Tz::eNotDone;
    }
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Create_Viewer(Tz::IViewer** viewer, void* parent, Tz::IBNode* node, Tz::IStorageReader* reader,
                                   Tz::IStreamEx* stream, CProperty* prop, Tz::IViewersEnumerator* viewers)
{
    if (!viewer)
    {
        return Tz::eBadArgument;
    }
    auto* window = new CDravik(parent, node, reader, stream, prop, viewers);
    // A window whose set-up failed (no reader, or no telemetry interface) is deleted at once, and
    // the host gets a null viewer while the call still returns eOk.
    if (window->Is_Failed())
    {
        delete window;
        *viewer = nullptr;
    }
    else
    {
        *viewer = window;
    }
    return Tz::eOk;
}

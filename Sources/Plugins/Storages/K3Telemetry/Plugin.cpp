// The exports of the telemetry storage plug-in.
#include "TelemetryReader.h"

#include "StorageSettings.h"
#include "StreamFolder.h"

#include <cstring>

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    memset(info, 0, sizeof(*info));
    info->sGUID = Tz::GUID_STORAGE_TELEMETRY_V2;
    info->dwType = Tz::ePluginStorage;
    info->dwVersion = Tz::INTERFACE_VERSION;
    info->pFormats = "K3 telemetry stream (*.k3m)";
    strncpy(info->pName, CTelemetryStream::NAME, sizeof(info->pName) - 1);
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    return type && Tz::GUID_Equal(*type, Tz::GUID_STREAM_TELEMETRY) ? Tz::eOk : Tz::eNotDone;
}

TZ_PLUGIN_EXPORT int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info, Tz::IBNode*, CProperty* prop)
{
    if (!storage || !info)
    {
        return Tz::eBadArgument;
    }
    *storage = nullptr;
    if (!Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TELEMETRY))
    {
        return Tz::eNotDone;
    }
    std::string root = StorageSettings::Path(prop);
    if (root.empty())
    {
        root = StreamFolder::Default_Root("Telemetry");
    }
    std::string error;
    auto stream = CTelemetryStream::Create(root, *info, StorageSettings::Convert_Time(prop), error);
    if (!stream)
    {
        StorageSettings::Report(CTelemetryStream::NAME, error);
        return Tz::eFailure;
    }
    *storage = static_cast<Zelmar::IStreamWriter*>(new CTelemetryWriter(std::move(stream)));
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Open_Storage(Tz::IStorageReader** reader, Tz::IBNode*, CProperty* prop, const char* path)
{
    if (!reader || !path)
    {
        return Tz::eBadArgument;
    }
    *reader = nullptr;
    std::string error;
    bool ours = false;
    auto stream = CTelemetryStream::Open(path, StorageSettings::Convert_Time(prop), error, ours);
    if (!stream)
    {
        if (ours)
        {
            StorageSettings::Report(CTelemetryStream::NAME, "skipped: " + error);
        }
        return ours ? Tz::eFailure : Tz::eNotDone;
    }
    *reader = new CTelemetryStorageReader(std::move(stream));
    return Tz::eOk;
}

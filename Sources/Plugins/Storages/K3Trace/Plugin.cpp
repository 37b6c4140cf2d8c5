// The exports of the trace storage plug-in.
#include "TraceReader.h"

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
    info->sGUID = Tz::GUID_STORAGE_TRACE;
    info->dwType = Tz::ePluginStorage;
    info->dwVersion = Tz::INTERFACE_VERSION;
    info->pFormats = "K3 trace stream (*.k3t)";
    strncpy(info->pName, CTraceStream::NAME, sizeof(info->pName) - 1);
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    return type && Tz::GUID_Equal(*type, Tz::GUID_STREAM_TRACE) ? Tz::eOk : Tz::eNotDone;
}

TZ_PLUGIN_EXPORT int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info, Tz::IBNode*, CProperty* prop)
{
    if (!storage || !info)
    {
        return Tz::eBadArgument;
    }
    *storage = nullptr;
    if (!Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TRACE))
    {
        return Tz::eNotDone;
    }
    std::string root = StorageSettings::Path(prop);
    if (root.empty())
    {
        root = StreamFolder::Default_Root("Traces");
    }
    std::string error;
    auto stream = CTraceStream::Create(root, *info, StorageSettings::Convert_Time(prop), error);
    if (!stream)
    {
        StorageSettings::Report(CTraceStream::NAME, error);
        return Tz::eFailure;
    }
    *storage = static_cast<Zelmar::IStreamWriter*>(new CTraceWriter(std::move(stream)));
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
    auto stream = CTraceStream::Open(path, StorageSettings::Convert_Time(prop), error, ours);
    if (!stream)
    {
        if (ours)
        {
            StorageSettings::Report(CTraceStream::NAME, "skipped: " + error);
        }
        return ours ? Tz::eFailure : Tz::eNotDone;
    }
    *reader = new CTraceStorageReader(std::move(stream));
    return Tz::eOk;
}

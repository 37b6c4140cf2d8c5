// The exports of the trace storage plug-in.
#include "TraceReader.h"

#include "StoragePlugin.h"

namespace
{
// The trace storage's types and constants, gathered as the one template argument of StoragePlugin,
// to which every export below forwards.
struct sTraceStorage
{
    using tStream = CTraceStream;
    using tWriter = CTraceWriter;
    using tReader = CTraceStorageReader;
    static constexpr const GUID& STORAGE = Tz::GUID_STORAGE_TRACE;
    static constexpr const GUID& STREAM = Tz::GUID_STREAM_TRACE;
    static constexpr const char* FORMATS = "K3 trace stream (*.k3t)";
    static constexpr const char* FOLDER = "Traces";
};
using tPlugin = StoragePlugin<sTraceStorage>;
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    return tPlugin::Get_Plugin_Info(info);
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    return tPlugin::Is_Stream_Supported(type);
}

// The node argument is unnamed and never used; only the storage out-pointer, the stream info and
// the properties reach the plugin template.
TZ_PLUGIN_EXPORT int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info, Tz::IBNode*, CProperty* prop)
{
    return tPlugin::Create_Storage(storage, info, prop);
}

// As in Create_Storage, the node is dropped; the reader comes from the properties and the path.
TZ_PLUGIN_EXPORT int Open_Storage(Tz::IStorageReader** reader, Tz::IBNode*, CProperty* prop, const char* path)
{
    return tPlugin::Open_Storage(reader, prop, path);
}

// The node is dropped here too; the result goes into `text`, at most `size` bytes.
TZ_PLUGIN_EXPORT int Check_Settings(Tz::IBNode*, CProperty* prop, char* text, uint32_t size)
{
    return tPlugin::Check_Settings(prop, text, size);
}

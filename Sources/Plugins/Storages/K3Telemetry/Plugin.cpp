// The exports of the telemetry storage plug-in.
#include "TelemetryReader.h"

#include "StoragePlugin.h"

namespace
{
// The traits tPlugin is built from: the stream, writer and reader types, the storage and stream
// GUIDs, the file-type text and the folder name, all fixed at compile time.
struct sTelemetryStorage
{
    using tStream = CTelemetryStream;
    using tWriter = CTelemetryWriter;
    using tReader = CTelemetryStorageReader;
    static constexpr const GUID& STORAGE = Tz::GUID_STORAGE_TELEMETRY_V2;
    static constexpr const GUID& STREAM = Tz::GUID_STREAM_TELEMETRY;
    static constexpr const char* FORMATS = "K3 telemetry stream (*.k3m)";
    static constexpr const char* FOLDER = "Telemetry";
};
using tPlugin = StoragePlugin<sTelemetryStorage>;
} // namespace

// Each export forwards its arguments to tPlugin unchanged, except the Tz::IBNode pointers, which
// nothing here reads.
TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    return tPlugin::Get_Plugin_Info(info);
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    return tPlugin::Is_Stream_Supported(type);
}

// The node is dropped; only the stream description and the property go on.
TZ_PLUGIN_EXPORT int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info, Tz::IBNode*, CProperty* prop)
{
    return tPlugin::Create_Storage(storage, info, prop);
}

// The node is dropped here too; the property and path pass on as given.
TZ_PLUGIN_EXPORT int Open_Storage(Tz::IStorageReader** reader, Tz::IBNode*, CProperty* prop, const char* path)
{
    return tPlugin::Open_Storage(reader, prop, path);
}

TZ_PLUGIN_EXPORT int Check_Settings(Tz::IBNode*, CProperty* prop, char* text, uint32_t size)
{
    return tPlugin::Check_Settings(prop, text, size);
}

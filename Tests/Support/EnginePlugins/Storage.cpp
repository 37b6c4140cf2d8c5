// Storage fixture: keeps trace and telemetry streams in memory. Open_Storage accepts a path that holds
// "open-<name>" (the reader is kept at that path) and, for "leak-<name>", returns a reader together with a failure, as a careless plug-in might.
#include "FixturePlugin.h"

#include <cstring>
#include <string>

namespace
{
// What Create_Storage hands to the provider; the core only passes it on.
Tz::IStorage g_storage;

bool Path_Names(const char* path, const char* verb)
{
    const std::string token = std::string(verb) + "-" + FIXTURE_NAME;
    return path && strstr(path, token.c_str()) != nullptr;
}
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info) {
        return Tz::eBadArgument;
    }
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginStorage);
    Fixture::Journal("%s Get_Plugin_Info", FIXTURE_NAME);
    return Tz::eOk;
}

#ifndef FIXTURE_NO_STREAM_SUPPORT
TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    const bool supported = type && (Tz::GUID_Equal(*type, Tz::GUID_STREAM_TRACE) ||
                                    Tz::GUID_Equal(*type, Tz::GUID_STREAM_TELEMETRY));
    if (!Fixture::Quiet()) {
        Fixture::Journal("%s Is_Stream_Supported %d", FIXTURE_NAME, supported ? 0 : 5);
    }
    return supported ? Tz::eOk : Tz::eNotDone;
}
#endif

TZ_PLUGIN_EXPORT int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info, Tz::IBNode*, CProperty*)
{
    if (!Fixture::Quiet()) {
        Fixture::Journal("%s Create_Storage", FIXTURE_NAME);
    }
    if (!storage || !info) {
        return Tz::eBadArgument;
    }
    *storage = &g_storage;
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Open_Storage(Tz::IStorageReader** reader, Tz::IBNode*, CProperty*, const char* path)
{
    Fixture::Journal("%s Open_Storage %s", FIXTURE_NAME, path ? path : "(null)");
    if (!reader) {
        return Tz::eBadArgument;
    }
    if (Path_Names(path, "open")) {
        *reader = Fixture::New_Reader(FIXTURE_NAME, Tz::GUID_STREAM_TRACE, "opened", path);
        return Tz::eOk;
    }
    if (Path_Names(path, "leak")) {
        *reader = Fixture::New_Reader(FIXTURE_NAME, Tz::GUID_STREAM_TRACE, "refused");
        return Tz::eFailure;
    }
    return Tz::eNotDone;
}

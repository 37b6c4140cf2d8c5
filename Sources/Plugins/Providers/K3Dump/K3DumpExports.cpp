// Entry points of the "Provider: K3 dump" plug-in library.
#include "DumpProvider.h"

#include <cstdio>
#include <cstring>

namespace
{
// File imports wait for room rather than lose records; this bounds what waits for the storages.
constexpr uint64_t QUEUE_BYTES = 64ull << 20;
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    std::memset(info, 0, sizeof(*info));
    info->sGUID = Tz::GUID_PROVIDER_DUMP;
    info->dwType = Tz::ePluginProvider;
    info->dwVersion = Tz::INTERFACE_VERSION;
    info->pFormats = "K3 log files (*.k3d)";
    std::snprintf(info->pName, sizeof(info->pName), "%s", "Provider: K3 dump");
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Create_Provider(Tz::IUnknown* core, Tz::IBNode*, CProperty*, Tz::IProvider** provider)
{
    if (!provider)
    {
        return Tz::eBadArgument;
    }
    *provider = nullptr;
    void* out = nullptr;
    if (!core || core->Query_Interface(Tz::eCore, out) != Tz::eOk || !out)
    {
        return Tz::eBadArgument;
    }
    auto* created = new CDumpProvider(static_cast<Tz::ICore*>(out), QUEUE_BYTES);
    if (!created->Start())
    {
        created->Release();
        return Tz::eFailure;
    }
    *provider = created;
    return Tz::eOk;
}

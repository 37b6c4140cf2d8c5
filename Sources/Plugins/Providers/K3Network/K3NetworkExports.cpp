// Entry points of the "Provider: K3 network" plug-in library.
#include "NetProvider.h"
#include "PortSetting.h"

#include <cstdio>
#include <cstring>

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    // Zeroing the whole struct leaves every field not set below empty, including the formats this
    // provider does not list.
    std::memset(info, 0, sizeof(*info));
    info->sGUID = Tz::GUID_PROVIDER_NETWORK;
    info->dwType = Tz::ePluginProvider;
    info->dwVersion = Tz::INTERFACE_VERSION;
    std::snprintf(info->pName, sizeof(info->pName), "%s", "Provider: K3 network");
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Create_Provider(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop,
                                     Tz::IProvider** provider)
{
    if (!provider)
    {
        return Tz::eBadArgument;
    }
    *provider = nullptr;
    void* out = nullptr;
    // Without a core interface no provider can be made, so the caller gets a bad-argument result
    // with provider left null.
    if (!core || core->Query_Interface(Tz::eCore, out) != Tz::eOk || !out)
    {
        return Tz::eBadArgument;
    }
    // The settings are read from the property group once, clamped to their ranges, and the
    // provider keeps its own copy.
    auto* created = new CNetProvider(static_cast<Tz::ICore*>(out), CNetProvider::Read_Settings(prop, node));
    if (!created->Start())
    {
        // A provider that could not start is given back through Release rather than deleted
        // directly.
        created->Release();
        return Tz::eFailure;
    }
    *provider = created;
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Check_Settings(Tz::IBNode* node, CProperty* prop, char* text, uint32_t size)
{
    // The element still holds what the user wrote (the provider put its default into the group).
    std::string problem;
    PortSetting::Read(node, prop, problem);
    // eNotDone means the port setting is acceptable; eOk reports a problem, copied into text and
    // cut to size.
    if (problem.empty())
    {
        return Tz::eNotDone;
    }
    if (text && size)
    {
        std::snprintf(text, size, "%s", problem.c_str());
    }
    return Tz::eOk;
}

// Storage plug-ins as the core lists them to its dispatchers and providers: each one names itself by a GUID and keeps
// streams of every type, or of one type alone. The list is owned by whoever made it; its count shows who holds it.
#pragma once

#include <atomic>
#include <vector>

#include "Interfaces/TzPlugin.h"

class CFakeStoragePlugin final : public Tz::IPlugin
{
public:
    explicit CFakeStoragePlugin(const GUID& guid) : m_guid(guid) {}
    CFakeStoragePlugin(const GUID& guid, const GUID& onlyType) : m_guid(guid), m_type(onlyType), m_oneType(true) {}

    int32_t Get_Info(Tz::stPluginInfo& info) override
    {
        info = Tz::stPluginInfo{};
        info.sGUID = m_guid;
        info.dwType = Tz::ePluginStorage;
        return Tz::eOk;
    }
    int32_t Get_Node(Tz::IBNode*& node) override
    {
        node = nullptr;
        return Tz::eOk;
    }
    int32_t Get_Prop(CProperty*& prop) override
    {
        prop = nullptr;
        return Tz::eOk;
    }
    int32_t Is_Stream_Supported(const GUID* type) override
    {
        return !m_oneType || (type && Tz::GUID_Equal(*type, m_type)) ? Tz::eOk : Tz::eNotDone;
    }
    int32_t Add_Ref() override { return 2; }
    int32_t Release() override { return 1; }

private:
    GUID m_guid;
    GUID m_type{};
    bool m_oneType = false;
};

class CFakeStorageList final : public Tz::IPluginsEnumerator
{
public:
    explicit CFakeStorageList(std::vector<CFakeStoragePlugin*> plugins) : m_plugins(std::move(plugins)) {}
    unsigned int Get_Count() override { return static_cast<unsigned int>(m_plugins.size()); }
    Tz::IPlugin* Get_Plugin(size_t index) override { return index < m_plugins.size() ? m_plugins[index] : nullptr; }
    int32_t Add_Ref() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    int32_t References() const { return m_count; }

private:
    std::vector<CFakeStoragePlugin*> m_plugins;
    std::atomic<int32_t> m_count{1};
};

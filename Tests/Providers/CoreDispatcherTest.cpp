// The core dispatcher over a storages enumerator: trace streams to "Storage: K3 Trace", telemetry streams to
// "Storage: K3 Telemetry v2" (v1 when v2 is missing), other types to nobody.
#include <gtest/gtest.h>

#include <vector>

#include "CoreDispatcher.h"

namespace
{
class CPlugin final : public Tz::IPlugin
{
public:
    explicit CPlugin(const GUID& guid) : m_guid(guid) {}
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
    int32_t Is_Stream_Supported(const GUID*) override { return Tz::eOk; }
    int32_t Add_Ref() override { return 2; }
    int32_t Release() override { return 1; }

private:
    GUID m_guid;
};

class CEnumerator final : public Tz::IPluginsEnumerator
{
public:
    explicit CEnumerator(std::vector<CPlugin*> plugins) : m_plugins(std::move(plugins)) {}
    unsigned int Get_Count() override { return static_cast<unsigned int>(m_plugins.size()); }
    Tz::IPlugin* Get_Plugin(size_t index) override { return index < m_plugins.size() ? m_plugins[index] : nullptr; }
    int32_t Add_Ref() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    int32_t m_count = 1;

private:
    std::vector<CPlugin*> m_plugins;
};

class CCore final : public Tz::ICore
{
public:
    explicit CCore(CEnumerator* storages) : m_storages(storages) {}
    int32_t Query_Interface(Tz::eInterface id, void*& out) override
    {
        out = nullptr;
        if (id != Tz::eStoragesEnumerator)
        {
            return Tz::eUnknownInterface;
        }
        m_storages->Add_Ref();
        out = m_storages;
        return Tz::eOk;
    }
    int32_t Add_Ref() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    int32_t Create_Storage(Tz::stStreamInfo*, Tz::IStorage*& storage) override
    {
        storage = nullptr;
        return Tz::eNotDone;
    }
    int32_t Register_New_Stream(const void*, Tz::IStorageReader*, Tz::IStreamEx*) override { return Tz::eOk; }
    int32_t m_count = 1;

private:
    CEnumerator* m_storages;
};

Tz::stStreamInfo Stream_Of(const GUID& type)
{
    Tz::stStreamInfo info{};
    info.sType = type;
    return info;
}
} // namespace

TEST(CoreDispatcher, StreamsGoToTheStorageOfTheirType)
{
    CPlugin other(Tz::GUID_MAIN_WINDOW);
    CPlugin trace(Tz::GUID_STORAGE_TRACE);
    CPlugin v1(Tz::GUID_STORAGE_TELEMETRY_V1);
    CPlugin v2(Tz::GUID_STORAGE_TELEMETRY_V2);
    struct sCase
    {
        const char* what;
        std::vector<CPlugin*> storages;
        Tz::IPlugin* forTrace;
        Tz::IPlugin* forTelemetry;
    };
    const sCase cases[] = {
        {"all of them", {&other, &v1, &trace, &v2}, &trace, &v2},
        {"telemetry v1 only", {&v1, &trace}, &trace, &v1},
        {"no telemetry storage", {&other, &trace}, &trace, nullptr},
        {"no storage at all", {}, nullptr, nullptr},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CEnumerator storages(c.storages);
        CCore core(&storages);
        auto* dispatcher = new CCoreDispatcher(&core);
        EXPECT_EQ(core.m_count, 2);
        ASSERT_EQ(dispatcher->Initialize(), Tz::eOk);
        EXPECT_EQ(dispatcher->Initialize(), Tz::eFailure);  // once only
        EXPECT_EQ(dispatcher->Dispatch(Stream_Of(Tz::GUID_STREAM_TRACE)), c.forTrace);
        EXPECT_EQ(dispatcher->Dispatch(Stream_Of(Tz::GUID_STREAM_TELEMETRY)), c.forTelemetry);
        EXPECT_EQ(dispatcher->Dispatch(Stream_Of(Tz::GUID_MAIN_WINDOW)), nullptr);
        EXPECT_EQ(dispatcher->GetPriority(), 128);
        void* out = &core;
        EXPECT_EQ(dispatcher->Query_Interface(Tz::eCore, out), Tz::eUnknownInterface);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(dispatcher->Release(), 0);
        EXPECT_EQ(core.m_count, 1);
        EXPECT_EQ(storages.m_count, 1);
    }
}

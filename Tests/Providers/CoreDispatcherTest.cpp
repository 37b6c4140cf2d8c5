// The core dispatcher over a storages enumerator: trace streams to "Storage: K3 Trace", telemetry streams to
// "Storage: K3 Telemetry v2" (v1 when v2 is missing), other types to nobody.
#include <gtest/gtest.h>

#include <vector>

#include "CoreDispatcher.h"
#include "FakeStorages.h"

namespace
{
class CCore final : public Tz::ICore
{
public:
    explicit CCore(CFakeStorageList* storages) : m_storages(storages) {}
    // Hands out only the storages enumerator, taking a reference on it for the caller; out is
    // cleared first, so a refused id leaves it null.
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
    // m_count starts at 1 for the test's own hold, so 2 after the dispatcher is built means it
    // took exactly one reference, and 1 after its release means it gave it back.
    int32_t Add_Ref() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    // Refuses every request, so any storage the dispatcher names must come from the enumerator.
    int32_t Create_Storage(Tz::stStreamInfo*, Tz::IStorage*& storage) override
    {
        storage = nullptr;
        return Tz::eNotDone;
    }
    int32_t Register_New_Stream(const void*, Tz::IStorageReader*, Tz::IStreamEx*) override { return Tz::eOk; }
    int32_t m_count = 1;

private:
    CFakeStorageList* m_storages;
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
    CFakeStoragePlugin other(Tz::GUID_MAIN_WINDOW);
    CFakeStoragePlugin trace(Tz::GUID_STORAGE_TRACE);
    CFakeStoragePlugin v1(Tz::GUID_STORAGE_TELEMETRY_V1);
    CFakeStoragePlugin v2(Tz::GUID_STORAGE_TELEMETRY_V2);
    struct sCase
    {
        const char* what;
        std::vector<CFakeStoragePlugin*> storages;
        Tz::IPlugin* forTrace;
        Tz::IPlugin* forTelemetry;
    };
    // The first row lists v1 before v2 and still expects v2, so the choice goes by type, not by
    // order; the second row shows the fall-back to v1 when v2 is missing.
    const sCase cases[] = {
        {"all of them", {&other, &v1, &trace, &v2}, &trace, &v2},
        {"telemetry v1 only", {&v1, &trace}, &trace, &v1},
        {"no telemetry storage", {&other, &trace}, &trace, nullptr},
        {"no storage at all", {}, nullptr, nullptr},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CFakeStorageList storages(c.storages);
        CCore core(&storages);
        auto* dispatcher = new CCoreDispatcher(&core);
        EXPECT_EQ(core.m_count, 2);
        ASSERT_EQ(dispatcher->Initialize(), Tz::eOk);
        EXPECT_EQ(dispatcher->Initialize(), Tz::eFailure);  // once only
        EXPECT_EQ(dispatcher->Dispatch(Stream_Of(Tz::GUID_STREAM_TRACE)), c.forTrace);
        EXPECT_EQ(dispatcher->Dispatch(Stream_Of(Tz::GUID_STREAM_TELEMETRY)), c.forTelemetry);
        EXPECT_EQ(dispatcher->Dispatch(Stream_Of(Tz::GUID_MAIN_WINDOW)), nullptr);
        EXPECT_EQ(dispatcher->GetPriority(), 128);
        // Preset to non-null so the check after the refused query proves the dispatcher clears it.
        void* out = &core;
        EXPECT_EQ(dispatcher->Query_Interface(Tz::eCore, out), Tz::eUnknownInterface);
        EXPECT_EQ(out, nullptr);
        // Release returning 0 means this was the last reference, so the dispatcher is not deleted
        // separately; the next two checks show it released the core and the enumerator.
        EXPECT_EQ(dispatcher->Release(), 0);
        EXPECT_EQ(core.m_count, 1);
        EXPECT_EQ(storages.References(), 1);
    }
}

// The built plug-in module as the host sees it: loaded with dlopen, its three entry points found by name, its
// description against a golden copy, and viewers built, shown, closed and released over fake readers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <cstring>
#include <dlfcn.h>

#include "Property.h"
#include "TraceFakes.h"

namespace
{

using namespace TraceFakes;

class SorlenModule : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Kept open until the process ends: Qt keeps the module's resources and meta-objects registered.
        s_pModule = dlopen(SORLEN_MODULE, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(s_pModule, nullptr) << dlerror();
        s_fInfo = reinterpret_cast<Tz::tGet_Plugin_Info>(dlsym(s_pModule, "Get_Plugin_Info"));
        s_fSupported = reinterpret_cast<Tz::tIs_Stream_Supported>(dlsym(s_pModule, "Is_Stream_Supported"));
        s_fCreate = reinterpret_cast<Tz::tCreate_Viewer>(dlsym(s_pModule, "Create_Viewer"));
    }

    void SetUp() override
    {
        ASSERT_NE(s_fInfo, nullptr);
        ASSERT_NE(s_fSupported, nullptr);
        ASSERT_NE(s_fCreate, nullptr);
        m_pTraces = new CFakeTraceReader();
        for (int i = 0; i < 3; ++i)
        {
            sRecord record;
            record.sequence = static_cast<uint32_t>(i);
            m_pTraces->Add(record);
        }
        m_pReader = new CFakeStreamReader(m_pTraces);
        m_pStream = new CFakeLiveStream();
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
    }

    void TearDown() override
    {
        m_pStream->Release();
        m_pReader->Release();
        m_pTraces->Release();
        m_pProp->Release();
    }

    // The count of the property group, read without changing it.
    int32_t Prop_References()
    {
        m_pProp->Add_Ref();
        return m_pProp->Release();
    }

    static void*                    s_pModule;
    static Tz::tGet_Plugin_Info     s_fInfo;
    static Tz::tIs_Stream_Supported s_fSupported;
    static Tz::tCreate_Viewer       s_fCreate;

    CFakeTraceReader*  m_pTraces = nullptr;
    CFakeStreamReader* m_pReader = nullptr;
    CFakeLiveStream*   m_pStream = nullptr;
    CProperty*         m_pProp = nullptr;
    CFakeViewers       m_cViewers;
};

void*                    SorlenModule::s_pModule = nullptr;
Tz::tGet_Plugin_Info     SorlenModule::s_fInfo = nullptr;
Tz::tIs_Stream_Supported SorlenModule::s_fSupported = nullptr;
Tz::tCreate_Viewer       SorlenModule::s_fCreate = nullptr;

TEST_F(SorlenModule, ExportsOnlyItsThreeEntryPoints)
{
    for (const char* hidden : {"K3_Get_Shared_Trace", "K3_Create_Client", "K3_Create_Trace", "Create_Provider",
                               "Create_Storage", "Open_Storage"})
    {
        EXPECT_EQ(dlsym(s_pModule, hidden), nullptr) << hidden;
    }
}

TEST_F(SorlenModule, DescriptionMatchesTheGoldenRecord)
{
    // The host's bytes behind the name's terminator stay as they were.
    uint8_t golden[sizeof(Tz::stPluginInfo)];
    memset(golden, 0xA5, sizeof(golden));
    const uint8_t guid[16] = {0xEB, 0x6B, 0x20, 0xC6, 0xFA, 0xC4, 0x67, 0xB2,
                              0x15, 0xAA, 0xB3, 0xB2, 0xB4, 0xAC, 0x31, 0x6D};
    memcpy(golden, guid, sizeof(guid));
    const uint8_t type[4] = {2, 0, 0, 0};
    const uint8_t version[4] = {0, 0, 2, 0};
    memcpy(golden + 16, type, 4);
    memcpy(golden + 20, version, 4);
    memset(golden + 24, 0, 8);      // reserved
    memset(golden + 32, 0, 8);      // no file filter
    memcpy(golden + 40, "Viewer: K3 Trace", 17);

    Tz::stPluginInfo info;
    memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(s_fInfo(&info), 0);
    EXPECT_EQ(memcmp(&info, golden, sizeof(golden)), 0);
    EXPECT_EQ(s_fInfo(nullptr), 2);
}

TEST_F(SorlenModule, SupportsTraceStreamsOnly)
{
    const struct
    {
        const GUID* type;
        int         answer;
    } cases[] = {
        {&Tz::GUID_STREAM_TRACE, 0},
        {&Tz::GUID_STREAM_TELEMETRY, 5},
        {&Tz::GUID_VIEWER_TRACE, 5},
        {nullptr, 5},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(s_fSupported(c.type), c.answer);
    }
}

TEST_F(SorlenModule, FailedViewersAreNotHandedOutAndReturnEveryReference)
{
    EXPECT_EQ(s_fCreate(nullptr, nullptr, nullptr, m_pReader, m_pStream, m_pProp, &m_cViewers), 2);

    const int32_t propBefore = Prop_References();
    const struct
    {
        const char* name;
        bool        withReader;
        bool        refuse;
    } cases[] = {
        {"without a reader", false, false},
        {"with a refused trace reader", true, true},
    };
    for (const auto& c : cases)
    {
        m_pReader->Refuse_Traces(c.refuse);
        Tz::IViewer* viewer = reinterpret_cast<Tz::IViewer*>(0x1);
        EXPECT_EQ(s_fCreate(&viewer, nullptr, nullptr, c.withReader ? m_pReader : nullptr, m_pStream, m_pProp,
                            &m_cViewers), 0) << c.name;
        EXPECT_EQ(viewer, nullptr) << c.name;
        EXPECT_EQ(m_pReader->References(), 1) << c.name;
        EXPECT_EQ(m_pTraces->References(), 2) << c.name;    // this test's and the stream reader's
        EXPECT_EQ(m_pStream->References(), 1) << c.name;
        EXPECT_EQ(Prop_References(), propBefore) << c.name;
    }
}

TEST_F(SorlenModule, ShowCloseAndReleaseEndTheViewer)
{
    Tz::IViewer* viewer = nullptr;
    ASSERT_EQ(s_fCreate(&viewer, nullptr, nullptr, m_pReader, m_pStream, m_pProp, &m_cViewers), 0);
    ASSERT_NE(viewer, nullptr);
    m_cViewers.viewers.push_back(viewer);
    EXPECT_EQ(m_pReader->References(), 2);
    EXPECT_EQ(m_pTraces->References(), 3);
    EXPECT_EQ(m_pStream->References(), 2);

    EXPECT_EQ(viewer->Show(), 0);
    EXPECT_EQ(viewer->Show(), 0);
    EXPECT_EQ(viewer->Closed(), 0);
    EXPECT_EQ(viewer->Set_Visible(0), 0);
    EXPECT_EQ(viewer->Set_Visible(1), 0);
    EXPECT_EQ(viewer->Set_Position(viewer, 2026, 12, 12, 1, 2, 3, 4, 5, 6), 5);
    // The live stream is followed on the viewer's timer: reader calls keep coming while it is open.
    const uint64_t shownCalls = m_pTraces->Calls();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return m_pTraces->Calls() > shownCalls + 2; }, 30000));
    EXPECT_EQ(viewer->Close(), 0);
    EXPECT_EQ(viewer->Closed(), 1);
    QCoreApplication::processEvents();

    EXPECT_EQ(viewer->Add_Ref(), 2);
    EXPECT_EQ(viewer->Release(), 1);
    m_cViewers.viewers.clear();
    EXPECT_EQ(viewer->Release(), 0);

    EXPECT_EQ(m_pReader->References(), 1);
    EXPECT_EQ(m_pTraces->References(), 2);
    EXPECT_EQ(m_pTraces->Clr_Filter_Calls(), 1u);
    EXPECT_EQ(m_pStream->References(), 1);

    // Nothing of the viewer is left to call the readers: no timer, no queued event. Absence can only be watched
    // for a while; a few periods of the viewer's timer are long enough to see a survivor.
    const uint64_t readerCalls = m_pReader->Calls();
    const uint64_t traceCalls = m_pTraces->Calls();
    const uint64_t streamCalls = m_pStream->Calls();
    QTest::qWait(1000);
    EXPECT_EQ(m_pReader->Calls(), readerCalls);
    EXPECT_EQ(m_pTraces->Calls(), traceCalls);
    EXPECT_EQ(m_pStream->Calls(), streamCalls);
}

} // namespace

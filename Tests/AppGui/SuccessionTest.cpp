// Streams of one program's channel listed side by side in the main window, written and read back by the real trace
// storage plug-in: where the later one starts past the earlier one's last record (its server restarted meanwhile,
// or refused the records), both rows say which records are in neither stream; streams of another program with the
// same channel never do. The linking itself is checked on a table of spans.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "K3.h"
#include "K3Trace.h"
#include "RecordingSink.h"
#include "StorageModule.h"
#include "Succession.h"
#include "Support/TempFolder.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "gTree.h"

namespace
{
constexpr const char* STORAGE = "Storage: K3 Trace";

std::atomic<uint64_t> g_qwTimer{5000};
uint64_t Timer(void*)
{
    return g_qwTimer.fetch_add(10);
}

std::vector<std::vector<uint8_t>> Take(CRecordingSink* sink)
{
    auto records = Split_Records(sink->Bytes(0));
    sink->Clear();
    return records;
}

bool Data(const std::vector<uint8_t>& record)
{
    uint32_t header = 0;
    memcpy(&header, record.data(), sizeof(header));
    return K3_Record_Subtype(header) == 2;
}

class Succession_Rows : public CWindowTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cModule.Loaded()) << dlerror();
        CWindowTest::SetUp();
    }

    void TearDown() override
    {
        CWindowTest::TearDown();
        Close_Channel();
    }

    // A new channel "Channel A" of this program, numbering its calls from 1.
    void Open_Channel()
    {
        Close_Channel();
        m_pSink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        m_pTrace = K3_Create_Trace(m_pSink, "Channel A", &conf);
        ASSERT_NE(nullptr, m_pTrace);
        m_pTrace->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        ASSERT_TRUE(m_pTrace->Register_Module("Network", &m_pModule));
    }

    void Close_Channel()
    {
        if (m_pTrace) {
            m_pTrace->Release();
            m_pTrace = nullptr;
        }
        if (m_pSink) {
            m_pSink->Release();
            m_pSink = nullptr;
        }
        m_cMeta.clear();
    }

    // Makes the channel's next calls, numbered on from the last: their data records and the records that describe
    // the channel so far (every stream of it starts with those).
    std::vector<std::vector<uint8_t>> Calls(int count)
    {
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 7, "/src/main.cpp", "Run", "call %d", i));
        }
        std::vector<std::vector<uint8_t>> data;
        for (auto& record : Take(m_pSink)) {
            (Data(record) ? data : m_cMeta).push_back(record);
        }
        std::vector<std::vector<uint8_t>> records = m_cMeta;
        records.insert(records.end(), data.begin(), data.end());
        return records;
    }

    // A stored stream of the program with that PID holding the records, finished; its reader (one reference).
    Tz::IStorageReader* Store(uint32_t pid, const std::vector<std::vector<uint8_t>>& records, uint32_t start,
                              uint64_t lost)
    {
        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A", pid);
        info.sProcessTime = Tz::stTime{0x12345678u, 0x01DA0000u};
        Zelmar::IStreamWriter* writer = m_cModule.Create(info, m_cGroup.Get());
        EXPECT_NE(nullptr, writer);
        if (!writer) {
            return nullptr;
        }
        EXPECT_EQ(0, Feed(writer, records));
        if (start) {
            EXPECT_EQ(Tz::eOk, writer->Note_Start(start));
        }
        if (lost) {
            EXPECT_EQ(0, writer->Add_Lost(lost));
        }
        EXPECT_EQ(0, writer->Finish());
        Tz::IStorageReader* reader = nullptr;
        EXPECT_EQ(0, writer->Get_Reader(&reader));
        writer->Release();
        return reader;
    }

    QTreeWidgetItemStream* List(Tz::IStorageReader* reader)
    {
        QTreeWidgetItemStream* item = nullptr;
        EXPECT_EQ(1, m_pWindow->TreeWidget_Add(reader, nullptr, &item));
        reader->Release();
        return item;
    }

    CTempFolder m_cFolder;
    CStorageGroup m_cGroup{STORAGE, m_cFolder / "streams"};
    CStorageModule m_cModule{ZELMAR_TRACE_STORAGE};
    CRecordingSink* m_pSink = nullptr;
    IK3_Trace* m_pTrace = nullptr;
    void* m_pModule = nullptr;
    std::vector<std::vector<uint8_t>> m_cMeta;
};
} // namespace

// Records #1 to #5 in the earlier stream, #6 to #8 never stored, #9 to #11 in the later one.
TEST_F(Succession_Rows, BothRowsOfAChannelSayWhichRecordsAreInNeitherStreamOnlyForTheSameProgram)
{
    struct sCase
    {
        const char* what;
        uint32_t laterPid;          // the earlier stream's program is 4242
        uint32_t start;             // what the later stream's storage was told of the records before it
        uint64_t lost;
        bool laterFirst;            // the later stream listed first (the earlier one opened from its folder after)
        bool otherChannel;          // the later stream is of another channel of the same name, made after it
        int laterLevel;
    };
    const std::string went = "5 records; its program went on in the stream that starts at record #9";
    const std::string restarted = "3 records; starts at record #9: the records before it may be in a stream stored "
                                  "before the server restarted";
    const std::string refused = "3 records, 3 lost, 0 damaged; starts at record #9: the records before it were not "
                                "stored (this server refused or reset its sender earlier)";
    const std::string neither = "; records #6 to #8 are in neither stream";
    const sCase cases[] = {
        {"after a restart", 4242, Zelmar::eStart_Unknown, 0, false, false, 1},
        {"after a restart, listed the other way", 4242, Zelmar::eStart_Unknown, 0, true, false, 1},
        {"refused by this server", 4242, Zelmar::eStart_Not_Stored, 3, false, false, 2},
        {"another program with the same channel", 4343, Zelmar::eStart_Unknown, 0, false, false, 1},
        {"another channel of the same name", 4242, Zelmar::eStart_Unknown, 0, false, true, 1},
    };
    for (const sCase& test : cases) {
        SCOPED_TRACE(test.what);
        const bool same = test.laterPid == 4242 && !test.otherChannel;
        ASSERT_NO_FATAL_FAILURE(Open_Channel());
        Tz::IStorageReader* earlier = Store(4242, Calls(5), 0, 0);
        if (test.otherChannel) {
            // Its creation time tells it apart, to the 100 ns.
            ASSERT_NO_FATAL_FAILURE(Open_Channel());
            Calls(5);
        }
        Calls(3);
        Tz::IStorageReader* later = Store(test.laterPid, Calls(3), test.start, test.lost);
        ASSERT_NE(nullptr, earlier);
        ASSERT_NE(nullptr, later);
        QTreeWidgetItemStream* laterRow = test.laterFirst ? List(later) : nullptr;
        QTreeWidgetItemStream* earlierRow = List(earlier);
        laterRow = test.laterFirst ? laterRow : List(later);
        m_pWindow->SLT_TimerTreeUpdate();

        const std::string described = test.lost ? refused : restarted;
        EXPECT_EQ(same ? went : "5 records", earlierRow->text(2).toStdString());
        EXPECT_EQ(same ? described + neither : described, laterRow->text(2).toStdString());
        EXPECT_EQ(earlierRow->text(2), earlierRow->toolTip(2));
        EXPECT_EQ(laterRow->text(2), laterRow->toolTip(2));
        EXPECT_EQ(0, earlierRow->Get_State());
        EXPECT_EQ(test.laterLevel, laterRow->Get_State());
        if (test.start == Zelmar::eStart_Unknown && same && !test.laterFirst) {
            m_pWindow->resize(1400, 300);
            m_pWindow->Form().m_pNodes->expandAll();
            m_pWindow->Form().m_pNodes->setColumnWidth(0, 180);
            m_pWindow->Form().m_pNodes->setColumnWidth(1, 80);
            m_pWindow->grab().save(SCREENSHOT_DIR "/DEzovez-succession.png");
        }

        // Without its partner a row says only what its storage says.
        m_pWindow->TreeWidget_Delete_Stream(earlierRow, 0);
        m_pWindow->SLT_TimerTreeUpdate();
        EXPECT_EQ(described, laterRow->text(2).toStdString());
        EXPECT_EQ(test.laterLevel, laterRow->Get_State());
        m_pWindow->SLT_Close_All();
    }
}

// The linking on spans of one channel: gaps, copies, overlaps, and streams without records.
TEST(Succession, AStreamIsLinkedToTheOneThatEndsLastBeforeItWhenNoStreamHoldsTheRecordsBetween)
{
    using Succession::sNote;
    using Succession::sSpan;
    struct sCase
    {
        const char* what;
        std::vector<sSpan> spans;
        std::vector<sNote> notes;
        std::vector<std::string> texts;
    };
    const sCase cases[] = {
        {"a gap", {{1, 740}, {945, 1529}}, {{945, 0, 0}, {0, 741, 944}},
         {"; its program went on in the stream that starts at record #945",
          "; records #741 to #944 are in neither stream"}},
        {"one record", {{945, 950}, {1, 943}}, {{0, 944, 944}, {945, 0, 0}},
         {"; record #944 is in neither stream", "; its program went on in the stream that starts at record #945"}},
        {"no gap", {{1, 740}, {741, 800}}, {{}, {}}, {"", ""}},
        {"a copy of the earlier one", {{1, 740}, {1, 740}, {945, 950}}, {{945, 0, 0}, {945, 0, 0}, {0, 741, 944}},
         {"; its program went on in the stream that starts at record #945",
          "; its program went on in the stream that starts at record #945",
          "; records #741 to #944 are in neither stream"}},
        {"a stream between holds some of them", {{1, 740}, {700, 800}, {801, 900}}, {{}, {}, {}}, {"", "", ""}},
        {"three in a row", {{1, 10}, {20, 30}, {40, 50}},
         {{20, 0, 0}, {40, 11, 19}, {0, 31, 39}},
         {"; its program went on in the stream that starts at record #20",
          "; its program went on in the stream that starts at record #40; records #11 to #19 are in neither stream",
          "; records #31 to #39 are in neither stream"}},
        {"no records yet", {{1, 740}, {0, 0}}, {{}, {}}, {"", ""}},
    };
    for (const sCase& test : cases) {
        SCOPED_TRACE(test.what);
        const std::vector<sNote> notes = Succession::Link(test.spans);
        ASSERT_EQ(test.notes.size(), notes.size());
        for (size_t i = 0; i < notes.size(); ++i) {
            EXPECT_TRUE(test.notes[i] == notes[i]) << i;
            EXPECT_EQ(test.texts[i], Succession::Text(notes[i]).toStdString()) << i;
        }
    }
}

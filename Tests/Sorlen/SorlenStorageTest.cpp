// The trace viewer over the real trace storage: records made by the real K3 trace channel are written through the
// storage plug-in (loaded as the core loads it), and the viewer's table, title, counters and paging show what the
// storage's own trace reader gives for the same records.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "K3.h"
#include "K3Trace.h"
#include "RecordingSink.h"
#include "Sorlen.h"
#include "Storages/StorageModule.h"
#include "Support/TempFolder.h"
#include "TraceFakes.h"

namespace
{

// Five hundred records are made; 500 = 6 × 83 + 2, so the level counters expect 84 records for
// levels 0 and 1 and 83 for each of the other four.
constexpr uint64_t RECORDS = 500;
// The level column's names for levels 0 to 5, spelled as the viewer shows them; any higher level
// is shown as its number instead.
const char* const LEVELS[] = {"Trace", "Debug", "Info", "Warning", "Error", "CriTical"};

// Each call returns the current value and then adds 12345, so successive records get strictly
// increasing times: 1000, 13345, 25690 and so on.
std::atomic<uint64_t> g_qwTimer{1000};
// Given to the channel's configuration; the atomic keeps the values distinct even if calls come
// from more than one thread.
uint64_t Timer(void*)
{
    return g_qwTimer.fetch_add(12345);
}

// SetUp records the stream once and opens the storage's readers; each test then makes m_pViewer
// (or its own viewer), and TearDown releases whatever was set.
class SorlenOverTraceStorage : public testing::Test
{
protected:
    void SetUp() override
    {
        // The caller's TZ is saved so TearDown can put it back exactly, or unset it if it was
        // absent.
        const char* zone = getenv("TZ");
        m_bHadZone = zone != nullptr;
        m_sZone = zone ? zone : "";
        // UTC0 with tzset makes local-time formatting independent of the host machine.
        setenv("TZ", "UTC0", 1);
        tzset();
        // An ASSERT inside SetUp stops the test; dlerror tells why the plug-in failed to load.
        ASSERT_TRUE(m_cModule.Loaded()) << dlerror();

        // A real channel on a sink that keeps its bytes: the records a sender would produce.
        CRecordingSink* sink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        IK3_Trace* channel = K3_Create_Trace(sink, "Channel A", &conf);
        ASSERT_NE(channel, nullptr);
        // The lowest verbosity lets records at every level, Trace included, reach the sink.
        channel->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        void* module = nullptr;
        // Records below refer to this module handle, so registration must succeed before tracing.
        ASSERT_TRUE(channel->Register_Module("Network", &module));
        ASSERT_TRUE(channel->Register_Thread("Main thread", 0));
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            // Level and ID cycle independently: record i has level i % 6 and ID 100 + i % 7, so
            // record 13 is Debug with ID 106 and text "record 13 of 500".
            channel->Trace(0, static_cast<eK3Trace_Level>(i % 6), module, static_cast<uint16_t>(100 + i % 7),
                           "/src/app/main.cpp", "Run", "record %u of %u", static_cast<unsigned>(i),
                           static_cast<unsigned>(RECORDS));
        }
        // The sink's bytes are cut into separate records and kept in the fixture, so later tests
        // can feed an altered copy of the same stream.
        m_cRecords = Split_Records(sink->Bytes(0));
        const auto& records = m_cRecords;
        channel->Release();
        sink->Release();

        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
        Zelmar::IStreamWriter* writer = m_cModule.Create(info, m_cGroup.Get());
        ASSERT_NE(writer, nullptr);
        // Feed and Finish both return 0 on success, and the stream must be finished before a
        // reader is asked for.
        EXPECT_EQ(Feed(writer, records), 0);
        EXPECT_EQ(writer->Finish(), 0);
        // The storage reader outlives the writer; it is released in TearDown.
        ASSERT_EQ(writer->Get_Reader(&m_pReader), 0);
        writer->Release();
        void* traces = nullptr;
        // The trace interface comes from the storage reader as a separate reference and is
        // released on its own.
        ASSERT_EQ(m_pReader->Query_Interface(Tz::eTraceReader, traces), 0);
        m_pTraces = static_cast<Tz::ITraceReader*>(traces);
    }

    // References are released viewer first, then trace reader, then storage reader; after that TZ
    // is restored and tzset makes the restore take effect.
    void TearDown() override
    {
        if (m_pViewer)
        {
            m_pViewer->Release();
        }
        if (m_pTraces)
        {
            m_pTraces->Release();
        }
        if (m_pReader)
        {
            m_pReader->Release();
        }
        if (m_bHadZone)
        {
            setenv("TZ", m_sZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

    // What a row of the table must show for a record, made from the storage's own reader.
    std::vector<QString> Expected_Row(uint64_t index)
    {
        // The text buffer has the viewer's own capacity, so a long message is cut the same way in
        // both.
        std::vector<char> text(CSorlen::TEXT_CAPACITY);
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        // Get_Trace reads one record at index into record; 0 means it was read.
        EXPECT_EQ(m_pTraces->Get_Trace(index, &record, 1), 0);
        const uint32_t level = record.dwLevel;
        return {
            QString::number(record.dwSequence),
            QString::number(record.wID),
            level < 6 ? QString(LEVELS[level]) : QString::number(level),
            QStringLiteral("%1 (%2)").arg(QString::fromUtf8(record.pModuleName)).arg(record.dwModuleID),
            QString::number(record.bCPU),
            QStringLiteral("%1 (0x%2)").arg(QString::fromUtf8(record.pThreadName))
                .arg(record.dwThreadID, 4, 16, QLatin1Char('0')),
            QString::fromUtf8(record.pFileName),
            QString::number(record.wLine),
            QString::fromUtf8(record.pFunction),
            QString(),      // the time is checked by the table tests
            QString::fromUtf8(text.data()),
        };
    }

    // Compares every visible row with the storage's record at window start plus row, over all 11
    // columns except the time column (index 9).
    void Expect_Page()
    {
        QTableWidget* table = m_pViewer->findChild<QTableWidget*>("m_pTraces");
        for (int row = 0; row < table->rowCount(); ++row)
        {
            const std::vector<QString> expected = Expected_Row(m_pViewer->Get_Window_Start() + row);
            for (int column = 0; column < 11; ++column)
            {
                if (column != 9)
                {
                    EXPECT_EQ(table->item(row, column)->text(), expected[column]) << row << "," << column;
                }
            }
        }
    }

    bool               m_bHadZone = false;
    std::string        m_sZone;
    CTempFolder        m_cFolder;
    // Declared after m_cFolder, because members are built in declaration order and the group's
    // path uses the folder.
    CStorageGroup      m_cGroup{"Storage: K3 Trace", m_cFolder / "streams"};
    // Loads the trace storage plug-in the same way the core does; Loaded() is checked in SetUp.
    CStorageModule     m_cModule{ZELMAR_TRACE_STORAGE};
    std::vector<std::vector<uint8_t>> m_cRecords;
    Tz::IStorageReader* m_pReader = nullptr;
    Tz::ITraceReader*  m_pTraces = nullptr;
    TraceFakes::CFakeViewers m_cViewers;
    CSorlen*           m_pViewer = nullptr;
};

TEST_F(SorlenOverTraceStorage, PagesThroughTheStoredStream)
{
    m_pViewer = new CSorlen(nullptr, nullptr, m_pReader, nullptr, nullptr, &m_cViewers);
    ASSERT_EQ(m_pViewer->Is_Failed(), 0);
    // The size gives the table enough rows to check pages, while still showing far fewer rows than
    // there are records.
    m_pViewer->resize(1100, 600);
    m_pViewer->Show();
    QApplication::processEvents();

    QTableWidget* table = m_pViewer->findChild<QTableWidget*>("m_pTraces");
    ASSERT_GT(table->rowCount(), 5);
    ASSERT_LT(static_cast<uint64_t>(table->rowCount()), RECORDS);
    EXPECT_EQ(table->item(0, 10)->text(), "record 0 of 500");
    Expect_Page();

    // SCROLL_END places the last record on the last row: with 20 rows the window starts at 480.
    m_pViewer->SLT_Traces_Scroll(QTableWidgetEx::SCROLL_END, false);
    EXPECT_EQ(m_pViewer->Get_Window_Start(), RECORDS - static_cast<uint64_t>(table->rowCount()));
    EXPECT_EQ(table->item(table->rowCount() - 1, 10)->text(), "record 499 of 500");
    Expect_Page();

    // A relative step back from the end; whatever page results must still match the reader row by
    // row.
    m_pViewer->SLT_Traces_Scroll(-123, false);
    Expect_Page();

    // The node, process name and ID come from Stream_Info's values for the stream.
    EXPECT_EQ(m_pViewer->windowTitle().left(21), "\\\\test-host\\app (4242");
    EXPECT_NE(m_pViewer->windowTitle().indexOf("\\Channel A "), -1) << m_pViewer->windowTitle().toStdString();
    EXPECT_EQ(m_pViewer->findChild<QLabel*>("m_pLbl_Status")->text(), "Finished");
    Tz::stStreamInfo info{};
    ASSERT_EQ(m_pReader->Get_Info(&info), 0);
    // Division truncates toward zero; only +1 and -1 take the singular "hour".
    const int hours = info.iTimeZone / 3600;
    EXPECT_EQ(m_pViewer->findChild<QLabel*>("m_pLbl_UTC_Offset")->text(),
              QStringLiteral("%1 hour%2").arg(hours).arg(hours == 1 || hours == -1 ? "" : "s"));
    for (int level = 0; level < 6; ++level)
    {
        const std::string name = "m_pLbl_Counter_" + std::to_string(level);
        // Record i has level i % 6, so level 0 gets 500 / 6 + 1 = 84 and level 5 gets 83.
        const uint64_t expected = RECORDS / 6 + (static_cast<uint64_t>(level) < RECORDS % 6 ? 1 : 0);
        EXPECT_EQ(m_pViewer->findChild<QLabel*>(name.c_str())->text(), QString::number(expected)) << level;
    }
    EXPECT_NE(m_pViewer->findChild<QLabel*>("m_pLbl_File_Size")->text(), "0.0 Kb");
    auto* description = m_pViewer->findChild<QLabel*>("m_pLbl_Description");
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->text(), "500 records");
    // A plain stream with nothing lacking gets no style, and so no red.
    EXPECT_TRUE(description->styleSheet().isEmpty());
}

// The Info page tells what the stream lacks as its row in the main window does: a stream stored only from a later
// record on, whose earlier records this server never stored, says where it starts and why, in red.
TEST_F(SorlenOverTraceStorage, TheInfoPageSaysWhereALateStreamStartsAndWhatItLacks)
{
    constexpr int SKIPPED = 5;
    std::vector<std::vector<uint8_t>> records;
    int skipped = 0;
    for (const auto& record : m_cRecords)
    {
        uint32_t header = 0;
        // The record's first four bytes are its header; memcpy reads them without assuming
        // alignment.
        memcpy(&header, record.data(), sizeof(header));
        // Only the first five records of subtype 2 are dropped; every other record keeps its place
        // and order.
        if (K3_Record_Subtype(header) == 2 && skipped < SKIPPED)
        {
            ++skipped;
            continue;
        }
        records.push_back(record);
    }
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
    Zelmar::IStreamWriter* writer = m_cModule.Create(info, m_cGroup.Get());
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(Feed(writer, records), 0);
    // Marks the stream as starting after records that were never stored; Add_Lost(5) gives "5
    // lost" in the description.
    EXPECT_EQ(writer->Note_Start(Zelmar::eStart_Not_Stored), 0);
    EXPECT_EQ(writer->Add_Lost(SKIPPED), 0);
    EXPECT_EQ(writer->Finish(), 0);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(writer->Get_Reader(&reader), 0);
    writer->Release();
    m_pViewer = new CSorlen(nullptr, nullptr, reader, nullptr, nullptr, &m_cViewers);
    // The reader is released right after the viewer is made, so the test relies on the viewer
    // holding its own reference.
    reader->Release();
    ASSERT_EQ(m_pViewer->Is_Failed(), 0);
    m_pViewer->Show();
    QApplication::processEvents();
    auto* description = m_pViewer->findChild<QLabel*>("m_pLbl_Description");
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->text(), "495 records, 5 lost, 0 damaged; starts at record #6: the records before it were "
                                   "not stored (this server refused or reset its sender earlier)");
    EXPECT_TRUE(description->styleSheet().contains("192, 0, 0")) << description->styleSheet().toStdString();
    // Saved to the working folder for inspection; the result is not checked.
    m_pViewer->grab().save("SorlenLateStreamInfo.png");
}

} // namespace

namespace
{

TEST_F(SorlenOverTraceStorage, ACopyInAFileOfItsOwnIsTitledWithThatFilesName)
{
    const char* stored = nullptr;
    // Get_Path returns a heap string, freed here with free once it has been copied.
    ASSERT_EQ(m_pReader->Get_Path(&stored), 0);
    const std::string folder = stored;
    free(const_cast<char*>(stored));
    // The stream's main file copied alone, as an export leaves a stream in a file of its own.
    const std::string copy = m_cFolder / "Export.k3t";
    // Only the main file is copied, so the copy stands alone outside the stream's folder.
    std::filesystem::copy_file(folder + "/Trace.k3t", copy);

    struct sCase
    {
        const char* what;
        std::string path;   // opened anew; the stored stream's own reader when empty
        const char* suffix;
    };
    // The first case's title becomes the reference; every later title must equal it plus its
    // suffix, and only the copy gains " — Export.k3t".
    const sCase cases[] = {
        {"the stream in its folder", "", ""},
        {"its main file opened", folder + "/Trace.k3t", ""},
        {"the copy", copy, " \u2014 Export.k3t"},
    };
    QString original;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Paths are opened as new readers through the plug-in and released after use; the
        // fixture's own reader is left for TearDown.
        Tz::IStorageReader* reader = c.path.empty() ? m_pReader : m_cModule.Open(c.path, m_cGroup.Get());
        ASSERT_NE(reader, nullptr);
        CSorlen* viewer = new CSorlen(nullptr, nullptr, reader, nullptr, nullptr, &m_cViewers);
        ASSERT_EQ(viewer->Is_Failed(), 0);
        viewer->Show();
        QApplication::processEvents();
        const QString title = viewer->windowTitle();
        viewer->Release();
        // Only the readers this loop opened are released here.
        if (reader != m_pReader)
        {
            reader->Release();
        }
        // Only the first case, the stream in its folder, sets the reference title.
        if (original.isEmpty())
        {
            original = title;
        }
        EXPECT_TRUE(title.startsWith("\\\\test-host\\app (4242")) << title.toStdString();
        EXPECT_EQ(original + QString::fromUtf8(c.suffix), title);
    }
}

} // namespace

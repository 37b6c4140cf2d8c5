// The export worker on its own thread, over fake readers and over the real trace storage: CSV bytes under a fixed
// time zone, read back by an RFC 4180 parser; result codes, progress, cancelling, the file dialog and its
// extension rule; stream files that open again holding exactly the matched records.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CsvReader.h"
#include "DialogFolder.h"
#include "Export.h"
#include "K3.h"
#include "K3Trace.h"
#include "Predicate_Trace.h"
#include "RecordingSink.h"
#include "Storages/StorageModule.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "TraceFakes.h"

namespace
{

using namespace TraceFakes;

// 2020-01-01 00:00:00 UTC as an absolute time: the stream's start.
constexpr uint64_t START = Tz::TICKS_1601_TO_1970 + 1577836800ull * 10000000ull;

// Sets TZ to UTC0 for the object's lifetime, so the golden time strings do not depend on the
// host's zone. On destruction it restores the previous TZ, or unsets it if it was unset. Each
// change is followed by tzset, so the C library reads the zone again.
class CZone
{
public:
    CZone()
    {
        const char* zone = getenv("TZ");
        // Keeps "unset" apart from "set to an empty string", so the destructor can bring back
        // either state.
        m_bHad = zone != nullptr;
        m_sZone = zone ? zone : "";
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~CZone()
    {
        if (m_bHad)
        {
            setenv("TZ", m_sZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool        m_bHad = false;
    std::string m_sZone;
};

// A predicate as the viewer owns one: released when the test ends.
struct sPredicate
{
    // Owned here and released in the destructor. The offset is START, the same value each export
    // is initialised with, and Set_Predicate must return 1 for the text to be accepted.
    CPr_Trace* p = new CPr_Trace();
    explicit sPredicate(const char* text)
    {
        p->Set_Time_Offset(START);
        EXPECT_EQ(1, p->Set_Predicate(text)) << text;
    }
    ~sPredicate() { p->Release(); }
};

// Filled by the worker's signals. The code stays -1 until SIG_Close arrives, and progress holds
// every reported percentage in arrival order.
struct sResult
{
    bool                closed = false;
    bool                failed = false;
    int                 code = -1;
    std::vector<int>    progress;
};

// One export on a worker thread, as the viewer runs it: the worker moved to its thread, started by a queued call,
// its signals received on this (GUI) thread.
class CRun
{
public:
    // m_cReceiver lives on this thread, so both lambdas are queued here and can write m_sResult
    // without a lock. They run only while this thread processes events, as qWaitFor does in Wait.
    CRun()
    {
        m_cExport.moveToThread(&m_cThread);
        QObject::connect(&m_cExport, &CExport::SIG_Progress, &m_cReceiver,
                         [this](quint8 percent) { m_sResult.progress.push_back(percent); });
        QObject::connect(&m_cExport, &CExport::SIG_Close, &m_cReceiver, [this](bool failed, quint8 code) {
            m_sResult.closed = true;
            m_sResult.failed = failed;
            m_sResult.code = code;
        });
        m_cThread.start(QThread::InheritPriority);
    }
    // Cancel comes first so that a running export stops; quit then ends the event loop, and wait
    // joins the thread. All of this happens in the body, so the thread has finished before
    // m_cExport (declared after it, hence destroyed first) is destroyed.
    ~CRun()
    {
        m_cExport.Cancel();
        m_cThread.quit();
        m_cThread.wait();
    }

    CExport& Worker() { return m_cExport; }

    void Start(CExport::eFormat format)
    {
        // Queued by slot name, so the slot runs on the worker's thread. The string must match a
        // slot exactly.
        QMetaObject::invokeMethod(&m_cExport, format == CExport::eFormatK3 ? "SLT_Export_K3" : "SLT_Export_Csv",
                                  Qt::QueuedConnection);
    }

    sResult Wait()
    {
        // qWaitFor processes events, which delivers the queued signals. After 60 s it gives up,
        // and the result then still has closed set to false and code set to -1.
        EXPECT_TRUE(QTest::qWaitFor([this] { return m_sResult.closed; }, 60000));
        return m_sResult;
    }

    sResult Export(Tz::ITraceReader* reader, const std::string& path, CExport::eFormat format,
                   CPr_Trace* predicate = nullptr, const uint32_t* columns = nullptr)
    {
        // Eleven ones, one per column: an export of all columns when the caller passes none.
        static const uint32_t ALL[CExport::COLUMNS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        // Initialize returns 1 on success. The slot is started only after it, on the worker's
        // thread.
        EXPECT_EQ(1, m_cExport.Initialize(START, predicate, columns ? columns : ALL, reader, path.c_str(), format));
        Start(format);
        return Wait();
    }

private:
    QObject  m_cReceiver;
    QThread  m_cThread;
    CExport  m_cExport;
    sResult  m_sResult;
};

// Reads the whole file in binary mode. A missing file reads as an empty string.
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fixture stream: texts that would break a naive CSV, a sequence number past 2^31, a record without file and
// function names.
std::vector<sRecord> Fixture_Records()
{
    // Times are ticks of 100 ns after START. For example, 12345678 ticks is 1.2345678 s, which is
    // written as "00:00:01.234'567`8" in the golden lines.
    std::vector<sRecord> records(4);
    records[0].sequence = 1;
    records[0].id = 7;
    records[0].level = 2;
    records[0].module = 3;
    records[0].cpu = 1;
    records[0].thread = 16;
    records[0].time = 12345678;
    records[0].line = 42;
    records[0].text = "plain text";

    // 3000000000 and the thread 4000000000 lie above 2^31, so both must be printed as unsigned.
    records[1].sequence = 3000000000u;
    records[1].id = 65535;
    records[1].level = 4;
    records[1].thread = 4000000000u;
    // 36000000000 ticks is 3600 s, and the extra 9 ticks become the last digit:
    // "01:00:00.000'000`9".
    records[1].time = 36000000000ull + 9;
    records[1].line = 65535;
    records[1].text = "say \"hi\"; bye";
    records[1].fileName = "a;b\".cpp";
    records[1].function = "F\"n";

    records[2].sequence = 3;
    records[2].id = 9;
    records[2].level = 3;
    // 864000000000 ticks is 86400 s, exactly one day, so the date moves to "02.01.2020 00:00:00".
    records[2].time = 864000000000ull;
    // CR, LF and ";" inside one text: the field is valid only if it is quoted.
    records[2].text = "line1\r\nline2\n;";
    // Without names, the golden line expects two empty quoted fields, not a missing column.
    records[2].hasFileName = false;
    records[2].hasFunction = false;

    records[3].sequence = 4;
    records[3].id = 10;
    records[3].level = 5;
    // One day, plus 61 s, plus 1234567 ticks gives "02.01.2020 00:01:01.123'456`7".
    records[3].time = 864000000000ull + 10000000ull * 61 + 1234567;
    records[3].text = "error two";
    return records;
}

// The UTF-8 byte order mark that each CSV file starts with.
const char BOM[] = "\xEF\xBB\xBF";
// Eleven column names, each ending with ";", and the row ends with CRLF.
const char HEADER_ALL[] = "#;ID;Time(100ns);Level;Module;Proc.;Thread;Text;File;Func.;Line;\r\n";
// One line per fixture record, indexed by record. Numbers are bare; times, texts and names are
// quoted, with inner quotes doubled.
const char* const LINES_ALL[] = {
    "1;7;\"01.01.2020 00:00:01.234'567`8\";2;3;1;16;\"plain text\";\"main.cpp\";\"Run\";42;\r\n",
    ("3000000000;65535;\"01.01.2020 01:00:00.000'000`9\";4;0;0;4000000000;\"say \"\"hi\"\"; bye\";\"a;b\"\".cpp\";"
     "\"F\"\"n\";65535;\r\n"),
    "3;9;\"02.01.2020 00:00:00.000'000`0\";3;0;0;0;\"line1\r\nline2\n;\";\"\";\"\";0;\r\n",
    "4;10;\"02.01.2020 00:01:01.123'456`7\";5;0;0;0;\"error two\";\"main.cpp\";\"Run\";0;\r\n",
};
// The same header and lines with the ID column left out.
const char HEADER_NO_ID[] = "#;Time(100ns);Level;Module;Proc.;Thread;Text;File;Func.;Line;\r\n";
const char* const LINES_NO_ID[] = {
    "1;\"01.01.2020 00:00:01.234'567`8\";2;3;1;16;\"plain text\";\"main.cpp\";\"Run\";42;\r\n",
    ("3000000000;\"01.01.2020 01:00:00.000'000`9\";4;0;0;4000000000;\"say \"\"hi\"\"; bye\";\"a;b\"\".cpp\";"
     "\"F\"\"n\";65535;\r\n"),
    "3;\"02.01.2020 00:00:00.000'000`0\";3;0;0;0;\"line1\r\nline2\n;\";\"\";\"\";0;\r\n",
    "4;\"02.01.2020 00:01:01.123'456`7\";5;0;0;0;\"error two\";\"main.cpp\";\"Run\";0;\r\n",
};

class TraceExport : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const sRecord& record : Fixture_Records())
        {
            m_pReader->Add(record);
        }
    }
    void TearDown() override
    {
        m_pReader->Release();
        m_pEmpty->Release();
    }

    // Constructed before SetUp and destroyed after TearDown, so TZ is UTC0 for the whole test.
    CZone             m_cZone;
    CTempFolder       m_cFolder;
    CFakeTraceReader* m_pReader = new CFakeTraceReader();
    // Holds no records. It is used for the empty-stream cases.
    CFakeTraceReader* m_pEmpty = new CFakeTraceReader();
};

TEST_F(TraceExport, CsvMatchesTheGoldenBytes)
{
    // The viewer's filter is its own reader: records 1 and 2 of the fixture.
    CFakeTraceReader* filtered = new CFakeTraceReader();
    filtered->Add(Fixture_Records()[1]);
    filtered->Add(Fixture_Records()[2]);
    // Of the fixture, this matches records 1 and 3 (levels 4 and 5), as the "predicate" case
    // expects.
    sPredicate errors("$Level$ >= \"error\"");
    // Of the two filtered records, only record 1 matches, as the "filter and predicate" case
    // expects.
    sPredicate bye("$Text$ << \"bye\"");
    // The table hides ID and, though they are shown, Time and Text are exported anyway.
    const bool shown[CExport::eColTime] = {true, false, true, true, true, true, true, true, true};
    uint32_t visible[CExport::COLUMNS];
    CExport::Select_Columns(false, shown, visible);
    uint32_t all[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, all);

    struct sCase
    {
        const char*            pName;
        Tz::ITraceReader*      pReader;
        CPr_Trace*             pPredicate;
        const uint32_t*        pColumns;
        const char*            pHeader;
        const char* const*     pLines;
        // Indexes into pLines, giving the order in which the lines are expected. A null pColumns
        // makes CRun export all columns.
        std::vector<int>       cRecords;
    };
    const sCase cases[] = {
        {"all", m_pReader, nullptr, all, HEADER_ALL, LINES_ALL, {0, 1, 2, 3}},
        {"visible", m_pReader, nullptr, visible, HEADER_NO_ID, LINES_NO_ID, {0, 1, 2, 3}},
        {"predicate", m_pReader, errors.p, nullptr, HEADER_ALL, LINES_ALL, {1, 3}},
        {"filter and predicate", filtered, bye.p, nullptr, HEADER_ALL, LINES_ALL, {1}},
    };
    for (const sCase& c : cases)
    {
        const std::string path = m_cFolder / (std::string(c.pName) + ".csv");
        // A new CRun per case, so each export gets its own thread and its own result.
        CRun run;
        const sResult result = run.Export(c.pReader, path, CExport::eFormatCsv, c.pPredicate, c.pColumns);
        EXPECT_FALSE(result.failed) << c.pName;
        EXPECT_EQ(CExport::eCodeDone, result.code) << c.pName;
        // The file is expected to match byte for byte: BOM, header, then the selected lines.
        std::string expected = std::string(BOM) + c.pHeader;
        for (int index : c.cRecords)
        {
            expected += c.pLines[index];
        }
        EXPECT_EQ(expected, Read_File(path)) << c.pName;
    }
    filtered->Release();
}

TEST_F(TraceExport, CsvTextsReadBackAsLogged)
{
    const std::string path = m_cFolder / "back.csv";
    CRun run;
    ASSERT_EQ(CExport::eCodeDone, run.Export(m_pReader, path, CExport::eFormatCsv).code);
    const std::string text = Read_File(path);
    // compare returns 0 when the first three bytes equal the BOM.
    ASSERT_EQ(0u, text.compare(0, 3, BOM));
    bool wellFormed = false;
    const auto rows = Parse_Csv(text.substr(3), &wellFormed);
    EXPECT_TRUE(wellFormed);
    const std::vector<sRecord> records = Fixture_Records();
    // One row more than there are records, for the header.
    ASSERT_EQ(records.size() + 1, rows.size());
    for (size_t i = 0; i < records.size(); ++i)
    {
        const std::vector<std::string>& row = rows[i + 1];
        // Eleven fields: the parser drops the empty field that the trailing ";" leaves.
        ASSERT_EQ(11u, row.size()) << i;
        EXPECT_EQ(std::to_string(records[i].sequence), row[0]) << i;
        EXPECT_EQ(records[i].text, row[7]) << i;
        EXPECT_EQ(records[i].hasFileName ? records[i].fileName : "", row[8]) << i;
        EXPECT_EQ(records[i].hasFunction ? records[i].function : "", row[9]) << i;
        EXPECT_EQ(std::to_string(records[i].line), row[10]) << i;
    }
}

TEST_F(TraceExport, FailuresEndWithTheirCodes)
{
    CFakeTraceReader* failing = new CFakeTraceReader();
    for (int i = 0; i < 10; ++i)
    {
        sRecord record;
        record.sequence = static_cast<uint32_t>(i);
        failing->Add(record);
    }
    // The read of index 6 fails after indexes 0 to 5 have been written.
    failing->Fail_At(6);

    struct sCase
    {
        const char*       pName;
        Tz::ITraceReader* pReader;
        std::string       sPath;
        CExport::eFormat  eFormat;
        int               iCode;
    };
    // An empty stream gives eCodeEmpty in both formats. A missing folder gives eCodeCreate. A read
    // failure, or a reader that refuses the stream-file filter, gives eCodeWrite.
    const sCase cases[] = {
        {"empty csv", m_pEmpty, m_cFolder / "empty.csv", CExport::eFormatCsv, CExport::eCodeEmpty},
        {"empty stream file", m_pEmpty, m_cFolder / "empty.k3t", CExport::eFormatK3, CExport::eCodeEmpty},
        {"no folder", m_pReader, m_cFolder / "missing/x.csv", CExport::eFormatCsv, CExport::eCodeCreate},
        {"reader fails midway", failing, m_cFolder / "failing.csv", CExport::eFormatCsv, CExport::eCodeWrite},
        {"reader refuses to filter", m_pReader, m_cFolder / "refused.k3t", CExport::eFormatK3, CExport::eCodeWrite},
    };
    for (const sCase& c : cases)
    {
        CRun run;
        const sResult result = run.Export(c.pReader, c.sPath, c.eFormat);
        EXPECT_TRUE(result.failed) << c.pName;
        EXPECT_EQ(c.iCode, result.code) << c.pName;
    }
    // What was written before the failure stays: the header and the six records before it.
    bool wellFormed = false;
    // Seven rows: the header plus records 0 to 5.
    EXPECT_EQ(7u, Parse_Csv(Read_File(m_cFolder / "failing.csv").substr(3), &wellFormed).size());
    EXPECT_TRUE(wellFormed);
    // A refused filter installed nothing, so nothing is cleared (the viewer's own filter may be there).
    EXPECT_EQ(0u, m_pReader->Clr_Filter_Calls());
    // Opening must fail: an empty stream creates no file.
    EXPECT_EQ(nullptr, fopen((m_cFolder / "empty.csv").c_str(), "r")) << "no file for an empty stream";
    failing->Release();
}

TEST_F(TraceExport, CsvFileIsCreatedWithTheUmask)
{
    // With umask 027, a file created with mode 0666 gets 0666 & ~027 = 0640.
    const mode_t old = umask(027);
    const std::string path = m_cFolder / "mode.csv";
    CRun run;
    EXPECT_EQ(CExport::eCodeDone, run.Export(m_pReader, path, CExport::eFormatCsv).code);
    // Restored before the assertions, so a failed check does not leave the process umask changed.
    umask(old);
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 0777u);
}

TEST_F(TraceExport, FewRecordsWithASlowReadReportProgress)
{
    // 50 records, the first read slow enough that a report falls due at once: the percentage is computed
    // without dividing by count / 100, which is 0 here.
    CFakeTraceReader* slow = new CFakeTraceReader();
    slow->Set_Generator(50, [](uint64_t index, sRecord& record) {
        if (index == 0)
        {
            // Sleeping REPORT_MS plus a margin makes a report fall due right after the first
            // record. The test expects exactly one report, and its value is 0.
            QThread::msleep(CExport::REPORT_MS + 100);
        }
        record.sequence = static_cast<uint32_t>(index);
    });
    CRun run;
    const sResult result = run.Export(slow, m_cFolder / "slow.csv", CExport::eFormatCsv);
    EXPECT_EQ(CExport::eCodeDone, result.code);
    ASSERT_EQ(1u, result.progress.size());
    EXPECT_EQ(0, result.progress[0]);
    slow->Release();
}

TEST_F(TraceExport, CancelKeepsThePartialFileSilently)
{
    // Far more records than can be written before the cancel arrives.
    constexpr uint64_t COUNT = 10000000;
    CRun run;
    std::atomic<bool> reached{false};
    CFakeTraceReader* big = new CFakeTraceReader();
    // Captured by the generator, which runs on the worker's thread during the export.
    CExport* worker = &run.Worker();
    big->Set_Generator(COUNT, [&](uint64_t index, sRecord& record) {
        record.sequence = static_cast<uint32_t>(index);
        if (index == 1500)
        {
            worker->Request_Cancel();
        }
    });
    // Asked at record 1500, seen at the next look at the flag (record 2000): records 0 to 2000 are written.
    sResult result = run.Export(big, m_cFolder / "asked.csv", CExport::eFormatCsv);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(CExport::eCodeDone, result.code);
    bool wellFormed = false;
    // The header plus records 0 to 2000.
    EXPECT_EQ(1u + 2001u, Parse_Csv(Read_File(m_cFolder / "asked.csv").substr(3), &wellFormed).size());
    EXPECT_TRUE(wellFormed);

    // The viewer's Cancel waits for the worker to stop.
    CRun waiting;
    big->Set_Generator(COUNT, [&](uint64_t index, sRecord& record) {
        record.sequence = static_cast<uint32_t>(index);
        if (index == 3000)
        {
            reached = true;
        }
    });
    // Initialised by hand with null columns, because the test must call Cancel while the export
    // runs instead of waiting in Export.
    ASSERT_EQ(1, waiting.Worker().Initialize(START, nullptr, nullptr, big, (m_cFolder / "cancelled.csv").c_str(),
                                             CExport::eFormatCsv));
    waiting.Start(CExport::eFormatCsv);
    // Record 3000 has been read, so the cancel comes in the middle of the export.
    ASSERT_TRUE(Wait_For([&] { return reached.load(); }, 60000));
    // Cancel returns 1 and, as the next line checks, only after the worker has stopped.
    EXPECT_EQ(1, waiting.Worker().Cancel());
    EXPECT_FALSE(waiting.Worker().Is_Running());
    // A cancelled export still closes as done and not failed: cancelling is silent.
    result = waiting.Wait();
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(CExport::eCodeDone, result.code);
    const size_t rows = Parse_Csv(Read_File(m_cFolder / "cancelled.csv").substr(3), &wellFormed).size();
    EXPECT_TRUE(wellFormed);
    // More rows than the header plus records 0 to 3000, and fewer than the full stream.
    EXPECT_GT(rows, 3001u);
    EXPECT_LT(rows, COUNT);
    // A second Cancel with no export running still returns 1.
    EXPECT_EQ(1, waiting.Worker().Cancel()) << "nothing left to wait for";
    big->Release();
}

// A live stream: its count grows while the export runs; the export goes on until it has caught up.
class CGrowingReader final : public Tz::ITraceReader
{
public:
    int32_t Get_Counters(const uint64_t**) override { return Tz::eNotDone; }
    // Atomic, because the count grows during the worker's own reads while the test thread reads it
    // afterwards.
    int32_t Get_Count(uint64_t* count) override
    {
        *count = m_qwCount.load();
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int) override
    {
        if (index >= m_qwCount.load())
        {
            return Tz::eFailure;
        }
        record->dwSequence = static_cast<uint32_t>(index);
        // The count starts at 10, and each read of index 9, 19, 29 or 39 adds 10: 10, 20, 30, 40,
        // 50. At 50 it stops growing, so the export ends with 50 records, the last being 49.
        if (index % 10 == 9 && m_qwCount.load() < 50)
        {
            m_qwCount += 10;
        }
        return Tz::eOk;
    }
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eFailure; }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

    std::atomic<uint64_t> m_qwCount{10};
};

TEST_F(TraceExport, LiveCsvCatchesUpWithTheStream)
{
    CGrowingReader growing;
    CRun run;
    EXPECT_EQ(CExport::eCodeDone, run.Export(&growing, m_cFolder / "live.csv", CExport::eFormatCsv).code);
    bool wellFormed = false;
    const auto rows = Parse_Csv(Read_File(m_cFolder / "live.csv").substr(3), &wellFormed);
    // 51 rows: the header plus 50 records.
    ASSERT_EQ(51u, rows.size());
    EXPECT_EQ("49", rows[50][0]);
}

// A reader whose stream-file filter starts and then fails, or finishes, as scripted.
class CScriptedFilterReader final : public Tz::ITraceReader
{
public:
    int32_t Get_Counters(const uint64_t**) override { return Tz::eNotDone; }
    int32_t Get_Count(uint64_t* count) override
    {
        *count = 5;
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t, Tz::stTrace*, unsigned int) override { return Tz::eOk; }
    // Records whether a filter was passed and which path it was asked to write.
    int32_t Set_Filter(Tz::ITraceFilter* filter, const char* path, Tz::ITraceReader**) override
    {
        m_bFilterGiven = filter != nullptr;
        m_sPath = path ? path : "";
        return Tz::eOk;
    }
    // Counts polls. With m_bFail set, poll 1 reports 40 and poll 2 fails. Otherwise polls 1 and 2
    // report 40 and poll 3 reports 100. This yields the progress lists {40} and {40, 40, 100}
    // expected below.
    int32_t Get_Filter_Status(uint32_t* percent) override
    {
        const int polls = ++m_iPolls;
        if (m_bFail && polls >= 2)
        {
            return Tz::eFailure;
        }
        *percent = polls >= 3 ? 100u : 40u;
        return Tz::eOk;
    }
    // Records each discard argument. The test expects 1 after a failure and 0 after success.
    int32_t Clr_Filter(unsigned int discard) override
    {
        m_cCleared.push_back(static_cast<int>(discard));
        return Tz::eOk;
    }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

    bool             m_bFail = false;
    bool             m_bFilterGiven = false;
    std::string      m_sPath;
    // Atomic, because the worker's thread polls it.
    std::atomic<int> m_iPolls{0};
    std::vector<int> m_cCleared;
};

TEST_F(TraceExport, StreamFileEndsItsFilterEitherWay)
{
    sPredicate errors("$Level$ >= \"error\"");
    for (bool fail : {false, true})
    {
        CScriptedFilterReader reader;
        reader.m_bFail = fail;
        CRun run;
        const std::string path = m_cFolder / "scripted.k3t";
        const sResult result = run.Export(&reader, path, CExport::eFormatK3, errors.p);
        EXPECT_EQ(fail, result.failed);
        EXPECT_EQ(fail ? CExport::eCodeWrite : CExport::eCodeDone, result.code);
        EXPECT_TRUE(reader.m_bFilterGiven);
        EXPECT_EQ(path, reader.m_sPath);
        // Failed: what the reader produced is dropped; done: it is kept.
        EXPECT_EQ(std::vector<int>{fail ? 1 : 0}, reader.m_cCleared);
        // Progress is the polled percentages, reported in the order they came.
        EXPECT_EQ(fail ? std::vector<int>{40} : std::vector<int>({40, 40, 100}), result.progress);
    }
}

TEST(TraceExportPath, ExtensionFollowsTheChosenFilter)
{
    struct sCase
    {
        const char*      pTyped;
        CExport::eFormat eFormat;
        const char*      pPath;
    };
    // The extension is matched without regard to case. A name ending in the other format's
    // extension gets the chosen one appended, not swapped: "report.csv" as K3 becomes
    // "report.csv.k3t".
    const sCase cases[] = {
        {"/tmp/report", CExport::eFormatCsv, "/tmp/report.csv"},
        {"/tmp/REPORT.CSV", CExport::eFormatCsv, "/tmp/REPORT.CSV"},
        {"/tmp/report.csv", CExport::eFormatK3, "/tmp/report.csv.k3t"},
        {"/tmp/trace.K3T", CExport::eFormatK3, "/tmp/trace.K3T"},
        {"/tmp/trace.k3t", CExport::eFormatCsv, "/tmp/trace.k3t.csv"},
    };
    for (const sCase& c : cases)
    {
        EXPECT_EQ(QString(c.pPath), CExport::Complete_Path(QString(c.pTyped), c.eFormat)) << c.pTyped;
    }
}

TEST(TraceExportPath, DialogOffersBothFormats)
{
    CTempFolder folder;
    QStringList filters;
    QString caption;
    bool saving = false;
    // Captures name, filter and answer by value, because the hook runs after choose has returned.
    // The results are written through references to this test's locals.
    auto choose = [&](const QString& name, const QString& filter, int answer) {
        CExport::Set_Dialog_Exec([&, name, filter, answer](QFileDialog& dialog) {
            filters = dialog.nameFilters();
            caption = dialog.windowTitle();
            saving = dialog.acceptMode() == QFileDialog::AcceptSave;
            dialog.selectNameFilter(filter);
            dialog.selectFile(name);
            return answer;
        });
    };
    QString path;
    CExport::eFormat format = CExport::eFormatCsv;
    const QString base = QString::fromStdString(folder / "out");
    // A name without an extension plus the K3 filter must give the ".k3t" path and the K3 format.
    choose(base, QString("K3 file (*.k3t)"), QDialog::Accepted);
    ASSERT_TRUE(CExport::Ask_Path(nullptr, path, format));
    EXPECT_EQ(base + ".k3t", path);
    EXPECT_EQ(CExport::eFormatK3, format);
    EXPECT_EQ(QStringList({"CSV file (*.csv)", "K3 file (*.k3t)"}), filters);
    EXPECT_EQ(QString("Export to file"), caption);
    EXPECT_TRUE(saving);

    choose(base, QString("CSV file (*.csv)"), QDialog::Accepted);
    ASSERT_TRUE(CExport::Ask_Path(nullptr, path, format));
    EXPECT_EQ(base + ".csv", path);
    EXPECT_EQ(CExport::eFormatCsv, format);

    path.clear();
    // A rejected dialog returns false and leaves the path untouched, here empty.
    choose(base, QString("CSV file (*.csv)"), QDialog::Rejected);
    EXPECT_FALSE(CExport::Ask_Path(nullptr, path, format));
    EXPECT_TRUE(path.isEmpty());
    // Removes the hook, which holds references to this test's locals.
    CExport::Set_Dialog_Exec(nullptr);
}

// The export dialog starts where the last export went, not at the root of the disk.
TEST(TraceExportPath, TheDialogStartsInTheFolderOfTheLastExport)
{
    CTempFolder folder;
    // Called before and after the test, so a folder remembered elsewhere does not leak in or out.
    DialogFolder::Forget();
    const QString where = QString::fromStdString(folder / "exports");
    ASSERT_TRUE(QDir().mkpath(where));
    QStringList starts;
    CExport::Set_Dialog_Exec([&](QFileDialog& dialog) {
        starts << dialog.directory().absolutePath();
        dialog.selectFile(where + "/out.csv");
        return static_cast<int>(QDialog::Accepted);
    });
    QString path;
    CExport::eFormat format = CExport::eFormatCsv;
    ASSERT_TRUE(CExport::Ask_Path(nullptr, path, format));
    ASSERT_TRUE(CExport::Ask_Path(nullptr, path, format));
    CExport::Set_Dialog_Exec(nullptr);
    DialogFolder::Forget();
    ASSERT_EQ(2, starts.size());
    // The first dialog must not start at the root. The second must start in the folder chosen by
    // the first.
    EXPECT_NE(QString("/"), starts[0]);
    EXPECT_EQ(where, starts[1]);
}

TEST(TraceExportCodes, TextsFollowTheFailure)
{
    EXPECT_STREQ(": source file is empty", CExport::Code_Text(1));
    EXPECT_STREQ(": can't create file (no space or rights)", CExport::Code_Text(2));
    EXPECT_STREQ(": can't write data to HDD (no space or rights)", CExport::Code_Text(3));
    EXPECT_STREQ(": internal error, sorry !", CExport::Code_Text(4));
    // A code with no text gives an empty string.
    EXPECT_STREQ("", CExport::Code_Text(5));
}

// ---------------------------------------------------------------------------------------------------------------
// Stream files through the real trace storage.

std::atomic<uint64_t> g_qwTimer{1000};
// fetch_add returns the old value, so successive calls yield 1000, 13345, 25690 and so on: times
// that always rise.
uint64_t Timer(void*)
{
    return g_qwTimer.fetch_add(12345);
}

// Builds a real stream for each test: 300 records are traced through a channel into a recording
// sink, split into records, written through the storage module, and opened again as a trace
// reader.
class TraceExportToStorage : public testing::Test
{
protected:
    static constexpr uint64_t RECORDS = 300;

    void SetUp() override
    {
        ASSERT_TRUE(m_cModule.Loaded()) << dlerror();
        CRecordingSink* sink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        IK3_Trace* channel = K3_Create_Trace(sink, "Channel A", &conf);
        ASSERT_NE(channel, nullptr);
        channel->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        void* module = nullptr;
        ASSERT_TRUE(channel->Register_Module("Network", &module));
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            // i % 6 cycles through six levels and i % 7 gives ids 100 to 106, so the predicates
            // below match some records but not all.
            channel->Trace(0, static_cast<eK3Trace_Level>(i % 6), module, static_cast<uint16_t>(100 + i % 7),
                           "/src/app/main.cpp", "Run", "record %u", static_cast<unsigned>(i));
        }
        // The sink's bytes are split before the channel and sink are released.
        const auto records = Split_Records(sink->Bytes(0));
        channel->Release();
        sink->Release();

        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
        Zelmar::IStreamWriter* writer = m_cModule.Create(info, m_cGroup.Get());
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(Feed(writer, records), 0);
        EXPECT_EQ(writer->Finish(), 0);
        ASSERT_EQ(writer->Get_Reader(&m_pReader), 0);
        writer->Release();
        m_pTraces = Traces(m_pReader);
    }

    void TearDown() override
    {
        if (m_pTraces)
        {
            m_pTraces->Release();
        }
        if (m_pReader)
        {
            m_pReader->Release();
        }
    }

    // Query_Interface returns 0 on success. The caller releases the returned reader.
    static Tz::ITraceReader* Traces(Tz::IStorageReader* reader)
    {
        void* traces = nullptr;
        EXPECT_EQ(reader->Query_Interface(Tz::eTraceReader, traces), 0);
        return static_cast<Tz::ITraceReader*>(traces);
    }

    // Reads every record's text into a TEXT_CAPACITY buffer and keeps those for which Check
    // returns 0, or all of them when no predicate is given. Applied to the source with the
    // predicate, it gives what the exported file read without one must hold.
    static std::vector<std::string> Texts(Tz::ITraceReader* traces, CPr_Trace* predicate)
    {
        std::vector<std::string> texts;
        uint64_t count = 0;
        traces->Get_Count(&count);
        std::vector<char> text(CExport::TEXT_CAPACITY);
        for (uint64_t i = 0; i < count; ++i)
        {
            Tz::stTrace record{};
            record.pText = text.data();
            record.qwTextSize = text.size();
            EXPECT_EQ(0, traces->Get_Trace(i, &record, 1));
            if (!predicate || predicate->Check(&record) == 0)
            {
                texts.emplace_back(text.data());
            }
        }
        return texts;
    }

    CTempFolder         m_cFolder;
    CStorageModule      m_cModule{ZELMAR_TRACE_STORAGE};
    // The group's folder is built from m_cFolder, which must be declared, and therefore
    // constructed, before it.
    CStorageGroup       m_cGroup{"Storage: K3 Trace", m_cFolder / "store"};
    Tz::IStorageReader* m_pReader = nullptr;
    Tz::ITraceReader*   m_pTraces = nullptr;
};

TEST_F(TraceExportToStorage, StreamFileOpensAgainWithTheMatchedRecords)
{
    sPredicate warnings("$Level$ >= \"warning\" & $Text$ << \"1\"");
    struct sCase
    {
        const char* pName;
        CPr_Trace*  pPredicate;
    };
    const sCase cases[] = {{"all.k3t", nullptr}, {"matched.k3t", warnings.p}};
    for (const sCase& c : cases)
    {
        const std::string path = m_cFolder / c.pName;
        CRun run;
        const sResult result = run.Export(m_pTraces, path, CExport::eFormatK3, c.pPredicate);
        EXPECT_FALSE(result.failed) << c.pName;
        EXPECT_EQ(CExport::eCodeDone, result.code) << c.pName;
        // The last report must be 100, whatever came before it.
        ASSERT_FALSE(result.progress.empty());
        EXPECT_EQ(100, result.progress.back());

        Tz::IStorageReader* exported = m_cModule.Open(path, m_cGroup.Get());
        ASSERT_NE(nullptr, exported) << c.pName;
        Tz::ITraceReader* traces = Traces(exported);
        const std::vector<std::string> expected = Texts(m_pTraces, c.pPredicate);
        EXPECT_EQ(expected, Texts(traces, nullptr)) << c.pName;
        // At least one record is expected, so the equality above is never between two empty lists.
        EXPECT_LT(0u, expected.size());
        traces->Release();
        exported->Release();
    }
    uint32_t percent = 0;
    // A nonzero status after the exports means no filter was left installed.
    EXPECT_NE(0, m_pTraces->Get_Filter_Status(&percent)) << "every export ends its filter";
}

TEST_F(TraceExportToStorage, CompleteFileReadsAsDoneUntilCleared)
{
    // The worker polls at its own pace: a finished file must not turn into a failure before it asks.
    const std::string path = m_cFolder / "complete.k3t";
    // A null filter writes the whole stream. The status is then polled until it reports 100.
    ASSERT_EQ(0, m_pTraces->Set_Filter(nullptr, path.c_str(), nullptr));
    uint32_t percent = 0;
    ASSERT_TRUE(Wait_For([&] { return m_pTraces->Get_Filter_Status(&percent) == 0 && percent == 100; }, 30000));
    // Later polls must keep reporting 0 and 100 until the filter is cleared.
    for (int i = 0; i < 3; ++i)
    {
        percent = 0;
        EXPECT_EQ(0, m_pTraces->Get_Filter_Status(&percent));
        EXPECT_EQ(100u, percent);
    }
    EXPECT_EQ(0, m_pTraces->Clr_Filter(0));
    // Once cleared, the status is no longer 0.
    EXPECT_NE(0, m_pTraces->Get_Filter_Status(&percent));
}

TEST_F(TraceExportToStorage, RefusedStreamFileFails)
{
    CRun run;
    // The reader refuses a path in a missing folder, and the export fails with eCodeWrite.
    const sResult result = run.Export(m_pTraces, m_cFolder / "missing/x.k3t", CExport::eFormatK3);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(CExport::eCodeWrite, result.code);
    // Nothing stays installed: the next export works.
    CRun again;
    // A following export on the same reader succeeds.
    EXPECT_EQ(CExport::eCodeDone, again.Export(m_pTraces, m_cFolder / "again.k3t", CExport::eFormatK3).code);
}

} // namespace

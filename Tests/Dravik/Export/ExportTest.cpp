// The CSV export worker over the shared fake telemetry reader: the file's exact bytes, ranges and counter choices,
// names that need quoting, a header larger than the text buffer, every failure code, and cancel on the export
// thread.
#include "CSV_Export.h"

#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "TelemetryReader.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Expected prefix at the start of every file the exporter writes, including a file left behind by
// a failed read, so each expected text is compared with this prepended.
const std::string BOM = "\xEF\xBB\xBF";

// What one export reported through its signals: ends counts SIG_Close emissions, failed and code
// come from the last one, progress keeps every percent in order; code starts at -1 so a run that
// never closed cannot pass as code 0.
struct sRun
{
    int                  ends = 0;
    bool                 failed = false;
    int                  code = -1;
    std::vector<uint8_t> progress;
};

// Counter flags as the window prepares them: 128 entries, grown by 128, 1 for each chosen id.
void Choose(CVector<unsigned int>& flags, std::initializer_list<unsigned int> ids)
{
    for (unsigned int id : ids) {
        *flags.Slot(id) = 1;
    }
}

// One export on the calling thread; the signals are taken directly.
sRun Export(Tz::ITelemetryReader* reader, const std::string& path, std::initializer_list<unsigned int> ids,
            uint64_t first = 0, uint64_t last = ~0ull)
{
    CExport exporter;
    sRun run;
    QObject::connect(&exporter, &CExport::SIG_Close, [&](bool failed, quint8 code) {
        ++run.ends;
        run.failed = failed;
        run.code = code;
    });
    QObject::connect(&exporter, &CExport::SIG_Progress, [&](quint8 percent) { run.progress.push_back(percent); });
    // Flags start with 128 zeroed entries; Choose sets 1 for each chosen id and leaves every other
    // id unexported.
    CVector<unsigned int> flags(128, 128, 0);
    Choose(flags, ids);
    // Initialize must succeed before SLT_Export, which here runs on the calling thread and emits
    // SIG_Close before returning, so exactly one close is checked right after.
    EXPECT_TRUE(exporter.Initialize(reader, path.c_str(), first, last, &flags));
    exporter.SLT_Export();
    EXPECT_EQ(1, run.ends);
    EXPECT_FALSE(exporter.Is_Running());
    for (uint8_t percent : run.progress) {
        EXPECT_LE(percent, 100);
    }
    return run;
}

// Binary mode keeps the CRLF line ends and the leading prefix byte for byte, so the comparisons
// see exactly what was written.
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Only the name is set; every other counter field keeps its default.
void Describe(CFakeTelemetryReader& reader, uint16_t id, const std::string& name)
{
    CFakeTelemetryReader::sCounter counter;
    counter.name = name;
    reader.Describe_Counter(id, counter);
}

} // namespace

TEST(Export, WritesTheExactBytesOfTheChosenCountersAndRange)
{
    CTempFolder folder;
    CFakeTelemetryReader reader;
    Describe(reader, 0, "Temp");
    Describe(reader, 1, "Load");
    Describe(reader, 2, "a;\"b\"");
    // Each sample is (time, value, counter id): Temp has times 10, 30 and 40, Load has 20, and the
    // quoted name has 50.
    reader.Add_Sample(10, 1.5, 0);
    reader.Add_Sample(20, -2.25, 1);
    reader.Add_Sample(30, 1e6, 0);
    reader.Add_Sample(40, 0.0000004, 0);
    reader.Add_Sample(50, 7, 2);

    struct sCase
    {
        std::initializer_list<unsigned int> ids;
        uint64_t                            first;
        uint64_t                            last;
        std::string                         text;
    };
    // Worked case {0}: only Temp's samples become rows, numbered from 0 among exported rows, then
    // the time, then one field per chosen column ending in ';'; values print with six decimals, so
    // 0.0000004 becomes 0.000000. With {0, 1} each row fills one column and leaves the other
    // empty, as in "1;20;;-2.250000;". The name a;"b" is quoted and its inner quotes doubled.
    const sCase cases[] = {
        {{0}, 0, ~0ull,
         "#;Time(100ns);Temp;\r\n0;10;1.500000;\r\n1;30;1000000.000000;\r\n2;40;0.000000;\r\n"},
        {{0, 1}, 0, ~0ull,
         "#;Time(100ns);Temp;Load;\r\n0;10;1.500000;;\r\n1;20;;-2.250000;\r\n2;30;1000000.000000;;\r\n"
         "3;40;0.000000;;\r\n"},
        {{1, 2}, 0, ~0ull, "#;Time(100ns);Load;\"a;\"\"b\"\"\";\r\n0;20;-2.250000;;\r\n1;50;;7.000000;\r\n"},
        // From the second sample up to and including the fourth.
        {{0, 1, 2}, 1, 3,
         "#;Time(100ns);Temp;Load;\"a;\"\"b\"\"\";\r\n0;20;;-2.250000;;\r\n1;30;1000000.000000;;;\r\n"
         "2;40;0.000000;;;\r\n"},
        // No counter chosen: the header alone.
        {{}, 0, ~0ull, "#;Time(100ns);\r\n"},
        // Ids the stream does not have are not columns.
        {{0, 7}, 4, ~0ull, "#;Time(100ns);Temp;\r\n"},
    };
    int n = 0;
    for (const sCase& c : cases) {
        const std::string path = folder / ("export" + std::to_string(n++) + ".csv");
        // Each case writes to its own file, so an earlier output cannot satisfy a later
        // expectation.
        const sRun run = Export(&reader, path, c.ids, c.first, c.last);
        EXPECT_FALSE(run.failed) << path;
        EXPECT_EQ(0, run.code);
        EXPECT_EQ(BOM + c.text, Read_File(path)) << path;
    }
}

TEST(Export, FiftySamplesAndAHeaderLargerThanTheBuffer)
{
    CTempFolder folder;
    CFakeTelemetryReader reader;
    std::string header = "#;Time(100ns);";
    for (uint16_t id = 0; id < 600; ++id) {
        const std::string name = std::string(1000, 'n') + std::to_string(id);
        Describe(reader, id, name);
        header += name + ";";
    }
    for (uint64_t i = 0; i < 50; ++i) {
        // Every sample belongs to counter 599, the last column, so each row is its number, its
        // time, 599 empty fields and then the value, as lastLine spells out for row 49.
        reader.Add_Sample(i, static_cast<double>(i), 599);
    }
    // Ids up to 599 are set directly, well past the 128 entries the flags start with.
    CVector<unsigned int> flags(128, 128, 0);
    for (unsigned int id = 0; id < 600; ++id) {
        *flags.Slot(id) = 1;
    }
    CExport exporter;
    bool failed = true;
    QObject::connect(&exporter, &CExport::SIG_Close, [&](bool f, quint8) { failed = f; });
    const std::string path = folder / "wide.csv";
    ASSERT_TRUE(exporter.Initialize(&reader, path.c_str(), 0, ~0ull, &flags));
    exporter.SLT_Export();
    EXPECT_FALSE(failed);
    const std::string text = Read_File(path);
    ASSERT_GT(header.size(), CExport::BUFFER_SIZE);
    ASSERT_EQ(BOM + header + "\r\n", text.substr(0, BOM.size() + header.size() + 2));
    const std::string lastLine = "49;49;" + std::string(599, ';') + "49.000000;\r\n";
    EXPECT_EQ(lastLine, text.substr(text.size() - lastLine.size()));
    // One header line plus one line per sample, each ending in a single '\n'.
    EXPECT_EQ(50 + 1, std::count(text.begin(), text.end(), '\n'));
}

TEST(Export, FailuresEndWithTheirCodes)
{
    CTempFolder folder;
    CFakeTelemetryReader reader;
    Describe(reader, 0, "Temp");
    // Three BATCH lengths of samples make the export read in more than one batch.
    for (uint64_t i = 0; i < 3 * CExport::BATCH; ++i) {
        reader.Add_Sample(i, 12345.678, 0);
    }

    CFakeTelemetryReader empty;
    Describe(empty, 0, "Temp");
    const std::string emptyPath = folder / "empty.csv";
    // A described counter with no samples ends as eCode_Empty, and stat failing shows no file was
    // created.
    const sRun none = Export(&empty, emptyPath, {0});
    EXPECT_TRUE(none.failed);
    EXPECT_EQ(CExport::eCode_Empty, none.code);
    struct stat info{};
    EXPECT_NE(0, stat(emptyPath.c_str(), &info)) << "nothing is created for an empty stream";

    // The parent folder does not exist, so opening the file fails with eCode_Create.
    const sRun create = Export(&reader, folder / "missing/folder.csv", {0});
    EXPECT_TRUE(create.failed);
    EXPECT_EQ(CExport::eCode_Create, create.code);

    // Writes to /dev/full fail, which the exporter reports as eCode_Write.
    const sRun full = Export(&reader, "/dev/full", {0});
    EXPECT_TRUE(full.failed);
    EXPECT_EQ(CExport::eCode_Write, full.code);

    // Reading samples fails after the header is written, so the file keeps just the header; the
    // failure is cleared afterwards so the reader is whole again.
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, Tz::eFailure);
    const std::string unreadable = folder / "unreadable.csv";
    const sRun read = Export(&reader, unreadable, {0});
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(CExport::eCode_Read, read.code);
    EXPECT_EQ(BOM + "#;Time(100ns);Temp;\r\n", Read_File(unreadable)) << "what was gathered is kept";
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 0);

    // A failing Get_Info is reported as eCode_Empty, not as a code of its own.
    reader.Set_Failure(CFakeTelemetryReader::eGet_Info, Tz::eFailure);
    EXPECT_EQ(CExport::eCode_Empty, Export(&reader, folder / "noinfo.csv", {0}).code);
    reader.Set_Failure(CFakeTelemetryReader::eGet_Info, 0);

    CExport exporter;
    CVector<unsigned int> flags(128, 128, 0);
    Choose(flags, {0});
    // Initialize refuses a null reader or a null path, and Cancel returns true when no export is
    // running.
    EXPECT_FALSE(exporter.Initialize(nullptr, "x.csv", 0, 1, &flags));
    EXPECT_FALSE(exporter.Initialize(&reader, nullptr, 0, 1, &flags));
    EXPECT_TRUE(exporter.Cancel()) << "nothing runs";

    // Field leaves text without quotes or line breaks as it is, wraps text with CR/LF or quotes in
    // quotes, doubles inner quotes, and turns null into an empty string.
    EXPECT_EQ("plain name", CExport::Field("plain name"));
    EXPECT_EQ("\"a\r\nb\"", CExport::Field("a\r\nb"));
    EXPECT_EQ("\"\"\"\"", CExport::Field("\""));
    EXPECT_EQ("", CExport::Field(nullptr));
}

namespace {

// Claims 2^40 samples and makes each one on demand, so an export over the whole range never ends
// by itself; only Cancel stops it.
class CEndlessReader : public CFakeTelemetryReader
{
protected:
    uint64_t Stored_Count() override { return uint64_t{1} << 40; }
    void Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index;
        sample.dbValue = static_cast<double>(index % 100);
        sample.wID = 0;
    }
};

} // namespace

TEST(Export, CancelStopsTheExportThreadQuietly)
{
    CTempFolder folder;
    CEndlessReader reader;
    Describe(reader, 0, "Temp");
    QThread thread;
    CExport* exporter = new CExport();
    exporter->moveToThread(&thread);
    // The exporter is deleted by deleteLater once the thread finishes, never by the test.
    QObject::connect(&thread, &QThread::finished, exporter, &QObject::deleteLater);
    QObject receiver;
    int ends = 0;
    bool failed = true;
    // The receiver lives on the test thread, so SIG_Close arrives queued and is only delivered by
    // the processEvents call in the wait below.
    QObject::connect(exporter, &CExport::SIG_Close, &receiver, [&](bool f, quint8) {
        ++ends;
        failed = f;
    });
    thread.start();
    CVector<unsigned int> flags(128, 128, 0);
    Choose(flags, {0});
    const std::string path = folder / "cancelled.csv";
    ASSERT_TRUE(exporter->Initialize(&reader, path.c_str(), 0, ~0ull, &flags));
    // A queued call runs SLT_Export on the export thread, leaving the test thread free to cancel.
    QMetaObject::invokeMethod(exporter, "SLT_Export", Qt::QueuedConnection);
    // More than 100 sample reads show the export is well under way before it is cancelled.
    ASSERT_TRUE(Wait_For([&] { return reader.Calls(CFakeTelemetryReader::eGet_Samples) > 100; }, 30000));
    const uint64_t before = reader.Calls(CFakeTelemetryReader::eGet_Samples);
    EXPECT_TRUE(exporter->Cancel());
    // After Cancel returns, the export thread makes at most two more sample reads.
    EXPECT_LE(reader.Calls(CFakeTelemetryReader::eGet_Samples), before + 2);
    ASSERT_TRUE(Wait_For([&] {
        QCoreApplication::processEvents();
        return ends > 0;
    }, 30000));
    EXPECT_FALSE(failed);
    // What was exported before the cancel stays, whole lines only.
    const std::string text = Read_File(path);
    // More than WRITE_THRESHOLD bytes reached the file, and it ends in CRLF, so no partial line
    // was written.
    EXPECT_GT(text.size(), CExport::WRITE_THRESHOLD);
    EXPECT_EQ("\r\n", text.substr(text.size() - 2));
    // Quitting and waiting ends the thread, which fires finished and deletes the exporter.
    thread.quit();
    thread.wait();
}

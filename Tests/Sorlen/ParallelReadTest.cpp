// The search and the CSV export over the real trace storage, with helper threads reading through readers of their
// own (Tz::ITraceReaders): they answer exactly as one thread reading record by record does, whatever the direction,
// the start, where the matches lie against the pieces the helpers take, failed reads, a stream that grows meanwhile
// and a cancel; the CSV file is byte for byte the one-thread file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Export.h"
#include "Find.h"
#include "K3.h"
#include "K3Trace.h"
#include "OwnReaders.h"
#include "Predicate_Trace.h"
#include "RecordingSink.h"
#include "Sorlen.h"
#include "Storages/StorageModule.h"
#include "Support/TempFolder.h"
#include "TraceFakes.h"

namespace
{

// The head one thread checks, then room for nine pieces and a part of one, however the constants are set.
constexpr uint64_t RECORDS = CFind::SERIAL_HEAD + 9 * CFind::PIECE + CFind::PIECE / 3;
static_assert(RECORDS > 8 * CExport::CHUNK * CExport::CHUNKS_PER_THREAD, "the chunk window wraps");

// Texts a naive CSV writer would get wrong; each record's text is its marker "r<index>;" and one of these.
const char* const ODD_TEXTS[] = {
    "plain",
    "say \"hi\"; bye",
    "line1\r\nline2\n;",
    "",
    "tab\there \"\"",
    "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
    ";;;\"",
    "trailing quote\"",
};
const char* const FILES[] = {"/src/app/main.cpp", "/src/odd/a;b\".cpp", "/src/\xC3\xBC/u.cpp"};
const char* const FUNCTIONS[] = {"Run", "F\"n", "Stop;"};

std::atomic<uint64_t> g_qwTimer{1000};
uint64_t Timer(void*)
{
    // About an eighth of a second a record: the time field crosses many seconds.
    return g_qwTimer.fetch_add(1234567);
}

bool Is_Critical(uint64_t index)
{
    return index == CFind::SERIAL_HEAD + 2 * CFind::PIECE || index == CFind::SERIAL_HEAD + 2 * CFind::PIECE + 1 ||
           index == RECORDS - 1 || index == 5;
}

std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A reader that answers as another but fails the reads of one index, grows its count by a step each time it is
// asked (up to what the other holds), or calls a hook before each read.
class CWrappedReader final : public Tz::ITraceReader
{
public:
    explicit CWrappedReader(Tz::ITraceReader* inner, bool owned = false)
        : m_pInner(inner)
        , m_bOwned(owned)
    {
    }

    uint64_t                      qwFailAt = UINT64_MAX;
    uint64_t                      qwVisible = UINT64_MAX;     // the count given first
    uint64_t                      qwStep = 0;                 // added to it at every Get_Count
    std::function<void(uint64_t)> fHook;

    int32_t Get_Counters(const uint64_t** counters) override { return m_pInner->Get_Counters(counters); }
    int32_t Get_Count(uint64_t* count) override
    {
        uint64_t all = 0;
        const int32_t result = m_pInner->Get_Count(&all);
        const uint64_t visible = m_qwVisible.load();
        *count = std::min(all, visible);
        if (qwStep)
        {
            m_qwVisible.store(visible + qwStep);
        }
        return result;
    }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int texts) override
    {
        if (fHook)
        {
            fHook(index);
        }
        if (index == qwFailAt)
        {
            return Tz::eFailure;
        }
        return m_pInner->Get_Trace(index, record, texts);
    }
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eFailure; }
    int32_t Add_Ref() override { return ++m_iRefs; }
    int32_t Release() override
    {
        const int32_t count = --m_iRefs;
        if (count == 0 && m_bOwned)
        {
            m_pInner->Release();
            delete this;
        }
        return count;
    }

    void Start_Visible() { m_qwVisible.store(qwVisible); }

private:
    Tz::ITraceReader*     m_pInner;
    bool                  m_bOwned;
    std::atomic<uint64_t> m_qwVisible{UINT64_MAX};
    std::atomic<int32_t>  m_iRefs{1};
};

// The storage's opener, counting what it opens; a wrapped reader is opened as the reader it wraps, and every reader
// it opens fails and hooks as the wrapped one does.
class COpener final : public Tz::ITraceReaders
{
public:
    explicit COpener(Tz::ITraceReaders* real)
        : m_pReal(real)
    {
    }

    Tz::ITraceReader* pWrapper = nullptr;
    Tz::ITraceReader* pWrapped = nullptr;
    uint64_t          qwFailAt = UINT64_MAX;
    std::function<void(uint64_t)> fHook;
    std::atomic<int>  iOpened{0};

    int32_t Open_Own_Reader(Tz::ITraceReader* reader, Tz::ITraceReader** own) override
    {
        if (reader == pWrapper && pWrapper)
        {
            reader = pWrapped;
        }
        const int32_t result = m_pReal->Open_Own_Reader(reader, own);
        if (result == Tz::eOk && (qwFailAt != UINT64_MAX || fHook))
        {
            auto* wrapped = new CWrappedReader(*own, true);
            wrapped->qwFailAt = qwFailAt;
            wrapped->fHook = fHook;
            *own = wrapped;
        }
        iOpened += result == Tz::eOk ? 1 : 0;
        return result;
    }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

private:
    Tz::ITraceReaders* m_pReal;
};

struct sFindResult
{
    std::vector<quint64> found;
    std::vector<bool>    notFound;

    bool operator==(const sFindResult& other) const { return found == other.found && notFound == other.notFound; }
};

std::string Show(const sFindResult& result)
{
    if (!result.found.empty())
    {
        return "found " + std::to_string(result.found[0]) + (result.found.size() > 1 ? " and more" : "");
    }
    if (!result.notFound.empty())
    {
        return result.notFound[0] ? "cancelled" : "not found";
    }
    return "no answer";
}

// One search to its end on this thread, as the viewer's search thread runs it.
sFindResult Run_Find(CPr_Trace* predicate, Tz::ITraceReader* reader, unsigned forward, uint64_t start,
                     Tz::ITraceReaders* readers, CFind* given = nullptr)
{
    CFind own;
    CFind& find = given ? *given : own;
    sFindResult result;
    QObject receiver;
    QObject::connect(&find, &CFind::SIG_Finded, &receiver, [&](quint64 index) { result.found.push_back(index); });
    QObject::connect(&find, &CFind::SIG_NotFinded, &receiver,
                     [&](bool cancelled) { result.notFound.push_back(cancelled); });
    EXPECT_EQ(1, find.Initialize(predicate, reader, forward, start, readers));
    find.SLT_Find();
    EXPECT_EQ(1u, result.found.size() + result.notFound.size());
    EXPECT_EQ(1, find.Cancel()) << "nothing runs any more";
    return result;
}

// The stored stream every test here reads: written once by the real K3 channel through the storage plug-in.
class ParallelRead : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pFolder = new CTempFolder();
        s_pModule = new CStorageModule(ZELMAR_TRACE_STORAGE);
        ASSERT_TRUE(s_pModule->Loaded());
        s_pGroup = new CStorageGroup("Storage: K3 Trace", *s_pFolder / "store");
        CRecordingSink* sink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        IK3_Trace* channel = K3_Create_Trace(sink, "Channel A", &conf);
        ASSERT_NE(nullptr, channel);
        channel->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        void* modules[2] = {};
        ASSERT_TRUE(channel->Register_Module("Network", &modules[0]));
        ASSERT_TRUE(channel->Register_Module("Disk \"io\"; x", &modules[1]));
        ASSERT_TRUE(channel->Register_Thread("Main thread", 0));
        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
        Zelmar::IStreamWriter* writer = s_pModule->Create(info, s_pGroup->Get());
        ASSERT_NE(nullptr, writer);
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            const std::string text = "r" + std::to_string(i) + "; " + ODD_TEXTS[i % 8];
            const auto level = Is_Critical(i) ? EK3TRACE_LEVEL_CRITICAL : static_cast<eK3Trace_Level>(i % 5);
            channel->Trace(0, level, modules[i % 2], static_cast<uint16_t>(100 + i % 7), FILES[i % 3],
                           FUNCTIONS[i % 3], "%s", text.c_str());
            if (i % 4096 == 4095 || i + 1 == RECORDS)
            {
                EXPECT_EQ(0, Feed(writer, Split_Records(sink->Bytes(0))));
                sink->Clear();
            }
        }
        channel->Release();
        sink->Release();
        EXPECT_EQ(0, writer->Finish());
        ASSERT_EQ(0, writer->Get_Reader(&s_pReader));
        writer->Release();
    }

    static void TearDownTestSuite()
    {
        if (s_pReader)
        {
            s_pReader->Release();
            s_pReader = nullptr;
        }
        delete s_pGroup;
        delete s_pModule;
        delete s_pFolder;
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, s_pReader);
        void* out = nullptr;
        ASSERT_EQ(0, s_pReader->Query_Interface(Tz::eTraceReader, out));
        m_pBase = static_cast<Tz::ITraceReader*>(out);
        ASSERT_EQ(0, s_pReader->Query_Interface(Tz::eTraceReaders, out));
        m_pOwn = static_cast<Tz::ITraceReaders*>(out);
        uint64_t count = 0;
        ASSERT_EQ(0, m_pBase->Get_Count(&count));
        ASSERT_EQ(RECORDS, count);
    }

    void TearDown() override
    {
        if (m_pOwn)
        {
            m_pOwn->Release();
        }
        if (m_pBase)
        {
            m_pBase->Release();
        }
    }

    static CPr_Trace* Predicate(const std::string& text)
    {
        CPr_Trace* predicate = new CPr_Trace();
        EXPECT_EQ(1, predicate->Set_Predicate(text.c_str())) << text << ": " << predicate->Get_Error();
        return predicate;
    }

    static CTempFolder*        s_pFolder;
    static CStorageModule*     s_pModule;
    static CStorageGroup*      s_pGroup;
    static Tz::IStorageReader* s_pReader;

    Tz::ITraceReader*  m_pBase = nullptr;
    Tz::ITraceReaders* m_pOwn = nullptr;
};

CTempFolder*        ParallelRead::s_pFolder = nullptr;
CStorageModule*     ParallelRead::s_pModule = nullptr;
CStorageGroup*      ParallelRead::s_pGroup = nullptr;
Tz::IStorageReader* ParallelRead::s_pReader = nullptr;

std::string Marker(uint64_t index)
{
    return "$Text$ << \"r" + std::to_string(index) + ";\"";
}

// The nearest of `matches` from start in the direction: what one thread walking record by record meets first.
int64_t Nearest(const std::vector<uint64_t>& matches, unsigned forward, uint64_t start)
{
    int64_t best = -1;
    for (uint64_t match : matches)
    {
        if (match >= RECORDS || start >= RECORDS)
        {
            continue;
        }
        if (forward && match >= start && (best < 0 || match < static_cast<uint64_t>(best)))
        {
            best = static_cast<int64_t>(match);
        }
        if (!forward && match <= start && (best < 0 || match > static_cast<uint64_t>(best)))
        {
            best = static_cast<int64_t>(match);
        }
    }
    return best;
}

TEST_F(ParallelRead, SearchMeetsTheNearestMatchAsOneThreadDoesAtEveryPieceBoundary)
{
    if (COwnReaders::Threads() < 2)
    {
        GTEST_SKIP() << "one core: the search never shares its work";
    }
    struct sCase
    {
        unsigned              forward;
        uint64_t              start;
        std::vector<uint64_t> matches;
    };
    std::vector<sCase> cases;
    const uint64_t middle = RECORDS / 2;
    for (const unsigned forward : {1u, 0u})
    {
        for (const uint64_t start : {forward ? uint64_t{0} : RECORDS - 1, middle})
        {
            // Where the helpers' pieces begin and end: past the head the search checks alone, then piece by piece.
            for (const uint64_t piece : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5}})
            {
                const uint64_t distance = CFind::SERIAL_HEAD + piece * CFind::PIECE;
                if (distance + 1 > (forward ? RECORDS - start : start))
                {
                    continue;
                }
                const uint64_t boundary = forward ? start + distance : start - distance;
                for (const int64_t offset : {-1, 0, 1})
                {
                    const uint64_t match = static_cast<uint64_t>(static_cast<int64_t>(boundary) + offset);
                    cases.push_back({forward, start, {match}});
                }
                // A far match beside a near one: the near one answers, whichever piece ends first.
                const uint64_t far = forward ? boundary + 3 * CFind::PIECE + 7 : boundary - 3 * CFind::PIECE - 7;
                cases.push_back({forward, start, {far, boundary}});
            }
        }
    }
    const sCase edges[] = {
        {1, 0, {RECORDS - 1}},                  // the last record, from the first
        {0, RECORDS - 1, {0}},                  // the first record, from the last
        {1, 0, {0}},                            // the start itself
        {0, RECORDS - 1, {RECORDS - 1}},
        {1, 0, {}},                             // no match: through to the end
        {0, RECORDS - 1, {}},
        {1, middle, {middle - 1}},              // only behind the start
        {0, middle, {middle + 1}},
        {1, RECORDS - 1, {RECORDS - 1}},
        {1, RECORDS, {0}},                      // from past the end
    };
    cases.insert(cases.end(), std::begin(edges), std::end(edges));

    COpener opener(m_pOwn);
    for (const sCase& c : cases)
    {
        std::string expression;
        for (uint64_t match : c.matches)
        {
            expression += (expression.empty() ? "" : " | ") + Marker(match);
        }
        if (expression.empty())
        {
            expression = "$Text$ << \"no such text\"";
        }
        CPr_Trace* predicate = Predicate(expression);
        const int64_t nearest = Nearest(c.matches, c.forward, c.start);
        const std::string name = expression + (c.forward ? " forward from " : " backward from ") +
                                 std::to_string(c.start);
        const sFindResult alone = Run_Find(predicate, m_pBase, c.forward, c.start, nullptr);
        const int opened = opener.iOpened.load();
        const sFindResult shared = Run_Find(predicate, m_pBase, c.forward, c.start, &opener);
        EXPECT_EQ(Show(alone), Show(shared)) << name;
        EXPECT_EQ(nearest >= 0 ? "found " + std::to_string(nearest) : std::string("not found"), Show(shared))
            << name;
        const uint64_t distance = static_cast<uint64_t>(std::abs(nearest - static_cast<int64_t>(c.start)));
        const bool beyondHead = nearest < 0 ? c.start < RECORDS : distance >= CFind::SERIAL_HEAD;
        const bool room = c.forward ? c.start + CFind::SERIAL_HEAD < RECORDS : c.start >= CFind::SERIAL_HEAD;
        EXPECT_EQ(beyondHead && room, opener.iOpened.load() > opened) << name << ": helpers only past the head";
        predicate->Release();
    }
}

TEST_F(ParallelRead, SearchWithoutTextsAndThroughAFilteredReaderAnswersAsOneThread)
{
    CPr_Trace* critical = Predicate("$Level$ = \"CRITICAL\"");
    EXPECT_EQ(0, critical->Is_Text_Search());
    COpener opener(m_pOwn);
    struct sCase
    {
        unsigned forward;
        uint64_t start;
    };
    const sCase cases[] = {{1, 6}, {1, CFind::SERIAL_HEAD + 2 * CFind::PIECE + 1}, {1, CFind::SERIAL_HEAD * 3},
                           {0, RECORDS - 2}, {0, CFind::SERIAL_HEAD * 2 + 2 * CFind::PIECE}, {0, 4}};
    for (const sCase& c : cases)
    {
        const sFindResult alone = Run_Find(critical, m_pBase, c.forward, c.start, nullptr);
        EXPECT_EQ(Show(alone), Show(Run_Find(critical, m_pBase, c.forward, c.start, &opener)))
            << c.forward << " from " << c.start;
    }

    // The viewer's filter: its own reader, made by the storage, read through readers of their own as well.
    CPr_Trace* odd = Predicate("$Text$ << \"\\\"\" | $Level$ = \"CRITICAL\"");
    Tz::ITraceReader* filtered = nullptr;
    ASSERT_EQ(0, m_pBase->Set_Filter(odd, nullptr, &filtered));
    uint32_t percent = 0;
    while (m_pBase->Get_Filter_Status(&percent) == 0 && percent < 100)
    {
        QThread::msleep(5);
    }
    uint64_t count = 0;
    ASSERT_EQ(0, filtered->Get_Count(&count));
    ASSERT_GT(count, CFind::SERIAL_HEAD + 2 * CFind::PIECE);
    // Far matches either way (records whose texts hold a quote, so the filter keeps them), and none at all.
    const uint64_t late = RECORDS - 1 - (RECORDS - 2) % 8;
    struct sFilteredCase
    {
        std::string expression;
        unsigned    forward;
        uint64_t    start;
        bool        found;
    };
    const sFilteredCase filteredCases[] = {
        {Marker(late), 1, 0, true},
        {Marker(9), 0, count - 1, true},
        {"$Text$ << \"no such text\"", 1, 0, false},
        {"$Text$ << \"no such text\"", 0, count - 1, false},
    };
    const int opened = opener.iOpened.load();
    for (const sFilteredCase& c : filteredCases)
    {
        CPr_Trace* predicate = Predicate(c.expression);
        const sFindResult alone = Run_Find(predicate, filtered, c.forward, c.start, nullptr);
        EXPECT_EQ(c.found, !alone.found.empty()) << c.expression;
        EXPECT_EQ(Show(alone), Show(Run_Find(predicate, filtered, c.forward, c.start, &opener))) << c.expression;
        predicate->Release();
    }
    EXPECT_LT(opened, opener.iOpened.load()) << "the filtered reader is one of the storage's";
    filtered->Release();
    EXPECT_EQ(0, m_pBase->Clr_Filter(1));
    odd->Release();
    critical->Release();
}

TEST_F(ParallelRead, SearchEndsAtAFailedReadAsOneThreadDoes)
{
    // A read failing at `fail` ends the search there with no match, unless a match lies before it.
    struct sCase
    {
        unsigned forward;
        uint64_t start;
        uint64_t fail;
        uint64_t match;
    };
    const uint64_t far = CFind::SERIAL_HEAD + 4 * CFind::PIECE;
    const sCase cases[] = {
        {1, 0, far, far + 10}, {1, 0, far + 10, far}, {1, 0, far, far},
        {0, RECORDS - 1, RECORDS - 1 - far, RECORDS - 11 - far},
        {0, RECORDS - 1, RECORDS - 11 - far, RECORDS - 1 - far},
    };
    for (const sCase& c : cases)
    {
        CWrappedReader failing(m_pBase);
        failing.qwFailAt = c.fail;
        COpener opener(m_pOwn);
        opener.pWrapper = &failing;
        opener.pWrapped = m_pBase;
        opener.qwFailAt = c.fail;
        CPr_Trace* predicate = Predicate(Marker(c.match));
        const sFindResult alone = Run_Find(predicate, &failing, c.forward, c.start, nullptr);
        const sFindResult shared = Run_Find(predicate, &failing, c.forward, c.start, &opener);
        EXPECT_EQ(Show(alone), Show(shared)) << c.fail << " " << c.match;
        EXPECT_LT(0, opener.iOpened.load());
        predicate->Release();
    }
}

TEST_F(ParallelRead, ForwardSearchGoesOnIntoRecordsThatArrived)
{
    // The count seen grows by a piece at every look: the match lies far past the count first seen.
    CWrappedReader growing(m_pBase);
    growing.qwVisible = CFind::SERIAL_HEAD + CFind::PIECE;
    growing.qwStep = CFind::PIECE;
    COpener opener(m_pOwn);
    opener.pWrapper = &growing;
    opener.pWrapped = m_pBase;
    const uint64_t target = CFind::SERIAL_HEAD + 6 * CFind::PIECE + 5;
    CPr_Trace* predicate = Predicate(Marker(target));
    for (Tz::ITraceReaders* readers : {static_cast<Tz::ITraceReaders*>(nullptr),
                                       static_cast<Tz::ITraceReaders*>(&opener)})
    {
        growing.Start_Visible();
        EXPECT_EQ("found " + std::to_string(target), Show(Run_Find(predicate, &growing, 1, 0, readers)));
    }
    EXPECT_LT(0, opener.iOpened.load());
    predicate->Release();
}

TEST_F(ParallelRead, CancelledSearchAnswersCancelled)
{
    // The cancel is asked while a helper reads far past the head; nothing matches, so only the cancel can end it.
    CFind find;
    COpener opener(m_pOwn);
    const uint64_t at = CFind::SERIAL_HEAD + 3 * CFind::PIECE;
    std::atomic<bool> asked{false};
    opener.fHook = [&](uint64_t index) {
        if (index == at)
        {
            find.Request_Cancel();
            asked = true;
        }
    };
    CPr_Trace* predicate = Predicate("$Text$ << \"no such text\"");
    const sFindResult result = Run_Find(predicate, m_pBase, 1, 0, &opener, &find);
    EXPECT_TRUE(asked.load());
    EXPECT_EQ("cancelled", Show(result));
    predicate->Release();
}

TEST_F(ParallelRead, ViewerSearchPageAndLevelButtonsReachFarRecords)
{
    // The viewer as a user drives it, over the real storage: the search runs on its thread, its helpers read with
    // readers of their own, and the answer arrives as a queued signal that moves the cursor.
    TraceFakes::CFakeViewers viewers;
    CSorlen* viewer = new CSorlen(nullptr, nullptr, s_pReader, nullptr, nullptr, &viewers);
    ASSERT_EQ(0, viewer->Is_Failed());
    viewer->resize(1100, 600);
    viewer->Show();
    QApplication::processEvents();
    const uint64_t far = CFind::SERIAL_HEAD + 4 * CFind::PIECE + 3;
    const uint64_t critical = CFind::SERIAL_HEAD + 2 * CFind::PIECE;
    viewer->findChild<QLineEdit*>("m_pLed_Search_Predicate")->setText(QString::fromStdString(Marker(far)));
    struct sStep
    {
        const char* pButton;
        uint64_t    qwCursor;
    };
    const sStep steps[] = {
        {"m_pBtn_Search_Next", far},
        {"m_pBtn_Critical_Prev", critical + 1},
        {"m_pBtn_Critical_Prev", critical},
        {"m_pBtn_Critical_Prev", 5},
        {"m_pBtn_Critical_Next", critical},
        {"m_pBtn_Search_Next", far},
        {"m_pBtn_Critical_Next", RECORDS - 1},
    };
    for (const sStep& step : steps)
    {
        QTest::mouseClick(viewer->findChild<QPushButton*>(step.pButton), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !viewer->Is_Searching() &&
                                                 viewer->Get_Cursor_Index() == step.qwCursor; }, 30000))
            << step.pButton << " to " << step.qwCursor << ", at " << viewer->Get_Cursor_Index();
    }
    EXPECT_EQ(nullptr, viewer->Get_Progress_Dialog());
    viewer->Release();
}

// ---------------------------------------------------------------------------------------------------------------
// CSV

struct sExportResult
{
    bool        closed = false;
    int         code = -1;
    std::string bytes;
};

sExportResult Run_Export(Tz::ITraceReader* reader, Tz::ITraceReaders* readers, const std::string& path,
                         CPr_Trace* predicate, const uint32_t* columns, CExport* given = nullptr)
{
    CExport own;
    CExport& worker = given ? *given : own;
    sExportResult result;
    QObject receiver;
    QObject::connect(&worker, &CExport::SIG_Close, &receiver, [&](bool, quint8 code) {
        result.closed = true;
        result.code = code;
    });
    EXPECT_EQ(1, worker.Initialize(Tz::TICKS_1601_TO_1970 + 1577836800ull * 10000000ull, predicate, columns, reader,
                                   path.c_str(), CExport::eFormatCsv, readers));
    worker.SLT_Export_Csv();
    EXPECT_TRUE(result.closed);
    result.bytes = Read_File(path);
    return result;
}

TEST_F(ParallelRead, CsvIsByteForByteTheOneThreadFile)
{
    uint32_t all[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, all);
    const bool shown[CExport::eColTime] = {false, true, false, true, true, false, true, false, true};
    uint32_t visible[CExport::COLUMNS];
    CExport::Select_Columns(false, shown, visible);
    CPr_Trace* quoted = Predicate("$Text$ << \"\\\"\"");
    CPr_Trace* errors = Predicate("$Level$ >= \"ERROR\" | $Func$ << \";\"");
    CPr_Trace* none = Predicate("$Text$ << \"no such text\"");
    // Times compare with the stream's start added, as the viewer sets it: here the records from about the middle
    // of the stream on, in whatever time zone the test runs.
    CPr_Trace* later = Predicate("$Time$ >= \"01.01.2020 00:30:00\"");
    struct tm local = {};
    local.tm_year = 120;
    local.tm_mday = 1;
    local.tm_min = 30;
    local.tm_isdst = -1;
    const uint64_t half = static_cast<uint64_t>(mktime(&local)) * 10000000ull + Tz::TICKS_1601_TO_1970;
    later->Set_Time_Offset(half - RECORDS / 2 * 1234567ull);
    Tz::ITraceReader* filtered = nullptr;
    CPr_Trace* odd = Predicate("$Text$ << \";\" | $File$ << \"\xC3\xBC\"");
    ASSERT_EQ(0, m_pBase->Set_Filter(odd, nullptr, &filtered));
    uint32_t percent = 0;
    while (m_pBase->Get_Filter_Status(&percent) == 0 && percent < 100)
    {
        QThread::msleep(5);
    }

    struct sCase
    {
        const char*       pName;
        Tz::ITraceReader* pReader;
        CPr_Trace*        pPredicate;
        const uint32_t*   pColumns;
    };
    const sCase cases[] = {
        {"every record", m_pBase, nullptr, all},
        {"visible columns", m_pBase, nullptr, visible},
        {"text expression", m_pBase, quoted, all},
        {"level expression", m_pBase, errors, visible},
        {"nothing matches", m_pBase, none, all},
        {"time expression", m_pBase, later, visible},
        {"filtered reader", filtered, nullptr, all},
        {"filtered reader and expression", filtered, errors, all},
    };
    CTempFolder folder;
    COpener opener(m_pOwn);
    for (const sCase& c : cases)
    {
        const sExportResult alone = Run_Export(c.pReader, nullptr, folder / "alone.csv", c.pPredicate, c.pColumns);
        const int opened = opener.iOpened.load();
        const sExportResult shared = Run_Export(c.pReader, &opener, folder / "shared.csv", c.pPredicate, c.pColumns);
        EXPECT_EQ(CExport::eCodeDone, alone.code) << c.pName;
        EXPECT_EQ(CExport::eCodeDone, shared.code) << c.pName;
        // The header alone when nothing matches; records otherwise.
        EXPECT_EQ(c.pPredicate == none, alone.bytes.find('\n') + 1 == alone.bytes.size()) << c.pName;
        EXPECT_TRUE(alone.bytes == shared.bytes) << c.pName << ": " << alone.bytes.size() << " and "
                                                 << shared.bytes.size() << " bytes";
        if (c.pPredicate == later)
        {
            const size_t lines = static_cast<size_t>(std::count(alone.bytes.begin(), alone.bytes.end(), '\n'));
            EXPECT_LT(RECORDS / 4, lines) << "about half the records";
            EXPECT_GT(RECORDS * 3 / 4, lines) << "about half the records";
        }
        EXPECT_EQ(COwnReaders::Threads() >= 2, opener.iOpened.load() > opened) << c.pName;
    }
    const std::string whole = Run_Export(m_pBase, &opener, folder / "whole.csv", nullptr, all).bytes;
    for (const char* text : ODD_TEXTS)
    {
        std::string quotedText = text;
        for (size_t at = quotedText.find('"'); at != std::string::npos; at = quotedText.find('"', at + 2))
        {
            quotedText.insert(at, 1, '"');
        }
        EXPECT_NE(std::string::npos, whole.find("; " + quotedText + "\";")) << text;
    }
    filtered->Release();
    EXPECT_EQ(0, m_pBase->Clr_Filter(1));
    odd->Release();
    later->Release();
    none->Release();
    errors->Release();
    quoted->Release();
}

TEST_F(ParallelRead, CsvEndsAtAFailedReadGrowsWithTheStreamAndStopsOnCancel)
{
    uint32_t all[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, all);
    CTempFolder folder;
    const std::string full = Run_Export(m_pBase, nullptr, folder / "full.csv", nullptr, all).bytes;

    // A failed read: what lies before it is written, and the export fails, either way the same.
    for (const uint64_t fail : {uint64_t{5000}, RECORDS - 1})
    {
        CWrappedReader failing(m_pBase);
        failing.qwFailAt = fail;
        COpener opener(m_pOwn);
        opener.pWrapper = &failing;
        opener.pWrapped = m_pBase;
        opener.qwFailAt = fail;
        const sExportResult alone = Run_Export(&failing, nullptr, folder / "alone.csv", nullptr, all);
        const sExportResult shared = Run_Export(&failing, &opener, folder / "shared.csv", nullptr, all);
        EXPECT_EQ(CExport::eCodeWrite, alone.code) << fail;
        EXPECT_EQ(CExport::eCodeWrite, shared.code) << fail;
        EXPECT_TRUE(alone.bytes == shared.bytes) << fail;
        EXPECT_LT(alone.bytes.size(), full.size()) << fail;
    }

    // A live stream: the count seen grows while the export runs; it goes on until it has caught up.
    CWrappedReader growing(m_pBase);
    growing.qwVisible = CExport::PARALLEL_MIN;
    growing.qwStep = 3 * CExport::CHUNK + 1;
    COpener opener(m_pOwn);
    opener.pWrapper = &growing;
    opener.pWrapped = m_pBase;
    growing.Start_Visible();
    const sExportResult live = Run_Export(&growing, &opener, folder / "live.csv", nullptr, all);
    EXPECT_EQ(CExport::eCodeDone, live.code);
    EXPECT_TRUE(full == live.bytes) << full.size() << " and " << live.bytes.size() << " bytes";

    // A cancel asked while a helper formats: the file ends on a whole line, a part of the full one.
    CExport worker;
    COpener cancelling(m_pOwn);
    cancelling.fHook = [&](uint64_t index) {
        if (index == 3 * CExport::CHUNK + 5)
        {
            worker.Request_Cancel();
        }
    };
    const sExportResult cancelled = Run_Export(m_pBase, &cancelling, folder / "cancelled.csv", nullptr, all, &worker);
    EXPECT_EQ(CExport::eCodeDone, cancelled.code);
    EXPECT_LT(cancelled.bytes.size(), full.size());
    EXPECT_EQ(0u, full.compare(0, cancelled.bytes.size(), cancelled.bytes));
    ASSERT_GE(cancelled.bytes.size(), 2u);
    EXPECT_EQ("\r\n", cancelled.bytes.substr(cancelled.bytes.size() - 2));
    EXPECT_FALSE(worker.Is_Running());
}

} // namespace

// The predicate search walker over the shared fake telemetry reader: hits forward and backward against a brute-force
// walk over the same samples, continuing after a hit, a growing stream, cancel, read failures and small streams.
#include "Predicate.h"
#include "VSearch.h"

#include "Engine/BNode.h"
#include "Support/WaitFor.h"
#include "TelemetryReader.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

// Walks search for COUNTER; OTHER samples are interleaved among them and must be skipped.
constexpr uint16_t COUNTER = 7;
constexpr uint16_t OTHER = 9;

// A counter sample as the oracle sees it: index is its position among all generated samples, OTHER
// ones included, and value is already saturated to an integer.
struct sCounterSample
{
    uint64_t index;
    int64_t  value;
    uint64_t time;
};

using Test = std::function<bool(const int64_t* value, const int64_t* time)>;

// The oracle's answer; found false leaves index and time zero.
struct sHit
{
    bool     found = false;
    uint64_t index = 0;
    uint64_t time = 0;
};

// What the walk must report, by brute force: forward, the first triple of consecutive counter samples after the
// start index; backward, the last triple wholly before it; either way the earliest sample of the triple.
sHit Oracle(const std::vector<sCounterSample>& samples, uint64_t start, bool forward, const Test& test)
{
    const size_t n = samples.size();
    // Value1..3 and Time1..3 are the three consecutive counter samples beginning at k.
    auto holds = [&](size_t k) {
        const int64_t value[3] = {samples[k].value, samples[k + 1].value, samples[k + 2].value};
        const int64_t time[3] = {static_cast<int64_t>(samples[k].time), static_cast<int64_t>(samples[k + 1].time),
                                 static_cast<int64_t>(samples[k + 2].time)};
        return test(value, time);
    };
    // Fewer than three counter samples form no triple, so nothing can hold.
    if (n < 3) {
        return {};
    }
    if (forward) {
        for (size_t k = 0; k + 2 < n; ++k) {
            // The strict comparison lets a walk restarted at a hit's own index find the next
            // triple, not the same one.
            if (samples[k].index > start && holds(k)) {
                return {true, samples[k].index, samples[k].time};
            }
        }
    } else {
        // k runs from n - 3 down to 0, and the triple's last sample must lie before start, so a
        // hit is never found across the starting point.
        for (size_t k = n - 2; k-- > 0;) {
            if (samples[k + 2].index < start && holds(k)) {
                return {true, samples[k].index, samples[k].time};
            }
        }
    }
    return {};
}

// Collects what one walk signals; ends counts found and not-found signals together and must come
// out as exactly one.
struct sRun
{
    int                  ends = 0;
    bool                 found = false;
    bool                 cancelled = false;
    uint64_t             index = 0;
    uint64_t             time = 0;
    std::vector<uint8_t> progress;
};

// One walk on the calling thread; the signals are taken directly.
sRun Walk(Tz::ITelemetryReader* reader, CPredicate& predicate, uint64_t start, bool forward)
{
    // The finder lives on the calling thread, so the connections are direct and every signal has
    // been handled by the time SLT_Find returns.
    CFind find;
    sRun run;
    QObject::connect(&find, &CFind::SIG_Finded, [&](quint64 index, quint64 time) {
        ++run.ends;
        run.found = true;
        run.index = index;
        run.time = time;
    });
    QObject::connect(&find, &CFind::SIG_NotFinded, [&](bool cancelled) {
        ++run.ends;
        run.cancelled = cancelled;
    });
    QObject::connect(&find, &CFind::SIG_Progress, [&](quint8 percent) { run.progress.push_back(percent); });
    EXPECT_TRUE(find.Initialize(reader, &predicate, start, COUNTER, forward ? 1 : 0));
    find.SLT_Find();
    EXPECT_EQ(1, run.ends);
    EXPECT_FALSE(find.Is_Running());
    for (uint8_t percent : run.progress) {
        EXPECT_LE(percent, 100);
    }
    return run;
}

// The same conversion the table in ProgressAndSampleValues expects from CFind::To_Integer: NaN
// gives 0, huge magnitudes clamp, and everything else truncates towards zero, so -2.9 gives -2.
int64_t Saturated(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.3e18) {
        return INT64_MAX;
    }
    if (value <= -9.3e18) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(std::trunc(value));
}

// Random samples of the counter interleaved with another one, a few of them beyond the integer range or NaN.
std::vector<sCounterSample> Fill(CFakeTelemetryReader& reader, uint64_t count, uint32_t seed)
{
    // A fixed seed makes the stream the same on every run; times rise by 0 to 39 per sample, so
    // neighbours may share a time.
    std::mt19937_64 random(seed);
    std::vector<sCounterSample> mine;
    uint64_t time = 1000;
    for (uint64_t index = 0; index < count; ++index) {
        time += random() % 40;
        const uint16_t id = (random() % 3 == 0) ? OTHER : COUNTER;
        // An integer in -100..299 plus 0.75, so truncation matters: -99.25 becomes -99 and 0.75
        // becomes 0; about one sample in 500 is replaced by NaN, 1e30 or minus infinity.
        double value = static_cast<double>(static_cast<int64_t>(random() % 400) - 100) + 0.75;
        switch (random() % 500) {
        case 0: value = std::numeric_limits<double>::quiet_NaN(); break;
        case 1: value = 1e30; break;
        case 2: value = -std::numeric_limits<double>::infinity(); break;
        default: break;
        }
        reader.Add_Sample(time, value, id);
        if (id == COUNTER) {
            // Only counter samples go into the oracle's list, each with its index among all
            // samples.
            mine.push_back({index, Saturated(value), time});
        }
    }
    return mine;
}

// The predicate's subtraction wraps; so does the oracle's, for the saturated values.
int64_t Sub(int64_t a, int64_t b)
{
    // Subtraction in unsigned arithmetic wraps modulo 2^64 without undefined behaviour: INT64_MIN
    // - 1 gives INT64_MAX, as needed when a saturated 1e30 or minus infinity is involved.
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

struct sCase
{
    const char* text;
    Test        test;
};

const std::vector<sCase>& Cases()
{
    // Each text is paired with the same condition written in C++ over the triple; "Value3 >
    // 100000" holds only where the third sample is the saturated 1e30, so its hits are rare.
    static const std::vector<sCase> cases = {
        {"( Value2 - Value1 ) > 380",
         [](const int64_t* v, const int64_t*) { return Sub(v[1], v[0]) > 380; }},
        {"Value1 == Value3 && Value2 != Value1",
         [](const int64_t* v, const int64_t*) { return v[0] == v[2] && v[1] != v[0]; }},
        {"Time3 - Time1 > 75 && Value2 < -95",
         [](const int64_t* v, const int64_t* t) { return Sub(t[2], t[0]) > 75 && v[1] < -95; }},
        {"Value3 > 100000",
         [](const int64_t* v, const int64_t*) { return v[2] > 100000; }},
        // True everywhere: every walk must move on by exactly one counter sample.
        {"Value1 | 1", [](const int64_t*, const int64_t*) { return true; }},
    };
    return cases;
}

// Follows hits from one end of the stream to the other, as repeated presses of one button do.
void Check_Chain(CFakeTelemetryReader& reader, const std::vector<sCounterSample>& mine, uint64_t total,
                 size_t maxHits)
{
    // For every case and both directions, walks repeatedly from each hit's index, comparing every
    // walk with the oracle, until nothing more is found or maxHits hits have been followed.
    for (const sCase& c : Cases()) {
        CPredicate predicate;
        ASSERT_TRUE(predicate.Validate(c.text)) << predicate.Get_Error();
        for (bool forward : {true, false}) {
            uint64_t start = forward ? 0 : total;
            size_t hits = 0;
            for (;;) {
                const sHit expected = Oracle(mine, start, forward, c.test);
                const sRun run = Walk(&reader, predicate, start, forward);
                ASSERT_EQ(expected.found, run.found) << c.text << (forward ? " forward from " : " backward from ")
                                                     << start;
                EXPECT_FALSE(run.cancelled);
                if (!run.found) {
                    break;
                }
                EXPECT_EQ(expected.index, run.index) << c.text;
                EXPECT_EQ(expected.time, run.time) << c.text;
                // The next walk starts from the hit's index, as the next press of the button does.
                start = run.index;
                if (++hits == maxHits) {
                    break;
                }
            }
        }
    }
}

} // namespace

TEST(Search, ForwardAndBackwardHitsMatchABruteForceWalk)
{
    CFakeTelemetryReader reader;
    // More than three batches plus a remainder, so hits and restarts cross batch boundaries in
    // both directions.
    const uint64_t total = 3 * CFind::BATCH + 123;
    const std::vector<sCounterSample> mine = Fill(reader, total, 31);
    Check_Chain(reader, mine, total, 100);
}

TEST(Search, FiftySamples)
{
    CFakeTelemetryReader reader;
    const std::vector<sCounterSample> mine = Fill(reader, 50, 7);
    Check_Chain(reader, mine, 50, 100);

    // An always-true predicate steps through every counter sample but the last two, one press at a time.
    CPredicate predicate;
    ASSERT_TRUE(predicate.Validate("Value1 | 1"));
    uint64_t start = 0;
    size_t hits = 0;
    // Each walk restarts at the last hit until one finds nothing.
    for (sRun run = Walk(&reader, predicate, start, true); run.found; run = Walk(&reader, predicate, start, true)) {
        start = run.index;
        ++hits;
    }
    const size_t afterFirst = static_cast<size_t>(std::count_if(mine.begin(), mine.end(),
                                                                [](const sCounterSample& s) { return s.index > 0; }));
    // A triple qualifies when its first sample lies after index 0; with m such counter samples,
    // triples start at the first m - 2 of them, hence m - 2 hits.
    EXPECT_EQ(afterFirst - 2, hits);
}

TEST(Search, EndsAndFailuresReportNotFound)
{
    CFakeTelemetryReader reader;
    const std::vector<sCounterSample> mine = Fill(reader, 500, 3);
    CPredicate predicate;
    ASSERT_TRUE(predicate.Validate("Value1 | 1"));

    // Backward from 0 no triple can lie wholly before the start.
    EXPECT_FALSE(Walk(&reader, predicate, 0, false).found) << "backward from the very beginning";
    // Forward from the last sample no triple can begin after it.
    EXPECT_FALSE(Walk(&reader, predicate, 499, true).found) << "forward from the last sample";
    EXPECT_FALSE(Walk(&reader, predicate, 5000, true).found) << "forward from past the end";

    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, Tz::eFailure);
    const sRun failedRead = Walk(&reader, predicate, 0, true);
    EXPECT_FALSE(failedRead.found);
    // A failed read ends the walk as not found, and it is not reported as a cancel.
    EXPECT_FALSE(failedRead.cancelled);
    EXPECT_FALSE(Walk(&reader, predicate, 400, false).found);
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 0);

    reader.Set_Failure(CFakeTelemetryReader::eGet_Info, Tz::eFailure);
    EXPECT_FALSE(Walk(&reader, predicate, 0, true).found) << "no summary counts as an empty stream";
    reader.Set_Failure(CFakeTelemetryReader::eGet_Info, 0);

    CFakeTelemetryReader empty;
    EXPECT_FALSE(Walk(&empty, predicate, 0, true).found);
    EXPECT_FALSE(Walk(&empty, predicate, 10, false).found);

    CFind find;
    // Initialize refuses a missing reader or a missing predicate.
    EXPECT_FALSE(find.Initialize(nullptr, &predicate, 0, COUNTER, 1));
    EXPECT_FALSE(find.Initialize(&reader, nullptr, 0, COUNTER, 1));
    // Cancel succeeds when no walk is running.
    EXPECT_TRUE(find.Cancel()) << "nothing runs";
}

namespace {

// A live stream that has received more samples by the time the walk asks for the summary a second time.
class CGrowingReader : public CFakeTelemetryReader
{
public:
    uint64_t growBy = 0;
    int      infos = 0;

    // Counts summary requests and grows the visible stream on the second, as if samples had
    // arrived while the walk ran.
    int32_t Get_Info(Tz::stTelemetryInfo* info) override
    {
        if (++infos == 2) {
            Grow(growBy);
        }
        return CFakeTelemetryReader::Get_Info(info);
    }
};

} // namespace

TEST(Search, ForwardWalkFollowsAGrowingStream)
{
    // Counter samples sit at odd indices and the 777 at index 9001 belongs to the counter; the
    // walk is expected to find it only when the stream grows, so it must ask for the summary again
    // and read past the first visible count.
    for (uint64_t growBy : {uint64_t{0}, uint64_t{5000}}) {
        CGrowingReader reader;
        reader.growBy = growBy;
        for (uint64_t index = 0; index < 3 * CFind::BATCH; ++index) {
            reader.Add_Sample(index * 10, index == 9001 ? 777.0 : 1.0, index % 2 ? COUNTER : OTHER);
        }
        reader.Set_Visible(2 * CFind::BATCH);
        CPredicate predicate;
        ASSERT_TRUE(predicate.Validate("Value2 == 777"));
        const sRun run = Walk(&reader, predicate, 0, true);
        EXPECT_EQ(growBy != 0, run.found) << growBy;
        if (run.found) {
            // Value2 == 777 holds for the triple 8999, 9001, 9003, reported by its earliest
            // sample, whose time is 8999 * 10.
            EXPECT_EQ(8999u, run.index) << "the counter's sample before its 777";
            EXPECT_EQ(89990u, run.time);
        }
    }
}

namespace {

// Samples computed from their index, as many as wanted, with nothing stored.
class CEndlessReader : public CFakeTelemetryReader
{
public:
    // Values are index % 1000, never negative, so "Value1 < 0" never holds and a walk over 2^40
    // samples runs until it is cancelled.
    explicit CEndlessReader(uint64_t count)
        : m_qwCount(count)
    {
    }

protected:
    uint64_t Stored_Count() override { return m_qwCount; }
    void Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index * 10;
        sample.dbValue = static_cast<double>(index % 1000);
        sample.wID = (index % 2) ? COUNTER : OTHER;
    }

private:
    uint64_t m_qwCount;
};

} // namespace

TEST(Search, CancelEndsTheWalkWithinOneBatchOnTheSearchThread)
{
    CEndlessReader reader(uint64_t{1} << 40);
    CPredicate predicate;
    ASSERT_TRUE(predicate.Validate("Value1 < 0"));

    QThread thread;
    CFind* find = new CFind();
    // The walk runs on the worker thread; the finder is deleted there once the thread finishes.
    find->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, find, &QObject::deleteLater);
    int ends = 0;
    bool cancelled = false;
    bool found = false;
    // The receiver lives on the test thread, so signals from the worker are queued to it and
    // delivered only by processEvents.
    QObject receiver;
    QObject::connect(find, &CFind::SIG_NotFinded, &receiver, [&](bool wasCancelled) {
        ++ends;
        cancelled = wasCancelled;
    });
    QObject::connect(find, &CFind::SIG_Finded, &receiver, [&](quint64, quint64) { found = true; });
    thread.start();

    ASSERT_TRUE(find->Initialize(&reader, &predicate, 0, COUNTER, 1));
    QMetaObject::invokeMethod(find, "SLT_Find", Qt::QueuedConnection);
    // Waits until the walk has read more than three batches, so the cancel lands in the middle of
    // a running walk.
    ASSERT_TRUE(Wait_For([&] { return reader.Calls(CFakeTelemetryReader::eGet_Samples) > 3; }, 30000));
    const uint64_t before = reader.Calls(CFakeTelemetryReader::eGet_Samples);
    EXPECT_TRUE(find->Cancel());
    // Cancel is expected to return only once the walk has stopped.
    EXPECT_FALSE(find->Is_Running());
    // The request may land just before the next read starts: the walk reads at most that one batch more.
    EXPECT_LE(reader.Calls(CFakeTelemetryReader::eGet_Samples), before + 2);

    ASSERT_TRUE(Wait_For([&] {
        QCoreApplication::processEvents();
        return ends > 0;
    }, 30000));
    EXPECT_EQ(1, ends);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(found);

    // A cancel that comes before the queued walk has started ends that walk at once, without a read.
    ASSERT_TRUE(find->Initialize(&reader, &predicate, 0, COUNTER, 1));
    EXPECT_TRUE(find->Cancel());
    const uint64_t reads = reader.Calls(CFakeTelemetryReader::eGet_Samples);
    QMetaObject::invokeMethod(find, "SLT_Find", Qt::QueuedConnection);
    ASSERT_TRUE(Wait_For([&] {
        QCoreApplication::processEvents();
        return ends > 1;
    }, 30000));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(reads, reader.Calls(CFakeTelemetryReader::eGet_Samples));

    // Quitting and waiting ends the thread, whose finished signal schedules the finder's deletion.
    thread.quit();
    thread.wait();
}

TEST(Search, ProgressAndSampleValues)
{
    struct sProgress
    {
        uint64_t index;
        uint64_t total;
        bool     forward;
        uint8_t  percent;
    };
    // Forward, the percentage is index over total, so 25 of 50 gives 50 and 1 of 3 truncates to
    // 33; backward it counts down from total, so 10 of 50 gives 80; an index past total clamps to
    // 100, and UINT64_MAX - 1 of UINT64_MAX must still give 99, which a plain index * 100 in 64
    // bits could not.
    const sProgress progress[] = {
        {0, 50, true, 0},
        {25, 50, true, 50},
        {49, 50, true, 98},
        {50, 50, true, 100},
        {80, 50, true, 100},      // the stream grew after the summary was read
        {25, 50, false, 50},
        {10, 50, false, 80},
        {0, 50, false, 100},
        {1, 3, true, 33},
        {UINT64_MAX - 1, UINT64_MAX, true, 99},
    };
    for (const sProgress& p : progress) {
        EXPECT_EQ(p.percent, CFind::Get_Progress(p.index, p.total, p.forward)) << p.index << "/" << p.total;
    }

    const double inf = std::numeric_limits<double>::infinity();
    // 9223372036854774784.0 is the largest double below 2^63 and converts exactly; 2^63 itself is
    // one past INT64_MAX and clamps.
    const std::pair<double, int64_t> values[] = {
        {0.0, 0},
        {-2.9, -2},
        {2.9, 2},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {inf, INT64_MAX},
        {-inf, INT64_MIN},
        {9223372036854775808.0, INT64_MAX},
        {-9223372036854775808.0, INT64_MIN},
        {9223372036854774784.0, 9223372036854774784},
        {1e300, INT64_MAX},
    };
    for (const auto& [value, integer] : values) {
        EXPECT_EQ(integer, CFind::To_Integer(value)) << value;
    }
}

namespace {

std::vector<std::string> History(Tz::IBNode* root)
{
    std::vector<std::string> texts;
    Tz::IBNode* predicates = nullptr;
    if (root->GetChildFirst("Predicates", &predicates) != 0 || !predicates) {
        return texts;
    }
    Tz::IBNode* item = nullptr;
    predicates->GetChildFirst("Item", &item);
    while (item) {
        char* text = nullptr;
        texts.push_back(item->GetAttrText("Text", &text) == 0 && text ? text : "<none>");
        Tz::IBNode* next = nullptr;
        item->GetNext("Item", &next);
        item->Release();
        item = next;
    }
    predicates->Release();
    return texts;
}

} // namespace

TEST(SearchHistory, KeepsTheNewestTextsOnceEachOldestFirst)
{
    IBDoc* doc = IBDoc_Create();
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = nullptr;
    ASSERT_EQ(0, doc->AddChildEmpty("Dravik", &root));
    // A missing root or a missing text is ignored without creating anything.
    Update_Predicates_History(nullptr, "Value1 > 0");
    Update_Predicates_History(root, nullptr);
    EXPECT_TRUE(History(root).empty());

    std::vector<std::string> expected;
    // Adds 49 distinct texts, Value1 > 0 to Value1 > 48, of which the newest 48 are kept.
    for (int i = 0; i <= 48; ++i) {
        const std::string text = "Value1 > " + std::to_string(i);
        Update_Predicates_History(root, text.c_str());
        expected.push_back(text);
    }
    // The 49th distinct text drops the oldest.
    expected.erase(expected.begin());
    EXPECT_EQ(expected, History(root));

    // An equal text, ignoring case, moves to the end in its new spelling.
    Update_Predicates_History(root, "VALUE1 > 5");
    expected.erase(expected.begin() + 4);
    expected.push_back("VALUE1 > 5");
    EXPECT_EQ(expected, History(root));

    // An item without a text is dropped; other elements are left alone.
    Tz::IBNode* predicates = nullptr;
    ASSERT_EQ(0, root->GetChildFirst("Predicates", &predicates));
    // Appends an Item without a text and an element of another name under Predicates.
    for (const char* name : {"Item", "Other"}) {
        Tz::IBNode* child = nullptr;
        ASSERT_EQ(0, predicates->AddChildEmpty(name, &child));
        child->Release();
    }
    // The textless item is dropped, and with the new text the list would hold 49, so the oldest
    // goes again.
    Update_Predicates_History(root, "Time3 > Time1");
    expected.push_back("Time3 > Time1");
    expected.erase(expected.begin());
    EXPECT_EQ(expected, History(root));
    Tz::IBNode* other = nullptr;
    // The element of the other name must still be there.
    EXPECT_EQ(0, predicates->GetChildFirst("Other", &other));
    if (other) {
        other->Release();
    }
    predicates->Release();
    root->Release();
    doc->Release();
}

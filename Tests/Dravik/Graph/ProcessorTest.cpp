// The sample processor on its own thread over a known sample set: exact points, window placement at the stream's
// ends, follow mode, idling, commands from other threads, and its teardown.
#include "ProcessorFixture.h"
#include "Dravik/TraceEnvironment.h"

#include "LiveStream.h"
#include "Scales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
testing::Environment* const g_pTraceEnvironment = testing::AddGlobalTestEnvironment(new CTraceEnvironment());

constexpr uint64_t NONE = ~0ull;
const char* const  MODULE = "Tel/Vwr/Prc";

// A command's round trip: once the processor has handled it, the passes before it are complete. Commands are
// handled in the order they were queued, so the round trip is over when every frame rate command queued so far
// has been handled; a rise of the handled count alone may be an earlier one the test queued itself.
void Sync(CProcessor& processor)
{
    ASSERT_TRUE(processor.Set_Max_FPS(100));
    const size_t queued = CTraceEnvironment::Count(MODULE, &processor, "Set max FPS cmd,");
    ASSERT_TRUE(Wait_For([&] { return CTraceEnvironment::Count(MODULE, &processor, "Process cmd 6,") >= queued; },
                         30000));
}

bool Has_Progress(CProcessorProbe& probe, double value)
{
    for (double progress : probe.Progress())
    {
        if (progress == value)
        {
            return true;
        }
    }
    return false;
}

struct sExpected
{
    double   first, min, average, max, last;
    uint32_t count;
};

void Expect_Point(const ICurves::sValue& value, const sExpected& expected, const char* what)
{
    EXPECT_EQ(expected.first, value.first) << what;
    EXPECT_EQ(expected.min, value.min) << what;
    EXPECT_DOUBLE_EQ(expected.average, value.average) << what;
    EXPECT_EQ(expected.max, value.max) << what;
    EXPECT_EQ(expected.last, value.last) << what;
    EXPECT_EQ(expected.count, value.count) << what;
    EXPECT_FALSE(std::isnan(value.averagePercent)) << what;
}

// The index of the first known sample at or after a time.
uint64_t Known_Index(uint64_t time)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 1000);
    uint64_t index = NONE;
    reader.Get_Nearest_Index(time, &index);
    return index;
}

// A processor of 4 points of 10 ticks with counters 1 and 2 enabled, started on the reader.
void Start(CProcessor& processor, CFakeTelemetryReader& reader, Tz::IStreamEx* stream, uint64_t position)
{
    processor.Set_Scale(10);
    processor.Set_Points_Count(4);
    processor.Set_Counter_Enable(1, 1);
    processor.Set_Counter_Enable(2, 1);
    processor.Set_Position(position, ePosSourceUser);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, stream));
}

// Marks the thread that reads it. The mark comes down in the thread's own exit cleanup, after a pause that gives a
// closer which does not wait for the whole thread ample time to return first; one that joins the thread cannot.
class CThreadEndReader : public CFakeTelemetryReader
{
public:
    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override
    {
        t_sMark.ended = &m_bEnded;
        m_bMarked = true;
        return CFakeTelemetryReader::Get_Samples(first, samples, capacity, count);
    }
    bool Marked() const { return m_bMarked; }
    bool Ended() const { return m_bEnded; }

private:
    struct sMark
    {
        std::atomic<bool>* ended = nullptr;
        ~sMark()
        {
            if (ended)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                *ended = true;
            }
        }
    };
    static thread_local sMark t_sMark;
    std::atomic<bool>         m_bMarked{false};
    std::atomic<bool>         m_bEnded{false};
};
thread_local CThreadEndReader::sMark CThreadEndReader::t_sMark;
} // namespace

TEST(Processor, CondensesKnownSamplesIntoExactPoints)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 100);
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, nullptr, 0);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4 && Has_Progress(probe, 100.0); }, 30000));

    const auto positions = probe.Positions();
    ASSERT_EQ(1u, positions.size());
    EXPECT_EQ(0u, positions[0].start);
    EXPECT_EQ(0u, positions[0].index);
    EXPECT_EQ(ePosSourceUser, positions[0].source);

    // Point i takes (i*10, (i+1)*10], point 0 also time 0; the NaN and the infinity at 12 and 13 stay out.
    const sSnapshot up = probe.Read(1);
    ASSERT_EQ(4u, up.points.size());
    const sExpected points[] = {{0, 0, 5, 10, 10, 3}, {15, 15, 17.5, 20, 20, 2}, {25, 25, 27.5, 30, 30, 2},
                                {35, 35, 37.5, 40, 40, 2}};
    for (size_t i = 0; i < 4; i++)
    {
        Expect_Point(up.points[i], points[i], "up");
        EXPECT_EQ(1u, up.points[i].state);
    }
    EXPECT_DOUBLE_EQ(17.5, up.points[1].averagePercent);
    EXPECT_EQ(0.0, up.stat.min);
    EXPECT_EQ(40.0, up.stat.max);
    EXPECT_EQ(21.0, up.stat.average) << "the mean 21.875 of the point averages, truncated";

    const sSnapshot down = probe.Read(2);
    Expect_Point(down.points[0], {0, -10, -5, 0, -10, 3}, "down");
    EXPECT_DOUBLE_EQ(95.0, down.points[0].averagePercent);
    EXPECT_EQ(-21.0, down.stat.average) << "truncated toward zero";

    // The window is complete: the processor reads no more.
    Sync(processor);
    const uint64_t reads = reader.Calls(CFakeTelemetryReader::eGet_Samples);
    Sync(processor);
    Sync(processor);
    EXPECT_EQ(reads, reader.Calls(CFakeTelemetryReader::eGet_Samples));
    EXPECT_TRUE(processor.UnInitialize());
    EXPECT_EQ(2, reader.References()) << "the store keeps its own reference while it lives";
}

TEST(Processor, PlacesTheWindowInsideTheStream)
{
    // Duration 50, four points of 10: the window fits from 0 to 10. With duration 55 the last window starts at 20,
    // so that it reaches the end; a start rounded down to 10 would leave the stream's last samples out.
    struct Case
    {
        uint64_t   duration;
        uint64_t   requested;
        uint32_t   points;
        uint64_t   start;
        ePosSource source;
    };
    const Case cases[] = {
        {50, 0, 4, 0, ePosSourceUser},
        {50, 7, 4, 0, ePosSourceWindow},
        {50, 9, 4, 0, ePosSourceSearch},
        {50, 10, 4, 10, ePosSourceUser},        // start + span == duration counts as past the end
        {50, 12, 4, 10, ePosSourceUser},
        {50, 45, 4, 10, ePosSourceUser},
        {50, NONE - 5, 4, 10, ePosSourceUser},  // no wrap-around past the end
        {50, 30, 10, 0, ePosSourceUser},        // wider than the stream
        {55, 9, 4, 0, ePosSourceUser},
        {55, 10, 4, 20, ePosSourceUser},        // the end rounded down, as the viewer asks for it
        {55, 15, 4, 20, ePosSourceUser},
        {55, 25, 4, 20, ePosSourceUser},
        {55, NONE, 4, 20, ePosSourceUser},
    };
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CProcessor      processor;
    CProcessorProbe probe(processor);
    processor.Set_Scale(10);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
    size_t expected = 0;
    for (const auto& c : cases)
    {
        reader.Set_Duration(c.duration);
        processor.Set_Points_Count(c.points);
        processor.Set_Position(c.requested, c.source);
        expected++;
        ASSERT_TRUE(Wait_For([&] { return probe.Positions().size() == expected; }, 30000)) << c.requested;
        const sPosition position = probe.Positions().back();
        EXPECT_EQ(c.start, position.start) << c.requested;
        EXPECT_EQ(Known_Index(c.start), position.index) << c.requested;
        EXPECT_EQ(static_cast<int>(c.source), position.source) << c.requested;
    }
}

TEST(Processor, TheLastWindowReachesTheStreamsEnd)
{
    struct Case
    {
        uint64_t duration, span, step, start;
    };
    const Case cases[] = {
        {50, 40, 10, 10},           // on the grid: ends exactly at the end
        {55, 40, 10, 20},           // off the grid: one point on, not one short
        {41, 40, 10, 10},
        {40, 40, 10, 0},            // as wide as the stream
        {30, 40, 10, 0},
        {55, 40, 0, 15},            // no grid
        {NONE, 0, 10, NONE - 5},    // the next multiple would wrap around
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.start, Last_Window_Start(c.duration, c.span, c.step)) << c.duration << " " << c.span;
    }
}

TEST(Processor, FailingLookupsLeaveTheWindowIdle)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CProcessor      processor;
    CProcessorProbe probe(processor);
    processor.Set_Scale(10);
    processor.Set_Points_Count(4);
    reader.Set_Failure(CFakeTelemetryReader::eGet_Nearest_Index, 4);
    processor.Set_Position(20, ePosSourceUser);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
    ASSERT_TRUE(Wait_For([&] { return probe.Positions().size() == 1; }, 30000));
    EXPECT_EQ(NONE, probe.Positions()[0].index);
    EXPECT_TRUE(Has_Progress(probe, 100.0));
    EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, "Get_Nearest_Index() is failed"));

    // A summary that cannot be read: no position at all, progress 100, and the next position works again.
    reader.Set_Failure(CFakeTelemetryReader::eGet_Nearest_Index, 0);
    reader.Set_Failure(CFakeTelemetryReader::eGet_Info, 4);
    processor.Set_Position(20, ePosSourceUser);
    Sync(processor);
    EXPECT_EQ(1u, probe.Positions().size());
    reader.Set_Failure(CFakeTelemetryReader::eGet_Info, 0);
    processor.Set_Counter_Enable(1, 1);
    processor.Set_Position(20, ePosSourceUser);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4; }, 30000));
    EXPECT_EQ(10u, probe.Positions().back().start);
}

TEST(Processor, StreamEndingInsideAPointShowsItAndGoesIdle)
{
    // The window 10..50 ends with the stream: no later sample closes its last point (40, 50], which is shown as it
    // stands all the same.
    enum eStream
    {
        eNone,
        eEnded,
        eLive
    };
    for (eStream kind : {eNone, eEnded, eLive})
    {
        CFakeTelemetryReader reader;
        Fill_Known(reader, 50);
        CFakeLiveStream stream;
        stream.Set_Active(kind == eLive);
        CProcessor      processor;
        CProcessorProbe probe(processor);
        Start(processor, reader, kind == eNone ? nullptr : &stream, 45);
        ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4; }, 30000)) << kind;
        Sync(processor);
        const sSnapshot up = probe.Read(1);
        ASSERT_EQ(4u, up.points.size());
        Expect_Point(up.points[0], {10, 10, 15, 20, 20, 3}, "the start and (10, 20]");
        Expect_Point(up.points[3], {45, 45, 47.5, 50, 50, 2}, "the stream's last point");
        EXPECT_EQ(50.0, up.stat.max);
        EXPECT_EQ(-50.0, probe.Read(2).stat.min);

        const uint64_t reads = reader.Calls(CFakeTelemetryReader::eGet_Samples);
        Sync(processor);
        Sync(processor);
        if (kind == eLive)
        {
            EXPECT_GT(reader.Calls(CFakeTelemetryReader::eGet_Samples), reads) << "a live stream is polled";
        }
        else
        {
            EXPECT_EQ(reads, reader.Calls(CFakeTelemetryReader::eGet_Samples)) << kind;
        }
        EXPECT_EQ(4u, probe.Points_In_Use());
    }
}

TEST(Processor, LiveStreamShowsItsNewestPointAsItGrows)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 100);
    reader.Set_Visible(Known_Index(26));
    CFakeLiveStream stream;
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, &stream, 0);
    // Each step: the samples visible up to a time, then the points shown and the newest one.
    struct Step
    {
        uint64_t  upTo;
        uint32_t  shown;
        sExpected newest;
    };
    const Step steps[] = {
        {25, 3, {25, 25, 25, 25, 25, 1}},
        {30, 3, {25, 25, 27.5, 30, 30, 2}},
        {35, 4, {35, 35, 35, 35, 35, 1}},
        {100, 4, {35, 35, 37.5, 40, 40, 2}},  // a sample past the window closes its last point
    };
    for (const Step& step : steps)
    {
        reader.Set_Visible(Known_Index(step.upTo + 1));
        ASSERT_TRUE(Wait_For(
            [&] {
                const sSnapshot up = probe.Read(1);
                return up.points.size() == step.shown && up.points.back().count == step.newest.count &&
                       up.points.back().last == step.newest.last;
            },
            30000))
            << step.upTo;
        const sSnapshot up = probe.Read(1);
        Expect_Point(up.points.back(), step.newest, "newest point");
        EXPECT_EQ(static_cast<double>(step.upTo > 40 ? 40 : step.upTo), up.stat.max) << step.upTo;
        Expect_Point(up.points[1], {15, 15, 17.5, 20, 20, 2}, "finished point");
    }
}

TEST(Processor, FailingSampleReadsReadNothing)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 100);
    CFakeLiveStream stream;
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 4);
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, &stream, 0);
    ASSERT_TRUE(Wait_For([&] { return reader.Calls(CFakeTelemetryReader::eGet_Samples) > 3; }, 30000));
    EXPECT_EQ(0u, probe.Points_In_Use());
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 0);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4; }, 30000));
}

TEST(Processor, ZeroFramesPerSecondCountsAsOne)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CProcessor processor;
    processor.Set_Max_FPS(0);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
    ASSERT_TRUE(Wait_For([&] { return CTraceEnvironment::Count(MODULE, &processor, "Process cmd 6,") == 1; }, 30000));
    EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, "Set max FPS cmd, value = 1"));
    // The period is one second now; the next command still arrives.
    processor.Set_Max_FPS(200);
    ASSERT_TRUE(Wait_For([&] { return CTraceEnvironment::Count(MODULE, &processor, "Process cmd 6,") == 2; }, 30000));
}

// A viewer that closes ends its processor at once, not after the rest the frame rate sets between passes: a server
// that closes many viewers (or ends with them) would otherwise wait out each one's rest in turn.
TEST(Processor, UnInitializeCutsTheRestBetweenPassesShort)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CProcessor processor;
    processor.Set_Max_FPS(1);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
    // The command handled, the thread rests for the period of one frame a second.
    ASSERT_TRUE(Wait_For([&] { return CTraceEnvironment::Count(MODULE, &processor, "Process cmd 6,") == 1; }, 30000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(processor.UnInitialize());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 500) << "the close waited out the thread's rest";
    EXPECT_EQ(0u, processor.Get_Initialized());
}

TEST(Processor, FollowingFromTheEndRefillsAtOnce)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CFakeLiveStream stream;
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, &stream, 45);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4; }, 30000));
    ASSERT_EQ(10u, probe.Positions().back().start);

    processor.Set_Real_Time(1);
    ASSERT_TRUE(Wait_For(
        [&] { return CTraceEnvironment::Count(MODULE, &processor, "Process auto-scroll command, exit") == 1; },
        30000));
    // The window already stands at the end; the cleared points come back without the stream growing.
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4; }, 30000));
    EXPECT_EQ(2u, probe.Positions().size());
    EXPECT_EQ(10u, probe.Positions().back().start);
}

TEST(Processor, FollowShiftsComputedPointsAsTheStreamGrows)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 100);
    const uint64_t upTo50 = Known_Index(51);
    const uint64_t upTo55 = Known_Index(56);
    const uint64_t upTo70 = Known_Index(71);
    reader.Set_Visible(upTo50);
    CFakeLiveStream stream;
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, &stream, 0);
    processor.Set_Real_Time(1);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4 && probe.Positions().back().start == 10; },
                         30000));

    // An end off the scale's grid: the window moves one point on, so that its last point shows the newest sample.
    reader.Set_Visible(upTo55);
    ASSERT_TRUE(Wait_For(
        [&] {
            const sSnapshot up = probe.Read(1);
            return probe.Positions().back().start == 20 && up.points.size() == 4 && up.points[3].last == 55;
        },
        30000));
    Expect_Point(probe.Read(1).points[3], {55, 55, 55, 55, 55, 1}, "the newest sample, in the last point");

    reader.Set_Visible(upTo70);
    ASSERT_TRUE(Wait_For([&] { return probe.Positions().back().start == 30; }, 30000));
    const sPosition shift = probe.Positions().back();
    EXPECT_EQ(ePosSourceWindow, shift.source);
    EXPECT_EQ(Known_Index(30), shift.index);
    // The store shows the window before the shift until the next pass fills it again.
    ASSERT_TRUE(Wait_For(
        [&] {
            const sSnapshot up = probe.Read(1);
            return up.points.size() == 4 && up.points[0].first == 35 && up.points[3].last == 70;
        },
        30000));
    const sSnapshot up = probe.Read(1);
    Expect_Point(up.points[0], {35, 35, 37.5, 40, 40, 2}, "rotated point 0");
    Expect_Point(up.points[1], {45, 45, 47.5, 50, 50, 2}, "rotated point 1");
    Expect_Point(up.points[2], {55, 55, 57.5, 60, 60, 2}, "continued point");
    Expect_Point(up.points[3], {65, 65, 67.5, 70, 70, 2}, "newest point, still open");

    // Following off restarts the window where it stands; then fewer points than filled complete it at once.
    processor.Set_Real_Time(0);
    ASSERT_TRUE(Wait_For(
        [&] { return CTraceEnvironment::Count(MODULE, &processor, "Process auto-scroll command, exit") == 2; },
        30000));
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4; }, 30000));
    const size_t reports = probe.Progress().size();
    processor.Set_Points_Count(2);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 2 && probe.Progress().size() > reports; }, 30000));
    EXPECT_EQ(100.0, probe.Progress().back());
    Expect_Point(probe.Read(1).points[1], {45, 45, 47.5, 50, 50, 2}, "kept point");
}

TEST(Processor, FollowAfterFewerPointsPlacesPointsAtTheirTimes)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 200);
    reader.Set_Visible(Known_Index(71));
    CFakeLiveStream stream;
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, &stream, 0);
    processor.Set_Real_Time(1);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4 && probe.Positions().back().start == 30; },
                         30000));
    // The window shrinks to two points while the point after them is being accumulated; following on, every
    // point must still hold its own interval.
    processor.Set_Points_Count(2);
    Sync(processor);
    reader.Set_Visible(Known_Index(91));
    ASSERT_TRUE(Wait_For(
        [&] {
            const sSnapshot up = probe.Read(1);
            return probe.Positions().back().start == 70 && up.points.size() == 2 && up.points[0].first == 75 &&
                   up.points[1].last == 90;
        },
        30000));
    Expect_Point(probe.Read(1).points[0], {75, 75, 77.5, 80, 80, 2}, "(70, 80] after a shift");
    Expect_Point(probe.Read(1).points[1], {85, 85, 87.5, 90, 90, 2}, "(80, 90], still open");
}

TEST(Processor, NoPointsMeansNoWorkAndNoProgress)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CProcessor      processor;
    CProcessorProbe probe(processor);
    processor.Set_Scale(10);
    processor.Set_Counter_Enable(1, 1);
    processor.Set_Position(0, ePosSourceUser);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
    ASSERT_TRUE(Wait_For([&] { return probe.Positions().size() == 1; }, 30000));
    Sync(processor);
    Sync(processor);
    EXPECT_TRUE(probe.Progress().empty());
    EXPECT_EQ(0u, probe.Points_In_Use());
}

TEST(Processor, UnInitializeWaitsForAStuckThreadAndReleasesNothingUnderIt)
{
    CGatedReader reader;
    Fill_Known(reader, 100);
    CFakeLiveStream stream;
    CProcessor      processor;
    processor.Set_Exit_Timeout(20);
    reader.Close_Gate();
    Start(processor, reader, &stream, 0);
    ASSERT_TRUE(reader.Wait_Blocked(30000));

    std::atomic<bool> done{false};
    std::thread       closer([&] {
        processor.UnInitialize();
        done = true;
    });
    ASSERT_TRUE(Wait_For([&] { return CTraceEnvironment::Count(MODULE, &processor, "Thread timeout expire !") >= 2; },
                         30000));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(3, reader.References()) << "the processor's and the store's references are still held";
    EXPECT_EQ(2, stream.References());
    reader.Open_Gate();
    closer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(2, reader.References()) << "only the store's reference remains while the store lives";
    EXPECT_EQ(1, stream.References());
    EXPECT_EQ(0u, processor.Get_Initialized());
}

// Whatever the thread still runs as it ends (the thread's own exit cleanup included) is over when UnInitialize
// returns: a process that ends right after closing a viewer leaves nothing of the thread behind.
TEST(Processor, UnInitializeReturnsOnlyOnceTheThreadHasEnded)
{
    CThreadEndReader reader;
    Fill_Known(reader, 100);
    CProcessor processor;
    Start(processor, reader, nullptr, 0);
    ASSERT_TRUE(Wait_For([&] { return reader.Marked(); }, 30000));
    EXPECT_TRUE(processor.UnInitialize());
    EXPECT_TRUE(reader.Ended());
}

TEST(Processor, CommandsFromOneThreadWhileAnotherReadsTheStore)
{
    CFakeTelemetryReader reader;
    for (uint64_t i = 0; i < 20000; i++)
    {
        reader.Add_Sample(i * 7, std::sin(static_cast<double>(i)) * 100.0, static_cast<uint16_t>(i % 5));
    }
    CFakeLiveStream stream;
    CProcessor      processor;
    CProcessorProbe probe(processor);
    processor.Set_Max_FPS(255);
    processor.Set_Scale(50);
    processor.Set_Points_Count(300);
    processor.Set_Position(0, ePosSourceUser);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, &stream));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> checked{0};
    CCurves* curves = processor.Get_Curves();
    std::thread reader_thread([&] {
        while (!stop)
        {
            curves->Lock();
            uint32_t counters = 0;
            uint32_t points = 0;
            curves->Get_Count(&counters, &points);
            for (uint32_t id = 0; id < counters; id++)
            {
                for (uint32_t i = 0; i < points; i++)
                {
                    if (const ICurves::sValue* value = curves->Get_Value(id, i))
                    {
                        EXPECT_LE(value->state, 2u);
                        EXPECT_FALSE(std::isnan(value->maxPercent));
                        checked++;
                    }
                }
            }
            curves->Unlock();
        }
    });
    std::mt19937 random(7);
    for (int i = 0; i < 3000; i++)
    {
        switch (random() % 6)
        {
        case 0:
            processor.Set_Position(random() % 150000, ePosSourceUser);
            break;
        case 1:
            processor.Set_Scale(1 + random() % 200);
            break;
        case 2:
            processor.Set_Points_Count(random() % 700);
            break;
        case 3:
            processor.Set_Counter_Enable(static_cast<uint16_t>(random() % 6), random() % 2);
            break;
        case 4:
            processor.Set_Real_Time(random() % 2);
            break;
        default:
            reader.Grow(0);
            break;
        }
        if (i % 300 == 0)
        {
            Sync(processor);
        }
    }
    // A settled window at the end, so the reading thread surely meets points before it stops.
    processor.Set_Real_Time(0);
    processor.Set_Scale(50);
    processor.Set_Points_Count(300);
    processor.Set_Counter_Enable(1, 1);
    processor.Set_Position(0, ePosSourceUser);
    EXPECT_TRUE(Wait_For([&] { return checked.load() > 0; }, 30000));
    stop = true;
    reader_thread.join();
    curves->Release();
    EXPECT_TRUE(processor.UnInitialize());
    EXPECT_EQ(0u, processor.Get_Initialized());
}

TEST(Processor, LogsEveryQueuedCommandAndItsHandling)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 50);
    CProcessor processor;
    processor.Set_Position(123456789012ull, ePosSourceSearch);
    processor.Set_Scale(10);
    processor.Set_Points_Count(4);
    processor.Set_Counter_Enable(7, 1);
    processor.Set_Real_Time(1);
    processor.Set_Max_FPS(60);
    EXPECT_FALSE(processor.Set_Counter_Algo(7, 2)) << "nothing to queue";
    const char* const texts[] = {"Set position cmd, Position = 123456789012, source = 2", "Set scale cmd, scale = 10",
                                 "Set points count cmd, count = 4", "Enable counter cmd, counter = 7, flag = 1",
                                 "Set real time cmd (auto-scroll), flag = 1", "Set max FPS cmd, value = 60"};
    for (const char* text : texts)
    {
        EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, text)) << text;
    }
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
    EXPECT_FALSE(processor.Initialize(nullptr, &reader, nullptr)) << "already running";
    Sync(processor);
    EXPECT_EQ(2u, CTraceEnvironment::Count(MODULE, &processor, "Process cmd 6, time ")) << "the sync's own too";
    for (int command : {0, 1, 2, 4, 5})
    {
        EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, "Process cmd " + std::to_string(command) + ", time "))
            << command;
    }
    EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, "Process enable (7, 1) command, enter"));
    EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, "Process enable command, exit"));
    processor.UnInitialize();
    EXPECT_EQ(1u, CTraceEnvironment::Count(MODULE, &processor, "Exit cmd"));
    EXPECT_FALSE(processor.Initialize(nullptr, nullptr, nullptr)) << "no reader";
    const auto threads = CTraceEnvironment::Trace()->Threads();
    EXPECT_NE(threads.end(), std::find(threads.begin(), threads.end(), "+Proc."));
}

TEST(Processor, EnablingAnEnabledCounterStartsItAfresh)
{
    CFakeTelemetryReader reader;
    Fill_Known(reader, 100);
    CProcessor      processor;
    CProcessorProbe probe(processor);
    Start(processor, reader, nullptr, 0);
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() == 4 && Has_Progress(probe, 100.0); }, 30000));
    const size_t progress = probe.Progress().size();
    const uint64_t reads = reader.Calls(CFakeTelemetryReader::eGet_Samples);
    processor.Set_Counter_Enable(1, 1);
    ASSERT_TRUE(Wait_For([&] { return probe.Progress().size() > progress && probe.Points_In_Use() == 4; }, 30000));
    EXPECT_GT(reader.Calls(CFakeTelemetryReader::eGet_Samples), reads) << "the window was read again";
    Expect_Point(probe.Read(1).points[3], {35, 35, 37.5, 40, 40, 2}, "recomputed");
    // Disabled, its store keeps the last points but no fill writes it any more.
    processor.Set_Counter_Enable(2, 0);
    ASSERT_TRUE(Wait_For([&] { return probe.Progress().size() > progress + 1; }, 30000));
}

namespace
{
// A display point as a plain pass over the samples makes it.
struct sPlainPoint
{
    double   min = DBL_MAX;
    double   max = -DBL_MAX;
    double   sum = 0;
    uint32_t count = 0;
};

struct sPlainCounter
{
    std::vector<sPlainPoint> points;
    uint64_t                 samples = 0;
    double                   totalMin = DBL_MAX;
    double                   totalMax = -DBL_MAX;
};

// The window [start, start + points × scale]: point i takes the samples after start + i × scale up to and including
// start + (i + 1) × scale, point 0 also those at start. Every point up to the one holding the window's last sample
// is shown; all of them once a sample lies past the window.
uint32_t Plain_Window(const std::vector<Tz::stTelemetrySample>& samples, uint64_t start, uint64_t scale,
                      uint32_t points, std::map<uint16_t, sPlainCounter>& counters)
{
    uint32_t shown = 0;
    for (const Tz::stTelemetrySample& sample : samples)
    {
        // Copies: the record is packed, its fields may not be aligned for a reference.
        const uint64_t time = sample.qwTime;
        const double   value = sample.dbValue;
        const uint16_t id = sample.wID;
        sPlainCounter& counter = counters[id];
        counter.points.resize(points);
        counter.totalMin = std::min(counter.totalMin, value);
        counter.totalMax = std::max(counter.totalMax, value);
        if (time < start)
        {
            continue;
        }
        const uint64_t point = time == start ? 0 : (time - start - 1) / scale;
        if (point >= points)
        {
            shown = points;
            continue;
        }
        shown = std::max(shown, static_cast<uint32_t>(point) + 1);
        sPlainPoint& plain = counter.points[point];
        plain.min = std::min(plain.min, value);
        plain.max = std::max(plain.max, value);
        plain.sum += value;
        plain.count++;
        counter.samples++;
    }
    return shown;
}
} // namespace

// At every scale, in a window at the stream's start and one at its end, the points hold every sample of the window,
// the stream's last ones included, however much wider than the stream a point or the window is.
TEST(Processor, EveryScaleShowsEverySampleOfItsWindow)
{
    constexpr uint32_t POINTS = 200;
    struct Stream
    {
        const char*                        name;
        std::vector<Tz::stTelemetrySample> samples;
    };
    std::vector<Stream> streams(2);
    // Counter 1 climbs to its maximum at the stream's last sample, counter 2 jumps about, counter 3 has a sample at
    // every fifth time only and falls to its minimum at the end.
    auto add = [](Stream& stream, uint64_t time, uint64_t step) {
        stream.samples.push_back({});
        stream.samples.back().qwTime = time;
        stream.samples.back().dbValue = static_cast<double>(step);
        stream.samples.back().wID = 1;
        stream.samples.push_back(stream.samples.back());
        stream.samples.back().dbValue = static_cast<double>((step * 7919 + 13) % 2001) - 1000.0;
        stream.samples.back().wID = 2;
        if (step % 5 == 0)
        {
            stream.samples.push_back(stream.samples.back());
            stream.samples.back().dbValue = -static_cast<double>(step);
            stream.samples.back().wID = 3;
        }
    };
    // 2.65 s in steps of about 1 ms, off the scales' grid.
    streams[0].name = "short";
    for (uint64_t step = 0; step < 2650; step++)
    {
        add(streams[0], 3 + step * 10007, step);
    }
    // Some 55 hours, with gaps that grow from 100 ns to minutes, so that every scale meets dense and sparse parts.
    streams[1].name = "long";
    uint64_t step = 0;
    for (uint64_t time = 0; time < 2000000000000ull; time += 1 + time / 300)
    {
        add(streams[1], time, step++);
    }

    for (const Stream& stream : streams)
    {
        CFakeTelemetryReader reader;
        for (uint16_t id = 1; id <= 3; id++)
        {
            CFakeTelemetryReader::sCounter counter;
            counter.name = "c" + std::to_string(id);
            counter.rangeMin = -1000;
            counter.rangeMax = 1000;
            counter.alarmMin = -DBL_MAX;
            counter.alarmMax = DBL_MAX;
            reader.Describe_Counter(id, counter);
        }
        for (const Tz::stTelemetrySample& sample : stream.samples)
        {
            reader.Add_Sample(sample.qwTime, sample.dbValue, sample.wID);
        }
        const uint64_t  duration = stream.samples.back().qwTime;
        CProcessor      processor;
        CProcessorProbe probe(processor);
        // Both run on the processor thread: a position report counts once its fill is marked as running, and the
        // end of the fill after it clears the mark.
        struct sFill
        {
            std::atomic<bool>   running{false};
            std::atomic<size_t> positions{0};
        };
        auto fill = std::make_shared<sFill>();
        QObject::connect(&processor, &CProcessor::SIG_Position, [fill] {
            fill->running = true;
            fill->positions++;
        });
        QObject::connect(&processor, &CProcessor::SIG_Progress, [fill](double progress) {
            if (progress == 100.0)
            {
                fill->running = false;
            }
        });
        processor.Set_Max_FPS(250);
        processor.Set_Points_Count(POINTS);
        for (uint16_t id = 1; id <= 3; id++)
        {
            processor.Set_Counter_Enable(id, 1);
        }
        ASSERT_TRUE(processor.Initialize(nullptr, &reader, nullptr));
        size_t reports = 0;
        for (const sScale& scale : g_pScales)
        {
            const uint64_t span = scale.ticks * POINTS;
            for (uint64_t at : {uint64_t{0}, NONE})
            {
                if (at == NONE && span >= duration)
                {
                    continue;   // the window at the end is the one at the start
                }
                const std::string what = std::string(stream.name) + " at " + scale.text +
                                         (at ? ", window at the end" : ", window at the start");
                processor.Set_Scale(scale.ticks);
                processor.Set_Position(at, ePosSourceUser);
                reports++;
                ASSERT_TRUE(Wait_For([&] { return fill->positions == reports && !fill->running; }, 30000)) << what;
                const uint64_t start = probe.Positions().back().start;
                if (at == NONE || span >= duration)
                {
                    ASSERT_GE(start + span, duration) << what << ": the window reaches the stream's end";
                }

                std::map<uint16_t, sPlainCounter> plain;
                const uint32_t shown = Plain_Window(stream.samples, start, scale.ticks, POINTS, plain);
                for (const auto& entry : plain)
                {
                    const sPlainCounter& counter = entry.second;
                    const sSnapshot      snapshot = probe.Read(entry.first);
                    const std::string    which = what + ", counter " + std::to_string(entry.first);
                    ASSERT_EQ(shown, snapshot.points.size()) << which;
                    double   min = DBL_MAX;
                    double   max = -DBL_MAX;
                    double   sum = 0;
                    uint32_t n = 0;
                    uint64_t samples = 0;
                    for (uint32_t i = 0; i < shown; i++)
                    {
                        const sPlainPoint&     expected = counter.points[i];
                        const ICurves::sValue& point = snapshot.points[i];
                        ASSERT_EQ(expected.count, point.count) << which << ", point " << i;
                        samples += point.count;
                        if (!expected.count)
                        {
                            EXPECT_EQ(0u, point.state) << which << ", point " << i;
                            continue;
                        }
                        EXPECT_EQ(expected.min, point.min) << which << ", point " << i;
                        EXPECT_EQ(expected.max, point.max) << which << ", point " << i;
                        min = std::min(min, expected.min);
                        max = std::max(max, expected.max);
                        sum += expected.sum / expected.count;
                        n++;
                    }
                    EXPECT_EQ(counter.samples, samples) << which << ": every sample of the window";
                    EXPECT_EQ(min, snapshot.stat.min) << which;
                    EXPECT_EQ(max, snapshot.stat.max) << which;
                    EXPECT_EQ(n ? std::trunc(sum / n) : 0.0, snapshot.stat.average) << which;
                    if (start == 0 && span >= duration)
                    {
                        EXPECT_EQ(counter.totalMin, snapshot.stat.min) << which << ": the window holds the stream";
                        EXPECT_EQ(counter.totalMax, snapshot.stat.max) << which << ": the window holds the stream";
                    }
                }
            }
        }
    }
}

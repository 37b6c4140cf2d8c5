// The fakes the viewer's tests stand on: if they lie, every viewer test lies with them.
#include "LiveStream.h"
#include "StorageReader.h"
#include "TelemetryReader.h"
#include "TextTrace.h"
#include "ViewersEnumerator.h"

#include "K3.h"
#include "Property.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Fields of packed records are copied out before a check binds them to a reference.
template <class T>
T Value(T value)
{
    return value;
}

void Fill(CFakeTelemetryReader& reader, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++)
    {
        // Sample i has time i*10, value i and counter id i%3.
        reader.Add_Sample(i * 10, static_cast<double>(i), static_cast<uint16_t>(i % 3));
    }
}
} // namespace

TEST(TelemetryFakes, ReaderGrowsLikeALiveStream)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    // Only the first 10 samples are visible: Get_Info reports 10 samples and a duration of 90,
    // from time 0 to time 90.
    reader.Set_Visible(10);

    Tz::stTelemetryInfo info{};
    ASSERT_EQ(0, reader.Get_Info(&info));
    EXPECT_EQ(10u, Value(info.qwSamples));
    EXPECT_EQ(90u, Value(info.qwDuration));

    Tz::stTelemetrySample samples[64];
    uint32_t read = 99;
    // From index 8 only samples 8 and 9 are visible, so 2 are read even with room for 64; sample 8
    // has time 80 and id 8%3 = 2.
    ASSERT_EQ(0, reader.Get_Samples(8, samples, 64, &read));
    EXPECT_EQ(2u, read);
    EXPECT_EQ(80u, Value(samples[0].qwTime));
    EXPECT_EQ(2u, Value(samples[0].wID));

    // Growing by 85 makes 95 visible; from index 8 that leaves 87, capped at 64, and from index
    // 100 none are read but the call still succeeds.
    reader.Grow(85);
    ASSERT_EQ(0, reader.Get_Samples(8, samples, 64, &read));
    EXPECT_EQ(64u, read);
    ASSERT_EQ(0, reader.Get_Samples(100, samples, 64, &read));
    EXPECT_EQ(0u, read);

    struct Case
    {
        uint64_t time;
        uint64_t index;
    };
    // The nearest index is the first visible sample whose time is not below the given time: 5
    // gives 1, 10 gives 1, 11 gives 2, and anything past 940 gives the visible count, 95.
    const Case cases[] = {{0, 0}, {5, 1}, {10, 1}, {11, 2}, {940, 94}, {941, 95}, {5000, 95}};
    for (const auto& c : cases)
    {
        uint64_t index = ~0ull;
        ASSERT_EQ(0, reader.Get_Nearest_Index(c.time, &index));
        EXPECT_EQ(c.index, index) << c.time;
    }
}

TEST(TelemetryFakes, ReaderFailsPerMethodAndCountsCalls)
{
    CFakeTelemetryReader reader;
    Fill(reader, 5);
    // A set failure makes Get_Samples return that code and leave read untouched at 77; setting 0
    // restores it, and both calls are counted.
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 4);
    Tz::stTelemetrySample samples[4];
    uint32_t read = 77;
    EXPECT_EQ(4, reader.Get_Samples(0, samples, 4, &read));
    EXPECT_EQ(77u, read);
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 0);
    EXPECT_EQ(0, reader.Get_Samples(0, samples, 4, &read));
    EXPECT_EQ(4u, read);
    EXPECT_EQ(2u, reader.Calls(CFakeTelemetryReader::eGet_Samples));

    CFakeTelemetryReader::sCounter counter;
    counter.name = "cpu";
    counter.rangeMax = 100;
    counter.min = -1;
    reader.Describe_Counter(7, counter);
    // With statistics failing, a request with 3 fails while 1 still fills the name and range;
    // dbMin stays at the zeroed value, not the described -1. The undescribed id 8 fails.
    reader.Fail_Statistics(true);
    Tz::stTelemetryCounter record{};
    EXPECT_NE(0, reader.Get_Counter(7, &record, 3));
    EXPECT_EQ(0, reader.Get_Counter(7, &record, 1));
    EXPECT_STREQ("cpu", record.pName);
    EXPECT_EQ(100.0, Value(record.dbRangeMax));
    EXPECT_EQ(0.0, Value(record.dbMin));
    EXPECT_NE(0, reader.Get_Counter(8, &record, 1));
}

TEST(TelemetryFakes, CountersAreAnnouncedWhenReleased)
{
    CFakeTelemetryReader reader;
    // Described counters are hidden until released: Release_Counters(2) announces two, then the
    // rest follow without a count, handed out in ascending id order whatever the order of
    // description.
    for (uint16_t id : {5, 1, 3})
    {
        reader.Describe_Counter(id, CFakeTelemetryReader::sCounter{});
    }
    uint16_t id = 0;
    EXPECT_EQ(0u, reader.Get_New_Counters_Count());
    EXPECT_NE(0, reader.Get_Next_Counter(&id));
    reader.Release_Counters(2);
    EXPECT_EQ(2u, reader.Get_New_Counters_Count());
    ASSERT_EQ(0, reader.Get_Next_Counter(&id));
    EXPECT_EQ(1u, id);
    reader.Release_Counters();
    ASSERT_EQ(0, reader.Get_Next_Counter(&id));
    EXPECT_EQ(3u, id);
    ASSERT_EQ(0, reader.Get_Next_Counter(&id));
    EXPECT_EQ(5u, id);
    EXPECT_NE(0, reader.Get_Next_Counter(&id));
}

TEST(TelemetryFakes, ReaderToleratesConcurrentCalls)
{
    CFakeTelemetryReader reader;
    Fill(reader, 1000);
    // The grower adds one sample at a time while this thread polls Get_Info, so the count must
    // never drop and must end at 1000.
    reader.Set_Visible(0);
    std::atomic<bool> stop{false};
    std::thread grower([&] {
        for (int i = 0; i < 1000; i++)
        {
            reader.Grow(1);
        }
        stop = true;
    });
    uint64_t last = 0;
    while (!stop)
    {
        Tz::stTelemetryInfo info{};
        ASSERT_EQ(0, reader.Get_Info(&info));
        EXPECT_GE(Value(info.qwSamples), last);
        last = info.qwSamples;
    }
    grower.join();
    Tz::stTelemetryInfo info{};
    reader.Get_Info(&info);
    EXPECT_EQ(1000u, Value(info.qwSamples));
}

TEST(TelemetryFakes, StorageReaderHandsOutItsTelemetryReader)
{
    CFakeTelemetryReader telemetry;
    {
        // The storage reader holds a reference on the telemetry reader, Query_Interface adds one
        // more that the test releases, an unknown interface returns 6, and leaving the scope gives
        // back the storage reader's reference.
        CFakeStorageReader reader(&telemetry);
        EXPECT_EQ(2, telemetry.References());
        void* out = nullptr;
        ASSERT_EQ(0, reader.Query_Interface(Tz::eTelemetryReader, out));
        EXPECT_EQ(&telemetry, out);
        EXPECT_EQ(3, telemetry.References());
        telemetry.Release();
        EXPECT_EQ(6, reader.Query_Interface(Tz::eTraceReader, out));

        reader.Describe("host", "proc", 42, 1, "stream", 2, 3600);
        Tz::stStreamInfo info{};
        ASSERT_EQ(0, reader.Get_Info(&info));
        EXPECT_STREQ("host", info.pNode);
        EXPECT_EQ(42u, Value(info.dwProcessId));
        EXPECT_EQ(2u, Value(info.sStreamTime.dwLow));
        EXPECT_EQ(3600, Value(info.iTimeZone));
        // Get_Info calls are counted like the telemetry reader's calls.
        EXPECT_EQ(1u, reader.Calls(CFakeStorageReader::eGet_Info));
    }
    EXPECT_EQ(1, telemetry.References());

    CFakeStorageReader none(nullptr);
    void* out = nullptr;
    // Without a telemetry reader the query returns 6 and out stays null.
    EXPECT_EQ(6, none.Query_Interface(Tz::eTelemetryReader, out));
    EXPECT_EQ(nullptr, out);
}

TEST(TelemetryFakes, LiveStreamSwitchesAndLendsItsGroup)
{
    CProperty* group = nullptr;
    // The group starts with one reference; the stream holds a second and Get_Prop lends a third.
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Stream", group));
    {
        CFakeLiveStream stream(group);
        uint32_t active = 7;
        stream.Is_Active(&active);
        EXPECT_EQ(1u, active);
        stream.Set_Active(false);
        stream.Is_Active(&active);
        EXPECT_EQ(0u, active);
        // A set failure makes Is_Active return that code and leave active at 9.
        stream.Set_Active_Failure(4);
        active = 9;
        EXPECT_EQ(4, stream.Is_Active(&active));
        EXPECT_EQ(9u, active);

        // The state starts at a different value, so the check sees it overwritten.
        Tz::stStreamState state{Tz::eStreamFinished, 0};
        stream.Set_State(Tz::eStreamOffline);
        stream.Get_Connection_State(&state);
        EXPECT_EQ(Tz::eStreamOffline, Value(state.dwState));

        CProperty* lent = nullptr;
        stream.Get_Prop(lent);
        EXPECT_EQ(group, lent);
        EXPECT_EQ(3, group->Get_Ref_Count());
        lent->Release();
    }
    EXPECT_EQ(1, group->Get_Ref_Count());
    group->Release();
}

namespace
{
// A viewer that only counts references, starting at 1, so hand-outs can be checked.
class CCountedViewer : public Tz::IViewer
{
public:
    int32_t Show() override { return 0; }
    int32_t Close() override { return 0; }
    int32_t Set_Position(Tz::IViewer*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                         unsigned, unsigned) override
    {
        return 0;
    }
    int32_t Set_Visible(unsigned) override { return 0; }
    int32_t Closed() override { return 0; }
    int32_t Add_Ref() override { return ++count; }
    int32_t Release() override { return --count; }
    int32_t count = 1;
};
} // namespace

TEST(TelemetryFakes, EnumeratorHandsOutViewersWithAReference)
{
    CFakeViewersEnumerator viewers;
    CCountedViewer a;
    CCountedViewer b;
    viewers.Add(&a);
    viewers.Add(&b);
    EXPECT_EQ(2u, viewers.GetViewersCount());
    // GetViewer returns the viewer at that index with a reference added, raising b's count to 2,
    // and null past the end.
    EXPECT_EQ(&b, viewers.GetViewer(1));
    EXPECT_EQ(2, b.count);
    EXPECT_EQ(nullptr, viewers.GetViewer(2));
    viewers.Remove(&a);
    EXPECT_EQ(&b, viewers.GetViewer(0));
    // GetViewersCount was called once; all three GetViewer calls, the out-of-range one included,
    // are counted.
    EXPECT_EQ(1u, viewers.Count_Calls());
    EXPECT_EQ(3u, viewers.Get_Calls());
}

TEST(TextTrace, SharedChannelKeepsFormattedTexts)
{
    CTextTrace* trace = new CTextTrace();
    ASSERT_EQ(1, trace->Share("TZ:TestText"));
    IK3_Trace* found = K3_Get_Shared_Trace("TZ:TestText");
    ASSERT_EQ(trace, found);
    void* module = nullptr;
    ASSERT_TRUE(found->Register_Module("Mod", &module));
    // The text is formatted printf style; the expected text is built with the same %p because
    // pointer formatting varies by platform.
    found->Trace(0, EK3TRACE_LEVEL_ERROR, module, 12, "file", "fn", "[%p] value %llu", static_cast<void*>(trace),
                 12345ull);
    found->Release();
    const auto lines = trace->Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Mod", lines[0].module);
    EXPECT_EQ(EK3TRACE_LEVEL_ERROR, lines[0].level);
    EXPECT_EQ("fn", lines[0].function);
    char expected[64];
    snprintf(expected, sizeof(expected), "[%p] value 12345", static_cast<void*>(trace));
    EXPECT_EQ(expected, lines[0].text);
    trace->Release();
    // After both releases the name no longer resolves to a trace.
    EXPECT_EQ(nullptr, K3_Get_Shared_Trace("TZ:TestText"));
}

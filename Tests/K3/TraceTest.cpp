// The trace channel end to end: a real channel on a sink that captures every Sent, decoded by the test's own
// record reader and rendered by the formatter from the descriptions found in the stream.
#include "FormatTestSupport.h"
#include "TraceCapture.h"

#include "Formatter.h"
#include "K3.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Record subtypes as the test's reader reports them in sRecord::subtype. The tests compare
// subtypes against these constants, in the order the channel sent them.
constexpr uint32_t INFO = 0;
constexpr uint32_t FORMAT = 1;
constexpr uint32_t DATA = 2;
constexpr uint32_t VERBOSITY = 3;
constexpr uint32_t CLOSE = 4;
constexpr uint32_t THREAD_START = 5;
constexpr uint32_t THREAD_STOP = 6;
constexpr uint32_t MODULE = 7;
constexpr uint32_t UTC = 9;

// Everything a receiver learns from the stream, and the rendered text of every data record.
struct sStream
{
    // One entry per captured Sent, holding the records that Sent split into, so a test can check
    // which records went out together.
    std::vector<std::vector<sRecord>> sents;
    // Only the descriptions seen in this read. The fixture's m_cDescs keeps every description
    // across reads, so data sent later can still be rendered.
    std::map<uint16_t, sDecoded_Desc> descs;
    // Parallel to texts: texts[i] is the rendering of data[i]. Both hold only DATA records that
    // Read_Data could decode.
    std::vector<sData> data;
    std::vector<std::string> texts;
    // The subtype of every record in every Sent of this read, in stream order.
    std::vector<uint32_t> subtypes;
};

// Open builds the sink and channel. Each Read drains what the sink captured since the last Read.
// TearDown releases the channel before the sink.
class TraceChannel : public ::testing::Test
{
protected:
    // option goes to the capture sink, and conf to K3_Create_Trace. A null conf leaves the
    // channel's own timer and frequency in place.
    void Open(const char* option = nullptr, const stTrace_Conf* conf = nullptr)
    {
        m_pSink = new CCapture_Sink(option);
        m_pTrace = K3_Create_Trace(m_pSink, "Logs", conf);
        ASSERT_NE(m_pTrace, nullptr);
    }

    // Either pointer may still be null if Open was never called or its creation assert failed. The
    // channel is released first because it was created on the sink.
    void TearDown() override
    {
        if (m_pTrace)
        {
            m_pTrace->Release();
        }
        if (m_pSink)
        {
            m_pSink->Release();
        }
    }

    // Reads every Sent since the last call; each must split into records exactly.
    sStream Read()
    {
        sStream stream;
        for (const std::vector<uint8_t>& sent : m_pSink->Take())
        {
            std::vector<sRecord> records;
            EXPECT_TRUE(Split_Records(sent, records));
            for (const sRecord& record : records)
            {
                // Every record of a trace channel carries type 0. Only the subtype tells the
                // records apart.
                EXPECT_EQ(record.type, 0u);
                stream.subtypes.push_back(record.subtype);
                if (record.subtype == FORMAT)
                {
                    // A description is kept in both maps. m_cDescs lets a later Read render data
                    // whose description went out in an earlier Sent.
                    sDecoded_Desc desc = Decode_Desc(record.bytes);
                    EXPECT_TRUE(desc.valid);
                    m_cDescs[desc.id] = desc;
                    stream.descs[desc.id] = desc;
                }
                // A DATA record that Read_Data cannot decode still counts in subtypes but adds
                // nothing to data or texts.
                sData data;
                if (record.subtype == DATA && Read_Data(record, data))
                {
                    stream.texts.push_back(Render_Data(data));
                    stream.data.push_back(data);
                }
            }
            stream.sents.push_back(std::move(records));
        }
        return stream;
    }

    // Renders a data record with the description stored under its id. For example, "%d items in
    // %s" with an area holding 3 and "abc" gives "3 items in abc". An unknown id gives "<no
    // description>", and a negative formatter result gives "<error>".
    std::string Render_Data(const sData& data)
    {
        const auto found = m_cDescs.find(data.id);
        if (found == m_cDescs.end())
        {
            return "<no description>";
        }
        const sDecoded_Desc& desc = found->second;
        CFormatter formatter(desc.format.c_str(), desc.args.data(), desc.args.size(), nullptr);
        // A 65536-byte buffer, far larger than any text these tests render.
        std::vector<char> text(1 << 16);
        const int length = formatter.Format(text.data(), text.size(), data.area.data(), data.area.size());
        return length < 0 ? "<error>" : std::string(text.data(), static_cast<size_t>(length));
    }

    CCapture_Sink* m_pSink = nullptr;
    IK3_Trace* m_pTrace = nullptr;
    std::map<uint16_t, sDecoded_Desc> m_cDescs;
};

// The Linux kernel thread id of the caller, obtained through the gettid syscall. The tests compare
// it with the thread field of data records.
uint32_t Kernel_Thread()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// The first Sent on a new channel opens the stream: INFO, then UTC, then the call site's
// description, then its data.
TEST_F(TraceChannel, FirstSentCarriesInfoUtcDescriptionAndData)
{
    Open();
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "%d items in %s", 3, "abc"));
    const sStream stream = Read();
    ASSERT_EQ(stream.sents.size(), 1u);
    const std::vector<sRecord>& first = stream.sents[0];
    ASSERT_EQ(stream.subtypes, (std::vector<uint32_t>{INFO, UTC, FORMAT, DATA}));

    const sRecord& info = first[0];
    EXPECT_EQ(info.Get<uint32_t>(0), 0x00029000u);
    // Offset 20 holds the frequency that a conf sets (NullTextsAndConfiguredTimer finds 1000
    // there). With no conf, the channel writes the value checked here.
    EXPECT_EQ(info.Get<uint64_t>(20), 10000000u);
    EXPECT_EQ(info.Get<uint64_t>(28), 12u);
    // The channel name follows at offset 36 as 16-bit units with a terminating zero: five units,
    // ten bytes.
    const uint16_t name[5] = {'L', 'o', 'g', 's', 0};
    EXPECT_EQ(memcmp(info.bytes.data() + 36, name, sizeof(name)), 0);
    EXPECT_EQ(first[1].Get<uint32_t>(0), 0x00002120u);

    // The first automatically numbered call site gets id 1025. Its description records the format,
    // this file and the gtest body function.
    const sDecoded_Desc& desc = stream.descs.at(1025);
    EXPECT_EQ(desc.format, "%d items in %s");
    EXPECT_EQ(desc.file, __FILE__);
    EXPECT_EQ(desc.function, "TestBody");

    ASSERT_EQ(stream.data.size(), 1u);
    const sData& data = stream.data[0];
    EXPECT_EQ(data.id, 1025);
    EXPECT_EQ(data.level, EK3TRACE_LEVEL_INFO);
    EXPECT_EQ(data.thread, Kernel_Thread());
    // The first call on the channel has sequence 1.
    EXPECT_EQ(data.sequence, 1u);
    EXPECT_EQ(data.module, 0);
    // With module 0, the data record ends in a single zero byte.
    EXPECT_EQ(first[3].bytes.back(), 0) << "a single-byte trailer without a module";
    EXPECT_EQ(stream.texts[0], "3 items in abc");
}

// A call site repeated in a loop keeps one id and one description. A second site on another line
// gets the next id, 1026, even with the same format text.
TEST_F(TraceChannel, CallSitesGetAutomaticIdsAndOneDescriptionEach)
{
    Open();
    for (int i = 0; i < 2; ++i)
    {
        K3_TRACE_INFO(m_pTrace, nullptr, "round %d", i);
    }
    // The same literal on another line is another call site.
    K3_TRACE_INFO(m_pTrace, nullptr, "round %d", 7);
    const sStream stream = Read();
    ASSERT_EQ(stream.data.size(), 3u);
    EXPECT_EQ(stream.descs.size(), 2u);
    EXPECT_EQ(stream.data[0].id, 1025);
    EXPECT_EQ(stream.data[1].id, 1025);
    EXPECT_EQ(stream.data[2].id, 1026);
    EXPECT_NE(stream.descs.at(1025).line, stream.descs.at(1026).line);
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"round 0", "round 1", "round 7"}));
}

// The option sets the channel to INFO. The DEBUG call is dropped and returns false but still takes
// sequence 1, so the kept call carries 2.
TEST_F(TraceChannel, FilteredCallsStillAdvanceTheSequence)
{
    Open("/K3.Trc.Verb=2");
    EXPECT_EQ(m_pTrace->Get_Verbosity(nullptr), EK3TRACE_LEVEL_INFO);
    EXPECT_FALSE(K3_TRACE_DEBUG(m_pTrace, nullptr, "dropped"));
    EXPECT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "kept"));
    const sStream stream = Read();
    ASSERT_EQ(stream.data.size(), 1u);
    EXPECT_EQ(stream.data[0].sequence, 2u);
}

TEST_F(TraceChannel, FixedIdsServeLaterCallSitesOnlyWithTheSameArguments)
{
    Open();
    EXPECT_TRUE(m_pTrace->Trace(5, EK3TRACE_LEVEL_INFO, nullptr, 10, "a.cpp", "f", "first %d", 1));
    EXPECT_TRUE(m_pTrace->Trace(5, EK3TRACE_LEVEL_INFO, nullptr, 20, "b.cpp", "g", "second %d", 2));
    // Reading a pointer where the description has an int (or the reverse) must never happen.
    EXPECT_FALSE(m_pTrace->Trace(5, EK3TRACE_LEVEL_INFO, nullptr, 30, "c.cpp", "h", "third %s", "x"));
    EXPECT_FALSE(m_pTrace->Trace_Managed(5, EK3TRACE_LEVEL_INFO, nullptr, 40, "d.cpp", "k", "text"));
    const sStream stream = Read();
    ASSERT_EQ(stream.data.size(), 2u);
    ASSERT_EQ(stream.descs.size(), 1u);
    EXPECT_EQ(stream.descs.at(5).line, 10);
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"first 1", "first 2"}));
}

// An id first used for managed text accepts a later formatted call. The formatted string is sent
// as the area, including its terminating zero: ten bytes for "formatted".
TEST_F(TraceChannel, FixedIdFirstUsedForTextCarriesLaterFormattedStrings)
{
    Open();
    EXPECT_TRUE(m_pTrace->Trace_Managed(6, EK3TRACE_LEVEL_INFO, nullptr, 10, "a.cpp", "f", "managed"));
    EXPECT_TRUE(m_pTrace->Trace(6, EK3TRACE_LEVEL_INFO, nullptr, 20, "b.cpp", "g", "%s", "formatted"));
    const sStream stream = Read();
    ASSERT_EQ(stream.data.size(), 2u);
    EXPECT_EQ(stream.data[1].area, std::vector<uint8_t>(std::begin("formatted"), std::end("formatted")));
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"managed", "formatted"}));
}

// With verbosity 3 on the channel, a new module starts at WARNING. A second registration of the
// same name returns the same handle. Raising one module's level leaves the channel's level
// unchanged.
TEST_F(TraceChannel, ModuleVerbosityReplacesTheChannels)
{
    Open("/K3.Trc.Verb=3");
    void* core = nullptr;
    void* again = nullptr;
    void* second = nullptr;
    ASSERT_TRUE(m_pTrace->Register_Module("Core", &core));
    ASSERT_TRUE(m_pTrace->Register_Module("Core", &again));
    ASSERT_TRUE(m_pTrace->Register_Module("Net", &second));
    EXPECT_EQ(core, again);
    EXPECT_EQ(m_pTrace->Get_Verbosity(core), EK3TRACE_LEVEL_WARNING);

    EXPECT_FALSE(K3_TRACE_INFO(m_pTrace, core, "below"));
    EXPECT_TRUE(K3_TRACE_WARNING(m_pTrace, core, "at %d", 3));
    m_pTrace->Set_Verbosity(core, EK3TRACE_LEVEL_TRACE);
    EXPECT_TRUE(K3_TRACE(m_pTrace, EK3TRACE_LEVEL_TRACE, core, "lowest"));
    // The channel itself is still at 3, so a TRACE-level call without a module is dropped.
    EXPECT_FALSE(K3_TRACE(m_pTrace, EK3TRACE_LEVEL_TRACE, nullptr, "channel still at 3"));
    EXPECT_TRUE(K3_TRACE_ERROR(m_pTrace, second, "other module"));

    const sStream stream = Read();
    std::vector<sRecord> modules;
    std::vector<sRecord> verbosities;
    for (const auto& sent : stream.sents)
    {
        for (const sRecord& record : sent)
        {
            if (record.subtype == MODULE)
            {
                modules.push_back(record);
            }
            if (record.subtype == VERBOSITY)
            {
                verbosities.push_back(record);
            }
        }
    }
    // Only the Set_Verbosity on module 1 produces a verbosity record. Its module id is at offset
    // 8.
    ASSERT_EQ(verbosities.size(), 1u);
    EXPECT_EQ(verbosities[0].Get<uint32_t>(0), 0x00002860u);
    EXPECT_EQ(verbosities[0].Get<uint32_t>(4), 0u);
    EXPECT_EQ(verbosities[0].Get<uint16_t>(8), 1);
    // One record per distinct module name. Ids start at 1, the starting level is at offset 6, and
    // the name begins at offset 10.
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].Get<uint16_t>(4), 1);
    EXPECT_EQ(modules[0].Get<uint32_t>(6), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(modules[0].bytes.data() + 10), "Core");
    EXPECT_EQ(modules[1].Get<uint16_t>(4), 2);
    ASSERT_EQ(stream.data.size(), 3u);
    EXPECT_EQ(stream.data[0].module, 1);
    EXPECT_EQ(stream.data[1].module, 1);
    EXPECT_EQ(stream.data[2].module, 2);
    EXPECT_EQ(stream.texts[0], "at 3");
}

// Thread names are cut to 47 characters in a 64-byte start record, and module names to 53. The
// thread store takes 128 entries (1 to 128, then 129 is refused). The module store takes 512 (the
// long name plus 511 more). Null names are refused.
TEST_F(TraceChannel, NamesAreCutAndStoresAreBounded)
{
    Open();
    const std::string long_name(60, 'n');
    ASSERT_TRUE(m_pTrace->Register_Thread(long_name.c_str(), 1));
    void* module = nullptr;
    ASSERT_TRUE(m_pTrace->Register_Module(long_name.c_str(), &module));
    for (uint32_t thread = 2; thread <= 128; ++thread)
    {
        ASSERT_TRUE(m_pTrace->Register_Thread("t", thread)) << thread;
    }
    EXPECT_FALSE(m_pTrace->Register_Thread("t", 129));
    for (int i = 1; i < 512; ++i)
    {
        void* handle = nullptr;
        ASSERT_TRUE(m_pTrace->Register_Module(("m" + std::to_string(i)).c_str(), &handle)) << i;
    }
    void* refused = nullptr;
    EXPECT_FALSE(m_pTrace->Register_Module("one too many", &refused));
    EXPECT_FALSE(m_pTrace->Register_Thread(nullptr, 5));
    EXPECT_FALSE(m_pTrace->Register_Module(nullptr, &refused));

    const sStream stream = Read();
    const sRecord* thread = nullptr;
    const sRecord* named_module = nullptr;
    for (const auto& sent : stream.sents)
    {
        for (const sRecord& record : sent)
        {
            if (record.subtype == THREAD_START && !thread)
            {
                thread = &record;
            }
            if (record.subtype == MODULE && !named_module)
            {
                named_module = &record;
            }
        }
    }
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(named_module, nullptr);
    EXPECT_EQ(thread->bytes.size(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(thread->bytes.data() + 16)), long_name.substr(0, 47));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(named_module->bytes.data() + 10)), long_name.substr(0, 53));

    // A delivered stop frees the start's place.
    EXPECT_TRUE(m_pTrace->Unregister_Thread(7));
    const sStream stopped = Read();
    ASSERT_EQ(stopped.subtypes, (std::vector<uint32_t>{THREAD_STOP}));
    EXPECT_EQ(stopped.sents[0][0].Get<uint32_t>(0), 0x000040C0u);
    EXPECT_EQ(stopped.sents[0][0].Get<uint32_t>(4), 7u);
    EXPECT_FALSE(m_pTrace->Unregister_Thread(7));
    EXPECT_TRUE(m_pTrace->Register_Thread("again", 200));
    EXPECT_FALSE(m_pTrace->Register_Thread("full", 201));
}

// While the sink is disconnected, each of the 128 stops is accepted and kept. Stopping thread 1 a
// second time fails because its stop still waits, and an id that was never registered fails too.
TEST_F(TraceChannel, UndeliveredStopsAreKeptUpToTheirLimit)
{
    Open();
    for (uint32_t thread = 1; thread <= 128; ++thread)
    {
        ASSERT_TRUE(m_pTrace->Register_Thread("t", thread));
    }
    m_pSink->Set_Connection(0, 0);
    for (uint32_t thread = 1; thread <= 128; ++thread)
    {
        ASSERT_TRUE(m_pTrace->Unregister_Thread(thread)) << thread;
    }
    EXPECT_FALSE(m_pTrace->Unregister_Thread(1)) << "its stop waits already";
    EXPECT_FALSE(m_pTrace->Unregister_Thread(999)) << "never registered";
    // Drops whatever was captured before the reconnection, so only the next Sent is counted.
    Read();
    // The waiting stops go with the next record once connected again.
    m_pSink->Set_Connection(1, 0);
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "back"));
    const sStream stream = Read();
    size_t stops = 0;
    for (uint32_t subtype : stream.subtypes)
    {
        stops += subtype == THREAD_STOP ? 1 : 0;
    }
    // The next record after reconnecting carries all 128 waiting stops.
    EXPECT_EQ(stops, 128u);
}

// 33 threads are registered. Stops for 33 and 1 are delivered while connected, and thread 50 takes
// a freed place. After a reset (second argument 1), the resend names threads 2 to 32 and 50, each
// once, with no stops.
TEST_F(TraceChannel, DeliveredStopsForgetTheirThreads)
{
    Open();
    for (uint32_t thread = 1; thread <= 33; ++thread)
    {
        ASSERT_TRUE(m_pTrace->Register_Thread(("t" + std::to_string(thread)).c_str(), thread));
    }
    // The 33rd record is alone in the second block, which goes with it; the first record's place is refilled.
    ASSERT_TRUE(m_pTrace->Unregister_Thread(33));
    ASSERT_TRUE(m_pTrace->Unregister_Thread(1));
    ASSERT_TRUE(m_pTrace->Register_Thread("late", 50));
    Read();

    m_pSink->Set_Connection(1, 1);
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "after reset"));
    const sStream stream = Read();
    std::set<uint32_t> live;
    for (const sRecord& record : stream.sents.at(0))
    {
        EXPECT_NE(record.subtype, THREAD_STOP) << "delivered stops are not kept";
        if (record.subtype == THREAD_START)
        {
            // insert's second member is false for a repeated id, so a thread named twice in the
            // resend fails here.
            EXPECT_TRUE(live.insert(record.Get<uint32_t>(4)).second);
        }
    }
    std::set<uint32_t> expected = {50};
    for (uint32_t thread = 2; thread <= 32; ++thread)
    {
        expected.insert(thread);
    }
    EXPECT_EQ(live, expected);
}

// While offline, a trace call returns false and a thread registration succeeds without sending.
// After the reset, one Sent resends INFO, UTC, both thread starts, the module and then the due
// call site. It holds only the "after" site's description, not the "before" one.
TEST_F(TraceChannel, ResetResendsEverythingInOrder)
{
    Open();
    ASSERT_TRUE(m_pTrace->Register_Thread("Main", 0));
    void* module = nullptr;
    ASSERT_TRUE(m_pTrace->Register_Module("Core", &module));
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, module, "before %d", 1));
    Read();

    m_pSink->Set_Connection(0, 1);
    EXPECT_FALSE(K3_TRACE_INFO(m_pTrace, module, "offline"));
    ASSERT_TRUE(m_pTrace->Register_Thread("Worker", 77));
    EXPECT_TRUE(m_pSink->Take().empty()) << "nothing is sent while not connected";
    // A reset seen while connected rebuilds the pending list.
    m_pSink->Set_Connection(1, 2);
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, module, "after %d", 2));
    const sStream stream = Read();
    ASSERT_EQ(stream.sents.size(), 1u);
    EXPECT_EQ(stream.subtypes,
              (std::vector<uint32_t>{INFO, UTC, THREAD_START, THREAD_START, MODULE, FORMAT, DATA}));
    // The second start in the resend, at index 3, is the thread registered while offline.
    EXPECT_EQ(stream.sents[0][3].Get<uint32_t>(4), 77u);
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"after 2"}));
}

// The refused Sent returns false and its data never appears. The next accepted Sent still opens
// with INFO and UTC, and a single FORMAT, for the call site in the loop, describes both data
// records that follow.
TEST_F(TraceChannel, FailedSendKeepsTheDescriptionDue)
{
    Open();
    m_pSink->Set_Result(K3_RESULT_NO_BUFFER);
    EXPECT_FALSE(K3_TRACE_INFO(m_pTrace, nullptr, "lost %d", 1));
    m_pSink->Set_Result(K3_RESULT_OK);
    for (int i = 2; i <= 3; ++i)
    {
        EXPECT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "lost %d", i));
    }
    const sStream stream = Read();
    EXPECT_EQ(stream.subtypes, (std::vector<uint32_t>{INFO, UTC, FORMAT, DATA, DATA}));
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"lost 2", "lost 3"}));
}

TEST_F(TraceChannel, StopCommandSendsOneCloseRecord)
{
    Open();
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "live"));
    Read();
    // A 4-byte command: a value at bit 5 and the size field, 4, at bit 10, matching the layout the
    // verbosity commands below use.
    uint32_t stop = (8u << 5) | (4u << 10);
    ASSERT_TRUE(m_pSink->Receive(0, reinterpret_cast<uint8_t*>(&stop), 4, 0));
    // After the stop command, trace calls return false.
    EXPECT_FALSE(K3_TRACE_INFO(m_pTrace, nullptr, "after stop"));
    ASSERT_TRUE(m_pSink->Receive(0, reinterpret_cast<uint8_t*>(&stop), 4, 0));
    const sStream stream = Read();
    // The second stop command adds nothing: both commands together produce exactly one Sent
    // holding one CLOSE record.
    EXPECT_EQ(stream.subtypes, (std::vector<uint32_t>{CLOSE}));
    ASSERT_EQ(stream.sents.size(), 1u);
    EXPECT_EQ(stream.sents[0][0].Get<uint32_t>(0), 0x00001080u);
}

struct sVerbosityCall
{
    void* module;
    uint32_t level;
};

// context is the vector given as the conf's first member. Each callback appends the module and
// level it was called with.
void On_Verbosity(void* context, void* module, eK3Trace_Level level)
{
    static_cast<std::vector<sVerbosityCall>*>(context)->push_back({module, level});
}

// Read by Test_Timer. Tests change it between Open and a trace call to tell which reading lands in
// the INFO record and which in a data record.
uint64_t g_qwTimer = 1000;
uint64_t Test_Timer(void*)
{
    return g_qwTimer;
}

TEST_F(TraceChannel, VerbosityCommandsAreCheckedBeforeTheyAreRead)
{
    std::vector<sVerbosityCall> calls;
    stTrace_Conf conf = {&calls, 0, nullptr, On_Verbosity, nullptr};
    Open(nullptr, &conf);
    void* module = nullptr;
    ASSERT_TRUE(m_pTrace->Register_Module("Core", &module));

    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t swap;
        uint32_t channel;   // channel verbosity afterwards
        uint32_t module;    // module verbosity afterwards
        size_t calls;       // verbosity function calls so far
    };
    // Builds a 10-byte verbosity command: header at 0, level at 4, module id at 8, then truncated
    // or padded to length. When swapped is set, the level and id are byte-reversed, and the case
    // passes swap 1 to Receive.
    const auto command = [](uint32_t size_field, uint32_t level, uint16_t id, size_t length, bool swapped) {
        std::vector<uint8_t> bytes(10);
        const uint32_t header = (3u << 5) | (size_field << 10);
        const uint32_t level_bytes = swapped ? __builtin_bswap32(level) : level;
        const uint16_t id_bytes = swapped ? __builtin_bswap16(id) : id;
        memcpy(bytes.data(), &header, 4);
        memcpy(bytes.data() + 4, &level_bytes, 4);
        memcpy(bytes.data() + 8, &id_bytes, 2);
        bytes.resize(length);
        return bytes;
    };
    // The rows are applied in order on one channel, so each row's expected values are the state
    // after all earlier rows. The unknown module still calls the function once (with a null
    // module) but changes no level. The short record, the header larger than the data and the
    // level 9 row are refused before anything is read or called.
    const Case cases[] = {
        {"channel level 4", command(10, 4, 0, 10, false), 0, 4, 0, 1},
        {"swapped channel level 2", command(10, 2, 0, 10, true), 1, 2, 0, 2},
        {"module 1 level 5", command(10, 5, 1, 10, false), 0, 2, 5, 3},
        {"unknown module", command(10, 1, 9, 10, false), 0, 2, 5, 4},
        {"short record", command(10, 0, 0, 8, false), 0, 2, 5, 4},
        {"header larger than received", command(64, 0, 0, 10, false), 0, 2, 5, 4},
        {"level above critical", command(10, 9, 0, 10, false), 0, 2, 5, 4},
    };
    for (const Case& c : cases)
    {
        // An exact-size heap copy, so a read past the record is caught.
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.bytes.size()]);
        memcpy(data.get(), c.bytes.data(), c.bytes.size());
        m_pSink->Receive(0, data.get(), static_cast<uint32_t>(c.bytes.size()), c.swap);
        EXPECT_EQ(m_pTrace->Get_Verbosity(nullptr), c.channel) << c.name;
        EXPECT_EQ(m_pTrace->Get_Verbosity(module), c.module) << c.name;
        EXPECT_EQ(calls.size(), c.calls) << c.name;
    }
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].module, nullptr);
    EXPECT_EQ(calls[0].level, 4u);
    EXPECT_EQ(calls[2].module, module);
    EXPECT_EQ(calls[3].module, nullptr);
}

// A conf with frequency 1000 and Test_Timer. The timer read at Open (5000) goes into INFO at
// offset 12, and the later reading (6000) stamps the data. Null %s and %ls render as "(NULL)", and
// null managed text as "NULL".
TEST_F(TraceChannel, NullTextsAndConfiguredTimer)
{
    stTrace_Conf conf = {nullptr, 1000, Test_Timer, nullptr, nullptr};
    g_qwTimer = 5000;
    Open(nullptr, &conf);
    g_qwTimer = 6000;
    ASSERT_TRUE(K3_TRACE_INFO(m_pTrace, nullptr, "[%s|%ls]", static_cast<const char*>(nullptr),
                              static_cast<const wchar_t*>(nullptr)));
    ASSERT_TRUE(m_pTrace->Trace_Managed(0, EK3TRACE_LEVEL_INFO, nullptr, 3, "m.cpp", "f", nullptr));
    ASSERT_TRUE(m_pTrace->Trace_Managed(0, EK3TRACE_LEVEL_INFO, nullptr, 3, "m.cpp", "f", "managed text"));
    const sStream stream = Read();
    ASSERT_EQ(stream.sents.size(), 3u);
    const sRecord& info = stream.sents[0][0];
    EXPECT_EQ(info.Get<uint64_t>(12), 5000u);
    EXPECT_EQ(info.Get<uint64_t>(20), 1000u);
    ASSERT_EQ(stream.data.size(), 3u);
    EXPECT_EQ(stream.data[0].timer, 6000u);
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"[(NULL)|(NULL)]", "NULL", "managed text"}));
    // Id 0 with the same file and line shares one description between the two managed calls.
    EXPECT_EQ(stream.data[1].id, stream.data[2].id) << "one description per file and line";
}

// Passes the address of the format and of the started va_list, so the channel reads the arguments
// from the caller's list. va_end runs only after Trace_Embedded has returned.
int Embedded(IK3_Trace* trace, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    const int result = trace->Trace_Embedded(0, EK3TRACE_LEVEL_INFO, nullptr, 9, "e.cpp", "Embedded", &format, &list);
    va_end(list);
    return result;
}

TEST_F(TraceChannel, EmbeddedCallsTakeListsAndTheObsoleteFormSendsNothing)
{
    Open();
    EXPECT_TRUE(Embedded(m_pTrace, "list %d %s", 4, "four"));
    testing::internal::CaptureStdout();
    const char* format = "ignored";
    for (int i = 0; i < 2; ++i)
    {
        // Without a list argument, this form sends nothing and returns false.
        EXPECT_FALSE(m_pTrace->Trace_Embedded(0, EK3TRACE_LEVEL_INFO, nullptr, 1, "e.cpp", "f", &format));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // Printed once per process: another test in this process may have printed it already.
    EXPECT_TRUE(printed.empty() || printed == "K3 TRACE ERROR: Trace_Embedded function is obsolete!\n") << printed;
    const sStream stream = Read();
    EXPECT_EQ(stream.texts, (std::vector<std::string>{"list 4 four"}));
}

// A conf with a frequency but no timer, or a timer but no frequency, is refused. The bare
// K3_Last_Error call clears any earlier error so that the null-client error can be checked alone.
TEST(TraceCreate, RefusesHalfConfigurationsAndNullClients)
{
    CCapture_Sink* sink = new CCapture_Sink();
    const stTrace_Conf frequency_only = {nullptr, 1000, nullptr, nullptr, nullptr};
    const stTrace_Conf timer_only = {nullptr, 0, Test_Timer, nullptr, nullptr};
    EXPECT_EQ(K3_Create_Trace(sink, "x", &frequency_only), nullptr);
    EXPECT_EQ(K3_Create_Trace(sink, "x", &timer_only), nullptr);
    K3_Last_Error();
    EXPECT_EQ(K3_Create_Trace(nullptr, "x", nullptr), nullptr);
    EXPECT_EQ(K3_Last_Error(), K3_ERROR_NULL_CLIENT);
    // The refused creations leave no channel on the sink.
    EXPECT_EQ(sink->Get_Channels_Count(), 0u);
    sink->Release();
}

TEST(TraceCreate, SharedChannelIsFoundByName)
{
    CCapture_Sink* sink = new CCapture_Sink();
    IK3_Trace* trace = K3_Create_Trace(sink, "Shared", nullptr);
    ASSERT_NE(trace, nullptr);
    // The pid keeps the shared name distinct from that of another test process running at the same
    // time.
    const std::string name = "TraceTest" + std::to_string(getpid());
    ASSERT_TRUE(trace->Share(name.c_str()));
    EXPECT_FALSE(trace->Share(name.c_str()));
    // The lookup returns the same channel with its own reference, which is released separately
    // below. After the creator's release, the name is no longer found.
    IK3_Trace* found = K3_Get_Shared_Trace(name.c_str());
    EXPECT_EQ(found, trace);
    if (found)
    {
        found->Release();
    }
    trace->Release();
    EXPECT_EQ(K3_Get_Shared_Trace(name.c_str()), nullptr);
    sink->Release();
}

// Four threads make 1500 calls each. Every record must arrive whole, every sequence number must be
// unique across threads, and each thread's calls must keep their order.
TEST_F(TraceChannel, ConcurrentCallsKeepEveryRecordWholeAndSequencesUnique)
{
    Open();
    constexpr int THREADS = 4;
    constexpr int CALLS = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([this, t] {
            m_pTrace->Register_Thread(("worker" + std::to_string(t)).c_str(), 0);
            for (int i = 0; i < CALLS; ++i)
            {
                K3_TRACE_INFO(m_pTrace, nullptr, "thread %d call %d %s", t, i, "payload");
            }
            m_pTrace->Unregister_Thread(0);
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    const sStream stream = Read();
    ASSERT_EQ(stream.data.size(), static_cast<size_t>(THREADS * CALLS));
    std::set<uint32_t> sequences;
    std::map<int, int> next;
    for (size_t i = 0; i < stream.data.size(); ++i)
    {
        EXPECT_TRUE(sequences.insert(stream.data[i].sequence).second);
        int thread = -1;
        int call = -1;
        // The thread and call numbers are read back from the rendered text. next[thread] starts at
        // 0 through the map's default value.
        ASSERT_EQ(sscanf(stream.texts[i].c_str(), "thread %d call %d payload", &thread, &call), 2)
            << stream.texts[i];
        EXPECT_EQ(call, next[thread]++) << "calls of one thread arrive in order";
    }
}
} // namespace

// The client base: channel slots, channel notifications, the closing order and the per-thread last error.
#include "FakeChannel.h"
#include "FakeSink.h"
#include "Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A client with no crash registration, so these tests never touch the process's registry.
CFakeSink* New_Sink(CEventLog* log, const char* options = nullptr)
{
    return new CFakeSink("sink", log, options, false);
}

} // namespace

TEST(K3Client, ThirtyTwoSlotsThenRefusalAndTheLowestFreeSlotIsReused)
{
    CEventLog                  log;
    CFakeSink*                 sink = New_Sink(&log);
    std::vector<CFakeChannel*> channels;
    for (uint32_t index = 0; index < K3_CHANNELS_MAX; ++index)
    {
        channels.push_back(new CFakeChannel(sink, "c" + std::to_string(index), &log));
        ASSERT_TRUE(channels.back()->Registered());
        EXPECT_EQ(index, channels.back()->Slot());
    }
    EXPECT_EQ(K3_CHANNELS_MAX, sink->Get_Channels_Count());

    CFakeChannel* extra = new CFakeChannel(sink, "extra", &log);
    EXPECT_FALSE(extra->Registered());
    EXPECT_EQ(K3_RESULT_NO_SLOT, sink->Register_Channel(extra));
    EXPECT_EQ(K3_CHANNELS_MAX, sink->Get_Channels_Count());

    channels[5]->Release();
    channels[9]->Release();
    EXPECT_EQ(K3_CHANNELS_MAX - 2, sink->Get_Channels_Count());
    log.Clear();
    EXPECT_EQ(K3_RESULT_OK, sink->Register_Channel(extra));
    // Registration tells the channel its slot, then the connection state, in that order.
    EXPECT_EQ((std::vector<std::string>{"extra:init 5", "extra:status 5 1 0"}), log.Events());
    EXPECT_EQ(K3_RESULT_OK, sink->Unregister_Channel(5));

    channels[5] = extra;
    channels[9] = nullptr;
    for (CFakeChannel* channel : channels)
    {
        if (channel && channel != extra)
        {
            channel->Release();
        }
    }
    extra->Release();
    EXPECT_EQ(0u, sink->Get_Channels_Count());
    EXPECT_EQ(0, sink->Release());
}

TEST(K3Client, RegistrationRefusesBadArguments)
{
    CEventLog  log;
    CFakeSink* sink = New_Sink(&log);
    struct Case
    {
        uint32_t slot;
    };
    const Case cases[] = {{0}, {31}, {32}, {0xFFFFFFFFu}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(K3_RESULT_BAD_ARGUMENT, sink->Unregister_Channel(c.slot)) << c.slot;
    }
    EXPECT_EQ(K3_RESULT_BAD_ARGUMENT, sink->Register_Channel(nullptr));
    EXPECT_TRUE(log.Events().empty());
    sink->Release();
}

TEST(K3Client, GetChannelCountsOccupiedSlotsAndAddsAReference)
{
    CEventLog                  log;
    CFakeSink*                 sink = New_Sink(&log);
    std::vector<CFakeChannel*> channels;
    for (int index = 0; index < 8; ++index)
    {
        channels.push_back(new CFakeChannel(sink, "c" + std::to_string(index), &log));
    }
    for (int index = 1; index < 7; ++index)
    {
        channels[static_cast<size_t>(index)]->Release();
    }
    ASSERT_EQ(2u, sink->Get_Channels_Count());

    IK3C_Channel* found = sink->Get_Channel(1);
    EXPECT_EQ(channels[7], found);
    EXPECT_EQ(2, channels[7]->Count());
    EXPECT_EQ(channels[0], sink->Get_Channel(0));
    EXPECT_EQ(nullptr, sink->Get_Channel(2));
    found->Release();
    channels[0]->Release();
    channels[0]->Release();
    channels[7]->Release();
    sink->Release();
}

TEST(K3Client, GetChannelDoesNotReviveAChannelBeingDestroyed)
{
    CEventLog     log;
    CFakeSink*    sink = New_Sink(&log);
    CFakeChannel* channel = new CFakeChannel(sink, "dying", &log);

    std::mutex              mutex;
    std::condition_variable changed;
    bool                    dying = false;
    bool                    go_on = false;
    channel->fnOn_Destroy = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        dying = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
    };
    std::thread releaser([channel] { channel->Release(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return dying; });
    }
    // The count has reached 0 and the slot is still taken.
    EXPECT_EQ(1u, sink->Get_Channels_Count());
    EXPECT_EQ(nullptr, sink->Get_Channel(0));
    {
        std::lock_guard<std::mutex> lock(mutex);
        go_on = true;
        changed.notify_all();
    }
    releaser.join();
    EXPECT_EQ(0u, sink->Get_Channels_Count());
    sink->Release();
}

TEST(K3Client, CloseLetsEveryChannelFlushThenTellsItTheSinkIsGone)
{
    struct Case
    {
        const char*              options;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        // Each channel sends its closing record through the sink from inside On_Flush.
        {nullptr, {"sink:sent 0 4", "a:flush 0 1", "a:status 0 0 0", "sink:sent 2 4", "c:flush 2 1", "c:status 2 0 0",
                   "sink:close"}},
        {"/K3.FlashChannels=1", {"sink:sent 0 4", "a:flush 0 1", "a:status 0 0 0", "sink:sent 2 4", "c:flush 2 1",
                                 "c:status 2 0 0", "sink:close"}},
        {"/K3.FlashChannels=0", {"sink:close"}},
        {"/K3.FlashChannels=0ff", {"sink:close"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        CEventLog     log;
        CFakeSink*    sink = New_Sink(&log, c.options);
        CFakeChannel* a = new CFakeChannel(sink, "a", &log);
        CFakeChannel* b = new CFakeChannel(sink, "b", &log);
        CFakeChannel* last = new CFakeChannel(sink, "c", &log);
        b->Release();
        log.Clear();
        EXPECT_TRUE(sink->Close());
        EXPECT_EQ(c.events, log.Events());
        a->Release();
        last->Release();
        sink->Release();
    }
}

// A channel that ends inside the flush of the sink's close (its last reference goes there) unregisters at once: it
// does not wait for the flush it runs in.
TEST(K3Client, AChannelThatEndsInsideItsOwnFlushUnregistersWithoutWaitingForIt)
{
    CEventLog     log;
    CFakeSink*    sink = New_Sink(&log);
    CFakeChannel* ending = new CFakeChannel(sink, "a", &log);
    CFakeChannel* kept = new CFakeChannel(sink, "b", &log);
    ending->fnOn_Flush = [ending] { ending->Release(); };
    log.Clear();
    EXPECT_TRUE(sink->Close());
    EXPECT_EQ((std::vector<std::string>{"sink:sent 0 4", "a:flush 0 1", "sink:sent 1 4", "b:flush 1 1",
                                        "b:status 1 0 0", "sink:close"}),
              log.Events());
    EXPECT_EQ(sink->Get_Channels_Count(), 1u);
    kept->Release();
    sink->Release();
}

TEST(K3Client, ConnectionChangesReachEveryChannel)
{
    CEventLog     log;
    CFakeSink*    sink = New_Sink(&log);
    CFakeChannel* a = new CFakeChannel(sink, "a", &log);
    CFakeChannel* b = new CFakeChannel(sink, "b", &log);
    log.Clear();
    sink->Set_Connected(0, 3);
    EXPECT_EQ((std::vector<std::string>{"a:status 0 0 3", "b:status 1 0 3"}), log.Events());
    sK3C_Status status{};
    EXPECT_TRUE(sink->Get_Status(&status));
    EXPECT_EQ(0u, status.uConnected);
    EXPECT_EQ(3u, status.uResets);
    // A channel registering now learns the current state.
    log.Clear();
    CFakeChannel* c = new CFakeChannel(sink, "c", &log);
    EXPECT_EQ((std::vector<std::string>{"c:init 2", "c:status 2 0 3"}), log.Events());
    a->Release();
    b->Release();
    c->Release();
    sink->Release();
}

TEST(K3LastError, ReportedOnceAndOnlyToItsOwnThread)
{
    EXPECT_EQ(0u, K3_Last_Error());
    K3_Set_Last_Error(K3_ERROR_POOL_SIZE);
    uint32_t other = 99;
    std::thread([&other] { other = K3_Last_Error(); }).join();
    EXPECT_EQ(0u, other);
    EXPECT_EQ(K3_ERROR_POOL_SIZE, K3_Last_Error());
    EXPECT_EQ(0u, K3_Last_Error());

    std::thread([] { K3_Set_Last_Error(K3_ERROR_THREAD); }).join();
    EXPECT_EQ(0u, K3_Last_Error());
}

// What the sinks count as the records of calls among a frame's pieces: trace data records and telemetry values (of
// subtype 2), also when a record's head is split between two pieces; a head that makes no sense ends the count.
TEST(K3Client, DataRecordsAreCountedAcrossThePiecesOfAFrame)
{
    const auto record = [](uint32_t type, uint32_t subtype, uint32_t size) {
        std::vector<uint8_t> bytes(size, 0x5A);
        const uint32_t head = K3_Record_Header(type, subtype, size);
        std::memcpy(bytes.data(), &head, sizeof(head));
        return bytes;
    };
    std::vector<uint8_t> frame;
    for (const auto& part : {record(K3_RECORD_TYPE_TRACE, 1, 40), record(K3_RECORD_TYPE_TRACE, 2, 28),
                             record(K3_RECORD_TYPE_TELEMETRY, 2, 24), record(K3_RECORD_TYPE_TELEMETRY, 0, 16),
                             record(K3_RECORD_TYPE_TRACE, 2, 4), record(7, 2, 8)})
    {
        frame.insert(frame.end(), part.begin(), part.end());
    }
    const uint32_t data = 3; // the trace data record, the value and the bare trace data head
    struct Case
    {
        const char* name;
        std::vector<uint32_t> cuts; // where the frame is split into pieces
        std::vector<uint8_t> tail;  // bytes behind the records
        uint32_t records;
    };
    const Case cases[] = {
        {"one piece", {}, {}, data},
        {"a piece per record", {40, 68, 92, 108, 112}, {}, data},
        {"heads split", {1, 42, 70, 71, 94, 110}, {}, data},
        {"empty pieces", {0, 0, 40, 40, 120}, {}, data},
        {"a head of size 0 ends it", {}, {0, 0, 0, 0, 0x40, 0x10, 0, 0}, data},
        {"a data head behind", {}, {0x40, 0x10, 0, 0}, data + 1},
        {"a part of a head left over", {}, {0x42, 0x08}, data},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = frame;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        std::vector<sK3C_Data_Chunk> pieces;
        uint32_t from = 0;
        for (uint32_t cut : c.cuts)
        {
            pieces.push_back({bytes.data() + from, cut - from});
            from = cut;
        }
        pieces.push_back({bytes.data() + from, static_cast<uint32_t>(bytes.size()) - from});
        EXPECT_EQ(K3_Count_Data_Records(pieces.data(), static_cast<uint32_t>(pieces.size())), c.records);
    }
}

// The exit line tells the records a sink took and never delivered; when none is lost for certain but some may have
// been stored (sent, never confirmed), it says so, rather than count zero losses and "more" beside them.
TEST(K3Client, TheExitLineTellsWhatWasLostAndSaysSoWhenNothingIsLostForCertain)
{
    struct sCase
    {
        uint64_t all;
        const char* causes;
        bool uncertain;
        const char* told; // on standard error
    };
    const sCase cases[] = {
        {0, "nothing", false, ""},
        {3, "3 dropped by a drain", false, "K3: 3 records taken were not delivered: 3 dropped by a drain\n"},
        {2, "2 discarded by a reset; 5 more may have been stored (sent, never confirmed)", true,
         "K3: 2 records taken were not delivered: 2 discarded by a reset; 5 more may have been stored (sent, never "
         "confirmed)\n"},
        {0, "5 may have been stored (sent, never confirmed)", true,
         "K3: every record taken was delivered or may have been stored: 5 may have been stored (sent, never "
         "confirmed)\n"},
    };
    CEventLog log;
    CFakeSink* sink = New_Sink(&log);
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.causes);
        CCaptureStdout error(2);
        sink->Report_Undelivered(c.all, c.causes, c.uncertain);
        EXPECT_EQ(error.Finish(), c.told);
    }
    sink->Release();
}

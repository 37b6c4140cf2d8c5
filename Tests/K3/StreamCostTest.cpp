// What a stream costs: a program that makes and releases channels as fast as it can keeps every record it was answered
// TRUE for, closes every stream, keeps its memory flat and releases as quickly as with one channel. Streams made on one
// slot faster than the rings' owner passes go out in a pass or two, in their order, and the stream table is as small
// again afterwards.
#include "Client.h"
#include "CounterClock.h"
#include "K3ServerEnd.h"
#include "K3Trace.h"
#include "ThreadRings.h"
#include "TraceCalls.h"

#include "Shared/Clock.h"
#include "Support/K3File/K3dReader.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
// Notes the frames of each slot in their order: a data record by its time, a stream's description by its number, a
// close as CLOSE.
class CSlot_Order_Sink : public CThread_Rings::ISink
{
public:
    static constexpr uint64_t CLOSE = UINT64_MAX;
    static constexpr uint64_t INFO = uint64_t(1) << 63;
    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t, bool data) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        uint64_t what = 0;
        const auto* first = static_cast<const uint8_t*>(chunks[0].pData);
        uint32_t header = 0;
        std::memcpy(&header, first, sizeof(header));
        if (data)
        {
            std::memcpy(&what, static_cast<const uint8_t*>(chunks[count - 1].pData) + 16, sizeof(what));
        }
        else if (K3_Record_Subtype(header) == 0)
        {
            uint32_t number = 0;
            std::memcpy(&number, first + 4, sizeof(number));
            what = INFO | number;
        }
        else
        {
            what = CLOSE;
        }
        m_pTaken[channel % K3_CHANNELS_MAX].push_back(what);
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}
    bool Offline() override { return m_bOffline.load(); }
    std::atomic<bool> m_bOffline{false};
    std::vector<uint64_t> Taken(uint32_t slot)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_pTaken[slot];
    }

private:
    std::mutex m_cMutex;
    std::vector<uint64_t> m_pTaken[K3_CHANNELS_MAX];
};

std::atomic<bool> g_bHold{false};
std::atomic<uint32_t> g_uRounds{0};

// The owner's rounds, counted while it is not held.
void Count_Round()
{
    while (g_bHold.load())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++g_uRounds;
}
} // namespace

TEST(StreamCost, StreamsMadeOnOneSlotFasterThanTheOwnerPassesGoOutTogetherAndTheTableShrinksBack)
{
    constexpr uint32_t STREAMS = 400;
    constexpr uint32_t RECORDS = 3;
    CSlot_Order_Sink sink;
    CThread_Rings rings(&sink, 1u << 20, 0, false);
    g_bHold = true;
    CThread_Rings::s_pOwner_Round = &Count_Round;
    ASSERT_TRUE(rings.Start());
    // While the owner is held, each stream is made, described, logs and ends on slot 0: every one after the first goes
    // behind the one before.
    const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
    const sK3C_Data_Chunk close{&close_record, sizeof(close_record)};
    std::vector<uint64_t> expected;
    std::atomic<uint32_t> dropped{0};
    for (uint32_t i = 0; i < STREAMS; ++i)
    {
        ASSERT_NE(rings.Open_Stream(0), CThread_Rings::NO_STREAM);
        const uint32_t info[4] = {K3_Record_Header(K3_RECORD_TYPE_TRACE, 0, 16), i, 0, 0};
        const sK3C_Data_Chunk described{info, sizeof(info)};
        ASSERT_EQ(rings.Put_Direct(0, &described, 1, described.uSize, false, nullptr, 0), uint32_t(K3_RESULT_OK));
        const uint32_t stream = rings.Attach(0, &dropped, nullptr, nullptr);
        expected.push_back(CSlot_Order_Sink::INFO | i);
        for (uint32_t r = 0; r < RECORDS; ++r)
        {
            CThread_Rings::sSlot slot;
            ASSERT_TRUE(rings.Reserve(stream, 40, slot)) << "stream " << i << " record " << r;
            CThread_Rings::Begin_Call(slot.pRing);
            const uint64_t time = CCounter_Clock::Now();
            CThread_Rings::Timed_Call(slot.pRing, time, stream);
            std::fill(slot.pRecord, slot.pRecord + 40, uint8_t(0));
            std::memcpy(slot.pRecord + 16, &time, sizeof(time));
            rings.Commit(slot, nullptr);
            expected.push_back(time);
        }
        rings.Close_Channel(0, &close, 1, &described, 1, nullptr, 0);
        rings.Detach(0);
        expected.push_back(CSlot_Order_Sink::CLOSE);
    }
    EXPECT_GT(rings.Stream_Table_Size(), size_t(K3_CHANNELS_MAX)) << "the held streams keep their entries";
    g_uRounds = 0;
    g_bHold = false;
    EXPECT_TRUE(Wait_For([&] { return sink.Taken(0).size() == expected.size() && !rings.Closes_Pending(); }, 60000))
        << "taken " << sink.Taken(0).size() << " of " << expected.size();
    const uint32_t rounds = g_uRounds.load();
    EXPECT_EQ(sink.Taken(0), expected) << "each stream's description, records and close, stream after stream";
    // One stream a round would take as many rounds as streams.
    EXPECT_LE(rounds, STREAMS / 20) << "the owner's rounds until every stream went";
    // One generation of numbers, as before the first stream.
    EXPECT_TRUE(Wait_For([&] { return rings.Stream_Table_Size() <= K3_CHANNELS_MAX; }, 30000))
        << "the table keeps " << rings.Stream_Table_Size() << " entries";
    EXPECT_EQ(rings.Abandoned(), 0u);
    rings.Stop();
    CThread_Rings::s_pOwner_Round = nullptr;
}

TEST(StreamCost, AThreadMakingAChannelWaitsForAnOwnerBehindItsQueueButNotForAnOfflineSink)
{
    // Streams ended on one slot while the owner is held queue a close each: far more than a pass sends.
    struct Case
    {
        const char* what;
        bool offline;
    };
    for (const Case& c : {Case{"sink online", false}, Case{"sink offline", true}})
    {
        SCOPED_TRACE(c.what);
        CSlot_Order_Sink sink;
        sink.m_bOffline = c.offline;
        CThread_Rings rings(&sink, 1u << 20, 0, false);
        // An offline sink's owner goes on passing: it finds the sink offline.
        g_bHold = !c.offline;
        CThread_Rings::s_pOwner_Round = &Count_Round;
        ASSERT_TRUE(rings.Start());
        const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
        const sK3C_Data_Chunk close{&close_record, sizeof(close_record)};
        std::atomic<uint32_t> dropped{0};
        for (uint32_t i = 0; i < 4 * K3_CHANNELS_MAX; ++i)
        {
            ASSERT_NE(rings.Open_Stream(0), CThread_Rings::NO_STREAM);
            rings.Attach(0, &dropped, nullptr, nullptr);
            rings.Close_Channel(0, &close, 1, nullptr, 0, nullptr, 0);
            rings.Detach(0);
        }
        ASSERT_GT(rings.Queued_Frames(), 2 * K3_CHANNELS_MAX);
        ASSERT_TRUE(Wait_For([&] { return rings.Queue_Held() == c.offline; }, 60000));
        std::atomic<bool> made{false};
        std::thread maker([&] {
            rings.Pace_New_Stream();
            made = true;
        });
        if (c.offline)
        {
            // Its queue cannot shrink: waiting would only stop the program.
            EXPECT_TRUE(Wait_For([&] { return made.load(); }, 60000));
        }
        else
        {
            // While the owner is held (here for less than the second after which a maker stops waiting for an owner
            // that sends nothing), the maker waits for it: a quick look tells a thread that went on.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(made.load()) << "the maker went on while the owner was behind";
            g_bHold = false;
            EXPECT_TRUE(Wait_For([&] { return made.load(); }, 60000));
            EXPECT_LE(rings.Queued_Frames(), K3_CHANNELS_MAX) << "the maker went on before the owner caught up";
        }
        g_bHold = false;
        maker.join();
        // Back online: the rings' end sends what they hold rather than wait out the time the sink has to come back.
        sink.m_bOffline = false;
        rings.Stop();
        CThread_Rings::s_pOwner_Round = nullptr;
    }
}

namespace
{
// The process's threads on two cores, one of them shared with a thread that spins, as on a machine whose cores other
// work keeps busy; undone at the end.
class CTwo_Busy_Cores
{
public:
    CTwo_Busy_Cores()
    {
        sched_getaffinity(0, sizeof(m_sBefore), &m_sBefore);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        {
            if (CPU_ISSET(cpu, &m_sBefore))
            {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        sched_setaffinity(0, sizeof(two), &two);
        m_cSpinner = std::thread([this] {
            while (!m_bStop.load(std::memory_order_relaxed))
            {
            }
        });
    }
    ~CTwo_Busy_Cores()
    {
        m_bStop = true;
        m_cSpinner.join();
        sched_setaffinity(0, sizeof(m_sBefore), &m_sBefore);
    }

private:
    cpu_set_t m_sBefore{};
    std::atomic<bool> m_bStop{false};
    std::thread m_cSpinner;
};

constexpr uint32_t MAKERS = 4;
constexpr uint32_t CHANNELS = 1500; // each maker's, one after another
constexpr uint32_t CALLS = 10;      // to each channel

struct sChurn
{
    std::atomic<uint64_t> qwTaken{0};
    std::atomic<uint64_t> qwRefused{0};
    std::atomic<uint32_t> uChannels_Refused{0};
    size_t uTable_Most = 0;
    size_t uTable_After = 0; // once every stream went
    int64_t iRelease_Ms = 0;
    sK3C_Losses sLosses{};
};

// Makers each making channels in turn, logging to each and releasing it, flat out; the stream table watched meanwhile.
// Then the client's exit, timed.
void Churn(IK3_Client* client, sChurn& churn)
{
    CThread_Rings* rings = K3_Own_Client(client)->Rings();
    ASSERT_NE(rings, nullptr);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load())
        {
            churn.uTable_Most = std::max(churn.uTable_Most, rings->Stream_Table_Size());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> makers;
    for (uint32_t m = 0; m < MAKERS; ++m)
    {
        makers.emplace_back([&, m] {
            for (uint32_t c = 0; c < CHANNELS; ++c)
            {
                const uint32_t id = m * CHANNELS + c;
                IK3_Trace* trace = K3_Create_Trace(client, ("Made" + std::to_string(id)).c_str(), nullptr);
                if (!trace)
                {
                    ++churn.uChannels_Refused;
                    continue;
                }
                for (uint32_t index = 0; index < CALLS; ++index)
                {
                    (K3_TRACE_INFO(trace, nullptr, "cost test %u %u", id, index) ? churn.qwTaken : churn.qwRefused)++;
                }
                trace->Release();
            }
        });
    }
    for (std::thread& maker : makers)
    {
        maker.join();
    }
    done = true;
    watcher.join();
    // Once the sink took every stream, the table is as small again as before them (a place for each stream alive or
    // retiring, and none alive now).
    Wait_For([&] { return rings->Stream_Table_Size() == 0; }, 30000);
    churn.uTable_After = rings->Stream_Table_Size();
    CClient* own = K3_Own_Client(client);
    const auto start = std::chrono::steady_clock::now();
    own->Close();
    churn.iRelease_Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    churn.sLosses.uSize = sizeof(churn.sLosses);
    EXPECT_EQ(K3_Get_Losses(client, &churn.sLosses), 1);
    client->Release();
}

// The streams read back: every channel's calls once, each stream opened and closed.
struct sStored
{
    std::set<std::pair<uint32_t, uint32_t>> cCalls;
    uint64_t qwOpened = 0;
    uint64_t qwClosed = 0;
    void Record(const uint8_t* record, uint32_t size)
    {
        uint32_t header = 0;
        std::memcpy(&header, record, sizeof(header));
        const uint32_t subtype = K3_Record_Subtype(header);
        if (subtype == 0 && size == 164)
        {
            ++qwOpened;
        }
        else if (subtype == 4)
        {
            ++qwClosed;
        }
        else if (subtype == 2 && size >= 40)
        {
            uint32_t id = 0;
            uint32_t index = 0;
            std::memcpy(&id, record + 24, sizeof(id));
            std::memcpy(&index, record + 32, sizeof(index));
            cCalls.insert({id, index});
        }
    }
};

void Expect_Kept(const sChurn& churn, const sStored& stored)
{
    EXPECT_EQ(churn.uChannels_Refused.load(), 0u);
    EXPECT_EQ(stored.cCalls.size(), churn.qwTaken.load()) << "every call answered TRUE is stored, once";
    // A call is refused only for want of the sink, which keeps the makers' pace: a handful at most on a starved
    // machine, where the stream table once refused a fifth of them.
    EXPECT_LE(churn.qwRefused.load(), uint64_t(MAKERS) * CHANNELS * CALLS / 100) << "calls answered false";
    EXPECT_EQ(stored.qwClosed, stored.qwOpened) << "streams without their close";
    EXPECT_GE(stored.qwOpened, uint64_t(MAKERS) * CHANNELS);
    EXPECT_EQ(uint64_t(churn.sLosses.uDiscarded) + churn.sLosses.uExit_Left + churn.sLosses.uDropped, 0u);
    // A place for each stream alive or still to be delivered: as many as the streams made at the most, where a sink
    // starved of the processor delivered none of them before the last was made (a table that kept a place per
    // channel ever made held nine times as many).
    EXPECT_LE(churn.uTable_Most, size_t(MAKERS) * CHANNELS) << "the stream table grew with the channels made";
    EXPECT_EQ(churn.uTable_After, 0u) << "the stream table never shrank back";
    // A healthy sink takes a fraction of a second; one that gave up waited out its exit time-out and more.
    EXPECT_LT(churn.iRelease_Ms, 5000) << "the release";
}
} // namespace

TEST(StreamCost, ThreadsMakingChannelsFlatOutOnTheFileSinkKeepEveryCall)
{
    CTempFolder folder;
    sChurn churn;
    {
        CTwo_Busy_Cores cores;
        const std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder.Path();
        IK3_Client* client = K3_Create_Client(options.c_str());
        ASSERT_NE(client, nullptr);
        Churn(client, churn);
    }
    sStored stored;
    for (const std::string& file : K3Test::Log_Files(folder.Path()))
    {
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file)) << file << ": " << reader.Error();
        for (const K3Test::sK3dRecord& record : reader.Records())
        {
            if (record.type == K3_RECORD_TYPE_TRACE)
            {
                stored.Record(reader.Bytes().data() + record.offset, record.size);
            }
        }
    }
    Expect_Kept(churn, stored);
}

TEST(StreamCost, ThreadsMakingChannelsFlatOutOnTheNetworkSinkKeepEveryCall)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    sChurn churn;
    {
        CTwo_Busy_Cores cores;
        const std::string options =
            "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(server.Get_Port()) + " /K3.Eto=10";
        IK3_Client* client = K3_Create_Client(options.c_str());
        ASSERT_NE(client, nullptr);
        Churn(client, churn);
    }
    sStored stored;
    for (const auto& client : server.Get_Clients())
    {
        for (const auto& connection : client.connections)
        {
            for (const auto& channel : connection.channels)
            {
                const auto take = [&](uint32_t, const uint8_t* record, uint32_t size) { stored.Record(record, size); };
                K3Test::For_Each_Record(channel.second, take);
            }
        }
    }
    Expect_Kept(churn, stored);
}

// A client's 32 slots hold live channels only: channels made and released by the thousand on several threads, beside
// channels that live on, are never refused while fewer than 32 live, the client lists every live channel, nothing is
// given up to make room, and every stream the sink delivers is closed and holds its own channel's records only, on
// the binary file sink, a server that answers, and a server that drops the connection now and then. A release never
// waits for another thread's new channel.
#include "ClFile.h"
#include "K3ServerEnd.h"
#include "K3Trace.h"
#include "TraceCalls.h"

#include <gtest/gtest.h>

#include "Support/K3File/K3dReader.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using K3Test::For_Each_Record;
using K3Test::Milliseconds_Since;

namespace
{
constexpr uint32_t LIVE = 16;     // channels that live through the run, each logging on a thread of its own
// Threads that make, log to and release channels. With the one channel a listing holds at a time (its reference
// may outlive its maker's), never more than 32 channels live.
constexpr uint32_t MAKERS = K3_CHANNELS_MAX - LIVE - 1;
constexpr uint32_t ROUNDS = 120;  // channels each of them makes
constexpr uint32_t CALLS = 10;    // calls to each channel made
constexpr uint32_t FIRST_MADE = 1000;

// The streams a sink delivered, taken record by record in the order a reader gets them, slot by slot: a stream opens
// with its info record (the same info again, on a new connection, goes on with it) and ends with its close; each of
// its data records names its channel in its first argument.
class CStreams
{
public:
    void Record(uint32_t slot, const uint8_t* record, uint32_t size)
    {
        uint32_t header = 0;
        std::memcpy(&header, record, sizeof(header));
        const uint32_t subtype = K3_Record_Subtype(header);
        sSlot& state = m_pSlots[slot % K3_CHANNELS_MAX];
        Note(state, subtype, record, size);
        if (subtype == 0 && size == 164)
        {
            std::vector<uint8_t> info(record, record + size);
            if (state.bOpen && info != state.cInfo)
            {
                Error("slot " + std::to_string(slot) + ": the stream of " + Name_Of(info) + " began in that of " +
                          Name_Of(state.cInfo) + ", which never closed",
                      &state);
            }
            if (!state.bOpen)
            {
                ++uStreams;
            }
            state.bOpen = true;
            state.cInfo = std::move(info);
            state.uId = Id_Of(Name_Of(state.cInfo));
            return;
        }
        if (!state.bOpen)
        {
            Error("slot " + std::to_string(slot) + ": a record of subtype " + std::to_string(subtype) +
                      " outside any stream",
                  &state);
            return;
        }
        if (subtype == 4)
        {
            state.bOpen = false;
            ++uClosed;
            return;
        }
        if (subtype != 2 || size < 40)
        {
            return;
        }
        uint32_t id = 0;
        uint32_t index = 0;
        std::memcpy(&id, record + 24, sizeof(id));
        std::memcpy(&index, record + 32, sizeof(index));
        if (id != state.uId)
        {
            Error("a record of channel " + std::to_string(id) + " in the stream of " + Name_Of(state.cInfo), &state);
        }
        if (!cCalls.insert({id, index}).second)
        {
            ++uDuplicates;
        }
    }
    uint32_t Open() const
    {
        uint32_t open = 0;
        for (const sSlot& slot : m_pSlots)
        {
            open += slot.bOpen ? 1 : 0;
        }
        return open;
    }

    std::set<std::pair<uint32_t, uint32_t>> cCalls; // channel and call index
    uint32_t uConnection = 0;                        // the connection the records come from, for the failures
    uint64_t uDuplicates = 0;
    uint64_t uStreams = 0;
    uint64_t uClosed = 0;
    uint64_t uErrors = 0;
    std::string sFirst_Errors;

private:
    struct sSlot
    {
        bool bOpen = false;
        std::vector<uint8_t> cInfo;
        uint32_t uId = 0;
        std::vector<std::string> cLast;
    };
    static std::string Name_Of(const std::vector<uint8_t>& info)
    {
        std::string name;
        for (size_t at = 36; at + 1 < info.size() && info[at]; at += 2)
        {
            name += static_cast<char>(info[at]);
        }
        return name;
    }
    // The number behind a channel's name ("Live3", "Made1042").
    static uint32_t Id_Of(const std::string& name)
    {
        const size_t digits = name.find_first_of("0123456789");
        return digits == std::string::npos ? UINT32_MAX : static_cast<uint32_t>(std::stoul(name.substr(digits)));
    }
    // What the slot got last, for a failure to tell: each record's subtype, and its channel where it names one.
    void Note(sSlot& state, uint32_t subtype, const uint8_t* record, uint32_t size)
    {
        std::string what = std::to_string(subtype);
        if (subtype == 0 && size == 164)
        {
            what += " " + Name_Of(std::vector<uint8_t>(record, record + size));
        }
        else if (subtype == 2 && size >= 40)
        {
            uint32_t id = 0;
            std::memcpy(&id, record + 24, sizeof(id));
            what += " " + std::to_string(id);
        }
        if (what != (state.cLast.empty() ? "" : state.cLast.back()))
        {
            state.cLast.push_back(what + " (" + std::to_string(uConnection) + ")");
        }
        if (state.cLast.size() > 12)
        {
            state.cLast.erase(state.cLast.begin());
        }
    }
    void Error(const std::string& what, const sSlot* state = nullptr)
    {
        if (uErrors++ < 5)
        {
            sFirst_Errors += what;
            if (state)
            {
                sFirst_Errors += " after:";
                for (const std::string& last : state->cLast)
                {
                    sFirst_Errors += " [" + last + "]";
                }
            }
            sFirst_Errors += "\n";
        }
    }
    sSlot m_pSlots[K3_CHANNELS_MAX];
};

// What the program saw.
struct sRun
{
    std::atomic<uint64_t> qwTaken{0};         // calls answered TRUE
    std::atomic<uint32_t> uMade{0};           // channels made by the makers
    std::atomic<uint32_t> uRefused{0};        // channels refused
    uint32_t uLast_Error = 0;                 // the last error of a refusal
    std::atomic<uint32_t> uNot_Listed{0};     // a listing that counted fewer channels than lived all through it
    std::atomic<uint32_t> uListings{0};
};

// A maker's channel while it lives, with a number that changes whenever it does.
struct sHeld
{
    std::atomic<IK3C_Channel*> pChannel{nullptr};
    std::atomic<uint64_t> qwTurn{0};
};

// Takes each of the client's channels in turn, with a reference that is given back (a channel released meanwhile may
// end in this thread's hands): answers how many channels the client counted first.
size_t List(IK3_Client* client)
{
    const size_t count = client->Get_Channels_Count();
    for (size_t i = 0; i < count + 2; ++i)
    {
        if (IK3C_Channel* channel = client->Get_Channel(i))
        {
            channel->Release();
        }
    }
    return count;
}

// Channels that live through the run beside threads that make and release channels by the thousand; `during` runs on
// a thread of its own meanwhile (a fault), until told to stop. The living channels log until the makers are done.
void Churn(IK3_Client* client, sRun& run, const std::function<void(const std::atomic<bool>& stop)>& during = nullptr,
           const std::function<bool()>& more = nullptr)
{
    std::vector<IK3_Trace*> live;
    for (uint32_t i = 0; i < LIVE; ++i)
    {
        IK3_Trace* trace = K3_Create_Trace(client, ("Live" + std::to_string(i)).c_str(), nullptr);
        ASSERT_NE(trace, nullptr) << "living channel " << i << " refused (last error " << K3_Last_Error() << ")";
        live.push_back(trace);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> fault_stop{false};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < LIVE; ++i)
    {
        threads.emplace_back([&, i] {
            for (uint32_t index = 0; !stop.load(); ++index)
            {
                run.qwTaken += K3_TRACE_INFO(live[i], nullptr, "slot test %u %u", i, index) ? 1 : 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // A listing counts every channel that lived all through it, the living ones and those the makers held
    // meanwhile, whatever else the makers do.
    std::vector<sHeld> held(MAKERS);
    threads.emplace_back([&] {
        while (!stop.load())
        {
            std::set<IK3C_Channel*> lived(live.begin(), live.end());
            std::vector<std::pair<uint64_t, IK3C_Channel*>> before;
            for (sHeld& maker : held)
            {
                const uint64_t turn = maker.qwTurn.load();
                before.emplace_back(turn, maker.pChannel.load());
            }
            const size_t listed = List(client);
            for (size_t m = 0; m < held.size(); ++m)
            {
                if (before[m].second && held[m].qwTurn.load() == before[m].first)
                {
                    lived.insert(before[m].second);
                }
            }
            if (listed < lived.size())
            {
                ++run.uNot_Listed;
            }
            ++run.uListings;
        }
    });
    std::thread fault;
    if (during)
    {
        fault = std::thread([&] { during(fault_stop); });
    }
    std::mutex error_mutex;
    std::vector<std::thread> makers;
    std::atomic<uint32_t> next{FIRST_MADE};
    for (uint32_t m = 0; m < MAKERS; ++m)
    {
        makers.emplace_back([&, m] {
            for (uint32_t round = 0; round < ROUNDS || (more && more()); ++round)
            {
                const uint32_t id = next++;
                IK3_Trace* trace = K3_Create_Trace(client, ("Made" + std::to_string(id)).c_str(), nullptr);
                if (!trace)
                {
                    // At most LIVE + MAKERS channels live at any time: fewer than 32 slots are ever taken.
                    const uint32_t error = K3_Last_Error();
                    std::lock_guard<std::mutex> guard(error_mutex);
                    run.uLast_Error = error;
                    ++run.uRefused;
                    continue;
                }
                ++run.uMade;
                held[m].pChannel = trace;
                ++held[m].qwTurn;
                for (uint32_t index = 0; index < CALLS; ++index)
                {
                    run.qwTaken += K3_TRACE_INFO(trace, nullptr, "slot test %u %u", id, index) ? 1 : 0;
                }
                held[m].pChannel = nullptr;
                ++held[m].qwTurn;
                trace->Release();
            }
        });
    }
    for (std::thread& maker : makers)
    {
        maker.join();
    }
    fault_stop = true;
    if (fault.joinable())
    {
        fault.join();
    }
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    for (IK3_Trace* trace : live)
    {
        trace->Release();
    }
}

// The client's exit: its close, then what it counted as lost.
sK3C_Losses Close(IK3_Client* client)
{
    CClient* own = K3_Own_Client(client);
    EXPECT_NE(own, nullptr);
    if (own)
    {
        own->Close();
    }
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    EXPECT_EQ(K3_Get_Losses(client, &losses), 1);
    client->Release();
    return losses;
}

void Expect_Whole(const sRun& run, const CStreams& streams, const sK3C_Losses& losses, bool duplicates_allowed)
{
    EXPECT_EQ(run.uRefused.load(), 0u) << "channels refused with fewer than 32 alive (last error " << run.uLast_Error
                                       << ")";
    EXPECT_GE(run.uMade.load(), MAKERS * ROUNDS);
    EXPECT_EQ(run.uNot_Listed.load(), 0u) << "the client counted fewer channels than lived";
    EXPECT_GT(run.uListings.load(), 0u);
    EXPECT_EQ(uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped + losses.uMaybe_Stored, 0u)
        << "given up: discarded " << losses.uDiscarded << ", left " << losses.uExit_Left << ", dropped "
        << losses.uDropped << ", may have been stored " << losses.uMaybe_Stored;
    EXPECT_EQ(streams.uErrors, 0u) << streams.sFirst_Errors;
    EXPECT_EQ(streams.Open(), 0u) << "streams left without their close";
    EXPECT_EQ(streams.uClosed, streams.uStreams);
    EXPECT_GE(streams.uStreams, uint64_t(LIVE) + MAKERS * ROUNDS) << "a channel's stream never went";
    EXPECT_EQ(streams.cCalls.size(), run.qwTaken.load()) << "calls taken and stored";
    if (!duplicates_allowed)
    {
        EXPECT_EQ(streams.uDuplicates, 0u);
    }
}

enum class eSink
{
    File,
    Server,
    Dropping_Server
};

const char* Name_Of(eSink sink)
{
    switch (sink)
    {
    case eSink::File:
        return "FileSink";
    case eSink::Server:
        return "Server";
    default:
        return "DroppingServer";
    }
}

// CTest names a case by what GoogleTest prints of its parameter: its name, not its bytes.
void PrintTo(eSink sink, std::ostream* out)
{
    *out << Name_Of(sink);
}

class ChannelSlots : public testing::TestWithParam<eSink>
{
};

// The server end's streams, over its connections in their order.
CStreams Streams_Of(CK3ServerEnd& server)
{
    CStreams streams;
    for (const auto& client : server.Get_Clients())
    {
        for (const auto& connection : client.connections)
        {
            for (const auto& channel : connection.channels)
            {
                For_Each_Record(channel.second, [&](uint32_t, const uint8_t* record, uint32_t size) {
                    streams.Record(channel.first, record, size);
                });
            }
            ++streams.uConnection;
        }
    }
    return streams;
}
} // namespace

TEST_P(ChannelSlots, ChannelsMadeByTheThousandBesideLivingOnesAreNeverRefusedAndEveryStreamIsWhole)
{
    sRun run;
    if (GetParam() == eSink::File)
    {
        CTempFolder folder;
        const std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder.Path();
        IK3_Client* client = K3_Create_Client(options.c_str());
        ASSERT_NE(client, nullptr);
        Churn(client, run);
        const sK3C_Losses losses = Close(client);
        CStreams streams;
        const std::vector<std::string> files = K3Test::Log_Files(folder.Path());
        ASSERT_FALSE(files.empty());
        for (const std::string& file : files)
        {
            K3Test::CK3dReader reader;
            ASSERT_TRUE(reader.Load(file)) << file << ": " << reader.Error();
            for (const K3Test::sK3dRecord& record : reader.Records())
            {
                if (record.type == K3_RECORD_TYPE_TRACE)
                {
                    streams.Record(record.channel, reader.Bytes().data() + record.offset, record.size);
                }
            }
        }
        Expect_Whole(run, streams, losses, false);
        return;
    }
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    server.Set_Answer_Override([&deaf](const uint8_t*, size_t) -> std::optional<std::vector<uint8_t>> {
        return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
    });
    const std::string options =
        "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(server.Get_Port()) + " /K3.Eto=10";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    std::atomic<uint32_t> dropped{0};
    std::function<void(const std::atomic<bool>&)> dropping;
    if (GetParam() == eSink::Dropping_Server)
    {
        // Silent until the client calls the connection lost, then answering again until it is back and a few hundred
        // channels more were made; and so on while the makers make channels.
        dropping = [&](const std::atomic<bool>& stop) {
            const auto connected = [&] {
                sK3C_Status status{};
                return client->Get_Status(&status) && status.uConnected;
            };
            while (!stop.load())
            {
                deaf = true;
                const bool lost = Wait_For([&] { return stop.load() || !connected(); }, 30000);
                deaf = false;
                if (!lost || stop.load())
                {
                    break;
                }
                ++dropped;
                const uint32_t made = run.uMade.load();
                Wait_For([&] { return stop.load() || (connected() && run.uMade.load() >= made + 300); }, 30000);
            }
            deaf = false;
        };
    }
    // Made until the connection dropped a few times.
    Churn(client, run, dropping, [&] { return GetParam() == eSink::Dropping_Server && dropped.load() < 3; });
    if (GetParam() == eSink::Dropping_Server)
    {
        EXPECT_GE(dropped.load(), 3u) << "the connection dropped too seldom";
    }
    const sK3C_Losses losses = Close(client);
    Expect_Whole(run, Streams_Of(server), losses, GetParam() == eSink::Dropping_Server);
}

INSTANTIATE_TEST_SUITE_P(Sinks, ChannelSlots,
                         testing::Values(eSink::File, eSink::Server, eSink::Dropping_Server),
                         [](const testing::TestParamInfo<eSink>& info) { return std::string(Name_Of(info.param)); });

namespace
{
std::mutex g_cWrite_Mutex;
std::condition_variable g_cWrite_Go;
bool g_bWrite_Held = false;

// The file sink's writer waits here while the test holds the disk.
void Hold_Write()
{
    std::unique_lock<std::mutex> guard(g_cWrite_Mutex);
    g_cWrite_Go.wait(guard, [] { return !g_bWrite_Held; });
}
} // namespace

// Every slot taken by channels whose closes wait for a disk that holds the sink's writer: a channel made then gets a
// slot at once, and the releases of living channels meanwhile wait for nobody, neither the sink nor the threads that
// make channels.
TEST(ChannelSlotsRelease, AReleaseWhileOtherThreadsMakeChannelsWaitsForNone)
{
    constexpr uint32_t CLOSED = 24;
    constexpr uint32_t LIVING = 8;
    constexpr int64_t RELEASE_MS = 300;
    CTempFolder folder;
    {
        std::lock_guard<std::mutex> guard(g_cWrite_Mutex);
        g_bWrite_Held = true;
    }
    CClFile::s_pBefore_Write = &Hold_Write;
    const std::string options = "/K3.Sink=FileBin /K3.Pool=48 /K3.Dir=" + folder.Path();
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    std::vector<IK3_Trace*> living;
    for (uint32_t i = 0; i < LIVING; ++i)
    {
        living.push_back(K3_Create_Trace(client, ("Living" + std::to_string(i)).c_str(), nullptr));
        ASSERT_NE(living.back(), nullptr);
    }
    // Channels that log more than the pool holds and close: their records and closes wait for the disk.
    for (uint32_t i = 0; i < CLOSED; ++i)
    {
        IK3_Trace* trace = K3_Create_Trace(client, ("Closed" + std::to_string(i)).c_str(), nullptr);
        ASSERT_NE(trace, nullptr);
        for (uint32_t call = 0; call < 2000; ++call)
        {
            K3_TRACE_INFO(trace, nullptr, "slot test %u %u", i, call);
        }
        trace->Release();
    }
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> made{0};
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> makers;
    for (uint32_t m = 0; m < 4; ++m)
    {
        makers.emplace_back([&] {
            for (uint32_t round = 0; round < 200 && !stop.load(); ++round)
            {
                IK3_Trace* trace = K3_Create_Trace(client, "Made", nullptr);
                if (!trace)
                {
                    ++refused;
                    continue;
                }
                ++made;
                trace->Release();
            }
        });
    }
    ASSERT_TRUE(Wait_For([&] { return made.load() + refused.load() >= 4; }, 30000));
    int64_t slowest = 0;
    for (IK3_Trace* trace : living)
    {
        const auto start = std::chrono::steady_clock::now();
        trace->Release();
        slowest = std::max(slowest, Milliseconds_Since(start));
    }
    stop = true;
    for (std::thread& maker : makers)
    {
        maker.join();
    }
    EXPECT_LT(slowest, RELEASE_MS) << "a release waited for the threads that make channels";
    EXPECT_EQ(refused.load(), 0u) << "a channel refused with slots free";
    {
        std::lock_guard<std::mutex> guard(g_cWrite_Mutex);
        g_bWrite_Held = false;
    }
    g_cWrite_Go.notify_all();
    client->Release();
    CClFile::s_pBefore_Write = nullptr;
}

// A real trace channel logging through the network sink: the server end must reassemble exactly the bytes the
// channel handed to its client, with no gap or duplicate, also when datagrams are lost, corrupted and reordered.
#include "ClZelmar.h"
#include "K3ServerEnd.h"
#include "K3Telemetry.h"
#include "K3Trace.h"
#include "TPacket.h"
#include "TraceCalls.h"

#include <gtest/gtest.h>

#include "Support/FreePort.h"
#include "Support/K3Fakes/GiveUpNotes.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using K3Test::Arrived_From_Thread;
using K3Test::Data_Records;
using K3Test::Milliseconds_Since;
using K3Test::Packet_Type;
using K3Test::sCall;
using K3Test::For_Each_Record;
using K3Test::Sink_To;

namespace
{
// Stands between the channel and the sink and keeps a copy of every record set the sink accepted.
class CTeeClient final : public IK3_Client
{
public:
    explicit CTeeClient(IK3_Client* inner)
        : m_pInner(inner)
    {
    }

    eType Get_Type() override { return m_pInner->Get_Type(); }
    int32_t Add_Ref() override { return ++m_iRefs; }
    int32_t Release() override
    {
        int32_t count = --m_iRefs;
        if (count <= 0)
        {
            m_pInner->Release();
            delete this;
        }
        return count;
    }
    uint32_t Get_Status() override { return m_pInner->Get_Status(); }
    int Get_Status(sK3C_Status* status) override { return m_pInner->Get_Status(status); }
    int Get_Info(sK3C_Info* info) override { return m_pInner->Get_Info(info); }
    uint32_t Register_Channel(IK3C_Channel* channel) override { return m_pInner->Register_Channel(channel); }
    uint32_t Unregister_Channel(uint32_t channel) override { return m_pInner->Unregister_Channel(channel); }
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override
    {
        uint32_t result = m_pInner->Sent(channel, chunks, count, total);
        if (result == K3_RESULT_OK)
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            auto& stream = m_cStreams[channel];
            for (uint32_t i = 0; i < count; i++)
            {
                const auto* data = static_cast<const uint8_t*>(chunks[i].pData);
                stream.insert(stream.end(), data, data + chunks[i].uSize);
            }
        }
        return result;
    }
    int Share(const char* name) override { return m_pInner->Share(name); }
    const char* Get_Argument(const char* prefix) override { return m_pInner->Get_Argument(prefix); }
    size_t Get_Channels_Count() override { return m_pInner->Get_Channels_Count(); }
    IK3C_Channel* Get_Channel(size_t index) override { return m_pInner->Get_Channel(index); }
    int Flush() override { return m_pInner->Flush(); }

    std::map<uint32_t, std::vector<uint8_t>> Streams()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cStreams;
    }

private:
    ~CTeeClient() override = default;

    IK3_Client* m_pInner;
    std::atomic<int32_t> m_iRefs{1};
    std::mutex m_cMutex;
    std::map<uint32_t, std::vector<uint8_t>> m_cStreams;
};

// The server end answers as usual until the sink is idle and pings it; from then on it answers nothing while
// deaf holds, so whatever the sink takes meanwhile is queued behind the unanswered ping.
void Deaf_From_Ping(CK3ServerEnd& server, std::atomic<bool>& deaf, std::atomic<bool>& pinged)
{
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if (Packet_Type(request) == K3Net::ePing && !pinged.exchange(true))
        {
            deaf = true;
        }
        return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
    });
}

// Calls "n %u %u" with the index flat out until the rings and the pool are full (a run of refusals, each of which
// waited a moment for room); answers the indices of the calls taken, and counts the refused ones.
std::vector<uint32_t> Log_Until_Full(IK3_Trace* trace, uint32_t first, uint64_t& refused, uint32_t refusals = 64)
{
    std::vector<uint32_t> taken;
    uint32_t run = 0;
    for (uint32_t i = first; run < refusals && i < first + 2000000; ++i)
    {
        if (K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, i))
        {
            taken.push_back(i);
            run = 0;
        }
        else
        {
            ++refused;
            ++run;
        }
    }
    return taken;
}

// The first data record of the one client reached the server end (and was confirmed, once the sink pings).
bool First_Call_Arrived(const CK3ServerEnd::tClients& clients)
{
    if (clients.size() != 1 || clients[0]->connections.empty())
    {
        return false;
    }
    const auto& channels = clients[0]->connections.back().channels;
    return !channels.empty() && !Data_Records(channels.begin()->second).empty();
}

// The server end holds at least count data records, over all its clients, connections and channels.
bool Data_Records_Arrived(const CK3ServerEnd::tClients& clients, size_t count)
{
    size_t calls = 0;
    for (const auto* client : clients)
    {
        for (const auto& connection : client->connections)
        {
            for (const auto& channel : connection.channels)
            {
                calls += Data_Records(channel.second).size();
            }
        }
    }
    return calls >= count;
}

// The indices of a client's data records in the order they arrived, over its connections and channels; every
// connection well formed.
std::vector<uint32_t> Arrived_Indices(const CK3ServerEnd::sClient& client)
{
    std::vector<uint32_t> indices;
    for (const auto& connection : client.connections)
    {
        EXPECT_EQ(connection.malformed, 0u);
        for (const auto& channel : connection.channels)
        {
            for (const sCall& call : Data_Records(channel.second))
            {
                indices.push_back(call.index);
            }
        }
    }
    return indices;
}

// The server end answers nothing while deaf holds.
void Deaf_While(CK3ServerEnd& server, const std::atomic<bool>& deaf)
{
    server.Set_Answer_Override([&deaf](const uint8_t*, size_t) -> std::optional<std::vector<uint8_t>> {
        return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
    });
}

// What the server end got from its one client: every call taken arrives once, each thread's in the order it made
// them, numbers rising with the stream. chunks gets the chunks they came in.
void Expect_Calls_Arrived(CK3ServerEnd& server, const std::vector<std::vector<uint32_t>>& accepted, uint32_t total,
                          uint64_t* chunks = nullptr)
{
    auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    std::vector<uint8_t> stream;
    uint64_t chunk_count = 0;
    for (const auto& connection : clients[0].connections)
    {
        EXPECT_EQ(connection.malformed, 0u);
        chunk_count += connection.chunks;
        for (const auto& entry : connection.channels)
        {
            stream.insert(stream.end(), entry.second.begin(), entry.second.end());
        }
    }
    if (chunks)
    {
        *chunks = chunk_count;
    }
    const std::vector<sCall> calls = Data_Records(stream);
    ASSERT_EQ(calls.size(), total) << "every call taken arrives once";
    std::vector<std::vector<uint32_t>> arrived(accepted.size());
    for (size_t i = 0; i < calls.size(); ++i)
    {
        ASSERT_LT(calls[i].thread, accepted.size());
        arrived[calls[i].thread].push_back(calls[i].index);
        if (i)
        {
            EXPECT_GT(calls[i].sequence, calls[i - 1].sequence) << "numbers rise with the stream";
        }
    }
    for (size_t t = 0; t < accepted.size(); ++t)
    {
        EXPECT_EQ(arrived[t], accepted[t]) << "thread " << t << ": its calls in the order it made them";
    }
}

size_t Total(const std::map<uint32_t, std::vector<uint8_t>>& streams)
{
    size_t total = 0;
    for (const auto& entry : streams)
    {
        total += entry.second.size();
    }
    return total;
}
} // namespace

TEST(NetworkTrace, ChannelRecordsReachTheServerByteForByte)
{
    struct Case
    {
        const char* name;
        uint32_t faultPercent;
    };
    for (const Case& c : {Case{"clean", 0}, Case{"lossy", 5}})
    {
        SCOPED_TRACE(c.name);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        server.Set_Seed(21);
        CK3ServerEnd::sFaults faults;
        faults.dropPercent = c.faultPercent;
        faults.corruptPercent = c.faultPercent;
        faults.delayPercent = c.faultPercent;
        faults.delayMs = 20;
        server.Set_Incoming_Faults(faults);
        server.Set_Outgoing_Faults(faults);

        std::string address = "/K3.Addr=127.0.0.1";
        std::string port = "/K3.Port=" + std::to_string(server.Get_Port());
        char* arguments[] = {address.data(), port.data()};
        auto* tee = new CTeeClient(new CClZelmar(arguments, 2));
        ASSERT_EQ(tee->Get_Status(), 0u);
        IK3_Trace* trace = K3_Create_Trace(tee, "Net", nullptr);
        ASSERT_NE(trace, nullptr);
        trace->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        void* module = nullptr;
        trace->Register_Module("NetworkTrace", &module);
        trace->Register_Thread("Main", 0);
        const std::string longText(3000, 'x');
        for (int i = 0; i < 1500; i++)
        {
            if (i % 100 == 0)
            {
                K3_TRACE_INFO(trace, module, "long %d %s", i, longText.c_str());
            }
            else
            {
                K3_TRACE_WARNING(trace, module, "record %d of %s with %u", i, c.name, static_cast<unsigned>(i * 7));
            }
        }
        trace->Release();

        auto expected = tee->Streams();
        ASSERT_FALSE(expected.empty());
        // Every call went out: at least the long texts and a header per record.
        EXPECT_GT(Total(expected), size_t(15 * 3000 + 1500 * 8)) << Total(expected);
        EXPECT_TRUE(server.Wait_Until(
            [&](const CK3ServerEnd::tClients& clients) {
                if (clients.size() != 1 || clients[0]->connections.empty())
                {
                    return false;
                }
                return Total(clients[0]->connections.back().channels) >= Total(expected);
            },
            30000));
        server.Set_Incoming_Faults({});
        server.Set_Outgoing_Faults({});
        tee->Release();

        auto clients = server.Get_Clients();
        ASSERT_EQ(clients.size(), 1u);
        ASSERT_EQ(clients[0].connections.size(), 1u);
        const auto& got = clients[0].connections[0].channels;
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& entry : expected)
        {
            ASSERT_EQ(got.at(entry.first).size(), entry.second.size()) << "channel " << entry.first;
            EXPECT_TRUE(got.at(entry.first) == entry.second) << "channel " << entry.first;
        }
    }
}

TEST(NetworkTrace, CallsFromThreadsTakeTheRingsAndArriveOnceAndInOrder)
{
    struct Case
    {
        const char* name;
        uint32_t faultPercent;
        bool drop; // the server goes deaf until the connection drops, then comes back
    };
    constexpr uint32_t THREADS = 4;
    for (const Case& c : {Case{"clean", 0, false}, Case{"lossy", 5, false}, Case{"dropped", 0, true}})
    {
        SCOPED_TRACE(c.name);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        server.Set_Seed(9);
        CK3ServerEnd::sFaults faults;
        faults.dropPercent = c.faultPercent;
        faults.corruptPercent = c.faultPercent;
        faults.delayPercent = c.faultPercent;
        faults.delayMs = 20;
        server.Set_Incoming_Faults(faults);
        server.Set_Outgoing_Faults(faults);
        std::atomic<bool> deaf{false};
        Deaf_While(server, deaf);
        auto* sink = Sink_To(server.Get_Port());
        ASSERT_TRUE(sink->Connection_Wait(30000));
        ASSERT_NE(sink->Rings(), nullptr) << "trace calls go through the rings";
        IK3_Trace* trace = K3_Create_Trace(sink, "Rings", nullptr);
        ASSERT_NE(trace, nullptr);

        std::vector<std::vector<uint32_t>> accepted(THREADS);
        std::atomic<uint32_t> total{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < THREADS; ++t)
        {
            threads.emplace_back([&, t] {
                const uint32_t limit = c.drop ? UINT32_MAX : 3000;
                for (uint32_t i = 0; i < limit && !stop.load(); ++i)
                {
                    if (K3_TRACE_INFO(trace, nullptr, "n %u %u", t, i))
                    {
                        accepted[t].push_back(i);
                        total++;
                    }
                    if (c.drop)
                    {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                }
            });
        }
        if (c.drop)
        {
            sK3C_Status status{};
            EXPECT_TRUE(Wait_For([&] { return total.load() >= 400; }, 30000));
            deaf = true;
            EXPECT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
            deaf = false;
            EXPECT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && status.uConnected; }, 30000));
            const uint32_t back = total.load();
            EXPECT_TRUE(Wait_For([&] { return total.load() >= back + 400; }, 30000));
            stop = true;
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        trace->Release();
        sink->Release();

        uint64_t chunks = 0;
        ASSERT_NO_FATAL_FAILURE(Expect_Calls_Arrived(server, accepted, total.load(), &chunks));
        if (!c.drop && !c.faultPercent)
        {
            // Records of the channel share chunks as they share packets: a head per packet, not per record.
            EXPECT_LT(chunks * 10, total.load()) << chunks;
        }
    }
}

namespace
{
// Whether a thread of this process carries the name.
bool Has_Thread(const std::string& name)
{
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored))
    {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
        {
            return true;
        }
    }
    return false;
}
} // namespace

// Calls that come faster than the communication thread's pace make it lend the merging to a merger thread beside
// it; the records still arrive once and in order when the connection drops meanwhile or the sink ends at once, and
// the merger ends once the calls stop, or once the server reports packets lost.
TEST(NetworkTrace, FastCallsGetAMergerBesideTheSinkAndArriveOnceAndInOrder)
{
    enum eEnd
    {
        eRelease, // the sink is released while the merger runs
        eDrop,    // the server goes deaf until the connection drops, then comes back
        eQuiet,   // the calls stop, and the merger ends
        eLossy    // datagrams begin to get lost both ways, and the merger ends while the calls go on
    };
    struct Case
    {
        const char* name;
        eEnd end;
    };
    constexpr uint32_t THREADS = 4;
    for (const Case& c :
         {Case{"released", eRelease}, Case{"dropped", eDrop}, Case{"quiet", eQuiet}, Case{"lossy", eLossy}})
    {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Has_Thread("K3 merger"));
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        std::atomic<bool> deaf{false};
        Deaf_While(server, deaf);
        auto* sink = Sink_To(server.Get_Port());
        // Paces a sanitised build reaches: the calls below come at some 80 a millisecond at most.
        sink->Set_Helper_Pace(20, 5);
        ASSERT_TRUE(sink->Connection_Wait(30000));
        IK3_Trace* trace = K3_Create_Trace(sink, "Helper", nullptr);
        ASSERT_NE(trace, nullptr);

        std::vector<std::vector<uint32_t>> accepted(THREADS);
        std::atomic<uint32_t> total{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < THREADS; ++t)
        {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; !stop.load(); ++i)
                {
                    if (K3_TRACE_INFO(trace, nullptr, "n %u %u", t, i))
                    {
                        accepted[t].push_back(i);
                        total++;
                    }
                    if (i % 20 == 19)
                    {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        EXPECT_TRUE(Wait_For([] { return Has_Thread("K3 merger"); }, 30000)) << "no merger beside the sink";
        if (c.end == eDrop)
        {
            sK3C_Status status{};
            deaf = true;
            EXPECT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
            deaf = false;
            EXPECT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && status.uConnected; }, 30000));
            const uint32_t back = total.load();
            EXPECT_TRUE(Wait_For([&] { return total.load() >= back + 4000; }, 30000));
        }
        if (c.end == eLossy)
        {
            CK3ServerEnd::sFaults faults;
            faults.dropPercent = 5;
            server.Set_Incoming_Faults(faults);
            server.Set_Outgoing_Faults(faults);
            EXPECT_TRUE(Wait_For([] { return !Has_Thread("K3 merger"); }, 30000)) << "the merger outlived the losses";
        }
        stop = true;
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        if (c.end == eQuiet)
        {
            EXPECT_TRUE(Wait_For([] { return !Has_Thread("K3 merger"); }, 30000)) << "the merger outlived the calls";
        }
        trace->Release();
        sink->Close();
        EXPECT_FALSE(Has_Thread("K3 merger")) << "the sink ended with its merger still running";
        sK3C_Losses losses{};
        sink->Get_Losses(losses);
        EXPECT_EQ(losses.uExit_Left, 0u);
        EXPECT_EQ(losses.uDiscarded, 0u);
        sink->Release();

        ASSERT_NO_FATAL_FAILURE(Expect_Calls_Arrived(server, accepted, total.load()));
    }
}

// Calls the channel refuses before they reach the sink (no connection yet) are counted in the client's info, once:
// the sink's own counters see none of them.
TEST(NetworkTrace, CallsRefusedBeforeTheSinkAreCountedInItsInfoOnce)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true); // the sink's greeting goes unanswered until it drops
    auto* sink = Sink_To(server.Get_Port());
    IK3_Trace* trace = K3_Create_Trace(sink, "Refused", nullptr);
    ASSERT_NE(trace, nullptr);
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
    constexpr uint32_t CALLS = 7;
    for (uint32_t i = 0; i < CALLS; ++i)
    {
        EXPECT_FALSE(K3_TRACE_INFO(trace, nullptr, "n %u", i));
    }
    sK3C_Info info{};
    ASSERT_TRUE(sink->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Offline, CALLS);
    EXPECT_EQ(info.uRefused_Memory, 0u);
    trace->Release();
    sink->Release();
}

// Calls queued behind a ping the server never answers are kept over the drop for silence. The server that answers
// the next hello is a new one that never heard of the program: the trace channel's info record reaches it before
// any kept record, so it can store them, and each call arrives there once.
TEST(NetworkTrace, RecordsKeptOverASilenceDropReachANewServerBehindTheirChannelsInfo)
{
    auto first = std::make_unique<CK3ServerEnd>();
    ASSERT_TRUE(first->Start());
    const uint16_t port = first->Get_Port();
    std::atomic<bool> deaf{false};
    std::atomic<bool> pinged{false};
    first->Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if (!deaf.load())
        {
            return std::nullopt;
        }
        if ((K3Net::Read_U16(request + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK) == K3Net::ePing)
        {
            pinged = true;
        }
        return std::vector<uint8_t>{};
    });
    auto* sink = Sink_To(port);
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Trace* trace = K3_Create_Trace(sink, "Kept", nullptr);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(first->Wait_Until(
        [](const CK3ServerEnd::tClients& clients) {
            if (clients.size() != 1 || clients[0]->connections.empty())
            {
                return false;
            }
            const auto& channels = clients[0]->connections.back().channels;
            return !channels.empty() && !Data_Records(channels.begin()->second).empty();
        },
        30000));
    deaf = true;
    ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
    constexpr uint32_t CALLS = 30;
    for (uint32_t i = 1; i <= CALLS; ++i)
    {
        ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, i)) << i;
    }
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
    first.reset();
    CK3ServerEnd second;
    ASSERT_TRUE(second.Start(port));
    ASSERT_TRUE(sink->Connection_Wait(30000));
    const auto arrived = [&](const CK3ServerEnd::tClients& clients) {
        if (clients.size() != 1 || clients[0]->connections.empty())
        {
            return false;
        }
        const auto& channels = clients[0]->connections.back().channels;
        return !channels.empty() && Data_Records(channels.begin()->second).size() >= CALLS;
    };
    EXPECT_TRUE(second.Wait_Until(arrived, 30000));
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    trace->Release();
    sink->Release();

    const auto clients = second.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(clients[0].connections.size(), 1u);
    const auto& connection = clients[0].connections[0];
    EXPECT_EQ(connection.malformed, 0u);
    ASSERT_EQ(connection.channels.size(), 1u);
    const std::vector<uint8_t>& stream = connection.channels.begin()->second;
    ASSERT_GE(stream.size(), 4u);
    uint32_t head = 0;
    std::memcpy(&head, stream.data(), 4);
    EXPECT_EQ(head & 0x3FF, 0u) << "the stream opens with the channel's info record";
    EXPECT_EQ(head >> 10, 164u);
    std::vector<uint32_t> indices;
    for (const sCall& call : Data_Records(stream))
    {
        indices.push_back(call.index);
    }
    std::vector<uint32_t> expected(CALLS);
    for (uint32_t i = 0; i < CALLS; ++i)
    {
        expected[i] = i + 1;
    }
    EXPECT_EQ(indices, expected) << "each kept call once, in order";
    EXPECT_EQ(losses.uDiscarded, 0u) << "nothing discarded";
}

namespace
{
// The data records of a stream whose call site no description before them in the stream names.
size_t Calls_Without_Text(const std::vector<uint8_t>& stream)
{
    std::set<uint16_t> described;
    size_t without = 0;
    For_Each_Record(stream, [&](uint32_t header, const uint8_t* record, uint32_t size) {
        const uint32_t subtype = (header >> 5) & 0x1F;
        if ((header & 0x1F) != 0 || size < 6 || (subtype != 1 && subtype != 2))
        {
            return;
        }
        uint16_t id = 0;
        std::memcpy(&id, record + 4, sizeof(id));
        if (subtype == 1)
        {
            described.insert(id);
        }
        else
        {
            without += described.count(id) ? 0 : 1;
        }
    });
    return without;
}
} // namespace

// The server is restarted (a new one on the same port) while the program logs from several call sites: the records
// that the sink kept for the next connection, those the rings held and those logged later reach the new server each
// behind the description of its call site, from a live channel or one released meanwhile, whether the sink waited
// for a ping's answer (it keeps what it holds) or for a window's (the new server refuses it, and the sink gives that
// window up). Every call taken is stored or told.
TEST(NetworkTrace, ARestartedServerGetsEveryCallBehindItsCallSitesDescription)
{
    struct sCase
    {
        const char* name;
        bool window;    // the first server goes silent with a window out (else with a ping out)
        bool released;  // the channel is released before the new server answers
    };
    for (const sCase& c : {sCase{"a ping out, a live channel", false, false},
                           sCase{"a window out, a live channel", true, false},
                           sCase{"a ping out, the channel released", false, true},
                           sCase{"a window out, the channel released", true, true}})
    {
        SCOPED_TRACE(c.name);
        auto first = std::make_unique<CK3ServerEnd>();
        ASSERT_TRUE(first->Start());
        const uint16_t port = first->Get_Port();
        std::atomic<bool> deaf{false};
        std::atomic<bool> pinged{false};
        if (!c.window)
        {
            Deaf_From_Ping(*first, deaf, pinged);
        }
        auto* sink = Sink_To(port);
        ASSERT_TRUE(sink->Connection_Wait(30000));
        IK3_Trace* trace = K3_Create_Trace(sink, "Restarted", nullptr);
        ASSERT_NE(trace, nullptr);
        uint64_t taken = 0;
        uint32_t index = 0;
        // Three call sites, each described once on the first connection.
        const auto log = [&] {
            ++index;
            taken += K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, index) ? 1 : 0;
            taken += K3_TRACE_WARNING(trace, nullptr, "w %u %u", 0u, index) ? 1 : 0;
            taken += K3_TRACE_ERROR(trace, nullptr, "e %u %u", 0u, index) ? 1 : 0;
        };
        log();
        ASSERT_TRUE(first->Wait_Until([](const CK3ServerEnd::tClients& clients) { return First_Call_Arrived(clients); },
                                      30000));
        if (c.window)
        {
            first->Drop_Window_Answers(true);
        }
        else
        {
            ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
        }
        // Records the sink holds when the first server goes.
        for (uint32_t i = 0; i < 40; ++i)
        {
            log();
        }
        sK3C_Status status{};
        ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
        first.reset();
        if (c.released)
        {
            trace->Release();
        }
        CK3ServerEnd second;
        ASSERT_TRUE(second.Start(port));
        ASSERT_TRUE(sink->Connection_Wait(30000));
        if (!c.released)
        {
            // Records logged once the new server is there.
            for (uint32_t i = 0; i < 40; ++i)
            {
                log();
            }
        }
        sK3C_Losses losses{};
        const auto stored = [&](const CK3ServerEnd::tClients& clients) {
            sink->Get_Losses(losses);
            return Data_Records_Arrived(clients, taken - 3 - losses.uMaybe_Stored - losses.uDiscarded);
        };
        EXPECT_TRUE(second.Wait_Until(stored, 30000));
        if (!c.released)
        {
            trace->Release();
        }
        sink->Release();

        const auto clients = second.Get_Clients();
        ASSERT_EQ(clients.size(), 1u);
        size_t arrived = 0;
        for (const auto& connection : clients[0].connections)
        {
            EXPECT_EQ(connection.malformed, 0u);
            for (const auto& channel : connection.channels)
            {
                arrived += Data_Records(channel.second).size();
                EXPECT_EQ(Calls_Without_Text(channel.second), 0u) << "every call behind its call site's description";
            }
        }
        EXPECT_GT(arrived, 0u);
        EXPECT_EQ(arrived + 3 + losses.uMaybe_Stored + losses.uDiscarded, taken) << "every call stored or told";
        EXPECT_EQ(losses.uDiscarded, 0u) << "the new server stores whatever the sink kept for it";
    }
}

// One channel closes while another's records fill the pool behind an unanswered window and wait in a ring: the
// closing channel waits for them to go out, holding the channels' lock, and then the connection drops. The sink's
// thread must not wait for that lock to tell the channels of the drop: it has to go on asking for its window, so
// that the connection comes back and the records go out. Every call the other channel took arrives once, in order.
TEST(NetworkTrace, AChannelClosingWhileTheConnectionDropsLetsItComeBackAndLosesNothing)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    Deaf_While(server, deaf);
    auto* sink = Sink_To(server.Get_Port());
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Trace* kept = K3_Create_Trace(sink, "Kept", nullptr);
    IK3_Trace* closing = K3_Create_Trace(sink, "Closing", nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(closing, nullptr);
    std::vector<uint32_t> taken;
    ASSERT_TRUE(K3_TRACE_INFO(kept, nullptr, "n %u %u", 0u, 0u));
    taken.push_back(0);
    ASSERT_TRUE(server.Wait_Until([](const CK3ServerEnd::tClients& clients) { return !clients.empty(); }, 30000));
    deaf = true;
    // More than the pool and a ring hold: the pool fills behind the unanswered window, the ring behind the pool.
    for (uint32_t i = 1; i <= 200000; ++i)
    {
        if (K3_TRACE_INFO(kept, nullptr, "n %u %u", 0u, i))
        {
            taken.push_back(i);
        }
    }
    std::thread close([&] { closing->Release(); });
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
    deaf = false;
    close.join();
    const auto arrived = [&](const CK3ServerEnd::tClients& c) { return Data_Records_Arrived(c, taken.size()); };
    EXPECT_TRUE(server.Wait_Until(arrived, 30000));
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    kept->Release();
    sink->Release();
    const auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    const std::vector<uint32_t> indices = Arrived_Indices(clients[0]);
    EXPECT_GT(taken.size(), 1000u);
    EXPECT_TRUE(indices == taken) << indices.size() << " of " << taken.size() << " calls arrived";
    EXPECT_EQ(losses.uDiscarded + losses.uExit_Left, 0u);
}

namespace
{
// A program whose server went away while it logged: a sink with the options given and one trace channel whose calls
// filled the pool and the rings while the server answered nothing, until the sink dropped the connection.
struct sAway
{
    std::atomic<bool> deaf{false}; // before the server, whose thread reads it until the server ends
    CK3ServerEnd server;
    CClZelmar* sink = nullptr;
    IK3_Trace* trace = nullptr;
    std::vector<uint32_t> taken; // the indices of the calls taken
    // When the server went away, and when the calls it never confirmed were all taken.
    std::chrono::steady_clock::time_point gone;
    std::chrono::steady_clock::time_point logged;
};

void Log_Until_Away(sAway& away, std::vector<std::string> options)
{
    ASSERT_TRUE(away.server.Start());
    Deaf_While(away.server, away.deaf);
    away.sink = Sink_To(away.server.Get_Port(), std::move(options));
    ASSERT_TRUE(away.sink->Connection_Wait(30000));
    away.trace = K3_Create_Trace(away.sink, "Away", nullptr);
    ASSERT_NE(away.trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(away.trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(away.server.Wait_Until(First_Call_Arrived, 30000));
    away.gone = std::chrono::steady_clock::now();
    away.deaf = true;
    uint64_t refused = 0;
    away.taken = {0};
    const std::vector<uint32_t> more = Log_Until_Full(away.trace, 1, refused);
    away.logged = std::chrono::steady_clock::now();
    away.taken.insert(away.taken.end(), more.begin(), more.end());
    ASSERT_GT(away.taken.size(), 1000u);
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return away.sink->Get_Status(&status) && !status.uConnected; }, 30000));
}
} // namespace

// A channel closes while the server is away, with a frame pending (a thread registered meanwhile): its close returns
// at once, leaving its records, the frame and the close to the communication thread, which keeps them for the
// server's return. Once the server answers again, the closed channel's stream is described anew, the rings hand its
// records over and the close goes behind them: every call taken is delivered once and in order.
TEST(NetworkTrace, AChannelClosedWhileTheServerIsAwayReturnsAtOnceAndDeliversEverythingOnItsReturn)
{
    constexpr int64_t TIMEOUT_MS = 15000;
    sAway away;
    ASSERT_NO_FATAL_FAILURE(Log_Until_Away(away, {"/K3.Eto=15"}));
    // Its record waits for the connection: the close hands it over with the close.
    EXPECT_EQ(away.trace->Register_Thread("Late", 0), 1);
    const auto start = std::chrono::steady_clock::now();
    away.trace->Release();
    EXPECT_LT(Milliseconds_Since(start), TIMEOUT_MS / 10) << "the close waited for the server";
    away.deaf = false;
    const auto arrived = [&](const CK3ServerEnd::tClients& c) { return Data_Records_Arrived(c, away.taken.size()); };
    EXPECT_TRUE(away.server.Wait_Until(arrived, 30000));
    sK3C_Losses losses{};
    away.sink->Get_Losses(losses);
    away.sink->Release();
    const auto clients = away.server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    const std::vector<uint32_t> indices = Arrived_Indices(clients[0]);
    EXPECT_TRUE(indices == away.taken) << indices.size() << " of " << away.taken.size() << " calls arrived";
    EXPECT_EQ(uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped, 0u);
}

// A program ends while its server is gone, or was never there, its channels' records still in the rings: the channels'
// releases return at once, whichever the program releases first (the channels hold the client: released first, the
// client's reference is not its last, and the last channel's release is the exit), one channel or eight, and the
// program ends one exit time-out after its exit began. Never one before it, nor one a channel.
TEST(NetworkTrace, ChannelsOfAProgramWithoutItsServerReturnAtOnceAndOnlyTheExitWaits)
{
    constexpr int64_t TIMEOUT_MS = 2000;
    // What the exit may take past its exit time-out, and a channel's release at most, on a loaded machine; the tight
    // figures are the benchmarks'.
    constexpr int64_t SLACK_MS = 2000;
    constexpr int64_t RETURN_MS = 1000;
    struct sCase
    {
        const char* name;
        bool never_there;
        uint32_t channels;
        bool client_first;
    };
    const sCase cases[] = {{"gone, one channel, channels first", false, 1, false},
                           {"gone, one channel, client first", false, 1, true},
                           {"gone, eight channels, channels first", false, 8, false},
                           {"gone, eight channels, client first", false, 8, true},
                           {"never there, one channel, channels first", true, 1, false},
                           {"never there, eight channels, client first", true, 8, true}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        sAway away;
        std::vector<IK3_Trace*> traces;
        if (c.never_there)
        {
            away.sink = Sink_To(Free_Port(), {"/K3.Eto=2"});
            ASSERT_NE(away.sink, nullptr);
            traces.push_back(K3_Create_Trace(away.sink, "Alone", nullptr));
        }
        else
        {
            ASSERT_NO_FATAL_FAILURE(Log_Until_Away(away, {"/K3.Eto=2"}));
            traces.push_back(away.trace);
        }
        while (traces.size() < c.channels)
        {
            traces.push_back(K3_Create_Trace(away.sink, ("More" + std::to_string(traces.size())).c_str(), nullptr));
        }
        // Taken while the sink still counted itself connected (a channel made later, on a sink offline, takes none).
        uint64_t taken = away.taken.size();
        for (IK3_Trace* trace : traces)
        {
            ASSERT_NE(trace, nullptr);
            for (uint32_t i = 0; i < 200; ++i)
            {
                taken += K3_TRACE_INFO(trace, nullptr, "n %u %u", 7u, i) ? 1 : 0;
            }
        }
        ASSERT_GT(taken, 0u);
        IK3_Client* const sink = away.sink;
        if (c.client_first)
        {
            sink->Release();
        }
        // Every channel's release but the exit's returns without waiting for the sink.
        auto exit_start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < traces.size(); ++i)
        {
            const bool exit = c.client_first && i + 1 == traces.size();
            const auto start = std::chrono::steady_clock::now();
            if (exit)
            {
                exit_start = start;
            }
            traces[i]->Release();
            if (!exit)
            {
                EXPECT_LT(Milliseconds_Since(start), RETURN_MS) << "channel " << i << "'s release waited";
            }
        }
        if (!c.client_first)
        {
            exit_start = std::chrono::steady_clock::now();
            sink->Release();
        }
        const int64_t exit_ms = Milliseconds_Since(exit_start);
        EXPECT_GE(exit_ms, TIMEOUT_MS * 9 / 10) << "the exit gave up before its time-out";
        EXPECT_LT(exit_ms, TIMEOUT_MS + SLACK_MS) << "the exit waited past its time-out";
        away.deaf = false;
    }
}

// Channels made, logged to and released by the thousand while the server is away: each release returns at once and
// frees its slot, its stream kept by the sink until its close goes, the next channel of the slot behind it, so that no
// channel is ever refused for a closed one. The server back, the exit delivers what was kept: every call taken is
// stored or told, once.
TEST(NetworkTrace, ChannelsMadeAndReleasedByTheThousandWhileTheServerIsAwayAreNeverRefused)
{
    constexpr uint32_t CHANNELS = 1000;
    constexpr uint32_t CALLS = 20;
    constexpr int64_t RETURN_MS = 1000;
    std::atomic<bool> deaf{false};
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    Deaf_While(server, deaf);
    CClZelmar* sink = Sink_To(server.Get_Port(), {"/K3.Eto=2"});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    deaf = true;
    uint64_t taken = 0;
    int64_t slowest = 0;
    for (uint32_t c = 0; c < CHANNELS; ++c)
    {
        if (c == CHANNELS / 2)
        {
            // The second half once the sink called the connection lost: their closes all wait for the server.
            sK3C_Status status{};
            ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
        }
        IK3_Trace* trace = K3_Create_Trace(sink, ("Brief" + std::to_string(c)).c_str(), nullptr);
        ASSERT_NE(trace, nullptr) << "channel " << c << " refused (last error " << K3_Last_Error() << ")";
        for (uint32_t i = 0; i < CALLS; ++i)
        {
            taken += K3_TRACE_INFO(trace, nullptr, "n %u %u", c, i) ? 1 : 0;
        }
        const auto start = std::chrono::steady_clock::now();
        trace->Release();
        slowest = std::max(slowest, Milliseconds_Since(start));
        ASSERT_LT(slowest, RETURN_MS) << "channel " << c << "'s release waited for the server";
    }
    ASSERT_GT(taken, 0u);
    EXPECT_TRUE(sink->Rings()->Closes_Pending()) << "the closed channels' closes wait for the server";
    deaf = false;
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && status.uConnected; }, 30000));
    EXPECT_TRUE(Wait_For([&] { return !sink->Rings()->Closes_Pending(); }, 30000)) << "a close never went";
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    sink->Close();
    ASSERT_EQ(K3_Get_Losses(sink, &losses), 1);
    sink->Release();
    std::set<std::pair<uint32_t, uint32_t>> stored;
    for (const auto& client : server.Get_Clients())
    {
        for (const auto& connection : client.connections)
        {
            for (const auto& channel : connection.channels)
            {
                for (const sCall& call : Data_Records(channel.second))
                {
                    stored.insert({call.thread, call.index});
                }
            }
        }
    }
    const uint64_t told = uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped + losses.uMaybe_Stored;
    EXPECT_EQ(stored.size() + told, taken)
        << "stored " << stored.size() << ", told " << told << " (given up with a closed stream " << losses.uDropped
        << "), taken " << taken;
}

// A program ends while its server is gone, its channel closing on one thread while the sink closes on another: both
// ask the communication thread, which drains the rings between its turns at the network, and it alone gives their
// records up when the sink's clock says so; both closes end within one exit time-out, and every call taken and
// never confirmed is told.
TEST(NetworkTrace, ClosesOnAServerGoneAreDrainedAndGivenUpByTheCommunicationThreadAlone)
{
    constexpr int64_t TIMEOUT_MS = 2000;
    sAway away;
    ASSERT_NO_FATAL_FAILURE(Log_Until_Away(away, {"/K3.Eto=2"}));
    std::vector<std::string> gave_up_on;
    const auto start = std::chrono::steady_clock::now();
    {
        K3Test::CGive_Up_Notes notes;
        ASSERT_GT(away.sink->Rings()->Used_Bytes(), 0u) << "the rings hold records for the closes";
        std::thread channel([&] { away.trace->Release(); });
        away.sink->Close();
        channel.join();
        gave_up_on = notes.Names();
    }
    // Both count from about when they began together; a loaded machine may take a second or two more.
    EXPECT_GE(Milliseconds_Since(start), TIMEOUT_MS * 9 / 10) << "the closes gave up before their time-out";
    EXPECT_LT(Milliseconds_Since(start), TIMEOUT_MS + 2000) << "one exit time-out for both closes";
    EXPECT_FALSE(gave_up_on.empty()) << "the rings' records were given up";
    for (const std::string& name : gave_up_on)
    {
        EXPECT_EQ(name, "K3 net comm") << "given up on a closing thread";
    }
    EXPECT_EQ(away.sink->Rings()->Used_Bytes(), 0u);
    sK3C_Losses losses{};
    away.sink->Get_Losses(losses);
    // The first call arrived before the server went.
    EXPECT_EQ(uint64_t(losses.uExit_Left) + losses.uDropped + losses.uMaybe_Stored + losses.uDiscarded,
              away.taken.size() - 1);
    away.sink->Release();
    away.deaf = false;
}

// A full sink refuses a frame of the channel's own (a thread's record, queued before the next call) and then the
// calls behind it: Get_Info counts the calls answered FALSE, not the frame. The frame's drain, whose caller holds the
// channel's lock, drops nothing, however short the exit time-out: what the rings hold waits for the server, and
// arrives once it answers again, the frame ahead of the next call.
TEST(NetworkTrace, OwnFramesAFullSinkRefusesCountNoCallAndTheirDrainsDropNothing)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    Deaf_While(server, deaf);
    auto* sink = Sink_To(server.Get_Port(), {"/K3.Eto=0"});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Trace* trace = K3_Create_Trace(sink, "Full", nullptr);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(server.Wait_Until(First_Call_Arrived, 30000));
    deaf = true;
    uint64_t refused = 0;
    // A long run of refusals: the pool is full, not only a ring the sink's thread has not drained yet.
    std::vector<uint32_t> taken{0};
    const std::vector<uint32_t> more = Log_Until_Full(trace, 1, refused, 4000);
    taken.insert(taken.end(), more.begin(), more.end());
    ASSERT_GT(taken.size(), 1000u);
    EXPECT_EQ(trace->Register_Thread("Late", 0), 1);
    for (uint32_t i = 0; i < 3; ++i)
    {
        const bool answered = K3_TRACE_INFO(trace, nullptr, "n %u %u", 1u, i) != 0;
        EXPECT_FALSE(answered) << "the thread's record waits before every later call";
        refused += answered ? 0 : 1;
    }
    sK3C_Info info{};
    ASSERT_TRUE(sink->Get_Info(&info));
    EXPECT_EQ(uint64_t(info.uRefused_Memory) + info.uRefused_Offline + info.uRefused_Argument, refused);
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    ASSERT_EQ(K3_Get_Losses(sink, &losses), 1);
    EXPECT_EQ(losses.uSize, sizeof(losses));
    EXPECT_EQ(uint64_t(losses.uDropped) + losses.uExit_Left + losses.uDiscarded, 0u) << "nothing given up";
    // A caller built before the field existed gets the fields it knows.
    sK3C_Losses older{};
    older.uSize = offsetof(sK3C_Losses, uDropped);
    older.uDropped = 77;
    ASSERT_EQ(K3_Get_Losses(sink, &older), 1);
    EXPECT_EQ(older.uDropped, 77u);
    deaf = false;
    // The frame and every call taken go once the server answers; a call after them is taken again.
    const uint32_t last = 1000000;
    EXPECT_TRUE(Wait_For([&] { return K3_TRACE_INFO(trace, nullptr, "n %u %u", 2u, last) != 0; }, 30000));
    const auto arrived = [&](const CK3ServerEnd::tClients& c) { return Data_Records_Arrived(c, taken.size() + 1); };
    EXPECT_TRUE(server.Wait_Until(arrived, 30000));
    trace->Release();
    ASSERT_EQ(K3_Get_Losses(sink, &losses), 1);
    sink->Release();
    const auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    std::vector<uint32_t> indices = Arrived_Indices(clients[0]);
    ASSERT_FALSE(indices.empty());
    EXPECT_EQ(indices.back(), last);
    indices.pop_back();
    EXPECT_TRUE(indices == taken) << indices.size() << " of " << taken.size() << " calls arrived";
    EXPECT_EQ(uint64_t(losses.uDropped) + losses.uExit_Left + losses.uDiscarded, 0u);
}

// Records of one channel fill the pool behind a ping the server never answers, and the rings behind the pool; the
// connection drops and keeps them. Another channel closes meanwhile: its last records wait for the connection.
// The connection comes back while the channel closes: the channels hear of it (the closing one too), describe their
// streams again, and every call taken arrives once, in order, with nothing lost.
TEST(NetworkTrace, AChannelClosingWhileTheConnectionComesBackLetsTheChannelsHearOfItAndLosesNothing)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    std::atomic<bool> pinged{false};
    Deaf_From_Ping(server, deaf, pinged);
    auto* sink = Sink_To(server.Get_Port());
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Trace* kept = K3_Create_Trace(sink, "Kept", nullptr);
    IK3_Trace* closing = K3_Create_Trace(sink, "Closing", nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(closing, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(kept, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(server.Wait_Until(First_Call_Arrived, 30000));
    ASSERT_TRUE(Wait_For([&] { return deaf.load(); }, 30000));
    uint64_t refused = 0;
    std::vector<uint32_t> taken{0};
    const std::vector<uint32_t> more = Log_Until_Full(kept, 1, refused);
    taken.insert(taken.end(), more.begin(), more.end());
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
    std::thread close([&] { closing->Release(); });
    deaf = false;
    close.join();
    const auto arrived = [&](const CK3ServerEnd::tClients& c) { return Data_Records_Arrived(c, taken.size()); };
    EXPECT_TRUE(server.Wait_Until(arrived, 30000));
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    kept->Release();
    sink->Release();
    const auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    const std::vector<uint32_t> indices = Arrived_Indices(clients[0]);
    EXPECT_TRUE(indices == taken) << indices.size() << " of " << taken.size() << " calls arrived";
    EXPECT_EQ(uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped, 0u);
}

// The sink closes while the server is away: its channels' closes wait for it, and the server answers again; the
// channels send their close and hear that the sink is gone. The sink still delivers what it kept: a closed channel
// hears nothing of it (it would describe its stream again, and the server open a stream that never gets a record).
TEST(NetworkTrace, ChannelsTheSinksCloseFlushedHearOfNoConnectionAfterwards)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    std::atomic<bool> pinged{false};
    Deaf_From_Ping(server, deaf, pinged);
    auto* sink = Sink_To(server.Get_Port());
    ASSERT_TRUE(sink->Connection_Wait(30000));
    // Every status the channel heard, and from which thread.
    struct sHeard
    {
        std::mutex mutex;
        std::vector<std::pair<uint32_t, std::thread::id>> statuses;
    } heard;
    stTrace_Conf conf{};
    conf.pContext = &heard;
    conf.pConnection = [](void* context, uint32_t connected) {
        auto* record = static_cast<sHeard*>(context);
        std::lock_guard<std::mutex> guard(record->mutex);
        record->statuses.emplace_back(connected, std::this_thread::get_id());
    };
    IK3_Trace* trace = K3_Create_Trace(sink, "Closed", &conf);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(server.Wait_Until(First_Call_Arrived, 30000));
    ASSERT_TRUE(Wait_For([&] { return deaf.load(); }, 30000));
    constexpr uint32_t CALLS = 30;
    for (uint32_t i = 1; i <= CALLS; ++i)
    {
        ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, i)) << i;
    }
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
    std::thread close([&] { sink->Close(); });
    const std::thread::id closer = close.get_id();
    // The channel's close waits for the server it found away; the server answers again.
    ASSERT_TRUE(Wait_For([&] { return sink->Rings()->Verdicts_Asked() != 0u; }, 30000));
    deaf = false;
    // The close told the channel that the sink is gone: from here on it hears nothing.
    size_t told = 0;
    ASSERT_TRUE(Wait_For(
        [&] {
            std::lock_guard<std::mutex> guard(heard.mutex);
            told = heard.statuses.size();
            return told && heard.statuses.back().second == closer && heard.statuses.back().first == 0;
        },
        30000));
    close.join();
    {
        std::lock_guard<std::mutex> guard(heard.mutex);
        EXPECT_EQ(heard.statuses.size(), told) << "nothing told after the close";
    }
    const auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_GE(clients[0].connections.size(), 2u) << "the sink greeted again to deliver what it kept";
    const auto& last = clients[0].connections.back();
    size_t calls = 0;
    for (const auto& channel : last.channels)
    {
        calls += Data_Records(channel.second).size();
        uint32_t head = 0;
        uint32_t tail = 0;
        ASSERT_GE(channel.second.size(), 4u);
        std::memcpy(&head, channel.second.data(), 4);
        std::memcpy(&tail, channel.second.data() + channel.second.size() - 4, 4);
        EXPECT_EQ(head & 0x3FF, 0u) << "the closing channel described its stream again, its records behind";
        EXPECT_EQ(tail, K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4)) << "and closed it";
    }
    EXPECT_EQ(calls, CALLS) << "what the sink kept over the drop arrives";
    trace->Release();
    sink->Release();
}

// The sink closes with its channel open while the server is away and the pool and the rings are full: the channel's
// last records, the rings' drain and the delivery share one exit time-out, and every call taken that the server
// never confirmed counts as left at it.
TEST(NetworkTrace, TheSinksCloseLastsOneExitTimeOutAndCountsWhatItLeft)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    std::atomic<bool> pinged{false};
    Deaf_From_Ping(server, deaf, pinged);
    constexpr uint32_t TIMEOUT_MS = 2000;
    auto* sink = Sink_To(server.Get_Port(), {"/K3.Eto=2"});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Trace* trace = K3_Create_Trace(sink, "Left", nullptr);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(server.Wait_Until(First_Call_Arrived, 30000));
    ASSERT_TRUE(Wait_For([&] { return deaf.load(); }, 30000));
    uint64_t refused = 0;
    const std::vector<uint32_t> taken = Log_Until_Full(trace, 1, refused);
    ASSERT_GT(taken.size(), 1000u);
    const auto start = std::chrono::steady_clock::now();
    sink->Close();
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(spent, TIMEOUT_MS * 7 / 4) << "one exit time-out, not one per drain";
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    EXPECT_EQ(losses.uExit_Left, taken.size()) << "each call taken after the last answer, once";
    EXPECT_EQ(losses.uDropped, 0u);
    EXPECT_EQ(losses.uDiscarded, 0u);
    deaf = false;
    trace->Release();
    sink->Release();
}

// A program ends while its server is there but keeps nothing of it (it refuses every window), or while its server
// went silent: its standard error tells every record its calls took and never delivered, by cause.
TEST(NetworkTrace, AProgramThatEndsTellsOnStandardErrorEveryRecordItTookAndNeverDelivered)
{
    struct sCase
    {
        const char* name;
        bool refuse; // else silent once greeted
    };
    const sCase cases[] = {{"refused", true}, {"silent", false}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        const bool refuse = c.refuse;
        server.Set_Answer_Override([refuse](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
            const uint16_t type = Packet_Type(request);
            if (type == K3Net::eHello)
            {
                return std::nullopt;
            }
            if (!refuse || type != K3Net::eData_Window)
            {
                return refuse ? std::nullopt : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
            }
            CTPAcknowledgment ack;
            ack.Set_Answer(K3Net::Read_U32(request + K3Net::OFFSET_ID), 0);
            ack.Finalize(1, K3Net::Read_U16(request + K3Net::OFFSET_CLIENT));
            return std::vector<uint8_t>(ack.Get_Buffer(), ack.Get_Buffer() + ack.Get_Size());
        });
        CTempFolder folder;
        const std::string out = folder / "out";
        const std::string err = folder / "err";
        std::vector<std::string> arguments{K3_NETWORK_EXIT_CHILD, std::to_string(server.Get_Port()), "1", "2000"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
        {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0)
        {
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        if (!Wait_For([&] { return waitpid(child, &status, WNOHANG) == child; }, 120000))
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto read_all = [](const std::string& path) {
            std::ifstream file(path);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        };
        const std::string said = read_all(out);
        const std::string told = read_all(err);
        unsigned long long taken = 0;
        ASSERT_EQ(std::sscanf(said.c_str(), "taken %llu", &taken), 1) << said;
        ASSERT_GT(taken, 0u);
        const size_t at = told.find("K3: ");
        ASSERT_NE(at, std::string::npos) << told;
        unsigned long long all = 0;
        unsigned discarded = 0;
        unsigned left = 0;
        unsigned timeout = 0;
        unsigned dropped = 0;
        unsigned maybe = 0;
        // Nothing lost for certain reads as such, not as a count of losses.
        if (std::sscanf(told.c_str() + at,
                        "K3: every record taken was delivered or may have been stored: %u may have been stored (sent, "
                        "never confirmed)",
                        &maybe) == 1)
        {
            EXPECT_GT(maybe, 0u) << told;
        }
        else
        {
            ASSERT_GE(std::sscanf(told.c_str() + at,
                                  "K3: %llu records taken were not delivered: %u discarded by a reset, %u left at the "
                                  "exit time-out (%u ms), %u dropped by a drain; %u more may have been stored (sent, "
                                  "never confirmed)",
                                  &all, &discarded, &left, &timeout, &dropped, &maybe),
                      5)
                << told;
            EXPECT_GT(all, 0u) << told;
            EXPECT_EQ(timeout, 1000u);
        }
        // Records of the windows a reset answered, or still unanswered at the exit time-out, are told apart: the
        // program cannot know what the server took of them.
        EXPECT_EQ(all + maybe, taken) << "the server kept none of them";
        EXPECT_EQ(all, uint64_t(discarded) + left + dropped);
        if (c.refuse)
        {
            EXPECT_GT(discarded + maybe, 0u);
        }
        else
        {
            EXPECT_EQ(discarded, 0u);
        }
    }
}

namespace
{
// A sink whose server fell deaf once the channel's first call arrived, its rings then filled by the calls that
// followed: a long run of refusals, the sink's thread finding no buffer for what the rings hold.
struct sDeaf_Full
{
    CK3ServerEnd server;
    std::atomic<bool> deaf{false};
    CClZelmar* sink = nullptr;
    IK3_Trace* trace = nullptr;
    sK3C_Status before{}; // the connection as the server fell deaf
    ~sDeaf_Full()
    {
        deaf = false;
        if (trace)
        {
            trace->Release();
        }
        if (sink)
        {
            sink->Release();
        }
    }
};

void Fill_While_Deaf(sDeaf_Full& full, const char* channel, uint32_t refusals = 4000, size_t taken_at_least = 1000)
{
    ASSERT_TRUE(full.server.Start());
    Deaf_While(full.server, full.deaf);
    full.sink = Sink_To(full.server.Get_Port());
    ASSERT_TRUE(full.sink->Connection_Wait(30000));
    full.trace = K3_Create_Trace(full.sink, channel, nullptr);
    ASSERT_NE(full.trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(full.trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(full.server.Wait_Until(First_Call_Arrived, 30000));
    ASSERT_TRUE(full.sink->Get_Status(&full.before));
    full.deaf = true;
    uint64_t refused = 0;
    ASSERT_GE(Log_Until_Full(full.trace, 1, refused, refusals).size(), taken_at_least);
}
} // namespace

// While the sink cannot take the rings' records (its buffers wait for the server's answers, then its connection is
// down), the callers do not wake its thread: a wake would find nothing to do, and costs each call a system call.
TEST(NetworkTrace, CallsOnFullRingsDoNotWakeASinkThatCannotTakeTheirRecords)
{
    sDeaf_Full full;
    ASSERT_NO_FATAL_FAILURE(Fill_While_Deaf(full, "Waiting"));
    // Each refused call pauses and, before, woke the thread whenever it had gone back to sleep.
    const uint64_t before = full.sink->Get_Wakes();
    for (uint32_t i = 0; i < 2000; ++i)
    {
        EXPECT_FALSE(K3_TRACE_INFO(full.trace, nullptr, "n %u %u", 1u, i));
    }
    EXPECT_LE(full.sink->Get_Wakes() - before, 2u);
}

// Calls wait for the merge only where that makes room: not while the sink's buffers wait for a server that stopped
// answering, whose cores spinning callers would take (before, they waited until the connection dropped).
TEST(NetworkTrace, CallersKeepNoPaceWhileTheBuffersWaitForASilentServer)
{
    sDeaf_Full full;
    ASSERT_NO_FATAL_FAILURE(Fill_While_Deaf(full, "Pace"));
    CClZelmar* sink = full.sink;
    // Within the second of silence before the connection counts as lost (offline, the pace is not kept either).
    const auto connected = [sink] {
        sK3C_Status status{};
        return sink->Get_Status(&status) && status.uConnected;
    };
    bool seen_online = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen_online && connected() && std::chrono::steady_clock::now() < until)
    {
        seen_online = !sink->Callers_Keep_Pace() && connected();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(seen_online) << "the pace was still kept for a silent server when the connection dropped";

    full.deaf = false;
    EXPECT_TRUE(Wait_For([&] { return sink->Callers_Keep_Pace(); }, 30000)) << "kept again once it answers";
}

namespace
{
// Where a program's connection drops or its server stalls, for the table below.
enum class eStall
{
    Before_Last_Call, // the server goes silent while the threads log, long enough for a drop, and comes back
    Channel_Close,    // it goes silent as the channel closes, and comes back while the close waits for it
    Client_Close,     // it goes silent as the client closes, and comes back while the client waits for it
    Slow_Server,      // it answers every request late, all along
    Caller_Stopped    // a caller stops in the middle of a call for 2 s, as a thread that lost its processor
};

constexpr uint32_t STALL_THREADS = 2;
constexpr uint32_t STALL_CALLS = 10000;
thread_local uint32_t t_uStall_Calls = 0;
std::atomic<bool> g_bStop_Caller{false};

// The test hook: the first logging thread stops once, in the middle of its 1000th call.
void Stop_In_Call()
{
    if (g_bStop_Caller.load() && ++t_uStall_Calls == 1000)
    {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}
} // namespace

// Wherever the connection drops or the server stalls, a program stores every call it took, once and in order, gives
// up nothing while its server answers, and ends within its exit time-out of its last call.
TEST(NetworkTrace, EveryCallTakenIsStoredWhereverTheServerStallsAndTheProgramEndsInItsTimeOut)
{
    constexpr int64_t TIMEOUT_MS = 5000;
    struct sCase
    {
        const char* name;
        eStall stall;
    };
    const sCase cases[] = {{"silent before the last call", eStall::Before_Last_Call},
                           {"silent during the channel's close", eStall::Channel_Close},
                           {"silent during the client's close", eStall::Client_Close},
                           {"answering slowly", eStall::Slow_Server},
                           {"a caller stopped in its call", eStall::Caller_Stopped}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::atomic<bool> deaf{false};
        std::atomic<bool> slow{c.stall == eStall::Slow_Server};
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        server.Set_Answer_Override([&](const uint8_t*, size_t) -> std::optional<std::vector<uint8_t>> {
            if (slow.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
        });
        CClZelmar* sink = Sink_To(server.Get_Port(), {"/K3.Eto=5"});
        ASSERT_TRUE(sink->Connection_Wait(30000));
        IK3_Trace* trace = K3_Create_Trace(sink, "Stalls", nullptr);
        ASSERT_NE(trace, nullptr);
        const auto connected = [&](bool up) {
            sK3C_Status status{};
            return Wait_For([&] { return sink->Get_Status(&status) && (status.uConnected != 0) == up; }, 30000);
        };
        // Each thread logs its calls, the first half, then (when the server goes silent before the last call) the
        // rest once the connection dropped and came back.
        std::vector<std::vector<uint32_t>> taken(STALL_THREADS);
        g_bStop_Caller = c.stall == eStall::Caller_Stopped;
        CThread_Rings::s_pIn_Call = &Stop_In_Call;
        std::atomic<uint32_t> halves{0};
        std::atomic<bool> resume{c.stall != eStall::Before_Last_Call};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < STALL_THREADS; ++t)
        {
            threads.emplace_back([&, t] {
                t_uStall_Calls = t == 0 ? 0 : UINT32_MAX / 2; // only the first thread stops
                for (uint32_t i = 0; i < STALL_CALLS; ++i)
                {
                    if (i == STALL_CALLS / 2)
                    {
                        ++halves;
                        while (!resume.load())
                        {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    }
                    if (K3_TRACE_INFO(trace, nullptr, "n %u %u", t, i))
                    {
                        taken[t].push_back(i);
                    }
                    if (i % 64 == 0)
                    {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        if (c.stall == eStall::Before_Last_Call)
        {
            ASSERT_TRUE(Wait_For([&] { return halves.load() == STALL_THREADS; }, 30000));
            deaf = true;
            ASSERT_TRUE(connected(false));
            deaf = false;
            ASSERT_TRUE(connected(true));
            resume = true;
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        CThread_Rings::s_pIn_Call = nullptr;
        const auto last_call = std::chrono::steady_clock::now();
        // The server goes silent, long enough for a drop, as the channel (or the client) closes, and answers again
        // once the close returned (a channel's) or found it away (the client's).
        const auto silent_while = [&](const std::function<void()>& close) {
            deaf = true;
            EXPECT_TRUE(connected(false));
            const uint32_t asked = sink->Rings()->Verdicts_Asked();
            std::atomic<bool> closed{false};
            std::thread closing([&] {
                close();
                closed = true;
            });
            EXPECT_TRUE(Wait_For([&] { return closed.load() || sink->Rings()->Verdicts_Asked() != asked; }, 30000));
            deaf = false;
            closing.join();
        };
        if (c.stall == eStall::Channel_Close)
        {
            silent_while([&] { trace->Release(); });
        }
        else
        {
            if (c.stall == eStall::Client_Close)
            {
                // Silent from before the channel's close, which the rings' owner sends and the server would confirm
                // at once: the client's close then finds it pending, whenever the channel's Release returns.
                deaf = true;
            }
            trace->Release();
        }
        if (c.stall == eStall::Client_Close)
        {
            // Closed, not yet released: the wait above still reads its clock.
            silent_while([&] { sink->Close(); });
        }
        else
        {
            sink->Close();
        }
        // Counted once the close ended, what it left too.
        sK3C_Losses losses{};
        losses.uSize = sizeof(losses);
        ASSERT_EQ(K3_Get_Losses(sink, &losses), 1);
        sink->Release();
        const int64_t spent = Milliseconds_Since(last_call);
        EXPECT_EQ(losses.uDropped, 0u) << "dropped by a drain while the server answered";
        EXPECT_EQ(losses.uDiscarded + losses.uExit_Left, 0u);
        EXPECT_LE(spent, TIMEOUT_MS + 200) << "from the last call to the end of the client's Release";
        const auto clients = server.Get_Clients();
        ASSERT_EQ(clients.size(), 1u);
        for (uint32_t t = 0; t < STALL_THREADS; ++t)
        {
            const std::vector<uint32_t> stored = Arrived_From_Thread(clients[0], t);
            EXPECT_GT(taken[t].size(), STALL_CALLS / 4);
            EXPECT_TRUE(stored == taken[t]) << "thread " << t << ": " << stored.size() << " stored of "
                                            << taken[t].size() << " taken";
        }
    }
}

// Two clients of one program send to one server, which goes away. Each client's exit counts its exit time-out from
// its own start and shares no mark with the other client's: released together, on two threads, the program waits as
// long as one client does; released in turn, one exit time-out each. A channel's release waits for neither.
TEST(NetworkTrace, TwoClientsOfOneProgramReleasedTogetherWaitAsLongAsOneAndInTurnOneEach)
{
    constexpr int64_t TIMEOUT_MS = 2000;
    constexpr int64_t SLACK_MS = 2000;
    for (const bool together : {true, false})
    {
        SCOPED_TRACE(together ? "together" : "in turn");
        std::atomic<bool> deaf{false};
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        Deaf_While(server, deaf);
        CClZelmar* sinks[2] = {Sink_To(server.Get_Port(), {"/K3.Eto=2"}),
                               Sink_To(server.Get_Port(), {"/K3.Eto=2"})};
        IK3_Trace* traces[2] = {};
        for (uint32_t i = 0; i < 2; ++i)
        {
            ASSERT_TRUE(sinks[i]->Connection_Wait(30000));
            traces[i] = K3_Create_Trace(sinks[i], i ? "Second" : "First", nullptr);
            ASSERT_NE(traces[i], nullptr);
        }
        deaf = true;
        for (uint32_t i = 0; i < 2; ++i)
        {
            uint64_t refused = 0;
            ASSERT_FALSE(Log_Until_Full(traces[i], 1, refused).empty());
        }
        for (CClZelmar* sink : sinks)
        {
            sK3C_Status status{};
            ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
        }
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int64_t> channels_ms{0};
        const auto release = [&](uint32_t i) {
            const auto channel = std::chrono::steady_clock::now();
            traces[i]->Release();
            channels_ms = std::max<int64_t>(channels_ms.load(), Milliseconds_Since(channel));
            sinks[i]->Release();
        };
        if (together)
        {
            std::thread first(release, 0);
            std::thread second(release, 1);
            first.join();
            second.join();
        }
        else
        {
            release(0);
            release(1);
        }
        const int64_t clients = together ? 1 : 2;
        EXPECT_LT(channels_ms.load(), 1000) << "a channel's release waited for the sink";
        EXPECT_GE(Milliseconds_Since(start), clients * TIMEOUT_MS * 9 / 10)
            << "the program gave up before its time-outs";
        EXPECT_LT(Milliseconds_Since(start), clients * TIMEOUT_MS + SLACK_MS) << "the clients' exits took longer";
        deaf = false;
    }
}

// Two clients of one program send to one server; one alone is cut off and released (its records told as left at
// the exit time-out). The other, connected all along, then closes in a short outage: it waits for its server as its
// own clock says, and loses nothing (no absence of the first outlives it to cut the second short).
TEST(NetworkTrace, AClientClosingInAShortOutageLosesNothingAfterAnotherClientWasCutOff)
{
    constexpr uint32_t CALLS = 500;
    std::atomic<bool> deaf{false};
    std::atomic<uint32_t> cut{UINT32_MAX}; // the client ID answered nothing
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        const bool silent = deaf.load() || K3Net::Read_U16(request + K3Net::OFFSET_CLIENT) == cut.load();
        return silent ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
    });
    CClZelmar* kept = Sink_To(server.Get_Port(), {"/K3.Eto=3"});
    CClZelmar* cut_off = Sink_To(server.Get_Port(), {"/K3.Eto=3"});
    ASSERT_TRUE(kept->Connection_Wait(30000));
    ASSERT_TRUE(cut_off->Connection_Wait(30000));
    IK3_Trace* kept_trace = K3_Create_Trace(kept, "Kept", nullptr);
    IK3_Trace* cut_trace = K3_Create_Trace(cut_off, "Cut", nullptr);
    ASSERT_NE(kept_trace, nullptr);
    ASSERT_NE(cut_trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(kept_trace, nullptr, "n %u %u", 0u, 0u));
    cut = cut_off->Get_Client_ID();
    for (uint32_t i = 1; i <= 100; ++i)
    {
        ASSERT_TRUE(K3_TRACE_INFO(cut_trace, nullptr, "n %u %u", 1u, i));
    }
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return cut_off->Get_Status(&status) && !status.uConnected; }, 30000));
    cut_trace->Release();
    cut_off->Release();
    ASSERT_TRUE(server.Wait_Until([](const CK3ServerEnd::tClients& c) { return Data_Records_Arrived(c, 1); }, 30000));
    // The kept client's outage: its calls are taken, its server answers nothing until the close waits for it.
    deaf = true;
    for (uint32_t i = 1; i <= CALLS; ++i)
    {
        ASSERT_TRUE(K3_TRACE_INFO(kept_trace, nullptr, "n %u %u", 0u, i));
    }
    ASSERT_TRUE(Wait_For([&] { return kept->Get_Status(&status) && !status.uConnected; }, 30000));
    // The program ends: its channel, then its client, close in the outage.
    const uint32_t asked = kept->Rings()->Verdicts_Asked();
    std::thread close([&] {
        kept_trace->Release();
        kept->Close();
    });
    EXPECT_TRUE(Wait_For([&] { return kept->Rings()->Verdicts_Asked() != asked; }, 30000));
    deaf = false;
    close.join();
    const auto all_arrived = [&](const CK3ServerEnd::tClients& clients) {
        return Data_Records_Arrived(clients, CALLS + 1);
    };
    EXPECT_TRUE(server.Wait_Until(all_arrived, 30000));
    sK3C_Losses losses{};
    kept->Get_Losses(losses);
    kept->Release();
    EXPECT_EQ(uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped, 0u) << "nothing given up";
}

// The path to the server passes its short datagrams (hellos, pings, window requests and their answers) and loses
// every data packet: the server answers all along and confirms nothing. The program ends one exit time-out after
// its calls, every one told: as left at the exit time-out, or as maybe stored when it went out again in a window
// whose answer had not come yet.
TEST(NetworkTrace, AServerThatAnswersButConfirmsNothingEndsTheProgramAtTheExitTimeOut)
{
    constexpr int64_t TIMEOUT_MS = 2000;
    constexpr uint32_t CALLS = 2000;
    std::atomic<bool> lossy{false};
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        const bool lost = lossy.load() && Packet_Type(request) == K3Net::eData;
        return lost ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
    });
    CClZelmar* sink = Sink_To(server.Get_Port(), {"/K3.Eto=2"});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Trace* trace = K3_Create_Trace(sink, "Lossy", nullptr);
    ASSERT_NE(trace, nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 0u));
    ASSERT_TRUE(server.Wait_Until(First_Call_Arrived, 30000));
    lossy = true;
    const auto first = std::chrono::steady_clock::now();
    for (uint32_t i = 1; i <= CALLS; ++i)
    {
        ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, i));
    }
    std::atomic<bool> released{false};
    std::thread release([&] {
        trace->Release();
        sink->Close();
        released = true;
    });
    // Bounded, so a program that would never end fails here rather than hang the run.
    const bool ended = Wait_For([&] { return released.load(); }, 10000);
    const int64_t spent = Milliseconds_Since(first);
    lossy = false;
    release.join();
    EXPECT_TRUE(ended) << "the program did not end while its server answered";
    EXPECT_LT(spent, TIMEOUT_MS + 500) << "one exit time-out after its calls";
    EXPECT_GE(spent, TIMEOUT_MS * 9 / 10) << "given up before the exit time-out";
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    EXPECT_EQ(uint64_t(losses.uExit_Left) + losses.uDropped + losses.uMaybe_Stored, CALLS)
        << "every call taken and not confirmed, told";
    sink->Release();
}

// A telemetry channel released while its connection is down returns at once, and its stream is closed once the
// server answers again (described again in front), not at the program's bye.
TEST(NetworkTrace, ATelemetryChannelReleasedWhileTheConnectionIsDownClosesItsStreamOnceItIsBack)
{
    std::atomic<bool> deaf{false};
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    Deaf_While(server, deaf);
    CClZelmar* sink = Sink_To(server.Get_Port(), {"/K3.Eto=10"});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    IK3_Telemetry* telemetry = K3_Create_Telemetry(sink, "Gauges", nullptr);
    ASSERT_NE(telemetry, nullptr);
    uint16_t id = 0;
    ASSERT_TRUE(telemetry->Create("load", 0, 0, 100, 100, 1, &id));
    ASSERT_TRUE(Wait_For([&] { return telemetry->Add(id, 1.0) != 0; }, 30000));
    constexpr uint32_t CLOSE = K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 4, 4);
    // The close record ends the channel's bytes on the server end's latest connection.
    const auto closed = [&](const CK3ServerEnd::tClients& clients) {
        if (clients.size() != 1 || clients[0]->connections.empty())
        {
            return false;
        }
        for (const auto& channel : clients[0]->connections.back().channels)
        {
            const std::vector<uint8_t>& bytes = channel.second;
            uint32_t last = 0;
            if (bytes.size() >= sizeof(last))
            {
                std::memcpy(&last, bytes.data() + bytes.size() - sizeof(last), sizeof(last));
            }
            if (last == CLOSE)
            {
                return true;
            }
        }
        return false;
    };
    deaf = true;
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&status) && !status.uConnected; }, 30000));
    const auto start = std::chrono::steady_clock::now();
    telemetry->Release();
    EXPECT_LT(Milliseconds_Since(start), 2000) << "the close waited for the server";
    deaf = false;
    EXPECT_TRUE(server.Wait_Until(closed, 30000)) << "the stream was closed before the program's bye";
    const auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].byes, 0u);
    sink->Release();
}

namespace
{
// Where a thread's own records sit in a channel's stream: its starts and stops (by thread id), and the indices of
// its calls ("n %u %u" with the given number), by position.
struct sThread_Records
{
    std::vector<size_t> starts;
    std::vector<size_t> stops;
    std::vector<size_t> calls;
    std::vector<uint32_t> indices;
};

sThread_Records Thread_Records(const std::vector<uint8_t>& stream, uint32_t thread_id, uint32_t number)
{
    sThread_Records found;
    size_t position = 0;
    For_Each_Record(stream, [&](uint32_t header, const uint8_t* record, uint32_t size) {
        const uint32_t subtype = (header >> 5) & 0x1F;
        uint32_t id = 0;
        if (size >= 8)
        {
            std::memcpy(&id, record + 4, 4);
        }
        if ((header & 0x1F) == 0 && subtype == 5 && id == thread_id)
        {
            found.starts.push_back(position);
        }
        else if ((header & 0x1F) == 0 && subtype == 6 && id == thread_id)
        {
            found.stops.push_back(position);
        }
        else if ((header & 0x1F) == 0 && subtype == 2 && size >= 40)
        {
            uint32_t values[2] = {};
            std::memcpy(values, record + 24, 4);
            std::memcpy(values + 1, record + 32, 4);
            if (values[0] == number)
            {
                found.calls.push_back(position);
                found.indices.push_back(values[1]);
            }
        }
        ++position;
    });
    return found;
}
} // namespace

// A thread starts, logs and stops while the server answers nothing and the pool is full: its start and stop wait in
// the rings' queue behind the records before them, its calls in its ring. The connection drops for silence and
// comes back: the channel describes its stream anew for the new connection, which names the thread ahead of its
// calls and ends it behind them.
TEST(NetworkTrace, AThreadThatStoppedWhileTheSinkWasFullIsNamedAndEndedOnTheNextConnection)
{
    sDeaf_Full full;
    // A short run of refusals: the thread must stop before the silence drops the connection.
    ASSERT_NO_FATAL_FAILURE(Fill_While_Deaf(full, "Restop", 64, 0));
    CK3ServerEnd& server = full.server;
    std::atomic<bool>& deaf = full.deaf;
    CClZelmar* sink = full.sink;
    IK3_Trace* trace = full.trace;
    const sK3C_Status& before = full.before;
    constexpr uint32_t CALLS = 3;
    std::atomic<uint32_t> worker_id{0};
    std::thread worker([&] {
        worker_id = static_cast<uint32_t>(syscall(SYS_gettid));
        EXPECT_EQ(trace->Register_Thread("Worker", 0), 1);
        for (uint32_t i = 0; i < CALLS; ++i)
        {
            EXPECT_EQ(K3_TRACE_INFO(trace, nullptr, "n %u %u", 1u, i), 1) << i;
        }
        EXPECT_EQ(trace->Unregister_Thread(0), 1);
    });
    worker.join();
    sK3C_Status after{};
    ASSERT_TRUE(sink->Get_Status(&after));
    ASSERT_TRUE(after.uConnected && after.uResets == before.uResets)
        << "the connection dropped before the thread stopped: its stop was not queued";
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Status(&after) && !after.uConnected; }, 30000));
    deaf = false;
    ASSERT_TRUE(sink->Connection_Wait(30000));
    const auto arrived = [&](const CK3ServerEnd::tClients& clients) {
        if (clients.size() != 1)
        {
            return false;
        }
        for (const auto& connection : clients[0]->connections)
        {
            for (const auto& channel : connection.channels)
            {
                for (const sCall& call : Data_Records(channel.second))
                {
                    if (call.thread == 1 && call.index == CALLS - 1)
                    {
                        return true;
                    }
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(server.Wait_Until(arrived, 30000));
    trace->Release();
    full.trace = nullptr;
    sink->Release();
    full.sink = nullptr;
    const auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    // The connection the thread's calls reached.
    const std::vector<uint8_t>* stream = nullptr;
    for (const auto& connection : clients[0].connections)
    {
        EXPECT_EQ(connection.malformed, 0u);
        for (const auto& channel : connection.channels)
        {
            if (!Thread_Records(channel.second, worker_id.load(), 1).calls.empty())
            {
                stream = &channel.second;
            }
        }
    }
    ASSERT_NE(stream, nullptr);
    const sThread_Records found = Thread_Records(*stream, worker_id.load(), 1);
    EXPECT_EQ(found.indices, (std::vector<uint32_t>{0, 1, 2})) << "its calls, once, in order";
    EXPECT_EQ(found.starts.size(), 1u) << "the new connection names the thread once";
    EXPECT_EQ(found.stops.size(), 1u) << "and ends it once";
    if (found.starts.size() == 1 && found.stops.size() == 1 && !found.calls.empty())
    {
        EXPECT_LT(found.starts[0], found.calls.front()) << "named ahead of its calls";
        EXPECT_GT(found.stops[0], found.calls.back()) << "ended behind them";
    }
}

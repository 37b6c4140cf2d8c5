// The network provider with real K3 clients over loopback, a fake core and in-memory storages: streams per channel,
// every record through lossy links, connection state, channel commands, bad datagrams, bounded memory and clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Client.h"
#include "FakeCore.h"
#include "MadeUpProgram.h"
#include "NetProvider.h"
#include "PortSetting.h"
#include "ProviderTestSupport.h"
#include "Support/WaitFor.h"
#include "TPacket.h"
#include "UdpFaultProxy.h"

using ProviderTest::Count_Records;
using ProviderTest::Network_Client;
using ProviderTest::U32;

namespace
{
constexpr int64_t DEADLINE_MS = 60000;

// A provider on an ephemeral loopback port over a fake core; released (threads joined) when the rig ends.
struct sRig
{
    CFakeCore core;
    CNetProvider* provider = nullptr;

    explicit sRig(CNetProvider::sSettings settings = Settings())
    {
        void* out = nullptr;
        core.Query_Interface(Tz::eCore, out);
        provider = new CNetProvider(static_cast<Tz::ICore*>(out), settings);
        EXPECT_TRUE(provider->Start());
    }
    ~sRig()
    {
        provider->Release();
    }
    static CNetProvider::sSettings Settings()
    {
        CNetProvider::sSettings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.memoryBytes = 128ull << 20;
        return settings;
    }
    uint16_t Port() const { return provider->Get_Port(); }
    // Where a test sends its own datagrams to the provider.
    sockaddr_in Address() const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(Port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }
};

uint32_t State_Of(Tz::IStreamEx* live)
{
    Tz::stStreamState state{Tz::eStreamFinished, 0};
    live->Get_Connection_State(&state);
    return state.dwState;
}

bool Finished(CMemoryWriter* writer)
{
    return writer && writer->Finished();
}

bool Ipv6_Loopback()
{
    int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

// The streams the core was given, by name, for a failure message: a client that greeted twice shows its names twice.
std::string Stream_Names(CFakeCore& core)
{
    std::string names = std::to_string(core.Count()) + " streams:";
    for (const CFakeCore::sStream& stream : core.Streams())
    {
        names += std::string(" \"") + stream.writer->Info().pStreamName + "\"";
    }
    return names;
}

std::vector<uint32_t> Trace_Sequences(const std::vector<std::vector<uint8_t>>& records)
{
    std::vector<uint32_t> sequences;
    for (const auto& record : records)
    {
        uint32_t header = U32(record.data());
        if (K3_Record_Type(header) == K3_RECORD_TYPE_TRACE && K3_Record_Subtype(header) == 2 && record.size() >= 24)
        {
            sequences.push_back(U32(record.data() + 12));
        }
    }
    return sequences;
}
} // namespace

class NetworkProviderDelivery : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(NetworkProviderDelivery, EveryRecordOfEveryChannelReachesItsStream)
{
    sRig rig;
    CUdpFaultProxy proxy;
    ASSERT_TRUE(proxy.Start(rig.Port()));
    proxy.Set_Drop_Percent(GetParam());

    IK3_Client* client = Network_Client(proxy.Get_Port());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Engine", nullptr);
    ASSERT_NE(trace, nullptr);
    ASSERT_NE(telemetry, nullptr);
    uint16_t counter = 0;
    ASSERT_TRUE(telemetry->Create("Queue depth", 0, 0, 1000, 900, 1, &counter));

    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 400;
    constexpr int SAMPLES = 500;
    std::atomic<int> traced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; i++)
            {
                // A refusal (the sink's memory full) is retried: every call must arrive once.
                while (!K3_TRACE_INFO(trace, nullptr, "thread %d record %d of %s", t, i, "the test"))
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                traced++;
            }
        });
    }
    int added = 0;
    for (int i = 0; i < SAMPLES; i++)
    {
        while (!telemetry->Add(counter, i))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        added++;
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 2; }, DEADLINE_MS)) << Stream_Names(rig.core);
    auto logs = rig.core.Find("Logs", Tz::GUID_STREAM_TRACE);
    auto engine = rig.core.Find("Engine", Tz::GUID_STREAM_TELEMETRY);
    ASSERT_NE(logs.writer, nullptr);
    ASSERT_NE(engine.writer, nullptr);
    ASSERT_NE(logs.live, nullptr);
    EXPECT_EQ(State_Of(logs.live), Tz::eStreamOnline);

    telemetry->Release();
    trace->Release();
    client->Release();  // delivers what is queued, then says bye

    ASSERT_TRUE(Wait_For([&] { return Finished(logs.writer) && Finished(engine.writer); }, DEADLINE_MS));
    EXPECT_EQ(State_Of(logs.live), Tz::eStreamFinished);
    uint32_t active = 1;
    logs.live->Is_Active(&active);
    EXPECT_EQ(active, 0u);

    auto records = logs.writer->Records();
    auto sequences = Trace_Sequences(records);
    EXPECT_EQ(sequences.size(), static_cast<size_t>(traced.load()));
    EXPECT_EQ(std::set<uint32_t>(sequences.begin(), sequences.end()).size(), sequences.size());
    EXPECT_EQ(Count_Records(records, K3_RECORD_TYPE_TRACE, 0), 1u);  // one info record, however often announced
    EXPECT_EQ(Count_Records(engine.writer->Records(), K3_RECORD_TYPE_TELEMETRY, 2), static_cast<size_t>(added));
    EXPECT_EQ(logs.writer->Lost(), 0u);

    const Tz::stStreamInfo& info = logs.writer->Info();
    EXPECT_STREQ(info.pProcessName, "probe");
    EXPECT_STREQ(info.pNode, "127.0.0.1");
    EXPECT_EQ(uint32_t{info.dwProcessId}, static_cast<uint32_t>(getpid()));
    EXPECT_NE(uint32_t{info.sStreamTime.dwHigh}, 0u);
    if (GetParam())
    {
        EXPECT_GT(proxy.Get_Dropped(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, NetworkProviderDelivery, ::testing::Values(0u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Drop" + std::to_string(info.param) + "Percent";
                         });

TEST(NetworkProvider, StateGoesOnLineThenOffLineWhileSilentThenFinishedAfterBye)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.silentMs = 400;
    sRig rig(settings);
    CUdpFaultProxy proxy;
    ASSERT_TRUE(proxy.Start(rig.Port()));
    IK3_Client* client = Network_Client(proxy.Get_Port());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Live", nullptr);
    ASSERT_NE(trace, nullptr);
    K3_TRACE_INFO(trace, nullptr, "first");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    Tz::IStreamEx* live = rig.core.Streams()[0].live;
    EXPECT_EQ(State_Of(live), Tz::eStreamOnline);

    proxy.Set_Blocked(true);
    EXPECT_TRUE(Wait_For([&] { return State_Of(live) == Tz::eStreamOffline; }, DEADLINE_MS));
    uint32_t active = 0;
    live->Is_Active(&active);
    EXPECT_EQ(active, 1u);  // off-line is still live

    proxy.Set_Blocked(false);
    EXPECT_TRUE(Wait_For([&] { return State_Of(live) == Tz::eStreamOnline; }, DEADLINE_MS));
    // The client greets again after its silence; its channel goes on in the same stream.
    EXPECT_TRUE(Wait_For([&] { return K3_TRACE_INFO(trace, nullptr, "after the silence") != 0; }, DEADLINE_MS));
    trace->Release();
    client->Release();
    EXPECT_TRUE(Wait_For([&] { return State_Of(live) == Tz::eStreamFinished; }, DEADLINE_MS));
    EXPECT_EQ(rig.core.Count(), 1u);
    CMemoryWriter* writer = rig.core.Streams()[0].writer;
    ASSERT_TRUE(Wait_For([&] { return Finished(writer); }, DEADLINE_MS));
    EXPECT_EQ(Trace_Sequences(writer->Records()).size(), 2u);
}

// A program that says bye ends its streams cleanly; one silent past the time a live client pings within ended without a
// bye, and its streams' storages are told so.
TEST(NetworkProvider, AClientTakenForGoneEndsItsStreamsAsEndedWithoutABye)
{
    struct sCase
    {
        const char* what;
        bool silent;
        uint32_t goneMs;        // a client pings every second while idle: a short time takes it for gone at once
    };
    const sCase cases[] = {
        {"bye", false, sRig::Settings().goneMs},
        {"silence", true, 300},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.goneMs = c.goneMs;
        sRig rig(settings);
        CUdpFaultProxy proxy;
        ASSERT_TRUE(proxy.Start(rig.Port()));
        IK3_Client* client = Network_Client(proxy.Get_Port());
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Gone", nullptr);
        ASSERT_NE(trace, nullptr);
        EXPECT_TRUE(Wait_For([&] { return K3_TRACE_INFO(trace, nullptr, "once") != 0; }, DEADLINE_MS));
        ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
        CMemoryWriter* writer = rig.core.Streams()[0].writer;
        proxy.Set_Blocked(c.silent);
        if (!c.silent)
        {
            trace->Release();
            client->Release();
        }
        EXPECT_TRUE(Wait_For([&] { return Finished(writer); }, DEADLINE_MS));
        EXPECT_EQ(writer->No_Bye(), c.silent);
        // The count of clients taken for gone rises only after their streams have ended.
        const uint64_t expired = c.silent ? 1u : 0u;
        EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().expired >= expired; }, DEADLINE_MS));
        EXPECT_EQ(rig.provider->Get_Counters().expired, expired);
        if (c.silent)
        {
            proxy.Set_Blocked(false);       // so that it ends without waiting for a server it cannot reach
            trace->Release();
            client->Release();
        }
    }
}

TEST(NetworkProvider, StreamSettingsSendChannelCommandsToTheirOwnClientOnly)
{
    sRig rig;
    IK3_Client* first = Network_Client(rig.Port());
    IK3_Client* second = Network_Client(rig.Port());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    IK3_Trace* firstTrace = K3_Create_Trace(first, "First", nullptr);
    IK3_Trace* secondTrace = K3_Create_Trace(second, "Second", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(first, "Counters", nullptr);
    void* module = nullptr;
    firstTrace->Register_Module("Disk", &module);
    uint16_t counter = 0;
    ASSERT_TRUE(telemetry->Create("Load", 0, 0, 100, 90, 1, &counter));
    K3_TRACE_INFO(firstTrace, module, "hello");
    K3_TRACE_INFO(secondTrace, nullptr, "hello");
    telemetry->Add(counter, 1);
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 3; }, DEADLINE_MS));

    auto stream = rig.core.Find("First", Tz::GUID_STREAM_TRACE);
    ASSERT_NE(stream.live, nullptr);
    CProperty* group = nullptr;
    ASSERT_EQ(stream.live->Get_Prop(group), Tz::eOk);
    ASSERT_NE(group, nullptr);
    CProperty* parent = group->Get_Parent();
    ASSERT_NE(parent, nullptr);
    CProperty* use = nullptr;
    EXPECT_TRUE(parent->Get_SubItem("Use local settings", use));
    if (use)
    {
        use->Release();
    }
    parent->Release();
    // The module's setting appears once its module record arrived.
    CProperty* disk = nullptr;
    ASSERT_TRUE(Wait_For([&] { return group->Get_SubItem("Disk", disk) != 0; }, DEADLINE_MS));
    CProperty* channel = nullptr;
    ASSERT_TRUE(group->Get_SubItem("Channel", channel));
    EXPECT_TRUE(channel->Set_Current_Index(EK3TRACE_LEVEL_ERROR));
    EXPECT_TRUE(disk->Set_Current_Index(EK3TRACE_LEVEL_WARNING));
    channel->Release();
    disk->Release();
    group->Release();

    // Commands ride on acknowledgments; the clients ping while idle.
    EXPECT_TRUE(Wait_For([&] { return firstTrace->Get_Verbosity(nullptr) == EK3TRACE_LEVEL_ERROR; }, DEADLINE_MS));
    EXPECT_TRUE(Wait_For([&] { return firstTrace->Get_Verbosity(module) == EK3TRACE_LEVEL_WARNING; }, DEADLINE_MS));
    EXPECT_EQ(secondTrace->Get_Verbosity(nullptr), EK3TRACE_LEVEL_TRACE);

    auto counters = rig.core.Find("Counters", Tz::GUID_STREAM_TELEMETRY);
    ASSERT_NE(counters.live, nullptr);
    ASSERT_EQ(counters.live->Get_Prop(group), Tz::eOk);
    CProperty* load = nullptr;
    ASSERT_TRUE(Wait_For([&] { return group->Get_SubItem("Load", load) != 0; }, DEADLINE_MS));
    EXPECT_TRUE(load->Set_Value(0LL));
    load->Release();
    group->Release();
    EXPECT_TRUE(Wait_For([&] { return telemetry->Get_Enable(counter) == 0; }, DEADLINE_MS));

    telemetry->Release();
    firstTrace->Release();
    secondTrace->Release();
    first->Release();
    second->Release();
}

TEST(NetworkProvider, MalformedDatagramsAreDroppedAndCountedAndServiceGoesOn)
{
    sRig rig;
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    sockaddr_in to = rig.Address();

    CTPClient_Ping ping;
    ping.Finalize(1, 0);
    std::vector<uint8_t> good(ping.Get_Buffer(), ping.Get_Buffer() + ping.Get_Size());
    struct sCase
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<sCase> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 13)});
    auto badCrc = good;
    badCrc[5] ^= 1;
    cases.push_back({"wrong CRC", badCrc});
    auto bigSize = good;
    K3Net::Write_U16(bigSize.data() + K3Net::OFFSET_SIZE, 400);
    cases.push_back({"size beyond what arrived", bigSize});
    auto unknown = good;
    K3Net::Write_U16(unknown.data() + K3Net::OFFSET_FLAGS, 7);
    K3Net::Write_U32(unknown.data(), K3_Packet_CRC(unknown.data()));
    cases.push_back({"unknown type", unknown});
    auto shortHello = good;
    K3Net::Write_U16(shortHello.data() + K3Net::OFFSET_FLAGS, K3Net::eHello);
    K3Net::Write_U32(shortHello.data(), K3_Packet_CRC(shortHello.data()));
    cases.push_back({"hello without its body", shortHello});
    std::vector<uint8_t> window(K3Net::DATA_WINDOW_SIZE, 0);
    K3Net::Write_U16(window.data() + K3Net::OFFSET_FLAGS, K3Net::eData_Window);
    K3Net::Write_U16(window.data() + K3Net::OFFSET_SIZE, K3Net::DATA_WINDOW_SIZE);
    K3Net::Write_U32(window.data() + 4, 2);
    K3Net::Write_U32(window.data(), K3_Packet_CRC(window.data()));
    cases.push_back({"window with bounds of 0", window});
    std::vector<uint8_t> noise(1000);
    for (size_t i = 0; i < noise.size(); i++)
    {
        noise[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    cases.push_back({"noise", noise});

    for (const sCase& c : cases)
    {
        sendto(fd, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().malformed == cases.size(); }, DEADLINE_MS))
        << rig.provider->Get_Counters().malformed;
    close(fd);

    IK3_Client* client = Network_Client(rig.Port());
    IK3_Trace* trace = K3_Create_Trace(client, "After", nullptr);
    K3_TRACE_INFO(trace, nullptr, "still served");
    EXPECT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    trace->Release();
    client->Release();
}

// The receive thread hands large datagrams over in the slots they were received into and copies small ones out
// while the protocol thread is busy: in a burst of both, every datagram is handled (here: counted as malformed)
// or counted as dropped by the system, none goes missing.
TEST(NetworkProvider, EveryDatagramOfABurstOfSmallAndLargeOnesIsHandledOrCounted)
{
    sRig rig;
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    sockaddr_in to = rig.Address();
    struct sCase
    {
        const char* what;
        size_t size;
        int every;      // one of this size in so many datagrams
    };
    const std::vector<sCase> cases = {{"small", 40, 1}, {"large", 60000, 8}};
    std::vector<std::vector<uint8_t>> datagrams;
    for (const sCase& c : cases)
    {
        std::vector<uint8_t> noise(c.size);
        for (size_t i = 0; i < noise.size(); i++)
        {
            noise[i] = static_cast<uint8_t>(i * 37 + c.size);
        }
        datagrams.push_back(noise);
    }
    uint64_t sent = 0;
    for (int i = 0; i < 8000; i++)
    {
        for (size_t k = 0; k < cases.size(); k++)
        {
            if (i % cases[k].every == 0 &&
                sendto(fd, datagrams[k].data(), datagrams[k].size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)) == static_cast<ssize_t>(datagrams[k].size()))
            {
                sent++;
            }
        }
    }
    auto handled = [&] {
        const CNetProvider::sCounters counters = rig.provider->Get_Counters();
        return counters.malformed + counters.kernelDrops;
    };
    // The system tells of its drops with the next datagram it delivers: one more small one now and then.
    int polls = 0;
    EXPECT_TRUE(Wait_For(
        [&] {
            if (handled() == sent)
            {
                return true;
            }
            if (++polls % 20 == 0 && sendto(fd, datagrams[0].data(), datagrams[0].size(), 0,
                                            reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0)
            {
                sent++;
            }
            return false;
        },
        DEADLINE_MS))
        << handled() << " of " << sent;
    close(fd);
    EXPECT_EQ(rig.provider->Get_Counters().datagrams, rig.provider->Get_Counters().malformed);
}

// A storage that takes nothing for a while holds the client's acknowledgments: the client stops sending, gives the
// server up after its missed answers and starts over, discarding what it had queued (its protocol). Nothing goes
// unseen: every call the program numbered is stored, counted lost by the server, or counted as never arrived.
TEST(NetworkProvider, AStalledStorageHoldsTheAcknowledgmentsAndEveryNumberedCallIsStoredOrCounted)
{
    sRig rig;
    rig.core.Set_Gate(false);  // the storage takes nothing for now
    IK3_Client* client = Network_Client(rig.Port());
    IK3_Trace* trace = K3_Create_Trace(client, "Stalled", nullptr);
    ASSERT_NE(trace, nullptr);
    uint32_t calls = 0;     // each spends a number, whether the client takes it or refuses it
    const auto stalled = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < stalled)
    {
        K3_TRACE_INFO(trace, nullptr, "call %u", calls);
        calls++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    auto stream = rig.core.Streams()[0];
    EXPECT_EQ(stream.writer->Count(), 0u);
    rig.core.Set_Gate(true);
    uint32_t accepted = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (accepted < 100 && std::chrono::steady_clock::now() < deadline)
    {
        accepted += K3_TRACE_INFO(trace, nullptr, "call %u", calls) ? 1 : 0;
        calls++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    trace->Release();
    client->Release();
    ASSERT_EQ(accepted, 100u);
    ASSERT_TRUE(Wait_For([&] { return Finished(stream.writer); }, DEADLINE_MS));
    const std::vector<uint32_t> sequences = Trace_Sequences(stream.writer->Records());
    ASSERT_FALSE(sequences.empty());
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    EXPECT_EQ(std::set<uint32_t>(sequences.begin(), sequences.end()).size(), sequences.size()) << "stored twice";
    EXPECT_EQ(sequences.back(), calls);
    // The client dropped its queue while the storage stalled: those calls never arrived, and say so.
    EXPECT_GT(stream.writer->Unarrived(), 0u);
    EXPECT_EQ(sequences.size() + stream.writer->Lost() + stream.writer->Unarrived(), calls)
        << sequences.size() << " stored, " << stream.writer->Lost() << " lost, " << stream.writer->Unarrived()
        << " never arrived";
    EXPECT_GT(stream.writer->Write_Outs(), 0u);
}

namespace
{
// Programs that share a small queue to the storages: 32 KiB wait for the storage, 32 KiB of windows come in. Each
// window's calls are just past 2 KiB, so that the queue, which counts a batch as the room its buffer takes, counts
// twice what the receiving end does: the windows past the queue's bound wait where they came without any program
// evicted to make room for them.
constexpr uint64_t SMALL_QUEUE_MEMORY = 64 * 1024;
constexpr uint64_t HELD_BEYOND_QUEUE = 64ull << 20;
constexpr uint32_t QUEUED_CALLS = 84;

// A made-up program's trace channel `name`, in `windows` windows of QUEUED_CALLS calls (the first also names the
// channel and describes its call site), each sent once the one before was answered; `kept` after each window
// answered as kept. False when one was not.
bool Send_Queued_Windows(CMadeUpProgram& program, const std::string& name, uint32_t windows,
                         const std::function<void()>& kept)
{
    uint32_t sequence = 0;
    for (uint32_t window = 0; window < windows; window++)
    {
        std::vector<uint8_t> records;
        if (window == 0)
        {
            CMadeUpProgram::Trace_Info(records, name.c_str());
            CMadeUpProgram::Call_Site(records, 1, 64);
        }
        for (uint32_t call = 0; call < QUEUED_CALLS; call++)
        {
            CMadeUpProgram::Call(records, 1, ++sequence);
        }
        if (!program.Send(0, records) || program.Last_Result() != 1)
        {
            return false;
        }
        kept();
    }
    program.Bye();
    return true;
}

// Every program's stream ends holding every call of its windows, none lost and none evicted.
void Expect_Every_Queued_Call_Stored(sRig& rig, size_t programs, uint32_t windows)
{
    ASSERT_TRUE(Wait_For(
        [&] {
            const std::vector<CFakeCore::sStream> streams = rig.core.Streams();
            return streams.size() == programs &&
                   std::all_of(streams.begin(), streams.end(), [](const auto& s) { return Finished(s.writer); });
        },
        DEADLINE_MS))
        << Stream_Names(rig.core);
    for (const CFakeCore::sStream& stream : rig.core.Streams())
    {
        SCOPED_TRACE(stream.writer->Info().pStreamName);
        EXPECT_EQ(Trace_Sequences(stream.writer->Records()).size(), windows * QUEUED_CALLS);
        EXPECT_EQ(stream.writer->Lost(), 0u);
        EXPECT_EQ(stream.writer->Unarrived(), 0u);
    }
    EXPECT_EQ(rig.provider->Get_Counters().refusedWindows, 0u);
    EXPECT_EQ(rig.provider->Get_Counters().dropped, 0u) << "no program evicted for the windows that waited";
}
} // namespace

// While the storage takes nothing, the queue to it fills past its bound (a small memory limit, many programs): a
// whole window beyond it waits at its program, which asks for it again, rather than have its calls dropped and the
// window acknowledged. Once the storage takes records again every window is answered as kept, and every call of
// every program is stored: none is counted as lost, and none went unseen.
TEST(NetworkProvider, AWindowPastTheQueuesBoundWaitsAtItsProgramRatherThanBeAcknowledgedAndDropped)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.memoryBytes = SMALL_QUEUE_MEMORY;
    // What the live streams hold is not bounded here: twelve programs of one address share a sender's part of it.
    settings.heldBytes = HELD_BEYOND_QUEUE;
    sRig rig(settings);
    rig.core.Set_Gate(false);
    constexpr int PROGRAMS = 12;
    constexpr uint32_t WINDOWS = 3;
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    for (int p = 0; p < PROGRAMS; p++)
    {
        programs.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), static_cast<uint32_t>(7000 + p), 1));
    }
    std::vector<int> answered(PROGRAMS, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < PROGRAMS; p++)
    {
        threads.emplace_back([&, p] {
            CMadeUpProgram& program = *programs[static_cast<size_t>(p)];
            if (program.Greet())
            {
                Send_Queued_Windows(program, "Queued " + std::to_string(p), WINDOWS,
                                    [&] { answered[static_cast<size_t>(p)]++; });
            }
        });
    }
    // Every program's hello, first window and its request handled: the queue holds what fitted.
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().datagrams >= 3 * PROGRAMS; }, DEADLINE_MS));
    rig.core.Set_Gate(true);
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_GT(rig.provider->Get_Counters().waitingWindows, 0u);
    EXPECT_EQ(answered, std::vector<int>(PROGRAMS, static_cast<int>(WINDOWS))) << "every window answered as kept";
    Expect_Every_Queued_Call_Stored(rig, PROGRAMS, WINDOWS);
}

// Programs that share a full queue to the storages (a slow storage, a small memory limit) are confirmed in turn:
// while one program's window waits for room, no other program has more than one window confirmed before it that it
// sent after it (the one it may have sent while this one's request was on its way), however soon the others ask
// again. The server numbers its answers in the order it sends them, so the order of the confirmations is the
// server's, not that of the programs' threads waking to them.
TEST(NetworkProvider, ProgramsSharingAFullQueueAreConfirmedInTurn)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.memoryBytes = SMALL_QUEUE_MEMORY;
    // What the live streams hold is not bounded here: twelve programs of one address share a sender's part of it.
    settings.heldBytes = HELD_BEYOND_QUEUE;
    sRig rig(settings);
    rig.core.Set_Pace(std::chrono::microseconds(50));
    constexpr int PROGRAMS = 12;
    constexpr uint32_t WINDOWS = 10;
    struct sConfirmation
    {
        int program;
        uint64_t asked;         // the order its request first went out, among every program's
        uint32_t answer;        // the server's number of its acknowledgment
    };
    std::mutex mutex;
    uint64_t asks = 0;
    std::vector<sConfirmation> confirmations;
    std::vector<int> answered(PROGRAMS, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < PROGRAMS; p++)
    {
        threads.emplace_back([&, p] {
            CMadeUpProgram program(rig.Port(), static_cast<uint32_t>(8000 + p), 1);
            uint64_t asked = 0;
            program.Set_On_Ask([&] {
                std::lock_guard<std::mutex> guard(mutex);
                asked = ++asks;
            });
            if (program.Greet())
            {
                Send_Queued_Windows(program, "Turns " + std::to_string(p), WINDOWS, [&] {
                    std::lock_guard<std::mutex> guard(mutex);
                    confirmations.push_back(sConfirmation{p, asked, program.Last_Answer_Id()});
                    answered[static_cast<size_t>(p)]++;
                });
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    ASSERT_EQ(answered, std::vector<int>(PROGRAMS, static_cast<int>(WINDOWS))) << "every window answered as kept";
    EXPECT_GT(rig.provider->Get_Counters().waitingWindows, 0u) << "the queue was full";
    // For each confirmation, the most windows of any one other program that were asked for after it and confirmed
    // before it.
    uint32_t mostOvertaking = 0;
    std::string worst;
    for (const sConfirmation& waited : confirmations)
    {
        std::vector<uint32_t> overtaking(PROGRAMS, 0);
        for (const sConfirmation& other : confirmations)
        {
            if (other.program != waited.program && other.asked > waited.asked && other.answer < waited.answer)
            {
                const uint32_t count = ++overtaking[static_cast<size_t>(other.program)];
                if (count > mostOvertaking)
                {
                    mostOvertaking = count;
                    worst = "program " + std::to_string(other.program) + " overtook program " +
                            std::to_string(waited.program) + "'s request #" + std::to_string(waited.asked);
                }
            }
        }
    }
    EXPECT_LE(mostOvertaking, 1u) << worst << " " << mostOvertaking << " times";
    Expect_Every_Queued_Call_Stored(rig, PROGRAMS, WINDOWS);
}

// A program that greets while other programs' datagrams wait for the server is answered ahead of them: one greeting
// again after a dropped connection waits for such a backlog once, as a program that kept its connection does, not
// once for its hello and again for its window. The others' requests keep their order (each answered with a report of
// the packet its window lacks). The server numbers its answers in the order it sends them.
TEST(NetworkProvider, AGreetingIsAnsweredAheadOfTheDatagramsThatCameBeforeIt)
{
    sRig rig;
    constexpr int WAITING = 10;
    std::vector<std::unique_ptr<CMadeUpProgram>> waiting;
    for (int p = 0; p < WAITING; p++)
    {
        waiting.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), static_cast<uint32_t>(9000 + p), 1));
        ASSERT_TRUE(waiting.back()->Greet());
    }
    CMadeUpProgram greeting(rig.Port(), 9100, 1);
    // What comes while the server does not read its socket is read in one go, as after a stall.
    rig.provider->Pause_Receiving(true);
    for (const auto& program : waiting)
    {
        program->Post_Lacking_Window();
    }
    greeting.Post_Hello();
    rig.provider->Pause_Receiving(false);
    uint16_t type = 0;
    uint32_t hello = 0;
    ASSERT_TRUE(greeting.Answer(type, hello));
    EXPECT_EQ(type, K3Net::eAcknowledgment);
    std::vector<uint32_t> reports;
    for (const auto& program : waiting)
    {
        uint32_t report = 0;
        ASSERT_TRUE(program->Answer(type, report));
        EXPECT_EQ(type, K3Net::eData_Window_Report);
        reports.push_back(report);
    }
    EXPECT_LT(hello, *std::min_element(reports.begin(), reports.end())) << "answered behind the others' requests";
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << "the others' requests answered in their order";
}

TEST(NetworkProvider, TooManyClientsDropTheOneSilentLongest)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.maxClients = 2;
    sRig rig(settings);
    CUdpFaultProxy proxy;
    ASSERT_TRUE(proxy.Start(rig.Port()));
    IK3_Client* quiet = Network_Client(proxy.Get_Port());
    IK3_Trace* quietTrace = K3_Create_Trace(quiet, "Quiet", nullptr);
    K3_TRACE_INFO(quietTrace, nullptr, "once");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    proxy.Set_Blocked(true);

    std::vector<IK3_Client*> clients;
    std::vector<IK3_Trace*> traces;
    for (const char* name : {"Busy1", "Busy2"})
    {
        clients.push_back(Network_Client(rig.Port()));
        traces.push_back(K3_Create_Trace(clients.back(), name, nullptr));
        K3_TRACE_INFO(traces.back(), nullptr, "here");
    }
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 3; }, DEADLINE_MS));
    auto dropped = rig.core.Find("Quiet", Tz::GUID_STREAM_TRACE);
    EXPECT_TRUE(Wait_For([&] { return Finished(dropped.writer); }, DEADLINE_MS));
    // The count of dropped clients rises only after their streams have ended.
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().dropped >= 1u; }, DEADLINE_MS));
    EXPECT_EQ(rig.provider->Get_Counters().dropped, 1u);
    EXPECT_EQ(State_Of(rig.core.Find("Busy1", Tz::GUID_STREAM_TRACE).live), Tz::eStreamOnline);
    // The evicted stream's storage learns why it ended; the others were not evicted.
    EXPECT_TRUE(Wait_For([&] { return dropped.writer->Evictions() == 1u; }, DEADLINE_MS));
    EXPECT_EQ(rig.core.Find("Busy1", Tz::GUID_STREAM_TRACE).writer->Evictions(), 0u);

    quietTrace->Release();
    quiet->Release();
    for (size_t i = 0; i < clients.size(); i++)
    {
        traces[i]->Release();
        clients[i]->Release();
    }
}

TEST(NetworkProvider, SocketDropsReachEveryStreamLiveWhenTheSystemCountedThem)
{
    sRig rig;
    IK3_Client* early = Network_Client(rig.Port());
    IK3_Trace* earlyTrace = K3_Create_Trace(early, "Early", nullptr);
    K3_TRACE_INFO(earlyTrace, nullptr, "first");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    CMemoryWriter* earlyWriter = rig.core.Find("Early", Tz::GUID_STREAM_TRACE).writer;
    ASSERT_NE(earlyWriter, nullptr);
    // The stream opens while its window is delivered, before the protocol thread marks the window whole: drops noted
    // in between would count as before that mark. The thread handles datagrams in turn, so once a greeting sent now
    // is counted, the window was marked.
    IK3_Client* probe = Network_Client(rig.Port());
    ASSERT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().clients == 2; }, DEADLINE_MS));
    probe->Release();

    // The socket's running count as the system hands it with a datagram, forced: loopback cannot be made to
    // overflow on demand.
    rig.provider->Note_Kernel_Drops(5);
    EXPECT_TRUE(Wait_For([&] { return earlyWriter->Socket_Drops() == 5u; }, DEADLINE_MS));

    IK3_Client* late = Network_Client(rig.Port());
    IK3_Trace* lateTrace = K3_Create_Trace(late, "Late", nullptr);
    K3_TRACE_INFO(lateTrace, nullptr, "second");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 2; }, DEADLINE_MS));
    CMemoryWriter* lateWriter = rig.core.Find("Late", Tz::GUID_STREAM_TRACE).writer;
    ASSERT_NE(lateWriter, nullptr);
    // Drops before a stream was live are not its own.
    rig.provider->Note_Kernel_Drops(12);
    EXPECT_TRUE(Wait_For([&] { return earlyWriter->Socket_Drops() == 12u && lateWriter->Socket_Drops() == 7u; },
                         DEADLINE_MS));
    EXPECT_EQ(rig.provider->Get_Counters().kernelDrops, 12u);
    EXPECT_EQ(earlyWriter->Evictions(), 0u);
    // A stream its sender opens later may have lost its first datagrams to any drop since the sender's last whole
    // window: its storage shows them, although they came before it opened.
    IK3_Trace* againTrace = K3_Create_Trace(early, "Again", nullptr);
    K3_TRACE_INFO(againTrace, nullptr, "third");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 3; }, DEADLINE_MS));
    CMemoryWriter* againWriter = rig.core.Find("Again", Tz::GUID_STREAM_TRACE).writer;
    ASSERT_NE(againWriter, nullptr);
    // Its sender's last whole window came before the first 5 drops, or (its sink sent one meanwhile, as a busy
    // machine may see) between those and the next 7.
    EXPECT_TRUE(Wait_For(
        [&] { return againWriter->Socket_Drops() == 12u || againWriter->Socket_Drops() == 7u; }, DEADLINE_MS))
        << againWriter->Socket_Drops() << " drops";
    againTrace->Release();

    earlyTrace->Release();
    early->Release();
    ASSERT_TRUE(Wait_For([&] { return Finished(earlyWriter); }, DEADLINE_MS));
    rig.provider->Note_Kernel_Drops(20);
    EXPECT_TRUE(Wait_For([&] { return lateWriter->Socket_Drops() == 15u; }, DEADLINE_MS));
    EXPECT_EQ(earlyWriter->Socket_Drops(), 12u);
    lateTrace->Release();
    late->Release();
}

// A stream whose storage cannot be made is refused as one beyond the bounds: its records are not acknowledged, its
// sender starts over (and counts what it discards), the refusal is counted where the main window reads it, and the
// channel announcing itself again gets a storage once one can be made. The sender's other stream goes on.
TEST(NetworkProvider, AStreamWithoutStorageIsRefusedItsSenderToldAndServedOnceStorageWorks)
{
    sRig rig;
    IK3_Client* client = Network_Client(rig.Port());
    IK3_Trace* accepted = K3_Create_Trace(client, "Accepted", nullptr);
    K3_TRACE_INFO(accepted, nullptr, "before");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    CMemoryWriter* acceptedWriter = rig.core.Find("Accepted", Tz::GUID_STREAM_TRACE).writer;
    ASSERT_NE(acceptedWriter, nullptr);

    rig.core.Set_Refuse(true);
    sK3C_Status status{};
    client->Get_Status(&status);
    const uint32_t resets = status.uResets;
    IK3_Trace* refused = K3_Create_Trace(client, "Refused", nullptr);
    // The program counts what it was not acknowledged (the first refused window may hold the channel's info alone).
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    ASSERT_TRUE(Wait_For(
        [&] {
            K3_TRACE_INFO(refused, nullptr, "nowhere to go");
            client->Get_Status(&status);
            K3_Get_Losses(client, &losses);
            // A refused window's records are told as perhaps stored: the server kept those of the other stream.
            return rig.core.Refusals() >= 1 && status.uResets > resets &&
                   losses.uDiscarded + losses.uMaybe_Stored > 0;
        },
        DEADLINE_MS))
        << rig.core.Refusals() << " refusals, " << status.uResets << " resets, " << losses.uDiscarded
        << " discarded, " << losses.uMaybe_Stored << " perhaps stored";
    // The protocol thread publishes its counts after each batch it handled.
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().refusedWindows >= 1; }, DEADLINE_MS));
    const CNetProvider::sCounters counters = rig.provider->Get_Counters();
    EXPECT_GE(counters.noStorageStreams, 1u);
    EXPECT_EQ(counters.noFilesStreams, 0u) << "the server has descriptors to spare";
    Tz::stServerCounts counts{};
    counts.qwSize = sizeof(counts);
    ASSERT_EQ(rig.provider->Get_Server_Counts(&counts), Tz::eOk);
    EXPECT_EQ(counts.qwNoStorageStreams, counters.noStorageStreams);
    EXPECT_EQ(rig.core.Count(), 1u) << "a stream without storage is never registered";

    rig.core.Set_Refuse(false);
    ASSERT_TRUE(Wait_For(
        [&] {
            K3_TRACE_INFO(refused, nullptr, "stored");
            return rig.core.Find("Refused", Tz::GUID_STREAM_TRACE).writer != nullptr;
        },
        DEADLINE_MS));
    const size_t before = acceptedWriter->Count();
    K3_TRACE_INFO(accepted, nullptr, "after");
    EXPECT_TRUE(Wait_For([&] { return acceptedWriter->Count() > before; }, DEADLINE_MS));
    EXPECT_FALSE(acceptedWriter->Finished()) << "the sender's other stream went on through its resets";
    // The stream stored at last starts after its channel's first record, and its storage is told of every number
    // the program spent before it: as lost those the server saw and did not store (and then that they were not
    // stored), the others as never arrived (discarded by the program's sink unsent, or refused by it). The other
    // stream starts at its first.
    CMemoryWriter* late = rig.core.Find("Refused", Tz::GUID_STREAM_TRACE).writer;
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(Wait_For(
        [&] {
            numbers = Trace_Sequences(late->Records());
            return !numbers.empty() && late->Lost() + late->Unarrived() >= numbers.front() - 1u;
        },
        DEADLINE_MS));
    EXPECT_GT(numbers.front(), 1u);
    EXPECT_LE(late->Lost(), numbers.front() - 1u);
    // The server refused the channel's stream before: its next says so whether or not the server saw any of the
    // numbers spent meanwhile (the program may have discarded them all unsent).
    EXPECT_EQ(late->Start(), Zelmar::eStart_Not_Stored) << late->Lost();
    EXPECT_EQ(acceptedWriter->Start(), Zelmar::eStart_First);
    refused->Release();
    accepted->Release();
    client->Release();
}

// A server set up without a storage for one kind of stream lets those streams go and keeps the sender's others:
// refusing them would reset the sender at every announcement, and lose every record it sends with them.
TEST(NetworkProvider, AStreamOfATypeNoStorageKeepsIsLetGoWithoutResettingItsSender)
{
    sRig rig;
    rig.core.Keep_Only(Tz::GUID_STREAM_TRACE);
    IK3_Client* client = Network_Client(rig.Port());
    ASSERT_NE(client, nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Unkept", nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Kept", nullptr);
    ASSERT_NE(telemetry, nullptr);
    ASSERT_NE(trace, nullptr);
    uint16_t counter = 0;
    ASSERT_TRUE(telemetry->Create("Depth", 0, 0, 1000, 900, 1, &counter));
    constexpr int RECORDS = 300;
    for (int i = 0; i < RECORDS; i++)
    {
        ASSERT_TRUE(telemetry->Add(counter, i));
        ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "record %d", i));
    }
    CMemoryWriter* kept = nullptr;
    EXPECT_TRUE(Wait_For(
        [&] {
            kept = rig.core.Find("Kept", Tz::GUID_STREAM_TRACE).writer;
            return kept && kept->Count() >= static_cast<size_t>(RECORDS);
        },
        DEADLINE_MS));
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().unkeptTypeStreams == 1; }, DEADLINE_MS));
    const CNetProvider::sCounters counters = rig.provider->Get_Counters();
    // The status bar's count, by type, so that the window can say which storage plug-in is missing.
    Tz::stServerCounts told{};
    told.qwSize = sizeof(told);
    ASSERT_EQ(rig.provider->Get_Server_Counts(&told), Tz::eOk);
    EXPECT_EQ(told.qwUnkeptTelemetryStreams, 1u);
    EXPECT_EQ(told.qwUnkeptTraceStreams, 0u);
    EXPECT_EQ(counters.refusedWindows, 0u);
    EXPECT_EQ(counters.noStorageStreams + counters.noFilesStreams, 0u) << "not a storage that failed";
    sK3C_Status status{};
    client->Get_Status(&status);
    EXPECT_EQ(status.uResets, 0u);
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    K3_Get_Losses(client, &losses);
    EXPECT_EQ(losses.uDiscarded, 0u);
    EXPECT_EQ(rig.core.Count(), 1u) << "only the kept stream is registered";
    trace->Release();
    telemetry->Release();
    client->Release();
}

TEST(NetworkProvider, SettingsAreAddedWithTheirDefaultsAndRead)
{
    CProperty* group = nullptr;
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Provider: K3 network", group));
    CProperty* memory = nullptr;
    ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, "Memory limit (MB)", memory));
    memory->Set_Range(1, 100000);
    memory->Set_Value(50000LL);  // beyond the setting's range: bounded
    memory->Release();
    CNetProvider::sSettings settings = CNetProvider::Read_Settings(group);
    EXPECT_EQ(settings.memoryBytes, 8192ull << 20);
    // The count of clients does not depend on the memory: each client's memory is bounded by its window.
    EXPECT_GE(CNetProvider::Max_Clients(settings), 4096u);
    settings.memoryBytes = 128ull << 20;
    EXPECT_GE(CNetProvider::Max_Clients(settings), 4096u);
    EXPECT_EQ(settings.port, 9009);
    EXPECT_EQ(settings.address, "");
    CProperty* port = nullptr;
    ASSERT_TRUE(group->Get_SubItem("Port", port));
    port->Set_Value(9100LL);
    port->Release();
    EXPECT_EQ(CNetProvider::Read_Settings(group).port, 9100);
    group->Release();
}

// The memory setting, as the template makes it: its description in the property dialog says what it bounds (the
// live streams) and its range; a value out of the range is brought into it, as the loader does with every number.
TEST(NetworkProvider, TheMemoryLimitSaysWhatItBoundsAndKeepsToItsRange)
{
    const struct
    {
        long long value;
        uint64_t megabytes;
    } cases[] = {{512, 512}, {64, 128}, {127, 128}, {128, 128}, {8192, 8192}, {9000, 8192}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        CProperty* group = nullptr;
        ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Provider: K3 network", group));
        CProperty* memory = nullptr;
        ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, "Memory limit (MB)", memory));
        memory->Set_Desc("Maximal amount of memory which may be allocated by network provider\n"
                         "Application restart is required");
        memory->Set_Range(128, 8192);
        memory->Set_Value(c.value);   // a setter checks no range
        EXPECT_EQ(c.megabytes << 20, CNetProvider::Read_Settings(group).memoryBytes);
        const std::string description = memory->Get_Desc() ? memory->Get_Desc() : "";
        EXPECT_NE(std::string::npos, description.find("It bounds the live streams")) << description;
        EXPECT_NE(std::string::npos, description.find("from 128 to 8192 MB")) << description;
        EXPECT_NE(std::string::npos, description.find("\nApplication restart is required")) << description;
        memory->Release();
        group->Release();
    }
}

TEST(NetworkProvider, BoundsOnStreamsAndNewConnectionsAreReadOnlyWhenWrittenAndKeptInTheirRanges)
{
    CProperty* group = nullptr;
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Provider: K3 network", group));
    const CNetProvider::sSettings defaults = CNetProvider::Read_Settings(group);
    EXPECT_EQ(defaults.maxStreamsPerSource, CStreamCaps::PER_SOURCE);
    EXPECT_EQ(defaults.maxStreams, CStreamCaps::TOTAL);
    EXPECT_EQ(defaults.streamLingerMs, CStreamCaps::LINGER_MS);
    EXPECT_EQ(defaults.helloRate, 512u);
    EXPECT_EQ(defaults.helloBurst, 1024u);
    // Not added to the group: they are there only for whoever writes them.
    CProperty* absent = nullptr;
    EXPECT_FALSE(group->Get_SubItem("Streams per address", absent) && absent);
    struct sCase
    {
        const char* name;
        long long written;
        uint64_t CNetProvider::sSettings::*field64;
        uint32_t CNetProvider::sSettings::*field32;
        uint64_t expected;
    };
    const sCase cases[] = {
        {"Streams per address", 5, nullptr, &CNetProvider::sSettings::maxStreamsPerSource, 5},
        {"Streams in all", 0, nullptr, &CNetProvider::sSettings::maxStreams, 1},
        {"Silence before a stream gives way (ms)", 50, &CNetProvider::sSettings::streamLingerMs, nullptr, 100},
        {"New connections per second per address", 0, nullptr, &CNetProvider::sSettings::helloRate, 0},
        {"New connections at once per address", 5000000, nullptr, &CNetProvider::sSettings::helloBurst, 1000000},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProperty* setting = nullptr;
        ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, c.name, setting));
        setting->Set_Value(c.written);
        setting->Release();
        const CNetProvider::sSettings settings = CNetProvider::Read_Settings(group);
        EXPECT_EQ(c.field64 ? settings.*c.field64 : settings.*c.field32, c.expected);
    }
    group->Release();
}

TEST(NetworkProvider, PortSettingIsANumberFrom1To65535ElseTheDefault)
{
    struct sCase
    {
        const char* text;
        uint16_t port;      // 0: not usable
    };
    const sCase cases[] = {{"9100", 9100}, {" 1 ", 1}, {"65535", 65535}, {"0", 0},      {"65536", 0},
                           {"70000", 0},   {"nine", 0}, {"", 0},          {"90x", 0},   {"-5", 0},
                           {"99999999999999999999", 0}};
    for (const sCase& c : cases)
    {
        EXPECT_EQ(PortSetting::Parse(c.text), c.port) << c.text;
    }
    // Without the configuration element the group's value is checked: 0 is not a port to listen on.
    CProperty* group = nullptr;
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Provider: K3 network", group));
    CProperty* port = nullptr;
    ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, "Port", port));
    port->Set_Value(0LL);
    std::string problem;
    EXPECT_EQ(PortSetting::Read(nullptr, group, problem), PortSetting::DEFAULT_PORT);
    EXPECT_NE(problem.find("\"Port\" setting \"0\" is not a number from 1 to 65535"), std::string::npos) << problem;
    long long value = 0;
    EXPECT_TRUE(port->Get_Value(value));
    EXPECT_EQ(value, PortSetting::DEFAULT_PORT) << "the settings show the port in use";
    port->Release();
    group->Release();
}

// A sender may open only so many streams, and all senders together only so many: new streams beyond are refused
// and counted, the others work on.
TEST(NetworkProvider, NewStreamsBeyondTheBoundsAreRefusedAndCounted)
{
    struct sCase
    {
        const char* what;
        uint32_t total;
        uint32_t perSource;
        uint32_t kept;
    };
    const sCase cases[] = {
        {"per source", 100, 4, 4},
        {"in all", 3, 100, 3},
    };
    constexpr uint32_t CHANNELS = 10;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.maxStreams = c.total;
        settings.maxStreamsPerSource = c.perSource;
        // A kept stream stays silent while the others are checked, for as long as a loaded machine takes: it must
        // not give its place to a refused channel that announces itself again meanwhile.
        settings.streamLingerMs = 3600000;
        sRig rig(settings);
        IK3_Client* client = Network_Client(rig.Port());
        ASSERT_NE(client, nullptr);
        std::vector<IK3_Trace*> traces;
        for (uint32_t i = 0; i < CHANNELS; i++)
        {
            traces.push_back(K3_Create_Trace(client, ("Channel " + std::to_string(i)).c_str(), nullptr));
            ASSERT_NE(traces.back(), nullptr);
            K3_TRACE_INFO(traces.back(), nullptr, "hello from %u", i);
        }
        // The refused channels go on logging, as programs do: each time the client is made to start over, they
        // announce themselves again. The first ones announced got the places.
        EXPECT_TRUE(Wait_For(
            [&] {
                for (uint32_t i = c.kept; i < CHANNELS; i++)
                {
                    K3_TRACE_INFO(traces[i], nullptr, "knock");
                }
                return rig.provider->Get_Refused_Streams() >= CHANNELS - c.kept;
            },
            DEADLINE_MS))
            << rig.provider->Get_Refused_Streams();
        rig.provider->Wait_Queue_Idle();
        EXPECT_EQ(rig.core.Count(), c.kept);
        // The kept streams still take their records. A record the client discarded when it was made to start over
        // (for its refused siblings) is one it was told of, never one acknowledged: it is logged again. A reset
        // does not say the record was discarded, though: one still in its thread's ring, or held through a
        // dropped connection, arrives after it. So the channel's call numbers decide: the last call arrived, and
        // an earlier one either arrived or is a gap the stream counts as never arrived.
        auto kept = rig.core.Streams();
        ASSERT_EQ(kept.size(), c.kept);
        std::vector<uint32_t> calls(c.kept, 1);     // "hello from i" is call 1 of its channel
        auto last_arrived = [](CMemoryWriter* writer) {
            const std::vector<uint32_t> sequences = Trace_Sequences(writer->Records());
            return sequences.empty() ? 0u : sequences.back();
        };
        for (uint32_t i = 0; i < c.kept; i++)
        {
            const std::string name = "Channel " + std::to_string(i);
            CMemoryWriter* writer = rig.core.Find(name.c_str(), Tz::GUID_STREAM_TRACE).writer;
            ASSERT_NE(writer, nullptr);
            EXPECT_TRUE(Wait_For(
                [&] {
                    sK3C_Status before{};
                    client->Get_Status(&before);
                    K3_TRACE_INFO(traces[i], nullptr, "%s", "more");
                    const uint32_t call = ++calls[i];
                    sK3C_Status now{};
                    Wait_For(
                        [&] {
                            client->Get_Status(&now);
                            return last_arrived(writer) >= call || now.uResets != before.uResets;
                        },
                        DEADLINE_MS);
                    // What the provider took before it told the client is written by now.
                    rig.provider->Wait_Queue_Idle();
                    return last_arrived(writer) >= call;
                },
                DEADLINE_MS));
        }
        for (IK3_Trace* trace : traces)
        {
            trace->Release();
        }
        client->Release();
        for (uint32_t i = 0; i < c.kept; i++)
        {
            const std::string name = "Channel " + std::to_string(i);
            SCOPED_TRACE(name);
            CMemoryWriter* writer = rig.core.Find(name.c_str(), Tz::GUID_STREAM_TRACE).writer;
            ASSERT_NE(writer, nullptr);
            EXPECT_TRUE(Wait_For([&] { return Finished(writer); }, DEADLINE_MS));
            // Each call of the channel arrived once and in order, or never and is counted so.
            const std::vector<uint32_t> sequences = Trace_Sequences(writer->Records());
            ASSERT_GE(sequences.size(), 2u);
            EXPECT_EQ(sequences.front(), 1u);
            EXPECT_EQ(sequences.back(), calls[i]);
            EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
            EXPECT_EQ(std::adjacent_find(sequences.begin(), sequences.end()), sequences.end());
            EXPECT_EQ(sequences.size() + writer->Unarrived(), calls[i]);
        }
    }
}

// A program that said bye gives its streams' places at once to a program refused for want of one, which then loses
// no more of what it logs; a program that is only silent keeps its place until it was silent the linger time.
TEST(NetworkProvider, AProgramsByeGivesItsPlaceAtOnceToARefusedProgramWhileASilentOneKeepsItsPlace)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.maxStreamsPerSource = 2;
    ASSERT_EQ(settings.streamLingerMs, CStreamCaps::LINGER_MS);
    sRig rig(settings);
    struct sProgram
    {
        const char* name;
        IK3_Client* client = nullptr;
        IK3_Trace* trace = nullptr;
        uint32_t calls = 0;
        void Start(uint16_t port)
        {
            client = Network_Client(port);
            ASSERT_NE(client, nullptr);
            trace = K3_Create_Trace(client, name, nullptr);
            ASSERT_NE(trace, nullptr);
            Log();
        }
        void Log()
        {
            K3_TRACE_INFO(trace, nullptr, "call %u", ++calls);
        }
        void End()
        {
            if (trace)
            {
                trace->Release();
            }
            if (client)
            {
                client->Release();
            }
            trace = nullptr;
            client = nullptr;
        }
        CMemoryWriter* Writer(CFakeCore& core) const { return core.Find(name, Tz::GUID_STREAM_TRACE).writer; }
    };
    sProgram ending{"Ending"};
    sProgram silent{"Silent"};
    sProgram knocking[] = {{"Knocking 1"}, {"Knocking 2"}};
    // The two places of the address go to the first two programs.
    ending.Start(rig.Port());
    ASSERT_TRUE(Wait_For([&] { return ending.Writer(rig.core) != nullptr; }, DEADLINE_MS));
    const auto silentSince = std::chrono::steady_clock::now();
    silent.Start(rig.Port());
    ASSERT_TRUE(Wait_For([&] { return silent.Writer(rig.core) != nullptr; }, DEADLINE_MS));
    for (sProgram& program : knocking)
    {
        program.Start(rig.Port());
    }
    ASSERT_TRUE(Wait_For(
        [&] {
            for (sProgram& program : knocking)
            {
                program.Log();
            }
            return rig.provider->Get_Refused_Streams() >= 2;
        },
        DEADLINE_MS))
        << Stream_Names(rig.core);

    // The ending program's channel closes and it says bye: a knocking one gets its place long before the linger.
    ending.End();
    const auto byes = std::chrono::steady_clock::now();
    sProgram* admitted = nullptr;
    ASSERT_TRUE(Wait_For(
        [&] {
            for (sProgram& program : knocking)
            {
                if (program.Writer(rig.core))
                {
                    admitted = &program;
                    return true;
                }
                program.Log();
            }
            return false;
        },
        DEADLINE_MS))
        << Stream_Names(rig.core);
    const auto admittedAt = std::chrono::steady_clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(admittedAt - byes).count();
    std::printf("A refused program got the place of one that said bye %lld ms after it\n",
                static_cast<long long>(waited));
    EXPECT_LT(waited, static_cast<int64_t>(CStreamCaps::LINGER_MS / 2));
    sProgram& refused = admitted == &knocking[0] ? knocking[1] : knocking[0];
    // The silent program, silent for less than the linger, kept its place: the other knocking one has none.
    if (admittedAt - silentSince < std::chrono::milliseconds(CStreamCaps::LINGER_MS))
    {
        EXPECT_EQ(refused.Writer(rig.core), nullptr);
        EXPECT_FALSE(Finished(silent.Writer(rig.core)));
        EXPECT_EQ(rig.provider->Get_Counters().yieldedStreams, 0u);
    }

    // What the admitted program logs from now on is stored, every call of it.
    const uint32_t firstAfter = admitted->calls + 1;
    for (int i = 0; i < 200; i++)
    {
        admitted->Log();
    }
    admitted->End();
    CMemoryWriter* writer = admitted->Writer(rig.core);
    ASSERT_TRUE(Wait_For([&] { return Finished(writer); }, DEADLINE_MS));
    const std::vector<uint32_t> sequences = Trace_Sequences(writer->Records());
    ASSERT_FALSE(sequences.empty());
    EXPECT_EQ(sequences.back(), admitted->calls);
    EXPECT_LE(sequences.front(), firstAfter);
    EXPECT_EQ(sequences.back() - sequences.front() + 1, sequences.size()) << "a gap among the admitted calls";
    std::printf("The admitted program's calls before its stream: %u (told), stored from call %u on\n",
                sequences.front() - 1, sequences.front());

    // The program that said bye stays listed, finished, with what it logged.
    CMemoryWriter* ended = ending.Writer(rig.core);
    EXPECT_TRUE(Wait_For([&] { return Finished(ended); }, DEADLINE_MS));
    EXPECT_EQ(Trace_Sequences(ended->Records()), std::vector<uint32_t>{1u});
    refused.End();
    silent.End();
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().clients == 0; }, DEADLINE_MS));
}

// A program whose stream the server refused, for want of a place, of a storage or of memory, is told that what it
// logged was discarded: none of it was stored, so none of it is told as perhaps stored. Between its attempts the
// channel describes its stream again, and that description alone is acknowledged when the refusal is for a place
// (a channel that does not log costs its program nothing): the program learns nothing of the stream from it.
TEST(NetworkProvider, AProgramRefusedForAnyCauseIsToldItsRecordsWereDiscarded)
{
    struct sCase
    {
        const char* cause;
        uint32_t perSource;     // 0: the default
        bool noStorage;
        uint64_t heldBytes;     // 0: the default
    };
    const sCase cases[] = {
        {"no place", 1, false, 0},
        {"no storage", 0, true, 0},
        {"no memory", 0, false, 1},
    };
    constexpr uint32_t BATCHES = 6;
    constexpr uint32_t BATCH = 40;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.cause);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.maxStreamsPerSource = c.perSource ? c.perSource : settings.maxStreamsPerSource;
        settings.heldBytes = c.heldBytes;
        settings.streamLingerMs = 3600000;     // the holder's place never gives way
        sRig rig(settings);
        IK3_Client* holder = nullptr;
        IK3_Trace* held = nullptr;
        // For want of a place, another program holds it; for want of memory, a stream of the same program (this
        // process) holds all of its share (a program's first stream always has room).
        if (c.perSource || c.heldBytes)
        {
            holder = Network_Client(rig.Port());
            ASSERT_NE(holder, nullptr);
            held = K3_Create_Trace(holder, "Holder", nullptr);
            ASSERT_NE(held, nullptr);
            K3_TRACE_INFO(held, nullptr, "holds the place");
            ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
        }
        rig.core.Set_Refuse(c.noStorage);
        IK3_Client* client = Network_Client(rig.Port());
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Refused", nullptr);
        ASSERT_NE(trace, nullptr);
        sK3C_Losses losses{};
        losses.uSize = sizeof(losses);
        const auto told = [&] {
            K3_Get_Losses(client, &losses);
            return uint64_t{losses.uDiscarded} + losses.uMaybe_Stored + losses.uExit_Left + losses.uDropped;
        };
        // A stream refused as its channel announces itself makes the program start over before it logs: it takes
        // calls again once it greeted anew, which on a busy machine may come after a whole batch.
        uint64_t taken = 0;
        ASSERT_TRUE(Wait_For(
            [&] {
                taken += K3_TRACE_INFO(trace, nullptr, "refused before the batches") ? 1 : 0;
                return taken > 0;
            },
            DEADLINE_MS));
        // Each batch goes out once the program was told of the last: the channel describes its stream again in
        // between, as a program does when its server made it start over.
        for (uint32_t batch = 0; batch < BATCHES; batch++)
        {
            for (uint32_t i = 0; i < BATCH; i++)
            {
                taken += K3_TRACE_INFO(trace, nullptr, "refused %u", batch * BATCH + i) ? 1 : 0;
            }
            ASSERT_TRUE(Wait_For([&] { return told() >= taken; }, DEADLINE_MS))
                << told() << " of " << taken << " taken told";
        }
        EXPECT_GT(taken, 0u);
        EXPECT_EQ(losses.uMaybe_Stored, 0u) << "none of it was stored";
        EXPECT_EQ(losses.uDiscarded, taken);
        rig.provider->Wait_Queue_Idle();
        EXPECT_EQ(rig.core.Find("Refused", Tz::GUID_STREAM_TRACE).writer, nullptr) << Stream_Names(rig.core);
        trace->Release();
        client->Release();
        if (holder)
        {
            held->Release();
            holder->Release();
        }
    }
}

// A program whose live channel's stream the server took, beside channels whose streams it refuses (no place left)
// that log as much: every call of the live channel is stored, whatever the refusals of the others cost them, and
// each refused stream's calls are told, none stored.
TEST(NetworkProvider, ALiveChannelBesideRefusedStreamsLosesNothing)
{
    constexpr uint32_t ROUNDS = 12;
    constexpr uint32_t CALLS = 50;
    CNetProvider::sSettings settings = sRig::Settings();
    settings.maxStreamsPerSource = 1;
    settings.streamLingerMs = 3600000;     // the live stream's place never gives way
    sRig rig(settings);
    IK3_Client* client = Network_Client(rig.Port());
    ASSERT_NE(client, nullptr);
    IK3_Trace* live = K3_Create_Trace(client, "Live", nullptr);
    ASSERT_NE(live, nullptr);
    uint32_t live_calls = 0;
    live_calls += K3_TRACE_INFO(live, nullptr, "live %u", live_calls) ? 1 : 0;
    // Its first call stored: the window that holds it is answered before any later window goes, so the program
    // knows its stream was taken before the first refusal.
    ASSERT_TRUE(Wait_For(
        [&] {
            CMemoryWriter* writer = rig.core.Count() == 1 ? rig.core.Find("Live", Tz::GUID_STREAM_TRACE).writer : nullptr;
            return writer && !Trace_Sequences(writer->Records()).empty();
        },
        DEADLINE_MS));
    uint64_t refused_calls = 0;
    for (uint32_t round = 0; round < ROUNDS; round++)
    {
        // A new channel each round (a refused stream), logging beside the live one, then released.
        IK3_Trace* refused = K3_Create_Trace(client, ("Refused " + std::to_string(round)).c_str(), nullptr);
        ASSERT_NE(refused, nullptr);
        for (uint32_t i = 0; i < CALLS; i++)
        {
            live_calls += K3_TRACE_INFO(live, nullptr, "live %u", live_calls) ? 1 : 0;
            refused_calls += K3_TRACE_INFO(refused, nullptr, "refused %u", i) ? 1 : 0;
        }
        refused->Release();
        sK3C_Losses losses{};
        losses.uSize = sizeof(losses);
        // Each round ends once the program was told of the refused stream's calls.
        ASSERT_TRUE(Wait_For(
            [&] {
                K3_Get_Losses(client, &losses);
                return uint64_t{losses.uDiscarded} + losses.uMaybe_Stored >= refused_calls;
            },
            DEADLINE_MS))
            << losses.uDiscarded << " + " << losses.uMaybe_Stored << " of " << refused_calls;
    }
    live->Release();
    CMemoryWriter* writer = rig.core.Find("Live", Tz::GUID_STREAM_TRACE).writer;
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(Wait_For([&] { return Finished(writer); }, DEADLINE_MS)) << "the live stream ended with its close";
    const std::vector<uint32_t> sequences = Trace_Sequences(writer->Records());
    std::string gaps;
    for (size_t i = 0; i < sequences.size(); i++)
    {
        const uint32_t expected = i ? sequences[i - 1] + 1 : 1;
        if (sequences[i] != expected)
        {
            gaps += " " + std::to_string(expected) + "-" + std::to_string(sequences[i] - 1);
        }
    }
    EXPECT_EQ(sequences.size(), live_calls) << "every call of the live channel is stored, once; missing:" << gaps;
    EXPECT_GT(refused_calls, 0u);
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    K3_Get_Losses(client, &losses);
    EXPECT_EQ(losses.uExit_Left + losses.uDropped, 0u);
    EXPECT_EQ(rig.core.Count(), 1u) << Stream_Names(rig.core);
    client->Release();
}

// Two connections of one address that close and open channels in turn, as fast as the server answers: the places
// one connection's closes free go to the other's new channel only after a refusal, and the address makes new streams
// (each a folder on disk) no faster than the linger lets its places turn over, yet its places do turn over.
TEST(NetworkProvider, TwoConnectionsOfOneAddressTakingTurnsMakeNewStreamsNoFasterThanTheLingerAllows)
{
    constexpr uint32_t PER_SOURCE = 2;
    constexpr uint64_t LINGER_MS = 400;
    constexpr uint64_t RUN_MS = 3000;
    CNetProvider::sSettings settings = sRig::Settings();
    settings.maxStreamsPerSource = PER_SOURCE;
    settings.streamLingerMs = LINGER_MS;
    sRig rig(settings);
    struct sConnection
    {
        IK3_Client* client = nullptr;
        std::vector<IK3_Trace*> channels;
        std::vector<std::string> names;
        void Open(int number)
        {
            names.push_back("Turn " + std::to_string(number));
            IK3_Trace* trace = K3_Create_Trace(client, names.back().c_str(), nullptr);
            ASSERT_NE(trace, nullptr);
            K3_TRACE_INFO(trace, nullptr, "opened");
            channels.push_back(trace);
        }
        // Closes every channel; answers their names.
        std::vector<std::string> Close_All()
        {
            for (IK3_Trace* trace : channels)
            {
                trace->Release();
            }
            channels.clear();
            return std::exchange(names, {});
        }
    };
    sConnection connections[2];
    int opened = 0;
    for (sConnection& connection : connections)
    {
        connection.client = Network_Client(rig.Port());
        ASSERT_NE(connection.client, nullptr);
        connection.Open(++opened);
    }
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == PER_SOURCE; }, DEADLINE_MS)) << rig.core.Count();

    // In turn: one connection closes its channels, and once the server has ended their streams the other opens one.
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&start] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    size_t turns = 0;
    for (; elapsed() < RUN_MS; turns++)
    {
        sConnection& closing = connections[turns % 2];
        sConnection& opening = connections[(turns + 1) % 2];
        const std::vector<std::string> closed = closing.Close_All();
        Wait_For(
            [&] {
                for (const std::string& name : closed)
                {
                    CMemoryWriter* writer = rig.core.Find(name.c_str(), Tz::GUID_STREAM_TRACE).writer;
                    if (writer && !Finished(writer))
                    {
                        return elapsed() >= RUN_MS;
                    }
                }
                return true;
            },
            DEADLINE_MS);
        const size_t made = rig.core.Count();
        const uint64_t refused = rig.provider->Get_Refused_Streams();
        opening.Open(++opened);
        Wait_For(
            [&] {
                return rig.core.Count() > made || rig.provider->Get_Refused_Streams() > refused ||
                       elapsed() >= RUN_MS;
            },
            DEADLINE_MS);
    }
    const uint64_t ran = elapsed();
    const size_t made = rig.core.Count() - PER_SOURCE;
    std::printf("%zu turns of two connections of one address in %llu ms: %zu new streams\n", turns,
                static_cast<unsigned long long>(ran), made);
    // The bound of one address per linger time, with a burst of twice it at the start.
    EXPECT_LE(made, PER_SOURCE * (ran / LINGER_MS + 2)) << "new streams beyond the rate the linger gives";
    // A refused channel asks again once its client greeted anew: the places turn over, if at that client's pace.
    EXPECT_GE(made, PER_SOURCE) << "the places turned over";
    for (sConnection& connection : connections)
    {
        connection.Close_All();
        connection.client->Release();
    }
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().clients == 0; }, DEADLINE_MS));
}

TEST(NetworkProvider, ListensOnEveryAddressByDefaultAndOnIpv6)
{
    struct sCase
    {
        const char* bind;       // the "Address" setting
        const char* client;     // where the client sends
        const char* node;       // the sender as the stream names it
    };
    const sCase cases[] = {
        {"", "127.0.0.1", "127.0.0.1"},
        {"", "::1", "::1"},
        {"::1", "::1", "::1"},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.bind) + " <- " + c.client);
        if (std::string(c.client) == "::1" && !Ipv6_Loopback())
        {
            continue;  // a host without IPv6 tests IPv4 only
        }
        CNetProvider::sSettings settings = sRig::Settings();
        settings.address = c.bind;
        sRig rig(settings);
        std::string options = "/K3.Sink=Zelmar /K3.Addr=" + std::string(c.client) +
                              " /K3.Port=" + std::to_string(rig.Port()) + " /K3.Name=probe";
        IK3_Client* client = K3_Create_Client(options.c_str());
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Anywhere", nullptr);
        K3_TRACE_INFO(trace, nullptr, "arrives");
        EXPECT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
        if (rig.core.Count() == 1)
        {
            EXPECT_STREQ(rig.core.Streams()[0].writer->Info().pNode, c.node);
        }
        trace->Release();
        client->Release();
    }
}

TEST(NetworkProvider, AClosedStreamEndsAndWhatStillComesForItIsDropped)
{
    sRig rig;
    IK3_Client* client = Network_Client(rig.Port());
    IK3_Trace* trace = K3_Create_Trace(client, "Closing", nullptr);
    K3_TRACE_INFO(trace, nullptr, "kept");
    ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
    auto stream = rig.core.Streams()[0];
    ASSERT_TRUE(Wait_For([&] { return Trace_Sequences(stream.writer->Records()).size() == 1; }, DEADLINE_MS));
    EXPECT_EQ(stream.live->Close(), Tz::eOk);
    EXPECT_EQ(State_Of(stream.live), Tz::eStreamFinished);
    uint32_t active = 1;
    stream.live->Is_Active(&active);
    EXPECT_EQ(active, 0u);
    // Settings of a closed stream send nothing: the change is refused.
    CProperty* group = nullptr;
    stream.live->Get_Prop(group);
    ASSERT_NE(group, nullptr);
    CProperty* channel = nullptr;
    ASSERT_TRUE(group->Get_SubItem("Channel", channel));
    EXPECT_FALSE(channel->Set_Current_Index(EK3TRACE_LEVEL_ERROR));
    channel->Release();
    group->Release();

    // The storage is finished without waiting for the sender; what it still sends is dropped, and not acknowledged:
    // the program counts it, and its channel goes on in a new stream.
    EXPECT_TRUE(Wait_For([&] { return Finished(stream.writer); }, DEADLINE_MS));
    K3_TRACE_INFO(trace, nullptr, "dropped");
    EXPECT_EQ(trace->Get_Verbosity(nullptr), EK3TRACE_LEVEL_TRACE);
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    EXPECT_TRUE(Wait_For(
        [&] {
            K3_Get_Losses(client, &losses);
            return losses.uDiscarded + losses.uMaybe_Stored == 1;
        },
        DEADLINE_MS))
        << losses.uDiscarded << " discarded, " << losses.uMaybe_Stored << " perhaps stored";
    EXPECT_TRUE(Wait_For([&] { return rig.core.Count() == 2; }, DEADLINE_MS));
    ASSERT_EQ(rig.core.Count(), 2u);
    // The new stream does not point to the closed one (the window no longer lists it), and counts the record that
    // one dropped as lost: no record is in neither stream untold.
    const auto next = rig.core.Streams()[1];
    EXPECT_TRUE(Wait_For([&] { return next.writer->Lost() == 1; }, DEADLINE_MS)) << next.writer->Lost();
    EXPECT_EQ(next.writer->Start(), static_cast<uint32_t>(Zelmar::eStart_First)) << "not in an earlier stream";
    K3_TRACE_INFO(trace, nullptr, "goes on");
    trace->Release();
    client->Release();
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().clients == 0; }, DEADLINE_MS));
    rig.provider->Wait_Queue_Idle();
    EXPECT_EQ(Trace_Sequences(stream.writer->Records()).size(), 1u);
    ASSERT_EQ(rig.core.Count(), 2u);
    EXPECT_EQ(Trace_Sequences(rig.core.Streams()[1].writer->Records()).size(), 1u);
}

namespace
{
// The made-up programs' records, as the tests below write them.
void Telemetry_Info(std::vector<uint8_t>& records, const char* name)
{
    CMadeUpProgram::Telemetry_Info(records, name);
}

void Counter(std::vector<uint8_t>& records, uint16_t id)
{
    CMadeUpProgram::Counter(records, id);
}

void Value(std::vector<uint8_t>& records, uint16_t id, uint16_t sequence)
{
    CMadeUpProgram::Value(records, id, sequence);
}

// The counter ids of the values among what a storage was given.
std::set<uint16_t> Value_Ids(const std::vector<std::vector<uint8_t>>& records)
{
    std::set<uint16_t> ids;
    for (const auto& record : records)
    {
        const uint32_t header = U32(record.data());
        if (K3_Record_Type(header) == K3_RECORD_TYPE_TELEMETRY && K3_Record_Subtype(header) == 2 &&
            record.size() == 24)
        {
            uint16_t id;
            std::memcpy(&id, record.data() + 4, sizeof(id));
            ids.insert(id);
        }
    }
    return ids;
}
} // namespace

// A sender makes up programs (a process id and start each) whose channels declare counters of ids far apart and
// send values of ids they never declared: the programs' loss histories together stay within their bound in bytes,
// and every value is stored as it came.
TEST(NetworkProvider, ProgramsMadeUpWithFarCounterIdsKeepTheLossHistoriesWithinTheirBound)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.historyBytes = 64 << 10;
    settings.helloBurst = 100000;
    sRig rig(settings);
    constexpr uint32_t PROGRAMS = 200;
    constexpr uint16_t DENSE = 100;
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    for (uint32_t i = 0; i < PROGRAMS; i++)
    {
        programs.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), 1000 + i, i));
        ASSERT_TRUE(programs.back()->Greet()) << i;
        std::vector<uint8_t> records;
        Telemetry_Info(records, "Made up");
        for (uint16_t id : {uint16_t{0xFFFE}, uint16_t{0x8000}, uint16_t{0x4000}})
        {
            Counter(records, id);
            Value(records, id, 0);
        }
        for (uint16_t id = 0; id < DENSE; id++)
        {
            Counter(records, id);
            Value(records, id, 3);
        }
        Value(records, 0xFFFF, 0);  // never declared
        ASSERT_TRUE(programs.back()->Send(0, records)) << i;
        CNetProvider::sCounters counters = rig.provider->Get_Counters();
        ASSERT_LE(counters.historyBytes, settings.historyBytes) << i << ": " << counters.histories << " programs";
    }
    CNetProvider::sCounters counters;
    ASSERT_TRUE(Wait_For(
        [&] {
            counters = rig.provider->Get_Counters();
            return counters.clients == PROGRAMS && counters.historyBytes > 0;
        },
        DEADLINE_MS));
    EXPECT_LE(counters.historyBytes, settings.historyBytes);
    // The least recently used went; the latest are kept.
    EXPECT_GT(counters.histories, 1u);
    EXPECT_LT(counters.histories, PROGRAMS);
    CMemoryWriter* writer = rig.core.Find("Made up", Tz::GUID_STREAM_TELEMETRY).writer;
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(Wait_For([&] { return Value_Ids(writer->Records()).size() == DENSE + 4u; }, DEADLINE_MS));
    EXPECT_EQ(Value_Ids(writer->Records()).count(0xFFFF), 1u);
}

// A program's bye drops its loss history at once; a program gone without one keeps it (it may come back).
TEST(NetworkProvider, AByeDropsItsProgramsLossHistory)
{
    sRig rig;
    CMadeUpProgram saysBye(rig.Port(), 2000, 1);
    CMadeUpProgram staysSilent(rig.Port(), 2001, 1);
    for (CMadeUpProgram* program : {&saysBye, &staysSilent})
    {
        ASSERT_TRUE(program->Greet());
        std::vector<uint8_t> records;
        Telemetry_Info(records, "Ends");
        Counter(records, 0);
        Value(records, 0, 0);
        ASSERT_TRUE(program->Send(0, records));
    }
    ASSERT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().histories == 2; }, DEADLINE_MS))
        << rig.provider->Get_Counters().histories;
    const uint64_t bytes = rig.provider->Get_Counters().historyBytes;
    saysBye.Bye();
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().clients == 1; }, DEADLINE_MS));
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().histories == 1; }, DEADLINE_MS))
        << rig.provider->Get_Counters().histories;
    EXPECT_LT(rig.provider->Get_Counters().historyBytes, bytes);
}

// A program whose stream gets no storage starts over and asks again: its every attempt is counted, the program only
// once. A program is its address, process id and start: its second client is the same program, a process of the
// same id started later another.
TEST(NetworkProvider, RefusalsForWantOfStorageCountEachProgramOnceAndEveryAttempt)
{
    sRig rig;
    rig.core.Set_Refuse(true);
    struct sCase
    {
        const char* what;
        uint32_t processId;
        uint32_t start;
        int attempts;
        uint64_t programs;      // counted so far
    };
    const sCase cases[] = {
        {"a program asking again and again", 7001, 11, 4, 1},
        {"its second client", 7001, 11, 2, 1},
        {"another program", 7002, 11, 1, 2},
        {"a later process of the same id", 7001, 12, 2, 3},
        {"the first program once more", 7001, 11, 1, 3},
    };
    uint64_t attempts = 0;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CMadeUpProgram program(rig.Port(), c.processId, c.start);
        ASSERT_TRUE(program.Greet());
        for (int attempt = 0; attempt < c.attempts; attempt++)
        {
            // Each announcement of the channel asks for a stream anew.
            std::vector<uint8_t> records;
            Telemetry_Info(records, "Refused");
            Counter(records, 0);
            Value(records, 0, static_cast<uint16_t>(attempt));
            ASSERT_TRUE(program.Send(0, records));
            ++attempts;
            ASSERT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().noStorageStreams >= attempts; },
                                 DEADLINE_MS));
        }
        const CNetProvider::sCounters counters = rig.provider->Get_Counters();
        EXPECT_EQ(attempts, counters.noStorageStreams);
        EXPECT_EQ(c.programs, counters.noStoragePrograms);
        EXPECT_EQ(0u, counters.noFilesPrograms) << "the server has descriptors to spare";
        Tz::stServerCounts counts{};
        counts.qwSize = sizeof(counts);
        ASSERT_EQ(Tz::eOk, rig.provider->Get_Server_Counts(&counts));
        EXPECT_EQ(attempts, counts.qwNoStorageStreams);
        EXPECT_EQ(c.programs, counts.qwNoStoragePrograms);
    }
    // A caller that knows fewer fields gets only those.
    Tz::stServerCounts older{};
    older.qwSize = offsetof(Tz::stServerCounts, qwNoFilesPrograms);
    older.qwNoStoragePrograms = 77;
    ASSERT_EQ(Tz::eOk, rig.provider->Get_Server_Counts(&older));
    EXPECT_EQ(attempts, older.qwNoStorageStreams);
    EXPECT_EQ(77u, older.qwNoStoragePrograms);
}

// A long-running program that keeps sending is remembered however many short programs come and go meanwhile: when
// it comes back after the server took it for gone, its channel's next stream says that the values before it were
// seen and not stored, not that they may be in a stream stored before the server restarted.
TEST(NetworkProvider, AProgramThatKeepsSendingKeepsItsLossHistoryThroughManyShortOnes)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.helloBurst = 100000;
    settings.helloRate = 100000;
    settings.maxClients = 256;
    settings.goneMs = 2000;
    sRig rig(settings);
    CMadeUpProgram runs(rig.Port(), 4242, 7);
    ASSERT_TRUE(runs.Greet());
    uint16_t kept = 0;
    auto keep_sending = [&] {
        std::vector<uint8_t> records;
        if (!kept)
        {
            Telemetry_Info(records, "Keeps");
            Counter(records, 0);
        }
        Value(records, 0, kept++);
        return runs.Send(1, records);
    };
    ASSERT_TRUE(keep_sending());
    // Its probe's first values are seen and not stored: their stream gets no storage.
    constexpr uint16_t UNSTORED = 10;
    rig.core.Set_Refuse(true);
    {
        std::vector<uint8_t> records;
        Telemetry_Info(records, "Probe");
        Counter(records, 0);
        for (uint16_t i = 0; i < UNSTORED; i++)
        {
            Value(records, 0, i);
        }
        ASSERT_TRUE(runs.Send(0, records));
    }
    ASSERT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().noStorageStreams >= 1; }, DEADLINE_MS));
    rig.core.Set_Refuse(false);
    // And so are those it sends before it starts over.
    constexpr uint16_t LATER = 5;
    {
        std::vector<uint8_t> records;
        for (uint16_t i = UNSTORED; i < UNSTORED + LATER; i++)
        {
            Value(records, 0, i);
        }
        ASSERT_TRUE(runs.Send(0, records));
    }

    // More short programs than this server ever kept histories of by count, each from a loopback address and port
    // of its own; the long-running one sends now and then.
    constexpr uint32_t SHORT = 17000;
    for (uint32_t i = 0; i < SHORT; i++)
    {
        if (i % 64 == 0)
        {
            ASSERT_TRUE(keep_sending()) << i;
        }
        bool greeted = false;
        for (int attempt = 0; attempt < 5 && !greeted; attempt++)
        {
            CMadeUpProgram once(rig.Port(), 10000 + i, i, (127u << 24) + 2 + (i + attempt * 97) % 250);
            greeted = once.Greet(500);
        }
        ASSERT_TRUE(greeted) << i;
    }
    ASSERT_TRUE(keep_sending());
    // Bounded in bytes, the histories held fewer than the programs.
    EXPECT_LT(rig.provider->Get_Counters().histories, SHORT);
    // Silent now: taken for gone (without a bye), it greets again and its probe logs anew.
    CMemoryWriter* keeps = rig.core.Find("Keeps", Tz::GUID_STREAM_TELEMETRY).writer;
    ASSERT_NE(keeps, nullptr);
    ASSERT_TRUE(Wait_For([&] { return Finished(keeps); }, DEADLINE_MS));
    ASSERT_TRUE(runs.Greet());
    {
        std::vector<uint8_t> records;
        Telemetry_Info(records, "Probe");
        Counter(records, 0);
        Value(records, 0, UNSTORED + LATER);
        ASSERT_TRUE(runs.Send(0, records));
    }
    CMemoryWriter* probe = nullptr;
    EXPECT_TRUE(Wait_For(
        [&] {
            probe = rig.core.Find("Probe", Tz::GUID_STREAM_TELEMETRY).writer;
            return probe && probe->Count() >= 1 && probe->Start() != 0;
        },
        DEADLINE_MS));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->Start(), Zelmar::eStart_Not_Stored);
    EXPECT_EQ(probe->Lost(), UNSTORED + LATER);
}

namespace
{
// Where a stream starts: what its program's connection went through before the stream's channel logged.
enum class eBefore
{
    eFirstConnection,   // nothing: the program's first connection
    eRefusedWindow,     // the server refused a window of the program (another stream of it had no storage)
    eDroppedConnection, // the program's connection dropped (the server silent) and came back
    eRestart,           // the server restarted (another provider on its port)
};
// What became of the channel's first calls, before the calls that are stored.
enum class eFirstCalls
{
    eFiltered,      // below the channel's verbosity: never sent
    eRefused,       // refused by the program's sink (its connection down) and made again: never sent
    eKept,          // sent: stored by the server that was there, or, after a refused window, refused by the server
};

struct sStartCase
{
    eBefore before;
    eFirstCalls calls;
    uint32_t start;         // Zelmar::eStart told to the storage
    uint64_t lost;          // numbers counted lost: those the server saw and did not store
    uint64_t unarrived;     // numbers that never reached the server
};

void PrintTo(const sStartCase& test, std::ostream* out)
{
    const char* befores[] = {"first connection", "refused window", "dropped connection", "restart"};
    const char* calls[] = {"filtered", "refused and made again", "kept"};
    *out << befores[static_cast<int>(test.before)] << ", first calls " << calls[static_cast<int>(test.calls)];
}

constexpr int FIRST_CALLS = 20;
constexpr int STORED_CALLS = 200;

// Connected anew, and the channels heard of it: the sink takes their calls again (a channel hears of its client's
// connection just after the client, and until then its calls are refused).
bool Connected(IK3_Client* client, uint32_t resetsAbove)
{
    sK3C_Status status{};
    client->Get_Status(&status);
    return status.uConnected && status.uResets > resetsAbove &&
           K3_Network_Sink_Wait(dynamic_cast<CClient*>(client), 0);
}

uint32_t Resets(IK3_Client* client)
{
    sK3C_Status status{};
    client->Get_Status(&status);
    return status.uResets;
}

bool Offline(IK3_Client* client)
{
    sK3C_Status status{};
    client->Get_Status(&status);
    return !status.uConnected;
}
} // namespace

class NetworkProviderStart : public ::testing::TestWithParam<sStartCase>
{
};

// A stream counts as lost only the numbers the server saw of its channel and did not store; the numbers its program
// spent on calls that never reached the server (filtered, refused by its sink and made again) are numbers that never
// arrived, in the neutral colour; where the server cannot know (it restarted) it says so and claims no loss.
TEST_P(NetworkProviderStart, AStreamClaimsAsLostOnlyTheNumbersTheServerSawGoUnstored)
{
    const sStartCase& test = GetParam();
    auto rig = std::make_unique<sRig>();
    IK3_Client* client = Network_Client(rig->Port());
    ASSERT_NE(client, nullptr);
    // Another stream of the program, there from its start.
    IK3_Trace* other = K3_Create_Trace(client, "Other", nullptr);
    ASSERT_TRUE(K3_TRACE_INFO(other, nullptr, "first"));
    ASSERT_TRUE(Wait_For(
        [&] {
            CMemoryWriter* writer = rig->core.Find("Other", Tz::GUID_STREAM_TRACE).writer;
            return writer && writer->Count() >= 1;
        },
        DEADLINE_MS));
    IK3_Trace* probe = nullptr;
    auto first_calls = [&] {
        if (test.calls == eFirstCalls::eFiltered)
        {
            probe->Set_Verbosity(nullptr, EK3TRACE_LEVEL_ERROR);
        }
        for (int i = 0; i < FIRST_CALLS; i++)
        {
            const bool taken = K3_TRACE_INFO(probe, nullptr, "first %d", i) != 0;
            EXPECT_EQ(taken, test.calls == eFirstCalls::eKept) << i;
        }
        probe->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
    };
    // The probe's first calls, kept, reached the server.
    auto first_calls_stored = [&] {
        return Wait_For(
            [&] {
                CMemoryWriter* writer = rig->core.Find("Probe", Tz::GUID_STREAM_TRACE).writer;
                return writer && Trace_Sequences(writer->Records()).size() >= static_cast<size_t>(FIRST_CALLS);
            },
            DEADLINE_MS);
    };
    // The program's connection goes down (its server silent a second and more) and what comes meanwhile is done.
    auto while_offline = [&](const std::function<void()>& meanwhile) {
        const uint32_t resets = Resets(client);
        rig->provider->Pause_Receiving(true);
        ASSERT_TRUE(Wait_For([&] { return Offline(client); }, DEADLINE_MS));
        meanwhile();
        rig->provider->Pause_Receiving(false);
        ASSERT_TRUE(Wait_For([&] { return Connected(client, resets); }, DEADLINE_MS));
    };

    switch (test.before)
    {
    case eBefore::eFirstConnection:
        probe = K3_Create_Trace(client, "Probe", nullptr);
        first_calls();
        break;
    case eBefore::eRefusedWindow:
        if (test.calls == eFirstCalls::eKept)
        {
            // The probe's first calls reach the server in the window that its opening without storage has refused:
            // they wait in the program while a window of the other stream waits for its storage.
            CMemoryWriter* writer = rig->core.Find("Other", Tz::GUID_STREAM_TRACE).writer;
            rig->core.Set_Gate(false);
            ASSERT_TRUE(K3_TRACE_INFO(other, nullptr, "held"));
            ASSERT_TRUE(Wait_For([&] { return writer->Gate_Waits() >= 1; }, DEADLINE_MS));
            rig->core.Set_Refuse(true);
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
            const uint32_t resets = Resets(client);
            rig->core.Set_Gate(true);
            ASSERT_TRUE(Wait_For([&] { return Resets(client) > resets; }, DEADLINE_MS));
            rig->core.Set_Refuse(false);
            // Announced again until stored: the calls that follow are not discarded by a refusal of it.
            ASSERT_TRUE(Wait_For([&] { return rig->core.Find("Probe", Tz::GUID_STREAM_TRACE).writer; }, DEADLINE_MS));
            {
                // Before it stores anything, the stream says what it lacks and why.
                CMemoryWriter* early = rig->core.Find("Probe", Tz::GUID_STREAM_TRACE).writer;
                EXPECT_TRUE(Wait_For(
                    [&] { return early->Lost() == FIRST_CALLS && early->Start() == Zelmar::eStart_Not_Stored; },
                    DEADLINE_MS))
                    << early->Lost() << " lost, start " << early->Start();
                EXPECT_EQ(Trace_Sequences(early->Records()).size(), 0u);
            }
            break;
        }
        {
            // A stream of the program without storage: its window is refused, and the program starts over.
            const uint32_t resets = Resets(client);
            rig->core.Set_Refuse(true);
            IK3_Trace* refused = K3_Create_Trace(client, "Refused", nullptr);
            ASSERT_TRUE(Wait_For(
                [&] {
                    K3_TRACE_INFO(refused, nullptr, "nowhere to go");
                    return rig->provider->Get_Counters().refusedWindows >= 1 && Resets(client) > resets;
                },
                DEADLINE_MS));
            rig->core.Set_Refuse(false);
            // Announced again until stored: the probe's calls are not discarded by a refusal of it.
            ASSERT_TRUE(
                Wait_For([&] { return rig->core.Find("Refused", Tz::GUID_STREAM_TRACE).writer; }, DEADLINE_MS));
            refused->Release();
        }
        if (test.calls == eFirstCalls::eRefused)
        {
            while_offline([&] {
                probe = K3_Create_Trace(client, "Probe", nullptr);
                first_calls();
            });
        }
        else
        {
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
        }
        break;
    case eBefore::eDroppedConnection:
        if (test.calls == eFirstCalls::eKept)
        {
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
            ASSERT_TRUE(first_calls_stored());
            while_offline([] {});
        }
        else if (test.calls == eFirstCalls::eRefused)
        {
            while_offline([&] {
                probe = K3_Create_Trace(client, "Probe", nullptr);
                first_calls();
            });
        }
        else
        {
            while_offline([] {});
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
        }
        break;
    case eBefore::eRestart:
    {
        if (test.calls == eFirstCalls::eKept)
        {
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
            ASSERT_TRUE(first_calls_stored());
        }
        const uint32_t resets = Resets(client);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.port = rig->Port();
        rig.reset();
        if (test.calls == eFirstCalls::eRefused)
        {
            ASSERT_TRUE(Wait_For([&] { return Offline(client); }, DEADLINE_MS));
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
        }
        rig = std::make_unique<sRig>(settings);
        ASSERT_TRUE(Wait_For([&] { return Connected(client, resets); }, DEADLINE_MS));
        if (probe)
        {
            // A channel hears of the new connection just after its client: once the new server has its stream's
            // description, it takes calls again.
            ASSERT_TRUE(Wait_For([&] { return rig->core.Find("Probe", Tz::GUID_STREAM_TRACE).writer != nullptr; },
                                 DEADLINE_MS));
        }
        if (test.calls == eFirstCalls::eFiltered)
        {
            probe = K3_Create_Trace(client, "Probe", nullptr);
            first_calls();
        }
        break;
    }
    }
    ASSERT_NE(probe, nullptr);
    for (int i = 0; i < STORED_CALLS; i++)
    {
        ASSERT_TRUE(K3_TRACE_INFO(probe, nullptr, "stored %d", i)) << i;
    }
    // The stream that stores the calls: every number the program spent on the channel is stored or told.
    const uint32_t last = FIRST_CALLS + STORED_CALLS;
    CMemoryWriter* writer = nullptr;
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(Wait_For(
        [&] {
            writer = rig->core.Find("Probe", Tz::GUID_STREAM_TRACE).writer;
            numbers = writer ? Trace_Sequences(writer->Records()) : std::vector<uint32_t>();
            return !numbers.empty() && numbers.back() == last;
        },
        DEADLINE_MS))
        << (numbers.empty() ? 0u : numbers.back());
    const size_t stored = test.calls == eFirstCalls::eKept && test.before != eBefore::eRefusedWindow &&
                                  test.before != eBefore::eRestart
                              ? last
                              : STORED_CALLS;
    EXPECT_EQ(numbers.size(), stored);
    EXPECT_TRUE(Wait_For(
        [&] {
            return writer->Start() == test.start && writer->Lost() == test.lost &&
                   writer->Unarrived() == test.unarrived;
        },
        DEADLINE_MS));
    EXPECT_EQ(writer->Start(), test.start);
    EXPECT_EQ(writer->Lost(), test.lost);
    EXPECT_EQ(writer->Unarrived(), test.unarrived);
    probe->Release();
    other->Release();
    client->Release();
}

INSTANTIATE_TEST_SUITE_P(
    WhereAStreamStarts, NetworkProviderStart,
    ::testing::Values(
        // The program's sink refuses calls only while its connection is down: that case is the dropped connection's.
        sStartCase{eBefore::eFirstConnection, eFirstCalls::eFiltered, Zelmar::eStart_First, 0, FIRST_CALLS},
        sStartCase{eBefore::eFirstConnection, eFirstCalls::eKept, Zelmar::eStart_First, 0, 0},
        sStartCase{eBefore::eRefusedWindow, eFirstCalls::eFiltered, Zelmar::eStart_First, 0, FIRST_CALLS},
        sStartCase{eBefore::eRefusedWindow, eFirstCalls::eRefused, Zelmar::eStart_First, 0, FIRST_CALLS},
        sStartCase{eBefore::eRefusedWindow, eFirstCalls::eKept, Zelmar::eStart_Not_Stored, FIRST_CALLS, 0},
        sStartCase{eBefore::eDroppedConnection, eFirstCalls::eFiltered, Zelmar::eStart_First, 0, FIRST_CALLS},
        sStartCase{eBefore::eDroppedConnection, eFirstCalls::eRefused, Zelmar::eStart_First, 0, FIRST_CALLS},
        sStartCase{eBefore::eDroppedConnection, eFirstCalls::eKept, Zelmar::eStart_First, 0, 0},
        sStartCase{eBefore::eRestart, eFirstCalls::eFiltered, Zelmar::eStart_Unknown, 0, 0},
        sStartCase{eBefore::eRestart, eFirstCalls::eRefused, Zelmar::eStart_Unknown, 0, 0},
        sStartCase{eBefore::eRestart, eFirstCalls::eKept, Zelmar::eStart_Unknown, 0, 0}));

// The network sink and its protocol engine against the test server end on 127.0.0.1.
#include "ClZelmar.h"
#include "K3ServerEnd.h"
#include "RecordingChannel.h"
#include "Support/CaptureStdout.h"
#include "TPacket.h"
#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Builds a sink straight from an argument list (the process command line plays no part).
CClZelmar* Make_Sink(std::vector<std::string> options)
{
    if (std::getenv("NET_VERB"))
    {
        options.push_back(std::string("/K3.Verb=") + std::getenv("NET_VERB"));
    }
    std::vector<char*> arguments;
    for (auto& option : options)
    {
        arguments.push_back(option.data());
    }
    return new CClZelmar(arguments.data(), static_cast<int32_t>(arguments.size()));
}

std::string Port_Option(const CK3ServerEnd& server)
{
    return "/K3.Port=" + std::to_string(server.Get_Port());
}

sK3C_Status Status_Of(IK3_Client* client)
{
    sK3C_Status status{};
    client->Get_Status(&status);
    return status;
}

// Sends one record in up to three pieces; retries while the sink has no buffer for it.
uint32_t Send_Record(IK3_Client* client, uint32_t channel, const uint8_t* data, uint32_t size, std::mt19937& random)
{
    sK3C_Data_Chunk pieces[3];
    uint32_t count = 1 + random() % 3;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++)
    {
        uint32_t take = (i + 1 == count) ? size - at : std::min<uint32_t>(size - at, random() % (size + 1));
        pieces[i] = {data + at, take};
        at += take;
    }
    for (int attempt = 0; attempt < 4000; attempt++)
    {
        uint32_t result = client->Sent(channel, pieces, count, size);
        if (result != K3_RESULT_NO_BUFFER)
        {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return K3_RESULT_NO_BUFFER;
}

struct Streams
{
    std::map<uint32_t, std::vector<uint8_t>> bytes;
};

// Writes `records` records of mixed sizes to two channels and answers what each channel's stream must hold.
Streams Produce(IK3_Client* client, uint32_t records, uint32_t seed)
{
    std::mt19937 random(seed);
    Streams expected;
    std::vector<uint8_t> record;
    for (uint32_t i = 0; i < records; i++)
    {
        uint32_t channel = (random() % 4 == 0) ? 7 : 2;
        uint32_t size = 0;
        switch (random() % 10)
        {
        case 0:
            size = 1500 + random() % 5000;  // spans packets
            break;
        case 1:
            size = 140000 + random() % 2000;  // beyond one chunk's growth
            break;
        default:
            size = 4 + random() % 300;
            break;
        }
        if (i % 50 == 1 && size > 100000)
        {
            size = 300;
        }
        record.resize(size);
        for (auto& byte : record)
        {
            byte = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(Send_Record(client, channel, record.data(), size, random), K3_RESULT_OK) << i;
        auto& stream = expected.bytes[channel];
        stream.insert(stream.end(), record.begin(), record.end());
    }
    return expected;
}

bool Delivered(CK3ServerEnd& server, const Streams& expected, uint32_t ms)
{
    return server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) {
            if (clients.size() != 1 || clients[0]->connections.empty())
            {
                return false;
            }
            const auto& channels = clients[0]->connections.back().channels;
            for (const auto& entry : expected.bytes)
            {
                auto found = channels.find(entry.first);
                if (found == channels.end() || found->second.size() < entry.second.size())
                {
                    return false;
                }
            }
            return true;
        },
        ms);
}

void Expect_Streams(CK3ServerEnd& server, const Streams& expected)
{
    auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(clients[0].connections.size(), 1u) << "the connection was never reset";
    const auto& connection = clients[0].connections[0];
    EXPECT_EQ(connection.malformed, 0u);
    ASSERT_EQ(connection.channels.size(), expected.bytes.size());
    for (const auto& entry : expected.bytes)
    {
        const auto& got = connection.channels.at(entry.first);
        ASSERT_EQ(got.size(), entry.second.size()) << "channel " << entry.first;
        EXPECT_TRUE(got == entry.second) << "channel " << entry.first;
    }
}
} // namespace

TEST(NetworkSink, OptionsSizeThePacketsThePoolAndTheWindow)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true);
    const std::string port = Port_Option(server);

    // "127.1" reaches 127.0.0.1 but is not spelled as the loopback address, so the remote sizing applies.
    struct Case
    {
        std::vector<std::string> options;
        uint32_t packet;
        uint32_t limit;
        uint32_t windowCap;  // 0: only the computed bounds apply
        uint32_t exitMs;
    };
    const std::vector<Case> cases = {
        {{"/K3.Addr=127.1"}, 1472, 1048576, 0, 5000},
        {{"/K3.Addr=127.1", "/K3.PSize=100"}, 512, 1048576, 0, 5000},
        {{"/K3.Addr=127.1", "/K3.PSize=70000"}, 65280, 1305600, 0, 5000},
        {{"/K3.Addr=127.1", "/K3.Pool=4"}, 1472, 29440, 0, 5000},
        {{"/K3.Addr=127.1", "/K3.Pool=64", "/K3.PSize=1024"}, 1024, 65536, 0, 5000},
        {{"/K3.Addr=127.1", "/K3.Window=0", "/K3.Eto=3"}, 1472, 1048576, 1, 3000},
        {{"/K3.Addr=127.1", "/K3.Window=20", "/K3.Eto=20"}, 1472, 1048576, 20, 15000},
        {{"/K3.Addr=127.0.0.1", "/K3.PSize=600"}, 65280, 1305600, 0, 5000},
        {{"/K3.Addr=127.0.0.1", "/K3.Pool=4000"}, 65280, 4096000, 0, 5000},
        {{"/K3.Addr=127.0.0.1", "/K3.Pool=8"}, 65280, 1305600, 0, 5000},
    };
    for (const auto& c : cases)
    {
        auto options = c.options;
        options.push_back(port);
        SCOPED_TRACE(options[0] + (options.size() > 2 ? " " + options[1] : ""));
        CClZelmar* sink = Make_Sink(options);
        ASSERT_EQ(sink->Get_Status(), 0u);
        EXPECT_EQ(sink->Get_Packet_Size(), c.packet);
        EXPECT_EQ(sink->Get_Memory_Limit(), c.limit);
        EXPECT_EQ(sink->Get_Exit_Timeout(), c.exitMs);
        uint32_t window = std::min<uint32_t>(3952, c.limit / c.packet / 2);
        int send = 0;
        socklen_t length = sizeof(send);
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        int request = 0x40000;
        setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &request, sizeof(request));
        getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &send, &length);
        close(probe);
        window = std::min<uint32_t>(window, static_cast<uint32_t>(send) / c.packet - 1);
        if (c.windowCap)
        {
            window = std::min(window, c.windowCap);
        }
        EXPECT_EQ(sink->Get_Window_Length(), window);
        sink->Release();
    }
}

TEST(NetworkSink, SentRefusesBadArgumentsAndCountsRefusals)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server), "/K3.Pool=16", "/K3.PSize=512"});
    ASSERT_EQ(sink->Get_Status(), 0u);
    uint8_t data[64] = {};
    sK3C_Data_Chunk piece{data, sizeof(data)};
    sK3C_Data_Chunk null{nullptr, 4};
    struct Case
    {
        const char* what;
        uint32_t channel;
        sK3C_Data_Chunk* chunks;
        uint32_t count;
        uint32_t total;
    };
    const Case cases[] = {
        {"no pieces", 0, nullptr, 1, 64},
        {"zero count", 0, &piece, 0, 64},
        {"channel 32", 32, &piece, 1, 64},
        {"frame too large", 0, &piece, 1, 0x7FFFFFC},
        {"pieces do not add up", 0, &piece, 1, 65},
        {"null piece", 0, &null, 1, 4},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(sink->Sent(c.channel, c.chunks, c.count, c.total), K3_RESULT_BAD_ARGUMENT) << c.what;
    }
    // The size test alone: the largest frame passes it and is then refused for want of buffers.
    EXPECT_EQ(sink->Sent(0, &piece, 1, 0x7FFFFFB), K3_RESULT_BAD_ARGUMENT) << "pieces still do not add up";

    // A record larger than the pool can ever hold is refused for buffers, and counted.
    std::vector<uint8_t> big(20000);
    sK3C_Data_Chunk bigPiece{big.data(), static_cast<uint32_t>(big.size())};
    EXPECT_EQ(sink->Sent(1, &bigPiece, 1, static_cast<uint32_t>(big.size())), K3_RESULT_NO_BUFFER);
    sK3C_Info info{};
    ASSERT_TRUE(sink->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Memory, 1u);
    EXPECT_EQ(info.uRefused_Offline, 0u);
    EXPECT_EQ(info.uMemory_Free + info.uMemory_Used, (16384u / 560u) * 512u);
    EXPECT_FALSE(sink->Get_Info(nullptr));
    sink->Release();
}

TEST(NetworkSink, ConsecutiveRecordsOfAChannelShareOneChunk)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true);  // the hello waits, so nothing leaves before all three records are placed
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    ASSERT_EQ(sink->Get_Status(), 0u);
    std::vector<uint8_t> a(100, 0xAA);
    std::vector<uint8_t> b(100, 0xBB);
    std::vector<uint8_t> c(10, 0xCC);
    sK3C_Data_Chunk pa{a.data(), 100};
    sK3C_Data_Chunk pb{b.data(), 100};
    sK3C_Data_Chunk pc{c.data(), 10};
    ASSERT_EQ(sink->Sent(3, &pa, 1, 100), K3_RESULT_OK);
    ASSERT_EQ(sink->Sent(3, &pb, 1, 100), K3_RESULT_OK);
    ASSERT_EQ(sink->Sent(4, &pc, 1, 10), K3_RESULT_OK);
    EXPECT_EQ(pa.uSize, 100u) << "the caller's pieces are left as they were";
    std::vector<uint32_t> heads;
    server.Set_Chunk_Sink([&](uint16_t, uint32_t channel, const uint8_t*, size_t size) {
        heads.push_back(channel << 24 | static_cast<uint32_t>(size));
    });
    server.Set_Silent(false);
    ASSERT_TRUE(server.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) {
            return clients.size() == 1 && !clients[0]->connections.empty() &&
                   clients[0]->connections[0].chunks == 2;
        },
        30000));
    sink->Release();
    server.Set_Chunk_Sink(nullptr);
    EXPECT_EQ(heads, (std::vector<uint32_t>{3u << 24 | 200u, 4u << 24 | 10u}));
    ASSERT_TRUE(server.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) { return clients[0]->byes == 1; }, 30000));
    auto clients = server.Get_Clients();
    std::vector<uint8_t> both(200, 0xAA);
    std::fill(both.begin() + 100, both.end(), 0xBB);
    EXPECT_EQ(clients[0].connections[0].channels.at(3), both);
    EXPECT_TRUE(clients[0].connections[0].bye);
}

// Records made of several pieces, an empty one among them, land whole whether they fit the packet being filled or
// have to spill into the next ones.
TEST(NetworkSink, PiecesOfARecordArriveJoinedWhetherOrNotTheyFitThePacket)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true);  // everything is placed before anything leaves
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    ASSERT_EQ(sink->Get_Status(), 0u);
    struct sCase
    {
        uint32_t channel;
        uint32_t first;
        uint32_t second;
    };
    // Small records fit; the 70,000-byte one crosses two packet boundaries; the last fits what is left.
    const sCase cases[] = {{2, 10, 20}, {2, 1, 0}, {5, 30000, 40000}, {2, 100, 3}};
    std::map<uint32_t, std::vector<uint8_t>> expected;
    uint8_t fill = 1;
    for (const auto& item : cases)
    {
        std::vector<uint8_t> first(item.first, fill++);
        std::vector<uint8_t> second(item.second, fill++);
        sK3C_Data_Chunk pieces[] = {{first.data(), item.first},
                                    {nullptr, 0},
                                    {second.empty() ? nullptr : second.data(), item.second}};
        ASSERT_EQ(sink->Sent(item.channel, pieces, 3, item.first + item.second), K3_RESULT_OK);
        auto& stream = expected[item.channel];
        stream.insert(stream.end(), first.begin(), first.end());
        stream.insert(stream.end(), second.begin(), second.end());
    }
    server.Set_Silent(false);
    ASSERT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) {
            if (clients.size() != 1 || clients[0]->connections.empty())
            {
                return false;
            }
            const auto& channels = clients[0]->connections[0].channels;
            for (const auto& entry : expected)
            {
                auto found = channels.find(entry.first);
                if (found == channels.end() || found->second.size() < entry.second.size())
                {
                    return false;
                }
            }
            return true;
        },
        30000));
    sink->Release();
    auto clients = server.Get_Clients();
    for (const auto& entry : expected)
    {
        EXPECT_EQ(clients[0].connections[0].channels.at(entry.first), entry.second) << "channel " << entry.first;
    }
}

TEST(NetworkSink, RecordsArriveWholeAndInOrderAndTheSinkSaysBye)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server), "/K3.Name=Tester"});
    ASSERT_EQ(sink->Get_Status(), 0u);
    EXPECT_TRUE(sink->Connection_Wait(30000));
    Streams expected = Produce(sink, 600, 1);
    EXPECT_TRUE(Delivered(server, expected, 20000));
    sink->Release();
    ASSERT_TRUE(server.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) { return clients.size() == 1 && clients[0]->byes; },
        30000));
    Expect_Streams(server, expected);
    auto clients = server.Get_Clients();
    EXPECT_EQ(clients[0].connections[0].name, u"Tester");
    EXPECT_EQ(clients[0].connections[0].processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(clients[0].connections[0].packetSize, 65280);
}

TEST(NetworkSink, RecordsSurviveLossCorruptionAndReorderingBothWays)
{
    struct Case
    {
        const char* address;
        uint32_t seed;
    };
    for (const Case& c : {Case{"/K3.Addr=127.0.0.1", 7}, Case{"/K3.Addr=127.1", 8}})
    {
        SCOPED_TRACE(c.address);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        server.Set_Seed(c.seed);
        CK3ServerEnd::sFaults faults;
        faults.dropPercent = 5;
        faults.corruptPercent = 5;
        faults.delayPercent = 5;
        faults.delayMs = 20;
        server.Set_Incoming_Faults(faults);
        server.Set_Outgoing_Faults(faults);
        CClZelmar* sink = Make_Sink({c.address, Port_Option(server)});
        ASSERT_EQ(sink->Get_Status(), 0u);
        Streams expected = Produce(sink, 400, c.seed);
        // Every lost request or answer costs the sink a full answer time-out, and losses shrink its window: on a
        // loaded machine this takes well over ten seconds.
        EXPECT_TRUE(Delivered(server, expected, 90000));
        server.Set_Incoming_Faults({});
        server.Set_Outgoing_Faults({});
        sink->Release();
        Expect_Streams(server, expected);

        // Every copy of a data packet that arrived more than once carries the same ID and CRC.
        auto clients = server.Get_Clients();
        std::map<uint32_t, uint32_t> crcOf;
        for (const auto& event : clients[0].events)
        {
            if (event.type != K3Net::eData)
            {
                continue;
            }
            auto found = crcOf.find(event.id);
            if (found != crcOf.end())
            {
                EXPECT_EQ(found->second, event.crc) << event.id;
            }
            crcOf[event.id] = event.crc;
        }
        EXPECT_GT(clients[0].reports, 0u);
    }
}

// Datagrams held up far longer than the round trip make the sink ask again before the first copy arrives; the late
// copies (data, and requests the sink has moved past) reach the server after later windows and change nothing.
TEST(NetworkSink, LateCopiesOfRequestsTheSinkMovedPastDeliverNothingTwice)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Seed(11);
    CK3ServerEnd::sFaults faults;
    faults.delayPercent = 50;
    faults.delayMs = 150;
    server.Set_Incoming_Faults(faults);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    ASSERT_EQ(sink->Get_Status(), 0u);
    Streams expected = Produce(sink, 150, 11);
    EXPECT_TRUE(Delivered(server, expected, 90000));
    server.Set_Incoming_Faults({});
    sink->Release();
    Expect_Streams(server, expected);
    auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_GT(clients[0].duplicates, 0u) << "late copies came";
}

TEST(NetworkSink, SilenceDropsTheConnectionAndAnAnswerRestoresIt)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    ASSERT_EQ(sink->Get_Status(), 0u);
    CRecordingChannel* channel = CRecordingChannel::Create(sink);
    ASSERT_TRUE(channel->Registered());
    EXPECT_FALSE(sink->Connection_Wait(300));
    EXPECT_EQ(Status_Of(sink).uConnected, 1u) << "the sink starts connected";

    // Ten missed answers, about a second, drop the connection; the hello keeps going out.
    ASSERT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 0; }, 30000));
    uint8_t data[8] = {};
    sK3C_Data_Chunk piece{data, sizeof(data)};
    EXPECT_EQ(sink->Sent(channel->Slot(), &piece, 1, 8), K3_RESULT_NOT_READY);
    sK3C_Info info{};
    sink->Get_Info(&info);
    EXPECT_EQ(info.uRefused_Offline, 1u);
    uint32_t hellos = server.Get_Clients()[0].hellos;
    EXPECT_GE(hellos, 10u);
    ASSERT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) { return clients[0]->hellos >= hellos + 3; }, 30000));

    server.Set_Silent(false);
    ASSERT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 1; }, 30000));
    EXPECT_TRUE(sink->Connection_Wait(30000));
    EXPECT_EQ(Status_Of(sink).uResets, 2u);
    auto statuses = channel->Statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.back().uConnected, 1u);
    EXPECT_EQ(statuses.back().uResets, 2u);
    EXPECT_EQ(statuses[statuses.size() - 2].uConnected, 0u);
    EXPECT_EQ(sink->Sent(channel->Slot(), &piece, 1, 8), K3_RESULT_OK);
    channel->Release();
    sink->Release();
}

TEST(NetworkSink, ByeAtOnceWhenTheConnectionIsDown)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server), "/K3.Eto=10"});
    ASSERT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 0; }, 30000));
    auto start = Clock::now();
    sink->Release();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(server.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) { return clients[0]->byes == 1; }, 30000));
}

TEST(NetworkSink, ExitGivesUpWithoutByeWhenDataStaysUnconfirmed)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server), "/K3.Eto=1"});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    // Pings are answered, window requests never are: the data can not be confirmed.
    server.Set_Answer_Override([](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if ((K3Net::Read_U16(request + K3Net::OFFSET_FLAGS) & 0xF) == K3Net::eData_Window)
        {
            return std::vector<uint8_t>{};
        }
        return std::nullopt;
    });
    uint8_t data[100] = {};
    sK3C_Data_Chunk piece{data, sizeof(data)};
    ASSERT_EQ(sink->Sent(0, &piece, 1, 100), K3_RESULT_OK);
    auto start = Clock::now();
    sink->Release();
    auto spent = Clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::milliseconds(4000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Get_Clients()[0].byes, 0u);
}

TEST(NetworkSink, DatagramsFromAnotherPortAreIgnored)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Silent(true);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    ASSERT_TRUE(server.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) { return clients.size() == 1 && clients[0]->hellos; },
        30000));
    auto client = server.Get_Clients()[0];

    // A perfect acknowledgment of the hello, but from a stranger's port.
    CTPAcknowledgment ack;
    ack.Set_Answer(client.connections[0].helloId, 1);
    ack.Finalize(1, 5);
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(client.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; i++)
    {
        sendto(stranger, ack.Get_Buffer(), ack.Get_Size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    close(stranger);
    EXPECT_FALSE(sink->Connection_Wait(300));
    EXPECT_EQ(sink->Get_Client_ID(), K3Net::NO_CLIENT);

    // The same answer from the server's own port is taken.
    server.Send_Raw(client.port, std::vector<uint8_t>(ack.Get_Buffer(), ack.Get_Buffer() + ack.Get_Size()));
    EXPECT_TRUE(sink->Connection_Wait(30000));
    EXPECT_EQ(sink->Get_Client_ID(), 5);
    sink->Release();
}

TEST(NetworkSink, ServerCommandsReachTheChannelInBothForms)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    CRecordingChannel* channel = CRecordingChannel::Create(sink);
    CRecordingChannel* other = CRecordingChannel::Create(sink);
    ASSERT_TRUE(sink->Connection_Wait(30000));
    server.Queue_Channel_Command(channel->Slot(), {1, 2, 3}, CK3ServerEnd::eCommandForm::Direct);
    server.Queue_Channel_Command(31, {9}, CK3ServerEnd::eCommandForm::Direct);  // no channel there
    ASSERT_TRUE(Wait_For([&] { return channel->Commands().size() == 1; }, 30000));
    server.Queue_Channel_Command(other->Slot(), {4, 5}, CK3ServerEnd::eCommandForm::Extension);
    ASSERT_TRUE(Wait_For([&] { return other->Commands().size() == 1; }, 30000));
    EXPECT_EQ(channel->Commands()[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(channel->Commands()[0].channel, channel->Slot());
    EXPECT_EQ(other->Commands()[0].data, (std::vector<uint8_t>{4, 5}));
    other->Release();
    channel->Release();
    sink->Release();
}

TEST(NetworkSink, ServerBufferAndLossesBoundTheWindowWhichRecovers)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Receive_Buffer(65536);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    EXPECT_EQ(sink->Get_Window_Length(), 43u) << "65536 / 1472 - 1";
    sink->Release();

    // Eleven packets' worth of buffer: a window of 10. The first report marks 6 of them lost.
    CK3ServerEnd lossy;
    ASSERT_TRUE(lossy.Start());
    lossy.Set_Receive_Buffer(11 * 1472);
    int reports = 0;
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    lossy.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if ((K3Net::Read_U16(request + K3Net::OFFSET_FLAGS) & 0xF) != K3Net::eData_Window || reports)
        {
            return std::nullopt;
        }
        if (hold.load())
        {
            held = true;
            return std::vector<uint8_t>{};
        }
        uint32_t first = K3Net::Read_U32(request + 14);
        uint32_t last = K3Net::Read_U32(request + 18);
        if (K3Net::ID_Distance(first, last) != 9)
        {
            return std::nullopt;
        }
        reports++;
        CTPData_Window_Report report(2);
        report.Set_Answered_ID(K3Net::Read_U32(request + K3Net::OFFSET_ID));
        for (uint32_t lost : {0u, 2u, 4u, 6u, 8u, 9u, 12u})  // bit 12 lies beyond the window
        {
            report.Set_Lost(lost);
        }
        report.Finalize(1, 1);
        return std::vector<uint8_t>(report.Get_Buffer(), report.Get_Buffer() + report.Get_Size());
    });
    sink = Make_Sink({"/K3.Addr=127.1", Port_Option(lossy)});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    ASSERT_EQ(sink->Get_Window_Length(), 10u);
    // A window closes as soon as nothing more is ready, so the record is placed while the engine waits for the
    // answer to an earlier window: then all of it is ready when the next window opens.
    hold = true;
    uint8_t small[8] = {};
    sK3C_Data_Chunk opener{small, sizeof(small)};
    ASSERT_EQ(sink->Sent(1, &opener, 1, sizeof(small)), K3_RESULT_OK);
    ASSERT_TRUE(Wait_For([&] { return held.load(); }, 30000));
    // Exactly ten packets of data: one window, nothing behind it.
    std::vector<uint8_t> record(10 * (1472 - 14) - 4, 0x5A);
    sK3C_Data_Chunk piece{record.data(), static_cast<uint32_t>(record.size())};
    ASSERT_EQ(sink->Sent(1, &piece, 1, static_cast<uint32_t>(record.size())), K3_RESULT_OK);
    hold = false;
    ASSERT_TRUE(Wait_For([&] { return sink->Get_Window_Length() == 4u; }, 30000)) << sink->Get_Window_Length();
    ASSERT_TRUE(lossy.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) { return clients[0]->windowsDelivered == 2; }, 30000));
    EXPECT_EQ(sink->Get_Window_Length(), 4u) << "a window that needed resends does not grow it";

    // Whole windows afterwards let it grow back to its bound.
    std::mt19937 random(3);
    for (int i = 0; i < 60 && sink->Get_Window_Length() < 10u; i++)
    {
        ASSERT_EQ(Send_Record(sink, 1, record.data(), static_cast<uint32_t>(record.size()), random), K3_RESULT_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(Wait_For([&] { return sink->Get_Window_Length() == 10u; }, 30000)) << sink->Get_Window_Length();
    sink->Release();
    auto clients = lossy.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].connections.size(), 1u);
}

namespace
{
// An answer built byte by byte: header, then whatever follows; sealed over its own size field.
std::vector<uint8_t> Answer(uint16_t flags, uint32_t answered, const std::vector<uint8_t>& tail, int sizeField = -1)
{
    std::vector<uint8_t> bytes(20 + tail.size(), 0);
    std::copy(tail.begin(), tail.end(), bytes.begin() + 20);
    K3Net::Write_U32(&bytes[4], 77);
    K3Net::Write_U16(&bytes[8], flags);
    K3Net::Write_U16(&bytes[12], 9);
    K3Net::Write_U32(&bytes[14], answered);
    K3Net::Write_U16(&bytes[18], 1);
    uint16_t size = static_cast<uint16_t>(sizeField < 0 ? bytes.size() : sizeField);
    K3Net::Write_U16(&bytes[10], size);
    std::vector<uint8_t> sealed = bytes;
    sealed.resize(std::max<size_t>(sealed.size(), std::max<size_t>(size, 14)));
    K3Net::Write_U32(&bytes[0], K3_Packet_CRC(sealed.data()));
    return bytes;
}

std::vector<uint8_t> Le16(uint16_t a, uint16_t b)
{
    std::vector<uint8_t> bytes(4);
    K3Net::Write_U16(&bytes[0], a);
    K3Net::Write_U16(&bytes[2], b);
    return bytes;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<uint8_t> Chunk_Bytes(uint32_t channel, uint32_t announced, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes(4 + data.size());
    K3Net::Write_U32(bytes.data(), K3Net::Chunk_Head(channel, announced));
    std::copy(data.begin(), data.end(), bytes.begin() + 4);
    return bytes;
}
} // namespace

TEST(NetworkSink, MalformedAnswersAreRejectedWithinTheirBounds)
{
    const uint16_t ack = K3Net::eAcknowledgment;
    const uint16_t ext = ack | K3Net::FLAG_EXTENSIONS;
    const uint16_t direct = ack | K3Net::FLAG_CHANNEL_DATA;
    const auto good = Chunk_Bytes(0, 6, {1, 2});
    struct Case
    {
        const char* what;
        std::function<std::vector<uint8_t>(uint32_t hello)> make;
        bool greets;     // the hello counts as answered
        size_t commands; // channel commands that reach slot 0
    };
    const std::vector<Case> cases = {
        {"shorter than a header",
         [&](uint32_t id) { auto b = Answer(ack, id, {}); b.resize(10); return b; }, false, 0},
        {"size beyond what arrived",
         [&](uint32_t id) { auto b = Answer(ack, id, std::vector<uint8_t>(20), 40); b.resize(24); return b; }, false,
         0},
        {"size below a header", [&](uint32_t id) { return Answer(ack, id, {}, 8); }, false, 0},
        {"acknowledgment body cut short", [&](uint32_t id) { return Answer(ack, id, {}, 18); }, false, 0},
        {"acknowledgment of another packet", [&](uint32_t id) { return Answer(ack, id + 1, {}); }, false, 0},
        {"report answering a hello",
         [&](uint32_t id) { return Answer(K3Net::eData_Window_Report, id, {0xFF}); }, false, 0},
        {"report body cut short", [&](uint32_t id) { return Answer(K3Net::eData_Window_Report, id, {}, 17); }, false,
         0},
        {"extension head under 4 bytes", [&](uint32_t id) { return Answer(ext, id, Cat({Le16(0, 2), Le16(1, 1)})); },
         true, 0},
        {"extension longer than what remains",
         [&](uint32_t id) { return Answer(ext, id, Cat({Le16(1, 300), good})); }, true, 0},
        {"server information under 16 bytes",
         [&](uint32_t id) { return Answer(ext, id, Cat({Le16(0, 8), Le16(0xFF, 0xFF)})); }, true, 0},
        {"unknown extension, then commands",
         [&](uint32_t id) { return Answer(ext, id, Cat({Le16(7, 4), Le16(1, 10), good})); }, true, 1},
        {"command chunk longer than the packet",
         [&](uint32_t id) { return Answer(direct, id, Cat({good, Chunk_Bytes(0, 1000, {9, 9, 9, 9})})); }, true, 1},
        {"command chunk head under 4 bytes",
         [&](uint32_t id) { return Answer(direct, id, Cat({good, Chunk_Bytes(0, 2, {9, 9, 9, 9})})); }, true, 1},
        {"command chunk beyond its extension record",
         [&](uint32_t id) { return Answer(ext, id, Cat({Le16(1, 10), good, Chunk_Bytes(0, 8, {})})); }, true, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        std::atomic<int> mode{0};  // 0 silent, 1 the crafted answer once, 2 normal answers
        server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
            int now = mode.load();
            if (now == 2)
            {
                return std::nullopt;
            }
            if (now != 1 || (K3Net::Read_U16(request + K3Net::OFFSET_FLAGS) & 0xF) != K3Net::eHello)
            {
                return std::vector<uint8_t>{};
            }
            mode = 3;
            return c.make(K3Net::Read_U32(request + K3Net::OFFSET_ID));
        });
        CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
        CRecordingChannel* channel = CRecordingChannel::Create(sink);
        ASSERT_EQ(channel->Slot(), 0u);
        const uint32_t window = sink->Get_Window_Length();
        mode = 1;
        // The crafted answer goes out with the next hello the server sees; on a loaded machine that takes a while.
        ASSERT_TRUE(Wait_For([&] { return mode.load() == 3; }, 30000));
        EXPECT_EQ(sink->Connection_Wait(c.greets ? 30000 : 400), c.greets);
        // Commands reach the channel through the sink's channel thread: give a loaded machine time.
        Wait_For([&] { return channel->Commands().size() >= c.commands; }, 30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(channel->Commands().size(), c.commands);
        EXPECT_EQ(sink->Get_Window_Length(), window);
        EXPECT_EQ(sink->Get_Client_ID(), c.greets ? 9 : K3Net::NO_CLIENT) << "taken only from a matching answer";

        // The engine goes on as if nothing happened once the server answers properly.
        mode = 2;
        EXPECT_TRUE(sink->Connection_Wait(30000));
        uint8_t data[32] = {};
        sK3C_Data_Chunk piece{data, sizeof(data)};
        EXPECT_EQ(sink->Sent(0, &piece, 1, 32), K3_RESULT_OK);
        EXPECT_TRUE(server.Wait_Until(
            [](const CK3ServerEnd::tClients& clients) {
                return !clients.empty() && !clients[0]->connections.empty() &&
                       clients[0]->connections.back().chunks == 1;
            },
            30000));
        channel->Release();
        sink->Release();
    }
}

TEST(NetworkSink, ResendsKeepTheirIdsAndCrcsAndGoOutInIdOrder)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Seed(11);
    CK3ServerEnd::sFaults faults;
    faults.dropPercent = 15;
    server.Set_Incoming_Faults(faults);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server), "/K3.Window=40"});
    ASSERT_EQ(sink->Get_Status(), 0u);
    Streams expected = Produce(sink, 300, 5);
    EXPECT_TRUE(Delivered(server, expected, 60000));
    server.Set_Incoming_Faults({});
    sink->Release();
    Expect_Streams(server, expected);

    auto clients = server.Get_Clients();
    std::map<uint32_t, uint32_t> crcOf;
    uint32_t resent = 0;
    uint32_t previous = 0;
    bool first = true;
    for (const auto& event : clients[0].events)
    {
        if (event.type != K3Net::eData)
        {
            first = true;
            continue;
        }
        auto found = crcOf.find(event.id);
        if (found != crcOf.end())
        {
            EXPECT_EQ(found->second, event.crc) << event.id;
            resent++;
        }
        crcOf[event.id] = event.crc;
        if (!first)
        {
            EXPECT_GT(event.id, previous) << "data between two requests goes out in ID order";
        }
        previous = event.id;
        first = false;
    }
    EXPECT_GT(clients[0].reports, 0u);
}

TEST(NetworkSink, EmptyReportReleasesTheWholeWindow)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<uint32_t> reportedLast{0};
    std::atomic<bool> hold{true};
    std::atomic<bool> held{false};
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if ((K3Net::Read_U16(request + K3Net::OFFSET_FLAGS) & 0xF) != K3Net::eData_Window || reportedLast.load())
        {
            return std::nullopt;
        }
        if (hold.load())
        {
            held = true;
            return std::vector<uint8_t>{};
        }
        if (K3Net::ID_Distance(K3Net::Read_U32(request + 14), K3Net::Read_U32(request + 18)) != 3)
        {
            return std::nullopt;
        }
        reportedLast = K3Net::Read_U32(request + 18);
        CTPData_Window_Report report(1);
        report.Set_Answered_ID(K3Net::Read_U32(request + K3Net::OFFSET_ID));
        report.Finalize(1, 1);
        return std::vector<uint8_t>(report.Get_Buffer(), report.Get_Buffer() + report.Get_Size());
    });
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    const uint32_t window = sink->Get_Window_Length();
    // The four packets of the first record are placed while an earlier window waits for its answer, so they all
    // go in one window: one closes as soon as nothing more is ready.
    uint8_t small[8] = {};
    sK3C_Data_Chunk opener{small, sizeof(small)};
    ASSERT_EQ(sink->Sent(2, &opener, 1, sizeof(small)), K3_RESULT_OK);
    ASSERT_TRUE(Wait_For([&] { return held.load(); }, 30000));
    std::vector<uint8_t> first(5000, 1);
    sK3C_Data_Chunk piece{first.data(), static_cast<uint32_t>(first.size())};
    ASSERT_EQ(sink->Sent(0, &piece, 1, 5000), K3_RESULT_OK);
    hold = false;
    ASSERT_TRUE(Wait_For([&] { return reportedLast.load() != 0; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Nothing of that window is sent again, and the window keeps its length.
    std::vector<uint8_t> second(100, 2);
    piece = {second.data(), 100};
    ASSERT_EQ(sink->Sent(0, &piece, 1, 100), K3_RESULT_OK);
    EXPECT_TRUE(server.Wait_Until(
        [](const CK3ServerEnd::tClients& clients) { return clients[0]->windowsDelivered == 2; }, 30000));
    EXPECT_EQ(sink->Get_Window_Length(), window);
    sink->Release();
    auto clients = server.Get_Clients();
    std::map<uint32_t, int> copies;
    for (const auto& event : clients[0].events)
    {
        if (event.type == K3Net::eData)
        {
            EXPECT_EQ(++copies[event.id], 1) << "data packet " << event.id << " went out twice";
        }
    }
    EXPECT_EQ(clients[0].connections[0].channels.at(0), second) << "the second window alone was delivered";
}

TEST(NetworkSink, CallerRefusedInATightLoopStillLetsTheSinkSend)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.0.0.1", Port_Option(server)});
    ASSERT_EQ(sink->Get_Status(), 0u);
    EXPECT_TRUE(sink->Connection_Wait(2000));
    // The caller tries again shortly after every refusal, until the server has received ten pools' worth of
    // records, which it can only if the sink keeps sending and giving buffers back meanwhile.
    const uint64_t target = 10ull * 1305600u;
    constexpr uint32_t kRecord = 1000;
    std::vector<uint8_t> record(kRecord);
    Streams expected;
    std::vector<uint8_t>& stream = expected.bytes[2];
    uint64_t accepted = 0;
    uint64_t refused = 0;
    const auto received = [&server] {
        uint64_t bytes = 0;
        for (const auto& client : server.Get_Clients())
        {
            for (const auto& connection : client.connections)
            {
                for (const auto& channel : connection.channels)
                {
                    bytes += channel.second.size();
                }
            }
        }
        return bytes;
    };
    // Beside it, a caller whose records are refused every time: too large for the room a full pool leaves.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hopeless{0};
    std::vector<std::thread> hammers;
    for (int t = 0; t < 1; ++t)
    {
        hammers.emplace_back([&] {
            std::vector<uint8_t> large(1200000);
            sK3C_Data_Chunk piece{large.data(), static_cast<uint32_t>(large.size())};
            // Tight, yet it leaves the in-process server end a moment now and then on a crowded machine.
            for (uint32_t tries = 1; !stop.load(std::memory_order_relaxed); ++tries)
            {
                if (sink->Sent(3, &piece, 1, piece.uSize) != K3_RESULT_OK)
                {
                    hopeless.fetch_add(1, std::memory_order_relaxed);
                }
                if (tries % 4096 == 0)
                {
                    std::this_thread::yield();
                }
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    uint32_t serial = 0;
    while (Clock::now() < deadline)
    {
        for (uint32_t i = 0; i < 1000; ++i)
        {
            std::memcpy(record.data(), &serial, sizeof(serial));
            sK3C_Data_Chunk piece{record.data(), kRecord};
            if (sink->Sent(2, &piece, 1, kRecord) == K3_RESULT_OK)
            {
                stream.insert(stream.end(), record.begin(), record.end());
                ++accepted;
                ++serial;
            }
            else
            {
                ++refused;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        // A caller descheduled on a crowded machine may leave the sink time to keep up for a while: it goes on
        // until it has been refused at least once, so that the case under test did happen.
        if (received() >= target && refused > 0)
        {
            break;
        }
    }
    stop = true;
    for (std::thread& hammer : hammers)
    {
        hammer.join();
    }
    EXPECT_GE(received(), target) << accepted << " accepted, " << refused << " refused";
    EXPECT_GT(refused, 0u) << "the caller outran the sink";
    EXPECT_TRUE(Delivered(server, expected, 30000));
    sink->Release();
    Expect_Streams(server, expected);
}

namespace
{
// The bytes each channel received over all of a client's connections, in order.
std::map<uint32_t, std::vector<uint8_t>> All_Connections(const CK3ServerEnd::sClient& client, uint32_t* malformed)
{
    std::map<uint32_t, std::vector<uint8_t>> streams;
    for (const auto& connection : client.connections)
    {
        *malformed += connection.malformed;
        for (const auto& entry : connection.channels)
        {
            auto& stream = streams[entry.first];
            stream.insert(stream.end(), entry.second.begin(), entry.second.end());
        }
    }
    return streams;
}

uint16_t Packet_Type(const uint8_t* packet)
{
    return K3Net::Read_U16(packet + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
}

// The sink's losses once it told of `records` discarded or perhaps stored (a reset counts them).
sK3C_Losses Losses_Once_Told(CClZelmar* sink, uint32_t records)
{
    sK3C_Losses losses{};
    EXPECT_TRUE(Wait_For(
        [&] {
            sink->Get_Losses(losses);
            return losses.uDiscarded + losses.uMaybe_Stored >= records;
        },
        30000))
        << losses.uDiscarded << " + " << losses.uMaybe_Stored;
    return losses;
}

// The answer that refuses the request (an acknowledgment of 0): the sink discards what it holds and greets again.
std::vector<uint8_t> Refusal_Of(const uint8_t* request)
{
    CTPAcknowledgment ack;
    ack.Set_Answer(K3Net::Read_U32(request + K3Net::OFFSET_ID), 0);
    ack.Finalize(1, K3Net::Read_U16(request + K3Net::OFFSET_CLIENT));
    return std::vector<uint8_t>(ack.Get_Buffer(), ack.Get_Buffer() + ack.Get_Size());
}

// A record on channel 3 once the resets are over, and the wait until the server has it: what follows them arrives.
void Send_After(CK3ServerEnd& server, CClZelmar* sink, std::vector<uint8_t>& after)
{
    after.assign(64, 0x17);
    sK3C_Data_Chunk piece{after.data(), 64};
    ASSERT_EQ(sink->Sent(3, &piece, 1, 64), K3_RESULT_OK);
    EXPECT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) {
            uint32_t malformed = 0;
            return All_Connections(*clients[0], &malformed).count(3) != 0;
        },
        30000));
}
} // namespace

TEST(NetworkSink, ADropCarriesWhatTheServerDidNotConfirmIntoTheNextConnection)
{
    // Small packets and windows, records that span packets and chunks: confirmed windows end inside chunks, and
    // the drop finds packets confirmed by a report only, unconfirmed packets and packets not sent yet.
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    server.Set_Seed(5);
    CK3ServerEnd::sFaults faults;
    faults.dropPercent = 5;
    server.Set_Incoming_Faults(faults);
    std::atomic<bool> deaf{false};
    std::atomic<uint32_t> windows{0};
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if (deaf.load())
        {
            return std::vector<uint8_t>{};
        }
        if (Packet_Type(request) == K3Net::eData_Window)
        {
            windows++;
        }
        return std::nullopt;
    });
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server), "/K3.Window=3"});
    ASSERT_TRUE(sink->Connection_Wait(30000));

    std::map<uint32_t, std::vector<uint8_t>> expected;
    uint32_t offline = 0;
    std::atomic<uint32_t> taken{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::mt19937 random(17);
        std::vector<uint8_t> record;
        while (!stop.load())
        {
            const uint32_t channel = random() % 4 == 0 ? 7 : 2;
            const uint32_t kind = random() % 20;
            const uint32_t size = kind == 0 ? 140000 : kind < 3 ? 1500 + random() % 5000 : 4 + random() % 300;
            record.resize(size);
            for (auto& byte : record)
            {
                byte = static_cast<uint8_t>(random());
            }
            const uint32_t result = Send_Record(sink, channel, record.data(), size, random);
            if (result == K3_RESULT_OK)
            {
                auto& stream = expected[channel];
                stream.insert(stream.end(), record.begin(), record.end());
                taken++;
            }
            else if (result == K3_RESULT_NOT_READY)
            {
                offline++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    ASSERT_TRUE(Wait_For([&] { return windows.load() >= 6; }, 30000));
    deaf = true;
    EXPECT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 0; }, 30000));
    deaf = false;
    EXPECT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 1; }, 30000));
    const uint32_t before = taken.load();
    EXPECT_TRUE(Wait_For([&] { return taken.load() >= before + 30; }, 30000));
    stop = true;
    producer.join();

    uint32_t malformed = 0;
    EXPECT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) {
            malformed = 0;
            const auto streams = All_Connections(*clients[0], &malformed);
            for (const auto& entry : expected)
            {
                auto found = streams.find(entry.first);
                if (found == streams.end() || found->second.size() < entry.second.size())
                {
                    return false;
                }
            }
            return true;
        },
        30000));
    sK3C_Info info{};
    sink->Get_Info(&info);
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    sink->Release();
    auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    malformed = 0;
    const auto streams = All_Connections(clients[0], &malformed);
    EXPECT_EQ(malformed, 0u) << "every connection starts at a chunk's head";
    ASSERT_EQ(streams.size(), expected.size());
    for (const auto& entry : expected)
    {
        const auto& got = streams.at(entry.first);
        ASSERT_EQ(got.size(), entry.second.size()) << "channel " << entry.first;
        EXPECT_TRUE(got == entry.second) << "channel " << entry.first << ": every record once, in order";
    }
    EXPECT_EQ(info.uRefused_Offline, offline) << "only the calls made while dropped were refused";
    EXPECT_EQ(losses.uDiscarded, 0u) << "none discarded";
}

TEST(NetworkSink, AResetTheServerAsksForDiscardsTheQueueAndCountsItsRecords)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    // 0: as usual; 1: nothing arrives; 2: the next window request is answered with a refusal.
    std::atomic<int> mode{0};
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if (mode.load() == 1)
        {
            return std::vector<uint8_t>{};
        }
        if (mode.load() != 2 || Packet_Type(request) != K3Net::eData_Window)
        {
            return std::nullopt;
        }
        mode = 0;
        return Refusal_Of(request);
    });
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
    ASSERT_TRUE(sink->Connection_Wait(30000));

    // Records of sizes that span packets, each behind its own record header, so the sink counts them one by one.
    struct Case
    {
        uint32_t size;
        uint32_t count;
    };
    uint32_t discarded = 0;
    for (const Case& c : {Case{100, 25}, Case{3000, 4}, Case{20, 300}})
    {
        SCOPED_TRACE(c.size);
        mode = 1;
        std::vector<uint8_t> record(c.size, 0x42);
        const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, c.size);
        std::memcpy(record.data(), &header, sizeof(header));
        sK3C_Data_Chunk piece{record.data(), c.size};
        for (uint32_t i = 0; i < c.count; i++)
        {
            ASSERT_EQ(sink->Sent(2, &piece, 1, c.size), K3_RESULT_OK) << i;
        }
        mode = 2;
        discarded += c.count;
        sK3C_Losses losses{};
        // Those of the refused window are told apart, as perhaps stored: a refusal does not say what the server
        // took of the window it answers.
        EXPECT_TRUE(Wait_For(
            [&] {
                sink->Get_Losses(losses);
                return losses.uDiscarded + losses.uMaybe_Stored == discarded;
            },
            30000))
            << losses.uDiscarded << " + " << losses.uMaybe_Stored;
        ASSERT_TRUE(sink->Connection_Wait(30000));
    }
    // What follows the resets arrives; nothing of what they discarded does.
    std::vector<uint8_t> after;
    ASSERT_NO_FATAL_FAILURE(Send_After(server, sink, after));
    sink->Release();
    uint32_t malformed = 0;
    const auto streams = All_Connections(server.Get_Clients()[0], &malformed);
    EXPECT_EQ(streams.count(2), 0u);
    EXPECT_EQ(streams.at(3), after);
}

// One chunk spans many windows. Where the server took its stream, its head is kept from the first window the server
// confirmed, and its end goes out in a window the server refuses: the reset gives up the chunk whole and counts each
// of its records, as perhaps stored, since the refusal does not tell whether the server took the window that
// completed the chunk. Where the server never took its stream and refuses the chunk's first window, the chunk is
// discarded whole, though no chunk of it ended in that window.
TEST(NetworkSink, AResetBeforeAChunksEndIsConfirmedCountsTheWholeChunk)
{
    struct sCase
    {
        const char* name;
        bool taken;     // a call of the channel confirmed first
        int refuse;     // 2: the window the chunk ends in; 3: the chunk's first window
    };
    for (const sCase& c : {sCase{"its end refused, its stream taken", true, 2},
                           sCase{"its first window refused, its stream never taken", false, 3}})
    {
        SCOPED_TRACE(c.name);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        constexpr uint8_t MARK = 0x7E;
        // 0: as usual; 1: nothing is answered; 2: as usual until the chunk's end arrives; 3: refuse the next window.
        std::atomic<int> mode{0};
        std::atomic<bool> pinged{false};
        server.Set_Answer_Override([&](const uint8_t* request, size_t size) -> std::optional<std::vector<uint8_t>> {
            const uint16_t type = Packet_Type(request);
            pinged = pinged.load() || type == K3Net::ePing;
            if (mode.load() == 1)
            {
                return std::vector<uint8_t>{};
            }
            if (mode.load() == 2 && type == K3Net::eData && size > 64 && request[size - 1] == MARK)
            {
                mode = 3;
            }
            if (mode.load() != 3 || type != K3Net::eData_Window)
            {
                return std::nullopt;
            }
            mode = 0;
            return Refusal_Of(request);
        });
        CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server), "/K3.PSize=1472", "/K3.Window=2"});
        ASSERT_TRUE(sink->Connection_Wait(30000));
        std::vector<uint8_t> taken(64, 0x33);
        if (c.taken)
        {
            // The server took the channel's stream, so what of it went out in a window it refused may have been
            // stored.
            const uint32_t taken_header = K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, 64);
            std::memcpy(taken.data(), &taken_header, sizeof(taken_header));
            sK3C_Data_Chunk taken_piece{taken.data(), 64};
            ASSERT_EQ(sink->Sent(2, &taken_piece, 1, 64), K3_RESULT_OK);
            // The sink pings only once its window was answered.
            ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
        }
        // Queued behind an unanswered ping, the records of the channel join one chunk of about fourteen packets.
        mode = 1;
        pinged = false;
        ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
        constexpr uint32_t RECORDS = 20;
        constexpr uint32_t SIZE = 1000;
        for (uint32_t i = 0; i < RECORDS; i++)
        {
            std::vector<uint8_t> record(SIZE, i + 1 == RECORDS ? MARK : 0x42);
            const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, SIZE);
            std::memcpy(record.data(), &header, sizeof(header));
            sK3C_Data_Chunk piece{record.data(), SIZE};
            ASSERT_EQ(sink->Sent(2, &piece, 1, SIZE), K3_RESULT_OK) << i;
        }
        mode = c.refuse;
        const sK3C_Losses losses = Losses_Once_Told(sink, RECORDS);
        EXPECT_EQ(losses.uMaybe_Stored, c.taken ? RECORDS : 0u) << "each record of the chunk counted once";
        EXPECT_EQ(losses.uDiscarded, c.taken ? 0u : RECORDS);
        sK3C_Info info{};
        sink->Get_Info(&info);
        EXPECT_EQ(info.uRefused_Offline, 0u) << "a discarded record is not a refused call";
        ASSERT_TRUE(sink->Connection_Wait(30000));
        std::vector<uint8_t> after;
        ASSERT_NO_FATAL_FAILURE(Send_After(server, sink, after));
        sink->Release();
        const auto clients = server.Get_Clients();
        if (c.taken)
        {
            EXPECT_GE(clients[0].windowsDelivered, 2u) << "the chunk's head was confirmed before its end was refused";
        }
        uint32_t malformed = 0;
        const auto streams = All_Connections(clients[0], &malformed);
        EXPECT_EQ(malformed, 0u) << "the connection after the reset starts at a chunk's head";
        EXPECT_EQ(streams.count(2), c.taken ? 1u : 0u) << "the refused chunk was never handed on";
        if (c.taken)
        {
            EXPECT_EQ(streams.at(2), taken);
        }
        EXPECT_EQ(streams.at(3), after);
    }
}

// A server refuses a window holding calls of a stream it refused, and takes one holding its description alone: the
// calls of a refused window may have been stored only for the streams whose calls it confirmed before, each up to
// the next description of its channel, which begins a stream the server took nothing of.
TEST(NetworkSink, ARefusedWindowsCallsMayHaveBeenStoredOnlyForStreamsWhoseCallsWereConfirmed)
{
    enum eBefore
    {
        eNothing,
        eDescription,
        eCall,
        eDescribed_Call
    };
    struct sCase
    {
        const char* what;
        eBefore before;         // what of the channel a window the server took held
        bool refused_between;   // a window refused after it: the server keeps the streams it took
        bool described;         // the refused calls follow the channel's description (the one before, if any)
        bool perhaps_stored;
    };
    const sCase cases[] = {
        {"a call confirmed", eCall, false, false, true},
        {"the description alone confirmed", eDescription, false, false, false},
        {"a new stream in the slot of one whose call was confirmed", eCall, false, true, false},
        {"the stream described anew after a refusal, a call of it confirmed before", eDescribed_Call, true, true, true},
        {"nothing confirmed", eNothing, false, true, false},
    };
    constexpr uint32_t CALLS = 12;
    const auto record = [](uint32_t subtype) {
        std::vector<uint8_t> bytes(64, static_cast<uint8_t>(0x40 + subtype));
        const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TRACE, subtype, 64);
        std::memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    };
    const std::vector<uint8_t> description = record(0);
    const std::vector<uint8_t> call = record(2);
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        // 0: as usual; 1: nothing is answered; 2: the next window is refused.
        std::atomic<int> mode{0};
        std::atomic<bool> pinged{false};
        server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
            const uint16_t type = Packet_Type(request);
            pinged = pinged.load() || type == K3Net::ePing;
            if (mode.load() == 1)
            {
                return std::vector<uint8_t>{};
            }
            if (mode.load() != 2 || type != K3Net::eData_Window)
            {
                return std::nullopt;
            }
            mode = 0;
            return Refusal_Of(request);
        });
        CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
        ASSERT_TRUE(sink->Connection_Wait(30000));
        const auto send = [&](const std::vector<uint8_t>& bytes) {
            sK3C_Data_Chunk piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
            return sink->Sent(2, &piece, 1, piece.uSize);
        };
        if (c.before == eDescription || c.before == eDescribed_Call)
        {
            ASSERT_EQ(send(description), K3_RESULT_OK);
        }
        if (c.before == eCall || c.before == eDescribed_Call)
        {
            ASSERT_EQ(send(call), K3_RESULT_OK);
        }
        // The sink pings only once its window was answered.
        ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
        if (c.refused_between)
        {
            const uint32_t resets = Status_Of(sink).uResets;
            mode = 2;
            ASSERT_EQ(send(description), K3_RESULT_OK);
            ASSERT_TRUE(Wait_For([&] { return Status_Of(sink).uResets > resets && mode.load() == 0; }, 30000));
            pinged = false;
            ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
        }
        // Queued behind an unanswered ping, the refused records go out in one window.
        mode = 1;
        pinged = false;
        ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
        if (c.described)
        {
            ASSERT_EQ(send(description), K3_RESULT_OK);
        }
        for (uint32_t i = 0; i < CALLS; i++)
        {
            ASSERT_EQ(send(call), K3_RESULT_OK) << i;
        }
        mode = 2;
        const sK3C_Losses losses = Losses_Once_Told(sink, CALLS);
        EXPECT_EQ(losses.uMaybe_Stored, c.perhaps_stored ? CALLS : 0u);
        EXPECT_EQ(losses.uDiscarded, c.perhaps_stored ? 0u : CALLS);
        sink->Release();
    }
}

namespace
{
// Records of one size and fill byte on channel 2, each behind a trace record header so that the sink counts each
// (or, of subtype 4, the stream's close), handed over in one call: they land in one packet whole, which the sink sends
// only once it holds all of them.
constexpr uint32_t MARKED_SIZE = 100;
void Send_Marked(CClZelmar* sink, uint8_t mark, uint32_t count, uint32_t subtype = 2)
{
    std::vector<uint8_t> records(MARKED_SIZE * count, mark);
    const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TRACE, subtype, MARKED_SIZE);
    for (uint32_t i = 0; i < count; i++)
    {
        std::memcpy(records.data() + i * MARKED_SIZE, &header, sizeof(header));
    }
    sK3C_Data_Chunk piece{records.data(), static_cast<uint32_t>(records.size())};
    ASSERT_EQ(sink->Sent(2, &piece, 1, piece.uSize), K3_RESULT_OK);
}

// The records of channel 2 with this fill byte that the server handed on, over all clients and connections.
uint32_t Stored_Marked(const CK3ServerEnd::tClients& clients, uint8_t mark)
{
    uint32_t records = 0;
    for (const CK3ServerEnd::sClient* client : clients)
    {
        for (const auto& connection : client->connections)
        {
            const auto found = connection.channels.find(2);
            if (found == connection.channels.end())
            {
                continue;
            }
            for (size_t at = 0; at + MARKED_SIZE <= found->second.size(); at += MARKED_SIZE)
            {
                records += found->second[at + MARKED_SIZE - 1] == mark ? 1 : 0;
            }
        }
    }
    return records;
}
} // namespace

// A refusal answering a window request does not tell whether the server took the window: the server refuses a
// window it took when it could not keep some of its records, and one that forgot the program may have taken the
// window before its answer went missing. The reset counts as discarded only the records the server never had; the
// window's records are told apart as ones the server may have stored. Where the server had taken the window's
// streams (a window of theirs confirmed before), only the window is given up: what was queued behind it goes to the
// next connection, which stores it; else it is discarded, as it is for the next stream of a slot whose taken stream
// closed.
TEST(NetworkSink, AResetCountsAsDiscardedOnlyWhatTheServerNeverStored)
{
    struct sCase
    {
        const char* name;
        bool taken;     // a window of the stream was confirmed first
        bool closes;    // with the taken stream's close: the window is of the slot's next stream
        bool forget;    // the server forgets the program after taking the window; else it refuses the window
        const char* told;
    };
    const sCase cases[] = {
        {"refused after it was taken", true, false, false,
         "K3: every record taken was delivered or may have been stored: 12 may have been stored (sent, never "
         "confirmed)\n"},
        {"taken, then forgotten", true, false, true,
         "K3: every record taken was delivered or may have been stored: 12 may have been stored (sent, never "
         "confirmed)\n"},
        {"refused before a window of it was taken", false, false, false,
         "K3: 17 records taken were not delivered: 17 discarded by a reset, 0 left at the exit time-out (5000 ms), 0 "
         "dropped by a drain\n"},
        {"refused as the next stream of a slot whose taken stream closed", true, true, false,
         "K3: 17 records taken were not delivered: 17 discarded by a reset, 0 left at the exit time-out (5000 ms), 0 "
         "dropped by a drain\n"},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        constexpr uint8_t CONFIRMED = 0x11;
        constexpr uint8_t WINDOW = 0x22;
        constexpr uint8_t QUEUED = 0x33;
        constexpr uint8_t CLOSED = 0x44;
        constexpr uint32_t CONFIRMED_RECORDS = 6;
        constexpr uint32_t WINDOW_RECORDS = 12;
        constexpr uint32_t QUEUED_RECORDS = 5;
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
        ASSERT_TRUE(sink->Connection_Wait(30000));

        // A window stored and confirmed: no reset after it counts it.
        if (c.taken)
        {
            ASSERT_NO_FATAL_FAILURE(Send_Marked(sink, CONFIRMED, CONFIRMED_RECORDS));
            if (c.closes)
            {
                ASSERT_NO_FATAL_FAILURE(Send_Marked(sink, CLOSED, 1, 4));
            }
            ASSERT_TRUE(server.Wait_Until(
                [&](const CK3ServerEnd::tClients& clients) {
                    return Stored_Marked(clients, CONFIRMED) == CONFIRMED_RECORDS &&
                           Stored_Marked(clients, CLOSED) == (c.closes ? 1u : 0u);
                },
                30000));
        }
        // The window's stream is the one the server took.
        const bool taken = c.taken && !c.closes;

        // A window the server stores, while its answers go missing; records queued behind its request wait.
        server.Drop_Window_Answers(true);
        if (!c.forget)
        {
            server.Refuse_Next_Windows(1);
        }
        ASSERT_NO_FATAL_FAILURE(Send_Marked(sink, WINDOW, WINDOW_RECORDS));
        ASSERT_TRUE(server.Wait_Until(
            [&](const CK3ServerEnd::tClients& clients) {
                return Stored_Marked(clients, WINDOW) == WINDOW_RECORDS;
            },
            30000));
        ASSERT_NO_FATAL_FAILURE(Send_Marked(sink, QUEUED, QUEUED_RECORDS));
        if (c.forget)
        {
            ASSERT_TRUE(server.Forget(server.Get_Clients()[0].clientId));
        }
        // The window asked again is refused: the server forgot the program, or answers as it did.
        server.Drop_Window_Answers(false);

        const uint32_t discarded = taken ? 0 : WINDOW_RECORDS + QUEUED_RECORDS;
        const uint32_t maybe = taken ? WINDOW_RECORDS : 0;
        sK3C_Losses losses{};
        EXPECT_TRUE(Wait_For(
            [&] {
                sink->Get_Losses(losses);
                return losses.uDiscarded + losses.uMaybe_Stored >= discarded + maybe;
            },
            30000))
            << losses.uDiscarded << " discarded, " << losses.uMaybe_Stored << " may have been stored";
        ASSERT_TRUE(sink->Connection_Wait(30000));
        if (taken)
        {
            EXPECT_TRUE(server.Wait_Until(
                [&](const CK3ServerEnd::tClients& clients) {
                    return Stored_Marked(clients, QUEUED) == QUEUED_RECORDS;
                },
                30000));
        }
        CCaptureStdout error(2);
        sink->Release();
        const std::string told = error.Finish();

        const auto clients = server.Get_Clients();
        std::vector<const CK3ServerEnd::sClient*> all;
        for (const auto& client : clients)
        {
            all.push_back(&client);
        }
        EXPECT_EQ(Stored_Marked(all, CONFIRMED), c.taken ? CONFIRMED_RECORDS : 0u);
        EXPECT_EQ(Stored_Marked(all, WINDOW), WINDOW_RECORDS) << "the refused window was stored";
        EXPECT_EQ(Stored_Marked(all, QUEUED), taken ? QUEUED_RECORDS : 0u)
            << "what was queued behind it went out only to a server that had taken its stream";
        EXPECT_EQ(losses.uDiscarded, discarded) << "discarded: exactly what the server never had";
        EXPECT_EQ(losses.uMaybe_Stored, maybe) << "the window's records, where their stream was taken";
        EXPECT_EQ(losses.uExit_Left + losses.uDropped, 0u);
        EXPECT_NE(told.find(c.told), std::string::npos) << told;
    }
}

namespace
{
// Records of one size and fill byte on a channel, each behind a trace record header of the subtype (2: a call, 0: the
// stream's description, 4: its close), handed over in one call.
void Send_Filled(CClZelmar* sink, uint32_t channel, uint8_t fill, uint32_t count, uint32_t subtype = 2)
{
    std::vector<uint8_t> records(MARKED_SIZE * count, fill);
    const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TRACE, subtype, MARKED_SIZE);
    for (uint32_t i = 0; i < count; i++)
    {
        std::memcpy(records.data() + i * MARKED_SIZE, &header, sizeof(header));
    }
    sK3C_Data_Chunk piece{records.data(), static_cast<uint32_t>(records.size())};
    ASSERT_EQ(sink->Sent(channel, &piece, 1, piece.uSize), K3_RESULT_OK);
}

// The records of the channel with this fill byte (and subtype) that the server handed on, over all connections.
uint32_t Stored_Filled(const CK3ServerEnd::tClients& clients, uint32_t channel, uint8_t fill, uint32_t subtype = 2)
{
    uint32_t records = 0;
    for (const CK3ServerEnd::sClient* client : clients)
    {
        for (const auto& connection : client->connections)
        {
            const auto found = connection.channels.find(channel);
            for (size_t at = 0; found != connection.channels.end() && at + MARKED_SIZE <= found->second.size();
                 at += MARKED_SIZE)
            {
                uint32_t header = 0;
                std::memcpy(&header, found->second.data() + at, sizeof(header));
                records += found->second[at + MARKED_SIZE - 1] == fill && K3_Record_Subtype(header) == subtype;
            }
        }
    }
    return records;
}

// Holds the server's answers back on demand: what is sent while it is deaf waits behind the unanswered ping, for one
// window.
class CDeaf_Server
{
public:
    explicit CDeaf_Server(CK3ServerEnd& server)
    {
        server.Set_Answer_Override([this](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
            m_bPinged = m_bPinged.load() || Packet_Type(request) == K3Net::ePing;
            return m_bDeaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
        });
    }
    // Once a ping came: the sink is idle between windows.
    bool Wait_Ping() { return Wait_For([&] { return m_bPinged.load(); }, 30000); }
    // Deaf from the next ping on: what is sent from then on goes in one window.
    bool Go_Deaf()
    {
        m_bDeaf = true;
        m_bPinged = false;
        return Wait_Ping();
    }
    void Hear() { m_bDeaf = false; }

private:
    std::atomic<bool> m_bDeaf{false};
    std::atomic<bool> m_bPinged{false};
};

// The channel's stream, taken: described, and a window with its calls confirmed.
void Take_Stream(CClZelmar* sink, CK3ServerEnd& server, uint32_t channel, uint8_t fill, uint32_t records)
{
    ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, channel, fill, 1, 0));
    ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, channel, fill, records));
    ASSERT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) { return Stored_Filled(clients, channel, fill) == records; },
        30000));
}
} // namespace

// A server refuses a window that holds calls of a stream it has no place for, and stores the others' records. The
// refusal costs that stream alone: the calls of the streams it took, queued behind the window, go to the next
// connection, and so do both streams' closes; only the refused stream's later calls are discarded. The
// window's calls may have been stored where it held calls of a stream the server took beside those of the one begun
// in it; the new stream's calls alone in it were refused.
TEST(NetworkSink, ARefusedStreamCostsTheOtherStreamsNothing)
{
    struct sCase
    {
        const char* name;
        bool beside;    // the window holds calls of the taken stream beside the new one's
    };
    for (const sCase& c : {sCase{"calls of a taken stream in the refused window", true},
                           sCase{"the new stream's calls alone in the refused window", false}})
    {
        SCOPED_TRACE(c.name);
        constexpr uint32_t LIVE = 3;
        constexpr uint32_t NEW = 2;
        constexpr uint8_t CONFIRMED = 0x11;
        constexpr uint8_t WINDOW = 0x22;
        constexpr uint8_t QUEUED = 0x33;
        constexpr uint32_t CONFIRMED_RECORDS = 6;
        constexpr uint32_t WINDOW_RECORDS = 8;
        constexpr uint32_t QUEUED_RECORDS = 5;
        CK3ServerEnd server;
        ASSERT_TRUE(server.Start());
        CDeaf_Server deaf(server);
        CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
        ASSERT_TRUE(sink->Connection_Wait(30000));
        ASSERT_NO_FATAL_FAILURE(Take_Stream(sink, server, LIVE, CONFIRMED, CONFIRMED_RECORDS));
        ASSERT_TRUE(deaf.Wait_Ping());

        // The window: a new stream begins on the other channel, beside the live one's calls or alone.
        ASSERT_TRUE(deaf.Go_Deaf());
        if (c.beside)
        {
            ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, LIVE, WINDOW, WINDOW_RECORDS));
        }
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, NEW, WINDOW, 1, 0));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, NEW, WINDOW, WINDOW_RECORDS));
        // The server stores the window and refuses it; its answer goes missing while more is queued behind it.
        server.Drop_Window_Answers(true);
        server.Refuse_Next_Windows(1);
        deaf.Hear();
        ASSERT_TRUE(server.Wait_Until(
            [&](const CK3ServerEnd::tClients& clients) {
                return Stored_Filled(clients, NEW, WINDOW) == WINDOW_RECORDS;
            },
            30000));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, LIVE, QUEUED, QUEUED_RECORDS));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, NEW, QUEUED, QUEUED_RECORDS));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, NEW, QUEUED, 1, 4));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, LIVE, QUEUED, 1, 4));
        server.Drop_Window_Answers(false);

        const uint32_t window = (c.beside ? 2 : 1) * WINDOW_RECORDS;
        const sK3C_Losses losses = Losses_Once_Told(sink, window + QUEUED_RECORDS);
        ASSERT_TRUE(sink->Connection_Wait(30000));
        EXPECT_TRUE(server.Wait_Until(
            [&](const CK3ServerEnd::tClients& clients) {
                return Stored_Filled(clients, LIVE, QUEUED) == QUEUED_RECORDS &&
                       Stored_Filled(clients, LIVE, QUEUED, 4) == 1 && Stored_Filled(clients, NEW, QUEUED, 4) == 1;
            },
            30000))
            << "the taken stream's calls queued behind the refused window, and both streams' closes, go on";
        sink->Release();

        const auto clients = server.Get_Clients();
        std::vector<const CK3ServerEnd::sClient*> all;
        for (const auto& client : clients)
        {
            all.push_back(&client);
        }
        EXPECT_EQ(Stored_Filled(all, LIVE, CONFIRMED) + Stored_Filled(all, LIVE, WINDOW) + Stored_Filled(all, LIVE, QUEUED),
                  CONFIRMED_RECORDS + (c.beside ? WINDOW_RECORDS : 0) + QUEUED_RECORDS)
            << "the live channel lost nothing, and got nothing twice";
        EXPECT_EQ(Stored_Filled(all, NEW, QUEUED), 0u) << "the refused stream's later calls were not sent";
        EXPECT_EQ(losses.uDiscarded, QUEUED_RECORDS + (c.beside ? 0 : WINDOW_RECORDS));
        EXPECT_EQ(losses.uMaybe_Stored, c.beside ? window : 0u)
            << "beside a taken stream's calls, the new stream's may have been stored";
        EXPECT_EQ(losses.uExit_Left + losses.uDropped, 0u);
    }
}

// A program that ends new streams faster than the server takes them (here two in one refused window) would have each
// stream it begins next refused in turn, and a server answers a refusal that follows another one late, holding up
// every stream of the connection meanwhile. The streams begun right after are held off instead: never sent, their
// calls told as discarded, while the streams the server took go on.
TEST(NetworkSink, StreamsBegunRightAfterRefusalsOfNewStreamsAreHeldOffWhileTheTakenOnesGoOn)
{
    constexpr uint32_t LIVE = 3;
    constexpr uint32_t ENDED[] = {4, 5};
    constexpr uint32_t BEGUN = 6;
    constexpr uint8_t TAKEN = 0x11;
    constexpr uint8_t REFUSED = 0x22;
    constexpr uint8_t AFTER = 0x33;
    constexpr uint32_t RECORDS = 5;
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CDeaf_Server deaf(server);
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    ASSERT_NO_FATAL_FAILURE(Take_Stream(sink, server, LIVE, TAKEN, RECORDS));
    ASSERT_TRUE(deaf.Wait_Ping());

    // Two new streams begun and ended in one window, which the server refuses.
    ASSERT_TRUE(deaf.Go_Deaf());
    for (uint32_t channel : ENDED)
    {
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, channel, REFUSED, 1, 0));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, channel, REFUSED, RECORDS));
        ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, channel, REFUSED, 1, 4));
    }
    server.Refuse_Next_Windows(1);
    deaf.Hear();
    ASSERT_TRUE(Wait_For([&] { return sink->Holding_New_Streams(); }, 30000));

    // A stream begun now, while the taken one logs on.
    const sK3C_Losses before = Losses_Once_Told(sink, 2 * RECORDS);
    ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, BEGUN, AFTER, 1, 0));
    ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, BEGUN, AFTER, RECORDS));
    ASSERT_NO_FATAL_FAILURE(Send_Filled(sink, LIVE, AFTER, RECORDS));
    const bool held = sink->Holding_New_Streams();
    ASSERT_TRUE(sink->Connection_Wait(30000));
    EXPECT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) { return Stored_Filled(clients, LIVE, AFTER) == RECORDS; },
        30000))
        << "the taken stream goes on";
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    sink->Release();

    const auto clients = server.Get_Clients();
    std::vector<const CK3ServerEnd::sClient*> all;
    for (const auto& client : clients)
    {
        all.push_back(&client);
    }
    // Begun within the hold-off (a machine stalled for its whole length would have sent it, to be refused or taken).
    if (held)
    {
        EXPECT_EQ(Stored_Filled(all, BEGUN, AFTER), 0u) << "the stream begun in the hold-off was not sent";
        EXPECT_EQ(losses.uDiscarded - before.uDiscarded, RECORDS) << "its calls are told as discarded";
    }
    EXPECT_EQ(Stored_Filled(all, LIVE, TAKEN) + Stored_Filled(all, LIVE, AFTER), 2 * RECORDS);
    EXPECT_EQ(losses.uExit_Left + losses.uDropped, 0u);
}

TEST(NetworkSink, AnswersSetTheWaitForThemButSilenceStillTakesItsTimeToDrop)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
    EXPECT_EQ(sink->Get_Answer_Wait(), CClZelmar::ANSWER_TIMEOUT) << "no round trip known yet";
    ASSERT_TRUE(sink->Connection_Wait(30000));
    std::mt19937 random(4);
    std::vector<uint8_t> record(3000, 0x61);
    // Windows answered on loopback: the wait follows their round trips, far below the time-out.
    EXPECT_TRUE(Wait_For(
        [&] {
            Send_Record(sink, 1, record.data(), static_cast<uint32_t>(record.size()), random);
            return sink->Get_Answer_Wait() < CClZelmar::ANSWER_TIMEOUT;
        },
        30000))
        << sink->Get_Answer_Wait();

    // A silent server is asked again sooner, but a drop still needs ten time-outs of silence.
    const auto silent = Clock::now();
    server.Set_Silent(true);
    ASSERT_EQ(Send_Record(sink, 1, record.data(), static_cast<uint32_t>(record.size()), random), K3_RESULT_OK);
    ASSERT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 0; }, 30000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent).count();
    EXPECT_GE(waited, (CClZelmar::MAX_FAILURES) * CClZelmar::ANSWER_TIMEOUT);
    EXPECT_EQ(sink->Get_Answer_Wait(), CClZelmar::ANSWER_TIMEOUT) << "a new connection learns its round trip anew";
    server.Set_Silent(false);
    EXPECT_TRUE(sink->Connection_Wait(30000));
    sink->Release();
}

TEST(NetworkSink, RecordsQueuedWhileAPingWaitsGoToTheConnectionGreetedAfterTheDrop)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    std::atomic<bool> deaf{false};
    std::atomic<bool> pinged{false};
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if (!deaf.load())
        {
            return std::nullopt;
        }
        if (Packet_Type(request) == K3Net::ePing)
        {
            pinged = true;
        }
        return std::vector<uint8_t>{};
    });
    CClZelmar* sink = Make_Sink({"/K3.Addr=127.1", Port_Option(server)});
    ASSERT_TRUE(sink->Connection_Wait(30000));
    deaf = true;
    ASSERT_TRUE(Wait_For([&] { return pinged.load(); }, 30000));
    // Queued behind the unanswered ping, spanning packets: nothing of it was sent when the connection drops.
    std::vector<uint8_t> expected;
    std::vector<uint8_t> record(2500);
    for (uint32_t i = 0; i < 40; i++)
    {
        std::fill(record.begin(), record.end(), static_cast<uint8_t>(i));
        sK3C_Data_Chunk piece{record.data(), static_cast<uint32_t>(record.size())};
        ASSERT_EQ(sink->Sent(4, &piece, 1, piece.uSize), K3_RESULT_OK) << i;
        expected.insert(expected.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(Wait_For([&] { return Status_Of(sink).uConnected == 0; }, 30000));
    deaf = false;
    ASSERT_TRUE(sink->Connection_Wait(30000));
    EXPECT_TRUE(server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) {
            uint32_t malformed = 0;
            const auto streams = All_Connections(*clients[0], &malformed);
            return streams.count(4) && streams.at(4).size() >= expected.size();
        },
        30000));
    sK3C_Losses losses{};
    sink->Get_Losses(losses);
    sink->Release();
    const auto clients = server.Get_Clients();
    EXPECT_GE(clients[0].connections.size(), 2u) << "greeted again";
    uint32_t malformed = 0;
    const auto streams = All_Connections(clients[0], &malformed);
    EXPECT_EQ(malformed, 0u);
    ASSERT_EQ(streams.count(4), 1u);
    EXPECT_TRUE(streams.at(4) == expected) << "every record once, in order";
    EXPECT_EQ(losses.uDiscarded, 0u) << "nothing discarded";
}

// The receiver's bounds, driven without a socket: each client's unconfirmed data, chunks no client sends, the number
// of clients and their memory as a whole, senders without a connection, and channel commands that wait for room in a
// later acknowledgment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "K3Receiver.h"
#include "NetAnswer.h"
#include "TPacket.h"

namespace
{
struct sHandler final : CK3Receiver::IHandler
{
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint16_t> dropped;
    std::vector<std::vector<uint8_t>> chunks;
    uint32_t badChunks = 0;

    void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
    {
        sent.emplace_back(bytes, bytes + size);
    }
    void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t* data, uint32_t size) override
    {
        chunks.emplace_back(data, data + size);
    }
    void On_Dropped(const CK3Receiver::sClient& client) override { dropped.push_back(client.clientId); }
    void On_Bad_Chunk(const CK3Receiver::sClient&) override { badChunks++; }
};

sockaddr_in Peer(uint16_t port, uint32_t host = INADDR_LOOPBACK)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

eK3Datagram Feed(CK3Receiver& receiver, uint16_t port, CTPacket& packet, uint32_t id, uint64_t now = 0,
                 uint16_t clientId = 0, uint32_t host = INADDR_LOOPBACK)
{
    packet.Finalize(id, clientId);
    sockaddr_in from = Peer(port, host);
    return receiver.Process(reinterpret_cast<sockaddr*>(&from), sizeof(from), packet.Get_Buffer(), packet.Get_Size(),
                            now);
}

eK3Datagram Feed_Data(CK3Receiver& receiver, uint16_t port, uint32_t id, const std::vector<uint8_t>& payload,
                      uint16_t clientId = 0, uint32_t host = INADDR_LOOPBACK)
{
    std::vector<uint8_t> bytes(K3Net::HEADER_SIZE + payload.size());
    std::copy(payload.begin(), payload.end(), bytes.begin() + K3Net::HEADER_SIZE);
    CTPacket view(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    CTPData data;
    data.Attach(&view);
    data.Set_Size(static_cast<uint16_t>(bytes.size()));
    return Feed(receiver, port, data, id, 0, clientId, host);
}

void Hello(CK3Receiver& receiver, uint16_t port, uint32_t id, uint64_t now = 0)
{
    CTPClient_Hello hello;
    const uint16_t name[] = {'p'};
    hello.Fill(1472, 7, 1, 2, name, 1);
    EXPECT_EQ(Feed(receiver, port, hello, id, now), eK3Datagram::eAccepted);
}

// The answered ID and result of an acknowledgment; {0, 0xFFFF} for anything else.
std::pair<uint32_t, uint16_t> Ack_Of(const std::vector<uint8_t>& answer)
{
    if (answer.size() < K3Net::ACK_SIZE ||
        (K3Net::Read_U16(answer.data() + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK) != K3Net::eAcknowledgment)
    {
        return {0, 0xFFFF};
    }
    return {K3Net::Read_U32(answer.data() + K3Net::HEADER_SIZE), K3Net::Read_U16(answer.data() + 18)};
}

std::vector<uint8_t> Chunk(uint32_t channel, uint32_t announced, size_t bytes)
{
    std::vector<uint8_t> chunk(4 + bytes, 0x5A);
    K3Net::Write_U32(chunk.data(), K3Net::Chunk_Head(channel, announced));
    return chunk;
}
} // namespace

TEST(K3Receiver, DataBeyondAClientsBoundIsDroppedForTheClientToSendAgain)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Receive_Buffer(3000);
    Hello(receiver, 5000, 1);
    EXPECT_EQ(Feed_Data(receiver, 5000, 2, std::vector<uint8_t>(1400)), eK3Datagram::eAccepted);
    EXPECT_EQ(Feed_Data(receiver, 5000, 3, std::vector<uint8_t>(1400)), eK3Datagram::eAccepted);
    EXPECT_EQ(Feed_Data(receiver, 5000, 4, std::vector<uint8_t>(1400)), eK3Datagram::eOverflow);
    EXPECT_EQ(receiver.Get_Pending_Bytes(), 2800u);
}

TEST(K3Receiver, ChunksLargerThanAnyRecordArePassedOverAndTheNextOneIsRead)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);
    // A head announcing far more than any record: its bytes are skipped, not kept, up to the next head.
    std::vector<uint8_t> payload = Chunk(1, CK3Receiver::MAX_CHUNK + 100, 0);
    std::vector<uint8_t> filler(CK3Receiver::MAX_CHUNK + 96, 0);
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, payload), eK3Datagram::eAccepted);
    uint32_t id = 3;
    for (size_t at = 0; at < filler.size(); at += 60000, id++)
    {
        size_t take = std::min<size_t>(60000, filler.size() - at);
        ASSERT_EQ(Feed_Data(receiver, 5000, id, std::vector<uint8_t>(take)), eK3Datagram::eAccepted);
    }
    std::vector<uint8_t> next = Chunk(2, 8, 4);
    ASSERT_EQ(Feed_Data(receiver, 5000, id, next), eK3Datagram::eAccepted);
    CTPData_Window window;
    window.Set_Bounds(2, id);
    ASSERT_EQ(Feed(receiver, 5000, window, id + 1), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.badChunks, 1u);
    ASSERT_EQ(handler.chunks.size(), 1u);
    EXPECT_EQ(handler.chunks[0].size(), 4u);
    EXPECT_LT(receiver.Get_Pending_Bytes(), 1024u * 1024u);
}

TEST(K3Receiver, ANewClientBeyondTheBoundReplacesTheOneSilentLongest)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Max_Clients(2);
    Hello(receiver, 5001, 1, 100);
    Hello(receiver, 5002, 1, 50);
    Hello(receiver, 5001, 1, 300);   // the first speaks again
    Hello(receiver, 5003, 1, 400);
    ASSERT_EQ(handler.dropped.size(), 1u);
    EXPECT_EQ(receiver.Get_Clients_Count(), 2u);
    EXPECT_EQ(receiver.Find(handler.dropped[0]), nullptr);
    // The dropped one was the second client, silent since 50.
    EXPECT_EQ(handler.dropped[0], 2u);
}

TEST(K3Receiver, CommandsThatDoNotFitWaitForTheNextAcknowledgment)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);
    const uint16_t client = 1;
    ASSERT_NE(receiver.Find(client), nullptr);
    EXPECT_FALSE(receiver.Queue_Command(99, 0, nullptr, 0));
    EXPECT_FALSE(receiver.Queue_Command(client, 32, nullptr, 0));
    std::vector<uint8_t> big(40000, 1);
    EXPECT_TRUE(receiver.Queue_Command(client, 3, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_TRUE(receiver.Queue_Command(client, 4, big.data(), static_cast<uint32_t>(big.size())));
    handler.sent.clear();
    CTPClient_Ping ping;
    ASSERT_EQ(Feed(receiver, 5000, ping, 2), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed(receiver, 5000, ping, 3), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed(receiver, 5000, ping, 4), eK3Datagram::eAccepted);
    ASSERT_EQ(handler.sent.size(), 3u);
    uint32_t channels = 0;
    for (const auto& answer : handler.sent)
    {
        ASSERT_LE(answer.size(), 0xFFFFu);
        K3_Walk_Channel_Commands(answer.data(), static_cast<uint32_t>(answer.size()),
                                 K3Net::Read_U16(answer.data() + K3Net::OFFSET_FLAGS),
                                 [&](uint32_t channel, const uint8_t*, uint32_t size) {
                                     EXPECT_EQ(size, big.size());
                                     channels |= 1u << channel;
                                 });
    }
    EXPECT_EQ(channels, (1u << 3) | (1u << 4));
    EXPECT_EQ(handler.sent[2].size(), K3Net::ACK_SIZE);  // nothing left for the third
}

TEST(K3Receiver, SendersWithoutAConnectionAreToldToGreetAgain)
{
    // What a client still sends after the server restarted or forgot it: requests that await an answer get result
    // 0 (the client resets and greets again); data and byes are dropped without a word and hold no memory.
    struct sCase
    {
        const char* what;
        uint16_t type;
        bool answered;
    };
    const sCase cases[] = {
        {"ping", K3Net::ePing, true},
        {"window request", K3Net::eData_Window, true},
        {"data", K3Net::eData, false},
        {"bye", K3Net::eBye, false},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        sHandler handler;
        CK3Receiver receiver(handler);
        eK3Datagram verdict;
        if (c.type == K3Net::ePing)
        {
            CTPClient_Ping ping;
            verdict = Feed(receiver, 5000, ping, 77);
        }
        else if (c.type == K3Net::eData_Window)
        {
            CTPData_Window window;
            window.Set_Bounds(10, 20);
            verdict = Feed(receiver, 5000, window, 77);
        }
        else if (c.type == K3Net::eData)
        {
            verdict = Feed_Data(receiver, 5000, 77, Chunk(1, 8, 4));
        }
        else
        {
            CTPClient_Bye bye;
            verdict = Feed(receiver, 5000, bye, 77);
        }
        EXPECT_EQ(verdict, eK3Datagram::eUnknown_Sender);
        EXPECT_EQ(receiver.Get_Clients_Count(), 0u);
        EXPECT_EQ(receiver.Get_Pending_Bytes(), 0u);
        if (c.answered)
        {
            ASSERT_EQ(handler.sent.size(), 1u);
            EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(77u, uint16_t{0}));
        }
        else
        {
            EXPECT_TRUE(handler.sent.empty());
        }
        // Once it greeted, the same sender is served.
        handler.sent.clear();
        Hello(receiver, 5000, 78);
        CTPClient_Ping ping;
        EXPECT_EQ(Feed(receiver, 5000, ping, 79), eK3Datagram::eAccepted);
        ASSERT_EQ(handler.sent.size(), 2u);
        EXPECT_EQ(Ack_Of(handler.sent[1]), std::make_pair(79u, uint16_t{1}));
    }
}

TEST(K3Receiver, AForgottenClientIsToldToGreetAgain)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);
    receiver.Forget(1);
    handler.sent.clear();
    CTPData_Window window;
    window.Set_Bounds(2, 3);
    EXPECT_EQ(Feed(receiver, 5000, window, 4), eK3Datagram::eUnknown_Sender);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(4u, uint16_t{0}));
}

TEST(K3Receiver, ThousandsOfClientsAreKeptWhileTheirMemoryFits)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Receive_Buffer(1024 * 1024);
    receiver.Set_Memory_Limit(256ull << 20);
    constexpr uint16_t CLIENTS = 5000;
    for (uint16_t i = 0; i < CLIENTS; i++)
    {
        Hello(receiver, static_cast<uint16_t>(10000 + i), 1, i);
        ASSERT_EQ(Feed_Data(receiver, static_cast<uint16_t>(10000 + i), 2, std::vector<uint8_t>(1400)),
                  eK3Datagram::eAccepted);
    }
    EXPECT_EQ(receiver.Get_Clients_Count(), CLIENTS);
    EXPECT_TRUE(handler.dropped.empty());
    EXPECT_EQ(receiver.Get_Pending_Bytes(), uint64_t{CLIENTS} * 1400u);
}

TEST(K3Receiver, ShortMemoryForgetsTheClientSilentLongestThatHoldsSome)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Receive_Buffer(3000);
    receiver.Set_Memory_Limit(5000);
    Hello(receiver, 5001, 1, 10);       // client 1: silent, holds nothing
    Hello(receiver, 5002, 1, 20);       // client 2: holds data, quiet since 20
    sockaddr_in second = Peer(5002);
    std::vector<uint8_t> bytes(K3Net::HEADER_SIZE + 2800);
    CTPacket view(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    CTPData data;
    data.Attach(&view);
    data.Set_Size(static_cast<uint16_t>(bytes.size()));
    data.Finalize(2, 0);
    ASSERT_EQ(receiver.Process(reinterpret_cast<sockaddr*>(&second), sizeof(second), data.Get_Buffer(),
                               data.Get_Size(), 20),
              eK3Datagram::eAccepted);
    Hello(receiver, 5003, 1, 30);       // client 3 fills the rest
    sockaddr_in third = Peer(5003);
    for (uint32_t id : {2u, 3u})
    {
        std::vector<uint8_t> more(K3Net::HEADER_SIZE + 1400);
        CTPacket moreView(more.data(), static_cast<uint32_t>(more.size()), 0);
        CTPData moreData;
        moreData.Attach(&moreView);
        moreData.Set_Size(static_cast<uint16_t>(more.size()));
        moreData.Finalize(id, 0);
        ASSERT_EQ(receiver.Process(reinterpret_cast<sockaddr*>(&third), sizeof(third), moreData.Get_Buffer(),
                                   moreData.Get_Size(), 40),
                  eK3Datagram::eAccepted);
    }
    ASSERT_EQ(handler.dropped.size(), 1u);
    EXPECT_EQ(handler.dropped[0], 2u);
    EXPECT_NE(receiver.Find(1), nullptr);
    EXPECT_EQ(receiver.Get_Pending_Bytes(), 2800u);
    // The forgotten client hears so when it asks for its window.
    handler.sent.clear();
    CTPData_Window window;
    window.Set_Bounds(2, 2);
    EXPECT_EQ(Feed(receiver, 5002, window, 3), eK3Datagram::eUnknown_Sender);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(Ack_Of(handler.sent[0]).second, 0u);
}

// Whom short memory forgets, as the clients' datagrams come: the one silent longest among those that hold memory,
// placed anew by each datagram it sends; of equally silent ones the lower client ID first (not the order of their
// addresses); never the client whose packet needs the room; and not one whose window was delivered, which holds
// nothing.
TEST(K3Receiver, ShortMemoryForgetsHoldersInTheOrderOfTheirSilence)
{
    struct sStep
    {
        uint16_t port;
        char what;      // 'h' hello, 'd' data packet with `id`, 'w' window request for the packet `id`
        uint32_t id;
        uint64_t now;
    };
    struct sCase
    {
        const char* name;
        uint32_t packets;               // the memory limit, in data packets
        std::vector<sStep> steps;
        std::vector<uint16_t> dropped;  // client IDs, given in turn from 1
    };
    constexpr uint32_t PAYLOAD = 1400;
    const std::vector<sCase> cases = {
        {"silent longest",
         2,
         {{1, 'h', 1, 10}, {1, 'd', 2, 10}, {2, 'h', 1, 20}, {2, 'd', 2, 20}, {3, 'h', 1, 30}, {3, 'd', 2, 30}},
         {1}},
        {"placed anew by what it sends",
         3,
         {{1, 'h', 1, 10}, {1, 'd', 2, 10}, {2, 'h', 1, 20}, {2, 'd', 2, 20}, {3, 'h', 1, 30}, {3, 'd', 2, 30},
          {1, 'd', 3, 40}, {4, 'h', 1, 50}, {4, 'd', 2, 50}},
         {2, 3}},
        {"equally silent: the lower client ID first",
         2,
         {{3, 'h', 1, 10}, {3, 'd', 2, 10}, {2, 'h', 1, 10}, {2, 'd', 2, 10}, {1, 'h', 1, 10}, {1, 'd', 2, 10},
          {4, 'h', 1, 10}, {4, 'd', 2, 10}},
         {1, 2}},
        {"the one whose window was delivered holds nothing",
         2,
         {{1, 'h', 1, 10}, {1, 'd', 2, 10}, {1, 'w', 2, 15}, {2, 'h', 1, 20}, {2, 'd', 2, 20}, {3, 'h', 1, 30},
          {3, 'd', 2, 30}, {4, 'h', 1, 40}, {4, 'd', 2, 40}},
         {2}},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        sHandler handler;
        CK3Receiver receiver(handler);
        receiver.Set_Memory_Limit(uint64_t{test.packets} * PAYLOAD);
        uint32_t requestId = 100;
        for (const sStep& step : test.steps)
        {
            const uint16_t port = static_cast<uint16_t>(7000 + step.port);
            if (step.what == 'h')
            {
                Hello(receiver, port, step.id, step.now);
                continue;
            }
            if (step.what == 'w')
            {
                CTPData_Window window;
                window.Set_Bounds(step.id, step.id);
                ASSERT_EQ(Feed(receiver, port, window, requestId++, step.now), eK3Datagram::eAccepted);
                continue;
            }
            std::vector<uint8_t> bytes(K3Net::HEADER_SIZE);
            const std::vector<uint8_t> chunk = Chunk(1, PAYLOAD, PAYLOAD - 4);
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            CTPacket view(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
            CTPData data;
            data.Attach(&view);
            data.Set_Size(static_cast<uint16_t>(bytes.size()));
            ASSERT_EQ(Feed(receiver, port, data, step.id, step.now), eK3Datagram::eAccepted);
        }
        EXPECT_EQ(handler.dropped, test.dropped);
        EXPECT_LE(receiver.Get_Pending_Bytes(), uint64_t{test.packets} * PAYLOAD);
    }
}

TEST(K3Receiver, ClientsSilentLongerThanTheBoundAreForgottenAndToldWhenTheyComeBack)
{
    struct sExpiring final : CK3Receiver::IHandler
    {
        std::vector<uint16_t> expired;
        std::vector<std::vector<uint8_t>> sent;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override {}
        void On_Expired(const CK3Receiver::sClient& client) override { expired.push_back(client.clientId); }
    } handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5001, 1, 1000);
    Hello(receiver, 5002, 1, 1000);
    CTPClient_Ping ping;
    EXPECT_EQ(Feed(receiver, 5002, ping, 2, 61000), eK3Datagram::eAccepted);   // the second one still pings
    receiver.Expire(62000, 60000);
    ASSERT_EQ(handler.expired.size(), 1u);
    EXPECT_EQ(handler.expired[0], 1u);
    EXPECT_EQ(receiver.Get_Clients_Count(), 1u);
    handler.sent.clear();
    EXPECT_EQ(Feed(receiver, 5001, ping, 3, 62000), eK3Datagram::eUnknown_Sender);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(3u, uint16_t{0}));
}

TEST(K3Receiver, EveryAcknowledgmentTellsEachClientItsShareOfTheWindowBudget)
{
    // The receive buffer each answer announces (0: none), as the client reads it.
    auto announced = [](const std::vector<uint8_t>& answer) {
        uint32_t buffer = 0;
        if (K3Net::Read_U16(answer.data() + K3Net::OFFSET_FLAGS) & K3Net::FLAG_EXTENSIONS)
        {
            K3_Walk_Extensions(answer.data(), static_cast<uint32_t>(answer.size()),
                               [&](uint16_t type, const uint8_t* record, uint32_t length) {
                                   if (type == K3Net::EXTENSION_SERVER_INFO)
                                   {
                                       buffer = K3_Server_Buffer(record, length);
                                   }
                               });
        }
        return buffer;
    };
    struct sCase
    {
        uint32_t clients;
        uint32_t expected;      // the budget of 1 MiB shared at least 16 ways, never below three 1472-byte packets
    };
    const sCase cases[] = {{1, 64 * 1024}, {4, 64 * 1024}, {32, 32 * 1024}, {1000, 3 * 1472}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.clients);
        sHandler handler;
        CK3Receiver receiver(handler);
        receiver.Set_Receive_Buffer(1024 * 1024);
        receiver.Set_Window_Budget(1024 * 1024);
        for (uint32_t i = 0; i < c.clients; i++)
        {
            Hello(receiver, static_cast<uint16_t>(10000 + i), 1);
        }
        handler.sent.clear();
        CTPClient_Ping ping;
        ASSERT_EQ(Feed(receiver, 10000, ping, 2), eK3Datagram::eAccepted);
        ASSERT_EQ(handler.sent.size(), 1u);
        EXPECT_EQ(Ack_Of(handler.sent[0]).second, 1u);
        EXPECT_EQ(announced(handler.sent[0]), c.expected);
    }
    // Without a budget only the hello's acknowledgment announces the buffer.
    sHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Receive_Buffer(65536);
    Hello(receiver, 5000, 1);
    CTPClient_Ping ping;
    ASSERT_EQ(Feed(receiver, 5000, ping, 2), eK3Datagram::eAccepted);
    ASSERT_EQ(handler.sent.size(), 2u);
    EXPECT_EQ(announced(handler.sent[0]), 65536u);
    EXPECT_EQ(announced(handler.sent[1]), 0u);
}

TEST(K3Receiver, NewConnectionsFromOneAddressBeyondItsRateAreDroppedAndCounted)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Hello_Rate(10, 3);     // three at once, then one each 100 ms
    CTPClient_Hello hello;
    const uint16_t name[] = {'p'};
    hello.Fill(1472, 7, 1, 2, name, 1);
    auto greet = [&](uint16_t port, uint64_t now, uint32_t address = INADDR_LOOPBACK) {
        hello.Finalize(1, 0);
        sockaddr_in from = Peer(port);
        from.sin_addr.s_addr = htonl(address);
        return receiver.Process(reinterpret_cast<sockaddr*>(&from), sizeof(from), hello.Get_Buffer(),
                                hello.Get_Size(), now);
    };
    struct sStep
    {
        uint16_t port;
        uint64_t now;
        uint32_t address;
        eK3Datagram expected;
    };
    const sStep steps[] = {
        {6001, 1000, INADDR_LOOPBACK, eK3Datagram::eAccepted},
        {6002, 1000, INADDR_LOOPBACK, eK3Datagram::eAccepted},
        {6003, 1000, INADDR_LOOPBACK, eK3Datagram::eAccepted},
        {6004, 1000, INADDR_LOOPBACK, eK3Datagram::eHello_Flood},      // the burst is spent
        {6001, 1000, INADDR_LOOPBACK, eK3Datagram::eAccepted},          // a known client greets as often as it likes
        {6004, 1000, 0x0A000001, eK3Datagram::eAccepted},               // another address has its own
        {6004, 1050, INADDR_LOOPBACK, eK3Datagram::eHello_Flood},
        {6004, 1100, INADDR_LOOPBACK, eK3Datagram::eAccepted},          // 100 ms brought one more
        {6005, 1100, INADDR_LOOPBACK, eK3Datagram::eHello_Flood},
    };
    for (const sStep& step : steps)
    {
        SCOPED_TRACE(std::to_string(step.port) + " at " + std::to_string(step.now));
        EXPECT_EQ(greet(step.port, step.now, step.address), step.expected);
    }
    EXPECT_EQ(receiver.Get_Flood_Hellos(), 3u);
    EXPECT_EQ(receiver.Get_Clients_Count(), 5u);
}

TEST(K3Receiver, EveryClientIdIsGivenOnceAndTheSilentLongestMakesRoomWhenTheyRunOut)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    const uint32_t all = CK3Receiver::MAX_CLIENT_IDS;
    std::vector<uint8_t> seen(0x10000, 0);
    CTPClient_Hello hello;
    const uint16_t name[] = {'p'};
    hello.Fill(1472, 7, 1, 2, name, 1);
    for (uint32_t i = 0; i < all; i++)
    {
        hello.Finalize(1, 0);
        sockaddr_in from = Peer(static_cast<uint16_t>(1 + i % 60000));
        from.sin_addr.s_addr = htonl(0x7F000001u + i / 60000);
        ASSERT_EQ(receiver.Process(reinterpret_cast<sockaddr*>(&from), sizeof(from), hello.Get_Buffer(),
                                   hello.Get_Size(), 1000 + i),
                  eK3Datagram::eAccepted);
        ASSERT_EQ(handler.sent.size(), 1u);
        const uint16_t id = K3Net::Read_U16(handler.sent.back().data() + K3Net::OFFSET_CLIENT);
        handler.sent.clear();
        ASSERT_NE(id, 0u);
        ASSERT_NE(id, K3Net::NO_CLIENT);
        ASSERT_EQ(seen[id], 0u) << "ID " << id << " given twice";
        seen[id] = 1;
    }
    EXPECT_EQ(receiver.Get_Clients_Count(), all);
    EXPECT_TRUE(handler.dropped.empty());
    // The first client pings, so the second is silent longest: it goes, and the newcomer gets its ID.
    CTPClient_Ping ping;
    ASSERT_EQ(Feed(receiver, 1, ping, 2, 900000), eK3Datagram::eAccepted);
    Hello(receiver, 60001, 1, 900001);
    ASSERT_EQ(handler.dropped.size(), 1u);
    EXPECT_EQ(handler.dropped[0], 2u);
    EXPECT_EQ(K3Net::Read_U16(handler.sent.back().data() + K3Net::OFFSET_CLIENT), 2u);
    EXPECT_EQ(receiver.Get_Clients_Count(), all);
    ASSERT_NE(receiver.Find(1), nullptr);
    EXPECT_EQ(receiver.Find(1)->lastSeen, 900000u);
}

TEST(K3Receiver, AWindowWhoseRecordsCannotBeKeptIsAnsweredSoThatTheClientStartsOver)
{
    struct sRefusing final : CK3Receiver::IHandler
    {
        std::vector<std::vector<uint8_t>> sent;
        uint16_t result = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override {}
        uint16_t Window_Result(const CK3Receiver::sClient&) override { return result; }
    } handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, Chunk(1, 8, 4)), eK3Datagram::eAccepted);
    CTPData_Window window;
    window.Set_Bounds(2, 2);
    handler.sent.clear();
    ASSERT_EQ(Feed(receiver, 5000, window, 3), eK3Datagram::eAccepted);
    // Asked again (the answer went missing), the window gets the same answer, not an acknowledgment.
    handler.result = 1;
    ASSERT_EQ(Feed(receiver, 5000, window, 4), eK3Datagram::eAccepted);
    ASSERT_EQ(handler.sent.size(), 2u);
    EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(3u, uint16_t{0}));
    EXPECT_EQ(Ack_Of(handler.sent[1]), std::make_pair(4u, uint16_t{0}));
}

// A whole window is acknowledged only once its owner says its records are kept: a request asked again meanwhile is
// answered then, once, with the latest ID; a client that started over is not answered for the old window.
TEST(K3Receiver, AWindowIsAcknowledgedOnlyOnceItsMarkIsKept)
{
    struct sHolding final : CK3Receiver::IHandler
    {
        std::vector<std::vector<uint8_t>> sent;
        uint64_t mark = 0;
        size_t chunks = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override { chunks++; }
        uint64_t Hold_Answer(const CK3Receiver::sClient&) override { return mark; }
    } handler;
    CK3Receiver receiver(handler);
    auto window = [&](uint16_t port, uint32_t first, uint32_t last, uint32_t id) {
        CTPData_Window request;
        request.Set_Bounds(first, last);
        EXPECT_EQ(Feed(receiver, port, request, id), eK3Datagram::eAccepted);
    };
    Hello(receiver, 5000, 1);
    Hello(receiver, 5001, 1);
    handler.sent.clear();
    EXPECT_EQ(receiver.First_Held_Mark(), UINT64_MAX);

    handler.mark = 7;
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, Chunk(0, 12, 8)), eK3Datagram::eAccepted);
    window(5000, 2, 2, 3);
    handler.mark = 9;
    ASSERT_EQ(Feed_Data(receiver, 5001, 2, Chunk(1, 12, 8)), eK3Datagram::eAccepted);
    window(5001, 2, 2, 3);
    EXPECT_EQ(handler.chunks, 2u);          // handed out at once
    EXPECT_TRUE(handler.sent.empty());      // but not acknowledged
    EXPECT_EQ(receiver.First_Held_Mark(), 7u);
    window(5000, 2, 2, 4);                  // asked again while being kept
    EXPECT_TRUE(handler.sent.empty());

    receiver.Release_Answers(6);
    EXPECT_TRUE(handler.sent.empty());
    receiver.Release_Answers(8);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(4u, uint16_t{1}));
    EXPECT_EQ(receiver.First_Held_Mark(), 9u);

    // The second client starts over before its window is kept: nothing answers the old window.
    Hello(receiver, 5001, 10);
    handler.sent.clear();
    receiver.Release_Answers(100);
    EXPECT_TRUE(handler.sent.empty());
    EXPECT_EQ(receiver.First_Held_Mark(), UINT64_MAX);

    // Kept already (mark 0): answered at once; asked again, answered again.
    handler.mark = 0;
    ASSERT_EQ(Feed_Data(receiver, 5000, 5, Chunk(0, 12, 8)), eK3Datagram::eAccepted);
    window(5000, 5, 5, 6);
    window(5000, 5, 5, 6);
    ASSERT_EQ(handler.sent.size(), 2u);
    EXPECT_EQ(Ack_Of(handler.sent[1]), std::make_pair(6u, uint16_t{1}));
}

// A whole window its owner has no room for yet is neither delivered nor answered: its packets are kept (a copy that
// comes again changes nothing), and the request asked again once there is room delivers it, once, and answers it.
TEST(K3Receiver, AWindowItsOwnerHasNoRoomForWaitsUntilAskedAgainWithRoom)
{
    struct sFull final : CK3Receiver::IHandler
    {
        std::vector<std::vector<uint8_t>> sent;
        std::vector<uint64_t> asked;
        bool room = false;
        size_t chunks = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override { chunks++; }
        bool May_Deliver(const CK3Receiver::sClient&, uint64_t bytes) override
        {
            asked.push_back(bytes);
            return room;
        }
    } handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);
    const std::vector<uint8_t> chunk = Chunk(1, 8, 4);
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, chunk), eK3Datagram::eAccepted);
    CTPData_Window window;
    window.Set_Bounds(2, 2);
    handler.sent.clear();
    ASSERT_EQ(Feed(receiver, 5000, window, 3), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, chunk), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed(receiver, 5000, window, 4), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.chunks, 0u);
    EXPECT_TRUE(handler.sent.empty());
    EXPECT_EQ(handler.asked, std::vector<uint64_t>(2, chunk.size()));
    EXPECT_GT(receiver.Get_Pending_Bytes(), 0u) << "its packets are kept";

    handler.room = true;
    ASSERT_EQ(Feed(receiver, 5000, window, 5), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed(receiver, 5000, window, 6), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.chunks, 1u);
    EXPECT_EQ(receiver.Get_Pending_Bytes(), 0u);
    ASSERT_EQ(handler.sent.size(), 2u);
    EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(5u, uint16_t{1}));
    EXPECT_EQ(Ack_Of(handler.sent[1]), std::make_pair(6u, uint16_t{1}));
}

namespace
{
// An owner with room for so many windows, which notes whose windows it was given, in order, and the client IDs and
// acknowledgments of the clients, by port.
struct sTurns final : CK3Receiver::IHandler
{
    uint32_t room = 0;
    std::vector<uint16_t> delivered;
    std::map<uint16_t, uint16_t> clientIds;
    std::map<uint16_t, std::vector<std::pair<uint32_t, uint16_t>>> acks;

    static uint16_t Port_Of(const CK3Receiver::sClient& client)
    {
        return ntohs(reinterpret_cast<const sockaddr_in&>(client.address).sin_port);
    }
    void Send(const CK3Receiver::sClient& client, const uint8_t* bytes, uint32_t size) override
    {
        const std::vector<uint8_t> answer(bytes, bytes + size);
        clientIds[Port_Of(client)] = K3Net::Read_U16(bytes + K3Net::OFFSET_CLIENT);
        acks[Port_Of(client)].push_back(Ack_Of(answer));
    }
    void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override {}
    bool May_Deliver(const CK3Receiver::sClient&, uint64_t) override { return room > 0; }
    void On_Window_Delivered(const CK3Receiver::sClient& client, uint32_t) override
    {
        room--;
        delivered.push_back(Port_Of(client));
    }
};

// A client of the program `processId` greets from `port` of `host` and sends a window of one packet (ID 2), asked
// for as 3.
void Greet_And_Send(CK3Receiver& receiver, uint16_t port, uint32_t processId, uint32_t host = INADDR_LOOPBACK)
{
    CTPClient_Hello hello;
    const uint16_t name[] = {'p'};
    hello.Fill(1472, processId, 1, 2, name, 1);
    ASSERT_EQ(Feed(receiver, port, hello, 1, 0, 0, host), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed_Data(receiver, port, 2, Chunk(0, 12, 8), 0, host), eK3Datagram::eAccepted);
    CTPData_Window window;
    window.Set_Bounds(2, 2);
    ASSERT_EQ(Feed(receiver, port, window, 3, 0, 0, host), eK3Datagram::eAccepted);
}

void Ask_Again(CK3Receiver& receiver, uint16_t port, uint32_t request, uint32_t host = INADDR_LOOPBACK)
{
    CTPData_Window window;
    window.Set_Bounds(2, 2);
    ASSERT_EQ(Feed(receiver, port, window, request, 0, 0, host), eK3Datagram::eAccepted);
}
} // namespace

// Whole windows that found no room wait their turn, whoever asks again when room comes: the senders take turns, one
// window each (the clients of one sender count as one, whatever programs their hellos name), and each sender's
// windows go in the order they came.
TEST(K3Receiver, WindowsWaitingForRoomGoSenderBySenderInTheOrderTheyCame)
{
    sTurns handler;
    CK3Receiver receiver(handler);
    // The first sender greets as program 10 from two ports and as program 11 from a third; programs 20 and 30 are
    // senders of their own. Their windows come in this order.
    struct sClient
    {
        uint16_t port;
        uint32_t processId;
        uint32_t host;
    };
    const std::vector<sClient> clients = {{5001, 10, INADDR_LOOPBACK},
                                          {5002, 10, INADDR_LOOPBACK},
                                          {5004, 20, INADDR_LOOPBACK + 1},
                                          {5003, 11, INADDR_LOOPBACK},
                                          {5005, 30, INADDR_LOOPBACK + 2}};
    for (const sClient& client : clients)
    {
        Greet_And_Send(receiver, client.port, client.processId, client.host);
    }
    EXPECT_TRUE(handler.delivered.empty());
    // Room for one window at a time; every client asks again, the one that came last first.
    for (uint32_t request = 4; request < 4 + clients.size(); request++)
    {
        handler.room = 1;
        for (auto client = clients.rbegin(); client != clients.rend(); ++client)
        {
            Ask_Again(receiver, client->port, request, client->host);
        }
    }
    EXPECT_EQ(handler.delivered, (std::vector<uint16_t>{5001, 5004, 5005, 5002, 5003}));
    for (const sClient& client : clients)
    {
        SCOPED_TRACE(client.port);
        const auto& acks = handler.acks[client.port];
        EXPECT_NE(std::find_if(acks.begin(), acks.end(), [](const auto& ack) { return ack.first >= 3 && ack.second; }),
                  acks.end())
            << "its window acknowledged";
    }
    EXPECT_EQ(receiver.Get_Pending_Bytes(), 0u);
}

// Senders are told apart by their addresses, whatever their ports: an IPv4 sender alike on an IPv4 socket and on a
// dual-stack one.
TEST(K3Receiver, SendersAreToldApartByTheirAddresses)
{
    const auto v4 = [](uint32_t host, uint16_t port) {
        sockaddr_in address = Peer(port, host);
        return CK3Receiver::Sender_Of(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    };
    const auto v6 = [](const char* text, uint16_t port) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &address.sin6_addr);
        return CK3Receiver::Sender_Of(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    };
    EXPECT_EQ(v4(INADDR_LOOPBACK, 1000), v4(INADDR_LOOPBACK, 2000));
    EXPECT_NE(v4(INADDR_LOOPBACK, 1000), v4(INADDR_LOOPBACK + 1, 1000));
    EXPECT_EQ(v4(0x0A000001, 1000), v6("::ffff:10.0.0.1", 3000));
    EXPECT_EQ(v6("2001:db8:1:2::1", 1000), v6("2001:db8:1:2::1", 2000));
    EXPECT_NE(v6("2001:db8:1:2::1", 1000), v6("2001:db8:1:2::2", 1000));
    EXPECT_NE(v4(0x0A000001, 1000), v6("2001:db8:1:2::1", 1000));
}

// A window waiting its turn holds up nobody: one whose client no longer asks (a program that ended) is delivered in
// its turn all the same, and one whose client starts over or is forgotten gives its turn up.
TEST(K3Receiver, AWindowWaitingItsTurnHoldsUpNobody)
{
    struct sCase
    {
        const char* name;
        std::function<void(CK3Receiver&, sTurns&)> meanwhile;   // to the first client, before room comes
        std::vector<uint16_t> delivered;
    };
    const std::vector<sCase> cases = {
        {"its client is gone", [](CK3Receiver&, sTurns&) {}, {5001, 5002}},
        {"its client starts over",
         [](CK3Receiver& receiver, sTurns&) {
             CTPClient_Hello hello;
             const uint16_t name[] = {'p'};
             hello.Fill(1472, 10, 1, 2, name, 1);
             ASSERT_EQ(Feed(receiver, 5001, hello, 9), eK3Datagram::eAccepted);
         },
         {5002}},
        {"its client is forgotten",
         [](CK3Receiver& receiver, sTurns& handler) { receiver.Forget(handler.clientIds[5001]); }, {5002}},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        sTurns handler;
        CK3Receiver receiver(handler);
        Greet_And_Send(receiver, 5001, 10);
        Greet_And_Send(receiver, 5002, 20);
        c.meanwhile(receiver, handler);
        handler.room = 2;
        Ask_Again(receiver, 5002, 4);
        EXPECT_EQ(handler.delivered, c.delivered);
        EXPECT_EQ(receiver.Get_Pending_Bytes(), 0u);
    }
}

// What may be answered ahead of a backlog: pings, and hellos that start or restart a connection of the process known
// at their address and port (or of a new one); never what must follow what came before it.
TEST(K3Receiver, OnlyGreetingsMayGoAheadOfTheDatagramsBeforeThem)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);       // process 7 at port 5000
    auto hello = [](uint32_t processId) {
        auto packet = std::make_shared<CTPClient_Hello>();
        const uint16_t name[] = {'p'};
        packet->Fill(1472, processId, 1, 2, name, 1);
        return std::shared_ptr<CTPacket>(packet);
    };
    auto window = [] {
        auto packet = std::make_shared<CTPData_Window>();
        packet->Set_Bounds(2, 2);
        return std::shared_ptr<CTPacket>(packet);
    };
    struct sCase
    {
        const char* name;
        uint16_t port;
        std::shared_ptr<CTPacket> packet;
        bool first;
    };
    const std::vector<sCase> cases = {
        {"a ping", 5000, std::make_shared<CTPClient_Ping>(), true},
        {"a ping of a sender without a connection", 5001, std::make_shared<CTPClient_Ping>(), true},
        {"the known process greeting again", 5000, hello(7), true},
        {"a new sender's hello", 5001, hello(8), true},
        {"another process's hello at a known port", 5000, hello(8), false},
        {"a window request", 5000, window(), false},
        {"a bye", 5000, std::make_shared<CTPClient_Bye>(), false},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.packet->Finalize(9, 0);
        const sockaddr_in from = Peer(c.port);
        EXPECT_EQ(receiver.May_Go_First(reinterpret_cast<const sockaddr*>(&from), sizeof(from),
                                        c.packet->Get_Buffer(), c.packet->Get_Size()),
                  c.first);
    }
    const std::vector<uint8_t> data(K3Net::HEADER_SIZE + 8, 0);
    const sockaddr_in from = Peer(5000);
    EXPECT_FALSE(receiver.May_Go_First(reinterpret_cast<const sockaddr*>(&from), sizeof(from), data.data(), 10))
        << "shorter than a header";
}

// Late copies of datagrams (a request asked again while its first copy was only held up, a path that duplicates)
// may come after the client has moved on: they are never delivered again, and a late request is answered as whole
// under its own ID, which the client ignores. A window's packets are tagged by its channel.
TEST(K3Receiver, LateCopiesOfWindowsAlreadyDeliveredAreNeverDeliveredAgain)
{
    struct sRecording final : CK3Receiver::IHandler
    {
        std::vector<std::vector<uint8_t>> sent;
        std::vector<uint32_t> channels;
        uint32_t connections = 0;
        uint32_t duplicates = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient&, uint32_t channel, const uint8_t*, uint32_t) override
        {
            channels.push_back(channel);
        }
        void On_Connection(const CK3Receiver::sClient&) override { connections++; }
        void On_Duplicate(const CK3Receiver::sClient&) override { duplicates++; }
    };
    struct sWindow
    {
        uint32_t first;
        uint32_t last;
        uint32_t request;
        uint32_t tag;
    };
    struct sCase
    {
        const char* name;
        uint32_t hello;
        std::vector<sWindow> windows;     // sent and acknowledged in turn
        uint32_t reconnect;               // 0: none; else a new hello after the windows
        std::vector<size_t> replayed;     // windows whose packets and request come again afterwards
        sWindow next;                     // the client goes on with this window
    };
    const std::vector<sCase> cases = {
        {"older windows", 1, {{2, 3, 4, 1}, {5, 6, 7, 2}, {8, 9, 10, 3}}, 0, {0, 1}, {11, 12, 13, 4}},
        {"the window before the last", 1, {{2, 2, 3, 1}, {4, 5, 6, 2}}, 0, {0}, {7, 7, 8, 3}},
        {"across the ID restart", 0x0FFFFFF0, {{0x0FFFFFF1, 0x0FFFFFF2, 0x0FFFFFF3, 1}, {1, 2, 3, 2}}, 0, {0},
         {4, 4, 5, 3}},
        {"an earlier connection", 1, {{2, 3, 4, 1}}, 20, {0}, {21, 22, 23, 2}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sRecording handler;
        CK3Receiver receiver(handler);
        CTPClient_Hello hello;
        const uint16_t name[] = {'p'};
        hello.Fill(1472, 7, 1, 2, name, 1);
        ASSERT_EQ(Feed(receiver, 5000, hello, c.hello), eK3Datagram::eAccepted);
        auto send = [&](const sWindow& w) {
            for (uint32_t id = w.first;; id = K3Net::Next_ID(id))
            {
                EXPECT_EQ(Feed_Data(receiver, 5000, id, Chunk(w.tag, 12, 8)), eK3Datagram::eAccepted);
                if (id == w.last)
                {
                    break;
                }
            }
            CTPData_Window request;
            request.Set_Bounds(w.first, w.last);
            EXPECT_EQ(Feed(receiver, 5000, request, w.request), eK3Datagram::eAccepted);
        };
        std::vector<uint32_t> expected;
        auto take = [&](const sWindow& w) {
            for (uint32_t i = 0, n = K3Net::ID_Distance(w.first, w.last) + 1; i < n; i++)
            {
                expected.push_back(w.tag);
            }
        };
        for (const auto& w : c.windows)
        {
            send(w);
            take(w);
        }
        if (c.reconnect)
        {
            ASSERT_EQ(Feed(receiver, 5000, hello, c.reconnect), eK3Datagram::eAccepted);
            // The first connection's hello, late: not a new connection.
            ASSERT_EQ(Feed(receiver, 5000, hello, c.hello), eK3Datagram::eAccepted);
        }
        const uint32_t connections = handler.connections;
        handler.sent.clear();
        handler.duplicates = 0;
        for (size_t index : c.replayed)
        {
            send(c.windows[index]);
        }
        EXPECT_EQ(handler.channels, expected) << "nothing delivered twice";
        EXPECT_GT(handler.duplicates, 0u);
        ASSERT_EQ(handler.sent.size(), c.replayed.size()) << "each late request answered once";
        for (size_t i = 0; i < c.replayed.size(); i++)
        {
            EXPECT_EQ(Ack_Of(handler.sent[i]), std::make_pair(c.windows[c.replayed[i]].request, uint16_t{1}));
        }
        EXPECT_EQ(handler.connections, connections);

        handler.sent.clear();
        send(c.next);
        take(c.next);
        EXPECT_EQ(handler.channels, expected) << "the client goes on";
        ASSERT_EQ(handler.sent.size(), 1u);
        EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(c.next.request, uint16_t{1}));
    }
}

// Late copies of a window's packets that arrive while the next window is open are not handed out with it.
TEST(K3Receiver, LateCopiesAmongTheNextWindowsPacketsAreLeftOut)
{
    sHandler handler;
    CK3Receiver receiver(handler);
    Hello(receiver, 5000, 1);
    CTPData_Window request;
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, Chunk(1, 12, 8)), eK3Datagram::eAccepted);
    request.Set_Bounds(2, 2);
    ASSERT_EQ(Feed(receiver, 5000, request, 3), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed_Data(receiver, 5000, 4, Chunk(1, 12, 8)), eK3Datagram::eAccepted);
    request.Set_Bounds(4, 4);
    ASSERT_EQ(Feed(receiver, 5000, request, 5), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed_Data(receiver, 5000, 6, Chunk(1, 12, 8)), eK3Datagram::eAccepted);
    ASSERT_EQ(Feed_Data(receiver, 5000, 2, Chunk(1, 12, 8)), eK3Datagram::eAccepted);    // late
    EXPECT_EQ(receiver.Get_Pending_Bytes(), 12u) << "only the open window's packet is held";
    request.Set_Bounds(2, 2);
    handler.sent.clear();
    ASSERT_EQ(Feed(receiver, 5000, request, 3), eK3Datagram::eAccepted);                 // late
    request.Set_Bounds(6, 6);
    ASSERT_EQ(Feed(receiver, 5000, request, 7), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.chunks.size(), 3u);
    ASSERT_EQ(handler.sent.size(), 2u);
    EXPECT_EQ(Ack_Of(handler.sent[1]), std::make_pair(7u, uint16_t{1}));
}

// A sender is its address and port and the process its hello names: a new program on the port of one that ended
// without a bye is a client of its own, whatever the ID of its hello, while the same process keeps its client.
TEST(K3Receiver, AHelloOfAnotherProcessFromAKnownPortIsANewSender)
{
    struct sRecording final : CK3Receiver::IHandler
    {
        std::vector<std::vector<uint8_t>> sent;
        std::vector<std::pair<uint16_t, uint32_t>> chunks;     // client ID, channel
        std::vector<uint16_t> replaced;
        uint32_t connections = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient& client, uint32_t channel, const uint8_t*, uint32_t) override
        {
            chunks.emplace_back(client.clientId, channel);
        }
        void On_Connection(const CK3Receiver::sClient&) override { connections++; }
        void On_Replaced(const CK3Receiver::sClient& client) override { replaced.push_back(client.clientId); }
    };
    struct sCase
    {
        const char* name;
        uint32_t processId;
        uint32_t timeLow;
        uint32_t hello;             // the second hello's ID
        uint32_t first;             // the window the second sender sends
        bool newSender;
    };
    const sCase cases[] = {
        {"the same process resends its hello", 7, 2, 1, 5, false},
        {"the same process greets anew", 7, 2, 5, 6, false},
        {"another process with the same ID", 8, 2, 1, 2, true},
        {"another start time with the same ID", 7, 3, 1, 2, true},
    };
    const uint16_t name[] = {'p'};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        sRecording handler;
        CK3Receiver receiver(handler);
        receiver.Set_Hello_Rate(10, 10);
        // The second hello comes once the first sender has been silent long enough to be taken for gone.
        const uint64_t second = 1000 + CK3Receiver::REPLACE_SILENCE_MS;
        auto greet = [&](uint32_t processId, uint32_t timeLow, uint32_t id, uint64_t now) {
            CTPClient_Hello hello;
            hello.Fill(1472, processId, 1, timeLow, name, 1);
            handler.sent.clear();
            EXPECT_EQ(Feed(receiver, 5000, hello, id, now), eK3Datagram::eAccepted);
            // The client takes the ID of the answer as its own.
            return handler.sent.empty() ? uint16_t{0} : K3Net::Read_U16(handler.sent[0].data() + K3Net::OFFSET_CLIENT);
        };
        auto window = [&](uint32_t first, uint32_t channel, uint16_t clientId) {
            EXPECT_EQ(Feed_Data(receiver, 5000, first, Chunk(channel, 12, 8), clientId), eK3Datagram::eAccepted);
            EXPECT_EQ(Feed_Data(receiver, 5000, first + 1, Chunk(channel, 12, 8), clientId), eK3Datagram::eAccepted);
            CTPData_Window request;
            request.Set_Bounds(first, first + 1);
            EXPECT_EQ(Feed(receiver, 5000, request, first + 2, 1000, clientId), eK3Datagram::eAccepted);
        };
        const uint16_t before = greet(7, 2, 1, 1000);
        window(2, 1, before);
        const uint16_t after = greet(c.processId, c.timeLow, c.hello, second);
        // A late copy of the first sender's packet: never delivered, and never in the way of the second's.
        EXPECT_EQ(Feed_Data(receiver, 5000, 2, Chunk(1, 12, 8), before), eK3Datagram::eAccepted);
        window(c.first, 2, after);

        const std::vector<std::pair<uint16_t, uint32_t>> expected = {{before, 1}, {before, 1}, {after, 2}, {after, 2}};
        EXPECT_EQ(handler.chunks, expected);
        EXPECT_EQ(after != before, c.newSender);
        EXPECT_EQ(handler.replaced, c.newSender ? std::vector<uint16_t>{before} : std::vector<uint16_t>{});
        EXPECT_EQ(handler.connections, c.hello == 1 && !c.newSender ? 1u : 2u);
        EXPECT_EQ(receiver.Get_Clients_Count(), 1u);
        EXPECT_EQ(receiver.Find(before) != nullptr, !c.newSender);
        const CK3Receiver::sClient* current = receiver.Find(after);
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->hello.processId, c.processId);
        EXPECT_EQ(current->hello.timeLow, c.timeLow);
        // The first sender's hello, late: not yet another sender.
        CTPClient_Hello late;
        late.Fill(1472, 7, 1, 2, name, 1);
        EXPECT_EQ(Feed(receiver, 5000, late, 1, second + 500), eK3Datagram::eAccepted);
        EXPECT_NE(receiver.Find(after), nullptr);
        EXPECT_EQ(handler.replaced.size(), c.newSender ? 1u : 0u);
    }
}

TEST(K3Receiver, AnotherProcessOnAKnownPortIsBoundByTheHelloRate)
{
    struct sRecording final : CK3Receiver::IHandler
    {
        uint32_t replaced = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t*, uint32_t) override {}
        void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override {}
        void On_Replaced(const CK3Receiver::sClient&) override { replaced++; }
    } handler;
    CK3Receiver receiver(handler);
    receiver.Set_Hello_Rate(1, 1);
    const uint16_t name[] = {'p'};
    CTPClient_Hello hello;
    hello.Fill(1472, 7, 1, 2, name, 1);
    ASSERT_EQ(Feed(receiver, 5000, hello, 1, 0), eK3Datagram::eAccepted);
    // Once the sender has been silent long enough, a new connection from another port of the address takes the
    // address's only allowance: the hello of another process on the silent sender's port finds none left.
    const uint64_t silent = CK3Receiver::REPLACE_SILENCE_MS;
    ASSERT_EQ(Feed(receiver, 5001, hello, 1, silent), eK3Datagram::eAccepted);
    hello.Fill(1472, 8, 1, 2, name, 1);
    EXPECT_EQ(Feed(receiver, 5000, hello, 1, silent + 10), eK3Datagram::eHello_Flood);
    EXPECT_EQ(handler.replaced, 0u) << "a dropped hello changes nothing";
    ASSERT_NE(receiver.Find(1), nullptr);
    EXPECT_EQ(receiver.Find(1)->hello.processId, 7u);
    EXPECT_EQ(Feed(receiver, 5000, hello, 1, silent + 1100), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.replaced, 1u);
    EXPECT_EQ(receiver.Find(1), nullptr);
}

// A hello naming another process from the address and port of a sender that still sends is forged or strayed (the
// system gives a port held by a live socket to nobody else): it is dropped unanswered and counted, and the sender
// keeps its connection, its client ID and its windows. It is not a sign of life either: once the sender has been
// silent long enough, the same hello makes a new sender.
TEST(K3Receiver, AHelloOfAnotherProcessFromAPortStillSendingIsDroppedAndCounted)
{
    struct sRecording final : CK3Receiver::IHandler
    {
        std::vector<std::vector<uint8_t>> sent;
        uint32_t chunks = 0;
        uint32_t replaced = 0;
        void Send(const CK3Receiver::sClient&, const uint8_t* bytes, uint32_t size) override
        {
            sent.emplace_back(bytes, bytes + size);
        }
        void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override { chunks++; }
        void On_Replaced(const CK3Receiver::sClient&) override { replaced++; }
    } handler;
    CK3Receiver receiver(handler);
    const uint16_t name[] = {'p'};
    Hello(receiver, 5000, 1, 0);
    const uint16_t sender = K3Net::Read_U16(handler.sent.at(0).data() + K3Net::OFFSET_CLIENT);
    CTPClient_Hello stranger;
    stranger.Fill(1472, 8, 1, 2, name, 1);
    const uint64_t silence = CK3Receiver::REPLACE_SILENCE_MS;
    // The sender pings at 1000 and sends a window at `windowAt`; the stranger greets at each of these times.
    uint64_t lastSeen = 0;
    uint32_t id = 2;
    for (uint64_t at : {uint64_t{10}, uint64_t{999}, silence - 1, silence + 999})
    {
        SCOPED_TRACE(at);
        if (at > 1000 && lastSeen < 1000)
        {
            CTPClient_Ping ping;
            handler.sent.clear();
            ASSERT_EQ(Feed(receiver, 5000, ping, id++, 1000, sender), eK3Datagram::eAccepted);
            ASSERT_EQ(Ack_Of(handler.sent.at(0)).second, 1u);
            lastSeen = 1000;
        }
        handler.sent.clear();
        EXPECT_EQ(Feed(receiver, 5000, stranger, 1, at), eK3Datagram::eHello_Live_Port);
        EXPECT_TRUE(handler.sent.empty()) << "a dropped hello is not answered";
        EXPECT_EQ(handler.replaced, 0u);
        ASSERT_NE(receiver.Find(sender), nullptr);
        EXPECT_EQ(receiver.Find(sender)->hello.processId, 7u);
        EXPECT_EQ(receiver.Find(sender)->lastSeen, lastSeen) << "a dropped hello is no sign of the sender's life";
    }
    EXPECT_EQ(receiver.Get_Live_Port_Hellos(), 4u);
    // The sender's window after the dropped hellos is delivered and acknowledged as ever.
    const uint64_t windowAt = silence + 1000;
    ASSERT_EQ(Feed_Data(receiver, 5000, id, Chunk(1, 12, 8), sender), eK3Datagram::eAccepted);
    CTPData_Window request;
    request.Set_Bounds(id, id);
    handler.sent.clear();
    ASSERT_EQ(Feed(receiver, 5000, request, id + 1, windowAt, sender), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.chunks, 1u);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(Ack_Of(handler.sent[0]), std::make_pair(id + 1, uint16_t{1}));
    // Silent long enough: the same hello is a new sender of its own.
    handler.sent.clear();
    EXPECT_EQ(Feed(receiver, 5000, stranger, 1, windowAt + silence), eK3Datagram::eAccepted);
    EXPECT_EQ(handler.replaced, 1u);
    EXPECT_EQ(receiver.Find(sender), nullptr);
    EXPECT_EQ(receiver.Get_Live_Port_Hellos(), 4u);
}

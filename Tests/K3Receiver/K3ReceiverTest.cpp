// The receiver's bounds, driven without a socket: each client's unconfirmed data, chunks no client sends, the number
// of clients, and channel commands that wait for room in a later acknowledgment.
#include <gtest/gtest.h>

#include <netinet/in.h>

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

sockaddr_in Peer(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

eK3Datagram Feed(CK3Receiver& receiver, uint16_t port, CTPacket& packet, uint32_t id, uint64_t now = 0)
{
    packet.Finalize(id, 0);
    sockaddr_in from = Peer(port);
    return receiver.Process(reinterpret_cast<sockaddr*>(&from), sizeof(from), packet.Get_Buffer(), packet.Get_Size(),
                            now);
}

eK3Datagram Feed_Data(CK3Receiver& receiver, uint16_t port, uint32_t id, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes(K3Net::HEADER_SIZE + payload.size());
    std::copy(payload.begin(), payload.end(), bytes.begin() + K3Net::HEADER_SIZE);
    CTPacket view(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    CTPData data;
    data.Attach(&view);
    data.Set_Size(static_cast<uint16_t>(bytes.size()));
    return Feed(receiver, port, data, id);
}

void Hello(CK3Receiver& receiver, uint16_t port, uint32_t id, uint64_t now = 0)
{
    CTPClient_Hello hello;
    const uint16_t name[] = {'p'};
    hello.Fill(1472, 7, 1, 2, name, 1);
    EXPECT_EQ(Feed(receiver, port, hello, id, now), eK3Datagram::eAccepted);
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

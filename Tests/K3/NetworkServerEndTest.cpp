// The test server end against a hand-driven client socket: answers, loss reports and chunk reassembly.
#include "K3ServerEnd.h"
#include "TPacket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{
// A bare UDP socket aimed at the server end on loopback, with no protocol engine behind it: the
// test picks every packet's ID and content, and reads answers byte by byte.
class RawClient
{
public:
    explicit RawClient(uint16_t port)
    {
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        m_sServer.sin_family = AF_INET;
        m_sServer.sin_port = htons(port);
        m_sServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RawClient() { close(m_iSocket); }

    // Each call seals the packet again with the given ID, always passing 0xFFFF as Finalize's
    // second argument, and sends Get_Size bytes as a single datagram.
    void Send(CTPacket& packet, uint32_t id)
    {
        packet.Finalize(id, 0xFFFF);
        sendto(m_iSocket, packet.Get_Buffer(), packet.Get_Size(), 0, reinterpret_cast<sockaddr*>(&m_sServer),
               sizeof(m_sServer));
    }

    // Reserves HEADER_SIZE bytes in front of the payload and lets CTPData write its header into
    // that view. An empty payload gives a header-only data packet, which is how the gap in the
    // first test is filled.
    void Send_Data(uint32_t id, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> bytes(K3Net::HEADER_SIZE + payload.size());
        std::copy(payload.begin(), payload.end(), bytes.begin() + K3Net::HEADER_SIZE);
        CTPacket view(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
        CTPData data;
        data.Attach(&view);
        data.Set_Size(static_cast<uint16_t>(bytes.size()));
        Send(data, id);
    }

    // An empty result means no datagram came before the timeout, poll failed, or recv returned
    // nothing. Callers treat empty as "no answer". The 65536-byte buffer holds any UDP datagram.
    std::vector<uint8_t> Receive(int ms = 30000)
    {
        pollfd entry{m_iSocket, POLLIN, 0};
        if (poll(&entry, 1, ms) <= 0)
        {
            return {};
        }
        std::vector<uint8_t> bytes(65536);
        ssize_t got = recv(m_iSocket, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }

private:
    int m_iSocket;
    sockaddr_in m_sServer{};
};

// Builds a 4-byte chunk head from Chunk_Head followed by the data. The announced size counts the
// head, so Chunk(4, {42}) announces 5. Passing a larger announced size, such as 14 for 6 data
// bytes, leaves the chunk open so it continues into the next data packet.
std::vector<uint8_t> Chunk(uint32_t channel, const std::vector<uint8_t>& data, uint32_t announced = 0)
{
    std::vector<uint8_t> bytes(4 + data.size());
    K3Net::Write_U32(bytes.data(), K3Net::Chunk_Head(channel, announced ? announced : uint32_t(bytes.size())));
    std::copy(data.begin(), data.end(), bytes.begin() + 4);
    return bytes;
}
} // namespace

TEST(K3ServerEnd, AnswersHelloAndReassemblesAWindowAcrossPackets)
{
    // Each test starts its own server end, so ports, clients and stats never carry over between
    // tests.
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    // The server reports this size in the hello's answer, read back at offset 20 + 12.
    server.Set_Receive_Buffer(65536);
    RawClient client(server.Get_Port());

    CTPClient_Hello hello;
    const uint16_t name[] = {'a', 'b'};
    hello.Fill(1472, 99, 1, 2, name, 2);
    client.Send(hello, 10);
    auto answer = client.Receive();
    // Answer layout used throughout: CRC in bytes 0 to 3, flags at 8 with the type in the low 4
    // bits, client at 12, answered ID at 14, result at 18. Extensions start at 20.
    ASSERT_GE(answer.size(), 36u);
    EXPECT_EQ(K3_Packet_CRC(answer.data()), K3Net::Read_U32(answer.data()));
    EXPECT_EQ(K3Net::Read_U16(&answer[8]) & 0xF, K3Net::eAcknowledgment);
    EXPECT_TRUE(K3Net::Read_U16(&answer[8]) & K3Net::FLAG_EXTENSIONS);
    EXPECT_EQ(K3Net::Read_U32(&answer[14]), 10u);
    EXPECT_NE(K3Net::Read_U16(&answer[18]), 0);
    EXPECT_EQ(K3Net::Read_U32(&answer[20 + 12]), 65536u);
    const uint16_t clientId = K3Net::Read_U16(&answer[12]);

    // One chunk of 10 data bytes split over two packets, then a second chunk.
    auto first = Chunk(3, {1, 2, 3, 4, 5, 6}, 14);
    // Packet 11 holds the channel 3 head and only 6 of its 10 announced data bytes. Packet 13
    // holds the remaining 4 bytes, then a whole 5-byte chunk on channel 4.
    client.Send_Data(11, first);
    auto second = std::vector<uint8_t>{7, 8, 9, 10};
    auto tail = Chunk(4, {42});
    second.insert(second.end(), tail.begin(), tail.end());
    client.Send_Data(13, second);  // 12 stays missing for now

    CTPData_Window window;
    // The window covers IDs 11 to 13. In the 19-byte report, byte 18 is a loss mask in which bit i
    // stands for ID 11 + i.
    window.Set_Bounds(11, 13);
    client.Send(window, 14);
    auto report = client.Receive();
    ASSERT_EQ(report.size(), 19u);
    EXPECT_EQ(K3Net::Read_U16(&report[8]) & 0xF, K3Net::eData_Window_Report);
    EXPECT_EQ(K3Net::Read_U32(&report[14]), 14u);
    EXPECT_EQ(report[18], 0x02) << "only the second packet of the window (bit 1) is lost";

    // Once ID 12 arrives, the same window asked under a new ID gets a plain 20-byte acknowledgment
    // instead of a report.
    client.Send_Data(12, {});
    client.Send(window, 15);
    auto ack = client.Receive();
    ASSERT_EQ(ack.size(), 20u);
    EXPECT_EQ(K3Net::Read_U32(&ack[14]), 15u);

    auto clients = server.Get_Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].clientId, clientId);
    ASSERT_EQ(clients[0].connections.size(), 1u);
    const auto& connection = clients[0].connections[0];
    EXPECT_EQ(connection.processId, 99u);
    EXPECT_EQ(connection.name, u"ab");
    // Channel 3's bytes are joined across packets 11 and 13 with the chunk heads stripped.
    EXPECT_EQ(connection.channels.at(3), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(connection.channels.at(4), (std::vector<uint8_t>{42}));
    EXPECT_EQ(connection.chunks, 2u);

    // The same window asked again (our acknowledgment lost) is acknowledged without a second delivery.
    client.Send(window, 16);
    ack = client.Receive();
    ASSERT_EQ(ack.size(), 20u);
    EXPECT_EQ(server.Get_Clients()[0].connections[0].chunks, 2u);
}

// Counting without keeping is what the throughput benchmark relies on: the counts must match what a keeping server
// end holds, and nothing may be kept.
TEST(K3ServerEnd, CountsReassembledBytesWhetherItKeepsThemOrNot)
{
    // Each mode runs on a fresh server and client, so counts from one mode cannot leak into the
    // other.
    for (bool keep : {true, false})
    {
        SCOPED_TRACE(keep ? "keeping" : "counting only");
        CK3ServerEnd server;
        // Set before Start.
        server.Set_Keep_Chunks(keep);
        ASSERT_TRUE(server.Start());
        RawClient client(server.Get_Port());

        CTPClient_Hello hello;
        const uint16_t name[] = {'c'};
        hello.Fill(1472, 7, 1, 2, name, 1);
        client.Send(hello, 10);
        ASSERT_FALSE(client.Receive().empty());

        // Two complete chunks in one packet. chunkBytes is 6 + 2 = 8 because the two 4-byte heads
        // are not counted.
        auto payload = Chunk(3, {1, 2, 3, 4, 5, 6});
        auto tail = Chunk(4, {42, 43});
        payload.insert(payload.end(), tail.begin(), tail.end());
        client.Send_Data(11, payload);
        CTPData_Window window;
        // A one-packet window with nothing missing gets a 20-byte acknowledgment answering ID 12.
        window.Set_Bounds(11, 11);
        client.Send(window, 12);
        auto ack = client.Receive();
        ASSERT_EQ(ack.size(), 20u);
        EXPECT_EQ(K3Net::Read_U32(&ack[14]), 12u);

        auto clients = server.Get_Clients();
        ASSERT_EQ(clients.size(), 1u);
        ASSERT_EQ(clients[0].connections.size(), 1u);
        const auto& connection = clients[0].connections[0];
        EXPECT_EQ(connection.chunks, 2u);
        EXPECT_EQ(connection.chunkBytes, 8u);
        if (keep)
        {
            EXPECT_EQ(connection.channels.at(3), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(connection.channels.at(4), (std::vector<uint8_t>{42, 43}));
        }
        else
        {
            EXPECT_TRUE(connection.channels.empty());
        }
    }
}

TEST(K3ServerEnd, RejectsCorruptAndShortDatagramsAndCanStaySilent)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    RawClient client(server.Get_Port());

    CTPClient_Ping ping;
    ping.Finalize(5, 1);
    // Byte 6 lies inside the bytes after the CRC field, so the stored CRC no longer matches.
    ping.Get_Buffer()[6] ^= 1;  // corrupt after sealing
    // This second socket sends from a different port than the client.
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.Get_Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(raw, ping.Get_Buffer(), 14, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // A 9-byte datagram ends inside the flags field at offset 8, which is counted as malformed
    // rather than as a CRC error.
    sendto(raw, ping.Get_Buffer(), 9, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(raw);

    server.Set_Silent(true);
    // Send finalizes the ping again under ID 6 before it goes out.
    client.Send(ping, 6);
    EXPECT_TRUE(client.Receive(200).empty());
    server.Set_Silent(false);
    client.Send(ping, 7);
    EXPECT_EQ(client.Receive().size(), 20u);

    auto stats = server.Get_Stats();
    EXPECT_EQ(stats.crcErrors, 1u);
    EXPECT_EQ(stats.malformed, 1u);
    // The pings came from a sender that never greeted: each is answered with result 0 unless silent.
    EXPECT_EQ(stats.strangers, 2u);
}

TEST(K3ServerEnd, RefusesOnRequestAndSendsChannelCommandsBothWays)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    RawClient client(server.Get_Port());
    // Commands go only to a client the server knows: one that greeted.
    CTPClient_Hello hello;
    const uint16_t name[] = {'c'};
    hello.Fill(1472, 7, 1, 2, name, 1);
    client.Send(hello, 10);
    ASSERT_FALSE(client.Receive().empty());
    CTPClient_Ping ping;

    // The next request is answered with result 0, the same value a stranger's ping gets.
    server.Refuse_Next(1);
    client.Send(ping, 1);
    auto answer = client.Receive();
    ASSERT_EQ(answer.size(), 20u);
    EXPECT_EQ(K3Net::Read_U16(&answer[18]), 0);

    // In Direct form the command follows the 20-byte acknowledgment as a chunk, with
    // FLAG_CHANNEL_DATA set. That gives 26 = 20 + 4 head + 2 data bytes, and the head announces 6.
    server.Queue_Channel_Command(2, {9, 9}, CK3ServerEnd::eCommandForm::Direct);
    client.Send(ping, 2);
    answer = client.Receive();
    ASSERT_EQ(answer.size(), 26u);
    EXPECT_EQ(K3Net::Read_U16(&answer[8]), K3Net::eAcknowledgment | K3Net::FLAG_CHANNEL_DATA);
    EXPECT_EQ(K3Net::Read_U32(&answer[20]), K3Net::Chunk_Head(2, 6));

    // In Extension form the code sits at offset 20 and the record length at 22. The length is 9: a
    // 4-byte extension head plus a 5-byte chunk announcing 5. So the answer is 29 = 20 + 9 bytes.
    server.Queue_Channel_Command(5, {7}, CK3ServerEnd::eCommandForm::Extension);
    client.Send(ping, 3);
    answer = client.Receive();
    ASSERT_EQ(answer.size(), 29u);
    EXPECT_EQ(K3Net::Read_U16(&answer[8]), K3Net::eAcknowledgment | K3Net::FLAG_EXTENSIONS);
    EXPECT_EQ(K3Net::Read_U16(&answer[20]), K3Net::EXTENSION_CHANNELS);
    EXPECT_EQ(K3Net::Read_U16(&answer[22]), 9);
    EXPECT_EQ(K3Net::Read_U32(&answer[24]), K3Net::Chunk_Head(5, 5));
}

// The datagram socket of the foundation, on the loopback interface only.
#include "RecordingJournal.h"
#include "Shared/UDP_NB.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Port 0 lets the system pick a free port at bind time; port and address are stored in network
// byte order.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The result of getsockname is not checked; on failure the zeroed address gives port 0.
uint16_t Local_Port(int handle)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

const sockaddr* As_Sockaddr(const sockaddr_in& address)
{
    return reinterpret_cast<const sockaddr*>(&address);
}
} // namespace

TEST(UdpSocket, BadAddressesLeaveNoHandleAndSayWhy)
{
    CRecordingJournal journal;
    {
        // A null address leaves the handle at -1 and is journaled once, as the counts below check.
        CUDP_Socket none(&journal, nullptr, 0);
        EXPECT_EQ(none.Get_Handle(), -1);
        sockaddr local{};
        local.sa_family = AF_UNIX;
        // AF_UNIX, which is 1 on POSIX systems, is rejected and its value appears in the journal
        // message.
        CUDP_Socket unix(&journal, &local, 0);
        EXPECT_EQ(unix.Get_Handle(), -1);
        EXPECT_FALSE(unix.Send(&local, sizeof(local), "x", 1)) << "no handle, no system call";
        // The journal's own reference plus one for each of the two sockets makes 3; it drops back
        // to 1 once both are destroyed.
        EXPECT_EQ(journal.Get_Refs(), 3) << "each socket holds one journal reference";
    }
    EXPECT_EQ(journal.Get_Refs(), 1);
    EXPECT_EQ(journal.Count("NULL == i_pAddress"), 1u);
    EXPECT_EQ(journal.Count("Address family is wrong = 1"), 1u);
}

TEST(UdpSocket, BindingATakenPortFails)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    // With the last argument 1 the address is bound as the local one; with 0 it is kept as the
    // destination that Send uses through Get_Address.
    CUDP_Socket first(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(first.Get_Handle(), -1);
    auto taken = Loopback(Local_Port(first.Get_Handle()));
    // The port is already bound by the first socket, so this bind fails and leaves no handle.
    CUDP_Socket second(&journal, As_Sockaddr(taken), 1);
    EXPECT_EQ(second.Get_Handle(), -1);
    EXPECT_EQ(journal.Count("Bind failed, error="), 1u);
}

TEST(UdpSocket, DatagramsTravelWholeBetweenBoundAndUnboundSockets)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    CUDP_Socket server(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(server.Get_Handle(), -1);
    auto target = Loopback(Local_Port(server.Get_Handle()));
    CUDP_Socket client(nullptr, As_Sockaddr(target), 0);
    ASSERT_NE(client.Get_Handle(), -1);

    auto start = std::chrono::steady_clock::now();
    // With nothing queued and a timeout of 0, Is_Ready must return at once, which is checked here
    // as taking less than 50 ms.
    EXPECT_FALSE(server.Is_Ready(CUDP_Socket::eRead, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // 1472 is the largest payload in a 1500-byte Ethernet frame, and 65280 stays below the
    // 65507-byte IPv4 UDP payload limit.
    for (size_t size : {size_t(1), size_t(1472), size_t(65280)})
    {
        std::vector<char> out(size);
        for (size_t i = 0; i < size; i++)
        {
            // The pattern depends on both index and size, so data left over from an earlier round
            // would not compare equal.
            out[i] = static_cast<char>(i * 31 + size);
        }
        ASSERT_TRUE(client.Send(client.Get_Address(), client.Get_Address_Length(), out.data(),
                                static_cast<uint32_t>(size)));
        ASSERT_TRUE(server.Is_Ready(CUDP_Socket::eRead, 900));
        std::vector<char> in(65536);
        sockaddr_storage from{};
        uint32_t received = 0;
        ASSERT_TRUE(server.Recv(&from, in.data(), static_cast<uint32_t>(in.size()), &received));
        ASSERT_EQ(received, size);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
        // The server sees the client's own port, which the unbound client received from the system
        // at its first send.
        EXPECT_EQ(reinterpret_cast<sockaddr_in&>(from).sin_port, htons(Local_Port(client.Get_Handle())));
    }

    // Too large for one datagram: the single sendto fails and says so.
    std::vector<char> huge(70000);
    EXPECT_FALSE(client.Send(client.Get_Address(), client.Get_Address_Length(), huge.data(),
                             static_cast<uint32_t>(huge.size())));
}

TEST(UdpSocket, KeepsTheBufferSizesTheSystemGranted)
{
    CRecordingJournal journal;
    auto target = Loopback(9);
    CUDP_Socket client(&journal, As_Sockaddr(target), 0);
    ASSERT_NE(client.Get_Handle(), -1);
    int send = 0;
    int receive = 0;
    socklen_t length = sizeof(int);
    getsockopt(client.Get_Handle(), SOL_SOCKET, SO_SNDBUF, &send, &length);
    getsockopt(client.Get_Handle(), SOL_SOCKET, SO_RCVBUF, &receive, &length);
    EXPECT_EQ(client.Get_Send_Buffer(), static_cast<uint32_t>(send));
    EXPECT_EQ(client.Get_Recv_Buffer(), static_cast<uint32_t>(receive));
    // The system may grant other sizes than asked; each difference is a warning, never a failure.
    size_t warnings = (send != 0x40000) + (receive != 0x40000);
    EXPECT_EQ(journal.Get_Count(IJournal::eWarning), warnings);
    EXPECT_EQ(journal.Get_Count(IJournal::eError), 0u);
}

TEST(UdpSocket, PeerTestComparesFamilyPortAndAddress)
{
    auto target = Loopback(4000);
    CUDP_Socket client(nullptr, As_Sockaddr(target), 0);
    struct Case
    {
        uint16_t port;
        uint32_t address;
        bool peer;
    };
    // Only the case with both the same port and the same address is a peer; a different port or
    // address is not, and neither is an IPv6 family.
    for (const Case& c : {Case{4000, INADDR_LOOPBACK, true}, Case{4001, INADDR_LOOPBACK, false},
                          Case{4000, INADDR_LOOPBACK + 1, false}})
    {
        sockaddr_storage from{};
        auto& in = reinterpret_cast<sockaddr_in&>(from);
        in.sin_family = AF_INET;
        in.sin_port = htons(c.port);
        in.sin_addr.s_addr = htonl(c.address);
        EXPECT_EQ(client.Is_Peer(from), c.peer) << c.port;
    }
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    EXPECT_FALSE(client.Is_Peer(v6));
}

// The UDP socket on the loopback interface: set-up and its failure reports, readiness waits, whole-datagram
// send and receive in both directions.
#include "Shared/UDP_NB.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <string>
#include <vector>

namespace
{
// Journal that keeps every message (formatted) with its level, so tests can look for the socket's reports.
class CRecordingJournal : public IJournal
{
public:
    // One message as the socket logged it, with the text already formatted.
    struct sEntry
    {
        IJournal::eLevel level;
        std::string function;
        std::string text;
    };

    // The interface methods the tests do not exercise accept and return fixed answers.
    bool Initialize(const char*) override { return true; }
    void Set_Verbosity(IJournal::eLevel) override {}
    // Always reports eTrace, whatever Set_Verbosity was given.
    IJournal::eLevel Get_Verbosity() override { return eTrace; }
    bool Register_Thread(const char*, uint32_t) override { return false; }
    bool Unregister_Thread(uint32_t) override { return false; }
    // Sets the handle to null and reports failure.
    bool Register_Module(const char*, void** handle) override
    {
        *handle = nullptr;
        return false;
    }
    // Formats into 1024 bytes, so longer messages are cut; a null function name is stored as an
    // empty string.
    bool Log(IJournal::eLevel level, void*, const char*, const char* function, uint32_t, const char* format,
             ...) override
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        entries.push_back({level, function ? function : "", text});
        return true;
    }
    // Ignores the level and answers the total count of entries.
    uint64_t Get_Count(IJournal::eLevel) override { return entries.size(); }
    int32_t Add_Ref() override { return ++refs; }
    int32_t Release() override { return --refs; }

    // Matches both the level and the whole formatted text exactly.
    bool Has(IJournal::eLevel level, const std::string& text) const
    {
        for (const auto& e : entries)
        {
            if (e.level == level && e.text == text)
            {
                return true;
            }
        }
        return false;
    }
    size_t Count_At(IJournal::eLevel level) const
    {
        size_t n = 0;
        for (const auto& e : entries)
        {
            n += (e.level == level) ? 1 : 0;
        }
        return n;
    }

    std::vector<sEntry> entries;
    // Starts at 1 for the test's own reference, so a living socket that holds one makes it 2.
    int32_t refs = 1;
};

// Port 0 lets the system choose a free port when the socket binds; port and address are stored in
// network byte order.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

const sockaddr* As_Sockaddr(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

// Reads back the port the system assigned. It uses EXPECT, because a fatal assertion cannot be
// used in a function that returns a value.
uint16_t Bound_Port(const CUDP_Socket& socket)
{
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    EXPECT_EQ(getsockname(socket.Get_Socket(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    return ntohs(a.sin_port);
}

// Builds the exact message the socket is expected to log for an errno, since Has compares whole
// texts.
std::string Errno_Text(const char* format, int error)
{
    char text[128];
    snprintf(text, sizeof(text), format, error);
    return text;
}

// Measured with the steady clock and truncated to whole milliseconds.
template <class F>
std::chrono::milliseconds Time_Of(F&& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}
} // namespace

TEST(UdpSocket, BadAddressesLeaveNoHandleAndSaySo)
{
    sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    const sockaddr* local = reinterpret_cast<const sockaddr*>(&storage);
    struct Case
    {
        const char* what;
        const sockaddr* address;
        std::string expected;
    };
    const Case cases[] = {
        {"no address", nullptr, "NULL == i_pAddress"},
        {"local family", local, "Address family is wrong = 1"},
    };
    for (const auto& c : cases)
    {
        // Both the client mode (0) and the binding mode (1) must reject the address the same way.
        for (uint32_t bind : {0u, 1u})
        {
            CRecordingJournal journal;
            {
                CUDP_Socket socket(&journal, c.address, bind);
                EXPECT_EQ(socket.Get_Socket(), -1) << c.what;
                EXPECT_EQ(journal.refs, 2) << "the socket holds one reference while it lives";
                // No system call on a missing handle: nothing more is logged.
                EXPECT_FALSE(socket.Send(c.address, 16, "x", 1)) << c.what;
                EXPECT_FALSE(socket.Is_Ready(CUDP_Socket::eFD_Read, 0)) << c.what;
            }
            // Destroying the socket gave back its reference.
            EXPECT_EQ(journal.refs, 1);
            // Exactly one entry: the error itself, with nothing logged by the failed Send or
            // Is_Ready.
            ASSERT_EQ(journal.entries.size(), 1u) << c.what;
            EXPECT_TRUE(journal.Has(IJournal::eError, c.expected)) << c.what;
        }
    }
    // A null journal must not be used while the address is refused.
    CUDP_Socket silent(nullptr, local, 0); // without a journal: same outcome, nothing to log to
    EXPECT_EQ(silent.Get_Socket(), -1);
}

TEST(UdpSocket, BindingABusyPortFails)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    CUDP_Socket first(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(first.Get_Socket(), -1);
    // Binds a second socket to the port the first one holds, so the bind fails with EADDRINUSE.
    auto busy = Loopback(Bound_Port(first));
    CUDP_Socket second(&journal, As_Sockaddr(busy), 1);
    EXPECT_EQ(second.Get_Socket(), -1);
    EXPECT_TRUE(journal.Has(IJournal::eError, Errno_Text("Bind failed, error=%d !", EADDRINUSE)));
    EXPECT_TRUE(journal.Has(IJournal::eInfo, "Use address = 127.0.0.1"));
}

TEST(UdpSocket, SetUpRecordsAddressAndGrantedBufferSizes)
{
    CRecordingJournal journal;
    auto to = Loopback(9);
    // In mode 0 the address is the destination, not a bind address; nothing is sent, so port 9
    // needs no listener.
    CUDP_Socket client(&journal, As_Sockaddr(to), 0);
    ASSERT_NE(client.Get_Socket(), -1);
    // 16 is sizeof(sockaddr_in).
    EXPECT_EQ(client.Get_Address_Length(), 16u);
    EXPECT_EQ(client.Get_Family(), static_cast<uint32_t>(AF_INET));
    EXPECT_EQ(memcmp(client.Get_Address(), &to, sizeof(to)), 0);

    // The sizes kept are those the system reports; a report other than the request is warned about.
    int granted = 0;
    // Reused for both getsockopt calls, since both options are int-sized.
    socklen_t length = sizeof(granted);
    ASSERT_EQ(getsockopt(client.Get_Socket(), SOL_SOCKET, SO_SNDBUF, &granted, &length), 0);
    EXPECT_EQ(client.Get_Send_Buffer_Size(), static_cast<uint32_t>(granted));
    ASSERT_EQ(getsockopt(client.Get_Socket(), SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    EXPECT_EQ(client.Get_Recv_Buffer_Size(), static_cast<uint32_t>(granted));
    // 0x40000 is the size the warning text calls necessary; one warning is expected for each
    // buffer granted at any other size.
    size_t expectedWarnings = (client.Get_Recv_Buffer_Size() != 0x40000 ? 1u : 0u) +
                              (client.Get_Send_Buffer_Size() != 0x40000 ? 1u : 0u);
    EXPECT_EQ(journal.Count_At(IJournal::eWarning), expectedWarnings);
    if (client.Get_Send_Buffer_Size() != 0x40000)
    {
        char text[128];
        snprintf(text, sizeof(text), "Socket send buffer size is less than necessary %d/%d",
                 static_cast<int>(client.Get_Send_Buffer_Size()), 0x40000);
        EXPECT_TRUE(journal.Has(IJournal::eWarning, text));
    }
    EXPECT_EQ(journal.Count_At(IJournal::eError), 0u);

    auto any = Loopback(0);
    CUDP_Socket server(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(server.Get_Socket(), -1);
    ASSERT_EQ(getsockopt(server.Get_Socket(), SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    EXPECT_EQ(server.Get_Recv_Buffer_Size(), static_cast<uint32_t>(granted));
    EXPECT_EQ(journal.Count_At(IJournal::eError), 0u);
}

TEST(UdpSocket, SixFamilyAddressIsKeptWithItsLength)
{
    // Set-up only, no traffic: the address is copied whole and its length is that of the family.
    CRecordingJournal journal;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    to.sin6_addr = in6addr_loopback;
    // A nonzero scope id shows the whole structure is copied, not only its address and port.
    to.sin6_scope_id = 0x01020304;
    CUDP_Socket client(&journal, reinterpret_cast<const sockaddr*>(&to), 0);
    // 28 is sizeof(sockaddr_in6).
    EXPECT_EQ(client.Get_Address_Length(), 28u);
    EXPECT_EQ(client.Get_Family(), static_cast<uint32_t>(AF_INET6));
    EXPECT_EQ(memcmp(client.Get_Address(), &to, sizeof(to)), 0);
    EXPECT_TRUE(journal.Has(IJournal::eInfo, "Use address = ::1"));
}

TEST(UdpSocket, ReadinessWaitsReturnAtOnceOrAfterTheirTimeout)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    CUDP_Socket server(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(server.Get_Socket(), -1);

    bool ready = true;
    // Timeout 0 only polls: with nothing queued it must answer false at once.
    EXPECT_LT(Time_Of([&] { ready = server.Is_Ready(CUDP_Socket::eFD_Read, 0); }).count(), 500);
    EXPECT_FALSE(ready);
    // A fresh UDP socket has room to send, so it is writable at once.
    EXPECT_TRUE(server.Is_Ready(CUDP_Socket::eFD_Write, 0));

    auto waited = Time_Of([&] { ready = server.Is_Ready(CUDP_Socket::eFD_Read, 100); });
    EXPECT_FALSE(ready);
    // The lower bound allows a few milliseconds of clock rounding below the 100 ms asked for.
    EXPECT_GE(waited.count(), 95);
    EXPECT_LT(waited.count(), 2000);

    // A wait of a second or more is a valid wait, not a failure.
    waited = Time_Of([&] { ready = server.Is_Ready(CUDP_Socket::eFD_Read, 1100); });
    EXPECT_FALSE(ready);
    // A 1100 ms wait must last its full length, not fail early.
    EXPECT_GE(waited.count(), 1050);
    EXPECT_EQ(journal.Count_At(IJournal::eError), 0u);
}

TEST(UdpSocket, DatagramsTravelWholeBothWaysOnLoopback)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    CUDP_Socket server(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(server.Get_Socket(), -1);
    auto serverAddress = Loopback(Bound_Port(server));
    CUDP_Socket client(&journal, As_Sockaddr(serverAddress), 0);
    ASSERT_NE(client.Get_Socket(), -1);

    // Sizes range from one byte to 60000, which is close to the largest UDP payload.
    for (uint32_t size : {1u, 1400u, 60000u})
    {
        std::vector<char> out(size);
        for (uint32_t i = 0; i < size; i++)
        {
            // The pattern depends on the size, so leftover data from an earlier round would not
            // match.
            out[i] = static_cast<char>(i * 31u + size);
        }
        // The client's stored address is the server's, so this sends to the server.
        ASSERT_TRUE(client.Send(client.Get_Address(), client.Get_Address_Length(), out.data(), size)) << size;
        ASSERT_TRUE(server.Is_Ready(CUDP_Socket::eFD_Read, 400)) << size;
        // 65536 bytes is larger than any datagram sent here, so none is cut.
        std::vector<char> in(65536);
        sockaddr_storage from{};
        uint32_t received = 0;
        ASSERT_TRUE(server.Recv(&from, in.data(), static_cast<uint32_t>(in.size()), &received)) << size;
        ASSERT_EQ(received, size);
        EXPECT_EQ(memcmp(in.data(), out.data(), size), 0) << size;
        EXPECT_EQ(from.ss_family, AF_INET);

        // The answer goes back to the sender's address as received.
        ASSERT_TRUE(server.Send(reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in), in.data(), received));
        ASSERT_TRUE(client.Is_Ready(CUDP_Socket::eFD_Read, 400)) << size;
        sockaddr_storage back{};
        ASSERT_TRUE(client.Recv(&back, in.data(), static_cast<uint32_t>(in.size()), &received));
        EXPECT_EQ(received, size);
        // The reply must come from the server's bound port.
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&back)->sin_port, serverAddress.sin_port);
    }
    EXPECT_EQ(journal.Count_At(IJournal::eError), 0u);
}

TEST(UdpSocket, OversizedDatagramIsRefusedAndReported)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    CUDP_Socket server(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(server.Get_Socket(), -1);
    auto serverAddress = Loopback(Bound_Port(server));
    CUDP_Socket client(&journal, As_Sockaddr(serverAddress), 0);
    // 70000 bytes is more than a single IPv4 UDP datagram can carry, so sendto fails with
    // EMSGSIZE.
    std::vector<char> big(70000, 'x');
    EXPECT_FALSE(client.Send(client.Get_Address(), client.Get_Address_Length(), big.data(),
                             static_cast<uint32_t>(big.size())));
    EXPECT_TRUE(journal.Has(IJournal::eError, Errno_Text("Send fail, error=%d !", EMSGSIZE)));
    // The refused datagram never reached the server.
    EXPECT_FALSE(server.Is_Ready(CUDP_Socket::eFD_Read, 0));
}

TEST(UdpSocket, ReceiveErrorIsReported)
{
    CRecordingJournal journal;
    auto any = Loopback(0);
    CUDP_Socket server(&journal, As_Sockaddr(any), 1);
    ASSERT_NE(server.Get_Socket(), -1);
    // Nothing queued on a non-blocking read: recvfrom fails with EAGAIN.
    char buffer[16];
    sockaddr_storage from{};
    uint32_t received = 77;
    // Replaces the file status flags with O_NONBLOCK, so the read returns at once instead of
    // blocking.
    ASSERT_EQ(fcntl(server.Get_Socket(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_FALSE(server.Recv(&from, buffer, sizeof(buffer), &received));
    // Starting from 77 shows that a failed receive sets the count to 0.
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(journal.Has(IJournal::eError, Errno_Text("recvfrom failed, error=%d !", EAGAIN)));
}

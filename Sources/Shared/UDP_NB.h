// Small IPv4/IPv6 datagram socket shared by every UDP user: either bound to its address (a receiving server)
// or aimed at it (a client). It reports problems to an optional journal and never throws.
#pragma once

#include "Shared/Journal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define UDP_NB_LOG(level, ...)                                                                                    \
    do                                                                                                            \
    {                                                                                                             \
        if (m_pJournal)                                                                                           \
        {                                                                                                         \
            m_pJournal->Log(level, nullptr, __FILE__, __func__, __LINE__, __VA_ARGS__);                           \
        }                                                                                                         \
    } while (0)

class CUDP_Socket
{
public:
    enum eFD_Type
    {
        eRead = 0,
        eWrite = 1,
    };

    static constexpr uint32_t DEFAULT_BUFFER = 0x40000;
    static constexpr uint32_t BOUND_RECEIVE_BUFFER = 0x200000;
    // How long one Send may wait for room in the socket's send buffer.
    static constexpr uint32_t SEND_WAIT_MS = 10;

    CUDP_Socket(IJournal* journal, const sockaddr* address, uint32_t bind)
        : m_iSocket(-1)
        , m_pJournal(journal)
        , m_uBind(bind)
        , m_sAddress()
        , m_uAddressLength(0)
        , m_uFamily(0)
        , m_uSendBuffer(DEFAULT_BUFFER)
        , m_uRecvBuffer(DEFAULT_BUFFER)
    {
        if (m_pJournal)
        {
            m_pJournal->Add_Ref();
        }
        if (!address)
        {
            UDP_NB_LOG(IJournal::eError, "NULL == i_pAddress");
            return;
        }
        if (address->sa_family == AF_INET)
        {
            m_uAddressLength = sizeof(sockaddr_in);
        }
        else if (address->sa_family == AF_INET6)
        {
            m_uAddressLength = sizeof(sockaddr_in6);
        }
        else
        {
            UDP_NB_LOG(IJournal::eError, "Address family is wrong = %d", static_cast<int>(address->sa_family));
            return;
        }
        std::memcpy(&m_sAddress, address, m_uAddressLength);
        m_uFamily = address->sa_family;

        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = (m_uFamily == AF_INET)
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&m_sAddress)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&m_sAddress)->sin6_addr);
        if (inet_ntop(static_cast<int>(m_uFamily), raw, text, sizeof(text)))
        {
            UDP_NB_LOG(IJournal::eInfo, "Use address = %s", text);
        }

        if (!Create_Socket())
        {
            return;
        }
        if (m_uBind)
        {
            Setup_Bound();
        }
        else
        {
            Setup_Unbound();
        }
    }

    ~CUDP_Socket()
    {
        if (m_iSocket != -1)
        {
            close(m_iSocket);
        }
        if (m_pJournal)
        {
            m_pJournal->Release();
        }
    }

    CUDP_Socket(const CUDP_Socket&) = delete;
    CUDP_Socket& operator=(const CUDP_Socket&) = delete;

    // Waits until the socket is readable or writable, at most `ms` milliseconds (0 = just test).
    bool Is_Ready(eFD_Type kind, uint32_t ms)
    {
        if (m_iSocket == -1)
        {
            return false;
        }
        pollfd entry{m_iSocket, static_cast<short>(kind == eRead ? POLLIN : POLLOUT), 0};
        int timeout = (ms > 0x7FFFFFFFu) ? 0x7FFFFFFF : static_cast<int>(ms);
        int result = poll(&entry, 1, timeout);
        if (result < 0)
        {
            UDP_NB_LOG(IJournal::eError, "Select fail, error=%d !", errno);
            return false;
        }
        return result > 0 && (entry.revents & (kind == eRead ? POLLIN : POLLOUT));
    }

    // Sends one whole datagram with one sendto; a short count or a send buffer that stays full is a failure.
    bool Send(const sockaddr* to, uint32_t addressLength, const char* data, uint32_t size)
    {
        if (m_iSocket == -1 || !to || (!data && size))
        {
            return false;
        }
        if (!Is_Ready(eWrite, SEND_WAIT_MS))
        {
            return false;
        }
        ssize_t sent = sendto(m_iSocket, data, size, MSG_NOSIGNAL, to, addressLength);
        if (sent < 0)
        {
            UDP_NB_LOG(IJournal::eError, "Send fail, error=%d !", errno);
            return false;
        }
        return static_cast<uint32_t>(sent) == size;
    }

    // One recvfrom of up to `size` bytes, with the sender's address.
    bool Recv(sockaddr_storage* from, char* buffer, uint32_t size, uint32_t* received)
    {
        *received = 0;
        if (m_iSocket == -1 || !buffer || !size)
        {
            return false;
        }
        socklen_t length = sizeof(sockaddr_storage);
        ssize_t got = recvfrom(m_iSocket, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &length);
        if (got < 0)
        {
            UDP_NB_LOG(IJournal::eError, "recvfrom failed, error=%d !", errno);
            return false;
        }
        *received = static_cast<uint32_t>(got);
        return true;
    }

    int Get_Handle() const { return m_iSocket; }
    const sockaddr* Get_Address() const { return reinterpret_cast<const sockaddr*>(&m_sAddress); }
    uint32_t Get_Address_Length() const { return m_uAddressLength; }
    uint32_t Get_Family() const { return m_uFamily; }
    uint32_t Get_Send_Buffer() const { return m_uSendBuffer; }
    uint32_t Get_Recv_Buffer() const { return m_uRecvBuffer; }

    // Same family, port and address as this socket's peer.
    bool Is_Peer(const sockaddr_storage& from) const
    {
        if (from.ss_family != m_uFamily)
        {
            return false;
        }
        if (m_uFamily == AF_INET)
        {
            const auto& a = reinterpret_cast<const sockaddr_in&>(from);
            const auto& b = reinterpret_cast<const sockaddr_in&>(m_sAddress);
            return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
        }
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(m_sAddress);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
    }

private:
    bool Create_Socket()
    {
        m_iSocket = socket(static_cast<int>(m_uFamily), SOCK_DGRAM, IPPROTO_UDP);
        if (m_iSocket == -1)
        {
            UDP_NB_LOG(IJournal::eError, "Socket creation failed, error=%d !", errno);
            return false;
        }
        return true;
    }

    void Setup_Bound()
    {
        m_uSendBuffer = DEFAULT_BUFFER;
        m_uRecvBuffer = BOUND_RECEIVE_BUFFER;
        if (::bind(m_iSocket, reinterpret_cast<const sockaddr*>(&m_sAddress), m_uAddressLength) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "Bind failed, error=%d !", errno);
            close(m_iSocket);
            m_iSocket = -1;
            return;
        }
        int receive = static_cast<int>(BOUND_RECEIVE_BUFFER);
        int send = static_cast<int>(DEFAULT_BUFFER);
        if (setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &receive, sizeof(receive)) != 0 ||
            setsockopt(m_iSocket, SOL_SOCKET, SO_SNDBUF, &send, sizeof(send)) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "Failed to set socket options, error=%d !", errno);
        }
        int value = 0;
        socklen_t length = sizeof(value);
        if (getsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0)
        {
            m_uRecvBuffer = static_cast<uint32_t>(value);
        }
        length = sizeof(value);
        if (getsockopt(m_iSocket, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0)
        {
            m_uSendBuffer = static_cast<uint32_t>(value);
        }
    }

    void Setup_Unbound()
    {
        int requested = static_cast<int>(DEFAULT_BUFFER);
        int value = 0;
        if (Set_Buffer(SO_RCVBUF, &value))
        {
            m_uRecvBuffer = static_cast<uint32_t>(value);
            if (value != requested)
            {
                UDP_NB_LOG(IJournal::eWarning, "Socket receive buffer != necessary %d/%d", value, requested);
            }
        }
        if (Set_Buffer(SO_SNDBUF, &value))
        {
            m_uSendBuffer = static_cast<uint32_t>(value);
            if (value != requested)
            {
                UDP_NB_LOG(IJournal::eWarning, "Socket send buffer size is less than necessary %d/%d", value,
                           requested);
            }
        }
    }

    // Requests the default size for one buffer and reads back what the system granted.
    bool Set_Buffer(int option, int* granted)
    {
        int request = static_cast<int>(DEFAULT_BUFFER);
        if (setsockopt(m_iSocket, SOL_SOCKET, option, &request, sizeof(request)) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "setsockopt fail, error=%d !", errno);
        }
        socklen_t length = sizeof(*granted);
        if (getsockopt(m_iSocket, SOL_SOCKET, option, granted, &length) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "getsockopt fail, error=%d !", errno);
            return false;
        }
        return true;
    }

    int m_iSocket;
    IJournal* m_pJournal;
    uint32_t m_uBind;
    sockaddr_storage m_sAddress;
    uint32_t m_uAddressLength;
    uint32_t m_uFamily;
    uint32_t m_uSendBuffer;
    uint32_t m_uRecvBuffer;
};

#undef UDP_NB_LOG

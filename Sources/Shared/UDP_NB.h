// One IPv4 or IPv6 UDP socket with one address: bound to it (a receiving server socket) or aimed at it (a
// client socket). Set up entirely in the constructor; problems go to an optional journal, never to exceptions.
#pragma once

#include "Shared/Journal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Logs only when a journal was given; it reads m_pJournal, so it works only inside this class's
// members, and the do/while(0) keeps it a single statement after an unbraced if.
#define UDP_NB_LOG(level, ...)                                                                                     \
    do                                                                                                             \
    {                                                                                                              \
        if (m_pJournal)                                                                                            \
        {                                                                                                          \
            m_pJournal->Log(level, nullptr, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__);                        \
        }                                                                                                          \
    } while (0)

// Owns one descriptor and one journal reference. Any failure in the constructor leaves m_iSocket
// at -1, and Send then answers false at once.
class CUDP_Socket
{
public:
    enum eFD_Type
    {
        eFD_Read = 0,
        eFD_Write = 1,
    };

    // 0x40000 is 262144 bytes. It is requested for both buffers of an unbound socket and for the
    // send buffer of a bound one.
    static constexpr uint32_t BUFFER_SIZE = 0x40000;
    // 0x200000 is 2097152 bytes. It is requested only for the receive buffer of a bound socket.
    static constexpr uint32_t BOUND_RECV_BUFFER_SIZE = 0x200000;
    // How long Send waits for room in the send buffer before it gives up on a datagram.
    static constexpr uint32_t SEND_WAIT_LIMIT_MS = 1000;

    // A nonzero `bind` chooses Set_Up_Bound. The address is copied into m_sAddress, so the
    // caller's structure need not outlive the call.
    CUDP_Socket(IJournal* journal, const sockaddr* address, uint32_t bind)
        : m_pJournal(journal)
        , m_uBind(bind)
    {
        // The reference is taken before any check can return, so the destructor's Release is
        // always matched.
        if (m_pJournal)
        {
            m_pJournal->Add_Ref();
        }
        // A null address or an unknown family returns early, leaving the family at 0 and no
        // socket.
        if (!address)
        {
            UDP_NB_LOG(IJournal::eError, "NULL == i_pAddress");
            return;
        }
        if (address->sa_family == AF_INET)
        {
            // Only the family's own structure size is copied; the rest of the zeroed storage stays
            // zero.
            memcpy(&m_sAddress, address, sizeof(sockaddr_in));
            m_uAddressLength = sizeof(sockaddr_in);
        }
        else if (address->sa_family == AF_INET6)
        {
            memcpy(&m_sAddress, address, sizeof(sockaddr_in6));
            m_uAddressLength = sizeof(sockaddr_in6);
        }
        else
        {
            UDP_NB_LOG(IJournal::eError, "Address family is wrong = %d", static_cast<int>(address->sa_family));
            return;
        }
        m_uFamily = address->sa_family;

        // INET6_ADDRSTRLEN is large enough for the text of either family. Only the host part is
        // logged, not the port.
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (m_uFamily == AF_INET)
        {
            raw = &reinterpret_cast<const sockaddr_in*>(&m_sAddress)->sin_addr;
        }
        else
        {
            raw = &reinterpret_cast<const sockaddr_in6*>(&m_sAddress)->sin6_addr;
        }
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
            Set_Up_Bound();
        }
        else
        {
            Set_Up_Unbound();
        }
    }

    // Closes the descriptor only if one was created, and drops the journal reference taken in the
    // constructor.
    ~CUDP_Socket()
    {
        if (m_iSocket != -1)
        {
            close(m_iSocket);
            m_iSocket = -1;
        }
        if (m_pJournal)
        {
            m_pJournal->Release();
            m_pJournal = nullptr;
        }
    }

    // A copy would close the same descriptor and release the same journal twice.
    CUDP_Socket(const CUDP_Socket&) = delete;
    CUDP_Socket& operator=(const CUDP_Socket&) = delete;

    // Waits until the socket is readable or writable, at most `ms` milliseconds (0: just test).
    bool Is_Ready(eFD_Type type, uint32_t ms)
    {
        // poll rather than select: a descriptor number above the select set's size must not overrun it.
        pollfd entry{};
        entry.fd = m_iSocket;
        entry.events = (type == eFD_Read) ? POLLIN : POLLOUT;
        // poll takes an int, and a negative value means wait forever. Without the clamp,
        // 0xFFFFFFFF would become -1 and never time out, so larger values are capped at
        // 0x7FFFFFFF.
        const int timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
        const int result = poll(&entry, 1, timeout);
        if (result < 0)
        {
            UDP_NB_LOG(IJournal::eError, "Select fail, error=%d !", errno);
            return false;
        }
        if (result == 0)
        {
            return false;
        }
        // An error or hang-up condition reads as ready so the following call reports it.
        return (entry.revents & (entry.events | POLLERR | POLLHUP)) != 0;
    }

    // Sends one whole datagram with a single sendto; a short count is a failure.
    bool Send(const sockaddr* to, uint32_t addressLength, const char* data, uint32_t size)
    {
        if (m_iSocket == -1)
        {
            return false;
        }
        // waited counts nominal 10 ms steps, not measured time. The give-up comes on the 101st
        // not-ready poll, when waited is 1000, so about 1010 ms. A poll error also reads as not
        // ready and counts as a step.
        for (uint32_t waited = 0; !Is_Ready(eFD_Write, 10); waited += 10)
        {
            if (waited >= SEND_WAIT_LIMIT_MS)
            {
                UDP_NB_LOG(IJournal::eError, "Send fail, error=%d !", ETIMEDOUT);
                return false;
            }
        }
        // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
        const ssize_t sent = sendto(m_iSocket, data, size, MSG_NOSIGNAL, to, addressLength);
        if (sent < 0)
        {
            UDP_NB_LOG(IJournal::eError, "Send fail, error=%d !", errno);
            return false;
        }
        // A sendto that copied fewer bytes than asked is logged as EMSGSIZE, so callers see one
        // error style.
        if (static_cast<size_t>(sent) != size)
        {
            UDP_NB_LOG(IJournal::eError, "Send fail, error=%d !", EMSGSIZE);
            return false;
        }
        return true;
    }

    // Receives one datagram of up to `size` bytes; call after Is_Ready(eFD_Read) answered true.
    bool Recv(sockaddr_storage* from, char* buffer, uint32_t size, uint32_t* received)
    {
        // `from` must point to a whole sockaddr_storage, since recvfrom may fill all of it; the
        // sender's address length is not passed back. A datagram longer than `size` is cut to
        // `size` and its remainder is lost.
        socklen_t fromLength = sizeof(sockaddr_storage);
        const ssize_t got = recvfrom(m_iSocket, buffer, size, 0, reinterpret_cast<sockaddr*>(from), &fromLength);
        if (got < 0)
        {
            UDP_NB_LOG(IJournal::eError, "recvfrom failed, error=%d !", errno);
            if (received)
            {
                *received = 0;
            }
            return false;
        }
        if (received)
        {
            *received = static_cast<uint32_t>(got);
        }
        return true;
    }

    // -1 when construction failed.
    int Get_Socket() const { return m_iSocket; }
    const sockaddr* Get_Address() const { return reinterpret_cast<const sockaddr*>(&m_sAddress); }
    uint32_t Get_Address_Length() const { return m_uAddressLength; }
    uint32_t Get_Family() const { return m_uFamily; }
    // The size last read back from the system, or the requested size if it could not be read.
    uint32_t Get_Send_Buffer_Size() const { return m_uSendBufferSize; }
    uint32_t Get_Recv_Buffer_Size() const { return m_uRecvBufferSize; }

private:
    // Uses the family of the accepted address, so IPv4 and IPv6 each get a matching socket.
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

    // The fields are preset to the requested sizes so the getters still answer something if the
    // read-back fails. A failed bind closes the descriptor.
    void Set_Up_Bound()
    {
        m_uSendBufferSize = BUFFER_SIZE;
        m_uRecvBufferSize = BOUND_RECV_BUFFER_SIZE;
        if (::bind(m_iSocket, reinterpret_cast<const sockaddr*>(&m_sAddress), m_uAddressLength) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "Bind failed, error=%d !", errno);
            close(m_iSocket);
            m_iSocket = -1;
            return;
        }
        int value = static_cast<int>(BOUND_RECV_BUFFER_SIZE);
        // The send buffer is requested only when the receive buffer request succeeded.
        if (setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "Failed to set socket options, error=%d !", errno);
        }
        else
        {
            value = static_cast<int>(BUFFER_SIZE);
            if (setsockopt(m_iSocket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) != 0)
            {
                UDP_NB_LOG(IJournal::eError, "Failed to set socket options, error=%d !", errno);
            }
        }
        // Reads back even after a failed request, so the fields hold what the system actually
        // uses.
        Read_Size(SO_RCVBUF, m_uRecvBufferSize);
        Read_Size(SO_SNDBUF, m_uSendBufferSize);
    }

    // Neither binds nor connects; Send takes its destination on each call. A warning is logged
    // whenever the granted size differs from the request.
    void Set_Up_Unbound()
    {
        int value = 0;
        if (Set_Unbound_Size(SO_RCVBUF, value) && value != static_cast<int>(BUFFER_SIZE))
        {
            UDP_NB_LOG(IJournal::eWarning, "Socket receive buffer != necessary %d/%d", value,
                       static_cast<int>(BUFFER_SIZE));
        }
        if (Set_Unbound_Size(SO_SNDBUF, value) && value != static_cast<int>(BUFFER_SIZE))
        {
            UDP_NB_LOG(IJournal::eWarning, "Socket send buffer size is less than necessary %d/%d", value,
                       static_cast<int>(BUFFER_SIZE));
        }
    }

    // Requests the unbound size for one buffer and reads back what the system granted (stored when read).
    bool Set_Unbound_Size(int option, int& granted)
    {
        int value = static_cast<int>(BUFFER_SIZE);
        if (setsockopt(m_iSocket, SOL_SOCKET, option, &value, sizeof(value)) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "setsockopt fail, error=%d !", errno);
        }
        granted = 0;
        socklen_t length = sizeof(granted);
        if (getsockopt(m_iSocket, SOL_SOCKET, option, &granted, &length) != 0)
        {
            UDP_NB_LOG(IJournal::eError, "getsockopt fail, error=%d !", errno);
            return false;
        }
        (option == SO_RCVBUF ? m_uRecvBufferSize : m_uSendBufferSize) = static_cast<uint32_t>(granted);
        return true;
    }

    // Leaves `stored` untouched when getsockopt fails.
    void Read_Size(int option, uint32_t& stored)
    {
        int value = 0;
        socklen_t length = sizeof(value);
        if (getsockopt(m_iSocket, SOL_SOCKET, option, &value, &length) == 0)
        {
            stored = static_cast<uint32_t>(value);
        }
    }

    int              m_iSocket = -1;
    IJournal*        m_pJournal = nullptr;
    // Nonzero means the socket was bound to m_sAddress.
    uint32_t         m_uBind = 0;
    sockaddr_storage m_sAddress{};
    uint32_t         m_uAddressLength = 0;
    // 0 until the constructor accepts an AF_INET or AF_INET6 address.
    uint32_t         m_uFamily = 0;
    uint32_t         m_uSendBufferSize = BUFFER_SIZE;
    uint32_t         m_uRecvBufferSize = BUFFER_SIZE;
};

#undef UDP_NB_LOG

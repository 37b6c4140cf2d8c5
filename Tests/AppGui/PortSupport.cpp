// Raw loopback sockets and hand-built packets for the single-instance tests.
#include "PortSupport.h"

#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Remote.h"

namespace PortSupport
{
namespace
{
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

// Decides by trying: if a datagram socket can bind the instance port, nobody else holds it. A
// socket that cannot even be made counts as taken.
testing::AssertionResult Port_Free()
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(Remote::PORT);
    const bool free = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // The probe is closed at once, so the port is free again for the program the test starts next.
    if (probe >= 0) {
        close(probe);
    }
    if (free) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "UDP 127.0.0.1:9012 is taken by another program (a running zelmar?); "
                                          "these tests need it: stop that program and run them again";
}

tBytes Packet(uint32_t command, const tBytes& payload, uint32_t flags, int64_t size, bool badChecksum)
{
    // Layout: checksum at offset 0, command at 4, flags at 8, size field at 12, payload after the
    // header.
    tBytes data(Remote::HEADER_SIZE + payload.size());
    // A negative size writes the packet's true length. Any other value goes in unchanged, even
    // when it does not match the bytes, so tests can send packets that claim a wrong length.
    const uint32_t field = size < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(size);
    Remote::Write_U32(data.data() + 4, command);
    Remote::Write_U32(data.data() + 8, flags);
    Remote::Write_U32(data.data() + 12, field);
    std::copy(payload.begin(), payload.end(), data.begin() + Remote::HEADER_SIZE);
    // The checksum covers bytes 4 up to the size field, clamped to at least 4 so the span is never
    // negative and at most the packet so it never reads past the end. For a 20-byte packet, size 2
    // covers nothing and size 1000 covers bytes 4 to 20.
    const size_t covered = std::min<size_t>(std::max<uint32_t>(field, 4), data.size());
    uint32_t checksum = Remote::Checksum(data.data() + 4, covered - 4);
    // The bitwise complement always differs from the right checksum, so badChecksum is sure to
    // fail the check.
    Remote::Write_U32(data.data(), badChecksum ? ~checksum : checksum);
    return data;
}

tBytes Path_Packet(const std::string& path)
{
    tBytes payload(path.begin(), path.end());
    // The path goes out with a terminating zero byte.
    payload.push_back(0);
    return Packet(Remote::eOpenFile, payload);
}

CSocket::CSocket(uint16_t port)
{
    // Not inherited: a program the test starts must not keep the port alive.
    m_iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, which Port() reads back.
    const sockaddr_in address = Loopback(port);
    // A failed bind leaves the descriptor at -1, so Valid() reports false and nothing leaks.
    if (m_iSocket >= 0 && bind(m_iSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(m_iSocket);
        m_iSocket = -1;
    }
}

CSocket::~CSocket()
{
    if (m_iSocket >= 0) {
        close(m_iSocket);
    }
}

uint16_t CSocket::Port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// True only when the whole datagram was written in one send.
bool CSocket::Send(const tBytes& data, uint16_t port)
{
    const sockaddr_in to = Loopback(port);
    return sendto(m_iSocket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(data.size());
}

bool CSocket::Receive(tBytes& data, int ms, uint16_t* fromPort)
{
    pollfd entry{};
    entry.fd = m_iSocket;
    entry.events = POLLIN;
    // Zero from poll means the wait ran out and a negative value means an error; either way there
    // is nothing to read.
    if (poll(&entry, 1, ms) <= 0) {
        return false;
    }
    // 65536 bytes hold any UDP datagram; the buffer is shrunk to the size actually received.
    data.resize(65536);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    // MSG_DONTWAIT keeps the read from blocking even after poll has reported data.
    const ssize_t got = recvfrom(m_iSocket, data.data(), data.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
        return false;
    }
    data.resize(static_cast<size_t>(got));
    if (fromPort) {
        *fromPort = ntohs(from.sin_port);
    }
    return true;
}

int64_t Ack_Status(const tBytes& data)
{
    // A well-formed acknowledgement has exactly ACK_SIZE bytes, command eAck, a size field equal
    // to ACK_SIZE, and a checksum over bytes 4 to its end.
    if (data.size() != Remote::ACK_SIZE || Remote::Read_U32(data.data() + 4) != Remote::eAck ||
        Remote::Read_U32(data.data() + 12) != Remote::ACK_SIZE ||
        Remote::Read_U32(data.data()) != Remote::Checksum(data.data() + 4, Remote::ACK_SIZE - 4)) {
        return -1;
    }
    // The status is read as unsigned 32 bits, so it is never negative and -1 stays free to mean
    // malformed.
    return Remote::Read_U32(data.data() + 16);
}
} // namespace PortSupport

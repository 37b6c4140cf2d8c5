// A UDP port on the loopback address that nothing was bound to a moment ago, for a server a test starts, and the
// start of a server of the test's own process on such a port, tried again on another port when it could not take it.
//
// The port is drawn outside the system's ephemeral range: a port the system hands out itself (to a client socket or
// to a server bound to port 0 in a test running beside this one) could otherwise be taken between the moment it is
// found free and the moment the test's server binds it, and the test would talk to the wrong server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace FreePortDetail
{
inline bool Can_Bind(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

// A port the system handed out, as a last resort.
inline uint16_t System_Port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}
} // namespace FreePortDetail

inline uint16_t Free_Port()
{
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the ephemeral range when there is room there, else above it; never among the privileged ports.
    const bool below = low > 11024;
    const unsigned first = below ? 10000 : high + 1;
    const unsigned last = below ? low - 1 : 65535;
    if (first >= last)
    {
        return FreePortDetail::System_Port();
    }
    static thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<unsigned> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const uint16_t port = static_cast<uint16_t>(pick(random));
        if (FreePortDetail::Can_Bind(port))
        {
            return port;
        }
    }
    return FreePortDetail::System_Port();
}

// Whether this process has a datagram socket bound to the port, on any address.
inline bool Bound_Here(uint16_t port)
{
    const int count = getdtablesize();
    for (int fd = 0; fd < count; fd++)
    {
        int type = 0;
        socklen_t typeLength = sizeof(type);
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        {
            continue;
        }
        const uint16_t at = bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                            : bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                         : 0;
        if (ntohs(at) == port)
        {
            return true;
        }
    }
    return false;
}

// Starts a server of this process that listens on a port given in its configuration: `start(port)` makes it and
// answers an owning pointer (null when it could not be made). A port found free is free only when asked: until the
// server binds it, a server of a test running beside this one may take it, and this one then cannot listen there
// (or, had it taken the port first, would answer the other test's programs). So the server must be seen holding its
// port; otherwise it goes and another port is tried. `port` gives the port it holds; null (and port 0) after ten
// clashes in a row.
template <class tStart>
auto Start_On_Free_Port(uint16_t& port, tStart start) -> decltype(start(port))
{
    for (int attempt = 0; attempt < 10; attempt++)
    {
        port = Free_Port();
        if (Bound_Here(port))
        {
            continue;
        }
        auto server = start(port);
        if (server && Bound_Here(port))
        {
            return server;
        }
    }
    port = 0;
    return nullptr;
}

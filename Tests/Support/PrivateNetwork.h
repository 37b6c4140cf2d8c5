// A network namespace of the calling thread's own (threads and children it starts later share it) with only the
// loopback interface, up: a test may then use the fixed default ports without meeting any other test.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// False with the reason when this process may not (it takes the right to administer the network, which CI has).
inline bool Enter_Private_Network(std::string& why)
{
    if (unshare(CLONE_NEWNET) != 0)
    {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        why = std::string("socket: ") + strerror(errno);
        return false;
    }
    ifreq request{};
    strncpy(request.ifr_name, "lo", sizeof(request.ifr_name) - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up)
    {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up)
    {
        why = std::string("loopback: ") + strerror(errno);
    }
    close(fd);
    return up;
}

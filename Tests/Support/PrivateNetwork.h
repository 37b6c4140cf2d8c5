// A network namespace of the calling thread's own (threads and children it starts later share it) with only the
// loopback interface, up: a test may then use the fixed default ports without meeting any other test.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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

// For a test program whose every test needs a fixed machine-wide port: its tests run in a network of their own, so
// that a test program of another build or checkout running on the same machine at the same time (which no CTest
// lock reaches) can neither hold the port nor answer on it. Where no such network may be made, the tests share the
// machine's network as before. Register it at namespace scope with testing::AddGlobalTestEnvironment: it runs on
// the main thread before the first test.
class CPrivateNetworkEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        std::string why;
        if (!Enter_Private_Network(why))
        {
            printf("The machine's network is shared: %s\n", why.c_str());
        }
    }
};

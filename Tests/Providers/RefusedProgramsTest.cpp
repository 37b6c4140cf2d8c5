// The programs refused, each counted once: told apart by address, process id and start (never by port), the one
// refused longest ago forgotten past the bound.
#include "RefusedPrograms.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

Tz::stStreamInfo Program(const char* address, uint16_t port, uint32_t processId, uint32_t start)
{
    Tz::stStreamInfo info{};
    if (strchr(address, ':'))
    {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &ipv6.sin6_addr);
        memcpy(&info.sAddress, &ipv6, sizeof(ipv6));
    }
    else
    {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        inet_pton(AF_INET, address, &ipv4.sin_addr);
        memcpy(&info.sAddress, &ipv4, sizeof(ipv4));
    }
    info.dwProcessId = processId;
    info.sProcessTime = Tz::stTime{start, 0x01DA0000u};
    return info;
}

} // namespace

TEST(RefusedPrograms, EachProgramCountsOnceHoweverOftenItIsRefused)
{
    struct sCase
    {
        const char* what;
        Tz::stStreamInfo info;
        bool counted;       // a program not counted yet
    };
    const sCase cases[] = {
        {"a program", Program("192.0.2.7", 40000, 100, 1), true},
        {"its retry", Program("192.0.2.7", 40000, 100, 1), false},
        {"its second client, on another port", Program("192.0.2.7", 40001, 100, 1), false},
        {"the same host's address mapped into IPv6", Program("::ffff:192.0.2.7", 40002, 100, 1), false},
        {"another process id", Program("192.0.2.7", 40000, 101, 1), true},
        {"the same id started later", Program("192.0.2.7", 40000, 100, 2), true},
        {"the same process id on another host", Program("192.0.2.8", 40000, 100, 1), true},
        {"an IPv6 host", Program("2001:db8::7", 40000, 100, 1), true},
    };
    CRefusedPrograms refused;
    uint64_t programs = 0;
    uint64_t attempts = 0;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.counted, refused.Note(c.info));
        programs += c.counted ? 1 : 0;
        ++attempts;
        EXPECT_EQ(programs, refused.Programs());
        EXPECT_EQ(attempts, refused.Attempts());
    }
}

TEST(RefusedPrograms, PastItsBoundTheProgramRefusedLongestAgoIsForgotten)
{
    CRefusedPrograms refused(3);
    for (uint32_t pid = 1; pid <= 3; pid++)
    {
        EXPECT_TRUE(refused.Note(Program("192.0.2.7", 1, pid, 1)));
    }
    // Refused again, the first is the most recent: the second goes when a fourth comes.
    EXPECT_FALSE(refused.Note(Program("192.0.2.7", 1, 1, 1)));
    EXPECT_TRUE(refused.Note(Program("192.0.2.7", 1, 4, 1)));
    EXPECT_FALSE(refused.Note(Program("192.0.2.7", 1, 1, 1)));
    EXPECT_FALSE(refused.Note(Program("192.0.2.7", 1, 3, 1)));
    EXPECT_TRUE(refused.Note(Program("192.0.2.7", 1, 2, 1))) << "forgotten, so counted again";
    EXPECT_EQ(5u, refused.Programs());
    EXPECT_EQ(8u, refused.Attempts());
}

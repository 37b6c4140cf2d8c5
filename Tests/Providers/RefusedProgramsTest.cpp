// The programs refused, each counted once: told apart by address, process id and start (never by port); past the
// bound, the attempts of programs it cannot remember counted apart.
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

// Past its bound, a program refused within the quiet time keeps its place (it is still asking): a newcomer's attempts
// are counted apart, as attempts, never as programs, however many different programs (or made-up process ids) they
// name. A program that stopped asking gives its place to the next newcomer, and counts again should it ask again.
TEST(RefusedPrograms, PastItsBoundProgramsStillAskingKeepTheirPlacesAndNewcomersCountAsAttempts)
{
    const uint64_t quiet = CRefusedPrograms::QUIET_MS;
    struct sStep
    {
        const char* what;
        uint32_t pid;
        uint64_t at;
        bool counted;
        uint64_t programs;
        uint64_t unremembered;
    };
    const sStep steps[] = {
        {"a first program", 1, 0, true, 1, 0},
        {"a second", 2, 10, true, 2, 0},
        {"a third fills the places", 3, 20, true, 3, 0},
        {"the first asks again", 1, 1000, false, 3, 0},
        {"a newcomer while all ask", 4, 1010, false, 3, 1},
        {"it asks again", 4, 2000, false, 3, 2},
        {"thousands of made-up ids", 5, 2010, false, 3, 3},
        {"another", 6, 2020, false, 3, 4},
        {"the remembered ones are still known", 2, 3000, false, 3, 4},
        // The third stopped asking at 20: past the quiet time its place goes to a newcomer.
        {"a newcomer once the third is quiet", 7, 20 + quiet, true, 4, 4},
        {"the third back, one of the others quiet since", 3, 1000 + quiet, true, 5, 4},
        {"a newcomer while the rest ask", 8, 1000 + quiet + 1, false, 5, 5},
    };
    CRefusedPrograms refused(3);
    uint64_t attempts = 0;
    for (const sStep& step : steps)
    {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.counted, refused.Note(Program("192.0.2.7", 1, step.pid, 1), step.at));
        EXPECT_EQ(step.programs, refused.Programs());
        EXPECT_EQ(step.unremembered, refused.Unremembered());
        EXPECT_EQ(++attempts, refused.Attempts());
    }
}

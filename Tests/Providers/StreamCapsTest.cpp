// The bounds on a provider's streams, with a clock the test moves: in all and per source, the place an ended stream
// keeps for the linger time, and refusals counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "StreamCaps.h"

TEST(StreamCaps, NewStreamsBeyondTheBoundsAreRefusedAndEndedOnesFreeTheirPlaceAfterTheLinger)
{
    uint64_t now = 1000;
    CStreamCaps caps(nullptr, [&now] { return now; });
    caps.Set_Limits(5, 3, 100);
    struct sStep
    {
        const char* what;       // "+" admit, "-" leave, "t" move the clock by `ms`
        const char* source;
        uint64_t ms;
        bool admitted;          // for "+"
        uint32_t held;          // after the step
        uint64_t refused;       // after the step
    };
    const sStep steps[] = {
        {"+", "10.0.0.1", 0, true, 1, 0},   {"+", "10.0.0.1", 0, true, 2, 0},  {"+", "10.0.0.1", 0, true, 3, 0},
        {"+", "10.0.0.1", 0, false, 3, 1},  // the source's bound
        {"+", "10.0.0.2", 0, true, 4, 1},   {"+", "10.0.0.3", 0, true, 5, 1},
        {"+", "10.0.0.4", 0, false, 5, 2},  // the bound in all
        {"-", "10.0.0.1", 0, true, 5, 2},   // ended, but still holds its place
        {"+", "10.0.0.4", 0, false, 5, 3},  {"t", "", 99, true, 5, 3},
        {"t", "", 1, true, 4, 3},           // the linger is over
        {"+", "10.0.0.4", 0, true, 5, 3},   {"+", "10.0.0.1", 0, false, 5, 4},
        {"-", "10.0.0.2", 0, true, 5, 4},   {"t", "", 100, true, 4, 4},
        {"+", "10.0.0.1", 0, true, 5, 4},   // 10.0.0.1 has 2 of its 3 again
    };
    for (const sStep& step : steps)
    {
        SCOPED_TRACE(std::string(step.what) + " " + step.source + " at " + std::to_string(now));
        if (std::string(step.what) == "+")
        {
            EXPECT_EQ(caps.Admit(step.source), step.admitted);
        }
        else if (std::string(step.what) == "-")
        {
            caps.Leave(step.source);
        }
        else
        {
            now += step.ms;
        }
        EXPECT_EQ(caps.Get_Held(), step.held);
        EXPECT_EQ(caps.Get_Refused(), step.refused);
    }
}

TEST(StreamCaps, DefaultsAreFarBeyondWhatARealSiteMeets)
{
    CStreamCaps caps;
    uint32_t admitted = 0;
    for (int source = 0; source < 20; ++source)
    {
        for (int stream = 0; stream < 300; ++stream)
        {
            admitted += caps.Admit("10.0.0." + std::to_string(source)) ? 1 : 0;
        }
    }
    // The first 14 sources of 300 streams and part of the 15th fill the 4,096; the rest are refused.
    EXPECT_EQ(admitted, CStreamCaps::TOTAL);
    EXPECT_EQ(caps.Get_Refused(), 20u * 300u - CStreamCaps::TOTAL);
    EXPECT_EQ(CStreamCaps::PER_SOURCE, 1024u);
    EXPECT_EQ(CStreamCaps::TOTAL, 4096u);
}

TEST(StreamCaps, AFullSourcesOnlyStreamIsWeighedByItsLastSendingThenGivesWay)
{
    // One place per source: re-placing the source's only stream by its last sending leaves its order whole.
    uint64_t now = 1000;
    CStreamCaps caps(nullptr, [&now] { return now; });
    caps.Set_Limits(4, 1, 100);
    std::vector<std::string> yielded;
    auto admit = [&](const std::string& name) {
        return caps.Admit_Yielding("10.0.0.1", [&yielded, name] { yielded.push_back(name); }, true);
    };
    CStreamCaps::tPlace a1 = admit("a1");
    ASSERT_TRUE(a1);
    now = 1050;
    a1->Touch(now);
    now = 1120;
    EXPECT_FALSE(admit("a2")) << "a1 sent 70 ms ago";
    EXPECT_EQ(caps.Get_Refused(), 1u);
    now = 1151;
    CStreamCaps::tPlace a2 = admit("a2");
    ASSERT_TRUE(a2);
    EXPECT_EQ(yielded, std::vector<std::string>{"a1"});
    EXPECT_EQ(caps.Get_Held(), 1u);
    caps.Leave(a1);
    caps.Leave(a2);
}

TEST(StreamCaps, ASilentStreamGivesItsPlaceToANewOneSilentLongestFirstAndOnlyStreamsThatSendKeepTheirs)
{
    uint64_t now = 1000;
    CStreamCaps caps(nullptr, [&now] { return now; });
    caps.Set_Limits(4, 2, 100);     // a place gives way after 100 ms of silence
    std::vector<std::string> yielded;
    auto admit = [&](const std::string& source, const std::string& name, bool counted = true) {
        return caps.Admit_Yielding(source, [&yielded, name] { yielded.push_back(name); }, counted);
    };
    CStreamCaps::tPlace a1 = admit("10.0.0.1", "a1");
    CStreamCaps::tPlace a2 = admit("10.0.0.1", "a2");
    ASSERT_TRUE(a1 && a2);
    now = 1050;
    a1->Touch(now);
    now = 1120;
    // The source is full: a2, silent since 1000, gives way; a1 sent at 1050.
    CStreamCaps::tPlace a3 = admit("10.0.0.1", "a3");
    ASSERT_TRUE(a3);
    EXPECT_EQ(yielded, std::vector<std::string>{"a2"});
    // a1 and a3 sent within the 100 ms: the next one is refused and counted, and once more without counting.
    now = 1130;
    EXPECT_FALSE(admit("10.0.0.1", "a4"));
    EXPECT_FALSE(admit("10.0.0.1", "a4", false));
    EXPECT_EQ(caps.Get_Refused(), 1u);
    // The place a2 gave is not freed again when its owner lets it go.
    caps.Leave(a2);
    EXPECT_EQ(caps.Get_Held(), 2u);
    CStreamCaps::tPlace b1 = admit("10.0.0.2", "b1");
    CStreamCaps::tPlace b2 = admit("10.0.0.2", "b2");
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(caps.Get_Held(), 4u);
    // Full in all: the one silent longest anywhere (a1, since 1050) gives way to another source's stream.
    now = 1200;
    a3->Touch(now);
    b1->Touch(now);
    b2->Touch(now);
    CStreamCaps::tPlace c1 = admit("10.0.0.3", "c1");
    ASSERT_TRUE(c1);
    EXPECT_EQ(yielded, (std::vector<std::string>{"a2", "a1"}));
    EXPECT_EQ(caps.Get_Yielded(), 2u);
    EXPECT_EQ(caps.Get_Held(), 4u);
    // A stream that ended keeps its place for the linger time, then frees it.
    caps.Leave(b1);
    now = 1250;
    EXPECT_FALSE(admit("10.0.0.4", "d1"));
    now = 1301;
    EXPECT_TRUE(admit("10.0.0.4", "d1"));
    EXPECT_EQ(caps.Get_Refused(), 2u);
    EXPECT_EQ(yielded.size(), 2u);
}

TEST(StreamCaps, AStreamItsSenderEndedGivesItsPlaceAtOnceToAnotherSenderWhileASilentOneKeepsTheLinger)
{
    uint64_t now = 1000;
    CStreamCaps caps(nullptr, [&now] { return now; });
    caps.Set_Limits(4, 2, 100);
    struct sStep
    {
        char what;              // '+' admit a new stream, '*' admit one refused before, '-' leave as its sender
                                // said, '~' leave unsaid, 't' move the clock
        const char* name;       // the stream, its source the address it names
        uint64_t number;        // '+': its sender; 't': milliseconds
        bool admitted;          // for '+'
        uint32_t held;          // after the step
        uint64_t yielded;       // after the step
    };
    const sStep steps[] = {
        {'+', "a1 10.0.0.1", 1, true, 1, 0},   {'+', "a2 10.0.0.1", 2, true, 2, 0},
        {'-', "a1 10.0.0.1", 0, true, 2, 0},
        {'+', "a3 10.0.0.1", 1, false, 2, 0},  // a1 lingers against its own sender's new streams
        {'+', "a4 10.0.0.1", 3, false, 2, 0},  // and against another sender's that did not wait
        {'*', "a4 10.0.0.1", 3, true, 2, 0},   // which, refused before, takes its place at once
        {'~', "a2 10.0.0.1", 0, true, 2, 0},   // ended unsaid (its program gone without a bye)
        {'+', "a5 10.0.0.1", 3, false, 2, 0},  // lingers against every new stream
        {'+', "b1 10.0.0.2", 4, true, 3, 0},   {'t', "", 60, true, 3, 0},
        {'+', "c1 10.0.0.3", 5, true, 4, 0},   {'-', "c1 10.0.0.3", 0, true, 4, 0},
        {'+', "c2 10.0.0.3", 5, false, 4, 0},  // in all, only its own sender's ended place
        {'t', "", 50, true, 3, 0},             // a2's linger is over, c1's is not
        {'+', "d1 10.0.0.4", 6, true, 4, 0},
        // a4 and b1 are silent beyond the linger, yet c1's place goes first, then the one silent longest
        {'*', "e1 10.0.0.5", 7, true, 4, 0},   {'+', "f1 10.0.0.6", 8, true, 4, 1},
    };
    std::map<std::string, CStreamCaps::tPlace> places;
    for (const sStep& step : steps)
    {
        SCOPED_TRACE(std::string(1, step.what) + " " + step.name + " at " + std::to_string(now));
        const std::string name = step.name;
        const std::string source = name.empty() ? "" : name.substr(name.find(' ') + 1);
        if (step.what == '+' || step.what == '*')
        {
            places[name] = caps.Admit_Yielding(source, [] {}, step.what == '+', step.number);
            EXPECT_EQ(places[name] != nullptr, step.admitted);
        }
        else if (step.what == 't')
        {
            now += step.number;
        }
        else
        {
            caps.Leave(places[name], step.what == '-');
        }
        EXPECT_EQ(caps.Get_Held(), step.held);
        EXPECT_EQ(caps.Get_Yielded(), step.yielded);
    }
}

// Two connections of one address (two senders) that close and open channels in turn: the place one frees goes to
// the other's stream refused before, but the address starts new streams no faster than its places turn over with the
// linger, whatever it does; and the places still turn over at about that rate.
TEST(StreamCaps, ConnectionsOfOneAddressThatTakeTurnsStartStreamsNoFasterThanTheLingerAllows)
{
    constexpr uint32_t PER_SOURCE = 8;
    constexpr uint64_t LINGER = 1000;
    constexpr uint64_t PERIODS = 10;
    uint64_t now = 1000;
    CStreamCaps caps(nullptr, [&now] { return now; });
    caps.Set_Limits(4096, PER_SOURCE, LINGER);
    const std::string source = "10.0.0.1";
    // Every millisecond each connection opens a channel, asking again at once when refused (its client greeted
    // anew), and the oldest channels close as their senders say, so that half the places are held.
    std::deque<CStreamCaps::tPlace> held;
    uint64_t started = 0;
    for (const uint64_t end = now + PERIODS * LINGER; now < end; now++)
    {
        for (const uint64_t sender : {1, 2})
        {
            CStreamCaps::tPlace place = caps.Admit_Yielding(source, [] {}, true, sender);
            place = place ? place : caps.Admit_Yielding(source, [] {}, false, sender);
            if (place)
            {
                started++;
                held.push_back(place);
            }
        }
        while (held.size() > PER_SOURCE / 2)
        {
            caps.Leave(held.front(), true);
            held.pop_front();
        }
    }
    std::printf("%llu new streams in %llu linger times of one address with %u places\n",
                static_cast<unsigned long long>(started), static_cast<unsigned long long>(PERIODS), PER_SOURCE);
    EXPECT_LE(started, PER_SOURCE * (PERIODS + 2)) << "its bound per linger time, and a burst of twice that";
    EXPECT_GE(started, PER_SOURCE * PERIODS / 2) << "the places still turn over";
    EXPECT_GT(caps.Get_Refused_Rate(), 0u);
}

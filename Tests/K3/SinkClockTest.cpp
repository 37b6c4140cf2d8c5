// The sink's clock: when the exit's wait gives up, as ticks go by. Each case is a schedule of events at given ticks
// (milliseconds), and the verdicts asked at other ticks; the clock reads no time of its own here.
#include "SinkClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
constexpr uint64_t ETO = 5000;
constexpr uint64_t DAY = 24ull * 3600 * 1000;

enum class eEvent
{
    Taken,      // something became pending
    Confirmed,  // the destination confirmed some of it
    Exit,       // the client's exit began (its last Release)
    Wait,       // the exit's wait asks: it must wait
    Give_Up     // the exit's wait asks: it must give up
};

struct sStep
{
    eEvent event;
    uint64_t at; // the tick, from the case's start
};

struct sCase
{
    const char* name;
    std::vector<sStep> steps;
};

const sCase CASES[] = {
    // The exit time-out counts from the exit's start, however long the sink was silent before it.
    {"a silence longer than the exit time-out before the exit",
     {{eEvent::Taken, 0}, {eEvent::Exit, 9000}, {eEvent::Wait, 9001}, {eEvent::Wait, 13999},
      {eEvent::Give_Up, 14001}}},
    // And afresh from every confirmation since.
    {"confirmations during the exit",
     {{eEvent::Taken, 0}, {eEvent::Exit, 100}, {eEvent::Confirmed, 4000}, {eEvent::Wait, 8999},
      {eEvent::Give_Up, 9001}}},
    // A confirmation later than the exit's start counts, and so does the start when later.
    {"the later of the two counts",
     {{eEvent::Taken, 0}, {eEvent::Confirmed, 3000}, {eEvent::Exit, 2000}, {eEvent::Wait, 7999},
      {eEvent::Give_Up, 8001}}},
    // Before the exit nothing is given up, however long the sink confirms nothing.
    {"no exit, no give-up", {{eEvent::Taken, 0}, {eEvent::Wait, 60000}, {eEvent::Wait, 40 * DAY}}},
    // A month without a confirmation before the exit: the exit still waits its whole time-out, and no longer.
    {"a month's silence before the exit",
     {{eEvent::Taken, 0}, {eEvent::Exit, 30 * DAY}, {eEvent::Wait, 30 * DAY + 1}, {eEvent::Wait, 30 * DAY + 4999},
      {eEvent::Give_Up, 30 * DAY + 5001}}},
    // The same after a confirmation a month before it.
    {"a month between the last confirmation and the exit",
     {{eEvent::Taken, 0}, {eEvent::Confirmed, 1000}, {eEvent::Exit, 31 * DAY}, {eEvent::Wait, 31 * DAY + 4999},
      {eEvent::Give_Up, 31 * DAY + 5001}}},
    // Past the 32-bit millisecond count's wrap (49.7 days) the later tick stays the later one.
    {"across 2^32 ms",
     {{eEvent::Taken, 0}, {eEvent::Exit, (uint64_t(1) << 32) + 400}, {eEvent::Wait, (uint64_t(1) << 32) + 5399},
      {eEvent::Give_Up, (uint64_t(1) << 32) + 5401}}},
};

const char* Event_Name(eEvent event)
{
    switch (event)
    {
    case eEvent::Taken: return "taken";
    case eEvent::Confirmed: return "confirmed";
    case eEvent::Exit: return "exit";
    case eEvent::Wait: return "wait";
    case eEvent::Give_Up: return "give up";
    }
    return "?";
}

void Run_Case(const sCase& c, uint64_t origin)
{
    SCOPED_TRACE(std::string(c.name) + ", ticks from " + std::to_string(origin));
    CSink_Clock clock(origin);
    clock.Set_Exit_Timeout(ETO);
    for (const sStep& step : c.steps)
    {
        const uint64_t now = origin + step.at;
        switch (step.event)
        {
        case eEvent::Taken: clock.Taken(now); break;
        case eEvent::Confirmed: clock.Confirmed(false, now); break;
        case eEvent::Exit: clock.Begin_Exit(now); break;
        case eEvent::Wait:
        case eEvent::Give_Up:
        {
            const CSink_Clock::eVerdict expected =
                step.event == eEvent::Wait ? CSink_Clock::eWait : CSink_Clock::eGive_Up;
            EXPECT_EQ(clock.Verdict(true, now), expected)
                << "asked at " << step.at << ": expected to " << Event_Name(step.event);
            break;
        }
        }
    }
}

TEST(SinkClock, TheExitGivesUpOneExitTimeOutAfterTheLaterOfItsStartAndTheLastConfirmation)
{
    // From a tick a machine up for a day reads, and from ticks past the 32-bit count's wrap.
    for (const uint64_t origin : {DAY, (uint64_t(1) << 32) - 3000, uint64_t(1) << 40})
    {
        for (const sCase& c : CASES)
        {
            Run_Case(c, origin);
        }
    }
}

TEST(SinkClock, NothingPendingIsDoneAndAFailedSinkNeverWaitsOnTheTimeOut)
{
    CSink_Clock clock(0);
    clock.Set_Exit_Timeout(ETO);
    EXPECT_EQ(clock.Verdict(false, 100000), CSink_Clock::eDone);
    clock.Taken(0);
    EXPECT_EQ(clock.Verdict(true, 100000), CSink_Clock::eWait);
    clock.Begin_Exit(100000);
    EXPECT_EQ(clock.Verdict(true, 100001), CSink_Clock::eWait);
    EXPECT_EQ(clock.Left(100001), ETO);
    clock.Fail();
    EXPECT_EQ(clock.Verdict(true, 100001), CSink_Clock::eGive_Up);
}

TEST(SinkClock, TheExitWaitsForItsThreadsAnotherExitTimeOutPastItsDeadlineAndASecondInACrashFlush)
{
    struct sBound
    {
        const char* name;
        bool crash;
        uint64_t confirmed; // the last confirmation's tick
        uint64_t exit;      // the exit's start
        uint64_t bound;     // the latest the exit waits for a thread of its sink
    };
    const sBound cases[] = {
        {"exit, silent before it", false, 1000, 9000, 9000 + 2 * ETO},
        {"exit, confirmed after its start", false, 12000, 9000, 12000 + 2 * ETO},
        {"crash flush, silent before it", true, 1000, 9000, 9000 + ETO + CSink_Clock::CRASH_EXIT_MARGIN_MS},
        {"crash flush, confirmed after its start", true, 12000, 9000, 12000 + ETO + CSink_Clock::CRASH_EXIT_MARGIN_MS},
    };
    for (const sBound& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSink_Clock clock(0);
        clock.Set_Exit_Timeout(ETO);
        clock.Taken(0);
        EXPECT_EQ(clock.Exit_Bound(), UINT64_MAX) << "before the exit";
        clock.Confirmed(false, std::min(c.confirmed, c.exit));
        if (c.crash)
        {
            clock.Begin_Crash_Exit();
        }
        clock.Begin_Exit(c.exit);
        if (c.confirmed > c.exit)
        {
            clock.Confirmed(false, c.confirmed);
        }
        EXPECT_EQ(clock.Exit_Bound(), c.bound);
        // Its verdict on what is pending is the same either way: one exit time-out.
        EXPECT_EQ(clock.Verdict(true, std::max(c.confirmed, c.exit) + ETO - 1), CSink_Clock::eWait);
        EXPECT_EQ(clock.Verdict(true, std::max(c.confirmed, c.exit) + ETO + 1), CSink_Clock::eGive_Up);
    }
}
} // namespace

// The sink's clock: when an ending wait gives up, as ticks go by. Each case is a schedule of events at given ticks
// (milliseconds), and the verdicts asked at other ticks; the clock reads no time of its own here.
#include "SinkClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t ETO = 5000;

enum class eEvent
{
    Taken,      // something became pending
    Confirmed,  // the destination confirmed some of it
    Release,    // the sink's own close began
    Close,      // a channel's close began
    Wait,       // an ending wait asks: it must wait
    Give_Up     // an ending wait asks: it must give up
};

struct sStep
{
    eEvent event;
    uint32_t at; // the tick, from the case's start
};

struct sCase
{
    const char* name;
    std::vector<sStep> steps;
};

const sCase CASES[] = {
    // The exit time-out counts from the Release's start, however long the sink was silent before it.
    {"a silence longer than the exit time-out before the Release",
     {{eEvent::Taken, 0}, {eEvent::Release, 9000}, {eEvent::Wait, 9001}, {eEvent::Wait, 13999},
      {eEvent::Give_Up, 14001}}},
    // And afresh from every confirmation since.
    {"confirmations during the Release",
     {{eEvent::Taken, 0}, {eEvent::Release, 100}, {eEvent::Confirmed, 4000}, {eEvent::Wait, 8999},
      {eEvent::Give_Up, 9001}}},
    // A confirmation later than the ending's start counts, and so does the start when later.
    {"the later of the two counts",
     {{eEvent::Taken, 0}, {eEvent::Confirmed, 3000}, {eEvent::Release, 2000}, {eEvent::Wait, 7999},
      {eEvent::Give_Up, 8001}}},
    // A channel's close counts from its own start too.
    {"a channel's close after a silence",
     {{eEvent::Taken, 0}, {eEvent::Close, 9000}, {eEvent::Wait, 13999}, {eEvent::Give_Up, 14001}}},
    // N closes on a stalled sink cost one exit time-out: a close that begins after one gave up, with nothing
    // confirmed since, gives up at once; the Release after them still gets its own.
    {"closes after one gave up share its ending; the Release gets its own",
     {{eEvent::Taken, 0}, {eEvent::Close, 1000}, {eEvent::Give_Up, 6001}, {eEvent::Close, 7000},
      {eEvent::Give_Up, 7001}, {eEvent::Close, 9000}, {eEvent::Give_Up, 9001}, {eEvent::Release, 10000},
      {eEvent::Wait, 14999}, {eEvent::Give_Up, 15001}}},
    // Something confirmed since the give-up: the sink moves again, and the next close gets its whole time-out.
    {"a close after a give-up and a confirmation since gets its own",
     {{eEvent::Taken, 0}, {eEvent::Close, 0}, {eEvent::Give_Up, 5001}, {eEvent::Confirmed, 5500},
      {eEvent::Close, 6000}, {eEvent::Wait, 10999}, {eEvent::Give_Up, 11001}}},
    // The closes within a Release (its channels' flushes) share its start.
    {"closes within a Release share its start",
     {{eEvent::Taken, 0}, {eEvent::Release, 1000}, {eEvent::Close, 4000}, {eEvent::Wait, 5999},
      {eEvent::Give_Up, 6001}}},
    // The tick count wraps after 49 days: the later tick is the one after the wrap.
    {"across the tick count's wrap",
     {{eEvent::Taken, 0}, {eEvent::Release, 400}, {eEvent::Wait, 5399}, {eEvent::Give_Up, 5401}}},
};

const char* Event_Name(eEvent event)
{
    switch (event)
    {
    case eEvent::Taken: return "taken";
    case eEvent::Confirmed: return "confirmed";
    case eEvent::Release: return "release";
    case eEvent::Close: return "close";
    case eEvent::Wait: return "wait";
    case eEvent::Give_Up: return "give up";
    }
    return "?";
}

void Run_Case(const sCase& c, uint32_t origin)
{
    SCOPED_TRACE(std::string(c.name) + ", ticks from " + std::to_string(origin));
    CSink_Clock clock(origin - 100000);
    clock.Set_Exit_Timeout(ETO);
    for (const sStep& step : c.steps)
    {
        const uint32_t now = origin + step.at;
        switch (step.event)
        {
        case eEvent::Taken: clock.Taken(now); break;
        case eEvent::Confirmed: clock.Confirmed(false, now); break;
        case eEvent::Release: clock.Begin_Release(now); break;
        case eEvent::Close: clock.Begin_Close(now); break;
        case eEvent::Wait:
        case eEvent::Give_Up:
        {
            const CSink_Clock::eVerdict expected =
                step.event == eEvent::Wait ? CSink_Clock::eWait : CSink_Clock::eGive_Up;
            EXPECT_EQ(clock.Verdict(true, true, now), expected)
                << "asked at " << step.at << ": expected to " << Event_Name(step.event);
            break;
        }
        }
    }
}

TEST(SinkClock, AnEndingWaitGivesUpOneExitTimeOutAfterTheLaterOfItsStartAndTheLastConfirmation)
{
    for (const sCase& c : CASES)
    {
        Run_Case(c, 1000000);
    }
    // Every case again with its ticks across the wrap of the count.
    for (const sCase& c : CASES)
    {
        Run_Case(c, UINT32_MAX - 3000);
    }
}

TEST(SinkClock, NothingPendingIsDoneAndAFailedSinkOrOneNotEndingNeverWaitsOnTheTimeOut)
{
    CSink_Clock clock(0);
    clock.Set_Exit_Timeout(ETO);
    EXPECT_EQ(clock.Verdict(false, true, 100000), CSink_Clock::eDone);
    clock.Taken(0);
    // Not ending: a sink that is not closing gives up nothing, however long it was silent.
    EXPECT_EQ(clock.Verdict(true, false, 100000), CSink_Clock::eWait);
    clock.Begin_Release(100000);
    EXPECT_EQ(clock.Verdict(true, true, 100001), CSink_Clock::eWait);
    clock.Fail();
    EXPECT_EQ(clock.Verdict(true, true, 100001), CSink_Clock::eGive_Up);
}
} // namespace

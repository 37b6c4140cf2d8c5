// Recursive lock and guard behaviour, and the multi-slot event's token accounting, ring order and time-outs.
#include "Shared/Lock.h"
#include "Shared/MEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace
{
// The value Wait answers when no slot was chosen, for example after a poll or time-out with
// nothing pending.
constexpr uint32_t kNone = IMEvent::NO_SIGNAL;

// Answers whether some other thread holds the lock by trying its mutex from a fresh thread; a try
// from the calling thread would not tell, since the guards below nest on one thread.
bool Held_By_Other_Thread(CLock& lock)
{
    bool held = false;
    std::thread probe([&] {
        int rc = pthread_mutex_trylock(lock.Get_Mutex());
        // Any non-zero code counts as held; a successful probe unlocks at once, so the caller
        // finds the mutex as it was.
        held = (rc != 0);
        if (rc == 0)
        {
            pthread_mutex_unlock(lock.Get_Mutex());
        }
    });
    probe.join();
    return held;
}
} // namespace

TEST(Lock, GuardHoldsLockForItsScopeAndNestsOnTheSameThread)
{
    CLock lock;
    EXPECT_FALSE(Held_By_Other_Thread(lock));
    {
        CLock outer(&lock);
        EXPECT_TRUE(Held_By_Other_Thread(lock));
        {
            CLock inner(&lock); // recursion: must not block
            // A third level through the plain calls; after it unlocks, both guards still hold the
            // lock, so each level must be undone on its own.
            lock.Lock();
            lock.Unlock();
            EXPECT_TRUE(Held_By_Other_Thread(lock));
        }
        EXPECT_TRUE(Held_By_Other_Thread(lock));
    }
    EXPECT_FALSE(Held_By_Other_Thread(lock));
}

TEST(Lock, GuardsSerialiseThreads)
{
    CLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++)
            {
                CLock guard(&lock);
                // The read and the write are split so that, without the guard, interleaved threads
                // would lose increments and the total would fall short of 4 x 20000 = 80000.
                long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(MEvent, InitRefusesZeroTooManyAndSecondCall)
{
    CMEvent zero;
    // Zero slots is refused with 0.
    EXPECT_EQ(zero.Init(0), 0);
    EXPECT_EQ(zero.Init(1, 0), 1); // a refused Init(0) leaves the event usable

    CMEvent tooMany;
    // 256 slots is refused as well.
    EXPECT_EQ(tooMany.Init(256, 0), 0);

    CMEvent ev;
    ASSERT_EQ(ev.Init(2, 0, 0), 1);
    // A second Init is refused even with a valid configuration.
    EXPECT_EQ(ev.Init(3, 1, 1, 1), 0);
    // The first configuration stays: slot 2 does not exist, slot 1 is still automatic.
    EXPECT_EQ(ev.Set(2), 0);
    EXPECT_EQ(ev.Set(1), 1);
    EXPECT_EQ(ev.Clr(1), 0);
    // Set(1) left one token on the automatic slot, so the poll takes it.
    EXPECT_EQ(ev.Wait(0), 1u);
}

TEST(MEvent, SetAndClrRefuseBadSlotsAndKinds)
{
    CMEvent uninitialised;
    // Before Init there are no slots, so Set and Clr are both refused.
    EXPECT_EQ(uninitialised.Set(0), 0);
    EXPECT_EQ(uninitialised.Clr(0), 0);

    CMEvent ev;
    // Slot kinds as the table below uses them: 0 automatic, 1 manual, 2 a kind whose Clr is
    // refused.
    ASSERT_EQ(ev.Init(3, 0, 1, 2), 1);
    struct Case
    {
        const char* what;
        // A member pointer lets Set and Clr share one table; the cases run on the same event in
        // order, so an earlier case can affect a later one.
        int (CMEvent::*op)(uint32_t);
        uint32_t slot;
        int expected;
    };
    const Case cases[] = {
        {"Set past the last slot", &CMEvent::Set, 3, 0},
        {"Clr past the last slot", &CMEvent::Clr, 3, 0},
        {"Clr of a manual slot with nothing pending", &CMEvent::Clr, 1, 0},
        {"Set of an automatic slot", &CMEvent::Set, 0, 1},
        {"Clr of an automatic slot", &CMEvent::Clr, 0, 0},
        {"Clr of a type-2 slot", &CMEvent::Clr, 2, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ((ev.*c.op)(c.slot), c.expected) << c.what;
    }
    // The refused Clr left slot 0 signalled.
    EXPECT_EQ(ev.Wait(0), 0u);
    // One Set gave one token, so a second poll finds nothing.
    EXPECT_EQ(ev.Wait(0), kNone);
}

TEST(MEvent, TimedWaitOnNothingTimesOutAfterItsDelay)
{
    CMEvent ev;
    ASSERT_EQ(ev.Init(1, 0), 1);
    auto start = std::chrono::steady_clock::now();
    // A zero delay only polls and must come back well within the bound.
    EXPECT_EQ(ev.Wait(0), kNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ev.Wait(100), kNone);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 5 ms for timer slack.
    EXPECT_GE(elapsed, std::chrono::milliseconds(95));
    EXPECT_LT(elapsed, std::chrono::seconds(2));

    // Nearly two seconds: the milliseconds almost always carry into the deadline's seconds, and a malformed
    // deadline would end the wait at once instead of at the Set.
    uint32_t got = kNone;
    std::thread waiter([&] { got = ev.Wait(1999); });
    // The pause lets the waiter block before the Set, so answer 0 shows the wait ended at the Set
    // rather than by time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ev.Set(0);
    waiter.join();
    EXPECT_EQ(got, 0u);
}

TEST(MEvent, AutomaticSlotAnswersOneWaitPerSet)
{
    CMEvent ev;
    ASSERT_EQ(ev.Init(1, 0), 1);
    // Three Sets on an automatic slot leave three tokens; the blocking, timed and polling waits
    // each take one.
    for (int i = 0; i < 3; i++)
    {
        ev.Set(0);
    }
    EXPECT_EQ(ev.Wait(), 0u);
    EXPECT_EQ(ev.Wait(10), 0u);
    EXPECT_EQ(ev.Wait(0), 0u);
    // After the third answer the tokens are used up.
    EXPECT_EQ(ev.Wait(0), kNone);
}

TEST(MEvent, ManualSlotStaysSignalledUntilEachSetIsCleared)
{
    CMEvent ev;
    ASSERT_EQ(ev.Init(1, 1), 1);
    ev.Set(0);
    // Waits do not consume a manual slot: all five polls see it.
    for (int i = 0; i < 5; i++)
    {
        EXPECT_EQ(ev.Wait(0), 0u);
    }
    EXPECT_EQ(ev.Clr(0), 1);
    EXPECT_EQ(ev.Wait(0), kNone);

    // Sets are counted, so two Sets need two Clrs, and after the first Clr the slot still answers.
    ev.Set(0);
    ev.Set(0);
    EXPECT_EQ(ev.Clr(0), 1);
    EXPECT_EQ(ev.Wait(0), 0u);
    EXPECT_EQ(ev.Clr(0), 1);
    EXPECT_EQ(ev.Wait(0), kNone);
    // Clr with nothing pending is refused.
    EXPECT_EQ(ev.Clr(0), 0);
}

TEST(MEvent, WaitsVisitPendingSlotsInRingOrderAfterTheLastChosen)
{
    struct Case
    {
        const char* what;
        int primeSlot; // chosen once before the run, or -1
        uint32_t expected[3];
    };
    // Each run sets all three slots and expects the scan to begin at the slot after the last one
    // chosen and wrap; after slot 1 was chosen, for example, the order is 2, 0, 1.
    const Case cases[] = {
        {"right after Init the scan starts after slot 0", -1, {1, 2, 0}},
        {"after slot 1 was chosen", 1, {2, 0, 1}},
        {"after slot 2 was chosen", 2, {0, 1, 2}},
    };
    for (const auto& c : cases)
    {
        CMEvent ev;
        ASSERT_EQ(ev.Init(3, 0, 0, 0), 1);
        // Priming chooses one slot so the next scan starts after it; the wait also uses up the
        // prime Set's token.
        if (c.primeSlot >= 0)
        {
            ev.Set(static_cast<uint32_t>(c.primeSlot));
            ASSERT_EQ(ev.Wait(0), static_cast<uint32_t>(c.primeSlot)) << c.what;
        }
        for (uint32_t s = 0; s < 3; s++)
        {
            ev.Set(s);
        }
        for (uint32_t expected : c.expected)
        {
            EXPECT_EQ(ev.Wait(0), expected) << c.what;
        }
        EXPECT_EQ(ev.Wait(0), kNone) << c.what;
    }
}

TEST(MEvent, BusyManualSlotDoesNotStarveAutomaticOnes)
{
    CMEvent ev;
    // Slot 0 is manual and stays signalled, slots 1 and 2 automatic; the scan starts after slot 0,
    // so both automatic slots answer first, then the manual one answers as often as asked.
    ASSERT_EQ(ev.Init(3, 1, 0, 0), 1);
    ev.Set(0);
    ev.Set(1);
    ev.Set(2);
    EXPECT_EQ(ev.Wait(0), 1u);
    EXPECT_EQ(ev.Wait(0), 2u);
    EXPECT_EQ(ev.Wait(0), 0u);
    EXPECT_EQ(ev.Wait(0), 0u);
}

TEST(MEvent, SignalClearedBeforeOrUnderAWaitYieldsNothing)
{
    CMEvent ev;
    ASSERT_EQ(ev.Init(1, 1), 1);
    ev.Set(0);
    ASSERT_EQ(ev.Clr(0), 1);
    EXPECT_EQ(ev.Wait(0), kNone);

    // A waiter that has taken the token when Clr runs: its choice must find nothing, and no token is left over.
    ev.Set(0);
    // Taking the semaphore token directly puts the event in the state of a waiter that has passed
    // the semaphore but not yet chosen a slot.
    ASSERT_EQ(sem_trywait(ev.Get_Semaphore()), 0);
    ASSERT_EQ(ev.Clr(0), 1);
    // The choice is made under the event's own mutex, as a waiter would make it; with the slot
    // cleared it must answer kNone.
    pthread_mutex_lock(ev.Get_Mutex());
    EXPECT_EQ(ev.Get_Signal(), kNone);
    pthread_mutex_unlock(ev.Get_Mutex());
    // A later poll finding nothing shows that Clr left no token behind beside the one already
    // taken.
    EXPECT_EQ(ev.Wait(0), kNone);
}

TEST(MEvent, BlockedWaiterWakesOnSetFromAnotherThread)
{
    CMEvent ev;
    ASSERT_EQ(ev.Init(2, 0, 0), 1);
    uint32_t got = kNone;
    // Wait without a delay blocks until a Set; the pause lets it block before Set(1) arrives.
    std::thread waiter([&] { got = ev.Wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.Set(1);
    waiter.join();
    EXPECT_EQ(got, 1u);
}

// Several setters, several waiters and a manual slot being set and cleared concurrently (which causes empty
// wake-ups): every automatic Set must be answered exactly once, and nothing may be left over.
TEST(MEvent, StressEveryAutomaticSetIsConsumedExactlyOnce)
{
    constexpr uint32_t kSlots = 8; // slot 7 is manual
    constexpr uint32_t kManual = kSlots - 1;
    constexpr int kSetters = 4;
    constexpr int kWaiters = 3;
    constexpr int kSetsPerThread = 20000;

    CMEvent ev;
    // Kinds per slot: 0 for slots 0, 2, 4 and 5, kind 2 for slots 1, 3 and 6, and 1, the manual
    // kind, for slot 7.
    ASSERT_EQ(ev.Init(kSlots, 0, 2, 0, 2, 0, 0, 2, 1), 1);

    // Per-slot counts of Sets made and answers received, compared slot by slot at the end.
    std::atomic<long> sent[kSlots] = {};
    std::atomic<long> received[kSlots] = {};
    std::atomic<long> totalReceived{0};
    std::atomic<bool> settersDone{false};
    const long expectedTotal = static_cast<long>(kSetters) * kSetsPerThread;
    // A bound on the whole run, so a lost token ends the waiters instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; w++)
    {
        waiters.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline)
            {
                // Waiters stop only once all Sets are made and all are answered; settersDone alone
                // would end them with tokens still pending.
                if (settersDone && totalReceived.load() >= expectedTotal)
                {
                    break;
                }
                uint32_t slot = ev.Wait(20);
                // Time-outs, empty wake-ups and the toggled manual slot carry no count and are
                // skipped.
                if (slot == kNone || slot == kManual)
                {
                    continue;
                }
                // An ASSERT inside the lambda only returns from the lambda, ending that waiter.
                ASSERT_LT(slot, kSlots);
                received[slot]++;
                totalReceived++;
            }
        });
    }

    std::atomic<bool> stopToggler{false};
    std::thread toggler([&] {
        while (!stopToggler)
        {
            ev.Set(kManual);
            std::this_thread::yield();
            ev.Clr(kManual);
        }
    });

    std::vector<std::thread> setters;
    for (int s = 0; s < kSetters; s++)
    {
        setters.emplace_back([&, s] {
            std::mt19937 rng(1234u + static_cast<unsigned>(s));
            for (int i = 0; i < kSetsPerThread; i++)
            {
                // rng() % kManual picks slots 0 to 6, never the manual slot; the fixed seeds make
                // each setter's sequence repeatable.
                uint32_t slot = rng() % kManual;
                sent[slot]++;
                ASSERT_EQ(ev.Set(slot), 1);
            }
        });
    }
    for (auto& t : setters)
    {
        t.join();
    }
    // The toggler runs until the setters are done, so empty wake-ups go on throughout; waiters are
    // joined last because they end on the full count or at the deadline.
    settersDone = true;
    stopToggler = true;
    toggler.join();
    for (auto& t : waiters)
    {
        t.join();
    }

    // A short total means the deadline ended the waiters; the per-slot counts then show which
    // slots lost or doubled answers.
    ASSERT_EQ(totalReceived.load(), expectedTotal) << "stress did not finish within its time bound";
    for (uint32_t s = 0; s < kManual; s++)
    {
        EXPECT_EQ(received[s].load(), sent[s].load()) << "slot " << s;
    }
    // The toggler always cleared what it set, so nothing at all may remain.
    EXPECT_EQ(ev.Wait(0), kNone);
}

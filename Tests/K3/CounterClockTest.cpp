// The counter clock: it never runs backwards, every reader sees one function of the counter whichever segment it
// read, and it keeps close to the kernel clock when that clock changes its rate, after an idle minute and when pairs
// cannot be read. Driven first by a simulated counter and kernel clock, then on this machine's own.
#include "CounterClock.h"

#include "Shared/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <x86intrin.h>

namespace
{
// Real time, the counter that runs with it and a kernel clock whose rate may drift from it (an adjusted clock).
struct sWorld
{
    double dReal_Ns = 0;
    double dKernel_Ns = 3600e9;
    double dCounts_Per_Ns = 2.5;
    double dSlew = 0; // the kernel clock runs 1 + dSlew ns per real ns
    uint32_t uFail_Every = 0; // every n-th pair read fails
    uint32_t uReads = 0;

    void Advance(double ns)
    {
        dReal_Ns += ns;
        dKernel_Ns += ns * (1 + dSlew);
    }
    uint64_t Counter() const { return (uint64_t(1) << 40) + static_cast<uint64_t>(dReal_Ns * dCounts_Per_Ns); }
    uint64_t Kernel_Ticks() const { return static_cast<uint64_t>(dKernel_Ns / 100); }
};

bool Read_World_Pair(CCounter_Clock::sPair& pair, void* context)
{
    auto* world = static_cast<sWorld*>(context);
    world->Advance(80); // what reading both clocks takes
    if (world->uFail_Every && ++world->uReads % world->uFail_Every == 0)
    {
        return false;
    }
    pair.qwCounter = world->Counter();
    pair.qwTicks = static_cast<uint64_t>(world->dKernel_Ns * CCounter_Clock::ONE_TICK / 100);
    return true;
}

struct sPhase
{
    double dSeconds;
    double dStep_Ns;  // between two reads
    double dSlew;     // of the kernel clock during the phase
    double dSettle_S; // from the phase's start, before its reads are held to the tolerance
    int64_t qwTolerance_Ticks; // -1: no bound in this phase
    uint32_t uFail_Every = 0;  // every n-th pair read fails during the phase
};

struct sCase
{
    const char* pName;
    double dCounts_Per_Ns;
    std::vector<sPhase> cPhases;
};

TEST(CounterClock, FollowsTheKernelClockAndNeverRunsBackwards)
{
    const sCase cases[] = {
        {"steady", 2.5, {{2, 100e3, 0, 0.01, 2}}},
        {"a counter of 100 MHz", 0.1, {{2, 100e3, 0, 0.01, 2}}},
        {"pairs failing every second read", 2.5, {{2, 100e3, 0, 0.01, 3, 2}}},
        // The last segment goes on at its rate, and the calls try again now and then.
        {"no pair read after a second", 2.5, {{1, 100e3, 0, 0.01, 2}, {2, 100e3, 0, 0, 3, 1}}},
        {"the kernel clock adjusted by 10 ppm", 2.5,
         {{1, 100e3, 0, 0.01, 2}, {2, 100e3, 10e-6, 0, 30}, {2, 100e3, -10e-6, 0, 30}}},
        // 100 ms segments at a rate that lags a 1,000 ppm change by up to the span behind it.
        {"the kernel clock adjusted by 500 ppm", 2.5,
         {{1, 100e3, 0, 0.01, 2}, {2, 100e3, 500e-6, 0, 1200}, {2, 100e3, -500e-6, 0, 1200}}},
        // The first read after an idle minute is off by what the rate changed over it; the next segment mends it.
        {"an idle minute, the kernel clock faster", 2.5,
         {{1, 100e3, 0, 0.01, 2}, {60, 60e9, 20e-6, 0, -1}, {2, 100e3, 20e-6, 0.3, 30}}},
        {"an idle minute, the kernel clock slower", 2.5,
         {{1, 100e3, 0, 0.01, 2}, {60, 60e9, -20e-6, 0, -1}, {2, 100e3, -20e-6, 0.3, 30}}},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.pName);
        sWorld world;
        world.dCounts_Per_Ns = test.dCounts_Per_Ns;
        CCounter_Clock clock(Read_World_Pair, &world);
        ASSERT_TRUE(clock.Start(2000));
        uint64_t last = 0;
        uint64_t backwards = 0;
        uint64_t changed = 0;
        for (const sPhase& phase : test.cPhases)
        {
            world.dSlew = phase.dSlew;
            world.uFail_Every = phase.uFail_Every;
            const double start = world.dReal_Ns;
            int64_t worst = 0;
            while (world.dReal_Ns - start < phase.dSeconds * 1e9)
            {
                world.Advance(phase.dStep_Ns);
                // Counters a reader of the current segment may still scale: the lay-out a read makes must leave them
                // as they were.
                const uint64_t now = world.Counter();
                const uint64_t ahead = static_cast<uint64_t>(18e3 * world.dCounts_Per_Ns);
                const uint64_t before[3] = {clock.Peek(now), clock.Peek(now + ahead / 2), clock.Peek(now + ahead)};
                const uint64_t ticks = clock.Read([&world] { return world.Counter(); });
                const uint64_t after[3] = {clock.Peek(now), clock.Peek(now + ahead / 2), clock.Peek(now + ahead)};
                changed += !std::equal(before, before + 3, after);
                backwards += ticks < last;
                last = std::max(last, ticks);
                if (phase.qwTolerance_Ticks >= 0 && world.dReal_Ns - start >= phase.dSettle_S * 1e9)
                {
                    worst = std::max(worst, std::abs(static_cast<int64_t>(ticks - world.Kernel_Ticks())));
                }
            }
            if (phase.qwTolerance_Ticks >= 0)
            {
                EXPECT_LE(worst, phase.qwTolerance_Ticks) << "slew " << phase.dSlew;
            }
        }
        EXPECT_EQ(backwards, 0u);
        EXPECT_EQ(changed, 0u);
    }
}

TEST(CounterClock, StartFailsWhenNoPairCanBeRead)
{
    sWorld world;
    world.uFail_Every = 1;
    CCounter_Clock clock(Read_World_Pair, &world);
    EXPECT_FALSE(clock.Start(2000));
}

// This machine's clock: bracketed by kernel reads on every thread, and no earlier than a time another thread read
// before it.
TEST(CounterClock, TheProcessClockAgreesWithTheKernelClockAndAcrossThreads)
{
    if (!CCounter_Clock::Process())
    {
        GTEST_SKIP() << "the kernel clock is the default clock here (no steady counter)";
    }
    constexpr int THREADS = 4;
    constexpr int READS = 200000;
    constexpr int64_t TOLERANCE_TICKS = 1000; // 100 us
    std::atomic<uint64_t> latest{0};
    std::atomic<uint64_t> outside{0};
    std::atomic<uint64_t> before_latest{0};
    std::atomic<int64_t> worst{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([&] {
            uint64_t last = 0;
            int64_t own_worst = 0;
            for (int i = 0; i < READS; ++i)
            {
                const uint64_t seen = latest.load(std::memory_order_acquire);
                _mm_lfence(); // the counter is read after the time another thread published
                const uint64_t kernel_before = GetPerformanceCounter();
                const uint64_t ticks = CCounter_Clock::Now();
                const uint64_t kernel_after = GetPerformanceCounter();
                if (static_cast<int64_t>(ticks) < static_cast<int64_t>(kernel_before) - TOLERANCE_TICKS ||
                    static_cast<int64_t>(ticks) > static_cast<int64_t>(kernel_after) + TOLERANCE_TICKS)
                {
                    outside.fetch_add(1);
                }
                own_worst = std::max(own_worst, std::max(static_cast<int64_t>(kernel_before - ticks),
                                                         static_cast<int64_t>(ticks - kernel_after)));
                if (ticks < seen || ticks < last)
                {
                    before_latest.fetch_add(1);
                }
                last = ticks;
                uint64_t expected = seen;
                while (expected < ticks && !latest.compare_exchange_weak(expected, ticks, std::memory_order_release))
                {
                }
            }
            int64_t prior = worst.load();
            while (prior < own_worst && !worst.compare_exchange_weak(prior, own_worst))
            {
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(outside.load(), 0u) << "worst " << worst.load() << " ticks outside the kernel reads";
    EXPECT_EQ(before_latest.load(), 0u);
    RecordProperty("worst_ticks_outside", std::to_string(worst.load()));
}

// Threads that take turns under a lock and read the clock inside it, as a channel times its records: each reads a
// time no older than the thread before it. The counter must not be read before the lock is taken, which a processor
// that runs instructions ahead of their turn does with a plain read.
TEST(CounterClock, ReadsTakenInTurnUnderALockNeverRunBackwards)
{
    if (!CCounter_Clock::Process())
    {
        GTEST_SKIP() << "the kernel clock is the default clock here (no steady counter)";
    }
    constexpr int THREADS = 4;
    constexpr int READS = 500000;
    std::mutex lock;
    uint64_t last = 0;
    uint64_t backwards = 0;
    uint64_t worst = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < READS; ++i)
            {
                std::lock_guard<std::mutex> guard(lock);
                const uint64_t ticks = CCounter_Clock::Now_In_Turn();
                if (ticks < last)
                {
                    ++backwards;
                    worst = std::max(worst, last - ticks);
                }
                last = ticks;
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0u, backwards) << "the worst step back was " << worst << " ticks";
}
} // namespace

// The channels' default clock: the monotonic clock in 100 ns ticks, as GetPerformanceCounter reads it, but taken
// from the processor's time-stamp counter and scaled. A kernel read costs tens of nanoseconds and ends in a fence
// that keeps it from overlapping the call around it; the counter costs a few. The scale is a chain of segments, each
// laid out by whichever call finds the last one due, from a point a little after it is made: every thread reads one
// non-decreasing function of the counter, whichever segment it saw last, and the function keeps close to the kernel
// clock (each new segment aims at where the kernel clock will be when it ends).
#pragma once

#include "Shared/Clock.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

class CCounter_Clock
{
public:
    // Both clocks read together: the counter, and the kernel clock in ticks with FRACTION bits below the tick.
    struct sPair
    {
        uint64_t qwCounter;
        uint64_t qwTicks;
    };
    // Reads a pair; false when the two were not read close enough together (the thread lost its core between them).
    typedef bool (*tRead_Pair)(sPair& pair, void* context);

    static constexpr uint32_t FRACTION = 8;
    static constexpr uint64_t ONE_TICK = uint64_t(1) << FRACTION;

    CCounter_Clock(tRead_Pair read_pair, void* context) : m_pRead_Pair(read_pair), m_pContext(context) {}
    CCounter_Clock(const CCounter_Clock&) = delete;
    CCounter_Clock& operator=(const CCounter_Clock&) = delete;

    // The first segment, from pairs at least baseline_ticks apart; false when no pairs could be read.
    bool Start(uint64_t baseline_ticks);

    // The clock in 100 ns ticks at the counter that counter() reads, laying out the next segment when it is due.
    template <typename tCounter>
    uint64_t Read(tCounter counter)
    {
        uint64_t now = 0;
        const sSegment segment = Current(counter, now);
        if (__builtin_expect(now >= segment.qwDue, 0))
        {
            Lay_Out_Next(now);
        }
        return Fine_Ticks(segment, now) >> FRACTION;
    }
    // The same without laying out a segment, for tests.
    uint64_t Peek(uint64_t counter) const
    {
        uint64_t now = 0;
        const sSegment segment = Current([counter] { return counter; }, now);
        return Fine_Ticks(segment, now) >> FRACTION;
    }

    // The process's clock, calibrated on first use: null where the counter does not run at one rate, the same on
    // every core.
    static CCounter_Clock* Process()
    {
        static CCounter_Clock* const s_pClock = Make_Process_Clock();
        return s_pClock;
    }
    // The default clock now: the process's counter clock, or the kernel clock where there is none.
    static uint64_t Now() { return Now_By<false>(); }
    // The same, read only once every instruction before it is done. A time taken under a lock that orders records
    // needs it: the processor may otherwise read the counter ahead, before the lock is the thread's own, and so
    // earlier than the thread that held the lock before it. The fence costs about what the read does.
    static uint64_t Now_In_Turn() { return Now_By<true>(); }

private:
    template <bool in_turn>
    static uint64_t Now_By()
    {
#if defined(__x86_64__)
        CCounter_Clock* clock = Process();
        if (!clock)
        {
            return GetPerformanceCounter();
        }
        return clock->Read([] {
            if constexpr (in_turn)
            {
                _mm_lfence();
            }
            return __rdtsc();
        });
#else
        return GetPerformanceCounter();
#endif
    }
    // ticks (fine) = base + (counter - from) × scale / 2^SHIFT, for counters from `from` on.
    static constexpr uint32_t SHIFT = 32;
    struct sSegment
    {
        uint64_t qwPrior_From;
        uint64_t qwPrior_Base;
        uint64_t qwPrior_Scale;
        uint64_t qwFrom; // where this segment takes over from the prior one
        uint64_t qwBase;
        uint64_t qwScale;
        uint64_t qwDue; // the counter from which the next segment is laid out
    };
    // A published segment, written by one thread at a time and read under its version (odd while written).
    struct alignas(64) sScale
    {
        std::atomic<uint64_t> qwVersion{0};
        std::atomic<uint64_t> qwPrior_From{0};
        std::atomic<uint64_t> qwPrior_Base{0};
        std::atomic<uint64_t> qwPrior_Scale{0};
        std::atomic<uint64_t> qwFrom{0};
        std::atomic<uint64_t> qwBase{0};
        std::atomic<uint64_t> qwScale{0};
        std::atomic<uint64_t> qwDue{UINT64_MAX};
    };
    static constexpr uint32_t HISTORY = 16;

    // The current segment, and the counter read while it was current.
    template <typename tCounter>
    sSegment Current(tCounter counter, uint64_t& now) const
    {
        for (;;)
        {
            const sScale& scale = m_pScales[m_uCurrent.load(std::memory_order_acquire) & 1u];
            const uint64_t version = scale.qwVersion.load(std::memory_order_acquire);
            const sSegment segment = Load(scale);
            now = counter();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (!(version & 1u) && scale.qwVersion.load(std::memory_order_relaxed) == version)
            {
                return segment;
            }
            // A laggard that read a segment while it was rewritten reads again.
        }
    }
    static sSegment Load(const sScale& scale)
    {
        return sSegment{scale.qwPrior_From.load(std::memory_order_relaxed),
                        scale.qwPrior_Base.load(std::memory_order_relaxed),
                        scale.qwPrior_Scale.load(std::memory_order_relaxed),
                        scale.qwFrom.load(std::memory_order_relaxed),
                        scale.qwBase.load(std::memory_order_relaxed),
                        scale.qwScale.load(std::memory_order_relaxed),
                        scale.qwDue.load(std::memory_order_relaxed)};
    }
    static uint64_t Scaled(uint64_t delta, uint64_t scale)
    {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(delta) * scale) >> SHIFT);
    }
    static uint64_t Fine_Ticks(const sSegment& segment, uint64_t counter)
    {
        if (counter >= segment.qwFrom)
        {
            return segment.qwBase + Scaled(counter - segment.qwFrom, segment.qwScale);
        }
        return counter >= segment.qwPrior_From
                   ? segment.qwPrior_Base + Scaled(counter - segment.qwPrior_From, segment.qwPrior_Scale)
                   : segment.qwPrior_Base;
    }
    static CCounter_Clock* Make_Process_Clock();
    // The counts that span ticks at the current rate.
    uint64_t Counts(uint64_t ticks) const;
    // The scale (fine ticks per count × 2^SHIFT) from the oldest pair kept to this one.
    uint64_t Rate_To(const sPair& pair) const;
    __attribute__((noinline)) void Lay_Out_Next(uint64_t now);
    void Lay_Out(const sSegment& current, const sPair& pair);
    void Publish(const sSegment& segment);

    tRead_Pair m_pRead_Pair;
    void* m_pContext;
    std::atomic<uint32_t> m_uCurrent{0};
    sScale m_pScales[2];
    // The layer-out's own, under m_bBusy.
    alignas(64) std::atomic<bool> m_bBusy{false};
    sPair m_pHistory[HISTORY] = {};
    uint32_t m_uHistory = 0; // pairs kept, the oldest at m_uHistory % HISTORY once full
    uint64_t m_qwRate = 0;
};

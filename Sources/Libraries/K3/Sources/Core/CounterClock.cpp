// The counter clock's calibration: pairs of counter and kernel clock readings, and the segments laid out from them.
#include "CounterClock.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace
{
// A new segment takes over this long after its pair is read: far longer than a call takes between reading which
// segment is current and reading the counter, so no call reads the counter past a segment's start and scales it by
// the segment before (and the segment before stays the one every reader before the change used there).
constexpr uint64_t MARGIN_TICKS = 200; // 20 us
// Segments last from 1 ms at the start to 100 ms, as the span of the pairs behind the rate grows.
constexpr uint64_t PERIOD_MIN_TICKS = 10000;
constexpr uint64_t PERIOD_MAX_TICKS = 1000000;
// The first rate is taken over this many ticks.
constexpr uint64_t START_BASELINE_TICKS = 2000; // 200 us
// A start that can't read pairs close together for this long gives up (the kernel clock is then the default).
constexpr uint64_t START_LIMIT_TICKS = 100000; // 10 ms
// A pair whose two kernel reads are further apart than this is read again, at most PAIR_ATTEMPTS times.
constexpr uint64_t PAIR_SPREAD_NS = 1000;
constexpr uint32_t PAIR_ATTEMPTS = 8;

uint64_t Nanoseconds(const timespec& at)
{
    return static_cast<uint64_t>(at.tv_sec) * 1000000000u + static_cast<uint64_t>(at.tv_nsec);
}

// Nanoseconds in 100 ns ticks with FRACTION bits below the tick.
uint64_t Fine_Ticks_Of(uint64_t ns)
{
    return ((ns / 100) << CCounter_Clock::FRACTION) + (((ns % 100) << CCounter_Clock::FRACTION) / 100);
}

#if defined(__x86_64__)
bool Read_Process_Pair(CCounter_Clock::sPair& pair, void*)
{
    for (uint32_t attempt = 0; attempt < PAIR_ATTEMPTS; ++attempt)
    {
        timespec before{};
        timespec after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        _mm_lfence();
        const uint64_t counter = __rdtsc();
        _mm_lfence();
        clock_gettime(CLOCK_MONOTONIC, &after);
        const uint64_t from = Nanoseconds(before);
        const uint64_t to = Nanoseconds(after);
        if (to >= from && to - from <= PAIR_SPREAD_NS)
        {
            pair.qwCounter = counter;
            pair.qwTicks = Fine_Ticks_Of(from + (to - from) / 2);
            return true;
        }
    }
    return false;
}

// The counter runs at one rate whatever the core's speed or sleep, and the kernel keeps its own clock on it (which
// it does only when the counters of all cores agree).
bool Counter_Is_Steady()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) || !(edx & (1u << 8)))
    {
        return false;
    }
    FILE* file = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
    if (!file)
    {
        return false;
    }
    char source[64] = {};
    const bool read = fgets(source, sizeof(source), file) != nullptr;
    fclose(file);
    source[strcspn(source, "\n")] = 0;
    return read && (strcmp(source, "tsc") == 0 || strcmp(source, "kvm-clock") == 0);
}

CCounter_Clock* g_pProcess_Clock = nullptr;
#endif
} // namespace

CCounter_Clock* CCounter_Clock::Make_Process_Clock()
{
#if defined(__x86_64__)
    if (!Counter_Is_Steady())
    {
        return nullptr;
    }
    // Never destroyed: threads may read the clock while the process exits.
    alignas(CCounter_Clock) static unsigned char s_pStorage[sizeof(CCounter_Clock)];
    auto* clock = new (s_pStorage) CCounter_Clock(Read_Process_Pair, nullptr);
    if (!clock->Start(START_BASELINE_TICKS))
    {
        return nullptr;
    }
    g_pProcess_Clock = clock;
    // A child forked while a thread laid out a segment has no such thread.
    pthread_atfork(nullptr, nullptr, [] { g_pProcess_Clock->m_bBusy.store(false, std::memory_order_relaxed); });
    return clock;
#else
    return nullptr;
#endif
}

bool CCounter_Clock::Start(uint64_t baseline_ticks)
{
    sPair first{};
    sPair last{};
    const uint64_t limit = GetPerformanceCounter() + START_LIMIT_TICKS;
    while (!m_pRead_Pair(first, m_pContext))
    {
        if (GetPerformanceCounter() > limit)
        {
            return false;
        }
    }
    do
    {
        if (GetPerformanceCounter() > limit)
        {
            return false;
        }
    } while (!m_pRead_Pair(last, m_pContext) || last.qwTicks < first.qwTicks + baseline_ticks * ONE_TICK ||
             last.qwCounter <= first.qwCounter);
    m_pHistory[0] = first;
    m_uHistory = 1;
    m_qwRate = Rate_To(last);
    m_pHistory[1] = last;
    m_uHistory = 2;
    if (!m_qwRate)
    {
        return false;
    }
    Publish(sSegment{last.qwCounter, last.qwTicks, m_qwRate, last.qwCounter, last.qwTicks, m_qwRate,
                     last.qwCounter + Counts(PERIOD_MIN_TICKS)});
    return true;
}

uint64_t CCounter_Clock::Counts(uint64_t ticks) const
{
    const unsigned __int128 counts = (static_cast<unsigned __int128>(ticks * ONE_TICK) << SHIFT) / m_qwRate;
    return counts > UINT64_MAX / 4 ? UINT64_MAX / 4 : static_cast<uint64_t>(counts);
}

uint64_t CCounter_Clock::Rate_To(const sPair& pair) const
{
    const sPair& oldest = m_pHistory[m_uHistory < HISTORY ? 0 : m_uHistory % HISTORY];
    if (pair.qwCounter <= oldest.qwCounter || pair.qwTicks <= oldest.qwTicks)
    {
        return m_qwRate;
    }
    const unsigned __int128 rate = (static_cast<unsigned __int128>(pair.qwTicks - oldest.qwTicks) << SHIFT) /
                                   (pair.qwCounter - oldest.qwCounter);
    return rate > UINT64_MAX || rate == 0 ? m_qwRate : static_cast<uint64_t>(rate);
}

void CCounter_Clock::Lay_Out_Next(uint64_t now)
{
    if (m_bBusy.exchange(true, std::memory_order_acquire))
    {
        return; // another call lays it out
    }
    sSegment current = Load(m_pScales[m_uCurrent.load(std::memory_order_relaxed) & 1u]);
    if (now >= current.qwDue)
    {
        sPair pair{};
        if (m_pRead_Pair(pair, m_pContext) && pair.qwCounter >= now)
        {
            Lay_Out(current, pair);
        }
        else
        {
            // The current segment goes on, and the calls try again a little later rather than at once.
            current.qwDue = now + Counts(PERIOD_MIN_TICKS);
            Publish(current);
        }
    }
    m_bBusy.store(false, std::memory_order_release);
}

void CCounter_Clock::Lay_Out(const sSegment& current, const sPair& pair)
{
    const uint64_t rate = Rate_To(pair);
    m_qwRate = rate;
    m_pHistory[m_uHistory % HISTORY] = pair;
    ++m_uHistory;
    const sPair& oldest = m_pHistory[m_uHistory < HISTORY ? 0 : m_uHistory % HISTORY];
    const uint64_t span = (pair.qwTicks - oldest.qwTicks) / ONE_TICK;
    const uint64_t period_ticks = std::min(std::max(span, PERIOD_MIN_TICKS), PERIOD_MAX_TICKS);
    const uint64_t period = std::max<uint64_t>(Counts(period_ticks), 1);
    const uint64_t from = pair.qwCounter + Counts(MARGIN_TICKS);
    // The new segment continues the current one, or starts where the kernel clock is if that ran ahead; and it aims
    // at where the kernel clock will be when it ends (at half the rate at least, when the current one ran ahead).
    const uint64_t kernel_from = pair.qwTicks + Scaled(from - pair.qwCounter, rate);
    const uint64_t base = std::max(Fine_Ticks(current, from), kernel_from);
    const uint64_t kernel_end = kernel_from + Scaled(period, rate);
    const uint64_t aim = kernel_end > base ? static_cast<uint64_t>(
                                                 (static_cast<unsigned __int128>(kernel_end - base) << SHIFT) / period)
                                           : 0;
    const uint64_t scale = std::min(std::max(aim, rate / 2), rate);
    Publish(sSegment{current.qwFrom, current.qwBase, current.qwScale, from, base, scale, from + period});
}

void CCounter_Clock::Publish(const sSegment& segment)
{
    const uint32_t next = (m_uCurrent.load(std::memory_order_relaxed) + 1u) & 1u;
    sScale& scale = m_pScales[next];
    // Odd while written, and new each time (a fork may have left it odd).
    const uint64_t writing = (scale.qwVersion.load(std::memory_order_relaxed) | 1u) + 2u;
    scale.qwVersion.store(writing, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    scale.qwPrior_From.store(segment.qwPrior_From, std::memory_order_relaxed);
    scale.qwPrior_Base.store(segment.qwPrior_Base, std::memory_order_relaxed);
    scale.qwPrior_Scale.store(segment.qwPrior_Scale, std::memory_order_relaxed);
    scale.qwFrom.store(segment.qwFrom, std::memory_order_relaxed);
    scale.qwBase.store(segment.qwBase, std::memory_order_relaxed);
    scale.qwScale.store(segment.qwScale, std::memory_order_relaxed);
    scale.qwDue.store(segment.qwDue, std::memory_order_relaxed);
    scale.qwVersion.store(writing + 1u, std::memory_order_release);
    m_uCurrent.store(next, std::memory_order_release);
}

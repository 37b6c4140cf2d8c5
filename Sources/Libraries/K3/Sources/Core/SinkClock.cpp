// A sink's clock and the verdict of every wait for the sink.
#include "SinkClock.h"

#include <cstdint>

namespace
{
// The later of two ticks of the millisecond tick count, which wraps.
uint32_t Later_Tick(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(b - a) > 0 ? b : a;
}
} // namespace

CSink_Clock::CSink_Clock(uint32_t now) : m_uProgress_At(now), m_uEnding_Since(now)
{
}

void CSink_Clock::Taken(uint32_t now)
{
    if (!m_uPending.load(std::memory_order_relaxed) && !m_uPending.exchange(1, std::memory_order_acq_rel))
    {
        m_uProgress_At.store(now, std::memory_order_release);
    }
}

void CSink_Clock::Confirmed(bool all, uint32_t now)
{
    m_uProgress_At.store(now, std::memory_order_release);
    if (all)
    {
        m_uPending.store(0, std::memory_order_release);
    }
}

void CSink_Clock::Begin_Release(uint32_t now)
{
    m_uEnding_Since.store(now, std::memory_order_release);
    m_uReleasing.store(1, std::memory_order_release);
}

void CSink_Clock::Begin_Close(uint32_t now)
{
    if (Releasing())
    {
        return;
    }
    if (m_uGave_Up.load(std::memory_order_acquire) &&
        m_uGave_Up_Progress.load(std::memory_order_acquire) == Progress_At())
    {
        return;
    }
    m_uGave_Up.store(0, std::memory_order_release);
    m_uEnding_Since.store(now, std::memory_order_release);
}

uint32_t CSink_Clock::Left(uint32_t now) const
{
    const uint32_t since = Later_Tick(Progress_At(), Ending_Since());
    const uint32_t spent = GetTickInterval(since, now);
    const uint32_t timeout = Exit_Timeout();
    // A start read after now (another thread began an ending meanwhile) has spent nothing yet.
    if (static_cast<int32_t>(spent) < 0)
    {
        return timeout + 1;
    }
    return spent > timeout ? 0 : timeout - spent + 1;
}

CSink_Clock::eVerdict CSink_Clock::Verdict(bool pending, bool ending, uint32_t now)
{
    if (!pending)
    {
        return eDone;
    }
    m_uAsked.fetch_add(1, std::memory_order_relaxed);
    // A waiter that holds something the clock did not know of yet starts it.
    Taken(now);
    if (Failed())
    {
        return eGive_Up;
    }
    if (!ending)
    {
        return eWait;
    }
    if (Left(now))
    {
        return eWait;
    }
    // The next close that begins before anything is confirmed gives up at once too.
    m_uGave_Up_Progress.store(Progress_At(), std::memory_order_release);
    m_uGave_Up.store(1, std::memory_order_release);
    return eGive_Up;
}

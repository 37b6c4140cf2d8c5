// A sink's clock and the verdict of every wait for the sink.
#include "SinkClock.h"

#include "Shared/Clock.h"

CSink_Clock::CSink_Clock() : m_uProgress_At(GetTickCount())
{
}

void CSink_Clock::Taken()
{
    if (!m_uPending.load(std::memory_order_relaxed) && !m_uPending.exchange(1, std::memory_order_acq_rel))
    {
        m_uProgress_At.store(GetTickCount(), std::memory_order_release);
    }
}

void CSink_Clock::Confirmed(bool all)
{
    m_uProgress_At.store(GetTickCount(), std::memory_order_release);
    if (all)
    {
        m_uPending.store(0, std::memory_order_release);
    }
}

uint32_t CSink_Clock::Left(uint32_t now) const
{
    const uint32_t spent = GetTickInterval(Progress_At(), now);
    const uint32_t timeout = Exit_Timeout();
    return spent > timeout ? 0 : timeout - spent + 1;
}

CSink_Clock::eVerdict CSink_Clock::Verdict(bool pending, bool ending)
{
    if (!pending)
    {
        return eDone;
    }
    m_uAsked.fetch_add(1, std::memory_order_relaxed);
    // A waiter that holds something the clock did not know of yet starts it.
    Taken();
    if (Failed())
    {
        return eGive_Up;
    }
    if (!ending)
    {
        return eWait;
    }
    return Left(GetTickCount()) ? eWait : eGive_Up;
}

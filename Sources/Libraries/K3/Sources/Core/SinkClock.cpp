// A sink's clock and the verdict of the exit's wait.
#include "SinkClock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

CSink_Clock::CSink_Clock(uint64_t now) : m_qwProgress_At(now)
{
}

void CSink_Clock::Taken(uint64_t now)
{
    if (!m_uPending.load(std::memory_order_relaxed) && !m_uPending.exchange(1, std::memory_order_acq_rel))
    {
        m_qwProgress_At.store(now, std::memory_order_release);
    }
}

void CSink_Clock::Confirmed(bool all, uint64_t now)
{
    m_qwProgress_At.store(now, std::memory_order_release);
    if (all)
    {
        m_uPending.store(0, std::memory_order_release);
    }
}

void CSink_Clock::Begin_Exit(uint64_t now)
{
    m_qwExit_Since.store(now, std::memory_order_release);
    m_uExiting.store(1, std::memory_order_release);
}

uint64_t CSink_Clock::Left(uint64_t now) const
{
    const uint64_t timeout = Exit_Timeout();
    if (!Exiting())
    {
        return timeout + 1;
    }
    const uint64_t since = std::max(Progress_At(), Exit_Since());
    // A start read after now (another thread moved it meanwhile) has spent nothing yet.
    const uint64_t spent = now > since ? now - since : 0;
    return spent > timeout ? 0 : timeout - spent + 1;
}

CSink_Clock::eVerdict CSink_Clock::Verdict(bool pending, uint64_t now)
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
    if (!Exiting() || Left(now))
    {
        return eWait;
    }
    return eGive_Up;
}

uint64_t CSink_Clock::Exit_Bound() const
{
    if (!Exiting())
    {
        return UINT64_MAX;
    }
    return std::max(Progress_At(), Exit_Since()) + Exit_Timeout() + Exit_Margin();
}

bool CSink_Clock::Join_Within_Exit(pthread_t thread, uint64_t told, void** result) const
{
    const uint64_t least = told + TOLD_MARGIN_MS;
    for (;;)
    {
        // A tenth of a second at a time: the bound moves with each confirmation the thread still brings in.
        const uint64_t now = Now();
        const uint64_t until = std::min(std::max(Exit_Bound(), least), now + 100);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        const uint64_t nanoseconds =
            static_cast<uint64_t>(deadline.tv_nsec) + (until > now ? until - now : 0) * 1000000u;
        deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000u);
        deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
        const int joined = pthread_timedjoin_np(thread, result, &deadline);
        if (joined != ETIMEDOUT)
        {
            return joined == 0;
        }
        if (Now() >= std::max(Exit_Bound(), least))
        {
            return false;
        }
    }
}

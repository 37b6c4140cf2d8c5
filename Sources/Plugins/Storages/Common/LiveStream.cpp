// The write-out timing and the end of a stored stream being written.
#include "LiveStream.h"

#include <time.h>

uint64_t CLiveStream::Now_Ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void CLiveStream::Flush_If_Due()
{
    if (!Live() || !m_bDirty.load() || Now_Ms() - m_qwLastFlush.load() < FLUSH_PERIOD_MS)
    {
        return;
    }
    std::unique_lock<std::mutex> guard(m_cWrite, std::try_to_lock);
    if (guard.owns_lock() && !m_bFinished && m_bDirty.load())
    {
        Flush_All();
    }
}

void CLiveStream::Add_Lost(uint64_t records)
{
    m_qwLost.fetch_add(records);
    m_bDirty.store(true);
}

void CLiveStream::Finish(bool clean)
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished)
    {
        return;
    }
    m_bFinished = true;
    m_sHead.dwFinished = clean ? 1 : 0;
    Flush_All();
    m_bLive.store(false, std::memory_order_release);
}

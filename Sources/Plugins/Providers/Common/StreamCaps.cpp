// The bounds on a provider's streams.
#include "StreamCaps.h"

#include "K3LiveStream.h"

CStreamCaps::CStreamCaps(CProviderLog* log, tClock clock) : m_log(log), m_clock(std::move(clock))
{
    if (!m_clock)
    {
        m_clock = &K3_Monotonic_Ms;
    }
}

void CStreamCaps::Set_Limits(uint32_t total, uint32_t perSource, uint64_t lingerMs)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_total = total ? total : m_total;
    m_perSource = perSource ? perSource : m_perSource;
    m_lingerMs = lingerMs;
}

void CStreamCaps::Free(const std::string& source)
{
    auto found = m_bySource.find(source);
    if (found == m_bySource.end())
    {
        return;
    }
    if (--found->second == 0)
    {
        m_bySource.erase(found);
    }
    m_held--;
}

void CStreamCaps::Expire(uint64_t now)
{
    while (!m_left.empty() && now - m_left.front().at >= m_lingerMs)
    {
        Free(m_left.front().source);
        m_left.pop_front();
    }
}

bool CStreamCaps::Admit(const std::string& source)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Expire(m_clock());
    auto found = m_bySource.find(source);
    const uint32_t mine = found == m_bySource.end() ? 0 : found->second;
    if (m_held < m_total && mine < m_perSource)
    {
        m_bySource[source] = mine + 1;
        m_held++;
        return true;
    }
    m_refused++;
    const uint64_t count = ++m_refusedBySource[source];
    if (count == 1 || count % 1000 == 0)
    {
        if (mine >= m_perSource)
        {
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                         "New stream from {%s} refused: it has %u streams, the most one source may have "
                         "(%llu refused from it so far)",
                         source.c_str(), mine, static_cast<unsigned long long>(count));
        }
        else
        {
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                         "New stream from {%s} refused: the server has %u streams, the most it keeps "
                         "(%llu refused from that source so far)",
                         source.c_str(), m_held, static_cast<unsigned long long>(count));
        }
    }
    // The map of refusals is itself bounded: the counts of the oldest sources go when it grows large.
    if (m_refusedBySource.size() > 4 * size_t{m_total})
    {
        m_refusedBySource.clear();
    }
    return false;
}

void CStreamCaps::Leave(const std::string& source)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_lingerMs == 0)
    {
        Free(source);
        return;
    }
    m_left.push_back(sLeft{m_clock(), source});
    Expire(m_clock());
}

uint64_t CStreamCaps::Get_Refused()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_refused;
}

uint32_t CStreamCaps::Get_Held()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Expire(m_clock());
    return m_held;
}

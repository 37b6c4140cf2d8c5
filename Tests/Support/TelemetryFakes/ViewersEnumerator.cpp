/*
 * The viewers enumerator fake's methods: a mutex-guarded list of viewer pointers the test adds and
 * removes, with a counter for each interface method.
 */
#include "ViewersEnumerator.h"

#include <algorithm>

void CFakeViewersEnumerator::Add(Tz::IViewer* viewer)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cViewers.push_back(viewer);
}

void CFakeViewersEnumerator::Remove(Tz::IViewer* viewer)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    // Every entry of that viewer goes, so one added twice is removed entirely.
    m_cViewers.erase(std::remove(m_cViewers.begin(), m_cViewers.end(), viewer), m_cViewers.end());
}

unsigned int CFakeViewersEnumerator::GetViewersCount()
{
    m_qwCount_Calls++;
    std::lock_guard<std::mutex> guard(m_cMutex);
    return static_cast<unsigned int>(m_cViewers.size());
}

Tz::IViewer* CFakeViewersEnumerator::GetViewer(unsigned int index)
{
    m_qwGet_Calls++;
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (index >= m_cViewers.size())
    {
        return nullptr;
    }
    // The caller gets one reference.
    m_cViewers[index]->Add_Ref();
    return m_cViewers[index];
}

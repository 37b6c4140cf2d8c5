// The bounds on a provider's streams.
#include "StreamCaps.h"

#include <algorithm>
#include <iterator>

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

uint64_t CStreamCaps::Linger_Ms()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lingerMs;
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
    while (!m_left.empty() && now - m_left.begin()->first.first >= m_lingerMs)
    {
        Free_Left(m_left.begin());
    }
}

void CStreamCaps::Add_Left(const std::string& source, uint64_t sender, bool said)
{
    const tLeftKey key{m_clock(), ++m_leftSerial};
    m_left.emplace(key, sLeft{source, sender, said});
    if (said)
    {
        m_said[source][sender].insert(key);
    }
}

void CStreamCaps::Free_Left(std::map<tLeftKey, sLeft>::iterator left)
{
    const sLeft& entry = left->second;
    auto bySource = entry.said ? m_said.find(entry.source) : m_said.end();
    if (bySource != m_said.end())
    {
        auto bySender = bySource->second.find(entry.sender);
        if (bySender != bySource->second.end())
        {
            bySender->second.erase(left->first);
            if (bySender->second.empty())
            {
                bySource->second.erase(bySender);
            }
        }
        if (bySource->second.empty())
        {
            m_said.erase(bySource);
        }
    }
    Free(entry.source);
    m_left.erase(left);
}

bool CStreamCaps::Take_Said(const std::string* source, uint64_t sender)
{
    // A sender has one source, so at most one sender and one source are passed over: the search costs a few steps.
    auto bySource = source ? m_said.find(*source) : m_said.begin();
    for (; bySource != m_said.end(); ++bySource)
    {
        for (auto& bySender : bySource->second)
        {
            if (bySender.first != sender)
            {
                Free_Left(m_left.find(*bySender.second.begin()));
                return true;
            }
        }
        if (source)
        {
            break;
        }
    }
    return false;
}

bool CStreamCaps::Has_Room(const std::string& source, uint32_t& mine)
{
    auto found = m_bySource.find(source);
    mine = found == m_bySource.end() ? 0 : found->second;
    return m_held < m_total && mine < m_perSource;
}

void CStreamCaps::Refuse(const std::string& source, uint32_t mine, uint64_t now)
{
    m_refused++;
    sRefusals& refusals = m_refusedBySource[source];
    const uint64_t count = ++refusals.count;
    // The running count goes to the log at least every 10 s while refusals go on.
    if (count == 1 || count % 1000 == 0 || now - refusals.loggedAt >= REFUSAL_LOG_MS)
    {
        refusals.loggedAt = now;
        if (mine == RATE)
        {
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                         "New stream from {%s} refused: it started new streams faster than %u in %llu ms, the most "
                         "one source may start (%llu refused from it so far, %llu in all)",
                         source.c_str(), m_perSource, static_cast<unsigned long long>(m_lingerMs),
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(m_refused));
        }
        else if (mine >= m_perSource)
        {
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                         "New stream from {%s} refused: it has %u streams, the most one source may have, all "
                         "sending or just ended (%llu refused from it so far, %llu in all)",
                         source.c_str(), mine, static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(m_refused));
        }
        else
        {
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                         "New stream from {%s} refused: the server has %u streams, the most it keeps, all sending "
                         "or just ended (%llu refused from that source so far, %llu in all)",
                         source.c_str(), m_held, static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(m_refused));
        }
    }
    // The map of refusals is itself bounded: the counts of the oldest sources go when it grows large.
    if (m_refusedBySource.size() > 4 * size_t{m_total})
    {
        m_refusedBySource.clear();
    }
}

bool CStreamCaps::Admit(const std::string& source)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint64_t now = m_clock();
    Expire(now);
    uint32_t mine = 0;
    if (Has_Room(source, mine))
    {
        m_bySource[source] = mine + 1;
        m_held++;
        return true;
    }
    Refuse(source, mine, now);
    return false;
}

void CStreamCaps::Order(CPlace* place, bool in)
{
    const auto key = std::make_pair(std::make_pair(place->m_keyed, place->m_serial), place);
    if (in)
    {
        m_order.insert(key);
        m_orderBySource[place->m_source].insert(key);
        return;
    }
    m_order.erase(key);
    auto found = m_orderBySource.find(place->m_source);
    if (found != m_orderBySource.end())
    {
        found->second.erase(key);
        if (found->second.empty())
        {
            m_orderBySource.erase(found);
        }
    }
}

CStreamCaps::CPlace* CStreamCaps::Silent_Longest(tOrder& order)
{
    while (!order.empty())
    {
        CPlace* place = order.begin()->second;
        const uint64_t active = place->m_lastActive.load(std::memory_order_relaxed);
        if (active <= place->m_keyed)
        {
            return place;
        }
        // It sent since it was placed: it moves to where it belongs now. A place moves at most once for each time
        // its stream sent, so the search costs no more than the sending did. The new key goes in before the old one
        // goes: a source's set that held only this place never empties, so it is not dropped while order is it.
        const auto old = std::make_pair(std::make_pair(place->m_keyed, place->m_serial), place);
        place->m_keyed = active;
        Order(place, true);
        m_order.erase(old);
        m_orderBySource[place->m_source].erase(old);
    }
    return nullptr;
}

bool CStreamCaps::Within_Rate(const std::string& source, uint64_t now)
{
    auto found = m_rates.find(source);
    if (m_lingerMs == 0 || found == m_rates.end())
    {
        return true;
    }
    sRate& rate = found->second;
    const uint64_t elapsed = now > rate.at ? now - rate.at : 0;
    const uint64_t paid = elapsed >= rate.debt / m_perSource + 1 ? rate.debt : elapsed * m_perSource;
    rate.debt -= std::min(paid, rate.debt);
    rate.at = std::max(now, rate.at);
    if (rate.debt == 0)
    {
        m_rates.erase(found);
        return true;
    }
    // A burst of twice the bound: as many as the linger let a source start when its places had just turned over.
    return rate.debt + m_lingerMs <= 2 * uint64_t{m_perSource} * m_lingerMs;
}

void CStreamCaps::Spend(const std::string& source, uint64_t now)
{
    if (m_lingerMs == 0)
    {
        return;
    }
    // The sources that owe nothing any more go when the map has grown large: it holds no more than the sources
    // that started streams within the last two linger times or so. The next sweep waits until it has doubled, so
    // that sweeping costs a few steps for each source added.
    if (m_rates.size() >= m_ratesSweepAt && m_rates.find(source) == m_rates.end())
    {
        for (auto it = m_rates.begin(); it != m_rates.end();)
        {
            const uint64_t elapsed = now > it->second.at ? now - it->second.at : 0;
            it = elapsed >= it->second.debt / m_perSource + 1 ? m_rates.erase(it) : std::next(it);
        }
        m_ratesSweepAt = std::max(4 * size_t{m_total}, 2 * m_rates.size());
    }
    sRate& rate = m_rates[source];
    rate.debt += m_lingerMs;
    rate.at = std::max(now, rate.at);
}

CStreamCaps::tPlace CStreamCaps::Admit_Yielding(const std::string& source, tYield yield, bool counted,
                                                uint64_t sender)
{
    tYield yielded;
    tPlace place;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint64_t now = m_clock();
        Expire(now);
        uint32_t mine = 0;
        if (!Within_Rate(source, now))
        {
            if (counted)
            {
                m_refusedRate++;
                Refuse(source, RATE, now);
            }
            return nullptr;
        }
        // A place another sender's ended stream still holds goes first, to a stream refused before: nobody waits
        // for it, and it waited. A new stream waits for the linger like any other, so that connections of one
        // source cannot pass places to each other without it.
        if (!Has_Room(source, mine) && !counted && Take_Said(mine >= m_perSource ? &source : nullptr, sender))
        {
            Has_Room(source, mine);
        }
        else if (!Has_Room(source, mine))
        {
            // The source's own silent stream when the source is full, else anyone's.
            CPlace* victim = nullptr;
            if (mine >= m_perSource)
            {
                auto own = m_orderBySource.find(source);
                victim = own == m_orderBySource.end() ? nullptr : Silent_Longest(own->second);
            }
            else
            {
                victim = Silent_Longest(m_order);
            }
            const uint64_t active = victim ? victim->m_lastActive.load(std::memory_order_relaxed) : now;
            if (!victim || active >= now || now - active < m_lingerMs)
            {
                if (counted)
                {
                    Refuse(source, mine, now);
                }
                return nullptr;
            }
            Order(victim, false);
            victim->m_live = false;
            Free(victim->m_source);
            yielded = std::move(victim->m_yield);
            victim->m_yield = nullptr;
            m_yielded++;
            Has_Room(source, mine);
        }
        m_bySource[source] = mine + 1;
        m_held++;
        Spend(source, now);
        place = std::make_shared<CPlace>();
        place->m_source = source;
        place->m_lastActive.store(now, std::memory_order_relaxed);
        place->m_keyed = now;
        place->m_serial = ++m_serial;
        place->m_sender = sender;
        place->m_live = true;
        place->m_yield = std::move(yield);
        Order(place.get(), true);
    }
    // Outside the lock: the old stream's owner ends it, and may call Leave for other streams meanwhile.
    if (yielded)
    {
        yielded();
    }
    return place;
}

bool CStreamCaps::Unplace(CPlace* place)
{
    // A place given to another stream, given back or left was freed then.
    if (!place || !place->m_live)
    {
        return false;
    }
    place->m_live = false;
    place->m_yield = nullptr;
    Order(place, false);
    return true;
}

void CStreamCaps::Leave(const tPlace& place, bool said)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Unplace(place.get()))
    {
        Leave_Locked(place->m_source, place->m_sender, said);
    }
}

void CStreamCaps::Give_Back(const tPlace& place)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Unplace(place.get()))
    {
        return;
    }
    Free(place->m_source);
    auto rate = m_rates.find(place->m_source);
    if (rate != m_rates.end())
    {
        rate->second.debt -= std::min(m_lingerMs, rate->second.debt);
        if (rate->second.debt == 0)
        {
            m_rates.erase(rate);
        }
    }
}

void CStreamCaps::Leave(const std::string& source)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Leave_Locked(source, 0, false);
}

void CStreamCaps::Leave_Locked(const std::string& source, uint64_t sender, bool said)
{
    if (m_lingerMs == 0)
    {
        Free(source);
        return;
    }
    Add_Left(source, sender, said);
    Expire(m_clock());
}

uint64_t CStreamCaps::Get_Refused()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_refused;
}

uint64_t CStreamCaps::Get_Refused_Rate()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_refusedRate;
}

uint64_t CStreamCaps::Get_Yielded()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_yielded;
}

uint32_t CStreamCaps::Get_Held()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Expire(m_clock());
    return m_held;
}

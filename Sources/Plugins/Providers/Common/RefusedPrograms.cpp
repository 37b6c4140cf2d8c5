// The programs refused, counted once each.
#include "RefusedPrograms.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include <netinet/in.h>
#include <sys/socket.h>

std::string CRefusedPrograms::Program_Key(const Tz::stStreamInfo& info)
{
    // The address alone, an IPv4 one mapped into IPv6 as the plain IPv4 one: the same host either way.
    uint8_t address[16] = {};
    uint8_t family = 0;
    if (info.sAddress.ss_family == AF_INET)
    {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &info.sAddress, sizeof(ipv4));
        std::memcpy(address, &ipv4.sin_addr, sizeof(ipv4.sin_addr));
        family = 4;
    }
    else if (info.sAddress.ss_family == AF_INET6)
    {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &info.sAddress, sizeof(ipv6));
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr);
        std::memcpy(address, mapped ? &ipv6.sin6_addr.s6_addr[12] : ipv6.sin6_addr.s6_addr, mapped ? 4 : 16);
        family = mapped ? 4 : 6;
    }
    std::string key(1 + sizeof(address) + sizeof(info.dwProcessId) + sizeof(info.sProcessTime), '\0');
    size_t at = 0;
    key[at++] = static_cast<char>(family);
    std::memcpy(&key[at], address, sizeof(address));
    at += sizeof(address);
    std::memcpy(&key[at], &info.dwProcessId, sizeof(info.dwProcessId));
    at += sizeof(info.dwProcessId);
    std::memcpy(&key[at], &info.sProcessTime, sizeof(info.sProcessTime));
    return key;
}

bool CRefusedPrograms::Note(const Tz::stStreamInfo& info)
{
    // The steady clock's milliseconds, so the QUIET_MS comparison is unaffected by changes to the
    // wall clock.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return Note(info, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

bool CRefusedPrograms::Note(const Tz::stStreamInfo& info, uint64_t nowMs, bool shutOut)
{
    // Every call counts as an attempt, whether the program is new, known or finds no place.
    m_attempts.fetch_add(1, std::memory_order_relaxed);
    std::string key = Program_Key(info);
    const auto known = m_known.find(key);
    if (known != m_known.end())
    {
        sProgram& program = *known->second;
        program.last = nowMs;
        // A program is counted shut out once, at its first shut-out refusal, however many follow.
        if (shutOut && !program.shutOut)
        {
            program.shutOut = true;
            m_shutOut.fetch_add(1, std::memory_order_relaxed);
        }
        // splice moves the node to the back without invalidating the iterator the map holds,
        // keeping the list ordered by last refusal.
        m_order.splice(m_order.end(), m_order, known->second);
        return false;
    }
    if (m_known.size() >= m_remembered)
    {
        // Every place is held by a program that may still be asking: whose this attempt is cannot be told.
        if (nowMs - std::min(nowMs, m_order.front().last) < QUIET_MS)
        {
            m_unremembered.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // Found before it goes: the key is the node's own.
        const auto oldest = m_known.find(*m_order.front().key);
        m_order.pop_front();
        m_known.erase(oldest);
    }
    // The map entry is made first with a placeholder iterator: the list node then points at the
    // map's own key, which stays put while the entry lives.
    const auto placed = m_known.emplace(std::move(key), m_order.end()).first;
    placed->second = m_order.insert(m_order.end(), sProgram{&placed->first, nowMs, shutOut});
    m_programs.fetch_add(1, std::memory_order_relaxed);
    if (shutOut)
    {
        m_shutOut.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

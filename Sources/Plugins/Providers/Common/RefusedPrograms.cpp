// The programs refused, counted once each.
#include "RefusedPrograms.h"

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
    m_attempts.fetch_add(1, std::memory_order_relaxed);
    auto placed = m_known.emplace(Program_Key(info), m_order.end());
    if (!placed.second)
    {
        m_order.splice(m_order.end(), m_order, placed.first->second);
        return false;
    }
    placed.first->second = m_order.insert(m_order.end(), &placed.first->first);
    if (m_known.size() > m_remembered)
    {
        // Found before it goes: the key is the node's own.
        const auto oldest = m_known.find(*m_order.front());
        m_order.pop_front();
        m_known.erase(oldest);
    }
    m_programs.fetch_add(1, std::memory_order_relaxed);
    return true;
}

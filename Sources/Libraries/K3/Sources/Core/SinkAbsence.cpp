// The process's table of server absences.
#include "SinkAbsence.h"

#include <cstring>
#include <mutex>

namespace
{
// KEY_MAX counts the terminator, so a key must be shorter than it to be stored.
constexpr size_t SERVERS_MAX = 64;
constexpr size_t KEY_MAX = 80;

struct sServer
{
    char key[KEY_MAX];
    CSink_Absence absence;
};

std::mutex g_cServers_Mutex;
sServer g_pServers[SERVERS_MAX];
// Entries are only ever added, never removed, so each returned pointer stays valid for the life of
// the process.
size_t g_uServers = 0;
} // namespace

CSink_Absence* CSink_Absence::Of_Server(const char* key)
{
    if (!key || strlen(key) >= KEY_MAX)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_cServers_Mutex);
    for (size_t i = 0; i < g_uServers; ++i)
    {
        if (strcmp(g_pServers[i].key, key) == 0)
        {
            return &g_pServers[i].absence;
        }
    }
    if (g_uServers == SERVERS_MAX)
    {
        return nullptr;
    }
    sServer& server = g_pServers[g_uServers++];
    strcpy(server.key, key);
    return &server.absence;
}

uint32_t CSink_Absence::Found_Away(uint32_t now)
{
    uint64_t since = 0;
    // Only the first finder swaps 0 for MARK | now; later callers get the stored tick from the low
    // 32 bits.
    if (m_qwSince.compare_exchange_strong(since, MARK | now, std::memory_order_acq_rel))
    {
        return now;
    }
    return static_cast<uint32_t>(since);
}

bool CSink_Absence::Over(uint32_t now, uint32_t wait_ms) const
{
    const uint64_t since = m_qwSince.load(std::memory_order_acquire);
    // The subtraction wraps in 32 bits: since 0xFFFFFFF0 and now 0x10 give 0x20 elapsed.
    return since && now - static_cast<uint32_t>(since) > wait_ms;
}

// The descriptors a process may still open under its soft open-file limit. The window keeps a reserve of them for
// its dialogs, viewers, hand-overs and stored streams: what receives streams stops taking descriptors while fewer
// than that are free, and a viewer opens only while a smaller reserve is left.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <sys/resource.h>

namespace Descriptors
{
// Left free by the providers and storages for the window, whatever the senders do.
constexpr size_t WINDOW_RESERVE = 64;

struct sCount
{
    size_t free = 0;    // descriptors the process may still open
    size_t limit = 0;   // its soft open-file limit; 0 when it has none or it cannot be read
};

// What the process may still open now. Reads /proc/self/fd: a process out of descriptors cannot open even that and
// gets free 0; one without /proc is taken to have room.
inline sCount Count()
{
    sCount count;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    {
        count.free = static_cast<size_t>(-1);
        return count;
    }
    count.limit = static_cast<size_t>(limit.rlim_cur);
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
    {
        count.free = errno == EMFILE || errno == ENFILE ? 0 : count.limit;
        return count;
    }
    size_t open = 0;
    while (const dirent* entry = readdir(folder))
    {
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(folder);
    open = open > 0 ? open - 1 : 0;   // the listing's own
    count.free = open < count.limit ? count.limit - open : 0;
    return count;
}

// Whether a part that takes descriptors for senders may take `wanted` more now, leaving the window its reserve. The
// count is read again only when the estimate since the last reading, less what was taken since, comes near the
// reserve, when the limit changed, or after `fresh` ms: far from the limit a new stream costs no listing of the
// process's descriptors. One thread's own (the caller serialises).
class CReserve
{
public:
    explicit CReserve(size_t reserve = WINDOW_RESERVE, uint64_t freshMs = 250) : m_reserve(reserve), m_fresh(freshMs)
    {
    }

    // `now` in ms on any monotonic clock. True when `wanted` may be taken; the caller then takes them (or fewer).
    bool May_Take(size_t wanted, uint64_t now)
    {
        rlimit limit{};
        const rlim_t current = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
        if (!m_read || now - m_readAt >= m_fresh || m_estimate < m_reserve + wanted || current != m_limit)
        {
            m_limit = current;
            m_estimate = Count().free;
            m_readAt = now;
            m_read = true;
        }
        if (m_estimate < m_reserve + wanted)
        {
            return false;
        }
        m_estimate -= wanted;
        return true;
    }
    size_t Reserve() const { return m_reserve; }

private:
    size_t m_reserve;
    uint64_t m_fresh;
    bool m_read = false;
    rlim_t m_limit = RLIM_INFINITY;
    uint64_t m_readAt = 0;
    size_t m_estimate = 0;
};
} // namespace Descriptors

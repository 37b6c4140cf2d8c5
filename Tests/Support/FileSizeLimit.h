// A full disk for tests that may not mount one: while it is set, no file of this process grows past a size (a
// write beyond it fails, as on a full disk, with EFBIG), until it is lifted or ends. Its signal is ignored meanwhile.
// The limit is the whole process's: a test sets it only while nothing else of the process writes files that large.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

class CFileSizeLimit
{
public:
    CFileSizeLimit() = default;
    ~CFileSizeLimit() { Lift(); }
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

    // False when the limit cannot be set.
    bool Set(uint64_t bytes)
    {
        Lift();
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        if (sigaction(SIGXFSZ, &ignore, &m_previous) != 0 || getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
        {
            return false;
        }
        m_set = true;
        struct rlimit small = m_saved;
        small.rlim_cur = static_cast<rlim_t>(bytes);
        return setrlimit(RLIMIT_FSIZE, &small) == 0;
    }

    // Space returns.
    void Lift()
    {
        if (m_set)
        {
            setrlimit(RLIMIT_FSIZE, &m_saved);
            sigaction(SIGXFSZ, &m_previous, nullptr);
            m_set = false;
        }
    }

private:
    bool m_set = false;
    struct rlimit m_saved{};
    struct sigaction m_previous{};
};

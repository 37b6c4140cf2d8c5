// The process's open descriptors, and a lower open-file limit for the length of a scope: for tests of what a part
// holds open, and of what it does when the server is out of open files.
#pragma once

#include <cstddef>
#include <filesystem>

#include <sys/resource.h>
#include <unistd.h>

// Descriptors open in this process now.
inline size_t Open_Descriptors()
{
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
    {
        ++count;
    }
    return count > 0 ? count - 1 : 0;   // the listing's own
}

// The number the next descriptor opened would get: a limit at it leaves the process no descriptor to open.
inline rlim_t Next_Descriptor()
{
    const int probe = dup(0);
    if (probe < 0)
    {
        return 0;
    }
    close(probe);
    return static_cast<rlim_t>(probe);
}

// The soft open-file limit set to `limit` while it lives, then put back.
class CDescriptorLimit
{
public:
    explicit CDescriptorLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &m_sUsual);
        const rlimit lower{limit, m_sUsual.rlim_max};
        m_bSet = setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~CDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_sUsual); }
    CDescriptorLimit(const CDescriptorLimit&) = delete;
    CDescriptorLimit& operator=(const CDescriptorLimit&) = delete;
    bool Set() const { return m_bSet; }

private:
    rlimit m_sUsual{};
    bool m_bSet = false;
};

// The process's open descriptors, and a lower open-file limit for the length of a scope: for tests of what a part
// holds open, and of what it does when the server is out of open files.
//
// A process with no descriptor left has none for the sanitizers either: the sanitizer build's check of an object's
// type reads the type's table through a pipe when the type is not among the few it remembers, and without a
// descriptor it reports a bad type. So no other thread of the code under test may check a type then: a test that
// takes the last descriptors while the code under test runs threads of its own (a storage's periodic writer) takes
// them in Run_Alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "Support/WaitFor.h"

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

// Whether every thread of the process but the caller has run and now waits (asleep, or stopped).
inline bool Other_Threads_Wait()
{
    const std::string self = std::to_string(syscall(SYS_gettid));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        const std::string tid = task.path().filename().string();
        if (tid == self)
        {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
        {
            continue;   // ended meanwhile
        }
        const size_t name = line.rfind(") ");
        const char state = name == std::string::npos || name + 2 >= line.size() ? 'R' : line[name + 2];
        // Nanoseconds on a core, where the system tells them: a thread that never ran waits too, before its start.
        unsigned long long ran = 0;
        std::ifstream schedule(task.path() / "schedstat");
        const bool never = (schedule >> ran) && ran == 0;
        if ((state != 'S' && state != 'D' && state != 't' && state != 'T') || never)
        {
            return false;
        }
    }
    return true;
}

// The soft open-file limit set to `limit` while it lives, then put back. It is set once every other thread has run
// and waits (a thread started just before, such as a storage's writer with its first live stream, may get a core
// only later on a loaded machine, and checks types at its start); a thread kept busy does not hold the test up
// past the deadline.
class CDescriptorLimit
{
public:
    explicit CDescriptorLimit(rlim_t limit)
    {
        Wait_For(Other_Threads_Wait, 30000);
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

// Runs a part of a test in a child process in which the calling thread is the only one, for a part that takes the
// process's last descriptors while the code under test has threads of its own. The others are waiting when it
// forks, so that they hold no lock the child needs. What the part checks fails the test through the child's end;
// the part changes nothing of the parent's.
inline void Run_Alone(const std::function<void()>& part)
{
    Wait_For(Other_Threads_Wait, 30000);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        part();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_GT(child, 0) << "fork";
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the part run alone failed, as told above";
}

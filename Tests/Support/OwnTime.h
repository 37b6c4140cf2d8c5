// The calling thread's own time: the monotonic clock less the time the thread has spent ready to run but waiting for
// a core (its run-queue delay, which the kernel counts per thread). A busy machine that keeps a thread off its cores
// for a second does not advance it; what holds the thread up itself, work on it or a wait for a lock, a join or a
// sleep, does. Tests that bound how long a call holds a thread up measure with it, so that a loaded machine is not
// taken for a fault. Where the kernel gives no such count it is the monotonic clock itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

// The time this thread has waited for a core so far; zero where the kernel does not tell.
inline std::chrono::nanoseconds Run_Queue_Wait()
{
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return std::chrono::nanoseconds(0);
    }
    char text[128];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0)
    {
        return std::chrono::nanoseconds(0);
    }
    text[got] = '\0';
    // "<time on a core> <time waiting for one> <slices>", in nanoseconds.
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    return std::chrono::nanoseconds(static_cast<long long>(std::strtoull(end, nullptr, 10)));
}

// A point of the calling thread's own time; only points taken on the same thread compare.
inline std::chrono::steady_clock::time_point Own_Time_Now()
{
    const std::chrono::nanoseconds waited = Run_Queue_Wait();
    return std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
}

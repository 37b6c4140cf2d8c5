// The calling thread's name and scheduling priority. Threads whose work no sender waits for (the periodic write-out
// of quiet streams) give way to those that answer senders: a sender waits at most 100 ms for an answer and takes ten
// missed answers for a dead server, while such work only has to keep up on average. A thread may always lower its
// own priority, so this needs no privilege; it cannot raise it again.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

class CThreadPriority
{
public:
    // How far below the answering threads the bulk threads run: about a tenth of their share of a busy core, yet
    // all of an idle one.
    static constexpr int BULK_STEPS = 10;
    static constexpr int LOWEST = 19;

    // The calling thread's kernel ID (what the priority calls and /proc/self/task name it by).
    static pid_t Thread_Id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

    // The niceness of a thread of this process, or `fallback` when it cannot be read.
    static int Niceness(pid_t tid, int fallback = 0)
    {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        return errno == 0 ? nice : fallback;
    }

    // Runs the calling thread `steps` below the process's main thread (at most at the lowest), wherever the thread
    // that started it ran; false when the system refused, the thread then runs as before.
    static bool Lower_Calling(int steps)
    {
        const pid_t tid = Thread_Id();
        const int now = Niceness(tid);
        const int wanted = std::max(now, std::min(LOWEST, Niceness(getpid()) + std::max(0, steps)));
        return wanted == now || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted) == 0;
    }

    // Names the calling thread (at most 15 characters are kept), for a person looking at the process's threads.
    static void Name_Calling(const char* name)
    {
        char kept[16] = {};
        for (size_t i = 0; i + 1 < sizeof(kept) && name[i] != '\0'; i++)
        {
            kept[i] = name[i];
        }
        pthread_setname_np(pthread_self(), kept);
    }
};

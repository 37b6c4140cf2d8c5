// What a thread of the server learns and tells of itself: its kernel id, its name as a person sees it in the process,
// and a thread's niceness as the system shows it. It sets no priority: every thread of the server runs at the
// process's, since a thread run lower that holds a lock the others need (a stream's write-out holds the stream's
// lock) would hold them up for as long as a busy machine keeps it off a core, for many seconds with dozens of
// programs on a few cores.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

class CThread_Info
{
public:
    // The calling thread's kernel ID (what the priority calls and /proc/self/task name it by).
    static pid_t Thread_Id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

    // The niceness of a thread of this process, or `fallback` when it cannot be read.
    static int Niceness(pid_t tid, int fallback = 0)
    {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        return errno == 0 ? nice : fallback;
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

// A read of a stream's file through the descriptor the stream holds while it is live, or, once a finished stream
// gave its descriptors back (a server lists thousands of ended streams), through the file opened for that read.
#pragma once

#include "StreamFiles.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <unistd.h>

namespace StorageFiles
{

// Calls read(fd) on held() while that answers a descriptor (fds shared, so that its closing under fds waits for the
// read); otherwise, fds held alone, opens the file `name` of `folder` for this read and then closes it, or with
// `keep` gives it to take(fd), under the same lock, for the stream to hold from then on (held() answers it then).
// False when the file cannot be opened, else what read answers.
template <class Held, class Read, class Take>
bool With_Held_Or_Reopened_Fd(std::shared_mutex& fds, Held held, const std::string& folder, const char* name,
                              Read read, bool keep, Take take)
{
    {
        std::shared_lock<std::shared_mutex> shared(fds);
        const int fd = held();
        if (fd >= 0)
        {
            return read(fd);
        }
    }
    std::unique_lock<std::shared_mutex> only(fds);
    const int fd = held();
    if (fd >= 0)
    {
        return read(fd);
    }
    const int opened = Open_Path(folder + "/" + name);
    if (opened < 0)
    {
        return false;
    }
    const bool done = read(opened);
    if (keep)
    {
        take(opened);
    }
    else
    {
        close(opened);
    }
    return done;
}

} // namespace StorageFiles

// See DescriptorReserve.h.
#include "DescriptorReserve.h"

#include <cerrno>

#include <dirent.h>
#include <sys/resource.h>

namespace DescriptorReserve
{
sCount Count()
{
    sCount count;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        count.free = static_cast<size_t>(-1);
        return count;
    }
    count.limit = static_cast<size_t>(limit.rlim_cur);
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) {
        count.free = errno == EMFILE || errno == ENFILE ? 0 : count.limit;
        return count;
    }
    size_t open = 0;
    while (const dirent* entry = readdir(folder)) {
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(folder);
    open = open > 0 ? open - 1 : 0;   // the listing's own
    count.free = open < count.limit ? count.limit - open : 0;
    return count;
}

bool Viewer_Allowed(const sCount& count)
{
    return count.free >= RESERVE;
}
} // namespace DescriptorReserve

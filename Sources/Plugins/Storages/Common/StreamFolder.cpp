// Stream folders: the storage root, owner-only creation, names safe on any file system.
#include "StreamFolder.h"

#include "StreamFiles.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StreamFolder
{

std::string Default_Root(const char* leaf)
{
    std::string base;
    const char* data = getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
    {
        base = data;
    }
    else
    {
        const char* home = getenv("HOME");
        base = std::string(home && home[0] == '/' ? home : "/tmp") + "/.local/share";
    }
    return base + "/Zelmar/" + leaf;
}

bool Make_Path(const std::string& path, std::string& error)
{
    if (path.empty() || path[0] != '/')
    {
        error = "the storage folder \"" + path + "\" is not an absolute path";
        return false;
    }
    size_t at = 1;
    while (at <= path.size())
    {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(0, end);
        if (end > at && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        {
            error = "cannot create \"" + part + "\": " + StorageFiles::Error_Text(errno);
            return false;
        }
        at = end + 1;
    }
    struct stat status{};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        error = "\"" + path + "\" is not a folder";
        return false;
    }
    return true;
}

std::string Usable_Root(const std::string& setting, const char* leaf, std::string& problem)
{
    problem.clear();
    if (setting.empty())
    {
        return Default_Root(leaf);
    }
    std::string error;
    if (!Make_Path(setting, error))
    {
        problem = error;
    }
    else if (access(setting.c_str(), W_OK | X_OK) != 0)
    {
        problem = "\"" + setting + "\" cannot be written: " + StorageFiles::Error_Text(errno);
    }
    if (problem.empty())
    {
        return setting;
    }
    const std::string root = Default_Root(leaf);
    problem = "the \"Path\" setting cannot be used (" + problem + "); streams are stored in \"" + root +
              "\" instead";
    return root;
}

namespace
{
void Append_Safe(std::string& name, const char* text, size_t limit)
{
    for (size_t i = 0; i < limit && text[i]; ++i)
    {
        const char c = text[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        name += plain ? c : '_';
    }
}
} // namespace

std::string Stream_Name(const Tz::stStreamInfo& info)
{
    std::string name;
    Append_Safe(name, info.pProcessName, 40);
    name += '-';
    name += std::to_string(info.dwProcessId);
    name += '-';
    Append_Safe(name, info.pStreamName, 40);
    uint64_t ticks = (static_cast<uint64_t>(info.sStreamTime.dwHigh) << 32) | info.sStreamTime.dwLow;
    if (ticks > Tz::TICKS_1601_TO_1970)
    {
        const time_t seconds = static_cast<time_t>((ticks - Tz::TICKS_1601_TO_1970) / 10000000u);
        tm utc{};
        char stamp[32] = {};
        if (gmtime_r(&seconds, &utc) && strftime(stamp, sizeof(stamp), "-%Y%m%d-%H%M%S", &utc))
        {
            name += stamp;
        }
    }
    if (name.empty() || name[0] == '.')
    {
        name.insert(0, "S");
    }
    return name;
}

int Create(const std::string& root, const Tz::stStreamInfo& info, std::string& path, std::string& error)
{
    if (!Make_Path(root, error))
    {
        return -1;
    }
    const std::string base = root + "/" + Stream_Name(info);
    // The name alone, then "-1", "-2" and on, as far as it takes: only names that exist are passed over, so a
    // program that makes any number of channels of one name in one second gets a folder for each. The search for a
    // name goes on from the one given last, so that the thousandth stream of a name costs one mkdir, not a thousand.
    static std::mutex last_lock;
    static std::string last_base;
    static uint64_t last_suffix = 0;
    uint64_t suffix = 0;
    {
        std::lock_guard<std::mutex> guard(last_lock);
        suffix = last_base == base ? last_suffix + 1 : 0;
    }
    for (;; ++suffix)
    {
        path = suffix ? base + "-" + std::to_string(suffix) : base;
        if (mkdir(path.c_str(), 0700) == 0)
        {
            break;
        }
        if (errno != EEXIST)
        {
            error = "cannot create \"" + path + "\": " + StorageFiles::Error_Text(errno);
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> guard(last_lock);
        last_base = base;
        last_suffix = suffix;
    }
    const int fd = Open(path);
    if (fd < 0)
    {
        error = "cannot open \"" + path + "\": " + StorageFiles::Error_Text(errno);
        // Out of descriptors, say: no empty folder is left behind for each stream refused so.
        rmdir(path.c_str());
    }
    return fd;
}

int Open(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace StreamFolder

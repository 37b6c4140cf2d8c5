// A tiny file system for tests of a full disk: a tmpfs of a few megabytes mounted on a folder in a mount namespace
// of the calling thread's own (threads it starts later share it), so nothing outside the test sees it. Fill takes
// every free byte with a filler file; Free removes it, and the space is back.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class CSmallDisk
{
public:
    CSmallDisk() = default;
    ~CSmallDisk()
    {
        Free();
        if (m_bMounted)
        {
            umount2(m_sFolder.c_str(), MNT_DETACH);
        }
    }
    CSmallDisk(const CSmallDisk&) = delete;
    CSmallDisk& operator=(const CSmallDisk&) = delete;

    // Mounts the tmpfs on folder (created when missing); false with the reason when this process may not (it takes
    // the right to administer mounts, which CI has as root).
    bool Mount(const std::string& folder, size_t bytes, std::string& why)
    {
        m_sFolder = folder;
        mkdir(folder.c_str(), 0700);
        if (unshare(CLONE_NEWNS) != 0)
        {
            why = std::string("unshare: ") + strerror(errno);
            return false;
        }
        // Mounts made here must not reach the namespace the test came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            why = std::string("private mounts: ") + strerror(errno);
            return false;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        {
            why = std::string("mount: ") + strerror(errno);
            return false;
        }
        m_bMounted = true;
        return true;
    }

    // Takes every free byte but about `leave` (whole pages); the bytes it took.
    size_t Fill(size_t leave = 0)
    {
        const std::string path = m_sFolder + "/filler";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            return 0;
        }
        size_t taken = 0;
        std::vector<char> block(4096, 'f');
        for (;;)
        {
            const ssize_t done = write(fd, block.data(), block.size());
            if (done <= 0)
            {
                break;
            }
            taken += static_cast<size_t>(done);
        }
        if (leave)
        {
            const size_t keep = taken > leave ? (taken - leave) / 4096 * 4096 : 0;
            if (ftruncate(fd, static_cast<off_t>(keep)) == 0)
            {
                taken = keep;
            }
        }
        close(fd);
        m_bFilled = true;
        return taken;
    }

    void Free()
    {
        if (m_bFilled)
        {
            unlink((m_sFolder + "/filler").c_str());
            m_bFilled = false;
        }
    }

private:
    std::string m_sFolder;
    bool m_bMounted = false;
    bool m_bFilled = false;
};

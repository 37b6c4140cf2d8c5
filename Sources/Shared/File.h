// A reference-counted file on a descriptor: the K3 file sinks write their logs through it, and owners
// may also embed one by value and ignore its count.
#pragma once

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

class IFile
{
public:
    virtual bool IsOpened() = 0;
    virtual bool Open(const char* path, uint32_t flags) = 0;
    virtual bool Close(uint32_t flush) = 0;
    virtual bool Set_Position(uint64_t offset) = 0;
    virtual uint64_t Get_Position() = 0;
    virtual uint64_t Get_Size() = 0;
    virtual uint64_t Write(const void* data, uint64_t size, uint32_t flush) = 0;
    virtual uint64_t Read(void* buffer, uint64_t size) = 0;
    virtual int32_t Add_Ref() = 0;
    virtual int32_t Release() = 0;
    virtual ~IFile() = default;

    // Open flags.
    static constexpr uint32_t CREATE = 0x2;      // create or truncate
    static constexpr uint32_t MODE_RW = 0x4;     // created readable and writable for everybody (before the umask)
    static constexpr uint32_t MODE_RO = 0x8;     // created read-only for everybody
};

// Writes the parts, in their order, as one range, retrying interrupted and short writes; the parts are used up as
// they are written. A real failure prints its error number on standard output (the file layer's one diagnostic)
// and stops there. Answers the bytes written.
inline uint64_t Write_Descriptor_Parts(int fd, iovec* parts, int count)
{
    uint64_t done = 0;
    for (;;)
    {
        while (count > 0 && parts[0].iov_len == 0)
        {
            ++parts;
            --count;
        }
        if (count == 0)
        {
            return done;
        }
        const ssize_t written = writev(fd, parts, count < IOV_MAX ? count : IOV_MAX);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            printf("%d", written < 0 ? errno : 0);
            fflush(stdout);
            return done;
        }
        done += static_cast<uint64_t>(written);
        // Past the parts written whole, into the one where the write stopped.
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= parts[0].iov_len)
        {
            left -= parts[0].iov_len;
            ++parts;
            --count;
        }
        if (count > 0)
        {
            parts[0].iov_base = static_cast<unsigned char*>(parts[0].iov_base) + left;
            parts[0].iov_len -= left;
        }
    }
}

// Writes the whole range to a descriptor, as one part. Answers the bytes written.
inline uint64_t Write_Descriptor(int fd, const void* data, uint64_t size)
{
    iovec part{const_cast<void*>(data), static_cast<size_t>(size)};
    return Write_Descriptor_Parts(fd, &part, 1);
}

class CPFile : public IFile
{
public:
    CPFile() = default;
    ~CPFile() override
    {
        if (m_iFd != -1)
        {
            close(m_iFd);
        }
    }

    CPFile(const CPFile&) = delete;
    CPFile& operator=(const CPFile&) = delete;

    bool IsOpened() override { return m_iFd != -1; }

    bool Open(const char* path, uint32_t flags) override
    {
        if (m_iFd != -1 && !Close(1))
        {
            // The flush failed, but the caller asked for another file: never leak the old descriptor.
            const int fd = m_iFd;
            m_iFd = -1;
            close(fd);
        }
        if (!path)
        {
            return false;
        }
        int openFlags = O_RDWR | O_CREAT | O_CLOEXEC;
        mode_t mode = 0666;
        if (flags & CREATE)
        {
            openFlags |= O_TRUNC;
            if (!(flags & MODE_RW) && (flags & MODE_RO))
            {
                mode = 0444;
            }
        }
        int fd = -1;
        do
        {
            fd = open(path, openFlags, mode);
        } while (fd == -1 && errno == EINTR);
        m_iFd = fd;
        return fd != -1;
    }

    bool Close(uint32_t flush) override
    {
        if (m_iFd == -1)
        {
            return true;
        }
        if (flush && fsync(m_iFd) != 0)
        {
            return false;
        }
        const int fd = m_iFd;
        m_iFd = -1;
        return close(fd) == 0;
    }

    bool Set_Position(uint64_t offset) override
    {
        if (m_iFd == -1 || offset > static_cast<uint64_t>(INT64_MAX))
        {
            return false;
        }
        const off_t wanted = static_cast<off_t>(offset);
        return lseek(m_iFd, wanted, SEEK_SET) == wanted;
    }

    uint64_t Get_Position() override
    {
        if (m_iFd == -1)
        {
            return 0;
        }
        const off_t at = lseek(m_iFd, 0, SEEK_CUR);
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }

    uint64_t Get_Size() override
    {
        if (m_iFd == -1)
        {
            return 0;
        }
        const off_t at = lseek(m_iFd, 0, SEEK_CUR);
        if (at < 0)
        {
            return 0;
        }
        const off_t end = lseek(m_iFd, 0, SEEK_END);
        lseek(m_iFd, at, SEEK_SET);
        return end < 0 ? 0 : static_cast<uint64_t>(end);
    }

    uint64_t Write(const void* data, uint64_t size, uint32_t flush) override
    {
        if (m_iFd == -1 || !data || !size)
        {
            return 0;
        }
        const uint64_t done = Write_Descriptor(m_iFd, data, size);
        if (flush && done)
        {
            fsync(m_iFd);
        }
        return done;
    }

    uint64_t Read(void* buffer, uint64_t size) override
    {
        if (m_iFd == -1 || !buffer || !size)
        {
            return 0;
        }
        unsigned char* bytes = static_cast<unsigned char*>(buffer);
        uint64_t done = 0;
        while (done < size)
        {
            const ssize_t got = read(m_iFd, bytes + done, static_cast<size_t>(size - done));
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                break;
            }
            done += static_cast<uint64_t>(got);
        }
        return done;
    }

    int32_t Add_Ref() override { return m_iRefs.fetch_add(1) + 1; }

    int32_t Release() override
    {
        const int32_t count = m_iRefs.fetch_sub(1) - 1;
        if (count <= 0)
        {
            delete this;
        }
        return count;
    }

private:
    std::atomic<int32_t> m_iRefs{1};
    int32_t m_iFd = -1;
};

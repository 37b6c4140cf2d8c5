// Owner-only file creation, whole reads and writes, stream heads and the buffered appender.
#include "StreamFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace StorageFiles
{

// Anything already under the name, a link included, makes this fail with EEXIST, so an existing
// file is never reused or truncated; mode 0600 is narrowed further by the process umask.
int Create_File(int folder, const char* name)
{
    return openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int Open_File(int folder, const char* name)
{
    return openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int Open_Path(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int Reopen_File(int folder, const char* name)
{
    // No O_CREAT, so a missing file fails with ENOENT rather than being made anew; no O_APPEND
    // either, because writes to these files go through pwrite at explicit offsets.
    return openat(folder, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

bool Unopenable_Stream_File(const std::string& file, const char* suffix, int error)
{
    const size_t length = strlen(suffix);
    struct stat status{};
    // A missing file or folder (ENOENT, ENOTDIR) is passed over; lstat does not follow links, so
    // only a regular file with a name longer than the suffix that ends in it counts.
    return error != ENOENT && error != ENOTDIR && file.size() > length &&
           file.compare(file.size() - length, length, suffix) == 0 && lstat(file.c_str(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

bool Write_All(int fd, const void* data, size_t size, uint64_t offset)
{
    const auto* at = static_cast<const uint8_t*>(data);
    while (size)
    {
        const ssize_t done = pwrite(fd, at, size, static_cast<off_t>(offset));
        // A signal that arrives before any byte is written retries the same call at the same
        // offset.
        if (done < 0 && errno == EINTR)
        {
            continue;
        }
        // A zero return would repeat forever, so it ends the loop as a failure, like a negative
        // one.
        if (done <= 0)
        {
            if (done == 0)
            {
                errno = ENOSPC;   // a write that takes nothing and says no more
            }
            return false;
        }
        at += done;
        size -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

bool Read_All(int fd, void* data, size_t size, uint64_t offset)
{
    auto* at = static_cast<uint8_t*>(data);
    while (size)
    {
        const ssize_t done = pread(fd, at, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
        {
            continue;
        }
        if (done <= 0)
        {
            // Zero means end of file: fewer bytes than asked is reported as failure, not as
            // partial data.
            return false;
        }
        at += done;
        size -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

uint64_t File_Size(int fd)
{
    struct stat status{};
    // A failed fstat and an empty file both give 0, so a head check against this size fails for
    // either.
    return fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

std::string Error_Text(int error)
{
    char buffer[128] = {};
    return strerror_r(error, buffer, sizeof(buffer));
}

uint32_t Transport_Word(uint64_t socketDrops, uint64_t evictions)
{
    // Each count stops at its own field's limit before packing: 300 drops and 20 evictions give
    // 300 | (15 << 28).
    const auto drops = static_cast<uint32_t>(std::min<uint64_t>(socketDrops, TRANSPORT_DROPS_MAX));
    const auto evicted = static_cast<uint32_t>(std::min<uint64_t>(evictions, TRANSPORT_EVICTIONS_MAX));
    return drops | (evicted << 28);
}

uint32_t Finished_Word(bool finished, uint64_t refusedValues)
{
    // Bit 0 is the finished mark and the clamped count sits above it: finished with 5 refused
    // values gives 1 | 10 = 11.
    return (finished ? 1u : 0u) | (static_cast<uint32_t>(std::min(refusedValues, REFUSED_VALUES_MAX)) << 1);
}

uint64_t Refused_Values(uint32_t word)
{
    // Shifting out the finished bit answers the count: 11 gives 5.
    return word >> 1;
}

void Put_Unarrived(Tz::stStreamInfo& info, uint64_t records)
{
    const uint64_t kept = std::min(records, UNARRIVED_MAX);
    // Little-endian whatever the host's order: 0x010203 puts 0x03, 0x02, 0x01 in bytes 0 to 2 and
    // zero in bytes 3 to 5.
    for (size_t i = 0; i < 6; i++)
    {
        info.pReserved[i] = static_cast<uint8_t>(kept >> (8 * i));
    }
}

uint64_t Unarrived(const Tz::stStreamInfo& info)
{
    uint64_t records = 0;
    for (size_t i = 0; i < 6; i++)
    {
        records |= static_cast<uint64_t>(info.pReserved[i]) << (8 * i);
    }
    return records;
}

namespace
{
// Byte 6 is shared: bit 0 the no-bye mark, bits 1 and 2 the start, bits 3 and 4 the shortage; each
// Put below rewrites only its own bits.
constexpr size_t NO_BYE_BYTE = 6;
constexpr uint8_t NO_BYE_BIT = 0x01;
constexpr uint32_t START_SHIFT = 1;
constexpr uint8_t START_BITS = 0x06;
constexpr uint32_t SHORTAGE_SHIFT = 3;
constexpr uint8_t SHORTAGE_BITS = 0x18;
} // namespace

void Put_No_Bye(Tz::stStreamInfo& info, bool noBye)
{
    info.pReserved[NO_BYE_BYTE] = static_cast<uint8_t>(noBye ? info.pReserved[NO_BYE_BYTE] | NO_BYE_BIT
                                                             : info.pReserved[NO_BYE_BYTE] & ~NO_BYE_BIT);
}

bool No_Bye(const Tz::stStreamInfo& info)
{
    return (info.pReserved[NO_BYE_BYTE] & NO_BYE_BIT) != 0;
}

void Put_Start(Tz::stStreamInfo& info, uint32_t start)
{
    // A value wider than its field loses its high bits: start 5 gives (5 << 1) & 0x06 = 2, read
    // back as 1.
    info.pReserved[NO_BYE_BYTE] = static_cast<uint8_t>((info.pReserved[NO_BYE_BYTE] & ~START_BITS) |
                                                       ((start << START_SHIFT) & START_BITS));
}

uint32_t Start(const Tz::stStreamInfo& info)
{
    return (info.pReserved[NO_BYE_BYTE] & START_BITS) >> START_SHIFT;
}

void Put_Shortage(Tz::stStreamInfo& info, uint32_t shortage)
{
    info.pReserved[NO_BYE_BYTE] = static_cast<uint8_t>((info.pReserved[NO_BYE_BYTE] & ~SHORTAGE_BITS) |
                                                       ((shortage << SHORTAGE_SHIFT) & SHORTAGE_BITS));
}

uint32_t Shortage(const Tz::stStreamInfo& info)
{
    return (info.pReserved[NO_BYE_BYTE] & SHORTAGE_BITS) >> SHORTAGE_SHIFT;
}

void Clear_Head_Counts(Tz::stStreamInfo& info)
{
    // Bits 5 to 7 of byte 6 are not part of any field here and keep their value.
    Put_Unarrived(info, 0);
    Put_No_Bye(info, false);
    Put_Start(info, 0);
    Put_Shortage(info, 0);
}

uint64_t Transport_Drops(uint32_t word)
{
    return word & TRANSPORT_DROPS_MAX;
}

uint64_t Transport_Evictions(uint32_t word)
{
    // The evictions are the top four bits, above the 28 bits of drops.
    return word >> 28;
}

bool Read_Head(int fd, const char (&magic)[8], sStreamHead& head, std::string& error)
{
    // Always reads sizeof(head) bytes from offset 0, whatever dwHeadSize says; a head of another
    // version is refused by the version check below.
    if (!Read_All(fd, &head, sizeof(head), 0))
    {
        error = "the file is shorter than its head";
        return false;
    }
    if (memcmp(head.pMagic, magic, sizeof(head.pMagic)) != 0)
    {
        error = "the file is not a stream of this storage";
        return false;
    }
    if (head.dwVersion != HEAD_VERSION)
    {
        error = "unknown format version " + std::to_string(head.dwVersion);
        return false;
    }
    // The head must cover at least this struct and end within the file.
    if (head.dwHeadSize < sizeof(head) || head.dwHeadSize > File_Size(fd))
    {
        error = "bad head size";
        return false;
    }
    // Texts read back from a file end inside their fields, whatever the file says.
    head.sInfo.pNode[sizeof(head.sInfo.pNode) - 1] = 0;
    head.sInfo.pProcessName[sizeof(head.sInfo.pProcessName) - 1] = 0;
    head.sInfo.pStreamName[sizeof(head.sInfo.pStreamName) - 1] = 0;
    return true;
}

bool Read_Side_Head(int fd, const char (&magic)[8], std::string& error)
{
    // dwReserved is read but not checked.
    sSideHead head{};
    if (!Read_All(fd, &head, sizeof(head), 0))
    {
        error = "short side file";
        return false;
    }
    if (memcmp(head.pMagic, magic, sizeof(head.pMagic)) != 0 || head.dwVersion != HEAD_VERSION)
    {
        error = "side file of another kind or version";
        return false;
    }
    return true;
}

namespace
{
// Full buffers that appenders gave back (their streams ended or went quiet), for the next ones that grow: their
// pages are already there, and the first touch of new memory costs more than the copies into it.
class CBufferPool
{
public:
    // With nothing free it answers an empty vector without capacity; Append tells the two apart by
    // capacity.
    std::vector<uint8_t> Take()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (m_cFree.empty())
        {
            return std::vector<uint8_t>();
        }
        std::vector<uint8_t> buffer = std::move(m_cFree.back());
        m_cFree.pop_back();
        return buffer;
    }
    void Give(std::vector<uint8_t>& buffer)
    {
        // Only buffers of exactly BUFFER capacity are kept, so every buffer Take answers is either
        // empty or full-sized; others, and any beyond KEPT, stay with the caller and are freed
        // with it.
        if (buffer.capacity() != CAppender::BUFFER)
        {
            return;
        }
        buffer.clear();
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (m_cFree.size() < KEPT)
        {
            m_cFree.push_back(std::move(buffer));
        }
    }

private:
    // At most 64 idle buffers of 256 KiB, 16 MiB in all, wait here.
    static constexpr size_t KEPT = 64;
    std::mutex m_cMutex;
    std::vector<std::vector<uint8_t>> m_cFree;
};

CBufferPool& Pool()
{
    // Built on first use; C++11 makes that initialisation thread-safe, and the mutex guards the
    // list after it.
    static CBufferPool pool;
    return pool;
}
} // namespace

CAppender::~CAppender()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
    }
    // No Flush here: bytes still in the buffer are not written; a full-sized buffer is cleared and
    // handed to the pool.
    Pool().Give(m_cBuffer);
}

void CAppender::Attach(int fd, uint64_t size)
{
    m_iFd = fd;
    // The next appended byte lands at `size`; the buffer is left as it is.
    m_qwFlushed = size;
}

bool CAppender::Append(const void* data, size_t size)
{
    // When the bytes do not fit behind what waits, the buffer is written out first; the emptied
    // buffer then takes a record of any size.
    if (!Has_Room(size) && !Flush())
    {
        return false;
    }
    // The buffer grows with what comes, up to its bound: a stream that stays quiet never holds the whole of it.
    const size_t needed = m_cBuffer.size() + size;
    if (needed > m_cBuffer.capacity())
    {
        // A busy appender takes a full buffer that another one gave back: it costs no more memory than it holds.
        const size_t grown = std::max(needed, std::min(BUFFER, std::max<size_t>(4096, m_cBuffer.capacity() * 2)));
        // The pool is asked only when growth reaches a quarter of the bound and the bytes fit
        // within one bound; otherwise `full` stays empty and the else branch reserves.
        std::vector<uint8_t> full = grown >= BUFFER / 4 && needed <= BUFFER ? Pool().Take() : std::vector<uint8_t>();
        if (full.capacity() == BUFFER)
        {
            full.assign(m_cBuffer.begin(), m_cBuffer.end());
            // The smaller old buffer now sits in `full` and is freed when it leaves scope.
            m_cBuffer.swap(full);
        }
        else
        {
            m_cBuffer.reserve(grown);
        }
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_cBuffer.insert(m_cBuffer.end(), bytes, bytes + size);
    return true;
}

bool CAppender::Flush()
{
    if (m_cBuffer.empty())
    {
        m_bFailed = false;
        return true;
    }
    if (m_iFd < 0)
    {
        m_bFailed = true;
        m_iError = EBADF;
        return false;
    }
    if (!Write_All(m_iFd, m_cBuffer.data(), m_cBuffer.size(), m_qwFlushed))
    {
        // A failure that left errno at 0 is told as EIO.
        m_iError = errno ? errno : EIO;
        // A short write may have cut a record: the file goes back to its last whole record, and the buffer is kept
        // (readers still find its records there) for the next attempt, which writes from that same offset.
        while (ftruncate(m_iFd, static_cast<off_t>(m_qwFlushed)) != 0 && errno == EINTR)
        {
        }
        m_bFailed = true;
        return false;
    }
    m_qwFlushed += m_cBuffer.size();
    // Clearing keeps the capacity, so the next Append reuses the same memory.
    m_cBuffer.clear();
    // A buffer grown past its bound for one large record gives that room back.
    if (m_cBuffer.capacity() > BUFFER)
    {
        std::vector<uint8_t>().swap(m_cBuffer);
    }
    m_bFailed = false;
    return true;
}

bool CAppender::Write_Through(const void* data, size_t size)
{
    if (m_iFd < 0)
    {
        m_bFailed = true;
        m_iError = EBADF;
        return false;
    }
    // const_cast only because iovec's base is not const; pwritev reads from it.
    iovec parts[2] = {{m_cBuffer.data(), m_cBuffer.size()}, {const_cast<void*>(data), size}};
    iovec* part = parts;
    const iovec* end = parts + 2;
    // Leading empty parts are skipped so that the loop ends as soon as every non-empty part is
    // written.
    while (part != end && part->iov_len == 0)
    {
        ++part;
    }
    // m_qwFlushed stays at the end before this call until everything is written, which is where a
    // failure cuts the file back to.
    uint64_t offset = m_qwFlushed;
    while (part != end)
    {
        const ssize_t done = pwritev(m_iFd, part, static_cast<int>(end - part), static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
        {
            continue;
        }
        if (done <= 0)
        {
            // A zero return is told as a full disk, as in Write_All.
            m_iError = done == 0 ? ENOSPC : (errno ? errno : EIO);
            // As in Flush: back to the last whole record, the buffer kept for the next attempt.
            while (ftruncate(m_iFd, static_cast<off_t>(m_qwFlushed)) != 0 && errno == EINTR)
            {
            }
            m_bFailed = true;
            return false;
        }
        offset += static_cast<uint64_t>(done);
        // Past the parts written whole, into the one written in part.
        size_t left = static_cast<size_t>(done);
        // With a 100-byte buffer, 50 bytes of data and 120 written, the buffer part is passed and
        // the data part goes on from its byte 20 with 30 left; an empty trailing part is passed
        // over here too.
        while (part != end && left >= part->iov_len)
        {
            left -= part->iov_len;
            ++part;
        }
        if (part != end)
        {
            part->iov_base = static_cast<uint8_t*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
    m_qwFlushed = offset;
    m_cBuffer.clear();
    if (m_cBuffer.capacity() > BUFFER)
    {
        std::vector<uint8_t>().swap(m_cBuffer);
    }
    m_bFailed = false;
    return true;
}

void CAppender::Release_Buffer()
{
    // Only an empty buffer is released: bytes still waiting must stay readable and writable.
    if (m_cBuffer.empty())
    {
        Pool().Give(m_cBuffer);
        // Give moves the buffer out when it keeps it and leaves it otherwise; the swap frees
        // whatever remains.
        std::vector<uint8_t>().swap(m_cBuffer);
    }
}

void CAppender::Close()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
        // With -1 a later Flush or Write_Through fails with EBADF and the destructor does not
        // close again.
        m_iFd = -1;
    }
}

bool CAppender::Copy_Pending(uint64_t offset, void* data, size_t size) const
{
    // With 1000 flushed and 200 buffered, offset 1150 and size 40 needs 190 bytes and succeeds;
    // size 60 needs 210 and fails.
    if (offset < m_qwFlushed || offset - m_qwFlushed + size > m_cBuffer.size())
    {
        return false;
    }
    memcpy(data, m_cBuffer.data() + (offset - m_qwFlushed), size);
    return true;
}

} // namespace StorageFiles

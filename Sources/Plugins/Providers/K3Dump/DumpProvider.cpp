// The dump provider: K3 log files replayed as streams.
#include "DumpProvider.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "K3Client.h"
#include "K3Source.h"

namespace
{
// A file read front to back; every read is whole or reports how much there was.
class CInput
{
public:
    // Not blocking: a pipe or a device named as a file must not hold the caller; only regular files are read.
    explicit CInput(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~CInput()
    {
        if (m_fd >= 0)
        {
            close(m_fd);
        }
    }
    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;

    bool Is_Regular() const
    {
        struct stat status{};
        return m_fd >= 0 && fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode);
    }
    uint64_t Size() const
    {
        struct stat status{};
        return (m_fd >= 0 && fstat(m_fd, &status) == 0) ? static_cast<uint64_t>(status.st_size) : 0;
    }
    // Bytes read into buffer, fewer than size only at the end of the file or on an error.
    size_t Read(uint8_t* buffer, size_t size)
    {
        size_t done = 0;
        while (done < size)
        {
            ssize_t got = read(m_fd, buffer + done, size - done);
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                break;
            }
            done += static_cast<size_t>(got);
        }
        m_read += done;
        return done;
    }
    // The next size bytes of the file, whole and contiguous in the block until the next call; got tells how many
    // there were, fewer than size only at the end of the file or on an error. The file is read a large block at a
    // time, so that a frame costs a copy in memory rather than two trips through the kernel.
    const uint8_t* Next(size_t size, size_t& got)
    {
        if (m_end - m_begin < size)
        {
            Refill(size);
        }
        got = std::min(size, m_end - m_begin);
        const uint8_t* at = m_block.data() + m_begin;
        m_begin += got;
        return at;
    }

private:
    // Keeps what is left of the block at its front and reads behind it, at least up to need bytes.
    void Refill(size_t need)
    {
        const size_t left = m_end - m_begin;
        if (left && m_begin)
        {
            std::memmove(m_block.data(), m_block.data() + m_begin, left);
        }
        m_begin = 0;
        m_end = left;
        // No more room than the file has bytes left: a small file costs no whole block, and a frame head that
        // announces up to 64 MiB costs no more memory than the file holds.
        const uint64_t size = Size();
        const uint64_t rest = size > m_read ? size - m_read : 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(need, BLOCK), left + rest));
        if (m_block.size() < want)
        {
            m_block.resize(want);
        }
        m_end += Read(m_block.data() + m_end, m_block.size() - m_end);
    }

    static constexpr size_t BLOCK = 4u << 20;

    std::vector<uint8_t> m_block;
    size_t m_begin = 0;
    size_t m_end = 0;
    uint64_t m_read = 0;   // bytes taken from the file so far
    int m_fd;
};

// The largest batch of joined frames handed to the source at once.
constexpr uint32_t JOIN_BYTES = 256u << 10;

uint32_t U32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Checks the header of a K3 log file and fills the sender's description from it.
bool Read_Header(CInput& input, Tz::stStreamInfo& origin)
{
    uint8_t header[CDumpProvider::HEADER_SIZE];
    if (!input.Is_Regular() || input.Read(header, sizeof(header)) != sizeof(header))
    {
        return false;
    }
    uint64_t magic;
    std::memcpy(&magic, header, sizeof(magic));
    if (magic != CDumpProvider::MAGIC)
    {
        return false;
    }
    origin = Tz::stStreamInfo{};
    origin.dwProcessId = U32(header + 8);
    origin.sProcessTime.dwHigh = U32(header + 12);
    origin.sProcessTime.dwLow = U32(header + 16);
    std::string process = K3_Utf16_To_Utf8(header + 20, 256);
    std::string host = K3_Utf16_To_Utf8(header + 532, 256);
    std::snprintf(origin.pProcessName, sizeof(origin.pProcessName), "%s",
                  process.empty() ? "Unknown" : process.c_str());
    std::snprintf(origin.pNode, sizeof(origin.pNode), "%s", host.empty() ? "localhost" : host.c_str());
    return true;
}
} // namespace

CDumpProvider::CDumpProvider(Tz::ICore* core, uint64_t memoryBytes) : m_core(core), m_feed(core, memoryBytes, &m_log)
{
}

CDumpProvider::~CDumpProvider()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
        m_paths.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    m_feed.Stop();
    if (m_core)
    {
        m_core->Release();
    }
}

bool CDumpProvider::Start()
{
    if (!m_feed.Start())
    {
        return false;
    }
    m_thread = std::thread(&CDumpProvider::Run, this);
    return true;
}

int32_t CDumpProvider::Query_Interface(Tz::eInterface id, void*& out)
{
    if (id == Tz::eImportProgress)
    {
        out = static_cast<Tz::IImportProgress*>(this);
        return Tz::eOk;
    }
    out = nullptr;
    return Tz::eUnknownInterface;
}

int32_t CDumpProvider::Get_Import_Progress(uint64_t* done, uint64_t* total)
{
    if (!done || !total)
    {
        return Tz::eBadArgument;
    }
    Get_Progress(*done, *total);
    return Tz::eOk;
}

int32_t CDumpProvider::Add_Ref()
{
    return ++m_count;
}

int32_t CDumpProvider::Release()
{
    int32_t count = --m_count;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

int32_t CDumpProvider::Import(const char* path, uint64_t*)
{
    if (!path)
    {
        return Tz::eBadArgument;
    }
    CInput input(path);
    Tz::stStreamInfo origin{};
    if (!Read_Header(input, origin))
    {
        return Tz::eNotDone;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_stop)
        {
            return Tz::eNotReady;
        }
        m_paths.push_back(path);
        m_progress.total.fetch_add(input.Size(), std::memory_order_relaxed);
    }
    m_wake.notify_one();
    return Tz::eOk;
}

void CDumpProvider::Get_Progress(uint64_t& done, uint64_t& total) const
{
    total = m_progress.total.load(std::memory_order_relaxed);
    done = std::min(total, m_progress.done.load(std::memory_order_relaxed));
}

std::vector<CDumpProvider::sReport> CDumpProvider::Wait_Reports()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_done.wait(guard, [&] { return (m_paths.empty() && !m_busy) || m_stop; });
    guard.unlock();
    m_feed.Wait_Idle();
    guard.lock();
    return m_reports;
}

void CDumpProvider::Run()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    while (true)
    {
        m_wake.wait(guard, [&] { return m_stop || !m_paths.empty(); });
        if (m_stop)
        {
            break;
        }
        std::string path = std::move(m_paths.front());
        m_paths.pop_front();
        m_busy = true;
        guard.unlock();
        const uint64_t size = CInput(path).Size();
        sReport report = Replay(path);
        guard.lock();
        m_reports.push_back(std::move(report));
        m_progress.base += size;
        m_progress.done.store(m_progress.base, std::memory_order_relaxed);
        if (m_paths.empty())
        {
            m_progress.base = 0;
            m_progress.done.store(0, std::memory_order_relaxed);
            m_progress.total.store(0, std::memory_order_relaxed);
        }
        m_busy = false;
        m_done.notify_all();
    }
    m_done.notify_all();
}

CDumpProvider::sReport CDumpProvider::Replay(const std::string& path)
{
    sReport report;
    report.path = path;
    CInput input(path);
    Tz::stStreamInfo origin{};
    if (!Read_Header(input, origin))
    {
        report.error = "not a K3 log file";
        return report;
    }
    uint64_t size = input.Size();
    uint64_t offset = HEADER_SIZE;
    auto live = std::make_shared<sK3Liveness>();
    live->lastSeen = K3_Monotonic_Ms();
    auto source = std::make_unique<CK3Source>(m_feed, origin, live, true, nullptr);
    // Whatever the file says of its sender, its streams count as one source: the file.
    source->Set_Source_Key("file " + path + " #" + std::to_string(++m_imports));
    // Frames whose records may go on together are joined into one batch per channel: a log file holds a frame
    // per record, and a batch costs the feed one queue entry instead of one per record.
    std::vector<uint8_t> joined;
    joined.reserve(JOIN_BYTES);
    uint32_t joinedChannel = 0;
    uint64_t joinedFrames = 0;
    auto flush = [&] {
        if (joinedFrames && !source->Feed(joinedChannel, joined.data(), static_cast<uint32_t>(joined.size())))
        {
            report.badFrames += joinedFrames;
        }
        joined.clear();
        joinedFrames = 0;
        live->lastSeen = K3_Monotonic_Ms();
        m_progress.done.store(m_progress.base + offset, std::memory_order_relaxed);
    };
    // How the file ended, when not at the end of a frame: every stream still open then may have had more records.
    uint32_t shortage = Zelmar::eShortage_Whole;
    while (true)
    {
        size_t got = 0;
        const uint8_t* head = input.Next(4, got);
        if (got == 0)
        {
            report.whole = true;
            break;
        }
        if (got < 4)
        {
            report.error = "the file ends inside a frame head";
            shortage = Zelmar::eShortage_Cut;
            break;
        }
        uint32_t word = U32(head);
        uint32_t frameSize = K3_Frame_Size(word);
        if (frameSize < 8 || frameSize > MAX_FRAME)
        {
            report.error = "a frame of an impossible size";
            shortage = Zelmar::eShortage_Damaged;
            break;
        }
        const uint32_t bodySize = frameSize - 4;
        const uint8_t* body = input.Next(bodySize, got);
        if (got < bodySize)
        {
            report.error = "the file ends inside a frame";
            shortage = Zelmar::eShortage_Cut;
            break;
        }
        report.frames++;
        const uint32_t channel = K3_Frame_Channel(word);
        if (bodySize <= JOIN_BYTES && CK3Source::Joinable(body, bodySize))
        {
            if (joinedFrames && (channel != joinedChannel || joined.size() + bodySize > JOIN_BYTES))
            {
                flush();
            }
            joined.insert(joined.end(), body, body + bodySize);
            joinedChannel = channel;
            joinedFrames++;
        }
        else
        {
            flush();
            if (!source->Feed(channel, body, bodySize))
            {
                report.badFrames++;
            }
        }
        offset += frameSize;
    }
    flush();
    if (!report.whole)
    {
        report.skippedBytes = size > offset ? size - offset : 0;
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_ERROR, "File {%s}: %s at offset %llu; %llu bytes not imported",
                     path.c_str(), report.error.c_str(), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(report.skippedBytes));
    }
    else if (report.badFrames)
    {
        report.error = "frames with malformed records";
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_ERROR, "File {%s}: %llu frames held malformed records, left out",
                     path.c_str(), static_cast<unsigned long long>(report.badFrames));
    }
    report.streams = source->Get_Streams();
    report.refusedStreams = source->Get_Refused_Streams();
    report.refusedRecords = source->Get_Refused_Records();
    if (report.refusedStreams)
    {
        PROVIDER_LOG(&m_log, EK3TRACE_LEVEL_ERROR,
                     "File {%s}: %llu streams beyond the most one file may open (%u) refused, %llu records of them "
                     "not imported",
                     path.c_str(), static_cast<unsigned long long>(report.refusedStreams), CStreamCaps::PER_SOURCE,
                     static_cast<unsigned long long>(report.refusedRecords));
    }
    if (shortage != Zelmar::eShortage_Whole)
    {
        source->Note_Shortage(shortage);
    }
    source->Finish_All();
    live->ended = true;
    return report;
}

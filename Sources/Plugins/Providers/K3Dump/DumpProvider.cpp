// The dump provider: K3 log files replayed as streams.
#include "DumpProvider.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        return done;
    }

private:
    int m_fd;
};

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

int32_t CDumpProvider::Query_Interface(Tz::eInterface, void*& out)
{
    out = nullptr;
    return Tz::eUnknownInterface;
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
    }
    m_wake.notify_one();
    return Tz::eOk;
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
        sReport report = Replay(path);
        guard.lock();
        m_reports.push_back(std::move(report));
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
    std::vector<uint8_t> frame;
    while (true)
    {
        uint8_t head[4];
        size_t got = input.Read(head, sizeof(head));
        if (got == 0)
        {
            report.whole = true;
            break;
        }
        if (got < sizeof(head))
        {
            report.error = "the file ends inside a frame head";
            break;
        }
        uint32_t word = U32(head);
        uint32_t frameSize = K3_Frame_Size(word);
        if (frameSize < 8 || frameSize > MAX_FRAME)
        {
            report.error = "a frame of an impossible size";
            break;
        }
        // A head may announce up to 64 MiB: room for a frame is made only once the file is seen to hold it, so a
        // damaged head costs no more memory than the file's own bytes.
        if (frameSize - 4 > frame.capacity() && input.Size() < offset + frameSize)
        {
            report.error = "the file ends inside a frame";
            break;
        }
        frame.resize(frameSize - 4);
        got = input.Read(frame.data(), frame.size());
        if (got < frame.size())
        {
            report.error = "the file ends inside a frame";
            break;
        }
        report.frames++;
        live->lastSeen = K3_Monotonic_Ms();
        if (!source->Feed(K3_Frame_Channel(word), frame.data(), static_cast<uint32_t>(frame.size())))
        {
            report.badFrames++;
        }
        offset += frameSize;
    }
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
    source->Finish_All();
    live->ended = true;
    return report;
}

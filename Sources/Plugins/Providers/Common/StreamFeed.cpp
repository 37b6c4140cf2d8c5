// The bounded queue between a provider and the storages, and its writer thread.
#include "StreamFeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "K3Client.h"
#include "Shared/ThreadInfo.h"

namespace
{
// Trace data records and telemetry values: every other record describes the stream.
constexpr uint32_t SUBTYPE_DATA = 2;

uint64_t Now_Us()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The descriptors a stream's storage holds at most.
constexpr size_t STREAM_FILES = 4;

// Whether the process lacks the descriptors a stream's storage holds: a storage that failed for want of them gave
// back what it had opened, so fewer than that are free now.
bool Out_Of_Files()
{
    int fds[STREAM_FILES];
    size_t opened = 0;
    bool out = false;
    for (; opened < STREAM_FILES; opened++)
    {
        fds[opened] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fds[opened] < 0)
        {
            out = errno == EMFILE || errno == ENFILE;
            break;
        }
    }
    while (opened > 0)
    {
        close(fds[--opened]);
    }
    return out;
}

// Whether a storage plug-in of the core takes streams of this type; when the core lists none, one is assumed to.
bool Type_Has_Storage(Tz::ICore* core, const GUID& type)
{
    void* out = nullptr;
    if (!core || core->Query_Interface(Tz::eStoragesEnumerator, out) != Tz::eOk || !out)
    {
        return true;
    }
    auto* storages = static_cast<Tz::IPluginsEnumerator*>(out);
    bool taken = false;
    for (unsigned int index = 0; index < storages->Get_Count() && !taken; index++)
    {
        Tz::IPlugin* plugin = storages->Get_Plugin(index);
        taken = plugin && plugin->Is_Stream_Supported(&type) == Tz::eOk;
    }
    storages->Release();
    return taken;
}

// Raises the caller's mark, when it asked for one, to that of an entry just queued.
void Raise_Mark(uint64_t* mark, uint64_t at)
{
    if (mark)
    {
        *mark = std::max(*mark, at);
    }
}

void Raise(std::atomic<uint64_t>& longest, uint64_t value)
{
    if (value > longest.load(std::memory_order_relaxed))
    {
        longest.store(value, std::memory_order_relaxed);
    }
}
} // namespace

CStreamFeed::CStreamFeed(Tz::ICore* core, uint64_t limitBytes, CProviderLog* log)
    : m_core(core), m_limit(limitBytes), m_log(log)
{
    m_held->bound = limitBytes;
}

CStreamFeed::~CStreamFeed()
{
    Stop();
}

bool CStreamFeed::Start(std::function<void()> kept)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_thread.joinable())
    {
        return false;
    }
    m_stop = false;
    m_onKept = std::move(kept);
    m_thread = std::thread(&CStreamFeed::Run, this);
    return true;
}

void CStreamFeed::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    m_room.notify_all();
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    // Without a thread (never started) the queue is emptied here.
    for (auto& entry : m_queue)
    {
        entry.stream->Release();
    }
    m_queue.clear();
    for (CK3LiveStream* stream : m_open)
    {
        End(stream);
        stream->Release();
    }
    m_open.clear();
    m_openAt.clear();
    for (CK3LiveStream* stream : m_touched)
    {
        stream->Set_Touched(false);
        stream->Release();
    }
    m_touched.clear();
    // Their ends took what waited for their files.
    for (auto& entry : m_waiting)
    {
        entry.stream->Add_Lost(entry.count);
        entry.stream->Release();
    }
    m_waiting.clear();
    for (CK3LiveStream* stream : m_unwritten)
    {
        stream->Set_Unwritten(false);
        stream->Release();
    }
    m_unwritten.clear();
}

uint64_t CStreamFeed::Queue(sEntry entry)
{
    entry.mark = ++m_marks;
    m_queue.push_back(std::move(entry));
    return m_marks;
}

uint64_t CStreamFeed::Enqueue(sEntry entry)
{
    uint64_t mark = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bytes += entry.cost;
        m_peak = std::max(m_peak, m_bytes);
        mark = Queue(std::move(entry));
    }
    m_work.notify_one();
    return mark;
}

uint64_t CStreamFeed::Open(CK3LiveStream* stream)
{
    stream->Add_Ref();
    return Enqueue(sEntry{eWhat::eOpen, stream, {}, 0, ENTRY_COST});
}

uint64_t CStreamFeed::Finish(CK3LiveStream* stream)
{
    stream->Add_Ref();
    return Enqueue(sEntry{eWhat::eFinish, stream, {}, 0, ENTRY_COST});
}

size_t CStreamFeed::Class_Of(uint32_t size)
{
    size_t capacity = SMALLEST_BUFFER;
    while (capacity < size)
    {
        capacity <<= 1;
    }
    return capacity;
}

bool CStreamFeed::Has_Room(uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bytes == 0 || m_bytes + bytes <= m_limit;
}

bool CStreamFeed::Push(CK3LiveStream* stream, const uint8_t* records, uint32_t size, uint32_t count, eFull full,
                       uint64_t* mark)
{
    const bool wait = full == eFull::eWait;
    const uint64_t least = uint64_t(size) + ENTRY_COST;
    // A buffer of its size class, given back by the writer or made now; it counts as what it holds. Near the bound
    // a buffer of just the size is made instead.
    const size_t capacity = size <= SPARE_MAX_BYTES ? Class_Of(size) : size;
    std::vector<uint8_t> bytes;
    uint64_t cost = capacity + ENTRY_COST;
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (wait)
        {
            // A batch larger than the whole bound still goes once the queue is empty.
            m_room.wait(guard, [&] { return m_stop || m_bytes == 0 || m_bytes + least <= m_limit; });
        }
        if (m_bytes + cost > m_limit)
        {
            cost = least;
        }
        // A batch taken beyond the bound was let in by Has_Room: its window's acknowledgment waits for its records.
        bool fits = m_bytes + cost <= m_limit || (wait && m_bytes == 0) || full == eFull::eTake;
        if (m_stop)
        {
            guard.unlock();
            stream->Add_Lost(count);
            return false;
        }
        if (!fits)
        {
            guard.unlock();
            Push_Descriptions(stream, records, size, count, mark);
            return false;
        }
        if (cost != least)
        {
            bytes = Take_Spare(capacity);
        }
        // Counted now, so that the bound holds while the bytes are copied outside the lock.
        m_bytes += cost;
        m_peak = std::max(m_peak, m_bytes);
        // A small batch into a kept buffer is copied and queued at once: the lock is taken once. On a busy machine
        // the writer may lose its core while it holds the lock, and every taking of it may wait that long.
        if (bytes.capacity() != 0 && size <= COPY_UNDER_LOCK)
        {
            bytes.assign(records, records + size);
            stream->Add_Ref();
            Raise_Mark(mark, Queue(sEntry{eWhat::eRecords, stream, std::move(bytes), count, cost}));
            guard.unlock();
            m_work.notify_one();
            return true;
        }
    }
    if (bytes.capacity() == 0)
    {
        bytes.reserve(cost == least ? size : capacity);
    }
    bytes.assign(records, records + size);
    stream->Add_Ref();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        Raise_Mark(mark, Queue(sEntry{eWhat::eRecords, stream, std::move(bytes), count, cost}));
    }
    m_work.notify_one();
    return true;
}

void CStreamFeed::Push_Descriptions(CK3LiveStream* stream, const uint8_t* records, uint32_t size, uint32_t count,
                                    uint64_t* mark)
{
    std::vector<uint8_t> kept;
    uint32_t described = 0;
    for (uint32_t at = 0; size - at >= 4;)
    {
        uint32_t header = 0;
        std::memcpy(&header, records + at, sizeof(header));
        const uint32_t length = K3_Record_Size(header);
        if (length < 4 || length > size - at)
        {
            break;
        }
        if (K3_Record_Subtype(header) != SUBTYPE_DATA)
        {
            kept.insert(kept.end(), records + at, records + at + length);
            described++;
        }
        at += length;
    }
    stream->Add_Lost(count - std::min(count, described));
    if (kept.empty())
    {
        return;
    }
    const uint64_t cost = kept.capacity() + ENTRY_COST;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Beyond the bound by what describes streams alone, and never dropped for memory: a data record stored later
        // would lack its format, thread or module. What a sender can add so is bounded all the same: a network
        // sender has no more than its window unacknowledged, and a window is acknowledged once its records are
        // written; a file is read only as fast as the queue takes it.
        if (m_stop)
        {
            stream->Add_Lost(described);
            return;
        }
        m_bytes += cost;
        m_peak = std::max(m_peak, m_bytes);
        stream->Add_Ref();
        Raise_Mark(mark, Queue(sEntry{eWhat::eRecords, stream, std::move(kept), described, cost}));
    }
    m_work.notify_one();
}

uint64_t CStreamFeed::Queued_Mark()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_marks;
}

void CStreamFeed::Want(uint64_t mark)
{
    uint64_t wanted = m_wanted.load();
    while (wanted < mark && !m_wanted.compare_exchange_weak(wanted, mark))
    {
    }
    {
        // Taken so that a writer about to wait sees the ask or gets the wake-up.
        std::lock_guard<std::mutex> guard(m_mutex);
    }
    m_work.notify_one();
}

void CStreamFeed::Touch(CK3LiveStream* stream)
{
    if (!stream->Touched())
    {
        stream->Set_Touched(true);
        stream->Add_Ref();
        m_touched.push_back(stream);
    }
}

void CStreamFeed::Keep(uint64_t mark)
{
    const uint64_t started = Now_Us();
    for (CK3LiveStream* stream : m_touched)
    {
        if (!stream->Unwritten())
        {
            Write_Out(stream);
        }
        stream->Set_Touched(false);
        stream->Release();
    }
    m_touched.clear();
    Raise(m_longestKeepUs, Now_Us() - started);
    // Records that are only in memory are not kept: nothing more is told kept until their files take them.
    if (!m_unwritten.empty())
    {
        return;
    }
    m_kept.store(mark, std::memory_order_release);
    if (m_onKept)
    {
        m_onKept();
    }
}

bool CStreamFeed::Write_Out(CK3LiveStream* stream)
{
    Zelmar::IStreamWriter* writer = stream->Writer();
    // A stream that ended has written out everything already.
    if (!writer || stream->Is_Finished() || writer->Write_Out() != Tz::eFailure)
    {
        stream->Set_Unwritten_Bytes(0);
        return true;
    }
    Mark_Unwritten(stream);
    return false;
}

bool CStreamFeed::Takes(CK3LiveStream* stream, size_t bytes)
{
    // Files that refuse what the storage holds are found before its buffers lose what comes.
    if (!stream->Unwritten() && stream->Unwritten_Bytes() && stream->Unwritten_Bytes() + bytes > WRITE_OUT_BYTES)
    {
        Write_Out(stream);
    }
    if (stream->Unwritten())
    {
        return false;
    }
    stream->Set_Unwritten_Bytes(stream->Unwritten_Bytes() + bytes);
    return true;
}

void CStreamFeed::Mark_Unwritten(CK3LiveStream* stream)
{
    if (stream->Unwritten())
    {
        return;
    }
    stream->Set_Unwritten(true);
    stream->Add_Ref();
    if (m_unwritten.empty())
    {
        // Its files refuse what its storage holds (a full disk; the storage logs why). The senders wait for their
        // acknowledgments meanwhile, and keep what they log within their own bounds, which refuse and count the
        // rest.
        m_unwrittenSince = K3_Monotonic_Ms();
        m_retryAt = m_unwrittenSince + WRITE_OUT_RETRY_MS;
        m_writeOutWaits.fetch_add(1, std::memory_order_relaxed);
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                     "Stream {%s} of {%s}: its files refuse its records; acknowledgments wait until they take them",
                     stream->Get_Info().pStreamName, stream->Get_Info().pProcessName);
    }
    m_unwritten.push_back(stream);
}

void CStreamFeed::Retry_Unwritten()
{
    m_retryAt = K3_Monotonic_Ms() + WRITE_OUT_RETRY_MS;
    std::vector<CK3LiveStream*> streams;
    streams.swap(m_unwritten);
    for (CK3LiveStream* stream : streams)
    {
        Zelmar::IStreamWriter* writer = stream->Writer();
        // One that ended took what waited for it at its end.
        if (writer && !stream->Is_Finished() && writer->Write_Out() == Tz::eFailure)
        {
            m_unwritten.push_back(stream);
            continue;
        }
        stream->Set_Unwritten_Bytes(0);
        stream->Set_Unwritten(false);
        Hand_Over(stream, false);
        stream->Release();
    }
    if (m_unwritten.empty())
    {
        const uint64_t waited = K3_Monotonic_Ms() - m_unwrittenSince;
        Raise(m_longestWriteOutWaitMs, waited);
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING, "The streams' files take their records again, after %llu ms",
                     static_cast<unsigned long long>(waited));
    }
}

void CStreamFeed::Park(sEntry& entry)
{
    m_waiting.push_back(std::move(entry));
    // Its cost stays counted until it is written; its reference goes with it.
    entry.stream = nullptr;
    entry.cost = 0;
}

void CStreamFeed::Hand_Over(CK3LiveStream* stream, bool all)
{
    uint64_t freed = 0;
    for (auto it = m_waiting.begin(); it != m_waiting.end();)
    {
        // What its storage refuses again waits again, but for the stream's end.
        if (it->stream != stream || (stream->Unwritten() && !all))
        {
            ++it;
            continue;
        }
        Write(stream, it->bytes, it->count);
        Touch(stream);
        freed += it->cost;
        stream->Release();
        it = m_waiting.erase(it);
    }
    if (freed)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bytes -= freed;
        m_room.notify_all();
    }
}

std::vector<uint8_t> CStreamFeed::Take_Spare(size_t capacity)
{
    for (auto it = m_spare.begin(); it != m_spare.end(); ++it)
    {
        if (it->capacity() == capacity)
        {
            std::vector<uint8_t> bytes = std::move(*it);
            *it = std::move(m_spare.back());
            m_spare.pop_back();
            m_spareBytes -= capacity;
            return bytes;
        }
    }
    return std::vector<uint8_t>();
}

void CStreamFeed::Give_Spare(std::vector<uint8_t>&& bytes)
{
    const size_t capacity = bytes.capacity();
    // Only buffers of a size class are kept, while they are few.
    if (capacity < SMALLEST_BUFFER || capacity > SPARE_MAX_BYTES || (capacity & (capacity - 1)) != 0 ||
        m_spare.size() >= SPARE_BUFFERS || m_spareBytes + capacity > SPARE_BYTES)
    {
        return;
    }
    bytes.clear();
    m_spareBytes += capacity;
    m_spare.push_back(std::move(bytes));
}

void CStreamFeed::Give_Back_Spares()
{
    std::vector<std::vector<uint8_t>> spare;
    std::lock_guard<std::mutex> guard(m_mutex);
    spare.swap(m_spare);
    m_spareBytes = 0;
}

void CStreamFeed::Wait_Idle()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_room.wait(guard, [&] { return (m_queue.empty() && !m_busy) || !m_thread.joinable(); });
}

uint64_t CStreamFeed::Get_Queued_Bytes()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bytes;
}

uint64_t CStreamFeed::Get_Peak_Bytes()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_peak;
}

void CStreamFeed::Run()
{
    // Not lowered below the threads that answer senders: each held acknowledgment waits for this thread's write-out.
    CThread_Info::Name_Calling("zelmar-feed");
    std::unique_lock<std::mutex> guard(m_mutex);
    uint64_t handled = 0;       // the mark of the last entry handled
    uint64_t since = 0;         // when the first entry handled after the last write-out was handled
    std::deque<sEntry> work;
    // Someone waits for entries that are handled but not yet written out (and none of them waits for its files).
    auto due = [&] {
        const uint64_t kept = m_kept.load(std::memory_order_relaxed);
        return m_onKept && m_unwritten.empty() && handled > kept && m_wanted.load(std::memory_order_relaxed) > kept;
    };
    while (true)
    {
        if (m_queue.empty())
        {
            if (Retry_Due())
            {
                guard.unlock();
                Retry_Unwritten();
                guard.lock();
                continue;
            }
            if (due())
            {
                guard.unlock();
                Keep(handled);
                since = 0;
                guard.lock();
                continue;
            }
            if (m_stop)
            {
                break;
            }
            // Now and then the lost counts go to the storages even while nothing arrives, and streams the server
            // closed end without waiting for their sender's next record.
            const uint64_t now = K3_Monotonic_Ms();
            const uint64_t rest =
                m_unwritten.empty() ? 200 : std::min<uint64_t>(200, m_retryAt - std::min(m_retryAt, now));
            if (!m_work.wait_for(guard, std::chrono::milliseconds(rest),
                                 [&] { return m_stop || !m_queue.empty() || due(); }))
            {
                guard.unlock();
                Sweep();
                guard.lock();
            }
            continue;
        }
        // Everything queued is taken at once, and what it held goes back at once: on a busy machine a thread that
        // holds the lock may lose its core with it, and each taking of it may wait that long.
        std::swap(work, m_queue);
        m_busy = true;
        guard.unlock();
        Charge_Storages();
        uint64_t freed = 0;
        size_t given = 0;           // entries whose memory went back
        for (size_t at = 0; at < work.size(); at++)
        {
            sEntry& entry = work[at];
            if (m_onKept && entry.what == eWhat::eRecords && !Takes(entry.stream, entry.bytes.size()))
            {
                // Its storage holds what its files refused: this batch waits here for them, in its order.
                Park(entry);
            }
            else
            {
                Handle(entry);
                if (m_onKept && entry.what == eWhat::eRecords)
                {
                    Touch(entry.stream);
                }
                entry.stream->Release();
                entry.stream = nullptr;
            }
            if (Retry_Due())
            {
                Retry_Unwritten();
            }
            handled = entry.mark;
            freed += entry.cost;
            // Written out in batches: when what is asked for is written, when nothing more waits, or after a while.
            if (m_onKept && !since)
            {
                since = K3_Monotonic_Ms();
            }
            if (due() && (handled >= m_wanted.load() || K3_Monotonic_Ms() - since >= KEEP_MS))
            {
                Keep(handled);
                since = 0;
            }
            // A long queue gives its memory back as it goes, so that what arrives meanwhile finds room.
            if (at + 1 - given >= GIVE_BACK_ENTRIES && at + 1 < work.size())
            {
                std::lock_guard<std::mutex> relock(m_mutex);
                m_bytes -= freed;
                freed = 0;
                for (; given <= at; given++)
                {
                    Give_Spare(std::move(work[given].bytes));
                }
                m_room.notify_all();
            }
        }
        guard.lock();
        m_bytes -= freed;
        for (; given < work.size(); given++)
        {
            Give_Spare(std::move(work[given].bytes));
        }
        work.clear();
        m_busy = false;
        m_room.notify_all();
    }
    m_room.notify_all();
}

void CStreamFeed::Sweep()
{
    Charge_Storages();
    for (auto it = m_open.begin(); it != m_open.end();)
    {
        CK3LiveStream* stream = *it;
        Flush_Lost(stream);
        if (stream->Is_Closed())
        {
            m_openAt.erase(stream);
            it = m_open.erase(it);
            End(stream);
            stream->Release();
        }
        else
        {
            ++it;
        }
    }
}

void CStreamFeed::Handle(sEntry& entry)
{
    switch (entry.what)
    {
    case eWhat::eOpen:
    {
        const uint64_t started = Now_Us();
        Open_Storage(entry.stream);
        Raise(m_longestOpenUs, Now_Us() - started);
        break;
    }
    case eWhat::eRecords:
        Write(entry.stream, entry.bytes, entry.count);
        break;
    case eWhat::eFinish:
    {
        auto found = m_openAt.find(entry.stream);
        if (found != m_openAt.end())
        {
            m_open.erase(found->second);
            m_openAt.erase(found);
            End(entry.stream);
            entry.stream->Release();
        }
        break;
    }
    }
}

void CStreamFeed::Open_Storage(CK3LiveStream* stream)
{
    // What the closed stream it follows dropped was all handled before this opening: its loss, told where the
    // user sees it.
    if (const CK3LiveStream::tClosedLoss closed = stream->Take_Follows_Closed())
    {
        stream->Add_Lost(closed->load());
    }
    Tz::stStreamInfo info = stream->Get_Info();
    Tz::IStorage* storage = nullptr;
    // The new stream counts already: past the bound (of all live streams, or of its program's share), what the
    // storages of quiet streams gave back since counted, it is refused as a stream without storage is, so that no
    // sender can make the server hold more by opening streams (its sender is told to start over). A program's first
    // stream always has room: those that hold more than their shares give back what they can, and take no more.
    if (stream->Account_First())
    {
        Give_Back_Over_Shares();
    }
    if (!stream->Account_Lets_Open() && !(Charge_Storages(true) && stream->Account_Lets_Open()))
    {
        m_noStorageMemory.fetch_add(1);
        m_noMemoryPrograms.Note(info, m_caps.Now(), !Has_Open_Stream(info));
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_ERROR,
                     "No storage for stream {%s} of {%s} (the live streams hold %llu bytes, their bound is %llu, or "
                     "its program's hold its share of it): the stream is refused",
                     info.pStreamName, info.pProcessName, static_cast<unsigned long long>(Held_Bytes()),
                     static_cast<unsigned long long>(Held_Bound()));
        Refuse(stream);
        return;
    }
    // The window keeps its reserve of descriptors (for a dialog, a viewer, a hand-over): a new stream's storage is
    // made only while more are free, after the silent streams gave theirs back.
    bool room = m_reserve.May_Take(STREAM_FILES, m_caps.Now());
    if (!room && m_core && Give_Back_Files())
    {
        room = m_reserve.May_Take(STREAM_FILES, m_caps.Now());
    }
    bool created = room && m_core && m_core->Create_Storage(&info, storage) == Tz::eOk && storage;
    if (!created && room && m_core && Out_Of_Files() && Give_Back_Files())
    {
        // Streams whose senders went silent (crashed programs among them, until they are taken for gone) hold no
        // descriptor a new program needs: it is stored rather than refused.
        info = stream->Get_Info();
        storage = nullptr;
        created = m_core->Create_Storage(&info, storage) == Tz::eOk && storage;
    }
    if (!created)
    {
        if (m_core && !Type_Has_Storage(m_core, info.sType))
        {
            // No storage plug-in keeps this kind of stream: a choice of the server's setup, not a failure. Refusing
            // it would reset the sender again at every announcement, and its other streams with it.
            (Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TRACE) ? m_unkeptTrace : m_unkeptTelemetry).fetch_add(1);
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                         "No storage plug-in keeps streams of the type of {%s} of {%s}: its records are not kept",
                         info.pStreamName, info.pProcessName);
            stream->Set_Finished();
            return;
        }
        // Told apart for the user: a server out of descriptors needs a higher limit or fewer streams, anything else
        // is in the storage's log.
        const bool noFiles = !room || Out_Of_Files();
        (noFiles ? m_noStorageFiles : m_noStorageOther).fetch_add(1);
        (noFiles ? m_noFilesPrograms : m_noStoragePrograms).Note(info, m_caps.Now());
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_ERROR, "No storage for stream {%s} of {%s}%s: the stream is refused",
                     info.pStreamName, info.pProcessName, noFiles ? " (out of open files)" : "");
        Refuse(stream);
        return;
    }
    // Our dispatcher sends our streams only to our storages, whose storage objects are stream writers.
    auto* writer = static_cast<Zelmar::IStreamWriter*>(storage);
    stream->Set_Writer(writer);
    Charge_Storage(stream);
    stream->Set_Last_Written(m_caps.Now());
    if (!stream->Counts_Socket_Drops_From())
    {
        stream->Set_Socket_Drops_Told(m_socketDrops.load());
    }
    stream->Add_Ref();
    m_openAt[stream] = m_open.insert(m_open.end(), stream);

    Tz::IStorageReader* reader = nullptr;
    if (writer->Get_Reader(&reader) != Tz::eOk || !reader)
    {
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_ERROR, "Storage of stream {%s} has no reader", info.pStreamName);
        return;
    }
    int32_t registered = m_core->Register_New_Stream(nullptr, reader, stream);
    reader->Release();
    if (registered != Tz::eOk)
    {
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING, "Stream {%s} was not registered (%d)", info.pStreamName,
                     static_cast<int>(registered));
    }
}

bool CStreamFeed::Has_Open_Stream(const Tz::stStreamInfo& info) const
{
    // Asked at a refusal only, which walks the open streams already to charge them.
    const std::string program = CRefusedPrograms::Program_Key(info);
    for (CK3LiveStream* stream : m_open)
    {
        if (CRefusedPrograms::Program_Key(stream->Get_Info()) == program)
        {
            return true;
        }
    }
    return false;
}

void CStreamFeed::Refuse(CK3LiveStream* stream)
{
    // Marked before the opening counts as kept: whoever waits for it learns that nothing was.
    stream->Set_No_Storage();
    stream->Set_Finished();
    // Nothing of it is stored or listed: no new stream waits for its place until its sender hears of the refusal
    // (which may be never: a program that went, or whose window was refused already for what it could not hold).
    m_caps.Give_Back(stream->Place());
}

std::shared_ptr<sK3Held> CStreamFeed::Sender_Account() const
{
    auto account = std::make_shared<sK3Held>();
    account->whole = m_held;
    return account;
}

std::shared_ptr<sK3Held> CStreamFeed::Program_Account(const std::shared_ptr<sK3Held>& sender) const
{
    auto account = std::make_shared<sK3Held>();
    account->whole = sender ? sender : Sender_Account();
    return account;
}

void CStreamFeed::Give_Back_Over_Shares()
{
    const uint64_t now = K3_Monotonic_Ms();
    if (now - m_givenBackAt < CHARGE_MS)
    {
        return;
    }
    m_givenBackAt = now;
    for (CK3LiveStream* stream : m_open)
    {
        if (stream->Writer() && stream->Account_Over_Share() && stream->Writer()->Give_Back_Held() == Tz::eOk)
        {
            Charge_Storage(stream);
        }
    }
}

bool CStreamFeed::Give_Back_Files()
{
    const uint64_t now = m_caps.Now();
    const uint64_t silence = m_caps.Linger_Ms();
    uint64_t given = 0;
    for (CK3LiveStream* stream : m_open)
    {
        Zelmar::IStreamWriter* writer = stream->Writer();
        if (!writer || stream->Files_Given_Back() || stream->Is_Finished() || stream->Touched() ||
            now - std::min(now, stream->Last_Written()) < silence)
        {
            continue;
        }
        // Everything it took is written out before its files close, so what was acknowledged stays kept.
        if (writer->Give_Back_Files() == Tz::eOk)
        {
            stream->Set_Files_Given_Back(true);
            given++;
        }
    }
    if (given)
    {
        m_filesGivenBack.fetch_add(given);
        PROVIDER_LOG(m_log, EK3TRACE_LEVEL_WARNING,
                     "Out of open files: %llu streams silent for %llu ms or more gave their files back for new "
                     "streams",
                     static_cast<unsigned long long>(given), static_cast<unsigned long long>(silence));
    }
    return given != 0;
}

bool CStreamFeed::Charge_Storages(bool now)
{
    const uint64_t at = K3_Monotonic_Ms();
    if (!now && at - m_chargedAt < CHARGE_MS)
    {
        return false;
    }
    m_chargedAt = at;
    for (CK3LiveStream* stream : m_open)
    {
        Charge_Storage(stream);
    }
    return true;
}

void CStreamFeed::Write(CK3LiveStream* stream, const std::vector<uint8_t>& bytes, uint32_t count)
{
    Zelmar::IStreamWriter* writer = stream->Writer();
    if (!writer || stream->Is_Closed() || stream->Files_Lost())
    {
        stream->Add_Lost(count);
        if (stream->Is_Closed())
        {
            stream->Add_Lost_Closed(count);
        }
        if (m_onKept && stream->Is_Closed())
        {
            // Closed after its records came: the window that held them is not acknowledged as kept.
            stream->Note_Unkept();
        }
        return;
    }
    stream->Set_Last_Written(m_caps.Now());
    if (stream->Files_Given_Back())
    {
        // Its files open again only while the window's reserve stays free.
        const bool room = m_reserve.May_Take(STREAM_FILES, m_caps.Now());
        if (!room || writer->Take_Back_Files() != Tz::eOk)
        {
            // Nothing of it can reach the files: rather than acknowledge it, the sender is refused as for a stream
            // without storage, and the stream ends with what it stored before.
            const bool noFiles = !room || errno == EMFILE || errno == ENFILE;
            stream->Add_Lost(count);
            stream->Set_Files_Lost();
            (noFiles ? m_noStorageFiles : m_noStorageOther).fetch_add(1);
            (noFiles ? m_noFilesPrograms : m_noStoragePrograms).Note(stream->Get_Info(), m_caps.Now());
            PROVIDER_LOG(m_log, EK3TRACE_LEVEL_ERROR, "Stream {%s} of {%s} cannot open its files again%s: the stream "
                         "is refused", stream->Get_Info().pStreamName, stream->Get_Info().pProcessName,
                         noFiles ? " (out of open files)" : "");
            return;
        }
        stream->Set_Files_Given_Back(false);
    }
    // One call for the batch where the storage takes batches.
    const int32_t written = writer->Write_Records(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (written != Tz::eNotDone)
    {
        if (written != Tz::eOk)
        {
            Refused_By_Storage(stream);
        }
        Charge_Storage(stream);
        Flush_Lost(stream);
        return;
    }
    // The records were checked when they arrived; their sizes are read again here from the same bytes.
    size_t at = 0;
    while (bytes.size() - at >= 4)
    {
        uint32_t header = 0;
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        uint32_t size = K3_Record_Size(header);
        if (size < 4 || size > bytes.size() - at)
        {
            break;
        }
        if (writer->Write(bytes.data() + at, size) != Tz::eOk)
        {
            Refused_By_Storage(stream);
        }
        at += size;
    }
    Charge_Storage(stream);
    Flush_Lost(stream);
}

void CStreamFeed::Refused_By_Storage(CK3LiveStream* stream)
{
    if (m_onKept)
    {
        // Counted by the storage; the window that held them is not to be acknowledged as kept.
        stream->Note_Unkept();
        Mark_Unwritten(stream);
    }
}

void CStreamFeed::Charge_Storage(CK3LiveStream* stream)
{
    uint64_t held = 0;
    if (stream->Writer() && stream->Writer()->Get_Held(&held) == Tz::eOk)
    {
        stream->Charge(CK3LiveStream::eHeld::eStorage, held);
    }
}

void CStreamFeed::Flush_Lost(CK3LiveStream* stream)
{
    uint64_t lost = stream->Take_Lost();
    if (lost && stream->Writer())
    {
        stream->Writer()->Add_Lost(lost);
    }
    const uint64_t dropped = m_socketDrops.load();
    const uint64_t socketDrops = dropped - stream->Socket_Drops_Told();
    const uint64_t evictions = stream->Take_Evictions();
    if ((socketDrops || evictions) && stream->Writer())
    {
        stream->Set_Socket_Drops_Told(dropped);
        stream->Writer()->Add_Transport_Loss(socketDrops, evictions);
    }
    const uint64_t unarrived = stream->Take_Unarrived();
    if (unarrived && stream->Writer())
    {
        stream->Writer()->Add_Unarrived(unarrived);
    }
    // Kept for the storage until it is there.
    if (stream->Writer())
    {
        if (const uint64_t refusedValues = stream->Take_Refused_Values())
        {
            stream->Writer()->Add_Refused_Values(refusedValues);
        }
    }
    if (stream->Take_No_Bye() && stream->Writer())
    {
        stream->Writer()->Note_No_Bye();
    }
    if (const uint32_t start = stream->Take_Start())
    {
        if (stream->Writer())
        {
            stream->Writer()->Note_Start(start);
        }
    }
    if (const uint32_t shortage = stream->Take_Shortage())
    {
        if (stream->Writer())
        {
            stream->Writer()->Note_Shortage(shortage);
        }
    }
}

void CStreamFeed::End(CK3LiveStream* stream)
{
    Zelmar::IStreamWriter* writer = stream->Writer();
    if (m_onKept && writer && !stream->Is_Finished())
    {
        // Its end writes out what its storage holds and counts as lost what the files refuse: the window that held
        // such records (one that closed the stream) is not acknowledged as kept. What waited for the files goes to
        // the storage first, which keeps what it can until then.
        if (stream->Unwritten() || writer->Write_Out() == Tz::eFailure)
        {
            stream->Note_Unkept();
        }
        Hand_Over(stream, true);
    }
    Flush_Lost(stream);
    if (stream->Writer())
    {
        stream->Writer()->Finish();
    }
    stream->Set_Finished();
}

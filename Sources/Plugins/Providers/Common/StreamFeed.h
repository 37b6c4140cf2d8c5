// The road from a provider to the storages: a queue of stream openings, record batches and stream ends, bounded in
// memory, and the writer thread that serves it. The thread asks the core for each stream's storage, registers the
// stream, writes every record through the storage's writer and tells it what was lost and when the stream ended.
// What the live streams hold in memory besides their records' buffers (their settings, the tables of their ids and
// their describing records, as the streams and their storages count them) is bounded too, in shares (sK3Held): past
// its share a program's new stream (never its first) is refused as one that got no storage, and its live streams'
// new counters are refused.
// Every entry gets a mark, in queue order; a provider that must know when records are kept (in their streams'
// files, so that a crash of the server loses none of them) asks for a mark, and the thread writes out the streams
// it wrote to and tells it once it has got that far. For such a provider the thread never counts a record as kept
// that is not in its file: while a stream's files refuse what its storage holds (a full disk), it tries again and
// tells nothing further, and a stream whose storage refused records it was given says so to its sender's owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "K3LiveStream.h"
#include "ProviderLog.h"
#include "RefusedPrograms.h"
#include "Shared/Descriptors.h"
#include "StreamCaps.h"

class CStreamFeed
{
public:
    CStreamFeed(Tz::ICore* core, uint64_t limitBytes, CProviderLog* log);
    ~CStreamFeed();
    CStreamFeed(const CStreamFeed&) = delete;
    CStreamFeed& operator=(const CStreamFeed&) = delete;

    // `kept`, when given, is called on the writer thread (without the feed's lock) each time the kept mark moved.
    bool Start(std::function<void()> kept = nullptr);
    // Writes what is queued, ends every stream it opened and joins the thread.
    void Stop();

    // Never refused: openings and ends are small and bound by the number of streams. Each answers the mark of its
    // entry.
    uint64_t Open(CK3LiveStream* stream);
    uint64_t Finish(CK3LiveStream* stream);
    // What a batch that does not fit into the memory bound does: its data records are counted as lost for the
    // stream (eLose), it waits for room (eWait: a file, read only as fast as the queue takes it), or it is queued
    // all the same (eTake: a sender whose windows are acknowledged only once their records are kept, and delivered
    // only while there is room for them, Has_Room, so that it passes the bound by no more than a window).
    enum class eFull
    {
        eLose,
        eWait,
        eTake,
    };
    // Whole records back to back; false when data records were counted as lost. `mark`, when given, is raised to
    // the mark of what was queued.
    bool Push(CK3LiveStream* stream, const uint8_t* records, uint32_t size, uint32_t count, eFull full,
              uint64_t* mark = nullptr);
    // Whether a batch of this many bytes fits into the memory bound now (always when the queue is empty).
    bool Has_Room(uint64_t bytes);
    // Datagrams the system dropped at the provider's socket: every stream live at the time shows them (the count
    // is the socket's, no datagram says whose it was).
    void Note_Socket_Drops(uint64_t datagrams) { m_socketDrops.fetch_add(datagrams); }
    uint64_t Socket_Drops() const { return m_socketDrops.load(); }
    // Records of channels that never announced themselves: no stream can hold them.
    void Note_Orphans(uint64_t records) { m_orphans.fetch_add(records); }
    uint64_t Orphans() const { return m_orphans.load(); }
    // Streams for which no storage could be made: the server out of open files (or down to the reserve it keeps for
    // its window, Descriptors::WINDOW_RESERVE), or for another reason (the storage's log tells which). The stream
    // is marked (CK3LiveStream::No_Storage) and its records dropped.
    uint64_t No_Storage_Files() const { return m_noStorageFiles.load(); }
    // Before a stream is refused for want of open files, the streams silent for the linger time give their storages'
    // descriptors back (their files open again when they write or are read): how many did so far.
    uint64_t Files_Given_Back() const { return m_filesGivenBack.load(); }
    uint64_t No_Storage_Other() const { return m_noStorageOther.load(); }
    // The programs those refusals were of, each counted once however often it asked again (it starts over after a
    // refusal and announces its channels anew).
    uint64_t No_Storage_Files_Programs() const { return m_noFilesPrograms.Programs(); }
    uint64_t No_Storage_Other_Programs() const { return m_noStoragePrograms.Programs(); }
    // Of those refusals, the attempts of programs past those remembered, counted each (CRefusedPrograms).
    uint64_t No_Storage_Files_Unremembered() const { return m_noFilesPrograms.Unremembered(); }
    uint64_t No_Storage_Other_Unremembered() const { return m_noStoragePrograms.Unremembered(); }
    // Streams of a type that no storage plug-in keeps: taken, and their records let go. Told apart by type, since
    // the user needs to know which storage plug-in is missing.
    uint64_t Unkept_Type() const { return m_unkeptTrace.load() + m_unkeptTelemetry.load(); }
    uint64_t Unkept_Trace() const { return m_unkeptTrace.load(); }
    uint64_t Unkept_Telemetry() const { return m_unkeptTelemetry.load(); }
    // Streams refused because the live streams held all the memory they may (Held_Bound): the stream is marked
    // (CK3LiveStream::No_Storage) and its records dropped, as for want of open files.
    uint64_t No_Storage_Memory() const { return m_noStorageMemory.load(); }
    // The programs of those refusals, each once, and the attempts of programs past those remembered.
    uint64_t No_Storage_Memory_Programs() const { return m_noMemoryPrograms.Programs(); }
    uint64_t No_Storage_Memory_Unremembered() const { return m_noMemoryPrograms.Unremembered(); }
    // Of those programs, the ones shut out: none of their streams was open at a refusal (each once).
    uint64_t No_Storage_Memory_Shut_Out() const { return m_noMemoryPrograms.Shut_Out(); }

    // What the live streams hold, charged by each stream (CK3LiveStream::Charge) while it is live, and the bound:
    // by default the queue's own limit.
    const std::shared_ptr<sK3Held>& Held_Account() const { return m_held; }
    uint64_t Held_Bytes() const { return m_held->bytes.load(std::memory_order_relaxed); }
    uint64_t Held_Bound() const { return m_held->bound; }
    // Before Start.
    void Set_Held_Bound(uint64_t bytes) { m_held->bound = bytes; }
    // A new account for the live streams of one sender (a network sender's address), a share of the bound that
    // leaves room for others (sK3Held::Share), and one for the live streams of one of its programs (its process id
    // and start), a share of the sender's: a sender that describes all it may on every channel it opens, under as
    // many names as it likes, takes no more. Charged to the whole account too. A lone program's share is the
    // bound's PROGRAM_SHARES-th part.
    static constexpr uint64_t PROGRAM_SHARES = 2;
    std::shared_ptr<sK3Held> Sender_Account() const;
    std::shared_ptr<sK3Held> Program_Account(const std::shared_ptr<sK3Held>& sender) const;

    // What one telemetry stream may hold: its counters, as many as a K3 channel can declare, and the bytes of their
    // names as the sender sent them (UTF-16), room for that many names of 128 characters. A counter beyond either
    // is refused: its records go no further, and its values are counted in the stream's description. What one
    // trace stream may hold of its describing records (call sites, modules, threads, every record but its calls) as
    // sent: room for a description of 256 bytes for every call site a K3 channel can make. A call site beyond it is
    // refused, its calls with it (counted in the stream's description, as another describing record refused is).
    struct sStreamBounds
    {
        uint32_t counters = 65535;
        uint64_t nameBytes = uint64_t{16} << 20;
        uint64_t describingBytes = uint64_t{16} << 20;
    };
    const sStreamBounds& Stream_Bounds() const { return m_streamBounds; }
    // Before Start.
    void Set_Stream_Bounds(const sStreamBounds& bounds) { m_streamBounds = bounds; }
    // Waits until the writer has handled everything queued so far.
    void Wait_Idle();
    // The buffers kept for later batches go back to the heap: the senders have been quiet for a while.
    void Give_Back_Spares();

    // The mark of the last entry queued so far (0: none yet), and the highest mark whose entries, and all before
    // them, are kept: their records in the files, their counts told.
    uint64_t Queued_Mark();
    uint64_t Kept_Mark() const { return m_kept.load(std::memory_order_acquire); }
    // Asks the writer to keep everything up to this mark soon; without an ask it writes out at its own pace.
    void Want(uint64_t mark);

    // The longest the writer took to open a stream's storage, and to write out what it wrote (microseconds): what
    // every held acknowledgment waits for besides the records before it.
    uint64_t Get_Longest_Open_Us() const { return m_longestOpenUs.load(std::memory_order_relaxed); }
    uint64_t Get_Longest_Keep_Us() const { return m_longestKeepUs.load(std::memory_order_relaxed); }
    // How often the writer waited for a stream's files to take what its storage held (a full disk), and for how
    // long at most (milliseconds): every held acknowledgment waited as long.
    uint64_t Get_Write_Out_Waits() const { return m_writeOutWaits.load(std::memory_order_relaxed); }
    uint64_t Get_Longest_Write_Out_Wait_Ms() const { return m_longestWriteOutWaitMs.load(std::memory_order_relaxed); }

    uint64_t Get_Queued_Bytes();
    uint64_t Get_Peak_Bytes();
    uint64_t Get_Limit() const { return m_limit; }
    // The bounds on the streams of the sources that feed this queue.
    CStreamCaps& Caps() { return m_caps; }

private:
    enum class eWhat
    {
        eOpen,
        eRecords,
        eFinish,
    };
    struct sEntry
    {
        eWhat what;
        CK3LiveStream* stream;          // one reference held by the entry
        std::vector<uint8_t> bytes;
        uint32_t count = 0;
        uint64_t cost = 0;              // what it counts against the bound: its buffer and the entry
        uint64_t mark = 0;
    };
    static constexpr uint64_t ENTRY_COST = 64;
    // While a kept mark is asked for, what the writer wrote is written out at least this often, so that a queue
    // that never empties still releases the oldest asks.
    static constexpr uint64_t KEEP_MS = 2;
    // A write-out the files refused is tried again this often.
    static constexpr uint64_t WRITE_OUT_RETRY_MS = 100;
    // For a provider that asks for marks, a stream given this many bytes since its last write-out writes out before
    // it is given more, so that files that refuse records are found while its storage's buffers (256 KiB a file)
    // still hold what comes, rather than once they lose it.
    static constexpr uint64_t WRITE_OUT_BYTES = 64 * 1024;
    // Batches are copied into buffers whose sizes are powers of two from SMALLEST_BUFFER, so that the buffer of a
    // written batch serves any later batch of its size class: once they run, batches take no new memory (whose
    // first touch costs more than the copy). At most this many are kept, together at most this large.
    static constexpr size_t SMALLEST_BUFFER = 512;
    static constexpr size_t SPARE_BUFFERS = 64;
    static constexpr size_t SPARE_BYTES = 8u << 20;
    static constexpr size_t SPARE_MAX_BYTES = 1u << 20;
    // The writer takes everything queued at once and gives back the memory of every so many entries it handled.
    static constexpr size_t GIVE_BACK_ENTRIES = 256;
    // Batches up to this size are copied under the lock (a copy costs less than taking the lock again).
    static constexpr uint32_t COPY_UNDER_LOCK = 64u * 1024u;

    void Run();
    // Under the lock: queues an entry with the next mark, and answers it.
    uint64_t Queue(sEntry entry);
    uint64_t Enqueue(sEntry entry);
    // Records that do not fit: the ones that describe the stream (its info, formats, threads, modules, counters)
    // are queued all the same, whatever the queue holds, so that no data record ever lacks its description; the
    // data records are counted as lost.
    void Push_Descriptions(CK3LiveStream* stream, const uint8_t* records, uint32_t size, uint32_t count,
                           uint64_t* mark);
    // Writer thread: the streams written to since the last write-out, each with a reference, and the write-out.
    void Touch(CK3LiveStream* stream);
    void Keep(uint64_t mark);
    // For a provider that asks for marks, whose records count as kept only once they are in their files: a stream
    // whose files refused what its storage holds (a full disk), or whose storage refused records, is tried again
    // every WRITE_OUT_RETRY_MS, and nothing more is told kept meanwhile. Its later batches wait in the feed, counted
    // against the bound, rather than in a storage that would lose what it cannot hold: once its files take what
    // its storage holds, they are handed over (all of them at its end, `all`).
    void Mark_Unwritten(CK3LiveStream* stream);
    // The stream's storage puts what it holds into its files now; false (the stream marked) when they refuse it.
    bool Write_Out(CK3LiveStream* stream);
    // Whether the stream's storage is given a batch of this many bytes now, else it waits (Park).
    bool Takes(CK3LiveStream* stream, size_t bytes);
    void Retry_Unwritten();
    bool Retry_Due() const { return !m_unwritten.empty() && K3_Monotonic_Ms() >= m_retryAt; }
    void Park(sEntry& entry);
    void Hand_Over(CK3LiveStream* stream, bool all);
    void Handle(sEntry& entry);
    void Open_Storage(CK3LiveStream* stream);
    // Writer thread: whether a stream of the program `info` names is open (has its storage and has not ended).
    bool Has_Open_Stream(const Tz::stStreamInfo& info) const;
    // No storage could be made for the stream: it is refused, and its place given back.
    void Refuse(CK3LiveStream* stream);
    // The silent streams' storages give their descriptors back; true when any did.
    bool Give_Back_Files();
    // A newcomer's first stream opened: the streams of accounts that hold more than their share now give back what
    // their storages can read again from their files (their new describing records are refused meanwhile), at most
    // every CHARGE_MS.
    void Give_Back_Over_Shares();
    uint64_t m_givenBackAt = 0;                 // writer thread only
    // Each open stream is charged what its storage holds now, so that what the storages of quiet streams gave back
    // (the copies of their describing records) is room again: at most every CHARGE_MS, or `now`. True when done.
    bool Charge_Storages(bool now = false);
    static constexpr uint64_t CHARGE_MS = 100;
    void Write(CK3LiveStream* stream, const std::vector<uint8_t>& bytes, uint32_t count);
    // The stream's storage refused records it was given (it counts them): for a provider that asks for marks, the
    // sender's window that held them is not acknowledged as kept, and the storage's files take what it holds before
    // it is given more.
    void Refused_By_Storage(CK3LiveStream* stream);
    // What the stream's storage holds now, charged to the stream.
    static void Charge_Storage(CK3LiveStream* stream);
    void End(CK3LiveStream* stream);
    void Flush_Lost(CK3LiveStream* stream);
    void Sweep();
    // Under the lock: a kept buffer of this capacity (empty when there is none), and a buffer given back.
    static size_t Class_Of(uint32_t size);
    std::vector<uint8_t> Take_Spare(size_t capacity);
    void Give_Spare(std::vector<uint8_t>&& bytes);

    Tz::ICore* m_core;
    const uint64_t m_limit;
    CProviderLog* m_log;
    CStreamCaps m_caps{m_log};

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_room;
    std::deque<sEntry> m_queue;
    uint64_t m_bytes = 0;
    uint64_t m_peak = 0;
    bool m_busy = false;
    bool m_stop = false;
    uint64_t m_marks = 0;
    std::atomic<uint64_t> m_kept{0};
    std::atomic<uint64_t> m_wanted{0};
    std::function<void()> m_onKept;
    std::vector<CK3LiveStream*> m_touched;      // writer thread only
    std::vector<CK3LiveStream*> m_unwritten;    // writer thread only, each with a reference
    std::deque<sEntry> m_waiting;               // writer thread only: batches of those, in order
    uint64_t m_unwrittenSince = 0;
    uint64_t m_retryAt = 0;
    Descriptors::CReserve m_reserve;            // writer thread only
    std::thread m_thread;
    std::atomic<uint64_t> m_socketDrops{0};
    std::atomic<uint64_t> m_orphans{0};
    std::atomic<uint64_t> m_noStorageFiles{0};
    std::atomic<uint64_t> m_noStorageOther{0};
    CRefusedPrograms m_noFilesPrograms;         // noted by the writer thread only
    CRefusedPrograms m_noStoragePrograms;
    CRefusedPrograms m_noMemoryPrograms;
    std::atomic<uint64_t> m_filesGivenBack{0};
    std::atomic<uint64_t> m_unkeptTrace{0};
    std::atomic<uint64_t> m_unkeptTelemetry{0};     // and any other type than trace
    std::atomic<uint64_t> m_noStorageMemory{0};
    std::shared_ptr<sK3Held> m_held = std::make_shared<sK3Held>();
    uint64_t m_chargedAt = 0;                   // writer thread only
    sStreamBounds m_streamBounds;
    std::atomic<uint64_t> m_longestOpenUs{0};
    std::atomic<uint64_t> m_longestKeepUs{0};
    std::atomic<uint64_t> m_writeOutWaits{0};
    std::atomic<uint64_t> m_longestWriteOutWaitMs{0};

    std::vector<std::vector<uint8_t>> m_spare;
    size_t m_spareBytes = 0;

    // Streams opened and not yet ended, in the order they opened: the writer thread's own list, and where each one
    // stands in it, so that a stream's end costs the same however many are open.
    std::list<CK3LiveStream*> m_open;
    std::unordered_map<CK3LiveStream*, std::list<CK3LiveStream*>::iterator> m_openAt;
};

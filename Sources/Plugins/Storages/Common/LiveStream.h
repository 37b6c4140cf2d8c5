// What a stored stream being written shares between the trace and the telemetry storage: the writer lock, the file
// head, the dirty mark with the time of the last write-out, the lost count and the end of the stream. A stream
// writes its own files out in Flush_All, always under the writer lock. While the file system refuses its writes
// (disk full), records that find no room in the buffers are counted as lost, the trouble is logged once for the
// whole plug-in with a count when it ends, and write-outs are tried again every period.
#pragma once

#include "Flusher.h"
#include "StorageSettings.h"
#include "StreamFiles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CLiveStream : public IFlushable
{
public:
    static constexpr uint64_t FLUSH_PERIOD_MS = 1000;
    // The flusher leaves a stream alone until it has taken no record for this long: a stream being written is
    // written out by its own writes each period, and a flusher holding its lock through a write-out would make the
    // provider's writer (and every acknowledgment queued behind it) wait for that I/O.
    static constexpr uint64_t QUIET_MS = 250;

    void Add_Lost(uint64_t records);
    // What the provider's transport lost around the stream while it was live (see Zelmar::IStreamWriter).
    void Add_Transport_Loss(uint64_t socketDrops, uint64_t evictions);
    // Records the sender numbered that never reached the provider (see Zelmar::IStreamWriter).
    void Add_Unarrived(uint64_t records);
    // The sender's program ended without a bye (see Zelmar::IStreamWriter).
    void Note_No_Bye();
    // Values of counters the provider refused (see Zelmar::IStreamWriter::Add_Refused_Values).
    void Add_Refused_Values(uint64_t values);
    // The sender's records ended cut short or damaged (see Zelmar::IStreamWriter::Note_Shortage).
    void Note_Shortage(uint32_t shortage);
    // What the stream holds in memory besides its records' buffers (see Zelmar::IStreamWriter::Get_Held).
    uint64_t Held_Bytes() const { return m_qwHeld.load(std::memory_order_relaxed); }
    // Where the records before the stream's first one are (see Zelmar::IStreamWriter::Note_Start).
    void Note_Start(uint32_t start);
    // Puts the records held in the buffers into the stream's files now (see Zelmar::IStreamWriter::Write_Out).
    int32_t Write_Out();
    // No more records: marks the head finished (clean or not), writes everything out and ends the live state.
    void Finish(bool clean);
    // The server is out of descriptors and the stream silent: everything written out, its files are closed while it
    // stays live; and opened again (see Zelmar::IStreamWriter).
    int32_t Give_Back_Files();
    int32_t Take_Back_Files();
    // What the stream holds that it can read again from its files goes back now, busy or not (see
    // Zelmar::IStreamWriter::Give_Back_Held).
    int32_t Give_Back_Held();
    void Flush_If_Due() override;
    bool Live() const { return m_bLive.load(std::memory_order_acquire); }

protected:
    CLiveStream() = default;
    ~CLiveStream() = default;

    static uint64_t Now_Ms();
    // Writes out every buffer and the head; a stream that is deleted or read-only writes nothing.
    virtual void Flush_All() = 0;
    // Writer lock held, everything written out: frees the appenders' buffers, and what else the files hold too.
    virtual void Release_Buffers() = 0;
    // Writer lock held, the stream finished: its descriptors go back to the system (a server keeps thousands of
    // ended streams listed); readers reopen what they read.
    virtual void Close_Files() = 0;
    // Writer lock held, the files closed by Give_Back_Files: opens them again where they end and lends the readers
    // the one they read; false with errno set, and nothing of them open, when one cannot be opened.
    virtual bool Reopen_Files() = 0;
    // Writer lock held, before the files are written: true when they are open, opened again after Give_Back_Files
    // where needed; false when that fails, which a write-out reports as its failure (error: why).
    bool Files_Back(int& error);
    // Writer lock held. After a write-out: `failed` names the file that refused it (null when all went out) with
    // the reason; a failure keeps the stream dirty so that the flusher tries again.
    void Written(const char* failed, int error, const std::string& folder);
    // Writer lock held. A record that the buffers cannot take (the disk refuses the write-out that would make
    // room): counted as lost. True when a write-out may be tried now to make room (not more than once a period
    // while the disk refuses).
    void Lose_Record();
    bool May_Retry() const;
    // The transport counts as the head keeps them, and back from a head read at opening.
    uint32_t Transport_Word() const;
    void Load_Transport(uint32_t word);
    // Writer lock held: writes out the buffers that hold records (not the side files a reopening rebuilds); false
    // when the file refuses.
    virtual bool Write_Out_Records() = 0;
    // The counts the head keeps besides the lost ones, into the head before it is written, and back at opening.
    void Put_Head_Counts();
    void Load_Head_Counts();
    // What the description tells of a stream that holds `stored` records and refused `refused`.
    StorageSettings::sCounts Described(uint64_t stored, uint64_t refused) const;
    // Writer lock held, a record stored at `now` (Now_Ms): something to write out, and the stream is not quiet.
    void Took_Record(uint64_t now)
    {
        m_qwLastRecord.store(now, std::memory_order_relaxed);
        m_bHolding.store(true, std::memory_order_relaxed);
        m_bDirty.store(true, std::memory_order_relaxed);
    }
    // Writer lock held: records waiting in the buffers that a failed last write-out leaves unwritten.
    void Lose_Pending(uint64_t records);
    // Writer lock held: writes everything out and frees what the stream holds in memory; false, holding it all, while
    // the files refuse the writes.
    bool Release_Held();

    bool m_bReadOnly = false;
    mutable std::mutex m_cWrite;    // the stream's appenders, head and tables, and the flags below
    StorageFiles::sStreamHead m_sHead{};
    std::atomic<uint64_t> m_qwLastFlush{0};
    std::atomic<uint64_t> m_qwLastRecord{0};
    std::atomic<bool> m_bDirty{false};     // something to write out since the last time
    std::atomic<bool> m_bHolding{false};   // the appenders may hold buffer memory
    bool m_bFinished = false;
    bool m_bDeleted = false;
    std::atomic<bool> m_bLive{false};
    std::atomic<uint64_t> m_qwLost{0};
    std::atomic<uint64_t> m_qwSocketDrops{0};  // datagrams dropped at the provider's socket while live
    std::atomic<uint64_t> m_qwEvictions{0};    // times the sender was evicted
    std::atomic<uint64_t> m_qwUnarrived{0};    // records the sender numbered that never reached the provider
    std::atomic<bool> m_bNoBye{false};         // the sender's program ended without a bye
    std::atomic<uint64_t> m_qwRefusedValues{0};  // values of counters the provider refused
    std::atomic<uint64_t> m_qwHeld{0};         // Held_Bytes, kept by the stream as its tables change
    std::atomic<uint32_t> m_dwStart{0};        // Zelmar::eStart: where the records before the first one are
    bool m_bGivenBack = false;      // Give_Back_Files closed the files of the live stream
    bool m_bWriteFailing = false;
    uint64_t m_qwFailedAt = 0;
    const char* m_pName = "";       // the plug-in's name, for its log
    // Whether the stream is whole (StorageSettings::eShortage): as its provider told it, kept in the head, or as its
    // files agreed when it was opened from them; and what its other files name, which its description tells. The
    // count is set by the opening before anyone else holds the stream.
    std::atomic<uint32_t> m_dwShortage{StorageSettings::eWhole};
    uint64_t m_qwExpected = 0;
};

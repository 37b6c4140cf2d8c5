// What a stored stream being written shares between the trace and the telemetry storage: the writer lock, the file
// head, the dirty mark with the time of the last write-out, the lost count and the end of the stream. A stream
// writes its own files out in Flush_All, always under the writer lock.
#pragma once

#include "Flusher.h"
#include "StreamFiles.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class CLiveStream : public IFlushable
{
public:
    static constexpr uint64_t FLUSH_PERIOD_MS = 1000;

    void Add_Lost(uint64_t records);
    // No more records: marks the head finished (clean or not), writes everything out and ends the live state.
    void Finish(bool clean);
    void Flush_If_Due() override;
    bool Live() const { return m_bLive.load(std::memory_order_acquire); }

protected:
    CLiveStream() = default;
    ~CLiveStream() = default;

    static uint64_t Now_Ms();
    // Writes out every buffer and the head; a stream that is deleted or read-only writes nothing.
    virtual void Flush_All() = 0;

    bool m_bReadOnly = false;
    mutable std::mutex m_cWrite;    // the stream's appenders, head and tables, and the flags below
    StorageFiles::sStreamHead m_sHead{};
    std::atomic<uint64_t> m_qwLastFlush{0};
    std::atomic<bool> m_bDirty{false};     // something to write out since the last time
    bool m_bFinished = false;
    bool m_bDeleted = false;
    std::atomic<bool> m_bLive{false};
    std::atomic<uint64_t> m_qwLost{0};
};

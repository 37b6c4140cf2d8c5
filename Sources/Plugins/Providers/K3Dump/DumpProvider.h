// The dump provider: imports K3 log files (".k3d"). Every channel of a file becomes a stream, written at full speed
// through the same storage road as live streams and finished at the end of the file. A file cut short or damaged
// imports what is whole; the rest is reported, and each stream still open where the file ends says it was cut short
// (or ends at damage).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Interfaces/TzPlugin.h"
#include "ProviderLog.h"
#include "StreamFeed.h"

class CDumpProvider final : public virtual Tz::IProvider, public Tz::IImportProgress
{
public:
    // How one import ended.
    struct sReport
    {
        std::string path;
        uint64_t streams = 0;
        uint64_t frames = 0;
        uint64_t badFrames = 0;         // frames whose records were not all whole
        uint64_t skippedBytes = 0;      // bytes behind damage, not imported
        uint64_t refusedStreams = 0;    // streams beyond the bounds on streams (one file is one source)
        uint64_t refusedRecords = 0;    // the records of the refused streams, not imported
        bool whole = false;
        std::string error;              // empty for a whole file
    };

    CDumpProvider(Tz::ICore* core, uint64_t memoryBytes);
    CDumpProvider(const CDumpProvider&) = delete;
    CDumpProvider& operator=(const CDumpProvider&) = delete;

    bool Start();

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    // 0 when the file is a K3 log file (its header checked) and its replay was queued; 5 for any other file.
    int32_t Import(const char* path, uint64_t* reserved) override;
    int32_t Reserved_Slot4() override { return Tz::eNotDone; }
    int32_t Reserved_Slot5() override { return Tz::eNotDone; }
    int32_t BreakdownNotify() override { return Tz::eOk; }

    // Waits until every queued import was replayed and written; the reports of those done so far.
    std::vector<sReport> Wait_Reports();

    // Replays one file synchronously (the worker's unit, and the fuzz target's entry).
    sReport Replay(const std::string& path);

    // Bytes of the queued and running imports replayed so far, and their sum; both go back to 0 once every queued
    // file was replayed. Any thread.
    void Get_Progress(uint64_t& done, uint64_t& total) const;
    int32_t Get_Import_Progress(uint64_t* done, uint64_t* total) override;

    static constexpr uint32_t HEADER_SIZE = 1044;
    static constexpr uint64_t MAGIC = 0x45D2AC71ECF32CA6ull;
    // No frame of a K3 file is larger: one record set of records up to 4 MiB each.
    static constexpr uint32_t MAX_FRAME = 64u * 1024u * 1024u;

private:
    ~CDumpProvider();
    void Run();

    std::atomic<int32_t> m_count{1};
    Tz::ICore* m_core;
    CProviderLog m_log{"Prv/K3Dump"};
    CStreamFeed m_feed;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::string> m_paths;
    bool m_busy = false;
    bool m_stop = false;
    std::vector<sReport> m_reports;
    std::atomic<uint64_t> m_imports{0};   // tells the sources of two imports of one file apart
    std::thread m_thread;

    // What Get_Progress reads; written by the worker (done) and by Import (total, under m_mutex).
    struct sProgress
    {
        std::atomic<uint64_t> done{0};
        std::atomic<uint64_t> total{0};
        uint64_t base = 0;              // worker only: the bytes of the files replayed before the running one
    };
    sProgress m_progress;
};

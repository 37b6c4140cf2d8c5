// Writes out what live streams hold in their buffers once they have been quiet for a while, so that a crash loses
// at most about a second of records even when no new record comes to trigger the write. One thread per plug-in
// library, started with its first live stream; its owner is the library's static flusher, which stops and joins
// it when the library is unloaded.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class IFlushable
{
public:
    // Writes out buffered records when the last write-out is old enough; never waits for the writer.
    virtual void Flush_If_Due() = 0;

protected:
    ~IFlushable() = default;
};

class CFlusher
{
public:
    static constexpr int PERIOD_MS = 500;

    static CFlusher& Get();
    ~CFlusher();
    CFlusher(const CFlusher&) = delete;
    CFlusher& operator=(const CFlusher&) = delete;

    // Watched until it ends (the flusher keeps no reference).
    void Add(const std::shared_ptr<IFlushable>& stream);

private:
    CFlusher() = default;
    void Run();

    std::mutex m_cMutex;
    std::condition_variable m_cWake;
    std::vector<std::weak_ptr<IFlushable>> m_cStreams;
    std::thread m_cThread;
    bool m_bStop = false;
};

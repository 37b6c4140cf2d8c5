// The periodic write-out of quiet live streams.
#include "Flusher.h"

#include <chrono>

#include "Shared/ThreadInfo.h"

CFlusher& CFlusher::Get()
{
    static CFlusher flusher;
    return flusher;
}

CFlusher::~CFlusher()
{
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_bStop = true;
    }
    m_cWake.notify_all();
    if (m_cThread.joinable())
    {
        m_cThread.join();
    }
}

void CFlusher::Add(const std::shared_ptr<IFlushable>& stream)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (m_bStop)
    {
        return;
    }
    m_cStreams.push_back(stream);
    if (!m_cThread.joinable())
    {
        try
        {
            m_cThread = std::thread(&CFlusher::Run, this);
        }
        catch (...)
        {
            // Without the thread, streams are still written out by their own writes and at their end.
        }
    }
}

void CFlusher::Run()
{
    // It runs at the server's priority: run lower, a busy machine could keep it off a core for many seconds while it
    // holds a stream's lock or its list, which the storage writer (and every acknowledgment behind it) needs.
    CThread_Info::Name_Calling("zelmar-flusher");
    std::unique_lock<std::mutex> guard(m_cMutex);
    while (!m_bStop)
    {
        m_cWake.wait_for(guard, std::chrono::milliseconds(PERIOD_MS), [this] { return m_bStop; });
        std::vector<std::shared_ptr<IFlushable>> alive;
        for (auto at = m_cStreams.begin(); at != m_cStreams.end();)
        {
            if (auto stream = at->lock())
            {
                alive.push_back(std::move(stream));
                ++at;
            }
            else
            {
                at = m_cStreams.erase(at);
            }
        }
        // Outside the lock: a stream's write-out may take a while, and streams may be added meanwhile.
        guard.unlock();
        for (auto& stream : alive)
        {
            stream->Flush_If_Due();
        }
        alive.clear();
        guard.lock();
    }
}

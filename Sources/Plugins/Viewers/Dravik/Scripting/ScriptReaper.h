// Threads that run scripts, and the reaper that owns them once their owner has stopped them. Stopping a script
// never waits for it: the thread lets go of everything outside the script (reader, trace channel, window) at once
// and is handed to the reaper, which joins it and frees its Lua state on its own thread once it ends, so that
// neither a busy script nor the freeing of a large state ever holds the owner's thread up. The module stays
// loaded from then on, so such a thread never runs in unmapped code.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

// One POSIX thread that runs a script job; the derived class's destructor calls Join before its fields go.
class CScriptJob
{
public:
    CScriptJob() = default;
    virtual ~CScriptJob();

    CScriptJob(const CScriptJob&) = delete;
    CScriptJob& operator=(const CScriptJob&) = delete;

    // Whether the thread was started (and has not been joined yet).
    bool Is_Started() const { return m_bThread; }
    // True once the routine has returned (or the thread never started): a join then returns at once.
    bool Has_Ended();
    // Waits at most milliseconds for the routine to return; true when it has.
    bool Wait_End(uint32_t milliseconds);

    // Tells the routine to stop soon; never waits.
    virtual void Request_Stop() = 0;
    // Lets go of every object the job borrowed from its owner (the routine must not touch them afterwards); the
    // owner may be gone by the time the routine ends.
    virtual void Let_Go() = 0;

protected:
    // Starts the thread on Run; false when it cannot be made.
    bool Start();
    // Joins the thread (without limit): for destructors, after the routine has ended or was told to stop.
    // Returns false when the join failed.
    bool Join();
    virtual void Run() = 0;

private:
    static void* Static_Routine(void* self);

    pthread_t               m_hThread{};
    bool                    m_bThread = false;
    std::mutex              m_cEndLock;
    std::condition_variable m_cEndSignal;
    bool                    m_bEnded = false;
};

class CScriptReaper
{
public:
    // How long the reaper waits, when the module or the program ends, for the threads it still holds: the
    // program then ends within half a second whatever its scripts are doing.
    static constexpr uint32_t LAST_WAIT_MS = 150;

    // The reaper of this module.
    static CScriptReaper& Instance();

    // Tells a job to stop, has it let go of what it borrowed and hands it to the reaper; never waits.
    static void Stop(std::unique_ptr<CScriptJob> job);
    // The same for many jobs at once (a window that closes): all are told first.
    static void Stop(std::vector<std::unique_ptr<CScriptJob>> jobs);

    ~CScriptReaper();

    // Takes a job whose thread may still run; it is freed once its routine has returned.
    void Adopt(std::unique_ptr<CScriptJob> job);
    // Jobs held and not freed yet.
    size_t Pending();
    // Waits at most milliseconds until every held job has been freed; true when none is left.
    bool Wait_Idle(uint32_t milliseconds);

private:
    CScriptReaper() = default;
    void Routine();
    // Frees the held jobs whose routine has returned.
    void Reap(std::unique_lock<std::mutex>& lock);

    std::mutex                               m_cLock;
    std::condition_variable                  m_cWake;
    std::vector<std::unique_ptr<CScriptJob>> m_cJobs;
    // Jobs taken off the list that are being joined and freed.
    size_t                                   m_iFreeing = 0;
    std::thread                              m_cThread;
    bool                                     m_bExit = false;
};

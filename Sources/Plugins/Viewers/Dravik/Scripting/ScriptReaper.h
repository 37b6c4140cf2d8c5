// Threads that run scripts, and the reaper that owns them once their owner has stopped them. Stopping a script
// never waits for it: the thread lets go of everything outside the script (reader, trace channel, window) at once
// and is handed to the reaper, which joins it and frees its Lua state on its own thread once it ends, so that
// neither a busy script nor the freeing of a large state ever holds the owner's thread up. Once the program ends
// A stopped script's thread runs only when no other thread wants a core as soon as it shows that it does not end
// (it keeps working after the stop, where a script in Lua gives way at its next step), for the GIVE_WAY_MS in which
// the windows that stopped it close, and every one once the program ends: a script inside one long library call,
// which nothing can cut, must not take half of a single core from the windows that close or from the program's
// teardown, nor be held back for good while the program goes on, on a machine whose cores are all busy. The program's end does not wait for a thread that
// shows it is stuck in such a call. The module stays loaded from then on, so such a thread never runs in unmapped
// code.
#pragma once

#include <atomic>
#include <chrono>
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
    // Joins the thread only when it has exited already (or never ran): never waits, so that a thread that runs
    // only on an idle core never holds up the one that reaps it. True when there is no thread left to join.
    bool Try_Join();

    // Tells the routine to stop soon; never waits.
    virtual void Request_Stop() = 0;
    // Lets go of every object the job borrowed from its owner (the routine must not touch them afterwards); the
    // owner may be gone by the time the routine ends.
    virtual void Let_Go() = 0;
    // Whether a stopped job gives its core up to every other thread once the program ends: false for work that
    // must end of its own before the process does.
    virtual bool Idles_When_Stopped() const { return true; }
    // Lets the thread run only when nothing else wants a core (or, where that is refused, at the lowest priority),
    // for good or until Take_Back_Priority. Returns whether the thread's priority was lowered; true when there is no
    // thread running.
    bool Lower_Priority(bool forGood = true);
    // Gives a thread lowered not for good its former priority back once it has given way for GIVE_WAY_MS.
    void Take_Back_Priority();
    // The process ends now: gives a lowered thread its former priority back, lowered for good or not. The kernel's
    // kill reaches a thread only when it runs, and one in the idle class runs on a busy machine only after seconds,
    // holding the process's end up as long.
    void Priority_For_Exit();
    // The thread's processor time so far, in nanoseconds; -1 when it cannot be read.
    int64_t Cpu_Time_Ns();
    // Notes that the job is being told to stop now (the reaper's Stop does): from then on Is_Stuck can tell.
    void Mark_Stop();
    // True for a job told to stop that must not end of its own, still runs and has had the processor for
    // GIVE_WAY_CPU_MS since, and has not been lowered yet: the reaper then lowers it at once.
    bool Due_To_Give_Way();
    // True while the job may soon become due: told to stop less than STUCK_AFTER_MS ago, still running, not
    // lowered. A thread that then still runs without working (it waits) is looked at less often.
    bool Watch_Closely();
    // True for a job told to stop whose thread still runs although it has had the processor for STUCK_CPU_MS or
    // STUCK_AFTER_MS have passed since: a stopped script gives way at its next instruction, so such a thread is
    // inside a library call that nothing cuts. Never for a job that must end of its own (Idles_When_Stopped).
    bool Is_Stuck();
    // Whether the thread has been given the idle class or the lowest priority; false when it has no thread.
    bool Gives_Way();

    static constexpr int64_t GIVE_WAY_CPU_MS = 2;
    static constexpr int64_t GIVE_WAY_MS = 1000;
    static constexpr int64_t STUCK_CPU_MS = 20;
    static constexpr int64_t STUCK_AFTER_MS = 50;

protected:
    // Starts the thread on Run; false when it cannot be made.
    bool Start();
    // Joins the thread (without limit): for destructors, after the routine has ended or was told to stop.
    // Returns false when the join failed.
    bool Join();
    virtual void Run() = 0;

private:
    static void* Static_Routine(void* self);
    // Under m_cEndLock: the former class and niceness of a lowered thread that still runs.
    void Restore_Priority();

    pthread_t               m_hThread{};
    bool                    m_bThread = false;
    // The kernel's id of the thread, for the priority fallback; 0 until the routine has begun.
    std::atomic<int>        m_iTid{0};
    std::mutex              m_cEndLock;
    std::condition_variable m_cEndSignal;
    bool                    m_bEnded = false;
    // When the stop was asked and the thread's processor time then (-1 when unread); set by Mark_Stop.
    bool                                  m_bStopMarked = false;
    std::chrono::steady_clock::time_point m_tStop{};
    int64_t                               m_iStopCpu = -1;
    bool                                  m_bLowered = false;
    bool                                  m_bForGood = false;
    bool                                  m_bGaveWay = false;
    std::chrono::steady_clock::time_point m_tLowered{};
    int                                   m_iOldNice = 0;
};

class CScriptReaper
{
public:
    // The longest the reaper waits, when the module or the program ends, for the threads it still holds; it
    // stops waiting at once for those that are stuck (CScriptJob::Is_Stuck), so the program then ends within half
    // a second whatever its scripts are doing.
    static constexpr uint32_t LAST_WAIT_MS = 150;

    // The reaper of this module.
    static CScriptReaper& Instance();

    // Tells a job to stop, has it let go of what it borrowed and hands it to the reaper, which lowers its thread's
    // priority as soon as it keeps working (CScriptJob::Due_To_Give_Way); never waits.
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
    // The program ends: every held job, and every job stopped from now on, runs only when a core is otherwise
    // idle. Called when the application's event loop has quit.
    void Program_Ending();

private:
    CScriptReaper() = default;
    void Routine();
    // Frees the held jobs whose routine has returned.
    void Reap(std::unique_lock<std::mutex>& lock);
    // Under the lock: lowers the job's priority when the program is ending.
    void Idle_If_Ending(CScriptJob& job);
    // Under the lock: whether nothing is left that is worth waiting for at the end (every held job is stuck).
    bool Only_Stuck_Left();
    // Under the lock: lowers the jobs due to give way; true while a held job may still become due.
    bool Give_Way();

    std::mutex                               m_cLock;
    std::condition_variable                  m_cWake;
    std::vector<std::unique_ptr<CScriptJob>> m_cJobs;
    // Jobs taken off the list that are being joined and freed.
    size_t                                   m_iFreeing = 0;
    std::thread                              m_cThread;
    bool                                     m_bExit = false;
    bool                                     m_bEnding = false;
    // Told when the application's event loop quits.
    bool                                     m_bWatching = false;
};

// Script threads and their reaper; see ScriptReaper.h.
#include "ScriptReaper.h"

#include "ModulePin.h"

#include <QCoreApplication>

#include <chrono>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// How often the reaper looks at the threads it holds, and at those that may still have to give way.
constexpr std::chrono::milliseconds REAP_PERIOD{20};
constexpr std::chrono::milliseconds GIVE_WAY_PERIOD{2};
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// CScriptJob

CScriptJob::~CScriptJob()
{
    // The derived destructor has joined already; this only catches a derived class that forgot to.
    Join();
}

bool CScriptJob::Start()
{
    if (m_bThread)
    {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(m_cEndLock);
        m_bEnded = false;
    }
    m_bThread = pthread_create(&m_hThread, nullptr, Static_Routine, this) == 0;
    if (!m_bThread)
    {
        std::lock_guard<std::mutex> guard(m_cEndLock);
        m_bEnded = true;
    }
    return m_bThread;
}

bool CScriptJob::Join()
{
    if (!m_bThread)
    {
        return true;
    }
    void*      result = nullptr;
    const bool joined = pthread_join(m_hThread, &result) == 0;
    m_bThread = false;
    return joined && !result;
}

bool CScriptJob::Try_Join()
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    if (!m_bThread)
    {
        return true;
    }
    void* result = nullptr;
    if (!m_bEnded || pthread_tryjoin_np(m_hThread, &result) != 0)
    {
        return false;
    }
    m_bThread = false;
    return true;
}

bool CScriptJob::Has_Ended()
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    return m_bEnded || !m_bThread;
}

bool CScriptJob::Wait_End(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_cEndLock);
    return m_cEndSignal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [this] { return m_bEnded || !m_bThread; });
}

bool CScriptJob::Lower_Priority(bool forGood)
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    if (m_bEnded || !m_bThread)
    {
        return true;
    }
    m_bForGood = m_bForGood || forGood;
    if (m_bLowered)
    {
        return true;
    }
    const int tid = m_iTid.load();
    errno = 0;
    const int nice = tid != 0 ? getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) : 0;
    m_iOldNice = errno == 0 ? nice : 0;
    sched_param param{};
    if (pthread_setschedparam(m_hThread, SCHED_IDLE, &param) == 0)
    {
        m_bLowered = true;
    }
    else
    {
        // Without the idle class the lowest niceness still leaves most of a shared core to the others.
        m_bLowered = tid != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) == 0;
    }
    if (m_bLowered)
    {
        m_bGaveWay = true;
        m_tLowered = std::chrono::steady_clock::now();
    }
    return m_bLowered;
}

void CScriptJob::Take_Back_Priority()
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    if (m_bForGood || std::chrono::steady_clock::now() - m_tLowered < std::chrono::milliseconds(GIVE_WAY_MS))
    {
        return;
    }
    Restore_Priority();
}

void CScriptJob::Priority_For_Exit()
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    Restore_Priority();
}

void CScriptJob::Restore_Priority()
{
    if (!m_bLowered || m_bEnded || !m_bThread)
    {
        return;
    }
    sched_param param{};
    pthread_setschedparam(m_hThread, SCHED_OTHER, &param);
    const int tid = m_iTid.load();
    if (tid != 0)
    {
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), m_iOldNice);
    }
    m_bLowered = false;
}

int64_t CScriptJob::Cpu_Time_Ns()
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    clockid_t clock = 0;
    timespec  time{};
    if (m_bEnded || !m_bThread || pthread_getcpuclockid(m_hThread, &clock) != 0 || clock_gettime(clock, &time) != 0)
    {
        return -1;
    }
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void CScriptJob::Mark_Stop()
{
    const int64_t cpu = Cpu_Time_Ns();
    std::lock_guard<std::mutex> guard(m_cEndLock);
    if (!m_bStopMarked)
    {
        m_bStopMarked = true;
        m_tStop = std::chrono::steady_clock::now();
        m_iStopCpu = cpu;
    }
}

bool CScriptJob::Due_To_Give_Way()
{
    if (!Idles_When_Stopped())
    {
        return false;
    }
    const int64_t cpu = Cpu_Time_Ns();
    std::lock_guard<std::mutex> guard(m_cEndLock);
    return m_bStopMarked && !m_bGaveWay && !m_bEnded && m_bThread && cpu >= 0 && m_iStopCpu >= 0 &&
           cpu - m_iStopCpu >= GIVE_WAY_CPU_MS * 1000000;
}

bool CScriptJob::Watch_Closely()
{
    if (!Idles_When_Stopped())
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_cEndLock);
    return m_bStopMarked && !m_bGaveWay && !m_bEnded && m_bThread &&
           std::chrono::steady_clock::now() - m_tStop < std::chrono::milliseconds(STUCK_AFTER_MS);
}

bool CScriptJob::Is_Stuck()
{
    if (!Idles_When_Stopped())
    {
        return false;
    }
    const int64_t cpu = Cpu_Time_Ns();
    std::lock_guard<std::mutex> guard(m_cEndLock);
    if (!m_bStopMarked || m_bEnded || !m_bThread)
    {
        return false;
    }
    const bool worked = cpu >= 0 && m_iStopCpu >= 0 && cpu - m_iStopCpu >= STUCK_CPU_MS * 1000000;
    return worked || std::chrono::steady_clock::now() - m_tStop >= std::chrono::milliseconds(STUCK_AFTER_MS);
}

bool CScriptJob::Gives_Way()
{
    std::lock_guard<std::mutex> guard(m_cEndLock);
    if (m_bEnded || !m_bThread)
    {
        return false;
    }
    int         policy = 0;
    sched_param param{};
    if (pthread_getschedparam(m_hThread, &policy, &param) == 0 && policy == SCHED_IDLE)
    {
        return true;
    }
    const int tid = m_iTid.load();
    errno = 0;
    const int nice = tid != 0 ? getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) : 0;
    return tid != 0 && errno == 0 && nice >= 19;
}

void* CScriptJob::Static_Routine(void* self)
{
    CScriptJob* job = static_cast<CScriptJob*>(self);
    job->m_iTid.store(static_cast<int>(syscall(SYS_gettid)));
    job->Run();
    // The last touch of the object by this thread: whoever sees the flag may join and delete at once.
    std::lock_guard<std::mutex> guard(job->m_cEndLock);
    job->m_bEnded = true;
    job->m_cEndSignal.notify_all();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// CScriptReaper

CScriptReaper& CScriptReaper::Instance()
{
    static CScriptReaper reaper;
    return reaper;
}

void CScriptReaper::Stop(std::unique_ptr<CScriptJob> job)
{
    std::vector<std::unique_ptr<CScriptJob>> jobs;
    jobs.push_back(std::move(job));
    Stop(std::move(jobs));
}

void CScriptReaper::Stop(std::vector<std::unique_ptr<CScriptJob>> jobs)
{
    for (std::unique_ptr<CScriptJob>& job : jobs)
    {
        if (job)
        {
            job->Mark_Stop();
            job->Request_Stop();
        }
    }
    // Even a job that has ended already goes to the reaper: closing a Lua state that holds much memory takes long.
    for (std::unique_ptr<CScriptJob>& job : jobs)
    {
        if (job)
        {
            job->Let_Go();
            Instance().Adopt(std::move(job));
        }
    }
}

CScriptReaper::~CScriptReaper()
{
    // A program that ends without its event loop (or a module unloaded) ends here.
    Program_Ending();
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        m_bExit = true;
    }
    m_cWake.notify_all();
    if (m_cThread.joinable())
    {
        m_cThread.join();
    }
    // The module or the program ends: a short wait for the last threads that may still end by themselves, then
    // those still busy are left to run until the process ends (their code stays loaded, see Adopt) and their
    // objects are never freed. No time is spent on a thread that is stuck.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LAST_WAIT_MS);
    std::unique_lock<std::mutex> lock(m_cLock);
    for (;;)
    {
        Reap(lock);
        if (Only_Stuck_Left() || std::chrono::steady_clock::now() >= end)
        {
            break;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
    }
    // Kept where the leak check sees them: their threads still use them until the process ends.
    static std::vector<CScriptJob*>* const left = new std::vector<CScriptJob*>();
    for (std::unique_ptr<CScriptJob>& job : m_cJobs)
    {
        job->Priority_For_Exit();
        left->push_back(job.release());
    }
    m_cJobs.clear();
}

void CScriptReaper::Adopt(std::unique_ptr<CScriptJob> job)
{
    if (!job)
    {
        return;
    }
    // Before the owner can go on towards unloading the module, whose code the thread still runs.
    Pin_Viewer_Module();
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        QCoreApplication* application = QCoreApplication::instance();
        if (!m_bWatching && application)
        {
            // The module is never unloaded once it holds a job, so the connection outlives nothing it uses.
            m_bWatching = true;
            QObject::connect(application, &QCoreApplication::aboutToQuit, [] { Instance().Program_Ending(); });
        }
        Idle_If_Ending(*job);
        m_cJobs.push_back(std::move(job));
        if (!m_cThread.joinable())
        {
            m_cThread = std::thread(&CScriptReaper::Routine, this);
        }
    }
    m_cWake.notify_all();
}

size_t CScriptReaper::Pending()
{
    std::lock_guard<std::mutex> guard(m_cLock);
    return m_cJobs.size() + m_iFreeing;
}

bool CScriptReaper::Wait_Idle(uint32_t milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(m_cLock);
    return m_cWake.wait_until(lock, end, [this] { return m_cJobs.empty() && m_iFreeing == 0; });
}

void CScriptReaper::Program_Ending()
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_bEnding = true;
    for (std::unique_ptr<CScriptJob>& job : m_cJobs)
    {
        Idle_If_Ending(*job);
    }
}

void CScriptReaper::Idle_If_Ending(CScriptJob& job)
{
    if (m_bEnding && job.Idles_When_Stopped())
    {
        job.Lower_Priority();
    }
}

bool CScriptReaper::Only_Stuck_Left()
{
    if (m_iFreeing != 0)
    {
        return false;
    }
    for (std::unique_ptr<CScriptJob>& job : m_cJobs)
    {
        if (!job->Is_Stuck())
        {
            return false;
        }
    }
    return true;
}

bool CScriptReaper::Give_Way()
{
    bool waiting = false;
    for (std::unique_ptr<CScriptJob>& job : m_cJobs)
    {
        if (job->Due_To_Give_Way())
        {
            // Not when the program ends: a thread held in a library call would take its share of a busy core
            // from the windows that are closing meanwhile.
            job->Lower_Priority(false);
            continue;
        }
        job->Take_Back_Priority();
        waiting = waiting || job->Watch_Closely();
    }
    return waiting;
}

void CScriptReaper::Reap(std::unique_lock<std::mutex>& lock)
{
    std::vector<std::unique_ptr<CScriptJob>> ended;
    for (auto it = m_cJobs.begin(); it != m_cJobs.end();)
    {
        // Its routine has returned and its thread has exited: the join and the freeing below never wait.
        if ((*it)->Has_Ended() && (*it)->Try_Join())
        {
            ended.push_back(std::move(*it));
            it = m_cJobs.erase(it);
        }
        else
        {
            ++it;
        }
    }
    if (ended.empty())
    {
        return;
    }
    // Freed (their threads joined already) outside the lock, and counted as held until then.
    const size_t count = ended.size();
    m_iFreeing += count;
    lock.unlock();
    ended.clear();
    lock.lock();
    m_iFreeing -= count;
    m_cWake.notify_all();
}

void CScriptReaper::Routine()
{
    std::unique_lock<std::mutex> lock(m_cLock);
    bool watching = false;
    while (!m_bExit)
    {
        if (m_cJobs.empty())
        {
            m_cWake.wait(lock);
        }
        else
        {
            m_cWake.wait_for(lock, watching ? GIVE_WAY_PERIOD : REAP_PERIOD);
        }
        Reap(lock);
        watching = Give_Way();
    }
}

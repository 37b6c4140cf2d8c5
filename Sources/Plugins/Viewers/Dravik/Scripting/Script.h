// The Lua engine of the telemetry viewer's analysis scripts: CScript runs one script in its own sandboxed Lua state
// (limited memory, a time budget per call that one library call can overrun, text chunks only) and keeps
// its HTML report or its error text; CScriptThread loads a script, feeds one counter's samples of the analysis
// window to it and asks it for its report, all on a POSIX thread of its own, so that no script code ever runs on the
// owner's thread. Stopping never waits for a script: one that does not end at once is left to the script reaper
// (ScriptReaper.h), which joins its thread and frees its state when it ends.
#pragma once

#include "Interfaces/TzPlugin.h"
#include "K3Trace.h"
#include "ScriptReaper.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>

struct lua_State;
struct lua_Debug;
class ITimeFormatter;
typedef int (*lua_CFunction)(lua_State* L);

// "K3_Telemetry_Fotmat_Time"(context, time) of every script: the time as the viewer's text, or
// "ERROR: time formatting" unless the context is the one the script was given.
int fnLua_Format_Time(lua_State* L);

class CScript
{
public:
    // What "K3_Telemetry_Init" receives as the context: a fixed token, never an address.
    static constexpr double CONTEXT = 4503599627370497.0;
    // One call into the script (the chunk, Init, one sample, one report) may run this long.
    static constexpr uint32_t TIME_BUDGET_MS = 3000;
    // Memory one script's state may hold.
    static constexpr size_t MEMORY_LIMIT = size_t{256} << 20;

    // abandon (optional, outlives the object): the owner's stop flag, seen by the hook from the chunk's first
    // instruction on, before the owner can reach the object itself.
    CScript(const QString& text, ITimeFormatter* formatter, const std::atomic<bool>* abandon = nullptr);
    virtual ~CScript();

    CScript(const CScript&) = delete;
    CScript& operator=(const CScript&) = delete;

    // Calls "K3_Telemetry_Init" (when the script has one) with the context, the counter's name and its limits.
    bool Init(const QString& name, double min, double max);
    // The same call with the last name and limits.
    bool ReInit();
    // Refreshes the report from "K3_Telemetry_Get_Report" unless the script has failed; the text stays valid for
    // the object's life.
    const QString& GetReport();
    // The last report or error text, without calling the script.
    QString Last_Report();
    const QString& GetDescription() const { return m_sDescription; }
    // Releases the push function and closes the state.
    void Close();

    // One sample to "K3_Telemetry_Push_Sample"; false when the script has failed, before or by this call.
    bool Push_Sample(uint64_t time, double value);
    // A worker's run of samples: Begin_Pushes takes the script lock, Push_Sample_Locked pushes one sample,
    // Yield_Pushes lets a thread that waits for the script in between two samples, End_Pushes gives the lock up.
    void Begin_Pushes();
    bool Push_Sample_Locked(uint64_t time, double value);
    void Yield_Pushes();
    void End_Pushes();
    // 1 once the script has failed: it is never called again.
    uint32_t Get_Failed() const { return m_dwFailed.load(); }
    // Makes a running call stop soon with an error (the owner's stop); later calls start normally once cleared.
    void Set_Stop(bool stop) { m_bStop.store(stop); }
    // Drops the lent time formatter: a script left to end on its own never reaches its owner's window again.
    void Forget_Formatter();
    // Gives the script one more global C function (before Init); false when the script has failed.
    bool Add_Function(const char* name, lua_CFunction function);
    // "K3_Telemetry_Fotmat_Time" of this script: the formatter's text of the time, false without a formatter.
    bool Format_Time(uint64_t time, char* buffer, size_t size);

    CLock* Get_Lock() { return &m_cLock; }

    // The description of a script text: what stands between its first "<Info>" and the next "</Info>".
    static QString Description(const QString& text);

private:
    // Takes the script lock after announcing itself to a worker that holds it across pushes.
    class CEnter
    {
    public:
        explicit CEnter(CScript* script);
        ~CEnter();
        CEnter(const CEnter&) = delete;
        CEnter& operator=(const CEnter&) = delete;

    private:
        CScript* m_pScript;
    };

    struct sMemory
    {
        size_t used;
        size_t limit;
    };

    bool Load(const QString& text);
    // A protected call of the function and nargs arguments on the stack, under the time budget; false with the
    // report set to the Lua error text, or to fallback when the error value is no text.
    bool Call(int nargs, int nresults, const char* fallback);
    void Fail(const char* text);
    bool Init_Locked();

    static void* fnAlloc(void* ud, void* ptr, size_t osize, size_t nsize);
    static void fnHook(lua_State* L, lua_Debug* ar);
    // Raises the cut when one is due (or under way).
    static void Cut_If_Due(lua_State* L);

    QString           m_sReport;
    QString           m_sDescription;
    // Guards the formatter: the script's thread uses it, the owner may take it away while that thread runs.
    std::mutex        m_cFormatterLock;
    ITimeFormatter*   m_pFormatter;
    lua_State*        m_pLua;
    int               m_iPush_Ref;
    std::atomic<uint32_t> m_dwFailed;
    QString           m_sName;
    double            m_dbMin;
    double            m_dbMax;
    CLock             m_cLock;

    sMemory           m_sMemory;
    std::atomic<bool> m_bStop;
    const std::atomic<bool>* m_pAbandon;
    // Calls made so far; the call the hook's last look saw, with the time it first saw it: a call
    // that keeps being seen for longer than the budget is cut. And the function calls the hook has seen (it looks
    // at the clock every few).
    uint32_t          m_dwCall;
    uint32_t          m_dwLook_Call;
    uint32_t          m_dwCall_Start;
    uint32_t          m_dwHook_Calls;
    // Set while a call is being cut: every instruction then fails, so a script cannot catch its way out.
    bool              m_bCutting;
    const char*       m_pCut_Reason;
    // Threads waiting for the script lock.
    std::atomic<int>  m_iWaiting;
};

// Loads a script (or takes a ready one) and feeds it the samples of one counter inside the analysis window, on a
// thread of its own. Stopping goes through CScriptReaper::Stop, which never waits for a busy script.
class CScriptThread : public CScriptJob
{
public:
    // Samples per read.
    static constexpr uint32_t BATCH = 1024;
    // Wait on the events after a failed or empty read.
    static constexpr uint32_t IDLE_WAIT_MS = 100;
    static constexpr uint64_t TO_THE_END = ~uint64_t{0};

    // What the thread loads and starts before its first sample: the script text, the formatter it lends to the
    // script, and the counter's name and limits for "K3_Telemetry_Init".
    struct sStart
    {
        QString         text;
        ITimeFormatter* formatter;
        QString         name;
        double          min;
        double          max;
        // When given, the text is read from the file on the thread (a slow disk never holds the owner up).
        QString         path = QString();
        QString         (*read)(const QString& path) = nullptr;
    };

    enum eStart : int
    {
        eStarting = 0,    // loading and initialising the script
        eStarted = 1,     // feeding samples
        eStart_Failed = 2 // the script failed to load or to initialise; the thread has ended or is ending
    };

    // A script that is ready and lent: its owner deletes it after this object and never hands this to the reaper.
    CScriptThread(Tz::ITelemetryReader* reader, uint16_t counterId, IK3_Trace* trace, CScript* script);
    // A script that is ready and owned from now on.
    CScriptThread(Tz::ITelemetryReader* reader, uint16_t counterId, IK3_Trace* trace, std::unique_ptr<CScript> script);
    // A script that the thread loads and initialises itself, and owns.
    CScriptThread(Tz::ITelemetryReader* reader, uint16_t counterId, IK3_Trace* trace, const sStart& start);
    ~CScriptThread() override;

    // The analysis window: samples from firstIndex on whose times lie in [start, end] (end TO_THE_END: all).
    void SetWindow(uint64_t firstIndex, uint64_t start, uint64_t end);
    // Percent of the window analysed, 0 to 100.
    double GetProgress();
    enum ePoll : int
    {
        ePoll_None = 0,  // nothing new: the script has not answered yet (or was asked just now)
        ePoll_Fresh = 1, // text holds the report the script gave since the last poll
        ePoll_Busy = 2,  // the report asked for at an earlier poll is still being made (or the script is busy
                         // with a sample or loading): it is not asked again
    };
    // A report asked for this long ago and not given yet makes the script busy.
    static constexpr uint32_t BUSY_AFTER_MS = 250;

    // For the report timer; never waits and never calls the script on the caller's thread. The worker makes the
    // report between two samples (or while idle) and keeps it here; a poll takes it and asks for the next one.
    // Once the routine has ended the script's last text is fresh at every poll.
    ePoll Poll_Report(QString& text);
    // Asks the worker for a report and waits for it (tests and tools, never the GUI thread); the last text when
    // the routine has ended.
    QString GetReport();
    eStart Get_Start() const { return static_cast<eStart>(m_eStart.load()); }
    // The failure text of a script that failed to start, once the thread has ended (Has_Ended).
    QString Start_Failure();
    // The script's description once it has been loaded (Get_Start not eStarting), else empty.
    QString Description();

    void Request_Stop() override;
    void Let_Go() override;

protected:
    void Run() override;

private:
    enum eEvent : uint32_t
    {
        eEvent_Exit = 0,
        eEvent_Window = 1,
        eEvent_Report = 2,
    };

    void Begin(Tz::ITelemetryReader* reader, IK3_Trace* trace);
    void Launch();
    bool Load();
    // Waits on the events (0: only looks); the signalled slot, or IMEvent::NO_SIGNAL.
    uint32_t Wait_Event(uint32_t milliseconds);
    // A read of the reader while the owner still lends it; false when it failed or the reader was let go.
    bool Read_Samples(uint64_t index, Tz::stTelemetrySample* buffer, uint32_t& count);
    void Update_Progress(uint64_t last, uint64_t start, uint64_t end);
    // The script, once it exists (under the thread lock).
    CScript* Script();
    // Under the report lock: asks the worker for a report.
    void Ask_Report_Locked();
    // On the worker: the script's report (calling it unless it has failed) handed over to the owner.
    void Serve_Report(CScript* script);
    // On the worker, as the routine ends: the script's last text without calling it, final from now on.
    void Publish_Final();
    void Feed();

    // Guards the reader and the trace channel, which the owner may take back while the thread runs.
    std::mutex            m_cOutsideLock;
    Tz::ITelemetryReader* m_pReader;
    IK3_Trace*            m_pTrace;
    void*                 m_pModule;
    CLock                 m_cLock;
    CMEvent               m_cEvents;
    bool                  m_bEvents;
    uint16_t              m_wCounter;
    // The script in use (lent or owned), published under the thread lock once it exists.
    CScript*              m_pScript;
    std::unique_ptr<CScript> m_pOwned;
    bool                  m_bLoad;
    sStart                m_sStart;
    std::atomic<int>      m_eStart;
    bool                  m_bLet_Go;
    double                m_dbProgress;
    uint64_t              m_qwFirst;
    uint64_t              m_qwStart;
    uint64_t              m_qwEnd;
    // The owner's stop, seen between samples even when the events could not be made.
    std::atomic<bool>     m_bStop;

    // The report handed over from the worker. The lock is a leaf held only to copy the text and the flags,
    // never around a script call.
    std::mutex            m_cReportLock;
    std::condition_variable m_cReportSignal;
    QString               m_sReport;
    // A report was given since the last poll; reports given so far.
    bool                  m_bReport_New = false;
    uint64_t              m_qwReports = 0;
    // A report was asked for and not given yet, since that time.
    bool                  m_bAsked = false;
    std::chrono::steady_clock::time_point m_tAsked;
    // The routine has ended (or never ran): the text is the script's last.
    bool                  m_bFinal = false;
    // The worker's cheap look between two samples at whether a report is wanted.
    std::atomic<bool>     m_bAsk{false};
};

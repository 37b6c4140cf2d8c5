// A Lua script attached to a counter: the node of the counters tree (under its counter) that starts and stops the
// script engine when the user ticks or clears its "Lua" box, and the list of started shells with the analysis
// report page that the viewer window keeps for them.
#pragma once

#include "qcounteritem.h"

#include "Interfaces/TzPlugin.h"
#include "K3Trace.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

class CScript;
class CScriptJob;
class CScriptThread;
class IScriptsManager;
class ITimeFormatter;

class CScriptShell : public CCounterItemBase
{
public:
    enum eState : int32_t
    {
        eError = 0,   // binding to the stream failed; the shell cannot start
        eNew = 1,     // not bound to a counter of the stream yet
        eStopped = 2, // bound; no worker runs (also after a failed start)
        eRunning = 3, // script object and worker exist
    };

    static const char* const NO_DESCRIPTION;
    static const char* const NOT_STARTED;
    // Follows the progress on the report page while the report shown is an older one: the script is still making
    // the one asked for at an earlier poll (or is busy with a sample), and is not asked again meanwhile.
    static const char* const BUSY;

    // file: the script's path; its file name is the node's name.
    CScriptShell(IScriptsManager* manager, const QString& file);
    ~CScriptShell() override;

    // Binds a new shell, or a shell whose binding failed before, to a counter of the stream; any other state is
    // returned unchanged. References are taken on the reader's telemetry interface and on the trace channel.
    int32_t Initialize(unsigned short counterId, Tz::IStorageReader* reader, IK3_Trace* trace,
                       ITimeFormatter* formatter);

    int               GetChildCount() override { return 0; }
    bool              PushChild(CCounterItemBase*, CCounterItemBase*) override { return false; }
    bool              PullChild(CCounterItemBase*) override { return false; }
    CCounterItemBase* GetChild(int) override { return nullptr; }
    QVariant          GetData(int column) override;
    QString           GetName() override { return m_sFileName; }
    // "Lua": checked while running; no other column has a box.
    eCheck            GetChecked(eColumns column) override;
    // "Lua" checked starts the script (a running one restarts), anything else stops it.
    void              SetChecked(eColumns column, eCheck check) override;
    void              ClrChecked(eColumns) override {}

    // The state, after taking note of a start that failed on the worker (running becomes stopped then).
    int32_t        GetState();
    // "No description" until the worker has started the script, then the script's description.
    const QString& GetDescription()
    {
        Settle();
        return m_sDescription;
    }
    const QString& GetFileName() const { return m_sFilePath; }
    uint16_t       GetCounterId() const { return m_wCounterId; }
    // Percent of the analysis window done; 0 when no worker runs.
    double         GetProgress();
    // The script's report, its error text, or the "not started" warning. Never waits for a script and never runs
    // one: the worker makes the report and this takes the last one it handed over (empty until the first), and
    // asks for the next unless the last request is still being served.
    const QString& GetReport();
    // The same, for the report timer.
    const QString& PollReport();
    // The last poll found the report asked for earlier still being made: the text is an older one.
    bool           Is_Report_Busy() const { return m_bReport_Busy; }
    // Takes note of the worker's start: the description once the script runs, the stopped state with the error
    // text as the report once it failed to load or to initialise. Returns true when the state changed.
    bool           Settle();
    // Stops the script as UninitScripts does, but hands its worker over instead of stopping it: a window that
    // closes stops all its workers together (CScriptReaper::Stop of many).
    std::unique_ptr<CScriptJob> Take_Worker();
    // The analysis window of a running script: samples from firstIndex on with times in [start, end].
    void           SetWindow(uint64_t firstIndex, uint64_t start, uint64_t end);
    // Stops the script: leaves the manager's list and stops the worker, which is left to the script reaper when
    // its script does not end at once; never waits for a busy script.
    void           UninitScripts();
    // The script file's text: at most MAX_FILE bytes of a regular file, the byte-order mark dropped when present,
    // up to the first zero byte. Empty for anything unreadable; the file is never created or written.
    QString        LoadFile();
    // LoadFile of any path, for the worker that starts the script.
    static QString Read_Script(const QString& path);

    static constexpr uint64_t MAX_FILE = 33554431;

private:
    void Release_Stream();

    QString                m_sFilePath;
    QString                m_sFileName;
    Tz::ITelemetryReader*  m_pReader = nullptr;
    IK3_Trace*             m_pTrace = nullptr;
    void*                  m_pModule = nullptr;
    eState                 m_eState = eNew;
    QString                m_sDescription;
    uint16_t               m_wCounterId = 0;
    ITimeFormatter*        m_pFormatter = nullptr;
    IScriptsManager*       m_pManager;
    Tz::stTelemetryCounter m_sCounter;
    // The counter's name from its description, kept as text: the reader owns the bytes it pointed to.
    QString                m_sCounterName;
    CScriptThread*         m_pThread = nullptr;
    // A start that failed: its error text is the report until the next start.
    bool                   m_bStart_Failed = false;
    QString                m_sFailure;
    QString                m_sLastReport;
    bool                   m_bReport_Busy = false;
};

// The started shells of a viewer window for its analysis report, each listed once; the shells of one counter stand
// next to each other. The list refers to shells only: the counters tree owns them.
class CScriptShells
{
public:
    // Lists a shell after the last listed shell of the same counter (or at the end). A shell under a counter that
    // is new, or failed to bind while its counter was unbound and is bound now, is first bound with the stream's
    // objects. False for null.
    bool Add(CScriptShell* shell, Tz::IStorageReader* reader, IK3_Trace* trace, ITimeFormatter* formatter);
    // Takes every entry of the shell off the list; false when it was not listed.
    bool Del(CScriptShell* shell);

    size_t        Count() const { return m_cShells.size(); }
    CScriptShell* At(size_t index) const { return m_cShells[index]; }

    // Gives every listed shell the analysis window, in list order.
    void Set_Window(uint64_t firstIndex, uint64_t start, uint64_t end);
    // Stops every listed shell without waiting for their workers, so a window closes at once however many run.
    void Stop_All();
    // Settles every listed shell (CScriptShell::Settle); the shells whose state changed.
    std::vector<CScriptShell*> Settle();

    // The HTML analysis report over the listed shells: a title row per counter, then a line with each shell's
    // description, file name and progress, and its report. Names and descriptions are escaped; the scripts'
    // reports are HTML of their own and are kept as they are. A busy script keeps its last report.
    QString Report();

private:
    std::vector<CScriptShell*> m_cShells;
};

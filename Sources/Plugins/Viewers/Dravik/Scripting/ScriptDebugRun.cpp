// The editor's debug run; see ScriptDebugRun.h.
#include "ScriptDebugRun.h"

#include "Script.h"

CScriptDebugRun::CScriptDebugRun(const sRun& run, ITimeFormatter* formatter, CScriptIde* receiver, quint64 id)
    : m_sRun(run)
    , m_qwId(id)
    , m_pFormatter(formatter)
    , m_pReceiver(receiver)
    , m_bStop(false)
{
    Start();
}

CScriptDebugRun::~CScriptDebugRun()
{
    // Sets the stop flag and waits for the run to end, so the run never outlives the fields it
    // reads.
    Request_Stop();
    Join();
}

void CScriptDebugRun::Request_Stop()
{
    // Set before the lock: the script holds this flag as its abandon flag, so a stop reaches it
    // from the chunk's first instruction, even before it is published in m_pScript.
    m_bStop = true;
    std::lock_guard<std::mutex> guard(m_cLock);
    if (m_pScript)
    {
        m_pScript->Set_Stop(true);
    }
}

void CScriptDebugRun::Let_Go()
{
    std::lock_guard<std::mutex> guard(m_cLock);
    // With the receiver cleared, Run sends no result; the formatter is also taken from a script
    // already published.
    m_pFormatter = nullptr;
    m_pReceiver = nullptr;
    if (m_pScript)
    {
        m_pScript->Forget_Formatter();
    }
}

QString CScriptDebugRun::Report(const sRun& run, const QString& description, int processed,
                                const QString& scriptReport)
{
    QString report;
    report += QStringLiteral("<table border=\"0\" bgcolor=\"#0d0d0d\" width=\"100%\" cellspacing=\"0\" "
                             "cellpadding=\"5\"><tr><td align=\"center\"><b><font color=\"#00b300\">");
    report += run.name.toHtmlEscaped();
    report += QStringLiteral("</font></b></td></tr></table>");
    report += QStringLiteral("<table border=\"0\" bgcolor=\"#333333\" width=\"100%\" cellspacing=\"0\" "
                             "cellpadding=\"3\"><tr><td><font color=\"#00ff00\">");
    report += QStringLiteral("%1 {%2}/{Progress 100%}").arg(description, run.path.toHtmlEscaped());
    report += QStringLiteral("</font></td></tr></table>");
    // A run that stopped early is marked, e.g. parts 10 with a push failing at the fourth sample
    // gives processed 3 and the line "processed 3 out of 10".
    if (processed != run.parts)
    {
        report += QStringLiteral("<font color=\"red\">");
        report += QStringLiteral(" samples formatting error: processed %1 out of %2 samples")
                      .arg(QString::number(processed), QString::number(run.parts));
        report += QStringLiteral("</font>");
        report += QStringLiteral("<br>");
    }
    report += scriptReport;
    report += QStringLiteral("<br>");
    return report;
}

void CScriptDebugRun::Run()
{
    ITimeFormatter* formatter = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        formatter = m_pFormatter;
    }
    // The formatter is not reachable from the chunk (the time function comes after it), so letting go while the
    // chunk runs is caught when the script is published below.
    std::unique_ptr<CScript> script(new CScript(m_sRun.text, formatter, &m_bStop));
    CScript* run = script.get();
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        m_pScript = std::move(script);
        // Catches a Let_Go that ran while the constructor ran the chunk, before the script was
        // published.
        if (!m_pFormatter)
        {
            run->Forget_Formatter();
        }
        // A stop that came before publishing is also passed on to the script.
        if (m_bStop)
        {
            run->Set_Stop(true);
        }
    }
    int processed = 0;
    // Init is skipped once stopped; the loop ends at the first failed push, so processed counts
    // only accepted samples.
    if (!m_bStop && run->Init(m_sRun.name, m_sRun.min, m_sRun.max))
    {
        for (const CScriptIde::sSample& sample : m_sRun.samples)
        {
            if (m_bStop || !run->Push_Sample(static_cast<uint64_t>(sample.time), sample.value))
            {
                break;
            }
            processed++;
        }
    }
    if (m_bStop)
    {
        return;
    }
    // Built outside the lock: GetReport may call the script, which can run up to its time budget.
    const QString report = Report(m_sRun, run->GetDescription(), processed, run->GetReport());

    std::lock_guard<std::mutex> guard(m_cLock);
    if (!m_pReceiver || m_bStop)
    {
        return;
    }
    // Connected and emitted while the editor cannot go: it lets go of the run under the same lock first.
    CScriptDebugRelay relay;
    // Queued, so the slot runs on the receiver's thread, not on this one.
    QObject::connect(&relay, &CScriptDebugRelay::SIG_Done, m_pReceiver, &CScriptIde::SLT_Debug_Done,
                     Qt::QueuedConnection);
    emit relay.SIG_Done(m_qwId, report);
}

// Script shells and the list of started shells; see ScriptShell.h.
#include "ScriptShell.h"

#include "IScriptsManager.h"
#include "Script.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const CScriptShell::NO_DESCRIPTION = "No description";
const char* const CScriptShell::NOT_STARTED = "<font color=\"yellow\"><b>WARNING</b>:</font> not started!";
const char* const CScriptShell::BUSY = " (busy)";

namespace
{
// The bytes of a regular file of 1 to max bytes, or an empty array. Opened without blocking, so a named pipe in
// place of a script never stalls the window.
QByteArray Read_Regular_File(const QString& path, uint64_t max)
{
    const QByteArray name = QFile::encodeName(path);
    int              fd = -1;
    do
    {
        fd = open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
    {
        return QByteArray();
    }
    QByteArray  bytes;
    // The checks run on the open descriptor, so the file checked is the one read; a file that is
    // not regular, is empty or is larger than max leaves the array empty.
    struct stat status = {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<uint64_t>(status.st_size) <= max)
    {
        const auto size = static_cast<size_t>(status.st_size);
        bytes.resize(static_cast<int>(size));
        size_t done = 0;
        // read may return fewer bytes than asked, so the loop goes on until size bytes are in;
        // EINTR retries, while end of file or any other error stops it.
        while (done < size)
        {
            const ssize_t got = read(fd, bytes.data() + done, size - done);
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                break;
            }
            done += static_cast<size_t>(got);
        }
        // A short read, as from a file that shrank while being read, gives an empty array rather
        // than a partial text.
        if (done != size)
        {
            bytes.clear();
        }
    }
    // Reached on every path after a successful open, so the descriptor is closed whatever the
    // outcome.
    close(fd);
    return bytes;
}
} // namespace

CScriptShell::CScriptShell(IScriptsManager* manager, const QString& file)
    : m_sFilePath(file)
    , m_sFileName(QFileInfo(file).fileName())
    , m_sDescription(QString::fromLatin1(NO_DESCRIPTION))
    , m_pManager(manager)
{
    m_eType = eScript;
    // The counter description stays zeroed, with a null name and zero ranges, until Initialize
    // fills it.
    memset(&m_sCounter, 0, sizeof(m_sCounter));
    // An empty file name gets hash 0 without Name_Hash being called.
    m_uHash = m_sFileName.isEmpty() ? 0 : Name_Hash(m_sFileName);
}

CScriptShell::~CScriptShell()
{
    // The worker goes to the reaper and the manager's list is left first; only then are the stream
    // references dropped.
    UninitScripts();
    Release_Stream();
}

void CScriptShell::Release_Stream()
{
    if (m_pReader)
    {
        m_pReader->Release();
        m_pReader = nullptr;
    }
    if (m_pTrace)
    {
        m_pTrace->Release();
        m_pTrace = nullptr;
        // The module handle was registered with this trace, so it is cleared along with it.
        m_pModule = nullptr;
    }
}

int32_t CScriptShell::Initialize(unsigned short counterId, Tz::IStorageReader* reader, IK3_Trace* trace,
                                 ITimeFormatter* formatter)
{
    // A shell that failed while its counter was not bound yet may try again.
    if (m_eState != eNew && m_eState != eError)
    {
        return m_eState;
    }
    // Drops what an earlier failed attempt took, so a retry never holds a second reference on the
    // reader or the trace.
    Release_Stream();
    m_pFormatter = formatter;
    m_wCounterId = counterId;
    if (trace)
    {
        trace->Add_Ref();
        m_pTrace = trace;
        // Fills m_pModule, the handle passed with every trace line of this shell.
        m_pTrace->Register_Module("Tel/Vwr/Lua", &m_pModule);
    }
    void* telemetry = nullptr;
    // The query must succeed and also give a non-null pointer; either failure leaves eError, which
    // a later Initialize may retry.
    if (!reader || reader->Query_Interface(Tz::eTelemetryReader, telemetry) != Tz::eOk || !telemetry)
    {
        m_eState = eError;
        if (m_pTrace)
        {
            K3_TRACE_ERROR(m_pTrace, m_pModule, "m_iReader->Get_Custom_Interface failed");
        }
        return m_eState;
    }
    m_pReader = static_cast<Tz::ITelemetryReader*>(telemetry);
    memset(&m_sCounter, 0, sizeof(m_sCounter));
    if (m_pReader->Get_Counter(counterId, &m_sCounter, 1) != Tz::eOk)
    {
        // Cleared again, so SetChecked never starts a script with ranges from a partly filled
        // description.
        memset(&m_sCounter, 0, sizeof(m_sCounter));
        m_eState = eError;
        if (m_pTrace)
        {
            K3_TRACE_ERROR(m_pTrace, m_pModule, "m_iTelemetry->Get_Counter(%d) failed", static_cast<int>(counterId));
        }
        return m_eState;
    }
    m_sCounterName = QString::fromUtf8(m_sCounter.pName ? m_sCounter.pName : "");
    // The name is copied into a QString first; nulling the pointer keeps anything later from
    // reading bytes the reader owns.
    m_sCounter.pName = nullptr;
    m_eState = eStopped;
    return m_eState;
}

QVariant CScriptShell::GetData(int column)
{
    return column == eColName ? QVariant(m_sFileName) : QVariant();
}

CCounterItemBase::eCheck CScriptShell::GetChecked(eColumns column)
{
    if (column != eColLua)
    {
        return eNone;
    }
    // GetState settles first, so a script that failed to start on the worker shows as unchecked.
    return GetState() == eRunning ? eChecked : eUnchecked;
}

void CScriptShell::SetChecked(eColumns column, eCheck check)
{
    if (column != eColLua)
    {
        return;
    }
    // Stops any old worker first: clearing the box ends here, and ticking a running shell restarts
    // it with a fresh worker.
    UninitScripts();
    if (check != eChecked)
    {
        return;
    }
    // Listing binds a new shell to its counter.
    if (m_pManager)
    {
        m_pManager->AddScript(this);
    }
    // A shell still eNew (its counter not bound) or eError after AddScript stays unstarted; only
    // the trace records it.
    if (m_eState != eStopped)
    {
        if (m_pTrace)
        {
            K3_TRACE_ERROR(m_pTrace, m_pModule, "CScriptShell::eStopped != m_eState, %d, %s",
                           static_cast<int>(m_eState), m_sCounterName.toUtf8().constData());
        }
        return;
    }
    // The worker reads the file, loads and starts the script: neither the file nor the script is touched on this
    // thread. A script that fails to load or to start comes back here as a stopped shell with its error text as
    // the report (Settle).
    CScriptThread::sStart start{QString(), m_pFormatter, m_sCounterName, m_sCounter.dbRangeMin,
                                m_sCounter.dbRangeMax};
    start.path = m_sFilePath;
    // The worker calls Read_Script on its own thread with this path.
    start.read = &CScriptShell::Read_Script;
    // The shell owns this raw pointer until Take_Worker or Settle hands it to the reaper inside a
    // unique_ptr.
    m_pThread = new CScriptThread(m_pReader, m_wCounterId, m_pTrace, start);
    // Set at once, while the script may still be loading; Settle turns it back to eStopped if the
    // start fails.
    m_eState = eRunning;
}

void CScriptShell::UninitScripts()
{
    CScriptReaper::Stop(Take_Worker());
}

std::unique_ptr<CScriptJob> CScriptShell::Take_Worker()
{
    if (m_pManager)
    {
        m_pManager->DelScript(this);
    }
    // Resetting the failure flag makes the next poll show the not-started warning; eNew and eError
    // states are kept as they are.
    std::unique_ptr<CScriptJob> worker(m_pThread);
    m_pThread = nullptr;
    m_bStart_Failed = false;
    m_sFailure.clear();
    m_sDescription = QString::fromLatin1(NO_DESCRIPTION);
    m_sLastReport.clear();
    m_bReport_Busy = false;
    if (m_eState == eRunning)
    {
        m_eState = eStopped;
    }
    return worker;
}

bool CScriptShell::Settle()
{
    if (!m_pThread || m_eState != eRunning)
    {
        return false;
    }
    // Started: the description is copied on every call, with no state change. Failed: acted on
    // only once the thread has ended. Any other start value means the script is still loading, so
    // nothing changes yet.
    const CScriptThread::eStart start = m_pThread->Get_Start();
    if (start == CScriptThread::eStarted)
    {
        m_sDescription = m_pThread->Description();
        return false;
    }
    if (start != CScriptThread::eStart_Failed || !m_pThread->Has_Ended())
    {
        return false;
    }
    m_sFailure = m_pThread->Start_Failure();
    m_bStart_Failed = true;
    // The thread has ended: the reaper frees it (and its script's state) at once.
    CScriptReaper::Stop(std::unique_ptr<CScriptJob>(m_pThread));
    m_pThread = nullptr;
    m_eState = eStopped;
    return true;
}

int32_t CScriptShell::GetState()
{
    Settle();
    return m_eState;
}

double CScriptShell::GetProgress()
{
    Settle();
    return m_pThread ? m_pThread->GetProgress() : 0.0;
}

const QString& CScriptShell::GetReport()
{
    return PollReport();
}

const QString& CScriptShell::PollReport()
{
    Settle();
    // Reset on every poll, so the flag describes this poll only.
    m_bReport_Busy = false;
    if (m_pThread)
    {
        // The worker makes the report; this only takes the one it handed over and asks for the next.
        QString text;
        // Fresh replaces the kept text. Busy and None both keep the older one, and Busy also marks
        // it for the report line.
        switch (m_pThread->Poll_Report(text))
        {
        case CScriptThread::ePoll_Fresh:
            m_sLastReport = text;
            break;
        case CScriptThread::ePoll_Busy:
            m_bReport_Busy = true;
            break;
        case CScriptThread::ePoll_None:
            break;
        }
        return m_sLastReport;
    }
    // With no worker the report is the failure text after a failed start, and the warning
    // otherwise.
    m_sLastReport = m_bStart_Failed ? m_sFailure : QString::fromLatin1(NOT_STARTED);
    return m_sLastReport;
}

void CScriptShell::SetWindow(uint64_t firstIndex, uint64_t start, uint64_t end)
{
    if (m_pThread)
    {
        m_pThread->SetWindow(firstIndex, start, end);
    }
}

QString CScriptShell::LoadFile()
{
    return Read_Script(m_sFilePath);
}

QString CScriptShell::Read_Script(const QString& path)
{
    // Example: bytes EF BB BF 'p' 'r' 00 'x' give "pr": the mark is dropped and everything from
    // the zero byte on is cut.
    const QByteArray bytes = Read_Regular_File(path, MAX_FILE);
    const char*      data = bytes.constData();
    int              size = bytes.size();
    // The editor writes a byte-order mark; a file without one is taken whole.
    if (size >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0)
    {
        data += 3;
        size -= 3;
    }
    const void* zero = memchr(data, 0, static_cast<size_t>(size));
    if (zero)
    {
        size = static_cast<int>(static_cast<const char*>(zero) - data);
    }
    return QString::fromUtf8(data, size);
}

// ------------------------------------------------------------------------------------------------------------
// CScriptShells

bool CScriptShells::Add(CScriptShell* shell, Tz::IStorageReader* reader, IK3_Trace* trace, ITimeFormatter* formatter)
{
    if (!shell)
    {
        return false;
    }
    CCounterItemBase* parent = shell->GetParent();
    if (parent && parent->GetType() == CCounterItemBase::eCounter)
    {
        const unsigned short id = static_cast<CCounterItem*>(parent)->GetId();
        // An eError shell is retried only once its counter has a bound id; a shell in any other
        // state is left unbound.
        if (shell->GetState() == CScriptShell::eNew ||
            (shell->GetState() == CScriptShell::eError && id != CCounterItem::UNBOUND))
        {
            shell->Initialize(id, reader, trace, formatter);
        }
    }
    // A shell already listed is not inserted again, though the binding above may still have run.
    for (CScriptShell* listed : m_cShells)
    {
        if (listed == shell)
        {
            return true;
        }
    }
    auto place = m_cShells.end();
    // Searches backward for the last shell with the same parent and inserts after it. Example: in
    // [A1, B1, A2], adding A3 gives [A1, B1, A2, A3], while adding B2 gives [A1, B1, B2, A2].
    for (auto it = m_cShells.end(); it != m_cShells.begin();)
    {
        --it;
        if ((*it)->GetParent() == parent)
        {
            place = it + 1;
            break;
        }
    }
    m_cShells.insert(place, shell);
    return true;
}

bool CScriptShells::Del(CScriptShell* shell)
{
    const size_t before = m_cShells.size();
    for (auto it = m_cShells.begin(); it != m_cShells.end();)
    {
        // erase returns the following iterator, so every duplicate entry is removed in one pass.
        it = *it == shell ? m_cShells.erase(it) : it + 1;
    }
    return shell && m_cShells.size() != before;
}

void CScriptShells::Stop_All()
{
    // Each shell takes itself off this list as it hands its worker over.
    std::vector<std::unique_ptr<CScriptJob>> workers;
    // Iterates a copy, since each Take_Worker shrinks m_cShells and would otherwise invalidate the
    // loop.
    const std::vector<CScriptShell*>         shells = m_cShells;
    for (CScriptShell* shell : shells)
    {
        workers.push_back(shell->Take_Worker());
    }
    // One call for all the workers, so no worker is waited for before the next one is stopped.
    CScriptReaper::Stop(std::move(workers));
}

std::vector<CScriptShell*> CScriptShells::Settle()
{
    std::vector<CScriptShell*> changed;
    for (CScriptShell* shell : m_cShells)
    {
        if (shell->Settle())
        {
            changed.push_back(shell);
        }
    }
    return changed;
}

void CScriptShells::Set_Window(uint64_t firstIndex, uint64_t start, uint64_t end)
{
    for (CScriptShell* shell : m_cShells)
    {
        shell->SetWindow(firstIndex, start, end);
    }
}

QString CScriptShells::Report()
{
    QString html;
    html.reserve(16384);
    CCounterItemBase* previous = nullptr;
    for (size_t i = 0; i < m_cShells.size(); i++)
    {
        CScriptShell*     shell = m_cShells[i];
        CCounterItemBase* parent = shell->GetParent();
        if (!parent || parent->GetType() != CCounterItemBase::eCounter)
        {
            // Shells that are not under a counter get no title and no line.
            continue;
        }
        // Because shells of one counter stand together, a title is written only when the counter
        // changes, once per group.
        if (parent != previous)
        {
            if (i != 0)
            {
                html += QLatin1String("<br>");
            }
            html += QLatin1String("<table border=\"0\" bgcolor=\"#0d0d0d\" width=\"100%\" cellspacing=\"0\" "
                                  "cellpadding=\"5\"><tr><td align=\"center\"><b><font color=\"#00b300\">");
            html += static_cast<CCounterItem*>(parent)->GetFullUserName().toHtmlEscaped();
            html += QLatin1String("</font></b></td></tr></table>");
            previous = parent;
        }
        // Polled first, so that the line above the report can say that it is an older one.
        const QString report = shell->PollReport();
        html += QLatin1String("<table border=\"0\" bgcolor=\"#333333\" width=\"100%\" cellspacing=\"0\" "
                              "cellpadding=\"3\"><tr><td><font color=\"#00ff00\">");
        // Example: description "Sum", file "a.lua" and progress 42.46 give "Sum {a.lua}/{Progress
        // 42.5%}", with one decimal.
        html += QStringLiteral("%1 {%2}/{Progress %3%}")
                    .arg(shell->GetDescription().toHtmlEscaped(), shell->GetName().toHtmlEscaped(),
                         QString::number(shell->GetProgress(), 'f', 1));
        if (shell->Is_Report_Busy())
        {
            html += QLatin1String(CScriptShell::BUSY);
        }
        html += QLatin1String("</font></td></tr></table>");
        // Appended unescaped: the script's own HTML, its error text, or the warning.
        html += report;
    }
    return html;
}

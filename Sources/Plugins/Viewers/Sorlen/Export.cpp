// The export worker: CSV written here into one large buffer, stream files left to the reader's filter.
#include "Export.h"

#include <QFileDialog>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Predicate_Trace.h"
#include "Shared/Clock.h"

namespace
{

CExport::tDialogExec& Dialog_Exec()
{
    static CExport::tDialogExec exec;
    return exec;
}

// Writes all of a block, across short writes and interruptions.
bool Write_All(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// The CSV output: a fixed buffer written to the file in large blocks. A record is appended piece by piece, and a
// piece that does not fit sends the buffer out first, so no record is too long for it.
class CCsvOut
{
public:
    explicit CCsvOut(int fd)
        : m_iFd(fd)
        , m_cBuffer(CExport::BUFFER_SIZE)
    {
    }

    bool Failed() const { return m_bFailed; }
    size_t Size() const { return m_qwUsed; }

    bool Flush()
    {
        if (m_qwUsed > 0 && !m_bFailed)
        {
            m_bFailed = !Write_All(m_iFd, m_cBuffer.data(), m_qwUsed);
        }
        m_qwUsed = 0;
        return !m_bFailed;
    }

    void Put(const char* data, size_t size)
    {
        if (size > m_cBuffer.size() - m_qwUsed)
        {
            Flush();
            if (size > m_cBuffer.size())
            {
                m_bFailed = m_bFailed || !Write_All(m_iFd, data, size);
                return;
            }
        }
        memcpy(m_cBuffer.data() + m_qwUsed, data, size);
        m_qwUsed += size;
    }

    void Put(char c) { Put(&c, 1); }

    void Put_Unsigned(uint64_t value)
    {
        char digits[24];
        char* end = digits + sizeof(digits) - 1;
        *end = ';';
        char* start = end;
        do
        {
            *--start = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        Put(start, static_cast<size_t>(end - start) + 1);
    }

    // A text between double quotes, every quote in it doubled, so that quotes, ";" and line breaks stay data.
    void Put_Quoted(const char* text, size_t length)
    {
        Put('"');
        while (length > 0)
        {
            const char* quote = static_cast<const char*>(memchr(text, '"', length));
            const size_t run = quote ? static_cast<size_t>(quote - text) + 1 : length;
            Put(text, run);
            if (quote)
            {
                Put('"');
            }
            text += run;
            length -= run;
        }
        Put("\";", 2);
    }

    void Put_Quoted(const char* text) { Put_Quoted(text ? text : "", text ? strlen(text) : 0); }

private:
    int               m_iFd;
    std::vector<char> m_cBuffer;
    size_t            m_qwUsed = 0;
    bool              m_bFailed = false;
};

// The record time's field without its quotes, re-converted to local time only when the second changes: local-time
// conversion costs far more than the rest of a record.
class CTimeField
{
public:
    void Put(CCsvOut& out, uint64_t ticks)
    {
        const uint64_t second = ticks / 10000000ull;
        if (!m_bValid || second != m_qwSecond)
        {
            Convert(second);
        }
        char text[64];
        memcpy(text, m_pDate, m_uDate);
        const uint32_t ms = static_cast<uint32_t>((ticks % 10000000ull) / 10000ull);
        const uint32_t us = static_cast<uint32_t>((ticks % 10000ull) / 10ull);
        char* p = text + m_uDate;
        *p++ = static_cast<char>('0' + ms / 100);
        *p++ = static_cast<char>('0' + ms / 10 % 10);
        *p++ = static_cast<char>('0' + ms % 10);
        *p++ = '\'';
        *p++ = static_cast<char>('0' + us / 100);
        *p++ = static_cast<char>('0' + us / 10 % 10);
        *p++ = static_cast<char>('0' + us % 10);
        *p++ = '`';
        *p++ = static_cast<char>('0' + ticks % 10);
        *p++ = '"';
        *p++ = ';';
        out.Put(text, static_cast<size_t>(p - text));
    }

private:
    void Convert(uint64_t second)
    {
        m_qwSecond = second;
        m_bValid = true;
        struct tm local = {};
        const uint64_t epoch = Tz::TICKS_1601_TO_1970 / 10000000ull;
        const time_t seconds = static_cast<time_t>(second - epoch);
        if (second < epoch || !localtime_r(&seconds, &local))
        {
            local = tm{};
            local.tm_mon = -1;
            local.tm_year = -1900;
        }
        const int written = snprintf(m_pDate, sizeof(m_pDate), "\"%02d.%02d.%04d %02d:%02d:%02d.", local.tm_mday,
                                     local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                                     local.tm_sec);
        m_uDate = written > 0 ? static_cast<uint32_t>(written) : 0;
        if (m_uDate >= sizeof(m_pDate))
        {
            m_uDate = sizeof(m_pDate) - 1;
        }
    }

    uint64_t m_qwSecond = 0;
    bool     m_bValid = false;
    char     m_pDate[48] = {};
    uint32_t m_uDate = 0;
};

// Percent of the way through, in 64 bits, safe for any count.
quint8 Percent(uint64_t index, uint64_t count)
{
    if (count == 0 || index >= count)
    {
        return 100;
    }
    return static_cast<quint8>(index * 100 / count);
}

} // namespace

CExport::CExport(QObject* parent)
    : QObject(parent)
{
}

CExport::~CExport()
{
    {
        QMutexLocker guard(&m_cLock);
        if (!m_dwRunning)
        {
            return;
        }
        m_dwCancel = 1;
    }
    for (int i = 0; i < WAIT_CHECKS && Is_Running(); ++i)
    {
        QThread::msleep(50);
    }
}

int CExport::Initialize(uint64_t timeOffset, CPr_Trace* predicate, const uint32_t* columns, Tz::ITraceReader* reader,
                        const char* path, eFormat format)
{
    if (!reader || !path)
    {
        return 0;
    }
    {
        QMutexLocker guard(&m_cLock);
        m_dwCancel = 0;
    }
    m_qwTimeOffset = timeOffset;
    m_pPredicate = predicate;
    for (uint32_t i = 0; i < COLUMNS; ++i)
    {
        m_pColumns[i] = columns ? columns[i] : 1;
    }
    m_pReader = reader;
    m_cPath = QByteArray(path);
    m_eFormat = format;
    return 1;
}

void CExport::Select_Columns(bool all, const bool* shown, uint32_t* columns)
{
    for (uint32_t i = 0; i < COLUMNS; ++i)
    {
        columns[i] = all || i == eColTime || i == eColText || (shown && i < eColTime && shown[i]) ? 1 : 0;
    }
}

void CExport::Request_Cancel()
{
    QMutexLocker guard(&m_cLock);
    if (m_dwRunning)
    {
        m_dwCancel = 1;
    }
}

bool CExport::Is_Running()
{
    QMutexLocker guard(&m_cLock);
    return m_dwRunning != 0;
}

int CExport::Cancel()
{
    {
        QMutexLocker guard(&m_cLock);
        if (!m_dwRunning)
        {
            return 1;
        }
        m_dwCancel = 1;
    }
    for (int i = 0; i < WAIT_CHECKS; ++i)
    {
        QThread::msleep(50);
        if (!Is_Running())
        {
            return 1;
        }
    }
    return 0;
}

bool CExport::Take_Cancel()
{
    QMutexLocker guard(&m_cLock);
    return m_dwCancel != 0;
}

void CExport::Finish(quint8 code)
{
    {
        QMutexLocker guard(&m_cLock);
        m_dwRunning = 0;
        m_dwCancel = 1;
    }
    emit SIG_Close(code != eCodeDone, code);
}

const char* CExport::Code_Text(quint8 code)
{
    switch (code)
    {
    case eCodeEmpty:
        return ": source file is empty";
    case eCodeCreate:
        return ": can't create file (no space or rights)";
    case eCodeWrite:
        return ": can't write data to HDD (no space or rights)";
    case eCodeInternal:
        return ": internal error, sorry !";
    default:
        return "";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// CSV

void CExport::SLT_Export_Csv()
{
    {
        QMutexLocker guard(&m_cLock);
        m_dwRunning = 1;
    }
    uint64_t count = 0;
    if (!m_pReader || m_pReader->Get_Count(&count) != Tz::eOk || count == 0)
    {
        Finish(eCodeEmpty);
        return;
    }
    const int fd = ::open(m_cPath.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        Finish(eCodeCreate);
        return;
    }
    quint8 code = Write_Csv(fd);
    if (::fsync(fd) != 0 && errno != EINVAL && code == eCodeDone)
    {
        code = eCodeWrite;
    }
    if (::close(fd) != 0 && code == eCodeDone)
    {
        code = eCodeWrite;
    }
    Finish(code);
}

quint8 CExport::Write_Csv(int fd)
{
    static const char* const HEADERS[COLUMNS] = {"#;", "ID;", "Level;", "Module;", "Proc.;", "Thread;",
                                                 "File;", "Line;", "Func.;", "Time(100ns);", "Text;"};
    // Fields go out in this order, which differs from the table's.
    static const eColumn ORDER[COLUMNS] = {eColSequence, eColID,   eColTime, eColLevel,    eColModule, eColProc,
                                           eColThread,   eColText, eColFile, eColFunction, eColLine};
    const uint32_t* on = m_pColumns;

    std::vector<char> text(TEXT_CAPACITY);
    CCsvOut out(fd);
    CTimeField time;
    out.Put("\xEF\xBB\xBF", 3);
    for (eColumn column : ORDER)
    {
        if (on[column])
        {
            out.Put(HEADERS[column], strlen(HEADERS[column]));
        }
    }
    out.Put("\r\n", 2);

    uint64_t count = 0;
    m_pReader->Get_Count(&count);
    uint32_t lastReport = GetTickCount();
    for (uint64_t index = 0; index < count; ++index)
    {
        Tz::stTrace record;
        memset(&record, 0, sizeof(record));
        record.pText = text.data();
        record.qwTextSize = text.size();
        if (m_pReader->Get_Trace(index, &record, 1) != Tz::eOk)
        {
            // What was written stays, but a file that misses records is no success.
            out.Flush();
            return eCodeWrite;
        }
        if (!m_pPredicate || m_pPredicate->Check(&record) == 0)
        {
            if (out.Size() > FLUSH_LEVEL && !out.Flush())
            {
                return eCodeWrite;
            }
            if (on[eColSequence])
            {
                out.Put_Unsigned(record.dwSequence);
            }
            if (on[eColID])
            {
                out.Put_Unsigned(record.wID);
            }
            if (on[eColTime])
            {
                time.Put(out, record.qwTime + m_qwTimeOffset);
            }
            if (on[eColLevel])
            {
                out.Put_Unsigned(record.dwLevel);
            }
            if (on[eColModule])
            {
                out.Put_Unsigned(record.dwModuleID);
            }
            if (on[eColProc])
            {
                out.Put_Unsigned(record.bCPU);
            }
            if (on[eColThread])
            {
                out.Put_Unsigned(record.dwThreadID);
            }
            if (on[eColText])
            {
                // The reader may fill the buffer without a terminator: read no further than it.
                out.Put_Quoted(record.pText, strnlen(record.pText, text.size()));
            }
            if (on[eColFile])
            {
                out.Put_Quoted(record.pFileName);
            }
            if (on[eColFunction])
            {
                out.Put_Quoted(record.pFunction);
            }
            if (on[eColLine])
            {
                out.Put_Unsigned(record.wLine);
            }
            out.Put("\r\n", 2);
            if (out.Failed())
            {
                return eCodeWrite;
            }
        }
        if (index + 1 >= count)
        {
            // A live stream may have grown meanwhile: go on until it is caught up.
            m_pReader->Get_Count(&count);
        }
        if (index % CHECK_EVERY == 0)
        {
            if (Take_Cancel())
            {
                break;
            }
            const uint32_t now = GetTickCount();
            if (GetTickInterval(lastReport, now) > REPORT_MS)
            {
                lastReport = now;
                emit SIG_Progress(Percent(index, count));
            }
        }
    }
    return out.Flush() ? eCodeDone : eCodeWrite;
}

// ---------------------------------------------------------------------------------------------------------------
// Stream file

void CExport::SLT_Export_K3()
{
    {
        QMutexLocker guard(&m_cLock);
        m_dwRunning = 1;
    }
    uint64_t count = 0;
    if (!m_pReader || m_pReader->Get_Count(&count) != Tz::eOk || count == 0)
    {
        Finish(eCodeEmpty);
        return;
    }
    Tz::ITraceReader* result = nullptr;
    Tz::ITraceFilter* filter = m_pPredicate ? static_cast<Tz::ITraceFilter*>(m_pPredicate) : nullptr;
    if (m_pReader->Set_Filter(filter, m_cPath.constData(), &result) != Tz::eOk)
    {
        // Nothing was installed: a filter the reader already had (the viewer's own) is not ours to clear.
        if (result)
        {
            result->Release();
        }
        Finish(eCodeWrite);
        return;
    }
    quint8 code = eCodeDone;
    uint32_t lastPoll = GetTickCount();
    while (true)
    {
        while (GetTickInterval(lastPoll, GetTickCount()) <= POLL_MS)
        {
            QThread::msleep(125);
        }
        const bool cancelled = Take_Cancel();
        uint32_t percent = 0;
        if (!cancelled && m_pReader->Get_Filter_Status(&percent) != Tz::eOk)
        {
            code = eCodeWrite;
            break;
        }
        emit SIG_Progress(static_cast<quint8>(percent > 100 ? 100 : percent));
        lastPoll = GetTickCount();
        if (cancelled || percent >= 100)
        {
            break;
        }
    }
    if (result)
    {
        result->Release();
    }
    // The filter was installed, so it is always ended: a reader keeps one filter at a time.
    m_pReader->Clr_Filter(code != eCodeDone ? 1 : 0);
    Finish(code);
}

// ---------------------------------------------------------------------------------------------------------------
// File dialog

void CExport::Set_Dialog_Exec(tDialogExec exec)
{
    Dialog_Exec() = std::move(exec);
}

QString CExport::Complete_Path(const QString& path, eFormat format)
{
    const QString extension = QString::fromLatin1(format == eFormatK3 ? ".k3t" : ".csv");
    if (path.endsWith(extension, Qt::CaseInsensitive))
    {
        return path;
    }
    return path + extension;
}

bool CExport::Ask_Path(QWidget* parent, QString& path, eFormat& format)
{
    const QStringList filters = {QString::fromLatin1("CSV file (*.csv)"), QString::fromLatin1("K3 file (*.k3t)")};
    auto* dialog = new QFileDialog(parent, tr("Export to file"));
    dialog->setNameFilters(filters);
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    QPointer<QFileDialog> guard(dialog);
    const int answer = Dialog_Exec() ? Dialog_Exec()(*dialog) : dialog->exec();
    if (!guard)
    {
        return false;
    }
    bool accepted = answer == QDialog::Accepted && !dialog->selectedFiles().isEmpty();
    if (accepted)
    {
        const int position = filters.indexOf(dialog->selectedNameFilter());
        format = position == 1 ? eFormatK3 : eFormatCsv;
        path = Complete_Path(dialog->selectedFiles().first(), format);
        accepted = !dialog->selectedFiles().first().isEmpty();
    }
    delete dialog;
    return accepted;
}

// The export worker: CSV written here into one large buffer, stream files left to the reader's filter.
#include "Export.h"

#include <QFileDialog>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "DialogFolder.h"
#include "OwnReaders.h"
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
// piece that does not fit sends the buffer out first, so no record is too long for it. Without a file (fd -1) the
// buffer grows instead and keeps everything: a helper thread formats one chunk of records into it.
class CCsvOut
{
public:
    explicit CCsvOut(int fd)
        : m_iFd(fd)
        , m_cBuffer(fd >= 0 ? CExport::BUFFER_SIZE : 0)
    {
    }

    bool Failed() const { return m_bFailed; }
    size_t Size() const { return m_qwUsed; }
    const char* Data() const { return m_cBuffer.data(); }
    // Empties a buffer without a file, keeping its memory for the next chunk.
    void Clear() { m_qwUsed = 0; }

    bool Flush()
    {
        if (m_iFd < 0)
        {
            return true;
        }
        if (m_qwUsed > 0 && !m_bFailed)
        {
            m_bFailed = !Write_All(m_iFd, m_cBuffer.data(), m_qwUsed);
        }
        m_qwUsed = 0;
        return !m_bFailed;
    }

    void Put(const char* data, size_t size)
    {
        if (size == 0)
        {
            // A chunk whose records all fell to the expression has no bytes, and maybe no buffer.
            return;
        }
        if (size > m_cBuffer.size() - m_qwUsed && m_iFd < 0)
        {
            m_cBuffer.resize(std::max(m_cBuffer.size() * 2, m_qwUsed + size));
        }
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

    // A block made elsewhere, sent out after what is buffered without a copy into the buffer.
    void Put_Block(const char* data, size_t size)
    {
        if (size == 0)
        {
            return;
        }
        Flush();
        m_bFailed = m_bFailed || m_iFd < 0 || !Write_All(m_iFd, data, size);
    }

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

// What one record becomes: its fields in the export's order, each with its separator, and the line break.
struct sCsvFormat
{
    const uint32_t* pOn;            // the column flags, indexed by CExport::eColumn
    uint64_t        qwTimeOffset;   // added to the record time: absolute times
    size_t          qwTextCapacity; // of the record's text buffer
};

void Put_Record(CCsvOut& out, CTimeField& time, const sCsvFormat& format, const Tz::stTrace& record)
{
    const uint32_t* on = format.pOn;
    if (on[CExport::eColSequence])
    {
        out.Put_Unsigned(record.dwSequence);
    }
    if (on[CExport::eColID])
    {
        out.Put_Unsigned(record.wID);
    }
    if (on[CExport::eColTime])
    {
        time.Put(out, record.qwTime + format.qwTimeOffset);
    }
    if (on[CExport::eColLevel])
    {
        out.Put_Unsigned(record.dwLevel);
    }
    if (on[CExport::eColModule])
    {
        out.Put_Unsigned(record.dwModuleID);
    }
    if (on[CExport::eColProc])
    {
        out.Put_Unsigned(record.bCPU);
    }
    if (on[CExport::eColThread])
    {
        out.Put_Unsigned(record.dwThreadID);
    }
    if (on[CExport::eColText])
    {
        // The reader may fill the buffer without a terminator: read no further than it.
        out.Put_Quoted(record.pText, strnlen(record.pText, format.qwTextCapacity));
    }
    if (on[CExport::eColFile])
    {
        out.Put_Quoted(record.pFileName);
    }
    if (on[CExport::eColFunction])
    {
        out.Put_Quoted(record.pFunction);
    }
    if (on[CExport::eColLine])
    {
        out.Put_Unsigned(record.wLine);
    }
    out.Put("\r\n", 2);
}

// The CSV lines of one long export made by helper threads, each with a reader of its own: the records are cut into
// chunks handed out in order, each formatted into a buffer of its own, and the export's thread takes the buffers
// back in the same order and writes them, so the file is byte for byte what one thread would have written. Only a
// window of chunks is ahead of the writing at any time, which bounds the memory.
//
// The hand-over of a finished chunk and of a written one goes through atomics: the writer takes a lock only to
// sleep when the next chunk is not done, and wakes helpers only when one sleeps for room, so that thousands of
// chunks do not queue it behind the helpers' lock.
class CCsvStretch
{
public:
    enum eNext
    {
        eWaiting,
        eChunk,
        eEnd,
    };

    CCsvStretch(Tz::ITraceReader* reader, CPr_Trace* predicate, const sCsvFormat& format, uint64_t count)
        : m_pReader(reader)
        , m_pPredicate(predicate)
        , m_sFormat(format)
        , m_qwLimit(count)
    {
    }

    ~CCsvStretch() { Stop(); }
    CCsvStretch(const CCsvStretch&) = delete;
    CCsvStretch& operator=(const CCsvStretch&) = delete;

    // One helper per reader; false when none could start.
    bool Start(const COwnReaders& readers)
    {
        m_cSlots = std::vector<sSlot>(readers.Size() * CExport::CHUNKS_PER_THREAD);
        for (size_t i = 0; i < readers.Size(); ++i)
        {
            try
            {
                m_cHelpers.emplace_back(&CCsvStretch::Help, this, readers[i]);
            }
            catch (...)
            {
                // Fewer helpers only make the export slower.
                break;
            }
        }
        return !m_cHelpers.empty();
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(m_cTake);
            m_bQuit = true;
        }
        m_cSpace.notify_all();
        for (std::thread& helper : m_cHelpers)
        {
            helper.join();
        }
        m_cHelpers.clear();
    }

    // Waits up to ms for the next chunk in order. eChunk: its bytes, and whether a read failed after them (the
    // export ends there); call Written once they are out. eEnd: every record known has been handed back.
    eNext Next(int ms, const char*& data, size_t& size, bool& failed)
    {
        if (!Ready() && !Ended())
        {
            std::unique_lock<std::mutex> guard(m_cDoneMutex);
            m_bWriterWaits.store(true);
            m_cDone.wait_for(guard, std::chrono::milliseconds(ms), [this] { return Ready() || Ended(); });
            m_bWriterWaits.store(false);
        }
        if (Ready())
        {
            // The slot stays the writer's until Written: no helper takes it before.
            const sSlot& slot = m_cSlots[m_qwWritten.load() % m_cSlots.size()];
            data = slot.cOut.Data();
            size = slot.cOut.Size();
            failed = slot.bFailed;
            m_qwPosition = slot.qwEnd;
            return eChunk;
        }
        return Ended() ? eEnd : eWaiting;
    }

    void Written()
    {
        m_qwWritten.fetch_add(1);
        // One slot came free: one sleeping helper is enough to take it.
        if (m_iSpaceWaiters.load() > 0)
        {
            std::lock_guard<std::mutex> guard(m_cTake);
            m_cSpace.notify_one();
        }
    }

    // The records written so far and the records known: for progress. The writer's thread.
    void Position(uint64_t& index, uint64_t& count)
    {
        std::lock_guard<std::mutex> guard(m_cTake);
        index = m_qwPosition;
        count = m_qwLimit;
    }

private:
    struct sSlot
    {
        CCsvOut           cOut{-1};
        uint64_t          qwEnd = 0;
        bool              bFailed = false;
        std::atomic<bool> bDone{false};
    };

    // The writer's thread: the next chunk to write is done.
    bool Ready() const
    {
        const uint64_t written = m_qwWritten.load();
        return written < m_qwTaken.load() && m_cSlots[written % m_cSlots.size()].bDone.load();
    }

    // Nothing is left to hand back: once exhausted, no chunk is taken any more.
    bool Ended() const { return m_bExhausted.load() && m_qwWritten.load() == m_qwTaken.load(); }

    void Wake_Writer()
    {
        if (m_bWriterWaits.load())
        {
            std::lock_guard<std::mutex> guard(m_cDoneMutex);
            m_cDone.notify_one();
        }
    }

    bool Take(sSlot*& slot, uint64_t& begin, uint64_t& end)
    {
        std::unique_lock<std::mutex> guard(m_cTake);
        // Counted before the room is looked at: a writer that frees a slot meanwhile sees the count and wakes us.
        m_iSpaceWaiters.fetch_add(1);
        m_cSpace.wait(guard, [this] {
            return m_bQuit || m_bExhausted.load() || m_qwTaken.load() - m_qwWritten.load() < m_cSlots.size();
        });
        m_iSpaceWaiters.fetch_sub(1);
        if (m_bQuit || m_bExhausted.load())
        {
            return false;
        }
        if (m_qwNext >= m_qwLimit)
        {
            // A live stream may have grown meanwhile: go on until it is caught up.
            uint64_t count = 0;
            if (m_pReader->Get_Count(&count) == Tz::eOk && count > m_qwLimit)
            {
                m_qwLimit = count;
            }
        }
        if (m_qwNext >= m_qwLimit)
        {
            m_bExhausted.store(true);
            guard.unlock();
            m_cSpace.notify_all();
            Wake_Writer();
            return false;
        }
        begin = m_qwNext;
        end = std::min(m_qwLimit, m_qwNext + CExport::CHUNK);
        m_qwNext = end;
        const uint64_t number = m_qwTaken.load();
        slot = &m_cSlots[number % m_cSlots.size()];
        slot->bDone.store(false);
        slot->cOut.Clear();
        slot->qwEnd = end;
        slot->bFailed = false;
        m_qwTaken.store(number + 1);
        return true;
    }

    void Help(Tz::ITraceReader* own)
    {
        COwnExpression expression(m_pPredicate);
        std::vector<char> text(CExport::TEXT_CAPACITY);
        CTimeField time;
        sCsvFormat format = m_sFormat;
        format.qwTextCapacity = text.size();
        sSlot* slot = nullptr;
        uint64_t begin = 0;
        uint64_t end = 0;
        while (Take(slot, begin, end))
        {
            bool failed = false;
            for (uint64_t index = begin; index < end; ++index)
            {
                Tz::stTrace record;
                memset(&record, 0, sizeof(record));
                record.pText = text.data();
                record.qwTextSize = text.size();
                if (own->Get_Trace(index, &record, 1) != Tz::eOk)
                {
                    failed = true;
                    break;
                }
                if (expression.Matches(record))
                {
                    Put_Record(slot->cOut, time, format, record);
                }
            }
            slot->bFailed = failed;
            if (failed)
            {
                // Nothing after a failed read is written: no more chunks are worth making.
                {
                    std::lock_guard<std::mutex> guard(m_cTake);
                    m_bExhausted.store(true);
                }
                m_cSpace.notify_all();
            }
            slot->bDone.store(true);
            Wake_Writer();
        }
    }

    Tz::ITraceReader*        m_pReader;          // the shared one: only its count is read here
    CPr_Trace*               m_pPredicate;
    const sCsvFormat         m_sFormat;
    std::vector<sSlot>       m_cSlots;           // chunk n in slot n % size
    std::vector<std::thread> m_cHelpers;

    // The helpers' side, under m_cTake: what to take next.
    std::mutex               m_cTake;
    std::condition_variable  m_cSpace;           // a slot was written, or the export stops
    uint64_t                 m_qwNext = 0;       // the next chunk's first record
    uint64_t                 m_qwLimit;          // the records known
    bool                     m_bQuit = false;
    std::atomic<int>         m_iSpaceWaiters{0};

    // Between the helpers and the writer.
    std::atomic<uint64_t>    m_qwTaken{0};       // chunks handed out
    std::atomic<uint64_t>    m_qwWritten{0};     // chunks written, changed by the writer only
    std::atomic<bool>        m_bExhausted{false};
    std::mutex               m_cDoneMutex;
    std::condition_variable  m_cDone;            // a chunk is done, or the records ran out
    std::atomic<bool>        m_bWriterWaits{false};
    uint64_t                 m_qwPosition = 0;   // the writer's only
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
                        const char* path, eFormat format, Tz::ITraceReaders* readers)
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
    m_pReaders = readers;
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

// The file's CSV output, as the helpers' part of the export sees it.
struct CExport::sCsvOutput
{
    CCsvOut& out;
};

quint8 CExport::Write_Csv(int fd)
{
    static const char* const HEADERS[COLUMNS] = {"#;", "ID;", "Level;", "Module;", "Proc.;", "Thread;",
                                                 "File;", "Line;", "Func.;", "Time(100ns);", "Text;"};
    // Fields go out in this order, which differs from the table's.
    static const eColumn ORDER[COLUMNS] = {eColSequence, eColID,   eColTime, eColLevel,    eColModule, eColProc,
                                           eColThread,   eColText, eColFile, eColFunction, eColLine};
    const uint32_t* on = m_pColumns;

    CCsvOut out(fd);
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
    quint8 code = eCodeDone;
    sCsvOutput output{out};
    if (m_pReaders && Write_Csv_Parallel(output, count, code))
    {
        return code;
    }

    std::vector<char> text(TEXT_CAPACITY);
    CTimeField time;
    const sCsvFormat format{on, m_qwTimeOffset, text.size()};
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
            Put_Record(out, time, format, record);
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

bool CExport::Write_Csv_Parallel(sCsvOutput& output, uint64_t count, quint8& code)
{
    CCsvOut& out = output.out;
    COwnReaders readers;
    if (count < PARALLEL_MIN || !readers.Open(m_pReaders, m_pReader, COwnReaders::Threads()))
    {
        return false;
    }
    const sCsvFormat format{m_pColumns, m_qwTimeOffset, TEXT_CAPACITY};
    CCsvStretch stretch(m_pReader, m_pPredicate, format, count);
    if (!stretch.Start(readers))
    {
        return false;
    }
    code = eCodeDone;
    uint32_t lastReport = GetTickCount();
    for (;;)
    {
        if (Take_Cancel())
        {
            break;
        }
        const char* data = nullptr;
        size_t size = 0;
        bool failed = false;
        const CCsvStretch::eNext next = stretch.Next(POLL_MS_CSV, data, size, failed);
        if (next == CCsvStretch::eEnd)
        {
            break;
        }
        if (next == CCsvStretch::eChunk)
        {
            out.Put_Block(data, size);
            stretch.Written();
            if (out.Failed())
            {
                code = eCodeWrite;
                break;
            }
            if (failed)
            {
                // What was written stays, but a file that misses records is no success.
                out.Flush();
                code = eCodeWrite;
                break;
            }
        }
        const uint32_t now = GetTickCount();
        if (GetTickInterval(lastReport, now) > REPORT_MS)
        {
            lastReport = now;
            uint64_t index = 0;
            uint64_t known = 0;
            stretch.Position(index, known);
            emit SIG_Progress(Percent(index, known));
        }
    }
    stretch.Stop();
    if (code == eCodeDone && !out.Flush())
    {
        code = eCodeWrite;
    }
    return true;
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
    auto* dialog = new QFileDialog(parent, tr("Export to file"), DialogFolder::Start());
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
        if (accepted)
        {
            DialogFolder::Used(path);
        }
    }
    delete dialog;
    return accepted;
}

/*
 * Exports telemetry samples to a semicolon-separated CSV file. Initialize stores the reader, the
 * path, the sample range and a table of per-id flags under the mutex. SLT_Export then reads
 * samples in batches of BATCH starting at the first index and writes a header with one column per
 * flagged counter. It writes one line per sample of a flagged counter, gathering text in COutput
 * and flushing it at WRITE_THRESHOLD. Cancel and the destructor set the stop flag and poll
 * Is_Running. The job reports progress, then sends SIG_Close with the failure flag and a result
 * code.
 */
#include "CSV_Export.h"

#include "Shared/Clock.h"
#include "Shared/File.h"

#include <QMutexLocker>
#include <QThread>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace {

// Wait_Stopped polls 599 times at 50 ms before giving up, so it waits at most about 29950 ms,
// roughly thirty seconds.
constexpr unsigned long CANCEL_POLL_MS = 50;
constexpr int CANCEL_POLLS = 599;
// Room one data line needs besides its semicolons: line number, time, a value of any size in fixed notation.
constexpr size_t LINE_ROOM = 400;

// The file's text, gathered in one growing buffer and written in large pieces.
class COutput
{
public:
    // The buffer starts at BUFFER_SIZE bytes and only grows; m_szUsed marks how much of it holds
    // text, so the buffer is reused from its start after each Write.
    COutput()
        : m_cText(CExport::BUFFER_SIZE)
        , m_szUsed(0)
    {
    }

    CPFile& File() { return m_cFile; }
    size_t Used() const { return m_szUsed; }

    // Space for at least size more bytes at the end of the text.
    char* Room(size_t size)
    {
        // Resizing keeps the gathered text but may move it, so a pointer returned by an earlier
        // Room is stale after a later call grows the buffer.
        if (m_szUsed + size > m_cText.size()) {
            m_cText.resize(m_szUsed + size);
        }
        return m_cText.data() + m_szUsed;
    }
    void Commit(size_t size) { m_szUsed += size; }
    void Append(const char* text, size_t size)
    {
        memcpy(Room(size), text, size);
        Commit(size);
    }
    void Append(const std::string& text) { Append(text.data(), text.size()); }

    // Writes what is gathered; false when the file took less.
    bool Write()
    {
        const size_t used = m_szUsed;
        // The count is cleared before writing, so the gathered text is dropped whether or not the
        // file took all of it.
        m_szUsed = 0;
        return used == 0 || m_cFile.Write(m_cText.data(), used, 0) == used;
    }

private:
    CPFile            m_cFile;
    std::vector<char> m_cText;
    size_t            m_szUsed;
};

// One data line: number;time; then the value in the counter's column of the given number of columns.
bool Format_Line(COutput& out, uint64_t line, const Tz::stTelemetrySample& sample, uint32_t column, uint32_t columns)
{
    // Semicolons and CRLF need columns plus 4 bytes. For example, with 3 columns and column 1 the
    // line is 5;1234;;1.500000;;\r\n, which has the same six fields as the header
    // #;Time(100ns);A;B;C; followed by its CRLF.
    const size_t room = LINE_ROOM + 2 * static_cast<size_t>(columns);
    char* const start = out.Room(room);
    char* const end = start + room;
    char* p = start;
    const auto number = std::to_chars(p, end, static_cast<int64_t>(line));
    if (number.ec != std::errc()) {
        return false;
    }
    p = number.ptr;
    *p++ = ';';
    const auto time = std::to_chars(p, end, static_cast<int64_t>(sample.qwTime));
    if (time.ec != std::errc()) {
        return false;
    }
    p = time.ptr;
    *p++ = ';';
    memset(p, ';', column);
    p += column;
    // Fixed notation with six decimals and a full stop, whatever the process's locale says.
    const auto value = std::to_chars(p, end - (columns - column) - 2, sample.dbValue, std::chars_format::fixed, 6);
    if (value.ec != std::errc()) {
        return false;
    }
    p = value.ptr;
    memset(p, ';', columns - column);
    p += columns - column;
    *p++ = '\r';
    *p++ = '\n';
    out.Commit(static_cast<size_t>(p - start));
    return true;
}

} // namespace

// The range is all ones until Initialize, and 128 zero flags mean no counter is exported.
CExport::CExport(QObject* parent)
    : QObject(parent)
    , m_pReader(nullptr)
    , m_iStop(0)
    , m_iRunning(0)
    , m_iEnded(0)
    , m_qwFirst(~0ull)
    , m_qwLast(~0ull)
    , m_cCounters(128, 0)
{
}

CExport::~CExport()
{
    {
        QMutexLocker lock(&m_cMutex);
        m_iStop = 1;
    }
    Wait_Stopped();
}

bool CExport::Initialize(Tz::ITelemetryReader* reader, const char* path, unsigned long long first,
                         unsigned long long last, CVector<unsigned int>* counters)
{
    if (!reader || !path) {
        return false;
    }
    QMutexLocker lock(&m_cMutex);
    // A new job is refused while one runs, so its settings cannot change under the export loop.
    if (m_iRunning) {
        return false;
    }
    m_iStop = 0;
    m_iEnded = 0;
    m_pReader = reader;
    m_sPath = path;
    m_qwFirst = first;
    m_qwLast = last;
    // Old flags are cleared first. Without a list every flag stays zero, and a given list sets the
    // table to its capacity, so ids at or beyond it get no column.
    m_cCounters.assign(m_cCounters.size(), 0);
    if (counters) {
        m_cCounters.resize(static_cast<size_t>(counters->Get_Capacity()));
        for (size_t id = 0; id < m_cCounters.size(); ++id) {
            m_cCounters[id] = counters->Get(id);
        }
    }
    return true;
}

bool CExport::Is_Running()
{
    QMutexLocker lock(&m_cMutex);
    return m_iRunning != 0;
}

bool CExport::Stop_Requested()
{
    QMutexLocker lock(&m_cMutex);
    return m_iStop != 0;
}

bool CExport::Ended()
{
    QMutexLocker lock(&m_cMutex);
    return m_iEnded != 0;
}

bool CExport::Cancel()
{
    {
        // Also before the job starts: its request may still wait in the export thread's queue.
        QMutexLocker lock(&m_cMutex);
        m_iStop = 1;
        // The stop flag stays set until the next Initialize, so a job started without one stops
        // after its first batch.
        if (!m_iRunning) {
            return true;
        }
    }
    return Wait_Stopped();
}

bool CExport::Wait_Stopped()
{
    for (int poll = 0; Is_Running(); ++poll) {
        if (poll == CANCEL_POLLS) {
            return false;
        }
        QThread::msleep(CANCEL_POLL_MS);
    }
    return true;
}

std::string CExport::Field(const char* name)
{
    const std::string text = name ? name : "";
    // Fields holding a semicolon, quote, CR or LF are quoted with inner quotes doubled, so a;"b
    // becomes "a;""b"; a null name gives an empty field.
    if (text.find_first_of(";\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

void CExport::SLT_Export()
{
    uint32_t lastProgress = GetTickCount();
    {
        QMutexLocker lock(&m_cMutex);
        m_iRunning = 1;
    }
    bool failed = false;
    uint8_t code = eCode_Done;
    Tz::stTelemetryInfo info{};
    // A failing Get_Info counts as zero samples, which ends the job with eCode_Empty before any
    // file is created.
    if (!m_pReader || m_pReader->Get_Info(&info) != 0) {
        info.qwSamples = 0;
    }
    const uint64_t count = info.qwSamples;
    std::unique_ptr<COutput> out;
    std::unique_ptr<Tz::stTelemetrySample[]> samples;
    if (count == 0) {
        failed = true;
        code = eCode_Empty;
    } else {
        out.reset(new COutput());
        samples.reset(new Tz::stTelemetrySample[BATCH]);
        if (!out->File().Open(m_sPath.c_str(), IFile::CREATE | IFile::MODE_RW)) {
            failed = true;
            code = eCode_Create;
        }
    }

    if (!failed) {
        // Header: the byte-order mark, then one column per exported counter in id order.
        std::vector<int32_t> column(info.wCounters, -1);
        uint32_t columns = 0;
        out->Append("\xEF\xBB\xBF#;Time(100ns);", 17);
        for (uint32_t id = 0; id < info.wCounters; ++id) {
            Tz::stTelemetryCounter counter{};
            // The column table maps each counter id to its column, or -1 when the counter is not
            // flagged or its description cannot be read.
            if (id < m_cCounters.size() && m_cCounters[id] &&
                m_pReader->Get_Counter(static_cast<uint16_t>(id), &counter, 3) == 0) {
                out->Append(Field(counter.pName) + ";");
                column[id] = static_cast<int32_t>(columns++);
            }
        }
        out->Append("\r\n", 2);

        // index is the position of the batch's first sample, so sample i sits at index + i, and
        // line numbers count only written lines from 0.
        uint64_t index = m_qwFirst;
        uint64_t line = 0;
        for (bool end = false; !end;) {
            uint32_t read = 0;
            if (m_pReader->Get_Samples(index, samples.get(), BATCH, &read) != 0 || read > BATCH) {
                failed = true;
                code = eCode_Read;
                break;
            }
            if (read == 0) {
                break;
            }
            for (uint32_t i = 0; i < read && !end; ++i) {
                const Tz::stTelemetrySample& sample = samples[i];
                // Samples of other counters are skipped before the range check, so m_qwLast ends
                // the inner loop only at a flagged sample; the batch check below covers the rest.
                if (sample.wID >= column.size() || column[sample.wID] < 0) {
                    continue;
                }
                if (index + i > m_qwLast) {
                    end = true;
                    break;
                }
                // Flushing before each line keeps the buffer near WRITE_THRESHOLD plus one line.
                if (out->Used() >= WRITE_THRESHOLD && !out->Write()) {
                    failed = true;
                    code = eCode_Write;
                    end = true;
                    break;
                }
                if (!Format_Line(*out, line, sample, static_cast<uint32_t>(column[sample.wID]), columns)) {
                    failed = true;
                    code = eCode_Format;
                    end = true;
                    break;
                }
                ++line;
            }
            if (end) {
                break;
            }
            index += read;
            if (index >= count || index > m_qwLast) {
                break;
            }
            const bool stop = Stop_Requested();
            const uint32_t now = GetTickCount();
            if (GetTickInterval(lastProgress, now) >= PROGRESS_PERIOD_MS) {
                // The product is taken in 128 bits so large indexes cannot overflow; for example,
                // index 250000 of 1000000 samples reports 25.
                const uint64_t percent = static_cast<uint64_t>(static_cast<unsigned __int128>(index) * 100u / count);
                emit SIG_Progress(static_cast<quint8>(percent > 100 ? 100 : percent));
                lastProgress = now;
            }
            if (stop) {
                break;
            }
        }

        // What was gathered before a read failure is kept too; after a failed write or row nothing more is written.
        if ((!failed || code == eCode_Read) && !out->Write() && !failed) {
            failed = true;
            code = eCode_Write;
        }
        // The data must reach the disk; a device that cannot be synchronised at all is only closed.
        bool closed = out->File().Close(1);
        if (!closed && errno == EINVAL) {
            closed = out->File().Close(0);
        }
        if (!closed && !failed) {
            failed = true;
            code = eCode_Write;
        }
    }
    out.reset();
    samples.reset();
    {
        QMutexLocker lock(&m_cMutex);
        // The flags change under the mutex before SIG_Close, so Is_Running is already false and
        // Ended true when the close signal is handled, and Wait_Stopped returns.
        m_iRunning = 0;
        m_iStop = 1;
        m_iEnded = 1;
    }
    emit SIG_Close(failed, code);
}

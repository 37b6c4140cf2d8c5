// Trace readers, the background filter and the writer.
#include "TraceReader.h"

#include "StorageSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// The text buffer a filter that reads texts gets, as large as the viewer's.
constexpr size_t FILTER_TEXT = 16384;
// Records between two looks at the stop flag, and the piece one thread checks at a time.
constexpr uint64_t FILTER_BATCH = 4096;
// A stretch of at least this many records is shared with helper threads; a shorter one (a live stream's latest
// records) is checked on the job's own thread.
constexpr uint64_t SHARE_MIN = 4 * FILTER_BATCH;
// Pieces per helper in one stretch: enough to even out pieces of different cost, few enough that accepted
// records reach the reader soon.
constexpr uint64_t PIECES_PER_THREAD = 8;
// No more threads than this for one filter, however many cores there are.
constexpr unsigned MAX_THREADS = 16;

unsigned Filter_Threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max(1u, std::min(cores, MAX_THREADS));
}
// How long a filter that has caught up with a live stream waits before it looks for new records.
constexpr auto FOLLOW_PERIOD = std::chrono::milliseconds(20);
} // namespace

// ---------------------------------------------------------------------------------------------------------------

CTraceFilterJob::CTraceFilterJob(std::shared_ptr<CTraceStream> stream, std::shared_ptr<sTraceRows> source,
                                 Tz::ITraceFilter* filter, const char* path)
    : m_pStream(std::move(stream))
    , m_pSource(std::move(source))
    , m_pFilter(filter)
    , m_sPath(path ? path : "")
{
    if (m_pFilter)
    {
        m_pFilter->Add_Ref();
    }
    if (!path)
    {
        m_pResult = std::make_shared<sTraceRows>();
    }
}

CTraceFilterJob::~CTraceFilterJob()
{
    Stop();
    if (m_pFilter)
    {
        m_pFilter->Release();
    }
}

bool CTraceFilterJob::Start(std::string& error)
{
    if (!m_sPath.empty())
    {
        // Written beside the target under a new name, and renamed over it only when complete: an existing file
        // or link at the target is replaced, never written through.
        std::string name = m_sPath + ".XXXXXX";
        const int fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0)
        {
            error = "cannot create a file beside \"" + m_sPath + "\": " + StorageFiles::Error_Text(errno);
            return false;
        }
        m_sTemporary = name;
        StorageFiles::sStreamHead head{};
        memcpy(head.pMagic, CTraceStream::MAGIC, sizeof(head.pMagic));
        head.dwVersion = StorageFiles::HEAD_VERSION;
        head.dwHeadSize = sizeof(head);
        m_pStream->Info(head.sInfo);
        head.dwFinished = 1;
        m_cFile.Attach(fd, 0);
        const std::vector<uint8_t> meta = m_pStream->Meta();
        m_qwTotal = Source_Count();
        if (!m_cFile.Append(&head, sizeof(head)) || !m_cFile.Append(meta.data(), meta.size()))
        {
            error = "cannot write \"" + m_sTemporary + "\"";
            Close_File(false);
            return false;
        }
    }
    try
    {
        m_cThread = std::thread(&CTraceFilterJob::Run, this);
    }
    catch (...)
    {
        error = "cannot start the filter thread";
        Close_File(false);
        return false;
    }
    return true;
}

void CTraceFilterJob::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_bStop = true;
    }
    m_cWake.notify_all();
    m_cPieceDone.notify_all();
    if (m_cThread.joinable())
    {
        m_cThread.join();
    }
    if (!m_sPath.empty() && !m_bRenamed && !m_sTemporary.empty() && m_iState.load() != eFailed)
    {
        // Stopped before the end: what was written so far is a whole stream file too.
        Close_File(true);
    }
    if (m_pResult)
    {
        m_pResult->bGrowing.store(false);
    }
}

void CTraceFilterJob::Discard()
{
    if (m_bRenamed)
    {
        unlink(m_sPath.c_str());
        m_bRenamed = false;
    }
    else if (!m_sTemporary.empty())
    {
        unlink(m_sTemporary.c_str());
        m_sTemporary.clear();
    }
}

void CTraceFilterJob::Close_File(bool keep)
{
    if (m_sTemporary.empty())
    {
        return;
    }
    const bool written = m_cFile.Flush();
    if (keep && written && rename(m_sTemporary.c_str(), m_sPath.c_str()) == 0)
    {
        m_sTemporary.clear();
        m_bRenamed = true;
        return;
    }
    unlink(m_sTemporary.c_str());
    m_sTemporary.clear();
    if (keep)
    {
        m_iState.store(eFailed);
    }
}

int32_t CTraceFilterJob::Status(uint32_t* percent) const
{
    if (m_iState.load() == eFailed)
    {
        return Tz::eFailure;
    }
    if (percent)
    {
        *percent = m_dwPercent.load();
    }
    return Tz::eOk;
}

uint64_t CTraceFilterJob::Source_Count() const
{
    return m_pSource ? m_pSource->cRows.Count() : m_pStream->Count();
}

uint64_t CTraceFilterJob::Source_Index(uint64_t row) const
{
    return m_pSource ? m_pSource->cRows[row] : row;
}

bool CTraceFilterJob::Source_Growing() const
{
    return m_pSource ? m_pSource->bGrowing.load() : m_pStream->Live();
}

bool CTraceFilterJob::Accept(uint64_t index, uint32_t level, std::vector<uint8_t>& bytes)
{
    if (m_pResult)
    {
        level = std::min(level, CTraceStream::LEVELS - 1);
        if (!m_pResult->cRows.Push(index))
        {
            return false;
        }
        __atomic_store_n(&m_pResult->pCounters[level], m_pResult->pCounters[level] + 1, __ATOMIC_RELAXED);
        return true;
    }
    // Through the mapped file: a finished stream keeps no descriptor, and reading each record through one would
    // open it anew for every record exported.
    uint32_t size = 0;
    const uint8_t* record = m_pStream->Find_Record(index, bytes, size);
    return record && m_cFile.Append(record, size);
}

void CTraceFilterJob::Check_Rows(CTraceStream::CDecoder& decoder, std::vector<char>& text, uint64_t begin,
                                 uint64_t end, sPiece& piece)
{
    piece.rows.clear();
    piece.levels.clear();
    for (uint64_t row = begin; row < end; ++row)
    {
        const uint64_t index = Source_Index(row);
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        if (decoder.Get_Trace(index, &record, m_bTexts ? 1 : 0) != Tz::eOk)
        {
            continue;
        }
        if (m_pFilter && m_pFilter->Check(&record) != 0)
        {
            continue;
        }
        piece.rows.push_back(index);
        piece.levels.push_back(static_cast<uint8_t>(std::min(record.dwLevel, CTraceStream::LEVELS - 1)));
    }
}

void CTraceFilterJob::Work(CTraceStream::CDecoder& decoder, std::vector<char>& text, uint64_t& refreshed)
{
    while (true)
    {
        sPiece* result = nullptr;
        uint64_t begin = 0;
        uint64_t end = 0;
        bool refresh = false;
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            if (m_bStop || m_sStretch.next >= m_sStretch.pieces)
            {
                return;
            }
            const uint32_t piece = m_sStretch.next++;
            result = &m_sStretch.results[piece];
            const uint64_t span = m_sStretch.end - m_sStretch.begin;
            begin = m_sStretch.begin + span * piece / m_sStretch.pieces;
            end = m_sStretch.begin + span * (piece + 1) / m_sStretch.pieces;
            if (refreshed != m_sStretch.round)
            {
                refreshed = m_sStretch.round;
                refresh = true;
            }
        }
        // A stretch is published after its count was read: what the stream was told by now describes all of it.
        if (refresh)
        {
            decoder.Refresh();
        }
        Check_Rows(decoder, text, begin, end, *result);
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            m_sStretch.done++;
        }
        m_cPieceDone.notify_all();
    }
}

void CTraceFilterJob::Help()
{
    CTraceStream::CDecoder decoder(m_pStream);
    std::vector<char> text(FILTER_TEXT);
    uint64_t refreshed = 0;
    while (true)
    {
        {
            std::unique_lock<std::mutex> guard(m_cMutex);
            m_cHelpWake.wait(guard, [&] {
                return m_sStretch.quit || (!m_bStop && m_sStretch.next < m_sStretch.pieces);
            });
            if (m_sStretch.quit)
            {
                return;
            }
        }
        Work(decoder, text, refreshed);
    }
}

void CTraceFilterJob::Start_Helpers()
{
    const unsigned helpers = Filter_Threads() - 1;
    for (unsigned i = 0; i < helpers; ++i)
    {
        try
        {
            m_cHelpers.emplace_back(&CTraceFilterJob::Help, this);
        }
        catch (...)
        {
            // Fewer helpers only make the filter slower.
            break;
        }
    }
}

void CTraceFilterJob::Stop_Helpers()
{
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_sStretch.quit = true;
    }
    m_cHelpWake.notify_all();
    for (std::thread& helper : m_cHelpers)
    {
        helper.join();
    }
    m_cHelpers.clear();
}

void CTraceFilterJob::Run()
{
    m_bTexts = m_pFilter && m_pFilter->Is_Text_Search();
    CTraceStream::CDecoder decoder(m_pStream);
    std::vector<char> text(FILTER_TEXT);
    std::vector<uint8_t> bytes;
    sPiece piece;
    uint64_t next = 0;
    bool helpersStarted = false;
    // The helpers end with this function, whichever way it returns.
    struct sHelpersGuard
    {
        CTraceFilterJob* job;
        ~sHelpersGuard() { job->Stop_Helpers(); }
    } helpersGuard{this};
    while (true)
    {
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            if (m_bStop)
            {
                return;
            }
        }
        // Read before the count: a source that has stopped growing has all its rows in the count read after.
        const bool growing = Source_Growing();
        const uint64_t total = m_sPath.empty() ? Source_Count() : m_qwTotal;
        if (next < total)
        {
            decoder.Refresh();
            if (total - next >= SHARE_MIN && !helpersStarted)
            {
                helpersStarted = true;
                Start_Helpers();
            }
            const uint64_t threads = m_cHelpers.size() + 1;
            if (total - next >= SHARE_MIN && threads > 1)
            {
                const uint64_t pieces = threads * PIECES_PER_THREAD;
                const uint64_t end = std::min(total, next + pieces * FILTER_BATCH);
                {
                    std::lock_guard<std::mutex> guard(m_cMutex);
                    m_sStretch.round++;
                    m_sStretch.begin = next;
                    m_sStretch.end = end;
                    m_sStretch.pieces = static_cast<uint32_t>(std::min<uint64_t>(pieces, (end - next + 1023) / 1024));
                    m_sStretch.results.resize(m_sStretch.pieces);
                    m_sStretch.done = 0;
                    m_sStretch.next = 0;
                }
                m_cHelpWake.notify_all();
                uint64_t refreshed = 0;
                Work(decoder, text, refreshed);
                {
                    // Pieces taken before a stop are finished; those never taken stay undone.
                    std::unique_lock<std::mutex> guard(m_cMutex);
                    m_cPieceDone.wait(guard, [&] { return m_sStretch.done == m_sStretch.next; });
                    if (m_bStop)
                    {
                        return;
                    }
                }
                for (uint32_t i = 0; i < m_sStretch.pieces; ++i)
                {
                    const sPiece& result = m_sStretch.results[i];
                    for (size_t k = 0; k < result.rows.size(); ++k)
                    {
                        if (!Accept(result.rows[k], result.levels[k], bytes))
                        {
                            m_iState.store(eFailed);
                            return;
                        }
                    }
                }
                next = end;
            }
            else
            {
                const uint64_t end = std::min(total, next + FILTER_BATCH);
                Check_Rows(decoder, text, next, end, piece);
                for (size_t k = 0; k < piece.rows.size(); ++k)
                {
                    if (!Accept(piece.rows[k], piece.levels[k], bytes))
                    {
                        m_iState.store(eFailed);
                        return;
                    }
                }
                next = end;
            }
            m_dwPercent.store(next < total ? static_cast<uint32_t>(std::min<uint64_t>(99, next * 100 / total)) : 99);
            continue;
        }
        if (!m_sPath.empty())
        {
            Close_File(true);
            if (m_iState.load() != eFailed)
            {
                m_dwPercent.store(100);
                m_iState.store(eDone);
            }
            return;
        }
        m_dwPercent.store(100);
        if (!growing)
        {
            m_iState.store(eDone);
            m_pResult->bGrowing.store(false);
            return;
        }
        std::unique_lock<std::mutex> guard(m_cMutex);
        m_cWake.wait_for(guard, FOLLOW_PERIOD, [this] { return m_bStop; });
    }
}

// ---------------------------------------------------------------------------------------------------------------

namespace
{
// The views alive now, by interface address. It ends with the module, as every view's code does.
struct sViews
{
    std::mutex cMutex;
    std::unordered_map<const Tz::ITraceReader*, CTraceView*> cViews;
};

sViews& Views()
{
    static sViews views;
    return views;
}
} // namespace

CTraceView::CTraceView(std::shared_ptr<CTraceStream> stream, std::shared_ptr<sTraceRows> rows, bool own)
    : m_pStream(std::move(stream))
    , m_pRows(std::move(rows))
{
    if (own)
    {
        m_pDecoder = std::make_unique<CTraceStream::CDecoder>(m_pStream);
    }
    sViews& views = Views();
    std::lock_guard<std::mutex> guard(views.cMutex);
    views.cViews[this] = this;
}

CTraceView::~CTraceView()
{
    {
        sViews& views = Views();
        std::lock_guard<std::mutex> guard(views.cMutex);
        views.cViews.erase(this);
    }
    std::lock_guard<std::mutex> guard(m_cJobMutex);
    m_pJob.reset();
}

CTraceView* CTraceView::Open_Own(const std::shared_ptr<CTraceStream>& stream, Tz::ITraceReader* reader)
{
    std::shared_ptr<sTraceRows> rows;
    {
        sViews& views = Views();
        std::lock_guard<std::mutex> guard(views.cMutex);
        const auto found = views.cViews.find(reader);
        if (found == views.cViews.end() || found->second->m_pStream != stream)
        {
            return nullptr;
        }
        // The caller holds its reference on the reader, so the view cannot end meanwhile; its stream and rows
        // never change after construction.
        rows = found->second->m_pRows;
    }
    return new CTraceView(stream, std::move(rows), true);
}

int32_t CTraceView::Get_Counters(const uint64_t** counters)
{
    if (!counters)
    {
        return Tz::eBadArgument;
    }
    *counters = m_pRows ? m_pRows->pCounters : m_pStream->Counters();
    return Tz::eOk;
}

int32_t CTraceView::Get_Count(uint64_t* count)
{
    if (!count)
    {
        return Tz::eBadArgument;
    }
    *count = m_pRows ? m_pRows->cRows.Count() : m_pStream->Count();
    return Tz::eOk;
}

int32_t CTraceView::Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts)
{
    if (m_pRows)
    {
        if (index >= m_pRows->cRows.Count())
        {
            return Tz::eBadArgument;
        }
        index = m_pRows->cRows[index];
    }
    if (m_pDecoder)
    {
        if (!record)
        {
            return Tz::eBadArgument;
        }
        if (index >= m_qwCovered)
        {
            // The count first: what the stream was told by now describes every record counted.
            m_qwCovered = m_pStream->Count();
            m_pDecoder->Refresh();
        }
        return m_pDecoder->Get_Trace(index, record, with_texts);
    }
    return m_pStream->Get_Trace(index, record, with_texts);
}

int32_t CTraceView::Set_Filter(Tz::ITraceFilter* filter, const char* path, Tz::ITraceReader** filtered)
{
    if (filtered)
    {
        *filtered = nullptr;
    }
    if (!path && (!filter || !filtered))
    {
        return Tz::eBadArgument;
    }
    if (path && !path[0])
    {
        return Tz::eBadArgument;
    }
    if (m_pDecoder)
    {
        // A reader of its own only reads.
        return Tz::eNotDone;
    }
    std::lock_guard<std::mutex> guard(m_cJobMutex);
    if (m_pJob)
    {
        // One filter per reader: the one installed stays until Clr_Filter.
        return Tz::eFailure;
    }
    auto job = std::make_unique<CTraceFilterJob>(m_pStream, m_pRows, filter, path);
    std::string error;
    if (!job->Start(error))
    {
        StorageSettings::Report(CTraceStream::NAME, error);
        return Tz::eFailure;
    }
    if (!path)
    {
        *filtered = new CTraceView(m_pStream, job->Result());
    }
    m_pJob = std::move(job);
    return Tz::eOk;
}

int32_t CTraceView::Get_Filter_Status(uint32_t* percent)
{
    std::lock_guard<std::mutex> guard(m_cJobMutex);
    if (!m_pJob)
    {
        return Tz::eFailure;
    }
    return m_pJob->Status(percent);
}

int32_t CTraceView::Clr_Filter(unsigned int discard)
{
    std::unique_ptr<CTraceFilterJob> job;
    {
        std::lock_guard<std::mutex> guard(m_cJobMutex);
        job = std::move(m_pJob);
    }
    if (!job)
    {
        return Tz::eBadArgument;
    }
    job->Stop();
    if (discard == 1)
    {
        job->Discard();
    }
    return Tz::eOk;
}

int32_t CTraceView::Add_Ref()
{
    return m_iRefs.fetch_add(1) + 1;
}

int32_t CTraceView::Release()
{
    const int32_t count = m_iRefs.fetch_sub(1) - 1;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------

CTraceReaders::CTraceReaders(std::shared_ptr<CTraceStream> stream)
    : m_pStream(std::move(stream))
{
}

int32_t CTraceReaders::Open_Own_Reader(Tz::ITraceReader* reader, Tz::ITraceReader** own)
{
    if (own)
    {
        *own = nullptr;
    }
    if (!reader || !own)
    {
        return Tz::eBadArgument;
    }
    CTraceView* view = CTraceView::Open_Own(m_pStream, reader);
    if (!view)
    {
        return Tz::eUnknownInterface;
    }
    *own = view;
    return Tz::eOk;
}

int32_t CTraceReaders::Add_Ref()
{
    return m_iRefs.fetch_add(1) + 1;
}

int32_t CTraceReaders::Release()
{
    const int32_t count = m_iRefs.fetch_sub(1) - 1;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------

int32_t sTraceViews::Query(const std::shared_ptr<CTraceStream>& stream, Tz::eInterface id, void*& out)
{
    if (id == Tz::eTraceReaders)
    {
        out = static_cast<Tz::ITraceReaders*>(new CTraceReaders(stream));
        return Tz::eOk;
    }
    if (id != Tz::eTraceReader)
    {
        return Tz::eUnknownInterface;
    }
    // Each asker gets its own trace reader, so that one viewer's filter never changes another's records.
    out = static_cast<Tz::ITraceReader*>(new CTraceView(stream, nullptr));
    return Tz::eOk;
}

// Trace readers, the background filter and the writer.
#include "TraceReader.h"

#include "StorageSettings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// The text buffer a filter that reads texts gets, as large as the viewer's.
constexpr size_t FILTER_TEXT = 16384;
// Records between two looks at the stop flag.
constexpr uint64_t FILTER_BATCH = 4096;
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

bool CTraceFilterJob::Accept(uint64_t index, const Tz::stTrace& record, std::vector<uint8_t>& bytes)
{
    if (m_pResult)
    {
        const uint32_t level = record.dwLevel < CTraceStream::LEVELS ? record.dwLevel : CTraceStream::LEVELS - 1;
        if (!m_pResult->cRows.Push(index))
        {
            return false;
        }
        __atomic_store_n(&m_pResult->pCounters[level], m_pResult->pCounters[level] + 1, __ATOMIC_RELAXED);
        return true;
    }
    return m_pStream->Read_Record(index, bytes) && m_cFile.Append(bytes.data(), bytes.size());
}

void CTraceFilterJob::Run()
{
    const bool texts = m_pFilter && m_pFilter->Is_Text_Search();
    std::vector<char> text(FILTER_TEXT);
    std::vector<uint8_t> bytes;
    uint64_t next = 0;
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
            const uint64_t end = std::min(total, next + FILTER_BATCH);
            for (; next < end; ++next)
            {
                const uint64_t index = Source_Index(next);
                Tz::stTrace record{};
                record.pText = text.data();
                record.qwTextSize = text.size();
                if (m_pStream->Get_Trace(index, &record, texts ? 1 : 0) != Tz::eOk)
                {
                    continue;
                }
                if (m_pFilter && m_pFilter->Check(&record) != 0)
                {
                    continue;
                }
                if (!Accept(index, record, bytes))
                {
                    m_iState.store(eFailed);
                    return;
                }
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

CTraceView::CTraceView(std::shared_ptr<CTraceStream> stream, std::shared_ptr<sTraceRows> rows)
    : m_pStream(std::move(stream))
    , m_pRows(std::move(rows))
{
}

CTraceView::~CTraceView()
{
    std::lock_guard<std::mutex> guard(m_cJobMutex);
    m_pJob.reset();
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

int32_t sTraceViews::Query(const std::shared_ptr<CTraceStream>& stream, Tz::eInterface id, void*& out)
{
    if (id != Tz::eTraceReader)
    {
        return Tz::eUnknownInterface;
    }
    // Each asker gets its own trace reader, so that one viewer's filter never changes another's records.
    out = static_cast<Tz::ITraceReader*>(new CTraceView(stream, nullptr));
    return Tz::eOk;
}

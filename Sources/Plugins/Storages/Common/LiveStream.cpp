// The write-out timing and the end of a stored stream being written.
#include "LiveStream.h"

#include "StorageSettings.h"
#include "StreamFiles.h"

#include <cerrno>

#include <time.h>

namespace
{
// The plug-in's record of write trouble: a full disk hits every stream at once, so it is told once when the first
// stream fails, and once more with the count of lost records when the last failing stream writes again or ends.
class CWriteTrouble
{
public:
    void Failed(const char* storage, const char* file, int error, const std::string& folder)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (m_dwFailing++)
        {
            return;
        }
        m_qwLost = 0;
        StorageSettings::Log(StorageSettings::eError, storage,
                             "cannot write \"" + folder + "/" + file + "\": " + StorageFiles::Error_Text(error) +
                                 "; records that do not fit into memory are counted as lost until writing works "
                                 "again");
    }
    void Lost(uint64_t records)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_qwLost += records;
    }
    // A failing stream wrote again (`works`) or ended without.
    void Over(const char* storage, bool works)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (!m_dwFailing || --m_dwFailing)
        {
            return;
        }
        const std::string lost = std::to_string(m_qwLost) + " records were lost";
        StorageSettings::Log(StorageSettings::eWarning, storage,
                             works ? "writing works again; " + lost + " meanwhile"
                                   : "the streams that could not write have ended; " + lost);
    }

private:
    std::mutex m_cMutex;
    uint32_t m_dwFailing = 0;       // streams whose last write-out failed
    uint64_t m_qwLost = 0;
};

CWriteTrouble& Trouble()
{
    static CWriteTrouble trouble;
    return trouble;
}
} // namespace

uint64_t CLiveStream::Now_Ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void CLiveStream::Flush_If_Due()
{
    const uint64_t now = Now_Ms();
    if (!Live() || now - m_qwLastFlush.load() < FLUSH_PERIOD_MS ||
        now - m_qwLastRecord.load(std::memory_order_relaxed) < QUIET_MS ||
        (!m_bDirty.load() && !m_bHolding.load(std::memory_order_relaxed)))
    {
        return;
    }
    std::unique_lock<std::mutex> guard(m_cWrite, std::try_to_lock);
    // A stream that gave its files back has everything it took written; what is told of it meanwhile (counts)
    // waits for its next records or its end, rather than take descriptors while the server has none.
    if (guard.owns_lock() && !m_bFinished && !m_bGivenBack)
    {
        if (m_bDirty.load())
        {
            Flush_All();
        }
        // Quiet for a period: the buffers' memory goes back (a server may hold thousands of idle streams).
        if (!m_bDirty.load() && Now_Ms() - m_qwLastFlush.load() >= FLUSH_PERIOD_MS)
        {
            Release_Buffers();
            m_bHolding.store(false, std::memory_order_relaxed);
        }
    }
}

void CLiveStream::Written(const char* failed, int error, const std::string& folder)
{
    m_qwLastFlush = Now_Ms();
    if (failed)
    {
        if (!m_bWriteFailing)
        {
            m_bWriteFailing = true;
            Trouble().Failed(m_pName, failed, error, folder);
        }
        m_qwFailedAt = m_qwLastFlush;
        m_bDirty.store(true);
        return;
    }
    if (m_bWriteFailing)
    {
        m_bWriteFailing = false;
        Trouble().Over(m_pName, true);
    }
    m_bDirty.store(false);
}

void CLiveStream::Lose_Record()
{
    Lose_Pending(1);
}

void CLiveStream::Lose_Pending(uint64_t records)
{
    if (!records)
    {
        return;
    }
    m_qwLost.fetch_add(records);
    m_bDirty.store(true);
    Trouble().Lost(records);
}

bool CLiveStream::May_Retry() const
{
    return !m_bWriteFailing || Now_Ms() - m_qwFailedAt >= FLUSH_PERIOD_MS;
}

void CLiveStream::Add_Lost(uint64_t records)
{
    m_qwLost.fetch_add(records);
    m_bDirty.store(true);
}

void CLiveStream::Add_Transport_Loss(uint64_t socketDrops, uint64_t evictions)
{
    if (!socketDrops && !evictions)
    {
        return;
    }
    m_qwSocketDrops.fetch_add(socketDrops);
    m_qwEvictions.fetch_add(evictions);
    m_bDirty.store(true);
}

void CLiveStream::Add_Unarrived(uint64_t records)
{
    if (records)
    {
        m_qwUnarrived.fetch_add(records);
        m_bDirty.store(true);
    }
}

void CLiveStream::Note_Start(uint32_t start)
{
    m_dwStart.store(start);
    m_bDirty.store(true);
}

void CLiveStream::Add_Refused_Values(uint64_t values)
{
    if (values)
    {
        m_qwRefusedValues.fetch_add(values);
        m_bDirty.store(true);
    }
}

void CLiveStream::Note_No_Bye()
{
    m_bNoBye.store(true);
    m_bDirty.store(true);
}

void CLiveStream::Note_Shortage(uint32_t shortage)
{
    if (shortage == StorageSettings::eCut_Short || shortage == StorageSettings::eDamaged)
    {
        m_dwShortage.store(shortage);
        m_bDirty.store(true);
    }
}

int32_t CLiveStream::Write_Out()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished || m_bDeleted || m_bReadOnly)
    {
        return Tz::eOk;
    }
    return Write_Out_Records() ? Tz::eOk : Tz::eFailure;
}

int32_t CLiveStream::Give_Back_Files()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished || m_bDeleted || m_bReadOnly)
    {
        return Tz::eNotDone;
    }
    if (m_bGivenBack)
    {
        return Tz::eOk;
    }
    // What failed to go out waits in the buffers for the files: they stay open for the retries.
    if (!Release_Held())
    {
        return Tz::eFailure;
    }
    Close_Files();
    m_bGivenBack = true;
    return Tz::eOk;
}

int32_t CLiveStream::Give_Back_Held()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished || m_bDeleted || m_bReadOnly || m_bGivenBack)
    {
        return Tz::eOk;
    }
    // As a quiet stream does: the buffers grow again with the next records, and the copies come back when read.
    return Release_Held() ? Tz::eOk : Tz::eFailure;
}

bool CLiveStream::Release_Held()
{
    Flush_All();
    if (m_bWriteFailing)
    {
        return false;
    }
    Release_Buffers();
    m_bHolding.store(false, std::memory_order_relaxed);
    return true;
}

int32_t CLiveStream::Take_Back_Files()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished || m_bDeleted || m_bReadOnly)
    {
        return Tz::eOk;
    }
    int error = 0;
    if (!Files_Back(error))
    {
        errno = error;
        return Tz::eFailure;
    }
    return Tz::eOk;
}

bool CLiveStream::Files_Back(int& error)
{
    if (!m_bGivenBack)
    {
        return true;
    }
    if (!Reopen_Files())
    {
        error = errno ? errno : EIO;
        return false;
    }
    m_bGivenBack = false;
    return true;
}

void CLiveStream::Put_Head_Counts()
{
    m_sHead.qwLost = m_qwLost.load();
    m_sHead.dwTransport = Transport_Word();
    StorageFiles::Put_Unarrived(m_sHead.sInfo, m_qwUnarrived.load());
    StorageFiles::Put_No_Bye(m_sHead.sInfo, m_bNoBye.load());
    StorageFiles::Put_Start(m_sHead.sInfo, m_dwStart.load());
    StorageFiles::Put_Shortage(m_sHead.sInfo, m_dwShortage.load());
    m_sHead.dwFinished = StorageFiles::Finished_Word((m_sHead.dwFinished & 1u) != 0, m_qwRefusedValues.load());
}

void CLiveStream::Load_Head_Counts()
{
    m_qwLost.store(m_sHead.qwLost);
    Load_Transport(m_sHead.dwTransport);
    m_qwUnarrived.store(StorageFiles::Unarrived(m_sHead.sInfo));
    m_bNoBye.store(StorageFiles::No_Bye(m_sHead.sInfo));
    m_dwStart.store(StorageFiles::Start(m_sHead.sInfo));
    m_dwShortage.store(StorageFiles::Shortage(m_sHead.sInfo));
    m_qwRefusedValues.store(StorageFiles::Refused_Values(m_sHead.dwFinished));
}

StorageSettings::sCounts CLiveStream::Described(uint64_t stored, uint64_t refused) const
{
    StorageSettings::sCounts counts;
    counts.stored = stored;
    counts.lost = m_qwLost.load();
    counts.refused = refused;
    counts.socketDrops = m_qwSocketDrops.load();
    counts.evictions = m_qwEvictions.load();
    counts.unarrived = m_qwUnarrived.load();
    counts.noBye = m_bNoBye.load();
    counts.start = m_dwStart.load();
    counts.shortage = m_dwShortage;
    counts.expected = m_qwExpected;
    counts.refusedValues = m_qwRefusedValues.load();
    return counts;
}

uint32_t CLiveStream::Transport_Word() const
{
    return StorageFiles::Transport_Word(m_qwSocketDrops.load(), m_qwEvictions.load());
}

void CLiveStream::Load_Transport(uint32_t word)
{
    m_qwSocketDrops.store(StorageFiles::Transport_Drops(word));
    m_qwEvictions.store(StorageFiles::Transport_Evictions(word));
}

void CLiveStream::Finish(bool clean)
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished)
    {
        return;
    }
    m_bFinished = true;
    m_sHead.dwFinished = StorageFiles::Finished_Word(clean, m_qwRefusedValues.load());
    Flush_All();
    // An ended stream stays listed as long as anyone reads it, but no record comes any more: its written-out buffers
    // go back (to other streams' appenders) at once. A buffer whose write-out failed keeps what readers still find.
    Release_Buffers();
    if (m_bWriteFailing)
    {
        m_bWriteFailing = false;
        Trouble().Over(m_pName, false);
    }
    if (!m_bReadOnly)
    {
        Close_Files();
    }
    m_bLive.store(false, std::memory_order_release);
}

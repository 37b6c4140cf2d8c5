// The search workers of the trace viewer.
#include "Find.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include <cstring>
#include <vector>

#include "Predicate_Trace.h"

// ---------------------------------------------------------------------------------------------------------------
// CFind

CFind::~CFind()
{
    Wait_Stopped();
}

int CFind::Initialize(CPr_Trace* expression, Tz::ITraceReader* reader, unsigned forward, uint64_t start)
{
    if (!expression || !reader)
    {
        return 0;
    }
    QMutexLocker guard(&m_cMutex);
    m_pExpression = expression;
    m_pReader = reader;
    m_dwForward = forward;
    m_qwIndex = start;
    m_bCancel = 0;
    return 1;
}

int CFind::Wait_Stopped()
{
    {
        // Marked even when the search has not begun: a start still queued for the worker's thread then stops at
        // its first check instead of running through the whole stream.
        QMutexLocker guard(&m_cMutex);
        m_bCancel = 1;
        if (!m_bRunning)
        {
            return 1;
        }
    }
    for (int attempt = 0; attempt < 599; ++attempt)
    {
        QThread::msleep(50);
        QMutexLocker guard(&m_cMutex);
        if (!m_bRunning)
        {
            return 1;
        }
    }
    return 0;
}

int CFind::Cancel()
{
    return Wait_Stopped();
}

void CFind::SLT_Find()
{
    QElapsedTimer clock;
    clock.start();
    int64_t lastProgress = 0;
    const bool withTexts = m_pExpression->Is_Text_Search() != 0;
    std::vector<char> text(TEXT_CAPACITY, 0);
    {
        QMutexLocker guard(&m_cMutex);
        m_bRunning = 1;
    }

    uint64_t index = m_qwIndex;
    uint64_t count = 0;
    if (m_pReader->Get_Count(&count) != Tz::eOk)
    {
        count = 0;
    }
    if (count == 0 || index >= count)
    {
        emit SIG_NotFinded(false);
    }
    else
    {
        bool cancelled = false;
        for (;;)
        {
            Tz::stTrace record;
            memset(&record, 0, sizeof(record));
            if (withTexts)
            {
                record.pText = text.data();
                record.qwTextSize = text.size();
            }
            if (m_pReader->Get_Trace(index, &record, withTexts ? 1 : 0) != Tz::eOk)
            {
                emit SIG_NotFinded(cancelled);
                break;
            }
            if (m_pExpression->Check(&record) == 0)
            {
                emit SIG_Finded(index);
                break;
            }
            if (m_dwForward)
            {
                ++index;
                if (index >= count)
                {
                    // A live stream may have grown while we searched: go on into what arrived.
                    if (m_pReader->Get_Count(&count) != Tz::eOk || index >= count)
                    {
                        emit SIG_NotFinded(cancelled);
                        break;
                    }
                }
            }
            else
            {
                if (index == 0)
                {
                    emit SIG_NotFinded(cancelled);
                    break;
                }
                --index;
            }
            if (index % PROGRESS_STEP == 0)
            {
                {
                    QMutexLocker guard(&m_cMutex);
                    cancelled = m_bCancel != 0;
                }
                const int64_t now = clock.elapsed();
                if (now - lastProgress > PROGRESS_PERIOD_MS && count >= 100)
                {
                    emit SIG_Progress(static_cast<quint8>(index / (count / 100)));
                    lastProgress = now;
                }
                if (cancelled)
                {
                    emit SIG_NotFinded(true);
                    break;
                }
            }
        }
    }

    QMutexLocker guard(&m_cMutex);
    m_bRunning = 0;
    m_bCancel = 1;
}

// ---------------------------------------------------------------------------------------------------------------
// CFindTime

CFindTime::CFindTime()
{
    m_cEvent.Init(3, 0, 0, 0);
}

CFindTime::~CFindTime()
{
    Stop();
}

int CFindTime::Start(Tz::ITraceReader* reader, uint64_t time)
{
    if (!reader)
    {
        return 0;
    }
    {
        QMutexLocker guard(&m_cMutex);
        m_pReader = reader;
        m_qwTarget = time;
    }
    m_cEvent.Set(eSlotTarget);
    return 1;
}

void CFindTime::Stop()
{
    bool running = false;
    {
        QMutexLocker guard(&m_cMutex);
        running = m_bRunning != 0;
    }
    if (running)
    {
        m_cEvent.Set(eSlotStop);
        for (int waited = 0; waited < 5000; waited += 10)
        {
            {
                QMutexLocker guard(&m_cMutex);
                if (!m_bRunning)
                {
                    break;
                }
            }
            QThread::msleep(10);
        }
    }
    QMutexLocker guard(&m_cMutex);
    m_pReader = nullptr;
}

void CFindTime::Stop_Reading(Tz::ITraceReader* reader)
{
    QMutexLocker guard(&m_cMutex);
    if (m_pReader == reader)
    {
        m_pReader = nullptr;
    }
}

uint64_t CFindTime::Reads() const
{
    QMutexLocker guard(&m_cMutex);
    return m_qwReads;
}

void CFindTime::SLT_Quick_Find_Time()
{
    {
        QMutexLocker guard(&m_cMutex);
        m_bRunning = 1;
    }
    uint32_t wait = 10;
    uint64_t probe = 0;
    uint64_t low = 0;
    uint64_t high = 0;
    uint64_t target = 0;
    bool searching = false;
    Tz::stTrace record;
    memset(&record, 0, sizeof(record));

    for (;;)
    {
        const uint32_t slot = m_cEvent.Wait(wait);
        if (slot == IMEvent::NO_SIGNAL)
        {
            if (wait != 0 || !searching)
            {
                continue;
            }
        }
        else if (slot == eSlotStop)
        {
            QMutexLocker guard(&m_cMutex);
            m_bRunning = 0;
            m_cEvent.Set(eSlotStopped);
            return;
        }
        else if (slot == eSlotTarget)
        {
            Tz::ITraceReader* reader = nullptr;
            {
                QMutexLocker guard(&m_cMutex);
                target = m_qwTarget;
                reader = m_pReader;
            }
            memset(&record, 0, sizeof(record));
            uint64_t count = 0;
            if (!reader || reader->Get_Count(&count) != Tz::eOk || count == 0)
            {
                // Nothing to find in an empty stream: no index is reported.
                searching = false;
                wait = 10;
                continue;
            }
            high = count - 1;
            probe = count / 2;
            low = 0;
            searching = true;
        }

        // One search step.
        {
            QMutexLocker guard(&m_cMutex);
            if (m_pReader)
            {
                m_pReader->Get_Trace(probe, &record, 0);
                ++m_qwReads;
            }
        }
        if (record.qwTime == target || high - low <= 1)
        {
            // Between two records the answer is the first one at or after the time.
            const uint64_t found = record.qwTime < target && probe < high ? high : probe;
            emit SIG_Finded(found);
            wait = 10;
            searching = false;
        }
        else
        {
            wait = 0;
            if (record.qwTime < target)
            {
                low = probe;
                probe += (high - probe) / 2;
            }
            else
            {
                high = probe;
                probe = low + (probe - low) / 2;
            }
        }
    }
}

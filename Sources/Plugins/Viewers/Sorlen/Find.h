// The trace viewer's two search workers. CFind walks the records one by one from a start index until a match
// expression holds, on the viewer's search thread, behind a cancellable progress dialog. CFindTime runs a binary
// search by time on a thread of its own for as long as the viewer takes part in synchronisation, and can be
// re-aimed at a new time while it runs.
#pragma once

#include <QMutex>
#include <QObject>

#include <cstdint>

#include "Interfaces/TzPlugin.h"
#include "Shared/MEvent.h"

class CPr_Trace;

class CFind : public QObject
{
    Q_OBJECT

public:
    static constexpr uint32_t TEXT_CAPACITY = 16384;
    static constexpr uint64_t PROGRESS_STEP = 1000;     // the cancel flag and the clock are looked at this often
    static constexpr int64_t  PROGRESS_PERIOD_MS = 332;

    CFind() = default;
    ~CFind() override;

    // 0 when either pointer is null; both are lent until the search ends. Only while no search runs.
    int Initialize(CPr_Trace* expression, Tz::ITraceReader* reader, unsigned forward, uint64_t start);
    // 1 once no search runs (at once when none did), 0 when the search did not stop within about 30 s.
    int Cancel();

signals:
    void SIG_Finded(quint64 index);
    void SIG_NotFinded(bool cancelled);
    void SIG_Progress(quint8 percent);

public slots:
    void SLT_Find();

private:
    int Wait_Stopped();

    CPr_Trace*        m_pExpression = nullptr;
    Tz::ITraceReader* m_pReader = nullptr;
    uint32_t          m_dwForward = 1;
    uint32_t          m_bCancel = 0;
    uint32_t          m_bRunning = 0;
    uint64_t          m_qwIndex = 0;
    QMutex            m_cMutex;
};

class CFindTime : public QObject
{
    Q_OBJECT

public:
    enum eSlot : uint32_t
    {
        eSlotStop = 0,
        eSlotTarget = 1,
        eSlotStopped = 2,
    };

    CFindTime();
    ~CFindTime() override;

    // 0 for a null reader; otherwise aims the running loop at `time` (ticks from the stream's start) over `reader`.
    int Start(Tz::ITraceReader* reader, uint64_t time);
    // Ends the loop (waiting up to 5 s) and forgets the reader.
    void Stop();
    // Forgets `reader` when it is the one searched (its owner is about to drop it); the loop then reads nothing
    // until the next Start.
    void Stop_Reading(Tz::ITraceReader* reader);

    // Records read since creation: how many reads a result costs.
    uint64_t Reads() const;

signals:
    void SIG_Finded(quint64 index);

public slots:
    void SLT_Quick_Find_Time();

private:
    Tz::ITraceReader* m_pReader = nullptr;
    mutable QMutex    m_cMutex;
    CMEvent           m_cEvent;
    uint64_t          m_qwTarget = 0;
    uint32_t          m_bRunning = 0;
    uint64_t          m_qwReads = 0;
};

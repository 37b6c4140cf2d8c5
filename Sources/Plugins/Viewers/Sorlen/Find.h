// The trace viewer's two search workers. CFind walks the records one by one from a start index until a match
// expression holds, on the viewer's search thread, behind a cancellable progress dialog; past the first stretch it
// hands the rest to helper threads with readers of their own when the storage offers them, checking the pieces
// nearest the start first and answering with the nearest match all the same. CFindTime runs a binary
// search by time on a thread of its own for as long as the viewer takes part in synchronisation, and can be
// re-aimed at a new time while it runs.
#pragma once

#include <QElapsedTimer>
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
    // Records checked one by one on the search thread before helpers are started: a near match costs no threads.
    static constexpr uint64_t SERIAL_HEAD = 16384;
    // Records one helper checks at a time; pieces are handed out nearest to the start first.
    static constexpr uint64_t PIECE = 4096;
    // How often the search thread looks at the cancel flag while helpers work.
    static constexpr int      POLL_MS = 50;

    CFind() = default;
    ~CFind() override;

    // 0 when either pointer is null; all three are lent until the search ends. Only while no search runs.
    // `readers` (may be null) opens readers of their own for helper threads; without it one thread searches.
    int Initialize(CPr_Trace* expression, Tz::ITraceReader* reader, unsigned forward, uint64_t start,
                   Tz::ITraceReaders* readers = nullptr);
    // 1 once no search runs (at once when none did), 0 when the search did not stop within about 30 s.
    int Cancel();
    // Only asks: the search stops at its next look at the flag. Any thread.
    void Request_Cancel();

signals:
    void SIG_Finded(quint64 index);
    void SIG_NotFinded(bool cancelled);
    void SIG_Progress(quint8 percent);

public slots:
    void SLT_Find();

private:
    int Wait_Stopped();
    bool Cancel_Asked();
    // The search as one thread runs it, for at most `limit` records: true once it has answered, false when the
    // limit came first (index is then the next record to check, count the records known).
    bool Search_Serial(uint64_t& index, uint64_t& count, bool texts, uint64_t limit);
    // The rest of the search on helper threads: true once it has answered, false when no helper could start.
    bool Search_Parallel(uint64_t index, uint64_t count, bool texts);
    void Report_Progress(uint64_t index, uint64_t count);

    CPr_Trace*         m_pExpression = nullptr;
    Tz::ITraceReader*  m_pReader = nullptr;
    Tz::ITraceReaders* m_pReaders = nullptr;
    QElapsedTimer      m_cClock;                // the search thread's: since the search began
    int64_t            m_llLastProgress = 0;
    uint32_t           m_dwForward = 1;
    uint32_t           m_bCancel = 0;
    uint32_t           m_bRunning = 0;
    uint64_t           m_qwIndex = 0;
    QMutex             m_cMutex;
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

// The search workers of the trace viewer.
#include "Find.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "OwnReaders.h"
#include "Predicate_Trace.h"

// ---------------------------------------------------------------------------------------------------------------
// CFind

CFind::~CFind()
{
    Wait_Stopped();
}

int CFind::Initialize(CPr_Trace* expression, Tz::ITraceReader* reader, unsigned forward, uint64_t start,
                      Tz::ITraceReaders* readers)
{
    if (!expression || !reader)
    {
        return 0;
    }
    QMutexLocker guard(&m_cMutex);
    m_pExpression = expression;
    m_pReader = reader;
    m_pReaders = readers;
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

void CFind::Request_Cancel()
{
    QMutexLocker guard(&m_cMutex);
    m_bCancel = 1;
}

bool CFind::Cancel_Asked()
{
    QMutexLocker guard(&m_cMutex);
    return m_bCancel != 0;
}

void CFind::Report_Progress(uint64_t index, uint64_t count)
{
    const int64_t now = m_cClock.elapsed();
    if (now - m_llLastProgress > PROGRESS_PERIOD_MS && count >= 100)
    {
        emit SIG_Progress(static_cast<quint8>(index / (count / 100)));
        m_llLastProgress = now;
    }
}

void CFind::SLT_Find()
{
    m_cClock.start();
    m_llLastProgress = 0;
    const bool withTexts = m_pExpression->Is_Text_Search() != 0;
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
    else if (!m_pReaders)
    {
        Search_Serial(index, count, withTexts, UINT64_MAX);
    }
    else if (!Search_Serial(index, count, withTexts, SERIAL_HEAD) && !Search_Parallel(index, count, withTexts))
    {
        Search_Serial(index, count, withTexts, UINT64_MAX);
    }

    QMutexLocker guard(&m_cMutex);
    m_bRunning = 0;
    m_bCancel = 1;
}

bool CFind::Search_Serial(uint64_t& index, uint64_t& count, bool texts, uint64_t limit)
{
    std::vector<char> text(TEXT_CAPACITY, 0);
    bool cancelled = false;
    for (uint64_t checked = 0;; ++checked)
    {
        if (checked == limit)
        {
            return false;
        }
        Tz::stTrace record;
        memset(&record, 0, sizeof(record));
        if (texts)
        {
            record.pText = text.data();
            record.qwTextSize = text.size();
        }
        if (m_pReader->Get_Trace(index, &record, texts ? 1 : 0) != Tz::eOk)
        {
            emit SIG_NotFinded(cancelled);
            return true;
        }
        if (m_pExpression->Check(&record) == 0)
        {
            emit SIG_Finded(index);
            return true;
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
                    return true;
                }
            }
        }
        else
        {
            if (index == 0)
            {
                emit SIG_NotFinded(cancelled);
                return true;
            }
            --index;
        }
        if (index % PROGRESS_STEP == 0)
        {
            cancelled = Cancel_Asked();
            Report_Progress(index, count);
            if (cancelled)
            {
                emit SIG_NotFinded(true);
                return true;
            }
        }
    }
}

namespace
{

// One search stretch shared by helper threads. Pieces are numbered in the search's order (nearest to the start
// first) and handed out in that order; each helper checks its piece in the search's direction with its own
// reader. The answer is the first piece, in that order, that ended with a match or a failed read, once every
// piece before it ended without either: exactly what one thread walking record by record would have met first.
class CStretchSearch
{
public:
    enum eState
    {
        eOpen,
        eNone,          // checked through, nothing
        eMatch,
        eFailed,        // a read failed: the search ends there, as one thread's would
        eAbandoned,     // left unchecked: a piece before it already answers
    };

    CStretchSearch(CPr_Trace* expression, Tz::ITraceReader* reader, bool forward, bool texts, uint64_t start,
                   uint64_t count)
        : m_pExpression(expression)
        , m_pReader(reader)
        , m_bForward(forward)
        , m_bTexts(texts)
        , m_qwNext(forward ? start : start + 1)
        , m_qwLimit(count)
    {
    }

    ~CStretchSearch() { Stop(); }
    CStretchSearch(const CStretchSearch&) = delete;
    CStretchSearch& operator=(const CStretchSearch&) = delete;

    // One helper per reader; false when none could start.
    bool Start(const COwnReaders& readers)
    {
        for (size_t i = 0; i < readers.Size(); ++i)
        {
            try
            {
                m_cHelpers.emplace_back(&CStretchSearch::Help, this, readers[i]);
            }
            catch (...)
            {
                // Fewer helpers only make the search slower.
                break;
            }
        }
        return !m_cHelpers.empty();
    }

    // Tells the helpers to end and joins them.
    void Stop()
    {
        m_bQuit.store(true);
        for (std::thread& helper : m_cHelpers)
        {
            helper.join();
        }
        m_cHelpers.clear();
    }

    // Waits up to ms for the answer: true with the state (eMatch, eFailed, or eNone for no match) and the index.
    bool Wait(int ms, eState& state, uint64_t& index)
    {
        std::unique_lock<std::mutex> guard(m_cMutex);
        m_cChanged.wait_for(guard, std::chrono::milliseconds(ms), [this] { return Decided(); });
        if (!Decided())
        {
            return false;
        }
        if (m_qwFirstOpen < m_cPieces.size())
        {
            state = m_cPieces[m_qwFirstOpen].state;
            index = m_cPieces[m_qwFirstOpen].index;
        }
        else
        {
            state = eNone;
            index = 0;
        }
        return true;
    }

    // How far the search has got without a gap, and the records known: for progress.
    void Position(uint64_t& index, uint64_t& count)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (m_qwFirstOpen < m_cPieces.size())
        {
            const sPiece& piece = m_cPieces[m_qwFirstOpen];
            index = m_bForward ? piece.begin : piece.end - 1;
        }
        else
        {
            index = m_bForward ? m_qwNext : (m_qwNext > 0 ? m_qwNext - 1 : 0);
        }
        count = m_qwLimit;
    }

private:
    struct sPiece
    {
        uint64_t begin = 0;     // the records [begin, end)
        uint64_t end = 0;
        eState   state = eOpen;
        uint64_t index = 0;     // of the match or of the failed read
    };

    // Under the mutex.
    bool Decided() const
    {
        if (m_qwFirstOpen < m_cPieces.size())
        {
            const eState state = m_cPieces[m_qwFirstOpen].state;
            return state == eMatch || state == eFailed;
        }
        return m_bExhausted;
    }

    bool Take(uint64_t& number, uint64_t& begin, uint64_t& end)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (m_bQuit.load() || m_bExhausted || m_cPieces.size() > m_qwAnswer.load())
        {
            return false;
        }
        if (m_bForward)
        {
            if (m_qwNext >= m_qwLimit)
            {
                // A live stream may have grown while we searched: go on into what arrived.
                uint64_t count = 0;
                if (m_pReader->Get_Count(&count) == Tz::eOk && count > m_qwLimit)
                {
                    m_qwLimit = count;
                }
            }
            if (m_qwNext >= m_qwLimit)
            {
                m_bExhausted = true;
                m_cChanged.notify_all();
                return false;
            }
            begin = m_qwNext;
            end = std::min(m_qwLimit, m_qwNext + CFind::PIECE);
            m_qwNext = end;
        }
        else
        {
            if (m_qwNext == 0)
            {
                m_bExhausted = true;
                m_cChanged.notify_all();
                return false;
            }
            end = m_qwNext;
            begin = end > CFind::PIECE ? end - CFind::PIECE : 0;
            m_qwNext = begin;
        }
        number = m_cPieces.size();
        sPiece piece;
        piece.begin = begin;
        piece.end = end;
        m_cPieces.push_back(piece);
        return true;
    }

    void Finish(uint64_t number, eState state, uint64_t index)
    {
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            m_cPieces[number].state = state;
            m_cPieces[number].index = index;
            if ((state == eMatch || state == eFailed) && number < m_qwAnswer.load())
            {
                m_qwAnswer.store(number);
            }
            while (m_qwFirstOpen < m_cPieces.size() && m_cPieces[m_qwFirstOpen].state == eNone)
            {
                ++m_qwFirstOpen;
            }
        }
        // Only the search thread waits for pieces.
        m_cChanged.notify_one();
    }

    void Help(Tz::ITraceReader* own)
    {
        COwnExpression expression(m_pExpression);
        std::vector<char> text(CFind::TEXT_CAPACITY, 0);
        uint64_t number = 0;
        uint64_t begin = 0;
        uint64_t end = 0;
        while (Take(number, begin, end))
        {
            eState state = eNone;
            uint64_t found = 0;
            for (uint64_t step = 0; step < end - begin; ++step)
            {
                // A piece behind one that already answers, or a stopped search, is not worth finishing.
                if (step % 256 == 0 && (m_qwAnswer.load(std::memory_order_relaxed) < number || m_bQuit.load()))
                {
                    state = eAbandoned;
                    break;
                }
                const uint64_t index = m_bForward ? begin + step : end - 1 - step;
                Tz::stTrace record;
                memset(&record, 0, sizeof(record));
                if (m_bTexts)
                {
                    record.pText = text.data();
                    record.qwTextSize = text.size();
                }
                if (own->Get_Trace(index, &record, m_bTexts ? 1 : 0) != Tz::eOk)
                {
                    state = eFailed;
                    found = index;
                    break;
                }
                if (expression.Matches(record))
                {
                    state = eMatch;
                    found = index;
                    break;
                }
            }
            Finish(number, state, found);
        }
    }

    CPr_Trace*              m_pExpression;
    Tz::ITraceReader*       m_pReader;          // the shared one: only its count is read here
    const bool              m_bForward;
    const bool              m_bTexts;
    std::mutex              m_cMutex;
    std::condition_variable m_cChanged;
    std::vector<sPiece>     m_cPieces;          // by number, in the search's order
    uint64_t                m_qwNext;           // forward: the next piece's first record; backward: its end
    uint64_t                m_qwLimit;          // forward: the records known
    uint64_t                m_qwFirstOpen = 0;  // every piece before it ended without an answer
    bool                    m_bExhausted = false;
    std::atomic<uint64_t>   m_qwAnswer{UINT64_MAX};     // the lowest piece that answers so far
    std::atomic<bool>       m_bQuit{false};
    std::vector<std::thread> m_cHelpers;
};

} // namespace

bool CFind::Search_Parallel(uint64_t index, uint64_t count, bool texts)
{
    COwnReaders readers;
    if (!readers.Open(m_pReaders, m_pReader, COwnReaders::Threads()))
    {
        return false;
    }
    CStretchSearch search(m_pExpression, m_pReader, m_dwForward != 0, texts, index, count);
    if (!search.Start(readers))
    {
        return false;
    }
    for (;;)
    {
        if (Cancel_Asked())
        {
            search.Stop();
            emit SIG_NotFinded(true);
            return true;
        }
        CStretchSearch::eState state = CStretchSearch::eNone;
        uint64_t found = 0;
        if (search.Wait(POLL_MS, state, found))
        {
            search.Stop();
            if (Cancel_Asked())
            {
                // Asked while the last pieces were checked: the user no longer waits for the answer.
                emit SIG_NotFinded(true);
            }
            else if (state == CStretchSearch::eMatch)
            {
                emit SIG_Finded(found);
            }
            else
            {
                emit SIG_NotFinded(false);
            }
            return true;
        }
        uint64_t at = 0;
        uint64_t known = 0;
        search.Position(at, known);
        Report_Progress(at, known);
    }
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

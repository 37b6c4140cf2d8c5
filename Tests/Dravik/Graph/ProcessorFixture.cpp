/*
 * Records a processor's position and progress signals and reads copies of its point store, gives a
 * known sample set, and offers a reader whose sample reads can be held back. The probe and the two
 * connected recorders share one mutex-guarded sShared through a shared_ptr, so Positions, Progress
 * and On_Position read or change what the processor thread writes. The point store pointer comes
 * from Get_Curves in the constructor and is released in the destructor. CGatedReader is used in
 * the order Close_Gate, Wait_Blocked to learn that a read is held, then Open_Gate to let it
 * finish.
 */
#include "ProcessorFixture.h"

#include <chrono>
#include <limits>

CProcessorProbe::CProcessorProbe(CProcessor& processor)
    : m_pShared(std::make_shared<sShared>())
    , m_pCurves(processor.Get_Curves())
{
    // Room up front: the recorders run on the processor thread, whose heap requests a test may count.
    m_pShared->positions.reserve(100000);
    // Both vectors hold 100000 reports before any push_back must grow them.
    m_pShared->progress.reserve(100000);
    // Connections without a context object are direct: the recorders run on the processor thread.
    std::shared_ptr<sShared> shared = m_pShared;
    m_cPositionLink = QObject::connect(&processor, &CProcessor::SIG_Position,
                                       [shared](qulonglong start, qulonglong index, int source) {
                                           std::lock_guard<std::mutex> guard(shared->mutex);
                                           const sPosition position{start, index, source};
                                           shared->positions.push_back(position);
                                           if (shared->onPosition)
                                           {
                                               // The handler runs with the mutex held, and
                                               // std::mutex is not recursive: a handler that calls
                                               // Positions, Progress or On_Position would deadlock.
                                               shared->onPosition(position);
                                           }
                                       });
    m_cProgressLink = QObject::connect(&processor, &CProcessor::SIG_Progress, [shared](double progress) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->progress.push_back(progress);
    });
}

CProcessorProbe::~CProcessorProbe()
{
    // Disconnecting first means no further report starts a recorder while the store is being
    // released.
    QObject::disconnect(m_cPositionLink);
    QObject::disconnect(m_cProgressLink);
    // Pairs with the Get_Curves call in the constructor: one Release for one store pointer.
    m_pCurves->Release();
}

void CProcessorProbe::On_Position(std::function<void(const sPosition&)> handler)
{
    std::lock_guard<std::mutex> guard(m_pShared->mutex);
    m_pShared->onPosition = std::move(handler);
}

std::vector<sPosition> CProcessorProbe::Positions()
{
    std::lock_guard<std::mutex> guard(m_pShared->mutex);
    // A copy taken under the lock, so the caller can go through it while the processor thread
    // keeps appending.
    return m_pShared->positions;
}

std::vector<double> CProcessorProbe::Progress()
{
    std::lock_guard<std::mutex> guard(m_pShared->mutex);
    return m_pShared->progress;
}

uint32_t CProcessorProbe::Points_In_Use()
{
    uint32_t points = 0;
    m_pCurves->Lock();
    // A null first argument asks only for the number of points in use.
    m_pCurves->Get_Count(nullptr, &points);
    m_pCurves->Unlock();
    return points;
}

sSnapshot CProcessorProbe::Read(uint16_t id)
{
    sSnapshot snapshot;
    m_pCurves->Lock();
    m_pCurves->Get_Count(nullptr, &snapshot.inUse);
    // A non-zero Get_Stat means the store holds this counter; otherwise stat keeps its zero
    // initial value.
    snapshot.present = m_pCurves->Get_Stat(id, snapshot.stat) != 0;
    for (uint32_t i = 0; i < snapshot.inUse; i++)
    {
        // A point without a value is skipped, so points may end up shorter than inUse.
        if (const ICurves::sValue* value = m_pCurves->Get_Value(id, i))
        {
            snapshot.points.push_back(*value);
        }
    }
    m_pCurves->Unlock();
    return snapshot;
}

void Fill_Known(CFakeTelemetryReader& reader, uint64_t last)
{
    CFakeTelemetryReader::sCounter counter;
    counter.name = "up";
    counter.rangeMin = 0;
    counter.rangeMax = 100;
    // Only the range changes for counter 2, so both counters share the alarm bounds -1 and 1000.
    counter.alarmMin = -1;
    counter.alarmMax = 1000;
    reader.Describe_Counter(1, counter);
    counter.name = "down";
    counter.rangeMin = -100;
    counter.rangeMax = 0;
    reader.Describe_Counter(2, counter);
    // For last = 100 this gives 21 sample times, 0, 5, ..., 100, for each counter.
    for (uint64_t time = 0; time <= last; time += 5)
    {
        reader.Add_Sample(time, static_cast<double>(time), 1);
        reader.Add_Sample(time, -static_cast<double>(time), 2);
        if (time == 10)
        {
            // These two are added after time 10 and before 15, so they fall inside the point that
            // ends at 20.
            reader.Add_Sample(12, std::numeric_limits<double>::quiet_NaN(), 1);
            reader.Add_Sample(13, std::numeric_limits<double>::infinity(), 1);
        }
    }
}

void CGatedReader::Close_Gate()
{
    std::lock_guard<std::mutex> guard(m_cGate);
    m_bClosed = true;
    // Clearing the flag makes Wait_Blocked wait for a read that blocks after this close, not one
    // that blocked earlier.
    m_bBlocked = false;
}

void CGatedReader::Open_Gate()
{
    std::lock_guard<std::mutex> guard(m_cGate);
    m_bClosed = false;
    // Wakes every read held in Get_Samples; each one checks m_bClosed again before going on.
    m_cChanged.notify_all();
}

bool CGatedReader::Wait_Blocked(int milliseconds)
{
    std::unique_lock<std::mutex> guard(m_cGate);
    // False when no read has blocked within the time given.
    return m_cChanged.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_bBlocked; });
}

int32_t CGatedReader::Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count)
{
    {
        std::unique_lock<std::mutex> guard(m_cGate);
        if (m_bClosed)
        {
            // The flag is set and announced before this read waits, so Wait_Blocked wakes while
            // the read is still held.
            m_bBlocked = true;
            m_cChanged.notify_all();
            m_cChanged.wait(guard, [this] { return !m_bClosed; });
        }
    }
    // The gate's lock is already released here, so the read itself runs without holding m_cGate.
    return CFakeTelemetryReader::Get_Samples(first, samples, capacity, count);
}

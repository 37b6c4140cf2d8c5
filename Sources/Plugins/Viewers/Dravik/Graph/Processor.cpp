/*
 * Runs the graph's sample processing on its own thread. Callers on other threads queue commands
 * for position, scale, points, enabled counters, follow mode, frame rate and exit, and Routine
 * drains them. It then reads the reader's samples in batches of 64 from the current index, closes
 * a display point each time a sample passes that point's end, and copies the points into the
 * shared point store under its lock. The window state and the accumulators belong to the thread
 * alone. Only the command lists are shared, under m_cCmdLock, and command objects are recycled
 * through the empty list. Initialize starts the thread, and UnInitialize stops and joins it before
 * releasing the reader and the stream.
 */
#include "Processor.h"

#include "Shared/Clock.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <system_error>

// Every log line is skipped when the server does not log through K3.
#define PROCESSOR_LOG(level, ...)                                                                                  \
    do                                                                                                             \
    {                                                                                                              \
        if (m_pTrace)                                                                                              \
        {                                                                                                          \
            m_pTrace->Trace(0, (level), m_pModule, static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__,        \
                            __VA_ARGS__);                                                                          \
        }                                                                                                          \
    } while (0)

namespace
{
// Marks an unknown index, time or window start, and is also the saturated span.
constexpr uint64_t NONE = ~0ull;
// A pass over samples returns to the command queue once it has run longer than this many
// GetTickCount milliseconds.
constexpr uint32_t PASS_MS = 249;
constexpr uint64_t NEAREST_LEAD = 150000;   // 15 ms: the reader's nearest index may lie a little after the time
} // namespace

uint64_t Round_Time(uint64_t time, uint64_t step)
{
    // Aligns a time down to the point grid: 1234 with a step of 100 gives 1200. A zero step leaves
    // the time as it is.
    return step ? time - time % step : time;
}

uint64_t Last_Window_Start(uint64_t duration, uint64_t span, uint64_t step)
{
    if (span >= duration)
    {
        return 0;
    }
    const uint64_t start = Round_Time(duration - span, step);
    // Gives the first grid time at or after duration - span, so the window ends at or past the
    // stream's end. For example, duration 1050, span 300 and step 100 give 750, which rounds down
    // to 700; that lies before 750, so the result is 800. The guard keeps start + step from
    // wrapping.
    return start < duration - span && start <= NONE - step ? start + step : start;
}

// The parent argument is not used: the object is made without a Qt parent. The point store starts
// with one reference, which the destructor releases.
CProcessor::CProcessor(QObject* /*parent*/)
    : QObject(nullptr)
    , m_cReady(32)
    , m_cEmpty(32)
    , m_cCounters(4096, 4096, nullptr)
    , m_pCurves(new CCurves())
{
    m_cExit.Init(1, 0);
    m_cWake.Init(1, 0);
    m_pTrace = K3_Get_Shared_Trace("TZ:Tr");
    m_pTelemetry = K3_Get_Shared_Telemetry("TZ:Tl");
    if (m_pTrace)
    {
        m_pTrace->Register_Module("Tel/Vwr/Prc", &m_pModule);
    }
}

CProcessor::~CProcessor()
{
    // The thread is stopped first, since it uses the store and the trace until it ends. The store
    // itself lives on while others hold references from Get_Curves.
    UnInitialize();
    m_pCurves->Release();
    if (m_pTrace)
    {
        m_pTrace->Release();
    }
    if (m_pTelemetry)
    {
        m_pTelemetry->Release();
    }
}

int CProcessor::Initialize(Tz::IBNode* node, Tz::ITelemetryReader* reader, Tz::IStreamEx* stream)
{
    // A second Initialize without UnInitialize is refused. The node and the stream are optional;
    // the reader is not.
    if (!reader || m_uInitialized)
    {
        return 0;
    }
    m_pNode = node;
    if (m_pNode)
    {
        m_pNode->Add_Ref();
    }
    m_pStream = stream;
    if (m_pStream)
    {
        m_pStream->Add_Ref();
    }
    m_pReader = reader;
    m_pReader->Add_Ref();
    m_pCurves->Lock();
    m_pCurves->Set_Reader(reader);
    m_pCurves->Unlock();

    // Clears signals left from a previous run. Otherwise a stale exit could end UnInitialize's
    // wait before this thread has signalled, and a stale wake could cut its first rest short.
    while (m_cExit.Wait(0) != IMEvent::NO_SIGNAL)
    {
    }
    while (m_cWake.Wait(0) != IMEvent::NO_SIGNAL)
    {
    }
    m_bStop = false;
    // A thread the processor joins, not a QThread: QThread::wait() returns before the thread has run its
    // thread-exit cleanup, which frees the thread's Qt data. A viewer closed just before the process ends would
    // leave that cleanup racing the process's own teardown, which may drop it, and the data would leak.
    try
    {
        m_cThread = std::thread([this] { Routine(); });
    }
    catch (const std::system_error&)
    {
        PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Can't start the thread", static_cast<void*>(this));
        // m_uInitialized is still 0 here, so UnInitialize skips the join and only releases what
        // was referenced above.
        UnInitialize();
        return 0;
    }
    m_uInitialized = 1;
    return 1;
}

int CProcessor::UnInitialize()
{
    if (m_uInitialized)
    {
        if (!Exit())
        {
            PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Can't send Exit command", static_cast<void*>(this));
            // The thread must end all the same before anything it uses goes away.
            m_bStop = true;
            m_cWake.Set(0);
        }
        // The thread may be stuck in a slow reader; it still uses the reader, the stream and the accumulators, so
        // nothing is released before it has ended.
        while (m_cExit.Wait(m_uExitTimeout) == IMEvent::NO_SIGNAL)
        {
            PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Thread timeout expire !", static_cast<void*>(this));
        }
        // The join comes only after the thread has set m_cExit, which it does as its last step.
        m_cThread.join();
    }
    {
        CLock guard(&m_cCmdLock);
        // Commands still queued or parked are discarded, so a later Initialize starts with empty
        // lists.
        m_cReady.Clear(1);
        m_cEmpty.Clear(1);
    }
    if (m_pNode)
    {
        m_pNode->Release();
        m_pNode = nullptr;
    }
    if (m_pStream)
    {
        m_pStream->Release();
        m_pStream = nullptr;
    }
    if (m_pReader)
    {
        m_pReader->Release();
        m_pReader = nullptr;
    }
    m_uInitialized = 0;
    return 1;
}

CCurves* CProcessor::Get_Curves()
{
    // The caller gets its own reference and must Release it.
    m_pCurves->Add_Ref();
    return m_pCurves;
}

// ------------------------------------------------------------------------------------------------------------
// Queuing

CProcessor::sCmd* CProcessor::Take_Empty()
{
    {
        CLock guard(&m_cCmdLock);
        // Recycles a parked command when there is one; otherwise a new one is allocated outside
        // the lock. Null means no memory.
        if (m_cEmpty.Get_Count())
        {
            auto* cell = m_cEmpty.Get_Head();
            if (!cell || !cell->element)
            {
                return nullptr;
            }
            sCmd* command = cell->element;
            m_cEmpty.Cell_Release(cell, 1, 0);
            return command;
        }
    }
    return new (std::nothrow) sCmd{};
}

int CProcessor::Queue(sCmd* command)
{
    CLock guard(&m_cCmdLock);
    // The queue owns the command from here. On a failed append it is deleted and FALSE is
    // returned.
    if (!m_cReady.Append(command))
    {
        delete command;
        return 0;
    }
    return 1;
}

int CProcessor::Set_Position(uint64_t time, ePosSource source)
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdPosition;
    command->argument.position = time;
    command->source = source;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set position cmd, Position = %llu, source = %d",
                  static_cast<void*>(this), static_cast<unsigned long long>(time), static_cast<int>(source));
    return Queue(command);
}

int CProcessor::Set_Scale(uint64_t scale)
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdScale;
    command->argument.scale = scale;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set scale cmd, scale = %llu", static_cast<void*>(this),
                  static_cast<unsigned long long>(scale));
    return Queue(command);
}

int CProcessor::Set_Points_Count(uint32_t points)
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdPoints;
    command->argument.points = points;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set points count cmd, count = %d", static_cast<void*>(this),
                  static_cast<int>(points));
    return Queue(command);
}

int CProcessor::Set_Counter_Enable(uint16_t id, uint32_t enable)
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdEnable;
    command->argument.counter.id = id;
    command->argument.counter.enable = enable;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Enable counter cmd, counter = %d, flag = %d", static_cast<void*>(this),
                  static_cast<int>(id), static_cast<int>(enable));
    return Queue(command);
}

int CProcessor::Set_Counter_Algo(uint16_t, uint8_t)
{
    return 0;
}

int CProcessor::Set_Real_Time(uint32_t follow)
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdRealTime;
    command->argument.follow = follow;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set real time cmd (auto-scroll), flag = %d", static_cast<void*>(this),
                  static_cast<int>(follow));
    return Queue(command);
}

int CProcessor::Set_Max_FPS(uint8_t fps)
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdMaxFPS;
    command->argument.fps = fps ? fps : 1;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set max FPS cmd, value = %d", static_cast<void*>(this),
                  static_cast<int>(command->argument.fps));
    return Queue(command);
}

int CProcessor::Exit()
{
    sCmd* command = Take_Empty();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdExit;
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Exit cmd", static_cast<void*>(this));
    const int queued = Queue(command);
    // The thread rests a frame's period between passes: a closing window does not wait that out.
    m_cWake.Set(0);
    return queued;
}

// ------------------------------------------------------------------------------------------------------------
// The thread

void CProcessor::Sleep(uint32_t milliseconds)
{
    // Cut short by Exit only: other commands keep the frame pace.
    if (milliseconds)
    {
        m_cWake.Wait(milliseconds);
    }
}

void CProcessor::Routine()
{
    // Follow mode measures its rest from this clock.
    m_qwFollowClock = GetPerformanceCounter();
    if (m_pTrace)
    {
        m_pTrace->Register_Thread("Proc.", 0);
    }
    bool exit = false;
    for (;;)
    {
        // Drains every queued command before any sample work, so a new position or scale takes
        // effect before the old window is read any further.
        for (;;)
        {
            sCmd* command = nullptr;
            {
                CLock guard(&m_cCmdLock);
                auto* cell = m_cReady.Get_Head();
                if (!cell)
                {
                    break;
                }
                command = cell->element;
                m_cReady.Cell_Release(cell, 1, 0);
            }
            if (!command)
            {
                continue;
            }
            m_qwStart = GetPerformanceCounter();
            // A command that returns FALSE, such as a position whose stream information failed,
            // ends this drain; the remaining commands wait for the next loop.
            const int result = Process_Command(command, exit);
            m_qwStop = GetPerformanceCounter();
            m_qwElapsed = m_qwStop - m_qwStart;
            // The elapsed ticks are shown as milliseconds with two decimals.
            PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Process cmd %d, time %.02f", static_cast<void*>(this),
                          static_cast<int>(command->command),
                          static_cast<double>(m_qwElapsed * 100000 / m_qwFrequency) / 100.0);
            {
                CLock guard(&m_cCmdLock);
                // The object goes back to the empty list for Take_Empty to reuse, or is deleted
                // when that fails.
                if (!m_cEmpty.Add_After(nullptr, command))
                {
                    delete command;
                }
            }
            if (!result)
            {
                break;
            }
        }

        if (exit || m_bStop)
        {
            // The accumulators are deleted on this thread, and m_cExit is set only afterwards, so
            // UnInitialize never releases anything while they are still in use.
            for (auto* cell = m_cEnabled.Get_Head(); cell; cell = cell->next)
            {
                if (CCounter** slot = m_cCounters.Slot(cell->element))
                {
                    delete *slot;
                    *slot = nullptr;
                }
            }
            m_cEnabled.Clear(0);
            if (m_pTrace)
            {
                m_pTrace->Unregister_Thread(0);
            }
            m_cExit.Set(0);
            return;
        }

        // In follow mode, once a pass has finished the window, the window is moved to the stream's
        // new end. Follow mode ends if the update cannot read the stream information or if a
        // repositioning fails.
        if (m_uFollow && !m_uActive)
        {
            m_qwFollowClock = GetPerformanceCounter();
            m_uFollow = RealTime_Update() ? 1 : 0;
        }
        if (!m_uActive)
        {
            Sleep(m_uPeriod);
            continue;
        }
        // A non-zero result means the pass ran out of time (1) or a live stream has no new samples
        // yet (2). In both cases the window stays active and is read again after a period.
        if (Process_Samples() != 0)
        {
            Sleep(m_uPeriod);
            continue;
        }
        // The window is complete or the stream has ended, so it idles until a command or the next
        // follow update.
        m_uActive = 0;
        if (!m_uFollow)
        {
            Sleep(m_uPeriod);
        }
        else
        {
            // Follow updates are spaced one period apart, measured from their start. The time the
            // update and the pass took is subtracted from the rest, and no rest remains when they
            // took a period or more.
            const uint64_t passed = (GetPerformanceCounter() - m_qwFollowClock) / 10000;
            Sleep(passed >= m_uPeriod ? 0 : m_uPeriod - static_cast<uint32_t>(passed));
        }
    }
}

int CProcessor::Process_Command(sCmd* command, bool& exit)
{
    switch (command->command)
    {
    case eCmdPosition:
        // The source is only echoed back in SIG_Position.
        m_uSource = command->source;
        return Process_Position(command->argument.position);
    case eCmdScale:
        return Process_Scale(command->argument.scale);
    case eCmdPoints:
        return Process_Resolution(command->argument.points);
    case eCmdAlgo:
        return Process_Algo();
    case eCmdEnable:
        return Process_Enable(command->argument.counter.id, command->argument.counter.enable);
    case eCmdRealTime:
        return Process_RealTime(command->argument.follow);
    case eCmdMaxFPS:
        // 0 would divide by zero: it counts as 1 frame a second.
        m_uPeriod = 1000u / (command->argument.fps ? command->argument.fps : 1u);
        return 1;
    case eCmdExit:
        exit = true;
        return 1;
    default:
        return 1;
    }
}

uint64_t CProcessor::Span() const
{
    // Saturates instead of wrapping, so an absurd scale reads as "wider than any stream".
    if (m_uPoints && m_qwScale > NONE / m_uPoints)
    {
        return NONE;
    }
    // For example, a scale of 100 over 300 points spans 30000.
    return m_qwScale * m_uPoints;
}

// Empties every enabled counter's open accumulator. Finished point records are left in place and
// overwritten as the window refills.
void CProcessor::Reset_Accumulators()
{
    for (auto* cell = m_cEnabled.Get_Head(); cell; cell = cell->next)
    {
        if (CCounter* counter = m_cCounters.Get(cell->element))
        {
            counter->Reset();
        }
    }
}

// Hides all points from readers until the next Fill_Curves publishes the refilled ones.
void CProcessor::Set_Points_In_Use_Zero()
{
    m_pCurves->Lock();
    m_pCurves->Set_Points_In_Use(0);
    m_pCurves->Unlock();
}

void CProcessor::Restart_Window()
{
    // Rereads the same window from its first sample, keeping the window start and the start index.
    m_uFilled = 0;
    m_uOpen = 0;
    m_uDrained = 0;
    // A window whose position failed has no start to restart from: it stays idle until a position succeeds.
    m_uActive = m_qwStartIndex != NONE ? 1 : 0;
    m_qwIndex = m_qwStartIndex;
    m_qwPointEnd = m_qwWindowStart + m_qwScale;
    Reset_Accumulators();
    Set_Points_In_Use_Zero();
}

void CProcessor::Drop_Counter(uint16_t id)
{
    // An id that is not enabled finds no list entry and an empty slot, so nothing changes.
    for (auto* cell = m_cEnabled.Get_Head(); cell; cell = cell->next)
    {
        if (cell->element == id)
        {
            m_cEnabled.Cell_Release(cell, 1, 0);
            break;
        }
    }
    if (CCounter** slot = m_cCounters.Slot(id))
    {
        delete *slot;
        *slot = nullptr;
    }
}

int CProcessor::Process_Position(uint64_t time)
{
    // Everything is invalidated first, so a failure to read the stream information leaves an idle
    // window that Restart_Window will not restart.
    m_qwStartIndex = NONE;
    m_qwIndex = NONE;
    m_qwWindowStart = NONE;
    m_qwPointEnd = NONE;
    m_uActive = 0;

    Tz::stTelemetryInfo info{};
    if (m_pReader->Get_Info(&info) != 0)
    {
        // FALSE ends the command drain in Routine, and the progress reads complete.
        emit SIG_Progress(100.0);
        return 0;
    }
    const uint64_t span = Span();
    const uint64_t duration = info.qwDuration;
    // A window that would reach the end (t + span == D included) is the last window instead. So is the one whose
    // start lies within a point of it: the viewer asks for the end rounded down, which falls short of it.
    if (span < duration && Round_Time(time, m_qwScale) < Round_Time(duration - span, m_qwScale))
    {
        time = Round_Time(time, m_qwScale);
    }
    else if (span < duration)
    {
        time = Last_Window_Start(duration, span, m_qwScale);
    }
    else
    {
        // A stream shorter than the window is shown from its start.
        time = 0;
    }

    m_uFilled = 0;
    m_uOpen = 0;
    m_uDrained = 0;
    const uint64_t index = Get_IDX(time);
    m_qwStartIndex = 0;
    m_qwIndex = 0;
    m_qwWindowStart = time;
    m_qwPointEnd = time + m_qwScale;
    Reset_Accumulators();
    Set_Points_In_Use_Zero();
    // Without an index the window stays idle, and the position is still reported, with NONE as its
    // index.
    if (index != NONE)
    {
        m_qwStartIndex = index;
        m_qwIndex = index;
        m_uActive = 1;
    }
    emit SIG_Position(time, index, static_cast<int>(m_uSource));
    if (!m_uActive)
    {
        emit SIG_Progress(100.0);
    }
    return 1;
}

uint64_t CProcessor::Get_IDX(uint64_t time)
{
    uint64_t index = NONE;
    // The lookup starts a little before the time and scans forward from there; for a time of
    // 1000000 it asks for 850000.
    const uint64_t asked = time > NEAREST_LEAD ? time - NEAREST_LEAD : 0;
    if (m_pReader->Get_Nearest_Index(asked, &index) != 0)
    {
        PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Get_Nearest_Index() is failed", static_cast<void*>(this));
        return NONE;
    }
    if (index == NONE)
    {
        PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Extracted index is wrong", static_cast<void*>(this));
        return NONE;
    }
    for (;;)
    {
        uint32_t read = 0;
        if (m_pReader->Get_Samples(index, m_pSamples, 64, &read) != 0 || read == 0)
        {
            return index;
        }
        read = read > 64 ? 64 : read;
        for (uint32_t k = 0; k < read; k++)
        {
            // The first sample at or after the time starts the window.
            if (m_pSamples[k].qwTime >= time)
            {
                return index + k;
            }
        }
        index += read;
    }
}

int CProcessor::Process_Scale(uint64_t scale)
{
    // A zero scale would divide by zero when times are aligned to it.
    m_qwScale = scale ? scale : 1;
    // The window keeps its start and is reread with points of the new width.
    Restart_Window();
    if (m_uFollow)
    {
        RealTime_Update();
    }
    return 1;
}

int CProcessor::Process_Resolution(uint32_t points)
{
    if (points == m_uPoints)
    {
        return 1;
    }
    // Point records grow in steps of 128, so small resolution changes reuse them: 300 points make
    // 384 records. Counts within 127 of the top are taken as they are, since rounding them would
    // wrap.
    const uint32_t wanted = points > UINT32_MAX - 127 ? points : (points + 127) / 128 * 128;
    for (auto* cell = m_cEnabled.Get_Head(); cell;)
    {
        auto*          next = cell->next;
        const uint16_t id = cell->element;
        CCounter*      counter = m_cCounters.Get(id);
        if (counter && !counter->Set_Count(wanted))
        {
            PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] No memory for %d points of counter %d, counter dropped",
                          static_cast<void*>(this), static_cast<int>(wanted), static_cast<int>(id));
            // A counter that cannot grow is dropped rather than left with too few records.
            Drop_Counter(id);
        }
        cell = next;
    }
    m_uPoints = points;
    m_uActive = 1;
    // A smaller window keeps its finished points, cut to the new count, while a larger one is
    // reread from its start. Either way, the active flag makes the next pass republish the points.
    if (points < m_uFilled)
    {
        m_uFilled = points;
    }
    else
    {
        Restart_Window();
    }
    Set_Points_In_Use_Zero();
    return 1;
}

int CProcessor::Process_Enable(uint16_t id, uint32_t enable)
{
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Process enable (%d, %d) command, enter", static_cast<void*>(this),
                  static_cast<int>(id), static_cast<int>(enable));
    // Dropping first means that enabling an already enabled counter starts it afresh, and a
    // counter without memory ends up disabled.
    Drop_Counter(id);
    if (enable)
    {
        CCounter** slot = m_cCounters.Slot(id);
        CCounter*  counter = slot ? new (std::nothrow) CCounter() : nullptr;
        if (counter && counter->Set_Count(m_uPoints) && m_cEnabled.Append(id))
        {
            *slot = counter;
        }
        else
        {
            PROCESSOR_LOG(EK3TRACE_LEVEL_ERROR, "[%p] No memory for counter %d, counter dropped",
                          static_cast<void*>(this), static_cast<int>(id));
            delete counter;
        }
    }
    // Adding or removing a counter rereads the whole window, since the new counter's earlier
    // samples were never accumulated.
    Restart_Window();
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Process enable command, exit", static_cast<void*>(this));
    return 1;
}

int CProcessor::Process_RealTime(uint32_t follow)
{
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Process auto-scroll command, enter", static_cast<void*>(this));
    if (follow)
    {
        // The window goes idle. Routine's next loop then finds follow mode without an active
        // window and places it through RealTime_Update.
        m_uFollow = 1;
        m_uFilled = 0;
        m_uOpen = 0;
        m_uDrained = 0;
        m_qwIndex = 0;
        m_qwPointEnd = 0;
        m_uActive = 0;
        // The points are cleared below, so the window is placed afresh by the next update even when it already
        // stands at the end of the stream.
        m_qwWindowStart = NONE;
    }
    else
    {
        m_uFollow = 0;
        Restart_Window();
    }
    Set_Points_In_Use_Zero();
    PROCESSOR_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Process auto-scroll command, exit", static_cast<void*>(this));
    return 1;
}

int CProcessor::RealTime_Update()
{
    Tz::stTelemetryInfo info{};
    if (m_pReader->Get_Info(&info) != 0)
    {
        return 0;
    }
    const uint64_t span = Span();
    const uint64_t duration = info.qwDuration;
    if (span >= duration)
    {
        // A stream shorter than the window is shown from time 0, and is repositioned only when the
        // window does not start there already.
        return m_qwWindowStart == 0 ? 1 : Process_Position(0);
    }
    const uint64_t start = Last_Window_Start(duration, span, m_qwScale);
    if (m_qwWindowStart == start)
    {
        return 1;
    }
    // Shifting needs the point being accumulated to stand right after the finished ones; a window cut to fewer
    // points than it had finished does not, and is placed afresh instead of showing points at the wrong times.
    const bool consecutive = m_qwPointEnd == m_qwWindowStart + (static_cast<uint64_t>(m_uFilled) + 1) * m_qwScale;
    // The window is positioned afresh when the end moved backwards, when the end lies past the
    // point being built so that every finished point would be dropped, or when there are no
    // finished points to shift.
    if (m_qwWindowStart > start || m_qwPointEnd <= start || m_uFilled == 0 || !consecutive)
    {
        return Process_Position(start);
    }
    // The start index is refreshed so a later Restart_Window begins at the new start; reading
    // itself continues from m_qwIndex.
    m_qwStartIndex = Get_IDX(start);
    // Advances one point at a time, rotating each counter's oldest record to the end. For example,
    // start 700, scale 100 and a new start of 900 with 5 points filled shift twice, leaving 3.
    while (m_qwWindowStart + m_qwScale <= start)
    {
        m_qwWindowStart += m_qwScale;
        if (m_uFilled)
        {
            m_uFilled--;
        }
        for (auto* cell = m_cEnabled.Get_Head(); cell; cell = cell->next)
        {
            if (CCounter* counter = m_cCounters.Get(cell->element))
            {
                counter->Shift_Left();
            }
        }
    }
    m_uActive = 1;
    // The new position is reported as coming from the window itself, whatever placed the window
    // before.
    emit SIG_Position(start, m_qwStartIndex, ePosSourceWindow);
    return 1;
}

uint32_t CProcessor::Process_Samples()
{
    if (!m_uActive)
    {
        return 0;
    }
    const uint32_t started = GetTickCount();
    // A complete window only republishes its points and reports 100 %, with nothing left to read.
    if (m_uFilled >= m_uPoints)
    {
        Fill_Curves();
        if (m_uPoints)
        {
            emit SIG_Progress(100.0);
        }
        return 0;
    }

    uint32_t result = 1;
    // The progress measure starts at the open point's end and then follows the time of the last
    // sample taken.
    uint64_t looked = m_qwPointEnd;
    for (;;)
    {
        bool     consumed = false;
        uint32_t read = 0;
        // A failing reader reads nothing.
        if (m_pReader->Get_Samples(m_qwIndex, m_pSamples, 64, &read) != 0)
        {
            read = 0;
        }
        read = read > 64 ? 64 : read;
        // Drained records that the reader had nothing more, which lets Fill_Curves show the open
        // point.
        m_uDrained = read == 0 ? 1 : 0;
        if (read == 0)
        {
            // Without a live-stream object the stream has ended: the window goes idle instead of polling forever.
            result = 0;
            if (m_pStream)
            {
                uint32_t active = 1;
                m_pStream->Is_Active(&active);
                // An active live stream answers 2, so the window stays active and polls again
                // after a period.
                result = active ? 2 : 0;
            }
        }
        else
        {
            bool full = false;
            for (uint32_t k = 0; k < read && !full; k++)
            {
                const Tz::stTelemetrySample& sample = m_pSamples[k];
                const uint64_t               time = sample.qwTime;
                // A sample closes every point whose end it has passed, while a time equal to the
                // end still belongs to that point. With scale 100 from 0, a sample at 250 closes
                // the points ending at 100 and 200 and falls into the third point.
                while (time > m_qwPointEnd)
                {
                    for (auto* cell = m_cEnabled.Get_Head(); cell; cell = cell->next)
                    {
                        if (CCounter* counter = m_cCounters.Get(cell->element))
                        {
                            // Every enabled counter gets a record for each closed point, with
                            // count 0 when it had no samples in that point.
                            counter->Fix_Value(m_uFilled);
                        }
                    }
                    m_uFilled++;
                    m_uOpen = 0;
                    m_qwPointEnd += m_qwScale;
                    if (m_uFilled >= m_uPoints)
                    {
                        full = true;
                        break;
                    }
                }
                // The sample that finds the window full is not consumed: m_qwIndex stays on it.
                if (full)
                {
                    result = 0;
                    break;
                }
                looked = time;
                const double value = sample.dbValue;
                // A non-finite value would poison the point; its time has still closed the points before it.
                if (std::isfinite(value))
                {
                    // Samples of counters that are not enabled still advance the time and the
                    // index.
                    if (CCounter* counter = m_cCounters.Get(sample.wID))
                    {
                        counter->Add_Value(value);
                    }
                }
                m_qwIndex++;
                m_uOpen = 1;
            }
            consumed = !full;
        }
        // Checked after every batch. The tick difference is unsigned, so it stays correct across a
        // GetTickCount wrap.
        if (GetTickCount() - started > PASS_MS)
        {
            result = 1;
            break;
        }
        if (!consumed)
        {
            break;
        }
    }

    Fill_Curves();
    if (!m_uPoints)
    {
        return result;
    }
    // Progress is reported only for a pass cut short by time, as the share of the window, or of a
    // shorter stream, covered by the last sample time. A window starting at 1000 and spanning
    // 10000, with the last sample at 3500, gives 25.
    if (m_uFilled < m_uPoints && result == 1)
    {
        Tz::stTelemetryInfo info{};
        if (m_pReader->Get_Info(&info) == 0)
        {
            const uint64_t span = Span();
            const uint64_t total = span < info.qwDuration ? span : info.qwDuration;
            double         progress = 100.0;
            if (total)
            {
                const uint64_t done = looked > m_qwWindowStart ? looked - m_qwWindowStart : 0;
                progress = static_cast<double>(done) * 100.0 / static_cast<double>(total);
                progress = progress > 100.0 ? 100.0 : progress;
            }
            emit SIG_Progress(progress);
        }
        return 1;
    }
    // A complete window, an ended stream and an idle live stream all report 100 %.
    emit SIG_Progress(100.0);
    return result;
}

void CProcessor::Fill_Curves()
{
    m_pCurves->Lock();
    // The point being accumulated follows the finished ones once the samples have run out: a stream that ends
    // inside a point (a point wider than the whole stream included) still shows its last samples, and a live
    // stream's newest point grows in place until a later sample closes it.
    const bool pending = m_uOpen && m_uDrained && m_uFilled < m_uPoints;
    // With 10 finished points and samples left open at the end, 11 points are shown.
    uint32_t   filled = m_uFilled + (pending ? 1 : 0);
    // Growing straight to the whole window replaces the arrays once, not again at every longer partial fill.
    if (filled > m_pCurves->Get_Capacity() && !m_pCurves->Reserve(filled > m_uPoints ? filled : m_uPoints))
    {
        // Without memory for wider arrays the store shows as many points as it can hold.
        filled = m_pCurves->Get_Capacity();
    }
    m_pCurves->Set_Points_In_Use(filled);
    for (auto* cell = m_cEnabled.Get_Head(); cell; cell = cell->next)
    {
        CCounter* counter = m_cCounters.Get(cell->element);
        if (!counter)
        {
            continue;
        }
        // Window statistics cover only points with samples. With none, min stays DBL_MAX, max
        // stays -DBL_MAX and the average is 0.
        double   windowMin = DBL_MAX;
        double   windowMax = -DBL_MAX;
        double   sum = 0;
        uint32_t n = 0;
        // The store is made on demand; without one, the statistics are still gathered but not
        // kept.
        CCurves::sCounter* store = m_pCurves->Get_Counter(cell->element);
        auto*              point = counter->Get_Head();
        sRawPoint          open{};
        if (pending)
        {
            counter->Peek_Value(open);
        }
        // Stops early if the counter holds fewer records than the points shown.
        for (uint32_t i = 0; i < filled && point; i++, point = point->next)
        {
            // Position m_uFilled is reached only when the open point is shown, since filled
            // exceeds m_uFilled only in that case.
            const sRawPoint& raw = i == m_uFilled ? open : *point->element;
            if (raw.count)
            {
                n++;
                windowMin = raw.min < windowMin ? raw.min : windowMin;
                windowMax = raw.max > windowMax ? raw.max : windowMax;
                sum += raw.average;
            }
            if (!store)
            {
                continue;
            }
            // Field by field: the accumulated point is padded differently from the store's entry.
            ICurves::sValue& value = store->points[i];
            value.first = raw.first;
            value.min = raw.min;
            value.average = raw.average;
            value.max = raw.max;
            value.last = raw.last;
            value.count = raw.count;
            CCurves::Derive(*store, value);
        }
        if (store)
        {
            // The window average is the mean of the point averages, not weighted by sample counts,
            // truncated towards zero: point averages 1.0 and 2.5 give 1.
            double average = n ? std::trunc(sum / n) : 0.0;
            if (!std::isfinite(average))
            {
                average = std::isnan(average) ? 0.0 : (average > 0 ? DBL_MAX : -DBL_MAX);
            }
            store->windowMin = windowMin;
            store->windowAverage = average;
            store->windowMax = windowMax;
        }
    }
    m_pCurves->Unlock();
}

/*
 * Runs the renderer on its own thread, fed by a command queue. Posting methods take a command from
 * a free list, or reuse a queued one of the same kind, fill its payload and append it to the ready
 * queue, which wakes the thread. run handles commands one at a time through Process_Command, which
 * updates the shared state, calls the subclass's Render or Resize and recycles the command.
 * Initialize starts the thread and waits until run reports whether Create succeeded; UnInitialize
 * posts an exit and waits for the thread to end. Shared fields are read and written under
 * m_cCmdLock.
 */
#include "qrendererthread.h"

#include "Processor.h"
#include "QuietDispatcher.h"

#include "Shared/Clock.h"

#include <new>

namespace
{
// Commands wake the idle thread; this only bounds a sleep that no command ends.
constexpr uint32_t IDLE_WAKE_MS = 500;
} // namespace

// Every log line is skipped when the server does not log through K3.
#define RENDER_LOG(level, ...)                                                                                     \
    do                                                                                                             \
    {                                                                                                              \
        if (m_pTrace)                                                                                              \
        {                                                                                                          \
            m_pTrace->Trace(0, (level), m_pModule, static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__,        \
                            __VA_ARGS__);                                                                          \
        }                                                                                                          \
    } while (0)

QRendererThread::QRendererThread(QWidget* widget)
    : QThread(nullptr)
    , m_pWidget(widget)
{
    m_pTrace = K3_Get_Shared_Trace("TZ:Tr");
    if (m_pTrace)
    {
        m_pTrace->Register_Module("Tel/Vwr/Rnd", &m_pModule);
    }
    // Either event failing leaves the renderer uninitialized, so Initialize refuses to start the
    // thread.
    if (!m_cStart.Init(1, 0) || !m_cWake.Init(1, 0))
    {
        RENDER_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Can't create events", static_cast<void*>(this));
        m_uInitialized = 0;
    }
}

QRendererThread::~QRendererThread()
{
    // A subclass calls UnInitialize in its own destructor; this one only makes sure the thread is gone.
    if (isRunning())
    {
        UnInitialize();
    }
    if (m_pCurves)
    {
        m_pCurves->Release();
        m_pCurves = nullptr;
    }
    CLock guard(&m_cCmdLock);
    // Queued and recycled commands are dropped once the thread is gone.
    m_cReady.Clear(1);
    m_cEmpty.Clear(1);
    if (m_pTrace)
    {
        m_pTrace->Release();
    }
}

int QRendererThread::Initialize(CProcessor* processor, CCountersModel* model)
{
    // Refused when the events could not be created or the thread already runs.
    if (!m_uInitialized || isRunning())
    {
        return 0;
    }
    m_pProcessor = processor;
    m_pModel = model;
    if (!processor)
    {
        m_uInitialized = 0;
        return 0;
    }
    // Curves from an earlier Initialize are released before new ones are taken.
    if (m_pCurves)
    {
        m_pCurves->Release();
        m_pCurves = nullptr;
    }
    m_pCurves = processor->Get_Curves();
    if (!m_pCurves || !model)
    {
        m_uInitialized = 0;
        return 0;
    }
    m_uInitialized = 1;
    // The thread runs no event loop: a dispatcher of Qt's own would hold a wake-up descriptor for each viewer.
    if (!eventDispatcher())
    {
        setEventDispatcher(new CQuietDispatcher());
    }
    start(QThread::NormalPriority);
    if (!isRunning() && !isFinished())
    {
        // The system refused the thread: no start will be told, so none is waited for.
        RENDER_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Can't start the thread", static_cast<void*>(this));
        m_uInitialized = 0;
        return 0;
    }
    // Waits until run has tried Create and set m_cStart; m_uRunning then tells whether the loop
    // started.
    m_cStart.Wait();
    uint32_t running;
    {
        CLock guard(&m_cCmdLock);
        running = m_uRunning;
    }
    m_uInitialized = running;
    return static_cast<int>(running);
}

void QRendererThread::UnInitialize()
{
    // The exit command is never merged, so it queues behind whatever is pending and those commands
    // run first.
    sCmd* command = Pull_Empty_Command();
    if (command)
    {
        command->command = eCmdExit;
        RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Exit command", static_cast<void*>(this));
        Push_Ready_Command(command);
    }
    else
    {
        RENDER_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Can't send Exit command", static_cast<void*>(this));
    }
    // Blocks until run has returned, so the curves are not released while a frame still reads
    // them.
    wait();
    if (m_pCurves)
    {
        m_pCurves->Release();
        m_pCurves = nullptr;
    }
    m_pProcessor = nullptr;
    m_pModel = nullptr;
}

// ------------------------------------------------------------------------------------------------------------
// Queues

QRendererThread::sCmd* QRendererThread::Pull_Empty_Command(eCmd kind)
{
    CLock guard(&m_cCmdLock);
    // A queued command of the same kind is taken out to be overwritten: repeated posts collapse
    // into one carrying the latest payload, appended again at the end of the queue.
    for (auto* cell = m_cReady.Get_Head(); cell; cell = cell->next)
    {
        if (cell->element && cell->element->command == kind)
        {
            sCmd* command = cell->element;
            m_cReady.Cell_Release(cell, 1, 0);
            return command;
        }
    }
    return Pull_Empty_Command();
}

QRendererThread::sCmd* QRendererThread::Pull_Empty_Command()
{
    CLock guard(&m_cCmdLock);
    sCmd* command = nullptr;
    if (auto* cell = m_cEmpty.Get_Head())
    {
        command = cell->element;
        m_cEmpty.Cell_Release(cell, 1, 0);
    }
    // Allocation happens only when the free list is empty; a failed allocation returns null and
    // the caller posts nothing.
    if (!command)
    {
        command = new (std::nothrow) sCmd{};
    }
    if (command)
    {
        // Reset so a recycled command never keeps its old kind.
        command->command = eCmdUnset;
    }
    return command;
}

void QRendererThread::Push_Ready_Command(sCmd* command)
{
    if (!command)
    {
        return;
    }
    {
        CLock guard(&m_cCmdLock);
        // A command the queue cannot take is deleted and no wake is sent.
        if (!m_cReady.Append(command))
        {
            delete command;
            return;
        }
    }
    // An idle thread sleeps until a command comes, so that many open viewers cost no wake-ups while nothing moves,
    // and a closing one does not wait for the thread to look.
    m_cWake.Set(0);
}

QRendererThread::sCmd* QRendererThread::Pull_Ready_Command()
{
    CLock guard(&m_cCmdLock);
    auto* cell = m_cReady.Get_Head();
    if (!cell)
    {
        return nullptr;
    }
    sCmd* command = cell->element;
    m_cReady.Cell_Release(cell, 1, 0);
    // Busy is set under the same lock that removes the command, so Is_Idle never sees an empty
    // queue while a command is in hand; Process_Command clears it afterwards.
    m_uBusy = command != nullptr;
    return command;
}

bool QRendererThread::Is_Idle()
{
    CLock guard(&m_cCmdLock);
    return !m_uBusy && m_cReady.Get_Count() == 0;
}

void QRendererThread::Push_Empty_Command(sCmd* command)
{
    if (!command)
    {
        return;
    }
    CLock guard(&m_cCmdLock);
    // Returned commands are kept for reuse; one the list cannot take is deleted.
    if (!m_cEmpty.Add_After(nullptr, command))
    {
        delete command;
    }
}

int QRendererThread::Post(sCmd* command)
{
    Push_Ready_Command(command);
    return 1;
}

// ------------------------------------------------------------------------------------------------------------
// Posting

int QRendererThread::Draw(int offset)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    // Draws posted before the thread reaches them become one frame at the latest offset.
    sCmd* command = Pull_Empty_Command(eCmdDraw);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdDraw;
    command->payload.value = offset;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Render cmd, offset = %d", static_cast<void*>(this), offset);
    return Post(command);
}

int QRendererThread::Set_Progress(double percent)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    sCmd* command = Pull_Empty_Command(eCmdProgress);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdProgress;
    command->payload.percent = percent;
    return Post(command);
}

int QRendererThread::Set_Scale(unsigned long long ticks)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    sCmd* command = Pull_Empty_Command(eCmdScale);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdScale;
    command->payload.ticks = ticks;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Scale cmd, value = %llu", static_cast<void*>(this), ticks);
    return Post(command);
}

int QRendererThread::Set_Size(unsigned width, unsigned height, unsigned points)
{
    int result = 0;
    if (m_uInitialized)
    {
        if (sCmd* command = Pull_Empty_Command(eCmdSize))
        {
            command->command = eCmdSize;
            command->payload.size.width = width;
            command->payload.size.height = height;
            result = Post(command);
        }
    }
    // The renderer is the one that knows how many display points fit the graph.
    if (m_pProcessor && m_pProcessor->Get_Initialized())
    {
        m_pProcessor->Set_Points_Count(points);
    }
    return result;
}

int QRendererThread::Select_Section(int section)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    sCmd* command = Pull_Empty_Command(eCmdSelectSection);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdSelectSection;
    command->payload.value = section;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Select section cmd, value = %d", static_cast<void*>(this), section);
    return Post(command);
}

int QRendererThread::Select_Active_Point(int index)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    sCmd* command = Pull_Empty_Command(eCmdActivePoint);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdActivePoint;
    command->payload.value = index;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Select active point cmd, value = %d", static_cast<void*>(this), index);
    return Post(command);
}

int QRendererThread::Set_Grid(int on)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    sCmd* command = Pull_Empty_Command(eCmdGrid);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdGrid;
    command->payload.value = on;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set grid cmd, value = %d", static_cast<void*>(this), on);
    return Post(command);
}

int QRendererThread::Set_SectonInfo(eSectionInfo mode)
{
    if (!m_uInitialized)
    {
        return 0;
    }
    sCmd* command = Pull_Empty_Command(eCmdSectionInfo);
    if (!command)
    {
        return 0;
    }
    command->command = eCmdSectionInfo;
    command->payload.value = static_cast<int32_t>(mode);
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Set section info cmd, value = %d", static_cast<void*>(this),
               static_cast<int>(mode));
    return Post(command);
}

int QRendererThread::Exit()
{
    // Never merged and queued even on a disabled renderer: the thread must always be able to end.
    sCmd* command = Pull_Empty_Command();
    if (!command)
    {
        return 0;
    }
    command->command = eCmdExit;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Exit command", static_cast<void*>(this));
    return Post(command);
}

int QRendererThread::Draw_SyncPoint(int index)
{
    {
        CLock guard(&m_cCmdLock);
        // Stored directly rather than queued; the draw that follows shows it, and -1 hides the
        // sync band.
        m_iSyncPoint = index;
    }
    return Draw(0);
}

int QRendererThread::Clear_SyncPoint()
{
    return Draw_SyncPoint(-1);
}

void QRendererThread::Set_Inspect(bool on, unsigned counterId)
{
    CLock guard(&m_cCmdLock);
    // Set directly; Render copies the inspection state at the start of its next frame.
    m_bInspect = on;
    m_sPoint.counterId = counterId;
}

void QRendererThread::Set_Cursor(int x, int y, bool inside)
{
    CLock guard(&m_cCmdLock);
    m_iCursorX = x;
    m_iCursorY = y;
    m_bCursorInside = inside;
}

void QRendererThread::Recalculate()
{
    CLock guard(&m_cCmdLock);
    m_uRecalculate = 1;
}

uint32_t QRendererThread::Is_Renderer()
{
    CLock guard(&m_cCmdLock);
    return m_uRunning;
}

float QRendererThread::Get_Section_Heigh()
{
    CLock guard(&m_cCmdLock);
    return static_cast<float>(m_dbSectionHeight);
}

void QRendererThread::Get_Rendering_Info(unsigned* frames, unsigned* busyMs)
{
    // Returns the counts since the previous call and restarts them from zero.
    CLock guard(&m_cCmdLock);
    if (frames)
    {
        *frames = m_uFrames;
    }
    if (busyMs)
    {
        *busyMs = m_uFramesMs;
    }
    m_uFrames = 0;
    m_uFramesMs = 0;
}

void QRendererThread::Get_Point_Under_Cursor(sPoint& point)
{
    CLock guard(&m_cCmdLock);
    point = m_sPoint;
}

// ------------------------------------------------------------------------------------------------------------
// The thread

int QRendererThread::Process_Command(unsigned* exit)
{
    sCmd* command = Pull_Ready_Command();
    if (!command)
    {
        // 0 tells run to sleep until woken.
        return 0;
    }
    m_qwCmdDuration = 0;
    m_qwCmdStart = GetPerformanceCounter();
    switch (command->command)
    {
    case eCmdDraw:
        Render(command->payload.value);
        break;
    case eCmdProgress:
        m_dbProgress = command->payload.percent;
        Render(0);
        break;
    case eCmdScale:
        {
            CLock guard(&m_cCmdLock);
            m_qwScale = command->payload.ticks;
        }
        Render(0);
        break;
    case eCmdSize:
        // Resize renders the frame itself.
        Resize(command->payload.size.width, command->payload.size.height);
        break;
    case eCmdSelectSection:
        {
            CLock guard(&m_cCmdLock);
            m_iSelectedSection = command->payload.value;
        }
        Render(0);
        break;
    case eCmdActivePoint:
        {
            bool changed;
            {
                CLock guard(&m_cCmdLock);
                // Posting the same active point again costs no frame.
                changed = m_iActivePoint != command->payload.value;
                m_iActivePoint = command->payload.value;
            }
            if (changed)
            {
                Render(0);
            }
        }
        break;
    case eCmdGrid:
        {
            CLock guard(&m_cCmdLock);
            m_uGrid = static_cast<uint32_t>(command->payload.value);
        }
        Render(0);
        break;
    case eCmdSectionInfo:
        {
            CLock guard(&m_cCmdLock);
            m_eSectionInfo = static_cast<eSectionInfo>(command->payload.value);
        }
        Render(0);
        break;
    case eCmdExit:
        if (exit)
        {
            *exit = 1;
        }
        break;
    default:
        break;
    }
    m_qwCmdEnd = GetPerformanceCounter();
    m_qwCmdDuration += m_qwCmdEnd - m_qwCmdStart;
    RENDER_LOG(EK3TRACE_LEVEL_TRACE, "[%p] Process cmd %d, time %.02f", static_cast<void*>(this),
               static_cast<int>(command->command),
               static_cast<double>(static_cast<uint32_t>(m_qwCmdDuration * 100000 / m_qwCmdFrequency)) / 100.0);
    Push_Empty_Command(command);
    CLock guard(&m_cCmdLock);
    m_uBusy = 0;
    return 1;
}

void QRendererThread::run()
{
    if (m_pTrace)
    {
        m_pTrace->Register_Thread("Rend.", 0);
    }
    // Create's result is published before m_cStart is set, so Initialize reads it after its wait.
    if (Create())
    {
        CLock guard(&m_cCmdLock);
        m_uRunning = 1;
    }
    m_cStart.Set(0);
    uint32_t running;
    {
        CLock guard(&m_cCmdLock);
        running = m_uRunning;
    }
    if (running)
    {
        unsigned exit = 0;
        while (!exit)
        {
            if (!Process_Command(&exit))
            {
                // With the queue empty the thread sleeps until a command arrives or the timeout
                // passes.
                m_cWake.Wait(IDLE_WAKE_MS);
            }
        }
    }
    // Resources are released on this thread, the one that painted with them.
    Release_Resources();
    Release();
    {
        // Is_Renderer answers 0 once the loop has ended, and posting is refused from then on.
        CLock guard(&m_cCmdLock);
        m_uRunning = 0;
        m_uInitialized = 0;
    }
    if (m_pTrace)
    {
        m_pTrace->Unregister_Thread(0);
    }
}

#include "dravik.h"

#include "DravikResources.h"
#include "ModulePin.h"
#include "Property.h"
#include "ScreenFit.h"
#include "Shared/Clock.h"
#include "Shared/Text.h"
#include "StoredStream.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include <cstring>
#include <ctime>
#include <string>

// The window's log lines name this unit as their source file; all of them are skipped without a trace channel.
#define DRAVIK_LOG(function, level, ...)                                                                           \
    do                                                                                                             \
    {                                                                                                              \
        if (m_pTrace)                                                                                              \
        {                                                                                                          \
            m_pTrace->Trace(0, (level), m_pModule, static_cast<uint16_t>(__LINE__),                                \
                            "Sources/Plugins/Viewers/Dravik/dravik", (function), __VA_ARGS__);                     \
        }                                                                                                          \
    } while (0)

namespace
{
constexpr uint64_t TICKS_PER_SECOND = 10000000ull;

// A text field of the stream record, read no further than the field even when its terminator is missing.
template <size_t N>
std::string Field_Text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

uint64_t Ticks(const Tz::stTime& time)
{
    return (static_cast<uint64_t>(time.dwHigh) << 32) | time.dwLow;
}

// Local calendar time of an absolute time in whole seconds; all zero when it cannot be converted.
struct sCalendar
{
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

sCalendar Local_Calendar(uint64_t ticks)
{
    sCalendar calendar;
    const uint64_t whole = ticks - ticks % 10000;
    if (whole < Tz::TICKS_1601_TO_1970)
    {
        return calendar;
    }
    const time_t seconds = static_cast<time_t>((whole - Tz::TICKS_1601_TO_1970) / TICKS_PER_SECOND);
    struct tm local {};
    if (!localtime_r(&seconds, &local))
    {
        return calendar;
    }
    calendar.day = local.tm_mday;
    calendar.month = local.tm_mon + 1;
    calendar.year = local.tm_year + 1900;
    calendar.hour = local.tm_hour;
    calendar.minute = local.tm_min;
    calendar.second = local.tm_sec;
    return calendar;
}
} // namespace

CDravik::CDravik(void* parent, Tz::IBNode* node, Tz::IStorageReader* reader, Tz::IStreamEx* stream,
                 CProperty* properties, Tz::IViewersEnumerator* viewers)
    : QWidget(nullptr, Qt::Window)
    , m_pNode(node)
    , m_iReader(reader)
    , m_pStream(stream)
    , m_pViewers(viewers)
    , m_pProperties(properties)
    , m_cProcessor(this)
{
    // Qt's caches keep copies of the window's texts and icons after the window: the library stays mapped for them.
    Pin_Viewer_Module();
    Dravik_Init_Resources();
    m_qwFPSTime = GetPerformanceCounter();
    m_cUi.setupUi(this);
    // The program's icon, on this window and on the secondary windows it parents.
    if (QWidget* host = parent ? QWidget::find(reinterpret_cast<WId>(parent)) : nullptr)
    {
        setWindowIcon(host->windowIcon());
    }
    // A stored size from a larger screen, or the form's own, never leaves the window hanging off its screen.
    CScreenFit::Install(this);
    if (m_pProperties)
    {
        m_pProperties->Add_Ref();
    }

    m_pTrace = K3_Get_Shared_Trace("TZ:Tr");
    m_pTelemetry = K3_Get_Shared_Telemetry("TZ:Tl");
    if (m_pTrace)
    {
        m_pTrace->Register_Module("Tel/Vwr/GUI", &m_pModule);
    }

    if (!m_iReader)
    {
        DRAVIK_LOG("CDravik", EK3TRACE_LEVEL_ERROR, "[%p] m_iReader is NULL", static_cast<void*>(this));
        m_uFailed = 1;
    }
    else
    {
        m_iReader->Add_Ref();
    }
    if (m_pStream)
    {
        m_pStream->Add_Ref();
    }

    if (!m_uFailed)
    {
        void* telemetry = nullptr;
        if (m_iReader->Query_Interface(Tz::eTelemetryReader, telemetry) != 0)
        {
            m_uFailed = 1;
            DRAVIK_LOG("CDravik", EK3TRACE_LEVEL_ERROR, "[%p] m_iReader->Get_Custom_Interface failed",
                       static_cast<void*>(this));
        }
        else
        {
            m_pTelemetryReader = static_cast<Tz::ITelemetryReader*>(telemetry);
        }
    }
    if (m_uFailed)
    {
        return;
    }

    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    m_iReader->Get_Info(&info);
    m_qwStreamStart = Ticks(info.sStreamTime);
    Make_Title(info);
    Assemble(info);
    Initialize_Actions();
    Update_Tooltips();

    DRAVIK_LOG("CDravik", EK3TRACE_LEVEL_INFO, "[%p] Telemetry viewer Initialization is done {%s\\%s\\%d}",
               static_cast<void*>(this), Field_Text(info.pNode).c_str(), Field_Text(info.pProcessName).c_str(),
               static_cast<int>(info.dwProcessId));
}

void CDravik::Make_Title(const Tz::stStreamInfo& info)
{
    bool shown = true;
    if (m_pProperties)
    {
        CProperty* property = nullptr;
        if (m_pProperties->Get_SubItem("Show Title", property) && property)
        {
            long long value = 0;
            if (property->Get_Type() == CProperty::eInt && property->Get_Value(value))
            {
                shown = value != 0;
            }
            property->Release();
        }
    }

    char title[1024];
    if (shown)
    {
        const sCalendar process = Local_Calendar(Ticks(info.sProcessTime));
        const sCalendar stream = Local_Calendar(Ticks(info.sStreamTime));
        PSPrint(title, sizeof(title),
                "\\\\%s\\%s (%d) %02d.%02d.%04d %02d:%02d:%02d\\%s %02d.%02d.%04d %02d:%02d:%02d",
                Field_Text(info.pNode).c_str(), Field_Text(info.pProcessName).c_str(),
                static_cast<int>(info.dwProcessId), process.day, process.month, process.year, process.hour,
                process.minute, process.second, Field_Text(info.pStreamName).c_str(), stream.day, stream.month,
                stream.year, stream.hour, stream.minute, stream.second);
    }
    else
    {
        PSPrint(title, sizeof(title), "%s",
                "\\\\ServerPc\\Test process (10205) 01.01.2017 16:45:20\\My telemetry stream 01.01.2017 16:45:21");
    }
    // A copy in a file of its own (an export) is named after the title: it would read as its original's.
    setWindowTitle(shown ? StoredStream::With_Copy_Name(QString::fromUtf8(title), StoredStream::Copy_Name(m_iReader))
                         : QString::fromUtf8(title));
}

CDravik::~CDravik()
{
    // Every running script is told to stop and handed to the reaper at once: closing never waits for a script.
    m_cShells.Stop_All();
    if (!m_uClosed)
    {
        Close_Steps();
    }
    // A search still walking ends within one batch instead of running to the stream's end.
    m_cFind.Cancel();
    m_cSearchThread.quit();
    m_cSearchThread.wait();
    Delete_Progress_Dialog();
    m_cExport.Cancel();
    m_cExportThread.quit();
    m_cExportThread.wait();
    Scripts_Teardown();
    // The model's counters use the processor and the graph: it goes before them, and before its view.
    if (m_pModel)
    {
        m_cUi.m_pCountersView->setModel(nullptr);
        delete m_pModel;
        m_pModel = nullptr;
    }
    const int32_t count = m_iRefCount.load();
    if (count != 0)
    {
        DRAVIK_LOG("~CDravik", EK3TRACE_LEVEL_ERROR, "[%p] Reference counter is not 0, value %d",
                   static_cast<void*>(this), static_cast<int>(count));
    }
    if (m_pTelemetryReader)
    {
        m_pTelemetryReader->Release();
        m_pTelemetryReader = nullptr;
    }
    if (m_iReader)
    {
        m_iReader->Release();
        m_iReader = nullptr;
    }
    if (m_pStream)
    {
        m_pStream->Release();
        m_pStream = nullptr;
    }
    if (m_pTrace)
    {
        m_pTrace->Release();
        m_pTrace = nullptr;
    }
    if (m_pTelemetry)
    {
        m_pTelemetry->Release();
        m_pTelemetry = nullptr;
    }
    if (m_pProperties)
    {
        m_pProperties->Release();
        m_pProperties = nullptr;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Tz::IViewer

int32_t CDravik::Show()
{
    if (m_uShownOnce)
    {
        if (!Is_On_Top())
        {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            raise();
            activateWindow();
        }
        return 0;
    }
    if (m_uFailed)
    {
        return 0;
    }
    First_Show();
    m_uShownOnce = 1;
    return 0;
}

void CDravik::First_Show()
{
    if (m_cUi.m_pGraph->Is_Renderer())
    {
        if (m_uScale >= SCALES_COUNT)
        {
            m_uScale = SCALE_DEFAULT;
        }
        if (m_pStream)
        {
            m_uScale = RealTime_Scale(m_uScale);
        }
        m_cProcessor.Set_Scale(Ticks_Per_Point());
        m_cUi.m_pGraph->Set_Scale(Ticks_Per_Point());
        m_cProcessor.Set_Points_Count(96);
        m_cProcessor.Set_Position(0, ePosSourceWindow);
        m_cProcessor.Set_Max_FPS(m_bMaxFPS);
        m_cProcessor.Initialize(m_pNode, m_pTelemetryReader, m_pStream);
    }

    show();
    if (!restoreGeometry(m_cGeometry))
    {
        // Without a stored placement the system places the window; it is never moved to (0, 0) at 0 x 0.
        if ((m_bWindowLoaded || !m_cGeometry.isEmpty()) && IsOnDisplay(m_iSavedX, m_iSavedY, m_iSavedW, m_iSavedH))
        {
            move(m_iSavedX, m_iSavedY);
            if (m_iMaximized)
            {
                showMaximized();
            }
            else
            {
                resize(m_iSavedW, m_iSavedH);
            }
        }
        else
        {
            resize(m_iSavedW, m_iSavedH);
        }
    }
    CScreenFit::Fit(this);

    if (!m_pStream)
    {
        m_cUi.m_pCountersView->hideColumn(1);
    }
    else
    {
        Timer_RealTime_Start();
    }
    if (!m_pTimerFPS)
    {
        m_pTimerFPS = Make_Timer(1000, &CDravik::SLT_Timer_FPS);
    }
    if (!m_pTimerCounters)
    {
        m_pTimerCounters = Make_Timer(333, &CDravik::SLT_Timer_Counters);
    }

    Update_Status();
    Update_Scale();
    Update_Time(0);
    Update_Size();
}

QTimer* CDravik::Make_Timer(int period, void (CDravik::*slot)())
{
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, slot);
    timer->start(period);
    return timer;
}

void CDravik::Stop_Timers()
{
    for (QTimer* timer : {m_pTimerRealTime, m_pTimerFPS, m_pTimerCounters, m_pTimerInspect, m_pTimerReport})
    {
        if (timer)
        {
            timer->stop();
        }
    }
}

int32_t CDravik::Close()
{
    close();
    return 0;
}

int32_t CDravik::Set_Visible(unsigned int visible)
{
    setVisible(visible != 0);
    return 0;
}

int32_t CDravik::Closed()
{
    return static_cast<int32_t>(m_uClosed);
}

int32_t CDravik::Add_Ref()
{
    return ++m_iRefCount;
}

int32_t CDravik::Release()
{
    const int32_t count = --m_iRefCount;
    if (count > 0)
    {
        return count;
    }
    if (m_uNestedLoops)
    {
        // The host may unload the library next, but a nested loop of ours is still on the stack: close now and
        // leave the deletion to the outermost loop's end.
        if (!m_bDeletePending)
        {
            m_bDeletePending = true;
            if (!m_uClosed)
            {
                close();
            }
            hide();
        }
        return count;
    }
    delete this;
    return count;
}

void CDravik::closeEvent(QCloseEvent* event)
{
    Close_Steps();
    event->accept();
}

void CDravik::Close_Steps()
{
    // The editors stay open until the window goes; the window no longer answers for them.
    m_cEditors.Forget_All();
    // A closed window never polls its reader again.
    Stop_Timers();
    m_cUi.m_pGraph->UnInitialize();
    m_cProcessor.UnInitialize();
    Save_Settings();
    m_uClosed = 1;
}

// ------------------------------------------------------------------------------------------------------------
// ITimeFormatter

bool CDravik::Format_Time(uint64_t time, char* buffer, size_t size)
{
    const uint64_t absolute = time + m_qwStreamStart;
    const int      digit = static_cast<int>(absolute % 10);
    const int      microseconds = static_cast<int>((absolute % 10000) / 10);
    const uint64_t whole = absolute - absolute % 10000;
    const int      milliseconds = static_cast<int>((whole % TICKS_PER_SECOND) / 10000);
    const sCalendar local = Local_Calendar(whole);
    PSPrint(buffer, size, "%02d.%02d.%04d %02d:%02d:%02d.%03d'%03d\"%d", local.day, local.month, local.year,
            local.hour, local.minute, local.second, milliseconds, microseconds, digit);
    return true;
}

int CDravik::IsOnDisplay(int x, int y, int w, int h)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QPoint          corner(x, y);
    const QPoint          centre(x + w / 2, y + h / 2);
    for (int i = screens.size() - 1; i >= 0; i--)
    {
        const QRect area = screens[i]->geometry();
        if (area.contains(corner) && area.contains(centre))
        {
            return 1;
        }
    }
    return 0;
}

// The sample processor: on a thread of its own ("Proc.") it reads the stream's samples 64 at a time, condenses each
// display point's samples per enabled counter and copies the finished points into the point store, from which the
// render thread draws. The viewer steers it only by queuing commands; it reports the position it settled on and the
// progress of a long fill through queued signals. In follow mode it keeps the window at the end of a growing stream
// by rotating computed points instead of computing them again.
#pragma once

#include "Counter.h"
#include "Curves.h"
#include "Vector.h"

#include "Interfaces/TzPlugin.h"
#include "K3.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <thread>

// Who moved the window.
enum ePosSource : uint32_t
{
    ePosSourceWindow = 0,   // first show, window update, another viewer, follow mode
    ePosSourceUser = 1,     // scale, graph shift, scrolling, paging, go to time
    ePosSourceSearch = 2,   // a search hit
};

// time − (time mod step); a step of 0 leaves the time as it is.
uint64_t Round_Time(uint64_t time, uint64_t step);
// The start of the last window of a stream of `duration` ticks: the first multiple of the step from which a window
// of `span` ticks reaches the end (0 when the window is as wide as the stream or wider). Rounded down instead, the
// window would end short of the stream's last samples, and no window at this scale would ever show them.
uint64_t Last_Window_Start(uint64_t duration, uint64_t span, uint64_t step);

class CProcessor : public QObject
{
    Q_OBJECT

public:
    enum eCmd : uint32_t
    {
        eCmdPosition = 0,
        eCmdScale = 1,
        eCmdPoints = 2,
        eCmdAlgo = 3,
        eCmdEnable = 4,
        eCmdRealTime = 5,
        eCmdMaxFPS = 6,
        eCmdExit = 7,
    };

    struct sCmd
    {
        uint32_t command;
        union
        {
            uint64_t position;
            uint64_t scale;
            uint32_t points;
            uint32_t follow;
            uint8_t  fps;
            struct
            {
                uint16_t id;
                uint32_t enable;
            } counter;
        } argument;
        uint32_t source;
    };

    // Ids of the enabled counters in the order they were enabled; the list holds plain values.
    class CIdList : public CListPool<uint16_t>
    {
    public:
        CIdList()
            : CListPool<uint16_t>(16)
        {
        }
        ~CIdList() override { Clear(0); }
        int Data_Release(uint16_t) override { return 1; }
    };

    // The parent is not taken as the QObject parent: the owner holds the processor as a member and destroys it
    // itself.
    explicit CProcessor(QObject* parent = nullptr);
    ~CProcessor() override;

    int      Initialize(Tz::IBNode* node, Tz::ITelemetryReader* reader, Tz::IStreamEx* stream);
    int      UnInitialize();
    uint32_t Get_Initialized() const { return m_uInitialized; }
    // The point store with one new reference for the caller.
    CCurves* Get_Curves();

    int Set_Position(uint64_t time, ePosSource source);
    int Set_Scale(uint64_t scale);
    int Set_Points_Count(uint32_t points);
    int Set_Counter_Enable(uint16_t id, uint32_t enable);
    int Set_Counter_Algo(uint16_t id, uint8_t algo);
    int Set_Real_Time(uint32_t follow);
    // 0 is taken as 1: the period is 1000 divided by it.
    int Set_Max_FPS(uint8_t fps);
    int Exit();
    // How long UnInitialize waits for the thread before it logs a time-out (and goes on waiting); 30 s by default.
    void Set_Exit_Timeout(uint32_t milliseconds) { m_uExitTimeout = milliseconds ? milliseconds : 1; }

signals:
    void SIG_Progress(double i_dbProgress);
    void SIG_Position(qulonglong i_qwPosition, qulonglong i_qwIndex, int i_iSource);

private:
    void  Routine();
    sCmd* Take_Empty();
    int   Queue(sCmd* command);
    int   Process_Command(sCmd* command, bool& exit);
    int   Process_Position(uint64_t time);
    int   Process_Scale(uint64_t scale);
    int   Process_Resolution(uint32_t points);
    int   Process_Enable(uint16_t id, uint32_t enable);
    int   Process_RealTime(uint32_t follow);
    int   Process_Algo() { return 0; }
    int   RealTime_Update();
    uint64_t Get_IDX(uint64_t time);
    uint32_t Process_Samples();
    void  Fill_Curves();
    void  Restart_Window();
    void  Reset_Accumulators();
    void  Set_Points_In_Use_Zero();
    void  Drop_Counter(uint16_t id);
    uint64_t Span() const;
    void  Sleep(uint32_t milliseconds);

    Tz::ITelemetryReader* m_pReader = nullptr;
    Tz::IBNode*           m_pNode = nullptr;
    Tz::IStreamEx*        m_pStream = nullptr;
    IK3_Trace*            m_pTrace = nullptr;
    void*                 m_pModule = nullptr;
    IK3_Telemetry*        m_pTelemetry = nullptr;
    uint64_t              m_qwElapsed = 0;
    uint64_t              m_qwStart = 0;
    uint64_t              m_qwStop = 0;
    uint64_t              m_qwFrequency = 10000000;
    CBList<sCmd*>         m_cReady;
    CBList<sCmd*>         m_cEmpty;
    CLock                 m_cCmdLock;
    std::thread           m_cThread;
    CMEvent               m_cExit;
    CMEvent               m_cWake;   // set by Exit: ends the rest between passes
    CVector<CCounter*>    m_cCounters;
    CIdList               m_cEnabled;
    Tz::stTelemetrySample m_pSamples[64];
    uint64_t              m_qwStartIndex = ~0ull;
    uint64_t              m_qwIndex = ~0ull;
    uint64_t              m_qwWindowStart = 0;
    uint64_t              m_qwPointEnd = 0;
    uint32_t              m_uFollow = 0;
    uint64_t              m_qwScale = 100000;
    uint32_t              m_uPeriod = 40;
    uint32_t              m_uPoints = 0;
    uint32_t              m_uFilled = 0;
    // The point being accumulated has taken samples, and the last read found no more: it is shown as it stands,
    // since no later sample may ever come to close it.
    uint32_t              m_uOpen = 0;
    uint32_t              m_uDrained = 0;
    uint32_t              m_uActive = 0;
    CCurves*              m_pCurves;
    uint32_t              m_uSource = 0;
    uint32_t              m_uInitialized = 0;
    uint64_t              m_qwFollowClock = 0;
    std::atomic<bool>     m_bStop{false};
    uint32_t              m_uExitTimeout = 30000;
};

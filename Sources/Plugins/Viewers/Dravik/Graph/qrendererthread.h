// The render thread ("Rend."): it owns all drawing of the telemetry graph. The GUI thread posts small commands
// (draw at an offset, a new scale, size, selection, ...); the thread runs them one by one, each ending in one frame
// drawn into an image that is handed to the GUI thread with renderedImage. A newer command replaces a pending one
// of the same kind, so a burst of redraw requests collapses into one frame. What a frame looks like is supplied by
// a subclass through the pure operations.
#pragma once

#include "Curves.h"

#include "K3.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"

#include <QImage>
#include <QThread>

#include <atomic>
#include <cstdint>

class CCountersModel;
class CProcessor;

class QRendererThread : public QThread
{
    Q_OBJECT

public:
    enum eSectionInfo : uint32_t
    {
        eSectionInfoNone = 0,
        eSectionInfoIndex = 1,
        eSectionInfoName = 2,
    };

    enum eCmd : uint32_t
    {
        eCmdDraw = 0,
        eCmdProgress = 1,
        eCmdScale = 2,
        eCmdSize = 3,
        eCmdSelectSection = 4,
        eCmdActivePoint = 5,
        eCmdGrid = 6,
        eCmdSectionInfo = 7,
        eCmdExit = 8,
        eCmdUnset = 0xFFFFFFFFu,
    };

    struct sCmd
    {
        uint32_t command;
        union
        {
            int32_t  value;
            struct
            {
                uint32_t width;
                uint32_t height;
            } size;
            uint64_t ticks;
            double   percent;
        } payload;
    };

    // The point under the inspect cursor.
    struct sPoint
    {
        uint32_t found;
        uint32_t counterId;
        int32_t  cursorX;
        int32_t  pointX;
        double   first;
        double   min;
        double   avg;
        double   max;
        double   last;
        uint32_t count;
    };

    static constexpr uint32_t PIXELS_PER_POINT = 6;
    static constexpr double   GRAPH_LEFT = 45.0;
    static constexpr double   GRAPH_TOP = 15.0;

    explicit QRendererThread(QWidget* widget);
    ~QRendererThread() override;

    virtual int  Initialize(CProcessor* processor, CCountersModel* model);
    virtual void UnInitialize();

    // Posting operations (GUI thread): TRUE when the command was queued.
    int Draw(int offset);
    int Set_Progress(double percent);
    int Set_Scale(unsigned long long ticks);
    int Set_Size(unsigned width, unsigned height, unsigned points);
    int Select_Section(int section);
    int Select_Active_Point(int index);
    int Set_Grid(int on);
    int Set_SectonInfo(eSectionInfo mode);
    int Exit();
    int Draw_SyncPoint(int index);
    int Clear_SyncPoint();

    void Set_Inspect(bool on, unsigned counterId);
    // The cursor as the graph widget last saw it, in widget pixels; inside false when it left the widget.
    void Set_Cursor(int x, int y, bool inside);
    void Recalculate();

    uint32_t Is_Renderer();
    float    Get_Section_Heigh();
    unsigned Get_Pixels_Per_Point() const { return PIXELS_PER_POINT; }
    void     Get_Rendering_Info(unsigned* frames, unsigned* busyMs);
    void     Get_Point_Under_Cursor(sPoint& point);

    // TRUE when no command is queued or running: every frame posted so far has been drawn.
    bool Is_Idle();

    void DrawLock() { m_cFrameLock.Lock(); }
    void DrawUnLock() { m_cFrameLock.Unlock(); }

signals:
    void renderedImage(const QImage& image);

protected:
    void run() override;

    virtual int Create() = 0;
    virtual int Alloc_Resources() = 0;
    virtual int Render(int offset) = 0;
    virtual int Resize(unsigned width, unsigned height) = 0;
    virtual int Release_Resources() = 0;
    virtual int Release() = 0;

    sCmd* Pull_Empty_Command(eCmd kind);
    sCmd* Pull_Empty_Command();
    void  Push_Ready_Command(sCmd* command);
    sCmd* Pull_Ready_Command();
    void  Push_Empty_Command(sCmd* command);
    int   Process_Command(unsigned* exit);

    // What the painter uses of the thread's state.
    IK3_Trace*      m_pTrace = nullptr;
    void*           m_pModule = nullptr;
    std::atomic<uint32_t> m_uInitialized{1};
    CProcessor*     m_pProcessor = nullptr;
    CCountersModel* m_pModel = nullptr;
    ICurves*        m_pCurves = nullptr;
    CLock           m_cCmdLock;
    CLock           m_cFrameLock;
    eSectionInfo    m_eSectionInfo = eSectionInfoNone;
    uint64_t        m_qwFrameDuration = 0;
    uint64_t        m_qwFrameStart = 0;
    uint64_t        m_qwFrameEnd = 0;
    uint64_t        m_qwFrameFrequency = 10000000;
    double          m_dbSectionHeight = 0.0;
    double          m_dbTop = GRAPH_TOP;
    double          m_dbLeft = GRAPH_LEFT;
    bool            m_bInspect = false;
    sPoint          m_sPoint{0, 0xFFFF, -1, -2147483647, 0, 0, 0, 0, 0, 0};
    uint64_t        m_qwScale = 1;
    uint32_t        m_uFrames = 0;
    uint32_t        m_uFramesMs = 0;
    double          m_dbProgress = 100.0;
    int32_t         m_iSelectedSection = -1;
    int32_t         m_iActivePoint = -1;
    uint32_t        m_uGrid = 0;
    int32_t         m_iSyncPoint = -1;
    uint32_t        m_uRecalculate = 0;
    QWidget*        m_pWidget;
    int32_t         m_iCursorX = 0;
    int32_t         m_iCursorY = 0;
    bool            m_bCursorInside = false;

private:
    int Post(sCmd* command);

    CBList<sCmd*> m_cReady{128};
    CBList<sCmd*> m_cEmpty{128};
    CMEvent       m_cStart;
    CMEvent       m_cWake;    // set with every command queued: ends the idle thread's sleep
    uint32_t      m_uRunning = 0;
    uint32_t      m_uBusy = 0;
    uint64_t      m_qwCmdDuration = 0;
    uint64_t      m_qwCmdStart = 0;
    uint64_t      m_qwCmdEnd = 0;
    uint64_t      m_qwCmdFrequency = 10000000;
};

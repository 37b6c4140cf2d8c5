// The graph widget of the telemetry viewer window. It owns the render thread, shows the last image that thread
// produced, turns drags, clicks, wheel turns and resizes into signals for the window and forwards the window's
// drawing settings to the thread. It is also the redraw interface the counters model calls.
#pragma once

#include "ICountersModel.h"
#include "qrenderer2d.h"

#include <QPixmap>
#include <QWidget>

class CCountersModel;
class CProcessor;

class QRenderer : public QWidget, public IRenderer
{
    Q_OBJECT

public:
    explicit QRenderer(QWidget* parent = nullptr);
    ~QRenderer() override;

    int      Initialize(CProcessor* processor, CCountersModel* model);
    void     UnInitialize();
    uint32_t Is_Renderer();
    bool     Render(int offset) override;
    bool     RecalculareAndRender(int offset);
    void     Set_Scale(unsigned long long ticks);
    void     Select_Section(int section);
    void     Select_Active_Point(int index);
    void     Set_Grid(int on);
    void     Set_SectonInfo(QRendererThread::eSectionInfo mode);
    void     Set_Inspect(bool on, unsigned counterId);
    void     Draw_SyncPoint(int index);
    void     Clear_SyncPoint();
    unsigned Get_Points_Number() const { return m_uPoints; }
    unsigned Get_Pixels_per_Point() const { return QRendererThread::PIXELS_PER_POINT; }
    void     Get_Rendering_Info(unsigned* frames, unsigned* busyMs);
    void     Get_Point_Under_Cursor(QRendererThread::sPoint& point);

    // The render thread, for the window's direct needs and for tests.
    QRenderer2D* Get_Thread() { return m_pThread; }

signals:
    void SIG_Wheel(int direction, double position);
    void SIG_Resize();
    void SIG_Shift(int* shift, bool end);
    void SIG_Click(int section);

public slots:
    void updatePixmap(const QImage image);
    void SLT_Progress(double percent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int Shift_To(int x) const;

    QPixmap      m_cPixmap;
    QRenderer2D* m_pThread;
    unsigned     m_uPoints = 1;
    int          m_iPressX = 0;
    bool         m_bInspect = false;
};

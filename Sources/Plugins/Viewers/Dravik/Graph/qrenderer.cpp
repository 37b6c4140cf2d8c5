/*
 * Hosts the QRenderer2D thread it creates, forwards the window's drawing settings to it and paints
 * the image that thread returns through renderedImage. Mouse input is measured in 6-pixel steps:
 * drags become SIG_Shift, a short release below the ruler becomes SIG_Click and wheel turns become
 * SIG_Wheel. A resize updates the point count and the thread's size before SIG_Resize is emitted,
 * so receivers read the new Get_Points_Number.
 */
#include "qrenderer.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>

namespace
{
// Rounds a position to whole pixels, halves upwards.
int Round(double v)
{
    // Halves go upwards for negatives too: -2.5 gives -2.
    return static_cast<int>(std::floor(v + 0.5));
}
} // namespace

QRenderer::QRenderer(QWidget* parent)
    : QWidget(parent)
    , m_pThread(new QRenderer2D(this, static_cast<unsigned>(width()), static_cast<unsigned>(height())))
{
    setAttribute(Qt::WA_NativeWindow);
    // Moves with no button held must reach mouseMoveEvent, which passes the cursor to the thread
    // and redraws in inspect mode.
    setMouseTracking(true);
    connect(m_pThread, &QRendererThread::renderedImage, this, &QRenderer::updatePixmap);
}

QRenderer::~QRenderer()
{
    // The thread is stopped before it is deleted; one that never started is only deleted.
    UnInitialize();
    delete m_pThread;
}

int QRenderer::Initialize(CProcessor* processor, CCountersModel* model)
{
    return m_pThread->Initialize(processor, model);
}

void QRenderer::UnInitialize()
{
    if (m_pThread->isRunning())
    {
        m_pThread->UnInitialize();
    }
}

uint32_t QRenderer::Is_Renderer()
{
    return m_pThread->Is_Renderer();
}

bool QRenderer::Render(int offset)
{
    return m_pThread->Draw(offset) != 0;
}

bool QRenderer::RecalculareAndRender(int offset)
{
    m_pThread->Recalculate();
    return m_pThread->Draw(offset) != 0;
}

void QRenderer::Set_Scale(unsigned long long ticks)
{
    m_pThread->Set_Scale(ticks);
}

void QRenderer::Select_Section(int section)
{
    m_pThread->Select_Section(section);
}

void QRenderer::Select_Active_Point(int index)
{
    m_pThread->Select_Active_Point(index);
}

void QRenderer::Set_Grid(int on)
{
    m_pThread->Set_Grid(on);
}

void QRenderer::Set_SectonInfo(QRendererThread::eSectionInfo mode)
{
    m_pThread->Set_SectonInfo(mode);
}

void QRenderer::Set_Inspect(bool on, unsigned counterId)
{
    m_bInspect = on;
    const QPoint cursor = mapFromGlobal(QCursor::pos());
    m_pThread->Set_Cursor(cursor.x(), cursor.y(), rect().contains(cursor));
    m_pThread->Set_Inspect(on, counterId);
}

void QRenderer::Draw_SyncPoint(int index)
{
    m_pThread->Draw_SyncPoint(index);
}

void QRenderer::Clear_SyncPoint()
{
    m_pThread->Clear_SyncPoint();
}

void QRenderer::Get_Rendering_Info(unsigned* frames, unsigned* busyMs)
{
    m_pThread->Get_Rendering_Info(frames, busyMs);
}

void QRenderer::Get_Point_Under_Cursor(QRendererThread::sPoint& point)
{
    m_pThread->Get_Point_Under_Cursor(point);
}

void QRenderer::updatePixmap(const QImage image)
{
    m_cPixmap = QPixmap::fromImage(image);
    update();
}

void QRenderer::SLT_Progress(double percent)
{
    m_pThread->Set_Progress(percent);
}

void QRenderer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The fill covers any area the last image does not reach, such as after the widget grows.
    painter.fillRect(rect(), QColor(0xF5, 0xF5, 0xF5));
    if (!m_cPixmap.isNull())
    {
        painter.drawPixmap(0, 0, m_cPixmap);
    }
}

void QRenderer::resizeEvent(QResizeEvent* event)
{
    const int width = event->size().width();
    const int height = event->size().height();
    QWidget::resizeEvent(event);
    // Rounds up so a partial point at the right edge still counts: a width of 100 gives 17 points.
    m_uPoints = static_cast<unsigned>((width + 5) / 6);
    m_pThread->Set_Cursor(-1, -1, false);
    m_pThread->Set_Size(static_cast<unsigned>(width), static_cast<unsigned>(height), m_uPoints);
    emit SIG_Resize();
}

void QRenderer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
}

int QRenderer::Shift_To(int x) const
{
    // Integer division truncates toward zero, so the result is positive for a drag to the left:
    // from 100 to 87 gives 12, and from 100 to 113 gives -12.
    return ((m_iPressX - x) / 6) * 6;
}

void QRenderer::mousePressEvent(QMouseEvent* event)
{
    m_iPressX = Round(event->localPos().x());
}

void QRenderer::mouseMoveEvent(QMouseEvent* event)
{
    const int x = Round(event->localPos().x());
    const int y = Round(event->localPos().y());
    m_pThread->Set_Cursor(x, y, true);
    if (event->buttons() & Qt::LeftButton)
    {
        int shift = Shift_To(x);
        if (shift != 0)
        {
            // The shift is passed by pointer so the receiver may change it; when it comes back as
            // 0, nothing is drawn.
            emit SIG_Shift(&shift, false);
            if (shift != 0)
            {
                m_pThread->Draw(shift);
            }
        }
    }
    else if (m_bInspect)
    {
        m_pThread->Draw(0);
    }
}

void QRenderer::mouseReleaseEvent(QMouseEvent* event)
{
    const int x = Round(event->localPos().x());
    const int y = Round(event->localPos().y());
    int       shift = Shift_To(x);
    // Shifts are multiples of 6, so this means at least one whole point was dragged, and the
    // release ends the drag rather than counting as a click.
    if (std::abs(shift) > 5)
    {
        emit SIG_Shift(&shift, true);
        return;
    }
    // A release over the ruler is no click on a section.
    if (y < static_cast<int>(QRendererThread::GRAPH_TOP) || !m_pThread->Is_Renderer())
    {
        return;
    }
    const float height = m_pThread->Get_Section_Heigh();
    if (height > 1.0f)
    {
        // With y at 115 and a height of 50 this gives 3.0, so section 3; the height check keeps
        // the division away from zero.
        const float section = (static_cast<float>(y) - 15.0f) / height + 1.0f;
        emit SIG_Click(static_cast<int>(section));
    }
}

void QRenderer::wheelEvent(QWheelEvent* event)
{
    // A turn toward the user (negative delta) gives 1; any other delta, zero included, gives -1. A
    // pointer 30 pixels right of GRAPH_LEFT gives a position of 5.0.
    const int direction = event->angleDelta().y() < 0 ? 1 : -1;
    // Counted from the graph area's edge, as the receiver uses it.
    const double position = (static_cast<int>(event->position().x()) - QRendererThread::GRAPH_LEFT) / 6.0;
    emit SIG_Wheel(direction, position);
}

void QRenderer::leaveEvent(QEvent* event)
{
    m_pThread->Set_Cursor(-1, -1, false);
    QWidget::leaveEvent(event);
}

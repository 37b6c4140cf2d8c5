// The trace table's input: keys at the table's edges, Page keys, Home, End and the wheel become window moves.
#include "QTableWidgetEx.h"

#include <QKeyEvent>
#include <QWheelEvent>

QTableWidgetEx::QTableWidgetEx(QWidget* parent)
    : QTableWidget(parent)
{
}

void QTableWidgetEx::wheelEvent(QWheelEvent* event)
{
    // The window moves instead of the rows; the base handling would scroll the few rows the table holds.
    if (rect().contains(event->position().toPoint()))
    {
        emit SignalScroll(event->angleDelta().y() < 0 ? 4 : -4, false);
    }
    event->accept();
}

void QTableWidgetEx::keyPressEvent(QKeyEvent* event)
{
    const int rows = rowCount();
    switch (event->key())
    {
    case Qt::Key_Tab:
        event->accept();
        return;
    case Qt::Key_Up:
    {
        const bool atTop = currentRow() == 0;
        QTableWidget::keyPressEvent(event);
        emit SignalScroll(atTop ? -event->count() : 0, true);
        return;
    }
    case Qt::Key_Down:
    {
        const bool atBottom = currentRow() >= rows - 1;
        QTableWidget::keyPressEvent(event);
        emit SignalScroll(atBottom ? event->count() : 0, true);
        return;
    }
    case Qt::Key_Left:
    case Qt::Key_Right:
        QTableWidget::keyPressEvent(event);
        emit SignalScroll(0, true);
        return;
    case Qt::Key_PageUp:
        emit SignalScroll(1 - rows, true);
        return;
    case Qt::Key_PageDown:
        emit SignalScroll(rows - 1, true);
        return;
    case Qt::Key_Home:
        setCurrentCell(0, currentColumn());
        emit SignalScroll(SCROLL_HOME, true);
        return;
    case Qt::Key_End:
        setCurrentCell(rows - 1, currentColumn());
        emit SignalScroll(SCROLL_END, true);
        return;
    default:
        QTableWidget::keyPressEvent(event);
        return;
    }
}

void QTableWidgetEx::resizeEvent(QResizeEvent* event)
{
    QTableWidget::resizeEvent(event);
    emit SignalResize(event);
}

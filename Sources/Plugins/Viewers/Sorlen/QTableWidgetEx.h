// The trace table: a table widget whose keys, wheel and resizes move the viewer's window over the records instead
// of scrolling rows, since the table only ever holds one screen of them.
#pragma once

#include <QTableWidget>

class QTableWidgetEx : public QTableWidget
{
    Q_OBJECT

public:
    // Scroll deltas that mean "to the first record" and "to the last record".
    static constexpr int SCROLL_HOME = -2147483647;
    static constexpr int SCROLL_END = 2147483647;

    explicit QTableWidgetEx(QWidget* parent = nullptr);

signals:
    // Records to move the window by, and whether the keyboard asked (then the cursor follows).
    void SignalScroll(int delta, bool keyboard);
    void SignalResize(QResizeEvent* event);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

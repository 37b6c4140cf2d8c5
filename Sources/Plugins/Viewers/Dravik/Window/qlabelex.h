// A label that reports every mouse-button release as a click.
#pragma once

#include <QLabel>

class QLabelEx : public QLabel
{
    Q_OBJECT

public:
    explicit QLabelEx(QWidget* parent = nullptr)
        : QLabel(parent)
    {
    }

signals:
    void SIG_Clicl();

public slots:
    void SLT_Clicl() { emit SIG_Clicl(); }

protected:
    // Not passed on: the label's own link handling must not see the release a second time.
    void mouseReleaseEvent(QMouseEvent*) override { emit SIG_Clicl(); }
};

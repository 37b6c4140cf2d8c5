// The search bar's line edit: it reports Escape, and keeps an "edited" mark that every typed key sets, so the
// window re-applies the search highlight only when the user typed since the last time.
#pragma once

#include <QLineEdit>

class QKeyEvent;
class QMouseEvent;

class QLineEditEx : public QLineEdit
{
    Q_OBJECT

public:
    explicit QLineEditEx(QWidget* parent = nullptr);

    // Set by every key but Escape; cleared by the window once it has applied the highlight.
    bool m_bEdited = true;

signals:
    void SIG_Escape();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Swallowed: a mouse release never reaches the line edit.
    void mouseReleaseEvent(QMouseEvent* event) override;
};

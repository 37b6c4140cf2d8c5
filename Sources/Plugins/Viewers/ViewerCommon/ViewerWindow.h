// Window commands both viewers share: staying on top, moving onto a half of the screen, and the row of page tabs
// above the controls.
#pragma once

#include <QRect>
#include <QVector>

class QPushButton;
class QStackedWidget;
class QWidget;

namespace ViewerWindow
{
// Gives or takes the window's stay-on-top hint and leaves the window shown. A window that has its native window
// keeps it: setting the widget's flags would hide the window and rebuild it, and with a native child (a pop-up,
// a renderer) the rebuilt window's backing store keeps drawing into the destroyed one, so parts of the window
// stop updating on screen.
void Set_Stay_On_Top(QWidget* window, bool on);

enum eHalf
{
    eHalfLeft = 0,
    eHalfRight,
    eHalfTop,
    eHalfBottom,
};

// The half of a screen's geometry a window takes (integer halves: an odd pixel is dropped).
QRect Half(const QRect& screen, eHalf half);
// Moves and sizes the window onto that half of the screen that holds it (else of the primary screen).
void Move_To_Half(QWidget* window, eHalf half);
} // namespace ViewerWindow

// The page tabs of a viewer: checkable buttons of which at most one is checked, each opening the page of its
// position in the control panel, which is visible exactly while a tab is checked.
class CViewerTabs
{
public:
    // The buttons in page order; all unchecked, the panel hidden, no tab used yet.
    void Set(const QVector<QPushButton*>& tabs, QStackedWidget* pages);

    const QVector<QPushButton*>& Tabs() const { return m_cTabs; }

    // A tab whose checked state has just changed: an unchecked one closes the panel, a checked one opens its page
    // and unchecks the others. Null does nothing.
    void Select(QPushButton* button);
    // Checks the tab and opens its page.
    void Open(QPushButton* button);
    // The navigation-panel key: closes the open page, or reopens the last one (first the given default). Nothing
    // while the tabs are hidden.
    void Toggle_Panel(QPushButton* first);
    // A narrow window hides the tabs and the panel; a wide one shows them again (the panel only when a tab is
    // checked), with the menu row that holds them.
    void Fit(bool narrow, QWidget* menu);

private:
    QVector<QPushButton*> m_cTabs;
    QStackedWidget*       m_pPages = nullptr;
    QPushButton*          m_pLast = nullptr;
};

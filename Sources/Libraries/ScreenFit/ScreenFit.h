// Keeps a window inside the available area (without panels and docks) of the screen it opens on (for a dialog, the
// screen that holds its parent window), so that its title bar and buttons are always in reach, whatever size or
// position it was given or saved with.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>

class QScreen;
class QWidget;
class QWindow;

class CScreenFit : public QObject
{
    Q_OBJECT

public:
    // What a window manager's frame adds around a window's client area when nothing better is known: a title bar
    // and thin borders, on the generous side, so that the real frame fits inside what was kept free for it.
    static constexpr int ESTIMATED_TITLE = 32;
    static constexpr int ESTIMATED_BORDER = 4;

    // The frame's margins around a window as the window system tells them; null while it does not know them yet
    // (a window the window manager has not decorated) or the window has none.
    using tFrameReader = QMargins (*)(const QWidget* window);

    // Watches the window's every show: it is then moved, and shrunk when it is larger than the area, so that its
    // frame lies within the area. A window shown for the first time without a position of its own is centred over
    // its parent. Until the window system tells the frame of the shown window, an estimate stands in for it (the
    // parent's frame, else one seen on another window, else a common one); once the real frame is known the
    // window is fitted again with it. The watcher is a child of the window.
    static void Install(QWidget* window);

    // Fits the window now (a shown window, or one about to be shown); a maximised or full-screen window is left as
    // the system placed it.
    static void Fit(QWidget* window);

    // The frame rectangle moved (and shrunk) to lie within the area; sizes never go below the minimum given.
    static QRect Fitted(const QRect& frame, const QRect& area, const QSize& minimum = QSize(0, 0));

    // The screen that holds the window's parent window (the parent's own screen while it is hidden); for a window
    // without a parent, the screen that holds its top left corner (else its centre, else its own screen); never
    // null while a screen exists.
    static QScreen* Screen_Of(const QWidget* window);

    // The margins the fit uses for the window: the known ones, else the estimate; null for an undecorated window.
    // known tells which.
    static QMargins Frame_Margins(const QWidget* window, bool* known = nullptr);

    // Replaces how frames are read (null: the window system's own), as a test stands in for a window manager.
    static void Set_Frame_Reader(tFrameReader reader);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit CScreenFit(QWidget* window);
    // After a fit with an estimated frame: fits again as soon as the real frame is known.
    void Settle(bool estimated);

    bool              m_bSettling = false;
    QPointer<QWindow> m_pHandle;
};

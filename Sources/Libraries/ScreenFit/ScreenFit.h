// Keeps a window inside the available area (without panels and docks) of the screen it opens on (for a dialog, the
// screen that holds its parent window), so that its title bar and buttons are always in reach, whatever size or
// position it was given or saved with.
#pragma once

#include <QObject>
#include <QRect>

class QScreen;
class QWidget;

class CScreenFit : public QObject
{
    Q_OBJECT

public:
    // Watches the window's every show: it is then moved, and shrunk when it is larger than the area, so that its
    // frame lies within the area. A window shown for the first time without a position of its own is centred over
    // its parent. The watcher is a child of the window.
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

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit CScreenFit(QWidget* window);
};

// Moving windows into the screen they open on.
#include "ScreenFit.h"

#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace
{
// The frame's extent around the client area: the window's own once it has a frame, else its parent's, which the
// same window manager decorates alike.
QMargins Frame_Margins(const QWidget* window)
{
    const QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    for (const QWidget* candidate : {window, parent})
    {
        if (candidate && candidate->isVisible())
        {
            const QRect frame = candidate->frameGeometry();
            const QRect client = candidate->geometry();
            const QMargins margins(client.left() - frame.left(), client.top() - frame.top(),
                                   frame.right() - client.right(), frame.bottom() - client.bottom());
            if (!margins.isNull())
            {
                return margins;
            }
        }
    }
    return QMargins();
}
} // namespace

CScreenFit::CScreenFit(QWidget* window)
    : QObject(window)
{
    window->installEventFilter(this);
}

void CScreenFit::Install(QWidget* window)
{
    if (window && !window->findChild<CScreenFit*>(QString(), Qt::FindDirectChildrenOnly))
    {
        new CScreenFit(window);
    }
}

QRect CScreenFit::Fitted(const QRect& frame, const QRect& area, const QSize& minimum)
{
    if (!area.isValid())
    {
        return frame;
    }
    QRect fitted = frame;
    fitted.setWidth(std::max(std::min(frame.width(), area.width()), minimum.width()));
    fitted.setHeight(std::max(std::min(frame.height(), area.height()), minimum.height()));
    // A window larger than the area even at its minimum keeps its top left corner (title bar, menus) in reach.
    const int x = std::max(area.left(), std::min(fitted.left(), area.right() + 1 - fitted.width()));
    const int y = std::max(area.top(), std::min(fitted.top(), area.bottom() + 1 - fitted.height()));
    fitted.moveTo(x, y);
    return fitted;
}

QScreen* CScreenFit::Screen_Of(const QWidget* window)
{
    const QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    QScreen* screen = nullptr;
    if (parent && parent->isVisible())
    {
        screen = QGuiApplication::screenAt(parent->frameGeometry().center());
    }
    if (!screen && !parent)
    {
        // A saved placement decides the screen of a main window.
        const QRect placed = window->geometry();
        screen = QGuiApplication::screenAt(placed.topLeft());
        screen = screen ? screen : QGuiApplication::screenAt(placed.center());
    }
    if (!screen)
    {
        screen = (parent ? parent : window)->screen();
    }
    return screen ? screen : QGuiApplication::primaryScreen();
}

void CScreenFit::Fit(QWidget* window)
{
    if (!window || !window->isWindow() || (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
    {
        return;
    }
    QScreen* screen = Screen_Of(window);
    if (!screen)
    {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QMargins margins = Frame_Margins(window);
    const QRect placed = window->geometry().marginsAdded(margins);
    QRect frame = placed;
    const QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    // Dialogs are centred over their parent by Qt; other windows without a position of their own are centred here.
    if (!window->testAttribute(Qt::WA_Moved) && !qobject_cast<QDialog*>(window) && parent && parent->isVisible())
    {
        frame.moveCenter(parent->frameGeometry().center());
    }
    const QSize minimum = window->minimumSize().grownBy(margins);
    const QRect fitted = Fitted(frame, area, minimum);
    if (fitted.size() != frame.size())
    {
        window->resize(fitted.size().shrunkBy(margins));
    }
    if (fitted.topLeft() != placed.topLeft())
    {
        // A window's position is its frame's.
        window->move(fitted.topLeft());
    }
}

bool CScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched == parent())
    {
        Fit(static_cast<QWidget*>(watched));
    }
    return QObject::eventFilter(watched, event);
}

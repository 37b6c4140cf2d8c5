// Moving windows into the screen they open on.
#include "ScreenFit.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace
{
// The window system's own account of a frame. A window manager tells it only once it has decorated the window,
// which happens after the window was asked to show: until then there is none to read.
QMargins System_Frame(const QWidget* window)
{
    QWindow* handle = window->windowHandle();
    return handle && handle->handle() ? handle->frameMargins() : QMargins();
}

CScreenFit::tFrameReader g_fnReader = System_Frame;
// The last frame the window system told for any window: the same window manager decorates the next one alike.
QMargins g_cSeen;

bool Decorated(const QWidget* window)
{
    if (window->windowFlags() & Qt::FramelessWindowHint)
    {
        return false;
    }
    switch (window->windowType())
    {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
        return false;
    default:
        return true;
    }
}

QMargins Known_Frame(const QWidget* window)
{
    const QMargins margins = g_fnReader(window);
    if (!margins.isNull())
    {
        g_cSeen = margins;
    }
    return margins;
}

CScreenFit* Watcher_Of(QWidget* window)
{
    return window->findChild<CScreenFit*>(QString(), Qt::FindDirectChildrenOnly);
}
} // namespace

CScreenFit::CScreenFit(QWidget* window)
    : QObject(window)
{
    window->installEventFilter(this);
}

void CScreenFit::Install(QWidget* window)
{
    if (window && !Watcher_Of(window))
    {
        new CScreenFit(window);
    }
}

void CScreenFit::Set_Frame_Reader(tFrameReader reader)
{
    g_fnReader = reader ? reader : System_Frame;
    g_cSeen = QMargins();
}

QMargins CScreenFit::Frame_Margins(const QWidget* window, bool* known)
{
    if (known)
    {
        *known = false;
    }
    const QMargins own = Known_Frame(window);
    if (!own.isNull())
    {
        if (known)
        {
            *known = true;
        }
        return own;
    }
    if (!Decorated(window))
    {
        return QMargins();
    }
    // The parent first, then any other decorated window on view: the same window manager frames them all.
    const QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    if (parent && parent->isVisible() && Decorated(parent))
    {
        const QMargins margins = Known_Frame(parent);
        if (!margins.isNull())
        {
            return margins;
        }
    }
    for (const QWidget* other : QApplication::topLevelWidgets())
    {
        if (other != window && other != parent && other->isVisible() && Decorated(other))
        {
            const QMargins margins = Known_Frame(other);
            if (!margins.isNull())
            {
                return margins;
            }
        }
    }
    if (!g_cSeen.isNull())
    {
        return g_cSeen;
    }
    return QMargins(ESTIMATED_BORDER, ESTIMATED_TITLE, ESTIMATED_BORDER, ESTIMATED_BORDER);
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
    bool known = false;
    const QMargins margins = Frame_Margins(window, &known);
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
    if (fitted != placed)
    {
        // Placed by its client area: a position given as the frame's would be taken as the client's by a window
        // system that does not know the frame yet, and the title bar would land above the area.
        window->setGeometry(fitted.marginsRemoved(margins));
    }
    if (CScreenFit* watcher = Watcher_Of(window))
    {
        watcher->Settle(!known && !margins.isNull());
    }
}

void CScreenFit::Settle(bool estimated)
{
    m_bSettling = estimated;
    QWidget* window = static_cast<QWidget*>(parent());
    QWindow* handle = estimated ? window->windowHandle() : nullptr;
    if (handle && handle != m_pHandle)
    {
        // The window system tells the frame around the time the window is first exposed.
        if (m_pHandle)
        {
            m_pHandle->removeEventFilter(this);
        }
        m_pHandle = handle;
        handle->installEventFilter(this);
    }
}

bool CScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    QWidget* window = static_cast<QWidget*>(parent());
    const QEvent::Type type = event->type();
    if (watched == window && type == QEvent::Show)
    {
        Fit(window);
    }
    else if (watched == window && type == QEvent::Hide)
    {
        m_bSettling = false;
    }
    else if (m_bSettling && ((watched == window && (type == QEvent::Move || type == QEvent::Resize)) ||
                             (watched == m_pHandle && type == QEvent::Expose)))
    {
        bool known = false;
        Frame_Margins(window, &known);
        if (known)
        {
            // Once: the window is the user's to place from now on.
            m_bSettling = false;
            Fit(window);
        }
    }
    return QObject::eventFilter(watched, event);
}

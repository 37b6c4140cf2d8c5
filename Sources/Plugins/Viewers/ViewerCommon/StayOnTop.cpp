/*
 * Turns Qt::WindowStaysOnTopHint on or off for a viewer window, changing the existing native
 * window's flags directly when there is one, and then shows the window.
 */
#include "StayOnTop.h"

#include <QWidget>
#include <QWindow>

namespace ViewerWindow
{
void Set_Stay_On_Top(QWidget* window, bool on)
{
    if (!window)
    {
        return;
    }
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    if (QWindow* handle = window->windowHandle())
    {
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    }
    else
    {
        window->setWindowFlags(flags);  // no native window yet: nothing to rebuild
    }
    window->show();
}
} // namespace ViewerWindow

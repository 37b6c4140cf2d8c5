// Staying on top for a viewer window.
#pragma once

class QWidget;

namespace ViewerWindow
{
// Gives or takes the window's stay-on-top hint and leaves the window shown. A window that has its native window
// keeps it: setting the widget's flags would hide the window and rebuild it, and with a native child (a pop-up,
// a renderer) the rebuilt window's backing store keeps drawing into the destroyed one, so parts of the window
// stop updating on screen.
void Set_Stay_On_Top(QWidget* window, bool on);
} // namespace ViewerWindow

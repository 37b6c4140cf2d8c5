// Nested event loops of the script tools (file dialogs, message boxes) run through the owning viewer window, which
// keeps itself, and so its child dialogs, alive until the loop is left. A runner answers false when the window is
// gone afterwards; the caller must then not touch anything of it. Without a runner the loop runs directly and the
// answer tells whether the given object survived it.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

using tNestedLoopRunner = std::function<bool(const std::function<void()>&)>;

inline bool Run_Nested_Loop(const tNestedLoopRunner& runner, QObject* self, const std::function<void()>& loop)
{
    if (runner)
    {
        return runner(loop);
    }
    QPointer<QObject> alive(self);
    loop();
    return !alive.isNull();
}

// The viewer's built-in resources live in a static library, whose registration object the linker drops unless
// something refers to it: every user of the form calls this first.
#pragma once

#include <QtGlobal>

inline void Dravik_Init_Resources()
{
    Q_INIT_RESOURCE(dravik);
}

// The open files the window keeps for itself. Viewers, stored streams and the providers' new streams all take
// descriptors from one limit. The providers and storages leave the window a larger reserve (Shared/Descriptors.h);
// of it, a new viewer is refused while fewer than RESERVE are left, so that a dialog, a hand-over or a stored
// stream still opens; a dialog, whose file list and threads need a few, is refused only while fewer than DIALOG are.
#pragma once

#include <cstddef>

namespace DescriptorReserve
{
// Left free for the window's dialogs, hand-overs and stored streams whatever the viewers take.
constexpr size_t RESERVE = 32;
// What a file dialog takes while it is open: its event loop's wake-up, its file watcher and list threads.
constexpr size_t DIALOG = 12;

struct sCount
{
    size_t free = 0;    // descriptors the process may still open
    size_t limit = 0;   // its soft open-file limit; 0 when it has none or it cannot be read
};

// What the process may still open now. Reads /proc/self/fd: a process out of descriptors cannot open even that
// and gets free 0; one without /proc is taken to have room.
sCount Count();

// Whether a new viewer may open: at least the reserve is left.
bool Viewer_Allowed(const sCount& count);
// Whether a file dialog may open: at least DIALOG are left.
bool Dialog_Allowed(const sCount& count);
} // namespace DescriptorReserve

// The open files the window keeps for itself. Viewers, stored streams and the providers' new streams all take
// descriptors from one limit; a window that let the viewers take the last of them could no longer open a dialog, a
// stream's files or a new program's storage. A new viewer is refused while fewer than the reserve are left.
#pragma once

#include <cstddef>

namespace DescriptorReserve
{
// Left free for the window, the storages and the providers whatever the viewers take.
constexpr size_t RESERVE = 32;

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
} // namespace DescriptorReserve

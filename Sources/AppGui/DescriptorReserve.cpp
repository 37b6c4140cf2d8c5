// See DescriptorReserve.h.
#include "DescriptorReserve.h"

#include "Shared/Descriptors.h"

namespace DescriptorReserve
{
// Copies free and limit field by field from the shared reading.
sCount Count()
{
    const Descriptors::sCount read = Descriptors::Count();
    sCount count;
    count.free = read.free;
    count.limit = read.limit;
    return count;
}

bool Viewer_Allowed(const sCount& count)
{
    // Inclusive: with exactly 32 left, a viewer opens; with 31, it does not.
    return count.free >= RESERVE;
}

bool Dialog_Allowed(const sCount& count)
{
    return count.free >= DIALOG;
}
} // namespace DescriptorReserve

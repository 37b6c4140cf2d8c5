// The program's global allocation functions, counting the requests of each thread while it asks for it.
#include "Support/AllocCounter/AllocCounter.h"

#include <cstdlib>
#include <new>

// Counting starts off in every thread, so requests made before a test switches it on, or by other
// threads, are never added.
thread_local bool     t_bCounting = false;
thread_local uint64_t t_uAllocations = 0;
thread_local uint64_t t_uAllocatedBytes = 0;

namespace
{

void* Counted(size_t size)
{
    if (t_bCounting)
    {
        ++t_uAllocations;
        t_uAllocatedBytes += size;
    }
    // A zero-byte request still asks malloc for one byte, so it gets a real block instead of a
    // null that would become bad_alloc.
    return malloc(size ? size : 1);
}

} // namespace

void* operator new(size_t size)
{
    void* block = Counted(size);
    if (!block)
    {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](size_t size)
{
    // The array form goes through the plain one, so each request is counted once and fails the
    // same way.
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms hand back malloc's null instead of throwing.
    return Counted(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return Counted(size);
}
void operator delete(void* block) noexcept
{
    // Every delete form calls free, matching the malloc in Counted; the sized forms ignore the
    // size.
    free(block);
}
void operator delete[](void* block) noexcept
{
    free(block);
}
void operator delete(void* block, size_t) noexcept
{
    free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    free(block);
}

// Heap requests of the calling thread, counted while t_bCounting is set (Tests/Support/AllocCounter replaces the
// program's global allocation functions). A test sets t_uAllocations to 0, switches counting on around the work
// it checks, and reads the count. t_uAllocatedBytes adds up the sizes of the same requests.
#pragma once

#include <cstdint>

extern thread_local bool     t_bCounting;
extern thread_local uint64_t t_uAllocations;
extern thread_local uint64_t t_uAllocatedBytes;

// A trace call allocates nothing once its call site is known: every heap allocation of the calling thread is
// counted around a loop of calls on a real channel over the null sink.
#include "K3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace
{
thread_local bool t_bCounting = false;
std::atomic<uint64_t> g_qwAllocations{0};

void Count()
{
    if (t_bCounting)
    {
        ++g_qwAllocations;
    }
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace
{
void On_Malloc(const volatile void*, size_t)
{
    Count();
}
void On_Free(const volatile void*)
{
}
const int g_iHooks = __sanitizer_install_malloc_and_free_hooks(On_Malloc, On_Free);
} // namespace
#else
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

extern "C" void* malloc(size_t size)
{
    Count();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    Count();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size)
{
    Count();
    return __libc_realloc(block, size);
}
#endif

namespace
{
int Call(IK3_Trace* trace, void* module, int i)
{
    return K3_TRACE_INFO(trace, module, "call %d of %d: %f %s %ls", i, 1000, i * 0.5, "text", L"wide");
}

TEST(TraceAllocations, SteadyStateCallsAllocateNothing)
{
    IK3_Client* client = K3_Create_Client("/K3.Sink=Null");
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Alloc", nullptr);
    ASSERT_NE(trace, nullptr);
    void* module = nullptr;
    ASSERT_TRUE(trace->Register_Module("Core", &module));
    ASSERT_TRUE(trace->Register_Thread("Main", 0));

    // The first call of each call site builds its description.
    ASSERT_TRUE(Call(trace, module, 0));
    ASSERT_TRUE(Call(trace, nullptr, 0));
    // The counter sees this thread's allocations.
    t_bCounting = true;
    void* probe = malloc(16);
    t_bCounting = false;
    free(probe);
    ASSERT_EQ(g_qwAllocations.exchange(0), 1u);

    int sent = 0;
    t_bCounting = true;
    for (int i = 1; i <= 1000; ++i)
    {
        sent += Call(trace, module, i);
        sent += Call(trace, nullptr, i);
    }
    t_bCounting = false;
    EXPECT_EQ(sent, 2000);
    EXPECT_EQ(g_qwAllocations.load(), 0u);

    trace->Release();
    client->Release();
}
} // namespace

// A trace call allocates nothing once its call site is known: every heap allocation of the calling thread is
// counted around a loop of calls on a real channel, over the null sink and over the binary file sink (whose
// buffers are handed to the writer and come back many times during the loop).
#include "K3.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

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

// gcc says __SANITIZE_ADDRESS__, clang answers through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZELMAR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMAR_ASAN 1
#endif
#endif

#if defined(ZELMAR_ASAN)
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

// A full pool refuses a call until the writer made room; trying again allocates nothing either.
void Call_Until_Sent(IK3_Trace* trace, void* module, int i)
{
    while (!Call(trace, module, i))
    {
        sched_yield();
    }
}

struct sSink_Case
{
    const char* name;
    const char* options;
    bool        folder;
};

void PrintTo(const sSink_Case& sink, std::ostream* out)
{
    *out << sink.name;
}

class TraceAllocations : public ::testing::TestWithParam<sSink_Case>
{
protected:
    void SetUp() override
    {
        if (GetParam().folder)
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "k3alloc.XXXXXX").string();
            std::vector<char> text(pattern.begin(), pattern.end());
            text.push_back(0);
            ASSERT_NE(mkdtemp(text.data()), nullptr);
            m_sFolder = text.data();
        }
    }

    void TearDown() override
    {
        if (!m_sFolder.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_sFolder, ignored);
        }
    }

    std::string m_sFolder;
};

TEST_P(TraceAllocations, SteadyStateCallsAllocateNothing)
{
    std::string options = GetParam().options;
    if (!m_sFolder.empty())
    {
        options += " /K3.Dir=" + m_sFolder;
    }
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Alloc", nullptr);
    ASSERT_NE(trace, nullptr);
    void* module = nullptr;
    ASSERT_TRUE(trace->Register_Module("Core", &module));
    ASSERT_TRUE(trace->Register_Thread("Main", 0));

    // The first call of each call site builds its description; the rest of the warm-up passes every buffer of a
    // small pool through the writer at least once.
    for (int i = 0; i < 1000; ++i)
    {
        Call_Until_Sent(trace, module, i);
        Call_Until_Sent(trace, nullptr, i);
    }
    // The counter sees this thread's allocations.
    t_bCounting = true;
    void* probe = malloc(16);
    t_bCounting = false;
    free(probe);
    ASSERT_EQ(g_qwAllocations.exchange(0), 1u);

    t_bCounting = true;
    for (int i = 1; i <= 2000; ++i)
    {
        Call_Until_Sent(trace, module, i);
        Call_Until_Sent(trace, nullptr, i);
    }
    t_bCounting = false;
    EXPECT_EQ(g_qwAllocations.load(), 0u);

    trace->Release();
    client->Release();
}

INSTANTIATE_TEST_SUITE_P(Sinks, TraceAllocations,
                         ::testing::Values(sSink_Case{"Null", "/K3.Sink=Null", false},
                                           sSink_Case{"FileBin", "/K3.Sink=FileBin /K3.Pool=64", true}),
                         [](const ::testing::TestParamInfo<sSink_Case>& info) { return info.param.name; });
} // namespace

// Every call a program makes that is answered FALSE for want of room, memory, a description or a sink is counted
// by the client's Get_Info, whichever path refused it: a full ring, a reserve, a record too large for a ring, a
// description that cannot be had, a telemetry sample, a small pool, a closed sink, a call from within a call.
#include "Client.h"
#include "K3Client.h"
#include "K3Telemetry.h"
#include "K3Trace.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct sChannels
{
    IK3_Client* client;
    IK3_Trace* trace;
    IK3_Telemetry* telemetry; // null on a sink without telemetry
    uint16_t counter;
};

// Calls from threads flat out, each answered FALSE counted.
uint64_t Refused_By_Threads(uint32_t threads, const std::function<bool(uint32_t, uint32_t)>& call, uint32_t calls)
{
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            uint64_t mine = 0;
            for (uint32_t i = 0; i < calls; ++i)
            {
                mine += call(t, i) ? 0 : 1;
            }
            refused += mine;
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    return refused.load();
}

bool Small_Call(const sChannels& c, uint32_t thread, uint32_t call)
{
    return K3_TRACE_INFO(c.trace, nullptr, "thread %u call %u", thread, call) != 0;
}

// A channel clock that logs on the same channel while the outer call reads its time.
IK3_Trace* g_pNested = nullptr;
std::atomic<uint64_t> g_qwNested_Refused{0};

uint64_t Logging_Clock(void*)
{
    if (g_pNested && !K3_TRACE_INFO(g_pNested, nullptr, "from within a call"))
    {
        ++g_qwNested_Refused;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

}  // namespace

TEST(RefusalCount, GetInfoCountsEveryCallAnsweredFalse)
{
    struct sCase
    {
        const char* name;
        const char* options;
        bool nested_clock;
        // Makes calls and answers how many were answered FALSE.
        std::function<uint64_t(sChannels&)> calls;
        bool some_refused; // the case is sure to refuse calls (the loaded ones refuse as the machine allows)
    };
    const std::string large(5000, 'x'); // more than a ring of a 48 KiB pool takes
    const sCase cases[] = {
        {"full rings and reserves of a small pool", "/K3.Sink=FileBin /K3.Pool=48", false,
         [](sChannels& c) {
             return Refused_By_Threads(4, [&](uint32_t t, uint32_t i) { return Small_Call(c, t, i); }, 20000);
         },
         false},
        {"telemetry beside trace threads on a small pool", "/K3.Sink=FileBin /K3.Pool=48", false,
         [](sChannels& c) {
             std::atomic<bool> done{false};
             uint64_t samples_refused = 0;
             std::thread sampler([&] {
                 for (uint32_t i = 0; !done.load() || i < 20000; ++i)
                 {
                     samples_refused += c.telemetry->Add(c.counter, i % 100) ? 0 : 1;
                 }
             });
             const uint64_t refused =
                 Refused_By_Threads(4, [&](uint32_t t, uint32_t i) { return Small_Call(c, t, i); }, 20000);
             done = true;
             sampler.join();
             return refused + samples_refused;
         },
         false},
        {"records too large for a ring", "/K3.Sink=FileBin /K3.Pool=48", false,
         [&large](sChannels& c) {
             return Refused_By_Threads(
                 4,
                 [&](uint32_t t, uint32_t i) {
                     return K3_TRACE_INFO(c.trace, nullptr, "thread %u call %u %s", t, i, large.c_str()) != 0;
                 },
                 300);
         },
         false},
        {"a fixed id taken by a call site of other arguments", "/K3.Sink=FileBin", false,
         [](sChannels& c) {
             uint64_t refused = 0;
             refused += c.trace->Trace(7, EK3TRACE_LEVEL_INFO, nullptr, 10, "a.cpp", "f", "%d", 1) ? 0 : 1;
             for (int i = 0; i < 5; ++i)
             {
                 const int taken = c.trace->Trace(7, EK3TRACE_LEVEL_INFO, nullptr, 20, "b.cpp", "g", "%s", "a");
                 refused += taken ? 0 : 1;
             }
             return refused;
         },
         true},
        {"the same on the null sink", "/K3.Sink=Null", false,
         [](sChannels& c) {
             uint64_t refused = 0;
             refused += c.trace->Trace(7, EK3TRACE_LEVEL_INFO, nullptr, 10, "a.cpp", "f", "%d", 1) ? 0 : 1;
             for (int i = 0; i < 3; ++i)
             {
                 refused += c.trace->Trace(7, EK3TRACE_LEVEL_INFO, nullptr, 20, "b.cpp", "g", "%s", "a") ? 0 : 1;
             }
             return refused;
         },
         true},
        {"a sample of a counter that does not exist", "/K3.Sink=FileBin", false,
         [](sChannels& c) {
             uint64_t refused = 0;
             for (uint16_t id : {uint16_t(c.counter + 1), uint16_t(999), uint16_t(0xFFFF)})
             {
                 refused += c.telemetry->Add(id, 1.0) ? 0 : 1;
             }
             return refused;
         },
         true},
        {"calls after the sink closed", "/K3.Sink=FileBin", false,
         [](sChannels& c) {
             static_cast<CClient*>(c.client)->Close();
             uint64_t refused = 0;
             for (uint32_t i = 0; i < 10; ++i)
             {
                 refused += Small_Call(c, 0, i) ? 0 : 1;
                 refused += c.telemetry->Add(c.counter, i) ? 0 : 1;
             }
             return refused;
         },
         true},
        {"a call from within a call", "/K3.Sink=FileBin", true,
         [](sChannels& c) {
             g_qwNested_Refused = 0;
             g_pNested = c.trace;
             uint64_t refused = 0;
             for (uint32_t i = 0; i < 10; ++i)
             {
                 refused += Small_Call(c, 0, i) ? 0 : 1;
             }
             g_pNested = nullptr;
             return refused + g_qwNested_Refused.load();
         },
         true},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        const std::string options = std::string(c.options) + " \"/K3.Dir=" + folder.Path() + "\"";
        sChannels channels{K3_Create_Client(options.c_str()), nullptr, nullptr, 0};
        ASSERT_NE(channels.client, nullptr);
        stTrace_Conf conf{nullptr, 10000000u, &Logging_Clock, nullptr, nullptr};
        channels.trace = K3_Create_Trace(channels.client, "Logs", c.nested_clock ? &conf : nullptr);
        ASSERT_NE(channels.trace, nullptr);
        channels.telemetry = K3_Create_Telemetry(channels.client, "Engine", nullptr);
        if (channels.telemetry)
        {
            ASSERT_TRUE(channels.telemetry->Create("Queue", 0, 0, 100, 90, 1, &channels.counter));
        }
        sK3C_Info before{};
        ASSERT_TRUE(channels.client->Get_Info(&before));
        const uint64_t refused = c.calls(channels);
        sK3C_Info info{};
        ASSERT_TRUE(channels.client->Get_Info(&info));
        if (channels.telemetry)
        {
            channels.telemetry->Release();
        }
        channels.trace->Release();
        channels.client->Release();

        if (c.some_refused)
        {
            EXPECT_GT(refused, 0u);
        }
        const uint64_t counted = uint64_t(info.uRefused_Memory) + info.uRefused_Offline + info.uRefused_Argument -
                                 before.uRefused_Memory - before.uRefused_Offline - before.uRefused_Argument;
        EXPECT_EQ(counted, refused) << "memory " << info.uRefused_Memory << ", offline " << info.uRefused_Offline
                                    << ", argument " << info.uRefused_Argument;
    }
}

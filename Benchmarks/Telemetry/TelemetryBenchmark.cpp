// Nanoseconds per telemetry Add on one channel from 1 and 4 threads, through the null sink so only the channel's own
// work is measured, beside a peer: the same 24-byte sample appended under a mutex to a preallocated ring, which is
// what a hand-made sampler with no counters, no sequences and no sink would do.
#include "K3.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace
{

constexpr int COUNTERS = 4;

struct sChannel
{
    IK3_Client*    pClient = nullptr;
    IK3_Telemetry* pChannel = nullptr;
    uint16_t       pIds[COUNTERS] = {};
};

sChannel g_sChannel;

void BM_K3Telemetry_Add(benchmark::State& state)
{
    IK3_Telemetry* channel = g_sChannel.pChannel;
    const uint16_t id = g_sChannel.pIds[state.thread_index() % COUNTERS];
    double         value = 0.0;
    int64_t        refused = 0;
    for (auto _ : state)
    {
        refused += channel->Add(id, value) ? 0 : 1;
        value += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
    if (refused)
    {
        state.SkipWithError("Add refused a sample");
    }
}
BENCHMARK(BM_K3Telemetry_Add)->Threads(1)->Threads(4)->UseRealTime();

// The peer: a mutex and a ring of value records.
#pragma pack(push, 1)
struct sSample
{
    uint32_t uHeader;
    uint16_t uId;
    uint16_t uSequence;
    uint64_t uTimer;
    double   dValue;
};
#pragma pack(pop)

struct sRing
{
    std::mutex           cMutex;
    std::vector<sSample> cSamples = std::vector<sSample>(1 << 16);
    size_t               uNext = 0;
    uint16_t             pSequences[COUNTERS] = {};
};

sRing g_sRing;

uint64_t Monotonic_Ticks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

void BM_MutexRing_Append(benchmark::State& state)
{
    const uint16_t id = static_cast<uint16_t>(state.thread_index() % COUNTERS);
    double         value = 0.0;
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> guard(g_sRing.cMutex);
        const sSample sample{0x6042, id, g_sRing.pSequences[id]++, Monotonic_Ticks(), value};
        memcpy(&g_sRing.cSamples[g_sRing.uNext], &sample, sizeof(sample));
        g_sRing.uNext = (g_sRing.uNext + 1) & (g_sRing.cSamples.size() - 1);
        value += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexRing_Append)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    g_sChannel.pClient = K3_Create_Client("/K3.Sink=Null");
    g_sChannel.pChannel = g_sChannel.pClient ? K3_Create_Telemetry(g_sChannel.pClient, "Benchmark", nullptr) : nullptr;
    if (!g_sChannel.pChannel)
    {
        return 1;
    }
    for (int index = 0; index < COUNTERS; ++index)
    {
        const std::string name = "counter " + std::to_string(index);
        g_sChannel.pChannel->Create(name.c_str(), 0, 0, 1e9, 1e9, 1, &g_sChannel.pIds[index]);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_sChannel.pChannel->Release();
    g_sChannel.pClient->Release();
    return 0;
}

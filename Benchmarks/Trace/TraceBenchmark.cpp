// Cost of one trace call with (int, int, double) on the null sink, with 1 and 4 threads, beside spdlog's
// asynchronous logger (null sink, overrun policy, so its callers only pay for formatting-free enqueueing) doing the
// same message in the same run. The latency benchmarks time every call to give the median and the 99.9th
// percentile; the last lines print the ratios K3 / spdlog.
#include "K3.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
IK3_Trace* K3()
{
    static IK3_Client* client = K3_Create_Client("/K3.Sink=Null");
    static IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
    return trace;
}

spdlog::logger* Spdlog()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        spdlog::init_thread_pool(8192, 1);
        return spdlog::create_async_nb<spdlog::sinks::null_sink_mt>("bench");
    }();
    return logger.get();
}

void BM_K3_Trace(benchmark::State& state)
{
    IK3_Trace* trace = K3();
    if (!trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25));
        ++i;
    }
}

void BM_Spdlog_Async(benchmark::State& state)
{
    spdlog::logger* logger = Spdlog();
    int i = 0;
    for (auto _ : state)
    {
        logger->info("value {} of {}: {}", i, 1000, i * 0.25);
        ++i;
    }
}

// Times each call on its own; reports the median and the 99.9th percentile in nanoseconds.
template <typename Call>
void Latency(benchmark::State& state, Call call)
{
    std::vector<int64_t> samples;
    samples.reserve(1 << 20);
    int i = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        call(i++);
        const auto end = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity())
        {
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
    }
    if (samples.empty())
    {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99.9_ns"] = static_cast<double>(samples[samples.size() * 999 / 1000]);
}

void BM_K3_Trace_Latency(benchmark::State& state)
{
    IK3_Trace* trace = K3();
    Latency(state, [trace](int i) { K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25); });
}

void BM_Spdlog_Async_Latency(benchmark::State& state)
{
    spdlog::logger* logger = Spdlog();
    Latency(state, [logger](int i) { logger->info("value {} of {}: {}", i, 1000, i * 0.25); });
}

BENCHMARK(BM_K3_Trace)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog_Async)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_K3_Trace_Latency);
BENCHMARK(BM_Spdlog_Async_Latency);

// Keeps the time per call of every run so the ratios can be printed at the end.
class CRatio_Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            m_cTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Print_Ratios() const
    {
        const char* const suffixes[] = {"/real_time/threads:1", "/real_time/threads:4"};
        for (const char* suffix : suffixes)
        {
            const auto k3 = m_cTimes.find(std::string("BM_K3_Trace") + suffix);
            const auto peer = m_cTimes.find(std::string("BM_Spdlog_Async") + suffix);
            if (k3 != m_cTimes.end() && peer != m_cTimes.end() && peer->second > 0)
            {
                printf("K3 / spdlog-async%s: %.3f (%.1f ns vs %.1f ns per call)\n", suffix,
                       k3->second / peer->second, k3->second, peer->second);
            }
        }
    }

private:
    std::map<std::string, double> m_cTimes;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatio_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print_Ratios();
    benchmark::Shutdown();
    spdlog::shutdown();
    return 0;
}

// Cost of one trace call with (int, int, double), with 1 and 4 threads, beside spdlog's asynchronous logger doing
// the same message in the same run: K3 on the null sink against spdlog's async logger on its null sink, and K3 on
// the binary file sink against spdlog's async logger on its file sink. Neither side waits for its writer: K3
// refuses a call when its pool is full and spdlog's non-blocking queue overwrites its oldest message; both counts
// are reported beside the times ("dropped_%"). The latency benchmarks time every call to give the median and the
// 99.9th percentile. Every benchmark runs several times; the ratios at the end compare medians.
#include "K3.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int REPETITIONS = 5;

const std::string& Folder()
{
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "k3tracebench.XXXXXX").string();
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back(0);
        return mkdtemp(text.data()) ? std::string(text.data()) : std::string();
    }();
    return folder;
}

struct sK3_Side
{
    IK3_Client* client;
    IK3_Trace* trace;
};

sK3_Side Make_K3(const std::string& options)
{
    IK3_Client* client = K3_Create_Client(options.c_str());
    return {client, client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr};
}

sK3_Side& K3_Null()
{
    static sK3_Side side = Make_K3("/K3.Sink=Null");
    return side;
}

sK3_Side& K3_File()
{
    static sK3_Side side = Make_K3("/K3.Sink=FileBin /K3.Dir=" + Folder());
    return side;
}

std::shared_ptr<spdlog::details::thread_pool> Spdlog_Pool()
{
    static std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(8192, 1);
    return pool;
}

std::shared_ptr<spdlog::details::thread_pool> Spdlog_File_Pool()
{
    static std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(8192, 1);
    return pool;
}

spdlog::logger* Spdlog_Null()
{
    static std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::async_logger>(
        "bench", std::make_shared<spdlog::sinks::null_sink_mt>(), Spdlog_Pool(),
        spdlog::async_overflow_policy::overrun_oldest);
    return logger.get();
}

spdlog::logger* Spdlog_File()
{
    static std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::async_logger>(
        "bench_file", std::make_shared<spdlog::sinks::basic_file_sink_mt>(Folder() + "/peer.log", true),
        Spdlog_File_Pool(), spdlog::async_overflow_policy::overrun_oldest);
    return logger.get();
}

uint32_t K3_Refused(IK3_Client* client)
{
    sK3C_Info info{};
    return client->Get_Info(&info) ? info.uRefused_Memory : 0;
}

void Report_Dropped(benchmark::State& state, uint64_t dropped)
{
    if (state.thread_index() == 0 && state.iterations() > 0)
    {
        state.counters["dropped_%"] = benchmark::Counter(
            100.0 * static_cast<double>(dropped) / (static_cast<double>(state.iterations()) * state.threads()));
    }
}

void K3_Calls(benchmark::State& state, sK3_Side& side)
{
    if (!side.trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    const uint32_t refused = K3_Refused(side.client);
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(K3_TRACE_INFO(side.trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25));
        ++i;
    }
    Report_Dropped(state, K3_Refused(side.client) - refused);
}

void Spdlog_Calls(benchmark::State& state, spdlog::logger* logger, spdlog::details::thread_pool& pool)
{
    const size_t overrun = pool.overrun_counter();
    int i = 0;
    for (auto _ : state)
    {
        logger->info("value {} of {}: {}", i, 1000, i * 0.25);
        ++i;
    }
    Report_Dropped(state, pool.overrun_counter() - overrun);
}

void BM_K3_Trace(benchmark::State& state)
{
    K3_Calls(state, K3_Null());
}

void BM_Spdlog_Async(benchmark::State& state)
{
    Spdlog_Calls(state, Spdlog_Null(), *Spdlog_Pool());
}

void BM_K3_Trace_File(benchmark::State& state)
{
    K3_Calls(state, K3_File());
}

void BM_Spdlog_Async_File(benchmark::State& state)
{
    Spdlog_Calls(state, Spdlog_File(), *Spdlog_File_Pool());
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

void BM_K3_Trace_File_Latency(benchmark::State& state)
{
    IK3_Trace* trace = K3_File().trace;
    if (!trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    Latency(state, [trace](int i) { K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25); });
}

void BM_Spdlog_Async_File_Latency(benchmark::State& state)
{
    spdlog::logger* logger = Spdlog_File();
    Latency(state, [logger](int i) { logger->info("value {} of {}: {}", i, 1000, i * 0.25); });
}

BENCHMARK(BM_K3_Trace)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async_File)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Latency)->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async_File_Latency)->Repetitions(REPETITIONS);

// Keeps the time per call of every repetition, so the ratios at the end compare medians.
class CRatio_Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
            {
                const std::string name =
                    run.run_name.function_name + "/real_time/threads:" + std::to_string(run.threads);
                m_cTimes[name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Print_Ratios() const
    {
        const char* const pairs[][2] = {{"BM_K3_Trace", "BM_Spdlog_Async"},
                                        {"BM_K3_Trace_File", "BM_Spdlog_Async_File"}};
        for (const auto& pair : pairs)
        {
            const double one = Median(std::string(pair[0]) + "/real_time/threads:1");
            for (const char* suffix : {"/real_time/threads:1", "/real_time/threads:4"})
            {
                const double k3 = Median(pair[0] + std::string(suffix));
                const double peer = Median(pair[1] + std::string(suffix));
                if (k3 > 0 && peer > 0)
                {
                    printf("%s / %s%s: %.3f (%.1f ns vs %.1f ns per call, medians)", pair[0], pair[1], suffix,
                           k3 / peer, k3, peer);
                    if (one > 0 && std::string(suffix) != "/real_time/threads:1")
                    {
                        printf("; K3 4 threads / 1 thread: %.2f", k3 / one);
                    }
                    printf("\n");
                }
            }
        }
    }

private:
    double Median(const std::string& name) const
    {
        const auto found = m_cTimes.find(name);
        if (found == m_cTimes.end() || found->second.empty())
        {
            return 0;
        }
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    std::map<std::string, std::vector<double>> m_cTimes;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatio_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print_Ratios();
    benchmark::Shutdown();
    for (sK3_Side* side : {&K3_Null(), &K3_File()})
    {
        if (side->trace)
        {
            side->trace->Release();
        }
        if (side->client)
        {
            side->client->Release();
        }
    }
    spdlog::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
    return 0;
}

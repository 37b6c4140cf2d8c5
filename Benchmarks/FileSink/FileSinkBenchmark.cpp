// Records per second and bytes per second that the binary file sink stores from 1, 2, 4 and 8 logging threads,
// beside an asynchronous file logger of the peer library writing the same message in the same run, and beside
// plain write(2) of the same number of bytes, so each figure reads as a fraction of what the disk takes.
//
// Each iteration is one whole run: create the logger, let the threads log, close it so that everything is on disk
// (the sink's close ends with fsync; the peer's file gets the same fsync). Both sides log the same message, the
// same number of times, into a new folder under the same temporary folder; the K3 side through a trace channel on
// the file sink. At the end the records-per-second ratio of the two is printed for each thread count; on a busy
// machine run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true and read the medians.
#include "Client.h"
#include "K3Client.h"
#include "K3Trace.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRecords = 400000;  // per run, shared by the threads

std::string Make_Folder()
{
    std::string pattern = (fs::temp_directory_path() / "k3filebench.XXXXXX").string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    return mkdtemp(text.data()) ? std::string(text.data()) : std::string();
}

uint64_t Folder_Bytes(const std::string& folder)
{
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        if (entry.is_regular_file())
        {
            total += entry.file_size();
        }
    }
    return total;
}

std::atomic<uint64_t> g_last_k3_bytes{0};

// Set when a record could not be logged for this long: the sink failed (a full disk, say) and refuses for good.
constexpr std::chrono::seconds kStall_Limit{10};
std::atomic<bool> g_bK3_Stalled{false};

void K3_Thread(IK3_Trace* trace, uint32_t index, uint32_t records)
{
    for (uint32_t i = 0; i < records; ++i)
    {
        // A full pool refuses the call; log it again once the writer made room, as a blocking logger would.
        uint32_t tries = 0;
        std::chrono::steady_clock::time_point since{};
        while (!K3_TRACE_INFO(trace, nullptr, "Message %u from thread %u", i, index))
        {
            if (tries++ == 0)
            {
                since = std::chrono::steady_clock::now();
            }
            else if ((tries & 1023u) == 0 && std::chrono::steady_clock::now() - since > kStall_Limit)
            {
                g_bK3_Stalled = true;
                return;
            }
            sched_yield();
        }
    }
}

// Second argument 1: the sink starts a new file every MiB ("/K3.Roll=1mb"). Refused calls are counted (each is
// tried again), so the rolling and the plain runs show whether a roll costs callers anything.
void BM_K3_File_Sink(benchmark::State& state)
{
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    const bool roll = state.range(1) != 0;
    uint64_t bytes = 0;
    uint64_t refused = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder + (roll ? " /K3.Roll=1mb" : "");
        state.ResumeTiming();

        IK3_Client* client = K3_Create_Client(options.c_str());
        if (!client)
        {
            state.SkipWithError("no file sink");
            break;
        }
        IK3_Trace* trace = K3_Create_Trace(client, "Bench", nullptr);
        if (!trace)
        {
            client->Release();
            state.SkipWithError("no trace channel");
            break;
        }
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < threads; ++t)
        {
            workers.emplace_back(K3_Thread, trace, t, kRecords / threads);
        }
        for (auto& worker : workers)
        {
            worker.join();
        }
        sK3C_Info info{};
        if (client->Get_Info(&info))
        {
            refused += info.uRefused_Memory;
        }
        static_cast<CClient*>(client)->Close();
        trace->Release();
        client->Release();
        if (g_bK3_Stalled.exchange(false))
        {
            fs::remove_all(folder);
            state.SkipWithError("the sink stopped accepting records");
            break;
        }

        state.PauseTiming();
        bytes += Folder_Bytes(folder);
        g_last_k3_bytes = Folder_Bytes(folder);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kRecords / threads) * threads);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (state.iterations() > 0)
    {
        state.counters["refused_per_run"] = static_cast<double>(refused) / static_cast<double>(state.iterations());
    }
}

// What a program waits for before its first record: the client on the file sink (its pool), then its first channel,
// which returns once the rings of the threads the program starts next are ready (mapped and their pages the
// process's). channel_ms is the channel's part.
void BM_K3_File_Sink_Start(benchmark::State& state)
{
    double channel_ms = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string folder = Make_Folder();
        const std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder;
        state.ResumeTiming();
        IK3_Client* client = K3_Create_Client(options.c_str());
        const auto made = std::chrono::steady_clock::now();
        IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
        channel_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - made).count();
        state.PauseTiming();
        if (trace)
        {
            trace->Release();
        }
        if (client)
        {
            client->Release();
        }
        fs::remove_all(folder);
        if (!trace)
        {
            state.SkipWithError("no file sink or no trace channel");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["channel_ms"] = benchmark::Counter(channel_ms, benchmark::Counter::kAvgIterations);
}

void BM_Peer_Async_File_Logger(benchmark::State& state)
{
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        state.ResumeTiming();
        {
            auto pool = std::make_shared<spdlog::details::thread_pool>(32768, 1);
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "/peer.log", true);
            auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                                 spdlog::async_overflow_policy::block);
            std::vector<std::thread> workers;
            for (uint32_t t = 0; t < threads; ++t)
            {
                workers.emplace_back([&logger, t, threads] {
                    for (uint32_t i = 0; i < kRecords / threads; ++i)
                    {
                        logger->info("Message {} from thread {}", i, t);
                    }
                });
            }
            for (auto& worker : workers)
            {
                worker.join();
            }
            logger->flush();
            logger.reset();
            // The pool's worker drains the queue before it is joined here.
            pool.reset();
        }
        // The peer's flush only hands its bytes to the kernel; force them to the disk as the sink's close does.
        int file = open((folder + "/peer.log").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0 || fsync(file) != 0)
        {
            state.SkipWithError("peer log not synced");
        }
        if (file >= 0)
        {
            close(file);
        }
        state.PauseTiming();
        bytes += Folder_Bytes(folder);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kRecords / threads) * threads);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The disk's own pace for the same amount: plain write(2) of 128 KiB blocks, then fsync as the sink's close does.
void BM_Raw_Write(benchmark::State& state)
{
    std::vector<char> block(131072, 'x');
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        uint64_t amount = g_last_k3_bytes.load() ? g_last_k3_bytes.load() : 18u * 1048576u;
        state.ResumeTiming();
        int file = open((folder + "/raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        uint64_t left = amount;
        while (file >= 0 && left)
        {
            size_t part = left < block.size() ? static_cast<size_t>(left) : block.size();
            ssize_t written = write(file, block.data(), part);
            if (written <= 0)
            {
                break;
            }
            left -= static_cast<uint64_t>(written);
        }
        if (file >= 0)
        {
            fsync(file);
            close(file);
        }
        bytes += amount - left;
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Flat out without retrying: 10 M records of "Logging int: {}, int: {}, double: {}" shared by the threads, each
// call made once, on the default pool. Reports the share of refused calls, what one thread paid per call (its own
// wall time over its own calls, averaged over the threads), records on disk per second, records kept per second
// of calling and bytes per record;
// beside it the peer's asynchronous logger with a non-blocking queue of the same kind, its overruns as refusals.
constexpr uint64_t kFlat_Records = 10000000;

uint64_t Thread_Ns_Now()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void Report_Flat(benchmark::State& state, uint64_t refused, uint64_t thread_ns, uint64_t bytes)
{
    const double calls = static_cast<double>(kFlat_Records) * static_cast<double>(state.iterations());
    const double threads = static_cast<double>(state.range(0));
    state.counters["refused_%"] = 100.0 * static_cast<double>(refused) / calls;
    state.counters["refused"] = static_cast<double>(refused) / static_cast<double>(state.iterations());
    state.counters["thread_ns"] = static_cast<double>(thread_ns) / threads / (calls / threads);
    // Records kept per second of calling: how fast the rings, the merger and the writer took them while the
    // threads called, without the close and its fsync that the items per second include.
    if (thread_ns)
    {
        state.counters["kept_per_s_calling"] = (calls - static_cast<double>(refused)) /
                                               (static_cast<double>(thread_ns) / threads * 1e-9);
    }
    if (bytes && calls > static_cast<double>(refused))
    {
        state.counters["bytes_per_record"] = static_cast<double>(bytes) / (calls - static_cast<double>(refused));
    }
    state.SetItemsProcessed(static_cast<int64_t>(calls) - static_cast<int64_t>(refused));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_K3_File_Sink_Flat(benchmark::State& state)
{
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    uint64_t refused = 0;
    uint64_t bytes = 0;
    std::atomic<uint64_t> thread_ns{0};
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder;
        state.ResumeTiming();
        IK3_Client* client = K3_Create_Client(options.c_str());
        IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
        if (!trace)
        {
            if (client)
            {
                client->Release();
            }
            state.SkipWithError("no file sink");
            break;
        }
        std::vector<std::thread> workers;
        std::atomic<uint64_t> no{0};
        for (uint32_t t = 0; t < threads; ++t)
        {
            workers.emplace_back([&, t] {
                const uint64_t start = Thread_Ns_Now();
                uint64_t mine = 0;
                for (uint64_t i = 0; i < kFlat_Records / threads; ++i)
                {
                    mine += K3_TRACE_INFO(trace, nullptr, "Logging int: %d, int: %d, double: %f",
                                          static_cast<int>(i), static_cast<int>(t), static_cast<double>(i) * 0.5)
                                ? 0
                                : 1;
                }
                thread_ns += Thread_Ns_Now() - start;
                no += mine;
            });
        }
        for (auto& worker : workers)
        {
            worker.join();
        }
        refused += no.load();
        static_cast<CClient*>(client)->Close();
        trace->Release();
        client->Release();
        state.PauseTiming();
        bytes += Folder_Bytes(folder);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    Report_Flat(state, refused, thread_ns.load(), bytes);
}

void BM_Peer_Async_File_Logger_Flat(benchmark::State& state)
{
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    uint64_t refused = 0;
    uint64_t bytes = 0;
    std::atomic<uint64_t> thread_ns{0};
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        state.ResumeTiming();
        {
            auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "/peer.log", true);
            auto logger = std::make_shared<spdlog::async_logger>("flat", sink, pool,
                                                                 spdlog::async_overflow_policy::overrun_oldest);
            std::vector<std::thread> workers;
            for (uint32_t t = 0; t < threads; ++t)
            {
                workers.emplace_back([&, t] {
                    const uint64_t start = Thread_Ns_Now();
                    for (uint64_t i = 0; i < kFlat_Records / threads; ++i)
                    {
                        logger->info("Logging int: {}, int: {}, double: {}", static_cast<int>(i), static_cast<int>(t),
                                     static_cast<double>(i) * 0.5);
                    }
                    thread_ns += Thread_Ns_Now() - start;
                });
            }
            for (auto& worker : workers)
            {
                worker.join();
            }
            logger->flush();
            refused += pool->overrun_counter();
            logger.reset();
            pool.reset();
        }
        state.PauseTiming();
        bytes += Folder_Bytes(folder);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    Report_Flat(state, refused, thread_ns.load(), bytes);
}

// The console report, followed by the sink's records per second as a multiple of the peer's, per thread count,
// from the medians of the runs.
class CRatio_Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end())
            {
                continue;
            }
            auto refused = run.counters.find("refused_per_run");
            if (refused != run.counters.end() && run.run_type == Run::RT_Iteration)
            {
                m_cRefused[run.run_name.args].push_back(refused->second.value);
            }
            // Single runs when they are reported, else (aggregates only) the median that the library computed.
            const std::pair<std::string, std::string> key{run.run_name.function_name, run.run_name.args};
            if (run.run_type == Run::RT_Iteration)
            {
                m_cRates[key].push_back(rate->second.value);
            }
            else if (run.aggregate_name == "median")
            {
                m_cMedians[key] = {rate->second.value, run.repetitions};
            }
        }
    }

    void Finalize() override
    {
        benchmark::ConsoleReporter::Finalize();
        for (const char* threads : {"1", "2", "4", "8"})
        {
            std::pair<double, int64_t> mine = Rate("BM_K3_File_Sink", (std::string(threads) + "/0").c_str());
            std::pair<double, int64_t> theirs = Rate("BM_Peer_Async_File_Logger", threads);
            if (!mine.second || !theirs.second)
            {
                continue;
            }
            std::printf("%s thread(s): K3 %.3f M records/s, peer %.3f M records/s, ratio %.2f (medians of %lld and "
                        "%lld runs)\n",
                        threads, mine.first / 1e6, theirs.first / 1e6,
                        theirs.first > 0 ? mine.first / theirs.first : 0.0, static_cast<long long>(mine.second),
                        static_cast<long long>(theirs.second));
        }
        for (const char* threads : {"1", "4"})
        {
            auto plain = m_cRefused.find(std::string(threads) + "/0");
            auto rolling = m_cRefused.find(std::string(threads) + "/1");
            if (plain != m_cRefused.end() && rolling != m_cRefused.end())
            {
                std::printf("%s thread(s): refused calls per run, rolling every MiB %.0f, not rolling %.0f (medians)\n",
                            threads, Median(rolling->second), Median(plain->second));
            }
        }
        std::fflush(stdout);
    }

private:
    // Median records per second and the number of runs behind it; no runs, {0, 0}.
    std::pair<double, int64_t> Rate(const char* function, const char* args) const
    {
        const std::pair<std::string, std::string> key{function, args};
        auto runs = m_cRates.find(key);
        if (runs != m_cRates.end() && !runs->second.empty())
        {
            return {Median(runs->second), static_cast<int64_t>(runs->second.size())};
        }
        auto median = m_cMedians.find(key);
        return median == m_cMedians.end() ? std::pair<double, int64_t>{0.0, 0} : median->second;
    }

    static double Median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    std::map<std::pair<std::string, std::string>, std::vector<double>> m_cRates;
    std::map<std::pair<std::string, std::string>, std::pair<double, int64_t>> m_cMedians;
    std::map<std::string, std::vector<double>> m_cRefused;
};

}  // namespace

BENCHMARK(BM_K3_File_Sink)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_K3_File_Sink_Start)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer_Async_File_Logger)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw_Write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_K3_File_Sink_Flat)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Peer_Async_File_Logger_Flat)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    CRatio_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

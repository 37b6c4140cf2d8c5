// Cost of one trace call with (int, int, double), with 1 and 4 threads, beside spdlog's asynchronous logger doing
// the same message in the same run: K3 on the null sink against spdlog's async logger on its null sink, and K3 on
// the binary file sink against spdlog's async logger on its file sink, K3 also with an application timer on the
// processor's time-stamp counter (on both sinks: the null sink keeps every call). Neither side waits for its
// writer: K3 refuses a call when the calling thread's ring is full and spdlog's non-blocking queue overwrites its
// oldest message; both shares are reported beside every timing ("refused_%"). With threads, Google Benchmark's
// real time is the wall time divided by the calls of all threads, so each run also reports what one thread pays per
// call: "thread_ns" (its wall time per call) and "thread_cpu_ns" (its processor time per call), averaged over the
// threads. The floors: the default clock's read and a time-stamp counter read, measured in the same run. The
// latency benchmarks time every call: one thread flat out (median, 99th and 99.9th percentiles, the longest), and
// four and eight threads flat out on the file sinks, where K3's refused calls are timed apart from the calls it kept.
// At low duty every burst is timed too (its median, 99th percentile and mean per call), and so are the bursts of 4
// and 8 threads that start together on a new file sink, beside the page faults they take. Every benchmark runs
// several times; the summary at the end compares medians and states each aim with its figure.
#include "CounterClock.h"
#include "K3.h"
#include "ThreadRings.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Flat out, a file sink writes gigabytes a second: its files roll and only the newest few are kept, so a run never
// fills the disk (a full disk fails the sink, and its calls would go uncounted as refused for want of room) and
// every benchmark finds the page cache as the one before left it.
const char* const FILE_LIMITS = " /K3.Roll=256mb /K3.Files=4";

sK3_Side& K3_File()
{
    static sK3_Side side = Make_K3("/K3.Sink=FileBin /K3.Dir=" + Folder() + FILE_LIMITS);
    return side;
}

uint64_t Tsc_Timer(void*)
{
    return __rdtsc();
}

// Ticks of the time-stamp counter per second, measured against the monotonic clock over 100 ms.
uint64_t Tsc_Frequency()
{
    static const uint64_t frequency = [] {
        timespec start{};
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        const uint64_t first = __rdtsc();
        timespec pause{0, 100000000};
        nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &end);
        const uint64_t last = __rdtsc();
        const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
        return static_cast<uint64_t>(double(last - first) / seconds);
    }();
    return frequency;
}

// A sink whose channel's clock is the time-stamp counter (the configuration's timer function).
sK3_Side Make_K3_Tsc(const std::string& options)
{
    IK3_Client* client = K3_Create_Client(options.c_str());
    stTrace_Conf conf{};
    conf.qwFrequency = Tsc_Frequency();
    conf.pTimer = &Tsc_Timer;
    return sK3_Side{client, client ? K3_Create_Trace(client, "Bench", &conf) : nullptr};
}

sK3_Side& K3_File_Tsc()
{
    static sK3_Side side = Make_K3_Tsc("/K3.Sink=FileBin /K3.Dir=" + Folder() + "/tsc" + FILE_LIMITS);
    return side;
}

sK3_Side& K3_Null_Tsc()
{
    static sK3_Side side = Make_K3_Tsc("/K3.Sink=Null");
    return side;
}

// Times in nanoseconds, kept as a histogram so that every call of a run is counted: exact below 1024 ns, then 64
// steps per doubling (less than 1.6% apart).
class CTimes
{
public:
    CTimes() : m_cCounts(BUCKETS, 0) {}

    void Add(uint64_t ns)
    {
        ++m_cCounts[Bucket(ns)];
        ++m_qwCount;
        m_dSum += static_cast<double>(ns);
        m_qwMax = std::max(m_qwMax, ns);
    }
    void Merge(const CTimes& other)
    {
        for (size_t i = 0; i < BUCKETS; ++i)
        {
            m_cCounts[i] += other.m_cCounts[i];
        }
        m_qwCount += other.m_qwCount;
        m_dSum += other.m_dSum;
        m_qwMax = std::max(m_qwMax, other.m_qwMax);
    }
    uint64_t Count() const { return m_qwCount; }
    // Times above ns (to a bucket's width).
    uint64_t Over(uint64_t ns) const
    {
        uint64_t over = 0;
        for (size_t i = Bucket(ns) + 1; i < BUCKETS; ++i)
        {
            over += m_cCounts[i];
        }
        return over;
    }
    double Mean() const { return m_qwCount ? m_dSum / static_cast<double>(m_qwCount) : 0; }
    double Max() const { return static_cast<double>(m_qwMax); }
    // The least time that at least the share q of the times do not exceed (a bucket's lower end).
    double Quantile(double q) const
    {
        if (!m_qwCount)
        {
            return 0;
        }
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(m_qwCount) + 0.5));
        uint64_t seen = 0;
        for (size_t i = 0; i < BUCKETS; ++i)
        {
            seen += m_cCounts[i];
            if (seen >= rank)
            {
                return static_cast<double>(Lower(i));
            }
        }
        return Max();
    }

private:
    static constexpr size_t EXACT = 1024;
    static constexpr size_t STEPS = 64;
    static constexpr size_t BUCKETS = EXACT + (64 - 10) * STEPS;
    static size_t Bucket(uint64_t ns)
    {
        if (ns < EXACT)
        {
            return static_cast<size_t>(ns);
        }
        const int power = 63 - __builtin_clzll(ns);
        return EXACT + static_cast<size_t>(power - 10) * STEPS + static_cast<size_t>((ns >> (power - 6)) & (STEPS - 1));
    }
    static uint64_t Lower(size_t bucket)
    {
        if (bucket < EXACT)
        {
            return bucket;
        }
        const size_t power = (bucket - EXACT) / STEPS + 10;
        return (uint64_t(STEPS) + (bucket - EXACT) % STEPS) << (power - 6);
    }

    std::vector<uint64_t> m_cCounts;
    uint64_t m_qwCount = 0;
    double m_dSum = 0;
    uint64_t m_qwMax = 0;
};

// The times of every thread of a run, added up by the threads as they leave; the last to leave reports them (the
// others report zeros, and the counters are summed over the threads).
class CRun_Times
{
public:
    // By the first thread before the timed loop: every thread starts the loop after it.
    void Start(const benchmark::State& state)
    {
        if (state.thread_index() == 0)
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            m_cTimes = CTimes();
            m_iLeft = state.threads();
        }
    }
    // Adds a thread's times; true for the last thread of the run, which then reads Times().
    bool Add(const CTimes& times)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_cTimes.Merge(times);
        return --m_iLeft == 0;
    }
    const CTimes& Times() const { return m_cTimes; }

private:
    std::mutex m_cMutex;
    CTimes m_cTimes;
    int m_iLeft = 0;
};

// The run's times for the last thread to leave, zeros for the others (see CRun_Times).
void Report_Times(benchmark::State& state, const std::string& prefix, const CTimes* times)
{
    state.counters[prefix + "p50_ns"] = times ? times->Quantile(0.5) : 0.0;
    state.counters[prefix + "p99_ns"] = times ? times->Quantile(0.99) : 0.0;
    state.counters[prefix + "p99.9_ns"] = times ? times->Quantile(0.999) : 0.0;
    state.counters[prefix + "max_ns"] = times ? times->Max() : 0.0;
    state.counters[prefix + "over_1ms"] = times ? static_cast<double>(times->Over(1000000)) : 0.0;
}

uint64_t Thread_Cpu_Ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// What one thread paid per call: its own wall and processor time over its own calls, averaged over the threads.
class CThread_Meter
{
public:
    CThread_Meter() : m_qwCpu(Thread_Cpu_Ns()), m_cStart(std::chrono::steady_clock::now()) {}

    void Report(benchmark::State& state) const
    {
        if (state.iterations() == 0)
        {
            return;
        }
        const double calls = static_cast<double>(state.iterations());
        const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m_cStart)
                                .count();
        state.counters["thread_ns"] = benchmark::Counter(wall / calls, benchmark::Counter::kAvgThreads);
        state.counters["thread_cpu_ns"] =
            benchmark::Counter(static_cast<double>(Thread_Cpu_Ns() - m_qwCpu) / calls, benchmark::Counter::kAvgThreads);
    }

private:
    uint64_t m_qwCpu;
    std::chrono::steady_clock::time_point m_cStart;
};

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

// Processor time of the process's threads with that name (every sink of the run has its own threads of each
// name; those of the sinks not measured only rest). A thread's processor clock is read through its kernel id.
uint64_t Named_Threads_Cpu_Ns(const char* name)
{
    uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
    {
        return 0;
    }
    while (const dirent* entry = readdir(tasks))
    {
        const long tid = strtol(entry->d_name, nullptr, 10);
        if (tid <= 0)
        {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
        {
            continue;
        }
        // The clock of one thread by its id: (~tid << 3) | 6, as the kernel defines a thread's scheduler clock.
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6u);
        timespec now{};
        if (clock_gettime(clock, &now) == 0)
        {
            total += uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
        }
    }
    closedir(tasks);
    return total;
}

// The library's threads that do the work of a file sink's calls, by name.
struct sLibrary_Cpu
{
    uint64_t merger = Named_Threads_Cpu_Ns("K3 merger");
    uint64_t writer = Named_Threads_Cpu_Ns("K3 file writer") + Named_Threads_Cpu_Ns("K3 file syncer");
};

// Every call the sink did not keep: for want of room, and once it failed (a full disk) as offline.
uint32_t K3_Refused(IK3_Client* client)
{
    sK3C_Info info{};
    return client->Get_Info(&info) ? info.uRefused_Memory + info.uRefused_Offline : 0;
}

void Report_Dropped(benchmark::State& state, uint64_t dropped)
{
    if (state.thread_index() == 0 && state.iterations() > 0)
    {
        state.counters["refused_%"] = benchmark::Counter(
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
    // Every thread starts after the others have made their rings, so the first call's set-up is not counted.
    K3_TRACE_INFO(side.trace, nullptr, "value %d of %d: %f", -1, 1000, 0.0);
    static std::atomic<uint32_t> s_dwRefused{0};
    static sLibrary_Cpu s_sLibrary;
    if (state.thread_index() == 0)
    {
        s_dwRefused = K3_Refused(side.client);
        s_sLibrary = sLibrary_Cpu{};
    }
    int i = 0;
    const CThread_Meter meter;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(K3_TRACE_INFO(side.trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25));
        ++i;
    }
    meter.Report(state);
    Report_Dropped(state, K3_Refused(side.client) - s_dwRefused);
    if (state.thread_index() == 0 && state.iterations() > 0)
    {
        // What the library's threads spent meanwhile, per call of all threads: the merger's and the writer's share
        // of a call's cost, which the callers' own figures leave out.
        const sLibrary_Cpu library;
        const double calls = static_cast<double>(state.iterations()) * state.threads();
        state.counters["merger_ns"] = static_cast<double>(library.merger - s_sLibrary.merger) / calls;
        state.counters["writer_ns"] = static_cast<double>(library.writer - s_sLibrary.writer) / calls;
    }
}

void Spdlog_Calls(benchmark::State& state, spdlog::logger* logger, spdlog::details::thread_pool& pool)
{
    static std::atomic<size_t> s_qwOverrun{0};
    if (state.thread_index() == 0)
    {
        s_qwOverrun = pool.overrun_counter();
    }
    int i = 0;
    const CThread_Meter meter;
    for (auto _ : state)
    {
        logger->info("value {} of {}: {}", i, 1000, i * 0.25);
        ++i;
    }
    meter.Report(state);
    Report_Dropped(state, pool.overrun_counter() - s_qwOverrun);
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

void BM_K3_Trace_File_Tsc(benchmark::State& state)
{
    K3_Calls(state, K3_File_Tsc());
}

// Every call kept, with the counter as the channel's clock: what a kept call costs with that timer.
void BM_K3_Trace_Tsc(benchmark::State& state)
{
    K3_Calls(state, K3_Null_Tsc());
}

// The floors: one read of the kernel's monotonic clock (the aims are given against it) and of the counter.
void BM_Clock_Default(benchmark::State& state)
{
    for (auto _ : state)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}

void BM_Clock_Tsc(benchmark::State& state)
{
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(__rdtsc());
    }
}

// The channels' default clock as a call reads it: the counter scaled to the monotonic clock's 100 ns ticks. Also
// how far it strays from the kernel clock: the most by which a reading fell outside the kernel reads around it.
void BM_Clock_K3(benchmark::State& state)
{
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(CCounter_Clock::Now());
    }
    int64_t worst = 0;
    for (int i = 0; i < 100000; ++i)
    {
        const int64_t before = static_cast<int64_t>(GetPerformanceCounter());
        const int64_t ticks = static_cast<int64_t>(CCounter_Clock::Now());
        const int64_t after = static_cast<int64_t>(GetPerformanceCounter());
        worst = std::max(worst, std::max(before - ticks, ticks - after));
    }
    state.counters["off_ticks"] = static_cast<double>(worst);
}

void BM_Spdlog_Async_File(benchmark::State& state)
{
    Spdlog_Calls(state, Spdlog_File(), *Spdlog_File_Pool());
}

// Times each call on its own, every call of the run: reports the median, the 99th and 99.9th percentiles and the
// longest call in nanoseconds, and the share of calls refused. call(i) answers whether the call was kept.
template <typename Call>
void Latency(benchmark::State& state, Call call)
{
    CTimes kept;
    uint64_t refused = 0;
    int i = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const bool taken = call(i++);
        const auto end = std::chrono::steady_clock::now();
        if (taken)
        {
            kept.Add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        }
        else
        {
            ++refused;
        }
    }
    if (!kept.Count())
    {
        return;
    }
    state.counters["median_ns"] = kept.Quantile(0.5);
    state.counters["p99_ns"] = kept.Quantile(0.99);
    state.counters["p99.9_ns"] = kept.Quantile(0.999);
    state.counters["max_ns"] = kept.Max();
    state.counters["refused_%"] = 100.0 * static_cast<double>(refused) / static_cast<double>(state.iterations());
}

void BM_K3_Trace_File_Latency(benchmark::State& state)
{
    IK3_Trace* trace = K3_File().trace;
    if (!trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    Latency(state,
            [trace](int i) { return K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25) != 0; });
}

void BM_Spdlog_Async_File_Latency(benchmark::State& state)
{
    spdlog::logger* logger = Spdlog_File();
    Latency(state, [logger](int i) {
        logger->info("value {} of {}: {}", i, 1000, i * 0.25);
        return true;
    });
}

// Every thread flat out on a file sink, each call timed: the calls kept and, apart, the calls refused (K3 answers
// FALSE when the thread's ring and reserve are full; spdlog never refuses, it overwrites its oldest message, counted
// as refused_% here as in the throughput runs). What a program's thread waits in one call when the sink is behind.
template <typename Call>
void Call_Times(benchmark::State& state, Call call, const std::function<uint64_t()>& refused_count)
{
    static CRun_Times s_cKept;
    static CRun_Times s_cRefused;
    static uint64_t s_qwRefused = 0;
    s_cKept.Start(state);
    s_cRefused.Start(state);
    if (state.thread_index() == 0)
    {
        s_qwRefused = refused_count();
    }
    CTimes kept;
    CTimes refused;
    int i = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const bool taken = call(i++);
        const auto end = std::chrono::steady_clock::now();
        (taken ? kept : refused)
            .Add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    }
    const bool last = s_cKept.Add(kept);
    s_cRefused.Add(refused);
    Report_Times(state, "", last ? &s_cKept.Times() : nullptr);
    Report_Times(state, "refused_", last ? &s_cRefused.Times() : nullptr);
    state.counters["refused_%"] =
        last && state.iterations() > 0
            ? 100.0 * static_cast<double>(refused_count() - s_qwRefused) /
                  (static_cast<double>(state.iterations()) * state.threads())
            : 0.0;
}

void BM_K3_Trace_File_Call_Times(benchmark::State& state)
{
    sK3_Side& side = K3_File();
    if (!side.trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    IK3_Trace* trace = side.trace;
    K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", -1, 1000, 0.0);
    Call_Times(
        state, [trace](int i) { return K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25) != 0; },
        [] { return uint64_t(K3_Refused(K3_File().client)); });
}

// The same run with refused calls answering at once, without their pause: the longest calls, kept or refused, are
// then what the machine alone holds a thread for (six busy threads on four cores take turns), and the refused share
// is what the pause saves.
void No_Pause(CThread_Rings&, CThread_Rings::sRing&, uint64_t, long) {}

void BM_K3_Trace_File_Call_Times_No_Pause(benchmark::State& state)
{
    static CThread_Rings::tPause s_pPause = nullptr;
    if (state.thread_index() == 0)
    {
        s_pPause = CThread_Rings::s_pPause.exchange(&No_Pause);
    }
    BM_K3_Trace_File_Call_Times(state);
    // Every thread has left the timed loop: no call pauses any more.
    if (state.thread_index() == 0)
    {
        CThread_Rings::s_pPause.store(s_pPause);
    }
}

// Threads that start together right after their sink's channel, as a program starts its workers: each logs in
// bursts of 20 calls, 100 us asleep after each, through its first pass of its ring. A thread that found a ring ready
// has its ring's pages in memory already; one that did not takes a page fault every 4 KiB of its first pass
// (microseconds each, 15 under a hypervisor) in the middle of its bursts. Every iteration makes a new file sink.
// Reports each burst's cost per call over all threads (median and 99th percentile), the worst thread's 99th
// percentile, and the page faults each thread took in its calls: the mean, the most, and the threads that took more
// than 64 (a ring of the default pool's that was not ready costs 128).
void BM_K3_Trace_File_Started_Together(benchmark::State& state)
{
    constexpr int BURST = 20;
    // Most of a first pass through a ring of the default pool, short of filling it: a thread whose ring fills while the
    // merger is behind moves on to its reserve, whose pages it touches as it goes, ready ring or not.
    constexpr int BURSTS = 400;
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    static int s_iRun = 0;
    for (auto _ : state)
    {
        const std::string folder = Folder() + "/together" + std::to_string(s_iRun++);
        std::filesystem::create_directories(folder);
        sK3_Side side = Make_K3("/K3.Sink=FileBin /K3.Dir=" + folder + FILE_LIMITS);
        if (!side.trace)
        {
            state.SkipWithError("no K3 channel");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        std::vector<CTimes> times(threads);
        std::vector<long> faults(threads, 0);
        std::atomic<uint32_t> ready{0};
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < threads; ++t)
        {
            workers.emplace_back([&, t] {
                ++ready;
                while (ready.load() < threads)
                {
                }
                rusage before{};
                getrusage(RUSAGE_THREAD, &before);
                int i = 0;
                for (int b = 0; b < BURSTS; ++b)
                {
                    const auto begin = std::chrono::steady_clock::now();
                    for (int k = 0; k < BURST; ++k, ++i)
                    {
                        K3_TRACE_INFO(side.trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25);
                    }
                    const uint64_t burst = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now() - begin).count());
                    // In tenths of a nanosecond per call.
                    times[t].Add(burst * 10 / BURST);
                    timespec pause{0, 100000};
                    nanosleep(&pause, nullptr);
                }
                rusage after{};
                getrusage(RUSAGE_THREAD, &after);
                faults[t] = after.ru_minflt - before.ru_minflt;
            });
        }
        for (std::thread& worker : workers)
        {
            worker.join();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        side.trace->Release();
        side.client->Release();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        CTimes all;
        double worst = 0;
        for (const CTimes& own : times)
        {
            all.Merge(own);
            worst = std::max(worst, own.Quantile(0.99) / 10);
        }
        state.counters["burst_p50_ns"] = all.Quantile(0.5) / 10;
        state.counters["burst_p99_ns"] = all.Quantile(0.99) / 10;
        state.counters["worst_thread_p99_ns"] = worst;
        double sum = 0;
        long most = 0;
        uint32_t faulted = 0;
        for (long own : faults)
        {
            sum += static_cast<double>(own);
            most = std::max(most, own);
            faulted += own > 64 ? 1 : 0;
        }
        state.counters["faults_per_thread"] = sum / threads;
        state.counters["faults_max"] = static_cast<double>(most);
        state.counters["threads_faulted"] = faulted;
    }
}

void BM_Spdlog_Async_File_Call_Times(benchmark::State& state)
{
    spdlog::logger* logger = Spdlog_File();
    Call_Times(
        state,
        [logger](int i) {
            logger->info("value {} of {}: {}", i, 1000, i * 0.25);
            return true;
        },
        [] { return uint64_t(Spdlog_File_Pool()->overrun_counter()); });
}

uint64_t Process_Cpu_Ns()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// A program that logs now and then: each iteration is a burst of 20 calls, then 100 us asleep (about 100 k calls a
// second from one thread). Reports the processor the whole process spends ("cores_all"), the callers' part
// ("cores_callers") and the rest, the library's threads ("cores_library"), of which the mergers' ("cores_merger")
// and the file writers' and syncers' ("cores_writer"), each in cores over the wall time, beside the calls per
// second, the cost of a call in the burst and the refused share.
template <typename Call>
void Low_Duty(benchmark::State& state, Call call, const std::function<uint64_t()>& refused)
{
    constexpr int BURST = 20;
    static std::atomic<uint64_t> s_qwCallers_Cpu{0};
    static uint64_t s_qwProcess_Cpu = 0;
    static uint64_t s_qwRefused = 0;
    static sLibrary_Cpu s_sLibrary;
    static std::chrono::steady_clock::time_point s_cStart;
    if (state.thread_index() == 0)
    {
        s_qwCallers_Cpu = 0;
        s_qwRefused = refused();
        s_sLibrary = sLibrary_Cpu{};
        s_qwProcess_Cpu = Process_Cpu_Ns();
        s_cStart = std::chrono::steady_clock::now();
    }
    const uint64_t own = Thread_Cpu_Ns();
    int i = 0;
    uint64_t burst_ns = 0;
    uint64_t first_ticks = 0;
    // Every burst's cost per call, in tenths of a nanosecond.
    CTimes burst_times;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        // The first call after the sleep is also timed alone (by the counter, the cheaper read): what waking costs.
        const uint64_t first = __rdtsc();
        call(i++);
        first_ticks += __rdtsc() - first;
        for (int k = 1; k < BURST; ++k)
        {
            call(i++);
        }
        const uint64_t burst = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - start).count());
        burst_ns += burst;
        burst_times.Add(burst * 10 / BURST);
        timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    s_qwCallers_Cpu += Thread_Cpu_Ns() - own;
    const double calls = static_cast<double>(state.iterations()) * BURST;
    state.counters["burst_call_ns"] =
        benchmark::Counter(calls > 0 ? static_cast<double>(burst_ns) / calls : 0, benchmark::Counter::kAvgThreads);
    // The spread over the bursts of each thread, averaged over the threads.
    state.counters["burst_p50_ns"] =
        benchmark::Counter(burst_times.Quantile(0.5) / 10, benchmark::Counter::kAvgThreads);
    state.counters["burst_p99_ns"] =
        benchmark::Counter(burst_times.Quantile(0.99) / 10, benchmark::Counter::kAvgThreads);
    const double bursts = static_cast<double>(state.iterations());
    state.counters["first_call_ns"] = benchmark::Counter(
        bursts > 0 ? static_cast<double>(first_ticks) * 1e9 / static_cast<double>(Tsc_Frequency()) / bursts : 0,
        benchmark::Counter::kAvgThreads);
    state.counters["calls_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    if (state.thread_index() == 0 && state.iterations() > 0)
    {
        // The other threads' processor time is in once they left the loop: the first thread waits for them here.
        timespec others{0, 5000000};
        nanosleep(&others, nullptr);
        const double wall =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - s_cStart).count();
        const double process = static_cast<double>(Process_Cpu_Ns() - s_qwProcess_Cpu);
        const double callers = static_cast<double>(s_qwCallers_Cpu.load());
        state.counters["cores_all"] = process / wall;
        state.counters["cores_callers"] = callers / wall;
        state.counters["cores_library"] = (process - callers) / wall;
        const sLibrary_Cpu library;
        state.counters["cores_merger"] = static_cast<double>(library.merger - s_sLibrary.merger) / wall;
        state.counters["cores_writer"] = static_cast<double>(library.writer - s_sLibrary.writer) / wall;
        state.counters["refused_%"] =
            100.0 * static_cast<double>(refused() - s_qwRefused) / (calls * state.threads());
    }
}

void BM_K3_Trace_File_Low_Duty(benchmark::State& state)
{
    IK3_Trace* trace = K3_File().trace;
    if (!trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    Low_Duty(
        state, [trace](int i) { K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25); },
        [] { return uint64_t(K3_Refused(K3_File().client)); });
}

// The floors at low duty: a clock read that follows a sleep finds less in the caches than one in a tight loop.
void BM_Clock_Default_Low_Duty(benchmark::State& state)
{
    Low_Duty(
        state,
        [](int) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            benchmark::DoNotOptimize(now);
        },
        [] { return uint64_t(0); });
}

void BM_Clock_Tsc_Low_Duty(benchmark::State& state)
{
    Low_Duty(state, [](int) { benchmark::DoNotOptimize(__rdtsc()); }, [] { return uint64_t(0); });
}

// The null sink at low duty: the same calls with no merger or writer to share lines with, so what a file sink's call
// pays beyond it is the hand-over's.
void BM_K3_Trace_Low_Duty(benchmark::State& state)
{
    IK3_Trace* trace = K3_Null().trace;
    if (!trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    Low_Duty(
        state, [trace](int i) { K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25); },
        [] { return uint64_t(K3_Refused(K3_Null().client)); });
}

// The same with the counter as the channel's clock.
void BM_K3_Trace_File_Tsc_Low_Duty(benchmark::State& state)
{
    IK3_Trace* trace = K3_File_Tsc().trace;
    if (!trace)
    {
        state.SkipWithError("no K3 channel");
        return;
    }
    Low_Duty(
        state, [trace](int i) { K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 1000, i * 0.25); },
        [] { return uint64_t(K3_Refused(K3_File_Tsc().client)); });
}

void BM_Spdlog_Async_File_Low_Duty(benchmark::State& state)
{
    spdlog::logger* logger = Spdlog_File();
    Low_Duty(
        state, [logger](int i) { logger->info("value {} of {}: {}", i, 1000, i * 0.25); },
        [] { return uint64_t(Spdlog_File_Pool()->overrun_counter()); });
}

BENCHMARK(BM_K3_Trace)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_Tsc)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_Clock_Default)->Repetitions(REPETITIONS);
BENCHMARK(BM_Clock_Tsc)->Repetitions(REPETITIONS);
BENCHMARK(BM_Clock_K3)->Repetitions(REPETITIONS);
// Low duty before the flat-out file cases: those leave gigabytes for the disk to write back, which takes the cores
// from whatever runs next.
BENCHMARK(BM_Clock_Default_Low_Duty)->UseRealTime()->MinTime(0.5)->Repetitions(REPETITIONS);
BENCHMARK(BM_Clock_Tsc_Low_Duty)->UseRealTime()->MinTime(0.5)->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_Low_Duty)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5)->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Low_Duty)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5)->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Tsc_Low_Duty)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5)
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async_File_Low_Duty)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5)
    ->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File)->ThreadRange(1, 8)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Tsc)->ThreadRange(1, 8)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async_File)->ThreadRange(1, 8)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Latency)->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async_File_Latency)->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Call_Times)->Threads(4)->Threads(8)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Call_Times_No_Pause)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_Spdlog_Async_File_Call_Times)->Threads(4)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_K3_Trace_File_Started_Together)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Repetitions(REPETITIONS);


// Keeps every repetition's figures, so the summary at the end compares medians.
class CRatio_Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
            {
                const std::string name = run.run_name.function_name + "/" + std::to_string(run.threads);
                sFigures& figures = m_cRuns[name];
                figures.real.push_back(run.GetAdjustedRealTime());
                figures.cpu.push_back(run.GetAdjustedCPUTime());
                for (const auto& counter : run.counters)
                {
                    figures.counters[counter.first].push_back(counter.second.value);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Print_Summary() const
    {
        printf("\nMedians; per thread and call: wall ns, processor ns; share of refused calls\n");
        const char* const names[] = {"BM_K3_Trace", "BM_K3_Trace_Tsc", "BM_Spdlog_Async", "BM_K3_Trace_File",
                                     "BM_K3_Trace_File_Tsc", "BM_Spdlog_Async_File"};
        for (const char* name : names)
        {
            for (int threads : {1, 2, 4, 8})
            {
                if (m_cRuns.find(std::string(name) + "/" + std::to_string(threads)) == m_cRuns.end())
                {
                    continue;
                }
                const std::string key = std::string(name) + "/" + std::to_string(threads);
                printf("  %-22s %d thread%s: %7.1f ns wall, %7.1f ns cpu, %6.2f%% refused (min %.1f, max %.1f ns cpu)",
                       name, threads, threads > 1 ? "s" : " ", Median(key, "thread_ns"), Median(key, "thread_cpu_ns"),
                       Median(key, "refused_%"), Extreme(key, "thread_cpu_ns", false),
                       Extreme(key, "thread_cpu_ns", true));
                if (Median(key, "merger_ns") > 0 || Median(key, "writer_ns") > 0)
                {
                    printf(", merger %.1f + writer %.1f ns cpu a call", Median(key, "merger_ns"),
                           Median(key, "writer_ns"));
                }
                printf("\n");
            }
        }
        const double clock = Median_Time("BM_Clock_Default/1");
        const double tsc = Median_Time("BM_Clock_Tsc/1");
        printf("  default clock read %.1f ns, time-stamp counter read %.1f ns; the channels' default clock %.1f ns%s, "
               "off the kernel clock by at most %.0f ticks of 100 ns\n",
               clock, tsc, Median_Time("BM_Clock_K3/1"), CCounter_Clock::Process() ? "" : " (the kernel's)",
               Median("BM_Clock_K3/1", "off_ticks"));
        // An aim counts only with no refused call: a refused call returns early and costs less than one kept.
        const auto verdict = [this](bool within, const char* run) {
            const double refused = Median(run, "refused_%");
            static char text[96];
            if (Median(run, "thread_cpu_ns") <= 0)
            {
                snprintf(text, sizeof(text), "not measured in this run");
            }
            else if (refused > 0)
            {
                snprintf(text, sizeof(text), "not met (%.2f%% of the calls refused)", refused);
            }
            else
            {
                snprintf(text, sizeof(text), "%s", within ? "met" : "not met");
            }
            return std::string(text);
        };
        const double file1 = Median("BM_K3_Trace_File/1", "thread_cpu_ns");
        const double file4 = Median("BM_K3_Trace_File/4", "thread_cpu_ns");
        const double tsc1 = Median("BM_K3_Trace_File_Tsc/1", "thread_cpu_ns");
        const double null1 = Median("BM_K3_Trace/1", "thread_cpu_ns");
        const double null4 = Median("BM_K3_Trace/4", "thread_cpu_ns");
        printf("Aim: file sink, 1 thread <= clock read + 25 ns: %.1f ns vs %.1f ns: %s\n", file1, clock + 25,
               verdict(file1 <= clock + 25, "BM_K3_Trace_File/1").c_str());
        printf("Aim: file sink with the counter as timer, 1 thread <= 40 ns: %.1f ns: %s\n", tsc1,
               verdict(tsc1 <= 40, "BM_K3_Trace_File_Tsc/1").c_str());
        printf("Aim: file sink, 4 threads <= 1.2 x 1 thread per thread: %.2f x: %s\n", file1 > 0 ? file4 / file1 : 0.0,
               verdict(file4 <= 1.2 * file1, "BM_K3_Trace_File/4").c_str());
        printf("Every call kept (null sink): 1 thread %.1f ns = clock read + %.1f ns; 4 threads %.1f ns per thread, "
               "%.2f x\n",
               null1, null1 - clock, null4, null1 > 0 ? null4 / null1 : 0.0);
        const double null_tsc1 = Median("BM_K3_Trace_Tsc/1", "thread_cpu_ns");
        printf("Every call kept (null sink), the counter as timer: 1 thread %.1f ns (<= 40 ns: %s)\n", null_tsc1,
               null_tsc1 > 0 && null_tsc1 <= 40 ? "yes" : "no");
        const double peer1 = Median("BM_Spdlog_Async_File/1", "thread_cpu_ns");
        const double peer4 = Median("BM_Spdlog_Async_File/4", "thread_cpu_ns");
        printf("K3 / spdlog async, file sinks, per thread cpu: 1 thread %.2f, 4 threads %.2f\n",
               peer1 > 0 ? file1 / peer1 : 0.0, peer4 > 0 ? file4 / peer4 : 0.0);
        printf("Low duty (bursts of 20 calls, 100 us asleep): cores in all = callers + library threads\n");
        for (const char* name :
             {"BM_K3_Trace_Low_Duty", "BM_K3_Trace_File_Low_Duty", "BM_K3_Trace_File_Tsc_Low_Duty",
              "BM_Spdlog_Async_File_Low_Duty"})
        {
            for (int threads : {1, 4})
            {
                const std::string key = std::string(name) + "/" + std::to_string(threads);
                printf("  %-30s %d thread%s: %8.0f calls/s, %6.1f ns a call in a burst [%.1f-%.1f], first call "
                       "%.1f ns, %.3f cores = %.3f + %.3f (merger %.4f, writer %.4f), %.2f%% refused\n",
                       name, threads, threads > 1 ? "s" : " ", Median(key, "calls_per_s"),
                       Median(key, "burst_call_ns"), Extreme(key, "burst_call_ns", false),
                       Extreme(key, "burst_call_ns", true), Median(key, "first_call_ns"), Median(key, "cores_all"),
                       Median(key, "cores_callers"),
                       Median(key, "cores_library"), Median(key, "cores_merger"), Median(key, "cores_writer"),
                       Median(key, "refused_%"));
            }
        }
        const auto low_duty = [this](const char* run, double aim, const char* what) {
            const double burst = Median(run, "burst_call_ns");
            const double refused = Median(run, "refused_%");
            printf("Aim: low duty, 1 thread, %s <= %.1f ns: %.1f ns: %s\n", what, aim, burst,
                   burst <= 0 ? "not measured in this run"
                   : refused > 0 ? "not met (calls refused)"
                   : burst <= aim ? "met" : "not met");
        };
        const double clock_idle = Median("BM_Clock_Default_Low_Duty/1", "burst_call_ns");
        const double tsc_idle = Median("BM_Clock_Tsc_Low_Duty/1", "burst_call_ns");
        printf("  at low duty: default clock read %.1f ns (first after the sleep %.1f ns), counter read %.1f ns "
               "(first %.1f ns)\n",
               clock_idle, Median("BM_Clock_Default_Low_Duty/1", "first_call_ns"), tsc_idle,
               Median("BM_Clock_Tsc_Low_Duty/1", "first_call_ns"));
        low_duty("BM_K3_Trace_File_Low_Duty/1", clock + 25, "file sink, clock read + 25 ns");
        low_duty("BM_K3_Trace_File_Tsc_Low_Duty/1", 40, "file sink with the counter as timer");
        const double duty = Median("BM_K3_Trace_File_Low_Duty/1", "cores_all");
        printf("Aim: low duty, 1 thread, <= 0.15 cores in all: %.3f: %s\n", duty,
               duty <= 0 ? "not measured in this run" : duty <= 0.15 ? "met" : "not met");
        Print_Tails();
    }

    // The tails: every burst at low duty, and every call flat out, beside the peer's in the same run.
    void Print_Tails() const
    {
        printf("Low duty, 1 thread, per call in a burst (medians of the repetitions, the worst p99 in brackets):\n");
        for (const char* name : {"BM_K3_Trace_File_Low_Duty/1", "BM_K3_Trace_File_Tsc_Low_Duty/1",
                                 "BM_Spdlog_Async_File_Low_Duty/1"})
        {
            const double p50 = Median(name, "burst_p50_ns");
            printf("  %-34s p50 %6.1f ns, p99 %7.1f ns [%.1f], mean %6.1f ns = %.2f x p50\n", name, p50,
                   Median(name, "burst_p99_ns"), Extreme(name, "burst_p99_ns", true), Median(name, "burst_call_ns"),
                   p50 > 0 ? Median(name, "burst_call_ns") / p50 : 0.0);
        }
        const double p50 = Median("BM_K3_Trace_File_Low_Duty/1", "burst_p50_ns");
        const double p99 = Median("BM_K3_Trace_File_Low_Duty/1", "burst_p99_ns");
        const double mean = Median("BM_K3_Trace_File_Low_Duty/1", "burst_call_ns");
        const double peer99 = Median("BM_Spdlog_Async_File_Low_Duty/1", "burst_p99_ns");
        const auto measured = [](double figure, bool within) {
            return figure <= 0 ? "not measured in this run" : within ? "met" : "not met";
        };
        printf("Aim: low duty, 1 thread, file sink, burst p99 <= 250 ns and <= 3 x the peer's (%.1f ns): %.1f ns: %s\n",
               peer99, p99, measured(p99, p99 <= 250 && (peer99 <= 0 || p99 <= 3 * peer99)));
        printf("Aim: low duty, 1 thread, file sink, mean <= 1.5 x median: %.1f vs %.1f ns: %s\n", mean, p50,
               measured(p50, mean <= 1.5 * p50));

        printf("Flat out, 1 thread, every call timed (medians of the repetitions, the worst in brackets):\n");
        for (const char* name : {"BM_K3_Trace_File_Latency/1", "BM_Spdlog_Async_File_Latency/1"})
        {
            printf("  %-34s p50 %5.0f ns, p99 %6.0f ns, p99.9 %7.0f ns [%.0f], max %9.0f ns [%.0f], %.4f%% refused\n",
                   name, Median(name, "median_ns"), Median(name, "p99_ns"), Median(name, "p99.9_ns"),
                   Extreme(name, "p99.9_ns", true), Median(name, "max_ns"), Extreme(name, "max_ns", true),
                   Median(name, "refused_%"));
        }
        const double worst = Extreme("BM_K3_Trace_File_Latency/1", "p99.9_ns", true);
        printf("Aim: flat out, 1 thread, file sink, p99.9 <= 1 us in every repetition: worst %.0f ns: %s\n", worst,
               measured(worst, worst <= 1000));

        printf("Flat out, 4 threads on the file sinks, every call timed (medians of the repetitions, the worst in "
               "brackets):\n");
        for (const char* name : {"BM_K3_Trace_File_Call_Times/4", "BM_K3_Trace_File_Call_Times_No_Pause/4",
                                 "BM_Spdlog_Async_File_Call_Times/4"})
        {
            printf("  %-39s kept: p50 %4.0f ns, p99.9 %7.0f ns, max %9.0f ns, %4.0f over 1 ms; refused: p99 %8.0f ns "
                   "[%.0f], max %9.0f ns [%.0f], %3.0f over 1 ms, %.4f%% [%.4f]\n",
                   name, Median(name, "p50_ns"), Median(name, "p99.9_ns"), Median(name, "max_ns"),
                   Median(name, "over_1ms"), Median(name, "refused_p99_ns"), Extreme(name, "refused_p99_ns", true),
                   Median(name, "refused_max_ns"), Extreme(name, "refused_max_ns", true),
                   Median(name, "refused_over_1ms"), Median(name, "refused_%"), Extreme(name, "refused_%", true));
        }
        const char* const run = "BM_K3_Trace_File_Call_Times/4";
        const double refused99 = Median(run, "refused_p99_ns");
        const double refused_max = Extreme(run, "refused_max_ns", true);
        const double share = Median(run, "refused_%");
        printf("Aim: 4 threads flat out, a refused call returns within 50 us at p99 and 1 ms at most, refusals <= "
               "0.5%%: p99 %.0f ns, longest %.0f ns, %.4f%%: %s\n",
               refused99, refused_max, share,
               Median(run, "p50_ns") <= 0 ? "not measured in this run"
               : refused99 <= 50000 && refused_max <= 1000000 && share <= 0.5 ? "met"
                                                                               : "not met");
        const char* const bare = "BM_K3_Trace_File_Call_Times_No_Pause/4";
        if (Median(bare, "p50_ns") > 0)
        {
            // Six busy threads on four cores: the scheduler holds a thread off its core for a time slice, in
            // whatever call it is, so the longest refused call is bounded by the machine, not by the pause.
            printf("  the same without the pause: longest refused call %.0f ns, longest kept %.0f ns, %.4f%% refused\n",
                   Extreme(bare, "refused_max_ns", true), Extreme(bare, "max_ns", true), Median(bare, "refused_%"));
        }
    }

private:
    struct sFigures
    {
        std::vector<double> real;
        std::vector<double> cpu;
        std::map<std::string, std::vector<double>> counters;
    };

    static double Median_Of(std::vector<double> values)
    {
        if (values.empty())
        {
            return 0;
        }
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    double Median(const std::string& name, const std::string& counter) const
    {
        const auto found = m_cRuns.find(name);
        if (found == m_cRuns.end())
        {
            return 0;
        }
        const auto values = found->second.counters.find(counter);
        return values == found->second.counters.end() ? 0 : Median_Of(values->second);
    }

    double Extreme(const std::string& name, const std::string& counter, bool largest) const
    {
        const auto found = m_cRuns.find(name);
        if (found == m_cRuns.end())
        {
            return 0;
        }
        const auto values = found->second.counters.find(counter);
        if (values == found->second.counters.end() || values->second.empty())
        {
            return 0;
        }
        return largest ? *std::max_element(values->second.begin(), values->second.end())
                       : *std::min_element(values->second.begin(), values->second.end());
    }

    double Median_Time(const std::string& name) const
    {
        const auto found = m_cRuns.find(name);
        return found == m_cRuns.end() ? 0 : Median_Of(found->second.real);
    }

    std::map<std::string, sFigures> m_cRuns;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatio_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print_Summary();
    benchmark::Shutdown();
    for (sK3_Side* side : {&K3_Null(), &K3_File(), &K3_File_Tsc()})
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

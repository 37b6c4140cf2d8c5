// Lines per second of the K3 text sink (console to /dev/null, rolling text file) beside spdlog's synchronous file
// logger writing the same message, in the same run. Each iteration logs a batch and includes the drain: the K3
// client is released (its worker has written every line and forced the file to the disk) and the spdlog logger
// flushed and its file forced to the disk the same way, so both sides end at the same point. The "same line" pair
// prints the same fields on both sides (time to the microsecond, the channel or logger name, the level, the
// message), about as long; the default K3 layout carries more fields and is measured too.
#include "K3Client.h"
#include "K3Trace.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr int LINES = 100000;

std::string Temp_Folder()
{
    char name[] = "/tmp/zelmar_bench_XXXXXX";
    return mkdtemp(name) ? name : "/tmp";
}

// Points standard output at /dev/null while it lives, so the console back-end's writes cost what a terminal-less
// program pays, without drowning the report.
class CQuietStdout
{
public:
    CQuietStdout()
    {
        fflush(stdout);
        m_iSaved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~CQuietStdout()
    {
        fflush(stdout);
        dup2(m_iSaved, 1);
        close(m_iSaved);
    }

private:
    int m_iSaved;
};

void Log_Through_K3(benchmark::State& state, const std::string& options)
{
    for (auto _ : state)
    {
        IK3_Client* client = K3_Create_Client(options.c_str());
        IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
        if (!trace)
        {
            state.SkipWithError("no K3 client");
            return;
        }
        void* module = nullptr;
        trace->Register_Module("Core", &module);
        trace->Register_Thread("Main", 0);
        for (int i = 0; i < LINES; ++i)
        {
            K3_TRACE_INFO(trace, module, "request %d served in %s", i, "fast");
        }
        trace->Release();
        client->Release();
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}

void BM_K3_Console(benchmark::State& state)
{
    CQuietStdout quiet;
    Log_Through_K3(state, "/K3.Sink=Console");
}

void BM_K3_File(benchmark::State& state)
{
    const std::string folder = Temp_Folder();
    Log_Through_K3(state, "/K3.Sink=FileTxt /K3.Dir=" + folder);
    std::filesystem::remove_all(folder);
}

void BM_K3_File_Same_Line(benchmark::State& state)
{
    const std::string folder = Temp_Folder();
    Log_Through_K3(state, "/K3.Sink=FileTxt /K3.Dir=" + folder + " \"/K3.Format=[%tf] [%cn] [%lv] %ms\"");
    std::filesystem::remove_all(folder);
}

void Spdlog_File_Sync(benchmark::State& state, const char* pattern)
{
    const std::string folder = Temp_Folder();
    int run = 0;
    for (auto _ : state)
    {
        const std::string name = "bench" + std::to_string(run);
        auto logger = spdlog::basic_logger_st(name, folder + "/" + name + ".txt");
        if (pattern)
        {
            logger->set_pattern(pattern);
        }
        ++run;
        for (int i = 0; i < LINES; ++i)
        {
            logger->info("request {} served in {}", i, "fast");
        }
        logger->flush();
        spdlog::drop(logger->name());
        logger.reset();
        const int file = open((folder + "/" + name + ".txt").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0 || fsync(file) != 0)
        {
            state.SkipWithError("peer log not synced");
        }
        if (file >= 0)
        {
            close(file);
        }
    }
    state.SetItemsProcessed(state.iterations() * LINES);
    std::filesystem::remove_all(folder);
}

void BM_Spdlog_File_Sync(benchmark::State& state)
{
    Spdlog_File_Sync(state, nullptr);
}

void BM_Spdlog_File_Sync_Same_Line(benchmark::State& state)
{
    Spdlog_File_Sync(state, "[%d.%m.%Y %H:%M:%S.%f] [%n] [%l] %v");
}

// The console report, then K3's lines per second as a multiple of spdlog's, from the medians of the repetitions.
class CRatio_Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            auto rate = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end())
            {
                m_cRates[run.run_name.function_name].push_back(rate->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Print_Ratios()
    {
        const char* const pairs[][2] = {{"BM_K3_File", "BM_Spdlog_File_Sync"},
                                        {"BM_K3_File_Same_Line", "BM_Spdlog_File_Sync_Same_Line"}};
        for (const auto& pair : pairs)
        {
            const double k3 = Median(pair[0]);
            const double peer = Median(pair[1]);
            if (k3 > 0 && peer > 0)
            {
                printf("%s / %s: %.3f (%.3f M vs %.3f M lines/s, medians)\n", pair[0], pair[1], k3 / peer, k3 / 1e6,
                       peer / 1e6);
            }
        }
    }

private:
    double Median(const std::string& name)
    {
        std::vector<double>& values = m_cRates[name];
        if (values.empty())
        {
            return 0;
        }
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    std::map<std::string, std::vector<double>> m_cRates;
};

} // namespace

BENCHMARK(BM_K3_Console)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_K3_File)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_K3_File_Same_Line)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Spdlog_File_Sync)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Spdlog_File_Sync_Same_Line)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatio_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print_Ratios();
    benchmark::Shutdown();
    return 0;
}

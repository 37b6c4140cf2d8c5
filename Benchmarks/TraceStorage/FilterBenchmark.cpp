// Filtering a stored trace stream of ten million records through the reader's Set_Filter with the trace viewer's
// match expressions (a substring and a regular expression on the message), and exporting the matches to a stream
// file, beside grep counting the same matches in a text file of the same records' messages, run as a child
// process in the same run (grep -ci for the substring, grep -ciE for the expression). Every figure checks that
// both sides found the same number of records. ZELMAR_FILTER_RECORDS sets another count.
//
// Then the viewer's search to the far end (a text only the last record holds), on one thread and with helper
// threads reading through readers of their own, beside grep -m1 finding the same line; and the viewer's CSV export
// of every record, on one thread and with helpers (the files compared byte for byte), beside awk writing a CSV line
// per message and, as the floor, the same CSV bytes written from memory and flushed to the disk.
#include "TraceReader.h"
#include "TraceStream.h"

#include "Export.h"
#include "Find.h"
#include "K3Trace.h"
#include "Predicate_Trace.h"
#include "RecordingSink.h"

#include <benchmark/benchmark.h>

#include <QObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

uint64_t Records()
{
    const char* given = std::getenv("ZELMAR_FILTER_RECORDS");
    const uint64_t count = given ? std::strtoull(given, nullptr, 10) : 0;
    return count ? count : 10000000;
}

uint64_t g_qwTimer = 1000;
uint64_t Timer(void*)
{
    return g_qwTimer += 13;
}

const char* const CLIENTS[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};

// The status of request i: mostly 200, now and then a 50x or a 404.
int Status(uint64_t i)
{
    const uint64_t mixed = (i * 2654435761u) % 1000;
    return mixed < 23 ? 500 + static_cast<int>(mixed % 10) : (mixed < 60 ? 404 : 200);
}

// One stored stream for the whole run, written by the real K3 trace channel, and the text file of its messages.
struct sStream
{
    std::string sFolder;
    std::string sText;
    std::shared_ptr<CTraceStream> pStream;

    sStream()
    {
        char name[] = "/tmp/zelmar_filter_XXXXXX";
        sFolder = mkdtemp(name) ? name : "/tmp";
        sText = sFolder + "/messages.txt";
        Tz::stStreamInfo info{};
        info.sType = Tz::GUID_STREAM_TRACE;
        strcpy(info.pProcessName, "bench");
        strcpy(info.pStreamName, "Requests");
        std::string error;
        pStream = CTraceStream::Create(sFolder, info, 1, error);
        if (!pStream)
        {
            fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        CRecordingSink* sink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        IK3_Trace* trace = K3_Create_Trace(sink, "Requests", &conf);
        void* module = nullptr;
        trace->Register_Module("Server", &module);
        trace->Register_Thread("Worker", 0);
        FILE* text = fopen(sText.c_str(), "w");
        const uint64_t count = Records();
        char line[256];
        for (uint64_t i = 0; i < count; ++i)
        {
            const int status = Status(i);
            const char* client = CLIENTS[i % 7];
            const double ms = static_cast<double>(i % 9973) * 0.125;
            const auto level = status >= 500 ? EK3TRACE_LEVEL_ERROR : EK3TRACE_LEVEL_INFO;
            trace->Trace(0, level, module, 42, "/src/server/handler.cpp", "Answer",
                         "request %llu from %s: status %d, %.3f ms", static_cast<unsigned long long>(i), client,
                         status, ms);
            if (text)
            {
                const int length = snprintf(line, sizeof(line), "request %llu from %s: status %d, %.3f ms\n",
                                            static_cast<unsigned long long>(i), client, status, ms);
                fwrite(line, 1, static_cast<size_t>(length), text);
            }
            if (i % 65536 == 65535 || i + 1 == count)
            {
                Store(sink->Bytes(0));
                sink->Clear();
            }
        }
        if (text)
        {
            fclose(text);
        }
        trace->Release();
        sink->Release();
        pStream->Finish(true);
    }
    ~sStream()
    {
        pStream.reset();
        std::error_code ignored;
        std::filesystem::remove_all(sFolder, ignored);
    }

    void Store(const std::vector<uint8_t>& bytes)
    {
        for (size_t at = 0; at + 4 <= bytes.size();)
        {
            uint32_t header = 0;
            memcpy(&header, &bytes[at], 4);
            const uint32_t size = header >> 10;
            if (size < 4 || at + size > bytes.size())
            {
                break;
            }
            pStream->Write(&bytes[at], size);
            at += size;
        }
    }
};

sStream& Stream()
{
    static sStream stream;
    return stream;
}

// Runs a program with the arguments and the text file as a child process, its output into `output`; false when it
// could not run or failed.
bool Run_Child(const char* program, const std::vector<std::string>& arguments, const std::string& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(Stream().sText);
    std::vector<char*> argv;
    for (std::string& argument : all)
    {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

// Runs grep with the arguments on the text file as a child process; its count, or -1.
long long Grep(const std::vector<std::string>& arguments)
{
    const std::string output = Stream().sFolder + "/grep.out";
    if (!Run_Child("grep", arguments, output))
    {
        return -1;
    }
    long long count = -1;
    if (FILE* file = fopen(output.c_str(), "r"))
    {
        if (fscanf(file, "%lld", &count) != 1)
        {
            count = -1;
        }
        fclose(file);
    }
    return count;
}

bool Filter_Done(Tz::ITraceReader* reader)
{
    uint32_t percent = 0;
    return reader->Get_Filter_Status(&percent) == 0 && percent == 100;
}

double Cpu_Seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The processor time of every thread of the last filter, for the rate per core whatever else runs meanwhile.
double g_dbFilterCpu = 0;

// Filters the stream with expression (into a view, or into a stream file at path); the records accepted, or -1.
long long Filter(const char* expression, const char* path, double& seconds)
{
    sStream& stream = Stream();
    CPr_Trace* predicate = new CPr_Trace();
    if (!predicate->Set_Predicate(expression))
    {
        predicate->Release();
        return -1;
    }
    Tz::ITraceReader* base = nullptr;
    void* out = nullptr;
    sTraceViews::Query(stream.pStream, Tz::eTraceReader, out);
    base = static_cast<Tz::ITraceReader*>(out);
    Tz::ITraceReader* view = nullptr;
    const double cpu = Cpu_Seconds();
    const auto start = std::chrono::steady_clock::now();
    long long count = -1;
    if (base->Set_Filter(predicate, path, path ? nullptr : &view) == 0)
    {
        while (!Filter_Done(base))
        {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_dbFilterCpu = Cpu_Seconds() - cpu;
        uint64_t accepted = 0;
        if (view)
        {
            view->Get_Count(&accepted);
            view->Release();
        }
        else
        {
            std::string error;
            bool ours = false;
            auto exported = CTraceStream::Open(path, 1, error, ours);
            accepted = exported ? exported->Count() : 0;
        }
        count = static_cast<long long>(accepted);
        base->Clr_Filter(1);
    }
    base->Release();
    predicate->Release();
    return count;
}

// The matches of the substring filter, counted once by the storage and compared with grep's count.
long long g_llSubstring = -2;
long long g_llRegex = -2;

void Report(benchmark::State& state, long long count, long long expected)
{
    if (count < 0)
    {
        state.SkipWithError("could not run");
        return;
    }
    if (expected >= 0 && count != expected)
    {
        state.SkipWithError(("counts differ: " + std::to_string(count) + " and " + std::to_string(expected)).c_str());
        return;
    }
    state.counters["matches"] = static_cast<double>(count);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

void BM_GrepSubstring(benchmark::State& state)
{
    long long count = -1;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        count = Grep({"-ci", "STATUS 503"});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    g_llSubstring = count;
    Report(state, count, -1);
}

void BM_FilterSubstring(benchmark::State& state)
{
    long long count = -1;
    for (auto _ : state)
    {
        double seconds = 0;
        count = Filter("$Text$ << \"status 503\"", nullptr, seconds);
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = g_dbFilterCpu;
    }
    Report(state, count, g_llSubstring);
}

void BM_GrepRegex(benchmark::State& state)
{
    long long count = -1;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        count = Grep({"-ciE", ".*status 50[0-9], .*"});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    g_llRegex = count;
    Report(state, count, -1);
}

void BM_FilterRegex(benchmark::State& state)
{
    long long count = -1;
    for (auto _ : state)
    {
        double seconds = 0;
        count = Filter("$Text$ r= \".*status 50[0-9], .*\"", nullptr, seconds);
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = g_dbFilterCpu;
    }
    Report(state, count, g_llRegex);
}

// The regex matches written to a stream file through the reader's filter (the viewer's export to a stream file).
void BM_ExportRegexToStreamFile(benchmark::State& state)
{
    long long count = -1;
    const std::string path = Stream().sFolder + "/export.k3t";
    for (auto _ : state)
    {
        double seconds = 0;
        count = Filter("$Text$ r= \".*status 50[0-9], .*\"", path.c_str(), seconds);
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = g_dbFilterCpu;
        unlink(path.c_str());
    }
    Report(state, count, g_llRegex);
}

// ---------------------------------------------------------------------------------------------------------------
// Search to the far end and CSV export, as the trace viewer runs them.

// The stream's base reader and the opener of readers of their own, as the viewer holds them.
struct sViewerReaders
{
    Tz::ITraceReader* pBase = nullptr;
    Tz::ITraceReaders* pOwn = nullptr;

    sViewerReaders()
    {
        void* out = nullptr;
        sTraceViews::Query(Stream().pStream, Tz::eTraceReader, out);
        pBase = static_cast<Tz::ITraceReader*>(out);
        out = nullptr;
        sTraceViews::Query(Stream().pStream, Tz::eTraceReaders, out);
        pOwn = static_cast<Tz::ITraceReaders*>(out);
    }
    ~sViewerReaders()
    {
        pOwn->Release();
        pBase->Release();
    }
};

// The text only the last record holds.
std::string Last_Text()
{
    return "request " + std::to_string(Records() - 1) + " from";
}

void BM_GrepFirstAtTheEnd(benchmark::State& state)
{
    long long count = -1;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        count = Grep({"-c", "-m1", Last_Text()});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    Report(state, count, 1);
}

// Searches forward from the first record for the last record's text; the index found, or -1.
long long Search(Tz::ITraceReaders* readers, double& seconds)
{
    sViewerReaders viewer;
    CPr_Trace* predicate = new CPr_Trace();
    predicate->Set_Predicate(("$Text$ << \"" + Last_Text() + "\"").c_str());
    CFind find;
    long long found = -1;
    QObject receiver;
    QObject::connect(&find, &CFind::SIG_Finded, &receiver,
                     [&](quint64 index) { found = static_cast<long long>(index); });
    const double cpu = Cpu_Seconds();
    const auto start = std::chrono::steady_clock::now();
    find.Initialize(predicate, viewer.pBase, 1, 0, readers ? viewer.pOwn : nullptr);
    find.SLT_Find();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_dbFilterCpu = Cpu_Seconds() - cpu;
    predicate->Release();
    return found;
}

void Search_Benchmark(benchmark::State& state, bool helpers)
{
    long long found = -1;
    for (auto _ : state)
    {
        double seconds = 0;
        sViewerReaders viewer;
        found = Search(helpers ? viewer.pOwn : nullptr, seconds);
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = g_dbFilterCpu;
    }
    if (found != static_cast<long long>(Records() - 1))
    {
        state.SkipWithError(("found " + std::to_string(found)).c_str());
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

void BM_SearchToTheEndOneThread(benchmark::State& state)
{
    Search_Benchmark(state, false);
}

void BM_SearchToTheEndWithHelpers(benchmark::State& state)
{
    Search_Benchmark(state, true);
}

uint64_t File_Size(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

bool Same_Files(const std::string& left, const std::string& right)
{
    FILE* a = fopen(left.c_str(), "rb");
    FILE* b = fopen(right.c_str(), "rb");
    bool same = a && b;
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (same)
    {
        const size_t n = fread(x.data(), 1, x.size(), a);
        const size_t m = fread(y.data(), 1, y.size(), b);
        same = n == m && memcmp(x.data(), y.data(), n) == 0;
        if (n == 0)
        {
            break;
        }
    }
    if (a)
    {
        fclose(a);
    }
    if (b)
    {
        fclose(b);
    }
    return same;
}

// The one-thread export, kept for the byte comparison and for the floor.
std::string Csv_Path()
{
    return Stream().sFolder + "/one-thread.csv";
}

// Exports every record to path with all columns; the export's code, or -1.
int Export_Csv(bool helpers, const std::string& path, double& seconds)
{
    sViewerReaders viewer;
    uint32_t all[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, all);
    CExport worker;
    int code = -1;
    QObject receiver;
    QObject::connect(&worker, &CExport::SIG_Close, &receiver, [&](bool, quint8 result) { code = result; });
    const double cpu = Cpu_Seconds();
    const auto start = std::chrono::steady_clock::now();
    worker.Initialize(Tz::TICKS_1601_TO_1970 + 1700000000ull * 10000000ull, nullptr, all, viewer.pBase, path.c_str(),
                      CExport::eFormatCsv, helpers ? viewer.pOwn : nullptr);
    worker.SLT_Export_Csv();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_dbFilterCpu = Cpu_Seconds() - cpu;
    return code;
}

void Csv_Benchmark(benchmark::State& state, bool helpers)
{
    const std::string path = helpers ? Stream().sFolder + "/helpers.csv" : Csv_Path();
    double seconds = 0;
    if (helpers && File_Size(Csv_Path()) == 0)
    {
        // The one-thread file to compare with, when its own benchmark was not chosen.
        Export_Csv(false, Csv_Path(), seconds);
    }
    int code = -1;
    for (auto _ : state)
    {
        // Every run writes a new file, as the floor does: truncating the last one would be timed too.
        unlink(path.c_str());
        code = Export_Csv(helpers, path, seconds);
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = g_dbFilterCpu;
    }
    if (code != CExport::eCodeDone)
    {
        state.SkipWithError(("export ended with " + std::to_string(code)).c_str());
        return;
    }
    if (helpers)
    {
        const bool same = Same_Files(path, Csv_Path());
        unlink(path.c_str());
        if (!same)
        {
            state.SkipWithError("the files differ from the one-thread export's");
            return;
        }
    }
    state.counters["MB"] = static_cast<double>(File_Size(helpers ? Csv_Path() : path)) / 1e6;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

void BM_CsvExportOneThread(benchmark::State& state)
{
    Csv_Benchmark(state, false);
}

void BM_CsvExportWithHelpers(benchmark::State& state)
{
    Csv_Benchmark(state, true);
}

// awk turning every message into a CSV line (its number and its text quoted, quotes doubled).
void BM_AwkCsv(benchmark::State& state)
{
    const std::string output = Stream().sFolder + "/awk.csv";
    bool ran = false;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        ran = Run_Child("awk", {R"({ gsub(/"/, "\"\""); printf "%d;\"%s\";\r\n", NR - 1, $0 })"}, output);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["MB"] = static_cast<double>(File_Size(output)) / 1e6;
    unlink(output.c_str());
    if (!ran)
    {
        state.SkipWithError("awk could not run");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

// The floor: the one-thread export's bytes, already in memory, written in the export's blocks and flushed.
void BM_CsvWriteFloor(benchmark::State& state)
{
    std::vector<char> bytes(File_Size(Csv_Path()));
    FILE* file = fopen(Csv_Path().c_str(), "rb");
    const bool read = file && fread(bytes.data(), 1, bytes.size(), file) == bytes.size() && !bytes.empty();
    if (file)
    {
        fclose(file);
    }
    if (!read)
    {
        state.SkipWithError("no export to write again");
        return;
    }
    const std::string path = Stream().sFolder + "/floor.csv";
    bool written = true;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (size_t at = 0; fd >= 0 && at < bytes.size() && written;)
        {
            const size_t block = std::min<size_t>(CExport::FLUSH_LEVEL + 1, bytes.size() - at);
            const ssize_t done = write(fd, bytes.data() + at, block);
            written = done > 0;
            at += done > 0 ? static_cast<size_t>(done) : 0;
        }
        written = written && fd >= 0 && fsync(fd) == 0;
        if (fd >= 0)
        {
            close(fd);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        unlink(path.c_str());
    }
    if (!written)
    {
        state.SkipWithError("could not write");
        return;
    }
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

} // namespace

BENCHMARK(BM_GrepSubstring)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FilterSubstring)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FilterRegex)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ExportRegexToStreamFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_GrepFirstAtTheEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_SearchToTheEndOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_SearchToTheEndWithHelpers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_CsvExportOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_CsvExportWithHelpers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_CsvWriteFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_AwkCsv)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();

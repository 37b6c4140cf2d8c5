// Importing K3 log files: ten million trace records and ten million telemetry samples, each written once by a real
// K3 client through its file sink, imported by the dump provider into the real trace and telemetry storage plug-ins
// (stored and counted, nothing lost), beside a plain block-wise read of the same file (the floor: what the disk and
// the kernel cost alone). ZELMAR_IMPORT_RECORDS sets another count.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DumpProvider.h"
#include "K3.h"
#include "Property.h"
#include "RepeatedFailure.h"
#include "Support/K3File/K3dReader.h"
#include "Support/StoragePlugin.h"
#include "Support/TempFolder.h"

namespace
{
// Any value that parses to zero falls back to ten million records, whether the variable is unset,
// not a number or "0"; for example "abc" gives zero from strtoull and so ten million.
uint64_t Count()
{
    const char* given = std::getenv("ZELMAR_IMPORT_RECORDS");
    const uint64_t count = given ? std::strtoull(given, nullptr, 10) : 0;
    return count ? count : 10000000;
}

// A core that keeps trace streams in the trace storage and telemetry streams in the telemetry storage, and counts
// what they hold.
class CImportCore final : public Tz::ICore
{
public:
    // Both storage plug-ins are loaded with the same folder, so one temporary folder holds
    // everything an import stores.
    explicit CImportCore(const std::string& folder)
        : m_trace(TRACE_STORAGE_PLUGIN, "Storage: K3 Trace", folder)
        , m_telemetry(TELEMETRY_STORAGE_PLUGIN, "Storage: K3 Telemetry v2", folder)
    {
    }
    // Each reader here holds the reference taken in Register_New_Stream, so this gives back
    // exactly those references.
    ~CImportCore()
    {
        for (Tz::IStorageReader* reader : m_readers)
        {
            reader->Release();
        }
    }
    bool Ready() const { return m_trace.Ready() && m_telemetry.Ready(); }
    // Every interface request is answered with this object, and the reference calls return fixed
    // values without ever deleting it: its lifetime is the scope that declares it.
    int32_t Query_Interface(Tz::eInterface, void*& out) override
    {
        out = this;
        return Tz::eOk;
    }
    int32_t Add_Ref() override { return 2; }
    int32_t Release() override { return 1; }
    int32_t Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage) override
    {
        // Only trace streams are told apart; every other stream type goes to the telemetry
        // storage.
        storage = Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TRACE) ? m_trace.Create(info) : m_telemetry.Create(info);
        return storage ? Tz::eOk : Tz::eNotDone;
    }
    int32_t Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx*) override
    {
        // The reference is taken before the reader is stored, and the lock is shared with Stored,
        // so counting never sees the list change underneath it.
        reader->Add_Ref();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_readers.push_back(reader);
        return Tz::eOk;
    }
    // Trace records and telemetry samples of every stream stored so far.
    uint64_t Stored()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        uint64_t stored = 0;
        for (Tz::IStorageReader* reader : m_readers)
        {
            void* out = nullptr;
            // A reader answering neither the trace nor the telemetry interface adds nothing; the
            // interface obtained is released right after its count is read.
            if (reader->Query_Interface(Tz::eTraceReader, out) == Tz::eOk && out)
            {
                auto* trace = static_cast<Tz::ITraceReader*>(out);
                uint64_t count = 0;
                trace->Get_Count(&count);
                trace->Release();
                stored += count;
            }
            else if (reader->Query_Interface(Tz::eTelemetryReader, out) == Tz::eOk && out)
            {
                auto* telemetry = static_cast<Tz::ITelemetryReader*>(out);
                Tz::stTelemetryInfo info{};
                telemetry->Get_Info(&info);
                telemetry->Release();
                stored += info.qwSamples;
            }
        }
        return stored;
    }

private:
    CStoragePlugin m_trace;
    CStoragePlugin m_telemetry;
    std::mutex m_mutex;
    std::vector<Tz::IStorageReader*> m_readers;
};

// The log file of count trace records (traces) or count samples of four counters, written once per run.
struct sLogFile
{
    CTempFolder folder;
    std::string path;
    uint64_t bytes = 0;

    // Any failure along the way leaves path empty, which the benchmarks report as "no log file"
    // instead of timing nothing.
    sLogFile(bool traces, uint64_t count)
    {
        const std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder.Path() + " /K3.Name=bench";
        IK3_Client* client = K3_Create_Client(options.c_str());
        if (!client)
        {
            return;
        }
        auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
        if (traces)
        {
            IK3_Trace* trace = K3_Create_Trace(client, "Bench", nullptr);
            for (uint64_t i = 0; trace && i < count; i++)
            {
                // A refused call waits 100 µs and is made again, so exactly count records reach
                // the file; the status runs from 200 to 599 as i goes round modulo 400.
                while (!K3_TRACE_INFO(trace, nullptr, "request %d answered with status %d, %s in %f ms",
                                      static_cast<int>(i), static_cast<int>(200 + i % 400), "bytes", i * 0.25))
                {
                    pause();
                }
            }
            if (trace)
            {
                trace->Release();
            }
        }
        else
        {
            IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Bench", nullptr);
            uint16_t ids[4] = {};
            const char* names[4] = {"Load", "Queue", "Latency", "Errors"};
            for (int c = 0; telemetry && c < 4; c++)
            {
                telemetry->Create(names[c], 0, 0, 1000, 900, 1, &ids[c]);
            }
            // Samples go round the four counters in turn, so with a count of 10, counters 0 and 1
            // get three samples each and counters 2 and 3 get two.
            for (uint64_t i = 0; telemetry && i < count; i++)
            {
                while (!telemetry->Add(ids[i % 4], static_cast<double>(i % 1000)))
                {
                    pause();
                }
            }
            if (telemetry)
            {
                telemetry->Release();
            }
        }
        client->Release();
        // The files are listed only after the client is released; finding more or fewer than one
        // file leaves path empty.
        const auto files = K3Test::Log_Files(folder.Path());
        if (files.size() == 1)
        {
            path = files[0];
            bytes = std::filesystem::file_size(path);
        }
    }
};

sLogFile& Log_File(bool traces)
{
    // One file per kind is written on first use and kept for the whole program, shared by the
    // import and plain-read benchmarks; index 1 is traces, index 0 telemetry.
    static std::unique_ptr<sLogFile> files[2];
    auto& file = files[traces ? 1 : 0];
    if (!file)
    {
        file = std::make_unique<sLogFile>(traces, Count());
    }
    return *file;
}

void Import(benchmark::State& state, bool traces, CRepeatedFailure& failure)
{
    if (failure.Failed_Before(state))
    {
        return;
    }
    sLogFile& file = Log_File(traces);
    if (file.path.empty())
    {
        failure.Fail_Before_Loop(state, "no log file");
        return;
    }
    // A failed iteration lets the loop run out without work and is told after it: the library counts no
    // iterations in a repetition left early, and then finds its count differing from the other repetitions'.
    std::string why;
    for (auto _ : state)
    {
        if (!why.empty())
        {
            continue;
        }
        // Each iteration starts with a fresh folder, core and provider, so the stored count covers
        // this import alone.
        CTempFolder folder;
        CImportCore core(folder.Path());
        if (!core.Ready())
        {
            why = "no storage plug-ins";
            continue;
        }
        auto* provider = new CDumpProvider(&core, 64ull << 20);
        if (!provider->Start())
        {
            provider->Release();
            why = "no provider";
            continue;
        }
        uint64_t reserved = 0;
        // Only Import and Wait_Reports are timed; setting up storage and starting and releasing
        // the provider stay outside the measurement.
        const auto start = std::chrono::steady_clock::now();
        const bool queued = provider->Import(file.path.c_str(), &reserved) == Tz::eOk;
        const auto reports = provider->Wait_Reports();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        provider->Release();
        // Counting happens after the provider is released, while the core still holds the readers
        // it registered.
        const uint64_t stored = core.Stored();
        state.SetIterationTime(seconds);
        // A good import needs the call to be accepted, exactly one report, that report marked
        // whole, and every record stored; for example 9,999,999 stored gives "imported 9999999 of
        // 10000000".
        if (!queued || reports.size() != 1 || !reports[0].whole || stored != Count())
        {
            why = "imported " + std::to_string(stored) + " of " + std::to_string(Count());
            continue;
        }
        state.counters["frames"] = static_cast<double>(reports[0].frames);
    }
    if (!why.empty())
    {
        failure.Fail(state, why);
        return;
    }
    // With one iteration per repetition, each repetition reports Count() items and the file's size
    // in bytes.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Count()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}

// The floor: the same file read front to back in large blocks, every byte touched.
void Plain_Read(benchmark::State& state, bool traces, CRepeatedFailure& failure)
{
    if (failure.Failed_Before(state))
    {
        return;
    }
    sLogFile& file = Log_File(traces);
    if (file.path.empty())
    {
        failure.Fail_Before_Loop(state, "no log file");
        return;
    }
    // The 4 MiB buffer is allocated once and reused by every iteration.
    std::vector<uint8_t> block(4u << 20);
    bool shortRead = false;
    for (auto _ : state)
    {
        if (shortRead)
        {
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t sum = 0;
        uint64_t total = 0;
        // The loop ends at end of file (0) or on an error (-1); a failed open skips it entirely,
        // leaving total at zero, which shows up as a short read.
        for (ssize_t got; fd >= 0 && (got = read(fd, block.data(), block.size())) > 0;)
        {
            // Reading one byte in each 64 makes the loop touch the data; DoNotOptimize on the sum
            // keeps the compiler from removing that work.
            for (ssize_t i = 0; i < got; i += 64)
            {
                sum += block[static_cast<size_t>(i)];
            }
            total += static_cast<uint64_t>(got);
        }
        if (fd >= 0)
        {
            close(fd);
        }
        benchmark::DoNotOptimize(sum);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Any total other than the size recorded when the file was written fails the benchmark
        // after the loop, for the same reason the import waits until then to report.
        shortRead = total != file.bytes;
    }
    if (shortRead)
    {
        failure.Fail(state, "short read");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Count()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}

void BM_PlainReadTraceFile(benchmark::State& state)
{
    // The failure record is static, so one failing repetition lets the later repetitions of this
    // benchmark return early through Failed_Before.
    static CRepeatedFailure failure;
    Plain_Read(state, true, failure);
}
void BM_ImportTraceFile(benchmark::State& state)
{
    static CRepeatedFailure failure;
    Import(state, true, failure);
}
void BM_PlainReadTelemetryFile(benchmark::State& state)
{
    static CRepeatedFailure failure;
    Plain_Read(state, false, failure);
}
void BM_ImportTelemetryFile(benchmark::State& state)
{
    static CRepeatedFailure failure;
    Import(state, false, failure);
}
} // namespace

// Manual time reports what SetIterationTime was given, so each of the three single-iteration
// repetitions excludes the one-time writing of the log file.
BENCHMARK(BM_PlainReadTraceFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ImportTraceFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PlainReadTelemetryFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ImportTelemetryFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();

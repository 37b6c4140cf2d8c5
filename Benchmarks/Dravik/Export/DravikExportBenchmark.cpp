// CSV rows per second: the export worker writing 10 M samples computed from their index (two counters, both
// exported) to /dev/null, beside a plain loop that reads the same samples from the same reader and writes the same
// bytes with snprintf and large writes, in the same run.
#include "CSV_Export.h"

#include "TelemetryReader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace
{

// Every iteration exports all ten million samples, and items processed is iterations times this.
constexpr uint64_t SAMPLES = 10000000;
// Writing to /dev/null leaves the formatting and the write calls to be measured rather than a
// disk.
const char* const TARGET = "/dev/null";

class CComputedReader : public CFakeTelemetryReader
{
protected:
    uint64_t Stored_Count() override { return SAMPLES; }
    // Each sample follows from its index: the id alternates 0 and 1 and the value cycles through
    // (index % 1000) / 8; index 1003 gives time 100300, value 0.375, id 1.
    void Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index * 100;
        sample.dbValue = static_cast<double>(index % 1000) / 8.0;
        sample.wID = static_cast<uint16_t>(index % 2);
    }
};

// Built on the first call (a function-local static is initialised once, even across threads) and
// shared by both benchmarks, with counters 0 and 1 named as in the plain loop's header.
CComputedReader* Reader()
{
    static CComputedReader* reader = [] {
        CComputedReader* made = new CComputedReader();
        for (uint16_t id = 0; id < 2; ++id)
        {
            CFakeTelemetryReader::sCounter counter;
            counter.name = id ? "Second" : "First";
            made->Describe_Counter(id, counter);
        }
        return made;
    }();
    return reader;
}

void BM_CExport(benchmark::State& state)
{
    CExport exporter;
    bool failed = false;
    // Ors each close's failure flag in, so a failure in any iteration survives later successful
    // ones and skips the benchmark once, after the loop.
    QObject::connect(&exporter, &CExport::SIG_Close, [&](bool f, quint8) { failed = failed || f; });
    CVector<unsigned int> flags(128, 128, 0);
    *flags.Slot(0) = 1;
    *flags.Slot(1) = 1;
    for (auto _ : state)
    {
        exporter.Initialize(Reader(), TARGET, 0, ~0ull, &flags);
        exporter.SLT_Export();
    }
    if (failed)
    {
        state.SkipWithError("the export failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

void BM_Plain_Formatted_Writes(benchmark::State& state)
{
    std::unique_ptr<Tz::stTelemetrySample[]> samples(new Tz::stTelemetrySample[CExport::BATCH]);
    std::vector<char> text(CExport::BUFFER_SIZE);
    for (auto _ : state)
    {
        const int fd = open(TARGET, O_WRONLY);
        size_t used = 0;
        used += static_cast<size_t>(snprintf(text.data(), text.size(), "\xEF\xBB\xBF#;Time(100ns);First;Second;\r\n"));
        uint64_t index = 0;
        uint64_t line = 0;
        uint32_t read = 0;
        // Reads in batches of CExport::BATCH until the reader returns an error or hands out
        // nothing, advancing index by what was read.
        while (Reader()->Get_Samples(index, samples.get(), CExport::BATCH, &read) == 0 && read > 0)
        {
            for (uint32_t i = 0; i < read; ++i)
            {
                // Flushes before formatting a row rather than after, so the room left for each row
                // is more than BUFFER_SIZE minus WRITE_THRESHOLD.
                if (used >= CExport::WRITE_THRESHOLD)
                {
                    benchmark::DoNotOptimize(write(fd, text.data(), used));
                    used = 0;
                }
                const Tz::stTelemetrySample& sample = samples[i];
                used += static_cast<size_t>(snprintf(text.data() + used, text.size() - used,
                                                     sample.wID ? "%lld;%lld;;%f;\r\n" : "%lld;%lld;%f;;\r\n",
                                                     static_cast<long long>(line),
                                                     static_cast<long long>(sample.qwTime), sample.dbValue));
                ++line;
            }
            index += read;
        }
        // Writes what is left in the buffer after the last batch.
        benchmark::DoNotOptimize(write(fd, text.data(), used));
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

} // namespace

// One export per repetition, five repetitions, wall-clock time; only the aggregates over the five
// are reported.
BENCHMARK(BM_CExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_Plain_Formatted_Writes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK_MAIN();

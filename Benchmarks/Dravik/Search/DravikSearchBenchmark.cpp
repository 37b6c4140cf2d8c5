// Samples per second of a predicate search over 100 M samples, one counter in two, with a predicate that never
// holds, so every walk covers the whole stream. Beside it, in the same run and over the same reader: the bare read
// loop (4096 samples a call, nothing else) and the same search written by hand in C++.
#include "Predicate.h"
#include "VSearch.h"

#include "TelemetryReader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace
{

constexpr uint64_t SAMPLES = 100000000;
constexpr uint16_t COUNTER = 1;
const char* const PREDICATE = "( Value2 - Value1 ) > 100";

// Samples computed from their index: nothing is stored, whatever the stream's length.
class CComputedReader : public CFakeTelemetryReader
{
protected:
    uint64_t Stored_Count() override { return SAMPLES; }
    void Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index * 100;
        // Consecutive samples of the counter differ by 2, or fall back at the wrap: never by more than 100.
        sample.dbValue = static_cast<double>(index % 1000);
        sample.wID = (index % 2) ? COUNTER : 2;
    }
};

CComputedReader g_cReader;

void BM_Bare_Read_Loop(benchmark::State& state)
{
    std::unique_ptr<Tz::stTelemetrySample[]> buffer(new Tz::stTelemetrySample[CFind::BATCH]);
    for (auto _ : state)
    {
        uint64_t index = 1;
        uint64_t seen = 0;
        uint32_t read = 0;
        while (g_cReader.Get_Samples(index, buffer.get(), CFind::BATCH, &read) == 0 && read > 0)
        {
            seen += buffer[read - 1].wID;
            index += read;
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

void BM_Hand_Written_Search(benchmark::State& state)
{
    std::unique_ptr<Tz::stTelemetrySample[]> buffer(new Tz::stTelemetrySample[CFind::BATCH]);
    for (auto _ : state)
    {
        uint64_t index = 1;
        uint64_t fed = 0;
        int64_t value[3] = {};
        uint64_t hit = 0;
        uint32_t read = 0;
        while (!hit && g_cReader.Get_Samples(index, buffer.get(), CFind::BATCH, &read) == 0 && read > 0)
        {
            for (uint32_t i = 0; i < read; ++i)
            {
                if (buffer[i].wID != COUNTER)
                {
                    continue;
                }
                value[0] = value[1];
                value[1] = value[2];
                value[2] = CFind::To_Integer(buffer[i].dbValue);
                if (++fed >= 3 && value[2] - value[1] > 100)
                {
                    hit = index + i;
                    break;
                }
            }
            index += read;
        }
        benchmark::DoNotOptimize(hit);
        if (hit)
        {
            state.SkipWithError("the hand-written search found a hit");
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

void BM_CFind_Walk(benchmark::State& state)
{
    CPredicate predicate;
    if (!predicate.Validate(PREDICATE))
    {
        state.SkipWithError(predicate.Get_Error());
        return;
    }
    CFind find;
    bool found = false;
    QObject::connect(&find, &CFind::SIG_Finded, [&](quint64, quint64) { found = true; });
    for (auto _ : state)
    {
        find.Initialize(&g_cReader, &predicate, 0, COUNTER, 1);
        find.SLT_Find();
    }
    if (found)
    {
        state.SkipWithError("the search found a hit");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

} // namespace

BENCHMARK(BM_Bare_Read_Loop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Hand_Written_Search)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_CFind_Walk)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_MAIN();

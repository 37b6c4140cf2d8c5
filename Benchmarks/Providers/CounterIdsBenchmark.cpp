// What a telemetry stream's values cost the server by the ids of their counters: a made-up program (raw K3
// datagrams from this process) sends 400,000 values, 50 of each of 8,000 counter ids, to the network provider and
// the telemetry storage (the plug-in, loaded as the server loads it), undeclared or declared first. The ids are
// chosen to collide in a multiplicative hash, beside the same values of ids picked at random: the same records but
// for their ids, the same work. The figure is the process's CPU time from the first datagram until the storage
// took the last value (the sender's share the same for both), the median of the repetitions; the aim is the
// colliding ids within twice the random ones. Beside it, the id table's lookups alone for the same ids.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MadeUpProgram.h"
#include "NetProvider.h"
#include "Shared/IdTable.h"
#include "Support/StoragesCore.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace
{
constexpr uint32_t IDS = 8000;
constexpr uint32_t ROUNDS = 50;

CMadeUpProgram::eIds Kind(const benchmark::State& state)
{
    return state.range(0) ? CMadeUpProgram::eIds::eColliding : CMadeUpProgram::eIds::eRandom;
}

// The samples a telemetry stream's storage holds, 0 without one.
uint64_t Samples(Tz::IStorageReader* reader)
{
    void* telemetry = nullptr;
    if (!reader || reader->Query_Interface(Tz::eTelemetryReader, telemetry) != Tz::eOk || !telemetry)
    {
        return 0;
    }
    auto* samples = static_cast<Tz::ITelemetryReader*>(telemetry);
    Tz::stTelemetryInfo info{};
    const uint64_t count = samples->Get_Info(&info) == Tz::eOk ? info.qwSamples : 0;
    samples->Release();
    return count;
}

// Arguments: the ids (0 at random, 1 colliding) and whether the channel declares its counters first.
void BM_TelemetryValuesByCounterIds(benchmark::State& state)
{
    const std::vector<uint16_t> ids = CMadeUpProgram::Ids(Kind(state), IDS, 1);
    const bool declared = state.range(1) != 0;
    std::vector<uint8_t> records;
    CMadeUpProgram::Telemetry_Info(records, "Made up");
    for (uint32_t round = 0; round < ROUNDS; round++)
    {
        for (uint32_t i = 0; i < ids.size(); i++)
        {
            if (declared && round == 0)
            {
                CMadeUpProgram::Counter(records, ids[i], "c" + std::to_string(i));
            }
            CMadeUpProgram::Value(records, ids[i], static_cast<uint16_t>(round), i);
        }
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        auto folder = std::make_unique<CTempFolder>();
        auto core = std::make_unique<CStoragesCore>(TRACE_STORAGE_PLUGIN, TELEMETRY_STORAGE_PLUGIN, folder->Path());
        CNetProvider::sSettings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        auto* provider = new CNetProvider(core.get(), settings);
        bool ok = core->Ready() && provider->Start();
        auto program = std::make_unique<CMadeUpProgram>(provider->Get_Port(), 7000, 1);
        ok = ok && program->Greet();
        state.ResumeTiming();

        ok = ok && program->Send(0, records);
        ok = ok && Wait_For([&] { return core->Count() == 1; }, 60000);
        provider->Wait_Queue_Idle();

        state.PauseTiming();
        const uint64_t stored = Samples(core->Find("Made up").reader);
        program.reset();
        core->Drop();
        provider->Release();
        core.reset();
        folder.reset();
        state.ResumeTiming();
        if (!ok || stored != uint64_t{IDS} * ROUNDS)
        {
            state.SkipWithError("the values were not all stored");
            return;
        }
        state.counters["values"] = static_cast<double>(stored);
    }
}

// The id table alone: each of the ids made, then each found once a round, as the provider finds a value's counter.
void BM_IdTableFindByCounterIds(benchmark::State& state)
{
    const std::vector<uint16_t> ids = CMadeUpProgram::Ids(Kind(state), IDS, 1);
    for (auto _ : state)
    {
        CId_Table<uint64_t> table;
        for (uint16_t id : ids)
        {
            *table.Get(id) = id;
        }
        uint64_t sum = 0;
        for (uint32_t round = 0; round < ROUNDS; round++)
        {
            for (uint16_t id : ids)
            {
                sum += *table.Find(id);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * IDS * ROUNDS);
}
} // namespace

BENCHMARK(BM_TelemetryValuesByCounterIds)
    ->ArgNames({"colliding", "declared"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->MeasureProcessCPUTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdTableFindByCounterIds)
    ->ArgNames({"colliding"})
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Samples per second through an analysis script: 10 M samples computed from their index, read by the script worker
// and pushed one by one into a script that only counts them, beside the bare loop of the same Lua calls on a plain
// state (registry reference, two numbers, a protected call) in the same run.
#include "Script.h"

#include "TelemetryReader.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <thread>

namespace
{

constexpr uint64_t SAMPLES = 10000000;
// Every computed sample carries this id and the worker is started on the same counter, so each of
// the ten million samples is pushed to the script.
constexpr uint16_t COUNTER = 1;
// The script's count n is what the report returns, so a report equal to SAMPLES means every sample
// was pushed.
const char* const SCRIPT = "local n = 0\n"
                           "function K3_Telemetry_Push_Sample(time, value) n = n + 1 end\n"
                           "function K3_Telemetry_Get_Report() return n end\n";

class CComputedReader : public CFakeTelemetryReader
{
protected:
    uint64_t Stored_Count() override { return SAMPLES; }
    void Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index * 100;
        sample.dbValue = static_cast<double>(index % 1000);
        sample.wID = COUNTER;
    }
};

// One reader for all repetitions; it computes its samples and holds none.
CComputedReader g_cReader;

void BM_Script_Worker(benchmark::State& state)
{
    const QString done = QString::number(SAMPLES);
    for (auto _ : state)
    {
        CScript script(QString::fromUtf8(SCRIPT), nullptr);
        // Script creation and Init happen before the clock starts; a failure of either skips the
        // benchmark and returns.
        if (script.Get_Failed() || !script.Init(QStringLiteral("Counter"), 0, 1))
        {
            state.SkipWithError("the script did not start");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        CScriptThread worker(&g_cReader, COUNTER, nullptr, &script);
        // Polls the report every 2 ms until it reads 10000000, so each measured time can run up to
        // about 2 ms past the last push.
        while (worker.GetReport() != done)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

void BM_Bare_Lua_Calls(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, SCRIPT) != LUA_OK)
    {
        state.SkipWithError("the script did not load");
        lua_close(L);
        return;
    }
    lua_getglobal(L, "K3_Telemetry_Push_Sample");
    // luaL_ref pops the function and keeps it in the registry; each call pushes it back with
    // lua_rawgeti instead of a global lookup.
    const int push = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < SAMPLES; ++i)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, push);
            lua_pushnumber(L, static_cast<lua_Number>(i * 100));
            lua_pushnumber(L, static_cast<lua_Number>(i % 1000));
            // lua_pcall pops the function and both arguments and returns no results, so the stack
            // is the same size after every call; the arguments are the same time and value the
            // reader computes.
            if (lua_pcall(L, 2, 0, 0) != LUA_OK)
            {
                state.SkipWithError("a call failed");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    lua_close(L);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

} // namespace

// Manual time: each repetition reports only the span passed to SetIterationTime.
BENCHMARK(BM_Script_Worker)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_Bare_Lua_Calls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK_MAIN();

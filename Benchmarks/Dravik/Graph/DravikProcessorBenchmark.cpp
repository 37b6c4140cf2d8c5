// Samples per second that the telemetry viewer's processor condenses into 1,000 display points, for 4 and for 50
// enabled counters, beside the reader alone: the same reader handing out the same samples in the same batches of
// 64, with nothing condensed. The reader computes each sample from its index, so no sample array is held. Only
// the processor's passes are timed; the sleeps between them are its pacing and are taken out. The peak of live
// heap bytes during each run is reported too: it depends on points and counters, not on the number of samples.
#include "Processor.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace
{
std::atomic<int64_t> g_iLive{0};
std::atomic<int64_t> g_iPeak{0};

void* Track(void* block)
{
    if (block)
    {
        const int64_t live = g_iLive += static_cast<int64_t>(malloc_usable_size(block));
        int64_t       peak = g_iPeak.load();
        while (live > peak && !g_iPeak.compare_exchange_weak(peak, live))
        {
        }
    }
    return block;
}

void Untrack(void* block)
{
    if (block)
    {
        g_iLive -= static_cast<int64_t>(malloc_usable_size(block));
        free(block);
    }
}
} // namespace

void* operator new(size_t size)
{
    void* block = Track(malloc(size ? size : 1));
    if (!block)
    {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return Track(malloc(size ? size : 1));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return Track(malloc(size ? size : 1));
}
void operator delete(void* block) noexcept
{
    Untrack(block);
}
void operator delete[](void* block) noexcept
{
    Untrack(block);
}
void operator delete(void* block, size_t) noexcept
{
    Untrack(block);
}
void operator delete[](void* block, size_t) noexcept
{
    Untrack(block);
}

namespace
{
constexpr uint32_t POINTS = 1000;
constexpr uint8_t  FPS = 255;

// A stored stream of `count` samples, one tick apart, the counters taking turns; every sample is computed from its
// index, so the reader holds nothing and may be called from any thread.
class CGeneratedReader : public Tz::ITelemetryReader
{
public:
    CGeneratedReader(uint64_t count, uint16_t counters)
        : m_qwCount(count)
        , m_uCounters(counters)
    {
    }

    static void Make(uint64_t index, uint16_t counters, Tz::stTelemetrySample& sample)
    {
        sample.qwTime = index;
        sample.dbValue = static_cast<double>((index * 2654435761u) & 0xFFFF);
        sample.wID = static_cast<uint16_t>(index % counters);
    }

    int32_t Get_Info(Tz::stTelemetryInfo* info) override
    {
        info->wCounters = m_uCounters;
        info->qwDuration = m_qwCount ? m_qwCount - 1 : 0;
        info->qwSamples = m_qwCount;
        return 0;
    }
    int32_t  Get_Next_Counter(uint16_t*) override { return 2; }
    uint32_t Get_New_Counters_Count() override { return 0; }
    int32_t  Get_Counter(uint16_t, Tz::stTelemetryCounter* counter, uint32_t) override
    {
        counter->dbRangeMin = 0;
        counter->dbRangeMax = 65535;
        counter->dbAlarmMin = 0;
        counter->dbAlarmMax = 65535;
        return 0;
    }
    int32_t Get_Nearest_Index(uint64_t time, uint64_t* index) override
    {
        *index = time < m_qwCount ? time : m_qwCount;
        return 0;
    }
    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override
    {
        uint32_t read = 0;
        for (; read < capacity && first + read < m_qwCount; read++)
        {
            Make(first + read, m_uCounters, samples[read]);
        }
        *count = read;
        return 0;
    }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

private:
    uint64_t m_qwCount;
    uint16_t m_uCounters;
};

// Waits for the processor's first 100 % on its own thread and counts its passes (one progress report each).
struct sDone
{
    std::mutex              mutex;
    std::condition_variable changed;
    bool                    done = false;
    uint64_t                passes = 0;
    std::chrono::steady_clock::time_point end;
};

void BM_Processor_Condense(benchmark::State& state)
{
    const uint64_t samples = static_cast<uint64_t>(state.range(0));
    const uint16_t counters = static_cast<uint16_t>(state.range(1));
    const uint32_t period = 1000u / FPS;
    int64_t        peak = 0;
    for (auto _ : state)
    {
        CGeneratedReader reader(samples, counters);
        const int64_t    base = g_iLive.load();
        g_iPeak = base;
        {
            CProcessor processor;
            sDone      done;
            QObject::connect(&processor, &CProcessor::SIG_Progress, [&done](double progress) {
                std::lock_guard<std::mutex> guard(done.mutex);
                done.passes++;
                if (progress == 100.0 && !done.done)
                {
                    done.done = true;
                    done.end = std::chrono::steady_clock::now();
                    done.changed.notify_all();
                }
            });
            processor.Set_Max_FPS(FPS);
            processor.Set_Scale((samples + POINTS - 1) / POINTS);
            processor.Set_Points_Count(POINTS);
            for (uint16_t id = 0; id < counters; id++)
            {
                processor.Set_Counter_Enable(id, 1);
            }
            processor.Set_Position(0, ePosSourceUser);
            const auto start = std::chrono::steady_clock::now();
            processor.Initialize(nullptr, &reader, nullptr);
            std::unique_lock<std::mutex> guard(done.mutex);
            done.changed.wait(guard, [&] { return done.done; });
            const double elapsed = std::chrono::duration<double>(done.end - start).count();
            const double pacing = static_cast<double>(done.passes ? done.passes - 1 : 0) * period / 1000.0;
            state.SetIterationTime(elapsed > pacing ? elapsed - pacing : elapsed);
            guard.unlock();
            processor.UnInitialize();
        }
        peak = g_iPeak.load() - base;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

// The reader alone: the same samples in the same batches, each looked at once so that nothing is optimised away.
void BM_Reader_Alone(benchmark::State& state)
{
    const uint64_t samples = static_cast<uint64_t>(state.range(0));
    const uint16_t counters = static_cast<uint16_t>(state.range(1));
    for (auto _ : state)
    {
        CGeneratedReader      reader(samples, counters);
        Tz::stTelemetrySample batch[64];
        uint64_t              index = 0;
        double                sum = 0;
        const auto            start = std::chrono::steady_clock::now();
        for (;;)
        {
            uint32_t read = 0;
            reader.Get_Samples(index, batch, 64, &read);
            if (!read)
            {
                break;
            }
            for (uint32_t i = 0; i < read; i++)
            {
                sum += batch[i].dbValue;
            }
            index += read;
        }
        benchmark::DoNotOptimize(sum);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
}

void Arguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({1000000, 4})->Args({100000000, 4})->Args({1000000, 50})->Args({100000000, 50});
    benchmark->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
} // namespace

BENCHMARK(BM_Processor_Condense)->Apply(Arguments);
BENCHMARK(BM_Reader_Alone)->Apply(Arguments);

int main(int argc, char** argv)
{
    // The processor's thread runs a Qt event loop, which wants an application object.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

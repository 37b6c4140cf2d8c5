// Reading a stored telemetry stream: Get_Samples through all of a 100-million-sample stream in the capacities the
// telemetry viewer uses, beside the same number of samples copied from one plain array in memory (the floor of any
// reader that hands out copies), and Get_Nearest_Index at random times.
#include "TelemetryStream.h"

#include "K3Telemetry.h"
#include "RecordingSink.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t SAMPLES = 100000000;
constexpr uint64_t PEER_SAMPLES = 10000000;

uint64_t g_qwClock = 1000;
uint64_t Clock(void*)
{
    return g_qwClock;
}

struct sStream
{
    std::string sFolder;
    std::shared_ptr<CTelemetryStream> pStream;

    sStream()
    {
        char name[] = "/tmp/zelmar_bench_XXXXXX";
        sFolder = mkdtemp(name) ? name : "/tmp";
        CRecordingSink* sink = new CRecordingSink();
        stTelemetry_Conf conf{nullptr, 10000000, &Clock, nullptr, nullptr};
        IK3_Telemetry* telemetry = K3_Create_Telemetry(sink, "Bench", &conf);
        for (const char* counter : {"CPU", "Memory", "Queue", "Latency"})
        {
            uint16_t id = 0;
            telemetry->Create(counter, 0, 0, 100, 100, 1, &id);
        }
        g_qwClock = 2000;
        telemetry->Add(0, 1.0);
        std::vector<uint8_t> bytes = sink->Bytes(0);
        telemetry->Release();
        sink->Release();

        Tz::stStreamInfo info{};
        info.sType = Tz::GUID_STREAM_TELEMETRY;
        strcpy(info.pProcessName, "bench");
        strcpy(info.pStreamName, "Bench");
        std::string error;
        pStream = CTelemetryStream::Create(sFolder, info, 1, error);
        if (!pStream)
        {
            fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        std::vector<uint8_t> value;
        for (size_t at = 0; at + 4 <= bytes.size();)
        {
            uint32_t header = 0;
            memcpy(&header, &bytes[at], 4);
            const uint32_t size = header >> 10;
            if (((header >> 5) & 0x1F) == 2)
            {
                value.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
            }
            else
            {
                pStream->Write(&bytes[at], size);
            }
            at += size;
        }
        uint64_t timer = 10000;
        for (uint64_t i = 0; i < SAMPLES; ++i)
        {
            const uint16_t id = static_cast<uint16_t>(i & 3);
            const double sample = static_cast<double>(i % 1000);
            timer += 3;
            memcpy(value.data() + 4, &id, 2);
            memcpy(value.data() + 8, &timer, 8);
            memcpy(value.data() + 16, &sample, 8);
            pStream->Write(value.data(), static_cast<uint32_t>(value.size()));
        }
        pStream->Finish(true);
    }

    ~sStream()
    {
        pStream.reset();
        std::error_code ignored;
        std::filesystem::remove_all(sFolder, ignored);
    }
};

sStream& Stream()
{
    static sStream stream;
    return stream;
}

void BM_StoredStream_GetSamples_All(benchmark::State& state)
{
    sStream& stream = Stream();
    if (!stream.pStream)
    {
        state.SkipWithError("no stream");
        return;
    }
    const uint32_t capacity = static_cast<uint32_t>(state.range(0));
    std::vector<Tz::stTelemetrySample> buffer(capacity);
    uint64_t total = 0;
    for (auto _ : state)
    {
        uint64_t first = 0;
        uint32_t read = 0;
        do
        {
            stream.pStream->Get_Samples(first, buffer.data(), capacity, &read);
            first += read;
            benchmark::DoNotOptimize(buffer.data());
        } while (read);
        total += first;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

// The peer: the same number of samples copied out of one contiguous array, in the same chunks.
void BM_Peer_PlainArrayCopy(benchmark::State& state)
{
    static std::vector<Tz::stTelemetrySample> plain(PEER_SAMPLES, Tz::stTelemetrySample{1, 2.0, 3});
    const uint32_t capacity = static_cast<uint32_t>(state.range(0));
    std::vector<Tz::stTelemetrySample> buffer(capacity);
    uint64_t total = 0;
    for (auto _ : state)
    {
        for (uint64_t pass = 0; pass < SAMPLES / PEER_SAMPLES; ++pass)
        {
            for (uint64_t first = 0; first < PEER_SAMPLES; first += capacity)
            {
                const uint64_t count = std::min<uint64_t>(capacity, PEER_SAMPLES - first);
                memcpy(buffer.data(), plain.data() + first, count * sizeof(Tz::stTelemetrySample));
                benchmark::DoNotOptimize(buffer.data());
                total += count;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

void BM_StoredStream_GetNearestIndex_Random(benchmark::State& state)
{
    sStream& stream = Stream();
    if (!stream.pStream)
    {
        state.SkipWithError("no stream");
        return;
    }
    std::mt19937_64 random(1);
    const uint64_t duration = stream.pStream->Duration();
    for (auto _ : state)
    {
        uint64_t index = 0;
        stream.pStream->Get_Nearest_Index(random() % duration, &index);
        benchmark::DoNotOptimize(index);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_StoredStream_GetSamples_All)->Arg(64)->Arg(4096)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_PlainArrayCopy)->Arg(64)->Arg(4096)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredStream_GetNearestIndex_Random)->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();

// A telemetry stream of 100 million samples written as an import or a live sender writes it: the anonymous
// memory the process holds before and after (RssAnon; the stream's samples live in its files), Get_Samples
// through all of it in the capacities the telemetry viewer uses beside the same number of samples copied from
// one plain array in memory (the floor of any reader that hands out copies), Get_Nearest_Index at random times,
// and "zoom to all": the viewer's processor condensing every sample into 1,000 points, once over the storage and
// once over the same samples held in memory as the storage held them before (the peer).
#include "TelemetryReader.h"
#include "TelemetryStream.h"

#include "GrowingArray.h"
#include "K3Telemetry.h"
#include "Processor.h"
#include "RecordingSink.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t SAMPLES = 100000000;
constexpr uint64_t PEER_SAMPLES = 10000000;

uint64_t g_qwClock = 1000;

// Bytes of anonymous memory the process holds (file pages mapped for reading are not among them).
double Anonymous_MB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("RssAnon:", 0) == 0)
        {
            return static_cast<double>(std::stoull(line.substr(8))) / 1024.0;
        }
    }
    return -1;
}
uint64_t Clock(void*)
{
    return g_qwClock;
}

struct sStream
{
    std::string sFolder;
    std::shared_ptr<CTelemetryStream> pStream;
    double dbAnonBefore = 0;
    double dbAnonAfter = 0;
    double dbWriteSeconds = 0;

    sStream()
    {
        dbAnonBefore = Anonymous_MB();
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
        const auto start = std::chrono::steady_clock::now();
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
        dbWriteSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dbAnonAfter = Anonymous_MB();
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

// What writing the stream cost, and the anonymous memory before and after it. Every sample is read back and
// checked too, so that a reader that went wrong would not show up as a fast one.
void BM_Stream_WriteAndMemory(benchmark::State& state)
{
    sStream& stream = Stream();
    if (!stream.pStream)
    {
        state.SkipWithError("no stream");
        return;
    }
    uint64_t wrong = 0;
    for (auto _ : state)
    {
        std::vector<Tz::stTelemetrySample> buffer(4096);
        uint64_t first = 0;
        uint64_t last = 0;
        uint32_t read = 0;
        do
        {
            stream.pStream->Get_Samples(first, buffer.data(), 4096, &read);
            for (uint32_t i = 0; i < read; ++i, ++first)
            {
                // Sample n belongs to counter n mod 4, has the value n mod 1000 and comes 3 ticks after the last.
                const Tz::stTelemetrySample& sample = buffer[i];
                const bool later = first == 0 || sample.qwTime == last + 3;
                wrong += sample.wID != (first & 3) || sample.dbValue != static_cast<double>(first % 1000) || !later;
                last = sample.qwTime;
            }
        } while (read);
        wrong += first != SAMPLES ? 1 : 0;
    }
    if (wrong)
    {
        state.SkipWithError("samples read back wrong");
    }
    state.counters["samples"] = static_cast<double>(stream.pStream->Count());
    state.counters["write_s"] = stream.dbWriteSeconds;
    state.counters["anon_MB_before"] = stream.dbAnonBefore;
    state.counters["anon_MB_written"] = stream.dbAnonAfter;
    state.counters["anon_MB_read"] = Anonymous_MB();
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
    // Freed afterwards, so that it does not count in the memory figures of the benchmarks that follow.
    const std::vector<Tz::stTelemetrySample> plain(PEER_SAMPLES, Tz::stTelemetrySample{1, 2.0, 3});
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

// The samples held in memory as the storage held them before it kept them in its files; everything but the
// samples is asked of the storage itself.
class CInMemoryReader final : public Tz::ITelemetryReader
{
public:
    explicit CInMemoryReader(Tz::ITelemetryReader* storage)
        : m_pStorage(storage)
    {
        std::vector<Tz::stTelemetrySample> buffer(4096);
        uint32_t read = 0;
        do
        {
            m_pStorage->Get_Samples(m_cSamples.Count(), buffer.data(), 4096, &read);
            for (uint32_t i = 0; i < read; ++i)
            {
                m_cSamples.Push(buffer[i]);
            }
        } while (read);
    }

    int32_t Get_Info(Tz::stTelemetryInfo* info) override { return m_pStorage->Get_Info(info); }
    int32_t Get_Next_Counter(uint16_t* id) override { return m_pStorage->Get_Next_Counter(id); }
    uint32_t Get_New_Counters_Count() override { return m_pStorage->Get_New_Counters_Count(); }
    int32_t Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags) override
    {
        return m_pStorage->Get_Counter(id, counter, flags);
    }
    int32_t Get_Nearest_Index(uint64_t time, uint64_t* index) override
    {
        return m_pStorage->Get_Nearest_Index(time, index);
    }
    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override
    {
        const uint64_t total = m_cSamples.Count();
        uint64_t wanted = first < total ? std::min<uint64_t>(capacity, total - first) : 0;
        *count = static_cast<uint32_t>(wanted);
        while (wanted)
        {
            uint64_t run = 0;
            const Tz::stTelemetrySample* from = m_cSamples.Run(first, wanted, run);
            memcpy(samples, from, run * sizeof(Tz::stTelemetrySample));
            samples += run;
            first += run;
            wanted -= run;
        }
        return 0;
    }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

private:
    Tz::ITelemetryReader* m_pStorage;
    CGrowingArray<Tz::stTelemetrySample> m_cSamples;
};

// One "zoom to all": the processor condenses every sample of the stream into 1,000 points for the 4 counters.
// Only its passes are timed; the sleeps between them are its pacing and are taken out.
double Zoom_To_All(Tz::ITelemetryReader* reader, uint64_t duration)
{
    constexpr uint32_t POINTS = 1000;
    constexpr uint8_t FPS = 255;
    CProcessor processor;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    uint64_t passes = 0;
    std::chrono::steady_clock::time_point end;
    QObject::connect(&processor, &CProcessor::SIG_Progress, [&](double progress) {
        std::lock_guard<std::mutex> guard(mutex);
        passes++;
        if (progress == 100.0 && !done)
        {
            done = true;
            end = std::chrono::steady_clock::now();
            changed.notify_all();
        }
    });
    processor.Set_Max_FPS(FPS);
    processor.Set_Scale((duration + POINTS) / POINTS);
    processor.Set_Points_Count(POINTS);
    for (uint16_t id = 0; id < 4; id++)
    {
        processor.Set_Counter_Enable(id, 1);
    }
    processor.Set_Position(0, ePosSourceUser);
    const auto start = std::chrono::steady_clock::now();
    processor.Initialize(nullptr, reader, nullptr);
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [&] { return done; });
    const double elapsed = std::chrono::duration<double>(end - start).count();
    const double pacing = static_cast<double>(passes ? passes - 1 : 0) * (1000u / FPS) / 1000.0;
    guard.unlock();
    processor.UnInitialize();
    return elapsed > pacing ? elapsed - pacing : elapsed;
}

void BM_ZoomToAll_Storage(benchmark::State& state)
{
    sStream& stream = Stream();
    if (!stream.pStream)
    {
        state.SkipWithError("no stream");
        return;
    }
    Tz::ITelemetryReader* reader = new CTelemetryView(stream.pStream);
    for (auto _ : state)
    {
        state.SetIterationTime(Zoom_To_All(reader, stream.pStream->Duration()));
    }
    reader->Release();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.pStream->Count()));
    state.counters["anon_MB"] = Anonymous_MB();
}

// The peer: the same processor over the same samples held in anonymous memory (1.8 GB of them), as before.
void BM_ZoomToAll_Peer_SamplesInMemory(benchmark::State& state)
{
    sStream& stream = Stream();
    if (!stream.pStream)
    {
        state.SkipWithError("no stream");
        return;
    }
    Tz::ITelemetryReader* view = new CTelemetryView(stream.pStream);
    {
        CInMemoryReader reader(view);
        for (auto _ : state)
        {
            state.SetIterationTime(Zoom_To_All(&reader, stream.pStream->Duration()));
        }
        state.counters["anon_MB"] = Anonymous_MB();
    }
    view->Release();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.pStream->Count()));
}

} // namespace

BENCHMARK(BM_Stream_WriteAndMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredStream_GetSamples_All)->Arg(64)->Arg(4096)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_PlainArrayCopy)->Arg(64)->Arg(4096)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredStream_GetNearestIndex_Random)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ZoomToAll_Storage)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomToAll_Peer_SamplesInMemory)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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

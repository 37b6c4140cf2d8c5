// Writing and reading a trace stream. Get_Trace with its text at random indices of a 10-million-record stream, beside
// the K3 text decoder turning the same ten million records into texts at the same random indices straight from
// one array in memory (what a reader that keeps everything in memory would pay), and the memory the index costs
// per record, measured as the growth of the resident set while the records are written.
#include "TraceStream.h"

#include "ClTextSink.h"
#include "K3Trace.h"
#include "RecordingSink.h"
#include "TxtChannel.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

constexpr uint64_t RECORDS = 10000000;
constexpr size_t PICKS = 1 << 16;

uint64_t g_qwTimer = 1000;
uint64_t Timer(void*)
{
    return g_qwTimer += 7;
}

uint64_t Resident_Bytes()
{
    FILE* file = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    unsigned long resident = 0;
    if (file)
    {
        if (fscanf(file, "%lu %lu", &pages, &resident) != 2)
        {
            resident = 0;
        }
        fclose(file);
    }
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& bytes)
{
    std::vector<std::vector<uint8_t>> records;
    for (size_t at = 0; at + 4 <= bytes.size();)
    {
        uint32_t header = 0;
        memcpy(&header, &bytes[at], 4);
        const uint32_t size = header >> 10;
        if (size < 4 || at + size > bytes.size())
        {
            break;
        }
        records.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
        at += size;
    }
    return records;
}

// One stream for the whole run: the describing records and a few calls of the real trace channel, then ten
// million data records made from those calls with their sequence and timer advanced.
struct sStream
{
    std::string sFolder;
    std::shared_ptr<CTraceStream> pStream;
    std::vector<std::vector<uint8_t>> cMeta;
    std::vector<std::vector<uint8_t>> cData;
    std::vector<uint8_t> cAll;          // the same data records, back to back, for the peer
    std::vector<uint64_t> cOffsets;
    double dbIndexBytesPerRecord = 0;

    sStream()
    {
        char name[] = "/tmp/zelmar_bench_XXXXXX";
        sFolder = mkdtemp(name) ? name : "/tmp";
        CRecordingSink* sink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        IK3_Trace* trace = K3_Create_Trace(sink, "Bench", &conf);
        void* module = nullptr;
        trace->Register_Module("Storage", &module);
        trace->Register_Thread("Reader", 0);
        trace->Trace(0, EK3TRACE_LEVEL_INFO, module, 10, "/src/a.cpp", "Run", "request %d from %s took %.3f ms", 7,
                     "client-17", 1.25);
        trace->Trace(0, EK3TRACE_LEVEL_WARNING, module, 20, "/src/b.cpp", "Poll", "queue %u of %u is %s", 3u, 8u,
                     "nearly full");
        trace->Trace(0, EK3TRACE_LEVEL_DEBUG, module, 30, "/src/c.cpp", "Tick", "tick %llu",
                     static_cast<unsigned long long>(123456789));
        trace->Trace(0, EK3TRACE_LEVEL_ERROR, module, 40, "/src/d.cpp", "Fail", "error 0x%08X in %s", 0xC0FFEEu,
                     "handler");
        for (auto& record : Split(sink->Bytes(0)))
        {
            uint32_t header = 0;
            memcpy(&header, record.data(), 4);
            ((header >> 5) & 0x1F) == 2 ? cData.push_back(record) : cMeta.push_back(record);
        }
        trace->Release();
        sink->Release();

        Tz::stStreamInfo info{};
        info.sType = Tz::GUID_STREAM_TRACE;
        strcpy(info.pProcessName, "bench");
        strcpy(info.pStreamName, "Bench");
        std::string error;
        pStream = CTraceStream::Create(sFolder, info, 1, error);
        if (!pStream)
        {
            fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        for (const auto& record : cMeta)
        {
            pStream->Write(record.data(), static_cast<uint32_t>(record.size()));
        }
        // Measured from the first hundred thousand records on, when the write buffers have been touched.
        constexpr uint64_t WARM = 100000;
        uint64_t before = 0;
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            if (i == WARM)
            {
                before = Resident_Bytes();
            }
            const std::vector<uint8_t>& record = Make(i);
            pStream->Write(record.data(), static_cast<uint32_t>(record.size()));
        }
        dbIndexBytesPerRecord = static_cast<double>(Resident_Bytes() - before) / static_cast<double>(RECORDS - WARM);
        pStream->Finish(true);
        cOffsets.reserve(RECORDS);
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            const std::vector<uint8_t>& record = Make(i);
            cOffsets.push_back(cAll.size());
            cAll.insert(cAll.end(), record.begin(), record.end());
        }
    }

    // Data record i: one of the calls, with its sequence and timer.
    const std::vector<uint8_t>& Make(uint64_t i)
    {
        std::vector<uint8_t>& record = cData[i % cData.size()];
        const uint32_t sequence = static_cast<uint32_t>(i);
        const uint64_t timer = 1000000 + 13 * (i + 1);
        memcpy(record.data() + 12, &sequence, 4);
        memcpy(record.data() + 16, &timer, 8);
        return record;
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

std::vector<uint64_t> Picks(uint64_t limit)
{
    std::mt19937_64 random(42);
    std::vector<uint64_t> picks(PICKS);
    for (auto& pick : picks)
    {
        pick = random() % limit;
    }
    return picks;
}

void BM_StoredStream_GetTrace_Random(benchmark::State& state)
{
    sStream& stream = Stream();
    if (!stream.pStream)
    {
        state.SkipWithError("no stream");
        return;
    }
    const std::vector<uint64_t> picks = Picks(stream.pStream->Count());
    std::vector<char> text(16384);
    size_t next = 0;
    for (auto _ : state)
    {
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        const int32_t result = stream.pStream->Get_Trace(picks[next++ % PICKS], &record, 1);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(text[0]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = static_cast<double>(stream.pStream->Count());
    state.counters["index_bytes_per_record"] = stream.dbIndexBytesPerRecord;
}

// The peer: the K3 text decoder alone, rendering the same records, picked the same way, from one array in memory.
void BM_Peer_TextDecoder_InMemory(benchmark::State& state)
{
    sStream& stream = Stream();
    std::unique_ptr<CTxtChannel> decoder;
    for (const auto& record : stream.cMeta)
    {
        uint32_t header = 0;
        memcpy(&header, record.data(), 4);
        const uint32_t subtype = (header >> 5) & 0x1F;
        const uint32_t size = static_cast<uint32_t>(record.size());
        if (subtype == 0 && !decoder)
        {
            decoder.reset(CTxtChannel::Create(record.data(), size, 0));
        }
        else if (decoder && subtype == 1)
        {
            decoder->PutFormat(record.data(), size);
        }
        else if (decoder && subtype == 5)
        {
            decoder->RegisterThread(record.data(), size);
        }
        else if (decoder && subtype == 7)
        {
            decoder->PutModule(record.data(), size);
        }
    }
    if (!decoder)
    {
        state.SkipWithError("no decoder");
        return;
    }
    const std::vector<uint64_t> picks = Picks(stream.cOffsets.size());
    std::vector<char> text(16384);
    size_t next = 0;
    for (auto _ : state)
    {
        const uint64_t index = picks[next++ % PICKS];
        const uint64_t end = index + 1 < stream.cOffsets.size() ? stream.cOffsets[index + 1] : stream.cAll.size();
        const uint8_t* record = stream.cAll.data() + stream.cOffsets[index];
        CClTextSink::sLog line{};
        const bool done = decoder->Format(record, static_cast<uint32_t>(end - stream.cOffsets[index]), line);
        memcpy(text.data(), line.pMessage, line.qwMessage_Length + 1);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(text[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

// Records a provider hands over per second: a new stream takes a million records per iteration, buffered and
// written to its files, with its index; the peer only appends the same bytes to one growing array in memory.
void BM_NewStream_Write(benchmark::State& state)
{
    sStream& stream = Stream();
    constexpr uint64_t BATCH = 1000000;
    for (auto _ : state)
    {
        state.PauseTiming();
        const std::string folder = stream.sFolder + "/write";
        Tz::stStreamInfo info{};
        info.sType = Tz::GUID_STREAM_TRACE;
        std::string error;
        auto target = CTraceStream::Create(folder, info, 1, error);
        state.ResumeTiming();
        for (const auto& record : stream.cMeta)
        {
            target->Write(record.data(), static_cast<uint32_t>(record.size()));
        }
        for (uint64_t i = 0; i < BATCH; ++i)
        {
            const std::vector<uint8_t>& record = stream.Make(i);
            target->Write(record.data(), static_cast<uint32_t>(record.size()));
        }
        target->Finish(true);
        state.PauseTiming();
        target->Delete();
        target.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}

void BM_Peer_AppendToMemory(benchmark::State& state)
{
    sStream& stream = Stream();
    constexpr uint64_t BATCH = 1000000;
    for (auto _ : state)
    {
        std::vector<uint8_t> bytes;
        for (uint64_t i = 0; i < BATCH; ++i)
        {
            const std::vector<uint8_t>& record = stream.Make(i);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}

} // namespace

BENCHMARK(BM_NewStream_Write)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_AppendToMemory)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredStream_GetTrace_Random)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Peer_TextDecoder_InMemory)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();

// Records per second through the trace viewer's search worker (CFind) to a single match on the last of ten million
// in-memory records, with and without the records' texts, beside the floor measured in the same run: the same
// records read from the same reader and tested with CPr_Trace::Check in a plain loop, without the worker's
// progress, cancel and growth bookkeeping. Both sides read every record up to and including the match.
// Last, the time search (CFindTime) aimed at random times: results per second and records read per result.
#include <benchmark/benchmark.h>

#include <QObject>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "Find.h"
#include "Predicate_Trace.h"

namespace
{

// Both search benchmarks expect their single match at index RECORDS - 1, and Report counts RECORDS
// records per iteration.
constexpr uint64_t RECORDS = 10000000;
constexpr size_t TEXT_CAPACITY = 16384;

// One compact row per record: text is an index into m_cTexts, where 0 to 4095 are the generated
// messages and 4096 is the needle.
struct sRow
{
    uint32_t thread;
    uint16_t id;
    uint16_t line;
    uint16_t text;
    uint8_t  level;
    uint8_t  cpu;
};

// A stream held in memory, read as a storage's reader is: fields filled, the message copied when asked for.
class CMemoryReader final : public Tz::ITraceReader
{
public:
    // Fixed seeds make the texts and rows identical on every run, so repetitions and both search
    // benchmarks scan the same data.
    CMemoryReader()
    {
        static const char* const templates[] = {
            "Connection to 10.0.%u.%u:%u established", "Request %u completed in %u ms with status 200",
            "Timeout waiting for reply from node %u after %u ms", "Worker %u picked job #%u from queue \"%u\"",
            "Flushed %u bytes to disk in %u ms", "Heartbeat from peer %u, lag %u us (%u)",
        };
        std::mt19937 random(11);
        for (int i = 0; i < 4096; ++i)
        {
            char text[256];
            snprintf(text, sizeof(text), templates[random() % 6], static_cast<unsigned>(random() % 65536),
                     static_cast<unsigned>(random() % 100000), static_cast<unsigned>(random() % 65536));
            m_cTexts.emplace_back(text);
        }
        // The needle goes at index 4096, which no random row can pick (random() % 4096 gives 0 to
        // 4095), so only the last row carries it.
        m_cTexts.emplace_back("The needle at the very end");
        m_cRows.resize(RECORDS);
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            sRow& row = m_cRows[i];
            row.thread = 1000 + random() % 16;
            row.id = static_cast<uint16_t>(random() % 400);
            row.line = static_cast<uint16_t>(random() % 900);
            row.text = static_cast<uint16_t>(random() % 4096);
            row.level = static_cast<uint8_t>(random() % 5);
            row.cpu = static_cast<uint8_t>(random() % 8);
        }
        m_cRows.back().line = 999;
        m_cRows.back().text = 4096;
    }

    int32_t Get_Counters(const uint64_t** counters) override
    {
        *counters = m_pCounters;
        return Tz::eOk;
    }
    int32_t Get_Count(uint64_t* count) override
    {
        *count = RECORDS;
        return Tz::eOk;
    }
    // Each record's time is index * 1000, so times rise strictly with the index: index 12345 has
    // time 12345000.
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int withTexts) override
    {
        if (index >= RECORDS)
        {
            return Tz::eFailure;
        }
        const sRow& row = m_cRows[index];
        record->dwLevel = row.level;
        record->wID = row.id;
        record->dwSequence = static_cast<uint32_t>(index);
        record->bCPU = row.cpu;
        record->dwThreadID = row.thread;
        record->qwTime = index * 1000;
        record->wLine = row.line;
        record->pFileName = const_cast<char*>(m_sFile.c_str());
        record->pFilePath = record->pFileName;
        record->pFunction = const_cast<char*>(m_sFunction.c_str());
        // The text is copied only when asked for and a buffer is given. It is cut to qwTextSize -
        // 1 bytes plus a terminator; with TEXT_CAPACITY of 16384 and texts under 256 bytes,
        // nothing is cut here.
        if (withTexts && record->pText && record->qwTextSize > 0)
        {
            const std::string& text = m_cTexts[row.text];
            const size_t size = std::min<size_t>(text.size(), record->qwTextSize - 1);
            memcpy(record->pText, text.data(), size);
            record->pText[size] = 0;
        }
        return Tz::eOk;
    }
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eNotDone; }
    // The counts are fixed at 1, so releasing never frees the reader; it is the static object
    // behind Reader().
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

private:
    std::vector<std::string> m_cTexts;
    std::vector<sRow>        m_cRows;
    std::string              m_sFile = "Network/Connection.cpp";
    std::string              m_sFunction = "CConnection::Receive";
    uint64_t                 m_pCounters[6] = {};
};

// The ten million rows are built once, on the first call, before any timed loop, and every
// benchmark shares them.
CMemoryReader& Reader()
{
    static CMemoryReader reader;
    return reader;
}

// Range 0: the expression needs no texts; 1: it searches the message.
const char* const EXPRESSIONS[] = {"$Line$ = \"999\"", "$Text$ << \"needle\""};

// Items are RECORDS per iteration because every record up to and including the last is read before
// the match.
void Report(benchmark::State& state, uint64_t found)
{
    state.SetItemsProcessed(static_cast<int64_t>(RECORDS) * state.iterations());
    state.SetLabel(EXPRESSIONS[state.range(0)]);
    if (found != RECORDS - 1)
    {
        state.SkipWithError("the match was not found at the end");
    }
}

void BM_Find_Worker(benchmark::State& state)
{
    CMemoryReader& reader = Reader();
    CPr_Trace* predicate = new CPr_Trace();
    predicate->Set_Predicate(EXPRESSIONS[state.range(0)]);
    CFind find;
    uint64_t found = 0;
    // The handler keeps the index of the last match reported. SLT_Find is called directly on this
    // thread, not through an event loop.
    QObject::connect(&find, &CFind::SIG_Finded, [&](quint64 index) { found = index; });
    for (auto _ : state)
    {
        find.Initialize(predicate, &reader, 1, 0);
        find.SLT_Find();
    }
    predicate->Release();
    Report(state, found);
}

void BM_Read_And_Check(benchmark::State& state)
{
    CMemoryReader& reader = Reader();
    CPr_Trace* predicate = new CPr_Trace();
    predicate->Set_Predicate(EXPRESSIONS[state.range(0)]);
    // Only the $Text$ expression asks for texts, so range 0 reads rows without copying any
    // message.
    const bool withTexts = predicate->Is_Text_Search() != 0;
    std::vector<char> text(TEXT_CAPACITY, 0);
    uint64_t found = 0;
    for (auto _ : state)
    {
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            Tz::stTrace record;
            // Zeroing leaves pText null when texts are not wanted, which makes Get_Trace skip the
            // copy.
            memset(&record, 0, sizeof(record));
            if (withTexts)
            {
                record.pText = text.data();
                record.qwTextSize = text.size();
            }
            reader.Get_Trace(i, &record, withTexts ? 1 : 0);
            // A Check result of 0 is taken as a match here.
            if (predicate->Check(&record) == 0)
            {
                found = i;
                break;
            }
        }
    }
    predicate->Release();
    Report(state, found);
}

// SLT_Quick_Find_Time runs on its own thread. Each iteration hands it a target through Start and
// spins until the result counter reaches the number of targets given, so each Start must produce
// exactly one SIG_Finded.
void BM_Time_Search(benchmark::State& state)
{
    CMemoryReader& reader = Reader();
    CFindTime finder;
    std::atomic<uint64_t> results{0};
    QObject::connect(&finder, &CFindTime::SIG_Finded, [&](quint64) { ++results; });
    std::thread loop([&]() { finder.SLT_Quick_Find_Time(); });
    std::mt19937_64 random(5);
    uint64_t done = 0;
    // Reads is read before and after the timed loop, so only reads made for these targets are
    // counted.
    const uint64_t readsBefore = finder.Reads();
    for (auto _ : state)
    {
        // Targets lie in [0, RECORDS * 1000), the span of the qwTime values Get_Trace gives.
        finder.Start(&reader, random() % (RECORDS * 1000));
        ++done;
        while (results.load() < done)
        {
            std::this_thread::yield();
        }
    }
    const uint64_t reads = finder.Reads() - readsBefore;
    // The search thread is joined only after the finder has been told to stop.
    finder.Stop();
    loop.join();
    state.SetItemsProcessed(static_cast<int64_t>(done));
    // The max guards the division when no iteration ran.
    state.counters["reads_per_result"] = static_cast<double>(reads) / static_cast<double>(std::max<uint64_t>(1, done));
    state.SetLabel("10 million records");
}

// Range 0 and 1 pick the two expressions. One iteration per repetition, since each iteration
// already scans ten million records, and wall-clock time is reported.
void Configure(benchmark::internal::Benchmark* benchmark)
{
    benchmark->DenseRange(0, 1)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Find_Worker)->Apply(Configure);
BENCHMARK(BM_Read_And_Check)->Apply(Configure);
BENCHMARK(BM_Time_Search)->Iterations(2000)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

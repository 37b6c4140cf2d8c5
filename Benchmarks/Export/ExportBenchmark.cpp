// Records and bytes per second of the CSV export over ten million in-memory trace records (a reader that fills
// each record as a stream reader does: fields set, message copied into the caller's buffer), with every record and
// with a text expression that keeps about a tenth. Beside it, in the same run, the same bytes are written ready-made
// in the same blocks and flushed the same way: the floor no formatter can go below. Each run is one whole export
// from the first record to the file flushed and closed; figures are the median of the repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Export.h"
#include "Predicate_Trace.h"

namespace
{

constexpr uint64_t RECORDS = 10000000;
constexpr uint64_t START = Tz::TICKS_1601_TO_1970 + 1700000000ull * 10000000ull;

// Ten million records, made from their index on demand, with message texts taken from a pool.
class CMemoryReader final : public Tz::ITraceReader
{
public:
    CMemoryReader()
    {
        static const char* const templates[] = {
            "Connection to 10.0.%u.%u established",
            "Request %u completed in %u ms with status 200",
            "Timeout waiting for reply from node %u after %u ms",
            "Worker %u picked job #%u from queue \"default\"",
            "Retrying write to /var/lib/app/segment-%u.dat, attempt %u of 5",
            "Heartbeat from peer %u, lag %u us",
            "Parsed configuration section [%u]; %u keys",
            "User session %u expired after idle timeout of %u s",
            "Flushed %u bytes to disk in %u ms",
            "Queue depth %u exceeds soft limit %u",
        };
        char text[256];
        for (unsigned i = 0; i < 4096; ++i)
        {
            snprintf(text, sizeof(text), templates[i % 10], i * 7919u % 65536u, i * 31u % 1000u);
            m_cTexts.emplace_back(text);
        }
    }

    int32_t Get_Counters(const uint64_t**) override { return Tz::eNotDone; }
    int32_t Get_Count(uint64_t* count) override
    {
        *count = RECORDS;
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int withTexts) override
    {
        if (index >= RECORDS)
        {
            return Tz::eFailure;
        }
        record->dwLevel = static_cast<uint32_t>(index % 6);
        record->wID = static_cast<uint16_t>(index % 97);
        record->dwSequence = static_cast<uint32_t>(index);
        record->bCPU = static_cast<uint8_t>(index % 8);
        record->dwModuleID = static_cast<uint32_t>(index % 5);
        record->dwThreadID = 0x1000u + static_cast<uint32_t>(index % 13);
        record->qwTime = index * 1000;      // 100 us apart: a thousand seconds of record time
        record->wLine = static_cast<uint16_t>(100 + index % 900);
        record->pFilePath = m_pPath;
        record->pFileName = m_pName;
        record->pFunction = m_pFunction;
        if (withTexts == 1 && record->pText && record->qwTextSize > 0)
        {
            const std::string& text = m_cTexts[index % m_cTexts.size()];
            const size_t size = std::min<size_t>(text.size(), static_cast<size_t>(record->qwTextSize) - 1);
            memcpy(record->pText, text.data(), size);
            record->pText[size] = 0;
        }
        return Tz::eOk;
    }
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eFailure; }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

private:
    std::vector<std::string> m_cTexts;
    char m_pPath[32] = "/src/net/Connection.cpp";
    char m_pName[32] = "Connection.cpp";
    char m_pFunction[32] = "CConnection::Receive";
};

std::string Path(const char* name)
{
    return std::string("/tmp/zelmar_export_bench_") + std::to_string(getpid()) + "_" + name;
}

uint64_t File_Size(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

void Export_Csv(benchmark::State& state, const char* expression, const char* name)
{
    CMemoryReader reader;
    CPr_Trace* predicate = nullptr;
    if (expression)
    {
        predicate = new CPr_Trace();
        predicate->Set_Time_Offset(START);
        if (!predicate->Set_Predicate(expression))
        {
            state.SkipWithError("expression refused");
            predicate->Release();
            return;
        }
    }
    uint32_t columns[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, columns);
    const std::string path = Path(name);
    CExport worker;
    for (auto _ : state)
    {
        worker.Initialize(START, predicate, columns, &reader, path.c_str(), CExport::eFormatCsv);
        worker.SLT_Export_Csv();
    }
    const uint64_t bytes = File_Size(path);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(RECORDS), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["file MB"] = static_cast<double>(bytes) / 1e6;
    unlink(path.c_str());
    if (predicate)
    {
        predicate->Release();
    }
}

void BM_Csv_Every_Record(benchmark::State& state)
{
    Export_Csv(state, nullptr, "all.csv");
}

void BM_Csv_Text_Expression(benchmark::State& state)
{
    Export_Csv(state, "$Text$ << \"timeout\"", "timeout.csv");
}

// The bytes of the full export, written in the export's blocks to a new file that is flushed and closed.
void BM_Write_Floor(benchmark::State& state)
{
    CMemoryReader reader;
    uint32_t columns[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, columns);
    const std::string source = Path("source.csv");
    {
        CExport worker;
        worker.Initialize(START, nullptr, columns, &reader, source.c_str(), CExport::eFormatCsv);
        worker.SLT_Export_Csv();
    }
    std::vector<char> bytes(File_Size(source));
    const int in = open(source.c_str(), O_RDONLY);
    const bool read_all = in >= 0 && read(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (in >= 0)
    {
        close(in);
    }
    unlink(source.c_str());
    if (!read_all)
    {
        state.SkipWithError("cannot read the export back");
        return;
    }
    const std::string path = Path("floor.csv");
    for (auto _ : state)
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        size_t at = 0;
        while (at < bytes.size())
        {
            const size_t block = std::min<size_t>(CExport::FLUSH_LEVEL + 1, bytes.size() - at);
            if (write(fd, bytes.data() + at, block) != static_cast<ssize_t>(block))
            {
                state.SkipWithError("write failed");
                break;
            }
            at += block;
        }
        fsync(fd);
        close(fd);
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(RECORDS), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes.size()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["file MB"] = static_cast<double>(bytes.size()) / 1e6;
    unlink(path.c_str());
}

} // namespace

BENCHMARK(BM_Csv_Every_Record)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Csv_Text_Expression)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Floor)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

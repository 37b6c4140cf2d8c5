// Records per second through CPr_Trace::Check over ten million in-memory trace records, each filled into a
// Tz::stTrace as a stream reader fills one (fields set, message copied into the caller's buffer). Beside it, in the
// same run, QRegularExpression (case-insensitive, optimised) finds the same literal in the same texts, the way a
// line-oriented log viewer searches; it gets its texts ready as QStrings, so it pays no copy and no conversion.
// The regular-expression ("r=") expressions also run through the engine "r=" used before, QRegExp's exact match on
// each text converted to a QString, over the same records.
// Each benchmark is one pass over the whole set, on one thread and with one predicate per thread on every core
// (or, "shared", one predicate for all threads); "per_core" is records per second per thread.
#include <benchmark/benchmark.h>

#include <QRegExp>
#include <QRegularExpression>
#include <QString>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Predicate_Trace.h"

namespace
{

constexpr size_t RECORDS = 10000000;
constexpr size_t TEXT_CAPACITY = 16384;     // what the viewer passes

// One compact row per record; the message is an index into the pool.
struct sRow
{
    uint32_t sequence;
    uint32_t thread;
    uint16_t id;
    uint16_t line;
    uint16_t text;
    uint8_t  level;
    uint8_t  cpu;
};

struct sDataSet
{
    std::vector<std::string> texts;
    std::vector<QString>     qtexts;
    std::vector<sRow>        rows;
    std::string              file = "Network/Connection.cpp";
    std::string              func = "CConnection::Receive";

    sDataSet()
    {
        static const char* const templates[] = {
            "Connection to 10.0.%u.%u:%u established",
            "Request %u completed in %u ms with status 200",
            "Timeout waiting for reply from node %u after %u ms",
            "Cache miss for key user:%u:profile, loading from store (%u entries)",
            "Worker %u picked job #%u from queue \"default\"",
            "Retrying write to /var/lib/app/segment-%u.dat, attempt %u of 5",
            "Heartbeat from peer %u, lag %u us",
            "Parsed configuration section [%u] with %u keys",
            "User session %u expired after idle timeout of %u s",
            "Flushed %u bytes to disk in %u ms",
            "Queue depth %u exceeds soft limit %u",
            "Socket %u closed by remote side",
            "GET /api/v1/items/%u answered status 503, retry in %u ms",
            "POST /orders/%u answered status 200, %u bytes",
            "GET /static/app-%u.js answered status 304, %u bytes",
            "PUT /users/%u/avatar answered status 500, %u ms",
        };
        std::mt19937 random(7);
        for (int i = 0; i < 4096; ++i)
        {
            char text[256];
            const char* pattern = templates[random() % (sizeof(templates) / sizeof(templates[0]))];
            snprintf(text, sizeof(text), pattern, static_cast<unsigned>(random() % 65536),
                     static_cast<unsigned>(random() % 100000), static_cast<unsigned>(random() % 65536));
            texts.emplace_back(text);
            qtexts.push_back(QString::fromUtf8(text));
        }
        rows.resize(RECORDS);
        for (size_t i = 0; i < RECORDS; ++i)
        {
            sRow& row = rows[i];
            row.sequence = static_cast<uint32_t>(i);
            row.thread = 1000 + random() % 16;
            row.id = static_cast<uint16_t>(random() % 400);
            row.line = static_cast<uint16_t>(random() % 900);
            row.text = static_cast<uint16_t>(random() % texts.size());
            const uint32_t roll = random() % 100;
            row.level = static_cast<uint8_t>(roll < 40 ? 1 : roll < 85 ? 2 : roll < 95 ? 3 : roll < 99 ? 4 : 5);
            row.cpu = static_cast<uint8_t>(random() % 8);
        }
    }

    // As a reader's Get_Trace: the caller zeroed the record and set its buffer; the reader fills the fields and
    // copies the message in.
    void Fill(size_t index, Tz::stTrace& record, char* buffer) const
    {
        const sRow& row = rows[index];
        memset(&record, 0, sizeof(record));
        record.pText = buffer;
        record.qwTextSize = TEXT_CAPACITY;
        record.dwLevel = row.level;
        record.wID = row.id;
        record.dwSequence = row.sequence;
        record.bCPU = row.cpu;
        record.dwThreadID = row.thread;
        record.qwTime = uint64_t(row.sequence) * 1000;
        record.wLine = row.line;
        record.pFileName = const_cast<char*>(file.c_str());
        record.pFilePath = record.pFileName;
        record.pFunction = const_cast<char*>(func.c_str());
        const std::string& text = texts[row.text];
        memcpy(buffer, text.c_str(), text.size() + 1);
    }
};

const sDataSet& Data()
{
    static const sDataSet data;
    return data;
}

// The slice of the set this benchmark thread works on.
void Slice(const benchmark::State& state, size_t& first, size_t& end)
{
    const size_t per = RECORDS / static_cast<size_t>(state.threads());
    first = per * static_cast<size_t>(state.thread_index());
    end = state.thread_index() + 1 == state.threads() ? RECORDS : first + per;
}

void Report(benchmark::State& state, size_t records, size_t matches)
{
    state.SetItemsProcessed(static_cast<int64_t>(records) * state.iterations());
    state.counters["per_core"] =
        benchmark::Counter(static_cast<double>(records) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    state.counters["matched"] = benchmark::Counter(static_cast<double>(matches), benchmark::Counter::kAvgThreads);
}

const char* const EXPRESSIONS[] = {
    "$Text$ << \"timeout\"",
    "$Level$ >= \"WARNING\" & $Line$ > \"100\"",
    "$Text$ r= \".*timeout.*\"",
    "$Text$ w= \"*timeout*\"",
    "$Text$ r= \".*status 50[0-9], .*\"",
    // No literal that every match needs: each record goes through the engine.
    "$Text$ r= \".*(status 50[0-9]|timeout).*\"",
};

// The "r=" patterns above, for the engine used before.
const char* const OLD_PATTERNS[] = {
    ".*status 50[0-9], .*",
    ".*(status 50[0-9]|timeout).*",
};

// A new predicate on the benchmark's expression; the benchmark is marked failed when the expression is refused.
CPr_Trace* Make_Predicate(benchmark::State& state)
{
    CPr_Trace* predicate = new CPr_Trace();
    if (!predicate->Set_Predicate(EXPRESSIONS[state.range(0)]))
    {
        state.SkipWithError(predicate->Get_Error());
    }
    return predicate;
}

// This thread's slice of the set through the predicate, once an iteration.
void Check_Slice(benchmark::State& state, CPr_Trace* predicate, const std::string& label)
{
    const sDataSet& data = Data();
    size_t first = 0;
    size_t end = 0;
    Slice(state, first, end);
    std::vector<char> buffer(TEXT_CAPACITY);
    Tz::stTrace record;
    size_t matches = 0;
    for (auto _ : state)
    {
        matches = 0;
        for (size_t i = first; i < end; ++i)
        {
            data.Fill(i, record, buffer.data());
            matches += predicate->Check(&record) == 0 ? 1 : 0;
        }
    }
    Report(state, end - first, matches);
    state.SetLabel(label);
}

void BM_Predicate_Check(benchmark::State& state)
{
    CPr_Trace* predicate = Make_Predicate(state);
    Check_Slice(state, predicate, EXPRESSIONS[state.range(0)]);
    predicate->Release();
}

// One predicate shared by every thread, as a reader shares the viewer's filter between its helper threads: each
// thread evaluates on a copy of its own, and two threads must not keep meeting at one copy.
void BM_Predicate_Check_Shared(benchmark::State& state)
{
    static CPr_Trace* shared = nullptr;
    if (state.thread_index() == 0)
    {
        shared = Make_Predicate(state);
    }
    // The timed loop starts on every thread only once thread 0 has made the predicate, and ends on all of them
    // before thread 0 goes on to release it.
    Check_Slice(state, shared, std::string("shared: ") + EXPRESSIONS[state.range(0)]);
    if (state.thread_index() == 0)
    {
        shared->Release();
        shared = nullptr;
    }
}

void BM_QRegularExpression_Literal(benchmark::State& state)
{
    const sDataSet& data = Data();
    size_t first = 0;
    size_t end = 0;
    Slice(state, first, end);
    QRegularExpression expression(QStringLiteral("timeout"), QRegularExpression::CaseInsensitiveOption);
    expression.optimize();
    size_t matches = 0;
    for (auto _ : state)
    {
        matches = 0;
        for (size_t i = first; i < end; ++i)
        {
            matches += expression.match(data.qtexts[data.rows[i].text]).hasMatch() ? 1 : 0;
        }
    }
    Report(state, end - first, matches);
    state.SetLabel("QRegularExpression \"timeout\"");
}

// What "r=" cost per record before: the text converted to a QString and matched whole by QRegExp.
void BM_QRegExp_Exact(benchmark::State& state)
{
    const sDataSet& data = Data();
    size_t first = 0;
    size_t end = 0;
    Slice(state, first, end);
    const char* const pattern = OLD_PATTERNS[state.range(0)];
    QRegExp expression(QString::fromUtf8(pattern), Qt::CaseInsensitive, QRegExp::RegExp2);
    std::vector<char> buffer(TEXT_CAPACITY);
    Tz::stTrace record;
    size_t matches = 0;
    for (auto _ : state)
    {
        matches = 0;
        for (size_t i = first; i < end; ++i)
        {
            data.Fill(i, record, buffer.data());
            const size_t length = strnlen(record.pText, static_cast<size_t>(record.qwTextSize));
            matches += expression.exactMatch(QString::fromUtf8(record.pText, static_cast<int>(length))) ? 1 : 0;
        }
    }
    Report(state, end - first, matches);
    state.SetLabel(std::string("QRegExp exact \"") + pattern + "\"");
}

void Configure(benchmark::internal::Benchmark* benchmark, int expressions)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (expressions > 0)
    {
        benchmark->DenseRange(0, expressions - 1);
    }
    benchmark->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()
        ->Unit(benchmark::kMillisecond)->Threads(1)->Threads(cores);
}

} // namespace

BENCHMARK(BM_Predicate_Check)->Apply([](benchmark::internal::Benchmark* b) {
    Configure(b, static_cast<int>(sizeof(EXPRESSIONS) / sizeof(EXPRESSIONS[0])));
});
// The substring and the level expressions, the cheapest to evaluate, where a shared cache line shows most.
BENCHMARK(BM_Predicate_Check_Shared)->Apply([](benchmark::internal::Benchmark* b) { Configure(b, 2); });
BENCHMARK(BM_QRegExp_Exact)->Apply([](benchmark::internal::Benchmark* b) {
    Configure(b, static_cast<int>(sizeof(OLD_PATTERNS) / sizeof(OLD_PATTERNS[0])));
});
BENCHMARK(BM_QRegularExpression_Literal)->Apply([](benchmark::internal::Benchmark* b) { Configure(b, 0); });

BENCHMARK_MAIN();

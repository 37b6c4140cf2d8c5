// How long one refill of the trace viewer's 60-row page takes at random window starts over a ten-million-record
// stream (the viewer keeps nothing between refills: every refill reads its 60 records with their texts and sets
// 60 x 11 cells). Beside it, in the same run, the same 60 x 11 cells of a plain table are set from strings made
// in advance: Qt's own floor for this work. Each refill is timed alone; the median and the 99th percentile are
// reported in milliseconds. Runs offscreen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableWidget>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "Property.h"
#include "Sorlen.h"
#include "TraceFakes.h"

namespace
{

constexpr uint64_t RECORDS = 10000000;
constexpr int ROWS = 60;
constexpr int COLUMNS = 11;
constexpr int ROW_HEIGHT = 12;

const char* const MESSAGES[] = {
    "Connection to 10.0.3.17:9012 established",
    "Request 48213 completed in 12 ms with status 200",
    "Timeout waiting for reply from node 7 after 5000 ms",
    "Cache miss for key user:5531:profile, loading from store (812 entries)",
    "Worker 3 picked job #90211 from queue \"default\"",
    "Retrying write to /var/lib/app/segment-0042.dat, attempt 2 of 5",
};

void Generate(uint64_t index, TraceFakes::sRecord& record)
{
    record.sequence = static_cast<uint32_t>(index);
    record.id = static_cast<uint16_t>(index % 400);
    record.level = static_cast<uint32_t>(index % 6);
    record.module = static_cast<uint32_t>(index % 4);
    record.thread = 0x1000 + static_cast<uint32_t>(index % 16);
    record.hasThreadName = index % 2 == 0;
    record.threadName = "worker";
    record.time = index * 1234;
    record.line = static_cast<uint16_t>(index % 900);
    record.fileName = "Network/Connection.cpp";
    record.filePath = "/src/Network/Connection.cpp";
    record.function = "CConnection::Receive";
    record.text = MESSAGES[index % (sizeof(MESSAGES) / sizeof(MESSAGES[0]))];
}

void Report(benchmark::State& state, std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    if (samples.empty())
    {
        return;
    }
    state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3;
}

// A viewer over the fake reader whose table holds exactly ROWS rows.
class CFakeViewer
{
public:
    CFakeViewer()
    {
        m_pTraces = new TraceFakes::CFakeTraceReader();
        m_pTraces->Set_Generator(RECORDS, Generate);
        m_pReader = new TraceFakes::CFakeStreamReader(m_pTraces);
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
        CProperty* height = nullptr;
        CProperty::Create(m_pProp, CProperty::eInt, "Row Height", height);
        height->Set_Range(0, 128);
        height->Set_Value(ROW_HEIGHT);
        height->Release();
        m_pViewer = new CSorlen(nullptr, nullptr, m_pReader, nullptr, m_pProp, &m_cViewers);
        m_pViewer->resize(1400, ROWS * ROW_HEIGHT + 200);
        m_pViewer->Show();
        QTableWidget* table = m_pViewer->findChild<QTableWidget*>("m_pTraces");
        for (int attempt = 0; attempt < 20 && table->rowCount() != ROWS; ++attempt)
        {
            m_pViewer->resize(1400, m_pViewer->height() + (ROWS - table->rowCount()) * ROW_HEIGHT);
            QApplication::processEvents();
        }
        m_iRows = table->rowCount();
    }

    ~CFakeViewer()
    {
        m_pViewer->Release();
        m_pReader->Release();
        m_pTraces->Release();
        m_pProp->Release();
    }

    CSorlen* Viewer() const { return m_pViewer; }
    int Rows() const { return m_iRows; }

private:
    TraceFakes::CFakeTraceReader*  m_pTraces = nullptr;
    TraceFakes::CFakeStreamReader* m_pReader = nullptr;
    CProperty*                     m_pProp = nullptr;
    TraceFakes::CFakeViewers       m_cViewers;
    CSorlen*                       m_pViewer = nullptr;
    int                            m_iRows = 0;
};

void BM_Sorlen_Refill_FakeReader(benchmark::State& state)
{
    CFakeViewer viewer;
    if (viewer.Rows() != ROWS)
    {
        state.SkipWithError("the table did not get 60 rows");
        return;
    }
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> start(0, static_cast<int64_t>(RECORDS - ROWS));
    std::vector<double> samples;
    for (auto _ : state)
    {
        const int64_t target = start(random);
        const auto begin = std::chrono::steady_clock::now();
        viewer.Viewer()->SLT_Traces_Scroll(
            static_cast<int>(target - static_cast<int64_t>(viewer.Viewer()->Get_Window_Start())), false);
        viewer.Viewer()->Update_Traces(1);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(spent.count());
        samples.push_back(spent.count());
    }
    Report(state, samples);
}

void BM_Qt_Floor_SetCells(benchmark::State& state)
{
    QTableWidget table(ROWS, COLUMNS);
    table.resize(1400, ROWS * ROW_HEIGHT + 40);
    table.show();
    for (int r = 0; r < ROWS; ++r)
    {
        for (int c = 0; c < COLUMNS; ++c)
        {
            table.setItem(r, c, new QTableWidgetItem());
        }
    }
    // Two pages of ready cell texts, so that every pass changes every cell, as a moved window does.
    std::vector<QString> texts[2];
    for (int page = 0; page < 2; ++page)
    {
        for (int r = 0; r < ROWS; ++r)
        {
            for (int c = 0; c < COLUMNS; ++c)
            {
                texts[page].push_back(QStringLiteral("%1 %2 %3").arg(MESSAGES[(r + c) % 6]).arg(page).arg(r));
            }
        }
    }
    const QBrush background(QColor(160, 160, 160));
    const QBrush foreground(Qt::black);
    const QFont font(QStringLiteral("Lucida Console"), 11);
    std::vector<double> samples;
    int page = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        for (int r = 0; r < ROWS; ++r)
        {
            for (int c = 0; c < COLUMNS; ++c)
            {
                QTableWidgetItem* cell = table.item(r, c);
                cell->setFont(font);
                cell->setText(texts[page][static_cast<size_t>(r * COLUMNS + c)]);
                cell->setBackground(background);
                cell->setForeground(foreground);
            }
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(spent.count());
        samples.push_back(spent.count());
        page ^= 1;
    }
    Report(state, samples);
}

} // namespace

BENCHMARK(BM_Sorlen_Refill_FakeReader)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qt_Floor_SetCells)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// How long one refill of the trace viewer's 60-row page takes at random window starts over a ten-million-record
// stream (the viewer keeps nothing between refills: every refill reads its 60 records with their texts and sets
// 60 x 11 cells), over an in-memory fake reader and over the real trace storage plug-in. Beside them, in the same
// run, the same 60 x 11 cells of a plain table are set from strings made in advance: Qt's own floor for this work.
// Each refill is timed alone; the median and the 99th percentile are reported in milliseconds. Runs offscreen.
// The fake-reader refill runs three times: with default row colours; under the template's six-rule "Default" colour
// scheme, whose rules are tried for every row; and under that scheme with a match-expression highlight whose
// regular expression ("r=") is tried on every row's text and underlines a third of them.
// The stored stream is written once into the build folder and reopened by later runs; a few hundred refills before
// the timed ones warm the page cache.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "ColorsDlg.h"
#include "K3Trace.h"
#include "Predicate_Trace.h"
#include "Property.h"
#include "RecordingSink.h"
#include "Sorlen.h"
#include "Support/TemplateDoc.h"
#include "Storages/StorageModule.h"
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

// A viewer over a stream reader whose table holds exactly ROWS rows.
class CViewer
{
public:
    explicit CViewer(Tz::IStorageReader* reader, Tz::IBNode* node = nullptr)
    {
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
        CProperty* height = nullptr;
        CProperty::Create(m_pProp, CProperty::eInt, "Row Height", height);
        height->Set_Range(0, 128);
        height->Set_Value(ROW_HEIGHT);
        height->Release();
        m_pViewer = new CSorlen(nullptr, node, reader, nullptr, m_pProp, &m_cViewers);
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

    ~CViewer()
    {
        m_pViewer->Release();
        m_pProp->Release();
    }

    CSorlen* Viewer() const { return m_pViewer; }
    int Rows() const { return m_iRows; }

private:
    CProperty*               m_pProp = nullptr;
    TraceFakes::CFakeViewers m_cViewers;
    CSorlen*                 m_pViewer = nullptr;
    int                      m_iRows = 0;
};

// Refills at random window starts; the first `warm` refills are not timed.
void Refill_At_Random(benchmark::State& state, CViewer& viewer, uint64_t count, int warm)
{
    if (viewer.Rows() != ROWS || count < RECORDS)
    {
        state.SkipWithError("no 60-row table over ten million records");
        return;
    }
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> start(0, static_cast<int64_t>(count - ROWS));
    CSorlen* sorlen = viewer.Viewer();
    auto refill = [&]() {
        const int64_t target = start(random);
        sorlen->SLT_Traces_Scroll(static_cast<int>(target - static_cast<int64_t>(sorlen->Get_Window_Start())),
                                  false);
        sorlen->Update_Traces(1);
    };
    for (int i = 0; i < warm; ++i)
    {
        refill();
    }
    std::vector<double> samples;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        refill();
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(spent.count());
        samples.push_back(spent.count());
    }
    Report(state, samples);
}

void BM_Sorlen_Refill_FakeReader(benchmark::State& state)
{
    auto* traces = new TraceFakes::CFakeTraceReader();
    traces->Set_Generator(RECORDS, Generate);
    auto* reader = new TraceFakes::CFakeStreamReader(traces);
    {
        CViewer viewer(reader);
        Refill_At_Random(state, viewer, RECORDS, 0);
    }
    reader->Release();
    traces->Release();
}

// The trace viewer's element of the configuration template, with its colour schemes.
class CTemplateViewerNode
{
public:
    CTemplateViewerNode()
        : m_pNode(m_cTemplate.Element("Viewer: K3 Trace"))
    {
    }
    CTemplateViewerNode(const CTemplateViewerNode&) = delete;
    CTemplateViewerNode& operator=(const CTemplateViewerNode&) = delete;
    ~CTemplateViewerNode()
    {
        if (m_pNode)
        {
            m_pNode->Release();
        }
    }

    Tz::IBNode* Node() const { return m_pNode; }

private:
    CTemplateDoc m_cTemplate;
    Tz::IBNode*  m_pNode = nullptr;
};

// The highlight box's entry that underlines the rows a match expression accepts.
constexpr int HIGHLIGHT_EXPRESSION = 7;

// Matches the "Request ..." and "Timeout ..." texts that Generate writes: every third record.
const char* const HIGHLIGHT = "$Text$ r= \"(request|timeout) .*[0-9]+ ms.*\"";

// Applies `expression` as the viewer's highlight, as its highlight page does; false unless it then underlines some
// but not all rows of the page.
bool Apply_Highlight(CSorlen* viewer, const char* expression)
{
    // A refused expression would open a modal message box; it is checked here first.
    CPr_Trace* check = new CPr_Trace();
    const bool valid = check->Set_Predicate(expression) != 0;
    check->Release();
    auto* kind = viewer->findChild<QComboBox*>("m_pCbx_Highlight");
    auto* field = viewer->findChild<QLineEdit*>("m_pLed_Highlight_Predicate");
    auto* apply = viewer->findChild<QPushButton*>("m_pBtn_Highlight");
    auto* table = viewer->findChild<QTableWidget*>("m_pTraces");
    if (!valid || !kind || !field || !apply || !table)
    {
        return false;
    }
    kind->setCurrentIndex(HIGHLIGHT_EXPRESSION);
    field->setText(QString::fromUtf8(expression));
    apply->click();
    int underlined = 0;
    for (int row = 0; row < table->rowCount(); ++row)
    {
        const QTableWidgetItem* cell = table->item(row, 0);
        underlined += cell && cell->font().underline() ? 1 : 0;
    }
    return kind->currentIndex() == HIGHLIGHT_EXPRESSION && underlined > 0 && underlined < table->rowCount();
}

// The fake-reader refill under the template's "Default" scheme, with `highlight` applied when given.
void Refill_Under_Default_Scheme(benchmark::State& state, const char* highlight)
{
    CTemplateViewerNode node;
    auto* traces = new TraceFakes::CFakeTraceReader();
    traces->Set_Generator(RECORDS, Generate);
    auto* reader = new TraceFakes::CFakeStreamReader(traces);
    {
        CViewer viewer(reader, node.Node());
        CColorsDlg* colors = viewer.Viewer()->Get_Colors();
        if (!colors || colors->Get_Compiled_Count() != 6)
        {
            state.SkipWithError("the template's \"Default\" scheme is not in force");
        }
        else if (highlight && !Apply_Highlight(viewer.Viewer(), highlight))
        {
            state.SkipWithError("the highlight expression is not in force");
        }
        else
        {
            Refill_At_Random(state, viewer, RECORDS, 0);
        }
    }
    reader->Release();
    traces->Release();
}

void BM_Sorlen_Refill_FakeReader_DefaultScheme(benchmark::State& state)
{
    Refill_Under_Default_Scheme(state, nullptr);
}

void BM_Sorlen_Refill_FakeReader_DefaultScheme_RegExpHighlight(benchmark::State& state)
{
    Refill_Under_Default_Scheme(state, HIGHLIGHT);
}

uint64_t g_qwTimer = 1000;
uint64_t Timer(void*)
{
    return g_qwTimer += 7;
}

// The ten-million-record stream in the real trace storage: written once from records of the real K3 trace channel
// (a few calls, their data records repeated with sequence and timer advanced), reopened by later runs.
class CStoredStream
{
public:
    CStoredStream()
    {
        const std::string root = TRACE_TABLE_STREAM;
        const std::string marker = root + "/stream-folder.txt";
        m_pGroup.reset(new CStorageGroup("Storage: K3 Trace", root + "/streams"));
        if (!m_cModule.Loaded())
        {
            return;
        }
        std::ifstream saved(marker);
        std::string folder;
        if (std::getline(saved, folder) && !folder.empty())
        {
            m_pReader = m_cModule.Open(folder, m_pGroup->Get());
            if (m_pReader && Count() == RECORDS)
            {
                return;
            }
            if (m_pReader)
            {
                m_pReader->Release();
                m_pReader = nullptr;
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        std::filesystem::create_directories(root, ignored);
        Write();
        std::ofstream(marker) << Reader_Path(m_pReader) << "\n";
    }

    ~CStoredStream()
    {
        if (m_pReader)
        {
            m_pReader->Release();
        }
    }

    Tz::IStorageReader* Reader() const { return m_pReader; }

    uint64_t Count() const
    {
        void* out = nullptr;
        uint64_t count = 0;
        if (m_pReader && m_pReader->Query_Interface(Tz::eTraceReader, out) == 0 && out)
        {
            auto* traces = static_cast<Tz::ITraceReader*>(out);
            traces->Get_Count(&count);
            traces->Release();
        }
        return count;
    }

private:
    void Write()
    {
        CRecordingSink* sink = new CRecordingSink();
        stTrace_Conf conf{nullptr, 10000000, &Timer, nullptr, nullptr};
        IK3_Trace* trace = K3_Create_Trace(sink, "Bench", &conf);
        void* module = nullptr;
        trace->Register_Module("Network", &module);
        trace->Register_Thread("Worker", 0);
        for (size_t i = 0; i < sizeof(MESSAGES) / sizeof(MESSAGES[0]); ++i)
        {
            trace->Trace(0, static_cast<eK3Trace_Level>(i % 6), module, static_cast<uint16_t>(100 + i),
                         "/src/Network/Connection.cpp", "CConnection::Receive", "%s (%d)", MESSAGES[i],
                         static_cast<int>(i));
        }
        std::vector<std::vector<uint8_t>> meta;
        std::vector<std::vector<uint8_t>> data;
        for (auto& record : Split_Records(sink->Bytes(0)))
        {
            uint32_t header = 0;
            memcpy(&header, record.data(), 4);
            ((header >> 5) & 0x1F) == 2 ? data.push_back(record) : meta.push_back(record);
        }
        trace->Release();
        sink->Release();

        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "bench", "Bench");
        Zelmar::IStreamWriter* writer = m_cModule.Create(info, m_pGroup->Get());
        if (!writer || data.empty())
        {
            return;
        }
        Feed(writer, meta);
        for (uint64_t i = 0; i < RECORDS; ++i)
        {
            std::vector<uint8_t>& record = data[i % data.size()];
            const uint32_t sequence = static_cast<uint32_t>(i);
            const uint64_t timer = 1000000 + 13 * (i + 1);
            memcpy(record.data() + 12, &sequence, 4);
            memcpy(record.data() + 16, &timer, 8);
            writer->Write(record.data(), static_cast<uint32_t>(record.size()));
        }
        writer->Finish();
        writer->Get_Reader(&m_pReader);
        writer->Release();
    }

    CStorageModule                 m_cModule{TRACE_STORAGE_MODULE};
    std::unique_ptr<CStorageGroup> m_pGroup;
    Tz::IStorageReader*            m_pReader = nullptr;
};

void BM_Sorlen_Refill_TraceStorage(benchmark::State& state)
{
    CStoredStream stream;
    if (!stream.Reader())
    {
        state.SkipWithError("the trace storage did not give a reader");
        return;
    }
    CViewer viewer(stream.Reader());
    Refill_At_Random(state, viewer, stream.Count(), 500);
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
BENCHMARK(BM_Sorlen_Refill_FakeReader_DefaultScheme)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sorlen_Refill_FakeReader_DefaultScheme_RegExpHighlight)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sorlen_Refill_TraceStorage)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);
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

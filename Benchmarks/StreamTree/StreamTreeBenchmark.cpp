// The main window's tick over a tree of 10,000 streams: 130 new streams taken from the core's subscription and
// added, and 1,000 or 5,000 live streams refreshed; and "Close all" of 10,000 streams. Beside each, the plain
// tree-widget work of the same size: appending 130 items and setting the texts and backgrounds of the refreshed
// ones, and clearing the same tree.
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Engine/XmlMerge.h"
#include "FixtureSupport.h"
#include "dezovez.h"

namespace
{
constexpr int STREAMS = 10000;
constexpr int HOSTS = 100;
constexpr int PROCESSES = 10;

class CSetup
{
public:
    CSetup()
    {
        char name[] = "/tmp/zelmar_bench_XXXXXX";
        m_sFolder = mkdtemp(name) ? name : "/tmp";
        const std::string path = m_sFolder + "/Zelmar.xml";
        std::string backup;
        Prepare_Configuration(path.c_str(), backup);
        m_pCore = new CZelmar(path.c_str(), CZelmar::eModeGui);
        m_pWindow = new DEzovez(m_pCore, m_cFiles, nullptr, 0);
        m_pWindow->Tick_Timer()->stop();
        // Nothing is trimmed or retired while measuring.
        CProperty* count = nullptr;
        if (m_pCore->Get_Properties()->Get_SubItem("Core/User Interface/Off-Line streams/Maximum count", count)) {
            count->Set_Value(4096LL);
            count->Release();
        }
    }

    ~CSetup()
    {
        m_pWindow->close();
        delete m_pWindow;
        delete m_pCore;
        std::error_code ignored;
        std::filesystem::remove_all(m_sFolder, ignored);
    }

    // STREAMS streams under HOSTS hosts of PROCESSES processes each; the first live ones with a live stream.
    void Fill(int live)
    {
        for (int i = 0; i < STREAMS; ++i) {
            const std::string name = "B" + std::to_string(i);
            Fixture::stStreamControl control;
            control.host = "host" + std::to_string(i % HOSTS);
            control.pid = static_cast<uint32_t>(i / HOSTS % PROCESSES);
            Fixture::Set_Control(name.c_str(), control);
            Tz::IStorageReader* reader = Fixture::New_Reader("bench", Tz::GUID_STREAM_TRACE, name.c_str());
            Tz::IStreamEx* stream = i < live ? Fixture::New_Stream("bench", name.c_str()) : nullptr;
            m_pWindow->TreeWidget_Add(reader, stream, nullptr);
            reader->Release();
            if (stream) {
                stream->Release();
            }
        }
    }

    // Queues count new live streams of a host of their own on the core's subscription, as a provider does.
    void Queue(int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = "N" + std::to_string(i);
            Fixture::stStreamControl control;
            control.host = "new";
            Fixture::Set_Control(name.c_str(), control);
            Tz::IStorageReader* reader = Fixture::New_Reader("bench", Tz::GUID_STREAM_TRACE, name.c_str());
            Tz::IStreamEx* stream = Fixture::New_Stream("bench", name.c_str());
            m_pCore->Register_New_Stream(nullptr, reader, stream);
            reader->Release();
            stream->Release();
        }
    }

    // Closes the host the queued streams went to, so every tick starts from the same tree.
    void Drop_New()
    {
        QTreeWidget* tree = m_pWindow->Form().m_pNodes;
        for (int i = tree->topLevelItemCount() - 1; i >= 0; --i) {
            if (tree->topLevelItem(i)->text(0) == "new") {
                m_pWindow->TreeWidget_Delete(tree->topLevelItem(i), 0);
            }
        }
    }

    DEzovez& Window() { return *m_pWindow; }

private:
    std::string m_sFolder;
    QStringList m_cFiles;
    CZelmar* m_pCore = nullptr;
    DEzovez* m_pWindow = nullptr;
};

void BM_Tick_Zelmar(benchmark::State& state)
{
    CSetup setup;
    setup.Fill(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        setup.Queue(DEzovez::PULL_PER_TICK);
        state.ResumeTiming();
        setup.Window().SLT_TimerTreeUpdate();
        state.PauseTiming();
        setup.Drop_New();
        state.ResumeTiming();
    }
}

// The same visible work on a plain tree of the same size: 130 items appended under one parent, and the state,
// description and backgrounds of the refreshed items set.
void BM_Tick_PlainTree(benchmark::State& state)
{
    QTreeWidget tree;
    std::vector<QTreeWidgetItem*> items;
    for (int h = 0; h < HOSTS; ++h) {
        auto* host = new QTreeWidgetItem(&tree, QStringList(QString("host%1").arg(h)));
        for (int p = 0; p < PROCESSES; ++p) {
            auto* process = new QTreeWidgetItem(host, QStringList(QString("fixture (%1)").arg(p)));
            for (int s = 0; s < STREAMS / HOSTS / PROCESSES; ++s) {
                items.push_back(new QTreeWidgetItem(process, QStringList{"B", "OnLine", "stored"}));
            }
        }
    }
    const QBrush online(QColor(0, 179, 60));
    const QBrush own(QColor(247, 247, 255));
    const int live = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto* added = new QTreeWidgetItem(&tree, QStringList("new"));
        auto* process = new QTreeWidgetItem(added, QStringList("fixture (0)"));
        for (int i = 0; i < DEzovez::PULL_PER_TICK; ++i) {
            auto* item = new QTreeWidgetItem(process, QStringList{QString("N%1").arg(i), "OnLine", "stored"});
            for (int column = 0; column < 3; ++column) {
                item->setBackground(column, own);
            }
        }
        for (int i = 0; i < live; ++i) {
            items[i]->setText(1, "OnLine");
            items[i]->setBackground(1, online);
            items[i]->setText(2, "stored");
            items[i]->setBackground(2, own);
        }
        state.PauseTiming();
        delete added;
        state.ResumeTiming();
    }
}

void BM_CloseAll_Zelmar(benchmark::State& state)
{
    CSetup setup;
    for (auto _ : state) {
        state.PauseTiming();
        setup.Fill(0);
        state.ResumeTiming();
        setup.Window().SLT_Close_All();
    }
}

void BM_CloseAll_PlainTree(benchmark::State& state)
{
    QTreeWidget tree;
    for (auto _ : state) {
        state.PauseTiming();
        for (int h = 0; h < HOSTS; ++h) {
            auto* host = new QTreeWidgetItem(&tree, QStringList(QString("host%1").arg(h)));
            for (int p = 0; p < PROCESSES; ++p) {
                auto* process = new QTreeWidgetItem(host, QStringList(QString("fixture (%1)").arg(p)));
                for (int s = 0; s < STREAMS / HOSTS / PROCESSES; ++s) {
                    new QTreeWidgetItem(process, QStringList("B"));
                }
            }
        }
        state.ResumeTiming();
        tree.clear();
    }
}
} // namespace

BENCHMARK(BM_Tick_Zelmar)->Arg(1000)->Arg(5000)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tick_PlainTree)->Arg(1000)->Arg(5000)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseAll_Zelmar)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseAll_PlainTree)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The search highlight pass of the main window over 10,000 tree items, once with every item changing colour on
// each pass and once with none changing, beside a bare walk that sets the same foregrounds straight on the items:
// the window's cost over the tree widget's own. Both sides walk the same tree, compare the same texts and leave
// the same colours.
#include <QApplication>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <benchmark/benchmark.h>

#include <memory>

#include "dezovez.h"

namespace
{
constexpr int HOSTS = 100;
constexpr int ITEMS = 10000;

struct CWindow
{
    CWindow() : window(nullptr, files, nullptr, 0)
    {
        QTreeWidget* tree = window.Form().m_pNodes;
        for (int host = 0; host < HOSTS; ++host) {
            auto* top = new QTreeWidgetItem(tree, QStringList(QString("host %1 match").arg(host)));
            for (int child = 1; child < ITEMS / HOSTS; ++child) {
                new QTreeWidgetItem(top, QStringList(QString("stream %1 match").arg(child)));
            }
        }
        // The highlight goes on once; each pass below is one tick that finds the search text edited.
        window.Form().m_pBtn_Highlight->click();
    }

    void Tick(const QString& text)
    {
        window.Form().m_pLed_Search->setText(text);
        window.Form().m_pLed_Search->m_bEdited = true;
        window.SLT_TimerTreeUpdate();
    }

    QStringList files;
    DEzovez window;
};

// The bare walk: the same test, every cell set directly.
void Plain_Pass(QTreeWidget* tree, const QString& text)
{
    const QBrush blue(QColor(0, 0, 255, 255));
    const QBrush black(QColor(0, 0, 0, 255));
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const QBrush& brush = (*it)->text(0).contains(text, Qt::CaseInsensitive) ? blue : black;
        for (int column = 0; column < 3; ++column) {
            (*it)->setForeground(column, brush);
        }
    }
}

// Alternating texts: every item matches the first and none the second, so each pass recolours everything.
const QString ALL = "match";
const QString NONE = "nothing";

void BM_Highlight_EveryItemChanges_Zelmar(benchmark::State& state)
{
    CWindow fixture;
    bool flip = false;
    for (auto _ : state) {
        fixture.Tick((flip = !flip) ? ALL : NONE);
    }
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

void BM_Highlight_EveryItemChanges_PlainPass(benchmark::State& state)
{
    CWindow fixture;
    bool flip = false;
    for (auto _ : state) {
        Plain_Pass(fixture.window.Form().m_pNodes, (flip = !flip) ? ALL : NONE);
    }
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

void BM_Highlight_NoItemChanges_Zelmar(benchmark::State& state)
{
    CWindow fixture;
    fixture.Tick(ALL);
    for (auto _ : state) {
        fixture.Tick(ALL);
    }
    state.SetItemsProcessed(state.iterations() * ITEMS);
}

void BM_Highlight_NoItemChanges_PlainPass(benchmark::State& state)
{
    CWindow fixture;
    Plain_Pass(fixture.window.Form().m_pNodes, ALL);
    for (auto _ : state) {
        Plain_Pass(fixture.window.Form().m_pNodes, ALL);
    }
    state.SetItemsProcessed(state.iterations() * ITEMS);
}
} // namespace

BENCHMARK(BM_Highlight_EveryItemChanges_Zelmar)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Highlight_EveryItemChanges_PlainPass)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Highlight_NoItemChanges_Zelmar)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Highlight_NoItemChanges_PlainPass)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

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

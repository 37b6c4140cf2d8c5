// Takes the two pictures of the search help page from the real viewer window, drawn offscreen over a made-up
// stream: the window with the Search page open and a predicate typed in, and the graph with the found samples
// centred and marked. Run by hand when the window or the pictures change:
//   QT_QPA_PLATFORM=offscreen DravikHelpPictures <folder of the help resources>
#include "StorageReader.h"
#include "TelemetryReader.h"

#include "Dravik/Window/MarkedColumn.h"
#include "Interfaces/TzBNode.h"
#include "Support/WaitFor.h"
#include "dravik.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>

namespace
{
// 2017-01-01 12:00:00 UTC in ticks since 1601.
constexpr uint64_t STREAM_START = (1483272000ull * 10000000ull) + Tz::TICKS_1601_TO_1970;
// One sample of each counter every 100 ms; the pressure jumps by more than 100 at sample JUMP.
constexpr uint64_t STEP = 1000000;
constexpr uint64_t SAMPLES = 600;
constexpr uint64_t JUMP = 300;
// 20 ms per display point: the jump and the samples around it in one graph.
constexpr int SCALE_20MS = 16;
const char* const PREDICATE = "( Value2 - Value1 ) > 100";

struct sCounter
{
    const char* name;
    double      min;
    double      max;
};
const sCounter COUNTERS[] = {
    {"Engine/Pressure", 900, 1300},
    {"Engine/Temperature", 0, 120},
    {"Engine/Speed", 0, 5000},
};

double Value(uint16_t counter, uint64_t index)
{
    const double t = static_cast<double>(index);
    switch (counter)
    {
    case 0:
        return 1020 + 15 * std::sin(t * 0.05) + (index >= JUMP ? 130 : 0);
    case 1:
        return 70 + 4 * std::sin(t * 0.02);
    default:
        return 3200 + 400 * std::sin(t * 0.01);
    }
}

// Whether the graph shows the active point's light red band, which marks the hit.
bool Marked(QWidget* graph)
{
    return Marked_Column(graph) >= 0;
}

// Whether the graph shows a drawn curve (the pressure's saturated colour right of the counters' names).
bool Drawn(QWidget* graph)
{
    const QImage image = graph->grab().toImage();
    for (int y = 15; y < image.height(); y++)
    {
        for (int x = 250; x < image.width(); x++)
        {
            const QColor c = image.pixelColor(x, y);
            if (c.saturation() > 80 && c.value() > 60)
            {
                return true;
            }
        }
    }
    return false;
}

bool Settle(const std::function<bool()>& done)
{
    return Wait_For([&done]() {
        QApplication::processEvents();
        return done();
    }, 30000);
}
} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    CFakeTelemetryReader telemetry;
    CFakeStorageReader   reader(&telemetry);
    reader.Describe("host", "engine-bench", 4242, STREAM_START - 10000000, "Engine", STREAM_START, 0);
    for (uint16_t id = 0; id < 3; id++)
    {
        CFakeTelemetryReader::sCounter counter;
        counter.name = COUNTERS[id].name;
        counter.rangeMin = COUNTERS[id].min;
        counter.rangeMax = COUNTERS[id].max;
        counter.alarmMin = COUNTERS[id].min - 1;
        counter.alarmMax = COUNTERS[id].max + 1;
        telemetry.Describe_Counter(id, counter);
    }
    telemetry.Release_Counters();
    for (uint64_t i = 0; i < SAMPLES; i++)
    {
        for (uint16_t id = 0; id < 3; id++)
        {
            telemetry.Add_Sample(i * STEP + id, Value(id, i), id);
        }
    }
    IBDoc*      doc = IBDoc_Create();
    Tz::IBNode* node = nullptr;
    doc->AddChildEmpty("Dravik", &node);

    int result = 1;
    {
        std::unique_ptr<CDravik> window(new CDravik(nullptr, node, &reader, nullptr, nullptr, nullptr));
        window->Show();
        window->resize(760, 540);
        window->SLT_Scale(SCALE_20MS);
        window->Update_Counters();
        window->SLT_Show_All();
        CCountersModel* model = window->Get_Model();
        QTreeView*      tree = window->Form().m_pCountersView;
        tree->expandAll();
        tree->header()->resizeSection(0, 190);
        // Most of the height to the graph: the tree needs only its four rows.
        window->Form().m_pSplitter->setSizes({330, 140});
        tree->selectionModel()->setCurrentIndex(model->CreateIndex(model->GetItemById(0), 0),
                                                QItemSelectionModel::ClearAndSelect);
        // The "Find" action opens the Search page with the predicate focused.
        window->SLT_SC_Find();
        window->Form().m_pLed_Search_Predicate->setText(QString::fromLatin1(PREDICATE));
        window->Form().m_pLed_Search_Predicate->setCursorPosition(0);
        QWidget*   graph = window->Form().m_pGraph;
        const bool typed = Settle([&]() { return Drawn(graph); }) &&
                           window->grab().save(folder + QStringLiteral("/Step1.png"));

        window->Form().m_pBtn_Search_Next->click();
        const bool found = Settle([&]() { return !window->Is_Searching(); }) &&
                           Settle([&]() { return window->Get_Hit_Window() == window->Get_Window_Start(); }) &&
                           Settle([&]() { return Marked(graph); });
        const bool centred = found && window->Form().m_pGraph->grab().save(folder + QStringLiteral("/Step2.png"));
        result = typed && centred ? 0 : 1;
        window->Close();
    }
    node->Release();
    doc->Release();
    return result;
}

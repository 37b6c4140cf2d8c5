// A program that ends as zelmar ends, for the exit test: a real core over the plug-ins beside it, the main window
// handed one stored telemetry stream as a start-up file (so Auto view opens its viewer), the counters made visible
// and every column of the counters tree painted, the main window closed, and the teardown in zelmar's order.
// Arguments: the configuration file, the stream's file. Exit code 0 after a clean end; a signal shows in the status.
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTreeView>

#include <cstdio>
#include <functional>

#include "Engine/Zelmar.h"
#include "dezovez.h"

namespace
{
constexpr qint64 DEADLINE_MS = 60000;

QWidget* Viewer()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (QString::fromLatin1(widget->metaObject()->className()) == "CDravik" && widget->isVisible())
        {
            return widget;
        }
    }
    return nullptr;
}

// Sections of the graph below the ruler that hold a curve's pixel (saturated, or dark as a black curve is) right of
// the counters' names.
int Coloured_Sections(const QImage& image, int sections)
{
    const double height = (image.height() - 15.0) / sections;
    int found = 0;
    for (int s = 0; s < sections; s++)
    {
        bool coloured = false;
        const int top = static_cast<int>(15 + s * height + 2);
        const int bottom = static_cast<int>(15 + (s + 1) * height) - 2;
        for (int y = top; !coloured && y < bottom; y++)
        {
            for (int x = 200; !coloured && x < image.width(); x++)
            {
                const QColor c = image.pixelColor(x, y);
                coloured = (c.saturation() > 120 && c.value() > 60) || c.value() < 60;
            }
        }
        found += coloured;
    }
    return found;
}

bool Wait_For(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done())
    {
        if (timer.elapsed() > DEADLINE_MS)
        {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

int Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    return 10;
}

// Opens the viewer, shows every counter's graph and paints every column of the counters; 0 when done.
int Use_Viewer(DEzovez& window)
{
    window.show();
    QWidget* viewer = nullptr;
    if (!Wait_For([&] { return (viewer = Viewer()) != nullptr; }))
    {
        return Fail("no viewer opened");
    }
    auto* tree = viewer->findChild<QTreeView*>("m_pCountersView");
    QWidget* graph = viewer->findChild<QWidget*>("m_pGraph");
    if (!tree || !graph || !Wait_For([&] { return tree->model() && tree->model()->rowCount() > 0; }))
    {
        return Fail("no counters listed");
    }
    // As a user does: tick "Visible" of the group, open it, and widen the view until every column shows.
    QAbstractItemModel* model = tree->model();
    int visible = -1;
    for (int column = 0; column < model->columnCount(); column++)
    {
        if (model->headerData(column, Qt::Horizontal).toString() == "Visible")
        {
            visible = column;
        }
    }
    if (visible < 0 || !model->setData(model->index(0, visible), Qt::Checked, Qt::CheckStateRole))
    {
        return Fail("the counters could not be made visible");
    }
    tree->expandAll();
    for (int column = 0; column < model->columnCount(); column++)
    {
        tree->header()->resizeSection(column, 40);
    }
    if (!Wait_For([&] { return Coloured_Sections(graph->grab().toImage(), 3) == 3; }))
    {
        return Fail("the graphs were not drawn");
    }
    // The counters are the last item view painted, as when the user works in the viewer last.
    tree->viewport()->repaint();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: AppGuiExitChild <configuration> <stream file>\n");
        return 2;
    }
    auto* application = new QApplication(argc, argv);
    auto* core = new CZelmar(argv[1], CZelmar::eModeGui);
    CZelmar::eError error = CZelmar::eErrorNone;
    if (!core->Get_Initialized(error))
    {
        delete core;
        delete application;
        return Fail("no core");
    }
    QStringList files{QString::fromLocal8Bit(argv[2])};
    auto* window = new DEzovez(core, files, nullptr, 0, nullptr, Qt::WindowFlags());
    int result = Use_Viewer(*window);
    if (result == 0)
    {
        std::printf("DRAWN\n");
        std::fflush(stdout);
        // The main window may put its close off while it is busy: it closes itself once it is not.
        window->close();
        if (!Wait_For([&] { return !window->isVisible(); }))
        {
            result = Fail("the main window did not close");
        }
    }
    // zelmar's order: the window, the core (which unloads the plug-ins), the application.
    delete window;
    delete core;
    delete application;
    return result;
}

// One live run with the project's own plug-ins in a program folder of their own: the network provider on a
// loopback port, the dispatcher, the telemetry storage and the telemetry viewer. A child program sends three
// counters at 1 kHz; the viewer, opened as the main window opens it, lists them, draws each in its own section and
// follows the stream until the child ends.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "Support/FreePort.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "WindowSupport.h"
#include "dezovez.h"

namespace
{
std::string Config(uint16_t port, const std::string& storage)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n    <Core/>\n"
           "    <Element Name=\"Provider: K3 network\" GUID=\"{4CA06FED-F30A-4607-A5B7-3DB1FA7E775A}\" Flags=\"0\">\n"
           "        <Prop Name=\"Port\" Type=\"Int\" Flags=\"0\" Value=\"" + std::to_string(port) +
           "\" Min=\"0\" Max=\"65535\"/>\n"
           "        <Prop Name=\"Address\" Type=\"Text\" Flags=\"0\" Value=\"127.0.0.1\"/>\n"
           "    </Element>\n"
           "    <Element Name=\"Storage: K3 Telemetry v2\" GUID=\"{9f770104-081f-48cd-98f7-5a1006f1ad60}\" "
           "Flags=\"0\">\n"
           "        <Prop Name=\"Path\" Type=\"Text\" Flags=\"12\" Value=\"" + storage + "\"/>\n"
           "    </Element>\n</Root>\n";
}

QTreeWidgetItemStream* Find(DEzovez& window, const QString& name)
{
    // QTreeWidgetItemIterator visits every item depth-first, nested ones included, so a stream can
    // be found wherever the main window files it.
    for (QTreeWidgetItemIterator it(window.Form().m_pNodes); *it; ++it)
    {
        // Items that As_Stream does not accept come back null and are skipped. Only stream items
        // are matched by their column-0 text.
        QTreeWidgetItemStream* stream = As_Stream(*it);
        if (stream && stream->text(0) == name)
        {
            return stream;
        }
    }
    // nullptr means the stream has not appeared yet; the wait loop in the test keeps polling on
    // this.
    return nullptr;
}

QWidget* Viewer_Window()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        // The viewer is recognised by its meta-object class name, not by its title. The first
        // top-level of class CDravik wins.
        if (QString::fromLatin1(widget->metaObject()->className()) == "CDravik")
        {
            return widget;
        }
    }
    return nullptr;
}

// Counts the leaves of the viewer's counters model. A row with children is a folder and is not
// counted. For example, one parent row holding three childless rows gives 3.
int Counters(QTreeView* view)
{
    QAbstractItemModel* model = view->model();
    int                 count = 0;
    // Held in a std::function so the lambda can call itself recursively through the captured
    // reference.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < model->rowCount(parent); row++)
        {
            const QModelIndex index = model->index(row, 0, parent);
            if (model->rowCount(index) == 0)
            {
                count++;
            }
            walk(index);
        }
    };
    walk(QModelIndex());
    return count;
}

// Sections of the graph (below the ruler, right of the label strip) that hold a saturated, curve-coloured pixel.
int Coloured_Sections(const QImage& image, int sections)
{
    // The graph area below the 15-pixel ruler is split evenly into sections. A 315-pixel tall
    // image with 3 sections gives 100 pixels per section.
    const double height = (image.height() - 15.0) / sections;
    int          found = 0;
    for (int s = 0; s < sections; s++)
    {
        bool coloured = false;
        // The scan stays 2 pixels inside each section's band. With the 100-pixel example, section
        // 0 scans rows 17 to 112 and section 1 scans rows 117 to 212.
        for (int y = static_cast<int>(15 + s * height + 2); !coloured && y < static_cast<int>(15 + (s + 1) * height) - 2;
             y++)
        {
            // Columns left of x = 50 belong to the label strip and are not scanned.
            for (int x = 50; !coloured && x < image.width(); x++)
            {
                const QColor c = image.pixelColor(x, y);
                // Only strongly saturated, not-too-dark pixels count as curve colour. Grey grid
                // lines, black and white have low saturation and are ignored. One such pixel is
                // enough to mark the section.
                coloured = c.saturation() > 120 && c.value() > 60;
            }
        }
        found += coloured;
    }
    return found;
}
} // namespace

TEST(DravikLive, AStreamOfThreeCountersIsDrawnAndFollowed)
{
    // Without this, closing the viewer or the main window could quit the application while the
    // test still reads their widgets.
    QApplication::setQuitOnLastWindowClosed(false);
    CTempFolder    storage;
    uint16_t       port = 0;
    // The lambda builds a core for each candidate port. The port finally used is written back into
    // port, which the child is then told to send to.
    const std::unique_ptr<CTestCore> held = Start_On_Free_Port(
        port, [&](uint16_t candidate) { return std::make_unique<CTestCore>(Config(candidate, storage.Path())); });
    ASSERT_TRUE(held) << "no port could be had";
    CTestCore&     core = *held;
    QStringList    files;
    auto           window = std::make_unique<DEzovez>(core.Core(), files, nullptr, 0);
    // With the tick timer stopped, the node tree only refreshes when the wait loops below call
    // SLT_TimerTreeUpdate. Each poll therefore sees a fresh tree.
    window->Tick_Timer()->stop();

    QProcess child;
    // The "/K3." options point the child's sink at the core's loopback port. "DravikLive" is its
    // channel name and 8 is the number of seconds it sends for.
    child.start(QString::fromLatin1(DRAVIK_CHILD),
                {QStringLiteral("/K3.Sink=Zelmar"), QStringLiteral("/K3.Addr=127.0.0.1"),
                 QStringLiteral("/K3.Port=%1").arg(port), QStringLiteral("DravikLive"), QStringLiteral("8")});
    ASSERT_TRUE(child.waitForStarted(30000));

    const QString name = "DravikLive";
    // Polls until the stream item exists and its column 1 reads "OnLine", for up to 60 seconds.
    ASSERT_TRUE(Wait_For([&] {
        window->SLT_TimerTreeUpdate();
        QTreeWidgetItemStream* item = Find(*window, name);
        return item && item->text(1) == "OnLine";
    }, 60000));
    // Opens the viewer through the same slot the main window uses when an item is opened.
    window->SLT_TreeWidget_Item_Open(Find(*window, name));
    QWidget* viewer = Viewer_Window();
    ASSERT_NE(nullptr, viewer);
    auto* tree = viewer->findChild<QTreeView*>("m_pCountersView");
    auto* status = viewer->findChild<QLabel*>("m_pLbl_Status");
    auto* autoScroll = viewer->findChild<QCheckBox*>("m_pCbx_AutoScroll");
    auto* end = viewer->findChild<QLabel*>("m_pTimeZ");
    QWidget* graph = viewer->findChild<QWidget*>("m_pGraph");
    ASSERT_TRUE(tree && status && autoScroll && end && graph);

    EXPECT_TRUE(Wait_For([&] {
        QApplication::processEvents();
        return Counters(tree) == 3;
    }, 30000)) << Counters(tree);
    // Emits the Show All button's released signal directly instead of simulating a mouse click.
    QMetaObject::invokeMethod(viewer->findChild<QPushButton*>("m_pBtn_Show_All"), "released");
    EXPECT_TRUE(Wait_For([&] {
        QApplication::processEvents();
        // Grabs the graph again on every poll. The check passes once each of the three sections
        // holds curve-coloured pixels.
        return Coloured_Sections(graph->grab().toImage(), 3) == 3;
    }, 30000));
    EXPECT_TRUE(autoScroll->isChecked());
    EXPECT_EQ("OnLine", status->text());
    // The end-time label is captured now and must change while the stream runs with auto-scroll
    // on.
    const QString before = end->text();
    EXPECT_TRUE(Wait_For([&] {
        QApplication::processEvents();
        return end->text() != before;
    }, 30000)) << "the window's end follows the stream";
    EXPECT_TRUE(viewer->grab().save(QDir::current().filePath("DravikLive.png")));

    // The child sends for 8 seconds and then exits, which ends the stream.
    ASSERT_TRUE(child.waitForFinished(60000));
    // Once the stream has ended, the viewer is expected to report "Finished" and to turn
    // auto-scroll off and disable it.
    EXPECT_TRUE(Wait_For([&] {
        QApplication::processEvents();
        return status->text() == "Finished";
    }, 60000)) << status->text().toStdString();
    EXPECT_FALSE(autoScroll->isChecked());
    EXPECT_FALSE(autoScroll->isEnabled());
    window->close();
}

// Telemetry viewers and the server's open files, over a real core with the telemetry storage and viewer plug-ins:
// what many open viewers hold, and the window at the open-file limit, which refuses a new viewer on its status bar
// and stays usable.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "StoredStreams.h"
#include "Shared/Clock.h"
#include "Support/Descriptors.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "gTree.h"

namespace fs = std::filesystem;

namespace
{
// As many stored telemetry streams as count, of two counters and one process each, written by the storage plug-in
// below folder; their main files.
std::vector<std::string> Stored_Streams(const std::string& folder, int count)
{
    std::vector<std::string> paths;
    CTelemetryStore store(TELEMETRY_STORAGE, folder);
    for (int s = 0; s < count; s++) {
        const std::string process = "engine" + std::to_string(s);
        const auto pid = static_cast<uint32_t>(1000 + s);
        if (store.Write({{"Engine/Load", "Engine/Queue"}, 400, 50.0, process.c_str(), pid}).empty()) {
            return paths;
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "Telemetry.k3m") {
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(static_cast<size_t>(count), paths.size());
    return paths;
}

// Pumps events until done holds or a generous deadline passes.
bool Pump_Until(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The built-in template: Auto view is on, as shipped.
class ViewersLimit : public CWindowTest
{
protected:
    void SetUp() override
    {
        CWindowTest::SetUp();
        m_pWindow->show();
    }

    // Hands one stream over as a second start does; true when it got a viewer.
    bool Hand_Over(const std::string& path)
    {
        const unsigned int before = m_pWindow->GetViewersCount();
        QStringList files{QString::fromStdString(path)};
        m_pWindow->Open_Files(files);
        return m_pWindow->GetViewersCount() == before + 1;
    }

    CTempFolder m_cStreams;
};
} // namespace

TEST_F(ViewersLimit, ManyTelemetryViewersHoldABoundedNumberOfDescriptors)
{
    constexpr int VIEWERS = 30;
    const std::vector<std::string> streams = Stored_Streams(m_cStreams.Path(), VIEWERS + 1);
    ASSERT_EQ(static_cast<size_t>(VIEWERS + 1), streams.size());
    // The first viewer loads the plug-in, its fonts and icons: what any number of viewers share.
    ASSERT_TRUE(Hand_Over(streams[0]));
    const size_t before = Open_Descriptors();
    for (int i = 1; i <= VIEWERS; i++) {
        ASSERT_TRUE(Hand_Over(streams[static_cast<size_t>(i)])) << i;
    }
    QApplication::processEvents();
    const size_t after = Open_Descriptors();
    EXPECT_LE(after, before + 8) << VIEWERS << " more viewers took " << after - before << " descriptors";

    // Every viewer closes, and what it held goes with it.
    for (unsigned int i = 0; i < m_pWindow->GetViewersCount(); i++) {
        if (Tz::IViewer* viewer = m_pWindow->GetViewer(i)) {
            viewer->Close();
            viewer->Release();
        }
    }
    m_pWindow->SLT_TimerTreeUpdate();
    EXPECT_EQ(0u, m_pWindow->GetViewersCount());
    EXPECT_LE(Open_Descriptors(), before);
}

TEST_F(ViewersLimit, AtTheLimitTheWindowRefusesAViewerOnItsStatusBarAndStaysUsable)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer checks an object's dynamic type by reading its type through a pipe it opens
    // for the check: in a process out of descriptors it reports sound objects as of an invalid type, at random.
    GTEST_SKIP() << "a process out of descriptors defeats the sanitizers' own checks";
#endif
    const std::vector<std::string> streams = Stored_Streams(m_cStreams.Path(), 6);
    ASSERT_EQ(6u, streams.size());
    ASSERT_TRUE(Hand_Over(streams[0]));
    ASSERT_TRUE(Hand_Over(streams[1]));
    QLabel* refused = m_pWindow->findChild<QLabel*>("m_pViewersRefused");
    ASSERT_NE(nullptr, refused);
    EXPECT_FALSE(refused->isVisible());

    struct Case
    {
        const char* what;
        rlim_t free;    // descriptors left to the process under the limit
        bool listed;    // whether the stream can still be opened and listed
    };
    const Case cases[] = {{"a few left", 6, true}, {"none left", 0, false}};
    for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
        const Case& limitCase = cases[c];
        SCOPED_TRACE(limitCase.what);
        const std::string& stream = streams[2 + c];
        const size_t rows = Stream_Rows().size();
        {
            CDescriptorLimit limit(Next_Descriptor() + limitCase.free);
            ASSERT_TRUE(limit.Set());
            EXPECT_FALSE(Hand_Over(stream)) << "a viewer opened with " << limitCase.free << " descriptors left";
            EXPECT_EQ(rows + (limitCase.listed ? 1 : 0), Stream_Rows().size());
            // Told on the status bar: the viewer refused, or the stream not opened.
            QLabel* told = limitCase.listed ? refused : m_pWindow->Open_Failures();
            EXPECT_TRUE(told->isVisible());
            EXPECT_TRUE(told->text().contains("open file")) << told->text().toStdString();
            if (limitCase.listed) {
                m_pWindow->grab().save(SCREENSHOT_DIR "/DEzovez-viewer-refused.png");
            }
            // The window goes on: its events and its tick run, and no dialog of the opening is left behind.
            bool fired = false;
            QTimer::singleShot(0, m_pWindow.get(), [&fired] { fired = true; });
            EXPECT_TRUE(Pump_Until([&] { return fired; }));
            m_pWindow->SLT_TimerTreeUpdate();
            EXPECT_EQ(nullptr, QApplication::activeModalWidget());
        }
        if (!limitCase.listed) {
            continue;
        }
        // With descriptors back, the refused stream's row, the only one without a viewer, opens its viewer.
        std::vector<QTreeWidgetItemStream*> without;
        for (QTreeWidgetItemIterator it(m_pWindow->Form().m_pNodes); *it; ++it) {
            QTreeWidgetItemStream* item = As_Stream(*it);
            if (item && !item->Has_Viewer()) {
                without.push_back(item);
            }
        }
        ASSERT_EQ(1u, without.size());
        const unsigned int viewers = m_pWindow->GetViewersCount();
        m_pWindow->SLT_TreeWidget_Item_Open(without.front(), 0);
        EXPECT_EQ(viewers + 1, m_pWindow->GetViewersCount());
        EXPECT_FALSE(refused->isVisible());
    }
    // A listed stream's viewer asked for at the limit, where a viewer's threads could not even start: refused too.
    for (const rlim_t free : {rlim_t{1}, rlim_t{0}}) {
        QStringList files{QString::fromStdString(streams[4 + free])};
        m_pWindow->Open_Chosen_Files(files, GetTickCount());
        QTreeWidgetItemStream* row = nullptr;
        for (QTreeWidgetItemIterator it(m_pWindow->Form().m_pNodes); *it; ++it) {
            QTreeWidgetItemStream* item = As_Stream(*it);
            row = item && !item->Has_Viewer() ? item : row;
        }
        ASSERT_NE(nullptr, row);
        refused->hide();
        const unsigned int viewers = m_pWindow->GetViewersCount();
        {
            CDescriptorLimit limit(Next_Descriptor() + free);
            ASSERT_TRUE(limit.Set());
            m_pWindow->SLT_TreeWidget_Item_Open(row, 0);
            EXPECT_EQ(viewers, m_pWindow->GetViewersCount()) << free << " left";
            EXPECT_TRUE(refused->isVisible()) << free << " left";
        }
        m_pWindow->SLT_TreeWidget_Item_Open(row, 0);
        EXPECT_EQ(viewers + 1, m_pWindow->GetViewersCount());
    }
    // Every viewer closes.
    for (unsigned int i = 0; i < m_pWindow->GetViewersCount(); i++) {
        if (Tz::IViewer* viewer = m_pWindow->GetViewer(i)) {
            viewer->Close();
            viewer->Release();
        }
    }
    m_pWindow->SLT_TimerTreeUpdate();
    EXPECT_EQ(0u, m_pWindow->GetViewersCount());
}

// With fewer open files left than a file dialog needs (its event loop's wake-up, its watcher and list threads), the
// file menus open no dialog that could neither be painted nor start: they say why, first on the status bar.
TEST_F(ViewersLimit, AtTheLimitTheFileMenusSayWhyOnTheStatusBarsFirstPlace)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a process out of descriptors defeats the sanitizers' own checks";
#endif
    QLabel* refused = m_pWindow->Viewers_Refused();
    ASSERT_NE(nullptr, refused);
    struct Case
    {
        QAction* action;
        const char* told;   // how the line starts; it ends with the open files left ("1 open file" for one)
    };
    const Case cases[] = {
        {m_pWindow->Form().m_pOpen_Files, "Open files not opened: only "},
        {m_pWindow->Form().m_pOpen_Folder, "Open folder not opened: only "},
        {m_pWindow->Form().m_pImport_Folder, "Import folder not opened: only "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action->text().toStdString());
        refused->hide();
        bool shown = false;
        // A dialog that opens anyway is closed, so that the test goes on.
        CModalAnswerer close({}, [&](QDialog* dialog) {
            shown = true;
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        });
        {
            CDescriptorLimit limit(Next_Descriptor() + 4);
            ASSERT_TRUE(limit.Set());
            c.action->trigger();
            EXPECT_FALSE(shown);
            EXPECT_TRUE(refused->isVisible());
            EXPECT_TRUE(refused->text().startsWith(c.told) && (refused->text().endsWith(" open files left") ||
                                                               refused->text().endsWith(" 1 open file left")))
                << refused->text().toStdString();
            EXPECT_LT(refused->x(), 20) << "the first place of the status bar";
        }
        EXPECT_TRUE(close.Texts().isEmpty()) << "nor a message box";
    }
    m_pWindow->grab().save(SCREENSHOT_DIR "/DEzovez-file-dialog-refused.png");
    // With open files back, the dialog opens.
    bool shown = false;
    {
        CModalAnswerer close({}, [&](QDialog* dialog) {
            shown = true;
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        });
        m_pWindow->Form().m_pOpen_Files->trigger();
    }
    EXPECT_TRUE(shown);
    EXPECT_FALSE(refused->isVisible());
}

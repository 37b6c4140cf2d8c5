// The tray under a real X server with a system tray: minimising with "Minimize to tray" on hides the window behind a
// tray icon, and only a trigger of the icon brings it back. Skips when no tray can be found.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FixtureSupport.h"
#include "WindowSupport.h"
#include "dezovez.h"

TEST(Tray, MinimisingHidesTheWindowAndOnlyATriggerRestoresIt)
{
    if (QGuiApplication::platformName() != "xcb") {
        GTEST_SKIP() << "needs an X server with a system tray; platform is "
                     << QGuiApplication::platformName().toStdString();
    }
    // The tray program may still be taking its selection when the test starts.
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000)) {
        GTEST_SKIP() << "no system tray on this display";
    }
    QApplication::setQuitOnLastWindowClosed(false);
    CTestCore core;
    QStringList files;
    auto window = std::make_unique<DEzovez>(core.Core(), files, nullptr, 0);
    ASSERT_EQ(1u, window->Minimize_To_Tray());
    // A viewer opened from the window hides and shows with it.
    Tz::IStorageReader* reader = Fixture::New_Reader("tray", Tz::GUID_STREAM_TRACE, "Traced");
    QTreeWidgetItemStream* item = nullptr;
    window->TreeWidget_Add(reader, nullptr, &item);
    reader->Release();
    window->SLT_TreeWidget_Item_Open(item);
    ASSERT_EQ(1u, window->GetViewersCount());
    Fixture::Clear_Events();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    window->setWindowState(window->windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Tray_Icon() && window->Tray_Icon()->isVisible(); }, 30000));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(std::vector<std::string>{"viewer-visible Traced 0"}, Fixture::Events());

    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
        emit window->Tray_Icon()->activated(reason);
        EXPECT_FALSE(window->isVisible()) << reason;
    }
    emit window->Tray_Icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->Tray_Icon()->isVisible());
    EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
    EXPECT_EQ((std::vector<std::string>{"viewer-visible Traced 0", "viewer-visible Traced 1"}), Fixture::Events());
    window->close();
}

// The tray under a real X server with a system tray: minimising with "Minimize to tray" on hides the window behind a
// tray icon, and only a trigger of the icon brings it back. Skips when no tray can be found.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "WindowSupport.h"
#include "dezovez.h"

TEST(Tray, MinimisingHidesTheWindowAndOnlyATriggerRestoresIt)
{
    if (QGuiApplication::platformName() != "xcb") {
        GTEST_SKIP() << "needs an X server with a system tray; platform is "
                     << QGuiApplication::platformName().toStdString();
    }
    // The tray program may still be taking its selection when the test starts.
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) {
        GTEST_SKIP() << "no system tray on this display";
    }
    QApplication::setQuitOnLastWindowClosed(false);
    CTestCore core;
    QStringList files;
    auto window = std::make_unique<DEzovez>(core.Core(), files, nullptr, 0);
    ASSERT_EQ(1u, window->Minimize_To_Tray());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    window->setWindowState(window->windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Tray_Icon() && window->Tray_Icon()->isVisible(); }, 10000));
    EXPECT_FALSE(window->isVisible());

    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
        emit window->Tray_Icon()->activated(reason);
        EXPECT_FALSE(window->isVisible()) << reason;
    }
    emit window->Tray_Icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->Tray_Icon()->isVisible());
    EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
    window->close();
}

// The about box over a real core that loaded fixture plug-ins of every kind.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

#include "AboutDlg.h"
#include "WindowSupport.h"
#include "dezovez.h"

TEST(About, ListsThePluginsByKindAndIsBuiltOnce)
{
    // Keeps the application running after this window closes, so later tests in the same process
    // can still open windows.
    QApplication::setQuitOnLastWindowClosed(false);
    CTestCore core;
    QStringList files;
    auto window = std::make_unique<DEzovez>(core.Core(), files, nullptr, 0);
    // Stopping the tick timer keeps periodic updates from changing the window while the test
    // inspects it.
    window->Tick_Timer()->stop();
    // No dialog exists until About is first triggered.
    EXPECT_EQ(nullptr, window->About_Dialog());

    window->Form().m_pAAbout->trigger();
    CAboutDlg* about = window->About_Dialog();
    ASSERT_NE(nullptr, about);
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(about->isWindow());
    // Equal size, minimum and maximum mean the box has a fixed size and cannot be resized.
    EXPECT_EQ(QSize(465, 220), about->size());
    EXPECT_EQ(QSize(465, 220), about->minimumSize());
    EXPECT_EQ(QSize(465, 220), about->maximumSize());
    EXPECT_EQ("About", about->windowTitle());
    EXPECT_EQ("Zelmar server v5.4.0.0", about->Form().m_pVersion->text());
    EXPECT_EQ(QString::fromUtf8("Copyright \u00A9 the Zelmar authors"), about->Form().m_pCopyRight->text());
    EXPECT_TRUE(about->Form().m_pCompany->text().contains("https://zelmar.invalid/"));

    QTableWidget* table = about->Form().m_pPlugins;
    // One row per fixture plug-in, its name followed by its kind; the list comparison checks the
    // order as well as the names.
    const QStringList expected = {"FixProviderA (Provider)", "FixStorageA (Storage)", "FixViewerA (Viewer)",
                                  "FixDispatchA (Dispatcher)", "FixProcessor (Processor)"};
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        rows.append(table->item(row, 0)->text());
    }
    EXPECT_EQ(expected, rows);
    EXPECT_TRUE(about->grab().save(SCREENSHOT_DIR "/AboutDialog.png"));

    // Close only hides it; About again shows the same box with the same list.
    about->Form().m_pClose->click();
    EXPECT_FALSE(about->isVisible());
    window->SLT_Menu_About();
    // The same pointer shows the box is reused rather than built again.
    EXPECT_EQ(about, window->About_Dialog());
    EXPECT_TRUE(about->isVisible());
    // An unchanged row count shows that showing the box again does not append the plug-ins a
    // second time.
    EXPECT_EQ(expected.size(), table->rowCount());

    // Escape closes it too, wherever the focus is in the box.
    for (QWidget* focus : {static_cast<QWidget*>(about), static_cast<QWidget*>(table)}) {
        window->SLT_Menu_About();
        ASSERT_TRUE(about->isVisible());
        QTest::keyClick(focus, Qt::Key_Escape);
        // The object name tells which of the two focus targets failed to close the box.
        EXPECT_FALSE(about->isVisible()) << focus->objectName().toStdString();
    }
    window->close();
}

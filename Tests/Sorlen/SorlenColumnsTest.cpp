// The column chooser pop-up, offscreen: its window kind, its nine boxes in column order, showing it at a place with
// the keyboard on the first box, and Escape.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QTest>

#include <memory>

#include "ColumnsDlg.h"

namespace
{

TEST(SorlenColumns, PopupOfNineBoxesInColumnOrder)
{
    QWidget owner;
    // Whatever flags are given, it is a pop-up.
    auto* popup = new CColumnsDlg(&owner, Qt::Window | Qt::WindowStaysOnTopHint);
    EXPECT_EQ(Qt::Popup, popup->windowType());
    EXPECT_TRUE(popup->testAttribute(Qt::WA_NativeWindow));
    EXPECT_EQ(&owner, popup->parentWidget());
    EXPECT_EQ(QSize(159, 242), popup->size());
    EXPECT_EQ(QSize(800, 480), popup->maximumSize());
    EXPECT_TRUE(popup->windowTitle().isEmpty());

    const char* const texts[] = {"# (index)", "ID", "Level", "Module", "Processor core", "Thread", "File", "Line",
                                 "Function"};
    for (int i = 0; i < CColumnsDlg::COLUMNS; ++i)
    {
        QCheckBox* box = popup->Get_Box(i);
        ASSERT_NE(nullptr, box) << i;
        EXPECT_EQ(QString("m_pCbx_Column%1").arg(i), box->objectName());
        EXPECT_EQ(QString::fromUtf8(texts[i]), box->text());
        EXPECT_EQ(i, popup->Get_Index(box));
    }
    for (int outside : {-1, 9, 11})
    {
        EXPECT_EQ(nullptr, popup->Get_Box(outside)) << outside;
    }
    EXPECT_EQ(-1, popup->Get_Index(popup));
    EXPECT_EQ(-1, popup->Get_Index(nullptr));
}

TEST(SorlenColumns, ShowsAtThePlaceAndEscapeCloses)
{
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    auto* popup = new CColumnsDlg(&owner, Qt::Widget);
    popup->Get_Box(7)->setChecked(false);
    popup->Show(40, 60);
    QApplication::processEvents();
    EXPECT_TRUE(popup->isVisible());
    // Placed as any pop-up moved to (40, 60) and shown is (the platform may add its frame).
    QWidget reference(&owner, Qt::Popup);
    reference.move(40, 60);
    reference.show();
    QApplication::processEvents();
    EXPECT_EQ(reference.pos(), popup->pos());
    EXPECT_LE((popup->pos() - QPoint(40, 60)).manhattanLength(), 8);
    reference.close();
    EXPECT_EQ(popup->Get_Box(0), popup->focusWidget());
    EXPECT_TRUE(popup->grab().save(QStringLiteral(SORLEN_SCREENSHOTS "/SorlenColumns.png")));

    // Escape from anywhere inside closes the pop-up; the boxes keep their states for the next showing.
    QTest::keyRelease(popup, Qt::Key_Escape);
    EXPECT_FALSE(popup->isVisible());
    popup->Show(10, 20);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_FALSE(popup->Get_Box(7)->isChecked());
    QTest::keyRelease(popup, Qt::Key_A);
    EXPECT_TRUE(popup->isVisible());
    popup->close();
    EXPECT_FALSE(popup->isVisible());
}

} // namespace

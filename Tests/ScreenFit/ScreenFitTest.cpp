// A dialog opens inside the available area of the screen that holds its parent window, a main window inside the
// screen it opens on: moved in when it was placed (or saved) partly off the screen, shrunk when larger than the
// screen, a dialog centred over its parent when it has no place of its own; the project's own dialogs do it on
// every show.
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ScreenFit.h"
#include "ShortCut.h"
#include "properties.h"
#ifdef WITH_TRACE_VIEWER
#include "ColorsDlg.h"
#include "ColumnsDlg.h"
#include "PredicateDlg.h"
#endif

namespace
{
std::string Text(const QRect& rect)
{
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x" +
           std::to_string(rect.height());
}

QRect Area()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// A shown parent window inside the screen, as a viewer or the main window is.
std::unique_ptr<QWidget> Parent()
{
    auto parent = std::make_unique<QWidget>();
    parent->setGeometry(Area().left() + 40, Area().top() + 40, 320, 200);
    parent->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(parent.get()));
    return parent;
}
} // namespace

TEST(ScreenFit, FittedMovesAndShrinksIntoTheArea)
{
    struct Case
    {
        const char* what;
        QRect frame;
        QRect area;
        QSize minimum;
        QRect expected;
    };
    const QRect screen(0, 0, 1280, 1024);
    const QRect second(1280, 0, 1920, 1050);
    const Case cases[] = {
        {"inside stays", {100, 100, 400, 300}, screen, {0, 0}, {100, 100, 400, 300}},
        {"exactly the area stays", screen, screen, {0, 0}, screen},
        {"below the bottom edge moves up", {100, 900, 400, 300}, screen, {0, 0}, {100, 724, 400, 300}},
        {"past the right edge moves left", {1100, 100, 400, 300}, screen, {0, 0}, {880, 100, 400, 300}},
        {"above and left of the area moves in", {-50, -20, 400, 300}, screen, {0, 0}, {0, 0, 400, 300}},
        {"taller than the area is shrunk", {10, 10, 400, 1500}, screen, {0, 0}, {10, 0, 400, 1024}},
        {"larger than the area fills it", {-100, -100, 3000, 2000}, screen, {0, 0}, screen},
        {"a minimum above the area keeps the top left corner in", {500, 500, 400, 1500}, screen, {0, 1200},
         {500, 0, 400, 1200}},
        {"on a second screen, to the left of it", {1200, 100, 400, 300}, second, {0, 0}, {1280, 100, 400, 300}},
        {"on a second screen, below it", {2000, 1000, 400, 300}, second, {0, 0}, {2000, 750, 400, 300}},
        {"no area leaves the frame", {5000, 5000, 10, 10}, QRect(), {0, 0}, {5000, 5000, 10, 10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CScreenFit::Fitted(c.frame, c.area, c.minimum))
            << c.what << ": " << Text(CScreenFit::Fitted(c.frame, c.area, c.minimum));
    }
}

TEST(ScreenFit, AWindowOffTheScreenOpensInsideAndOneWithoutAPlaceOverItsParent)
{
    auto parent = Parent();
    {
        QWidget window(parent.get(), Qt::Window);
        window.resize(300, 200);
        CScreenFit::Install(window.window());
        window.move(Area().right() - 100, Area().bottom() - 50);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(Area().contains(window.frameGeometry())) << Text(window.frameGeometry());
        EXPECT_EQ(QSize(300, 200), window.size());
    }
    {
        QWidget window(parent.get(), Qt::Window);
        window.resize(120, 80);
        CScreenFit::Install(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_LE((window.frameGeometry().center() - parent->frameGeometry().center()).manhattanLength(), 2)
            << Text(window.frameGeometry()) << " over " << Text(parent->frameGeometry());
    }
    {
        QDialog dialog(parent.get());
        CScreenFit::Install(&dialog);
        dialog.setGeometry(Area().left(), Area().top(), Area().width() + 300, Area().height() + 200);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_TRUE(Area().contains(dialog.frameGeometry())) << Text(dialog.frameGeometry());
        // Moved back off the screen by the user, then hidden and shown again: inside again.
        dialog.hide();
        dialog.move(Area().left() - 500, Area().bottom() - 10);
        dialog.show();
        EXPECT_TRUE(Area().contains(dialog.frameGeometry())) << Text(dialog.frameGeometry());
    }
}

TEST(ScreenFit, AMainWindowLargerThanItsScreenOpensShrunkInsideIt)
{
    // A viewer or the main window reopening at a size saved on a larger screen, at the corner it was saved at.
    const struct
    {
        const char* what;
        QPoint      corner;
        QSize       size;
    } cases[] = {
        {"larger both ways", {0, 0}, {Area().width() + 562, Area().height() + 225}},
        {"wider only, moved in", {Area().width() / 2, 10}, {Area().width() + 100, Area().height() / 2}},
        {"taller only", {10, Area().height() / 3}, {Area().width() / 2, Area().height() * 2}},
    };
    for (const auto& c : cases) {
        QWidget window(nullptr, Qt::Window);
        CScreenFit::Install(&window);
        window.move(Area().topLeft() + c.corner);
        window.resize(c.size);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << c.what;
        EXPECT_TRUE(Area().contains(window.frameGeometry())) << c.what << ": " << Text(window.frameGeometry());
        // Shrunk only in the direction that did not fit.
        EXPECT_EQ(c.size.width() <= Area().width(), window.width() == c.size.width()) << c.what;
        EXPECT_EQ(c.size.height() <= Area().height(), window.height() == c.size.height()) << c.what;
    }
    // A maximised window is the system's to place.
    QWidget window(nullptr, Qt::Window);
    CScreenFit::Install(&window);
    window.showMaximized();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isMaximized());
}

namespace
{
// A common window manager frame: a 20 px title bar, borders of 1 px and a 5 px bottom edge, told
// only once the window is on the screen.
const QMargins WM_FRAME(1, 20, 1, 5);

QMargins Fake_Frame(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    return handle && handle->isExposed() ? WM_FRAME : QMargins();
}

class CFakeWindowManager
{
public:
    CFakeWindowManager() { CScreenFit::Set_Frame_Reader(Fake_Frame); }
    ~CFakeWindowManager() { CScreenFit::Set_Frame_Reader(nullptr); }
    CFakeWindowManager(const CFakeWindowManager&) = delete;
    CFakeWindowManager& operator=(const CFakeWindowManager&) = delete;
};

QRect Frame(const QWidget& window)
{
    return window.geometry().marginsAdded(WM_FRAME);
}
} // namespace

TEST(ScreenFit, TheWholeFrameOpensInsideTheScreenWhateverTheWindowManagersFrame)
{
    const CFakeWindowManager manager;
    // Placements saved on a larger screen, or with the client area against the screen's edges: the frame the
    // window manager adds once the window is shown must fit too, title bar first.
    const struct
    {
        const char* what;
        QPoint      corner;     // of the client area, from the area's top left
        QSize       size;       // of the client area
    } cases[] = {
        {"larger than the screen", {20, 40}, {Area().width() + 536, Area().height() + 132}},
        {"exactly the screen's size", {0, 0}, Area().size()},
        {"client area against the lower right corner", {Area().width() - 400, Area().height() - 250}, {400, 250}},
        {"client area at the top left corner", {0, 0}, {400, 250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window(nullptr, Qt::Window);
        CScreenFit::Install(&window);
        window.setGeometry(QRect(Area().topLeft() + c.corner, c.size));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
        EXPECT_TRUE(Area().contains(Frame(window))) << Text(Frame(window)) << " in " << Text(Area());
        // Nothing is taken beyond what the frame needs: a window that fits keeps its size.
        if (c.size.width() + WM_FRAME.left() + WM_FRAME.right() <= Area().width() &&
            c.size.height() + WM_FRAME.top() + WM_FRAME.bottom() <= Area().height()) {
            EXPECT_EQ(c.size, window.size());
        }
        // Moved by the user afterwards: the window stays where it was put.
        window.move(Area().topLeft() - QPoint(30, 0));
        QApplication::processEvents();
        EXPECT_LT(Frame(window).left(), Area().left()) << Text(Frame(window));
    }

    // A dialog over a parent on view takes the parent's frame as its estimate.
    QWidget parent(nullptr, Qt::Window);
    CScreenFit::Install(&parent);
    parent.setGeometry(QRect(Area().topLeft() + QPoint(40, 60), QSize(320, 200)));
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QDialog dialog(&parent);
    CScreenFit::Install(&dialog);
    dialog.setGeometry(QRect(Area().topLeft(), QSize(200, 100)));
    EXPECT_EQ(WM_FRAME, CScreenFit::Frame_Margins(&dialog));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(Area().contains(Frame(dialog))) << Text(Frame(dialog));
    EXPECT_EQ(QSize(200, 100), dialog.size());
}

TEST(ScreenFit, AFrameIsEstimatedOnlyForADecoratedWindowUntilItIsKnown)
{
    const CFakeWindowManager manager;
    const QMargins estimate(CScreenFit::ESTIMATED_BORDER, CScreenFit::ESTIMATED_TITLE, CScreenFit::ESTIMATED_BORDER,
                            CScreenFit::ESTIMATED_BORDER);
    const struct
    {
        const char*     what;
        Qt::WindowFlags flags;
        QMargins        before;     // the margins the fit uses before the window is shown
    } cases[] = {
        {"a window", Qt::Window, estimate},
        {"a frameless window", Qt::Window | Qt::FramelessWindowHint, QMargins()},
        {"a pop-up", Qt::Popup, QMargins()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window(nullptr, c.flags);
        bool known = true;
        EXPECT_EQ(c.before, CScreenFit::Frame_Margins(&window, &known));
        EXPECT_FALSE(known);
    }
    QWidget window(nullptr, Qt::Window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    bool known = false;
    EXPECT_EQ(WM_FRAME, CScreenFit::Frame_Margins(&window, &known));
    EXPECT_TRUE(known);
    // Once one frame is known, a window shown later is expected to get the same.
    window.hide();
    QWidget later(nullptr, Qt::Window);
    EXPECT_EQ(WM_FRAME, CScreenFit::Frame_Margins(&later));
}

TEST(ScreenFit, TheProjectsDialogsOpenInsideTheScreen)
{
    struct Case
    {
        const char* what;
        std::function<QWidget*(QWidget* parent)> make;
    };
    QList<QAction*> actions;
    const Case cases[] = {
        {"shortcut editor", [&](QWidget* parent) { return new CShortCut(actions, parent, Qt::Window); }},
        {"properties", [](QWidget* parent) { return new CProperties(parent, Qt::Window); }},
#ifdef WITH_TRACE_VIEWER
        {"colour schemes", [](QWidget* parent) { return new CColorsDlg(nullptr, "key", parent, Qt::Window); }},
        {"columns", [](QWidget* parent) { return new CColumnsDlg(parent, Qt::Window); }},
        {"predicate history", [](QWidget* parent) { return new CPredicateDlg(parent, Qt::Window); }},
#endif
    };
    auto parent = Parent();
    for (const Case& c : cases) {
        std::unique_ptr<QWidget> dialog(c.make(parent.get()));
        // As a saved or remembered place might put it: its lower right part below and right of the screen.
        dialog->move(Area().right() - dialog->width() / 3, Area().bottom() - dialog->height() / 4);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get())) << c.what;
        EXPECT_TRUE(Area().contains(dialog->frameGeometry())) << c.what << ": " << Text(dialog->frameGeometry());
        dialog->hide();
    }
}

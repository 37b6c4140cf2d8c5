// Window commands of the trace viewer: screen halves, the description panel, staying on top, opening the
// stream's folder through the desktop's handler, and the tab and cycling commands of the keyboard.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>
#include <QLineEdit>
#include <QStackedWidget>
#include <QDesktopServices>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <vector>

#include "SorlenFixture.h"
#include "Support/Qt/EventCounter.h"
#include "Support/Qt/WholeText.h"
#include "Support/WaitFor.h"
#include "Support/TempFolder.h"

namespace
{

using namespace TraceFakes;
using namespace SorlenTest;

// Each case feeds a screen rectangle and a half to ViewerWindow::Half; with 1281 wide, both halves
// are 640, so the right one starts at 1920 + 640 and the last column is left out, and 1025 tall
// gives a bottom half of 512 starting at 30 + 512.
TEST(SorlenWindowHalf, HalvesOfTheScreenHoldingTheWindow)
{
    const struct
    {
        QRect          screen;
        ViewerWindow::eHalf half;
        QRect          expected;
    } cases[] = {
        {QRect(0, 0, 1920, 1080), ViewerWindow::eHalfLeft, QRect(0, 0, 960, 1080)},
        {QRect(0, 0, 1920, 1080), ViewerWindow::eHalfRight, QRect(960, 0, 960, 1080)},
        {QRect(0, 0, 1920, 1080), ViewerWindow::eHalfTop, QRect(0, 0, 1920, 540)},
        {QRect(0, 0, 1920, 1080), ViewerWindow::eHalfBottom, QRect(0, 540, 1920, 540)},
        // A second screen to the right, odd sizes: the odd pixel is dropped.
        {QRect(1920, 0, 1281, 1025), ViewerWindow::eHalfLeft, QRect(1920, 0, 640, 1025)},
        {QRect(1920, 0, 1281, 1025), ViewerWindow::eHalfRight, QRect(1920 + 640, 0, 640, 1025)},
        {QRect(1920, 30, 1281, 1025), ViewerWindow::eHalfBottom, QRect(1920, 30 + 512, 1281, 512)},
    };
    for (const auto& c : cases)
    {
        // Streaming the half names the failing case in the message.
        EXPECT_EQ(ViewerWindow::Half(c.screen, c.half), c.expected) << c.half;
    }
}

// Receives what the viewer hands to the desktop.
class CUrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Every URL handed to the desktop, in arrival order; the test takes them off one by one so
    // each click is counted on its own.
    QList<QUrl> urls;

public slots:
    // Qt calls this by the name given to setUrlHandler, so it has to stay a slot with this
    // signature.
    void Open(const QUrl& url) { urls.append(url); }
};

// The same fixture as SorlenViewer, only named for these tests.
class SorlenWindow : public SorlenViewer
{
};

TEST_F(SorlenWindow, OpenFolderHandsTheFolderOverAsALocalPath)
{
    CTempFolder temp;
    const QString base = QString::fromStdString(temp.Path());
    // The '#' and '?' in the folder name would be read as a fragment and a query if the path were
    // turned into a URL as plain text; the checks on fragment() and query() below catch that.
    const QString folder = base + "/run #1?x";
    ASSERT_TRUE(QDir().mkpath(folder));
    CUrlCatcher catcher;
    // Routes every file URL to the catcher instead of the desktop, so no file manager opens; the
    // string must name a slot of CUrlCatcher, and the handler is removed again at the end.
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    const struct
    {
        QString path;
        QString folder;
    } cases[] = {
        {folder + "/stream.k3t", folder},   // a file: the folder holding it
        {folder, folder},                   // a folder: as it is
    };
    for (const auto& c : cases)
    {
        // The path is set before Open so the viewer picks it up when it is built.
        m_pReader->Set_Path(c.path.toStdString());
        Open(false);
        QTest::mouseClick(Find<QPushButton>("m_pBtn_Folder"), Qt::LeftButton);
        // One click hands over exactly one URL; takeFirst empties the list again for the next
        // case.
        ASSERT_EQ(catcher.urls.size(), 1);
        const QUrl url = catcher.urls.takeFirst();
        EXPECT_TRUE(url.isLocalFile());
        EXPECT_EQ(url.toLocalFile(), c.folder);
        EXPECT_TRUE(url.fragment().isEmpty());
        EXPECT_TRUE(url.query().isEmpty());
        // Each case opens its own viewer, so the previous one is released and the pointer cleared
        // before the next Open.
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
    // With an empty path the button must hand nothing to the desktop, so the list stays empty.
    m_pReader->Set_Path("");    // no path: nothing is opened
    Open(false);
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Folder"), Qt::LeftButton);
    EXPECT_TRUE(catcher.urls.isEmpty());
    QDesktopServices::unsetUrlHandler("file");
}

TEST_F(SorlenWindow, DescriptionPanelAndStayOnTopFollowTheirBoxes)
{
    Set_Records(10);
    Open(false);
    QCheckBox* description = Find<QCheckBox>("m_pCbx_Description");
    QWidget* panel = Find<QWidget>("m_pWidget_1100");
    // True, false, true checks that the panel both hides and comes back.
    for (const bool checked : {true, false, true})
    {
        description->setChecked(checked);
        EXPECT_EQ(panel->isVisible(), checked);
    }
    QCheckBox* onTop = Find<QCheckBox>("m_pCbx_OnTop");
    for (const bool checked : {true, false})
    {
        onTop->setChecked(checked);
        EXPECT_EQ((m_pViewer->windowFlags() & Qt::WindowStaysOnTopHint) != 0, checked);
        // Changing window flags on a shown Qt widget hides it, so the window must be seen to stay
        // up after each toggle.
        EXPECT_TRUE(m_pViewer->isVisible());
    }
}

// Staying on top never takes the window down: a rebuilt native window left the table frozen on screen.
TEST_F(SorlenWindow, StayOnTopKeepsTheWindowUp)
{
    Set_Records(10);
    Open(false);
    // The native window is taken once; later checks expect the very same QWindow, so the flag has
    // to be applied to it rather than by rebuilding it.
    QWindow* window = m_pViewer->windowHandle();
    ASSERT_NE(window, nullptr);
    // Counts Hide events from here on; zero at the end means the window never went down, not even
    // for a moment.
    const CEventCounter hides(m_pViewer, QEvent::Hide);
    QCheckBox* onTop = Find<QCheckBox>("m_pCbx_OnTop");
    for (const bool checked : {true, false, true})
    {
        onTop->setChecked(checked);
        EXPECT_EQ((m_pViewer->windowFlags() & Qt::WindowStaysOnTopHint) != 0, checked);
        EXPECT_EQ((window->flags() & Qt::WindowStaysOnTopHint) != 0, checked);
        EXPECT_EQ(m_pViewer->windowHandle(), window);
        EXPECT_TRUE(m_pViewer->isVisible());
    }
    EXPECT_EQ(hides.Count(), 0);
}

TEST_F(SorlenWindow, HalfButtonsMoveTheWindowAndTheRowsFollow)
{
    Set_Records(200);
    // A short window of 300 so that half a screen is taller and holds more rows.
    Open(false, 986, 300);
    const int rowsBefore = Table()->rowCount();
    const QRect screen = m_pViewer->screen()->geometry();
    QTest::mouseClick(Find<QPushButton>("m_pBtn_WndLeft"), Qt::LeftButton);
    EXPECT_EQ(m_pViewer->pos(), screen.topLeft());
    EXPECT_EQ(m_pViewer->size(), QSize(screen.width() / 2, screen.height()));
    // On a screen no taller than 400 the half may not be taller than the window was, so the row
    // count is only compared on larger screens.
    if (screen.height() > 400)
    {
        EXPECT_GT(Table()->rowCount(), rowsBefore);
    }
}

TEST_F(SorlenWindow, FindAndFilterKeysOpenTheirPagesWithTheFocus)
{
    Set_Records(10);
    Open(false);
    // Focus only goes to widgets of the active window, so without this focusWidget could not
    // report the field.
    m_pViewer->activateWindow();
    QStackedWidget* pages = Find<QStackedWidget>("m_pStw_Controls");
    // Starting on the Info page makes each key switch away from it, which the check on m_pTab_Info
    // confirms.
    Find<QPushButton>("m_pTab_Info")->click();
    const struct
    {
        bool        find;       // the Find key, else the Filter key
        const char* tab;
        const char* field;
        // The index of the key's page in m_pStw_Controls.
        int         page;
    } cases[] = {
        {true, "m_pTab_Search", "m_pLed_Search_Predicate", 3},
        {false, "m_pTab_Filtering", "m_pLed_Filtering_Predicate", 4},
    };
    for (const auto& c : cases)
    {
        if (c.find)
        {
            m_pViewer->SLT_SC_Find();
        }
        else
        {
            m_pViewer->SLT_SC_Filter();
        }
        EXPECT_TRUE(pages->isVisible());
        EXPECT_EQ(pages->currentIndex(), c.page);
        EXPECT_TRUE(Find<QPushButton>(c.tab)->isChecked());
        EXPECT_FALSE(Find<QPushButton>("m_pTab_Info")->isChecked());
        EXPECT_EQ(QApplication::focusWidget(), Find<QLineEdit>(c.field)) << c.field;
    }
}

TEST_F(SorlenWindow, NavigationPanelKeyClosesAndReopensTheLastPage)
{
    Set_Records(10);
    Open(false);
    QStackedWidget* pages = Find<QStackedWidget>("m_pStw_Controls");
    m_pViewer->SLT_SC_Navigation_Panel();               // nothing used yet: the View page
    EXPECT_TRUE(pages->isVisible());
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_TRUE(Find<QPushButton>("m_pTab_View")->isChecked());
    // Using the Export page makes it the last page, which the key must hide and later bring back.
    Find<QPushButton>("m_pTab_Export")->click();
    m_pViewer->SLT_SC_Navigation_Panel();
    EXPECT_FALSE(pages->isVisible());
    EXPECT_FALSE(Find<QPushButton>("m_pTab_Export")->isChecked());
    m_pViewer->SLT_SC_Navigation_Panel();
    EXPECT_TRUE(pages->isVisible());
    // Reopening shows the last page used, Export, at index 5, not the View page.
    EXPECT_EQ(pages->currentIndex(), 5);

    // A narrow window has no tabs: the key does nothing.
    m_pViewer->SLT_SC_Navigation_Panel();
    // The call just before closed the panel; after shrinking the window the key must not open it
    // again.
    m_pViewer->resize(600, 400);
    // Lets the resize and its layout take effect before the key is pressed.
    QApplication::processEvents();
    m_pViewer->SLT_SC_Navigation_Panel();
    EXPECT_FALSE(pages->isVisible());
    EXPECT_FALSE(Find<QPushButton>("m_pTab_Export")->isChecked());
}

// A long description in red is shown whole on the Info page, however many lines it takes; the other pages keep
// their own height.
TEST_F(SorlenWindow, TheInfoPageShowsALongDescriptionWhole)
{
    std::string text = "5000 records, 1200 lost";
    // Appends numbered notes until the text reaches at least 450 characters, long enough to need
    // several lines.
    for (int i = 1; text.size() < 450; i++)
    {
        text += "; note " + std::to_string(i) + ": records the server refused while its memory limit was reached";
    }
    m_pReader->Set_Description(text, 2);
    Set_Records(10);
    // A tall window of 700 leaves the Info page room to grow.
    Open(false, 986, 700);
    QStackedWidget* pages = Find<QStackedWidget>("m_pStw_Controls");
    Find<QPushButton>("m_pTab_Info")->click();
    auto* description = Find<QLabel>("m_pLbl_Description");
    ASSERT_NE(description, nullptr);
    // Polls, handling events each round, until the label shows its whole text or the limit runs
    // out; on failure the check's own message tells what is cut off.
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return static_cast<bool>(Shows_Whole_Text(description));
    }, 10000)) << Shows_Whole_Text(description).message();
    EXPECT_EQ(description->text().toStdString(), text);
    // The red is checked as the colour triple in the label's style sheet.
    EXPECT_TRUE(description->styleSheet().contains("192, 0, 0")) << description->styleSheet().toStdString();
    EXPECT_GT(description->height(), 4 * description->fontMetrics().lineSpacing()) << "more than three lines";
    // Saves a picture of the window in the working folder to look at; the save itself must
    // succeed.
    EXPECT_TRUE(m_pViewer->grab().save(QDir::current().filePath("SorlenInfoDescription.png")));

    Find<QPushButton>("m_pTab_View")->click();
    // Once the View page is shown, the stacked widget must shrink below the description's height,
    // so the tall Info page does not set the height of the other pages.
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return pages->height() < description->height();
    }, 10000)) << pages->height() << " px, the description " << description->height();
}

TEST_F(SorlenWindow, CyclingCommandsRunOverTheirBoxes)
{
    Set_Records(10);
    Open(false);
    QComboBox* formats = Find<QComboBox>("m_pCbx_Time_Format");
    // The cycle below relies on exactly five formats.
    ASSERT_EQ(formats->count(), 5);
    std::vector<int> visited;
    for (int i = 0; i < 6; ++i)
    {
        // From Medium at index 1 each call moves one on and wraps after the last, giving 2, 3, 4,
        // 0, 1, 2.
        m_pViewer->SLT_SC_Next_Time_Format();
        visited.push_back(formats->currentIndex());
    }
    EXPECT_EQ(visited, (std::vector<int>{2, 3, 4, 0, 1, 2}));     // from Medium, over all five
    // The viewer's own format agrees with the box, so the box's change handling ran, not just the
    // index.
    EXPECT_EQ(m_pViewer->Get_Time_Format(), 2);                    // the box's own handling ran

    QComboBox* schemes = Find<QComboBox>("m_pCbx_Colors_Schemes");
    // Only the cycle over hand-made entries is checked here: choosing a real scheme is the colour tests' part.
    const QSignalBlocker quiet(schemes);
    schemes->clear();
    schemes->addItem("Default");
    m_pViewer->SLT_SC_Next_Color_Scheme();                         // fewer than two entries: nothing
    EXPECT_EQ(schemes->currentIndex(), 0);
    // The last entry opens the scheme editor; the cycle wraps from index 2 to 0 and never lands on
    // index 3.
    schemes->addItems({"Night", "Errors only", "Edit schemes ..."});
    visited.clear();
    for (int i = 0; i < 4; ++i)
    {
        m_pViewer->SLT_SC_Next_Color_Scheme();
        visited.push_back(schemes->currentIndex());
    }
    EXPECT_EQ(visited, (std::vector<int>{1, 2, 0, 1}));            // never the editor entry
    // With nothing selected the next command starts at the first entry.
    schemes->setCurrentIndex(-1);
    m_pViewer->SLT_SC_Next_Color_Scheme();
    EXPECT_EQ(schemes->currentIndex(), 0);
}

} // namespace

#include "SorlenWindowTest.moc"

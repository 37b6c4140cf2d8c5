// The window's keyboard commands with the built-in template's default keys, their tool tips, the page tabs, the
// compact layout of narrow windows, the half-screen placement, the HTML report export and the counter dialog run
// from the counters panel.
#include "SettingsRig.h"
#include "Dravik/TraceEnvironment.h"

#include "VLibrary.h"

#include "Support/Qt/EventCounter.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
// Registers the shared trace channel with gtest at static initialisation, so it is set up before
// any test in this program runs; the pointer is kept only so the call is made.
testing::Environment* const g_pTraceEnvironment = testing::AddGlobalTestEnvironment(new CTraceEnvironment());

// The default keys of the built-in template's telemetry viewer element, in its order.
std::vector<std::pair<int, std::string>> Template_Keys()
{
    std::vector<std::pair<int, std::string>> keys;
    // A template that fails to load gives a nonfatal failure and an empty list, so
    // EveryTemplateKeyReachesItsTarget then fails on its count of 23 rather than crashing.
    IBDoc* doc = IBDoc_Load(ZELMAR_TEMPLATE);
    EXPECT_NE(nullptr, doc) << ZELMAR_TEMPLATE;
    if (!doc)
    {
        return keys;
    }
    {
        CTestNode root;
        EXPECT_EQ(0, doc->GetChildFirst(&root.p));
        CTestNode element(Test_Child(root.p, "Element"));
        // Walks the sibling "Element" nodes until the one whose Name is "Viewer: K3 Telemetry";
        // its "ShortCuts" child holds the default keys.
        while (element.p && Test_Text(element.p, "Name") != "Viewer: K3 Telemetry")
        {
            Tz::IBNode* next = nullptr;
            // A failing GetNext counts as the end of the list; the current node is released before
            // the pointer moves on to the next one.
            if (element.p->GetNext("Element", &next) != 0)
            {
                next = nullptr;
            }
            element.p->Release();
            element.p = next;
        }
        CTestNode shortcuts(Test_Child(element.p, "ShortCuts"));
        CTestNode action(Test_Child(shortcuts.p, "Action"));
        while (action.p)
        {
            // Each Action gives its ID (parsed with std::stoi, which throws on text that isn't a
            // number) and its Keys text, kept in document order.
            keys.emplace_back(std::stoi(Test_Text(action.p, "ID")), Test_Text(action.p, "Keys"));
            Tz::IBNode* next = nullptr;
            if (action.p->GetNext("Action", &next) != 0)
            {
                next = nullptr;
            }
            action.p->Release();
            action.p = next;
        }
    }
    doc->Release();
    return keys;
}

// Adds one "ShortCuts" child with one "Action" per pair under the plugin node; callers do this
// before m_cRig.Open so the window opens with these keys.
void Store_Keys(Tz::IBNode* plugin, const std::vector<std::pair<int, std::string>>& keys)
{
    CTestNode shortcuts(Test_Add(plugin, "ShortCuts"));
    for (const auto& key : keys)
    {
        CTestNode action(Test_Add(shortcuts.p, "Action"));
        action.p->SetAttrInt32("ID", key.first);
        action.p->SetAttrText("Keys", key.second.c_str());
    }
}

// Where the window was moved (its frame) and the size it was given (its client area).
QRect Placement(QWidget* window)
{
    // pos() includes the frame and size() excludes it, which is the pair the half-screen commands
    // set and the tests compare.
    return QRect(window->pos(), window->size());
}

void Press(QWidget* window, const QKeySequence& sequence)
{
    // Only the first key of the sequence is pressed: its int packs key and modifiers, split by
    // Qt::KeyboardModifierMask, so "Ctrl+F3" becomes Qt::Key_F3 with Qt::ControlModifier.
    const int combined = sequence[0];
    // The key goes to the focused widget if there is one, as a real key press would; otherwise it
    // goes to the window itself.
    QWidget*  target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(target, static_cast<Qt::Key>(combined & ~Qt::KeyboardModifierMask),
                    static_cast<Qt::KeyboardModifiers>(combined & Qt::KeyboardModifierMask));
}

QByteArray Read_All(const QString& path)
{
    QFile file(path);
    // An unopenable file reads as "<unreadable>", which never equals the expected bytes, so a
    // missing file can't pass as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void Write_All(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // These ASSERTs return only from this helper; the calling test goes on after a failure.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(bytes.size(), file.write(bytes));
}

class ViewerActions : public testing::Test
{
protected:
    void SetUp() override
    {
        // Two counters under "Net/", so the model's first row is the group the expand and collapse
        // checks look at.
        m_cRig.Counter(0, "Net/Load");
        m_cRig.Counter(1, "Net/Errors");
    }

    CDravik* Open_Shown(bool keys)
    {
        if (keys)
        {
            // Keys must be stored before Open, because the window reads them as it opens.
            Store_Keys(m_cRig.plugin, Template_Keys());
        }
        CDravik* window = m_cRig.Open();
        EXPECT_NE(nullptr, m_cRig.Show_And_Wait(1));
        // Activating and waiting until the window is active makes the key clicks reach its
        // shortcuts.
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        return window;
    }

    sSettingsRig m_cRig;
};
} // namespace

TEST_F(ViewerActions, EveryTemplateKeyReachesItsTarget)
{
    const auto keys = Template_Keys();
    // The template must define exactly 23 actions; adding or removing one there changes this
    // count.
    ASSERT_EQ(23u, keys.size());
    CDravik*   window = Open_Shown(true);
    Ui_Dravik& ui = window->Form();
    // Whatever a command asks in a box or dialog is answered at once.
    CModalAnswerer answerer({}, [](QDialog* dialog) { dialog->reject(); });
    QSignalSpy     next(ui.m_pBtn_Search_Next, &QPushButton::clicked);
    QSignalSpy     previous(ui.m_pBtn_Search_Prev, &QPushButton::clicked);
    QSignalSpy     timeClicks(ui.m_pTimeA, &QLabelEx::SIG_Clicl);
    const QModelIndex group = window->Get_Model()->index(0, 0);
    // Expected rectangles come from the primary screen: on a 1920x1080 screen at the origin,
    // eWndRight expects (960, 0, 960, 1080).
    const QRect       screen = QGuiApplication::primaryScreen()->geometry();
    const int         x = screen.x();
    const int         y = screen.y();
    const int         w = screen.width();
    const int         h = screen.height();
    // Read once before the loop, so the eAutoScroll check expects the state flipped by its single
    // press.
    bool              autoScroll = ui.m_pCbx_AutoScroll->isChecked();

    // Only these action ids have a visible effect checked; every other key is checked only for
    // triggering its action once.
    const std::map<int, std::function<void()>> effects = {
        {CDravik::eNavigationPanel,
         [&]() {
             EXPECT_FALSE(ui.m_pStw_Controls->isHidden());
             EXPECT_TRUE(ui.m_pTab_View->isChecked()) << "a window without a last tab opens the View page";
         }},
        {CDravik::eFind,
         [&]() {
             EXPECT_TRUE(ui.m_pTab_Search->isChecked());
             EXPECT_FALSE(ui.m_pTab_View->isChecked());
             EXPECT_EQ(2, ui.m_pStw_Controls->currentIndex());
             EXPECT_TRUE(ui.m_pLed_Search_Predicate->hasFocus());
         }},
        {CDravik::eFindNext, [&]() { EXPECT_EQ(1, next.count()); }},
        {CDravik::eFindPrev, [&]() { EXPECT_EQ(1, previous.count()); }},
        {CDravik::eGoToTime, [&]() { EXPECT_EQ(1, timeClicks.count()); }},
        {CDravik::eAutoScroll, [&]() { EXPECT_NE(autoScroll, ui.m_pCbx_AutoScroll->isChecked()); }},
        {CDravik::eExpandAll, [&]() { EXPECT_TRUE(ui.m_pCountersView->isExpanded(group)); }},
        {CDravik::eCollapseAll, [&]() { EXPECT_FALSE(ui.m_pCountersView->isExpanded(group)); }},
        {CDravik::eWndLeft, [&]() { EXPECT_EQ(QRect(x, y, w / 2, h), Placement(window)); }},
        {CDravik::eWndRight, [&]() { EXPECT_EQ(QRect(x + w / 2, y, w / 2, h), Placement(window)); }},
        {CDravik::eWndTop, [&]() { EXPECT_EQ(QRect(x, y, w, h / 2), Placement(window)); }},
        {CDravik::eWndBottom, [&]() { EXPECT_EQ(QRect(x, y + h / 2, w, h / 2), Placement(window)); }},
    };
    for (const auto& key : keys)
    {
        QAction* action = window->Get_Action(static_cast<CDravik::eActions>(key.first));
        // An action with no text or not added to the window fails here, since a window's shortcuts
        // work only for actions it holds.
        EXPECT_FALSE(action->text().isEmpty()) << key.first;
        EXPECT_TRUE(window->actions().contains(action)) << key.first;
        QSignalSpy triggered(action, &QAction::triggered);
        // PortableText parses the template's text, such as "Ctrl+Alt+Down", the same way on every
        // platform.
        Press(window, QKeySequence::fromString(QString::fromStdString(key.second), QKeySequence::PortableText));
        // Exactly one trigger per press; a key bound to two actions would not give one.
        EXPECT_EQ(1, triggered.count()) << key.first << " " << key.second;
        const auto effect = effects.find(key.first);
        if (effect != effects.end())
        {
            effect->second();
        }
        // Back to the window, whatever the command focused.
        window->activateWindow();
        window->setFocus();
        // Lets the activation and focus change take effect before the next key is pressed.
        QApplication::processEvents();
    }
    // After every command has run, no nested event loop may be left counted.
    EXPECT_EQ(0u, window->Get_Nested_Loops());
}

TEST_F(ViewerActions, ToolTipsShowTheKeyBeforeTheCommand)
{
    Store_Keys(m_cRig.plugin, Template_Keys());
    CDravik* window = m_cRig.Open();
    Ui_Dravik& ui = window->Form();
    // The tool tip is the key text, a space, then the action's text in braces.
    EXPECT_EQ(QStringLiteral("Alt+Left {Shift view window left}"), ui.m_pBtn_Window_Prev->toolTip());
    EXPECT_EQ(QStringLiteral("Ctrl+F3 {Find previous}"), ui.m_pBtn_Search_Prev->toolTip());
    EXPECT_EQ(QStringLiteral("Ctrl+Alt+Down {Move window to bottom half}"), ui.m_pBtn_WndBottom->toolTip());
    EXPECT_EQ(QStringLiteral("Ctrl+Down {Show predicates history}"), ui.m_pLed_Search_Predicate->toolTip());

    // Without stored keys the code gives none.
    sSettingsRig bare;
    CDravik*     keyless = bare.Open();
    // With no key the tool tip starts with the bare space before the braces.
    EXPECT_EQ(QStringLiteral(" {Find next}"), keyless->Form().m_pBtn_Search_Next->toolTip());
    for (QAction* action : keyless->Get_Actions())
    {
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    }
}

TEST_F(ViewerActions, NarrowWindowsHideTheTabsAndWideOnesBringThemBack)
{
    CDravik*   window = Open_Shown(false);
    Ui_Dravik& ui = window->Form();
    // Checking and selecting the Export tab first shows that widening later brings back the Search
    // page, not Export.
    ui.m_pTab_Export->setChecked(true);
    window->Select_Tab(ui.m_pTab_Export);
    ASSERT_FALSE(ui.m_pStw_Controls->isHidden());

    // 679 is the widest compact width; the later resize to 680 is the narrowest wide one.
    window->resize(679, 500);
    // The layout changes after the resize events are handled, so the wait keeps processing events
    // until the View tab hides.
    ASSERT_TRUE(Wait_For(
        [&]() {
            QApplication::processEvents();
            return ui.m_pTab_View->isHidden();
        },
        30000));
    // Export isn't in this list; only these three tabs are checked as hidden.
    for (QPushButton* tab : {ui.m_pTab_View, ui.m_pTab_Search, ui.m_pTab_Info})
    {
        EXPECT_TRUE(tab->isHidden());
    }
    EXPECT_TRUE(ui.m_pStw_Controls->isHidden());
    // A screenshot of the compact layout is written to the working folder; a failed save fails the
    // test.
    EXPECT_TRUE(window->grab().save(QStringLiteral("DravikCompact.png")));

    // The panel key does nothing here, while Find still opens its page.
    window->SLT_SC_Navigation_Panel();
    EXPECT_TRUE(ui.m_pStw_Controls->isHidden());
    // In compact mode Find still shows page 2 of the stack, while its tab stays hidden.
    window->SLT_SC_Find();
    EXPECT_FALSE(ui.m_pStw_Controls->isHidden());
    EXPECT_EQ(2, ui.m_pStw_Controls->currentIndex());
    EXPECT_TRUE(ui.m_pTab_Search->isHidden());

    window->resize(680, 500);
    ASSERT_TRUE(Wait_For(
        [&]() {
            QApplication::processEvents();
            return !ui.m_pTab_View->isHidden();
        },
        30000));
    EXPECT_FALSE(ui.m_pStw_Controls->isHidden()) << "the checked tab's page comes back";
    // Find checked the Search tab even while it was hidden, so it is the checked tab once the tabs
    // return.
    EXPECT_TRUE(ui.m_pTab_Search->isChecked());
    EXPECT_FALSE(ui.m_pTab_Export->isChecked());

    // Clicking the open tab closes the panel; the panel key then reopens the last tab.
    ui.m_pTab_Search->click();
    EXPECT_TRUE(ui.m_pStw_Controls->isHidden());
    window->SLT_SC_Navigation_Panel();
    EXPECT_TRUE(ui.m_pTab_Search->isChecked());
    EXPECT_FALSE(ui.m_pStw_Controls->isHidden());
}

TEST_F(ViewerActions, HalfScreenButtonsPlaceTheWindowOnItsScreen)
{
    CDravik*    window = Open_Shown(false);
    Ui_Dravik&  ui = window->Form();
    // The window's own screen is used, so the expectations hold wherever the window was placed.
    const QRect screen = window->windowHandle()->screen()->geometry();
    const int   x = screen.x();
    const int   y = screen.y();
    const int   w = screen.width();
    const int   h = screen.height();
    const struct
    {
        QPushButton* button;
        QRect        expected;
    } cases[] = {
        {ui.m_pBtn_WndRight, QRect(x + w / 2, y, w / 2, h)},
        {ui.m_pBtn_WndLeft, QRect(x, y, w / 2, h)},
        {ui.m_pBtn_WndBottom, QRect(x, y + h / 2, w, h / 2)},
        {ui.m_pBtn_WndTop, QRect(x, y, w, h / 2)},
    };
    for (const auto& c : cases)
    {
        c.button->click();
        EXPECT_EQ(c.expected, Placement(window)) << c.button->objectName().toStdString();
        // The compact layout follows the new width at once.
        EXPECT_EQ(c.expected.width() <= 679, ui.m_pTab_View->isHidden());
    }
}

// The hint goes to the native window the viewer has: the window is never taken down and rebuilt, which left parts
// of it frozen on screen.
TEST_F(ViewerActions, OnTopSetsTheHintAndKeepsTheWindowShown)
{
    CDravik* window = Open_Shown(false);
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    // Counts every Hide event across both toggles; rebuilding the native window would hide it at
    // least once.
    const CEventCounter hides(window, QEvent::Hide);
    for (const bool checked : {true, false})
    {
        window->Form().m_pCbx_OnTop->setChecked(checked);
        EXPECT_EQ((window->windowFlags() & Qt::WindowStaysOnTopHint) != 0, checked);
        EXPECT_EQ((handle->flags() & Qt::WindowStaysOnTopHint) != 0, checked);
        // The same QWindow must stay in place, showing the flag was changed on it rather than on a
        // new one.
        EXPECT_EQ(window->windowHandle(), handle);
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_EQ(hides.Count(), 0);
}

// ------------------------------------------------------------------------------------------------------------
// Report export

class ReportExport : public testing::Test
{
protected:
    void SetUp() override
    {
        m_pWindow = m_cRig.Open();
        // Bold markup and an entity make the saved HTML differ from the plain text.
        m_pWindow->Form().m_pReport->setHtml(QStringLiteral("<b>Load</b> peaks: 99 &amp; more"));
        m_sFolder = QString::fromStdString(m_cFolder.Path());
    }

    // Exports to the chosen path (relative to the folder) with the given answers; the boxes' texts.
    QStringList Export(const QString& chosen, std::deque<QMessageBox::StandardButton> answers)
    {
        // An empty choice gives an empty path, which the export receives as a cancelled file
        // dialog.
        const QString path = chosen.isEmpty() ? QString() : m_sFolder + QLatin1Char('/') + chosen;
        // The path is captured by value, so the chooser returns it without showing a file dialog.
        m_pWindow->Set_Report_Path_Chooser([path]() { return path; });
        // Answers are used in order, one per message box; Texts gives every box's text, so an
        // empty list means no box appeared.
        CModalAnswerer answerer(std::move(answers));
        m_pWindow->SLT_Report_Export();
        return answerer.Texts();
    }

    QByteArray Expected() const
    {
        // The whole file must be the three-byte prefix followed by toHtml() in UTF-8, nothing
        // more.
        return QByteArray("\xEF\xBB\xBF") + m_pWindow->Form().m_pReport->toHtml().toUtf8();
    }

    // Every entry but "." and "..", so a stray or leftover file makes the comparison fail.
    QStringList Files() const { return QDir(m_sFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    CTempFolder  m_cFolder;
    sSettingsRig m_cRig;
    CDravik*     m_pWindow = nullptr;
    QString      m_sFolder;
};

TEST_F(ReportExport, TheSuffixIsAddedUnlessPresentInAnyCase)
{
    // "report" has no suffix, so ".html" is added.
    EXPECT_TRUE(Export(QStringLiteral("report"), {}).isEmpty());
    EXPECT_EQ(Expected(), Read_All(m_sFolder + QStringLiteral("/report.html")));
    // "second.HTML" already ends with the suffix in another case, so the name is kept as typed.
    EXPECT_TRUE(Export(QStringLiteral("second.HTML"), {}).isEmpty());
    EXPECT_EQ(Expected(), Read_All(m_sFolder + QStringLiteral("/second.HTML")));
    EXPECT_EQ((QStringList{QStringLiteral("report.html"), QStringLiteral("second.HTML")}), Files());
    // A new file is made as any other file of the user.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat status {};
    ASSERT_EQ(0, stat((m_sFolder + QStringLiteral("/report.html")).toUtf8().constData(), &status));
    // With a mask of 022 the new file must have mode 0644.
    EXPECT_EQ(0666u & ~mask, status.st_mode & 0777u);
}

TEST_F(ReportExport, CancellingTheFileDialogWritesNothing)
{
    EXPECT_TRUE(Export(QString(), {}).isEmpty());
    EXPECT_TRUE(Files().isEmpty());
}

TEST_F(ReportExport, AnExistingReportIsReplacedOnlyAfterYes)
{
    const QString path = m_sFolder + QStringLiteral("/report.html");
    // A file with content makes the export ask before replacing it.
    Write_All(path, "old report");
    EXPECT_EQ(QStringList{QStringLiteral("File isn't empty, overwrite?")},
              Export(QStringLiteral("report.html"), {QMessageBox::No}));
    EXPECT_EQ(QByteArray("old report"), Read_All(path));
    EXPECT_EQ(QStringList{QStringLiteral("File isn't empty, overwrite?")},
              Export(QStringLiteral("report"), {QMessageBox::Yes}));
    EXPECT_EQ(Expected(), Read_All(path));
    EXPECT_EQ(QStringList{QStringLiteral("report.html")}, Files());
}

TEST_F(ReportExport, AFolderNamedLikeAReportIsNotAskedAboutAndFails)
{
    // A folder with a report's name counts as no existing file: there is no question, only the
    // open failure, and the folder stays.
    ASSERT_TRUE(QDir(m_sFolder).mkdir(QStringLiteral("x.html")));
    EXPECT_EQ(QStringList{QStringLiteral("Can't open file")}, Export(QStringLiteral("x.html"), {}));
    EXPECT_TRUE(QFileInfo(m_sFolder + QStringLiteral("/x.html")).isDir());
    EXPECT_EQ(QStringList{QStringLiteral("x.html")}, Files());
}

TEST_F(ReportExport, AWriteThatFailsAfterYesKeepsTheOldReport)
{
    const QString path = m_sFolder + QStringLiteral("/report.html");
    Write_All(path, "old report");
    // Files may grow to a few bytes only while the export runs: its write fails as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 16 bytes is less than the expected report, so writing it fails partway.
    small.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const QStringList texts = Export(QStringLiteral("report.html"), {QMessageBox::Yes});
    // The limit and handler are restored right after the export, before the checks that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ((QStringList{QStringLiteral("File isn't empty, overwrite?"), QStringLiteral("Can't open file")}),
              texts);
    // The old content stays intact and no second file remains, so the failed write did not touch
    // the existing report.
    EXPECT_EQ(QByteArray("old report"), Read_All(path));
    EXPECT_EQ(QStringList{QStringLiteral("report.html")}, Files()) << "no temporary file is left behind";
}

// ------------------------------------------------------------------------------------------------------------
// Counter dialog from the counters panel

TEST_F(ViewerActions, TheCounterDialogRunsFromThePanelAndRefilesARenamedCounter)
{
    CDravik*      window = Open_Shown(false);
    // Counter id 0 is "Net/Load", stored in SetUp.
    CCounterItem* counter = window->Get_Model()->GetItemById(0);
    ASSERT_NE(nullptr, counter);
    uint32_t loopsDuringDialog = 0;
    QString  title;
    {
        // The handler runs while the dialog is open: it records the nested loop count and title,
        // renames, then clicks Apply.
        CModalAnswerer answerer({}, [&](QDialog* dialog) {
            loopsDuringDialog = window->Get_Nested_Loops();
            title = dialog->windowTitle();
            dialog->findChild<QLineEdit*>(QStringLiteral("m_pLedName"))->setText(QStringLiteral("Disk/Load"));
            dialog->findChild<QPushButton*>(QStringLiteral("m_pBtnApply"))->click();
        });
        window->SLT_Counters_DbClick(window->Get_Model()->CreateIndex(counter, 0));
        EXPECT_EQ(QStringList{QStringLiteral("Counter's properties")}, answerer.Dialogs());
    }
    EXPECT_EQ(1u, loopsDuringDialog) << "the dialog runs inside the window's guard";
    EXPECT_EQ(0u, window->Get_Nested_Loops());
    // The counter object itself is renamed, not replaced, so the same pointer is checked.
    EXPECT_EQ(QStringLiteral("Disk/Load"), counter->GetFullUserName());
    ASSERT_NE(nullptr, counter->GetParent());
    EXPECT_EQ(QStringLiteral("Disk"), counter->GetParent()->GetName()) << "filed under its new group";

    // Cancel leaves the counter as it was.
    {
        CModalAnswerer answerer({}, [](QDialog* dialog) {
            // The name is edited before Cancel, so an unchanged name shows Cancel drops the edit.
            dialog->findChild<QLineEdit*>(QStringLiteral("m_pLedName"))->setText(QStringLiteral("Other/Load"));
            dialog->findChild<QPushButton*>(QStringLiteral("m_pBtnCancel"))->click();
        });
        window->SLT_Counters_DbClick(window->Get_Model()->CreateIndex(counter, 0));
    }
    EXPECT_EQ(QStringLiteral("Disk/Load"), counter->GetFullUserName());
}

TEST_F(ViewerActions, TheCounterDialogIsRefusedWhileTheLibraryIsShown)
{
    CDravik*      window = Open_Shown(false);
    CCounterItem* counter = window->Get_Model()->GetItemById(0);
    ASSERT_NE(nullptr, counter);
    // The library dialog is a child of the window; showing it must block the counter dialog.
    auto* library = window->findChild<CScriptLibraryDlg*>();
    ASSERT_NE(nullptr, library);
    library->show();
    // Ok answers the refusal box; the handler would reject any dialog that opened.
    CModalAnswerer answerer({QMessageBox::Ok}, [](QDialog* dialog) { dialog->reject(); });
    window->SLT_Counters_DbClick(window->Get_Model()->CreateIndex(counter, 0));
    EXPECT_EQ(QStringList{QStringLiteral("Please close script library window before opening counter properites "
                                         "window!")},
              answerer.Texts());
    // No dialog was opened, only the message box.
    EXPECT_TRUE(answerer.Dialogs().isEmpty());
    library->hide();
}

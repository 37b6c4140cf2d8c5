// The main window over a real core with the fixture plug-ins: title and status bar, the action table and its keys,
// the search bar, the highlight, the settings applied from the property tree and saved into the configuration.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Support/CaptureStdout.h"
#include "Support/Qt/ModalAnswerer.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "libShortCut.h"

namespace
{
// Builds the window over the core's interface with the caller's file list, no parent and the
// portable flag. The list is passed by reference, so the window may take entries from it. The
// unique_ptr is declared after the core in every test, so the window is destroyed before the core.
std::unique_ptr<DEzovez> Make_Window(CTestCore& core, QStringList& files, unsigned portable = 0)
{
    return std::make_unique<DEzovez>(core.Core(), files, nullptr, portable);
}

// Reads each action's shortcut as portable text, in the order of Actions(), so the list compares
// position by position with TEMPLATE_KEYS or FORM_KEYS. An action without a shortcut gives an
// empty string.
QStringList Keys(const DEzovez& window)
{
    QStringList keys;
    for (const QAction* action : window.Actions()) {
        keys.append(action->shortcut().toString(QKeySequence::PortableText));
    }
    return keys;
}

// Detaches only the first child with that name, and only when the lookup returns 0 and a non-null
// child. The child the lookup handed out is then released. When there is no such child, the
// element is left as it is.
void Remove_Child(Tz::IBNode* element, const char* name)
{
    Tz::IBNode* child = nullptr;
    if (element->GetChildFirst(name, &child) == 0 && child) {
        element->DelChild(child);
        child->Release();
    }
}

// Each attribute is written only when it is given, so a test can build entries that lack an ID or
// keys. The ASSERT returns from this void helper at once if the child cannot be added.
void Add_Action(Tz::IBNode* shortcuts, const char* id, const char* keys)
{
    Tz::IBNode* action = nullptr;
    ASSERT_EQ(0, shortcuts->AddChildEmpty("Action", &action));
    if (id) {
        action->SetAttrText("ID", id);
    }
    if (keys) {
        action->SetAttrText("Keys", keys);
    }
    action->Release();
}

// Drives the shortcut editor the window opens: selects a row, captures a key and assigns it, then ends with the
// named button.
void Edit_Shortcut(DEzovez& window, int row, Qt::Key key, Qt::KeyboardModifiers modifiers, const char* ending)
{
    // The lambda captures row, key, modifiers and ending by value and answers only the first
    // dialog. It picks the row, types the key into the capture field, assigns it, then clicks the
    // ending button, which is OK or Cancel.
    CModalAnswerer answer({}, CModalAnswerer::Drive_Once([=](QDialog* dialog) {
        dialog->findChild<QTableWidget*>("m_pTwg_ShortCuts")->setCurrentCell(row, 0);
        QTest::keyClick(dialog->findChild<QShortCutWidget*>("m_pLed_ShortCut"), key, modifiers);
        QTest::mouseClick(dialog->findChild<QPushButton*>("m_pBtn_Assign"), Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<QPushButton*>(ending), Qt::LeftButton);
    }));
    // The answerer already exists here, so it can handle the modal editor that this trigger opens.
    // The expectation then checks that exactly one dialog was seen.
    window.Form().m_pKeyboardShortcuts->trigger();
    EXPECT_EQ(1, answer.Dialogs().size());
}

// With a null parent the item goes to the top level of the tree; otherwise it becomes the parent's
// child. Callers therefore pass a null tree for child items.
QTreeWidgetItem* Item(QTreeWidgetItem* parent, QTreeWidget* tree, const char* text)
{
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, text);
    return item;
}

QColor Foreground(QTreeWidgetItem* item, int column)
{
    return item->foreground(column).color();
}

// Twenty keys, one per action in the order of Actions(), as the template configuration sets them.
const char* const TEMPLATE_KEYS[] = {"Ctrl+Q", "Return", "Del", "Shift+Del", "Ctrl+Shift+O", "Ctrl+I", "Ctrl+O",
                                     "Alt+1", "Ctrl+1", "Alt+2", "Alt+3", "Ctrl+3", "Ctrl+2", "Ctrl+F", "F3",
                                     "Shift+F3", "F4", "Shift+F1", "Shift+F2", "Ctrl+P"};
// The keys used when the configuration lists no shortcuts. They differ from the template at
// positions 0, 4, 5 and 19; the last action has no key here.
const char* const FORM_KEYS[] = {"Alt+X", "Return", "Del", "Shift+Del", "Ctrl+Shift+F", "Ctrl+Shift+I", "Ctrl+O",
                                 "Alt+1", "Ctrl+1", "Alt+2", "Alt+3", "Ctrl+3", "Ctrl+2", "Ctrl+F", "F3",
                                 "Shift+F3", "F4", "Shift+F1", "Shift+F2", ""};

class MainWindow : public testing::Test
{
protected:
    // Test windows are closed one after another, so the application must not quit when the last
    // one closes.
    void SetUp() override { QApplication::setQuitOnLastWindowClosed(false); }
    // An empty start-up list handed to every window.
    QStringList m_cFiles;
};
} // namespace

TEST_F(MainWindow, TitleNamesTheConfigurationAndTheStatusBarTheLaunchTime)
{
    CTestCore core;
    // The same core serves both windows, so the titles differ only in the portable prefix.
    for (unsigned portable : {0u, 1u}) {
        auto window = Make_Window(core, m_cFiles, portable);
        const QString expected = QString(portable ? "Zelmar portable {" : "Zelmar {") +
                                 QString::fromStdString(core.Path()) + "}";
        EXPECT_EQ(expected, window->windowTitle());
        auto* launch = window->findChild<QLabel*>("m_pLaunchTime");
        ASSERT_NE(nullptr, launch);
        // The launch time is checked by its shape, two-digit time fields and a four-digit year,
        // because its value depends on when the test runs.
        EXPECT_TRUE(QRegularExpression("^Launch time: \\d\\d:\\d\\d:\\d\\d \\d\\d/\\d\\d/\\d\\d\\d\\d$")
                        .match(launch->text())
                        .hasMatch())
            << launch->text().toStdString();
        // isVisibleTo asks about the bar relative to the window, which works even though the
        // window itself is never shown.
        EXPECT_FALSE(window->Form().m_pWgtSearch->isVisibleTo(window.get()));
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_F(MainWindow, ActionKeysComeFromTheConfigurationWhereItListsThem)
{
    struct Case
    {
        const char* what;
        std::function<void(Tz::IBNode*)> edit;
        std::vector<const char*> keys;
    };
    // Without the ShortCuts element, every action takes its key from the form.
    auto without = [](Tz::IBNode* element) { Remove_Child(element, "ShortCuts"); };
    // Only IDs 4 and 19 are valid: 20 lies past the 20 actions, -1 is negative, and the other two
    // entries lack keys or an ID. Actions the entries don't set keep their form keys, not the
    // template's.
    auto partial = [](Tz::IBNode* element) {
        Remove_Child(element, "ShortCuts");
        Tz::IBNode* shortcuts = nullptr;
        ASSERT_EQ(0, element->AddChildEmpty("ShortCuts", &shortcuts));
        Add_Action(shortcuts, "4", "Ctrl+Shift+O");
        Add_Action(shortcuts, "20", "Ctrl+Y");     // past the list
        Add_Action(shortcuts, "-1", "Ctrl+U");     // negative
        Add_Action(shortcuts, "5", nullptr);       // without keys
        Add_Action(shortcuts, nullptr, "Ctrl+J");  // without ID
        Add_Action(shortcuts, "19", "Ctrl+P");
        shortcuts->Release();
    };
    std::vector<const char*> partialKeys(std::begin(FORM_KEYS), std::end(FORM_KEYS));
    partialKeys[4] = "Ctrl+Shift+O";
    partialKeys[19] = "Ctrl+P";
    const Case cases[] = {
        {"template", {}, {std::begin(TEMPLATE_KEYS), std::end(TEMPLATE_KEYS)}},
        {"no ShortCuts", without, {std::begin(FORM_KEYS), std::end(FORM_KEYS)}},
        {"some valid entries", partial, partialKeys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestCore core("", c.edit);
        auto window = Make_Window(core, m_cFiles);
        // The count is asserted first, so that Keys compares lists of equal length.
        ASSERT_EQ(20, window->Actions().size());
        QStringList expected;
        for (const char* keys : c.keys) {
            expected.append(keys);
        }
        EXPECT_EQ(expected, Keys(*window));
    }
}

TEST_F(MainWindow, ExitKeyClosesTheWindowAndSavesItsPlace)
{
    struct Case
    {
        const char* what;
        std::function<void(Tz::IBNode*)> edit;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    };
    auto without = [](Tz::IBNode* element) { Remove_Child(element, "ShortCuts"); };
    // The template moves Exit to Ctrl+Q, so Alt+X does nothing there. Without ShortCuts the form's
    // Alt+X exits.
    const Case cases[] = {
        {"template: Ctrl+Q exits", {}, Qt::Key_Q, Qt::ControlModifier, true},
        {"template: Alt+X does nothing", {}, Qt::Key_X, Qt::AltModifier, false},
        {"form keys: Alt+X exits", without, Qt::Key_X, Qt::AltModifier, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestCore core("", c.edit);
        auto window = Make_Window(core, m_cFiles);
        window->show();
        // The window must be active, otherwise the key click never reaches the window's shortcuts.
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // 640 differs from the template's width of 595, so the saved width shows whether the close
        // saved the window.
        window->resize(640, 300);
        QTest::keyClick(window.get(), c.key, c.modifiers);
        EXPECT_EQ(c.closes, !window->isVisible());
        // Closing saved the window's size; without a close the element keeps the template's.
        EXPECT_EQ(c.closes ? "640" : "595", core.Attribute("Window", "W"));
        // Closes the windows that the key left open, so no window outlives its case.
        window->close();
    }
}

TEST_F(MainWindow, SearchBarOpensAndEscapeClosesItWithoutMarkingAnEdit)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    Ui_DEzovezClass& form = window->Form();
    // Triggering the action both shows the bar and puts the focus in its line edit.
    form.m_pSearchStream->trigger();
    EXPECT_TRUE(form.m_pWgtSearch->isVisible());
    EXPECT_TRUE(form.m_pLed_Search->hasFocus());

    // The flag is cleared first, so it can only be set by the key press that follows.
    form.m_pLed_Search->m_bEdited = false;
    QTest::keyClick(form.m_pLed_Search, Qt::Key_A);
    EXPECT_TRUE(form.m_pLed_Search->m_bEdited);
    EXPECT_EQ("a", form.m_pLed_Search->text());
    // Text set by the program is no edit.
    form.m_pLed_Search->m_bEdited = false;
    form.m_pLed_Search->setText("typed elsewhere");
    EXPECT_FALSE(form.m_pLed_Search->m_bEdited);

    // Escape emits SIG_Escape once, hides the bar and clears the edit flag.
    QSignalSpy escapes(form.m_pLed_Search, &QLineEditEx::SIG_Escape);
    QTest::keyClick(form.m_pLed_Search, Qt::Key_Escape);
    EXPECT_EQ(1, escapes.count());
    EXPECT_FALSE(form.m_pWgtSearch->isVisible());
    EXPECT_FALSE(form.m_pLed_Search->m_bEdited);
    window->close();
}

TEST_F(MainWindow, NextAndPreviousWalkTheWholeTreeWithoutWrapping)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    QTreeWidget* tree = window->Form().m_pNodes;
    // Tree order: alpha host, ALPHA process, beta host, beta process, stream alpha. The upper-case
    // child is found by "alpha", so matching ignores case.
    QTreeWidgetItem* alpha = Item(nullptr, tree, "alpha host");
    QTreeWidgetItem* child = Item(alpha, nullptr, "ALPHA process");
    QTreeWidgetItem* beta = Item(nullptr, tree, "beta host");
    QTreeWidgetItem* nested = Item(Item(beta, nullptr, "beta process"), nullptr, "stream alpha");
    // Collapsed items are walked too.
    tree->collapseAll();

    window->Form().m_pLed_Search->setText("alpha");
    struct Step
    {
        bool next;
        QTreeWidgetItem* current;
    };
    // Without a current item the first top-level item becomes current and is skipped as the start.
    const Step steps[] = {{true, child}, {true, nested}, {true, nested}, {false, child}, {false, alpha},
                          {false, alpha}};
    for (const Step& step : steps) {
        (step.next ? window->Form().m_pSearchNext : window->Form().m_pSearchPrev)->trigger();
        EXPECT_EQ(step.current, tree->currentItem()) << tree->currentItem()->text(0).toStdString();
    }

    // An empty text finds nothing and changes nothing.
    window->Form().m_pLed_Search->clear();
    // An empty search text leaves alpha current.
    window->SLT_Find_Next();
    EXPECT_EQ(alpha, tree->currentItem());
    // Prev from a first item with no current item starts at the first item and finds nothing before it.
    tree->setCurrentItem(nullptr);
    window->Form().m_pLed_Search->setText("host");
    window->SLT_Find_Prev();
    EXPECT_EQ(alpha, tree->currentItem());
}

TEST_F(MainWindow, HighlightColoursMatchesBlueOnTheNextTickAndOffTurnsEverythingBlack)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    Ui_DEzovezClass& form = window->Form();
    QTreeWidget* tree = form.m_pNodes;
    // "second HOST" is matched by "host" below, so the highlight ignores case too.
    QTreeWidgetItem* host = Item(nullptr, tree, "first host");
    QTreeWidgetItem* process = Item(host, nullptr, "worker");
    QTreeWidgetItem* other = Item(nullptr, tree, "second HOST");
    const std::vector<QTreeWidgetItem*> items = {host, process, other};
    const QColor blue(0, 0, 255, 255);
    const QColor black(0, 0, 0, 255);
    // Each item must have one colour across all three columns. The lambda reports, per item,
    // whether that colour is blue.
    auto colours = [&]() {
        std::vector<bool> blues;
        for (QTreeWidgetItem* item : items) {
            for (int column = 0; column < 3; ++column) {
                EXPECT_EQ(Foreground(item, 0), Foreground(item, column));
            }
            blues.push_back(Foreground(item, 0) == blue);
        }
        return blues;
    };

    form.m_pLed_Search->setText("host");
    form.m_pHighlight->trigger();
    EXPECT_TRUE(form.m_pBtn_Highlight->isChecked());
    // Nothing happens until the tick.
    EXPECT_EQ((std::vector<bool>{false, false, false}), colours());
    // The tick recolours the tree: the two hosts turn blue and the worker stays black.
    window->SLT_TimerTreeUpdate();
    EXPECT_EQ((std::vector<bool>{true, false, true}), colours());
    EXPECT_EQ(black, Foreground(process, 1));

    // A text change without a key press is applied only when the line edit reports an edit.
    form.m_pLed_Search->setText("worker");
    // setText leaves m_bEdited false, so this tick keeps the colours for "host". Setting the flag
    // by hand lets the next tick apply "worker".
    window->SLT_TimerTreeUpdate();
    EXPECT_EQ((std::vector<bool>{true, false, true}), colours());
    form.m_pLed_Search->m_bEdited = true;
    window->SLT_TimerTreeUpdate();
    EXPECT_EQ((std::vector<bool>{false, true, false}), colours());

    // An empty text is contained in every text.
    form.m_pLed_Search->clear();
    form.m_pLed_Search->m_bEdited = true;
    window->SLT_TimerTreeUpdate();
    EXPECT_EQ((std::vector<bool>{true, true, true}), colours());

    // Closing the bar keeps the colours; switching off turns everything black at once.
    window->SLT_Find_Close();
    EXPECT_EQ((std::vector<bool>{true, true, true}), colours());
    form.m_pBtn_Highlight->click();
    EXPECT_FALSE(form.m_pBtn_Highlight->isChecked());
    EXPECT_EQ((std::vector<bool>{false, false, false}), colours());
    EXPECT_EQ(black, Foreground(host, 2));
    form.m_pLed_Search->m_bEdited = true;
    // With the highlight off, even an edited text leaves every item black on the tick.
    window->SLT_TimerTreeUpdate();
    EXPECT_EQ((std::vector<bool>{false, false, false}), colours());
}

TEST_F(MainWindow, PropertiesReachMembersAndChecksWithOneToggleEach)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    Ui_DEzovezClass& form = window->Form();
    // The template's values.
    EXPECT_EQ(256u, window->Maximum_Count());
    EXPECT_EQ(1u, window->Minimize_To_Tray());
    EXPECT_TRUE(form.m_pTimeRemote->isChecked());
    EXPECT_TRUE(form.m_pAutoView->isChecked());

    struct Case
    {
        const char* path;
        int32_t index;
        QAction* check;
        std::function<uint32_t()> member;
        uint32_t expected;
        int toggles;
    };
    // Each case sets one property index, then checks the member that reads it and the menu check
    // that mirrors it, if any, along with how many toggles fired. Setting On top to 1 a second
    // time fires no toggle, because the check is already on. Auto view and Convert stream time
    // have no member, so their lambdas return 0.
    const Case cases[] = {
        {"Core/User Interface/Minimize to tray", 0, form.m_pMinimizeToTray, [&] { return window->Minimize_To_Tray(); },
         0, 1},
        {"Core/User Interface/On top", 1, form.m_pOnTop, [&] { return window->On_Top(); }, 1, 1},
        {"Core/User Interface/On top", 1, form.m_pOnTop, [&] { return window->On_Top(); }, 1, 0},
        {"Core/User Interface/On top", 0, form.m_pOnTop, [&] { return window->On_Top(); }, 0, 1},
        {"Core/User Interface/New items on top", 1, form.m_pNewStreamsOnTop,
         [&] { return window->New_Items_On_Top(); }, 1, 1},
        {"Core/User Interface/Auto-expand new items", 1, form.m_pAutoExpand, [&] { return window->Auto_Expand(); },
         1, 1},
        {"Core/User Interface/Auto view", 0, form.m_pAutoView, [] { return 0u; }, 0, 1},
        {"Core/User Interface/Off-Line streams/On Auto delete", 1, nullptr, [&] { return window->Auto_Delete(); }, 1,
         0},
        {"Core/User Interface/Convert stream time", 0, form.m_pLocalTime, [] { return 0u; }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.index));
        CProperty* property = nullptr;
        ASSERT_TRUE(core.Core()->Get_Properties()->Get_SubItem(c.path, property));
        // A spy is made only for cases with a check; for the rest the pointer stays null and is
        // never read.
        std::unique_ptr<QSignalSpy> spy(c.check ? new QSignalSpy(c.check, &QAction::toggled) : nullptr);
        ASSERT_TRUE(property->Set_Current_Index(c.index));
        EXPECT_EQ(c.expected, c.member());
        if (c.check) {
            // The check follows index 1, except Local time: index 0 of Convert stream time checks
            // it and unchecks Time remote, as the lines after the loop confirm.
            EXPECT_TRUE(c.check->isChecked() == (c.index == 1) || c.check == form.m_pLocalTime);
            EXPECT_EQ(c.toggles, spy->count());
        }
        // Each property obtained through Get_SubItem is released before the next case.
        property->Release();
    }
    EXPECT_TRUE(form.m_pLocalTime->isChecked());
    EXPECT_FALSE(form.m_pTimeRemote->isChecked());

    // A menu check writes its property, whose applyer sets the same check again without a second toggle.
    QSignalSpy toggles(form.m_pAutoExpand, &QAction::toggled);
    form.m_pAutoExpand->setChecked(false);
    EXPECT_EQ(1, toggles.count());
    EXPECT_EQ(0u, window->Auto_Expand());
    CProperty* expand = nullptr;
    ASSERT_TRUE(core.Core()->Get_Properties()->Get_SubItem("Core/User Interface/Auto-expand new items", expand));
    int32_t index = -1;
    expand->Get_Current_Index(index);
    EXPECT_EQ(0, index);
    expand->Release();

    CProperty* count = nullptr;
    ASSERT_TRUE(core.Core()->Get_Properties()->Get_SubItem("Core/User Interface/Off-Line streams/Maximum count",
                                                            count));
    // The count is written as a value rather than an index, and the window's member follows at
    // once.
    ASSERT_TRUE(count->Set_Value(2LL));
    EXPECT_EQ(2u, window->Maximum_Count());
    count->Release();
}

TEST_F(MainWindow, SettingsSurviveAWindowAndShortcutsAreWrittenOnlyAfterAConfirmedChange)
{
    // Adds a 21st entry, whose ID 25 lies past the 20 actions, to see whether a save rewrites the
    // list.
    CTestCore core("", [](Tz::IBNode* element) {
        Tz::IBNode* shortcuts = nullptr;
        ASSERT_EQ(0, element->GetChildFirst("ShortCuts", &shortcuts));
        Add_Action(shortcuts, "25", "Ctrl+Y");
        shortcuts->Release();
    });
    {
        // Without a confirmed change the element's shortcuts stay as they were, odd entry included.
        auto window = Make_Window(core, m_cFiles);
        Edit_Shortcut(*window, 0, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "m_pBtn_Cancel");
        EXPECT_EQ("Ctrl+Q", window->Actions()[0]->shortcut().toString().toStdString());
        window->close();
        Tz::IBNode* element = core.Element();
        Tz::IBNode* shortcuts = nullptr;
        ASSERT_EQ(0, element->GetChildFirst("ShortCuts", &shortcuts));
        int entries = 0;
        Tz::IBNode* action = nullptr;
        shortcuts->GetChildFirst("Action", &action);
        // Walks the sibling Action entries, releasing each one after taking its successor. The
        // template's entries plus the added one give 21, so the cancelled edit wrote nothing.
        while (action) {
            ++entries;
            Tz::IBNode* next = nullptr;
            action->GetNext(&next);
            action->Release();
            action = next;
        }
        EXPECT_EQ(21, entries);
        shortcuts->Release();
        element->Release();
    }
    {
        auto window = Make_Window(core, m_cFiles);
        QTreeWidget* tree = window->Form().m_pNodes;
        tree->setColumnWidth(0, 111);
        tree->setColumnWidth(1, 122);
        tree->setColumnWidth(2, 133);
        // The key is cleared outside the editor. The later confirmed save writes it as an empty
        // key.
        window->Actions()[19]->setShortcut(QKeySequence());
        // Confirmed once, then opened again and cancelled: the first change is still saved.
        Edit_Shortcut(*window, 0, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "m_pBtn_Ok");
        Edit_Shortcut(*window, 1, Qt::Key_F9, Qt::NoModifier, "m_pBtn_Cancel");
        EXPECT_EQ("Ctrl+Shift+Z", window->Actions()[0]->shortcut().toString().toStdString());
        // Exit closes the window and saves its state. The column widths and geometry checked below
        // come from this save.
        window->Form().m_pAFile_Exit->trigger();
    }
    EXPECT_EQ("111", core.Attribute("Tree", "H1W"));
    EXPECT_EQ("122", core.Attribute("Tree", "H2W"));
    EXPECT_EQ("133", core.Attribute("Tree", "H3W"));
    const std::string geometry = core.Attribute("Window", "Geometry");
    // The geometry is stored as lowercase hex digits only.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(QString::fromStdString(geometry)).hasMatch()) << geometry;
    {
        auto window = Make_Window(core, m_cFiles);
        QTreeWidget* tree = window->Form().m_pNodes;
        EXPECT_EQ(111, tree->columnWidth(0));
        EXPECT_EQ(122, tree->columnWidth(1));
        // Column 2 is not expected to come back at its saved width, unlike columns 0 and 1.
        EXPECT_NE(133, tree->columnWidth(2));
        QStringList expected;
        for (const char* keys : TEMPLATE_KEYS) {
            expected.append(keys);
        }
        expected[0] = "Ctrl+Shift+Z";
        // Saved with an empty key, so the form's (none) stays.
        expected[19] = "";
        EXPECT_EQ(expected, Keys(*window));
        window->close();
    }
}

TEST_F(MainWindow, MissingPropertiesAreLoggedOnTheCoresChannel)
{
    // The configuration holds only a Logging group that sends trace output to the console. The
    // window therefore finds none of its user-interface properties and logs each one.
    const std::string console =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n<Core><PropGroup Name=\"Logging\">\n"
        "<Prop Name=\"Enable\" Type=\"Enum\" Index=\"0\"><Item Text=\"On\" Value=\"1\"/></Prop>\n"
        "<Prop Name=\"Sink\" Type=\"Enum\" Index=\"0\"><Item Text=\"Console\" Value=\"0\"/></Prop>\n"
        "<Prop Name=\"Verbosity\" Type=\"Enum\" Index=\"0\"><Item Text=\"Trace\" Value=\"0\"/></Prop>\n"
        "</PropGroup></Core>\n</Root>\n";
    CCaptureStdout capture;
    {
        auto core = std::make_unique<CTestCore>(console);
        auto window = Make_Window(*core, m_cFiles);
        // Defaults stay when nothing could be read.
        EXPECT_EQ(128u, window->Maximum_Count());
        // Window and core are destroyed inside the capture, so the output is complete before
        // Finish.
        window.reset();
        core.reset();
    }
    const std::string output = capture.Finish();
    const char* const paths[] = {
        "Core/User Interface/", "Core/User Interface/Minimize to tray",
        "Core/User Interface/Off-Line streams/Maximum count", "Core/User Interface/Off-Line streams/On Auto delete",
        "Core/User Interface/On top", "Core/User Interface/New items on top",
        "Core/User Interface/Auto-expand new items", "Core/User Interface/Convert stream time",
        "Core/User Interface/Auto view"};
    size_t from = 0;
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const std::string message = std::string("Property ") + path + " not found!\n";
        // Each search starts where the previous message ended, so the messages must appear in the
        // order of paths.
        const size_t at = output.find(message, from);
        ASSERT_NE(std::string::npos, at) << output;
        // On the first line of the output rfind returns npos; adding 1 wraps it to 0, the start of
        // the string.
        const size_t line = output.rfind('\n', at) + 1;
        const std::string text = output.substr(line, at + message.size() - line);
        // Each missing property must be logged as an error on the GCore channel.
        EXPECT_NE(std::string::npos, text.find("] ERROR ")) << text;
        EXPECT_NE(std::string::npos, text.find("Md:GCore")) << text;
        from = at + message.size();
    }
}

TEST_F(MainWindow, ScreenshotWithTheSearchBarOpen)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    QTreeWidget* tree = window->Form().m_pNodes;
    QTreeWidgetItem* host = Item(nullptr, tree, "build-server");
    Item(Item(host, nullptr, "collector (4242)"), nullptr, "Logs");
    Item(nullptr, tree, "workstation");
    // The tree is expanded so that the nested stream shows in the picture.
    tree->expandAll();
    window->show();
    window->SLT_Find_Show();
    QTest::keyClicks(window->Form().m_pLed_Search, "server");
    window->Form().m_pHighlight->trigger();
    // The tick applies the highlight before the grab; without it the matches would not be coloured
    // yet.
    window->SLT_TimerTreeUpdate();
    EXPECT_TRUE(window->grab().save(SCREENSHOT_DIR "/MainWindow.png"));
    window->close();
}

TEST_F(MainWindow, StoredPlaceIsUsedOnlyWhenItLiesOnAScreen)
{
    struct Case
    {
        const char* what;
        int x, y, w, h;
        QSize size;
    };
    // A stored place is used only when it lies on a screen. Otherwise the window takes 726 by 407,
    // which is also what happens when the rectangle starts on screen but is so wide that its
    // middle is off every screen.
    const Case cases[] = {
        {"on the screen", 10, 20, 500, 300, QSize(500, 300)},
        {"off every screen", -5000, -5000, 500, 300, QSize(726, 407)},
        {"middle off the screen", 10, 20, 100000, 300, QSize(726, 407)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case is captured by reference, and the edit runs while the core is made, so the
        // window reads these values.
        CTestCore core("", [&c](Tz::IBNode* element) {
            Tz::IBNode* window = nullptr;
            ASSERT_EQ(0, element->GetChildFirst("Window", &window));
            window->SetAttrInt32("X", c.x);
            window->SetAttrInt32("Y", c.y);
            window->SetAttrInt32("W", c.w);
            window->SetAttrInt32("H", c.h);
            window->Release();
        });
        auto window = Make_Window(core, m_cFiles);
        EXPECT_EQ(c.size, window->size());
    }
}

TEST_F(MainWindow, OnTopShowsAgainOnlyAWindowThatWasShown)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    CProperty* onTop = nullptr;
    ASSERT_TRUE(core.Core()->Get_Properties()->Get_SubItem("Core/User Interface/On top", onTop));
    // A hidden window (never shown, or in the tray) gets the flag and stays hidden.
    ASSERT_TRUE(onTop->Set_Current_Index(1));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(onTop->Set_Current_Index(0));
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);

    window->show();
    ASSERT_TRUE(onTop->Set_Current_Index(1));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->isVisible());
    onTop->Release();
    window->close();
}

TEST_F(MainWindow, PropertiesDialogShowsTheCoresTree)
{
    CTestCore core;
    auto window = Make_Window(core, m_cFiles);
    // The answerer closes every dialog it sees, so the modal properties dialog returns and its
    // title can be checked.
    CModalAnswerer answer({}, [](QDialog* dialog) { dialog->close(); });
    window->Form().m_pSettings->trigger();
    EXPECT_EQ(QStringList{"Zelmar properties"}, answer.Dialogs());
}

// The trace viewer's filter, highlight expression, expression history with its pop-up, help window and the
// table's context menu, over the fake reader whose filter runs on a worker thread as a storage's does.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextBrowser>

#include <memory>
#include <string>

#include "HelpDlg.h"
#include "Interfaces/TzBNode.h"
#include "PredicateDlg.h"
#include "SorlenFixture.h"
#include "Support/Qt/ModalAnswerer.h"

namespace
{

using namespace TraceFakes;
using namespace SorlenTest;

// Upper bound for every qWaitFor poll in this file. Each wait returns as soon as its condition
// holds, so the bound only limits how long a hung worker or timer can stall a test.
constexpr int DEADLINE_MS = 30000;

// Adds a configuration document with a "Viewer" element, which SetUp stores in m_pNode. The base
// fixture's Open hands that element to CSorlen, so predicate history has a node to live in.
class SorlenFilter : public SorlenViewer
{
protected:
    // The base SetUp runs first so the time zone, fakes and properties exist. A failed ASSERT here
    // aborts the test before any viewer is opened.
    void SetUp() override
    {
        SorlenViewer::SetUp();
        m_pDoc = IBDoc_Create();
        ASSERT_NE(m_pDoc, nullptr);
        ASSERT_EQ(m_pDoc->AddChildEmpty("Viewer", &m_pNode), 0);
    }

    // The base TearDown releases the viewer before the element it was given and the document
    // holding it are released. m_pViewer is cleared because the base TearDown leaves the pointer
    // as it was.
    void TearDown() override
    {
        SorlenViewer::TearDown();
        m_pViewer = nullptr;
        if (m_pNode)
        {
            m_pNode->Release();
        }
        m_pDoc->Release();
    }

    // Records 0 .. count-1: sequence = index, level = index % 6, ID = index % 10.
    void Set_Levels(uint64_t count)
    {
        // For example, index 13 gives level 1, ID 3 and time 130000. The filter tests show levels
        // 0 to 5 are TRACE, DEBUG, INFO, WARNING, ERROR and CRITICAL: level 4 matches "ERROR" and
        // level 0 matches "TRACE".
        m_pTraces->Set_Generator(count, [](uint64_t index, sRecord& record) {
            record.sequence = static_cast<uint32_t>(index);
            record.level = static_cast<uint32_t>(index % 6);
            record.id = static_cast<uint16_t>(index % 10);
            record.time = index * 10000;
        });
    }

    // The list is oldest first, as the history test builds it by appending each new text at the
    // end.
    QStringList History() { return Predicates_History_Read(m_pNode); }

    // Asks whichever reader the viewer shows now: the base reader when the filter is off, the
    // filtered reader when it is on. The status is ignored, so a failed call reads as 0.
    uint64_t Current_Count()
    {
        uint64_t count = 0;
        m_pViewer->Get_Current_Reader()->Get_Count(&count);
        return count;
    }

    // Applies the filter text with the Filter button and waits until the filtered view shows every match.
    void Filter_By(const char* text)
    {
        Find<QLineEdit>("m_pLed_Filtering_Predicate")->setText(QString::fromUtf8(text));
        QTest::mouseClick(Find<QPushButton>("m_pBtn_Filter"), Qt::LeftButton);
        // The button only starts the filter; matches arrive from the fake's worker thread, so
        // counts are checked only after the worker has caught up.
        Wait_Caught_Up();
    }

    // A fatal assertion inside this helper returns only from the helper, as gtest does, so the
    // calling test goes on after a timeout with the failure recorded.
    void Wait_Caught_Up()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_pTraces->Filter_Caught_Up(); }, DEADLINE_MS));
    }

    // Column 0 shows the sequence number, which Set_Levels makes equal to the record's index in
    // the whole stream.
    QString Row_Sequence(int row) { return Cell(row, 0); }

    // Owns the configuration document; TearDown releases it last, after the element taken from it.
    IBDoc* m_pDoc = nullptr;
};

TEST_F(SorlenFilter, FilterTurnsOnAndOffAndReselectsTheRecord)
{
    // 600 records hold levels 4 and 5 (ERROR and CRITICAL) 100 times each, so ">= ERROR" leaves
    // 200 records.
    Set_Levels(600);
    Open(false);
    QLineEdit* field = Find<QLineEdit>("m_pLed_Filtering_Predicate");
    QPushButton* button = Find<QPushButton>("m_pBtn_Filter");
    // Kept to show the filtered view runs on a reader of its own and that switching off returns to
    // this one.
    Tz::ITraceReader* base = m_pTraces;

    Filter_By("$Level$ >= \"ERROR\"");
    EXPECT_TRUE(m_pViewer->Is_Filter_On());
    // A filter on puts a separate filtered reader in front of the base one.
    EXPECT_NE(m_pViewer->Get_Current_Reader(), base);
    EXPECT_TRUE(button->isChecked());
    // While the filter is installed its text and history cannot be edited, so the field always
    // shows the expression in force.
    EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(Find<QPushButton>("m_pBtn_Filtering_History")->isEnabled());
    // Applying through the button remembers the text in history.
    EXPECT_EQ(History(), QStringList{"$Level$ >= \"ERROR\""});
    EXPECT_EQ(Current_Count(), 200u);
    // The status label is polled because it reaches 100 % only once the worker has seen every
    // record.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Label("m_pLbl_Status") == "Filtered (100 %)"; }, DEADLINE_MS));

    // Following the end of the filtered records, auto-scroll checked, even for a stored stream.
    const int rows = Table()->rowCount();
    // The window ends at the last filtered record: with 30 visible rows it starts at 170. The last
    // filtered record is record 599, whose level 599 % 6 = 5 is CRITICAL.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_pViewer->Get_Window_Start() == 200u - rows; }, DEADLINE_MS));
    EXPECT_TRUE(Auto_Scroll());
    EXPECT_EQ(Row_Sequence(rows - 1), "599");

    // A row picked in the filtered view is selected again in the whole stream.
    Table()->setCurrentCell(2, 3);
    // setCurrentCell alone does not tell the viewer, so the click slot is called as a real click
    // would.
    m_pViewer->SLT_Traces_Cell_Clicked(2, 3);
    // Read before switching off, because row 2 shows another record once the whole stream is back.
    const QString picked = Row_Sequence(2);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(m_pViewer->Is_Filter_On());
    EXPECT_EQ(m_pViewer->Get_Current_Reader(), base);
    EXPECT_FALSE(button->isChecked());
    EXPECT_TRUE(field->isEnabled());
    EXPECT_FALSE(m_pTraces->Filter_Installed());
    // Switching off clears the filter on the base reader once and leaves none installed.
    EXPECT_EQ(m_pTraces->Clr_Filter_Calls(), 1u);
    // The record picked in the filtered view becomes the cursor in the whole stream; its index
    // equals the sequence read from the row.
    EXPECT_EQ(QString::number(m_pViewer->Get_Cursor_Index()), picked);
    // The picked column carries over too.
    EXPECT_EQ(Table()->currentColumn(), 3);

    // The unchanged text is installed again without being compiled or remembered again.
    m_pViewer->Update_Predicates_History("other");
    // "other" is now newest. If re-applying remembered the text again, that text would move behind
    // "other", so the unchanged order below shows it was not stored twice.
    QTest::mouseClick(button, Qt::LeftButton);
    Wait_Caught_Up();
    EXPECT_TRUE(m_pViewer->Is_Filter_On());
    EXPECT_EQ(History(), (QStringList{"$Level$ >= \"ERROR\"", "other"}));
    // Switched off again so the test ends with no filter installed.
    QTest::mouseClick(button, Qt::LeftButton);
}

// Live or stored, the filtered view follows the end of the filtered records once the timer has ticked.
TEST_F(SorlenFilter, FilteredViewFollowsTheEndForLiveAndStoredStreams)
{
    // Each pass opens a fresh viewer over the same fakes and releases it at the end, so the live
    // and stored cases start alike.
    for (const bool live : {true, false})
    {
        // 300 records with ID = index % 10 give 30 matches for ID 3: records 3, 13, ..., 293.
        Set_Levels(300);
        Open(live);
        // Scrolling home unchecks auto-scroll, so the check after filtering shows that filtering
        // turns it back on.
        m_pViewer->SLT_Traces_Scroll(QTableWidgetEx::SCROLL_HOME, false);
        EXPECT_FALSE(Auto_Scroll());
        Filter_By("$ID$ = \"3\"");
        const uint64_t rows = static_cast<uint64_t>(Table()->rowCount());
        // With more visible rows than the 30 matches, qMin keeps the expected start at 0 instead
        // of wrapping below zero.
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_pViewer->Get_Window_Start() == 30u - qMin<uint64_t>(30, rows); },
                                    DEADLINE_MS)) << "live " << live;
        EXPECT_TRUE(Auto_Scroll()) << "live " << live;
        // Growing the stream to 320 adds records 303 and 313 as matches: 32 in all, the last row
        // showing 313.
        if (live)
        {
            // New records that pass the filter come into view.
            Set_Levels(320);
            EXPECT_TRUE(QTest::qWaitFor([&] { return Current_Count() == 32u; }, DEADLINE_MS));
            EXPECT_TRUE(QTest::qWaitFor([&] { return Row_Sequence(static_cast<int>(rows) - 1) == "313"; },
                                        DEADLINE_MS));
        }
        // The viewer must give back every reference it took and remove its filter from the shared
        // reader. The next pass and TearDown depend on that.
        m_pViewer->Release();
        m_pViewer = nullptr;
        EXPECT_EQ(m_pTraces->References(), 2);   // ours and the stream reader's: every other one came back
        EXPECT_FALSE(m_pTraces->Filter_Installed());
    }
}

TEST_F(SorlenFilter, RefusedExpressionOrFailingReaderLeavesTheFilterOff)
{
    Set_Levels(50);
    Open(false);
    QLineEdit* field = Find<QLineEdit>("m_pLed_Filtering_Predicate");
    QPushButton* button = Find<QPushButton>("m_pBtn_Filter");
    {
        // Answers the two expected message boxes with Ok and keeps their texts in order.
        CModalAnswerer answerer({QMessageBox::Ok, QMessageBox::Ok});
        // An unknown field name is refused with a message that names the error after the prefix.
        field->setText("$Nothing$ = \"1\"");
        QTest::mouseClick(button, Qt::LeftButton);
        // An empty text is refused too, with nothing after the prefix.
        field->clear();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(answerer.Texts().size(), 2);
        EXPECT_TRUE(answerer.Texts()[0].startsWith("Predicate is wrong: ")) << answerer.Texts()[0].toStdString();
        EXPECT_GT(answerer.Texts()[0].size(), QString("Predicate is wrong: ").size());
        EXPECT_EQ(answerer.Texts()[1], "Predicate is wrong: ");
    }
    // Neither refused text reached the reader or the history.
    EXPECT_FALSE(m_pTraces->Filter_Installed());
    EXPECT_TRUE(History().isEmpty());

    // From here the fake's Set_Filter fails. The text compiles, but the reader refuses it, and the
    // viewer must stay on the base reader with its controls unlocked.
    m_pTraces->Refuse_Filter(true);
    field->setText("$ID$ = \"1\"");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(m_pViewer->Is_Filter_On());
    EXPECT_EQ(m_pViewer->Get_Current_Reader(), static_cast<Tz::ITraceReader*>(m_pTraces));
    EXPECT_TRUE(field->isEnabled());
    EXPECT_FALSE(button->isChecked());

    // Once the reader accepts, the already compiled text is installed.
    m_pTraces->Refuse_Filter(false);
    // The field still holds the same text; this click succeeds now that the reader accepts.
    QTest::mouseClick(button, Qt::LeftButton);
    Wait_Caught_Up();
    // IDs cycle 0 to 9 over 50 records, so ID 1 matches records 1, 11, 21, 31 and 41.
    EXPECT_EQ(Current_Count(), 5u);
}

// 49 texts go in and only the newest 48 stay, so the first text, with ID 0, drops out.
TEST_F(SorlenFilter, HistoryKeepsTheNewest48IgnoringCase)
{
    Set_Levels(1);
    Open(false);
    QStringList expected;
    // Texts are added oldest first, matching the order History returns.
    for (int i = 0; i < 49; ++i)
    {
        const std::string text = "$ID$ = \"" + std::to_string(i) + "\"";
        m_pViewer->Update_Predicates_History(text.c_str());
        expected.append(QString::fromStdString(text));
    }
    expected.removeFirst();
    EXPECT_EQ(History(), expected);

    // A case variant of an entry is the same entry: it moves to the end with the new spelling.
    m_pViewer->Update_Predicates_History("$id$ = \"5\"");
    // removeAll compares with case, so it drops the old spelling; the new spelling is appended as
    // the newest entry.
    expected.removeAll("$ID$ = \"5\"");
    expected.append("$id$ = \"5\"");
    EXPECT_EQ(History(), expected);

    // An item without a text counts as an entry of its own and is never shown.
    Tz::IBNode* predicates = nullptr;
    // Reaches into the stored history to add an "Item" element without a text, next to the ones
    // the viewer wrote.
    ASSERT_EQ(m_pNode->GetChildFirst("Predicates", &predicates), 0);
    Tz::IBNode* bare = nullptr;
    ASSERT_EQ(predicates->AddChildEmpty("Item", &bare), 0);
    // Releases only this test's references; the element stays in the document.
    bare->Release();
    predicates->Release();
    // The bare item counts toward the 48, so the two oldest texts go. Afterwards the list holds
    // the bare item, which History does not show.
    m_pViewer->Update_Predicates_History("newest");
    expected.removeFirst();     // 48 texts, the bare item and the new one: the two first items go
    expected.removeFirst();
    expected.append("newest");
    EXPECT_EQ(History(), expected);
}

TEST_F(SorlenFilter, HistoryPopupPutsTheChoiceIntoItsField)
{
    Set_Levels(10);
    Open(false);
    for (const char* text : {"$ID$ = \"1\"", "$ID$ = \"2\"", "$Level$ >= \"WARNING\""})
    {
        m_pViewer->Update_Predicates_History(text);
    }
    QLineEdit* field = Find<QLineEdit>("m_pLed_Highlight_Predicate");
    // Highlight kind 7 is the one under which the highlight expression field applies, as the
    // underline test shows.
    Find<QComboBox>("m_pCbx_Highlight")->setCurrentIndex(7);
    // Opens the pop-up beside the highlight field; CPredicateDlg offers the shared history.
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Highlight_History"), Qt::LeftButton);
    CPredicateDlg* popup = m_pViewer->Get_Predicate_Dlg();
    ASSERT_TRUE(popup->isVisible());
    QListWidget* list = popup->List();
    ASSERT_EQ(list->count(), 3);
    // The list is newest first, the reverse of the stored order, and nothing is preselected.
    EXPECT_EQ(list->item(0)->text(), "$Level$ >= \"WARNING\"");     // newest first
    EXPECT_EQ(list->currentItem(), nullptr);
    // Sized to the field's width and a fixed 250 pixels tall. It is placed below the field: for a
    // field at global y 100 and 24 high, the pop-up's y is 100 + 24 - 1 + 4 = 127.
    EXPECT_EQ(popup->width(), field->width());
    EXPECT_EQ(popup->height(), 250);
    EXPECT_EQ(popup->y(), field->mapToGlobal(QPoint(0, 0)).y() + field->height() - 1 + 4);

    // Escape closes it without a choice.
    QTest::keyClick(list, Qt::Key_Escape);
    // Escape hides the pop-up and leaves the field as it was.
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(field->text().isEmpty());

    // Reopened; item 1 is the middle entry, "$ID$ = \"2\"", in newest-first order.
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Highlight_History"), Qt::LeftButton);
    QListWidgetItem* second = list->item(1);
    // visualItemRect is in viewport coordinates, so the click goes to the viewport at the item's
    // centre.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(second).center());
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(field->text(), "$ID$ = \"2\"");
}

// Twelve records run through levels 0 to 5 twice.
TEST_F(SorlenFilter, HighlightExpressionUnderlinesUntilItsTextChanges)
{
    Set_Levels(12);
    Open(false);
    Find<QComboBox>("m_pCbx_Highlight")->setCurrentIndex(7);
    QLineEdit* field = Find<QLineEdit>("m_pLed_Highlight_Predicate");
    // Builds one character per row from the underline of column 10: '_' for underlined, '.'
    // otherwise.
    auto underlined = [&]() {
        std::string rows;
        for (int row = 0; row < 12; ++row)
        {
            rows += Table()->item(row, 10)->font().underline() ? '_' : '.';
        }
        return rows;
    };
    field->setText("$Level$ = \"ERROR\"");
    EXPECT_EQ(underlined(), "............");   // not applied yet
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Highlight"), Qt::LeftButton);
    // Rows 4 and 10 have level 4, ERROR.
    EXPECT_EQ(underlined(), "...._....._.");
    // Applying a highlight expression also records it in history.
    EXPECT_EQ(History(), QStringList{"$Level$ = \"ERROR\""});
    // Backspace changes the applied text, and the underline goes without waiting for another
    // apply.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(underlined(), "............");   // editing the applied text removes its underline at once
    field->setText("$Level$ = \"TRACE\"");
    QTest::keyClick(field, Qt::Key_Return);    // Return applies
    // Rows 0 and 6 have level 0, TRACE.
    EXPECT_EQ(underlined(), "_....._.....");
    // Kind 0 turns highlighting off and clears every underline.
    Find<QComboBox>("m_pCbx_Highlight")->setCurrentIndex(0);
    EXPECT_EQ(underlined(), "............");
}

// Filters built from the selected record match its fields literally, whatever its texts hold; what the language
// cannot spell leaves its entry disabled.
TEST_F(SorlenFilter, ContextMenuFiltersMatchTheRecordLiterally)
{
    // Each case sets record 2's text, function and level, picks one entry of the "Filter" submenu
    // and says whether it should be enabled.
    const struct
    {
        const char* text;
        const char* function;
        uint32_t    level;
        const char* entry;
        bool        enabled;
    } cases[] = {
        {"x\" | $ID$ >= \"0", "Run", 2, "By Text", true},
        {"plain", "Say \"hi\"", 2, "By function", true},
        {"a\\\"b", "Run", 2, "By Text", false},        // a backslash right before a quote
        {"ends with \\", "Run", 2, "By Text", false},      // a backslash at the end
        {"plain", "Run", 7, "By level", false},
        {"plain", "Run", 4, "By level", true},
    };
    for (const auto& c : cases)
    {
        // The fixture's fakes are replaced by new ones so records added with Add do not pile up
        // across cases. TearDown then releases the last pair.
        m_pReader->Release();
        m_pTraces->Release();
        m_pTraces = new CFakeTraceReader();
        m_pReader = new CFakeStreamReader(m_pTraces);
        for (int i = 0; i < 5; ++i)
        {
            sRecord record;
            record.sequence = static_cast<uint32_t>(i);
            // The other records carry a quote too, and texts and functions that differ from record
            // 2's, so a literal match finds only record 2.
            record.text = i == 2 ? c.text : "other \" text";
            record.function = i == 2 ? c.function : "Other";
            // Level 7 lies outside the six named levels, so the language has no name for it and
            // "By level" must be disabled.
            record.level = i == 2 ? c.level : 1;
            m_pTraces->Add(record);
        }
        Open(false);
        // Column 10 of row 2, which in this five-record view is record 2.
        Table()->setCurrentCell(2, 10);
        m_pViewer->SLT_Traces_Cell_Clicked(2, 10);
        // The menu is returned to the caller, which deletes it at the end of the pass.
        QMenu* menu = m_pViewer->Build_Traces_Menu();
        QAction* chosen = nullptr;
        // Looks for the entry named by the case inside the "Filter" submenu only.
        for (QAction* action : menu->actions())
        {
            if (action->menu() && action->text() == "Filter")
            {
                for (QAction* entry : action->menu()->actions())
                {
                    if (entry->text() == c.entry)
                    {
                        chosen = entry;
                    }
                }
            }
        }
        ASSERT_NE(chosen, nullptr) << c.entry;
        EXPECT_EQ(chosen->isEnabled(), c.enabled) << c.text;
        if (c.enabled)
        {
            // The first case's text holds `" | $ID$ >= "0`. Spliced into an expression unescaped,
            // it would match every record, so a count of 1 shows the text was matched literally.
            chosen->trigger();
            Wait_Caught_Up();
            EXPECT_EQ(Current_Count(), 1u) << c.text << " / " << c.function;
            EXPECT_TRUE(QTest::qWaitFor([&] { return Row_Sequence(0) == "2"; }, DEADLINE_MS));
            EXPECT_TRUE(History().isEmpty());  // menu filters skip the history
        }
        delete menu;
        // Each case gets a new viewer over new fakes.
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

TEST_F(SorlenFilter, ContextMenuOffersDisableWhileFilteredAndChecksTheHighlightKind)
{
    Set_Levels(30);
    Open(false);
    // Lists a submenu's entries and marks checked ones with "*". The menu is owned by the
    // unique_ptr and freed after each call.
    auto entries = [&](const char* submenu) {
        QStringList texts;
        std::unique_ptr<QMenu> menu(m_pViewer->Build_Traces_Menu());
        for (QAction* action : menu->actions())
        {
            if (action->menu() && action->text() == submenu)
            {
                for (QAction* entry : action->menu()->actions())
                {
                    texts.append(entry->text() + (entry->isChecked() ? "*" : ""));
                }
            }
        }
        return texts;
    };
    EXPECT_TRUE(entries("Filter").isEmpty());      // no row selected: no filter submenu
    // Kind 0 is "Disabled", the only checked entry at first.
    EXPECT_EQ(entries("Auto-highlighting"), (QStringList{"Disabled*", "Same ID", "Same module", "Same CPU",
                                                         "Same thread", "Same file", "Same function"}));
    Find<QComboBox>("m_pCbx_Highlight")->setCurrentIndex(7);
    // Kind 7 has no entry in this submenu, so none is checked.
    EXPECT_FALSE(entries("Auto-highlighting").join("").contains("*"));
    Table()->setCurrentCell(1, 1);
    // Selecting a record adds the eight "By ..." filters built from its fields.
    m_pViewer->SLT_Traces_Cell_Clicked(1, 1);
    EXPECT_EQ(entries("Filter"), (QStringList{"By ID", "By level", "By module", "By CPU", "By thread", "By file",
                                              "By function", "By Text"}));
    Filter_By("$Level$ = \"DEBUG\"");
    // Row 0 of the filtered view is selected; while a filter is on, the submenu only offers to
    // remove it.
    Table()->setCurrentCell(0, 1);
    m_pViewer->SLT_Traces_Cell_Clicked(0, 1);
    EXPECT_EQ(entries("Filter"), QStringList{"Disable"});
}

TEST_F(SorlenFilter, CompleterOffersTheLanguageAndInsertsAtTheCursor)
{
    Set_Levels(1);
    Open(false);
    m_pViewer->SLT_SC_Compleater();     // no expression field has the focus: nothing opens
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // The completer's menu is built directly to check its entries without opening a pop-up.
    std::unique_ptr<QMenu> menu(m_pViewer->Build_Completer_Menu());
    QStringList top;
    QMap<QString, QStringList> subs;
    // Gathers top-level texts in order and, for each submenu, its entries by the submenu's title.
    for (QAction* action : menu->actions())
    {
        top.append(action->text());
        if (action->menu())
        {
            for (QAction* entry : action->menu()->actions())
            {
                subs[action->text()].append(entry->text());
            }
        }
    }
    EXPECT_EQ(top, (QStringList{"$ID$", "$Time$", "$Level$", "$Module$", "$Thread$", "$Text$", "$File$", "$Func$",
                                "$Line$", "$Index$", "Operators", "Enums"}));
    EXPECT_EQ(subs["Operators"], (QStringList{"<=", ">=", "=", "!=", ">", "<", ">>", "<<", "!>", "<!", "r=", "w=",
                                              "&&", "|", "(", ")"}));
    EXPECT_EQ(subs["Enums"], (QStringList{"\"TRACE\"", "\"DEBUG\"", "\"INFO\"", "\"WARNING\"", "\"ERROR\"",
                                          "\"CRITICAL\""}));

    QLineEdit* field = Find<QLineEdit>("m_pLed_Search_Predicate");
    // The text is 22 characters: `$ID$ = "1"` takes positions 0 to 9, followed by two spaces at 10
    // and 11.
    field->setText("$ID$ = \"1\"  $ID$ = \"2\"");
    // Position 11 lies between the two spaces.
    field->setCursorPosition(11);
    // "&&" is the menu label's escaped form of one ampersand, and one "&" is inserted: 22
    // characters become 23, with the cursor just after it at 12.
    CSorlen::Completer_Insert(field, "&&");
    EXPECT_EQ(field->text(), "$ID$ = \"1\" & $ID$ = \"2\"");
    EXPECT_EQ(field->cursorPosition(), 12);
    // The nine characters of "\"WARNING\"" go in at 12, leaving the cursor at 21.
    CSorlen::Completer_Insert(field, "\"WARNING\"");
    EXPECT_EQ(field->cursorPosition(), 21);
}

TEST_F(SorlenFilter, HelpShowsTheLanguagePage)
{
    Set_Levels(1);
    Open(false);
    // The filter page's help button opens the expression language page.
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Filtering_Help"), Qt::LeftButton);
    CHelpDlg* help = m_pViewer->Get_Help_Dlg();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->Browser()->source().toString(), "qrc:/Sorlen/Resources/Predicate.html");
    const QString page = help->Browser()->toPlainText();
    for (const char* word : {"$Index$", "CRITICAL", "r=", "w=", "Examples"})
    {
        EXPECT_TRUE(page.contains(word)) << word;
    }
    // The search page's help button reuses the same window instead of opening another.
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Search_Help"), Qt::LeftButton);
    EXPECT_EQ(m_pViewer->Get_Help_Dlg(), help);     // one window, kept
    // Moves to the regular expression page so Back has a page to return from.
    help->Browser()->setSource(QUrl("qrc:/Sorlen/Resources/RegExp.html"));
    EXPECT_TRUE(help->Browser()->toPlainText().contains("Wildcards"));
    // Back returns to the language page opened first.
    help->Btn_Back();
    EXPECT_EQ(help->Browser()->source().toString(), "qrc:/Sorlen/Resources/Predicate.html");
}

TEST_F(SorlenFilter, Screenshots)
{
    // Varied fields and four message texts give the screenshots realistic rows; "Timeout" is in
    // every fourth text.
    m_pTraces->Set_Generator(5000, [](uint64_t index, sRecord& record) {
        static const char* const texts[] = {"Connection to 10.0.0.7:9012 established", "Request 77 completed",
                                            "Timeout waiting for reply from node 3", "Flushed 4096 bytes to disk"};
        record.sequence = static_cast<uint32_t>(index);
        record.id = static_cast<uint16_t>(index % 40);
        record.level = static_cast<uint32_t>(index % 6);
        record.thread = 0x1a + static_cast<uint32_t>(index % 3);
        record.time = index * 1234567;
        record.line = static_cast<uint16_t>(100 + index % 50);
        record.text = texts[index % 4];
    });
    // Opened larger than the default so the shot shows more columns and rows.
    Open(false, 1100, 520);
    Find<QPushButton>("m_pTab_Filtering")->click();
    // Combines a level and a text condition with "&".
    Filter_By("$Level$ >= \"ERROR\" & $Text$ << \"Timeout\"");
    EXPECT_TRUE(QTest::qWaitFor([&] { return Label("m_pLbl_Status") == "Filtered (100 %)"; }, DEADLINE_MS));
    // Saved under the directory named by SORLEN_SCREENSHOTS; a failed save fails the test.
    EXPECT_TRUE(m_pViewer->grab().save(SORLEN_SCREENSHOTS "/SorlenFilter.png"));

    for (const char* text : {"$ID$ = \"7\"", "$Thread$ = \"0x1b\" & $Level$ >= \"WARNING\"",
                             "$Text$ r= \".*node [0-9]+\"", "$Func$ << \"Send\" | $File$ = \"net.cpp\""})
    {
        // Gives the history pop-up four entries to show.
        m_pViewer->Update_Predicates_History(text);
    }
    Find<QPushButton>("m_pTab_Search")->click();
    // Lets the tab switch take effect before the history button is clicked.
    QApplication::processEvents();
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Search_History"), Qt::LeftButton);
    CPredicateDlg* popup = m_pViewer->Get_Predicate_Dlg();
    ASSERT_TRUE(popup->isVisible());
    QApplication::processEvents();
    // The pop-up is a window of its own: draw it over the viewer where it stands.
    QPixmap shot = m_pViewer->grab();
    {
        // The painter ends with its block, so drawing is finished before the pixmap is saved.
        QPainter painter(&shot);
        // The pop-up's screen position is mapped into the viewer's coordinates so it is drawn
        // where it stands over the window.
        painter.drawPixmap(m_pViewer->mapFromGlobal(popup->pos()), popup->grab());
    }
    EXPECT_TRUE(shot.save(SORLEN_SCREENSHOTS "/SorlenHistory.png"));
    // Closed before TearDown releases the viewer.
    popup->close();
}

} // namespace

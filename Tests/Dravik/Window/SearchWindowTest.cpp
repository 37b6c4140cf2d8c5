// The viewer window's predicate search over fake stream objects: the error boxes, the predicate history kept in the
// configuration node and its pop-up, the completer menu, a hit centred in the graph, the next and previous hits, and
// a cancelled walk that ends without a message.
#include "StorageReader.h"
#include "TelemetryReader.h"

#include "Dravik/Window/MarkedColumn.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/WaitFor.h"
#include "PredicateDlg.h"
#include "VHelp.h"
#include "dravik.h"

#include "Interfaces/TzBNode.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QProgressDialog>
#include <QTextBrowser>
#include <QUrl>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// 2017-01-01 16:45:21 UTC in ticks since 1601.
constexpr uint64_t STREAM_START = (1483289121ull * 10000000ull) + Tz::TICKS_1601_TO_1970;
constexpr uint64_t NONE = ~0ull;
// Samples of the searched counter and of a second one alternate, one pair every STEP ticks.
constexpr uint64_t STEP = 20000;
constexpr int      SCALE_1MS = 12;

// A stream of many samples computed from their index: counters 0 and 1 alternate, every value 0.
class CComputedReader : public CFakeTelemetryReader
{
public:
    explicit CComputedReader(uint64_t count)
        : m_qwCount(count)
    {
    }

protected:
    uint64_t Stored_Count() override { return m_qwCount; }
    void     Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index * 10;
        sample.dbValue = 0;
        sample.wID = static_cast<uint16_t>(index % 2);
    }

private:
    uint64_t m_qwCount;
};

struct sRig
{
    std::unique_ptr<CFakeTelemetryReader> telemetry;
    std::unique_ptr<CFakeStorageReader>   reader;
    IBDoc*                                doc = nullptr;
    Tz::IBNode*                           node = nullptr;
    CDravik*                              window = nullptr;

    explicit sRig(std::unique_ptr<CFakeTelemetryReader> stream = std::make_unique<CFakeTelemetryReader>())
        : telemetry(std::move(stream))
    {
        reader = std::make_unique<CFakeStorageReader>(telemetry.get());
        reader->Describe("host", "process", 42, STREAM_START - 10000000, "stream", STREAM_START, 0);
        doc = IBDoc_Create();
        doc->AddChildEmpty("Dravik", &node);
        for (uint16_t id = 0; id < 2; id++)
        {
            CFakeTelemetryReader::sCounter counter;
            counter.name = id ? "other" : "searched";
            counter.rangeMax = 100;
            telemetry->Describe_Counter(id, counter);
        }
        telemetry->Release_Counters();
    }
    ~sRig()
    {
        delete window;
        node->Release();
        doc->Release();
    }

    // Counter 0 is 0 except for the given spikes (pair index -> value); counter 1 counts up in between.
    void Spikes(uint64_t pairs, const std::vector<std::pair<uint64_t, double>>& spikes)
    {
        for (uint64_t k = 0; k < pairs; k++)
        {
            double value = 0;
            for (const auto& spike : spikes)
            {
                value = spike.first == k ? spike.second : value;
            }
            telemetry->Add_Sample(k * STEP, value, 0);
            telemetry->Add_Sample(k * STEP + 1, static_cast<double>(k * 1000), 1);
        }
    }

    // The window shown, both counters in the graph, counter 0 current in the tree unless told otherwise.
    CDravik* Open(bool select = true, bool visible = true)
    {
        window = new CDravik(nullptr, node, reader.get(), nullptr, nullptr, nullptr);
        window->Show();
        window->Form().m_pGraph->resize(601, 200);   // 101 points
        window->SLT_Scale(SCALE_1MS);
        window->Update_Counters();
        if (visible)
        {
            window->SLT_Show_All();
        }
        if (select)
        {
            CCountersModel* model = window->Get_Model();
            window->Form().m_pCountersView->selectionModel()->setCurrentIndex(
                model->CreateIndex(model->GetItemById(0), 0), QItemSelectionModel::ClearAndSelect);
        }
        return window;
    }

    void Type(const char* predicate) { window->Form().m_pLed_Search_Predicate->setText(predicate); }
    void Next() { window->Form().m_pBtn_Search_Next->click(); }
    void Previous() { window->Form().m_pBtn_Search_Prev->click(); }

    // Runs the event loop until the started search has been answered.
    bool Answered()
    {
        return Wait_For([this]() {
            QApplication::processEvents();
            return !window->Is_Searching();
        }, 30000);
    }

    // Runs the event loop until the processor has reported the window the hit put it at.
    bool Marked()
    {
        return Wait_For([this]() {
            QApplication::processEvents();
            return window->Get_Hit_Window() == window->Get_Window_Start();
        }, 30000);
    }

    std::vector<std::string> History() const
    {
        std::vector<std::string> texts;
        Tz::IBNode* predicates = nullptr;
        if (node->GetChildFirst("Predicates", &predicates) != 0 || !predicates)
        {
            return texts;
        }
        Tz::IBNode* item = nullptr;
        predicates->GetChildFirst("Item", &item);
        while (item)
        {
            char* text = nullptr;
            texts.push_back(item->GetAttrText("Text", &text) == 0 && text ? text : "<none>");
            Tz::IBNode* next = nullptr;
            item->GetNext("Item", &next);
            item->Release();
            item = next;
        }
        predicates->Release();
        return texts;
    }
};

// Where the window should stand for a hit at time: the hit in the middle, rounded down to the scale.
uint64_t Centred(CDravik* window, uint64_t time)
{
    const uint64_t ticks = g_pScales[window->Get_Scale_Index()].ticks;
    const uint64_t half = ticks * window->Form().m_pGraph->Get_Points_Number() / 2;
    return Round_Time(half > time ? 0 : time - half, ticks);
}
} // namespace

TEST(SearchWindow, RefusedSearchesExplainThemselvesInBoxes)
{
    const std::string noCounter = "Counter isn't selected!\nUse bottom control to select target counter.";
    const struct
    {
        bool        select;
        bool        visible;
        const char* predicate;
        const char* title;
        std::string text;
    } cases[] = {
        {false, true, "Value1 > 1", "Error", noCounter},
        {true, false, "Value1 > 1", "Error", noCounter},
        {true, true, "", "Error", "Predicate is wrong: Predicate is empty"},
        {true, true, "Value1 > 1.5", "Error", "Predicate is wrong: Error, unknown token !\n->[.5]"},
        {true, true, "Vlaue1 > 1", "Error", "Predicate is wrong: Predicate has unknown variable: Vlaue1"},
        {true, true, "( Value1 > 1", "Error", "Predicate is wrong: Error, parentheses are not paired!\n->[( Value1 > 1]"},
        {true, true, "Value1 > 5000", "Find", "Not found"},
    };
    for (const auto& c : cases)
    {
        sRig rig;
        rig.Spikes(100, {{50, 1000}});
        CDravik* window = rig.Open(c.select, c.visible);
        rig.Type(c.predicate);
        CModalAnswerer answerer({QMessageBox::Ok});
        rig.Next();
        ASSERT_TRUE(rig.Answered());
        ASSERT_TRUE(Wait_For([&]() {
            QApplication::processEvents();
            return !answerer.Texts().empty();
        }, 30000)) << c.predicate;
        EXPECT_EQ(QStringList{QString::fromStdString(c.text)}, answerer.Texts()) << c.predicate;
        EXPECT_EQ(QStringList{c.title}, answerer.Titles()) << c.predicate;
        EXPECT_EQ(nullptr, window->Get_Progress_Dialog()) << c.predicate;
        EXPECT_EQ(0u, window->Get_Nested_Loops());
    }
}

TEST(SearchWindow, AHitIsCentredAndTheNextSearchesGoOnFromIt)
{
    sRig rig;
    // Counter 0 jumps by more than 100 after pairs 499 and 799.
    rig.Spikes(2000, {{500, 1000}, {800, 1000}});
    CDravik* window = rig.Open();
    rig.Type("( Value2 - Value1 ) > 100");
    CModalAnswerer answerer({});

    rig.Next();
    EXPECT_NE(nullptr, window->Get_Progress_Dialog());
    EXPECT_EQ("Navigate to ...", window->Get_Progress_Dialog()->windowTitle());
    ASSERT_TRUE(rig.Answered());
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog());
    // The triple's first sample: pair 499 of counter 0, stream index 2 × 499.
    EXPECT_EQ(998u, window->Get_Hit_Index());
    EXPECT_EQ(499 * STEP, window->Get_Hit_Time());
    ASSERT_TRUE(rig.Marked());
    EXPECT_EQ(Centred(window, 499 * STEP), window->Get_Window_Start());
    EXPECT_GT(window->Get_Window_Start(), 0u);

    // Unchanged text: no new validation, so the history is not touched.
    Update_Predicates_History(rig.node, "Time1 > 0");
    rig.Next();
    ASSERT_TRUE(rig.Answered());
    EXPECT_EQ(1598u, window->Get_Hit_Index()) << "the next triple, never the same one again";
    EXPECT_EQ(799 * STEP, window->Get_Hit_Time());
    ASSERT_TRUE(rig.Marked());
    EXPECT_EQ(Centred(window, 799 * STEP), window->Get_Window_Start());
    EXPECT_EQ((std::vector<std::string>{"( Value2 - Value1 ) > 100", "Time1 > 0"}), rig.History());

    rig.Previous();
    ASSERT_TRUE(rig.Answered());
    EXPECT_EQ(998u, window->Get_Hit_Index()) << "backward from the hit finds the earlier triple";
    EXPECT_EQ(499 * STEP, window->Get_Hit_Time());
    ASSERT_TRUE(rig.Marked());

    rig.Next();
    ASSERT_TRUE(rig.Answered());
    EXPECT_EQ(1598u, window->Get_Hit_Index());
    ASSERT_TRUE(rig.Marked());
    rig.Next();
    ASSERT_TRUE(rig.Answered());
    ASSERT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return !answerer.Texts().empty();
    }, 30000));
    EXPECT_EQ(QStringList{"Not found"}, answerer.Texts()) << "no third triple";
    EXPECT_EQ(1598u, window->Get_Hit_Index()) << "a miss keeps the last hit";

    // An edited text is checked again before the next search.
    rig.Type("( Value2 - Value1 ) >");
    rig.Next();
    ASSERT_EQ(2, answerer.Texts().size());
    EXPECT_EQ("Predicate is wrong: Error, unexpected token !\n->[>]", answerer.Texts()[1]);
}

TEST(SearchWindow, TheHistoryKeepsTheLast48TextsOnceEach)
{
    sRig rig;
    rig.Spikes(100, {});
    CDravik* window = rig.Open();
    ASSERT_EQ(0u, window->Get_Window_Start());
    // A backward search at the stream start validates and files the text, then stops without a message.
    CModalAnswerer answerer({QMessageBox::Ok});
    std::vector<std::string> expected;
    for (int i = 0; i < 49; i++)
    {
        const std::string text = "Value1 > " + std::to_string(i);
        rig.Type(text.c_str());
        rig.Previous();
        expected.push_back(text);
    }
    expected.erase(expected.begin());
    EXPECT_EQ(expected, rig.History()) << "the 49th distinct text drops the oldest";
    rig.Type("VALUE1 > 3");
    rig.Previous();
    expected.erase(expected.begin() + 2);
    expected.push_back("VALUE1 > 3");
    EXPECT_EQ(expected, rig.History()) << "an equal text ignoring case moves to the end";
    EXPECT_TRUE(answerer.Texts().isEmpty());

    rig.Type("Value1 >");
    rig.Previous();
    EXPECT_EQ(QStringList{"Predicate is wrong: Error, unexpected token !\n->[>]"}, answerer.Texts());
    EXPECT_EQ(expected, rig.History()) << "a refused text is not kept";
    EXPECT_FALSE(window->Is_Searching());
}

namespace
{
// Gives the predicate the keyboard focus, opens the completer and walks its menu along path as a user would, then
// closes it; shown gets the menu's top entries. False when no menu came up: a popup that opens while the offscreen
// platform still delivers a window activation is closed at once, and the caller then tries again.
bool Run_Completer(CDravik* window, const std::vector<const char*>& path, QStringList& shown)
{
    QLineEdit* edit = window->Form().m_pLed_Search_Predicate;
    QApplication::setActiveWindow(window);
    edit->setFocus(Qt::OtherFocusReason);
    if (!Wait_For([&]() {
            QApplication::processEvents();
            return edit->hasFocus();
        }, 30000))
    {
        return false;
    }
    bool           answered = false;
    CModalAnswerer answerer({});
    answerer.Answer_Menus([&](QMenu* menu, bool again) {
        if (again)
        {
            menu->close();
            return;
        }
        answered = true;
        shown.clear();
        for (QAction* action : menu->actions())
        {
            shown.append(action->text());
        }
        QMenu* current = menu;
        for (const char* step : path)
        {
            QAction* found = nullptr;
            for (QAction* action : current->actions())
            {
                found = action->text() == QLatin1String(step) ? action : found;
            }
            if (!found)
            {
                break;
            }
            if (found->menu())
            {
                current = found->menu();
            }
            else
            {
                found->trigger();
            }
        }
        menu->close();
    });
    window->SLT_SC_Compleater();
    return answered;
}
} // namespace

TEST(SearchWindow, TheCompleterInsertsAtTheCursor)
{
    const struct
    {
        std::vector<const char*> path;
        const char*              text;
    } cases[] = {
        {{"Value2"}, "Value1 Value2 Value3"},
        {{"Time3"}, "Value1 Time3 Value3"},
        {{"Operators", "Bits", "&&"}, "Value1 & Value3"},
        {{"Operators", "Logical", "&&&&"}, "Value1 && Value3"},
        {{"Operators", "Logical", ">="}, "Value1 >= Value3"},
        {{"Operators", "Math", "%"}, "Value1 % Value3"},
        {{"Operators", "Unary", "-"}, "Value1 - Value3"},
        {{}, "Value1  Value3"},   // the menu closed without a choice
    };
    sRig rig;
    rig.Spikes(10, {});
    CDravik*   window = rig.Open();
    QLineEdit* edit = window->Form().m_pLed_Search_Predicate;
    for (const auto& c : cases)
    {
        QStringList shown;
        bool        answered = false;
        for (int attempt = 0; attempt < 5 && !answered; attempt++)
        {
            rig.Type("Value1  Value3");
            edit->setCursorPosition(7);
            answered = Run_Completer(window, c.path, shown);
        }
        ASSERT_TRUE(answered);
        EXPECT_EQ(QString::fromLatin1(c.text), edit->text()) << (c.path.empty() ? "" : c.path.back());
        const int inserted = static_cast<int>(strlen(c.text)) - 14;
        EXPECT_EQ(7 + inserted, edit->cursorPosition());
        EXPECT_EQ((QStringList{"Value1", "Value2", "Value3", "Time1", "Time2", "Time3", "Operators"}), shown);
    }

    // The history shortcut presses the history button, but only from the predicate; neither the menu nor the
    // history opens from elsewhere.
    int historyPresses = 0;
    QObject::connect(window->Form().m_pBtn_Search_History, &QPushButton::released,
                     [&historyPresses]() { historyPresses++; });
    QApplication::setActiveWindow(window);
    edit->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return edit->hasFocus();
    }, 30000));
    window->SLT_SC_Show_Predicates_History();
    EXPECT_EQ(1, historyPresses);
    EXPECT_TRUE(window->Get_Predicates_Popup()->isVisible());
    window->Get_Predicates_Popup()->close();
    window->Form().m_pLed_Goto_Time->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return !edit->hasFocus();
    }, 30000));
    window->SLT_SC_Show_Predicates_History();
    EXPECT_EQ(1, historyPresses);
    EXPECT_FALSE(window->Get_Predicates_Popup()->isVisible());
    window->SLT_SC_Compleater();
    EXPECT_EQ(nullptr, QApplication::activePopupWidget());
    EXPECT_EQ(0u, window->Get_Nested_Loops());

    // A text chosen in the history pop-up for the history button replaces the predicate and takes the focus.
    QString chosen = "Time3 - Time1 > 5";
    window->SLT_Predicates_History_Close(window, chosen);
    EXPECT_EQ("Value1  Value3", edit->text()) << "a choice for another receiver";
    window->SLT_Predicates_History_Close(window->Form().m_pBtn_Search_History, chosen);
    EXPECT_EQ(chosen, edit->text());
    EXPECT_EQ(edit, window->focusWidget());
}

TEST(SearchWindow, ACancelledWalkEndsWithoutAMessage)
{
    sRig rig(std::make_unique<CComputedReader>(200000000ull));
    CDravik* window = rig.Open();
    rig.Type("Value1 > 1");
    CModalAnswerer answerer({});
    rig.Next();
    ASSERT_NE(nullptr, window->Get_Progress_Dialog());
    ASSERT_TRUE(Wait_For([&]() { return window->Get_Search_Worker()->Is_Running(); }, 30000));
    // The user presses the dialog's Cancel button.
    QPointer<QProgressDialog> dialog = window->Get_Progress_Dialog();
    QPushButton* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(nullptr, cancel);
    cancel->click();
    EXPECT_FALSE(dialog.isNull()) << "not deleted while it emits canceled()";
    EXPECT_FALSE(window->Is_Searching());
    EXPECT_FALSE(window->Get_Search_Worker()->Is_Running()) << "the walk has ended";
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog());
    EXPECT_TRUE(Wait_For([&]() {
        // Outside an event loop deferred deletions happen only when asked for.
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }, 30000));
    EXPECT_TRUE(answerer.Texts().isEmpty());
    EXPECT_EQ(NONE, window->Get_Hit_Index());

    // A hit or a progress report that comes after the cancel changes nothing.
    window->SLT_Progress(50);
    QMetaObject::invokeMethod(window, "SLT_Find_Success", Qt::QueuedConnection, Q_ARG(quint64, 4),
                              Q_ARG(quint64, 40));
    QMetaObject::invokeMethod(window, "SLT_Find_Fail", Qt::QueuedConnection, Q_ARG(bool, false));
    for (int i = 0; i < 10; i++)
    {
        QApplication::processEvents();
    }
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog());
    EXPECT_EQ(NONE, window->Get_Hit_Index());
    EXPECT_EQ(NONE, window->Get_Hit_Time());
    EXPECT_TRUE(answerer.Texts().isEmpty());
}

TEST(SearchWindow, ClosingTheWindowEndsARunningWalk)
{
    constexpr uint64_t SAMPLES = 1000000000ull;
    sRig rig(std::make_unique<CComputedReader>(SAMPLES));
    CDravik* window = rig.Open();
    rig.Type("Value1 > 1");
    rig.Next();
    ASSERT_TRUE(Wait_For([&]() { return window->Get_Search_Worker()->Is_Running(); }, 30000));
    delete window;
    rig.window = nullptr;
    // The walk stopped within a batch rather than reading the stream to its end.
    const uint64_t reads = rig.telemetry->Calls(CFakeTelemetryReader::eGet_Samples);
    EXPECT_LT(reads, SAMPLES / CFind::BATCH / 2);
}

TEST(SearchWindow, AReleaseDuringTheNotFoundBoxEndsTheWindowAfterIt)
{
    sRig rig;
    rig.Spikes(100, {});
    CDravik* window = rig.Open();
    rig.Type("Value1 > 5");
    QPointer<CDravik> alive(window);
    // The host drops its last reference while the box is open; the window goes once the box is closed.
    QStringList    texts;
    CModalAnswerer release({});
    release.Answer_Windows([&](QWidget* modal, bool again) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(nullptr, box);
        if (!again)
        {
            texts.append(box->text());
            EXPECT_EQ(1u, window->Get_Nested_Loops());
            window->Release();
            EXPECT_FALSE(alive.isNull()) << "not while its box runs";
        }
        box->button(QMessageBox::Ok)->click();
    });
    rig.Next();
    ASSERT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return alive.isNull();
    }, 30000));
    rig.window = nullptr;
    EXPECT_EQ(QStringList{"Not found"}, texts);
}

TEST(SearchWindow, TheHistoryPopupOffersTheNewestFirstAndFillsTheChoiceIn)
{
    sRig rig;
    CDravik* window = rig.Open();
    for (const char* text : {"Value1 > 1", "Value2 > 2", "Value3 > 3"})
    {
        Update_Predicates_History(rig.node, text);
    }
    QLineEdit*     edit = window->Form().m_pLed_Search_Predicate;
    CPredicateDlg* popup = window->Get_Predicates_Popup();
    ASSERT_NE(nullptr, popup);
    window->Form().m_pBtn_Search_History->click();
    ASSERT_TRUE(popup->isVisible());
    QStringList listed;
    for (int row = 0; row < popup->List()->count(); row++)
    {
        listed.append(popup->List()->item(row)->text());
    }
    EXPECT_EQ((QStringList{"Value3 > 3", "Value2 > 2", "Value1 > 1"}), listed);
    EXPECT_EQ(QSize(edit->width(), 250), popup->size());
    EXPECT_EQ(edit->mapToGlobal(QPoint(0, edit->height() + 3)), popup->pos()) << "just under the edit";

    popup->SLT_Select(popup->List()->item(1));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ("Value2 > 2", edit->text());

    // Escape closes it without a choice.
    window->Form().m_pBtn_Search_History->click();
    ASSERT_TRUE(popup->isVisible());
    QKeyEvent escape(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(popup, &escape);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ("Value2 > 2", edit->text());
}

TEST(SearchWindow, TheHelpButtonOpensOneSearchHelpWindow)
{
    sRig rig;
    CDravik* window = rig.Open();
    window->Form().m_pBtn_Search_Help->click();
    window->Form().m_pBtn_Search_Help->click();
    const QList<CHelpDlg*> helps = window->findChildren<CHelpDlg*>();
    ASSERT_EQ(1, helps.size());
    EXPECT_TRUE(helps[0]->isVisible());
    EXPECT_EQ(QUrl(CHelpDlg::SEARCH), helps[0]->Browser()->source());
}

TEST(SearchWindow, AnAnswerArrivingWhileTheDialogPumpsEventsIsSafe)
{
    // The shown dialog runs the event loop while it takes a value; a hit handled meanwhile removes the dialog.
    sRig rig;
    rig.Spikes(100, {{50, 1000}});
    CDravik* window = rig.Open();
    rig.Type("( Value2 - Value1 ) > 100");
    // Emitted on the search thread after the window's own queued answer has been posted.
    std::atomic<bool> posted{false};
    QObject::connect(window->Get_Search_Worker(), &CFind::SIG_Finded, [&posted]() { posted = true; });
    rig.Next();
    QPointer<QProgressDialog> dialog = window->Get_Progress_Dialog();
    ASSERT_NE(nullptr, dialog);
    QMetaObject::invokeMethod(dialog, "forceShow");
    ASSERT_TRUE(Wait_For([&]() { return posted.load(); }, 30000));
    window->SLT_Progress(40);
    EXPECT_FALSE(window->Is_Searching()) << "the hit was handled while the dialog took the value";
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog());
    EXPECT_FALSE(dialog.isNull()) << "the dialog outlives its own call";
    window->SLT_Progress(60);
    EXPECT_TRUE(Wait_For([&]() {
        // Outside an event loop deferred deletions happen only when asked for.
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }, 30000));
    EXPECT_EQ(98u, window->Get_Hit_Index());
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog());
}

TEST(SearchWindow, SavesAPictureOfTheSearchPageWithTheHitInTheMiddle)
{
    sRig rig;
    rig.Spikes(2000, {{500, 1000}});
    CDravik* window = rig.Open();
    window->resize(900, 520);
    // The "Find" action opens the Search page with the predicate focused.
    window->SLT_SC_Find();
    EXPECT_EQ(window->Form().m_pPag_Search, window->Form().m_pStw_Controls->currentWidget());
    rig.Type("( Value2 - Value1 ) > 100");
    rig.Next();
    ASSERT_TRUE(rig.Answered());
    ASSERT_TRUE(rig.Marked());
    QWidget* graph = window->Form().m_pGraph;
    int      column = -1;
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        column = Marked_Column(graph);
        return column >= 0;
    }, 30000));
    const int points = static_cast<int>(window->Form().m_pGraph->Get_Points_Number());
    EXPECT_NEAR(points / 2, (column - 45) / 6, 1) << "the hit's point is marked in the middle of the graph";
    EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikSearch.png")));
}

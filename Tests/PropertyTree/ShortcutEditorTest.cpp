// Shortcut editor driven through its real widgets: key capture, assignment, clash questions, Ok and Cancel.
#include "Support/Qt/ModalAnswerer.h"
#include "QtPrinters.h"
#include "ShortCut.h"
#include "libShortCut.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace
{
// The owner QObject is parent to every action, so the actions are deleted with it. Shortcuts are
// read from portable text, and "" gives none.
struct CActions
{
    explicit CActions(const std::vector<std::pair<QString, QString>>& rows)
    {
        for (const auto& row : rows)
        {
            auto* action = new QAction(row.first, &owner);
            action->setShortcut(QKeySequence::fromString(row.second, QKeySequence::PortableText));
            list.append(action);
        }
    }

    // Returns the shortcuts in list order, with an empty string for a row without one.
    QStringList Shortcuts() const
    {
        QStringList texts;
        for (const QAction* action : list)
        {
            texts.append(action->shortcut().toString(QKeySequence::PortableText));
        }
        return texts;
    }

    QObject         owner;
    QList<QAction*> list;
};

template <typename T>
T* Child(QWidget* dialog, const char* name)
{
    // Looks the widget up by object name. A missing one fails the check but still returns null.
    T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Runs the entry function and drives the dialog it opens from inside its modal loop; the message boxes the drive
// brings up get the answers given, and their texts go to `texts`.
bool RunEditor(QList<QAction*>& actions, const std::function<void(QWidget*)>& drive,
               std::deque<QMessageBox::StandardButton> answers = {}, QStringList* texts = nullptr)
{
    // The answerer is set up before Exec, so it is in place when the modal loop starts. The drive
    // runs once inside that loop.
    CModalAnswerer answerer(std::move(answers), CModalAnswerer::Drive_Once(drive));
    const bool     modified = QShortCut_Exec(actions, nullptr);
    EXPECT_EQ(answerer.Dialogs().size(), 1);
    if (texts)
    {
        *texts = answerer.Texts();
    }
    // Returns QShortCut_Exec's result: true after Ok with at least one accepted assignment.
    return modified;
}

void Capture(QWidget* dialog, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    // Keys go straight to the capture field, whatever has the focus.
    QTest::keyClick(Child<QShortCutWidget>(dialog, "m_pLed_ShortCut"), key, modifiers);
}

void Select(QWidget* dialog, int row)
{
    Child<QTableWidget>(dialog, "m_pTwg_ShortCuts")->setCurrentCell(row, 0);
}

void Press(QWidget* dialog, const char* button)
{
    QTest::mouseClick(Child<QPushButton>(dialog, button), Qt::LeftButton);
}

// A key as the user types it: to whatever widget has the focus.
void Type(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key, modifiers);
}
} // namespace

TEST(ShortcutEditor, CaptureAcceptsOnlyCombinationsThatCannotStealTyping)
{
    struct Case
    {
        Qt::Key               key;
        Qt::KeyboardModifiers modifiers;
        const char*           expected;
    };
    // F-keys alone are taken except F1, a plain letter is not, the keypad modifier is dropped, and
    // a lone modifier key clears the field.
    const Case cases[] = {
        {Qt::Key_F5, Qt::NoModifier, "F5"},
        {Qt::Key_F2, Qt::NoModifier, "F2"},
        {Qt::Key_F12, Qt::NoModifier, "F12"},
        {Qt::Key_F1, Qt::NoModifier, ""},
        {Qt::Key_A, Qt::NoModifier, ""},
        {Qt::Key_A, Qt::ControlModifier, "Ctrl+A"},
        {Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier, "Ctrl+Shift+F"},
        {Qt::Key_X, Qt::AltModifier, "Alt+X"},
        {Qt::Key_5, Qt::KeypadModifier, "5"},
        {Qt::Key_Enter, Qt::KeypadModifier, "Enter"},
        {Qt::Key_Control, Qt::ControlModifier, ""},
        {Qt::Key_Shift, Qt::ShiftModifier, ""},
    };
    QShortCutWidget field;
    for (const auto& c : cases)
    {
        // Preset each round, so a refused key shows as a cleared field rather than a kept one.
        field.setText(QStringLiteral("previous"));
        QTest::keyClick(&field, c.key, c.modifiers);
        EXPECT_EQ(field.text(), QString::fromLatin1(c.expected)) << "key " << std::hex << c.key;
    }
}

TEST(ShortcutEditor, ReturnAssignsWithoutBecomingPartOfTheCombination)
{
    QShortCutWidget field;
    int             assigned = 0;
    QObject::connect(&field, &QShortCutWidget::SIG_Assign, [&assigned]() { assigned++; });
    QTest::keyClick(&field, Qt::Key_K, Qt::ControlModifier);
    // A single event: a real Ctrl press before Return would clear the field as any modifier key does.
    QKeyEvent withControl(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QApplication::sendEvent(&field, &withControl);
    EXPECT_EQ(field.text(), QStringLiteral("Ctrl+K"));
    QTest::keyClick(&field, Qt::Key_Return);
    // Both Return and Ctrl+Return signal assignment, and neither changes the captured text.
    EXPECT_EQ(assigned, 2);
    EXPECT_EQ(field.text(), QStringLiteral("Ctrl+K"));
}

TEST(ShortcutEditor, OkAfterAssignmentWritesEveryShortcutBack)
{
    CActions actions({{"Open", "Ctrl+O"}, {"Find", ""}, {"Save", "Ctrl+S"}});
    const bool modified = RunEditor(actions.list, [](QWidget* dialog) {
        EXPECT_EQ(Child<QTableWidget>(dialog, "m_pTwg_ShortCuts")->item(1, 1)->text(), QString());
        Select(dialog, 1);
        Capture(dialog, Qt::Key_F, Qt::ControlModifier);
        Press(dialog, "m_pBtn_Assign");
        EXPECT_EQ(Child<QTableWidget>(dialog, "m_pTwg_ShortCuts")->item(1, 1)->text(), QStringLiteral("Ctrl+F"));
        // Saves a picture of the dialog to the working directory. Nothing checks it.
        dialog->grab().save(QDir::current().filePath(QStringLiteral("ShortcutEditor.png")));
        Press(dialog, "m_pBtn_Ok");
    });
    EXPECT_TRUE(modified);
    // Only the captured row changed; the other shortcuts are written back as they were.
    EXPECT_EQ(actions.Shortcuts(), QStringList({"Ctrl+O", "Ctrl+F", "Ctrl+S"}));
}

TEST(ShortcutEditor, ActionNamesAreShownWhole)
{
    const QString longest = QStringLiteral("Select next time format (full, medium, short)");
    CActions      actions({{"Find", "Ctrl+F"}, {longest, "Alt+T"}, {"Show/hide column [ID]", "Ctrl+2"}});
    CShortCut     dialog(actions.list, nullptr, Qt::WindowFlags());
    const auto*   table = Child<QTableWidget>(&dialog, "m_pTwg_ShortCuts");
    ASSERT_NE(table, nullptr);
    // The first column must be wider than the longest name's text advance, so no name is cut off.
    EXPECT_GT(table->columnWidth(0), QFontMetrics(table->font()).horizontalAdvance(longest));
}

TEST(ShortcutEditor, CancelOrOkWithoutAssignmentLeavesActionsAlone)
{
    const char* endings[] = {"m_pBtn_Cancel", "m_pBtn_Ok"};
    for (const char* ending : endings)
    {
        CActions   actions({{"Open", "Ctrl+O"}, {"Find", "F3"}});
        // Cancel runs after an assignment and Ok runs without one. Both must leave the actions and
        // report no change.
        const bool assign = QByteArray(ending) == "m_pBtn_Cancel";
        const bool modified = RunEditor(actions.list, [assign, ending](QWidget* dialog) {
            if (assign)
            {
                Select(dialog, 0);
                Capture(dialog, Qt::Key_F7, Qt::NoModifier);
                Press(dialog, "m_pBtn_Assign");
            }
            Press(dialog, ending);
        });
        EXPECT_FALSE(modified) << ending;
        EXPECT_EQ(actions.Shortcuts(), QStringList({"Ctrl+O", "F3"})) << ending;
    }
}

TEST(ShortcutEditor, EscapeClosesWithoutKeepingAnAssignment)
{
    CActions   actions({{"Open", "Ctrl+O"}, {"Find", "F3"}});
    const bool modified = RunEditor(actions.list, [](QWidget* dialog) {
        // Selecting a row puts the focus into the capture field, where the user then types.
        Select(dialog, 1);
        Type(Qt::Key_G, Qt::ControlModifier);
        // Return in the capture field assigns Ctrl+G to the row, which the table then shows.
        Type(Qt::Key_Return);
        EXPECT_EQ(Child<QTableWidget>(dialog, "m_pTwg_ShortCuts")->item(1, 1)->text(), QStringLiteral("Ctrl+G"));
        dialog->grab().save(QDir::current().filePath(QStringLiteral("ShortcutEditorEscape.png")));
        // Escape closes the dialog and drops the assignment, as the checks after the run show.
        Type(Qt::Key_Escape);
        EXPECT_FALSE(dialog->isVisible());
    });
    EXPECT_FALSE(modified);
    EXPECT_EQ(actions.Shortcuts(), QStringList({"Ctrl+O", "F3"}));
}

TEST(ShortcutEditor, ClashesAreAllConfirmedBeforeAnyShortcutMoves)
{
    struct Case
    {
        std::deque<QMessageBox::StandardButton> answers;
        bool                                    modified;
        QStringList                             expected;
    };
    // Two other actions hold the combination (one in another letter case); the third row takes it.
    const Case cases[] = {
        {{QMessageBox::Yes, QMessageBox::No}, false, {"F9", "F9", ""}},
        {{QMessageBox::No}, false, {"F9", "F9", ""}},
        {{QMessageBox::Yes, QMessageBox::Yes}, true, {"", "", "F9"}},
    };
    for (const auto& c : cases)
    {
        CActions       actions({{"Run", "F9"}, {"Step", "f9"}, {"Stop", ""}});
        QStringList    texts;
        const bool     modified = RunEditor(
            actions.list,
            [](QWidget* dialog) {
                Select(dialog, 2);
                Capture(dialog, Qt::Key_F9, Qt::NoModifier);
                Press(dialog, "m_pBtn_Assign");
                Press(dialog, "m_pBtn_Ok");
            },
            c.answers, &texts);
        EXPECT_EQ(modified, c.modified);
        EXPECT_EQ(actions.Shortcuts(), c.expected);
        ASSERT_GE(texts.size(), 1);
        EXPECT_EQ(texts.front(), QStringLiteral("Key combination is used by \"Run\", reassign?"));
        // The second question comes only after the first was answered Yes.
        if (c.answers.front() == QMessageBox::Yes)
        {
            ASSERT_EQ(texts.size(), 2);
            EXPECT_EQ(texts.at(1), QStringLiteral("Key combination is used by \"Step\", reassign?"));
        }
    }
}

TEST(ShortcutEditor, ReassigningARowsOwnShortcutAsksAndCountsAsAssignment)
{
    CActions       actions({{"Open", "Ctrl+O"}, {"Find", "F3"}});
    QStringList    texts;
    const bool     modified = RunEditor(
        actions.list,
        [](QWidget* dialog) {
            Select(dialog, 1);
            // Nothing was captured, yet Assign finds the row's own F3 and asks. Answering Yes
            // counts as a change although the values stay the same.
            Press(dialog, "m_pBtn_Assign");
            Press(dialog, "m_pBtn_Ok");
        },
        {QMessageBox::Yes}, &texts);
    EXPECT_TRUE(modified);
    EXPECT_EQ(actions.Shortcuts(), QStringList({"Ctrl+O", "F3"}));
    EXPECT_EQ(texts, QStringList({"Key combination is used by \"Find\", reassign?"}));
}

TEST(ShortcutEditor, AssigningWithoutCombinationReportsIt)
{
    CActions       actions({{"Open", "Ctrl+O"}, {"Find", ""}});
    QStringList    texts;
    const bool     modified = RunEditor(
        actions.list,
        [](QWidget* dialog) {
            // Row 1 has no shortcut. Then Q alone is refused by the capture, so both Assign
            // presses report that no combination is given, and nothing changes.
            Select(dialog, 1);
            Press(dialog, "m_pBtn_Assign");
            Select(dialog, 0);
            Capture(dialog, Qt::Key_Q, Qt::NoModifier);
            Press(dialog, "m_pBtn_Assign");
            Press(dialog, "m_pBtn_Ok");
        },
        {QMessageBox::Ok, QMessageBox::Ok}, &texts);
    EXPECT_FALSE(modified);
    EXPECT_EQ(texts, QStringList({"Shortcut isn't specified", "Shortcut isn't specified"}));
    EXPECT_EQ(actions.Shortcuts(), QStringList({"Ctrl+O", ""}));
}

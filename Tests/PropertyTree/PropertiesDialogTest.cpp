// The properties dialog run through its entry function and driven with QTest from inside its modal loop.
#include "QtPrinters.h"
#include "properties.h"
#include "qprop.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "Support/Qt/ModalAnswerer.h"

namespace
{
// Creates a node of the given type at path under root and records a test failure naming the path
// when creation fails. The caller holds the returned reference and must release it, as CSettings
// does in its destructor.
CProperty* Make(CProperty* root, CProperty::eType type, const char* path)
{
    CProperty* node = nullptr;
    EXPECT_TRUE(CProperty::Create(root, type, path, node)) << path;
    return node;
}

// The isNull out-flag tells a null text from an empty one, so a node with no value reads as
// "(null)" here. The dialog itself shows such a value as "NULL".
std::string Text_Of(CProperty* node)
{
    std::string text;
    bool        isNull = false;
    node->Get_Value_Copy(text, &isNull);
    return isNull ? "(null)" : text;
}

// Whether Get_Value succeeded is not checked; value starts at 0.
long long Int_Of(CProperty* node)
{
    long long value = 0;
    node->Get_Value(value);
    return value;
}

// As with Int_Of, the success of the read is not checked and index starts at 0.
int32_t Index_Of(CProperty* node)
{
    int32_t index = 0;
    node->Get_Current_Index(index);
    return index;
}

// Handles onto the running dialog (its parameter tree and its undo label), found by object name in
// RunDialog. The helpers below drive them with keys and clicks as a user would.
struct CDialogView
{
    QWidget*     dialog;
    QTreeWidget* tree;
    QLabel*      undo;

    // Walks the path one segment at a time, matching column 0 of the top-level items first and
    // then the children of the previous match. For "Core/Title" that is top-level "Core", then its
    // child "Title". A missing segment stops the walk, records a failure and yields null.
    QTreeWidgetItem* Row(const char* path) const
    {
        QTreeWidgetItem* row = nullptr;
        for (const QString& name : QString::fromLatin1(path).split(QLatin1Char('/')))
        {
            QTreeWidgetItem* next = nullptr;
            const int        count = row ? row->childCount() : tree->topLevelItemCount();
            for (int i = 0; i < count && !next; i++)
            {
                QTreeWidgetItem* candidate = row ? row->child(i) : tree->topLevelItem(i);
                // The loop ends at the first candidate that matches, so among rows with the same
                // name the first one wins.
                next                       = candidate->text(0) == name ? candidate : nullptr;
            }
            row = next;
            if (!row)
            {
                break;
            }
        }
        EXPECT_NE(row, nullptr) << path;
        return row;
    }

    // Opens the value editor of a row the way the user does and hands it to the action, then commits with Return.
    void Edit(const char* path, const std::function<void(QWidget*)>& action) const
    {
        QTreeWidgetItem* row = Row(path);
        // Everything is expanded first, so the row is on screen when its editor opens.
        tree->expandAll();
        // Column 1 holds the value, so that is the cell made current and edited.
        tree->setCurrentItem(row, 1);
        tree->editItem(row, 1);
        // The open editor is the one visible child of the viewport.
        QWidget* editor = nullptr;
        for (QWidget* child : tree->viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        {
            // Each visible child overwrites the previous pick, so the last visible one is taken.
            editor = child->isVisible() ? child : editor;
        }
        // The assertion returns from Edit, so neither the action nor the commit runs without an
        // editor.
        ASSERT_NE(editor, nullptr) << path;
        action(editor);
        QTest::keyClick(editor, Qt::Key_Return);
        // The delegate commits through a queued call.
        QApplication::processEvents();
    }

    // Replaces the row's text with the given text and commits it. selectAll makes the typed text
    // replace the old value instead of being inserted into it.
    void Type(const char* path, const char* text) const
    {
        Edit(path, [text](QWidget* editor) {
            auto* line = qobject_cast<QLineEdit*>(editor);
            ASSERT_NE(line, nullptr);
            line->selectAll();
            QTest::keyClicks(line, QString::fromUtf8(text));
        });
    }

    // Picks a combo entry by its position in the list; for example, index 1 on "Core/Level" is
    // "Error". The Return sent in Edit commits it.
    void Choose(const char* path, int index) const
    {
        Edit(path, [index](QWidget* editor) {
            auto* combo = qobject_cast<QComboBox*>(editor);
            ASSERT_NE(combo, nullptr);
            combo->setCurrentIndex(index);
        });
    }

    // Only a key release of Z is sent, and it is delivered synchronously to the tree. The test
    // that follows shows that Ctrl+Shift+Z does not undo anything, while Control alone does.
    void Undo(Qt::KeyboardModifiers modifiers = Qt::ControlModifier) const
    {
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, modifiers);
        QApplication::sendEvent(tree, &release);
    }

    // "(hidden)" stands for an invisible undo note, so a single comparison checks both its
    // visibility and its text.
    QString Label() const { return undo->isVisible() ? undo->text() : QStringLiteral("(hidden)"); }

    // Clicks the push button whose object name is given, for example m_pBtnCancel or m_pBtnClose.
    void Press(const char* name) const
    {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QString::fromLatin1(name)), Qt::LeftButton);
    }
};

// Runs the dialog through QProp_Exec and calls drive from inside its modal loop. Dialogs without
// the parameter tree are ignored. drive runs only when again is false, and whatever is still
// visible is then closed so that QProp_Exec can return. The result says whether drive ran; each
// caller here expects QProp_Exec itself to return false, whether the dialog ended by Cancel, Close
// or Escape.
bool RunDialog(CProperty* root, bool showRoot, const std::function<void(const CDialogView&)>& drive)
{
    bool           driven = false;
    CModalAnswerer answerer({}, [&](QDialog* dialog, bool again) {
        QTreeWidget* tree = dialog->findChild<QTreeWidget*>(QStringLiteral("m_pTwgParameters"));
        if (!tree)
        {
            return;
        }
        if (!again)
        {
            driven = true;
            drive(CDialogView{dialog, tree, dialog->findChild<QLabel*>(QStringLiteral("m_pLblUndo"))});
        }
        if (dialog->isVisible())
        {
            dialog->close();
        }
    });
    // The title passed here is the window title that FillsRowsFromTheTree checks.
    const bool result = QProp_Exec(QStringLiteral("Zelmar properties"), root, showRoot, nullptr, Qt::WindowFlags());
    EXPECT_FALSE(result);
    return driven;
}

// A small settings tree with one node of each kind the dialog shows differently.
struct CSettings
{
    // One node of each kind the dialog shows differently. Both "On top" and "Wide" hold 7, outside
    // their ranges. The dialog shows "On top" (range 0 to 1) as "True" and "Wide" (range 0 to 2)
    // as "7". After an undo, "On top" reads back as 7, so the value is kept as set.
    CSettings()
    {
        CProperty::Create(nullptr, CProperty::eGroup, "Root", root);
        text = Make(root, CProperty::eText, "Core/Title");
        text->Set_Value("one");
        text->Set_Desc("Window title");
        none = Make(root, CProperty::eText, "Core/Unset");
        number = Make(root, CProperty::eInt, "Core/Size");
        number->Set_Range(0, 100);
        number->Set_Value(5LL);
        choice = Make(root, CProperty::eEnum, "Core/Level");
        choice->Add_Item("Info", 2);
        choice->Add_Item("Error", 4);
        choice->Set_Current_Index(0);
        flag = Make(root, CProperty::eInt, "Core/On top");
        flag->Set_Range(0, 1);
        flag->Set_Value(7LL);
        wide = Make(root, CProperty::eInt, "Core/Wide");
        wide->Set_Range(0, 2);
        wide->Set_Value(7LL);
        unset = Make(root, CProperty::eEnum, "Core/Unchosen");
        locked = Make(root, CProperty::eText, "Core/Locked");
        locked->Set_Value("/etc");
        locked->Set_Flags(CProperty::eReadOnly | CProperty::ePath);
        // Make creates the "Hidden" group on the way to "Secret". That intermediate group is then
        // looked up and made invisible, leaving "Core" as the only top-level row.
        hidden = Make(root, CProperty::eGroup, "Hidden/Secret");
        CProperty* group = nullptr;
        // Get_SubItem hands out a reference, which is released as soon as the flag is set.
        root->Get_SubItem("Hidden", group);
        group->Set_Flags(CProperty::eInvisible);
        group->Release();
    }

    // Every node reference taken in the constructor is released first, so the root's own release
    // is expected to return 0.
    ~CSettings()
    {
        for (CProperty* node : {text, none, number, choice, flag, wide, unset, locked, hidden})
        {
            node->Release();
        }
        EXPECT_EQ(root->Release(), 0);
    }

    // The root plus one handle for each node kind, each held until the destructor.
    CProperty* root   = nullptr;
    CProperty* text   = nullptr;
    CProperty* none   = nullptr;
    CProperty* number = nullptr;
    CProperty* choice = nullptr;
    CProperty* flag   = nullptr;
    CProperty* wide   = nullptr;
    CProperty* unset  = nullptr;
    CProperty* locked = nullptr;
    CProperty* hidden = nullptr;
};
} // namespace

TEST(PropertiesDialog, FillsRowsFromTheTree)
{
    CSettings settings;
    const bool driven = RunDialog(settings.root, false, [](const CDialogView& view) {
        EXPECT_EQ(view.dialog->windowTitle(), QStringLiteral("Zelmar properties"));
        EXPECT_EQ(view.dialog->objectName(), QStringLiteral("CDlgProperties"));
        // The invisible "Hidden" group gets no row, so only "Core" is at the top level.
        EXPECT_EQ(view.tree->topLevelItemCount(), 1); // "Hidden" is invisible
        struct Case
        {
            const char* path;
            const char* value;
        };
        // The group row and the enum without items show nothing. A text with no value shows
        // "NULL".
        const Case cases[] = {
            {"Core", ""},          {"Core/Title", "one"},    {"Core/Unset", "NULL"}, {"Core/Size", "5"},
            {"Core/Level", "Info"}, {"Core/On top", "True"}, {"Core/Wide", "7"},     {"Core/Unchosen", ""},
            {"Core/Locked", "/etc"},
        };
        for (const auto& c : cases)
        {
            QTreeWidgetItem* row = view.Row(c.path);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->text(1), QString::fromLatin1(c.value)) << c.path;
            // Every row has the same flags value, the read-only "Locked" one included.
            EXPECT_EQ(int(row->flags()), 35) << c.path;
        }
        // Read-only nodes have an italic name, and a node's description becomes the tooltip of its
        // name.
        EXPECT_TRUE(view.Row("Core/Locked")->font(0).italic());
        EXPECT_FALSE(view.Row("Core/Title")->font(0).italic());
        EXPECT_EQ(view.Row("Core/Title")->toolTip(0), QStringLiteral("Window title"));
        EXPECT_FALSE(view.undo->isVisible());
        view.tree->expandAll();
        // The grabbed picture is written to the working directory, after everything is expanded.
        view.dialog->grab().save(QDir::current().filePath(QStringLiteral("PropertiesDialog.png")));
    });
    EXPECT_TRUE(driven);
}

TEST(PropertiesDialog, CtrlZUndoesNewestFirstAndCancelRestoresEverything)
{
    CSettings settings;
    const bool driven = RunDialog(settings.root, false, [&settings](const CDialogView& view) {
        view.Type("Core/Title", "two");
        view.Type("Core/Unset", "set");
        view.Type("Core/Size", "50");
        view.Choose("Core/Level", 1);
        // Index 0 of the "On top" combo stores 0 in the node.
        view.Choose("Core/On top", 0);
        EXPECT_EQ(Text_Of(settings.text), "two");
        EXPECT_EQ(Text_Of(settings.none), "set");
        EXPECT_EQ(Int_Of(settings.number), 50);
        EXPECT_EQ(Index_Of(settings.choice), 1);
        EXPECT_EQ(Int_Of(settings.flag), 0);
        EXPECT_EQ(view.Label(), QStringLiteral("press Ctrl+Z to undo (5)"));

        // With Shift added nothing is undone and the count stays at 5.
        view.Undo(Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(view.Label(), QStringLiteral("press Ctrl+Z to undo (5)"));
        // Undo goes newest first: the "On top" change goes first and its row shows "True" again.
        view.Undo();
        EXPECT_EQ(view.Label(), QStringLiteral("press Ctrl+Z to undo (4)"));
        EXPECT_EQ(Int_Of(settings.flag), 7);
        EXPECT_EQ(view.Row("Core/On top")->text(1), QStringLiteral("True"));
        // These two undo Level and then Size, leaving the Title and Unset edits on the list.
        view.Undo();
        view.Undo();
        EXPECT_EQ(view.Label(), QStringLiteral("press Ctrl+Z to undo (2)"));
        EXPECT_EQ(Int_Of(settings.number), 5);
        EXPECT_EQ(Index_Of(settings.choice), 0);
        EXPECT_EQ(view.Row("Core/Level")->text(1), QStringLiteral("Info"));
        // Cancel takes back the two remaining edits, and no node keeps the user-modified flag.
        view.Press("m_pBtnCancel");
        EXPECT_FALSE(view.dialog->isVisible());
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(Text_Of(settings.text), "one");
    EXPECT_EQ(Text_Of(settings.none), "(null)");
    EXPECT_EQ(Int_Of(settings.number), 5);
    EXPECT_EQ(Index_Of(settings.choice), 0);
    EXPECT_EQ(Int_Of(settings.flag), 7);
    for (CProperty* node : {settings.text, settings.none, settings.number, settings.choice, settings.flag})
    {
        EXPECT_EQ(node->Get_Flags() & CProperty::eUserModified, 0u) << node->Get_Name();
    }
}

TEST(PropertiesDialog, CloseMarksEveryKeptChange)
{
    CSettings settings;
    const bool driven = RunDialog(settings.root, false, [](const CDialogView& view) {
        view.Type("Core/Title", "two");
        view.Type("Core/Title", "three");
        view.Type("Core/Size", "6");
        view.Type("Core/Unset", "x");
        view.Undo();
        // Four commits were made; the first undo takes back the Unset edit, which is why Unset
        // ends null.
        EXPECT_EQ(view.Label(), QStringLiteral("press Ctrl+Z to undo (3)"));
        view.Undo();
        view.Undo();
        view.Undo();
        // After three more undos the list is empty and the note is hidden.
        EXPECT_EQ(view.Label(), QStringLiteral("(hidden)"));
        // An undo with an empty list changes nothing, and the edits after it are recorded as
        // usual.
        view.Undo();
        view.Type("Core/Title", "four");
        view.Type("Core/Size", "9");
        // Close keeps the values and marks only the nodes whose kept change came from these edits:
        // text and number. "Unset" was undone and "Level" was never touched, so neither is marked.
        view.Press("m_pBtnClose");
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(Text_Of(settings.text), "four");
    EXPECT_EQ(Int_Of(settings.number), 9);
    EXPECT_EQ(Text_Of(settings.none), "(null)");
    EXPECT_NE(settings.text->Get_Flags() & CProperty::eUserModified, 0u);
    EXPECT_NE(settings.number->Get_Flags() & CProperty::eUserModified, 0u);
    EXPECT_EQ(settings.none->Get_Flags() & CProperty::eUserModified, 0u);
    EXPECT_EQ(settings.choice->Get_Flags() & CProperty::eUserModified, 0u);
}

// Escape is Cancel: an open editor first ends without committing, and the next Escape closes the dialog and takes
// back every value committed meanwhile.
TEST(PropertiesDialog, EscapeCancelsEveryEdit)
{
    // node is a member pointer into CSettings, so each case can name the node it edits in a fresh
    // tree.
    struct Case
    {
        const char* path;
        CProperty* CSettings::*node;
        const char* committed;   // typed and committed with Return
        const char* open;        // typed then, with the editor left open (null: none)
    };
    const Case cases[] = {
        {"Core/Title", &CSettings::text, "two", nullptr},
        {"Core/Size", &CSettings::number, "50", "60"},
    };
    for (const Case& c : cases)
    {
        // A fresh tree per case, so each case starts from the same values.
        CSettings  settings;
        CProperty* node  = settings.*c.node;
        // Int values are written in decimal, so they compare with the typed text, such as "50".
        const auto value = [node]() {
            return node->Get_Type() == CProperty::eInt ? std::to_string(Int_Of(node)) : Text_Of(node);
        };
        const std::string before = value();
        const bool driven = RunDialog(settings.root, false, [&](const CDialogView& view) {
            // Keys go where the user's keys go: to the focused widget, the tree or the editor it opened.
            const auto key = [](Qt::Key pressed) {
                QWidget* focus = QApplication::focusWidget();
                ASSERT_NE(focus, nullptr);
                QTest::keyClick(focus, pressed);
            };
            const auto type = [&](const char* text) {
                // F2 opens the editor of the current cell, and a line edit is expected for both
                // the text and the Int row.
                key(Qt::Key_F2);
                QWidget* focus = QApplication::focusWidget();
                ASSERT_NE(qobject_cast<QLineEdit*>(focus), nullptr) << c.path;
                QTest::keyClicks(focus, QString::fromLatin1(text));
            };
            view.tree->expandAll();
            view.tree->setFocus();
            // Column 1 is made current so that F2 edits the value rather than the name.
            view.tree->setCurrentItem(view.Row(c.path), 1);
            type(c.committed);
            key(Qt::Key_Return);
            QApplication::processEvents();
            EXPECT_EQ(value(), c.committed) << c.path;
            if (c.open)
            {
                type(c.open);
                QApplication::processEvents(); // lays out the undo note before the picture
                view.dialog->grab().save(QDir::current().filePath(QStringLiteral("PropertiesDialogEscape.png")));
                // With an editor open, Escape only ends it: the dialog stays up and the last
                // committed value is kept.
                key(Qt::Key_Escape);
                QApplication::processEvents();
                EXPECT_TRUE(view.dialog->isVisible()) << c.path;
                EXPECT_EQ(value(), c.committed) << c.path;
            }
            // This Escape closes the dialog. Afterwards the value is back to before and the node
            // is not marked modified.
            key(Qt::Key_Escape);
            EXPECT_FALSE(view.dialog->isVisible()) << c.path;
        });
        EXPECT_TRUE(driven);
        EXPECT_EQ(value(), before) << c.path;
        EXPECT_EQ(node->Get_Flags() & CProperty::eUserModified, 0u) << c.path;
    }
}

// A number typed out of a setting's range (the network provider's memory limit, 128 to 8192) is brought into it, and
// the dialog says so below its tree until the next change; an entry that is no number leaves the value, and is told
// too.
TEST(PropertiesDialog, AnEntryOutOfItsRangeIsBroughtIntoItAndTold)
{
    CSettings  settings;
    // Row splits only on '/', so the colon in the name stays inside the first segment.
    CProperty* memory = Make(settings.root, CProperty::eInt, "Provider: K3 network/Memory limit (MB)");
    memory->Set_Range(128, 8192);
    memory->Set_Value(512LL);
    const bool driven = RunDialog(settings.root, false, [&](const CDialogView& view) {
        auto*      label = view.dialog->findChild<QLabel*>(QStringLiteral("m_pLblNote"));
        const auto note  = [label] { return label->isVisible() ? label->text() : QStringLiteral("(hidden)"); };
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(note(), QStringLiteral("(hidden)"));
        const char* const path = "Provider: K3 network/Memory limit (MB)";
        struct Case
        {
            const char* typed;
            long long   value;
            const char* told;
        };
        // Values above 8192 become 8192 and values below 128 become 128. An in-range value hides
        // the note, and text that is no number leaves 1024 in place. The row always shows the
        // value stored in the node.
        const Case cases[] = {
            {"9000", 8192, "\"Memory limit (MB)\" takes 128 to 8192: 9000 became 8192"},
            {"100", 128, "\"Memory limit (MB)\" takes 128 to 8192: 100 became 128"},
            {"127", 128, "\"Memory limit (MB)\" takes 128 to 8192: 127 became 128"},
            {"1024", 1024, "(hidden)"},
            {"lots", 1024,
             "\"Memory limit (MB)\" takes a number from 128 to 8192: \"lots\" is not one, it stays 1024"},
        };
        for (const Case& c : cases)
        {
            view.Type(path, c.typed);
            EXPECT_EQ(Int_Of(memory), c.value) << c.typed;
            EXPECT_EQ(view.Row(path)->text(1), QString::number(c.value)) << c.typed;
            EXPECT_EQ(note(), QString::fromUtf8(c.told)) << c.typed;
            if (&c == &cases[0])
            {
                view.dialog->grab().save(QDir::current().filePath(QStringLiteral("PropertiesDialogNote.png")));
            }
        }
        // An undo counts as the next change, so it hides the note.
        view.Undo();
        EXPECT_EQ(note(), QStringLiteral("(hidden)"));
        view.Press("m_pBtnClose");
    });
    EXPECT_TRUE(driven);
    // Released before settings goes out of scope, so the root's release in the CSettings
    // destructor can still return 0.
    memory->Release();
}

TEST(PropertiesDialog, AVetoedUndoStillLeavesTheList)
{
    // Accepts every change while open is true and refuses every one once it is false.
    struct CLatch : CProperty::IApplyer
    {
        CProperty::tBool Apply(CProperty*, const void*) override { return open ? 1 : 0; }
        bool open = true;
    } latch;
    CSettings settings;
    settings.number->Set_Applyer(&latch, 0);
    const bool driven = RunDialog(settings.root, false, [&](const CDialogView& view) {
        view.Type("Core/Size", "8");
        view.Type("Core/Title", "two");
        latch.open = false;
        // Newest first: the Title undo goes through, and the Size undo back to 5 is refused by the
        // latch.
        view.Undo();
        view.Undo();
        // The refused undo is still taken off the list, so the note hides while Size stays at 8.
        EXPECT_EQ(view.Label(), QStringLiteral("(hidden)"));
        EXPECT_EQ(view.Row("Core/Size")->text(1), QStringLiteral("8"));
        view.Press("m_pBtnClose");
    });
    EXPECT_TRUE(driven);
    EXPECT_EQ(Int_Of(settings.number), 8);
    EXPECT_EQ(Text_Of(settings.text), "one");
    // Size keeps 8 but is not marked user-modified: its change was removed from the list.
    EXPECT_EQ(settings.number->Get_Flags() & CProperty::eUserModified, 0u);
}

TEST(PropertiesDialog, RefusesWhatItCannotShowAndShowsEmptyTrees)
{
    // A null root is refused and no dialog is run at all.
    EXPECT_FALSE(QProp_Exec(QStringLiteral("x"), nullptr, false, nullptr, Qt::WindowFlags()));
    CSettings settings;
    // A text node as root with showRoot false runs no dialog, so drive never runs.
    EXPECT_FALSE(RunDialog(settings.text, false, [](const CDialogView&) {}));

    CProperty* hiddenOnly = nullptr;
    ASSERT_TRUE(settings.root->Get_SubItem("Hidden", hiddenOnly));
    // Marking Secret invisible too gives a root whose only child is invisible; it still opens,
    // with no rows.
    settings.hidden->Set_Flags(CProperty::eInvisible);
    EXPECT_TRUE(RunDialog(hiddenOnly, false,
                          [](const CDialogView& view) { EXPECT_EQ(view.tree->topLevelItemCount(), 0); }));
    // With showRoot true, the text node itself becomes the single row, named "Title".
    EXPECT_TRUE(RunDialog(settings.text, true, [](const CDialogView& view) {
        ASSERT_EQ(view.tree->topLevelItemCount(), 1);
        EXPECT_EQ(view.tree->topLevelItem(0)->text(0), QStringLiteral("Title"));
    }));
    hiddenOnly->Release();
}

TEST(PropertiesDialog, SlowLoadingShowsABusyIndicatorUntilTheTreeIsFilled)
{
    CSettings settings;
    QWidget   owner;
    owner.show();
    CProperties dialog(&owner, Qt::WindowFlags());
    // Loading counts from the dialog's construction: let more than half a second pass first.
    QTest::qWait(600);
    // Inserting after more than half a second puts up a busy indicator under owner. Its 0 to 0
    // range shows activity without progress, and it is window-modal.
    ASSERT_TRUE(dialog.Insert(settings.root, nullptr));
    auto* busy = owner.findChild<QProgressDialog*>();
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->windowTitle(), QStringLiteral("Load settings ..."));
    EXPECT_EQ(busy->minimum(), 0);
    EXPECT_EQ(busy->maximum(), 0);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_EQ(busy->windowModality(), Qt::WindowModal);

    // Loading runs events before the dialog shows itself: close it only once it is up, or it would wait forever.
    QTimer close;
    close.setSingleShot(true);
    int    tries = 0;
    // Polls every 20 ms until the dialog is visible, giving up after 500 tries, and then closes it
    // so that Exec returns.
    QObject::connect(&close, &QTimer::timeout, [&]() {
        if (dialog.isVisible() || ++tries >= 500)
        {
            dialog.close();
            return;
        }
        close.start(20);
    });
    // Started before Exec, so the first timeout is handled inside Exec's event loop.
    close.start(0);
    EXPECT_FALSE(dialog.Exec(QStringLiteral("Set stream options"), settings.root, false));
    // Once Exec has returned, the busy indicator no longer exists under owner.
    EXPECT_EQ(owner.findChild<QProgressDialog*>(), nullptr);
}

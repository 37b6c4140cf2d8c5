// The value editors: which editor a node gets, what it loads, and what a commit stores and reports.
#include "QtPrinters.h"
#include "properties.h"
#include "qprop.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "Support/Qt/ModalAnswerer.h"

namespace
{
// Creates a child of the given type under `root` at `path`. A failed create is recorded as a test
// failure tagged with the path, and `nullptr` is returned then.
CProperty* Make(CProperty* root, CProperty::eType type, const char* path)
{
    CProperty* node = nullptr;
    EXPECT_TRUE(CProperty::Create(root, type, path, node)) << path;
    return node;
}

// Renders a node's value as text so the tests compare one kind of string. Text gives its string,
// or "(null)" when the copy reports a null value. Int gives its number, Enum its current index,
// and every other type an empty `QString`.
QString Value_Of(CProperty* node)
{
    switch (node->Get_Type())
    {
    case CProperty::eText:
    {
        std::string text;
        bool        isNull = false;
        node->Get_Value_Copy(text, &isNull);
        return isNull ? QStringLiteral("(null)") : QString::fromStdString(text);
    }
    case CProperty::eInt:
    {
        long long value = 0;
        node->Get_Value(value);
        return QString::number(value);
    }
    case CProperty::eEnum:
    {
        int32_t index = 0;
        node->Get_Current_Index(index);
        return QString::number(index);
    }
    default:
        return QString();
    }
}

// A tree filled by the dialog's own row code, with the delegate the dialog installs.
class PropertyEditors : public testing::Test
{
protected:
    // The test's own delegate is given the tree as its Qt parent, so it goes away with the tree.
    // Its `SIG_Close` handler counts commits and keeps the reported node and old value. Its
    // `SIG_Note` handler keeps only the latest note, so tests clear these fields before each edit
    // they check.
    PropertyEditors()
        : m_cDialog(nullptr, Qt::WindowFlags())
    {
        // The root group has no parent, and the destructor releases it; nodes made by each test
        // are released by that test.
        CProperty::Create(nullptr, CProperty::eGroup, "Root", m_pRoot);
        m_pTree     = m_cDialog.findChild<QTreeWidget*>(QStringLiteral("m_pTwgParameters"));
        m_pDelegate = new CDelegate(m_pTree);
        QObject::connect(m_pDelegate, &CDelegate::SIG_Close, [this](CProperty* node, QString& old) {
            m_iSignals++;
            m_pReported = node;
            m_sOld      = old;
        });
        QObject::connect(m_pDelegate, &CDelegate::SIG_Note, [this](const QString& note) { m_sNote = note; });
    }

    ~PropertyEditors() override { m_pRoot->Release(); }

    // Adds the node as a new top-level row through the dialog's own `Insert` and takes the last
    // top-level item as that row. Each call adds another row, so editing one node twice edits two
    // rows. Column 1 is the cell whose text the tests read back.
    QModelIndex Row_Of(CProperty* node)
    {
        m_cDialog.Insert(node, nullptr);
        QTreeWidgetItem* row = m_pTree->topLevelItem(m_pTree->topLevelItemCount() - 1);
        return m_pTree->model()->index(m_pTree->indexOfTopLevelItem(row), 1);
    }

    // Opens an editor on the node's cell, lets the action change it, and commits it as the view would.
    QString Edit(CProperty* node, const std::function<void(QWidget*)>& action, QWidget** kept = nullptr)
    {
        const QModelIndex index = Row_Of(node);
        // A default style option is enough here. A null editor means the node cannot be edited,
        // and the "(no editor)" text lets a table case tell that apart from an empty cell.
        QWidget* editor = m_pDelegate->createEditor(m_pTree->viewport(), QStyleOptionViewItem(), index);
        if (!editor)
        {
            return QStringLiteral("(no editor)");
        }
        // Loading, acting, then committing is the view's own order. Without the load, the commit
        // would see an editor that never held the node's value.
        m_pDelegate->setEditorData(editor, index);
        action(editor);
        // The commit is where the node is stored, clamped, vetoed or refused. The cell text read
        // afterwards shows which of these happened.
        m_pDelegate->setModelData(editor, m_pTree->model(), index);
        if (kept)
        {
            *kept = editor;
        }
        else
        {
            delete editor;
        }
        return index.data(Qt::EditRole).toString();
    }

    CProperties  m_cDialog;
    CProperty*   m_pRoot     = nullptr;
    QTreeWidget* m_pTree     = nullptr;
    CDelegate*   m_pDelegate = nullptr;
    // These count `SIG_Close` emissions and hold the last reported node, its old value, and the
    // last note from `SIG_Note`.
    int          m_iSignals  = 0;
    CProperty*   m_pReported = nullptr;
    QString      m_sOld;
    QString      m_sNote;
};

// A plain text editor is itself a `QLineEdit`, while a path editor is a container holding one
// named `m_pLedText`. The fatal assertion only returns from this helper, yet the test is still
// marked failed.
void Type(QWidget* editor, const char* text)
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line)
    {
        line = editor->findChild<QLineEdit*>(QStringLiteral("m_pLedText"));
    }
    ASSERT_NE(line, nullptr);
    line->setText(QString::fromUtf8(text));
}

// Only moves the selection; whether it counts as a change is decided by the commit.
void Choose(QWidget* editor, int index)
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(index);
}

void Keep(QWidget*)
{
}
} // namespace

TEST_F(PropertyEditors, TextAndIntCommitsFollowTheirRules)
{
    struct Case
    {
        CProperty::eType type;
        const char*      start; // Text value ("(null)" for none) or Int value
        long long        min;
        long long        max;
        const char*      typed;
        bool             stored;
        const char*      value; // node value afterwards
        const char*      cell;  // cell text afterwards
        const char*      old;   // reported old value
        const char*      note;  // what the user is told after the node's name, "" for nothing
    };
    // A number out of an Int's range is brought into it, and anything else it cannot take is refused: both are told.
    const Case cases[] = {
        {CProperty::eText, "abc", 0, 0, "ABC", true, "ABC", "ABC", "abc", ""},
        {CProperty::eText, "abc", 0, 0, "abc", false, "abc", "abc", "", ""},
        {CProperty::eText, "abc", 0, 0, "", true, "", "", "abc", ""},
        {CProperty::eText, "(null)", 0, 0, "x", true, "x", "x", "(null)", ""},
        {CProperty::eInt, "3", -5, 10, "10", true, "10", "10", "3", ""},
        {CProperty::eInt, "3", -5, 10, "-5", true, "-5", "-5", "3", ""},
        {CProperty::eInt, "3", -5, 10, "007", true, "7", "007", "3", ""},
        {CProperty::eInt, "3", -5, 10, "11", true, "10", "10", "3", "\" takes -5 to 10: 11 became 10"},
        {CProperty::eInt, "3", -5, 10, "-6", true, "-5", "-5", "3", "\" takes -5 to 10: -6 became -5"},
        {CProperty::eInt, "10", -5, 10, "11", false, "10", "10", "", "\" takes -5 to 10: 11 became 10"},
        {CProperty::eInt, "3", -5, 10, "abc", false, "3", "3", "",
         "\" takes a number from -5 to 10: \"abc\" is not one, it stays 3"},
        {CProperty::eInt, "3", -5, 10, "0x10", false, "3", "3", "",
         "\" takes a number from -5 to 10: \"0x10\" is not one, it stays 3"},
        {CProperty::eInt, "3", -5, 10, "", false, "3", "3", "",
         "\" takes a number from -5 to 10: \"\" is not one, it stays 3"},
        {CProperty::eInt, "0", 0, 0, "4", false, "0", "0", "", "\" takes 0 to 0: 4 became 0"},
    };
    // Each node gets its own name, `n0`, `n1` and so on, because the expected note begins with the
    // node's quoted name.
    int i = 0;
    for (const auto& c : cases)
    {
        const std::string name = "n" + std::to_string(i++);
        CProperty*        node = Make(m_pRoot, c.type, name.c_str());
        // A start of "(null)" means no value is ever set, so the first read of that node is null.
        if (c.type == CProperty::eText && std::string(c.start) != "(null)")
        {
            node->Set_Value(c.start);
        }
        if (c.type == CProperty::eInt)
        {
            // The range is set before the value, and every start value in the table lies inside
            // it. For example, case `n7` starts at 3 with range -5 to 10 and types "11": it stores
            // 10, reports old "3" and notes "\"n7\" takes -5 to 10: 11 became 10". Case `n9` types
            // "11" over 10: the clamped value equals the current one, so nothing is stored, but
            // the note is still given.
            node->Set_Range(c.min, c.max);
            node->Set_Value(std::stoll(c.start));
        }
        // These are reset per case so the counts and notes belong to this case alone. "unset"
        // makes a missing report visible, since no case expects it.
        m_iSignals = 0;
        m_sOld     = QStringLiteral("unset");
        m_sNote.clear();
        const QString cell = Edit(node, [&c](QWidget* editor) { Type(editor, c.typed); });
        EXPECT_EQ(m_iSignals, c.stored ? 1 : 0) << name << " typed " << c.typed;
        // An empty note suffix in the table means no note at all. Otherwise the expected note is a
        // quote, the node name, then the suffix.
        EXPECT_EQ(m_sNote, *c.note ? "\"" + QString::fromStdString(name) + QString::fromUtf8(c.note) : QString())
            << name;
        EXPECT_EQ(Value_Of(node), QString::fromUtf8(c.value)) << name;
        EXPECT_EQ(cell, QString::fromUtf8(c.cell)) << name;
        if (c.stored)
        {
            EXPECT_EQ(m_pReported, node);
            // A null old value is compared as "(null)", which is how case `n3` reports its missing
            // start value.
            EXPECT_EQ(m_sOld.isNull() ? QStringLiteral("(null)") : m_sOld, QString::fromUtf8(c.old)) << name;
        }
        node->Release();
    }
}

TEST_F(PropertyEditors, ListEditorsStoreOnlyAChangedChoice)
{
    // An Int with range 0 to 1 gets a list editor. Its out-of-range value 7 shows as "True", but
    // an untouched commit leaves 7 stored and emits nothing.
    CProperty* flag = Make(m_pRoot, CProperty::eInt, "Flag");
    flag->Set_Range(0, 1);
    flag->Set_Value(7LL);
    EXPECT_EQ(Edit(flag, Keep), QStringLiteral("True"));
    EXPECT_EQ(m_iSignals, 0);
    EXPECT_EQ(Value_Of(flag), QStringLiteral("7"));
    // Choosing index 0 stores 0 and reports the raw old value "7", not the "True" the list showed.
    EXPECT_EQ(Edit(flag, [](QWidget* editor) { Choose(editor, 0); }), QStringLiteral("False"));
    EXPECT_EQ(m_sOld, QStringLiteral("7"));
    EXPECT_EQ(Edit(flag, [](QWidget* editor) { Choose(editor, 1); }), QStringLiteral("True"));
    EXPECT_EQ(Value_Of(flag), QStringLiteral("1"));
    EXPECT_EQ(m_sOld, QStringLiteral("0"));
    // Two stores so far: the 7-to-0 choice and the 0-to-1 choice.
    EXPECT_EQ(m_iSignals, 2);

    // Two items differing only in letter case: the editor opens on the node's own item.
    CProperty* level = Make(m_pRoot, CProperty::eEnum, "Level");
    level->Add_Item("mode", 1);
    level->Add_Item("MODE", 2);
    level->Set_Current_Index(1);
    QWidget* editor = nullptr;
    Edit(level, Keep, &editor);
    // The editor opens on index 1 ("MODE"), so loading the editor matches letter case exactly
    // rather than taking the first case-insensitive match.
    EXPECT_EQ(qobject_cast<QComboBox*>(editor)->currentIndex(), 1);
    delete editor;
    EXPECT_EQ(Value_Of(level), QStringLiteral("1"));

    // No current item: an untouched editor stores nothing, a choice stores and reports -1.
    level->Set_Current_Index(-1);
    // With no current item the cell text is empty, and an untouched editor leaves the index at -1
    // with no signal.
    EXPECT_EQ(Edit(level, Keep), QString());
    EXPECT_EQ(Value_Of(level), QStringLiteral("-1"));
    EXPECT_EQ(m_iSignals, 2);
    EXPECT_EQ(Edit(level, [](QWidget* e) { Choose(e, 1); }), QStringLiteral("MODE"));
    EXPECT_EQ(m_sOld, QStringLiteral("-1"));
    EXPECT_EQ(Value_Of(level), QStringLiteral("1"));
    // The first item is a choice like any other.
    level->Set_Current_Index(-1);
    // Index 0 after -1 is still a change, so this is the fourth store.
    EXPECT_EQ(Edit(level, [](QWidget* e) { Choose(e, 0); }), QStringLiteral("mode"));
    EXPECT_EQ(m_sOld, QStringLiteral("-1"));
    EXPECT_EQ(Value_Of(level), QStringLiteral("0"));
    EXPECT_EQ(m_iSignals, 4);
    flag->Release();
    level->Release();
}

TEST_F(PropertyEditors, ColourListKeepsCustomColoursAndStoresChosenOnes)
{
    CProperty* custom = Make(m_pRoot, CProperty::eText, "Custom");
    custom->Set_Value("#123457");
    custom->Set_Flags(CProperty::eColor);
    QWidget* editor = nullptr;
    // "#123457" is not a named colour. The list therefore selects nothing and reports an invalid
    // colour, while the cell still shows the stored text.
    EXPECT_EQ(Edit(custom, Keep, &editor), QStringLiteral("#123457"));
    auto* colours = qobject_cast<CColorListEditor*>(editor);
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ(colours->currentIndex(), -1);
    EXPECT_FALSE(colours->color().isValid());
    // The list holds exactly Qt's named colours, one entry each.
    EXPECT_EQ(colours->count(), QColor::colorNames().size());
    delete editor;
    EXPECT_EQ(m_iSignals, 0);

    CProperty* named = Make(m_pRoot, CProperty::eText, "Named");
    named->Set_Value("red");
    named->Set_Flags(CProperty::eColor);
    EXPECT_EQ(Edit(named, Keep), QStringLiteral("red"));
    EXPECT_EQ(m_iSignals, 0);
    const QString cell = Edit(named, [](QWidget* e) {
        auto* list = qobject_cast<CColorListEditor*>(e);
        // The colour is set through the editor's "color" property. The commit stores it in
        // `#rrggbb` form, as `QColor::name` writes it, so "red" becomes "#0000ff" after choosing
        // blue.
        list->setProperty("color", QColor(Qt::blue));
        EXPECT_EQ(list->color(), QColor(Qt::blue));
    });
    EXPECT_EQ(cell, QStringLiteral("#0000ff"));
    EXPECT_EQ(m_sOld, QStringLiteral("red"));
    custom->Release();
    named->Release();
}

TEST_F(PropertyEditors, EditorKindFollowsTypeAndFlags)
{
    struct Case
    {
        CProperty::eType type;
        uint32_t         flags;
        const char*      kind; // class of the editor, or "" for none
    };
    // The rows show which flags win. Read-only removes the editor even for a path, Path beats
    // Color for Text, and Int ignores both flags.
    const Case cases[] = {
        {CProperty::eGroup, 0, ""},
        {CProperty::eText, CProperty::eReadOnly | CProperty::ePath, ""},
        {CProperty::eText, 0, "QLineEdit"},
        {CProperty::eText, CProperty::eColor, "CColorListEditor"},
        {CProperty::eText, CProperty::ePath | CProperty::eColor, "QWidget"},
        {CProperty::eInt, CProperty::ePath | CProperty::eColor, "QLineEdit"},
        {CProperty::eEnum, 0, ""},
        {CProperty::eEnum, CProperty::ePath, "QComboBox"},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        const std::string name = "k" + std::to_string(i++);
        CProperty*        node = Make(m_pRoot, c.type, name.c_str());
        node->Set_Flags(c.flags);
        // Items are added only for flagged Enums, so the flags-0 Enum row has no items and gets no
        // editor.
        if (c.type == CProperty::eEnum && c.flags)
        {
            node->Add_Item("only", 0);
        }
        const QModelIndex index = Row_Of(node);
        QWidget* editor = m_pDelegate->createEditor(m_pTree->viewport(), QStyleOptionViewItem(), index);
        EXPECT_EQ(QString::fromLatin1(editor ? editor->metaObject()->className() : ""), QString::fromLatin1(c.kind))
            << name;
        // Path editors are a container whose browse button carries the node and the line edit as
        // dynamic properties, `PathProp` and `PathText`.
        if (editor && QByteArray(c.kind) == "QWidget")
        {
            EXPECT_EQ(editor->objectName(), QStringLiteral("m_pWgtText"));
            auto* browse = editor->findChild<QPushButton*>(QStringLiteral("m_pBtnBrowse"));
            ASSERT_NE(browse, nullptr);
            EXPECT_EQ(browse->text(), QStringLiteral("..."));
            EXPECT_EQ(browse->property("PathProp").value<CProperty*>(), node);
            EXPECT_EQ(browse->property("PathText").value<QWidget*>(),
                      editor->findChild<QLineEdit*>(QStringLiteral("m_pLedText")));
        }
        delete editor;
        node->Release();
    }
}

TEST_F(PropertyEditors, PathEditorStoresTheTypedPath)
{
    CProperty* path = Make(m_pRoot, CProperty::eText, "Path");
    path->Set_Value("/tmp/a");
    path->Set_Flags(CProperty::ePath | CProperty::eDir);
    // The typed path is stored as typed, letter case included, with the old path reported.
    EXPECT_EQ(Edit(path, [](QWidget* e) { Type(e, "/tmp/A"); }), QStringLiteral("/tmp/A"));
    EXPECT_EQ(Value_Of(path), QStringLiteral("/tmp/A"));
    EXPECT_EQ(m_sOld, QStringLiteral("/tmp/a"));
    path->Release();
}

TEST_F(PropertyEditors, AVetoedCommitChangesNeitherNodeNorCell)
{
    struct CVeto : CProperty::IApplyer
    {
        // Returning 0 from `Apply` refuses every value offered to this node.
        CProperty::tBool Apply(CProperty*, const void*) override { return 0; }
    } veto;
    CProperty* text = Make(m_pRoot, CProperty::eText, "Text");
    text->Set_Value("kept");
    text->Set_Applyer(&veto, 0);
    // The refused commit leaves the node at "kept", the cell reverts to it, and no `SIG_Close` is
    // emitted.
    EXPECT_EQ(Edit(text, [](QWidget* e) { Type(e, "other"); }), QStringLiteral("kept"));
    EXPECT_EQ(Value_Of(text), QStringLiteral("kept"));
    EXPECT_EQ(m_iSignals, 0);
    text->Release();
}

namespace
{
// Answers the file chooser, until it closes: records its mode and either picks the given path or cancels.
class CChooserAnswer
{
public:
    // The callback may run more than once for one chooser; `again` is false only on the first run,
    // so the mode is recorded once. An empty pick is what the cancel case passes.
    explicit CChooserAnswer(const QString& pick)
        : m_cAnswerer({}, [this, pick](QDialog* dialog, bool again) {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            ASSERT_NE(chooser, nullptr);
            if (!again)
            {
                Record(chooser);
            }
            CModalAnswerer::Choose_File(chooser, pick);
        })
    {
    }

    // `kind` stays '?' when no branch of `Record` matches, and no case expects that value.
    char    kind = '?'; // D folder, O existing file, S file to save
    QString caption;

private:
    void Record(QFileDialog* chooser)
    {
        caption = chooser->windowTitle();
        // The save mode is tested first because a save chooser is told apart by its accept mode,
        // whatever its file mode.
        if (chooser->acceptMode() == QFileDialog::AcceptSave)
        {
            kind = 'S';
        }
        else if (chooser->fileMode() == QFileDialog::ExistingFile)
        {
            kind = 'O';
        }
        else if (chooser->fileMode() != QFileDialog::AnyFile && chooser->testOption(QFileDialog::ShowDirsOnly))
        {
            kind = 'D';
        }
    }

    // Declared after `kind` and `caption`, so both are built before the answerer whose callback
    // writes them.
    CModalAnswerer m_cAnswerer;
};
} // namespace

TEST_F(PropertyEditors, BrowseOpensTheChooserTheFlagsAskFor)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.path();
    struct Case
    {
        uint32_t flags;
        char     kind;
        bool     cancel;
    };
    const Case cases[] = {
        {CProperty::eDir | CProperty::ePathExists, 'D', false},
        {CProperty::ePathExists, 'O', false},
        {0, 'S', false},
        {CProperty::eDir, 'D', true},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        const std::string name = "p" + std::to_string(i++);
        CProperty*        node = Make(m_pRoot, CProperty::eText, name.c_str());
        node->Set_Value("start");
        node->Set_Flags(CProperty::ePath | c.flags);
        const QModelIndex index  = Row_Of(node);
        QWidget*          editor = m_pDelegate->createEditor(m_pTree->viewport(), QStyleOptionViewItem(), index);
        ASSERT_NE(editor, nullptr);
        m_pDelegate->setEditorData(editor, index);

        // A cancel passes an empty pick. A folder chooser gets the scratch folder itself, and the
        // others a file in it named after the node.
        const QString pick =
            c.cancel ? QString() : (c.kind == 'D' ? folder : QDir(folder).filePath(QString::fromStdString(name)));
        // The open-file chooser takes only a file that exists; the save chooser would ask before overwriting one.
        if (c.kind == 'O')
        {
            // Opening for writing creates the empty file the open chooser requires.
            QFile file(pick);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // The answerer must exist before the click, since the click opens the modal chooser. It
        // lives to the end of this case.
        CChooserAnswer answer(pick);
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("m_pBtnBrowse")), Qt::LeftButton);
        EXPECT_EQ(answer.kind, c.kind) << name;
        // The caption is "Path" for every node, whatever the node's own name.
        EXPECT_EQ(answer.caption, QStringLiteral("Path")) << name;
        const QString shown = editor->findChild<QLineEdit*>(QStringLiteral("m_pLedText"))->text();
        // A cancelled chooser leaves the typed text at "start"; otherwise the chosen path replaces
        // it.
        EXPECT_EQ(shown, c.cancel ? QStringLiteral("start") : pick) << name;
        // Choosing alone does not touch the node; the commit does.
        EXPECT_EQ(Value_Of(node), QStringLiteral("start")) << name;
        // Only this commit copies the shown path into the node.
        m_pDelegate->setModelData(editor, m_pTree->model(), index);
        EXPECT_EQ(Value_Of(node), shown) << name;
        delete editor;
        node->Release();
    }
}

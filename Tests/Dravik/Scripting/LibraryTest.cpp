// The script library: normalised paths, the stored list, OK and Cancel, adding, and new scripts from the template.
#include "ScriptIdeOwners.h"
#include "ScriptResources.h"
#include "ScriptsFixture.h"
#include "VLibrary.h"

#include "Support/Qt/ModalAnswerer.h"

#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A library whose file dialogs answer from lists instead of asking.
class CTestLibrary : public CScriptLibraryDlg
{
public:
    // Built without a parent and as a window, like a dialog shown on its own.
    CTestLibrary(IScriptsIdeOwner* owner, Tz::IBNode* node)
        : CScriptLibraryDlg(owner, node, nullptr, Qt::Window)
    {
    }

    // The files the next Add returns in place of a file dialog; m_sToCreate is the path the next
    // New returns, and an empty one stands for a cancelled save dialog.
    QStringList m_cToOpen;
    QString     m_sToCreate;

    // Looked up by object name on each call rather than kept, so no pointer is held between calls.
    QListWidget* List() { return findChild<QListWidget*>(QStringLiteral("m_pScripts")); }
    QStringList  Listed()
    {
        QStringList texts;
        for (int i = 0; i < List()->count(); i++)
        {
            texts << List()->item(i)->text();
        }
        return texts;
    }
    void Click(const char* button)
    {
        QTest::mouseClick(findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    }

protected:
    // Always reports acceptance; an empty m_cToOpen gives an empty choice.
    bool Ask_Existing_Files(QStringList& files) override
    {
        files = m_cToOpen;
        return true;
    }
    bool Ask_New_File(QString& path) override
    {
        path = m_sToCreate;
        return true;
    }
};

// Reads back what the dialog stored under node through the same static Load the dialog uses.
QStringList Stored(Tz::IBNode* node)
{
    QStringList list;
    CScriptLibraryDlg::Load(list, node);
    return list;
}

// Writes a "Scripts" child with one entry per pair, named by its first member; a null QString
// leaves the File attribute out. An ASSERT failing here only returns from this function.
void Store_Raw(Tz::IBNode* node, const std::vector<std::pair<const char*, QString>>& children)
{
    Tz::IBNode* scripts = nullptr;
    ASSERT_EQ(node->AddChildEmpty("Scripts", &scripts), 0);
    for (const auto& child : children)
    {
        Tz::IBNode* item = nullptr;
        ASSERT_EQ(scripts->AddChildEmpty(child.first, &item), 0);
        if (!child.second.isNull())
        {
            item->SetAttrText("File", child.second.toUtf8().constData());
        }
        item->Release();
    }
    scripts->Release();
}

QByteArray Template()
{
    // The resources are loaded first so the template can be read by its resource path.
    Load_Script_Resources();
    return Read_Bytes(QString::fromLatin1(CScriptLibraryDlg::TEMPLATE));
}

class Library : public CScriptsFixture
{
};

TEST(LibraryNormalize, TurnsBackslashesAndHalvesDoubleSlashes)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // Backslashes become slashes, then each pair of slashes becomes one: "///" and "////" both
    // give "//", and the UNC-style "\\srv\x.lua" gives "/srv/x.lua".
    const Case cases[] = {
        {"a\\b\\c.lua", "a/b/c.lua"}, {"/a//b.lua", "/a/b.lua"}, {"/a///b.lua", "/a//b.lua"},
        {"/a////b.lua", "/a//b.lua"}, {"\\\\srv\\x.lua", "/srv/x.lua"}, {"", ""}, {"/plain/x.lua", "/plain/x.lua"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CScriptLibraryDlg::Normalize(QString::fromLatin1(c.in)).toStdString(), c.out) << c.in;
    }
}

TEST_F(Library, LoadKeepsExistingRegularFilesOnlyInOrder)
{
    // b is written before a, so the expected order can only come from the stored order, not from
    // names.
    Write_Bytes(Path("b.lua"), "b");
    Write_Bytes(Path("a.lua"), "a");
    Write_Bytes(Path("target.lua"), "t");
    QDir().mkdir(Path("folder.lua"));
    // link.lua points to a regular file and is expected in the list; broken.lua points to nothing
    // and, like the missing file and the folder, is dropped.
    ASSERT_EQ(symlink(Path("target.lua").toUtf8().constData(), Path("link.lua").toUtf8().constData()), 0);
    ASSERT_EQ(symlink(Path("gone.lua").toUtf8().constData(), Path("broken.lua").toUtf8().constData()), 0);
    // Siblings of any name are walked; entries without a file attribute are skipped.
    Store_Raw(m_pNode, {{"Item", Path("b.lua")},
                        {"Item", Path("missing.lua")},
                        {"Item", Path("folder.lua")},
                        {"Other", Path("a.lua")},
                        {"Item", QString()},
                        {"Item", Path("broken.lua")},
                        {"Item", Path("link.lua")}});
    // The "Other" sibling still counts, so entries are read whatever their node name.
    EXPECT_EQ(Stored(m_pNode), QStringList({Path("b.lua"), Path("a.lua"), Path("link.lua")}));

    QStringList list{QStringLiteral("stale")};
    // A null node clears the stale list and returns false; a node without a Scripts child also
    // returns false.
    EXPECT_FALSE(CScriptLibraryDlg::Load(list, nullptr));
    EXPECT_TRUE(list.isEmpty());
    Tz::IBNode* empty = nullptr;
    ASSERT_EQ(m_pDoc->AddChildEmpty("Empty", &empty), 0);
    EXPECT_FALSE(CScriptLibraryDlg::Load(list, empty));
    empty->Release();
}

TEST_F(Library, OkStoresTheListAndCancelForgetsChanges)
{
    Write_Bytes(Path("one.lua"), "1");
    Write_Bytes(Path("two.lua"), "2");
    CRecordingOwner owner;
    CTestLibrary    library(&owner, m_pNode);

    EXPECT_EQ(library.Show(), 0u);
    EXPECT_TRUE(library.Listed().isEmpty());
    library.m_cToOpen = QStringList{Path("one.lua"), Path("two.lua")};
    // Add takes both files from m_cToOpen, and OK stores them under the node and closes the
    // dialog.
    library.Click("m_pBtn_Add_Script");
    library.Click("m_pBtnOk");
    EXPECT_FALSE(library.isVisible());
    EXPECT_EQ(library.result(), QDialog::Accepted);
    EXPECT_EQ(Stored(m_pNode), QStringList({Path("one.lua"), Path("two.lua")}));
    QStringList items;
    EXPECT_TRUE(library.GetItems(items));
    EXPECT_EQ(items, Stored(m_pNode));

    // Changes are lost on Cancel; the next show reads the stored list again.
    EXPECT_EQ(library.Show(), 1u);
    // Delete removes only the current row, and only from the dialog's list.
    library.List()->setCurrentRow(0);
    library.Click("m_pBtn_Del_Script");
    EXPECT_EQ(library.Listed(), QStringList({Path("two.lua")}));
    library.Click("m_pBtnCancel");
    EXPECT_EQ(library.result(), QDialog::Rejected);
    EXPECT_EQ(Stored(m_pNode), QStringList({Path("one.lua"), Path("two.lua")}));
    library.Show();
    EXPECT_EQ(library.Listed(), QStringList({Path("one.lua"), Path("two.lua")}));

    // A file that disappeared is gone at the next show and is not written back.
    ASSERT_EQ(unlink(Path("one.lua").toUtf8().constData()), 0);
    // The dialog is closed before Show so that Show opens it afresh.
    library.close();
    library.Show();
    EXPECT_EQ(library.Listed(), QStringList({Path("two.lua")}));
    library.Click("m_pBtnOk");
    library.Show();
    library.List()->clear();
    library.close(); // the OK flag is kept until Cancel, so the close button stores too
    EXPECT_TRUE(Stored(m_pNode).isEmpty());
    // One "close all" for each OK, Cancel and close above: two OKs, one Cancel and two closes.
    EXPECT_EQ(owner.m_cCalls.count(QStringLiteral("close all")), 5);
}

TEST_F(Library, AddSkipsTheSameFileButKeepsNamesDifferingInCase)
{
    Write_Bytes(Path("a.lua"), "a");
    Write_Bytes(Path("A.lua"), "A");
    ASSERT_EQ(symlink(Path("a.lua").toUtf8().constData(), Path("link.lua").toUtf8().constData()), 0);
    CRecordingOwner owner;
    CTestLibrary    library(&owner, m_pNode);
    library.Show();
    // Names differing only in case are both kept; the repeated a.lua, the symlink to it and the
    // path with a doubled slash all name the same file and are skipped.
    library.m_cToOpen = QStringList{Path("a.lua"), Path("A.lua"), Path("a.lua"), Path("link.lua"),
                                    QString::fromStdString(m_cFolder.Path() + "//a.lua")};
    library.Click("m_pBtn_Add_Script");
    EXPECT_EQ(library.Listed(), QStringList({Path("a.lua"), Path("A.lua")}));
}

TEST_F(Library, EditOpensModelessEditorsOrOneModal)
{
    for (const char* name : {"a.lua", "b.lua", "c.lua"})
    {
        Write_Bytes(Path(name), "x");
    }
    CRecordingOwner owner;
    CTestLibrary    library(&owner, m_pNode);
    library.Show();
    // Edit stays disabled while nothing is listed.
    EXPECT_FALSE(library.findChild<QPushButton*>(QStringLiteral("m_pBtn_Edit_Script"))->isEnabled());
    library.m_cToOpen = QStringList{Path("a.lua"), Path("b.lua"), Path("c.lua")};
    library.Click("m_pBtn_Add_Script");
    library.List()->setCurrentRow(0);
    library.List()->selectAll();
    EXPECT_TRUE(library.findChild<QPushButton*>(QStringLiteral("m_pBtn_Edit_Script"))->isEnabled());
    // Releasing F2 edits the whole selection; outside a modal run each file goes to the owner as
    // "add".
    QTest::keyRelease(&library, Qt::Key_F2);
    const QString add = QStringLiteral("add ");
    EXPECT_EQ(owner.m_cCalls, QStringList({add + Path("a.lua"), add + Path("b.lua"), add + Path("c.lua")}));
    library.close();

    // Modal: the list is rebuilt by the show, then every entry is selected and Edit opens the first only.
    library.SLT_Ok();
    // Cleared so that only the calls of the modal run are compared.
    owner.m_cCalls.clear();
    {
        // Drive_Once runs the lambda once inside the library's modal loop, and the ASSERT checks
        // that the dialog reached is the library.
        CModalAnswerer answer({}, CModalAnswerer::Drive_Once([&library](QDialog* dialog) {
            ASSERT_EQ(&library, dialog);
            library.List()->setCurrentRow(0);
            library.List()->selectAll();
            library.Click("m_pBtn_Edit_Script");
            // A double-click on the third item opens c.lua modally as well, after Edit opened only
            // a.lua.
            library.List()->itemDoubleClicked(library.List()->item(2));
            library.Click("m_pBtnCancel");
        }));
        EXPECT_EQ(library.exec(), QDialog::Rejected);
    }
    EXPECT_EQ(owner.m_cCalls, QStringList({QStringLiteral("modal ") + Path("a.lua"),
                                           QStringLiteral("modal ") + Path("c.lua"), QStringLiteral("close all")}));
}

TEST_F(Library, NewScriptIsTheTemplateWithItsExtension)
{
    const QByteArray bytes = Template();
    // The template starts with a UTF-8 byte order mark.
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(bytes.contains("-- <Info>Put here script description</Info>"));

    struct Case
    {
        const char* typed;
        const char* created;
    };
    // ".lua" is added only when the name doesn't already end in it, ignoring case: "REPORT.LUA"
    // stays, "x.lua.txt" gets ".lua".
    const Case cases[] = {{"report", "report.lua"}, {"REPORT.LUA", "REPORT.LUA"}, {"x.lua.txt", "x.lua.txt.lua"}};
    CRecordingOwner owner;
    CTestLibrary    library(&owner, m_pNode);
    library.Show();
    QStringList expected;
    for (const Case& c : cases)
    {
        library.m_sToCreate = Path(c.typed);
        library.Click("m_pBtn_New_Script");
        EXPECT_EQ(Read_Bytes(Path(c.created)), bytes) << c.typed;
        expected << Path(c.created);
        EXPECT_EQ(owner.m_cCalls.last(), QStringLiteral("add ") + Path(c.created));
    }
    EXPECT_EQ(library.Listed(), expected);
    // A new script gets mode 0666 less the umask, as an ordinary newly created file does.
    struct stat status = {};
    ASSERT_EQ(stat(Path("report.lua").toUtf8().constData(), &status), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);

    // Cancelled save dialog: nothing happens.
    owner.m_cCalls.clear();
    // An empty path stands for the cancelled save dialog.
    library.m_sToCreate.clear();
    library.Click("m_pBtn_New_Script");
    EXPECT_TRUE(owner.m_cCalls.isEmpty());
}

TEST_F(Library, NewScriptOverExistingFileAsksAndNeverLosesTheOldBytes)
{
    Write_Bytes(Path("old.lua"), "old bytes");
    // The mode 0640 is set so the overwrite can be checked to keep it.
    chmod(Path("old.lua").toUtf8().constData(), 0640);
    CRecordingOwner owner;
    CTestLibrary    library(&owner, m_pNode);
    library.Show();
    library.m_cToOpen = QStringList{Path("old.lua")};
    library.Click("m_pBtn_Add_Script");
    library.m_sToCreate = Path("old.lua");
    {
        // Answering No to the overwrite question must leave the old bytes in place.
        CModalAnswerer answerer({QMessageBox::No});
        library.Click("m_pBtn_New_Script");
        EXPECT_EQ(answerer.Texts(), QStringList({QStringLiteral("File isn't empty, overwrite?")}));
    }
    EXPECT_EQ(Read_Bytes(Path("old.lua")), QByteArray("old bytes"));
    {
        CModalAnswerer answerer({QMessageBox::Yes});
        library.Click("m_pBtn_New_Script");
        EXPECT_EQ(answerer.Texts().size(), 1);
    }
    EXPECT_EQ(Read_Bytes(Path("old.lua")), Template());
    struct stat status = {};
    ASSERT_EQ(stat(Path("old.lua").toUtf8().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // Created over a listed file, the entry is listed twice.
    EXPECT_EQ(library.Listed(), QStringList({Path("old.lua"), Path("old.lua")}));

    // The temporary file cannot be made (its name would be too long): the old bytes stay, and only it would have
    // been removed.
    const std::string longName = std::string(250, 'n') + ".lua";
    // The name is 254 characters long; writing the file itself works, so the failure comes from
    // the temporary file.
    const QString     longPath = QString::fromStdString(m_cFolder / longName);
    Write_Bytes(longPath, "precious");
    library.m_sToCreate = longPath;
    {
        CModalAnswerer answerer({QMessageBox::Yes, QMessageBox::Ok});
        library.Click("m_pBtn_New_Script");
        EXPECT_EQ(answerer.Texts(), QStringList({QStringLiteral("File isn't empty, overwrite?"),
                                                 QStringLiteral("Can't create file!")}));
    }
    EXPECT_EQ(Read_Bytes(longPath), QByteArray("precious"));
    // Only old.lua and the long file remain: no temporary file is left behind.
    EXPECT_EQ(QDir(QString::fromStdString(m_cFolder.Path())).entryList(QDir::AllEntries | QDir::Hidden |
                                                                       QDir::NoDotAndDotDot).size(), 2);

    // A folder is never removed.
    QDir().mkdir(Path("dir.lua"));
    Write_Bytes(Path("dir.lua/inside"), "kept");
    library.m_sToCreate = Path("dir.lua");
    {
        // For a folder no overwrite question is asked; only the error is shown.
        CModalAnswerer answerer({QMessageBox::Ok});
        library.Click("m_pBtn_New_Script");
        EXPECT_EQ(answerer.Texts(), QStringList({QStringLiteral("Can't create file!")}));
    }
    EXPECT_EQ(Read_Bytes(Path("dir.lua/inside")), QByteArray("kept"));
}

TEST_F(Library, MessageBoxesRunThroughTheWindowsGuardAndStopWhenItIsGone)
{
    Write_Bytes(Path("old.lua"), "old");
    CRecordingOwner owner;
    auto*           library = new CTestLibrary(&owner, m_pNode);
    int             loops = 0;
    // Each message box runs its loop through this runner; true tells the dialog it still exists
    // afterwards.
    library->Set_Nested_Loop_Runner([&loops](const std::function<void()>& loop) {
        loops++;
        loop();
        return true;
    });
    library->Show();
    library->m_sToCreate = Path("old.lua");
    {
        CModalAnswerer answerer({QMessageBox::No});
        library->SLT_Script_New();
    }
    EXPECT_EQ(loops, 1);

    // The viewer went away during the question: nothing more happens, and nothing of the dialog is touched.
    library->Set_Nested_Loop_Runner([library](const std::function<void()>& loop) {
        loop();
        delete library;
        return false;
    });
    {
        CModalAnswerer answerer({QMessageBox::Yes});
        library->SLT_Script_New();
        // Only the question was shown; no error box followed it.
        EXPECT_EQ(answerer.Texts().size(), 1);
    }
    EXPECT_EQ(Read_Bytes(Path("old.lua")), QByteArray("old"));
}

TEST_F(Library, NullNodeListsAndStoresNothing)
{
    Write_Bytes(Path("a.lua"), "a");
    CRecordingOwner owner;
    CTestLibrary    library(&owner, nullptr);
    library.Show();
    library.m_cToOpen = QStringList{Path("a.lua")};
    library.Click("m_pBtn_Add_Script");
    library.Click("m_pBtnOk");
    // With a null node, OK does not accept: the result stays Rejected.
    EXPECT_EQ(library.result(), QDialog::Rejected);
    library.Show();
    // Nothing was stored, so the next show lists nothing.
    EXPECT_TRUE(library.Listed().isEmpty());
    QStringList items;
    EXPECT_FALSE(library.GetItems(items));
}

TEST_F(Library, Screenshot)
{
    for (const char* name : {"Average.lua", "Limits.lua", "Gaps.lua"})
    {
        Write_Bytes(Path(name), "x");
    }
    // The list is stored directly, the middle row is selected, and the picture is saved to the
    // working directory.
    Store_Raw(m_pNode, {{"Item", Path("Average.lua")}, {"Item", Path("Limits.lua")}, {"Item", Path("Gaps.lua")}});
    CRecordingOwner owner;
    CTestLibrary    library(&owner, m_pNode);
    library.Show();
    library.List()->setCurrentRow(1);
    EXPECT_EQ(library.Listed().size(), 3);
    EXPECT_TRUE(library.grab().save(QStringLiteral("DravikScriptLibrary.png")));
}
} // namespace

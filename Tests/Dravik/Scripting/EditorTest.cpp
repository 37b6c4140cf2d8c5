// The script editor: loading and saving without losing a byte, keys, closing, its owner's list, its settings and
// the debug run over typed samples.
#include "LuaHighlighter.h"
#include "Property.h"
#include "QLuaEditor.h"
#include "ScriptIdeOwners.h"
#include "ScriptReaper.h"
#include "ScriptResources.h"
#include "ScriptsFixture.h"
#include "VLibrary.h"
#include "VScriptIde.h"

#include "Support/Qt/ModalAnswerer.h"
#include "Support/Qt/TickGaps.h"
#include "Support/WaitFor.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QTextDocumentFragment>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Looks the text box up by object name; null if the form has no such child.
QLuaEditor* Text(CScriptIde* editor)
{
    return editor->findChild<QLuaEditor*>(QStringLiteral("m_pTbx_Script"));
}

// Types at the end of the text, as the user does.
void Type(CScriptIde* editor, const QString& keys)
{
    QLuaEditor* text = Text(editor);
    text->moveCursor(QTextCursor::End);
    // Sends real key events, so the editor's own key handling, such as turning Tab into spaces,
    // applies.
    QTest::keyClicks(text, keys);
}

// How long to wait for a run to end: a backtracking library call's seconds, which the sanitizers and a loaded
// machine stretch many times.
constexpr int64_t RUN_END_MS = 120000;

// Waits, serving the window's events, until the debug run's report has come back.
bool Wait_Debug(CScriptIde& editor)
{
    return Wait_For(
        [&] {
            // Events must be served on each poll: the run's report arrives through the event loop,
            // and without it the running flag would never clear.
            QCoreApplication::processEvents();
            return !editor.Is_Debug_Running();
        },
        RUN_END_MS);
}

// A push that backtracks for about 3 s inside one call of the library's pattern matcher (where nothing can cut it),
// then loops until the time budget or a stop cuts it.
const char* const BACKTRACKING = "function K3_Telemetry_Push_Sample() "
                                 "local x = string.rep('a', 32):find('.-.-.-.-.-.-.-.-b') while true do end end";

// Runs the periodic save and waits, serving the window's events, until its result has come back.
bool Autosave(CScriptIde& editor)
{
    // Calls the timer's slot directly, so the save starts at once instead of after the timer's
    // interval.
    editor.SLT_Timer();
    return Wait_For(
        [&] {
            QCoreApplication::processEvents();
            return !editor.Is_Saving();
        },
        30000);
}

// The mask can only be read by setting it, so it is set to 0 and at once put back; with mask 022 a
// 0666 create gives 0644.
mode_t Umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

class Editor : public CScriptsFixture
{
};

// For each case: raw bytes are written, the editor must load them, show the text without the mark,
// refuse an empty save without touching the file, and after an edit that leaves the text as it
// was, write the mark first and spaces for tabs.
TEST_F(Editor, LoadsAndSavesEveryByte)
{
    struct Case
    {
        const char* name;
        QByteArray  file;
        QString     shown;
        QByteArray  saved; // after typing "x" and one Backspace
    };
    // The three bytes every saved file starts with and the shown text never contains.
    const QByteArray mark("\xEF\xBB\xBF");
    const Case       cases[] = {
        {"WithMark", mark + "print('a')\n", QStringLiteral("print('a')\n"), mark + "print('a')\n"},
        {"WithoutMark", "function f() end", QStringLiteral("function f() end"), mark + "function f() end"},
        {"OneByte", "a", QStringLiteral("a"), mark + "a"},
        {"TwoBytes", "ab", QStringLiteral("ab"), mark + "ab"},
        {"MarkOnly", mark, QString(), mark},
        {"Empty", "", QString(), mark},
        {"Unicode", mark + "-- \xC3\xA9t\xC3\xA9 \xE2\x82\xAC", QString::fromUtf8("-- \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"),
         mark + "-- \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"TabsBecomeSpaces", mark + "\tx = 1", QStringLiteral("\tx = 1"), mark + "    x = 1"},
    };
    CEditorsOwner owner;
    for (const Case& c : cases)
    {
        const QString path = Path(c.name);
        Write_Bytes(path, c.file);
        {
            // The inner block ends the editor before the file is read again, so whatever its
            // destruction writes is in the final bytes.
            CScriptIde editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
            EXPECT_TRUE(editor.Is_Loaded()) << c.name;
            EXPECT_EQ(Text(&editor)->toPlainText(), c.shown) << c.name;
            EXPECT_EQ(editor.windowTitle(), QStringLiteral("Lua script IDE {") + path + QStringLiteral("}"));
            EXPECT_FALSE(editor.Is_Modified());
            // An unchanged save must leave the file as written, so e.g. WithoutMark keeps no mark.
            EXPECT_FALSE(editor.SaveFile()) << "nothing changed";
            EXPECT_EQ(Read_Bytes(path), c.file) << c.name;
            // "x" then Backspace restores the text but sets the modified flag, which forces a real
            // save; that save is what adds the mark and turns the tab into four spaces.
            Type(&editor, QStringLiteral("x"));
            QTest::keyClick(Text(&editor), Qt::Key_Backspace);
            EXPECT_TRUE(editor.Is_Modified());
            EXPECT_TRUE(editor.SaveFile()) << c.name;
            EXPECT_FALSE(editor.Is_Modified());
        }
        EXPECT_EQ(Read_Bytes(path), c.saved) << c.name;
    }
}

// Each such file gets every write path tried, then its bytes must be unchanged: an editor that
// cannot show a file exactly loads nothing, stays read-only and never writes.
TEST_F(Editor, FilesThatCannotBeShownExactlyStayUntouched)
{
    struct Case
    {
        const char* name;
        QByteArray  bytes;
    };
    const Case cases[] = {
        {"BadUtf8", QByteArray("\xEF\xBB\xBF-- caf\xE9\n", 11)},
        {"ZeroByte", QByteArray("a\0b", 3)},
        {"Binary", QByteArray("\x7F" "ELF\x02\x01\x01\0\0\0", 10)},
        {"CarriageReturns", QByteArray("a = 1\r\nb = 2\r\n")},
        {"NoBreakSpace", QByteArray("x\xC2\xA0=\xC2\xA0" "1")},
        // The decoder would drop the second mark.
        {"TwoMarks", QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFx")},
    };
    CEditorsOwner owner;
    std::vector<std::pair<QString, QByteArray>> files;
    for (const Case& c : cases)
    {
        files.emplace_back(Path(c.name), c.bytes);
        Write_Bytes(Path(c.name), c.bytes);
    }
    // Over the size limit (a sparse file), a folder and a pipe.
    const QString big = Path("big.lua");
    {
        // 33554432 bytes (32 MiB) with one byte at offset 5; ftruncate leaves it sparse, so it
        // takes almost no disk.
        const int fd = open(big.toUtf8().constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(ftruncate(fd, 33554432), 0);
        ASSERT_EQ(pwrite(fd, "z", 1, 5), 1);
        close(fd);
    }
    QDir().mkdir(Path("folder.lua"));
    ASSERT_EQ(mkfifo(Path("pipe.lua").toUtf8().constData(), 0644), 0);
    std::vector<QString> paths{big, Path("folder.lua"), Path("pipe.lua")};
    for (const auto& file : files)
    {
        paths.push_back(file.first);
    }
    // Root reads a 0200 file anyway, so the unreadable case only runs for other users.
    if (geteuid() != 0)
    {
        Write_Bytes(Path("unreadable.lua"), "secret");
        // 0200 is write-only for the owner: opening it for reading fails.
        chmod(Path("unreadable.lua").toUtf8().constData(), 0200);
        files.emplace_back(Path("unreadable.lua"), "secret");
        paths.push_back(Path("unreadable.lua"));
    }

    for (const QString& path : paths)
    {
        auto* editor = new CScriptIde(&owner, nullptr, path, nullptr, &owner, Qt::Window);
        EXPECT_FALSE(editor->Is_Loaded()) << path.toStdString();
        EXPECT_TRUE(editor->windowTitle().endsWith(QStringLiteral("} (not loaded)"))) << path.toStdString();
        EXPECT_TRUE(Text(editor)->isReadOnly());
        // Typing, replacing the text through code, the periodic slot and Ctrl+S are all tried;
        // none may reach the file.
        Type(editor, QStringLiteral("typed"));
        Text(editor)->setPlainText(QStringLiteral("replaced"));
        editor->SLT_Timer();
        QTest::keyClick(Text(editor), Qt::Key_S, Qt::ControlModifier);
        delete editor;
    }
    for (const auto& file : files)
    {
        // Compared as hex so a failure prints every byte, zero bytes included.
        EXPECT_EQ(Read_Bytes(file.first).toHex(), file.second.toHex()) << file.first.toStdString();
    }
    struct stat status = {};
    ASSERT_EQ(stat(big.toUtf8().constData(), &status), 0);
    // The big file keeps its full size: nothing truncated or rewrote it.
    EXPECT_EQ(status.st_size, 33554432);
    // No file was made inside the folder that was opened as a script.
    EXPECT_EQ(QDir(Path("folder.lua")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(), 0);
}

// A path that does not exist is created empty and counts as loaded; its mode is 0666 less the
// umask, e.g. 0644 with umask 022.
TEST_F(Editor, MissingFileIsCreatedEmpty)
{
    CEditorsOwner owner;
    const QString path = Path("new.lua");
    CScriptIde    editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
    EXPECT_TRUE(editor.Is_Loaded());
    EXPECT_TRUE(Text(&editor)->toPlainText().isEmpty());
    struct stat status = {};
    ASSERT_EQ(stat(path.toUtf8().constData(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u & ~Umask());
}

// Moving the folder away makes every save fail, by the periodic slot, by Ctrl+S and by closing,
// until it comes back; the old file and its mode must survive it all.
TEST_F(Editor, FailedSaveKeepsTheOldFileFlagsTheTitleAndRetries)
{
    QDir().mkdir(Path("sub"));
    const QString path = Path("sub/s.lua");
    Write_Bytes(path, "\xEF\xBB\xBF" "old");
    // The unusual mode 0604 must still be there after the later successful rewrite.
    chmod(path.toUtf8().constData(), 0604);
    CEditorsOwner owner;
    CScriptIde    editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
    editor.show();
    Type(&editor, QStringLiteral(" new"));

    // The folder is gone for a while: no temporary file can be made there.
    ASSERT_EQ(rename(Path("sub").toUtf8().constData(), Path("away").toUtf8().constData()), 0);
    // The periodic save fails without asking anything: the title gains " (not saved)" and the text
    // stays modified.
    ASSERT_TRUE(Autosave(editor));
    EXPECT_TRUE(editor.windowTitle().endsWith(QStringLiteral("} (not saved)")));
    EXPECT_TRUE(editor.Is_Modified());
    {
        CModalAnswerer answerer({QMessageBox::Ok});
        // A save by hand shows one box, "Can't save file", which the answerer closes with Ok.
        QTest::keyClick(Text(&editor), Qt::Key_S, Qt::ControlModifier);
        EXPECT_EQ(answerer.Texts(), QStringList({QStringLiteral("Can't save file")}));
    }
    EXPECT_EQ(Read_Bytes(Path("away/s.lua")), QByteArray("\xEF\xBB\xBF" "old"));
    // The moved folder holds only the old file, so the failed attempt left nothing behind.
    EXPECT_EQ(QDir(Path("away")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(), 1);

    // The close button does not hide the only copy of the change while it cannot be saved; the message box runs
    // through the window's guard.
    int loops = 0;
    // The runner is handed the message box's nested loop; the count shows the box went through it
    // exactly once, and true is returned, unlike the runner that deletes its window and returns
    // false.
    editor.Set_Nested_Loop_Runner([&loops](const std::function<void()>& loop) {
        loops++;
        loop();
        return true;
    });
    {
        CModalAnswerer answerer({QMessageBox::Ok});
        // close() returns false and the window stays visible: the close is refused while the
        // change cannot be saved.
        EXPECT_FALSE(editor.close());
        EXPECT_EQ(answerer.Texts(), QStringList({QStringLiteral("Can't save file")}));
    }
    EXPECT_EQ(loops, 1);
    EXPECT_TRUE(editor.isVisible());

    ASSERT_EQ(rename(Path("away").toUtf8().constData(), Path("sub").toUtf8().constData()), 0);
    // With the folder back, the next periodic save writes the old text plus " new" and the title
    // loses its suffix.
    ASSERT_TRUE(Autosave(editor));
    EXPECT_EQ(editor.windowTitle(), QStringLiteral("Lua script IDE {") + path + QStringLiteral("}"));
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF" "old new"));
    struct stat status = {};
    ASSERT_EQ(stat(path.toUtf8().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0604u);

    // Root ignores a 0555 folder's missing write bit, so this part only runs for other users.
    if (geteuid() != 0)
    {
        Type(&editor, QStringLiteral("!"));
        // In a read-only folder the save fails and returns false; the file still holds the last
        // saved text without the "!".
        chmod(Path("sub").toUtf8().constData(), 0555);
        EXPECT_FALSE(editor.SaveFile());
        chmod(Path("sub").toUtf8().constData(), 0755);
        EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF" "old new"));
    }
}

// Two rounds share one editor; in each, text typed while a save is under way must end up on disk
// after it, never overwritten by the older save's result.
TEST_F(Editor, ThePeriodicSaveWritesInTheBackgroundAndTheNewestTextLandsLast)
{
    const QString path = Path("periodic.lua");
    Write_Bytes(path, "\xEF\xBB\xBF" "a");
    CEditorsOwner owner;
    CScriptIde    editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
    struct Case
    {
        const char* name;
        bool        byHand; // saved by hand (Ctrl+S) while the periodic save may still be writing
    };
    const Case cases[] = {{"Periodic", false}, {"ByHand", true}};
    QByteArray expected("\xEF\xBB\xBF" "a");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Type(&editor, QStringLiteral("b"));
        expected += "b";
        // Starts a save of the text ending in "b"; the "c" typed next is not part of it.
        editor.SLT_Timer();
        // Typed while the periodic save is under way: the change stays pending for the next save.
        Type(&editor, QStringLiteral("c"));
        expected += "c";
        if (c.byHand)
        {
            // Ctrl+S saves on the spot: when it returns no save is running and nothing is pending,
            // even if the periodic one was still writing.
            QTest::keyClick(Text(&editor), Qt::Key_S, Qt::ControlModifier);
            EXPECT_FALSE(editor.Is_Saving());
            EXPECT_FALSE(editor.Is_Modified());
        }
        else
        {
            // Waits only for the save holding "b"; the "c" is still pending, so the text is
            // modified and one more periodic save writes it.
            ASSERT_TRUE(Wait_For([&] {
                QCoreApplication::processEvents();
                return !editor.Is_Saving();
            }, 30000));
            EXPECT_TRUE(editor.Is_Modified());
            ASSERT_TRUE(Autosave(editor));
        }
        // A late result of the earlier save changes nothing.
        QCoreApplication::processEvents();
        EXPECT_FALSE(editor.Is_Modified());
        // expected grows by "bc" a round: the mark plus "abc" after the first, plus "abcbc" after
        // the second.
        EXPECT_EQ(Read_Bytes(path), expected);
        EXPECT_EQ(editor.windowTitle(), QStringLiteral("Lua script IDE {") + path + QStringLiteral("}"));
    }
}

// The edit is never saved by hand: ending the editor writes "2" into the link's target, with the
// mark, and the link stays a link.
TEST_F(Editor, SavesThroughALinkIntoItsTarget)
{
    const QString target = Path("target.lua");
    const QString link = Path("link.lua");
    Write_Bytes(target, "t");
    ASSERT_EQ(symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
    CEditorsOwner owner;
    {
        CScriptIde editor(&owner, nullptr, link, nullptr, &owner, Qt::Window);
        Type(&editor, QStringLiteral("2"));
    }
    EXPECT_EQ(Read_Bytes(target), QByteArray("\xEF\xBB\xBF" "t2"));
    struct stat status = {};
    ASSERT_EQ(lstat(link.toUtf8().constData(), &status), 0);
    // lstat, not stat, so the check sees the link itself rather than its target.
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST_F(Editor, KeysSaveIndentAndClose)
{
    const QString path = Path("k.lua");
    Write_Bytes(path, "\xEF\xBB\xBF");
    CEditorsOwner owner;
    owner.AddScriptIde(path);
    ASSERT_EQ(owner.Count(), 1u);
    CScriptIde* editor = owner.Front();
    QLuaEditor* text = Text(editor);

    // Tab puts four spaces before "ab"; Shift+Tab then leaves two spaces as the whole text.
    QTest::keyClick(text, Qt::Key_Tab);
    QTest::keyClicks(text, QStringLiteral("ab"));
    EXPECT_EQ(text->toPlainText(), QStringLiteral("    ab"));
    QTest::keyClick(text, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(text->toPlainText(), QStringLiteral("  "));
    QTest::keyClicks(text, QStringLiteral("x"));

    // Ctrl+Shift+S is no save: the file keeps only the mark.
    QTest::keyClick(text, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF"));
    QTest::keyClick(text, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF  x"));
    // Unchanged since: Ctrl+S writes nothing.
    Write_Bytes(path, "outside");
    QTest::keyClick(text, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Read_Bytes(path), QByteArray("outside"));

    // Escape's press hides the editor and keeps it listed; its release closes it and takes it off the list.
    QTest::keyPress(editor, Qt::Key_Escape);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(owner.Find(path), editor);
    // The hidden editor is still listed, so asking again shows it instead of making a second one.
    owner.AddScriptIde(path);
    EXPECT_TRUE(editor->isVisible());
    QTest::keyRelease(editor, Qt::Key_Escape);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(owner.Find(path), nullptr);
    // The release only took the editor off the list, so the test deletes it.
    delete editor;
}

TEST_F(Editor, ClosedEditorNeverWritesAgain)
{
    const QString path = Path("c.lua");
    Write_Bytes(path, "\xEF\xBB\xBF");
    CEditorsOwner owner;
    owner.AddScriptIde(path);
    CScriptIde* first = owner.Front();
    Type(first, QStringLiteral("first"));
    // Closing a changed editor saves it and returns true.
    EXPECT_TRUE(first->close());
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF" "first"));

    // The first editor left the list when it closed, so a new one is made and it loads the saved
    // text.
    owner.AddScriptIde(path);
    ASSERT_EQ(owner.Count(), 1u);
    CScriptIde* second = owner.Front();
    EXPECT_NE(second, first);
    EXPECT_EQ(Text(second)->toPlainText(), QStringLiteral("first"));
    Type(second, QStringLiteral(" second"));
    EXPECT_TRUE(second->SaveFile());

    // The closed editor is still alive: stale text and its timer slot, then its deletion, must not
    // overwrite what the second one saved.
    Text(first)->setPlainText(QStringLiteral("stale"));
    first->SLT_Timer();
    delete first;
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF" "first second"));
}

// Four adds give two editors: names that differ only in case are two files, while the link and the
// "./" path both lead to a.lua.
TEST_F(Editor, OwnerKeepsOneEditorPerFile)
{
    Write_Bytes(Path("A.lua"), "A");
    Write_Bytes(Path("a.lua"), "a");
    ASSERT_EQ(symlink(Path("a.lua").toUtf8().constData(), Path("link.lua").toUtf8().constData()), 0);
    CEditorsOwner owner;
    owner.AddScriptIde(Path("A.lua"));
    owner.AddScriptIde(Path("a.lua"));
    owner.AddScriptIde(Path("link.lua"));
    owner.AddScriptIde(QString::fromStdString(m_cFolder.Path() + "/./a.lua"));
    EXPECT_EQ(owner.Count(), 2u);
    // A modal request for a file open in a modeless editor returns 0 and lists nothing.
    EXPECT_EQ(owner.ShowModalScriptIde(Path("link.lua")), 0);
    EXPECT_EQ(owner.Count(), 2u);
    // Front holds A.lua; Back holds a.lua, which also answers for the link but not for an
    // unrelated name.
    EXPECT_FALSE(owner.Front()->IsFileName(Path("a.lua")));
    EXPECT_TRUE(owner.Back()->IsFileName(Path("link.lua")));
    EXPECT_FALSE(owner.Back()->IsFileName(Path("missing.lua")));
}

// Types into the modal editor once it runs, then leaves it with Escape, for as long as the answerer lives.
std::unique_ptr<CModalAnswerer> Edit_Modal_Then_Escape(const QString& keys)
{
    return std::make_unique<CModalAnswerer>(
        std::deque<QMessageBox::StandardButton>{}, [keys](QDialog* dialog, bool again) {
            auto* editor = qobject_cast<CScriptIde*>(dialog);
            ASSERT_NE(editor, nullptr);
            // Keys go in only on the first call, when again is false; every call presses Escape
            // until the dialog ends.
            if (!again)
            {
                Type(editor, keys);
            }
            QTest::keyClick(editor, Qt::Key_Escape);
        });
}

TEST_F(Editor, ModalEditorIsNeverListedAndSavesWhenItEnds)
{
    const QString path = Path("m.lua");
    Write_Bytes(path, "\xEF\xBB\xBF");
    int           loops = 0;
    // The runner is called with the modal editor's loop; while it runs, the list must stay empty.
    CEditorsOwner owner(nullptr, nullptr, [&loops, &owner](const std::function<void()>& loop) {
        loops++;
        EXPECT_EQ(owner.Count(), 0u);
        loop();
        return true;
    });
    // Kept alive until ShowModalScriptIde returns, so the answerer is there when the modal editor
    // starts.
    const auto answer = Edit_Modal_Then_Escape(QStringLiteral("modal"));
    EXPECT_EQ(owner.ShowModalScriptIde(path), 1);
    EXPECT_EQ(loops, 1);
    EXPECT_EQ(owner.Count(), 0u);
    // Once the modal editor ends, no editor remains as the owner's child, and ending it saved the
    // typed text.
    EXPECT_TRUE(owner.findChildren<CScriptIde*>().isEmpty());
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF" "modal"));
}

// The runner deletes the owner after the loop and returns false; the modal editor must still save
// its text and the call still return 1.
TEST_F(Editor, WindowGoneDuringAModalEditorTakesTheEditorAlong)
{
    const QString  path = Path("gone.lua");
    CEditorsOwner* owner = nullptr;
    owner = new CEditorsOwner(nullptr, nullptr, [&owner](const std::function<void()>& loop) {
        loop();
        delete owner;
        return false;
    });
    const auto answer = Edit_Modal_Then_Escape(QStringLiteral("kept"));
    EXPECT_EQ(owner->ShowModalScriptIde(path), 1);
    EXPECT_EQ(Read_Bytes(path), QByteArray("\xEF\xBB\xBF" "kept"));
}

// The first editor creates the "Script Ide" group with children in a fixed order; the second shows
// how stored values are read back.
TEST_F(Editor, SettingsAreCreatedInOrderAndStoredValuesUsed)
{
    uint32_t   error = 0;
    auto*      root = new CProperty(nullptr, CProperty::eGroup, "Dravik", error);
    ASSERT_EQ(error, 0u);
    CEditorsOwner owner(root);
    {
        CScriptIde editor(&owner, nullptr, Path("s.lua"), root, &owner, Qt::Window);
    }
    CProperty* group = nullptr;
    ASSERT_TRUE(root->Get_SubItem("Script Ide", group));
    struct Expected
    {
        const char* name;
        const char* text;
    };
    const Expected expected[] = {{"Font size", nullptr}, {"Font Name", "Lucida Console"}};
    // Three children: the two checked by index, then Colors.
    ASSERT_EQ(group->Get_SubItems_Count(), 3u);
    for (uint32_t i = 0; i < 2; i++)
    {
        CProperty* child = nullptr;
        ASSERT_TRUE(group->Get_SubItem_By_Index(i, child));
        EXPECT_STREQ(child->Get_Name(), expected[i].name);
        if (expected[i].text)
        {
            std::string text;
            EXPECT_TRUE(child->Get_Value_Copy(text));
            EXPECT_EQ(text, expected[i].text);
        }
        else
        {
            long long value = 0;
            long long min = 0;
            long long max = 0;
            EXPECT_TRUE(child->Get_Value(value));
            EXPECT_TRUE(child->Get_Range(min, max));
            // The font size defaults to 11 within the range 7 to 128.
            EXPECT_EQ(value, 11);
            EXPECT_EQ(min, 7);
            EXPECT_EQ(max, 128);
        }
        // Each Release pairs with the Get_SubItem call that returned the child.
        child->Release();
    }
    CProperty* colours = nullptr;
    ASSERT_TRUE(group->Get_SubItem("Colors", colours));
    const Expected colourTexts[] = {{"Background", "#000000"}, {"Text", "#ffffff"},    {"Function", "#006400"},
                                    {"KeyWord", "#008000"},    {"Value", "#8b008b"},   {"Quote", "#ff0000"},
                                    {"Comment", "#a9a9a9"}};
    ASSERT_EQ(colours->Get_SubItems_Count(), 7u);
    for (uint32_t i = 0; i < 7; i++)
    {
        CProperty* child = nullptr;
        ASSERT_TRUE(colours->Get_SubItem_By_Index(i, child));
        EXPECT_STREQ(child->Get_Name(), colourTexts[i].name);
        std::string text;
        EXPECT_TRUE(child->Get_Value_Copy(text));
        EXPECT_EQ(text, colourTexts[i].text);
        // Every colour child carries the eColor flag.
        EXPECT_TRUE(child->Get_Flags() & CProperty::eColor);
        child->Release();
    }

    // Stored values of the right type win; a name that is no colour, or a property of another type, gives the
    // default and is left as it is.
    CProperty* property = nullptr;
    ASSERT_TRUE(colours->Get_SubItem("Background", property));
    property->Set_Value("#102030");
    property->Release();
    ASSERT_TRUE(colours->Get_SubItem("Text", property));
    property->Set_Value("no such colour");
    property->Release();
    ASSERT_TRUE(group->Get_SubItem("Font size", property));
    property->Set_Value(20LL);
    property->Release();
    colours->Release();
    group->Release();
    {
        CScriptIde editor(&owner, nullptr, Path("s.lua"), root, &owner, Qt::Window);
        // #102030 is rgb(16, 32, 48); "no such colour" falls back to white, and the stored 20
        // becomes the point size.
        EXPECT_EQ(Text(&editor)->styleSheet(), QStringLiteral("background-color: rgb(16, 32, 48);"));
        EXPECT_EQ(Text(&editor)->palette().color(QPalette::Text), QColor(Qt::white));
        EXPECT_EQ(Text(&editor)->font().pointSize(), 20);
    }
    // Looked up by a slash path, the unusable stored text is still there: the default was used but
    // nothing was written back.
    ASSERT_TRUE(root->Get_SubItem("Script Ide/Colors/Text", property));
    std::string text;
    property->Get_Value_Copy(text);
    EXPECT_EQ(text, "no such colour");
    property->Release();
    root->Release();
}

// Parts are split on ';' and empty ones are not counted; a part gives a sample only with a number,
// then a non-negative whole number, e.g. "{+2.5e1, 3}" gives 25 at 3, and "{1,5 ; 2}" gives two
// parts but one sample.
TEST(EditorSamples, ReadSignsExponentsAndSkipsBrokenParts)
{
    struct Case
    {
        const char*                          text;
        int                                  parts;
        std::vector<std::pair<double, long>> samples;
    };
    const Case cases[] = {
        {"{0, 10}; {1, 20}", 2, {{0, 10}, {1, 20}}},
        {"{-5, 10}", 1, {{-5, 10}}},
        {"{+2.5e1, 3}", 1, {{25, 3}}},
        {"{1E-2, 7};;", 1, {{0.01, 7}}},
        {"{5}", 1, {}},
        {"{1, x}", 1, {}},
        {"{1, -3}", 1, {}},
        {"{1, 2, 3}", 1, {{1, 2}}},
        {"{, 4}", 1, {}},
        {"{1,5 ; 2}", 2, {{1, 5}}},
        {"", 0, {}},
        {"{value, time}", 1, {}},
    };
    for (const Case& c : cases)
    {
        int        parts = -1;
        const auto samples = CScriptIde::Parse_Samples(QString::fromLatin1(c.text), parts);
        EXPECT_EQ(parts, c.parts) << c.text;
        ASSERT_EQ(samples.size(), static_cast<int>(c.samples.size())) << c.text;
        for (int i = 0; i < samples.size(); i++)
        {
            EXPECT_DOUBLE_EQ(samples[i].value, c.samples[i].first) << c.text;
            EXPECT_EQ(samples[i].time, c.samples[i].second) << c.text;
        }
    }
}

// A script that reports the values it received, failing at the value 2 when asked to.
const char* const g_pProbe = "-- <Info>Probe</Info>\n"
                             "local s = ''\n"
                             "function K3_Telemetry_Init(c, n, mn, mx) s = mn .. '..' .. mx .. ':' end\n"
                             "function K3_Telemetry_Push_Sample(t, v)\n"
                             "  if v == 2 and FAIL then error('bad sample') end\n"
                             "  s = s .. ' ' .. v .. '@' .. t\n"
                             "end\n"
                             "function K3_Telemetry_Get_Report() return s end\n";

TEST_F(Editor, DebugRunsTheEditedTextOverTypedSamples)
{
    Load_Script_Resources();
    struct Case
    {
        const char* name;
        QString     script;
        const char* samples; // null: the form's default text
        const char* report;  // expected in the shown text
        const char* absent;  // never in the shown text
    };
    QFile example(QString::fromLatin1(CScriptLibraryDlg::TEMPLATE));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly));
    // The template's first three bytes are the mark, dropped before decoding.
    const QString exampleText = QString::fromUtf8(example.readAll().mid(3));
    const QString probe = QString::fromLatin1(g_pProbe);
    const Case    cases[] = {
        {"Defaults", exampleText, nullptr, "Samples processed: 10", "formatting error"},
        {"Negative", probe, "{-5, 10}", "0.0..10.0: -5.0@10.0", "formatting error"},
        {"OneField", probe, "{5}",
         "<font color=\"red\"> samples formatting error: processed 0 out of 1 samples</font><br>0.0..10.0:<br>",
         nullptr},
        {"PushError", QStringLiteral("FAIL = true\n") + probe, nullptr,
         "<font color=\"red\"> samples formatting error: processed 2 out of 10 samples</font><br>", "9.0@"},
        {"NoPushFunction", QStringLiteral("x = 1"), "{1, 2}", "doesn't exists!", nullptr},
    };
    CEditorsOwner owner;
    for (const Case& c : cases)
    {
        // The angle brackets in the name check that the path is escaped in the report.
        const QString path = Path("<debug>.lua");
        Write_Bytes(path, CScriptFile::Encode(c.script));
        CScriptIde editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
        // The counter name "<x>" must come back escaped as &lt;x&gt;.
        editor.findChild<QLineEdit*>(QStringLiteral("m_pLedName"))->setText(QStringLiteral("<x>"));
        if (c.samples)
        {
            editor.findChild<QPlainTextEdit*>(QStringLiteral("m_pTedSamples"))->setPlainText(
                QString::fromLatin1(c.samples));
        }
        QTest::mouseClick(editor.findChild<QPushButton*>(QStringLiteral("m_pBtnDebug")), Qt::LeftButton);
        ASSERT_TRUE(Wait_Debug(editor)) << c.name;
        const QString shown = editor.Get_Debug_Report();
        // The report box shows the plain-text form of the HTML report.
        EXPECT_EQ(editor.findChild<QTextEdit*>(QStringLiteral("m_pTedReport"))->toPlainText(),
                  QTextDocumentFragment::fromHtml(shown).toPlainText());
        EXPECT_TRUE(shown.contains(QString::fromLatin1(c.report))) << c.name << ": " << shown.toStdString();
        if (c.absent)
        {
            EXPECT_FALSE(shown.contains(QString::fromLatin1(c.absent))) << c.name << ": " << shown.toStdString();
        }
        // The counter name and the path are shown as text, never read as markup.
        EXPECT_TRUE(shown.contains(QStringLiteral("<font color=\"#00b300\">&lt;x&gt;</font>"))) << c.name;
        EXPECT_TRUE(shown.contains(QStringLiteral("{") + path.toHtmlEscaped() + QStringLiteral("}/{Progress 100%}")))
            << c.name;
        EXPECT_FALSE(editor.Is_Modified()) << "the run does not touch the text";
    }
}

TEST_F(Editor, DebugRunOfABacktrackingPatternLeavesTheWindowResponsive)
{
    // The run used to execute on the GUI thread: such a script held every window up for as long as its call ran.
    const QString path = Path("backtrack.lua");
    Write_Bytes(path, CScriptFile::Encode(QString::fromLatin1(BACKTRACKING)));
    CEditorsOwner owner;
    CScriptIde    editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
    CTickGaps     gaps;
    const auto    start = std::chrono::steady_clock::now();
    QTest::mouseClick(editor.findChild<QPushButton*>(QStringLiteral("m_pBtnDebug")), Qt::LeftButton);
    // The click must return within a second although the push runs for seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "Start waited for the script";
    ASSERT_TRUE(Wait_Debug(editor));
    // The engine's time budget ended the push after the library call; the window kept serving its events all along.
    EXPECT_TRUE(editor.Get_Debug_Report().contains(QStringLiteral("script interrupted: time limit exceeded")))
        << editor.Get_Debug_Report().toStdString();
    // The first push was cut, so no sample counted.
    EXPECT_TRUE(editor.Get_Debug_Report().contains(QStringLiteral("processed 0 out of 10 samples")));
    EXPECT_LT(gaps.Longest(), std::chrono::milliseconds(1000));
    // The window kept ticking throughout: no gap of a second or more, and more than ten ticks.
    EXPECT_GT(gaps.Ticks(), 10);
}

// Deleting the editor mid-run must return within a second; the abandoned runs finish elsewhere,
// and at the end the reaper must report idle within the run limit.
TEST_F(Editor, ClosingTheEditorDuringADebugRunDoesNotWaitForIt)
{
    struct Case
    {
        const char* name;
        bool        again; // Start pressed a second time first: the new run replaces the busy one
    };
    const Case cases[] = {{"Close", false}, {"StartAgainThenClose", true}};
    for (const Case& c : cases)
    {
        const QString path = Path("backtrack.lua");
        Write_Bytes(path, CScriptFile::Encode(QString::fromLatin1(BACKTRACKING)));
        CEditorsOwner owner;
        auto*         editor = new CScriptIde(&owner, nullptr, path, nullptr, &owner, Qt::Window);
        QPushButton*  button = editor->findChild<QPushButton*>(QStringLiteral("m_pBtnDebug"));
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(editor->Is_Debug_Running()) << c.name;
        if (c.again)
        {
            const auto again = std::chrono::steady_clock::now();
            // The second click replaces the busy run without waiting for it.
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1)) << c.name;
        }
        // Measured around the editor's end only: the run is inside the backtracking call by now or soon.
        const auto start = std::chrono::steady_clock::now();
        delete editor;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
        // A run that ended late delivers nothing to the editor that is gone.
        QCoreApplication::processEvents();
    }
    // Proves the abandoned runs did end, so none is left running after the test.
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(RUN_END_MS));
}

// Saves two images to the working folder: the template as loaded, and the second tab after a debug
// run over the default samples.
TEST_F(Editor, Screenshots)
{
    Load_Script_Resources();
    const QString path = Path("Example.lua");
    Write_Bytes(path, Read_Bytes(QString::fromLatin1(CScriptLibraryDlg::TEMPLATE)));
    CEditorsOwner owner;
    CScriptIde    editor(&owner, nullptr, path, nullptr, &owner, Qt::Window);
    editor.resize(900, 700);
    editor.show();
    EXPECT_TRUE(editor.Is_Loaded());
    EXPECT_TRUE(editor.grab().save(QStringLiteral("DravikScriptEditor.png")));
    editor.findChild<QTabWidget*>(QStringLiteral("m_pTabScript"))->setCurrentIndex(1);
    QTest::mouseClick(editor.findChild<QPushButton*>(QStringLiteral("m_pBtnDebug")), Qt::LeftButton);
    ASSERT_TRUE(Wait_Debug(editor));
    EXPECT_TRUE(editor.findChild<QTextEdit*>(QStringLiteral("m_pTedReport"))->toPlainText().contains(
        QStringLiteral("Samples processed: 10")));
    EXPECT_TRUE(editor.grab().save(QStringLiteral("DravikScriptDebug.png")));
}
} // namespace

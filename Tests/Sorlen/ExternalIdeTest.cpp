// The outside editor launcher: argument building, settings read from a property group and followed as they
// change, the folder search in temporary trees, and launches of a small script that records its arguments.
#include <gtest/gtest.h>

#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ExternalIde.h"
#include "Property.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace
{

namespace fs = std::filesystem;

void Touch(const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "int main() {}\n";
}

// The plug-in's property group with the four settings, as the configuration template makes them.
class CSettings
{
public:
    // Builds a top-level property group holding the three text settings and the recursion choice
    // at the paths the launcher reads; `recursive` is an item index, so 0 selects "Disable" and 1
    // selects "Enable".
    CSettings(const std::string& ide, const std::string& arguments, const std::string& folders, int recursive)
    {
        // The null parent makes the group a root node; the reference written to m_pGroup is the
        // one the destructor releases.
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pGroup);
        Set_Text("External IDE/IDE Path", ide.c_str());
        Set_Text("External IDE/Console arguments", arguments.c_str());
        Set_Text("External IDE/Source files locations", folders.c_str());
        // The enum's items are added in the order of their values, so an index passed to
        // Set_Current_Index equals the value it selects.
        CProperty* flag = nullptr;
        CProperty::Create(m_pGroup, CProperty::eEnum, "External IDE/Recursive search", flag);
        flag->Add_Item("Disable", 0);
        flag->Add_Item("Enable", 1);
        flag->Set_Current_Index(recursive);
        // Only the local reference is dropped here; Change_Recursive later reaches the same node
        // again by its path through Get_SubItem.
        flag->Release();
    }
    ~CSettings() { m_pGroup->Release(); }
    // Copying is deleted so that no two objects release the same group in their destructors.
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    // Hands out the group without adding a reference, so the launcher must not outlive this
    // object.
    CProperty* Group() const { return m_pGroup; }

    // Through the setter, as the property dialog changes a value.
    void Change(const char* path, const char* text)
    {
        CProperty* node = nullptr;
        // ASSERT_TRUE in a void member ends only this call, not the test, so a wrong path skips
        // the change and the next expectation reports it.
        ASSERT_TRUE(m_pGroup->Get_SubItem(path, node));
        // The value is set on the existing node, as the property dialog does, and the test checks
        // the launcher right after, with no call to Update between.
        node->Set_Value(text);
        node->Release();
    }

    void Change_Recursive(int index)
    {
        CProperty* node = nullptr;
        ASSERT_TRUE(m_pGroup->Get_SubItem("External IDE/Recursive search", node));
        // Index 1 turns recursion on, which makes the launcher rebuild its folder list at once.
        node->Set_Current_Index(index);
        node->Release();
    }

private:
    void Set_Text(const char* path, const char* text)
    {
        CProperty* node = nullptr;
        // The path separated by "/" places the text node inside the "External IDE" part of the
        // group.
        CProperty::Create(m_pGroup, CProperty::eText, path, node);
        node->Set_Value(text);
        node->Release();
    }

    CProperty* m_pGroup = nullptr;
};

TEST(ExternalIde, ArgumentsAreSplitThenFilled)
{
    struct sCase
    {
        const char*              pPattern;
        const char*              pFile;
        unsigned                 uLine;
        std::vector<const char*> cArguments;
    };
    const sCase cases[] = {
        {"_FILE_;-n_LINE_", "/src/a.cpp", 42, {"/src/a.cpp", "-n42"}},
        {"_file_ +_Line_", "/src/a.cpp", 7, {"/src/a.cpp +7"}},
        {"-a;;_FILE_", "/src/a.cpp", 1, {"-a", "", "/src/a.cpp"}},
        {"", "/src/a.cpp", 1, {""}},
        {"_FILE_;-n_LINE_", "/src/x;y.cpp", 3, {"/src/x;y.cpp", "-n3"}},
        {"_FILE_:_LINE_", "/src/_line_/_FILE_.cpp", 65535, {"/src/_line_/_FILE_.cpp:65535"}},
        {"__FILE__", "/a b/$(touch x).cpp", 2, {"_/a b/$(touch x).cpp_"}},
        {"_FILE;LINE_", "/a", 2, {"_FILE", "LINE_"}},
    };
    for (const sCase& c : cases)
    {
        QStringList expected;
        for (const char* argument : c.cArguments)
        {
            expected.append(QString::fromUtf8(argument));
        }
        // The pattern is printed with any mismatch, because the loop reuses one expectation for
        // every case.
        EXPECT_EQ(expected, CExternalIde::Build_Arguments(c.pPattern, c.pFile, c.uLine)) << c.pPattern;
    }
}

TEST(ExternalIde, FolderListsKeepTheirEmptyParts)
{
    struct sCase
    {
        const char*              pText;
        std::vector<std::string> cFolders;
    };
    // Only an empty part after the last ";" is dropped. "a;b;" gives two folders, yet ";" gives
    // one empty folder, and "" gives none.
    const sCase cases[] = {
        {"a;;b", {"a", "", "b"}},
        {"a;b;", {"a", "b"}},
        {"", {}},
        {";", {""}},
        {"C:/MySources;D:/MyProject", {"C:/MySources", "D:/MyProject"}},
    };
    for (const sCase& c : cases)
    {
        CExternalIde ide;
        // ParsDirs answers 1 even for empty text; the 0 turns recursion off, so the list holds
        // exactly the parts of the text.
        EXPECT_EQ(1, ide.ParsDirs(c.pText, 0));
        EXPECT_EQ(c.cFolders, ide.Get_Folders()) << c.pText;
    }
}

TEST(ExternalIde, UpdateReadsTheSettingsAndFollowsTheirChanges)
{
    CTempFolder folder;
    CSettings settings("/usr/bin/editor", "_FILE_;-n_LINE_", folder.Path(), 0);
    CExternalIde ide;
    EXPECT_FALSE(ide.Is_Ready());
    EXPECT_FALSE(ide.Get_Error().isEmpty()) << "a launcher that is not ready says why";
    // A null group is refused with 0 and leaves the launcher not ready.
    EXPECT_EQ(0, ide.Update(nullptr, 1));
    EXPECT_FALSE(ide.Is_Ready());
    // ASSERT, because every later check reads values that only a successful Update fills in.
    ASSERT_EQ(1, ide.Update(settings.Group(), 1));
    EXPECT_TRUE(ide.Is_Ready());
    EXPECT_TRUE(ide.Get_Error().isEmpty());
    EXPECT_EQ(QString("/usr/bin/editor"), ide.Get_Ide_Path());
    EXPECT_EQ(QString("_FILE_;-n_LINE_"), ide.Get_Pattern());
    // With recursion off, the folder list is the configured text as it stands.
    EXPECT_EQ(std::vector<std::string>{folder.Path()}, ide.Get_Folders());

    // Each change reaches the launcher at once, letter case included.
    settings.Change("External IDE/Console arguments", "_file_;-N_line_");
    EXPECT_EQ(QString("_file_;-N_line_"), ide.Get_Pattern());
    settings.Change("External IDE/IDE Path", "/opt/ide");
    EXPECT_EQ(QString("/opt/ide"), ide.Get_Ide_Path());
    // The subfolder is made before recursion is turned on, so the rebuild triggered by the change
    // can list it.
    Touch(folder / "sub/a.cpp");
    settings.Change_Recursive(1);
    // A recursive listing puts the configured folder first, followed by its subfolder.
    EXPECT_EQ(std::vector<std::string>({folder.Path(), folder / "sub"}), ide.Get_Folders());
    settings.Change("External IDE/Source files locations", "x;;y");
    // New folder text replaces the expanded list, keeping its inner empty part, even while
    // recursion stays on.
    EXPECT_EQ(std::vector<std::string>({"x", "", "y"}), ide.Get_Folders());
}

TEST(ExternalIde, SourceIsSearchedAsRecordedThenInTheFolders)
{
    CTempFolder tree;
    Touch(tree / "recorded/a.cpp");
    Touch(tree / "first/a.cpp");
    Touch(tree / "second/b.cpp");
    Touch(tree / "second/x.cpp");
    Touch(tree / "top/one/c.cpp");
    Touch(tree / "top/one/two/d.cpp");
    Touch(tree / "elsewhere/e.cpp");
    // The link leads from top into a folder outside it; the e.cpp case shows that the search does
    // not follow it.
    fs::create_directory_symlink(tree / "elsewhere", tree / "top/link");
    // A folder named like a source file is never taken as a match.
    fs::create_directories(tree / "second/dir.cpp");
    // A socket is no source file, though its mode has the bit a regular file has.
    const std::string socketPath = tree / "second/sock.cpp";
    // Binding creates a socket node at socketPath in the file system; fd stays open until the
    // cases have run.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

    struct sCase
    {
        std::string sFolders;
        int         iRecursive;
        const char* pPath;
        const char* pName;
        std::string sFound;
    };
    // "first" comes before "second", so a name present in both would be taken from "first".
    const std::string folders = tree / "first" + ";" + tree / "second";
    const std::string recorded = tree / "recorded/a.cpp";
    // A recorded path that exists is returned as it is. Otherwise the name is looked up in each
    // folder in turn, and only regular files count. A null name finds nothing, even when the file
    // exists. A name that climbs out of a folder with ".." is not followed. Recursion under top
    // reaches c.cpp one level down, but not d.cpp two levels down nor e.cpp behind the link.
    const sCase cases[] = {
        {folders, 0, recorded.c_str(), "a.cpp", recorded},
        {folders, 0, "/nowhere/a.cpp", "a.cpp", tree / "first/a.cpp"},
        {folders, 0, nullptr, "b.cpp", tree / "second/b.cpp"},
        {folders, 0, "/nowhere/c.cpp", "c.cpp", ""},
        {folders, 0, "/nowhere/dir.cpp", "dir.cpp", ""},
        {folders, 0, "/nowhere/sock.cpp", "sock.cpp", ""},
        {folders, 0, "/nowhere/a.cpp", nullptr, ""},
        {tree / "second/dir.cpp", 0, "/nowhere/x.cpp", "../x.cpp", ""},
        {tree / "second/dir.cpp", 0, "/nowhere/x.cpp", "..", ""},
        {tree / "second", 0, "/nowhere/x.cpp", "dir.cpp/../x.cpp", ""},
        {tree / "top", 1, "/nowhere/c.cpp", "c.cpp", tree / "top/one/c.cpp"},
        {tree / "top", 1, "/nowhere/d.cpp", "d.cpp", ""},
        {tree / "top", 1, "/nowhere/e.cpp", "e.cpp", ""},
        {tree / "top", 0, "/nowhere/c.cpp", "c.cpp", ""},
    };
    for (const sCase& c : cases)
    {
        CExternalIde ide;
        // The return value is not checked here, since ParsDirs was shown to answer 1 above.
        ide.ParsDirs(c.sFolders, static_cast<unsigned>(c.iRecursive));
        CExternalIde::sSource source;
        source.pFilePath = c.pPath;
        source.pFileName = c.pName;
        EXPECT_EQ(QString::fromStdString(c.sFound), ide.Find_Source(source))
            << c.sFolders << " " << (c.pName ? c.pName : "(null)");
    }
    close(fd);

    // A relative path that is found is handed on as an absolute one.
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    // From here on, relative paths resolve against tree; the previous folder is restored at the
    // end so that later tests see it again.
    ASSERT_EQ(0, chdir(tree.Path().c_str()));
    CExternalIde ide;
    // A relative folder name: the b.cpp found through it is expected as an absolute path.
    ide.ParsDirs("second", 0);
    CExternalIde::sSource source;
    source.pFilePath = "recorded/a.cpp";
    source.pFileName = "b.cpp";
    EXPECT_EQ(QString::fromStdString(recorded), ide.Find_Source(source));
    source.pFilePath = nullptr;
    EXPECT_EQ(QString::fromStdString(tree / "second/b.cpp"), ide.Find_Source(source));
    ASSERT_EQ(0, chdir(previous));
}

// A program that writes its arguments, each ended by a NUL, into a file beside itself.
class CRecordingIde
{
public:
    // The script's folder holds a blank and its name holds ";", so the launch must pass the
    // program path as a single unit.
    explicit CRecordingIde(const CTempFolder& folder)
        : m_sScript(folder / "ide dir/record;ide.sh")
        , m_sOutput(folder / "ide dir/args")
    {
        fs::create_directories(folder / "ide dir");
        std::ofstream script(m_sScript);
        // Each argument is printed ending in a NUL into a ".tmp" file, which is then moved over
        // the output. The output file therefore only appears once it is complete, and Arguments
        // never reads a partial list.
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << m_sOutput << ".tmp\"\nmv \"" << m_sOutput << ".tmp\" \""
               << m_sOutput << "\"\n";
        script.close();
        // Mode 0700 lets the owner execute the script.
        chmod(m_sScript.c_str(), 0700);
    }

    const std::string& Script() const { return m_sScript; }

    // The arguments of the next run, once it has written them.
    std::vector<std::string> Arguments()
    {
        std::vector<std::string> arguments;
        // When nothing appears within the 30000 limit, an empty list comes back, and the caller's
        // comparison fails with it.
        if (!Wait_For([this] { return fs::exists(m_sOutput); }, 30000))
        {
            return arguments;
        }
        std::ifstream file(m_sOutput, std::ios::binary);
        std::string argument;
        // Splitting on NUL matches the script's format; the last argument also ends in a NUL, so
        // no empty entry follows it.
        while (std::getline(file, argument, '\0'))
        {
            arguments.push_back(argument);
        }
        // Removing the file makes the next call wait for the next launch rather than read this one
        // again.
        fs::remove(m_sOutput);
        return arguments;
    }

private:
    std::string m_sScript;
    std::string m_sOutput;
};

TEST(ExternalIde, LaunchStartsTheProgramAtTheLine)
{
    CTempFolder tree;
    CRecordingIde program(tree);
    // The name holds blanks, ";", a "$(...)" command and a lowercase placeholder; the launch must
    // keep it as one argument, must not run the command, and must not fill the placeholder.
    const std::string odd = tree / "src/a b;$(touch pwned)_line_.cpp";
    Touch(odd);
    Touch(tree / "src/plain.cpp");
    CSettings settings(program.Script(), "_FILE_;-n_LINE_", tree / "src", 0);
    CExternalIde* ide = CExternalIde::Bind(settings.Group());
    ASSERT_EQ(ide, CExternalIde::Get());
    ASSERT_TRUE(ide->Is_Ready());

    QWidget viewer;
    // No answers are given, because no message box may appear; the last line of the test checks
    // that none was shown.
    CModalAnswerer answerer({});
    CExternalIde::sSource source;
    // The recorded path does not exist, so the file is found by its name in tree/src.
    source.pFilePath = "/build/machine/src/plain.cpp";
    source.pFileName = "plain.cpp";
    source.wLine = 42;
    CExternalIde::Open_Source(&viewer, settings.Group(), &source);
    EXPECT_EQ(std::vector<std::string>({tree / "src/plain.cpp", "-n42"}), program.Arguments());

    // A path holding blanks, ";", "$(...)" and a placeholder is one argument and nothing in it is run.
    source.pFilePath = odd.c_str();
    source.wLine = 65535;
    CExternalIde::Open_Source(&viewer, settings.Group(), &source);
    EXPECT_EQ(std::vector<std::string>({odd, "-n65535"}), program.Arguments());
    // Both the source folder and the current folder are checked for the file the command would
    // have created.
    EXPECT_FALSE(fs::exists(tree / "src/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // A changed pattern is used by the next launch.
    settings.Change("External IDE/Console arguments", "--line;_LINE_;--;_FILE_");
    source.pFilePath = nullptr;
    source.pFileName = "plain.cpp";
    source.wLine = 7;
    CExternalIde::Open_Source(&viewer, settings.Group(), &source);
    // The pattern changed only through the property, and the next launch already uses its new
    // order.
    EXPECT_EQ(std::vector<std::string>({"--line", "7", "--", tree / "src/plain.cpp"}), program.Arguments());
    EXPECT_TRUE(answerer.Texts().isEmpty());
}

TEST(ExternalIde, LaunchProblemsAreExplained)
{
    CTempFolder tree;
    Touch(tree / "src/plain.cpp");
    CSettings settings(tree / "no such program", "_FILE_", tree / "src", 0);
    CExternalIde::Bind(settings.Group());
    // The hint shown after a launch problem, given as the second message box.
    const QString later = QString("To update IDE settings later please use Zelmar server main menu:\n"
                                  "<Settings>\\Properties\\Viewer: K3 Trace\\External IDE");
    QWidget viewer;
    CExternalIde::sSource source;
    source.pFilePath = "/elsewhere/plain.cpp";
    source.pFileName = "plain.cpp";
    source.wLine = 3;

    {
        CModalAnswerer answerer({QMessageBox::Ok});
        // A null source is answered with a message box alone; nothing is launched.
        CExternalIde::Open_Source(&viewer, settings.Group(), nullptr);
        EXPECT_EQ(QStringList{"Item isn't selected!"}, answerer.Texts());
    }
    {
        // A program that cannot start is reported, naming it, and the settings are offered.
        CModalAnswerer answerer({QMessageBox::No, QMessageBox::Ok});
        CExternalIde::Open_Source(&viewer, settings.Group(), &source);
        ASSERT_EQ(2, answerer.Texts().size());
        EXPECT_TRUE(answerer.Texts()[0].startsWith("Can't open source file using external IDE: "));
        EXPECT_TRUE(answerer.Texts()[0].contains(QString::fromStdString(tree / "no such program")));
        EXPECT_TRUE(answerer.Texts()[0].endsWith("\nDo you want to open settings page?"));
        EXPECT_EQ(later, answerer.Texts()[1]);
    }
    {
        // Not found; Yes opens the settings page over the plug-in's group.
        source.pFileName = "missing.cpp";
        // Yes opens the properties dialog, which the callback rejects right away. The message
        // quotes the recorded path, not the file name.
        CModalAnswerer answerer({QMessageBox::Yes}, [](QDialog* dialog) { dialog->reject(); });
        CExternalIde::Open_Source(&viewer, settings.Group(), &source);
        EXPECT_EQ(QStringList{"Can't open IDE, source file not found: /elsewhere/plain.cpp\n"
                              "Do you want to open settings page?"},
                  answerer.Texts());
        EXPECT_EQ(QStringList{"Trace viewer properties"}, answerer.Dialogs());
    }
    {
        // Clearing the program path makes the launch fail with an error that names the "IDE Path"
        // setting.
        settings.Change("External IDE/IDE Path", "");
        source.pFileName = "plain.cpp";
        CModalAnswerer answerer({QMessageBox::No, QMessageBox::Ok});
        CExternalIde::Open_Source(&viewer, settings.Group(), &source);
        ASSERT_EQ(2, answerer.Texts().size());
        EXPECT_TRUE(answerer.Texts()[0].startsWith("Can't open source file using external IDE: "));
        EXPECT_TRUE(answerer.Texts()[0].contains("IDE Path"));
    }
}

} // namespace

TEST(ExternalIde, LastViewerTakesTheLauncherAndItsSettingsAlong)
{
    // The settings are nodes of the server's configuration, released before the library is unloaded at exit: a
    // launcher kept until then would hand references back to a document that is already gone.
    CTempFolder folder;
    CSettings settings("/usr/bin/editor", "_FILE_", folder.Path(), 0);
    // Each object stands for a viewer; Bind ties the launcher's life to the objects bound to it.
    auto* first = new QObject();
    auto* second = new QObject();
    ASSERT_NE(nullptr, CExternalIde::Bind(settings.Group(), first));
    ASSERT_NE(nullptr, CExternalIde::Bind(settings.Group(), second));

    // One bound object remains, so the launcher and its link to the settings stay alive.
    delete first;
    ASSERT_NE(nullptr, CExternalIde::Get()) << "a viewer still uses the launcher";
    settings.Change("External IDE/IDE Path", "/opt/ide");
    EXPECT_EQ(QString("/opt/ide"), CExternalIde::Get()->Get_Ide_Path());

    // Deleting the last bound object destroys the launcher, and Get then answers null.
    delete second;
    EXPECT_EQ(nullptr, CExternalIde::Get());
    // No setting calls the deleted launcher any more.
    settings.Change("External IDE/IDE Path", "/opt/other");

    // A later viewer gets a fresh launcher that reads the current settings.
    QObject third;
    // A new launcher reads the settings as they are now, including the change made while no
    // launcher existed.
    CExternalIde* ide = CExternalIde::Bind(settings.Group(), &third);
    ASSERT_NE(nullptr, ide);
    EXPECT_EQ(QString("/opt/other"), ide->Get_Ide_Path());
}

// The program entry's decisions as plain functions: the command line, the configuration and dump places under a
// home folder, the user folder's creation and the pruning of crash dumps. Nothing here touches the real home.
#include <QDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Startup.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;

namespace
{
// Writes one byte, so the path exists as a regular, non-empty file. The stream is a temporary that
// closes at the end of the statement, so the file is complete before the next line runs.
void Touch(const std::string& path)
{
    std::ofstream(path) << "x";
}

// Lists the folder's direct entries, files and sub-folders alike, without going deeper. The names
// are sorted so that a comparison with an expected list does not depend on the order the directory
// returns them in.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

TEST(Startup, CommandLineSetsWaitConfigurationAndExistingFiles)
{
    CTempFolder temp;
    const std::string file = temp / "stream.k3t";
    const std::string other = temp / "other.k3t";
    const std::string config = temp / "my.xml";
    const std::string later = temp / "later.xml";
    // Only these four files exist; none.xml and missing.k3t are never made, so they stand for
    // missing paths.
    for (const std::string& path : {file, other, config, later}) {
        Touch(path);
    }
    // A path that exists but is no regular file, to be rejected both as a configuration and as a
    // file argument.
    fs::create_directory(temp / "folder");
    const QString q = QString::fromStdString(temp.Path());

    struct Case
    {
        const char* what;
        QStringList arguments;
        bool wait;
        std::string config;
        QStringList files;
    };
    // In the cfg cases the result is the last valid one. my.xml then later.xml gives later.xml.
    // my.xml, a missing file and then a folder keeps my.xml. Files keep their given order:
    // other.k3t, then stream.k3t.
    const Case cases[] = {
        {"nothing", {}, false, "", {}},
        {"wait in any case", {"/WAIT", "/Wait"}, true, "", {}},
        {"wait only as a whole word", {"/waitx"}, false, "", {}},
        {"configuration file", {"/CFG:" + q + "/my.xml"}, false, config, {}},
        {"a later valid one wins", {"/cfg:" + q + "/my.xml", "/cfg:" + q + "/later.xml"}, false, later, {}},
        {"a missing or folder one is ignored",
         {"/cfg:" + q + "/my.xml", "/cfg:" + q + "/none.xml", "/cfg:" + q + "/folder"}, false, config, {}},
        {"files in order, missing ones and folders left out",
         {q + "/other.k3t", q + "/missing.k3t", q + "/folder", q + "/stream.k3t"}, false, "",
         {q + "/other.k3t", q + "/stream.k3t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Startup::stCommandLine line = Startup::Parse_Arguments(c.arguments);
        EXPECT_EQ(c.wait, line.wait);
        EXPECT_EQ(c.config, line.config);
        EXPECT_EQ(c.files, line.files);
    }
}

TEST(Startup, RelativeFileArgumentsBecomeAbsolute)
{
    CTempFolder temp;
    Touch(temp / "stream.k3t");
    // Relative arguments resolve against the working folder, so it is switched to the temporary
    // one. It is restored before any check, so a failing expectation cannot leave the process in a
    // folder that is removed at the end of the test.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(temp.Path())));
    const Startup::stCommandLine line = Startup::Parse_Arguments({"stream.k3t", "/cfg:stream.k3t"});
    QDir::setCurrent(saved);
    // canonical resolves any links in the temporary path, so the expected file path matches the
    // fully resolved absolute path.
    EXPECT_EQ(QStringList{QString::fromStdString(fs::canonical(temp / "stream.k3t").string())}, line.files);
    // A relative configuration path stays relative to the working folder.
    EXPECT_EQ("stream.k3t", line.config);
}

TEST(Startup, ConfigurationAndDumpPlacesFollowThePortableFlagAndTheHome)
{
    struct Case
    {
        bool portable;
        const char* home;
        const char* config;
        const char* dumps;
    };
    // The program folder is joined as given, so "/opt/z//" plus "/Zelmar.xml" keeps its three
    // slashes. Without the portable flag the places sit under home + "/Zelmar/". An empty home
    // gives a path from the root.
    const Case cases[] = {
        {true, "/home/u", "/opt/z///Zelmar.xml", "/opt/z///CrashDumps/"},
        {false, "/home/u", "/home/u/Zelmar/Zelmar.xml", "/home/u/Zelmar/CrashDumps/"},
        {false, "", "/Zelmar/Zelmar.xml", "/Zelmar/CrashDumps/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(c.config, Startup::Config_Path("/opt/z//", c.portable, c.home));
        EXPECT_EQ(c.dumps, Startup::Dump_Folder("/opt/z//", c.portable, c.home));
    }
    EXPECT_EQ("/home/u/Zelmar/", Startup::User_Folder("/home/u"));
}

TEST(Startup, PortableOnlyWithARegularConfigurationFileBesideTheProgram)
{
    CTempFolder temp;
    const std::string folder = temp.Path() + "/";
    // Nothing named Zelmar.xml exists yet. The folder is passed with its trailing slash.
    EXPECT_FALSE(Startup::Is_Portable(folder));
    // A directory with the configuration's name must not count as portable.
    fs::create_directory(temp / "Zelmar.xml");
    EXPECT_FALSE(Startup::Is_Portable(folder));
    fs::remove(temp / "Zelmar.xml");
    Touch(temp / "Zelmar.xml");
    EXPECT_TRUE(Startup::Is_Portable(folder));
}

TEST(Startup, UserFolderIsMadePrivateAndAnExistingOneIsLeftAlone)
{
    CTempFolder temp;
    const std::string made = temp / "home/deeper/Zelmar/";
    Startup::Make_User_Folder(made);
    struct stat info{};
    ASSERT_EQ(0, stat(made.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 0777 compares only the permission bits and leaves out the type bits.
    EXPECT_EQ(0700u, info.st_mode & 0777u);

    const std::string existing = temp / "existing/Zelmar/";
    fs::create_directories(existing);
    // The mode is set explicitly, so the umask does not decide the starting value that must
    // survive.
    chmod(existing.c_str(), 0755);
    Startup::Make_User_Folder(existing);
    ASSERT_EQ(0, stat(existing.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 0777u);
}

TEST(Startup, PruningKeepsTheFiveHighestDumpNames)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> remaining;
    };
    // Only .dsc names count, upper case included. Seven dumps a..g lose a and b. Eight with A.DSC
    // lose a, A and b, since A sorts with a. With b.txt there are six dumps, so only a goes.
    const Case cases[] = {
        {"five stay", {"a.dsc", "b.dsc", "c.dsc", "d.dsc", "e.dsc"}, {"a.dsc", "b.dsc", "c.dsc", "d.dsc", "e.dsc"}},
        {"seven", {"a.dsc", "b.dsc", "c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"},
         {"c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"}},
        {"upper case sorts with lower case",
         {"a.dsc", "A.DSC", "b.dsc", "c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"},
         {"c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"}},
        {"other files are not counted", {"a.dsc", "b.txt", "c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"},
         {"b.txt", "c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so no dump left by an earlier case is counted.
        CTempFolder temp;
        for (const std::string& name : c.files) {
            Touch(temp / name);
        }
        // Sub-folders are not searched.
        fs::create_directory(temp / "sub");
        // "0" sorts below every letter, so this dump would be the first to go if sub-folders were
        // searched.
        Touch(temp / "sub/0.dsc");
        Startup::Prune_Dumps(temp.Path() + "/");
        // Names also lists the sub-folder, so it is added to the expected entries.
        std::vector<std::string> expected = c.remaining;
        expected.push_back("sub");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Names(temp.Path()));
        EXPECT_TRUE(fs::exists(temp / "sub/0.dsc"));
    }
    // A missing folder is no error.
    Startup::Prune_Dumps("/nonexistent/zelmar/CrashDumps/");
}

// The real zelmar program started in temporary program folders: configuration choice and preparation, the start-up
// boxes and exit codes, and crash-dump pruning. The program runs on the offscreen platform with its test-only
// switch, which prints every box it opens and closes it, and closes the main window once the event loop runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>
#include <set>
#include <sys/stat.h>

#include "PortSupport.h"
#include "Remote.h"
#include "Support/ProgramFolder/ProgramFolder.h"
#include "Support/PrivateNetwork.h"
#include "Support/WaitFor.h"

#include <thread>

namespace fs = std::filesystem;

namespace
{
// Registered during static initialization, so the environment is set up before any test runs;
// gtest takes ownership of the object.
testing::Environment* const g_pNetwork = testing::AddGlobalTestEnvironment(new CPrivateNetworkEnvironment());

// A file that cannot be opened reads as an empty string.
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void Write_File(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line reads it or starts the program.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A portable program folder with the fixtures a core needs to start, and a private home folder.
struct CProgram
{
    // EXPECT rather than ASSERT, so the folder is still prepared and the test goes on to report
    // its own failures.
    explicit CProgram(bool plugins = true)
    {
        // Every start binds the single-instance port; another holder would turn it into a client.
        EXPECT_TRUE(PortSupport::Port_Free());
        // Without the fixtures the program folder has no plug-ins; the no-plug-ins start case
        // relies on that.
        if (plugins) {
            for (const char* fixture : {"FixProviderA", "FixStorageA", "FixDispatchA", "FixViewerA"}) {
                folder.Add(fixture);
            }
        }
        // The program's user folder is made under this home, so no run touches the real user's
        // files.
        fs::create_directory(Home());
    }

    std::string Home() const { return folder.Root() + "/home"; }
    std::string Portable_Config() const { return folder.Bin() + "/Zelmar.xml"; }

    // Runs the program to its end. With closeOn, the window stays until that file exists.
    CProgramFolder::stRun Start(const std::vector<std::string>& arguments = {}, const std::string& closeOn = "")
    {
        // Leak-sanitizer suppressions are passed to the child process, with the list of applied
        // suppressions kept out of its output.
        const std::string leaks = std::string("suppressions=") + LSAN_SUPPRESSIONS + ":print_suppressions=0";
        // The offscreen platform needs no display. The auto-close switch prints and closes boxes.
        // An empty close-on file leaves the program to close as soon as its event loop runs.
        return folder.Execute(arguments, {{"QT_QPA_PLATFORM", "offscreen"},
                                          {"ZELMAR_TEST_AUTOCLOSE", "1"},
                                          {"ZELMAR_TEST_CLOSE_ON", closeOn},
                                          {"HOME", Home()},
                                          {"LSAN_OPTIONS", leaks}});
    }

    std::string Journal_File() const { return folder.Root() + "/journal.txt"; }

    CProgramFolder folder{ZELMAR_PROGRAM, "zelmar"};
};

// Keeps only the lines the program printed for boxes, with the "BOX " prefix cut off. rfind at
// position 0 tests for a prefix.
std::vector<std::string> Boxes(const CProgramFolder::stRun& run)
{
    std::vector<std::string> boxes;
    for (const std::string& line : run.output) {
        if (line.rfind("BOX ", 0) == 0) {
            boxes.push_back(line.substr(4));
        }
    }
    return boxes;
}

// The built-in template as an older version would have held it: without the settings that versions 18 and 19
// added, with one user value changed and, for version 17, with the shortcut the first upgrade step removes.
std::string Older_Config(int version)
{
    std::string text = Read_File(CONFIG_TEMPLATE);
    // The lazy [\s\S]*? stops at the first </Prop>, so only the "Convert stream time" property is
    // removed and not everything up to the last one.
    text = std::regex_replace(text, std::regex("<Prop Name=\"Convert stream time\"[\\s\\S]*?</Prop>"), "");
    text = std::regex_replace(text, std::regex("Version=\"19\""), "Version=\"" + std::to_string(version) + "\"");
    // Changes the default 256 to 100, a value the user set; the upgrade must keep it.
    text = std::regex_replace(text, std::regex("(Name=\"Maximum count\"[^>]*)Value=\"256\""), "$1Value=\"100\"");
    if (version == 17) {
        // The search for <ShortCuts> starts at the viewer's element, so the action goes into that
        // viewer's list and not into an earlier one.
        const size_t viewer = text.find("Name=\"Viewer: K3 Telemetry\"");
        const size_t shortcuts = text.find("<ShortCuts>", viewer);
        text.insert(shortcuts + strlen("<ShortCuts>"), "<Action ID=\"21\" Keys=\"Ctrl+Shift+Q\"/>");
    }
    return text;
}

// The doubled backslash is the two characters backslash and n, which is how the program prints
// line breaks inside a box line.
const char* const CONFIG_BOX = "Zelmar configuration error: Zelmar server can't find configuration file "
                               "\"Zelmar.xml\" at:\\n * Command line argument\\n * Zelmar folder * User folder";
const char* const PLUGINS_BOX = "Zelmar plugin loading error: Zelmar server isn't capable to load plugins, please "
                                "check working directory";
const char* const LOADING_BOX = "Zelmar loading error: Zelmar server can't open/find configuration file located at:";
} // namespace

TEST(Program, FirstStartWritesTheTemplateIntoAPrivateUserFolder)
{
    CProgram program;
    const auto run = program.Start();
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(Boxes(run).empty());
    const std::string config = program.Home() + "/Zelmar/Zelmar.xml";
    const std::string text = Read_File(config);
    ASSERT_GE(text.size(), 3u);
    // The written configuration starts with a UTF-8 byte-order mark.
    EXPECT_EQ("\xEF\xBB\xBF", text.substr(0, 3));
    EXPECT_NE(std::string::npos, text.find("<Root Version=\"19\""));
    struct stat info{};
    ASSERT_EQ(0, stat((program.Home() + "/Zelmar").c_str(), &info));
    // Only the owner may read, write or enter the user folder.
    EXPECT_EQ(0700u, info.st_mode & 0777u);
    // Not portable: nothing was written beside the program.
    EXPECT_FALSE(fs::exists(program.Portable_Config()));
}

TEST(Program, OlderConfigurationsAreUpgradedOnceKeepingTheUsersValue)
{
    for (int version : {17, 18}) {
        SCOPED_TRACE(version);
        CProgram program;
        Write_File(program.Portable_Config(), Older_Config(version));
        const auto first = program.Start();
        EXPECT_EQ(0, first.status);
        EXPECT_TRUE(Boxes(first).empty());
        const std::string upgraded = Read_File(program.Portable_Config());
        EXPECT_NE(std::string::npos, upgraded.find("<Root Version=\"19\""));
        EXPECT_TRUE(std::regex_search(upgraded, std::regex("Name=\"Maximum count\"[^>]*Value=\"100\"")));
        EXPECT_NE(std::string::npos, upgraded.find("Name=\"Convert stream time\""));
        // Only the configuration itself: no backup was made.
        EXPECT_EQ(2, std::count_if(fs::directory_iterator(program.folder.Bin()), fs::directory_iterator(),
                                   [](const auto& entry) { return entry.path().extension() == ".xml" ||
                                                                  entry.path().filename() == "zelmar"; }));
        // A second start finds nothing to upgrade: the file comes out as the first start left it, but for the
        // window's place, which every close writes.
        const auto second = program.Start();
        EXPECT_EQ(0, second.status);
        // Every close rewrites the <Window .../> element, so it is removed from both texts before
        // they are compared.
        const std::regex window("<Window [^>]*/>");
        EXPECT_EQ(std::regex_replace(upgraded, window, ""),
                  std::regex_replace(Read_File(program.Portable_Config()), window, ""));
    }
}

TEST(Program, UnusableConfigurationIsKeptAsABackupAndTheUserIsTold)
{
    CProgram program;
    const std::string broken = "<Root Version=\"19\"><Core></Root>";
    Write_File(program.Portable_Config(), broken);
    const auto run = program.Start();
    EXPECT_EQ(0, run.status);
    std::string backup;
    for (const auto& entry : fs::directory_iterator(program.folder.Bin())) {
        const std::string name = entry.path().filename().string();
        // The backup is found by the "Zelmar.xml." prefix alone, because the part after that
        // prefix is not fixed by this test.
        if (name.rfind("Zelmar.xml.", 0) == 0) {
            backup = entry.path().string();
        }
    }
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(broken, Read_File(backup));
    // The portable configuration path is the program folder (with its '/') followed by "/Zelmar.xml".
    backup = program.folder.Bin() + "//" + fs::path(backup).filename().string();
    // A new configuration at the current version now stands in the broken one's place.
    EXPECT_NE(std::string::npos, Read_File(program.Portable_Config()).find("<Root Version=\"19\""));
    const std::vector<std::string> expected = {
        "Zelmar configuration error: The configuration file could not be used and was kept as:\\n" + backup +
        "\\nA new one was made from the built-in template."};
    EXPECT_EQ(expected, Boxes(run));
}

#ifdef OWN_PLUGINS
TEST(Program, SettingsOurPluginsCannotUseAreShownInABoxAndTheStartGoesOn)
{
    // The provider listens on its default port: in a network of the test's own, it meets no other test there.
    std::string why;
    // Skipped rather than failed when no private network can be made, because otherwise the
    // provider's default port could meet other tests.
    if (!Enter_Private_Network(why)) {
        GTEST_SKIP() << "no network of its own here: " << why;
    }
    // No fixtures: the plug-ins under test are copied in instead.
    CProgram program(false);
    const std::string plugins = program.folder.Bin() + "/Plugins";
    fs::create_directories(plugins);
    // OWN_PLUGINS is a colon-separated list of paths. Empty entries are skipped, so "a.so::b.so"
    // copies a.so and b.so. Setting begin past the end of the string stops the loop.
    const std::string files = OWN_PLUGINS;
    for (size_t begin = 0; begin < files.size();) {
        size_t end = files.find(':', begin);
        end = end == std::string::npos ? files.size() : end;
        if (end > begin) {
            const fs::path plugin = files.substr(begin, end - begin);
            fs::copy_file(plugin, plugins + "/" + plugin.filename().string());
        }
        begin = end + 1;
    }
    std::string config = Read_File(CONFIG_TEMPLATE);
    // A non-numeric port is placed right after the provider's opening tag.
    config = std::regex_replace(config, std::regex("(<Element Name=\"Provider: K3 network\"[^>]*>)"),
                                "$1<Prop Name=\"Port\" Desc=\"\" Type=\"Int\" Flags=\"0\" Value=\"nine\" Min=\"0\" "
                                "Max=\"65535\"/>");
    // A relative path replaces the empty Path value of the trace storage, so the box must name the
    // absolute default folder under the private home.
    config = std::regex_replace(config,
                                std::regex("(<Element Name=\"Storage: K3 Trace\"[^>]*>\\s*<Prop Name=\"Path\"[^>]*)"
                                           "Value=\"\""),
                                "$1Value=\"relative/traces\"");
    Write_File(program.Portable_Config(), config);
    const auto run = program.Start();
    EXPECT_EQ(0, run.status);
    const std::string default_root = program.Home() + "/.local/share/Zelmar/Traces";
    const std::vector<std::string> expected = {
        "Zelmar settings error: Some settings of the plug-ins cannot be used; their defaults are used instead:"
        "\\n * Storage: K3 Trace: the \"Path\" setting cannot be used (the storage folder \"relative/traces\" is "
        "not an absolute path); streams are stored in \"" + default_root + "\" instead"
        "\\n * Provider: K3 network: the \"Port\" setting \"nine\" is not a number from 1 to 65535; the default port "
        "9009 is used instead"};
    EXPECT_EQ(expected, Boxes(run));
}
#endif

TEST(Program, StartsThatCannotGoOnShowTheirBoxAndExitCode)
{
    struct Case
    {
        const char* what;
        bool plugins;
        int status;
        const char* box;
    };
    // Status 1 means the configuration was not found; status 4 covers a configuration that could
    // not be loaded and plug-ins that could not be loaded.
    const Case cases[] = {
        {"configuration place is a folder", true, 1, CONFIG_BOX},
        {"malformed configuration given on the command line", true, 4, LOADING_BOX},
        {"no plug-ins", false, 4, PLUGINS_BOX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CProgram program(c.plugins);
        std::vector<std::string> arguments;
        const std::string given = program.folder.Root() + "/given.xml";
        const std::string malformed = "<Root Version=\"19\"><Core>";
        if (c.status == 1) {
            // A folder at the user configuration path cannot be read as a file. There is no
            // portable configuration, so the start fails with status 1.
            fs::create_directories(program.Home() + "/Zelmar/Zelmar.xml");
        } else if (c.plugins) {
            Write_File(given, malformed);
            arguments.push_back("/cfg:" + given);
        }
        const auto run = program.Start(arguments);
        EXPECT_EQ(c.status, run.status);
        const auto boxes = Boxes(run);
        ASSERT_EQ(1u, boxes.size());
        // Compared as a prefix, because the loading box goes on with the file's path after
        // "located at:".
        EXPECT_EQ(0u, boxes[0].rfind(c.box, 0)) << boxes[0];
        if (!arguments.empty()) {
            // A file named on the command line is never checked, rewritten or deleted.
            EXPECT_EQ(malformed, Read_File(given));
        }
    }
}

TEST(Program, CrashDumpFolderKeepsTheFiveHighestNames)
{
    CProgram program;
    Write_File(program.Portable_Config(), Read_File(CONFIG_TEMPLATE));
    const std::string dumps = program.folder.Bin() + "/CrashDumps";
    fs::create_directory(dumps);
    // "a.dsc" and "A.DSC" are both present. Byte order ranks "A.DSC" lowest, so both are pruned
    // with "b.dsc", leaving the five highest names.
    for (const char* name : {"a.dsc", "A.DSC", "b.dsc", "c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"}) {
        Write_File(dumps + "/" + name, "dump");
    }
    const auto run = program.Start();
    EXPECT_EQ(0, run.status);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dumps)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"c.dsc", "d.dsc", "e.dsc", "f.dsc", "g.dsc"}), names);
}

namespace
{
// The names of the defined global symbols in an ELF64 file's dynamic symbol table.
std::set<std::string> Exported(const std::string& path)
{
    const std::string file = Read_File(path);
    std::set<std::string> names;
    // A file too short for an ELF header has no symbols.
    if (file.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    // The section header table starts at e_shoff and holds e_shnum entries.
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        // The sh_link of a dynamic symbol section names the section holding its string table;
        // st_name is an offset into that table.
        const char* strings = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        // The entry count is the section size divided by the entry size.
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            const unsigned char binding = ELF64_ST_BIND(symbols[k].st_info);
            // Undefined symbols are imports and local ones are not visible, so only defined global
            // and weak symbols count as exported.
            if (symbols[k].st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
                names.insert(strings + symbols[k].st_name);
            }
        }
    }
    return names;
}
} // namespace

TEST(Program, ExportsOnlyTheDocumentAndK3EntryPoints)
{
    std::set<std::string> named;
    for (const std::string& name : Exported(ZELMAR_PROGRAM)) {
        // C++ definitions that the shared libraries the program uses must share stay visible to them, and so do
        // the linker's own markers; every other name is an entry point.
        const bool vague = name.rfind("_Z", 0) == 0;
        const bool marker = name == "_edata" || name == "_end" || name == "__bss_start" || name == "_IO_stdin_used" ||
                            name == "__data_start" || name == "data_start" || name == "_start";
        if (!vague && !marker) {
            named.insert(name);
        }
    }
    // Each entry point must be exported.
    for (const char* required : {"IBDoc_Create", "IBDoc_Load", "IBDoc_Load_Buffer", "K3_Create_Client",
                                 "K3_Get_Shared_Trace"}) {
        EXPECT_EQ(1u, named.count(required)) << required;
    }
    // Whatever else is left must carry one of the two entry-point prefixes.
    for (const std::string& name : named) {
        EXPECT_TRUE(name.rfind("IBDoc_", 0) == 0 || name.rfind("K3_", 0) == 0) << name;
    }
}

// -----------------------------------------------------------------------------------------------------------------
// Single running instance

namespace
{
// True once an instance answers a ping on the port.
bool Instance_Answers()
{
    // A socket on a port of its own pings the default instance port. Waiting 200 ms for the reply
    // keeps each try short inside Wait_For's polling.
    PortSupport::CSocket socket;
    PortSupport::tBytes answer;
    return socket.Send(PortSupport::Packet(Remote::ePing)) && socket.Receive(answer, 200) &&
           PortSupport::Ack_Status(answer) == 0;
}

// Returns each journal line that starts with the prefix, with the prefix removed, in file order.
std::vector<std::string> Journal_Lines(const std::string& path, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(Read_File(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

// A running first instance on its own thread; it closes when the object ends.
class CRunning
{
public:
    explicit CRunning(CProgram& program, const std::vector<std::string>& arguments = {})
        : m_sClose(program.folder.Root() + "/close-now")
    {
        // arguments is captured by copy because callers pass temporaries. program is captured by
        // reference, so it must outlive this object; each test declares it first.
        m_cThread = std::thread([this, &program, arguments] { m_cRun = program.Start(arguments, m_sClose); });
    }
    ~CRunning() { Stop(); }

    // Writing the close file lets the program end, and joining makes m_cRun safe to read. A second
    // call finds the thread joined and returns the stored result again.
    CProgramFolder::stRun Stop()
    {
        if (m_cThread.joinable()) {
            std::ofstream(m_sClose) << "close";
            m_cThread.join();
        }
        return m_cRun;
    }

private:
    std::string m_sClose;
    CProgramFolder::stRun m_cRun;
    // The destructor's Stop joins the thread before this member is destroyed; destroying a
    // joinable thread would terminate the test program.
    std::thread m_cThread;
};

// Holds the port without ever answering, for a while or until the object ends.
class CSilentHolder
{
public:
    // The socket binds the instance port and never reads it, so pings there go unanswered.
    explicit CSilentHolder(int releaseAfterMs = -1) : m_pSocket(new PortSupport::CSocket(Remote::PORT))
    {
        // A negative delay keeps the port until the holder ends. Otherwise a thread closes the
        // socket after the delay, freeing the port while the test runs.
        if (releaseAfterMs >= 0) {
            m_cThread = std::thread([this, releaseAfterMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
                m_pSocket.reset();
            });
        }
    }
    // Joins the release thread first; the socket, if still open, is closed after that when its
    // member is destroyed.
    ~CSilentHolder()
    {
        if (m_cThread.joinable()) {
            m_cThread.join();
        }
    }
    bool Valid() const { return m_pSocket && m_pSocket->Valid(); }

private:
    std::unique_ptr<PortSupport::CSocket> m_pSocket;
    std::thread m_cThread;
};

// Sixty seconds for a program start and its reaction.
constexpr int64_t START_DEADLINE_MS = 60000;
} // namespace

TEST(Program, ASecondStartHandsItsFilesOverAndEnds)
{
    CProgram first;
    CProgram second;
    // The files lie in the second program's work folder, which the first instance never uses.
    for (const char* name : {"open-FixStorageA-b.k3t", "open-FixStorageA-a.k3t"}) {
        Write_File(second.folder.Work() + "/" + name, "stored");
    }
    CRunning running(first);
    ASSERT_TRUE(Wait_For(Instance_Answers, START_DEADLINE_MS)) << "the first instance never answered";

    // Relative names are given. The first instance's journal shows them with the second's work
    // folder in front, so the handed-over names are absolute.
    const auto run = second.Start({"open-FixStorageA-b.k3t", "open-FixStorageA-a.k3t"});
    // Status 2 is how a start that handed its files over ends.
    EXPECT_EQ(2, run.status);
    // No core was made by the second start.
    EXPECT_TRUE(run.journal.empty());

    const std::string work = second.folder.Work() + "/";
    // The expected order has a before b, the reverse of the command line.
    const std::vector<std::string> expected = {work + "open-FixStorageA-a.k3t", work + "open-FixStorageA-b.k3t"};
    // The instance opens the files on its own time, so the test waits for both journal lines
    // before closing it.
    EXPECT_TRUE(Wait_For(
        [&] { return Journal_Lines(first.Journal_File(), "FixStorageA Open_Storage ").size() == 2; },
        START_DEADLINE_MS));
    const auto ended = running.Stop();
    EXPECT_EQ(0, ended.status);
    EXPECT_EQ(expected, Journal_Lines(first.Journal_File(), "FixStorageA Open_Storage "));
}

TEST(Program, WithWaitAStartBecomesTheInstanceOnceTheHolderLetsGo)
{
    CProgram program;
    // The holder lets go of the port after two seconds, while the /wait start is still waiting for
    // it.
    CSilentHolder holder(2000);
    ASSERT_TRUE(holder.Valid());
    CRunning running(program, {"/wait"});
    // Answers come only from a server: a start that had run alone would never answer.
    EXPECT_TRUE(Wait_For(Instance_Answers, START_DEADLINE_MS));
    const auto run = running.Stop();
    EXPECT_EQ(0, run.status);
    const auto boxes = Boxes(run);
    ASSERT_EQ(1u, boxes.size());
    // The one box of this run starts with the signal message.
    EXPECT_EQ(0u, boxes[0].rfind("Error: Zelmar server process has been terminated by OS signal", 0));
}

TEST(Program, WithoutAnAnswerAStartRunsAloneAndOpensItsFiles)
{
    CProgram program;
    // The holder never lets go, so the start gets no answer and runs on its own.
    CSilentHolder holder;
    ASSERT_TRUE(holder.Valid());
    Write_File(program.folder.Work() + "/open-FixStorageA-x.k3t", "stored");
    Write_File(program.folder.Work() + "/run.k3d", "dump");
    const auto run = program.Start({"run.k3d", "open-FixStorageA-x.k3t"});
    EXPECT_EQ(0, run.status);
    const std::string work = program.folder.Work() + "/";
    // The storage fixture opens both files, the trace first and then the dump.
    EXPECT_EQ((std::vector<std::string>{work + "open-FixStorageA-x.k3t", work + "run.k3d"}),
              Journal_Lines(program.Journal_File(), "FixStorageA Open_Storage "));
    // The dump file is also imported by the provider fixture.
    EXPECT_EQ((std::vector<std::string>{work + "run.k3d"}),
              Journal_Lines(program.Journal_File(), "FixProviderA Import "));
}

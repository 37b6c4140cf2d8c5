// The program's end after a telemetry stream was opened by its file name: the viewer opens in Auto view, its
// counters are made visible and drawn, the main window closes, and the program ends with code 0 (no signal), in a
// child process so that its end is seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "StoredStreams.h"
#include "Support/ProgramFolder/ProgramFolder.h"

namespace fs = std::filesystem;

namespace
{
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A stored telemetry stream of three counters written by the storage plug-in into folder; its main file. At one
// sample a millisecond its 3,000 samples last seconds.
std::string Stored_Stream(const std::string& folder)
{
    CTelemetryStore store(TELEMETRY_STORAGE, folder);
    const std::string stream =
        store.Write({{"Engine/Load", "Engine/Queue", "Engine/Steps"}, 3000, 100.0});
    return stream.empty() ? stream : stream + "/Telemetry.k3m";
}
} // namespace

TEST(Exit, AStreamOpenedByFileNameWithDrawnGraphsEndsCleanly)
{
    CProgramFolder folder(EXIT_CHILD);
    const std::string stream = Stored_Stream(folder.Root() + "/streams");
    ASSERT_FALSE(stream.empty());
    const fs::path plugins = folder.Bin() + "/Plugins";
    fs::create_directories(plugins);
    for (const fs::path plugin : {TELEMETRY_STORAGE, DRAVIK})
    {
        fs::copy_file(plugin, plugins / plugin.filename());
    }
    // The built-in template, whose Auto view is on.
    folder.Write_Config(Read_File(CONFIG_TEMPLATE));
    ASSERT_NE(std::string::npos, Read_File(folder.Config()).find("Name=\"Auto view\""));
    fs::create_directories(folder.Root() + "/home");

    const std::string leaks = std::string("suppressions=") + LSAN_SUPPRESSIONS + ":print_suppressions=0";
    const auto run = folder.Execute({folder.Config(), stream}, {{"QT_QPA_PLATFORM", "offscreen"},
                                                                  {"HOME", folder.Root() + "/home"},
                                                                  {"LSAN_OPTIONS", leaks}});
    std::string output;
    for (const std::string& line : run.output)
    {
        output += line + "\n";
    }
    EXPECT_NE(std::string::npos, output.find("DRAWN")) << output;
    EXPECT_EQ(0, run.status) << output;
}

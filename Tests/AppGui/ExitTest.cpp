// The program's end after a telemetry stream was opened by its file name: the viewer opens in Auto view, its
// counters are made visible and drawn, the main window closes, and the program ends with code 0 (no signal), in a
// child process so that its end is seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "K3Telemetry.h"
#include "RecordingSink.h"
#include "StorageModule.h"
#include "Support/ProgramFolder/ProgramFolder.h"

namespace fs = std::filesystem;

namespace
{
// The channel's clock, in 100 ns ticks: one sample per millisecond, so the stream lasts seconds.
std::atomic<uint64_t> g_qwClock{1000000};
uint64_t Clock(void*)
{
    return g_qwClock.load();
}

std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A stored telemetry stream of three counters written by the storage plug-in into folder; its main file.
std::string Stored_Stream(const std::string& folder)
{
    CStorageModule module(TELEMETRY_STORAGE);
    EXPECT_TRUE(module.Loaded());
    CStorageGroup group("Storage: K3 Telemetry v2", folder);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TELEMETRY, "engine", "Engine");
    Zelmar::IStreamWriter* writer = module.Create(info, group.Get());
    EXPECT_NE(nullptr, writer);
    if (!writer)
    {
        return "";
    }
    auto* sink = new CRecordingSink();
    stTelemetry_Conf conf{nullptr, 10000000, &Clock, nullptr, nullptr};
    IK3_Telemetry* telemetry = K3_Create_Telemetry(sink, "Engine", &conf);
    EXPECT_NE(nullptr, telemetry);
    uint16_t ids[3] = {};
    const char* names[3] = {"Engine/Load", "Engine/Queue", "Engine/Steps"};
    for (int i = 0; i < 3; i++)
    {
        EXPECT_TRUE(telemetry->Create(names[i], 0.0, 0.0, 100.0, 100.0, 1, &ids[i]));
    }
    for (int n = 0; n < 3000; n++)
    {
        g_qwClock += 10000;
        telemetry->Add(ids[n % 3], 50.0 + 45.0 * std::sin(n / 100.0));
    }
    EXPECT_EQ(0, Feed(writer, Split_Records(sink->Bytes(0))));
    EXPECT_EQ(0, writer->Finish());
    writer->Release();
    telemetry->Release();
    sink->Release();
    for (const auto& entry : fs::recursive_directory_iterator(folder))
    {
        if (entry.path().filename() == "Telemetry.k3m")
        {
            return entry.path().string();
        }
    }
    return "";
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

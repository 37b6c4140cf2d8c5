// The demo program is what a new user first points at the server: it must really write every level from two
// threads plus telemetry, obey "/K3." arguments from its command line and refuse a bad duration.
#include "Support/K3File/K3dReader.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>

namespace
{

int Run_Demo(const std::string& arguments)
{
    const std::string command = std::string("'") + K3DEMO_PROGRAM + "' " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(K3Demo, WritesEveryLevelFromTwoThreadsAndTelemetryToTheSinkNamedOnItsCommandLine)
{
    CTempFolder folder;
    ASSERT_EQ(Run_Demo("0.5 /K3.Sink=FileBin /K3.Dir=" + folder.Path()), 0);

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().extension() == ".k3d")
            files.push_back(entry.path().string());
    ASSERT_EQ(files.size(), 1u);

    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    std::set<uint8_t> levels;
    std::set<uint32_t> threads;
    for (const auto& call : reader.Traces())
    {
        levels.insert(call.level);
        threads.insert(call.threadId);
    }
    EXPECT_EQ(levels, (std::set<uint8_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(threads.size(), 2u);

    std::set<std::string> names;
    for (const auto& [slot, name] : reader.Channel_Names())
        names.insert(name);
    EXPECT_EQ(names.count("Demo"), 1u);
    size_t telemetry = 0;
    for (const auto& record : reader.Records())
        telemetry += record.type == 2;
    EXPECT_GT(telemetry, 4u); // the counters' descriptions and at least one round of samples
}

TEST(K3Demo, PrintsTraceLinesOnTheConsoleSink)
{
    // The text sinks carry no telemetry: the demo still logs its records and succeeds.
    const std::string command = std::string("'") + K3DEMO_PROGRAM + "' 0.3 /K3.Sink=Console 2>/dev/null";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, output);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), output)) > 0;)
        text.append(buffer, got);
    const int status = pclose(output);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* expected : {"Main: round 0 begins", "Worker: round 0 begins", "disk almost full", "K3Demo: "})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

TEST(K3Demo, RefusesABadDuration)
{
    for (const char* argument : {"abc", "0", "-3", "5s", "100000"})
    {
        EXPECT_EQ(Run_Demo(std::string(argument) + " /K3.Sink=Null"), 1) << argument;
    }
}

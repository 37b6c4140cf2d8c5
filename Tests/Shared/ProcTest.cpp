// Process information: the program folder and the process start time, checked against an independent
// reading of the process files.
#include "Support/TempFolder.h"

#include "Shared/Proc.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace
{
// Start time as the documented formula gives it, from a plain token split of the files.
uint64_t Expected_Start_Time(pid_t pid)
{
    // The btime line of /proc/stat holds the boot time in seconds; the last matching line wins.
    std::ifstream statFile("/proc/stat");
    std::string line;
    uint64_t boot = 0;
    while (std::getline(statFile, line))
    {
        if (line.rfind("btime ", 0) == 0)
        {
            boot = std::stoull(line.substr(6));
        }
    }
    std::ifstream self("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    // The text is cut after the last ')' and the space after it, so parentheses or spaces in the
    // process name cannot shift the counted fields.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> tokens;
    std::string token;
    while (fields >> token)
    {
        tokens.push_back(token);
    }
    // tokens[0] is field 3.
    const uint64_t start = std::stoull(tokens.at(22 - 3));
    // Boot seconds are scaled by 10^7 and ticks by 10^5 before the fixed offset is added; the
    // stability test turns the same units back into seconds after subtracting
    // CProc::EPOCH_1601_TO_1970.
    return start * 100000ull + boot * 10000000ull + 116444736000000000ull;
}

uint64_t Join(uint32_t high, uint32_t low)
{
    // Puts the high word in the top 32 bits, the split the tests expect from Get_Process_Time.
    return (static_cast<uint64_t>(high) << 32) | low;
}
} // namespace

TEST(Proc, StartTimeOfAProcessWithParenthesesInItsNameMatchesTheProcessFiles)
{
    int result[2];
    int hold[2];
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(hold), 0);
    // The child reports through result and then waits on hold, so it stays alive while the parent
    // reads its process files.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(result[0]);
        close(hold[1]);
        // A name with parentheses, spaces and digits, which a naive field count would misread.
        prctl(PR_SET_NAME, "a) (b c) 1 2", 0, 0, 0);
        uint32_t halves[2] = {0, 0};
        const uint32_t ok = CProc::Get_Process_Time(&halves[0], &halves[1]) ? 1 : 0;
        uint32_t message[3] = {ok, halves[0], halves[1]};
        ssize_t sent = write(result[1], message, sizeof message);
        char wait = 0;
        ssize_t got = read(hold[0], &wait, 1);
        // Exit code 0 only if the whole message was written and the hold read did not fail; that
        // read returns 0 once the parent closes hold[1].
        _exit(sent == sizeof message && got >= 0 ? 0 : 1);
    }
    close(result[1]);
    close(hold[0]);
    uint32_t message[3] = {0, 0, 0};
    const ssize_t got = read(result[0], message, sizeof message);

    // The name and the expected time are read before hold[1] is closed, while the child still
    // exists.
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    const uint64_t expected = Expected_Start_Time(child);
    close(hold[1]);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);

    ASSERT_EQ(got, static_cast<ssize_t>(sizeof message));
    EXPECT_EQ(name, "a) (b c) 1 2");
    ASSERT_EQ(message[0], 1u);
    EXPECT_EQ(Join(message[1], message[2]), expected);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
    // Parent and child may start within one clock tick, so each is compared with its own process files.
    EXPECT_EQ(Join(high, low), Expected_Start_Time(getpid())) << "each process reads its own start time";
}

TEST(Proc, StartTimeIsStableAndRecent)
{
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
    const uint64_t first = Join(high, low);
    ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
    EXPECT_EQ(Join(high, low), first);
    EXPECT_EQ(first, Expected_Start_Time(getpid()));
    // Turns the value back into Unix seconds so it can be compared with time().
    const int64_t unixSeconds = static_cast<int64_t>((first - CProc::EPOCH_1601_TO_1970) / 10000000u);
    EXPECT_LE(unixSeconds, time(nullptr) + 2);
    EXPECT_GT(unixSeconds, time(nullptr) - 3600) << "this test program started within the hour";
    // A null out pointer for either half is refused.
    EXPECT_FALSE(CProc::Get_Process_Time(nullptr, &low));
    EXPECT_FALSE(CProc::Get_Process_Time(&high, nullptr));
}

TEST(Proc, FieldCountingStartsAfterTheLastParenthesis)
{
    CTempFolder dir;
    std::string fields;
    // Fields 3 to 30 follow the name: field 3 is written as 0 and field n as n*1000, so a correct
    // count reads field 22 as 22000.
    for (int field = 3; field <= 30; ++field)
    {
        fields += " " + std::to_string(field == 3 ? 0 : field * 1000);
    }
    struct Case
    {
        std::string text;
        bool ok;
        uint64_t ticks;
    };
    const Case cases[] = {
        {"42 (plain)" + fields + "\n", true, 22000},
        {"42 (a) (b) c d)" + fields + "\n", true, 22000},
        {"42 ( ) ) )" + fields, true, 22000},
        {"42 (short) S 1 2 3\n", false, 0},
        {"42 no parenthesis" + fields, false, 0},
        {"", false, 0},
    };
    // Each case gets its own numbered file in the temporary folder.
    int index = 0;
    for (const auto& c : cases)
    {
        const std::string path = dir / std::to_string(index++);
        std::ofstream(path) << c.text;
        uint64_t ticks = 0;
        EXPECT_EQ(CProc::Read_Start_Ticks(path.c_str(), ticks), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(ticks, c.ticks) << c.text;
        }
    }
    uint64_t ticks = 0;
    // A file that does not exist is refused.
    EXPECT_FALSE(CProc::Read_Start_Ticks((dir / "absent").c_str(), ticks));
}

TEST(Proc, ProcessPathIsTheExecutablesFolder)
{
    char exe[PATH_MAX] = {};
    // readlink does not terminate its text, so one byte is kept back for the zeroed buffer's NUL.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string folder(exe);
    // Keeps everything up to and including the last '/', the expected form with its trailing
    // slash.
    folder.erase(folder.rfind('/') + 1);

    char buffer[PATH_MAX + 8];
    ASSERT_TRUE(CProc::Get_Process_Path(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), folder);

    struct Case
    {
        int32_t size;
        bool ok;
        std::string text;
    };
    // Each failing size is expected to hold "./" afterwards, and success only starts at
    // strlen(exe) + 4 bytes, so room for the folder alone is not enough.
    const Case cases[] = {
        {32, false, "./"},
        {static_cast<int32_t>(folder.size()) + 3, false, "./"},   // the path would be cut
        {static_cast<int32_t>(strlen(exe)) + 3, false, "./"},
        {static_cast<int32_t>(strlen(exe)) + 4, true, folder},
    };
    for (const auto& c : cases)
    {
        // Eight '#' guard bytes past the stated size show any write beyond it.
        std::vector<char> small(static_cast<size_t>(c.size) + 8, '#');
        EXPECT_EQ(CProc::Get_Process_Path(small.data(), c.size), c.ok) << c.size;
        EXPECT_EQ(std::string(small.data()), c.text) << c.size;
        for (size_t i = static_cast<size_t>(c.size); i < small.size(); ++i)
        {
            ASSERT_EQ(small[i], '#') << "written past size " << c.size;
        }
    }
    char tiny[2] = {'#', '#'};
    // Two bytes leave no room for "./" and its terminator, so nothing is written.
    EXPECT_FALSE(CProc::Get_Process_Path(tiny, 2));
    EXPECT_EQ(tiny[0], '#') << "no room for \"./\"";
    EXPECT_FALSE(CProc::Get_Process_Path(nullptr, 100));
}

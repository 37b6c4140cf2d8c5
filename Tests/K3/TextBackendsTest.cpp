// Text back-ends: the choice by "/K3.Sink=", text files (byte-order mark, CR LF, counter, rolling, pruning that
// spares foreign files, no writing through links) and syslog datagrams received on a local UDP socket.
#include "ClFileRules.h"
#include "ClTextFile.h"
#include "ClTextSyslog.h"

#include "Support/CaptureStdout.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Owns copies of option texts in the form the sink hands them over.
class COptions
{
public:
    // Keeps the option texts in m_vTexts and a parallel array of char pointers into them, because
    // sinks take options as a char** array with a count. The pointers refer to this object's own
    // strings, so the object must outlive every call that is given Get().
    COptions(std::initializer_list<std::string> options) : m_vTexts(options)
    {
        for (std::string& text : m_vTexts)
        {
            m_vPointers.push_back(&text[0]);
        }
    }
    // Returns the pointer array in the same order as the initializer list, ready to pass with
    // Count() to Initialize or Create.
    char** Get() { return m_vPointers.data(); }
    int32_t Count() const { return static_cast<int32_t>(m_vPointers.size()); }

private:
    std::vector<std::string> m_vTexts;
    std::vector<char*>       m_vPointers;
};

// Reads in binary mode so that CR LF pairs and the byte-order mark come back exactly as the sink
// wrote them.
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Lists only the names the text sink treats as its own and sorts them, so that timestamp-named
// files come oldest first and the tests can index them, while files left by others are ignored.
std::vector<std::string> Own_Files(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (CClTextFile::Is_Own_Name(name.c_str()))
        {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every line gets the same fixed time, so that the syslog header built in the fixture below can be
// compared byte for byte. qwTime counts ten million units per second.
CClTextSink::sLog Line(uint32_t level)
{
    CClTextSink::sLog line{};
    line.dwLevel = level;
    // 2023-11-14 22:13:20.123 UTC
    line.qwTime = 0x019DB1DED53E8000ull + 1700000000ull * 10000000 + 1234567;
    return line;
}

// Returns whatever the sink's Log returns. The default level 2 gives priority 14 with facility 1
// in the syslog tests.
uint32_t Log(CClTextSink& sink, const std::string& text, uint32_t level = 2)
{
    return sink.Log(Line(level), text.c_str(), text.size());
}

} // namespace

TEST(TextBackend, SinkOptionChoosesTheBackend)
{
    struct Case
    {
        const char*           option;
        const std::type_info& type;
    };
    // The sink name is matched without regard to case ("syslog", "FILETXT"). An unknown name such
    // as "Text", or no sink option at all, falls back to the console.
    const Case cases[] = {
        {"/K3.Sink=syslog", typeid(CClTextSyslog)}, {"/K3.Sink=FILETXT", typeid(CClTextFile)},
        {"/K3.Sink=Console", typeid(CClTextConsole)}, {"/K3.Sink=Text", typeid(CClTextConsole)},
        {"/K3.Other=1", typeid(CClTextConsole)},
    };
    for (const Case& c : cases)
    {
        COptions options{c.option};
        std::unique_ptr<CClTextSink> sink(CClTextSink::Create(options.Get(), options.Count()));
        ASSERT_NE(nullptr, sink);
        // typeid is applied to a reference so that it yields the dynamic type of the created sink
        // rather than the static pointer type.
        const CClTextSink& created = *sink;
        EXPECT_EQ(c.type, typeid(created)) << c.option;
    }
}

TEST(TextBackend, ConsolePrintsEachLineWithALineFeed)
{
    CCaptureStdout capture;
    {
        // The console needs no options, so it is initialized with a null array and a count of
        // zero.
        CClTextConsole console;
        ASSERT_EQ(0u, console.Initialize(nullptr, 0));
        Log(console, "first");
        // An empty text still produces its own line feed, which gives the blank line in the
        // expected output.
        Log(console, "");
        Log(console, "third");
    }
    // Finish is called after the console has gone out of scope, so output written while it is
    // destroyed is captured too.
    EXPECT_EQ("first\n\nthird\n", capture.Finish());
}

TEST(TextFileBackend, FirstFileHasByteOrderMarkAndCrLfLines)
{
    CTempFolder folder;
    COptions options{"/K3.Dir=" + folder.Path()};
    {
        CClTextFile file;
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        Log(file, "alpha");
        Log(file, "beta");
        // Flushing in the middle must not write a second byte-order mark or split a line; the file
        // must look as if it had been written in one go.
        file.DumpBuffers();
        Log(file, "gamma");
    }
    const std::vector<std::string> names = Own_Files(folder.Path());
    ASSERT_EQ(1u, names.size());
    // The name ends with the three-digit counter 000 of the first file in the series.
    EXPECT_EQ("000.txt", names[0].substr(names[0].size() - 7));
    EXPECT_EQ("\xEF\xBB\xBF" "alpha\r\nbeta\r\ngamma\r\n", Read_File(folder / names[0]));
}

TEST(TextFileBackend, RollBySizeStartsNumberedFilesWithoutMark)
{
    CTempFolder folder;
    COptions options{"/K3.Dir=" + folder.Path(), "/K3.Roll=1mb"};
    // 3300 lines of 1000 bytes plus CR LF make 3,306,600 bytes, a little over 3 MiB (3,145,728),
    // so a 1 MiB roll size produces at least three files.
    const std::string text(1000, 'r');
    const size_t lines = 3300;
    {
        CClTextFile file;
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        EXPECT_EQ(static_cast<uint32_t>(CClTextFile::eRoll_Size), file.Get_Roll_Kind());
        for (size_t i = 0; i < lines; ++i)
        {
            Log(file, text);
        }
    }
    const std::vector<std::string> names = Own_Files(folder.Path());
    ASSERT_GE(names.size(), 3u);
    std::string all;
    for (size_t i = 0; i < names.size(); ++i)
    {
        char counter[32];
        // Files are numbered 000, 001, 002 in order, which the sort in Own_Files places in the
        // same order.
        snprintf(counter, sizeof(counter), "%03zu.txt", i);
        EXPECT_EQ(counter, names[i].substr(names[i].size() - 7));
        const std::string content = Read_File(folder / names[i]);
        // Only the first file of the series starts with the three-byte mark.
        EXPECT_EQ(i == 0, content.compare(0, 3, "\xEF\xBB\xBF") == 0) << names[i];
        // A file passes the roll size by at most one buffer.
        EXPECT_LE(content.size(), (1u << 20) + CClTextFile::BUFFER_SIZE + 3);
        // The mark is dropped from the first file so that the sum counts only line bytes. That sum
        // must equal lines times 1002, so that no line was lost or doubled across rolls.
        all += i == 0 ? content.substr(3) : content;
    }
    EXPECT_EQ(lines * (text.size() + 2), all.size());
}

TEST(TextFileBackend, PruningRemovesOnlyItsOwnOldestFiles)
{
    CTempFolder folder;
    // None of these names matches the sink's own pattern: a free name, a bare counter, letters in
    // the counter and an upper-case extension. Pruning must leave them untouched.
    const char* foreign[] = {"notes.txt", "0000.txt", "20200101-000000abc.txt", "readme.TXT"};
    for (const char* name : foreign)
    {
        std::ofstream(folder / name) << "keep";
    }
    std::ofstream(folder / "20200101-000000000.txt") << "old";
    std::ofstream(folder / "20200101-000000001.txt") << "newer";

    COptions options{"/K3.Dir=" + folder.Path(), "/K3.Files=2", "/K3.Roll=1mb"};
    {
        CClTextFile file;
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        std::vector<std::string> names = Own_Files(folder.Path());
        // Initialize already pruned to make room for the new file under Files=2: the older 000
        // file is gone and 001 remains beside the new file.
        ASSERT_EQ(2u, names.size());
        EXPECT_EQ("20200101-000000001.txt", names[0]);
        const std::string text(1000, 'p');
        // 3000 lines of 1002 bytes make 3,006,000 bytes, more than 2 MiB, so the sink rolls at
        // least twice and must also remove the 001 file.
        for (size_t i = 0; i < 3000; ++i)
        {
            Log(file, text);
        }
    }
    const std::vector<std::string> names = Own_Files(folder.Path());
    EXPECT_EQ(2u, names.size());
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "20200101-000000001.txt"));
    for (const char* name : foreign)
    {
        EXPECT_EQ("keep", Read_File(folder / name)) << name;
    }
}

TEST(TextFileBackend, TotalSizeLimitCountsOwnFilesOnly)
{
    CTempFolder folder;
    // The foreign file is larger than the whole limit, yet it must neither be deleted nor be
    // counted against it.
    std::ofstream(folder / "notes.txt") << std::string(3 << 20, 'n');
    std::ofstream(folder / "20200101-000000000.txt") << std::string(2 << 20, 'o');
    COptions options{"/K3.Dir=" + folder.Path(), "/K3.FSize=1"};
    {
        CClTextFile file;
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        // FSize is given in MiB, so 1 becomes 1,048,576 bytes. The 2 MiB own file exceeds that and
        // is removed, which leaves only the new file.
        EXPECT_EQ(1u << 20, file.Get_Max_Size());
    }
    EXPECT_EQ(1u, Own_Files(folder.Path()).size());
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "20200101-000000000.txt"));
}

TEST(TextFileBackend, NeverWritesThroughALinkInItsFolder)
{
    CTempFolder folder;
    CTempFolder elsewhere;
    const std::string target = elsewhere / "target";
    std::ofstream(target) << "untouched";
    // Links under every name the first file could take in the next few seconds.
    const time_t now = time(nullptr);
    for (int second = 0; second < 3; ++second)
    {
        const time_t at = now + second;
        tm local{};
        localtime_r(&at, &local);
        char name[64];
        snprintf(name, sizeof(name), "%04d%02d%02d-%02d%02d%02d000.txt", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        ASSERT_EQ(0, symlink(target.c_str(), (folder / name).c_str()));
    }
    COptions options{"/K3.Dir=" + folder.Path()};
    {
        CClTextFile file;
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        Log(file, "line");
    }
    EXPECT_EQ("untouched", Read_File(target));
    size_t regular = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    {
        // is_regular_file follows links, so a link to the regular target would count as well. The
        // is_symlink check excludes the links.
        if (entry.is_regular_file() && !entry.is_symlink())
        {
            ++regular;
            // The 15 characters of the date and time are skipped. The counter must be 001, because
            // the sink moved past the name with counter 000 that a link occupies instead of
            // opening it.
            EXPECT_EQ("001.txt", entry.path().filename().string().substr(15));
        }
    }
    EXPECT_EQ(1u, regular);
}

TEST(TextFileBackend, MissingFoldersAreCreatedReadableByAll)
{
    CTempFolder folder;
    // With umask 022, a requested mode of 0777 yields 0755. The old mask is restored before
    // anything is asserted, so a failing check does not leak the mask into other tests.
    const mode_t saved = umask(022);
    COptions options{"/K3.Dir=" + (folder / "a/b/c")};
    {
        CClTextFile file;
        EXPECT_EQ(0u, file.Initialize(options.Get(), options.Count()));
    }
    umask(saved);
    struct stat info{};
    ASSERT_EQ(0, stat((folder / "a/b/c").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 0777);
    EXPECT_EQ(1u, Own_Files(folder / "a/b/c").size());

    // A regular file named "file" makes "file/sub" impossible to create. Initialize then returns 5
    // and prints the path.
    std::ofstream(folder / "file") << "x";
    COptions blocked{"/K3.Dir=" + (folder / "file/sub")};
    CCaptureStdout capture;
    CClTextFile file;
    EXPECT_EQ(5u, file.Initialize(blocked.Get(), blocked.Count()));
    EXPECT_EQ("K3:Can't create directory: " + (folder / "file/sub") + "\n", capture.Finish());
}

TEST(TextFileBackend, RollOptionValues)
{
    struct Case
    {
        const char* value;
        uint32_t    kind;
        uint64_t    amount;
        uint32_t    times;
        const char* message;
    };
    // Sizes are given in MiB and ages in milliseconds: 2hr is 2 × 3,600,000 = 7,200,000. 1500hr is
    // cut to 1000 hours, which is 3,600,000,000. Suffixes are matched without regard to case.
    const Case cases[] = {
        {"10mb", CClTextFile::eRoll_Size, 10ull << 20, 0, ""},
        {"10MB", CClTextFile::eRoll_Size, 10ull << 20, 0, ""},
        {"2hr", CClTextFile::eRoll_Age, 7200000, 0, ""},
        {"1500hr", CClTextFile::eRoll_Age, 3600000000ull, 0, "K3:Rolling value is more than 1000 hours, cutting\n"},
        {"08:00,20:00tm", CClTextFile::eRoll_Time, 0, 2, ""},
        {"5xx", CClTextFile::eRoll_None, 0, 0, "K3:Rolling value is not correct = 5\n"},
        {"mb", CClTextFile::eRoll_None, 0, 0, "K3:Rolling value is not correct = mb\n"},
        {"0mb", CClTextFile::eRoll_None, 0, 0, "K3:Rolling value is not correct = 0\n"},
        {"8:00,tm", CClTextFile::eRoll_Time, 0, 1, ""}, // one comma at the end is taken, as the binary sink does
        {"8:00,,tm", CClTextFile::eRoll_None, 0, 0, "K3:Rolling value is not correct = 8:00,,\n"},
        {"8-00tm", CClTextFile::eRoll_None, 0, 0, "K3:Rolling value is not correct = 8-00\n"},
        {"tm", CClTextFile::eRoll_None, 0, 0, "K3:Rolling value is not correct = tm\n"},
    };
    for (const Case& c : cases)
    {
        CTempFolder folder;
        COptions options{"/K3.Dir=" + folder.Path(), std::string("/K3.Roll=") + c.value};
        CCaptureStdout capture;
        CClTextFile file;
        // A bad roll value is not fatal: Initialize still succeeds and the sink only reports the
        // value and turns rolling off.
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        EXPECT_EQ(c.message, capture.Finish()) << c.value;
        EXPECT_EQ(c.kind, file.Get_Roll_Kind()) << c.value;
        // Roll times are stored separately, so the amount is compared only for size and age
        // rolling.
        if (c.kind == CClTextFile::eRoll_Size || c.kind == CClTextFile::eRoll_Age)
        {
            EXPECT_EQ(c.amount, file.Get_Roll_Value()) << c.value;
        }
        EXPECT_EQ(c.times, file.Get_Roll_Times_Count()) << c.value;
    }
}

// The text files and the binary files take "/K3.Roll=" alike: numbers that do not fit saturate, and a time of day
// that lies beyond any day never comes, however large its hours.
TEST(TextFileBackend, RollOptionIsReadAsTheBinarySinkReadsIt)
{
    // NEVER is the largest 32-bit value, the time of day used for a time that no day reaches.
    constexpr uint64_t NEVER = 4294967295u;
    struct Case
    {
        const char*           value;
        uint32_t              kind;
        uint64_t              amount;
        std::vector<uint32_t> times;
    };
    // Times are seconds since midnight, so 08:00 is 28,800 and 0:01 is 60. 24:00 stays 86,400
    // rather than wrapping to midnight. Ages above 1000 hours, including "-3hr", end at the
    // 1000-hour cap. A leading space, an empty time between commas, zero and a missing suffix all
    // give no rolling.
    const Case cases[] = {
        {"1193047:00tm", CClTextFile::eRoll_Time, 0, {NEVER}},              // 32 bits would wrap to 00:31:44
        {"4294967297hr", CClTextFile::eRoll_Age, 1000 * 3600000ull, {}},    // 32 bits would give 1 hour
        {"4294967296hr", CClTextFile::eRoll_Age, 1000 * 3600000ull, {}},    // 32 bits would give none
        {"4294967297mb", CClTextFile::eRoll_Size, 4294967297ull << 20, {}}, // 32 bits would give 1 MiB
        {"4294967296mb", CClTextFile::eRoll_Size, 4294967296ull << 20, {}},
        {"99999999999999999999999mb", CClTextFile::eRoll_Size, (~0ull / (1ull << 20)) << 20, {}},
        {"-1mb", CClTextFile::eRoll_None, 0, {}},
        {"-3hr", CClTextFile::eRoll_Age, 1000 * 3600000ull, {}},
        {" 5mb", CClTextFile::eRoll_None, 0, {}},
        {"7:99999999999999999999tm", CClTextFile::eRoll_Time, 0, {NEVER}},
        {"24:00,0:01tm", CClTextFile::eRoll_Time, 0, {86400, 60}},
        {"10mb", CClTextFile::eRoll_Size, 10ull << 20, {}},
        {"2Hr", CClTextFile::eRoll_Age, 7200000, {}},
        {"08:00,20:00TM", CClTextFile::eRoll_Time, 0, {28800, 72000}},
        {"8:00,,9:00tm", CClTextFile::eRoll_None, 0, {}},
        {"0hr", CClTextFile::eRoll_None, 0, {}},
        {"12", CClTextFile::eRoll_None, 0, {}},
    };
    for (const Case& c : cases)
    {
        K3File::sRollRule rule;
        // The shared rule parser and the text sink's own Parse_Roll get the same string, and both
        // must agree on mode, amount and times.
        K3File::Parse_Roll(c.value, &rule);
        EXPECT_EQ(c.kind, rule.mode) << c.value;
        EXPECT_EQ(c.amount, rule.value) << c.value;
        EXPECT_EQ(c.times, rule.times) << c.value;

        CCaptureStdout capture;
        CClTextFile    file;
        file.Parse_Roll(c.value);
        // The captured text is thrown away because messages are checked in RollOptionValues.
        // Capturing only keeps them out of the test output.
        capture.Finish();
        EXPECT_EQ(c.kind, file.Get_Roll_Kind()) << c.value;
        EXPECT_EQ(c.amount, file.Get_Roll_Value()) << c.value;
        EXPECT_EQ(c.times, file.Get_Roll_Times()) << c.value;
    }
}

TEST(TextFileBackend, FileCountOptionAboveLimitMeansNoLimit)
{
    struct Case
    {
        const char* value;
        uint32_t    files;
    };
    // Counts up to 4096 are kept. 5000 and a value that is not a number both give 0, which stands
    // for no limit.
    const Case cases[] = {{"3", 3}, {"4096", 4096}, {"5000", 0}, {"x", 0}};
    for (const Case& c : cases)
    {
        CTempFolder folder;
        COptions options{"/K3.Dir=" + folder.Path(), std::string("/K3.Files=") + c.value};
        CClTextFile file;
        ASSERT_EQ(0u, file.Initialize(options.Get(), options.Count()));
        EXPECT_EQ(c.files, file.Get_Max_Files()) << c.value;
    }
}

TEST(TextFileBackend, RollTimesArePassedAcrossMidnight)
{
    struct Case
    {
        uint32_t previous;
        uint32_t t;
        uint32_t now;
        bool     passed;
    };
    // A time t counts as passed when previous <= t < now. When now is below previous, the check
    // wrapped past midnight, and t must lie in [previous, 86400) or [0, now). For example,
    // previous 86000, t 86300 and now 5 pass by the first range. t values of 86400 or more fit
    // neither range, so they never pass.
    const Case cases[] = {
        {28000, 28800, 28900, true},   // 08:00 between the checks
        {28800, 28800, 28900, true},   // exactly at the previous check
        {28900, 28800, 29000, false},  // already behind
        {28000, 28800, 28800, false},  // not yet: the check must pass it
        {86390, 0, 10, true},          // midnight itself, over midnight
        {86000, 86300, 5, true},       // late evening time, checked after midnight
        {86000, 50, 40, false},        // over midnight, but later in the new day
        {86000, 50000, 40, false},
        {86000, 90000, 40, false},       // 25:00 never comes
        {86000, 4294967295u, 40, false}, // nor does a time read as the largest one
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.passed, CClTextFile::Is_Time_Passed(c.previous, c.t, c.now))
            << c.previous << " " << c.t << " " << c.now;
    }
}

TEST(TextFileBackend, OwnNamePattern)
{
    struct Case
    {
        const char* name;
        bool        own;
    };
    // An own name is eight digits, a dash, six digits, a counter of three or more digits and a
    // lower-case ".txt" with nothing after it. "14070900" leaves only a two-digit counter, so that
    // name is rejected.
    const Case cases[] = {
        {"20240305-140709000.txt", true}, {"20240305-1407091000.txt", true}, {"20240305-140709000.TXT", false},
        {"notes.txt", false},             {"20240305-14070900.txt", false},  {"20240305_140709000.txt", false},
        {"2024030a-140709000.txt", false}, {"20240305-140709000.txt.bak", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.own, CClTextFile::Is_Own_Name(c.name)) << c.name;
    }
}

class SyslogBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The socket is bound to loopback with port 0, so the kernel picks a free port.
        // getsockname reads the port back for the sink's /K3.Port option.
        m_iSocket = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(-1, m_iSocket);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(m_iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        socklen_t length = sizeof(address);
        ASSERT_EQ(0, getsockname(m_iSocket, reinterpret_cast<sockaddr*>(&address), &length));
        m_sPort = std::to_string(ntohs(address.sin_port));
        // A two-second receive timeout makes a datagram that never arrives fail the test instead
        // of blocking it.
        timeval wait{2, 0};
        setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }

    void TearDown() override { close(m_iSocket); }

    std::string Receive()
    {
        // The buffer is larger than the largest IPv4 UDP payload (65,507), so no datagram is cut.
        // A timeout or error yields an empty string.
        char buffer[70000];
        const ssize_t got = recv(m_iSocket, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

    // Builds the expected header in RFC 5424 form: priority, version 1, time with milliseconds,
    // host, program name cut to 95 characters, process id, then "-" for both message id and
    // structured data. Spaces in host and program become underscores.
    static std::string Header(uint32_t priority)
    {
        char host[96] = {};
        // One byte is held back so that a name filling the buffer stays terminated by the zeroed
        // array.
        gethostname(host, sizeof(host) - 1);
        char link[4096] = {};
        readlink("/proc/self/exe", link, sizeof(link) - 1);
        std::string program = strrchr(link, '/') + 1;
        std::string name = host;
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(program.begin(), program.end(), ' ', '_');
        return "<" + std::to_string(priority) + ">1 2023-11-14T22:13:20.123Z " + name + " " + program.substr(0, 95) +
               " " + std::to_string(getpid()) + " - - ";
    }

    int         m_iSocket = -1;
    std::string m_sPort;
};

TEST_F(SyslogBackend, DatagramCarriesPriorityHeaderAndTrailingZero)
{
    struct Case
    {
        const char* facility;
        uint32_t    level;
        uint32_t    priority;
    };
    // Priority is facility × 8 plus a severity taken from the level. With facility 1, level 2
    // gives 8 + 6 = 14, and levels 0 and 1 both give 15. Facility 3 with level 4 gives 24 + 3 =
    // 27. Levels 5 and above share 10.
    const Case cases[] = {{nullptr, 2, 14}, {nullptr, 0, 15}, {nullptr, 1, 15}, {nullptr, 3, 12},
                          {nullptr, 4, 11}, {nullptr, 5, 10}, {nullptr, 9, 10}, {"3", 4, 27}};
    for (const Case& c : cases)
    {
        COptions options{"/K3.Port=" + m_sPort, std::string("/K3.Facility=") + (c.facility ? c.facility : "1")};
        CClTextSyslog syslog;
        ASSERT_EQ(0u, syslog.Initialize(options.Get(), options.Count()));
        Log(syslog, "hello world", c.level);
        // Each datagram is the header, the text and one trailing zero byte.
        EXPECT_EQ(Header(c.priority) + "hello world" + std::string(1, '\0'), Receive()) << c.level;
    }
}

TEST_F(SyslogBackend, LongLineIsCutToThePacketSize)
{
    struct Case
    {
        const char* size;
        size_t      packet;
    };
    // A packet size of 100 is raised to 512, 600 is kept, and 70000 is cut to 65,507, the UDP
    // limit. The 70,000-byte line is longer than any of these, so every datagram comes out exactly
    // full.
    const Case cases[] = {{"100", 512}, {"600", 600}, {"70000", 65507}};
    const std::string text(70000, 'L');
    for (const Case& c : cases)
    {
        COptions options{"/K3.Port=" + m_sPort, std::string("/K3.PSize=") + c.size};
        CClTextSyslog syslog;
        ASSERT_EQ(0u, syslog.Initialize(options.Get(), options.Count()));
        Log(syslog, text);
        const std::string datagram = Receive();
        ASSERT_EQ(c.packet, datagram.size()) << c.size;
        EXPECT_EQ('\0', datagram.back());
        EXPECT_EQ(0u, datagram.find(Header(14)));
        // The first byte after the header that is not 'L' must be the trailing zero. So the text
        // is cut at the end, with the header and terminator kept whole.
        EXPECT_EQ(datagram.size() - 1, datagram.find_first_not_of('L', Header(14).size()));
    }
}

TEST(SyslogBackendAddress, UnresolvableAddressFails)
{
    // The ".invalid" top-level domain is reserved and never resolves, so Initialize must fail with
    // code 2 without depending on the network.
    COptions options{"/K3.Addr=no.such.host.invalid", "/K3.Port=514"};
    CClTextSyslog syslog;
    EXPECT_EQ(2u, syslog.Initialize(options.Get(), options.Count()));
}

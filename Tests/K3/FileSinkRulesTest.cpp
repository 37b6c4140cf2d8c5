// The file sink's pure rules: file names, option values, rolling decisions and pruning choices.
#include "ClFileRules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a broken-down local time with only the calendar fields set. tm_year counts from 1900 and
// tm_mon from 0, so Local(2026, 1, 2, ...) stores tm_year 126 and tm_mon 0. The value
// initialization leaves every other field, tm_isdst included, at zero.
std::tm Local(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

}  // namespace

TEST(FileSinkRules, FilePathCarriesDateTimeAndCounterAndParsesBack)
{
    struct Case {
        std::tm local;
        uint32_t counter;
        const char* expected;
    };
    // The counter is zero-padded to at least three digits and is never cut: 0 gives "000", 42
    // gives "042", and 1234 keeps all four digits.
    const Case cases[] = {
        {Local(2026, 1, 2, 3, 4, 5), 0, "/logs/20260102-030405.000.k3d"},
        {Local(1999, 12, 31, 23, 59, 59), 42, "/logs/19991231-235959.042.k3d"},
        {Local(2026, 7, 8, 0, 0, 0), 1234, "/logs/20260708-000000.1234.k3d"},
    };
    for (const Case& c : cases) {
        char path[128];
        // The returned length must match the string length, so a caller can use it without another
        // strlen.
        size_t length = K3File::Format_File_Path(path, sizeof(path), "/logs", c.local, c.counter);
        EXPECT_STREQ(path, c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));
        K3File::sFileName parsed{};
        // path + 6 skips "/logs/", the five-character folder and its separator, so the parser sees
        // only the bare file name.
        ASSERT_TRUE(K3File::Parse_File_Name(path + 6, &parsed)) << path;
        EXPECT_EQ(parsed.year, static_cast<uint32_t>(c.local.tm_year + 1900));
        EXPECT_EQ(parsed.month, static_cast<uint32_t>(c.local.tm_mon + 1));
        EXPECT_EQ(parsed.day, static_cast<uint32_t>(c.local.tm_mday));
        EXPECT_EQ(parsed.hour, static_cast<uint32_t>(c.local.tm_hour));
        EXPECT_EQ(parsed.minute, static_cast<uint32_t>(c.local.tm_min));
        EXPECT_EQ(parsed.second, static_cast<uint32_t>(c.local.tm_sec));
        EXPECT_EQ(parsed.counter, c.counter);
    }
}

TEST(FileSinkRules, FilePathThatDoesNotFitIsRefused)
{
    // "/logs/20260102-030405.000.k3d" needs 29 characters plus the terminator. In 20 bytes the
    // expected result is length 0 and an empty buffer, not a truncated name.
    char path[20];
    EXPECT_EQ(K3File::Format_File_Path(path, sizeof(path), "/logs", Local(2026, 1, 2, 3, 4, 5), 0), 0u);
    EXPECT_STREQ(path, "");
}

TEST(FileSinkRules, OnlyTheSinksOwnNamesAreRecognised)
{
    struct Case {
        const char* name;
        bool ours;
    };
    // The extension matches without regard to case. The counter needs three or more digits but
    // must still fit 32 bits, so eleven nines is refused. Month 13, day 0 and hour 25 are refused.
    // Any extra character before the date or after the extension makes the name foreign.
    const Case cases[] = {
        {"20260102-030405.000.k3d", true},
        {"20260102-030405.000.K3D", true},
        {"20260102-030405.12345.k3d", true},
        {"notes.k3d", false},
        {"20260102-030405.00.k3d", false},
        {"20260102-030405.000.k3d.bak", false},
        {"20260102-030405.000.k3t", false},
        {"20260102_030405.000.k3d", false},
        {"2026010-2030405.000.k3d", false},
        {"20261302-030405.000.k3d", false},
        {"20260100-030405.000.k3d", false},
        {"20260102-250405.000.k3d", false},
        {"20260102-030405.0a0.k3d", false},
        {"20260102-030405.99999999999.k3d", false},
        {"x20260102-030405.000.k3d", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // A null output pointer asks only whether the name is the sink's own, without filling an
        // sFileName.
        EXPECT_EQ(K3File::Parse_File_Name(c.name, nullptr), c.ours) << c.name;
    }
}

TEST(FileSinkRules, OptionNumbersAreReadIn64Bits)
{
    struct Case {
        const char* text;
        int64_t value;
    };
    // Reading stops at the first non-digit, so "12abc" gives 12, and text with no digits gives 0.
    // One leading sign is taken. Values past the int64 range clamp to INT64_MAX or INT64_MIN
    // instead of wrapping.
    const Case cases[] = {
        {"42", 42},          {"-7", -7},        {"+9", 9},           {"12abc", 12},
        {"abc", 0},          {"", 0},           {"5000000000", 5000000000LL},
        {"99999999999999999999999", INT64_MAX}, {"-99999999999999999999999", INT64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K3File::Read_Decimal(c.text), c.value) << c.text;
    }
}

TEST(FileSinkRules, FolderLimitsFromOptions)
{
    struct Case {
        const char* value;
        uint32_t files;
        uint64_t bytes;
    };
    // Both limits read the same option text. A file count is kept only from 1 to 4096 and is
    // otherwise 0. The size limit takes any positive number as MiB, so "4097" sets no file limit
    // but a 4097 MiB size limit. Absent, zero, negative and non-numeric values disable both.
    const Case cases[] = {
        {nullptr, 0, 0},
        {"3", 3, 3 * K3File::kMiB},
        {"4096", 4096, 4096 * K3File::kMiB},
        {"4097", 0, 4097 * K3File::kMiB},
        {"0", 0, 0},
        {"-1", 0, 0},
        {"many", 0, 0},
        {"3000000", 0, 3000000ULL * K3File::kMiB},
    };
    for (const Case& c : cases) {
        const char* shown = c.value ? c.value : "(absent)";
        EXPECT_EQ(K3File::File_Count_Limit(c.value), c.files) << shown;
        EXPECT_EQ(K3File::Total_Size_Limit(c.value), c.bytes) << shown;
    }
}

TEST(FileSinkRules, PoolSizeFromOption)
{
    struct Case {
        const char* value;
        uint32_t size;
        uint32_t count;
    };
    // The value is in KiB. "1024" gives eight 128 KiB buffers (1 MiB) and "100" gives three 32 KiB
    // buffers (96 KiB). "1" is raised to three 16 KiB buffers. Absent or non-positive values give
    // sixteen 128 KiB buffers. "8388608" gives 65536 buffers of 128 KiB, 8 GiB in all.
    const Case cases[] = {
        {nullptr, 131072, 16},
        {"1024", 131072, 8},
        {"100", 32768, 3},
        {"48", 16384, 3},
        {"1", 16384, 3},
        {"200", 65536, 3},
        {"0", 131072, 16},
        {"-5", 131072, 16},
        {"none", 131072, 16},
        {"8388608", 131072, 65536},  // 8 GiB: the total no longer fits 32 bits
    };
    for (const Case& c : cases) {
        K3File::sPoolSize pool{};
        ASSERT_TRUE(K3File::Size_Pool(c.value, &pool)) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(pool.bufferSize, c.size) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(pool.bufferCount, c.count) << (c.value ? c.value : "(absent)");
    }
    K3File::sPoolSize pool{};
    // The largest int64 value is not clamped: Size_Pool answers false.
    EXPECT_FALSE(K3File::Size_Pool("9223372036854775807", &pool));
}

TEST(FileSinkRules, RollingRules)
{
    struct Case {
        const char* value;
        K3File::eRollParse result;
        uint32_t mode;
        uint64_t amount;
        std::vector<uint32_t> times;
    };
    // "2hr" gives 2 × 3,600,000 = 7,200,000 ms. Hour values above 1000, or negative ones, are cut
    // to 1000 hours (3,600,000,000 ms) and answer eRollParse_Cut. Time lists hold seconds since
    // midnight, so "20:00" is 72000 and "25:7" is 25 × 3600 + 7 × 60 = 90420. A trailing comma is
    // accepted. Empty entries, missing minutes and spaces are refused. Suffixes match in any case,
    // and an unknown suffix such as "gb" is refused.
    const Case cases[] = {
        {"10mb", K3File::eRollParse_Ok, K3File::eRoll_Size, 10 * K3File::kMiB, {}},
        {"1MB", K3File::eRollParse_Ok, K3File::eRoll_Size, K3File::kMiB, {}},
        {"8192mb", K3File::eRollParse_Ok, K3File::eRoll_Size, 8192 * K3File::kMiB, {}},
        {"0mb", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"-1mb", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"mb", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"2hr", K3File::eRollParse_Ok, K3File::eRoll_Age, 7200000, {}},
        {"1000Hr", K3File::eRollParse_Ok, K3File::eRoll_Age, 3600000000ULL, {}},
        {"5000hr", K3File::eRollParse_Cut, K3File::eRoll_Age, 3600000000ULL, {}},
        {"-3hr", K3File::eRollParse_Cut, K3File::eRoll_Age, 3600000000ULL, {}},
        {"0hr", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"08:00,20:00tm", K3File::eRollParse_Ok, K3File::eRoll_Time, 0, {28800, 72000}},
        {"0:00,12:30,TM", K3File::eRollParse_Ok, K3File::eRoll_Time, 0, {0, 45000}},
        {"25:7tm", K3File::eRollParse_Ok, K3File::eRoll_Time, 0, {90420}},
        {"8 00tm", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"8:00,,9:00tm", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"8:tm", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {",tm", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"tm", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"10gb", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
        {"", K3File::eRollParse_Refused, K3File::eRoll_None, 0, {}},
    };
    for (const Case& c : cases) {
        K3File::sRollRule rule;
        EXPECT_EQ(K3File::Parse_Roll(c.value, &rule), c.result) << c.value;
        // A refused rule is expected to come back as eRoll_None with value 0 and no times, so
        // nothing from the refused text survives into it.
        EXPECT_EQ(rule.mode, c.mode) << c.value;
        EXPECT_EQ(rule.value, c.amount) << c.value;
        EXPECT_EQ(rule.times, c.times) << c.value;
    }
}

TEST(FileSinkRules, RollMessagesShowTheValueWithoutSuffix)
{
    struct Case {
        const char* value;
        const char* shown;
    };
    // The message shows the value without its trailing letters, so "10gb" shows "10". A value made
    // only of letters, like "mb" or "x", is shown whole.
    const Case cases[] = {{"8 00tm", "8 00"}, {"10gb", "10"}, {"mb", "mb"}, {"x", "x"}};
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(c.value, K3File::Roll_Shown_Length(c.value)), c.shown);
    }
}

TEST(FileSinkRules, AgeRollAcrossClockWrap)
{
    struct Case {
        uint32_t created;
        uint32_t now;
        uint64_t interval;
        bool due;
    };
    // Created and now are 32-bit millisecond counts. An elapsed time equal to the interval is not
    // yet due, one millisecond more is. With no time passed, a zero interval is not due either.
    const Case cases[] = {
        {1000, 1000 + 7200000, 7200000, false},
        {1000, 1001 + 7200000, 7200000, true},
        {0xFFFFFFF0u, 0x10, 0x1F, false},
        {0xFFFFFFF0u, 0x10, 0x1E, true},
        {5, 5, 0, false},
        {5, 3600000005u, 3600000000ULL, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K3File::Age_Roll_Due(c.created, c.now, c.interval), c.due) << c.created << " " << c.now;
    }
}

TEST(FileSinkRules, TimeOfDayRollIsFoundAlsoAcrossMidnight)
{
    // Times are seconds since midnight, and 24 * 3600 = 86400 lies outside a day, so that entry
    // can never be passed.
    const uint32_t eightAndTwenty[] = {8 * 3600, 20 * 3600};
    const uint32_t midnight[] = {0};
    const uint32_t lateAndEarly[] = {86395, 5};
    const uint32_t never[] = {24 * 3600};
    struct Case {
        const uint32_t* times;
        size_t count;
        uint32_t last;
        uint32_t now;
        int due;
    };
    // The answer is the index of the first time t with last ≤ t < now, or -1 when there is none.
    // When now is below last, the window runs from last to midnight and then from 0 up to now:
    // 86397 → 10 finds 5 at index 1. A small step back (30000 → 29000, or 31000 → 27400) is not
    // taken as a new day.
    const Case cases[] = {
        {eightAndTwenty, 2, 28799, 28800, -1},       // due only once 08:00 has passed
        {eightAndTwenty, 2, 28799, 28801, 0},
        {eightAndTwenty, 2, 28800, 28801, 0},        // a check at 08:00 exactly still counts it
        {eightAndTwenty, 2, 28801, 30000, -1},       // already rolled for 08:00
        {eightAndTwenty, 2, 71000, 73000, 1},
        {eightAndTwenty, 2, 20000, 80000, 0},        // both passed: the first entry, one roll per check
        {midnight, 1, 86399, 1, 0},                  // across midnight
        {midnight, 1, 86399, 0, -1},                 // not yet passed
        {midnight, 1, 0, 1, 0},
        {lateAndEarly, 2, 86390, 3, 0},              // before midnight, found in the next day's check
        {lateAndEarly, 2, 86397, 10, 1},             // after midnight
        {lateAndEarly, 2, 86397, 3, -1},
        {eightAndTwenty, 2, 30000, 29000, -1},       // clock stepped back a little: nothing due
        {eightAndTwenty, 2, 31000, 27400, -1},       // one hour back across 08:00 is no new day
        {never, 1, 86000, 86399, -1},
        {never, 1, 86399, 100, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K3File::Find_Time_Roll(c.last, c.now, c.times, c.count), c.due) << c.last << " -> " << c.now;
    }
}

TEST(FileSinkRules, PruningDropsOldestAndNeverTheCurrentFile)
{
    // One MiB, so the size limits below read directly in MiB.
    const uint64_t M = K3File::kMiB;
    struct Case {
        std::vector<uint64_t> sizes;  // oldest first, the current file last
        uint32_t files;
        uint64_t bytes;
        size_t drop;
    };
    // The answer is how many of the oldest entries to delete, and the last entry, the current
    // file, is never counted. The file limit includes the current file, so five old files with a
    // limit of 3 drops three. {M, M, M/2, 0} with a limit of M drops two, leaving M/2. A total
    // equal to the limit is kept. In the mixed case the count limit drops one file, then 2.25 MiB
    // remains and the next two are dropped.
    const Case cases[] = {
        {{10, 10, 10, 10, 10, 0}, 3, 0, 3},
        {{10, 10, 0}, 3, 0, 0},
        {{10, 10, 0}, 0, 0, 0},
        {{M, M, M / 2, 0}, 0, M, 2},
        {{M, M / 2, M / 2, 0}, 0, M, 1},
        {{M, M, 0}, 0, M, 1},
        {{3 * M, 2 * M}, 0, M, 1},                    // the current file alone may exceed the limit
        {{M / 4, M / 4, 2 * M, M / 4, 0}, 4, M, 3},   // count first, then size
        {{5}, 1, 1, 0},
        {{}, 3, M, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K3File::Count_To_Prune(c.sizes.data(), c.sizes.size(), c.files, c.bytes), c.drop);
    }
}

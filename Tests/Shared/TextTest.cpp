// Converters, bounded printing, hexadecimal parsing, the growable string and the clocks.
#include "Shared/Clock.h"
#include "Shared/Text.h"
#include "Shared/WString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Fill byte written over the whole target before each conversion; any byte beyond the permitted
// size that no longer equals it was written by the converter.
constexpr unsigned char CANARY = 0xA5;
// Extra elements allocated after the permitted size, so that writes past it land in memory the
// test owns and can be detected.
constexpr size_t CANARY_COUNT = 16;

// One source character and the target units it must give.
template <typename TSource, typename TTarget>
struct Piece
{
    // Source units of one character; pieces are joined in order, and each counts as indivisible
    // when the expected output is cut.
    std::vector<TSource> source;
    // Target units this piece must yield; its end offset becomes one of the boundaries a cut
    // output may stop at.
    std::vector<TTarget> target;
};

// Converts the concatenated pieces into every target size from 1 to past the full length and checks that
// nothing is written past the size, the output is terminated, and it is the longest whole-piece prefix.
template <typename TSource, typename TTarget, typename TConvert>
void Check_Every_Size(const std::vector<Piece<TSource, TTarget>>& pieces, TConvert convert)
{
    std::vector<TSource> source;
    // Starts with 0 so that a size of 1, which leaves room only for the terminator, expects an
    // empty output.
    std::vector<size_t> boundaries{0};
    std::vector<TTarget> expected;
    for (const auto& piece : pieces)
    {
        source.insert(source.end(), piece.source.begin(), piece.source.end());
        expected.insert(expected.end(), piece.target.begin(), piece.target.end());
        boundaries.push_back(expected.size());
    }
    // The converters receive no source length, so this zero is what ends the source.
    source.push_back(0);

    // Runs three past the full length so that sizes where the whole text fits with room to spare
    // are covered; size 0 is checked in its own test.
    for (uint32_t size = 1; size <= expected.size() + 3; ++size)
    {
        std::vector<TTarget> target(size + CANARY_COUNT);
        memset(target.data(), CANARY, target.size() * sizeof(TTarget));
        const uint32_t written = convert(source.data(), target.data(), size);

        // Expected count is the largest boundary not above size - 1, leaving one element for the
        // terminator. Example: boundaries 0, 1, 3 with size 3 give 1, because 3 would leave no
        // room for the zero.
        size_t whole = 0;
        for (size_t boundary : boundaries)
        {
            if (boundary <= size - 1)
            {
                whole = boundary;
            }
        }
        SCOPED_TRACE("target size " + std::to_string(size));
        // ASSERT leaves the whole check at the first wrong size instead of reporting a failure for
        // every remaining size.
        ASSERT_EQ(written, whole);
        EXPECT_EQ(target[written], 0);
        EXPECT_TRUE(std::equal(target.begin(), target.begin() + written, expected.begin()));
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(target.data());
        // Compared byte by byte because the canary was set with memset: a uint16_t element filled
        // with it does not equal CANARY as a value.
        for (size_t i = size * sizeof(TTarget); i < target.size() * sizeof(TTarget); ++i)
        {
            ASSERT_EQ(bytes[i], CANARY) << "byte " << i << " written past the target";
        }
    }
}

// Turns int literals into bytes so values above 0x7F can be listed without a cast on each one.
std::vector<unsigned char> Bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    for (int v : values)
    {
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}
} // namespace

// The expected units fix this converter's handling of each input; four-, five- and six-byte
// sequences each give a single '*' and still count as one piece.
TEST(Convert, Utf8ToUtf16EveryTargetSizeKeepsWholeCharacters)
{
    using P = Piece<char, uint16_t>;
    const std::vector<P> pieces = {
        {{'A'}, {0x41}},
        {{'\xC3', '\xA9'}, {0x00E9}},
        {{'\xE2', '\x82', '\xAC'}, {0x20AC}},
        {{'\xF0', '\x9F', '\x98', '\x80'}, {'*'}},
        {{'z'}, {'z'}},
        {{'\xF8', '\x81', '\x81', '\x81', '\x81'}, {'*'}},
        {{'\xFC', '\x81', '\x81', '\x81', '\x81', '\x81'}, {'*'}},
        {{'\x85', '\x41'}, {0x0141}}, // a stray continuation byte leads a two-byte sequence
        {{'\xED', '\xA0', '\x80'}, {0xD800}},
        {{'!'}, {'!'}},
    };
    Check_Every_Size(pieces, [](const char* s, uint16_t* t, uint32_t n) { return Convert_UTF8_To_UTF16(s, t, n); });
}

TEST(Convert, Utf16ToUtf8EveryTargetSizeKeepsWholeCharacters)
{
    using P = Piece<uint16_t, char>;
    // Builds a piece from int byte values, narrowing each one to char.
    auto piece = [](std::vector<uint16_t> src, std::initializer_list<int> bytes) {
        P p;
        p.source = std::move(src);
        for (int b : bytes)
        {
            p.target.push_back(static_cast<char>(b));
        }
        return p;
    };
    // Each lone surrogate gives one '?', and a valid pair gives four bytes as one piece, so a size
    // that fits only part of those bytes stops before them.
    const std::vector<P> pieces = {
        piece({0x41}, {0x41}),
        piece({0xE9}, {0xC3, 0xA9}),
        piece({0x20AC}, {0xE2, 0x82, 0xAC}),
        piece({0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}),
        piece({0x7FF}, {0xDF, 0xBF}),
        piece({0xDC00}, {'?'}),         // a low surrogate first is alone
        piece({0xDBFF}, {'?'}),         // a high surrogate before a letter
        piece({'A'}, {'A'}),
        piece({0xD800}, {'?'}),         // a high surrogate before another high one
        piece({0xD800, 0xDC00}, {0xF0, 0x90, 0x80, 0x80}),
        piece({0xFFFF}, {0xEF, 0xBF, 0xBF}),
        piece({0xDFFF}, {'?'}),         // a surrogate as the last unit
    };
    Check_Every_Size(pieces, [](const uint16_t* s, char* t, uint32_t n) { return Convert_UTF16_To_UTF8(s, t, n); });
}

TEST(Convert, Utf32ToUtf8EveryTargetSizeKeepsWholeCharacters)
{
    using P = Piece<wchar_t, char>;
    // Each piece holds one wchar_t, so one source unit stands for one character.
    auto piece = [](uint32_t cp, std::initializer_list<int> bytes) {
        P p;
        p.source.push_back(static_cast<wchar_t>(cp));
        for (int b : bytes)
        {
            p.target.push_back(static_cast<char>(b));
        }
        return p;
    };
    // The expectations show values up to 0x1FFFFF, including 0xD800, encoded in up to four bytes,
    // while larger values give '?'.
    const std::vector<P> pieces = {
        piece(0x7F, {0x7F}),
        piece(0x80, {0xC2, 0x80}),
        piece(0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}),
        piece(0x200000, {'?'}),
        piece(0xD800, {0xED, 0xA0, 0x80}),
        piece(0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}),
        piece(0xFFFFFFFFu, {'?'}),
        piece(0x20AC, {0xE2, 0x82, 0xAC}),
    };
    Check_Every_Size(pieces, [](const wchar_t* s, char* t, uint32_t n) { return Convert_UTF32_To_UTF8(s, t, n); });
}

// Each source ends inside a multi-byte sequence; the converter must emit '?' for it and stop at
// the terminator rather than read the missing continuation bytes.
TEST(Convert, Utf8ToUtf16StopsAtTheTerminatorOfACutSequence)
{
    // The source is exactly as long as its bytes: ASan reports any read past the terminator.
    const struct Case
    {
        std::vector<unsigned char> source;
        std::vector<uint16_t> expected;
    } cases[] = {
        {Bytes({'a', 0xC3, 0}), {'a', '?'}},
        {Bytes({0xE2, 0x82, 0}), {'?'}},
        {Bytes({0xE2, 0}), {'?'}},
        {Bytes({'x', 0xF0, 0x9F, 0x98, 0}), {'x', '?'}},
        {Bytes({0xFC, 0x81, 0x81, 0x81, 0x81, 0}), {'?'}},
    };
    for (const auto& c : cases)
    {
        std::vector<char> source(c.source.begin(), c.source.end());
        // Sixteen units is more than any expected output needs, so no case is cut by the target
        // size.
        uint16_t target[16];
        const uint32_t written = Convert_UTF8_To_UTF16(source.data(), target, 16);
        ASSERT_EQ(written, c.expected.size());
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), target));
        EXPECT_EQ(target[written], 0);
    }
}

// The converters disagree on refusal: UTF-8 to UTF-16 answers 0, while the two converters to UTF-8
// answer CONVERT_FAILED.
TEST(Convert, NullArgumentsGiveEachConvertersOwnAnswer)
{
    uint16_t units[4] = {0x41, 0, 0, 0};
    char bytes[4] = {'x', 'x', 'x', 'x'};
    const wchar_t wide[] = L"A";
    EXPECT_EQ(Convert_UTF8_To_UTF16(nullptr, units, 4), 0u);
    EXPECT_EQ(Convert_UTF8_To_UTF16("A", nullptr, 4), 0u);
    EXPECT_EQ(Convert_UTF8_To_UTF16("A", units, 0), 0u);
    // A target size of 0 leaves room for nothing, not even the terminator, so the first unit keeps
    // its old value.
    EXPECT_EQ(units[0], 0x41) << "size 0 must write nothing";

    EXPECT_EQ(Convert_UTF16_To_UTF8(nullptr, bytes, 4), CONVERT_FAILED);
    EXPECT_EQ(Convert_UTF16_To_UTF8(units, nullptr, 4), CONVERT_FAILED);
    EXPECT_EQ(Convert_UTF16_To_UTF8(units, bytes, 0), CONVERT_FAILED);
    EXPECT_EQ(Convert_UTF32_To_UTF8(nullptr, bytes, 4), CONVERT_FAILED);
    EXPECT_EQ(Convert_UTF32_To_UTF8(wide, nullptr, 4), CONVERT_FAILED);
    EXPECT_EQ(Convert_UTF32_To_UTF8(wide, bytes, 0), CONVERT_FAILED);
    EXPECT_EQ(bytes[0], 'x') << "a refused conversion must write nothing";
}

TEST(Convert, Utf8ToUtf16LongTextFillsTheTarget)
{
    const std::string text(200, 'q');
    uint16_t target[64];
    // 200 characters into 64 units: 63 are converted and the last unit holds the terminator.
    EXPECT_EQ(Convert_UTF8_To_UTF16(text.c_str(), target, 64), 63u);
    EXPECT_EQ(target[62], 'q');
    EXPECT_EQ(target[63], 0);
}

TEST(PSPrint, CutsTheTextAndAnswersTheFullLength)
{
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    // The return is the full formatted length, as with snprintf: "abc-1234" is 8 characters, but
    // size 5 keeps 4 of them plus the terminator. buffer[5] staying 'x' shows that the size
    // argument is honoured, not sizeof buffer.
    EXPECT_EQ(PSPrint(buffer, 5, "%s-%d", "abc", 1234), 8);
    EXPECT_STREQ(buffer, "abc-");
    EXPECT_EQ(buffer[5], 'x');
    // "%%" writes a single '%' and counts as one character.
    EXPECT_EQ(PSPrint(buffer, sizeof buffer, "%d%%", 42), 3);
    EXPECT_STREQ(buffer, "42%");
}

TEST(Str2Hex, ReadsDigitsUpToTheLength)
{
    struct Case
    {
        const char* text;
        uint64_t length;
        bool ok;
        unsigned value;
    };
    // Reads at most length characters and stops early at the terminator. On a non-hex character it
    // returns false, keeping what it has read so far: "7g" gives 7. Each digit shifts the 8-bit
    // value left by four, so "1234" goes 0x1, 0x12, 0x23, 0x34.
    const Case cases[] = {
        {"7f", 2, true, 0x7F},      {"7", 2, true, 7},         {"7g", 2, false, 7},
        {"FFa", 2, true, 0xFF},     {"", 2, true, 0},          {"x1", 2, false, 0},
        {"1234", 4, true, 0x34},    // wraps in eight bits
    };
    for (const auto& c : cases)
    {
        // Starts at 0xEE so the results show the value is cleared before parsing.
        uint8_t value = 0xEE;
        EXPECT_EQ(CWString::Str2Hex(c.text, c.length, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    uint32_t wide = 1;
    // Null text fails and still clears the value to 0.
    EXPECT_FALSE(CWString::Str2Hex<uint32_t>(nullptr, 2, wide));
    EXPECT_EQ(wide, 0u);
    // Upper- and lower-case digits are both accepted.
    EXPECT_TRUE(CWString::Str2Hex("DeadBeef", 8, wide));
    EXPECT_EQ(wide, 0xDEADBEEFu);
}

TEST(WString, GrowsToTheExactSizeAndReusesLargerBlocks)
{
    CWString s;
    EXPECT_EQ(s.Get(), nullptr);
    EXPECT_EQ(s.Get_Capacity(), 0u);
    ASSERT_TRUE(s.Set("abcdef"));
    // Capacity is exactly length + 1: "abcdef" needs 7.
    EXPECT_EQ(s.Get_Capacity(), 7u);
    const char* block = s.Get();
    ASSERT_TRUE(s.Set("xy"));
    // A shorter text reuses the existing block unchanged.
    EXPECT_EQ(s.Get(), block);
    EXPECT_EQ(s.Get_Capacity(), 7u);
    EXPECT_STREQ(s.Get(), "xy");
    ASSERT_TRUE(s.Set("0123456789"));
    // A longer text gets a block of exactly 10 + 1.
    EXPECT_EQ(s.Get_Capacity(), 11u);
    EXPECT_STREQ(s.Get(), "0123456789");
    // Setting null succeeds, frees the block and returns the string to its empty state.
    ASSERT_TRUE(s.Set(nullptr));
    EXPECT_EQ(s.Get(), nullptr);
    EXPECT_EQ(s.Get_Capacity(), 0u);
}

TEST(WString, AppendFitsExactlyAndSkipsNullPieces)
{
    CWString s;
    ASSERT_TRUE(s.Set("abc"));
    // The first argument counts the pieces; the null piece adds nothing, and the result "abc/name"
    // gets capacity 8 + 1.
    ASSERT_TRUE(s.Append(3, "/", static_cast<const char*>(nullptr), "name"));
    EXPECT_STREQ(s.Get(), "abc/name");
    EXPECT_EQ(s.Get_Capacity(), 9u);

    CWString empty;
    // Appending no pieces to an empty string still allocates a one-byte block holding "".
    ASSERT_TRUE(empty.Append(0));
    ASSERT_NE(empty.Get(), nullptr);
    EXPECT_STREQ(empty.Get(), "");
    EXPECT_EQ(empty.Get_Capacity(), 1u);
}

TEST(WString, SetAndAppendAcceptTextFromTheirOwnBuffer)
{
    CWString s;
    ASSERT_TRUE(s.Set("folder/file.txt"));
    // The source lies inside the string's own block, so Set must read it before the block is
    // rewritten.
    ASSERT_TRUE(s.Set(s.Get() + 7));
    EXPECT_STREQ(s.Get(), "file.txt");
    // Both pieces are read as they were before the append: "file.txt" + "file.txt" + ".txt".
    ASSERT_TRUE(s.Append(2, s.Get(), s.Get() + 4));
    EXPECT_STREQ(s.Get(), "file.txtfile.txt.txt");

    CWString roomy;
    ASSERT_TRUE(roomy.Set("0123456789abcdef"));
    ASSERT_TRUE(roomy.Set("ab"));
    // Fits in the 17-byte block, so no reallocation. The pieces are still taken as they were: had
    // "ab" been written first, the second piece would read "bab" and not "b".
    ASSERT_TRUE(roomy.Append(2, roomy.Get(), roomy.Get() + 1));
    EXPECT_STREQ(roomy.Get(), "abab" "b");
    EXPECT_EQ(roomy.Get_Capacity(), 17u);
}

TEST(WString, ReserveKeepsTheText)
{
    CWString s;
    ASSERT_TRUE(s.Set("home"));
    // Reserve sets capacity to exactly the request and keeps the text; a smaller request never
    // shrinks the block.
    ASSERT_TRUE(s.Reserve(4096));
    EXPECT_EQ(s.Get_Capacity(), 4096u);
    EXPECT_STREQ(s.Get(), "home");
    ASSERT_TRUE(s.Reserve(16));
    EXPECT_EQ(s.Get_Capacity(), 4096u);
}

TEST(Clock, TickIntervalCrossesTheWrap)
{
    struct Case
    {
        uint32_t start;
        uint32_t now;
        uint32_t interval;
    };
    // The interval is now - start modulo 2^32: 0x10 - 0xFFFFFFF0 wraps to 0x20, and equal readings
    // give 0.
    const Case cases[] = {
        {0xFFFFFFF0u, 0x10u, 0x20u}, {0xFFFFFFFFu, 0u, 1u}, {100u, 250u, 150u}, {7u, 7u, 0u},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(GetTickInterval(c.start, c.now), c.interval);
    }
}

TEST(Clock, ReadingsFollowTheMonotonicClock)
{
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const uint64_t counter = GetPerformanceCounter();
    const uint32_t ticks = GetTickCount();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The counter is read in 100 ns units of CLOCK_MONOTONIC, so it must lie between the two
    // bracketing readings.
    const uint64_t low = static_cast<uint64_t>(before.tv_sec) * 10000000u + before.tv_nsec / 100;
    const uint64_t high = static_cast<uint64_t>(after.tv_sec) * 10000000u + after.tv_nsec / 100;
    EXPECT_GE(counter, low);
    EXPECT_LE(counter, high);
    // Milliseconds are cut to 32 bits like the tick count. Comparing intervals from lowMs, not raw
    // values, keeps the check valid across a wrap, and it fails if ticks came before lowMs,
    // because that interval would be huge.
    const uint32_t lowMs = static_cast<uint32_t>(before.tv_sec * 1000ull + before.tv_nsec / 1000000);
    EXPECT_LE(GetTickInterval(lowMs, ticks), GetTickInterval(lowMs, static_cast<uint32_t>(
                                                  after.tv_sec * 1000ull + after.tv_nsec / 1000000)));
}

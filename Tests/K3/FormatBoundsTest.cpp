// The formatter under hostile input: truncated argument areas, tiny output buffers, widths that overflow,
// descriptors that do not match the format, and random formats over random bytes.
#include "FormatTestSupport.h"

#include "Formatter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
// Five calls packed by the real encoder, mixing narrow and wide strings, a wide character, star
// width and precision, a null string and several length modifiers. The tests below use each one
// both whole and cut.
std::vector<sEncoded> Samples()
{
    return {
        Encode("%d items in %s", 3, "abc"),
        Encode("%ls|%lc|%S", L"wide \u00E9 \U0001F600", 0x263A, L"x"),
        Encode("%*.*f %e %p", 8, 2, 3.5, 1e-3, reinterpret_cast<void*>(0x1234)),
        Encode("%.*s%s%#x%-6d|", 2, "zz", static_cast<const char*>(nullptr), 255, -7),
        Encode("%hhd %hd %lld %jd %Lf", 1, 2, 3ll, static_cast<intmax_t>(4), 5.0L),
    };
}

// The whole area of each sample must render first, so that any shorter copy failing with
// FORMAT_BAD_DATA fails because of the cut alone. Render_Into hands the formatter a heap copy of
// exactly `length` bytes, so a read past the cut is caught instead of quietly yielding text.
TEST(FormatBounds, TruncatedAreasAreBadDataNeverOverreads)
{
    for (const sEncoded& sample : Samples())
    {
        // An unbuilt sample has an empty area, and the length loop below would then check nothing.
        ASSERT_TRUE(sample.built);
        std::string text;
        ASSERT_GE(Render_Into(sample, 4096, sample.area.size(), text), 0);
        for (uint64_t length = 0; length < sample.area.size(); ++length)
        {
            EXPECT_EQ(Render_Into(sample, 4096, length, text), CFormatter::FORMAT_BAD_DATA)
                << "length " << length << " of " << sample.area.size();
        }
    }
}

// Every output size from zero to 15 bytes past the text is tried. A success must give exactly the
// full text with its terminator inside the buffer. Any failure must be FORMAT_NO_ROOM and leave a
// terminated prefix of the full text. For "3 items in abc" (14 characters), 15 is the least size
// that can succeed.
TEST(FormatBounds, SmallBuffersGiveTerminatedPrefixesOrTheWholeText)
{
    for (const sEncoded& sample : Samples())
    {
        const std::string whole = Render(sample);
        for (uint64_t size = 0; size < whole.size() + 16; ++size)
        {
            std::string text;
            const int result = Render_Into(sample, size, sample.area.size(), text);
            if (result >= 0)
            {
                EXPECT_EQ(text, whole) << "size " << size;
                EXPECT_LT(static_cast<uint64_t>(result), size);
                continue;
            }
            EXPECT_EQ(result, CFormatter::FORMAT_NO_ROOM) << "size " << size;
            if (size)
            {
                // compare returns 0 only when the cut text is a prefix of the whole text, so an
                // "<unterminated>" result from Render_Into also fails here.
                EXPECT_EQ(whole.compare(0, text.size(), text), 0) << "size " << size << ": " << text;
            }
        }
    }
}

// One hand-built formatter call: the format, its descriptors, raw slot values, the exact output
// buffer size, and the result and text expected back.
struct sHostile
{
    const char* format;
    std::vector<sK3Trace_Arg> args;
    std::vector<int32_t> slots;   // one 8-byte slot per value
    uint64_t size;
    int expected;                 // answer, or 0 for "any length"
    const char* text;             // expected text, when given
};

// Packs each slot as a sign-extended 64-bit value in native order, so INT32_MIN also fills its
// slot's high bytes with ones. It then renders into a heap buffer of exactly `size` bytes; a
// buffer left without a terminator gives "<unterminated>".
int Render_Raw(const sHostile& c, std::string& text)
{
    std::vector<uint8_t> area(c.slots.size() * 8);
    for (size_t i = 0; i < c.slots.size(); ++i)
    {
        const int64_t value = c.slots[i];
        memcpy(area.data() + i * 8, &value, 8);
    }
    CFormatter formatter(c.format, c.args.data(), c.args.size(), nullptr);
    std::unique_ptr<char[]> out(new char[c.size]);
    const int result = formatter.Format(out.get(), c.size, area.data(), area.size());
    const void* end = memchr(out.get(), 0, c.size);
    text = end ? std::string(out.get()) : "<unterminated>";
    return result;
}

// The cases below fix these limits. Widths or precisions too large for an int are format errors:
// their text "Format string error" counts 19 even when it is cut to "Format " in 8 bytes. Huge
// widths that do parse give FORMAT_NO_ROOM. A star width of INT32_MAX yields 1024 characters.
// Negative star widths and precisions are ignored. A descriptor count that differs from the
// conversion count is a format error. The least room also shows: "%d" of 1 needs 10 bytes, and 9
// fail.
TEST(FormatBounds, HostileWidthsAndMismatchesAreBounded)
{
    const sK3Trace_Arg i32 = {4, 8};
    const sK3Trace_Arg dbl = {6, 8};
    const sHostile cases[] = {
        {"%2147483648d", {i32}, {1}, 64, 19, "Format string error"},
        {"%.99999999999d", {i32}, {1}, 64, 19, "Format string error"},
        {"%2147483647d", {i32}, {1}, 4096, CFormatter::FORMAT_NO_ROOM, ""},
        {"%.2147483647x", {i32}, {1}, 4096, CFormatter::FORMAT_NO_ROOM, ""},
        {"%2147483647f", {dbl}, {0}, 4096, CFormatter::FORMAT_NO_ROOM, ""},
        {"%.2147483647f", {dbl}, {0}, 4096, CFormatter::FORMAT_NO_ROOM, ""},
        {"%*d", {i32, i32}, {INT32_MAX, 5}, 2048, 1024, nullptr},
        {"%*d|", {i32, i32}, {INT32_MIN, 5}, 64, 2, "5|"},
        {"%.*d", {i32, i32}, {-1, 0}, 64, 1, "0"},
        {"%d%d", {i32}, {1}, 64, 19, "Format string error"},
        {"%d", {i32, i32}, {1, 2}, 64, 19, "Format string error"},
        {"%d%d", {i32}, {1}, 8, 19, "Format "},
        {"%d", {i32}, {1}, 9, CFormatter::FORMAT_NO_ROOM, ""},
        {"%d", {i32}, {1}, 10, 1, "1"},
        {"%d", {i32}, {-5}, 10, 2, "-5"},
        {"%#x", {i32}, {255}, 11, 4, "0xff"},
        {"%p", {{7, 8}}, {10}, 10, 3, "0xA"},
        {"%p", {{7, 8}}, {10}, 9, CFormatter::FORMAT_NO_ROOM, ""},
        // A string conversion over a number, and a number over a string descriptor.
        {"%s", {i32}, {1}, 64, CFormatter::FORMAT_BAD_DATA, ""},
        {"%s", {{10, 0}}, {}, 64, CFormatter::FORMAT_BAD_DATA, ""},
        {"%ls", {{11, 0}}, {}, 64, CFormatter::FORMAT_BAD_DATA, ""},
        {"%d|", {{10, 0}}, {}, 64, 2, "0|"},
        // Unknown type codes and oversized slots read no more than the area holds.
        {"%d %x", {{200, 8}, {4, 255}}, {1, 2}, 64, CFormatter::FORMAT_BAD_DATA, "0 "},
        {"%c%lc", {{2, 8}, {12, 8}}, {0x263A, 0x110000}, 64, 7, "\xE2\x98\xBA\xF4\x90\x80\x80"},
    };
    // Text is compared only when the case gives one, so the 1024-character star case checks its
    // length alone.
    for (const sHostile& c : cases)
    {
        std::string text;
        const int result = Render_Raw(c, text);
        EXPECT_EQ(result, c.expected) << c.format;
        if (c.text)
        {
            EXPECT_EQ(text, c.text) << c.format;
        }
    }
}

// With the other order, each 8-byte slot is read big-endian and a narrow type takes the slot's
// last bytes. Bytes 00 00 01 2C at offsets 4 to 7 end the first slot and read as 0x12C = 300.
// Bytes FF FE at offsets 14 and 15 read as the short 0xFFFE = -2.
TEST(FormatBounds, OtherByteOrderReadsSlotEnds)
{
    const sK3Trace_Arg args[] = {{4, 8}, {3, 8}};
    uint8_t area[16] = {};
    const uint8_t big_endian_300[4] = {0x00, 0x00, 0x01, 0x2C};
    memcpy(area + 4, big_endian_300, 4);
    area[14] = 0xFF;
    area[15] = 0xFE;
    CFormatter formatter("%d %hd", args, 2, nullptr);
    formatter.Set_Native_Order(false);
    char text[64];
    ASSERT_GT(formatter.Format(text, sizeof(text), area, sizeof(area)), 0);
    EXPECT_STREQ(text, "300 -2");
}

// The fixed seed makes the 3000 rounds repeat exactly. Each round joins one to six pieces, some of
// them malformed, with zero to seven random descriptors, zero to 63 random bytes and 1 to 80
// output bytes. Whatever the result, the output must hold a terminator, and a non-negative result
// without an error must equal the text's length.
TEST(FormatBounds, RandomFormatsOverRandomBytesStayInBounds)
{
    static const char* const pieces[] = {"%d", "%s", "%ls", "%*d", "%.*f", "%p", "%lc", "%c", "%%", "%q", "%-08.3x",
                                         "%#b", "%S", "%hhu", "%lld", "%e", "text", "%", "%5%", "%99999999999d",
                                         "%Lf", "%hs", "%n"};
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round)
    {
        std::string format;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i)
        {
            format += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        std::vector<sK3Trace_Arg> args(random() % 8);
        for (sK3Trace_Arg& arg : args)
        {
            arg.type = static_cast<uint8_t>(random() % 16);
            // One descriptor in three gets a size of 0 to 11 bytes instead of 8.
            arg.size = static_cast<uint8_t>(random() % 3 == 0 ? random() % 12 : 8);
        }
        const size_t length = random() % 64;
        // One spare byte keeps the pointer valid when the length is zero; the formatter is told
        // only `length`.
        std::unique_ptr<uint8_t[]> area(new uint8_t[length + 1]);
        for (size_t i = 0; i < length; ++i)
        {
            // About one byte in four is zero, so inline strings often end inside the area.
            area[i] = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
        }
        const uint64_t size = 1 + random() % 80;
        std::unique_ptr<char[]> out(new char[size]);
        CFormatter formatter(format.c_str(), args.data(), args.size(), nullptr);
        const int result = formatter.Format(out.get(), size, area.get(), length);
        ASSERT_NE(memchr(out.get(), 0, size), nullptr) << format;
        if (result >= 0 && !formatter.Has_Error())
        {
            ASSERT_LT(static_cast<uint64_t>(result), size);
            ASSERT_EQ(out[result], 0) << format;
        }
    }
}
} // namespace

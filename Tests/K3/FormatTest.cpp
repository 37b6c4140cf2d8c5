// Round trips of trace calls: arguments packed by the real description builder and encoder, rendered back
// by the formatter built from the description record alone.
#include "FormatTestSupport.h"

#include "K3Trace_Desc.h"
#include "K3Trace_Encoder.h"
#include "MemoryManager.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace
{
// One round trip: `rendered` is the formatter's text for the encoded call and `expected` is the
// text it must equal. Both are computed when the case is built.
struct Case
{
    const char* format;
    std::string rendered;
    std::string expected;
};

// Where the K3 output is the C library's, the expectation is the C library's own output.
#define AS_C(fmt, ...) Case{fmt, Render(Encode(fmt, ##__VA_ARGS__)), C_Print(fmt, ##__VA_ARGS__)}
// For K3's own behaviour the expected text is written out instead of being taken from vsnprintf.
#define AS(text, fmt, ...) Case{fmt, Render(Encode(fmt, ##__VA_ARGS__)), text}

std::string Spaces(size_t count)
{
    return std::string(count, ' ');
}

// Plain "%f", "%e" and "%g" conversions skip the bounded print; their digits must stay the C library's to the byte,
// also for halfway cases, extremes, subnormals, negative zero and the values that are not finite.
TEST(TraceFormat, PlainFloatingConversionsPrintWhatPrintfPrints)
{
    // The values cover halfway cases such as 2.5 and 99999.5, the smallest subnormal 5e-324, the
    // smallest normal double, the largest magnitude, both infinities and NaN. These are crossed
    // with precisions from none to 40, and every pair must equal vsnprintf byte for byte.
    const double values[] = {0.0,      -0.0,     1.0,      -1.0,    0.5,     1.5,     2.5,      0.125,
                             0.1,      1.0 / 3,  123.456,  -7.25e-5, 1e-300,  5e-324,  2.2250738585072014e-308,
                             1e21,     1e22,     9.5,      1e300,   -1.7976931348623157e308, 1234567.0,  0.000123456,
                             HUGE_VAL, -HUGE_VAL, NAN,     100.0,   99999.5, 6.02214076e23};
    const char* const formats[] = {"%f", "%e", "%g", "%.0f", "%.1f", "%.3f", "%.10f", "%.17f", "%.0e",
                                   "%.2e", "%.12e", "%.0g", "%.1g", "%.4g", "%.17g", "%.f", "%.40f"};
    for (const char* format : formats)
    {
        for (double value : values)
        {
            EXPECT_EQ(Render(Encode(format, value)), C_Print(format, value)) << format << " of " << value;
        }
    }
}

// Each case packs its arguments through the description builder and encoder, renders them from the
// decoded record, and compares the result with vsnprintf of the same arguments. The cases cover
// flags, widths, star arguments, length modifiers, hex and exponent forms, UTF-8 bytes in the
// format and a literal percent.
TEST(TraceFormat, RoundTripMatchesPrintfWhereK3Agrees)
{
    const Case cases[] = {
        AS_C("x=%d", 42),
        AS_C("%d items in %s", 3, "apples"),
        AS_C("%d|%5d|%-5d|%05d|%+5d|", -5, -5, -5, -5, -5),
        AS_C("%+d %.5d %8.5d", 5, 42, 42),
        AS_C("%x %X %o %#o %#x", 255, 255, 8, 8, 255),
        AS_C("%u %d", -1, INT_MIN),
        AS_C("%ld %lu %lld", LONG_MIN, ULONG_MAX, LLONG_MAX),
        AS_C("%hhd %hhu %hd %hu", static_cast<signed char>(-56), static_cast<unsigned char>(44),
             static_cast<short>(4464), static_cast<unsigned short>(65535)),
        AS_C("%jd %zu %td %zx", static_cast<intmax_t>(-9), static_cast<size_t>(77), static_cast<ptrdiff_t>(-3),
             static_cast<size_t>(0xABCDEF123ull)),
        AS_C("%f %e %E %g %G %a", 1.5, 2.5e10, -3.25e-7, 0.0001, 1e100, 1.0),
        AS_C("%.3f|%10.2f|%-10.1e|%+f", 3.14159, 2.5, 1234.5, 7.0),
        AS_C("%*d|%-*d|%.*d", 6, 12, 6, 12, 4, 7),
        AS_C("%*.*f|%.*e", 9, 3, 2.71828, 2, 6.02e23),
        AS_C("%c%c%c", 'K', '3', '!'),
        AS_C("%s and %s", "", "more"),
        AS_C("\xC3\xA9%s\xC3\xBC", "\xC3\x9F"),
        AS_C("%-+5d|%-#8x|", 3, 255),
        AS_C("100%% done"),
        AS_C("no arguments"),
        AS_C("%s", "a string long enough to need more than one piece of output but nothing special"),
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.rendered, c.expected) << "format: " << c.format;
    }
}

// Here the expected texts record where K3 differs from the C library. "%.0d" of 0 prints "0". %p
// prints uppercase hex after "0x", and %#X keeps a lowercase "0x". %b prints binary, with a "b"
// prefix under '#'. Any width or precision on a string replaces it with
// K3TRACE_UNSUPPORTED_STRING. %n and unknown conversions are printed as they stand, and the space
// and quote flags are dropped. Widths stop at 1024 characters, a negative star width adds no
// padding, and a four-byte UTF-8 character in the format becomes '*'.
TEST(TraceFormat, RoundTripKeepsK3Texts)
{
    // Arguments go through the same encoder as real calls. If a replaced string or a long double
    // shifted the later slots, the text after it would come out wrong, as the cases "%.*s|%d" and
    // "%Lf %d %.1f" check.
    const Case cases[] = {
        AS("0", "%.0d", 0),
        // Narrow types keep only their own bytes of the promoted argument, as the C library does.
        AS("-56 44 4464 65535", "%hhd %hhu %hd %hu", 200, 300, 70000, -1),
        AS("0xFF", "%#X", 255),
        AS("b101", "%#b", 5),
        AS("1010", "%b", 10),
        AS("0x00abc", "%#.5x", 0xabc),
        AS("0xABC", "%p", reinterpret_cast<void*>(0xabc)),
        AS("  0xDEADBEEF", "%12p", reinterpret_cast<void*>(0xdeadbeefull)),
        AS("-5 44 -2 5 7 -9 1099511627776 abcdef", "%lld %hhu %hd %ld %zu %jd %I64d %I32x", -5ll, 300,
           static_cast<short>(-2), 5l, static_cast<size_t>(7), static_cast<intmax_t>(-9), 1ll << 40, 0xabcdef),
        AS(K3TRACE_UNSUPPORTED_STRING, "%5s", "hidden"),
        AS(std::string(K3TRACE_UNSUPPORTED_STRING) + "|3", "%.*s|%d", 2, "hidden", 3),
        AS(K3TRACE_UNSUPPORTED_STRING, "%-10ls", L"hidden"),
        AS("wide \xC3\xA9 \xF0\x9F\x98\x80", "%ls", L"wide \u00E9 \U0001F600"),
        AS("WIDE", "%S", L"WIDE"),
        AS("\xE2\x98\xBA|Z|A", "%lc|%C|%5c", 0x263A, 'Z', 'A'),
        AS("(NULL) (NULL)", "%s %ls", static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)),
        AS("%n5", "%n%d", 5),
        AS("%F %q %k", "%F %q %k"),
        AS("%53", "%5%d", 3),
        AS("%", "%"),
        AS("5|1234567", "% d|%'d", 5, 1234567),
        AS(Spaces(1023) + "1", "%*d", 2000, 1),
        AS("7|", "%*d|", -3, 7),
        AS(std::string(K3TRACE_UNSUPPORTED_LDOUBLE) + " 7 2.5", "%Lf %d %.1f", 1.5L, 7, 2.5),
        AS("1.50", "%.2lf", 1.5),
        AS("narrow plain", "%hs %s", "narrow", "plain"),
        AS("*5", "\xF0\x9F\x98\x80%d", 5),
        AS("", ""),
    };
    // Each case's rendered text must equal its expected text exactly.
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.rendered, c.expected) << "format: " << c.format;
    }
}

// Checks the packed bytes themselves. Numbers take one native 8-byte slot each, and narrow strings
// sit inline with their terminator. Wide strings are 4-byte units with a 4-byte terminator, and a
// null pointer becomes the text "(NULL)". A string under an unsupported conversion becomes
// K3TRACE_UNSUPPORTED_STRING, 28 bytes with its terminator. A long double's slot is written as
// zero while later slots keep their values.
TEST(TraceFormat, AreaCarriesSlotsAndInlineStrings)
{
    struct Bytes
    {
        const char* name;
        sEncoded encoded;
        std::vector<uint8_t> expected;
    };
    const auto slot = [](uint64_t value) {
        std::vector<uint8_t> bytes(8);
        memcpy(bytes.data(), &value, 8);
        return bytes;
    };
    const auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const auto text = [](const char* s, size_t size) { return std::vector<uint8_t>(s, s + size); };
    // Widens each byte of a text to a 32-bit native-order unit, the terminator included.
    const auto wide = [](const char* s) {
        std::vector<uint8_t> bytes;
        for (const char* p = s;; ++p)
        {
            const uint32_t unit = static_cast<unsigned char>(*p);
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&unit),
                         reinterpret_cast<const uint8_t*>(&unit) + 4);
            if (!*p)
            {
                return bytes;
            }
        }
    };
    double half = 0.5;
    uint64_t half_bits = 0;
    // A double's expected slot is its bit pattern, copied out through memcpy.
    memcpy(&half_bits, &half, 8);
    const Bytes cases[] = {
        {"int and string", Encode("%d items in %s", 3, "abc"), join({slot(3), text("abc", 4)})},
        {"null string", Encode("%s", static_cast<const char*>(nullptr)), text("(NULL)", 7)},
        {"null wide string", Encode("%ls", static_cast<const wchar_t*>(nullptr)), wide("(NULL)")},
        {"wide string", Encode("%ls", L"ab"), wide("ab")},
        {"star then marker", Encode("%.*s", 4, "abcdef"),
         join({slot(4), text(K3TRACE_UNSUPPORTED_STRING, 28)})},
        {"wide marker", Encode("%5S", L"x"), wide(K3TRACE_UNSUPPORTED_STRING)},
        {"double between strings", Encode("%s%f%s", "a", 0.5, "b"),
         join({text("a", 2), slot(half_bits), text("b", 2)})},
        {"long double keeps later slots", Encode("%Lf%d", 2.0L, 9), join({slot(0), slot(9)})},
    };
    for (const Bytes& c : cases)
    {
        ASSERT_TRUE(c.encoded.built) << c.name;
        EXPECT_EQ(c.encoded.area, c.expected) << c.name;
    }
}

// Strings are cut so that the area stays within `room`. That room plus the data head and 4 more
// bytes is exactly the largest record.
TEST(TraceFormat, LongStringsAreCutToKeepTheRecordWithin22Bits)
{
    const uint32_t room = CK3Trace_Encoder::Room(4);
    EXPECT_EQ(room + K3TRACE_DATA_HEAD + 4, K3TRACE_RECORD_SIZE_MAX);

    std::string big(5u << 20, 'a');
    // A two-byte character straddles the cut: it must be dropped whole.
    const size_t cut = room - 8 - 1 - 1;
    big[cut - 1] = '\xC3';
    big[cut] = '\xA9';
    const sEncoded encoded = Encode_Room(room, "%d%s%s", 1, big.c_str(), "second");
    ASSERT_TRUE(encoded.built);
    ASSERT_LE(encoded.area.size(), room);
    EXPECT_EQ(encoded.area[8 + cut - 1], 0) << "the cut moved back over the split character";
    // The second string gets what the first left over: one byte.
    EXPECT_EQ(encoded.area.size(), room);
    // The 8 MiB output is ample room for the whole rendered text.
    const std::string rendered = Render(encoded, 8u << 20);
    EXPECT_EQ(rendered, "1" + big.substr(0, cut - 1) + "s");

    std::wstring wide(2u << 20, L'w');
    // The null narrow string is packed as "(NULL)" with its terminator, 7 bytes. The wide string
    // fills the rest with whole 4-byte units and its 4-byte terminator, so the area size is 3
    // modulo 4. The rendered text is one byte per kept 'w' plus the 7 characters of "|(NULL)".
    const sEncoded wide_encoded = Encode_Room(room, "%ls|%s", wide.c_str(), static_cast<const char*>(nullptr));
    ASSERT_TRUE(wide_encoded.built);
    EXPECT_LE(wide_encoded.area.size(), room);
    EXPECT_EQ(wide_encoded.area.size() % 4, (7 + 4) % 4);
    const std::string wide_rendered = Render(wide_encoded, 8u << 20);
    EXPECT_EQ(wide_rendered.substr(wide_rendered.size() - 7), "|(NULL)");
    EXPECT_EQ(wide_rendered.size(), (room - 7 - 4) / 4 + 7);
}

// The fixed part here is 40,000 replaced texts of 112 bytes each, 4,480,000 bytes in all. Build
// must fail with the Room(1) that Encode uses, and succeed when given exactly that room, reporting
// every byte.
TEST(TraceFormat, CallsWhoseFixedPartCannotFitAreRefused)
{
    // Each "%5S" is replaced by a 112-byte text: 40,000 of them exceed any record.
    std::string format;
    for (int i = 0; i < 40000; ++i)
    {
        format += "%5S";
    }
    CMemoryManager memory(10240, 0x0FFFFFFF);
    const CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 1, 0, "f", "g", format.c_str(), nullptr);
    ASSERT_NE(desc, nullptr);
    ASSERT_TRUE(desc->Is_Initialized());
    uint32_t blocks = 0;
    desc->Get_Blocks(&blocks);
    // Null pointers in every slot do not matter here, since each conversion is replaced by the
    // marker text.
    const std::vector<uint64_t> slots(desc->Get_Arguments_Count(), 0);
    std::vector<sK3C_Data_Chunk> pieces(CK3Trace_Encoder::Max_Pieces(blocks));
    uint32_t count = 0;
    uint32_t bytes = 0;
    EXPECT_FALSE(CK3Trace_Encoder::Build(*desc, slots.data(), CK3Trace_Encoder::Room(1), pieces.data(), count,
                                         bytes));
    EXPECT_TRUE(CK3Trace_Encoder::Build(*desc, slots.data(), 40000 * 112, pieces.data(), count, bytes));
    EXPECT_EQ(bytes, 40000u * 112);
}

// Build_Text counts the terminator within `room`, writes "NULL" for a null pointer, and drops a
// UTF-8 character that the cut would split. With 3 bytes, the accented text keeps only "h",
// because "h" plus the lead byte would end mid-character.
TEST(TraceFormat, ManagedTextIsCutAndNullBecomesNULL)
{
    struct Text
    {
        const char* text;
        uint32_t room;
        std::string expected;
    };
    const Text cases[] = {
        {nullptr, 100, std::string("NULL", 5)},
        {"hello", 100, std::string("hello", 6)},
        {"hello", 4, std::string("hel", 4)},
        {"h\xC3\xA9llo", 3, std::string("h", 2)},
    };
    for (const Text& c : cases)
    {
        sK3C_Data_Chunk pieces[2];
        uint32_t count = 0;
        uint32_t bytes = 0;
        ASSERT_TRUE(CK3Trace_Encoder::Build_Text(c.text, c.room, pieces, count, bytes));
        std::string area;
        // The text may come back in more than one piece; joined, the pieces must be exactly
        // `bytes` long.
        for (uint32_t i = 0; i < count; ++i)
        {
            area.append(static_cast<const char*>(pieces[i].pData), pieces[i].uSize);
        }
        EXPECT_EQ(area, c.expected);
        EXPECT_EQ(bytes, area.size());
    }
}
} // namespace

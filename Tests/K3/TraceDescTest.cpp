// Call-site descriptions: descriptors and blocks read from formats, the record layout, the memory they use.
#include "FormatTestSupport.h"

#include "Format_Parser.h"
#include "K3Trace_Desc.h"
#include "K3Trace_Encoder.h"
#include "MemoryManager.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Flattening descriptors to (type, size) pairs lets a whole expected list be checked with one
// EXPECT_EQ.
std::vector<std::pair<int, int>> Pairs(const std::vector<sK3Trace_Arg>& args)
{
    std::vector<std::pair<int, int>> pairs;
    for (const sK3Trace_Arg& arg : args)
    {
        pairs.emplace_back(arg.type, arg.size);
    }
    return pairs;
}

TEST(TraceDesc, FormatsGiveDescriptorsAndBlocks)
{
    struct Case
    {
        const char* format;
        std::vector<std::pair<int, int>> args;
        std::vector<int32_t> blocks;
    };
    // The expected blocks show runs of fixed-size arguments merged into one positive entry of
    // their summed sizes (eight 8-byte values give 64, three give 24), while each string argument
    // breaks the run with its own negative entry; "%%" and "%n" add no descriptor.
    const Case cases[] = {
        {"%d items in %s", {{4, 8}, {10, 0}}, {8, -1}},
        {"%lld %hhu %hd %ld %zu %jd %I64d %I32x",
         {{5, 8}, {1, 8}, {3, 8}, {5, 8}, {5, 8}, {13, 8}, {5, 8}, {4, 8}},
         {64}},
        {"%5s", {{10, 0}}, {-5}},
        {"%.*s", {{4, 8}, {10, 0}}, {8, -5}},
        {"%ls %S", {{11, 0}, {11, 0}}, {-4, -4}},
        {"%10ls", {{11, 0}}, {-6}},
        {"%hs %hS", {{9, 0}, {9, 0}}, {-1, -1}},
        {"%lc %c %C %hhd", {{12, 8}, {1, 8}, {1, 8}, {1, 8}}, {32}},
        {"%p %f %e %a %A %E %g %G", {{7, 8}, {6, 8}, {6, 8}, {6, 8}, {6, 8}, {6, 8}, {6, 8}, {6, 8}}, {64}},
        {"100%% done", {}, {}},
        {"%n%d", {{4, 8}}, {8}},
        {"%F", {}, {}},
        {"%Lf %Lg %d", {{14, 8}, {14, 8}, {4, 8}}, {24}},
        {"%*.*d %s %d", {{4, 8}, {4, 8}, {4, 8}, {10, 0}, {4, 8}}, {24, -1, 8}},
        {"%b %o %X %u %i %wd %Id %td", {{4, 8}, {4, 8}, {4, 8}, {4, 8}, {4, 8}, {4, 8}, {5, 8}, {5, 8}}, {64}},
        {"", {}, {}},
    };
    for (const Case& c : cases)
    {
        // Descriptors are checked after decoding the written record, so the record bytes are
        // tested, not only the in-memory list.
        const sEncoded encoded = Describe(c.format);
        ASSERT_TRUE(encoded.initialized) << c.format;
        const sDecoded_Desc desc = Decode_Desc(encoded.record);
        ASSERT_TRUE(desc.valid) << c.format;
        EXPECT_EQ(Pairs(desc.args), c.args) << c.format;
        EXPECT_EQ(encoded.blocks, c.blocks) << c.format;
    }
}

TEST(TraceDesc, RecordHoldsHeaderFormatFileAndFunction)
{
    CMemoryManager memory(10240, 0x0FFFFFFF);
    const uint64_t key[3] = {7, 9, 11};
    struct Case
    {
        const char* format;
        const char* file;
        const char* function;
        uint32_t size;
        std::string text;
    };
    // The sums show the format stored in two-byte units with a terminator, and file and function
    // as byte strings with terminators: in the third case four units plus the terminator give 2 *
    // 5, and "" and "g" give 1 and 2; a null file or function counts as empty.
    const Case cases[] = {
        {"x=%d", "a.cpp", "f", 32, "x=%d"},
        {"", nullptr, nullptr, 12 + 2 + 1 + 1, ""},
        // Two-byte and three-byte characters are one unit each; beyond the basic plane one '*'.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!", "", "g", 12 + 2 * 5 + 1 + 2, "\xC3\xA9\xE2\x82\xAC*!"},
    };
    for (const Case& c : cases)
    {
        CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1030, 77, 2, c.file, c.function, c.format, key);
        ASSERT_NE(desc, nullptr);
        ASSERT_TRUE(desc->Is_Initialized());
        uint32_t size = 0;
        const uint8_t* record = desc->Get_Buffer(&size);
        EXPECT_EQ(size, c.size) << c.format;
        const sDecoded_Desc decoded = Decode_Desc(std::vector<uint8_t>(record, record + size));
        ASSERT_TRUE(decoded.valid) << c.format;
        // Read with the header layout used by Split_Records, 0x20 means type 0 and subtype 1; the
        // size sits above bit 10, so 16 bytes give 0x4020.
        EXPECT_EQ(decoded.header, 0x20u + (c.size << 10));
        EXPECT_EQ(decoded.id, 1030);
        EXPECT_EQ(decoded.line, 77);
        EXPECT_EQ(decoded.module, 2);
        EXPECT_EQ(decoded.format, c.text);
        EXPECT_EQ(decoded.file, c.file ? c.file : "");
        EXPECT_EQ(decoded.function, c.function ? c.function : "");
        // The key given at creation compares equal, and a new description has seen no reset.
        EXPECT_TRUE(desc->Is_Equal(key));
        EXPECT_EQ(desc->Get_Resets(), CK3Trace_Desc::RESETS_NONE);
    }
}

TEST(TraceDesc, KeysCompareWordByWord)
{
    CMemoryManager memory(10240, 0x0FFFFFFF);
    const uint64_t key[3] = {5, 10, 20};
    const CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 1, 0, "f", "g", "%d", key);
    ASSERT_NE(desc, nullptr);
    struct Case
    {
        uint64_t key[3];
        bool greater;
        bool equal;
    };
    // Is_Greater holds when the description's key is above the probe, word by word: {5, 10, 20} is
    // above {5, 9, 99} because the second word decides before the third is read.
    const Case cases[] = {
        {{4, 99, 99}, true, false}, {{5, 9, 99}, true, false},  {{5, 10, 19}, true, false},
        {{5, 10, 20}, false, true}, {{5, 10, 21}, false, false}, {{5, 11, 0}, false, false},
        {{6, 0, 0}, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(desc->Is_Greater(c.key), c.greater) << c.key[0] << "," << c.key[1] << "," << c.key[2];
        EXPECT_EQ(desc->Is_Equal(c.key), c.equal) << c.key[0] << "," << c.key[1] << "," << c.key[2];
    }
}

TEST(TraceDesc, UnusableFormatsGiveUninitializedDescriptions)
{
    CMemoryManager memory(10240, 0x0FFFFFFF);
    // Too many arguments for the u16 count, and a format whose record would not fit the 22-bit size.
    std::string many;
    // 0x10000 "%d" conversions are one more than the largest 16-bit count, 0xFFFF.
    for (int i = 0; i < 0x10000; ++i)
    {
        many += "%d";
    }
    // At two bytes per format unit, 0x200000 characters already need 0x400000 bytes, one more than
    // a 22-bit size can hold.
    const std::string huge(0x200000, 'x');
    const char* formats[] = {nullptr, many.c_str(), huge.c_str()};
    for (const char* format : formats)
    {
        CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 1, 0, "f", "g", format, nullptr);
        // An unusable format still yields an object, so callers must check Is_Initialized rather
        // than null.
        ASSERT_NE(desc, nullptr);
        EXPECT_FALSE(desc->Is_Initialized());
        // Starting size at 1 shows that Get_Buffer writes 0 when it returns null.
        uint32_t size = 1;
        EXPECT_EQ(desc->Get_Buffer(&size), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// The slots of a value-only call as the general staging reads them and as the ring path reads them by kinds.
struct sStaged
{
    std::vector<uint64_t> general;
    std::vector<uint64_t> by_kinds;
    uint32_t values = 0;
};

// On a failed or uninitialized description the result stays empty with values 0, which still
// passes the size check below.
sStaged Stage_Both(CMemoryManager& memory, const char* format, ...)
{
    sStaged staged;
    CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 1, 0, "f", "g", format, nullptr);
    if (!desc || !desc->Is_Initialized())
    {
        return staged;
    }
    staged.values = desc->Value_Count();
    uint32_t count = 0;
    const sK3Trace_Arg* args = desc->Get_Arguments(count);
    staged.general.assign(count, 0);
    // Each staging pass opens its own va_list, since one that has been read through cannot be read
    // again.
    va_list list;
    va_start(list, format);
    CK3Trace_Encoder::Stage(args, count, list, staged.general.data());
    va_end(list);
    if (staged.values != CK3Trace_Desc::VALUES_NONE)
    {
        // The 0x5A fill makes any slot that Stage_Values leaves unwritten differ from the general
        // staging.
        staged.by_kinds.assign(staged.values, 0x5A5A5A5A5A5A5A5Aull);
        va_start(list, format);
        CK3Trace_Encoder::Stage_Values(desc->Value_Kinds(), staged.values, list,
                                       reinterpret_cast<uint8_t*>(staged.by_kinds.data()));
        va_end(list);
    }
    return staged;
}

TEST(TraceDesc, ValueOnlySitesStageByKindsAsTheGeneralStagingDoes)
{
    CMemoryManager memory(10240, 0x0FFFFFFF);
    int object = 0;
    // Negative narrow values (sign extension), 64-bit values, pointers, doubles on either side of a long double
    // (taken off the list and carried as 0) and width and precision arguments.
    const sStaged cases[] = {
        Stage_Both(memory, "value %d of %d: %f", -7, 1000, 0.25),
        Stage_Both(memory, "%hhd %hd %c %lc", static_cast<signed char>(-3), static_cast<short>(-300), 'x', L'y'),
        Stage_Both(memory, "%lld %llu %zu %jd %p", -1ll, 0xFEDCBA9876543210ull, size_t(77), intmax_t(-9), &object),
        Stage_Both(memory, "%f %Lf %d %g", -1.5, 2.0L, -42, 1e300),
        Stage_Both(memory, "%*d %.*f", 5, -6, 3, 7.125),
        Stage_Both(memory, "no arguments"),
    };
    for (const sStaged& staged : cases)
    {
        // A value-only site stages one slot per descriptor, width and precision arguments
        // included.
        ASSERT_EQ(staged.values, staged.general.size());
        EXPECT_EQ(staged.by_kinds, staged.general);
    }
    std::string many;
    for (int i = 0; i < 33; ++i)
    {
        many += "%d ";
    }
    // Strings, and more values than the kinds word holds, take the general path.
    const char* general[] = {"%d items in %s", "%ls", "%5s", many.c_str()};
    for (const char* format : general)
    {
        CK3Trace_Desc* desc = CK3Trace_Desc::Create(memory, 1025, 1, 0, "f", "g", format, nullptr);
        ASSERT_NE(desc, nullptr);
        EXPECT_TRUE(desc->Is_Initialized()) << format;
        EXPECT_EQ(desc->Value_Count(), CK3Trace_Desc::VALUES_NONE) << format;
    }
    // Text descriptions and null-format descriptions also report VALUES_NONE.
    CK3Trace_Desc* text = CK3Trace_Desc::Create_Text(memory, 1, 1, 0, "f", "g", nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Value_Count(), CK3Trace_Desc::VALUES_NONE);
    CK3Trace_Desc* unusable = CK3Trace_Desc::Create(memory, 1025, 1, 0, "f", "g", nullptr, nullptr);
    ASSERT_NE(unusable, nullptr);
    EXPECT_EQ(unusable->Value_Count(), CK3Trace_Desc::VALUES_NONE);
}

TEST(TraceDesc, TextDescriptionCarriesOneString)
{
    CMemoryManager memory(10240, 0x0FFFFFFF);
    const CK3Trace_Desc* desc = CK3Trace_Desc::Create_Text(memory, 1, 12, 0, "m.cpp", "h", nullptr);
    ASSERT_NE(desc, nullptr);
    ASSERT_TRUE(desc->Is_Initialized());
    uint32_t size = 0;
    const uint8_t* record = desc->Get_Buffer(&size);
    const sDecoded_Desc decoded = Decode_Desc(std::vector<uint8_t>(record, record + size));
    ASSERT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.format, "%s");
    EXPECT_EQ(Pairs(decoded.args), (std::vector<std::pair<int, int>>{{10, 0}}));
    // A formatted "%s" call on the same fixed id reads its argument by this block.
    uint32_t blocks = 0;
    const int32_t* list = desc->Get_Blocks(&blocks);
    ASSERT_EQ(blocks, 1u);
    EXPECT_EQ(list[0], CK3Trace_Desc::eBlock_String);
}

TEST(TraceDesc, ParserAndPrefixTableAgreeOnModifiers)
{
    struct Case
    {
        const char* text;
        const char* matched;
        uint32_t code;
    };
    // The longest spelling wins ("I64d" gives "I64", not "I"; "hhd" gives "hh"), several spellings
    // (I, z, t) share K3PREFIX_SIZE, and a bare conversion gives no prefix.
    const Case cases[] = {
        {"I64d", "I64", K3PREFIX_I64}, {"I32d", "I32", K3PREFIX_I32}, {"lld", "ll", K3PREFIX_LL},
        {"hhd", "hh", K3PREFIX_HH},    {"hd", "h", K3PREFIX_H},       {"ld", "l", K3PREFIX_L},
        {"Id", "I", K3PREFIX_SIZE},    {"zd", "z", K3PREFIX_SIZE},    {"td", "t", K3PREFIX_SIZE},
        {"wd", "w", K3PREFIX_W},       {"jd", "j", K3PREFIX_J},       {"Lf", "L", K3PREFIX_LONG_DOUBLE},
        {"d", nullptr, 0},
    };
    for (const Case& c : cases)
    {
        const sK3Prefix* prefix = Get_Prefix(c.text);
        if (!c.matched)
        {
            EXPECT_EQ(prefix, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(prefix, nullptr) << c.text;
        EXPECT_EQ(std::string(prefix->text, prefix->length), c.matched);
        EXPECT_EQ(prefix->code, c.code);
    }
}

TEST(MemoryManager, AllocatesFromBlocksUpToItsMaximum)
{
    // Blocks of 1024 bytes, with at most 4096 bytes in total.
    CMemoryManager memory(1024, 4096);
    uint8_t* first = static_cast<uint8_t*>(memory.Alloc(10));
    uint8_t* second = static_cast<uint8_t*>(memory.Alloc(1));
    ASSERT_NE(first, nullptr);
    // Ten bytes round up to 16, so the next allocation starts 16 bytes further on.
    EXPECT_EQ(second, first + 16) << "sizes are rounded up to 8";
    EXPECT_EQ(memory.Get_Total(), 1024u);
    // Too big for the rest of the block: a new block of exactly that size.
    void* large = memory.Alloc(2000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(memory.Get_Total(), 1024u + 2000u);
    memset(large, 0xAB, 2000);
    EXPECT_EQ(memory.Alloc(2000), nullptr) << "the maximum total is kept";
    EXPECT_NE(memory.Alloc(1000), nullptr);
}

TEST(MemoryManager, ReuseBuffersOnlyGrowAndKeepTheirContents)
{
    CMemoryManager memory(1024, 4096);
    // Each Reuse kind keeps its own buffer, which only grows and keeps its contents.
    char* buffer = static_cast<char*>(memory.Reuse(CMemoryManager::eStaging, 10));
    ASSERT_NE(buffer, nullptr);
    strcpy(buffer, "kept");
    // The first request of 10 bytes is rounded up to 256, so 256 returns the same pointer.
    EXPECT_EQ(memory.Reuse(CMemoryManager::eStaging, 256), buffer) << "rounded up to 256 on the first request";
    char* grown = static_cast<char*>(memory.Reuse(CMemoryManager::eStaging, 1000));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "kept");
    // A smaller request returns the grown buffer unchanged.
    EXPECT_EQ(memory.Reuse(CMemoryManager::eStaging, 100), grown);
    EXPECT_NE(memory.Reuse(CMemoryManager::eArguments, 8), grown);
}
} // namespace

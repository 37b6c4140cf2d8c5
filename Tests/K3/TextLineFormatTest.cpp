// The "/K3.Format=" line layout: directives, literal text, fall-back to the default and the level names.
#include "ClTextFormat.h"
#include "TraceRecords.h"
#include "TxtChannel.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

class TextLineFormat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pBuffer = CFormatter::sBuffer::Create();
        const tBytes record = m_cRecords.Description(1025, 7, "src/main.cpp", "main", "%s");
        // The description is built against m_pBuffer, so the buffer has to exist first and is
        // released only after the description is gone.
        m_pDesc = std::make_unique<sTraceDescEx>(record.data(), static_cast<uint32_t>(record.size()), m_pBuffer, 0);

        m_sLine.pChannel = "Logs";
        m_sLine.qwChannel_Length = 4;
        m_sLine.qwIndex = 42;
        m_sLine.dwMessage_ID = 1025;
        m_sLine.iDay = 5;
        m_sLine.iMonth = 3;
        m_sLine.iYear = 2024;
        m_sLine.iHour = 14;
        m_sLine.iMinute = 7;
        m_sLine.iSecond = 9;
        m_sLine.iMillisecond = 123;
        m_sLine.iMicrosecond = 456;
        m_sLine.iTick = 7;
        m_sLine.qwTime = 133547788291234567ull;
        m_sLine.qwElapsed = 123456789;
        m_sLine.dwLevel = 2;
        m_sLine.dwModule_ID = 2;
        m_sLine.pModule = "Core";
        m_sLine.qwModule_Length = 4;
        m_sLine.dwProcessor = 3;
        m_sLine.dwThread_ID = 0x1A2B;
        m_sLine.pThread = "Main";
        m_sLine.qwThread_Length = 4;
        m_sLine.pDescription = m_pDesc.get();
        m_sLine.pMessage = "hello";
        m_sLine.qwMessage_Length = 5;
    }

    void TearDown() override
    {
        // Drops the description before releasing the buffer it was built with, the reverse of the
        // order SetUp made them.
        m_pDesc.reset();
        m_pBuffer->Release();
    }

    // The line of the current record with "/K3.Format=" + format (none when null).
    std::string Render(const char* format)
    {
        // A null format passes an option of another name, so Init finds no format and the default
        // layout applies.
        std::string option = format ? std::string("/K3.Format=") + format : std::string("/K3.Other=");
        std::vector<char*> arguments = {&option[0]};
        CClTextFormat layout;
        // Init answers 0 when it accepts the arguments.
        EXPECT_EQ(0u, layout.Init(arguments.data(), 1));
        const char* text = nullptr;
        uint64_t length = 0;
        EXPECT_TRUE(layout.Render(m_sLine, text, length));
        // The result is built from pointer and length, so the rendered text need not end with a
        // zero byte.
        return std::string(text, length);
    }

    CTraceRecords                 m_cRecords;
    CFormatter::sBuffer*          m_pBuffer = nullptr;
    std::unique_ptr<sTraceDescEx> m_pDesc;
    CClTextSink::sLog             m_sLine{};
};

// The fixture line in the default layout: index 42 as 0042, tick 7 after the microseconds, thread
// 0x1A2B padded to five hex digits, level 2 as "INFO " and the file cut to its name after the last
// '/'.
const char DEFAULT_LINE[] =
    "Logs #0042 [05.03.2024 14:07:09.123'456\"7] INFO  Tr:#0x01A2B:Main CPU:03 Md:Core {main.cpp:007:main} hello";

} // namespace

TEST_F(TextLineFormat, DirectivesRenderTheirFields)
{
    struct Case
    {
        const char* format;
        const char* line;
    };
    // Unknown directives (%xy) and upper-case ones (%CN) stay literal, "%%cn" keeps one '%' before
    // the channel name, and a trailing '%' or "%m" is copied as is. A format with no directive at
    // all, empty or not, renders the default line.
    const Case cases[] = {
        {nullptr, DEFAULT_LINE},
        {"%ms", "hello"},
        {"{%cn} [%tf] %lv %ms", "{Logs} [05.03.2024 14:07:09.123'456\"7] INFO  hello"},
        {"%id|%ix|%tm|%ts", "1025|0042|14:07:09.123'456\"7|07:09.123'456\"7"},
        {"%td", "+000012.345'678\"9"},
        {"%tc", "0133547788291234567"},
        {"%ti %tn %cc %mi %mn", "0x01A2B Main 03 002 Core"},
        {"%ff|%fs|%fl|%fn", "src/main.cpp|main.cpp|007|main"},
        {"%xy %ms", "%xy hello"},
        {"%%cn", "%Logs"},
        {"%ms%", "hello%"},
        {"%ms%m", "hello%m"},
        {"plain letters", DEFAULT_LINE},
        {"", DEFAULT_LINE},
        {"%CN %ms", "%CN hello"},
    };
    // The %td row traces as: qwElapsed 123456789 in 100 ns units gives 12 s, 345 ms, 678 µs and
    // tick 9.
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.line, Render(c.format)) << (c.format ? c.format : "(none)");
    }
}

// Number fields are written digit by digit; at every extreme they must read as the C library's formats print them.
TEST_F(TextLineFormat, NumberFieldsMatchPrintfAtTheirExtremes)
{
    struct Case
    {
        uint64_t index;
        uint32_t id;
        int32_t date;  // day, month, year, hour, minute, second, milli- and microsecond, tick all take it
        uint64_t ticks;
        uint32_t thread;
        uint32_t processor;
        uint16_t module;
    };
    // Rows cover zero, single digits, the widest values each padding shows, type maxima, sign-bit
    // values and values wider than the padding.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0},
        {7, 9, 5, 9, 0xF, 7, 1},
        {9999, 99999, 99, 99999999, 0xFFFFF, 99, 999},
        {UINT64_MAX, UINT32_MAX, -1, UINT64_MAX, UINT32_MAX, UINT32_MAX, 65535},
        {0x8000000000000000ull, 0x80000000u, INT32_MIN, 0x7FFFFFFFFFFFFFFFull, 0x100000, 0x80000000u, 1000},
        {123456789012345ull, 2147483647u, INT32_MAX, 864000000000ull, 0xABCDEF, 100, 10000},
    };
    for (const Case& c : cases)
    {
        m_sLine.qwIndex = c.index;
        m_sLine.dwMessage_ID = c.id;
        m_sLine.iDay = m_sLine.iMonth = m_sLine.iYear = m_sLine.iHour = c.date;
        m_sLine.iMinute = m_sLine.iSecond = m_sLine.iMillisecond = m_sLine.iMicrosecond = m_sLine.iTick = c.date;
        m_sLine.qwTime = c.ticks;
        m_sLine.qwElapsed = c.ticks;
        m_sLine.dwThread_ID = c.thread;
        m_sLine.dwProcessor = c.processor;
        m_sLine.dwModule_ID = c.module;
        const int d = c.date;
        const uint64_t e = c.ticks;
        // whole drops the last four digits: for ticks 99999999, whole / 10000000 is 9 s and the
        // millisecond part is 999, while e % 10000 = 9999 gives 999 µs and tick 9.
        const uint64_t whole = e - e % 10000;
        char expected[1024];
        snprintf(expected, sizeof(expected),
                 "%04d|%04lld|%02d.%02d.%04d %02d:%02d:%02d.%03d'%03d\"%d|%02d:%02d:%02d.%03d'%03d\"%d|"
                 "%02d:%02d.%03d'%03d\"%d|+%06d.%03d'%03d\"%d|%019lld|0x%05X|%02d|%03d|%03d",
                 static_cast<int>(c.id), static_cast<long long>(c.index), d, d, d, d, d, d, d, d, d, d, d, d, d, d,
                 d, d, d, d, d, d, static_cast<int32_t>(whole / 10000000), static_cast<int>((whole % 10000000) / 10000),
                 static_cast<int>((e % 10000) / 10), static_cast<int>(e % 10), static_cast<long long>(c.ticks),
                 c.thread, static_cast<int>(c.processor), static_cast<int>(c.module), 7);
        // The directives appear in the same order as the printf pieces, with %tf, %tm and %ts
        // sharing the same values.
        EXPECT_EQ(Render("%id|%ix|%tf|%tm|%ts|%td|%tc|%ti|%cc|%mi|%fl"), expected) << c.index;
    }
}

TEST_F(TextLineFormat, LevelNamesAreFiveCharactersAndHighLevelsArePanic)
{
    // Levels 0 to 4 have their own names and 5 and 9 both print PANIC; every name is five
    // characters, padded with a space or a dot.
    const char* names[] = {"TRACE", "DEBUG", "INFO ", "WARN.", "ERROR", "PANIC", "PANIC"};
    const uint32_t levels[] = {0, 1, 2, 3, 4, 5, 9};
    for (size_t i = 0; i < 7; ++i)
    {
        m_sLine.dwLevel = levels[i];
        EXPECT_EQ(std::string("[") + names[i] + "]", Render("[%lv]"));
    }
    EXPECT_EQ(5u, m_sLine.dwLevel);
}

TEST_F(TextLineFormat, DefaultParsesIntoTwelveNodes)
{
    CClTextFormat layout;
    // ParseFormat answers 0 for the default layout and 2 for a text without any directive, whether
    // empty or not.
    ASSERT_EQ(0u, layout.ParseFormat(CClTextFormat::DEFAULT_FORMAT));
    // Each node pairs the literal text before a directive with that directive's function: the
    // first text is empty because the default begins with a directive, and "} " is the text before
    // the message.
    const char* texts[] = {"", " #", " [", "] ", " Tr:#", ":", " CPU:", " Md:", " {", ":", ":", "} "};
    size_t count = 0;
    for (const CClTextFormat::sNode* node = layout.Get_Nodes(); node; node = node->pNext, ++count)
    {
        // Stops the walk before texts would be indexed past its twelve entries.
        ASSERT_LT(count, 12u);
        EXPECT_EQ(texts[count], std::string(node->pText ? node->pText : "", node->qwLength));
        EXPECT_NE(nullptr, node->pFunction);
    }
    EXPECT_EQ(12u, count);
    EXPECT_EQ(2u, layout.ParseFormat("no directive here"));
    EXPECT_EQ(2u, layout.ParseFormat(""));
}

TEST_F(TextLineFormat, LongFieldsGrowTheLineBuffer)
{
    // The whole line is compared, so any truncation or lost piece while the line buffer grows
    // shows up.
    const std::string message(100000, 'm');
    m_sLine.pMessage = message.c_str();
    m_sLine.qwMessage_Length = message.size();
    const std::string thread(47, 't');
    m_sLine.pThread = thread.c_str();
    m_sLine.qwThread_Length = thread.size();
    EXPECT_EQ(thread + ":" + message + ":" + thread, Render("%tn:%ms:%tn"));
}

TEST_F(TextLineFormat, FilePathWithoutSeparatorIsItsOwnFileName)
{
    // A path with neither '/' nor '\\' gives the whole path for both %fs and %ff.
    const tBytes record = m_cRecords.Description(1026, 1, "plain.cpp", "f", "m");
    sTraceDescEx desc(record.data(), static_cast<uint32_t>(record.size()), m_pBuffer, 0);
    m_sLine.pDescription = &desc;
    EXPECT_EQ("plain.cpp|plain.cpp", Render("%fs|%ff"));
    // Points the line back at the fixture's description before desc is destroyed at the end of
    // this scope.
    m_sLine.pDescription = m_pDesc.get();
}

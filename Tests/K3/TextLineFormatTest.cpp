// The "/K3.Format=" line layout: directives, literal text, fall-back to the default and the level names.
#include "ClTextFormat.h"
#include "TraceRecords.h"
#include "TxtChannel.h"

#include <gtest/gtest.h>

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
        m_pDesc.reset();
        m_pBuffer->Release();
    }

    // The line of the current record with "/K3.Format=" + format (none when null).
    std::string Render(const char* format)
    {
        std::string option = format ? std::string("/K3.Format=") + format : std::string("/K3.Other=");
        std::vector<char*> arguments = {&option[0]};
        CClTextFormat layout;
        EXPECT_EQ(0u, layout.Init(arguments.data(), 1));
        const char* text = nullptr;
        uint64_t length = 0;
        EXPECT_TRUE(layout.Render(m_sLine, text, length));
        return std::string(text, length);
    }

    CTraceRecords                 m_cRecords;
    CFormatter::sBuffer*          m_pBuffer = nullptr;
    std::unique_ptr<sTraceDescEx> m_pDesc;
    CClTextSink::sLog             m_sLine{};
};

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
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.line, Render(c.format)) << (c.format ? c.format : "(none)");
    }
}

TEST_F(TextLineFormat, LevelNamesAreFiveCharactersAndHighLevelsArePanic)
{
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
    ASSERT_EQ(0u, layout.ParseFormat(CClTextFormat::DEFAULT_FORMAT));
    const char* texts[] = {"", " #", " [", "] ", " Tr:#", ":", " CPU:", " Md:", " {", ":", ":", "} "};
    size_t count = 0;
    for (const CClTextFormat::sNode* node = layout.Get_Nodes(); node; node = node->pNext, ++count)
    {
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
    const tBytes record = m_cRecords.Description(1026, 1, "plain.cpp", "f", "m");
    sTraceDescEx desc(record.data(), static_cast<uint32_t>(record.size()), m_pBuffer, 0);
    m_sLine.pDescription = &desc;
    EXPECT_EQ("plain.cpp|plain.cpp", Render("%fs|%ff"));
    m_sLine.pDescription = m_pDesc.get();
}

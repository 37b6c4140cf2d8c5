// The trace channel decoder: times from the channel's clock, module and thread names, descriptions by id, message
// buffer growth, format errors and records whose sizes lie.
#include "Support/AllocCounter/AllocCounter.h"
#include "TraceRecords.h"
#include "TxtChannel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t START_SECONDS = 1700000000; // 2023-11-14 22:13:20 UTC
// The time counts 100 ns units from 1601: seconds times 10,000,000 gives the whole part, and the
// extra 1234567 units split into 123 ms, 456 µs and 7 units, as the first test checks.
constexpr uint64_t START_TIME = CTraceRecords::EPOCH_1601_TO_1970 + START_SECONDS * 10000000 + 1234567;
constexpr uint64_t START_TIMER = 5000;
// At 10,000,000 timer ticks per second, one timer tick equals one 100 ns unit of the time, so
// elapsed ticks add straight onto START_TIME.
constexpr uint64_t FREQUENCY = 10000000;

class TextDecoder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The date and hour expectations below are in UTC, so the zone is fixed before any
        // decoding; tzset makes the C time functions use the new TZ value.
        setenv("TZ", "UTC", 1);
        tzset();
        // The info record sets the start time, start timer and frequency that every later data
        // record's time and elapsed value are derived from.
        const tBytes info = CTraceRecords::Info("Logs", START_TIME, START_TIMER, FREQUENCY);
        // Create returns a raw pointer, and the unique_ptr takes ownership; a test that calls
        // SetUp again (the far-ids test) destroys the previous channel through this reset.
        m_pChannel.reset(CTxtChannel::Create(info.data(), static_cast<uint32_t>(info.size()), 0));
        ASSERT_NE(nullptr, m_pChannel);
    }

    // The member-function pointer lets one helper feed any intake method with the same signature:
    // PutFormat, PutModule, RegisterThread or UnregisterThread.
    void Put(const tBytes& record, void (CTxtChannel::*put)(const uint8_t*, uint32_t))
    {
        ((*m_pChannel).*put)(record.data(), static_cast<uint32_t>(record.size()));
    }

    bool Decode(const tBytes& record)
    {
        // Format fills m_sLine; it returns false when the record cannot be decoded at all, for
        // example when no description is known for its id.
        return m_pChannel->Format(record.data(), static_cast<uint32_t>(record.size()), m_sLine);
    }

    // The line's texts are pointer-and-length pairs, so these helpers copy exactly the given
    // length.
    std::string Message() const { return std::string(m_sLine.pMessage, m_sLine.qwMessage_Length); }
    std::string Thread() const { return std::string(m_sLine.pThread, m_sLine.qwThread_Length); }
    std::string Module() const { return std::string(m_sLine.pModule, m_sLine.qwModule_Length); }

    CTraceRecords                m_cRecords;
    std::unique_ptr<CTxtChannel> m_pChannel;
    // Value-initialised so that every pointer and number in the line starts at zero before the
    // first Format.
    CClTextSink::sLog            m_sLine{};
};

} // namespace

TEST_F(TextDecoder, TimesFollowTheChannelClock)
{
    // A data record only decodes once a description with the same id has been put.
    Put(m_cRecords.Description(1025, 7, "src/main.cpp", "main", "tick"), &CTxtChannel::PutFormat);
    ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, 1, 1, START_TIMER, 0)));
    // The timer equals the start timer, so nothing has elapsed and the time is exactly the start
    // time.
    EXPECT_EQ(0u, m_sLine.qwElapsed);
    EXPECT_EQ(START_TIME, m_sLine.qwTime);
    EXPECT_EQ(7, m_sLine.iTick);
    EXPECT_EQ(456, m_sLine.iMicrosecond);
    EXPECT_EQ(123, m_sLine.iMillisecond);
    EXPECT_EQ(2023, m_sLine.iYear);
    EXPECT_EQ(11, m_sLine.iMonth);
    EXPECT_EQ(14, m_sLine.iDay);
    EXPECT_EQ(22, m_sLine.iHour);
    EXPECT_EQ(13, m_sLine.iMinute);
    EXPECT_EQ(20, m_sLine.iSecond);

    // 12345678 ticks at 10 MHz are 1.2345678 s, which is also 12345678 units of 100 ns added to
    // the start time.
    ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, 1, 2, START_TIMER + 12345678, 0)));
    EXPECT_EQ(12345678u, m_sLine.qwElapsed);
    EXPECT_EQ(START_TIME + 12345678u, m_sLine.qwTime);
    EXPECT_EQ(2u, m_sLine.qwIndex);
    EXPECT_EQ(1025u, m_sLine.dwMessage_ID);
    EXPECT_EQ(2u, m_sLine.dwLevel);
    EXPECT_EQ(3u, m_sLine.dwProcessor);
}

TEST(TextDecoderClock, ElapsedIsGuardedAgainstBadClocks)
{
    struct Case
    {
        uint64_t timer;
        uint64_t start;
        uint64_t frequency;
        uint64_t elapsed;
    };
    // The millisecond case runs 2000 ticks at 1 kHz, which is 2 s or 20,000,000 units; a zero
    // frequency and a timer before the start both give 0 instead of a division by zero or a
    // wrapped difference; UINT64_MAX ticks at 1 Hz give 9000000000000000000 instead of a wrapped
    // product.
    const Case cases[] = {
        {1000, 1000, 10000000, 0},
        {1000 + 12345678, 1000, 10000000, 12345678},
        {3000, 1000, 1000, 20000000},           // a millisecond clock
        {5000, 1000, 0, 0},                     // no frequency
        {500, 1000, 10000000, 0},               // a timer before the start
        {UINT64_MAX, 0, 1, 9000000000000000000u} // beyond what the time field can hold
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.elapsed, CTxtChannel::Elapsed(c.timer, c.start, c.frequency)) << c.timer << " " << c.frequency;
    }
}

TEST_F(TextDecoder, ModuleNamesComeFromTheTrailer)
{
    Put(m_cRecords.Description(1025, 7, "a.cpp", "f", "x=%d"), &CTxtChannel::PutFormat);
    // The record's id is what a data record's module field names; the middle argument takes no
    // part in these expectations.
    Put(CTraceRecords::Module(1, 0, "Zelmar"), &CTxtChannel::PutModule);
    Put(CTraceRecords::Module(2, 3, "Core"), &CTxtChannel::PutModule);
    Put(CTraceRecords::Module(2, 3, "Other"), &CTxtChannel::PutModule); // the first record of an id stays

    struct Case
    {
        uint16_t    module;
        uint32_t    id;
        const char* name;
    };
    // Id 2 still resolves to "Core" although "Other" came later, and an id of 0 or one never put
    // is still reported as given but named "Unkn.".
    const Case cases[] = {{2, 2, "Core"}, {1, 1, "Zelmar"}, {0, 0, "Unkn."}, {9, 9, "Unkn."}};
    for (const Case& c : cases)
    {
        // The data record's module field selects the name, and the trailing 5 fills the %d.
        ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, 1, 1, START_TIMER, c.module, 5)));
        EXPECT_EQ(c.id, m_sLine.dwModule_ID);
        EXPECT_EQ(c.name, Module());
        EXPECT_EQ("x=5", Message());
    }
}

TEST_F(TextDecoder, ThreadNamesFollowTheThreadsLifeSpans)
{
    Put(m_cRecords.Description(1025, 7, "a.cpp", "f", "m"), &CTxtChannel::PutFormat);
    Put(CTraceRecords::Thread_Start(7, START_TIMER + 100, "A"), &CTxtChannel::RegisterThread);
    Put(CTraceRecords::Thread_Stop(7, START_TIMER + 200), &CTxtChannel::UnregisterThread);
    // Thread 7 is named "A" from +100 until its stop at +200, and "B" from +300 on; "Repeat" at
    // the same timer does not replace "B".
    Put(CTraceRecords::Thread_Start(7, START_TIMER + 300, "B"), &CTxtChannel::RegisterThread);
    Put(CTraceRecords::Thread_Start(7, START_TIMER + 300, "Repeat"), &CTxtChannel::RegisterThread);
    Put(CTraceRecords::Thread_Start(7, START_TIMER + 50, "Older"), &CTxtChannel::RegisterThread);
    // Thread 8 is never stopped, so its name from +100 lasts until the next start at +400, where
    // "D" takes over.
    Put(CTraceRecords::Thread_Start(8, START_TIMER + 100, "C"), &CTxtChannel::RegisterThread);
    Put(CTraceRecords::Thread_Start(8, START_TIMER + 400, "D"), &CTxtChannel::RegisterThread);

    struct Case
    {
        uint32_t    thread;
        uint64_t    timer;
        const char* name;
    };
    // +250 lies between A's stop and B's start, +10 lies before any start of thread 7, and thread
    // 9 was never registered, so all three give "Unkn.".
    const Case cases[] = {
        {7, START_TIMER + 150, "A"},     {7, START_TIMER + 250, "Unkn."}, {7, START_TIMER + 350, "B"},
        {7, START_TIMER + 10, "Unkn."},  {8, START_TIMER + 399, "C"},     {8, START_TIMER + 400, "D"},
        {9, START_TIMER + 150, "Unkn."},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, c.thread, 1, c.timer, 0)));
        EXPECT_EQ(c.name, Thread()) << c.thread << " at " << c.timer - START_TIMER;
        EXPECT_EQ(c.thread, m_sLine.dwThread_ID);
    }
}

TEST_F(TextDecoder, DescriptionsAreKeptByIdAndNeverReplaced)
{
    // The expectation is false because no description for 1025 exists yet.
    EXPECT_FALSE(Decode(m_cRecords.Data(1025, 2, 1, 1, START_TIMER, 0))); // no description yet
    CTraceRecords other;
    Put(m_cRecords.Description(2000, 12, "dir\\sub/file.cpp", "Function", "first %d"), &CTxtChannel::PutFormat);
    // A second record builder puts the same id 2000 with other text; the expectations below show
    // that the first description is the one kept.
    Put(other.Description(2000, 13, "b.cpp", "g", "second %d"), &CTxtChannel::PutFormat);
    ASSERT_TRUE(Decode(m_cRecords.Data(2000, 2, 1, 1, START_TIMER, 0, 9)));
    EXPECT_EQ("first 9", Message());
    ASSERT_NE(nullptr, m_sLine.pDescription);
    EXPECT_EQ(12u, m_sLine.pDescription->wLine);
    // The file name drops the path up to the backslash and keeps the rest, "sub/file.cpp", while
    // pPath keeps all of it.
    EXPECT_STREQ("sub/file.cpp", m_sLine.pDescription->pFile_Name);
    EXPECT_STREQ("dir\\sub/file.cpp", m_sLine.pDescription->pPath);
    EXPECT_STREQ("Function", m_sLine.pDescription->pFunction);
    // Id 1999 has no description of its own, so decoding fails even though 2000 sits next to it.
    EXPECT_FALSE(Decode(m_cRecords.Data(1999, 2, 1, 1, START_TIMER, 0, 9)));
}

// A sender picks its call sites' and modules' ids: the decoder takes what it was told, whatever the ids.
TEST_F(TextDecoder, DescriptionsAndModulesOfFarIdsCostWhatTheyHold)
{
    struct sCase
    {
        const char* what;
        uint16_t first;
        uint16_t step;
    };
    const sCase cases[] = {
        {"from 1 up", 1, 1},
        {"far apart", 7, 6553},
        {"the highest ids", 0xFFF0, 1},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh channel, so the descriptions and modules of the earlier
        // cases cannot share ids or memory with this one.
        SetUp();
        std::vector<tBytes> descriptions;
        std::vector<tBytes> modules;
        for (uint16_t i = 0; i < 10; i++)
        {
            // For "far apart" the ids run 7, 6560, 13113 … 58984; for the highest they run 0xFFF0
            // to 0xFFF9, still inside 16 bits.
            const uint16_t id = static_cast<uint16_t>(c.first + i * c.step);
            descriptions.push_back(m_cRecords.Description(id, i, "far.cpp", "f", "call %d"));
            modules.push_back(CTraceRecords::Module(id, 2, ("module " + std::to_string(i)).c_str()));
        }
        // Only the Put calls below are counted; the records were built beforehand so that their
        // own vectors are left out of the total.
        t_uAllocatedBytes = 0;
        t_bCounting = true;
        for (size_t i = 0; i < descriptions.size(); i++)
        {
            Put(descriptions[i], &CTxtChannel::PutFormat);
            Put(modules[i], &CTxtChannel::PutModule);
        }
        t_bCounting = false;
        // The descriptions' copies and formatters, and a few hundred bytes of tables: never a table by the ids.
        EXPECT_LT(t_uAllocatedBytes, 32u * 1024u);
        for (uint16_t i = 0; i < 10; i++)
        {
            const uint16_t id = static_cast<uint16_t>(c.first + i * c.step);
            // The module field equals the id, so each record names the module put with that same
            // id.
            ASSERT_TRUE(Decode(m_cRecords.Data(id, 2, 1, 1, START_TIMER, id, i))) << id;
            EXPECT_EQ("call " + std::to_string(i), Message());
            EXPECT_EQ("module " + std::to_string(i), Module());
        }
    }
}

TEST_F(TextDecoder, MessageBufferDoublesOnlyWhenTheTextDoesNotFit)
{
    struct Case
    {
        size_t   length;
        uint64_t buffer;
    };
    // The buffer starts at 4096: 4094 characters still fit, 4095 double it to 8192, 20000 double
    // it twice more to 32768, and a later short message leaves it at 32768.
    const Case cases[] = {{0, 4096}, {4094, 4096}, {4095, 8192}, {20000, 32768}, {100, 32768}};
    // Each case needs a new id, because a description is never replaced once its id is known.
    uint16_t id = 1025;
    for (const Case& c : cases)
    {
        // The text is the format itself, so the message is exactly that long.
        const std::string text(c.length, 'x');
        Put(m_cRecords.Description(id, 1, "a.cpp", "f", text.c_str()), &CTxtChannel::PutFormat);
        ASSERT_TRUE(Decode(m_cRecords.Data(id, 2, 1, 1, START_TIMER, 0)));
        EXPECT_EQ(text, Message());
        EXPECT_EQ(c.buffer, m_pChannel->Get_Message_Size()) << c.length;
        ++id;
    }
    Put(m_cRecords.Description(id, 1, "a.cpp", "f", "<%s>"), &CTxtChannel::PutFormat);
    const std::string argument(50000, 'y');
    ASSERT_TRUE(Decode(m_cRecords.Data(id, 2, 1, 1, START_TIMER, 0, argument.c_str())));
    EXPECT_EQ("<" + argument + ">", Message());
    // The message "<" + 50000 × 'y' + ">" is 50002 characters, so the buffer doubles from 32768 to
    // 65536.
    EXPECT_EQ(65536u, m_pChannel->Get_Message_Size());
}

TEST_F(TextDecoder, UnrenderableRecordShowsFormatErrorAndLaterRecordsDecode)
{
    Put(m_cRecords.Description(1025, 1, "a.cpp", "f", "%s and %d"), &CTxtChannel::PutFormat);
    // A string without its terminator inside the record: the descriptors do not match the bytes.
    const tBytes broken = CTraceRecords::Raw_Data(1025, 3, 1, 1, START_TIMER, tBytes(40, 'A'), {0});
    ASSERT_TRUE(Decode(broken));
    // Decoding still succeeds: the line carries the error text in place of the message, with the
    // record's other fields such as its level.
    EXPECT_EQ("Format string error", Message());
    EXPECT_EQ(3u, m_sLine.dwLevel);

    // The same description still decodes a well-formed record afterwards, so one bad record leaves
    // no lasting state.
    ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, 1, 2, START_TIMER, 0, "ok", 7)));
    EXPECT_EQ("ok and 7", Message());
}

TEST_F(TextDecoder, RecordsShorterThanTheirFieldsAreSkippedOrCut)
{
    // Decoders that receive truncated or lying records must neither fail nor read past them (checked under ASan).
    tBytes description = m_cRecords.Description(1025, 1, "path/file.cpp", "function", "v=%d");
    // The description is cut to its first 20 bytes, yet it is still registered and data records of
    // its id decode.
    Put(tBytes(description.begin(), description.begin() + 20), &CTxtChannel::PutFormat);
    ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, 1, 1, START_TIMER, 0, 4)));
    EXPECT_STREQ("", m_sLine.pDescription->pFunction); // cut in the format: no path, no function
    EXPECT_EQ(0u, m_sLine.pDescription->qwPath_Length);

    tBytes many_args = m_cRecords.Description(1026, 1, "a", "f", "%d");
    many_args[10] = 0xFF; // 255 descriptors announced in a record that holds one
    many_args[11] = 0x00;
    Put(many_args, &CTxtChannel::PutFormat);
    // With 255 descriptors announced in a record that holds one, decoding fails rather than
    // reading past the record.
    EXPECT_FALSE(Decode(CTraceRecords::Raw_Data(1026, 2, 1, 1, START_TIMER, tBytes(8, 0), {0})));

    const tBytes data = m_cRecords.Data(1025, 2, 1, 1, START_TIMER, 0, 4);
    // Only the first 24 bytes are given, and that is too short for the data record, so Format
    // returns false.
    EXPECT_FALSE(m_pChannel->Format(data.data(), 24, m_sLine));
    tBytes lying_trailer = data;
    lying_trailer.back() = 200; // 200 trailer items claimed: the walk stops at the record's head
    EXPECT_TRUE(Decode(lying_trailer));

    const tBytes info = CTraceRecords::Info("Short", 0, 0, 1);
    // Create returns null for this info record when it is given as 100 bytes long.
    EXPECT_EQ(nullptr, CTxtChannel::Create(info.data(), 100, 0));
    const tBytes module = CTraceRecords::Module(3, 0, "M");
    // The cut module record and the two 10-byte zero thread records have no expectations; they
    // only have to be taken without reading past their bytes.
    Put(tBytes(module.begin(), module.begin() + 12), &CTxtChannel::PutModule);
    Put(tBytes(10, 0), &CTxtChannel::RegisterThread);
    Put(tBytes(10, 0), &CTxtChannel::UnregisterThread);
}

TEST_F(TextDecoder, EmptyMessageGivesAnEmptyLineMessage)
{
    Put(m_cRecords.Description(1025, 1, "a.cpp", "f", ""), &CTxtChannel::PutFormat);
    ASSERT_TRUE(Decode(m_cRecords.Data(1025, 2, 1, 1, START_TIMER, 0)));
    EXPECT_EQ(0u, m_sLine.qwMessage_Length);
    // The message pointer is an empty, terminated string rather than null, so callers can print it
    // as it is.
    EXPECT_STREQ("", m_sLine.pMessage);
}

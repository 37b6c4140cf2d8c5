// The telemetry channel through a recording sink: the bytes of every record, what goes out after a (re)connection,
// the server's commands, counter sequences, names that share a hash, and the channel's creation and end.
#include "RecordingSink.h"
#include "Telemetry.h"
#include "TelemetryRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace TelemetryRecords;
using namespace std::chrono_literals;

namespace
{

// Added to Unix time so Wall_Ticks counts 100 ns ticks from the 1601 epoch, the scale in which the
// info record's creation time is checked.
constexpr uint64_t EPOCH_1601_TICKS = 116444736000000000ull;

// Wall clock in 100 ns ticks: seconds times 10,000,000 plus nanoseconds divided by 100, plus the
// epoch offset. The tests read it just before and just after creating a channel, so the creation
// time in the info record can be bracketed.
uint64_t Wall_Ticks()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u +
           EPOCH_1601_TICKS;
}

// What the channel's callbacks saw, and the caller's clock it reads.
struct sObserver
{
    // Starts at 1000. Each Timestamp call returns the current value and then adds 7, so
    // consecutive stamps read 1000, 1007, 1014. A test can load the value beforehand to know what
    // the next stamp will be.
    std::atomic<uint64_t>                      uTicks{1000};
    // Guards both vectors, because the callbacks may run on the channel's own thread while a test
    // reads them under the same lock.
    std::mutex                                 cMutex;
    // Each (id, on) pair in the order the Enable callback received it.
    std::vector<std::pair<uint16_t, uint16_t>> cEnables;
    // Each connection state passed to the Connect callback, in order.
    std::vector<uint32_t>                      cConnects;

    // Static with a void* context so it fits the configuration's plain function pointer; the
    // context is the sObserver given first in stTelemetry_Conf.
    static uint64_t Timestamp(void* context) { return static_cast<sObserver*>(context)->uTicks.fetch_add(7); }
    static void     Enable(void* context, uint16_t id, uint16_t on)
    {
        auto*                       self = static_cast<sObserver*>(context);
        std::lock_guard<std::mutex> guard(self->cMutex);
        self->cEnables.emplace_back(id, on);
    }
    static void Connect(void* context, uint32_t connected)
    {
        auto*                       self = static_cast<sObserver*>(context);
        std::lock_guard<std::mutex> guard(self->cMutex);
        self->cConnects.push_back(connected);
    }
};

// One recording sink per test. Channels made through New_Channel are released in TearDown, and the
// configuration routes the clock and both callbacks into m_sObserver.
class Telemetry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pSink = new CRecordingSink();
        // The aggregate order is context, frequency 1000, clock, enable callback, connect
        // callback; the info record later shows 1000 as its frequency.
        m_sConf = stTelemetry_Conf{&m_sObserver, 1000, &sObserver::Timestamp, &sObserver::Enable,
                                   &sObserver::Connect};
    }

    void TearDown() override
    {
        // Channels are released before the sink is checked, so each has had its chance to
        // unregister; only then is the sink's own reference dropped.
        for (IK3_Telemetry* channel : m_cChannels)
        {
            channel->Release();
        }
        EXPECT_EQ(0u, m_pSink->Get_Channels_Count()) << "every channel unregisters when it ends";
        m_pSink->Release();
    }

    // With with_conf false the channel gets a null configuration and so its default clock. Only
    // non-null channels are kept for TearDown, so a refused creation leaves nothing to release.
    IK3_Telemetry* New_Channel(const char* name = "Telemetry", bool with_conf = true)
    {
        IK3_Telemetry* channel = K3_Create_Telemetry(m_pSink, name, with_conf ? &m_sConf : nullptr);
        if (channel)
        {
            m_cChannels.push_back(channel);
        }
        return channel;
    }

    // The records the sink accepted, in order; a malformed run fails the test.
    std::vector<sRecord> Records()
    {
        std::string          error;
        // Split stops at the first malformed record and names it in error; the check below then
        // fails the test, while the records before the fault are still returned.
        std::vector<sRecord> records = Split(m_pSink->Bytes(0), &error);
        EXPECT_EQ("", error);
        return records;
    }

    // Reduces records to their subtypes so a whole expected order can be compared in one
    // expectation.
    static std::vector<uint32_t> Subtypes(const std::vector<sRecord>& records)
    {
        std::vector<uint32_t> subtypes;
        for (const sRecord& record : records)
        {
            subtypes.push_back(record.uSubtype);
        }
        return subtypes;
    }

    // Descriptions the sink has accepted so far.
    bool Wait_For_Descriptions(size_t count)
    {
        // Re-checks the recorded frames until the predicate holds or 30 s pass, and returns false
        // on timeout. Frames are joined before splitting so the count covers everything accepted
        // so far; a split error only ends that count early.
        return m_pSink->Wait_Until(
            [count](const std::vector<CRecordingSink::sFrame>& frames) {
                std::vector<uint8_t> bytes;
                for (const auto& frame : frames)
                {
                    bytes.insert(bytes.end(), frame.cBytes.begin(), frame.cBytes.end());
                }
                std::string error;
                size_t      found = 0;
                for (const sRecord& record : Split(bytes, &error))
                {
                    found += record.uSubtype == DESCRIPTION ? 1 : 0;
                }
                return found >= count;
            },
            30s);
    }

    void Deliver(const std::vector<uint8_t>& payload)
    {
        // An exact-size heap copy, so a read past the payload is caught by the address checker.
        uint8_t* data = new uint8_t[payload.size() ? payload.size() : 1];
        // An empty payload still gets a one-byte buffer, but the delivered length stays 0, so none
        // of it may be read.
        if (!payload.empty())
        {
            memcpy(data, payload.data(), payload.size());
        }
        m_pSink->Deliver_To(0, data, static_cast<uint32_t>(payload.size()));
        delete[] data;
    }

    // Builds a command as the header in host byte order followed by each 16-bit field: 4 bytes
    // plus 2 per field. The size in the header is whatever the caller put there, which lets
    // malformed commands be built.
    static std::vector<uint8_t> Command(uint32_t header, std::vector<uint16_t> fields = {})
    {
        std::vector<uint8_t> bytes(4 + 2 * fields.size());
        memcpy(bytes.data(), &header, 4);
        if (!fields.empty())
        {
            memcpy(bytes.data() + 4, fields.data(), 2 * fields.size());
        }
        return bytes;
    }

    static std::vector<uint8_t> Enable_Command(uint16_t id, uint16_t on)
    {
        // Header(2, ENABLE, 8) is 2 | 3<<5 | 8<<10 = 0x2062, followed by the counter id and the on
        // value, eight bytes in all.
        return Command(Header(2, ENABLE, 8), {id, on});
    }

    // Created in SetUp and released in TearDown after every channel on it.
    CRecordingSink*             m_pSink = nullptr;
    sObserver                   m_sObserver;
    stTelemetry_Conf            m_sConf{};
    std::vector<IK3_Telemetry*> m_cChannels;
};

} // namespace

TEST_F(Telemetry, InfoRecordCarriesCreationTimeClockAndChannelName)
{
    struct Case
    {
        const char*    pName;
        std::u16string sExpected;
    };
    // A null name becomes "Unknown". UTF-8 becomes UTF-16 units, so the two-byte and three-byte
    // sequences give one unit each, and a 70-character name is cut to 63 units.
    const Case cases[] = {
        {nullptr, u"Unknown"},
        {"Engine", u"Engine"},
        {"\xCE\x94t \xE2\x82\xAC", u"\u0394t \u20AC"},
        {"", u""},
        // The name area holds 63 units and the terminator.
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         u"012345678901234567890123456789012345678901234567890123456789012"},
    };
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pName ? c.pName : "(null)");
        m_pSink->Clear();
        // Loaded before creation: the channel's first timestamp is this value, and the info record
        // must carry it at offset 12.
        const uint64_t ticks = m_sObserver.uTicks.load();
        const uint64_t before = Wall_Ticks();
        IK3_Telemetry* channel = K3_Create_Telemetry(m_pSink, c.pName, &m_sConf);
        const uint64_t after = Wall_Ticks();
        ASSERT_NE(nullptr, channel);
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create("c", 0, 0, 1, 1, 1, &id));

        const std::vector<sRecord> records = Records();
        // A single Create on a connected sink yields exactly info, UTC offset and the counter's
        // description, in that order.
        ASSERT_EQ((std::vector<uint32_t>{INFO, UTC_OFFSET, DESCRIPTION}), Subtypes(records));
        const std::vector<uint8_t>& info = records[0].cBytes;
        // The layout is a 4-byte header, creation time at 4 and 8, caller ticks at 12, frequency
        // at 20, another 8-byte field at 28, and 64 name units (128 bytes) from 36 to 164.
        ASSERT_EQ(164u, info.size());
        // Equals Header(2, INFO, 164): 2 | 0<<5 | 164<<10 = 0x29002.
        EXPECT_EQ(0x00029002u, Read<uint32_t>(info, 0));
        // The creation time is stored as its high 32 bits at offset 4 and then its low 32 bits at
        // 8, each a native uint32_t, not as one 64-bit value.
        const uint64_t created = (static_cast<uint64_t>(Read<uint32_t>(info, 4)) << 32) | Read<uint32_t>(info, 8);
        EXPECT_LE(before, created);
        EXPECT_GE(after, created);
        EXPECT_EQ(ticks, Read<uint64_t>(info, 12)) << "the caller's clock at creation";
        EXPECT_EQ(1000u, Read<uint64_t>(info, 20));
        EXPECT_EQ(3u, Read<uint64_t>(info, 28));
        // All 64 units are checked, so everything after the name, terminator included, must be
        // zero.
        for (size_t unit = 0; unit < 64; ++unit)
        {
            const char16_t expected = unit < c.sExpected.size() ? c.sExpected[unit] : 0;
            EXPECT_EQ(expected, Read<char16_t>(info, 36 + 2 * unit)) << "unit " << unit;
        }
        channel->Release();
    }
}

TEST_F(Telemetry, WithoutCallerClockTheMonotonicClockIn100nsTicksIsUsed)
{
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    IK3_Telemetry* channel = New_Channel("m", false);
    ASSERT_NE(nullptr, channel);
    uint16_t id = 0;
    ASSERT_TRUE(channel->Create("c", 0, 0, 1, 1, 1, &id));
    ASSERT_TRUE(channel->Add(id, 1.0));
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Same 100 ns scale as Wall_Ticks but without the epoch offset, to compare with a monotonic
    // clock.
    auto ticks = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100u;
    };

    const std::vector<sRecord> records = Records();
    ASSERT_EQ((std::vector<uint32_t>{INFO, UTC_OFFSET, DESCRIPTION, VALUE}), Subtypes(records));
    // The info's clock field at 12 and the value's timestamp at 8 must fall, in that order,
    // between the two monotonic readings.
    const uint64_t created = Read<uint64_t>(records[0].cBytes, 12);
    const uint64_t sampled = Read<uint64_t>(records[3].cBytes, 8);
    // The frequency is 10,000,000 per second, that is 100 ns ticks, when no configuration is
    // given.
    EXPECT_EQ(10000000u, Read<uint64_t>(records[0].cBytes, 20));
    EXPECT_LE(ticks(before), created);
    EXPECT_LE(created, sampled);
    EXPECT_GE(ticks(after), sampled);
}

TEST_F(Telemetry, UtcOffsetRecordFollowsTheTimeZoneAtCreation)
{
    struct Case
    {
        const char* pZone;
        int32_t     iOffset;
    };
    // In POSIX TZ strings the sign runs opposite to the record: "<+0530>-5:30" is 5.5 hours east
    // and the record holds +19800 seconds, while "EST5" holds -18000.
    const Case  cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"EST5", -18000}};
    // getenv's pointer may not survive setenv, so the value is copied here and restored after the
    // loop.
    const char* saved = getenv("TZ");
    const std::string saved_zone = saved ? saved : "";
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pZone);
        setenv("TZ", c.pZone, 1);
        m_pSink->Clear();
        IK3_Telemetry* channel = K3_Create_Telemetry(m_pSink, "z", &m_sConf);
        ASSERT_NE(nullptr, channel);
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create("c", 0, 0, 1, 1, 1, &id));
        const std::vector<sRecord> records = Records();
        ASSERT_LE(2u, records.size());
        ASSERT_EQ(8u, records[1].cBytes.size());
        // Header(2, UTC_OFFSET, 8) is 2 | 6<<5 | 8<<10 = 0x20C2; the signed offset in seconds
        // follows at 4.
        EXPECT_EQ(0x000020C2u, Read<uint32_t>(records[1].cBytes, 0));
        EXPECT_EQ(c.iOffset, Read<int32_t>(records[1].cBytes, 4));
        channel->Release();
    }
    if (saved)
    {
        setenv("TZ", saved_zone.c_str(), 1);
    }
    else
    {
        unsetenv("TZ");
    }
    // tzset after restoring TZ, so later tests see the original zone.
    tzset();
}

TEST_F(Telemetry, DescriptionRecordIsByteExactWithTheNameAreaSizedByUtf8Length)
{
    struct Case
    {
        const char*    pName;
        uint32_t       uOn;
        uint16_t       uExpected_On;
        std::u16string sUnits; // before the terminator; the rest of the area is zero
    };
    // Create keeps the low 8 bits of the on flag, so 0x1FF gives 0xFF and 0x100 gives 0. A
    // four-byte UTF-8 sequence becomes a single '*' unit.
    const Case cases[] = {
        {"cpu", 1, 1, u"cpu"},
        {"temp\xC3\xA9rature", 0x1FF, 0xFF, u"temp\u00E9rature"},
        {"\xE2\x82\xAC" "5", 0x100, 0, u"\u20AC5"},
        {"a\xF0\x9F\x98\x80" "b", 7, 7, u"a*b"},
        {"", 1, 1, u""},
    };
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    // One channel serves every case, so ids 0 to 4 are handed out in order, including for the
    // empty name.
    for (size_t index = 0; index < sizeof(cases) / sizeof(cases[0]); ++index)
    {
        const Case& c = cases[index];
        SCOPED_TRACE(index);
        m_pSink->Clear();
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(c.pName, -1.5, -1.0, 100.25, 90.0, c.uOn, &id));
        EXPECT_EQ(index, id);

        const std::vector<sRecord> records = Records();
        ASSERT_FALSE(records.empty());
        const std::vector<uint8_t>& record = records.back().cBytes;
        // The name area is sized from the UTF-8 byte count, not the unit count.
        // "temp\xC3\xA9rature" is 12 bytes but 11 units, so its record is 42 + 24 = 66 bytes and
        // units 11 and 12 are zero.
        const uint32_t              length = static_cast<uint32_t>(strlen(c.pName));
        // 40 fixed bytes (header, id, on flag, four doubles) plus length + 1 units of 2 bytes: 40
        // + 2·length + 2.
        const uint32_t              size = 42 + 2 * length;
        ASSERT_EQ(size, record.size());
        EXPECT_EQ(Header(2, DESCRIPTION, size), Read<uint32_t>(record, 0));
        EXPECT_EQ(id, Read<uint16_t>(record, 4));
        EXPECT_EQ(c.uExpected_On, Read<uint16_t>(record, 6));
        // The doubles at 8, 16, 24 and 32 follow Create's argument order; Get_Min and Get_Max
        // return the first and the third.
        EXPECT_EQ(-1.5, Read<double>(record, 8));
        EXPECT_EQ(-1.0, Read<double>(record, 16));
        EXPECT_EQ(100.25, Read<double>(record, 24));
        EXPECT_EQ(90.0, Read<double>(record, 32));
        // Checks every unit up to and including index length, which is the last unit of the area.
        for (uint32_t unit = 0; unit <= length; ++unit)
        {
            const char16_t expected = unit < c.sUnits.size() ? c.sUnits[unit] : 0;
            EXPECT_EQ(expected, Read<char16_t>(record, 40 + 2 * unit)) << "unit " << unit;
        }
        EXPECT_EQ(c.uExpected_On, channel->Get_Enable(id));
        // Get_Name returns the UTF-8 text as given, not the converted units.
        EXPECT_STREQ(c.pName, channel->Get_Name(id));
        EXPECT_EQ(-1.5, channel->Get_Min(id));
        EXPECT_EQ(100.25, channel->Get_Max(id));
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), channel->Get_Count());
}

// Back after a drop, the channel describes its stream and every counter at once: samples the sink kept from
// before the drop follow these, and a server started meanwhile needs them first.
TEST_F(Telemetry, AConnectionAfterADropSendsInfoUtcAndEveryDescriptionBeforeAnyValue)
{
    // Disconnected before the channel exists, so creating counters sends nothing.
    m_pSink->Set_Connected(0, 0);
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    uint16_t first = 0;
    uint16_t second = 0;
    ASSERT_TRUE(channel->Create("first", 0, 0, 10, 10, 1, &first));
    ASSERT_TRUE(channel->Create("second", 0, 0, 10, 10, 1, &second));
    EXPECT_FALSE(channel->Add(second, 1.0)) << "nothing goes out while the client is not connected";
    EXPECT_TRUE(m_pSink->Frames().empty());

    m_pSink->Accept_Only_From(std::this_thread::get_id());
    m_pSink->Set_Connected(1, 1);
    // Three frames: info and UTC offset share the first (164 + 8 = 172 bytes), then one frame per
    // description.
    ASSERT_EQ(3u, m_pSink->Frames().size()) << "described while the status was given";
    // The next timestamp, which the first Add below takes.
    const uint64_t ticks = m_sObserver.uTicks.load();
    ASSERT_TRUE(channel->Add(second, 2.5));
    ASSERT_TRUE(channel->Add(second, -3.5));
    ASSERT_TRUE(channel->Add(first, 4.0));

    const std::vector<CRecordingSink::sFrame> frames = m_pSink->Frames();
    ASSERT_EQ(6u, frames.size());
    // Value records are 24 bytes: header, id at 4, sequence at 6, timestamp at 8, double at 16.
    const std::vector<size_t> sizes{172u, 42u + 2 * 5, 42u + 2 * 6, 24u, 24u, 24u};
    for (size_t i = 0; i < sizes.size(); i++)
    {
        EXPECT_EQ(sizes[i], frames[i].cBytes.size()) << i;
    }

    const std::vector<sRecord> records = Records();
    ASSERT_EQ((std::vector<uint32_t>{INFO, UTC_OFFSET, DESCRIPTION, DESCRIPTION, VALUE, VALUE, VALUE}),
              Subtypes(records));
    EXPECT_EQ(first, Id(records[2]));
    EXPECT_EQ(second, Id(records[3]));
    const std::vector<uint8_t>& value = records[4].cBytes;
    // Header(2, VALUE, 24) is 2 | 2<<5 | 24<<10 = 0x6042.
    EXPECT_EQ(0x00006042u, Read<uint32_t>(value, 0));
    EXPECT_EQ(second, Read<uint16_t>(value, 4));
    EXPECT_EQ(0u, Read<uint16_t>(value, 6)) << "the refused-for-disconnection Add consumed no sequence";
    EXPECT_EQ(ticks, Read<uint64_t>(value, 8));
    EXPECT_EQ(2.5, Read<double>(value, 16));
    // Sequences run per counter: "second" goes 0 then 1, while "first" starts at its own 0.
    EXPECT_EQ(1u, Sequence(records[5]));
    EXPECT_EQ(-3.5, Value(records[5]));
    EXPECT_EQ(first, Id(records[6]));
    EXPECT_EQ(0u, Sequence(records[6]));
}

TEST_F(Telemetry, AfterReconnectionInfoUtcAndEveryDescriptionGoOutAgainBeforeValues)
{
    // Each counter gets one value while connected, so every counter's next sequence is 1.
    constexpr uint16_t COUNTERS = 24;
    IK3_Telemetry*     channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    for (uint16_t index = 0; index < COUNTERS; ++index)
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(("counter " + std::to_string(index)).c_str(), 0, 0, 100, 100, 1, &id));
        ASSERT_TRUE(channel->Add(id, index));
    }
    // Counter 5 is switched off; its description after reconnection must carry on flag 0, and its
    // Adds must be refused.
    ASSERT_TRUE(channel->Set_Enable(5, 0));

    m_pSink->Set_Connected(0, 0);
    // Cleared after the drop so the recorded bytes start with what the reconnection sends.
    m_pSink->Clear();
    m_pSink->Set_Connected(1, 1);
    // Values race the connection thread: whichever sends a description first, none may precede its own.
    for (int round = 0; round < 3; ++round)
    {
        for (uint16_t id = 0; id < COUNTERS; ++id)
        {
            // Each Add must succeed for every id except 5.
            EXPECT_EQ(id != 5, channel->Add(id, round) != 0);
        }
    }
    // The connection thread may still be describing counters when the Adds end, so this waits for
    // all 24 descriptions.
    ASSERT_TRUE(Wait_For_Descriptions(COUNTERS));

    const std::vector<sRecord> records = Records();
    ASSERT_LE(2u, records.size());
    EXPECT_EQ(INFO, records[0].uSubtype);
    EXPECT_EQ(UTC_OFFSET, records[1].uSubtype);
    // Counts descriptions per id; a value passes only when its counter has been described exactly
    // once before it.
    std::vector<int>      described(COUNTERS, 0);
    std::vector<uint16_t> next_sequence(COUNTERS, 1); // each counter had one value before
    size_t                infos = 0;
    for (const sRecord& record : records)
    {
        switch (record.uSubtype)
        {
        case INFO:
        case UTC_OFFSET:
            ++infos;
            break;
        case DESCRIPTION:
            ASSERT_LT(Id(record), COUNTERS);
            ++described[Id(record)];
            EXPECT_EQ(Id(record) == 5 ? 0u : 1u, Read<uint16_t>(record.cBytes, 6)) << "the current on flag";
            break;
        case VALUE:
            ASSERT_LT(Id(record), COUNTERS);
            EXPECT_EQ(1, described[Id(record)]) << "value of counter " << Id(record) << " before its description";
            EXPECT_EQ(next_sequence[Id(record)]++, Sequence(record));
            break;
        default:
            ADD_FAILURE() << "unexpected subtype " << record.uSubtype;
        }
    }
    EXPECT_EQ(2u, infos) << "one info and one UTC offset per connection";
    EXPECT_EQ(std::vector<int>(COUNTERS, 1), described);
}

TEST_F(Telemetry, EnableCommandsSwitchCountersAndReachTheCallback)
{
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    for (int index = 0; index < 5; ++index)
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(("c" + std::to_string(index)).c_str(), 0, 0, 1, 1, 1, &id));
    }

    // Delivered as if from the server: counter 3 with on value 0.
    Deliver(Enable_Command(3, 0));
    EXPECT_FALSE(channel->Add(3, 1.0));
    EXPECT_EQ(0u, channel->Get_Enable(3));
    EXPECT_TRUE(channel->Add(2, 1.0));

    // Any nonzero on value switches the counter back on and is stored as sent, so 2 reads back as
    // 2.
    Deliver(Enable_Command(3, 2));
    EXPECT_EQ(2u, channel->Get_Enable(3));
    EXPECT_TRUE(channel->Add(3, 1.0));

    // A counter the channel does not have is ignored; two commands in one set are both obeyed.
    Deliver(Enable_Command(9, 0));
    // Two 8-byte commands back to back form a single 16-byte delivery.
    std::vector<uint8_t> both = Enable_Command(0, 0);
    const std::vector<uint8_t> second = Enable_Command(1, 0);
    both.insert(both.end(), second.begin(), second.end());
    Deliver(both);
    EXPECT_EQ(0u, channel->Get_Enable(0));
    EXPECT_EQ(0u, channel->Get_Enable(1));
    EXPECT_FALSE(channel->Add(0, 1.0));

    std::lock_guard<std::mutex> guard(m_sObserver.cMutex);
    // The callback log holds 3 off, 3 with 2, then 0 and 1; the command for counter 9 produced no
    // callback.
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{3, 0}, {3, 2}, {0, 0}, {1, 0}}), m_sObserver.cEnables);
}

TEST_F(Telemetry, MalformedCommandsAreIgnoredWithoutReadingPastThem)
{
    struct Case
    {
        const char*          pWhat;
        std::vector<uint8_t> cPayload;
    };
    // Cut to 6 bytes, this enable keeps its header and id but loses its on value.
    std::vector<uint8_t> short_enable = Enable_Command(0, 0);
    short_enable.resize(6);
    std::vector<uint8_t> truncated_stop = Command(Header(2, STOP, 4));
    truncated_stop.resize(3);
    // Each payload breaks one rule: fewer than 4 header bytes, a size beyond the delivered bytes,
    // an enable too small for its fields, size zero, or a record type other than 2. The last
    // delivers nothing at all.
    const Case cases[] = {
        {"three bytes of a stop", truncated_stop},
        {"stop announcing more than arrived", Command(Header(2, STOP, 8))},
        {"enable announcing only its header", Command(Header(2, ENABLE, 4), {0, 0})},
        {"enable cut after six bytes", short_enable},
        {"record of size zero", Command(Header(2, STOP, 0))},
        {"stop of the trace record type", Command(Header(0, STOP, 4))},
        {"nothing", {}},
    };
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    uint16_t id = 0;
    ASSERT_TRUE(channel->Create("c", 0, 0, 1, 1, 1, &id));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pWhat);
        // Deliver's exact-size copy makes any read past the payload visible to the address
        // checker.
        Deliver(c.cPayload);
        EXPECT_EQ(1u, channel->Get_Enable(id));
        EXPECT_TRUE(channel->Add(id, 1.0)) << "still active";
    }
    std::lock_guard<std::mutex> guard(m_sObserver.cMutex);
    // No case reached the enable callback.
    EXPECT_TRUE(m_sObserver.cEnables.empty());
}

TEST_F(Telemetry, StopCommandEndsSendingForGoodAndClosesWhenTheInfoWentOut)
{
    struct Case
    {
        const char* pWhat;
        bool        bConnected;
    };
    const Case cases[] = {{"connected: info out, close record sent", true},
                          {"never connected: nothing to close", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pWhat);
        // The channel is created while the sink reports this state, so only the connected case
        // sends info.
        m_pSink->Set_Connected(c.bConnected ? 1 : 0, 0);
        m_pSink->Accept_Only_From(std::this_thread::get_id());
        m_pSink->Clear();
        IK3_Telemetry* channel = K3_Create_Telemetry(m_pSink, "s", &m_sConf);
        ASSERT_NE(nullptr, channel);
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create("x", 0, 0, 1, 1, 1, &id));
        // Add succeeds only in the connected case.
        EXPECT_EQ(c.bConnected, channel->Add(id, 1.0) != 0);
        const size_t before = m_pSink->Frames().size();

        // A well-formed stop: Header(2, STOP, 4) with no fields.
        Deliver(Command(Header(2, STOP, 4)));
        const std::vector<CRecordingSink::sFrame> frames = m_pSink->Frames();
        if (c.bConnected)
        {
            ASSERT_EQ(before + 1, frames.size());
            // Read as a little-endian word this is 0x1082 = 2 | 4<<5 | 4<<10, that is Header(2,
            // CLOSE, 4).
            EXPECT_EQ(std::vector<uint8_t>({0x82, 0x10, 0x00, 0x00}), frames.back().cBytes);
        }
        else
        {
            EXPECT_EQ(before, frames.size());
        }

        // After a stop, every call that would add or send fails, and Find sets its output to
        // INVALID_ID, while reads of existing counters still answer.
        uint16_t other = 0;
        EXPECT_FALSE(channel->Create("y", 0, 0, 1, 1, 1, &other));
        EXPECT_FALSE(channel->Add(id, 1.0));
        EXPECT_FALSE(channel->Find("x", &other));
        EXPECT_EQ(IK3_Telemetry::INVALID_ID, other);
        EXPECT_FALSE(channel->Set_Enable(id, 0));
        EXPECT_EQ(1u, channel->Get_Count());
        EXPECT_STREQ("x", channel->Get_Name(id));
        EXPECT_EQ(1u, channel->Get_Enable(id));

        // Neither a reconnection nor a second stop nor the end of the channel sends anything more.
        m_pSink->Accept_From_Any();
        m_pSink->Set_Connected(0, 0);
        m_pSink->Set_Connected(1, 1);
        Deliver(Command(Header(2, STOP, 4)));
        EXPECT_FALSE(channel->Add(id, 1.0));
        channel->Release();
        // Still the count from just after the stop: no second close, not even on Release.
        EXPECT_EQ(frames.size(), m_pSink->Frames().size());
    }
}

TEST_F(Telemetry, SequenceAdvancesOnRefusedSendsAndWrapsAfter65535)
{
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    uint16_t id = 0;
    ASSERT_TRUE(channel->Create("seq", 0, 0, 1, 1, 1, &id));

    ASSERT_TRUE(channel->Add(id, 0));          // 0
    // Refused by the sink, yet the sample still consumes its sequence, so the next success goes
    // out with 3.
    m_pSink->Set_Result(K3_RESULT_NO_BUFFER);
    EXPECT_FALSE(channel->Add(id, 1));         // 1, lost
    m_pSink->Set_Result(K3_RESULT_NOT_READY);
    EXPECT_FALSE(channel->Add(id, 2));         // 2, lost
    m_pSink->Set_Result(K3_RESULT_OK);
    ASSERT_TRUE(channel->Add(id, 3));          // 3
    m_pSink->Set_Connected(0, 0);
    EXPECT_FALSE(channel->Add(id, 4));         // not even tried: no sequence taken
    m_pSink->Set_Connected(1, 1);
    // Samples 4 to 65538 all succeed and take sequences 4 to 65538 modulo 65536.
    for (uint32_t sample = 4; sample < 65536 + 3; ++sample)
    {
        ASSERT_TRUE(channel->Add(id, sample));
    }

    std::vector<uint16_t> sequences;
    for (const sRecord& record : Records())
    {
        if (record.uSubtype == VALUE)
        {
            sequences.push_back(Sequence(record));
        }
    }
    // Two values before the drop plus 65535 after it make 65537.
    ASSERT_EQ(2u + (65536 + 3 - 4), sequences.size());
    EXPECT_EQ(0u, sequences[0]);
    EXPECT_EQ(3u, sequences[1]);
    EXPECT_EQ(4u, sequences[2]);
    const size_t last = sequences.size() - 1;
    // The last five samples, 65534 to 65538, wrap to 65534, 65535, 0, 1, 2.
    EXPECT_EQ((std::vector<uint16_t>{65534, 65535, 0, 1, 2}),
              std::vector<uint16_t>(sequences.begin() + static_cast<long>(last - 4), sequences.end()));
}

TEST(TelemetryNameHash, IsFnv1aOverSignExtendedBytes)
{
    // An independent reading of the rule: each byte as a signed char, widened, then xor and multiply.
    auto reference = [](const std::string& name) {
        // The 32-bit FNV-1a offset basis and, below, its prime.
        uint32_t hash = 0x811C9DC5u;
        for (char c : name)
        {
            // Going through signed char sign-extends bytes above 0x7F: 0x80 becomes -128 and is
            // xored in as 0xFFFFFF80.
            const int32_t widened = static_cast<signed char>(c);
            hash = (hash ^ static_cast<uint32_t>(widened)) * 16777619u;
        }
        return hash;
    };
    struct Case
    {
        std::string sName;
        uint32_t    uHash;
    };
    const Case cases[] = {
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"\x80", 0x04F3B29Fu}, // 0x850B939F if the byte were not sign-extended
        {"temp\xC3\xA9rature", reference("temp\xC3\xA9rature")},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.uHash, K3Tel_Name_Hash(c.sName.c_str())) << c.sName;
        // Each case is checked against its literal and against the reference; the last case's
        // literal is the reference itself.
        EXPECT_EQ(reference(c.sName), K3Tel_Name_Hash(c.sName.c_str())) << c.sName;
    }
}

TEST_F(Telemetry, NamesWithEqualHashesGetTheirOwnIdsAndAreBothFound)
{
    // Pairs whose names hash equal: the first pair is plain ASCII, while the second collides only
    // with sign extension.
    const std::pair<const char*, const char*> pairs[] = {
        {"cnt1439599", "cnt1622382"},
        // Equal only when the bytes above 0x7F are sign-extended.
        {"\xC3\xA9t\xC3\xA9" "91991", "\xC3\xA9t\xC3\xA9" "1880040"},
    };
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    for (const auto& pair : pairs)
    {
        SCOPED_TRACE(pair.first);
        // Checks the premise: if the hash rule changed, the pair would no longer collide and
        // nothing would be proved.
        ASSERT_EQ(K3Tel_Name_Hash(pair.first), K3Tel_Name_Hash(pair.second));
        uint16_t first = 0;
        uint16_t second = 0;
        ASSERT_TRUE(channel->Create(pair.first, 0, 0, 1, 1, 1, &first));
        // The second name gets other limits, so returning the first counter for it would make this
        // Create fail.
        ASSERT_TRUE(channel->Create(pair.second, 0, 0, 2, 2, 1, &second));
        EXPECT_NE(first, second);
        uint16_t found = 0;
        ASSERT_TRUE(channel->Find(pair.first, &found));
        EXPECT_EQ(first, found);
        ASSERT_TRUE(channel->Find(pair.second, &found));
        EXPECT_EQ(second, found);
        EXPECT_STREQ(pair.first, channel->Get_Name(first));
        EXPECT_STREQ(pair.second, channel->Get_Name(second));
        uint16_t again = 0;
        // Same limits with another on flag: Create returns the existing id and adds no counter.
        EXPECT_TRUE(channel->Create(pair.first, 0, 0, 1, 1, 0, &again));
        EXPECT_EQ(first, again);
    }
    uint16_t missing = 0;
    // A name one digit off and a name differing only in case are both not found, and a failed Find
    // writes INVALID_ID.
    EXPECT_FALSE(channel->Find("cnt1439598", &missing));
    EXPECT_EQ(IK3_Telemetry::INVALID_ID, missing);
    EXPECT_FALSE(channel->Find("CNT1439599", &missing)) << "names compare case-sensitively";
}

TEST_F(Telemetry, CreatingAnExistingNameNeedsEqualLimits)
{
    struct Case
    {
        const char* pWhat;
        double      dMin, dAlarm_Min, dMax, dAlarm_Max;
        uint32_t    uOn;
        bool        bSame;
    };
    // NaN never compares equal, so a NaN limit cannot match the stored 10.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case   cases[] = {
        {"same limits, other on flag", -1, 0, 10, 9, 0, true},
        {"other minimum", -2, 0, 10, 9, 1, false},
        {"other alarm minimum", -1, 0.5, 10, 9, 1, false},
        {"other maximum", -1, 0, 11, 9, 1, false},
        {"other alarm maximum", -1, 0, 10, 9.5, 1, false},
        {"not a number", -1, 0, nan, 9, 1, false},
    };
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    uint16_t first = 0;
    ASSERT_TRUE(channel->Create("name", -1, 0, 10, 9, 1, &first));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pWhat);
        // Preset to 1234 so the check shows that a refused Create overwrites id with INVALID_ID.
        uint16_t id = 1234;
        EXPECT_EQ(c.bSame, channel->Create("name", c.dMin, c.dAlarm_Min, c.dMax, c.dAlarm_Max, c.uOn, &id) != 0);
        EXPECT_EQ(c.bSame ? first : IK3_Telemetry::INVALID_ID, id);
    }
    // None of the cases added a counter.
    EXPECT_EQ(1u, channel->Get_Count());
    EXPECT_EQ(1u, channel->Get_Enable(first)) << "a repeated Create leaves the on flag alone";

    uint16_t untouched = 77;
    // With a null name the output keeps its 77; with a null output pointer Create fails.
    EXPECT_FALSE(channel->Create(nullptr, 0, 0, 1, 1, 1, &untouched));
    EXPECT_EQ(77u, untouched);
    EXPECT_FALSE(channel->Create("n", 0, 0, 1, 1, 1, nullptr));
}

TEST_F(Telemetry, IdsThatNameNoCounterAnswerNothing)
{
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    uint16_t id = 0;
    ASSERT_TRUE(channel->Create("only", 0, 0, 5, 5, 1, &id));
    // Ids beyond the only counter (id 0), up to 0xFFFE and INVALID_ID; each getter returns its
    // zero value.
    for (uint16_t unknown : {uint16_t(1), uint16_t(1000), uint16_t(0xFFFE), IK3_Telemetry::INVALID_ID})
    {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(channel->Add(unknown, 1.0));
        EXPECT_FALSE(channel->Set_Enable(unknown, 1));
        EXPECT_EQ(0u, channel->Get_Enable(unknown));
        EXPECT_EQ(0.0, channel->Get_Min(unknown));
        EXPECT_EQ(0.0, channel->Get_Max(unknown));
        EXPECT_EQ(nullptr, channel->Get_Name(unknown));
    }
    // Find fails when the output pointer is null, even for an existing name.
    EXPECT_FALSE(channel->Find("only", nullptr));
    EXPECT_EQ(IK3C_Channel::eTelemetry, channel->Get_Type());
}

TEST_F(Telemetry, SetEnableSwitchesSamplesWithoutSendingAnything)
{
    m_pSink->Accept_Only_From(std::this_thread::get_id());
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    uint16_t id = 0;
    ASSERT_TRUE(channel->Create("e", 0, 0, 1, 1, 1, &id));
    const size_t frames = m_pSink->Frames().size();
    // Set_Enable changes only local state: the frame count is unchanged.
    ASSERT_TRUE(channel->Set_Enable(id, 0));
    EXPECT_EQ(frames, m_pSink->Frames().size());
    EXPECT_FALSE(channel->Add(id, 1.0));
    // 0x10001 is kept as its low 16 bits, that is 1.
    ASSERT_TRUE(channel->Set_Enable(id, 0x10001));
    EXPECT_EQ(1u, channel->Get_Enable(id)) << "kept as 16 bits";
    EXPECT_TRUE(channel->Add(id, 1.0));
}

TEST_F(Telemetry, CreationIsRefusedForNullTextSinkHalfClockOrNoFreeSlot)
{
    // A null sink is refused, and the reason is read through K3_Last_Error.
    EXPECT_EQ(nullptr, K3_Create_Telemetry(nullptr, "n", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(K3_ERROR_NULL_CLIENT), K3_Last_Error());

    // A text sink is refused without registering the channel.
    CRecordingSink* text = new CRecordingSink(IK3_Client::eText);
    EXPECT_EQ(nullptr, K3_Create_Telemetry(text, "t", nullptr));
    EXPECT_EQ(0u, text->Get_Channels_Count());
    text->Release();

    // A sink of the null kind is accepted.
    CRecordingSink* null_sink = new CRecordingSink(IK3_Client::eNull);
    IK3_Telemetry*  on_null = K3_Create_Telemetry(null_sink, "n", nullptr);
    EXPECT_NE(nullptr, on_null);
    if (on_null)
    {
        on_null->Release();
    }
    null_sink->Release();

    // Half a clock is refused: a frequency with no clock function, or a clock function with
    // frequency 0. Neither attempt registers a channel.
    stTelemetry_Conf frequency_only{nullptr, 1000, nullptr, nullptr, nullptr};
    stTelemetry_Conf clock_only{nullptr, 0, &sObserver::Timestamp, nullptr, nullptr};
    EXPECT_EQ(nullptr, K3_Create_Telemetry(m_pSink, "f", &frequency_only));
    EXPECT_EQ(nullptr, K3_Create_Telemetry(m_pSink, "c", &clock_only));
    EXPECT_EQ(0u, m_pSink->Get_Channels_Count());

    // Fills every channel slot of the sink; New_Channel keeps each channel for TearDown.
    for (uint32_t slot = 0; slot < K3_CHANNELS_MAX; ++slot)
    {
        ASSERT_NE(nullptr, New_Channel());
    }
    K3_Last_Error();
    EXPECT_EQ(nullptr, K3_Create_Telemetry(m_pSink, "33rd", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(K3_ERROR_CHANNEL_REGISTRATION), K3_Last_Error());
}

TEST_F(Telemetry, SharedChannelIsFoundByNameUntilItsLastRelease)
{
    IK3_Telemetry* channel = K3_Create_Telemetry(m_pSink, "shared", nullptr);
    ASSERT_NE(nullptr, channel);
    // The process id in the name keeps separate test processes from sharing it.
    const std::string name = "TelemetryTest" + std::to_string(getpid());
    ASSERT_TRUE(channel->Share(name.c_str()));
    // A channel takes only one shared name.
    EXPECT_FALSE(channel->Share("another")) << "one name per channel";

    IK3_Telemetry* found = K3_Get_Shared_Telemetry(name.c_str());
    EXPECT_EQ(channel, found);
    // Three references: one from creation, one from the fetch, one from this Add_Ref. The Release
    // below undoes the Add_Ref.
    EXPECT_EQ(3, channel->Add_Ref()) << "the fetch took its own reference";
    channel->Release();
    // K3_Get_Shared looks under another prefix, so the channel's name does not resolve there.
    EXPECT_EQ(nullptr, K3_Get_Shared(name.c_str())) << "clients live under another prefix";
    found->Release();
    channel->Release();
    // Once both references are released, the name no longer resolves.
    EXPECT_EQ(nullptr, K3_Get_Shared_Telemetry(name.c_str()));
    EXPECT_EQ(0u, K3_Last_Error()) << "the channel getter sets no last error";
}

TEST_F(Telemetry, ClosingSinkOrLastReleaseSendsTheCloseRecordOnce)
{
    struct Case
    {
        const char* pWhat;
        bool        bClose_Sink;
    };
    const Case cases[] = {{"the sink closes", true}, {"the channel is released", false}};
    // Header(2, CLOSE, 4) as little-endian bytes.
    const std::vector<uint8_t> close = {0x82, 0x10, 0x00, 0x00};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pWhat);
        CRecordingSink* sink = new CRecordingSink();
        sink->Accept_Only_From(std::this_thread::get_id());
        IK3_Telemetry* channel = K3_Create_Telemetry(sink, "c", nullptr);
        ASSERT_NE(nullptr, channel);
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create("x", 0, 0, 1, 1, 1, &id));
        ASSERT_TRUE(channel->Add(id, 1.0));
        if (c.bClose_Sink)
        {
            // Closing the sink sends the close record at once and refuses later Adds, while the
            // counters remain.
            sink->Close();
            EXPECT_EQ(close, sink->Frames().back().cBytes);
            EXPECT_FALSE(channel->Add(id, 2.0));
            EXPECT_EQ(1u, channel->Get_Count());
        }
        const size_t frames = sink->Frames().size();
        channel->Release();
        EXPECT_EQ(0u, sink->Get_Channels_Count());
        const std::vector<CRecordingSink::sFrame> after = sink->Frames();
        // If the sink already closed, Release adds no frame; otherwise Release itself sends the
        // close record.
        EXPECT_EQ(c.bClose_Sink ? frames : frames + 1, after.size());
        EXPECT_EQ(close, after.back().cBytes);
        sink->Release();
    }
}

TEST_F(Telemetry, ConnectionThreadBacksOffWhileTheSinkRefuses)
{
    // Every send is refused from the start, so the connection thread keeps retrying info and
    // descriptions.
    m_pSink->Set_Result(K3_RESULT_NO_BUFFER);
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    for (int index = 0; index < 3; ++index)
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(("c" + std::to_string(index)).c_str(), 0, 0, 1, 1, 1, &id));
    }
    std::this_thread::sleep_for(300ms);
    // A 5 ms pause allows about 60 tries in that time; a spinning thread makes many thousands.
    EXPECT_GT(150u, m_pSink->Refused());

    m_pSink->Set_Result(K3_RESULT_OK);
    ASSERT_TRUE(Wait_For_Descriptions(3)) << "the thread delivers once the sink takes data";
    const std::vector<sRecord> records = Records();
    // Once sends are accepted: exactly info, UTC offset and three descriptions, none repeated.
    EXPECT_EQ((std::vector<uint32_t>{INFO, UTC_OFFSET, DESCRIPTION, DESCRIPTION, DESCRIPTION}), Subtypes(records));
}

TEST_F(Telemetry, ConnectCallbackSeesEveryReportedState)
{
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    m_pSink->Set_Connected(0, 0);
    m_pSink->Set_Connected(1, 1);
    std::lock_guard<std::mutex> guard(m_sObserver.cMutex);
    // Creation reports the sink's initial connected state 1, followed by the drop and the
    // reconnection.
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 1}), m_sObserver.cConnects);
}

TEST_F(Telemetry, ConcurrentAddsKeepEveryCountersSequenceInOrder)
{
    // Four threads, each adding to its own counter.
    constexpr int  THREADS = 4;
    constexpr int  SAMPLES = 2000;
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    std::vector<uint16_t> ids(THREADS);
    for (int index = 0; index < THREADS; ++index)
    {
        ASSERT_TRUE(channel->Create(("t" + std::to_string(index)).c_str(), 0, 0, 1, 1, 1, &ids[index]));
    }
    std::vector<std::thread> threads;
    std::atomic<int>         failures{0};
    for (int index = 0; index < THREADS; ++index)
    {
        threads.emplace_back([&, index] {
            for (int sample = 0; sample < SAMPLES; ++sample)
            {
                if (!channel->Add(ids[index], sample))
                {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    std::vector<int> next(THREADS, 0);
    for (const sRecord& record : Records())
    {
        if (record.uSubtype == VALUE)
        {
            const uint16_t id = Id(record);
            ASSERT_LT(id, THREADS);
            // Sequence and value both equal the sample index: each counter keeps its order across
            // threads, though different counters' records interleave.
            EXPECT_EQ(next[id], Sequence(record));
            EXPECT_EQ(next[id], Value(record));
            ++next[id];
        }
    }
    EXPECT_EQ(std::vector<int>(THREADS, SAMPLES), next);
}

TEST_F(Telemetry, ReconnectionStormNeverLetsAValueOutrunItsDescription)
{
    IK3_Telemetry* channel = New_Channel();
    ASSERT_NE(nullptr, channel);
    std::atomic<bool>        stop{false};
    std::vector<std::thread> threads;
    // Drops and restores the connection repeatedly, with a second argument that changes each
    // round.
    threads.emplace_back([&] {
        for (uint32_t resets = 1; !stop.load(); ++resets)
        {
            m_pSink->Set_Connected(0, resets);
            m_pSink->Set_Connected(1, resets);
            // Leaves the adders a window on a loaded machine; a lock is not fair.
            std::this_thread::sleep_for(100us);
        }
    });
    // Creates counters while connections reset, so descriptions race both the reconnections and
    // the values.
    threads.emplace_back([&] {
        for (int index = 0; index < 200 && !stop.load(); ++index)
        {
            uint16_t id = 0;
            channel->Create(("storm " + std::to_string(index)).c_str(), 0, 0, 1, 1, 1, &id);
        }
    });
    for (int adder = 0; adder < 2; ++adder)
    {
        // Each adder spreads its ids over the current count; results are ignored because Adds
        // during a drop are refused.
        threads.emplace_back([&, adder] {
            for (uint32_t sample = 0; !stop.load(); ++sample)
            {
                const uint32_t count = channel->Get_Count();
                if (count)
                {
                    channel->Add(static_cast<uint16_t>((sample * 7 + adder) % count), sample);
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Leaves the sink connected after the threads stop, so the Adds below must all go out.
    m_pSink->Set_Connected(1, 0);
    const uint32_t count = channel->Get_Count();
    ASSERT_LT(0u, count);
    for (uint16_t id = 0; id < count; ++id)
    {
        EXPECT_TRUE(channel->Add(id, id));
    }

    // Within each connection (from one info record to the next) a counter's value follows its description.
    std::vector<bool> described;
    size_t            values = 0;
    for (const sRecord& record : Records())
    {
        if (record.uSubtype == INFO)
        {
            // An info record starts a new connection, so every counter must be described again
            // before its next value.
            described.assign(described.size(), false);
        }
        else if (record.uSubtype == DESCRIPTION || record.uSubtype == VALUE)
        {
            const uint16_t id = Id(record);
            // Grows on demand, because counters were created during the run.
            if (id >= described.size())
            {
                described.resize(id + 1u, false);
            }
            if (record.uSubtype == DESCRIPTION)
            {
                described[id] = true;
            }
            else
            {
                ++values;
                ASSERT_TRUE(described[id]) << "value of counter " << id << " before its description";
            }
        }
    }
    // At least one value was actually checked.
    EXPECT_LT(0u, values);
}

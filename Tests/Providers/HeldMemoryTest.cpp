// What a sender can make the server hold: the network provider with the real storage plug-ins, and programs made up
// by hand that pick their counters' ids at will. The server's own count of what its live streams hold follows the
// counters they hold, not the ids; a stream holds so many counters and no more, and the live streams together hold
// no more than their bound, past which a new stream is refused and told as for want of open files.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MadeUpProgram.h"
#include "NetProvider.h"
#include "Support/StoragesCore.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace
{
constexpr int64_t DEADLINE_MS = 120000;

// A network provider on an ephemeral loopback port over the real storages; released (threads joined) at the end.
struct sRig
{
    CTempFolder folder;
    CStoragesCore core{TRACE_STORAGE_PLUGIN, TELEMETRY_STORAGE_PLUGIN, folder.Path()};
    CNetProvider* provider = nullptr;

    explicit sRig(CNetProvider::sSettings settings = Settings())
    {
        EXPECT_TRUE(core.Ready());
        provider = new CNetProvider(&core, settings);
        EXPECT_TRUE(provider->Start());
    }
    ~sRig()
    {
        core.Drop();
        provider->Release();
    }
    static CNetProvider::sSettings Settings()
    {
        CNetProvider::sSettings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.helloBurst = 100000;
        return settings;
    }
    uint16_t Port() const { return provider->Get_Port(); }
    uint64_t Held() { return provider->Get_Counters().heldBytes; }
};

// One telemetry channel's records: its info, then for each id its description (when declared) and one value.
std::vector<uint8_t> Channel_Records(const std::string& name, uint32_t ids, uint32_t first, uint32_t step,
                                     bool declared, size_t nameLength = 4)
{
    std::vector<uint8_t> records;
    CMadeUpProgram::Telemetry_Info(records, name.c_str());
    for (uint32_t i = 0; i < ids; i++)
    {
        const auto id = static_cast<uint16_t>(first + i * step);
        if (declared)
        {
            std::string counter = "n" + std::to_string(i);
            counter.resize(std::max(counter.size(), nameLength), '_');
            CMadeUpProgram::Counter(records, id, counter);
        }
        CMadeUpProgram::Value(records, id, 0, i);
    }
    return records;
}
} // namespace

// A site of made-up senders, smaller: programs, each with telemetry channels that send one value for each of
// thousands of counter ids far apart, declared or not. What the server holds for them is what their counters take:
// beyond what the same programs with 40 ids hold, no more than 48 bytes a counter when undeclared, and no more than
// four times the bytes sent when declared.
TEST(HeldMemory, FarCounterIdsHoldWhatTheirCountersTakeDeclaredOrNot)
{
    constexpr uint32_t PROGRAMS = 2;
    constexpr uint32_t CHANNELS = 4;
    struct sCase
    {
        const char* what;
        uint32_t ids;
        uint32_t step;
        bool declared;
    };
    const sCase cases[] = {
        {"40 ids", 40, 1, true},
        {"4,100 far ids, undeclared", 4100, 15, false},
        {"4,100 far ids, declared", 4100, 15, true},
    };
    uint64_t base = 0;
    uint64_t baseSent = 0;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        sRig rig;
        const uint64_t idle = rig.Held();
        uint64_t sent = 0;
        for (uint32_t p = 0; p < PROGRAMS; p++)
        {
            CMadeUpProgram program(rig.Port(), 3000 + p, p);
            ASSERT_TRUE(program.Greet());
            for (uint32_t channel = 0; channel < CHANNELS; channel++)
            {
                const std::string name = "Far " + std::to_string(p) + "." + std::to_string(channel);
                ASSERT_TRUE(program.Send(channel, Channel_Records(name, c.ids, 0, c.step, c.declared)));
                EXPECT_EQ(program.Last_Result(), 1u) << "kept";
            }
            sent += program.Sent();
            // The streams stay live while their programs say nothing more.
        }
        ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == PROGRAMS * CHANNELS; }, DEADLINE_MS));
        rig.provider->Wait_Queue_Idle();
        const uint64_t held = rig.Held() - idle;
        std::printf("%s: %llu bytes held for %llu bytes sent, %.1f bytes a counter\n", c.what,
                    static_cast<unsigned long long>(held), static_cast<unsigned long long>(sent),
                    static_cast<double>(held) / (PROGRAMS * CHANNELS * c.ids));
        // Every value is stored; the declared counters are the storage's.
        CStoragesCore::sStream stream = rig.core.Find("Far 1.3");
        ASSERT_NE(stream.reader, nullptr);
        EXPECT_EQ(CStoragesCore::Description(stream.reader), std::to_string(c.ids) + " samples");
        if (base == 0)
        {
            base = held;
            baseSent = sent;
            continue;
        }
        const uint64_t counters = uint64_t{PROGRAMS} * CHANNELS * (c.ids - cases[0].ids);
        if (c.declared)
        {
            EXPECT_LE(held, base + 4 * (sent - baseSent)) << held << " bytes for " << sent << " bytes sent";
        }
        else
        {
            EXPECT_LE(held, base + 48 * counters) << held << " bytes for " << counters << " counters";
        }
    }
}

// A stream holds so many counters, and so many bytes of their names: the values of a counter beyond either are
// refused, counted, and told in the stream's description; the counters within stay whole.
TEST(HeldMemory, AStreamPastItsCountersBoundRefusesTheirValuesAndTellsHowMany)
{
    struct sCase
    {
        const char* what;
        CStreamFeed::sStreamBounds bounds;
        uint32_t ids;
        bool declared;
        size_t nameLength;
        uint32_t held;
    };
    const sCase cases[] = {
        // Every id a K3 channel can make fits; the one id beyond them does not.
        {"every id, by the default bound", CStreamFeed::sStreamBounds(), 0x10000, false, 0, 0xFFFF},
        {"100 counters", {100, uint64_t{16} << 20}, 150, true, 4, 100},
        {"names of 160 bytes", {65535, 160}, 20, true, 8, 10},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.streamBounds = c.bounds;
        sRig rig(settings);
        CMadeUpProgram program(rig.Port(), 4000, 1);
        ASSERT_TRUE(program.Greet());
        ASSERT_TRUE(program.Send(0, Channel_Records("Bounded", c.ids, 0, 1, c.declared, c.nameLength)));
        EXPECT_EQ(program.Last_Result(), 1u) << "the stream and what it holds are kept";
        const uint32_t refused = c.ids - c.held;
        const std::string told = std::to_string(c.held) + " samples; " + std::to_string(refused) +
                                 (refused == 1 ? " sample" : " samples") +
                                 " of counters beyond what the server holds for a stream refused";
        CStoragesCore::sStream stream;
        EXPECT_TRUE(Wait_For(
            [&] {
                stream = rig.core.Find("Bounded");
                return stream.reader && CStoragesCore::Description(stream.reader) == told;
            },
            DEADLINE_MS))
            << CStoragesCore::Description(stream.reader);
        ASSERT_NE(stream.reader, nullptr);
        void* out = nullptr;
        ASSERT_EQ(stream.reader->Query_Interface(Tz::eTelemetryReader, out), Tz::eOk);
        auto* telemetry = static_cast<Tz::ITelemetryReader*>(out);
        EXPECT_EQ(telemetry->Get_New_Counters_Count(), c.declared ? c.held : 0u);
        telemetry->Release();
    }
}

// Past the bound on what the live streams hold, a new stream is refused as one for want of open files is: its
// sender is told to start over, the server's counts say so, and what the live streams hold stays within the bound
// and one stream's cost. Once streams end, a new one is taken again.
TEST(HeldMemory, PastTheBoundOnWhatLiveStreamsHoldANewStreamIsRefusedAndCounted)
{
    // What one stream of a program with a few counters costs, as the server counts it.
    uint64_t one = 0;
    {
        sRig rig;
        const uint64_t idle = rig.Held();
        CMadeUpProgram program(rig.Port(), 5000, 1);
        ASSERT_TRUE(program.Greet());
        ASSERT_TRUE(program.Send(0, Channel_Records("One", 10, 0, 1, true)));
        ASSERT_TRUE(Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS));
        rig.provider->Wait_Queue_Idle();
        one = rig.Held() - idle;
    }
    ASSERT_GT(one, 0u);
    CNetProvider::sSettings settings = sRig::Settings();
    settings.heldBytes = 3 * one + one / 2;
    sRig rig(settings);
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    uint32_t kept = 0;
    for (uint32_t p = 0; p < 10 && rig.provider->Get_Counters().noMemoryStreams == 0; p++)
    {
        programs.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), 5100 + p, p));
        ASSERT_TRUE(programs.back()->Greet());
        ASSERT_TRUE(programs.back()->Send(0, Channel_Records("Stream " + std::to_string(p), 10, 0, 1, true)));
        kept += programs.back()->Last_Result() ? 1 : 0;
        ASSERT_LE(rig.Held(), settings.heldBytes + one) << p;
    }
    CNetProvider::sCounters counters = rig.provider->Get_Counters();
    EXPECT_EQ(counters.noMemoryStreams, 1u);
    EXPECT_GE(kept, 2u);
    EXPECT_LE(kept, 4u);
    EXPECT_EQ(programs.back()->Last_Result(), 0u) << "the refused stream's sender starts over";
    Tz::stServerCounts told{};
    told.qwSize = sizeof(told);
    ASSERT_EQ(rig.provider->Get_Server_Counts(&told), Tz::eOk);
    EXPECT_EQ(told.qwNoMemoryStreams, 1u);
    EXPECT_EQ(told.qwNoFilesStreams + told.qwNoStorageStreams, 0u) << "told apart from the other refusals";

    // A live stream's new counters are refused too once the live streams hold all they may. A window's counters
    // are admitted by what was held as it came (their storage counts them as it writes them), so the windows here
    // are small.
    CMadeUpProgram& first = *programs.front();
    for (uint16_t window = 0; window < 10; window++)
    {
        std::vector<uint8_t> more;
        for (uint16_t id = 100 + window * 30; id < 130 + window * 30; id++)
        {
            CMadeUpProgram::Counter(more, id, "more " + std::to_string(id));
            CMadeUpProgram::Value(more, id, 0);
        }
        ASSERT_TRUE(first.Send(0, more));
        EXPECT_LE(rig.Held(), settings.heldBytes + one) << window;
    }
    CStoragesCore::sStream stream;
    EXPECT_TRUE(Wait_For(
        [&] {
            stream = rig.core.Find("Stream 0");
            return stream.reader &&
                   CStoragesCore::Description(stream.reader).find(" of counters beyond") != std::string::npos;
        },
        DEADLINE_MS))
        << CStoragesCore::Description(stream.reader);

    // The programs end: what their streams held goes back, and a new program's stream is taken.
    for (auto& program : programs)
    {
        program->Bye();
    }
    ASSERT_TRUE(Wait_For([&] { return rig.Held() < one; }, DEADLINE_MS)) << rig.Held();
    CMadeUpProgram later(rig.Port(), 5900, 9);
    ASSERT_TRUE(later.Greet());
    ASSERT_TRUE(later.Send(0, Channel_Records("Later", 10, 0, 1, true)));
    EXPECT_EQ(later.Last_Result(), 1u);
    EXPECT_EQ(rig.provider->Get_Counters().noMemoryStreams, 1u);
}

// What a sender can make the server hold: the network provider with the real storage plug-ins, real K3 programs, and
// programs made up by hand that pick their counters' ids and their descriptions at will. The server's own count of
// what its live streams hold follows the counters and descriptions they hold, not the ids; a stream holds so many
// counters and so many bytes of descriptions and no more, whatever it refuses past them is told to its program, and
// the live streams together hold no more than their bound, past which a new stream is refused and told as for want
// of open files. While a disk refuses records, the server holds none past its bounds either: it acknowledges none of
// them, and its programs keep them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "K3.h"
#include "MadeUpProgram.h"
#include "NetProvider.h"
#include "ProviderTestSupport.h"
#include "Support/CaptureStdout.h"
#include "Support/FileSizeLimit.h"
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
// A trace channel's records: its info, then for each call site its description of `bytes` bytes and one call.
std::vector<uint8_t> Trace_Records(const std::string& name, uint32_t sites, uint32_t bytes)
{
    std::vector<uint8_t> records;
    CMadeUpProgram::Trace_Info(records, name.c_str());
    for (uint32_t i = 0; i < sites; i++)
    {
        CMadeUpProgram::Call_Site(records, static_cast<uint16_t>(i), bytes);
        CMadeUpProgram::Call(records, static_cast<uint16_t>(i), i + 1);
    }
    return records;
}

// The number a stream's description starts with: what it stored ("300 records; ...").
uint64_t Stored(Tz::IStorageReader* reader)
{
    return std::strtoull(CStoragesCore::Description(reader).c_str(), nullptr, 10);
}

// The number of what the description says was refused beyond what the server holds for a stream, 0 when none.
uint64_t Refused(Tz::IStorageReader* reader)
{
    const std::string text = CStoragesCore::Description(reader);
    const size_t at = text.find("; ");
    return at != std::string::npos && text.find(" beyond what the server holds") != std::string::npos
               ? std::strtoull(text.c_str() + at + 2, nullptr, 10)
               : 0;
}

// What one stream of a program with a few counters costs, as the server counts it (0 when it cannot be had).
uint64_t One_Stream_Held(uint32_t ids = 10)
{
    sRig rig;
    const uint64_t idle = rig.Held();
    CMadeUpProgram program(rig.Port(), 5000, 1);
    if (!program.Greet() || !program.Send(0, Channel_Records("One", ids, 0, 1, true)) ||
        !Wait_For([&] { return rig.core.Count() == 1; }, DEADLINE_MS))
    {
        return 0;
    }
    rig.provider->Wait_Queue_Idle();
    return rig.Held() - idle;
}

// Programs of their own process each, greeted, each with a stream on channel 0 (a program's first stream always has
// room, whatever the live streams hold).
void Greeted(sRig& rig, uint32_t count, std::vector<std::unique_ptr<CMadeUpProgram>>& programs, uint32_t first = 7100)
{
    for (uint32_t p = 0; p < count; p++)
    {
        programs.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), first + p, p + 1));
        ASSERT_TRUE(programs.back()->Greet());
        ASSERT_TRUE(programs.back()->Send(0, Channel_Records("Held " + std::to_string(first + p), 0, 0, 1, true)));
        EXPECT_EQ(programs.back()->Last_Result(), 1u);
    }
    rig.provider->Wait_Queue_Idle();
}

// The number the stream's description says was lost, 0 when none.
uint64_t Lost(Tz::IStorageReader* reader)
{
    const std::string text = CStoragesCore::Description(reader);
    const size_t at = text.find(" lost, ");
    const size_t from = at == std::string::npos ? at : text.rfind(", ", at);
    return from == std::string::npos ? 0 : std::strtoull(text.c_str() + from + 2, nullptr, 10);
}

// The size of the largest file in the stream's folder.
uint64_t Largest_File(Tz::IStorageReader* reader)
{
    const char* path = nullptr;
    if (reader->Get_Path(&path) != Tz::eOk || !path)
    {
        return 0;
    }
    const std::string folder = path;
    free(const_cast<char*>(path));
    uint64_t largest = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder))
    {
        largest = std::max<uint64_t>(largest, file.file_size());
    }
    return largest;
}

uint64_t Losses(IK3_Client* client)
{
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    K3_Get_Losses(client, &losses);
    return uint64_t{losses.uDiscarded} + losses.uMaybe_Stored + losses.uExit_Left + losses.uDropped;
}

uint32_t Resets(IK3_Client* client)
{
    sK3C_Status status{};
    client->Get_Status(&status);
    return status.uResets;
}

// A real program logs `calls` trace calls to a channel "Real" beside what the test set up: every call it took is
// stored, and it counts none lost (nor, with `no_resets`, was it ever made to start over).
void Expect_Real_Program_Whole(sRig& rig, int calls, bool no_resets)
{
    IK3_Client* client = ProviderTest::Network_Client(rig.Port());
    ASSERT_NE(client, nullptr);
    IK3_Trace* channel = K3_Create_Trace(client, "Real", nullptr);
    ASSERT_NE(channel, nullptr);
    uint64_t taken = 0;
    for (int i = 0; i < calls; i++)
    {
        taken += K3_TRACE_INFO(channel, nullptr, "a real program's call %d", i) ? 1 : 0;
    }
    CStoragesCore::sStream stream;
    EXPECT_TRUE(Wait_For(
        [&] { return (stream = rig.core.Find("Real")).reader && Stored(stream.reader) == taken; }, DEADLINE_MS))
        << CStoragesCore::Description(stream.reader) << ", " << rig.provider->Get_Counters().noMemoryStreams
        << " streams refused for want of memory, held " << rig.Held();
    EXPECT_EQ(Losses(client), 0u);
    if (no_resets)
    {
        EXPECT_EQ(Resets(client), 0u);
    }
    channel->Release();
    client->Release();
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
        EXPECT_EQ(program.Last_Result(), 0u) << "its last window holds refused values: the program starts over";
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

// Past its share of what the live streams hold, a program's new stream is refused as one for want of open files is:
// its sender is told to start over, the server's counts say so, and what the live streams hold stays within the
// bound and what newcomers take beside it. A newcomer's first stream always has room, and a live stream's new
// counters are refused past its program's share. Once streams end, a new one is taken again.
TEST(HeldMemory, PastItsShareAProgramsNewStreamIsRefusedAndCounted)
{
    const uint64_t one = One_Stream_Held();
    ASSERT_GT(one, 0u);
    CNetProvider::sSettings settings = sRig::Settings();
    // A lone program's share: one stream and three quarters.
    settings.heldBytes = 3 * one + one / 2;
    sRig rig(settings);
    CMadeUpProgram first(rig.Port(), 5100, 1);
    ASSERT_TRUE(first.Greet());
    uint32_t kept = 0;
    for (uint32_t channel = 0; channel < 10 && rig.provider->Get_Counters().noMemoryStreams == 0; channel++)
    {
        ASSERT_TRUE(first.Send(channel, Channel_Records("Stream " + std::to_string(channel), 10, 0, 1, true)));
        kept += first.Last_Result() ? 1 : 0;
        ASSERT_LE(rig.Held(), settings.heldBytes) << channel;
        // A window refused for its values is answered before its stream's opening is done.
        rig.provider->Wait_Queue_Idle();
    }
    CNetProvider::sCounters counters = rig.provider->Get_Counters();
    EXPECT_EQ(counters.noMemoryStreams, 1u);
    // Its second stream is counted at its opening without what its storage will hold: it may have room.
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 2u);
    EXPECT_EQ(first.Last_Result(), 0u) << "the refused stream's sender starts over";
    Tz::stServerCounts told{};
    told.qwSize = sizeof(told);
    ASSERT_EQ(rig.provider->Get_Server_Counts(&told), Tz::eOk);
    EXPECT_EQ(told.qwNoMemoryStreams, 1u);
    EXPECT_EQ(told.qwNoFilesStreams + told.qwNoStorageStreams, 0u) << "told apart from the other refusals";

    // Newcomers of the same address: each one's first stream is taken (their shares are small, their counters
    // refused past them).
    const auto listed = rig.core.Count();
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    for (uint32_t p = 0; p < 3; p++)
    {
        programs.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), 5200 + p, p));
        ASSERT_TRUE(programs.back()->Greet());
        ASSERT_TRUE(programs.back()->Send(0, Channel_Records("Newcomer " + std::to_string(p), 1, 0, 1, true)));
        rig.provider->Wait_Queue_Idle();
        EXPECT_LE(rig.Held(), settings.heldBytes * sK3Held::OVERSHOOT) << p;
    }
    EXPECT_EQ(rig.provider->Get_Counters().noMemoryStreams, 1u) << "no newcomer refused";
    EXPECT_TRUE(Wait_For([&] { return rig.core.Count() == listed + 3; }, DEADLINE_MS)) << rig.core.Count();

    // The first program's stream is past its share: its new counters are refused. A window's counters are admitted
    // by what was held as it came (their storage counts them as it writes them), so the windows here are small.
    for (uint16_t window = 0; window < 10; window++)
    {
        std::vector<uint8_t> more;
        for (uint16_t id = 100 + window * 30; id < 130 + window * 30; id++)
        {
            CMadeUpProgram::Counter(more, id, "more " + std::to_string(id));
            CMadeUpProgram::Value(more, id, 0);
        }
        ASSERT_TRUE(first.Send(0, more));
        EXPECT_LE(rig.Held(), settings.heldBytes * sK3Held::OVERSHOOT) << window;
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

    // The programs end: what their streams held goes back, and a new program's streams are taken.
    first.Bye();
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

// A real program whose stream passes what the server holds for a stream: the values of its counters past the
// bound, or the calls of its call sites whose descriptions pass it, are refused where the program learns it. The
// windows that hold them are not acknowledged, so the program counts what it discarded; a counter is switched off at
// the program besides, whose own call then refuses its values, so that the program starts over a few times, not at
// every window. Every value or call that a call took is stored, or counted by the program.
TEST(HeldMemory, WhatAStreamCannotHoldIsRefusedWhereItsProgramLearnsIt)
{
    for (const bool trace : {false, true})
    {
        SCOPED_TRACE(trace ? "trace: call sites past the bound on descriptions"
                           : "telemetry: counters past the bound");
        CNetProvider::sSettings settings = sRig::Settings();
        // Three counters, or one description of the five below.
        settings.streamBounds.counters = 3;
        settings.streamBounds.describingBytes = 2048;
        sRig rig(settings);
        IK3_Client* client = ProviderTest::Network_Client(rig.Port());
        ASSERT_NE(client, nullptr);
        constexpr uint16_t SITES = 5;
        const char* name = trace ? "Sites" : "Counters";
        uint64_t taken = 0;
        if (trace)
        {
            IK3_Trace* channel = K3_Create_Trace(client, name, nullptr);
            ASSERT_NE(channel, nullptr);
            // Descriptions of about 1.2 KB each.
            std::vector<std::string> formats;
            for (uint16_t site = 0; site < SITES; site++)
            {
                formats.push_back("site " + std::to_string(site) + " " + std::string(600, 'x') + " %d");
            }
            for (int round = 0; round < 200; round++)
            {
                for (uint16_t site = 0; site < SITES; site++)
                {
                    taken += channel->Trace(static_cast<uint16_t>(100 + site), EK3TRACE_LEVEL_INFO, nullptr,
                                            static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__,
                                            formats[site].c_str(), round)
                                 ? 1
                                 : 0;
                }
            }
            channel->Release();
        }
        else
        {
            IK3_Telemetry* channel = K3_Create_Telemetry(client, name, nullptr);
            ASSERT_NE(channel, nullptr);
            uint16_t ids[SITES] = {};
            for (uint16_t i = 0; i < SITES; i++)
            {
                ASSERT_TRUE(channel->Create(("c" + std::to_string(i)).c_str(), 0, 0, 1000, 900, 1, &ids[i]));
            }
            int round = 0;
            EXPECT_TRUE(Wait_For(
                [&] {
                    for (uint16_t id : ids)
                    {
                        taken += channel->Add(id, round) ? 1 : 0;
                    }
                    round++;
                    return channel->Get_Enable(ids[3]) == 0 && channel->Get_Enable(ids[4]) == 0;
                },
                DEADLINE_MS))
                << "the counters past the bound are switched off at the program";
            // Its own call refuses their values from now on; the others go on.
            // Unless the program took it back meanwhile (it tries a counter again a second after the refusal).
            const bool added = channel->Add(ids[3], 1.0);
            EXPECT_TRUE(!added || channel->Get_Enable(ids[3]) == 1u) << "a counter switched off took a value";
            for (int more = 0; more < 100; more++)
            {
                for (uint16_t id : ids)
                {
                    taken += channel->Add(id, more) ? 1 : 0;
                }
            }
            EXPECT_EQ(channel->Get_Enable(ids[0]), 1u);
            channel->Release();
        }
        // What the server stored, and what the program counts of what it took and never had confirmed, once its
        // windows are answered.
        CStoragesCore::sStream stream;
        ASSERT_TRUE(Wait_For([&] { return (stream = rig.core.Find(name)).reader != nullptr; }, DEADLINE_MS));
        uint64_t stored = 0;
        uint64_t told = 0;
        Wait_For(
            [&] {
                sK3C_Losses losses{};
                losses.uSize = sizeof(losses);
                K3_Get_Losses(client, &losses);
                told = uint64_t{losses.uDiscarded} + losses.uMaybe_Stored + losses.uExit_Left + losses.uDropped;
                stored = Stored(stream.reader);
                return taken <= stored + told;
            },
            DEADLINE_MS);
        const uint32_t resets = Resets(client);
        std::printf("%s: %llu taken, %llu stored, %llu refused, %llu counted by the program, %u resets\n", name,
                    static_cast<unsigned long long>(taken), static_cast<unsigned long long>(stored),
                    static_cast<unsigned long long>(Refused(stream.reader)), static_cast<unsigned long long>(told),
                    resets);
        EXPECT_GT(Refused(stream.reader), 0u) << CStoragesCore::Description(stream.reader);
        EXPECT_GT(stored, 0u);
        EXPECT_LE(taken, stored + told) << "every value or call taken is stored or counted by its program";
        EXPECT_GT(resets, 0u);
        if (!trace)
        {
            // The counters past the bound are tried again a second after a refusal, then twice as long each time.
            EXPECT_LE(resets, 20u) << "a few refusals, not one a window";
        }
        client->Release();
    }
}

// One made-up stream that describes call sites without end: what the server holds for its descriptions stays within
// the stream's bound (the default one, and a small one), the calls of the sites past it are refused and counted in
// its description, their window not acknowledged, and descriptions sent again (as after a reset) cost nothing more.
// A stream of other describing records without end (threads) stays within it too.
TEST(HeldMemory, ATraceStreamsDescriptionsStayWithinItsBound)
{
    struct sCase
    {
        const char* what;
        uint64_t bound;
        uint32_t sites;
        uint32_t bytes;
    };
    const sCase cases[] = {
        {"the default bound", CStreamFeed::sStreamBounds().describingBytes, 4300, 4096},
        {"a bound of 256 KiB", 256 * 1024, 1000, 4096},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.streamBounds.describingBytes = c.bound;
        sRig rig(settings);
        const uint64_t idle = rig.Held();
        CMadeUpProgram program(rig.Port(), 6000, 1);
        ASSERT_TRUE(program.Greet());
        ASSERT_TRUE(program.Send(0, Trace_Records("Described", c.sites, c.bytes)));
        EXPECT_EQ(program.Last_Result(), 0u) << "its last window holds calls of sites past the bound";
        CStoragesCore::sStream stream;
        ASSERT_TRUE(Wait_For(
            [&] {
                stream = rig.core.Find("Described");
                return stream.reader && Stored(stream.reader) + Refused(stream.reader) == c.sites;
            },
            DEADLINE_MS))
            << CStoragesCore::Description(stream.reader);
        const uint64_t stored = Stored(stream.reader);
        EXPECT_LE(stored, c.bound / c.bytes);
        EXPECT_GE(stored + 1, c.bound / c.bytes);
        rig.provider->Wait_Queue_Idle();
        const uint64_t held = rig.Held() - idle;
        std::printf("%s: %llu bytes of descriptions sent, %llu held for a bound of %llu\n", c.what,
                    static_cast<unsigned long long>(uint64_t{c.sites} * c.bytes),
                    static_cast<unsigned long long>(held),
                    static_cast<unsigned long long>(c.bound));
        EXPECT_LE(held, c.bound + c.bound / 4 + 128 * 1024);

        // The program starts over and describes the sites it calls again: the stream goes on, holding no more.
        ASSERT_TRUE(program.Send(0, Trace_Records("Described", 10, c.bytes)));
        EXPECT_EQ(program.Last_Result(), 1u);
        ASSERT_TRUE(Wait_For([&] { return Stored(stream.reader) == stored + 10; }, DEADLINE_MS))
            << CStoragesCore::Description(stream.reader);
        rig.provider->Wait_Queue_Idle();
        EXPECT_LE(rig.Held() - idle, held + 4096);
    }

    // Every other describing record counts too: a stream of threads without end.
    constexpr uint64_t BOUND = 256 * 1024;
    constexpr uint32_t THREADS = 8000;
    CNetProvider::sSettings settings = sRig::Settings();
    settings.streamBounds.describingBytes = BOUND;
    sRig rig(settings);
    const uint64_t idle = rig.Held();
    CMadeUpProgram program(rig.Port(), 6100, 1);
    ASSERT_TRUE(program.Greet());
    std::vector<uint8_t> records;
    CMadeUpProgram::Trace_Info(records, "Threads");
    for (uint32_t thread = 1; thread <= THREADS; thread++)
    {
        CMadeUpProgram::Thread_Start(records, thread);
    }
    ASSERT_TRUE(program.Send(0, records));
    CStoragesCore::sStream stream;
    EXPECT_TRUE(Wait_For(
        [&] {
            stream = rig.core.Find("Threads");
            return stream.reader && Refused(stream.reader) == THREADS - BOUND / 64;
        },
        DEADLINE_MS))
        << CStoragesCore::Description(stream.reader);
    rig.provider->Wait_Queue_Idle();
    EXPECT_LE(rig.Held() - idle, BOUND + BOUND / 4 + 128 * 1024);
}

// Programs refused a new stream for want of memory (each holds a stream past its share of a bound that small) start
// over and ask again, every second or so: each counts once however often it asks, and its attempts apart. Those
// shut out (none of their streams open) are told apart from a program refused a stream beside the one it has, which
// a user must not read as shut out.
TEST(HeldMemory, ProgramsRefusedForWantOfMemoryCountOnceHoweverOftenTheyAsk)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.heldBytes = One_Stream_Held();
    ASSERT_GT(settings.heldBytes, 0u);
    sRig rig(settings);
    constexpr uint32_t PROGRAMS = 3;
    constexpr uint32_t ASKS = 3;
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    ASSERT_NO_FATAL_FAILURE(Greeted(rig, PROGRAMS, programs));
    for (uint32_t ask = 0; ask < ASKS; ask++)
    {
        for (uint32_t p = 0; p < PROGRAMS; p++)
        {
            ASSERT_TRUE(programs[p]->Send(1, Channel_Records("Refused " + std::to_string(p), 2, 0, 1, true)));
            EXPECT_EQ(programs[p]->Last_Result(), 0u) << "refused, it starts over";
        }
        // An ask is answered as its values are refused, before the writer refuses the stream it opened (and counts
        // it); an ask that comes before that goes on with the same stream, one attempt. A program asks again a
        // second later: here the next asks wait for the writer.
        rig.provider->Wait_Queue_Idle();
    }
    Tz::stServerCounts told{};
    told.qwSize = sizeof(told);
    ASSERT_EQ(rig.provider->Get_Server_Counts(&told), Tz::eOk);
    EXPECT_EQ(told.qwNoMemoryPrograms, PROGRAMS);
    EXPECT_EQ(told.qwNoMemoryShutOutPrograms, 0u) << "each kept its first stream: none was shut out";
    EXPECT_GT(told.qwNoMemoryStreams, PROGRAMS) << "the attempts, apart";
    EXPECT_EQ(told.qwNoMemoryUnremembered, 0u);
    EXPECT_EQ(told.qwNoFilesPrograms + told.qwNoStoragePrograms, 0u);
}

// A program refused a stream for want of memory stored nothing in it, which is not listed: such streams hold no place
// among those the server keeps at once, nor count toward their address's pace of new streams, however often their
// programs ask again. So programs refused so are each counted as such, never as "streams refused" for want of a place.
TEST(HeldMemory, ProgramsRefusedForWantOfMemoryHoldNoPlaceOfAStream)
{
    CNetProvider::sSettings settings = sRig::Settings();
    settings.heldBytes = One_Stream_Held();
    ASSERT_GT(settings.heldBytes, 0u);
    constexpr uint32_t PROGRAMS = 4;
    // Places for the programs' first streams and two more, in all and from the one address.
    settings.maxStreams = PROGRAMS + 2;
    settings.maxStreamsPerSource = PROGRAMS + 2;
    sRig rig(settings);
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    ASSERT_NO_FATAL_FAILURE(Greeted(rig, PROGRAMS, programs));
    // Each asks three times, in turn.
    for (uint32_t ask = 0; ask < 3 * PROGRAMS; ask++)
    {
        CMadeUpProgram& program = *programs[ask % PROGRAMS];
        ASSERT_TRUE(program.Send(1, Channel_Records("Refused " + std::to_string(ask % PROGRAMS), 2, 0, 1, true)));
        EXPECT_EQ(program.Last_Result(), 0u) << "refused, it starts over";
        // Its values were refused as they came, and answered so at once: its stream's refusal is had once the
        // queue is handled.
        rig.provider->Wait_Queue_Idle();
    }
    Tz::stServerCounts told{};
    told.qwSize = sizeof(told);
    ASSERT_EQ(rig.provider->Get_Server_Counts(&told), Tz::eOk);
    EXPECT_EQ(told.qwNoMemoryPrograms, PROGRAMS);
    EXPECT_EQ(told.qwRefusedStreams, 0u);
    EXPECT_EQ(rig.core.Count(), PROGRAMS) << "none of the refused streams listed";
}

// A program refused a stream for want of memory discards what it logged on it meanwhile, unsent. Once memory is free
// (other programs of its sender ended, so its share grew) its channel's next stream is stored, and says that this
// server refused the one before, in the colour of a loss, every time: one that never gets a value (its program ends
// first), one whose first value comes after numbers its program spent meanwhile, and one whose first values follow
// on from its channel's first numbers (the values held back and sent after, or a counter first valued now), beside
// a counter whose numbers were spent.
TEST(HeldMemory, TheStreamAfterOneRefusedForWantOfMemorySaysSo)
{
    const std::string notStored = "; starts after its channel's first samples: the samples before it were not stored "
                                  "(this server refused or reset its sender earlier)";
    struct sCase
    {
        const char* name;
        std::vector<std::pair<uint16_t, uint16_t>> values;  // its later stream's values: counter, number
        std::string told;                                   // its description then
    };
    // Two programs at a time, each beside the other's refused stream.
    const std::vector<std::vector<sCase>> pairs = {
        {{"Empty", {}, "0 samples" + notStored},
         {"Later", {{0, 3}}, "1 sample" + notStored + "; 3 sample numbers never arrived (refused or filtered calls "
                                                      "included)"}},
        {{"Follows on", {{0, 0}}, "1 sample" + notStored},
         {"First follows on", {{0, 0}, {1, 2}}, "2 samples" + notStored + "; 2 sample numbers never arrived (refused "
                                                                          "or filtered calls included)"}},
    };
    const auto announce = [](std::vector<uint8_t>& records, const char* name) {
        CMadeUpProgram::Telemetry_Info(records, name);
        CMadeUpProgram::Counter(records, 0, "value");
        CMadeUpProgram::Counter(records, 1, "other");
    };
    for (const std::vector<sCase>& cases : pairs)
    {
        CNetProvider::sSettings settings = sRig::Settings();
        // The two programs' shares, with two more programs of their sender, are less than a stream each; alone, more.
        settings.heldBytes = 10 * One_Stream_Held(1);
        ASSERT_GT(settings.heldBytes, 0u);
        sRig rig(settings);
        std::vector<std::unique_ptr<CMadeUpProgram>> programs;
        ASSERT_NO_FATAL_FAILURE(Greeted(rig, static_cast<uint32_t>(cases.size()), programs));
        std::vector<std::unique_ptr<CMadeUpProgram>> others;
        ASSERT_NO_FATAL_FAILURE(Greeted(rig, 2, others, 7200));
        for (size_t i = 0; i < cases.size(); i++)
        {
            // Its channel and counters, twice refused; the values it logged meanwhile never left it.
            std::vector<uint8_t> announced;
            announce(announced, cases[i].name);
            for (int ask = 0; ask < 2; ask++)
            {
                ASSERT_TRUE(programs[i]->Send(1, announced));
                EXPECT_EQ(programs[i]->Last_Result(), 0u) << cases[i].name;
                rig.provider->Wait_Queue_Idle();
            }
        }
        ASSERT_GE(rig.provider->Get_Counters().noMemoryPrograms, cases.size());
        const uint64_t held = rig.Held();
        for (auto& other : others)
        {
            other->Bye();
        }
        ASSERT_TRUE(Wait_For([&] { return rig.Held() < held; }, DEADLINE_MS)) << rig.Held();
        for (size_t i = 0; i < cases.size(); i++)
        {
            const sCase& c = cases[i];
            std::vector<uint8_t> records;
            announce(records, c.name);
            for (const auto& value : c.values)
            {
                CMadeUpProgram::Value(records, value.first, value.second);
            }
            ASSERT_TRUE(programs[i]->Send(1, records));
            EXPECT_EQ(programs[i]->Last_Result(), 1u) << c.name;
            programs[i]->Bye();
            CStoragesCore::sStream stream;
            EXPECT_TRUE(Wait_For(
                [&] {
                    stream = rig.core.Find(c.name);
                    return stream.reader && CStoragesCore::Description(stream.reader) == c.told;
                },
                DEADLINE_MS))
                << (stream.reader ? CStoragesCore::Description(stream.reader) : std::string("not listed"));
            char text[128] = {};
            Tz::stStorageDescription description{0, text, sizeof(text)};
            ASSERT_TRUE(stream.reader && stream.reader->Get_Description(&description) == Tz::eOk) << c.name;
            EXPECT_EQ(description.dwLevel, 2u) << c.name << ": the colour of a loss";
        }
    }
}

// While the disk refuses a stream's records (here its files may grow no further, as on a full disk), the server
// acknowledges none of them: the program keeps what it logs, its own bounds refusing (and counting) calls past them,
// rather than be told kept what only the server's memory holds, and the server loses none for want of memory. Once the
// files take records again, every record a call took is stored, and the stream counts none as lost.
TEST(HeldMemory, WhileTheDiskRefusesRecordsNoneIsAcknowledgedAndTheProgramKeepsThem)
{
    for (const bool trace : {true, false})
    {
        SCOPED_TRACE(trace ? "trace" : "telemetry");
        sRig rig;
        IK3_Client* client = ProviderTest::Network_Client(rig.Port());
        ASSERT_NE(client, nullptr);
        const char* name = trace ? "Calls" : "Values";
        IK3_Trace* calls = trace ? K3_Create_Trace(client, name, nullptr) : nullptr;
        IK3_Telemetry* values = trace ? nullptr : K3_Create_Telemetry(client, name, nullptr);
        ASSERT_TRUE(calls || values);
        uint16_t counter = 0;
        if (values)
        {
            ASSERT_TRUE(values->Create("Depth", 0, 0, 1000, 900, 1, &counter));
        }
        uint64_t taken = 0;
        auto log = [&](int i) {
            const bool took = calls ? K3_TRACE_INFO(calls, nullptr, "call %d of a program whose disk is full", i)
                                    : values->Add(counter, i);
            taken += took ? 1 : 0;
        };
        for (int i = 0; i < 10; i++)
        {
            log(i);
        }
        CStoragesCore::sStream stream;
        ASSERT_TRUE(Wait_For(
            [&] { return (stream = rig.core.Find(name)).reader && Stored(stream.reader) == taken; }, DEADLINE_MS));

        CFileSizeLimit full;
        ASSERT_TRUE(full.Set(Largest_File(stream.reader)));
        // Several megabytes: far more than the storage's buffers hold.
        for (int i = 0; i < 100000; i++)
        {
            log(i);
        }
        EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().writeOutWaits > 0; }, DEADLINE_MS));
        const uint64_t stored = Stored(stream.reader);
        full.Lift();
        std::printf("%s: %llu taken, %llu held in the server's memory while the disk was full\n", name,
                    static_cast<unsigned long long>(taken), static_cast<unsigned long long>(stored));

        EXPECT_TRUE(Wait_For([&] { return Stored(stream.reader) + Losses(client) >= taken; }, DEADLINE_MS))
            << CStoragesCore::Description(stream.reader);
        if (calls)
        {
            calls->Release();
        }
        if (values)
        {
            values->Release();
        }
        const uint64_t told = Losses(client);
        client->Release();
        EXPECT_EQ(Stored(stream.reader), taken) << CStoragesCore::Description(stream.reader);
        EXPECT_EQ(told, 0u);
        EXPECT_EQ(Lost(stream.reader), 0u) << CStoragesCore::Description(stream.reader);
        EXPECT_GT(rig.provider->Get_Counters().longestWriteOutWaitMs, 0u);
    }
}

// What one program's live streams hold is bounded by its share of what the live streams may hold, and what quiet
// streams hold is given back where it can be read again from their files: a program that describes all a stream may on
// every channel it opens (one as made up), or several such programs that then fall silent as crashed ones do, never
// shut out a real program, whose every call is stored.
TEST(HeldMemory, ARealProgramIsStoredBesideProgramsAtTheirShare)
{
    struct sCase
    {
        const char* what;
        uint32_t programs;
        uint32_t channels;
        bool silent;        // the real program comes once the made-up ones have been silent a while
    };
    const sCase cases[] = {
        {"one program with 8 channels", 1, 8, false},
        {"as many programs as fill the bound, silent since", CStreamFeed::PROGRAM_SHARES + 1, 1, true},
    };
    constexpr uint64_t BOUND = 4 << 20;
    constexpr uint32_t SITE_BYTES = 4096;
    constexpr uint32_t SITES_A_WINDOW = 12;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.heldBytes = BOUND;
        // A stream may describe as much as a program's share.
        settings.streamBounds.describingBytes = BOUND / CStreamFeed::PROGRAM_SHARES;
        sRig rig(settings);
        const uint32_t sites = static_cast<uint32_t>(settings.streamBounds.describingBytes / SITE_BYTES) - 1;
        // Each channel from a K3 client of its own (a port of its own), as a program may have: the server's answers to
        // one client's refused windows come a second apart. Each describes its sites until its first window refused
        // (its descriptions past a bound, or its stream refused): no later window of it would be taken.
        std::vector<std::unique_ptr<CMadeUpProgram>> madeUp;
        for (uint32_t p = 0; p < c.programs; p++)
        {
            for (uint32_t channel = 0; channel < c.channels; channel++)
            {
                madeUp.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), 8000 + p, 1));
                CMadeUpProgram& program = *madeUp.back();
                ASSERT_TRUE(program.Greet());
                std::vector<uint8_t> records;
                const std::string name = "Made up " + std::to_string(p) + "." + std::to_string(channel);
                CMadeUpProgram::Trace_Info(records, name.c_str());
                bool refused = false;
                for (uint32_t site = 0; site < sites && !refused; site++)
                {
                    CMadeUpProgram::Call_Site(records, static_cast<uint16_t>(site), SITE_BYTES);
                    CMadeUpProgram::Call(records, static_cast<uint16_t>(site), site + 1);
                    if ((site + 1) % SITES_A_WINDOW == 0 || site + 1 == sites)
                    {
                        ASSERT_TRUE(program.Send(0, records));
                        records.clear();
                        refused = program.Last_Result() == 0;
                    }
                }
            }
        }
        rig.provider->Wait_Queue_Idle();
        std::printf("%s: the made-up programs' streams hold %llu bytes\n", c.what,
                    static_cast<unsigned long long>(rig.Held()));
        if (c.programs == 1)
        {
            EXPECT_LE(rig.Held(), BOUND / CStreamFeed::PROGRAM_SHARES + BOUND / 8) << "a program holds its share";
        }
        if (c.silent)
        {
            // They end without a bye: nothing more comes from them, and their quiet streams give back what they can
            // read again from their files, so that a program finds room.
            EXPECT_TRUE(Wait_For([&] { return rig.Held() <= BOUND - BOUND / CStreamFeed::PROGRAM_SHARES; },
                                 DEADLINE_MS))
                << rig.Held();
        }

        ASSERT_NO_FATAL_FAILURE(Expect_Real_Program_Whole(rig, 1000, false));
    }
}

namespace
{
// Describes on the program's channel all it may: call sites of 4 KB (trace) or counters with long names (telemetry),
// a window at a time, until a window is refused (its descriptions past what the server lets it hold). Answers the
// number of the next call or value.
uint32_t Describe_All(CMadeUpProgram& program, const std::string& name, bool telemetry)
{
    constexpr uint32_t WINDOWS = 2000;
    constexpr uint32_t AT_ONCE = 12;
    std::vector<uint8_t> records;
    if (telemetry)
    {
        CMadeUpProgram::Telemetry_Info(records, name.c_str());
    }
    else
    {
        CMadeUpProgram::Trace_Info(records, name.c_str());
    }
    uint32_t next = 1;
    for (uint32_t window = 0; window < WINDOWS; window++)
    {
        for (uint32_t i = 0; i < AT_ONCE; i++, next++)
        {
            const auto id = static_cast<uint16_t>(next);
            if (telemetry)
            {
                CMadeUpProgram::Counter(records, id, std::string(120, 'n') + std::to_string(id));
                CMadeUpProgram::Value(records, id, 0);
            }
            else
            {
                CMadeUpProgram::Call_Site(records, id, 4096);
                CMadeUpProgram::Call(records, id, next);
            }
        }
        if (!program.Send(0, records) || program.Last_Result() == 0)
        {
            break;
        }
        records.clear();
    }
    return next;
}
} // namespace

// One sender greets as many made-up programs (process ids of its choosing, each channel from a port of its own), each
// describing on every channel all it may: together they hold one sender's share, however many names it gives itself,
// and a real program that comes after them from the same address is stored whole, the made-up ones silent since or
// kept busy at their share (a call or value every 300 ms on each channel, so that their streams never go quiet).
TEST(HeldMemory, ARealProgramIsStoredWholeBesideMadeUpProgramsOfOneSender)
{
    struct sCase
    {
        const char* what;
        uint32_t programs;
        uint32_t channels;
        bool telemetry;
        bool busy;
    };
    const sCase cases[] = {
        {"two made-up programs with 4 telemetry channels at the bound", 2, 4, true, false},
        {"sixteen made-up programs at the bound", 16, 1, false, false},
        {"three made-up programs with 6 channels kept busy at their share", 3, 6, false, true},
    };
    constexpr uint64_t BOUND = 4 << 20;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CNetProvider::sSettings settings = sRig::Settings();
        settings.heldBytes = BOUND;
        // A stream may describe as much as the whole bound: only the shares bound the made-up programs.
        settings.streamBounds.describingBytes = BOUND;
        settings.streamBounds.nameBytes = BOUND;
        sRig rig(settings);
        struct sMadeUp
        {
            std::unique_ptr<CMadeUpProgram> program;
            uint32_t next = 0;
        };
        std::vector<sMadeUp> madeUp;
        for (uint32_t p = 0; p < c.programs; p++)
        {
            for (uint32_t channel = 0; channel < c.channels; channel++)
            {
                sMadeUp one;
                one.program = std::make_unique<CMadeUpProgram>(rig.Port(), 8000 + p, 1);
                ASSERT_TRUE(one.program->Greet());
                one.next = Describe_All(*one.program,
                                        "Made up " + std::to_string(p) + "." + std::to_string(channel), c.telemetry);
                madeUp.push_back(std::move(one));
            }
        }
        rig.provider->Wait_Queue_Idle();
        std::printf("%s: the made-up programs' streams hold %llu bytes\n", c.what,
                    static_cast<unsigned long long>(rig.Held()));
        // About one share, whatever it names itself: programs that came before the shares shrank keep what they took
        // then (more of it the later the storages count what they hold, on a busy machine), never past twice the
        // bound.
        EXPECT_LE(rig.Held(), 2 * BOUND) << "one sender claims about one share, whatever it names itself";

        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        std::thread busy;
        if (c.busy)
        {
            busy = std::thread([&] {
                std::unique_lock<std::mutex> lock(mutex);
                while (!stop)
                {
                    lock.unlock();
                    for (sMadeUp& one : madeUp)
                    {
                        std::vector<uint8_t> records;
                        CMadeUpProgram::Call(records, 1, one.next++);
                        one.program->Send(0, records);
                    }
                    lock.lock();
                    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return stop; });
                }
            });
        }

        ASSERT_NO_FATAL_FAILURE(Expect_Real_Program_Whole(rig, 400, true));
        if (busy.joinable())
        {
            {
                std::lock_guard<std::mutex> guard(mutex);
                stop = true;
            }
            changed.notify_all();
            busy.join();
        }
        // What the made-up programs took is their sender's share, and what newcomers took of theirs beside it.
        EXPECT_LE(rig.Held(), BOUND * sK3Held::OVERSHOOT);
    }
}

namespace
{
// A real program that only pings, the server's one client; null when it did not get in.
IK3_Client* Idle_Real_Program(sRig& rig)
{
    IK3_Client* client = ProviderTest::Network_Client(rig.Port());
    if (client && !Wait_For([&] { return rig.provider->Get_Counters().clients == 1; }, DEADLINE_MS))
    {
        ADD_FAILURE() << "the real program did not get in";
        client->Release();
        return nullptr;
    }
    return client;
}

// The real program was kept: its calls are stored, and it was never made to start over. Releases it.
void Expect_Real_Program_Kept(sRig& rig, IK3_Client* client)
{
    IK3_Trace* channel = K3_Create_Trace(client, "Alive", nullptr);
    EXPECT_NE(channel, nullptr);
    if (channel)
    {
        EXPECT_TRUE(K3_TRACE_INFO(channel, nullptr, "still here"));
        CStoragesCore::sStream stream;
        EXPECT_TRUE(Wait_For(
            [&] { return (stream = rig.core.Find("Alive")).reader && Stored(stream.reader) == 1; }, DEADLINE_MS));
        EXPECT_EQ(Resets(client), 0u);
        channel->Release();
    }
    client->Release();
}
} // namespace

// Made-up programs by the thousand, from one address: each greets, sends a malformed datagram and a request for a
// window it never sent, and is never heard of again (no bye). What each leaves (its client, its tables, its
// program's history) is given back within the linger time, wave after wave, long before such a client would be taken
// for gone, so that what they cost levels however many come.
TEST(HeldMemory, MadeUpProgramsThatSendNothingValidAreForgottenWithinTheLinger)
{
    constexpr uint32_t WAVES = 6;
    constexpr uint32_t PER_WAVE = 500;
    CNetProvider::sSettings settings = sRig::Settings();
    settings.streamLingerMs = 1000;
    settings.goneMs = 10 * 60 * 1000;
    sRig rig(settings);
    // A real program beside them, idle but alive (it pings): it is kept.
    IK3_Client* client = Idle_Real_Program(rig);
    ASSERT_NE(client, nullptr);
    const CNetProvider::sCounters before = rig.provider->Get_Counters();
    uint32_t pid = 20000;
    for (uint32_t wave = 0; wave < WAVES; wave++)
    {
        for (uint32_t p = 0; p < PER_WAVE; p++)
        {
            CMadeUpProgram program(rig.Port(), pid++, wave + 1);
            ASSERT_TRUE(program.Greet());
            program.Post_Malformed();
            program.Post_Lacking_Window();
        }
        ASSERT_TRUE(Wait_For(
            [&] {
                const CNetProvider::sCounters now = rig.provider->Get_Counters();
                return now.clients == before.clients && now.histories <= before.histories &&
                       now.historyBytes <= before.historyBytes && now.heldBytes == before.heldBytes;
            },
            DEADLINE_MS))
            << "wave " << wave << ": " << rig.provider->Get_Counters().clients << " clients, "
            << rig.provider->Get_Counters().histories << " histories of " << rig.provider->Get_Counters().historyBytes
            << " bytes, held " << rig.Held() << "; before " << before.clients << ", " << before.histories << ", "
            << before.historyBytes << ", " << before.heldBytes;
    }
    const CNetProvider::sCounters after = rig.provider->Get_Counters();
    std::printf("%llu made-up programs forgotten, %llu malformed datagrams; %llu clients, %llu histories (%llu "
                "bytes) kept\n",
                static_cast<unsigned long long>(after.unproven), static_cast<unsigned long long>(after.malformed),
                static_cast<unsigned long long>(after.clients), static_cast<unsigned long long>(after.histories),
                static_cast<unsigned long long>(after.historyBytes));
    // Those whose port the system gave to a later one went as that one greeted.
    EXPECT_EQ(after.unproven + after.replaced, uint64_t{WAVES} * PER_WAVE);
    EXPECT_EQ(after.expired, 0u) << "none waited to be taken for gone";
    EXPECT_GE(after.malformed, uint64_t{WAVES} * PER_WAVE);
    Expect_Real_Program_Kept(rig, client);
}

// Made-up programs that copy one process id and start, from one address, each opening a telemetry stream and never
// heard of again: their streams give their places to the later ones (or are refused), and a client left without a
// stream is forgotten within the linger time like one that never opened any, rather than kept until taken for gone.
TEST(HeldMemory, MadeUpProgramsWhoseStreamsGaveTheirPlacesAwayAreForgottenWithinTheLinger)
{
    constexpr uint32_t PLACES = 8;
    constexpr uint32_t WAVES = 6;
    CNetProvider::sSettings settings = sRig::Settings();
    settings.streamLingerMs = 200;
    settings.maxStreamsPerSource = PLACES;
    settings.goneMs = 10 * 60 * 1000;
    sRig rig(settings);
    // A real program beside them, idle but alive (it pings): it is kept.
    IK3_Client* client = Idle_Real_Program(rig);
    ASSERT_NE(client, nullptr);
    // Wave after wave, each program's stream takes the place of one of the last wave's, silent past the linger time.
    // Each keeps its port: no later one greets from it and replaces it.
    std::vector<std::unique_ptr<CMadeUpProgram>> programs;
    for (uint32_t wave = 0; wave < WAVES; wave++)
    {
        for (uint32_t p = 0; p < PLACES; p++)
        {
            const std::string name = "Copied " + std::to_string(wave * PLACES + p);
            programs.push_back(std::make_unique<CMadeUpProgram>(rig.Port(), 31337, 1));
            ASSERT_TRUE(programs.back()->Greet());
            std::vector<uint8_t> records;
            CMadeUpProgram::Telemetry_Info(records, name.c_str());
            ASSERT_TRUE(programs.back()->Send(0, records));
            ASSERT_TRUE(Wait_For([&] { return rig.core.Find(name.c_str()).reader; }, DEADLINE_MS))
                << name << " got no stream";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.streamLingerMs + 100));
    }
    // The made-up clients still holding a place are kept; every other one is forgotten.
    EXPECT_TRUE(Wait_For([&] { return rig.provider->Get_Counters().clients <= 1 + PLACES; }, DEADLINE_MS))
        << rig.provider->Get_Counters().clients << " clients kept";
    const CNetProvider::sCounters after = rig.provider->Get_Counters();
    EXPECT_EQ(after.expired + after.replaced, 0u) << "none waited to be taken for gone, nor was replaced";
    Expect_Real_Program_Kept(rig, client);
}

// A real program whose call sites pass what its stream holds of their descriptions, calling them all round after round:
// its windows mix calls of sites within the bound and past it. The calls past it are refused, and the windows that
// hold them are not acknowledged; every call of a site within the bound that a call took is stored all the same, and
// the program tells nothing stored as lost: its exit line counts the refused windows' calls as ones that may have been
// stored, and discards nothing.
TEST(HeldMemory, CallsWithinAStreamsBoundAreStoredBesideCallsPastItInTheirWindows)
{
    constexpr uint32_t SITES = 100;
    constexpr int ROUNDS = 6;
    CNetProvider::sSettings settings = sRig::Settings();
    // About 30 of the sites' descriptions of some 2 KB.
    settings.streamBounds.describingBytes = 64 * 1024;
    sRig rig(settings);
    IK3_Client* client = ProviderTest::Network_Client(rig.Port());
    ASSERT_NE(client, nullptr);
    IK3_Trace* channel = K3_Create_Trace(client, "Sites", nullptr);
    ASSERT_NE(channel, nullptr);
    std::vector<std::string> formats;
    for (uint32_t site = 0; site < SITES; site++)
    {
        formats.push_back("site %u round %d " + std::string(1000, 'x'));
    }
    std::vector<std::vector<bool>> taken(ROUNDS, std::vector<bool>(SITES));
    uint64_t calls = 0;
    // The program has its stream: a window of it was confirmed (a refused window before any tells it nothing of its
    // stream, which the server may have refused, and costs it what it queued).
    const auto call = [&](int round, uint32_t site) {
        taken[round][site] = channel->Trace(0, EK3TRACE_LEVEL_INFO, nullptr, static_cast<uint16_t>(site), __FILE__,
                                            __FUNCTION__, formats[site].c_str(), site, round) != 0;
        calls += taken[round][site] ? 1 : 0;
    };
    call(0, 0);
    CStoragesCore::sStream stream;
    ASSERT_TRUE(Wait_For([&] { return (stream = rig.core.Find("Sites")).reader && Stored(stream.reader) == 1; },
                         DEADLINE_MS));
    for (int round = 0; round < ROUNDS; round++)
    {
        for (uint32_t site = round == 0 ? 1 : 0; site < SITES; site++)
        {
            call(round, site);
        }
    }
    channel->Release();
    // Every call taken is stored, or counted by the program, once its windows are answered.
    EXPECT_TRUE(Wait_For([&] { return Stored(stream.reader) + Losses(client) >= calls; }, DEADLINE_MS))
        << CStoragesCore::Description(stream.reader) << ", " << Losses(client) << " counted of " << calls;
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    K3_Get_Losses(client, &losses);
    CCaptureStdout error(2);
    client->Release();
    const std::string told = error.Finish();
    // A refused window's records within the bound are stored all the same, and may still be on their way to the
    // storage once the program counted the window: they are all there once the queue to the storages is idle.
    rig.provider->Wait_Queue_Idle();

    std::vector<std::vector<bool>> stored(ROUNDS, std::vector<bool>(SITES));
    void* out = nullptr;
    ASSERT_EQ(stream.reader->Query_Interface(Tz::eTraceReader, out), Tz::eOk);
    auto* traces = static_cast<Tz::ITraceReader*>(out);
    uint64_t count = 0;
    ASSERT_EQ(traces->Get_Count(&count), Tz::eOk);
    std::vector<char> text(16384);
    for (uint64_t i = 0; i < count; i++)
    {
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        unsigned site = 0;
        int round = 0;
        ASSERT_EQ(traces->Get_Trace(i, &record, 1), Tz::eOk);
        ASSERT_EQ(std::sscanf(text.data(), "site %u round %d", &site, &round), 2) << i;
        ASSERT_LT(site, SITES);
        ASSERT_LT(round, ROUNDS);
        EXPECT_FALSE(stored[round][site]) << "stored once";
        stored[round][site] = true;
    }
    traces->Release();
    // The sites within the bound: those of which a call was stored.
    uint32_t within = 0;
    uint64_t lost = 0;
    for (uint32_t site = 0; site < SITES; site++)
    {
        bool held = false;
        for (int round = 0; round < ROUNDS; round++)
        {
            held = held || stored[round][site];
        }
        within += held ? 1 : 0;
        for (int round = 0; round < ROUNDS && held; round++)
        {
            lost += taken[round][site] && !stored[round][site] ? 1 : 0;
        }
    }
    std::printf("%u of %u sites within the bound, %llu calls taken, %llu stored, %u may have been stored, %u "
                "discarded; %s\n",
                within, SITES, static_cast<unsigned long long>(calls), static_cast<unsigned long long>(count),
                losses.uMaybe_Stored, losses.uDiscarded, CStoragesCore::Description(stream.reader).c_str());
    EXPECT_GT(within, 10u);
    EXPECT_LT(within, SITES / 2);
    EXPECT_EQ(lost, 0u) << "every call taken of a site within the bound is stored";
    EXPECT_GT(Refused(stream.reader), 0u) << CStoragesCore::Description(stream.reader);
    EXPECT_EQ(losses.uDiscarded + losses.uExit_Left + losses.uDropped, 0u);
    EXPECT_LE(calls, count + losses.uMaybe_Stored) << "what was not stored, the program counts as perhaps stored";
    EXPECT_LE(losses.uMaybe_Stored, calls);
    EXPECT_NE(told.find("K3: every record taken was delivered or may have been stored: " +
                        std::to_string(losses.uMaybe_Stored) + " may have been stored (sent, never confirmed)"),
              std::string::npos)
        << told;
}

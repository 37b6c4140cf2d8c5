// The telemetry channel on real sinks: records written to a ".k3d" file and read back from it, and records carried
// over the network protocol to the test server end, which also sends the enable and stop commands back.
#include "K3.h"
#include "K3ServerEnd.h"
#include "TPacket.h"
#include "Support/K3File/K3dReader.h"
#include "TelemetryRecords.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace TelemetryRecords;

namespace
{

namespace fs = std::filesystem;

// Checks a connection's record stream: the info and UTC offset first, every value after its counter's description,
// each counter's values in sequence order from 0 with the values the test added (sample n of counter c is c*1000+n).
// Answers the number of values per counter.
std::vector<int> Check_Stream(const std::vector<sRecord>& records, size_t counters)
{
    // next holds, for each counter, the sequence number its next value must carry; since every
    // checked value raises it by one, it is also the count returned, so 300 values of counter 2
    // leave next[2] at 300.
    std::vector<int>  next(counters, 0);
    std::vector<bool> described(counters, false);
    EXPECT_LE(2u, records.size());
    // With fewer than two records the leading info and UTC offset cannot both be checked, so the
    // zero counts go back, and a caller that compares them with its sample count fails as well.
    if (records.size() < 2)
    {
        return next;
    }
    EXPECT_EQ(INFO, records[0].uSubtype);
    EXPECT_EQ(UTC_OFFSET, records[1].uSubtype);
    // Records after the first two that are neither descriptions nor values, such as a closing
    // record, are passed over rather than failed.
    for (size_t index = 2; index < records.size(); ++index)
    {
        const sRecord& record = records[index];
        if (record.uSubtype != DESCRIPTION && record.uSubtype != VALUE)
        {
            continue;
        }
        const uint16_t id = Id(record);
        // An id at or past the counter count would index beyond next and described, so it is
        // reported and skipped.
        if (id >= counters)
        {
            ADD_FAILURE() << "unknown counter " << id;
            continue;
        }
        if (record.uSubtype == DESCRIPTION)
        {
            // A second description of the same counter in one stream fails here.
            EXPECT_FALSE(described[id]) << "one description per connection";
            described[id] = true;
            continue;
        }
        EXPECT_TRUE(described[id]) << "value of counter " << id << " before its description";
        // Worked case: the third value of counter 1 finds next[1] at 2, so it must carry sequence
        // 2 and the value 1 * 1000 + 2 = 1002.
        EXPECT_EQ(next[id], Sequence(record));
        EXPECT_EQ(id * 1000.0 + next[id], Value(record));
        ++next[id];
    }
    return next;
}

} // namespace

TEST(TelemetryEndToEnd, FileSinkKeepsEveryRecordReadable)
{
    constexpr int SAMPLES = 300;
    CTempFolder  folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + folder.Path() + "/\"";
    IK3_Client*       client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Telemetry* channel = K3_Create_Telemetry(client, "Disk", nullptr);
    ASSERT_NE(nullptr, channel);
    // The third name is UTF-8 with one non-ASCII character; the stored description is compared
    // further down with the UTF-16 form of the same name.
    const char* names[] = {"reads", "writes", "temp\xC3\xA9rature"};
    for (uint16_t counter = 0; counter < 3; ++counter)
    {
        uint16_t id = 0;
        // Ids are handed out 0, 1, 2 in creation order, which lets the adds below use the loop
        // index as the id.
        ASSERT_TRUE(channel->Create(names[counter], 0, 0, 1e6, 1e6, 1, &id));
        ASSERT_EQ(counter, id);
    }
    for (int sample = 0; sample < SAMPLES; ++sample)
    {
        for (uint16_t counter = 0; counter < 3; ++counter)
        {
            // Each value follows the scheme Check_Stream expects: sample 5 of counter 2 is 2005.
            ASSERT_TRUE(channel->Add(counter, counter * 1000.0 + sample));
        }
    }
    // Both are released before the folder is read, so the file holds everything, including the
    // closing record the channel's release writes.
    channel->Release();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    // No roll option is given, so the whole run lands in one file.
    ASSERT_EQ(1u, files.size());
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();

    std::vector<sRecord> records;
    for (const K3Test::sK3dRecord& record : reader.Channel_Records(0))
    {
        // Every record of channel 0 must have type 2, the same type that Header(2, ...) builds for
        // the commands in the network tests.
        ASSERT_EQ(2u, record.type);
        records.push_back(sRecord{record.subtype,
                                  std::vector<uint8_t>(reader.Bytes().begin() + static_cast<long>(record.offset),
                                                       reader.Bytes().begin() +
                                                           static_cast<long>(record.offset + record.size))});
    }
    // Three counters with SAMPLES values each, every one in sequence and after its description.
    EXPECT_EQ(std::vector<int>(3, SAMPLES), Check_Stream(records, 3));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(CLOSE, records.back().uSubtype) << "the released channel closed its stream";
    const std::u16string wide[] = {u"reads", u"writes", u"temp\u00E9rature"};
    size_t               descriptions = 0;
    for (const sRecord& record : records)
    {
        if (record.uSubtype == DESCRIPTION)
        {
            ++descriptions;
            ASSERT_LT(Id(record), 3u);
            EXPECT_EQ(wide[Id(record)], Description_Name(record));
        }
    }
    EXPECT_EQ(3u, descriptions);
}

TEST(TelemetryEndToEnd, EveryRolledFileStartsTheChannelAfresh)
{
    constexpr uint16_t COUNTERS = 3;
    CTempFolder       folder;
    ASSERT_FALSE(folder.Path().empty());
    // A 1 MiB roll size against about 2.5 MiB of value frames forces at least two rolls.
    const std::string options = "/K3.Sink=FileBin /K3.Roll=1mb \"/K3.Dir=" + folder.Path() + "/\"";
    IK3_Client*       client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Telemetry* channel = K3_Create_Telemetry(client, "Rolled", nullptr);
    ASSERT_NE(nullptr, channel);
    for (uint16_t counter = 0; counter < COUNTERS; ++counter)
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(("c" + std::to_string(counter)).c_str(), 0, 0, 1, 1, 1, &id));
    }
    // About 2.5 MiB of value frames: at least two rolls. A sample the sink has no room for is lost, not waited for,
    // so the test gives the writer time whenever the pool is full.
    int        accepted = 0;
    // The deadline bounds the loop if adds keep being refused; the assertion after it then reports
    // the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int sample = 0; accepted < 100000 && std::chrono::steady_clock::now() < deadline; ++sample)
    {
        // A refused add still moves sample on, so only accepted adds count towards the 100000.
        if (channel->Add(static_cast<uint16_t>(sample % COUNTERS), sample))
        {
            // After a roll the channel's frames follow it into the new file only once its connection thread has
            // sent the info record there; short pauses give that thread its turn on a loaded machine.
            if (++accepted % 1000 == 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(100000, accepted);
    channel->Release();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    // Two or more files prove that a roll happened.
    ASSERT_LE(2u, files.size());
    // Starting at -1 lets a counter's first sequence, 0, pass the strict rise check.
    std::vector<int> last(COUNTERS, -1);
    size_t           values = 0;
    int              files_written = 0;
    for (const std::string& file : files)
    {
        SCOPED_TRACE(file);
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file)) << reader.Error();
        // The described flags restart with each file, because each file must describe a counter
        // again before any of its values.
        std::vector<bool>    described(COUNTERS, false);
        std::vector<uint32_t> subtypes;
        for (const K3Test::sK3dRecord& record : reader.Channel_Records(0))
        {
            subtypes.push_back(record.subtype);
            if (record.subtype != DESCRIPTION && record.subtype != VALUE)
            {
                continue;
            }
            const std::vector<uint8_t> bytes(reader.Bytes().begin() + static_cast<long>(record.offset),
                                             reader.Bytes().begin() + static_cast<long>(record.offset + record.size));
            // The counter id sits at byte 4 of a description or value record, and the sequence at
            // byte 6, both as 16-bit numbers.
            const uint16_t id = Read<uint16_t>(bytes, 4);
            ASSERT_LT(id, COUNTERS);
            if (record.subtype == DESCRIPTION)
            {
                described[id] = true;
                continue;
            }
            ASSERT_TRUE(described[id]) << "a value before its counter's description in this file";
            // Sequences are 16 bits wide; 100000 values over three counters give about 33334 each,
            // below 65536, so no wrap can upset the rising check.
            const int sequence = Read<uint16_t>(bytes, 6);
            // A strict rise across files allows gaps but forbids a value stored twice or out of
            // order.
            EXPECT_LT(last[id], sequence) << "sequences rise across files";
            last[id] = sequence;
            ++values;
        }
        // A roll just before the end may leave a file that the channel never wrote to.
        if (subtypes.empty())
        {
            continue;
        }
        ++files_written;
        // Any file the channel wrote to must open with the channel's info and UTC offset records,
        // as a fresh stream does.
        ASSERT_LE(2u, subtypes.size());
        EXPECT_EQ(INFO, subtypes[0]);
        EXPECT_EQ(UTC_OFFSET, subtypes[1]);
    }
    EXPECT_LE(2, files_written);
    // Together with the strict rise, an equal total means every accepted value was stored exactly
    // once.
    EXPECT_EQ(static_cast<size_t>(accepted), values);
}

TEST(TelemetryEndToEnd, NetworkSinkDeliversRecordsAndObeysTheServersCommands)
{
    constexpr int SAMPLES = 200;
    CK3ServerEnd  server;
    ASSERT_TRUE(server.Start());
    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(server.Get_Port());
    IK3_Client*       client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);

    // The enable callback can run on a thread other than the test's, so its calls are collected
    // under the mutex and read back under the same lock.
    struct sSeen
    {
        std::mutex                                 cMutex;
        std::vector<std::pair<uint16_t, uint16_t>> cEnables;
    } seen;
    stTelemetry_Conf conf{};
    conf.pContext = &seen;
    conf.pEnable = [](void* context, uint16_t id, uint16_t on) {
        auto*                       self = static_cast<sSeen*>(context);
        std::lock_guard<std::mutex> guard(self->cMutex);
        self->cEnables.emplace_back(id, on);
    };
    IK3_Telemetry* channel = K3_Create_Telemetry(client, "Net", &conf);
    ASSERT_NE(nullptr, channel);
    for (uint16_t counter = 0; counter < 2; ++counter)
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(counter ? "b" : "a", 0, 0, 1e6, 1e6, 1, &id));
    }
    for (int sample = 0; sample < SAMPLES; ++sample)
    {
        for (uint16_t counter = 0; counter < 2; ++counter)
        {
            ASSERT_TRUE(channel->Add(counter, counter * 1000.0 + sample));
        }
    }

    // Each call splits channel 0's whole stream anew; with several connections, the last one that
    // carries the channel wins.
    auto records = [&server] {
        std::vector<sRecord> result;
        for (const CK3ServerEnd::sClient& peer : server.Get_Clients())
        {
            for (const CK3ServerEnd::sConnection& connection : peer.connections)
            {
                auto stream = connection.channels.find(0);
                if (stream != connection.channels.end())
                {
                    std::string error;
                    result = Split(stream->second, &error);
                }
            }
        }
        return result;
    };
    auto values = [&records] {
        size_t count = 0;
        for (const sRecord& record : records())
        {
            count += record.uSubtype == VALUE ? 1 : 0;
        }
        return count;
    };
    // Two counters of SAMPLES values each means 400 values before the stream is checked.
    ASSERT_TRUE(Wait_For([&] { return values() >= 2u * SAMPLES; }, 30000)) << values();
    EXPECT_EQ(std::vector<int>(2, SAMPLES), Check_Stream(records(), 2));

    // Commands ride on the server's answers, so the client keeps sending until each one has arrived.
    const uint32_t enable_header = Header(2, ENABLE, 8);
    // Eight bytes: the header, then a 16-bit counter id at byte 4 and a 16-bit on flag at byte 6,
    // left zero.
    std::vector<uint8_t> enable(8);
    memcpy(enable.data(), &enable_header, 4);
    enable[4] = 1; // counter 1, on = 0
    server.Queue_Channel_Command(0, enable, CK3ServerEnd::eCommandForm::Direct);
    // Values continue from SAMPLES; each poll adds one so the client keeps sending and picks up
    // the server's answer.
    int sample = SAMPLES;
    ASSERT_TRUE(Wait_For(
        [&] {
            channel->Add(0, sample++);
            return channel->Get_Enable(1) == 0;
        },
        30000));
    // Once the counter is switched off, its adds answer false.
    EXPECT_FALSE(channel->Add(1, 1.0));
    {
        std::lock_guard<std::mutex> guard(seen.cMutex);
        // The callback must have been called exactly once, for counter 1 switched off.
        EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}), seen.cEnables);
    }

    const uint32_t       stop_header = Header(2, STOP, 4);
    std::vector<uint8_t> stop(4);
    memcpy(stop.data(), &stop_header, 4);
    // The stop goes in the extension form while the enable went direct, so both command forms are
    // exercised.
    server.Queue_Channel_Command(0, stop, CK3ServerEnd::eCommandForm::Extension);
    // After the stop, even counter 0, still switched on, refuses its values.
    ASSERT_TRUE(Wait_For([&] { return !channel->Add(0, 0.0); }, 30000));
    ASSERT_TRUE(Wait_For(
        [&] {
            const std::vector<sRecord> all = records();
            return !all.empty() && all.back().uSubtype == CLOSE;
        },
        30000));
    // The stop leaves the channel's counters in place.
    EXPECT_EQ(2u, channel->Get_Count());

    channel->Release();
    client->Release();
    server.Stop();
}

TEST(TelemetryEndToEnd, NetworkReconnectionSendsInfoAndDescriptionsAgainBeforeValues)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(server.Get_Port());
    IK3_Client*       client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Telemetry* channel = K3_Create_Telemetry(client, "Again", nullptr);
    ASSERT_NE(nullptr, channel);
    for (uint16_t counter = 0; counter < 2; ++counter)
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(counter ? "b" : "a", 0, 0, 1, 1, 1, &id));
        // One value per counter makes the first connection's stream exactly six records.
        ASSERT_TRUE(channel->Add(id, 1.0));
    }

    auto connection_records = [&server](size_t index) {
        std::vector<sRecord> result;
        for (const CK3ServerEnd::sClient& peer : server.Get_Clients())
        {
            if (peer.connections.size() > index)
            {
                auto stream = peer.connections[index].channels.find(0);
                if (stream != peer.connections[index].channels.end())
                {
                    std::string error;
                    result = Split(stream->second, &error);
                }
            }
        }
        return result;
    };
    ASSERT_TRUE(Wait_For([&] { return connection_records(0).size() == 6; }, 30000)) << "info, UTC, 2 x (desc, value)";

    // The next ping (after a second of silence) is refused: the client resets and greets again.
    server.Refuse_Next(1);
    ASSERT_TRUE(Wait_For(
        [&] {
            std::vector<CK3ServerEnd::sClient> peers = server.Get_Clients();
            // A second connection of the first peer means the client reset and greeted again.
            return !peers.empty() && peers[0].connections.size() >= 2;
        },
        30000));
    int accepted = 0;
    // Each poll adds to both counters so the second connection keeps receiving values until four
    // of them are there.
    ASSERT_TRUE(Wait_For(
        [&] {
            accepted += channel->Add(0, 2.0) + channel->Add(1, 2.0);
            size_t values = 0;
            for (const sRecord& record : connection_records(1))
            {
                values += record.uSubtype == VALUE ? 1 : 0;
            }
            return values >= 4;
        },
        30000));

    const std::vector<sRecord> records = connection_records(1);
    ASSERT_LE(2u, records.size());
    EXPECT_EQ(INFO, records[0].uSubtype);
    EXPECT_EQ(UTC_OFFSET, records[1].uSubtype);
    std::vector<bool> described(2, false);
    for (const sRecord& record : records)
    {
        if (record.uSubtype == DESCRIPTION)
        {
            // at() throws for an id outside the two counters rather than writing past the vector.
            described.at(Id(record)) = true;
        }
        else if (record.uSubtype == VALUE)
        {
            EXPECT_TRUE(described.at(Id(record))) << "value of counter " << Id(record) << " before its description";
            // The first connection already carried sequence 0 of each counter, so values on the
            // second must come later in the sequence.
            EXPECT_LT(0u, Sequence(record)) << "sequences go on across connections";
        }
    }
    // Both counters must be described again on the new connection.
    EXPECT_EQ(std::vector<bool>(2, true), described);

    channel->Release();
    client->Release();
    server.Stop();
}

// A server that refuses a window for values of a counter it has no room for switches that counter off in the same
// answer; once it may have room again, the program takes the counter again (its description goes first, on), and
// its values are stored. A counter the server switched off otherwise (its user did) stays off.
TEST(TelemetryEndToEnd, ACounterSwitchedOffWithARefusedWindowIsTakenAgainAndOtherwiseStaysOff)
{
    CK3ServerEnd server;
    ASSERT_TRUE(server.Start());
    // Builds an enable record: the header, the counter id at byte 4 and the on flag at byte 6.
    const auto enable = [](uint16_t id, uint16_t on) {
        const uint32_t header = Header(2, ENABLE, 8);
        std::vector<uint8_t> record(8);
        memcpy(record.data(), &header, 4);
        memcpy(record.data() + 4, &id, 2);
        memcpy(record.data() + 6, &on, 2);
        return record;
    };
    // Armed: the next window request is refused, its answer switching counter 1 off.
    std::atomic<bool> refuse{false};
    // Leaves every answer alone except that to a window request while refuse is armed;
    // exchange(false) disarms it, so exactly one window is refused.
    server.Set_Answer_Override([&](const uint8_t* request, size_t) -> std::optional<std::vector<uint8_t>> {
        if ((K3Net::Read_U16(request + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK) != K3Net::eData_Window ||
            !refuse.exchange(false))
        {
            return std::nullopt;
        }
        // The chunk gets a four-byte head for channel 0 whose length, 12, matches the chunk's
        // final size once the eight-byte record follows it.
        std::vector<uint8_t> chunk(4);
        K3Net::Write_U32(chunk.data(), K3Net::Chunk_Head(0, 12));
        const std::vector<uint8_t> off = enable(1, 0);
        chunk.insert(chunk.end(), off.begin(), off.end());
        // The acknowledgment is sized for its fixed part plus the chunk, answers the request's id,
        // and is flagged as carrying channel data so the client reads the enable record out of it.
        CTPAcknowledgment ack(K3Net::ACK_SIZE + static_cast<uint32_t>(chunk.size()));
        ack.Set_Answer(K3Net::Read_U32(request + K3Net::OFFSET_ID), 0);
        EXPECT_TRUE(ack.Append(chunk.data(), static_cast<uint32_t>(chunk.size())));
        ack.Set_Flags(ack.Get_Flags() | K3Net::FLAG_CHANNEL_DATA);
        // Finalized with the client number taken from the request, so the answer goes back to the
        // client that asked.
        ack.Finalize(1, K3Net::Read_U16(request + K3Net::OFFSET_CLIENT));
        return std::vector<uint8_t>(ack.Get_Buffer(), ack.Get_Buffer() + ack.Get_Size());
    });
    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(server.Get_Port());
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Telemetry* channel = K3_Create_Telemetry(client, "Retaken", nullptr);
    ASSERT_NE(nullptr, channel);
    for (const char* name : {"a", "b", "c"})
    {
        uint16_t id = 0;
        ASSERT_TRUE(channel->Create(name, 0, 0, 1e6, 1e6, 1, &id));
    }
    double value = 0;
    // Each round adds one value to every counter; value rises each time, so no two added values
    // are equal.
    const auto add_all = [&] {
        for (uint16_t id = 0; id < 3; ++id)
        {
            channel->Add(id, value++);
        }
    };
    // Counter 2 switched off by its user, with an answer that confirms.
    server.Queue_Channel_Command(0, enable(2, 0), CK3ServerEnd::eCommandForm::Direct);
    ASSERT_TRUE(Wait_For(
        [&] {
            add_all();
            return channel->Get_Enable(2) == 0;
        },
        30000));
    // Counter 1 switched off with a refused window.
    refuse = true;
    ASSERT_TRUE(Wait_For(
        [&] {
            add_all();
            return channel->Get_Enable(1) == 0;
        },
        30000));
    // Switched off, counter 1 refuses values until it is taken again.
    EXPECT_FALSE(channel->Add(1, 1.0));
    // Adding keeps window requests going, which is when the client may find room again and switch
    // the counter back on.
    ASSERT_TRUE(Wait_For(
        [&] {
            add_all();
            return channel->Get_Enable(1) == 1;
        },
        30000))
        << "the counter is taken again";
    EXPECT_EQ(channel->Get_Enable(2), 0u) << "the counter its user switched off stays off";
    constexpr double LATER = 424242.0;
    ASSERT_TRUE(channel->Add(1, LATER));
    // The value reaches the server behind the counter's description, which says it is on.
    const auto stored_later = [&] {
        for (const CK3ServerEnd::sClient& peer : server.Get_Clients())
        {
            for (const CK3ServerEnd::sConnection& connection : peer.connections)
            {
                const auto stream = connection.channels.find(0);
                if (stream == connection.channels.end())
                {
                    continue;
                }
                std::string error;
                bool on = false;
                for (const sRecord& record : Split(stream->second, &error))
                {
                    if (record.uSubtype == DESCRIPTION && Id(record) == 1)
                    {
                        on = Read<uint16_t>(record.cBytes, 6) != 0;
                    }
                    if (record.uSubtype == VALUE && Id(record) == 1 && Value(record) == LATER)
                    {
                        return on;
                    }
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(Wait_For(
        [&] {
            // Adds to counter 0 keep the client sending until the value reaches the server.
            channel->Add(0, value++);
            return stored_later();
        },
        30000));
    channel->Release();
    client->Release();
    server.Stop();
}

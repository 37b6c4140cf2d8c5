// The queue between a provider and the storages, with a fake core and in-memory storages: what does not fit into
// its bound is counted, and the records that describe a stream are never among it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "FakeCore.h"
#include "K3LiveStream.h"
#include "K3Source.h"
#include "ProviderTestSupport.h"
#include "StreamFeed.h"
#include "Support/WaitFor.h"
#include "TraceRecords.h"

using ProviderTest::U32;

// While the storage takes nothing, batches beyond the bound lose their data records, counted as lost; their
// descriptions still go, however far beyond the bound they take the queue (here more than twice), so every data
// record that is stored has its description stored before it.
TEST(StreamFeed, BatchesBeyondTheBoundLoseTheirDataRecordsButNeverTheirDescriptions)
{
    constexpr uint16_t SITES = 400;
    constexpr uint32_t CALLS = 20;     // data records per site, in the batch with its description
    CFakeCore core;
    void* out = nullptr;
    core.Query_Interface(Tz::eCore, out);
    core.Set_Gate(false);
    CProviderLog log("Test/Feed");
    CStreamFeed feed(static_cast<Tz::ICore*>(out), 16 * 1024, &log);
    ASSERT_TRUE(feed.Start());
    Tz::stStreamInfo info{};
    info.sType = Tz::GUID_STREAM_TRACE;
    std::snprintf(info.pStreamName, sizeof(info.pStreamName), "Bound");
    auto* stream = new CK3LiveStream(CK3LiveStream::eKind::eTrace, 0, info, std::make_shared<sK3Liveness>(), nullptr);
    feed.Open(stream);
    CTraceRecords records;
    const tBytes head = CTraceRecords::Info("Bound", 0, 0, 10000000);
    EXPECT_TRUE(feed.Push(stream, head.data(), static_cast<uint32_t>(head.size()), 1, CStreamFeed::eFull::eLose));
    uint32_t sequence = 0;
    uint32_t refused = 0;
    for (uint16_t site = 0; site < SITES; site++)
    {
        const uint16_t id = static_cast<uint16_t>(1025 + site);
        tBytes batch = records.Description(id, site, "feed.cpp", "Test", "value %d");
        for (uint32_t call = 0; call < CALLS; call++)
        {
            sequence++;
            const tBytes data = records.Data(id, 2, 7, sequence, sequence, 0, static_cast<int>(call));
            batch.insert(batch.end(), data.begin(), data.end());
        }
        refused += feed.Push(stream, batch.data(), static_cast<uint32_t>(batch.size()), CALLS + 1,
                              CStreamFeed::eFull::eLose) ? 0 : 1;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(feed.Get_Peak_Bytes(), 2 * feed.Get_Limit());
    core.Set_Gate(true);
    feed.Finish(stream);
    stream->Release();
    feed.Wait_Idle();
    ASSERT_EQ(core.Count(), 1u);
    CMemoryWriter* writer = core.Streams()[0].writer;
    ASSERT_TRUE(Wait_For([&] { return writer->Finished(); }, 30000));

    std::set<uint16_t> described;
    uint64_t stored = 0;
    for (const auto& record : writer->Records())
    {
        const uint32_t header = U32(record.data());
        const uint16_t id = static_cast<uint16_t>(record[4] | (record[5] << 8));
        if (K3_Record_Subtype(header) == 1)
        {
            described.insert(id);
        }
        else if (K3_Record_Subtype(header) == 2)
        {
            stored++;
            EXPECT_TRUE(described.count(id)) << "a data record of site " << id << " came without its description";
        }
    }
    EXPECT_EQ(described.size(), SITES);
    EXPECT_LT(stored, uint64_t{SITES} * CALLS);
    EXPECT_EQ(stored + writer->Lost(), uint64_t{SITES} * CALLS);
    feed.Stop();
}

// A sender's numbered records (trace calls per channel, values per counter) that never came are counted for the
// stream from the jumps in their numbers; a live sender's numbers count from the channel's start, a file's from
// its first record (it may go on from an earlier file).
TEST(StreamFeed, NumbersASenderSkippedAreCountedAsNeverArrived)
{
    struct sCase
    {
        const char* what;
        bool trace;
        bool file;
        std::vector<uint32_t> numbers;      // trace: call numbers; telemetry: counter 3's value numbers
        uint64_t unarrived;
    };
    const sCase cases[] = {
        {"trace, live", true, false, {3, 4, 7, 8, 12}, 2 + 2 + 3},
        {"trace, file", true, true, {3, 4, 7, 8, 12}, 2 + 3},
        {"trace, a number behind is passed over", true, false, {1, 5, 2, 6}, 3},
        {"telemetry, live", false, false, {2, 3, 5, 65535, 0, 1}, 2 + 1 + 65529},
        {"telemetry, file", false, true, {2, 3, 5}, 1},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.what);
        CFakeCore core;
        void* out = nullptr;
        core.Query_Interface(Tz::eCore, out);
        CProviderLog log("Test/Numbers");
        CStreamFeed feed(static_cast<Tz::ICore*>(out), 1u << 20, &log);
        ASSERT_TRUE(feed.Start());
        {
            Tz::stStreamInfo origin{};
            CK3Source source(feed, origin, std::make_shared<sK3Liveness>(), test.file, nullptr);
            CTraceRecords records;
            tBytes chunk = CTraceRecords::Info("Numbers", 0, 0, 10000000);
            if (test.trace)
            {
                const tBytes description = records.Description(1025, 1, "feed.cpp", "Test", "call");
                chunk.insert(chunk.end(), description.begin(), description.end());
            }
            else
            {
                ProviderTest::Put_U32(chunk.data(), K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 0, 164));
            }
            for (uint32_t number : test.numbers)
            {
                tBytes record;
                if (test.trace)
                {
                    record = records.Data(1025, 2, 7, number, number, 0);
                }
                else
                {
                    record.assign(24, 0);
                    ProviderTest::Put_U32(record.data(), K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 2, 24));
                    record[4] = 3;
                    record[6] = static_cast<uint8_t>(number);
                    record[7] = static_cast<uint8_t>(number >> 8);
                }
                chunk.insert(chunk.end(), record.begin(), record.end());
            }
            EXPECT_TRUE(source.Feed(0, chunk.data(), static_cast<uint32_t>(chunk.size())));
            source.Finish_All();
        }
        feed.Wait_Idle();
        ASSERT_EQ(core.Count(), 1u);
        CMemoryWriter* writer = core.Streams()[0].writer;
        ASSERT_TRUE(Wait_For([&] { return writer->Finished(); }, 30000));
        EXPECT_EQ(writer->Unarrived(), test.unarrived);
        EXPECT_EQ(writer->Lost(), 0u);
        feed.Stop();
    }
}

// Records of a channel that never announced itself have no stream to go to: they are dropped and counted for the
// server's counts, and the channel that did announce itself loses nothing.
TEST(StreamFeed, RecordsOfAChannelThatNeverAnnouncedItselfAreCounted)
{
    CFakeCore core;
    void* out = nullptr;
    core.Query_Interface(Tz::eCore, out);
    CProviderLog log("Test/Orphans");
    CStreamFeed feed(static_cast<Tz::ICore*>(out), 1u << 20, &log);
    ASSERT_TRUE(feed.Start());
    {
        Tz::stStreamInfo origin{};
        CK3Source source(feed, origin, std::make_shared<sK3Liveness>(), false, nullptr);
        CTraceRecords records;
        tBytes opened = CTraceRecords::Info("Opened", 0, 0, 10000000);
        const tBytes description = records.Description(1025, 1, "feed.cpp", "Test", "call");
        opened.insert(opened.end(), description.begin(), description.end());
        tBytes unopened;
        for (uint32_t number = 1; number <= 3; number++)
        {
            const tBytes record = records.Data(1025, 2, 7, number, number, 0);
            opened.insert(opened.end(), record.begin(), record.end());
            unopened.insert(unopened.end(), record.begin(), record.end());
        }
        EXPECT_TRUE(source.Feed(0, opened.data(), static_cast<uint32_t>(opened.size())));
        source.Feed(1, unopened.data(), static_cast<uint32_t>(unopened.size()));
        source.Finish_All();
    }
    feed.Wait_Idle();
    EXPECT_EQ(feed.Orphans(), 3u);
    ASSERT_EQ(core.Count(), 1u);
    CMemoryWriter* writer = core.Streams()[0].writer;
    ASSERT_TRUE(Wait_For([&] { return writer->Finished(); }, 30000));
    EXPECT_EQ(writer->Lost(), 0u);
    EXPECT_EQ(writer->Unarrived(), 0u);
    feed.Stop();
}

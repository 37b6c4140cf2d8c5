// A trace channel on a sink with per-thread rings whose stream is described anew (a new file or connection) while
// a thread's stop has not gone out yet: the new stream names the thread and ends it, its stop behind the records the
// thread left in its ring, so every record of the new stream is attributed to its thread.
#include "TraceCapture.h"

#include "Client.h"
#include "K3Trace.h"
#include "ThreadRings.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t INFO = 0;
constexpr uint32_t DATA = 2;
constexpr uint32_t THREAD_START = 5;
constexpr uint32_t THREAD_STOP = 6;

// A sink whose rings have no merger of their own (only the channel's frames and Flush drain them), which a test
// fills, takes away and re-describes as a file sink's roll or a network sink's new connection does.
class CRings_Sink final : public CClient, private CThread_Rings::ISink
{
public:
    CRings_Sink()
        : CClient(eFile, nullptr, 0)
    {
        m_pRings = new CThread_Rings(this, 65536, 0, false);
    }

    int Get_Info(sK3C_Info* info) override { return info ? 1 : 0; }
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override
    {
        if (m_bAway.load())
        {
            return K3_RESULT_NOT_READY;
        }
        return m_pRings->Put_Direct(channel, chunks, count, total, false, nullptr, 0);
    }
    int Flush() override
    {
        m_pRings->Drain();
        return 1;
    }
    int Close() override
    {
        Flush_Channels();
        return 1;
    }
    CThread_Rings* Rings() override { return m_pRings; }

    void Set_Full(bool full) { m_bFull = full; }
    // Away (the channels hear of it), or back with the stream described anew.
    void Set_Away(bool away)
    {
        m_bAway = away;
        Describe_Anew(away ? 0 : 1);
    }
    void Describe_Anew(uint32_t connected = 1)
    {
        sK3C_Status status{connected, 0};
        {
            CLock guard(&m_cStatus_Lock);
            m_uConnected = connected;
            status.uResets = ++m_uResets;
        }
        Notify_Status(status);
    }
    // Every record the sink took, in order, and where the last description began among them.
    std::vector<sRecord> Records()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        std::vector<sRecord> records;
        EXPECT_TRUE(Split_Records(m_cBytes, records));
        return records;
    }

private:
    ~CRings_Sink() override
    {
        Unshare();
        delete m_pRings;
    }

    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t, bool) override
    {
        if (m_bFull.load() || m_bAway.load())
        {
            return eNo_Room;
        }
        std::lock_guard<std::mutex> guard(m_cMutex);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* data = static_cast<const uint8_t*>(chunks[i].pData);
            m_cBytes.insert(m_cBytes.end(), data, data + chunks[i].uSize);
        }
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}
    bool Offline() override { return m_bAway.load(); }

    CThread_Rings* m_pRings = nullptr;
    std::atomic<bool> m_bFull{false};
    std::atomic<bool> m_bAway{false};
    std::mutex m_cMutex;
    std::vector<uint8_t> m_cBytes;
};

// The records after the last info record: the stream as described last.
std::vector<sRecord> Last_Stream(const std::vector<sRecord>& records)
{
    size_t from = 0;
    for (size_t i = 0; i < records.size(); ++i)
    {
        if (records[i].subtype == INFO)
        {
            from = i;
        }
    }
    return std::vector<sRecord>(records.begin() + static_cast<std::ptrdiff_t>(from), records.end());
}

// Where a thread shows in a stream: its start and stop records and its data records ("n %u %u": the call's index
// is its second argument), by position.
struct sThread_In_Stream
{
    std::vector<size_t> starts;
    std::vector<size_t> stops;
    std::vector<size_t> data;
    std::vector<uint32_t> indices;
};

sThread_In_Stream Find_Thread(const std::vector<sRecord>& stream, uint32_t thread)
{
    sThread_In_Stream found;
    for (size_t i = 0; i < stream.size(); ++i)
    {
        const sRecord& record = stream[i];
        if (record.subtype == THREAD_START && record.Get<uint32_t>(4) == thread)
        {
            found.starts.push_back(i);
        }
        else if (record.subtype == THREAD_STOP && record.Get<uint32_t>(4) == thread)
        {
            found.stops.push_back(i);
        }
        else if (record.subtype == DATA && record.Get<uint32_t>(8) == thread)
        {
            found.data.push_back(i);
            found.indices.push_back(record.Get<uint32_t>(32));
        }
    }
    return found;
}

// When the thread's stop is handed over, relative to the new description.
enum class eStop
{
    Queued,          // the sink was full: the rings queue it, and the new description comes before it went
    Queued_With_Start, // the sink was full already when the thread started: its start is queued too
    Went_Before,     // queued, and out in the old stream before the new description
    Kept_While_Away, // the sink was away: the channel keeps it until the stream is described anew
};
} // namespace

// A thread logs, then stops while the sink cannot take its stop; the stream is described anew before the stop went
// (a new file after a roll, a new connection). The new stream names the thread before the records it left in its
// ring and ends it behind them, once each. A thread whose stop went out in the old stream is not in the new one.
TEST(TraceRedescribe, AThreadWhoseStopHadNotGoneIsStartedAndStoppedInTheNewStreamAroundItsRecords)
{
    struct sCase
    {
        const char* name;
        eStop stop;
    };
    const sCase cases[] = {
        {"stop queued for a full sink", eStop::Queued},
        {"start and stop queued for a full sink", eStop::Queued_With_Start},
        {"stop out before the new description", eStop::Went_Before},
        {"stop kept while the sink was away", eStop::Kept_While_Away},
    };
    constexpr uint32_t CALLS = 3;
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        CRings_Sink* sink = new CRings_Sink();
        IK3_Trace* trace = K3_Create_Trace(sink, "Restop", nullptr);
        ASSERT_NE(trace, nullptr);
        // A record ahead in the rings: a frame that finds the sink full waits behind it in the rings' queue.
        ASSERT_EQ(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 0u), 1);
        std::atomic<uint32_t> thread{0};
        std::thread worker([&] {
            thread = static_cast<uint32_t>(syscall(SYS_gettid));
            sink->Set_Full(test.stop == eStop::Queued_With_Start);
            EXPECT_EQ(trace->Register_Thread("Worker", 0), 1);
            for (uint32_t i = 0; i < CALLS; ++i)
            {
                EXPECT_EQ(K3_TRACE_INFO(trace, nullptr, "n %u %u", 1u, i), 1) << i;
            }
            if (test.stop == eStop::Kept_While_Away)
            {
                sink->Set_Away(true);
            }
            else
            {
                sink->Set_Full(true);
            }
            EXPECT_EQ(trace->Unregister_Thread(0), 1);
            EXPECT_EQ(trace->Unregister_Thread(0), 0) << "stopped once";
        });
        worker.join();
        sink->Set_Full(false);
        if (test.stop == eStop::Went_Before)
        {
            sink->Flush();
        }
        if (test.stop == eStop::Kept_While_Away)
        {
            sink->Set_Away(false);
        }
        else
        {
            sink->Describe_Anew();
        }
        // The program goes on logging: the stops that follow the description go with its next frame.
        ASSERT_EQ(K3_TRACE_INFO(trace, nullptr, "n %u %u", 0u, 1u), 1);
        sink->Flush();
        const std::vector<sRecord> stream = Last_Stream(sink->Records());
        ASSERT_FALSE(stream.empty());
        const sThread_In_Stream found = Find_Thread(stream, thread.load());
        if (test.stop == eStop::Went_Before)
        {
            EXPECT_TRUE(found.starts.empty() && found.stops.empty() && found.data.empty())
                << "a thread that ended in the old stream has no place in the new one";
            const sThread_In_Stream old = Find_Thread(sink->Records(), thread.load());
            EXPECT_EQ(old.indices.size(), CALLS);
            EXPECT_EQ(old.stops.size(), 1u);
        }
        else
        {
            EXPECT_EQ(found.indices, (std::vector<uint32_t>{0, 1, 2})) << "its records, once, in order";
            EXPECT_EQ(found.starts.size(), 1u) << "the new stream names the thread once";
            EXPECT_EQ(found.stops.size(), 1u) << "and ends it once";
            if (found.starts.size() == 1 && found.stops.size() == 1 && !found.data.empty())
            {
                EXPECT_LT(found.starts[0], found.data.front()) << "named before its records";
                EXPECT_GT(found.stops[0], found.data.back()) << "ended behind its records";
            }
        }
        trace->Release();
        sink->Release();
    }
}

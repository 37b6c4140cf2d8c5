// Stored streams written the way the server writes them, for the tests of the storages and of the window that opens
// them: a writer fed with a channel's records and let go, and telemetry streams made by a real K3 channel.
// Kept apart from StorageModule.h, which benchmarks include too, because it checks each step with GoogleTest.
#pragma once

#include "K3Telemetry.h"
#include "RecordingSink.h"
#include "StorageModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Feeds a new stream's writer the records, ends the stream as its sender says (finish) or leaves it as a writer
// gone without a finish does, and lets the writer go: the folder the stream is kept in, empty without a writer.
inline std::string Store_Records(Zelmar::IStreamWriter* writer, const std::vector<std::vector<uint8_t>>& records,
                                 bool finish)
{
    EXPECT_NE(nullptr, writer);
    if (!writer)
    {
        return std::string();
    }
    EXPECT_EQ(0, Feed(writer, records));
    if (finish)
    {
        EXPECT_EQ(0, writer->Finish());
    }
    Tz::IStorageReader* reader = nullptr;
    EXPECT_EQ(0, writer->Get_Reader(&reader));
    writer->Release();
    const std::string folder = Reader_Path(reader);
    if (reader)
    {
        reader->Release();
    }
    return folder;
}

// A telemetry stream of one program's channel "Engine": its counters, then `samples` values given to them in turn,
// one a millisecond, on a sine wave of `period` samples.
struct sTelemetryStream
{
    std::vector<const char*> counters;
    uint32_t samples;
    double period;
    const char* process = "engine";
    uint32_t processId = 4242;
};

// The telemetry storage plug-in loaded as the core loads it, writing finished streams into its folder from what a
// real K3 channel sends. The channel's clock goes on from one stream to the next, as one program's would.
class CTelemetryStore
{
public:
    CTelemetryStore(const char* library, const std::string& folder)
        : m_cModule(library), m_cGroup("Storage: K3 Telemetry v2", folder)
    {
        EXPECT_TRUE(m_cModule.Loaded());
    }

    // The stream's folder; empty, and the test failed, when the plug-in made no writer for it.
    std::string Write(const sTelemetryStream& stream)
    {
        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TELEMETRY, stream.process, "Engine", stream.processId);
        Zelmar::IStreamWriter* writer = m_cModule.Create(info, m_cGroup.Get());
        if (!writer)
        {
            ADD_FAILURE() << "no writer for a stream of " << stream.process;
            return std::string();
        }
        auto* sink = new CRecordingSink();
        // In 100 ns ticks: the sample times are exactly what this store sets.
        stTelemetry_Conf conf{&m_qwClock, 10000000, &Clock, nullptr, nullptr};
        IK3_Telemetry* telemetry = K3_Create_Telemetry(sink, "Engine", &conf);
        EXPECT_NE(nullptr, telemetry);
        std::vector<uint16_t> ids(stream.counters.size());
        for (size_t i = 0; telemetry && i < ids.size(); i++)
        {
            EXPECT_TRUE(telemetry->Create(stream.counters[i], 0.0, 0.0, 100.0, 100.0, 1, &ids[i]));
        }
        for (uint32_t n = 0; telemetry && !ids.empty() && n < stream.samples; n++)
        {
            m_qwClock += 10000;
            telemetry->Add(ids[n % ids.size()], 50.0 + 45.0 * std::sin(n / stream.period));
        }
        const std::string folder = Store_Records(writer, Split_Records(sink->Bytes(0)), true);
        if (telemetry)
        {
            telemetry->Release();
        }
        sink->Release();
        return folder;
    }

private:
    static uint64_t Clock(void* context) { return static_cast<std::atomic<uint64_t>*>(context)->load(); }

    CStorageModule m_cModule;
    CStorageGroup m_cGroup;
    std::atomic<uint64_t> m_qwClock{1000000};
};

// Both storages fed from a real ".k3d" file: a K3 client with the binary file sink logs trace calls from several
// threads and telemetry samples; every record of each channel goes, in file order, to the storage of its kind,
// and the readers give back every call with its text and thread, and every sample.
#include "StorageModule.h"
#include "TempFolder.h"

#include "K3File/K3dReader.h"

#include "K3.h"
#include "K3Telemetry.h"
#include "K3Trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int THREADS = 4;
constexpr int CALLS = 500;
constexpr int SAMPLES = 3000;

// The records of one channel of the file, each with its header word.
std::vector<std::vector<uint8_t>> Channel_Records(const K3Test::CK3dReader& reader, uint32_t channel)
{
    std::vector<std::vector<uint8_t>> records;
    for (const auto& record : reader.Channel_Records(channel))
    {
        // The offset is cast to a signed type for iterator arithmetic; each slice spans
        // record.size bytes and starts at the record's header word.
        const auto begin = reader.Bytes().begin() + static_cast<long>(record.offset);
        records.emplace_back(begin, begin + record.size);
    }
    return records;
}

} // namespace

TEST(StorageFromFile, EveryCallAndSampleOfAK3FileIsReadBack)
{
    CTempFolder folder;
    // The folder is quoted so that a path with spaces stays one option; the name FileProbe is the
    // process name given to both stream infos below.
    const std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + folder.Path() + "\" /K3.Name=FileProbe";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Counters", nullptr);
    ASSERT_NE(nullptr, trace);
    ASSERT_NE(nullptr, telemetry);
    uint16_t load = 0;
    // The new counter's id is written to load and used by every Add below.
    ASSERT_TRUE(telemetry->Create("Load", 0, 0, 100, 90, 1, &load));

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        // The trace pointer is captured by value and is only used before the joins below release
        // it.
        threads.emplace_back([trace, t] {
            const std::string name = "Worker " + std::to_string(t);
            // Registering the thread's name makes each of its records carry that name, which the
            // reader checks as "Worker t".
            trace->Register_Thread(name.c_str(), 0);
            for (int i = 0; i < CALLS; ++i)
            {
                trace->Trace(0, EK3TRACE_LEVEL_INFO, nullptr, 12, "/src/worker.cpp", "Work", "worker %d call %d of %s",
                             t, i, "the run");
            }
            trace->Unregister_Thread(0);
        });
    }
    // Samples are added from the main thread while the workers trace, so both channels are written
    // at the same time. Values cycle from 0 to 99, which is why the counter's maximum checked
    // later is 99.
    for (int i = 0; i < SAMPLES; ++i)
    {
        ASSERT_TRUE(telemetry->Add(load, i % 100));
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    telemetry->Release();
    trace->Release();
    client->Release();

    const std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    // All channels go into a single file, so exactly one log file must exist.
    ASSERT_EQ(1u, files.size());
    K3Test::CK3dReader file;
    ASSERT_TRUE(file.Load(files[0])) << file.Error();

    CStorageModule traces(ZELMAR_TRACE_STORAGE);
    CStorageModule counters(ZELMAR_TELEMETRY_STORAGE);
    ASSERT_TRUE(traces.Loaded());
    ASSERT_TRUE(counters.Loaded());
    CStorageGroup group("Storage", folder / "stored");

    // The distinct channel numbers of all records: one for the trace and one for the telemetry.
    std::set<uint32_t> channels;
    for (const auto& record : file.Records())
    {
        channels.insert(record.channel);
    }
    ASSERT_EQ(2u, channels.size());
    int checked = 0;
    for (uint32_t channel : channels)
    {
        const auto records = Channel_Records(file, channel);
        ASSERT_FALSE(records.empty());
        uint32_t header = 0;
        // memcpy reads the header word without assuming the record's bytes are aligned.
        memcpy(&header, records[0].data(), 4);
        // The low five bits of the header word give the record's kind, and zero is taken as a
        // trace record. Every other channel is fed to the telemetry storage.
        const bool is_trace = (header & 0x1F) == 0;
        Tz::stStreamInfo info = Stream_Info(is_trace ? Tz::GUID_STREAM_TRACE : Tz::GUID_STREAM_TELEMETRY, "FileProbe",
                                            is_trace ? "Logs" : "Counters");
        Zelmar::IStreamWriter* writer = (is_trace ? traces : counters).Create(info, group.Get());
        ASSERT_NE(nullptr, writer);
        // Feed counts refused records, so 0 means every record of the channel was taken.
        EXPECT_EQ(0, Feed(writer, records));
        EXPECT_EQ(0, writer->Finish());
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        writer->Release();

        void* out = nullptr;
        if (is_trace)
        {
            ASSERT_EQ(0, reader->Query_Interface(Tz::eTraceReader, out));
            auto* trace_reader = static_cast<Tz::ITraceReader*>(out);
            uint64_t count = 0;
            ASSERT_EQ(0, trace_reader->Get_Count(&count));
            // 4 threads × 500 calls = 2000 records.
            ASSERT_EQ(static_cast<uint64_t>(THREADS * CALLS), count);
            // Each worker's calls in its own order, each with its text and its thread's name.
            std::map<std::string, int> next;
            char text[256];
            for (uint64_t i = 0; i < count; ++i)
            {
                Tz::stTrace record{};
                record.pText = text;
                record.qwTextSize = sizeof(text);
                ASSERT_EQ(0, trace_reader->Get_Trace(i, &record, 1));
                int worker = -1;
                int call = -1;
                // sscanf returns 2 only when both numbers are parsed before the literal tail.
                ASSERT_EQ(2, sscanf(text, "worker %d call %d of the run", &worker, &call)) << text;
                const std::string thread = record.pThreadName ? record.pThreadName : "";
                EXPECT_EQ("Worker " + std::to_string(worker), thread);
                // The map starts each thread at 0, so each worker's calls must come back as 0, 1,
                // 2… even though calls from different threads interleave.
                EXPECT_EQ(next[thread]++, call) << text;
                char expected[256];
                // Rebuilding the full text catches any change beyond the two numbers, such as the
                // "%s" argument.
                snprintf(expected, sizeof(expected), "worker %d call %d of %s", worker, call, "the run");
                EXPECT_STREQ(expected, text);
            }
            trace_reader->Release();
            ++checked;
        }
        else
        {
            ASSERT_EQ(0, reader->Query_Interface(Tz::eTelemetryReader, out));
            auto* telemetry_reader = static_cast<Tz::ITelemetryReader*>(out);
            Tz::stTelemetryInfo summary{};
            ASSERT_EQ(0, telemetry_reader->Get_Info(&summary));
            EXPECT_EQ(1u, static_cast<uint32_t>(summary.wCounters));
            ASSERT_EQ(static_cast<uint64_t>(SAMPLES), static_cast<uint64_t>(summary.qwSamples));
            std::vector<Tz::stTelemetrySample> samples(SAMPLES);
            uint32_t read = 0;
            ASSERT_EQ(0, telemetry_reader->Get_Samples(0, samples.data(), SAMPLES, &read));
            ASSERT_EQ(static_cast<uint32_t>(SAMPLES), read);
            uint64_t previous = 0;
            for (int i = 0; i < SAMPLES; ++i)
            {
                // Sample i was added with value i % 100; for example, sample 250 must read 50.
                EXPECT_EQ(static_cast<double>(i % 100), static_cast<double>(samples[i].dbValue)) << i;
                const uint64_t time = samples[i].qwTime;
                // Times must never step back, since all samples come from one thread in order.
                EXPECT_GE(time, previous) << i;
                previous = time;
            }
            Tz::stTelemetryCounter counter{};
            // Flag 3 includes 2, which fills the statistics, so dbMax is set.
            ASSERT_EQ(0, telemetry_reader->Get_Counter(0, &counter, 3));
            EXPECT_STREQ("Load", counter.pName);
            EXPECT_EQ(99.0, static_cast<double>(counter.dbMax));
            telemetry_reader->Release();
            ++checked;
        }
        reader->Release();
    }
    // Both branches must have run once, one per channel.
    EXPECT_EQ(2, checked);
}

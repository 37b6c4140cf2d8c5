// The telemetry storage plug-in, loaded as the core loads it and fed with the records of the real K3 telemetry
// channel: counters are told once per reader, with names, limits and statistics; samples come back in stream
// order with their times; the nearest index never lies after the wanted time; a live stream answers 0 samples
// for "no more for now"; the stream reopens after release; damaged folders are reported and kept.
#include "CaptureStdout.h"
#include "Descriptors.h"
#include "SmallDisk.h"
#include "StorageModule.h"
#include "StoredStreams.h"
#include "TempFolder.h"
#include "WaitFor.h"

#include "K3Telemetry.h"
#include "MadeUpProgram.h"
#include "RecordingSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace
{

constexpr const char* NAME = "Storage: K3 Telemetry v2";
constexpr uint64_t START = 1000000;

std::atomic<uint64_t> g_qwClock{START};
uint64_t Clock(void*)
{
    return g_qwClock.load();
}

struct sCounter
{
    const char* pName;
    double pLimits[4];   // min, alarm min, max, alarm max
};
const sCounter COUNTERS[] = {{"CPU", {0, 10, 100, 90}}, {"Memory", {0, 0, 65536, 60000}},
                             {"Queue \xc3\xa9", {-5, -1, 5, 1}}};

class TelemetryStorage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cModule.Loaded()) << dlerror();
        g_qwClock.store(START);
        m_pSink = new CRecordingSink();
        // The channel's clock is the test's, in 100 ns ticks: sample times are exactly what the test sets.
        stTelemetry_Conf conf{nullptr, 10000000, &Clock, nullptr, nullptr};
        m_pTelemetry = K3_Create_Telemetry(m_pSink, "Engine", &conf);
        ASSERT_NE(nullptr, m_pTelemetry);
        for (const sCounter& counter : COUNTERS)
        {
            uint16_t id = 0;
            ASSERT_TRUE(m_pTelemetry->Create(counter.pName, counter.pLimits[0], counter.pLimits[1], counter.pLimits[2],
                                             counter.pLimits[3], 1, &id));
        }
    }

    void TearDown() override
    {
        if (m_pTelemetry)
        {
            m_pTelemetry->Release();
        }
        if (m_pSink)
        {
            m_pSink->Release();
        }
    }

    // One value at a time from the stream's start; what the reader must give back.
    void Add(uint16_t id, uint64_t time, double value)
    {
        g_qwClock.store(START + time);
        ASSERT_TRUE(m_pTelemetry->Add(id, value));
        m_cExpected.push_back(Tz::stTelemetrySample{time, value, id});
    }

    std::vector<std::vector<uint8_t>> Take_Records()
    {
        auto records = Split_Records(m_pSink->Bytes(0));
        m_pSink->Clear();
        return records;
    }

    Zelmar::IStreamWriter* New_Writer()
    {
        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TELEMETRY, "engine", "Engine");
        return m_cModule.Create(info, m_cGroup.Get());
    }

    static Tz::ITelemetryReader* Telemetry_Reader(Tz::IStorageReader* reader)
    {
        void* out = nullptr;
        return reader && reader->Query_Interface(Tz::eTelemetryReader, out) == 0
                   ? static_cast<Tz::ITelemetryReader*>(out)
                   : nullptr;
    }

    // Samples of the three counters, a few thousand so that the time index has several blocks.
    void Add_Samples(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            Add(static_cast<uint16_t>(i % 3), 100 + 10ull * i, std::sin(i) * 50 + 50);
        }
    }

    Tz::IStorageReader* Stored_Stream(uint32_t samples)
    {
        Zelmar::IStreamWriter* writer = New_Writer();
        EXPECT_NE(nullptr, writer);
        if (!writer)
        {
            return nullptr;
        }
        Add_Samples(samples);
        EXPECT_EQ(0, Feed(writer, Take_Records()));
        EXPECT_EQ(0, writer->Finish());
        Tz::IStorageReader* reader = nullptr;
        EXPECT_EQ(0, writer->Get_Reader(&reader));
        writer->Release();
        return reader;
    }

    static std::vector<Tz::stTelemetrySample> All_Samples(Tz::ITelemetryReader* reader, uint32_t capacity)
    {
        std::vector<Tz::stTelemetrySample> samples;
        std::vector<Tz::stTelemetrySample> buffer(capacity);
        while (true)
        {
            uint32_t read = 0;
            EXPECT_EQ(0, reader->Get_Samples(samples.size(), buffer.data(), capacity, &read));
            if (!read)
            {
                return samples;
            }
            samples.insert(samples.end(), buffer.begin(), buffer.begin() + read);
        }
    }

    void Expect_Stream(Tz::ITelemetryReader* reader)
    {
        Tz::stTelemetryInfo info{};
        ASSERT_EQ(0, reader->Get_Info(&info));
        EXPECT_EQ(3u, static_cast<uint32_t>(info.wCounters));
        EXPECT_EQ(m_cExpected.size(), static_cast<uint64_t>(info.qwSamples));
        EXPECT_EQ(static_cast<uint64_t>(m_cExpected.back().qwTime), static_cast<uint64_t>(info.qwDuration));

        // Every counter once, in creation order.
        EXPECT_EQ(3u, reader->Get_New_Counters_Count());
        for (uint16_t expected = 0; expected < 3; ++expected)
        {
            uint16_t id = 0xFFFF;
            ASSERT_EQ(0, reader->Get_Next_Counter(&id));
            EXPECT_EQ(expected, id);
        }
        uint16_t none = 0;
        EXPECT_NE(0, reader->Get_Next_Counter(&none));
        EXPECT_EQ(0u, reader->Get_New_Counters_Count());

        for (uint16_t id = 0; id < 3; ++id)
        {
            Tz::stTelemetryCounter counter{};
            ASSERT_EQ(0, reader->Get_Counter(id, &counter, 3));
            EXPECT_STREQ(COUNTERS[id].pName, counter.pName);
            EXPECT_EQ(COUNTERS[id].pLimits[0], static_cast<double>(counter.dbRangeMin));
            EXPECT_EQ(COUNTERS[id].pLimits[1], static_cast<double>(counter.dbAlarmMin));
            EXPECT_EQ(COUNTERS[id].pLimits[2], static_cast<double>(counter.dbRangeMax));
            EXPECT_EQ(COUNTERS[id].pLimits[3], static_cast<double>(counter.dbAlarmMax));
            double low = 1e300;
            double high = -1e300;
            double sum = 0;
            uint64_t count = 0;
            for (const auto& sample : m_cExpected)
            {
                if (sample.wID == id)
                {
                    const double value = sample.dbValue;
                    low = std::min(low, value);
                    high = std::max(high, value);
                    sum += value;
                    ++count;
                }
            }
            EXPECT_EQ(count, static_cast<uint64_t>(counter.qwSamples));
            EXPECT_EQ(low, static_cast<double>(counter.dbMin));
            EXPECT_EQ(high, static_cast<double>(counter.dbMax));
            EXPECT_NEAR(sum / static_cast<double>(count), static_cast<double>(counter.dbAvg), 1e-9);

            // Without flag 2 the statistics stay as the caller left them.
            Tz::stTelemetryCounter description{};
            ASSERT_EQ(0, reader->Get_Counter(id, &description, 1));
            EXPECT_EQ(0u, static_cast<uint64_t>(description.qwSamples));
        }
        Tz::stTelemetryCounter unknown{};
        EXPECT_NE(0, reader->Get_Counter(7, &unknown, 3));

        for (uint32_t capacity : {64u, 1024u, 4096u})
        {
            const auto samples = All_Samples(reader, capacity);
            ASSERT_EQ(m_cExpected.size(), samples.size()) << capacity;
            for (size_t i = 0; i < samples.size(); ++i)
            {
                ASSERT_EQ(0, memcmp(&m_cExpected[i], &samples[i], sizeof(samples[i]))) << i;
            }
        }
    }

    CTempFolder m_cFolder;
    CStorageGroup m_cGroup{NAME, m_cFolder / "telemetry"};
    CStorageModule m_cModule{ZELMAR_TELEMETRY_STORAGE};
    CRecordingSink* m_pSink = nullptr;
    IK3_Telemetry* m_pTelemetry = nullptr;
    std::vector<Tz::stTelemetrySample> m_cExpected;
};

// The index the reader must give for a wanted time: the first sample at or after it when its time is the wanted
// one, else the sample before that one (the first sample when none is earlier, the last when none is later).
uint64_t Expected_Nearest(const std::vector<Tz::stTelemetrySample>& samples, uint64_t time)
{
    for (uint64_t j = 0; j < samples.size(); ++j)
    {
        const uint64_t at = samples[j].qwTime;
        if (at >= time)
        {
            return at == time || j == 0 ? j : j - 1;
        }
    }
    return samples.size() - 1;
}

} // namespace

TEST_F(TelemetryStorage, PluginDescribesItselfAndTakesOnlyTelemetryStreams)
{
    Tz::stPluginInfo info{};
    ASSERT_EQ(0, m_cModule.Get_Plugin_Info(&info));
    EXPECT_TRUE(Tz::GUID_Equal(Tz::GUID_STORAGE_TELEMETRY_V2, info.sGUID));
    EXPECT_EQ(Tz::ePluginStorage, info.dwType);
    EXPECT_STREQ(NAME, info.pName);
    EXPECT_EQ(0, m_cModule.Is_Stream_Supported(&Tz::GUID_STREAM_TELEMETRY));
    EXPECT_EQ(5, m_cModule.Is_Stream_Supported(&Tz::GUID_STREAM_TRACE));
    EXPECT_EQ(5, m_cModule.Is_Stream_Supported(nullptr));
    Tz::stStreamInfo trace = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "T");
    EXPECT_EQ(nullptr, m_cModule.Create(trace, m_cGroup.Get()));
}

TEST_F(TelemetryStorage, ModuleExportsOnlyTheStorageEntryPoints)
{
    EXPECT_EQ((std::vector<std::string>{"Check_Settings", "Create_Storage", "Get_Plugin_Info", "Is_Stream_Supported",
                                        "Open_Storage"}),
              Defined_Exports(ZELMAR_TELEMETRY_STORAGE));
}

TEST_F(TelemetryStorage, CountersAndSamplesReadBackAndEveryReaderHearsOfEveryCounter)
{
    Tz::IStorageReader* reader = Stored_Stream(3000);
    ASSERT_NE(nullptr, reader);
    Tz::ITelemetryReader* first = Telemetry_Reader(reader);
    ASSERT_NE(nullptr, first);
    Expect_Stream(first);
    Tz::ITelemetryReader* second = Telemetry_Reader(reader);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(3u, second->Get_New_Counters_Count()) << "a new reader is told about every counter again";

    Tz::stStreamInfo info{};
    ASSERT_EQ(0, reader->Get_Info(&info));
    EXPECT_TRUE(Tz::GUID_Equal(Tz::GUID_STREAM_TELEMETRY, info.sType));
    EXPECT_STREQ("Engine", info.pStreamName);
    void* other = nullptr;
    EXPECT_EQ(6, reader->Query_Interface(Tz::eTraceReader, other));
    first->Release();
    second->Release();
    reader->Release();
}

TEST_F(TelemetryStorage, NearestIndexNeverLiesAfterTheWantedTime)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    // Times that mostly grow but sometimes step back, as samples of several threads do.
    std::mt19937 random(7);
    uint64_t time = 50;
    for (uint32_t i = 0; i < 5000; ++i)
    {
        time += random() % 20;
        const uint64_t jitter = random() % 8 == 0 ? random() % 30 : 0;
        Add(static_cast<uint16_t>(i % 3), time > jitter ? time - jitter : time, i);
    }
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(reader);
    ASSERT_NE(nullptr, telemetry);

    std::vector<uint64_t> wanted = {0, 1, 49, m_cExpected[0].qwTime, m_cExpected[1024].qwTime,
                                    m_cExpected[4999].qwTime, m_cExpected[4999].qwTime + 1, ~0ull};
    for (int i = 0; i < 2000; ++i)
    {
        wanted.push_back(random() % (time + 100));
    }
    for (uint64_t at : wanted)
    {
        uint64_t index = ~0ull;
        ASSERT_EQ(0, telemetry->Get_Nearest_Index(at, &index)) << at;
        EXPECT_EQ(Expected_Nearest(m_cExpected, at), index) << at;
    }
    writer->Release();
    telemetry->Release();
    reader->Release();
}

TEST_F(TelemetryStorage, LiveStreamAnswersNoSamplesForNowThenMore)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(reader);
    ASSERT_NE(nullptr, telemetry);

    Tz::stTelemetrySample buffer[64];
    uint32_t read = 99;
    EXPECT_EQ(0, telemetry->Get_Samples(0, buffer, 64, &read));
    EXPECT_EQ(0u, read);
    uint64_t index = 0;
    EXPECT_NE(0, telemetry->Get_Nearest_Index(0, &index)) << "no sample yet";
    EXPECT_EQ(0u, telemetry->Get_New_Counters_Count());

    Add_Samples(10);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    EXPECT_EQ(3u, telemetry->Get_New_Counters_Count());
    EXPECT_EQ(0, telemetry->Get_Samples(0, buffer, 64, &read));
    EXPECT_EQ(10u, read);
    EXPECT_EQ(0, telemetry->Get_Samples(10, buffer, 64, &read));
    EXPECT_EQ(0u, read) << "no more for now";

    Add(1, 100000, 3.5);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    EXPECT_EQ(0, telemetry->Get_Samples(10, buffer, 64, &read));
    ASSERT_EQ(1u, read);
    EXPECT_EQ(3.5, static_cast<double>(buffer[0].dbValue));
    EXPECT_EQ(100000u, static_cast<uint64_t>(buffer[0].qwTime));
    writer->Release();
    telemetry->Release();
    reader->Release();
}

TEST_F(TelemetryStorage, ReadersRunConcurrentlyWithTheWriter)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            Tz::ITelemetryReader* telemetry = Telemetry_Reader(reader);
            std::vector<Tz::stTelemetrySample> buffer(t % 2 ? 64 : 4096);
            uint64_t next = 0;
            while (writing.load() || next < 30000)
            {
                // Looked at before reading: once the writer is done, a read that finds nothing is a loss.
                const bool written = !writing.load();
                uint32_t read = 0;
                telemetry->Get_Samples(next, buffer.data(), static_cast<uint32_t>(buffer.size()), &read);
                for (uint32_t i = 0; i < read; ++i)
                {
                    // Sample n was added with value n at time 100 + 10 n.
                    const uint64_t n = next + i;
                    if (buffer[i].dbValue != static_cast<double>(n) || buffer[i].qwTime != 100 + 10 * n)
                    {
                        mismatches.fetch_add(1);
                    }
                }
                next += read;
                uint64_t index = 0;
                telemetry->Get_Nearest_Index(100 + 10 * (next / 2), &index);
                Tz::stTelemetryCounter counter{};
                telemetry->Get_Counter(0, &counter, 3);
                if (written && !read && next < 30000)
                {
                    mismatches.fetch_add(1);   // everything was written, yet samples are missing
                    break;
                }
            }
            telemetry->Release();
        });
    }
    for (uint32_t i = 0; i < 30000; ++i)
    {
        Add(static_cast<uint16_t>(i % 3), 100 + 10ull * i, i);
        if (i % 1000 == 999)
        {
            EXPECT_EQ(0, Feed(writer, Take_Records()));
        }
    }
    writing.store(false);
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0u, mismatches.load());
    writer->Release();
    reader->Release();
}

// Bytes of anonymous memory the process holds now (file pages mapped for reading are not among them).
uint64_t Anonymous_Bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("RssAnon:", 0) == 0)
        {
            return std::stoull(line.substr(8)) * 1024;
        }
    }
    return 0;
}

TEST_F(TelemetryStorage, SamplesOfALiveStreamStayInItsFilesNotInMemory)
{
    constexpr uint64_t SAMPLES = 2000000;   // 36 MB of samples
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(reader);
    ASSERT_NE(nullptr, telemetry);
    Add(0, 100, 1);
    auto records = Take_Records();
    EXPECT_EQ(0, Feed(writer, records));
    // The value record is sent again and again with its fields changed in place, so the test itself holds
    // nothing per sample.
    std::vector<uint8_t>* value = nullptr;
    for (auto& record : records)
    {
        uint32_t header = 0;
        memcpy(&header, record.data(), sizeof(header));
        value = ((header >> 5) & 0x1F) == 2 ? &record : value;
    }
    ASSERT_NE(nullptr, value);
    uint64_t timer = 0;
    memcpy(&timer, value->data() + 8, sizeof(timer));
    std::vector<Tz::stTelemetrySample> buffer(4096);
    const uint64_t before = Anonymous_Bytes();
    ASSERT_NE(0u, before) << "no RssAnon in /proc/self/status";
    for (uint64_t i = 1; i < SAMPLES; ++i)
    {
        const uint16_t id = static_cast<uint16_t>(i % 3);
        const double sample = static_cast<double>(i);
        const uint64_t at = timer + i;
        memcpy(value->data() + 4, &id, sizeof(id));
        memcpy(value->data() + 8, &at, sizeof(at));
        memcpy(value->data() + 16, &sample, sizeof(sample));
        ASSERT_EQ(0, writer->Write(value->data(), static_cast<uint32_t>(value->size()))) << i;
        if (i % 500000 == 0)
        {
            // Readers meet the stream while it grows: the newest samples are still in the writer's buffer.
            uint32_t read = 0;
            ASSERT_EQ(0, telemetry->Get_Samples(i - 100, buffer.data(), 4096, &read));
            ASSERT_EQ(101u, read);
            EXPECT_EQ(static_cast<double>(i), static_cast<double>(buffer[100].dbValue));
        }
    }
    uint64_t checked = 0;
    for (uint32_t read = 1; read;)
    {
        ASSERT_EQ(0, telemetry->Get_Samples(checked, buffer.data(), 4096, &read));
        for (uint32_t i = 0; i < read; ++i, ++checked)
        {
            ASSERT_EQ(checked ? static_cast<double>(checked) : 1.0, static_cast<double>(buffer[i].dbValue));
            ASSERT_EQ(checked % 3, buffer[i].wID);
            ASSERT_EQ(100 + checked, static_cast<uint64_t>(buffer[i].qwTime));
        }
    }
    EXPECT_EQ(SAMPLES, checked);
    const uint64_t after = Anonymous_Bytes();
    EXPECT_LT(after, before + SAMPLES * sizeof(Tz::stTelemetrySample) / 4)
        << "anonymous memory grew from " << before << " to " << after << " bytes";
    telemetry->Release();
    writer->Release();
    reader->Release();
}

TEST_F(TelemetryStorage, StreamReopensAfterRelease)
{
    Tz::IStorageReader* reader = Stored_Stream(3000);
    ASSERT_NE(nullptr, reader);
    const std::string folder = Reader_Path(reader);
    uint64_t size = 0;
    ASSERT_EQ(0, reader->Get_Size(&size));
    reader->Release();

    for (const std::string& path : {folder, folder + "/Telemetry.k3m"})
    {
        Tz::IStorageReader* reopened = m_cModule.Open(path, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened) << path;
        Tz::ITelemetryReader* telemetry = Telemetry_Reader(reopened);
        ASSERT_NE(nullptr, telemetry);
        Expect_Stream(telemetry);
        for (uint64_t at : {0ull, 105ull, 15000ull, 29999ull, 1000000ull})
        {
            uint64_t index = 0;
            ASSERT_EQ(0, telemetry->Get_Nearest_Index(at, &index));
            EXPECT_EQ(Expected_Nearest(m_cExpected, at), index) << at;
        }
        uint64_t reopened_size = 0;
        ASSERT_EQ(0, reopened->Get_Size(&reopened_size));
        EXPECT_EQ(size, reopened_size);
        telemetry->Release();
        reopened->Release();
    }
}

// A stream opened from its stored files holds no descriptor (its samples are mapped), so that a folder of thousands
// of stored streams leaves the server able to take new programs; one that cannot be opened for want of descriptors
// is a failure to report, not a file of another kind.
TEST_F(TelemetryStorage, AStoredStreamHoldsNoDescriptorWhileListedOrRead)
{
    Tz::IStorageReader* reader = Stored_Stream(3000);
    ASSERT_NE(nullptr, reader);
    const std::string folder = Reader_Path(reader);
    reader->Release();

    const size_t before = Open_Descriptors();
    std::vector<Tz::IStorageReader*> opened;
    for (const std::string& path : {folder, folder + "/Telemetry.k3m", folder})
    {
        opened.push_back(m_cModule.Open(path, m_cGroup.Get()));
        ASSERT_NE(nullptr, opened.back()) << path;
    }
    EXPECT_EQ(before, Open_Descriptors());
    for (Tz::IStorageReader* stored : opened)
    {
        Tz::ITelemetryReader* telemetry = Telemetry_Reader(stored);
        ASSERT_NE(nullptr, telemetry);
        Expect_Stream(telemetry);
        telemetry->Release();
    }
    EXPECT_EQ(before, Open_Descriptors());
    // Out of descriptors at its folder, its main file or its samples file: the sound stream is told out of open
    // files (errno and log), never damaged or of another kind.
    for (const rlim_t free : {rlim_t{0}, rlim_t{1}, rlim_t{2}})
    {
        SCOPED_TRACE(std::to_string(free) + " descriptors left");
        // Without the storage's own writer thread, which may not run while no descriptor is left.
        Run_Alone([&] {
            CCaptureStdout errors(2);
            int result = 0;
            int error = 0;
            {
                const CDescriptorLimit limit(Next_Descriptor() + free);
                ASSERT_TRUE(limit.Set());
                EXPECT_EQ(nullptr, m_cModule.Open(folder + "/Telemetry.k3m", m_cGroup.Get(), &result));
                error = errno;
            }
            EXPECT_EQ(Tz::eFailure, result) << "a stream of this storage that could not be opened";
            EXPECT_EQ(EMFILE, error);
            const std::string told = errors.Finish();
            EXPECT_NE(std::string::npos, told.find("out of open files; the stream is not damaged")) << told;
            EXPECT_EQ(std::string::npos, told.find("missing or of another kind")) << told;
        });
    }
    EXPECT_EQ(0, opened[0]->Delete());
    for (Tz::IStorageReader* stored : opened)
    {
        stored->Release();
    }
}

// A live stream that the server, out of descriptors, asks for its files while it is silent gives them back with
// everything it took written out: it is read through its files opened for each read, a write-out that cannot open
// them again keeps what waits, and once they open the stream writes on where they end; reopened, it is whole.
TEST_F(TelemetryStorage, ASilentLiveStreamGivesItsFilesBackAndWritesOnWhereTheyEnd)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Add_Samples(500);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* live = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&live));
    const std::string folder = Reader_Path(live);
    const size_t held = Open_Descriptors();
    ASSERT_EQ(0, writer->Give_Back_Files());
    EXPECT_EQ(held - 3, Open_Descriptors()) << "its folder, its main file and its samples file";
    EXPECT_EQ(0, writer->Give_Back_Files()) << "given back already";
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(live);
    ASSERT_NE(nullptr, telemetry);
    Expect_Stream(telemetry);
    telemetry->Release();
    EXPECT_EQ(held - 3, Open_Descriptors()) << "read through files opened for the read alone";

    for (uint32_t i = 500; i < 1000; ++i)
    {
        Add(static_cast<uint16_t>(i % 3), 100 + 10ull * i, static_cast<double>(i));
    }
    // Without the storage's own writer thread, which may not run while no descriptor is left.
    Run_Alone([&] {
        {
            const CDescriptorLimit limit(Next_Descriptor());
            ASSERT_TRUE(limit.Set());
            errno = 0;
            EXPECT_EQ(Tz::eFailure, writer->Take_Back_Files());
            EXPECT_EQ(EMFILE, errno);
            EXPECT_EQ(0, Feed(writer, Take_Records())) << "taken into memory";
            EXPECT_EQ(Tz::eFailure, writer->Write_Out()) << "the files cannot open";
        }
        EXPECT_EQ(0, writer->Write_Out());
        EXPECT_EQ(held, Open_Descriptors());
        Tz::ITelemetryReader* written = Telemetry_Reader(live);
        ASSERT_NE(nullptr, written);
        Expect_Stream(written);
        written->Release();
        EXPECT_EQ(0, writer->Finish());

        Tz::IStorageReader* reopened = m_cModule.Open(folder, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened);
        written = Telemetry_Reader(reopened);
        ASSERT_NE(nullptr, written);
        Expect_Stream(written);
        char text[512] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(0, reopened->Get_Description(&description));
        EXPECT_EQ(nullptr, strstr(text, "lost")) << text;
        written->Release();
        reopened->Release();
    });
    writer->Release();
    live->Release();
}

TEST_F(TelemetryStorage, DamagedFoldersAreReportedAndKept)
{
    Tz::IStorageReader* reader = Stored_Stream(100);
    ASSERT_NE(nullptr, reader);
    const std::string source = Reader_Path(reader);
    reader->Release();
    const uint64_t samples_size = std::filesystem::file_size(source + "/samples");

    struct sCase
    {
        const char* pName;
        std::function<void(const std::string&)> fDamage;
        bool bOpens;
        uint64_t qwSamples;
    };
    const sCase cases[] = {
        {"last sample cut", [&](const std::string& f) { std::filesystem::resize_file(f + "/samples", samples_size - 5); },
         true, 99},
        {"no samples file", [](const std::string& f) { std::filesystem::remove(f + "/samples"); }, false, 0},
        {"samples of another kind",
         [](const std::string& f) { std::ofstream(f + "/samples", std::ios::binary | std::ios::in | std::ios::out) << "BAD"; },
         false, 0},
        {"main file of another kind",
         [](const std::string& f) {
             std::ofstream(f + "/Telemetry.k3m", std::ios::binary | std::ios::in | std::ios::out) << "NOTOURS";
         },
         false, 0},
        {"main file cut in its head", [](const std::string& f) { std::filesystem::resize_file(f + "/Telemetry.k3m", 10); },
         false, 0},
        // Its samples are kept but none is shown (the main file describes no counter), and none is counted.
        {"garbage after the head",
         [](const std::string& f) {
             std::ofstream(f + "/Telemetry.k3m", std::ios::binary | std::ios::in | std::ios::out).seekp(1432) << "\x01\x02";
         },
         true, 0},
    };
    for (const sCase& c : cases)
    {
        const std::string copy = m_cFolder / (std::string("copy-") + std::to_string(&c - cases));
        std::filesystem::copy(source, copy);
        c.fDamage(copy);
        int result = 0;
        Tz::IStorageReader* opened = m_cModule.Open(copy, m_cGroup.Get(), &result);
        EXPECT_EQ(c.bOpens, opened != nullptr) << c.pName;
        EXPECT_TRUE(std::filesystem::exists(copy)) << c.pName << ": never deleted";
        if (!opened)
        {
            EXPECT_NE(0, result) << c.pName;
            continue;
        }
        Tz::ITelemetryReader* telemetry = Telemetry_Reader(opened);
        Tz::stTelemetryInfo info{};
        ASSERT_EQ(0, telemetry->Get_Info(&info));
        EXPECT_EQ(c.qwSamples, static_cast<uint64_t>(info.qwSamples)) << c.pName;
        telemetry->Release();
        opened->Release();
    }
}

// A counter's description reaches the main file before its samples reach theirs: a main file that lost the
// descriptions of counters whose samples are stored was cut short. Such a stream opens, shows the counters it still
// describes, and says how many of its samples those are, in the colour of a loss; so does a stream that ended
// cleanly and lost the end of its last sample. A stream whose own description is cut off stays refused.
TEST_F(TelemetryStorage, AStreamCutShortOpensWithWhatItHoldsAndSaysSo)
{
    constexpr uint32_t SAMPLES = 100;
    Add_Samples(SAMPLES);
    const std::vector<std::vector<uint8_t>> records = Take_Records();
    // The describing records as the main file holds them after its head, and each counter's samples.
    std::vector<uint64_t> described;
    for (const auto& record : records)
    {
        uint32_t header = 0;
        memcpy(&header, record.data(), sizeof(header));
        if (K3_Record_Subtype(header) != 2)
        {
            described.push_back(record.size());
        }
    }
    uint64_t of_counter[3] = {};
    for (const auto& sample : m_cExpected)
    {
        ++of_counter[sample.wID];
    }
    // Ended as its sender said (finished), or left by its writer.
    const std::string finished = Store_Records(New_Writer(), records, true);
    const std::string left = Store_Records(New_Writer(), records, false);
    ASSERT_FALSE(finished.empty());
    ASSERT_FALSE(left.empty());
    const uint64_t main_size = std::filesystem::file_size(finished + "/Telemetry.k3m");
    const uint64_t samples_size = std::filesystem::file_size(finished + "/samples");
    ASSERT_EQ(5u, described.size()) << "info, UTC offset and three counters";
    const uint64_t head = main_size - described[0] - described[1] - described[2] - described[3] - described[4];
    auto cut = [](const char* file, uint64_t to) {
        return [file, to](const std::string& f) { std::filesystem::resize_file(f + "/" + file, to); };
    };
    const uint64_t first_two = of_counter[0] + of_counter[1];

    struct sCase
    {
        const char* pName;
        bool bFinished;
        std::function<void(const std::string&)> fDamage;
        bool bOpens;
        uint32_t dwCounters;        // described counters it shows
        std::string sDescription;
        uint32_t dwLevel;
    };
    const sCase cases[] = {
        {"last counter's description cut", true, cut("Telemetry.k3m", main_size - 3), true, 2,
         "cut short: " + std::to_string(first_two) + " of 100 samples", 2},
        {"last counter's description cut off whole", true, cut("Telemetry.k3m", main_size - described[4]), true, 2,
         "cut short: " + std::to_string(first_two) + " of 100 samples", 2},
        {"last counter's description cut, its writer gone without a finish", false,
         cut("Telemetry.k3m", main_size - 3), true, 2,
         "cut short: " + std::to_string(first_two) + " of 100 samples", 2},
        {"main file cut right after its head", true, cut("Telemetry.k3m", head), true, 0,
         "cut short: 0 of 100 samples", 2},
        {"its info record damaged", true,
         [&](const std::string& f) {
             std::ofstream(f + "/Telemetry.k3m", std::ios::binary | std::ios::in | std::ios::out).seekp(head)
                 << "\x01\x02";
         },
         true, 0, "damaged: 0 of 100 samples readable", 2},
        {"last sample cut", true, cut("samples", samples_size - 5), true, 3, "cut short after 99 samples", 2},
        // What a write the server's end interrupted leaves: a sample it had not acknowledged.
        {"last write cut off, not finished", false, cut("samples", samples_size - 5), true, 3, "99 samples", 0},
        {"whole", true, [](const std::string&) {}, true, 3, "100 samples", 0},
        {"main file cut in its head", true, cut("Telemetry.k3m", head - 400), false, 0, "", 0},
        {"samples file cut in its head", true, cut("samples", 10), false, 0, "", 0},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.pName);
        const std::string copy = m_cFolder / (std::string("cut-") + std::to_string(&c - cases));
        std::filesystem::copy(c.bFinished ? finished : left, copy);
        c.fDamage(copy);
        int result = 0;
        Tz::IStorageReader* opened = m_cModule.Open(copy, m_cGroup.Get(), &result);
        EXPECT_EQ(c.bOpens, opened != nullptr);
        if (!opened)
        {
            EXPECT_NE(0, result);
            continue;
        }
        Tz::ITelemetryReader* telemetry = Telemetry_Reader(opened);
        ASSERT_NE(nullptr, telemetry);
        EXPECT_EQ(c.dwCounters, telemetry->Get_New_Counters_Count());
        for (uint16_t id = 0; id < c.dwCounters; ++id)
        {
            Tz::stTelemetryCounter counter{};
            ASSERT_EQ(0, telemetry->Get_Counter(id, &counter, 3));
            EXPECT_STREQ(COUNTERS[id].pName, counter.pName);
        }
        char text[128] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(0, opened->Get_Description(&description));
        EXPECT_EQ(c.sDescription, text);
        EXPECT_EQ(c.dwLevel, description.dwLevel);
        telemetry->Release();
        opened->Release();
    }
}

TEST_F(TelemetryStorage, MalformedRecordsAreRefusedAndCounted)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    // A value before the info record has no clock to count its time from.
    const uint32_t value_header = (24u << 10) | (2u << 5) | 2u;
    uint8_t value[24] = {};
    memcpy(value, &value_header, 4);
    EXPECT_EQ(4, writer->Write(value, sizeof(value)));
    const uint32_t short_value = (8u << 10) | (2u << 5) | 2u;
    uint8_t cut[8] = {};
    memcpy(cut, &short_value, 4);
    EXPECT_EQ(4, writer->Write(cut, sizeof(cut)));
    const uint32_t trace_header = (4u << 10);
    EXPECT_EQ(4, writer->Write(&trace_header, 4));
    writer->Add_Lost(2);

    char text[128] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    ASSERT_EQ(0, reader->Get_Description(&description));
    EXPECT_EQ(2u, description.dwLevel);
    EXPECT_STREQ("0 samples, 2 lost, 3 damaged", text);
    EXPECT_EQ(0, writer->Finish());
    EXPECT_EQ(8, writer->Write(value, sizeof(value)));
    writer->Release();
    reader->Release();
}

// The description counts samples, and the numbers that never arrived, in the singular for one.
TEST_F(TelemetryStorage, DescriptionCountsSamplesInTheSingularForOne)
{
    struct sCase
    {
        uint32_t samples;
        uint64_t unarrived;
        const char* text;
    };
    const sCase cases[] = {
        {0, 0, "0 samples"},
        {1, 1, "1 sample; 1 sample number never arrived (refused or filtered calls included)"},
        {2, 2, "2 samples; 2 sample numbers never arrived (refused or filtered calls included)"},
    };
    // The channel announces itself and its counters once: each stream gets those records and as many values.
    Add_Samples(2);
    std::vector<std::vector<uint8_t>> announced;
    std::vector<std::vector<uint8_t>> values;
    for (auto& record : Take_Records())
    {
        uint32_t header = 0;
        memcpy(&header, record.data(), sizeof(header));
        (K3_Record_Subtype(header) == 2 ? values : announced).push_back(record);
    }
    ASSERT_EQ(2u, values.size());
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.text);
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer);
        std::vector<std::vector<uint8_t>> records = announced;
        records.insert(records.end(), values.begin(), values.begin() + test.samples);
        EXPECT_EQ(0, Feed(writer, records));
        EXPECT_EQ(0, writer->Add_Unarrived(test.unarrived));
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        char text[128] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(0, reader->Get_Description(&description));
        EXPECT_STREQ(test.text, text);
        EXPECT_EQ(test.unarrived ? 1u : 0u, description.dwLevel);
        EXPECT_EQ(0, writer->Finish());
        writer->Release();
        reader->Release();
    }
}

// A sender picks its counters' ids: what a live stream holds follows the counters it described, whatever their ids,
// and the values of ids it never described are stored with the stream's samples and hold nothing of their own.
TEST_F(TelemetryStorage, WhatALiveStreamHoldsFollowsItsDescribedCountersNotTheirIds)
{
    struct sCase
    {
        const char* what;
        uint32_t first;
        uint32_t step;
        uint32_t described;
        uint32_t undescribed;
    };
    const sCase cases[] = {
        {"numbered from 0 up", 0, 1, 1000, 0},
        {"far apart", 7, 15, 1000, 0},
        {"the highest id alone", 0xFFFF, 1, 1, 0},
        {"values of far ids never described", 3, 15, 0, 4000},
    };
    // What a described counter may hold: its entry (name, limits and statistics) and its place in two tables.
    constexpr uint64_t PER_COUNTER = 160;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer);
        std::vector<uint8_t> info;
        CMadeUpProgram::Telemetry_Info(info, "Made up");
        ASSERT_EQ(0, writer->Write(info.data(), static_cast<uint32_t>(info.size())));
        uint64_t before = 0;
        ASSERT_EQ(0, writer->Get_Held(&before));
        EXPECT_GT(before, 1432u) << "the stream itself, with its head, counts";
        std::vector<uint8_t> records;
        for (uint32_t i = 0; i < c.described + c.undescribed; i++)
        {
            const auto id = static_cast<uint16_t>(c.first + i * c.step);
            if (i < c.described)
            {
                CMadeUpProgram::Counter(records, id, "c" + std::to_string(i % 100));
            }
            CMadeUpProgram::Value(records, id, 0, i);
        }
        EXPECT_EQ(0, Feed(writer, Split_Records(records)));
        uint64_t after = 0;
        ASSERT_EQ(0, writer->Get_Held(&after));
        EXPECT_LE(after - before, c.described * PER_COUNTER + 4096) << after - before << " bytes";

        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        Tz::ITelemetryReader* telemetry = Telemetry_Reader(reader);
        ASSERT_NE(nullptr, telemetry);
        EXPECT_EQ(c.described, telemetry->Get_New_Counters_Count());
        EXPECT_EQ(c.described + c.undescribed, All_Samples(telemetry, 1024).size());
        for (uint32_t i = 0; i < c.described; i += 97)
        {
            Tz::stTelemetryCounter counter{};
            ASSERT_EQ(0, telemetry->Get_Counter(static_cast<uint16_t>(c.first + i * c.step), &counter, 3)) << i;
            EXPECT_STREQ(("c" + std::to_string(i % 100)).c_str(), counter.pName);
            EXPECT_EQ(1u, static_cast<uint64_t>(counter.qwSamples));
            EXPECT_EQ(static_cast<double>(i), static_cast<double>(counter.dbMax));
        }
        // An id never described has no counter, whatever its values.
        Tz::stTelemetryCounter none{};
        const auto past = static_cast<uint16_t>(c.first + (c.described + c.undescribed) * c.step);
        EXPECT_NE(0, telemetry->Get_Counter(past, &none, 3));
        telemetry->Release();
        EXPECT_EQ(0, writer->Finish());
        writer->Release();
        reader->Release();
    }
}

// Values of counters that the provider refused (the stream held all the counters it may) are told in the stream's
// description, in red, and stay told once the stream is opened again.
TEST_F(TelemetryStorage, RefusedValuesOfCountersAreToldAndKeptInTheHead)
{
    struct sCase
    {
        uint64_t refused;
        bool clean;
        const char* text;
    };
    const sCase cases[] = {
        {0, true, "2 samples"},
        {1, true, "2 samples; 1 sample of counters beyond what the server holds for a stream refused"},
        {40, false, "2 samples; 40 samples of counters beyond what the server holds for a stream refused"},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.text);
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer);
        std::vector<uint8_t> records;
        CMadeUpProgram::Telemetry_Info(records, "Made up");
        CMadeUpProgram::Counter(records, 0, "kept");
        CMadeUpProgram::Value(records, 0, 0, 1.0);
        CMadeUpProgram::Value(records, 0, 1, 2.0);
        EXPECT_EQ(0, Feed(writer, Split_Records(records)));
        EXPECT_EQ(0, writer->Add_Refused_Values(test.refused));
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        const auto describe = [](Tz::IStorageReader* from, uint32_t& level) {
            char text[256] = {};
            Tz::stStorageDescription description{0, text, sizeof(text)};
            EXPECT_EQ(0, from->Get_Description(&description));
            level = description.dwLevel;
            return std::string(text);
        };
        uint32_t level = 0;
        EXPECT_EQ(test.text, describe(reader, level));
        EXPECT_EQ(test.refused ? 2u : 0u, level);
        // Clean or not, the stream ends as it did before: the count rides above the finished bit.
        if (test.clean)
        {
            EXPECT_EQ(0, writer->Finish());
        }
        const std::string path = Reader_Path(reader);
        writer->Release();
        reader->Release();

        Tz::IStorageReader* opened = m_cModule.Open(path, m_cGroup.Get());
        ASSERT_NE(nullptr, opened);
        EXPECT_EQ(test.text, describe(opened, level));
        EXPECT_EQ(test.refused ? 2u : 0u, level);
        opened->Release();
        std::ifstream main(path + "/Telemetry.k3m", std::ios::binary);
        uint32_t finished = 0;
        main.seekg(1424);
        main.read(reinterpret_cast<char*>(&finished), sizeof(finished));
        EXPECT_EQ(test.clean ? 1u : 0u, finished & 1u);
    }
}

TEST_F(TelemetryStorage, DeleteRemovesOnlyTheStreamsOwnFiles)
{
    Tz::IStorageReader* reader = Stored_Stream(10);
    ASSERT_NE(nullptr, reader);
    const std::string folder = Reader_Path(reader);
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(reader);
    EXPECT_EQ(0, reader->Delete());
    EXPECT_FALSE(std::filesystem::exists(folder));
    // A reader still open keeps reading what it had.
    Tz::stTelemetrySample buffer[16];
    uint32_t read = 0;
    EXPECT_EQ(0, telemetry->Get_Samples(0, buffer, 16, &read));
    EXPECT_EQ(10u, read);
    telemetry->Release();
    reader->Release();

    // A new connection makes the channel announce itself again, as it does for every new stream.
    m_pSink->Set_Connected(0, 0);
    m_pSink->Set_Connected(1, 1);
    Tz::IStorageReader* second = Stored_Stream(10);
    ASSERT_NE(nullptr, second);
    const std::string kept = Reader_Path(second);
    std::ofstream(kept + "/notes.txt") << "someone else's";
    EXPECT_EQ(0, second->Delete());
    EXPECT_TRUE(std::filesystem::exists(kept + "/notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(kept + "/samples"));
    second->Release();
}

TEST_F(TelemetryStorage, QuietLiveStreamReachesTheDiskSoACrashLosesNothingOlder)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Add_Samples(500);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* live = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&live));
    const std::string folder = Reader_Path(live);
    const std::string copy = m_cFolder / "after-crash";
    ASSERT_TRUE(Wait_For(
        [&] {
            std::error_code ignored;
            std::filesystem::remove_all(copy, ignored);
            std::filesystem::copy(folder, copy, ignored);
            Tz::IStorageReader* reopened = m_cModule.Open(copy, m_cGroup.Get());
            Tz::ITelemetryReader* telemetry = Telemetry_Reader(reopened);
            Tz::stTelemetryInfo info{};
            const bool whole = telemetry && telemetry->Get_Info(&info) == 0 && info.qwSamples == 500 &&
                               info.wCounters == 3;
            if (telemetry)
            {
                telemetry->Release();
            }
            if (reopened)
            {
                reopened->Release();
            }
            return whole;
        },
        30000));
    Tz::IStorageReader* reopened = m_cModule.Open(copy, m_cGroup.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(reopened);
    Expect_Stream(telemetry);
    telemetry->Release();
    reopened->Release();
    writer->Release();
    live->Release();
}

// Once written out, every counter and sample is in the stream's files at once, as a crash right then would leave
// them: the provider acknowledges its sender only after this.
TEST_F(TelemetryStorage, WrittenOutSamplesAreInTheFilesBeforeAnyPeriodicWriteOut)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Add_Samples(500);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    EXPECT_EQ(0, writer->Write_Out());
    Tz::IStorageReader* live = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&live));
    const std::string copy = m_cFolder / "after-crash";
    std::filesystem::copy(Reader_Path(live), copy);
    Tz::IStorageReader* reopened = m_cModule.Open(copy, m_cGroup.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITelemetryReader* telemetry = Telemetry_Reader(reopened);
    ASSERT_NE(nullptr, telemetry);
    Expect_Stream(telemetry);
    telemetry->Release();
    reopened->Release();
    writer->Release();
    live->Release();
}

// Counters first seen while the disk refuses writes: their descriptions wait for it, so the samples stored once it
// takes writes again have their counters, named, also reopened.
TEST_F(TelemetryStorage, CounterDescriptionsThatCameWhileTheDiskWasFullAreKeptForTheSamplesAfter)
{
    CSmallDisk disk;
    std::string why;
    if (!disk.Mount(m_cFolder / "small", 2u << 20, why))
    {
        GTEST_SKIP() << "no small file system can be mounted here: " << why;
    }
    CStorageGroup group{NAME, m_cFolder / "small/streams"};
    CCaptureStdout errors(2);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TELEMETRY, "engine", "Engine");
    Zelmar::IStreamWriter* writer = m_cModule.Create(info, group.Get());
    ASSERT_NE(nullptr, writer);
    Add_Samples(3);
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    const std::string folder = Reader_Path(reader);
    ASSERT_TRUE(Wait_For([&] { return writer->Write_Out() == 0; }, 30000));

    // More counter descriptions than the main buffer holds, while the disk takes nothing.
    EXPECT_GT(disk.Fill(), 0u);
    const std::string name(100, 'n');
    uint16_t late = 0;
    for (int i = 0; i < 1500; ++i)
    {
        ASSERT_TRUE(m_pTelemetry->Create((name + std::to_string(i)).c_str(), 0, 0, 100, 100, 1, &late));
        g_qwClock.store(START + 1000);
        ASSERT_TRUE(m_pTelemetry->Add(late, i));
        Feed(writer, Take_Records());
    }
    disk.Free();
    ASSERT_TRUE(Wait_For([&] { return writer->Write_Out() == 0; }, 30000));
    g_qwClock.store(START + 2000);
    ASSERT_TRUE(m_pTelemetry->Add(late, 7));
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    EXPECT_EQ(0, writer->Finish());
    reader->Release();
    writer->Release();

    Tz::IStorageReader* reopened = m_cModule.Open(folder, group.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITelemetryReader* stored = Telemetry_Reader(reopened);
    ASSERT_NE(nullptr, stored);
    Tz::stTelemetryCounter counter{};
    ASSERT_EQ(0, stored->Get_Counter(late, &counter, 3));
    EXPECT_EQ(name + "1499", counter.pName);
    const uint64_t samples = counter.qwSamples;     // the record is packed
    EXPECT_GE(samples, 1u);
    stored->Release();
    reopened->Release();
}

TEST_F(TelemetryStorage, FullDiskCountsLostSamplesLeavesNoCutSampleAndWritesOnWhenSpaceReturns)
{
    CSmallDisk disk;
    std::string why;
    if (!disk.Mount(m_cFolder / "small", 2u << 20, why))
    {
        GTEST_SKIP() << "no small file system can be mounted here: " << why;
    }
    CStorageGroup group{NAME, m_cFolder / "small/streams"};
    CCaptureStdout errors(2);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TELEMETRY, "engine", "Engine");
    Zelmar::IStreamWriter* writer = m_cModule.Create(info, group.Get());
    ASSERT_NE(nullptr, writer);
    Add_Samples(30);
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    uint64_t accepted = 30;
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    const std::string file = Reader_Path(reader) + "/samples";
    constexpr uint64_t HEAD = 16;
    constexpr uint64_t SAMPLE = sizeof(Tz::stTelemetrySample);
    // The samples on disk, or -1 while a write is under way (the size grows page by page) or the file holds a
    // part of a sample: a write the disk refused is taken back at once, so the file is seen whole again soon.
    auto on_disk = [&] {
        std::error_code ignored;
        const uint64_t size = std::filesystem::file_size(file, ignored);
        return (size - HEAD) % SAMPLE ? ~uint64_t{0} : (size - HEAD) / SAMPLE;
    };
    auto whole = [&] { return on_disk() != ~uint64_t{0}; };
    ASSERT_TRUE(Wait_For([&] { return on_disk() == accepted; }, 30000));

    EXPECT_GT(disk.Fill(), 0u);
    uint64_t lost = 0;
    for (int round = 0; round < 30; ++round)
    {
        for (int i = 0; i < 1000; ++i)
        {
            Add(static_cast<uint16_t>(i % 3), 1000000 + 1000ull * round + i, i);
        }
        const auto records = Take_Records();
        const int refused = Feed(writer, records);
        lost += static_cast<uint64_t>(refused);
        accepted += records.size() - static_cast<uint64_t>(refused);
    }
    EXPECT_GT(lost, 0u);
    char text[128] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    ASSERT_EQ(0, reader->Get_Description(&description));
    EXPECT_EQ(2u, description.dwLevel);
    EXPECT_EQ(std::to_string(accepted) + " samples, " + std::to_string(lost) + " lost, 0 damaged", text);
    EXPECT_TRUE(Wait_For([&] { return whole() && on_disk() < accepted; }, 30000))
        << "the file ends on a whole sample, without the samples the disk refused";

    disk.Free();
    EXPECT_TRUE(Wait_For([&] { return on_disk() == accepted; }, 30000)) << on_disk();
    Add_Samples(10);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    accepted += 10;
    EXPECT_EQ(0, writer->Finish());
    EXPECT_EQ(accepted, on_disk());
    reader->Release();
    writer->Release();

    Tz::IStorageReader* reopened = m_cModule.Open(file.substr(0, file.rfind('/')), group.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITelemetryReader* stored = Telemetry_Reader(reopened);
    ASSERT_NE(nullptr, stored);
    Tz::stTelemetryInfo stored_info{};
    ASSERT_EQ(0, stored->Get_Info(&stored_info));
    EXPECT_EQ(accepted, static_cast<uint64_t>(stored_info.qwSamples));
    ASSERT_EQ(0, reopened->Get_Description(&description));
    EXPECT_EQ(std::to_string(accepted) + " samples, " + std::to_string(lost) + " lost, 0 damaged", text);
    stored->Release();
    reopened->Release();

    const std::string log = errors.Finish();
    const size_t first = log.find("cannot write");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_EQ(std::string::npos, log.find("cannot write", first + 1)) << "told once: " << log;
    EXPECT_NE(std::string::npos, log.find("writing works again; " + std::to_string(lost) + " records were lost"))
        << log;
}

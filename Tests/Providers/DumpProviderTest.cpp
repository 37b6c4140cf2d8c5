// The dump provider with K3 log files written by the K3 file sink: every channel a finished stream holding exactly
// the file's records; files cut short or damaged import their whole part and report the rest; other files are
// not taken.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DumpProvider.h"
#include "FakeCore.h"
#include "ProviderTestSupport.h"
#include "Support/K3File/K3dReader.h"
#include "Support/TempFolder.h"

namespace
{
using tRecords = std::vector<std::vector<uint8_t>>;

// A provider over a fake core, released (threads joined) at the end. Its memory bound is also the bound on what the
// live streams hold.
struct sRig
{
    CFakeCore core;
    CDumpProvider* provider = nullptr;

    explicit sRig(uint64_t memoryBytes = 1 << 20)
    {
        void* out = nullptr;
        core.Query_Interface(Tz::eCore, out);
        provider = new CDumpProvider(static_cast<Tz::ICore*>(out), memoryBytes);
        EXPECT_TRUE(provider->Start());
    }
    ~sRig() { provider->Release(); }

    int32_t Import(const std::string& path)
    {
        uint64_t reserved = 0;
        return provider->Import(path.c_str(), &reserved);
    }
};

// Writes a log file with a trace and a telemetry channel through the K3 file sink; answers its path.
std::string Write_Log(const CTempFolder& folder, int traces, int samples)
{
    std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder.Path() + " /K3.Name=writer";
    IK3_Client* client = K3_Create_Client(options.c_str());
    EXPECT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Engine", nullptr);
    void* module = nullptr;
    trace->Register_Module("Disk", &module);
    uint16_t counter = 0;
    telemetry->Create("Load", 0, 0, 100, 90, 1, &counter);
    // A caller that outruns the sink's writer is refused; the file must hold every record, so each is offered again
    // until it is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto taken = [&](bool done) {
        if (done || std::chrono::steady_clock::now() >= deadline)
        {
            return true;
        }
        std::this_thread::yield();
        return false;
    };
    for (int i = 0; i < traces; i++)
    {
        while (!taken(K3_TRACE_WARNING(trace, i % 2 ? module : nullptr, "record %d: %s %f", i, "text", i * 0.5) != 0))
        {
        }
    }
    for (int i = 0; i < samples; i++)
    {
        while (!taken(telemetry->Add(counter, i) != 0))
        {
        }
    }
    telemetry->Release();
    trace->Release();
    client->Release();
    auto files = K3Test::Log_Files(folder.Path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
}

// The records of each channel of a file, read by the test's own reader, for the frames wholly before `end`.
std::map<uint32_t, tRecords> File_Records(const K3Test::CK3dReader& reader, size_t end = SIZE_MAX)
{
    std::map<uint32_t, tRecords> channels;
    for (const auto& record : reader.Records())
    {
        if (record.offset + record.size > end)
        {
            continue;
        }
        const uint8_t* at = reader.Bytes().data() + record.offset;
        channels[record.channel].emplace_back(at, at + record.size);
    }
    return channels;
}

void Copy_Cut(const std::string& from, const std::string& to, size_t size, long damageAt = -1)
{
    std::ifstream in(from, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(std::min(size, bytes.size()));
    if (damageAt >= 0)
    {
        // A frame head announcing 2 bytes: no frame is that small.
        uint32_t bad = 2;
        std::memcpy(bytes.data() + damageAt, &bad, sizeof(bad));
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every stream the core got holds exactly the records of one channel, and every channel has its stream.
void Expect_Streams_Match(CFakeCore& core, const std::map<uint32_t, tRecords>& channels)
{
    auto streams = core.Streams();
    ASSERT_EQ(streams.size(), channels.size());
    for (const auto& stream : streams)
    {
        EXPECT_TRUE(stream.writer->Finished());
        tRecords records = stream.writer->Records();
        bool matched = false;
        for (const auto& channel : channels)
        {
            matched = matched || channel.second == records;
        }
        EXPECT_TRUE(matched) << stream.writer->Info().pStreamName << " " << records.size();
        uint32_t active = 1;
        ASSERT_NE(stream.live, nullptr);
        stream.live->Is_Active(&active);
        EXPECT_EQ(active, 0u);
        Tz::stStreamState state{Tz::eStreamOnline, 0};
        stream.live->Get_Connection_State(&state);
        EXPECT_EQ(state.dwState, Tz::eStreamFinished);
    }
}
} // namespace

TEST(DumpProvider, EveryChannelOfAFileBecomesAFinishedStreamWithAllItsRecords)
{
    CTempFolder folder;
    std::string path = Write_Log(folder, 3000, 700);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(path)) << reader.Error();

    sRig rig;
    ASSERT_EQ(rig.Import(path), Tz::eOk);
    auto reports = rig.provider->Wait_Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].whole);
    EXPECT_EQ(reports[0].error, "");
    EXPECT_EQ(reports[0].streams, 2u);
    Expect_Streams_Match(rig.core, File_Records(reader));

    auto logs = rig.core.Find("Logs", Tz::GUID_STREAM_TRACE);
    ASSERT_NE(logs.writer, nullptr);
    EXPECT_STREQ(logs.writer->Info().pProcessName, "writer");
    EXPECT_EQ(uint32_t{logs.writer->Info().dwProcessId}, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(uint32_t{logs.writer->Info().sProcessTime.dwHigh}, reader.Header().startTimeHigh);
    EXPECT_EQ(std::string(logs.writer->Info().pNode), reader.Header().hostName);
    EXPECT_NE(rig.core.Find("Engine", Tz::GUID_STREAM_TELEMETRY).writer, nullptr);
}

TEST(DumpProvider, SeveralFilesImportOneAfterTheOther)
{
    CTempFolder first;
    CTempFolder second;
    std::vector<std::string> paths = {Write_Log(first, 100, 10), Write_Log(second, 50, 20)};
    sRig rig;
    for (const std::string& path : paths)
    {
        ASSERT_EQ(rig.Import(path), Tz::eOk);
    }
    auto reports = rig.provider->Wait_Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (size_t i = 0; i < reports.size(); i++)
    {
        EXPECT_EQ(reports[i].path, paths[i]);
        EXPECT_TRUE(reports[i].whole);
    }
    std::map<uint32_t, tRecords> channels;
    uint32_t key = 0;
    for (const std::string& path : paths)
    {
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(path)) << reader.Error();
        for (auto& channel : File_Records(reader))
        {
            channels[key++] = channel.second;
        }
    }
    Expect_Streams_Match(rig.core, channels);
}

TEST(DumpProvider, DamagedOrTruncatedFilesImportWhatIsWholeAndReportTheRest)
{
    CTempFolder folder;
    std::string path = Write_Log(folder, 200, 50);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(path)) << reader.Error();
    const auto& frames = reader.Frames();
    ASSERT_GE(frames.size(), 4u);
    // A frame large enough to be cut in its middle, not the first.
    size_t big = 1;
    while (big + 1 < frames.size() && frames[big].size < 64)
    {
        big++;
    }
    ASSERT_GE(frames[big].size, 64u);
    const size_t at = frames[big].offset;

    struct sCase
    {
        const char* what;
        size_t size;            // bytes kept
        long damageAt;          // offset of a frame head made impossible, or -1
        size_t wholeUpTo;       // records of frames ending here or before are imported
        bool whole;
    };
    const sCase cases[] = {
        {"header only", CDumpProvider::HEADER_SIZE, -1, 0, true},
        {"cut inside a frame head", at + 2, -1, at, false},
        {"cut inside a frame", at + frames[big].size / 2, -1, at, false},
        {"impossible frame size", SIZE_MAX, static_cast<long>(frames[2].offset), frames[2].offset, false},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string damaged = folder / "damaged.k3d";
        Copy_Cut(path, damaged, c.size, c.damageAt);
        sRig rig;
        ASSERT_EQ(rig.Import(damaged), Tz::eOk);
        auto reports = rig.provider->Wait_Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].whole, c.whole);
        EXPECT_EQ(reports[0].error.empty(), c.whole);
        Expect_Streams_Match(rig.core, File_Records(reader, c.wholeUpTo));
    }
}

TEST(DumpProvider, FilesThatAreNoK3LogsAreNotTaken)
{
    CTempFolder folder;
    std::string text = folder / "notes.k3d";
    std::ofstream(text) << std::string(5000, 'n');
    std::string shortFile = folder / "short.k3d";
    std::ofstream(shortFile) << "K3";
    std::string pipe = folder / "pipe.k3d";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    sRig rig;
    for (const std::string& path : {text, shortFile, folder.Path(), folder / "missing.k3d", pipe})
    {
        EXPECT_EQ(rig.Import(path), Tz::eNotDone) << path;
    }
    uint64_t reserved = 0;
    EXPECT_EQ(rig.provider->Import(nullptr, &reserved), Tz::eBadArgument);
    EXPECT_TRUE(rig.provider->Wait_Reports().empty());
    EXPECT_EQ(rig.core.Count(), 0u);
}

TEST(DumpProvider, LargeFilesKeepEveryFrameAcrossTheReadBlocksAndAreCutAtTheSameFrames)
{
    CTempFolder folder;
    // Several read blocks of frames, so that frames straddle the blocks' edges.
    std::string path = Write_Log(folder, 150000, 20000);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(path)) << reader.Error();
    const auto& frames = reader.Frames();
    const size_t edge = CDumpProvider::HEADER_SIZE + (4u << 20);
    ASSERT_GT(reader.Bytes().size(), edge + 4096);
    size_t straddling = 0;
    while (straddling + 1 < frames.size() && frames[straddling].offset + frames[straddling].size <= edge)
    {
        straddling++;
    }
    const auto& cut = frames[straddling];
    ASSERT_LT(cut.offset, edge);

    struct sCase
    {
        const char* what;
        size_t size;
        long damageAt;
        size_t wholeUpTo;
        bool whole;
    };
    const sCase cases[] = {
        {"whole", SIZE_MAX, -1, SIZE_MAX, true},
        {"cut inside the frame across a block edge", edge, -1, cut.offset, false},
        {"cut inside the head of the frame after it", cut.offset + cut.size + 3, -1, cut.offset + cut.size, false},
        {"impossible frame size after the first block", SIZE_MAX, static_cast<long>(cut.offset + cut.size),
         cut.offset + cut.size, false},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string damaged = folder / "large.k3d";
        Copy_Cut(path, damaged, c.size, c.damageAt);
        sRig rig;
        ASSERT_EQ(rig.Import(damaged), Tz::eOk);
        auto reports = rig.provider->Wait_Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].whole, c.whole);
        EXPECT_EQ(reports[0].error.empty(), c.whole) << reports[0].error;
        const uint64_t kept = std::min(c.size, reader.Bytes().size());
        EXPECT_EQ(reports[0].skippedBytes, c.whole ? 0 : kept - c.wholeUpTo);
        Expect_Streams_Match(rig.core, File_Records(reader, c.wholeUpTo));
        // Once every queued file was replayed there is nothing left to show progress for.
        uint64_t done = 1;
        uint64_t total = 1;
        rig.provider->Get_Progress(done, total);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(total, 0u);
    }
}

TEST(DumpProvider, FramesWithMalformedRecordsAreLeftOutAloneAmongWholeNeighbours)
{
    CTempFolder folder;
    std::string path = Write_Log(folder, 20000, 3000);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(path)) << reader.Error();
    const auto& frames = reader.Frames();
    ASSERT_GT(frames.size(), 1000u);

    struct sCase
    {
        const char* what;
        std::vector<size_t> damaged;    // frames whose first record gets a type no record has
    };
    const size_t middle = frames.size() / 2;
    const sCase cases[] = {
        {"one frame in the middle", {middle}},
        {"two neighbouring frames", {middle, middle + 1}},
        {"the last frame", {frames.size() - 1}},
        {"every hundredth frame", {100, 200, 300, 400, 500, 600, 700, 800, 900}},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = reader.Bytes();
        std::map<uint32_t, tRecords> expected;
        for (const auto& record : reader.Records())
        {
            bool left = false;
            for (size_t index : c.damaged)
            {
                left = left || (record.offset >= frames[index].offset &&
                                record.offset < frames[index].offset + frames[index].size);
            }
            if (!left)
            {
                const uint8_t* at = bytes.data() + record.offset;
                expected[record.channel].emplace_back(at, at + record.size);
            }
        }
        for (size_t index : c.damaged)
        {
            uint8_t* header = bytes.data() + frames[index].offset + 4;
            header[0] = static_cast<uint8_t>((header[0] & ~0x1Fu) | 5u);
        }
        std::string damaged = folder / "records.k3d";
        std::ofstream(damaged, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        sRig rig;
        ASSERT_EQ(rig.Import(damaged), Tz::eOk);
        auto reports = rig.provider->Wait_Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].whole);
        EXPECT_EQ(reports[0].frames, frames.size());
        EXPECT_EQ(reports[0].badFrames, c.damaged.size());
        EXPECT_EQ(reports[0].error, "frames with malformed records");
        Expect_Streams_Match(rig.core, expected);
    }
}

// A file that opens one channel again and again would make a stream each time: one file is one source, and its
// streams beyond the bound on one source are refused, counted and reported.
TEST(DumpProvider, AFileThatReopensAChannelManyTimesMakesNoMoreStreamsThanOneSourceMay)
{
    CTempFolder folder;
    const std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder.Path() + " /K3.Name=writer";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    constexpr int REOPENED = 2000;
    for (int i = 0; i < REOPENED; i++)
    {
        IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
        ASSERT_NE(trace, nullptr);
        K3_TRACE_WARNING(trace, nullptr, "run %d", i);
        trace->Release();
    }
    client->Release();
    auto files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);

    // The file's reader may run far ahead of the writer, which then finds every stream the file has made so far
    // live at once (about 2 KB each): at 1 MiB some would be refused for want of memory, as many as the race gives.
    // Here they all fit, and only the bound on one source refuses streams.
    sRig rig(64u << 20);
    ASSERT_EQ(rig.Import(files[0]), Tz::eOk);
    auto reports = rig.provider->Wait_Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].streams, static_cast<uint64_t>(CStreamCaps::PER_SOURCE));
    EXPECT_EQ(reports[0].refusedStreams, static_cast<uint64_t>(REOPENED) - CStreamCaps::PER_SOURCE);
    // Each refused stream's info, description, data and close records.
    EXPECT_GE(reports[0].refusedRecords, 3u * (REOPENED - CStreamCaps::PER_SOURCE));
    EXPECT_EQ(rig.core.Count(), static_cast<size_t>(CStreamCaps::PER_SOURCE));
}

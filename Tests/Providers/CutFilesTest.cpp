// Stored streams whose files were cut, and K3 log files cut short: a real K3 client writes a ".k3d" file, the dump
// provider imports it into the real storage plug-ins, and the streams are opened again from their files as File >
// Open opens them. A stream never looks whole when a file it needs is cut: it shows what the whole stream shows,
// for every record or sample it shows, and its description tells the cut in the colour of a loss; a cut the stream
// can mend from its other files (a description copy, an index) costs it nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DumpProvider.h"
#include "K3.h"
#include "K3Telemetry.h"
#include "K3Trace.h"
#include "Support/K3File/K3dReader.h"
#include "Support/StoragesCore.h"
#include "Support/TempFolder.h"

namespace
{
constexpr uint64_t RECORDS = 300;       // trace records: a third at each of three call sites
constexpr uint64_t ALL_SAMPLES = 4 * RECORDS;  // 400 of "Load" alone, then 400 each of "Load" and "Heat"
constexpr uint64_t STREAM_HEAD = 1432;  // a stream's main file starts with its head
constexpr uint64_t SIDE_HEAD = 16;      // its other files with theirs
constexpr uint32_t COUNTER_RECORD = 1;  // the subtype of a counter's description (telemetry)
constexpr uint32_t FORMAT_RECORD = 1;   // and of a call site's (trace)
constexpr uint32_t DATA_RECORD = 2;     // the subtype of a call's record and of a sample's
constexpr uint32_t CLOSE_RECORD = 4;    // the subtype of a channel's last record, of either kind
constexpr uint32_t TRACE_TYPE = 0;      // the kinds of a log file's records
constexpr uint32_t TELEMETRY_TYPE = 2;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

// Offers a call again until the sink takes it (a caller that outruns the sink's writer is refused): the file must
// hold every record.
template <class Call>
void Taken(Call call)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!call() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::yield();
    }
}

// A log file of one program: a trace channel whose three call sites are described as they are first used, and a
// telemetry channel whose second counter is described halfway, both ended by the program's release.
std::string Write_Log(const std::string& folder)
{
    const std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + folder + "\" /K3.Name=cut";
    IK3_Client* client = K3_Create_Client(options.c_str());
    EXPECT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Engine", nullptr);
    void* module = nullptr;
    trace->Register_Module("Disk", &module);
    trace->Register_Thread("Worker", 0);
    uint16_t load = 0;
    uint16_t heat = 0;
    telemetry->Create("Load", 0, 0, 100, 90, 1, &load);
    for (uint64_t i = 0; i < RECORDS; i++)
    {
        if (i == RECORDS / 3)
        {
            telemetry->Create("Heat", 0, 0, 100, 90, 1, &heat);
        }
        const auto n = static_cast<unsigned>(i);
        Taken([&] {
            if (i < RECORDS / 3)
            {
                return trace->Trace(0, EK3TRACE_LEVEL_INFO, module, 10, "/src/a.cpp", "A", "first %u", n);
            }
            if (i < 2 * RECORDS / 3)
            {
                return trace->Trace(0, EK3TRACE_LEVEL_WARNING, module, 20, "/src/b.cpp", "B", "second %u of %s", n,
                                    "the run");
            }
            return trace->Trace(0, EK3TRACE_LEVEL_ERROR, module, 30, "/src/c.cpp", "C", "third %u", n);
        });
        // Four samples a record: of "Load" alone, then of "Load" and "Heat" in turn.
        for (uint64_t s = 0; s < 4; s++)
        {
            const uint16_t id = i >= RECORDS / 3 && s % 2 ? heat : load;
            Taken([&] { return telemetry->Add(id, static_cast<double>(i * 4 + s)); });
        }
    }
    trace->Unregister_Thread(0);
    telemetry->Release();
    trace->Release();
    client->Release();
    const std::vector<std::string> files = K3Test::Log_Files(folder);
    EXPECT_EQ(1u, files.size());
    return files.empty() ? std::string() : files[0];
}

// A core over the real storage plug-ins that imports one log file through the dump provider.
struct sImport
{
    CTempFolder folder;
    CStoragesCore core{TRACE_STORAGE_PLUGIN, TELEMETRY_STORAGE_PLUGIN, folder.Path()};

    explicit sImport(const std::string& file)
    {
        EXPECT_TRUE(core.Ready());
        auto* provider = new CDumpProvider(&core, 64u << 20);
        EXPECT_TRUE(provider->Start());
        EXPECT_EQ(0, provider->Import(file.c_str(), nullptr));
        provider->Wait_Reports();
        provider->Release();
    }
    // The folder of the imported stream of this channel.
    std::string Folder(const char* channel)
    {
        const char* path = nullptr;
        Tz::IStorageReader* reader = core.Find(channel).reader;
        if (!reader || reader->Get_Path(&path) != Tz::eOk || !path)
        {
            return {};
        }
        std::string folder = path;
        free(const_cast<char*>(path));
        return folder;
    }
};

// The K3 records of a stream file from `from` on: their offsets and subtypes.
struct sRecord
{
    uint64_t offset;
    uint32_t subtype;
};
std::vector<sRecord> Records_Of(const std::string& file, uint64_t from)
{
    std::vector<uint8_t> bytes(std::filesystem::file_size(file));
    FILE* in = fopen(file.c_str(), "rb");
    EXPECT_NE(nullptr, in);
    if (in)
    {
        EXPECT_EQ(bytes.size(), fread(bytes.data(), 1, bytes.size(), in));
        fclose(in);
    }
    std::vector<sRecord> records;
    for (uint64_t at = from; at + 4 <= bytes.size();)
    {
        uint32_t header = 0;
        memcpy(&header, &bytes[at], sizeof(header));
        const uint32_t size = K3_Record_Size(header);
        if (size < 4)
        {
            break;
        }
        records.push_back({at, K3_Record_Subtype(header)});
        at += size;
    }
    return records;
}

// The offset of the n-th record (from 1) of a subtype in a stream file.
uint64_t Nth_Record(const std::string& file, uint64_t from, uint32_t subtype, int n)
{
    for (const sRecord& record : Records_Of(file, from))
    {
        if (record.subtype == subtype && --n == 0)
        {
            return record.offset;
        }
    }
    ADD_FAILURE() << "no such record in " << file;
    return from;
}

// What a reader shows of one trace record.
struct sShown
{
    std::string text;
    std::string module;
    std::string thread;
    std::string function;
    uint64_t time;
    bool operator==(const sShown& other) const
    {
        return text == other.text && module == other.module && thread == other.thread &&
               function == other.function && time == other.time;
    }
};
std::ostream& operator<<(std::ostream& out, const sShown& shown)
{
    return out << "\"" << shown.text << "\" module \"" << shown.module << "\" thread \"" << shown.thread
               << "\" in \"" << shown.function << "\" at " << shown.time;
}

std::vector<sShown> Trace_Shown(Tz::ITraceReader* traces)
{
    uint64_t count = 0;
    EXPECT_EQ(Tz::eOk, traces->Get_Count(&count));
    std::vector<sShown> shown;
    for (uint64_t i = 0; i < count; i++)
    {
        char text[256] = {};
        Tz::stTrace record{};
        record.pText = text;
        record.qwTextSize = sizeof(text);
        EXPECT_EQ(Tz::eOk, traces->Get_Trace(i, &record, 1));
        shown.push_back({text, record.pModuleName ? record.pModuleName : std::to_string(record.dwModuleID),
                         record.pThreadName ? record.pThreadName : "", record.pFunction ? record.pFunction : "",
                         record.qwTime});
    }
    return shown;
}

// A trace stream's records as its reader shows them, and as a reader of its own that decodes apart shows them (read
// first or last).
std::vector<sShown> Trace_Shown(Tz::IStorageReader* reader, std::vector<sShown>& own, bool apartFirst = true)
{
    void* out = nullptr;
    EXPECT_EQ(Tz::eOk, reader->Query_Interface(Tz::eTraceReader, out));
    auto* traces = static_cast<Tz::ITraceReader*>(out);
    if (!traces)
    {
        return {};
    }
    std::vector<sShown> shown;
    if (!apartFirst)
    {
        shown = Trace_Shown(traces);
    }
    out = nullptr;
    if (reader->Query_Interface(Tz::eTraceReaders, out) == Tz::eOk && out)
    {
        auto* readers = static_cast<Tz::ITraceReaders*>(out);
        Tz::ITraceReader* apart = nullptr;
        EXPECT_EQ(Tz::eOk, readers->Open_Own_Reader(traces, &apart));
        if (apart)
        {
            own = Trace_Shown(apart);
            apart->Release();
        }
        readers->Release();
    }
    if (apartFirst)
    {
        shown = Trace_Shown(traces);
    }
    traces->Release();
    return shown;
}

// What a telemetry reader shows: its count on the Info page, its counters' counts, and the samples it gives.
struct sTelemetryShown
{
    uint64_t info = 0;                          // the Info page's "Samples"
    uint64_t counted = 0;                       // the counters' counts together
    std::map<uint16_t, std::string> counters;
    std::vector<Tz::stTelemetrySample> samples;
};
sTelemetryShown Telemetry_Shown(Tz::IStorageReader* reader)
{
    sTelemetryShown shown;
    void* out = nullptr;
    EXPECT_EQ(Tz::eOk, reader->Query_Interface(Tz::eTelemetryReader, out));
    auto* telemetry = static_cast<Tz::ITelemetryReader*>(out);
    if (!telemetry)
    {
        return shown;
    }
    Tz::stTelemetryInfo info{};
    EXPECT_EQ(Tz::eOk, telemetry->Get_Info(&info));
    shown.info = info.qwSamples;
    uint16_t id = 0;
    while (telemetry->Get_Next_Counter(&id) == Tz::eOk)
    {
        Tz::stTelemetryCounter counter{};
        EXPECT_EQ(Tz::eOk, telemetry->Get_Counter(id, &counter, 3));
        shown.counters[id] = counter.pName ? counter.pName : "";
        shown.counted += counter.qwSamples;
    }
    Tz::stTelemetrySample chunk[97];
    for (uint32_t got = 1; got;)
    {
        got = 0;
        EXPECT_EQ(Tz::eOk, telemetry->Get_Samples(shown.samples.size(), chunk, 97, &got));
        shown.samples.insert(shown.samples.end(), chunk, chunk + got);
    }
    telemetry->Release();
    return shown;
}

struct sDescription
{
    std::string text;
    uint32_t level;
};
sDescription Describe(Tz::IStorageReader* reader)
{
    char text[512] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    EXPECT_EQ(Tz::eOk, reader->Get_Description(&description));
    return {text, description.dwLevel};
}

// Cuts a file to `to` bytes (a negative `to` counts back from its end).
void Cut(const std::string& file, int64_t to)
{
    const auto size = static_cast<int64_t>(std::filesystem::file_size(file));
    std::filesystem::resize_file(file, static_cast<uintmax_t>(to < 0 ? size + to : to));
}
} // namespace

// Each row cuts one file: a stored trace's description copy, its index or its main file; a stored telemetry
// stream's main file or its samples; a log file before it is imported. The stream opened from what is left shows
// exactly what the whole stream shows, for every record or sample it shows (texts, modules, threads, times; samples
// of described counters only, which its Info page counts), and says in red when something is missing.
TEST(CutFiles, AStreamWhoseFileIsCutNeverLooksWhole)
{
    CTempFolder logs;
    const std::string log = Write_Log(logs.Path());
    ASSERT_FALSE(log.empty());
    K3Test::CK3dReader file;
    ASSERT_TRUE(file.Load(log)) << file.Error();

    sImport whole(log);
    const std::string trace = whole.Folder("Logs");
    const std::string telemetry = whole.Folder("Engine");
    ASSERT_FALSE(trace.empty());
    ASSERT_FALSE(telemetry.empty());
    std::vector<sShown> own;
    const std::vector<sShown> traced = Trace_Shown(whole.core.Find("Logs").reader, own);
    ASSERT_EQ(RECORDS, traced.size());
    ASSERT_EQ(traced, own);
    EXPECT_EQ("first 0", traced[0].text);
    EXPECT_EQ("second 100 of the run", traced[100].text);
    EXPECT_EQ("Disk", traced[299].module);
    EXPECT_EQ("Worker", traced[299].thread);
    EXPECT_LT(traced[0].time, traced[299].time);
    const sTelemetryShown sampled = Telemetry_Shown(whole.core.Find("Engine").reader);
    ASSERT_EQ(ALL_SAMPLES, sampled.samples.size());
    ASSERT_EQ(2u, sampled.counters.size());

    // The frames of the log file that hold its 150th call and its 600th sample: a cut inside one ends the file inside
    // a frame, and a frame head that cannot be read ends what can be imported.
    auto frame_of = [&](uint32_t type, uint64_t n) {
        for (const K3Test::sK3dRecord& record : file.Records())
        {
            if (record.type == type && record.subtype == DATA_RECORD && --n == 0)
            {
                for (const K3Test::sK3dFrame& frame : file.Frames())
                {
                    if (frame.offset <= record.offset && record.offset < frame.offset + frame.size)
                    {
                        return frame;
                    }
                }
            }
        }
        ADD_FAILURE() << "no such record in the log file";
        return K3Test::sK3dFrame{};
    };
    const K3Test::sK3dFrame call = frame_of(TRACE_TYPE, RECORDS / 2);
    const K3Test::sK3dFrame sample = frame_of(TELEMETRY_TYPE, ALL_SAMPLES / 2);
    // Where a channel's close record ends in the log file (the sink writes the channels' frames in its own order): a
    // stream whose channel closed before a cut is whole.
    const auto closed_at = [&](uint32_t type) {
        for (const K3Test::sK3dRecord& record : file.Records())
        {
            if (record.type == type && record.subtype == CLOSE_RECORD)
            {
                return record.offset + record.size;
            }
        }
        ADD_FAILURE() << "a channel without its close record";
        return size_t{0};
    };
    // The calls or samples of the log file before `end`: what an import of what precedes it holds.
    const auto data_before = [&](uint32_t type, uint64_t end) {
        return static_cast<uint64_t>(std::count_if(file.Records().begin(), file.Records().end(), [&](const auto& r) {
            return r.type == type && r.subtype == DATA_RECORD && r.offset + r.size <= end;
        }));
    };
    const auto damage = [](uint64_t at) {
        return [at](const std::string& f) {
            FILE* out = fopen(f.c_str(), "r+b");
            ASSERT_NE(nullptr, out);
            const uint32_t impossible = 2;   // no frame is that small
            fseek(out, static_cast<long>(at), SEEK_SET);
            fwrite(&impossible, sizeof(impossible), 1, out);
            fclose(out);
        };
    };

    enum eWhat
    {
        eTrace,
        eTelemetry,
        eImport,   // the log file, cut, then imported: both its streams
    };
    // What a stream shows: its description (%llu: what it shows, in records or samples), in the colour of a level,
    // and whether that is every record or sample of the whole stream (a log file's: all that precede its end).
    struct sShows
    {
        const char* pDescription;
        uint32_t dwLevel;
        bool bWhole;
    };
    const sShows whole_trace{"%llu records", 0, true};
    const sShows whole_telemetry{"%llu samples", 0, true};
    const sShows none{"", 0, true};
    struct sCase
    {
        const char* pName;
        eWhat eKind;
        std::function<void(const std::string&)> fCut;   // given the copied folder (or the copied log file)
        sShows sTrace;                                  // a log file: its streams still open where it ends
        sShows sTelemetry;
        uint64_t qwEnds = UINT64_MAX;                   // a log file: where what can be imported ends
    };
    const std::string meta = "/meta";
    const std::string main = "/Telemetry.k3m";
    const sCase cases[] = {
        {"description copy cut inside a record", eTrace,
         [&](const std::string& f) { Cut(f + meta, int64_t(Nth_Record(f + meta, SIDE_HEAD, FORMAT_RECORD, 2)) + 3); },
         whole_trace, none},
        {"description copy cut between two records", eTrace,
         [&](const std::string& f) { Cut(f + meta, int64_t(Nth_Record(f + meta, SIDE_HEAD, FORMAT_RECORD, 2))); },
         whole_trace, none},
        {"description copy cut to its head", eTrace, [&](const std::string& f) { Cut(f + meta, SIDE_HEAD); },
         whole_trace, none},
        {"index cut inside an entry", eTrace,
         [&](const std::string& f) { Cut(f + "/index", SIDE_HEAD + 8 * 150 + 5); }, whole_trace, none},
        {"main file cut in half", eTrace,
         [&](const std::string& f) {
             Cut(f + "/Trace.k3t", int64_t(std::filesystem::file_size(f + "/Trace.k3t") / 2));
         },
         {"cut short: %llu of 300 records", 2, false}, none},
        {"main file cut inside a counter's description", eTelemetry,
         [&](const std::string& f) {
             Cut(f + main, int64_t(Nth_Record(f + main, STREAM_HEAD, COUNTER_RECORD, 2)) + 5);
         },
         none, {"cut short: %llu of 1200 samples", 2, false}},
        {"samples cut inside the last", eTelemetry, [&](const std::string& f) { Cut(f + "/samples", -5); }, none,
         {"cut short after %llu samples", 2, false}},
        {"log file whole", eImport, [](const std::string&) {}, whole_trace, whole_telemetry},
        {"log file cut inside a call's frame", eImport,
         [&](const std::string& f) { Cut(f, int64_t(call.offset + call.size / 2)); },
         {"cut short after %llu records", 2, false}, {"cut short after %llu samples", 2, false}, call.offset},
        {"log file cut inside a sample's frame", eImport,
         [&](const std::string& f) { Cut(f, int64_t(sample.offset + sample.size / 2)); },
         {"cut short after %llu records", 2, false}, {"cut short after %llu samples", 2, false}, sample.offset},
        {"log file with a frame that cannot be read", eImport, damage(call.offset),
         {"damaged after %llu records", 2, false}, {"damaged after %llu samples", 2, false}, call.offset},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.pName);
        CTempFolder copies;
        // The streams opened from the cut files, and a core that holds them when they were imported.
        std::unique_ptr<sImport> imported;
        std::vector<std::pair<Tz::IStorageReader*, bool>> opened;   // reader, trace
        if (c.eKind == eImport)
        {
            const std::string copy = copies / "cut.k3d";
            std::filesystem::copy_file(log, copy);
            c.fCut(copy);
            imported = std::make_unique<sImport>(copy);
            for (bool isTrace : {true, false})
            {
                Tz::IStorageReader* reader = imported->core.Find(isTrace ? "Logs" : "Engine").reader;
                ASSERT_NE(nullptr, reader);
                reader->Add_Ref();
                opened.emplace_back(reader, isTrace);
                // What the import stored says the same when it is opened again from its files.
                const std::string folder = imported->Folder(isTrace ? "Logs" : "Engine");
                Tz::IStorageReader* again = imported->core.Open(isTrace, folder);
                ASSERT_NE(nullptr, again) << folder;
                opened.emplace_back(again, isTrace);
            }
        }
        else
        {
            const bool isTrace = c.eKind == eTrace;
            const std::string copy = copies / "stream";
            std::filesystem::copy(isTrace ? trace : telemetry, copy);
            c.fCut(copy);
            // Twice: each reads its records first through the stream's own decoder and then apart, or the other way.
            for (int twice = 0; twice < 2; twice++)
            {
                Tz::IStorageReader* reader = whole.core.Open(isTrace, copy);
                ASSERT_NE(nullptr, reader);
                opened.emplace_back(reader, isTrace);
            }
        }
        for (size_t at = 0; at < opened.size(); at++)
        {
            const auto [reader, isTrace] = opened[at];
            const uint32_t type = isTrace ? TRACE_TYPE : TELEMETRY_TYPE;
            // A log file's stream holds the calls or samples before where the file ends, and is whole when its
            // channel closed before that.
            const bool closed = c.eKind == eImport && closed_at(type) <= c.qwEnds;
            const sShows& whole_one = isTrace ? whole_trace : whole_telemetry;
            const sShows& shows = closed ? whole_one : isTrace ? c.sTrace : c.sTelemetry;
            const uint64_t all = c.eKind == eImport ? data_before(type, c.qwEnds) : isTrace ? RECORDS : ALL_SAMPLES;
            const sDescription description = Describe(reader);
            EXPECT_EQ(shows.dwLevel, description.level) << description.text;
            uint64_t count = 0;
            if (isTrace)
            {
                std::vector<sShown> apart;
                const std::vector<sShown> shown = Trace_Shown(reader, apart, at % 2 == 0);
                count = shown.size();
                EXPECT_EQ(Printf(shows.pDescription, static_cast<unsigned long long>(count)), description.text);
                EXPECT_EQ(shown, apart) << "read apart";
                const auto differs = std::mismatch(shown.begin(), shown.end(), traced.begin(), traced.end());
                if (differs.first != shown.end())
                {
                    ADD_FAILURE() << "record " << differs.first - shown.begin() << " shows " << *differs.first
                                  << " for " << *differs.second;
                }
            }
            else
            {
                const sTelemetryShown shown = Telemetry_Shown(reader);
                count = shown.samples.size();
                EXPECT_EQ(Printf(shows.pDescription, static_cast<unsigned long long>(shown.info)), description.text);
                // One count: the Info page's, the counters' and the samples given agree.
                EXPECT_EQ(shown.info, count);
                EXPECT_EQ(shown.counted, count);
                // The samples shown are the whole stream's samples of the counters shown, in their order.
                size_t matched = 0;
                for (const Tz::stTelemetrySample& sample : sampled.samples)
                {
                    if (matched < count && shown.counters.count(sample.wID) &&
                        memcmp(&sample, &shown.samples[matched], sizeof(sample)) == 0)
                    {
                        matched++;
                    }
                }
                EXPECT_EQ(count, matched) << "samples that are not the whole stream's";
                EXPECT_TRUE(std::all_of(shown.samples.begin(), shown.samples.end(),
                                        [&](const Tz::stTelemetrySample& s) { return shown.counters.count(s.wID); }))
                    << "samples of a counter not described";
            }
            EXPECT_EQ(shows.bWhole || c.eKind == eImport, count == all) << count << " of " << all;
            reader->Release();
        }
    }
}

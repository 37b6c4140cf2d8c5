// The trace storage plug-in, loaded as the core loads it: records made by the real K3 trace channel go in through
// the writer and come back through the readers with the texts the K3 text sink prints for the same calls; the
// stream reopens after release, readers run concurrently, filters fill views and write stream files, damaged
// folders are reported and kept, and Delete removes only the stream's own files.
#include "CaptureStdout.h"
#include "Descriptors.h"
#include "FileSizeLimit.h"
#include "SmallDisk.h"
#include "StorageModule.h"
#include "StoredStreams.h"
#include "TempFolder.h"
#include "WaitFor.h"

#include "K3.h"
#include "K3Trace.h"
#include "RecordingSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Drives the trace storage plug-in end to end through a fixture that loads the module, opens a K3
// trace channel over a recording sink with a counting timer, and registers one module and one
// thread on it. Each test makes channel calls, takes the sink's raw records, feeds them to a
// stream writer from the module, and then checks the writer's readers, or readers reopened from
// the stream's folder. The expected texts are built with Printf from the same format and
// arguments. The helpers in the two anonymous namespaces build those texts, walk main files record
// by record and compare readers field by field. The later tests shrink the disk, the descriptor
// table or the file size limit to drive the storage into its failure paths.
constexpr const char* NAME = "Storage: K3 Trace";
// Goes into every channel's configuration next to Timer; the tests compare record times only by
// their order, never against this value.
constexpr uint64_t FREQUENCY = 10000000;

// Declared with the printf format attribute so the compiler checks every Printf use, including the
// ones the CALL macro makes, against its format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    // The argument list is walked twice, once to measure and once to write, and a va_list can be
    // read only once, hence the copy for the first pass.
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // With a null buffer and size 0, vsnprintf only returns the length the text would have,
    // without the terminator: "%d items" with 42 gives "42 items", so 8.
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // One byte more for the terminating null that vsnprintf always writes; an empty result makes a
    // one-byte string here.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    // Drops the terminator so size() equals the text's length, and comparisons with texts a reader
    // returns match exactly.
    text.resize(static_cast<size_t>(length));
    return text;
}

// Shared by every channel the tests create and never reset between tests, so times only grow
// within one process.
std::atomic<uint64_t> g_qwTimer{5000};
// Each call returns the current value and moves it on by 10, so the first records of a run get
// 5000, 5010 and 5020. Every record's time is therefore strictly above the one before, as
// Expect_Calls requires. The context pointer is ignored, and the atomic add keeps two concurrent
// calls from getting the same value.
uint64_t Timer(void*)
{
    return g_qwTimer.fetch_add(10);
}

// A 6000-character text built once and kept for the life of the process, so the c_str() pointer
// that the CALL table and the full-disk tests pass stays valid across calls and tables.
const std::string& Long_Text()
{
    static const std::string text(6000, 'x');
    return text;
}

// One trace call and the text a console sink prints as its message.
struct sCall
{
    // Compared with the stored record's level and used as an index into the six per-level
    // counters, so every table level must be below 6.
    eK3Trace_Level eLevel;
    // Makes the call on the given channel with the given module handle and returns what Trace
    // returned; the callers expect true.
    std::function<int(IK3_Trace*, void*)> fCall;
    // Built by Printf when the table is made, from the same format and arguments, so it is exactly
    // what printf gives for the call.
    std::string sText;
};

#define CALL(level, ...)                                                                                            \
    sCall                                                                                                           \
    {                                                                                                               \
        level,                                                                                                      \
            [](IK3_Trace* trace, void* module) {                                                                    \
                return trace->Trace(0, level, module, static_cast<uint16_t>(__LINE__), "/src/app/main.cpp", "Run", \
                                    __VA_ARGS__);                                                                   \
            },                                                                                                      \
            Printf(__VA_ARGS__)                                                                                     \
    }

// Rebuilt on each use, since the texts are computed when the vector is made. The ten entries cover
// integer, string, floating, wide, empty and long arguments, width and flag forms, and a literal
// percent. By level there is one trace, one debug, four info, two warnings, one error and one
// critical call; the counter and filter tests rely on this split.
std::vector<sCall> Calls()
{
    return {
        CALL(EK3TRACE_LEVEL_TRACE, "%d items", 42),
        CALL(EK3TRACE_LEVEL_DEBUG, "%s and %s", "left", "right"),
        CALL(EK3TRACE_LEVEL_INFO, "pi is %5.2f, e is %.4e", 3.14159, 2.718281828),
        CALL(EK3TRACE_LEVEL_WARNING, "%x/%X/%o/%u", 255u, 255u, 8u, 4000000000u),
        CALL(EK3TRACE_LEVEL_ERROR, "%lld and %hd and %c", -1234567890123LL, static_cast<short>(-7), 'z'),
        CALL(EK3TRACE_LEVEL_CRITICAL, "100%% done"),
        CALL(EK3TRACE_LEVEL_INFO, "wide %ls", L"world"),
        CALL(EK3TRACE_LEVEL_INFO, "%s", ""),
        CALL(EK3TRACE_LEVEL_WARNING, "long %s end", Long_Text().c_str()),
        CALL(EK3TRACE_LEVEL_INFO, "%-6d|%06d|%+d", 12, 34, 56),
    };
}

// Fixture: each test gets a fresh temporary folder with a storage group under its streams folder,
// the loaded plug-in, and a channel named Channel A writing into a recording sink, with module
// Network and thread Main thread registered.
class TraceStorage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The module must load before anything else; the failure message comes from dlerror, which
        // tells why the shared object could not be opened.
        ASSERT_TRUE(m_cModule.Loaded()) << dlerror();
        // Made before the channel, since the channel is created over it in Open_Channel.
        m_pSink = new CRecordingSink();
        Open_Channel();
    }

    // The channel anew, with its module and thread: its descriptions go out again. The last one is released, and
    // what it left in the sink dropped.
    void Open_Channel()
    {
        // Only on a reopen: the old channel is released before the new one is made, and whatever
        // it wrote at release is cleared, so the next Take_Records starts with the new channel's
        // own records.
        if (m_pTrace)
        {
            m_pTrace->Release();
            m_pSink->Clear();
        }
        // No context, the shared counting timer and its frequency; the remaining hooks stay null.
        stTrace_Conf conf{nullptr, FREQUENCY, &Timer, nullptr, nullptr};
        m_pTrace = K3_Create_Trace(m_pSink, "Channel A", &conf);
        ASSERT_NE(nullptr, m_pTrace);
        // Verbosity at the trace level, so no call of the table is held back by the channel
        // itself.
        m_pTrace->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        // m_pModule receives the handle that every call passes back; readers show it under the
        // module name Network.
        ASSERT_TRUE(m_pTrace->Register_Module("Network", &m_pModule));
        // Names the calling thread, so records carry Main thread with this thread's ID, which
        // Expect_Calls compares with m_uCaller.
        ASSERT_TRUE(m_pTrace->Register_Thread("Main thread", 0));
    }

    void TearDown() override
    {
        // The channel goes before the sink it writes into. Either pointer may still be null when
        // SetUp stopped at a failed assertion.
        if (m_pTrace)
        {
            m_pTrace->Release();
        }
        if (m_pSink)
        {
            m_pSink->Release();
        }
    }

    // The channel's records so far, from the sink; the sink forgets them.
    std::vector<std::vector<uint8_t>> Take_Records()
    {
        // The sink's bytes are split into one vector per record, in the order the channel wrote
        // them.
        auto records = Split_Records(m_pSink->Bytes(0));
        // Clearing right after means each record is taken exactly once; feeding the same records
        // to two writers needs the returned copy.
        m_pSink->Clear();
        return records;
    }

    Zelmar::IStreamWriter* New_Writer()
    {
        // Every writer is a trace stream of process app named Channel A in the fixture's group.
        // Two writers made this way still get separate folders, as
        // SecondStreamOfTheSameNameGetsItsOwnFolder checks.
        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
        return m_cModule.Create(info, m_cGroup.Get());
    }

    static Tz::ITraceReader* Trace_Reader(Tz::IStorageReader* reader)
    {
        void* out = nullptr;
        // Null when the reader is null or does not offer the trace interface. Otherwise it returns
        // the interface pointer, which the caller releases apart from the storage reader.
        return reader && reader->Query_Interface(Tz::eTraceReader, out) == 0 ? static_cast<Tz::ITraceReader*>(out)
                                                                              : nullptr;
    }

    // Get_Trace with texts into a fresh record.
    static std::string Text(Tz::ITraceReader* reader, uint64_t index, Tz::stTrace* out = nullptr)
    {
        // 16 KiB covers every table text, the longest being a little over 6000 characters, so the
        // texts come back whole.
        std::vector<char> text(16384);
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        // The last argument 1 asks for texts. Any nonzero result gives a marker that no expected
        // text equals, so comparisons fail visibly.
        if (reader->Get_Trace(index, &record, 1) != 0)
        {
            return "<failed>";
        }
        // The copy's pText points at the local buffer, which is gone on return: callers take the
        // text from the returned string and only the other fields from out.
        if (out)
        {
            *out = record;
        }
        // Read up to its terminator, which Get_Trace writes within qwTextSize, as the small-buffer
        // check in RecordsReadBackWithTheTextsOfTheTextSink shows.
        return text.data();
    }

    static uint64_t Count(Tz::ITraceReader* reader)
    {
        uint64_t count = 0;
        // A failed Get_Count is reported through EXPECT and counts as 0, so a caller comparing
        // counts fails as well.
        EXPECT_EQ(0, reader->Get_Count(&count));
        return count;
    }

    // Writes every call of the table once, then finishes: the stream's reader.
    Tz::IStorageReader* Stored_Calls()
    {
        Zelmar::IStreamWriter* writer = New_Writer();
        EXPECT_NE(nullptr, writer);
        // Returns null rather than asserting, since gtest's ASSERT macros can only be used in
        // functions that return void.
        if (!writer)
        {
            return nullptr;
        }
        for (const sCall& call : Calls())
        {
            // Each call is checked to return true, so a refused call shows up here rather than as
            // a short count later.
            EXPECT_TRUE(call.fCall(m_pTrace, m_pModule));
        }
        // Everything the sink holds since the last take goes to the writer in one Feed; 0 means
        // nothing was refused.
        EXPECT_EQ(0, Feed(writer, Take_Records()));
        // Finish comes before Get_Reader, so the returned reader belongs to a finished stream
        // whose files are complete.
        EXPECT_EQ(0, writer->Finish());
        Tz::IStorageReader* reader = nullptr;
        EXPECT_EQ(0, writer->Get_Reader(&reader));
        // The writer's reference is dropped at once; the returned reader stays usable and is the
        // caller's to Release.
        writer->Release();
        return reader;
    }

    void Expect_Calls(Tz::ITraceReader* reader)
    {
        const std::vector<sCall> calls = Calls();
        // A wrong count stops the check, since the loop below reads records by the table's
        // indexes.
        ASSERT_EQ(calls.size(), Count(reader));
        uint64_t previous_time = 0;
        for (size_t i = 0; i < calls.size(); ++i)
        {
            Tz::stTrace record{};
            EXPECT_EQ(calls[i].sText, Text(reader, i, &record)) << i;
            EXPECT_EQ(calls[i].eLevel, static_cast<uint32_t>(record.dwLevel)) << i;
            // File path, file name and function are those that every CALL passes; the file name is
            // the last part of the path.
            EXPECT_STREQ("/src/app/main.cpp", record.pFilePath);
            EXPECT_STREQ("main.cpp", record.pFileName);
            EXPECT_STREQ("Run", record.pFunction);
            EXPECT_STREQ("Network", record.pModuleName);
            EXPECT_STREQ("Main thread", record.pThreadName);
            // Compared with the ID taken when the fixture was built, which stays right when the
            // check runs in a part started with Run_Alone.
            EXPECT_EQ(m_uCaller, static_cast<uint32_t>(record.dwThreadID));
            EXPECT_NE(0u, static_cast<uint32_t>(record.wLine));
            const uint64_t time = record.qwTime;
            // Strictly greater: Timer adds 10 per call, and previous_time starts at 0, below
            // Timer's first value of 5000.
            EXPECT_GT(time, previous_time) << "the channel's timer advances with every call";
            previous_time = time;
        }
        const uint64_t* counters = nullptr;
        ASSERT_EQ(0, reader->Get_Counters(&counters));
        ASSERT_NE(nullptr, counters);
        // Built from the table by level, so adding a call needs no change here as long as its
        // level stays below 6.
        uint64_t expected[6] = {};
        for (const sCall& call : calls)
        {
            ++expected[call.eLevel];
        }
        for (int level = 0; level < 6; ++level)
        {
            // The counters must match the table's split by level, with six entries read.
            EXPECT_EQ(expected[level], counters[level]) << level;
        }
    }

    // A new live stream written with the first half of the calls (their count): its writer, and its reader in live.
    Zelmar::IStreamWriter* Half_Written(Tz::IStorageReader*& live, size_t& half)
    {
        Zelmar::IStreamWriter* writer = New_Writer();
        const std::vector<sCall> calls = Calls();
        // With the ten table calls, the first five are made and written; the caller makes the
        // rest.
        half = calls.size() / 2;
        // The calls and the Feed are skipped when no writer was made, which leaves live null for
        // the caller's ASSERT.
        for (size_t i = 0; writer && i < half; ++i)
        {
            EXPECT_TRUE(calls[i].fCall(m_pTrace, m_pModule));
        }
        // One EXPECT covers the writer, the Feed and Get_Reader. The writer is neither finished
        // nor written out, so the stream stays live and its records may still be in memory only.
        EXPECT_TRUE(writer && Feed(writer, Take_Records()) == 0 && writer->Get_Reader(&live) == 0);
        return writer;
    }

    // The reader's texts are those of the first count calls.
    void Expect_First_Texts(Tz::IStorageReader* stored, size_t count)
    {
        // Asks for the trace interface anew and releases it at the end, so repeated checks on one
        // storage reader each start from a fresh interface.
        Tz::ITraceReader* traces = Trace_Reader(stored);
        ASSERT_NE(nullptr, traces);
        // Stops on a wrong count, since the loop reads by index.
        ASSERT_EQ(count, Count(traces));
        const std::vector<sCall> calls = Calls();
        for (size_t i = 0; i < count; ++i)
        {
            EXPECT_EQ(calls[i].sText, Text(traces, i)) << i;
        }
        traces->Release();
    }

    // Declared first because m_cGroup's initializer uses it, and members are built in declaration
    // order.
    CTempFolder m_cFolder;
    // The group names this plug-in and keeps its streams in a streams folder inside the temporary
    // one; other tests check this folder's mode and that Delete leaves it in place.
    CStorageGroup m_cGroup{NAME, m_cFolder / "streams"};
    // The thread that makes the calls (a part run alone reads them in another process).
    const uint32_t m_uCaller = static_cast<uint32_t>(gettid());
    // Loads the plug-in from ZELMAR_TRACE_STORAGE as the core would; SetUp checks that it loaded.
    CStorageModule m_cModule{ZELMAR_TRACE_STORAGE};
    // Raw pointers owned by reference count: TearDown releases the channel, then the sink.
    CRecordingSink* m_pSink = nullptr;
    IK3_Trace* m_pTrace = nullptr;
    // The handle that Register_Module returns for Network; every call passes it back.
    void* m_pModule = nullptr;
};

// A filter by level, or by a text the message must hold.
class CFilter : public Tz::ITraceFilter
{
public:
    // A null text means no text search, and the filter then goes by level alone.
    CFilter(uint32_t level, const char* text) : m_dwLevel(level), m_sText(text ? text : "") {}
    // Returns 0 to accept and 2 to refuse. A text filter ignores the level: "and" accepts "left
    // and right" whatever its level. A level filter accepts its level and every one above it.
    int32_t Check(const Tz::stTrace* record) override
    {
        // Counted for every call, from whatever thread the storage runs it on, so a test can check
        // that each record was checked exactly once.
        checked.fetch_add(1);
        if (!m_sText.empty())
        {
            // A record without text is refused by a text filter.
            return record->pText && strstr(record->pText, m_sText.c_str()) ? 0 : 2;
        }
        return record->dwLevel >= m_dwLevel ? 0 : 2;
    }
    // 1 only when a text was given, so the storage can tell whether the filter reads texts.
    int32_t Is_Text_Search() override { return m_sText.empty() ? 0 : 1; }
    // These counts free nothing: the filters live on the stack or in a unique_ptr, and the tests
    // check that refs is back at 1 once the storage has let go.
    int32_t Add_Ref() override { return ++refs; }
    int32_t Release() override { return --refs; }

    // Starts at 1 for the test's own reference.
    std::atomic<int32_t> refs{1};
    // Atomic because the storage may run Check on several threads at once.
    std::atomic<uint64_t> checked{0};

private:
    uint32_t m_dwLevel;
    std::string m_sText;
};

bool Filter_Done(Tz::ITraceReader* reader)
{
    uint32_t percent = 0;
    // True only once the filter status reads 0 with 100 percent. With no filter or an unfinished
    // one it is false, and Wait_For keeps polling.
    return reader->Get_Filter_Status(&percent) == 0 && percent == 100;
}

// Walks a main file from its head to its end: false when it does not end on a whole trace record. `data` counts
// the data records.
bool Whole_Records(const std::string& file, uint64_t& data)
{
    // The whole file is read at once; a file that cannot be opened gives no bytes and so false.
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    data = 0;
    uint32_t head = 0;
    // Shorter than 16 bytes cannot hold the head size stored at offset 12.
    if (bytes.size() < 16)
    {
        return false;
    }
    // The head's size, a 32-bit value in host order at offset 12; the records start right after
    // the head.
    memcpy(&head, &bytes[12], sizeof(head));
    size_t at = head;
    while (at < bytes.size())
    {
        uint32_t header = 0;
        // Fewer than 4 bytes left cannot hold a record header, so the file ends inside a record.
        if (bytes.size() - at < 4)
        {
            return false;
        }
        memcpy(&header, &bytes[at], sizeof(header));
        // The header keeps the record's full size in bits 10 and up, a kind in bits 5 to 9, and
        // zero in bits 0 to 4: a 24-byte data record has header (24 << 10) | (2 << 5), which is
        // 24640.
        const uint32_t size = header >> 10;
        // Nonzero low bits, a size under the 4-byte header, or a size running past the file's end
        // all mean the file does not end on whole records.
        if ((header & 31u) != 0 || size < 4 || size > bytes.size() - at)
        {
            return false;
        }
        // Kind 2 marks a data record; records of other kinds are walked over but not counted.
        data += ((header >> 5) & 31u) == 2 ? 1 : 0;
        at += size;
    }
    // False also when the head size itself points past the end, as in a main file cut inside its
    // head, since the loop then never runs.
    return at == bytes.size();
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    // Matches are searched again from one character after each match, so overlapping matches
    // count: "aa" in "aaa" counts 2, and an empty part counts once per position plus one.
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++count;
    }
    return count;
}

} // namespace

TEST_F(TraceStorage, PluginDescribesItselfAndTakesOnlyTraceStreams)
{
    Tz::stPluginInfo info{};
    // The plug-in info must name the trace storage GUID, the storage type, the interface version
    // and the group's name, and a null output is refused with 2.
    ASSERT_EQ(0, m_cModule.Get_Plugin_Info(&info));
    EXPECT_TRUE(Tz::GUID_Equal(Tz::GUID_STORAGE_TRACE, info.sGUID));
    EXPECT_EQ(Tz::ePluginStorage, info.dwType);
    EXPECT_EQ(Tz::INTERFACE_VERSION, info.dwVersion);
    EXPECT_STREQ(NAME, info.pName);
    EXPECT_NE(nullptr, info.pFormats);
    EXPECT_EQ(2, m_cModule.Get_Plugin_Info(nullptr));
    // Only the trace stream GUID is supported; telemetry and null both give 5, and Create refuses
    // a telemetry stream outright.
    EXPECT_EQ(0, m_cModule.Is_Stream_Supported(&Tz::GUID_STREAM_TRACE));
    EXPECT_EQ(5, m_cModule.Is_Stream_Supported(&Tz::GUID_STREAM_TELEMETRY));
    EXPECT_EQ(5, m_cModule.Is_Stream_Supported(nullptr));
    Tz::stStreamInfo telemetry = Stream_Info(Tz::GUID_STREAM_TELEMETRY, "app", "T");
    EXPECT_EQ(nullptr, m_cModule.Create(telemetry, m_cGroup.Get()));
}

TEST_F(TraceStorage, ModuleExportsOnlyTheStorageEntryPoints)
{
    // The exported symbols are compared as one list, in this order, so any further symbol the
    // shared object exports fails the test.
    EXPECT_EQ((std::vector<std::string>{"Check_Settings", "Create_Storage", "Get_Plugin_Info", "Is_Stream_Supported",
                                        "Open_Storage"}),
              Defined_Exports(ZELMAR_TRACE_STORAGE));
}

TEST_F(TraceStorage, RecordsReadBackWithTheTextsOfTheTextSink)
{
    // A finished stream of the ten table calls; Expect_Calls then checks texts, fields, times and
    // per-level counters.
    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    Tz::ITraceReader* traces = Trace_Reader(reader);
    ASSERT_NE(nullptr, traces);
    Expect_Calls(traces);

    Tz::stStreamInfo info{};
    ASSERT_EQ(0, reader->Get_Info(&info));
    EXPECT_TRUE(Tz::GUID_Equal(Tz::GUID_STREAM_TRACE, info.sType));
    EXPECT_STREQ("app", info.pProcessName);
    EXPECT_STREQ("Channel A", info.pStreamName);
    EXPECT_STREQ("test-host", info.pNode);
    EXPECT_EQ(4242u, static_cast<uint32_t>(info.dwProcessId));
    // Nonzero only if the stream got a start time.
    EXPECT_NE(0u, static_cast<uint32_t>(info.sStreamTime.dwHigh)) << "the stream starts when the channel did";

    // Without texts the caller's buffer is left alone.
    char untouched[8] = "keep";
    Tz::stTrace record{};
    record.pText = untouched;
    record.qwTextSize = sizeof(untouched);
    EXPECT_EQ(0, traces->Get_Trace(0, &record, 0));
    EXPECT_STREQ("keep", untouched);
    // A small buffer gets the start of the message, terminated.
    EXPECT_EQ(0, traces->Get_Trace(1, &record, 1));
    // The 8-byte buffer takes the first seven characters of "left and right" and the terminator,
    // which gives "left an".
    EXPECT_STREQ("left an", untouched);
    // Index 10 is one past the last of the ten records and is refused with 2, as a null record is.
    EXPECT_EQ(2, traces->Get_Trace(Calls().size(), &record, 1));
    EXPECT_EQ(2, traces->Get_Trace(0, nullptr, 1));

    void* other = nullptr;
    // A trace stream offers no telemetry reader, and an interface it lacks gives 6.
    EXPECT_EQ(6, reader->Query_Interface(Tz::eTelemetryReader, other));
    traces->Release();
    reader->Release();
}

TEST_F(TraceStorage, StreamReopensAfterReleaseFromItsFolderOrMainFile)
{
    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    // Taken before the release. The path reported is the folder whether the stream was opened from
    // the folder or from the main file inside it.
    const std::string folder = Reader_Path(reader);
    uint64_t size = 0;
    ASSERT_EQ(0, reader->Get_Size(&size));
    reader->Release();

    // The folder and its Trace.k3t both open the same stream, with the same size and the same
    // path.
    for (const std::string& path : {folder, folder + "/Trace.k3t"})
    {
        Tz::IStorageReader* reopened = m_cModule.Open(path, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened) << path;
        Tz::ITraceReader* traces = Trace_Reader(reopened);
        ASSERT_NE(nullptr, traces);
        Expect_Calls(traces);
        uint64_t reopened_size = 0;
        ASSERT_EQ(0, reopened->Get_Size(&reopened_size));
        EXPECT_EQ(size, reopened_size);
        EXPECT_EQ(folder, Reader_Path(reopened));
        traces->Release();
        reopened->Release();
    }
    int result = 0;
    // The temporary folder holds only the streams folder and no stream of its own, so Open fails
    // with a nonzero result.
    EXPECT_EQ(nullptr, m_cModule.Open(m_cFolder.Path(), m_cGroup.Get(), &result));
    EXPECT_NE(0, result);
}

// A stream opened from its stored files is read like a finished live stream, through its files opened again for each
// read: a folder of thousands of stored streams holds no descriptor, and leaves the server able to take new programs.
// One that cannot be opened for want of descriptors is a failure to report, not a file of another kind.
TEST_F(TraceStorage, AStoredStreamHoldsNoDescriptorWhileListedOrRead)
{
    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    const std::string folder = Reader_Path(reader);
    reader->Release();

    // Counted before the four readers are made, so any descriptor that one of them keeps open
    // shows as a difference.
    const size_t before = Open_Descriptors();
    std::vector<Tz::IStorageReader*> opened;
    // The same stream twice from its folder and twice from its main file.
    for (const std::string& path : {folder, folder + "/Trace.k3t", folder, folder + "/Trace.k3t"})
    {
        opened.push_back(m_cModule.Open(path, m_cGroup.Get()));
        ASSERT_NE(nullptr, opened.back()) << path;
    }
    EXPECT_EQ(before, Open_Descriptors());
    for (Tz::IStorageReader* stored : opened)
    {
        Tz::ITraceReader* traces = Trace_Reader(stored);
        ASSERT_NE(nullptr, traces);
        Expect_Calls(traces);
        traces->Release();
    }
    // Reading opens the file only for the read, so the count is unchanged afterwards.
    EXPECT_EQ(before, Open_Descriptors()) << "read through its file opened for the read";

    // Without the storage's own writer thread, which may not run while no descriptor is left.
    Run_Alone([&] {
        // The limit is the next free descriptor number, so no further file can be opened while the
        // limit is in scope.
        const CDescriptorLimit limit(Next_Descriptor());
        ASSERT_TRUE(limit.Set());
        int result = 0;
        EXPECT_EQ(nullptr, m_cModule.Open(folder + "/Trace.k3t", m_cGroup.Get(), &result));
        // eFailure, unlike the 5 that an unknown file gets in DamagedFoldersAreReportedAndKept, so
        // the core does not offer the file to another plug-in.
        EXPECT_EQ(Tz::eFailure, result) << "a stream of this storage that could not be opened";
    });
    // A stream listed twice and deleted through one listing: the other still reads what it had.
    EXPECT_EQ(0, opened[0]->Delete());
    Tz::ITraceReader* traces = Trace_Reader(opened[1]);
    ASSERT_NE(nullptr, traces);
    Expect_Calls(traces);
    traces->Release();
    // All four are released, the deleted listing too.
    for (Tz::IStorageReader* stored : opened)
    {
        stored->Release();
    }
}

// A live stream that the server, out of descriptors, asks for its files while it is silent gives all four back with
// everything it took written out, and is read through its main file opened for each read; a write-out that cannot
// open them again keeps what waits, and once they open the stream writes on where its files end: reopened from
// them, it holds every call with its texts, its index and its descriptions, in owner-only files.
TEST_F(TraceStorage, ASilentLiveStreamGivesItsFilesBackAndWritesOnWhereTheyEnd)
{
    Tz::IStorageReader* live = nullptr;
    size_t half = 0;
    Zelmar::IStreamWriter* writer = Half_Written(live, half);
    ASSERT_NE(nullptr, live);
    const std::vector<sCall> calls = Calls();
    const std::string folder = Reader_Path(live);
    // The count while the live stream holds its files. It drops by 4 once the files are given back
    // and is reached again once they are written out.
    const size_t held = Open_Descriptors();
    // The stream is silent here, since nothing has been fed since Half_Written.
    ASSERT_EQ(0, writer->Give_Back_Files());
    EXPECT_EQ(held - 4, Open_Descriptors()) << "its folder, its main file, its index and its description copy";
    // The five texts read back through the main file opened only for the read.
    Expect_First_Texts(live, half);
    EXPECT_EQ(held - 4, Open_Descriptors()) << "read through its main file opened for the read alone";

    // The second half is made on the channel but stays in the sink until the limit is set.
    for (size_t i = half; i < calls.size(); ++i)
    {
        EXPECT_TRUE(calls[i].fCall(m_pTrace, m_pModule));
    }
    // Without the storage's own writer thread, which may not run while no descriptor is left.
    Run_Alone([&] {
        {
            // Held only inside this block, so the Write_Out after it can open the files again.
            const CDescriptorLimit limit(Next_Descriptor());
            ASSERT_TRUE(limit.Set());
            // errno is cleared first, so an EMFILE afterwards can only come from Take_Back_Files.
            errno = 0;
            EXPECT_EQ(Tz::eFailure, writer->Take_Back_Files());
            EXPECT_EQ(EMFILE, errno);
            // Files that cannot open do not refuse records: Feed takes the second half into memory
            // with result 0.
            EXPECT_EQ(0, Feed(writer, Take_Records())) << "taken into memory";
            // The write-out cannot open the files either, and keeps the waiting records instead of
            // dropping them.
            EXPECT_EQ(Tz::eFailure, writer->Write_Out()) << "the files cannot open";
        }
        // With descriptors free again, the waiting records go out, and the stream holds its four
        // files again, back at held.
        EXPECT_EQ(0, writer->Write_Out());
        EXPECT_EQ(held, Open_Descriptors());
        Tz::ITraceReader* written = Trace_Reader(live);
        ASSERT_NE(nullptr, written);
        // All ten calls in order, the first half from before the give-back and the second from
        // memory.
        Expect_Calls(written);
        written->Release();
        EXPECT_EQ(0, writer->Finish());

        Tz::IStorageReader* reopened = m_cModule.Open(folder, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened);
        written = Trace_Reader(reopened);
        ASSERT_NE(nullptr, written);
        Expect_Calls(written);
        written->Release();
        reopened->Release();
        // Every file the writer made or reopened is owner read and write only; only the permission
        // bits are compared.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            struct stat status{};
            ASSERT_EQ(0, stat(entry.path().c_str(), &status));
            EXPECT_EQ(0600u, status.st_mode & 0777u) << entry.path();
        }
    });
    writer->Release();
    live->Release();
}

// A live stream quiet for a while, or that gives its files back while silent, or that ends, gives back its copy of its
// describing records (what it holds drops by at least the copy), since its files hold them: a reader's texts and a
// later describing record take it back from the meta file, or from the main file where the meta file cannot be read.
TEST_F(TraceStorage, AQuietStreamGivesBackItsDescriptionCopyAndReadsItAgain)
{
    enum class eQuiet
    {
        eWaits,         // quiet: its buffers and its copy go back after a while
        eFiles,         // it gives its files back
        // Finished, so nothing is written on after its copy is given back.
        eEnds,
    };
    struct sCase
    {
        const char* what;
        eQuiet quiet;
        bool metaGone;      // its meta file cannot be read when the copy is needed again
    };
    const sCase cases[] = {
        {"quiet, then read and written on", eQuiet::eWaits, false},
        {"its files given back, then read and written on", eQuiet::eFiles, false},
        {"its files given back, its meta file gone", eQuiet::eFiles, true},
        {"ended", eQuiet::eEnds, false},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        Tz::IStorageReader* live = nullptr;
        size_t half = 0;
        Zelmar::IStreamWriter* writer = Half_Written(live, half);
        ASSERT_NE(nullptr, live);
        const std::vector<sCall> calls = Calls();
        uint64_t held = 0;
        // What the stream holds right after the first half, including its description copy; the
        // drop is measured from here.
        ASSERT_EQ(0, writer->Get_Held(&held));
        // Except in eWaits, the stream is made quiet on purpose: finished for eEnds, files given
        // back for eFiles; eWaits is left to go quiet on its own.
        if (c.quiet != eQuiet::eWaits)
        {
            ASSERT_EQ(0, c.quiet == eQuiet::eEnds ? writer->Finish() : writer->Give_Back_Files());
        }
        uint64_t given = held;
        // Polled until the held amount is at least 4096 below the start: with 100000 held, 95904
        // or less passes.
        const auto given_back = [&] { return writer->Get_Held(&given) == 0 && given + 4096 <= held; };
        EXPECT_TRUE(Wait_For(given_back, 30000))
            << given << " of " << held << " held: the copy, grown by 4 KiB at least, is given back";
        // Removed after the copy is given back, so the texts read next have to be found from the
        // main file alone.
        if (c.metaGone)
        {
            ASSERT_EQ(0, unlink((Reader_Path(live) + "/meta").c_str()));
        }
        Expect_First_Texts(live, half);
        // Reading took the copy back, and staying quiet must give it back once more.
        if (c.quiet == eQuiet::eWaits)
        {
            EXPECT_TRUE(Wait_For(given_back, 30000)) << "read again, and given back again as the stream stays quiet";
        }
        // An ended stream cannot be written on, and with meta removed only the reading is checked.
        if (c.quiet != eQuiet::eEnds && !c.metaGone)
        {
            // New call sites: their descriptions go behind the copy taken back.
            for (size_t i = half; i < calls.size(); ++i)
            {
                EXPECT_TRUE(calls[i].fCall(m_pTrace, m_pModule));
            }
            // The files come back before the rest of the calls is fed and the stream finished.
            EXPECT_EQ(0, writer->Take_Back_Files());
            EXPECT_EQ(0, Feed(writer, Take_Records()));
            EXPECT_EQ(0, writer->Finish());
            // Reopened, the stream must hold all ten calls, with the second half's call sites
            // described after the copy that was taken back.
            Tz::IStorageReader* reopened = m_cModule.Open(Reader_Path(live), m_cGroup.Get());
            ASSERT_NE(nullptr, reopened);
            Tz::ITraceReader* written = Trace_Reader(reopened);
            ASSERT_NE(nullptr, written);
            Expect_Calls(written);
            written->Release();
            reopened->Release();
        }
        writer->Release();
        live->Release();
        // The next case's stream is described anew.
        Open_Channel();
    }
}

TEST_F(TraceStorage, FoldersAndFilesAreOwnerOnly)
{
    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    const std::string folder = Reader_Path(reader);
    reader->Release();
    struct stat status{};
    ASSERT_EQ(0, stat(folder.c_str(), &status));
    // The stream's folder and the group's streams folder are 0700, and every file inside the
    // stream's folder is 0600, checked on the permission bits alone.
    EXPECT_EQ(0700u, status.st_mode & 0777u);
    ASSERT_EQ(0, stat((m_cFolder / "streams").c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 0777u);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        ASSERT_EQ(0, stat(entry.path().c_str(), &status));
        EXPECT_EQ(0600u, status.st_mode & 0777u) << entry.path();
    }
}

TEST_F(TraceStorage, SecondStreamOfTheSameNameGetsItsOwnFolder)
{
    // Two finished streams of one process and one name, made one after the other.
    Tz::IStorageReader* first = Stored_Calls();
    Tz::IStorageReader* second = Stored_Calls();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(Reader_Path(first), Reader_Path(second));
    first->Release();
    second->Release();
}

// A program may make more than a thousand channels of one name within one second: each stream gets a folder of its
// own all the same. The first ones keep the names stored streams have (the name, then "-1" to "-999"), and the later
// ones go on counting.
TEST_F(TraceStorage, EveryStreamOfOneNameAndSecondGetsAFolderHoweverMany)
{
    // More than 1000, so the folder suffixes have to run past -999.
    constexpr size_t STREAMS = 1100;
    std::set<std::string> folders;
    for (size_t i = 0; i < STREAMS; ++i)
    {
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer) << "stream " << i;
        Tz::IStorageReader* reader = nullptr;
        // The reader is taken only for its folder path; each stream is finished and released
        // before the next is made.
        EXPECT_EQ(0, writer->Get_Reader(&reader));
        folders.insert(Reader_Path(reader));
        EXPECT_EQ(0, writer->Finish());
        reader->Release();
        writer->Release();
    }
    EXPECT_EQ(STREAMS, folders.size());
    // The folder name joins process name, process ID and stream name with dashes, with the space
    // of "Channel A" turned into an underscore.
    const std::string base = m_cFolder / "streams/app-4242-Channel_A";
    // The first folder has no suffix and the second gets -1, so the 1100th gets -1099.
    for (const std::string& name : {base, base + "-1", base + "-999", base + "-1000", base + "-1099"})
    {
        EXPECT_EQ(1u, folders.count(name)) << name;
    }
}

TEST_F(TraceStorage, LostAndDamagedRecordsShowInTheDescriptionAndSurviveReopening)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    ASSERT_TRUE(Calls()[0].fCall(m_pTrace, m_pModule));
    EXPECT_EQ(0, Feed(writer, Take_Records()));

    char description_text[128] = {};
    Tz::stStorageDescription description{0, description_text, sizeof(description_text)};
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    ASSERT_EQ(0, reader->Get_Description(&description));
    EXPECT_EQ(0u, description.dwLevel);
    // One data record was fed and none was refused, so the level is 0 and the count singular.
    EXPECT_STREQ("1 record", description_text);

    // Five records told as lost by the provider, apart from anything the writer refuses.
    EXPECT_EQ(0, writer->Add_Lost(5));
    // Cut records, a wrong size, another channel type: refused and counted.
    const uint32_t bad_size = (999u << 10) | (2u << 5);
    // A 24-byte record whose low five bits are 2, which Whole_Records would also refuse; padded
    // carries it with 20 zero bytes after the header.
    const uint32_t telemetry = (24u << 10) | (2u << 5) | 2u;
    uint8_t padded[24] = {};
    memcpy(padded, &telemetry, 4);
    // Each refused write returns 4 and adds one damaged record, three in all with the empty write.
    EXPECT_EQ(4, writer->Write(&bad_size, 4));
    EXPECT_EQ(4, writer->Write(padded, sizeof(padded)));
    EXPECT_EQ(4, writer->Write(nullptr, 0));
    ASSERT_EQ(0, reader->Get_Description(&description));
    // Damaged or lost records raise the level to 2.
    EXPECT_EQ(2u, description.dwLevel);
    EXPECT_STREQ("1 record, 5 lost, 3 damaged", description_text);

    EXPECT_EQ(0, writer->Finish());
    // After Finish a write gets 8 and counts nothing, so the description below still says 3
    // damaged.
    EXPECT_EQ(8, writer->Write(padded, sizeof(padded))) << "after Finish";
    const std::string folder = Reader_Path(reader);
    writer->Release();
    reader->Release();

    Tz::IStorageReader* reopened = m_cModule.Open(folder, m_cGroup.Get());
    ASSERT_NE(nullptr, reopened);
    description.dwLevel = 0;
    ASSERT_EQ(0, reopened->Get_Description(&description));
    // Lost and damaged counts are kept in the stream's files, so the reopened stream says the
    // same.
    EXPECT_STREQ("1 record, 5 lost, 3 damaged", description_text);
    reopened->Release();
}

// A batch goes record by record when it is small and straight from the caller's memory into the main file when it
// is large; either way the files hold exactly what writing the records one at a time gives, and the readers show
// the same records.
TEST_F(TraceStorage, BatchesStoreWhatRecordsOneAtATimeStore)
{
    struct sCase
    {
        const char* what;
        int rounds;     // of the table of calls
    };
    // 1, 12 and 60 rounds of the ten calls give batches of 10, 120 and 600 records.
    const std::vector<sCase> cases = {{"a small batch", 1}, {"a large batch", 12}, {"a batch past the buffers", 60}};
    // A file's bytes behind its head: the main file's head tells its size, a side file's is 16 bytes.
    auto file = [](const std::string& path, bool main) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Side files such as index and meta are compared from byte 16; the main file from the head
        // size at offset 12, or from 16 when the file is too short to hold it.
        uint32_t head = 16;
        if (main && bytes.size() >= 16)
        {
            memcpy(&head, &bytes[12], sizeof(head));
        }
        // min keeps a head size past the file's end from moving the iterator out of range; the
        // result is then empty.
        return std::vector<uint8_t>(bytes.begin() + static_cast<long>(std::min<size_t>(head, bytes.size())),
                                    bytes.end());
    };
    // The channel's describing records, taken from the first case and put in front of later cases'
    // records, since the channel does not send them again.
    std::vector<std::vector<uint8_t>> describing;
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.what);
        for (int round = 0; round < test.rounds; ++round)
        {
            for (const sCall& call : Calls())
            {
                ASSERT_TRUE(call.fCall(m_pTrace, m_pModule));
            }
        }
        // The channel describes itself once: later streams get its describing records first.
        auto records = Take_Records();
        if (describing.empty())
        {
            // Keeps records whose kind, read from the high bits of the first byte, is not 2, the
            // data kind.
            std::copy_if(records.begin(), records.end(), std::back_inserter(describing),
                         [](const std::vector<uint8_t>& record) { return ((record[0] >> 5) & 31u) != 2; });
        }
        else
        {
            records.insert(records.begin(), describing.begin(), describing.end());
        }
        // Two streams of the same records: one fed record by record, the other as one batch.
        Zelmar::IStreamWriter* single = New_Writer();
        Zelmar::IStreamWriter* batched = New_Writer();
        ASSERT_NE(nullptr, single);
        ASSERT_NE(nullptr, batched);
        EXPECT_EQ(0, Feed(single, records));
        EXPECT_EQ(0, Feed_Batch(batched, records));
        std::vector<Tz::IStorageReader*> readers(2, nullptr);
        ASSERT_EQ(0, single->Get_Reader(&readers[0]));
        ASSERT_EQ(0, batched->Get_Reader(&readers[1]));
        // Live, before the write-out: the readers find the records wherever they are.
        Tz::ITraceReader* live = Trace_Reader(readers[1]);
        ASSERT_NE(nullptr, live);
        // Read from the batched stream before Finish: it must hold every record, the last being
        // the table's last call.
        ASSERT_EQ(Calls().size() * static_cast<size_t>(test.rounds), Count(live));
        EXPECT_EQ(Calls().back().sText, Text(live, Count(live) - 1));
        live->Release();
        EXPECT_EQ(0, single->Finish());
        EXPECT_EQ(0, batched->Finish());
        const std::string first = Reader_Path(readers[0]);
        const std::string second = Reader_Path(readers[1]);
        // The heads are left out, and the rest of all three files must be identical byte for byte
        // between the two ways of writing.
        const auto main = file(second + "/Trace.k3t", true);
        EXPECT_EQ(file(first + "/Trace.k3t", true), main);
        // Guards against both main files being empty or unreadable, which would compare equal.
        EXPECT_FALSE(main.empty());
        EXPECT_EQ(file(first + "/index", false), file(second + "/index", false));
        EXPECT_EQ(file(first + "/meta", false), file(second + "/meta", false));
        single->Release();
        batched->Release();
        for (Tz::IStorageReader* reader : readers)
        {
            reader->Release();
        }

        // Reopened from its files, the batched stream reads as the calls were made.
        Tz::IStorageReader* reopened = m_cModule.Open(second, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened);
        Tz::ITraceReader* traces = Trace_Reader(reopened);
        ASSERT_NE(nullptr, traces);
        ASSERT_EQ(Calls().size() * static_cast<size_t>(test.rounds), Count(traces));
        // Checks the first round and the last round against the table: the first ten and the last
        // ten records.
        for (size_t i = 0; i < Calls().size(); ++i)
        {
            EXPECT_EQ(Calls()[i].sText, Text(traces, i)) << i;
            EXPECT_EQ(Calls()[i].sText, Text(traces, Count(traces) - Calls().size() + i)) << i;
        }
        traces->Release();
        reopened->Release();
    }
}

// Damaged records inside a batch, small or large, are refused and counted as Write counts them; bytes at its end
// that hold no whole record count as one; the rest of the batch is stored; after Finish nothing is.
TEST_F(TraceStorage, DamagedRecordsInABatchAreCountedAndTheRestIsStored)
{
    struct sCase
    {
        const char* what;
        int rounds;
    };
    for (const sCase& test : {sCase{"a small batch", 1}, sCase{"a large batch", 12}})
    {
        SCOPED_TRACE(test.what);
        for (int round = 0; round < test.rounds; ++round)
        {
            for (const sCall& call : Calls())
            {
                ASSERT_TRUE(call.fCall(m_pTrace, m_pModule));
            }
        }
        auto records = Take_Records();
        // Whole table records before the two bad entries are added.
        const size_t good = records.size();
        const uint32_t telemetry = (24u << 10) | (2u << 5) | 2u;
        std::vector<uint8_t> padded(24, 0);
        memcpy(padded.data(), &telemetry, 4);
        // The refused record goes into the middle, so the records after it must still be stored.
        records.insert(records.begin() + static_cast<long>(records.size() / 2), padded);
        // Three bytes at the end, too few for a header, which counts as one damaged record.
        records.push_back({1, 2, 3});
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer);
        // A batch with refused parts returns 4, as Write does for one refused record.
        EXPECT_EQ(4, Feed_Batch(writer, records));
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        Tz::ITraceReader* traces = Trace_Reader(reader);
        ASSERT_NE(nullptr, traces);
        const uint64_t data_records = Calls().size() * static_cast<size_t>(test.rounds);
        EXPECT_EQ(data_records, Count(traces));
        char text[128] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(0, reader->Get_Description(&description));
        // The middle record and the three end bytes make 2 damaged; nothing is lost.
        EXPECT_EQ(std::to_string(data_records) + " records, 0 lost, 2 damaged", text);
        EXPECT_EQ(0, writer->Finish());
        records.resize(good);
        // After Finish even the good records alone get 8, and the count stays as it was.
        EXPECT_EQ(8, Feed_Batch(writer, records)) << "after Finish";
        EXPECT_EQ(data_records, Count(traces));
        traces->Release();
        reader->Release();
        writer->Release();
    }
}

// A stream whose first record is not its channel's first says where it starts and where the records before it are,
// in the colour of what that means, live and after reopening; its lost records are told as such.
TEST_F(TraceStorage, AStreamThatStartsLateSaysWhereAndWhereTheRecordsBeforeItAre)
{
    struct sCase
    {
        uint32_t start;
        uint64_t lost;
        uint32_t level;
        const char* text;   // after "3 records", the first record's number in place of %u
    };
    const sCase cases[] = {
        {Zelmar::eStart_First, 0, 0, "3 records"},
        {Zelmar::eStart_Earlier, 0, 0, "3 records; starts at record #%u: the records before it are in an earlier "
                                       "stream of its program"},
        {Zelmar::eStart_Unknown, 0, 1, "3 records; starts at record #%u: the records before it may be in a stream "
                                       "stored before the server restarted"},
        {Zelmar::eStart_Not_Stored, 2, 2, "3 records, 2 lost, 0 damaged; starts at record #%u: the records before "
                                          "it were not stored (this server refused or reset its sender earlier)"},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.text);
        // The calls before the stream's first one never reach it; the records that describe the channel do.
        for (int i = 0; i < 2; i++)
        {
            // Two data records made before the stream exists; the loop below keeps only the
            // channel's describing records from them.
            ASSERT_TRUE(Calls()[0].fCall(m_pTrace, m_pModule));
        }
        std::vector<std::vector<uint8_t>> records;
        for (auto& record : Take_Records())
        {
            uint32_t header = 0;
            memcpy(&header, record.data(), sizeof(header));
            // K3_Record_Subtype reads the kind from the header; kind 2, the data records, is left
            // out.
            if (K3_Record_Subtype(header) != 2)
            {
                records.push_back(record);
            }
        }
        // These three become the stream's records, numbered after the two dropped ones.
        for (int i = 0; i < 3; i++)
        {
            ASSERT_TRUE(Calls()[0].fCall(m_pTrace, m_pModule));
        }
        for (auto& record : Take_Records())
        {
            records.push_back(record);
        }
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer);
        EXPECT_EQ(0, Feed(writer, records));
        // The start kind is told after the records are fed and before the write-out.
        EXPECT_EQ(Tz::eOk, writer->Note_Start(test.start));
        if (test.lost)
        {
            EXPECT_EQ(0, writer->Add_Lost(test.lost));
        }
        EXPECT_EQ(0, writer->Write_Out());
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        Tz::ITraceReader* traces = Trace_Reader(reader);
        ASSERT_NE(nullptr, traces);
        Tz::stTrace first{};
        Text(traces, 0, &first);
        traces->Release();
        // A copy: the record is packed, and a reference to its field would be misaligned.
        const uint32_t number = first.dwSequence;
        // Two channel records came before it, so its number is at least 3; later cases get higher
        // numbers, as the channel keeps counting from case to case.
        ASSERT_GT(number, 2u);
        char expected[512] = {};
        // The case's text with the number in place of %u; the first case's text has no %u and is
        // used as it is.
        snprintf(expected, sizeof(expected), test.text, number);

        char text[512] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(0, reader->Get_Description(&description));
        // 0 when the start is the first record or the earlier records are in an earlier stream, 1
        // when they may be in a stream from before a restart, 2 when they were not stored.
        EXPECT_EQ(test.level, description.dwLevel);
        EXPECT_STREQ(expected, text);
        EXPECT_EQ(0, writer->Finish());
        const std::string folder = Reader_Path(reader);
        writer->Release();
        reader->Release();
        Tz::IStorageReader* reopened = m_cModule.Open(folder, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened);
        memset(text, 0, sizeof(text));
        description.dwLevel = 0;
        ASSERT_EQ(0, reopened->Get_Description(&description));
        EXPECT_EQ(test.level, description.dwLevel);
        EXPECT_STREQ(expected, text);
        reopened->Release();
    }
}

// Each count of the description for none, one and two of it (singular and plural), and all of them at once.
TEST_F(TraceStorage, LossesShowInTheDescriptionOnlyWhenThereAreAnyAndSurviveReopening)
{
    struct sCase
    {
        uint32_t records;
        uint64_t lost;
        uint64_t socketDrops;
        uint64_t evictions;
        uint64_t unarrived;
        bool noBye;
        uint32_t level;
        const char* text;
    };
    const sCase cases[] = {
        {0, 0, 0, 0, 0, false, 0, "0 records"},
        {1, 0, 0, 0, 0, false, 0, "1 record"},
        {2, 0, 0, 0, 0, false, 0, "2 records"},
        {1, 1, 0, 0, 0, false, 2, "1 record, 1 lost, 0 damaged"},
        {2, 2, 0, 0, 0, false, 2, "2 records, 2 lost, 0 damaged"},
        {1, 0, 1, 0, 0, false, 1, "1 record; 1 datagram dropped at the server's socket while live"},
        {1, 0, 2, 0, 0, false, 1, "1 record; 2 datagrams dropped at the server's socket while live"},
        {1, 0, 0, 1, 0, false, 2, "1 record; its client was evicted once to make room for other clients"},
        {1, 0, 0, 2, 0, false, 2, "1 record; its client was evicted 2 times to make room for other clients"},
        {1, 0, 0, 0, 1, false, 1, "1 record; 1 record number never arrived (refused or filtered calls included)"},
        {1, 0, 0, 0, 2, false, 1, "1 record; 2 record numbers never arrived (refused or filtered calls included)"},
        {0, 0, 0, 0, 0, true, 1, "0 records; its program ended without a bye"},
        {2, 4, 12, 3, 9, true, 2, "2 records, 4 lost, 0 damaged; its program ended without a bye; 9 record numbers "
                                  "never arrived (refused or filtered calls included); 12 datagrams dropped at the "
                                  "server's socket while live; its client was evicted 3 times to make room for other "
                                  "clients"},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.text);
        Zelmar::IStreamWriter* writer = New_Writer();
        ASSERT_NE(nullptr, writer);
        for (uint32_t i = 0; i < test.records; i++)
        {
            ASSERT_TRUE(Calls()[0].fCall(m_pTrace, m_pModule));
        }
        EXPECT_EQ(0, Feed(writer, Take_Records()));
        if (test.noBye)
        {
            EXPECT_EQ(0, writer->Note_No_Bye());
        }
        if (test.lost)
        {
            EXPECT_EQ(0, writer->Add_Lost(test.lost));
        }
        // Told in two parts, as a provider tells them while the stream goes on.
        EXPECT_EQ(0, writer->Add_Transport_Loss(test.socketDrops / 2, 0));
        EXPECT_EQ(0, writer->Add_Transport_Loss(test.socketDrops - test.socketDrops / 2, test.evictions));
        EXPECT_EQ(0, writer->Add_Unarrived(test.unarrived / 2));
        EXPECT_EQ(0, writer->Add_Unarrived(test.unarrived - test.unarrived / 2));

        char text[512] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        ASSERT_EQ(0, reader->Get_Description(&description));
        // A missing bye, socket drops and unarrived numbers alone give 1, while lost records and
        // evictions give 2, the higher one winning when both are present.
        EXPECT_EQ(test.level, description.dwLevel);
        // In the full case the parts come in a fixed order whatever order they were told in: lost
        // and damaged, missing bye, unarrived numbers, socket drops, evictions.
        EXPECT_STREQ(test.text, text);

        EXPECT_EQ(0, writer->Finish());
        const std::string folder = Reader_Path(reader);
        writer->Release();
        reader->Release();
        Tz::IStorageReader* reopened = m_cModule.Open(folder, m_cGroup.Get());
        ASSERT_NE(nullptr, reopened);
        memset(text, 0, sizeof(text));
        description.dwLevel = 0;
        ASSERT_EQ(0, reopened->Get_Description(&description));
        // Every count and the level are kept in the files, so the reopened stream describes itself
        // the same way.
        EXPECT_EQ(test.level, description.dwLevel);
        EXPECT_STREQ(test.text, text);
        reopened->Release();
    }
}

TEST_F(TraceStorage, LiveStreamIsReadWhileItIsWrittenAndReadersRunConcurrently)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITraceReader* traces = Trace_Reader(reader);
    ASSERT_NE(nullptr, traces);

    // Fed in steps of 500, so the readers see counts of 0, 500, 1000 and so on as the stream
    // grows.
    constexpr uint32_t RECORDS = 20000;
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
    {
        // t is taken by value, and each reader seeds its own generator with its number, so the
        // index sequences are repeatable.
        readers.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<uint64_t>(t));
            std::vector<char> text(256);
            // Reading goes on after writing stops until the four readers have made 20000 reads
            // between them, so the finished end is read concurrently as well.
            while (writing.load() || reads.load() < 20000)
            {
                uint64_t count = 0;
                traces->Get_Count(&count);
                // Nothing fed yet, so the thread polls again.
                if (!count)
                {
                    continue;
                }
                // Any index below the count seen. The stream holds only these records in order, so
                // the text at index must be "record index of the stream".
                const uint64_t index = random() % count;
                Tz::stTrace record{};
                record.pText = text.data();
                record.qwTextSize = text.size();
                // A failed read and a wrong text both count as a mismatch; the 256-byte buffer
                // holds each of these texts whole.
                if (traces->Get_Trace(index, &record, 1) != 0 || Printf("record %llu of the stream",
                                                                        static_cast<unsigned long long>(index)) !=
                                                                     text.data())
                {
                    mismatches.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
    }
    for (uint32_t i = 0; i < RECORDS; ++i)
    {
        m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 10, "live.cpp", "Loop", "record %u of the stream", i);
        // Records go to the writer every 500 calls while the readers run; 20000 is a multiple of
        // 500, so nothing is left in the sink.
        if (i % 500 == 499)
        {
            EXPECT_EQ(0, Feed(writer, Take_Records()));
        }
    }
    writing.store(false);
    for (auto& thread : readers)
    {
        thread.join();
    }
    EXPECT_EQ(0u, mismatches.load());
    EXPECT_EQ(RECORDS, Count(traces));
    EXPECT_EQ("record 19999 of the stream", Text(traces, RECORDS - 1));
    // Finish and the releases come after the checks, when every reader thread has been joined.
    writer->Finish();
    writer->Release();
    traces->Release();
    reader->Release();
}

TEST_F(TraceStorage, ViewFilterGivesTheAcceptedRecordsAndFollowsALiveStream)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    for (const sCall& call : Calls())
    {
        call.fCall(m_pTrace, m_pModule);
    }
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITraceReader* base = Trace_Reader(reader);
    ASSERT_NE(nullptr, base);

    uint32_t percent = 0;
    // Get_Filter_Status fails while no filter is set.
    EXPECT_NE(0, base->Get_Filter_Status(&percent)) << "no filter yet";
    CFilter warnings(EK3TRACE_LEVEL_WARNING, nullptr);
    Tz::ITraceReader* view = nullptr;
    // Without a path, the filter makes a view reader over the base.
    ASSERT_EQ(0, base->Set_Filter(&warnings, nullptr, &view));
    ASSERT_NE(nullptr, view);
    Tz::ITraceReader* refused = nullptr;
    // A second filter on the same reader is refused, and its output is left null.
    EXPECT_NE(0, base->Set_Filter(&warnings, nullptr, &refused)) << "one filter per reader";
    EXPECT_EQ(nullptr, refused);

    // The table's warnings, errors and criticals in stream order: four texts, two of them
    // warnings.
    std::vector<std::string> expected;
    uint64_t warning_count = 0;
    for (const sCall& call : Calls())
    {
        if (call.eLevel >= EK3TRACE_LEVEL_WARNING)
        {
            expected.push_back(call.sText);
        }
        warning_count += call.eLevel == EK3TRACE_LEVEL_WARNING ? 1 : 0;
    }
    // Polled, since the filter runs apart from the caller and the view fills as it goes.
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(base) && Count(view) == expected.size(); }, 30000));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i], Text(view, i)) << i;
    }
    const uint64_t* counters = nullptr;
    ASSERT_EQ(0, view->Get_Counters(&counters));
    // The view's counters count only what it accepted: no info records, and the two warnings.
    EXPECT_EQ(0u, counters[EK3TRACE_LEVEL_INFO]);
    EXPECT_EQ(warning_count, counters[EK3TRACE_LEVEL_WARNING]);

    // New records of the live stream reach the filtered view too.
    m_pTrace->Trace(0, EK3TRACE_LEVEL_ERROR, m_pModule, 5, "a.cpp", "F", "late error %d", 1);
    m_pTrace->Trace(0, EK3TRACE_LEVEL_DEBUG, m_pModule, 6, "a.cpp", "F", "late debug %d", 2);
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    // Only the error passes, the debug record being refused, so the view grows by one.
    ASSERT_TRUE(Wait_For([&] { return Count(view) == expected.size() + 1; }, 30000));
    EXPECT_EQ("late error 1", Text(view, expected.size()));

    // A filter on the filtered view, by text.
    CFilter text_filter(0, "late");
    Tz::ITraceReader* nested = nullptr;
    ASSERT_EQ(0, view->Set_Filter(&text_filter, nullptr, &nested));
    writer->Finish();
    // Of the view's five records only "late error 1" holds "late".
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(view) && Count(nested) == 1; }, 30000));
    EXPECT_EQ("late error 1", Text(nested, 0));

    // The nested filter is cleared from the view, then the view's filter from the base; a third
    // clear finds nothing.
    EXPECT_EQ(0, view->Clr_Filter(1));
    EXPECT_EQ(0, base->Clr_Filter(1));
    EXPECT_NE(0, base->Clr_Filter(1)) << "nothing left to clear";
    // The storage has released every reference it took on each filter, so only the test's own
    // reference remains.
    EXPECT_EQ(1, warnings.refs.load()) << "the filter is let go once cleared";
    EXPECT_EQ(1, text_filter.refs.load());
    nested->Release();
    view->Release();
    base->Release();
    writer->Release();
    reader->Release();
}

TEST_F(TraceStorage, PathFilterWritesAStreamFileThatOpensAgain)
{
    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    Tz::ITraceReader* traces = Trace_Reader(reader);
    ASSERT_NE(nullptr, traces);

    struct sCase
    {
        const char* pName;
        CFilter* pFilter;
        size_t qwExpected;
    };
    CFilter errors(EK3TRACE_LEVEL_ERROR, nullptr);
    CFilter texts(0, "and");
    // A null filter exports every record. The level filter keeps error and critical, and the text
    // filter keeps "left and right" and the line with " and " twice.
    const sCase cases[] = {{"all.k3t", nullptr, Calls().size()}, {"errors.k3t", &errors, 2}, {"and.k3t", &texts, 2}};
    for (const sCase& c : cases)
    {
        const std::string path = m_cFolder / c.pName;
        // Seeded with a non-null value, so the EXPECT below proves that Set_Filter writes null
        // when it writes a file.
        Tz::ITraceReader* none = reinterpret_cast<Tz::ITraceReader*>(1);
        ASSERT_EQ(0, traces->Set_Filter(c.pFilter, path.c_str(), &none)) << c.pName;
        EXPECT_EQ(nullptr, none);
        ASSERT_TRUE(Wait_For([&] { return Filter_Done(traces); }, 30000)) << c.pName;
        uint32_t percent = 0;
        EXPECT_EQ(0, traces->Get_Filter_Status(&percent)) << "a complete file stays reported until cleared";
        EXPECT_EQ(100u, percent);
        // 0 keeps the written file, so it opens below; 1, at the end of the test, drops what the
        // filter produced.
        EXPECT_EQ(0, traces->Clr_Filter(0));

        Tz::IStorageReader* exported = m_cModule.Open(path, m_cGroup.Get());
        ASSERT_NE(nullptr, exported) << c.pName;
        Tz::ITraceReader* exported_traces = Trace_Reader(exported);
        ASSERT_EQ(c.qwExpected, Count(exported_traces)) << c.pName;
        for (uint64_t i = 0; i < c.qwExpected; ++i)
        {
            Tz::stTrace record{};
            const std::string text = Text(exported_traces, i, &record);
            // Each exported record keeps its module name, so the file holds the descriptions as
            // well as the records.
            EXPECT_EQ("Network", std::string(record.pModuleName ? record.pModuleName : ""));
            bool found = false;
            for (const sCall& call : Calls())
            {
                found = found || call.sText == text;
            }
            // Only membership is checked here; the order of exported records is checked in
            // FiltersOverLongStreamsKeepTheStreamsOrderAndFollowNewDescriptions.
            EXPECT_TRUE(found) << text;
        }
        // A file outside any stream folder reports its own path.
        EXPECT_EQ(path, Reader_Path(exported));
        exported_traces->Release();
        exported->Release();
    }

    // The export of a filtered view writes the records of that view.
    CFilter warnings(EK3TRACE_LEVEL_WARNING, nullptr);
    Tz::ITraceReader* view = nullptr;
    ASSERT_EQ(0, traces->Set_Filter(&warnings, nullptr, &view));
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(traces); }, 30000));
    const std::string filtered_path = m_cFolder / "filtered.k3t";
    // A file from the view with a null filter holds every record the view holds, in the view's
    // order.
    ASSERT_EQ(0, view->Set_Filter(nullptr, filtered_path.c_str(), nullptr));
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(view); }, 30000));
    EXPECT_EQ(0, view->Clr_Filter(0));
    Tz::IStorageReader* filtered_file = m_cModule.Open(filtered_path, m_cGroup.Get());
    ASSERT_NE(nullptr, filtered_file);
    Tz::ITraceReader* filtered_traces = Trace_Reader(filtered_file);
    uint64_t view_count = 0;
    ASSERT_EQ(0, view->Get_Count(&view_count));
    ASSERT_EQ(view_count, Count(filtered_traces));
    for (uint64_t i = 0; i < view_count; ++i)
    {
        EXPECT_EQ(Text(view, i), Text(filtered_traces, i)) << i;
    }
    filtered_traces->Release();
    filtered_file->Release();
    view->Release();
    EXPECT_EQ(0, traces->Clr_Filter(1));

    // Discarding drops what the filter produced; an existing file at the target is replaced, not written through.
    const std::string target = m_cFolder / "dropped.k3t";
    const std::string victim = m_cFolder / "victim";
    // The file the target symlink points to; its content must survive the export.
    std::ofstream(victim) << "keep me";
    // The export target is a symlink to victim.
    ASSERT_EQ(0, symlink(victim.c_str(), target.c_str()));
    ASSERT_EQ(0, traces->Set_Filter(nullptr, target.c_str(), nullptr));
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(traces); }, 30000));
    std::ifstream kept(victim);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ("keep me", content);
    EXPECT_EQ(0, traces->Clr_Filter(1));
    // symlink_status looks at the link itself: after discarding, not even the link is left at the
    // target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    traces->Release();
    reader->Release();
}

TEST_F(TraceStorage, FiltersOverLongStreamsKeepTheStreamsOrderAndFollowNewDescriptions)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    // Long enough for the filter to share its work between threads; later records bring descriptions the first
    // ones did not have, while the filter runs.
    const char* words[] = {"alpha", "needle", "gamma", "delta", "needles", "omega", "beta"};
    auto write = [&](int from, int to, bool late) {
        for (int i = from; i < to; ++i)
        {
            const auto level = static_cast<eK3Trace_Level>(i % 6);
            const char* word = words[(i * 7 + i / 13) % 7];
            if (late)
            {
                m_pTrace->Trace(0, level, m_pModule, static_cast<uint16_t>(900 + i % 3), "late.cpp", "Late",
                                "late %s %d of %d", word, i, i % 3);
            }
            else
            {
                m_pTrace->Trace(0, level, m_pModule, 77, "early.cpp", "Early", "%s number %d", word, i);
            }
            // Fed every 4096 calls and once at the end of each range, so the filters see the
            // stream grow in steps.
            if (i % 4096 == 4095)
            {
                // An ASSERT here ends only the lambda; the test records the failure and goes on.
                ASSERT_EQ(0, Feed(writer, Take_Records()));
            }
        }
        ASSERT_EQ(0, Feed(writer, Take_Records()));
    };
    // 90000 early records before any filter is set.
    write(0, 90000, false);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITraceReader* base = Trace_Reader(reader);
    ASSERT_NE(nullptr, base);

    struct sCase
    {
        const char* what;
        uint32_t level;
        const char* text;
    };
    // "needle" also matches "needles"; the error level takes error and every level above it; level
    // 0 without text accepts everything.
    const sCase cases[] = {
        {"by text", 0, "needle"},
        {"by level", EK3TRACE_LEVEL_ERROR, nullptr},
        {"every record", 0, nullptr},
    };
    std::vector<std::unique_ptr<CFilter>> filters;
    std::vector<Tz::ITraceReader*> bases;
    std::vector<Tz::ITraceReader*> views;
    for (const sCase& c : cases)
    {
        filters.push_back(std::make_unique<CFilter>(c.level, c.text));
        // Each filter gets its own trace interface, since one reader takes only one filter.
        bases.push_back(Trace_Reader(reader));
        Tz::ITraceReader* view = nullptr;
        ASSERT_EQ(0, bases.back()->Set_Filter(filters.back().get(), nullptr, &view)) << c.what;
        views.push_back(view);
    }
    // 60000 more records with new call sites, written while the three filters run.
    write(90000, 150000, true);
    writer->Finish();

    // What a check of every record one by one, in order, accepts.
    const uint64_t total = Count(base);
    // 90000 plus 60000.
    ASSERT_EQ(150000u, total);
    std::vector<std::string> texts(total);
    std::vector<uint32_t> levels(total);
    for (uint64_t i = 0; i < total; ++i)
    {
        Tz::stTrace record{};
        texts[i] = Text(base, i, &record);
        levels[i] = record.dwLevel;
    }
    for (size_t k = 0; k < std::size(cases); ++k)
    {
        const sCase& c = cases[k];
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> expected;
        uint64_t counters[6] = {};
        for (uint64_t i = 0; i < total; ++i)
        {
            // The expected rows come from the test itself, record by record in order, with the
            // same rules CFilter applies.
            const bool match = c.text ? texts[i].find(c.text) != std::string::npos : levels[i] >= c.level;
            if (match)
            {
                expected.push_back(i);
                ++counters[levels[i]];
            }
        }
        // Each case must match enough records to spread over the filter's threads.
        ASSERT_GT(expected.size(), 1000u);
        ASSERT_TRUE(Wait_For([&] { return Filter_Done(bases[k]) && Count(views[k]) == expected.size(); }, 30000))
            << Count(views[k]) << " of " << expected.size();
        for (size_t row = 0; row < expected.size(); ++row)
        {
            ASSERT_EQ(texts[expected[row]], Text(views[k], row)) << row;
        }
        const uint64_t* got = nullptr;
        ASSERT_EQ(0, views[k]->Get_Counters(&got));
        for (int level = 0; level < 6; ++level)
        {
            EXPECT_EQ(counters[level], got[level]) << level;
        }
        // Shared work must neither check a record twice nor skip one, so the number of checks
        // equals the stream's count.
        EXPECT_EQ(total, filters[k]->checked.load()) << "every record is checked once";
    }

    // A stream file written through a filter holds the accepted records in the stream's order.
    CFilter needles(0, "needles");
    const std::string path = m_cFolder / "needles.k3t";
    // Set on the base, so the file is written from the whole stream.
    ASSERT_EQ(0, base->Set_Filter(&needles, path.c_str(), nullptr));
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(base); }, 30000));
    EXPECT_EQ(0, base->Clr_Filter(0));
    Tz::IStorageReader* exported = m_cModule.Open(path, m_cGroup.Get());
    ASSERT_NE(nullptr, exported);
    Tz::ITraceReader* exported_traces = Trace_Reader(exported);
    std::vector<std::string> expected;
    for (const std::string& text : texts)
    {
        if (text.find("needles") != std::string::npos)
        {
            expected.push_back(text);
        }
    }
    ASSERT_EQ(expected.size(), Count(exported_traces));
    for (size_t row = 0; row < expected.size(); ++row)
    {
        ASSERT_EQ(expected[row], Text(exported_traces, row)) << row;
    }
    exported_traces->Release();
    exported->Release();

    // Each view is released before its filter is cleared from its base interface.
    for (size_t k = 0; k < views.size(); ++k)
    {
        views[k]->Release();
        EXPECT_EQ(0, bases[k]->Clr_Filter(1));
        bases[k]->Release();
    }
    base->Release();
    writer->Release();
    reader->Release();
}

TEST_F(TraceStorage, FilterOfALongStreamEndsAllItsThreadsWhenCleared)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    // 200000 records, enough for the filter to still be at work when it is cleared.
    for (int i = 0; i < 200000; ++i)
    {
        m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 12, "stop.cpp", "Stop", "record %d", i);
        if (i % 4096 == 4095)
        {
            ASSERT_EQ(0, Feed(writer, Take_Records()));
        }
    }
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    // Finished before the reader is taken, so the count no longer changes.
    writer->Finish();
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITraceReader* base = Trace_Reader(reader);
    // Clearing at once, and clearing while the threads are at work, both end every thread of the filter.
    for (int pass = 0; pass < 6; ++pass)
    {
        // "record 1" matches record 1, records 10 to 19, 100 to 199 and so on, so the matches are
        // scattered over the stream.
        CFilter filter(0, "record 1");
        Tz::ITraceReader* view = nullptr;
        ASSERT_EQ(0, base->Set_Filter(&filter, nullptr, &view));
        // Odd passes wait for the first accepted record, so the clear finds the threads at work;
        // even passes clear at once.
        if (pass % 2)
        {
            ASSERT_TRUE(Wait_For([&] { return Count(view) > 0; }, 30000));
        }
        EXPECT_EQ(0, base->Clr_Filter(1));
        EXPECT_EQ(1, filter.refs.load()) << "the filter is let go once cleared";
        uint64_t count = Count(view);
        // The count is read twice after the clear, and no thread may add rows in between.
        EXPECT_EQ(count, Count(view)) << "a cleared filter adds nothing more";
        view->Release();
    }
    base->Release();
    writer->Release();
    reader->Release();
}

TEST_F(TraceStorage, DamagedFoldersAreReportedAndKept)
{
    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    const std::string source = Reader_Path(reader);
    reader->Release();
    // Used by the cut case: three bytes off the end cut the last record.
    const uint64_t main_size = std::filesystem::file_size(source + "/Trace.k3t");

    struct sCase
    {
        const char* pName;
        std::function<void(const std::string&)> fDamage;
        bool bOpens;
        uint64_t qwRecords;   // when it opens
    };
    const size_t calls = Calls().size();
    const sCase cases[] = {
        {"no index", [](const std::string& f) { std::filesystem::remove(f + "/index"); }, true, calls},
        {"no meta", [](const std::string& f) { std::filesystem::remove(f + "/meta"); }, true, calls},
        {"no index and no meta",
         [](const std::string& f) {
             std::filesystem::remove(f + "/meta");
             std::filesystem::remove(f + "/index");
         },
         true, calls},
        {"garbage index",
         [](const std::string& f) {
             // Opened for update without truncating, then five bytes are overwritten from offset
             // 20.
             std::ofstream(f + "/index", std::ios::binary | std::ios::in | std::ios::out).seekp(20) << "\xff\xff\xff\xff\xff";
         },
         true, calls},
        {"index of another kind",
         [](const std::string& f) { std::ofstream(f + "/index", std::ios::binary | std::ios::in | std::ios::out) << "XX"; },
         true, calls},
        {"last record cut", [&](const std::string& f) { std::filesystem::resize_file(f + "/Trace.k3t", main_size - 3); },
         true, calls - 1},
        {"main file cut in its head", [](const std::string& f) { std::filesystem::resize_file(f + "/Trace.k3t", 100); },
         false, 0},
        {"main file of another kind",
         [](const std::string& f) { std::ofstream(f + "/Trace.k3t", std::ios::binary | std::ios::in | std::ios::out) << "NOTOURS"; },
         false, 0},
        {"no main file", [](const std::string& f) { std::filesystem::remove(f + "/Trace.k3t"); }, false, 0},
    };
    for (const sCase& c : cases)
    {
        // A separate copy per case, numbered by the case's position, so damage never carries over
        // from case to case.
        const std::string copy = m_cFolder / (std::string("copy-") + std::to_string(&c - cases));
        std::filesystem::copy(source, copy);
        c.fDamage(copy);
        int result = 0;
        Tz::IStorageReader* opened = m_cModule.Open(copy, m_cGroup.Get(), &result);
        EXPECT_EQ(c.bOpens, opened != nullptr) << c.pName;
        // Neither a refusal nor an open may remove the damaged folder.
        EXPECT_TRUE(std::filesystem::exists(copy)) << c.pName << ": never deleted";
        if (!opened)
        {
            EXPECT_NE(0, result);
            continue;
        }
        Tz::ITraceReader* traces = Trace_Reader(opened);
        EXPECT_EQ(c.qwRecords, Count(traces)) << c.pName;
        const std::vector<sCall> expected = Calls();
        // min keeps the table index in range for cases that hold fewer records.
        for (uint64_t i = 0; i < std::min<uint64_t>(c.qwRecords, expected.size()); ++i)
        {
            EXPECT_EQ(expected[i].sText, Text(traces, i)) << c.pName << " " << i;
        }
        traces->Release();
        opened->Release();
    }
    // Files that are not streams at all are left to other plug-ins.
    const std::string foreign = m_cFolder / "notes.txt";
    std::ofstream(foreign) << "hello";
    int result = 0;
    // A plain text file gets 5, the result for a file this plug-in does not take, while a damaged
    // stream gets another nonzero result.
    EXPECT_EQ(nullptr, m_cModule.Open(foreign, m_cGroup.Get(), &result));
    EXPECT_EQ(5, result);
    // A path that does not exist opens nothing; the result is not checked here.
    EXPECT_EQ(nullptr, m_cModule.Open(m_cFolder / "missing", m_cGroup.Get(), &result));
}

// A stream whose main file lost its end opens with the records it still holds, and its description says it was cut
// short, against what its index names where the index names more, in the colour of a loss; the whole stream reads
// as before. A stream whose records cannot be read at all stays refused.
TEST_F(TraceStorage, AStreamCutShortOpensWithWhatItHoldsAndSaysSo)
{
    constexpr uint64_t RECORDS = 300;
    for (uint64_t i = 0; i < RECORDS; ++i)
    {
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 7, "/src/app/main.cpp", "Run", "record %u",
                                    static_cast<unsigned>(i)));
    }
    // 300 records taken once and stored twice below, so both streams are written from the same
    // records.
    const std::vector<std::vector<uint8_t>> records = Take_Records();
    // The stream of 300 calls, ended as its sender said (finished) or left by its writer.
    const std::string finished = Store_Records(New_Writer(), records, true);
    const std::string left = Store_Records(New_Writer(), records, false);
    ASSERT_FALSE(finished.empty());
    ASSERT_FALSE(left.empty());
    const uint64_t size = std::filesystem::file_size(finished + "/Trace.k3t");
    const uint64_t head = 1432;
    // Makes a damage step that truncates the copy's main file to the given size.
    auto cut = [](uint64_t to) {
        return [to](const std::string& f) { std::filesystem::resize_file(f + "/Trace.k3t", to); };
    };

    struct sCase
    {
        const char* pName;
        bool bFinished;
        std::function<void(const std::string&)> fDamage;
        const char* pOpen;          // what is opened in the copied folder: the folder itself when empty
        bool bOpens;
        const char* pDescription;   // %llu: the whole records the cut main file still holds
        uint32_t dwLevel;
    };
    const sCase cases[] = {
        {"main file cut in half", true, cut(size / 2), "", true, "cut short: %llu of 300 records", 2},
        {"last record cut", true, cut(size - 3), "", true, "cut short: %llu of 300 records", 2},
        {"main file cut in half, its writer gone without a finish", false, cut(size / 2), "", true,
         "cut short: %llu of 300 records", 2},
        {"main file cut right after its head", true, cut(head), "", true, "cut short: %llu of 300 records", 2},
        {"last record cut, no index", true,
         [&](const std::string& f) {
             std::filesystem::remove(f + "/index");
             std::filesystem::resize_file(f + "/Trace.k3t", size - 3);
         },
         "", true, "cut short after %llu records", 2},
        {"a copy in a file of its own, its last record cut", true,
         [&](const std::string& f) {
             std::filesystem::copy_file(f + "/Trace.k3t", f + "/Copy.k3t");
             std::filesystem::resize_file(f + "/Copy.k3t", size - 3);
         },
         "Copy.k3t", true, "cut short after %llu records", 2},
        // What a write the server's end interrupted leaves: the records it had not acknowledged.
        {"last write cut off, no index, not finished", false,
         [&](const std::string& f) {
             std::filesystem::remove(f + "/index");
             std::filesystem::resize_file(f + "/Trace.k3t", size - 3);
         },
         "", true, "%llu records", 0},
        {"whole", true, [](const std::string&) {}, "", true, "%llu records", 0},
        {"its records overwritten", true,
         [&](const std::string& f) {
             std::ofstream(f + "/Trace.k3t", std::ios::binary | std::ios::in | std::ios::out).seekp(head)
                 << std::string(size - head, '\xff');
         },
         "", false, "", 0},
        {"main file cut in its head", true, cut(head - 400), "", false, "", 0},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.pName);
        const std::string copy = m_cFolder / (std::string("cut-") + std::to_string(&c - cases));
        // A copy of the finished or the left stream, numbered by case.
        std::filesystem::copy(c.bFinished ? finished : left, copy);
        c.fDamage(copy);
        const std::string path = *c.pOpen ? copy + "/" + c.pOpen : copy;
        // What is left of the records, walked from the main file itself.
        uint64_t whole = 0;
        // The expected count comes from walking the damaged file itself; Copy.k3t is walked when
        // it is the file opened.
        Whole_Records(*c.pOpen ? path : copy + "/Trace.k3t", whole);
        int result = 0;
        Tz::IStorageReader* opened = m_cModule.Open(path, m_cGroup.Get(), &result);
        EXPECT_EQ(c.bOpens, opened != nullptr);
        if (!opened)
        {
            EXPECT_NE(0, result);
            continue;
        }
        Tz::ITraceReader* traces = Trace_Reader(opened);
        ASSERT_NE(nullptr, traces);
        EXPECT_EQ(whole, Count(traces));
        if (whole)
        {
            // The last whole record reads back as the call made with that index.
            EXPECT_EQ("record " + std::to_string(whole - 1), Text(traces, whole - 1));
        }
        char text[128] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(0, opened->Get_Description(&description));
        // The case's description with the count in place of %llu; cases with an empty description
        // are refused before this point.
        EXPECT_EQ(Printf(c.pDescription, static_cast<unsigned long long>(whole)), text);
        EXPECT_EQ(c.dwLevel, description.dwLevel);
        traces->Release();
        opened->Release();
    }
}

TEST_F(TraceStorage, DeleteRemovesOnlyTheStreamsOwnFiles)
{
    Tz::IStorageReader* first = Stored_Calls();
    Tz::IStorageReader* second = Stored_Calls();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    const std::string plain = Reader_Path(first);
    const std::string shared = Reader_Path(second);
    // A file not made by the storage, put into the second stream's folder.
    std::ofstream(shared + "/notes.txt") << "someone else's";

    EXPECT_EQ(0, first->Delete());
    // The first folder held only the stream's files and goes altogether.
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_EQ(0, second->Delete());
    // The second folder keeps the foreign file and loses the main file, and the streams folder
    // above stays.
    EXPECT_TRUE(std::filesystem::exists(shared + "/notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(shared + "/Trace.k3t"));
    EXPECT_TRUE(std::filesystem::exists(m_cFolder / "streams"));
    first->Release();
    second->Release();
}

TEST_F(TraceStorage, RemoteTimeModeMovesTheStartByTheDifferenceOfTheOffsets)
{
    // A stream that has not sent its own records yet keeps the start and offset its provider described.
    const uint64_t start = Tz::TICKS_1601_TO_1970 + 1700000000ull * 10000000ull;
    // The same instant in seconds, used only to read this machine's offset at that moment.
    const time_t seconds = 1700000000;
    tm here{};
    ASSERT_NE(nullptr, localtime_r(&seconds, &here));
    // The sender is set 5 hours ahead of this machine at that moment, so the difference of the
    // offsets is 5 hours whatever the local zone is.
    const int32_t sender = static_cast<int32_t>(here.tm_gmtoff) + 5 * 3600;
    struct sCase
    {
        int32_t iMode;
        uint64_t qwExpected;
    };
    // Mode 0 keeps the start; mode 1 moves it by the difference: 5 * 3600 seconds times 10000000,
    // so 180000000000 is added.
    const sCase cases[] = {{0, start}, {1, start + 5ull * 3600 * 10000000}};
    for (const sCase& c : cases)
    {
        // Each mode gets a group and a folder of its own, with the mode as the third argument.
        CStorageGroup group(NAME, m_cFolder / ("mode" + std::to_string(c.iMode)), c.iMode);
        Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
        info.iTimeZone = sender;
        // The 64-bit start split into its low and high 32-bit words.
        info.sStreamTime = Tz::stTime{static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
        Zelmar::IStreamWriter* writer = m_cModule.Create(info, group.Get());
        ASSERT_NE(nullptr, writer);
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, writer->Get_Reader(&reader));
        Tz::stStreamInfo read{};
        ASSERT_EQ(0, reader->Get_Info(&read));
        // Joined back from the two words for the comparison.
        const uint64_t reported = (static_cast<uint64_t>(read.sStreamTime.dwHigh) << 32) | read.sStreamTime.dwLow;
        EXPECT_EQ(c.qwExpected, reported) << c.iMode;
        // The sender's offset is reported unchanged in both modes.
        EXPECT_EQ(sender, static_cast<int32_t>(read.iTimeZone)) << "the sender's offset is shown as it is";
        writer->Release();
        reader->Release();
    }
}

TEST_F(TraceStorage, QuietLiveStreamReachesTheDiskSoACrashLosesNothingOlder)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    for (const sCall& call : Calls())
    {
        call.fCall(m_pTrace, m_pModule);
    }
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* live = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&live));
    const std::string folder = Reader_Path(live);

    // No more records come and the writer stays open: what a crash would leave on disk is read from a copy of the
    // folder, as the next start would find it.
    const std::string copy = m_cFolder / "after-crash";
    ASSERT_TRUE(Wait_For(
        [&] {
            std::error_code ignored;
            // Each try starts from a fresh copy and ignores errors: the first try has no copy to
            // remove, and a copy taken while the stream writes may fail or read short, so the wait
            // simply goes on.
            std::filesystem::remove_all(copy, ignored);
            std::filesystem::copy(folder, copy, ignored);
            Tz::IStorageReader* reopened = m_cModule.Open(copy, m_cGroup.Get());
            Tz::ITraceReader* traces = Trace_Reader(reopened);
            const bool whole = traces && Count(traces) == Calls().size();
            if (traces)
            {
                traces->Release();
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
    Tz::ITraceReader* traces = Trace_Reader(reopened);
    Expect_Calls(traces);
    traces->Release();
    reopened->Release();
    writer->Release();
    live->Release();
}

// Once written out, every record is in the stream's file at once, as a crash right then would leave it: the
// provider acknowledges its sender only after this.
TEST_F(TraceStorage, WrittenOutRecordsAreInTheFileBeforeAnyPeriodicWriteOut)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    for (const sCall& call : Calls())
    {
        call.fCall(m_pTrace, m_pModule);
    }
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    // Write_Out returns only once the records are in the file, so the copy taken right after it
    // must hold all ten.
    EXPECT_EQ(0, writer->Write_Out());
    Tz::IStorageReader* live = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&live));
    const std::string copy = m_cFolder / "after-crash";
    std::filesystem::copy(Reader_Path(live), copy);
    Tz::IStorageReader* reopened = m_cModule.Open(copy, m_cGroup.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITraceReader* traces = Trace_Reader(reopened);
    ASSERT_NE(nullptr, traces);
    Expect_Calls(traces);
    traces->Release();
    reopened->Release();
    writer->Release();
    live->Release();
}

TEST_F(TraceStorage, FieldsAndTextsAreThoseTheConsoleSinkPrintsForTheSameCalls)
{
    // The same calls through a real client with the console sink, its lines made of the texts a reader gives (the
    // sink prints line and level in forms of its own; the reader's numbers are checked against the calls).
    std::string printed;
    {
        // Captures standard output for the whole block; the console sink's lines are in printed
        // once Finish is called.
        CCaptureStdout capture;
        // Six fields joined by '|'. The line rebuilt below joins the reader's thread name, module
        // name, file path, file name, function and text the same way.
        IK3_Client* client = K3_Create_Client("/K3.Sink=Console /K3.Format=%tn|%mn|%ff|%fs|%fn|%ms");
        ASSERT_NE(nullptr, client);
        // Same channel name, verbosity, module and thread as the fixture's channel, with no
        // configuration.
        IK3_Trace* trace = K3_Create_Trace(client, "Channel A", nullptr);
        ASSERT_NE(nullptr, trace);
        trace->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
        void* module = nullptr;
        trace->Register_Module("Network", &module);
        trace->Register_Thread("Main thread", 0);
        for (const sCall& call : Calls())
        {
            call.fCall(trace, module);
        }
        // The channel and the client are released while the capture is still running.
        trace->Release();
        client->Release();
        printed = capture.Finish();
    }
    std::vector<std::string> lines;
    // Splits on newlines; a last line without a newline is kept, and a trailing newline adds no
    // empty line.
    for (size_t at = 0; at < printed.size();)
    {
        const size_t end = printed.find('\n', at);
        lines.push_back(printed.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? printed.size() : end + 1;
    }
    // One line per call, so the 6000-character text has to print as a single line.
    ASSERT_EQ(Calls().size(), lines.size()) << printed.substr(0, 2000);

    Tz::IStorageReader* reader = Stored_Calls();
    ASSERT_NE(nullptr, reader);
    Tz::ITraceReader* traces = Trace_Reader(reader);
    ASSERT_NE(nullptr, traces);
    for (size_t i = 0; i < lines.size(); ++i)
    {
        Tz::stTrace record{};
        const std::string text = Text(traces, i, &record);
        const std::string rebuilt = std::string(record.pThreadName) + "|" + record.pModuleName + "|" +
                                    record.pFilePath + "|" + record.pFileName + "|" + record.pFunction + "|" + text;
        EXPECT_EQ(lines[i], rebuilt) << i;
    }
    traces->Release();
    reader->Release();
}

TEST_F(TraceStorage, FullDiskCountsLostRecordsLeavesNoCutRecordAndWritesOnWhenSpaceReturns)
{
    CSmallDisk disk;
    std::string why;
    // A 2 MiB file system mounted under the temporary folder; where none can be mounted, the test
    // is skipped.
    if (!disk.Mount(m_cFolder / "small", 2u << 20, why))
    {
        GTEST_SKIP() << "no small file system can be mounted here: " << why;
    }
    CStorageGroup group{NAME, m_cFolder / "small/streams"};
    // The log checked at the end is what this captures while the disk is full and after.
    CCaptureStdout errors(2);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
    Zelmar::IStreamWriter* writer = m_cModule.Create(info, group.Get());
    ASSERT_NE(nullptr, writer);
    for (const sCall& call : Calls())
    {
        call.fCall(m_pTrace, m_pModule);
    }
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    // Counts what the stream holds; each refused Feed below adds to lost instead.
    uint64_t accepted = Calls().size();
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    const std::string file = Reader_Path(reader) + "/Trace.k3t";
    uint64_t on_disk = 0;
    // Waits for all ten to be on disk as whole records before the disk fills, so only later
    // records can be refused.
    ASSERT_TRUE(Wait_For([&] { return Whole_Records(file, on_disk) && on_disk == accepted; }, 30000));

    // The disk is full: records go into the buffer until it must be written out, then they are lost and counted.
    EXPECT_GT(disk.Fill(), 0u);
    uint64_t lost = 0;
    // 120 calls of over 6000 characters each, about 720 KB in all, against a full disk.
    for (int i = 0; i < 120; ++i)
    {
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 7, "/src/app/main.cpp", "Run", "big %d %s", i,
                                    Long_Text().c_str()));
        // Feed returns the number it refused, so a refused call adds one to lost and nothing to
        // accepted.
        const int refused = Feed(writer, Take_Records());
        lost += static_cast<uint64_t>(refused);
        accepted += refused ? 0 : 1;
    }
    EXPECT_GT(lost, 0u);
    char text[128] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    ASSERT_EQ(0, reader->Get_Description(&description));
    EXPECT_EQ(2u, description.dwLevel);
    EXPECT_EQ(std::to_string(accepted) + " records, " + std::to_string(lost) + " lost, 0 damaged", text);
    Tz::ITraceReader* traces = Trace_Reader(reader);
    ASSERT_NE(nullptr, traces);
    EXPECT_EQ(accepted, Count(traces)) << "what the buffer holds is read from memory";
    // A write-out the disk refuses is taken back at once: the file is seen ending on a whole record (not while a
    // retry is under way, as the size grows page by page).
    EXPECT_TRUE(Wait_For([&] { return Whole_Records(file, on_disk); }, 30000)) << "the file ends on a whole record";
    // Some accepted records still wait in memory, so the file holds fewer.
    EXPECT_LT(on_disk, accepted);

    // Space returns: the waiting records go out without any new one coming, and new records are taken again.
    disk.Free();
    // No Feed happens during this wait: the storage writes the waiting records out on its own.
    EXPECT_TRUE(Wait_For([&] { return Whole_Records(file, on_disk) && on_disk == accepted; }, 30000)) << on_disk;
    for (const sCall& call : Calls())
    {
        call.fCall(m_pTrace, m_pModule);
    }
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    accepted += Calls().size();
    EXPECT_EQ(0, writer->Finish());
    // After Finish the file holds everything accepted and nothing more.
    EXPECT_TRUE(Whole_Records(file, on_disk));
    EXPECT_EQ(accepted, on_disk);
    traces->Release();
    reader->Release();
    writer->Release();

    // Reopened through its main file, the stream keeps both its count and its losses.
    Tz::IStorageReader* reopened = m_cModule.Open(file, group.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITraceReader* stored = Trace_Reader(reopened);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(accepted, Count(stored));
    ASSERT_EQ(0, reopened->Get_Description(&description));
    EXPECT_EQ(std::to_string(accepted) + " records, " + std::to_string(lost) + " lost, 0 damaged", text);
    stored->Release();
    reopened->Release();

    // One error for the trouble, one line with the count when it is over.
    const std::string log = errors.Finish();
    // One error line and one errno text for the whole outage, however many records were refused,
    // then one line with the loss total.
    EXPECT_EQ(1u, Occurrences(log, "cannot write")) << log;
    EXPECT_EQ(1u, Occurrences(log, "No space left on device")) << log;
    EXPECT_EQ(1u, Occurrences(log, "writing works again; " + std::to_string(lost) + " records were lost")) << log;
}

// A call site first seen while the disk refuses writes: its call is lost and counted, its description waits, and
// the site's later calls, stored once the disk takes writes again, read back with their texts, also reopened.
TEST_F(TraceStorage, ADescriptionThatCameWhileTheDiskWasFullIsKeptForTheCallsAfterIt)
{
    CSmallDisk disk;
    std::string why;
    if (!disk.Mount(m_cFolder / "small", 2u << 20, why))
    {
        GTEST_SKIP() << "no small file system can be mounted here: " << why;
    }
    CStorageGroup group{NAME, m_cFolder / "small/streams"};
    CCaptureStdout errors(2);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
    Zelmar::IStreamWriter* writer = m_cModule.Create(info, group.Get());
    ASSERT_NE(nullptr, writer);
    ASSERT_TRUE(Calls()[0].fCall(m_pTrace, m_pModule));
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    // The first call's record; when reopened, the stream must hold it, every small call accepted,
    // and late 2.
    uint64_t accepted = 1;
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    const std::string folder = Reader_Path(reader);
    uint64_t on_disk = 0;
    ASSERT_TRUE(Wait_For([&] { return Whole_Records(folder + "/Trace.k3t", on_disk) && on_disk == accepted; }, 30000));

    EXPECT_GT(disk.Fill(), 0u);
    // Small calls until the buffers, which the disk does not take, have no room even for a short description.
    int refused = 0;
    // Stops at the first refused Feed or after 100000 calls; the refused call is counted neither
    // as accepted nor anywhere else.
    for (int i = 0; i < 100000 && !refused; ++i)
    {
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 7, "/src/app/main.cpp", "Run", "%d", i));
        refused = Feed(writer, Take_Records());
        accepted += refused ? 0 : 1;
    }
    ASSERT_GT(refused, 0) << "the disk took everything";
    // A new call site: its description comes with this call's record.
    ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_ERROR, m_pModule, 9, "/src/app/late.cpp", "Late", "late %d", 1));
    EXPECT_EQ(1, Feed(writer, Take_Records())) << "the call is lost, its description is not";

    disk.Free();
    // Waits until every accepted record is on disk before the late site's second call.
    ASSERT_TRUE(Wait_For([&] { return Whole_Records(folder + "/Trace.k3t", on_disk) && on_disk == accepted; }, 30000));
    // The channel does not describe this call site again, so late 2 reads back with its file and
    // function only if the description kept from the lost call was stored.
    ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_ERROR, m_pModule, 9, "/src/app/late.cpp", "Late", "late %d", 2));
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    accepted++;
    EXPECT_EQ(0, writer->Finish());
    writer->Release();
    reader->Release();

    Tz::IStorageReader* reopened = m_cModule.Open(folder, group.Get());
    ASSERT_NE(nullptr, reopened);
    Tz::ITraceReader* stored = Trace_Reader(reopened);
    ASSERT_NE(nullptr, stored);
    ASSERT_EQ(accepted, Count(stored));
    std::vector<char> text(256);
    Tz::stTrace last{};
    last.pText = text.data();
    last.qwTextSize = text.size();
    // The last record must be late 2, with the function from the kept description.
    ASSERT_EQ(0, stored->Get_Trace(accepted - 1, &last, 1));
    EXPECT_STREQ("late 2", text.data());
    EXPECT_STREQ("Late", last.pFunction);
    stored->Release();
    reopened->Release();
}

// A description that came while the disk refused writes waits in memory behind the calls before it: a write-out
// once the disk takes writes again puts it into the main file before it answers that the stream's records are there,
// so that a server that acknowledged them and was killed then keeps it. Files that may grow no further stand for
// the full disk.
TEST_F(TraceStorage, AWriteOutPutsADescriptionThatWaitedForTheDiskIntoTheFile)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    ASSERT_TRUE(Calls()[0].fCall(m_pTrace, m_pModule));
    ASSERT_EQ(0, Feed(writer, Take_Records()));
    // Written out first, so the file size taken below includes the first call.
    ASSERT_EQ(0, writer->Write_Out());
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    const std::string file = Reader_Path(reader) + "/Trace.k3t";
    CFileSizeLimit full;
    // Holds the main file at its present size, so the storage's writes into it fail as they would
    // on a full disk.
    ASSERT_TRUE(full.Set(std::filesystem::file_size(file)));
    // Small calls until the buffers, which the disk does not take, have no room even for a short description.
    int refused = 0;
    for (int i = 0; i < 100000 && !refused; ++i)
    {
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 7, "/src/app/main.cpp", "Run", "%d", i));
        refused = Feed(writer, Take_Records());
    }
    ASSERT_GT(refused, 0) << "the disk took everything";
    // A write-out while the file cannot grow returns 4.
    EXPECT_EQ(4, writer->Write_Out());
    ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_ERROR, m_pModule, 9, "/src/app/late.cpp", "Late", "late %d", 1));
    EXPECT_EQ(1, Feed(writer, Take_Records())) << "the call is lost, its description is not";
    // Still 4, now with the lost call's description waiting in memory alongside the rest.
    EXPECT_EQ(4, writer->Write_Out());

    full.Lift();
    // Once the limit is lifted, the write-out succeeds, and the description's file path must then
    // be in the main file's bytes.
    EXPECT_EQ(0, writer->Write_Out());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, bytes.find("/src/app/late.cpp")) << "the description is in the file";
    uint64_t on_disk = 0;
    // The write-out also leaves the file ending on a whole record.
    EXPECT_TRUE(Whole_Records(file, on_disk));
    EXPECT_EQ(0, writer->Finish());
    writer->Release();
    reader->Release();
}

// A call site whose description is larger than the buffer a stream's file is written through (a format of 300 KB),
// and a call as large, are stored with the calls after them, and read back also once the stream is opened again.
TEST_F(TraceStorage, RecordsLargerThanAWriteBufferAreStoredWithTheCallsAfterThem)
{
    // 300 KiB of 'w', used both as a format and as an argument.
    const std::string wide(300 * 1024, 'w');
    const std::string format = wide + " %d";
    // Three rounds of three calls, a huge format, a huge argument, then a short call, make nine
    // records.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 11, "/src/app/wide.cpp", "Wide", format.c_str(),
                                    i));
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 12, "/src/app/wide.cpp", "Wide", "%s %d",
                                    wide.c_str(), i));
        ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 13, "/src/app/wide.cpp", "Wide", "after %d", i));
    }
    struct sFeed
    {
        const char* how;
        std::function<int(Zelmar::IStreamWriter*, const std::vector<std::vector<uint8_t>>&)> feed;
    };
    const std::vector<std::vector<uint8_t>> records = Take_Records();
    auto text = [](Tz::ITraceReader* traces, uint64_t index) {
        // 512 KiB, more than the 300 KiB texts, so the long texts come back whole.
        std::vector<char> buffer(512 * 1024);
        Tz::stTrace record{};
        record.pText = buffer.data();
        record.qwTextSize = buffer.size();
        return traces->Get_Trace(index, &record, 1) == 0 ? std::string(buffer.data()) : std::string("<failed>");
    };
    // The same records fed to two streams, once record by record and once as one batch.
    for (const sFeed& c : {sFeed{"record by record", Feed}, sFeed{"in one batch", Feed_Batch}})
    {
        SCOPED_TRACE(c.how);
        Zelmar::IStreamWriter* stream = New_Writer();
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(0, c.feed(stream, records));
        EXPECT_EQ(0, stream->Finish());
        Tz::IStorageReader* reader = nullptr;
        ASSERT_EQ(0, stream->Get_Reader(&reader));
        const std::string folder = Reader_Path(reader);
        stream->Release();
        // First the writer's reader, then the stream reopened from its folder; Open runs once,
        // when the list is built before the loop.
        for (Tz::IStorageReader* from : {reader, m_cModule.Open(folder, m_cGroup.Get())})
        {
            ASSERT_NE(nullptr, from);
            Tz::ITraceReader* traces = Trace_Reader(from);
            ASSERT_NE(nullptr, traces);
            char description[128] = {};
            Tz::stStorageDescription told{0, description, sizeof(description)};
            ASSERT_EQ(0, from->Get_Description(&told));
            EXPECT_STREQ("9 records", description);
            ASSERT_EQ(9u, Count(traces));
            for (int i = 0; i < 3; ++i)
            {
                // EXPECT_TRUE with == keeps the 300 KiB texts out of the failure message.
                EXPECT_TRUE(text(traces, 3 * i) == wide + " " + std::to_string(i)) << i;
                EXPECT_TRUE(text(traces, 3 * i + 1) == wide + " " + std::to_string(i)) << i;
                EXPECT_EQ("after " + std::to_string(i), text(traces, 3 * i + 2)) << i;
            }
            traces->Release();
            from->Release();
        }
    }
}

namespace
{

// What a reader gives for one record, with its texts: two readers agree when these agree.
std::string Describe_Record(Tz::ITraceReader* reader, uint64_t index)
{
    // The same buffer size for every reader compared, so long texts are cut, if at all, in the
    // same place.
    std::vector<char> text(16384);
    Tz::stTrace record{};
    record.pText = text.data();
    record.qwTextSize = text.size();
    const int32_t result = reader->Get_Trace(index, &record, 1);
    if (result != 0)
    {
        // The failure result is kept in the string, so a mismatch shows which error came back.
        return "<failed " + std::to_string(result) + ">";
    }
    // Null names become <null>, so a name that is absent differs from an empty one.
    const auto name = [](const char* text) { return std::string(text ? text : "<null>"); };
    // Every field joined with '|', the text last: two records compare equal only when all of them
    // agree.
    return std::to_string(record.dwLevel) + "|" + std::to_string(record.wID) + "|" +
           std::to_string(record.dwSequence) + "|" + std::to_string(record.dwModuleID) + "|" +
           std::to_string(record.dwThreadID) + "|" + std::to_string(record.qwTime) + "|" +
           std::to_string(record.wLine) + "|" + name(record.pFilePath) + "|" + name(record.pFileName) + "|" +
           name(record.pFunction) + "|" + name(record.pModuleName) + "|" + name(record.pThreadName) + "|" +
           text.data();
}

Tz::ITraceReaders* Own_Readers(Tz::IStorageReader* reader)
{
    void* out = nullptr;
    // Null when the reader does not offer eTraceReaders; unlike Trace_Reader, it does not check
    // the reader for null first.
    return reader->Query_Interface(Tz::eTraceReaders, out) == 0 ? static_cast<Tz::ITraceReaders*>(out) : nullptr;
}

// A trace reader the storage never made.
class CStrangeReader final : public Tz::ITraceReader
{
public:
    // Every method answers without doing anything, and Get_Count reports an empty reader.
    int32_t Get_Counters(const uint64_t**) override { return Tz::eNotDone; }
    int32_t Get_Count(uint64_t* count) override
    {
        *count = 0;
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t, Tz::stTrace*, unsigned int) override { return Tz::eBadArgument; }
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eFailure; }
    // Add_Ref and Release return 1 and keep no count, since the object lives on the stack.
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }
};

} // namespace

TEST_F(TraceStorage, OwnReadersReadWhatTheSharedReaderReadsEachOnItsOwnThread)
{
    Zelmar::IStreamWriter* writer = New_Writer();
    ASSERT_NE(nullptr, writer);
    // Fifty rounds of the table: 500 records.
    for (int round = 0; round < 50; ++round)
    {
        for (const sCall& call : Calls())
        {
            call.fCall(m_pTrace, m_pModule);
        }
    }
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITraceReader* base = Trace_Reader(reader);
    ASSERT_NE(nullptr, base);
    Tz::ITraceReaders* opener = Own_Readers(reader);
    ASSERT_NE(nullptr, opener);
    CFilter warnings(EK3TRACE_LEVEL_WARNING, nullptr);
    Tz::ITraceReader* view = nullptr;
    ASSERT_EQ(0, base->Set_Filter(&warnings, nullptr, &view));
    // The view is filled before any own reader is opened over it.
    ASSERT_TRUE(Wait_For([&] { return Filter_Done(base); }, 30000));

    struct sCase
    {
        const char*       pName;
        Tz::ITraceReader* pReader;
    };
    const sCase cases[] = {{"every record", base}, {"filtered", view}};
    for (const sCase& c : cases)
    {
        const uint64_t count = Count(c.pReader);
        ASSERT_LT(0u, count) << c.pName;
        std::vector<std::string> expected;
        for (uint64_t i = 0; i < count; ++i)
        {
            // The expected records come from the shared reader, read on this thread before any own
            // reader exists.
            expected.push_back(Describe_Record(c.pReader, i));
        }
        constexpr int THREADS = 4;
        std::vector<Tz::ITraceReader*> owns(THREADS, nullptr);
        for (Tz::ITraceReader*& own : owns)
        {
            ASSERT_EQ(0, opener->Open_Own_Reader(c.pReader, &own)) << c.pName;
            ASSERT_NE(nullptr, own);
            EXPECT_EQ(count, Count(own)) << c.pName;
            const uint64_t* mine = nullptr;
            const uint64_t* theirs = nullptr;
            ASSERT_EQ(0, own->Get_Counters(&mine));
            ASSERT_EQ(0, c.pReader->Get_Counters(&theirs));
            // An own reader's six counters equal those of the reader it was opened over.
            EXPECT_TRUE(std::equal(mine, mine + 6, theirs)) << c.pName;
            Tz::ITraceReader* nested = nullptr;
            // Own readers refuse filters with eNotDone and leave the output null.
            EXPECT_EQ(Tz::eNotDone, own->Set_Filter(&warnings, nullptr, &nested)) << "a reader of its own only reads";
            EXPECT_EQ(nullptr, nested);
        }
        // Every thread reads the whole stretch from a different place at once.
        std::atomic<uint64_t> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
        {
            threads.emplace_back([&, t] {
                for (uint64_t step = 0; step < count; ++step)
                {
                    // Thread t starts t quarters of the way in and wraps around: with 500 records
                    // the threads start at 0, 125, 250 and 375.
                    const uint64_t index = (step + static_cast<uint64_t>(t) * count / THREADS) % count;
                    if (Describe_Record(owns[static_cast<size_t>(t)], index) != expected[index])
                    {
                        mismatches.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        EXPECT_EQ(0u, mismatches.load()) << c.pName;
        // Past the end, or with a null record, reading is refused with eBadArgument.
        EXPECT_EQ(Tz::eBadArgument, owns[0]->Get_Trace(count, nullptr, 1));
        std::vector<char> text(16);
        Tz::stTrace past{};
        EXPECT_EQ(Tz::eBadArgument, owns[0]->Get_Trace(count + 5, &past, 1)) << c.pName;
        for (Tz::ITraceReader* own : owns)
        {
            // Each own reader's last Release returns 0.
            EXPECT_EQ(0, own->Release());
        }
    }

    // Records and describing records that arrive later (a new module) read the same through a reader opened
    // before them, also once the filtered reader it was opened over is gone.
    Tz::ITraceReader* ownBase = nullptr;
    Tz::ITraceReader* ownView = nullptr;
    // Both are opened before the new module and its record exist.
    ASSERT_EQ(0, opener->Open_Own_Reader(base, &ownBase));
    ASSERT_EQ(0, opener->Open_Own_Reader(view, &ownView));
    EXPECT_EQ(Describe_Record(base, 0), Describe_Record(ownBase, 0));
    void* late = nullptr;
    ASSERT_TRUE(m_pTrace->Register_Module("Late module", &late));
    m_pTrace->Trace(0, EK3TRACE_LEVEL_ERROR, late, 77, "/src/late.cpp", "Later", "late %s", "arrival");
    EXPECT_EQ(0, Feed(writer, Take_Records()));
    const uint64_t all = Count(base);
    // Polled until the filter has put the late error into the view and the own view reader counts
    // the same.
    ASSERT_TRUE(Wait_For([&] { return Count(view) == Count(ownView) && Count(ownView) > 0 &&
                                      Describe_Record(view, Count(view) - 1).find("late arrival") !=
                                          std::string::npos; },
                         30000));
    EXPECT_EQ(all, Count(ownBase));
    EXPECT_EQ(Describe_Record(base, all - 1), Describe_Record(ownBase, all - 1));
    // The own reader names the new module, so it follows descriptions that came after it was
    // opened.
    EXPECT_NE(std::string::npos, Describe_Record(ownBase, all - 1).find("Late module|"));
    const uint64_t filtered = Count(view);
    const std::string last = Describe_Record(view, filtered - 1);
    // The filter is cleared and the view released; the own view reader still reads the view's last
    // row as it was.
    EXPECT_EQ(0, base->Clr_Filter(1));
    view->Release();
    EXPECT_EQ(last, Describe_Record(ownView, filtered - 1));

    // Only readers of this stream are served.
    Tz::ITraceReader* own = nullptr;
    CStrangeReader strange;
    // A reader the storage never made, and below another stream's reader, are refused with
    // eUnknownInterface, and the output stays null.
    EXPECT_EQ(Tz::eUnknownInterface, opener->Open_Own_Reader(&strange, &own));
    EXPECT_EQ(nullptr, own);
    // A null reader or a null output gives eBadArgument.
    EXPECT_EQ(Tz::eBadArgument, opener->Open_Own_Reader(nullptr, &own));
    EXPECT_EQ(Tz::eBadArgument, opener->Open_Own_Reader(base, nullptr));
    Tz::IStorageReader* other = Stored_Calls();
    ASSERT_NE(nullptr, other);
    Tz::ITraceReader* otherTraces = Trace_Reader(other);
    EXPECT_EQ(Tz::eUnknownInterface, opener->Open_Own_Reader(otherTraces, &own)) << "another stream's reader";
    EXPECT_EQ(nullptr, own);
    otherTraces->Release();
    other->Release();

    ownBase->Release();
    ownView->Release();
    // The opener's Release returns 0 once its last reference is gone.
    EXPECT_EQ(0, opener->Release());
    writer->Finish();
    writer->Release();
    base->Release();
    reader->Release();
}

// Large batches on a full disk: the write that would take them straight from memory is refused and taken back, the
// batches go into the buffer until it is full, and then their records are lost and counted; nothing goes missing
// unseen, the file ends on a whole record, and everything kept is written once space returns.
TEST_F(TraceStorage, FullDiskLosesNoRecordOfABatchUnseenAndWritesOnWhenSpaceReturns)
{
    CSmallDisk disk;
    std::string why;
    if (!disk.Mount(m_cFolder / "small", 2u << 20, why))
    {
        GTEST_SKIP() << "no small file system can be mounted here: " << why;
    }
    CStorageGroup group{NAME, m_cFolder / "small/streams"};
    CCaptureStdout errors(2);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "app", "Channel A");
    Zelmar::IStreamWriter* writer = m_cModule.Create(info, group.Get());
    ASSERT_NE(nullptr, writer);
    for (const sCall& call : Calls())
    {
        call.fCall(m_pTrace, m_pModule);
    }
    // The first batch goes in while the disk still has room.
    ASSERT_EQ(0, Feed_Batch(writer, Take_Records()));
    uint64_t sent = Calls().size();
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(0, writer->Get_Reader(&reader));
    Tz::ITraceReader* traces = Trace_Reader(reader);
    ASSERT_NE(nullptr, traces);
    const std::string file = Reader_Path(reader) + "/Trace.k3t";
    uint64_t on_disk = 0;
    ASSERT_TRUE(Wait_For([&] { return Whole_Records(file, on_disk) && on_disk == sent; }, 30000));

    EXPECT_GT(disk.Fill(), 0u);
    int refused = 0;
    // Forty batches of three calls of over 6000 characters each.
    for (int i = 0; i < 40; ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            ASSERT_TRUE(m_pTrace->Trace(0, EK3TRACE_LEVEL_INFO, m_pModule, 7, "/src/app/main.cpp", "Run",
                                        "big %d %s", i * 3 + k, Long_Text().c_str()));
        }
        // A refused batch counts once however many of its records were lost; the lost records
        // themselves are read from the description.
        refused += Feed_Batch(writer, Take_Records()) != 0 ? 1 : 0;
        sent += 3;
    }
    EXPECT_GT(refused, 0);
    char text[128] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    ASSERT_EQ(0, reader->Get_Description(&description));
    unsigned long long shown = 0;
    unsigned long long lost = 0;
    // Only the first two numbers of the description are read, and both must parse.
    ASSERT_EQ(2, std::sscanf(text, "%llu records, %llu lost", &shown, &lost)) << text;
    const uint64_t kept = Count(traces);
    EXPECT_EQ(shown, kept);
    EXPECT_GT(lost, 0u);
    // Every record sent is either readable or counted as lost.
    EXPECT_EQ(sent, kept + lost) << "every record is kept or counted as lost";
    EXPECT_TRUE(Wait_For([&] { return Whole_Records(file, on_disk); }, 30000)) << "the file ends on a whole record";
    EXPECT_LT(on_disk, kept);

    disk.Free();
    EXPECT_TRUE(Wait_For([&] { return Whole_Records(file, on_disk) && on_disk == kept; }, 30000)) << on_disk;
    EXPECT_EQ(0, writer->Finish());
    EXPECT_TRUE(Whole_Records(file, on_disk));
    EXPECT_EQ(kept, on_disk);
    // The last kept record must read whole: starting with "big " and ending with the long text.
    const std::string last = Text(traces, kept - 1);
    ASSERT_GT(last.size(), Long_Text().size());
    EXPECT_EQ(0u, last.rfind("big ", 0)) << "the last kept record reads whole";
    EXPECT_EQ(Long_Text(), last.substr(last.size() - Long_Text().size()));
    traces->Release();
    reader->Release();
    writer->Release();
    const std::string log = errors.Finish();
    // One error line for the whole outage, however many batches were refused.
    EXPECT_EQ(1u, Occurrences(log, "cannot write")) << log;
}

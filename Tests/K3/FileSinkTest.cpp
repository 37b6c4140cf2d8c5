// The binary file sink through the public client interface: what lands in ".k3d" files, how frames are refused,
// rolling, pruning, write failures and crash flushing. Files are read back with the test-side reader.
#include "ClFile.h"
#include "Client.h"
#include "K3Client.h"
#include "K3Telemetry.h"
#include "K3Trace.h"
#include "Support/K3File/K3dReader.h"

#include "Shared/Proc.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

IK3_Client* Create_Sink(const std::string& folder, const std::string& more = "")
{
    std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + folder + "\" " + more;
    return K3_Create_Client(options.c_str());
}

// In a forked child: a small-pool sink whose files cannot grow past 200,000 bytes, as on a disk that fills.
IK3_Client* Create_Sink_On_A_Full_Disk(const std::string& folder)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {200000, 200000};
    setrlimit(RLIMIT_FSIZE, &limit);
    return Create_Sink(folder, "/K3.Pool=64");
}

// A telemetry-typed channel record (the reader checks only its framing): header, then a payload of u32 values.
std::vector<uint8_t> Record(uint32_t subtype, const std::vector<uint32_t>& values, size_t padding = 0)
{
    const uint32_t size = static_cast<uint32_t>(4 + values.size() * 4 + padding);
    std::vector<uint8_t> bytes(size, 0xAB);
    uint32_t head = K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, subtype, size);
    std::memcpy(bytes.data(), &head, 4);
    std::memcpy(bytes.data() + 4, values.data(), values.size() * 4);
    return bytes;
}

uint32_t Send(IK3_Client* client, uint32_t channel, const std::vector<uint8_t>& bytes)
{
    sK3C_Data_Chunk chunk{bytes.data(), static_cast<uint32_t>(bytes.size())};
    return client->Sent(channel, &chunk, 1, chunk.uSize);
}

uint32_t Read_U32(const K3Test::CK3dReader& reader, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, reader.Bytes().data() + offset, 4);
    return value;
}

// A channel as the real ones behave towards their sink: it registers, and after a status with a new reset count it
// sends its stream description (subtype 0) before its next data record (subtype 1). Records carry the sender's
// thread index and a sequence number so the test can find every accepted record again.
class CTestChannel final : public IK3C_Channel
{
public:
    // Holds a reference on its client, as real channels do.
    explicit CTestChannel(IK3_Client* client)
        : m_pClient(client)
    {
        m_pClient->Add_Ref();
        m_bRegistered = client->Register_Channel(this) == K3_RESULT_OK;
    }
    ~CTestChannel()
    {
        if (m_bRegistered)
        {
            m_pClient->Unregister_Channel(m_uSlot);
        }
        m_pClient->Release();
    }

    uint32_t Get_Type() override { return eTelemetry; }
    int32_t  Add_Ref() override { return 1; }
    int32_t  Release() override { return 1; }
    void     On_Init(sK3C_Channel_Info* info) override { m_uSlot = info ? info->uChannel_ID : 0; }
    void     On_Receive(uint32_t, uint8_t*, uint32_t, uint32_t) override {}
    void     On_Status(uint32_t, const sK3C_Status* status) override
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        if (status->uConnected && status->uResets != m_uResets)
        {
            m_bDescribe = true;
        }
        m_uResets = status->uResets;
        m_uConnected = status->uConnected;
    }
    void On_Flush(uint32_t, uint32_t*) override {}

    // One data record, preceded by the description when due. Answers the sink's result.
    uint32_t Log(uint32_t thread, uint32_t sequence, size_t padding)
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        std::vector<uint8_t> info = Record(0, {m_uSlot, m_uResets});
        std::vector<uint8_t> data = Record(1, {thread, sequence}, padding);
        sK3C_Data_Chunk chunks[2] = {{info.data(), static_cast<uint32_t>(info.size())},
                                     {data.data(), static_cast<uint32_t>(data.size())}};
        sK3C_Data_Chunk* first = m_bDescribe ? chunks : chunks + 1;
        uint32_t count = m_bDescribe ? 2 : 1;
        uint32_t total = (m_bDescribe ? chunks[0].uSize : 0) + chunks[1].uSize;
        uint32_t result = m_pClient->Sent(m_uSlot, first, count, total);
        if (result == K3_RESULT_OK)
        {
            m_bDescribe = false;
        }
        return result;
    }

    uint32_t Slot() const { return m_uSlot; }
    uint32_t Connected()
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        return m_uConnected;
    }

private:
    IK3_Client* m_pClient;
    std::mutex  m_cLock;
    uint32_t    m_uSlot = 0;
    uint32_t    m_uResets = 0;
    uint32_t    m_uConnected = 1;
    bool        m_bDescribe = true;
    bool        m_bRegistered = false;
};

// Thread index and sequence number of every data record in a file, in file order, per channel slot.
struct sLogged
{
    uint32_t channel;
    uint32_t thread;
    uint32_t sequence;
};

std::vector<sLogged> Data_Records(const K3Test::CK3dReader& reader)
{
    std::vector<sLogged> out;
    for (const auto& record : reader.Records())
    {
        if (record.type == K3_RECORD_TYPE_TELEMETRY && record.subtype == 1)
        {
            out.push_back({record.channel, Read_U32(reader, record.offset + 4), Read_U32(reader, record.offset + 8)});
        }
    }
    return out;
}

// The sequence numbers of the data records of every file, file after file; each file must load.
void Read_Sequences(const std::vector<std::string>& files, std::vector<uint32_t>& stored)
{
    for (const std::string& file : files)
    {
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file)) << file << ": " << reader.Error();
        for (const sLogged& record : Data_Records(reader))
        {
            stored.push_back(record.sequence);
        }
    }
}

}  // namespace

TEST(FileSink, HeaderIdentifiesProcessAndHostAndFramesFillTheFile)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Name=Gr\xC3\xBCn-Probe");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Get_Type(), IK3_Client::eFile);

    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 500; ++i)
    {
        sent.push_back(Record(1, {7, i}, i % 37));
        ASSERT_EQ(Send(client, i % 3, sent.back()), K3_RESULT_OK);
    }
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(".000.k3d"), std::string::npos) << files[0];
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();

    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(reader.Header().processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(reader.Header().startTimeHigh, high);
    EXPECT_EQ(reader.Header().startTimeLow, low);
    EXPECT_EQ(reader.Header().processName, "Gr\xC3\xBCn-Probe");
    EXPECT_EQ(reader.Header().hostName, host);

    EXPECT_EQ(reader.Frame_Bytes(), reader.File_Size() - 1044);
    ASSERT_EQ(reader.Frames().size(), sent.size());
    std::ifstream in(files[0], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const auto& frame = reader.Frames()[i];
        EXPECT_EQ(frame.channel, i % 3);
        ASSERT_EQ(frame.size, sent[i].size() + 4);
        EXPECT_EQ(std::memcmp(bytes.data() + frame.offset + 4, sent[i].data(), sent[i].size()), 0) << i;
    }
}

TEST(FileSink, ProcessNameDefaultsToTheProgramFile)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    client->Release();
    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    EXPECT_EQ(reader.Header().processName, fs::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(reader.File_Size(), 1044u);
}

TEST(FileSink, DefaultFolderIsK3logsBesideTheProgram)
{
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path() / "K3logs";
    std::vector<std::string> before = fs::exists(folder) ? K3Test::Log_Files(folder.string()) : std::vector<std::string>();
    IK3_Client* client = K3_Create_Client("/K3.Sink=FileBin");
    ASSERT_NE(client, nullptr);
    client->Release();
    std::vector<std::string> after = K3Test::Log_Files(folder.string());
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const std::string& file : after)
    {
        if (std::find(before.begin(), before.end(), file) == before.end())
        {
            EXPECT_EQ(fs::file_size(file), 1044u);
            fs::remove(file);
        }
    }
}

TEST(FileSink, RefusedFramesAreCountedByReason)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Pool=48");
    ASSERT_NE(client, nullptr);
    std::vector<uint8_t> bytes(100, 1);
    sK3C_Data_Chunk chunk{bytes.data(), 100};
    sK3C_Data_Chunk pieces[2] = {{bytes.data(), 40}, {nullptr, 60}};
    struct Case
    {
        const char*      what;
        uint32_t         channel;
        sK3C_Data_Chunk* chunks;
        uint32_t         count;
        uint32_t         total;
        uint32_t         result;
    };
    const Case cases[] = {
        {"channel 32", 32, &chunk, 1, 100, K3_RESULT_BAD_ARGUMENT},
        {"no chunks", 0, nullptr, 1, 100, K3_RESULT_BAD_ARGUMENT},
        {"chunk count 0", 0, &chunk, 0, 100, K3_RESULT_BAD_ARGUMENT},
        {"pieces short of the size", 0, &chunk, 1, 101, K3_RESULT_BAD_ARGUMENT},
        {"null piece", 0, pieces, 2, 100, K3_RESULT_BAD_ARGUMENT},
        {"frame above 0x7FFFFFF", 0, &chunk, 1, 0x7FFFFFC, K3_RESULT_BAD_ARGUMENT},
        {"size wrapping in 32 bits", 0, &chunk, 1, 0xFFFFFFFE, K3_RESULT_BAD_ARGUMENT},
        {"frame larger than the pool", 0, &chunk, 1, 100, K3_RESULT_OK},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(client->Sent(c.channel, c.chunks, c.count, c.total), c.result) << c.what;
    }
    std::vector<uint8_t> huge(3 * 16384, 2);
    EXPECT_EQ(Send(client, 1, huge), K3_RESULT_NO_BUFFER);

    sK3C_Info info{};
    ASSERT_TRUE(client->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Argument, 7u);
    EXPECT_EQ(info.uRefused_Memory, 1u);
    EXPECT_EQ(info.uRefused_Offline, 0u);
    EXPECT_EQ(info.uMemory_Pool, 3u * 16384u);
    EXPECT_FALSE(client->Get_Info(nullptr));

    EXPECT_TRUE(static_cast<CClient*>(client)->Close());
    EXPECT_EQ(Send(client, 0, bytes), K3_RESULT_NOT_READY);
    ASSERT_TRUE(client->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Offline, 1u);
    client->Release();
}

TEST(FileSink, FrameSpanningThreeSmallBuffersIsStoredWhole)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Pool=48");
    ASSERT_NE(client, nullptr);
    std::vector<uint8_t> first = Record(1, {1, 1}, 40000 - 12);
    std::vector<uint8_t> second = Record(1, {1, 2}, 5000);
    ASSERT_EQ(Send(client, 4, first), K3_RESULT_OK);
    client->Flush();
    // The writer frees the buffers of the first frame; the second one then finds room again.
    ASSERT_TRUE(Wait_For([&] { return Send(client, 4, second) == K3_RESULT_OK; }, 30000));
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    ASSERT_EQ(reader.Frames().size(), 2u);
    EXPECT_EQ(reader.Frames()[0].size, 40004u);
    std::vector<sLogged> logged = Data_Records(reader);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].sequence, 2u);
}

TEST(FileSink, FlushWritesTheCurrentBufferAtOnce)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(Send(client, 0, Record(1, {1, 1})), K3_RESULT_OK);
    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), 0u);
    client->Flush();
    EXPECT_TRUE(Wait_For([&] { return fs::file_size(files[0]) == 1044u + 4u + 12u; }, 30000));
    client->Release();
}

// The names of this process's threads, as tools such as top and perf show them.
std::vector<std::string> Thread_Names()
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ignored))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
        {
            names.push_back(name);
        }
    }
    return names;
}

TEST(FileSink, ItsThreadsAreNamedForTheTools)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    for (const char* name : {"K3 file writer", "K3 file syncer", "K3 merger"})
    {
        EXPECT_TRUE(Wait_For(
            [&] {
                const std::vector<std::string> names = Thread_Names();
                return std::find(names.begin(), names.end(), name) != names.end();
            },
            30000))
            << name;
    }
    client->Release();
}

TEST(FileSink, BurstIntoSmallPoolCountsEveryRefusalAndStoresEveryAcceptedRecord)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Pool=48");
    ASSERT_NE(client, nullptr);
    auto channel = std::make_unique<CTestChannel>(client);
    // Frames of about 12 KiB: four threads fill the four-frame pool faster than one writer can empty it.
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRecords = 400;
    std::vector<std::vector<uint32_t>> accepted(kThreads);
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kRecords; ++i)
            {
                uint32_t result = channel->Log(t, i, 12000);
                if (result == K3_RESULT_OK)
                {
                    accepted[t].push_back(i);
                }
                else if (result == K3_RESULT_NO_BUFFER)
                {
                    ++refused;
                }
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    sK3C_Info info{};
    ASSERT_TRUE(client->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Memory, refused.load());
    EXPECT_GT(refused.load(), 0u) << "the burst should outrun a 48 KiB pool";
    EXPECT_TRUE(static_cast<CClient*>(client)->Close());
    channel.reset();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    EXPECT_EQ(reader.Frame_Bytes(), reader.File_Size() - 1044);
    std::vector<std::vector<uint32_t>> stored(kThreads);
    for (const sLogged& record : Data_Records(reader))
    {
        ASSERT_LT(record.thread, kThreads);
        stored[record.thread].push_back(record.sequence);
    }
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(stored[t], accepted[t]) << "thread " << t;
    }
}

TEST(FileSink, RollBySizeStartsEveryFileWithHeaderAndDescriptions)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Roll=1mb /K3.Pool=512");
    ASSERT_NE(client, nullptr);
    auto first = std::make_unique<CTestChannel>(client);
    auto second = std::make_unique<CTestChannel>(client);
    const uint32_t slots[] = {first->Slot(), second->Slot()};
    constexpr uint32_t kThreads = 3;
    constexpr uint32_t kRecords = 4000;  // about 4.8 MiB in all: several rolls while the threads run
    std::vector<std::vector<uint32_t>> accepted(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            CTestChannel& channel = t == 0 ? *first : *second;
            for (uint32_t i = 0; i < kRecords; ++i)
            {
                if (!Wait_For([&] { return channel.Log(t, i, 400) == K3_RESULT_OK; }, 30000))
                {
                    return;
                }
                accepted[t].push_back(i);
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_TRUE(static_cast<CClient*>(client)->Close());
    first.reset();
    second.reset();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_GE(files.size(), 4u);
    std::vector<std::vector<uint32_t>> stored(kThreads);
    for (size_t f = 0; f < files.size(); ++f)
    {
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(files[f])) << files[f] << ": " << reader.Error();
        EXPECT_EQ(reader.Frame_Bytes(), reader.File_Size() - 1044) << files[f];
        EXPECT_EQ(reader.Header().processId, static_cast<uint32_t>(getpid()));
        if (f + 1 < files.size())
        {
            // A roll happens once a file has been handed 1 MiB, after what was pending went into it.
            EXPECT_GE(reader.File_Size(), 1048576u) << files[f];
            EXPECT_LT(reader.File_Size(), 3u * 1048576u) << files[f];
        }
        // Every channel's first record in every file is its description: each file decodes on its own.
        for (uint32_t slot : slots)
        {
            std::vector<K3Test::sK3dRecord> records = reader.Channel_Records(slot);
            if (!records.empty())
            {
                EXPECT_EQ(records.front().subtype, 0u) << files[f] << " channel " << slot;
            }
        }
        for (const sLogged& record : Data_Records(reader))
        {
            ASSERT_LT(record.thread, kThreads);
            stored[record.thread].push_back(record.sequence);
        }
    }
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(stored[t], accepted[t]) << "thread " << t;
    }
}

// Stands in for fsync while it lives: counts the files forced, can hold every call until released, and can fail.
class CSync_Stand_In
{
public:
    explicit CSync_Stand_In(bool hold, bool fail)
    {
        s_bHold = hold;
        s_bFail = fail;
        s_uCalls = 0;
        CClFile::s_pSync = &CSync_Stand_In::Sync;
    }
    ~CSync_Stand_In()
    {
        Release();
        CClFile::s_pSync = &fsync;
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(s_cMutex);
        s_bHold = false;
        s_cReleased.notify_all();
    }
    static uint32_t Calls() { return s_uCalls.load(); }

private:
    static int Sync(int file)
    {
        ++s_uCalls;
        std::unique_lock<std::mutex> lock(s_cMutex);
        s_cReleased.wait(lock, [] { return !s_bHold; });
        if (s_bFail)
        {
            errno = EIO;
            return -1;
        }
        return fsync(file);
    }

    static inline std::mutex s_cMutex;
    static inline std::condition_variable s_cReleased;
    static inline bool s_bHold = false;
    static inline bool s_bFail = false;
    static inline std::atomic<uint32_t> s_uCalls{0};
};

// Logs records of 1000 bytes, each only once the pool has a whole free buffer, so no record can be refused while the
// writer keeps freeing buffers. False when the writer stopped doing so.
bool Log_Paced(IK3_Client* client, CTestChannel& channel, uint32_t records)
{
    for (uint32_t i = 0; i < records; ++i)
    {
        sK3C_Info info{};
        if (!Wait_For([&] { return client->Get_Info(&info) && info.uMemory_Free > 0; }, 30000))
        {
            return false;
        }
        if (channel.Log(0, i, 1000) != K3_RESULT_OK)
        {
            return false;
        }
    }
    return true;
}

TEST(FileSink, RollDuringBurstRefusesNothingWhileOldFilesWaitForTheDisk)
{
    CTempFolder folder;
    // Every old file's flush to the disk hangs until the end: the writer must not wait for it.
    CSync_Stand_In disk(true, false);
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Roll=1mb /K3.Pool=256");
    ASSERT_NE(client, nullptr);
    auto channel = std::make_unique<CTestChannel>(client);
    constexpr uint32_t kRecords = 3500;  // about 3.5 MiB: three rolls or more
    const bool paced = Log_Paced(client, *channel, kRecords);
    EXPECT_TRUE(paced) << "the writer stopped while an old file waited for the disk";
    // Three files or more are left behind (once the writer, which a loaded machine slows, has written what was
    // logged), and not even the first of them has reached the disk yet.
    EXPECT_TRUE(Wait_For([&] { return K3Test::Log_Files(folder.Path()).size() >= 4u; }, 30000));
    EXPECT_TRUE(Wait_For([] { return CSync_Stand_In::Calls() == 1; }, 30000));
    sK3C_Info info{};
    ASSERT_TRUE(client->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Memory, 0u);
    disk.Release();
    EXPECT_TRUE(static_cast<CClient*>(client)->Close());
    channel.reset();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_GE(files.size(), 4u);
    std::vector<uint32_t> stored;
    ASSERT_NO_FATAL_FAILURE(Read_Sequences(files, stored));
    ASSERT_EQ(stored.size(), paced ? kRecords : stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
    {
        ASSERT_EQ(stored[i], i);
    }
}

// Files pruned at a roll are deleted behind the disk's flushes, not by the writer: while the disk hangs the writer
// goes on rolling, and once the sink closes only the newest files are left, each decodable, ending with the last
// record logged.
TEST(FileSink, RollsPruneOldFilesWithoutStoppingTheWriter)
{
    CTempFolder folder;
    CSync_Stand_In disk(true, false);
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Roll=1mb /K3.Pool=256 /K3.Files=2");
    ASSERT_NE(client, nullptr);
    auto channel = std::make_unique<CTestChannel>(client);
    constexpr uint32_t kRecords = 3500; // about 3.5 MiB: three rolls or more
    EXPECT_TRUE(Log_Paced(client, *channel, kRecords)) << "the writer stopped for a pruned file";
    sK3C_Info info{};
    ASSERT_TRUE(client->Get_Info(&info));
    EXPECT_EQ(info.uRefused_Memory, 0u);
    disk.Release();
    EXPECT_TRUE(static_cast<CClient*>(client)->Close());
    channel.reset();
    client->Release();

    const std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 2u);
    std::vector<uint32_t> stored;
    ASSERT_NO_FATAL_FAILURE(Read_Sequences(files, stored));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back(), kRecords - 1);
    for (size_t i = 1; i < stored.size(); ++i)
    {
        ASSERT_EQ(stored[i], stored[i - 1] + 1);
    }
}

TEST(FileSink, FailedFlushOfARolledFileIsLoggedAndMakesCloseAnswerFalse)
{
    CTempFolder folder;
    CSync_Stand_In disk(false, true);
    testing::internal::CaptureStdout();
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Roll=1mb /K3.Pool=256 /K3.Verb=5");
    ASSERT_NE(client, nullptr);
    auto channel = std::make_unique<CTestChannel>(client);
    EXPECT_TRUE(Log_Paced(client, *channel, 1500));
    EXPECT_FALSE(static_cast<CClient*>(client)->Close());
    channel.reset();
    client->Release();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_GE(CSync_Stand_In::Calls(), 1u);
    EXPECT_NE(output.find("Not possible to write data"), std::string::npos) << output;
}

TEST(FileSink, PruningKeepsNewestOwnFilesAndLeavesForeignOnes)
{
    struct Case
    {
        const char*              options;
        std::vector<uint64_t>    seeded;     // sizes of old files, oldest first
        std::vector<std::string> survivors;  // old files left, by index
    };
    const Case cases[] = {
        {"/K3.Files=3", {10, 10, 10, 10, 10}, {"3", "4"}},
        {"/K3.Files=1", {10, 10}, {}},
        {"/K3.FSize=1", {400000, 400000, 400000, 400000}, {"2", "3"}},
        {"/K3.FSize=1", {900000, 200000, 300000}, {"1", "2"}},
        {"/K3.Files=4 /K3.FSize=1", {100, 600000, 600000, 10, 10}, {"2", "3", "4"}},
    };
    for (const Case& c : cases)
    {
        CTempFolder folder;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.seeded.size(); ++i)
        {
            // Mixed letter case of the extension: still the sink's own files.
            std::string name = "2020010" + std::to_string(i + 1) + "-120000.000." + (i % 2 ? "K3D" : "k3d");
            names.push_back(name);
            std::ofstream(folder.Path() + "/" + name) << std::string(c.seeded[i], 'x');
        }
        std::ofstream(folder.Path() + "/notes.k3d") << std::string(5000000, 'n');
        std::ofstream(folder.Path() + "/19990101-000000.000.k3d.bak") << "keep";
        fs::create_directory(folder.Path() + "/20000101-000000.000.k3d");

        IK3_Client* client = Create_Sink(folder.Path(), c.options);
        ASSERT_NE(client, nullptr) << c.options;
        client->Release();

        std::vector<std::string> expected;
        for (const std::string& index : c.survivors)
        {
            expected.push_back(names[std::stoul(index)]);
        }
        std::vector<std::string> left;
        size_t own_new = 0;
        for (const auto& entry : fs::directory_iterator(folder.Path()))
        {
            std::string name = entry.path().filename().string();
            if (name.compare(0, 4, "2020") == 0)
            {
                left.push_back(name);
            }
            else if (name.compare(0, 2, "20") == 0 && name.compare(0, 4, "2000") != 0)
            {
                ++own_new;
            }
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, expected) << c.options;
        EXPECT_EQ(own_new, 1u) << c.options;
        EXPECT_TRUE(fs::exists(folder.Path() + "/notes.k3d")) << c.options;
        EXPECT_TRUE(fs::exists(folder.Path() + "/19990101-000000.000.k3d.bak")) << c.options;
        EXPECT_TRUE(fs::is_directory(folder.Path() + "/20000101-000000.000.k3d")) << c.options;
    }
}

TEST(FileSink, ExistingNamesAndPlantedLinksAreSkippedNeverOpened)
{
    CTempFolder folder;
    std::string target = folder.Path() + "/target.bin";
    std::ofstream(target) << "precious";
    // Plant links at every name the sink could pick during the next few seconds, counters 000 and 001.
    time_t now = time(nullptr);
    for (int second = 0; second < 5; ++second)
    {
        time_t at = now + second;
        std::tm local{};
        localtime_r(&at, &local);
        char name[64];
        for (int counter = 0; counter < 2; ++counter)
        {
            std::snprintf(name, sizeof(name), "/%04d%02d%02d-%02d%02d%02d.%03d.k3d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, counter);
            fs::create_symlink(target, folder.Path() + name);
        }
    }
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(Send(client, 0, Record(1, {1, 1})), K3_RESULT_OK);
    client->Release();

    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "precious");
    size_t created = 0;
    for (const auto& entry : fs::directory_iterator(folder.Path()))
    {
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".k3d")
        {
            ++created;
            EXPECT_NE(entry.path().string().find(".002.k3d"), std::string::npos) << entry.path();
            EXPECT_EQ(fs::file_size(entry.path()), 1044u + 4u + 12u);
        }
    }
    EXPECT_EQ(created, 1u);
}

TEST(FileSink, BadRollingRuleLeavesTheSinkWorkingWithoutRolls)
{
    for (const char* rule : {"\"/K3.Roll=8 00tm\"", "/K3.Roll=mb", "/K3.Roll=0mb", "/K3.Roll=-5mb"})
    {
        CTempFolder folder;
        IK3_Client* client = Create_Sink(folder.Path(), std::string(rule) + " /K3.Pool=64");
        ASSERT_NE(client, nullptr) << rule;
        for (uint32_t i = 0; i < 3000; ++i)
        {
            ASSERT_TRUE(Wait_For([&] { return Send(client, 0, Record(1, {0, i}, 600)) == K3_RESULT_OK; }, 30000));
        }
        client->Release();
        EXPECT_EQ(K3Test::Log_Files(folder.Path()).size(), 1u) << rule;
    }
}

TEST(FileSink, RefusedSettingsAreReportedInTheJournal)
{
    struct Case
    {
        const char* options;
        bool        created;
        const char* message;
    };
    const Case cases[] = {
        {"/K3.Roll=5000hr", true, "Rolling value is more than 1000 hours, cutting"},
        {"\"/K3.Roll=8 00tm\"", true, "Rolling value is not correct = 8 00"},
        {"/K3.Roll=mb", true, "Rolling value is not correct = mb"},
        {"/K3.Roll=0mb", true, "Rolling value is not correct = 0"},
        {"/K3.Roll=10gb", true, "Rolling value is not correct = 10"},
        {"/K3.Pool=9223372036854775807", false, "Pool size is not correct = 9223372036854775807"},
    };
    for (const Case& c : cases)
    {
        CTempFolder folder;
        testing::internal::CaptureStdout();
        IK3_Client* client = Create_Sink(folder.Path(), std::string(c.options) + " /K3.Verb=0");
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(client != nullptr, c.created) << c.options;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.options << "\n" << output;
        if (client)
        {
            client->Release();
        }
    }
}

TEST(FileSink, FolderThatCannotBeCreatedFailsTheClient)
{
    CTempFolder folder;
    std::string blocker = folder.Path() + "/file";
    std::ofstream(blocker) << "x";
    K3_Last_Error();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Create_Sink(blocker + "/sub", "/K3.Verb=4"), nullptr);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(K3_Last_Error(), static_cast<uint32_t>(K3_ERROR_LOG_FOLDER));
    EXPECT_NE(output.find("Can't create directory: " + blocker + "/sub"), std::string::npos) << output;
}

TEST(FileSink, AutoWithoutServerFallsBackToFiles)
{
    CTempFolder folder;
    std::string options = "/K3.Sink=Auto /K3.Port=1 \"/K3.Dir=" + folder.Path() + "\"";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Get_Type(), IK3_Client::eFile);
    client->Release();
    EXPECT_EQ(K3Test::Log_Files(folder.Path()).size(), 1u);
}

// The child writes until the file size limit stops it; it reports through its exit code.
TEST(FileSink, WriteFailureStopsTheSinkAndCloseReportsTheLoss)
{
    CTempFolder folder;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        IK3_Client* client = Create_Sink_On_A_Full_Disk(folder.Path());
        if (!client)
        {
            _exit(10);
        }
        auto channel_owner = std::make_unique<CTestChannel>(client);
        CTestChannel& channel = *channel_owner;
        uint32_t result = K3_RESULT_OK;
        for (uint32_t i = 0; i < 100000 && result != K3_RESULT_NOT_READY; ++i)
        {
            result = channel.Log(0, i, 1000);
            if (result == K3_RESULT_NO_BUFFER)
            {
                usleep(1000);
            }
        }
        if (result != K3_RESULT_NOT_READY)
        {
            _exit(11);
        }
        // The channels hear of the failure right after the sink stops taking frames.
        if (!Wait_For([&] { return channel.Connected() == 0; }, 30000))
        {
            _exit(12);
        }
        int closed = static_cast<CClient*>(client)->Close();
        // Released, so the process's crash registry goes with it.
        channel_owner.reset();
        client->Release();
        _exit(closed ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(fs::file_size(files[0]), 200000u);
}

// The disk fills under a program's telemetry channels: the sink can never write again, and the channels it has
// released then cost no wait each (a failed sink is given up at once, not waited for as a slow one).
TEST(FileSink, ChannelsReleasedOnASinkWhoseWritesFailedWaitForNothing)
{
    constexpr uint32_t CHANNELS = 4;
    CTempFolder folder;
    const std::string spent_path = folder.Path() + "/spent";
    const std::string logs = folder.Path() + "/logs";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        IK3_Client* client = Create_Sink_On_A_Full_Disk(logs);
        if (!client)
        {
            _exit(10);
        }
        IK3_Telemetry* channels[CHANNELS] = {};
        uint16_t ids[CHANNELS] = {};
        for (uint32_t i = 0; i < CHANNELS; ++i)
        {
            const std::string name = "Disk" + std::to_string(i);
            channels[i] = K3_Create_Telemetry(client, name.c_str(), nullptr);
            if (!channels[i] || !channels[i]->Create("used", 0, 0, 100, 100, 1, &ids[i]) ||
                !channels[i]->Add(ids[i], 1))
            {
                _exit(11);
            }
        }
        // Flat out until the sink refuses for good: its file is full.
        const bool failed = Wait_For(
            [&] {
                for (uint32_t n = 0; n < 1000; ++n)
                {
                    channels[n % CHANNELS]->Add(ids[n % CHANNELS], n);
                }
                sK3C_Status status{};
                return static_cast<CClient*>(client)->Get_Status(&status) && !status.uConnected;
            },
            60000);
        if (!failed)
        {
            _exit(12);
        }
        const auto start = std::chrono::steady_clock::now();
        for (IK3_Telemetry* channel : channels)
        {
            channel->Release();
        }
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::ofstream(spent_path) << spent;
        client->Release();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream spent_file(spent_path);
    int64_t spent = -1;
    spent_file >> spent;
    ASSERT_GE(spent, 0);
    EXPECT_LT(spent, 1000) << "the released channels waited for a sink that can never write again";
}

// The child logs and then crashes; the crash handler must have flushed every accepted record into the file.
TEST(FileSink, CrashFlushStoresEveryAcceptedRecord)
{
    CTempFolder folder;
    constexpr uint32_t kRecords = 5000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        IK3_Client* client = Create_Sink(folder.Path());
        if (!client)
        {
            _exit(10);
        }
        K3_Set_Crash_Handler();
        CTestChannel channel(client);
        for (uint32_t i = 0; i < kRecords; ++i)
        {
            if (!Wait_For([&] { return channel.Log(0, i, 50) == K3_RESULT_OK; }, 30000))
            {
                _exit(11);
            }
        }
        // The handler runs once and gives the signal back to its default action: the second one ends the child.
        raise(SIGSEGV);
        raise(SIGSEGV);
        _exit(12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    std::vector<sLogged> logged = Data_Records(reader);
    ASSERT_EQ(logged.size(), kRecords);
    for (uint32_t i = 0; i < kRecords; ++i)
    {
        EXPECT_EQ(logged[i].sequence, i);
    }
}

namespace {

enum class eTrouble
{
    None,
    Write, // the file may not grow past a limit: a write fails and the sink stops
    Force  // every fsync fails: the files may not be on the disk
};

// The child's part of the exit line test: logs through a real channel into a file sink in `logs` until `count`
// calls were taken or the sink stopped, writes how many were taken to `taken` and ends the sink. Its exit code.
int Log_And_End(eTrouble trouble, bool trace, const std::string& logs, const std::string& taken, uint32_t count)
{
    std::unique_ptr<CSync_Stand_In> disk;
    if (trouble == eTrouble::Force)
    {
        disk = std::make_unique<CSync_Stand_In>(false, true);
    }
    if (trouble == eTrouble::Write)
    {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Small rolls: the files a roll leaves are forced by the syncer, the last one by the close.
    IK3_Client* client = Create_Sink(logs, "/K3.Pool=64 /K3.Verb=5 /K3.Roll=1mb");
    if (!client)
    {
        return 10;
    }
    IK3_Trace* channel = trace ? K3_Create_Trace(client, "Exit", nullptr) : nullptr;
    IK3_Telemetry* samples = trace ? nullptr : K3_Create_Telemetry(client, "Exit", nullptr);
    uint16_t counter = 0;
    if (trace ? !channel : !samples || !samples->Create("samples", 0, 0, 1e9, 1e9, 1, &counter))
    {
        return 11;
    }
    uint64_t took = 0;
    for (uint32_t i = 0; took < count && i < 100 * count; ++i)
    {
        const bool ok = trace ? K3_TRACE_INFO(channel, nullptr, "call %u", i) : samples->Add(counter, i);
        if (ok)
        {
            ++took;
            continue;
        }
        sK3C_Status status{};
        if (client->Get_Status(&status) && !status.uConnected)
        {
            break;
        }
        usleep(100);
    }
    if (trace)
    {
        channel->Release();
    }
    else
    {
        samples->Release();
    }
    client->Release();
    const std::string text = std::to_string(took);
    const int file = open(taken.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool told = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    return told ? 0 : 12;
}

std::string Read_Text(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// At its end the sink tells, on standard error and in its journal, every record its calls took and never stored,
// by cause; a sink that stored them all says nothing. A child process logs and ends, its output going to files.
TEST(FileSink, ExitLineCountsTheRecordsTakenAndNotStored)
{
    struct Case
    {
        const char* name;
        eTrouble trouble;
        bool trace;     // trace calls (through the rings), else telemetry samples (taken or refused at once)
        uint32_t count; // calls to take, at most
    };
    const Case cases[] = {
        {"samples all stored", eTrouble::None, false, 60000},
        {"calls all stored", eTrouble::None, true, 60000},
        {"a write fails", eTrouble::Write, false, 1000000},
        {"a write fails under calls through the rings", eTrouble::Write, true, 1000000},
        {"samples never forced", eTrouble::Force, false, 60000},
        {"calls never forced", eTrouble::Force, true, 60000},
    };
    const std::regex exit_line(R"(K3: (\d+) records taken were not delivered: )"
                               R"((\d+) not written to the file(?: \(([^)]*)\))?, )"
                               R"((\d+) not forced to the disk(?: \(([^)]*)\))?, (\d+) dropped by a drain\n)");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        const std::string logs = folder.Path() + "/logs";
        const std::string taken_path = folder.Path() + "/taken";
        const std::string out = folder.Path() + "/out";
        const std::string err = folder.Path() + "/err";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            _exit(Log_And_End(c.trouble, c.trace, logs, taken_path, c.count));
        }
        int status = 0;
        if (!Wait_For([&] { return waitpid(child, &status, WNOHANG) == child; }, 120000))
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const uint64_t taken = std::stoull(Read_Text(taken_path));
        ASSERT_GT(taken, 0u);
        // The data records that reached the files whole.
        uint64_t stored = 0;
        for (const std::string& file : K3Test::Log_Files(logs))
        {
            K3Test::CK3dReader reader;
            ASSERT_TRUE(reader.Load(file, c.trouble == eTrouble::Write)) << file << ": " << reader.Error();
            for (const auto& record : reader.Records())
            {
                stored += record.subtype == 2 ? 1 : 0;
            }
        }
        const std::string told = Read_Text(err);
        const std::string journal = Read_Text(out);
        const size_t at = told.find("K3: ");
        if (c.trouble == eTrouble::None)
        {
            EXPECT_EQ(stored, taken);
            EXPECT_EQ(at, std::string::npos) << told;
            EXPECT_EQ(journal.find("records taken were not delivered"), std::string::npos) << journal;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << told;
        EXPECT_EQ(told.find("K3: ", at + 1), std::string::npos) << "told once: " << told;
        std::smatch said;
        ASSERT_TRUE(std::regex_search(told, said, exit_line)) << told;
        const uint64_t all = std::stoull(said[1]);
        const uint64_t unwritten = std::stoull(said[2]);
        const uint64_t unforced = std::stoull(said[4]);
        EXPECT_EQ(std::stoull(said[6]), 0u);
        EXPECT_EQ(all, unwritten + unforced);
        if (c.trouble == eTrouble::Write)
        {
            EXPECT_EQ(unwritten, taken - stored);
            EXPECT_GT(unwritten, 0u);
            EXPECT_EQ(said[3].str(), strerror(EFBIG));
            EXPECT_EQ(unforced, 0u);
        }
        else
        {
            // Written, but a file that was not forced to the disk may keep none of it.
            EXPECT_EQ(stored, taken);
            EXPECT_EQ(unforced, taken);
            EXPECT_EQ(said[5].str(), strerror(EIO));
            EXPECT_EQ(unwritten, 0u);
        }
        const std::string line = std::to_string(all) + " records taken were not delivered: ";
        EXPECT_NE(journal.find(line), std::string::npos) << journal;
    }
}

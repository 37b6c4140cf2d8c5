// The binary file sink with a real trace channel: what a program logs comes back whole from the ".k3d" files, also
// across rolls and after a crash.
#include "K3Client.h"
#include "K3Trace.h"
#include "Support/K3File/K3dReader.h"

#include "Shared/Proc.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// Subtypes of the records of one channel in file order.
std::vector<uint32_t> Subtypes(const K3Test::CK3dReader& reader, uint32_t channel)
{
    std::vector<uint32_t> out;
    for (const auto& record : reader.Channel_Records(channel))
    {
        out.push_back(record.subtype);
    }
    return out;
}

}  // namespace

TEST(FileSinkTrace, EverythingLoggedIsReadBackFromTheFile)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Name=TraceProbe");
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(trace, nullptr);
    void* module = nullptr;
    ASSERT_TRUE(trace->Register_Module("Core", &module));
    ASSERT_TRUE(trace->Register_Thread("Main", 0));
    constexpr int kCalls = 2000;
    for (int i = 0; i < kCalls; ++i)
    {
        if (i % 2)
        {
            K3_TRACE_INFO(trace, module, "step %d of %s", i, "the run");
        }
        else
        {
            K3_TRACE_WARNING(trace, nullptr, "value %llu", static_cast<unsigned long long>(i) * 1000000007ull);
        }
    }
    trace->Release();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(reader.Header().magic, 0x45D2AC71ECF32CA6ull);
    EXPECT_EQ(reader.Header().processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(reader.Header().startTimeHigh, high);
    EXPECT_EQ(reader.Header().startTimeLow, low);
    EXPECT_EQ(reader.Header().processName, "TraceProbe");
    EXPECT_EQ(reader.Header().hostName, host);
    EXPECT_EQ(reader.Frame_Bytes(), reader.File_Size() - 1044);

    ASSERT_EQ(reader.Channel_Names().size(), 1u);
    const uint32_t channel = reader.Channel_Names().begin()->first;
    EXPECT_EQ(reader.Channel_Names().begin()->second, "Logs");
    std::vector<uint32_t> subtypes = Subtypes(reader, channel);
    ASSERT_GE(subtypes.size(), 4u);
    EXPECT_EQ(subtypes.front(), 0u);  // info
    EXPECT_EQ(subtypes.back(), 4u);   // close, sent when the sink closed
    EXPECT_NE(std::find(subtypes.begin(), subtypes.end(), 7u), subtypes.end());  // module
    EXPECT_NE(std::find(subtypes.begin(), subtypes.end(), 5u), subtypes.end());  // thread

    ASSERT_EQ(reader.Traces().size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i)
    {
        const K3Test::sK3dTrace& record = reader.Traces()[static_cast<size_t>(i)];
        if (i % 2)
        {
            EXPECT_EQ(record.format, "step %d of %s");
            EXPECT_EQ(record.level, EK3TRACE_LEVEL_INFO);
            EXPECT_NE(record.moduleId, 0u);
            ASSERT_EQ(record.values.size(), 1u);
            EXPECT_EQ(static_cast<int32_t>(record.values[0]), i);
            ASSERT_EQ(record.strings.size(), 1u);
            EXPECT_EQ(record.strings[0], "the run");
        }
        else
        {
            EXPECT_EQ(record.format, "value %llu");
            EXPECT_EQ(record.moduleId, 0u);
            ASSERT_EQ(record.values.size(), 1u);
            EXPECT_EQ(record.values[0], static_cast<uint64_t>(i) * 1000000007ull);
        }
    }
}

// Threads encode their calls side by side and take the channel only to number and hand them over: the numbers
// must still be unique and rise along the file, and every call that was accepted must be there, each thread's in
// the order it made them.
TEST(FileSinkTrace, ThreadsOnOneChannelGetUniqueSequencesInStreamOrder)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(trace, nullptr);
    void* module = nullptr;
    ASSERT_TRUE(trace->Register_Module("Core", &module));
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kCalls = 5000;
    std::vector<uint32_t> sent(kThreads, 0);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kCalls; ++i)
            {
                // Filtered calls spend numbers too, so the stream has gaps to keep in order around.
                K3_TRACE_DEBUG(trace, module, "filtered %u", i);
                const bool ok = i % 3 ? K3_TRACE_INFO(trace, module, "thread %u call %u %s", t, i, "text")
                                      : K3_TRACE_INFO(trace, nullptr, "thread %u call %u %s", t, i, "no module");
                sent[t] += ok ? 1 : 0;
            }
        });
    }
    trace->Set_Verbosity(module, EK3TRACE_LEVEL_INFO);
    for (auto& thread : threads)
    {
        thread.join();
    }
    trace->Release();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    std::vector<std::vector<uint32_t>> calls(kThreads);
    uint64_t previous = 0;
    size_t debug = 0;
    for (const K3Test::sK3dTrace& record : reader.Traces())
    {
        EXPECT_GT(record.sequence, previous) << "sequences rise along the file";
        previous = record.sequence;
        if (record.format == "filtered %u")
        {
            ++debug;  // sent before the module's verbosity was raised
            continue;
        }
        ASSERT_EQ(record.values.size(), 2u);
        ASSERT_LT(record.values[0] & 0xFFFFFFFFu, kThreads);
        calls[record.values[0] & 0xFFFFFFFFu].push_back(static_cast<uint32_t>(record.values[1]));
    }
    size_t total = debug;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(calls[t].size(), sent[t]) << "thread " << t;
        EXPECT_TRUE(std::is_sorted(calls[t].begin(), calls[t].end())) << "thread " << t;
        total += calls[t].size();
    }
    EXPECT_EQ(total, reader.Traces().size());
    EXPECT_GT(total, 0u);
}

TEST(FileSinkTrace, RollingKeepsEveryFileDecodableOnItsOwn)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Roll=1mb");
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(trace, nullptr);
    void* module = nullptr;
    ASSERT_TRUE(trace->Register_Module("Core", &module));
    ASSERT_TRUE(trace->Register_Thread("Main", 0));
    constexpr uint32_t kThreads = 2;
    // A loaded machine refuses more records and a lagging writer puts more into each file before it rolls, so
    // the callers go on until the third file exists rather than for a fixed count (a call that is refused costs
    // little, so the bound is far above what three files take).
    constexpr uint32_t kMost_Calls = 20000000;
    const std::string padding(120, 'p');
    std::vector<uint32_t> sent(kThreads, 0);
    std::atomic<bool> enough{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kMost_Calls && !enough.load(); ++i)
            {
                if (K3_TRACE_INFO(trace, module, "thread %u call %u %s", t, i, padding.c_str()))
                {
                    ++sent[t];
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (K3Test::Log_Files(folder.Path()).size() < 3 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    enough = true;
    for (auto& thread : threads)
    {
        thread.join();
    }
    trace->Release();
    client->Release();

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_GE(files.size(), 3u);
    std::vector<std::vector<uint32_t>> calls(kThreads);
    for (const std::string& file : files)
    {
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file)) << file << ": " << reader.Error();
        EXPECT_EQ(reader.Frame_Bytes(), reader.File_Size() - 1044) << file;
        // A roll just before the close may leave a last file that the channel never wrote to.
        if (file == files.back() && reader.Channel_Names().empty())
        {
            EXPECT_EQ(reader.Frame_Bytes(), 0u) << file;
            continue;
        }
        ASSERT_EQ(reader.Channel_Names().size(), 1u) << file;
        std::vector<uint32_t> subtypes = Subtypes(reader, reader.Channel_Names().begin()->first);
        // Info, UTC offset, then the thread and module the channel keeps for re-sending.
        ASSERT_GE(subtypes.size(), 4u) << file;
        EXPECT_EQ(subtypes[0], 0u) << file;
        EXPECT_EQ(subtypes[1], 9u) << file;
        EXPECT_NE(std::find(subtypes.begin(), subtypes.end(), 5u), subtypes.end()) << file;
        EXPECT_NE(std::find(subtypes.begin(), subtypes.end(), 7u), subtypes.end()) << file;
        for (const K3Test::sK3dTrace& record : reader.Traces())
        {
            ASSERT_EQ(record.values.size(), 2u);
            ASSERT_LT(record.values[0] & 0xFFFFFFFFu, kThreads);
            calls[record.values[0] & 0xFFFFFFFFu].push_back(static_cast<uint32_t>(record.values[1]));
        }
    }
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(calls[t].size(), sent[t]) << "thread " << t;
        EXPECT_TRUE(std::is_sorted(calls[t].begin(), calls[t].end())) << "thread " << t;
    }
}

TEST(FileSinkTrace, CrashHandlerFlushesEveryLoggedRecord)
{
    CTempFolder folder;
    constexpr int kCalls = 3000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        IK3_Client* client = Create_Sink(folder.Path(), "/K3.Pool=4096");
        IK3_Trace* trace = client ? K3_Create_Trace(client, "Logs", nullptr) : nullptr;
        if (!trace)
        {
            _exit(10);
        }
        K3_Set_Crash_Handler();
        for (int i = 0; i < kCalls; ++i)
        {
            if (!K3_TRACE_ERROR(trace, nullptr, "record %d", i))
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
    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    ASSERT_EQ(reader.Traces().size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i)
    {
        EXPECT_EQ(static_cast<int32_t>(reader.Traces()[static_cast<size_t>(i)].values.at(0)), i);
    }
}

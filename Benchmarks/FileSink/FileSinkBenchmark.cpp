// Records per second and bytes per second that the binary file sink stores from one and four logging threads,
// beside an asynchronous file logger of the peer library writing the same message in the same run, and beside
// plain write(2) of the same number of bytes, so each figure reads as a fraction of what the disk takes.
//
// Each iteration is one whole run: create the logger, let the threads log, close it so that everything is on disk.
// The K3 side logs the same message through a trace channel; in a library without one it hands trace-shaped
// records (description id, level, thread, sequence, timer, two arguments, trailer) to the client's Sent instead.
#include "Client.h"
#include "K3Client.h"
#if __has_include("K3Trace.h")
#include "K3Trace.h"
#define K3_BENCH_TRACE 1
#endif

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRecords = 400000;  // per run, shared by the threads

std::string Make_Folder()
{
    std::string pattern = (fs::temp_directory_path() / "k3filebench.XXXXXX").string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    return mkdtemp(text.data()) ? std::string(text.data()) : std::string();
}

uint64_t Folder_Bytes(const std::string& folder)
{
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        if (entry.is_regular_file())
        {
            total += entry.file_size();
        }
    }
    return total;
}

std::atomic<uint64_t> g_last_k3_bytes{0};

#pragma pack(push, 1)
struct sDataHead
{
    uint32_t header;
    uint16_t id;
    uint8_t  level;
    uint8_t  cpu;
    uint32_t thread;
    uint32_t sequence;
    uint64_t timer;
};
#pragma pack(pop)
static_assert(sizeof(sDataHead) == 24, "trace data record head");

#ifdef K3_BENCH_TRACE
void K3_Thread(IK3_Trace* trace, uint32_t index, uint32_t records)
{
    for (uint32_t i = 0; i < records; ++i)
    {
        // A full pool refuses the call; log it again once the writer made room, as a blocking logger would.
        while (!K3_TRACE_INFO(trace, nullptr, "Message %u from thread %u", i, index))
        {
            sched_yield();
        }
    }
}
#else
void K3_Thread(IK3_Client* client, uint32_t index, uint32_t records)
{
    sDataHead head{};
    uint64_t args[2] = {0, index};
    uint8_t trailer = 0;
    const uint32_t size = sizeof(head) + sizeof(args) + sizeof(trailer);
    head.header = K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, size);
    head.id = 1025;
    head.level = 2;
    head.thread = index;
    for (uint32_t i = 0; i < records; ++i)
    {
        head.sequence = i;
        head.timer = i;
        args[0] = i;
        sK3C_Data_Chunk chunks[3] = {{&head, sizeof(head)}, {args, sizeof(args)}, {&trailer, 1}};
        // A full pool answers 4; wait for the writer as a blocking logger would.
        while (client->Sent(0, chunks, 3, size) == K3_RESULT_NO_BUFFER)
        {
            sched_yield();
        }
    }
}
#endif

void BM_K3_File_Sink(benchmark::State& state)
{
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        std::string options = "/K3.Sink=FileBin /K3.Dir=" + folder;
        state.ResumeTiming();

        IK3_Client* client = K3_Create_Client(options.c_str());
        if (!client)
        {
            state.SkipWithError("no file sink");
            break;
        }
#ifdef K3_BENCH_TRACE
        IK3_Trace* trace = K3_Create_Trace(client, "Bench", nullptr);
        if (!trace)
        {
            client->Release();
            state.SkipWithError("no trace channel");
            break;
        }
        auto* target = trace;
#else
        auto* target = client;
#endif
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < threads; ++t)
        {
            workers.emplace_back(K3_Thread, target, t, kRecords / threads);
        }
        for (auto& worker : workers)
        {
            worker.join();
        }
        static_cast<CClient*>(client)->Close();
#ifdef K3_BENCH_TRACE
        trace->Release();
#endif
        client->Release();

        state.PauseTiming();
        bytes += Folder_Bytes(folder);
        g_last_k3_bytes = Folder_Bytes(folder);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Peer_Async_File_Logger(benchmark::State& state)
{
    const uint32_t threads = static_cast<uint32_t>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        state.ResumeTiming();
        {
            auto pool = std::make_shared<spdlog::details::thread_pool>(32768, 1);
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "/peer.log", true);
            auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                                 spdlog::async_overflow_policy::block);
            std::vector<std::thread> workers;
            for (uint32_t t = 0; t < threads; ++t)
            {
                workers.emplace_back([&logger, t, threads] {
                    for (uint32_t i = 0; i < kRecords / threads; ++i)
                    {
                        logger->info("Message {} from thread {}", i, t);
                    }
                });
            }
            for (auto& worker : workers)
            {
                worker.join();
            }
            logger->flush();
            logger.reset();
            // The pool's worker drains the queue before it is joined here.
            pool.reset();
        }
        state.PauseTiming();
        bytes += Folder_Bytes(folder);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The disk's own pace for the same amount: plain write(2) of 128 KiB blocks, then fsync as the sink's close does.
void BM_Raw_Write(benchmark::State& state)
{
    std::vector<char> block(131072, 'x');
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::string folder = Make_Folder();
        uint64_t amount = g_last_k3_bytes.load() ? g_last_k3_bytes.load() : 18u * 1048576u;
        state.ResumeTiming();
        int file = open((folder + "/raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        uint64_t left = amount;
        while (file >= 0 && left)
        {
            size_t part = left < block.size() ? static_cast<size_t>(left) : block.size();
            ssize_t written = write(file, block.data(), part);
            if (written <= 0)
            {
                break;
            }
            left -= static_cast<uint64_t>(written);
        }
        if (file >= 0)
        {
            fsync(file);
            close(file);
        }
        bytes += amount - left;
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_K3_File_Sink)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer_Async_File_Logger)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

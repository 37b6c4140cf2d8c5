// Resident memory that one idle live stream costs the server: K3 senders in a child process open many trace (or
// telemetry) channels, send one record (sample) each and stay connected; the network provider and the storage (the
// plug-in, loaded as the server loads it) keep a live stream for each. Once every stream has been quiet long enough for its
// buffers to be written out and given back, the growth of this process's resident set divided by the streams is
// the figure (aim: at most 32 KB). Beside it, in the same run, the floor: the resident memory of keeping nothing but
// each stream's description; and the server's own count of what a live stream holds (what it counts against the
// bound on what its live streams hold), beside the heap the stream's structures took.
//
// What counters cost: made-up programs (raw K3 datagrams from this process) whose telemetry channels send one value
// for each of many counter ids, 40 or 4,100 far apart, declared or not. The server's own count per counter beside
// the heap the counters took, and the bytes sent per counter.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "K3.h"
#include "MadeUpProgram.h"
#include "NetProvider.h"
#include "Support/StoragesCore.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

namespace
{
constexpr int CLIENTS = 32;
constexpr int CHANNELS = 32;   // all a K3 client has
constexpr int STREAMS = CLIENTS * CHANNELS;

uint64_t Resident_Bytes()
{
    FILE* file = fopen("/proc/self/statm", "r");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (file)
    {
        if (fscanf(file, "%llu %llu", &size, &resident) != 2)
        {
            resident = 0;
        }
        fclose(file);
    }
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Bytes the allocator has handed out and not taken back (small blocks and mapped large ones).
uint64_t Heap_Bytes()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The child: clients with every channel, one record each, then connected and quiet until its input closes.
[[noreturn]] void Senders(int input, int output, bool telemetry)
{
    uint16_t port = 0;
    if (read(input, &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port)))
    {
        _exit(1);
    }
    const std::string options =
        "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Pool=64 /K3.Port=" + std::to_string(port) + " /K3.Name=quiet";
    std::vector<IK3_Client*> clients;
    std::vector<IK3_Trace*> traces;
    std::vector<IK3_Telemetry*> samplers;
    for (int c = 0; c < CLIENTS; c++)
    {
        IK3_Client* client = K3_Create_Client(options.c_str());
        if (!client)
        {
            _exit(2);
        }
        clients.push_back(client);
        for (int t = 0; t < CHANNELS; t++)
        {
            const std::string name = "Channel " + std::to_string(t);
            if (telemetry)
            {
                IK3_Telemetry* channel = K3_Create_Telemetry(client, name.c_str(), nullptr);
                uint16_t counter = 0;
                if (!channel || !channel->Create("Load", 0, 0, 100, 90, 1, &counter))
                {
                    _exit(3);
                }
                while (!channel->Add(counter, c + t))
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                samplers.push_back(channel);
                continue;
            }
            IK3_Trace* trace = K3_Create_Trace(client, name.c_str(), nullptr);
            if (!trace)
            {
                _exit(3);
            }
            while (!K3_TRACE_INFO(trace, nullptr, "client %d channel %d is here", c, t))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            traces.push_back(trace);
        }
    }
    const char ready = 'r';
    if (write(output, &ready, 1) != 1)
    {
        _exit(4);
    }
    char ignored = 0;
    while (read(input, &ignored, 1) > 0)
    {
    }
    for (IK3_Trace* trace : traces)
    {
        trace->Release();
    }
    for (IK3_Telemetry* sampler : samplers)
    {
        sampler->Release();
    }
    for (IK3_Client* client : clients)
    {
        client->Release();
    }
    _exit(0);
}

// Argument 0: trace streams; 1: telemetry streams.
void BM_IdleLiveStreamResidentMemory(benchmark::State& state)
{
    const bool telemetry = state.range(0) == 1;
    for (auto _ : state)
    {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
        {
            state.SkipWithError("no pipes");
            return;
        }
        // The senders start before this process has any thread of its own.
        const pid_t child = fork();
        if (child == 0)
        {
            close(down[1]);
            close(up[0]);
            Senders(down[0], up[1], telemetry);
        }
        close(down[0]);
        close(up[1]);

        CTempFolder folder;
        CStoragesCore core(TRACE_STORAGE_PLUGIN, TELEMETRY_STORAGE_PLUGIN, folder.Path());
        CNetProvider::sSettings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.maxStreamsPerSource = STREAMS;   // every sender here has the same address
        auto* provider = new CNetProvider(&core, settings);
        bool ok = core.Ready() && provider->Start();
        // Warm-up: the threads, the first stream's allocations and the storage's flusher exist before the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t before = Resident_Bytes();
        const uint64_t heap_before = Heap_Bytes();
        const uint64_t held_before = provider->Get_Counters().heldBytes;
        const uint16_t port = provider->Get_Port();
        ok = ok && write(down[1], &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port));
        char ready = 0;
        ok = ok && read(up[0], &ready, 1) == 1;
        ok = ok && Wait_For([&] { return core.Count() >= static_cast<size_t>(STREAMS); }, 120000);
        provider->Wait_Queue_Idle();
        // Quiet streams write their buffers out and give them back within a few flusher periods.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        const uint64_t after = Resident_Bytes();
        const uint64_t heap_after = Heap_Bytes();
        const uint64_t held_after = provider->Get_Counters().heldBytes;

        close(down[1]);
        int status = 0;
        waitpid(child, &status, 0);
        close(up[0]);
        core.Drop();
        provider->Release();
        if (!ok)
        {
            state.SkipWithError("the streams did not all come");
            return;
        }
        state.counters["streams"] = static_cast<double>(core.Count() ? core.Count() : STREAMS);
        state.counters["rss_per_stream_KB"] = static_cast<double>(after - before) / STREAMS / 1024.0;
        state.counters["heap_per_stream_KB"] = (static_cast<double>(heap_after) - heap_before) / STREAMS / 1024.0;
        state.counters["held_per_stream_KB"] = (static_cast<double>(held_after) - held_before) / STREAMS / 1024.0;
        state.counters["aim_KB"] = 32;
    }
}

// Arguments: counter ids per channel, the step between them, and whether the channels declare them. A site of
// made-up senders: 10 programs of 8 telemetry channels, one value of each id on each channel.
void BM_MadeUpCountersHeld(benchmark::State& state)
{
    constexpr uint32_t PROGRAMS = 10;
    constexpr uint32_t CHANNELS = 8;
    const auto ids = static_cast<uint32_t>(state.range(0));
    const auto step = static_cast<uint32_t>(state.range(1));
    const bool declared = state.range(2) != 0;
    for (auto _ : state)
    {
        CTempFolder folder;
        CStoragesCore core(TRACE_STORAGE_PLUGIN, TELEMETRY_STORAGE_PLUGIN, folder.Path());
        CNetProvider::sSettings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        auto* provider = new CNetProvider(&core, settings);
        bool ok = core.Ready() && provider->Start();
        // The records, made before the count: one channel's, named apart by their info records alone.
        std::vector<std::vector<uint8_t>> channels;
        for (uint32_t channel = 0; channel < CHANNELS; channel++)
        {
            std::vector<uint8_t> records;
            CMadeUpProgram::Telemetry_Info(records, ("Channel " + std::to_string(channel)).c_str());
            for (uint32_t i = 0; i < ids; i++)
            {
                const auto id = static_cast<uint16_t>(i * step);
                if (declared)
                {
                    CMadeUpProgram::Counter(records, id, "c" + std::to_string(i));
                }
                CMadeUpProgram::Value(records, id, 0, i);
            }
            channels.push_back(std::move(records));
        }
        std::vector<std::unique_ptr<CMadeUpProgram>> programs;
        for (uint32_t p = 0; p < PROGRAMS && ok; p++)
        {
            programs.push_back(std::make_unique<CMadeUpProgram>(provider->Get_Port(), 7000 + p, p));
            ok = programs.back()->Greet();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t heap_before = Heap_Bytes();
        const uint64_t held_before = provider->Get_Counters().heldBytes;
        uint64_t sent = 0;
        for (auto& program : programs)
        {
            for (uint32_t channel = 0; channel < CHANNELS && ok; channel++)
            {
                ok = program->Send(channel, channels[channel]);
            }
            sent += program->Sent();
        }
        ok = ok && Wait_For([&] { return core.Count() == PROGRAMS * CHANNELS; }, 120000);
        provider->Wait_Queue_Idle();
        // The streams' buffers go back once they are quiet, as the idle streams' do above.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        const uint64_t heap_after = Heap_Bytes();
        const uint64_t held_after = provider->Get_Counters().heldBytes;
        programs.clear();
        core.Drop();
        provider->Release();
        if (!ok)
        {
            state.SkipWithError("the streams did not all come");
            return;
        }
        const double counters = static_cast<double>(PROGRAMS) * CHANNELS * ids;
        state.counters["streams"] = PROGRAMS * CHANNELS;
        state.counters["held_MB"] = static_cast<double>(held_after - held_before) / 1e6;
        state.counters["held_per_counter_B"] = static_cast<double>(held_after - held_before) / counters;
        state.counters["heap_per_counter_B"] = (static_cast<double>(heap_after) - heap_before) / counters;
        state.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
        state.counters["sent_per_counter_B"] = static_cast<double>(sent) / counters;
    }
}

// The floor: each stream's description alone (as a provider must keep at least that of a live stream).
void BM_DescriptionsOnlyResidentMemory(benchmark::State& state)
{
    for (auto _ : state)
    {
        const uint64_t before = Resident_Bytes();
        std::vector<std::unique_ptr<Tz::stStreamInfo>> descriptions;
        for (int i = 0; i < STREAMS; i++)
        {
            descriptions.push_back(std::make_unique<Tz::stStreamInfo>());
            snprintf(descriptions.back()->pStreamName, sizeof(descriptions.back()->pStreamName), "Channel %d", i);
        }
        const uint64_t after = Resident_Bytes();
        benchmark::DoNotOptimize(descriptions.data());
        state.counters["rss_per_stream_KB"] = static_cast<double>(after - before) / STREAMS / 1024.0;
    }
}
} // namespace

BENCHMARK(BM_IdleLiveStreamResidentMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescriptionsOnlyResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MadeUpCountersHeld)
    ->Args({40, 1, 1})
    ->Args({4100, 15, 0})
    ->Args({4100, 15, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

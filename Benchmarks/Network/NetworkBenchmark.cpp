// Delivery speed of the network sink to the test server end on 127.0.0.1, with no loss and with 5% of the
// datagrams lost each way, beside the binary file sink writing the same records in the same run. Both sides count
// a batch once it has arrived: the server end has reassembled every byte of it (counted, not kept), or the sink's
// file holds it. Every benchmark runs several times and the closing lines give min/median/max beside the file
// sink's median, and under loss beside the network sink's own loss-free median. The trace benchmarks do the same
// with trace calls from 1, 4 and 8 threads on each sink, every refused call tried again after a yield (so nothing is
// lost and the refused share is reported beside the rate); a burst counts once the server end has every data
// record of it, or the file holds it. The release benchmarks time a program's end while its server is away, gone
// for good or back moments later. A last figure counts how often the threads of an idle network sink wake up per
// second.
#include "ClZelmar.h"
#include "K3.h"
#include "K3ServerEnd.h"
#include "RepeatedFailure.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t RECORD_SIZE = 200;
constexpr uint32_t BATCH = 20000;
constexpr int REPETITIONS = 5;
constexpr uint64_t FILE_HEADER = 1044;
constexpr uint64_t FRAME_HEAD = 4;

// Places one record, waiting while the sink has no free buffer; false when it refuses for another reason.
bool Place(IK3_Client* client, const std::vector<uint8_t>& record)
{
    sK3C_Data_Chunk piece{record.data(), static_cast<uint32_t>(record.size())};
    while (true)
    {
        uint32_t result = client->Sent(1, &piece, 1, static_cast<uint32_t>(record.size()));
        if (result == K3_RESULT_OK)
        {
            return true;
        }
        if (result != K3_RESULT_NO_BUFFER)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

uint64_t Delivered_Bytes(CK3ServerEnd& server)
{
    uint64_t bytes = 0;
    server.Wait_Until(
        [&](const CK3ServerEnd::tClients& clients) {
            bytes = 0;
            for (const auto* client : clients)
            {
                for (const auto& connection : client->connections)
                {
                    bytes += connection.chunkBytes;
                }
            }
            return true;
        },
        0);
    return bytes;
}

void BM_NetworkSink_Deliver(benchmark::State& state)
{
    const auto loss = static_cast<uint32_t>(state.range(0));
    // A connection can drop in one repetition and not in the next: the failure is kept per loss rate.
    static std::map<uint32_t, CRepeatedFailure> failures;
    CRepeatedFailure& failure = failures[loss];
    if (failure.Failed_Before(state))
    {
        return;
    }
    CK3ServerEnd server;
    // The server end counts what it reassembles instead of keeping a copy that grows to hundreds of megabytes: the
    // file sink's peer figure does not pay for such a copy either.
    server.Set_Keep_Chunks(false);
    if (!server.Start())
    {
        failure.Fail_Before_Loop(state, "no server end");
        return;
    }
    CK3ServerEnd::sFaults faults;
    faults.dropPercent = loss;
    server.Set_Incoming_Faults(faults);
    server.Set_Outgoing_Faults(faults);
    std::string port = "/K3.Port=" + std::to_string(server.Get_Port());
    std::string address = "/K3.Addr=127.0.0.1";
    char* arguments[] = {address.data(), port.data()};
    auto* sink = new CClZelmar(arguments, 2);
    if (sink->Get_Status() != 0 || !sink->Connection_Wait(2000))
    {
        sink->Release();
        failure.Fail_Before_Loop(state, "the sink did not connect");
        return;
    }
    std::vector<uint8_t> record(RECORD_SIZE, 0x3C);
    uint64_t placed = 0;
    bool refused = false;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH && !refused; i++)
        {
            refused = !Place(sink, record);
        }
        placed += uint64_t(BATCH) * RECORD_SIZE;
        // A batch counts once the server end holds every byte of it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!refused && Delivered_Bytes(server) < placed && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    uint64_t delivered = Delivered_Bytes(server);
    sink->Release();
    if (refused)
    {
        // Told after the loop: the library wants every repetition to run the iterations of the first.
        failure.Fail(state, "record refused");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH * RECORD_SIZE);
    state.counters["lost_bytes"] = static_cast<double>(placed - std::min(placed, delivered));
    state.counters["reports"] = server.Get_Clients().empty() ? 0 : server.Get_Clients()[0].reports;
}
BENCHMARK(BM_NetworkSink_Deliver)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(
    REPETITIONS);

uint64_t Folder_Bytes(const std::string& folder)
{
    uint64_t total = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    {
        if (entry.is_regular_file(ignored))
        {
            total += entry.file_size(ignored);
        }
    }
    return total;
}

// The peer figure: the binary file sink writing the same records to a temporary folder; a batch counts once the
// file holds it (frame heads included), as the network side counts it once the server end holds it.
void BM_FileSink_Write(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    char folder[] = "/tmp/k3benchXXXXXX";
    if (!mkdtemp(folder))
    {
        failure.Fail_Before_Loop(state, "no temporary folder");
        return;
    }
    std::string options = std::string("/K3.Sink=FileBin /K3.Dir=") + folder + "/";
    IK3_Client* sink = K3_Create_Client(options.c_str());
    if (!sink)
    {
        failure.Fail_Before_Loop(state, "the binary file sink is not available in this build");
        return;
    }
    std::vector<uint8_t> record(RECORD_SIZE, 0x3C);
    uint64_t placed = FILE_HEADER;
    bool refused = false;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH && !refused; i++)
        {
            refused = !Place(sink, record);
        }
        placed += uint64_t(BATCH) * (RECORD_SIZE + FRAME_HEAD);
        sink->Flush();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!refused && Folder_Bytes(folder) < placed && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    sink->Release();
    std::filesystem::remove_all(folder);
    if (refused)
    {
        failure.Fail(state, "record refused");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH * RECORD_SIZE);
}
BENCHMARK(BM_FileSink_Write)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(REPETITIONS);

constexpr uint32_t TRACE_CALLS = 1000000; // per burst, shared by the threads
constexpr uint32_t DATA_SUBTYPE = 2;

// One burst of trace calls from `threads` threads; a refused call is tried again after a yield. Answers the refused
// calls.
uint64_t Trace_Burst(IK3_Trace* trace, uint32_t threads)
{
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            uint64_t own = 0;
            const int calls = static_cast<int>(TRACE_CALLS / threads);
            for (int i = 0; i < calls; ++i)
            {
                while (!K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, static_cast<int>(t), i * 0.25))
                {
                    ++own;
                    sched_yield();
                }
            }
            refused += own;
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    return refused.load();
}

// Trace data records in reassembled chunk bytes: whole records, each behind its u32 header (size in bits 10-31).
uint64_t Count_Data_Records(const uint8_t* data, size_t size)
{
    uint64_t count = 0;
    size_t at = 0;
    while (at + 4 <= size)
    {
        uint32_t header = 0;
        std::memcpy(&header, data + at, sizeof(header));
        const uint32_t length = header >> 10;
        if (length < 4)
        {
            break;
        }
        if ((header & 0x1F) == 0 && ((header >> 5) & 0x1F) == DATA_SUBTYPE)
        {
            ++count;
        }
        at += length;
    }
    return count;
}

// A network sink made with the options and a trace channel on it, once the first call is taken (which shows the
// connection); false, with nothing left made, when it does not connect within seconds.
bool Connect_Trace(const std::string& options, IK3_Client*& client, IK3_Trace*& trace)
{
    client = K3_Create_Client(options.c_str());
    trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
    const auto connect = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool connected = false;
    while (trace && !connected && std::chrono::steady_clock::now() < connect)
    {
        connected = K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", -1, -1, 0.0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!connected)
    {
        if (trace)
        {
            trace->Release();
        }
        if (client)
        {
            client->Release();
        }
        client = nullptr;
        trace = nullptr;
    }
    return connected;
}

// Trace calls through the network sink (range 0: loss percent each way, range 1: threads), counted once the server
// end has every data record of a burst.
void BM_NetworkSink_Trace(benchmark::State& state)
{
    const auto loss = static_cast<uint32_t>(state.range(0));
    const auto threads = static_cast<uint32_t>(state.range(1));
    static std::map<int64_t, CRepeatedFailure> failures;
    CRepeatedFailure& failure = failures[state.range(0) * 100 + state.range(1)];
    if (failure.Failed_Before(state))
    {
        return;
    }
    std::atomic<uint64_t> records{0}; // before the server, whose thread counts into it until the server ends
    CK3ServerEnd server;
    server.Set_Keep_Chunks(false);
    server.Set_Chunk_Sink([&records](uint16_t, uint32_t, const uint8_t* data, size_t size) {
        records += Count_Data_Records(data, size);
    });
    if (!server.Start())
    {
        failure.Fail_Before_Loop(state, "no server end");
        return;
    }
    CK3ServerEnd::sFaults faults;
    faults.dropPercent = loss;
    server.Set_Incoming_Faults(faults);
    server.Set_Outgoing_Faults(faults);
    IK3_Client* client = nullptr;
    IK3_Trace* trace = nullptr;
    if (!Connect_Trace("/K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(server.Get_Port()), client, trace))
    {
        failure.Fail_Before_Loop(state, "the sink did not connect");
        return;
    }
    uint64_t expected = 1;
    uint64_t refused = 0;
    bool missing = false;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        refused += Trace_Burst(trace, threads);
        expected += TRACE_CALLS / threads * threads;
        const auto deadline = start + std::chrono::seconds(120);
        while (records.load() < expected && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        missing = missing || records.load() < expected;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    trace->Release();
    client->Release();
    if (missing)
    {
        failure.Fail(state, "records missing");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected - 1));
    state.counters["refused_%"] = 100.0 * static_cast<double>(refused) / static_cast<double>(refused + expected - 1);
}
BENCHMARK(BM_NetworkSink_Trace)
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({0, 8})
    ->Args({5, 1})
    ->Args({5, 4})
    ->Args({5, 8})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);

// The bytes one more trace call adds to a file, from two files that differ by 1000 calls.
uint64_t Trace_Frame_Bytes()
{
    static const uint64_t bytes = [] {
        uint64_t sizes[2] = {};
        for (int round = 0; round < 2; ++round)
        {
            char folder[] = "/tmp/k3benchXXXXXX";
            if (!mkdtemp(folder))
            {
                return uint64_t(0);
            }
            const std::string options = std::string("/K3.Sink=FileBin /K3.Dir=") + folder + "/";
            IK3_Client* client = K3_Create_Client(options.c_str());
            IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
            for (int i = 0; trace && i < 1 + round * 1000; ++i)
            {
                K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, 0, i * 0.25);
            }
            if (trace)
            {
                trace->Release();
            }
            if (client)
            {
                client->Release();
            }
            sizes[round] = Folder_Bytes(folder);
            std::filesystem::remove_all(folder);
        }
        return (sizes[1] - sizes[0]) / 1000;
    }();
    return bytes;
}

// The peer figure: the same trace calls into the binary file sink, counted once the file holds every record.
void BM_FileSink_Trace(benchmark::State& state)
{
    const auto threads = static_cast<uint32_t>(state.range(0));
    static std::map<int64_t, CRepeatedFailure> failures;
    CRepeatedFailure& failure = failures[state.range(0)];
    if (failure.Failed_Before(state))
    {
        return;
    }
    const uint64_t frame = Trace_Frame_Bytes();
    char folder[] = "/tmp/k3benchXXXXXX";
    if (!frame || !mkdtemp(folder))
    {
        failure.Fail_Before_Loop(state, "no temporary folder");
        return;
    }
    const std::string options = std::string("/K3.Sink=FileBin /K3.Dir=") + folder + "/";
    IK3_Client* client = K3_Create_Client(options.c_str());
    IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
    if (!trace)
    {
        if (client)
        {
            client->Release();
        }
        failure.Fail_Before_Loop(state, "no file sink");
        return;
    }
    K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", -1, -1, 0.0);
    uint64_t base = 0;
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < settle && (base = Folder_Bytes(folder)) <= FILE_HEADER)
    {
        client->Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint64_t calls = 0;
    uint64_t refused = 0;
    bool missing = false;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        refused += Trace_Burst(trace, threads);
        calls += TRACE_CALLS / threads * threads;
        const auto deadline = start + std::chrono::seconds(120);
        while (Folder_Bytes(folder) < base + calls * frame && std::chrono::steady_clock::now() < deadline)
        {
            client->Flush();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        missing = missing || Folder_Bytes(folder) < base + calls * frame;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    trace->Release();
    client->Release();
    std::filesystem::remove_all(folder);
    if (missing)
    {
        failure.Fail(state, "records missing");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(calls));
    state.counters["refused_%"] = 100.0 * static_cast<double>(refused) / static_cast<double>(refused + calls);
}
BENCHMARK(BM_FileSink_Trace)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);

// A program's end while its server is away: four threads log flat out while the server answers nothing, until the
// sink has dropped the connection with the rings and the pool full; then the program releases its channel and its
// client. With the server gone (range 0), the channel's release returns at once and the client's, the exit, takes one
// exit time-out (1 s here) from its start: client_ms less 1,000 is how far past it the program ended. With a server that
// answers again half a second into the release (range 1, exit time-out 5 s), everything the calls took reaches it
// and the release ends soon after; range 2 is the same with an exit time-out of 1 s and a silence of more than that
// before the release: the server still comes back within the release's own. Reports the release's length, the share
// of the calls taken that arrived, and the longest call of the logging threads.
constexpr uint32_t CLOSE_THREADS = 4;
constexpr uint32_t CLOSE_CALLS = 200000; // per thread at most; the rings and the pool are full long before

void BM_NetworkSink_Release_While_Away(benchmark::State& state)
{
    const bool back = state.range(0) != 0;
    const bool long_silence = state.range(0) == 2;
    for (auto _ : state)
    {
        // Before the server, whose thread reads them until it ends.
        std::atomic<uint64_t> records{0};
        std::atomic<bool> deaf{false};
        CK3ServerEnd server;
        server.Set_Keep_Chunks(false);
        server.Set_Chunk_Sink([&records](uint16_t, uint32_t, const uint8_t* data, size_t size) {
            records += Count_Data_Records(data, size);
        });
        server.Set_Answer_Override([&deaf](const uint8_t*, size_t) -> std::optional<std::vector<uint8_t>> {
            return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
        });
        if (!server.Start())
        {
            state.SkipWithError("no server end");
            return;
        }
        const std::string options = "/K3.Addr=127.0.0.1 /K3.Eto=" + std::string(back && !long_silence ? "5" : "1") +
                                    " /K3.Port=" + std::to_string(server.Get_Port());
        IK3_Client* client = nullptr;
        IK3_Trace* trace = nullptr;
        if (!Connect_Trace(options, client, trace))
        {
            state.SkipWithError("the sink did not connect");
            return;
        }
        deaf = true;
        std::atomic<uint64_t> taken{1};
        std::atomic<int64_t> longest_ns{0};
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < CLOSE_THREADS; ++t)
        {
            workers.emplace_back([&, t] {
                uint64_t own = 0;
                int64_t most = 0;
                uint32_t run = 0;
                for (uint32_t i = 0; i < CLOSE_CALLS && run < 4096; ++i)
                {
                    const auto start = std::chrono::steady_clock::now();
                    const bool ok = K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", static_cast<int>(i),
                                                  static_cast<int>(t), i * 0.25) != 0;
                    most = std::max<int64_t>(most, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::steady_clock::now() - start)
                                                       .count());
                    own += ok ? 1 : 0;
                    run = ok ? 0 : run + 1;
                }
                taken += own;
                int64_t seen = longest_ns.load();
                while (most > seen && !longest_ns.compare_exchange_weak(seen, most))
                {
                }
            });
        }
        for (std::thread& worker : workers)
        {
            worker.join();
        }
        sK3C_Status status{};
        const auto dropped = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client->Get_Status(&status) && status.uConnected && std::chrono::steady_clock::now() < dropped)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (long_silence)
        {
            // Silent for longer than the exit time-out before the release begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point channel_end{};
        std::thread release([&] {
            trace->Release();
            channel_end = std::chrono::steady_clock::now();
            client->Release();
        });
        if (back)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            deaf = false;
        }
        release.join();
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(spent);
        if (back)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (records.load() < taken.load() && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        state.counters["release_ms"] = spent * 1000;
        state.counters["channel_ms"] = std::chrono::duration<double, std::milli>(channel_end - start).count();
        state.counters["client_ms"] = spent * 1000 - state.counters["channel_ms"];
        state.counters["delivered_%"] = 100.0 * static_cast<double>(records.load()) / static_cast<double>(taken.load());
        state.counters["longest_call_us"] = static_cast<double>(longest_ns.load()) / 1000;
    }
}
BENCHMARK(BM_NetworkSink_Release_While_Away)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);

// A program run without its server, which was never started (the most common way to run one): one thread logs
// 20,000 records through one channel (range 0) or spread over eight (range 8), each channel on a sink of exit time-out
// 2 s; then it releases its channels and its client (the exit). Reports the longest channel's release (channel_ms),
// which waits for no sink, and the exit's length (exit_ms): the exit time-out and how far past it the program ended.
constexpr uint32_t ALONE_RECORDS = 20000;

void BM_NetworkSink_Release_Without_Server(benchmark::State& state)
{
    const uint32_t channels = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
    {
        // A port nothing listens on: a server end started and stopped leaves its port free.
        uint16_t port = 0;
        {
            CK3ServerEnd probe;
            if (!probe.Start())
            {
                state.SkipWithError("no free port");
                return;
            }
            port = probe.Get_Port();
        }
        const std::string options = "/K3.Addr=127.0.0.1 /K3.Eto=2 /K3.Port=" + std::to_string(port);
        IK3_Client* client = K3_Create_Client(options.c_str());
        std::vector<IK3_Trace*> traces;
        for (uint32_t c = 0; client && c < channels; ++c)
        {
            traces.push_back(K3_Create_Trace(client, ("Alone" + std::to_string(c)).c_str(), nullptr));
        }
        if (!client || std::count(traces.begin(), traces.end(), nullptr))
        {
            state.SkipWithError("no client or channel");
            return;
        }
        uint64_t taken = 0;
        for (uint32_t i = 0; i < ALONE_RECORDS; ++i)
        {
            taken += K3_TRACE_INFO(traces[i % channels], nullptr, "value %d of %d: %f", static_cast<int>(i), 0,
                                   i * 0.25) != 0;
        }
        double channel_ms = 0;
        for (IK3_Trace* trace : traces)
        {
            const auto start = std::chrono::steady_clock::now();
            trace->Release();
            channel_ms = std::max(channel_ms,
                                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                                      .count());
        }
        const auto exit = std::chrono::steady_clock::now();
        client->Release();
        const double exit_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - exit).count();
        state.SetIterationTime((channel_ms + exit_ms) / 1000);
        state.counters["channel_ms"] = channel_ms;
        state.counters["exit_ms"] = exit_ms;
        state.counters["taken"] = static_cast<double>(taken);
    }
}
BENCHMARK(BM_NetworkSink_Release_Without_Server)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);

// Two clients of one program, each with a channel, whose server went away while they logged: released in turn
// (range 0) the program takes two exit time-outs (2 s each here), released together on two threads (range 1) one.
// Reports the program's end from the first release (program_ms) and the longest channel's release (channel_ms).
void BM_NetworkSink_Two_Clients_Gone(benchmark::State& state)
{
    const bool together = state.range(0) != 0;
    for (auto _ : state)
    {
        std::atomic<bool> deaf{false};
        CK3ServerEnd server;
        server.Set_Keep_Chunks(false);
        server.Set_Answer_Override([&deaf](const uint8_t*, size_t) -> std::optional<std::vector<uint8_t>> {
            return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
        });
        if (!server.Start())
        {
            state.SkipWithError("no server end");
            return;
        }
        const std::string options = "/K3.Addr=127.0.0.1 /K3.Eto=2 /K3.Port=" + std::to_string(server.Get_Port());
        IK3_Client* clients[2] = {};
        IK3_Trace* traces[2] = {};
        for (uint32_t i = 0; i < 2; ++i)
        {
            if (!Connect_Trace(options, clients[i], traces[i]))
            {
                state.SkipWithError("the sink did not connect");
                return;
            }
        }
        deaf = true;
        for (uint32_t i = 0; i < 2; ++i)
        {
            for (uint32_t n = 0; n < ALONE_RECORDS; ++n)
            {
                K3_TRACE_INFO(traces[i], nullptr, "value %d of %d: %f", static_cast<int>(n), static_cast<int>(i),
                              n * 0.25);
            }
        }
        for (IK3_Client* client : clients)
        {
            sK3C_Status status{};
            const auto dropped = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (client->Get_Status(&status) && status.uConnected && std::chrono::steady_clock::now() < dropped)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::atomic<int64_t> channel_us{0};
        const auto release = [&](uint32_t i) {
            const auto start = std::chrono::steady_clock::now();
            traces[i]->Release();
            const int64_t us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            int64_t seen = channel_us.load();
            while (us > seen && !channel_us.compare_exchange_weak(seen, us))
            {
            }
            clients[i]->Release();
        };
        const auto start = std::chrono::steady_clock::now();
        if (together)
        {
            std::thread first(release, 0);
            std::thread second(release, 1);
            first.join();
            second.join();
        }
        else
        {
            release(0);
            release(1);
        }
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(spent);
        state.counters["program_ms"] = spent * 1000;
        state.counters["channel_ms"] = static_cast<double>(channel_us.load()) / 1000;
        deaf = false;
    }
}
BENCHMARK(BM_NetworkSink_Two_Clients_Gone)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);

// The first second of an outage: four threads log, each call timed and followed by a microsecond of the thread's own
// work, to a server that stops answering. For about a second the sink has not declared the connection lost (it waits
// for ten answers), so it is only full: what a call pays there is what its pace and its pause cost while nothing is
// taken. Reports the time the busiest thread spent inside calls in that second, and the share of its calls refused.
void BM_NetworkSink_Outage_First_Second(benchmark::State& state)
{
    constexpr uint32_t THREADS = 4;
    for (auto _ : state)
    {
        std::atomic<bool> deaf{false};
        CK3ServerEnd server;
        server.Set_Keep_Chunks(false);
        server.Set_Answer_Override([&deaf](const uint8_t*, size_t) -> std::optional<std::vector<uint8_t>> {
            return deaf.load() ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}) : std::nullopt;
        });
        if (!server.Start())
        {
            state.SkipWithError("no server end");
            return;
        }
        IK3_Client* client = nullptr;
        IK3_Trace* trace = nullptr;
        if (!Connect_Trace("/K3.Addr=127.0.0.1 /K3.Eto=1 /K3.Port=" + std::to_string(server.Get_Port()), client,
                           trace))
        {
            state.SkipWithError("the sink did not connect");
            return;
        }
        std::atomic<uint32_t> ready{0};
        std::vector<double> in_calls(THREADS, 0.0);
        std::vector<double> refused(THREADS, 0.0);
        std::chrono::steady_clock::time_point until{};
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (uint32_t t = 0; t < THREADS; ++t)
        {
            workers.emplace_back([&, t] {
                ++ready;
                while (!go.load())
                {
                }
                std::chrono::nanoseconds spent{0};
                uint64_t calls = 0;
                uint64_t refusals = 0;
                for (int i = 0;; ++i)
                {
                    const auto start = std::chrono::steady_clock::now();
                    const bool ok =
                        K3_TRACE_INFO(trace, nullptr, "value %d of %d: %f", i, static_cast<int>(t), i * 0.25) != 0;
                    const auto end = std::chrono::steady_clock::now();
                    spent += end - start;
                    ++calls;
                    refusals += ok ? 0 : 1;
                    if (end >= until)
                    {
                        break;
                    }
                    while (std::chrono::steady_clock::now() - end < std::chrono::microseconds(1))
                    {
                    }
                }
                in_calls[t] = std::chrono::duration<double>(spent).count();
                refused[t] = 100.0 * static_cast<double>(refusals) / static_cast<double>(calls);
            });
        }
        while (ready.load() < THREADS)
        {
            std::this_thread::yield();
        }
        deaf = true;
        until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        go = true;
        for (std::thread& worker : workers)
        {
            worker.join();
        }
        const size_t busiest =
            static_cast<size_t>(std::max_element(in_calls.begin(), in_calls.end()) - in_calls.begin());
        state.SetIterationTime(1.0);
        state.counters["busiest_in_calls_s"] = in_calls[busiest];
        state.counters["busiest_refused_%"] = refused[busiest];
        trace->Release();
        client->Release();
    }
}
BENCHMARK(BM_NetworkSink_Outage_First_Second)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(REPETITIONS);

// Voluntary context switches of the threads of this process, by thread id.
std::map<std::string, uint64_t> Thread_Wakes()
{
    std::map<std::string, uint64_t> wakes;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored))
    {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            {
                wakes[task.path().filename().string()] = std::strtoull(line.c_str() + 24, nullptr, 10);
            }
        }
    }
    return wakes;
}

// How often the threads of a connected network sink wake while it has nothing to send: the threads that appear
// when the sink is made are its own.
void BM_NetworkSink_Idle(benchmark::State& state)
{
    CK3ServerEnd server;
    if (!server.Start())
    {
        state.SkipWithError("no server end");
        return;
    }
    std::string port = "/K3.Port=" + std::to_string(server.Get_Port());
    std::string address = "/K3.Addr=127.0.0.1";
    char* arguments[] = {address.data(), port.data()};
    const std::map<std::string, uint64_t> others = Thread_Wakes();
    auto* sink = new CClZelmar(arguments, 2);
    if (sink->Get_Status() != 0 || !sink->Connection_Wait(2000))
    {
        sink->Release();
        state.SkipWithError("the sink did not connect");
        return;
    }
    double per_second = 0;
    for (auto _ : state)
    {
        std::map<std::string, uint64_t> before = Thread_Wakes();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        uint64_t wakes = 0;
        for (const auto& thread : Thread_Wakes())
        {
            if (!others.count(thread.first) && before.count(thread.first))
            {
                wakes += thread.second - before[thread.first];
            }
        }
        per_second = static_cast<double>(wakes) / 2;
    }
    sink->Release();
    state.counters["sink_wakes_per_s"] = per_second;
}
BENCHMARK(BM_NetworkSink_Idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, then the network sink's records per second as a share of the file sink's, from medians.
class CRatio_Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            auto rate = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end())
            {
                std::string name = run.run_name.function_name + "/" + run.run_name.args;
                if (!run.run_name.iterations.empty())
                {
                    name += "/" + run.run_name.iterations + "/manual_time";
                }
                m_cRates[name].push_back(rate->second.value);
                auto refused = run.counters.find("refused_%");
                if (refused != run.counters.end())
                {
                    m_cRefused[name].push_back(refused->second.value);
                }
                auto lost = run.counters.find("lost_bytes");
                if (lost != run.counters.end())
                {
                    m_cLost[name] += lost->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Min/median/max of every repetition beside the file sink's, and whether the network sink kept up: its slowest
    // repetition at least half the file sink's median, nothing lost.
    void Print_Ratios()
    {
        const sSpread file = Spread("BM_FileSink_Write/");
        if (file.median > 0)
        {
            std::printf("file sink: %.3f / %.3f / %.3f M records/s (min / median / max)\n", file.min / 1e6,
                        file.median / 1e6, file.max / 1e6);
        }
        const sSpread clean = Spread("BM_NetworkSink_Deliver/0");
        for (const char* loss : {"0", "5"})
        {
            const std::string name = std::string("BM_NetworkSink_Deliver/") + loss;
            const sSpread network = Spread(name);
            if (file.median <= 0 || network.median <= 0)
            {
                continue;
            }
            const double lost = m_cLost[name];
            std::printf("network sink at %s%% loss: %.3f / %.3f / %.3f M records/s (min / median / max), %.0f bytes "
                        "lost; / file sink median: %.3f / %.3f / %.3f%s\n",
                        loss, network.min / 1e6, network.median / 1e6, network.max / 1e6, lost,
                        network.min / file.median, network.median / file.median, network.max / file.median,
                        network.min >= file.median / 2 && lost == 0 ? " (aim of half the file sink met)" : "");
            Print_Under_Loss(loss, network, clean);
        }
        for (const char* threads : {"1", "4", "8"})
        {
            const sSpread peer = Spread(std::string("BM_FileSink_Trace/") + threads + "/iterations:2/manual_time");
            if (peer.median <= 0)
            {
                continue;
            }
            std::printf("trace calls, %s thread(s), file sink: %.3f / %.3f / %.3f M records/s\n", threads,
                        peer.min / 1e6, peer.median / 1e6, peer.max / 1e6);
            const sSpread clean =
                Spread(std::string("BM_NetworkSink_Trace/0/") + threads + "/iterations:2/manual_time");
            for (const char* loss : {"0", "5"})
            {
                const std::string name =
                    std::string("BM_NetworkSink_Trace/") + loss + "/" + threads + "/iterations:2/manual_time";
                const sSpread network = Spread(name);
                if (network.median <= 0)
                {
                    continue;
                }
                const sSpread refused = Spread(m_cRefused[name]);
                // Loss-free, the network sink's slowest repetition keeps up with half the file sink's median.
                const bool aim = std::strcmp(loss, "0") == 0 && network.min >= peer.median / 2;
                std::printf("trace calls, %s thread(s), network sink at %s%% loss: %.3f / %.3f / %.3f M records/s; "
                            "/ file sink median: %.3f / %.3f / %.3f; refused %.2f / %.2f / %.2f %%%s\n",
                            threads, loss, network.min / 1e6, network.median / 1e6, network.max / 1e6,
                            network.min / peer.median, network.median / peer.median, network.max / peer.median,
                            refused.min, refused.median, refused.max, aim ? " (aim of half the file sink met)" : "");
                Print_Under_Loss(loss, network, clean);
            }
        }
    }

private:
    struct sSpread
    {
        double min = 0;
        double median = 0;
        double max = 0;
    };

    // Under loss, the rate as a share of the same benchmark's loss-free median; the aim is a quarter at least.
    static void Print_Under_Loss(const char* loss, const sSpread& network, const sSpread& clean)
    {
        if (std::strcmp(loss, "0") == 0 || clean.median <= 0)
        {
            return;
        }
        std::printf("    / loss-free median: %.3f / %.3f / %.3f%s\n", network.min / clean.median,
                    network.median / clean.median, network.max / clean.median,
                    network.median >= clean.median / 4 ? " (aim of a quarter met)" : "");
    }

    sSpread Spread(const std::string& name) { return Spread(m_cRates[name]); }

    static sSpread Spread(std::vector<double>& values)
    {
        sSpread spread;
        if (values.empty())
        {
            return spread;
        }
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        spread.min = values.front();
        spread.max = values.back();
        spread.median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        return spread;
    }

    std::map<std::string, double> m_cLost;
    std::map<std::string, std::vector<double>> m_cRates;
    std::map<std::string, std::vector<double>> m_cRefused;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatio_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Print_Ratios();
    benchmark::Shutdown();
    return 0;
}

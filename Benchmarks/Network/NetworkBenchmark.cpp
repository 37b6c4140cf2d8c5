// Delivery speed of the network sink to the test server end on 127.0.0.1, with no loss and with 5% of the
// datagrams lost each way, beside the binary file sink writing the same records in the same run.
#include "ClZelmar.h"
#include "K3ServerEnd.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t RECORD_SIZE = 200;
constexpr uint32_t BATCH = 20000;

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
                    for (const auto& channel : connection.channels)
                    {
                        bytes += channel.second.size();
                    }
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
    CK3ServerEnd server;
    if (!server.Start())
    {
        state.SkipWithError("no server end");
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
        state.SkipWithError("the sink did not connect");
        return;
    }
    std::vector<uint8_t> record(RECORD_SIZE, 0x3C);
    uint64_t placed = 0;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; i++)
        {
            if (!Place(sink, record))
            {
                state.SkipWithError("record refused");
                break;
            }
        }
        placed += uint64_t(BATCH) * RECORD_SIZE;
        // A batch counts once the server end holds every byte of it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Delivered_Bytes(server) < placed && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    uint64_t delivered = Delivered_Bytes(server);
    sink->Release();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH * RECORD_SIZE);
    state.counters["lost_bytes"] = static_cast<double>(placed - std::min(placed, delivered));
    state.counters["reports"] = server.Get_Clients().empty() ? 0 : server.Get_Clients()[0].reports;
}
BENCHMARK(BM_NetworkSink_Deliver)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer figure: the binary file sink writing the same records to a temporary folder.
void BM_FileSink_Write(benchmark::State& state)
{
    char folder[] = "/tmp/k3benchXXXXXX";
    if (!mkdtemp(folder))
    {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string options = std::string("/K3.Sink=FileBin /K3.Dir=") + folder + "/";
    IK3_Client* sink = K3_Create_Client(options.c_str());
    if (!sink)
    {
        state.SkipWithError("the binary file sink is not available in this build");
        return;
    }
    std::vector<uint8_t> record(RECORD_SIZE, 0x3C);
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < BATCH; i++)
        {
            if (!Place(sink, record))
            {
                state.SkipWithError("record refused");
                break;
            }
        }
        sink->Flush();
    }
    sink->Release();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH * RECORD_SIZE);
    std::string clean = std::string("rm -rf ") + folder;
    benchmark::DoNotOptimize(std::system(clean.c_str()));
}
BENCHMARK(BM_FileSink_Write)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();

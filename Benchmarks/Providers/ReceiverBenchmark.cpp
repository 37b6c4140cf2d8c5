// What one datagram costs the receiver with 60,000 clients, beside the same with 16 and 1,024: a hello that makes a
// new client where the bound on clients is met (the client silent longest is forgotten), and a hello followed by a
// data packet where memory is short (the client silent longest among those that hold memory is forgotten). Neither
// may grow with the number of clients: a server that many programs talk to would spend its protocol thread on it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "K3Receiver.h"
#include "TPacket.h"

namespace
{
constexpr uint32_t PAYLOAD = 1400;

struct sQuietHandler final : CK3Receiver::IHandler
{
    uint64_t dropped = 0;
    void Send(const CK3Receiver::sClient&, const uint8_t*, uint32_t) override {}
    void On_Chunk(const CK3Receiver::sClient&, uint32_t, const uint8_t*, uint32_t) override {}
    void On_Dropped(const CK3Receiver::sClient&) override { dropped++; }
};

// A sender of its own for every number: address and port.
sockaddr_in Sender(uint32_t number)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(1 + number % 60000));
    address.sin_addr.s_addr = htonl(0x7F000001u + number / 60000);
    return address;
}

// A hello and a data packet of PAYLOAD bytes, sealed once: every sender sends the same bytes.
struct sPackets
{
    CTPClient_Hello hello;
    std::vector<uint8_t> dataBytes = std::vector<uint8_t>(K3Net::HEADER_SIZE + PAYLOAD, 0x5A);
    CTPacket view{dataBytes.data(), static_cast<uint32_t>(dataBytes.size()), 0};
    CTPData data;

    sPackets()
    {
        const uint16_t name[] = {'b'};
        hello.Fill(1472, 7, 1, 2, name, 1);
        hello.Finalize(1, 0);
        data.Attach(&view);
        data.Set_Size(static_cast<uint16_t>(dataBytes.size()));
        data.Finalize(2, 0);
    }
};

eK3Datagram Send(CK3Receiver& receiver, uint32_t sender, CTPacket& packet, uint64_t now)
{
    sockaddr_in from = Sender(sender);
    return receiver.Process(reinterpret_cast<sockaddr*>(&from), sizeof(from), packet.Get_Buffer(), packet.Get_Size(),
                            now);
}

void BM_HelloReplacingTheSilentLongest(benchmark::State& state)
{
    const auto clients = static_cast<uint32_t>(state.range(0));
    sQuietHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Max_Clients(clients);
    sPackets packets;
    uint32_t sender = 0;
    for (; sender < clients; sender++)
    {
        Send(receiver, sender, packets.hello, sender);
    }
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Send(receiver, sender, packets.hello, sender));
        sender++;
    }
    if (receiver.Get_Clients_Count() != clients || handler.dropped != sender - clients)
    {
        state.SkipWithError("the bound on clients did not hold");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_HelloAndDataMakingRoomInMemory(benchmark::State& state)
{
    const auto clients = static_cast<uint32_t>(state.range(0));
    sQuietHandler handler;
    CK3Receiver receiver(handler);
    receiver.Set_Memory_Limit(uint64_t{clients} * PAYLOAD);
    sPackets packets;
    uint32_t sender = 0;
    for (; sender < clients; sender++)
    {
        Send(receiver, sender, packets.hello, sender);
        Send(receiver, sender, packets.data, sender);
    }
    for (auto _ : state)
    {
        Send(receiver, sender, packets.hello, sender);
        benchmark::DoNotOptimize(Send(receiver, sender, packets.data, sender));
        sender++;
    }
    if (receiver.Get_Clients_Count() != clients || handler.dropped != sender - clients ||
        receiver.Get_Pending_Bytes() != uint64_t{clients} * PAYLOAD)
    {
        state.SkipWithError("the bound on memory did not hold");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
} // namespace

BENCHMARK(BM_HelloReplacingTheSilentLongest)->Arg(16)->Arg(1024)->Arg(60000)->Repetitions(3);
BENCHMARK(BM_HelloAndDataMakingRoomInMemory)->Arg(16)->Arg(1024)->Arg(60000)->Repetitions(3);

BENCHMARK_MAIN();

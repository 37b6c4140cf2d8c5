// libFuzzer target: commands from the server to a trace and a telemetry channel (new verbosities, counter switches,
// stop), delivered straight to the channels and inside acknowledgments walked as the network sink walks them.
// Input: one byte of mode, then the bytes. Mode bit 0 clear: the bytes are one record set handed to both channels
// (bit 1 sets the byte-swap flag). Bit 0 set: the bytes are a received datagram; the commands it carries go to the
// channel of their slot (0 trace, 1 telemetry), as the sink hands them over.
#include "K3.h"
#include "NetAnswer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

// Calls after the commands, so that what they changed (verbosities, switched counters, a stopped channel) is used.
void Use(IK3_Trace* trace, void* module, IK3_Telemetry* telemetry, uint16_t counter)
{
    for (uint32_t level = EK3TRACE_LEVEL_TRACE; level <= EK3TRACE_LEVEL_CRITICAL; ++level)
    {
        trace->Trace(0, static_cast<eK3Trace_Level>(level), module, 1, "Fuzz.cpp", "Use", "level %u", level);
    }
    telemetry->Add(counter, 1.5);
    telemetry->Get_Enable(counter);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t mode = data[0];
    // Each command is read from a buffer of exactly its size, so any read past it is caught.
    std::vector<uint8_t> bytes(data + 1, data + size);

    IK3_Client* client = K3_Create_Client("/K3.Sink=Null");
    if (!client)
    {
        return 0;
    }
    IK3_Trace*     trace = K3_Create_Trace(client, "Fuzz", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Fuzz", nullptr);
    if (!trace || !telemetry)
    {
        __builtin_trap();  // both fit in a fresh null sink
    }
    void*    modules[2] = {};
    uint16_t counter = 0;
    trace->Register_Module("One", &modules[0]);
    trace->Register_Module("Two", &modules[1]);
    telemetry->Create("Counter", 0, 0, 100, 100, 1, &counter);
    IK3C_Channel* slots[2] = {trace, telemetry};

    if ((mode & 1) == 0)
    {
        const uint32_t swap = (mode & 2) ? 1 : 0;
        for (IK3C_Channel* channel : slots)
        {
            std::vector<uint8_t> copy(bytes);
            channel->On_Receive(channel == trace ? 0 : 1, copy.empty() ? nullptr : copy.data(),
                                static_cast<uint32_t>(copy.size()), swap);
        }
    }
    else
    {
        uint32_t received = static_cast<uint32_t>(bytes.size());
        // Half of the datagrams get a valid CRC, so the walks behind the check are reached too.
        if (received >= K3Net::HEADER_SIZE && (mode & 2))
        {
            const uint32_t sealed = K3_Packet_Sealed_Size(bytes.data());
            if (sealed <= received)
            {
                K3Net::Write_U32(bytes.data(), K3_Packet_CRC(bytes.data()));
            }
        }
        sK3_Answer answer;
        if (K3_Parse_Answer(bytes.data(), received, &answer) == eK3_Answer_Check::eOK &&
            answer.type == K3Net::eAcknowledgment && K3_Has_Channel_Commands(bytes.data(), answer))
        {
            uint8_t* base = bytes.data();
            K3_Walk_Channel_Commands(base, answer.size, answer.flags,
                                     [&](uint32_t channel, const uint8_t* payload, uint32_t length) {
                                         if (channel < 2)
                                         {
                                             slots[channel]->On_Receive(channel, base + (payload - base), length, 0);
                                         }
                                     });
        }
    }
    Use(trace, modules[mode & 1], telemetry, counter);

    telemetry->Release();
    trace->Release();
    client->Release();
    return 0;
}

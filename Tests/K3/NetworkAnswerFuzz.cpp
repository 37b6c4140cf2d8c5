// libFuzzer target: the network sink's reading of server answers, with every walk the engine and the channel
// thread make over them. Each length read from the input must be checked before the bytes behind it are read.
#include "NetAnswer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The datagram lands in a buffer of exactly its size, so any read past it is caught.
    std::vector<uint8_t> packet(data, data + size);
    uint32_t received = static_cast<uint32_t>(packet.size());
    // Half of the inputs get a valid CRC, so the walks behind the check are reached too.
    if (received >= K3Net::HEADER_SIZE && (received & 1))
    {
        uint32_t sealed = K3_Packet_Sealed_Size(packet.data());
        if (sealed <= received)
        {
            K3Net::Write_U32(packet.data(), K3_Packet_CRC(packet.data()));
        }
    }
    sK3_Answer answer;
    if (K3_Parse_Answer(packet.data(), received, &answer) != eK3_Answer_Check::eOK)
    {
        return 0;
    }
    volatile uint32_t sink = 0;
    if (answer.type == K3Net::eAcknowledgment)
    {
        if (answer.flags & K3Net::FLAG_EXTENSIONS)
        {
            K3_Walk_Extensions(packet.data(), answer.size, [&](uint16_t type, const uint8_t* record, uint32_t length) {
                sink = sink + type + (type == K3Net::EXTENSION_SERVER_INFO ? K3_Server_Buffer(record, length) : 0);
            });
        }
        if (K3_Has_Channel_Commands(packet.data(), answer))
        {
            K3_Walk_Channel_Commands(packet.data(), answer.size, answer.flags,
                                     [&](uint32_t channel, const uint8_t* payload, uint32_t length) {
                                         sink = sink + channel + (length ? payload[length - 1] : 0u);
                                     });
        }
    }
    else if (answer.type == K3Net::eData_Window_Report)
    {
        // The engine's test of each sent packet against the bitmap, for a window of up to 4000 packets.
        const uint64_t bits = uint64_t(answer.bitmapBytes) * 8;
        for (uint32_t index = 0; index < 4000; index++)
        {
            if (index < bits && ((answer.bitmap[index / 8] >> (index % 8)) & 1))
            {
                sink = sink + index;
            }
        }
    }
    return 0;
}

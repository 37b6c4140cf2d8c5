// libFuzzer target: the network provider's handling of datagrams, from the protocol checks to the streams its
// records become. The input is a sequence of datagrams, each {u8 flags, u16 length, bytes}; flag bit 0 seals the
// datagram (size field and CRC made right) so that the fuzzer reaches past the checks into windows and chunks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FakeCore.h"
#include "NetProvider.h"
#include "TPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFakeCore core;
    void* out = nullptr;
    core.Query_Interface(Tz::eCore, out);
    CNetProvider::sSettings settings;
    settings.memoryBytes = 128ull << 20;
    settings.maxClients = 4;
    auto* provider = new CNetProvider(static_cast<Tz::ICore*>(out), settings);
    provider->Start(false);
    size_t at = 0;
    std::vector<uint8_t> datagram;
    while (size - at >= 3)
    {
        uint8_t flags = data[at];
        uint16_t length = 0;
        std::memcpy(&length, data + at + 1, sizeof(length));
        at += 3;
        length = static_cast<uint16_t>(std::min<size_t>(length, size - at));
        datagram.assign(data + at, data + at + length);
        at += length;
        if ((flags & 1) && datagram.size() >= K3Net::HEADER_SIZE)
        {
            K3Net::Write_U16(datagram.data() + K3Net::OFFSET_SIZE, static_cast<uint16_t>(datagram.size()));
            K3Net::Write_U32(datagram.data(), K3_Packet_CRC(datagram.data()));
        }
        provider->Process_Datagram(datagram.data(), static_cast<uint32_t>(datagram.size()));
    }
    provider->Release();
    return 0;
}

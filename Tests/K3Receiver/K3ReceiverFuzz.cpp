// libFuzzer target: the receiver with several senders at once, a clock the input moves, tight memory and client
// bounds (so that clients are forgotten to make room), a shared window budget, expiry of silent clients, channel
// commands and forgetting.
// Every answer must be a whole, sealed packet of the protocol, and every chunk handed out a bounded one of a valid
// channel. The input is a sequence of steps, each {u8 op, u8 sender, u16 length, bytes}:
//   op & 3 == 0: a datagram from the sender (op bit 2 seals it: size field and CRC made right);
//   op & 3 == 1: the clock moves on by `length` milliseconds (times 64 when op bit 2 is set);
//   op & 3 == 2: silent clients expire (after `length` ms of silence);
//   op & 3 == 3: the bytes go as a command to the channel `sender & 31` of client `length`, or the client is
//                forgotten (op bit 2).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "K3Receiver.h"
#include "TPacket.h"

namespace
{
constexpr uint32_t SENDERS = 6;

class CChecker final : public CK3Receiver::IHandler
{
public:
    void Send(const CK3Receiver::sClient& client, const uint8_t* bytes, uint32_t size) override
    {
        if (!bytes || size < K3Net::HEADER_SIZE || size > 0xFFFF ||
            K3Net::Read_U16(bytes + K3Net::OFFSET_SIZE) != size || K3_Packet_CRC(bytes) != K3Net::Read_U32(bytes) ||
            client.addressLength == 0)
        {
            std::abort();
        }
    }
    void On_Chunk(const CK3Receiver::sClient&, uint32_t channel, const uint8_t* data, uint32_t size) override
    {
        if (channel >= 32 || size > CK3Receiver::MAX_CHUNK || (size && !data))
        {
            std::abort();
        }
        // Touch every byte so that the sanitizer sees a read beyond the chunk.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < size; i++)
        {
            sum = static_cast<uint8_t>(sum + data[i]);
        }
    }
    void On_Connection(const CK3Receiver::sClient& client) override { Check(client); }
    void On_Dropped(const CK3Receiver::sClient& client) override { Check(client); }
    void On_Expired(const CK3Receiver::sClient& client) override { Check(client); }

private:
    static void Check(const CK3Receiver::sClient& client)
    {
        if (client.clientId == 0 || client.clientId == K3Net::NO_CLIENT)
        {
            std::abort();
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CChecker checker;
    CK3Receiver receiver(checker);
    receiver.Set_Receive_Buffer(64 * 1024);
    receiver.Set_Max_Clients(4);
    receiver.Set_Memory_Limit(160 * 1024);
    receiver.Set_Window_Budget(128 * 1024);
    uint64_t now = 1000;
    std::vector<uint8_t> bytes;
    size_t at = 0;
    while (size - at >= 4)
    {
        const uint8_t op = data[at];
        const uint8_t sender = data[at + 1];
        uint16_t length = 0;
        std::memcpy(&length, data + at + 2, sizeof(length));
        at += 4;
        switch (op & 3)
        {
        case 0:
        {
            size_t take = std::min<size_t>(length, size - at);
            bytes.assign(data + at, data + at + take);
            at += take;
            if ((op & 4) && bytes.size() >= K3Net::HEADER_SIZE)
            {
                K3Net::Write_U16(bytes.data() + K3Net::OFFSET_SIZE, static_cast<uint16_t>(bytes.size()));
                K3Net::Write_U32(bytes.data(), K3_Packet_CRC(bytes.data()));
            }
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(static_cast<uint16_t>(40000 + sender % SENDERS));
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            receiver.Process(reinterpret_cast<const sockaddr*>(&from), sizeof(from), bytes.data(),
                             static_cast<uint32_t>(bytes.size()), now);
            break;
        }
        case 1:
            now += (op & 4) ? uint64_t{length} * 64 : length;
            break;
        case 2:
            receiver.Expire(now, length);
            break;
        default:
            if (op & 4)
            {
                receiver.Forget(length);
            }
            else
            {
                size_t take = std::min<size_t>(sender, size - at);
                receiver.Queue_Command(length, sender & 31, data + at, static_cast<uint32_t>(take));
                at += take;
            }
            break;
        }
        if (receiver.Get_Clients_Count() > 4)
        {
            std::abort();
        }
    }
    return 0;
}

// The trace calls of the network tests as the server end gets them ("n %u %u": a thread's number and the call's
// index), and a network sink aimed at a port on the loopback: shared by the tests that read back what a real K3
// client delivered.
#pragma once

#include "ClZelmar.h"
#include "K3ServerEnd.h"
#include "TPacket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace K3Test
{
// A trace data record as the server end got it: its number, and the two arguments of "n %u %u" (each in a slot
// of eight bytes behind the 24-byte head).
struct sCall
{
    uint32_t sequence;
    uint32_t thread;
    uint32_t index;
};

// Calls visit(header, record, size) for each record of a channel's stream, in order; a record that overruns the
// stream fails the test and ends the walk.
template <typename Visit>
void For_Each_Record(const std::vector<uint8_t>& stream, Visit visit)
{
    size_t at = 0;
    while (at + 4 <= stream.size())
    {
        uint32_t header = 0;
        std::memcpy(&header, stream.data() + at, 4);
        const uint32_t size = header >> 10;
        if (size < 4 || at + size > stream.size())
        {
            ADD_FAILURE() << "bad record at " << at;
            break;
        }
        visit(header, stream.data() + at, size);
        at += size;
    }
}

inline std::vector<sCall> Data_Records(const std::vector<uint8_t>& stream)
{
    std::vector<sCall> calls;
    For_Each_Record(stream, [&calls](uint32_t header, const uint8_t* record, uint32_t size) {
        if ((header & 0x1F) == 0 && ((header >> 5) & 0x1F) == 2 && size >= 40)
        {
            sCall call{};
            std::memcpy(&call.sequence, record + 12, 4);
            std::memcpy(&call.thread, record + 24, 4);
            std::memcpy(&call.index, record + 32, 4);
            calls.push_back(call);
        }
    });
    return calls;
}

// A network sink aimed at a port on the loopback, with more options when given (the sink copies its options).
inline CClZelmar* Sink_To(uint16_t port, std::vector<std::string> more = {})
{
    more.push_back("/K3.Addr=127.1");
    more.push_back("/K3.Port=" + std::to_string(port));
    std::vector<char*> arguments;
    for (std::string& option : more)
    {
        arguments.push_back(option.data());
    }
    return new CClZelmar(arguments.data(), static_cast<int32_t>(arguments.size()));
}

// The indices of one thread's calls, as the server end got them from the client, over its connections.
inline std::vector<uint32_t> Arrived_From_Thread(const CK3ServerEnd::sClient& client, uint32_t thread)
{
    std::vector<uint32_t> indices;
    for (const auto& connection : client.connections)
    {
        for (const auto& channel : connection.channels)
        {
            for (const sCall& call : Data_Records(channel.second))
            {
                if (call.thread == thread)
                {
                    indices.push_back(call.index);
                }
            }
        }
    }
    return indices;
}

// The indices of one thread's calls that the server end stored in windows whose confirmation the client never had:
// those it refused (it stored them all the same), and those delivered after `confirmed`, the client's last
// confirmation. The client can count these only as records that may have been stored.
inline std::vector<uint32_t> Arrived_Unconfirmed_From_Thread(const CK3ServerEnd::sClient& client, uint32_t thread,
                                                             std::chrono::steady_clock::time_point confirmed)
{
    std::vector<uint32_t> indices;
    for (const auto& connection : client.connections)
    {
        for (const auto& channel : connection.channels)
        {
            for (size_t w = 0; w < connection.windows.size(); ++w)
            {
                const CK3ServerEnd::sWindow& window = connection.windows[w];
                if (!window.refused && window.at <= confirmed)
                {
                    continue;
                }
                const auto start_of = [&](const CK3ServerEnd::sWindow& of) {
                    const auto found = of.starts.find(channel.first);
                    return found == of.starts.end() ? size_t{0} : found->second;
                };
                const size_t begin = start_of(window);
                const size_t end =
                    w + 1 < connection.windows.size() ? start_of(connection.windows[w + 1]) : channel.second.size();
                if (begin >= end || end > channel.second.size())
                {
                    continue;
                }
                const std::vector<uint8_t> part(channel.second.begin() + static_cast<std::ptrdiff_t>(begin),
                                                channel.second.begin() + static_cast<std::ptrdiff_t>(end));
                for (const sCall& call : Data_Records(part))
                {
                    if (call.thread == thread)
                    {
                        indices.push_back(call.index);
                    }
                }
            }
        }
    }
    return indices;
}

inline uint16_t Packet_Type(const uint8_t* packet)
{
    return K3Net::Read_U16(packet + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
}

inline int64_t Milliseconds_Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
} // namespace K3Test

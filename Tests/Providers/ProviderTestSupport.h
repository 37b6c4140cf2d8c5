// What the provider tests share: K3 record reading and a K3 client aimed at a port.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "K3.h"

namespace ProviderTest
{
inline uint32_t U32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline void Put_U32(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof(value));
}

// Records of a kind and subtype among what a storage was given.
inline size_t Count_Records(const std::vector<std::vector<uint8_t>>& records, uint32_t type, uint32_t subtype)
{
    size_t count = 0;
    for (const auto& record : records)
    {
        uint32_t header = U32(record.data());
        count += (K3_Record_Type(header) == type && K3_Record_Subtype(header) == subtype) ? 1 : 0;
    }
    return count;
}

// A network client sending to 127.0.0.1:port under the process name "probe".
inline IK3_Client* Network_Client(uint16_t port, const std::string& extra = "")
{
    std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(port) +
                          " /K3.Name=probe /K3.Eto=3 " + extra;
    return K3_Create_Client(options.c_str());
}
} // namespace ProviderTest

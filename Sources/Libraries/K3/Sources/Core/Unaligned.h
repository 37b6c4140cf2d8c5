// Fields of records at any offset, in the machine's order: records are packed, so a field is copied in and out,
// never read through a cast pointer.
#pragma once

#include <cstdint>
#include <cstring>

template <typename T>
inline T Get(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

template <typename T>
inline void Put(uint8_t* at, T value)
{
    std::memcpy(at, &value, sizeof(value));
}

inline uint16_t Read_U16(const uint8_t* at) { return Get<uint16_t>(at); }
inline uint32_t Read_U32(const uint8_t* at) { return Get<uint32_t>(at); }
inline uint64_t Read_U64(const uint8_t* at) { return Get<uint64_t>(at); }

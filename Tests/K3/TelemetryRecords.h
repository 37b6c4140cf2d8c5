// Reading telemetry records back from the bytes a sink received, by their documented offsets, for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace TelemetryRecords
{

constexpr uint32_t INFO = 0;
constexpr uint32_t DESCRIPTION = 1;
constexpr uint32_t VALUE = 2;
constexpr uint32_t ENABLE = 3;
constexpr uint32_t CLOSE = 4;
constexpr uint32_t STOP = 5;
constexpr uint32_t UTC_OFFSET = 6;

struct sRecord
{
    uint32_t             uSubtype;
    std::vector<uint8_t> cBytes; // the whole record, header included
};

template <class T>
T Read(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= bytes.size())
    {
        memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

inline uint32_t Header(uint32_t type, uint32_t subtype, uint32_t size)
{
    return type | (subtype << 5) | (size << 10);
}

// Splits a run of telemetry records; *error names the first fault (not type 2, bad size), empty when none.
inline std::vector<sRecord> Split(const std::vector<uint8_t>& bytes, std::string* error)
{
    std::vector<sRecord> records;
    size_t               offset = 0;
    while (offset < bytes.size())
    {
        if (bytes.size() - offset < 4)
        {
            *error = "truncated header at " + std::to_string(offset);
            return records;
        }
        const uint32_t header = Read<uint32_t>(bytes, offset);
        const uint32_t size = header >> 10;
        if ((header & 0x1F) != 2 || size < 4 || size > bytes.size() - offset)
        {
            *error = "bad header " + std::to_string(header) + " at " + std::to_string(offset);
            return records;
        }
        records.push_back(sRecord{(header >> 5) & 0x1F,
                                  std::vector<uint8_t>(bytes.begin() + static_cast<long>(offset),
                                                       bytes.begin() + static_cast<long>(offset + size))});
        offset += size;
    }
    return records;
}

// Counter id of a description or value record.
inline uint16_t Id(const sRecord& record)
{
    return Read<uint16_t>(record.cBytes, 4);
}

inline uint16_t Sequence(const sRecord& value)
{
    return Read<uint16_t>(value.cBytes, 6);
}

inline double Value(const sRecord& value)
{
    return Read<double>(value.cBytes, 16);
}

// Name units of a description record up to its terminator.
inline std::u16string Description_Name(const sRecord& description)
{
    std::u16string name;
    for (size_t offset = 40; offset + 2 <= description.cBytes.size(); offset += 2)
    {
        const char16_t unit = Read<char16_t>(description.cBytes, offset);
        if (!unit)
        {
            break;
        }
        name.push_back(unit);
    }
    return name;
}

} // namespace TelemetryRecords

// Test-side helpers: encode a call through the real description builder and encoder, read description
// records back with a decoder of our own, and render argument areas.
#pragma once

#include "K3TraceRecords.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

struct sDecoded_Desc
{
    bool valid = false;
    uint32_t header = 0;
    uint16_t id = 0;
    uint16_t line = 0;
    uint16_t module = 0;
    std::vector<sK3Trace_Arg> args;
    std::vector<uint16_t> units;   // the UTF-16 format without its terminator
    std::string format;            // the same, as UTF-8
    std::string file;
    std::string function;
};

// Reads a description record by its header and terminators only.
sDecoded_Desc Decode_Desc(const std::vector<uint8_t>& record);

struct sEncoded
{
    bool initialized = false;
    bool built = false;
    std::vector<uint8_t> record;   // the description record
    std::vector<int32_t> blocks;
    std::vector<uint8_t> area;     // the argument area of the data record
};

// Only the description of the format.
sEncoded Describe(const char* format);
// Describes the format and packs the arguments as a trace call does, with `room` for the area.
sEncoded Encode_Room(uint32_t room, const char* format, ...);
sEncoded Encode(const char* format, ...);

// Renders an area with a formatter built from the decoded record, into a heap buffer of exactly `size` bytes
// holding a copy of exactly `length` bytes of the area (so any overrun is caught by the address checker).
int Render_Into(const sEncoded& encoded, uint64_t size, uint64_t length, std::string& text);
// Whole rendering with plenty of room; "<error N>" when it fails.
std::string Render(const sEncoded& encoded, uint64_t size = 1 << 16);
std::string C_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

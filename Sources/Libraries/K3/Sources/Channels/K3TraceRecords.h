// Wire layouts and constants of the trace stream records that the trace channel writes and the text
// decoder reads back: argument descriptors, description records and the data record's fixed head.
#pragma once

#include "K3Client.h"

#include <cstdint>

// Argument type codes of a description record. The trace channel and the formatter share this code space,
// so a reader built from any description understands every value a writer put into the argument area.
enum eK3Trace_Arg_Type : uint8_t
{
    K3TRACE_ARG_NONE = 0,
    K3TRACE_ARG_CHAR = 1,        // 8-bit character or 8-bit integer
    K3TRACE_ARG_WCHAR16 = 2,     // UTF-16 unit (read only, never produced here)
    K3TRACE_ARG_INT16 = 3,
    K3TRACE_ARG_INT32 = 4,
    K3TRACE_ARG_INT64 = 5,
    K3TRACE_ARG_DOUBLE = 6,
    K3TRACE_ARG_POINTER = 7,
    K3TRACE_ARG_STR16 = 8,       // UTF-16 string (read only, never produced here)
    K3TRACE_ARG_STR8_H = 9,      // 8-bit string given with the "h" modifier
    K3TRACE_ARG_STR8 = 10,
    K3TRACE_ARG_STR32 = 11,      // wide string, UTF-32 units
    K3TRACE_ARG_WCHAR32 = 12,
    K3TRACE_ARG_INTMAX = 13,
    // A long double: it cannot travel in an 8-byte slot, so its slot carries no value and readers print
    // K3TRACE_UNSUPPORTED_LDOUBLE in its place.
    K3TRACE_ARG_LDOUBLE = 14,
    K3TRACE_ARG_TYPES = 15
};

#pragma pack(push, 1)
struct sK3Trace_Arg
{
    uint8_t type;
    uint8_t size;
};
static_assert(sizeof(sK3Trace_Arg) == 2, "argument descriptors are two bytes on the wire");
#pragma pack(pop)

// Size of one by-value argument slot in the argument area.
constexpr uint8_t K3TRACE_SLOT = 8;

constexpr uint32_t K3TRACE_CHANNEL_TYPE = K3_RECORD_TYPE_TRACE;
constexpr uint32_t K3TRACE_RECORD_SIZE_MAX = K3_RECORD_SIZE_MAX;
constexpr uint32_t K3TRACE_SUBTYPE_FORMAT = 1;
constexpr uint32_t K3TRACE_SUBTYPE_DATA = 2;

constexpr uint32_t K3Trace_Header(uint32_t subtype, uint32_t size)
{
    return K3_Record_Header(K3TRACE_CHANNEL_TYPE, subtype, size);
}

constexpr uint32_t K3Trace_Header_Size(uint32_t header)
{
    return K3_Record_Size(header);
}

// Description record: u32 header, u16 id, u16 line, u16 module id, u16 argument count, then the descriptors,
// the UTF-16 format, the file and the function.
constexpr uint32_t K3TRACE_FORMAT_HEAD = 12;
constexpr uint32_t K3TRACE_FORMAT_ARGS_MAX = 0xFFFF;

// Data record: u32 header, u16 id, u8 level, u8 processor, u32 thread, u32 sequence, u64 timer.
constexpr uint32_t K3TRACE_DATA_HEAD = 24;

// Texts that replace arguments the wire format cannot carry.
constexpr char K3TRACE_UNSUPPORTED_STRING[] = "([x]s is unsupported by K3)";
constexpr char K3TRACE_UNSUPPORTED_LDOUBLE[] = "([x]Lf is unsupported by K3)";
constexpr char K3TRACE_NULL_STRING[] = "(NULL)";
constexpr char K3TRACE_NULL_TEXT[] = "NULL";
static_assert(sizeof(K3TRACE_UNSUPPORTED_STRING) == 28, "the replacement text is 28 bytes with its NUL");

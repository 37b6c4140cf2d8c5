// The one reader of printf-style formats in the K3 library. The trace channel derives its argument
// descriptors from it and the formatter its conversions, so every format the channel accepts renders with
// exactly the arguments the channel packed.
#pragma once

#include <cstddef>
#include <cstdint>

// Length-modifier codes. The numbering of the first ten is part of the description semantics
// (the modifier decides the argument's width); 'L' is ours.
enum eK3Prefix : uint32_t
{
    K3PREFIX_I64 = 0,
    K3PREFIX_I32 = 1,
    K3PREFIX_LL = 2,
    K3PREFIX_L = 3,
    K3PREFIX_HH = 4,
    K3PREFIX_H = 5,
    K3PREFIX_SIZE = 6,   // "I", "z", "t"
    K3PREFIX_W = 7,
    K3PREFIX_J = 8,
    K3PREFIX_NONE = 9,
    K3PREFIX_LONG_DOUBLE = 10
};

struct sK3Prefix
{
    const char* text;
    uint32_t length;
    uint32_t code;
};

// The length-modifier entry that matches at the start of text, or null.
const sK3Prefix* Get_Prefix(const char* text);

// What the formatter does with a conversion letter.
enum eK3Conversion_Kind : uint32_t
{
    K3KIND_FLOAT = 0,
    K3KIND_STRING = 1,
    K3KIND_CHAR = 2,
    K3KIND_SIGNED = 3,
    K3KIND_UNSIGNED = 4,
    K3KIND_HEX = 5,
    K3KIND_HEX_UPPER = 6,
    K3KIND_OCTAL = 7,
    K3KIND_POINTER = 8,
    K3KIND_BINARY = 9,
    K3KIND_TEXT = 10,
    K3KIND_INVALID = 11
};

// One conversion as written in the format: '%', flags, width, precision, modifier, letter.
struct sK3Conversion
{
    const char* start = nullptr;    // the '%'
    uint32_t length = 0;            // bytes from the '%' through the letter
    bool left = false;              // '-'
    bool plus = false;              // '+'
    bool alternate = false;         // '#'
    bool zero = false;              // '0'
    int32_t width = 0;              // 0 none, -1 taken from the arguments
    int32_t precision = 0;          // 0 none, -1 taken from the arguments
    bool sized = false;             // a width or precision was written (digits or '*')
    bool overflow = false;          // a written width or precision does not fit in 31 bits
    uint32_t prefix = K3PREFIX_NONE;
    const char* prefix_text = nullptr; // where the modifier stands in the format, null without one
    uint32_t prefix_length = 0;
    char letter = 0;

    // Arguments this conversion takes: the value plus one for each '*'.
    uint32_t Arguments() const
    {
        return 1u + (width < 0 ? 1u : 0u) + (precision < 0 ? 1u : 0u);
    }
    eK3Conversion_Kind Kind() const;
    // Type code of the value argument (eK3Trace_Arg_Type).
    uint8_t Value_Type() const;
};

// Splits a NUL-terminated format into text runs and conversions. Text runs are handed out as they must be
// printed: "%%" yields a run of one '%', and a conversion whose letter is not understood yields its text as
// written, after which reading goes on at that letter.
class CFormat_Parser
{
public:
    enum eToken
    {
        eEnd,
        eText,
        eConversion
    };

    explicit CFormat_Parser(const char* format) : m_pPos(format) {}

    // Next token; for eText, text/length give the bytes to print; for eConversion, conversion is filled.
    eToken Next(const char*& text, size_t& length, sK3Conversion& conversion);

private:
    const char* m_pPos;
};

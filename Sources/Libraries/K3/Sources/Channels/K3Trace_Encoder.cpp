// Argument area of the trace data records.
#include "K3Trace_Encoder.h"

#include "K3Trace_Desc.h"

#include <cstring>
#include <cwchar>

// Wide strings are sent as their wchar_t units, so those units must be 4 bytes.
static_assert(sizeof(wchar_t) == 4, "wide strings travel as UTF-32 units");

namespace
{
template <size_t N>
struct sWide_Text
{
    uint32_t units[N];
};

// Each byte of the narrow text becomes one 32-bit unit, terminator included, so the wide
// replacements have N units of 4 bytes.
template <size_t N>
constexpr sWide_Text<N> Widen(const char (&text)[N])
{
    sWide_Text<N> wide = {};
    for (size_t i = 0; i < N; ++i)
    {
        wide.units[i] = static_cast<unsigned char>(text[i]);
    }
    return wide;
}

constexpr sWide_Text<sizeof(K3TRACE_UNSUPPORTED_STRING)> g_pWide_Unsupported = Widen(K3TRACE_UNSUPPORTED_STRING);
constexpr sWide_Text<sizeof(K3TRACE_NULL_STRING)> g_pWide_Null = Widen(K3TRACE_NULL_STRING);
// This supplies the NUL piece after a cut string: 1 byte for 8-bit text, all 4 bytes for wide
// text.
constexpr uint32_t g_dwZero = 0;

uint64_t Slot_Bits(double value)
{
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof(value));
    return bits;
}

// The caller sizes pieces with Max_Pieces, so no bound is checked here.
void Add(sK3C_Data_Chunk* pieces, uint32_t& count, const void* data, uint32_t size)
{
    pieces[count].pData = data;
    pieces[count].uSize = size;
    ++count;
}

// Keeps the first `room` bytes of an 8-bit string without splitting a UTF-8 sequence.
uint32_t Cut_UTF8(const char* text, uint32_t room)
{
    uint32_t cut = room;
    // Steps back over at most 3 continuation bytes. text[room] exists because strnlen found the
    // string longer than room. For example, "aé" with room 2 sees 0xA9 and cuts to 1.
    for (int back = 0; cut > 0 && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
    {
        --cut;
    }
    return cut;
}

// Pieces of one 8-bit string within budget: the whole string with its NUL, or its head and a lone NUL.
void Add_String(sK3C_Data_Chunk* pieces, uint32_t& count, const char* text, uint64_t& budget)
{
    // Reading stops at budget + 1 bytes, so a long string is never scanned past what could fit.
    // The terminator was already counted in fixed, so only the length comes off the budget.
    const size_t length = strnlen(text, budget + 1);
    if (length <= budget)
    {
        Add(pieces, count, text, static_cast<uint32_t>(length + 1));
        budget -= length;
        return;
    }
    const uint32_t cut = Cut_UTF8(text, static_cast<uint32_t>(budget));
    if (cut)
    {
        Add(pieces, count, text, cut);
    }
    // The cut head carries no NUL of its own, so a lone terminator piece follows it.
    Add(pieces, count, &g_dwZero, 1);
    budget -= cut;
}

void Add_Wide(sK3C_Data_Chunk* pieces, uint32_t& count, const wchar_t* text, uint64_t& budget)
{
    // Whole units only. A budget of 10 allows 2 units, and the 4-byte terminator is already in
    // fixed.
    const uint64_t units_max = budget / 4;
    const size_t units = wcsnlen(text, units_max + 1);
    if (units <= units_max)
    {
        Add(pieces, count, text, static_cast<uint32_t>(units * 4 + 4));
        budget -= units * 4;
        return;
    }
    if (units_max)
    {
        Add(pieces, count, text, static_cast<uint32_t>(units_max * 4));
    }
    Add(pieces, count, &g_dwZero, 4);
    budget -= units_max * 4;
}
} // namespace

void CK3Trace_Encoder::Stage(const sK3Trace_Arg* args, uint32_t count, va_list list, uint64_t* slots)
{
    va_list copy;
    // The copy leaves the caller's list where it was, so it can still be read afterwards.
    va_copy(copy, list);
    for (uint32_t i = 0; i < count; ++i)
    {
        switch (args[i].type)
        {
        case K3TRACE_ARG_DOUBLE:
            slots[i] = Slot_Bits(va_arg(copy, double));
            break;
        case K3TRACE_ARG_LDOUBLE:
            // Taken off the list so the arguments behind it stay in step; the value itself is not carried.
            static_cast<void>(va_arg(copy, long double));
            slots[i] = 0;
            break;
        case K3TRACE_ARG_CHAR:
        case K3TRACE_ARG_WCHAR16:
        case K3TRACE_ARG_INT16:
        case K3TRACE_ARG_INT32:
        case K3TRACE_ARG_WCHAR32:
            // Types narrower than int arrive promoted to int and are stored sign-extended.
            slots[i] = static_cast<uint64_t>(static_cast<int64_t>(va_arg(copy, int)));
            break;
        case K3TRACE_ARG_POINTER:
        case K3TRACE_ARG_STR8_H:
        case K3TRACE_ARG_STR8:
        case K3TRACE_ARG_STR32:
        case K3TRACE_ARG_STR16:
            // Strings keep only their pointer here. Build turns a non-null pointer into pieces
            // over the caller's text.
            slots[i] = reinterpret_cast<uintptr_t>(va_arg(copy, const void*));
            break;
        default:
            // Types not listed above are read as 64-bit integers.
            slots[i] = static_cast<uint64_t>(va_arg(copy, long long));
            break;
        }
    }
    va_end(copy);
}

bool CK3Trace_Encoder::Build(const CK3Trace_Desc& desc, const uint64_t* slots, uint32_t room,
                             sK3C_Data_Chunk* pieces, uint32_t& count, uint32_t& bytes)
{
    uint32_t block_count = 0;
    const int32_t* blocks = desc.Get_Blocks(&block_count);
    bytes = 0;
    if (!block_count)
    {
        return true;
    }

    // What cannot shrink: value runs, terminators, replacement texts.
    uint64_t fixed = 0;
    uint32_t slot = 0;
    for (uint32_t b = 0; b < block_count; ++b)
    {
        const int32_t block = blocks[b];
        if (block > 0)
        {
            fixed += static_cast<uint32_t>(block);
            slot += static_cast<uint32_t>(block) / K3TRACE_SLOT;
            continue;
        }
        // Every string block uses exactly one slot, whether it is null or unsupported, so slot
        // stays in step with Stage's layout.
        const bool null = slots[slot++] == 0;
        switch (block)
        {
        case CK3Trace_Desc::eBlock_String:
            fixed += null ? sizeof(K3TRACE_NULL_STRING) : 1;
            break;
        case CK3Trace_Desc::eBlock_Wide:
            fixed += null ? sizeof(g_pWide_Null) : 4;
            break;
        case CK3Trace_Desc::eBlock_String_Unsupported:
            fixed += sizeof(K3TRACE_UNSUPPORTED_STRING);
            break;
        default:
            fixed += sizeof(g_pWide_Unsupported);
            break;
        }
    }
    // Nothing has been appended yet, so on false both count and the pieces are left as they were.
    if (fixed > room)
    {
        return false;
    }

    // Strings share what is left in argument order, so an early long string can leave later
    // strings only their terminator.
    uint64_t budget = room - fixed;
    const uint32_t start = count;
    slot = 0;
    for (uint32_t b = 0; b < block_count; ++b)
    {
        const int32_t block = blocks[b];
        if (block > 0)
        {
            // The pieces point into slots, so the slots must stay valid until the pieces are sent.
            Add(pieces, count, slots + slot, static_cast<uint32_t>(block));
            slot += static_cast<uint32_t>(block) / K3TRACE_SLOT;
            continue;
        }
        const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(slots[slot++]));
        switch (block)
        {
        case CK3Trace_Desc::eBlock_String:
            if (pointer)
            {
                Add_String(pieces, count, static_cast<const char*>(pointer), budget);
            }
            else
            {
                Add(pieces, count, K3TRACE_NULL_STRING, sizeof(K3TRACE_NULL_STRING));
            }
            break;
        case CK3Trace_Desc::eBlock_Wide:
            if (pointer)
            {
                Add_Wide(pieces, count, static_cast<const wchar_t*>(pointer), budget);
            }
            else
            {
                Add(pieces, count, &g_pWide_Null, sizeof(g_pWide_Null));
            }
            break;
        case CK3Trace_Desc::eBlock_String_Unsupported:
            Add(pieces, count, K3TRACE_UNSUPPORTED_STRING, sizeof(K3TRACE_UNSUPPORTED_STRING));
            break;
        default:
            Add(pieces, count, &g_pWide_Unsupported, sizeof(g_pWide_Unsupported));
            break;
        }
    }

    // The total is summed from the pieces actually appended, so cut strings count at their
    // shortened size.
    uint64_t total = 0;
    for (uint32_t i = start; i < count; ++i)
    {
        total += pieces[i].uSize;
    }
    bytes = static_cast<uint32_t>(total);
    return true;
}

bool CK3Trace_Encoder::Build_Text(const char* text, uint32_t room, sK3C_Data_Chunk* pieces, uint32_t& count,
                                  uint32_t& bytes)
{
    if (!text)
    {
        if (room < sizeof(K3TRACE_NULL_TEXT))
        {
            return false;
        }
        Add(pieces, count, K3TRACE_NULL_TEXT, sizeof(K3TRACE_NULL_TEXT));
        bytes = sizeof(K3TRACE_NULL_TEXT);
        return true;
    }
    if (room < 1)
    {
        return false;
    }
    // One byte of room is kept for the terminator, so Add_String shortens the text to room - 1
    // bytes.
    uint64_t budget = room - 1;
    const uint32_t start = count;
    Add_String(pieces, count, text, budget);
    bytes = 0;
    for (uint32_t i = start; i < count; ++i)
    {
        bytes += pieces[i].uSize;
    }
    return true;
}

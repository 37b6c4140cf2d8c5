// Packs the arguments of one trace call into the argument area of a data record: by-value arguments as
// 8-byte slots in a staging buffer, strings as pieces over the caller's own text (no copy), with the
// replacement texts for null and unsupported strings, and strings cut so the record fits its 22-bit size.
#pragma once

#include "K3Client.h"
#include "K3TraceRecords.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

class CK3Trace_Desc;

class CK3Trace_Encoder
{
public:
    // Room for the argument area of a data record with the given trailer size.
    static constexpr uint32_t Room(uint32_t trailer)
    {
        return K3TRACE_RECORD_SIZE_MAX - K3TRACE_DATA_HEAD - trailer;
    }
    // Pieces that Build may need for a description with that many blocks (a cut string takes two).
    static constexpr uint32_t Max_Pieces(uint32_t blocks) { return 2 * blocks; }

    // Reads the call's arguments, one 8-byte slot per descriptor (strings keep their pointer there).
    static void Stage(const sK3Trace_Arg* args, uint32_t count, va_list list, uint64_t* slots);
    // Stage for a value-only call site, by its description's Value_Kinds (2 bits an argument), straight off the
    // list: it is read once, so it needs no copy, and four kinds need no look at the descriptors. Inline, since
    // the common call has a handful of arguments and its record is written in place.
    static void Stage_Values(uint64_t kinds, uint32_t count, va_list list, uint8_t* slots)
    {
        for (uint32_t i = 0; i < count; ++i, kinds >>= 2, slots += K3TRACE_SLOT)
        {
            uint64_t slot = 0;
            switch (kinds & 3u)
            {
            case 0:
                slot = static_cast<uint64_t>(static_cast<int64_t>(va_arg(list, int)));
                break;
            case 1:
                slot = static_cast<uint64_t>(va_arg(list, long long));
                break;
            case 2:
            {
                const double value = va_arg(list, double);
                memcpy(&slot, &value, sizeof(slot));
                break;
            }
            default:
                static_cast<void>(va_arg(list, long double));
                break;
            }
            memcpy(slots, &slot, sizeof(slot));
        }
    }

    // Appends the pieces of the argument area behind pieces[count], at most Max_Pieces of the description's
    // blocks; bytes receives the area's size. Strings are shortened, in argument order, so the area stays
    // within room; false (nothing usable appended) when even the fixed part does not fit.
    static bool Build(const CK3Trace_Desc& desc, const uint64_t* slots, uint32_t room, sK3C_Data_Chunk* pieces,
                      uint32_t& count, uint32_t& bytes);

    // The area of a call whose message is already text (one 8-bit string, "NULL" when null): at most 2 pieces.
    static bool Build_Text(const char* text, uint32_t room, sK3C_Data_Chunk* pieces, uint32_t& count,
                           uint32_t& bytes);
};

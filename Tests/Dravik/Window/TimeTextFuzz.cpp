// Feeds arbitrary bytes to the typed-time parsing of the viewer window, which users type into the "Go to time"
// box and the seek dialog: any text gives a time or the format error, with no crash or undefined behaviour.
#include "dravik.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A text ends at its first zero byte, as a typed one would.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint64_t    starts[] = {0, Tz::TICKS_1601_TO_1970, ~0ull - 1};
    for (uint64_t start : starts)
    {
        const uint64_t time = CDravik::Text_To_Time(text.c_str(), start);
        if (time != ~0ull && start == ~0ull - 1 && time != 0)
        {
            __builtin_trap();   // nothing lies after the largest stream start
        }
    }
    char buffer[64];
    CDravik::Get_Duration(static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ull, buffer, sizeof(buffer));
    return 0;
}

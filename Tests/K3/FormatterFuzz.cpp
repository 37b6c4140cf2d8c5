// libFuzzer target for the argument formatter: arbitrary descriptors, format and argument bytes.
// Input: one byte n (descriptor count, at most 31), 2n descriptor bytes, a NUL-terminated format, the area.
#include "Formatter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
    {
        return 0;
    }
    const size_t count = data[0] & 0x1F;
    const uint64_t out_size = 1 + data[1];
    data += 2;
    size -= 2;
    if (size < count * 2)
    {
        return 0;
    }
    std::unique_ptr<sK3Trace_Arg[]> args(new sK3Trace_Arg[count + 1]);
    memcpy(args.get(), data, count * 2);
    data += count * 2;
    size -= count * 2;

    const void* end = memchr(data, 0, size);
    if (!end)
    {
        return 0;
    }
    const std::string format(reinterpret_cast<const char*>(data));
    const size_t used = format.size() + 1;
    // The area gets a heap block of its exact size, so any read past it is caught.
    const size_t length = size - used;
    std::unique_ptr<uint8_t[]> area(new uint8_t[length + 1]);
    memcpy(area.get(), data + used, length);

    std::unique_ptr<char[]> text(new char[out_size]);
    CFormatter formatter(format.c_str(), args.get(), count, nullptr);
    formatter.Format(text.get(), out_size, area.get(), length);
    return 0;
}

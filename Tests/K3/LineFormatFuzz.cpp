// libFuzzer target: "/K3.Format=" strings and the rendering of one line with every field taken from the input.
// Input: the format, a zero byte, 78 bytes of numeric fields (zeros when short), then the channel, module, thread,
// file path, function and message texts, each ended by a zero byte or the input's end.
#include "ClTextFormat.h"
#include "TraceRecords.h"
#include "TxtChannel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Takes the next zero-terminated piece, or the rest.
std::string Next_Text(const uint8_t*& data, size_t& size)
{
    const char*  text = reinterpret_cast<const char*>(data);
    const size_t length = strnlen(text, size);
    std::string  piece(text, length);
    const size_t used = length < size ? length + 1 : length;
    data += used;
    size -= used;
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string option = "/K3.Format=" + Next_Text(data, size);

    struct __attribute__((packed)) sNumbers
    {
        uint64_t index;
        uint64_t time;
        uint64_t elapsed;
        int32_t  date[9];  // year, month, day, hour, minute, second, millisecond, microsecond, 100 ns digit
        uint32_t messageId;
        uint32_t level;
        uint32_t module;
        uint32_t processor;
        uint16_t line;
    } numbers{};
    const size_t taken = size < sizeof(numbers) ? size : sizeof(numbers);
    memcpy(&numbers, data, taken);
    data += taken;
    size -= taken;
    const std::string channel = Next_Text(data, size);
    const std::string module = Next_Text(data, size);
    const std::string thread = Next_Text(data, size);
    const std::string path = Next_Text(data, size);
    const std::string function = Next_Text(data, size);
    const std::string message = Next_Text(data, size);

    CTraceRecords        records;
    CFormatter::sBuffer* buffer = CFormatter::sBuffer::Create();
    if (!buffer)
    {
        return 0;
    }
    {
        const tBytes description = records.Description(static_cast<uint16_t>(numbers.messageId), numbers.line,
                                                       path.c_str(), function.c_str(), "%s");
        sTraceDescEx desc(description.data(), static_cast<uint32_t>(description.size()), buffer, 0);

        CClTextSink::sLog line{};
        line.pChannel = channel.data();
        line.qwChannel_Length = channel.size();
        line.qwIndex = numbers.index;
        line.dwMessage_ID = numbers.messageId;
        int32_t* fields[] = {&line.iYear,   &line.iMonth,       &line.iDay,         &line.iHour, &line.iMinute,
                             &line.iSecond, &line.iMillisecond, &line.iMicrosecond, &line.iTick};
        for (size_t i = 0; i < 9; ++i)
        {
            *fields[i] = numbers.date[i];
        }
        line.qwTime = numbers.time;
        line.qwElapsed = numbers.elapsed;
        line.dwLevel = numbers.level;
        line.dwModule_ID = numbers.module;
        line.pModule = module.data();
        line.qwModule_Length = module.size();
        line.dwProcessor = numbers.processor;
        line.dwThread_ID = numbers.processor ^ numbers.module;
        line.pThread = thread.data();
        line.qwThread_Length = thread.size();
        line.pDescription = (numbers.line & 1) ? &desc : nullptr;
        line.pMessage = message.c_str();
        line.qwMessage_Length = message.size();

        CClTextFormat format;
        char*         arguments[] = {&option[0]};
        if (format.Init(arguments, 1) != 0)
        {
            __builtin_trap();  // the default format is always there to fall back on
        }
        for (int round = 0; round < 2; ++round)  // a second line reuses the grown buffer
        {
            const char* text = nullptr;
            uint64_t    length = 0;
            if (format.Render(line, text, length) && text[length] != '\0')
            {
                __builtin_trap();  // every line is handed on terminated
            }
        }
    }
    buffer->Release();
    return 0;
}

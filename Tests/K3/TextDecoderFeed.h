// Feeds arbitrary bytes to a trace channel decoder as a run of records, the way the text sink walks a frame, and
// renders every decoded record with a line format that uses every directive. Shared by the fuzz target and the
// randomised test, so both exercise the same path.
#pragma once

#include "ClTextFormat.h"
#include "TraceRecords.h"
#include "TxtChannel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// Answers the number of lines rendered.
inline size_t Feed_Text_Decoder(const uint8_t* data, size_t size)
{
    static const tBytes info = CTraceRecords::Info("Fuzz", 0x019DB1DED53E8000ull, 0, 10000000);
    std::unique_ptr<CTxtChannel> channel(CTxtChannel::Create(info.data(), static_cast<uint32_t>(info.size()), 0));
    CClTextFormat format;
    std::string option = "/K3.Format=%cn%id%ix%tf%tm%ts%td%tc%lv%ti%tn%cc%mi%mn%ff%fs%fl%fn%ms";
    char* arguments[] = {&option[0]};
    if (!channel || format.Init(arguments, 1) != 0)
    {
        return 0;
    }
    size_t lines = 0;
    size_t at = 0;
    CClTextSink::sLog line{};
    while (size - at >= 4)
    {
        uint32_t header = 0;
        memcpy(&header, data + at, sizeof(header));
        const uint32_t length = K3_Record_Size(header);
        if (length < 4 || length > size - at)
        {
            break;
        }
        const uint8_t* record = data + at;
        switch (K3_Record_Subtype(header))
        {
        case 0:
            channel.reset(CTxtChannel::Create(record, length, 0));
            if (!channel)
            {
                return lines;
            }
            break;
        case 1:
            channel->PutFormat(record, length);
            break;
        case 2:
            if (channel->Format(record, length, line))
            {
                const char* text = nullptr;
                uint64_t bytes = 0;
                lines += format.Render(line, text, bytes) && strlen(text) <= bytes ? 1 : 0;
            }
            break;
        case 5:
            channel->RegisterThread(record, length);
            break;
        case 6:
            channel->UnregisterThread(record, length);
            break;
        case 7:
            channel->PutModule(record, length);
            break;
        default:
            break;
        }
        at += length;
    }
    return lines;
}

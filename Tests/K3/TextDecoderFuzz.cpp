// libFuzzer entry: arbitrary record bytes into the trace channel decoder and the line format.
#include "TextDecoderFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Feed_Text_Decoder(data, size);
    return 0;
}

// libFuzzer target: one hand-over datagram as the single-instance server judges it and as the window then reads
// a queued command's path. The first input byte is not part of the datagram: its bit 0 seals the datagram (the
// checksum made right over what the size field covers) so that the fuzzer reaches past the integrity check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // Exactly the received bytes, so any read beyond them is caught.
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((data[0] & 1) && datagram.size() >= Remote::HEADER_SIZE) {
        const uint32_t field = Remote::Read_U32(datagram.data() + 12);
        if (field >= 4 && field <= datagram.size()) {
            Remote::Write_U32(datagram.data(), Remote::Checksum(datagram.data() + 4, field - 4));
        }
    }
    Remote::Is_Accepted_Ack(datagram.data(), datagram.size());
    const Remote::stVerdict verdict = Remote::Examine(datagram.data(), datagram.size());
    if (verdict.action != Remote::stVerdict::eQueue) {
        return 0;
    }
    // The server's copy and the window's reading of the path, as they do it.
    auto* copy = static_cast<uint8_t*>(malloc(verdict.size));
    if (!copy) {
        return 0;
    }
    memcpy(copy, datagram.data(), verdict.size);
    if (verdict.command == Remote::eOpenFile) {
        const char* text = reinterpret_cast<const char*>(copy + Remote::HEADER_SIZE);
        volatile size_t length = strnlen(text, verdict.size - Remote::HEADER_SIZE);
        static_cast<void>(length);
    }
    free(copy);
    return 0;
}

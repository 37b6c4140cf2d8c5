// libFuzzer target: the dump provider's reading of K3 log files, from the header check to the streams the frames
// become. The input is the file; when its first byte is odd a valid header is put in front of the rest, so that the
// fuzzer spends its time on the frames rather than on the magic.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "DumpProvider.h"
#include "FakeCore.h"

namespace
{
std::string Scratch_File()
{
    static const std::string path = [] {
        char name[] = "/tmp/zelmar_dump_fuzz_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
        {
            close(fd);
        }
        return std::string(name);
    }();
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Scratch_File();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (size && (data[0] & 1))
        {
            char header[CDumpProvider::HEADER_SIZE] = {};
            std::memcpy(header, &CDumpProvider::MAGIC, sizeof(CDumpProvider::MAGIC));
            file.write(header, sizeof(header));
            data++;
            size--;
        }
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CFakeCore core;
    void* out = nullptr;
    core.Query_Interface(Tz::eCore, out);
    auto* provider = new CDumpProvider(static_cast<Tz::ICore*>(out), 1 << 20);
    provider->Start();
    provider->Replay(path);
    provider->Release();
    return 0;
}

// Arbitrary bytes as the files of a stored stream: a trace stream folder (main file, index, description copy) or
// a telemetry stream folder (main file, samples), each behind a well-formed head so that the records are what
// varies; the stream is opened and everything in it read back, texts included.
#include "TelemetryStream.h"
#include "TraceStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// A plain array, not a string: it must outlive the exit handler that removes the folder.
char g_pFolder[] = "/tmp/zelmar_fuzz_XXXXXX";

std::string Folder()
{
    static const bool made = [] {
        if (!mkdtemp(g_pFolder))
        {
            return false;
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_pFolder, ignored);
        });
        return true;
    }();
    return made ? g_pFolder : "";
}

void Write_File(const std::string& path, const void* head, size_t head_size, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
    {
        return;
    }
    if (write(fd, head, head_size) != static_cast<ssize_t>(head_size) ||
        (size && write(fd, data, size) != static_cast<ssize_t>(size)))
    {
        // A short file is one more case for the reader.
    }
    close(fd);
}

// Splits the input at the first two bytes' lengths: main records, first side file, second side file.
void Parts(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>& parts)
{
    size_t at = 2;
    for (int i = 0; i < 2; ++i)
    {
        const size_t length = size >= 2 ? std::min<size_t>(data[i] * 16u, size > at ? size - at : 0) : 0;
        parts.emplace_back(data + std::min(at, size), length);
        at += length;
    }
    parts.emplace_back(data + std::min(at, size), size > at ? size - at : 0);
}

void Trace(const uint8_t* data, size_t size)
{
    if (Folder().empty())
    {
        return;
    }
    const std::string folder = Folder() + "/trace";
    std::filesystem::create_directory(folder);
    std::vector<std::pair<const uint8_t*, size_t>> parts;
    Parts(data, size, parts);
    StorageFiles::sStreamHead head{};
    memcpy(head.pMagic, CTraceStream::MAGIC, sizeof(head.pMagic));
    head.dwVersion = StorageFiles::HEAD_VERSION;
    head.dwHeadSize = sizeof(head);
    StorageFiles::sSideHead index{};
    memcpy(index.pMagic, CTraceStream::INDEX_MAGIC, sizeof(index.pMagic));
    index.dwVersion = StorageFiles::HEAD_VERSION;
    StorageFiles::sSideHead meta = index;
    memcpy(meta.pMagic, CTraceStream::META_MAGIC, sizeof(meta.pMagic));
    Write_File(folder + "/Trace.k3t", &head, sizeof(head), parts[2].first, parts[2].second);
    Write_File(folder + "/index", &index, sizeof(index), parts[0].first, parts[0].second);
    Write_File(folder + "/meta", &meta, sizeof(meta), parts[1].first, parts[1].second);

    std::string error;
    bool ours = false;
    auto stream = CTraceStream::Open(folder, 1, error, ours);
    if (!stream)
    {
        return;
    }
    std::vector<char> text(256);
    for (uint64_t i = 0; i < stream->Count() && i < 4096; ++i)
    {
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        stream->Get_Trace(i, &record, 1);
    }
}

void Telemetry(const uint8_t* data, size_t size)
{
    if (Folder().empty())
    {
        return;
    }
    const std::string folder = Folder() + "/telemetry";
    std::filesystem::create_directory(folder);
    std::vector<std::pair<const uint8_t*, size_t>> parts;
    Parts(data, size, parts);
    StorageFiles::sStreamHead head{};
    memcpy(head.pMagic, CTelemetryStream::MAGIC, sizeof(head.pMagic));
    head.dwVersion = StorageFiles::HEAD_VERSION;
    head.dwHeadSize = sizeof(head);
    StorageFiles::sSideHead samples{};
    memcpy(samples.pMagic, CTelemetryStream::SAMPLES_MAGIC, sizeof(samples.pMagic));
    samples.dwVersion = StorageFiles::HEAD_VERSION;
    Write_File(folder + "/Telemetry.k3m", &head, sizeof(head), parts[2].first, parts[2].second);
    Write_File(folder + "/samples", &samples, sizeof(samples), parts[0].first, parts[0].second);

    std::string error;
    bool ours = false;
    auto stream = CTelemetryStream::Open(folder, 1, error, ours);
    if (!stream)
    {
        return;
    }
    Tz::stTelemetrySample buffer[64];
    uint32_t read = 0;
    stream->Get_Samples(0, buffer, 64, &read);
    uint64_t index = 0;
    stream->Get_Nearest_Index(size, &index);
    uint16_t id = 0;
    for (uint32_t i = 0; stream->Counter_At(i, id); ++i)
    {
        Tz::stTelemetryCounter counter{};
        stream->Get_Counter(id, &counter, 3);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    if (data[0] & 1)
    {
        Telemetry(data + 1, size - 1);
    }
    else
    {
        Trace(data + 1, size - 1);
    }
    return 0;
}

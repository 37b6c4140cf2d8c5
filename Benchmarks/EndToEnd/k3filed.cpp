// k3filed: counts k3load's records in the ".k3d" files a file sink wrote to a folder, apart from the library, from
// the files' documented layout alone: a 1044-byte head (u64 magic first), then back-to-back frames, each a u32
// (bits 0-26 size with the word, 27-31 channel) and its records, each a u32 header (bits 0-4 type, 5-9 subtype,
// 10-31 size with the header); a trace data record (type 0, subtype 2) holds u16 description, u8 level, u8
// processor, u32 thread, u32 sequence, u64 timer and then its arguments in 8-byte slots (k3load's four: magic, id,
// thread, sequence).
//
//   k3filed <folder>
// prints "stored <n> disorder <n> files <n> truncated <n> bad <n> streams <n> unclosed <n>": records of k3load, those
// whose sequence did not rise within their (id, thread), files read, files that end inside a frame, files that are
// not well formed, the streams (a channel's info record, subtype 0, begins one) and those that end without their
// close record (subtype 4) before the next stream of their channel or the end of the files. A file sink that rolls
// its files describes its live streams again at the head of each: read one file only.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace
{
constexpr size_t HEAD = 1044;
constexpr uint64_t FILE_MAGIC = 0x45D2AC71ECF32CA6ull;
constexpr uint32_t LOAD_MAGIC = 0x4B334C44; // k3load's first argument

uint32_t U32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

struct sCounts
{
    uint64_t stored = 0, disorder = 0, files = 0, truncated = 0, bad = 0;
    std::map<uint64_t, int64_t> last; // (id, thread) -> last sequence
    uint64_t streams = 0, unclosed = 0;
    bool open[32] = {};               // by channel: a stream began and did not close yet
};

void Count_File(const std::string& path, sCounts& counts)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || fstat(fd, &info) != 0) {
        ++counts.bad;
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    ++counts.files;
    const size_t size = size_t(info.st_size);
    if (size < HEAD) {
        ++counts.bad;
        close(fd);
        return;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
        ++counts.bad;
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(mapped);
    uint64_t magic;
    std::memcpy(&magic, bytes, sizeof(magic));
    if (magic != FILE_MAGIC) {
        ++counts.bad;
        munmap(mapped, size);
        return;
    }
    size_t pos = HEAD;
    while (pos < size) {
        if (size - pos < 4) {
            ++counts.truncated;
            break;
        }
        const uint32_t frame = U32(bytes + pos) & 0x7FFFFFF;
        if (frame < 8) {
            ++counts.bad;
            break;
        }
        if (frame > size - pos) {
            ++counts.truncated;
            break;
        }
        const size_t end = pos + frame;
        const uint32_t channel = U32(bytes + pos) >> 27;
        size_t at = pos + 4;
        while (at + 4 <= end) {
            const uint32_t head = U32(bytes + at);
            const uint32_t record = head >> 10;
            if (record < 4 || record > end - at) {
                ++counts.bad;
                at = end;
                break;
            }
            // Data record of a trace channel with k3load's four arguments after its 20 bytes of fields.
            if ((head & 0x1F) == 0 && ((head >> 5) & 0x1F) == 2 && record >= 4 + 20 + 32 &&
                U32(bytes + at + 24) == LOAD_MAGIC) {
                const uint64_t id = U32(bytes + at + 32);
                const uint64_t thread = U32(bytes + at + 40);
                const int64_t sequence = U32(bytes + at + 48);
                auto found = counts.last.emplace(id << 32 | thread, -1).first;
                counts.disorder += sequence <= found->second ? 1 : 0;
                found->second = sequence;
                ++counts.stored;
            }
            const uint32_t subtype = (head >> 5) & 0x1F;
            if (subtype == 0) {
                counts.unclosed += counts.open[channel] ? 1 : 0;
                counts.open[channel] = true;
                ++counts.streams;
            } else if (subtype == 4) {
                counts.open[channel] = false;
            }
            at += record;
        }
        pos = end;
    }
    munmap(mapped, size);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: k3filed <folder of .k3d files>\n");
        return 2;
    }
    sCounts counts;
    std::error_code error;
    std::map<std::string, int> files; // in name order: the order the sink made them
    for (const auto& entry : fs::directory_iterator(argv[1], error)) {
        if (entry.path().extension() == ".k3d") {
            files.emplace(entry.path().string(), 0);
        }
    }
    if (error) {
        fprintf(stderr, "k3filed: cannot read %s\n", argv[1]);
        return 1;
    }
    for (const auto& file : files) {
        Count_File(file.first, counts);
    }
    for (bool open : counts.open) {
        counts.unclosed += open ? 1 : 0;
    }
    printf("stored %" PRIu64 " disorder %" PRIu64 " files %" PRIu64 " truncated %" PRIu64 " bad %" PRIu64
           " streams %" PRIu64 " unclosed %" PRIu64 "\n",
           counts.stored, counts.disorder, counts.files, counts.truncated, counts.bad, counts.streams,
           counts.unclosed);
    return counts.bad ? 1 : 0;
}

// k3stored: reads every stream the server's K3 storages wrote under a folder and counts k3load's records in them,
// apart from the server's own readers, from the files' documented layout alone:
//   Trace.k3t  a stream head (magic "ZLK3TRC", version, head size, ...) then every record of the channel as it came:
//              a u32 header (bits 0-4 type, 5-9 subtype, 10-31 size with the header), a data record (type 0,
//              subtype 2) holding u16 id, u8 level, u8 processor, u32 thread, u32 sequence, u64 timer and then its
//              arguments in 8-byte slots;
//   samples    a side head (magic "ZLK3TSM", 16 bytes) then 18-byte samples: u64 time, f64 value, u16 counter.
// A record counts once per (id, thread): its sequence must rise; one that does not is counted as out of order.
//
//   k3stored <store folder>
// prints one line per program id: "id <id> stored <n> disorder <n> threads <n> streams <n>", and a last line
// "total stored <n> disorder <n> streams <n> unfinished <n> lost <n> unarrived <n> nobye <n> transport <n>" where
// lost, unarrived and transport are the heads' own counts of records the server knew it missed.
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
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace
{
constexpr uint32_t MAGIC = 0x4B334C44;
constexpr size_t HEAD_SIZE = 1432;
constexpr size_t INFO_AT = 16;              // the stream description inside the head
constexpr size_t RESERVED_AT = INFO_AT + 1385;
constexpr size_t LOST_AT = INFO_AT + 1392;
constexpr size_t FINISHED_AT = LOST_AT + 16;
constexpr size_t TRANSPORT_AT = FINISHED_AT + 4;

struct sPerThread
{
    uint64_t stored = 0;
    uint64_t disorder = 0;
    int64_t last = -1;
};

struct sTotals
{
    std::map<uint64_t, sPerThread> threads;             // key: id << 8 | thread
    std::map<uint32_t, std::set<std::string>> streams;  // id: the stream folders it was seen in
    uint64_t streams_read = 0, unfinished = 0, lost = 0, unarrived = 0, no_bye = 0, transport = 0, damaged = 0;
};

template <class T>
T Get(const uint8_t* at)
{
    T value;
    memcpy(&value, at, sizeof(T));
    return value;
}

void Count(sTotals& totals, uint32_t id, uint32_t thread, uint32_t seq, const std::string& stream)
{
    sPerThread& state = totals.threads[(uint64_t(id) << 8) | (thread & 0xFF)];
    ++state.stored;
    if (int64_t(seq) <= state.last) {
        ++state.disorder;
    } else {
        state.last = seq;
    }
    totals.streams[id].insert(stream);
}

struct CMapped
{
    explicit CMapped(const fs::path& path)
    {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info{};
        if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size > 0) {
            size = size_t(info.st_size);
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            data = map == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(map);
            if (data) {
                madvise(const_cast<uint8_t*>(data), size, MADV_SEQUENTIAL);
            }
        }
    }
    ~CMapped()
    {
        if (data) {
            munmap(const_cast<uint8_t*>(data), size);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    int fd = -1;
    size_t size = 0;
    const uint8_t* data = nullptr;
};

// The head's counts of what the server knew it missed; false when the head is not one.
bool Read_Head(const CMapped& file, const char* magic, sTotals& totals, uint32_t& head_size)
{
    if (!file.data || file.size < HEAD_SIZE || memcmp(file.data, magic, 8) != 0) {
        ++totals.damaged;
        return false;
    }
    head_size = Get<uint32_t>(file.data + 12);
    ++totals.streams_read;
    totals.lost += Get<uint64_t>(file.data + LOST_AT);
    totals.unfinished += Get<uint32_t>(file.data + FINISHED_AT) == 1 ? 0 : 1;
    uint64_t unarrived = 0;
    memcpy(&unarrived, file.data + RESERVED_AT, 6);
    totals.unarrived += unarrived;
    totals.no_bye += file.data[RESERVED_AT + 6] & 1;
    totals.transport += Get<uint32_t>(file.data + TRANSPORT_AT) & ((1u << 28) - 1);
    return head_size >= HEAD_SIZE && head_size <= file.size;
}

void Read_Trace(const fs::path& path, sTotals& totals)
{
    const CMapped file(path);
    uint32_t head = 0;
    if (!Read_Head(file, "ZLK3TRC", totals, head)) {
        return;
    }
    const std::string stream = path.parent_path().string();
    size_t at = head;
    while (at + 4 <= file.size) {
        const uint32_t header = Get<uint32_t>(file.data + at);
        const uint32_t size = header >> 10;
        if (size < 4 || at + size > file.size) {
            ++totals.damaged;
            break;
        }
        const uint32_t type = header & 0x1F;
        const uint32_t subtype = (header >> 5) & 0x1F;
        if (type == 0 && subtype == 2 && size >= 24 + 32 && Get<uint32_t>(file.data + at + 24) == MAGIC) {
            Count(totals, Get<uint32_t>(file.data + at + 32), Get<uint32_t>(file.data + at + 40),
                  Get<uint32_t>(file.data + at + 48), stream);
        }
        at += size;
    }
}

void Read_Samples(const fs::path& folder, sTotals& totals)
{
    const CMapped main(folder / "Telemetry.k3m");
    uint32_t head = 0;
    if (!Read_Head(main, "ZLK3TEL", totals, head)) {
        return;
    }
    const CMapped samples(folder / "samples");
    if (!samples.data || samples.size < 16 || memcmp(samples.data, "ZLK3TSM", 8) != 0) {
        ++totals.damaged;
        return;
    }
    const std::string stream = folder.string();
    for (size_t at = 16; at + 18 <= samples.size; at += 18) {
        const double value = Get<double>(samples.data + at + 8);
        if (!(value >= 0) || value >= 9007199254740992.0) {
            continue;
        }
        const uint64_t bits = uint64_t(value);
        Count(totals, uint32_t(bits >> 40), uint32_t(bits >> 32) & 0xFF, uint32_t(bits), stream);
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: k3stored <store folder>\n");
        return 2;
    }
    sTotals totals;
    std::error_code error;
    for (fs::recursive_directory_iterator it(argv[1], error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file()) {
            continue;
        }
        const std::string name = it->path().filename().string();
        if (name == "Trace.k3t") {
            Read_Trace(it->path(), totals);
        } else if (name == "samples") {
            Read_Samples(it->path().parent_path(), totals);
        }
    }
    if (error) {
        fprintf(stderr, "k3stored: %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    std::map<uint32_t, sPerThread> ids;
    std::map<uint32_t, uint32_t> thread_counts;
    uint64_t stored = 0, disorder = 0;
    for (const auto& [key, state] : totals.threads) {
        sPerThread& id = ids[uint32_t(key >> 8)];
        id.stored += state.stored;
        id.disorder += state.disorder;
        ++thread_counts[uint32_t(key >> 8)];
        stored += state.stored;
        disorder += state.disorder;
    }
    for (const auto& [id, state] : ids) {
        printf("id %u stored %" PRIu64 " disorder %" PRIu64 " threads %u streams %zu\n", id, state.stored,
               state.disorder, thread_counts[id], totals.streams[id].size());
    }
    printf("total stored %" PRIu64 " disorder %" PRIu64 " streams %" PRIu64 " unfinished %" PRIu64 " lost %" PRIu64
           " unarrived %" PRIu64 " nobye %" PRIu64 " transport %" PRIu64 " damaged %" PRIu64 "\n",
           stored, disorder, totals.streams_read, totals.unfinished, totals.lost, totals.unarrived, totals.no_bye,
           totals.transport, totals.damaged);
    return 0;
}

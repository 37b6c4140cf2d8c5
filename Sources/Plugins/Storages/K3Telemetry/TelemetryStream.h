// One stored telemetry stream: its folder (the records that describe the stream and its counters, as they came,
// and the samples with their times already counted from the stream's start), the counters with their running
// statistics, and a time index that finds a sample by time in O(log n). One writer appends; any number of
// threads read at once.
//
// Files of a stream folder (all little-endian):
//   Telemetry.k3m  sStreamHead ("ZLK3TEL", version 1), then every record of the channel but the values, as they
//                  came (info, UTC offset, counter descriptions, close).
//   samples        sSideHead ("ZLK3TSM"), then one Tz::stTelemetrySample (18 bytes) per value, in arrival order.
// Samples live only in the samples file: readers see its written part through mapped windows and the writer's
// unwritten tail under the writer lock, so memory does not grow with the stream. A reopened stream maps its
// samples and rebuilds the statistics and the time index from them; a sample cut off by a crash is not counted.
#pragma once

#include "LiveStream.h"
#include "GrowingArray.h"
#include "HeldOrReopenedFile.h"
#include "StreamFiles.h"

#include "Interfaces/TzPlugin.h"
#include "Shared/IdTable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class CTelemetryStream final : public CLiveStream
{
public:
    static constexpr char MAGIC[8] = "ZLK3TEL";
    static constexpr char SAMPLES_MAGIC[8] = "ZLK3TSM";
    static constexpr const char* MAIN_FILE = "Telemetry.k3m";
    static constexpr const char* SAMPLES_FILE = "samples";
    static constexpr const char* NAME = "Storage: K3 Telemetry v2";
    // Samples per block of the time index.
    static constexpr uint64_t TIME_BLOCK = 256;

    static std::shared_ptr<CTelemetryStream> Create(const std::string& root, const Tz::stStreamInfo& info,
                                                    int32_t time_mode, std::string& error);
    // A stream folder or its main file, read-only; `ours` as for the trace storage.
    static std::shared_ptr<CTelemetryStream> Open(const std::string& path, int32_t time_mode, std::string& error,
                                                  bool& ours);
    ~CTelemetryStream();
    CTelemetryStream(const CTelemetryStream&) = delete;
    CTelemetryStream& operator=(const CTelemetryStream&) = delete;

    int32_t Write(const void* record, uint32_t size);

    // The samples readers are given: a stored stream's samples of described counters, a live stream's all.
    uint64_t Count() const { return m_pMapped ? m_qwReadable : m_qwCount.load(std::memory_order_acquire); }
    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) const;
    int32_t Get_Nearest_Index(uint64_t time, uint64_t* index) const;
    // Counters in the order their descriptions came.
    uint32_t Counters_Count() const;
    bool Counter_At(uint32_t position, uint16_t& id) const;
    int32_t Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags) const;
    uint64_t Duration() const { return m_qwMaxTime.load(std::memory_order_acquire); }

    void Info(Tz::stStreamInfo& info) const;
    const std::string& Path() const { return m_sPath; }
    uint64_t Size() const;
    int32_t Describe(Tz::stStorageDescription* description) const;
    int32_t Delete();

private:
    // A described counter: its description and the statistics of its values. Values of an id never described (no
    // K3 client sends one) are stored and counted with the stream's samples, and keep nothing of their own: a
    // sender picks its ids, and only what it describes (and the provider lets through) costs the stream memory.
    struct sCounter
    {
        const char* pName = nullptr;    // in m_cNames: never moves
        double dbMin = 0;
        double dbAlarmMin = 0;
        double dbMax = 0;
        double dbAlarmMax = 0;
        double dbLow = 0;       // statistics
        double dbHigh = 0;
        double dbSum = 0;
        uint64_t qwSamples = 0;
    };

    // The described counters' names, back to back in blocks that never move, so that a name handed out stays valid
    // while the stream lives: 64 bytes at first, each block twice the last up to 4 KiB, a longer name in one of its
    // own.
    class CNames
    {
    public:
        // A copy of the text; null when memory is missing.
        const char* Add(const char* text, size_t length);
        // What the blocks and their list take.
        size_t Bytes() const { return m_bytes + m_blocks.capacity() * sizeof(m_blocks[0]); }

    private:
        std::vector<std::unique_ptr<char[]>> m_blocks;
        size_t m_used = 0;      // of the last block
        size_t m_size = 0;
        size_t m_bytes = 0;     // of all blocks
    };

    CTelemetryStream() = default;
    bool Load(int fd, std::string& error);
    void Flush_All() override;
    bool Write_Out_Records() override;
    void Release_Buffers() override;
    void Close_Files() override;
    bool Reopen_Files() override;
    // Calls read(fd) with the samples file's descriptor held open for reading; a finished stream that gave its
    // descriptors back opens its samples file again for the call alone (mapped windows outlive it), or for good with
    // `keep`. False when the file cannot be had.
    template <class Read>
    bool With_Samples_Fd(Read read, bool keep = false) const;
    // Writer lock held: true when `size` more bytes fit into the file's buffer, writing it out first when needed;
    // false (the record counted as lost) when the disk refuses.
    bool Make_Room(StorageFiles::CAppender& file, size_t size);
    // Writer lock held: room in the main buffer behind the describing records held while the disk refused,
    // writing out first when needed (and the disk may be tried); the held records into the buffer while they fit
    // (true when none is left); and the main file's write-out with them (false while any is left or it fails).
    bool Main_Room(size_t size);
    bool Move_Held();
    bool Flush_Main();
    // A stream opened from its files, its samples taken: how its files agree (see CLiveStream's shortage), from how
    // its describing records ended (a last one cut off, or one damaged) and whether its last sample is cut off.
    void Check_Files(bool partial, bool damaged, bool cut_sample);
    // Takes a describing record (info, UTC offset, counter); false when it is malformed.
    bool Take_Meta(const uint8_t* record, uint32_t size);
    // Writer lock held: what the stream holds in memory, counted anew after its tables changed.
    void Count_Held();
    // Statistics and time index; `number` is the count of samples with this one.
    void Take_Sample(const Tz::stTelemetrySample& sample, uint64_t number);
    // Bytes of the samples file below its written end, through the windows (or read when one cannot be mapped).
    bool Copy_Written(uint64_t offset, uint8_t* data, uint64_t size) const;

    std::string m_sPath;
    int m_iFolder = -1;
    int32_t m_iTimeMode = 1;

    StorageFiles::CAppender m_cMain;
    StorageFiles::CAppender m_cSamplesFile;
    bool m_bStarted = false;        // the info record came: sample times can be counted
    uint64_t m_qwStartTimer = 0;
    uint64_t m_qwFrequency = 0;
    std::atomic<uint64_t> m_qwRefused{0};
    uint64_t m_qwPending = 0;       // samples in the buffer, not yet written out
    uint64_t m_qwStaticSize = 0;
    uint64_t m_qwReadable = 0;      // a stored stream's samples whose counters are described: those it shows

    CId_Table<sCounter> m_cCounters;                      // described counters, by id, in arrival order
    CNames m_cNames;
    std::vector<uint8_t> m_cHeldMeta;                     // describing records the full buffer could not take yet


    std::atomic<uint64_t> m_qwCount{0};                   // a live stream's samples, written out or not
    std::atomic<uint64_t> m_qwWritten{0};                 // bytes of the samples file a reader may map
    // The samples file for readers: the appender's descriptor while written, reopened for each read after; a live
    // stream's written part is read through its windows.
    StorageFiles::CHeldOrReopenedFile m_cRead;
    const Tz::stTelemetrySample* m_pMapped = nullptr;     // a stored stream's samples, mapped
    uint64_t m_qwMapped = 0;
    // A stored stream that shows fewer samples than it maps: entry b, the place among the mapped samples of the
    // shown sample b * TIME_BLOCK. Empty when every sample is shown.
    CGrowingArray<uint64_t> m_cShownAt;
    void* m_pMap = nullptr;
    size_t m_qwMapSize = 0;
    // Entry b: the latest time among samples [0, (b + 1) * TIME_BLOCK), so the entries never decrease.
    CGrowingArray<uint64_t> m_cBlockMax;
    uint64_t m_qwRunningMax = 0;
    std::atomic<uint64_t> m_qwMaxTime{0};
};

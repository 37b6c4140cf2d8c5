// One stored trace stream: its folder (the records exactly as they came, an index of the data records and a
// copy of the records that describe the stream), the K3 decoder that turns a stored data record into texts on
// read, and the per-level counts. One writer appends; any number of threads read at once.
//
// Files of a stream folder (all little-endian):
//   Trace.k3t  sStreamHead ("ZLK3TRC", version 1), then every record of the channel as it came, header word first.
//              An export of the trace viewer is this file alone, with the describing records first.
//   index      sSideHead ("ZLK3TIX"), then one u64 per data record: its offset in Trace.k3t, its level in bits 61-63.
//   meta       sSideHead ("ZLK3TMD"), then a copy of every record that is not a data record (info, descriptions,
//              modules, threads, UTC offset), so that a reopened stream need not read the whole main file.
// Records reach the main file before their index entries; a reopening checks the index against the main file and
// reads whatever the index does not cover, so a cut-off write loses only what was not yet written.
#pragma once

#include "LiveStream.h"
#include "GrowingArray.h"
#include "HeldOrReopenedFile.h"
#include "StreamFiles.h"

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CTxtChannel;

// One data record in memory, in six bytes: its offset in the main file (45 bits, 32 TiB) and its level (3 bits).
// On disk an index entry is a u64: the offset, with the level in the top three bits.
struct sIndexEntry
{
    static constexpr uint64_t OFFSET_LIMIT = uint64_t{1} << 45;

    uint16_t pWords[3];

    static sIndexEntry From(uint64_t entry)
    {
        const uint64_t packed = (entry & (OFFSET_LIMIT - 1)) | ((entry >> 61) << 45);
        return sIndexEntry{{static_cast<uint16_t>(packed), static_cast<uint16_t>(packed >> 16),
                            static_cast<uint16_t>(packed >> 32)}};
    }
    uint64_t Packed() const
    {
        return pWords[0] | (static_cast<uint64_t>(pWords[1]) << 16) | (static_cast<uint64_t>(pWords[2]) << 32);
    }
    uint64_t Offset() const { return Packed() & (OFFSET_LIMIT - 1); }
};
static_assert(sizeof(sIndexEntry) == 6, "six bytes per record");

class CTraceStream final : public CLiveStream
{
public:
    static constexpr char MAGIC[8] = "ZLK3TRC";
    static constexpr char INDEX_MAGIC[8] = "ZLK3TIX";
    static constexpr char META_MAGIC[8] = "ZLK3TMD";
    static constexpr const char* MAIN_FILE = "Trace.k3t";
    static constexpr const char* INDEX_FILE = "index";
    static constexpr const char* META_FILE = "meta";
    static constexpr const char* NAME = "Storage: K3 Trace";
    static constexpr uint32_t LEVELS = 6;
    // Unwritten records are written out at least this often (milliseconds) while records come in.

    // A new stream folder under root; null with a reason.
    static std::shared_ptr<CTraceStream> Create(const std::string& root, const Tz::stStreamInfo& info,
                                                int32_t time_mode, std::string& error);
    // A stored stream: a stream folder, its main file, or a single stream file (an export); read-only. `ours`
    // tells a damaged stream of this storage (worth a report) from something else.
    static std::shared_ptr<CTraceStream> Open(const std::string& path, int32_t time_mode, std::string& error,
                                              bool& ours);
    ~CTraceStream();
    CTraceStream(const CTraceStream&) = delete;
    CTraceStream& operator=(const CTraceStream&) = delete;

    // Writer side (see Zelmar::IStreamWriter).
    int32_t Write(const void* record, uint32_t size);
    int32_t Write_Records(const void* records, uint32_t size);
    // clean: the sender said it has ended (Finish); otherwise the writer just went away.

    // A decoder of this stream's records for one thread: the stream's describing records replayed into a K3
    // decoder of its own, so that several threads decode at once without waiting for the stream's shared one.
    // It answers Get_Trace as the stream does for every record counted before its last Refresh.
    class CDecoder
    {
    public:
        explicit CDecoder(std::shared_ptr<CTraceStream> stream);
        ~CDecoder();
        CDecoder(const CDecoder&) = delete;
        CDecoder& operator=(const CDecoder&) = delete;

        // Takes what the stream was told since the last call: call after reading the count of the records to read.
        void Refresh();
        int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts);

    private:
        std::shared_ptr<CTraceStream> m_pStream;
        CTxtChannel* m_pDecoder = nullptr;
        size_t m_qwTaken = 0;
        std::vector<uint8_t> m_cNew;
        std::vector<uint8_t> m_cCopy;
        std::unordered_map<const char*, std::string> m_cNames;
    };

    // Reader side: safe from any thread.
    uint64_t Count() const { return m_cIndex.Count(); }
    const uint64_t* Counters() const { return m_pCounters; }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts);
    // The stored bytes of data record index: a pointer into the mapped file, or into `copy` where the record is
    // not mapped (still in the write buffer, or across two map windows). Null when it cannot be read.
    const uint8_t* Find_Record(uint64_t index, std::vector<uint8_t>& copy, uint32_t& size);
    bool Read_Record(uint64_t index, std::vector<uint8_t>& record);
    // The records that describe the stream (info, descriptions, modules, threads), in arrival order.
    std::vector<uint8_t> Meta();
    // Appends the describing records stored from byte from on to out; answers the bytes stored so far.
    size_t Meta_Since(size_t from, std::vector<uint8_t>& out);
    void Info(Tz::stStreamInfo& info) const;
    const std::string& Path() const { return m_sPath; }
    uint64_t Size() const;
    int32_t Describe(Tz::stStorageDescription* description) const;
    // The sender's number of the stream's first data record, 0 while it is unknown (none yet, or not yet written).
    uint64_t First_Number() const;
    // Removes this stream's own files and its folder when nothing else is left in it.
    int32_t Delete();

private:
    CTraceStream() = default;
    bool Load(int fd, std::string& error);
    void Flush_All() override;
    bool Write_Out_Records() override;
    void Release_Buffers() override;
    void Close_Files() override;
    bool Reopen_Files() override;
    // Calls read(fd) with the main file's descriptor held open for reading; a finished stream that gave its
    // descriptors back opens its main file again for the call alone (mapped windows outlive it), or for good with
    // `keep`. False when the file cannot be had.
    template <class Read>
    bool With_Read_Fd(Read read, bool keep = false);
    // How a scan of the main file ended: at its end, at a last record cut off, or at a record that cannot be read.
    enum class eScanEnd
    {
        eEnd,
        ePartial,
        eDamaged,
    };
    bool Scan(uint64_t from, uint64_t end, std::string& error, eScanEnd& ended);
    // Hands each whole record of the main file in [from, end) to visit(record, size, offset), which answers false
    // when it runs out of memory; where the walk ended (the offset in stop) as for Scan. False when a read fails.
    template <class Visit>
    bool Walk(uint64_t from, uint64_t end, std::string& error, eScanEnd& ended, uint64_t& stop, Visit visit);
    // A stream opened from its files took the describing records that its index's records need from their copy,
    // which looks whole when it was cut at a record's end: when a record turns out to have no description, the
    // describing records are read once from the main file and those the copy lacks are added. True when some were
    // ever added this way (a reader's decoder then takes them and tries again).
    bool Recover_Descriptions();
    // Writer lock held: one record into the buffers and tables (or refused and counted), and what follows having
    // stored some (readers may see them; a write-out when one is due).
    int32_t Store(const uint8_t* record, uint32_t size);
    void Stored();
    // Writer lock held: what the stream holds in memory, counted anew after it stored records.
    void Count_Held();
    // Writer lock held: room in the main buffer and a side buffer behind the held describing records, writing the
    // buffers out first when needed (and the disk may be tried); and the describing records held while the disk
    // refused, into the buffers while they fit (true when none is left).
    bool Room_For(uint32_t size, const StorageFiles::CAppender& side, size_t side_size);
    bool Move_Held();
    // Writer lock held: a batch at least THROUGH_BYTES long goes from the caller's memory straight to the main file
    // (behind what its buffer holds), its index entries and describing records to the side buffers. False, with
    // nothing stored, when a record is not well-formed or the file refuses: the batch then goes record by record.
    bool Write_Through(const uint8_t* bytes, uint32_t size);
    static constexpr uint32_t THROUGH_BYTES = 16 * 1024;
    // The least the copy of the describing records grows by.
    static constexpr size_t META_GROWTH = 4096;
    // Writer: takes a describing record into the head, the description copy and, once it runs, the decoder.
    void Take_Meta(const uint8_t* record, uint32_t size, bool store);
    // Writer lock held, everything written out (the stream quiet, giving its files back, or ended): the description
    // copy goes where the meta file holds every byte of it, and is read again from there once a reader or a new
    // describing record needs it (Take_Back_Meta), so that a stream nobody reads holds none of it.
    void Give_Back_Meta();
    // Writer lock held: the description copy, read again where it was given back (from the main file when the meta
    // file cannot be read).
    void Take_Back_Meta();
    // The decoder is made on the first read of a text, from the description copy: a stream nobody reads (most
    // live streams, most of the time) keeps no decoder tables.
    void Start_Decoder();
    void Write_Head();
    using tNames = std::unordered_map<const char*, std::string>;
    // One stored data record into a trace record, through decoder (names keeps its unterminated names). False when
    // the decoder has no description for it: then only what the record itself holds is filled in.
    static bool Fill(const uint8_t* data, uint32_t size, CTxtChannel* decoder, tNames& names, Tz::stTrace* out,
                     unsigned int with_texts);

    static constexpr uint64_t OFFSET_MASK = (uint64_t{1} << 61) - 1;

    std::string m_sPath;            // what Get_Path gives: the folder, or the single file
    int m_iFolder = -1;             // the stream folder, -1 for a single file
    bool m_bSingle = false;
    uint32_t m_dwHeadSize = sizeof(StorageFiles::sStreamHead);
    int32_t m_iTimeMode = 1;

    StorageFiles::CAppender m_cRecords;
    StorageFiles::CAppender m_cIndexFile;
    StorageFiles::CAppender m_cMetaFile;
    std::vector<uint8_t> m_cMeta;
    bool m_bMetaGivenBack = false;          // the copy is in the meta file alone (writer lock)
    size_t m_qwMetaSize = 0;                // and its size (writer lock)
    std::vector<uint8_t> m_cHeldMeta;       // describing records the full buffers could not take yet (writer)
    std::atomic<uint64_t> m_qwFlushed{0};    // bytes of the main file that a reader may read without the lock
    std::atomic<uint64_t> m_qwRefused{0};
    uint64_t m_qwPending = 0;                 // data records in the main file's buffer, not yet written out
    // The main file for readers: the main appender's descriptor while written, reopened for each read after.
    StorageFiles::CHeldOrReopenedFile m_cRead;
    uint64_t m_qwStaticSize = 0;              // a stored stream's files
    mutable std::atomic<uint64_t> m_qwFirstNumber{0};   // First_Number, once read

    CGrowingArray<sIndexEntry> m_cIndex;
    std::vector<uint64_t> m_cEntries;       // index entries of the batch being written (writer)
    uint64_t m_pCounters[LEVELS] = {};

    std::mutex m_cDecode;           // the decoder is single-threaded
    CTxtChannel* m_pDecoder = nullptr;
    std::atomic<bool> m_bDecoding{false};   // the decoder has taken every describing record so far
    bool m_bStarted = false;                // the info record came (writer)
    std::atomic<bool> m_bFromCopy{false};   // a stored stream's descriptions came from their copy, not yet checked
    bool m_bRecovered = false;              // Recover_Descriptions added some (writer lock)
    std::unordered_map<const char*, std::string> m_cNames;
};

// One stored trace stream: its folder (the records exactly as they came, an index of the data records and a
// copy of the records that describe the stream), the K3 decoder that turns a stored data record into texts on
// read, and the per-level counts. One writer appends; any number of threads read at once.
#pragma once

#include "GrowingArray.h"
#include "StreamFiles.h"

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CTxtChannel;

class CTraceStream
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
    static constexpr uint64_t FLUSH_PERIOD_MS = 1000;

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
    void Add_Lost(uint64_t records);
    // clean: the sender said it has ended (Finish); otherwise the writer just went away.
    void Finish(bool clean);
    bool Live() const { return m_bLive.load(std::memory_order_acquire); }

    // Reader side: safe from any thread.
    uint64_t Count() const { return m_cIndex.Count(); }
    const uint64_t* Counters() const { return m_pCounters; }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts);
    // The stored bytes of data record index.
    bool Read_Record(uint64_t index, std::vector<uint8_t>& record);
    // The records that describe the stream (info, descriptions, modules, threads), in arrival order.
    std::vector<uint8_t> Meta() const;
    void Info(Tz::stStreamInfo& info) const;
    const std::string& Path() const { return m_sPath; }
    uint64_t Size() const;
    int32_t Describe(Tz::stStorageDescription* description) const;
    // Removes this stream's own files and its folder when nothing else is left in it.
    int32_t Delete();

private:
    CTraceStream() = default;
    bool Load(int fd, std::string& error);
    bool Scan(uint64_t from, uint64_t end, std::string& error);
    // Writer: takes a record into the decoder tables and the description copy.
    void Take_Meta(const uint8_t* record, uint32_t size, bool store);
    void Flush_All();
    void Write_Head();
    const char* Stable_Name(const char* name, uint64_t length);

    static constexpr uint64_t OFFSET_MASK = (uint64_t{1} << 61) - 1;

    std::string m_sPath;            // what Get_Path gives: the folder, or the single file
    int m_iFolder = -1;             // the stream folder, -1 for a single file
    bool m_bSingle = false;
    bool m_bReadOnly = false;
    uint32_t m_dwHeadSize = sizeof(StorageFiles::sStreamHead);
    int32_t m_iTimeMode = 1;

    mutable std::mutex m_cWrite;    // appenders, head, description copy, flags below
    StorageFiles::sStreamHead m_sHead{};
    StorageFiles::CAppender m_cRecords;
    StorageFiles::CAppender m_cIndexFile;
    StorageFiles::CAppender m_cMetaFile;
    std::vector<uint8_t> m_cMeta;
    uint64_t m_qwLastFlush = 0;
    bool m_bDeleted = false;
    bool m_bFinished = false;
    std::atomic<bool> m_bLive{false};
    std::atomic<uint64_t> m_qwFlushed{0};    // bytes of the main file that a reader may read without the lock
    std::atomic<uint64_t> m_qwLost{0};
    std::atomic<uint64_t> m_qwRefused{0};
    int m_iReadFd = -1;                       // the main file, for readers
    uint64_t m_qwStaticSize = 0;              // a stored stream's files

    // Offset of each data record in the main file, its level in the top bits.
    CGrowingArray<uint64_t> m_cIndex;
    uint64_t m_pCounters[LEVELS] = {};

    std::mutex m_cDecode;           // the decoder is single-threaded
    CTxtChannel* m_pDecoder = nullptr;
    std::unordered_map<const char*, std::string> m_cNames;
};

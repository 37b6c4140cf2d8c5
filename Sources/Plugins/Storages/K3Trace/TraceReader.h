// What readers of a trace stream get: the stream reader (Tz::IStorageReader), one trace reader per request
// (Tz::ITraceReader, over all records or over the records a filter accepted), the background filter that
// fills a filtered reader or writes a stream file, and the writer a provider feeds.
#pragma once

#include "TraceStream.h"

#include "StreamStorage.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The records a filter accepted: indices into the stream, and their counts by level.
struct sTraceRows
{
    CGrowingArray<uint64_t> cRows;
    uint64_t pCounters[CTraceStream::LEVELS] = {};
    std::atomic<bool> bGrowing{true};
};

// Runs one filter over a reader's records on its own thread: into a row list (view) or into a stream file
// (path). Its owner, the reader that started it, stops and joins it. A long stretch of records is cut into
// pieces that helper threads check at once, each with its own decoder; the job's thread owns the helpers
// (started when the first long stretch comes, told to stop and joined before it ends) and takes the accepted
// records on in the stream's order.
class CTraceFilterJob
{
public:
    CTraceFilterJob(std::shared_ptr<CTraceStream> stream, std::shared_ptr<sTraceRows> source,
                    Tz::ITraceFilter* filter, const char* path);
    ~CTraceFilterJob();
    CTraceFilterJob(const CTraceFilterJob&) = delete;
    CTraceFilterJob& operator=(const CTraceFilterJob&) = delete;

    bool Start(std::string& error);
    void Stop();
    // Removes what a path filter wrote; call after Stop.
    void Discard();
    int32_t Status(uint32_t* percent) const;
    const std::shared_ptr<sTraceRows>& Result() const { return m_pResult; }

private:
    enum eState
    {
        eRunning,
        eDone,
        eFailed
    };
    // What one piece of a stretch accepted: stream indices with their levels, in order.
    struct sPiece
    {
        std::vector<uint64_t> rows;
        std::vector<uint8_t> levels;
    };
    // The stretch the helpers work on; guarded by m_cMutex except the piece results, each written by the one
    // thread that took the piece and read by the job's thread once every piece is done.
    struct sStretch
    {
        uint64_t round = 0;                 // changes with every new stretch
        uint64_t begin = 0;
        uint64_t end = 0;
        uint32_t pieces = 0;
        uint32_t next = 0;                  // the next piece to take
        uint32_t done = 0;                  // pieces finished
        bool quit = false;                  // the helpers end
        std::vector<sPiece> results;
    };

    void Run();
    void Help();
    // Takes pieces of the current stretch until none is left or the job stops; refreshed is the stretch the
    // decoder was last brought up to date for.
    void Work(CTraceStream::CDecoder& decoder, std::vector<char>& text, uint64_t& refreshed);
    void Check_Rows(CTraceStream::CDecoder& decoder, std::vector<char>& text, uint64_t begin, uint64_t end,
                    sPiece& piece);
    void Start_Helpers();
    void Stop_Helpers();
    uint64_t Source_Count() const;
    uint64_t Source_Index(uint64_t row) const;
    bool Source_Growing() const;
    bool Accept(uint64_t index, uint32_t level, std::vector<uint8_t>& bytes);
    void Close_File(bool keep);

    std::shared_ptr<CTraceStream> m_pStream;
    std::shared_ptr<sTraceRows> m_pSource;     // null: every record of the stream
    std::shared_ptr<sTraceRows> m_pResult;     // view mode only
    Tz::ITraceFilter* m_pFilter;
    std::string m_sPath;                       // empty in view mode
    std::string m_sTemporary;
    StorageFiles::CAppender m_cFile;
    uint64_t m_qwTotal = 0;                    // path mode: the records there were when it started
    bool m_bRenamed = false;

    std::thread m_cThread;
    mutable std::mutex m_cMutex;
    std::condition_variable m_cWake;
    bool m_bStop = false;
    bool m_bTexts = false;

    // The helpers: owned, started and joined by the job's thread.
    std::vector<std::thread> m_cHelpers;
    std::condition_variable m_cHelpWake;
    std::condition_variable m_cPieceDone;
    sStretch m_sStretch;
    std::atomic<uint32_t> m_dwPercent{0};
    std::atomic<int> m_iState{eRunning};
};

// A trace reader: every record of the stream, or the rows a filter accepted. A reader of its own (`own`) decodes
// with a decoder of its own instead of the stream's shared one, for one thread at a time, so that threads with a
// reader each read at once; it filters nothing. Every view is known by address while it lives, so that a reader
// handed back through Tz::ITraceReaders is recognised as one of ours before it is used.
class CTraceView final : public Tz::ITraceReader
{
public:
    CTraceView(std::shared_ptr<CTraceStream> stream, std::shared_ptr<sTraceRows> rows, bool own = false);

    // A new reader of its own over the records of `reader` when that is a live view of `stream`, else null.
    static CTraceView* Open_Own(const std::shared_ptr<CTraceStream>& stream, Tz::ITraceReader* reader);

    int32_t Get_Counters(const uint64_t** counters) override;
    int32_t Get_Count(uint64_t* count) override;
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts) override;
    int32_t Set_Filter(Tz::ITraceFilter* filter, const char* path, Tz::ITraceReader** filtered) override;
    int32_t Get_Filter_Status(uint32_t* percent) override;
    int32_t Clr_Filter(unsigned int discard) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

private:
    ~CTraceView();

    std::atomic<int32_t> m_iRefs{1};
    std::shared_ptr<CTraceStream> m_pStream;
    std::shared_ptr<sTraceRows> m_pRows;
    std::mutex m_cJobMutex;
    std::unique_ptr<CTraceFilterJob> m_pJob;
    // A reader of its own: its decoder, and the stream records it was brought up to date for.
    std::unique_ptr<CTraceStream::CDecoder> m_pDecoder;
    uint64_t m_qwCovered = 0;
};

// Opens readers of their own over a stream's trace readers (Tz::ITraceReaders); one per request.
class CTraceReaders final : public Tz::ITraceReaders
{
public:
    explicit CTraceReaders(std::shared_ptr<CTraceStream> stream);

    int32_t Open_Own_Reader(Tz::ITraceReader* reader, Tz::ITraceReader** own) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

private:
    ~CTraceReaders() = default;

    std::atomic<int32_t> m_iRefs{1};
    std::shared_ptr<CTraceStream> m_pStream;
};

// Hands out the trace reader and the opener of readers of their own: one per request.
struct sTraceViews
{
    static int32_t Query(const std::shared_ptr<CTraceStream>& stream, Tz::eInterface id, void*& out);
};

using CTraceStorageReader = CStreamStorageReader<CTraceStream, sTraceViews>;
using CTraceWriter = CStreamWriter<CTraceStream, sTraceViews>;

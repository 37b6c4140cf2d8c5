// The trace stream's files, index and decoder.
#include "TraceStream.h"

#include "StorageSettings.h"
#include "StreamFolder.h"

#include "Plugins/Common/StreamWriter.h"

#include "ClTextSink.h"
#include "K3TraceRecords.h"
#include "TxtChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t SUBTYPE_INFO = 0;
constexpr uint32_t SUBTYPE_FORMAT = 1;
constexpr uint32_t SUBTYPE_DATA = 2;
constexpr uint32_t SUBTYPE_THREAD_START = 5;
constexpr uint32_t SUBTYPE_THREAD_STOP = 6;
constexpr uint32_t SUBTYPE_MODULE = 7;
constexpr uint32_t SUBTYPE_UTC_OFFSET = 9;
constexpr uint32_t DATA_MIN = CTxtChannel::DATA_HEAD + 1;   // head and the trailer's count byte
constexpr size_t SCAN_CHUNK = 1u << 20;

uint32_t U32(const uint8_t* at)
{
    uint32_t value = 0;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The size of a well-formed trace record whose header is at `at`, or 0.
uint32_t Record_Size(const uint8_t* at)
{
    const uint32_t header = U32(at);
    const uint32_t size = K3_Record_Size(header);
    if (K3_Record_Type(header) != K3_RECORD_TYPE_TRACE || size < 4)
    {
        return 0;
    }
    if (K3_Record_Subtype(header) == SUBTYPE_DATA && size < DATA_MIN)
    {
        return 0;
    }
    return size;
}

// Hands one describing record to a decoder; the channel's info record creates it. True when it created one.
bool Teach(CTxtChannel*& decoder, const uint8_t* record, uint32_t size)
{
    switch (K3_Record_Subtype(U32(record)))
    {
    case SUBTYPE_INFO:
        if (!decoder && size >= CTxtChannel::INFO_SIZE)
        {
            decoder = CTxtChannel::Create(record, size, 0);
            return decoder != nullptr;
        }
        break;
    case SUBTYPE_FORMAT:
        if (decoder)
        {
            decoder->PutFormat(record, size);
        }
        break;
    case SUBTYPE_THREAD_START:
        if (decoder)
        {
            decoder->RegisterThread(record, size);
        }
        break;
    case SUBTYPE_THREAD_STOP:
        if (decoder)
        {
            decoder->UnregisterThread(record, size);
        }
        break;
    case SUBTYPE_MODULE:
        if (decoder)
        {
            decoder->PutModule(record, size);
        }
        break;
    default:
        break;
    }
    return false;
}

// A name of the decoder as a terminated text: a name that fills its whole field has no terminator, so one
// terminated copy per field is kept in names.
const char* Stable_Name(std::unordered_map<const char*, std::string>& names, const char* name, uint64_t length)
{
    if (!name || name[length] == 0)
    {
        return name;
    }
    auto found = names.find(name);
    if (found == names.end())
    {
        found = names.emplace(name, std::string(name, length)).first;
    }
    return found->second.c_str();
}

uint32_t Level_Of(const uint8_t* data)
{
    return data[6] < CTraceStream::LEVELS ? data[6] : CTraceStream::LEVELS - 1;
}

} // namespace

std::shared_ptr<CTraceStream> CTraceStream::Create(const std::string& root, const Tz::stStreamInfo& info,
                                                   int32_t time_mode, std::string& error)
{
    std::shared_ptr<CTraceStream> stream(new CTraceStream());
    stream->m_iTimeMode = time_mode;
    stream->m_iFolder = StreamFolder::Create(root, info, stream->m_sPath, error);
    if (stream->m_iFolder < 0)
    {
        return nullptr;
    }
    const int folder = stream->m_iFolder;
    const int main = StorageFiles::Create_File(folder, MAIN_FILE);
    const int index = main >= 0 ? StorageFiles::Create_File(folder, INDEX_FILE) : -1;
    const int meta = index >= 0 ? StorageFiles::Create_File(folder, META_FILE) : -1;
    // The appenders own the descriptors from here on, so every exit closes them.
    stream->m_cRecords.Attach(main, 0);
    stream->m_cIndexFile.Attach(index, 0);
    stream->m_cMetaFile.Attach(meta, 0);

    StorageFiles::sStreamHead& head = stream->m_sHead;
    memcpy(head.pMagic, MAGIC, sizeof(head.pMagic));
    head.dwVersion = StorageFiles::HEAD_VERSION;
    head.dwHeadSize = sizeof(head);
    head.sInfo = info;
    head.sInfo.sType = Tz::GUID_STREAM_TRACE;
    StorageFiles::Clear_Head_Counts(head.sInfo);
    StorageFiles::sSideHead index_head{};
    memcpy(index_head.pMagic, INDEX_MAGIC, sizeof(index_head.pMagic));
    index_head.dwVersion = StorageFiles::HEAD_VERSION;
    StorageFiles::sSideHead meta_head = index_head;
    memcpy(meta_head.pMagic, META_MAGIC, sizeof(meta_head.pMagic));

    const bool written = meta >= 0 && StorageFiles::Write_All(main, &head, sizeof(head), 0) &&
                         StorageFiles::Write_All(index, &index_head, sizeof(index_head), 0) &&
                         StorageFiles::Write_All(meta, &meta_head, sizeof(meta_head), 0);
    if (!written)
    {
        error = "cannot write the stream files in \"" + stream->m_sPath + "\": " + StorageFiles::Error_Text(errno);
        for (const char* name : {MAIN_FILE, INDEX_FILE, META_FILE})
        {
            unlinkat(folder, name, 0);
        }
        rmdir(stream->m_sPath.c_str());
        return nullptr;
    }
    stream->m_cRecords.Attach(main, sizeof(head));
    stream->m_cIndexFile.Attach(index, sizeof(index_head));
    stream->m_cMetaFile.Attach(meta, sizeof(meta_head));
    stream->m_cRead.Set_Path(stream->m_sPath + "/" + MAIN_FILE);
    stream->m_cRead.Lend(main);
    stream->m_qwFlushed.store(sizeof(head));
    stream->m_qwLastFlush = Now_Ms();
    stream->m_pName = NAME;
    stream->Count_Held();
    stream->m_bLive.store(true);
    CFlusher::Get().Add(stream);
    return stream;
}

std::shared_ptr<CTraceStream> CTraceStream::Open(const std::string& path, int32_t time_mode, std::string& error,
                                                 bool& ours)
{
    ours = false;
    struct stat status{};
    if (lstat(path.c_str(), &status) != 0)
    {
        error = "\"" + path + "\": " + StorageFiles::Error_Text(errno);
        return nullptr;
    }
    std::shared_ptr<CTraceStream> stream(new CTraceStream());
    stream->m_iTimeMode = time_mode;
    stream->m_bReadOnly = true;
    int main = -1;
    if (S_ISDIR(status.st_mode))
    {
        stream->m_iFolder = StreamFolder::Open(path);
        main = stream->m_iFolder >= 0 ? StorageFiles::Open_File(stream->m_iFolder, MAIN_FILE) : -1;
        stream->m_sPath = path;
    }
    else if (S_ISREG(status.st_mode))
    {
        main = StorageFiles::Open_Path(path);
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name == MAIN_FILE)
        {
            stream->m_sPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            stream->m_iFolder = StreamFolder::Open(stream->m_sPath);
        }
        else
        {
            stream->m_sPath = path;
            stream->m_bSingle = true;
        }
    }
    if (main < 0)
    {
        const std::string file = S_ISDIR(status.st_mode) ? path + "/" + MAIN_FILE : path;
        const int why = errno;
        ours = StorageFiles::Unopenable_Stream_File(file, ".k3t", why);
        error = ours ? "\"" + file + "\": " + StorageFiles::Error_Text(why)
                     : "\"" + path + "\" holds no trace stream";
        errno = why;
        return nullptr;
    }
    stream->m_cRead.Set_Path(stream->m_bSingle ? stream->m_sPath : stream->m_sPath + "/" + MAIN_FILE);
    stream->m_cRead.Hold(main);
    char magic[sizeof(MAGIC)] = {};
    ours = StorageFiles::Read_All(main, magic, sizeof(magic), 0) && memcmp(magic, MAGIC, sizeof(magic)) == 0;
    if (!StorageFiles::Read_Head(main, MAGIC, stream->m_sHead, error) || !stream->Load(main, error))
    {
        error = "\"" + path + "\": " + error;
        return nullptr;
    }
    stream->m_bFinished = true;
    // Read like a finished live stream, through its files opened again for each read: a folder of thousands of
    // stored streams would otherwise hold as many descriptors, and leave none for new programs.
    stream->m_cRead.Give_Back([&stream] {
        if (stream->m_iFolder >= 0)
        {
            close(stream->m_iFolder);
            stream->m_iFolder = -1;
        }
    });
    return stream;
}

CTraceStream::~CTraceStream()
{
    if (m_iFolder >= 0)
    {
        close(m_iFolder);
    }
    delete m_pDecoder;
}

bool CTraceStream::Load(int fd, std::string& error)
{
    const uint64_t size = StorageFiles::File_Size(fd);
    m_dwHeadSize = m_sHead.dwHeadSize;
    Load_Head_Counts();
    m_qwRefused.store(m_sHead.qwRefused);
    m_qwFlushed.store(size);
    m_qwStaticSize = size;
    uint64_t from = m_dwHeadSize;
    // Data records the index names, also those past the end of the main file: records reach the main file before
    // their index entries, so an index that names more than the main file holds tells a main file cut short.
    uint64_t indexed = 0;

    if (!m_bSingle && m_iFolder >= 0)
    {
        // The copy of the describing records, when it is whole: one cut inside a record, or holding one that cannot
        // be read, lacks descriptions that the index's records may need, and the main file holds them all.
        const int meta = StorageFiles::Open_File(m_iFolder, META_FILE);
        std::string ignored;
        m_qwStaticSize += meta >= 0 ? StorageFiles::File_Size(meta) : 0;
        bool meta_ok = meta >= 0 && StorageFiles::Read_Side_Head(meta, META_MAGIC, ignored);
        if (meta_ok)
        {
            const uint64_t meta_size = StorageFiles::File_Size(meta);
            std::vector<uint8_t> bytes(meta_size - sizeof(StorageFiles::sSideHead));
            size_t at = 0;
            if (StorageFiles::Read_All(meta, bytes.data(), bytes.size(), sizeof(StorageFiles::sSideHead)))
            {
                for (uint32_t length = 0; at < bytes.size(); at += length)
                {
                    length = bytes.size() - at >= 4 ? Record_Size(&bytes[at]) : 0;
                    if (!length || length > bytes.size() - at)
                    {
                        break;
                    }
                }
            }
            meta_ok = at == bytes.size();
            for (size_t taken = 0; meta_ok && taken < at; taken += Record_Size(&bytes[taken]))
            {
                Take_Meta(&bytes[taken], Record_Size(&bytes[taken]), true);
            }
            if (!meta_ok)
            {
                StorageSettings::Report(NAME, m_sPath + ": its copy of the describing records is cut or damaged; they "
                                                     "are read from the main file");
            }
        }
        if (meta >= 0)
        {
            close(meta);
        }

        // The index, up to its first entry that does not point at a whole data record of the main file; its
        // well-formed entries past that are only counted. Without a whole description copy the whole main file is
        // read instead, since the descriptions lie among the records, and the index's entries are only counted.
        const int index = StorageFiles::Open_File(m_iFolder, INDEX_FILE);
        m_qwStaticSize += index >= 0 ? StorageFiles::File_Size(index) : 0;
        if (index >= 0 && StorageFiles::Read_Side_Head(index, INDEX_MAGIC, ignored))
        {
            const uint64_t entries = (StorageFiles::File_Size(index) - sizeof(StorageFiles::sSideHead)) / 8;
            std::vector<uint64_t> chunk;
            uint64_t previous = 0;
            uint64_t next = m_dwHeadSize;   // the least offset the next entry may name
            bool inside = true;             // the entries so far point into the main file
            bool valid = true;
            for (uint64_t done = 0; done < entries && valid;)
            {
                chunk.resize(std::min<uint64_t>(entries - done, 65536));
                if (!StorageFiles::Read_All(index, chunk.data(), chunk.size() * 8,
                                            sizeof(StorageFiles::sSideHead) + done * 8))
                {
                    break;
                }
                for (uint64_t entry : chunk)
                {
                    const uint64_t offset = entry & OFFSET_MASK;
                    const uint32_t level = static_cast<uint32_t>(entry >> 61);
                    if (offset < next || level >= LEVELS || offset >= sIndexEntry::OFFSET_LIMIT)
                    {
                        valid = false;
                        break;
                    }
                    ++indexed;
                    next = offset + DATA_MIN;
                    inside = inside && meta_ok && offset + DATA_MIN <= size;
                    if (!inside)
                    {
                        continue;
                    }
                    if (!m_cIndex.Push(sIndexEntry::From(entry)))
                    {
                        error = "out of memory";
                        close(index);
                        return false;
                    }
                    ++m_pCounters[level];
                    previous = offset;
                    from = offset + DATA_MIN;
                }
                done += chunk.size();
            }
            // The last indexed record must be whole; the scan below goes on right after it.
            if (m_cIndex.Count())
            {
                uint8_t head[4] = {};
                uint32_t length = 0;
                if (StorageFiles::Read_All(fd, head, sizeof(head), previous))
                {
                    length = Record_Size(head);
                }
                if (!length || previous + length > size)
                {
                    // Dropping it here is not possible in place: rebuild from the start instead.
                    m_cIndex.Reset();
                    memset(m_pCounters, 0, sizeof(m_pCounters));
                    from = m_dwHeadSize;
                }
                else
                {
                    from = previous + length;
                }
            }
        }
        if (index >= 0)
        {
            close(index);
        }
        m_bFromCopy.store(m_cIndex.Count() != 0, std::memory_order_relaxed);
    }
    eScanEnd ended = eScanEnd::eEnd;
    if (!Scan(from, size, error, ended))
    {
        return false;
    }
    const uint64_t count = m_cIndex.Count();
    if (ended == eScanEnd::eDamaged && !count)
    {
        // Not one record can be read: nothing of the stream is shown rather than an empty stream.
        error = "damaged: not one of its records can be read";
        return false;
    }
    // A cut-off last record is what a write the server's end interrupted leaves; a stream that ended cleanly wrote
    // all it had, so there it is a file cut short.
    const bool cut = indexed > count || (ended == eScanEnd::ePartial && m_sHead.dwFinished == 1);
    if (ended == eScanEnd::eDamaged || cut)
    {
        m_dwShortage = ended == eScanEnd::eDamaged ? StorageSettings::eDamaged : StorageSettings::eCut_Short;
        m_qwExpected = indexed > count ? indexed : 0;
        StorageSettings::Report_Shortage(NAME, m_sPath, m_dwShortage, count, m_qwExpected, "records");
    }
    return true;
}

template <class Visit>
bool CTraceStream::Walk(uint64_t from, uint64_t end, std::string& error, eScanEnd& ended, uint64_t& stop, Visit visit)
{
    ended = eScanEnd::eEnd;
    std::vector<uint8_t> chunk;
    uint64_t at = from;
    while (at + 4 <= end)
    {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, SCAN_CHUNK));
        chunk.resize(want);
        if (!m_cRead.With_Fd([&](int fd) { return StorageFiles::Read_All(fd, chunk.data(), want, at); }))
        {
            error = "read failed: " + StorageFiles::Error_Text(errno);
            return false;
        }
        size_t used = 0;
        while (used + 4 <= want)
        {
            const uint32_t length = Record_Size(&chunk[used]);
            if (!length)
            {
                stop = at + used;
                ended = eScanEnd::eDamaged;
                return true;
            }
            if (length > want - used)
            {
                break;
            }
            if (!visit(&chunk[used], length, at + used))
            {
                error = "out of memory";
                return false;
            }
            used += length;
        }
        if (!used)
        {
            // A record larger than the chunk, or cut off by the end of the file.
            uint8_t head[4] = {};
            const bool read = m_cRead.With_Fd([&](int fd) { return StorageFiles::Read_All(fd, head, 4, at); });
            const uint32_t length = read ? Record_Size(head) : 0;
            std::vector<uint8_t> record(length && at + length <= end ? length : 0);
            if (record.empty() ||
                !m_cRead.With_Fd([&](int fd) { return StorageFiles::Read_All(fd, record.data(), length, at); }))
            {
                stop = at;
                ended = eScanEnd::ePartial;
                return true;   // a last record that was never completely written
            }
            if (!visit(record.data(), length, at))
            {
                error = "out of memory";
                return false;
            }
            used = length;
        }
        at += used;
    }
    // Fewer than a header's bytes left: the start of a record never completely written.
    stop = at;
    if (at < end)
    {
        ended = eScanEnd::ePartial;
    }
    return true;
}

bool CTraceStream::Scan(uint64_t from, uint64_t end, std::string& error, eScanEnd& ended)
{
    uint64_t stop = end;
    const bool scanned = Walk(from, end, error, ended, stop, [this](const uint8_t* record, uint32_t length,
                                                                   uint64_t offset) {
        if (K3_Record_Subtype(U32(record)) != SUBTYPE_DATA)
        {
            Take_Meta(record, length, true);
            return true;
        }
        const uint32_t level = Level_Of(record);
        if (offset >= sIndexEntry::OFFSET_LIMIT ||
            !m_cIndex.Push(sIndexEntry::From(offset | (static_cast<uint64_t>(level) << 61))))
        {
            return false;
        }
        ++m_pCounters[level];
        return true;
    });
    if (scanned && ended == eScanEnd::eDamaged)
    {
        StorageSettings::Report(NAME, m_sPath + ": damaged record at offset " + std::to_string(stop) +
                                           "; what follows it is not shown");
    }
    return scanned;
}

bool CTraceStream::Recover_Descriptions()
{
    std::lock_guard<std::mutex> write(m_cWrite);
    if (!m_bFromCopy.exchange(false))
    {
        return m_bRecovered;
    }
    Take_Back_Meta();
    // Every describing record of the main file, in its order; the copy holds the first of them as they are.
    std::vector<uint8_t> found;
    std::string error;
    eScanEnd ended = eScanEnd::eEnd;
    uint64_t stop = 0;
    const bool walked =
        Walk(m_dwHeadSize, m_qwFlushed.load(), error, ended, stop, [&found](const uint8_t* record, uint32_t length,
                                                                            uint64_t) {
            if (K3_Record_Subtype(U32(record)) != SUBTYPE_DATA)
            {
                found.insert(found.end(), record, record + length);
            }
            return true;
        });
    size_t same = 0;
    while (same < found.size() && same < m_cMeta.size())
    {
        const uint32_t length = Record_Size(&found[same]);
        if (length > m_cMeta.size() - same || memcmp(&found[same], &m_cMeta[same], length) != 0)
        {
            break;
        }
        same += length;
    }
    if (!walked || same == found.size())
    {
        return false;
    }
    // Appended behind what readers took already: the decoders of other threads take them at their next refresh,
    // and a description taken twice keeps its first.
    StorageSettings::Report(NAME, m_sPath + ": its copy of the describing records lacks some of them; they are read "
                                            "from the main file");
    const size_t from = m_cMeta.size();
    m_cMeta.insert(m_cMeta.end(), found.begin() + static_cast<std::ptrdiff_t>(same), found.end());
    if (m_bDecoding.load(std::memory_order_relaxed))
    {
        std::lock_guard<std::mutex> decode(m_cDecode);
        for (size_t at = from; at < m_cMeta.size(); at += Record_Size(&m_cMeta[at]))
        {
            Teach(m_pDecoder, &m_cMeta[at], Record_Size(&m_cMeta[at]));
        }
    }
    m_bRecovered = true;
    Count_Held();
    return true;
}

void CTraceStream::Take_Meta(const uint8_t* record, uint32_t size, bool store)
{
    const uint32_t subtype = K3_Record_Subtype(U32(record));
    if (subtype == SUBTYPE_INFO && !m_bStarted && size >= CTxtChannel::INFO_SIZE)
    {
        m_bStarted = true;
        // Record times count from the channel's own start: the stream starts there too.
        m_sHead.sInfo.sStreamTime =
            StorageSettings::Time((static_cast<uint64_t>(U32(record + 4)) << 32) | U32(record + 8));
    }
    else if (subtype == SUBTYPE_UTC_OFFSET && size >= 8)
    {
        int32_t offset = 0;
        memcpy(&offset, record + 4, sizeof(offset));
        m_sHead.sInfo.iTimeZone = offset;
    }
    // Set only under the writer lock, which the writer holds here.
    if (m_bDecoding.load(std::memory_order_relaxed))
    {
        std::lock_guard<std::mutex> guard(m_cDecode);
        Teach(m_pDecoder, record, size);
    }
    if (store)
    {
        Take_Back_Meta();
        // Grown by a quarter at a time rather than doubled, so that what the copy holds stays close to what the
        // provider lets a stream's describing records take.
        if (m_cMeta.capacity() - m_cMeta.size() < size)
        {
            const size_t grown = m_cMeta.capacity() + std::max<size_t>(m_cMeta.capacity() / 4, META_GROWTH);
            m_cMeta.reserve(std::max(m_cMeta.size() + size, grown));
        }
        m_cMeta.insert(m_cMeta.end(), record, record + size);
    }
}

void CTraceStream::Start_Decoder()
{
    // The writer's order: the stream's lock, then the decoder's.
    std::lock_guard<std::mutex> write(m_cWrite);
    std::lock_guard<std::mutex> decode(m_cDecode);
    if (m_bDecoding.load(std::memory_order_relaxed))
    {
        return;
    }
    Take_Back_Meta();
    for (size_t at = 0; at + 4 <= m_cMeta.size();)
    {
        const uint32_t length = Record_Size(&m_cMeta[at]);
        if (!length || length > m_cMeta.size() - at)
        {
            break;
        }
        Teach(m_pDecoder, &m_cMeta[at], length);
        at += length;
    }
    m_bDecoding.store(true, std::memory_order_release);
}

int32_t CTraceStream::Write(const void* data, uint32_t size)
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished)
    {
        return Tz::eNotReady;
    }
    const int32_t result = Store(static_cast<const uint8_t*>(data), size);
    if (result == Tz::eOk)
    {
        Stored();
    }
    return result;
}

int32_t CTraceStream::Write_Records(const void* data, uint32_t size)
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished)
    {
        return Tz::eNotReady;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes && size >= THROUGH_BYTES && Write_Through(bytes, size))
    {
        Stored();
        return Tz::eOk;
    }
    int32_t result = Tz::eOk;
    bool stored = false;
    uint32_t at = 0;
    while (bytes && size - at >= 4)
    {
        const uint32_t length = K3_Record_Size(U32(bytes + at));
        if (length < 4 || length > size - at)
        {
            break;
        }
        if (Store(bytes + at, length) == Tz::eOk)
        {
            stored = true;
        }
        else
        {
            result = Tz::eFailure;
        }
        at += length;
    }
    if (at != size)
    {
        // Bytes that hold no whole record: refused as one record would be.
        m_qwRefused.fetch_add(1);
        result = Tz::eFailure;
    }
    if (stored)
    {
        Stored();
    }
    return result;
}

bool CTraceStream::Write_Through(const uint8_t* bytes, uint32_t size)
{
    if (m_bDeleted || m_bReadOnly || m_bWriteFailing || m_bGivenBack || !m_cHeldMeta.empty() ||
        m_cRecords.End() + size >= sIndexEntry::OFFSET_LIMIT)
    {
        return false;
    }
    // Every record whole and well-formed, and what the side files take of them.
    size_t index_bytes = 0;
    size_t meta_bytes = 0;
    for (uint32_t at = 0; at < size;)
    {
        const uint32_t length = size - at >= 4 ? Record_Size(bytes + at) : 0;
        if (!length || length > size - at)
        {
            return false;
        }
        if (K3_Record_Subtype(U32(bytes + at)) == SUBTYPE_DATA)
        {
            index_bytes += sizeof(uint64_t);
        }
        else
        {
            meta_bytes += length;
        }
        at += length;
    }
    // The side buffers take all of it without writing out in between, so the order of the write-outs (describing
    // records, records, index) holds; a write-out that cannot make that room leaves the batch to go record by
    // record, which counts what cannot be kept.
    if (index_bytes > StorageFiles::CAppender::BUFFER || meta_bytes > StorageFiles::CAppender::BUFFER)
    {
        return false;
    }
    if (!m_cIndexFile.Has_Room(index_bytes) || !m_cMetaFile.Has_Room(meta_bytes))
    {
        Flush_All();
        if (!m_cIndexFile.Has_Room(index_bytes) || !m_cMetaFile.Has_Room(meta_bytes))
        {
            return false;
        }
    }
    const uint64_t base = m_cRecords.End();
    if (!m_cRecords.Write_Through(bytes, size))
    {
        Written(MAIN_FILE, m_cRecords.Error(), m_sPath);
        return false;
    }
    // Readers find the records in the file before they find them in the index.
    m_qwFlushed.store(m_cRecords.Flushed(), std::memory_order_release);
    m_qwPending = 0;
    // The batch's index entries go to the index buffer in one piece.
    m_cEntries.clear();
    for (uint32_t at = 0; at < size;)
    {
        const uint8_t* record = bytes + at;
        const uint32_t length = K3_Record_Size(U32(record));
        if (K3_Record_Subtype(U32(record)) == SUBTYPE_DATA)
        {
            const uint32_t level = Level_Of(record);
            const uint64_t entry = (base + at) | (static_cast<uint64_t>(level) << 61);
            if (m_cIndex.Push(sIndexEntry::From(entry)))
            {
                m_cEntries.push_back(entry);
                __atomic_store_n(&m_pCounters[level], m_pCounters[level] + 1, __ATOMIC_RELAXED);
            }
            else
            {
                // Out of memory for the index: the record is in the file but cannot be shown.
                m_qwRefused.fetch_add(1);
            }
        }
        else
        {
            Take_Meta(record, length, true);
            m_cMetaFile.Append(record, length);
        }
        at += length;
    }
    m_cIndexFile.Append(m_cEntries.data(), m_cEntries.size() * sizeof(uint64_t));
    return true;
}

int32_t CTraceStream::Store(const uint8_t* record, uint32_t size)
{
    if (!record || size < 4 || m_bDeleted || m_bReadOnly || Record_Size(record) != size)
    {
        m_qwRefused.fetch_add(1);
        return Tz::eFailure;
    }
    const bool data_record = K3_Record_Subtype(U32(record)) == SUBTYPE_DATA;
    StorageFiles::CAppender& side = data_record ? m_cIndexFile : m_cMetaFile;
    const size_t side_size = data_record ? sizeof(uint64_t) : size;
    if (!Room_For(size, side, side_size))
    {
        // A disk that refuses the write-out loses a data record; a describing record waits, so that no data record
        // stored once the disk takes writes again lacks its description.
        if (data_record)
        {
            Lose_Record();
            return Tz::eFailure;
        }
        Take_Meta(record, size, true);
        m_cHeldMeta.insert(m_cHeldMeta.end(), record, record + size);
        return Tz::eOk;
    }
    const uint64_t offset = m_cRecords.End();
    if (data_record)
    {
        const uint32_t level = Level_Of(record);
        const uint64_t entry = offset | (static_cast<uint64_t>(level) << 61);
        if (offset >= sIndexEntry::OFFSET_LIMIT || !m_cIndex.Push(sIndexEntry::From(entry)))
        {
            m_qwRefused.fetch_add(1);
            return Tz::eFailure;
        }
        m_cRecords.Append(record, size);
        m_cIndexFile.Append(&entry, sizeof(entry));
        __atomic_store_n(&m_pCounters[level], m_pCounters[level] + 1, __ATOMIC_RELAXED);
        ++m_qwPending;
    }
    else
    {
        m_cRecords.Append(record, size);
        Take_Meta(record, size, true);
        m_cMetaFile.Append(record, size);
    }
    return Tz::eOk;
}

bool CTraceStream::Room_For(uint32_t size, const StorageFiles::CAppender& side, size_t side_size)
{
    auto fits = [&] { return Move_Held() && m_cRecords.Has_Room(size) && side.Has_Room(side_size); };
    if (fits())
    {
        return true;
    }
    // The buffers are full: they must go out first.
    if (May_Retry())
    {
        Flush_All();
    }
    return fits();
}

bool CTraceStream::Move_Held()
{
    size_t at = 0;
    while (at < m_cHeldMeta.size())
    {
        const uint8_t* record = m_cHeldMeta.data() + at;
        const uint32_t length = Record_Size(record);
        if (!m_cRecords.Has_Room(length) || !m_cMetaFile.Has_Room(length))
        {
            break;
        }
        m_cRecords.Append(record, length);
        m_cMetaFile.Append(record, length);
        at += length;
    }
    m_cHeldMeta.erase(m_cHeldMeta.begin(), m_cHeldMeta.begin() + static_cast<std::ptrdiff_t>(at));
    return m_cHeldMeta.empty();
}

void CTraceStream::Stored()
{
    m_qwFlushed.store(m_cRecords.Flushed(), std::memory_order_release);
    const uint64_t now = Now_Ms();
    Took_Record(now);
    if (now - m_qwLastFlush >= FLUSH_PERIOD_MS)
    {
        Flush_All();
    }
    Count_Held();
}

void CTraceStream::Count_Held()
{
    // The index of its data records (six bytes each) is what the stream holds, not what its sender describes: it
    // follows the records as the files do, and is not counted here.
    m_qwHeld.store(sizeof(*this) + m_sPath.capacity() + m_cMeta.capacity() + m_cHeldMeta.capacity() +
                       m_cEntries.capacity() * sizeof(uint64_t),
                   std::memory_order_relaxed);
}

void CTraceStream::Flush_All()
{
    if (m_bDeleted || m_bReadOnly)
    {
        return;
    }
    int reopen = 0;
    const bool files = Files_Back(reopen);
    Move_Held();
    // The describing records first and the index last: an index entry on disk never points past the records, nor
    // at a record whose description the copy lacks.
    const bool meta = files && m_cMetaFile.Flush();
    const bool records = files && m_cRecords.Flush();
    m_qwFlushed.store(m_cRecords.Flushed(), std::memory_order_release);
    const bool index = meta && records && m_cIndexFile.Flush();
    if (records)
    {
        m_qwPending = 0;
    }
    if (m_bFinished && !records)
    {
        // The last write-out failed: what waits in the buffer never reaches the file.
        Lose_Pending(m_qwPending);
        m_qwPending = 0;
    }
    if (m_bFinished && !m_cHeldMeta.empty())
    {
        uint64_t held = 0;
        for (size_t at = 0; at < m_cHeldMeta.size(); at += Record_Size(m_cHeldMeta.data() + at))
        {
            held++;
        }
        Lose_Pending(held);
        std::vector<uint8_t>().swap(m_cHeldMeta);
    }
    if (!files)
    {
        Written(MAIN_FILE, reopen, m_sPath);
        return;
    }
    Write_Head();
    const StorageFiles::CAppender* failed = !meta ? &m_cMetaFile : !records ? &m_cRecords : nullptr;
    const char* name = !meta ? META_FILE : !records ? MAIN_FILE : !index ? INDEX_FILE : nullptr;
    if (!failed && !index)
    {
        failed = &m_cIndexFile;
    }
    Written(name, failed ? failed->Error() : 0, m_sPath);
}

bool CTraceStream::Write_Out_Records()
{
    int reopen = 0;
    if (!Files_Back(reopen))
    {
        Written(MAIN_FILE, reopen, m_sPath);
        return false;
    }
    // After the disk refused writes every file goes out, the describing records that waited for it first (one still
    // waiting is not in the main file, and what came after it waits for it), so that the stream takes records as it
    // did before once all of it is there. Each write-out that works leaves the buffers empty for those waiting.
    for (int idle = 0; m_bWriteFailing || !m_cHeldMeta.empty();)
    {
        const size_t held = m_cHeldMeta.size();
        Flush_All();
        if (m_bWriteFailing || (m_cHeldMeta.size() == held && ++idle > 1))
        {
            return false;
        }
    }
    // The main file alone: a reopening reads whatever its index and description copy do not yet cover from it.
    if (!m_cRecords.Flush())
    {
        Written(MAIN_FILE, m_cRecords.Error(), m_sPath);
        return false;
    }
    m_qwFlushed.store(m_cRecords.Flushed(), std::memory_order_release);
    m_qwPending = 0;
    return true;
}

void CTraceStream::Release_Buffers()
{
    Give_Back_Meta();
    std::vector<uint64_t>().swap(m_cEntries);
    m_cRecords.Release_Buffer();
    m_cIndexFile.Release_Buffer();
    m_cMetaFile.Release_Buffer();
}

void CTraceStream::Give_Back_Meta()
{
    if (m_bMetaGivenBack || !m_cHeldMeta.empty() || m_cMetaFile.End() != m_cMetaFile.Flushed() ||
        m_cMetaFile.Flushed() != sizeof(StorageFiles::sSideHead) + m_cMeta.size())
    {
        return;
    }
    m_qwMetaSize = m_cMeta.size();
    std::vector<uint8_t>().swap(m_cMeta);
    m_bMetaGivenBack = true;
    Count_Held();
}

void CTraceStream::Take_Back_Meta()
{
    if (!m_bMetaGivenBack)
    {
        return;
    }
    m_bMetaGivenBack = false;
    std::vector<uint8_t> copy(m_qwMetaSize);
    const int folder = m_iFolder >= 0 ? m_iFolder : StreamFolder::Open(m_sPath);
    const int meta = folder >= 0 ? StorageFiles::Open_File(folder, META_FILE) : -1;
    bool read = meta >= 0 && StorageFiles::Read_All(meta, copy.data(), copy.size(), sizeof(StorageFiles::sSideHead));
    for (const int fd : {meta, folder == m_iFolder ? -1 : folder})
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
    if (!read)
    {
        // The main file holds every describing record the copy held, in the same order.
        copy.clear();
        std::string error;
        eScanEnd ended = eScanEnd::eEnd;
        uint64_t stop = 0;
        read = Walk(m_dwHeadSize, m_qwFlushed.load(), error, ended, stop,
                    [&copy](const uint8_t* record, uint32_t length, uint64_t) {
                        if (K3_Record_Subtype(U32(record)) != SUBTYPE_DATA)
                        {
                            copy.insert(copy.end(), record, record + length);
                        }
                        return true;
                    });
        StorageSettings::Report(NAME, m_sPath + ": its copy of the describing records could not be read again" +
                                          (read ? "; they are read from the main file" : ": " + error));
    }
    m_cMeta = std::move(copy);
    // The flusher gives it back again once the stream is quiet.
    m_bHolding.store(true, std::memory_order_relaxed);
    Count_Held();
}

void CTraceStream::Close_Files()
{
    // The main appender's descriptor is the readers' one while the stream is written: it closes once no read uses it.
    m_cRead.Give_Back([this] {
        m_cRecords.Close();
        m_cIndexFile.Close();
        m_cMetaFile.Close();
        if (m_iFolder >= 0)
        {
            close(m_iFolder);
            m_iFolder = -1;
        }
    });
}

bool CTraceStream::Reopen_Files()
{
    const int folder = StreamFolder::Open(m_sPath);
    const int main = folder >= 0 ? StorageFiles::Reopen_File(folder, MAIN_FILE) : -1;
    const int index = main >= 0 ? StorageFiles::Reopen_File(folder, INDEX_FILE) : -1;
    const int meta = index >= 0 ? StorageFiles::Reopen_File(folder, META_FILE) : -1;
    if (meta < 0)
    {
        const int error = errno;
        for (const int fd : {index, main, folder})
        {
            if (fd >= 0)
            {
                close(fd);
            }
        }
        errno = error;
        return false;
    }
    m_iFolder = folder;
    // Every file goes on where the stream's last write-out left it.
    m_cRecords.Attach(main, m_cRecords.Flushed());
    m_cIndexFile.Attach(index, m_cIndexFile.Flushed());
    m_cMetaFile.Attach(meta, m_cMetaFile.Flushed());
    m_cRead.Lend(main);
    return true;
}

template <class Read>
bool CTraceStream::With_Read_Fd(Read read, bool keep)
{
    return m_cRead.With_Fd(read, keep);
}

void CTraceStream::Write_Head()
{
    Put_Head_Counts();
    m_sHead.qwRefused = m_qwRefused.load();
    StorageFiles::Write_All(m_cRecords.Fd(), &m_sHead, sizeof(m_sHead), 0);
}

const uint8_t* CTraceStream::Find_Record(uint64_t index, std::vector<uint8_t>& copy, uint32_t& size)
{
    if (index >= m_cIndex.Count())
    {
        return nullptr;
    }
    const uint64_t offset = m_cIndex[index].Offset();
    const uint64_t written = m_qwFlushed.load(std::memory_order_acquire);
    const uint64_t window_end = StorageFiles::CHeldOrReopenedFile::Window_End(offset);
    if (offset + 4 <= written && offset + 4 <= window_end)
    {
        if (const uint8_t* window = m_cRead.Window(offset))
        {
            const uint8_t* record = window + offset % StorageFiles::CHeldOrReopenedFile::WINDOW;
            size = Record_Size(record);
            if (size && offset + size <= written && offset + size <= window_end)
            {
                return record;
            }
        }
    }
    if (!Read_Record(index, copy))
    {
        return nullptr;
    }
    size = static_cast<uint32_t>(copy.size());
    return copy.data();
}

bool CTraceStream::Read_Record(uint64_t index, std::vector<uint8_t>& record)
{
    if (index >= m_cIndex.Count())
    {
        return false;
    }
    const uint64_t offset = m_cIndex[index].Offset();
    if (record.size() < 256)
    {
        record.resize(256);
    }
    if (offset < m_qwFlushed.load(std::memory_order_acquire))
    {
        // A flush writes whole records, so the whole record is in the file.
        return With_Read_Fd([&](int fd) {
            ssize_t got = 0;
            do
            {
                got = pread(fd, record.data(), 256, static_cast<off_t>(offset));
            } while (got < 0 && errno == EINTR);
            if (got < static_cast<ssize_t>(DATA_MIN))
            {
                return false;
            }
            const uint32_t size = Record_Size(record.data());
            if (!size)
            {
                return false;
            }
            if (size > static_cast<uint64_t>(got))
            {
                record.resize(size);
                if (!StorageFiles::Read_All(fd, record.data() + got, size - static_cast<size_t>(got),
                                            offset + static_cast<uint64_t>(got)))
                {
                    return false;
                }
            }
            record.resize(size);
            return true;
        });
    }
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (offset < m_cRecords.Flushed())
    {
        return With_Read_Fd([&](int fd) {
            const uint32_t size = StorageFiles::Read_All(fd, record.data(), 4, offset) ? Record_Size(record.data()) : 0;
            record.resize(size);
            return size && StorageFiles::Read_All(fd, record.data(), size, offset);
        });
    }
    if (!m_cRecords.Copy_Pending(offset, record.data(), 4))
    {
        return false;
    }
    const uint32_t size = Record_Size(record.data());
    record.resize(size);
    return size && m_cRecords.Copy_Pending(offset, record.data(), size);
}

bool CTraceStream::Fill(const uint8_t* data, uint32_t size, CTxtChannel* decoder, tNames& names, Tz::stTrace* out,
                        unsigned int with_texts)
{
    static char empty[] = "";
    uint16_t id = 0;
    memcpy(&id, data + 4, sizeof(id));
    out->dwLevel = data[6];
    out->wID = id;
    out->bCPU = data[7];
    out->dwThreadID = U32(data + 8);
    out->dwSequence = U32(data + 12);
    out->dwModuleID = 0;
    out->qwTime = 0;
    out->wLine = 0;
    out->pFilePath = empty;
    out->pFileName = empty;
    out->pFunction = empty;
    out->pThreadName = nullptr;
    out->pModuleName = nullptr;
    const bool text = with_texts == 1 && out->pText && out->qwTextSize;
    if (text)
    {
        out->pText[0] = 0;
    }
    CClTextSink::sLog line{};
    if (!decoder || !decoder->Format(data, size, line))
    {
        return false;
    }
    const sTraceDescEx* desc = line.pDescription;
    out->dwModuleID = line.dwModule_ID;
    out->qwTime = line.qwElapsed;
    out->wLine = desc->wLine;
    out->pFilePath = const_cast<char*>(desc->pPath);
    out->pFileName = const_cast<char*>(desc->pFile_Name);
    out->pFunction = const_cast<char*>(desc->pFunction);
    out->pThreadName = const_cast<char*>(Stable_Name(names, line.pThread, line.qwThread_Length));
    out->pModuleName = const_cast<char*>(Stable_Name(names, line.pModule, line.qwModule_Length));
    if (text)
    {
        const uint64_t length = std::min<uint64_t>(line.qwMessage_Length, out->qwTextSize - 1);
        memcpy(out->pText, line.pMessage, length);
        out->pText[length] = 0;
    }
    return true;
}

int32_t CTraceStream::Get_Trace(uint64_t index, Tz::stTrace* out, unsigned int with_texts)
{
    if (!out)
    {
        return Tz::eBadArgument;
    }
    thread_local std::vector<uint8_t> copy;
    if (index >= m_cIndex.Count())
    {
        return Tz::eBadArgument;
    }
    uint32_t size = 0;
    const uint8_t* data = Find_Record(index, copy, size);
    if (!data)
    {
        return Tz::eFailure;
    }
    if (!m_bDecoding.load(std::memory_order_acquire))
    {
        Start_Decoder();
    }
    {
        std::lock_guard<std::mutex> guard(m_cDecode);
        if (Fill(data, size, m_pDecoder, m_cNames, out, with_texts))
        {
            return Tz::eOk;
        }
    }
    if (Recover_Descriptions())
    {
        std::lock_guard<std::mutex> guard(m_cDecode);
        Fill(data, size, m_pDecoder, m_cNames, out, with_texts);
    }
    return Tz::eOk;
}

size_t CTraceStream::Meta_Since(size_t from, std::vector<uint8_t>& out)
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    // A reader that took all of it already needs none of it back.
    if (m_bMetaGivenBack && from >= m_qwMetaSize)
    {
        return m_qwMetaSize;
    }
    Take_Back_Meta();
    if (from < m_cMeta.size())
    {
        out.insert(out.end(), m_cMeta.begin() + static_cast<std::ptrdiff_t>(from), m_cMeta.end());
    }
    return m_cMeta.size();
}

// ---------------------------------------------------------------------------------------------------------------

CTraceStream::CDecoder::CDecoder(std::shared_ptr<CTraceStream> stream) : m_pStream(std::move(stream))
{
}

CTraceStream::CDecoder::~CDecoder()
{
    delete m_pDecoder;
}

void CTraceStream::CDecoder::Refresh()
{
    m_cNew.clear();
    m_qwTaken = m_pStream->Meta_Since(m_qwTaken, m_cNew);
    for (size_t at = 0; m_cNew.size() - at >= 4;)
    {
        // The copy holds whole records only: each was checked when it was stored.
        const uint32_t size = K3_Record_Size(U32(&m_cNew[at]));
        if (size < 4 || size > m_cNew.size() - at)
        {
            break;
        }
        Teach(m_pDecoder, &m_cNew[at], size);
        at += size;
    }
}

int32_t CTraceStream::CDecoder::Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts)
{
    if (!record)
    {
        return Tz::eBadArgument;
    }
    uint32_t size = 0;
    const uint8_t* data = m_pStream->Find_Record(index, m_cCopy, size);
    if (!data)
    {
        return index < m_pStream->Count() ? Tz::eFailure : Tz::eBadArgument;
    }
    if (!Fill(data, size, m_pDecoder, m_cNames, record, with_texts) && m_pStream->Recover_Descriptions())
    {
        Refresh();
        Fill(data, size, m_pDecoder, m_cNames, record, with_texts);
    }
    return Tz::eOk;
}

std::vector<uint8_t> CTraceStream::Meta()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    Take_Back_Meta();
    return m_cMeta;
}

void CTraceStream::Info(Tz::stStreamInfo& info) const
{
    {
        std::lock_guard<std::mutex> guard(m_cWrite);
        info = m_sHead.sInfo;
    }
    StorageFiles::Clear_Head_Counts(info);
    StorageSettings::Apply_Time_Mode(info, m_iTimeMode);
}

uint64_t CTraceStream::Size() const
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bReadOnly)
    {
        return m_qwStaticSize;
    }
    return m_cRecords.End() + m_cIndexFile.End() + m_cMetaFile.End();
}

int32_t CTraceStream::Describe(Tz::stStorageDescription* description) const
{
    StorageSettings::sCounts counts = Described(Count(), m_qwRefused.load());
    if (counts.start != Zelmar::eStart_First)
    {
        counts.first = First_Number();
    }
    return StorageSettings::Describe(description, {"record", "records", "(calls or describing records)"}, counts);
}

uint64_t CTraceStream::First_Number() const
{
    const uint64_t known = m_qwFirstNumber.load(std::memory_order_acquire);
    if (known || !Count())
    {
        return known;
    }
    // Read once from the stored record, and only once it is in the file: until then the number is not told.
    const uint64_t offset = m_cIndex[0].Offset();
    uint8_t head[16] = {};
    static_assert(sizeof(head) <= DATA_MIN, "the number lies within every data record");
    if (offset + sizeof(head) > m_qwFlushed.load(std::memory_order_acquire) ||
        !m_cRead.With_Fd([&](int fd) { return StorageFiles::Read_All(fd, head, sizeof(head), offset); }))
    {
        return 0;
    }
    const uint64_t number = U32(head + 12);
    m_qwFirstNumber.store(number, std::memory_order_release);
    return number;
}

int32_t CTraceStream::Delete()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bDeleted)
    {
        return Tz::eOk;
    }
    int error = 0;
    if (m_bSingle)
    {
        error = unlink(m_sPath.c_str()) == 0 ? 0 : errno;
    }
    else
    {
        // Readers that hold the stream keep reading what it had: a finished stream that gave its descriptors back
        // opens its main file again before the name goes. Its folder's descriptor too is opened again for this.
        With_Read_Fd([](int) { return true; }, true);
        const bool reopen = m_iFolder < 0;
        const int folder = reopen ? StreamFolder::Open(m_sPath) : m_iFolder;
        if (folder < 0)
        {
            error = errno;
        }
        else
        {
            error = unlinkat(folder, MAIN_FILE, 0) == 0 ? 0 : errno;
            unlinkat(folder, INDEX_FILE, 0);
            unlinkat(folder, META_FILE, 0);
            if (reopen)
            {
                close(folder);
            }
            // Only an emptied folder goes: whatever else someone put there stays.
            rmdir(m_sPath.c_str());
        }
    }
    if (error != 0 && error != ENOENT)
    {
        return Tz::eFailure;
    }
    m_bDeleted = true;
    return Tz::eOk;
}

// The telemetry stream's files, counters, samples and time index.
#include "TelemetryStream.h"

#include "StorageSettings.h"
#include "StreamFolder.h"

#include "K3Client.h"
#include "Shared/Text.h"
#include "TxtChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t SUBTYPE_INFO = 0;
constexpr uint32_t SUBTYPE_COUNTER = 1;
constexpr uint32_t SUBTYPE_VALUE = 2;
constexpr uint32_t SUBTYPE_UTC_OFFSET = 6;
constexpr uint32_t INFO_SIZE = 164;
constexpr uint32_t COUNTER_HEAD = 40;
constexpr uint32_t VALUE_SIZE = 24;
constexpr size_t SAMPLE_SIZE = sizeof(Tz::stTelemetrySample);

template <typename T>
T Read(const uint8_t* at)
{
    T value{};
    memcpy(&value, at, sizeof(value));
    return value;
}

// The size of a well-formed telemetry record whose header is at `at`, or 0.
uint32_t Record_Size(const uint8_t* at)
{
    const uint32_t header = Read<uint32_t>(at);
    const uint32_t size = K3_Record_Size(header);
    if (K3_Record_Type(header) != K3_RECORD_TYPE_TELEMETRY || size < 4)
    {
        return 0;
    }
    switch (K3_Record_Subtype(header))
    {
    case SUBTYPE_INFO:
        return size >= INFO_SIZE ? size : 0;
    case SUBTYPE_COUNTER:
        return size >= COUNTER_HEAD + 2 ? size : 0;
    case SUBTYPE_VALUE:
        return size >= VALUE_SIZE ? size : 0;
    case SUBTYPE_UTC_OFFSET:
        return size >= 8 ? size : 0;
    default:
        return size;
    }
}

} // namespace

std::shared_ptr<CTelemetryStream> CTelemetryStream::Create(const std::string& root, const Tz::stStreamInfo& info,
                                                           int32_t time_mode, std::string& error)
{
    std::shared_ptr<CTelemetryStream> stream(new CTelemetryStream());
    stream->m_iTimeMode = time_mode;
    stream->m_iFolder = StreamFolder::Create(root, info, stream->m_sPath, error);
    if (stream->m_iFolder < 0)
    {
        return nullptr;
    }
    const int main = StorageFiles::Create_File(stream->m_iFolder, MAIN_FILE);
    const int samples = main >= 0 ? StorageFiles::Create_File(stream->m_iFolder, SAMPLES_FILE) : -1;
    stream->m_cMain.Attach(main, 0);
    stream->m_cSamplesFile.Attach(samples, 0);

    StorageFiles::sStreamHead& head = stream->m_sHead;
    memcpy(head.pMagic, MAGIC, sizeof(head.pMagic));
    head.dwVersion = StorageFiles::HEAD_VERSION;
    head.dwHeadSize = sizeof(head);
    head.sInfo = info;
    head.sInfo.sType = Tz::GUID_STREAM_TELEMETRY;
    StorageFiles::Clear_Head_Counts(head.sInfo);
    StorageFiles::sSideHead side{};
    memcpy(side.pMagic, SAMPLES_MAGIC, sizeof(side.pMagic));
    side.dwVersion = StorageFiles::HEAD_VERSION;
    if (samples < 0 || !StorageFiles::Write_All(main, &head, sizeof(head), 0) ||
        !StorageFiles::Write_All(samples, &side, sizeof(side), 0))
    {
        error = "cannot write the stream files in \"" + stream->m_sPath + "\": " + StorageFiles::Error_Text(errno);
        unlinkat(stream->m_iFolder, MAIN_FILE, 0);
        unlinkat(stream->m_iFolder, SAMPLES_FILE, 0);
        rmdir(stream->m_sPath.c_str());
        return nullptr;
    }
    stream->m_cMain.Attach(main, sizeof(head));
    stream->m_cSamplesFile.Attach(samples, sizeof(side));
    stream->m_cRead.Set_Path(stream->m_sPath + "/" + SAMPLES_FILE);
    stream->m_cRead.Lend(samples);
    stream->m_qwWritten.store(sizeof(side));
    stream->m_qwLastFlush = Now_Ms();
    stream->m_pName = NAME;
    stream->Count_Held();
    stream->m_bLive.store(true);
    CFlusher::Get().Add(stream);
    return stream;
}

std::shared_ptr<CTelemetryStream> CTelemetryStream::Open(const std::string& path, int32_t time_mode,
                                                         std::string& error, bool& ours)
{
    ours = false;
    struct stat status{};
    if (lstat(path.c_str(), &status) != 0)
    {
        error = "\"" + path + "\": " + StorageFiles::Error_Text(errno);
        return nullptr;
    }
    std::shared_ptr<CTelemetryStream> stream(new CTelemetryStream());
    stream->m_iTimeMode = time_mode;
    stream->m_bReadOnly = true;
    stream->m_bFinished = true;
    if (S_ISDIR(status.st_mode))
    {
        stream->m_sPath = path;
    }
    else if (S_ISREG(status.st_mode))
    {
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name != MAIN_FILE)
        {
            error = "\"" + path + "\" holds no telemetry stream";
            return nullptr;
        }
        stream->m_sPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    stream->m_iFolder = StreamFolder::Open(stream->m_sPath);
    const int main = stream->m_iFolder >= 0 ? StorageFiles::Open_File(stream->m_iFolder, MAIN_FILE) : -1;
    if (main < 0)
    {
        const std::string file = stream->m_sPath + "/" + MAIN_FILE;
        const int why = errno;
        ours = StorageFiles::Unopenable_Stream_File(file, ".k3m", why);
        error = ours ? "\"" + file + "\": " + StorageFiles::Error_Text(why)
                     : "\"" + path + "\" holds no telemetry stream";
        errno = why;
        return nullptr;
    }
    char magic[sizeof(MAGIC)] = {};
    ours = StorageFiles::Read_All(main, magic, sizeof(magic), 0) && memcmp(magic, MAGIC, sizeof(magic)) == 0;
    const bool loaded = StorageFiles::Read_Head(main, MAGIC, stream->m_sHead, error) && stream->Load(main, error);
    const int why = errno;
    close(main);
    if (!loaded)
    {
        error = "\"" + path + "\": " + error;
        errno = why;
        return nullptr;
    }
    // Its samples are mapped: like a finished live stream it holds no descriptor, so that a folder of thousands of
    // stored streams leaves the server its descriptors for new programs.
    stream->m_cRead.Set_Path(stream->m_sPath + "/" + SAMPLES_FILE);
    close(stream->m_iFolder);
    stream->m_iFolder = -1;
    return stream;
}

CTelemetryStream::~CTelemetryStream()
{
    if (m_pMap)
    {
        munmap(m_pMap, m_qwMapSize);
    }
    if (m_iFolder >= 0)
    {
        close(m_iFolder);
    }
}

bool CTelemetryStream::Load(int fd, std::string& error)
{
    Load_Head_Counts();
    m_qwRefused.store(m_sHead.qwRefused);
    const uint64_t size = StorageFiles::File_Size(fd);
    m_qwStaticSize = size;
    std::vector<uint8_t> bytes(size - m_sHead.dwHeadSize);
    if (!StorageFiles::Read_All(fd, bytes.data(), bytes.size(), m_sHead.dwHeadSize))
    {
        error = "read failed";
        return false;
    }
    // How the describing records end: at the file's end, at a last record cut off, or at one that cannot be read.
    bool partial = false;
    bool damaged = false;
    size_t at = 0;
    while (at + 4 <= bytes.size())
    {
        const uint32_t length = Record_Size(&bytes[at]);
        if (!length || length > bytes.size() - at)
        {
            if (length)
            {
                partial = true;   // the last record was never completely written
                break;
            }
            StorageSettings::Report(NAME, m_sPath + ": damaged record at offset " +
                                              std::to_string(at + m_sHead.dwHeadSize) + "; what follows is not shown");
            damaged = true;
            break;
        }
        Take_Meta(&bytes[at], length);
        at += length;
    }
    partial = partial || (!damaged && at < bytes.size());

    const int samples = StorageFiles::Open_File(m_iFolder, SAMPLES_FILE);
    if (samples < 0 || !StorageFiles::Read_Side_Head(samples, SAMPLES_MAGIC, error))
    {
        const int why = samples < 0 ? errno : 0;
        if (samples >= 0)
        {
            close(samples);
        }
        error = why == EMFILE || why == ENFILE ? "the samples file: " + StorageFiles::Error_Text(why)
                                               : "the samples file is missing or of another kind";
        errno = why;
        return false;
    }
    const uint64_t file = StorageFiles::File_Size(samples);
    m_qwStaticSize += file;
    // A sample cut off by a crash is not counted.
    m_qwMapped = (file - sizeof(StorageFiles::sSideHead)) / SAMPLE_SIZE;
    if (m_qwMapped)
    {
        m_qwMapSize = static_cast<size_t>(sizeof(StorageFiles::sSideHead) + m_qwMapped * SAMPLE_SIZE);
        void* map = mmap(nullptr, m_qwMapSize, PROT_READ, MAP_SHARED, samples, 0);
        if (map == MAP_FAILED)
        {
            close(samples);
            error = "cannot map the samples: " + StorageFiles::Error_Text(errno);
            m_qwMapped = 0;
            return false;
        }
        m_pMap = map;
        m_pMapped = reinterpret_cast<const Tz::stTelemetrySample*>(static_cast<const uint8_t*>(map) +
                                                                  sizeof(StorageFiles::sSideHead));
    }
    close(samples);
    // Only samples of described counters are shown: those of a counter whose description the main file lost (or
    // never held) are passed over, and readers count the samples shown. Where some are, every TIME_BLOCK-th sample
    // shown is found through its place in the file.
    for (uint64_t i = 0; i < m_qwMapped; ++i)
    {
        if (!m_cCounters.Find(m_pMapped[i].wID))
        {
            continue;
        }
        if (m_qwReadable % TIME_BLOCK == 0 && !m_cShownAt.Push(i))
        {
            error = "out of memory";
            return false;
        }
        Take_Sample(m_pMapped[i], ++m_qwReadable);
    }
    if (m_qwReadable == m_qwMapped)
    {
        m_cShownAt.Reset();
    }
    Check_Files(partial, damaged, (file - sizeof(StorageFiles::sSideHead)) % SAMPLE_SIZE != 0);
    return true;
}

void CTelemetryStream::Check_Files(bool partial, bool damaged, bool cut_sample)
{
    // A counter's description reaches the main file before any of its samples reach theirs: samples of a counter
    // the main file does not describe tell a main file that lost its end (or a damaged one), and cannot be shown.
    if (m_qwReadable < m_qwMapped)
    {
        m_dwShortage = damaged ? StorageSettings::eDamaged : StorageSettings::eCut_Short;
        m_qwExpected = m_qwMapped;
    }
    else if (damaged)
    {
        m_dwShortage = StorageSettings::eDamaged;
    }
    else if ((partial || cut_sample) && m_sHead.dwFinished == 1)
    {
        // A cut-off last record is what a write the server's end interrupted leaves; a stream that ended cleanly
        // wrote all it had, so there it is a file cut short.
        m_dwShortage = StorageSettings::eCut_Short;
    }
    if (m_dwShortage != StorageSettings::eWhole)
    {
        StorageSettings::Report_Shortage(NAME, m_sPath, m_dwShortage, m_qwReadable, m_qwExpected, "samples");
    }
}

void CTelemetryStream::Count_Held()
{
    m_qwHeld.store(sizeof(*this) + m_sPath.capacity() + m_cCounters.Bytes() + m_cNames.Bytes() +
                       m_cHeldMeta.capacity(),
                   std::memory_order_relaxed);
}

const char* CTelemetryStream::CNames::Add(const char* text, size_t length)
{
    constexpr size_t FIRST = 64;
    constexpr size_t LARGEST = 4096;
    if (m_size - m_used < length + 1)
    {
        const size_t size = std::max(length + 1, std::min(LARGEST, m_size ? 2 * m_size : FIRST));
        std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
        if (!block)
        {
            return nullptr;
        }
        m_blocks.push_back(std::move(block));
        m_bytes += size;
        m_size = size;
        m_used = 0;
    }
    char* kept = m_blocks.back().get() + m_used;
    memcpy(kept, text, length);
    kept[length] = '\0';
    m_used += length + 1;
    return kept;
}

bool CTelemetryStream::Take_Meta(const uint8_t* record, uint32_t size)
{
    switch (K3_Record_Subtype(Read<uint32_t>(record)))
    {
    case SUBTYPE_INFO:
        if (!m_bStarted)
        {
            const uint64_t start = (static_cast<uint64_t>(Read<uint32_t>(record + 4)) << 32) |
                                   Read<uint32_t>(record + 8);
            m_qwStartTimer = Read<uint64_t>(record + 12);
            m_qwFrequency = Read<uint64_t>(record + 20);
            m_bStarted = true;
            // Sample times count from the channel's own start: the stream starts there too.
            m_sHead.sInfo.sStreamTime = StorageSettings::Time(start);
        }
        return true;
    case SUBTYPE_UTC_OFFSET:
        m_sHead.sInfo.iTimeZone = Read<int32_t>(record + 4);
        return true;
    case SUBTYPE_COUNTER:
    {
        const uint16_t id = Read<uint16_t>(record + 4);
        if (m_cCounters.Find(id))
        {
            return true;   // sent again after a reconnection: the first description stays
        }
        const uint32_t units = (size - COUNTER_HEAD) / 2;
        std::vector<uint16_t> name(units + 1, 0);
        memcpy(name.data(), record + COUNTER_HEAD, units * 2);
        std::vector<char> text(units * 3 + 1, 0);
        Convert_UTF16_To_UTF8(name.data(), text.data(), static_cast<uint32_t>(text.size()));
        const char* kept = m_cNames.Add(text.data(), strlen(text.data()));
        sCounter* counter = kept ? m_cCounters.Get(id) : nullptr;
        if (!counter)
        {
            return false;
        }
        counter->pName = kept;
        counter->dbMin = Read<double>(record + 8);
        counter->dbAlarmMin = Read<double>(record + 16);
        counter->dbMax = Read<double>(record + 24);
        counter->dbAlarmMax = Read<double>(record + 32);
        return true;
    }
    default:
        return true;
    }
}

void CTelemetryStream::Take_Sample(const Tz::stTelemetrySample& sample, uint64_t number)
{
    if (sCounter* counter = m_cCounters.Find(sample.wID))
    {
        const double value = sample.dbValue;
        if (!counter->qwSamples)
        {
            counter->dbLow = value;
            counter->dbHigh = value;
        }
        counter->dbLow = std::min(counter->dbLow, value);
        counter->dbHigh = std::max(counter->dbHigh, value);
        counter->dbSum += value;
        ++counter->qwSamples;
    }

    const uint64_t time = sample.qwTime;
    m_qwRunningMax = std::max(m_qwRunningMax, time);
    m_qwMaxTime.store(m_qwRunningMax, std::memory_order_release);
    if (number % TIME_BLOCK == 0)
    {
        m_cBlockMax.Push(m_qwRunningMax);
    }
}

int32_t CTelemetryStream::Write(const void* data, uint32_t size)
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bFinished)
    {
        return Tz::eNotReady;
    }
    const auto* record = static_cast<const uint8_t*>(data);
    if (!record || size < 4 || m_bDeleted || Record_Size(record) != size)
    {
        m_qwRefused.fetch_add(1);
        return Tz::eFailure;
    }
    if (K3_Record_Subtype(Read<uint32_t>(record)) == SUBTYPE_VALUE)
    {
        if (!m_bStarted)
        {
            m_qwRefused.fetch_add(1);   // no clock to count its time from
            return Tz::eFailure;
        }
        Tz::stTelemetrySample sample{};
        sample.wID = Read<uint16_t>(record + 4);
        sample.qwTime = CTxtChannel::Elapsed(Read<uint64_t>(record + 8), m_qwStartTimer, m_qwFrequency);
        sample.dbValue = Read<double>(record + 16);
        if (!Make_Room(m_cSamplesFile, sizeof(sample)))
        {
            return Tz::eFailure;
        }
        m_cSamplesFile.Append(&sample, sizeof(sample));
        // Making room may have written the buffer out; the sample itself is reachable from now on.
        m_qwWritten.store(m_cSamplesFile.Flushed(), std::memory_order_release);
        const uint64_t number = m_qwCount.load(std::memory_order_relaxed) + 1;
        m_qwCount.store(number, std::memory_order_release);
        Take_Sample(sample, number);
        ++m_qwPending;
    }
    else if (Main_Room(size))
    {
        m_cMain.Append(record, size);
        Take_Meta(record, size);
    }
    else
    {
        // The disk refuses the write-out that would make room: a describing record waits for it (its counter is
        // known at once), so that no sample stored later lacks its counter's description.
        Take_Meta(record, size);
        m_cHeldMeta.insert(m_cHeldMeta.end(), record, record + size);
    }
    const uint64_t now = Now_Ms();
    Took_Record(now);
    if (now - m_qwLastFlush >= FLUSH_PERIOD_MS)
    {
        Flush_All();
    }
    Count_Held();
    return Tz::eOk;
}

bool CTelemetryStream::Main_Room(size_t size)
{
    auto fits = [&] { return Move_Held() && m_cMain.Has_Room(size); };
    if (fits())
    {
        return true;
    }
    if (May_Retry())
    {
        Flush_All();
    }
    return fits();
}

bool CTelemetryStream::Move_Held()
{
    size_t at = 0;
    while (at < m_cHeldMeta.size())
    {
        const uint32_t length = Record_Size(m_cHeldMeta.data() + at);
        if (!m_cMain.Has_Room(length))
        {
            break;
        }
        m_cMain.Append(m_cHeldMeta.data() + at, length);
        at += length;
    }
    m_cHeldMeta.erase(m_cHeldMeta.begin(), m_cHeldMeta.begin() + static_cast<std::ptrdiff_t>(at));
    return m_cHeldMeta.empty();
}

bool CTelemetryStream::Flush_Main()
{
    Move_Held();
    bool main = m_cMain.Flush();
    // The write-out made room for what still waited.
    if (main && !Move_Held())
    {
        main = false;
    }
    return main && m_cMain.Flush();
}

bool CTelemetryStream::Make_Room(StorageFiles::CAppender& file, size_t size)
{
    if (file.Has_Room(size))
    {
        return true;
    }
    // The buffer must go out first, and a disk that refuses it loses this record.
    if (May_Retry())
    {
        Flush_All();
    }
    if (file.Has_Room(size))
    {
        return true;
    }
    Lose_Record();
    return false;
}

void CTelemetryStream::Flush_All()
{
    if (m_bDeleted || m_bReadOnly)
    {
        return;
    }
    int reopen = 0;
    const bool files = Files_Back(reopen);
    // Counters before their samples: a sample on disk always has its counter's description there too.
    const bool main = files && Flush_Main();
    const bool samples = main && m_cSamplesFile.Flush();
    m_qwWritten.store(m_cSamplesFile.Flushed(), std::memory_order_release);
    if (main && samples)
    {
        m_qwPending = 0;
    }
    else if (m_bFinished)
    {
        // The last write-out failed: what waits in the buffers never reaches the files.
        uint64_t held = 0;
        for (size_t at = 0; at < m_cHeldMeta.size(); at += Record_Size(m_cHeldMeta.data() + at))
        {
            held++;
        }
        Lose_Pending(m_qwPending + held);
        m_qwPending = 0;
        std::vector<uint8_t>().swap(m_cHeldMeta);
    }
    if (!files)
    {
        Written(MAIN_FILE, reopen, m_sPath);
        return;
    }
    Put_Head_Counts();
    m_sHead.qwRefused = m_qwRefused.load();
    StorageFiles::Write_All(m_cMain.Fd(), &m_sHead, sizeof(m_sHead), 0);
    const StorageFiles::CAppender* failed = !main ? &m_cMain : !samples ? &m_cSamplesFile : nullptr;
    Written(!main ? MAIN_FILE : !samples ? SAMPLES_FILE : nullptr, failed ? failed->Error() : 0, m_sPath);
}

bool CTelemetryStream::Write_Out_Records()
{
    int reopen = 0;
    if (!Files_Back(reopen))
    {
        Written(MAIN_FILE, reopen, m_sPath);
        return false;
    }
    // After the disk refused writes every file goes out with the head, so that the stream takes samples as it did
    // before once all of it is there.
    if (m_bWriteFailing)
    {
        Flush_All();
        return !m_bWriteFailing;
    }
    // Counters before their samples, as in every write-out.
    const bool main = Flush_Main();
    const bool samples = main && m_cSamplesFile.Flush();
    m_qwWritten.store(m_cSamplesFile.Flushed(), std::memory_order_release);
    if (!main || !samples)
    {
        Written(!main ? MAIN_FILE : SAMPLES_FILE, !main ? m_cMain.Error() : m_cSamplesFile.Error(), m_sPath);
        return false;
    }
    m_qwPending = 0;
    return true;
}

void CTelemetryStream::Release_Buffers()
{
    m_cMain.Release_Buffer();
    m_cSamplesFile.Release_Buffer();
}

void CTelemetryStream::Close_Files()
{
    // The samples appender's descriptor is the readers' one while the stream is written: it closes once no read
    // uses it.
    m_cRead.Give_Back([this] {
        m_cMain.Close();
        m_cSamplesFile.Close();
        if (m_iFolder >= 0)
        {
            close(m_iFolder);
            m_iFolder = -1;
        }
    });
}

bool CTelemetryStream::Reopen_Files()
{
    const int folder = StreamFolder::Open(m_sPath);
    const int main = folder >= 0 ? StorageFiles::Reopen_File(folder, MAIN_FILE) : -1;
    const int samples = main >= 0 ? StorageFiles::Reopen_File(folder, SAMPLES_FILE) : -1;
    if (samples < 0)
    {
        const int error = errno;
        for (const int fd : {main, folder})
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
    // Both files go on where the stream's last write-out left them.
    m_cMain.Attach(main, m_cMain.Flushed());
    m_cSamplesFile.Attach(samples, m_cSamplesFile.Flushed());
    m_cRead.Lend(samples);
    return true;
}

template <class Read>
bool CTelemetryStream::With_Samples_Fd(Read read, bool keep) const
{
    return m_cRead.With_Fd(read, keep);
}

bool CTelemetryStream::Copy_Written(uint64_t offset, uint8_t* data, uint64_t size) const
{
    while (size)
    {
        constexpr uint64_t WINDOW = StorageFiles::CHeldOrReopenedFile::WINDOW;
        const uint64_t inside = offset % WINDOW;
        const uint64_t part = std::min(size, WINDOW - inside);
        const uint8_t* window = m_cRead.Window(offset);
        if (window)
        {
            memcpy(data, window + inside, part);
        }
        else if (!With_Samples_Fd([&](int fd) { return StorageFiles::Read_All(fd, data, part, offset); }))
        {
            return false;
        }
        data += part;
        offset += part;
        size -= part;
    }
    return true;
}

int32_t CTelemetryStream::Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity,
                                      uint32_t* count) const
{
    if (!samples || !count)
    {
        return Tz::eBadArgument;
    }
    const uint64_t total = Count();
    const uint64_t wanted = first < total ? std::min<uint64_t>(capacity, total - first) : 0;
    *count = static_cast<uint32_t>(wanted);
    if (m_pMapped && !m_cShownAt.Count())
    {
        memcpy(samples, m_pMapped + first, wanted * SAMPLE_SIZE);
        return Tz::eOk;
    }
    if (m_pMapped)
    {
        // From the place of the shown sample that starts its block, past the samples not shown.
        uint64_t shown = first - first % TIME_BLOCK;
        uint64_t copied = 0;
        for (uint64_t at = m_cShownAt[first / TIME_BLOCK]; copied < wanted && at < m_qwMapped; ++at)
        {
            if (m_cCounters.Find(m_pMapped[at].wID) && shown++ >= first)
            {
                samples[copied++] = m_pMapped[at];
            }
        }
        return Tz::eOk;
    }
    auto* to = reinterpret_cast<uint8_t*>(samples);
    uint64_t offset = sizeof(StorageFiles::sSideHead) + first * SAMPLE_SIZE;
    uint64_t bytes = wanted * SAMPLE_SIZE;
    const uint64_t written = m_qwWritten.load(std::memory_order_acquire);
    if (bytes && offset < written)
    {
        const uint64_t part = std::min(bytes, written - offset);
        if (!Copy_Written(offset, to, part))
        {
            *count = 0;
            return Tz::eFailure;
        }
        to += part;
        offset += part;
        bytes -= part;
    }
    if (bytes)
    {
        // The newest samples may still wait in the writer's buffer, or have left it since the look above.
        std::lock_guard<std::mutex> guard(m_cWrite);
        const uint64_t flushed = m_cSamplesFile.Flushed();
        const uint64_t part = offset < flushed ? std::min(bytes, flushed - offset) : 0;
        if ((part && !Copy_Written(offset, to, part)) ||
            (bytes > part && !m_cSamplesFile.Copy_Pending(offset + part, to + part, bytes - part)))
        {
            *count = 0;
            return Tz::eFailure;
        }
    }
    return Tz::eOk;
}

int32_t CTelemetryStream::Get_Nearest_Index(uint64_t time, uint64_t* index) const
{
    if (!index)
    {
        return Tz::eBadArgument;
    }
    // Blocks first: every sample counted by a block is in the count read after it.
    const uint64_t blocks = m_cBlockMax.Count();
    const uint64_t total = Count();
    if (!total)
    {
        return Tz::eBadArgument;
    }
    // The first block whose latest time reaches the wanted one holds the first sample at or after it.
    uint64_t low = 0;
    uint64_t high = blocks;
    while (low < high)
    {
        const uint64_t middle = low + (high - low) / 2;
        if (m_cBlockMax[middle] >= time)
        {
            high = middle;
        }
        else
        {
            low = middle + 1;
        }
    }
    // Read in small runs: the answer is usually early in its block.
    constexpr uint32_t RUN = 32;
    Tz::stTelemetrySample run[RUN];
    for (uint64_t at = low * TIME_BLOCK; at < total;)
    {
        uint32_t got = 0;
        if (Get_Samples(at, run, static_cast<uint32_t>(std::min<uint64_t>(RUN, total - at)), &got) != Tz::eOk ||
            !got)
        {
            return Tz::eFailure;
        }
        for (uint32_t i = 0; i < got; ++i, ++at)
        {
            const uint64_t sample_time = run[i].qwTime;
            if (sample_time >= time)
            {
                // Every sample before it is earlier than the wanted time.
                *index = sample_time == time || at == 0 ? at : at - 1;
                return Tz::eOk;
            }
        }
    }
    *index = total - 1;
    return Tz::eOk;
}

uint32_t CTelemetryStream::Counters_Count() const
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    return m_cCounters.Count();
}

bool CTelemetryStream::Counter_At(uint32_t position, uint16_t& id) const
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    return m_cCounters.Id_At(position, id);
}

int32_t CTelemetryStream::Get_Counter(uint16_t id, Tz::stTelemetryCounter* out, uint32_t flags) const
{
    if (!out)
    {
        return Tz::eBadArgument;
    }
    std::lock_guard<std::mutex> guard(m_cWrite);
    const sCounter* described = m_cCounters.Find(id);
    if (!described)
    {
        return Tz::eBadArgument;
    }
    const sCounter& counter = *described;
    if (flags & 1u)
    {
        out->dbRangeMin = counter.dbMin;
        out->dbAlarmMin = counter.dbAlarmMin;
        out->dbRangeMax = counter.dbMax;
        out->dbAlarmMax = counter.dbAlarmMax;
        // The name never changes once described, so the pointer stays valid while the stream lives.
        out->pName = const_cast<char*>(counter.pName);
    }
    if (flags & 2u)
    {
        out->dbMin = counter.dbLow;
        out->dbMax = counter.dbHigh;
        out->dbAvg = counter.qwSamples ? counter.dbSum / static_cast<double>(counter.qwSamples) : 0.0;
        out->qwSamples = counter.qwSamples;
    }
    return Tz::eOk;
}

void CTelemetryStream::Info(Tz::stStreamInfo& info) const
{
    {
        std::lock_guard<std::mutex> guard(m_cWrite);
        info = m_sHead.sInfo;
    }
    StorageFiles::Clear_Head_Counts(info);
    StorageSettings::Apply_Time_Mode(info, m_iTimeMode);
}

uint64_t CTelemetryStream::Size() const
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    return m_bReadOnly ? m_qwStaticSize : m_cMain.End() + m_cSamplesFile.End();
}

int32_t CTelemetryStream::Describe(Tz::stStorageDescription* description) const
{
    const StorageSettings::sCounts counts = Described(Count(), m_qwRefused.load());
    return StorageSettings::Describe(description, {"sample", "samples"}, counts);
}

int32_t CTelemetryStream::Delete()
{
    std::lock_guard<std::mutex> guard(m_cWrite);
    if (m_bDeleted)
    {
        return Tz::eOk;
    }
    // Readers that hold the stream keep reading what it had: a finished stream that gave its descriptors back opens
    // its samples file again before the name goes.
    With_Samples_Fd([](int) { return true; }, true);
    // Its folder's descriptor too is opened again for this.
    const bool reopen = m_iFolder < 0;
    const int folder = reopen ? StreamFolder::Open(m_sPath) : m_iFolder;
    const int error = folder < 0 ? errno : unlinkat(folder, MAIN_FILE, 0) == 0 ? 0 : errno;
    if (error != 0 && error != ENOENT)
    {
        if (reopen && folder >= 0)
        {
            close(folder);
        }
        return Tz::eFailure;
    }
    if (folder >= 0)
    {
        unlinkat(folder, SAMPLES_FILE, 0);
        if (reopen)
        {
            close(folder);
        }
        rmdir(m_sPath.c_str());
    }
    m_bDeleted = true;
    return Tz::eOk;
}

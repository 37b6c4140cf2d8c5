// Binary file sink (see ClFile.h).
#include "ClFile.h"

#include "Shared/File.h"
#include "Shared/Clock.h"
#include "Shared/FSys.h"
#include "Shared/Proc.h"
#include "Shared/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <new>
#include <strings.h>
#include <utility>

#define K3_FILE_LOG(level, ...) K3_JOURNAL(m_pJournal, level, __VA_ARGS__)

namespace {

enum eWriter_Slot : uint32_t
{
    eSlot_Exit  = 0,
    eSlot_Data  = 1,
    eSlot_Flush = 2
};

constexpr uint32_t kIdle_Wait_Ms = 10;
constexpr uint32_t kIdle_Write_Ms = 15000;
// Filled buffers the writer hands to the system in one call, at most, and at most a quarter of the pool so the
// merger always has buffers to fill meanwhile. A buffer is rarely a whole number of pages (frames go whole into
// it), so each write would end, and the next begin, inside a page, which costs the system about half as much again
// per byte; a few buffers a call pay that once.
constexpr uint32_t kWrite_Gather = 4;
constexpr uint32_t kWindow_Wait_Ms = 2000;
constexpr uint32_t kFolder_Capacity = 4096;
constexpr time_t kJoin_Wait_S = 10;
// A folder where this many names in a row are taken is not going to free one.
constexpr uint32_t kMost_Name_Tries = 1000000;

uint32_t Local_Seconds_Of_Day()
{
    time_t now = time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
    {
        return 0;
    }
    return K3File::Seconds_Of_Day(local);
}

uint32_t Saturate32(uint64_t value)
{
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// True when the frame opens with a channel's info record (subtype 0), the first record of every stream description:
// a channel sends it first after construction and after each reset it is told of.
bool Opens_With_Description(const sK3C_Data_Chunk* chunks, uint32_t count)
{
    uint8_t head[4];
    uint32_t have = 0;
    for (uint32_t i = 0; i < count && have < sizeof(head); ++i)
    {
        const uint8_t* data = static_cast<const uint8_t*>(chunks[i].pData);
        for (uint32_t j = 0; j < chunks[i].uSize && have < sizeof(head); ++j)
        {
            head[have++] = data[j];
        }
    }
    if (have < sizeof(head))
    {
        return false;
    }
    uint32_t header = 0;
    std::memcpy(&header, head, sizeof(header));
    return K3_Record_Subtype(header) == 0 &&
           (K3_Record_Type(header) == K3_RECORD_TYPE_TRACE || K3_Record_Type(header) == K3_RECORD_TYPE_TELEMETRY);
}

uint64_t File_Size(const char* path)
{
    struct stat info;
    if (!path || lstat(path, &info) != 0 || !S_ISREG(info.st_mode))
    {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

}  // namespace

std::atomic<CClFile::tSync> CClFile::s_pSync{&fsync};
std::atomic<void (*)()> CClFile::s_pBefore_Write{nullptr};

CClFile::CClFile(char** arguments, int32_t count)
    : CClient(eFile, arguments, count)
{
    Init_Steps(this, {&CClFile::Init_Base, &CClFile::Init_Pool, &CClFile::Init_File, &CClFile::Init_Syncer,
                      &CClFile::Init_Thread});
}

CClFile::~CClFile()
{
    Uninit_Crash_Handler();
    Close();
    // A writer that outlived Close's bounded wait still uses the buffers: wait for it before they go.
    if (m_bThread_Running && !pthread_equal(m_hThread, pthread_self()) && pthread_join(m_hThread, nullptr) == 0)
    {
        m_bThread_Running = 0;
    }
    if (m_bSync_Running && !pthread_equal(m_hSyncer, pthread_self()))
    {
        {
            std::lock_guard<std::mutex> guard(m_cSync_Mutex);
            m_bSync_Stop = true;
        }
        m_cSync_Wake.notify_one();
        if (pthread_join(m_hSyncer, nullptr) == 0)
        {
            m_bSync_Running = false;
        }
    }
    delete m_pRings;
    m_pRings = nullptr;
    m_cFree.Clear(0);
    m_cReady.Clear(0);
    m_cRolled.Clear(0);
    m_pCurrent = nullptr;
    m_pOld = nullptr;
    for (sBuffer& buffer : m_cPool)
    {
        delete[] buffer.pData;
        buffer.pData = nullptr;
    }
    m_cFiles.Clear(1);
    Unshare();
    if (m_iFile >= 0)
    {
        close(m_iFile);
        m_iFile = -1;
    }
}

uint32_t CClFile::Init_Base()
{
    K3File::sHeader header;
    std::memset(&header, 0, sizeof(header));
    header.magic = K3File::kMagic;
    header.processId = static_cast<uint32_t>(getpid());
    uint32_t high = 0;
    uint32_t low = 0;
    if (CProc::Get_Process_Time(&high, &low))
    {
        header.startTimeHigh = high;
        header.startTimeLow = low;
    }

    const char* name = Get_Argument("/K3.Name=");
    char program[512];
    if (!name)
    {
        K3_Program_Name(program, sizeof(program));
        name = program;
    }
    Convert_UTF8_To_UTF16(name, header.processName, K3File::kNameUnits);

    char host[256];
    if (gethostname(host, sizeof(host)) == 0)
    {
        host[sizeof(host) - 1] = 0;
    }
    else
    {
        std::strcpy(host, "Unknown:Error");
    }
    Convert_UTF8_To_UTF16(host, header.hostName, K3File::kNameUnits);

    std::memcpy(m_pHeader, &header, sizeof(header));
    return 0;
}

uint32_t CClFile::Init_Pool()
{
    K3File::sPoolSize pool{};
    if (!K3File::Size_Pool(Get_Argument("/K3.Pool="), &pool))
    {
        K3_FILE_LOG(IJournal::eError, "Pool size is not correct = %s", Get_Argument("/K3.Pool="));
        K3_Set_Last_Error(K3_ERROR_POOL_SIZE);
        return K3_RESULT_NO_SLOT;
    }
    try
    {
        m_cPool.assign(pool.bufferCount, sBuffer{nullptr, 0});
    }
    catch (const std::bad_alloc&)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return K3_RESULT_NO_SLOT;
    }
    // A buffer without memory is never handed out: the whole pool is there, or the sink does not start.
    for (sBuffer& buffer : m_cPool)
    {
        buffer.pData = new (std::nothrow) uint8_t[pool.bufferSize];
        if (buffer.pData)
        {
            // Touched now, so the pool's pages are really there and the merger's first pass through the pool does
            // not stop at each of them while the callers fill their rings.
            memset(buffer.pData, 0, pool.bufferSize);
        }
        if (!buffer.pData || !m_cFree.Add_After(nullptr, &buffer))
        {
            K3_FILE_LOG(IJournal::eError, "Pool: Memory fragment allocation failed");
            K3_Set_Last_Error(K3_ERROR_MEMORY);
            return K3_RESULT_NO_SLOT;
        }
    }
    m_uBuffer_Size = pool.bufferSize;
    m_uBuffer_Count = pool.bufferCount;
    // Every list a buffer can move to gets its cells now, so moving buffers later never allocates or fails.
    CBuffers* lists[] = {&m_cReady, &m_cRolled};
    for (CBuffers* list : lists)
    {
        for (sBuffer& buffer : m_cPool)
        {
            if (!list->Add_After(nullptr, &buffer))
            {
                list->Clear(0);
                K3_Set_Last_Error(K3_ERROR_MEMORY);
                return K3_RESULT_NO_SLOT;
            }
        }
        list->Clear(0);
    }

    // The first file begins with the header.
    m_pCurrent = Take_Free();
    Place_Header(m_pCurrent);
    return 0;
}

uint32_t CClFile::Init_File()
{
    m_cFolder.Reserve(kFolder_Capacity);
    m_uFiles_Max = K3File::File_Count_Limit(Get_Argument("/K3.Files="));
    m_qwSize_Max = K3File::Total_Size_Limit(Get_Argument("/K3.FSize="));

    const char* folder = Get_Argument("/K3.Dir=");
    if (folder)
    {
        m_cFolder.Set(folder);
    }
    else
    {
        char path[kFolder_Capacity];
        if (!CProc::Get_Process_Path(path, static_cast<int32_t>(sizeof(path))))
        {
            std::strcpy(path, "./");
        }
        m_cFolder.Set(path);
        m_cFolder.Append(1, "/K3logs/");
    }

    const char* text = m_cFolder.Get() ? m_cFolder.Get() : "";
    if (!CFSYS::Directory_Create(text))
    {
        K3_FILE_LOG(IJournal::eError, "Can't create directory: %s", text);
        K3_Set_Last_Error(K3_ERROR_LOG_FOLDER);
        return 5;
    }

    if (m_uFiles_Max || m_qwSize_Max)
    {
        List_Own_Files();
    }

    uint32_t result = Create_File();
    if (result != 0)
    {
        K3_Set_Last_Error(K3_ERROR_LOG_FILE);
        K3_FILE_LOG(IJournal::eError, "File creation failed {%s}", text);
        return result;
    }

    const char* roll = Get_Argument("/K3.Roll=");
    if (roll)
    {
        K3File::sRollRule rule;
        K3File::eRollParse parsed = K3File::Parse_Roll(roll, &rule);
        int shown = static_cast<int>(K3File::Roll_Shown_Length(roll));
        if (parsed == K3File::eRollParse_Refused)
        {
            K3_FILE_LOG(IJournal::eError, "Rolling value is not correct = %.*s", shown, roll);
        }
        else if (parsed == K3File::eRollParse_Cut)
        {
            K3_FILE_LOG(IJournal::eError, "Rolling value is more than 1000 hours, cutting");
        }
        m_uRoll_Mode = rule.mode;
        m_qwRoll_Value = rule.value;
        m_cRoll_Times = rule.times;
    }
    return 0;
}

uint32_t CClFile::Init_Thread()
{
    if (!m_cEvent.Init(3, 0, 2, 0))
    {
        K3_FILE_LOG(IJournal::eError, "Exit event wasn't created !");
        K3_Set_Last_Error(K3_ERROR_THREAD);
        return K3_RESULT_NO_SLOT;
    }
    if (pthread_create(&m_hThread, nullptr, &CClFile::Static_Routine, this) != 0)
    {
        K3_FILE_LOG(IJournal::eError, "Communication thread wasn't created !");
        K3_Set_Last_Error(K3_ERROR_THREAD);
        return K3_RESULT_NO_SLOT;
    }
    m_bThread_Running = 1;
    // Each calling thread gets a ring of a quarter of the pool, and moves on to one of the pool's size if it fills
    // while the merger is behind: a thread's burst waits there while the pool's buffers go to the disk.
    const uint32_t pool = m_uBuffer_Size * m_uBuffer_Count;
    m_pRings = new (std::nothrow) CThread_Rings(this, pool / 4, pool, false);
    if (m_pRings)
    {
        // Threads that start together each find a ring ready: as many as a program starts workers on a machine of
        // eight cores (four left every other thread of eight to map its ring and take a page fault every 4 KiB).
        m_pRings->Set_Spares(8);
    }
    if (m_pRings && !m_pRings->Start())
    {
        delete m_pRings;
        m_pRings = nullptr;
    }
    // Without rings the channels hand their records over through Sent.
    return 0;
}

void CClFile::Begin_Batch()
{
    m_bBatch_Handed = false;
}

void CClFile::End_Batch()
{
    bool handed = false;
    {
        CLock guard(&m_cStatus_Lock);
        // The current buffer is everyone's again: a roll, a flush or an idle write may take it now.
        m_bWindow_Out = 0;
        handed = m_bBatch_Handed;
        m_bBatch_Handed = false;
    }
    if (handed)
    {
        m_cEvent.Set(eSlot_Data);
    }
}

bool CClFile::Wait_Window_In()
{
    // Under the status lock, taken once. The merger gives the buffer back at the end of its batch, a few thousand
    // records at most; a merger that never does (stopped in a crash) is waited for no longer than this.
    // Meanwhile the merger is given no new window (it stores through Store, under the lock), or a busy merger
    // would take the buffer again each time before this thread gets the lock.
    m_bWindow_Wanted = 1;
    const uint32_t start = GetTickCount();
    while (m_bWindow_Out)
    {
        if (GetTickCount() - start > kWindow_Wait_Ms)
        {
            m_bWindow_Wanted = 0;
            return false;
        }
        m_cStatus_Lock.Unlock();
        sched_yield();
        m_cStatus_Lock.Lock();
    }
    m_bWindow_Wanted = 0;
    return true;
}

bool CClFile::Has_Room(bool old, uint32_t frame) const
{
    const sBuffer* buffer = old ? m_pOld : m_pCurrent;
    uint64_t room = static_cast<uint64_t>(const_cast<CBuffers&>(m_cFree).Get_Count()) * m_uBuffer_Size;
    if (buffer)
    {
        room += m_uBuffer_Size - buffer->qwUsed;
    }
    return frame <= room;
}

CThread_Rings::ISink::eStore CClFile::Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count,
                                            uint32_t total, bool data)
{
    CLock guard(&m_cStatus_Lock);
    if (!m_uConnected)
    {
        // The sink failed or closed meanwhile. A data record is counted by Lost, as its call was answered.
        if (!data)
        {
            K3_Count_Refusal(m_uRefused_Not_Ready);
        }
        return eLost;
    }
    if (channel >= K3_CHANNELS_MAX || static_cast<uint64_t>(total) + 4u > K3_FRAME_SIZE_MAX)
    {
        K3_Count_Refusal(m_uRefused_Argument);
        return eLost;
    }
    const uint32_t frame = total + 4u;
    // As Store_Frame decides: a channel's re-sent description opens its part of the new file.
    const uint32_t bit = 1u << channel;
    const bool opens = ((m_bRolling ? m_uOld_Channels : 0u) | m_uUndescribed) & bit
                           ? Opens_With_Description(chunks, count)
                           : false;
    const bool old = m_bRolling && (m_uOld_Channels & bit) && !opens;
    if (data && !old && !opens && (m_uUndescribed & bit))
    {
        // The channel could not re-send its description into the new file yet (no room at the roll): its records
        // wait in the rings until it has, so the file stays decodable on its own.
        return eNo_Room;
    }
    if (!Has_Room(old, frame))
    {
        return eNo_Room;
    }
    bool handed = false;
    // A data frame is one record of a call (behind its description when due); other frames may carry values.
    const uint32_t records = data ? 1u : K3_Count_Data_Records(chunks, count);
    const uint32_t result =
        Store_Frame_Locked(channel, chunks, count, frame, K3_Frame_Header(frame, channel), records, &handed);
    m_bBatch_Handed = m_bBatch_Handed || handed;
    return result == K3_RESULT_OK ? eStored : eLost;
}

void CClFile::Lost(uint32_t records, bool taken)
{
    if (taken)
    {
        // Taken by a ring while the file still took records: never written, for the failure already recorded.
        m_cUnwritten.Add(records, 0);
    }
    else
    {
        for (uint32_t i = 0; i < records; ++i)
        {
            K3_Count_Refusal(m_uRefused_Not_Ready);
        }
    }
}

uint8_t* CClFile::Window(uint32_t channel, uint32_t need, uint32_t* room)
{
    uint8_t* window = nullptr;
    bool handed = false;
    {
        CLock guard(&m_cStatus_Lock);
        // Only where Store would put a data frame of the channel as it is: into the current buffer of the file
        // being written, with no roll or missing stream description to decide about.
        const uint32_t bit = 1u << channel;
        if (!m_uConnected || m_bWindow_Wanted || channel >= K3_CHANNELS_MAX || need > m_uBuffer_Size ||
            ((m_bRolling ? m_uOld_Channels : 0u) | m_uUndescribed) & bit)
        {
            return nullptr;
        }
        if (!m_pCurrent || m_uBuffer_Size - m_pCurrent->qwUsed < need)
        {
            // The frame goes whole into a fresh buffer; the current one goes to the writer as it is.
            if (!m_cFree.Get_Count())
            {
                return nullptr;
            }
            if (m_pCurrent && m_pCurrent->qwUsed)
            {
                if (!m_cReady.Add_After(m_cReady.Get_Tail(), m_pCurrent))
                {
                    return nullptr;
                }
                handed = true;
                m_pCurrent = nullptr;
            }
            if (!m_pCurrent)
            {
                m_pCurrent = Take_Free();
            }
        }
        // Until the batch ends the merger writes there without the lock, so the writer is never kept waiting for
        // it; nobody else touches the current buffer meanwhile.
        m_bWindow_Out = 1;
        *room = static_cast<uint32_t>(m_uBuffer_Size - m_pCurrent->qwUsed);
        window = m_pCurrent->pData + m_pCurrent->qwUsed;
    }
    // The writer starts on a full buffer at once, not at the end of the batch.
    if (handed)
    {
        m_cEvent.Set(eSlot_Data);
    }
    return window;
}

void CClFile::Advance(uint32_t used, uint32_t records)
{
    // The merger's own while the window is out.
    m_pCurrent->qwUsed += used;
    m_pCurrent->qwRecords += records;
}

// Only names of this sink's own pattern count: a folder may hold other ".k3d" files that are not ours to delete.
void CClFile::List_Own_Files()
{
    CBList<CWString*> found;
    CFSYS::Enumerate_Files(&found, m_cFolder, "*.k3d", 0);
    const size_t folderLength = m_cFolder.Get() ? std::strlen(m_cFolder.Get()) + 1 : 1;
    std::vector<CWString*> own;
    for (auto* cell = found.Get_Head(); cell; cell = cell->next)
    {
        CWString* path = cell->element;
        cell->element = nullptr;
        const char* text = path ? path->Get() : nullptr;
        if (text && std::strlen(text) > folderLength && K3File::Parse_File_Name(text + folderLength, nullptr))
        {
            own.push_back(path);
        }
        else
        {
            delete path;
        }
    }
    found.Clear(0);
    std::stable_sort(own.begin(), own.end(), [folderLength](CWString* a, CWString* b) {
        return strcasecmp(a->Get() + folderLength, b->Get() + folderLength) < 0;
    });
    for (CWString* path : own)
    {
        if (!m_cFiles.Add_After(m_cFiles.Get_Tail(), path))
        {
            delete path;
        }
    }
}

uint32_t CClFile::Create_File()
{
    if (m_iFile >= 0 && !Close_File())
    {
        m_bLost = 1;
    }

    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const char* folder = m_cFolder.Get() ? m_cFolder.Get() : "";
    char path[kFolder_Capacity + 64];
    uint32_t result = 0;
    for (uint32_t tries = 0;; ++tries)
    {
        if (tries == kMost_Name_Tries ||
            K3File::Format_File_Path(path, sizeof(path), folder, local, m_uFile_Counter) == 0)
        {
            K3_FILE_LOG(IJournal::eError, "Can't create file: %s", path);
            result = K3_RESULT_NO_SLOT;
            break;
        }
        ++m_uFile_Counter;
        // Never follow or reuse what is there: a planted link or an old file keeps its contents.
        m_iFile = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_iFile >= 0)
        {
            break;
        }
        if (errno != EEXIST && errno != EINTR)
        {
            // Why the records that find no file then are lost.
            m_cUnwritten.Add(0, errno);
            K3_FILE_LOG(IJournal::eError, "Can't create file: %s", path);
            result = K3_RESULT_NO_SLOT;
            break;
        }
    }

    if (result == 0 && (m_uFiles_Max || m_qwSize_Max))
    {
        CWString* entry = new (std::nothrow) CWString();
        if (entry && entry->Set(path) && m_cFiles.Add_After(m_cFiles.Get_Tail(), entry))
        {
            Prune_Files();
        }
        else
        {
            delete entry;
        }
    }
    m_uFile_Created = GetTickCount();
    return result;
}

void CClFile::Prune_Files()
{
    std::vector<uint64_t> sizes;
    sizes.reserve(m_cFiles.Get_Count());
    for (auto* cell = m_cFiles.Get_Head(); cell; cell = cell->next)
    {
        sizes.push_back(m_qwSize_Max ? File_Size(cell->element->Get()) : 0);
    }
    size_t drop = K3File::Count_To_Prune(sizes.data(), sizes.size(), m_uFiles_Max, m_qwSize_Max);
    for (size_t i = 0; i < drop; ++i)
    {
        auto* oldest = m_cFiles.Get_Head();
        if (!oldest)
        {
            break;
        }
        Unlink_Later(oldest->element->Get());
        m_cFiles.Cell_Release(oldest, 1, 1);
    }
}

CClFile::sBuffer* CClFile::Take_Free()
{
    auto* cell = m_cFree.Get_Head();
    if (!cell)
    {
        return nullptr;
    }
    sBuffer* buffer = cell->element;
    m_cFree.Cell_Release(cell, 1, 0);
    return buffer;
}

void CClFile::Place_Header(sBuffer* buffer)
{
    std::memcpy(buffer->pData, m_pHeader, K3File::kHeaderSize);
    buffer->qwUsed = K3File::kHeaderSize;
    buffer->qwSkip = K3File::kHeaderSize;
}

bool CClFile::Copy(sBuffer** current, CBuffers* full, const uint8_t* data, uint32_t size, sCopy* frame,
                   bool* handed)
{
    while (size)
    {
        if (!*current)
        {
            *current = Take_Free();
            if (!*current)
            {
                return false;
            }
            (*current)->qwSkip = frame->bBegun ? frame->qwLeft : 0;
        }
        sBuffer* buffer = *current;
        uint64_t room = m_uBuffer_Size - buffer->qwUsed;
        uint32_t part = room < size ? static_cast<uint32_t>(room) : size;
        std::memcpy(buffer->pData + buffer->qwUsed, data, part);
        buffer->qwUsed += part;
        data += part;
        size -= part;
        frame->bBegun = true;
        frame->qwLeft -= part;
        frame->pLast = buffer;
        if (buffer->qwUsed == m_uBuffer_Size)
        {
            if (!full->Add_After(full->Get_Tail(), buffer))
            {
                return false;
            }
            *current = nullptr;
            *handed = true;
        }
    }
    return true;
}

uint32_t CClFile::Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    if (m_uStatus != 0)
    {
        K3_Count_Refusal(m_uRefused_Argument);
        return m_uStatus;
    }
    if (!chunks || count == 0 || channel >= K3_CHANNELS_MAX ||
        static_cast<uint64_t>(total) + 4u > K3_FRAME_SIZE_MAX)
    {
        K3_Count_Refusal(m_uRefused_Argument);
        return K3_RESULT_BAD_ARGUMENT;
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!chunks[i].pData && chunks[i].uSize)
        {
            K3_Count_Refusal(m_uRefused_Argument);
            return K3_RESULT_BAD_ARGUMENT;
        }
        sum += chunks[i].uSize;
    }
    if (sum != total)
    {
        K3_Count_Refusal(m_uRefused_Argument);
        return K3_RESULT_BAD_ARGUMENT;
    }
    const uint32_t frame = total + 4u;
    const uint32_t head = K3_Frame_Header(frame, channel);

    if (m_pRings)
    {
        // Behind what the rings hold, so a channel's own records keep their order.
        const uint32_t result = m_pRings->Put_Direct(channel, chunks, count, total, false, nullptr, 0);
        if (result == K3_RESULT_NO_BUFFER)
        {
            K3_Count_Refusal(m_uRefused_Room);
        }
        return result;
    }

    bool handed = false;
    const uint32_t result = Store_Frame(channel, chunks, count, frame, head, K3_Count_Data_Records(chunks, count),
                                        &handed);
    // Woken after the lock is let go, the writer does not stall on it at once.
    if (handed)
    {
        m_cEvent.Set(eSlot_Data);
    }
    return result;
}

uint32_t CClFile::Store_Frame(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t frame,
                              uint32_t head, uint32_t records, bool* handed)
{
    CLock guard(&m_cStatus_Lock);
    return Store_Frame_Locked(channel, chunks, count, frame, head, records, handed);
}

uint32_t CClFile::Store_Frame_Locked(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count,
                                     uint32_t frame, uint32_t head, uint32_t records, bool* handed)
{
    if (!m_uConnected)
    {
        K3_Count_Refusal(m_uRefused_Not_Ready);
        return K3_RESULT_NOT_READY;
    }
    // During a roll a channel's frames stay with the old file until it re-sends its description, which it does
    // first thing once told of the reset; that description and all that follows open its part of the new file.
    bool old = m_bRolling && (m_uOld_Channels & (1u << channel));
    if (old && Opens_With_Description(chunks, count))
    {
        m_uOld_Channels &= ~(1u << channel);
        old = false;
    }
    if ((m_uUndescribed & (1u << channel)) && Opens_With_Description(chunks, count))
    {
        m_uUndescribed &= ~(1u << channel);
    }
    sBuffer** current = old ? &m_pOld : &m_pCurrent;
    sBuffer* buffer = *current;
    // Most frames land whole in the buffer being filled without filling it: copied in place, nothing handed on.
    if (buffer && frame < m_uBuffer_Size - buffer->qwUsed)
    {
        uint8_t* at = buffer->pData + buffer->qwUsed;
        std::memcpy(at, &head, sizeof(head));
        at += sizeof(head);
        for (uint32_t i = 0; i < count; ++i)
        {
            if (chunks[i].uSize)
            {
                std::memcpy(at, chunks[i].pData, chunks[i].uSize);
                at += chunks[i].uSize;
            }
        }
        buffer->qwUsed += frame;
        buffer->qwRecords += records;
        return K3_RESULT_OK;
    }
    CBuffers* full = old ? &m_cRolled : &m_cReady;
    uint64_t room = static_cast<uint64_t>(m_cFree.Get_Count()) * m_uBuffer_Size;
    if (buffer)
    {
        room += m_uBuffer_Size - buffer->qwUsed;
    }
    if (frame > room)
    {
        K3_Count_Refusal(m_uRefused_Room);
        return K3_RESULT_NO_BUFFER;
    }
    // Buffers filled by the frames of the old file wait for the roll; only the new file's wake the writer.
    bool filled = false;
    // The room check makes these copies succeed; a list cell that cannot be had is the only way they fail.
    sCopy copy{frame, false, nullptr};
    bool copied = Copy(current, full, reinterpret_cast<const uint8_t*>(&head), 4u, &copy, &filled);
    for (uint32_t i = 0; copied && i < count; ++i)
    {
        if (chunks[i].uSize)
        {
            copied = Copy(current, full, static_cast<const uint8_t*>(chunks[i].pData), chunks[i].uSize, &copy,
                          &filled);
        }
    }
    if (copied)
    {
        copy.pLast->qwRecords += records;
    }
    *handed = filled && !old;
    if (!copied)
    {
        m_bLost = 1;
        K3_FILE_LOG(IJournal::eCritical, "Not possible to write data");
        m_uConnected = 0;
        m_cClock.Fail();
        return K3_RESULT_NO_BUFFER;
    }
    return K3_RESULT_OK;
}

int CClFile::Get_Info(sK3C_Info* info)
{
    if (!info)
    {
        return 0;
    }
    CLock guard(&m_cStatus_Lock);
    info->uMemory_Used = Saturate32(static_cast<uint64_t>(m_uBuffer_Size) * m_cReady.Get_Count());
    info->uMemory_Free = Saturate32(static_cast<uint64_t>(m_uBuffer_Size) * m_cFree.Get_Count());
    info->uMemory_Pool = Saturate32(static_cast<uint64_t>(m_uBuffer_Size) * m_uBuffer_Count);
    info->uRefused_Memory = m_uRefused_Room.load() + (m_pRings ? m_pRings->Refused() : 0);
    info->uRefused_Offline = m_uRefused_Not_Ready.load();
    info->uRefused_Argument = m_uRefused_Argument.load();
    Add_Refused_Calls(info);
    return 1;
}

int CClFile::Flush()
{
    m_cEvent.Set(eSlot_Flush);
    return 1;
}

bool CClFile::Write_Buffers(sBuffer* const* buffers, uint32_t count)
{
    if (void (*before_write)() = s_pBefore_Write.load(std::memory_order_relaxed))
    {
        before_write();
    }
    iovec parts[kWrite_Gather];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        parts[i].iov_base = buffers[i]->pData;
        parts[i].iov_len = buffers[i]->qwUsed;
        total += buffers[i]->qwUsed;
    }
    uint64_t written = Write_Descriptor_Parts(m_iFile, parts, static_cast<int>(count));
    const int error = written == total ? 0 : errno;
    uint64_t stored = 0;
    uint64_t lost = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t part = std::min(written, buffers[i]->qwUsed);
        written -= part;
        const uint64_t missing = Records_Not_Written(*buffers[i], part);
        lost += missing;
        stored += buffers[i]->qwRecords - missing;
    }
    m_qwFile_Records.fetch_add(stored, std::memory_order_relaxed);
    if (lost || error)
    {
        m_cUnwritten.Add(lost, error);
    }
    return error == 0 && !lost;
}

void CClFile::Drop_Buffer(const sBuffer* buffer)
{
    if (buffer->qwRecords)
    {
        m_cUnwritten.Add(buffer->qwRecords, 0);
    }
}

uint64_t CClFile::Records_Not_Written(const sBuffer& buffer, uint64_t written)
{
    if (written >= buffer.qwUsed)
    {
        return 0;
    }
    if (!written)
    {
        return buffer.qwRecords;
    }
    // The write stopped inside the buffer: the frames that begin and end in it are read there, and what is left of
    // its count is the frame that began in a buffer before and ends where its own frames begin.
    uint64_t whole = 0;
    uint64_t lost = 0;
    uint64_t at = buffer.qwSkip;
    while (at + 4 <= buffer.qwUsed)
    {
        uint32_t header = 0;
        std::memcpy(&header, buffer.pData + at, sizeof(header));
        const uint32_t size = K3_Frame_Size(header);
        if (size < 4 || size > buffer.qwUsed - at)
        {
            break;
        }
        const sK3C_Data_Chunk body{buffer.pData + at + 4, size - 4};
        const uint32_t records = K3_Count_Data_Records(&body, 1);
        whole += records;
        lost += at + size > written ? records : 0;
        at += size;
    }
    if (buffer.qwSkip > written && buffer.qwRecords > whole)
    {
        lost += buffer.qwRecords - whole;
    }
    return std::min(lost, buffer.qwRecords);
}

void CClFile::sLoss::Add(uint64_t records, int error)
{
    qwRecords.fetch_add(records, std::memory_order_relaxed);
    int none = 0;
    if (error)
    {
        iError.compare_exchange_strong(none, error);
    }
}

void CClFile::sLoss::Why(char* text, size_t size) const
{
    char buffer[128];
    const int error = iError.load();
    if (error)
    {
        PSPrint(text, size, " (%s)", strerror_r(error, buffer, sizeof(buffer)));
    }
    else
    {
        text[0] = 0;
    }
}

void CClFile::Report_Losses()
{
    sK3C_Losses losses{};
    Get_Losses(losses);
    const uint64_t unwritten = m_cUnwritten.qwRecords.load();
    const uint64_t unforced = m_cUnforced.qwRecords.load();
    const uint64_t all = unwritten + unforced + losses.uDropped;
    if (!all)
    {
        return;
    }
    char unwritten_why[160];
    char unforced_why[160];
    m_cUnwritten.Why(unwritten_why, sizeof(unwritten_why));
    m_cUnforced.Why(unforced_why, sizeof(unforced_why));
    char causes[480];
    PSPrint(causes, sizeof(causes),
            "%llu not written to the file%s, %llu not forced to the disk%s, %u dropped by a drain",
            static_cast<unsigned long long>(unwritten), unwritten ? unwritten_why : "",
            static_cast<unsigned long long>(unforced), unforced ? unforced_why : "",
            static_cast<unsigned>(losses.uDropped));
    Report_Undelivered(all, causes);
}

bool CClFile::Force_And_Close(int file, uint64_t records)
{
    const bool synced = s_pSync.load()(file) == 0;
    const int error = synced ? 0 : errno;
    const bool closed = close(file) == 0 || errno == EINTR;
    if (!synced || !closed)
    {
        m_cUnforced.Add(records, synced ? errno : error);
    }
    return synced && closed;
}

// Forces the data to the disk, then closes; the descriptor is let go even when the flush fails, which answers
// false so the loss is reported.
bool CClFile::Close_File()
{
    const uint64_t records = m_qwFile_Records.exchange(0, std::memory_order_relaxed);
    if (m_iFile < 0)
    {
        return true;
    }
    const int file = m_iFile;
    m_iFile = -1;
    return Force_And_Close(file, records);
}

uint32_t CClFile::Init_Syncer()
{
    // Every sink has one: it starts the disk on what the writer wrote, and forces the files that rolls leave.
    try
    {
        m_cSync_Files.reserve(8);
    }
    catch (const std::bad_alloc&)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return K3_RESULT_NO_SLOT;
    }
    if (pthread_create(&m_hSyncer, nullptr, &CClFile::Static_Syncer, this) != 0)
    {
        K3_FILE_LOG(IJournal::eError, "Communication thread wasn't created !");
        K3_Set_Last_Error(K3_ERROR_THREAD);
        return K3_RESULT_NO_SLOT;
    }
    m_bSync_Running = true;
    return 0;
}

void CClFile::Sync_Later(int file, uint64_t records)
{
    if (file < 0)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_cSync_Mutex);
        if (m_bSync_Running && !m_bSync_Stop)
        {
            try
            {
                m_cSync_Files.push_back(sSync_Job{file, false, std::string(), records});
                file = -1;
            }
            catch (const std::bad_alloc&)
            {
            }
        }
    }
    if (file < 0)
    {
        m_cSync_Wake.notify_one();
        return;
    }
    // No syncer to take it: the writer forces it itself, as it would without one.
    if (!Force_And_Close(file, records))
    {
        m_bLost = 1;
        K3_FILE_LOG(IJournal::eCritical, "Not possible to write data");
    }
}

void CClFile::Unlink_Later(const char* path)
{
    if (!path)
    {
        K3_FILE_LOG(IJournal::eError, "Can't delete file: %s", "");
        return;
    }
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(m_cSync_Mutex);
        if (m_bSync_Running && !m_bSync_Stop)
        {
            try
            {
                m_cSync_Files.push_back(sSync_Job{-1, false, path, 0});
                queued = true;
            }
            catch (const std::bad_alloc&)
            {
            }
        }
    }
    if (queued)
    {
        m_cSync_Wake.notify_one();
        return;
    }
    // No syncer to take it (the sink is starting or closing): deleted here.
    if (unlink(path) != 0)
    {
        K3_FILE_LOG(IJournal::eError, "Can't delete file: %s", path);
    }
}

void CClFile::Start_Disk()
{
    // The disk may take a while to accept the request (its queue is full): the syncer waits for it, so the writer
    // goes on filling the page cache. One request at a time; the next one covers whatever this one left.
    int copy = -1;
    {
        std::lock_guard<std::mutex> guard(m_cSync_Mutex);
        if (m_bSync_Running && !m_bSync_Stop)
        {
            if (m_bHint_Queued)
            {
                return;
            }
            // A descriptor of its own, so a roll may close the writer's while the syncer still uses it.
            copy = fcntl(m_iFile, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0)
            {
                try
                {
                    m_cSync_Files.push_back(sSync_Job{copy, true, std::string(), 0});
                    m_bHint_Queued = true;
                }
                catch (const std::bad_alloc&)
                {
                    close(copy);
                    copy = -1;
                }
            }
        }
    }
    if (copy >= 0)
    {
        m_cSync_Wake.notify_one();
        return;
    }
    sync_file_range(m_iFile, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void* CClFile::Static_Syncer(void* context)
{
    pthread_setname_np(pthread_self(), "K3 file syncer");
    static_cast<CClFile*>(context)->Syncer();
    return nullptr;
}

void CClFile::Syncer()
{
    std::unique_lock<std::mutex> lock(m_cSync_Mutex);
    for (;;)
    {
        m_cSync_Wake.wait(lock, [this] { return m_bSync_Stop || !m_cSync_Files.empty(); });
        if (m_cSync_Files.empty())
        {
            return;
        }
        const sSync_Job job = std::move(m_cSync_Files.front());
        m_cSync_Files.erase(m_cSync_Files.begin());
        lock.unlock();
        if (!job.cPath.empty())
        {
            if (unlink(job.cPath.c_str()) != 0)
            {
                K3_FILE_LOG(IJournal::eError, "Can't delete file: %s", job.cPath.c_str());
            }
            lock.lock();
            continue;
        }
        const int file = job.iFile;
        if (job.bHint)
        {
            // Only a hint: its failure changes nothing, the fsync of a roll or close still decides and reports.
            sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
            close(file);
            lock.lock();
            m_bHint_Queued = false;
            continue;
        }
        if (!Force_And_Close(file, job.qwRecords))
        {
            // What the writer handed to this file may not be on the disk: Close reports the loss.
            m_bLost = 1;
            K3_FILE_LOG(IJournal::eCritical, "Not possible to write data");
        }
        lock.lock();
    }
}

bool CClFile::Stop_Syncer(const timespec& deadline)
{
    if (!m_bSync_Running)
    {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(m_cSync_Mutex);
        m_bSync_Stop = true;
    }
    m_cSync_Wake.notify_one();
    if (pthread_equal(m_hSyncer, pthread_self()) || pthread_timedjoin_np(m_hSyncer, nullptr, &deadline) != 0)
    {
        K3_FILE_LOG(IJournal::eCritical, "Can't close file thread !");
        return false;
    }
    m_bSync_Running = false;
    return true;
}

void CClFile::Fail(const char* message)
{
    K3_FILE_LOG(IJournal::eCritical, "%s", message);
    uint32_t resets = 0;
    {
        CLock guard(&m_cStatus_Lock);
        m_uConnected = 0;
        m_cClock.Fail();
        resets = m_uResets;
    }
    m_bLost = 1;
    Update_Channels_Status(0, resets);
}

void CClFile::Update_Channels_Status(uint32_t connected, uint32_t resets)
{
    Notify_Status(sK3C_Status{connected, resets});
}

void CClFile::Write_One()
{
    bool roll = false;
    {
        CLock guard(&m_cStatus_Lock);
        roll = m_uConnected && m_uRoll_Mode == K3File::eRoll_Size && m_qwFile_Bytes >= m_qwRoll_Value;
    }
    // A roll that has to wait is tried again on the next write; the buffers go on to the current file meanwhile.
    if (roll && Roll())
    {
        return;
    }
    sBuffer* buffers[kWrite_Gather];
    uint32_t count = 0;
    uint64_t bytes = 0;
    uint32_t connected = 0;
    {
        CLock guard(&m_cStatus_Lock);
        connected = m_uConnected;
        const bool by_size = connected && m_uRoll_Mode == K3File::eRoll_Size;
        const uint32_t most = std::max<uint32_t>(1, std::min(kWrite_Gather, m_uBuffer_Count / 4));
        // The filled buffers in their order; a size roll is still decided before each of them but the first.
        while (count < most && (!count || !by_size || m_qwFile_Bytes + bytes < m_qwRoll_Value))
        {
            auto* cell = m_cReady.Get_Head();
            if (!cell)
            {
                break;
            }
            buffers[count++] = cell->element;
            bytes += cell->element->qwUsed;
            m_cReady.Cell_Release(cell, 1, 0);
        }
        if (!count && !m_bWindow_Out && m_pCurrent)
        {
            buffers[count++] = m_pCurrent;
            bytes += m_pCurrent->qwUsed;
            m_pCurrent = nullptr;
        }
        m_bWriting = count != 0;
    }
    if (!count)
    {
        return;
    }
    m_qwFile_Bytes += bytes;
    if (bytes)
    {
        if (!connected)
        {
            m_bLost = 1;
            for (uint32_t i = 0; i < count; ++i)
            {
                Drop_Buffer(buffers[i]);
            }
        }
        else if (!Write_Buffers(buffers, count))
        {
            Fail("Not possible to write data");
        }
        else
        {
            {
                // Written: progress, for the sink's clock; nothing is pending once no buffer waits.
                CLock guard(&m_cStatus_Lock);
                const bool all = !m_cReady.Get_Head() && !m_bWindow_Out && (!m_pCurrent || !m_pCurrent->qwRecords);
                m_cClock.Confirmed(all);
            }
            // Start the disk on what is written so far, so the fsync of a roll or close has less left to wait
            // for; once a second at most. The syncer makes the request: it may wait for the disk's queue, and a
            // writer waiting there would let the callers fill the pool. Not by amount written: while the disk
            // takes the file's pages, the writer's next writes wait on the file system for milliseconds, longer
            // than the pool lasts a burst; a burst shorter than a second is then never slowed down.
            const uint32_t now = GetTickCount();
            if (now - m_uLast_Sync >= kSync_Ms)
            {
                Start_Disk();
                m_uLast_Sync = now;
            }
        }
    }
    bool more = false;
    {
        CLock guard(&m_cStatus_Lock);
        m_bWriting = 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            buffers[i]->Empty();
            if (!m_cFree.Add_After(nullptr, buffers[i]))
            {
                // Without a list cell the buffer cannot be handed out again; the pool is one smaller from now on.
                --m_uBuffer_Count;
            }
        }
        more = m_cReady.Get_Count() != 0;
    }
    // One wake-up may stand for several filled buffers: the writer goes on while any wait.
    if (more)
    {
        m_cEvent.Set(eSlot_Data);
    }
}

bool CClFile::Roll()
{
    uint32_t resets = 0;
    uint32_t told = 0; // the open channels, which describe their streams again in the new file
    bool header_placed = false;
    {
        // Not waited for: a thread that holds the channels (a close flushing them) may wait for room in the pool,
        // which only this thread makes.
        if (pthread_mutex_trylock(m_cChannels_Lock.Get_Mutex()) != 0)
        {
            return false;
        }
        CLock channels(m_cChannels_Lock.Get_Mutex(), CLock::eAdopt);
        if (m_uFlushing_Slots || (m_pRings && m_pRings->Closes_Pending()))
        {
            // A channel closes (its flush runs without the lock, or the merger has its close to send): its last
            // records go into the file its stream is in, and the roll waits for the next write.
            return false;
        }
        {
            CLock guard(&m_cStatus_Lock);
            if (!m_uConnected)
            {
                return false;
            }
            if (!Wait_Window_In())
            {
                // The merger keeps the current buffer; the roll is tried again on the next write.
                return false;
            }
            for (auto* cell = m_cReady.Get_Head(); cell; cell = m_cReady.Get_Head())
            {
                m_cRolled.Add_After(m_cRolled.Get_Tail(), cell->element);
                m_cReady.Cell_Release(cell, 1, 0);
            }
            m_pOld = m_pCurrent;
            m_pCurrent = Take_Free();
            if (m_pCurrent)
            {
                Place_Header(m_pCurrent);
                header_placed = true;
            }
            resets = ++m_uResets;
            m_qwFile_Bytes = 0;
            m_uOld_Channels = 0;
            // A channel that sent its close opens no stream in the new file: it would get no record.
            for (uint32_t i = 0; i < K3_CHANNELS_MAX; ++i)
            {
                if (m_pChannels[i] && !(m_uClosed_Slots & (1u << i)))
                {
                    m_uOld_Channels |= 1u << i;
                }
            }
            m_uUndescribed = m_uOld_Channels;
            told = m_uOld_Channels;
            m_bRolling = 1;
        }
        // Each channel re-sends its stream description behind the new header once told; until it does, Sent keeps
        // its frames in the old file.
        sK3C_Status status{1, resets};
        for (uint32_t i = 0; i < K3_CHANNELS_MAX; ++i)
        {
            if (told & (1u << i))
            {
                m_pChannels[i]->On_Status(i, &status);
            }
        }
        CLock guard(&m_cStatus_Lock);
        m_bRolling = 0;
        if (m_pOld)
        {
            if (m_pOld->qwUsed)
            {
                m_cRolled.Add_After(m_cRolled.Get_Tail(), m_pOld);
            }
            else
            {
                m_cFree.Add_After(nullptr, m_pOld);
            }
            m_pOld = nullptr;
        }
    }

    // The rolled buffers belong to this thread now: no caller reaches m_cRolled outside a roll.
    bool written = true;
    for (auto* cell = m_cRolled.Get_Head(); cell; cell = cell->next)
    {
        sBuffer* buffer = cell->element;
        if (written && buffer->qwUsed && !Write_Buffer(buffer))
        {
            written = false;
            m_bLost = 1;
            K3_FILE_LOG(IJournal::eCritical, "Not possible to write data");
            CLock guard(&m_cStatus_Lock);
            m_uConnected = 0;
            m_cClock.Fail();
        }
        else if (!written && buffer->qwUsed)
        {
            m_bLost = 1;
            Drop_Buffer(buffer);
        }
    }
    {
        CLock guard(&m_cStatus_Lock);
        bool first = true;
        for (auto* cell = m_cRolled.Get_Head(); cell; cell = m_cRolled.Get_Head())
        {
            sBuffer* buffer = cell->element;
            m_cRolled.Cell_Release(cell, 1, 0);
            buffer->Empty();
            if (first && !header_placed && !m_pCurrent)
            {
                // The next frame must follow the header; as the current buffer it also counts right in the room.
                Place_Header(buffer);
                m_pCurrent = buffer;
            }
            else
            {
                m_cFree.Add_After(m_cFree.Get_Tail(), buffer);
            }
            first = false;
        }
    }

    // The old file is forced to the disk off this thread; the writer goes on with the new file at once.
    const int old_file = m_iFile;
    m_iFile = -1;
    Sync_Later(old_file, m_qwFile_Records.exchange(0, std::memory_order_relaxed));
    bool created = true;
    uint32_t connected = 0;
    {
        CLock guard(&m_cStatus_Lock);
        connected = m_uConnected;
    }
    if (connected && Create_File() != 0)
    {
        created = false;
        K3_FILE_LOG(IJournal::eCritical, "Not possible to create file");
        CLock guard(&m_cStatus_Lock);
        m_uConnected = 0;
        m_cClock.Fail();
    }
    if (!written || !created)
    {
        m_bLost = 1;
        Update_Channels_Status(0, resets);
    }
    return true;
}

void* CClFile::Static_Routine(void* context)
{
    pthread_setname_np(pthread_self(), "K3 file writer");
    static_cast<CClFile*>(context)->Routine();
    return nullptr;
}

void CClFile::Routine()
{
    uint32_t wait = kIdle_Wait_Ms;
    uint32_t last_write = GetTickCount();
    m_uLast_Sync = last_write;
    uint32_t last_check = Local_Seconds_Of_Day();
    uint32_t pass = 0;
    for (;;)
    {
        bool leave = false;
        bool write = false;
        switch (m_cEvent.Wait(wait))
        {
        case eSlot_Exit:
            leave = true;
            break;
        case eSlot_Data:
            write = true;
            break;
        case eSlot_Flush:
        {
            CLock guard(&m_cStatus_Lock);
            if (Wait_Window_In() && m_pCurrent && m_pCurrent->qwUsed)
            {
                if (m_cReady.Add_After(m_cReady.Get_Tail(), m_pCurrent))
                {
                    m_pCurrent = nullptr;
                }
            }
            m_cEvent.Set(eSlot_Data);
            break;
        }
        default:
            wait = kIdle_Wait_Ms;
            write = K3File::Tick_Interval(last_write, GetTickCount()) > kIdle_Write_Ms;
            break;
        }
        if (write)
        {
            Write_One();
            wait = 0;
            last_write = GetTickCount();
        }
        if ((pass & 63u) == 0)
        {
            bool rolled = false;
            // A roll that has to wait stays due: it is tried again on the next check.
            if (m_uRoll_Mode == K3File::eRoll_Age &&
                K3File::Age_Roll_Due(m_uFile_Created, GetTickCount(), m_qwRoll_Value))
            {
                rolled = Roll();
            }
            else if (m_uRoll_Mode == K3File::eRoll_Time)
            {
                uint32_t now = Local_Seconds_Of_Day();
                const bool due =
                    K3File::Find_Time_Roll(last_check, now, m_cRoll_Times.data(), m_cRoll_Times.size()) >= 0;
                rolled = due && Roll();
                if (!due || rolled)
                {
                    last_check = now;
                }
            }
            if (rolled)
            {
                last_write = GetTickCount();
            }
        }
        if (leave)
        {
            return;
        }
        ++pass;
    }
}

int CClFile::Close()
{
    // The exit's wait counts the exit time-out from now, or from the writer's last write if later.
    if (K3_Crash_Flushing())
    {
        m_cClock.Begin_Crash_Exit();
    }
    m_cClock.Begin_Exit();
    Flush_Channels();
    if (m_pRings)
    {
        // What the callers' rings hold goes to the pool while the writer still takes it: the merger drains it (and
        // gives up on it where the sink's clock says so), then stops. A merger that never answered (in a crash
        // flush, waiting for a lock the crashed thread holds) is left be, with what it holds. One that could not be
        // stopped after it answered leaves the rest to this thread.
        m_pRings->Drain();
        if (!m_pRings->Owner_Left())
        {
            m_pRings->Stop();
            m_pRings->Drain();
        }
    }

    // Waited for as long as the exit waits (see CSink_Clock::Exit_Bound): in a crash flush the thread that crashed
    // may hold the status lock the writer waits for, and the queued data must still reach the disk (the lock is
    // recursive, so this thread can go on); a writer in a write that never returns (a stalled disk) is left running.
    if (m_bThread_Running)
    {
        m_cEvent.Set(eSlot_Exit);
        void* result = nullptr;
        if (!m_cClock.Join_Within_Exit(m_hThread, CSink_Clock::Now(), &result))
        {
            K3_FILE_LOG(IJournal::eCritical, "Can't close file thread !");
        }
        else
        {
            m_bThread_Running = 0;
        }
    }
    // Files left by rolls are on the disk before Close answers; one that could not be forced makes it answer false.
    // A writer still running may roll again, so the syncer is left to it then.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kJoin_Wait_S;
    if (!m_bThread_Running && !Stop_Syncer(deadline))
    {
        m_bLost = 1;
    }

    {
        CLock guard(&m_cStatus_Lock);
        // A writer that could not be joined while it writes a buffer keeps the file: what is left is lost.
        if (m_uConnected && m_iFile >= 0 && !(m_bThread_Running && m_bWriting))
        {
            bool written = true;
            for (auto* cell = m_cReady.Get_Head(); cell; cell = m_cReady.Get_Head())
            {
                sBuffer* buffer = cell->element;
                m_cReady.Cell_Release(cell, 1, 0);
                if (written && buffer->qwUsed && !Write_Buffer(buffer))
                {
                    written = false;
                    m_bLost = 1;
                    K3_FILE_LOG(IJournal::eCritical, "Can't write to file !");
                }
                else if (!written && buffer->qwUsed)
                {
                    m_bLost = 1;
                    Drop_Buffer(buffer);
                }
                buffer->Empty();
                m_cFree.Add_After(m_cFree.Get_Tail(), buffer);
            }
            // A merger left running may be filling it (its window is out): it is that thread's.
            if (m_pCurrent && m_pCurrent->qwUsed && !m_bWindow_Out)
            {
                if (written && !Write_Buffer(m_pCurrent))
                {
                    written = false;
                    K3_FILE_LOG(IJournal::eCritical, "Can't write to file !");
                }
                else if (!written)
                {
                    Drop_Buffer(m_pCurrent);
                }
                if (!written)
                {
                    m_bLost = 1;
                }
                m_pCurrent->Empty();
            }
        }
        else
        {
            // Frames still waiting were accepted and will never be stored; a lone header is no loss.
            for (auto* cell = m_cReady.Get_Head(); cell; cell = m_cReady.Get_Head())
            {
                sBuffer* buffer = cell->element;
                m_cReady.Cell_Release(cell, 1, 0);
                if (buffer->qwUsed)
                {
                    m_bLost = 1;
                }
                Drop_Buffer(buffer);
                buffer->Empty();
                m_cFree.Add_After(m_cFree.Get_Tail(), buffer);
            }
            if (m_pCurrent && m_pCurrent->qwUsed &&
                (m_pCurrent->qwUsed != K3File::kHeaderSize ||
                 std::memcmp(m_pCurrent->pData, m_pHeader, K3File::kHeaderSize) != 0))
            {
                m_bLost = 1;
            }
            if (m_pCurrent && !m_bWindow_Out)
            {
                Drop_Buffer(m_pCurrent);
                m_pCurrent->Empty();
            }
        }
        m_uConnected = 0;
        m_cClock.Fail();
    }

    // A writer left running writes to the file (a stalled disk would hold its forcing too): the file stays its.
    if (!m_bThread_Running && !Close_File())
    {
        m_bLost = 1;
    }
    // The sink's first close tells what it lost; a later one (the destructor's) has nothing more to tell.
    if (!m_bLosses_Told)
    {
        m_bLosses_Told = true;
        Report_Losses();
    }
    if (m_pRings && m_pRings->Owner_Left())
    {
        Leave_Running("merger", m_cClock.Exit_Timeout());
    }
    else if (m_bThread_Running || m_bSync_Running)
    {
        Leave_Running(m_bThread_Running ? "file writer" : "file syncer", m_cClock.Exit_Timeout());
    }
    return m_bLost ? 0 : 1;
}

CClient* K3_New_File_Sink(char** arguments, int32_t count)
{
    return new (std::nothrow) CClFile(arguments, count);
}

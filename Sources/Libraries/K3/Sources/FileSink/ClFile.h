// Binary file sink: callers copy their frames into a fixed pool of buffers; one writer thread stores them in ".k3d"
// files, starts new files by size, age or time of day and keeps the folder within its count and size limits.
#pragma once

#include "Client.h"
#include "ClFileRules.h"
#include "ThreadRings.h"

#include "Shared/Lists.h"
#include "Shared/MEvent.h"
#include "Shared/WString.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CClFile : public CClient, private CThread_Rings::ISink
{
public:
    // One pool buffer.
    struct sBuffer
    {
        uint8_t* pData;
        uint64_t qwUsed;
        // Bytes at its start that are no frame of its own: the file's header, or the end of a frame begun in the
        // buffer before (it may go on past this one).
        uint64_t qwSkip = 0;
        // Data records of the frames that end in it: lost with it when it cannot be written.
        uint64_t qwRecords = 0;

        void Empty()
        {
            qwUsed = 0;
            qwSkip = 0;
            qwRecords = 0;
        }
    };

    CClFile(char** arguments, int32_t count);
    ~CClFile() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    // Writes everything accepted so far and closes the file; FALSE when accepted data could not all be stored.
    int      Close() override;

    CThread_Rings* Rings() override { return m_pRings; }

    // Forces a file's data to the disk: fsync, unless a test put a stand-in here to make the disk slow or failing.
    typedef int (*tSync)(int file);
    static std::atomic<tSync> s_pSync;
    // Called, when a test sets it, by the writer before each write to the file: the test holds it there as a disk
    // that stalls holds a write.
    static std::atomic<void (*)()> s_pBefore_Write;

private:
    // Buffers are freed by the sink itself, never by the lists.
    template <typename T>
    class CKeepList : public CListPool<T>
    {
    public:
        int Data_Release(T) override { return 0; }
    };
    typedef CKeepList<sBuffer*> CBuffers;

    uint32_t Init_Base();
    uint32_t Init_Pool();
    uint32_t Init_File();
    uint32_t Init_Thread();

    // The merger of the thread rings hands its frames over here, a batch at a time: through Store (each under the
    // status lock), or written straight into the current buffer, which the merger keeps from Window to End_Batch.
    void   Begin_Batch() override;
    void   End_Batch() override;
    eStore Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                 bool data) override;
    uint8_t* Window(uint32_t channel, uint32_t need, uint32_t* room) override;
    bool Keeps_Pace() const override { return true; }
    CSink_Clock* Clock() override { return &m_cClock; }
    void Lost(uint32_t records, bool taken) override;
    void     Advance(uint32_t used, uint32_t records) override;
    // Under the status lock (taken once): waits until the merger gives the current buffer back; false when it did
    // not within a while.
    bool     Wait_Window_In();

    uint32_t Create_File();
    void     List_Own_Files();
    void     Prune_Files();
    // Closes the current file and opens the next; false when it has to wait (the merger holds the current buffer,
    // or the channels are busy: whoever holds them may wait for the room that the writer makes meanwhile).
    bool     Roll();
    void     Write_One();
    void     Routine();
    static void* Static_Routine(void* context);
    void     Update_Channels_Status(uint32_t connected, uint32_t resets);

    // Under the status lock: whether a frame of that many bytes fits the pool now.
    bool     Has_Room(bool old, uint32_t frame) const;
    // Copies an accepted frame holding that many data records; *handed tells whether a buffer went to the writer,
    // to be signalled unlocked.
    uint32_t Store_Frame(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t frame,
                         uint32_t head, uint32_t records, bool* handed);
    uint32_t Store_Frame_Locked(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t frame,
                                uint32_t head, uint32_t records, bool* handed);
    // A frame on its way into the buffers: its bytes still to copy (a buffer taken on the way starts with them)
    // and the buffer its last byte went to.
    struct sCopy
    {
        uint64_t qwLeft;
        bool bBegun;
        sBuffer* pLast;
    };
    // Both under the status lock.
    bool     Copy(sBuffer** current, CBuffers* full, const uint8_t* data, uint32_t size, sCopy* frame, bool* handed);
    sBuffer* Take_Free();
    // The file's header into an empty buffer, which the next frame follows.
    void     Place_Header(sBuffer* buffer);

    // Writes the buffers to the current file in one call. The data records of the frames that reach the file whole
    // are the file's (lost if it cannot be forced to the disk), the others' are counted as not written.
    bool     Write_Buffers(sBuffer* const* buffers, uint32_t count);
    bool     Write_Buffer(sBuffer* buffer) { return Write_Buffers(&buffer, 1); }
    // A buffer that is never written: its data records are lost.
    void     Drop_Buffer(const sBuffer* buffer);
    // Data records of the frames that end in the buffer and did not reach the file whole, of which its first
    // `written` bytes did.
    static uint64_t Records_Not_Written(const sBuffer& buffer, uint64_t written);
    // The exit line, once: every record taken and never stored, by cause.
    void     Report_Losses();
    // Forces a file holding that many data records to the disk and closes it; false (its records counted as not
    // forced) when either fails. Close_File does so with the current file.
    bool     Force_And_Close(int file, uint64_t records);
    bool     Close_File();
    // A file left by a roll, holding that many data records, is forced to the disk and closed by the syncer, so
    // the writer goes on at once.
    uint32_t Init_Syncer();
    void     Sync_Later(int file, uint64_t records);
    // A file pruned from the folder is deleted by the syncer too: freeing a large file's pages and blocks (a
    // discard on the disk) takes the system milliseconds, which the writer must spend on the callers' data.
    void     Unlink_Later(const char* path);
    // Starts the disk on what is written of the current file, through the syncer.
    void     Start_Disk();
    void     Syncer();
    static void* Static_Syncer(void* context);
    // Lets the syncer finish what it holds and joins it, within the deadline; FALSE when it could not be joined.
    bool     Stop_Syncer(const timespec& deadline);
    void     Fail(const char* message);

    // Counted by refused callers, away from the lock and the buffers that accepted calls use.
    alignas(64) std::atomic<uint32_t> m_uRefused_Room{0};
    std::atomic<uint32_t> m_uRefused_Not_Ready{0};
    std::atomic<uint32_t> m_uRefused_Argument{0};
    alignas(64) CMEvent   m_cEvent;
    uint32_t              m_bThread_Running = 0;
    pthread_t             m_hThread{};
    CBuffers              m_cFree;
    CBuffers              m_cReady;
    // What an accepted frame reads and writes under the status lock, together on one line.
    alignas(64) sBuffer*  m_pCurrent = nullptr;
    uint32_t              m_uBuffer_Size = 0;
    // During a roll a channel keeps writing into the old file (m_pOld, then m_cRolled) until it re-sends its
    // stream description, so every file decodes without its predecessor.
    uint32_t              m_bRolling = 0;
    uint32_t              m_uOld_Channels = 0;
    // Channels that have not re-sent their description since the last roll (status lock).
    uint32_t              m_uUndescribed = 0;
    sBuffer*              m_pOld = nullptr;
    uint32_t              m_uBuffer_Count = 0;
    int                   m_iFile = -1;
    CWString              m_cFolder;
    uint8_t               m_pHeader[K3File::kHeaderSize] = {};
    uint32_t              m_uRoll_Mode = K3File::eRoll_None;
    uint64_t              m_qwRoll_Value = 0;
    uint32_t              m_uFile_Created = 0;
    uint64_t              m_qwFile_Bytes = 0;
    uint32_t              m_uFiles_Max = 0;
    uint64_t              m_qwSize_Max = 0;
    CBList<CWString*>     m_cFiles;
    std::vector<uint32_t> m_cRoll_Times;
    uint32_t              m_uFile_Counter = 0;

    CBuffers              m_cRolled;

    // Accepted bytes that never reached the disk, or a final write or flush that failed.
    std::atomic<uint32_t> m_bLost{0};
    // Data records the calls took and lost for one cause, with the first error (an errno value) that caused it.
    struct sLoss
    {
        std::atomic<uint64_t> qwRecords{0};
        std::atomic<int>      iError{0};

        void Add(uint64_t records, int error);
        // " (<the error in the system's words>)", or nothing when no error is known.
        void Why(char* text, size_t size) const;
    };
    // Records that never reached a file whole, and those in files that could not be forced to the disk.
    sLoss                 m_cUnwritten;
    sLoss                 m_cUnforced;
    // Data records written whole to the current file (the writer's, or Close's once the writer stopped).
    std::atomic<uint64_t> m_qwFile_Records{0};
    bool                  m_bLosses_Told = false;
    // Set (status lock) while the merger writes into the current buffer without the lock: nobody else takes the
    // buffer or reads its fill then.
    uint32_t              m_bWindow_Out = 0;
    // Set (status lock) while a thread waits for the current buffer: the merger gets no window meanwhile.
    uint32_t              m_bWindow_Wanted = 0;
    // Set by the writer while it owns a buffer taken off the lists (set and cleared under the status lock): a
    // Close that could not join the writer must then not write beside it into the same file.
    uint32_t              m_bWriting = 0;
    std::vector<sBuffer>  m_cPool;
    // The callers' per-thread rings, and whether the batch being stored handed a buffer to the writer.
    CThread_Rings*        m_pRings = nullptr;
    // The sink's clock: progress is what the writer wrote; a file it can no longer write fails it (see CSink_Clock).
    CSink_Clock           m_cClock;
    // When the disk was last told to start on what was written, or the writer started (writer thread only).
    static constexpr uint32_t kSync_Ms = 1000;
    uint32_t              m_uLast_Sync = 0;
    bool                  m_bBatch_Handed = false;

    // The syncer: files to force and close and requests to start the disk, oldest first, and the thread that does
    // them.
    std::mutex              m_cSync_Mutex;
    std::condition_variable m_cSync_Wake;
    // A file to force and close, or (hint) a copy of the current file's descriptor to start the disk on and close,
    // or (path given) a file to delete.
    struct sSync_Job
    {
        int iFile;
        bool bHint;
        std::string cPath;
        uint64_t qwRecords; // data records the file holds
    };
    std::vector<sSync_Job>  m_cSync_Files;
    bool                    m_bHint_Queued = false;
    bool                    m_bSync_Stop = false;
    bool                    m_bSync_Running = false;
    pthread_t               m_hSyncer{};
};

// Binary file sink: callers copy their frames into a fixed pool of buffers; one writer thread stores them in ".k3d"
// files, starts new files by size, age or time of day and keeps the folder within its count and size limits.
#pragma once

#include "Client.h"
#include "ClFileRules.h"

#include "Shared/Lists.h"
#include "Shared/MEvent.h"
#include "Shared/WString.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

class CClFile : public CClient
{
public:
    // One pool buffer.
    struct sBuffer
    {
        uint8_t* pData;
        uint64_t qwUsed;
    };

    CClFile(char** arguments, int32_t count);
    ~CClFile() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    // Writes everything accepted so far and closes the file; FALSE when accepted data could not all be stored.
    int      Close() override;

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

    uint32_t Create_File();
    void     List_Own_Files();
    void     Prune_Files();
    void     Roll();
    void     Write_One();
    void     Routine();
    static void* Static_Routine(void* context);
    void     Update_Channels_Status(uint32_t connected, uint32_t resets);

    // Copies an accepted frame; *handed tells whether a buffer went to the writer, to be signalled unlocked.
    uint32_t Store_Frame(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t frame,
                         uint32_t head, bool* handed);
    // Both under the status lock.
    bool     Copy(sBuffer** current, CBuffers* full, const uint8_t* data, uint32_t size, bool* handed);
    sBuffer* Take_Free();

    bool     Write_Buffer(const sBuffer* buffer);
    bool     Close_File();
    void     Fail(const char* message);

    // Counted by refused callers, away from the lock and the buffers that accepted calls use.
    alignas(64) std::atomic<uint32_t> m_uRefused_Room;
    std::atomic<uint32_t> m_uRefused_Not_Ready;
    std::atomic<uint32_t> m_uRefused_Argument;
    alignas(64) CMEvent   m_cEvent;
    uint32_t              m_bThread_Running;
    pthread_t             m_hThread;
    CBuffers              m_cFree;
    CBuffers              m_cReady;
    sBuffer*              m_pCurrent;
    uint32_t              m_uBuffer_Size;
    uint32_t              m_uBuffer_Count;
    int                   m_iFile;
    CWString              m_cFolder;
    uint8_t               m_pHeader[K3File::kHeaderSize];
    uint32_t              m_uRoll_Mode;
    uint64_t              m_qwRoll_Value;
    uint32_t              m_uFile_Created;
    uint64_t              m_qwFile_Bytes;
    uint32_t              m_uFiles_Max;
    uint64_t              m_qwSize_Max;
    CBList<CWString*>     m_cFiles;
    std::vector<uint32_t> m_cRoll_Times;
    uint32_t              m_uFile_Counter;

    // During a roll a channel keeps writing into the old file (m_pOld, then m_cRolled) until it re-sends its
    // stream description, so every file decodes without its predecessor.
    uint32_t              m_bRolling;
    uint32_t              m_uOld_Channels;
    sBuffer*              m_pOld;
    CBuffers              m_cRolled;

    // Accepted bytes that never reached the disk, or a final write or flush that failed.
    std::atomic<uint32_t> m_bLost;
    // Set by the writer while it owns a buffer taken off the lists (set and cleared under the status lock): a
    // Close that could not join the writer must then not write beside it into the same file.
    uint32_t              m_bWriting = 0;
    std::vector<sBuffer>  m_cPool;
};

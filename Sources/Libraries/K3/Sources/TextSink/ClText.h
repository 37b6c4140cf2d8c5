// The text sink: channels' records are copied, framed, into a fixed pool of buffers by the producers; one worker
// thread cuts the buffers back into frames and records, decodes each channel slot's trace records into lines and
// hands them to the console, text-file or syslog back-end.
#pragma once

#include "ClTextFormat.h"
#include "ClTextSink.h"
#include "Client.h"

#include "Shared/Lists.h"
#include "Shared/MEvent.h"

#include <atomic>
#include <cstdint>

#include <pthread.h>

class CTxtChannel;

class CClText final : public CClient
{
public:
    struct sBuffer
    {
        uint8_t* pData;
        uint64_t qwUsed;
        ~sBuffer() { delete[] pData; }
    };

    // Pool sizing of "/K3.Pool=" (KiB).
    static constexpr uint32_t BUFFER_SIZE_DEFAULT = 131072;
    static constexpr uint32_t BUFFER_COUNT_DEFAULT = 16;
    static constexpr uint64_t POOL_MIN = 49152;
    // Worker: wake-up period and the periods of the back-end's rolling check and write-out.
    static constexpr uint32_t WORKER_WAIT_MS = 100;
    static constexpr uint32_t ROLL_PERIOD_MS = 60000;
    static constexpr uint32_t DUMP_PERIOD_MS = 1000;
    // A producer waits this long in all for room before its record is refused as "no free buffer".
    static constexpr uint32_t ROOM_WAIT_MS = 100;
    static constexpr uint32_t ROOM_WAIT_TOTAL_MS = 10000;

    CClText(char** arguments, int32_t count);
    ~CClText() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    int      Close() override;


private:
    enum eWorker_Slot : uint32_t
    {
        eSlot_Exit  = 0,
        eSlot_Data  = 1,
        eSlot_Flush = 2
    };

    uint32_t Init_Base(char** arguments, int32_t count);
    uint32_t Init_Pool(char** arguments, int32_t count);
    uint32_t Init_Backend(char** arguments, int32_t count);
    uint32_t Init_Thread(char** arguments, int32_t count);

    static void* Static_Routine(void* sink);
    void Routine();
    void Periodic(uint32_t& roll_tick, uint32_t& dump_tick);

    uint32_t Parse_Buffer(const uint8_t* data, uint64_t size);
    uint32_t Parse_Packet(uint32_t channel, const uint8_t* data, uint64_t size);
    bool Carry_Reserve(uint64_t size);
    void Decode_Held_Locked();

    uint64_t Room_Locked() const;
    void Put_Locked(const uint8_t* data, uint64_t size);
    void Recycle_Locked(sBuffer* buffer);
    bool Is_Worker() const;

    std::atomic<int32_t> m_iRefused_Memory{0};
    std::atomic<int32_t> m_iRefused_Closed{0};
    std::atomic<int32_t> m_iRefused_Argument{0};
    std::atomic<bool>    m_bCopying{false};  // a thread copies a frame under the status lock
    pthread_t            m_hCopying{};       // that thread
    CMEvent              m_cWorker_Event;
    uint32_t             m_dwEvent_Ready = 0;
    uint32_t             m_dwThread_Created = 0;
    pthread_t            m_hThread{};
    CMEvent              m_cSpace_Event;
    uint32_t             m_dwSender_Waiting = 0;
    CBList<sBuffer*>     m_cFree;
    CBList<sBuffer*>     m_cReady;
    sBuffer*             m_pCurrent = nullptr;
    uint32_t             m_dwBuffer_Size = 0;
    uint32_t             m_dwBuffer_Count = 0;
    uint32_t             m_dwSwap = 0;
    uint8_t*             m_pCarry = nullptr;
    uint64_t             m_qwCarry_Capacity = 0;
    uint64_t             m_qwCarry_Held = 0;
    CTxtChannel*         m_pDecoders[K3_CHANNELS_MAX] = {};
    CClTextSink::sLog    m_sLog{};
    CClTextFormat        m_cFormat;
    CClTextSink*         m_pBackend = nullptr;
};

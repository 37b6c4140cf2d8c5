// Text sink: framed copies into a buffer pool on the producers' side, decoding and line output on one worker.
#include "ClText.h"

#include "TxtChannel.h"
#include "Unaligned.h"

#include "Shared/Clock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// Trace record subtypes the sink acts on.
enum eSubtype : uint32_t
{
    eInfo         = 0,
    eDescription  = 1,
    eData         = 2,
    eClose        = 4,
    eThread_Start = 5,
    eThread_Stop  = 6,
    eModule       = 7
};

// The carry buffer holds a frame that runs over the end of one pool buffer into the next. It
// starts at 4096 bytes and Carry_Reserve grows it in multiples of 1024.
constexpr uint64_t CARRY_INITIAL = 4096;
constexpr uint64_t CARRY_STEP = 1024;
// Every frame starts with a 4-byte word from K3_Frame_Header that holds the frame's whole size,
// this word included, together with its channel.
constexpr uint32_t FRAME_HEAD = 4;
} // namespace

// The thread step comes last because the worker reads the pool, the carry buffer and the back-end,
// and the earlier steps create them.
CClText::CClText(char** arguments, int32_t count)
    : CClient(eText, arguments, count)
{
    Init_Steps(this, {&CClText::Init_Base, &CClText::Init_Pool, &CClText::Init_Backend, &CClText::Init_Thread},
               arguments, count);
}

CClText::~CClText()
{
    // Close runs first: it stops the worker and, once the worker has been joined, decodes what is
    // still held, while the back-end and decoders still exist; only then are they freed here.
    Uninit_Crash_Handler();
    Close();
    delete m_pBackend;
    m_pBackend = nullptr;
    delete m_pCurrent;
    m_pCurrent = nullptr;
    free(m_pCarry);
    m_pCarry = nullptr;
    m_cFree.Clear(1);
    m_cReady.Clear(1);
    for (CTxtChannel*& decoder : m_pDecoders)
    {
        delete decoder;
        decoder = nullptr;
    }
    Unshare();
}

uint32_t CClText::Init_Base(char** arguments, int32_t count)
{
    return m_cFormat.Init(arguments, count);
}

uint32_t CClText::Init_Pool(char** arguments, int32_t count)
{
    m_dwBuffer_Size = BUFFER_SIZE_DEFAULT;
    m_dwBuffer_Count = BUFFER_COUNT_DEFAULT;
    if (const char* pool = Get_Argument_Text_Value(arguments, count, "/K3.Pool="))
    {
        // The option is in KiB. The largest buffer size that still gives more than two buffers
        // wins. For example, "/K3.Pool=1024" gives 1048576 bytes, so 8 buffers of 131072. The
        // minimum of 49152 bytes gives 0, 0 and 1 for the first three sizes, then 3 buffers of
        // 16384, so some size always matches.
        uint64_t bytes = static_cast<uint32_t>(strtoull(pool, nullptr, 10) * 1024);
        if (bytes < POOL_MIN)
        {
            bytes = POOL_MIN;
        }
        static const uint32_t SIZES[] = {131072, 65536, 32768, 16384};
        for (uint32_t size : SIZES)
        {
            if (bytes / size > 2)
            {
                m_dwBuffer_Size = size;
                m_dwBuffer_Count = static_cast<uint32_t>(bytes / size);
                break;
            }
        }
    }

    // If any allocation fails, the buffers already made stay in the free list. A failed Append
    // deletes the sBuffer, whose destructor frees its data; if only the sBuffer allocation failed,
    // the data is freed directly.
    for (uint32_t i = 0; i < m_dwBuffer_Count; ++i)
    {
        uint8_t* data = new (std::nothrow) uint8_t[m_dwBuffer_Size];
        sBuffer* buffer = data ? new (std::nothrow) sBuffer{data, 0} : nullptr;
        if (!buffer || !m_cFree.Append(buffer))
        {
            if (buffer)
            {
                delete buffer;
            }
            else
            {
                delete[] data;
            }
            K3_Set_Last_Error(K3_ERROR_MEMORY);
            return 2;
        }
    }
    // The ready list gets a cell for every buffer now, so moving a buffer there never needs memory later (a
    // frame half copied could not be taken back).
    for (uint32_t i = 0; i < m_dwBuffer_Count; ++i)
    {
        if (!m_cReady.Append(nullptr))
        {
            K3_Set_Last_Error(K3_ERROR_MEMORY);
            return 2;
        }
    }
    // The placeholder null entries are removed, so the ready list starts empty before any buffer
    // is queued.
    m_cReady.Clear(0);

    m_pCarry = static_cast<uint8_t*>(malloc(CARRY_INITIAL));
    if (!m_pCarry)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Pool: Memory fragment allocation failed");
        return 2;
    }
    m_qwCarry_Capacity = CARRY_INITIAL;
    return 0;
}

uint32_t CClText::Init_Backend(char** arguments, int32_t count)
{
    m_pBackend = CClTextSink::Create(arguments, count);
    if (!m_pBackend)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return 2;
    }
    // A back-end that could not be created counts as a memory failure. Otherwise this step returns
    // whatever the back-end's own Initialize returns.
    return m_pBackend->Initialize(arguments, count);
}

uint32_t CClText::Init_Thread(char**, int32_t)
{
    if (!m_cWorker_Event.Init(3, 0, 2, 0) || !m_cSpace_Event.Init(1, 0))
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Exit event wasn't created !");
        return 2;
    }
    // This is set only after both events exist, so Flush and Close signal the worker only through
    // an event that was created.
    m_dwEvent_Ready = 1;
    if (pthread_create(&m_hThread, nullptr, &CClText::Static_Routine, this) != 0)
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        K3_JOURNAL(m_pJournal, IJournal::eError, "Communication thread wasn't created !");
        return 2;
    }
    // The flag is set only after pthread_create succeeds. Is_Worker, Sent and Close test it before
    // they use m_hThread.
    m_dwThread_Created = 1;
    return 0;
}

bool CClText::Is_Worker() const
{
    // Before the thread exists, m_hThread is never compared, so no thread counts as the worker.
    return m_dwThread_Created && pthread_equal(pthread_self(), m_hThread);
}

int CClText::Get_Info(sK3C_Info* info)
{
    if (!info)
    {
        return 0;
    }
    CLock guard(&m_cStatus_Lock);
    // "Used" counts only full or flushed buffers waiting in the ready list, and "free" counts
    // those in the free list. The partly filled current buffer is in neither. For example, 16
    // buffers of 131072 with 3 ready and 12 free report 393216 used, 1572864 free and 2097152 in
    // the pool.
    info->uMemory_Used = m_dwBuffer_Size * m_cReady.Get_Count();
    info->uMemory_Free = m_dwBuffer_Size * m_cFree.Get_Count();
    info->uMemory_Pool = m_dwBuffer_Size * m_dwBuffer_Count;
    info->uRefused_Memory = static_cast<uint32_t>(m_iRefused_Memory.load());
    info->uRefused_Offline = static_cast<uint32_t>(m_iRefused_Closed.load());
    info->uRefused_Argument = static_cast<uint32_t>(m_iRefused_Argument.load());
    Add_Refused_Calls(info);
    return 1;
}

uint64_t CClText::Room_Locked() const
{
    // The room is the free buffers plus what is left in the current buffer. For example, 2 free
    // buffers of 16384 and a current one with 10000 used give 32768 + 6384 = 39152 bytes.
    uint64_t room = static_cast<uint64_t>(m_dwBuffer_Size) * m_cFree.Get_Count();
    if (m_pCurrent)
    {
        room += m_dwBuffer_Size - m_pCurrent->qwUsed;
    }
    return room;
}

void CClText::Put_Locked(const uint8_t* data, uint64_t size)
{
    // A frame may span several buffers. Callers must first check that Room_Locked covers the size.
    // A buffer filled to the end moves to the ready list and wakes the worker, and the next bytes
    // go into a fresh free buffer.
    while (size)
    {
        if (!m_pCurrent)
        {
            auto* cell = m_cFree.Get_Head();
            if (!cell)
            {
                return; // cannot happen: the room was counted first
            }
            m_pCurrent = CBList<sBuffer*>::Cell_Element(cell);
            m_cFree.Cell_Release(cell, 1, 0);
        }
        const uint64_t left = m_dwBuffer_Size - m_pCurrent->qwUsed;
        const uint64_t take = size < left ? size : left;
        memcpy(m_pCurrent->pData + m_pCurrent->qwUsed, data, take);
        m_pCurrent->qwUsed += take;
        data += take;
        size -= take;
        if (m_pCurrent->qwUsed == m_dwBuffer_Size)
        {
            m_cReady.Append(m_pCurrent); // its cell was made at construction
            m_pCurrent = nullptr;
            m_cWorker_Event.Set(eSlot_Data);
        }
    }
}

uint32_t CClText::Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    if (m_uStatus)
    {
        K3_Count_Refusal(m_iRefused_Argument);
        return m_uStatus;
    }
    if (!chunks || !count || channel >= K3_CHANNELS_MAX)
    {
        K3_Count_Refusal(m_iRefused_Argument);
        return K3_RESULT_BAD_ARGUMENT;
    }
    // The frame word must tell the truth: a size the 27 bits cannot hold, or one the chunks do not add up to,
    // would put every later frame of the stream out of step.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!chunks[i].pData && chunks[i].uSize)
        {
            K3_Count_Refusal(m_iRefused_Argument);
            return K3_RESULT_BAD_ARGUMENT;
        }
        sum += chunks[i].uSize;
    }
    // For example, a total of 100 payload bytes makes a 104-byte frame. The word records 104, and
    // decoding strips those 4 bytes again.
    const uint64_t frame = static_cast<uint64_t>(total) + FRAME_HEAD;
    if (sum != total || frame > K3_FRAME_SIZE_MAX)
    {
        K3_Count_Refusal(m_iRefused_Argument);
        return K3_RESULT_BAD_ARGUMENT;
    }
    const uint32_t word = K3_Frame_Header(static_cast<uint32_t>(frame), channel);

    CLock guard(&m_cStatus_Lock);
    if (!m_uConnected)
    {
        K3_Count_Refusal(m_iRefused_Closed);
        return K3_RESULT_NOT_READY;
    }
    // A frame at least as large as the whole pool could never find room, so it is refused at once
    // instead of waiting. For example, with 3 buffers of 16384, a frame of 49152 is refused.
    if (static_cast<uint64_t>(m_dwBuffer_Size) * m_dwBuffer_Count <= frame)
    {
        K3_Count_Refusal(m_iRefused_Memory);
        return K3_RESULT_NO_BUFFER;
    }

    // A call made while this thread is already copying a frame (the crash flush of a fault inside that copy) holds
    // the lock twice: releasing it once would not let the worker in.
    const bool nested = m_bCopying.load() && pthread_equal(m_hCopying, pthread_self());

    // The worker frees the room; it never waits for itself (a record sent while it decodes, in a crash), and
    // nobody waits for ever on a worker that has stopped taking buffers.
    uint32_t waited = 0;
    const uint32_t start = GetTickCount();
    while (Room_Locked() < frame)
    {
        // Waiting ends with a refusal when the thread calling Sent is the worker or is already
        // copying, when there is no worker, or after 10000 ms in total.
        if (nested || Is_Worker() || !m_dwThread_Created || waited >= ROOM_WAIT_TOTAL_MS)
        {
            K3_Count_Refusal(m_iRefused_Memory);
            return K3_RESULT_NO_BUFFER;
        }
        m_dwSender_Waiting = 1;
        // The lock is released while waiting so the worker can decode and recycle buffers.
        // Recycle_Locked sets the space event when m_dwSender_Waiting is set. Close may clear
        // m_uConnected during the wait, so the connection is checked again after relocking.
        m_cStatus_Lock.Unlock();
        m_cSpace_Event.Wait(ROOM_WAIT_MS);
        m_cStatus_Lock.Lock();
        waited = GetTickInterval(start, GetTickCount());
        if (!m_uConnected)
        {
            K3_Count_Refusal(m_iRefused_Closed);
            return K3_RESULT_NOT_READY;
        }
    }

    uint8_t head[FRAME_HEAD];
    memcpy(head, &word, sizeof(word));
    // The caller's bytes are read here, with the status lock held: a fault in them must not make the crash flush
    // wait for a worker that waits for this lock.
    m_hCopying = pthread_self();
    m_bCopying = true;
    Put_Locked(head, sizeof(head));
    for (uint32_t i = 0; i < count; ++i)
    {
        if (chunks[i].uSize)
        {
            Put_Locked(static_cast<const uint8_t*>(chunks[i].pData), chunks[i].uSize);
        }
    }
    // The flag is restored to its previous value rather than cleared, so an outer copy on this
    // thread stays marked as copying after a nested call returns.
    m_bCopying = nested;
    return K3_RESULT_OK;
}

int CClText::Flush()
{
    // The flush only signals the worker and returns before anything is written. The worker moves a
    // partly filled current buffer to the ready list and signals data for it.
    if (m_dwEvent_Ready)
    {
        m_cWorker_Event.Set(eSlot_Flush);
    }
    return 1;
}

void* CClText::Static_Routine(void* sink)
{
    pthread_setname_np(pthread_self(), "K3 text writer");
    static_cast<CClText*>(sink)->Routine();
    return nullptr;
}

void CClText::Periodic(uint32_t& roll_tick, uint32_t& dump_tick)
{
    if (!m_pBackend)
    {
        return;
    }
    const uint32_t now = GetTickCount();
    // The back-end's rolling check runs at most once per 60000 ms and its write-out at most once
    // per 1000 ms. Each tick advances only when its action runs. The worker calls this after every
    // wake-up, at least every 100 ms.
    if (GetTickInterval(roll_tick, now) > ROLL_PERIOD_MS)
    {
        m_pBackend->TryRoll();
        roll_tick = now;
    }
    if (GetTickInterval(dump_tick, now) > DUMP_PERIOD_MS)
    {
        m_pBackend->DumpBuffers();
        dump_tick = now;
    }
}

void CClText::Recycle_Locked(sBuffer* buffer)
{
    // A recycled buffer goes back empty to the head of the free list. One waiting producer, if
    // any, is woken.
    buffer->qwUsed = 0;
    if (!m_cFree.Add_After(nullptr, buffer))
    {
        delete buffer; // the pool shrinks by one rather than lose track of the block
        --m_dwBuffer_Count;
    }
    if (m_dwSender_Waiting)
    {
        m_cSpace_Event.Set(0);
        m_dwSender_Waiting = 0;
    }
}

void CClText::Routine()
{
    uint32_t roll_tick = GetTickCount();
    uint32_t dump_tick = roll_tick;
    while (true)
    {
        // The exit slot leads to one last Periodic and a return. Buffers still held at that point
        // are decoded by Close after the join.
        const uint32_t signal = m_cWorker_Event.Wait(WORKER_WAIT_MS);
        if (signal == eSlot_Exit)
        {
            Periodic(roll_tick, dump_tick);
            return;
        }
        if (signal == eSlot_Flush)
        {
            CLock guard(&m_cStatus_Lock);
            if (m_pCurrent && m_pCurrent->qwUsed)
            {
                if (m_cReady.Append(m_pCurrent))
                {
                    m_pCurrent = nullptr;
                    m_cWorker_Event.Set(eSlot_Data);
                }
            }
        }
        else
        {
            // On any other wake-up, data or not, one buffer is taken: the oldest ready one, or
            // else a partly filled current buffer. That way partial data is still decoded without
            // a flush. Decoding runs outside the lock so producers can keep copying meanwhile.
            sBuffer* buffer = nullptr;
            {
                CLock guard(&m_cStatus_Lock);
                if (auto* cell = m_cReady.Get_Head())
                {
                    buffer = CBList<sBuffer*>::Cell_Element(cell);
                    m_cReady.Cell_Release(cell, 1, 0);
                }
                else if (m_pCurrent && m_pCurrent->qwUsed)
                {
                    buffer = m_pCurrent;
                    m_pCurrent = nullptr;
                }
            }
            if (buffer)
            {
                // A decoding error loses what it reported; the worker goes on with the next buffer.
                Parse_Buffer(buffer->pData, buffer->qwUsed);
                CLock guard(&m_cStatus_Lock);
                Recycle_Locked(buffer);
            }
        }
        Periodic(roll_tick, dump_tick);
    }
}

bool CClText::Carry_Reserve(uint64_t size)
{
    if (m_qwCarry_Capacity >= size)
    {
        return true;
    }
    // The capacity is rounded up to a multiple of 1024; for example, a request for 5000 bytes
    // reserves 5120. If the reallocation fails, the carry and any bytes it held are dropped. The
    // next call starts again from a null block.
    const uint64_t capacity = (size + CARRY_STEP - 1) / CARRY_STEP * CARRY_STEP;
    uint8_t* larger = static_cast<uint8_t*>(realloc(m_pCarry, capacity));
    if (!larger)
    {
        free(m_pCarry);
        m_pCarry = nullptr;
        m_qwCarry_Capacity = 0;
        m_qwCarry_Held = 0;
        return false;
    }
    m_pCarry = larger;
    m_qwCarry_Capacity = capacity;
    return true;
}

uint32_t CClText::Parse_Buffer(const uint8_t* data, uint64_t size)
{
    // Buffers must be parsed in the order they were filled, because a frame cut at a buffer's end
    // continues at the start of the next one, and the carry keeps its first part between calls.
    // The return value is 0 when the buffer was used up or kept in the carry, and 2 on a broken
    // frame word or a failed carry allocation.
    uint64_t at = 0;
    while (at < size)
    {
        if (m_qwCarry_Held)
        {
            // A frame word itself may be split across buffers. Its missing bytes are gathered
            // first, and if the buffer ends before all 4 are there, the partial word waits in the
            // carry.
            if (m_qwCarry_Held < FRAME_HEAD)
            {
                const uint64_t need = FRAME_HEAD - m_qwCarry_Held;
                const uint64_t take = need < size - at ? need : size - at;
                memcpy(m_pCarry + m_qwCarry_Held, data + at, take);
                m_qwCarry_Held += take;
                at += take;
                if (m_qwCarry_Held < FRAME_HEAD)
                {
                    return 0;
                }
            }
            const uint32_t word = Read_U32(m_pCarry);
            const uint64_t frame = K3_Frame_Size(word);
            // A size below 4 cannot be a frame. The carry is dropped, along with the rest of this
            // buffer.
            if (frame < FRAME_HEAD)
            {
                m_qwCarry_Held = 0;
                return 2;
            }
            if (!Carry_Reserve(frame))
            {
                return 2;
            }
            // The carry is filled up to the frame size the word gives. Once it is complete, the
            // frame is decoded from the carry and parsing goes on with the bytes that follow it.
            const uint64_t need = frame - m_qwCarry_Held;
            const uint64_t take = need < size - at ? need : size - at;
            memcpy(m_pCarry + m_qwCarry_Held, data + at, take);
            m_qwCarry_Held += take;
            at += take;
            if (m_qwCarry_Held == frame)
            {
                m_qwCarry_Held = 0;
                // Frames are the sink's own: a record error inside one loses that frame only.
                Parse_Packet(K3_Frame_Channel(word), m_pCarry + FRAME_HEAD, frame - FRAME_HEAD);
            }
            continue;
        }

        const uint64_t rest = size - at;
        // A frame that fits entirely in what is left of the buffer is decoded in place, without
        // copying. For example, with 10 bytes left and a 104-byte frame, the 10 bytes go to the
        // carry instead.
        if (rest > FRAME_HEAD)
        {
            const uint32_t word = Read_U32(data + at);
            const uint64_t frame = K3_Frame_Size(word);
            if (frame < FRAME_HEAD)
            {
                return 2;
            }
            if (frame <= rest)
            {
                Parse_Packet(K3_Frame_Channel(word), data + at + FRAME_HEAD, frame - FRAME_HEAD);
                at += frame;
                continue;
            }
        }
        // At least 4 bytes are reserved, so the word-completion step above can copy the missing
        // header bytes into the carry.
        if (!Carry_Reserve(rest < FRAME_HEAD ? FRAME_HEAD : rest))
        {
            return 2;
        }
        memcpy(m_pCarry, data + at, rest);
        m_qwCarry_Held = rest;
        return 0;
    }
    return 0;
}

uint32_t CClText::Parse_Packet(uint32_t channel, const uint8_t* data, uint64_t size)
{
    // Each record starts with a 4-byte header that gives its size and subtype. A size below 4, or
    // one that runs past the frame's end, stops decoding of the rest of the frame with 2.
    if (channel >= K3_CHANNELS_MAX)
    {
        return 2;
    }
    uint32_t answer = 0;
    uint64_t at = 0;
    while (at < size)
    {
        if (size - at < 4)
        {
            return 2;
        }
        const uint32_t header = Read_U32(data + at);
        const uint32_t length = K3_Record_Size(header);
        if (length < 4 || length > size - at)
        {
            return 2;
        }
        const uint8_t* record = data + at;
        const uint32_t subtype = K3_Record_Subtype(header);
        CTxtChannel*& decoder = m_pDecoders[channel];
        if (!decoder)
        {
            // A channel slot gets its decoder from an info record. Records that arrive before one
            // are skipped, and the result becomes 2, while the rest of the frame is still read.
            if (subtype == eInfo)
            {
                decoder = CTxtChannel::Create(record, length, m_dwSwap);
            }
            else
            {
                answer = 2;
            }
            at += length;
            continue;
        }
        switch (subtype)
        {
        case eDescription:
            decoder->PutFormat(record, length);
            break;
        case eData:
            if (decoder->Format(record, length, m_sLog))
            {
                const char* text = nullptr;
                uint64_t    bytes = 0;
                if (m_cFormat.Render(m_sLog, text, bytes) && m_pBackend)
                {
                    m_pBackend->Log(m_sLog, text, bytes);
                }
            }
            break;
        case eClose:
            // After a close record, the slot needs a new info record before its later records are
            // decoded.
            delete decoder;
            decoder = nullptr;
            break;
        case eThread_Start:
            decoder->RegisterThread(record, length);
            break;
        case eThread_Stop:
            decoder->UnregisterThread(record, length);
            break;
        case eModule:
            decoder->PutModule(record, length);
            break;
        default:
            break;
        }
        at += length;
    }
    return answer;
}

void CClText::Decode_Held_Locked()
{
    // This is called by Close only after the worker has been joined. It drains the ready list in
    // order and then the partly filled current buffer, so frames that span buffers still join up.
    while (auto* cell = m_cReady.Get_Head())
    {
        sBuffer* buffer = CBList<sBuffer*>::Cell_Element(cell);
        m_cReady.Cell_Release(cell, 1, 0);
        Parse_Buffer(buffer->pData, buffer->qwUsed);
        Recycle_Locked(buffer);
    }
    if (m_pCurrent)
    {
        sBuffer* buffer = m_pCurrent;
        m_pCurrent = nullptr;
        Parse_Buffer(buffer->pData, buffer->qwUsed);
        Recycle_Locked(buffer);
    }
}

int CClText::Close()
{
    Flush_Channels();

    // This stays true when no worker was ever started, so Close may decode directly.
    bool worker_gone = !m_dwThread_Created;
    if (m_dwEvent_Ready)
    {
        m_cWorker_Event.Set(eSlot_Exit);
    }
    if (m_dwThread_Created)
    {
        const bool copying_here = m_bCopying.load() && pthread_equal(m_hCopying, pthread_self());
        // Joining is skipped when Close runs on the worker itself, or on a thread that is copying
        // a frame, where it would wait on a thread that cannot finish.
        if (!Is_Worker() && !copying_here && pthread_join(m_hThread, nullptr) == 0)
        {
            // Producers waiting for room read the flag under this lock and stop waiting for a worker that is gone.
            CLock guard(&m_cStatus_Lock);
            m_dwThread_Created = 0;
            worker_gone = true;
        }
        else
        {
            K3_JOURNAL(m_pJournal, IJournal::eCritical, "Can't close file thread !");
        }
    }

    CLock guard(&m_cStatus_Lock);
    if (!worker_gone)
    {
        // The decoders and the back-end still belong to the worker. When this is the worker itself (a crash
        // inside a decoder), what the back-end already holds is written out; nothing more is decoded.
        if (Is_Worker() && m_pBackend)
        {
            m_pBackend->DumpBuffers();
        }
        m_uConnected = 0;
        return 1;
    }
    // m_uConnected is cleared at the end of the first Close. A later Close, such as the one in the
    // destructor, therefore decodes nothing more and deletes an already null back-end.
    if (m_uConnected)
    {
        Decode_Held_Locked();
    }
    m_uConnected = 0;
    delete m_pBackend;
    m_pBackend = nullptr;
    return 1;
}

CClient* K3_New_Text_Sink(char** arguments, int32_t count)
{
    // Allocation failure returns null instead of throwing.
    return new (std::nothrow) CClText(arguments, count);
}

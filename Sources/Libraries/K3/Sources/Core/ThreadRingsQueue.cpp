// The rings' owner's queue: the frames channels hand over (a thread's or module's record, a verbosity, a stream's
// description behind another stream, a close), one list per slot in the order they came. The merge sends a slot's
// front frame as soon as the records of its stream before it went, between its runs of records, so the frames keep
// the merge's time order and a slot's streams follow one another within one pass.
#include "ThreadRingsParts.h"

#include "Client.h"

#include <cstdlib>

using namespace K3Rings;

bool CThread_Rings::Queue_Frame(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                                eQueued kind, uint64_t cap, bool front)
{
    if (kind == eQueued_Frame && m_uQueued_Bytes + total > QUEUED_BYTES_MAX)
    {
        return false;
    }
    sStream& state = m_cStreams[stream];
    if (cap == UINT64_MAX)
    {
        // A stream with nothing in the rings has no record to go first.
        cap = state.bRinged ? Clock_Of(state) : 0;
    }
    auto* queued = static_cast<sQueued*>(malloc(sizeof(sQueued) + total));
    if (!queued)
    {
        if (kind == eQueued_Close)
        {
            // Without memory for it the close is given up: the stream must not wait for it forever.
            Close_Went(stream, false, 0);
        }
        return false;
    }
    *queued = sQueued{nullptr, cap, stream, kind, state.uEpoch, total};
    uint8_t* at = queued->Bytes();
    for (uint32_t i = 0; i < count; ++i)
    {
        if (chunks[i].uSize)
        {
            memcpy(at, chunks[i].pData, chunks[i].uSize);
            at += chunks[i].uSize;
        }
    }
    const uint32_t slot = Slot_Of(stream);
    sSlot_Queue& list = m_pQueued[slot];
    if (!list.pHead)
    {
        list.pHead = list.pTail = queued;
    }
    else if (front)
    {
        queued->pNext = list.pHead;
        list.pHead = queued;
    }
    else
    {
        list.pTail->pNext = queued;
        list.pTail = queued;
    }
    m_uQueued_Slots |= 1u << slot;
    m_uQueued_Bytes += total;
    m_uQueued_Count.fetch_add(1, std::memory_order_release);
    ++state.uQueued;
    Set_Routes(slot);
    return true;
}

void CThread_Rings::Pop_Front(uint32_t slot)
{
    sSlot_Queue& list = m_pQueued[slot];
    sQueued* queued = list.pHead;
    list.pHead = queued->pNext;
    if (!list.pHead)
    {
        list.pTail = nullptr;
        m_uQueued_Slots &= ~(1u << slot);
    }
    m_uQueued_Bytes -= queued->uSize;
    m_uQueued_Count.fetch_sub(1, std::memory_order_release);
    --m_cStreams[queued->uStream].uQueued;
    Set_Routes(slot);
    free(queued);
}

CThread_Rings::sQueued* CThread_Rings::Slot_Front(uint32_t slot)
{
    while (sQueued* queued = m_pQueued[slot].pHead)
    {
        const sStream& state = m_cStreams[queued->uStream];
        // A frame that followed its stream's close, or that a later description of its stream covers, goes nowhere.
        const bool late = state.bClose_Went && queued->eKind == eQueued_Frame;
        const bool covered = queued->eKind != eQueued_Close && queued->uEpoch != state.uEpoch;
        if (!late && !covered)
        {
            return queued;
        }
        if (queued->uSize)
        {
            const sK3C_Data_Chunk piece{queued->Bytes(), queued->uSize};
            m_qwAbandoned.fetch_add(K3_Count_Data_Records(&piece, 1), std::memory_order_relaxed);
        }
        Pop_Front(slot);
    }
    return nullptr;
}

void CThread_Rings::Note_Fronts()
{
    // A front frame that a call in flight holds back stays so for the pass: the merge does not look at it again.
    m_qwFront_Cap = UINT64_MAX;
    for (uint32_t slots = m_uQueued_Slots; slots && !m_sRules.bUnknown; slots &= slots - 1)
    {
        const sQueued* front = Slot_Front(static_cast<uint32_t>(__builtin_ctz(slots)));
        if (front && m_cStreams[front->uStream].qwBound >= front->qwCap)
        {
            m_qwFront_Cap = std::min(m_qwFront_Cap, front->qwCap);
        }
    }
}

bool CThread_Rings::Queued_Due(const sQueued& queued, uint64_t limit) const
{
    // Due once no record of its stream as old as it is left, nor may still come from a call in flight. Such a record
    // may wait in a thread's ring behind another stream's head, where the heads do not show it (its stream's records
    // wait for a frame, or the sink stopped the pass): so no head may be as old as it either, as a ring's records
    // are no older than its head.
    const sStream& state = m_cStreams[queued.uStream];
    return !m_sRules.bUnknown && limit > queued.qwCap && state.qwBound >= queued.qwCap;
}

CThread_Rings::sSent CThread_Rings::Send_Due(uint64_t limit, bool final, bool in_batch)
{
    sSent sent{false, false, false};
    for (uint32_t slots = m_uQueued_Slots; slots; slots &= slots - 1)
    {
        const uint32_t slot = static_cast<uint32_t>(__builtin_ctz(slots));
        while (sQueued* queued = Slot_Front(slot))
        {
            if (!final && m_pSink->Offline())
            {
                sent.bBlocked = true;
                Note_Fronts();
                return sent;
            }
            if (!final && !Queued_Due(*queued, limit))
            {
                // It holds the later frames of its slot, not of the others.
                sent.bWaits = true;
                break;
            }
            if (in_batch)
            {
                Close_Window();
            }
            else
            {
                m_pSink->Begin_Batch();
            }
            const sK3C_Data_Chunk piece{queued->Bytes(), queued->uSize};
            ISink::eStore stored = ISink::eStored;
            uint64_t mark = 0;
            if (queued->eKind == eQueued_Close)
            {
                stored = m_pSink->Store_Last(slot, &piece, piece.uSize ? 1 : 0, piece.uSize, &mark);
            }
            else if (piece.uSize)
            {
                stored = m_pSink->Store(slot, &piece, 1, piece.uSize, false);
            }
            if (!in_batch)
            {
                m_pSink->End_Batch();
            }
            if (!final && (stored == ISink::eNo_Room || (stored == ISink::eLost && m_pSink->Offline())))
            {
                // Kept for later: the sink is full, or its connection dropped since it was asked.
                sent.bBlocked = true;
                Note_Fronts();
                return sent;
            }
            const uint32_t stream = queued->uStream;
            Queued_Done(*queued, stored, mark);
            Pop_Front(slot);
            sent.bWent = true;
            // Its stream's records may go further now, and so may the next stream of the slot once its description
            // went.
            Refresh_Top(stream);
            if (const sQueued* next = Slot_Front(slot); next && next->uStream != stream)
            {
                Refresh_Top(next->uStream);
            }
        }
    }
    Note_Fronts();
    return sent;
}

bool CThread_Rings::Send_Queued(bool final, bool& waits)
{
    // A frame that went may let a stream be retired: the deliveries are looked at first, and again in the next pass.
    Look_At_Deliveries();
    const sSent sent = Send_Due(m_qwLeft_Any, final, false);
    waits = sent.bWaits;
    m_bQueue_Held.store(sent.bBlocked, std::memory_order_relaxed);
    return sent.bBlocked;
}

void CThread_Rings::Queued_Done(const sQueued& queued, ISink::eStore stored, uint64_t mark)
{
    const sK3C_Data_Chunk bytes{queued.Bytes(), queued.uSize};
    if (stored == ISink::eStored && bytes.uSize)
    {
        if (queued.eKind == eQueued_Describe)
        {
            Described_Anew(queued.uStream);
        }
        else
        {
            Tell_Clock(true, true);
        }
    }
    else if (stored != ISink::eStored)
    {
        // Its call was answered TRUE: the data records it carries (a description or a thread's record carries none)
        // are counted as a ring's would be, given up or lost with the sink.
        if (const uint32_t records = bytes.uSize ? K3_Count_Data_Records(&bytes, 1) : 0)
        {
            if (stored == ISink::eNo_Room)
            {
                m_qwAbandoned.fetch_add(records, std::memory_order_relaxed);
            }
            else
            {
                m_pSink->Lost(records, true);
            }
        }
    }
    if (queued.eKind == eQueued_Close)
    {
        Close_Went(queued.uStream, stored == ISink::eStored, mark);
    }
}

bool CThread_Rings::Queued_For(uint32_t stream) const
{
    if (stream == ALL_STREAMS)
    {
        return m_uQueued_Slots != 0;
    }
    return m_cStreams.Holds(stream) && m_cStreams[stream].uQueued != 0;
}

void CThread_Rings::Drop_Queued(uint32_t stream)
{
    const uint32_t slot = Slot_Of(stream);
    sSlot_Queue& list = m_pQueued[slot];
    sQueued* kept_tail = nullptr;
    sQueued** link = &list.pHead;
    while (sQueued* queued = *link)
    {
        if (queued->uStream != stream)
        {
            kept_tail = queued;
            link = &queued->pNext;
            continue;
        }
        *link = queued->pNext;
        if (queued->uSize)
        {
            const sK3C_Data_Chunk piece{queued->Bytes(), queued->uSize};
            m_qwAbandoned.fetch_add(K3_Count_Data_Records(&piece, 1), std::memory_order_relaxed);
        }
        m_uQueued_Bytes -= queued->uSize;
        m_uQueued_Count.fetch_sub(1, std::memory_order_release);
        --m_cStreams[stream].uQueued;
        free(queued);
    }
    list.pTail = kept_tail;
    if (!list.pHead)
    {
        m_uQueued_Slots &= ~(1u << slot);
    }
    Set_Routes(slot);
}

const CThread_Rings::sQueued* CThread_Rings::Queued_Close(uint32_t stream) const
{
    for (const sQueued* queued = m_pQueued[Slot_Of(stream)].pHead; queued; queued = queued->pNext)
    {
        if (queued->uStream == stream && queued->eKind == eQueued_Close)
        {
            return queued;
        }
    }
    return nullptr;
}

void CThread_Rings::Free_Queued()
{
    for (sSlot_Queue& list : m_pQueued)
    {
        while (sQueued* queued = list.pHead)
        {
            list.pHead = queued->pNext;
            free(queued);
        }
        list.pTail = nullptr;
    }
    m_uQueued_Slots = 0;
}

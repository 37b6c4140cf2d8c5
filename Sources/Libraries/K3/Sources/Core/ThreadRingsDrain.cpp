// The thread rings' drains and closes: everything committed handed over on the calling thread (a flush, a closing
// channel or sink), a frame that must go behind what the rings hold (a stream's description, a close, a record too
// large for a ring), and the waits of a close for a full or absent sink, each as the sink's clock says.
#include "ThreadRingsParts.h"

#include "Shared/Clock.h"

#include <sched.h>

#include <cstdlib>

using namespace K3Rings;

namespace
{
// A moment without the merger's lock (held once) while a full sink's writer makes room.
void Pause_For_Sink(CLock& lock)
{
    lock.Unlock();
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    lock.Lock();
}
} // namespace

bool CThread_Rings::Drain_Everything(CLock& lock, eDrain kind, uint32_t channel, uint64_t cap)
{
    // Every record committed before now has an older time than its channel's clock read now, and goes out in time
    // order: a call still in flight with an older time is waited for, since its record goes first. With a cap, only
    // the channel's records up to it are due, and none newer goes. A full or absent sink is waited for as its
    // clock's verdict says; what a drain gives up on then is dropped, and shows as gaps in the sequence.
    if (m_bDiscard)
    {
        return true;
    }
    uint64_t until[K3_CHANNELS_MAX];
    uint64_t caps[K3_CHANNELS_MAX];
    std::fill(caps, caps + K3_CHANNELS_MAX, UINT64_MAX);
    if (cap != UINT64_MAX && channel < K3_CHANNELS_MAX)
    {
        std::fill(until, until + K3_CHANNELS_MAX, 0);
        until[channel] = cap;
        caps[channel] = cap;
    }
    else
    {
        Read_Clocks(until);
    }
    const uint32_t start = GetTickCount();
    eMode mode = eMerge;
    for (;;)
    {
        const sPass pass = Drain_Locked(mode, caps);
        // The frames queued before now go too, each behind the records before it.
        bool done = !pass.bBlocked && !pass.bUnknown && !Queued_For(cap == UINT64_MAX ? K3_CHANNELS_MAX : channel);
        for (uint32_t i = 0; done && i < K3_CHANNELS_MAX; ++i)
        {
            // Committed records no newer than until are out; for a cap, also those of calls still in flight.
            done = until[i] == UINT64_MAX || !until[i] ||
                   (m_pLeft[i] > until[i] && (cap == UINT64_MAX || m_pBound[i] >= until[i]));
        }
        if (done || (mode == eUnheld && !pass.bBlocked))
        {
            break;
        }
        const uint32_t spent = GetTickCount() - start;
        if (!pass.bBlocked)
        {
            // A call in flight ends in moments, unless its thread lost its processor, or waits for this lock to
            // store a record too large for its ring. Waited for as long as the drain wait, the records behind it go
            // as they are: its own comes out later, with the time of the record before it. A caller that holds its
            // channel's lock waits for it a moment only.
            if (kind == eDrain_No_Wait && spent > 1)
            {
                return false;
            }
            if (spent > m_uDrain_Wait.load(std::memory_order_relaxed))
            {
                mode = eUnheld;
                continue;
            }
            lock.Unlock();
            sched_yield();
            lock.Lock();
            continue;
        }
        if (kind == eDrain_No_Wait)
        {
            // The caller holds its channel's lock: it is not kept waiting for room or for the connection (the thread
            // that brings either may need that lock), and gives up nothing. The records wait in their rings.
            return false;
        }
        if (Verdict() == CSink_Clock::eGive_Up)
        {
            Drain_Locked(eFinal, caps);
            return true;
        }
        Pause_For_Sink(lock);
    }
    if (cap == UINT64_MAX)
    {
        // What came meanwhile goes too, as far as it is in order.
        Drain_Locked(eMerge);
    }
    return true;
}

CThread_Rings::ISink::eStore CThread_Rings::Store_Closing(uint32_t channel, const sK3C_Data_Chunk* chunks,
                                                          uint32_t count, uint32_t total)
{
    // A frame that ends a stream has no later chance, and the records that wait for the stream's description
    // (after a roll) go nowhere without it: a sink without room for it now is waited for, within limits, by the
    // closing channel, without its lock (the thread that makes the room may need it: the network sink's, to tell the
    // channel that the connection is back, the file sink's, to tell it of a new file).
    m_pSink->Begin_Batch();
    const ISink::eStore stored = m_pSink->Store(channel, chunks, count, total, false);
    m_pSink->End_Batch();
    Tell_Clock(stored == ISink::eStored, true);
    if (stored == ISink::eNo_Room || (stored == ISink::eLost && m_pSink->Offline()))
    {
        // Full, or away (an absent sink refuses it outright): the close waits for either to end.
        m_uClose_Deferred |= 1u << channel;
    }
    return stored;
}

bool CThread_Rings::Frames_Queued(uint32_t channel)
{
    std::lock_guard<CLock> guard(m_cLock);
    return channel < K3_CHANNELS_MAX && Queued_For(channel);
}

bool CThread_Rings::Close_Deferred(uint32_t channel)
{
    std::lock_guard<CLock> guard(m_cLock);
    const bool deferred = channel < K3_CHANNELS_MAX && (m_uClose_Deferred & (1u << channel));
    m_uClose_Deferred &= ~(1u << (channel % K3_CHANNELS_MAX));
    return deferred;
}

bool CThread_Rings::Wait_To_Close()
{
    // Turned back, the close found the sink away or full: either is waited in, as long as the sink's clock says.
    if (Verdict() == CSink_Clock::eGive_Up)
    {
        return false;
    }
    // A moment for the connection or the room. The rings' records are not drained here: those of a channel whose
    // stream is described again (after a roll) can go only behind the description its close sends, and each try
    // hands over what the sink takes.
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    return true;
}

void CThread_Rings::Drain()
{
    m_cLock.Lock();
    Drain_Everything(m_cLock, eDrain_Last);
    m_cLock.Unlock();
}

namespace
{
uint32_t Result_Of(CThread_Rings::ISink::eStore stored)
{
    switch (stored)
    {
    case CThread_Rings::ISink::eStored:
        return K3_RESULT_OK;
    case CThread_Rings::ISink::eNo_Room:
        return K3_RESULT_NO_BUFFER;
    default:
        return K3_RESULT_NOT_READY;
    }
}
} // namespace

uint32_t CThread_Rings::Put_Direct(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count,
                                   uint32_t total, bool is_data, const uint8_t* desc, uint32_t desc_size)
{
    if (channel >= K3_CHANNELS_MAX || !count)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    std::unique_lock<CLock> guard(m_cLock);
    uint32_t header = 0;
    if (chunks[0].pData && chunks[0].uSize >= sizeof(header))
    {
        memcpy(&header, chunks[0].pData, sizeof(header));
    }
    // A frame that opens with an info record restarts the channel's stream (after a roll, say): every description
    // is due again, and records still in the rings may follow it, as they are described anew. Any other frame
    // goes behind what the rings hold, so a close record ends the stream.
    const bool restart = !is_data && chunks[0].uSize >= sizeof(header) && K3_Record_Subtype(header) == 0;
    // A frame that ends with the close record ends the stream: whatever the rings hold goes first, restart or not.
    uint32_t last = 0;
    if (chunks[count - 1].pData && chunks[count - 1].uSize == sizeof(last))
    {
        memcpy(&last, chunks[count - 1].pData, sizeof(last));
    }
    const bool closing = !is_data && K3_Record_Size(last) == sizeof(last) && K3_Record_Subtype(last) == 4;
    // A closing frame comes from a channel that holds its lock: where the sink is offline or full, it is turned
    // back (Close_Deferred) rather than waited with, and the channel waits without its lock and sends it again. A
    // close behind the stream's description that was turned back after the description went sends it only once.
    const uint32_t bit = 1u << channel;
    const bool described = restart && closing && count > 1 && (m_uDescribed_For_Close & bit);
    if (restart && !described)
    {
        std::fill(m_pChannels[channel].cDescs.begin(), m_pChannels[channel].cDescs.end(), 0);
    }
    if (restart && closing && count > 1)
    {
        // The stream's description goes first, then what the rings hold (described by it), then the close.
        if (!described)
        {
            const ISink::eStore opened =
                Store_Closing(channel, chunks, count - 1, total - static_cast<uint32_t>(sizeof(last)));
            if (opened != ISink::eStored)
            {
                return Result_Of(opened);
            }
            m_uDescribed_For_Close |= bit;
        }
        if (!Drain_Everything(m_cLock, eDrain_No_Wait))
        {
            m_uClose_Deferred |= bit;
            return K3_RESULT_NOT_READY;
        }
        const ISink::eStore stored = Store_Closing(channel, chunks + count - 1, 1, sizeof(last));
        if (stored == ISink::eStored)
        {
            m_uDescribed_For_Close &= ~bit;
        }
        return Result_Of(stored);
    }
    // A channel with nothing in the rings (telemetry) waits for nobody's records. A data record waits only for the
    // records as old as itself: newer ones follow it.
    const bool ringed = m_pChannels[channel].pDropped != nullptr;
    if (ringed && restart)
    {
        // The description covers whatever the channel queued before it.
        Forget_Queued(channel);
    }
    if (ringed && (closing || (!restart && !is_data)))
    {
        const bool drained = Drain_Everything(m_cLock, eDrain_No_Wait);
        if (closing && !drained)
        {
            m_uClose_Deferred |= 1u << channel;
            return K3_RESULT_NOT_READY;
        }
        if (!drained)
        {
            // Behind the records before it: while the sink is full, whoever merges next sends it, and the caller
            // goes on at once; while it is away, the channel keeps it (it describes its stream again on the
            // connection's return).
            if (m_pSink->Offline())
            {
                return K3_RESULT_NOT_READY;
            }
            return Queue_Frame(channel, chunks, count, total) ? K3_RESULT_OK : K3_RESULT_NO_BUFFER;
        }
    }
    if (closing)
    {
        return Result_Of(Store_Closing(channel, chunks, count, total));
    }
    if (!is_data)
    {
        m_pSink->Begin_Batch();
        const ISink::eStore stored = m_pSink->Store(channel, chunks, count, total, false);
        m_pSink->End_Batch();
        Tell_Clock(stored == ISink::eStored, true);
        if (restart && stored == ISink::eStored)
        {
            // The stream was described anew (a new connection or file): a close sends its own description again.
            m_uDescribed_For_Close &= ~bit;
        }
        return Result_Of(stored);
    }
    // A record too large for a ring: gathered into one block so it is numbered and stored as the rings' records.
    uint8_t* record = static_cast<uint8_t*>(malloc(total ? total : 1));
    if (!record)
    {
        return K3_RESULT_NO_BUFFER;
    }
    uint8_t* at = record;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (chunks[i].uSize)
        {
            memcpy(at, chunks[i].pData, chunks[i].uSize);
            at += chunks[i].uSize;
        }
    }
    uint64_t time = 0;
    if (total >= MIN_RECORD)
    {
        memcpy(&time, record + RECORD_TIME, sizeof(time));
    }
    if (!Drain_Everything(m_cLock, eDrain_No_Wait, channel, time))
    {
        // Refused rather than sent ahead of older records of its channel; its number shows the gap.
        free(record);
        if (m_pChannels[channel].pDropped)
        {
            ++m_pChannels[channel].uHanded;
        }
        return K3_RESULT_NO_BUFFER;
    }
    const uint64_t before = m_pChannels[channel].qwLast_Time;
    if (total >= MIN_RECORD && time < before)
    {
        // Its call was given up on while it waited (see Keep_Late_In_Order).
        memcpy(record + RECORD_TIME, &before, sizeof(before));
        m_qwLate.fetch_add(1, std::memory_order_relaxed);
    }
    Count_Dropped();
    m_pSink->Begin_Batch();
    const ISink::eStore stored = Hand_Record(channel, record, total, desc, desc_size, true);
    m_pSink->End_Batch();
    Tell_Clock(stored == ISink::eStored, true);
    free(record);
    if (stored == ISink::eLost && m_pChannels[channel].pDropped)
    {
        m_pSink->Lost(1, false);
    }
    return Result_Of(stored);
}

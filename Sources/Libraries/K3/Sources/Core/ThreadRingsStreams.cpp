// The thread rings' streams: each slot's channel is a stream of the sink's, opened when the channel registers and
// ended when it unregisters, its slot free again at once. A channel's close hands its closing frame to the owner and
// returns; the owner sends it behind the stream's records, describing the stream anew first when a new connection came
// meanwhile, and keeps what those records need (descriptions, clock and counts) until the close went, and what
// describes the stream until the close was delivered. A stream opened on a slot whose earlier stream is unfinished
// goes out behind it. Nothing here walks the rings or the owner's queue: a stream's end and its freeing cost the
// same whatever they hold.
#include "ThreadRingsParts.h"

#include "Client.h"

#include <algorithm>
#include <new>

using namespace K3Rings;

namespace
{
// The bytes of the pieces, one after another.
std::vector<uint8_t> Gather(const sK3C_Data_Chunk* pieces, uint32_t count)
{
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i)
    {
        const auto* at = static_cast<const uint8_t*>(pieces[i].pData);
        if (at && pieces[i].uSize)
        {
            bytes.insert(bytes.end(), at, at + pieces[i].uSize);
        }
    }
    return bytes;
}

// Whether the frame opens with an info record: the stream was to be described anew before its next record.
bool Opens_With_Info(const sK3C_Data_Chunk* pieces, uint32_t count)
{
    uint32_t header = 0;
    if (!count || !pieces[0].pData || pieces[0].uSize < sizeof(header))
    {
        return false;
    }
    memcpy(&header, pieces[0].pData, sizeof(header));
    return K3_Record_Subtype(header) == 0;
}
} // namespace

bool CThread_Rings::Note_Desc_Sent(sStream& state, uint16_t id)
{
    const size_t word = id / 64u;
    if (word >= state.cDescs.size())
    {
        try
        {
            state.cDescs.resize(word + 1, 0);
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }
    state.cDescs[word] |= uint64_t(1) << (id % 64u);
    return true;
}

uint32_t CThread_Rings::Open_Stream(uint32_t slot)
{
    if (slot >= K3_CHANNELS_MAX)
    {
        return NO_STREAM;
    }
    std::lock_guard<CLock> guard(m_cLock);
    return Open_Locked(slot);
}

uint32_t CThread_Rings::Open_Locked(uint32_t slot)
{
    // A slot holds one live stream: one that never ended (a channel of another copy that did not unregister) ends
    // now.
    Detach_Locked(slot, nullptr);
    const uint32_t stream = m_cStreams.Take(slot);
    if (stream == NO_STREAM)
    {
        return NO_STREAM;
    }
    try
    {
        m_cOpen.push_back(stream);
    }
    catch (const std::bad_alloc&)
    {
        m_cStreams.Give_Back(stream);
        return NO_STREAM;
    }
    sStream& state = m_cStreams[stream];
    state.qwOrder = ++m_qwOpened;
    state.uOpen_At = static_cast<uint32_t>(m_cOpen.size() - 1);
    // Whatever its slot's list holds is of the streams before it: their closes, or frames that follow a close.
    state.bBehind = m_pQueued[slot].pHead != nullptr;
    m_pLive[slot] = stream;
    Set_Routes(slot);
    return stream;
}

void CThread_Rings::Set_Routes(uint32_t slot)
{
    const uint32_t stream = m_pLive[slot];
    const sStream* live = stream == NO_STREAM ? nullptr : &m_cStreams[stream];
    const uint32_t bit = 1u << slot;
    if (live && (live->bRinged || live->bBehind || live->uQueued))
    {
        m_uRoutes.fetch_or(bit, std::memory_order_release);
    }
    else
    {
        m_uRoutes.fetch_and(~bit, std::memory_order_release);
    }
}

void CThread_Rings::Close_Channel(uint32_t slot, const sK3C_Data_Chunk* frame, uint32_t count,
                                  const sK3C_Data_Chunk* describe, uint32_t describe_count,
                                  const sK3C_Data_Chunk* stops, uint32_t stops_count)
{
    if (slot >= K3_CHANNELS_MAX || m_bDiscard)
    {
        return;
    }
    {
        std::lock_guard<CLock> guard(m_cLock);
        const uint32_t stream = m_pLive[slot];
        if (stream == NO_STREAM || m_cStreams[stream].bClosed)
        {
            return;
        }
        Mark_Closed(stream);
        sStream& state = m_cStreams[stream];
        state.cDescribe = Gather(describe, describe_count);
        state.cStops = Gather(stops, stops_count);
        if (Opens_With_Info(frame, count))
        {
            // The stream was to be described anew (a new connection it did not describe itself to yet): described
            // first, ahead of its records, and closed behind them.
            Describe_Closed(stream, frame[count - 1], !state.bBehind, false);
        }
        else
        {
            const std::vector<uint8_t> bytes = Gather(frame, count);
            const sK3C_Data_Chunk whole{bytes.data(), static_cast<uint32_t>(bytes.size())};
            Queue_Frame(stream, &whole, 1, whole.uSize, eQueued_Close, state.qwClosed_At);
        }
    }
    Wake_Owner();
}

void CThread_Rings::Mark_Closed(uint32_t stream)
{
    sStream& state = m_cStreams[stream];
    // Its records up to its last call go before its close: those as old as its clock now. The clock and the count of
    // its dropped calls are the owner's from now on, as they stand: the channel makes no call any more, and the next
    // channel of its slot counts its own.
    state.qwClosed_At = state.bRinged ? Clock_Of(state) : 0;
    if (state.pDropped)
    {
        state.qwDropped = Dropped_In_Rings(Slot_Of(stream)) - state.qwDropped_Base +
                          state.pDropped->load(std::memory_order_relaxed);
        state.pDropped = nullptr;
        state.pTimer = nullptr;
        state.pContext = nullptr;
    }
    state.bClosed = true;
    ++m_uCloses_Pending;
}

void CThread_Rings::Pace_New_Stream()
{
    // A pass sends far more than this; past it the owner is behind.
    constexpr uint32_t QUEUED_AHEAD = 2 * K3_CHANNELS_MAX;
    // An owner that sent nothing for this long is held up by something else than the processor (its frames wait behind
    // records a held disk does not take): not waited for.
    constexpr uint32_t STILL_MS = 1000;
    uint32_t queued = m_uQueued_Count.load(std::memory_order_relaxed);
    if (queued <= QUEUED_AHEAD)
    {
        return;
    }
    // Nothing wakes this thread: the owner's passes shrink the queue, and a nap is short beside a pass. A sink offline
    // (asked here: its thread may pass no more until it is back) or full holds the owner's queue as it is: then nobody
    // waits.
    uint32_t since = GetTickCount();
    while (queued > QUEUED_AHEAD / 2 && !m_bQueue_Held.load(std::memory_order_relaxed) && !m_pSink->Offline() &&
           GetTickCount() - since < STILL_MS && Owner_Runs())
    {
        timespec nap{0, 50000};
        nanosleep(&nap, nullptr);
        const uint32_t now = m_uQueued_Count.load(std::memory_order_relaxed);
        if (now < queued)
        {
            since = GetTickCount();
        }
        queued = now;
    }
}

void CThread_Rings::Wake_Owner()
{
    if (!Owner_Runs())
    {
        // No owner drains for this thread (none runs, or this is its thread): what the sink takes now goes here,
        // waiting for no sink; the rest waits for the exit.
        std::lock_guard<CLock> guard(m_cLock);
        Drain_Here(m_cLock, eDrain_No_Wait);
        return;
    }
    m_cRest.End_Merger_Rest();
    m_cRest.Wake_Sink_Thread();
}

void CThread_Rings::Detach(uint32_t slot, std::unique_ptr<IKept> kept)
{
    if (slot >= K3_CHANNELS_MAX)
    {
        return;
    }
    {
        std::lock_guard<CLock> guard(m_cLock);
        if (!Detach_Locked(slot, std::move(kept)))
        {
            return;
        }
    }
    // Its close may be due now, and a stream behind it waits for that: the owner looks at once.
    m_cRest.End_Merger_Rest();
    m_cRest.Wake_Sink_Thread();
}

bool CThread_Rings::Detach_Locked(uint32_t slot, std::unique_ptr<IKept> kept)
{
    const uint32_t stream = m_pLive[slot];
    if (stream == NO_STREAM)
    {
        return false;
    }
    m_pLive[slot] = NO_STREAM;
    sStream& state = m_cStreams[stream];
    if (m_bDiscard)
    {
        // Nothing of it goes anywhere.
        Leave_Open(stream);
        Free_Number(stream);
        Set_Routes(slot);
        return true;
    }
    if (!state.bClosed)
    {
        // Ended without a close to send: its records still go first, and a stream behind it waits for them.
        Mark_Closed(stream);
        Queue_Frame(stream, nullptr, 0, 0, eQueued_Close, state.qwClosed_At);
    }
    state.bEnded = true;
    if (kept)
    {
        state.pKept = std::move(kept);
    }
    Set_Routes(slot);
    Finish_If_Done(stream);
    return true;
}

void CThread_Rings::Close_Went(uint32_t stream, bool stored, uint64_t mark)
{
    sStream& state = m_cStreams[stream];
    if (!state.bClose_Went)
    {
        --m_uCloses_Pending;
    }
    state.bClose_Went = true;
    state.qwClose_Mark = mark;
    // A close given up on is delivered as far as the stream behind it is concerned: nothing of it comes any more.
    state.bDelivered = !stored || m_pSink->Delivered(mark);
    Finish_If_Done(stream);
}

void CThread_Rings::Look_At_Deliveries()
{
    // From the end: a stream retired takes the last one's place.
    for (size_t at = m_cOpen.size(); at-- > 0;)
    {
        const uint32_t stream = m_cOpen[at];
        sStream& state = m_cStreams[stream];
        if (state.bClose_Went && !state.bDelivered && m_pSink->Delivered(state.qwClose_Mark))
        {
            state.bDelivered = true;
            Finish_If_Done(stream);
        }
    }
}

void CThread_Rings::Finish_If_Done(uint32_t stream)
{
    sStream& state = m_cStreams[stream];
    if (!state.bClosed || !state.bEnded || !state.bClose_Went)
    {
        return;
    }
    if (!state.bFinished)
    {
        // What its records pointed at goes: a record of a call that raced the close, still in a ring, is given up as
        // the merge meets it (Emit_Other), reading nothing of it but its head. Until its close was delivered the
        // stream keeps what describes it, for a new connection that needs it again.
        state.bFinished = true;
        state.bRinged = false;
        state.qwTop = UINT64_MAX;
        state.pKept.reset();
        std::vector<uint64_t>().swap(state.cDescs);
        std::vector<uint8_t>().swap(state.cStops);
    }
    if (state.bDelivered)
    {
        Leave_Open(stream);
        std::vector<uint8_t>().swap(state.cDescribe);
        state.qwLeft = UINT64_MAX;
        try
        {
            m_cRetired.push_back(stream);
        }
        catch (const std::bad_alloc&)
        {
            // Never reused then: a number lost costs a table entry, never a record in the wrong stream.
        }
    }
}

void CThread_Rings::Leave_Open(uint32_t stream)
{
    sStream& state = m_cStreams[stream];
    const uint32_t at = state.uOpen_At;
    if (at >= m_cOpen.size() || m_cOpen[at] != stream)
    {
        return;
    }
    const uint32_t last = m_cOpen.back();
    m_cOpen[at] = last;
    m_cStreams[last].uOpen_At = at;
    m_cOpen.pop_back();
    state.uOpen_At = UINT32_MAX;
}

void CThread_Rings::Free_Number(uint32_t stream)
{
    m_cStreams.Give_Back(stream);
}

uint32_t CThread_Rings::CStream_Table::Take(uint32_t slot)
{
    size_t place = 0;
    while (place / 64 < m_cUsed.size() && m_cUsed[place / 64] == UINT64_MAX)
    {
        place += 64;
    }
    if (place / 64 < m_cUsed.size())
    {
        place += static_cast<size_t>(__builtin_ctzll(~m_cUsed[place / 64]));
    }
    // Numbers past 32 bits never come: as many streams at once would not fit in memory.
    try
    {
        if (place >= m_cEntries.size())
        {
            m_cEntries.resize(place + 1);
        }
        if (place / 64 >= m_cUsed.size())
        {
            m_cUsed.resize(place / 64 + 1, 0);
        }
    }
    catch (const std::bad_alloc&)
    {
        return NO_STREAM;
    }
    m_cUsed[place / 64] |= uint64_t(1) << (place % 64);
    const uint32_t stream = static_cast<uint32_t>(place * K3_CHANNELS_MAX + slot);
    sStream& state = m_cEntries[place];
    state = sStream{};
    state.bOpen = true;
    state.uNumber = stream;
    return stream;
}

void CThread_Rings::CStream_Table::Give_Back(uint32_t stream)
{
    const size_t place = stream / K3_CHANNELS_MAX;
    m_cEntries[place] = sStream{};
    m_cUsed[place / 64] &= ~(uint64_t(1) << (place % 64));
    // The places past the last one in use go, so the table is as large as the streams alive and retiring.
    size_t size = m_cEntries.size();
    while (size && !m_cEntries[size - 1].bOpen)
    {
        --size;
    }
    m_cEntries.resize(size);
    m_cUsed.resize((size + 63) / 64);
    if (m_cEntries.capacity() > 64 && m_cEntries.capacity() / 4 > size)
    {
        m_cEntries.shrink_to_fit();
        m_cUsed.shrink_to_fit();
    }
}

bool CThread_Rings::Passed(sMark& mark) const
{
    const sRing* ring = mark.pRing;
    if (mark.qwInflight)
    {
        // A call in flight as the grace began may still commit a record of a retired stream: the ring is passed
        // once that call ended and the merger took what it committed.
        const uint64_t tail = ring->qwTail.load(std::memory_order_acquire);
        if (tail == mark.qwTail && ring->qwInflight.load(std::memory_order_acquire) == mark.qwInflight)
        {
            return false;
        }
        mark.qwInflight = 0;
        mark.qwTail = tail;
    }
    return ring->qwHead_Local >= mark.qwTail;
}

void CThread_Rings::Advance_Grace()
{
    if (!m_cGrace.empty())
    {
        m_cMarks.erase(std::remove_if(m_cMarks.begin(), m_cMarks.end(), [this](sMark& mark) { return Passed(mark); }),
                       m_cMarks.end());
        if (!m_cMarks.empty())
        {
            return;
        }
        for (const uint32_t stream : m_cGrace)
        {
            if (m_cStreams[stream].uQueued)
            {
                // Frames of it that followed its close are still to be dropped at their slot's front.
                m_cRetired.push_back(stream);
                continue;
            }
            Free_Number(stream);
        }
        m_cGrace.clear();
    }
    if (m_cRetired.empty() || !Refresh_Merge_List())
    {
        return;
    }
    // The streams retired so far wait together for the rings as they are now. A ring made since cannot hold a record
    // of them: their channels ended before.
    try
    {
        m_cMarks.reserve(m_cMerge.size());
    }
    catch (const std::bad_alloc&)
    {
        return;
    }
    m_cGrace.swap(m_cRetired);
    for (sRing* ring : m_cMerge)
    {
        const uint64_t tail = ring->qwTail.load(std::memory_order_acquire);
        const uint64_t inflight = ring->qwInflight.load(std::memory_order_acquire);
        m_cMarks.push_back(sMark{ring, tail, inflight});
    }
}

void CThread_Rings::Describe_Closed(uint32_t stream, const sK3C_Data_Chunk& close, bool heads, bool front)
{
    sStream& state = m_cStreams[stream];
    // What it queued before is covered by the description, and its close (when it has not gone) is rebuilt behind it:
    // the stops of its threads go behind the records the threads left, then the close record.
    std::vector<uint8_t> ending = state.cStops;
    const auto* record = static_cast<const uint8_t*>(close.pData);
    if (record)
    {
        ending.insert(ending.end(), record, record + close.uSize);
    }
    Drop_Queued(stream);
    // At the front of its slot's list the close goes first, so that the description goes ahead of it.
    if (!state.bClose_Went)
    {
        const sK3C_Data_Chunk closing{ending.data(), static_cast<uint32_t>(ending.size())};
        if (front)
        {
            Queue_Frame(stream, &closing, 1, closing.uSize, eQueued_Close, state.qwClosed_At, true);
        }
    }
    if (!state.cDescribe.empty())
    {
        // Stored now where it heads its slot and the sink takes it (ahead of what the sink kept for the new connection,
        // as the open channels' descriptions go), else queued ahead of the stream's records.
        const sK3C_Data_Chunk described{state.cDescribe.data(), static_cast<uint32_t>(state.cDescribe.size())};
        ISink::eStore stored = ISink::eNo_Room;
        if (heads && !m_pSink->Offline())
        {
            m_pSink->Begin_Batch();
            stored = m_pSink->Store(Slot_Of(stream), &described, 1, described.uSize, false);
            m_pSink->End_Batch();
        }
        if (stored == ISink::eStored)
        {
            Described_Anew(stream);
        }
        else
        {
            Queue_Frame(stream, &described, 1, described.uSize, eQueued_Describe, 0, front);
        }
    }
    if (!state.bClose_Went && !front)
    {
        const sK3C_Data_Chunk closing{ending.data(), static_cast<uint32_t>(ending.size())};
        Queue_Frame(stream, &closing, 1, closing.uSize, eQueued_Close, state.qwClosed_At);
    }
}

void CThread_Rings::Described_Anew(uint32_t stream)
{
    sStream& state = m_cStreams[stream];
    state.cDescs.clear();
    state.bBehind = false;
    Set_Routes(Slot_Of(stream));
    Tell_Clock(true, true);
}

void CThread_Rings::Restart_Streams(uint32_t resets)
{
    std::lock_guard<CLock> guard(m_cLock);
    if (resets == m_uRestart_Resets)
    {
        return;
    }
    m_uRestart_Resets = resets;
    // Slot by slot, in the order the streams opened.
    std::vector<uint32_t> streams = m_cOpen;
    std::sort(streams.begin(), streams.end(), [&](uint32_t a, uint32_t b) {
        return Slot_Of(a) != Slot_Of(b) ? Slot_Of(a) < Slot_Of(b) : m_cStreams[a].qwOrder < m_cStreams[b].qwOrder;
    });
    // The first stream of a slot whose close did not go, or goes again with what the sink kept for the new connection
    // (which may begin in the middle of that stream), is described now, ahead of that and of its own records, and
    // closed behind them. What came after it in the slot follows in its order (its frames are behind that close in the
    // slot's list): the streams that went out whole since are among what the sink kept, and the live channel
    // describes itself anew behind all of them. A stream whose close went and is not sent again is over for the
    // connection, which goes on behind it.
    uint32_t headed = 0; // slots whose first such stream was found
    for (const uint32_t stream : streams)
    {
        sStream& state = m_cStreams[stream];
        const uint32_t bit = 1u << Slot_Of(stream);
        const bool unfinished =
            state.bClosed && !state.bDelivered && (!state.bClose_Went || m_pSink->Resent(state.qwClose_Mark));
        if (unfinished && !(headed & bit))
        {
            headed |= bit;
            // Its close record ends its queued close (nothing does for a stream that ended without one, nor for one
            // whose close went: the sink keeps it for the new connection, behind this description).
            uint32_t record = 0;
            sK3C_Data_Chunk ending{nullptr, 0};
            const sQueued* close = Queued_Close(stream);
            if (close && close->uSize >= sizeof(record))
            {
                memcpy(&record, close->Bytes() + close->uSize - sizeof(record), sizeof(record));
                ending = sK3C_Data_Chunk{&record, sizeof(record)};
            }
            Describe_Closed(stream, ending, true, true);
        }
        else if (headed & bit)
        {
            state.cDescs.clear();
            if (!state.bClosed)
            {
                state.bBehind = true;
                Set_Routes(Slot_Of(stream));
            }
        }
    }
}

bool CThread_Rings::Closes_Pending()
{
    std::lock_guard<CLock> guard(m_cLock);
    return m_uCloses_Pending != 0;
}

bool CThread_Rings::Live_Behind(uint32_t slot)
{
    std::lock_guard<CLock> guard(m_cLock);
    const uint32_t stream = slot < K3_CHANNELS_MAX ? m_pLive[slot] : NO_STREAM;
    return stream != NO_STREAM && m_cStreams[stream].bBehind;
}

// The thread rings' merge: a pass over the rings that takes the records in time order as far as the calls in flight
// allow, numbers them, puts each call site's description in front of its first record and hands them to the sink;
// and the merger thread (or a helper) that makes such passes, rests between them and is woken.
#include "ThreadRingsParts.h"

#include "Client.h"
#include "CounterClock.h"

#include "Shared/Clock.h"

#include <sys/prctl.h>

#include <climits>
#include <new>

using namespace K3Rings;

std::atomic<void (*)()> CThread_Rings::s_pBefore_Rest{nullptr};

uint64_t CThread_Rings::Dropped_In_Rings(uint32_t slot)
{
    uint64_t total = m_pDropped_Gone[slot];
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    for (const sRing* ring : m_cRings)
    {
        total += ring->pDropped[slot].load(std::memory_order_relaxed);
    }
    return total;
}

void CThread_Rings::Count_Dropped()
{
    // Read once a pass, not per record: the counts only grow, so the numbers still rise. A slot's counts are its live
    // channel's since it attached: a closed stream keeps the count it had at its close.
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    for (const uint32_t stream : m_cOpen)
    {
        sStream& state = m_cStreams[stream];
        if (!state.pDropped)
        {
            continue;
        }
        const uint32_t slot = Slot_Of(stream);
        uint64_t total = m_pDropped_Gone[slot];
        for (const sRing* ring : m_cRings)
        {
            total += ring->pDropped[slot].load(std::memory_order_relaxed);
        }
        state.qwDropped = total - state.qwDropped_Base + state.pDropped->load(std::memory_order_relaxed);
    }
}

CThread_Rings::ISink::eStore CThread_Rings::Hand_Record(uint32_t stream, uint8_t* record, uint32_t size,
                                                        const uint8_t* desc, uint32_t desc_size, bool keep_number)
{
    sStream& entry = m_cStreams[stream];
    if (!entry.bRinged)
    {
        // The stream is gone; its description may be gone with it.
        return ISink::eLost;
    }
    uint16_t id = 0;
    memcpy(&id, record + RECORD_ID, sizeof(id));
    const bool known = Desc_Sent(entry, id);
    // Every record handed over takes a number, also one the sink then loses: the receiver sees the gap.
    const uint32_t sequence = static_cast<uint32_t>(++entry.uHanded + entry.qwDropped);
    memcpy(record + RECORD_SEQUENCE, &sequence, sizeof(sequence));
    memcpy(&entry.qwLast_Time, record + RECORD_TIME, sizeof(entry.qwLast_Time));
    ISink::eStore stored = ISink::eStored;
    const uint32_t slot = Slot_Of(stream);
    if (!known && desc)
    {
        const sK3C_Data_Chunk pieces[2] = {{desc, desc_size}, {record, size}};
        stored = m_pSink->Store(slot, pieces, 2, desc_size + size, true);
        if (stored == ISink::eStored)
        {
            Note_Desc_Sent(entry, id);
        }
    }
    else
    {
        const sK3C_Data_Chunk piece = {record, size};
        stored = m_pSink->Store(slot, &piece, 1, size, true);
    }
    if (stored == ISink::eNo_Room && !keep_number)
    {
        // Kept for later: the number is taken back.
        --entry.uHanded;
    }
    return stored;
}

CThread_Rings::sEntry* CThread_Rings::Next_Entry(sRing* ring)
{
    // Skips the unused end of the ring, and follows the producer to its reserve.
    while (ring->qwHead_Local < ring->qwTail_Seen)
    {
        const uint64_t capacity = uint64_t(ring->uMask) + 1;
        const uint32_t offset = static_cast<uint32_t>(ring->qwHead_Local & ring->uMask);
        const uint64_t to_end = capacity - offset;
        sEntry* entry = reinterpret_cast<sEntry*>(ring->pData + offset);
        if (to_end < ENTRY_HEAD || entry->uFrame == 0)
        {
            ring->qwHead_Local += to_end;
            continue;
        }
        if (entry->uFrame == RING_MOVED)
        {
            // The old ring's pages are kept with the ring: giving them back makes every thread of the process
            // drop them from its address cache, which the merger would wait for, a quarter to half a millisecond
            // of a ring, just when it is behind.
            ring->pData = const_cast<uint8_t*>(entry->pDesc);
            ring->uMask = entry->uStream;
            ring->qwHead_Local += ENTRY_HEAD;
            continue;
        }
        if (entry->uFrame & GIVEN_UP_BIT)
        {
            // Given up at the exit's verdict, and counted.
            ring->qwHead_Local += Marked_Entry_Bytes(entry);
            continue;
        }
        if (!m_cStreams.Holds(entry->uStream))
        {
            // A call that raced its channel's end and came back only after its stream's number was given back
            // (its thread stopped in the middle of the call meanwhile): given up, its description never read.
            m_qwAbandoned.fetch_add(1, std::memory_order_relaxed);
            ring->qwHead_Local += Entry_Bytes(entry);
            continue;
        }
        return entry;
    }
    return nullptr;
}

void CThread_Rings::Close_Window()
{
    if (m_pWindow)
    {
        m_pSink->Advance(static_cast<uint32_t>(m_pWindow_At - m_pWindow), m_uWindow_Records);
        m_uWindow_Records = 0;
        m_pWindow = nullptr;
        m_pWindow_At = nullptr;
        m_pWindow_End = nullptr;
    }
}

void CThread_Rings::Publish_Heads(std::vector<sHead>& heads)
{
    for (sHead& head : heads)
    {
        sRing* ring = head.pRing;
        if (ring->qwHead.load(std::memory_order_relaxed) != ring->qwHead_Local)
        {
            ring->qwHead.store(ring->qwHead_Local, std::memory_order_release);
        }
    }
}

namespace
{
// A frame is mostly 33 to 64 bytes: two fixed moves that may overlap, not a call.
void Copy_Frame(uint8_t* to, const uint8_t* from, uint32_t size)
{
    if (size >= 32 && size <= 64)
    {
        memcpy(to, from, 32);
        memcpy(to + size - 32, from + size - 32, 32);
    }
    else
    {
        memcpy(to, from, size);
    }
}
} // namespace

inline CThread_Rings::ISink::eStore CThread_Rings::Emit(sEntry* entry, sStream& state, uint64_t time,
                                                        bool keep_number)
{
    const uint32_t frame = entry->uFrame;
    const uint32_t stream = entry->uStream;
    const uint32_t head = m_uWindow_Head;
    const uint32_t bytes = K3_Frame_Size(frame) - 4u + head;
    const uint8_t* record = reinterpret_cast<const uint8_t*>(entry) + ENTRY_HEAD;
    uint16_t id = 0;
    memcpy(&id, record + RECORD_ID, sizeof(id));
    if (stream != m_uWindow_Stream || uint64_t(m_pWindow_End - m_pWindow_At) < bytes || !state.bRinged ||
        !Desc_Sent(state, id))
    {
        return Emit_Other(entry, state, time, keep_number);
    }
    // The frame header (the slot's) and the record are one block in the ring: copied as they are (the record alone
    // into a sink's bare window), then numbered.
    const uint32_t sequence = static_cast<uint32_t>(++state.uHanded + state.qwDropped);
    state.qwLast_Time = time;
    uint8_t* at = m_pWindow_At;
    Copy_Frame(at, record - head, bytes);
    memcpy(at + head + RECORD_SEQUENCE, &sequence, sizeof(sequence));
    m_pWindow_At = at + bytes;
    ++m_uWindow_Records;
    // The writer's kernel copy read the buffer last: its lines are asked for ahead, as the ring's are.
    if (m_pWindow_End - m_pWindow_At > WINDOW_AHEAD)
    {
        Prefetch_For_Write(m_pWindow_At + WINDOW_AHEAD);
    }
    return ISink::eStored;
}

CThread_Rings::ISink::eStore CThread_Rings::Emit_Other(sEntry* entry, sStream& state, uint64_t time,
                                                      bool keep_number)
{
    const uint32_t frame = entry->uFrame;
    const uint32_t stream = entry->uStream;
    const uint32_t slot = K3_Frame_Channel(frame);
    const uint32_t size = K3_Frame_Size(frame) - 4u;
    uint8_t* record = reinterpret_cast<uint8_t*>(entry) + ENTRY_HEAD;
    if (!state.bRinged)
    {
        // A call that raced its channel's close: given up, its description (gone with the channel) never read.
        if (state.bFinished)
        {
            m_qwAbandoned.fetch_add(1, std::memory_order_relaxed);
        }
        return ISink::eLost;
    }
    uint16_t id = 0;
    memcpy(&id, record + RECORD_ID, sizeof(id));
    const bool due = entry->pDesc && !Desc_Sent(state, id);
    // A description record's size is in its header.
    uint32_t desc_size = 0;
    if (due)
    {
        memcpy(&desc_size, entry->pDesc, sizeof(desc_size));
        desc_size = K3_Record_Size(desc_size);
    }
    const uint32_t head = m_uWindow_Head;
    const uint64_t need = uint64_t(head) + desc_size + size;
    if (stream != m_uWindow_Stream || uint64_t(m_pWindow_End - m_pWindow_At) < need)
    {
        Close_Window();
        uint32_t room = 0;
        uint8_t* window = need <= UINT32_MAX ? m_pSink->Window(slot, static_cast<uint32_t>(need), &room) : nullptr;
        if (window && room >= need)
        {
            m_pWindow = window;
            m_pWindow_At = window;
            m_pWindow_End = window + room;
            m_uWindow_Stream = stream;
        }
        else if (window)
        {
            m_pSink->Advance(0, 0);
        }
    }
    if (!m_pWindow)
    {
        return Hand_Record(stream, record, size, entry->pDesc, desc_size, keep_number);
    }
    // The frame as Hand_Record would store it, written straight into the sink's buffer.
    const uint32_t sequence = static_cast<uint32_t>(++state.uHanded + state.qwDropped);
    state.qwLast_Time = time;
    uint8_t* at = m_pWindow_At;
    if (due)
    {
        if (head)
        {
            const uint32_t header = K3_Frame_Header(static_cast<uint32_t>(need), slot);
            memcpy(at, &header, sizeof(header));
        }
        memcpy(at + head, entry->pDesc, desc_size);
        memcpy(at + head + desc_size, record, size);
        Note_Desc_Sent(state, id);
    }
    else
    {
        Copy_Frame(at, record - head, size + head);
    }
    memcpy(at + head + desc_size + RECORD_SEQUENCE, &sequence, sizeof(sequence));
    m_pWindow_At = at + need;
    ++m_uWindow_Records;
    // The writer's kernel copy read the buffer last: its lines are asked for ahead, as the ring's are.
    if (m_pWindow_End - m_pWindow_At > WINDOW_AHEAD)
    {
        Prefetch_For_Write(m_pWindow_At + WINDOW_AHEAD);
    }
    return ISink::eStored;
}

uint64_t CThread_Rings::Clock_Of(const sStream& stream)
{
    return !stream.bOpen || !stream.bRinged ? UINT64_MAX
           : stream.bClosed                 ? stream.qwClosed_At + stream.qwGrace
           : stream.pTimer                  ? stream.pTimer(stream.pContext)
                                            : CCounter_Clock::Now();
}

void CThread_Rings::Keep_Late_In_Order(sEntry* entry, uint64_t& time)
{
    const uint64_t last = m_cStreams[entry->uStream].qwLast_Time;
    if (time < last)
    {
        time = last;
        memcpy(reinterpret_cast<uint8_t*>(entry) + ENTRY_HEAD + RECORD_TIME, &time, sizeof(time));
        m_qwLate.fetch_add(1, std::memory_order_relaxed);
    }
}

CThread_Rings::sPass CThread_Rings::Drain_Locked(eMode mode, uint32_t capped, uint64_t cap)
{
    sPass pass{0, false, false, false, 0};
    if (m_bDiscard)
    {
        return pass;
    }
    // What is safe to hand over, stream by stream (each has its own clock): the merger reads each stream's clock
    // first, then which rings exist, then which calls are in flight, then how far each ring is filled. A call that
    // begins after that reads a later time than the clock read here; a call in flight may still publish a record
    // of its stream as old as its time; records newer than both wait, however full the rings are: a thread whose
    // ring fills meanwhile moves to its reserve or is refused. A thread's first call makes its ring before it reads
    // its time, so a ring the list below misses belongs to a call whose time is later than the clock read.
    Read_Safe_Points();
    m_sRules = sPass_Rules{mode, capped, cap, false, false};
    if (!Refresh_Merge_List() || m_cMerge.empty())
    {
        bool waits = false;
        pass.bBlocked = Send_Queued(mode == eFinal, waits);
        pass.bHeld = !pass.bBlocked && waits;
        Advance_Grace();
        return pass;
    }
    Count_Dropped();
    Set_Caps(mode, capped, cap);
    const bool held = mode == eMerge;
    const sFlight flight = Look_At_Calls_In_Flight(held);
    Read_Heads(pass);
    m_sRules.bHeld = held;
    m_sRules.bUnknown = held && flight.bUnknown;
    for (const uint32_t stream : m_cOpen)
    {
        Set_Top(m_cStreams[stream]);
    }
    Note_Fronts();
    pass.bUnknown = m_sRules.bUnknown;
    pass.bBlocked = Hand_Over(mode, pass.uHanded);
    Note_Left(held, pass);
    bool waits = false;
    pass.bBlocked = Send_Queued(mode == eFinal, waits) || pass.bBlocked;
    if (mode == eFinal)
    {
        // Records of a stream still behind another when everything is given up: their description never went.
        m_qwAbandoned.fetch_add(Give_Up_Behind(), std::memory_order_relaxed);
    }
    Free_Ended_Rings();
    Advance_Grace();
    // A frame handed over within the grace of its stream's clock goes in a moment, not after a rest.
    pass.bHeld = !pass.bBlocked && (pass.bHeld || waits);
    bool left = pass.bBlocked || pass.bHeld || pass.bUnknown || m_uQueued_Slots;
    for (size_t at = 0; !left && at < m_cOpen.size(); ++at)
    {
        left = m_cStreams[m_cOpen[at]].qwLeft != UINT64_MAX;
    }
    Tell_Clock(pass.uHanded != 0, left);
    return pass;
}

void CThread_Rings::Set_Caps(eMode mode, uint32_t capped, uint64_t cap)
{
    m_sRules.eHow = mode;
    m_sRules.uCapped = capped;
    m_sRules.qwCap = cap;
    // A drain's cap, and a stream's records newer than its first queued frame wait behind it; a stream behind
    // another sends nothing before its description. Only a slot's front frame can be a stream's first: the streams
    // of a slot follow one another in its list.
    for (const uint32_t stream : m_cOpen)
    {
        sStream& state = m_cStreams[stream];
        state.qwCap = state.bBehind ? 0 : stream == capped ? cap : UINT64_MAX;
        if (mode != eFinal && state.uQueued)
        {
            const sQueued* front = Slot_Front(Slot_Of(stream));
            state.qwCap = std::min(state.qwCap, front && front->uStream == stream ? front->qwCap : 0);
        }
    }
}

void CThread_Rings::Set_Top(sStream& state)
{
    // Its records newer than its top stay in the rings for a later pass, or until a frame before them went.
    state.qwTop = !m_sRules.bHeld ? state.qwCap : m_sRules.bUnknown ? 0 : std::min(state.qwBound, state.qwCap);
}

void CThread_Rings::Refresh_Top(uint32_t stream)
{
    sStream& state = m_cStreams[stream];
    if (state.bFinished)
    {
        return;
    }
    state.qwCap = state.bBehind ? 0 : stream == m_sRules.uCapped ? m_sRules.qwCap : UINT64_MAX;
    if (m_sRules.eHow != eFinal && state.uQueued)
    {
        const sQueued* front = Slot_Front(Slot_Of(stream));
        state.qwCap = std::min(state.qwCap, front && front->uStream == stream ? front->qwCap : 0);
    }
    Set_Top(state);
}

void CThread_Rings::Tell_Clock(bool handed, bool left)
{
    if (m_bSelf_Confirmed)
    {
        // A sink that keeps no clock confirms what it takes, and holds nothing once the rings are empty.
        if (handed)
        {
            m_pSink_Clock->Confirmed(!left);
        }
        else if (left)
        {
            m_pSink_Clock->Taken();
        }
        else
        {
            m_pSink_Clock->Settled();
        }
    }
    else if (handed || left)
    {
        m_pSink_Clock->Taken();
    }
}

void CThread_Rings::Read_Safe_Points()
{
    for (const uint32_t stream : m_cOpen)
    {
        sStream& state = m_cStreams[stream];
        state.qwClock = Clock_Of(state);
        const uint64_t grace = state.qwGrace;
        state.qwSafe = state.qwClock == UINT64_MAX ? UINT64_MAX : state.qwClock > grace ? state.qwClock - grace : 0;
        state.qwBound = state.qwSafe;
        state.qwLeft = UINT64_MAX;
    }
    m_qwLeft_Any = UINT64_MAX;
    // The clock reads complete before the loads that follow: a load may otherwise be done ahead of the counter
    // read.
    __builtin_ia32_lfence();
}

bool CThread_Rings::Refresh_Merge_List()
{
    if (!m_uRings_Changed.exchange(0, std::memory_order_seq_cst))
    {
        return true;
    }
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    try
    {
        m_cMerge = m_cRings;
        m_cHeads.reserve(m_cMerge.size());
    }
    catch (const std::bad_alloc&)
    {
        m_uRings_Changed.store(1);
        return false;
    }
    return true;
}

CThread_Rings::sFlight CThread_Rings::Look_At_Calls_In_Flight(bool held)
{
    // A call that marked itself since the last pass read the marks reads a time no older than that pass's safe
    // point (its mark showed after that pass read the clock, and its time is read after the mark, within the
    // grace): its records are held back behind that point, instead of waiting here for it to read its time. Only
    // where every stream's point is of the clock it has now.
    bool prior = true;
    for (const uint32_t stream : m_cOpen)
    {
        prior = prior && (m_cStreams[stream].qwClock == UINT64_MAX || m_cStreams[stream].bSafe_Prior);
    }
    sFlight flight{held, prior, false, false, 0};
    // Every ring's mark is asked for first, so their lines come over together rather than one after another, and
    // a call found reading its time has had the whole scan to finish before it is looked at again.
    // A ring whose tail moved since the last pass read it has committed the call that pass may have seen in
    // flight: a call marked now began after that (the tail is read first, and a call's marks show in order).
    for (sRing* ring : m_cMerge)
    {
        ring->bCommitted = ring->qwTail.load(std::memory_order_acquire) != ring->qwTail_Seen;
        ring->qwInflight_Seen = ring->qwInflight.load(std::memory_order_seq_cst);
    }
    for (sRing* ring : m_cMerge)
    {
        if (!Reading_Time(ring, flight))
        {
            Look_At_Call(ring, flight);
        }
    }
    for (sRing* ring : m_cMerge)
    {
        if (Reading_Time(ring, flight))
        {
            Look_At_Call(ring, flight);
        }
    }
    for (const uint32_t stream : m_cOpen)
    {
        sStream& state = m_cStreams[stream];
        if (flight.bBounded)
        {
            state.qwBound = std::min(state.qwBound, state.qwSafe_Prior);
        }
        state.qwSafe_Prior = state.qwSafe;
        state.bSafe_Prior = state.qwClock != UINT64_MAX;
    }
    return flight;
}

bool CThread_Rings::Began_Since_Last_Look(const sRing* ring, const sFlight& flight)
{
    return flight.bPrior && (ring->qwInflight_Last != 1 || ring->bCommitted);
}

bool CThread_Rings::Reading_Time(const sRing* ring, const sFlight& flight)
{
    return flight.bHeld && ring->qwInflight_Seen == 1 && !Began_Since_Last_Look(ring, flight);
}

void CThread_Rings::Look_At_Call(sRing* ring, sFlight& flight)
{
    const bool held = flight.bHeld;
    uint64_t inflight = ring->qwInflight_Seen;
    const bool fresh = Began_Since_Last_Look(ring, flight);
    if (held && inflight == 1 && !fresh)
    {
        inflight = ring->qwInflight.load(std::memory_order_seq_cst);
    }
    // A call reading its time is done with it in moments; a thread stopped there is waited for no longer.
    for (uint32_t spin = 0; held && inflight == 1 && !fresh && spin < SPINS; ++spin)
    {
        __builtin_ia32_pause();
        inflight = ring->qwInflight.load(std::memory_order_seq_cst);
    }
    ring->qwInflight_Last = inflight;
    if (ring->qwGiven_Up && inflight != ring->qwGiven_Up)
    {
        // The call given up on has ended: its record is in what the ring publishes now.
        ring->qwGiven_Up = 0;
        ring->bLate_Closing = true;
    }
    if (!inflight || !held || inflight == ring->qwGiven_Up)
    {
        ring->qwStall = 0;
        return;
    }
    if (Give_Up_If_Stalled(ring, inflight, flight))
    {
        return;
    }
    if (inflight == 1)
    {
        if (fresh)
        {
            flight.bBounded = true;
        }
        else
        {
            flight.bUnknown = true;
        }
        return;
    }
    // Stored before the time, which the load above acquired. A later call's channel read here means this call
    // has ended, and its record is in what the ring publishes below.
    const uint32_t stream = ring->uInflight_Stream.load(std::memory_order_acquire);
    if (m_cStreams.Holds(stream) && inflight - 2 < m_cStreams[stream].qwBound)
    {
        m_cStreams[stream].qwBound = inflight - 2;
    }
}

bool CThread_Rings::Give_Up_If_Stalled(sRing* ring, uint64_t inflight, sFlight& flight)
{
    if (!flight.uNow_Ms)
    {
        flight.uNow_Ms = GetTickCount() | 1u;
    }
    if (inflight != ring->qwStall)
    {
        ring->qwStall = inflight;
        ring->uStall_Since = flight.uNow_Ms;
        return false;
    }
    if (flight.uNow_Ms - ring->uStall_Since <= STALL_MS)
    {
        return false;
    }
    // Stopped in the middle of a call: the others go on, and its record, when it comes, is kept in order.
    ring->qwGiven_Up = inflight;
    ring->qwLate_Until = UINT64_MAX;
    ring->qwStall = 0;
    return true;
}

void CThread_Rings::Read_Heads(sPass& pass)
{
    m_cHeads.clear();
    for (sRing* ring : m_cMerge)
    {
        const uint64_t tail = ring->qwTail.load(std::memory_order_acquire);
        pass.qwMost = std::max(pass.qwMost, tail - ring->qwTail_Seen);
        ring->qwTail_Seen = tail;
        if (ring->bLate_Closing)
        {
            ring->bLate_Closing = false;
            ring->qwLate_Until = ring->qwTail_Seen;
        }
        sEntry* entry = Next_Entry(ring);
        // Reserved when the list changed, so this never allocates.
        m_cHeads.push_back(sHead{ring, entry, entry ? Time_Of(entry) : 0});
    }
}

bool CThread_Rings::Hand_Over(eMode mode, uint32_t& handed)
{
    sRun run{0, 0, 0, PUBLISH_RECORDS * static_cast<uint32_t>(m_cMerge.size())};
    bool blocked = false;
    m_pSink->Begin_Batch();
    for (;;)
    {
        uint64_t second_time = UINT64_MAX;
        uint64_t oldest = UINT64_MAX;
        sHead* best = Oldest_Head(second_time, oldest);
        if (m_uQueued_Slots && mode != eFinal && oldest > m_qwFront_Cap)
        {
            // Frames whose records all went take their place in the time order here: a close, then the next stream's
            // description on its slot, whose records may then go in this same pass.
            const sSent sent = Send_Due(oldest, false, true);
            if (sent.bBlocked)
            {
                blocked = true;
                break;
            }
            if (sent.bWent)
            {
                continue;
            }
        }
        if (!best)
        {
            break;
        }
        if (Hand_Over_Run(*best, second_time, mode, run))
        {
            blocked = true;
            break;
        }
    }
    Close_Window();
    m_pSink->End_Batch();
    Publish_Heads(m_cHeads);
    handed = run.uHanded;
    return blocked;
}

inline CThread_Rings::sHead* CThread_Rings::Oldest_Head(uint64_t& second_time, uint64_t& oldest_any)
{
    // The ring with the oldest next record, and the time of the next oldest among the others: the best ring's
    // records up to that time go out in one run without looking at the other rings again.
    sHead* best = nullptr;
    for (sHead& head : m_cHeads)
    {
        if (!head.pEntry)
        {
            continue;
        }
        oldest_any = std::min(oldest_any, head.qwTime);
        if (head.qwTime > m_cStreams[head.pEntry->uStream].qwTop)
        {
            continue;
        }
        if (!best || head.qwTime < best->qwTime)
        {
            if (best)
            {
                second_time = best->qwTime < second_time ? best->qwTime : second_time;
            }
            best = &head;
        }
        else if (head.qwTime < second_time)
        {
            second_time = head.qwTime;
        }
    }
    return best;
}

inline bool CThread_Rings::Hand_Over_Run(sHead& best, uint64_t limit, eMode mode, sRun& run)
{
    sRing* ring = best.pRing;
    sEntry* entry = best.pEntry;
    uint64_t time = best.qwTime;
    bool blocked = false;
    // A run is mostly of one stream: looked up again only when the stream changes (the table stays in place for the
    // pass).
    uint32_t stream = entry ? entry->uStream : NO_STREAM;
    sStream* state = entry ? &m_cStreams[stream] : nullptr;
    while (entry && time <= limit && time <= state->qwTop)
    {
        if (ring->qwHead_Local < ring->qwLate_Until)
        {
            Keep_Late_In_Order(entry, time);
        }
        const ISink::eStore stored = Emit(entry, *state, time, mode == eFinal);
        if (stored == ISink::eNo_Room)
        {
            if (mode != eFinal)
            {
                blocked = true;
                break;
            }
            // Its caller was told the record was taken: the sink counts it among what it lost.
            m_qwAbandoned.fetch_add(1, std::memory_order_relaxed);
        }
        else if (stored == ISink::eLost && state->bRinged)
        {
            m_pSink->Lost(1, true);
        }
        ring->qwHead_Local += Entry_Bytes(entry);
        ++run.uHanded;
        Read_Ahead(ring);
        Mark_Progress(run);
        entry = Next_Entry(ring);
        if (!entry)
        {
            break;
        }
        time = Time_Of(entry);
        if (entry->uStream != stream)
        {
            stream = entry->uStream;
            state = &m_cStreams[stream];
        }
    }
    best.pEntry = entry;
    best.qwTime = entry ? time : 0;
    return blocked;
}

inline void CThread_Rings::Read_Ahead(const sRing* ring)
{
    // The producer wrote these lines on its own core: they are asked for ahead, within what it published.
    if (ring->qwHead_Local + MERGE_AHEAD + 64 <= ring->qwTail_Seen)
    {
        __builtin_prefetch(ring->pData + ((ring->qwHead_Local + MERGE_AHEAD) & ring->uMask), 0, 3);
        __builtin_prefetch(ring->pData + ((ring->qwHead_Local + MERGE_AHEAD + 64) & ring->uMask), 0, 3);
    }
}

inline void CThread_Rings::Mark_Progress(sRun& run)
{
    // Sooner while a refused caller waits for room.
    if (++run.uUnpublished == run.uPublish ||
        (run.uUnpublished % WAITER_PUBLISH_RECORDS == 0 && m_cPause.Waiting()))
    {
        // Room for the producers as it is made, not only at the end of a pass.
        run.uUnpublished = 0;
        Publish_Heads(m_cHeads);
    }
    if (++run.uBatch == BATCH_RECORDS)
    {
        // A moment for whoever waits for the sink's lock, and the writer woken for what was filled.
        run.uBatch = 0;
        Close_Window();
        m_pSink->End_Batch();
        m_pSink->Begin_Batch();
    }
}

void CThread_Rings::Note_Left(bool held, sPass& pass)
{
    for (const sHead& head : m_cHeads)
    {
        if (head.pEntry)
        {
            sStream& state = m_cStreams[head.pEntry->uStream];
            state.qwLeft = std::min(state.qwLeft, head.qwTime);
            m_qwLeft_Any = std::min(m_qwLeft_Any, head.qwTime);
            // Older than the clock read less the grace, so only a call in flight holds it back (a stream behind
            // another waits for that one instead).
            pass.bHeld = pass.bHeld ||
                         (held && !state.bBehind && head.qwTime <= state.qwSafe && head.qwTime > state.qwTop);
        }
        if (head.pRing->qwLate_Until != UINT64_MAX && head.pRing->qwHead_Local >= head.pRing->qwLate_Until)
        {
            head.pRing->qwLate_Until = 0;
        }
    }
    m_cHeads.clear();
}
CThread_Rings::sMerged CThread_Rings::Merge()
{
    if (pthread_mutex_trylock(m_cLock.Get_Mutex()) != 0)
    {
        return sMerged{0, false, false, true};
    }
    const sPass pass = Drain_Locked(eMerge);
    m_cLock.Unlock();
    return sMerged{pass.uHanded, pass.bBlocked, pass.bHeld || pass.bUnknown, false};
}

void CThread_Rings::CRest::Merger_Thread_Rests(uint64_t rest_us, bool wakeable, const std::atomic<uint32_t>& stop,
                                               const std::atomic<uint32_t>* asked)
{
    // A wakeable rest says so first; a producer that clears the state before the wait begins makes it end at once.
    // Stop clears it too, and wakes either rest. An asker counts itself before it ends a rest, and the rest looks
    // at the count after it said so: one of the two sees the other, so no drain waits out a whole rest.
    const uint32_t expected = wakeable ? eMerger_Thread_Rests : eNone_Rests;
    if (wakeable)
    {
        m_uWho.store(eMerger_Thread_Rests, std::memory_order_seq_cst);
    }
    if (!stop.load(std::memory_order_acquire) && !(asked && asked->load(std::memory_order_seq_cst)))
    {
        const timespec span = Span_Of(rest_us * 1000u);
        Futex_Wait(m_uWho, expected, &span);
    }
    if (wakeable)
    {
        uint32_t who = eMerger_Thread_Rests;
        m_uWho.compare_exchange_strong(who, eNone_Rests, std::memory_order_relaxed);
    }
}

void CThread_Rings::CRest::End_Merger_Rest()
{
    // A wakeable rest sees its word change, the other is woken.
    uint32_t who = eMerger_Thread_Rests;
    m_uWho.compare_exchange_strong(who, eNone_Rests, std::memory_order_seq_cst);
    Futex_Wake(m_uWho, INT_MAX);
}

void CThread_Rings::Room_Made()
{
    m_cHelper.Room_Made();
}

void CThread_Rings::CHelper::Lend(uint32_t quiet_per_ms)
{
    m_bLent = true;
    m_uQuiet = quiet_per_ms;
    m_uEnded.store(0, std::memory_order_relaxed);
}

void CThread_Rings::CHelper::Begin_Span()
{
    m_uSpan_Start = GetTickCount();
    m_qwSpan_Handed = 0;
}

bool CThread_Rings::CHelper::Busy(uint32_t handed)
{
    m_qwSpan_Handed += handed;
    const uint32_t span = GetTickCount() - m_uSpan_Start;
    if (span < HELPER_SPAN_MS)
    {
        return true;
    }
    if (m_qwSpan_Handed < uint64_t(m_uQuiet) * span)
    {
        return false;
    }
    m_uSpan_Start += span;
    m_qwSpan_Handed = 0;
    return true;
}

void CThread_Rings::CHelper::Wait_For_Room(uint32_t seen, uint32_t wait_us, const std::atomic<uint32_t>& stop)
{
    m_uRoom_Waiting.store(1, std::memory_order_seq_cst);
    if (!stop.load(std::memory_order_acquire))
    {
        const timespec span = Span_Of(uint64_t(wait_us) * 1000u);
        Futex_Wait(m_uRoom_Made, seen, &span);
    }
    m_uRoom_Waiting.store(0, std::memory_order_relaxed);
}

void CThread_Rings::CHelper::Room_Made()
{
    m_uRoom_Made.fetch_add(1, std::memory_order_seq_cst);
    if (m_uRoom_Waiting.load(std::memory_order_seq_cst))
    {
        Futex_Wake(m_uRoom_Made, 1);
    }
}

void CThread_Rings::CHelper::End_Wait()
{
    Futex_Wake(m_uRoom_Made, INT_MAX);
}

void* CThread_Rings::Static_Routine(void* context)
{
    pthread_setname_np(pthread_self(), "K3 merger");
    // The merger's own thread: its short rests last what they say.
    prctl(PR_SET_TIMERSLACK, MERGER_SLACK_NS, 0, 0, 0);
    static_cast<CThread_Rings*>(context)->Routine();
    return nullptr;
}

void CThread_Rings::Routine()
{
    uint64_t last_pass = GetPerformanceCounter();
    const bool helper = m_cHelper.Lent();
    m_cHelper.Begin_Span();
    while (!m_cMerger.Stopping())
    {
        if (!helper)
        {
            Owner_Round();
        }
        // Room the sink makes from here on ends a helper's wait for it.
        const uint32_t room = m_cHelper.Room_Seen();
        sPass pass{};
        {
            // A thread that closes waits for the drain it asked of the merger, the rings' owner; a helper leaves
            // drains to the sink's thread, which takes the merging back for them.
            CLock guard(&m_cLock);
            pass = !helper && Drain_Asked() ? Answer_Locked() : Drain_Locked(eMerge);
        }
        if (helper && !m_cHelper.Busy(pass.uHanded))
        {
            break;
        }
        const uint64_t ticks = GetPerformanceCounter();
        const uint64_t since = ticks - last_pass;
        last_pass = ticks;
        Note_Rate(pass.uHanded, ticks);
        if (pass.uHanded >= FULL_PASS && !pass.bBlocked)
        {
            // While records come faster than the merger takes them, it goes on at once.
            continue;
        }
        if (pass.uHanded >= POLL_RECORDS && pass.uHanded * POLL_TICKS_PER_RECORD >= since)
        {
            // Records come fast: more come, or the full sink makes room, sooner than a sleeping merger would wake
            // up for them. A stream slower than that, or a pass that finds little, lets the merger sleep at once.
            Poll_Pause(ticks + POLL_PAUSE_TICKS);
            continue;
        }
        Rest_After(pass, since, room);
    }
    if (helper)
    {
        // The sink's thread drains the rings again: producers wake it from now on (nothing rests here any more).
        // A helper that ends by itself tells it, so it joins the helper and takes over at once.
        m_cHelper.Mark_Ended();
        if (!m_cMerger.Stopping())
        {
            m_cRest.Wake_Sink_Thread();
        }
        return;
    }
    // The last drain, on the owner; the threads that ask from now on drain themselves (a drain asked meanwhile is
    // done again on its thread, and finds what this one left).
    m_cLock.Lock();
    Drain_Everything(m_cLock, eDrain_Last);
    Disown();
    m_cLock.Unlock();
}

void CThread_Rings::Note_Rate(uint32_t handed, uint64_t ticks)
{
    // The rate is counted over windows of SPARES_QUIET_MS at most, so a stream that starts after a long idle time
    // ends the quiet within a window's worth of records. The quiet starts again whenever the records of the window
    // came at one a microsecond or faster.
    m_qwQuiet_Records += handed;
    const uint64_t elapsed = ticks - m_qwRate_Window;
    if (m_qwQuiet_Records && m_qwQuiet_Records * POLL_TICKS_PER_RECORD >= elapsed)
    {
        m_qwQuiet_Since = ticks;
    }
    else if (elapsed < uint64_t(SPARES_QUIET_MS) * (PERFORMANCE_COUNTER_FREQUENCY / 1000))
    {
        return;
    }
    m_qwRate_Window = ticks;
    m_qwQuiet_Records = 0;
}

void CThread_Rings::Poll_Pause(uint64_t until) const
{
    // A caller waiting for room (past its ring's pace, or refused) ends the pause: the merger that polls would
    // keep it waiting, both awake, for the rest of the pause.
    while (!m_cPause.Waiting() && !m_cMerger.Stopping())
    {
        for (uint32_t i = 0; i < 16; ++i)
        {
            __builtin_ia32_pause();
        }
        if (GetPerformanceCounter() >= until)
        {
            return;
        }
    }
}

void CThread_Rings::Rest_After(const sPass& pass, uint64_t since, uint32_t room)
{
    // A full sink is asked again shortly, when its writer has made room, and records held back for a call in
    // flight are taken once it ends: no producer wakes the merger for those. Otherwise it rests as long as the
    // pace of the rings allows (see REST_MIN_US), until a ring fills past a quarter.
    const std::atomic<uint32_t>& stop = m_cMerger.Stop_Flag();
    if (pass.bBlocked && m_cHelper.Lent())
    {
        m_cHelper.Wait_For_Room(room, HELPER_BLOCKED_US, stop);
    }
    else if (pass.bBlocked)
    {
        m_cRest.Merger_Thread_Rests(BLOCKED_WAIT_US, false, stop);
    }
    else if (pass.bHeld)
    {
        m_cRest.Merger_Thread_Rests(HELD_WAIT_US, false, stop);
    }
    else
    {
        // A quiet moment (see SPARES_QUIET_MS): the ring of the next thread that logs is made ready meanwhile, one a
        // rest. A helper, about to end, leaves its sink none to hold.
        const uint64_t quiet = uint64_t(SPARES_QUIET_MS) * (PERFORMANCE_COUNTER_FREQUENCY / 1000);
        if (!m_cHelper.Lent() && GetPerformanceCounter() - m_qwQuiet_Since >= quiet)
        {
            Make_Spares(1);
        }
        if (void (*before_rest)() = s_pBefore_Rest.load(std::memory_order_relaxed))
        {
            before_rest();
        }
        const uint64_t rest = m_cMerger.Rest_Us();
        // since is in 100 ns ticks: an eighth of a ring at the busiest ring's pace, in microseconds.
        const uint64_t eighth = pass.qwMost ? uint64_t(m_uRing_Bytes / 8) * since / 10 / pass.qwMost : rest;
        m_cRest.Merger_Thread_Rests(std::max(std::min(eighth, rest), std::min(REST_MIN_US, rest)), true, stop,
                                    m_cHelper.Lent() ? nullptr : &m_cAsks.uPending);
    }
}

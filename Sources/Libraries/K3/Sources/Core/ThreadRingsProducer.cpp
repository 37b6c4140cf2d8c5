// The producer's side of the thread rings past a call's common case: a thread's other or new ring, a full ring that
// moves on to its reserve, a call past its ring's pace that waits for the merger, and a refused call's pause.
#include "ThreadRingsParts.h"

#include "Shared/Clock.h"

using namespace K3Rings;

namespace
{
// Whether the waits of the ring's calls found the sink stalled (see STALL_US): the run of waits that saw the merger
// take nothing starts over once its place moved from where the run began.
bool Stalled(CThread_Rings::sRing* ring, uint64_t head)
{
    if (head != ring->qwIdle_Head)
    {
        ring->qwIdle_Head = head;
        ring->uIdle_Us = 0;
        ring->uStalled_Refusals = 0;
    }
    return ring->uIdle_Us >= STALL_US;
}

// After a wait of that length that began with the merger at head: counted in the run when it took nothing meanwhile.
void Count_Wait(CThread_Rings::sRing* ring, uint64_t head, uint32_t waited_us)
{
    ring->qwHead_Cache = ring->qwHead.load(std::memory_order_acquire);
    if (ring->qwHead_Cache == head)
    {
        ring->uIdle_Us = std::min(ring->uIdle_Us + waited_us, STALL_US);
    }
    else
    {
        Stalled(ring, ring->qwHead_Cache);
    }
}
} // namespace

std::atomic<CThread_Rings::tPause> CThread_Rings::s_pPause{&CThread_Rings::Wait_For_Room};
std::atomic<void (*)()> CThread_Rings::s_pIn_Call{nullptr};

bool CThread_Rings::Reserve_Other(uint32_t stream, uint32_t record_size, sSlot& slot)
{
    // One comparison for both bounds of the size.
    if (record_size - MIN_RECORD > m_uRecord_Max - MIN_RECORD)
    {
        m_uRefused_Gone.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    sRing* ring = Thread_Ring();
    if (!ring)
    {
        m_uRefused_Gone.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    t_sHint = sHint{m_qwUid, ring};
    const uint32_t need = ENTRY_HEAD + Align8(record_size);
    uint64_t tail = ring->qwTail_Local;
    uint64_t capacity = uint64_t(ring->uProducer_Mask) + 1;
    uint32_t offset = static_cast<uint32_t>(tail & ring->uProducer_Mask);
    uint64_t to_end = capacity - offset;
    uint64_t total = to_end < need ? to_end + need : need;
    if (ring->bOrdered && tail + total - ring->qwHead_Cache > ring->uProducer_Pace)
    {
        const uint64_t start = tail;
        if (!Make_Room(ring, tail, total))
        {
            return false;
        }
        if (tail != start)
        {
            // Moved on to the reserve.
            capacity = uint64_t(ring->uProducer_Mask) + 1;
            offset = static_cast<uint32_t>(tail & ring->uProducer_Mask);
            to_end = capacity - offset;
            total = to_end < need ? to_end + need : need;
        }
    }
    if (to_end < need)
    {
        // The entry does not fit before the end: the rest of the ring is skipped, marked when a head fits there.
        if (to_end >= ENTRY_HEAD)
        {
            const uint32_t none = 0;
            memcpy(ring->pProducer_Data + offset + ENTRY_FRAME, &none, sizeof(none));
        }
        tail += to_end;
    }
    sEntry* entry = reinterpret_cast<sEntry*>(ring->pProducer_Data + (tail & ring->uProducer_Mask));
    entry->uStream = stream;
    entry->uFrame = K3_Frame_Header(record_size + 4u, Slot_Of(stream));
    if (ring->bOrdered)
    {
        Prefetch_Ahead(ring, tail);
    }
    slot.pRing = ring;
    slot.pEntry = entry;
    slot.pRecord = reinterpret_cast<uint8_t*>(entry) + ENTRY_HEAD;
    // The skipped end becomes part of this entry's reservation; it is published with the entry.
    ring->qwTail_Local = tail;
    return true;
}

void CThread_Rings::Wake_If_Sleeping(sRing* ring, uint64_t tail)
{
    // Past a quarter of what the producer last saw: its view of the merger's place is brought up to date, so the
    // next calls look again only a quarter further on.
    ring->qwHead_Cache = ring->qwHead.load(std::memory_order_acquire);
    Wake_Merger(ring, tail);
}

bool CThread_Rings::Make_Room(sRing* ring, uint64_t& tail, uint64_t total)
{
    ring->qwHead_Cache = ring->qwHead.load(std::memory_order_acquire);
    if (tail + total - ring->qwHead_Cache <= ring->uProducer_Room)
    {
        Keep_Pace(ring, tail + total);
        return true;
    }
    // Full: the thread moves on to its reserve if it has one, else the call is refused.
    if (!Move_To_Reserve(ring, tail))
    {
        // A pace lifted while the sink kept none is set again: whether it keeps one now is asked anew.
        ring->uProducer_Pace = Pace_For(ring->uProducer_Mask + 1);
        ring->uRefused.store(ring->uRefused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        Pause_For_Room(ring, tail + total);
        return false;
    }
    return true;
}

bool CThread_Rings::Move_To_Reserve(sRing* ring, uint64_t& tail) const
{
    uint8_t* reserve = ring->pProducer_Reserve;
    if (!reserve)
    {
        return false;
    }
    // The entry head that sends the merger on, where the merger looks for the next entry: at the tail, or at the
    // start of the ring when no head fits before its end. The gap left to the merger has room for it.
    const uint64_t capacity = uint64_t(ring->uProducer_Mask) + 1;
    const uint64_t to_end = capacity - (tail & ring->uProducer_Mask);
    if (to_end < ENTRY_HEAD)
    {
        tail += to_end;
    }
    sEntry* moved = reinterpret_cast<sEntry*>(ring->pProducer_Data + (tail & ring->uProducer_Mask));
    const uint32_t reserve_bytes = static_cast<uint32_t>(ring->qwMapping_Bytes - capacity);
    moved->pDesc = reserve;
    moved->uStream = reserve_bytes - 1;
    moved->uFrame = RING_MOVED;
    tail += ENTRY_HEAD;
    // Positions go on as they were: what waits in the old ring counts against the new one's room until the
    // merger has taken it, and the new ring is empty, so the two never overlap.
    ring->pProducer_Data = reserve;
    ring->uProducer_Mask = reserve_bytes - 1;
    ring->uProducer_Room = Room_Of(reserve_bytes);
    ring->uProducer_Pace = Pace_For(reserve_bytes);
    ring->pProducer_Reserve = nullptr;
    return true;
}

void CThread_Rings::Keep_Pace(sRing* ring, uint64_t end)
{
    const uint64_t head = ring->qwHead_Cache;
    if (end - head <= ring->uProducer_Pace)
    {
        return;
    }
    if (!m_pSink->Keeps_Pace_Now())
    {
        // A sink that is offline makes no room however long the call waits, and one that keeps no pace for now
        // (see Keeps_Pace_Now) wants none: the ring fills at full speed. Its pace is set again when a call finds it
        // full.
        ring->uProducer_Pace = ring->uProducer_Room;
        return;
    }
    if (Stalled(ring, head))
    {
        // The ring fills, and its refused calls pause as for a stalled sink.
        return;
    }
    // Until the merger has brought the ring back a sixteenth below its pace (the calls that follow then go at full
    // speed for a while), at most PACE_NS.
    const uint64_t capacity = uint64_t(ring->uProducer_Mask) + 1;
    const uint64_t slack = std::min<uint64_t>(capacity / 16, ring->uProducer_Pace / 2);
    const uint64_t want = end - (ring->uProducer_Pace - slack);
    const uint64_t deadline = GetPerformanceCounter() + PACE_NS / 100;
    m_cPause.Begin_Wait();
    if (m_cRest.Anyone_Rests(std::memory_order_relaxed))
    {
        // A merger that rests would leave the wait to its end.
        Wake_Merger(ring, end);
    }
    while (ring->qwHead.load(std::memory_order_acquire) < want && GetPerformanceCounter() < deadline)
    {
        __builtin_ia32_pause();
    }
    m_cPause.End_Wait();
    Count_Wait(ring, head, static_cast<uint32_t>(PACE_NS / 1000));
}

void CThread_Rings::Pause_For_Room(sRing* ring, uint64_t end)
{
    if (m_pSink && m_pSink->Offline())
    {
        // Nothing is taken from the rings before the connection is back: a pause would only cost the caller.
        return;
    }
    // The call pauses however many threads share the cores (see PAUSE_NS). A pause that sees the merger take
    // nothing from the ring did not help: once the ring's waits found the sink
    // stalled, its refusals pause only one in STALLED_EVERY, until the merger takes something again.
    const uint64_t head = ring->qwHead_Cache;
    if (Stalled(ring, head) && ++ring->uStalled_Refusals % STALLED_EVERY != 0)
    {
        return;
    }
    s_pPause.load(std::memory_order_relaxed)(*this, *ring, end, PAUSE_NS);
    Count_Wait(ring, head, static_cast<uint32_t>(PAUSE_NS / 1000));
}

void CThread_Rings::Wait_For_Room(CThread_Rings& rings, sRing& ring, uint64_t end, long nanoseconds)
{
    // Room for this call only is not enough: the caller would fill it at once and be refused again. The pause ends
    // once the merger has made room for an eighth of the ring beyond the call, or taken everything, or the time
    // passed.
    const uint64_t capacity = uint64_t(ring.uProducer_Mask) + 1;
    const uint64_t more = std::min<uint64_t>(capacity / 8, ring.uProducer_Room / 2);
    const uint64_t want = std::min(end - ring.uProducer_Room + more, ring.qwTail_Local);
    // In the 100 ns ticks of the performance counter.
    const uint64_t deadline = GetPerformanceCounter() + static_cast<uint64_t>(nanoseconds) / 100;
    rings.m_cPause.Begin_Wait();
    do
    {
        if (rings.m_cRest.Anyone_Rests(std::memory_order_relaxed))
        {
            rings.Wake_Merger(&ring, end);
        }
        // One pause between two looks: the pause ends within a fraction of a microsecond of the room or the time.
        __builtin_ia32_pause();
    } while (ring.qwHead.load(std::memory_order_acquire) < want && GetPerformanceCounter() < deadline);
    rings.m_cPause.End_Wait();
}

void CThread_Rings::Wake_Merger(const sRing* ring, uint64_t tail)
{
    // One wake-up per quarter of a ring at most, and only for a thread that rests: the state taken tells which.
    if (tail - ring->qwHead.load(std::memory_order_relaxed) > (uint64_t(ring->uProducer_Mask) + 1) / 4)
    {
        m_cRest.Wake();
    }
}

void CThread_Rings::CRest::Wake()
{
    const uint32_t resting = m_uWho.exchange(eNone_Rests);
    if (resting == eNone_Rests)
    {
        return;
    }
    if (resting == eSink_Thread_Rests && m_pWake)
    {
        m_pWake(m_pWake_Context);
        return;
    }
    Futex_Wake(m_uWho, 1);
}

void CThread_Rings::CRest::Sink_Thread_Rests(bool resting)
{
    if (resting)
    {
        m_uWho.store(eSink_Thread_Rests, std::memory_order_seq_cst);
        return;
    }
    // Only its own state: the word is the merger thread's too.
    uint32_t who = eSink_Thread_Rests;
    m_uWho.compare_exchange_strong(who, eNone_Rests, std::memory_order_seq_cst);
}

void CThread_Rings::Cancel(sSlot& slot)
{
    if (slot.pRing)
    {
        slot.pRing->qwInflight.store(0, std::memory_order_release);
    }
}

// The thread rings' drains and closes: everything committed handed over at the client's exit by the rings' owner for
// the thread that asks, or on the calling thread where none runs, waiting as the sink's clock says; a frame that must
// go behind what the rings hold (a stream's description, a record too large for a ring); and a channel's close, which
// hands its closing frame to the owner and returns, the owner keeping its slot until the frame went.
#include "ThreadRingsParts.h"

#include "Client.h"

#include "Shared/Clock.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>

using namespace K3Rings;

std::atomic<void (*)()> CThread_Rings::s_pGive_Up{nullptr};
std::atomic<void (*)()> CThread_Rings::s_pOwner_Round{nullptr};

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

void CThread_Rings::Begin_Drain(sDrain& drain, uint32_t stream, uint64_t cap)
{
    // Every record committed before now has an older time than its stream's clock read now, and goes out in time
    // order: a call still in flight with an older time is waited for, since its record goes first. With a cap, only
    // the stream's records up to it are due, and none newer goes.
    drain.cUntil.assign(m_cStreams.Places(), 0);
    for (size_t place = 0; place < m_cStreams.Places(); ++place)
    {
        const sStream& state = m_cStreams.At(place);
        if (stream == ALL_STREAMS || (state.bOpen && state.uNumber == stream))
        {
            drain.cUntil[place] = cap != UINT64_MAX ? cap : Clock_Of(state);
        }
    }
    drain.uStream = stream;
    drain.qwCap = cap;
    drain.uStart = GetTickCount();
    drain.eHow = eMerge;
}

bool CThread_Rings::Drain_Done(const sDrain& drain, const sPass& pass)
{
    const bool whole = drain.uStream == ALL_STREAMS;
    if (pass.bUnknown || Queued_For(drain.uStream) || (whole && pass.bBlocked))
    {
        return false;
    }
    uint64_t latest = 0;
    // The table may have given places back since the drain began.
    const size_t places = std::min(drain.cUntil.size(), m_cStreams.Places());
    for (size_t place = 0; place < places; ++place)
    {
        // Committed records no newer than until are out; for a cap, also those of calls still in flight.
        const uint64_t until = drain.cUntil[place];
        const sStream& state = m_cStreams.At(place);
        // A stream finished since the drain began has nothing due left: a late record of it is given up as met.
        if (until != UINT64_MAX && until && !state.bFinished &&
            (state.qwLeft <= until || (!whole && state.qwBound < until)))
        {
            return false;
        }
        latest = until != UINT64_MAX ? std::max(latest, until) : latest;
    }
    // A head left in a ring as old as a record due (a full sink stopped the pass there, or its stream's records
    // wait) may hide such a record behind it: records behind a head are no older than it.
    return m_qwLeft_Any > latest || !Rings_Hold(drain);
}

CThread_Rings::eStep CThread_Rings::Drain_Step(sDrain& drain, bool ending, sPass& pass)
{
    const uint32_t capped = drain.uStream == ALL_STREAMS ? NO_STREAM : drain.uStream;
    pass = Drain_Locked(drain.eHow, capped, drain.qwCap);
    if (Drain_Done(drain, pass) || (drain.eHow == eUnheld && !pass.bBlocked))
    {
        if (drain.uStream == ALL_STREAMS)
        {
            // What came meanwhile goes too, as far as it is in order.
            Drain_Locked(eMerge);
        }
        return eStep_Done;
    }
    if (!pass.bBlocked)
    {
        return eStep_Held;
    }
    // A full or absent sink is waited for as its clock's verdict says; what a drain gives up on then is dropped,
    // and shows as gaps in the sequence.
    if (ending && Verdict() == CSink_Clock::eGive_Up)
    {
        // Whatever is left is dropped and counted; the closes queued are given up with it. A second pass takes the
        // records of the streams whose description the first one let go (they waited behind another stream).
        Drain_Locked(eFinal, capped, drain.qwCap);
        Drain_Locked(eFinal, capped, drain.qwCap);
        if (void (*given_up)() = s_pGive_Up.load(std::memory_order_relaxed))
        {
            given_up();
        }
        return eStep_Given_Up;
    }
    return eStep_Blocked;
}

namespace
{
// Calls visit(entry) for each entry committed to the ring and not handed over yet, in order, following the producer
// to its reserve as the merger will, without moving the merger's own place, until visit answers false.
template <typename tVisit>
void Walk_Committed(const CThread_Rings::sRing& ring, tVisit&& visit)
{
    uint64_t at = ring.qwHead_Local;
    const uint64_t tail = ring.qwTail.load(std::memory_order_acquire);
    const uint8_t* data = ring.pData;
    uint32_t mask = ring.uMask;
    while (at < tail)
    {
        const uint32_t offset = static_cast<uint32_t>(at & mask);
        const uint64_t to_end = uint64_t(mask) + 1 - offset;
        auto* entry = reinterpret_cast<CThread_Rings::sEntry*>(const_cast<uint8_t*>(data) + offset);
        if (to_end < ENTRY_HEAD || entry->uFrame == 0)
        {
            at += to_end;
            continue;
        }
        if (entry->uFrame == RING_MOVED)
        {
            data = entry->pDesc;
            mask = entry->uStream;
            at += ENTRY_HEAD;
            continue;
        }
        if (!visit(entry))
        {
            return;
        }
        at += Marked_Entry_Bytes(entry);
    }
}

bool Given_Up(const CThread_Rings::sEntry* entry)
{
    return (entry->uFrame & GIVEN_UP_BIT) != 0;
}

// Marks the records committed to the rings and not handed over whose stream mine(stream) picks as given up: the merger
// skips them. Answers how many.
template <typename tMine>
uint64_t Give_Up_Where(const std::vector<CThread_Rings::sRing*>& rings, tMine&& mine)
{
    uint64_t given_up = 0;
    for (CThread_Rings::sRing* ring : rings)
    {
        Walk_Committed(*ring, [&](CThread_Rings::sEntry* entry) {
            if (!Given_Up(entry) && mine(entry->uStream))
            {
                entry->uFrame |= GIVEN_UP_BIT;
                ++given_up;
            }
            return true;
        });
    }
    return given_up;
}
} // namespace

uint64_t CThread_Rings::Give_Up_Behind()
{
    Refresh_Merge_List();
    return Give_Up_Where(m_cMerge, [this](uint32_t of) { return m_cStreams.Holds(of) && m_cStreams[of].bBehind; });
}

bool CThread_Rings::Rings_Hold(const sDrain& drain)
{
    Refresh_Merge_List();
    bool held = false;
    const auto due = [&](const sEntry* entry) {
        const uint32_t stream = entry->uStream;
        return (drain.uStream == ALL_STREAMS || stream == drain.uStream) && !Given_Up(entry) &&
               Time_Of(entry) <= drain.Until(stream);
    };
    for (const sRing* ring : m_cMerge)
    {
        Walk_Committed(*ring, [&](const sEntry* entry) { return !(held = due(entry)); });
        if (held)
        {
            return true;
        }
    }
    return false;
}

bool CThread_Rings::Unhold_If_Waited(sDrain& drain) const
{
    // A call in flight ends in moments, unless its thread lost its processor, or waits for this lock to store a
    // record too large for its ring. Waited for as long as the drain wait, the records behind it go as they are:
    // its own comes out later, with the time of the record before it.
    if (drain.eHow != eMerge || GetTickCount() - drain.uStart <= m_uDrain_Wait.load(std::memory_order_relaxed))
    {
        return false;
    }
    drain.eHow = eUnheld;
    return true;
}

bool CThread_Rings::Drain_Everything(CLock& lock, eDrain kind, uint32_t stream, uint64_t cap)
{
    const eStep step = Drain_Here(lock, kind, stream, cap);
    return step == eStep_Done || step == eStep_Given_Up;
}

CThread_Rings::eStep CThread_Rings::Drain_Here(CLock& lock, eDrain kind, uint32_t stream, uint64_t cap)
{
    if (m_bDiscard)
    {
        return eStep_Done;
    }
    sDrain drain;
    Begin_Drain(drain, stream, cap);
    for (;;)
    {
        sPass pass{};
        const eStep step = Drain_Step(drain, kind == eDrain_Last, pass);
        if (step == eStep_Done || step == eStep_Given_Up)
        {
            return step;
        }
        if (step == eStep_Held)
        {
            // A caller that holds its channel's lock waits for a call in flight a moment only.
            if (kind == eDrain_No_Wait && GetTickCount() - drain.uStart > 1)
            {
                return step;
            }
            if (!Unhold_If_Waited(drain))
            {
                lock.Unlock();
                sched_yield();
                lock.Lock();
            }
            continue;
        }
        if (kind == eDrain_No_Wait)
        {
            // The caller holds its channel's lock: it is not kept waiting for room or for the connection (the thread
            // that brings either may need that lock), and gives up nothing. The records wait in their rings.
            return step;
        }
        Pause_For_Sink(lock);
    }
}

bool CThread_Rings::Frames_Queued(uint32_t stream)
{
    std::lock_guard<CLock> guard(m_cLock);
    return stream != ALL_STREAMS && Queued_For(stream);
}

bool CThread_Rings::Drain()
{
    if (m_bDiscard)
    {
        return true;
    }
    if (m_bSelf_Confirmed && !m_pSink_Clock->Exiting())
    {
        // A sink that keeps no clock of its own: this is its exit.
        m_pSink_Clock->Begin_Exit();
    }
    switch (Ask_Owner())
    {
    case eAnswer_Done:
        return true;
    case eAnswer_Given_Up:
    case eAnswer_Unanswered:
        return false;
    default:
        break;
    }
    m_cLock.Lock();
    const eStep step = Drain_Here(m_cLock, eDrain_Last);
    m_cLock.Unlock();
    return step == eStep_Done;
}

bool CThread_Rings::Owner_Runs()
{
    std::lock_guard<std::mutex> guard(m_cAsks.cMutex);
    return !m_bDiscard && m_cAsks.bOwned && !pthread_equal(m_cAsks.hOwner, pthread_self());
}

void CThread_Rings::Own(pthread_t thread)
{
    std::lock_guard<std::mutex> guard(m_cAsks.cMutex);
    m_cAsks.bOwned = true;
    m_cAsks.hOwner = thread;
}

void CThread_Rings::Disown()
{
    // The asks still waiting were not taken up, or their drain did not end: their threads drain themselves.
    std::lock_guard<std::mutex> guard(m_cAsks.cMutex);
    m_cAsks.bOwned = false;
    for (sAsk* ask = m_cAsks.pWaiting; ask; ask = ask->pNext)
    {
        ask->eState = eAnswer_No_Owner;
    }
    m_cAsks.pWaiting = nullptr;
    m_cAsks.uPending.store(0, std::memory_order_release);
    m_bAsked_Active = false;
    m_cAsks.cAnswered.notify_all();
}

CThread_Rings::eAnswer CThread_Rings::Ask_Owner()
{
    sAsk ask{0, eAnswer_Waiting, nullptr};
    {
        std::lock_guard<std::mutex> guard(m_cAsks.cMutex);
        if (!m_cAsks.bOwned || pthread_equal(m_cAsks.hOwner, pthread_self()))
        {
            return eAnswer_No_Owner;
        }
        ask.qwTicket = ++m_cAsks.qwTicket;
        ask.pNext = m_cAsks.pWaiting;
        m_cAsks.pWaiting = &ask;
        m_cAsks.uPending.fetch_add(1, std::memory_order_seq_cst);
    }
    // Whichever way the owner rests, it is woken: the merger thread on its word, the sink's thread by its waker. Only
    // the owner decides when the drain is done or given up: this thread waits for its answer as long as the owner
    // can be taking it, up to the exit's bound (the owner gives up at the deadline, a margin before), and wakes it
    // again now and then, in case it missed the first wake-up.
    m_cRest.End_Merger_Rest();
    m_cRest.Wake_Sink_Thread();
    std::unique_lock<std::mutex> guard(m_cAsks.cMutex);
    while (ask.eState == eAnswer_Waiting)
    {
        m_cAsks.cAnswered.wait_for(guard, std::chrono::milliseconds(m_cAsks.uLook_Ms.load(std::memory_order_relaxed)));
        if (ask.eState != eAnswer_Waiting)
        {
            break;
        }
        if (CSink_Clock::Now() >= m_pSink_Clock->Exit_Bound())
        {
            // Stopped where it cannot go on (in a crash flush, on a lock the crashed thread holds; in a system call
            // that never returns): its answer never comes. The ask goes, and nothing else: the owner, should it go
            // on, finds no ask and ends as its own exit's verdict says; this thread drains nothing.
            Withdraw(ask);
            m_bOwner_Left.store(true, std::memory_order_release);
            return eAnswer_Unanswered;
        }
        guard.unlock();
        m_cRest.End_Merger_Rest();
        m_cRest.Wake_Sink_Thread();
        guard.lock();
    }
    return ask.eState;
}

void CThread_Rings::Withdraw(sAsk& ask)
{
    for (sAsk** at = &m_cAsks.pWaiting; *at; at = &(*at)->pNext)
    {
        if (*at == &ask)
        {
            *at = ask.pNext;
            m_cAsks.uPending.fetch_sub(1, std::memory_order_release);
            return;
        }
    }
}

void CThread_Rings::Answer_Asks(uint64_t through, eAnswer answer)
{
    std::lock_guard<std::mutex> guard(m_cAsks.cMutex);
    uint32_t answered = 0;
    for (sAsk** at = &m_cAsks.pWaiting; *at;)
    {
        sAsk* ask = *at;
        if (ask->qwTicket <= through)
        {
            *at = ask->pNext;
            ask->eState = answer;
            ++answered;
        }
        else
        {
            at = &ask->pNext;
        }
    }
    if (answered)
    {
        m_cAsks.uPending.fetch_sub(answered, std::memory_order_release);
        m_cAsks.cAnswered.notify_all();
    }
}

CThread_Rings::sPass CThread_Rings::Answer_Locked()
{
    if (!m_bAsked_Active)
    {
        // Everything committed before the latest ask is due: the clocks are read after it was taken up.
        {
            std::lock_guard<std::mutex> guard(m_cAsks.cMutex);
            m_qwAsked_Through = m_cAsks.qwTicket;
        }
        Begin_Drain(m_sAsked, ALL_STREAMS);
        m_bAsked_Active = true;
    }
    sPass pass{};
    eStep step = Drain_Step(m_sAsked, true, pass);
    if (step == eStep_Held && Unhold_If_Waited(m_sAsked))
    {
        step = Drain_Step(m_sAsked, true, pass);
    }
    if (step == eStep_Done || step == eStep_Given_Up)
    {
        m_bAsked_Active = false;
        Answer_Asks(m_qwAsked_Through, step == eStep_Done ? eAnswer_Done : eAnswer_Given_Up);
    }
    else if (!pass.bBlocked)
    {
        // Looked at again in moments, not after a rest.
        pass.bHeld = true;
    }
    return pass;
}

CThread_Rings::sMerged CThread_Rings::Answer_Drain()
{
    if (pthread_mutex_trylock(m_cLock.Get_Mutex()) != 0)
    {
        return sMerged{0, false, false, true};
    }
    const sPass pass = Answer_Locked();
    m_cLock.Unlock();
    return sMerged{pass.uHanded, pass.bBlocked, pass.bHeld || pass.bUnknown, false};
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

bool CThread_Rings::Restarts(const sK3C_Data_Chunk* chunks, bool is_data)
{
    // A frame that opens with an info record restarts its stream (after a roll, say): every description is due
    // again, and records still in the rings may follow it, as they are described anew.
    uint32_t header = 0;
    if (is_data || !chunks[0].pData || chunks[0].uSize < sizeof(header))
    {
        return false;
    }
    memcpy(&header, chunks[0].pData, sizeof(header));
    return K3_Record_Subtype(header) == 0;
}

uint32_t CThread_Rings::Put_Direct(uint32_t slot, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                                   bool is_data, const uint8_t* desc, uint32_t desc_size)
{
    if (slot >= K3_CHANNELS_MAX || !count)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    std::unique_lock<CLock> guard(m_cLock);
    const uint32_t stream = m_pLive[slot];
    if (stream == NO_STREAM)
    {
        // No channel of the slot: nothing to go behind.
        return is_data ? K3_RESULT_BAD_ARGUMENT : Store_Frame(slot, chunks, count, total);
    }
    sStream& state = m_cStreams[stream];
    if (Restarts(chunks, is_data))
    {
        if (state.bClosed)
        {
            // A closed stream is described anew by the owner alone, with its close behind (Restart_Streams): the
            // channel heard of the connection while it closed.
            return K3_RESULT_OK;
        }
        std::fill(state.cDescs.begin(), state.cDescs.end(), 0);
        // The description covers whatever the stream queued before it.
        Forget_Queued(stream);
        if (state.bBehind)
        {
            // Behind the earlier stream of its slot: it goes out once that one's close was delivered.
            return Hand_To_Owner(stream, chunks, count, total, guard, eQueued_Describe);
        }
        return Store_Frame(slot, chunks, count, total);
    }
    // Any other frame goes behind what the rings hold of its stream and what it queued, or, behind another stream,
    // behind that one.
    const bool queues = state.bRinged || state.bBehind || state.uQueued;
    if (queues && !is_data && Owner_Runs())
    {
        return Hand_To_Owner(stream, chunks, count, total, guard);
    }
    if (queues && !is_data)
    {
        uint32_t result = K3_RESULT_OK;
        if (!Drain_Before_Frame(stream, chunks, count, total, result))
        {
            return result;
        }
    }
    if (!is_data)
    {
        return Store_Frame(slot, chunks, count, total);
    }
    return Put_Large_Record(stream, chunks, count, total, desc, desc_size);
}

uint32_t CThread_Rings::Hand_To_Owner(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count,
                                      uint32_t total, std::unique_lock<CLock>& guard, eQueued kind)
{
    // A thread's or module's record, or a verbosity: the owner alone drains the rings, and sends the frame in its
    // next pass behind the records called before it (see Send_Queued). The caller, which holds its channel's lock,
    // only hands it over. While the sink is away the channel keeps it, and describes its stream again on the
    // connection's return. A description behind another stream waits for that one (its records with it).
    if (m_pSink->Offline())
    {
        return K3_RESULT_NOT_READY;
    }
    if (!Queue_Frame(stream, chunks, count, total, kind, kind == eQueued_Describe ? 0 : UINT64_MAX))
    {
        return K3_RESULT_NO_BUFFER;
    }
    guard.unlock();
    m_cRest.Wake();
    return K3_RESULT_OK;
}

bool CThread_Rings::Drain_Before_Frame(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count,
                                       uint32_t total, uint32_t& result)
{
    // No owner drains for this thread: what the rings hold and the queue goes first, here, waiting for no sink.
    if (Drain_Everything(m_cLock, eDrain_No_Wait) && !m_cStreams[stream].bBehind)
    {
        return true;
    }
    // Behind the records before it: while the sink is full, whoever merges next sends it, and the caller goes on at
    // once; while it is away, the channel keeps it (it describes its stream again on the connection's return).
    if (m_pSink->Offline())
    {
        result = K3_RESULT_NOT_READY;
        return false;
    }
    result = Queue_Frame(stream, chunks, count, total) ? K3_RESULT_OK : K3_RESULT_NO_BUFFER;
    return false;
}

uint32_t CThread_Rings::Store_Frame(uint32_t slot, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    m_pSink->Begin_Batch();
    const ISink::eStore stored = m_pSink->Store(slot, chunks, count, total, false);
    m_pSink->End_Batch();
    Tell_Clock(stored == ISink::eStored, true);
    return Result_Of(stored);
}

uint32_t CThread_Rings::Put_Large_Record(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count,
                                         uint32_t total, const uint8_t* desc, uint32_t desc_size)
{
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
    // Only its stream's records as old as itself go first: newer ones follow it. A stream behind another sends
    // nothing before its description.
    if (!Drain_Everything(m_cLock, eDrain_No_Wait, stream, time) || m_cStreams[stream].bBehind)
    {
        // Refused rather than sent ahead of older records of its stream; its number shows the gap.
        free(record);
        if (m_cStreams[stream].bRinged)
        {
            ++m_cStreams[stream].uHanded;
        }
        return K3_RESULT_NO_BUFFER;
    }
    sStream& state = m_cStreams[stream];
    const uint64_t before = state.qwLast_Time;
    if (total >= MIN_RECORD && time < before)
    {
        // Its call was given up on while it waited (see Keep_Late_In_Order).
        memcpy(record + RECORD_TIME, &before, sizeof(before));
        m_qwLate.fetch_add(1, std::memory_order_relaxed);
    }
    Count_Dropped();
    m_pSink->Begin_Batch();
    const ISink::eStore stored = Hand_Record(stream, record, total, desc, desc_size, true);
    m_pSink->End_Batch();
    Tell_Clock(stored == ISink::eStored, true);
    free(record);
    if (stored == ISink::eLost && m_cStreams[stream].bRinged)
    {
        m_pSink->Lost(1, false);
    }
    return Result_Of(stored);
}

// The thread rings' closed slots: a channel's close hands its closing frame to the owner and returns; the owner
// sends it behind the channel's records, describing the stream anew first when a new connection came meanwhile, and
// keeps what those records need (the channel's descriptions, clock and counts) until the frame went or was given up,
// then frees the slot. A new channel that finds no slot free takes the one closed longest ago.
#include "ThreadRingsParts.h"

#include "Client.h"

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

void CThread_Rings::Close_Channel(uint32_t channel, const sK3C_Data_Chunk* frame, uint32_t count,
                                  const sK3C_Data_Chunk* describe, uint32_t describe_count,
                                  const sK3C_Data_Chunk* stops, uint32_t stops_count)
{
    if (channel >= K3_CHANNELS_MAX || m_bDiscard)
    {
        return;
    }
    {
        std::lock_guard<CLock> guard(m_cLock);
        sChannel& state = m_pChannels[channel];
        if (state.bClosed)
        {
            return;
        }
        Mark_Closed(channel);
        state.cDescribe = Gather(describe, describe_count);
        state.cStops = Gather(stops, stops_count);
        if (!count)
        {
            Close_Went(channel);
        }
        else if (Opens_With_Info(frame, count))
        {
            // The stream was to be described anew (a new connection it did not describe itself to yet): described
            // first, ahead of its records, and closed behind them.
            Describe_Closed(channel, frame[count - 1]);
        }
        else
        {
            const std::vector<uint8_t> bytes = Gather(frame, count);
            const sK3C_Data_Chunk whole{bytes.data(), static_cast<uint32_t>(bytes.size())};
            Queue_Frame(channel, &whole, 1, whole.uSize, eQueued_Close, state.qwClosed_At);
        }
    }
    Wake_Owner();
}

void CThread_Rings::Mark_Closed(uint32_t channel)
{
    sChannel& state = m_pChannels[channel];
    uint64_t clocks[K3_CHANNELS_MAX];
    Read_Clocks(clocks);
    // Its records up to its last call go before its close: those as old as its clock now. The clock and the count of
    // its dropped calls are the owner's from now on, as they stand: the channel makes no call any more.
    state.qwClosed_At = state.pDropped ? clocks[channel] : 0;
    if (state.pDropped)
    {
        m_pClosed_Dropped[channel].store(state.pDropped->load(std::memory_order_relaxed), std::memory_order_relaxed);
        state.pDropped = &m_pClosed_Dropped[channel];
        state.pTimer = nullptr;
        state.pContext = nullptr;
    }
    state.bClosed = true;
    state.qwClose_Order = ++m_qwCloses;
    m_uHeld.fetch_or(1u << channel, std::memory_order_acq_rel);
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

void CThread_Rings::Detach(uint32_t channel, std::unique_ptr<IKept> kept)
{
    if (channel >= K3_CHANNELS_MAX)
    {
        return;
    }
    const uint32_t bit = 1u << channel;
    {
        std::lock_guard<CLock> guard(m_cLock);
        sChannel& state = m_pChannels[channel];
        if (!state.bClosed)
        {
            if (!state.pDropped)
            {
                return;
            }
            // Ended without a close to send: its records still go first.
            Mark_Closed(channel);
            Queue_Frame(channel, nullptr, 0, 0, eQueued_Close, state.qwClosed_At);
        }
        state.bEnded = true;
        state.pKept = std::move(kept);
        Free_If_Done(channel);
        if (!(m_uHeld.load(std::memory_order_acquire) & bit) || Owner_Runs())
        {
            return;
        }
    }
    // No owner will free the slot: this thread drains as the exit would, and what is left is given up.
    Drain();
    std::lock_guard<CLock> guard(m_cLock);
    if (m_uHeld.load(std::memory_order_acquire) & bit)
    {
        Free_Slot(channel);
    }
}

void CThread_Rings::Close_Went(uint32_t channel)
{
    m_pChannels[channel].bClose_Went = true;
    Free_If_Done(channel);
}

void CThread_Rings::Free_If_Done(uint32_t channel)
{
    const sChannel& state = m_pChannels[channel];
    if (state.bClosed && state.bEnded && state.bClose_Went)
    {
        Free_Slot(channel);
    }
}

void CThread_Rings::Free_Slot(uint32_t channel)
{
    const uint32_t bit = 1u << channel;
    // Records of calls that raced the close, or all it held when a new channel needs the slot: given up where they
    // lie, before its descriptions go.
    uint64_t everything[K3_CHANNELS_MAX];
    std::fill(everything, everything + K3_CHANNELS_MAX, UINT64_MAX);
    m_qwAbandoned.fetch_add(Give_Up_Records(bit, everything), std::memory_order_relaxed);
    Drop_Queued(channel);
    m_pChannels[channel] = sChannel{};
    m_uSafe_Prior &= ~bit;
    m_uAttached.fetch_and(~bit, std::memory_order_release);
    m_uHeld.fetch_and(~bit, std::memory_order_acq_rel);
}

void CThread_Rings::Describe_Closed(uint32_t channel, const sK3C_Data_Chunk& close)
{
    sChannel& state = m_pChannels[channel];
    // What it queued before is covered by the description, and its close is rebuilt behind it: the stops of its
    // threads go behind the records the threads left, then the close record.
    std::vector<uint8_t> ending = state.cStops;
    const auto* record = static_cast<const uint8_t*>(close.pData);
    if (record)
    {
        ending.insert(ending.end(), record, record + close.uSize);
    }
    Drop_Queued(channel);
    if (!state.cDescribe.empty())
    {
        // Stored now where the sink takes it (ahead of what it kept for the new connection, as the open channels'
        // descriptions go), else queued ahead of the channel's records.
        const sK3C_Data_Chunk described{state.cDescribe.data(), static_cast<uint32_t>(state.cDescribe.size())};
        m_pSink->Begin_Batch();
        const ISink::eStore stored = m_pSink->Offline() ? ISink::eNo_Room
                                                        : m_pSink->Store(channel, &described, 1, described.uSize, false);
        m_pSink->End_Batch();
        if (stored == ISink::eStored)
        {
            Described_Anew(channel);
        }
        else
        {
            Queue_Frame(channel, &described, 1, described.uSize, eQueued_Describe, 0);
        }
    }
    const sK3C_Data_Chunk closing{ending.data(), static_cast<uint32_t>(ending.size())};
    Queue_Frame(channel, &closing, 1, closing.uSize, eQueued_Close, state.qwClosed_At);
}

void CThread_Rings::Described_Anew(uint32_t channel)
{
    sChannel& state = m_pChannels[channel];
    std::fill(state.cDescs.begin(), state.cDescs.end(), 0);
    Tell_Clock(true, true);
}

void CThread_Rings::Restart_Closed(uint32_t resets)
{
    std::lock_guard<CLock> guard(m_cLock);
    if (resets == m_uRestart_Resets)
    {
        return;
    }
    m_uRestart_Resets = resets;
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        const sChannel& state = m_pChannels[channel];
        if (!state.bClosed || state.bClose_Went)
        {
            continue;
        }
        // Its close record ends its queued close (nothing does for a channel that ended without one).
        uint32_t record = 0;
        sK3C_Data_Chunk ending{nullptr, 0};
        const sQueued* close = Queued_Close(channel);
        if (close && close->cBytes.size() >= sizeof(record))
        {
            memcpy(&record, close->cBytes.data() + close->cBytes.size() - sizeof(record), sizeof(record));
            ending = sK3C_Data_Chunk{&record, sizeof(record)};
        }
        // Described now, on the thread that tells the channels of the new connection.
        Describe_Closed(channel, ending);
    }
}

bool CThread_Rings::Wait_For_Closed_Slot()
{
    const uint32_t held = Held_Slots();
    if (!held)
    {
        return false;
    }
    Wake_Owner();
    const uint64_t deadline = CSink_Clock::Now() + SLOT_WAIT_MS;
    for (;;)
    {
        if ((Held_Slots() & held) != held)
        {
            return true;
        }
        if (m_pSink->Offline() || CSink_Clock::Now() >= deadline)
        {
            return false;
        }
        timespec nap{0, 100000};
        nanosleep(&nap, nullptr);
    }
}

uint32_t CThread_Rings::Evict_Oldest()
{
    std::lock_guard<CLock> guard(m_cLock);
    uint32_t oldest = K3_CHANNELS_MAX;
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        const sChannel& state = m_pChannels[channel];
        if (state.bClosed && state.bEnded &&
            (oldest == K3_CHANNELS_MAX || state.qwClose_Order < m_pChannels[oldest].qwClose_Order))
        {
            oldest = channel;
        }
    }
    if (oldest != K3_CHANNELS_MAX)
    {
        Free_Slot(oldest);
    }
    return oldest;
}

bool CThread_Rings::Closes_Pending()
{
    std::lock_guard<CLock> guard(m_cLock);
    for (const sChannel& state : m_pChannels)
    {
        if (state.bClosed && !state.bClose_Went)
        {
            return true;
        }
    }
    return false;
}

const CThread_Rings::sQueued* CThread_Rings::Queued_Close(uint32_t channel) const
{
    for (const sQueued& queued : m_cQueued)
    {
        if (queued.uChannel == channel && queued.eKind == eQueued_Close)
        {
            return &queued;
        }
    }
    return nullptr;
}

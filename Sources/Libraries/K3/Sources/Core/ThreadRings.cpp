// The thread rings' life: the rings made, started and stopped with their sink, the channels attached, each thread's
// ring found or made (from the spares kept ready) and freed, and the counts read across the rings. A ring is a byte
// ring with two positions that only grow: the producer publishes its tail, the merger its head. Each ring belongs to
// one thread and one sink and is freed by whichever of the two lets it go last, so a thread may end while the merger
// drains its ring, and a sink may end while a thread still holds its ring.
#include "ThreadRingsParts.h"

#include "Shared/Clock.h"

#include <time.h>
#include <sys/mman.h>

#include <climits>
#include <new>
#include <vector>

using namespace K3Rings;

namespace
{
std::atomic<uint64_t> g_qwNext_Uid{1};

// Makes the pages of a ring the process's now: a thread's first pass through a fresh ring otherwise pays for a page
// every 4 KiB, microseconds each (12 to 15 us under a hypervisor), in the middle of its calls. The kernel maps them
// in one call first, which costs a fraction of the faults; they are then written too, because under a hypervisor a
// page the kernel mapped still costs some 5 us on its first write (a kernel older than 5.14 refuses the call, and
// the writes fault the pages in). The ring only, not its reserve.
void Populate(uint8_t* at, uint64_t bytes)
{
    madvise(at, bytes, MADV_POPULATE_WRITE);
    const long size = sysconf(_SC_PAGESIZE);
    const uint64_t page = size > 0 ? static_cast<uint64_t>(size) : 4096;
    for (uint64_t offset = 0; offset < bytes; offset += page)
    {
        reinterpret_cast<volatile uint8_t*>(at)[offset] = 0;
    }
}

uint32_t Power_Of_Two(uint32_t at_least)
{
    uint32_t bytes = 4096;
    while (bytes < at_least && bytes < (1u << 30))
    {
        bytes <<= 1;
    }
    return bytes;
}

// The rings this thread writes, one per sink it logs to, for as long as the sink lives: a thread that logs to
// many sinks in turn must not make a ring per call (a mapping made, touched and unmapped each time). When the
// thread ends its rings are orphaned: the merger hands over what they hold and frees them.
struct sThread_Rings
{
    struct sItem
    {
        uint64_t uid;
        CThread_Rings::sRing* ring;
    };

    ~sThread_Rings();
    // The thread's ring of the sink, or null.
    CThread_Rings::sRing* Find(uint64_t uid);
    // Gives up the rings of sinks that are gone; the next new ring is added after that.
    void Sweep();

    // The item found last (a thread mostly logs to one sink) first, on the line of the first items; then the last
    // rings used; every ring the thread holds is in all, sorted by uid.
    uint32_t last = 0;
    uint32_t next = 0;
    bool dead = false;
    sItem items[THREAD_SINKS] = {};
    std::vector<sItem> all;
};

thread_local sThread_Rings t_sRings;

void Orphan(CThread_Rings::sRing* ring);

void Free_Ring(CThread_Rings::sRing* ring)
{
    munmap(ring->pMapping, ring->qwMapping_Bytes);
    delete ring;
}

void Orphan(CThread_Rings::sRing* ring)
{
    ring->bOrphan.store(1, std::memory_order_release);
    if (ring->uRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        Free_Ring(ring);
    }
}

sThread_Rings::~sThread_Rings()
{
    dead = true;
    CThread_Rings::Forget_Hint();
    for (sItem& item : items)
    {
        item = sItem{};
    }
    for (sItem& item : all)
    {
        Orphan(item.ring);
    }
    all.clear();
}

CThread_Rings::sRing* sThread_Rings::Find(uint64_t uid)
{
    for (uint32_t i = 0; i < THREAD_SINKS; ++i)
    {
        if (items[i].uid == uid)
        {
            last = i;
            return items[i].ring;
        }
    }
    const auto at = std::lower_bound(all.begin(), all.end(), uid,
                                     [](const sItem& item, uint64_t key) { return item.uid < key; });
    if (at == all.end() || at->uid != uid)
    {
        return nullptr;
    }
    items[next] = *at;
    last = next;
    next = (next + 1) % THREAD_SINKS;
    return at->ring;
}

void sThread_Rings::Sweep()
{
    CThread_Rings::Forget_Hint();
    auto gone = [](const sItem& item) { return item.ring->bOwner_Gone.load(std::memory_order_acquire) != 0; };
    for (sItem& item : items)
    {
        if (item.ring && gone(item))
        {
            item = sItem{};
        }
    }
    // Orphaning may free the ring: each is looked at once, before.
    size_t kept = 0;
    for (const sItem& item : all)
    {
        if (gone(item))
        {
            Orphan(item.ring);
        }
        else
        {
            all[kept++] = item;
        }
    }
    all.resize(kept);
}
} // namespace


CThread_Rings::CThread_Rings(ISink* sink, uint32_t ring_bytes, uint32_t reserve_bytes, bool discard)
    : m_pSink(sink), m_bDiscard(discard), m_qwUid(g_qwNext_Uid.fetch_add(1))
{
    static_assert(MIN_RECORD == RECORD_TIME + 8, "the smallest ring record ends with its time");
    const uint32_t bytes = Power_Of_Two(ring_bytes);
    m_uRing_Bytes = bytes;
    // A discarding ring has no merger to fall behind.
    m_uReserve_Bytes = !discard && reserve_bytes > bytes ? Power_Of_Two(reserve_bytes) : 0;
    // A record takes at most a quarter of a ring, so a thread is never refused for a record that could fit later.
    m_uRecord_Max = bytes / 4 - ENTRY_HEAD;
    m_uWindow_Head = sink && sink->Bare_Records() ? 0 : 4;
    m_bPaced = sink && sink->Keeps_Pace();
    std::fill(m_pLive, m_pLive + K3_CHANNELS_MAX, NO_STREAM);
    if (CSink_Clock* clock = sink ? sink->Clock() : nullptr)
    {
        m_pSink_Clock = clock;
        m_bSelf_Confirmed = false;
    }
}


uint32_t CThread_Rings::Pace_For(uint32_t ring_bytes) const
{
    return m_bPaced ? Pace_Of(ring_bytes) : Room_Of(ring_bytes);
}

CThread_Rings::~CThread_Rings()
{
    Stop();
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    for (sRing* ring : m_cRings)
    {
        // A thread that still holds the ring gives it up when it next makes one.
        ring->bOwner_Gone.store(1, std::memory_order_release);
        Release_Ring(ring);
    }
    m_cRings.clear();
    m_cSpares.Free();
    Free_Queued();
}

void CThread_Rings::Release_Ring(sRing* ring)
{
    if (ring->uRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        Free_Ring(ring);
    }
}

bool CThread_Rings::Start()
{
    if (m_bDiscard || m_cMerger.Running())
    {
        return true;
    }
    if (!Launch())
    {
        return false;
    }
    // The merger drains the rings from now on, also for the threads that close: it ends its drains itself.
    Own(m_cMerger.Thread());
    return true;
}

bool CThread_Rings::Start_Helper(uint32_t quiet_per_ms)
{
    if (m_bDiscard || m_cMerger.Running())
    {
        return false;
    }
    m_cHelper.Lend(quiet_per_ms);
    if (!Launch())
    {
        m_cHelper.Take_Back();
        return false;
    }
    return true;
}

bool CThread_Rings::Launch()
{
    return m_cMerger.Launch(&CThread_Rings::Static_Routine, this);
}

bool CThread_Rings::CMerger::Launch(void* (*routine)(void*), void* context)
{
    m_bStop = 0;
    if (pthread_create(&m_hThread, nullptr, routine, context) != 0)
    {
        return false;
    }
    m_bRunning = true;
    return true;
}

bool CThread_Rings::CMerger::Join(uint32_t seconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    if (pthread_timedjoin_np(m_hThread, nullptr, &deadline) != 0)
    {
        return false;
    }
    m_bRunning = false;
    return true;
}

void CThread_Rings::Stop()
{
    if (!m_cMerger.Running())
    {
        return;
    }
    m_cMerger.Tell_Stop();
    m_cRest.End_Merger_Rest();
    m_cHelper.End_Wait();
    // Bounded: in a crash flush the merger may wait for a lock that the crashed thread holds; the closing thread
    // then drains the rings itself (the merger's lock is recursive and taken with the same care).
    if (m_cMerger.Join(STOP_WAIT_S))
    {
        m_cHelper.Take_Back();
    }
}

uint32_t CThread_Rings::Attach(uint32_t slot, std::atomic<uint32_t>* dropped, tTimer timer, void* context,
                              uint64_t frequency)
{
    if (slot >= K3_CHANNELS_MAX)
    {
        return NO_STREAM;
    }
    bool first = false;
    uint32_t stream = NO_STREAM;
    {
        CLock guard(&m_cLock);
        stream = m_pLive[slot];
        if (stream == NO_STREAM || m_cStreams[stream].bRinged)
        {
            stream = Open_Locked(slot);
            if (stream == NO_STREAM)
            {
                return NO_STREAM;
            }
        }
        sStream& entry = m_cStreams[stream];
        entry.pDropped = dropped;
        entry.pTimer = timer;
        entry.pContext = context;
        entry.qwGrace =
            std::max<uint64_t>((frequency ? frequency : PERFORMANCE_COUNTER_FREQUENCY) / GRACE_PER_SECOND, 1);
        entry.qwDropped_Base = Dropped_In_Rings(slot);
        entry.bRinged = true;
        Set_Routes(slot);
        first = !m_bEver_Attached;
        m_bEver_Attached = true;
    }
    if (first && !m_bDiscard)
    {
        // The sink will log: the rings of the threads a program starts right after its channel are made ready
        // before the channel is returned, outside the merger's lock. The merger, woken, makes some of them beside
        // this thread (a merger left to the end of its rest would leave them to the threads' first calls); this
        // thread makes the others and then waits for the ones the merger is still making.
        {
            std::lock_guard<std::mutex> guard(m_cList_Mutex);
            m_cSpares.Want(m_uSpares_Planned);
        }
        m_cRest.Wake();
        Make_Spares();
        for (uint32_t naps = 0; naps < SPARES_WAIT_NAPS; ++naps)
        {
            {
                std::lock_guard<std::mutex> guard(m_cList_Mutex);
                if (!m_cSpares.Making())
                {
                    break;
                }
            }
            timespec nap{0, 20000};
            nanosleep(&nap, nullptr);
        }
    }
    return stream;
}

CThread_Rings::sRing* CThread_Rings::New_Ring()
{
    sRing* ring = new (std::nothrow) sRing;
    if (!ring)
    {
        return nullptr;
    }
    // A spare, its ring already touched, when there is one: the thread's first call does not pay for its pages (a
    // millisecond or two), nor its first pass through the ring (a page every 4 KiB).
    uint8_t* mapping = nullptr;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> guard(m_cList_Mutex);
        if (!m_cSpares.Take(mapping, bytes))
        {
            ++m_uRings_Unready;
        }
    }
    if (!mapping && !Map_Ring(mapping, bytes))
    {
        delete ring;
        return nullptr;
    }
    ring->pMapping = mapping;
    ring->qwMapping_Bytes = bytes;
    ring->pData = ring->pMapping;
    ring->uMask = m_uRing_Bytes - 1;
    ring->pProducer_Data = ring->pData;
    ring->uProducer_Mask = ring->uMask;
    ring->uProducer_Room = Room_Of(m_uRing_Bytes);
    ring->pProducer_Reserve = bytes > m_uRing_Bytes ? ring->pMapping + m_uRing_Bytes : nullptr;
    // A ring that can still move on to its reserve keeps no pace: a burst goes there at full speed.
    ring->uProducer_Pace = ring->pProducer_Reserve ? ring->uProducer_Room : Pace_For(m_uRing_Bytes);
    ring->bOrdered = !m_bDiscard;
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    try
    {
        m_cRings.push_back(ring);
    }
    catch (const std::bad_alloc&)
    {
        Free_Ring(ring);
        return nullptr;
    }
    // Ordered before the thread's first call reads its time (see Drain_Locked).
    m_uRings_Changed.store(1, std::memory_order_seq_cst);
    return ring;
}

bool CThread_Rings::Map_Ring(uint8_t*& mapping, uint64_t& bytes) const
{
    // The ring and its reserve in one mapping: pages the thread never reaches are never touched, and moving on to
    // the reserve costs the thread no system call. A system that will not map the reserve still gets the ring.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    bytes = uint64_t(m_uRing_Bytes) + m_uReserve_Bytes;
    void* made = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (made == MAP_FAILED && m_uReserve_Bytes)
    {
        bytes = m_uRing_Bytes;
        made = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    }
    mapping = made == MAP_FAILED ? nullptr : static_cast<uint8_t*>(made);
    return mapping != nullptr;
}

void CThread_Rings::Make_Spares(uint32_t most)
{
    if (m_bDiscard)
    {
        return;
    }
    for (uint32_t made = 0; made < most; ++made)
    {
        {
            std::lock_guard<std::mutex> guard(m_cList_Mutex);
            if (!m_cSpares.Claim(m_uRing_Bytes))
            {
                return;
            }
        }
        // Mapped and touched outside the lock: a thread that makes its ring meanwhile takes what is ready.
        uint8_t* mapping = nullptr;
        uint64_t bytes = 0;
        const bool had = CSpares::Have_Bytes(m_uRing_Bytes);
        if (!had || !Map_Ring(mapping, bytes))
        {
            if (had)
            {
                CSpares::Give_Back(m_uRing_Bytes);
            }
            std::lock_guard<std::mutex> guard(m_cList_Mutex);
            m_cSpares.Drop();
            return;
        }
        Populate(mapping, m_uRing_Bytes);
        std::lock_guard<std::mutex> guard(m_cList_Mutex);
        m_cSpares.Keep(mapping, bytes, m_uRing_Bytes);
    }
}

std::atomic<uint64_t> CThread_Rings::CSpares::s_qwTouched{0};

bool CThread_Rings::CSpares::Have_Bytes(uint64_t touched)
{
    uint64_t now = s_qwTouched.load(std::memory_order_relaxed);
    do
    {
        if (now + touched > SPARE_BYTES_MAX)
        {
            return false;
        }
    } while (!s_qwTouched.compare_exchange_weak(now, now + touched, std::memory_order_relaxed));
    return true;
}

void CThread_Rings::CSpares::Give_Back(uint64_t touched)
{
    s_qwTouched.fetch_sub(touched, std::memory_order_relaxed);
}

bool CThread_Rings::CSpares::Take(uint8_t*& mapping, uint64_t& bytes)
{
    if (!m_uReady)
    {
        return false;
    }
    --m_uReady;
    mapping = m_pMappings[m_uReady];
    bytes = m_pBytes[m_uReady];
    Give_Back(m_pTouched[m_uReady]);
    return true;
}

bool CThread_Rings::CSpares::Claim(uint64_t touched)
{
    const uint32_t planned = m_uReady + m_uMaking;
    if (planned >= std::min(m_uWant.load(std::memory_order_relaxed), SPARES_MAX) ||
        (planned + 1) * touched > SPARE_BYTES_SINK)
    {
        return false;
    }
    ++m_uMaking;
    return true;
}

void CThread_Rings::CSpares::Keep(uint8_t* mapping, uint64_t bytes, uint64_t touched)
{
    --m_uMaking;
    m_pMappings[m_uReady] = mapping;
    m_pBytes[m_uReady] = bytes;
    m_pTouched[m_uReady] = touched;
    ++m_uReady;
}

void CThread_Rings::CSpares::Free()
{
    for (uint32_t i = 0; i < m_uReady; ++i)
    {
        munmap(m_pMappings[i], m_pBytes[i]);
        Give_Back(m_pTouched[i]);
    }
    m_uReady = 0;
}

CThread_Rings::sRing* CThread_Rings::Thread_Ring()
{
    sThread_Rings& rings = t_sRings;
    const sThread_Rings::sItem& hint = rings.items[rings.last];
    if (hint.uid == m_qwUid)
    {
        return hint.ring;
    }
    return Find_Thread_Ring();
}

CThread_Rings::sRing* CThread_Rings::Find_Thread_Ring()
{
    sThread_Rings& rings = t_sRings;
    if (sRing* ring = rings.Find(m_qwUid))
    {
        return ring;
    }
    if (rings.dead)
    {
        return nullptr;
    }
    rings.Sweep();
    sRing* ring = New_Ring();
    if (!ring)
    {
        return nullptr;
    }
    const sThread_Rings::sItem item{m_qwUid, ring};
    try
    {
        const auto at = std::lower_bound(
            rings.all.begin(), rings.all.end(), m_qwUid,
            [](const sThread_Rings::sItem& held, uint64_t key) { return held.uid < key; });
        rings.all.insert(at, item);
    }
    catch (const std::bad_alloc&)
    {
        Orphan(ring);
        return nullptr;
    }
    rings.items[rings.next] = item;
    rings.last = rings.next;
    rings.next = (rings.next + 1) % THREAD_SINKS;
    return ring;
}

bool CThread_Rings::Count_Drop(uint32_t slot)
{
    if (slot >= K3_CHANNELS_MAX)
    {
        return false;
    }
    // Only a ring the thread has already: a thread whose calls are all filtered needs none.
    sRing* ring = t_sRings.Find(m_qwUid);
    if (!ring)
    {
        return false;
    }
    std::atomic<uint32_t>& dropped = ring->pDropped[slot];
    dropped.store(dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}


uint32_t CThread_Rings::Refused() const
{
    // Read under the list's lock: the merger moves a freed ring's count into m_uRefused_Gone under it, and a
    // total read before it took the ring out would miss that ring's refusals.
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(m_cList_Mutex));
    uint64_t total = m_uRefused_Gone.load(std::memory_order_relaxed);
    for (const sRing* ring : m_cRings)
    {
        total += ring->uRefused.load(std::memory_order_relaxed);
    }
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

uint64_t CThread_Rings::Used_Bytes() const
{
    uint64_t used = 0;
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(m_cList_Mutex));
    for (const sRing* ring : m_cRings)
    {
        used += ring->qwTail.load(std::memory_order_acquire) - ring->qwHead.load(std::memory_order_acquire);
    }
    return used;
}


void CThread_Rings::Free_Ended_Rings()
{
    // Rings of threads that ended are freed once empty.
    for (size_t i = 0; i < m_cMerge.size();)
    {
        sRing* ring = m_cMerge[i];
        if (ring->bOrphan.load(std::memory_order_acquire) &&
            ring->qwHead_Local == ring->qwTail.load(std::memory_order_acquire))
        {
            Forget_Ring(ring);
            m_cMerge.erase(m_cMerge.begin() + static_cast<std::ptrdiff_t>(i));
            Release_Ring(ring);
            continue;
        }
        ++i;
    }
}

void CThread_Rings::Forget_Ring(sRing* ring)
{
    // An empty ring holds nothing of the streams retiring: their grace no longer waits for it.
    const auto of_ring = [ring](const sMark& mark) { return mark.pRing == ring; };
    m_cMarks.erase(std::remove_if(m_cMarks.begin(), m_cMarks.end(), of_ring), m_cMarks.end());
    // Its counts move to the totals of rings already freed, under the list's lock as the readers of the totals.
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    for (size_t j = 0; j < m_cRings.size(); ++j)
    {
        if (m_cRings[j] == ring)
        {
            m_cRings.erase(m_cRings.begin() + static_cast<std::ptrdiff_t>(j));
            break;
        }
    }
    m_uRefused_Gone.fetch_add(ring->uRefused.load(std::memory_order_relaxed));
    for (uint32_t slot = 0; slot < K3_CHANNELS_MAX; ++slot)
    {
        m_pDropped_Gone[slot] += ring->pDropped[slot].load(std::memory_order_relaxed);
    }
}

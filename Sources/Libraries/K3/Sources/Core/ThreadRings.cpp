// Per-thread record rings and their merger. A ring is a byte ring with two positions that only grow: the producer
// publishes its tail, the merger its head. Each ring belongs to one thread and one sink and is freed by whichever
// of the two lets it go last, so a thread may end while the merger drains its ring, and a sink may end while a
// thread still holds its ring.
#include "ThreadRings.h"

#include "CounterClock.h"

#include "Shared/Clock.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <new>
#include <string>

namespace
{
constexpr uint32_t ENTRY_HEAD = sizeof(CThread_Rings::sEntry);
// Where the frame header of an entry is: the frame is the header and the record behind it.
constexpr uint32_t ENTRY_FRAME = offsetof(CThread_Rings::sEntry, uFrame);
// Offsets in a trace data record.
constexpr uint32_t RECORD_ID = 4;
constexpr uint32_t RECORD_SEQUENCE = 12;
constexpr uint32_t RECORD_TIME = 16;
constexpr uint32_t THREAD_SINKS = 8;
// Bytes of a full ring that its producer leaves free in front of the merger (at most an eighth of the ring). Its
// asks ahead and its own stores then never take the lines the merger reads next: a ring filled up to the merger's
// head made the merger take about half as long again per record, and a merger that slow never caught up.
constexpr uint32_t RING_GAP = 8192;
// The frame word of an entry head that sends the merger on to the ring's reserve: no frame is that short.
constexpr uint32_t RING_MOVED = 1;
// How far ahead of its head the merger asks for a ring's lines (the producer's distance is PRODUCER_AHEAD), and
// how far ahead the merger asks for the lines of the sink's buffer it writes.
constexpr uint64_t MERGE_AHEAD = 1024;
constexpr ptrdiff_t WINDOW_AHEAD = 512;
// Records between two hand-overs of the sink's lock (the writer waits for it at most that long).
constexpr uint32_t BATCH_RECORDS = 2048;
// Records per ring between two publications of the merger's progress (the room a producer sees). A publication
// writes each ring's head, whose line the producer of a full ring reads on every call, so the merger waits to take
// each line back: published too often while the rings are full, that slows it just when the producers wait for it.
constexpr uint32_t PUBLISH_RECORDS = 512;
// A call in flight for this long is no longer waited for: its thread stopped in its middle (a debugger, a signal
// handler that never returns). Its record, when it comes, is raised to the time of what went out meanwhile.
constexpr uint32_t STALL_MS = 1000;
// The merger's bound trails its clock by a 100,000th of a second: a call's in-flight mark, stored without a fence,
// shows within that after the call read its time.
constexpr uint64_t GRACE_PER_SECOND = 100000;
// A resting merger is woken by a ring that fills past a quarter, so its own wake-ups only bound how late a sparse
// record goes out: a process with a thousand sinks must not wake a thousand mergers every millisecond. While records
// come, it rests no longer than the busiest ring at the pace of the last pass takes to fill an eighth of a ring: a
// steady stream then never finds it asleep past a quarter, and its calls never pay for a wake-up (a system call,
// after which the merger may take the caller's core). Never shorter than REST_MIN_US: a stream that fast makes it
// poll anyway.
constexpr uint64_t REST_MIN_US = 100;
// The merger's own timer slack: its short rests (a call in flight, a full sink) last what they say.
constexpr unsigned long MERGER_SLACK_NS = 1000;
// A pass that found at least this many records at a rate of at least one per microsecond since the pass before
// makes the merger poll the rings rather than sleep: a wake-up takes longer than such a stream takes to fill a good
// part of a ring. Slower streams let it sleep until a ring fills past a quarter or the wait ends.
constexpr uint32_t POLL_RECORDS = 64;
constexpr uint64_t POLL_TICKS_PER_RECORD = 10; // 1 us in the 100 ns units of the default clock
// A pass that found fewer records than this is followed by a short pause, so the merger takes the records in
// batches: each pass reads every producer's published line once, and a producer pays for every line read.
constexpr uint32_t FULL_PASS = 512;
constexpr uint64_t POLL_PAUSE_TICKS = 200; // 20 us
// Records held back only for a call in flight are taken moments later: the call ends within a few hundred
// nanoseconds unless its thread lost its core, so the merger looks again after a short pause.
constexpr uint32_t HELD_WAIT_US = 50;
// A refused call waits this long at most for the merger to make room, then answers (refused all the same: only a call
// past its ring's pace waits before it is taken, see PACE_SHARE). Without a pause, a caller that logs flat out while
// the sink is behind is refused call after call, thousands of times where one paused refusal stands for the room it
// waited for (a quarter of the calls where the disk is the limit). It waits awake, by the clock, so the pause lasts
// what it says: a sleep lasts the thread's timer slack longer (50 us by default, the application's to set, and not
// the library's to change), and a thread that gave up its core to a busy machine waits milliseconds for it in one
// call in a hundred (a yield the same: it hands its core over for a time slice). The machine adds its own
// interruptions to one pause in a hundred (some 20-30 us under a hypervisor), so the pause leaves them room
// within 50 us.
constexpr long PAUSE_NS = 15000;
// Where the callers and the sink's threads outnumber the cores, the callers share the cores with the merger and the
// writer that make the room, so a pause makes less of it: a longer one, still awake, refuses fewer calls (some 0.1%
// of four callers flat out on four cores, against up to 0.3% with the shorter one) and keeps a refused call within
// 100 us. A pause that gives its core away (a yield or a sleep) refuses fewer still, but then waits milliseconds
// for the core in one pause out of a few.
constexpr long CROWDED_PAUSE_NS = 40000;
// The sink's threads that make room for the callers: the merger, and the writer it fills buffers for.
constexpr uint32_t SINK_THREADS = 2;
// Pauses in a row that saw the merger take nothing from the ring, some 250 ms, longer than a writer waits for the
// disk to flush its cache: a sink that makes no room however long the callers wait (a stalled disk). The run's later
// refusals pause only one in STALLED_EVERY, so a caller is not slowed down for nothing.
constexpr uint32_t STALLED_PAUSES = 250000000 / PAUSE_NS;
constexpr uint32_t STALLED_EVERY = 64;
// A thread that logs faster than the sink writes fills its ring, and each refused call's pause then stands for the
// few hundred calls it made room for: one call in a thousand or so is refused. Instead, once its ring has nowhere to
// move on and is filled past its pace (all but the last PACE_SHARE-th of the ring), a call that finds it so waits,
// awake and without a system call, for the merger to make some room, at most PACE_NS, and is then taken: the
// thread logs at the sink's pace and loses nothing. Waits that see the merger take nothing for some 250 ms (an
// offline or stalled sink) stop until it takes something again.
constexpr uint32_t PACE_SHARE = 8;
constexpr uint64_t PACE_NS = 40000;
constexpr uint32_t PACE_IDLE_WAITS = 250000000 / PACE_NS;
// While a caller waits for room, the merger publishes its progress this often (records), not only every
// PUBLISH_RECORDS per ring.
constexpr uint32_t WAITER_PUBLISH_RECORDS = 256;
constexpr uint32_t STOP_WAIT_S = 5;
constexpr uint32_t SPINS = 256;
constexpr uint32_t BLOCKED_WAIT_US = 25;
// A helper that found the sink full waits for its Room_Made this long at most.
constexpr uint32_t HELPER_BLOCKED_US = 1000;

std::atomic<uint64_t> g_qwNext_Uid{1};

// Waits while the word holds expected, at most the time given, or until woken.
void Futex_Wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void Futex_Wake(std::atomic<uint32_t>& word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

timespec Span_Of(uint64_t ns)
{
    timespec span{};
    span.tv_sec = static_cast<time_t>(ns / 1000000000u);
    span.tv_nsec = static_cast<long>(ns % 1000000000u);
    return span;
}

// Makes the pages of a ring the process's now: a thread's first pass through a fresh ring otherwise pays for a page
// every 4 KiB, microseconds each (15 us under a hypervisor), in the middle of its calls. Written, not only mapped:
// under a hypervisor a page that the kernel mapped (MADV_POPULATE_WRITE) still costs as much on its first write.
// The ring only, not its reserve.
void Populate(uint8_t* at, uint64_t bytes)
{
    const long size = sysconf(_SC_PAGESIZE);
    const uint64_t page = size > 0 ? static_cast<uint64_t>(size) : 4096;
    for (uint64_t offset = 0; offset < bytes; offset += page)
    {
        reinterpret_cast<volatile uint8_t*>(at)[offset] = 0;
    }
}

uint32_t Align8(uint32_t size)
{
    return (size + 7u) & ~7u;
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

// What a producer may fill of a ring of that size.
uint32_t Room_Of(uint32_t ring_bytes)
{
    return ring_bytes - std::min<uint32_t>(RING_GAP, ring_bytes / 8);
}

// What a producer fills at its own pace of a ring of that size with nowhere to move on: the last eighth of its room
// (at most half of it) is filled at the merger's.
uint32_t Pace_Of(uint32_t ring_bytes)
{
    const uint32_t room = Room_Of(ring_bytes);
    return room - std::min(ring_bytes / PACE_SHARE, room / 2);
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
} // namespace

namespace
{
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

std::atomic<CThread_Rings::tPause> CThread_Rings::s_pPause{&CThread_Rings::Wait_For_Room};

namespace
{
// The processor time a control group grants the process, in cores rounded up; 0 for no limit. Version 2 keeps
// "quota period" in cpu.max, version 1 the two in files of their own.
uint32_t Quota_Cores()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line))
    {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
        {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        long long quota = -1;
        long long period = 0;
        if (controllers.empty())
        {
            std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
            std::string word;
            if (max >> word >> period && word != "max")
            {
                quota = std::atoll(word.c_str());
            }
        }
        else if ((',' + controllers + ',').find(",cpu,") != std::string::npos)
        {
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
            {
                std::ifstream quota_file(mount + path + "/cpu.cfs_quota_us");
                std::ifstream period_file(mount + path + "/cpu.cfs_period_us");
                if (quota_file >> quota && period_file >> period)
                {
                    break;
                }
                quota = -1;
            }
        }
        if (quota > 0 && period > 0)
        {
            return static_cast<uint32_t>(std::min<long long>((quota + period - 1) / period, UINT32_MAX));
        }
    }
    return 0;
}

// The cores the process may run on: its affinity mask, within its control group's processor quota.
uint32_t Usable_Cores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int count = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 0;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    uint32_t usable = static_cast<uint32_t>(count > 0 ? count : online > 0 ? online : 1);
    // Read once: a program may make many sinks.
    static const uint32_t quota = Quota_Cores();
    return quota ? std::min(usable, quota) : usable;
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
    m_cPause.Set_Cores(Usable_Cores());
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
    return Launch();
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

void CThread_Rings::Attach(uint32_t channel, std::atomic<uint32_t>* dropped, tTimer timer, void* context,
                          uint64_t frequency)
{
    if (channel >= K3_CHANNELS_MAX)
    {
        return;
    }
    bool first = false;
    {
        CLock guard(&m_cLock);
        sChannel& entry = m_pChannels[channel];
        entry.pDropped = dropped;
        entry.pTimer = timer;
        entry.pContext = context;
        entry.qwGrace =
            std::max<uint64_t>((frequency ? frequency : PERFORMANCE_COUNTER_FREQUENCY) / GRACE_PER_SECOND, 1);
        entry.uHanded = 0;
        entry.qwDropped_Base = Dropped_In_Rings(channel);
        entry.qwDropped = 0;
        try
        {
            entry.cDescs.assign(65536 / 64, 0);
        }
        catch (const std::bad_alloc&)
        {
            // Without the table every record carries its description: larger, still decodable.
            entry.cDescs.clear();
        }
        // The last pass's safe point was of the slot's former clock, if any.
        m_uSafe_Prior &= ~(1u << channel);
        m_uAttached.fetch_or(1u << channel, std::memory_order_release);
        first = !m_bEver_Attached;
        m_bEver_Attached = true;
    }
    if (first && !m_bDiscard)
    {
        // The sink will log: the rings of the threads a program starts right after its channel are made ready now,
        // on this thread, outside the merger's lock.
        {
            std::lock_guard<std::mutex> guard(m_cList_Mutex);
            m_cSpares.Want(m_uSpares_Planned);
        }
        Make_Spares(m_uSpares_Planned);
    }
}

void CThread_Rings::Detach(uint32_t channel)
{
    if (channel >= K3_CHANNELS_MAX)
    {
        return;
    }
    // What the channel committed is handed over first, waiting a while for a full sink as a drain does (a channel
    // that ends while the writer is behind must not lose what its callers were told was taken): after this no
    // record may point at its descriptions.
    m_cLock.Lock();
    Drain_Everything(m_cLock, eDrain_Last);
    m_pChannels[channel] = sChannel{};
    m_uAttached.fetch_and(~(1u << channel), std::memory_order_release);
    m_cLock.Unlock();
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
        m_cSpares.Take(mapping, bytes);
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
    ring->pOwner = this;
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
    m_cPause.Set_Live_Rings(m_cRings.size());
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
            if (!m_cSpares.Wanted())
            {
                return;
            }
        }
        // Mapped and touched outside the lock: a thread that makes its ring meanwhile takes what is ready.
        if (!CSpares::Have_Bytes(m_uRing_Bytes))
        {
            return;
        }
        uint8_t* mapping = nullptr;
        uint64_t bytes = 0;
        if (!Map_Ring(mapping, bytes))
        {
            CSpares::Give_Back(m_uRing_Bytes);
            return;
        }
        Populate(mapping, m_uRing_Bytes);
        std::lock_guard<std::mutex> guard(m_cList_Mutex);
        if (!m_cSpares.Keep(mapping, bytes, m_uRing_Bytes))
        {
            munmap(mapping, bytes);
            CSpares::Give_Back(m_uRing_Bytes);
            return;
        }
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

bool CThread_Rings::CSpares::Keep(uint8_t* mapping, uint64_t bytes, uint64_t touched)
{
    if (m_uReady >= SPARES_MAX)
    {
        return false;
    }
    m_pMappings[m_uReady] = mapping;
    m_pBytes[m_uReady] = bytes;
    m_pTouched[m_uReady] = touched;
    ++m_uReady;
    return true;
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

bool CThread_Rings::Count_Drop(uint32_t channel)
{
    if (channel >= K3_CHANNELS_MAX)
    {
        return false;
    }
    // Only a ring the thread has already: a thread whose calls are all filtered needs none.
    sRing* ring = t_sRings.Find(m_qwUid);
    if (!ring)
    {
        return false;
    }
    std::atomic<uint32_t>& dropped = ring->pDropped[channel];
    dropped.store(dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

uint64_t CThread_Rings::Dropped_In_Rings(uint32_t channel)
{
    uint64_t total = m_pDropped_Gone[channel];
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    for (const sRing* ring : m_cRings)
    {
        total += ring->pDropped[channel].load(std::memory_order_relaxed);
    }
    return total;
}

void CThread_Rings::Count_Dropped()
{
    // Read once a pass, not per record: the counts only grow, so the numbers still rise.
    std::lock_guard<std::mutex> guard(m_cList_Mutex);
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        sChannel& entry = m_pChannels[channel];
        if (!entry.pDropped)
        {
            continue;
        }
        uint64_t total = m_pDropped_Gone[channel];
        for (const sRing* ring : m_cRings)
        {
            total += ring->pDropped[channel].load(std::memory_order_relaxed);
        }
        entry.qwDropped = total - entry.qwDropped_Base + entry.pDropped->load(std::memory_order_relaxed);
    }
}

bool CThread_Rings::Reserve_Other(uint32_t channel, uint32_t record_size, sSlot& slot)
{
    // One comparison for both bounds of the size.
    if (record_size - MIN_RECORD > m_uRecord_Max - MIN_RECORD || channel >= K3_CHANNELS_MAX)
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
    entry->uFrame = K3_Frame_Header(record_size + 4u, channel);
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
        // A pace lifted on a crowded machine is set again: whether the machine is still crowded is asked anew.
        ring->uProducer_Pace = Pace_For(ring->uProducer_Mask + 1);
        ring->uRefused.store(ring->uRefused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        Pause_For_Room(ring, tail, tail + total);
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
    moved->uDesc_Size = reserve_bytes - 1;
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
    if (m_cPause.Crowded() || m_pSink->Offline())
    {
        // Where the threads outnumber the cores, a taken call, which gives up no core, would keep the merger and
        // the writer from theirs, and the sink would write a third less; a sink that is offline makes no room
        // however long the call waits. The ring fills at full speed, and its refused calls are refused. Its pace is
        // set again when a call finds it full.
        ring->uProducer_Pace = ring->uProducer_Room;
        return;
    }
    if (head != ring->qwPace_Head)
    {
        ring->uPace_Idle_Run = 0;
        ring->qwPace_Head = head;
    }
    if (ring->uPace_Idle_Run >= PACE_IDLE_WAITS)
    {
        // A stalled sink: the ring fills, and its refused calls pause as such.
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
    ring->qwHead_Cache = ring->qwHead.load(std::memory_order_acquire);
    ring->uPace_Idle_Run += ring->qwHead_Cache == head ? 1 : 0;
}

void CThread_Rings::Pause_For_Room(sRing* ring, uint64_t tail, uint64_t end)
{
    // A pause that sees the merger take nothing from the ring did not help: after STALLED_PAUSES of them in a row (a
    // stalled sink) the run's refusals pause only one in STALLED_EVERY, until the merger takes something again or a
    // call is taken.
    if (m_pSink && m_pSink->Offline())
    {
        // Nothing is taken from the rings before the connection is back: a pause would only cost the caller.
        return;
    }
    const uint64_t head = ring->qwHead_Cache;
    if (ring->qwRefusal_Tail != tail || ring->qwRefusal_Head != head)
    {
        ring->uRefusal_Run = 0;
    }
    ring->qwRefusal_Tail = tail;
    ring->qwRefusal_Head = head;
    if (ring->uRefusal_Run >= STALLED_PAUSES && ++ring->uRefusal_Run % STALLED_EVERY != 0)
    {
        return;
    }
    s_pPause.load(std::memory_order_relaxed)(*this, *ring, end, m_cPause.Crowded() ? CROWDED_PAUSE_NS : PAUSE_NS);
    ring->qwHead_Cache = ring->qwHead.load(std::memory_order_acquire);
    if (ring->qwHead_Cache == head)
    {
        ring->uRefusal_Run += ring->uRefusal_Run < STALLED_PAUSES ? 1 : 0;
    }
    else
    {
        ring->uRefusal_Run = 0;
        ring->qwRefusal_Head = ring->qwHead_Cache;
    }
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

bool CThread_Rings::CPause::Crowded() const
{
    return uint64_t(m_uLive_Rings.load(std::memory_order_relaxed)) + SINK_THREADS > m_uCores;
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

CThread_Rings::ISink::eStore CThread_Rings::Hand_Record(uint32_t channel, uint8_t* record, uint32_t size,
                                                        const uint8_t* desc, uint32_t desc_size, bool keep_number)
{
    sChannel& entry = m_pChannels[channel];
    if (!entry.pDropped)
    {
        // The channel is gone; its description may be gone with it.
        return ISink::eLost;
    }
    uint16_t id = 0;
    memcpy(&id, record + RECORD_ID, sizeof(id));
    const bool known = !entry.cDescs.empty() && (entry.cDescs[id / 64] >> (id % 64) & 1u);
    // Every record handed over takes a number, also one the sink then loses: the receiver sees the gap.
    const uint32_t sequence = static_cast<uint32_t>(++entry.uHanded + entry.qwDropped);
    memcpy(record + RECORD_SEQUENCE, &sequence, sizeof(sequence));
    memcpy(&entry.qwLast_Time, record + RECORD_TIME, sizeof(entry.qwLast_Time));
    ISink::eStore stored = ISink::eStored;
    if (!known && desc)
    {
        const sK3C_Data_Chunk pieces[2] = {{desc, desc_size}, {record, size}};
        stored = m_pSink->Store(channel, pieces, 2, desc_size + size, true);
        if (stored == ISink::eStored && !entry.cDescs.empty())
        {
            entry.cDescs[id / 64] |= uint64_t(1) << (id % 64);
        }
    }
    else
    {
        const sK3C_Data_Chunk piece = {record, size};
        stored = m_pSink->Store(channel, &piece, 1, size, true);
    }
    if (stored == ISink::eNo_Room && !keep_number)
    {
        // Kept for later: the number is taken back.
        --entry.uHanded;
    }
    return stored;
}

namespace
{
uint64_t Time_Of(const CThread_Rings::sEntry* entry)
{
    uint64_t time = 0;
    memcpy(&time, reinterpret_cast<const uint8_t*>(entry) + ENTRY_HEAD + RECORD_TIME, sizeof(time));
    return time;
}

uint32_t Entry_Bytes(const CThread_Rings::sEntry* entry)
{
    return ENTRY_HEAD + Align8(K3_Frame_Size(entry->uFrame) - 4u);
}
} // namespace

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
            ring->uMask = entry->uDesc_Size;
            ring->qwHead_Local += ENTRY_HEAD;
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

inline CThread_Rings::ISink::eStore CThread_Rings::Emit(sEntry* entry, uint64_t time, bool keep_number)
{
    const uint32_t frame = entry->uFrame;
    const uint32_t channel = K3_Frame_Channel(frame);
    const uint32_t head = m_uWindow_Head;
    const uint32_t bytes = K3_Frame_Size(frame) - 4u + head;
    sChannel& state = m_pChannels[channel];
    const uint8_t* record = reinterpret_cast<const uint8_t*>(entry) + ENTRY_HEAD;
    uint16_t id = 0;
    memcpy(&id, record + RECORD_ID, sizeof(id));
    if (channel != m_uWindow_Channel || uint64_t(m_pWindow_End - m_pWindow_At) < bytes || !state.pDropped ||
        state.cDescs.empty() || !(state.cDescs[id / 64] >> (id % 64) & 1u))
    {
        return Emit_Other(entry, time, keep_number);
    }
    // The frame header and the record are one block in the ring: copied as they are (the record alone into a
    // sink's bare window), then numbered.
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

CThread_Rings::ISink::eStore CThread_Rings::Emit_Other(sEntry* entry, uint64_t time, bool keep_number)
{
    const uint32_t frame = entry->uFrame;
    const uint32_t channel = K3_Frame_Channel(frame);
    const uint32_t size = K3_Frame_Size(frame) - 4u;
    uint8_t* record = reinterpret_cast<uint8_t*>(entry) + ENTRY_HEAD;
    sChannel& state = m_pChannels[channel];
    if (!state.pDropped)
    {
        // The channel is gone; its description may be gone with it.
        return ISink::eLost;
    }
    uint16_t id = 0;
    memcpy(&id, record + RECORD_ID, sizeof(id));
    const bool table = !state.cDescs.empty();
    const bool due = entry->pDesc && !(table && (state.cDescs[id / 64] >> (id % 64) & 1u));
    const uint32_t desc_size = due ? entry->uDesc_Size : 0;
    const uint32_t head = m_uWindow_Head;
    const uint64_t need = uint64_t(head) + desc_size + size;
    if (channel != m_uWindow_Channel || uint64_t(m_pWindow_End - m_pWindow_At) < need)
    {
        Close_Window();
        uint32_t room = 0;
        uint8_t* window = need <= UINT32_MAX ? m_pSink->Window(channel, static_cast<uint32_t>(need), &room) : nullptr;
        if (window && room >= need)
        {
            m_pWindow = window;
            m_pWindow_At = window;
            m_pWindow_End = window + room;
            m_uWindow_Channel = channel;
        }
        else if (window)
        {
            m_pSink->Advance(0, 0);
        }
    }
    if (!m_pWindow)
    {
        return Hand_Record(channel, record, size, entry->pDesc, entry->uDesc_Size, keep_number);
    }
    // The frame as Hand_Record would store it, written straight into the sink's buffer.
    const uint32_t sequence = static_cast<uint32_t>(++state.uHanded + state.qwDropped);
    state.qwLast_Time = time;
    uint8_t* at = m_pWindow_At;
    if (due)
    {
        if (head)
        {
            const uint32_t header = K3_Frame_Header(static_cast<uint32_t>(need), channel);
            memcpy(at, &header, sizeof(header));
        }
        memcpy(at + head, entry->pDesc, desc_size);
        memcpy(at + head + desc_size, record, size);
        if (table)
        {
            state.cDescs[id / 64] |= uint64_t(1) << (id % 64);
        }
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

void CThread_Rings::Read_Clocks(uint64_t* clocks) const
{
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        const sChannel& state = m_pChannels[channel];
        clocks[channel] = !state.pDropped ? UINT64_MAX
                          : state.pTimer  ? state.pTimer(state.pContext)
                                          : CCounter_Clock::Now();
    }
}

void CThread_Rings::Keep_Late_In_Order(sEntry* entry, uint64_t& time)
{
    const uint64_t last = m_pChannels[K3_Frame_Channel(entry->uFrame)].qwLast_Time;
    if (time < last)
    {
        time = last;
        memcpy(reinterpret_cast<uint8_t*>(entry) + ENTRY_HEAD + RECORD_TIME, &time, sizeof(time));
        m_qwLate.fetch_add(1, std::memory_order_relaxed);
    }
}

CThread_Rings::sPass CThread_Rings::Drain_Locked(eMode mode, const uint64_t* caps)
{
    sPass pass{0, false, false, false, 0};
    if (m_bDiscard)
    {
        return pass;
    }
    // What is safe to hand over, channel by channel (each has its own clock): the merger reads each channel's clock
    // first, then which rings exist, then which calls are in flight, then how far each ring is filled. A call that
    // begins after that reads a later time than the clock read here; a call in flight may still publish a record
    // of its channel as old as its time; records newer than both wait, however full the rings are: a thread whose
    // ring fills meanwhile moves to its reserve or is refused. A thread's first call makes its ring before it reads
    // its time, so a ring the list below misses belongs to a call whose time is later than the clock read.
    Read_Safe_Points();
    if (!Refresh_Merge_List() || m_cMerge.empty())
    {
        return pass;
    }
    Count_Dropped();
    const bool held = mode == eMerge;
    const sFlight flight = Look_At_Calls_In_Flight(held);
    Read_Heads(pass);
    Set_Tops(held, flight.bUnknown, caps);
    pass.bUnknown = held && flight.bUnknown;
    pass.bBlocked = Hand_Over(mode, pass.uHanded);
    Note_Left(held, pass);
    Free_Ended_Rings();
    pass.bHeld = !pass.bBlocked && pass.bHeld;
    return pass;
}

void CThread_Rings::Read_Safe_Points()
{
    Read_Clocks(m_pClock);
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        const uint64_t grace = m_pChannels[channel].qwGrace;
        m_pSafe[channel] = m_pClock[channel] == UINT64_MAX ? UINT64_MAX
                           : m_pClock[channel] > grace     ? m_pClock[channel] - grace
                                                           : 0;
    }
    memcpy(m_pBound, m_pSafe, sizeof(m_pBound));
    std::fill(m_pLeft, m_pLeft + K3_CHANNELS_MAX, UINT64_MAX);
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
    // where every channel's point is of the clock it has now.
    uint32_t attached = 0;
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        attached |= m_pClock[channel] == UINT64_MAX ? 0u : 1u << channel;
    }
    sFlight flight{held, (m_uSafe_Prior & attached) == attached, false, false, 0};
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
    for (uint32_t channel = 0; flight.bBounded && channel < K3_CHANNELS_MAX; ++channel)
    {
        m_pBound[channel] = std::min(m_pBound[channel], m_pSafe_Prior[channel]);
    }
    memcpy(m_pSafe_Prior, m_pSafe, sizeof(m_pSafe_Prior));
    m_uSafe_Prior = attached;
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
    const uint32_t channel = ring->uInflight_Channel.load(std::memory_order_acquire);
    if (channel < K3_CHANNELS_MAX && inflight - 2 < m_pBound[channel])
    {
        m_pBound[channel] = inflight - 2;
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

void CThread_Rings::Set_Tops(bool held, bool unknown, const uint64_t* caps)
{
    // Each channel's records newer than its top stay in the rings for a later pass.
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        const uint64_t cap = caps ? caps[channel] : UINT64_MAX;
        m_pTop[channel] = !held ? cap : unknown ? 0 : std::min(m_pBound[channel], cap);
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
        sHead* best = Oldest_Head(second_time);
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

inline CThread_Rings::sHead* CThread_Rings::Oldest_Head(uint64_t& second_time)
{
    // The ring with the oldest next record, and the time of the next oldest among the others: the best ring's
    // records up to that time go out in one run without looking at the other rings again.
    sHead* best = nullptr;
    for (sHead& head : m_cHeads)
    {
        if (!head.pEntry || head.qwTime > m_pTop[K3_Frame_Channel(head.pEntry->uFrame)])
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
    while (entry && time <= limit && time <= m_pTop[K3_Frame_Channel(entry->uFrame)])
    {
        if (ring->qwHead_Local < ring->qwLate_Until)
        {
            Keep_Late_In_Order(entry, time);
        }
        const ISink::eStore stored = Emit(entry, time, mode == eFinal);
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
        else if (stored == ISink::eLost && m_pChannels[K3_Frame_Channel(entry->uFrame)].pDropped)
        {
            m_pSink->Lost(1, true);
        }
        ring->qwHead_Local += Entry_Bytes(entry);
        ++run.uHanded;
        Read_Ahead(ring);
        Mark_Progress(run);
        entry = Next_Entry(ring);
        time = entry ? Time_Of(entry) : 0;
    }
    best.pEntry = entry;
    best.qwTime = time;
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
            const uint32_t channel = K3_Frame_Channel(head.pEntry->uFrame);
            m_pLeft[channel] = std::min(m_pLeft[channel], head.qwTime);
            // Older than the clock read less the grace, so only a call in flight holds it back.
            pass.bHeld = pass.bHeld || (held && head.qwTime <= m_pSafe[channel] && head.qwTime > m_pTop[channel]);
        }
        if (head.pRing->qwLate_Until != UINT64_MAX && head.pRing->qwHead_Local >= head.pRing->qwLate_Until)
        {
            head.pRing->qwLate_Until = 0;
        }
    }
    m_cHeads.clear();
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
    m_cPause.Set_Live_Rings(m_cRings.size());
    for (uint32_t channel = 0; channel < K3_CHANNELS_MAX; ++channel)
    {
        m_pDropped_Gone[channel] += ring->pDropped[channel].load(std::memory_order_relaxed);
    }
}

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
    // the channel's records up to it are due, and none newer goes. A full sink is waited for too (its writer makes
    // room). Both within limits: then what is left is handed over as it is or dropped, and shows as gaps in the
    // sequence.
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
    for (;;)
    {
        const sPass pass = Drain_Locked(eMerge, caps);
        bool done = !pass.bBlocked && !pass.bUnknown;
        for (uint32_t i = 0; done && i < K3_CHANNELS_MAX; ++i)
        {
            // Committed records no newer than until are out; for a cap, also those of calls still in flight.
            done = until[i] == UINT64_MAX || !until[i] ||
                   (m_pLeft[i] > until[i] && (cap == UINT64_MAX || m_pBound[i] >= until[i]));
        }
        if (done)
        {
            break;
        }
        const bool offline = pass.bBlocked && m_pSink->Offline();
        if (offline && kind != eDrain_Last)
        {
            // Nothing goes out before the connection is back: this caller, and whatever lock it holds, is not kept
            // waiting for it (the thread that brings the connection back may need that lock).
            return false;
        }
        if (offline)
        {
            m_cAbsence.Begin();
        }
        if (Wait_Over(start))
        {
            Drain_Locked(eFinal, caps);
            return true;
        }
        if (pass.bBlocked)
        {
            Pause_For_Sink(lock);
        }
        else
        {
            // A call in flight ends in moments, unless its thread lost its processor, or waits for this lock to
            // store a record too large for its ring.
            lock.Unlock();
            sched_yield();
            lock.Lock();
        }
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
    // (after a roll) go nowhere without it: a full sink is waited for, within limits, as a drain waits.
    const uint32_t start = GetTickCount();
    for (;;)
    {
        m_pSink->Begin_Batch();
        const ISink::eStore stored = m_pSink->Store(channel, chunks, count, total, false);
        m_pSink->End_Batch();
        if (stored != ISink::eNo_Room || Wait_Over(start))
        {
            return stored;
        }
        if (m_pSink->Offline())
        {
            // The closing channel holds its lock, which the thread that brings the connection back needs: it waits
            // for the connection without it (Wait_For_Sink) and tries again.
            m_uClose_Deferred |= 1u << channel;
            return stored;
        }
        Pause_For_Sink(m_cLock);
    }
}

bool CThread_Rings::Close_Deferred(uint32_t channel)
{
    std::lock_guard<CLock> guard(m_cLock);
    const bool deferred = channel < K3_CHANNELS_MAX && (m_uClose_Deferred & (1u << channel));
    m_uClose_Deferred &= ~(1u << (channel % K3_CHANNELS_MAX));
    return deferred;
}

bool CThread_Rings::Wait_For_Sink(uint32_t start)
{
    for (;;)
    {
        if (!m_pSink->Offline())
        {
            m_cAbsence.End();
            return true;
        }
        m_cAbsence.Begin();
        if (Wait_Over(start))
        {
            return false;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void CThread_Rings::CAbsence::Begin()
{
    uint64_t none = 0;
    m_qwSince.compare_exchange_strong(none, MARK | GetTickCount(), std::memory_order_acq_rel);
}

bool CThread_Rings::CAbsence::Over(uint32_t now, uint32_t wait_ms) const
{
    const uint64_t since = m_qwSince.load(std::memory_order_acquire);
    return since && now - static_cast<uint32_t>(since) > wait_ms;
}

uint32_t CThread_Rings::CAbsence::Since(uint32_t now) const
{
    const uint64_t since = m_qwSince.load(std::memory_order_acquire);
    return since ? static_cast<uint32_t>(since) : now;
}

uint32_t CThread_Rings::Close_Start(uint32_t now)
{
    return m_pSink->Offline() ? m_cAbsence.Since(now) : now;
}

bool CThread_Rings::Wait_Over(uint32_t start) const
{
    const uint32_t now = GetTickCount();
    const uint32_t wait = m_uDrain_Wait.load(std::memory_order_relaxed);
    if (now - start > wait || m_cAbsence.Over(now, wait))
    {
        return true;
    }
    return m_uDeadline_Set.load(std::memory_order_acquire) &&
           static_cast<int32_t>(now - m_uDrain_Deadline.load(std::memory_order_relaxed)) >= 0;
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
    if (restart)
    {
        std::fill(m_pChannels[channel].cDescs.begin(), m_pChannels[channel].cDescs.end(), 0);
    }
    // A closing frame comes from a channel that holds its lock: where the sink is offline, it is turned back
    // (Close_Deferred) rather than waited with, and the channel waits for the connection without its lock.
    if (restart && closing && count > 1)
    {
        // The stream's description goes first, then what the rings hold (described by it), then the close.
        const ISink::eStore opened =
            Store_Closing(channel, chunks, count - 1, total - static_cast<uint32_t>(sizeof(last)));
        if (opened != ISink::eStored)
        {
            return Result_Of(opened);
        }
        if (!Drain_Everything(m_cLock, eDrain_Not_Offline))
        {
            m_uClose_Deferred |= 1u << channel;
            return K3_RESULT_NOT_READY;
        }
        return Result_Of(Store_Closing(channel, chunks + count - 1, 1, sizeof(last)));
    }
    // A channel with nothing in the rings (telemetry) waits for nobody's records. A data record waits only for the
    // records as old as itself: newer ones follow it.
    const bool ringed = m_pChannels[channel].pDropped != nullptr;
    if (ringed && (closing || (!restart && !is_data)))
    {
        const bool drained = Drain_Everything(m_cLock, eDrain_Not_Offline);
        if (closing && !drained)
        {
            m_uClose_Deferred |= 1u << channel;
            return K3_RESULT_NOT_READY;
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
    Drain_Everything(m_cLock, eDrain_Not_Offline, channel, time);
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
    free(record);
    if (stored == ISink::eLost && m_pChannels[channel].pDropped)
    {
        m_pSink->Lost(1, false);
    }
    return Result_Of(stored);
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

void CThread_Rings::CRest::Merger_Thread_Rests(uint64_t rest_us, bool wakeable, const std::atomic<uint32_t>& stop)
{
    // A wakeable rest says so first; a producer that clears the state before the wait begins makes it end at once.
    // Stop clears it too, and wakes either rest.
    const uint32_t expected = wakeable ? eMerger_Thread_Rests : eNone_Rests;
    if (wakeable)
    {
        m_uWho.store(eMerger_Thread_Rests, std::memory_order_seq_cst);
    }
    if (!stop.load(std::memory_order_acquire))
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
        // Room the sink makes from here on ends a helper's wait for it.
        const uint32_t room = m_cHelper.Room_Seen();
        sPass pass{};
        {
            CLock guard(&m_cLock);
            pass = Drain_Locked(eMerge);
        }
        if (helper && !m_cHelper.Busy(pass.uHanded))
        {
            break;
        }
        const uint64_t ticks = GetPerformanceCounter();
        const uint64_t since = ticks - last_pass;
        last_pass = ticks;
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
    m_cLock.Lock();
    Drain_Everything(m_cLock, eDrain_Last);
    m_cLock.Unlock();
}

void CThread_Rings::Poll_Pause(uint64_t until) const
{
    do
    {
        for (uint32_t i = 0; i < 16; ++i)
        {
            __builtin_ia32_pause();
        }
    } while (GetPerformanceCounter() < until && !m_cMerger.Stopping());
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
        // A quiet moment: the ring of the next thread that logs is made ready meanwhile (a helper, about to end,
        // leaves its sink none to hold).
        if (!m_cHelper.Lent())
        {
            Make_Spares();
        }
        const uint64_t rest = m_cMerger.Rest_Us();
        // since is in 100 ns ticks: an eighth of a ring at the busiest ring's pace, in microseconds.
        const uint64_t eighth = pass.qwMost ? uint64_t(m_uRing_Bytes / 8) * since / 10 / pass.qwMost : rest;
        m_cRest.Merger_Thread_Rests(std::max(std::min(eighth, rest), std::min(REST_MIN_US, rest)), true, stop);
    }
}

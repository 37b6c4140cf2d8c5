// The trace channel. A trace call is encoded by its own thread and takes the channel's lock only to get its
// sequence number and hand the record over; every other operation but the reference count and On_Init runs
// under that lock. Records are handed to the client's Sent as pieces that point at the descriptions, the calling
// thread's record head and staging slots, and the caller's own strings.
#include "Trace.h"

#include "Client.h"
#include "ThreadRings.h"
#include "CounterClock.h"
#include "K3Trace_Encoder.h"
#include "Unaligned.h"

#include "Shared/Text.h"

#include <sched.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace
{
constexpr uint32_t SUBTYPE_INFO = 0;
constexpr uint32_t SUBTYPE_VERBOSITY = 3;
constexpr uint32_t SUBTYPE_CLOSE = 4;
constexpr uint32_t SUBTYPE_THREAD_START = 5;
constexpr uint32_t SUBTYPE_THREAD_STOP = 6;
constexpr uint32_t SUBTYPE_MODULE = 7;
constexpr uint32_t SUBTYPE_STOP = 8;
constexpr uint32_t SUBTYPE_UTC = 9;
constexpr uint32_t CHUNKS_START = 256;
constexpr uint32_t CHUNKS_STEP = 64;
constexpr uint64_t DEFAULT_FREQUENCY = 10000000;
constexpr uint64_t EPOCH_1601 = 0x019DB1DED53E8000ull;
constexpr uint32_t LEVEL_MAX = EK3TRACE_LEVEL_CRITICAL;

const uint32_t g_dwClose = K3Trace_Header(SUBTYPE_CLOSE, CK3Trace::CLOSE_SIZE);
std::atomic<bool> g_bVaArgError{false};
std::atomic<uint64_t> g_qwNext_Uid{1};

uint32_t Current_Thread()
{
    static thread_local uint32_t t_dwThread = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_dwThread;
}

// The processor number in the calling thread's restartable-sequence area, or null when the C library registered
// none. Fixed for the thread's life, so a thread finds it once instead of at every call.
const volatile int32_t* Processor_Field()
{
    if (__rseq_size < 8)
    {
        return nullptr;
    }
    const auto* area = reinterpret_cast<const volatile struct rseq*>(
        static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
    return reinterpret_cast<const volatile int32_t*>(&area->cpu_id);
}

// The processor a call runs on, given the calling thread's Processor_Field (or null). Read from that field when
// the kernel keeps it (one load, no system call); else asked now and then and kept per thread, since a thread moves
// rarely and the field only tells where a call ran.
uint8_t Processor_Of(const volatile int32_t* field)
{
    if (field)
    {
        const int32_t cpu = *field;
        if (cpu >= 0)
        {
            return static_cast<uint8_t>(cpu);
        }
    }
    static thread_local uint32_t t_dwCalls = 0;
    static thread_local uint8_t t_byCpu = 0xFF;
    if ((t_dwCalls++ & 63u) == 0)
    {
        const int cpu = sched_getcpu();
        t_byCpu = static_cast<uint8_t>(cpu < 0 ? 0xFF : cpu);
    }
    return t_byCpu;
}

uint8_t Current_Processor()
{
    return Processor_Of(Processor_Field());
}

// Copies a name into a zeroed field, cut to max characters.
void Put_Name(uint8_t* field, const char* name, uint32_t max)
{
    const size_t length = strnlen(name, max);
    memcpy(field, name, length);
}

uint16_t Module_Id(const void* module)
{
    return Get<uint16_t>(static_cast<const uint8_t*>(module) + 4);
}

uint32_t Module_Verbosity(const void* module)
{
    return Get<uint32_t>(static_cast<const uint8_t*>(module) + 6);
}

// Hash of a file path for the call sites of Trace_Managed (bytes sign-extended, kept in 64 bits).
uint64_t Path_Hash(const char* path)
{
    uint64_t hash = 0x811C9DC5u;
    for (const char* at = path; *at; ++at)
    {
        hash = (hash ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*at)))) * 0x01000193u;
    }
    return hash;
}
} // namespace

// ------------------------------------------------------------------------------------------------------------
// Modules tree

int CK3Trace::CModules_Tree::Is_Key_Less(const char* key, sModuleMap* map)
{
    return strcmp(key, map->name) < 0;
}

int CK3Trace::CModules_Tree::Is_Qual(const char* key, sModuleMap* map)
{
    return strcmp(key, map->name) == 0;
}

int CK3Trace::CModules_Tree::Data_Release(sModuleMap* map)
{
    if (!map)
    {
        return 0;
    }
    free(map->name);
    delete map;
    return 1;
}

// ------------------------------------------------------------------------------------------------------------
// Life

struct CK3Trace::sDescriptions : CThread_Rings::IKept
{
    CMemoryManager cMemory{10240, 0x0FFFFFFF};
};

CMemoryManager& CK3Trace::Memory()
{
    return m_pDescriptions->cMemory;
}

CK3Trace::CK3Trace(IK3_Client* client, const char* name, const stTrace_Conf* conf)
    : m_pDescriptions(new (std::nothrow) sDescriptions)
{
    if (conf)
    {
        m_sConf = *conf;
        m_pTimer = conf->pTimer;
        m_pTimer_Context = conf->pContext;
    }
    m_cStarts.reserve(THREAD_BLOCKS_MAX);
    m_cStops.reserve(THREAD_BLOCKS_MAX);
    m_cModules.reserve(MODULE_BLOCKS_MAX);

    if (!client)
    {
        K3_Set_Last_Error(K3_ERROR_NULL_CLIENT);
        return;
    }
    if (!m_pDescriptions)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return;
    }
    Memory().Alloc(0);
    if (const char* verbosity = client->Get_Argument("/K3.Trc.Verb="))
    {
        char* end = nullptr;
        const long level = strtol(verbosity, &end, 10);
        if (end != verbosity && level >= 0 && level <= static_cast<long>(LEVEL_MAX))
        {
            m_dwVerbosity = static_cast<uint32_t>(level);
        }
    }
    m_qwUid = g_qwNext_Uid.fetch_add(1);
    client->Add_Ref();
    m_pClient = client;

    if (!Inc_Chunks(CHUNKS_START))
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return;
    }

    timeval now = {};
    gettimeofday(&now, nullptr);
    const uint64_t created = static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_usec) * 10u +
                             EPOCH_1601;
    Put<uint32_t>(m_pInfo, K3Trace_Header(SUBTYPE_INFO, INFO_SIZE));
    Put<uint32_t>(m_pInfo + 4, static_cast<uint32_t>(created >> 32));
    Put<uint32_t>(m_pInfo + 8, static_cast<uint32_t>(created));
    Put<uint64_t>(m_pInfo + 12, Get_Timer());
    Put<uint64_t>(m_pInfo + 20, m_sConf.pTimer ? m_sConf.qwFrequency : DEFAULT_FREQUENCY);
    Put<uint64_t>(m_pInfo + 28, 12);
    // The record is 8-aligned and the name sits at an even offset.
    Convert_UTF8_To_UTF16(name ? name : "Unknown", reinterpret_cast<uint16_t*>(m_pInfo + 36), 64);
    Append_Pending(m_pInfo, INFO_SIZE);

    tzset();
    const time_t seconds = time(nullptr);
    tm local = {};
    localtime_r(&seconds, &local);
    Put<uint32_t>(m_pUtc, K3Trace_Header(SUBTYPE_UTC, UTC_SIZE));
    Put<int32_t>(m_pUtc + 4, static_cast<int32_t>(local.tm_gmtoff));
    Append_Pending(m_pUtc, UTC_SIZE);

    // Known before the client publishes the channel: its other threads may tell it of the connection at once.
    m_pOwn = K3_Own_Client(client);
    m_pRings = m_pOwn ? m_pOwn->Rings() : nullptr;
    if (const uint32_t registered = client->Register_Channel(this); registered != K3_RESULT_OK)
    {
        // No slot free (32 live channels), or no memory for the channel's stream.
        K3_Set_Last_Error(registered == K3_RESULT_NO_BUFFER ? K3_ERROR_MEMORY : K3_ERROR_CHANNEL_REGISTRATION);
        return;
    }
    m_dwRegistered = 1;
    m_dwInitialized = 1;
    m_dwActive = 1;
    if (m_pRings)
    {
        const uint32_t stream =
            m_pRings->Attach(m_dwChannel, &m_dwDropped, m_sConf.pTimer, m_sConf.pContext, m_sConf.qwFrequency);
        // The stream opens now (unless it did as the client told the channel of its connection), so records from
        // the rings never precede the channel's info.
        CLock guard(&m_cLock);
        m_dwStream = stream;
        if (m_sStatus.uConnected)
        {
            Send_Pending();
        }
    }
}

CK3Trace::~CK3Trace()
{
    {
        CLock guard(&m_cLock);
    }
    if (m_pShare)
    {
        K3_Share_Retract(&m_pShare, nullptr);
    }
    if (m_dwRegistered)
    {
        if (CClient* own = K3_Own_Client(m_pClient))
        {
            // Marked as the sink closes its channels: a roll, which takes the channels lock first, waits for the
            // close rather than for this channel's lock.
            own->Close_Channel(m_dwChannel);
        }
        else
        {
            CLock guard(&m_cLock);
            Flush();
        }
        if (m_pRings)
        {
            // The records still in the rings point at the descriptions: they go with the slot, which the rings' owner
            // frees once its close went.
            m_pRings->Detach(m_dwChannel, std::move(m_pDescriptions));
        }
        m_pClient->Unregister_Channel(m_dwChannel);
    }
    for (tBlocks* blocks : {&m_cStarts, &m_cStops, &m_cModules})
    {
        for (sData_Block* block : *blocks)
        {
            free(block->records);
            delete block;
        }
        blocks->clear();
    }
    m_cDescs.Clear();
    m_cManaged.Clear();
    if (m_pClient)
    {
        m_pClient->Release();
    }
    free(m_pChunks);
}

uint32_t CK3Trace::Get_Type()
{
    return IK3C_Channel::eTrace;
}

int32_t CK3Trace::Add_Ref()
{
    return ++m_iRefs;
}

int32_t CK3Trace::Release()
{
    const int32_t result = K3_Release_Shared(m_iRefs, &m_pShare, m_cLock, nullptr);
    if (result <= 0)
    {
        delete this;
    }
    return result;
}

void CK3Trace::On_Init(sK3C_Channel_Info* info)
{
    if (info)
    {
        m_dwChannel = info->uChannel_ID;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Pieces

bool CK3Trace::Inc_Chunks(uint32_t count)
{
    const uint64_t capacity = uint64_t(m_dwChunks) + count;
    if (capacity > UINT32_MAX / sizeof(sK3C_Data_Chunk))
    {
        return false;
    }
    void* grown = realloc(m_pChunks, capacity * sizeof(sK3C_Data_Chunk));
    if (!grown)
    {
        return false;
    }
    m_pChunks = static_cast<sK3C_Data_Chunk*>(grown);
    m_dwChunks = static_cast<uint32_t>(capacity);
    return true;
}

// Pending records are merged with a pending piece they continue, since records of one block are adjacent.
bool CK3Trace::Append_Pending(const void* data, uint32_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < m_dwCursor; ++i)
    {
        sK3C_Data_Chunk& piece = m_pChunks[i];
        const uint8_t* start = static_cast<const uint8_t*>(piece.pData);
        if (start + piece.uSize == bytes)
        {
            piece.uSize += size;
            m_dwPending += size;
            return true;
        }
        if (bytes + size == start)
        {
            piece.pData = bytes;
            piece.uSize += size;
            m_dwPending += size;
            return true;
        }
    }
    if (m_dwCursor == m_dwChunks && !Inc_Chunks(CHUNKS_STEP))
    {
        return false;
    }
    m_pChunks[m_dwCursor].pData = data;
    m_pChunks[m_dwCursor].uSize = size;
    Set_Cursor(m_dwCursor + 1);
    m_dwPending += size;
    return true;
}

template <typename Visit>
void CK3Trace::Visit_Call_Sites(Visit&& visit) const
{
    for (const CK3Trace_Desc* desc : m_pFixed)
    {
        if (desc)
        {
            visit(desc);
        }
    }
    m_cDescs.Visit_All(visit);
    m_cManaged.Visit_All(visit);
}

bool CK3Trace::Append_Call_Sites()
{
    bool appended = true;
    Visit_Call_Sites([&](const CK3Trace_Desc* desc) {
        uint32_t size = 0;
        const uint8_t* record = desc->Get_Buffer(&size);
        if (appended && (m_dwCursor < m_dwChunks || Inc_Chunks(m_dwChunks + CHUNKS_STEP)))
        {
            m_pChunks[m_dwCursor] = sK3C_Data_Chunk{record, size};
            Set_Cursor(m_dwCursor + 1);
            m_dwPending += size;
            return;
        }
        appended = false;
    });
    return appended;
}

void CK3Trace::Set_Cursor(uint32_t cursor)
{
    m_dwCursor = cursor;
    m_dwPending_Flag.store(cursor != 0, std::memory_order_relaxed);
}

bool CK3Trace::Send_Pending()
{
    // The stops that follow a new description go at once, in a frame of their own.
    return Send_Pending_Frame() && (!m_dwCursor || Send_Pending_Frame());
}

bool CK3Trace::Send_Pending_Frame()
{
    if (!m_dwCursor)
    {
        return true;
    }
    // The stream's own frames: a call they go ahead of counts its refusal itself.
    CK3_Own_Frames own;
    if (m_pClient->Sent(m_dwChannel, m_pChunks, m_dwCursor, m_dwPending) != K3_RESULT_OK)
    {
        return false;
    }
    Pending_Sent();
    return true;
}

void CK3Trace::Pending_Sent()
{
    Set_Cursor(0);
    m_dwPending = 0;
    if (m_bStops_Follow)
    {
        m_bStops_Follow = false;
        Append_Stops();
    }
}

void CK3Trace::Append_Stops()
{
    for (const sData_Block* block : m_cStops)
    {
        if (block->count)
        {
            Append_Pending(block->records, block->count * THREAD_STOP_SIZE);
        }
    }
}

uint8_t* CK3Trace::Next_Record(tBlocks& blocks, uint32_t record_size, uint32_t blocks_max)
{
    if (blocks.empty() || blocks.back()->count == blocks.back()->capacity)
    {
        if (blocks.size() >= blocks_max)
        {
            return nullptr;
        }
        uint8_t* records = static_cast<uint8_t*>(calloc(BLOCK_RECORDS, record_size));
        sData_Block* block = records ? new (std::nothrow) sData_Block{BLOCK_RECORDS, 0, records} : nullptr;
        if (!block)
        {
            free(records);
            return nullptr;
        }
        // Room for blocks_max entries was reserved at construction: this never allocates.
        blocks.push_back(block);
    }
    sData_Block* block = blocks.back();
    return block->records + record_size * block->count++;
}

uint64_t CK3Trace::Get_Timer() const
{
    return m_pTimer ? m_pTimer(m_pTimer_Context) : CCounter_Clock::Now();
}

uint64_t CK3Trace::Get_Timer_In_Turn() const
{
    return m_pTimer ? m_pTimer(m_pTimer_Context) : CCounter_Clock::Now_In_Turn();
}

void CK3Trace::Flush()
{
    if (!m_dwActive)
    {
        return;
    }
    m_dwActive = 0;
    if (m_pRings)
    {
        Hand_Close();
        return;
    }
    Send_Close();
}

void CK3Trace::Hand_Close()
{
    if (m_bStops_Follow)
    {
        // No frame follows the close: the stops go with it, behind the records their threads left.
        m_bStops_Follow = false;
        Append_Stops();
    }
    const sK3C_Data_Chunk close{&g_dwClose, CLOSE_SIZE};
    if (m_dwCursor == m_dwChunks && !Inc_Chunks(CHUNKS_STEP))
    {
        // No piece for the close record: the pending frames go without it.
        m_pRings->Close_Channel(m_dwChannel, m_pChunks, m_dwCursor, nullptr, 0, nullptr, 0);
        Pending_Sent();
        return;
    }
    m_pChunks[m_dwCursor] = close;
    // What the stream is, should a new connection come before the close went: info, zone, threads, modules and
    // call sites (its records the sink kept may name any); the stops then go behind the records their threads left.
    std::vector<sK3C_Data_Chunk> describe;
    sK3C_Data_Chunk stops[THREAD_BLOCKS_MAX];
    uint32_t stopped = 0;
    try
    {
        describe.reserve(2 + m_cStarts.size() + m_cModules.size());
        describe.push_back(sK3C_Data_Chunk{m_pInfo, INFO_SIZE});
        describe.push_back(sK3C_Data_Chunk{m_pUtc, UTC_SIZE});
        for (const tBlocks* blocks : {&m_cStarts, &m_cModules})
        {
            const uint32_t size = blocks == &m_cStarts ? THREAD_START_SIZE : MODULE_SIZE;
            for (const sData_Block* block : *blocks)
            {
                describe.push_back(sK3C_Data_Chunk{block->records, block->count * size});
            }
        }
        const size_t sites = describe.size();
        try
        {
            Visit_Call_Sites([&](const CK3Trace_Desc* desc) {
                uint32_t size = 0;
                const uint8_t* record = desc->Get_Buffer(&size);
                describe.push_back(sK3C_Data_Chunk{record, size});
            });
        }
        catch (const std::bad_alloc&)
        {
            // Described without its call sites.
            describe.resize(sites);
        }
    }
    catch (const std::bad_alloc&)
    {
        // Nothing describes it: a new connection gets its records (and close) as they are.
        describe.clear();
    }
    for (const sData_Block* block : m_cStops)
    {
        stops[stopped++] = sK3C_Data_Chunk{block->records, block->count * THREAD_STOP_SIZE};
    }
    m_pRings->Close_Channel(m_dwChannel, m_pChunks, m_dwCursor + 1, describe.data(),
                            static_cast<uint32_t>(describe.size()), stops, stopped);
    Pending_Sent();
}

bool CK3Trace::Send_Close()
{
    if (m_bStops_Follow)
    {
        // No frame follows the close: the stops go with the description, ahead of the close.
        m_bStops_Follow = false;
        Append_Stops();
    }
    if (m_dwCursor == m_dwChunks && !Inc_Chunks(CHUNKS_STEP))
    {
        return false;
    }
    m_pChunks[m_dwCursor].pData = &g_dwClose;
    m_pChunks[m_dwCursor].uSize = CLOSE_SIZE;
    CK3_Own_Frames own;
    if (m_pClient->Sent(m_dwChannel, m_pChunks, m_dwCursor + 1, m_dwPending + CLOSE_SIZE) != K3_RESULT_OK)
    {
        return false;
    }
    Pending_Sent();
    return true;
}

void CK3Trace::Close_Stream()
{
    CLock guard(&m_cLock);
    Flush();
}

// ------------------------------------------------------------------------------------------------------------
// Trace calls
//
// A call is encoded by its own thread before any lock is taken: the description comes from the thread's cache,
// the arguments go into the thread's staging slots and the record into the thread's piece list. The channel lock
// is held only to give the record its sequence number and hand it to the client, so sequence numbers are unique
// and follow the order of the stream.

// The calling thread's scratch: its record head, staging slots, pieces and trailer, and its description cache.
// Grows only, so a call after the first from its call site allocates nothing.
struct CK3Trace::sCall_Scratch
{
    static constexpr uint32_t CACHE_ENTRIES = 64;

    // One call site that the thread has already resolved on one channel; a line of its own, so a call reads one.
    struct alignas(64) sCached_Desc
    {
        uint64_t uid;
        uint64_t key[CK3Trace_Desc::KEY_WORDS];
        uint32_t tag;
        CK3Trace_Desc* desc;
    };

    // A call made while the thread ends, after its scratch is gone (from another thread-local's destructor),
    // finds it busy and is dropped.
    ~sCall_Scratch() { busy = true; }

    alignas(8) uint8_t head[K3TRACE_DATA_HEAD];
    uint8_t trailer[4];
    bool busy;
    uint32_t thread; // the thread's kernel id, 0 until its first kept call
    const volatile int32_t* cpu; // Processor_Field, found with the id
    std::vector<uint64_t> slots;
    std::vector<sK3C_Data_Chunk> pieces;
    sCached_Desc cache[CACHE_ENTRIES];
};

namespace
{
using sCached_Desc = CK3Trace::sCall_Scratch::sCached_Desc;
constexpr uint32_t CACHE_ENTRIES = CK3Trace::sCall_Scratch::CACHE_ENTRIES;

thread_local CK3Trace::sCall_Scratch t_sCall{};

// A fixed id (1-1023) names its own description; every other id is looked up by the call site alone.
uint32_t Cache_Tag(uint16_t id, bool managed)
{
    const uint32_t fixed = id >= 1 && id < CK3Trace::FIXED_IDS ? id : 0;
    return fixed | (managed ? 0x10000u : 0u);
}

sCached_Desc& Cache_Slot(CK3Trace::sCall_Scratch& call, const uint64_t* key, uint32_t tag)
{
    uint64_t hash = (key[0] ^ (key[1] * 0x9E3779B97F4A7C15ull) ^ (key[2] >> 4) ^ tag) * 0xFF51AFD7ED558CCDull;
    return call.cache[(hash >> 58) % CACHE_ENTRIES];
}

CK3Trace_Desc* Cached(CK3Trace::sCall_Scratch& call, uint64_t uid, const uint64_t* key, uint32_t tag)
{
    const sCached_Desc& entry = Cache_Slot(call, key, tag);
    if (entry.uid == uid && entry.tag == tag && entry.key[0] == key[0] && entry.key[1] == key[1] &&
        entry.key[2] == key[2])
    {
        return entry.desc;
    }
    return nullptr;
}

void Remember(CK3Trace::sCall_Scratch& call, uint64_t uid, const uint64_t* key, uint32_t tag, CK3Trace_Desc* desc)
{
    sCached_Desc& entry = Cache_Slot(call, key, tag);
    entry.uid = uid;
    memcpy(entry.key, key, sizeof(entry.key));
    entry.tag = tag;
    entry.desc = desc;
}

// Makes room for the record's pieces (head, argument pieces and trailer) and its staging slots; grows only for a
// description larger than any the thread has used before.
bool Grow_Scratch(CK3Trace::sCall_Scratch& call, uint32_t pieces, uint32_t slots)
{
    try
    {
        if (call.pieces.size() < pieces)
        {
            call.pieces.resize(pieces);
        }
        if (call.slots.size() < slots)
        {
            call.slots.resize(slots);
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

inline bool Reserve_Pieces(CK3Trace::sCall_Scratch& call, uint32_t pieces, uint32_t slots)
{
    return (call.pieces.size() >= pieces && call.slots.size() >= slots) || Grow_Scratch(call, pieces, slots);
}

// Marks the thread's scratch in use; a trace call made from inside a call on the same thread (from a sink or a
// configured timer) finds it busy and is dropped instead of overwriting the record being handed over.
class CScratch_Guard
{
public:
    explicit CScratch_Guard(CK3Trace::sCall_Scratch& call) : m_rCall(call), m_bOwner(!call.busy)
    {
        call.busy = true;
    }
    ~CScratch_Guard()
    {
        if (m_bOwner)
        {
            m_rCall.busy = false;
        }
    }
    bool Owner() const { return m_bOwner; }

private:
    CK3Trace::sCall_Scratch& m_rCall;
    bool m_bOwner;
};
} // namespace

bool CK3Trace::Admits(eK3Trace_Level level, void* module, bool managed) const
{
    return m_dwActive.load(std::memory_order_relaxed) && m_dwConnected.load(std::memory_order_relaxed) &&
           Level_Admits(level, module, managed);
}

bool CK3Trace::Level_Admits(eK3Trace_Level level, void* module, bool managed) const
{
    const uint32_t channel = m_dwVerbosity.load(std::memory_order_relaxed);
    if (!module)
    {
        return static_cast<uint32_t>(level) >= channel;
    }
    // A module's verbosity replaces the channel's: a module may log below the channel's verbosity. Text calls
    // obey both.
    const uint16_t id = Module_Id(module);
    constexpr size_t ids = sizeof(m_pModule_Verbosity) / sizeof(m_pModule_Verbosity[0]);
    const uint32_t own = id < ids ? m_pModule_Verbosity[id].load(std::memory_order_relaxed) : Module_Verbosity(module);
    return static_cast<uint32_t>(level) >= own && (!managed || static_cast<uint32_t>(level) >= channel);
}

int CK3Trace::Refuse_Call(uint32_t result)
{
    if (m_pOwn)
    {
        m_pOwn->Count_Refused_Call(result);
    }
    return Drop_Call();
}

int CK3Trace::Filter_Call(bool owner, eK3Trace_Level level, void* module, bool managed)
{
    // A call the filters hold back (its level, a channel the server stopped) is not refused; one while the sink
    // is offline or closed, or one made from within a call of the same thread (a signal handler, a timer that
    // logs), is.
    if (!owner)
    {
        return Refuse_Call(K3_RESULT_NO_BUFFER);
    }
    // A connection back since the call looked leaves the levels admitting it: it was refused as offline, and a
    // call answered FALSE shows in the counts.
    if (!m_dwConnected.load(std::memory_order_relaxed) ||
        (m_dwActive.load(std::memory_order_relaxed) && Level_Admits(level, module, managed)))
    {
        return Refuse_Call(K3_RESULT_NOT_READY);
    }
    return Drop_Call();
}

int CK3Trace::Drop_Call()
{
    // With rings the thread counts its own drops; the merger adds them up once a pass.
    if (!m_pRings || !m_pRings->Count_Drop(m_dwChannel))
    {
        m_dwDropped.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

void CK3Trace::Set_Module_Verbosity(uint8_t* record, uint32_t level)
{
    Put<uint32_t>(record + 6, level);
    const uint16_t id = Module_Id(record);
    if (id < sizeof(m_pModule_Verbosity) / sizeof(m_pModule_Verbosity[0]))
    {
        m_pModule_Verbosity[id].store(level, std::memory_order_relaxed);
    }
}

CK3Trace_Desc* CK3Trace::Find_Desc(uint16_t id, uint16_t module, uint16_t line, const char* file,
                                   const char* function, const char* format, const uint64_t* key)
{
    CK3Trace_Desc* desc = nullptr;
    if (id >= 1 && id < FIXED_IDS)
    {
        desc = m_pFixed[id];
        if (desc)
        {
            // Another call site on the same fixed id: its arguments must read as the first call's did.
            const bool same = (desc->Get_Key()[1] == key[1] && desc->Get_Key()[2] == key[2]) || desc->Accepts(format);
            return same ? desc : nullptr;
        }
        desc = CK3Trace_Desc::Create(Memory(), id, line, module, file, function, format, key);
        m_pFixed[id] = desc;
        return desc;
    }
    desc = m_cDescs.Find(key);
    if (desc)
    {
        return desc;
    }
    if (m_wLastId == 0xFFFF)
    {
        return nullptr;
    }
    ++m_wLastId;
    desc = CK3Trace_Desc::Create(Memory(), m_wLastId, line, module, file, function, format, key);
    if (!desc || m_cDescs.Push(desc, desc->Get_Key()) != desc)
    {
        return nullptr;
    }
    return desc;
}

CK3Trace_Desc* CK3Trace::Find_Managed(uint16_t id, uint16_t module, uint16_t line, const char* file,
                                      const char* function, const uint64_t* key)
{
    if (id >= 1 && id < FIXED_IDS)
    {
        CK3Trace_Desc*& desc = m_pFixed[id];
        if (!desc)
        {
            desc = CK3Trace_Desc::Create_Text(Memory(), id, line, module, file, function, key);
            return desc;
        }
        // A fixed id first used by a formatted call cannot describe a text.
        return desc->Accepts("%s") ? desc : nullptr;
    }
    CK3Trace_Desc* desc = m_cManaged.Find(key);
    if (desc)
    {
        return desc;
    }
    if (m_wLastId == 0xFFFF)
    {
        return nullptr;
    }
    ++m_wLastId;
    desc = CK3Trace_Desc::Create_Text(Memory(), m_wLastId, line, module, file, function, key);
    if (!desc || m_cManaged.Push(desc, desc->Get_Key()) != desc)
    {
        return nullptr;
    }
    return desc;
}

int CK3Trace::Hand_Over(CK3Trace_Desc* desc, uint8_t* head, sK3C_Data_Chunk* pieces, uint32_t count,
                        uint32_t size)
{
    CLock guard(&m_cLock);
    if (!m_dwActive.load(std::memory_order_relaxed) || !m_sStatus.uConnected)
    {
        return m_dwActive.load(std::memory_order_relaxed) ? Refuse_Call(K3_RESULT_NOT_READY) : Drop_Call();
    }
    // Every call counts, so the numbers the receiver sees leave a gap where calls were dropped: the calls handed
    // over so far (counted here, under the lock) plus those dropped anywhere (counted without it). Both only grow,
    // so the numbers rise with the stream.
    const uint32_t sequence = ++m_dwHanded + m_dwDropped.load(std::memory_order_relaxed);
    Put<uint32_t>(head + 12, sequence);
    // Timed under the lock that orders the records, so no record of the stream is older than the one before it.
    Put<uint64_t>(head + 16, Get_Timer_In_Turn());
    const bool with_desc = desc->Get_Resets() != m_sStatus.uResets;
    if (!with_desc && !m_dwCursor)
    {
        // The usual case: nothing waits before the record, which goes out as the thread built it.
        return m_pClient->Sent(m_dwChannel, pieces, count, size) == K3_RESULT_OK ? 1 : 0;
    }

    const uint64_t needed = uint64_t(m_dwCursor) + count + 1;
    if (needed > m_dwChunks && !Inc_Chunks(static_cast<uint32_t>(needed - m_dwChunks) + CHUNKS_STEP))
    {
        if (m_pOwn)
        {
            m_pOwn->Count_Refused_Call(K3_RESULT_NO_BUFFER);
        }
        return 0;
    }
    uint32_t at = m_dwCursor;
    uint64_t total = uint64_t(m_dwPending) + size;
    if (with_desc)
    {
        uint32_t desc_size = 0;
        m_pChunks[at].pData = desc->Get_Buffer(&desc_size);
        m_pChunks[at].uSize = desc_size;
        ++at;
        total += desc_size;
    }
    memcpy(m_pChunks + at, pieces, count * sizeof(sK3C_Data_Chunk));
    at += count;
    if (total <= UINT32_MAX && m_pClient->Sent(m_dwChannel, m_pChunks, at, static_cast<uint32_t>(total)) ==
                                   K3_RESULT_OK)
    {
        if (with_desc)
        {
            desc->Set_Resets(m_sStatus.uResets);
        }
        Pending_Sent();
        return 1;
    }
    // The description goes with the next record that is sent.
    return 0;
}

CK3Trace_Desc* CK3Trace::Resolve_Desc(sCall_Scratch& call, uint16_t id, void* module, uint16_t line,
                                      const char* file, const char* function, const char* format,
                                      const uint64_t* key, uint32_t tag)
{
    CK3Trace_Desc* desc = nullptr;
    {
        CLock guard(&m_cLock);
        desc = Find_Desc(id, module ? Module_Id(module) : 0, line, file, function, format, key);
    }
    if (!desc)
    {
        // A fixed id taken by a call site whose arguments read otherwise, or no id or memory left.
        Refuse_Call(id >= 1 && id < FIXED_IDS ? K3_RESULT_BAD_ARGUMENT : K3_RESULT_NO_BUFFER);
        return nullptr;
    }
    Remember(call, m_qwUid, key, tag, desc);
    return desc;
}

inline int CK3Trace::Trace_List(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                                const char* function, const char* format, va_list list)
{
    // The thread's scratch is reached once per call: from a shared library every reach is a look-up.
    sCall_Scratch& call = t_sCall;
    CScratch_Guard scratch(call);
    // Identical literals may be merged by the compiler, so the line and the file are part of the key too. Made
    // before the filters: the line, a 16-bit argument, is then used where it arrives rather than kept across them
    // in a 32-bit spill that the key's 64-bit read could not take from the store in flight (a stall every call).
    const uint64_t key[CK3Trace_Desc::KEY_WORDS] = {
        reinterpret_cast<uintptr_t>(function) | (uint64_t(line) << 48), reinterpret_cast<uintptr_t>(format),
        reinterpret_cast<uintptr_t>(file)};
    if (!scratch.Owner() || !Admits(level, module, false))
    {
        return Filter_Call(scratch.Owner(), level, module, false);
    }
    const uint32_t tag = Cache_Tag(id, false);
    CK3Trace_Desc* desc = Cached(call, m_qwUid, key, tag);
    if (__builtin_expect(!desc, 0))
    {
        desc = Resolve_Desc(call, id, module, line, file, function, format, key, tag);
        if (!desc)
        {
            return 0;
        }
    }
    if (__builtin_expect(m_pRings != nullptr, 1))
    {
        // The common call: values only, nothing pending, a ring to write into.
        if (desc->Value_Count() != CK3Trace_Desc::VALUES_NONE && !m_dwPending_Flag.load(std::memory_order_relaxed))
        {
            return Ring_Values(call, desc, level, module, list);
        }
        if (!desc->Is_Initialized())
        {
            return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
        }
        return Ring_Call(call, desc, level, module, list);
    }
    return Sent_Call(call, desc, level, module, list);
}

int CK3Trace::Sent_Call(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module,
                        va_list list)
{
    if (!desc->Is_Initialized())
    {
        return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
    }
    uint32_t blocks = 0;
    desc->Get_Blocks(&blocks);
    uint32_t arguments = 0;
    const sK3Trace_Arg* args = desc->Get_Arguments(arguments);
    if (!Reserve_Pieces(call, CK3Trace_Encoder::Max_Pieces(blocks) + 2, arguments))
    {
        return Refuse_Call(K3_RESULT_NO_BUFFER);
    }
    const uint32_t trailer = module ? 4 : 1;
    uint32_t count = 1;
    uint32_t bytes = 0;
    CK3Trace_Encoder::Stage(args, arguments, list, call.slots.data());
    if (!CK3Trace_Encoder::Build(*desc, call.slots.data(), CK3Trace_Encoder::Room(trailer), call.pieces.data(),
                                 count, bytes))
    {
        return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
    }
    return Finish_Call(call, desc, level, module, count, bytes);
}
// Completes the record in the thread's scratch (head, trailer) behind the `count - 1` argument pieces already
// built from index 1, and hands it over.
int CK3Trace::Finish_Call(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module,
                          uint32_t count, uint32_t bytes)
{
    const uint32_t trailer = module ? 4 : 1;
    if (module)
    {
        Put<uint16_t>(call.trailer, Module_Id(module));
        call.trailer[2] = 0;
        call.trailer[3] = 1;
    }
    else
    {
        call.trailer[0] = 0;
    }
    call.pieces[count].pData = call.trailer;
    call.pieces[count].uSize = trailer;
    ++count;

    const uint32_t size = K3TRACE_DATA_HEAD + bytes + trailer;
    uint8_t* head = call.head;
    Put<uint32_t>(head, K3Trace_Header(K3TRACE_SUBTYPE_DATA, size));
    Put<uint16_t>(head + 4, desc->Get_ID());
    head[6] = static_cast<uint8_t>(level);
    head[7] = Current_Processor();
    Put<uint32_t>(head + 8, Current_Thread());
    call.pieces[0].pData = head;
    call.pieces[0].uSize = K3TRACE_DATA_HEAD;
    return Hand_Over(desc, head, call.pieces.data(), count, size);
}

namespace
{
void Put_Trailer(uint8_t* at, const void* module)
{
    if (module)
    {
        Put<uint16_t>(at, Module_Id(module));
        at[2] = 0;
        at[3] = 1;
    }
    else
    {
        at[0] = 0;
    }
}

void Put_Head(uint8_t* head, uint32_t size, uint16_t id, eK3Trace_Level level, uint32_t thread = Current_Thread(),
              uint8_t processor = Current_Processor())
{
    Put<uint32_t>(head, K3Trace_Header(K3TRACE_SUBTYPE_DATA, size));
    Put<uint16_t>(head + 4, id);
    head[6] = static_cast<uint8_t>(level);
    head[7] = processor;
    Put<uint32_t>(head + 8, thread);
    // The merger numbers the record.
    Put<uint32_t>(head + 12, 0);
}
} // namespace

inline int CK3Trace::Ring_Values(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module,
                                 va_list list)
{
    const uint32_t arguments = desc->Value_Count();
    const uint32_t size = K3TRACE_DATA_HEAD + arguments * K3TRACE_SLOT + (module ? 4 : 1);
    CThread_Rings::sSlot slot;
    if (!m_pRings->Reserve(m_dwStream, size, slot))
    {
        return Drop_Call();
    }
    uint8_t* record = slot.pRecord;
    // Marked in flight before its time is read, as in Ring_Call.
    CThread_Rings::Begin_Call(slot.pRing);
    const uint64_t time = Get_Timer();
    CThread_Rings::Timed_Call(slot.pRing, time, m_dwStream);
    CK3Trace_Encoder::Stage_Values(desc->Value_Kinds(), arguments, list, record + K3TRACE_DATA_HEAD);
    Put_Trailer(record + K3TRACE_DATA_HEAD + arguments * K3TRACE_SLOT, module);
    if (__builtin_expect(!call.thread, 0))
    {
        call.thread = Current_Thread();
        call.cpu = Processor_Field();
    }
    Put_Head(record, size, desc->Get_ID(), level, call.thread, Processor_Of(call.cpu));
    Put<uint64_t>(record + 16, time);
    m_pRings->Commit(slot, desc->Get_Buffer(nullptr));
    return 1;
}

bool CK3Trace::Ring_Pending()
{
    CLock guard(&m_cLock);
    return !m_dwCursor || Send_Pending();
}

int CK3Trace::Ring_Call(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module,
                        va_list list)
{
    if (m_dwPending_Flag.load(std::memory_order_relaxed) && !Ring_Pending())
    {
        return Refuse_Call(K3_RESULT_NO_BUFFER);
    }
    uint32_t blocks = 0;
    const int32_t* block = desc->Get_Blocks(&blocks);
    uint32_t arguments = 0;
    const sK3Trace_Arg* args = desc->Get_Arguments(arguments);
    if (blocks > 1 || (blocks == 1 && block[0] <= 0))
    {
        // Strings: their lengths decide the size, so the pieces are built first.
        if (!Reserve_Pieces(call, CK3Trace_Encoder::Max_Pieces(blocks) + 2, arguments))
        {
            return Refuse_Call(K3_RESULT_NO_BUFFER);
        }
        uint32_t count = 1;
        uint32_t bytes = 0;
        CK3Trace_Encoder::Stage(args, arguments, list, call.slots.data());
        if (!CK3Trace_Encoder::Build(*desc, call.slots.data(), CK3Trace_Encoder::Room(module ? 4 : 1),
                                     call.pieces.data(), count, bytes))
        {
            return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
        }
        return Ring_Pieces(call, desc, level, module, count, bytes);
    }
    // Values only: the size is known, and the arguments go straight from the list into the ring.
    const uint32_t bytes = blocks ? static_cast<uint32_t>(block[0]) : 0;
    const uint32_t size = K3TRACE_DATA_HEAD + bytes + (module ? 4 : 1);
    CThread_Rings::sSlot slot;
    if (!m_pRings->Reserve(m_dwStream, size, slot))
    {
        return Drop_Call();
    }
    uint8_t* record = slot.pRecord;
    // The call is marked in flight before its time is read and its record written.
    CThread_Rings::Begin_Call(slot.pRing);
    const uint64_t time = Get_Timer();
    CThread_Rings::Timed_Call(slot.pRing, time, m_dwStream);
    CK3Trace_Encoder::Stage(args, arguments, list, reinterpret_cast<uint64_t*>(record + K3TRACE_DATA_HEAD));
    Put_Trailer(record + K3TRACE_DATA_HEAD + bytes, module);
    Put_Head(record, size, desc->Get_ID(), level);
    Put<uint64_t>(record + 16, time);
    m_pRings->Commit(slot, desc->Get_Buffer(nullptr));
    return 1;
}

int CK3Trace::Ring_Pieces(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module,
                          uint32_t count, uint32_t bytes)
{
    if (m_dwPending_Flag.load(std::memory_order_relaxed) && !Ring_Pending())
    {
        return Refuse_Call(K3_RESULT_NO_BUFFER);
    }
    const uint32_t trailer = module ? 4 : 1;
    const uint32_t size = K3TRACE_DATA_HEAD + bytes + trailer;
    uint32_t desc_size = 0;
    const uint8_t* desc_record = desc->Get_Buffer(&desc_size);
    if (size > m_pRings->Record_Max())
    {
        Put_Trailer(call.trailer, module);
        call.pieces[count].pData = call.trailer;
        call.pieces[count].uSize = trailer;
        Put_Head(call.head, size, desc->Get_ID(), level);
        // In flight from before its time is read until it is stored, as a ring call is: the merger hands over
        // nothing newer meanwhile.
        CThread_Rings::sRing* ring = m_pRings->Thread_Ring();
        if (ring)
        {
            CThread_Rings::Begin_Call(ring);
        }
        const uint64_t time = Get_Timer();
        if (ring)
        {
            CThread_Rings::Timed_Call(ring, time, m_dwStream);
        }
        Put<uint64_t>(call.head + 16, time);
        call.pieces[0].pData = call.head;
        call.pieces[0].uSize = K3TRACE_DATA_HEAD;
        // Numbered by the rings even when the sink cannot take it, so a refusal shows as a gap already. A sink
        // that lost it (failed, closed) counted it itself.
        const uint32_t result =
            m_pRings->Put_Direct(m_dwChannel, call.pieces.data(), count + 1, size, true, desc_record, desc_size);
        if (ring)
        {
            CThread_Rings::End_Call(ring);
        }
        if (result == K3_RESULT_NO_BUFFER && m_pOwn)
        {
            m_pOwn->Count_Refused_Call(result);
        }
        return result == K3_RESULT_OK ? 1 : 0;
    }
    CThread_Rings::sSlot slot;
    if (!m_pRings->Reserve(m_dwStream, size, slot))
    {
        return Drop_Call();
    }
    uint8_t* record = slot.pRecord;
    // Marked in flight before the record is written, as in Ring_Call.
    CThread_Rings::Begin_Call(slot.pRing);
    const uint64_t time = Get_Timer();
    CThread_Rings::Timed_Call(slot.pRing, time, m_dwStream);
    uint8_t* at = record + K3TRACE_DATA_HEAD;
    for (uint32_t i = 1; i < count; ++i)
    {
        memcpy(at, call.pieces[i].pData, call.pieces[i].uSize);
        at += call.pieces[i].uSize;
    }
    Put_Trailer(at, module);
    Put_Head(record, size, desc->Get_ID(), level);
    Put<uint64_t>(record + 16, time);
    m_pRings->Commit(slot, desc_record);
    return 1;
}

int CK3Trace::Trace(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                    const char* function, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    const int result = Trace_List(id, level, module, line, file, function, format, list);
    va_end(list);
    return result;
}

int CK3Trace::Trace_Embedded(uint16_t, eK3Trace_Level, void*, uint16_t, const char*, const char*, const char**)
{
    if (!g_bVaArgError.exchange(true))
    {
        printf("K3 TRACE ERROR: Trace_Embedded function is obsolete!\n");
        fflush(stdout);
    }
    return 0;
}

int CK3Trace::Trace_Embedded(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                             const char* function, const char** format, va_list* args)
{
    if (!format || !args)
    {
        return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
    }
    // The caller's list stays where it was: the call reads a copy.
    va_list copy;
    va_copy(copy, *args);
    const int result = Trace_List(id, level, module, line, file, function, *format, copy);
    va_end(copy);
    return result;
}

int CK3Trace::Trace_Managed(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                            const char* function, const char* text)
{
    sCall_Scratch& call = t_sCall;
    CScratch_Guard scratch(call);
    if (!scratch.Owner() || !Admits(level, module, true))
    {
        return Filter_Call(scratch.Owner(), level, module, true);
    }
    const uint64_t key[CK3Trace_Desc::KEY_WORDS] = {
        ((file ? uint64_t(strlen(file)) : 0) << 16) + line, file ? Path_Hash(file) : 0, 0};
    const uint32_t tag = Cache_Tag(id, true);
    CK3Trace_Desc* desc = Cached(call, m_qwUid, key, tag);
    if (!desc)
    {
        {
            CLock guard(&m_cLock);
            desc = Find_Managed(id, module ? Module_Id(module) : 0, line, file, function, key);
        }
        if (!desc)
        {
            return Refuse_Call(id >= 1 && id < FIXED_IDS ? K3_RESULT_BAD_ARGUMENT : K3_RESULT_NO_BUFFER);
        }
        Remember(call, m_qwUid, key, tag, desc);
    }
    if (!desc->Is_Initialized())
    {
        return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
    }
    // Head, at most two text pieces, trailer.
    if (!Reserve_Pieces(call, 4, 0))
    {
        return Refuse_Call(K3_RESULT_NO_BUFFER);
    }
    uint32_t count = 1;
    uint32_t bytes = 0;
    if (!CK3Trace_Encoder::Build_Text(text, CK3Trace_Encoder::Room(module ? 4 : 1), call.pieces.data(), count,
                                      bytes))
    {
        return Refuse_Call(K3_RESULT_BAD_ARGUMENT);
    }
    if (m_pRings)
    {
        return Ring_Pieces(call, desc, level, module, count, bytes);
    }
    return Finish_Call(call, desc, level, module, count, bytes);
}

// ------------------------------------------------------------------------------------------------------------
// Verbosity, threads, modules

void CK3Trace::Set_Verbosity(void* module, eK3Trace_Level level)
{
    CLock guard(&m_cLock);
    uint16_t id = 0;
    if (module)
    {
        Set_Module_Verbosity(static_cast<uint8_t*>(module), level);
        id = Module_Id(module);
    }
    else
    {
        m_dwVerbosity = level;
    }
    if (!m_sStatus.uConnected)
    {
        return;
    }
    Put<uint32_t>(m_pVerbosity_Record, K3Trace_Header(SUBTYPE_VERBOSITY, VERBOSITY_SIZE));
    Put<uint32_t>(m_pVerbosity_Record + 4, level);
    Put<uint16_t>(m_pVerbosity_Record + 8, id);
    if (m_dwCursor == m_dwChunks && !Inc_Chunks(CHUNKS_STEP))
    {
        return;
    }
    m_pChunks[m_dwCursor].pData = m_pVerbosity_Record;
    m_pChunks[m_dwCursor].uSize = VERBOSITY_SIZE;
    CK3_Own_Frames own;
    if (m_pClient->Sent(m_dwChannel, m_pChunks, m_dwCursor + 1, m_dwPending + VERBOSITY_SIZE) == K3_RESULT_OK)
    {
        Pending_Sent();
    }
}

eK3Trace_Level CK3Trace::Get_Verbosity(void* module)
{
    CLock guard(&m_cLock);
    return static_cast<eK3Trace_Level>(module ? Module_Verbosity(module) : m_dwVerbosity.load());
}

int CK3Trace::Register_Thread(const char* name, uint32_t thread)
{
    if (!name)
    {
        return 0;
    }
    CLock guard(&m_cLock);
    if (!m_dwCursor)
    {
        // Stops that went since leave their places to new threads.
        Forget_Finished_Threads();
    }
    uint8_t* record = Next_Record(m_cStarts, THREAD_START_SIZE, THREAD_BLOCKS_MAX);
    if (!record)
    {
        return 0;
    }
    Put<uint32_t>(record, K3Trace_Header(SUBTYPE_THREAD_START, THREAD_START_SIZE));
    Put<uint32_t>(record + 4, thread ? thread : Current_Thread());
    Put<uint64_t>(record + 8, Get_Timer_In_Turn());
    Put_Name(record + 16, name, THREAD_NAME_MAX);
    // Undelivered records stay pending and go with the next record that is sent.
    Append_Pending(record, THREAD_START_SIZE);
    if (m_sStatus.uConnected)
    {
        Send_Pending();
    }
    return 1;
}

int CK3Trace::Unregister_Thread(uint32_t thread)
{
    const uint32_t id = thread ? thread : Current_Thread();
    CLock guard(&m_cLock);
    if (!Thread_Running(id))
    {
        return 0;
    }
    if (!m_dwCursor)
    {
        // The stops before this one went out since (the rings' owner sends them in its own pass): their threads
        // leave their places, so threads that end one after another never fill the blocks.
        Forget_Finished_Threads();
    }
    uint8_t* record = Next_Record(m_cStops, THREAD_STOP_SIZE, THREAD_BLOCKS_MAX);
    if (!record)
    {
        return 0;
    }
    Put<uint32_t>(record, K3Trace_Header(SUBTYPE_THREAD_STOP, THREAD_STOP_SIZE));
    Put<uint32_t>(record + 4, id);
    Put<uint64_t>(record + 8, Get_Timer_In_Turn());
    Append_Pending(record, THREAD_STOP_SIZE);
    if (m_sStatus.uConnected && Send_Pending())
    {
        Forget_Finished_Threads();
    }
    return 1;
}

uint32_t CK3Trace::Records_Of(const tBlocks& blocks, uint32_t record_size, uint32_t id)
{
    uint32_t found = 0;
    for (const sData_Block* block : blocks)
    {
        for (uint32_t i = 0; i < block->count; ++i)
        {
            found += Get<uint32_t>(block->records + i * record_size + 4) == id ? 1 : 0;
        }
    }
    return found;
}

bool CK3Trace::Thread_Running(uint32_t id) const
{
    // A thread's id may come back for a new thread while the stop of the one before is kept: the starts outnumber
    // the stops.
    return Records_Of(m_cStarts, THREAD_START_SIZE, id) > Records_Of(m_cStops, THREAD_STOP_SIZE, id);
}

// No piece points into the blocks that change here: nothing is pending.
void CK3Trace::Forget_Finished_Threads()
{
    if (m_cStops.empty() || (m_pRings && m_pRings->Frames_Queued(m_dwStream)))
    {
        return;
    }
    for (const sData_Block* stops : m_cStops)
    {
        for (uint32_t s = 0; s < stops->count; ++s)
        {
            const uint8_t* stop = stops->records + s * THREAD_STOP_SIZE;
            const uint32_t id = Get<uint32_t>(stop + 4);
            const uint64_t stopped = Get<uint64_t>(stop + 8);
            // The stop ends the latest start of its id before it: a new thread may have the id already.
            uint8_t* ended = nullptr;
            uint64_t started = 0;
            for (sData_Block* starts : m_cStarts)
            {
                for (uint32_t i = 0; i < starts->count; ++i)
                {
                    uint8_t* start = starts->records + i * THREAD_START_SIZE;
                    const uint64_t time = Get<uint64_t>(start + 8);
                    if (Get<uint32_t>(start + 4) == id &&
                        (!ended || (time <= stopped && (started > stopped || time > started))))
                    {
                        ended = start;
                        started = time;
                    }
                }
            }
            if (!ended)
            {
                continue;
            }
            sData_Block* last = m_cStarts.back();
            uint8_t* moved = last->records + (last->count - 1) * THREAD_START_SIZE;
            if (moved != ended)
            {
                memcpy(ended, moved, THREAD_START_SIZE);
            }
            memset(moved, 0, THREAD_START_SIZE);
            --last->count;
            if (!last->count && m_cStarts.size() > 1)
            {
                free(last->records);
                delete last;
                m_cStarts.pop_back();
            }
        }
    }
    for (sData_Block* block : m_cStops)
    {
        free(block->records);
        delete block;
    }
    m_cStops.clear();
}

int CK3Trace::Register_Module(const char* name, void** handle)
{
    if (!name || !handle)
    {
        return 0;
    }
    CLock guard(&m_cLock);
    if (sModuleMap* known = m_cModuleTree.Find(name))
    {
        *handle = known->record;
        return 1;
    }
    sModuleMap* map = new (std::nothrow) sModuleMap{nullptr, strdup(name)};
    if (!map || !map->name)
    {
        m_cModuleTree.Data_Release(map);
        return 0;
    }
    map->record = Next_Record(m_cModules, MODULE_SIZE, MODULE_BLOCKS_MAX);
    if (!map->record || m_cModuleTree.Push(map, map->name) != map)
    {
        if (map->record)
        {
            // The record was the last one taken: give it back.
            memset(map->record, 0, MODULE_SIZE);
            --m_cModules.back()->count;
        }
        m_cModuleTree.Data_Release(map);
        return 0;
    }
    uint8_t* record = map->record;
    Put<uint32_t>(record, K3Trace_Header(SUBTYPE_MODULE, MODULE_SIZE));
    Put<uint16_t>(record + 4, m_wNextModule++);
    Set_Module_Verbosity(record, m_dwVerbosity.load());
    Put_Name(record + 10, name, MODULE_NAME_MAX);
    Append_Pending(record, MODULE_SIZE);
    if (m_sStatus.uConnected)
    {
        Send_Pending();
    }
    *handle = record;
    return 1;
}

// ------------------------------------------------------------------------------------------------------------
// Client and receiver

void CK3Trace::On_Status(uint32_t, const sK3C_Status* status)
{
    if (!status)
    {
        return;
    }
    CLock guard(&m_cLock);
    // Where the call sites' descriptions begin among the pending pieces (none: past them).
    uint32_t described_cursor = UINT32_MAX;
    uint32_t described_pending = 0;
    if (status->uResets != m_sStatus.uResets && status->uConnected)
    {
        // Everything a receiver needs to decode later records goes out again; descriptions follow one by one
        // before their next data record, as their reset marks no longer match. Threads whose stops went before
        // need no place in the new stream; the stops of the others follow the description (see m_bStops_Follow).
        if (!m_dwCursor)
        {
            Forget_Finished_Threads();
        }
        Set_Cursor(0);
        m_dwPending = 0;
        Append_Pending(m_pInfo, INFO_SIZE);
        Append_Pending(m_pUtc, UTC_SIZE);
        m_bStops_Follow = m_pRings && !m_cStops.empty();
        const tBlocks no_stops;
        const struct
        {
            const tBlocks* blocks;
            uint32_t size;
        } lists[] = {{&m_cStarts, THREAD_START_SIZE},
                     {m_bStops_Follow ? &no_stops : &m_cStops, THREAD_STOP_SIZE},
                     {&m_cModules, MODULE_SIZE}};
        for (const auto& list : lists)
        {
            for (const sData_Block* block : *list.blocks)
            {
                if (block->count)
                {
                    Append_Pending(block->records, block->count * list.size);
                }
            }
        }
        // And every call site: what the sink kept for the new connection, sent before, may name any of them, and a
        // server that restarted knows none. (The rings' records bring their call sites again themselves.)
        if (m_pRings)
        {
            described_cursor = m_dwCursor;
            described_pending = m_dwPending;
            Append_Call_Sites();
        }
    }
    m_sStatus = *status;
    m_dwConnected.store(status->uConnected, std::memory_order_relaxed);
    if (m_pRings && status->uConnected && m_dwCursor)
    {
        // Records in the rings follow the stream's description only once it is sent: a reset (a new file) gets it
        // at once rather than with the next call. The stops that follow it go with the channel's next frame: their
        // frame drains the rings, which may hold records of channels that have not heard of the new stream yet.
        if (!Send_Pending_Frame() && described_cursor < m_dwCursor)
        {
            // No room for the call sites now: the stream's description goes without them rather than wait.
            Set_Cursor(described_cursor);
            m_dwPending = described_pending;
            Send_Pending_Frame();
        }
    }
    if (m_sConf.pConnection)
    {
        m_sConf.pConnection(m_sConf.pContext, status->uConnected);
    }
}

void CK3Trace::On_Receive(uint32_t, uint8_t* data, uint32_t size, uint32_t swap)
{
    if (!data || size < 4)
    {
        return;
    }
    CLock guard(&m_cLock);
    const uint32_t header = Get<uint32_t>(data);
    if ((header & 0x1F) != K3TRACE_CHANNEL_TYPE)
    {
        return;
    }
    const uint32_t subtype = (header >> 5) & 0x1F;
    if (subtype == SUBTYPE_STOP)
    {
        Flush();
        return;
    }
    const uint32_t record_size = K3Trace_Header_Size(header);
    // The command comes from the network: nothing is read or swapped outside what arrived.
    if (subtype != SUBTYPE_VERBOSITY || size < VERBOSITY_SIZE || record_size < VERBOSITY_SIZE ||
        record_size > size)
    {
        return;
    }
    uint32_t level = Get<uint32_t>(data + 4);
    uint16_t id = Get<uint16_t>(data + 8);
    if (swap)
    {
        level = __builtin_bswap32(level);
        id = __builtin_bswap16(id);
        Put<uint32_t>(data + 4, level);
        Put<uint16_t>(data + 8, id);
    }
    if (level > LEVEL_MAX)
    {
        return;
    }
    void* handle = nullptr;
    if (!id)
    {
        m_dwVerbosity = level;
    }
    else
    {
        const uint32_t index = id - 1u;
        const uint32_t block = index / BLOCK_RECORDS;
        if (block < m_cModules.size() && index % BLOCK_RECORDS < m_cModules[block]->count)
        {
            uint8_t* record = m_cModules[block]->records + (index % BLOCK_RECORDS) * MODULE_SIZE;
            Set_Module_Verbosity(record, level);
            handle = record;
        }
    }
    if (m_sConf.pVerbosity)
    {
        m_sConf.pVerbosity(m_sConf.pContext, handle, static_cast<eK3Trace_Level>(level));
    }
}

void CK3Trace::On_Flush(uint32_t, uint32_t*)
{
    Close_Stream();
}

int CK3Trace::Share(const char* name)
{
    CLock guard(&m_cLock);
    return K3_Share_Publish(&m_pShare, K3_SHARE_PREFIX_TRACE, name, static_cast<IK3_Trace*>(this), nullptr) ? 1
                                                                                                            : 0;
}

// ------------------------------------------------------------------------------------------------------------
// Exports

K3_EXPORT IK3_Trace* K3_Create_Trace(IK3_Client* client, const char* name, const stTrace_Conf* conf)
{
    if (conf && ((conf->qwFrequency == 0) != (conf->pTimer == nullptr)))
    {
        return nullptr;
    }
    CK3Trace* trace = new (std::nothrow) CK3Trace(client, name, conf);
    if (!trace)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return nullptr;
    }
    if (!trace->Is_Initialized())
    {
        trace->Release();
        return nullptr;
    }
    return trace;
}

K3_EXPORT IK3_Trace* K3_Get_Shared_Trace(const char* name)
{
    return K3_Share_Fetch<IK3_Trace>(K3_SHARE_PREFIX_TRACE, name, false);
}

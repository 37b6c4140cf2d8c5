// The telemetry channel: counters, their description and value records, the server's enable and stop commands, and
// the connection thread that re-sends the info and every description after each (re)connection.
#include "Telemetry.h"

#include "CounterClock.h"
#include "ThreadRings.h"

#include "Shared/Clock.h"
#include "Shared/Proc.h"
#include "Shared/Text.h"

#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include <pthread.h>

namespace
{

constexpr uint32_t CHUNKS_MAX = 64;
constexpr uint32_t COUNTERS_MAX = 65535; // ids 0..65534; 0xFFFF stays the invalid id
constexpr uint32_t DESCRIPTION_FIXED = sizeof(sK3Tel_Description) + sizeof(uint16_t); // and the terminator
constexpr uint32_t INFO_VERSION = 3;
// Pause of the connection thread after a refused send, so a sink that cannot take data costs no CPU.
constexpr uint32_t RETRY_PAUSE_MS = 5;
// Wait of the connection thread while a caller holds the channel lock.
constexpr uint32_t BUSY_PAUSE_MS = 1;

constexpr uint32_t Telemetry_Header(uint32_t subtype, uint32_t size)
{
    return K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, subtype, size);
}

static_assert(Telemetry_Header(K3TEL_RECORD_INFO, sizeof(sK3Tel_Info)) == 0x00029002u, "info header");
static_assert(Telemetry_Header(K3TEL_RECORD_UTC_OFFSET, sizeof(sK3Tel_UTC_Offset)) == 0x000020C2u, "UTC header");
static_assert(Telemetry_Header(K3TEL_RECORD_VALUE, sizeof(sK3Tel_Value)) == 0x00006042u, "value header");
static_assert(Telemetry_Header(K3TEL_RECORD_CLOSE, sizeof(uint32_t)) == 0x00001082u, "close header");

const uint32_t g_uClose_Record = Telemetry_Header(K3TEL_RECORD_CLOSE, sizeof(uint32_t));

// Real-time clock in 100 ns ticks since 1601-01-01.
uint64_t Wall_Clock_Ticks()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * PERFORMANCE_COUNTER_FREQUENCY +
           static_cast<uint64_t>(now.tv_nsec) / 100u + CProc::EPOCH_1601_TO_1970;
}

// Local time minus UTC in seconds, after the time-zone settings were read again.
int32_t UTC_Offset_Seconds()
{
    tzset();
    const time_t now = time(nullptr);
    tm           local{};
    if (!localtime_r(&now, &local))
    {
        return 0;
    }
    return static_cast<int32_t>(local.tm_gmtoff);
}

} // namespace

uint32_t K3Tel_Name_Hash(const char* name)
{
    uint32_t hash = 0x811C9DC5u;
    for (const char* cursor = name; *cursor; ++cursor)
    {
        // Receivers hash names the same way, so high bytes keep their sign extension.
        hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*cursor)));
        hash *= 0x01000193u;
    }
    return hash;
}

// ------------------------------------------------------------------------------------------------------------
// CK3Tel_Counter

CK3Tel_Counter::~CK3Tel_Counter()
{
    delete[] m_pName;
    delete[] m_pRecord;
}

bool CK3Tel_Counter::Init(const char* name, uint32_t hash, uint16_t id, double min, double alarm_min, double max,
                          double alarm_max, uint32_t on)
{
    const size_t length = strlen(name);
    // The record's size must fit its header; a longer name would announce a wrong size.
    if (length > (K3_RECORD_SIZE_MAX - DESCRIPTION_FIXED) / 2)
    {
        return false;
    }
    m_pName = new (std::nothrow) char[length + 1];
    if (!m_pName)
    {
        return false;
    }
    memcpy(m_pName, name, length + 1);

    // The name area is sized by the UTF-8 length, which is never shorter than the UTF-16 one.
    m_uRecord_Size = DESCRIPTION_FIXED + 2 * static_cast<uint32_t>(length);
    m_pRecord = new (std::nothrow) uint8_t[m_uRecord_Size]();
    if (!m_pRecord)
    {
        return false;
    }
    sK3Tel_Description* description = Description();
    description->uHeader = Telemetry_Header(K3TEL_RECORD_DESCRIPTION, m_uRecord_Size);
    description->uId = id;
    description->uOn = static_cast<uint16_t>(on & 0xFFu);
    description->dMin = min;
    description->dAlarm_Min = alarm_min;
    description->dMax = max;
    description->dAlarm_Max = alarm_max;
    Convert_UTF8_To_UTF16(name, reinterpret_cast<uint16_t*>(m_pRecord + sizeof(sK3Tel_Description)),
                          static_cast<uint32_t>(length) + 1);
    m_uHash = hash;
    m_uInitialized = 1;
    return true;
}

// ------------------------------------------------------------------------------------------------------------
// CK3Telemetry

CK3Telemetry::CK3Telemetry(IK3_Client* client, const char* name, const stTelemetry_Conf* conf)
    : m_pClient(client)
{
    if (conf)
    {
        m_sConf = *conf;
    }
    if (!m_pClient)
    {
        K3_Set_Last_Error(K3_ERROR_NULL_CLIENT);
        return;
    }
    m_pClient->Add_Ref();
    m_pChunks = new (std::nothrow) sK3C_Data_Chunk[CHUNKS_MAX];
    if (!m_pChunks)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return;
    }
    if (!m_cExit.Init(1, IMEvent::MANUAL_RESET))
    {
        K3_Set_Last_Error(K3_ERROR_THREAD);
        return;
    }
    m_uExit_Ready = 1;

    Put_Info(name);
    m_sUTC_Offset.uHeader = Telemetry_Header(K3TEL_RECORD_UTC_OFFSET, sizeof(sK3Tel_UTC_Offset));
    m_sUTC_Offset.iOffset = UTC_Offset_Seconds();
    m_sValue.uHeader = Telemetry_Header(K3TEL_RECORD_VALUE, sizeof(sK3Tel_Value));

    // Active before registering: the status the client reports from inside Register_Channel starts the connection
    // thread, which must find a live channel.
    m_uInitialized = 1;
    m_uActive = 1;
    m_pOwn = K3_Own_Client(m_pClient);
    if (const uint32_t registered = m_pClient->Register_Channel(this); registered != K3_RESULT_OK)
    {
        // No slot free (32 live channels), or no memory for the channel's stream.
        K3_Set_Last_Error(registered == K3_RESULT_NO_BUFFER ? K3_ERROR_MEMORY : K3_ERROR_CHANNEL_REGISTRATION);
        CLock guard(&m_cLock);
        m_uInitialized = 0;
        m_uActive = 0;
        return;
    }
    m_uRegistered = 1;
}

CK3Telemetry::~CK3Telemetry()
{
    if (m_uRegistered)
    {
        if (m_pOwn)
        {
            // Closed as the sink closes its channels: the slot is marked meanwhile, so a roll that would tell this
            // channel of the new file (under its lock) waits for the close, which may wait for the room the roll's
            // thread makes.
            m_pOwn->Close_Channel(m_uChannel_ID);
        }
        else
        {
            CLock guard(&m_cLock);
            Deactivate();
        }
        // Once unregistered the client calls nothing here any more, so no status can start a new thread below. A
        // close the sink could not take yet stays with the rings' owner, with the channel's stream.
        m_pClient->Unregister_Channel(m_uChannel_ID);
        m_uRegistered = 0;
    }
    Stop_Connection_Thread();
    K3_Share_Retract(&m_pShare, nullptr);
    m_cCounters.Clear(1);
    m_cTree.Clear();
    if (m_pClient)
    {
        m_pClient->Release();
        m_pClient = nullptr;
    }
    delete[] m_pChunks;
    m_pChunks = nullptr;
}

void CK3Telemetry::Put_Info(const char* name)
{
    m_sInfo.uHeader = Telemetry_Header(K3TEL_RECORD_INFO, sizeof(sK3Tel_Info));
    const uint64_t now = Wall_Clock_Ticks();
    m_sInfo.uTime_High = static_cast<uint32_t>(now >> 32);
    m_sInfo.uTime_Low = static_cast<uint32_t>(now);
    m_sInfo.uTimer = Timer();
    m_sInfo.uFrequency = m_sConf.pTimestamp ? m_sConf.uTimer_Frequency : PERFORMANCE_COUNTER_FREQUENCY;
    m_sInfo.uVersion = INFO_VERSION;
    memset(m_sInfo.pName, 0, sizeof(m_sInfo.pName));
    Convert_UTF8_To_UTF16(name ? name : "Unknown", m_sInfo.pName, K3TEL_NAME_UNITS);
}

uint32_t CK3Telemetry::Get_Type()
{
    return eTelemetry;
}

int32_t CK3Telemetry::Add_Ref()
{
    return m_iRef_Count.fetch_add(1) + 1;
}

int32_t CK3Telemetry::Release()
{
    const int32_t count = K3_Release_Shared(m_iRef_Count, &m_pShare, m_cLock, nullptr);
    if (count == 0)
    {
        delete this;
    }
    return count;
}

void CK3Telemetry::On_Init(sK3C_Channel_Info* info)
{
    if (info)
    {
        CLock guard(&m_cLock);
        m_uChannel_ID = info->uChannel_ID;
    }
}

void CK3Telemetry::On_Receive(uint32_t /*channel*/, uint8_t* data, uint32_t size, uint32_t /*swap*/)
{
    if (!data)
    {
        return;
    }
    CLock    guard(&m_cLock);
    uint32_t offset = 0;
    // Each record is read only within its own announced size and within what arrived.
    while (size - offset >= sizeof(uint32_t))
    {
        uint32_t header = 0;
        memcpy(&header, data + offset, sizeof(header));
        const uint32_t record_size = K3_Record_Size(header);
        if (record_size < sizeof(uint32_t) || record_size > size - offset)
        {
            return;
        }
        if (K3_Record_Type(header) == K3_RECORD_TYPE_TELEMETRY)
        {
            const uint32_t subtype = K3_Record_Subtype(header);
            if (subtype == K3TEL_RECORD_ENABLE && record_size >= sizeof(sK3Tel_Enable))
            {
                sK3Tel_Enable command{};
                memcpy(&command, data + offset, sizeof(command));
                CK3Tel_Counter* counter = Counter(command.uId);
                if (counter)
                {
                    // Switched on again: the server may have taken nothing of the counter (it had no room for it),
                    // so its description goes again before its next value.
                    counter->m_uSent = command.uOn && !counter->Description()->uOn ? 0 : counter->m_uSent;
                    counter->Description()->uOn = command.uOn;
                    if (m_sConf.pEnable)
                    {
                        m_sConf.pEnable(m_sConf.pContext, command.uId, command.uOn);
                    }
                }
            }
            else if (subtype == K3TEL_RECORD_STOP)
            {
                Deactivate();
            }
        }
        offset += record_size;
    }
}

void CK3Telemetry::On_Status(uint32_t /*channel*/, const sK3C_Status* status)
{
    if (!status)
    {
        return;
    }
    CLock guard(&m_cLock);
    const bool back = status->uConnected && !m_sStatus.uConnected;
    m_sStatus = *status;
    if (m_sConf.pConnect)
    {
        m_sConf.pConnect(m_sConf.pContext, status->uConnected);
    }
    // The thread only ever tries this lock, so waiting for it here cannot deadlock.
    Stop_Connection_Thread();
    Forget_Sent();
    if (m_uExit_Ready)
    {
        m_cExit.Clr(0);
    }
    // Back after a drop, the channel describes itself at once: samples the sink kept from before the drop go out
    // behind this, and a server started meanwhile stores them only under a described stream and counter.
    if (status->uConnected && m_uActive && !(back && Send_Unsent()))
    {
        Start_Connection_Thread();
    }
}

bool CK3Telemetry::Send_Unsent()
{
    if (!m_uInfo_Sent)
    {
        m_pChunks[0] = sK3C_Data_Chunk{&m_sInfo, sizeof(m_sInfo)};
        m_pChunks[1] = sK3C_Data_Chunk{&m_sUTC_Offset, sizeof(m_sUTC_Offset)};
        if (Send(2) != K3_RESULT_OK)
        {
            return false;
        }
        m_uInfo_Sent = 1;
        m_uDescribed = 1;
    }
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next)
    {
        CK3Tel_Counter* counter = cell->element;
        if (counter->m_uSent)
        {
            continue;
        }
        m_pChunks[0] = sK3C_Data_Chunk{counter->m_pRecord, counter->m_uRecord_Size};
        if (Send(1) != K3_RESULT_OK)
        {
            return false;
        }
        counter->m_uSent = 1;
    }
    return true;
}

void CK3Telemetry::On_Flush(uint32_t /*channel*/, uint32_t* /*flag*/)
{
    Flush();
}

void CK3Telemetry::Flush()
{
    CLock guard(&m_cLock);
    if (!m_uActive)
    {
        return;
    }
    m_uActive = 0;
    // A stream never described has nothing to close. One described and then cut off (the connection dropped) is
    // closed once the connection is back: the close then describes it again in front, as a live channel would.
    if (!m_uDescribed && !m_uInfo_Sent)
    {
        return;
    }
    const uint32_t result = Send_Close();
    CThread_Rings* rings = m_pOwn ? m_pOwn->Rings() : nullptr;
    if (rings && (result == K3_RESULT_NOT_READY || result == K3_RESULT_NO_BUFFER))
    {
        Hand_Close(*rings);
    }
}

void CK3Telemetry::Hand_Close(CThread_Rings& rings)
{
    // The sink is away or full: its owner sends the close once it can, and describes the stream anew first should a
    // new connection come before it went. Nothing here waits for the sink.
    std::vector<sK3C_Data_Chunk> describe;
    describe.push_back(sK3C_Data_Chunk{&m_sInfo, sizeof(m_sInfo)});
    describe.push_back(sK3C_Data_Chunk{&m_sUTC_Offset, sizeof(m_sUTC_Offset)});
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next)
    {
        describe.push_back(sK3C_Data_Chunk{cell->element->m_pRecord, cell->element->m_uRecord_Size});
    }
    const sK3C_Data_Chunk close{&g_uClose_Record, sizeof(g_uClose_Record)};
    const sK3C_Data_Chunk described_close[3] = {describe[0], describe[1], close};
    if (m_uInfo_Sent)
    {
        rings.Close_Channel(m_uChannel_ID, &close, 1, describe.data(), static_cast<uint32_t>(describe.size()),
                            nullptr, 0);
    }
    else
    {
        rings.Close_Channel(m_uChannel_ID, described_close, 3, describe.data(),
                            static_cast<uint32_t>(describe.size()), nullptr, 0);
    }
}

uint32_t CK3Telemetry::Send_Close()
{
    if (m_uInfo_Sent)
    {
        m_pChunks[0] = sK3C_Data_Chunk{&g_uClose_Record, sizeof(g_uClose_Record)};
        return Send(1);
    }
    m_pChunks[0] = sK3C_Data_Chunk{&m_sInfo, sizeof(m_sInfo)};
    m_pChunks[1] = sK3C_Data_Chunk{&m_sUTC_Offset, sizeof(m_sUTC_Offset)};
    m_pChunks[2] = sK3C_Data_Chunk{&g_uClose_Record, sizeof(g_uClose_Record)};
    return Send(3);
}

int CK3Telemetry::Create(const char* name, double min, double alarm_min, double max, double alarm_max, uint32_t on,
                         uint16_t* id)
{
    if (!name || !id)
    {
        return 0;
    }
    CLock guard(&m_cLock);
    if (!m_uActive)
    {
        return 0;
    }
    *id = INVALID_ID;

    const uint32_t  hash = K3Tel_Name_Hash(name);
    CK3Tel_Counter* existing = Lookup(name, hash);
    if (existing)
    {
        const sK3Tel_Description* description = existing->Description();
        if (description->dMin == min && description->dAlarm_Min == alarm_min && description->dMax == max &&
            description->dAlarm_Max == alarm_max)
        {
            *id = description->uId;
            return 1;
        }
        return 0;
    }

    const uint32_t count = m_cCounters.Get_Count();
    if (count >= COUNTERS_MAX)
    {
        return 0;
    }
    const uint16_t  new_id = static_cast<uint16_t>(count);
    CK3Tel_Counter* counter = new (std::nothrow) CK3Tel_Counter();
    if (!counter || !counter->Init(name, hash, new_id, min, alarm_min, max, alarm_max, on))
    {
        delete counter;
        return 0;
    }
    // The list cell and the tree node are had first, so a failure leaves both structures as they were.
    if (!m_cCounters.Append(counter))
    {
        delete counter;
        return 0;
    }
    sCounterMap* map = m_cTree.Find(hash);
    if (map)
    {
        counter->m_pNext = map->pFirst;
        map->pFirst = counter;
    }
    else
    {
        map = new (std::nothrow) sCounterMap{counter};
        if (!map || m_cTree.Push(map, hash) != map)
        {
            delete map;
            m_cCounters.Cell_Release(m_cCounters.Get_Tail(), 1, 1);
            return 0;
        }
    }

    if (m_sStatus.uConnected)
    {
        uint32_t   chunks = 0;
        const bool with_info = m_uInfo_Sent == 0;
        if (with_info)
        {
            m_pChunks[chunks++] = sK3C_Data_Chunk{&m_sInfo, sizeof(m_sInfo)};
            m_pChunks[chunks++] = sK3C_Data_Chunk{&m_sUTC_Offset, sizeof(m_sUTC_Offset)};
        }
        m_pChunks[chunks++] = sK3C_Data_Chunk{counter->m_pRecord, counter->m_uRecord_Size};
        if (Send(chunks) == K3_RESULT_OK)
        {
            counter->m_uSent = 1;
            if (with_info)
            {
                m_uInfo_Sent = 1;
                m_uDescribed = 1;
            }
        }
    }
    *id = new_id;
    return 1;
}

int CK3Telemetry::Add(uint16_t id, double value)
{
    if (id == INVALID_ID)
    {
        if (m_pOwn)
        {
            m_pOwn->Count_Refused_Call(K3_RESULT_BAD_ARGUMENT);
        }
        return 0;
    }
    CLock           guard(&m_cLock);
    CK3Tel_Counter* counter = Counter(id);
    if (!counter || !m_uActive || !m_sStatus.uConnected || counter->Description()->uOn == 0)
    {
        // A sample the server switched off, or of a channel it stopped, is not refused; one while the sink is
        // offline, or of an unknown counter, is (a sample the sink refuses is counted by the sink).
        if (m_pOwn && (!m_sStatus.uConnected || (m_uActive && !counter)))
        {
            m_pOwn->Count_Refused_Call(counter ? K3_RESULT_NOT_READY : K3_RESULT_BAD_ARGUMENT);
        }
        return 0;
    }
    uint32_t   chunks = 0;
    const bool with_info = m_uInfo_Sent == 0;
    const bool with_description = counter->m_uSent == 0;
    if (with_info)
    {
        m_pChunks[chunks++] = sK3C_Data_Chunk{&m_sInfo, sizeof(m_sInfo)};
        m_pChunks[chunks++] = sK3C_Data_Chunk{&m_sUTC_Offset, sizeof(m_sUTC_Offset)};
    }
    if (with_description)
    {
        m_pChunks[chunks++] = sK3C_Data_Chunk{counter->m_pRecord, counter->m_uRecord_Size};
    }
    m_sValue.uId = id;
    m_sValue.uSequence = counter->m_uSequence++;
    m_sValue.uTimer = Timer();
    m_sValue.dValue = value;
    m_pChunks[chunks++] = sK3C_Data_Chunk{&m_sValue, sizeof(m_sValue)};
    if (Send(chunks, true) != K3_RESULT_OK)
    {
        return 0;
    }
    if (with_info)
    {
        m_uInfo_Sent = 1;
        m_uDescribed = 1;
    }
    if (with_description)
    {
        counter->m_uSent = 1;
    }
    return 1;
}

int CK3Telemetry::Find(const char* name, uint16_t* id)
{
    if (!id)
    {
        return 0;
    }
    *id = INVALID_ID;
    if (!name)
    {
        return 0;
    }
    CLock guard(&m_cLock);
    if (!m_uActive)
    {
        return 0;
    }
    CK3Tel_Counter* counter = Lookup(name, K3Tel_Name_Hash(name));
    if (!counter)
    {
        return 0;
    }
    *id = counter->Description()->uId;
    return 1;
}

int CK3Telemetry::Set_Enable(uint16_t id, uint32_t on)
{
    CLock           guard(&m_cLock);
    CK3Tel_Counter* counter = m_uActive ? Counter(id) : nullptr;
    if (!counter)
    {
        return 0;
    }
    counter->Description()->uOn = static_cast<uint16_t>(on);
    return 1;
}

uint16_t CK3Telemetry::Get_Enable(uint16_t id)
{
    CLock           guard(&m_cLock);
    CK3Tel_Counter* counter = Counter(id);
    return counter ? counter->Description()->uOn : 0;
}

double CK3Telemetry::Get_Min(uint16_t id)
{
    CLock           guard(&m_cLock);
    CK3Tel_Counter* counter = Counter(id);
    return counter ? counter->Description()->dMin : 0.0;
}

double CK3Telemetry::Get_Max(uint16_t id)
{
    CLock           guard(&m_cLock);
    CK3Tel_Counter* counter = Counter(id);
    return counter ? counter->Description()->dMax : 0.0;
}

const char* CK3Telemetry::Get_Name(uint16_t id)
{
    CLock           guard(&m_cLock);
    CK3Tel_Counter* counter = Counter(id);
    return counter ? counter->m_pName : nullptr;
}

uint32_t CK3Telemetry::Get_Count()
{
    CLock guard(&m_cLock);
    return m_uInitialized ? m_cCounters.Get_Count() : 0;
}

int CK3Telemetry::Share(const char* name)
{
    CLock guard(&m_cLock);
    if (!m_uInitialized)
    {
        return 0;
    }
    return K3_Share_Publish(&m_pShare, K3_SHARE_PREFIX_TELEMETRY, name, static_cast<IK3_Telemetry*>(this), nullptr)
               ? 1
               : 0;
}

// ------------------------------------------------------------------------------------------------------------
// Helpers, all with m_cLock held

CK3Tel_Counter* CK3Telemetry::Counter(uint16_t id)
{
    if (!m_uInitialized || id >= m_cCounters.Get_Count())
    {
        return nullptr;
    }
    // The index is rebuilt after a new counter only; afterwards the lookup is a read of the index.
    CBList<CK3Tel_Counter*>::tCell* cell = m_cCounters.Get_ByIndex(id);
    return cell ? cell->element : nullptr;
}

CK3Tel_Counter* CK3Telemetry::Lookup(const char* name, uint32_t hash)
{
    sCounterMap* map = m_cTree.Find(hash);
    for (CK3Tel_Counter* counter = map ? map->pFirst : nullptr; counter; counter = counter->m_pNext)
    {
        if (strcmp(counter->m_pName, name) == 0)
        {
            return counter;
        }
    }
    return nullptr;
}

uint64_t CK3Telemetry::Timer()
{
    // Samples are timed under the channel's lock, which orders them.
    return m_sConf.pTimestamp ? m_sConf.pTimestamp(m_sConf.pContext) : CCounter_Clock::Now_In_Turn();
}

uint32_t CK3Telemetry::Send(uint32_t count, bool call)
{
    // Frames of the channel's own (its description, a close) are no call: a sink that refuses them counts nothing.
    if (!call)
    {
        CK3_Own_Frames own;
        return Send(count, true);
    }
    uint32_t total = 0;
    for (uint32_t index = 0; index < count; ++index)
    {
        total += m_pChunks[index].uSize;
    }
    return m_pClient->Sent(m_uChannel_ID, m_pChunks, count, total);
}

void CK3Telemetry::Deactivate()
{
    if (!m_uActive)
    {
        return;
    }
    m_uActive = 0;
    if (m_uInfo_Sent)
    {
        Send_Close();
    }
}

void CK3Telemetry::Forget_Sent()
{
    m_uInfo_Sent = 0;
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next)
    {
        cell->element->m_uSent = 0;
    }
}

void CK3Telemetry::Start_Connection_Thread()
{
    if (!m_uExit_Ready || m_uThread_Running)
    {
        return;
    }
    try
    {
        m_cThread = std::thread(&CK3Telemetry::Connection_Thread, this);
        m_uThread_Running = 1;
    }
    catch (const std::system_error&)
    {
        // Without the thread the records still go out with the first Add of each counter.
    }
}

void CK3Telemetry::Stop_Connection_Thread()
{
    if (!m_uThread_Running)
    {
        return;
    }
    m_cExit.Set(0);
    m_cThread.join();
    m_uThread_Running = 0;
}

// Brings the server up to date without ever waiting for the channel lock: the channel stops this thread while it
// holds that lock.
void CK3Telemetry::Connection_Thread()
{
    pthread_setname_np(pthread_self(), "K3 telemetry");
    uint32_t                        pause = 0;
    bool                            walking = false;
    CBList<CK3Tel_Counter*>::tCell* cursor = nullptr;
    for (;;)
    {
        if (m_cExit.Wait(pause) != IMEvent::NO_SIGNAL)
        {
            return;
        }
        if (pthread_mutex_trylock(m_cLock.Get_Mutex()) != 0)
        {
            pause = pause ? pause : BUSY_PAUSE_MS;
            continue;
        }
        bool done = m_uActive == 0;
        if (!done && !m_uInfo_Sent)
        {
            m_pChunks[0] = sK3C_Data_Chunk{&m_sInfo, sizeof(m_sInfo)};
            m_pChunks[1] = sK3C_Data_Chunk{&m_sUTC_Offset, sizeof(m_sUTC_Offset)};
            if (Send(2) != K3_RESULT_OK)
            {
                pause = RETRY_PAUSE_MS;
                m_cLock.Unlock();
                continue;
            }
            m_uInfo_Sent = 1;
            m_uDescribed = 1;
        }
        if (!done)
        {
            // Counters are never removed while the channel lives, so the stopping cell stays valid.
            CBList<CK3Tel_Counter*>::tCell* cell = walking ? cursor : m_cCounters.Get_Head();
            walking = true;
            for (; cell; cell = cell->next)
            {
                CK3Tel_Counter* counter = cell->element;
                if (counter->m_uSent)
                {
                    continue;
                }
                m_pChunks[0] = sK3C_Data_Chunk{counter->m_pRecord, counter->m_uRecord_Size};
                if (Send(1) != K3_RESULT_OK)
                {
                    pause = RETRY_PAUSE_MS;
                    break;
                }
                counter->m_uSent = 1;
                pause = 0;
            }
            cursor = cell;
            done = cell == nullptr;
        }
        m_cLock.Unlock();
        if (done)
        {
            return;
        }
    }
}

// ------------------------------------------------------------------------------------------------------------
// Exported entry points

K3_EXPORT IK3_Telemetry* K3_Create_Telemetry(IK3_Client* client, const char* name, const stTelemetry_Conf* conf)
{
    if (!client)
    {
        K3_Set_Last_Error(K3_ERROR_NULL_CLIENT);
        return nullptr;
    }
    // The text sink prints trace lines only; it has no way to carry counters.
    if (client->Get_Type() > IK3_Client::eNull)
    {
        return nullptr;
    }
    if (conf && ((conf->uTimer_Frequency == 0) != (conf->pTimestamp == nullptr)))
    {
        return nullptr;
    }
    CK3Telemetry* channel = new (std::nothrow) CK3Telemetry(client, name, conf);
    if (!channel)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return nullptr;
    }
    if (!channel->Is_Initialized())
    {
        channel->Release();
        return nullptr;
    }
    return channel;
}

K3_EXPORT IK3_Telemetry* K3_Get_Shared_Telemetry(const char* name)
{
    return K3_Share_Fetch<IK3_Telemetry>(K3_SHARE_PREFIX_TELEMETRY, name, false);
}

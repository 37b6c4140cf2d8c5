// The telemetry channel: counters found by name through a hash tree and by id through an indexed list, the wire
// records it keeps ready, and the connection thread that brings a (re)connected server up to date.
#pragma once

#include "K3Telemetry.h"

#include "Client.h"

#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"
#include "Shared/RBTree.h"
#include "Shared/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <thread>

// Telemetry record subtypes (record type K3_RECORD_TYPE_TELEMETRY).
enum eK3Tel_Record : uint32_t
{
    K3TEL_RECORD_INFO        = 0, // to the server, 164 bytes
    K3TEL_RECORD_DESCRIPTION = 1, // to the server, 42 + 2 x name length
    K3TEL_RECORD_VALUE       = 2, // to the server, 24 bytes
    K3TEL_RECORD_ENABLE      = 3, // from the server, 8 bytes
    K3TEL_RECORD_CLOSE       = 4, // to the server, 4 bytes
    K3TEL_RECORD_STOP        = 5, // from the server, 4 bytes
    K3TEL_RECORD_UTC_OFFSET  = 6  // to the server, 8 bytes
};

constexpr uint32_t K3TEL_NAME_UNITS = 64; // channel name area of the info record, terminator included

#pragma pack(push, 1)
struct sK3Tel_Info
{
    uint32_t uHeader;
    uint32_t uTime_High; // creation time, 100 ns ticks since 1601-01-01, real-time clock
    uint32_t uTime_Low;
    uint64_t uTimer;     // timer value at creation
    uint64_t uFrequency; // timer ticks per second
    uint64_t uVersion;   // always 3
    uint16_t pName[K3TEL_NAME_UNITS];
};
static_assert(sizeof(sK3Tel_Info) == 164, "info record layout");

struct sK3Tel_UTC_Offset
{
    uint32_t uHeader;
    int32_t  iOffset; // seconds east of UTC
};
static_assert(sizeof(sK3Tel_UTC_Offset) == 8, "UTC offset record layout");

// Fixed part of a description record; the zero-terminated UTF-16 name follows.
struct sK3Tel_Description
{
    uint32_t uHeader;
    uint16_t uId;
    uint16_t uOn;
    double   dMin;
    double   dAlarm_Min;
    double   dMax;
    double   dAlarm_Max;
};
static_assert(sizeof(sK3Tel_Description) == 40, "description record layout");

struct sK3Tel_Value
{
    uint32_t uHeader;
    uint16_t uId;
    uint16_t uSequence;
    uint64_t uTimer;
    double   dValue;
};
static_assert(sizeof(sK3Tel_Value) == 24, "value record layout");

struct sK3Tel_Enable
{
    uint32_t uHeader;
    uint16_t uId;
    uint16_t uOn;
};
static_assert(sizeof(sK3Tel_Enable) == 8, "enable record layout");
#pragma pack(pop)

// 32-bit FNV-1a over the name's bytes, each taken as a signed char (bytes 0x80..0xFF mix in as 0xFFFFFF80..).
uint32_t K3Tel_Name_Hash(const char* name);

// One counter: its name, its description record in wire form and the sequence of its samples.
class CK3Tel_Counter
{
public:
    CK3Tel_Counter() = default;
    ~CK3Tel_Counter();
    CK3Tel_Counter(const CK3Tel_Counter&) = delete;
    CK3Tel_Counter& operator=(const CK3Tel_Counter&) = delete;

    // Builds the name copy and the description record; FALSE when out of memory or the name is too long for one.
    bool Init(const char* name, uint32_t hash, uint16_t id, double min, double alarm_min, double max,
              double alarm_max, uint32_t on);

    sK3Tel_Description* Description() { return reinterpret_cast<sK3Tel_Description*>(m_pRecord); }

    uint32_t        m_uInitialized = 0;
    char*           m_pName = nullptr;
    uint32_t        m_uSent = 0; // the description went out on the current connection
    uint8_t*        m_pRecord = nullptr;
    uint32_t        m_uRecord_Size = 0;
    uint16_t        m_uSequence = 0;
    uint32_t        m_uHash = 0;
    CK3Tel_Counter* m_pNext = nullptr; // next counter whose name has the same hash
};

// The first counter of a chain whose names share one hash.
struct sCounterMap
{
    CK3Tel_Counter* pFirst;
};

class CCounters_Tree : public CRBTree<sCounterMap*, uint32_t>
{
public:
    CCounters_Tree()
        : CRBTree(16)
    {
    }
    ~CCounters_Tree() override { Clear(); }

    int Is_Key_Less(uint32_t key, sCounterMap* element) override { return key < element->pFirst->m_uHash; }
    int Is_Qual(uint32_t key, sCounterMap* element) override { return key == element->pFirst->m_uHash; }
};

class CK3Telemetry final : public IK3_Telemetry
{
public:
    CK3Telemetry(IK3_Client* client, const char* name, const stTelemetry_Conf* conf);

    // Construction and registration succeeded.
    bool Is_Initialized() const { return m_uInitialized != 0; }

    uint32_t Get_Type() override;
    int32_t  Add_Ref() override;
    int32_t  Release() override;
    void     On_Init(sK3C_Channel_Info* info) override;
    void     On_Receive(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap) override;
    void     On_Status(uint32_t channel, const sK3C_Status* status) override;
    void     On_Flush(uint32_t channel, uint32_t* flag) override;

    int Create(const char* name, double min, double alarm_min, double max, double alarm_max, uint32_t on,
               uint16_t* id) override;
    int         Add(uint16_t id, double value) override;
    int         Find(const char* name, uint16_t* id) override;
    int         Set_Enable(uint16_t id, uint32_t on) override;
    uint16_t    Get_Enable(uint16_t id) override;
    double      Get_Min(uint16_t id) override;
    double      Get_Max(uint16_t id) override;
    const char* Get_Name(uint16_t id) override;
    uint32_t    Get_Count() override;
    int         Share(const char* name) override;

    // Ends sending for good, with the close record when the server has had the info on this connection.
    void Flush();

private:
    ~CK3Telemetry() override;
    CK3Telemetry(const CK3Telemetry&) = delete;
    CK3Telemetry& operator=(const CK3Telemetry&) = delete;

    // Everything below runs with m_cLock held.
    CK3Tel_Counter* Counter(uint16_t id);
    CK3Tel_Counter* Lookup(const char* name, uint32_t hash);
    uint64_t        Timer();
    void            Put_Info(const char* name);
    // Hands the first count chunks to the client; call: they carry a sample of Add, whose refusal the sink counts.
    uint32_t        Send(uint32_t count, bool call = false);
    void            Deactivate();
    // The close record; behind the stream's description when it must be described again (the connection changed).
    uint32_t        Send_Close();
    // A close the sink refused for now, handed to the rings' owner with what describes the stream.
    void            Hand_Close(CThread_Rings& rings);
    void            Forget_Sent();
    // Sends the info record and every counter record not yet sent, in order; false at the first refusal.
    bool            Send_Unsent();
    void            Start_Connection_Thread();
    void            Stop_Connection_Thread();

    void Connection_Thread();

    std::atomic<int32_t> m_iRef_Count{1};
    IK3_Client*          m_pClient;
    CClient*             m_pOwn = nullptr; // the client past its interface when this copy of the library made it
    uint32_t             m_uChannel_ID = 0;
    uint32_t             m_uInitialized = 0;
    uint32_t             m_uActive = 0;
    CLock                m_cLock;

    sK3Tel_Info       m_sInfo{};
    sK3Tel_UTC_Offset m_sUTC_Offset{};
    sK3Tel_Value      m_sValue{};

    CCounters_Tree          m_cTree;
    CBList<CK3Tel_Counter*> m_cCounters{256};

    uint32_t          m_uInfo_Sent = 0;
    uint32_t          m_uDescribed = 0; // the stream was described once: a server may hold it open
    sK3C_Status       m_sStatus{1, 0};
    sK3C_Data_Chunk*  m_pChunks = nullptr;
    uint32_t          m_uRegistered = 0;
    CShared::sShared* m_pShare = nullptr;
    stTelemetry_Conf  m_sConf{};

    CMEvent     m_cExit;
    uint32_t    m_uExit_Ready = 0; // the exit event was created
    std::thread m_cThread;
    uint32_t    m_uThread_Running = 0;
};

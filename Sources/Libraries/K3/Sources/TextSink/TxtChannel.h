// Decoder of one trace channel for the text sink and for any reader of trace records: keeps what the channel
// announced (name, clock, descriptions, modules, thread life spans) and turns each data record into a line
// record. Every record is taken with its size, and nothing is read outside it.
#pragma once

#include "ClTextSink.h"
#include "Formatter.h"

#include "Shared/IdTable.h"
#include "Shared/RBTree.h"

#include <cstdint>
#include <ctime>
#include <memory>

// The decoder's copy of one description record.
struct sTraceDescEx
{
    sTraceDescEx(const uint8_t* record, uint32_t size, CFormatter::sBuffer* buffer, uint32_t swap);
    ~sTraceDescEx();
    sTraceDescEx(const sTraceDescEx&) = delete;
    sTraceDescEx& operator=(const sTraceDescEx&) = delete;

    uint16_t            wLine = 0;
    const char*         pPath = "";
    uint64_t            qwPath_Length = 0;
    const char*         pFile_Name = "";           // the path after its last '\' or '/'
    uint64_t            qwFile_Name_Length = 0;
    const char*         pFunction = "";
    uint64_t            qwFunction_Length = 0;
    uint8_t*            pCopy = nullptr;           // the record, followed by zero bytes
    char*               pFormat = nullptr;         // UTF-8
    const sK3Trace_Arg* pArgs = nullptr;
    uint16_t            wArgs = 0;
    CFormatter*         pFormatter = nullptr;      // null when the record could not be used
};

// The decoder's record of one module.
struct sK3TraceMod
{
    char     pName[54];
    uint64_t qwName_Length;
};

// One life span of a thread id.
struct sThreadPeriod
{
    uint32_t dwThread_ID;
    uint64_t qwStart;
    uint64_t qwStop;                   // all ones while open
    char     pName[48];
    uint64_t qwName_Length;
};

// The periods of one thread id, newest first.
struct sRbThread
{
    sThreadPeriod* pPeriod = nullptr;
    sRbThread*     pNext = nullptr;    // an older period of the same thread id
    ~sRbThread();
};

class CThreads_Tree : public CRBTree<sRbThread*, unsigned int>
{
public:
    CThreads_Tree() : CRBTree<sRbThread*, unsigned int>(128) {}
    ~CThreads_Tree() override { Clear(); }
    int Is_Key_Less(unsigned int key, sRbThread* element) override { return key < element->pPeriod->dwThread_ID; }
    int Is_Qual(unsigned int key, sRbThread* element) override { return key == element->pPeriod->dwThread_ID; }
};

class CTxtChannel
{
public:
    // Record offsets and sizes of the trace stream.
    static constexpr uint32_t INFO_SIZE = 164;
    static constexpr uint32_t INFO_NAME_OFFSET = 36;
    static constexpr uint32_t INFO_NAME_UNITS = 64;
    static constexpr uint32_t FORMAT_HEAD = 12;
    static constexpr uint32_t DATA_HEAD = 24;
    static constexpr uint32_t THREAD_START_SIZE = 64;
    static constexpr uint32_t THREAD_STOP_SIZE = 16;
    static constexpr uint32_t MODULE_SIZE = 64;
    static constexpr uint64_t MESSAGE_INITIAL = 4096;
    // The message buffer grows no further: a record that does not render within it shows a format error.
    static constexpr uint64_t MESSAGE_MAX = 8u << 20;
    static constexpr const char* UNKNOWN = "Unkn.";
    static constexpr const char* FORMAT_ERROR = "Format string error";

    // Null when the info record is too short or memory is missing.
    static CTxtChannel* Create(const uint8_t* info, uint32_t size, uint32_t swap);
    ~CTxtChannel();
    CTxtChannel(const CTxtChannel&) = delete;
    CTxtChannel& operator=(const CTxtChannel&) = delete;

    void PutFormat(const uint8_t* record, uint32_t size);
    void PutModule(const uint8_t* record, uint32_t size);
    void RegisterThread(const uint8_t* record, uint32_t size);
    void UnregisterThread(const uint8_t* record, uint32_t size);
    // TRUE when the line record was filled; FALSE when the record is skipped.
    bool Format(const uint8_t* record, uint32_t size, CClTextSink::sLog& line);

    const char* Get_Name() const { return m_pName; }
    uint64_t Get_Message_Size() const { return m_qwMessage_Size; }

    // 100 ns ticks from the channel's start to a timer value: 0 for a timer before the start or a clock
    // without frequency, and no more than the time field can hold.
    static uint64_t Elapsed(uint64_t timer, uint64_t start, uint64_t frequency);

private:
    CTxtChannel(uint32_t swap);
    // The message's length, or -1 when it cannot be rendered within the largest buffer.
    int Render(const sTraceDescEx& desc, const uint8_t* area, uint64_t length);

    uint64_t                 m_qwStart_Time = 0;
    uint64_t                 m_qwStart_Timer = 0;
    uint64_t                 m_qwFrequency = 0;
    // By the sender's ids, which it picks at will: the tables take what the channel described, whatever the ids.
    CId_Table<std::unique_ptr<sTraceDescEx>> m_cDescriptions;
    CId_Table<std::unique_ptr<sK3TraceMod>>  m_cModules;
    CThreads_Tree            m_cThreads;
    char*                    m_pMessage = nullptr;
    uint64_t                 m_qwMessage_Size = 0;
    char                     m_pName[64] = {};
    uint64_t                 m_qwName_Length = 0;
    CFormatter::sBuffer*     m_pBuffer = nullptr;
    uint32_t                 m_dwSwap;
    int64_t                  m_iLocal_Seconds = 0;    // seconds since 1970 of the last local-time breakdown
    bool                     m_bLocal_Valid = false;
    tm                       m_sLocal{};
};

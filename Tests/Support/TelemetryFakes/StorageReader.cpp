/*
 * The storage-reader fake's methods: a stream record guarded by a mutex, filled by Describe or
 * Set_Info and copied out by Get_Info, plus per-method call counters and injected results. Each
 * interface method other than Add_Ref and Release first goes through Failure, which counts the
 * call and returns the result the test set; any non-zero result is answered at once.
 * Query_Interface hands out the telemetry reader taken at construction with an added reference,
 * and the destructor gives back that construction reference.
 */
#include "StorageReader.h"

#include <cstdlib>
#include <cstring>

namespace
{
// Clears the whole field, then copies at most size - 1 characters, so the text always ends in a
// zero; a null text leaves the field empty. Example: size 8 and "workstation1" keep "worksta".
void Copy_Field(char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    if (text)
    {
        strncpy(field, text, size - 1);
    }
}

// Splits the 64-bit tick count into the record's two 32-bit halves: 0x100000005 gives dwHigh 1 and
// dwLow 5.
void Set_Time(Tz::stTime& field, uint64_t ticks)
{
    field.dwLow = static_cast<uint32_t>(ticks);
    field.dwHigh = static_cast<uint32_t>(ticks >> 32);
}
} // namespace

CFakeStorageReader::CFakeStorageReader(Tz::ITelemetryReader* telemetry)
    : m_pTelemetry(telemetry)
{
    if (m_pTelemetry)
    {
        m_pTelemetry->Add_Ref();
    }
    m_sInfo.sType = Tz::GUID_STREAM_TELEMETRY;
}

CFakeStorageReader::~CFakeStorageReader()
{
    if (m_pTelemetry)
    {
        m_pTelemetry->Release();
    }
}

void CFakeStorageReader::Describe(const char* host, const char* process, uint32_t pid, uint64_t process_start,
                                  const char* stream, uint64_t stream_start, int32_t utc_offset)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    Copy_Field(m_sInfo.pNode, sizeof(m_sInfo.pNode), host);
    Copy_Field(m_sInfo.pProcessName, sizeof(m_sInfo.pProcessName), process);
    Copy_Field(m_sInfo.pStreamName, sizeof(m_sInfo.pStreamName), stream);
    m_sInfo.dwProcessId = pid;
    Set_Time(m_sInfo.sProcessTime, process_start);
    Set_Time(m_sInfo.sStreamTime, stream_start);
    m_sInfo.iTimeZone = utc_offset;
}

void CFakeStorageReader::Set_Info(const Tz::stStreamInfo& info)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_sInfo = info;
}

void CFakeStorageReader::Set_Path(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_sPath = path;
}

void CFakeStorageReader::Set_Failure(eMethod method, int32_t result)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_aFailures[method] = result;
}

int32_t CFakeStorageReader::Failure(eMethod method)
{
    // The call is counted even when the method then fails.
    m_aCalls[method]++;
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_aFailures[method];
}

int32_t CFakeStorageReader::Query_Interface(Tz::eInterface id, void*& out)
{
    if (const int32_t failure = Failure(eQuery_Interface))
    {
        return failure;
    }
    if (id != Tz::eTelemetryReader || !m_pTelemetry)
    {
        return Tz::eUnknownInterface;
    }
    // The caller gets its own reference; the one taken in the constructor stays the reader's.
    m_pTelemetry->Add_Ref();
    out = m_pTelemetry;
    return Tz::eOk;
}

int32_t CFakeStorageReader::Add_Ref()
{
    m_aCalls[eAdd_Ref]++;
    return ++m_iReferences;
}

int32_t CFakeStorageReader::Release()
{
    m_aCalls[eRelease]++;
    return --m_iReferences;
}

int32_t CFakeStorageReader::Get_Info(Tz::stStreamInfo* info)
{
    if (const int32_t failure = Failure(eGet_Info))
    {
        return failure;
    }
    if (!info)
    {
        return Tz::eBadArgument;
    }
    std::lock_guard<std::mutex> guard(m_cMutex);
    *info = m_sInfo;
    return Tz::eOk;
}

int32_t CFakeStorageReader::Get_Path(const char** path)
{
    if (const int32_t failure = Failure(eGet_Path))
    {
        return failure;
    }
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (!path || m_sPath.empty())
    {
        return Tz::eBadArgument;
    }
    *path = strdup(m_sPath.c_str());
    return Tz::eOk;
}

int32_t CFakeStorageReader::Get_Size(uint64_t* size)
{
    if (const int32_t failure = Failure(eGet_Size))
    {
        return failure;
    }
    // The size reported is always zero.
    if (size)
    {
        *size = 0;
    }
    return Tz::eOk;
}

int32_t CFakeStorageReader::Get_Description(Tz::stStorageDescription* description)
{
    if (const int32_t failure = Failure(eGet_Description))
    {
        return failure;
    }
    // An absent or zero-size buffer is not an error: nothing is written and the call still
    // succeeds. snprintf cuts a longer description to qwTextSize - 1 characters and ends it with a
    // zero.
    if (description && description->pText && description->qwTextSize)
    {
        snprintf(description->pText, static_cast<size_t>(description->qwTextSize), "%s", m_sDescription.c_str());
        description->dwLevel = m_dwLevel;
    }
    return Tz::eOk;
}

int32_t CFakeStorageReader::Delete()
{
    // Deletes nothing; only counts the call and answers any injected result, eOk by default.
    return Failure(eDelete);
}

// In-memory storage for provider tests.
#include "MemoryWriter.h"

#include <cstdio>
#include <cstring>
#include <thread>

// Keeps each written record in memory under a mutex; Write waits on a condition variable while the
// gate is closed, and Set_Gate wakes every waiter. The writer is also its own reader, is
// reference-counted, and deletes itself at zero.
CMemoryWriter::CMemoryWriter(const Tz::stStreamInfo& info) : m_info(info)
{
}

int32_t CMemoryWriter::Write(const void* record, uint32_t size)
{
    // The pace sleep comes before the lock, so a slow write does not hold up Records, Count or
    // Set_Gate.
    if (const int64_t pace = m_paceUs.load())
    {
        std::this_thread::sleep_for(std::chrono::microseconds(pace));
    }
    std::unique_lock<std::mutex> guard(m_mutex);
    // Counted once per write that arrives at a closed gate, however long it then waits.
    if (!m_gateOpen)
    {
        m_gateWaits++;
    }
    m_gateChanged.wait(guard, [&] { return m_gateOpen; });
    // Checked after the gate opens, so a write held at the gate past Finish is refused rather than
    // kept.
    if (m_finished)
    {
        return Tz::eNotReady;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    m_records.emplace_back(bytes, bytes + size);
    return Tz::eOk;
}

int32_t CMemoryWriter::Add_Lost(uint64_t records)
{
    m_lost += records;
    return Tz::eOk;
}

int32_t CMemoryWriter::Finish()
{
    m_finished = true;
    return Tz::eOk;
}

int32_t CMemoryWriter::Get_Reader(Tz::IStorageReader** reader)
{
    if (!reader)
    {
        return Tz::eBadArgument;
    }
    // The reader is this object, so a reference is added for the caller to release.
    Add_Ref();
    *reader = this;
    return Tz::eOk;
}

int32_t CMemoryWriter::Add_Ref()
{
    return ++m_count;
}

int32_t CMemoryWriter::Release()
{
    // The destructor is private, so reaching zero here is the only way the writer is freed.
    int32_t count = --m_count;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

int32_t CMemoryWriter::Query_Interface(Tz::eInterface, void*& out)
{
    out = nullptr;
    return Tz::eUnknownInterface;
}

int32_t CMemoryWriter::Get_Info(Tz::stStreamInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    *info = m_info;
    return Tz::eOk;
}

int32_t CMemoryWriter::Get_Path(const char** path)
{
    if (!path)
    {
        return Tz::eBadArgument;
    }
    *path = strdup("memory");
    return Tz::eOk;
}

int32_t CMemoryWriter::Get_Size(uint64_t* size)
{
    if (!size)
    {
        return Tz::eBadArgument;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    *size = 0;
    // Sums the bytes of all records: records of 4, 4 and 8 bytes give 16.
    for (const auto& record : m_records)
    {
        *size += record.size();
    }
    return Tz::eOk;
}

int32_t CMemoryWriter::Get_Description(Tz::stStorageDescription* description)
{
    if (!description || !description->pText)
    {
        return Tz::eBadArgument;
    }
    std::snprintf(description->pText, description->qwTextSize, "lost %llu",
                  static_cast<unsigned long long>(m_lost.load()));
    return Tz::eOk;
}

int32_t CMemoryWriter::Delete()
{
    return Tz::eNotDone;
}

void CMemoryWriter::Set_Gate(bool open)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_gateOpen = open;
    }
    // Notified after the lock is dropped, so woken writers need not wait for the mutex.
    m_gateChanged.notify_all();
}

std::vector<std::vector<uint8_t>> CMemoryWriter::Records()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records;
}

size_t CMemoryWriter::Count()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records.size();
}

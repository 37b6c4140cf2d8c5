// An in-memory storage for provider tests: a Zelmar::IStreamWriter that keeps every record it is given, with a
// minimal reader for Register_New_Stream. A gate can hold writes back, as a slow storage would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Plugins/Common/StreamWriter.h"

class CMemoryWriter final : public Zelmar::IStreamWriter, public virtual Tz::IStorageReader
{
public:
    explicit CMemoryWriter(const Tz::stStreamInfo& info);

    int32_t Write(const void* record, uint32_t size) override;
    int32_t Add_Lost(uint64_t records) override;
    int32_t Add_Transport_Loss(uint64_t socketDrops, uint64_t evictions) override
    {
        m_socketDrops += socketDrops;
        m_evictions += evictions;
        return Tz::eOk;
    }
    int32_t Add_Unarrived(uint64_t records) override
    {
        m_unarrived += records;
        return Tz::eOk;
    }
    int32_t Note_No_Bye() override
    {
        m_noBye = true;
        return Tz::eOk;
    }
    int32_t Note_Start(uint32_t start) override
    {
        m_start = start;
        return Tz::eOk;
    }
    int32_t Add_Refused_Values(uint64_t values) override
    {
        m_refusedValues += values;
        return Tz::eOk;
    }
    // Every record is kept as it is written.
    int32_t Write_Out() override
    {
        m_writeOuts++;
        return Tz::eOk;
    }
    int32_t Finish() override;
    int32_t Get_Reader(Tz::IStorageReader** reader) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Get_Info(Tz::stStreamInfo* info) override;
    int32_t Get_Path(const char** path) override;
    int32_t Get_Size(uint64_t* size) override;
    int32_t Get_Description(Tz::stStorageDescription* description) override;
    int32_t Delete() override;

    // Writes wait while the gate is closed.
    void Set_Gate(bool open);
    // Each write takes this long, as on a slow disk (0: none).
    void Set_Pace(std::chrono::microseconds perRecord) { m_paceUs = perRecord.count(); }
    // Records that came while the gate was closed (each waited there for it to open).
    uint64_t Gate_Waits() const { return m_gateWaits; }

    std::vector<std::vector<uint8_t>> Records();
    size_t Count();
    uint64_t Lost() const { return m_lost; }
    uint64_t Socket_Drops() const { return m_socketDrops; }
    uint64_t Evictions() const { return m_evictions; }
    uint64_t Unarrived() const { return m_unarrived; }
    uint64_t Refused_Values() const { return m_refusedValues; }
    bool No_Bye() const { return m_noBye; }
    // Zelmar::eStart as the provider told it last.
    uint32_t Start() const { return m_start; }
    uint64_t Write_Outs() const { return m_writeOuts; }
    bool Finished() const { return m_finished; }
    const Tz::stStreamInfo& Info() const { return m_info; }

private:
    ~CMemoryWriter() = default;

    std::atomic<int32_t> m_count{1};
    Tz::stStreamInfo m_info;
    std::mutex m_mutex;
    std::condition_variable m_gateChanged;
    bool m_gateOpen = true;
    std::atomic<uint64_t> m_gateWaits{0};
    std::atomic<int64_t> m_paceUs{0};
    std::vector<std::vector<uint8_t>> m_records;
    std::atomic<uint64_t> m_lost{0};
    std::atomic<uint64_t> m_socketDrops{0};
    std::atomic<uint32_t> m_start{0};
    std::atomic<uint64_t> m_unarrived{0};
    std::atomic<uint64_t> m_refusedValues{0};
    std::atomic<uint64_t> m_writeOuts{0};
    std::atomic<uint64_t> m_evictions{0};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_noBye{false};
};

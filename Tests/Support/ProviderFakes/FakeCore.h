// A core for provider tests: Create_Storage makes in-memory writers (or refuses, when told), Register_New_Stream
// keeps every (reader, live stream) pair it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeStorages.h"
#include "MemoryWriter.h"

class CFakeCore final : public Tz::ICore
{
public:
    struct sStream
    {
        CMemoryWriter* writer;      // one reference
        Tz::IStreamEx* live;        // one reference, may be null
    };

    CFakeCore() = default;
    ~CFakeCore();
    CFakeCore(const CFakeCore&) = delete;
    CFakeCore& operator=(const CFakeCore&) = delete;

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    int32_t Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage) override;
    int32_t Register_New_Stream(const void* context, Tz::IStorageReader* reader, Tz::IStreamEx* stream) override;

    void Set_Refuse(bool refuse) { m_refuse = refuse; }
    // From now on the core lists one storage plug-in, which keeps streams of this type alone; before, it lists none
    // and keeps every type.
    void Keep_Only(const GUID& type);
    uint32_t Refusals() const { return m_refusals; }
    // Gate of every writer made from now on.
    void Set_Gate(bool open);
    // The pace of every writer made from now on (CMemoryWriter::Set_Pace).
    void Set_Pace(std::chrono::microseconds perRecord);
    std::vector<sStream> Streams();
    size_t Count();
    // The stream registered with this name and type, or a null writer.
    sStream Find(const char* name, const GUID& type);
    int32_t References() const { return m_count; }
    // Lets go of every writer and stream made or registered so far, for a run that feeds one provider input after
    // input and must not keep what the earlier ones made.
    void Forget();

private:
    std::atomic<int32_t> m_count{1};
    std::atomic<bool> m_refuse{false};
    std::atomic<bool> m_keepOne{false};
    GUID m_kept{};
    std::unique_ptr<CFakeStoragePlugin> m_keeper;
    std::unique_ptr<CFakeStorageList> m_storages;
    std::atomic<uint32_t> m_refusals{0};
    std::mutex m_mutex;
    bool m_gateOpen = true;
    std::chrono::microseconds m_pace{0};
    std::vector<CMemoryWriter*> m_made;
    std::vector<sStream> m_streams;
};

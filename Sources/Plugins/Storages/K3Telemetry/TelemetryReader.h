// What readers of a telemetry stream get: the stream reader (Tz::IStorageReader), one telemetry reader per
// request (Tz::ITelemetryReader, each telling its asker about every counter once), and the writer a provider
// feeds.
#pragma once

#include "TelemetryStream.h"

#include "Plugins/Common/StreamWriter.h"

#include <atomic>
#include <memory>

class CTelemetryView final : public Tz::ITelemetryReader
{
public:
    explicit CTelemetryView(std::shared_ptr<CTelemetryStream> stream);

    int32_t Get_Info(Tz::stTelemetryInfo* info) override;
    int32_t Get_Next_Counter(uint16_t* id) override;
    uint32_t Get_New_Counters_Count() override;
    int32_t Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags) override;
    int32_t Get_Nearest_Index(uint64_t time, uint64_t* index) override;
    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

private:
    ~CTelemetryView() = default;

    std::atomic<int32_t> m_iRefs{1};
    std::shared_ptr<CTelemetryStream> m_pStream;
    std::atomic<uint32_t> m_dwDelivered{0};   // counters already handed out, in arrival order
};

class CTelemetryStorageReader final : public Tz::IStorageReader
{
public:
    explicit CTelemetryStorageReader(std::shared_ptr<CTelemetryStream> stream);

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Get_Info(Tz::stStreamInfo* info) override;
    int32_t Get_Path(const char** path) override;
    int32_t Get_Size(uint64_t* size) override;
    int32_t Get_Description(Tz::stStorageDescription* description) override;
    int32_t Delete() override;

private:
    ~CTelemetryStorageReader() = default;

    std::atomic<int32_t> m_iRefs{1};
    std::shared_ptr<CTelemetryStream> m_pStream;
};

class CTelemetryWriter final : public Zelmar::IStreamWriter
{
public:
    explicit CTelemetryWriter(std::shared_ptr<CTelemetryStream> stream);

    int32_t Write(const void* record, uint32_t size) override;
    int32_t Add_Lost(uint64_t records) override;
    int32_t Finish() override;
    int32_t Get_Reader(Tz::IStorageReader** reader) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

private:
    ~CTelemetryWriter() = default;

    std::atomic<int32_t> m_iRefs{1};
    std::shared_ptr<CTelemetryStream> m_pStream;
};

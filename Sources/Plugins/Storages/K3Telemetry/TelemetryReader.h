// What readers of a telemetry stream get: the stream reader (Tz::IStorageReader), one telemetry reader per
// request (Tz::ITelemetryReader, each telling its asker about every counter once), and the writer a provider
// feeds.
#pragma once

#include "TelemetryStream.h"

#include "StreamStorage.h"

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

// Hands out the telemetry reader: one per request.
struct sTelemetryViews
{
    static int32_t Query(const std::shared_ptr<CTelemetryStream>& stream, Tz::eInterface id, void*& out);
};

using CTelemetryStorageReader = CStreamStorageReader<CTelemetryStream, sTelemetryViews>;
using CTelemetryWriter = CStreamWriter<CTelemetryStream, sTelemetryViews>;

// Telemetry readers and the writer.
#include "TelemetryReader.h"


CTelemetryView::CTelemetryView(std::shared_ptr<CTelemetryStream> stream)
    : m_pStream(std::move(stream))
{
}

int32_t CTelemetryView::Get_Info(Tz::stTelemetryInfo* info)
{
    if (!info)
    {
        return Tz::eBadArgument;
    }
    const uint32_t counters = m_pStream->Counters_Count();
    // wCounters holds 16 bits, so a larger count is reported as 0xFFFF: 70000 counters give 65535.
    info->wCounters = static_cast<uint16_t>(counters > 0xFFFF ? 0xFFFF : counters);
    info->qwDuration = m_pStream->Duration();
    info->qwSamples = m_pStream->Count();
    return Tz::eOk;
}

int32_t CTelemetryView::Get_Next_Counter(uint16_t* id)
{
    if (!id)
    {
        return Tz::eBadArgument;
    }
    // Claim a position first, so that two threads never deliver the same counter.
    uint32_t position = m_dwDelivered.load();
    do
    {
        // Checked again on every retry, since a failed compare_exchange_weak reloads position;
        // once every known counter was handed out the answer is eBadArgument, and counters
        // described later come out on later calls.
        if (position >= m_pStream->Counters_Count())
        {
            return Tz::eBadArgument;
        }
    } while (!m_dwDelivered.compare_exchange_weak(position, position + 1));
    return m_pStream->Counter_At(position, *id) ? Tz::eOk : Tz::eBadArgument;
}

uint32_t CTelemetryView::Get_New_Counters_Count()
{
    const uint32_t known = m_pStream->Counters_Count();
    const uint32_t delivered = m_dwDelivered.load();
    // 0 rather than a wrapped unsigned difference when delivered is not below known.
    return known > delivered ? known - delivered : 0;
}

int32_t CTelemetryView::Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags)
{
    // Bit 1 of flags fills the range, alarms and name, bit 2 the lowest, highest, average and
    // sample count.
    return m_pStream->Get_Counter(id, counter, flags);
}

int32_t CTelemetryView::Get_Nearest_Index(uint64_t time, uint64_t* index)
{
    return m_pStream->Get_Nearest_Index(time, index);
}

int32_t CTelemetryView::Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity,
                                    uint32_t* count)
{
    return m_pStream->Get_Samples(first, samples, capacity, count);
}

// The count starts at 1 for the creator; Release deletes the view at 0, which drops its share of
// the stream.
int32_t CTelemetryView::Add_Ref()
{
    return m_iRefs.fetch_add(1) + 1;
}

int32_t CTelemetryView::Release()
{
    const int32_t count = m_iRefs.fetch_sub(1) - 1;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------

int32_t sTelemetryViews::Query(const std::shared_ptr<CTelemetryStream>& stream, Tz::eInterface id, void*& out)
{
    // Each request gets a new view with its own delivered position at 0 and one reference owned by
    // the asker; any other id is eUnknownInterface.
    if (id != Tz::eTelemetryReader)
    {
        return Tz::eUnknownInterface;
    }
    out = static_cast<Tz::ITelemetryReader*>(new CTelemetryView(stream));
    return Tz::eOk;
}

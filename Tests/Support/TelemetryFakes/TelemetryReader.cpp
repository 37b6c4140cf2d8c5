/*
 * The in-memory telemetry reader's methods: counters live in an id-ordered map, samples in a
 * vector, and every setter and interface method holds one mutex, so the test can reshape the
 * stream while the viewer reads. Counters reach the viewer in two steps: Describe_Counter stores
 * them, Release_Counters queues ids not yet announced, and Get_New_Counters_Count and
 * Get_Next_Counter drain that queue. Samples reach it through a visibility limit: Stored_Count and
 * Sample_At give the stored samples, Visible_Locked caps them by Set_Visible or Grow, and
 * Get_Info, Get_Nearest_Index and Get_Samples see only the visible ones.
 */
#include "TelemetryReader.h"

#include <algorithm>
#include <cstring>

void CFakeTelemetryReader::Describe_Counter(uint16_t id, const sCounter& counter)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cCounters[id] = counter;
}

void CFakeTelemetryReader::Release_Counters(uint32_t count)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    for (auto& entry : m_cCounters)
    {
        // With ids 3, 5 and 9 described and none announced, count 2 queues 3 and 5; a later call
        // queues 9 alone. Describing an announced id again does not queue it again.
        if (count == 0)
        {
            break;
        }
        if (!m_cAnnounced[entry.first])
        {
            m_cAnnounced[entry.first] = true;
            m_cWaiting.push_back(entry.first);
            count--;
        }
    }
}

void CFakeTelemetryReader::Add_Sample(uint64_t time, double value, uint16_t id)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    Tz::stTelemetrySample sample{};
    sample.qwTime = time;
    sample.dbValue = value;
    sample.wID = id;
    m_cSamples.push_back(sample);
}

void CFakeTelemetryReader::Set_Visible(uint64_t count)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_qwVisible = count;
}

void CFakeTelemetryReader::Grow(uint64_t count)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    // Grow starts from the capped visible count, so a limit still at ALL is not added to. With 10
    // samples stored and 4 visible, Grow(3) shows 7 and Grow(100) stops at 10.
    const uint64_t visible = Visible_Locked();
    m_qwVisible = std::min(Stored_Count(), visible + count);
}

void CFakeTelemetryReader::Set_Duration(uint64_t duration)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_qwDuration = duration;
    m_bDuration = true;
}

void CFakeTelemetryReader::Clear_Duration()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bDuration = false;
}

void CFakeTelemetryReader::Set_Failure(eMethod method, int32_t result)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_aFailures[method] = result;
}

void CFakeTelemetryReader::Fail_Statistics(bool fail)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bFail_Statistics = fail;
}

void CFakeTelemetryReader::Record_Reads(bool on)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bRecord = on;
    // Switching recording on or off always empties the list of reads.
    m_cReads.clear();
}

std::vector<uint64_t> CFakeTelemetryReader::Reads()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_cReads;
}

uint64_t CFakeTelemetryReader::Stored_Count()
{
    return m_cSamples.size();
}

void CFakeTelemetryReader::Sample_At(uint64_t index, Tz::stTelemetrySample& sample)
{
    sample = m_cSamples[index];
}

uint64_t CFakeTelemetryReader::Visible_Locked()
{
    // The cap is taken at each call, so samples added later become visible up to the limit:
    // Set_Visible(5) with 3 stored shows 3, and adding 4 more shows 5.
    return std::min(Stored_Count(), m_qwVisible);
}

int32_t CFakeTelemetryReader::Failure(eMethod method)
{
    // Counts the call; every caller already holds m_cMutex, so the failure table is read under the
    // lock.
    m_aCalls[method]++;
    return m_aFailures[method];
}

int32_t CFakeTelemetryReader::Get_Info(Tz::stTelemetryInfo* info)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (const int32_t failure = Failure(eGet_Info))
    {
        return failure;
    }
    if (!info)
    {
        return Tz::eBadArgument;
    }
    const uint64_t visible = Visible_Locked();
    // Counts described counters, announced or not, capped at 0xFFFF for the 16-bit field.
    info->wCounters = static_cast<uint16_t>(std::min<size_t>(m_cCounters.size(), 0xFFFF));
    info->qwSamples = visible;
    // An explicit duration wins; otherwise it is the time of the last visible sample, or 0 when
    // none is visible.
    if (m_bDuration)
    {
        info->qwDuration = m_qwDuration;
    }
    else if (visible)
    {
        Tz::stTelemetrySample last{};
        Sample_At(visible - 1, last);
        info->qwDuration = last.qwTime;
    }
    else
    {
        info->qwDuration = 0;
    }
    return Tz::eOk;
}

int32_t CFakeTelemetryReader::Get_Next_Counter(uint16_t* id)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (const int32_t failure = Failure(eGet_Next_Counter))
    {
        return failure;
    }
    // An empty queue is answered with eBadArgument, as a null id is.
    if (!id || m_cWaiting.empty())
    {
        return Tz::eBadArgument;
    }
    *id = m_cWaiting.front();
    m_cWaiting.pop_front();
    return Tz::eOk;
}

uint32_t CFakeTelemetryReader::Get_New_Counters_Count()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    // This method has no result code, so an injected failure shows as zero new counters.
    if (Failure(eGet_New_Counters_Count))
    {
        return 0;
    }
    return static_cast<uint32_t>(m_cWaiting.size());
}

int32_t CFakeTelemetryReader::Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (const int32_t failure = Failure(eGet_Counter))
    {
        return failure;
    }
    // Flag 1 asks for the description, flag 2 for the statistics; with Fail_Statistics on, any
    // request including flag 2 fails before anything is written, even for an unknown id.
    if ((flags & 2) && m_bFail_Statistics)
    {
        return Tz::eFailure;
    }
    // An undescribed id answers eBadArgument; whether it was released does not matter here.
    auto found = m_cCounters.find(id);
    if (!counter || found == m_cCounters.end())
    {
        return Tz::eBadArgument;
    }
    const sCounter& source = found->second;
    if (flags & 1)
    {
        counter->dbRangeMin = source.rangeMin;
        counter->dbAlarmMin = source.alarmMin;
        counter->dbRangeMax = source.rangeMax;
        counter->dbAlarmMax = source.alarmMax;
        // The name lives as long as the description: the map never moves its entries.
        counter->pName = const_cast<char*>(source.name.c_str());
    }
    if (flags & 2)
    {
        counter->dbMin = source.min;
        counter->dbMax = source.max;
        counter->dbAvg = source.average;
        counter->qwSamples = source.samples;
    }
    return Tz::eOk;
}

int32_t CFakeTelemetryReader::Get_Nearest_Index(uint64_t time, uint64_t* index)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (const int32_t failure = Failure(eGet_Nearest_Index))
    {
        return failure;
    }
    if (!index)
    {
        return Tz::eBadArgument;
    }
    // The first sample at or after the time; the count when every sample is earlier.
    uint64_t low = 0;
    // Binary search over the visible samples only. Example: times 10, 20, 20, 30 and time 20 give
    // index 1; time 35 gives 4.
    uint64_t high = Visible_Locked();
    while (low < high)
    {
        const uint64_t middle = low + (high - low) / 2;
        Tz::stTelemetrySample sample{};
        Sample_At(middle, sample);
        if (sample.qwTime < time)
        {
            low = middle + 1;
        }
        else
        {
            high = middle;
        }
    }
    *index = low;
    return Tz::eOk;
}

int32_t CFakeTelemetryReader::Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity,
                                          uint32_t* count)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    if (const int32_t failure = Failure(eGet_Samples))
    {
        return failure;
    }
    if (!samples || !count)
    {
        return Tz::eBadArgument;
    }
    // The first index is recorded even when the read then returns nothing.
    if (m_bRecord)
    {
        m_cReads.push_back(first);
    }
    const uint64_t visible = Visible_Locked();
    uint32_t       read = 0;
    // Reads stop at capacity or at the visible end; a first at or past the end gives count 0 and
    // still eOk. Example: 10 visible, first 8, capacity 5 gives samples 8 and 9.
    while (read < capacity && first < visible && first + read < visible)
    {
        Sample_At(first + read, samples[read]);
        read++;
    }
    *count = read;
    return Tz::eOk;
}

int32_t CFakeTelemetryReader::Add_Ref()
{
    m_aCalls[eAdd_Ref]++;
    return ++m_iReferences;
}

int32_t CFakeTelemetryReader::Release()
{
    m_aCalls[eRelease]++;
    // Never deletes: the count may reach zero while the test still uses the object.
    return --m_iReferences;
}

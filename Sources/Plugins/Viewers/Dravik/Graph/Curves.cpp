/*
 * Holds each counter's store in a list indexed by counter id, creating stores on demand from the
 * reader's description, and turns accumulated points into states and axis percentages through
 * Derive. All point arrays share one capacity, which Reserve grows for every store together. The
 * processor copies points in and sets how many are in use, while readers take them by id and
 * position. The object counts its references and deletes itself on the last Release.
 */
#include "Curves.h"

#include <cmath>
#include <cstring>
#include <new>

namespace
{
// A percentage of the axis; no NaN leaves the store (a zero or NaN range gives 0), infinities clamp.
double Percent(double value, double min, double range)
{
    // With min 0 and range 50, a value of 20 gives 40. A zero range gives NaN for a value at min,
    // so 0, and an infinity otherwise, so 100 or 0.
    const double percent = (value - min) * 100.0 / range;
    if (std::isnan(percent))
    {
        return 0.0;
    }
    if (percent > 100.0)
    {
        return 100.0;
    }
    if (percent < 0.0)
    {
        return 0.0;
    }
    return percent;
}

ICurves::sValue* New_Points(uint32_t count)
{
    auto* points = new (std::nothrow) ICurves::sValue[count];
    if (points)
    {
        // Zeroed entries read as state 0, with no samples, until the processor fills them.
        memset(static_cast<void*>(points), 0, sizeof(ICurves::sValue) * count);
    }
    return points;
}
} // namespace

CCurves::CCurves()
    : m_cCounters(128)
{
}

CCurves::~CCurves()
{
    if (m_pReader)
    {
        m_pReader->Release();
        m_pReader = nullptr;
    }
    m_cCounters.Clear(1);
}

int32_t CCurves::Add_Ref()
{
    return ++m_iReferences;
}

int32_t CCurves::Release()
{
    const int32_t count = --m_iReferences;
    // The destructor is protected, so this is the only way the store is freed; it starts with one
    // reference.
    if (count <= 0)
    {
        delete this;
    }
    return count;
}

void CCurves::Set_Reader(Tz::ITelemetryReader* reader)
{
    if (reader)
    {
        // The new reader is referenced before the old one is released, so passing the reader
        // already held keeps it alive.
        reader->Add_Ref();
    }
    if (m_pReader)
    {
        m_pReader->Release();
    }
    m_pReader = reader;
}

CCurves::sCounter* CCurves::Find(uint32_t id)
{
    // Counter ids are list positions; an id past the list or at a padded null slot gives null.
    auto* cell = m_cCounters.Get_ByIndex(id);
    return cell ? cell->element : nullptr;
}

void CCurves::Get_Count(uint32_t* counters, uint32_t* points)
{
    if (counters)
    {
        *counters = m_cCounters.Get_Count();
    }
    if (points)
    {
        *points = m_uPoints;
    }
}

void CCurves::Set_Min(uint32_t id, double value)
{
    if (sCounter* counter = Get_Counter(id))
    {
        counter->min = value;
        // Goes through Get_Counter, so setting a limit may create the store. Only the range is
        // refreshed here; the percentages of existing points change only after Recalculate.
        counter->range = counter->max - value;
    }
}

void CCurves::Set_Max(uint32_t id, double value)
{
    if (sCounter* counter = Get_Counter(id))
    {
        counter->max = value;
        counter->range = value - counter->min;
    }
}

void CCurves::Set_Alarm_Min(uint32_t id, double value)
{
    if (sCounter* counter = Get_Counter(id))
    {
        counter->alarmMin = value;
    }
}

void CCurves::Set_Alarm_Max(uint32_t id, double value)
{
    if (sCounter* counter = Get_Counter(id))
    {
        counter->alarmMax = value;
    }
}

void CCurves::Derive(const sCounter& counter, sValue& value)
{
    // Strict comparisons: a value equal to a limit is no alarm.
    if (value.max > counter.alarmMax || value.min < counter.alarmMin)
    {
        value.state = 2;
    }
    else
    {
        value.state = value.count ? 1 : 0;
    }
    value.firstPercent = Percent(value.first, counter.min, counter.range);
    value.minPercent = Percent(value.min, counter.min, counter.range);
    value.averagePercent = Percent(value.average, counter.min, counter.range);
    value.maxPercent = Percent(value.max, counter.min, counter.range);
    value.lastPercent = Percent(value.last, counter.min, counter.range);
}

void CCurves::Recalculate()
{
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next)
    {
        sCounter* counter = cell->element;
        if (!counter)
        {
            continue;
        }
        for (uint32_t i = 0; i < m_uPoints; i++)
        {
            if (counter->points[i].state != 0)
            {
                Derive(*counter, counter->points[i]);
            }
        }
    }
}

ICurves::sValue* CCurves::Get_Value(uint32_t id, uint32_t point)
{
    // Positions are checked against the points in use, not the capacity, so entries past the
    // current window are not returned.
    if (point >= m_uPoints)
    {
        return nullptr;
    }
    sCounter* counter = Find(id);
    return counter ? &counter->points[point] : nullptr;
}

int CCurves::Get_Stat(uint32_t id, sStat& stat)
{
    sCounter* counter = Find(id);
    if (!counter)
    {
        return 0;
    }
    stat.min = counter->windowMin;
    stat.average = counter->windowAverage;
    stat.max = counter->windowMax;
    return 1;
}

int CCurves::Add_Counter(uint32_t id, const Tz::stTelemetryCounter* description)
{
    if (!description)
    {
        return 0;
    }
    // Pads the list with null slots up to id, so ids need not arrive in order. Slots padded before
    // a failed append stay in the list.
    while (m_cCounters.Get_Count() <= id)
    {
        if (!m_cCounters.Append(nullptr))
        {
            return 0;
        }
    }
    auto* cell = m_cCounters.Get_ByIndex(id);
    if (!cell)
    {
        return 0;
    }
    if (cell->element)
    {
        return 1;
    }
    auto* counter = new (std::nothrow) sCounter{};
    if (!counter)
    {
        return 0;
    }
    // Each new store gets the current capacity, which keeps every array the same size. An existing
    // store is kept as it is, with its limits unchanged.
    counter->points = New_Points(m_uCapacity);
    if (!counter->points)
    {
        delete counter;
        return 0;
    }
    counter->min = description->dbRangeMin;
    counter->alarmMin = description->dbAlarmMin;
    counter->max = description->dbRangeMax;
    counter->alarmMax = description->dbAlarmMax;
    counter->range = counter->max - counter->min;
    cell->element = counter;
    return 1;
}

CCurves::sCounter* CCurves::Get_Counter(uint32_t id)
{
    if (sCounter* counter = Find(id))
    {
        return counter;
    }
    if (!m_pReader)
    {
        return nullptr;
    }
    // A counter the reader cannot describe still gets a store, with zero limits until its item sets them.
    Tz::stTelemetryCounter description;
    memset(&description, 0, sizeof(description));
    // The reader's result is ignored, so a failed lookup leaves the zeroed description. The id is
    // cut to 16 bits here.
    m_pReader->Get_Counter(static_cast<uint16_t>(id), &description, 1);
    Add_Counter(id, &description);
    return Find(id);
}

int CCurves::Reserve(uint32_t points)
{
    if (points <= m_uCapacity)
    {
        return 1;
    }
    // All arrays are replaced together or none is: every store keeps exactly `capacity` entries.
    const uint32_t stores = m_cCounters.Get_Count();
    // Holds one new array per list position, with at least one entry even for an empty list; null
    // slots keep a null entry.
    auto**         fresh = new (std::nothrow) sValue*[stores ? stores : 1]();
    if (!fresh)
    {
        return 0;
    }
    uint32_t i = 0;
    bool     ok = true;
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next, i++)
    {
        if (cell->element && !(fresh[i] = New_Points(points)))
        {
            ok = false;
            break;
        }
    }
    i = 0;
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next, i++)
    {
        if (ok && cell->element)
        {
            // The old points are not copied. The new arrays start zeroed, and the processor
            // rewrites the points in use right after growing them.
            delete[] cell->element->points;
            cell->element->points = fresh[i];
        }
        else if (!ok)
        {
            delete[] fresh[i];
        }
    }
    delete[] fresh;
    if (ok)
    {
        m_uCapacity = points;
    }
    return ok ? 1 : 0;
}

// The point store: for every counter of the stream the display points of the current time window, the value-axis
// and alarm limits and three window statistics. The sample processor fills it; the render thread and the counter
// items read it. Every operation except Add_Ref and Release must run between Lock and Unlock.
#pragma once

#include "Interfaces/TzPlugin.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"

#include <atomic>
#include <cstdint>

class ICurves
{
public:
    // Window statistics of one counter.
    struct sStat
    {
        double min;
        double average;
        double max;
    };

    // One display point. The first six fields match the processor's accumulated point, field by field.
    struct sValue
    {
        double   first;
        double   min;
        double   average;
        double   max;
        double   last;
        uint32_t count;
        uint32_t state;    // 0 no samples, 1 inside the alarm limits, 2 crosses an alarm limit
        double   firstPercent;
        double   minPercent;
        double   averagePercent;
        double   maxPercent;
        double   lastPercent;
    };

    virtual void           Lock() = 0;
    virtual void           Unlock() = 0;
    virtual void           Get_Count(uint32_t* counters, uint32_t* points) = 0;
    virtual void           Set_Min(uint32_t id, double value) = 0;
    virtual void           Set_Alarm_Min(uint32_t id, double value) = 0;
    virtual void           Set_Max(uint32_t id, double value) = 0;
    virtual void           Set_Alarm_Max(uint32_t id, double value) = 0;
    virtual void           Recalculate() = 0;
    virtual sValue*        Get_Value(uint32_t id, uint32_t point) = 0;
    virtual int            Get_Stat(uint32_t id, sStat& stat) = 0;
    virtual int32_t        Add_Ref() = 0;
    virtual int32_t        Release() = 0;
    virtual ~ICurves() = default;
};

class CCurves : public ICurves
{
public:
    struct sCounter
    {
        double  min;
        double  max;
        double  range;
        double  alarmMin;
        double  alarmMax;
        double  windowMin;
        double  windowAverage;
        double  windowMax;
        sValue* points;

        ~sCounter() { delete[] points; }
    };

    CCurves();

    void    Lock() override { m_cLock.Lock(); }
    void    Unlock() override { m_cLock.Unlock(); }
    void    Get_Count(uint32_t* counters, uint32_t* points) override;
    void    Set_Min(uint32_t id, double value) override;
    void    Set_Alarm_Min(uint32_t id, double value) override;
    void    Set_Max(uint32_t id, double value) override;
    void    Set_Alarm_Max(uint32_t id, double value) override;
    void    Recalculate() override;
    sValue* Get_Value(uint32_t id, uint32_t point) override;
    int     Get_Stat(uint32_t id, sStat& stat) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

    // Makes the store of id from a description unless it has one; FALSE for a null description or no memory.
    int       Add_Counter(uint32_t id, const Tz::stTelemetryCounter* counter);
    // The store of id, made from the reader's description when missing; null without reader or memory.
    sCounter* Get_Counter(uint32_t id);

    // The processor's side, under the lock: the reader that describes missing counters (one reference held),
    // the points in use, and the point arrays grown to hold at least `points` entries (FALSE: no memory, nothing
    // changed).
    void     Set_Reader(Tz::ITelemetryReader* reader);
    void     Set_Points_In_Use(uint32_t points) { m_uPoints = points < m_uCapacity ? points : m_uCapacity; }
    uint32_t Get_Points_In_Use() const { return m_uPoints; }
    uint32_t Get_Capacity() const { return m_uCapacity; }
    int      Reserve(uint32_t points);

    // State and percentages of one point from its first six fields and the limits of its store.
    static void Derive(const sCounter& counter, sValue& value);

protected:
    ~CCurves() override;

private:
    sCounter* Find(uint32_t id);

    std::atomic<int32_t>   m_iReferences{1};
    CBList<sCounter*>      m_cCounters;
    uint32_t               m_uPoints = 0;
    uint32_t               m_uCapacity = 256;
    Tz::ITelemetryReader*  m_pReader = nullptr;
    CLock                  m_cLock;
};

// An in-memory telemetry reader for the viewer's tests: counters are described up front and announced when the test
// releases them, samples become visible as the test lets the stream grow, every operation can be made to fail and
// is counted. All operations may be called from any number of threads at once, as the viewer's threads do.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CFakeTelemetryReader : public Tz::ITelemetryReader
{
public:
    enum eMethod : uint32_t
    {
        eGet_Info,
        eGet_Next_Counter,
        eGet_New_Counters_Count,
        eGet_Counter,
        eGet_Nearest_Index,
        eGet_Samples,
        eAdd_Ref,
        eRelease,
        eMethods
    };

    struct sCounter
    {
        std::string name;
        double      rangeMin = 0;
        double      alarmMin = 0;
        double      rangeMax = 0;
        double      alarmMax = 0;
        // Statistics over the whole stream, given only when asked with flags 3.
        double   min = 0;
        double   max = 0;
        double   average = 0;
        uint64_t samples = 0;
    };

    static constexpr uint64_t ALL = ~0ull;

    CFakeTelemetryReader() = default;
    virtual ~CFakeTelemetryReader() = default;
    CFakeTelemetryReader(const CFakeTelemetryReader&) = delete;
    CFakeTelemetryReader& operator=(const CFakeTelemetryReader&) = delete;

    // Describes (or describes again) a counter; it is announced through Get_Next_Counter only once released.
    void Describe_Counter(uint16_t id, const sCounter& counter);
    // Announces up to count described counters not announced yet, in id order.
    void Release_Counters(uint32_t count = ~0u);

    // Samples in stream order (times must not decrease).
    void Add_Sample(uint64_t time, double value, uint16_t id);
    // How many samples the stream has received so far; ALL (the default) shows every sample added.
    void Set_Visible(uint64_t count);
    void Grow(uint64_t count);
    // The duration Get_Info reports; by default the time of the last visible sample.
    void Set_Duration(uint64_t duration);
    void Clear_Duration();

    // A non-zero result makes the operation fail with it (and write nothing); 0 lets it work again.
    void Set_Failure(eMethod method, int32_t result);
    // Get_Counter fails only when the statistics (flag 2) are asked for.
    void Fail_Statistics(bool fail);

    uint64_t Calls(eMethod method) const { return m_aCalls[method].load(); }
    int32_t  References() const { return m_iReferences.load(); }
    // Sample indexes handed to Get_Samples, in call order (kept only when recording is on).
    void                  Record_Reads(bool on);
    std::vector<uint64_t> Reads();

    int32_t  Get_Info(Tz::stTelemetryInfo* info) override;
    int32_t  Get_Next_Counter(uint16_t* id) override;
    uint32_t Get_New_Counters_Count() override;
    int32_t  Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags) override;
    int32_t  Get_Nearest_Index(uint64_t time, uint64_t* index) override;
    int32_t  Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override;
    // The test owns the object: the count is only kept, never ends the object's life.
    int32_t Add_Ref() override;
    int32_t Release() override;

protected:
    // Samples the stream holds (before growth limits). A subclass may compute them from their index instead.
    virtual uint64_t Stored_Count();
    virtual void     Sample_At(uint64_t index, Tz::stTelemetrySample& sample);

private:
    uint64_t Visible_Locked();
    int32_t  Failure(eMethod method);

    mutable std::mutex                   m_cMutex;
    std::map<uint16_t, sCounter>         m_cCounters;
    std::map<uint16_t, bool>             m_cAnnounced;
    std::deque<uint16_t>                 m_cWaiting;
    std::vector<Tz::stTelemetrySample>   m_cSamples;
    uint64_t                             m_qwVisible = ALL;
    uint64_t                             m_qwDuration = 0;
    bool                                 m_bDuration = false;
    bool                                 m_bFail_Statistics = false;
    bool                                 m_bRecord = false;
    std::vector<uint64_t>                m_cReads;
    int32_t                              m_aFailures[eMethods] = {};
    std::atomic<uint64_t>                m_aCalls[eMethods] = {};
    std::atomic<int32_t>                 m_iReferences{1};
};

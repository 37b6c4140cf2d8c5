// What the processor's tests share: a probe that records the processor's signals on its own thread and copies the
// point store under its lock, a known sample set, and a command round trip through the processor's trace.
#pragma once

#include "Processor.h"
#include "TelemetryReader.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <vector>

struct sPosition
{
    uint64_t start;
    uint64_t index;
    int      source;
};

// A copy of one counter's store, taken under the store's lock.
struct sSnapshot
{
    uint32_t                     inUse = 0;
    bool                         present = false;
    std::vector<ICurves::sValue> points;
    ICurves::sStat               stat{};
};

class CProcessorProbe
{
public:
    explicit CProcessorProbe(CProcessor& processor);
    // Disconnects; what the recorders share stays alive while a report may still be running on the processor thread.
    ~CProcessorProbe();

    std::vector<sPosition> Positions();
    std::vector<double>    Progress();
    uint32_t               Points_In_Use();
    sSnapshot              Read(uint16_t id);
    // Runs on the processor thread with every position report.
    void On_Position(std::function<void(const sPosition&)> handler);

private:
    struct sShared
    {
        std::mutex                            mutex;
        std::vector<sPosition>                positions;
        std::vector<double>                   progress;
        std::function<void(const sPosition&)> onPosition;
    };

    std::shared_ptr<sShared>  m_pShared;
    QMetaObject::Connection   m_cPositionLink;
    QMetaObject::Connection   m_cProgressLink;
    CCurves*                  m_pCurves;
};

// Samples every 5 ticks from 0 to `last`: counter 1 carries the time as its value, counter 2 minus the time.
// Counter 1 also gets a NaN at 12 and an infinity at 13, which must close points but never enter one.
void Fill_Known(CFakeTelemetryReader& reader, uint64_t last);

// A reader whose Get_Samples can be made to block until the test lets it go.
class CGatedReader : public CFakeTelemetryReader
{
public:
    void Close_Gate();
    void Open_Gate();
    bool Wait_Blocked(int milliseconds);

    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override;

private:
    std::mutex              m_cGate;
    std::condition_variable m_cChanged;
    bool                    m_bClosed = false;
    bool                    m_bBlocked = false;
};

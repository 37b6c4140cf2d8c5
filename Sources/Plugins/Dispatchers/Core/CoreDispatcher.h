// "Dispatcher: Core": trace streams go to the trace storage plug-in, telemetry streams to the telemetry storage
// plug-in, found among the storages by their GUIDs when the dispatcher is initialised.
#pragma once

#include <atomic>

#include "Interfaces/TzPlugin.h"

class CCoreDispatcher final : public virtual Tz::IDispatcher
{
public:
    // Takes its own reference to the core.
    explicit CCoreDispatcher(Tz::IUnknown* core);
    CCoreDispatcher(const CCoreDispatcher&) = delete;
    CCoreDispatcher& operator=(const CCoreDispatcher&) = delete;

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Initialize() override;
    Tz::IPlugin* Dispatch(const Tz::stStreamInfo& info) override;
    uint8_t GetPriority() override { return 128; }

private:
    ~CCoreDispatcher();

    std::atomic<int32_t> m_count{1};
    Tz::IUnknown* m_core = nullptr;
    // Holds the storage plug-ins that Dispatch lends out.
    Tz::IPluginsEnumerator* m_storages = nullptr;
    Tz::IPlugin* m_trace = nullptr;
    Tz::IPlugin* m_telemetry = nullptr;
};

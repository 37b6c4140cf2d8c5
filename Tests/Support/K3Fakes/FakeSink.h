// A sink that keeps nothing but a log of its calls; it joins the crash registry like every real sink but the null one.
#pragma once

#include "Client.h"
#include "EventLog.h"

#include <string>

class CFakeSink : public CClient
{
public:
    // name tags every event ("<name>:flush", "<name>:close", "<name>:sent <channel> <bytes>").
    CFakeSink(const std::string& name, CEventLog* log, const char* options = nullptr, bool crash_registry = true);
    ~CFakeSink() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    int      Close() override;

    bool Is_Crash_Registered() const { return m_uCrash_Registered == 1; }
    void Set_Connected(uint32_t connected, uint32_t resets);

private:
    struct sArguments;
    CFakeSink(const std::string& name, CEventLog* log, sArguments&& arguments, bool crash_registry);
    static std::vector<std::string> Split(const char* options);

    std::string m_sName;
    CEventLog*  m_pLog;
};

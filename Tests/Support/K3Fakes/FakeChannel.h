// A channel that registers on its client like the real ones, logs every callback it gets, and unregisters when its
// last reference goes. A destruction hook lets a test hold the channel between its last release and its unregistering.
#pragma once

#include "EventLog.h"
#include "K3Client.h"

#include <atomic>
#include <functional>
#include <string>

class CFakeChannel final : public IK3C_Channel
{
public:
    // Registers on client (taking one reference on it); Registered() tells whether a slot was given.
    CFakeChannel(IK3_Client* client, const std::string& name, CEventLog* log);

    uint32_t Get_Type() override { return eTrace; }
    int32_t  Add_Ref() override;
    int32_t  Release() override;
    void     On_Init(sK3C_Channel_Info* info) override;
    void     On_Receive(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap) override;
    void     On_Status(uint32_t channel, const sK3C_Status* status) override;
    void     On_Flush(uint32_t channel, uint32_t* flag) override;

    bool     Registered() const { return m_bRegistered; }
    uint32_t Slot() const { return m_uSlot; }
    int32_t  Count() const { return m_iRef_Count.load(); }

    // Runs at the start of destruction, before the channel unregisters.
    std::function<void()> fnOn_Destroy;
    // Runs at the end of On_Flush (a channel may end itself there, as one the server stops does).
    std::function<void()> fnOn_Flush;

private:
    ~CFakeChannel();

    std::atomic<int32_t> m_iRef_Count;
    IK3_Client*          m_pClient;
    std::string          m_sName;
    CEventLog*           m_pLog;
    uint32_t             m_uSlot;
    bool                 m_bRegistered;
};

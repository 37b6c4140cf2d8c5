/*
 * Fake K3 channel that registers with its client when built and keeps a reference to that client
 * for its whole life. Each callback (init, receive, status, flush) is logged to the shared event
 * log with the channel's name. The slot arrives only through On_Init, and the destructor uses it
 * to unregister. The optional hooks fnOn_Destroy and fnOn_Flush let a test act at those moments.
 */
#include "FakeChannel.h"

CFakeChannel::CFakeChannel(IK3_Client* client, const std::string& name, CEventLog* log)
    : m_iRef_Count(1)
    , m_pClient(client)
    , m_sName(name)
    , m_pLog(log)
    , m_uSlot(K3_CHANNELS_MAX)
    , m_bRegistered(false)
{
    m_pClient->Add_Ref();
    // The destructor unregisters only when this succeeded; until On_Init runs, the slot stays
    // K3_CHANNELS_MAX.
    m_bRegistered = m_pClient->Register_Channel(this) == K3_RESULT_OK;
}

CFakeChannel::~CFakeChannel()
{
    // The hook runs before unregistering, while the client is still held.
    if (fnOn_Destroy)
    {
        fnOn_Destroy();
    }
    if (m_bRegistered)
    {
        m_pClient->Unregister_Channel(m_uSlot);
    }
    m_pClient->Release();
}

int32_t CFakeChannel::Add_Ref()
{
    return m_iRef_Count.fetch_add(1) + 1;
}

int32_t CFakeChannel::Release()
{
    const int32_t count = m_iRef_Count.fetch_sub(1) - 1;
    // Any count at or below zero deletes, so an extra Release also destroys the object.
    if (count <= 0)
    {
        delete this;
    }
    return count;
}

void CFakeChannel::On_Init(sK3C_Channel_Info* info)
{
    // A null info keeps the previous slot, which is still logged.
    if (info)
    {
        m_uSlot = info->uChannel_ID;
    }
    m_pLog->Add(m_sName + ":init " + std::to_string(m_uSlot));
}

void CFakeChannel::On_Receive(uint32_t channel, uint8_t* /*data*/, uint32_t size, uint32_t /*swap*/)
{
    m_pLog->Add(m_sName + ":receive " + std::to_string(channel) + " " + std::to_string(size));
}

void CFakeChannel::On_Status(uint32_t channel, const sK3C_Status* status)
{
    // Status must be non-null; it is dereferenced without a check.
    m_pLog->Add(m_sName + ":status " + std::to_string(channel) + " " + std::to_string(status->uConnected) + " " +
                std::to_string(status->uResets));
}

void CFakeChannel::On_Flush(uint32_t channel, uint32_t* flag)
{
    // A real channel sends its closing record from here.
    const uint32_t record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
    sK3C_Data_Chunk chunk{&record, sizeof(record)};
    // The record is handed to the client as a single chunk of four bytes, before the flush is
    // logged; a null flag is logged as 0.
    m_pClient->Sent(channel, &chunk, 1, sizeof(record));
    m_pLog->Add(m_sName + ":flush " + std::to_string(channel) + " " + std::to_string(flag ? *flag : 0));
    if (fnOn_Flush)
    {
        fnOn_Flush();
    }
}

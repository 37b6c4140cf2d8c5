// A channel that registers on a client and keeps what the client hands it: server commands and status changes.
#pragma once

#include "K3Client.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Records what a K3 client hands a channel: each On_Receive's channel and bytes as an sCommand,
// and each On_Status's status, both appended under one mutex and read back as copies, while
// On_Flush only counts. Create builds it with one reference of its own and one added reference on
// the client, then registers it. The last Release unregisters it only if registration had returned
// 0, drops the client reference and deletes it. Slot reports what On_Init gave, and 32 until then.
class CRecordingChannel final : public IK3C_Channel
{
public:
    struct sCommand
    {
        uint32_t channel;
        std::vector<uint8_t> data;
    };

    // Registers on the client and holds one reference on it until the channel's last release.
    static CRecordingChannel* Create(IK3_Client* client)
    {
        auto* channel = new CRecordingChannel(client);
        // A nonzero result still returns the channel, so the caller releases it either way;
        // Registered tells the test which case it got.
        if (client->Register_Channel(channel) != 0)
        {
            channel->m_bRegistered = false;
        }
        return channel;
    }

    uint32_t Get_Type() override { return eTrace; }
    int32_t Add_Ref() override { return ++m_iRefs; }
    int32_t Release() override
    {
        int32_t count = --m_iRefs;
        if (count <= 0)
        {
            if (m_bRegistered)
            {
                m_pClient->Unregister_Channel(m_uSlot);
            }
            m_pClient->Release();
            delete this;
        }
        return count;
    }

    void On_Init(sK3C_Channel_Info* info) override { m_uSlot = info->uChannel_ID; }
    void On_Receive(uint32_t channel, uint8_t* data, uint32_t size, uint32_t) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        // The bytes are copied, so the record does not depend on the caller's buffer after the
        // call.
        m_cCommands.push_back({channel, std::vector<uint8_t>(data, data + size)});
    }
    void On_Status(uint32_t, const sK3C_Status* status) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_cStatuses.push_back(*status);
    }
    void On_Flush(uint32_t, uint32_t*) override { m_iFlushes++; }

    uint32_t Slot() const { return m_uSlot; }
    bool Registered() const { return m_bRegistered; }
    int Flushes() const { return m_iFlushes.load(); }

    std::vector<sCommand> Commands()
    {
        // Returns a copy made under the lock, so a test can read while other threads still deliver
        // commands.
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cCommands;
    }

    std::vector<sK3C_Status> Statuses()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cStatuses;
    }

private:
    explicit CRecordingChannel(IK3_Client* client)
        : m_pClient(client)
    {
        m_pClient->Add_Ref();
    }
    ~CRecordingChannel() = default;

    IK3_Client* m_pClient;
    std::atomic<int32_t> m_iRefs{1};
    std::atomic<int> m_iFlushes{0};
    uint32_t m_uSlot = 32;
    bool m_bRegistered = true;
    std::mutex m_cMutex;
    std::vector<sCommand> m_cCommands;
    std::vector<sK3C_Status> m_cStatuses;
};

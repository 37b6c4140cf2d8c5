// Placeholder until the network sink lands: choosing it fails with a journal line and the "no slot" status.
#include "Client.h"

#include <new>

namespace
{

class CUnavailableNetwork final : public CClient
{
public:
    CUnavailableNetwork(char** arguments, int32_t count)
        : CClient(eZelmar, arguments, count)
    {
        K3_JOURNAL(m_pJournal, IJournal::eCritical, "K3: the network sink is not available yet");
        m_uStatus = K3_RESULT_NO_SLOT;
    }
    ~CUnavailableNetwork() override { Unshare(); }

    int      Get_Info(sK3C_Info*) override { return 0; }
    uint32_t Sent(uint32_t, sK3C_Data_Chunk*, uint32_t, uint32_t) override { return m_uStatus; }
    int      Flush() override { return 0; }
    int      Close() override { return 1; }
};

} // namespace

CClient* K3_New_Network_Sink(char** arguments, int32_t count)
{
    return new (std::nothrow) CUnavailableNetwork(arguments, count);
}

bool K3_Network_Sink_Wait(CClient* /*sink*/, uint32_t /*milliseconds*/)
{
    return false;
}

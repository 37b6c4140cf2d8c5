// The null sink: accepts every record and drops it. Useful to switch logging off without touching the channels.
#include "ClNull.h"

#include <new>

CClNull::CClNull(char** arguments, int32_t count)
    : CClient(eNull, arguments, count)
{
    m_pRings = new (std::nothrow) CThread_Rings(this, 65536, 0, true);
}

CClNull::~CClNull()
{
    Unshare();
    delete m_pRings;
}

int CClNull::Get_Info(sK3C_Info* info)
{
    if (!info)
    {
        return 0;
    }
    info->uRefused_Memory = 0;
    info->uRefused_Offline = 0;
    info->uRefused_Argument = 0;
    Add_Refused_Calls(info);
    return 1;
}

uint32_t CClNull::Sent(uint32_t /*channel*/, sK3C_Data_Chunk* /*chunks*/, uint32_t /*count*/, uint32_t /*total*/)
{
    return K3_RESULT_OK;
}

int CClNull::Flush()
{
    return 1;
}

int CClNull::Close()
{
    return 1;
}

CClient* K3_New_Null_Sink(char** arguments, int32_t count)
{
    return new (std::nothrow) CClNull(arguments, count);
}

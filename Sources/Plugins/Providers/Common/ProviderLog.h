// Diagnostics of the provider plug-ins: through the server's shared K3 trace channel ("TZ:Tr") when the server
// logs itself, under a module of the plug-in's own; nothing otherwise.
#pragma once

#include "K3Trace.h"

class CProviderLog
{
public:
    // When the server does not log itself, m_trace stays null: no module is registered, Module()
    // stays null, and PROVIDER_LOG writes nothing.
    explicit CProviderLog(const char* module)
    {
        m_trace = K3_Get_Shared_Trace("TZ:Tr");
        if (m_trace)
        {
            m_trace->Register_Module(module, &m_module);
        }
    }
    // The trace is released only when one was obtained. Copying is deleted so that each trace is
    // released once, by the one object that got it.
    ~CProviderLog()
    {
        if (m_trace)
        {
            m_trace->Release();
        }
    }
    CProviderLog(const CProviderLog&) = delete;
    CProviderLog& operator=(const CProviderLog&) = delete;

    IK3_Trace* Trace() const { return m_trace; }
    void* Module() const { return m_module; }

private:
    IK3_Trace* m_trace = nullptr;
    void* m_module = nullptr;
};

// The level and message arguments are evaluated only when `log` is non-null and has a trace. The
// do-while(0) makes the macro a single statement, so it also works after an unbraced if.
#define PROVIDER_LOG(log, level, ...)                                                                              \
    do                                                                                                             \
    {                                                                                                              \
        if ((log) && (log)->Trace())                                                                               \
        {                                                                                                          \
            K3_TRACE((log)->Trace(), level, (log)->Module(), __VA_ARGS__);                                         \
        }                                                                                                          \
    } while (0)

// The trace viewer's own messages to the server's shared trace channel: formatted here, sent as text under the
// caller's place.
#pragma once

#include "K3Trace.h"

#include <cstdarg>
#include <cstdio>

inline void Sorlen_Log(IK3_Trace* k3, void* module, uint32_t level, uint16_t line, const char* file,
                       const char* function, const char* format, va_list args)
{
    if (!k3)
    {
        return;
    }
    char text[2048];
    vsnprintf(text, sizeof(text), format, args);
    k3->Trace_Managed(0, static_cast<eK3Trace_Level>(level), module, line, file, function, text);
}

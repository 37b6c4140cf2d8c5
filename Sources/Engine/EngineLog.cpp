// The core's use of K3 for its own logging: the client, the "Logs" trace channel and the "Telemetry" channel,
// each shared by name so the main window and the viewers can log through them.
#include "Engine/EngineLog.h"

#include <cstdarg>
#include <cstdio>

#include "K3.h"

#include "K3Telemetry.h"

namespace EngineLog
{

void Start(const char* options, int32_t verbosity, IK3_Client*& client, IK3_Trace*& trace, void*& module,
           IK3_Telemetry*& telemetry)
{
    client = K3_Create_Client(options);
    if (!client) {
        return;
    }
    client->Share("TZ:K3");
    trace = K3_Create_Trace(client, "Logs", nullptr);
    if (trace) {
        trace->Share("TZ:Tr");
        trace->Set_Verbosity(nullptr, static_cast<eK3Trace_Level>(verbosity));
        void* handle = nullptr;
        if (trace->Register_Module("Zelmar", &handle)) {
            module = handle;
        }
        trace->Register_Thread("Main", 0);
    }
    telemetry = K3_Create_Telemetry(client, "Telemetry", nullptr);
    if (telemetry) {
        telemetry->Share("TZ:Tl");
    }
}

void Stop(IK3_Client*& client, IK3_Trace*& trace, IK3_Telemetry*& telemetry)
{
    if (trace) {
        trace->Release();
    }
    trace = nullptr;
    if (telemetry) {
        telemetry->Release();
    }
    telemetry = nullptr;
    if (client) {
        client->Release();
    }
    client = nullptr;
}

void Crash_Flush()
{
    K3_Exceptional_Flush();
}

void Add_Ref(IK3_Trace* trace)
{
    if (trace) {
        trace->Add_Ref();
    }
}

void Release(IK3_Trace* trace)
{
    if (trace) {
        trace->Release();
    }
}

void* Register_Module(IK3_Trace* trace, const char* name)
{
    void* handle = nullptr;
    if (trace && name && trace->Register_Module(name, &handle)) {
        return handle;
    }
    return nullptr;
}

void Write(IK3_Trace* trace, void* module, eLevel level, uint16_t line, const char* file, const char* function,
           const char* format, ...)
{
    if (!trace || !format) {
        return;
    }
    // The channel keys its call sites by format, so the format goes through unformatted with its arguments.
    va_list args;
    va_start(args, format);
    const char* text = format;
    trace->Trace_Embedded(0, static_cast<eK3Trace_Level>(level), module, line, file, function, &text, &args);
    va_end(args);
}

} // namespace EngineLog

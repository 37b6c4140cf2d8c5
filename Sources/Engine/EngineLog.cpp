// The core's use of K3 for its own logging. A K3 build without the telemetry channel leaves that channel null;
// nothing else of the core depends on it.
#include "Engine/EngineLog.h"

#include <cstdarg>
#include <cstdio>

#include "K3.h"

#if __has_include("K3Telemetry.h")
#include "K3Telemetry.h"
#define ENGINE_HAS_K3_TELEMETRY 1
#else
#define ENGINE_HAS_K3_TELEMETRY 0
#endif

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
#if ENGINE_HAS_K3_TELEMETRY
    telemetry = K3_Create_Telemetry(client, "Telemetry", nullptr);
    if (telemetry) {
        telemetry->Share("TZ:Tl");
    }
#else
    static_cast<void>(telemetry);
#endif
}

void Stop(IK3_Client*& client, IK3_Trace*& trace, IK3_Telemetry*& telemetry)
{
    if (trace) {
        trace->Release();
    }
    trace = nullptr;
#if ENGINE_HAS_K3_TELEMETRY
    if (telemetry) {
        telemetry->Release();
    }
#endif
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

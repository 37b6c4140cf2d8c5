// The core's use of K3 for its own logging. The trace and telemetry channels come from their own K3 headers;
// a K3 build without one of them leaves that channel null, and the core then simply does not log through it.
#include "Engine/EngineLog.h"

#include <cstdarg>
#include <cstdio>

#include "K3.h"

#if __has_include("K3Trace.h")
#include "K3Trace.h"
#define ENGINE_HAS_K3_TRACE 1
#else
#define ENGINE_HAS_K3_TRACE 0
#endif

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
#if ENGINE_HAS_K3_TRACE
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
#else
    static_cast<void>(verbosity);
    static_cast<void>(trace);
    static_cast<void>(module);
#endif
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
#if ENGINE_HAS_K3_TRACE
    if (trace) {
        trace->Release();
    }
#endif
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
#if ENGINE_HAS_K3_TRACE
    if (trace) {
        trace->Add_Ref();
    }
#else
    static_cast<void>(trace);
#endif
}

void Release(IK3_Trace* trace)
{
#if ENGINE_HAS_K3_TRACE
    if (trace) {
        trace->Release();
    }
#else
    static_cast<void>(trace);
#endif
}

void* Register_Module(IK3_Trace* trace, const char* name)
{
#if ENGINE_HAS_K3_TRACE
    void* handle = nullptr;
    if (trace && name && trace->Register_Module(name, &handle)) {
        return handle;
    }
#else
    static_cast<void>(trace);
    static_cast<void>(name);
#endif
    return nullptr;
}

void Write(IK3_Trace* trace, void* module, eLevel level, uint16_t line, const char* file, const char* function,
           const char* format, ...)
{
    if (!trace || !format) {
        return;
    }
    // Formatted here, so the channel gets plain text whatever its own formatting supports.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
#if ENGINE_HAS_K3_TRACE
    trace->Trace(0, static_cast<eK3Trace_Level>(level), module, line, file, function, "%s", text);
#else
    static_cast<void>(module);
    static_cast<void>(level);
    static_cast<void>(line);
    static_cast<void>(file);
    static_cast<void>(function);
#endif
}

} // namespace EngineLog

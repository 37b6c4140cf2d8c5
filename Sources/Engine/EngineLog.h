// The core's diagnostics: every message of the core and of its plug-in wrappers goes to the core's K3 trace
// channel under the module "Zelmar". Without a channel (self-logging off) nothing is written.
#pragma once

#include <cstdint>

class IK3_Client;
class IK3_Telemetry;
class IK3_Trace;

namespace EngineLog
{

enum eLevel : uint32_t
{
    eTrace = 0,
    eDebug = 1,
    eInfo = 2,
    eWarning = 3,
    eError = 4,
    eCritical = 5,
};

// Creates the client from the option string and, on it, the "Logs" trace channel and the "Telemetry" channel,
// sharing them as "TZ:K3", "TZ:Tr" and "TZ:Tl"; registers the module "Zelmar" and the calling thread as "Main".
// Whatever cannot be made stays null.
void Start(const char* options, int32_t verbosity, IK3_Client*& client, IK3_Trace*& trace, void*& module,
           IK3_Telemetry*& telemetry);
// Releases the trace channel, the telemetry channel and the client, in that order, each set to null.
void Stop(IK3_Client*& client, IK3_Trace*& trace, IK3_Telemetry*& telemetry);
// Crash-time flush of every K3 client of this library copy.
void Crash_Flush();

// Reference counting of a channel that may be null.
void Add_Ref(IK3_Trace* trace);
void Release(IK3_Trace* trace);

// The handle of the module on the channel, or null.
void* Register_Module(IK3_Trace* trace, const char* name);

void Write(IK3_Trace* trace, void* module, eLevel level, uint16_t line, const char* file, const char* function,
           const char* format, ...) __attribute__((format(printf, 7, 8)));

} // namespace EngineLog

// Logs with the caller's source line and function.
#define ENGINE_LOG(trace, module, level, ...) \
    EngineLog::Write((trace), (module), (level), static_cast<uint16_t>(__LINE__), __FILE__, __func__, __VA_ARGS__)

// K3 trace channel: what a program calls to log. Create one channel on a client with K3_Create_Trace (or find a
// channel shared in the process with K3_Get_Shared_Trace), register modules and threads, then log with Trace or
// the K3_TRACE... macros below, which fill in the file, line and function.
//
// Formats are printf-style. Besides the C conversions: %b prints binary, "%I64"/"%I32"/"%I" are length modifiers,
// %S and %ls take wide strings, %lc a wide character. Differences from C: "%.0d" of 0 prints "0", "%#X" prints
// "0xFF", %p prints "0x" and upper-case digits, widths and precisions do not apply to characters and strings (a
// string conversion with a width or precision is replaced by a notice), and a long double (%Lf) is not carried.
// The compiler checks Trace formats as printf formats, so on this platform write %lld rather than %I64d.
#pragma once

#include "K3Client.h"

#include <cstdarg>
#include <cstdint>

// A verbosity is the lowest level that is sent.
enum eK3Trace_Level : uint32_t
{
    EK3TRACE_LEVEL_TRACE = 0,
    EK3TRACE_LEVEL_DEBUG = 1,
    EK3TRACE_LEVEL_INFO = 2,
    EK3TRACE_LEVEL_WARNING = 3,
    EK3TRACE_LEVEL_ERROR = 4,
    EK3TRACE_LEVEL_CRITICAL = 5
};

// Optional configuration of a channel; the frequency and the timer are both given or both zero.
struct stTrace_Conf
{
    void* pContext;                                               // passed to every function below
    uint64_t qwFrequency;                                         // timer ticks per second
    uint64_t (*pTimer)(void* context);                            // the channel's clock
    void (*pVerbosity)(void* context, void* module, eK3Trace_Level level); // the receiver changed a verbosity
    void (*pConnection)(void* context, uint32_t connected);       // every status from the client
};
static_assert(sizeof(stTrace_Conf) == 40, "five 8-byte fields");

class IK3_Trace : public IK3C_Channel
{
public:
    // With a null module the channel's own verbosity (modules keep theirs).
    virtual void Set_Verbosity(void* module, eK3Trace_Level level) = 0;
    virtual eK3Trace_Level Get_Verbosity(void* module) = 0;
    // Thread id 0 means the calling thread. TRUE (non-zero) when registered.
    virtual int Register_Thread(const char* name, uint32_t thread) = 0;
    virtual int Unregister_Thread(uint32_t thread) = 0;
    // The handle of the module of that name, created and announced when new.
    virtual int Register_Module(const char* name, void** handle) = 0;
    // Publishes the channel in the process under the name, for K3_Get_Shared_Trace.
    virtual int Share(const char* name) = 0;
    // One trace call. id 0 lets the channel number the call site; 1 to 1023 are fixed ids, shared by every call
    // site that uses them (a call whose arguments differ from the first call's is dropped).
    virtual int Trace(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                      const char* function, const char* format, ...)
        __attribute__((format(printf, 8, 9))) = 0;
    // Obsolete: prints a notice once per process and sends nothing.
    virtual int Trace_Embedded(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                               const char* function, const char** format) = 0;
    // As Trace, for a caller that holds its arguments as a list; the format is passed by its address.
    virtual int Trace_Embedded(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                               const char* function, const char** format, va_list* args) = 0;
    // A message that is already text.
    virtual int Trace_Managed(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                              const char* function, const char* text) = 0;

protected:
    virtual ~IK3_Trace() = default;
};

// Creates a trace channel named name ("Unknown" when null) on client; the caller owns one reference.
// Null when the configuration gives only one of frequency and timer, or on failure (see K3_Last_Error).
K3_EXPORT IK3_Trace* K3_Create_Trace(IK3_Client* client, const char* name, const stTrace_Conf* conf);

// The channel shared in this process under name, with one reference for the caller, or null.
K3_EXPORT IK3_Trace* K3_Get_Shared_Trace(const char* name);

// Convenience forms of Trace: the call site (file, line, function) is filled in and the channel numbers it.
#define K3_TRACE(trace, level, module, ...)                                                                         \
    (trace)->Trace(0, (level), (module), static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__, __VA_ARGS__)
#define K3_TRACE_DEBUG(trace, module, ...) K3_TRACE(trace, EK3TRACE_LEVEL_DEBUG, module, __VA_ARGS__)
#define K3_TRACE_INFO(trace, module, ...) K3_TRACE(trace, EK3TRACE_LEVEL_INFO, module, __VA_ARGS__)
#define K3_TRACE_WARNING(trace, module, ...) K3_TRACE(trace, EK3TRACE_LEVEL_WARNING, module, __VA_ARGS__)
#define K3_TRACE_ERROR(trace, module, ...) K3_TRACE(trace, EK3TRACE_LEVEL_ERROR, module, __VA_ARGS__)
#define K3_TRACE_CRITICAL(trace, module, ...) K3_TRACE(trace, EK3TRACE_LEVEL_CRITICAL, module, __VA_ARGS__)

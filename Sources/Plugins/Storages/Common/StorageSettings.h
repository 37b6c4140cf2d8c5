// What a storage plug-in reads from its property group, and the texts it shows about a stream.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <cstdint>
#include <string>

namespace StorageSettings
{

// The "Path" setting, empty when unset or missing.
std::string Path(CProperty* group);
// The "Convert stream time" index: 0 to local time, 1 (default) to the sender's time.
int32_t Convert_Time(CProperty* group);

// The stream's description as readers give it. "to remote time" (1) moves the start so that the server's
// local-time presentation shows the sender's clock; "to local time" (0) leaves the true start.
void Apply_Time_Mode(Tz::stStreamInfo& info, int32_t mode);

// The reader's state line: level 0 normally, 2 when records were lost or refused or the sender was evicted, at
// least 1 when the provider's socket dropped datagrams while the stream was live (the clients send those again, and
// the count is the whole socket's), at least 1 when records the sender numbered never arrived (the sender's own
// refusals and filtered calls spend numbers too). The other parts follow only when their counts are not zero, the
// records that never arrived first, so that a short text still shows them. Unit is the singular of what the
// stream counts ("record"); every count reads in the singular for 1 and in the plural otherwise.
int32_t Describe(Tz::stStorageDescription* description, uint64_t count, const char* unit, uint64_t lost,
                 uint64_t refused, uint64_t socketDrops = 0, uint64_t evictions = 0, uint64_t unarrived = 0);

// Ends a report of a stream that could not be opened or stored, on standard error.
void Report(const char* storage, const std::string& what);

enum eLogLevel
{
    eWarning = 3,
    eError = 4,
};
// A problem the user must learn about: standard error, and the server's own log when it logs itself.
void Log(eLogLevel level, const char* storage, const std::string& what);

// True the first time this text is asked about in the process: a problem that every new stream meets is logged once.
bool First_Time(const std::string& text);

// A malloc'ed copy for Get_Path.
int32_t Give_Path(const std::string& path, const char** out);

uint64_t Ticks(const Tz::stTime& time);
Tz::stTime Time(uint64_t ticks);

} // namespace StorageSettings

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

// How a stored stream's files agree when it is opened: whole, or ending before what its other files name (cut
// short), or at a record that cannot be read (damaged). A live stream is whole.
enum eShortage
{
    eWhole = 0,
    eCut_Short = 1,
    eDamaged = 2,
};

// What a stored stream's description tells.
struct sCounts
{
    uint64_t stored = 0;        // records (or samples) the stream holds
    uint64_t lost = 0;          // lost before they reached the storage
    uint64_t refused = 0;       // refused by the storage as malformed
    uint64_t socketDrops = 0;   // datagrams the provider's socket dropped while the stream was live
    uint64_t evictions = 0;     // times its sender was evicted
    uint64_t unarrived = 0;     // numbers the sender spent that never arrived
    bool noBye = false;         // the sender's program ended without a bye
    uint32_t start = 0;         // Zelmar::eStart: where the records before the stream's first one are
    uint64_t first = 0;         // the number of the stream's first record, 0 when unknown (telemetry)
    uint32_t shortage = eWhole; // eShortage
    uint64_t expected = 0;      // what the stream's other files name, when cut or damaged (0: they do not tell)
    uint64_t refusedValues = 0; // records beyond what the server holds for a stream (of its unit's kind), refused
};

// What a stream holds, by the singular and plural of its unit ("record", "records"), and what the provider refuses
// of it beyond what the server holds for a stream.
struct sUnit
{
    const char* one;
    const char* many;
    const char* beyond = "of counters";
};

// The reader's state line: level 0 normally, 2 when records were lost or refused (also the values of counters
// beyond what the server holds for a stream, told right after them) or the sender was evicted, at least 1 when the
// provider's socket dropped datagrams while the stream was live (the clients send those again, and
// the count is the whole socket's), at least 1 when numbers the sender spent never arrived (its own refused and
// filtered calls spend numbers too, and nothing it sends tells them apart, so the text says they are included), at
// least 1 when the sender's program ended without a bye. The other parts follow only when their counts are not zero,
// the end without a bye and the numbers that never arrived first, so that a short text still shows them. A stream
// that does not start with its channel's first record says where it starts and where the records before it are:
// level 2 when this server never stored them (they count among the lost), at least 1 when the server cannot know
// (a stream after its restart). A stream that is not whole says so first, at level 2: "cut short: 129 of 300
// records" where its other files name more than it holds, else "cut short after 129 records" ("damaged: 129 of 300
// records readable", "damaged after 129 records" where a record that cannot be read ends it).
int32_t Describe(Tz::stStorageDescription* description, const sUnit& unit, const sCounts& counts);

// "1 record", "2 records".
std::string Counted(uint64_t count, const char* one, const char* many);

// Ends a report of a stream that could not be opened or stored, on standard error.
void Report(const char* storage, const std::string& what);
// Reports a stream opened not whole (shortage eCut_Short or eDamaged): what of it can be read (units: "records",
// "samples") and, where its other files tell (expected not 0), of how many.
void Report_Shortage(const char* storage, const std::string& path, uint32_t shortage, uint64_t readable,
                     uint64_t expected, const char* units);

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

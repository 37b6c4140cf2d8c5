// Plug-in settings, stream descriptions and reports.
#include "StorageSettings.h"

#include "K3Trace.h"
#include "Property.h"
#include "Plugins/Common/StreamWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace StorageSettings
{

// Reads the group's "Path" item and releases the node it was given. A value that cannot be copied
// counts as empty. Trailing slashes are stripped, but a lone "/" is kept: "/data//" becomes
// "/data", and "/" stays "/".
std::string Path(CProperty* group)
{
    std::string text;
    CProperty* node = nullptr;
    if (group && group->Get_SubItem("Path", node) && node)
    {
        if (!node->Get_Value_Copy(text))
        {
            text.clear();
        }
        node->Release();
    }
    while (text.size() > 1 && text.back() == '/')
    {
        text.pop_back();
    }
    return text;
}

// Defaults to 1 when the group or its item is missing. Only 0 and 1 are taken from the item; any
// other index also gives 1.
int32_t Convert_Time(CProperty* group)
{
    int32_t index = 1;
    CProperty* node = nullptr;
    if (group && group->Get_SubItem("Convert stream time", node) && node)
    {
        int32_t current = 1;
        if (node->Get_Current_Index(current) && (current == 0 || current == 1))
        {
            index = current;
        }
        node->Release();
    }
    return index;
}

void Apply_Time_Mode(Tz::stStreamInfo& info, int32_t mode)
{
    // Viewers show an absolute time in the server's local time. To show the sender's own clock instead, the
    // stream's start moves by the difference between the sender's offset from UTC and the server's.
    if (mode != 1)
    {
        return;
    }
    const uint64_t ticks = Ticks(info.sStreamTime);
    // A time at or before the 1970 epoch is left as it is, because subtracting the epoch would
    // underflow the unsigned ticks.
    if (ticks <= Tz::TICKS_1601_TO_1970)
    {
        return;
    }
    // Ticks run 10,000,000 to the second, so this is whole seconds since 1970, as localtime_r
    // needs.
    const time_t seconds = static_cast<time_t>((ticks - Tz::TICKS_1601_TO_1970) / 10000000u);
    tm local{};
    if (!localtime_r(&seconds, &local))
    {
        return;
    }
    // Both offsets are in seconds east of UTC, scaled here to ticks. A sender at +3600 on a server
    // at +7200 gives a shift of -3600 × 10,000,000 ticks, moving the start one hour earlier.
    const int64_t shift = (static_cast<int64_t>(info.iTimeZone) - static_cast<int64_t>(local.tm_gmtoff)) * 10000000;
    const int64_t moved = static_cast<int64_t>(ticks) + shift;
    // A result that is zero or negative leaves the stream time unchanged.
    if (moved > 0)
    {
        info.sStreamTime = Time(static_cast<uint64_t>(moved));
    }
}

// Picks the singular only for exactly one, so Counted(1, "record", "records") gives "1 record" and
// Counted(0, ...) gives "0 records".
std::string Counted(uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A provider's note of a stream's end is kept and told as a shortage of the stream's files is.
static_assert(static_cast<uint32_t>(eCut_Short) == Zelmar::eShortage_Cut &&
                  static_cast<uint32_t>(eDamaged) == Zelmar::eShortage_Damaged,
              "shortages");

// Builds a single text line and a level from 0 to 2. A shortage, a loss or a refusal sets the
// level to 2 directly; every later note goes through warn. Bad arguments return before anything is
// written.
int32_t Describe(Tz::stStorageDescription* description, const sUnit& unit, const sCounts& counts)
{
    if (!description || !description->pText || !description->qwTextSize)
    {
        return Tz::eBadArgument;
    }
    std::string line = Counted(counts.stored, unit.one, unit.many);
    description->dwLevel = 0;
    if (counts.shortage == eCut_Short || counts.shortage == eDamaged)
    {
        // Never read as a whole stream: what it holds is told against what it should hold, in the colour of a loss.
        description->dwLevel = 2;
        const bool cut = counts.shortage == eCut_Short;
        const std::string stored = std::to_string(counts.stored);
        if (counts.expected > counts.stored)
        {
            // With an expected count the line compares the two: a cut stream that stored 40 of an
            // expected 100 reads "cut short: 40 of 100 records".
            line = (cut ? "cut short: " : "damaged: ") + stored + " of " +
                   Counted(counts.expected, unit.one, unit.many) + (cut ? "" : " readable");
        }
        else
        {
            line = (cut ? "cut short after " : "damaged after ") + Counted(counts.stored, unit.one, unit.many);
        }
    }
    if (counts.lost || counts.refused)
    {
        description->dwLevel = 2;
        line += ", " + std::to_string(counts.lost) + " lost, " + std::to_string(counts.refused) + " damaged";
    }
    // Only raises the level, so a later warning of 1 never lowers an earlier 2.
    auto warn = [&](uint32_t level) { description->dwLevel = std::max(description->dwLevel, level); };
    if (counts.refusedValues)
    {
        warn(2);
        line += "; " + Counted(counts.refusedValues, unit.one, unit.many) + " " + unit.beyond +
                " beyond what the server holds for a stream refused";
    }
    // Adds nothing when the stream starts at the first record, or when start holds a value beyond
    // eStart_Not_Stored.
    if (counts.start != Zelmar::eStart_First && counts.start <= Zelmar::eStart_Not_Stored)
    {
        const std::string many = unit.many;
        // A known first number above 1 is shown as that number; otherwise the line only says the
        // stream came after its channel's first one.
        line += counts.first > 1 ? "; starts at " + std::string(unit.one) + " #" + std::to_string(counts.first)
                                 : "; starts after its channel's first " + many;
        if (counts.start == Zelmar::eStart_Not_Stored)
        {
            warn(2);
            line += ": the " + many + " before it were not stored (this server refused or reset its sender earlier)";
        }
        else if (counts.start == Zelmar::eStart_Unknown)
        {
            warn(1);
            line += ": the " + many + " before it may be in a stream stored before the server restarted";
        }
        else
        {
            line += ": the " + many + " before it are in an earlier stream of its program";
        }
    }
    if (counts.noBye)
    {
        warn(1);
        line += "; its program ended without a bye";
    }
    if (counts.unarrived)
    {
        warn(1);
        const std::string number = std::string(unit.one) + " number";
        line += "; " + Counted(counts.unarrived, number.c_str(), (number + "s").c_str()) +
                " never arrived (refused or filtered calls included)";
    }
    if (counts.socketDrops)
    {
        warn(1);
        line += "; " + Counted(counts.socketDrops, "datagram", "datagrams") +
                " dropped at the server's socket while live";
    }
    if (counts.evictions)
    {
        warn(2);
        line += counts.evictions == 1 ? std::string("; its client was evicted once")
                                      : "; its client was evicted " + std::to_string(counts.evictions) + " times";
        line += " to make room for other clients";
    }
    // snprintf truncates to the buffer and terminates it. A cut line still returns eOk, because
    // only a negative result counts as failure.
    const int written = snprintf(description->pText, description->qwTextSize, "%s", line.c_str());
    return written < 0 ? Tz::eFailure : Tz::eOk;
}

void Report(const char* storage, const std::string& what)
{
    fprintf(stderr, "%s: %s\n", storage, what.c_str());
}

void Report_Shortage(const char* storage, const std::string& path, uint32_t shortage, uint64_t readable,
                     uint64_t expected, const char* units)
{
    const char* what = shortage == eDamaged ? ": damaged, " : ": cut short, ";
    Report(storage, path + what + std::to_string(readable) + " " + units + " readable" +
                        (expected ? " of " + std::to_string(expected) : std::string()));
}

// Always writes to standard error, then also to the shared trace when one is available. The trace
// is released after the entry is written.
void Log(eLogLevel level, const char* storage, const std::string& what)
{
    Report(storage, what);
    IK3_Trace* trace = K3_Get_Shared_Trace("TZ:Tr");
    if (!trace)
    {
        return;
    }
    void* module = nullptr;
    trace->Register_Module(storage, &module);
    const auto k3_level = level == eError ? EK3TRACE_LEVEL_ERROR : EK3TRACE_LEVEL_WARNING;
    K3_TRACE(trace, k3_level, module, "%s", what.c_str());
    trace->Release();
}

// True only on the first call with a given text in the process. Every distinct text stays in the
// set from then on, so the set only grows.
bool First_Time(const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> guard(mutex);
    return told.insert(text).second;
}

int32_t Give_Path(const std::string& path, const char** out)
{
    if (!out)
    {
        return Tz::eBadArgument;
    }
    // The copy comes from strdup, so the caller owns *out and must release it with free. On
    // failure *out is left untouched.
    char* copy = strdup(path.c_str());
    if (!copy)
    {
        return Tz::eFailure;
    }
    *out = copy;
    return Tz::eOk;
}

// Joins the two 32-bit halves into one count, with dwHigh as the upper half.
uint64_t Ticks(const Tz::stTime& time)
{
    return (static_cast<uint64_t>(time.dwHigh) << 32) | time.dwLow;
}

Tz::stTime Time(uint64_t ticks)
{
    return Tz::stTime{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

} // namespace StorageSettings

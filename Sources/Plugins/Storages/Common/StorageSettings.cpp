// Plug-in settings, stream descriptions and reports.
#include "StorageSettings.h"

#include "K3Trace.h"
#include "Property.h"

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

namespace
{
// The plural of the regular words the descriptions count.
const char* Plural(unsigned long long count)
{
    return count == 1 ? "" : "s";
}
} // namespace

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
    if (ticks <= Tz::TICKS_1601_TO_1970)
    {
        return;
    }
    const time_t seconds = static_cast<time_t>((ticks - Tz::TICKS_1601_TO_1970) / 10000000u);
    tm local{};
    if (!localtime_r(&seconds, &local))
    {
        return;
    }
    const int64_t shift = (static_cast<int64_t>(info.iTimeZone) - static_cast<int64_t>(local.tm_gmtoff)) * 10000000;
    const int64_t moved = static_cast<int64_t>(ticks) + shift;
    if (moved > 0)
    {
        info.sStreamTime = Time(static_cast<uint64_t>(moved));
    }
}

int32_t Describe(Tz::stStorageDescription* description, uint64_t count, const char* unit, uint64_t lost,
                 uint64_t refused, uint64_t socketDrops, uint64_t evictions, uint64_t unarrived)
{
    if (!description || !description->pText || !description->qwTextSize)
    {
        return Tz::eBadArgument;
    }
    const auto n = static_cast<unsigned long long>(count);
    char text[256];
    int written = 0;
    if (lost || refused)
    {
        description->dwLevel = 2;
        written = snprintf(text, sizeof(text), "%llu %s%s, %llu lost, %llu damaged", n, unit, Plural(n),
                           static_cast<unsigned long long>(lost), static_cast<unsigned long long>(refused));
    }
    else
    {
        description->dwLevel = 0;
        written = snprintf(text, sizeof(text), "%llu %s%s", n, unit, Plural(n));
    }
    if (written < 0)
    {
        return Tz::eFailure;
    }
    std::string line(text, std::min<size_t>(static_cast<size_t>(written), sizeof(text) - 1));
    if (unarrived)
    {
        description->dwLevel = std::max<uint32_t>(description->dwLevel, 1);
        snprintf(text, sizeof(text), "; %llu record%s numbered by the program never arrived",
                 static_cast<unsigned long long>(unarrived), Plural(unarrived));
        line += text;
    }
    if (socketDrops)
    {
        description->dwLevel = std::max<uint32_t>(description->dwLevel, 1);
        snprintf(text, sizeof(text), "; %llu datagram%s dropped at the server's socket while live",
                 static_cast<unsigned long long>(socketDrops), Plural(socketDrops));
        line += text;
    }
    if (evictions)
    {
        description->dwLevel = 2;
        if (evictions == 1)
        {
            line += "; its client was evicted once to make room for other clients";
        }
        else
        {
            snprintf(text, sizeof(text), "; its client was evicted %llu times to make room for other clients",
                     static_cast<unsigned long long>(evictions));
            line += text;
        }
    }
    written = snprintf(description->pText, description->qwTextSize, "%s", line.c_str());
    return written < 0 ? Tz::eFailure : Tz::eOk;
}

void Report(const char* storage, const std::string& what)
{
    fprintf(stderr, "%s: %s\n", storage, what.c_str());
}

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
    char* copy = strdup(path.c_str());
    if (!copy)
    {
        return Tz::eFailure;
    }
    *out = copy;
    return Tz::eOk;
}

uint64_t Ticks(const Tz::stTime& time)
{
    return (static_cast<uint64_t>(time.dwHigh) << 32) | time.dwLow;
}

Tz::stTime Time(uint64_t ticks)
{
    return Tz::stTime{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

} // namespace StorageSettings

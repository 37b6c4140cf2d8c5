// Rules of the binary file sink that need neither threads nor files: the ".k3d" header layout, log file names,
// option values, rolling decisions and the choice of old files to prune. Kept apart so each rule is checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace K3File
{

constexpr uint64_t kMagic = 0x45D2AC71ECF32CA6ull;
constexpr uint32_t kHeaderSize = 1044;
constexpr uint32_t kNameUnits = 256;
constexpr uint64_t kMiB = 1048576;

// The header that opens every ".k3d" file; programs outside this process read it, so the layout is fixed.
#pragma pack(push, 1)
struct sHeader
{
    uint64_t magic;
    uint32_t processId;
    uint32_t startTimeHigh;
    uint32_t startTimeLow;
    uint16_t processName[kNameUnits];
    uint16_t hostName[kNameUnits];
};
#pragma pack(pop)

static_assert(sizeof(sHeader) == kHeaderSize, ".k3d header must be 1044 bytes");
static_assert(offsetof(sHeader, magic) == 0, "magic at 0");
static_assert(offsetof(sHeader, processId) == 8, "process id at 8");
static_assert(offsetof(sHeader, startTimeHigh) == 12, "start time high half at 12");
static_assert(offsetof(sHeader, startTimeLow) == 16, "start time low half at 16");
static_assert(offsetof(sHeader, processName) == 20, "process name at 20");
static_assert(offsetof(sHeader, hostName) == 532, "host name at 532");

// Date, time and counter carried by a log file name "YYYYMMDD-hhmmss.NNN.k3d".
struct sFileName
{
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t counter;
};

// Writes folder + "/YYYYMMDD-hhmmss.NNN.k3d" into out. Answers the length, or 0 when it does not fit.
size_t Format_File_Path(char* out, size_t size, const char* folder, const std::tm& local, uint32_t counter);

// True when name (without folder) is exactly one of this sink's file names; the extension's letter case is ignored.
bool Parse_File_Name(const char* name, sFileName* parsed);

// Decimal value from the first character on, as option values are read: optional sign, then digits; anything else
// ends the number, a text without digits reads 0. Saturates instead of wrapping.
int64_t Read_Decimal(const char* text, size_t length);
int64_t Read_Decimal(const char* text);

// "/K3.Files=": 1..4096 kept, anything else (absent too) means no limit (0).
uint32_t File_Count_Limit(const char* value);

// "/K3.FSize=" in MiB: bytes, 0 (no limit) when absent, zero or negative.
uint64_t Total_Size_Limit(const char* value);

struct sPoolSize
{
    uint32_t bufferSize;
    uint32_t bufferCount;
};

// "/K3.Pool=" in KiB. Absent, zero or negative: 16 buffers of 128 KiB. Otherwise at least 48 KiB split into the
// largest buffers that still give more than two. False when the pool would need more than 2^32-1 buffers.
bool Size_Pool(const char* value, sPoolSize* pool);

enum eRollMode : uint32_t
{
    eRoll_None = 0,
    eRoll_Size = 1,
    eRoll_Age = 2,
    eRoll_Time = 3,
};

enum eRollParse : uint32_t
{
    eRollParse_Ok = 0,
    eRollParse_Refused = 1, // "Rolling value is not correct = %s", no rolling
    eRollParse_Cut = 2,     // accepted, but "Rolling value is more than 1000 hours, cutting"
};

struct sRollRule
{
    uint32_t mode = eRoll_None;
    uint64_t value = 0;          // bytes (size) or milliseconds (age)
    std::vector<uint32_t> times; // seconds after local midnight (time of day)
};

constexpr uint64_t kMaxRollHours = 1000;
constexpr uint64_t kMsPerHour = 3600000;

// Reads a "/K3.Roll=" value ("10mb", "2hr", "08:00,20:00tm"). On refusal the rule's mode is eRoll_None.
eRollParse Parse_Roll(const char* value, sRollRule* rule);

// Length of the part of a "/K3.Roll=" value that the roll messages print: the value without its two-letter suffix.
size_t Roll_Shown_Length(const char* value);

// Comma-separated "H:M" entries appended to times as seconds after midnight; false on any other character or when
// no entry was read.
bool Parse_Rolling_Time(const char* text, size_t length, std::vector<uint32_t>* times);

// Milliseconds from start to now on the wrapping 32-bit millisecond clock.
inline uint32_t Tick_Interval(uint32_t start, uint32_t now)
{
    return now >= start ? now - start : (0xFFFFFFFFu - start) + now;
}

// True when more than interval milliseconds passed since the file was created.
inline bool Age_Roll_Due(uint32_t created, uint32_t now, uint64_t interval)
{
    return Tick_Interval(created, now) > interval;
}

constexpr uint32_t kSecondsPerDay = 86400;

// Index of the first roll time T of the day that came due since the previous check (last <= T < now), midnight
// included: a now below last by more than half a day is taken as the next day, a smaller step back (the clock or
// the time zone moved) finds nothing. -1 when none is due.
int Find_Time_Roll(uint32_t last, uint32_t now, const uint32_t* times, size_t count);

// Seconds after local midnight of a broken-down local time.
inline uint32_t Seconds_Of_Day(const std::tm& local)
{
    return static_cast<uint32_t>(local.tm_hour) * 3600u + static_cast<uint32_t>(local.tm_min) * 60u +
           static_cast<uint32_t>(local.tm_sec);
}

// Files of the sink oldest first, the one being written last. Answers how many of the oldest must go so that at
// most countLimit files remain (0: no limit) and their sizes add up to at most sizeLimit (0: no limit). The last
// file is never counted among them.
size_t Count_To_Prune(const uint64_t* sizes, size_t count, uint32_t countLimit, uint64_t sizeLimit);

} // namespace K3File

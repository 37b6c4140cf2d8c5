// Rules of the binary file sink that need neither threads nor files (see ClFileRules.h).
#include "ClFileRules.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace K3File
{

namespace
{

bool Is_Digit(char c)
{
    return c >= '0' && c <= '9';
}

char Lower(char c)
{
    // Only ASCII 'A' to 'Z' are folded, whatever the locale, and a plain char needs no cast as it
    // would for std::tolower.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads exactly count digits at text; false when one of them is not a digit.
bool Read_Fixed(const char* text, size_t count, uint32_t* value)
{
    // The callers ask for 8 or 6 digits, so the result stays at or below 99999999 and fits 32
    // bits. A terminating NUL is not a digit, so a short text ends the read with false.
    uint32_t result = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (!Is_Digit(text[i]))
        {
            return false;
        }
        result = result * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    *value = result;
    return true;
}

// One or more digits at text[*pos], saturating at cap.
bool Read_Digits(const char* text, size_t length, size_t* pos, uint64_t cap, uint64_t* value)
{
    size_t i = *pos;
    uint64_t result = 0;
    while (i < length && Is_Digit(text[i]))
    {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // `result > (cap - digit) / 10` holds exactly when `result * 10 + digit` would pass cap.
        // With cap 100, result 10 and digit 5, (100 - 5) / 10 is 9, so the result becomes 100
        // rather than 105. Once at cap it stays there.
        result = (result > (cap - digit) / 10u) ? cap : result * 10u + digit;
        ++i;
    }
    // No digit was read: *pos is left where it was, so the caller can report the spot.
    if (i == *pos)
    {
        return false;
    }
    *pos = i;
    *value = result;
    return true;
}

} // namespace

size_t Format_File_Path(char* out, size_t size, const char* folder, const std::tm& local, uint32_t counter)
{
    if (!out || size == 0 || !folder)
    {
        return 0;
    }
    // %03u pads the counter to at least three digits but prints more above 999. Parse_File_Name
    // reads 3 to 10 counter digits for that reason. tm_year counts from 1900 and tm_mon from 0.
    int written = std::snprintf(out, size, "%s/%04d%02d%02d-%02d%02d%02d.%03u.k3d", folder, local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, counter);
    // snprintf answers the length it wanted. A value at or above size means the path was cut, so
    // the partial text is cleared rather than left to be used.
    if (written <= 0 || static_cast<size_t>(written) >= size)
    {
        out[0] = 0;
        return 0;
    }
    return static_cast<size_t>(written);
}

bool Parse_File_Name(const char* name, sFileName* parsed)
{
    if (!name)
    {
        return false;
    }
    size_t length = std::strlen(name);
    // "YYYYMMDD-hhmmss." is 16 characters, then 3 or more counter digits, then ".k3d".
    if (length < 16 + 3 + 4)
    {
        return false;
    }
    sFileName result{};
    uint32_t date = 0;
    uint32_t time = 0;
    // The fixed part sits at indices 0-7 (date), 8 ('-'), 9-14 (time) and 15 ('.'). The length
    // check above keeps every index in range.
    if (!Read_Fixed(name, 8, &date) || name[8] != '-' || !Read_Fixed(name + 9, 6, &time) || name[15] != '.')
    {
        return false;
    }
    // The counter is whatever lies between index 16 and the last four characters. For a
    // 23-character name that is 3 digits.
    size_t digits = length - 16 - 4;
    if (digits > 10)
    {
        return false;
    }
    uint64_t counter = 0;
    for (size_t i = 0; i < digits; ++i)
    {
        char c = name[16 + i];
        if (!Is_Digit(c))
        {
            return false;
        }
        counter = counter * 10u + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can reach 9999999999, which is why the counter is gathered in 64 bits before this
    // bound.
    if (counter > std::numeric_limits<uint32_t>::max())
    {
        return false;
    }
    const char* extension = name + length - 4;
    if (extension[0] != '.' || Lower(extension[1]) != 'k' || extension[2] != '3' || Lower(extension[3]) != 'd')
    {
        return false;
    }
    result.year = date / 10000u;
    result.month = date / 100u % 100u;
    result.day = date % 100u;
    // For example, time 235960 splits into hour 23, minute 59 and second 60. Second 60 passes, as
    // std::tm allows a leap second. The day is checked only against 1..31, not against its month.
    result.hour = time / 10000u;
    result.minute = time / 100u % 100u;
    result.second = time % 100u;
    result.counter = static_cast<uint32_t>(counter);
    if (result.month < 1 || result.month > 12 || result.day < 1 || result.day > 31 || result.hour > 23 ||
        result.minute > 59 || result.second > 60)
    {
        return false;
    }
    // A null parsed only validates the name.
    if (parsed)
    {
        *parsed = result;
    }
    return true;
}

int64_t Read_Decimal(const char* text, size_t length)
{
    if (!text)
    {
        return 0;
    }
    size_t pos = 0;
    bool negative = false;
    if (pos < length && (text[pos] == '-' || text[pos] == '+'))
    {
        negative = text[pos] == '-';
        ++pos;
    }
    uint64_t magnitude = 0;
    // One more than the largest magnitude so that the negative limit stays reachable.
    const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1u;
    // A bare sign, leading blanks or any non-digit first gives 0. Digits after the number ends are
    // ignored: "12ab" reads 12.
    if (!Read_Digits(text, length, &pos, cap, &magnitude))
    {
        return 0;
    }
    if (negative)
    {
        // A magnitude saturated at cap (2^63) maps to the minimum without negating an out-of-range
        // value. So "-9223372036854775808" reads exactly and longer digit runs clip.
        return magnitude == cap ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    }
    return magnitude == cap ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

int64_t Read_Decimal(const char* text)
{
    return text ? Read_Decimal(text, std::strlen(text)) : 0;
}

uint32_t File_Count_Limit(const char* value)
{
    int64_t count = Read_Decimal(value);
    // "5000", "0" and "-3" all give 0, meaning no limit.
    return (count >= 1 && count <= 4096) ? static_cast<uint32_t>(count) : 0u;
}

uint64_t Total_Size_Limit(const char* value)
{
    int64_t mib = Read_Decimal(value);
    if (mib <= 0)
    {
        return 0;
    }
    // most is (2^64 - 1) / 2^20, floored, so most * kMiB is the largest whole-MiB byte count that
    // fits and the product never wraps.
    const uint64_t most = std::numeric_limits<uint64_t>::max() / kMiB;
    return static_cast<uint64_t>(mib) > most ? most * kMiB : static_cast<uint64_t>(mib) * kMiB;
}

bool Size_Pool(const char* value, sPoolSize* pool)
{
    if (!pool)
    {
        return false;
    }
    int64_t kib = value ? Read_Decimal(value) : 0;
    if (kib <= 0)
    {
        pool->bufferSize = 131072;
        pool->bufferCount = 16;
        return true;
    }
    const uint64_t most = std::numeric_limits<uint64_t>::max() / 1024u;
    uint64_t total = static_cast<uint64_t>(kib) > most ? most * 1024u : static_cast<uint64_t>(kib) * 1024u;
    if (total < 49152)
    {
        total = 49152;
    }
    static const uint32_t sizes[] = {131072, 65536, 32768, 16384};
    uint32_t chosen = 16384;
    for (uint32_t size : sizes)
    {
        // This picks the largest size giving at least three buffers. 48 KiB (49152) fails 128, 64
        // and 32 KiB and gets 3 buffers of 16 KiB. 200 KiB gets 3 of 64 KiB, and the 8 KiB
        // remainder is dropped.
        if (total / size > 2)
        {
            chosen = size;
            break;
        }
    }
    uint64_t count = total / chosen;
    if (count > std::numeric_limits<uint32_t>::max())
    {
        return false;
    }
    pool->bufferSize = chosen;
    pool->bufferCount = static_cast<uint32_t>(count);
    return true;
}

size_t Roll_Shown_Length(const char* value)
{
    if (!value)
    {
        return 0;
    }
    size_t length = std::strlen(value);
    // "10mb" shows "10". A value under three characters has no suffix to drop and shows whole.
    return length >= 3 ? length - 2 : length;
}

bool Parse_Rolling_Time(const char* text, size_t length, std::vector<uint32_t>* times)
{
    if (!text || !times)
    {
        return false;
    }
    size_t pos = 0;
    size_t entries = 0;
    // A seconds value at or above this never comes, so larger hours need not be told apart.
    const uint64_t never = std::numeric_limits<uint32_t>::max();
    while (pos < length)
    {
        uint64_t hours = 0;
        uint64_t minutes = 0;
        // Each entry needs digits, ':' and digits. Hours and minutes are not range-checked:
        // "25:00" gives 90000. A trailing comma ends the loop and is accepted, while empty text
        // reads no entry and fails.
        if (!Read_Digits(text, length, &pos, never, &hours) || pos >= length || text[pos] != ':')
        {
            return false;
        }
        ++pos;
        if (!Read_Digits(text, length, &pos, never, &minutes))
        {
            return false;
        }
        // Both parts are at most 2^32-1 after saturation, so the product cannot overflow 64 bits
        // before it is clipped.
        uint64_t seconds = hours * 3600u + minutes * 60u;
        times->push_back(seconds > never ? static_cast<uint32_t>(never) : static_cast<uint32_t>(seconds));
        ++entries;
        if (pos < length)
        {
            if (text[pos] != ',')
            {
                return false;
            }
            ++pos;
        }
    }
    return entries > 0;
}

eRollParse Parse_Roll(const char* value, sRollRule* rule)
{
    if (!rule)
    {
        return eRollParse_Refused;
    }
    // The rule is reset before any check, so every refusal leaves mode eRoll_None and no times.
    rule->mode = eRoll_None;
    rule->value = 0;
    rule->times.clear();
    if (!value)
    {
        return eRollParse_Refused;
    }
    size_t length = std::strlen(value);
    if (length < 3)
    {
        return eRollParse_Refused;
    }
    // The suffix letters compare case-free, so "2HR" works. The body excludes them, so "10xmb"
    // reads 10.
    char a = Lower(value[length - 2]);
    char b = Lower(value[length - 1]);
    size_t body = length - 2;
    if (a == 'm' && b == 'b')
    {
        int64_t mib = Read_Decimal(value, body);
        if (mib <= 0)
        {
            return eRollParse_Refused;
        }
        const uint64_t most = std::numeric_limits<uint64_t>::max() / kMiB;
        rule->value = static_cast<uint64_t>(mib) > most ? most * kMiB : static_cast<uint64_t>(mib) * kMiB;
        rule->mode = eRoll_Size;
        return eRollParse_Ok;
    }
    if (a == 'h' && b == 'r')
    {
        int64_t hours = Read_Decimal(value, body);
        if (hours == 0)
        {
            return eRollParse_Refused;
        }
        eRollParse result = eRollParse_Ok;
        // A negative count is a huge one read as unsigned: both are cut.
        if (hours < 0 || static_cast<uint64_t>(hours) > kMaxRollHours)
        {
            hours = static_cast<int64_t>(kMaxRollHours);
            result = eRollParse_Cut;
        }
        // At most 1000 * 3600000 = 3600000000 ms, well within 64 bits.
        rule->value = static_cast<uint64_t>(hours) * kMsPerHour;
        rule->mode = eRoll_Age;
        return result;
    }
    if (a == 't' && b == 'm')
    {
        if (!Parse_Rolling_Time(value, body, &rule->times))
        {
            // Parse_Rolling_Time may have appended entries before it failed, so they are removed
            // here.
            rule->times.clear();
            return eRollParse_Refused;
        }
        rule->mode = eRoll_Time;
        return eRollParse_Ok;
    }
    return eRollParse_Refused;
}

int Find_Time_Roll(uint32_t last, uint32_t now, const uint32_t* times, size_t count)
{
    if (!times)
    {
        return -1;
    }
    // For example, last 86390 and now 5 count as the next day. A time of 86395 (at or after last)
    // or 0 (before now) is then due. A step back of less than 43200 s satisfies neither branch, so
    // no time is due.
    bool nextDay = now < last && last - now > kSecondsPerDay / 2;
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t t = times[i];
        // The first match in array order is answered, not the earliest time.
        bool due = nextDay ? ((t >= last && t < kSecondsPerDay) || t < now) : (last <= t && t < now);
        if (due)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

size_t Count_To_Prune(const uint64_t* sizes, size_t count, uint32_t countLimit, uint64_t sizeLimit)
{
    if (!sizes || count <= 1)
    {
        return 0;
    }
    size_t drop = 0;
    if (countLimit != 0 && count > countLimit)
    {
        // For example, 10 files with a limit of 4 give 6 to drop, and the newest is never among
        // them.
        drop = count - countLimit;
    }
    if (drop > count - 1)
    {
        drop = count - 1;
    }
    if (sizeLimit != 0)
    {
        uint64_t sum = 0;
        for (size_t i = drop; i < count; ++i)
        {
            uint64_t s = sizes[i];
            sum = (sum > std::numeric_limits<uint64_t>::max() - s) ? std::numeric_limits<uint64_t>::max() : sum + s;
        }
        // Oldest files go first until the rest fit. Sizes {5,5,5,5} with limit 12 sum to 20, then
        // 15, then 10, so 2 are dropped. The loop always keeps the last file, even when it alone
        // is over the limit.
        while (sum > sizeLimit && drop < count - 1)
        {
            sum = sum >= sizes[drop] ? sum - sizes[drop] : 0;
            ++drop;
        }
    }
    return drop;
}

} // namespace K3File

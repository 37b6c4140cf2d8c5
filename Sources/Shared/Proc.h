// Static process information: the running program's folder and the process start time, which is the
// K3 identity of a process (log file headers, the network hello, shared object records).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

class CProc
{
public:
    // 100 ns ticks from 1601-01-01 to 1970-01-01.
    static constexpr uint64_t EPOCH_1601_TO_1970 = 0x019DB1DED53E8000ull;

    // Writes the folder of the running executable, with its trailing '/', into `buffer`.
    static bool Get_Process_Path(char* buffer, int32_t size)
    {
        if (!buffer || size <= 32)
        {
            if (buffer && size >= 3)
            {
                memcpy(buffer, "./", 3);
            }
            return false;
        }
        // One byte more than the text may take tells a cut path from one that fits exactly.
        const size_t limit = static_cast<size_t>(size) - 3;
        const ssize_t got = readlink("/proc/self/exe", buffer, limit);
        if (got <= 0 || static_cast<size_t>(got) >= limit)
        {
            memcpy(buffer, "./", 3);
            return false;
        }
        buffer[got] = '\0';
        for (ssize_t i = got - 1; i > 0 && buffer[i] != '/' && buffer[i] != '\\'; --i)
        {
            buffer[i] = '\0';
        }
        return true;
    }

    // The start time of the current process in 100 ns ticks since 1601-01-01 00:00 UTC, as halves.
    // A time that cannot be read is a failure (both halves 0): it must never stand as an identity.
    static bool Get_Process_Time(uint32_t* high, uint32_t* low)
    {
        if (!high || !low)
        {
            return false;
        }
        *high = 0;
        *low = 0;
        uint64_t bootSeconds = 0;
        uint64_t startTicks = 0;
        if (!Read_Boot_Time(bootSeconds) || !Read_Start_Ticks("/proc/self/stat", startTicks))
        {
            return false;
        }
        long hz = sysconf(_SC_CLK_TCK);
        if (hz <= 0)
        {
            hz = 100;
        }
        const uint64_t time = startTicks * (10000000u / static_cast<uint64_t>(hz)) + bootSeconds * 10000000u +
                              EPOCH_1601_TO_1970;
        *high = static_cast<uint32_t>(time >> 32);
        *low = static_cast<uint32_t>(time);
        return true;
    }

    // Field 22 (start time after boot, in clock ticks) of a process status text like "/proc/self/stat".
    static bool Read_Start_Ticks(const char* statPath, uint64_t& ticks)
    {
        // The status line is short (the command name is at most 15 characters); a text that fills the
        // buffer is not one.
        char text[8192];
        const int fd = open(statPath, O_RDONLY | O_CLOEXEC);
        if (fd == -1)
        {
            return false;
        }
        size_t length = 0;
        ssize_t got = 0;
        do
        {
            got = read(fd, text + length, sizeof text - 1 - length);
            if (got > 0)
            {
                length += static_cast<size_t>(got);
            }
        } while ((got > 0 || (got < 0 && errno == EINTR)) && length < sizeof text - 1);
        close(fd);
        if (got < 0 || length == 0 || length >= sizeof text - 1)
        {
            return false;
        }
        text[length] = '\0';
        // The command name (field 2) may hold spaces and parentheses: count from the last ')'.
        const char* at = strrchr(text, ')');
        if (!at)
        {
            return false;
        }
        for (int field = 3; field <= 22; ++field)
        {
            at = strchr(at + 1, ' ');
            if (!at)
            {
                return false;
            }
        }
        return Parse_Decimal(at + 1, ticks);
    }

private:
    // Scans the whole of "/proc/stat" (it grows with the number of processors, well past any fixed buffer)
    // for the line "btime <seconds>". Nothing is allocated: a crash handler reads the start time too.
    static bool Read_Boot_Time(uint64_t& seconds)
    {
        static const char key[] = "btime ";
        const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
        if (fd == -1)
        {
            return false;
        }
        char chunk[4096];
        int matched = 0;     // characters of the key matched at the start of the line; -1: not this line
        int digits = 0;
        uint64_t value = 0;
        bool done = false;
        while (!done)
        {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                break;
            }
            for (ssize_t i = 0; i < got && !done; ++i)
            {
                const char c = chunk[i];
                if (matched == static_cast<int>(sizeof key - 1))
                {
                    if (c >= '0' && c <= '9' && digits < 20)
                    {
                        value = value * 10u + static_cast<uint64_t>(c - '0');
                        ++digits;
                        continue;
                    }
                    done = true;
                }
                else if (c == '\n')
                {
                    matched = 0;
                }
                else if (matched >= 0)
                {
                    matched = c == key[matched] ? matched + 1 : -1;
                }
            }
        }
        close(fd);
        if (digits == 0 || value == 0)
        {
            return false;
        }
        seconds = value;
        return true;
    }

    static bool Parse_Decimal(const char* text, uint64_t& value)
    {
        if (*text < '0' || *text > '9')
        {
            return false;
        }
        errno = 0;
        char* end = nullptr;
        value = strtoull(text, &end, 10);
        return errno == 0 && end != text;
    }
};

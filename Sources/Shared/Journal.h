// The K3 library's internal diagnostics log: an interface through which the client, its sinks and sockets
// report their own problems, and the one implementation, which prints each accepted message to standard
// output as two lines (function and line, then time, level and text).
#pragma once

#include "Shared/Clock.h"
#include "Shared/Lock.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Abstract journal interface; its holders share the object through Add_Ref and Release, not
// through delete.
class IJournal
{
public:
    // Levels are ordered by rising severity. Log accepts a message only at or above the verbosity.
    // The values also index the per-level counts and LEVEL_NAMES, so they must stay 0 to 5 with no
    // gaps.
    enum eLevel : int32_t
    {
        eTrace = 0,
        eDebug = 1,
        eInfo = 2,
        eWarning = 3,
        eError = 4,
        eCritical = 5,
    };

    virtual bool Initialize(const char* name) = 0;
    virtual void Set_Verbosity(IJournal::eLevel level) = 0;
    virtual IJournal::eLevel Get_Verbosity() = 0;
    virtual bool Register_Thread(const char* name, uint32_t threadId) = 0;
    virtual bool Unregister_Thread(uint32_t threadId) = 0;
    virtual bool Register_Module(const char* name, void** handle) = 0;
    // With the implicit this as argument 1, the format string is argument 7 and its values start
    // at 8.
    __attribute__((format(printf, 7, 8))) virtual bool Log(IJournal::eLevel level, void* module, const char* file,
                                                           const char* function, uint32_t line, const char* format,
                                                           ...) = 0;
    virtual uint64_t Get_Count(IJournal::eLevel level) = 0;
    virtual int32_t Add_Ref() = 0;
    virtual int32_t Release() = 0;
    virtual ~IJournal() = default;
};

class CJournal : public IJournal
{
public:
    // The two header lines and the text of one message share this buffer; anything past 8191
    // characters is cut.
    static constexpr uint32_t BUFFER_SIZE = 8192;

    CJournal() = default;
    ~CJournal() override { free(m_pBuffer); }

    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // The buffer is allocated only once. Initialize still returns true when malloc fails; Log then
    // rejects every message because the buffer is null.
    bool Initialize(const char* /*name*/) override
    {
        CLock guard(&m_Lock);
        if (!m_pBuffer)
        {
            m_pBuffer = static_cast<char*>(malloc(m_uBufferSize));
        }
        return true;
    }

    void Set_Verbosity(IJournal::eLevel level) override
    {
        CLock guard(&m_Lock);
        m_iVerbosity = level;
    }

    IJournal::eLevel Get_Verbosity() override
    {
        CLock guard(&m_Lock);
        return static_cast<IJournal::eLevel>(m_iVerbosity);
    }

    // Thread registration is not tracked; both calls only report false.
    bool Register_Thread(const char* /*name*/, uint32_t /*threadId*/) override { return false; }
    bool Unregister_Thread(uint32_t /*threadId*/) override { return false; }

    // No module handles are made: the handle is set to null, and Log ignores its module argument.
    bool Register_Module(const char* /*name*/, void** handle) override
    {
        if (handle)
        {
            *handle = nullptr;
        }
        return false;
    }

    __attribute__((format(printf, 7, 8))) bool Log(IJournal::eLevel level, void* /*module*/, const char* /*file*/,
                                                   const char* function, uint32_t line, const char* format,
                                                   ...) override
    {
        // The time of day is taken before the lock, so it may be older than a message another thread logged.
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);

        CLock guard(&m_Lock);
        // With the default verbosity eWarning (3), an eInfo (2) message is dropped and an eError
        // (4) one is printed. The range check keeps the level a valid index into the counts and
        // LEVEL_NAMES.
        if (level < m_iVerbosity || !m_pBuffer || level < eTrace || level > eCritical)
        {
            return false;
        }
        // Only accepted messages are counted.
        ++m_aCounts[level];

        size_t used = 0;
        Put(used, "[%s] : [%d]\n", function ? function : "", static_cast<int>(line));
        // The milliseconds are the tick count modulo 1000, not a fraction of `now`.
        Put(used, "%04d.%02d.%02d %02d:%02d:%02d.%03d: %s: ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(GetTickCount() % 1000u),
            LEVEL_NAMES[level]);
        // The text is skipped once the headers have left only the terminator's byte.
        if (format && used + 1 < m_uBufferSize)
        {
            va_list args;
            va_start(args, format);
            const int length = vsnprintf(m_pBuffer + used, m_uBufferSize - used, format, args);
            va_end(args);
            Advance(used, length);
        }
        // The terminating NUL is not written, and the final newline is written outside the buffer,
        // so even a cut message ends its line.
        fwrite(m_pBuffer, 1, used, stdout);
        fputc('\n', stdout);
        fflush(stdout);
        return true;
    }

    uint64_t Get_Count(IJournal::eLevel level) override
    {
        if (level < eTrace || level > eCritical)
        {
            return 0;
        }
        CLock guard(&m_Lock);
        return m_aCounts[level];
    }

    int32_t Add_Ref() override { return m_iRefs.fetch_add(1) + 1; }

    // The object must come from new. The reference that brings the count to 0 deletes it, and the
    // returned value is a local copy.
    int32_t Release() override
    {
        const int32_t count = m_iRefs.fetch_sub(1) - 1;
        if (count <= 0)
        {
            delete this;
        }
        return count;
    }

private:
    static constexpr const char LEVEL_NAMES[6][16] = {"TRACE: ", "DEBUG: ", "INFO : ", "WARN.: ", "ERROR: ", "CRIT.: "};

    // Appends one formatted piece, cut at the end of the buffer.
    __attribute__((format(printf, 3, 4))) void Put(size_t& used, const char* format, ...)
    {
        // Only the NUL's byte remains, so nothing more can be appended.
        if (used + 1 >= m_uBufferSize)
        {
            return;
        }
        va_list args;
        va_start(args, format);
        const int length = vsnprintf(m_pBuffer + used, m_uBufferSize - used, format, args);
        va_end(args);
        Advance(used, length);
    }

    // vsnprintf returns the length it wanted, not what fit, so `used` is capped at the NUL. For
    // example, used 8000 plus length 500 becomes 8191. A negative length leaves `used` unchanged.
    void Advance(size_t& used, int length)
    {
        if (length > 0)
        {
            used += static_cast<size_t>(length);
            if (used > m_uBufferSize - 1)
            {
                used = m_uBufferSize - 1;
            }
        }
    }

    // Starts at 1 for the creator's reference.
    std::atomic<int32_t> m_iRefs{1};
    CLock m_Lock;
    uint64_t m_aCounts[6] = {0, 0, 0, 0, 0, 0};
    int32_t m_iVerbosity = eWarning;
    uint32_t m_uBufferSize = BUFFER_SIZE;
    char* m_pBuffer = nullptr;
};

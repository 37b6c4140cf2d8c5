// Where the text sink's lines go: the decoded line record that every back-end may read, the back-end contract
// (console, rolling text files, syslog datagrams) and the choice of a back-end by the "/K3.Sink=" option.
#pragma once

#include <cstddef>
#include <cstdint>

struct sTraceDescEx;

class CClTextSink
{
public:
    // One decoded trace data record. Its pointers stay valid until the next record of any channel is decoded.
    struct sLog
    {
        const char*         pChannel;          // channel name
        uint64_t            qwChannel_Length;
        uint64_t            qwIndex;           // sequence number of the trace call
        uint32_t            dwMessage_ID;      // description id
        int32_t             iYear;             // local date and time of the record
        int32_t             iMonth;            // 1-12
        int32_t             iDay;
        int32_t             iHour;
        int32_t             iMinute;
        int32_t             iSecond;
        int32_t             iMillisecond;
        int32_t             iMicrosecond;
        int32_t             iTick;             // the 100 ns digit
        uint64_t            qwTime;            // 100 ns ticks since 1601-01-01 UTC
        uint64_t            qwElapsed;         // 100 ns ticks since the channel's start
        uint32_t            dwLevel;
        uint32_t            dwModule_ID;       // 0 without module
        const char*         pModule;           // the module's name or "Unkn."
        uint64_t            qwModule_Length;
        uint32_t            dwProcessor;
        uint32_t            dwThread_ID;
        const char*         pThread;           // the thread's name or "Unkn."
        uint64_t            qwThread_Length;
        const sTraceDescEx* pDescription;
        const char*         pMessage;          // the rendered message, NUL-terminated
        uint64_t            qwMessage_Length;
    };

    CClTextSink() = default;
    virtual ~CClTextSink() = default;
    CClTextSink(const CClTextSink&) = delete;
    CClTextSink& operator=(const CClTextSink&) = delete;

    // 0, or the error code that becomes the sink's status.
    virtual uint32_t Initialize(char** arguments, int32_t count) = 0;
    // One line without line end; text[length] is a zero byte.
    virtual uint32_t Log(const sLog& line, const char* text, size_t length) = 0;
    virtual uint32_t TryRoll() { return 0; }
    // Writes out whatever the back-end holds.
    virtual uint32_t DumpBuffers() = 0;

    // The back-end that "/K3.Sink=" names ("Console", "FileTxt" or "Syslog", letter case ignored; the console
    // for anything else), not yet initialised; null when it cannot be allocated.
    static CClTextSink* Create(char** arguments, int32_t count);
};

class CClTextConsole final : public CClTextSink
{
public:
    CClTextConsole() = default;
    // The standard output is buffered by the C library: a sink that ends (a crash flush included) must not
    // leave its last lines there.
    ~CClTextConsole() override;

    uint32_t Initialize(char** arguments, int32_t count) override;
    uint32_t Log(const sLog& line, const char* text, size_t length) override;
    uint32_t DumpBuffers() override;
};

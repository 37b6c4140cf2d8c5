// Renders the argument area of a trace data record back into text, by the description's format and
// argument descriptors. Every read stays inside the area and every write inside the caller's buffer.
#pragma once

#include "K3TraceRecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CFormatter
{
public:
    // Answers of Format besides the length written.
    static constexpr int FORMAT_NO_ROOM = -1;   // the text did not fit: a larger buffer may help
    static constexpr int FORMAT_BAD_DATA = -2;  // the area does not hold what the descriptors say: no buffer helps

    // Scratch area in which numbers are written digit by digit from its end, shared by the formatters of one
    // channel (which are never used at the same time).
    class sBuffer
    {
    public:
        static sBuffer* Create();
        virtual int32_t Add_Ref();
        virtual int32_t Release();
        virtual ~sBuffer();

        char* Data() { return m_pData; }
        uint64_t Size() const { return m_qwSize; }

    private:
        sBuffer(char* data, uint64_t size) : m_pData(data), m_qwSize(size) {}

        std::atomic<int32_t> m_iRefs{1};
        char* m_pData;
        uint64_t m_qwSize;
    };

    // One conversion in format order, with the text printed before it; the last element holds only text.
    struct sArg
    {
        uint32_t left = 0;
        uint32_t plus = 0;
        uint32_t alternate = 0;
        char fill = ' ';
        std::string literal;
        uint32_t prefix = 0;
        uint32_t kind = 0;
        int32_t width = 0;       // 0 none, -1 from the arguments
        int32_t precision = 0;   // 0 none, -1 from the arguments
        std::string conversion;  // floating conversions only: what is handed to the bounded print
        // A plain "%f", "%e" or "%g", with at most a written precision, is printed without the bounded print:
        // its letter (0 for any other conversion) and its precision.
        char plain = 0;
        int32_t plain_precision = 6;
        std::unique_ptr<sArg> next;
    };

    // args are not copied: they must outlive the formatter. Without a buffer the formatter makes its own.
    CFormatter(const char* format, const sK3Trace_Arg* args, uint64_t count, sBuffer* buffer);
    virtual ~CFormatter();
    CFormatter(const CFormatter&) = delete;
    CFormatter& operator=(const CFormatter&) = delete;

    // Renders the length bytes at data into text (at most size bytes, NUL included). Answers the length
    // written, FORMAT_NO_ROOM or FORMAT_BAD_DATA; what was written stays, terminated. With a format error the
    // text is "Format string error" and the answer that of the bounded print.
    int Format(char* text, uint64_t size, const uint8_t* data, uint64_t length) const;

    bool Has_Error() const { return m_dwError != 0; }
    // Values written by a peer of the other byte order sit at the end of their slots, bytes swapped.
    void Set_Native_Order(bool native) { m_dwNative = native ? 1 : 0; }

private:
    sArg* Add_Element();

    std::unique_ptr<sArg> m_pFirst;
    sArg* m_pLast = nullptr;
    sBuffer* m_pBuffer;
    const sK3Trace_Arg* m_pArgs;
    uint64_t m_qwCount;
    uint32_t m_dwError = 0;
    uint32_t m_dwNative = 1;
};

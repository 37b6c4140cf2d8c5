// Line format of the text sink: the directive table, the parsing of a format string and the rendering of a line.
#include "ClTextFormat.h"

#include "Client.h"
#include "TxtChannel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// Each spare is extra room asked for on top of what a step writes, so the line buffer grows in
// large steps rather than once per field; NUMBER_SPARE must exceed the longest text any Print
// directive can produce.
constexpr uint64_t TEXT_SPARE = 256;
constexpr uint64_t FIELD_SPARE = 272;
constexpr uint64_t NUMBER_SPARE = 320;
constexpr uint64_t LEVEL_SPARE = 278;
constexpr uint32_t LEVEL_MAX = 5;

// Every name is exactly five characters, which FormatLevel relies on when it appends a fixed
// length of 5; index 0 is the lowest level and LEVEL_MAX the highest.
const char* const g_pLevel[LEVEL_MAX + 1] = {"TRACE", "DEBUG", "INFO ", "WARN.", "ERROR", "PANIC"};

void Text_Field(CClTextFormat* format, const char* text, uint64_t length)
{
    // A null text adds nothing but still asks for the spare room.
    format->Append(text ? text : "", text ? length : 0, FIELD_SPARE);
}

void FormatChannel(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pChannel, l.qwChannel_Length);
}

void FormatMessageId(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%04d", static_cast<int>(l.dwMessage_ID));
}

void FormatMessageIndex(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%04lld", static_cast<long long>(l.qwIndex));
}

void FormatTimeFull(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%02d.%02d.%04d %02d:%02d:%02d.%03d'%03d\"%d", l.iDay, l.iMonth, l.iYear, l.iHour, l.iMinute, l.iSecond,
             l.iMillisecond, l.iMicrosecond, l.iTick);
}

void FormatTimeMedium(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%02d:%02d:%02d.%03d'%03d\"%d", l.iHour, l.iMinute, l.iSecond, l.iMillisecond, l.iMicrosecond, l.iTick);
}

void FormatTimeShort(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%02d:%02d.%03d'%03d\"%d", l.iMinute, l.iSecond, l.iMillisecond, l.iMicrosecond, l.iTick);
}

void FormatTimeDiff(CClTextFormat* f, CClTextSink::sLog& l)
{
    // Elapsed counts ten million units a second; for example, e = 12345678 keeps whole = 12340000
    // and prints "+000001.234'567"8" (seconds, milliseconds, microseconds, last digit).
    const uint64_t e = l.qwElapsed;
    const uint64_t whole = e - e % 10000;
    f->Print("+%06d.%03d'%03d\"%d", static_cast<int32_t>(whole / 10000000),
             static_cast<int>((whole % 10000000) / 10000),
             static_cast<int>((e % 10000) / 10), static_cast<int>(e % 10));
}

void FormatTimeCount(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%019lld", static_cast<long long>(l.qwTime));
}

void FormatLevel(CClTextFormat* f, CClTextSink::sLog& l)
{
    // An out-of-range level is clamped in the caller's record itself, not only in the output.
    if (l.dwLevel > LEVEL_MAX)
    {
        l.dwLevel = LEVEL_MAX;
    }
    // The need passed to Append is 5 + (LEVEL_SPARE - 5), so the room asked for is LEVEL_SPARE in
    // total.
    f->Append(g_pLevel[l.dwLevel], 5, LEVEL_SPARE - 5);
}

void FormatThreadId(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("0x%05X", l.dwThread_ID);
}

void FormatThreadName(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pThread, l.qwThread_Length);
}

void FormatCpuCore(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%02d", static_cast<int>(l.dwProcessor));
}

void FormatModuleId(CClTextFormat* f, CClTextSink::sLog& l)
{
    f->Print("%03d", static_cast<int>(l.dwModule_ID));
}

void FormatModuleName(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pModule, l.qwModule_Length);
}

void FormatFilePath(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (l.pDescription)
    {
        Text_Field(f, l.pDescription->pPath, l.pDescription->qwPath_Length);
    }
}

void FormatFileName(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (l.pDescription)
    {
        Text_Field(f, l.pDescription->pFile_Name, l.pDescription->qwFile_Name_Length);
    }
}

void FormatFileLine(CClTextFormat* f, CClTextSink::sLog& l)
{
    // A record without a description still takes its place in the line, as "000".
    f->Print("%03d", l.pDescription ? static_cast<int>(l.pDescription->wLine) : 0);
}

void FormatFunction(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (l.pDescription)
    {
        Text_Field(f, l.pDescription->pFunction, l.pDescription->qwFunction_Length);
    }
}

void FormatMsg(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pMessage, l.qwMessage_Length);
}

struct sField
{
    const char*                name;
    CClTextFormat::tDirective function;
};

// Lookup compares only the two letters after '%', so every name here must be two characters and
// distinct from the others.
const sField g_pFields[] = {
    {"cn", FormatChannel},    {"id", FormatMessageId},  {"ix", FormatMessageIndex}, {"tf", FormatTimeFull},
    {"tm", FormatTimeMedium}, {"ts", FormatTimeShort},  {"td", FormatTimeDiff},     {"tc", FormatTimeCount},
    {"lv", FormatLevel},      {"ti", FormatThreadId},   {"tn", FormatThreadName},   {"cc", FormatCpuCore},
    {"mi", FormatModuleId},   {"mn", FormatModuleName}, {"ff", FormatFilePath},     {"fs", FormatFileName},
    {"fl", FormatFileLine},   {"fn", FormatFunction},   {"ms", FormatMsg},
};
static_assert(sizeof(g_pFields) / sizeof(g_pFields[0]) == 19, "nineteen directives");

} // namespace

CClTextFormat::~CClTextFormat()
{
    // Clear frees the nodes; the line buffer is owned separately and freed after them.
    Clear();
    free(m_pLine);
}

void CClTextFormat::Clear()
{
    while (m_pFirst)
    {
        sNode* next = m_pFirst->pNext;
        free(m_pFirst->pText);
        free(m_pFirst);
        m_pFirst = next;
    }
    m_pLast = nullptr;
}

uint32_t CClTextFormat::Init(char** arguments, int32_t count)
{
    // The line buffer is made only on the first Init, so a later Init keeps the buffer and only
    // replaces the directive list.
    if (!m_pLine)
    {
        m_pLine = static_cast<char*>(malloc(LINE_INITIAL));
        if (!m_pLine)
        {
            return 2;
        }
        m_qwCapacity = LINE_INITIAL;
        m_qwPosition = 0;
    }
    const char* format = Get_Argument_Text_Value(arguments, count, "/K3.Format=");
    // A missing format, or one with no known directive, falls back to DEFAULT_FORMAT, whose result
    // is returned as is.
    if (format && ParseFormat(format) == 0)
    {
        return 0;
    }
    return ParseFormat(DEFAULT_FORMAT);
}

CClTextFormat::tDirective CClTextFormat::GetFormatFunction(const char* name)
{
    // Both letters must be present: "%c" at the very end of a format gives no directive.
    if (!name || !name[0] || !name[1])
    {
        return nullptr;
    }
    for (const sField& field : g_pFields)
    {
        if (field.name[0] == name[0] && field.name[1] == name[1])
        {
            return field.function;
        }
    }
    return nullptr;
}

CClTextFormat::sNode* CClTextFormat::AddFormatNode(const char* text, uint64_t length, tDirective function)
{
    // calloc leaves pNext, pText and qwLength zero, so a node without literal text needs no
    // further setup.
    sNode* node = static_cast<sNode*>(calloc(1, sizeof(sNode)));
    if (!node)
    {
        return nullptr;
    }
    if (length)
    {
        node->pText = static_cast<char*>(malloc(length + 1));
        if (node->pText)
        {
            memcpy(node->pText, text, length);
            node->pText[length] = 0;
            node->qwLength = length;
        }
    }
    node->pFunction = function;
    if (m_pLast)
    {
        m_pLast->pNext = node;
    }
    else
    {
        m_pFirst = node;
    }
    m_pLast = node;
    return node;
}

uint32_t CClTextFormat::ParseFormat(const char* format)
{
    if (!format || !*format)
    {
        return 2;
    }
    // Directives are looked for first, so that a string without any leaves the current list untouched.
    bool found = false;
    // Only the search runs here; at[1] stops it at a trailing '%'.
    for (const char* at = strchr(format, '%'); at && at[1]; at = strchr(at + 1, '%'))
    {
        if (GetFormatFunction(at + 1))
        {
            found = true;
            break;
        }
    }
    if (!found)
    {
        return 2;
    }

    Clear();
    const char* pending = format;
    const char* at = format;
    while ((at = strchr(at, '%')) != nullptr && at[1])
    {
        tDirective function = GetFormatFunction(at + 1);
        if (!function)
        {
            // An unknown "%xx" is not a directive; pending stays where it was, so those characters
            // become part of the next literal text.
            ++at;
            continue;
        }
        if (!AddFormatNode(pending, static_cast<uint64_t>(at - pending), function))
        {
            Clear();
            return 2;
        }
        // Skips the '%' and its two letters.
        at += 3;
        pending = at;
    }
    const uint64_t rest = strlen(pending);
    if (rest && !AddFormatNode(pending, rest, nullptr))
    {
        Clear();
        return 2;
    }
    return 0;
}

bool CClTextFormat::Make_Room(uint64_t need, uint64_t grow)
{
    // Free room must exceed the need strictly, which keeps one byte for the terminating zero
    // Render writes.
    if (m_qwCapacity - m_qwPosition > need)
    {
        return true;
    }
    // The buffer grows once by grow, and only when the room is short.
    char* larger = static_cast<char*>(realloc(m_pLine, m_qwCapacity + grow));
    if (!larger)
    {
        return false;
    }
    m_pLine = larger;
    m_qwCapacity += grow;
    return true;
}

void CClTextFormat::Append(const char* text, uint64_t length, uint64_t spare)
{
    // Growing by the need itself always leaves more than the need free.
    if (!Make_Room(length + spare, length + spare))
    {
        return;
    }
    memcpy(m_pLine + m_qwPosition, text, length);
    m_qwPosition += length;
}

void CClTextFormat::Print(const char* format, ...)
{
    if (!Make_Room(NUMBER_SPARE, NUMBER_SPARE))
    {
        return;
    }
    va_list args;
    va_start(args, format);
    // vsnprintf writes at most the free room, terminator included, and returns the length it
    // wanted to write.
    const int written = vsnprintf(m_pLine + m_qwPosition, m_qwCapacity - m_qwPosition, format, args);
    va_end(args);
    if (written > 0)
    {
        // Position advances by at most the room before the terminator, so truncated output counts
        // only the characters that fit.
        const uint64_t room = m_qwCapacity - m_qwPosition - 1;
        m_qwPosition += static_cast<uint64_t>(written) < room ? static_cast<uint64_t>(written) : room;
    }
}

bool CClTextFormat::Render(CClTextSink::sLog& line, const char*& text, uint64_t& length)
{
    if (!m_pLine)
    {
        return false;
    }
    // The same buffer is rebuilt for every line; the text handed out stays valid only until the
    // next Render or the destructor.
    m_qwPosition = 0;
    for (const sNode* node = m_pFirst; node; node = node->pNext)
    {
        if (node->pText)
        {
            Append(node->pText, node->qwLength, TEXT_SPARE);
        }
        if (node->pFunction)
        {
            node->pFunction(this, line);
        }
    }
    // Make_Room's strict check leaves this byte free.
    m_pLine[m_qwPosition] = 0;
    text = m_pLine;
    length = m_qwPosition;
    return true;
}

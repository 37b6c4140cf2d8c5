// Line format of the text sink: the directive table, the parsing of a format string and the rendering of a line.
#include "ClTextFormat.h"

#include "Client.h"
#include "TxtChannel.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The free room each kind of append demands beyond its own bytes: literal text, text fields,
// number fields and the level.
constexpr uint64_t TEXT_SPARE = 256;
constexpr uint64_t FIELD_SPARE = 272;
constexpr uint64_t NUMBER_SPARE = 320;
constexpr uint64_t LEVEL_SPARE = 278;
constexpr uint32_t LEVEL_MAX = 5;

// Every level name has five characters, so the level column keeps one width.
const char* const g_pLevel[LEVEL_MAX + 1] = {"TRACE", "DEBUG", "INFO ", "WARN.", "ERROR", "PANIC"};

void Text_Field(CClTextFormat* format, const char* text, uint64_t length)
{
    // A null text appends nothing, and its length is then ignored.
    format->Append(text ? text : "", text ? length : 0, FIELD_SPARE);
}

void FormatChannel(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pChannel, l.qwChannel_Length);
}

// Number fields are written straight into the line, digit by digit, exactly as the printf conversions "%0Nd",
// "%0Nlld" and "%0NX" would write them (a '-' counts towards the width, zeros pad behind it).
char* Put_Decimal(char* at, int64_t value, int width)
{
    // The magnitude is taken in unsigned arithmetic, so even the most negative 64-bit value
    // converts without overflow.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[20];
    int count = 0;
    // Digits are collected lowest first and copied out in reverse; the do loop writes "0" for
    // zero.
    do
    {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    // -5 with width 4 gives "-005". 12345 with width 4 keeps all five digits, because the width is
    // only a minimum.
    if (value < 0)
    {
        *at++ = '-';
        --width;
    }
    for (int pad = width - count; pad > 0; --pad)
    {
        *at++ = '0';
    }
    while (count)
    {
        *at++ = digits[--count];
    }
    return at;
}

char* Put_Hex(char* at, uint32_t value, int width)
{
    static const char g_pDigits[] = "0123456789ABCDEF";
    char digits[8];
    int count = 0;
    do
    {
        // Upper-case digits, collected lowest first; the do loop writes "0" for zero.
        digits[count++] = g_pDigits[value & 0xF];
        value >>= 4;
    } while (value);
    for (int pad = width - count; pad > 0; --pad)
    {
        *at++ = '0';
    }
    while (count)
    {
        *at++ = digits[--count];
    }
    return at;
}

// Fields of ints as the line record holds them.
char* Put_Int(char* at, int value, int width)
{
    return Put_Decimal(at, value, width);
}

void FormatMessageId(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        f->Commit(Put_Int(at, static_cast<int>(l.dwMessage_ID), 4));
    }
}

void FormatMessageIndex(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        // At least four digits: index 42 gives "0042".
        f->Commit(Put_Decimal(at, static_cast<long long>(l.qwIndex), 4));
    }
}

// Minutes, seconds, milliseconds, microseconds and the 100 ns tick: mm:ss.mmm'uuu"t
char* Put_Minutes_On(char* at, const CClTextSink::sLog& l)
{
    // Each part but the last is zero-padded; width 0 leaves the tick digit as it is.
    at = Put_Int(at, l.iMinute, 2);
    *at++ = ':';
    at = Put_Int(at, l.iSecond, 2);
    *at++ = '.';
    at = Put_Int(at, l.iMillisecond, 3);
    *at++ = '\'';
    at = Put_Int(at, l.iMicrosecond, 3);
    *at++ = '"';
    return Put_Int(at, l.iTick, 0);
}

void FormatTimeFull(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        // Day first: "dd.mm.yyyy hh:" followed by the shared minutes tail.
        at = Put_Int(at, l.iDay, 2);
        *at++ = '.';
        at = Put_Int(at, l.iMonth, 2);
        *at++ = '.';
        at = Put_Int(at, l.iYear, 4);
        *at++ = ' ';
        at = Put_Int(at, l.iHour, 2);
        *at++ = ':';
        f->Commit(Put_Minutes_On(at, l));
    }
}

void FormatTimeMedium(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        at = Put_Int(at, l.iHour, 2);
        *at++ = ':';
        f->Commit(Put_Minutes_On(at, l));
    }
}

void FormatTimeShort(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        f->Commit(Put_Minutes_On(at, l));
    }
}

void FormatTimeDiff(CClTextFormat* f, CClTextSink::sLog& l)
{
    const uint64_t e = l.qwElapsed;
    // Elapsed time is in 100 ns ticks, and `whole` drops the part below one millisecond (10000
    // ticks). For 123456789 this gives 12 seconds, 345 ms, 678 µs and tick 9, rendered as
    // "+000012.345'678\"9".
    const uint64_t whole = e - e % 10000;
    if (char* at = f->Field())
    {
        *at++ = '+';
        // The seconds are cut to 32 bits; the width of six is a minimum.
        at = Put_Int(at, static_cast<int32_t>(whole / 10000000), 6);
        *at++ = '.';
        at = Put_Int(at, static_cast<int>((whole % 10000000) / 10000), 3);
        *at++ = '\'';
        at = Put_Int(at, static_cast<int>((e % 10000) / 10), 3);
        *at++ = '"';
        f->Commit(Put_Int(at, static_cast<int>(e % 10), 0));
    }
}

void FormatTimeCount(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        // The tick count is zero-padded to nineteen digits.
        f->Commit(Put_Decimal(at, static_cast<long long>(l.qwTime), 19));
    }
}

void FormatLevel(CClTextFormat* f, CClTextSink::sLog& l)
{
    // The clamp changes the record itself: any level above 5 is shown as PANIC.
    if (l.dwLevel > LEVEL_MAX)
    {
        l.dwLevel = LEVEL_MAX;
    }
    // Exactly five bytes are copied, and 5 plus LEVEL_SPARE - 5 makes the demand LEVEL_SPARE in
    // all.
    f->Append(g_pLevel[l.dwLevel], 5, LEVEL_SPARE - 5);
}

void FormatThreadId(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        *at++ = '0';
        *at++ = 'x';
        // Thread id 0x1A2 renders as "0x001A2".
        f->Commit(Put_Hex(at, l.dwThread_ID, 5));
    }
}

void FormatThreadName(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pThread, l.qwThread_Length);
}

void FormatCpuCore(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        f->Commit(Put_Int(at, static_cast<int>(l.dwProcessor), 2));
    }
}

void FormatModuleId(CClTextFormat* f, CClTextSink::sLog& l)
{
    if (char* at = f->Field())
    {
        f->Commit(Put_Int(at, static_cast<int>(l.dwModule_ID), 3));
    }
}

void FormatModuleName(CClTextFormat* f, CClTextSink::sLog& l)
{
    Text_Field(f, l.pModule, l.qwModule_Length);
}

void FormatFilePath(CClTextFormat* f, CClTextSink::sLog& l)
{
    // Without a description, the path, file name and function fields append nothing.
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
    if (char* at = f->Field())
    {
        // Without a description, the line field shows "000".
        f->Commit(Put_Int(at, l.pDescription ? static_cast<int>(l.pDescription->wLine) : 0, 3));
    }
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

// Directives are matched on their first two characters in this order, and the first match wins, so
// every name must stay distinct.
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
    // m_pLine is left alone, so the line buffer survives a new format.
    m_pLast = nullptr;
}

uint32_t CClTextFormat::Init(char** arguments, int32_t count)
{
    // The line buffer is made only once; a later Init only reads the format again.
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
    // A missing or failing "/K3.Format=" falls back to DEFAULT_FORMAT, whose parse then replaces
    // any nodes left behind.
    if (format && ParseFormat(format) == 0)
    {
        return 0;
    }
    return ParseFormat(DEFAULT_FORMAT);
}

CClTextFormat::tDirective CClTextFormat::GetFormatFunction(const char* name)
{
    // Two characters are required, so a "%m" at the end of the string matches nothing.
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
    // calloc zeroes the text, the length and the next pointer, so a node that carries only a
    // function needs nothing more.
    sNode* node = static_cast<sNode*>(calloc(1, sizeof(sNode)));
    if (!node)
    {
        return nullptr;
    }
    // A directive at the start, or right after another directive, has length 0 and gets a node
    // that holds only its function.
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
            // An unknown directive stays in the text. In "%% %ms" the first two '%' match nothing,
            // so "%% " becomes the text of the message field's node.
            ++at;
            continue;
        }
        if (!AddFormatNode(pending, static_cast<uint64_t>(at - pending), function))
        {
            Clear();
            return 2;
        }
        // This skips the '%' and the directive's two letters.
        at += 3;
        pending = at;
    }
    // Text after the last directive becomes a final node without a function.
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
    // Strictly more than `need` must be free. Every append leaves more than its own length free,
    // so at least one byte is always left for the zero that Render writes.
    if (m_qwCapacity - m_qwPosition > need)
    {
        return true;
    }
    // The capacity grows by exactly `grow` bytes. On failure, the old buffer and the position stay
    // as they were.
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
        // A piece that does not fit is dropped, and the line goes on without it.
        return;
    }
    memcpy(m_pLine + m_qwPosition, text, length);
    m_qwPosition += length;
}

char* CClTextFormat::Field()
{
    // The number writers never check the end of the buffer; they rely on these free bytes.
    return Make_Room(NUMBER_SPARE, NUMBER_SPARE) ? m_pLine + m_qwPosition : nullptr;
}

void CClTextFormat::Commit(char* end)
{
    // `end` must come from this append's Field(), because a later growth can move the buffer.
    m_qwPosition = static_cast<uint64_t>(end - m_pLine);
}

bool CClTextFormat::Render(CClTextSink::sLog& line, const char*& text, uint64_t& length)
{
    if (!m_pLine)
    {
        return false;
    }
    // Each record rebuilds the line from position 0 in the same buffer.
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
    // The closing zero always fits, because Make_Room leaves at least one byte free.
    m_pLine[m_qwPosition] = 0;
    text = m_pLine;
    length = m_qwPosition;
    return true;
}

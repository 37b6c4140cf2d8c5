// Format reading shared by the trace descriptions and the argument formatter.
#include "Format_Parser.h"

#include "K3TraceRecords.h"

#include <cstring>

namespace
{
// Tried in this order, each over its own length, so longer forms win over their prefixes.
const sK3Prefix g_pPrefixes[] = {
    {"I64", 3, K3PREFIX_I64},
    {"I32", 3, K3PREFIX_I32},
    {"ll", 2, K3PREFIX_LL},
    {"hh", 2, K3PREFIX_HH},
    {"h", 1, K3PREFIX_H},
    {"l", 1, K3PREFIX_L},
    {"L", 1, K3PREFIX_LONG_DOUBLE},
    {"I", 1, K3PREFIX_SIZE},
    {"z", 1, K3PREFIX_SIZE},
    {"t", 1, K3PREFIX_SIZE},
    {"w", 1, K3PREFIX_W},
    {"j", 1, K3PREFIX_J},
    {"", 0, K3PREFIX_NONE},
};

bool Is_Digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a width or a precision, '*' (-1: taken from the arguments) or a run of digits, which makes the conversion
// sized; a value beyond 31 bits marks the overflow and keeps reading the run.
const char* Read_Size(const char* pos, int32_t& value, sK3Conversion& c)
{
    if (*pos == '*')
    {
        value = -1;
        c.sized = true;
        return pos + 1;
    }
    if (!Is_Digit(*pos))
    {
        return pos;
    }
    int64_t number = 0;
    for (; Is_Digit(*pos); ++pos)
    {
        number = number * 10 + (*pos - '0');
        if (number > INT32_MAX)
        {
            c.overflow = true;
            number = INT32_MAX;
        }
    }
    value = static_cast<int32_t>(number);
    c.sized = true;
    return pos;
}
} // namespace

const sK3Prefix* Get_Prefix(const char* text)
{
    if (!text)
    {
        return nullptr;
    }
    for (const sK3Prefix* prefix = g_pPrefixes; prefix->length; ++prefix)
    {
        if (strncmp(text, prefix->text, prefix->length) == 0)
        {
            return prefix;
        }
    }
    return nullptr;
}

eK3Conversion_Kind sK3Conversion::Kind() const
{
    switch (letter)
    {
    case 'd':
    case 'i':
        return K3KIND_SIGNED;
    case 'u':
        return K3KIND_UNSIGNED;
    case 'x':
        return K3KIND_HEX;
    case 'X':
        return K3KIND_HEX_UPPER;
    case 'o':
        return K3KIND_OCTAL;
    case 'b':
        return K3KIND_BINARY;
    case 'c':
    case 'C':
        return K3KIND_CHAR;
    case 's':
    case 'S':
        return K3KIND_STRING;
    case 'p':
        return K3KIND_POINTER;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        return K3KIND_FLOAT;
    default:
        return K3KIND_INVALID;
    }
}

uint8_t sK3Conversion::Value_Type() const
{
    switch (Kind())
    {
    case K3KIND_SIGNED:
    case K3KIND_UNSIGNED:
    case K3KIND_HEX:
    case K3KIND_HEX_UPPER:
    case K3KIND_OCTAL:
    case K3KIND_BINARY:
        switch (prefix)
        {
        case K3PREFIX_HH:
            return K3TRACE_ARG_CHAR;
        case K3PREFIX_H:
            return K3TRACE_ARG_INT16;
        case K3PREFIX_J:
            return K3TRACE_ARG_INTMAX;
        case K3PREFIX_I64:
        case K3PREFIX_LL:
        case K3PREFIX_L:
        case K3PREFIX_SIZE:
        case K3PREFIX_LONG_DOUBLE:
            return K3TRACE_ARG_INT64;
        default:
            return K3TRACE_ARG_INT32;
        }
    case K3KIND_FLOAT:
        // A long double is passed in 16 bytes: reading it as a double would desynchronise every argument
        // after it, so it gets a type of its own.
        return prefix == K3PREFIX_LONG_DOUBLE ? K3TRACE_ARG_LDOUBLE : K3TRACE_ARG_DOUBLE;
    case K3KIND_CHAR:
        return prefix == K3PREFIX_L ? K3TRACE_ARG_WCHAR32 : K3TRACE_ARG_CHAR;
    case K3KIND_STRING:
        if (prefix == K3PREFIX_H)
        {
            return K3TRACE_ARG_STR8_H;
        }
        return (letter == 'S' || prefix == K3PREFIX_L) ? K3TRACE_ARG_STR32 : K3TRACE_ARG_STR8;
    case K3KIND_POINTER:
        return K3TRACE_ARG_POINTER;
    default:
        return K3TRACE_ARG_NONE;
    }
}

CFormat_Parser::eToken CFormat_Parser::Next(const char*& text, size_t& length, sK3Conversion& conversion)
{
    if (!m_pPos || !*m_pPos)
    {
        return eEnd;
    }

    if (*m_pPos != '%')
    {
        const char* end = strchr(m_pPos, '%');
        text = m_pPos;
        length = end ? static_cast<size_t>(end - m_pPos) : strlen(m_pPos);
        m_pPos += length;
        return eText;
    }

    if (m_pPos[1] == '%')
    {
        text = m_pPos;
        length = 1;
        m_pPos += 2;
        return eText;
    }

    sK3Conversion c;
    c.start = m_pPos;
    const char* pos = m_pPos + 1;

    for (;; ++pos)
    {
        if (*pos == '-')
        {
            c.left = true;
        }
        else if (*pos == '+')
        {
            c.plus = true;
        }
        else if (*pos == '#')
        {
            c.alternate = true;
        }
        else if (*pos == '0')
        {
            c.zero = true;
            c.sized = true;
        }
        else if (*pos != ' ' && *pos != '\'')
        {
            break;
        }
    }

    pos = Read_Size(pos, c.width, c);
    if (*pos == '.')
    {
        pos = Read_Size(pos + 1, c.precision, c);
    }

    if (const sK3Prefix* prefix = Get_Prefix(pos))
    {
        c.prefix = prefix->code;
        c.prefix_text = pos;
        c.prefix_length = prefix->length;
        pos += prefix->length;
    }

    c.letter = *pos;
    if (c.Kind() == K3KIND_INVALID)
    {
        // Printed as written; the letter itself is read again as ordinary text (it may start a conversion).
        text = m_pPos;
        length = static_cast<size_t>(pos - m_pPos);
        m_pPos = pos;
        return eText;
    }

    ++pos;
    c.length = static_cast<uint32_t>(pos - m_pPos);
    m_pPos = pos;
    conversion = c;
    return eConversion;
}

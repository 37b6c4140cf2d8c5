// Bounded formatted printing and the three text converters between UTF-8, UTF-16 and UTF-32.
// The converters never write past the size they are given, never split a character and always terminate
// the target; the K3 records, files and packets carry their exact output, so their lossy edges are fixed:
// characters beyond the basic plane become '*' in UTF-16, lone surrogates become '?' in UTF-8.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>

// Formats into `buffer`, writing at most `size` bytes including the NUL; answers the length the whole text
// would have had (negative on a format error).
inline int PSPrint(char* buffer, uint64_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

inline int PSPrint(char* buffer, uint64_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
    return length;
}

constexpr uint32_t CONVERT_FAILED = 0xFFFFFFFFu;

// UTF-8 to UTF-16 units; `size` counts the terminator. Answers the units written before it (0 when a
// pointer is null or the size is 0, then nothing is written). Continuation bytes are not validated.
// A sequence cut short by the source's terminator becomes one '?' and the reading stops at the terminator.
inline uint32_t Convert_UTF8_To_UTF16(const char* source, uint16_t* target, uint32_t size)
{
    if (!target || !size || !source)
    {
        return 0;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(source);
    uint32_t written = 0;
    while (*in && written < size - 1)
    {
        const unsigned b = *in;
        unsigned length = 1;
        if (b >= 0xFC)
        {
            length = 6;
        }
        else if (b >= 0xF8)
        {
            length = 5;
        }
        else if (b >= 0xF0)
        {
            length = 4;
        }
        else if (b >= 0xE0)
        {
            length = 3;
        }
        else if (b >= 0x80)
        {
            length = 2;
        }

        unsigned present = 1;
        while (present < length && in[present])
        {
            ++present;
        }
        if (present < length)
        {
            target[written++] = '?';
            break;
        }

        uint16_t unit = 0;
        switch (length)
        {
        case 1:
            unit = static_cast<uint16_t>(b);
            break;
        case 2:
            unit = static_cast<uint16_t>(((b & 0x1Fu) << 6) | (in[1] & 0x3Fu));
            break;
        case 3:
            unit = static_cast<uint16_t>(((b & 0x0Fu) << 12) | ((in[1] & 0x3Fu) << 6) | (in[2] & 0x3Fu));
            break;
        default:
            unit = '*';
            break;
        }
        target[written++] = unit;
        in += length;
    }
    target[written] = 0;
    return written;
}

namespace ShText
{
// Writes one code point as UTF-8 when it fits beside the terminator; answers false (nothing written) else.
inline bool Put_UTF8(uint32_t cp, unsigned char*& out, uint32_t& room)
{
    if (cp < 0x80u)
    {
        *out++ = static_cast<unsigned char>(cp);
        room -= 1;
        return true;
    }
    if (cp <= 0x7FFu)
    {
        if (room <= 2)
        {
            return false;
        }
        *out++ = static_cast<unsigned char>(0xC0u | (cp >> 6));
        *out++ = static_cast<unsigned char>(0x80u | (cp & 0x3Fu));
        room -= 2;
        return true;
    }
    if (cp <= 0xFFFFu)
    {
        if (room <= 3)
        {
            return false;
        }
        *out++ = static_cast<unsigned char>(0xE0u | (cp >> 12));
        *out++ = static_cast<unsigned char>(0x80u | ((cp >> 6) & 0x3Fu));
        *out++ = static_cast<unsigned char>(0x80u | (cp & 0x3Fu));
        room -= 3;
        return true;
    }
    if (cp <= 0x1FFFFFu)
    {
        if (room <= 4)
        {
            return false;
        }
        *out++ = static_cast<unsigned char>(0xF0u | (cp >> 18));
        *out++ = static_cast<unsigned char>(0x80u | ((cp >> 12) & 0x3Fu));
        *out++ = static_cast<unsigned char>(0x80u | ((cp >> 6) & 0x3Fu));
        *out++ = static_cast<unsigned char>(0x80u | (cp & 0x3Fu));
        room -= 4;
        return true;
    }
    *out++ = '?';
    room -= 1;
    return true;
}
} // namespace ShText

// UTF-16 units to UTF-8; `size` counts the terminator. Answers the bytes written before it, or
// CONVERT_FAILED when a pointer is null or the size is 0 (then nothing is written). Only a high surrogate
// followed by a low one forms a pair; any other surrogate becomes '?'.
inline uint32_t Convert_UTF16_To_UTF8(const uint16_t* source, char* target, uint32_t size)
{
    if (!source || !target || !size)
    {
        return CONVERT_FAILED;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(target);
    uint32_t room = size;
    while (*source && room > 1)
    {
        const uint32_t u = *source;
        uint32_t cp = u;
        unsigned units = 1;
        if (u >= 0xD800u && u <= 0xDFFFu)
        {
            const uint32_t c = source[1];
            if (u <= 0xDBFFu && c >= 0xDC00u && c <= 0xDFFFu)
            {
                cp = (((u & 0x3FFu) << 10) | (c & 0x3FFu)) + 0x10000u;
                units = 2;
            }
            else
            {
                cp = '?';
            }
        }
        if (!ShText::Put_UTF8(cp, out, room))
        {
            break;
        }
        source += units;
    }
    *out = 0;
    return size - room;
}

// UTF-32 code points (the platform's wide characters) to UTF-8, with the rules of Convert_UTF16_To_UTF8.
// Surrogate code points are encoded like any other; code points above 0x1FFFFF become '?'.
inline uint32_t Convert_UTF32_To_UTF8(const wchar_t* source, char* target, uint32_t size)
{
    static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 code points");
    if (!source || !target || !size)
    {
        return CONVERT_FAILED;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(target);
    uint32_t room = size;
    while (*source && room > 1)
    {
        if (!ShText::Put_UTF8(static_cast<uint32_t>(*source), out, room))
        {
            break;
        }
        ++source;
    }
    *out = 0;
    return size - room;
}

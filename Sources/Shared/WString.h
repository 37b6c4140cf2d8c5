// The growable 8-bit (UTF-8 by convention) string of the foundation. Every enlargement is an exact fit,
// so a string that is set once and read many times costs no spare memory.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class CWString
{
public:
    CWString() = default;
    ~CWString() { free(m_pBuffer); }

    CWString(const CWString&) = delete;
    CWString& operator=(const CWString&) = delete;

    // The text, or null while the string holds none.
    const char* Get() const { return m_pBuffer; }
    char* Get() { return m_pBuffer; }
    uint32_t Get_Capacity() const { return m_uCapacity; }
    uint32_t Get_Length() const { return m_pBuffer ? static_cast<uint32_t>(strlen(m_pBuffer)) : 0u; }

    // Null text empties the string. The copy is an overlapping move, so a text taken from this string's own
    // buffer (a suffix, say) may be set back into it.
    bool Set(const char* text)
    {
        if (!text)
        {
            Reset();
            return true;
        }
        if (!m_pBuffer && m_uCapacity)
        {
            m_uCapacity = 0;
            return false;
        }
        const size_t length = strlen(text);
        if (length >= UINT32_MAX)
        {
            return false;
        }
        if (m_uCapacity <= length)
        {
            char* block = static_cast<char*>(malloc(length + 1));
            if (!block)
            {
                return false;
            }
            memcpy(block, text, length + 1);
            free(m_pBuffer);
            m_pBuffer = block;
            m_uCapacity = static_cast<uint32_t>(length + 1);
            return true;
        }
        memmove(m_pBuffer, text, length + 1);
        return true;
    }

    // Appends `count` NUL-terminated texts (null ones are skipped). Lengths are measured before anything is
    // copied and the old block is freed last, so arguments taken from this string's own text stay valid.
    bool Append(uint32_t count, ...)
    {
        va_list args;
        va_start(args, count);
        const bool done = Append_List(count, args);
        va_end(args);
        return done;
    }

    bool Append_List(uint32_t count, va_list args)
    {
        const size_t oldLength = m_pBuffer ? strlen(m_pBuffer) : 0u;
        size_t newLength = oldLength;
        va_list measure;
        va_copy(measure, args);
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* piece = va_arg(measure, const char*);
            newLength += Piece_Length(piece, oldLength);
        }
        va_end(measure);
        if (newLength >= UINT32_MAX)
        {
            return false;
        }

        char* target = m_pBuffer;
        char* oldBlock = nullptr;
        if (!m_pBuffer || newLength >= m_uCapacity)
        {
            target = static_cast<char*>(malloc(newLength + 1));
            if (!target)
            {
                return false;
            }
            if (oldLength)
            {
                memcpy(target, m_pBuffer, oldLength);
            }
            oldBlock = m_pBuffer;
        }
        size_t at = oldLength;
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* piece = va_arg(args, const char*);
            const size_t length = Piece_Length(piece, oldLength);
            if (length)
            {
                memmove(target + at, piece, length);
                at += length;
            }
        }
        target[at] = '\0';
        if (target != m_pBuffer)
        {
            free(oldBlock);
            m_pBuffer = target;
            m_uCapacity = static_cast<uint32_t>(newLength + 1);
        }
        return true;
    }

    // Makes sure the block holds at least `capacity` bytes, keeping the text (blocks only grow, and the
    // text always fits the block it came from, so it fits the larger one).
    bool Reserve(uint32_t capacity)
    {
        if (capacity == 0 || (m_pBuffer && m_uCapacity >= capacity))
        {
            return true;
        }
        char* block = static_cast<char*>(malloc(capacity));
        if (!block)
        {
            return false;
        }
        block[0] = '\0';
        if (m_pBuffer)
        {
            memcpy(block, m_pBuffer, strlen(m_pBuffer) + 1);
        }
        free(m_pBuffer);
        m_pBuffer = block;
        m_uCapacity = capacity;
        return true;
    }

    // Cuts the text to `length` characters (no effect when it is shorter); the block is kept.
    void Truncate(uint32_t length)
    {
        if (m_pBuffer && length < m_uCapacity)
        {
            m_pBuffer[length] = '\0';
        }
    }

    // Reads at most `length` hexadecimal digits into `result`, wrapping in the width of T.
    // A NUL before that ends the reading successfully; any other non-digit ends it with false.
    template <typename T>
    static bool Str2Hex(const char* text, uint64_t length, T& result)
    {
        result = 0;
        if (!text)
        {
            return false;
        }
        for (uint64_t i = 0; i < length; ++i)
        {
            const char c = text[i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
            {
                digit = static_cast<unsigned>(c - '0');
            }
            else if (c >= 'A' && c <= 'F')
            {
                digit = static_cast<unsigned>(c - 'A' + 10);
            }
            else if (c >= 'a' && c <= 'f')
            {
                digit = static_cast<unsigned>(c - 'a' + 10);
            }
            else if (c == '\0')
            {
                return true;
            }
            else
            {
                return false;
            }
            result = static_cast<T>(result * 16u + digit);
        }
        return true;
    }

private:
    // A piece inside this string's text ends where that text ends: its terminator may already have been
    // overwritten by an earlier piece when it is copied.
    size_t Piece_Length(const char* piece, size_t oldLength) const
    {
        if (!piece)
        {
            return 0;
        }
        const uintptr_t at = reinterpret_cast<uintptr_t>(piece);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(m_pBuffer);
        if (m_pBuffer && at >= begin && at <= begin + oldLength)
        {
            return static_cast<size_t>(begin + oldLength - at);
        }
        return strlen(piece);
    }

    void Reset()
    {
        free(m_pBuffer);
        m_pBuffer = nullptr;
        m_uCapacity = 0;
    }

    char* m_pBuffer = nullptr;
    uint32_t m_uCapacity = 0;
};

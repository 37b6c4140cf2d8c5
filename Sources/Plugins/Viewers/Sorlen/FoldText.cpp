// ASCII-only case folding and the substring search that the match expressions run on every record.
#include "FoldText.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <emmintrin.h>

namespace FoldText
{

namespace
{

// ASCII case folding only: texts are UTF-8 and other bytes compare as they are, whatever the process locale.
struct sFoldTable
{
    unsigned char lower[256];
    constexpr sFoldTable()
        : lower()
    {
        for (int i = 0; i < 256; ++i)
        {
            lower[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
        }
    }
};
constexpr sFoldTable g_sFold;

inline unsigned char Fold(char c)
{
    return g_sFold.lower[static_cast<unsigned char>(c)];
}

// How rarely a byte appears in log messages, higher is rarer: blanks and the common letters of English text are
// everywhere, digits and punctuation less so, everything else seldom.
struct sRarityTable
{
    uint8_t score[256];
    constexpr sRarityTable()
        : score()
    {
        const char byFrequency[] = "etaoinsrhldcumfpgwybvkxjqz";
        for (int i = 0; i < 256; ++i)
        {
            score[i] = 150;
        }
        for (int i = 0; byFrequency[i]; ++i)
        {
            score[static_cast<unsigned char>(byFrequency[i])] = static_cast<uint8_t>(10 + 4 * i);
            score[static_cast<unsigned char>(byFrequency[i] - ('a' - 'A'))] = static_cast<uint8_t>(10 + 4 * i);
        }
        for (int c = '0'; c <= '9'; ++c)
        {
            score[c] = 60;
        }
        for (const char c : {'.', ',', ':', '/', '-', '_', '(', ')', '=', '[', ']'})
        {
            score[static_cast<unsigned char>(c)] = 50;
        }
        score[static_cast<unsigned char>(' ')] = 0;
    }
};
constexpr sRarityTable g_sRarity;

} // namespace

// Compares `count` bytes ignoring ASCII case. Stops at the first difference, so a terminated text shorter than
// `count` is never read past its terminator.
bool Equal_Fold(const char* a, const char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (Fold(a[i]) != Fold(b[i]))
        {
            return false;
        }
    }
    return true;
}

bool Equal_Fold(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        if (Fold(*a) != Fold(*b))
        {
            return false;
        }
        if (*a == 0)
        {
            return true;
        }
    }
}

const char* Find_Fold(const char* text, const char* word)
{
    const size_t length = strlen(word);
    for (; *text; ++text)
    {
        if (Equal_Fold(text, word, length))
        {
            return text;
        }
    }
    return nullptr;
}

// The position of the needle's rarest byte: scanning for it finds few candidates to compare.
size_t Rare_Index(const char* needle, size_t length)
{
    size_t best = 0;
    for (size_t i = 1; i < length; ++i)
    {
        if (g_sRarity.score[static_cast<unsigned char>(needle[i])] >
            g_sRarity.score[static_cast<unsigned char>(needle[best])])
        {
            best = i;
        }
    }
    return best;
}

// Whether `needle` occurs in `hay`, ignoring ASCII case. The hay is scanned sixteen bytes at a time for one byte of
// the needle (`rare`, in either case), and only where it occurs is the whole needle compared: a folded compare at
// every offset costs several times more on log messages.
bool Contains(const char* hay, size_t hayLength, const char* needle, size_t needleLength, size_t rare)
{
    if (needleLength == 0)
    {
        return true;
    }
    if (needleLength > hayLength)
    {
        return false;
    }
    if (rare >= needleLength)
    {
        rare = 0;
    }
    const char lower = static_cast<char>(Fold(needle[rare]));
    const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - ('a' - 'A')) : lower;
    // Where the rare byte may stand for a match that fits: from `first` to `last`, both included.
    const char* p = hay + rare;
    const char* const last = p + (hayLength - needleLength);
    const __m128i lowerBytes = _mm_set1_epi8(lower);
    const __m128i upperBytes = _mm_set1_epi8(upper);
    for (; last - p >= 15; p += 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, lowerBytes), _mm_cmpeq_epi8(block, upperBytes))));
        while (mask)
        {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (Equal_Fold(p + bit - rare, needle, needleLength))
            {
                return true;
            }
            mask &= mask - 1;
        }
    }
    for (; p <= last; ++p)
    {
        if ((*p == lower || *p == upper) && Equal_Fold(p - rare, needle, needleLength))
        {
            return true;
        }
    }
    return false;
}

bool Is_Ascii(const char* text, size_t length)
{
    size_t i = 0;
    for (; i + 16 <= length; i += 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        if (_mm_movemask_epi8(block) != 0)
        {
            return false;
        }
    }
    for (; i < length; ++i)
    {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
        {
            return false;
        }
    }
    return true;
}

} // namespace FoldText

// Byte-string comparisons that ignore the case of ASCII letters only: texts are UTF-8 and every other byte compares
// as it is, whatever the process locale. Shared by the match expressions and their regular expressions' prefilter.
#pragma once

#include <cstddef>

namespace FoldText
{

// Compares `count` bytes ignoring ASCII case. Stops at the first difference, so a terminated text shorter than
// `count` is never read past its terminator.
bool Equal_Fold(const char* a, const char* b, size_t count);
// Two terminated texts, ignoring ASCII case.
bool Equal_Fold(const char* a, const char* b);
// The first occurrence of `word` in the terminated `text`, ignoring ASCII case; null when none.
const char* Find_Fold(const char* text, const char* word);

// The position of the needle's rarest byte in log messages: scanning for it finds few candidates to compare.
size_t Rare_Index(const char* needle, size_t length);

// Whether `needle` occurs in `hay`, ignoring ASCII case; `rare` is a position in the needle (Rare_Index).
bool Contains(const char* hay, size_t hayLength, const char* needle, size_t needleLength, size_t rare = 0);

// Whether every byte is below 0x80.
bool Is_Ascii(const char* text, size_t length);

} // namespace FoldText

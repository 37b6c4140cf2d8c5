// Arbitrary bytes as a regular expression and a text (split at the first NUL byte): the pattern is compiled and,
// when accepted, matched against the text and a few fixed ones. The required-literal prefilter must never change
// an answer: a difference from the engine's own is a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "RegExp.h"

namespace
{

void Check(CRegExp& expression, const char* text, size_t length)
{
    if (expression.Match(text, length) != expression.Match_Without_Prefilter(text, length))
    {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t split = strnlen(bytes, size);
    const std::string text = split < size ? std::string(bytes + split + 1, size - split - 1) : std::string();

    CRegExp expression;
    if (!expression.Compile(bytes, split))
    {
        if (expression.Get_Error().empty())
        {
            __builtin_trap();
        }
        return 0;
    }
    static const char* const fixed[] = {"", "a", "GET /x answered status 503, retry", "o\xE2\x84\xAA",
                                        "\xEF\xBB\xBF\x61", "\xFF\xC3"};
    for (const char* sample : fixed)
    {
        Check(expression, sample, strlen(sample));
    }
    Check(expression, text.data(), text.size());
    Check(expression, nullptr, 0);
    return 0;
}

// Throughput of the text converters in MB/s of source text, each beside the C library's iconv doing the
// same conversion on the same text in the same run.
#include "Shared/Text.h"

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <string>
#include <vector>

namespace
{
// Trace-like text: mostly ASCII with some accented letters and symbols, as names and messages are.
std::string Sample_Utf8()
{
    std::string text;
    // The loop appends whole copies of the line until the text reaches 4000 bytes, so the text
    // always ends on a complete line and never splits a multi-byte sequence.
    while (text.size() < 4000)
    {
        text += "Channel \xC3\xA9v\xC3\xA9nement #42: value=3.14 \xE2\x82\xAC ok; ";
    }
    return text;
}

std::vector<uint16_t> Sample_Utf16()
{
    const std::string utf8 = Sample_Utf8();
    // Each UTF-8 byte yields at most one UTF-16 unit, so one unit per source byte plus one for the
    // terminator is always enough room.
    std::vector<uint16_t> units(utf8.size() + 1);
    const uint32_t length = Convert_UTF8_To_UTF16(utf8.c_str(), units.data(), static_cast<uint32_t>(units.size()));
    // Trims the buffer to the converted units plus one slot for the terminator; the later
    // benchmarks subtract that slot (size() - 1) when they count source bytes.
    units.resize(length + 1);
    return units;
}

std::vector<wchar_t> Sample_Utf32()
{
    const std::vector<uint16_t> units = Sample_Utf16();
    // Widens each UTF-16 unit, terminator included, into one wchar_t, as is.
    return std::vector<wchar_t>(units.begin(), units.end());
}

void Run_Iconv(benchmark::State& state, const char* to, const char* from, const void* source, size_t bytes,
               size_t targetBytes)
{
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1, and the benchmark is then skipped.
    if (cd == reinterpret_cast<iconv_t>(-1))
    {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<char> target(targetBytes);
    for (auto _ : state)
    {
        char* in = const_cast<char*>(static_cast<const char*>(source));
        size_t inLeft = bytes;
        char* out = target.data();
        size_t outLeft = target.size();
        // Returns the descriptor to its initial state, so every iteration converts from the same
        // start as the first.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        iconv(cd, &in, &inLeft, &out, &outLeft);
        benchmark::DoNotOptimize(out);
    }
    iconv_close(cd);
    // Throughput counts source bytes, the same measure the converter benchmarks use, so the MB/s
    // of each pair compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
} // namespace

static void Zelmar_Utf8ToUtf16(benchmark::State& state)
{
    const std::string source = Sample_Utf8();
    std::vector<uint16_t> target(source.size() + 1);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            Convert_UTF8_To_UTF16(source.c_str(), target.data(), static_cast<uint32_t>(target.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(Zelmar_Utf8ToUtf16);

static void Iconv_Utf8ToUtf16(benchmark::State& state)
{
    const std::string source = Sample_Utf8();
    // Two bytes per UTF-16LE unit, one unit per source byte, plus 2 bytes for a terminator: the
    // same room the converter gets.
    Run_Iconv(state, "UTF-16LE", "UTF-8", source.data(), source.size(), source.size() * 2 + 2);
}
BENCHMARK(Iconv_Utf8ToUtf16);

static void Zelmar_Utf16ToUtf8(benchmark::State& state)
{
    const std::vector<uint16_t> source = Sample_Utf16();
    // One UTF-16 unit becomes at most 3 UTF-8 bytes, and a surrogate pair of two units becomes 4,
    // so 3 bytes per unit plus one for the terminator suffice.
    std::vector<char> target(source.size() * 3 + 1);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            Convert_UTF16_To_UTF8(source.data(), target.data(), static_cast<uint32_t>(target.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>((source.size() - 1) * sizeof(uint16_t)));
}
BENCHMARK(Zelmar_Utf16ToUtf8);

static void Iconv_Utf16ToUtf8(benchmark::State& state)
{
    const std::vector<uint16_t> source = Sample_Utf16();
    Run_Iconv(state, "UTF-8", "UTF-16LE", source.data(), (source.size() - 1) * sizeof(uint16_t),
              source.size() * 3 + 1);
}
BENCHMARK(Iconv_Utf16ToUtf8);

static void Zelmar_Utf32ToUtf8(benchmark::State& state)
{
    const std::vector<wchar_t> source = Sample_Utf32();
    // Allows up to 4 UTF-8 bytes per wchar_t, plus one for the terminator.
    std::vector<char> target(source.size() * 4 + 1);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            Convert_UTF32_To_UTF8(source.data(), target.data(), static_cast<uint32_t>(target.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>((source.size() - 1) * sizeof(wchar_t)));
}
BENCHMARK(Zelmar_Utf32ToUtf8);

static void Iconv_Utf32ToUtf8(benchmark::State& state)
{
    const std::vector<wchar_t> source = Sample_Utf32();
    // "WCHAR_T" is iconv's name for the platform's own wchar_t encoding, the form the source
    // vector holds.
    Run_Iconv(state, "UTF-8", "WCHAR_T", source.data(), (source.size() - 1) * sizeof(wchar_t),
              source.size() * 4 + 1);
}
BENCHMARK(Iconv_Utf32ToUtf8);

BENCHMARK_MAIN();

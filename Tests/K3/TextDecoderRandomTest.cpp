// Mutated record streams through the decoder: under the sanitizers every read must stay inside its record.
#include "TextDecoderFeed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

// Starts from a valid record stream that must render at least two lines, then repeatedly applies
// one to eight random byte edits (overwrite, single-bit flip, erase or insert) and feeds each
// result through the shared decoder path. Nothing is asserted about mutated output: a round passes
// as long as decoding and rendering finish without a crash or sanitizer report.
TEST(TextDecoderRandom, MutatedRecordStreamsStayInsideTheirRecords)
{
    CTraceRecords records;
    const tBytes valid = CTraceRecords::Join({
        records.Description(1025, 7, "src/a.cpp", "f", "%d %s %ls %c %lc %f %p %*d %.*s %#x %-5b"),
        records.Description(2000, 9, "b\\c.cpp", "g", "plain text"),
        CTraceRecords::Module(1, 0, "Core"),
        CTraceRecords::Thread_Start(7, 10, "Main"),
        records.Data(1025, 2, 7, 1, 20, 1, 5, "str", L"wide", 'c', 0x263A, 1.5, &records, 3, 4, 2, "xyz", 255, 5),
        records.Data(2000, 9, 7, 2, 30, 0),
        CTraceRecords::Thread_Stop(7, 40),
    });
    // The two data records use the described IDs 1025 and 2000, so the unmutated stream must give
    // at least two rendered lines before any mutation is tried.
    ASSERT_GE(Feed_Text_Decoder(valid.data(), valid.size()), 2u);

    std::mt19937 random(20261212);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t rounds = 0;
    // Runs until the deadline has passed and 200 rounds are done, so a slow build still gets at
    // least 200 rounds.
    while (std::chrono::steady_clock::now() < deadline || rounds < 200)
    {
        tBytes mutated = valid;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i)
        {
            // Each edit draws its position against the current size, which earlier erases and
            // inserts in the same round may have changed.
            const size_t at = random() % mutated.size();
            switch (random() % 4)
            {
            case 0:
                mutated[at] = static_cast<uint8_t>(random());
                break;
            case 1:
                mutated[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 2:
                mutated.erase(mutated.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            default:
                mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
                break;
            }
        }
        // Copied into an exact-size block so that a read past the end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[mutated.size()]);
        memcpy(exact.get(), mutated.data(), mutated.size());
        Feed_Text_Decoder(exact.get(), mutated.size());
        ++rounds;
    }
}

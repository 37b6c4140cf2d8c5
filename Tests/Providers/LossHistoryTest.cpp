// The programs' loss histories: counters by id cost what their entries need, the histories together stay within
// their bound in bytes with the least recently used going first, and a forgotten history lets its holders go.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LossHistory.h"

TEST(LossHistory, CounterTablesCostWhatTheirEntriesNeedWhateverTheIds)
{
    struct sCase
    {
        const char* what;
        std::vector<uint16_t> ids;
        size_t maxBytes;
    };
    const std::vector<sCase> cases = {
        {"numbered from 0 up", [] {
             std::vector<uint16_t> ids;
             for (uint16_t id = 0; id < 1000; id++)
             {
                 ids.push_back(id);
             }
             return ids;
         }(), 2 * 1000 * sizeof(sK3History::sCounter)},
        {"the highest id alone", {0xFFFF}, 64},
        {"far apart", {0xFFFF, 0x8000, 0x4000, 0x2000, 0x1000, 0x800, 0x400, 0x200, 0x100, 0x80}, 512},
        {"far apart, then from 0 up", {0xFFFF, 0x80, 0, 1, 2, 3, 4, 5, 6, 7}, 2048},
        // Thousands far apart: what they take follows them, not the highest id.
        {"thousands falling from the highest", [] {
             std::vector<uint16_t> ids;
             for (uint32_t id = 0xFFFF; ids.size() < 5000; id -= 13)
             {
                 ids.push_back(static_cast<uint16_t>(id));
             }
             return ids;
         }(), 5000 * (sizeof(sK3History::sCounter) + 24) + 2048},
    };
    for (const sCase& c : cases)
    {
        CId_Table<sK3History::sCounter> table;
        for (size_t i = 0; i < c.ids.size(); i++)
        {
            table.Get(c.ids[i])->next = static_cast<uint32_t>(i + 1);
        }
        EXPECT_LE(table.Bytes(), c.maxBytes) << c.what;
        // Every entry keeps its value wherever it moved; an id never set has none, or a default one.
        for (size_t i = 0; i < c.ids.size(); i++)
        {
            const sK3History::sCounter* found = table.Find(c.ids[i]);
            ASSERT_NE(found, nullptr) << c.what << " " << c.ids[i];
            EXPECT_EQ(found->next, i + 1) << c.what << " " << c.ids[i];
        }
        const sK3History::sCounter* other = table.Find(0x7777);
        EXPECT_TRUE(!other || other->next == 0) << c.what;
    }
}

TEST(LossHistory, TheLeastRecentlyUsedGoFirstAndTheBoundHolds)
{
    constexpr size_t BOUND = 64 << 10;
    CLoss_History histories(BOUND);
    auto kept = histories.Of("kept", true);
    auto idle = histories.Of("idle", false);
    for (int i = 0; i < 2000; i++)
    {
        auto history = histories.Of("short/" + std::to_string(i), false);
        history->channels[i % 32] = std::make_unique<sK3History::sChannel>();
        history->channels[i % 32]->counters.Get(static_cast<uint16_t>(i));
        histories.Resized(*history);
        ASSERT_LE(histories.Bytes(), BOUND) << i;
        if (i % 50 == 0)
        {
            histories.Touch(*kept);
        }
    }
    EXPECT_LT(histories.Count(), 2000u);
    EXPECT_EQ(kept->Owner(), &histories);
    EXPECT_EQ(histories.Of("kept", false), kept);
    EXPECT_TRUE(kept->complete);
    // The idle one went, and its holder finds it empty; asked for anew, it is another.
    EXPECT_EQ(idle->Owner(), nullptr);
    EXPECT_NE(histories.Of("idle", false), idle);
}

TEST(LossHistory, AForgottenHistoryGivesBackItsBytesAndALoneGiantGoesItself)
{
    CLoss_History histories(16 << 10);
    auto first = histories.Of("first", true);
    const size_t one = histories.Bytes();
    auto second = histories.Of("second", true);
    EXPECT_EQ(histories.Count(), 2u);
    histories.Forget(first);
    EXPECT_EQ(first->Owner(), nullptr);
    EXPECT_EQ(histories.Count(), 1u);
    EXPECT_EQ(histories.Bytes(), one);
    // One history beyond the bound by itself does not stay either.
    second->channels[0] = std::make_unique<sK3History::sChannel>();
    for (uint16_t id = 0; id < 4096; id++)
    {
        second->channels[0]->counters.Get(id);
    }
    histories.Resized(*second);
    EXPECT_EQ(second->Owner(), nullptr);
    EXPECT_EQ(histories.Count(), 0u);
    EXPECT_EQ(histories.Bytes(), 0u);
}

// The table of entries by 16-bit id: whatever ids a sender picks, it costs what its entries take and a few bytes
// each beside them, finds every entry it made and none it did not, keeps each entry where it was made, and walks
// them in the order they were made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Shared/IdTable.h"

namespace
{
struct sValue
{
    uint32_t number = 0;
    uint32_t other = 0;
};

std::vector<uint16_t> Upwards(uint32_t count, uint32_t from = 0, uint32_t step = 1)
{
    std::vector<uint16_t> ids;
    for (uint32_t i = 0; i < count; i++)
    {
        ids.push_back(static_cast<uint16_t>(from + i * step));
    }
    return ids;
}

std::vector<uint16_t> Shuffled(std::vector<uint16_t> ids, uint32_t seed)
{
    std::mt19937 random(seed);
    std::shuffle(ids.begin(), ids.end(), random);
    return ids;
}
} // namespace

TEST(IdTable, CostsWhatItsEntriesTakeWhateverTheIdsAndFindsEachOne)
{
    struct sCase
    {
        const char* what;
        std::vector<uint16_t> ids;
    };
    const std::vector<sCase> cases = {
        {"none", {}},
        {"the highest id alone", {0xFFFF}},
        {"numbered from 0 up", Upwards(5000)},
        {"from 0 up in any order", Shuffled(Upwards(5000), 1)},
        {"every 15th id", Upwards(4100, 0, 15)},
        {"every 15th id falling", [] {
             std::vector<uint16_t> ids = Upwards(4100, 0, 15);
             std::reverse(ids.begin(), ids.end());
             return ids;
         }()},
        {"a few far apart, then from 0 up", [] {
             std::vector<uint16_t> ids = {0xFFFF, 0x8000, 0x4000};
             for (uint16_t id : Upwards(3000))
             {
                 ids.push_back(id);
             }
             return ids;
         }()},
        {"a quarter of the ids at random", [] {
             std::vector<uint16_t> ids = Shuffled(Upwards(0x10000), 2);
             ids.resize(0x4000);
             return ids;
         }()},
        {"every id", Shuffled(Upwards(0x10000), 3)},
    };
    using tTable = CId_Table<sValue>;
    // An entry is its id and its value; the blocks hold at most 63 unused ones, and the index a few words an entry.
    constexpr size_t ENTRY = sizeof(uint32_t) + sizeof(sValue);
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        tTable table;
        std::vector<sValue*> made;
        for (size_t i = 0; i < c.ids.size(); i++)
        {
            sValue* value = table.Get(c.ids[i]);
            ASSERT_NE(value, nullptr) << i;
            EXPECT_EQ(value->number, 0u) << "a new entry starts empty";
            value->number = static_cast<uint32_t>(i + 1);
            made.push_back(value);
        }
        ASSERT_EQ(table.Count(), c.ids.size());
        const size_t count = c.ids.size();
        EXPECT_LE(table.Bytes(), (count + 63) * ENTRY + 24 * count + 1024) << count << " entries";
        // Every entry is found where it was made, with its value; an id never made has none.
        const std::set<uint16_t> ids(c.ids.begin(), c.ids.end());
        for (size_t i = 0; i < count; i++)
        {
            EXPECT_EQ(table.Find(c.ids[i]), made[i]) << c.ids[i];
            EXPECT_EQ(made[i]->number, i + 1) << c.ids[i];
            EXPECT_EQ(table.Get(c.ids[i]), made[i]) << "found, not made again";
        }
        EXPECT_EQ(table.Count(), count);
        for (uint32_t id = 0; id < 0x10000; id += 7)
        {
            if (!ids.count(static_cast<uint16_t>(id)))
            {
                EXPECT_EQ(table.Find(static_cast<uint16_t>(id)), nullptr) << id;
            }
        }
        // Walked in the order made.
        size_t walked = 0;
        table.For_Each([&](uint16_t id, const sValue& value) {
            ASSERT_LT(walked, count);
            EXPECT_EQ(id, c.ids[walked]);
            EXPECT_EQ(value.number, walked + 1);
            walked++;
        });
        EXPECT_EQ(walked, count);
    }
}

TEST(IdTable, CopiesMovesAndClearsWithTheirEntries)
{
    CId_Table<std::string> table;
    for (uint16_t id : Upwards(300, 7, 211))
    {
        *table.Get(id) = "counter " + std::to_string(id);
    }
    CId_Table<std::string> copy(table);
    ASSERT_EQ(copy.Count(), table.Count());
    copy.For_Each([&](uint16_t id, std::string& text) {
        EXPECT_EQ(text, "counter " + std::to_string(id));
        EXPECT_NE(&text, table.Find(id)) << "a copy of its own";
        text += "!";
    });
    EXPECT_EQ(*table.Find(7), "counter 7");

    CId_Table<std::string> moved(std::move(copy));
    EXPECT_EQ(copy.Count(), 0u);
    EXPECT_EQ(copy.Bytes(), 0u);
    EXPECT_EQ(copy.Find(7), nullptr);
    ASSERT_NE(moved.Find(7), nullptr);
    EXPECT_EQ(*moved.Find(7), "counter 7!");

    table = moved;
    EXPECT_EQ(*table.Find(7 + 211), "counter 218!");
    table.Clear();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Bytes(), 0u);
    EXPECT_EQ(table.Find(7), nullptr);
    // Usable again after a clear.
    *table.Get(0xFFFF) = "last";
    EXPECT_EQ(*table.Find(0xFFFF), "last");
    EXPECT_EQ(moved.Count(), 300u);
}

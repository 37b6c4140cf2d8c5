// The table of entries by 16-bit id: whatever ids a sender picks, it costs what its entries take and a few bytes
// each beside them, finds every entry it made and none it did not, reading as few places for ids chosen to collide
// as for any others, keeps each entry where it was made, and walks them in the order they were made.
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

// Up to `count` ids, in order, that `keep` takes.
template <typename Keep>
std::vector<uint16_t> Picked(uint32_t count, Keep keep)
{
    std::vector<uint16_t> ids;
    for (uint32_t id = 0; id < 0x10000 && ids.size() < count; id++)
    {
        if (keep(static_cast<uint16_t>(id)))
        {
            ids.push_back(static_cast<uint16_t>(id));
        }
    }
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
        {"from 0 up, then far apart", [] {
             std::vector<uint16_t> ids = Upwards(3000);
             for (uint16_t id : Upwards(40, 0xFFFF, 0x10000 - 997))
             {
                 ids.push_back(id);
             }
             return ids;
         }()},
        {"a few from 0 up, then far apart", [] {
             std::vector<uint16_t> ids = Upwards(5);
             for (uint16_t id : Upwards(400, 0xFFFF, 0x10000 - 97))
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
            uint16_t at = 0;
            EXPECT_TRUE(table.Id_At(static_cast<uint32_t>(walked), at));
            EXPECT_EQ(at, id) << "the id made " << walked << "th";
            walked++;
        });
        EXPECT_EQ(walked, count);
        uint16_t past = 0;
        EXPECT_FALSE(table.Id_At(static_cast<uint32_t>(count), past));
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

TEST(IdTable, ALookupReadsAsFewPlacesForIdsChosenToCollideAsForRandomOnes)
{
    // 8,000 ids each, as a sender might pick them to make every lookup walk the others: the same top bits of their
    // product with the golden ratio (as a multiplicative hash of a table of 16,384 places takes them), the same low
    // bits, the same high bits, or each 256 apart from the one before.
    constexpr uint32_t COUNT = 8000;
    struct sCase
    {
        const char* what;
        std::vector<uint16_t> ids;
    };
    const std::vector<sCase> cases = {
        {"sharing a multiplicative hash", Shuffled(Picked(COUNT, [](uint16_t id) {
                                                       return ((uint32_t{id} * 0x9E3779B1u) >> 18) < 2048;
                                                   }), 4)},
        {"sharing their low bits", Picked(COUNT, [](uint16_t id) { return (id & 7) == 5; })},
        {"sharing their high bits", Shuffled(Upwards(COUNT, 0x10000 - COUNT), 5)},
        {"one in every 8, falling", [] {
             std::vector<uint16_t> ids = Upwards(COUNT, 3, 8);
             std::reverse(ids.begin(), ids.end());
             return ids;
         }()},
        {"one in each 256 in turn", [] {
             std::vector<uint16_t> ids = Picked(COUNT, [](uint16_t id) { return (id & 7) == 1; });
             std::stable_sort(ids.begin(), ids.end(), [](uint16_t a, uint16_t b) { return (a & 0xFF) < (b & 0xFF); });
             return ids;
         }()},
    };
    // What a lookup of each id made, and of as many never made, reads in all.
    struct sReads
    {
        uint64_t made = 0;
        uint64_t absent = 0;
        uint32_t most = 0;
    };
    const auto reads = [](const std::vector<uint16_t>& ids) {
        CId_Table<sValue> table;
        for (uint16_t id : ids)
        {
            EXPECT_NE(table.Get(id), nullptr);
        }
        EXPECT_EQ(table.Count(), ids.size());
        const std::set<uint16_t> made(ids.begin(), ids.end());
        sReads counted;
        for (uint32_t id = 0; id < 0x10000; id++)
        {
            const uint32_t probes = table.Probes(static_cast<uint16_t>(id));
            (made.count(static_cast<uint16_t>(id)) ? counted.made : counted.absent) += probes;
            counted.most = std::max(counted.most, probes);
        }
        return counted;
    };
    std::vector<uint16_t> random = Shuffled(Upwards(0x10000), 6);
    random.resize(COUNT);
    const sReads usual = reads(random);
    ASSERT_GT(usual.made, 0u);
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.ids.size(), COUNT);
        const sReads chosen = reads(c.ids);
        EXPECT_LE(chosen.made, 2 * usual.made);
        EXPECT_LE(chosen.absent, 2 * usual.absent + (0x10000 - COUNT));
        EXPECT_LE(chosen.most, 2 * usual.most) << "places one lookup read";
    }
}

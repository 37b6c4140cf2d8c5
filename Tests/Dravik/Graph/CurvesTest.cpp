// The point store: lookups by id and point, limits and the derived state and percentages of a point.
#include "Curves.h"

#include "TelemetryReader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Zeroes the whole description and then sets only the range and alarm limits, so every other field
// a test passes in is 0.
Tz::stTelemetryCounter Description(double min, double alarmMin, double max, double alarmMax)
{
    Tz::stTelemetryCounter counter;
    memset(&counter, 0, sizeof(counter));
    counter.dbRangeMin = min;
    counter.dbAlarmMin = alarmMin;
    counter.dbRangeMax = max;
    counter.dbAlarmMax = alarmMax;
    return counter;
}

// The store under its lock for the length of a test; released on the way out.
struct sStore
{
    // The store is created with new and given up through Release in the destructor, because its
    // lifetime follows the count that Add_Ref and Release keep.
    CCurves* curves = new CCurves();
    sStore() { curves->Lock(); }
    ~sStore()
    {
        curves->Unlock();
        curves->Release();
    }
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
} // namespace

TEST(PointStore, FreshStoreHasNoPointsInUse)
{
    sStore store;
    const auto description = Description(0, 0, 10, 10);
    ASSERT_TRUE(store.curves->Add_Counter(3, &description));
    uint32_t counters = 99;
    uint32_t points = 99;
    store.curves->Get_Count(&counters, &points);
    // Adding id 3 makes the counter count 4, covering ids 0 through 3. The point count stays 0
    // until Set_Points_In_Use.
    EXPECT_EQ(4u, counters);
    EXPECT_EQ(0u, points);
    // With no points in use, every point lookup returns nullptr. Recalculate is called in this
    // state to show it runs over no points.
    EXPECT_EQ(nullptr, store.curves->Get_Value(3, 0));
    store.curves->Recalculate();

    store.curves->Set_Points_In_Use(2);
    const ICurves::sValue* value = store.curves->Get_Value(3, 1);
    ASSERT_NE(nullptr, value);
    const ICurves::sValue zero{};
    // A point below the use count starts as all-zero bytes.
    EXPECT_EQ(0, memcmp(&zero, value, sizeof(zero)));
    EXPECT_EQ(nullptr, store.curves->Get_Value(3, 2)) << "past points in use, though the array is larger";
    // The capacity stays at 256 even though only 2 points are in use.
    EXPECT_EQ(256u, store.curves->Get_Capacity());
}

TEST(PointStore, LookupsRefuseMissingIdsAndPoints)
{
    sStore store;
    const auto description = Description(1, 2, 3, 4);
    ASSERT_TRUE(store.curves->Add_Counter(4, &description));
    store.curves->Set_Points_In_Use(1);

    struct Case
    {
        uint32_t id;
        bool     present;
    };
    // Only id 4 has a store. Lower ids such as 0 and 3 are counted but hold none, and ids above 4,
    // up to 0xFFFFFFFF, find nothing.
    const Case cases[] = {{0, false}, {3, false}, {4, true}, {5, false}, {0xFFFF, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases)
    {
        // Stat is pre-filled with 7, 8 and 9 so the test can show that a failed Get_Stat leaves it
        // untouched.
        ICurves::sStat stat{7, 8, 9};
        EXPECT_EQ(c.present, store.curves->Get_Value(c.id, 0) != nullptr) << c.id;
        EXPECT_EQ(c.present ? 1 : 0, store.curves->Get_Stat(c.id, stat)) << c.id;
        if (!c.present)
        {
            EXPECT_EQ(7.0, stat.min);
            EXPECT_EQ(9.0, stat.max);
        }
        // Without a reader nothing is made, and the limit setters change nothing.
        store.curves->Set_Max(c.id, 100);
    }
    // A null description is refused. The counter count stays 5, covering ids 0 through 4.
    EXPECT_EQ(0, store.curves->Add_Counter(6, nullptr));
    uint32_t counters = 0;
    store.curves->Get_Count(&counters, nullptr);
    EXPECT_EQ(5u, counters);

    // A second description keeps the first limits.
    const auto other = Description(-5, -5, 5, 5);
    // A second Add_Counter on id 4 returns 1 but keeps min 1. Max 100 comes from Set_Max in the
    // loop, and range is max minus min: 100 - 1 = 99.
    EXPECT_EQ(1, store.curves->Add_Counter(4, &other));
    EXPECT_EQ(1.0, store.curves->Get_Counter(4)->min);
    EXPECT_EQ(100.0, store.curves->Get_Counter(4)->max);
    EXPECT_EQ(99.0, store.curves->Get_Counter(4)->range);
}

TEST(PointStore, DerivesStateAndPercentages)
{
    struct Case
    {
        const char* name;
        double      min, max, alarmMin, alarmMax;
        double      first, low, average, high, last;
        uint32_t    count;
        uint32_t    state;
        double      firstPercent, lowPercent, averagePercent, highPercent, lastPercent;
    };
    // Each row gives axis limits, alarm limits, five values, count, expected state and expected
    // percentages. A percentage is (value - min) / (max - min) * 100, clamped to 0 .. 100. For
    // example, the inside row gives 50 / 200 = 25 %, and the inverted axis maps -50 to 150 %, kept
    // at 100. State 1 is within the alarm limits, 2 is past either one, and 0 is a point with
    // count 0. A zero range gives 100 only above min, and NaN or infinite limits give 0
    // everywhere.
    const Case cases[] = {
        {"inside", 0, 200, -10, 300, 50, 20, 60, 100, 80, 4, 1, 25, 10, 30, 50, 40},
        {"equal to alarm max stays inside", 0, 100, 0, 90, 90, 0, 45, 90, 90, 2, 1, 90, 0, 45, 90, 90},
        {"a hair above alarm max", 0, 100, 0, 90, 90, 0, 45, std::nextafter(90.0, 100.0), 90, 2, 2, 90, 0, 45, 90,
         90},
        {"below alarm min", 0, 100, 10, 90, 50, 9.5, 50, 50, 50, 3, 2, 50, 9.5, 50, 50, 50},
        {"empty point", 0, 100, 0, 100, 0, DBL_MAX, 0, -DBL_MAX, 0, 0, 0, 0, 100, 0, 0, 0},
        {"inverted axis", 100, 0, -1000, 1000, 0, -50, 100, 150, 25, 5, 1, 100, 100, 0, 0, 75},
        {"zero range at min", 5, 5, 0, 10, 5, 4, 5, 6, 5, 3, 1, 0, 0, 0, 100, 0},
        {"NaN limits", NaN, NaN, NaN, NaN, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {"infinite axis", -Inf, Inf, -Inf, Inf, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {"infinite top", 0, Inf, -1, 10, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        // The counter is filled by hand with range as max minus min, the same relation Get_Counter
        // reports after limits change.
        CCurves::sCounter counter{};
        counter.min = c.min;
        counter.max = c.max;
        counter.range = c.max - c.min;
        counter.alarmMin = c.alarmMin;
        counter.alarmMax = c.alarmMax;
        ICurves::sValue value{};
        value.first = c.first;
        value.min = c.low;
        value.average = c.average;
        value.max = c.high;
        value.last = c.last;
        value.count = c.count;
        CCurves::Derive(counter, value);
        EXPECT_EQ(c.state, value.state) << c.name;
        EXPECT_DOUBLE_EQ(c.firstPercent, value.firstPercent) << c.name;
        EXPECT_DOUBLE_EQ(c.lowPercent, value.minPercent) << c.name;
        EXPECT_DOUBLE_EQ(c.averagePercent, value.averagePercent) << c.name;
        EXPECT_DOUBLE_EQ(c.highPercent, value.maxPercent) << c.name;
        EXPECT_DOUBLE_EQ(c.lastPercent, value.lastPercent) << c.name;
    }
}

TEST(PointStore, RecalculateFollowsNewLimitsAndSkipsEmptyPoints)
{
    sStore store;
    const auto description = Description(0, 0, 100, 100);
    ASSERT_TRUE(store.curves->Add_Counter(1, &description));
    store.curves->Set_Points_In_Use(2);
    ICurves::sValue* full = store.curves->Get_Value(1, 0);
    // Point 0 holds 50 on a 0 .. 100 axis. Point 1 is left empty with count 0.
    full->first = full->min = full->average = full->max = full->last = 50;
    full->count = 1;
    full->state = 1;
    ICurves::sValue* empty = store.curves->Get_Value(1, 1);

    store.curves->Set_Max(1, 200);
    store.curves->Set_Alarm_Max(1, 40);
    // With max 200 and alarm max 40, point 0 becomes 25 % and state 2. The empty point stays at
    // state 0 and 0 %.
    store.curves->Recalculate();
    EXPECT_EQ(2u, full->state);
    EXPECT_DOUBLE_EQ(25.0, full->averagePercent);
    EXPECT_EQ(0u, empty->state);
    EXPECT_EQ(0.0, empty->averagePercent);

    store.curves->Set_Min(1, 50);
    store.curves->Set_Alarm_Min(1, 60);
    store.curves->Recalculate();
    // Min 50 makes the range 200 - 50 = 150 and puts the value 50 at 0 %.
    EXPECT_DOUBLE_EQ(0.0, full->averagePercent);
    EXPECT_EQ(150.0, store.curves->Get_Counter(1)->range);
}

TEST(PointStore, MakesMissingStoresFromTheReaderAndReleasesItOnce)
{
    CFakeTelemetryReader reader;
    CFakeTelemetryReader::sCounter described;
    described.rangeMin = -1;
    described.rangeMax = 1;
    described.alarmMin = -0.5;
    described.alarmMax = 0.5;
    // Only id 7 is described, so any other id that Get_Counter makes gets zero limits.
    reader.Describe_Counter(7, described);

    CCurves* curves = new CCurves();
    curves->Lock();
    curves->Set_Reader(&reader);
    // Set_Reader takes one reference on the reader, which the store gives back only when its own
    // count reaches zero.
    EXPECT_EQ(2, reader.References());
    CCurves::sCounter* store = curves->Get_Counter(7);
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(-1.0, store->min);
    EXPECT_EQ(0.5, store->alarmMax);
    EXPECT_EQ(2.0, store->range);
    // A second lookup returns the same store without asking the reader again, so there is one
    // eGet_Counter call in all.
    EXPECT_EQ(store, curves->Get_Counter(7));
    EXPECT_EQ(1u, reader.Calls(CFakeTelemetryReader::eGet_Counter));

    // An id the reader cannot describe gets a store with zero limits.
    store = curves->Get_Counter(0xFFFF);
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(0.0, store->max);
    uint32_t counters = 0;
    curves->Get_Count(&counters, nullptr);
    // Making id 0xFFFF grows the counter count to 0x10000, covering ids 0 through 0xFFFF.
    EXPECT_EQ(0x10000u, counters);
    curves->Unlock();

    curves->Add_Ref();
    // Release returns the count left. The reader is released once, when that count reaches 0.
    EXPECT_EQ(1, curves->Release());
    EXPECT_EQ(2, reader.References());
    EXPECT_EQ(0, curves->Release());
    EXPECT_EQ(1, reader.References());
    EXPECT_EQ(1u, reader.Calls(CFakeTelemetryReader::eRelease));
}

TEST(PointStore, ReserveGrowsEveryArrayAndClearsIt)
{
    sStore store;
    const auto description = Description(0, 0, 1, 1);
    ASSERT_TRUE(store.curves->Add_Counter(0, &description));
    ASSERT_TRUE(store.curves->Add_Counter(2, &description));
    store.curves->Set_Points_In_Use(256);
    // Count 9 on the last old point shows that Reserve clears existing values as well as new ones.
    store.curves->Get_Value(2, 255)->count = 9;
    ASSERT_TRUE(store.curves->Reserve(300));
    EXPECT_EQ(300u, store.curves->Get_Capacity());
    store.curves->Set_Points_In_Use(300);
    EXPECT_EQ(0u, store.curves->Get_Value(2, 255)->count);
    EXPECT_NE(nullptr, store.curves->Get_Value(0, 299));
    // A Reserve below the capacity succeeds and keeps 300.
    ASSERT_TRUE(store.curves->Reserve(10));
    EXPECT_EQ(300u, store.curves->Get_Capacity());
}

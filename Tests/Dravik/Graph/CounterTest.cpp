// Accumulators of one counter and the vector that holds them by id.
#include "Counter.h"
#include "Vector.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace
{
// Dereferences the record of the list entry at position without a check, so callers pass a
// position below Get_Count.
const sRawPoint& Point(CCounter& counter, uint32_t position)
{
    return *counter.Get_ByIndex(position)->element;
}
} // namespace

TEST(Accumulator, SetCountGrowsInBlocksAndNeverShrinks)
{
    struct Case
    {
        uint32_t asked;
        uint32_t count;
    };
    // The cases run in order on one counter. 0 and 200 round up to the first block of 256, 300 to
    // 512 and 513 to 768. Asking 100 afterwards leaves 768, since the count only grows.
    const Case cases[] = {{0, 256}, {200, 256}, {256, 256}, {300, 512}, {513, 768}, {100, 768}};
    CCounter counter;
    for (const auto& c : cases)
    {
        EXPECT_TRUE(counter.Set_Count(c.asked));
        EXPECT_EQ(c.count, counter.Get_Count()) << c.asked;
    }
    // Position 767 is the last record the growth added. It starts empty, with min at DBL_MAX and
    // max at -DBL_MAX, so the first value added replaces both.
    const sRawPoint& last = Point(counter, 767);
    EXPECT_EQ(0u, last.count);
    EXPECT_EQ(DBL_MAX, last.min);
    EXPECT_EQ(-DBL_MAX, last.max);
}

TEST(Accumulator, FixWritesThePointAndEmptiesTheAccumulator)
{
    CCounter counter;
    for (double value : {5.0, -2.0, 7.0})
    {
        counter.Add_Value(value);
    }
    counter.Fix_Value(3);
    const sRawPoint& point = Point(counter, 3);
    EXPECT_EQ(5.0, point.first);
    EXPECT_EQ(-2.0, point.min);
    EXPECT_EQ(7.0, point.max);
    EXPECT_EQ(7.0, point.last);
    EXPECT_EQ(3u, point.count);
    // The sum 5 - 2 + 7 = 10 is divided by the count 3.
    EXPECT_DOUBLE_EQ(10.0 / 3.0, point.average);

    // Fixing at 3 emptied the accumulator, so position 4 gets a blank record whose average is 0
    // rather than 0 / 0.
    counter.Fix_Value(4);
    const sRawPoint& blank = Point(counter, 4);
    EXPECT_EQ(0u, blank.count);
    EXPECT_EQ(0.0, blank.average);
    EXPECT_EQ(DBL_MAX, blank.min);
    EXPECT_EQ(-DBL_MAX, blank.max);

    // A sum that overflows keeps a finite average.
    counter.Add_Value(DBL_MAX);
    counter.Add_Value(DBL_MAX);
    // Two DBL_MAX values sum past the double range, yet the expected average is DBL_MAX rather
    // than infinity.
    counter.Fix_Value(5);
    EXPECT_EQ(DBL_MAX, Point(counter, 5).average);

    // A position past the list fixes nothing and still empties the accumulator.
    counter.Add_Value(1);
    // 100000 lies beyond the 256 records. The 1 added above must not reach position 6.
    counter.Fix_Value(100000);
    counter.Fix_Value(6);
    EXPECT_EQ(0u, Point(counter, 6).count);
}

TEST(Accumulator, ShiftRotatesTheFirstPointToTheEnd)
{
    CCounter counter;
    counter.Add_Value(1);
    counter.Fix_Value(0);
    counter.Add_Value(2);
    counter.Fix_Value(1);
    const sRawPoint* first = counter.Get_ByIndex(0)->element;
    ASSERT_TRUE(counter.Shift_Left());
    EXPECT_EQ(256u, counter.Get_Count());
    EXPECT_EQ(2.0, Point(counter, 0).first);
    // Shift_Left moves record pointers rather than values: the record from position 0 now sits at
    // 255, and the count stays 256.
    EXPECT_EQ(first, counter.Get_ByIndex(255)->element) << "the record moves, its values stay";
    EXPECT_EQ(1.0, Point(counter, 255).first);
}

TEST(IdVector, GrowsByStepsWithTheDefault)
{
    CVector<int*> vector(4096, 4096, nullptr);
    EXPECT_EQ(4096u, vector.Get_Capacity());
    int value = 3;
    *vector.Slot(7) = &value;
    // Slot on id 5000, past the 4096 capacity, grows the vector by one step to 8192 and returns a
    // slot holding the default.
    int** slot = vector.Slot(5000);
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(nullptr, *slot);
    EXPECT_EQ(8192u, vector.Get_Capacity());
    EXPECT_EQ(&value, vector.Get(7));
    for (uint64_t i = 4096; i < 8192; i++)
    {
        ASSERT_EQ(nullptr, vector.Get(i));
    }
    EXPECT_EQ(nullptr, vector.Get(1u << 20)) << "reading past the capacity does not grow";
    EXPECT_EQ(8192u, vector.Get_Capacity());
    // A slot that cannot be had changes nothing.
    EXPECT_EQ(nullptr, vector.Slot(~0ull));
    EXPECT_EQ(8192u, vector.Get_Capacity());
    EXPECT_EQ(&value, vector.Get(7));
}

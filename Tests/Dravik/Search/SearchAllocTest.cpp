// Evaluating a predicate allocates nothing, and a whole search walk allocates only its one sample buffer, however
// many batches it reads: every heap request of this program is counted, per thread.
#include "Predicate.h"
#include "VSearch.h"

#include "TelemetryReader.h"

#include "Support/AllocCounter/AllocCounter.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

uint64_t Count_Allocations(const std::function<void()>& work)
{
    t_uAllocations = 0;
    t_bCounting = true;
    work();
    t_bCounting = false;
    return t_uAllocations;
}

} // namespace

TEST(SearchAlloc, EvaluationAndWalkAllocateNothingPerSample)
{
    CPredicate predicate;
    ASSERT_TRUE(predicate.Validate("( Value2 - Value1 ) > 100 || -(Time3 % 7) == ~Value3 && !(Time1 >> 2)"));
    EXPECT_EQ(0u, Count_Allocations([&] {
        for (int64_t i = 0; i < 1000; ++i) {
            *predicate.Get_Variable(CPredicate::eValue1) = i;
            *predicate.Get_Variable(CPredicate::eTime3) = i * 3;
            predicate.Compute();
            predicate.Compute_Tree();
        }
    }));

    CFakeTelemetryReader reader;
    for (uint64_t index = 0; index < 10 * CFind::BATCH; ++index) {
        reader.Add_Sample(index, static_cast<double>(index % 50), static_cast<uint16_t>(index % 3));
    }
    CFind find;
    ASSERT_TRUE(predicate.Validate("Value1 > 1000"));
    for (unsigned forward : {1u, 0u}) {
        ASSERT_TRUE(find.Initialize(&reader, &predicate, forward ? 0 : 10 * CFind::BATCH, 1, forward));
        EXPECT_EQ(1u, Count_Allocations([&] { find.SLT_Find(); })) << "the walk's buffer only";
        EXPECT_GT(predicate.m_uFed_Count, 3 * CFind::BATCH);
    }
}

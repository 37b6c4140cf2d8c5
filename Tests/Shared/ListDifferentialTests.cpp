// Random sequences of list operations checked step by step against std::list, for every list class: order both
// ways, count, ends, positional access, and that each element leaving the list is released exactly once.
#include "ListProbe.h"

#include <iterator>
#include <list>
#include <memory>
#include <random>

namespace
{
// Per element type: how the test makes an element, reads its identity, and disposes of one the list did not
// release. Every disposal, by the list or by the test, bumps Released().
struct TrackedTraits
{
    using T = sTracked*;
    static T Make(int id) { return new sTracked(id); }
    static int Id(T e) { return e->id; }
    // Deleting runs the sTracked destructor, which bumps destroyed, so a disposal by the test
    // counts the same as a release by the list.
    static void Dispose(T e) { delete e; }
    static long Released() { return sTracked::destroyed; }
};

// Elements live in the arena, so a release only lowers refs and never frees memory. The pointers
// stay valid after the list drops them.
struct RcTraits
{
    using T = sRcItem*;
    // This arena is static inline, so every seed and every test using these traits shares it. It
    // is never cleared and only grows.
    static inline std::vector<std::unique_ptr<sRcItem>> arena;
    static T Make(int id)
    {
        arena.push_back(std::make_unique<sRcItem>(id));
        return arena.back().get();
    }
    static int Id(T e) { return e->id; }
    // Release lowers refs from 1 to 0 and counts once. A second release of the same element fails
    // the EXPECT_GT inside sRcItem.
    static void Dispose(T e) { e->Release(); }
    static long Released() { return sRcItem::released; }
};

// Plain integers own nothing, so disposal by the test only bumps the counter that the list's
// Data_Release override bumps.
struct UintTraits
{
    using T = uint32_t;
    static T Make(int id) { return static_cast<uint32_t>(id); }
    // The identity is the value itself, and nextId never repeats within a seed, so every element
    // has a distinct id.
    static int Id(T e) { return static_cast<int>(e); }
    static void Dispose(T) { CCountingUintList::released++; }
    static long Released() { return CCountingUintList::released; }
};

// The segment size reaches the list only through Make_List, which drops it for a list that takes
// no uint32_t.
template <class List, class Traits, uint32_t CellsPerSegment>
struct Config
{
    using tList = List;
    using tTraits = Traits;
    static constexpr uint32_t kCells = CellsPerSegment;
};

template <class C>
class ListDifferential : public ::testing::Test
{
};

using Configs = ::testing::Types<Config<CListProbe<CBList<sTracked*>>, TrackedTraits, 128>,
                                 Config<CListProbe<CBList<sTracked*>>, TrackedTraits, 3>,
                                 Config<CListProbe<CAList<sTracked*>>, TrackedTraits, 0>,
                                 Config<CListProbe<CRcList<sRcItem*>>, RcTraits, 16>,
                                 Config<CListProbe<CCountingUintList>, UintTraits, 7>>;
TYPED_TEST_SUITE(ListDifferential, Configs);

template <class List>
std::unique_ptr<List> Make_List(uint32_t cells)
{
    // This is decided at compile time: a list constructible from uint32_t gets kCells, and any
    // other list gets its default constructor.
    if constexpr (std::is_constructible_v<List, uint32_t>)
    {
        return std::make_unique<List>(cells);
    }
    else
    {
        return std::make_unique<List>();
    }
}
} // namespace

TYPED_TEST(ListDifferential, MatchesStdListOverRandomOperations)
{
    using List = typename TypeParam::tList;
    using Traits = typename TypeParam::tTraits;
    using T = typename Traits::T;

    // Six fixed seeds make every run repeatable, and SCOPED_TRACE adds the seed to any failure
    // message.
    for (unsigned seed = 1; seed <= 6; seed++)
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto list = Make_List<List>(TypeParam::kCells);
        std::list<T> mirror;
        long removed = 0;
        // The release counters are static and shared across seeds and tests, so only the rise from
        // this baseline is compared with removed.
        const long releasedAtStart = Traits::Released();
        int nextId = 0;

        // rng() % bound yields 0..bound-1, and every call passes a nonzero bound: 100, 2, n only
        // when n > 0, or n + 3.
        auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };

        for (int step = 0; step < 3000; step++)
        {
            const uint32_t n = list->Get_Count();
            // op chooses the step by weight: 0-29 append, 30-39 head insert, 40-54 insert, 55-79
            // remove, 80-87 move, 88-91 pop, 92-98 read, 99 clear. When the list is empty, every
            // op from 40 to 98 falls through to the positional read.
            const uint32_t op = pick(100);
            if (op < 30)
            {
                T e = Traits::Make(nextId++);
                ASSERT_NE(list->Append(e), nullptr);
                mirror.push_back(e);
            }
            else if (op < 40)
            {
                T e = Traits::Make(nextId++);
                ASSERT_NE(list->Add_After(nullptr, e), nullptr);
                mirror.push_front(e);
            }
            else if (op < 55 && n > 0)
            {
                uint32_t pos = pick(n);
                T e = Traits::Make(nextId++);
                ASSERT_NE(list->Add_After(list->Get_ByIndex(pos), e), nullptr);
                // Inserting behind position pos puts the element at pos + 1 in the mirror. For
                // example, with n = 3 and pos = 2 it becomes last.
                mirror.insert(std::next(mirror.begin(), pos + 1), e);
            }
            else if (op < 80 && n > 0)
            {
                uint32_t pos = pick(n);
                // release picks who disposes of the element: the list through the second flag, or
                // the test afterwards. Either way removed counts one disposal.
                bool release = pick(2) == 0;
                auto it = std::next(mirror.begin(), pos);
                T e = *it;
                // A cell of this list must be accepted, which the test expects to show as an
                // answer of 1.
                ASSERT_EQ(list->Cell_Release(list->Get_ByIndex(pos), 1, release ? 1 : 0), 1);
                if (!release)
                {
                    Traits::Dispose(e);
                }
                mirror.erase(it);
                removed++;
            }
            else if (op < 88 && n > 0)
            {
                // Move a cell elsewhere (or to the head) without giving its memory back.
                uint32_t from = pick(n);
                auto* cell = list->Get_ByIndex(from);
                auto it = std::next(mirror.begin(), from);
                T e = *it;
                // With both flags 0 the cell is unlinked but kept with its element, ready to
                // relink. Nothing is disposed, so removed stays the same.
                ASSERT_EQ(list->Cell_Release(cell, 0, 0), 1);
                mirror.erase(it);
                // n counted the cell before it was unlinked, so to covers 0..n-1, the n slots
                // among the n-1 remaining cells. For example, with n = 4 and to = 3 the cell goes
                // behind the last one.
                uint32_t to = pick(n); // 0: head, k: behind the (k-1)-th remaining cell
                list->Cell_Relink(to == 0 ? nullptr : list->Get_ByIndex(to - 1), cell);
                mirror.insert(std::next(mirror.begin(), to), e);
                ASSERT_EQ(list->Cell_Element(cell), e);
            }
            else if (op < 92 && n > 0)
            {
                // Take the first element, as the queues do.
                T e = list->Cell_Element(list->Get_Head());
                // The list's head and the mirror's front must agree before the pop.
                ASSERT_EQ(e, mirror.front());
                ASSERT_EQ(list->Cell_Release(list->Get_Head(), 1, 0), 1);
                Traits::Dispose(e);
                mirror.pop_front();
                removed++;
            }
            else if (op < 99)
            {
                // The bound n + 3 also probes up to three positions past the end, which must
                // answer null.
                uint32_t pos = pick(n + 3);
                auto* cell = list->Get_ByIndex(pos);
                if (pos < n)
                {
                    ASSERT_NE(cell, nullptr);
                    ASSERT_EQ(Traits::Id(list->Cell_Element(cell)), Traits::Id(*std::next(mirror.begin(), pos)));
                    // After a successful positional read the index must be fresh, so Get_ByIndex
                    // has rebuilt it if needed.
                    ASSERT_EQ(list->Index_Stale(), 0);
                }
                else
                {
                    ASSERT_EQ(cell, nullptr);
                }
            }
            else
            {
                bool release = pick(2) == 0;
                // Clear(1) disposes of every element itself. After Clear(0) the test disposes of
                // each one, so the counter still matches removed.
                list->Clear(release ? 1 : 0);
                if (!release)
                {
                    for (T e : mirror)
                    {
                        Traits::Dispose(e);
                    }
                }
                removed += static_cast<long>(mirror.size());
                mirror.clear();
            }

            ASSERT_EQ(list->Get_Count(), mirror.size());
            // Each element that left the list by any branch must have been disposed of exactly
            // once: too few is a leak, too many a double release.
            ASSERT_EQ(Traits::Released() - releasedAtStart, removed);
            // The full link walk runs every 50 steps and on every step while the list is short,
            // where the head and tail edge cases occur.
            if (step % 50 == 0 || list->Get_Count() < 8)
            {
                auto cells = Check_Links(*list);
                ASSERT_EQ(cells.size(), mirror.size());
                auto it = mirror.begin();
                for (size_t i = 0; i < cells.size(); i++, ++it)
                {
                    ASSERT_EQ(Traits::Id(list->Cell_Element(cells[i])), Traits::Id(*it)) << "position " << i;
                    // Positional access must return the same cell as the walk at every position.
                    ASSERT_EQ(list->Get_ByIndex(static_cast<uint32_t>(i)), cells[i]);
                }
            }
        }
        // The final Clear(1) disposes of the remaining elements, so they join removed before the
        // last check.
        removed += static_cast<long>(mirror.size());
        list->Clear(1);
        EXPECT_EQ(Traits::Released() - releasedAtStart, removed);
    }
}

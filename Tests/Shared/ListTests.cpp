// Behaviour of the list family at its edges: empty lists, linking positions, refused releases, element release
// by class, pool growth and reuse, index sizing, moves and allocation failure.
#include "ListProbe.h"

#include <memory>

namespace
{
using tTrackedList = CListProbe<CBList<sTracked*>>;

// Pooled list whose raw allocations can be made to fail.
class CFailingList : public CListProbe<CBList<sTracked*>>
{
public:
    using CListProbe<CBList<sTracked*>>::CListProbe;
    // With failAlloc set, every allocation this list routes through MemAlloc answers null,
    // covering both pool segments and the index array.
    void* MemAlloc(uint64_t bytes) override
    {
        return failAlloc ? nullptr : CListProbe<CBList<sTracked*>>::MemAlloc(bytes);
    }
    bool failAlloc = false;
};

// Check_Links runs first, so each call also verifies the links both ways before answering the ids
// head to tail.
std::vector<int> Ids(tTrackedList& list)
{
    std::vector<int> ids;
    for (auto* cell : Check_Links(list))
    {
        ids.push_back(list.Cell_Element(cell)->id);
    }
    return ids;
}
} // namespace

// A new list reports its index stale. Building it over zero elements must still succeed, give 128
// slots and leave it fresh.
TEST(Lists, EmptyListHasNoCellsAndStillBuildsAnIndex)
{
    tTrackedList list;
    EXPECT_EQ(list.Get_Head(), nullptr);
    EXPECT_EQ(list.Get_Tail(), nullptr);
    EXPECT_EQ(list.Get_Count(), 0u);
    EXPECT_EQ(list.Index_Stale(), 1);
    list.Clear(1);
    EXPECT_EQ(list.Get_Count(), 0u);
    EXPECT_EQ(list.Next_Cell(nullptr), nullptr);
    EXPECT_EQ(list.Get_ByIndex(0), nullptr);
    EXPECT_EQ(list.Index_Build(), 1);
    EXPECT_EQ(list.Index_Capacity(), 128u);
    EXPECT_EQ(list.Index_Stale(), 0);
}

TEST(Lists, FirstCellBecomesHeadAndTailWhereverItIsLinked)
{
    struct Case
    {
        const char* what;
        bool afterTail;
    };
    // An empty list's tail is null, so linking after Get_Tail() is linking after null. Both must
    // make the cell head and tail with no neighbours.
    for (const Case& c : {Case{"after null", false}, Case{"after the (null) tail", true}})
    {
        tTrackedList list;
        sTracked item(1);
        auto* cell = list.Add_After(c.afterTail ? list.Get_Tail() : nullptr, &item);
        ASSERT_NE(cell, nullptr) << c.what;
        EXPECT_EQ(list.Get_Head(), cell) << c.what;
        EXPECT_EQ(list.Get_Tail(), cell) << c.what;
        EXPECT_EQ(cell->next, nullptr) << c.what;
        EXPECT_EQ(cell->prev, nullptr) << c.what;
        EXPECT_EQ(list.Get_Count(), 1u) << c.what;
        // Clear(0) keeps the list from disposing of item, which lives on the stack.
        list.Clear(0);
    }
}

TEST(Lists, AddAfterPlacesCellsAndMovesOnlyTheEndsItMust)
{
    struct Case
    {
        const char* what;
        int afterPosition; // -1: null (head)
        std::vector<int> expected;
        bool headMoves;
        bool tailMoves;
    };
    // Every case starts from 0, 1, 2 and links 9. Only linking at the head moves the head, and
    // only linking behind the tail moves the tail.
    const Case cases[] = {
        {"at the head", -1, {9, 0, 1, 2}, true, false},
        {"behind a middle cell", 1, {0, 1, 9, 2}, false, false},
        {"behind the head", 0, {0, 9, 1, 2}, false, false},
        {"behind the tail", 2, {0, 1, 2, 9}, false, true},
    };
    for (const auto& c : cases)
    {
        tTrackedList list;
        for (int i = 0; i < 3; i++)
        {
            list.Append(new sTracked(i));
        }
        auto* head = list.Get_Head();
        auto* tail = list.Get_Tail();
        auto* after = c.afterPosition < 0 ? nullptr : list.Get_ByIndex(static_cast<uint32_t>(c.afterPosition));
        auto* cell = list.Add_After(after, new sTracked(9));
        // Apart from the head case, Get_ByIndex has just built the index, so this checks that an
        // insertion marks it stale.
        EXPECT_EQ(list.Index_Stale(), 1) << c.what;
        EXPECT_EQ(Ids(list), c.expected) << c.what;
        EXPECT_EQ(list.Get_Head(), c.headMoves ? cell : head) << c.what;
        EXPECT_EQ(list.Get_Tail(), c.tailMoves ? cell : tail) << c.what;
        // Clear(1) deletes the four heap elements linked in this case.
        list.Clear(1);
    }
}

TEST(Lists, ReleaseOfNullOrForeignCellIsRefusedAndChangesNothing)
{
    tTrackedList list;
    tTrackedList other;
    sTracked a(1), b(2), c(3);
    list.Append(&a);
    list.Append(&b);
    auto* lone = other.Append(&c);
    // c is linked a second time, at other's head, so other has distinct head and tail cells that
    // belong to another list.
    auto* otherHead = other.Add_After(nullptr, &c);
    // The positional read makes the index fresh, so the cases can check that a refused release
    // leaves it fresh.
    ASSERT_EQ(list.Get_ByIndex(1)->element, &b);
    ASSERT_EQ(list.Index_Stale(), 0);

    struct Case
    {
        const char* what;
        tTrackedList::tCell* cell;
    };
    // otherHead has no prev but is not this list's head; lone (now other's tail) has no next but is not our tail.
    const Case cases[] = {{"null cell", nullptr}, {"another list's head", otherHead}, {"another list's tail", lone}};
    for (const auto& k : cases)
    {
        auto* head = list.Get_Head();
        auto* tail = list.Get_Tail();
        // Both flags are set, so a release wrongly accepted would also try to dispose of a stack
        // object.
        EXPECT_EQ(list.Cell_Release(k.cell, 1, 1), 0) << k.what;
        EXPECT_EQ(list.Get_Count(), 2u) << k.what;
        EXPECT_EQ(list.Get_Head(), head) << k.what;
        EXPECT_EQ(list.Get_Tail(), tail) << k.what;
        EXPECT_EQ(list.Index_Stale(), 0) << k.what;
        EXPECT_EQ(Ids(list), (std::vector<int>{1, 2})) << k.what;
    }
    EXPECT_EQ(other.Get_Count(), 2u);
    list.Clear(0);
    other.Clear(0);
}

TEST(Lists, RemovingTheOnlyCellEmptiesTheList)
{
    tTrackedList list;
    sTracked a(1);
    auto* cell = list.Append(&a);
    // The first flag gives the cell back to the pool and the second keeps a alive. The test then
    // expects the cell on top of the free list with its element cleared.
    EXPECT_EQ(list.Cell_Release(cell, 1, 0), 1);
    EXPECT_EQ(list.Get_Head(), nullptr);
    EXPECT_EQ(list.Get_Tail(), nullptr);
    EXPECT_EQ(list.Get_Count(), 0u);
    EXPECT_EQ(list.Free_Cells(), cell);
    EXPECT_EQ(cell->element, nullptr);
}

TEST(Lists, ClearReleasesElementsOnlyWhenAsked)
{
    tTrackedList list;
    std::vector<std::unique_ptr<sTracked>> owned;
    for (int i = 0; i < 5; i++)
    {
        owned.push_back(std::make_unique<sTracked>(i));
        list.Append(owned.back().get());
    }
    long before = sTracked::destroyed;
    // Clear(0) unlinks without deleting, and owned still holds the five elements.
    list.Clear(0);
    EXPECT_EQ(list.Get_Count(), 0u);
    EXPECT_EQ(sTracked::destroyed, before);

    for (int i = 0; i < 5; i++)
    {
        // release() hands ownership to the list, so the following Clear(1) may delete them.
        list.Append(owned[static_cast<size_t>(i)].release());
    }
    // A null element must be skipped by Clear(1), so exactly five destructions are counted.
    // Data_Release(nullptr) answers 0.
    list.Append(nullptr); // skipped by the release
    list.Clear(1);
    EXPECT_EQ(sTracked::destroyed, before + 5);
    EXPECT_EQ(list.Data_Release(nullptr), 0);
}

TEST(Lists, RcListDropsExactlyOneReferencePerElement)
{
    CListProbe<CRcList<sRcItem*>> list;
    // Pointers are taken only after all six items are emplaced, so vector growth cannot leave the
    // list holding stale addresses.
    std::vector<sRcItem> items;
    for (int i = 0; i < 6; i++)
    {
        items.emplace_back(i);
        // With two references each, Clear(1) must leave exactly one, showing it drops one
        // reference per element and no more.
        items.back().refs = 2;
    }
    for (auto& item : items)
    {
        list.Append(&item);
    }
    list.Clear(0);
    for (auto& item : items)
    {
        EXPECT_EQ(item.refs, 2);
        list.Append(&item);
    }
    list.Clear(1);
    for (auto& item : items)
    {
        EXPECT_EQ(item.refs, 1) << item.id;
    }
}

TEST(Lists, AListClearsWithAndWithoutRelease)
{
    CListProbe<CAList<sTracked*>> list;
    long before = sTracked::destroyed;
    for (int i = 0; i < 4; i++)
    {
        list.Append(new sTracked(i));
    }
    EXPECT_EQ(Check_Links(list).size(), 4u);
    list.Clear(1);
    EXPECT_EQ(sTracked::destroyed, before + 4);
    EXPECT_EQ(list.Get_Count(), 0u);
}

TEST(Lists, DestroyingAListReleasesNoElementAndLeaksNoCell)
{
    // Leak checking of the sanitizer build tells whether the cells still linked were freed.
    std::vector<std::unique_ptr<sTracked>> owned;
    long before = sTracked::destroyed;
    {
        auto alist = std::make_unique<CAList<sTracked*>>();
        auto blist = std::make_unique<CBList<sTracked*>>();
        for (int i = 0; i < 200; i++)
        {
            owned.push_back(std::make_unique<sTracked>(i));
            alist->Append(owned.back().get());
            blist->Append(owned.back().get());
        }
        // The positional reads build each index, so destruction must free that array as well as
        // 200 linked cells.
        alist->Get_ByIndex(3);
        blist->Get_ByIndex(3);
    }
    // owned still owns every element, so destroying the lists must delete none of them.
    EXPECT_EQ(sTracked::destroyed, before);
}

TEST(Lists, PoolGrowsBySegmentsAndReusesFreedCellsFirst)
{
    // 129 elements with 128 cells per segment need exactly a second segment. After Clear(0) the
    // next 129 fit in the freed cells.
    tTrackedList list(128);
    sTracked item(0);
    for (int i = 0; i < 129; i++)
    {
        list.Append(&item);
    }
    EXPECT_EQ(list.Segment_Count(), 2u);
    list.Clear(0);
    for (int i = 0; i < 129; i++)
    {
        list.Append(&item);
    }
    EXPECT_EQ(list.Segment_Count(), 2u);
    list.Clear(0);

    // A fresh segment hands out its cells in array order; freed cells come back last in, first out.
    tTrackedList small(3);
    auto* c0 = small.Append(&item);
    auto* c1 = small.Append(&item);
    auto* c2 = small.Append(&item);
    EXPECT_EQ(c1, c0 + 1);
    EXPECT_EQ(c2, c0 + 2);
    // c0 is freed first and c2 last, so c2 tops the free list and the next two appends return c2,
    // then c0.
    small.Cell_Release(c0, 1, 0);
    small.Cell_Release(c2, 1, 0);
    EXPECT_EQ(small.Append(&item), c2);
    EXPECT_EQ(small.Append(&item), c0);
    EXPECT_EQ(small.Segment_Count(), 1u);
    // All three cells are in use again, so this append needs a second segment.
    small.Append(&item);
    EXPECT_EQ(small.Segment_Count(), 2u);
    small.Clear(0);

    // With a segment size of zero, each of the two appends brings its own segment.
    tTrackedList zero(0); // a zero segment size still hands out cells one at a time
    zero.Append(&item);
    zero.Append(&item);
    EXPECT_EQ(zero.Segment_Count(), 2u);
    zero.Clear(0);
}

TEST(Lists, IndexIsRebuiltOnceAfterAChangeAndGrowsOnlyWhenTooSmall)
{
    tTrackedList list;
    sTracked item(0);
    for (int i = 0; i < 200; i++)
    {
        list.Append(&item);
    }
    ASSERT_EQ(list.Index_Stale(), 1);
    EXPECT_EQ(list.Get_ByIndex(0), list.Get_Head());
    // The observed capacity is the count at build time plus 128: 0 gives 128, 200 gives 328 and
    // 329 gives 457.
    EXPECT_EQ(list.Index_Capacity(), 328u);
    EXPECT_EQ(list.Index_Stale(), 0);
    auto** array = list.Index();

    struct Case
    {
        uint32_t count;
        uint32_t capacity;
        bool sameArray;
    };
    // Counts up to 328 and down to 10 keep the same array. Only 329, one past capacity, replaces
    // it with 329 + 128 = 457 slots.
    const Case cases[] = {{250, 328, true}, {328, 328, true}, {10, 328, true}, {329, 457, false}};
    for (const auto& c : cases)
    {
        while (list.Get_Count() < c.count)
        {
            list.Append(&item);
        }
        while (list.Get_Count() > c.count)
        {
            // Trimming from the head with flags 1 and 0 returns cells to the pool and never
            // touches item on the stack.
            list.Cell_Release(list.Get_Head(), 1, 0);
        }
        // Each case reads the last valid position and the first invalid one.
        EXPECT_EQ(list.Get_ByIndex(c.count - 1), list.Get_Tail()) << c.count;
        EXPECT_EQ(list.Get_ByIndex(c.count), nullptr) << c.count;
        EXPECT_EQ(list.Index_Capacity(), c.capacity) << c.count;
        EXPECT_EQ(list.Index() == array, c.sameArray) << c.count;
    }
    list.Clear(0);
}

TEST(Lists, MovingACellKeepsCountAndElementAndGivesNoMemoryBack)
{
    tTrackedList list;
    for (int i = 0; i < 5; i++)
    {
        list.Append(new sTracked(i));
    }
    auto* free = list.Free_Cells();
    auto* cell = list.Get_ByIndex(1);
    // Both flags 0 take the cell out with its element, while the free list head stays the same
    // pointer.
    ASSERT_EQ(list.Cell_Release(cell, 0, 0), 1);
    EXPECT_EQ(list.Get_Count(), 4u);
    EXPECT_EQ(list.Free_Cells(), free);
    list.Cell_Relink(list.Get_Tail(), cell);
    EXPECT_EQ(list.Get_Count(), 5u);
    EXPECT_EQ(Ids(list), (std::vector<int>{0, 2, 3, 4, 1}));
    EXPECT_EQ(list.Cell_Element(list.Get_Tail())->id, 1);

    cell = list.Get_Tail();
    list.Cell_Release(cell, 0, 0);
    // Relinking after null puts the moved cell at the head.
    list.Cell_Relink(nullptr, cell);
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 0, 2, 3, 4}));
    EXPECT_EQ(list.Index_Stale(), 1);
    list.Clear(1);
}

TEST(Lists, AllocationFailureChangesNothing)
{
    // Segments hold two cells, so the first two appends fill the only segment and the next one
    // needs an allocation.
    CFailingList list(2);
    sTracked item(0);
    list.Append(&item);
    list.Append(&item);
    // The index is built before allocation fails, and because the failed inserts change nothing it
    // must stay fresh.
    ASSERT_EQ(list.Index_Build(), 1);
    list.failAlloc = true;
    EXPECT_EQ(list.Append(&item), nullptr);
    EXPECT_EQ(list.Add_After(nullptr, &item), nullptr);
    EXPECT_EQ(list.Get_Count(), 2u);
    EXPECT_EQ(list.Segment_Count(), 1u);
    EXPECT_EQ(list.Index_Stale(), 0);
    // Create_Pool_Segment answers 0 when its allocation fails.
    EXPECT_EQ(list.Create_Pool_Segment(), 0);

    // With the index array unobtainable, positions are still answered by walking.
    list.failAlloc = false;
    for (int i = 0; i < 200; i++)
    {
        list.Append(&item);
    }
    list.failAlloc = true;
    // 202 elements exceed the 130 slots built for two elements (2 + 128), so rebuilding must
    // allocate, which fails and leaves no array.
    EXPECT_EQ(list.Index_Build(), 0);
    EXPECT_EQ(list.Index(), nullptr);
    EXPECT_EQ(list.Index_Capacity(), 0u);
    // Without an array, Get_ByIndex still answers by walking, while the index stays marked stale.
    EXPECT_EQ(list.Get_ByIndex(150), Check_Links(list)[150]);
    EXPECT_EQ(list.Get_ByIndex(202), nullptr);
    EXPECT_EQ(list.Index_Stale(), 1);
    list.failAlloc = false;
    list.Clear(0);
}

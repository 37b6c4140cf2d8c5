// Test-side helpers for the lists: a probe that exposes a list's fields, element types that count their
// releases, and an invariant checker that walks a list both ways.
#pragma once

#include "Shared/Lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Derives from any list class to read its fields and count its pool segments.
template <class List>
class CListProbe : public List
{
public:
    using List::List;
    using tCell = typename List::tCell;

    tCell** Index() const { return this->m_pIndex; }
    int Index_Stale() const { return this->m_bIndexStale; }
    uint32_t Index_Capacity() const { return this->m_uIndexCapacity; }

    uint32_t Segment_Count() const
    {
        uint32_t n = 0;
        for (auto* s = this->m_pSegments; s; s = s->next)
        {
            n++;
        }
        return n;
    }
    tCell* Free_Cells() const { return this->m_pFreeCells; }
};

// Element deleted by CBList/CAList; counts its destructions.
struct sTracked
{
    explicit sTracked(int i)
        : id(i)
    {
    }
    ~sTracked() { destroyed++; }
    int id;
    static inline long destroyed = 0;
};

// Reference-counted element of a CRcList; the test owns its storage.
struct sRcItem
{
    explicit sRcItem(int i)
        : id(i)
    {
    }
    void Release()
    {
        EXPECT_GT(refs, 0) << "element " << id << " released more often than referenced";
        refs--;
        released++;
    }
    int id;
    int refs = 1;
    static inline long released = 0;
};

// A list of unsigned integers as the sinks keep them: pooled, with a release that only counts.
class CCountingUintList : public CListPool<uint32_t>
{
public:
    explicit CCountingUintList(uint32_t cellsPerSegment = 128)
        : CListPool<uint32_t>(cellsPerSegment)
    {
    }
    ~CCountingUintList() override { Clear(0); }
    int Data_Release(uint32_t) override
    {
        released++;
        return 1;
    }
    static inline long released = 0;
};

// Checks the links a walk relies on and answers the elements head to tail.
template <class List>
std::vector<typename List::tCell*> Check_Links(List& list)
{
    std::vector<typename List::tCell*> cells;
    typename List::tCell* prev = nullptr;
    for (auto* cell = list.Next_Cell(nullptr); cell; cell = list.Next_Cell(cell))
    {
        EXPECT_EQ(list.Prev_Cell(cell), prev);
        cells.push_back(cell);
        prev = cell;
        if (cells.size() > list.Get_Count() + 1u)
        {
            ADD_FAILURE() << "walk does not end";
            break;
        }
    }
    EXPECT_EQ(cells.size(), list.Get_Count());
    EXPECT_EQ(list.Get_Tail(), prev);
    EXPECT_EQ(list.Get_Head() == nullptr, list.Get_Tail() == nullptr);
    return cells;
}

/*
 * Keeps one counter's display points in records carved from arrays that Set_Count allocates in
 * whole blocks and links into the point list; m_cBlocks remembers each array so the destructor can
 * free it. Samples flow in through Add_Value, the accumulator is copied into a record by list
 * position and emptied, and Shift_Left rotates the oldest record to the end, where it is reused
 * instead of freed.
 */
#include "Counter.h"

#include <cfloat>
#include <cmath>
#include <new>

namespace
{
constexpr uint32_t BLOCK_POINTS = 256;
}

void CCounter::Blank(sRawPoint& point)
{
    point.first = 0;
    // Min starts at the largest double and max at the lowest, so the first sample replaces both.
    point.min = DBL_MAX;
    point.average = 0;
    point.max = -DBL_MAX;
    point.last = 0;
    point.count = 0;
}

CCounter::CCounter()
    : CBList<sRawPoint*>(BLOCK_POINTS)
    , m_cBlocks(16)
{
    Reset();
    Set_Count(BLOCK_POINTS);
}

CCounter::~CCounter()
{
    Clear(0);
    while (auto* cell = m_cBlocks.Get_Head())
    {
        delete[] cell->element;
        m_cBlocks.Cell_Release(cell, 1, 0);
    }
}

void CCounter::Reset()
{
    m_dbFirst = 0;
    m_dbMin = DBL_MAX;
    m_dbSum = 0;
    m_dbMax = -DBL_MAX;
    m_dbLast = 0;
    m_uCount = 0;
}

void CCounter::Peek_Value(sRawPoint& point) const
{
    point.first = m_dbFirst;
    point.min = m_dbMin;
    point.max = m_dbMax;
    point.last = m_dbLast;
    point.count = m_uCount;
    double average = m_uCount ? m_dbSum / m_uCount : 0.0;
    // A sum of huge values overflows; the point keeps the largest finite average instead of an infinity.
    if (std::isinf(average))
    {
        average = average > 0 ? DBL_MAX : -DBL_MAX;
    }
    point.average = average;
}

void CCounter::Fix_Value(uint32_t point)
{
    if (auto* cell = Get_ByIndex(point))
    {
        Peek_Value(*cell->element);
    }
    // The accumulator is emptied even when no record stands at that position, so those samples are
    // dropped.
    Reset();
}

int CCounter::Set_Count(uint32_t count)
{
    const uint32_t have = Get_Count();
    if (have >= count)
    {
        return 1;
    }
    const uint64_t shortfall = count - have;
    // Rounds the shortfall up to whole blocks: with 256 points held and 300 asked, the shortfall
    // is 44, so one more block of 256 is added, 512 in all.
    const uint64_t size = (shortfall + BLOCK_POINTS - 1) / BLOCK_POINTS * BLOCK_POINTS;
    auto*          block = new (std::nothrow) sRawPoint[size];
    if (!block)
    {
        return 0;
    }
    if (!m_cBlocks.Append(block))
    {
        delete[] block;
        return 0;
    }
    auto* last = Get_Tail();
    for (uint64_t i = 0; i < size; i++)
    {
        Blank(block[i]);
        if (!Append(&block[i]))
        {
            // Undo: the list gets back exactly the points it had.
            while (Get_Tail() != last)
            {
                Cell_Release(Get_Tail(), 1, 0);
            }
            m_cBlocks.Cell_Release(m_cBlocks.Get_Tail(), 1, 0);
            delete[] block;
            return 0;
        }
    }
    return 1;
}

int CCounter::Shift_Left()
{
    auto* head = Get_Head();
    if (!head)
    {
        return 0;
    }
    if (head == Get_Tail())
    {
        return 1;
    }
    Cell_Release(head, 0, 0);
    Cell_Relink(Get_Tail(), head);
    return 1;
}

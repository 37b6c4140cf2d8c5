// The accumulator of one enabled counter on the processor thread: it sums up the samples of the display point being
// built and keeps the finished points of the window, leftmost first, in records it allocates in blocks up front.
#pragma once

#include "Shared/Lists.h"

#include <cstdint>

// One accumulated display point; the first six fields of the point store's entry have the same meaning and order.
struct sRawPoint
{
    double   first;
    double   min;
    double   average;
    double   max;
    double   last;
    uint32_t count;
};

class CCounter : public CBList<sRawPoint*>
{
public:
    CCounter();
    // Deletes the record blocks; the point list only points into them and is never cleared with release.
    ~CCounter() override;

    void Reset();
    void Add_Value(double value)
    {
        if (m_uCount == 0)
        {
            m_dbFirst = value;
        }
        if (value > m_dbMax)
        {
            m_dbMax = value;
        }
        if (value < m_dbMin)
        {
            m_dbMin = value;
        }
        m_dbLast = value;
        m_uCount++;
        m_dbSum += value;
    }
    // Writes the accumulator into the record at list position `point` and empties it.
    void Fix_Value(uint32_t point);
    // Writes the accumulator as it stands into `point`, leaving it to take more samples.
    void Peek_Value(sRawPoint& point) const;
    // Makes the list hold at least `count` points; FALSE (nothing changed) when the memory cannot be had.
    int Set_Count(uint32_t count);
    // Moves the first point to the end of the list; FALSE only for an empty list.
    int Shift_Left();

    static void Blank(sRawPoint& point);

private:
    double                m_dbFirst;
    double                m_dbMin;
    double                m_dbSum;
    double                m_dbMax;
    double                m_dbLast;
    uint32_t              m_uCount;
    CBList<sRawPoint*>    m_cBlocks;
};

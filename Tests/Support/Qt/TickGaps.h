// Watches how long the GUI thread is held up: a 10 ms timer on that thread notes the longest time between two of
// its ticks, for as long as the watcher lives. The time is the thread's own (Support/OwnTime.h): while a busy machine
// keeps the thread off its cores nothing holds it up, and a gap of seconds there is no fault of the code under test.
// Made and read on the GUI thread.
#pragma once

#include "Support/OwnTime.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

class CTickGaps : public QObject
{
public:
    CTickGaps()
    {
        connect(&m_cTimer, &QTimer::timeout, this, [this] {
            const auto now = Own_Time_Now();
            m_cLongest = std::max(m_cLongest, now - m_cLast);
            m_cLast = now;
            m_iTicks++;
        });
        m_cTimer.start(10);
    }

    // The longest gap so far, the one still open included.
    std::chrono::milliseconds Longest() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(m_cLongest, Own_Time_Now() - m_cLast));
    }
    int Ticks() const { return m_iTicks; }

private:
    QTimer                                m_cTimer;
    std::chrono::steady_clock::time_point m_cLast = Own_Time_Now();
    std::chrono::steady_clock::duration   m_cLongest{0};
    int                                   m_iTicks = 0;
};

// Watches how long the GUI thread is held up: a 10 ms timer on that thread notes the longest time between two of
// its ticks, for as long as the watcher lives.
#pragma once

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
            const auto now = std::chrono::steady_clock::now();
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
            std::max(m_cLongest, std::chrono::steady_clock::now() - m_cLast));
    }
    int Ticks() const { return m_iTicks; }

private:
    QTimer                                m_cTimer;
    std::chrono::steady_clock::time_point m_cLast = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration   m_cLongest{0};
    int                                   m_iTicks = 0;
};

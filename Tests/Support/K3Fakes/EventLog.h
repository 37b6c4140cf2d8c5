// Ordered record of what a fake sink or channel was asked to do, readable by the test and, when given a descriptor,
// also written line by line (a forked child reports to its parent that way).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

class CEventLog
{
public:
    explicit CEventLog(int descriptor = -1)
        : m_iDescriptor(descriptor)
    {
    }

    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_cEvents.push_back(event);
        if (m_iDescriptor >= 0)
        {
            const std::string line = event + "\n";
            if (write(m_iDescriptor, line.data(), line.size()) < 0)
            {
                m_iDescriptor = -1;
            }
        }
    }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cEvents;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_cEvents.clear();
    }

private:
    std::mutex               m_cMutex;
    std::vector<std::string> m_cEvents;
    int                      m_iDescriptor;
};

// Journal that keeps every message in memory, so tests can check what a component reported.
#pragma once

#include "Shared/Journal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Implements IJournal by keeping each Log call's level and formatted text in a vector guarded by
// one mutex, which Get_Count, Count and Messages read under the same lock. Thread and module
// registration are refused, and the reported verbosity is fixed at eTrace. Reference counting only
// counts, so the object lives as long as its owner keeps it.
class CRecordingJournal : public IJournal
{
public:
    bool Initialize(const char*) override { return true; }
    void Set_Verbosity(IJournal::eLevel) override {}
    IJournal::eLevel Get_Verbosity() override { return eTrace; }
    bool Register_Thread(const char*, uint32_t) override { return false; }
    bool Unregister_Thread(uint32_t) override { return false; }
    bool Register_Module(const char*, void** handle) override
    {
        *handle = nullptr;
        return false;
    }

    __attribute__((format(printf, 7, 8))) bool Log(IJournal::eLevel level, void*, const char*, const char*, uint32_t,
                                                   const char* format, ...) override
    {
        // Longer text is cut to 1023 characters plus the terminator, so Count cannot find words
        // past that point.
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_cMessages.emplace_back(level, text);
        return true;
    }

    uint64_t Get_Count(IJournal::eLevel level) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        uint64_t count = 0;
        for (const auto& message : m_cMessages)
        {
            // Counts by level: two warnings and one error give 2 for the warning level.
            count += (message.first == level);
        }
        return count;
    }

    // Held by the test on the stack: references are counted but never delete it.
    int32_t Add_Ref() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }
    // Lets a test check that the component gave back every reference it took; the count starts at
    // 1 for the test's own.
    int32_t Get_Refs() const { return m_iRefs; }

    // Number of messages that contain `text`.
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        size_t count = 0;
        for (const auto& message : m_cMessages)
        {
            // A message counts once, however often the text occurs in it.
            count += (message.second.find(text) != std::string::npos);
        }
        return count;
    }

    std::vector<std::pair<IJournal::eLevel, std::string>> Messages()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cMessages;
    }

private:
    std::mutex m_cMutex;
    std::vector<std::pair<IJournal::eLevel, std::string>> m_cMessages;
    std::atomic<int32_t> m_iRefs{1};
};

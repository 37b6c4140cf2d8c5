// One text trace channel shared as "TZ:Tr" for a whole test program, so that every component that finds its
// channel by name logs into it, and helpers that look for its lines. Each test sees only the lines logged while it
// runs: lines are told apart by the logging object's address, and an object of an earlier test may have had the
// same one.
#pragma once

#include "TextTrace.h"

#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class CTraceEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        s_pTrace = new CTextTrace();
        ASSERT_EQ(1, s_pTrace->Share("TZ:Tr"));
        testing::UnitTest::GetInstance()->listeners().Append(new CClearing());
    }
    void TearDown() override
    {
        s_pTrace->Release();
        s_pTrace = nullptr;
    }

    static CTextTrace* Trace() { return s_pTrace; }

    // The "[0x...] " prefix an object's lines begin with.
    static std::string Prefix(const void* object)
    {
        char prefix[64];
        snprintf(prefix, sizeof(prefix), "[%p] ", object);
        return prefix;
    }

    // Lines of a module that begin with the object's prefix followed by the text.
    static size_t Count(const std::string& module, const void* object, const std::string& text)
    {
        const std::string start = Prefix(object) + text;
        size_t            count = 0;
        for (const auto& line : s_pTrace->Texts(module))
        {
            count += line.compare(0, start.size(), start) == 0 ? 1 : 0;
        }
        return count;
    }

private:
    class CClearing : public testing::EmptyTestEventListener
    {
    public:
        void OnTestStart(const testing::TestInfo&) override
        {
            if (s_pTrace)
            {
                s_pTrace->Clear();
            }
        }
    };

    static inline CTextTrace* s_pTrace = nullptr;
};

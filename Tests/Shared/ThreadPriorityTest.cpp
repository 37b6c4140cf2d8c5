// Thread names and priorities: a thread lowered for bulk work runs the given steps below the process's main thread,
// read back from the process files, never above where it ran, and names itself as a person sees it in the process.
#include "Shared/ThreadPriority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

namespace
{
// What the system shows of a thread of this process: its name and niceness (field 19 of its stat line).
std::string Name_Of(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

int Niceness_Of(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(file, line);
    // The name in parentheses may hold spaces: the fields are counted from its end.
    std::string rest = line.substr(line.rfind(')') + 2);
    size_t at = 0;
    for (int field = 3; field < 19; field++)
    {
        at = rest.find(' ', at) + 1;
    }
    return std::stoi(rest.substr(at));
}
} // namespace

TEST(ThreadPriority, ABulkThreadRunsItsStepsBelowTheMainThreadAndNeverRises)
{
    const int base = CThreadPriority::Niceness(getpid());
    struct Case
    {
        int startSteps;     // where the thread that starts it runs, below the main thread
        int steps;          // what the bulk thread asks for
        int expected;       // where it runs then, below the main thread
    };
    const Case cases[] = {
        {0, CThreadPriority::BULK_STEPS, CThreadPriority::BULK_STEPS},
        // Started by a bulk thread: not lowered twice.
        {CThreadPriority::BULK_STEPS, CThreadPriority::BULK_STEPS, CThreadPriority::BULK_STEPS},
        // Started lower than it asks: it stays there, for it could not rise again.
        {15, 5, 15},
        {0, 0, 0},
        {0, 100, CThreadPriority::LOWEST - base},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("started " + std::to_string(c.startSteps) + " below, asked " + std::to_string(c.steps));
        pid_t tid = 0;
        bool lowered = false;
        std::thread starter([&] {
            CThreadPriority::Lower_Calling(c.startSteps);
            std::thread bulk([&] {
                tid = CThreadPriority::Thread_Id();
                lowered = CThreadPriority::Lower_Calling(c.steps);
                CThreadPriority::Name_Calling("bulk-thread-with-a-long-name");
                EXPECT_EQ(Niceness_Of(tid), std::min(CThreadPriority::LOWEST, base + c.expected));
                EXPECT_EQ(CThreadPriority::Niceness(tid), Niceness_Of(tid));
                EXPECT_EQ(Name_Of(tid), "bulk-thread-wit");
            });
            bulk.join();
        });
        starter.join();
        EXPECT_TRUE(lowered);
        EXPECT_NE(tid, getpid());
    }
    // The main thread itself is left as it was.
    EXPECT_EQ(Niceness_Of(getpid()), base);
}

// What a thread tells of itself: it names itself as a person sees it in the process, and its niceness reads as the
// process files show it.
#include "Shared/ThreadInfo.h"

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

TEST(ThreadInfo, AThreadNamesItselfAndItsNicenessReadsAsTheSystemShowsIt)
{
    const int base = CThread_Info::Niceness(getpid());
    pid_t tid = 0;
    int lowered = 0;
    std::thread named([&] {
        tid = CThread_Info::Thread_Id();
        CThread_Info::Name_Calling("a-thread-with-a-long-name");
        lowered = std::min(19, base + 3);
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lowered), 0);
        EXPECT_EQ(Name_Of(tid), "a-thread-with-a");
        EXPECT_EQ(Niceness_Of(tid), lowered);
        EXPECT_EQ(CThread_Info::Niceness(tid), lowered);
    });
    named.join();
    EXPECT_NE(tid, getpid());
    // Another thread's change leaves the main thread as it was; a thread that is gone reads as the fallback.
    EXPECT_EQ(CThread_Info::Niceness(getpid()), base);
    EXPECT_EQ(Niceness_Of(getpid()), base);
    EXPECT_EQ(CThread_Info::Niceness(tid, -100), -100);
}

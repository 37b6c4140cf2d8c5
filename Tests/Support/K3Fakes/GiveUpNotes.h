// The names of the threads on which the rings gave records up (CThread_Rings::s_pGive_Up), for the tests that check
// that a sink's owner alone gives up: noted from construction to destruction.
#pragma once

#include "ThreadRings.h"

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

namespace K3Test
{
class CGive_Up_Notes
{
public:
    CGive_Up_Notes()
    {
        Clear();
        CThread_Rings::s_pGive_Up = &Note;
    }
    ~CGive_Up_Notes() { CThread_Rings::s_pGive_Up = nullptr; }
    CGive_Up_Notes(const CGive_Up_Notes&) = delete;
    CGive_Up_Notes& operator=(const CGive_Up_Notes&) = delete;

    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Names_Noted().clear();
    }
    static std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Names_Noted();
    }

private:
    static void Note()
    {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> guard(Mutex());
        Names_Noted().emplace_back(name);
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Names_Noted()
    {
        static std::vector<std::string> names;
        return names;
    }
};
} // namespace K3Test

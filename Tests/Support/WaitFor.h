// Polls a condition until it holds or a deadline passes: tests wait for what they check, never for a fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

inline bool Wait_For(const std::function<bool()>& done, int64_t milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

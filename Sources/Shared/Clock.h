// Monotonic clocks of the foundation: a wrapping 32-bit millisecond reading for intervals and time-outs,
// and a 64-bit reading in 100 ns ticks for record time stamps.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds of the monotonic clock, kept in 32 bits: wraps after about 49.7 days.
inline uint32_t GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// Milliseconds from a stored reading to a later one. Unsigned subtraction already gives the right answer
// across the wrap, so no case split is needed (and none may be added: it would lose a millisecond).
inline uint32_t GetTickInterval(uint32_t start, uint32_t now)
{
    return now - start;
}

// The monotonic clock in 100 ns ticks; 10,000,000 ticks per second.
constexpr uint64_t PERFORMANCE_COUNTER_FREQUENCY = 10000000u;

inline uint64_t GetPerformanceCounter()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * PERFORMANCE_COUNTER_FREQUENCY + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

// Since when a sink's server is away, as the closes of a program find it. One for each server a process sends to,
// shared by every sink (client) of that server, so a program that ends while its server is gone waits one exit
// time-out in all, however many clients and channels it closes.
#pragma once

#include <atomic>
#include <cstdint>

class CSink_Absence
{
public:
    // The absence of the server known by key (its address and port), made on first use and kept for the life of
    // the process (a handful of servers at most). Null when the process's table is full: the sink then keeps one
    // of its own.
    static CSink_Absence* Of_Server(const char* key);

    // The server is found away at now (a tick): the first to find it marks since when. Answers that tick.
    uint32_t Found_Away(uint32_t now);
    // The server answers again: a later absence counts anew.
    void Back() { m_qwSince.store(0, std::memory_order_release); }
    // Whether the absence, as marked, has lasted longer than wait_ms at now.
    bool Over(uint32_t now, uint32_t wait_ms) const;
    bool Marked() const { return m_qwSince.load(std::memory_order_acquire) != 0; }

private:
    static constexpr uint64_t MARK = uint64_t(1) << 32; // set with the tick, so tick 0 is an absence too
    std::atomic<uint64_t> m_qwSince{0};
};

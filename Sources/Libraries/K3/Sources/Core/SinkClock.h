// A sink's clock: whether it holds records or frames that its destination has not confirmed yet (written, on the
// file sink; acknowledged in a window, on the network sink), since when it last confirmed any, and whether it can
// never deliver again. Every wait for the sink (a drain of a close, a channel's close turned back, the sink's own
// close and exit) asks this one clock for its verdict, so a program that ends while its sink takes nothing waits
// one exit time-out from the last thing the sink confirmed, however many channels and clients it closes.
#pragma once

#include <atomic>
#include <cstdint>

class CSink_Clock
{
public:
    enum eVerdict : uint32_t
    {
        eDone,   // nothing pending
        eWait,   // wait a moment and ask again
        eGive_Up // what is pending is given up and counted (by its cause, or as left at the exit time-out)
    };

    CSink_Clock();

    // How long an ending wait lets the sink confirm nothing (ms).
    void Set_Exit_Timeout(uint32_t ms) { m_uExit_Timeout.store(ms, std::memory_order_relaxed); }
    uint32_t Exit_Timeout() const { return m_uExit_Timeout.load(std::memory_order_relaxed); }

    // Something was taken that is not confirmed yet: when nothing was pending, the clock counts from now. Only a
    // sink's threads and its waiters call it, never a trace call.
    void Taken();
    // The destination confirmed something pending; all: the sink holds nothing unconfirmed any more. A datagram
    // that confirms nothing (a ping's answer, a hello's, a refused window) is no confirmation.
    void Confirmed(bool all);
    // Nothing is pending, though nothing was confirmed just now (a sink that keeps no clock of its own emptied).
    void Settled() { m_uPending.store(0, std::memory_order_release); }
    // The sink can never deliver again (a file it can no longer write, a server that refuses it), or can again.
    void Fail() { m_uFailed.store(1, std::memory_order_release); }
    void Recover() { m_uFailed.store(0, std::memory_order_release); }
    bool Failed() const { return m_uFailed.load(std::memory_order_acquire) != 0; }

    // The one rule of every wait. pending: what the waiter waits for is not done yet; ending: a close or a Release
    // asked for it (a sink that is not ending gives up nothing).
    //   nothing pending                                   -> done
    //   failed                                            -> give up now
    //   not ending                                        -> wait
    //   ending, confirmed within the exit time-out        -> wait
    //   ending, nothing confirmed for longer than that    -> give up
    eVerdict Verdict(bool pending, bool ending);
    // Milliseconds an ending wait may still wait (0: its verdict is to give up), at the tick now.
    uint32_t Left(uint32_t now) const;
    // When something pending was last confirmed, or pending began (a tick).
    uint32_t Progress_At() const { return m_uProgress_At.load(std::memory_order_acquire); }
    bool Pending() const { return m_uPending.load(std::memory_order_acquire) != 0; }
    // How many times a wait asked for the verdict with something pending, for diagnostics and tests.
    uint32_t Asked() const { return m_uAsked.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_uPending{0};
    std::atomic<uint32_t> m_uProgress_At{0};
    std::atomic<uint32_t> m_uFailed{0};
    std::atomic<uint32_t> m_uExit_Timeout{DEFAULT_EXIT_TIMEOUT_MS};
    std::atomic<uint32_t> m_uAsked{0};

public:
    static constexpr uint32_t DEFAULT_EXIT_TIMEOUT_MS = 2000;
};

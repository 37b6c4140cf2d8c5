// A sink's clock: whether it holds records or frames that its destination has not confirmed yet (written, on the
// file sink; acknowledged in a window, on the network sink), since when it last confirmed any, since when the
// client's exit runs, and whether it can never deliver again. The exit's wait (the only wait for the sink) asks it
// for its verdict: it gives up only once the sink confirmed nothing for the exit time-out, counted from the later of
// its last confirmation and the exit's start. A program whose server was silent for long before its exit so still
// waits the whole exit time-out from the exit's start. Ticks are milliseconds in 64 bits: no gap, however long,
// reads as the future.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

class CSink_Clock
{
public:
    enum eVerdict : uint32_t
    {
        eDone,   // nothing pending
        eWait,   // wait a moment and ask again
        eGive_Up // what is pending is given up and counted (by its cause, or as left at the exit time-out)
    };

    // The monotonic clock in milliseconds, 64 bits.
    static uint64_t Now()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    }

    explicit CSink_Clock(uint64_t now = Now());

    // How long the exit lets the sink confirm nothing (ms).
    void Set_Exit_Timeout(uint32_t ms) { m_uExit_Timeout.store(ms, std::memory_order_relaxed); }
    uint32_t Exit_Timeout() const { return m_uExit_Timeout.load(std::memory_order_relaxed); }

    // Something was taken that is not confirmed yet: when nothing was pending, the clock counts from now. Only a
    // sink's threads call it, never a trace call. (Every tick is Now()'s; tests give their own.)
    void Taken(uint64_t now = Now());
    // The destination confirmed something pending; all: the sink holds nothing unconfirmed any more. A datagram
    // that confirms nothing (a ping's answer, a hello's, a refused window) is no confirmation.
    void Confirmed(bool all, uint64_t now = Now());
    // Nothing is pending, though nothing was confirmed just now (a sink that keeps no clock of its own emptied).
    void Settled() { m_uPending.store(0, std::memory_order_release); }
    // The sink can never deliver again (a file it can no longer write, a server that refuses it).
    void Fail() { m_uFailed.store(1, std::memory_order_release); }
    bool Failed() const { return m_uFailed.load(std::memory_order_acquire) != 0; }

    // The client's exit (its last Release) begins: the exit time-out counts from now, whatever came before.
    void Begin_Exit(uint64_t now = Now());
    bool Exiting() const { return m_uExiting.load(std::memory_order_acquire) != 0; }

    // The one rule of the exit's wait (pending: what it waits for is not done yet):
    //   nothing pending                                                    -> done
    //   failed                                                             -> give up now
    //   not exiting                                                        -> wait
    //   exiting, now within the exit time-out of max(progress_at, exit_since) -> wait
    //   exiting, past it                                                   -> give up
    eVerdict Verdict(bool pending, uint64_t now = Now());
    // Milliseconds the exit may still wait (0: its verdict is to give up; before the exit, a whole time-out and one).
    uint64_t Left(uint64_t now = Now()) const;
    // The exit runs in a crash flush: the process is dying, and its exit waits a shorter margin (Exit_Margin).
    void Begin_Crash_Exit() { m_uCrash.store(1, std::memory_order_release); }
    // How long past its deadline the exit still waits for a thread of the sink that answers late: another exit
    // time-out (a thread starved of the processor for that long), CRASH_EXIT_MARGIN_MS in a crash flush.
    uint32_t Exit_Margin() const
    {
        return m_uCrash.load(std::memory_order_acquire) ? CRASH_EXIT_MARGIN_MS : Exit_Timeout();
    }
    // The latest the exit waits for its sink's threads (the owner's answer, their ends): its deadline, the later of
    // the last confirmation and the exit's start plus the exit time-out, and the margin. A thread that has not
    // answered or ended by then cannot (it waits for a lock that a crashed thread holds, or in a system call that
    // never returns): the exit leaves it running, with what it uses. Before the exit: never.
    uint64_t Exit_Bound() const;
    // Waits for one of the sink's threads, told to end at `told`, to end: until the exit's bound (read afresh, as a
    // confirmation moves it), and at least TOLD_MARGIN_MS past `told` (a thread told only once the bound had passed,
    // as one stuck before it kept the exit waiting that long). False: it still runs. `result`, when given, takes
    // what the thread returned.
    bool Join_Within_Exit(pthread_t thread, uint64_t told, void** result = nullptr) const;
    // When something pending was last confirmed, or pending began.
    uint64_t Progress_At() const { return m_qwProgress_At.load(std::memory_order_acquire); }
    // When the exit began (0 before it).
    uint64_t Exit_Since() const { return m_qwExit_Since.load(std::memory_order_acquire); }
    bool Pending() const { return m_uPending.load(std::memory_order_acquire) != 0; }
    // How many times the exit's wait asked for the verdict with something pending, for diagnostics and tests.
    uint32_t Asked() const { return m_uAsked.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_uPending{0};
    std::atomic<uint64_t> m_qwProgress_At{0};
    std::atomic<uint32_t> m_uFailed{0};
    std::atomic<uint32_t> m_uExit_Timeout{DEFAULT_EXIT_TIMEOUT_MS};
    std::atomic<uint32_t> m_uAsked{0};
    std::atomic<uint64_t> m_qwExit_Since{0};
    std::atomic<uint32_t> m_uExiting{0};
    std::atomic<uint32_t> m_uCrash{0};

public:
    static constexpr uint32_t DEFAULT_EXIT_TIMEOUT_MS = 2000;
    static constexpr uint32_t CRASH_EXIT_MARGIN_MS = 1000;
    static constexpr uint32_t TOLD_MARGIN_MS = 1000;
};

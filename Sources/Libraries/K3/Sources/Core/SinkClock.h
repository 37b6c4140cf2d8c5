// A sink's clock: whether it holds records or frames that its destination has not confirmed yet (written, on the
// file sink; acknowledged in a window, on the network sink), since when it last confirmed any, since when it is
// ending (a close or the Release began), and whether it can never deliver again. Every wait for the sink (a drain
// of a close, a channel's close turned back, the sink's own close and exit) asks this one clock for its verdict: an
// ending wait gives up only once the sink confirmed nothing for the exit time-out, counted from the later of its
// last confirmation and the start of the ending. A program whose server was silent for long before its Release so
// still waits the whole exit time-out from the Release's start, and closes on a stalled sink cost one exit time-out,
// not one each.
#pragma once

#include "Shared/Clock.h"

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

    explicit CSink_Clock(uint32_t now = GetTickCount());

    // How long an ending wait lets the sink confirm nothing (ms).
    void Set_Exit_Timeout(uint32_t ms) { m_uExit_Timeout.store(ms, std::memory_order_relaxed); }
    uint32_t Exit_Timeout() const { return m_uExit_Timeout.load(std::memory_order_relaxed); }

    // Something was taken that is not confirmed yet: when nothing was pending, the clock counts from now. Only a
    // sink's threads and its waiters call it, never a trace call. (Every tick now is GetTickCount's; tests give
    // their own.)
    void Taken(uint32_t now = GetTickCount());
    // The destination confirmed something pending; all: the sink holds nothing unconfirmed any more. A datagram
    // that confirms nothing (a ping's answer, a hello's, a refused window) is no confirmation.
    void Confirmed(bool all, uint32_t now = GetTickCount());
    // Nothing is pending, though nothing was confirmed just now (a sink that keeps no clock of its own emptied).
    void Settled() { m_uPending.store(0, std::memory_order_release); }
    // The sink can never deliver again (a file it can no longer write, a server that refuses it), or can again.
    void Fail() { m_uFailed.store(1, std::memory_order_release); }
    void Recover() { m_uFailed.store(0, std::memory_order_release); }
    bool Failed() const { return m_uFailed.load(std::memory_order_acquire) != 0; }

    // The ending begins. The Release (the sink's own close) counts its exit time-out from its own start, whatever
    // the channels' closes before it did, and the closes within it share that start. A channel's close counts from
    // its own start too, unless an earlier close already gave up and the sink confirmed nothing since: it then
    // shares that close's start, so N closes on a stalled sink cost one exit time-out.
    void Begin_Release(uint32_t now = GetTickCount());
    void Begin_Close(uint32_t now = GetTickCount());
    bool Releasing() const { return m_uReleasing.load(std::memory_order_acquire) != 0; }

    // The one rule of every wait. pending: what the waiter waits for is not done yet; ending: a close or a Release
    // asked for it (a sink that is not ending gives up nothing).
    //   nothing pending                                                       -> done
    //   failed                                                                -> give up now
    //   not ending                                                            -> wait
    //   ending, now within the exit time-out of max(progress_at, ending_since) -> wait
    //   ending, past it                                                       -> give up
    eVerdict Verdict(bool pending, bool ending, uint32_t now = GetTickCount());
    // Milliseconds an ending wait may still wait (0: its verdict is to give up), at the tick now.
    uint32_t Left(uint32_t now) const;
    // When something pending was last confirmed, or pending began (a tick).
    uint32_t Progress_At() const { return m_uProgress_At.load(std::memory_order_acquire); }
    // When the ending that the waits count from began (a tick; see Begin_Release and Begin_Close).
    uint32_t Ending_Since() const { return m_uEnding_Since.load(std::memory_order_acquire); }
    bool Pending() const { return m_uPending.load(std::memory_order_acquire) != 0; }
    // How many times a wait asked for the verdict with something pending, for diagnostics and tests.
    uint32_t Asked() const { return m_uAsked.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_uPending{0};
    std::atomic<uint32_t> m_uProgress_At{0};
    std::atomic<uint32_t> m_uFailed{0};
    std::atomic<uint32_t> m_uExit_Timeout{DEFAULT_EXIT_TIMEOUT_MS};
    std::atomic<uint32_t> m_uAsked{0};
    std::atomic<uint32_t> m_uEnding_Since{0};
    std::atomic<uint32_t> m_uReleasing{0};
    // An ending wait gave up, and the progress mark it gave up at: a close that begins while the mark still holds
    // shares the ending it gave up in.
    std::atomic<uint32_t> m_uGave_Up{0};
    std::atomic<uint32_t> m_uGave_Up_Progress{0};

public:
    static constexpr uint32_t DEFAULT_EXIT_TIMEOUT_MS = 2000;
};

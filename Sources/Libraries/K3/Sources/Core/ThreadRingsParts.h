// The times, counts and sizes the thread rings work by, and the small helpers their parts share: the producer's
// path, the merge, the drains and the rings' life each have a unit of their own (ThreadRings*.cpp). The times and
// counts depend on one another (a stall is so many pauses, a pause so long); a test checks their relations.
#pragma once

#include "ThreadRings.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace K3Rings
{
inline constexpr uint32_t ENTRY_HEAD = sizeof(CThread_Rings::sEntry);
// Where the frame header of an entry is: the frame is the header and the record behind it.
inline constexpr uint32_t ENTRY_FRAME = offsetof(CThread_Rings::sEntry, uFrame);
// Offsets in a trace data record.
inline constexpr uint32_t RECORD_ID = 4;
inline constexpr uint32_t RECORD_SEQUENCE = 12;
inline constexpr uint32_t RECORD_TIME = 16;
inline constexpr uint32_t THREAD_SINKS = 8;
// Bytes of a full ring that its producer leaves free in front of the merger (at most an eighth of the ring). Its
// asks ahead and its own stores then never take the lines the merger reads next: a ring filled up to the merger's
// head made the merger take about half as long again per record, and a merger that slow never caught up.
inline constexpr uint32_t RING_GAP = 8192;
// The frame word of an entry head that sends the merger on to the ring's reserve: no frame is that short.
inline constexpr uint32_t RING_MOVED = 1;
// The bit of an entry's frame word that marks a record given up at the exit's verdict: the merger skips it, reading
// nothing but the word it reads anyway. No frame a ring takes comes near that size (a record's own size field stops
// at 4 MiB).
inline constexpr uint32_t GIVEN_UP_BIT = 1u << 26;
static_assert(K3_RECORD_SIZE_MAX + 4 < GIVEN_UP_BIT && (GIVEN_UP_BIT & K3_FRAME_SIZE_MAX), "a mark within the size");
// How far ahead of its head the merger asks for a ring's lines (the producer's distance is PRODUCER_AHEAD), and
// how far ahead the merger asks for the lines of the sink's buffer it writes.
inline constexpr uint64_t MERGE_AHEAD = 1024;
inline constexpr ptrdiff_t WINDOW_AHEAD = 512;
// Records between two hand-overs of the sink's lock (the writer waits for it at most that long).
inline constexpr uint32_t BATCH_RECORDS = 2048;
// Records per ring between two publications of the merger's progress (the room a producer sees). A publication
// writes each ring's head, whose line the producer of a full ring reads on every call, so the merger waits to take
// each line back: published too often while the rings are full, that slows it just when the producers wait for it.
inline constexpr uint32_t PUBLISH_RECORDS = 512;
// A call in flight for this long is no longer waited for: its thread stopped in its middle (a debugger, a signal
// handler that never returns). Its record, when it comes, is raised to the time of what went out meanwhile.
inline constexpr uint32_t STALL_MS = 1000;
// The merger's bound trails its clock by a 100,000th of a second: a call's in-flight mark, stored without a fence,
// shows within that after the call read its time.
inline constexpr uint64_t GRACE_PER_SECOND = 100000;
// A resting merger is woken by a ring that fills past a quarter, so its own wake-ups only bound how late a sparse
// record goes out: a process with a thousand sinks must not wake a thousand mergers every millisecond. While records
// come, it rests no longer than the busiest ring at the pace of the last pass takes to fill an eighth of a ring: a
// steady stream then never finds it asleep past a quarter, and its calls never pay for a wake-up (a system call,
// after which the merger may take the caller's core). Never shorter than REST_MIN_US: a stream that fast makes it
// poll anyway.
inline constexpr uint64_t REST_MIN_US = 100;
// The merger's own timer slack: its short rests (a call in flight, a full sink) last what they say.
inline constexpr unsigned long MERGER_SLACK_NS = 1000;
// A pass that found at least this many records at a rate of at least one per microsecond since the pass before
// makes the merger poll the rings rather than sleep: a wake-up takes longer than such a stream takes to fill a good
// part of a ring. Slower streams let it sleep until a ring fills past a quarter or the wait ends.
inline constexpr uint32_t POLL_RECORDS = 64;
inline constexpr uint64_t POLL_TICKS_PER_RECORD = 10; // 1 us in the 100 ns units of the default clock
// A pass that found fewer records than this is followed by a short pause, so the merger takes the records in
// batches: each pass reads every producer's published line once, and a producer pays for every line read.
inline constexpr uint32_t FULL_PASS = 512;
inline constexpr uint64_t POLL_PAUSE_TICKS = 200; // 20 us
// Records held back only for a call in flight are taken moments later: the call ends within a few hundred
// nanoseconds unless its thread lost its core, so the merger looks again after a short pause.
inline constexpr uint32_t HELD_WAIT_US = 50;
// A refused call waits this long at most for the merger to make room, then answers (refused all the same: only a call
// past its ring's pace waits before it is taken, see PACE_SHARE). Without a pause, a caller that logs flat out while
// the sink is behind is refused call after call, thousands of times where one paused refusal stands for the room it
// waited for (a quarter of the calls where the disk is the limit). It pauses wherever the threads run: where they
// outnumber the cores, a caller that answered at once would be back for more before the merger and the writer had
// the core, and keep a fraction of its records. It waits awake, by the clock, so the pause lasts what it says: a
// sleep lasts the thread's timer slack longer (50 us by default, the application's to set, and not the library's to
// change), and a thread that gave up its core to a busy machine waits milliseconds for it in one call in a hundred
// (a yield the same: it hands its core over for a time slice). The machine adds its own interruptions to one pause
// in a hundred (some 20-30 us under a hypervisor), so the pause leaves them room within 50 us.
inline constexpr long PAUSE_NS = 15000;
// A thread that logs faster than the sink writes fills its ring, and each refused call's pause then stands for the
// few hundred calls it made room for: one call in a thousand or so is refused. Instead, once its ring has nowhere to
// move on and is filled past its pace (all but the last PACE_SHARE-th of the ring), a call that finds it so waits,
// awake and without a system call, for the merger to make some room, at most PACE_NS, and is then taken: the
// thread logs at the sink's pace and loses nothing.
inline constexpr uint32_t PACE_SHARE = 8;
inline constexpr uint64_t PACE_NS = 40000;
// The waits of a thread's calls, pace waits and refused calls' pauses alike, that saw the merger take nothing from its
// ring for some 250 ms in all (longer than a writer waits for the disk to flush its cache): a sink that makes no room
// however long the callers wait (a stalled disk, a server that stopped answering before the sink calls it lost).
// The ring then fills without pace waits and its refusals pause only one in STALLED_EVERY, until the merger takes
// something again, so an outage's first second costs a caller one such run of waits, not one of each kind.
inline constexpr uint32_t STALL_US = 250000;
inline constexpr uint32_t STALLED_EVERY = 64;
// A channel's first attach waits this many naps of 20 us at most (some 100 ms with the timer's slack) for the
// ready rings the merger is making: a merger without a core leaves the rest to the threads' first calls.
inline constexpr uint32_t SPARES_WAIT_NAPS = 1000;
// The merger makes a taken ring ready again once the records have come slower than one a microsecond (the rate that
// makes it poll, see POLL_TICKS_PER_RECORD) for this long: not while threads log flat out or in bursts (it would
// touch the ring's pages on the core that the merger and the writer need), nor when the program closes right after
// such threads ended (the ring would be unmapped unused, and the close's drain would wait for it). A program that
// logs now and then gets its rings back: its next threads' first passes through their rings fault no pages.
inline constexpr uint32_t SPARES_QUIET_MS = 50;
// While a caller waits for room, the merger publishes its progress this often (records), not only every
// PUBLISH_RECORDS per ring.
inline constexpr uint32_t WAITER_PUBLISH_RECORDS = 256;
inline constexpr uint32_t STOP_WAIT_S = 5;
inline constexpr uint32_t SPINS = 256;
inline constexpr uint32_t BLOCKED_WAIT_US = 25;
// A helper that found the sink full waits for its Room_Made this long at most.
inline constexpr uint32_t HELPER_BLOCKED_US = 1000;

// Waits while the word holds expected, at most the time given, or until woken.
inline void Futex_Wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

inline void Futex_Wake(std::atomic<uint32_t>& word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline timespec Span_Of(uint64_t ns)
{
    timespec span{};
    span.tv_sec = static_cast<time_t>(ns / 1000000000u);
    span.tv_nsec = static_cast<long>(ns % 1000000000u);
    return span;
}

inline uint32_t Align8(uint32_t size)
{
    return (size + 7u) & ~7u;
}

// What a producer may fill of a ring of that size.
inline uint32_t Room_Of(uint32_t ring_bytes)
{
    return ring_bytes - std::min<uint32_t>(RING_GAP, ring_bytes / 8);
}

// What a producer fills at its own pace of a ring of that size with nowhere to move on: the last eighth of its room
// (at most half of it) is filled at the merger's.
inline uint32_t Pace_Of(uint32_t ring_bytes)
{
    const uint32_t room = Room_Of(ring_bytes);
    return room - std::min(ring_bytes / PACE_SHARE, room / 2);
}

inline uint64_t Time_Of(const CThread_Rings::sEntry* entry)
{
    uint64_t time = 0;
    memcpy(&time, reinterpret_cast<const uint8_t*>(entry) + ENTRY_HEAD + RECORD_TIME, sizeof(time));
    return time;
}

inline uint32_t Entry_Bytes(const CThread_Rings::sEntry* entry)
{
    return ENTRY_HEAD + Align8(K3_Frame_Size(entry->uFrame) - 4u);
}

// The same, for an entry that may be marked given up.
inline uint32_t Marked_Entry_Bytes(const CThread_Rings::sEntry* entry)
{
    return ENTRY_HEAD + Align8(K3_Frame_Size(entry->uFrame & ~GIVEN_UP_BIT) - 4u);
}
} // namespace K3Rings

// The programs whose new streams were refused, each counted once however often it asks again: a refused sender
// starts over and announces its channels anew, so counting the refusals would count its every retry. A program is
// its address (not its port: each K3 client of a program has one of its own), its process id and its start.
// Programs are remembered up to a bound: past it, a program refused again within a minute keeps its place (it is
// still asking), so the attempts of a newcomer that finds none are counted apart, as attempts, since whose they are
// cannot be told (a sender cycling made-up process ids looks like this too); one that stopped asking is forgotten for
// a newcomer.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

class CRefusedPrograms
{
public:
    // Programs remembered at most. A program costs about 160 bytes.
    static constexpr size_t REMEMBERED = 4096;
    // A remembered program refused last this long ago has stopped asking (a refused program asks again within a
    // second or two): its place goes to a newcomer, and it is counted again should it ask again.
    static constexpr uint64_t QUIET_MS = 60000;

    explicit CRefusedPrograms(size_t remembered = REMEMBERED) : m_remembered(remembered ? remembered : 1) {}
    CRefusedPrograms(const CRefusedPrograms&) = delete;
    CRefusedPrograms& operator=(const CRefusedPrograms&) = delete;

    // A new stream of the program that info describes was refused at `nowMs` (a monotonic clock in milliseconds);
    // `shutOut`: none of the program's streams was taken then (else it was refused one more beside those it has).
    // One thread's own (the caller serialises); true when the program was not counted yet.
    bool Note(const Tz::stStreamInfo& info, uint64_t nowMs, bool shutOut = false);
    bool Note(const Tz::stStreamInfo& info);
    // From any thread.
    uint64_t Programs() const { return m_programs.load(std::memory_order_relaxed); }
    uint64_t Attempts() const { return m_attempts.load(std::memory_order_relaxed); }
    // Of the programs, those shut out at one of their refusals, each once: a user reads a program refused while its
    // other streams go on apart from one that stores nothing.
    uint64_t Shut_Out() const { return m_shutOut.load(std::memory_order_relaxed); }
    // Attempts of programs that found no place among those remembered: counted each, not as programs.
    uint64_t Unremembered() const { return m_unremembered.load(std::memory_order_relaxed); }

    // The program a stream belongs to, as the bytes that tell it from every other.
    static std::string Program_Key(const Tz::stStreamInfo& info);

private:
    const size_t m_remembered;
    // The programs by key, and their keys (the map's own) with when they were last refused and whether they were
    // counted as shut out, in that order, most recent last. Ordered by key rather than hashed: a sender picks its
    // process id and start, and no pick makes finding a program cost more.
    struct sProgram
    {
        const std::string* key;
        uint64_t last;
        bool shutOut;
    };
    using tOrder = std::list<sProgram>;
    tOrder m_order;
    std::map<std::string, tOrder::iterator> m_known;
    std::atomic<uint64_t> m_programs{0};
    std::atomic<uint64_t> m_attempts{0};
    std::atomic<uint64_t> m_unremembered{0};
    std::atomic<uint64_t> m_shutOut{0};
};

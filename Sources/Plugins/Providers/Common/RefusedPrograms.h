// The programs whose new streams were refused, each counted once however often it asks again: a refused sender
// starts over and announces its channels anew, so counting the refusals would count its every retry. A program is
// its address (not its port: each K3 client of a program has one of its own), its process id and its start.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class CRefusedPrograms
{
public:
    // Programs remembered at most: past that, the one refused longest ago is forgotten, and counted again should it
    // ask again. A program costs about 160 bytes.
    static constexpr size_t REMEMBERED = 4096;

    explicit CRefusedPrograms(size_t remembered = REMEMBERED) : m_remembered(remembered ? remembered : 1) {}
    CRefusedPrograms(const CRefusedPrograms&) = delete;
    CRefusedPrograms& operator=(const CRefusedPrograms&) = delete;

    // A new stream of the program that info describes was refused. One thread's own (the caller serialises); true
    // when the program was not counted yet.
    bool Note(const Tz::stStreamInfo& info);
    // From any thread.
    uint64_t Programs() const { return m_programs.load(std::memory_order_relaxed); }
    uint64_t Attempts() const { return m_attempts.load(std::memory_order_relaxed); }

    // The program a stream belongs to, as the bytes that tell it from every other.
    static std::string Program_Key(const Tz::stStreamInfo& info);

private:
    const size_t m_remembered;
    // The programs by key, and their keys (the map's own) in the order they were last refused, most recent last.
    std::list<const std::string*> m_order;
    std::unordered_map<std::string, std::list<const std::string*>::iterator> m_known;
    std::atomic<uint64_t> m_programs{0};
    std::atomic<uint64_t> m_attempts{0};
};

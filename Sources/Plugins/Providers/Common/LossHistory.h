// What this server stored of each sender's program in its run, kept across the program's connections so that a
// stream that starts later than its channel's first record can tell where the records before it are. Senders make
// up programs and counter ids at will: the histories together are bounded in bytes, the least recently used going
// first, and a program's history goes at its bye.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "Shared/IdTable.h"

class CLoss_History;

// One program's history, channel by channel: whether the records before a stream's first are in an earlier stream,
// were seen by this server and not stored (its records refused, or its stream left without storage), or never
// reached it (filtered or refused by the program, discarded by its client unsent). The protocol thread's alone.
struct sK3History
{
    // The run saw the program from its first connection: whatever it numbered, this server was there to take.
    bool complete = false;
    // One telemetry counter the channel declared (a counter has an entry only once declared): the next value
    // expected of it as stored, with bit 16 set once one came, and how many of its values this server saw and did
    // not store since.
    struct sCounter
    {
        uint32_t next = 0;
        uint32_t refused = 0;
    };
    struct sChannel
    {
        // The channel's info record (a hash): another channel in the slot has a history of its own.
        uint32_t identity = 0;
        // The number of the last data record given to a stream with storage (trace), 0 before the first.
        uint32_t stored = 0;
        // The data records this server saw after it and did not store, not yet told as lost by a stream, and the
        // highest of their numbers (trace): they all lie between `stored` and the next stream's first record.
        uint32_t refused = 0;
        uint32_t refusedLast = 0;
        // A stream of the channel got no storage since the last one that had: whatever its program made meanwhile
        // was not stored here, whether or not it reached this server.
        bool refusedStream = false;
        CId_Table<sCounter> counters;       // telemetry, by counter id
    };
    // Made when the channel first announces itself: most programs use one or two of their 32 channels.
    std::array<std::unique_ptr<sChannel>, 32> channels;

    // Nothing of any channel was noted: forgetting it loses nothing.
    bool Empty() const
    {
        for (const auto& channel : channels)
        {
            if (channel)
            {
                return false;
            }
        }
        return true;
    }
    // Where the history is kept; null once it was evicted or dropped (what it held is gone: its holder lets it go).
    CLoss_History* Owner() const { return m_owner; }

private:
    friend class CLoss_History;
    CLoss_History* m_owner = nullptr;
    std::map<std::string, std::shared_ptr<sK3History>>::iterator m_entry;
    std::list<sK3History*>::iterator m_use;
    size_t m_bytes = 0;
};

class CLoss_History
{
public:
    // A few thousand programs of a few channels, or fewer with many counters.
    static constexpr size_t DEFAULT_BYTES = 4u << 20;

    explicit CLoss_History(size_t boundBytes = DEFAULT_BYTES) : m_bound(boundBytes) {}
    ~CLoss_History();
    CLoss_History(const CLoss_History&) = delete;
    CLoss_History& operator=(const CLoss_History&) = delete;

    // The history of the program `key` names, made anew (`complete` as given) when there is none; it becomes the
    // most recently used.
    std::shared_ptr<sK3History> Of(const std::string& key, bool complete);
    // The program ended (its bye): nothing can need its history any more.
    void Forget(const std::shared_ptr<sK3History>& history);
    // The program sends: its history is evicted last.
    void Touch(sK3History& history)
    {
        if (history.m_owner == this && std::next(history.m_use) != m_uses.end())
        {
            m_uses.splice(m_uses.end(), m_uses, history.m_use);
        }
    }
    // The history grew or shrank: its bytes are counted anew, and while all of them take more than the bound the
    // least recently used go (this one too when it alone is beyond it).
    void Resized(sK3History& history);

    // Bytes the histories hold: their map and list nodes, keys, histories, channels and counter tables.
    size_t Bytes() const { return m_bytes; }
    size_t Count() const { return m_histories.size(); }
    size_t Bound() const { return m_bound; }

private:
    static size_t Measure(const sK3History& history);
    void Evict(sK3History& history);

    const size_t m_bound;
    size_t m_bytes = 0;
    std::map<std::string, std::shared_ptr<sK3History>> m_histories;
    std::list<sK3History*> m_uses;      // least recently used first
};

// Bounds on the streams a provider keeps for senders nobody vouches for: at most so many at once in all, and at most
// so many from one source (a sender's address, or one imported file). A stream holds its place from its start until
// a while after its end (as long as the server still shows it live), so that a sender that opens and closes
// channels quickly cannot make streams without bound either. A live stream whose holder lets it give way (a network
// sender's) holds its place against newcomers only while it sends: when a bound is met, the place of the one silent
// longest, silent at least the linger time, goes to the new stream and the old one is told to end. A stream that
// ended as its sender said (its channel closed, its program said bye) lingers only against new streams that did not
// wait: the stream of another sender that was refused for want of a place takes it at once, before any silent one
// gives way, for a program has ended and one that waits for a place loses what it logs meanwhile. Whatever the
// number of its connections, a source starts new streams no faster than the linger lets its places turn over: at
// most its bound per linger time, with a burst of twice that, so that two connections of one address that open and
// close channels in turn cannot make streams (each a folder on disk) without bound. A new stream beyond a bound is
// refused anyway only when every place is held by one that sends or ended within the linger time; it is counted, and
// logged at the first refusal of a source, every thousandth, and at least every 10 s while refusals go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "ProviderLog.h"

class CStreamCaps
{
public:
    static constexpr uint32_t TOTAL = 4096;
    // Every program on the server's own host shares one address (loopback): a busy test rig runs a thousand.
    static constexpr uint32_t PER_SOURCE = 1024;
    // As long as the server's window keeps an ended stream among the live ones.
    static constexpr uint64_t LINGER_MS = 10000;
    // While refusals go on, the log gives their running count at least this often.
    static constexpr uint64_t REFUSAL_LOG_MS = 10000;

    using tClock = std::function<uint64_t()>;
    // Told (outside the bounds' lock) that the place was given to a new stream: the stream ends.
    using tYield = std::function<void()>;

    // A place that gives way, held by its stream's owner; the owner notes each time its stream sends.
    class CPlace
    {
    public:
        void Touch(uint64_t now) { m_lastActive.store(now, std::memory_order_relaxed); }

    private:
        friend class CStreamCaps;
        std::string m_source;
        std::atomic<uint64_t> m_lastActive{0};
        uint64_t m_keyed = 0;           // its key in the ordered sets
        uint64_t m_serial = 0;
        uint64_t m_sender = 0;
        bool m_live = false;            // holds its place (not yet left or given way)
        tYield m_yield;
    };
    using tPlace = std::shared_ptr<CPlace>;

    explicit CStreamCaps(CProviderLog* log = nullptr, tClock clock = nullptr);
    CStreamCaps(const CStreamCaps&) = delete;
    CStreamCaps& operator=(const CStreamCaps&) = delete;

    // 0 keeps the current bound.
    void Set_Limits(uint32_t total, uint32_t perSource, uint64_t lingerMs = LINGER_MS);

    // A place for a new stream of that source; false when a bound is met (the refusal is counted).
    bool Admit(const std::string& source);
    // The stream of that source ended: its place is free once the linger time has passed.
    void Leave(const std::string& source);

    // A place that gives way for a new stream of that source, taking, when a bound is met, the place of a stream
    // another sender ended (only for a stream refused before), else that of the stream silent longest; null when
    // refused (counted unless `counted` is false: the same stream asking again after a refusal). `sender` tells one
    // sender's streams from another's (0: all one sender).
    tPlace Admit_Yielding(const std::string& source, tYield yield, bool counted = true, uint64_t sender = 0);
    // The stream of the place ended (not after its yield): its place is free once the linger time has passed, or at
    // once for another sender's new stream when `said` (its sender said so: its channel closed, or it said bye).
    void Leave(const tPlace& place, bool said = false);
    // The stream of the place got no storage (from any thread): it stored nothing and is not listed, so its place is
    // free at once, for any new stream, and its start does not count toward its source's rate (it made no folder).
    // Its owner's later Leave changes nothing.
    void Give_Back(const tPlace& place);
    // The caps' clock, for Touch.
    uint64_t Now() const { return m_clock(); }
    // How long a stream is silent before it gives way.
    uint64_t Linger_Ms();

    uint64_t Get_Refused();
    // New streams refused because their source started streams faster than its places turn over.
    uint64_t Get_Refused_Rate();
    // Streams that gave their place to a new one.
    uint64_t Get_Yielded();
    // Places held now (live streams and those that ended within the linger time).
    uint32_t Get_Held();

private:
    // Places of ended streams, until the linger has passed: by when they ended and a serial.
    using tLeftKey = std::pair<uint64_t, uint64_t>;
    struct sLeft
    {
        std::string source;
        uint64_t sender = 0;
        bool said = false;
    };
    using tOrder = std::set<std::pair<std::pair<uint64_t, uint64_t>, CPlace*>>;
    struct sRefusals
    {
        uint64_t count = 0;
        uint64_t loggedAt = 0;
    };
    void Expire(uint64_t now);
    void Free(const std::string& source);
    void Leave_Locked(const std::string& source, uint64_t sender, bool said);
    // Under the lock: the place holds its stream's place no more (it leaves the order); false when it held none.
    bool Unplace(CPlace* place);
    void Add_Left(const std::string& source, uint64_t sender, bool said);
    void Free_Left(std::map<tLeftKey, sLeft>::iterator left);
    // Under the lock: frees the place of a stream another sender said had ended, of that source (or of any when
    // null); false when there is none.
    bool Take_Said(const std::string* source, uint64_t sender);
    bool Has_Room(const std::string& source, uint32_t& mine);
    // Under the lock: whether the source may start a stream now by its rate (see above); Spend counts one started.
    bool Within_Rate(const std::string& source, uint64_t now);
    void Spend(const std::string& source, uint64_t now);
    // `mine`: the source's streams, or RATE for a refusal by its rate.
    static constexpr uint32_t RATE = UINT32_MAX;
    void Refuse(const std::string& source, uint32_t mine, uint64_t now);
    // Under the lock: the place silent longest among `order` (its keys brought up to date on the way), or null.
    CPlace* Silent_Longest(tOrder& order);
    void Order(CPlace* place, bool in);

    CProviderLog* m_log;
    tClock m_clock;
    std::mutex m_mutex;
    uint32_t m_total = TOTAL;
    uint32_t m_perSource = PER_SOURCE;
    uint64_t m_lingerMs = LINGER_MS;
    uint32_t m_held = 0;
    std::map<std::string, uint32_t> m_bySource;
    std::map<tLeftKey, sLeft> m_left;
    uint64_t m_leftSerial = 0;
    // Of them, those whose senders said they ended: by source, then by sender (a sender has one source).
    std::map<std::string, std::map<uint64_t, std::set<tLeftKey>>> m_said;
    uint64_t m_refused = 0;
    uint64_t m_yielded = 0;
    uint64_t m_serial = 0;
    std::map<std::string, sRefusals> m_refusedBySource;
    // The streams a source started lately, as a debt that the clock pays back: each start adds the linger time, and
    // every ms pays back the source's bound. A source without an entry owes nothing.
    struct sRate
    {
        uint64_t debt = 0;
        uint64_t at = 0;
    };
    std::map<std::string, sRate> m_rates;
    size_t m_ratesSweepAt = 4 * size_t{TOTAL};
    uint64_t m_refusedRate = 0;
    // The live places that give way: in all and by source, by when they last sent as last placed.
    tOrder m_order;
    std::map<std::string, tOrder> m_orderBySource;
};

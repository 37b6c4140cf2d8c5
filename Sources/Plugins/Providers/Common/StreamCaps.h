// Bounds on the streams a provider keeps for senders nobody vouches for: at most so many at once in all, and at most
// so many from one source (a sender's address, or one imported file). A stream holds its place from its start until
// a while after its end (as long as the server still shows it live), so that a sender that opens and closes
// channels quickly cannot make streams without bound either. A new stream beyond a bound is refused and counted;
// the first refusal for a source is logged, then every thousandth.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ProviderLog.h"

class CStreamCaps
{
public:
    static constexpr uint32_t TOTAL = 4096;
    // Every program on the server's own host shares one address (loopback): a busy test rig runs a thousand.
    static constexpr uint32_t PER_SOURCE = 1024;
    // As long as the server's window keeps an ended stream among the live ones.
    static constexpr uint64_t LINGER_MS = 10000;

    using tClock = std::function<uint64_t()>;

    explicit CStreamCaps(CProviderLog* log = nullptr, tClock clock = nullptr);
    CStreamCaps(const CStreamCaps&) = delete;
    CStreamCaps& operator=(const CStreamCaps&) = delete;

    // 0 keeps the current bound.
    void Set_Limits(uint32_t total, uint32_t perSource, uint64_t lingerMs = LINGER_MS);

    // A place for a new stream of that source; false when a bound is met (the refusal is counted).
    bool Admit(const std::string& source);
    // The stream of that source ended: its place is free once the linger time has passed.
    void Leave(const std::string& source);

    uint64_t Get_Refused();
    // Places held now (live streams and those that ended within the linger time).
    uint32_t Get_Held();

private:
    struct sLeft
    {
        uint64_t at;
        std::string source;
    };
    void Expire(uint64_t now);
    void Free(const std::string& source);

    CProviderLog* m_log;
    tClock m_clock;
    std::mutex m_mutex;
    uint32_t m_total = TOTAL;
    uint32_t m_perSource = PER_SOURCE;
    uint64_t m_lingerMs = LINGER_MS;
    uint32_t m_held = 0;
    std::map<std::string, uint32_t> m_bySource;
    std::deque<sLeft> m_left;
    uint64_t m_refused = 0;
    std::map<std::string, uint64_t> m_refusedBySource;
};

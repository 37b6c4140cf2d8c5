// A loopback UDP relay for tests of the server side: K3 clients send to the relay, which passes their datagrams on
// to the server from a socket of its own per client and passes the answers back, dropping a share of them in either
// direction or, while blocked, all of them (the client then falls silent for the server). Its answers alone can be
// held back too: the server goes on receiving while the client hears nothing, as from a server held up by its load.
// Shared, it passes every client's datagrams on from one socket, as from one port the system gave to one program
// after another. It can also stand for a path or a server that answers but takes nothing (it drops the clients'
// data, or their datagrams above a size), for a server that confirms only now and then (window confirmations pass
// at most once in a period), and for one client of several cut off alone. It notes when each client last had a
// window confirmed: the only progress a sink's clock counts.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

class CUdpFaultProxy
{
public:
    CUdpFaultProxy() = default;
    ~CUdpFaultProxy();
    CUdpFaultProxy(const CUdpFaultProxy&) = delete;
    CUdpFaultProxy& operator=(const CUdpFaultProxy&) = delete;

    // Relays to 127.0.0.1:serverPort; listens on an ephemeral loopback port.
    bool Start(uint16_t serverPort);
    void Stop();
    uint16_t Get_Port() const { return m_port; }

    void Set_Drop_Percent(uint32_t percent) { m_drop = percent; }
    void Set_Blocked(bool blocked) { m_blocked = blocked; }
    // While held, the server's answers are dropped; the clients' datagrams still pass. Releasing them also ends a
    // hold armed below.
    void Set_Answers_Held(bool held)
    {
        m_holdAfter = 0;
        m_answersHeld = held;
    }
    // The answers are held from the moment this many data packets from the clients have passed.
    void Hold_Answers_After(uint64_t dataPackets) { m_holdAfter = dataPackets; }
    // Window requests the clients sent while their answers were held.
    uint64_t Get_Held_Requests() const { return m_heldRequests; }
    // Before Start: one socket toward the server for every client; answers go to the client heard from last.
    void Set_Shared(bool shared) { m_shared = shared; }
    uint64_t Get_Dropped() const { return m_dropped; }
    uint64_t Get_Passed() const { return m_passed; }

    // The clients' data datagrams are dropped, everything else passes: the server answers hellos, pings and window
    // requests (with reports of what it misses) but never gets anything to confirm.
    void Set_Data_Dropped(bool dropped) { m_dataDropped = dropped; }
    // The clients' datagrams longer than this many bytes are dropped (0: none), as on a path whose datagrams above a
    // size go missing.
    void Set_Max_Datagram(uint32_t bytes) { m_maxDatagram = bytes; }
    // A window confirmation (an acknowledgment of a window request with result 1) passes at most once every this
    // many milliseconds (0: at once); the ones that come sooner wait, later copies of one replacing the earlier.
    void Set_Confirm_Every(uint32_t ms) { m_confirmEvery = ms; }
    // Blocks, in both directions, only the client first heard from in this place (0 the first one).
    void Set_Client_Blocked(uint32_t ordinal, bool blocked);
    // Lifts every fault set above and by Set_Blocked, Set_Drop_Percent and the answers' hold.
    void Clear_Faults();

    using tClock = std::chrono::steady_clock;
    // When the client first heard from in this place last had a window confirmed (the epoch when never), and how
    // many confirmations it had.
    tClock::time_point Get_Last_Confirmation(uint32_t ordinal) const;
    uint64_t Get_Confirmations(uint32_t ordinal) const;
    // The data datagrams whose fate that client cannot know: those it sent (passed on or dropped) since the server's
    // last answer to one of its window requests that told their fate (a confirmation, or a report of what it misses)
    // reached it, or, when more, those of the window its last unanswered window request names (a packet the server
    // holds is stored only once its window is whole), and those it sent before each refusal of a window request
    // (which tells nothing of the window). The most there were at any moment since the time given: an answer that
    // passed here within moments of the client's giving up may still have been on its way to it.
    uint64_t Get_Data_In_Doubt(uint32_t ordinal, tClock::time_point since) const;
    // Window confirmations that had to wait for their period (see Set_Confirm_Every).
    uint64_t Get_Delayed_Confirmations() const { return m_delayedConfirmations; }

private:
    struct sHeld
    {
        uint64_t key;
        uint32_t ackedId;
        std::vector<uint8_t> bytes;
    };
    struct sClientNote
    {
        uint32_t ordinal = 0;
        bool blocked = false;
        std::vector<uint32_t> windowRequests; // the IDs of the last window requests passed on
        tClock::time_point lastConfirmation{};
        uint64_t confirmations = 0;
        uint64_t dataSinceAnswer = 0;
        uint64_t dataInDoubt = 0;
        uint64_t windowPackets = 0; // of the last window request passed on, not answered yet
        // The count in doubt as it changed: (when, count), the oldest dropped once older than a while.
        std::vector<std::pair<tClock::time_point, uint64_t>> doubts;
        uint64_t In_Doubt() const { return dataInDoubt + std::max(dataSinceAnswer, windowPackets); }
        void Note_Doubt();
    };

    void Run();
    bool Pass();
    bool Pass_Up(uint64_t key, const uint8_t* datagram, size_t size);
    // An answer on its way to the client: whether it passes now (false: dropped or held).
    bool Pass_Down(uint64_t key, const uint8_t* datagram, size_t size);
    void Send_Down(uint64_t key, const uint8_t* datagram, size_t size);
    void Flush_Held();
    sClientNote& Note_Of(uint64_t key);

    int m_listen = -1;
    uint16_t m_port = 0;
    sockaddr_in m_server{};
    std::map<uint64_t, std::pair<sockaddr_in, int>> m_upstream;    // client key -> (client address, socket)
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_drop{0};
    std::atomic<bool> m_blocked{false};
    std::atomic<bool> m_answersHeld{false};
    std::atomic<uint64_t> m_heldRequests{0};
    std::atomic<uint64_t> m_holdAfter{0};
    uint64_t m_dataPassed = 0;
    bool m_shared = false;
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_passed{0};
    std::mt19937 m_random{4242};
    std::atomic<bool> m_dataDropped{false};
    std::atomic<uint32_t> m_maxDatagram{0};
    std::atomic<uint32_t> m_confirmEvery{0};
    std::vector<sHeld> m_held;           // confirmations waiting for their period (the proxy's thread only)
    std::atomic<uint64_t> m_delayedConfirmations{0};
    tClock::time_point m_nextConfirm{};
    mutable std::mutex m_notesMutex;
    std::map<uint64_t, sClientNote> m_notes; // by client key
    std::map<uint32_t, bool> m_blockedOrdinals;
    uint32_t m_nextOrdinal = 0;
};

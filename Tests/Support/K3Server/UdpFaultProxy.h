// A loopback UDP relay for tests of the server side: K3 clients send to the relay, which passes their datagrams on
// to the server from a socket of its own per client and passes the answers back, dropping a share of them in either
// direction or, while blocked, all of them (the client then falls silent for the server). Its answers alone can be
// held back too: the server goes on receiving while the client hears nothing, as from a server held up by its load.
// Shared, it passes every client's datagrams on from one socket, as from one port the system gave to one program
// after another.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <thread>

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

private:
    void Run();
    bool Pass();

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
};

// A program that a sender makes up: raw datagrams of the K3 protocol from a socket (an address and port) of its own,
// with whatever process id, start and records it likes, as nothing checks a sender before the server does. With the
// records it sends: a telemetry channel's info, counter descriptions and values of any ids; a trace channel's info,
// call sites described at any length, their calls, and threads.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CTPacket;
class CTPClient_Hello;

class CMadeUpProgram
{
public:
    static constexpr int64_t DEADLINE_MS = 60000;

    // To a server on the loopback port; `from`: the loopback address to send from (0: the system's choice).
    CMadeUpProgram(uint16_t port, uint32_t processId, uint32_t start, uint32_t from = 0);
    ~CMadeUpProgram();
    CMadeUpProgram(const CMadeUpProgram&) = delete;
    CMadeUpProgram& operator=(const CMadeUpProgram&) = delete;

    // The process id and start its hellos name from now on: a real program's, say (its start as that program's K3
    // client gives it, in 100 ns ticks since 1601).
    void Set_Process(uint32_t processId, uint64_t start);
    // Greets (its first hello, or a later one as after a reset); true once answered within `waitMs`.
    bool Greet(int64_t waitMs = DEADLINE_MS);
    // The records go on the channel in one data packet, in a window of their own; true once the window is answered
    // (whatever its result). Records of more than a packet's room go in as many windows, whole records each.
    bool Send(uint32_t channel, const std::vector<uint8_t>& records);
    // The window result of the last window sent: 0 when the server made the program start over.
    uint16_t Last_Result() const { return m_result; }
    // The packet ID of the last answer: the server numbers its answers to every client in the order it sends them.
    uint32_t Last_Answer_Id() const { return m_answerId; }
    // Called as each window's request has first gone out (before its answer is waited for).
    void Set_On_Ask(std::function<void()> asked) { m_onAsk = std::move(asked); }
    void Bye();
    // A hello, or a request for a window of one data packet that was never sent, goes out once, and the program does
    // not wait for its answer: Answer takes it.
    void Post_Hello();
    void Post_Lacking_Window();
    // A window request whose check sum is wrong: a datagram the server drops as malformed.
    void Post_Malformed();
    // The next datagram the server sends it, waited for up to `waitMs`: its type and packet ID. False: none came.
    bool Answer(uint16_t& type, uint32_t& id, int64_t waitMs = DEADLINE_MS);
    // Bytes of records sent so far.
    uint64_t Sent() const { return m_sent; }

    // A telemetry channel's info record, a counter's description and a value, appended to `records`.
    static void Telemetry_Info(std::vector<uint8_t>& records, const char* name);
    static void Counter(std::vector<uint8_t>& records, uint16_t id, const std::string& name = "c");
    static void Value(std::vector<uint8_t>& records, uint16_t id, uint16_t sequence, double value = 0.0);
    // A trace channel's info record, a call site's description of `bytes` bytes (its format as long as that makes
    // it, no arguments) and one call of it.
    static void Trace_Info(std::vector<uint8_t>& records, const char* name);
    static void Call_Site(std::vector<uint8_t>& records, uint16_t id, uint32_t bytes);
    static void Call(std::vector<uint8_t>& records, uint16_t id, uint32_t sequence);
    // A trace channel's record of a thread's start (64 bytes).
    static void Thread_Start(std::vector<uint8_t>& records, uint32_t thread);
    // Counter ids a sender may pick, `count` different ones in an order drawn from `seed`: at random, or chosen to
    // collide in a hash: those whose products with the golden ratio's fraction are the least, which a multiplicative
    // hash of any size puts into the same few places.
    enum class eIds
    {
        eRandom,
        eColliding,
    };
    static std::vector<uint16_t> Ids(eIds kind, uint32_t count, uint32_t seed);

private:
    void Fill_Hello(CTPClient_Hello& hello) const;
    void Post(CTPacket& packet);
    bool Send_Packet(uint32_t channel, const uint8_t* records, uint32_t size);
    // Sends the packet (after `before`) until its acknowledgment comes; `asked`, once it first went out.
    bool Ask(CTPacket& packet, int64_t waitMs, CTPacket* before = nullptr, const std::function<void()>& asked = {});

    int m_fd = -1;
    sockaddr_in m_to{};
    uint32_t m_processId;
    uint32_t m_start;
    uint32_t m_startHigh = 1;
    uint32_t m_id = 0;
    uint16_t m_client = 0;
    uint16_t m_result = 0;
    uint32_t m_answerId = 0;
    std::function<void()> m_onAsk;
    uint64_t m_sent = 0;
};

// Receiving end of the K3 network protocol on 127.0.0.1 for tests: the server's own receiver (CK3Receiver) behind a
// socket and a thread, recording what each client sent. Faults (drop, corrupt, delay, silence, refusal, crafted
// answers) are injected here, around the receiver, in both directions.
#pragma once

#include <netinet/in.h>

#include "K3Receiver.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

class CK3ServerEnd
{
public:
    // Per-direction faults; each datagram draws once: dropped, corrupted, delayed (so later ones overtake it).
    struct sFaults
    {
        uint32_t dropPercent = 0;
        uint32_t corruptPercent = 0;
        uint32_t delayPercent = 0;
        uint32_t delayMs = 30;
    };

    // What the server saw of one datagram from a client, in arrival order.
    struct sEvent
    {
        uint16_t type;
        uint32_t id;
        uint32_t crc;
        uint16_t size;
        uint32_t first;  // window requests: their bounds
        uint32_t last;
    };

    // A window the server delivered: when, whether its answer was a refusal, and where its chunks begin in each
    // channel's bytes (they end where the next window's begin).
    struct sWindow
    {
        std::chrono::steady_clock::time_point at;
        bool refused = false;
        std::map<uint32_t, size_t> starts;
    };

    // One connection: from a hello (new hello ID) to the next hello or a bye.
    struct sConnection
    {
        uint32_t helloId = 0;
        uint16_t packetSize = 0;
        uint32_t processId = 0;
        std::u16string name;
        std::map<uint32_t, std::vector<uint8_t>> channels;  // reassembled chunk bytes per channel, in order
        uint64_t chunks = 0;
        uint64_t chunkBytes = 0;  // reassembled chunk bytes of all channels, counted whether kept or not
        uint64_t dataPackets = 0;
        uint32_t malformed = 0;
        bool bye = false;
        std::vector<sWindow> windows;
    };

    struct sClient
    {
        uint16_t clientId = 0;
        uint16_t port = 0;
        std::vector<sConnection> connections;
        std::vector<sEvent> events;
        uint32_t hellos = 0;
        uint32_t pings = 0;
        uint32_t byes = 0;
        uint32_t windowRequests = 0;
        uint32_t windowsDelivered = 0;
        uint32_t reports = 0;
        uint32_t duplicates = 0;
        uint32_t windowsRefused = 0;
    };

    struct sStats
    {
        uint64_t datagrams = 0;
        uint64_t crcErrors = 0;
        uint64_t malformed = 0;
        uint64_t strangers = 0;   // datagrams of senders that never greeted (or were forgotten)
        uint64_t answers = 0;
        uint64_t droppedIn = 0;
        uint64_t droppedOut = 0;
    };

    // How queued channel commands travel: behind an acknowledgment under flag 0x10, or in a type-1 extension.
    enum class eCommandForm
    {
        Direct,
        Extension
    };

    // Given each checked request, may return the raw bytes to answer instead of the normal answer
    // (an empty vector answers nothing); std::nullopt keeps the normal handling.
    using tAnswerOverride = std::function<std::optional<std::vector<uint8_t>>(const uint8_t* request, size_t size)>;
    // Called, under the server's lock, for every chunk completed in a connection.
    using tChunkSink = std::function<void(uint16_t clientId, uint32_t channel, const uint8_t* data, size_t size)>;

    CK3ServerEnd();
    ~CK3ServerEnd();

    CK3ServerEnd(const CK3ServerEnd&) = delete;
    CK3ServerEnd& operator=(const CK3ServerEnd&) = delete;

    // Binds 127.0.0.1:port (0 = an ephemeral port) and starts the receive thread.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Get_Port() const { return m_uPort; }

    void Set_Incoming_Faults(const sFaults& faults);
    void Set_Outgoing_Faults(const sFaults& faults);
    void Set_Seed(uint32_t seed);
    // A silent server takes everything in and answers nothing.
    void Set_Silent(bool silent);
    // The next `count` hellos or pings are answered with result 0 (refused).
    void Refuse_Next(uint32_t count);
    // The next `count` windows that arrive whole are answered with result 0 after their chunks were handed out, as a
    // server does that could not keep some of a window's records (a stream without a place) but kept the others.
    void Refuse_Next_Windows(uint32_t count);
    // Window requests are handled as usual, but their answers go missing (other answers go out).
    void Drop_Window_Answers(bool drop);
    // The receiver forgets the client, as when the clients' memory or IDs run short: its next ping or window request
    // is answered with result 0. False when no such client is known.
    bool Forget(uint16_t clientId);
    // Announced in a server-information extension of every hello acknowledgment; 0 announces nothing.
    void Set_Receive_Buffer(uint32_t bytes);
    // Sends the chunk to `channel` of every client with its next acknowledgment.
    void Queue_Channel_Command(uint32_t channel, const std::vector<uint8_t>& data, eCommandForm form);
    void Set_Answer_Override(tAnswerOverride answer);
    void Set_Chunk_Sink(tChunkSink sink);
    // Without keeping, reassembled bytes are only counted (chunkBytes): a throughput measurement then pays for the
    // protocol, not for growing a copy of everything that arrived.
    void Set_Keep_Chunks(bool keep);

    std::vector<sClient> Get_Clients();
    sStats Get_Stats();
    // Waits until `done` holds for the clients, at most `ms` milliseconds. `done` runs every 5 ms under the
    // server's lock and must not call back into the server.
    using tClients = std::vector<const sClient*>;
    bool Wait_Until(const std::function<bool(const tClients&)>& done, uint32_t ms);

    // Sends raw bytes to a client's address (tests that speak out of turn).
    bool Send_Raw(uint16_t clientPort, const std::vector<uint8_t>& bytes);

private:
    // The receiver's events, recorded under the server's lock.
    class CHandler final : public CK3Receiver::IHandler
    {
    public:
        explicit CHandler(CK3ServerEnd& owner) : m_owner(owner) {}
        void Send(const CK3Receiver::sClient& client, const uint8_t* bytes, uint32_t size) override;
        bool On_Packet(const CK3Receiver::sClient& client, const uint8_t* packet, uint32_t size) override;
        void On_Connection(const CK3Receiver::sClient& client) override;
        void On_Chunk(const CK3Receiver::sClient& client, uint32_t channel, const uint8_t* data,
                      uint32_t size) override;
        void On_Window_Delivered(const CK3Receiver::sClient& client, uint32_t packets) override;
        void On_Window_Report(const CK3Receiver::sClient& client, uint32_t lost) override;
        void On_Duplicate(const CK3Receiver::sClient& client) override;
        void On_Bad_Chunk(const CK3Receiver::sClient& client) override;
        uint16_t Greeting_Result(const CK3Receiver::sClient& client) override;
        uint16_t Window_Result(const CK3Receiver::sClient& client) override;
        bool May_Answer(const CK3Receiver::sClient& client) override;
        void Take_Commands(const CK3Receiver::sClient& client, std::vector<sK3Command>& commands) override;

    private:
        CK3ServerEnd& m_owner;
    };

    struct sDelayed
    {
        std::chrono::steady_clock::time_point due;
        bool outgoing;
        sockaddr_in peer;
        std::vector<uint8_t> bytes;
    };

    void Run();
    void Receive_One();
    void Flush_Delayed(bool all);
    void Process(const sockaddr_in& from, std::vector<uint8_t>& bytes);
    sClient& Record_Of(const CK3Receiver::sClient& client);
    void Send_Out(const sockaddr_in& to, std::vector<uint8_t> bytes);
    void Send_Now(const sockaddr_in& to, const std::vector<uint8_t>& bytes);
    bool Draw(uint32_t percent);

    int m_iSocket = -1;
    uint16_t m_uPort = 0;
    std::thread m_cThread;
    bool m_bStop = false;

    std::vector<uint8_t> m_cReceive = std::vector<uint8_t>(65536);
    std::mutex m_cMutex;
    CHandler m_cHandler{*this};
    CK3Receiver m_cReceiver{m_cHandler};
    std::map<uint16_t, sClient> m_cClients;    // by client ID
    sStats m_sStats;
    sFaults m_sIn;
    sFaults m_sOut;
    bool m_bSilent = false;
    uint32_t m_uRefuse = 0;
    uint32_t m_uRefuse_Windows = 0;
    bool m_bDrop_Window_Answers = false;
    uint16_t m_uHandled_Type = 0xFFFF;   // the type of the request the receiver is handling, while it does
    std::vector<sK3Command> m_cCommands;
    tAnswerOverride m_fOverride;
    tChunkSink m_fChunkSink;
    bool m_bKeepChunks = true;
    std::mt19937 m_cRandom{12345};
    std::deque<sDelayed> m_cDelayed;
};

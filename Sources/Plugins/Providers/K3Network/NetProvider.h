// The network provider: the server end of the K3 protocol on a UDP port. Each client's channels become live
// streams through the core; what the user changes in a stream's settings goes back to that client as a channel
// command. The receive thread only drains the socket, in batches, so that bursts land in memory rather than
// overflow the socket; the protocol thread owns the protocol (answers, reassembly, parsing, the clients); the
// feed's writer thread talks to the storages. A window is acknowledged once the writer has put its records into
// their streams' files: the client frees what is acknowledged, so a server killed after it loses none of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Interfaces/TzPlugin.h"
#include "K3Receiver.h"
#include "K3Source.h"
#include "ProviderLog.h"
#include "StreamFeed.h"

class CProperty;

class CNetProvider final : public virtual Tz::IProvider, public Tz::IServerCounts, private CK3Receiver::IHandler
{
public:
    struct sSettings
    {
        std::string address;            // empty: every address of the host
        uint16_t port = 9009;
        uint64_t memoryBytes = 512ull << 20;
        uint32_t maxClients = 0;        // 0: as many as there are client IDs; memory decides
        uint32_t silentMs = 3000;
        uint32_t goneMs = 5 * 60 * 1000;    // a client silent this long ended without a bye
        uint32_t maxStreams = CStreamCaps::TOTAL;               // streams kept at once, from every sender
        uint32_t maxStreamsPerSource = CStreamCaps::PER_SOURCE;  // from one sender's address
        // New connections from one sender's address: this many at once, then so many a second (0: no bound).
        // A thousand programs of one host starting together get in; a flood of hellos costs little.
        uint32_t helloBurst = 1024;
        uint32_t helloRate = 512;
        uint64_t streamLingerMs = CStreamCaps::LINGER_MS;        // also the silence after which a place gives way
        // The socket's receive buffer asked of the system: room for bursts while the protocol thread is busy,
        // about a second of a busy site.
        int socketBytes = 64 * 1024 * 1024;
        // What the programs' loss histories may take together; the least recently heard of go first.
        size_t historyBytes = CLoss_History::DEFAULT_BYTES;
        // What the live streams may hold (0: as much as the memory limit), and what one stream may.
        uint64_t heldBytes = 0;
        CStreamFeed::sStreamBounds streamBounds;
    };

    // Reads the settings from the plug-in's group, adding the port and address settings when it lacks them. The
    // configuration element, when given, tells a port the user wrote that the group could not hold.
    static sSettings Read_Settings(CProperty* group, Tz::IBNode* node = nullptr);
    // The clients kept at once. Their memory is bounded as a whole (half of the memory limit), each by the window
    // the protocol lets it have unconfirmed; the count only by the settings or the client IDs.
    static uint32_t Max_Clients(const sSettings& settings);

    CNetProvider(Tz::ICore* core, const sSettings& settings);
    CNetProvider(const CNetProvider&) = delete;
    CNetProvider& operator=(const CNetProvider&) = delete;

    // Binds the socket and starts the threads; false (logged) when the port cannot be had. Without `listen` only
    // the writer thread starts (datagrams then come through Process_Datagram).
    bool Start(bool listen = true);
    uint16_t Get_Port() const { return m_port; }

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Import(const char* path, uint64_t* reserved) override;
    int32_t Reserved_Slot4() override { return Tz::eNotDone; }
    int32_t Reserved_Slot5() override { return Tz::eNotDone; }
    int32_t BreakdownNotify() override { return Tz::eOk; }
    int32_t Get_Server_Counts(Tz::stServerCounts* counts) override;

    struct sCounters
    {
        uint64_t datagrams = 0;
        uint64_t malformed = 0;         // dropped datagrams: short, bad size, bad CRC, bad body, unknown type
        uint64_t overflow = 0;          // data beyond a client's bound, dropped for the client to send again
        uint64_t badChunks = 0;
        uint64_t dropped = 0;           // clients forgotten to make room
        uint64_t expired = 0;           // clients forgotten after a long silence
        uint64_t replaced = 0;          // clients whose address and port another process greeted from
        uint64_t strangers = 0;         // pings, windows and data from senders without a connection
        uint64_t kernelDrops = 0;       // datagrams the system dropped at the socket (its buffer full)
        uint64_t longestWaitMs = 0;     // longest a received batch waited for the protocol thread (answers are late
                                        // by as much: clients give up on an answer after 100 ms)
        uint64_t clients = 0;
        uint64_t floodHellos = 0;       // hellos dropped by the bound on new connections from one address
        uint64_t refusedStreams = 0;    // new streams refused by the bounds on streams
        uint64_t yieldedStreams = 0;    // silent streams that gave their place to a new one
        uint64_t refusedWindows = 0;    // windows holding refused records, answered so that the client starts over
        uint64_t orphans = 0;           // records of channels that never announced themselves, dropped
        uint64_t livePortHellos = 0;    // hellos of another process from a sender's port while that one sends
        uint64_t noFilesStreams = 0;    // new streams refused: no storage, the server out of open files
        uint64_t noStorageStreams = 0;  // new streams refused: no storage for another reason
        uint64_t noFilesPrograms = 0;   // the programs of those refusals, each once however often it asked again
        uint64_t noStoragePrograms = 0;
        uint64_t unkeptTypeStreams = 0; // new streams of a type no storage plug-in keeps, taken and let go
        uint64_t unkeptTraceStreams = 0;        // of them, trace streams
        uint64_t unkeptTelemetryStreams = 0;    // of them, telemetry streams
        uint64_t longestHoldMs = 0;     // longest an acknowledgment waited for its window's records to be kept
        uint64_t longestOpenUs = 0;     // longest opening of a stream's storage
        uint64_t longestKeepUs = 0;     // longest write-out of the streams written to
        uint64_t histories = 0;         // programs whose loss history is kept, and the bytes of all of them
        uint64_t historyBytes = 0;
        uint64_t noMemoryStreams = 0;   // new streams refused: the live streams held all they may
        uint64_t noMemoryPrograms = 0;  // the programs of those refusals, each once
        uint64_t noMemoryShutOut = 0;   // of them, those none of whose streams was taken at a refusal
        // Of the refusals for want of open files, of storage and of memory: attempts of programs past those
        // remembered (CRefusedPrograms), counted each since whose they are cannot be told.
        uint64_t noFilesUnremembered = 0;
        uint64_t noStorageUnremembered = 0;
        uint64_t noMemoryUnremembered = 0;
        uint64_t heldBytes = 0;         // what the live streams hold (their settings, tables and descriptions)
        uint64_t waitingWindows = 0;    // whole windows that waited their turn for room in the queue to the storages
        // Clients that held no stream (none opened, or every one ended or gave its place away) and fell silent,
        // forgotten after the linger time with what they held.
        uint64_t unproven = 0;
        uint64_t writeOutWaits = 0;     // times the acknowledgments waited for files that refused their records
        uint64_t longestWriteOutWaitMs = 0;     // and the longest of those waits
    };
    sCounters Get_Counters();
    // The part of the memory limit that records may take while they wait for the storages, and its high mark.
    uint64_t Get_Queue_Limit() const { return m_feed.Get_Limit(); }
    uint64_t Get_Queue_Peak() { return m_feed.Get_Peak_Bytes(); }
    // New streams refused by the bounds on streams.
    uint64_t Get_Refused_Streams() { return m_feed.Caps().Get_Refused(); }
    // The bound on what the live streams hold.
    uint64_t Get_Held_Bound() const { return m_feed.Held_Bound(); }
    void Wait_Queue_Idle() { m_feed.Wait_Idle(); }
    // The socket's receive buffer as the system granted it.
    int Get_Socket_Buffer() const { return m_socketBuffer; }

    // The datagram handling without a socket, for the fuzz target: one datagram from a fixed sender.
    void Process_Datagram(const uint8_t* data, uint32_t size);
    // The socket's own running count of drops (SO_RXQ_OVFL, wrapping): the receive thread gives each one it reads;
    // others may give it too (a test forcing a count the system cannot be made to produce on demand).
    void Note_Kernel_Drops(uint32_t total);
    // Stops and starts the receive thread's reading of the socket (a test making the system drop datagrams at the
    // full socket, as a server held up by a busy machine does).
    void Pause_Receiving(bool paused);

private:
    struct sClient
    {
        std::shared_ptr<sK3Liveness> live;
        std::shared_ptr<CK3CommandMailbox> mailbox;
        std::unique_ptr<CK3Source> source;
        uint32_t processId = 0;
        uint64_t processTime = 0;
        bool refusedInWindow = false;   // the window being delivered holds records of a refused stream
        bool refusedValuesInWindow = false;     // or values or calls beyond what the server holds for a stream
        uint64_t toldAt = 0;            // when it was last made to start over for records without a place
        uint64_t holdUntil = 0;         // its answers wait until then (0: none wait)
    };
    static constexpr uint64_t RETELL_MS = 1000;
    struct sCommand
    {
        uint16_t clientId;
        uint32_t channel;
        std::vector<uint8_t> record;
    };

    // Received datagrams handed from the receive thread to the protocol thread. A batch is received in place into
    // its own slots and handed over whole, or, when its datagrams are few and small and the protocol thread is
    // behind, copied back to back so that a burst of small datagrams does not hold a slot area each.
    struct sDatagram
    {
        uint32_t offset;
        uint32_t size;
        socklen_t length;
        sockaddr_storage from;
        bool early = false;             // handled ahead of its batch (CK3Receiver::May_Go_First)
    };
    // The slots of one receive call, mapped on their own in huge pages where the system gives them: each batch
    // lands in a new place, and in small pages the system would look up a thousand pages for every one.
    class CSlotArea
    {
    public:
        explicit CSlotArea(size_t bytes);
        ~CSlotArea();
        CSlotArea(const CSlotArea&) = delete;
        CSlotArea& operator=(const CSlotArea&) = delete;
        uint8_t* Get() const { return m_bytes; }
        // Its pages go back to the system; the mapping stays, and takes pages again as datagrams land in it.
        void Give_Back();

    private:
        uint8_t* m_bytes = nullptr;
        size_t m_size = 0;
        std::unique_ptr<uint8_t[]> m_heap;      // where no mapping could be had
    };
    struct sBatch
    {
        uint64_t receivedMs = 0;
        uint64_t cost = 0;                      // what it counts against the handover bound
        std::unique_ptr<CSlotArea> slots;       // received in place, or null: copied into bytes
        std::vector<uint8_t> bytes;
        std::vector<sDatagram> datagrams;
        const uint8_t* Data() const { return slots ? slots->Get() : bytes.data(); }
    };
    // What the protocol thread counts per datagram, published to m_counters once per batch.
    struct sDatagramCounts
    {
        uint64_t datagrams = 0;
        uint64_t malformed = 0;
        uint64_t overflow = 0;
        uint64_t strangers = 0;
        uint64_t badChunks = 0;
        uint64_t floodHellos = 0;
        uint64_t refusedWindows = 0;
        uint64_t livePortHellos = 0;
        uint64_t waitingWindows = 0;
        uint64_t unproven = 0;
    };

    ~CNetProvider();
    void Stop();
    void Receive();
    void Serve();
    void Handle(const sockaddr* from, socklen_t length, const uint8_t* data, uint32_t size);
    // Protocol thread: what it counted since the last time, into the counters that Get_Counters gives.
    void Publish_Counts();
    // Protocol thread: the clients that hold no stream (a hello, perhaps malformed datagrams, never a bye; or streams
    // that all ended or gave their places to newer ones) and have been silent for the linger time are forgotten with
    // all they hold, so that made-up programs cost a constant however many come, whatever process id they name.
    void Forget_Streamless(uint64_t now);
    std::unique_ptr<sBatch> Take_Slots();
    // Receive thread, once the senders have been quiet for a while: what their bursts took goes back to the system
    // (the slot areas' pages, the kept batches and the feed's buffers, and the heap's free pages, the storages'
    // buffers of quiet streams among them), so that a site's memory follows what its streams hold, not its peak.
    void Give_Back_Memory(CSlotArea& own);
    void Deliver_Commands();
    // Protocol thread: the answers gathered while a batch was handled go to the send thread.
    void Send_Answers();
    // Send thread: sends the answers handed over, many in one call.
    void Send_Loop();
    // Protocol thread: the acknowledgments whose windows' records are kept go out, and the windows waiting their turn
    // for room in the queue to the storages are delivered as it has room.
    void Release_Answers();
    // `bye`: the client said it ends; the places of its streams go at once to other senders that need them. `gone`:
    // its program will not greet again (it is not dropped to make room), so a history that holds nothing goes too.
    void End_Client(uint16_t clientId, bool bye = false, bool gone = true);
    // The client's program ended without a bye: its streams say so as they end.
    void End_Client_Without_Bye(uint16_t clientId);
    // What this run stored of a program's K3 client (by its address and port, process id and start), shared by its
    // connections; a new one is complete when the program's first hello is the one that makes it.
    std::shared_ptr<sK3History> History_Of(const std::string& source, uint32_t processId, uint64_t processTime,
                                           bool firstHello);
    // The account of a program's live streams (by its sender, CK3Receiver::Sender_Of, its process id and start),
    // shared by its K3 clients: its share of its sender's share of what the live streams may hold.
    std::shared_ptr<sK3Held> Program_Account(const std::string& sender, uint32_t processId, uint64_t processTime);
    Tz::stStreamInfo Origin_Of(const CK3Receiver::sClient& client);

    void Send(const CK3Receiver::sClient& client, const uint8_t* bytes, uint32_t size) override;
    bool On_Packet(const CK3Receiver::sClient& client, const uint8_t* packet, uint32_t size) override;
    void On_Connection(const CK3Receiver::sClient& client) override;
    void On_Chunk(const CK3Receiver::sClient& client, uint32_t channel, const uint8_t* data, uint32_t size) override;
    void On_Bye(const CK3Receiver::sClient& client) override;
    void On_Dropped(const CK3Receiver::sClient& client) override;
    void On_Expired(const CK3Receiver::sClient& client) override;
    void On_Replaced(const CK3Receiver::sClient& client) override;
    void On_Bad_Chunk(const CK3Receiver::sClient& client) override;
    uint16_t Greeting_Result(const CK3Receiver::sClient& client) override;
    uint16_t Window_Result(const CK3Receiver::sClient& client) override;
    bool May_Deliver(const CK3Receiver::sClient& client, uint64_t bytes) override;
    void On_Window_Waits(const CK3Receiver::sClient& client) override;
    bool May_Answer(const CK3Receiver::sClient& client) override;
    // Logs a running count at its first, every thousandth and at least every 10 s while it grows.
    bool Log_Due(uint64_t count, uint64_t& loggedAt);
    uint64_t Hold_Answer(const CK3Receiver::sClient& client) override;

    std::atomic<int32_t> m_count{1};
    Tz::ICore* m_core;
    sSettings m_settings;
    CProviderLog m_log{"Prv/K3Net"};
    CStreamFeed m_feed;
    CK3Receiver m_receiver{*this};

    int m_socket = -1;
    int m_socketBuffer = 0;
    uint16_t m_port = 0;
    std::thread m_receiveThread;
    std::thread m_protocolThread;
    std::atomic<bool> m_stop{false};
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseChanged;
    std::atomic<bool> m_paused{false};

    // Between the two threads: full batches in arrival order, and emptied ones for reuse (with slot areas, and
    // copied ones).
    std::mutex m_batchMutex;
    std::condition_variable m_batchReady;
    std::condition_variable m_batchRoom;
    std::deque<std::unique_ptr<sBatch>> m_full;
    std::vector<std::unique_ptr<sBatch>> m_spareSlots;
    std::vector<std::unique_ptr<sBatch>> m_spare;
    uint64_t m_fullBytes = 0;
    bool m_serving = false;             // the protocol thread is handling a batch
    // The socket's own count of drops as last seen and told: the receive thread's, or a caller's without it.
    std::mutex m_kernelDropsMutex;
    uint32_t m_kernelDrops = 0;
    uint32_t m_kernelDropsTold = 0;
    uint64_t m_kernelDropsToldMs = 0;

    // Protocol thread only.
    uint64_t m_longestWaitMs = 0;
    uint64_t m_longestHoldMs = 0;
    std::deque<std::pair<uint64_t, uint64_t>> m_holds;     // marks held for, with when the first asked for it
    uint64_t m_floodLoggedAt = 0;
    uint64_t m_refusedWindowsLoggedAt = 0;
    uint64_t m_waitingWindowsLoggedAt = 0;
    uint64_t m_livePortLoggedAt = 0;
    sDatagramCounts m_counts;           // totals so far, published with Publish_Counts
    std::map<uint16_t, sClient> m_clients;
    // Of them, those to look at for Forget_Streamless: every client, from its hello to its end.
    std::set<uint16_t> m_watched;
    // Programs this run has seen, by History_Of's key (protocol thread).
    CLoss_History m_histories{m_settings.historyBytes};
    std::vector<uint16_t> m_ended;      // forgotten once the datagram that ended them is handled
    // The accounts of the programs with live streams, by Program_Account's key (protocol thread); those whose
    // streams all ended are swept out when the map has doubled since the last sweep.
    std::map<std::string, std::weak_ptr<sK3Held>> m_programs;
    size_t m_programsSweepAt = 64;
    // The accounts of the senders with live streams, by CK3Receiver::Sender_Of, alike.
    std::map<std::string, std::weak_ptr<sK3Held>> m_senders;
    size_t m_sendersSweepAt = 64;

    // Answers go out from a thread of their own: a send to a client on this host wakes that client at once, and on
    // a busy machine the woken client takes the core from the sending thread, which then waits for its turn with
    // every other thread. The protocol thread gathers a batch's answers and hands them over; it never waits so.
    struct sAnswer
    {
        sockaddr_storage to;
        socklen_t length;
        uint32_t offset;
        uint32_t size;
    };
    struct sAnswers
    {
        std::vector<sAnswer> answers;
        std::vector<uint8_t> bytes;
        void Clear()
        {
            answers.clear();
            bytes.clear();
        }
    };
    // Answers handed over but not yet sent; beyond this the newest are dropped (their clients ask again).
    static constexpr size_t ANSWER_BYTES = 4u << 20;
    bool m_gathering = false;           // protocol thread only
    sAnswers m_gathered;                // protocol thread only
    std::thread m_sendThread;
    std::mutex m_sendMutex;
    std::condition_variable m_sendReady;
    sAnswers m_outbox;
    bool m_senderWaits = false;
    bool m_sendStop = false;

    std::mutex m_commandsMutex;
    std::vector<sCommand> m_commands;

    std::mutex m_countersMutex;
    sCounters m_counters;
};

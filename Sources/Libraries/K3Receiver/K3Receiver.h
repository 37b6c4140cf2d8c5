// The receiving end of the K3 network protocol, without a socket or a thread of its own: it checks each datagram,
// answers hellos, pings and window requests, puts the data packets of each window back into ID order and hands out
// the channel chunks they carry. Its owner feeds it the datagrams it receives, sends what it answers and serialises
// every call. Only a hello makes a sender known; a ping or window request from a sender it does not know (the
// server restarted, or the sender was forgotten) is answered with result 0, which makes the client start over.
// Each client's memory is bounded by the window the protocol lets it have unconfirmed; clients are forgotten only
// when the memory of all of them together is short, or when the client IDs run out. A hello costs the same however
// many clients there are: clients are found by ID in a table, the one silent longest in an ordered set, and new
// connections from one address beyond a rate are dropped before they cost anything. The client to forget when memory
// is short is found the same way: those that hold memory are ordered by silence too. A whole window may be
// acknowledged only once its owner has kept its records (Hold_Answer, Release_Answers): the client frees a window
// when it is acknowledged, so an acknowledgment must not promise more than the owner has made safe. It is delivered
// only once the owner has room for its records (May_Deliver): until then it waits its turn, kept whole here while its
// client asks again. The waiting windows are delivered sender by sender in turn (Sender_Of: a sender's several
// clients count as one, whatever programs their hellos name), each sender's in the order they came, and none before
// them, so that the room that frees goes to those that waited rather than to whoever asks at that moment: no sender
// waits while others are served again and again, one that names itself as many programs gets no more turns, and a
// waiting sender needs no datagram of its own to be served (one that is gone holds up nobody). A client's IDs
// only rise (but for a restart at 1 near the end of the range), so anything behind what was delivered, or behind
// its hello, is a late copy: never delivered again, whatever the client's answer wait. A sender is its address and
// port together with the process its hello names: another process greeting from a known address and port (a new
// program given the port of one that ended without a bye) is a new client, and the one before it is forgotten, but
// only once the known one has been silent a while: a port held by a live socket cannot have been given to another
// process, so such a hello is forged or strayed, and is dropped and counted.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What became of one datagram.
enum class eK3Datagram
{
    eAccepted,
    eShort,         // fewer bytes than a header
    eBad_Size,      // size field below a header or beyond what arrived
    eBad_CRC,
    eBad_Body,      // a hello or window request too short for its body, or window bounds no client sends
    eUnknown_Type,
    eOverflow,      // a data packet beyond the client's memory bound, dropped (the client sends it again)
    eUnknown_Sender,    // not a hello, from a sender without a connection: told to start over, or dropped
    eHello_Flood,       // a hello for a new connection beyond its address's rate of new connections, dropped
    eHello_Live_Port,   // a hello of another process from the address and port of a sender heard within 2 s, dropped
};

// How a channel command travels: behind an acknowledgment under flag 0x10, or in a type-1 extension record.
enum class eK3Command_Form
{
    eDirect,
    eExtension,
};

struct sK3Command
{
    std::vector<uint8_t> chunk;     // chunk head and payload
    eK3Command_Form form = eK3Command_Form::eExtension;
};

// The identity a client announces in its hello.
struct sK3Hello
{
    uint32_t id = 0;                // the hello's packet ID: a new one starts a new connection
    uint16_t packetSize = 0;
    uint32_t processId = 0;
    uint32_t timeHigh = 0;          // process start, 100 ns ticks since 1601
    uint32_t timeLow = 0;
    std::u16string name;
};

class CK3Receiver
{
public:
    // One client, keyed by its address and port.
    struct sClient
    {
        uint16_t clientId = 0;
        sockaddr_storage address{};
        socklen_t addressLength = 0;
        uint64_t lastSeen = 0;      // the owner's clock (ms) of its last checked datagram
        bool greeted = false;       // a hello has been seen
        sK3Hello hello;             // the latest connection's hello
    };

    // The owner's side. Every call comes from inside Process, Release_Answers or Serve_Turns; none may call back into
    // the receiver.
    class IHandler
    {
    public:
        // Sends an answer to the client's address.
        virtual void Send(const sClient& client, const uint8_t* bytes, uint32_t size) = 0;
        // A checked datagram, before it is handled; false skips the normal handling.
        virtual bool On_Packet(const sClient&, const uint8_t*, uint32_t) { return true; }
        // A hello with a new ID: the client (re)starts; chunks of an earlier connection are abandoned.
        virtual void On_Connection(const sClient&) {}
        // One whole channel chunk, in the order the client sent it.
        virtual void On_Chunk(const sClient& client, uint32_t channel, const uint8_t* data, uint32_t size) = 0;
        virtual void On_Bye(const sClient&) {}
        // The client was forgotten to make room (memory or client IDs short); its next ping or window request is
        // answered with result 0.
        virtual void On_Dropped(const sClient&) {}
        // The client was silent so long that it is taken for gone (it ended without a bye); forgotten like a
        // dropped one.
        virtual void On_Expired(const sClient&) {}
        // Another process greeted from the client's address and port: the client's program ended without a bye.
        // It is forgotten before the newcomer, a client of its own with another client ID, is known.
        virtual void On_Replaced(const sClient&) {}
        virtual void On_Window_Delivered(const sClient&, uint32_t /*packets*/) {}
        virtual void On_Window_Report(const sClient&, uint32_t /*lost*/) {}
        virtual void On_Duplicate(const sClient&) {}
        // A chunk head that cannot be right: the rest of that packet is skipped.
        virtual void On_Bad_Chunk(const sClient&) {}
        // The result for a hello or a ping: 0 makes the client start over, anything else accepts.
        virtual uint16_t Greeting_Result(const sClient&) { return 1; }
        // The result for a window just delivered, asked again for a held one as its answer is released (its
        // records may have turned out unkeepable meanwhile): 0 makes the client start over without taking the window
        // as received (its records could not be kept), anything else acknowledges it.
        virtual uint16_t Window_Result(const sClient&) { return 1; }
        virtual bool May_Answer(const sClient&) { return true; }
        // Commands to send with this acknowledgment besides the client's own queue.
        virtual void Take_Commands(const sClient&, std::vector<sK3Command>&) {}
        // Whether the owner has room now for the records of a whole window of this many bytes (its data packets'
        // payloads). Without room the window waits its turn, undelivered and unanswered, its packets kept; the client
        // sends nothing more meanwhile: its own bound holds what follows.
        virtual bool May_Deliver(const sClient&, uint64_t /*bytes*/) { return true; }
        // A whole window waits its turn: the owner had no room for it, or other windows waited before it.
        virtual void On_Window_Waits(const sClient&) {}
        // A whole window was delivered (its chunks handed out): a mark other than 0 holds its acknowledgment until
        // Release_Answers is given a mark at least as high. Each window waits for its own mark only: one with a lower
        // mark than a window held before it is answered first.
        virtual uint64_t Hold_Answer(const sClient&) { return 0; }

    protected:
        ~IHandler() = default;
    };

    explicit CK3Receiver(IHandler& handler);
    // What tells one sender from another, whatever its hellos name: its address without the port (an IPv4 one on a
    // dual-stack socket as on an IPv4 socket). Every program on one host sends from one address (the loopback for
    // the server's own host), and nothing finer can be checked: their hellos' process ids, starts and ports are
    // whatever the sender writes. Empty for an address of another family.
    static std::string Sender_Of(const sockaddr* from, socklen_t length);
    CK3Receiver(const CK3Receiver&) = delete;
    CK3Receiver& operator=(const CK3Receiver&) = delete;

    // Announced to every client in its hello's acknowledgment (it bounds the client's window) and used as the bound
    // of each client's unconfirmed data; 0 announces nothing and keeps the default bound.
    void Set_Receive_Buffer(uint32_t bytes);
    // Shares this many bytes of unconfirmed data among the clients (at least MIN_SHARES shares) and tells each its
    // share with every acknowledgment (never less than three of its packets), so that what all of them may have in
    // flight, and so the time the last of them waits for an answer, stays bounded however many send at once.
    // 0: only the hello's announcement of the receive buffer.
    void Set_Window_Budget(uint64_t bytes);
    // At most this many clients are kept; a new one replaces the one silent for longest. 0: as many as there are
    // client IDs.
    void Set_Max_Clients(uint32_t count);
    // What all clients together may hold (unconfirmed data and records being put together). Beyond it the client
    // that holds memory and was silent longest is forgotten. 0: no bound.
    void Set_Memory_Limit(uint64_t bytes);

    // New connections (hellos from an address and port without one) from one sender address: at most `burst` at
    // once and `perSecond` more each second; beyond, hellos are dropped (eHello_Flood) and the client greets again
    // later. 0: no bound.
    void Set_Hello_Rate(uint32_t perSecond, uint32_t burst);

    // Handles one datagram from `from`; `now` is the owner's millisecond clock.
    eK3Datagram Process(const sockaddr* from, socklen_t fromLength, const uint8_t* data, uint32_t size, uint64_t now);
    // Whether a datagram may be handled ahead of those that came before it: a ping, or a hello of a new sender or of
    // the process known at its address and port. Answered ahead of a backlog of others' data, a program that greets
    // again after a dropped connection gets its turn with the others instead of waiting for the backlog twice (once
    // for its hello, once for its window). Anything else keeps its order: a window request after its data, a bye
    // after the records it ends, and another process's hello at a known port after the known one's last datagrams,
    // which tell whether it is alive.
    bool May_Go_First(const sockaddr* from, socklen_t fromLength, const uint8_t* data, uint32_t size) const;

    // Queues a command chunk for a channel of one client; it goes with that client's next acknowledgment.
    bool Queue_Command(uint16_t clientId, uint32_t channel, const uint8_t* data, uint32_t size,
                       eK3Command_Form form = eK3Command_Form::eExtension);
    // Sends the acknowledgments held for marks up to `kept`, in the order their windows came.
    void Release_Answers(uint64_t kept);
    // Delivers the windows waiting their turn while the owner has room for the next one: called as room may have
    // come (each waiting client's request asked again calls it too).
    void Serve_Turns();
    // Whole windows waiting their turn now.
    size_t Get_Waiting_Windows() const { return m_turns.size(); }
    // The lowest mark an acknowledgment waits for; none waits: the largest value.
    uint64_t First_Held_Mark() const { return m_held.empty() ? UINT64_MAX : m_held.front().mark; }
    // Forgets a client (after its bye, or when its owner gives it up).
    void Forget(uint16_t clientId);
    // Forgets every client not heard from for `silentMs` before `now` (a live client pings every second).
    void Expire(uint64_t now, uint64_t silentMs);
    // Hellos dropped by the bound on new connections, since the start.
    uint64_t Get_Flood_Hellos() const { return m_uFloodHellos; }
    // Hellos of another process dropped because the sender known at their address and port was heard within the
    // last REPLACE_SILENCE_MS: whether it is still alive or went without a bye cannot be told yet.
    uint64_t Get_Live_Port_Hellos() const { return m_uLivePortHellos; }
    const sClient* Find(uint16_t clientId) const;
    size_t Get_Clients_Count() const { return m_clients.size(); }
    // Bytes of unconfirmed data packets and partial records held for all clients.
    uint64_t Get_Pending_Bytes() const { return m_uHeld; }

    // The largest chunk a client can send: one record of the largest size with its chunk head.
    static constexpr uint32_t MAX_CHUNK = 0x400000u + 4u;
    // Unconfirmed data per client when no receive buffer is announced.
    static constexpr uint32_t DEFAULT_CLIENT_BYTES = 16u * 1024u * 1024u;
    // Client IDs: 0 and the "no client" value are never given.
    static constexpr uint32_t MAX_CLIENT_IDS = 0xFFFEu;
    // The window budget is shared as if at least this many clients sent.
    static constexpr size_t MIN_SHARES = 16;
    // A buffer for records being put together that grew beyond this is given back once its record is whole.
    static constexpr uint32_t KEPT_CHUNK_BYTES = 64u * 1024u;
    // Another process greeting from a known sender's address and port takes its place only after the known one was
    // silent this long (a live client pings every second; a real successor greets every 100 ms until answered).
    static constexpr uint64_t REPLACE_SILENCE_MS = 2000;

private:
    using tPending = std::map<uint32_t, std::vector<uint8_t>>;
    // Emptied entries of the pending packets kept for reuse, up to this many bytes of buffers.
    static constexpr size_t SPARE_BYTES = 4u * 1024u * 1024u;
    // A hello of the same process with an older ID is taken for a late copy for this long after the latest one.
    static constexpr uint64_t STALE_HELLO_MS = 10000;

    // The process that greeted from an address and port before the one there now, for a while after it gave way:
    // its late copies are passed over rather than taken for yet another sender.
    struct sFormer
    {
        uint32_t processId = 0;
        uint32_t timeHigh = 0;
        uint32_t timeLow = 0;
        uint16_t clientId = 0;
        uint64_t at = 0;
        bool set = false;
    };
    // The clients whose whole windows wait for room, by sender: the senders take turns, one window each, and a
    // sender's clients go in the order their windows came (its "programs" are the senders here). A client holds one place at most, so the turns are
    // bounded by the clients.
    class CTurns
    {
    public:
        struct sProgram
        {
            std::string key;
            std::list<uint16_t> clients;
        };
        using tPrograms = std::list<sProgram>;
        struct sPlace
        {
            tPrograms::iterator program;
            std::list<uint16_t>::iterator client;
        };

        bool empty() const { return m_programs.empty(); }
        size_t size() const { return m_count; }
        // The client whose window goes next.
        uint16_t front() const { return m_programs.front().clients.front(); }
        sPlace Join(const std::string& program, uint16_t clientId);
        // `served`: the client's window went, so its program's turn is over and it goes last.
        void Leave(const sPlace& place, bool served);

    private:
        tPrograms m_programs;
        std::map<std::string, tPrograms::iterator> m_byKey;
        size_t m_count = 0;
    };
    struct sState
    {
        sClient info;
        sFormer former;
        uint64_t agedSeen = 0;                               // its key in m_byAge (lastSeen when last placed)
        uint64_t heldSeen = 0;                               // its key in m_byHolding, while it holds memory
        uint16_t deliveredResult = 1;                        // the answer given to the delivered window
        tPending pending;                                    // data packets of the open window, by ID
        uint64_t pendingBytes = 0;
        uint64_t held = 0;                                   // what this client counts in m_uHeld
        uint32_t deliveredFirst;
        uint32_t deliveredLast;
        uint32_t nextId = 0x10000000u;   // IDs before it were handled or given up (none: nothing yet)
        uint64_t helloAt = 0;            // when the latest connection's hello last came
        uint32_t chunkChannel = 0;
        uint32_t chunkLeft = 0;
        bool chunkSkipped = false;                           // a chunk too large to keep: its bytes are passed over
        std::vector<uint8_t> chunk;
        std::vector<sK3Command> commands;
        uint64_t answerMark = 0;        // the delivered window's acknowledgment waits for this mark (0: none)
        uint32_t answerId = 0;          // the window request it answers
        bool waiting = false;           // a whole window waits its turn: its bounds, the request that asked last
        uint32_t waitFirst = 0;
        uint32_t waitLast = 0;
        uint32_t waitId = 0;
        CTurns::sPlace turn;
    };
    struct sHeld
    {
        std::string key;
        uint64_t mark;
        uint64_t order;             // held acknowledgments of the same mark go out in the order their windows came
        bool operator>(const sHeld& other) const
        {
            return mark != other.mark ? mark > other.mark : order > other.order;
        }
    };
    // The held acknowledgments as a heap, the lowest mark in front.
    class CHeld
    {
    public:
        bool empty() const { return m_heap.empty(); }
        const sHeld& front() const { return m_heap.front(); }
        void push(sHeld held)
        {
            held.order = m_order++;
            m_heap.push_back(std::move(held));
            std::push_heap(m_heap.begin(), m_heap.end(), std::greater<sHeld>());
        }
        sHeld pop()
        {
            std::pop_heap(m_heap.begin(), m_heap.end(), std::greater<sHeld>());
            sHeld held = std::move(m_heap.back());
            m_heap.pop_back();
            return held;
        }

    private:
        std::vector<sHeld> m_heap;
        uint64_t m_order = 0;
    };

    using tClients = std::map<std::string, sState>;
    // The allowance of new connections of one sender address.
    struct sHelloBucket
    {
        double tokens = 0;
        uint64_t at = 0;                                     // when tokens were last topped up
    };

    sState* New_Client(const std::string& key, const sockaddr* from, socklen_t length, uint64_t now);
    bool Hello_Allowed(const std::string& key, uint64_t now);
    void Prune_Hello_Buckets(uint64_t now);
    using tAges = std::set<std::pair<uint64_t, uint16_t>>;
    // The client silent longest among `ages` (whose keys, the sState member `aged`, are brought up to date as they
    // come up), or end().
    tClients::iterator Oldest(tAges& ages, uint64_t sState::*aged);
    tClients::iterator Oldest() { return Oldest(m_byAge, &sState::agedSeen); }
    void Erase(tClients::iterator client);
    void Evict(tClients::iterator victim);
    bool Make_Room(const sState& keep, uint64_t bytes);
    void Account(sState& client);
    eK3Datagram Answer_Stranger(const sockaddr* from, socklen_t length, const uint8_t* packet, uint16_t type);
    bool Is_Stale_Hello(const sState& client, const uint8_t* packet, uint32_t id, uint64_t now) const;
    static bool Is_Other_Process(const sState& client, const uint8_t* hello);
    bool Is_Former_Copy(const sState& client, const uint8_t* packet, uint16_t type, uint64_t now) const;
    sState* Replace(tClients::iterator old, const std::string& key, const sockaddr* from, socklen_t length,
                    uint64_t now);
    void Note_Hello(sState& client, const uint8_t* packet, uint32_t id);
    eK3Datagram Handle_Data(sState& client, const uint8_t* packet, uint32_t size);
    eK3Datagram Handle_Window(const std::string& key, sState& client, const uint8_t* packet);
    // Delivers a whole window and answers it, or holds its answer until its records are kept.
    void Deliver_Whole(const std::string& key, sState& client, uint32_t first, uint32_t last, uint32_t requestId);
    void Deliver_Window(sState& client, uint32_t first, uint32_t last);
    void Wait_Turn(const std::string& key, sState& client, uint32_t first, uint32_t last, uint32_t requestId);
    void Leave_Turn(sState& client, bool served);
    void Recycle(tPending::node_type node);
    void Reassemble(sState& client, const uint8_t* data, uint32_t size);
    void Answer_Ack(sState& client, uint32_t ackedId, uint16_t result, bool hello);
    uint32_t Next_Answer_ID();

    IHandler& m_handler;
    tClients m_clients;
    // Every client by its ID (none: end()), and by when it was last heard from as last placed there.
    std::vector<tClients::iterator> m_byId;
    tAges m_byAge;
    // The clients that hold memory (held above 0), the same way: whom Make_Room forgets first.
    tAges m_byHolding;
    // IDs not in use, in the order they are given: an ID freed goes last, so it is not reused at once.
    std::deque<uint16_t> m_freeIds;
    // By address, ordered as the clients are: a lookup costs what it does whatever addresses the senders use.
    std::map<std::string, sHelloBucket> m_helloBuckets;
    uint32_t m_uHelloRate = 0;
    uint32_t m_uHelloBurst = 0;
    uint64_t m_uHelloPruned = 0;
    uint64_t m_uFloodHellos = 0;
    uint64_t m_uLivePortHellos = 0;
    uint32_t m_uNextAnswerId = 0;
    uint32_t m_uReceiveBuffer = 0;
    uint32_t m_uMaxClients = 0;
    uint64_t m_uMemoryLimit = 0;
    uint64_t m_uHeld = 0;
    uint64_t m_uWindowBudget = 0;
    std::vector<tPending::node_type> m_spareNodes;
    size_t m_uSpareBytes = 0;
    std::vector<tPending::node_type> m_window;    // the packets of the window being delivered
    CHeld m_held;                                 // held acknowledgments, by mark (stale ones are passed over)
    CTurns m_turns;
};

// The network sink: places channel records into pooled UDP packets and runs the two threads that deliver them to
// the server (the communication thread speaks the protocol) and hand the server's commands to the channels. Trace
// data records come through the per-thread rings, which the communication thread drains itself, straight into the
// packet being filled: an idle or moderately busy sink costs no thread beyond its two. Records that come faster
// than one thread can both merge and send are merged by a helper thread beside it, for as long as they do.
#pragma once

#include "ChunkWalk.h"
#include "Client.h"
#include "PacketsPool.h"
#include "TPacket.h"
#include "ThreadRings.h"

#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"
#include "Shared/UDP_NB.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

class CClZelmar : public CClient, private CThread_Rings::ISink
{
public:
    // Timing of the protocol engine, in milliseconds.
    // Longest sleep of the communication thread, whose deadlines are otherwise what wakes it: an idle sink wakes
    // for these, for its ping and for the ping's answer, well under ten times a second.
    static constexpr uint32_t IDLE_WAIT = 200;
    // The longest wait for an answer, and the silence that counts as one miss toward a drop. The wait itself
    // follows the answers' round trip once there are any, so a lost datagram costs a fraction of the time-out. A
    // request asked again while its first copy is only late is harmless: the server takes any packet or window
    // request behind what it has delivered for a late copy and never hands a window over twice. MIN_ANSWER_WAIT
    // only keeps a server that answers in well under a millisecond from being asked twice for every answer.
    static constexpr uint32_t ANSWER_TIMEOUT = 100;
    static constexpr uint32_t MIN_ANSWER_WAIT = 2;
    static constexpr uint32_t ANSWER_SLACK = 2;
    static constexpr uint32_t WINDOW_AGE = 750;
    static constexpr uint32_t PING_INTERVAL = 1000;
    // The longest the rings wait for a pass while they hold records; a ring past a quarter wakes the thread.
    static constexpr uint32_t MERGE_REST = 10;
    // A pass that found records held back for a call in flight looks again this soon.
    static constexpr uint32_t MERGE_HELD = 1;
    // The exit's drain, asked of this thread, takes a step at least this often (room, which it may wait for, also
    // comes with the answers that wake the thread).
    static constexpr uint32_t DRAIN_STEP = 1;
    // Records a millisecond the communication thread merged over HELPER_SPAN milliseconds that make it hand the
    // merging to a helper thread, and the pace under which the helper ends (see CThread_Rings::Start_Helper).
    // Below the first the thread spends a small share of its time merging; a program that logs in bursts keeps the
    // helper for a tenth of a second after each.
    static constexpr uint32_t HELPER_PACE = 1000;
    static constexpr uint32_t HELPER_SPAN = 2;
    static constexpr uint32_t HELPER_QUIET = 250;
    // How long a window that a helper fills waits for its next packet before it closes short of its length.
    static constexpr uint32_t WINDOW_FILL = 2;
    // No helper runs for this long after the server reported packets lost: a helper fills every buffer, and
    // windows then go out in bursts that overrun a slow path, which loses more; the communication thread, merging
    // between its sends, paces them. (A missed answer may only be late, on a busy machine.)
    static constexpr uint32_t HELPER_AFTER_LOSS = 1000;
    // A connection change the channels could not hear of yet (their lock was taken) is told again this soon.
    static constexpr uint32_t STATUS_RETRY = 1;
    static constexpr uint32_t PARTIAL_ROOM = 256;
    // A telemetry counter the server switched off as it refused a window (it had no room for the counter) is
    // switched on again this long after, and twice as long after each time that happens again, up to the last.
    static constexpr uint32_t RETAKE_FIRST = 1000;
    static constexpr uint32_t RETAKE_LAST = 64000;
    // After the server refused a window that held calls of streams it had not taken (it had no place, memory or files
    // for a new stream), the streams begun this long after are discarded unsent (see Held_Off). A server holds the
    // answer to a window refused within a second of its last refusal for the rest of that second, and every window
    // of the connection waits for it meanwhile: a program that begins streams faster than the server takes them
    // would otherwise keep its other streams waiting a second a refusal.
    static constexpr uint32_t NEW_STREAMS_HELD_OFF = 1000;
    static constexpr size_t RETAKES_MAX = 64;
    // More failures than this drop the connection.
    static constexpr uint32_t MAX_FAILURES = 9;
    static constexpr uint32_t LOSS_PERCENT_LIMIT = 59;
    static constexpr uint32_t ID_MARGIN = 128;
    static constexpr uint32_t MAX_WINDOW = 3952;
    static constexpr uint32_t MAX_CHUNK = 0x20000;
    static constexpr uint32_t MIN_PACKET = 512;
    static constexpr uint32_t MAX_PACKET = 65280;
    static constexpr uint32_t MIN_POOL = 16384;
    static constexpr uint32_t NO_CHANNEL = 32;

    CClZelmar(char** arguments, int32_t count);
    ~CClZelmar() override;

    int Get_Info(sK3C_Info* info) override;
    void Get_Losses(sK3C_Losses& losses) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int Flush() override;
    int Close() override;
    CThread_Rings* Rings() override { return m_pRings; }

    // True when the server answered the greeting within `ms` milliseconds (0 = just test).
    bool Connection_Wait(uint32_t ms);

    // Sizing as the options resolved it, for diagnostics.
    uint32_t Get_Packet_Size() const { return m_uPacket_Size; }
    uint32_t Get_Memory_Limit() const { return m_uMemory_Limit; }
    uint32_t Get_Window_Length() const { return m_uWindow_Length.load(); }
    uint32_t Get_Exit_Timeout() const { return m_uExit_Timeout; }
    uint16_t Get_Client_ID() const { return m_uClient_ID.load(); }
    uint32_t Get_Answer_Wait() const { return m_uAnswer_Wait.load(std::memory_order_relaxed); }
    // Whether the streams begun now are held off (see NEW_STREAMS_HELD_OFF).
    bool Holding_New_Streams() const
    {
        const uint32_t until = m_uHeld_Off_Until.load(std::memory_order_relaxed);
        return until && static_cast<int32_t>(until - GetTickCount()) > 0;
    }
    // The paces that start and end the rings' helper (HELPER_PACE, HELPER_QUIET); tests lower them, so a slow build
    // reaches them too. Set before the first call.
    void Set_Helper_Pace(uint32_t start_per_ms, uint32_t quiet_per_ms)
    {
        m_uHelper_Pace.store(start_per_ms, std::memory_order_relaxed);
        m_uHelper_Quiet.store(quiet_per_ms, std::memory_order_relaxed);
    }
    // How many times another thread woke the communication thread (a system call each), for diagnostics.
    uint64_t Get_Wakes() const { return m_qwWakes.load(std::memory_order_relaxed); }
    // Whether a call past its ring's pace waits for the merge now (see Keeps_Pace_Now), for diagnostics.
    bool Callers_Keep_Pace() { return Keeps_Pace_Now(); }

private:
    using tList = CBList<CTPacket*>;
    using tCell = tList::tCell;

    uint32_t Init_Sockets();
    uint32_t Init_Pool();
    uint32_t Init_Members();
    void Init_Rings();
    static void Static_Wake_Merge(void* self);
    // The communication thread's pass over the rings, while connected, unless a helper merges them.
    void Merge_Rings();
    // What a pass over the rings found, for the thread's rest and for its callers' pace.
    void Note_Merge(const CThread_Rings::sMerged& merged, uint32_t now);
    // The communication thread takes the merging back from a helper (joins it), if one runs: while the connection
    // is down or changes, only this thread hands ring records over, after the channels heard of the change.
    void Take_Back_Rings();
    // Packets were lost: the communication thread merges again, for HELPER_AFTER_LOSS at least.
    void Note_Loss();

    // The rings' sink: frames of the merger go into the packets under the status lock, which a window holds from
    // Window to Advance, so a reset never finds a packet the merger is writing. A window takes the records alone,
    // straight into the chunk they end up in.
    void Begin_Batch() override;
    void End_Batch() override;
    eStore Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                 bool data) override;
    // A stream's close: its chunk ends with it, and the packet that holds its end is marked. It is delivered once
    // that packet's window is confirmed (or what held it was discarded at a reset): until then a new connection may
    // need it again, from the parked packets, behind the stream's description.
    eStore Store_Last(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                      uint64_t* mark) override;
    bool Delivered(uint64_t mark) override { return m_qwDelivered.load(std::memory_order_acquire) >= mark; }
    // The close's packet waits among the parked ones, which follow the channels' descriptions to the new connection.
    bool Resent(uint64_t mark) override;
    uint8_t* Window(uint32_t channel, uint32_t need, uint32_t* room) override;
    void Advance(uint32_t used, uint32_t records) override;
    bool Bare_Records() const override { return true; }
    // Data records the sink answered it could never take: taken ones (a queued frame's, given up as the sink ends
    // offline) are left at the exit; a record too large for a ring was refused, and counted, by Store.
    void Lost(uint32_t records, bool taken) override;
    bool Offline() override { return !Is_Connected() || Held_For_Announcements(); }
    CSink_Clock* Clock() override { return &m_cClock; }
    bool Keeps_Pace() const override { return true; }
    bool Keeps_Pace_Now() override;
    // Whether a datagram was lost within the span (ms) before now.
    bool Lost_Within(uint32_t span, uint32_t now) const;
    // Places one record set into the ready packets; under the status lock, connected. Answers 0 or 4 (no buffer).
    // With mark, the set ends its chunk, and the packet that holds its end is marked (*mark gets the number).
    uint32_t Place(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                   uint64_t* mark = nullptr);
    // Under the ready-list lock: the packet the set placed with a mark ends in goes to the ready list.
    void Queue_Marked(CTPacket* packet, uint64_t* mark);
    // A packet confirmed, or given up with its window: a close it ends is delivered.
    void Note_Delivered(const CTPacket* packet);

    static void* Static_Comm_Routine(void* self);
    static void* Static_Chnl_Routine(void* self);
    uint32_t Comm_Routine();
    uint32_t Chnl_Routine();
    // Channel thread: the counters a refusal's answer switched off (their channel, slot and id), each switched on
    // again once it is due (0: it was; the wait before it grows should the server refuse it again).
    struct sRetake
    {
        const IK3C_Channel* channel;
        uint32_t slot;
        uint16_t id;
        uint32_t since;
        uint32_t wait;
        bool due;
    };
    // The enable records among a refusal's commands to the channel that had them.
    void Note_Switched_Off(uint32_t slot, const IK3C_Channel* channel, const uint8_t* data, uint32_t size);
    // Switches on the counters due; answers how long until the next is due (0xFFFFFFFF: none).
    uint32_t Retake_Due();

    // Takes in one datagram of the server's, if one can be read now (or readable says so); true when one was read.
    bool Receive_Answer(bool readable);
    CTPacket* Get_Delivered_Packet();
    // The oldest ready packet; with whole_only not one that callers are still filling (unless nearly full).
    CTPacket* Take_New_Data(bool whole_only);
    CTPacket* Create_Data_Wnd_Report();
    // The open window waits for more packets from the helper (see WINDOW_FILL).
    bool Helper_Filling();
    CTPacket* Consider_Ping();
    bool Process_Incoming_Packet(CTPacket* packet, uint32_t received);
    void Process_Acknowledgment(CTPacket* packet, const struct sK3_Answer& answer, bool* kept);
    void Process_Report(const struct sK3_Answer& answer);
    // Greets again. With keep (the server went silent) every packet the server has not confirmed is queued again,
    // from the start of its chunk, for the new connection. A refused window is given up, and so are the calls queued
    // behind it of the streams it refused (see Refuse_Window); everything else goes to the new connection as after a
    // silence. Any other refusal (a hello's or a ping's: the server forgot the program) discards what is queued.
    void Reset_Connetion(bool keep);
    // A drop while a window waits for its answer: the channels hear it, and the window request goes on.
    void Hold_Connection();
    void Set_Connected(uint32_t connected);
    // The channels hear of a connection change from this thread only while nobody else holds their lock (this
    // thread must never wait for a caller). Until they heard, the change waits (the latest one wins), and so do the
    // parked packets of a resumed connection and the rings' records: a new connection is held (announcing) from the
    // moment it is made until the channels described their streams to it.
    void Tell_Channels(const sK3C_Status& status);
    void Tell_Due_Status();
    void Signal_Connection();
    bool Is_Connected();
    bool Is_Ready_To_Exit();
    // Whether the sink holds packets its server has not confirmed (or that wait to go), or the rings hold records.
    bool Holds_Unconfirmed();
    // The exit time-out ended the sink with records it still held: counted among its losses, but for those of
    // chunks that ended in a window sent and never answered, which the server may have stored.
    void Count_Exit_Left();
    // Tells every record the sink took and could not deliver, by cause, on standard error and in its journal.
    void Report_Losses();
    void Send_Bye();
    // Chunks as packets go out for the first time: where the chunk that goes on past the last one began, the stream
    // each channel's chunks describe, and the streams whose calls the window holds.
    void Walk_Taken(CTPacket* packet);
    // The window is confirmed: its packets go back to the pool, but for those from the head of a chunk that goes
    // on past the window, which are kept until the chunk is confirmed whole (a new connection needs it whole).
    // Answers the packets it confirmed.
    uint32_t Confirm_Window();
    // The oldest packet of the window, confirmed by a report or not, off its list; null when none is left.
    CTPacket* Pop_Window_Packet();
    // Under the ready-list lock: the kept, held and unconfirmed packets go in front of the ready ones, the first
    // cut to the head of its chunk. Answers the cell of the last of them (null when there was none).
    tCell* Requeue_Unconfirmed();
    // Under the ready-list lock, after Requeue_Unconfirmed: the chunks that end in the packets up to `sent_last` go
    // back to the pool, and the ready list begins at the head of the first chunk that goes on past them.
    void Give_Up_Window(const tCell* sent_last);
    // Drops the packet's bytes from its first chunk up to the chunk head at `offset`.
    static void Cut_Front(CTPacket* packet, uint32_t offset);
    // The data records (calls) of a list of packets.
    struct sRecords
    {
        uint64_t sent_taken = 0;    // in chunks that end in the packets sent, of streams the server took
        uint64_t sent_other = 0;    // in chunks that end in the packets sent, of other streams
        uint64_t unsent = 0;        // in the other chunks
    };
    // What a refused window cost: its calls (as sRecords counts them), whether all of those were of one stream the
    // server had not taken, and the calls dropped behind it.
    struct sRefusal
    {
        sRecords window;
        bool alone = false;
        uint64_t dropped = 0;
        bool told_apart = false;    // not for want of memory
        uint32_t ended = 0;         // streams not taken whose close the queue held (a program making channels apace)
    };
    // The calls in `list`, which begins at a chunk's start where the confirmed windows end; with `sent_last`, those
    // of the chunks that end in the packets up to that cell count as sent: the server may have taken those chunks
    // whole. A description of another stream of a channel in the list begins one the server has taken nothing of.
    // With `cut`, the calls of the streams not taken that the packets up to `sent_last` hold are cut out of the
    // packets behind them, and, where there are such streams, the calls of those not taken that end in the list
    // (told_apart is false when there was no memory for it; nothing was cut then).
    // With `cut_held`, the calls of the streams held off (see Held_Off) are cut out too.
    sRefusal Walk_Calls(tList& list, const tCell* sent_last, bool cut, bool cut_held = false);
    // Under the ready-list lock, after Requeue_Unconfirmed: the server refused the window that ends at `sent_last`
    // for a record it could not keep, of a stream it had not taken (a stream without a place, memory or files) or
    // of one it had (past the stream's bounds). The window is given up (Give_Up_Window). The streams it had not
    // taken whose calls the window held are the ones it may have refused: their calls queued behind the window are
    // cut out of the packets (their descriptions and closes stay), so that they cost no other stream a refusal, and
    // so are those of the streams not taken that ended (see Walk_Calls); the other streams go on.
    sRefusal Refuse_Window(const tCell* sent_last);
    // Under the ready-list lock: puts the packet into the ready list behind `after` (null: at its front) and answers
    // its cell, or `after` when it could not be placed and went back to the pool.
    tCell* Queue_After(tCell* after, CTPacket* packet);
    // Moves every packet of `from` to the end of `to`, in order; one that can't be placed goes back to the pool.
    void Append_All(tList& from, tList& to);
    // Under the ready-list lock: the parked packets go back in front of the ready ones.
    void Unpark();
    // After the channels heard of the new connection: their descriptions, queued by now, go ahead of the parked
    // packets, which go ahead of anything queued later.
    void Resume_Parked();
    // Sent from another thread than the communication thread is refused while the channels announce themselves.
    bool Held_For_Announcements() const;
    // Makes `packet` the request that waits for an answer: next ID, client ID, seal, awaiting from now.
    CTPacket* Issue_Request(CTPacket* packet);
    uint32_t Next_Packet_ID();
    // An answer to the waiting request arrived: its round trip (unless the request went out more than once) sets the
    // answer wait; the silence toward a drop starts again.
    void Note_Answer();
    // The waiting request went unanswered for the answer wait: a miss counts toward a drop only per time-out of
    // silence, and the wait doubles up to the time-out.
    void Note_Miss(uint32_t now);
    void Grow_Window();
    void Drop(CTPacket* packet);

    // Pulls a buffer and makes it an empty data packet.
    CTPacket* Pull_Data_Packet();
    void Append_Ready(CTPacket* packet);
    // Wakes the communication thread when it sleeps; called when a packet is queued and when the sink closes.
    void Wake_Comm();
    // Sleeps until a datagram can be read (when listen), a packet is queued, the sink closes or ms milliseconds
    // passed; answers whether a datagram can be read.
    bool Sleep_Comm(uint32_t ms, bool listen);
    // How long the communication thread may sleep before its next deadline: an answer, a window, a ping.
    uint32_t Next_Deadline();
    void Clear_Fill_State();

    std::atomic<uint32_t> m_uRefused_Memory{0};
    std::atomic<uint32_t> m_uRefused_Offline{0};
    std::atomic<uint32_t> m_uRefused_Status{0};
    CUDP_Socket* m_pSocket = nullptr;
    std::atomic<uint16_t> m_uClient_ID{K3Net::NO_CLIENT};
    CBuffers_Pool* m_pPool = nullptr;
    tList m_cSent{128};
    // Packets of the open window that a report confirmed: the server holds them only until the window is whole.
    tList m_cHeld{128};
    // Confirmed packets from the head of the chunk that goes on past the last confirmed window.
    tList m_cKept{128};
    // What a drop for silence kept (unconfirmed and unsent packets): it waits until the channels described their
    // streams again, since the server that answers the next hello may be a new one that knows none of them.
    tList m_cParked{128};
    std::atomic<uint32_t> m_uAnnouncing{0}; // a new connection waits for the channels to hear of it
    sK3C_Status m_sStatus_Due{0, 0};        // communication thread: the change the channels still have to hear
    bool m_bStatus_Due = false;
    pthread_t m_hComm_Self{};               // the communication thread, as it sees itself
    CChunk_Walk m_cTaken;               // the chunks of the packets sent so far, the last one maybe open
    CTPacket* m_pOpen_Packet = nullptr; // the packet with the open chunk's head, while it goes on
    uint32_t m_uOpen_Offset = 0;
    bool m_bOpen_Kept = false;          // that packet is in m_cKept
    uint32_t m_uKept_Offset = 0;        // where the kept chunk's head is in the first kept packet
    std::atomic<uint32_t> m_uDiscarded{0}; // records discarded by a reset that the server never stored
    std::atomic<uint32_t> m_uMaybe_Stored{0}; // records sent, never confirmed, that the server may have stored
    std::atomic<uint32_t> m_uExit_Left{0}; // records still held at the exit time-out
    // The rings' abandoned records when the close began (none began yet: the largest count).
    std::atomic<uint64_t> m_qwAbandoned_Running{UINT64_MAX};
    // The sink's clock: progress is what the server confirmed in a window, never a mere answer (see CSink_Clock).
    CSink_Clock m_cClock;
    tCell* m_pResend_Cursor = nullptr;
    uint32_t m_uWindow_Given = 0;
    std::atomic<uint32_t> m_uWindow_Length{1};
    uint32_t m_uWindow_Max = 1;
    uint32_t m_uWindow_Start = 0;
    uint32_t m_uWindow_First = K3Net::NO_ID;
    uint32_t m_uWindow_Last = K3Net::NO_ID;
    uint32_t m_uResend_Mode = 0;
    uint32_t m_uWindow_Reported = 0; // the current window needed a report
    // The streams as the server knows them, each named by its description (see CChunk_Walk), a channel's as its
    // chunks that ended so far describe it and as they did when the last window was confirmed. A server refuses any
    // window with a call of a stream it refused (the description alone it takes, whether it took the stream or
    // not), so a stream is taken once a window holding calls of it is confirmed: the streams taken since the
    // connection began (a bit per channel, and the stream; a refusal leaves them taken), and those whose calls the
    // current window holds.
    uint64_t m_pWalked_Stream[K3_CHANNELS_MAX] = {};
    uint64_t m_pConfirmed_Stream[K3_CHANNELS_MAX] = {};
    uint64_t m_pTaken_Stream[K3_CHANNELS_MAX] = {};
    uint64_t m_pWindow_Stream[K3_CHANNELS_MAX] = {};
    uint32_t m_uAdmitted = 0;
    uint32_t m_uWindow_Logged = 0;
    uint32_t m_uWindow_Closed = 0;      // channels whose stream closed in the current window
    // Of the chunk being walked: the stream it describes last, the stream of its last call, and whether it ends its
    // stream (a close is the last record of its chunk).
    bool m_bChunk_Described = false;
    uint64_t m_qwChunk_Described = 0;
    bool m_bChunk_Logged = false;
    uint64_t m_qwChunk_Logged = 0;
    bool m_bChunk_Closes = false;
    uint32_t m_uFailures = 0;
    std::atomic<uint32_t> m_uAwaiting{0}; // read by the rings' merger too (End_Batch)
    std::atomic<uint32_t> m_uAnswer_Wait{ANSWER_TIMEOUT}; // ms
    uint32_t m_uSilent_Since = 0;             // tick of the last answer, or of the last miss counted
    uint32_t m_uAnswered_At = 0;              // tick of the last answer
    uint64_t m_qwAsked_Us = 0;                // when the waiting request first went out
    bool m_bAsked_Again = false;
    int64_t m_iRtt_Us = 0;                    // smoothed round trip, 0 before the first
    int64_t m_iRtt_Var_Us = 0;
    tList m_cReady{128};
    CLock m_cReady_Lock;
    tList m_cIncoming{128};
    CLock m_cIncoming_Lock;
    uint32_t m_uPacket_ID = 0;
    uint32_t m_uLast_Send = 0;
    uint32_t m_uExit_Timeout = 5000;
    CTPacket* m_pWaiting = nullptr;
    CTPClient_Hello m_cHello;
    CTPData_Window m_cData_Window;
    CTPClient_Ping m_cPing;
    CTPClient_Bye m_cBye;
    uint32_t m_uSwap = 0;
    CMEvent m_cConnection_Event;
    uint32_t m_uConnection_Signal = 1;
    uint32_t m_uSignal_Due = 0; // the greeting was answered; the event follows once the sink is connected
    CMEvent m_cComm_Exit;
    int m_iWake = -1;                      // eventfd that wakes the communication thread
    std::atomic<uint32_t> m_uComm_Sleeping{0};
    std::atomic<uint32_t> m_uQueued{0};    // a packet was queued since the thread last looked
    std::atomic<uint64_t> m_qwWakes{0};    // system calls that woke the thread
    uint32_t m_uComm_Created = 0;
    pthread_t m_hComm{};
    CMEvent m_cChnl_Event;
    std::vector<sRetake> m_cRetakes;
    uint32_t m_uChnl_Created = 0;
    pthread_t m_hChnl{};
    uint32_t m_uLoopback = 0;
    uint8_t* m_pFill_Head = nullptr;
    CTPacket* m_pFill_Packet = nullptr;
    uint32_t m_uFill_Size = 0;
    uint32_t m_uFill_Channel = NO_CHANNEL;

    uint32_t m_uPacket_Size = 1472;
    uint32_t m_uMemory_Limit = 0;
    CTPacket* m_pReceive = nullptr;
    CTPData m_cComm_View;
    uint32_t m_uClosed = 0;

    CThread_Rings* m_pRings = nullptr;
    // The packets that end a stream's close (see Store_Last), under the ready-list lock, with their marks (rising),
    // and the highest mark delivered.
    std::vector<std::pair<const CTPacket*, uint64_t>> m_cMarked;
    uint64_t m_qwMarks = 0;
    std::atomic<uint64_t> m_qwDelivered{0};
    std::atomic<uint32_t> m_uMarked{0}; // the count of m_cMarked, read without the lock
    // The merger's window: the packet it writes whole frames of one channel into, off the ready list meanwhile.
    CTPacket* m_pWindow_Packet = nullptr;
    uint32_t m_uWindow_Channel = NO_CHANNEL;
    bool m_bWindow_Grows = false; // its records lengthen the chunk that ends the packet
    bool m_bBatch_Queued = false;
    // Under the status lock: whether a frame of the channel goes nowhere, being of a stream begun while new streams
    // were held off; its data records are counted as discarded. A stream is told from another one of its channel by
    // its description, as the server tells them apart: described anew (on a new connection, behind the earlier
    // streams of its channel that went unfinished), it stays what it was.
    bool Held_Off(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, bool data);
    // On the communication thread: once new streams are no longer held off, the channels whose streams were are told
    // to describe them anew (as on a new connection, but for the connection's own), so that they go out, their call
    // sites named again, from their next records on.
    void Describe_Held_Off();
    // Under the status lock: the channel's entry for the stream of that name, made (as the new stream begins) when
    // there is none.
    struct sStored_Stream;
    sStored_Stream& Stored_Stream(uint32_t channel, uint64_t name, bool* made);
    std::atomic<uint32_t> m_uHeld_Off_Until{0}; // tick; 0: new streams go out
    uint32_t m_uNew_Refused_At = 0;             // tick of the last refusal of a window with new streams' calls
    uint32_t m_uHeld_Off_Described = 0;         // the hold-off after which the held streams were described anew
    uint32_t m_uHeld_Off = 0;                   // channels whose current stream goes nowhere
    // The streams each channel's frames were of lately, by name, and whether each goes nowhere.
    struct sStored_Stream
    {
        uint64_t qwName;
        bool bHeld_Off;
        uint32_t uDescribed_At; // tick of its first description
    };
    static constexpr uint32_t STORED_STREAMS = 8;
    sStored_Stream m_pStored[K3_CHANNELS_MAX][STORED_STREAMS] = {};
    uint32_t m_pStored_Next[K3_CHANNELS_MAX] = {};
    uint64_t m_pStored_Current[K3_CHANNELS_MAX] = {}; // the stream each channel's frames are of now
    bool Is_Held_Off(uint32_t channel, uint64_t name) const;
    // Under the status lock, as new streams are held off: so are the streams begun lately that the server has not
    // taken.
    void Hold_Off_Young(uint32_t now);
    uint32_t m_uMerged_At = 0;   // tick of the last pass over the rings
    bool m_bMerge_Held = false;  // it left records behind a call in flight
    bool m_bMerge_Blocked = false; // it found no buffer for the rings' records
    // Set by the communication thread as it rests: the rings' records wait for buffers that only the answers of a
    // server silent for longer than an answer takes would free.
    std::atomic<uint32_t> m_uPace_Futile{0};
    // The communication thread's pace of merging: since when, and the records it handed over meanwhile.
    uint32_t m_uPace_Since = 0;
    uint64_t m_qwPace_Records = 0;
    std::atomic<uint32_t> m_uHelper_Pace{HELPER_PACE};
    std::atomic<uint32_t> m_uHelper_Quiet{HELPER_QUIET};
    bool m_bExiting = false;     // the communication thread delivers what is left: it starts no helper
    // When a datagram was last lost (the tick, with bit 32 set once one was), for this thread and the callers.
    std::atomic<uint64_t> m_qwLoss_Mark{0};
};

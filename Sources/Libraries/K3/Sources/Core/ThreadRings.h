// Per-thread record rings of one sink. Each calling thread encodes its trace records into a ring that only it
// writes and only the sink's merger reads, so a trace call takes no lock and makes no system call. The merger
// drains every ring, takes the records in time order as far as it can see them, numbers each channel's data
// records, puts each call site's description in front of its first record and hands the frames to the sink.
#pragma once

#include "K3Client.h"
#include "SinkClock.h"

#include "Shared/Lock.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CThread_Rings
{
public:
    // What the merger hands its frames to; implemented by the sink.
    class ISink
    {
    public:
        enum eStore : uint32_t
        {
            eStored = 0,  // the frame is the sink's now
            eNo_Room = 1, // not now: the merger keeps the record and tries again later
            eLost = 2     // never (the sink failed or closed): the record is dropped
        };
        // Around every batch of Store and Window calls, on the merging thread; a window given out during a batch
        // is the merger's until End_Batch.
        virtual void Begin_Batch() = 0;
        virtual void End_Batch() = 0;
        // One frame: the sink frame header followed by the pieces. data tells a channel's data record (with its
        // description) from the channel's other frames.
        virtual eStore Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                             bool data) = 0;
        // The merger's direct path, within a batch: a block of at least need bytes in the sink's own buffer where
        // the merger writes whole data frames of the channel itself, so a record is copied once on its way from
        // the ring. *room gets the size of the block. Null when the sink takes the channel's frames only through
        // Store now (it has no room, or its rules for the channel need each frame); Store then tells why.
        virtual uint8_t* Window(uint32_t channel, uint32_t need, uint32_t* room) = 0;
        // The bytes the merger wrote into the last window, from its start, and the data records among them (one a
        // frame); the window ends here.
        virtual void Advance(uint32_t used, uint32_t records) = 0;
        // The sink's windows take the records alone, back to back, without a frame header each: the sink keeps
        // one head of its own over a run of a channel's records (the network sink's chunk), and need, room and
        // used count the records only. Asked once, when the rings are made.
        virtual bool Bare_Records() const { return false; }
        // A thread that logs faster than the sink writes is slowed to its pace rather than refused (Keep_Pace), where
        // the sink keeps its callers' pace (asked once, when the rings are made) and does so now (asked by a call
        // past its pace): not while it is offline, nor while the network sink's path loses packets, where callers
        // waiting beside its one thread slowed its delivery.
        virtual bool Keeps_Pace() const { return false; }
        virtual bool Keeps_Pace_Now() { return !Offline(); }
        // A stream's last frame (its close, or nothing): stored as Store stores a frame of the channel's own, with the
        // stream's bytes ending there, and *mark set to what Delivered is asked with (count 0: everything stored so
        // far). A sink that takes a stored frame for delivered keeps the default.
        virtual eStore Store_Last(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                                  uint64_t* mark)
        {
            *mark = 0;
            return count ? Store(channel, chunks, count, total, false) : eStored;
        }
        // Whether what was stored up to the mark is delivered (its destination confirmed it, or the sink gave it
        // up): until then a new connection may get the close again from what the sink keeps for it, and the
        // stream is described to it first (see Restart_Streams).
        virtual bool Delivered(uint64_t mark)
        {
            (void)mark;
            return true;
        }
        // Whether what was stored up to the mark is among what the sink sends again to a new connection behind the
        // streams' descriptions (a sink that goes on where it was, or keeps nothing, never does).
        virtual bool Resent(uint64_t mark)
        {
            (void)mark;
            return false;
        }
        // Data records the sink answered eLost (it failed or closed), for its counts: taken, when their calls were
        // answered TRUE (a ring's records), else refused now (a record too large for a ring). Store counts none.
        virtual void Lost(uint32_t records, bool taken)
        {
            (void)records;
            (void)taken;
        }
        // The sink has no connection to hand records to now: it refuses other frames and keeps data waiting (no
        // room) until the connection is back, which only a drain that ends the channel or the sink waits for.
        virtual bool Offline() { return false; }
        // The sink's clock (see CSink_Clock), kept by the sink from what its destination confirms; null for a sink
        // that keeps none: the rings keep one, and what the sink takes counts as confirmed. Asked once, when the
        // rings are made.
        virtual CSink_Clock* Clock() { return nullptr; }

    protected:
        ~ISink() = default;
    };

    // Head of an entry in a ring; the data record follows, then padding to 8 bytes. The frame header sits right
    // in front of the record, so a record that goes out alone leaves the ring as one block. Ring records are trace
    // data records: their id at offset 4, their sequence number at 12, their time at 16.
    struct sEntry
    {
        const uint8_t* pDesc; // the description record that must precede the first record of the call site (its
                              // size is in its own header)
        uint32_t uStream;     // the record's stream (see Open_Stream)
        uint32_t uFrame;      // K3_Frame_Header(record size + 4, slot); 0 marks the rest of the ring as unused,
                              // 1 that the ring goes on at pDesc, uStream + 1 bytes long (its reserve)
    };
    static_assert(sizeof(sEntry) == 16, "entry head layout");

    // A thread's ring. Its lines are laid out by who writes them, so the producer and the merger never write the
    // same line on the record path.
    struct sRing
    {
        // The producer's own line: what a call reads and writes besides the ring.
        alignas(64) uint64_t qwTail_Local = 0;
        uint64_t qwHead_Cache = 0;
        uint8_t* pProducer_Data = nullptr;
        uint8_t* pProducer_Reserve = nullptr; // the larger ring it moves to when this one fills; null once moved
        uint32_t uProducer_Mask = 0;
        uint32_t uProducer_Room = 0; // bytes it may fill: the ring less the gap it leaves the merger
        // Bytes it fills at its own pace; past them a ring with nowhere to move on keeps the merger's (Keep_Pace).
        uint32_t uProducer_Pace = 0;
        // Whether a merger reads the ring: a discarding ring has none, so its calls need not be ordered.
        bool bOrdered = true;
        // The producer's waits, past the line of the common call: the time its waits (for the pace, or a refused
        // call's pause) spent in a row without the merger taking anything, since its place was at qwIdle_Head, and
        // the refusals since that reached a stall (see STALL_US).
        uint64_t qwIdle_Head = 0;
        uint32_t uIdle_Us = 0;
        uint32_t uStalled_Refusals = 0;
        // Published by the producer: the end of what it committed and the call in flight (0 none, 1 begun with its
        // time not read yet, else its time + 2). One line, so a call makes one line its own, and the merger reads one.
        alignas(64) std::atomic<uint64_t> qwTail{0};
        std::atomic<uint64_t> qwInflight{0};
        std::atomic<uint32_t> uInflight_Stream{0}; // whose clock the time in flight is of
        // Counted by the producer on refused and dropped calls only; the merger adds them up once a pass.
        alignas(64) std::atomic<uint32_t> uRefused{0};
        std::atomic<uint32_t> pDropped[K3_CHANNELS_MAX] = {};
        // Published by the merger. Alone on its line: a producer whose ring is full reads it on every call, and must
        // not take the merger's own fields away from it each time.
        alignas(64) std::atomic<uint64_t> qwHead{0};
        // The merger's own.
        alignas(64) uint64_t qwHead_Local = 0;
        uint64_t qwTail_Seen = 0;
        uint64_t qwInflight_Seen = 0; // the in-flight mark as the current pass first read it
        uint64_t qwInflight_Last = 0; // and as the last pass that read the marks left it
        bool bCommitted = false;      // the tail moved since the last pass read it
        uint8_t* pData = nullptr;
        uint32_t uMask = 0;
        // A call that stays in flight (its thread stopped inside it) is waited for no longer than a while: its
        // in-flight mark as last seen and since when (ms), the mark given up on, and up to where the ring may
        // then hold a record older than what the merger handed over meanwhile.
        uint64_t qwStall = 0;
        uint32_t uStall_Since = 0;
        bool bLate_Closing = false;
        uint64_t qwGiven_Up = 0;
        uint64_t qwLate_Until = 0;
        // The ring's life: set when it is made, and by whichever of its thread and its sink lets it go.
        std::atomic<uint32_t> uRefs{2};
        std::atomic<uint32_t> bOrphan{0};
        std::atomic<uint32_t> bOwner_Gone{0}; // the sink let go of it: the thread drops it too
        // The mapping that holds the ring and its reserve, freed with the ring.
        uint8_t* pMapping = nullptr;
        uint64_t qwMapping_Bytes = 0;
    };

    // A place reserved in the calling thread's ring: fill `record` (record_size bytes), then Commit.
    struct sSlot
    {
        sRing* pRing = nullptr;
        sEntry* pEntry = nullptr;
        uint8_t* pRecord = nullptr;
    };

    // ring_bytes per thread (a power of two is chosen at or above it). A thread that fills its ring while the merger
    // is behind moves on, once, to a ring of reserve_bytes instead of being refused (none when reserve_bytes is not
    // larger); a thread that never gets that far touches none of its reserve. With discard set the sink keeps
    // nothing (the null sink): records are encoded into a scratch ring and forgotten.
    CThread_Rings(ISink* sink, uint32_t ring_bytes, uint32_t reserve_bytes, bool discard);
    ~CThread_Rings();

    // Starts the merging thread, the rings' owner (see Drain); FALSE when it cannot be started.
    bool Start();

    // Instead of a merging thread of their own, the rings may be drained by a thread of the sink, which calls
    // Merge when it is woken or its rest ends. wake is then what a producer calls, instead of waking the merger,
    // when its ring fills past a quarter while that thread said it sleeps (Sleeping). Set before any call.
    typedef void (*tWake)(void* context);
    void Set_Waker(tWake wake, void* context) { m_cRest.Set_Waker(wake, context); }
    // What one pass of the sink's thread found: the records it handed over, whether the sink was full, whether
    // records wait for a call in flight, and whether the merger's lock was busy (no pass was made).
    struct sMerged
    {
        uint32_t uHanded;
        bool bBlocked;
        bool bHeld;
        bool bBusy;
    };
    // One pass over the rings on the calling thread; never waits for the merger's lock (a drain holds it).
    sMerged Merge();
    // The sink's thread says it rests (or works again); a producer that finds it resting calls the waker.
    void Sleeping(bool sleeping) { m_cRest.Sink_Thread_Rests(sleeping); }
    // While records come faster than the sink's thread can both merge and deliver them, it may lend the merging to
    // a merger thread (a helper), so the two run side by side; an idle sink keeps no thread beyond its own. The
    // helper ends by itself once a span of HELPER_SPAN_MS hands over fewer than quiet_per_ms records a millisecond
    // (never with 0): Helper_Ended then tells so, and the helper has woken the sink's thread. The sink's thread
    // (the helper's owner) joins it with Stop, which also ends it at once, and drains the rings again; it calls
    // neither Merge nor Sleeping meanwhile, and producers wake the helper instead. A helper leaves what the rings
    // hold to its owner.
    static constexpr uint32_t HELPER_SPAN_MS = 100;
    bool Start_Helper(uint32_t quiet_per_ms);
    bool Helper_Ended() const { return m_cHelper.Ended(); }
    // Whether a merger thread (or a helper not joined yet) runs; for its owner.
    bool Running() const { return m_cMerger.Running(); }
    // The sink made room (its server answered): a helper that found it full goes on at once, rather than look again
    // and again while the room depends on a round trip. No progress for the sink's clock: only what the server
    // confirms is.
    void Room_Made();
    // Lets the merger hand over everything committed so far and stops it (within seconds); the rings stay usable
    // through Put_Direct and Drain, which the exiting thread then calls. A helper stops without that last drain.
    void Stop();

    // A slot's channel is a stream of the sink's: opened when the channel registers (the client's slot table gives
    // it the slot), ended when it unregisters. Its number is its slot plus 32 times its place in the stream table
    // (CStream_Table), so the low bits of a number give its slot. What a closed channel's records still need (its
    // descriptions, clock, counts and close) is the stream's, kept apart from the slots until its close went, and what
    // describes it until the close was delivered: the slot itself is free for a new channel the moment the channel
    // ends. A stream opened while an earlier one of its slot has not sent its close goes behind it: its frames go into
    // the owner's queue behind that close, and its records behind that close in the merge. Answers the number
    // (NO_STREAM without memory for it).
    static constexpr uint32_t NO_STREAM = UINT32_MAX;
    uint32_t Open_Stream(uint32_t slot);
    // Before a thread makes a channel, holding no lock: while the owner's queue holds more frames than it sends in a
    // pass or two (threads make and end channels faster than the sink's thread sends their descriptions and closes),
    // the thread waits for the owner to send most of them. Threads that make channels flat out would otherwise take
    // the processor from the sink's thread, and the logging threads' rings would fill behind it. Nobody waits while
    // the owner's last pass found its sink offline or full, nor for an owner of its own thread.
    void Pace_New_Stream();
    // Channels whose records pass through the rings. dropped counts the channel's calls that never reached a ring;
    // with the records handed over it gives the sequence numbers, so every dropped call leaves a gap.
    // timer is the channel's clock (with its context), by which the merger knows which records are safe to hand
    // over; null for the default clock. frequency is its ticks per second (0: the default clock's): the merger
    // hands over records no newer than 10 us before its reading of the clock, the grace in which a call that
    // began before the reading shows itself in flight. The slot's live stream becomes ringed (opened first when
    // the slot has none); answers its number, which the channel's records carry (Reserve, Timed_Call).
    typedef uint64_t (*tTimer)(void* context);
    uint32_t Attach(uint32_t slot, std::atomic<uint32_t>* dropped, tTimer timer, void* context,
                    uint64_t frequency = 0);
    // What a closed channel's records still point at after the channel ends (its descriptions): kept by the rings
    // until its stream is freed.
    class IKept
    {
    public:
        virtual ~IKept() = default;
    };
    // A channel's close, on the channel's thread, under its lock: its stream is marked closed after its records up
    // to its last call (its clock as read now; a channel without rings has none), its closing frame (its pending
    // frames and the close record) is handed to the owner, and the call returns without waiting for anything. The
    // owner sends the frame behind those records. describe is the channel's stream description (info, zone,
    // threads, modules, counters), stops its threads' stops: the owner describes the stream anew with them when a
    // new connection (or file) comes before the close was delivered (Restart_Streams). A frame that opens with an
    // info record (the stream was to be described anew) is sent as such a description and the close.
    void Close_Channel(uint32_t slot, const sK3C_Data_Chunk* frame, uint32_t count,
                       const sK3C_Data_Chunk* describe, uint32_t describe_count, const sK3C_Data_Chunk* stops,
                       uint32_t stops_count);
    // The slot's channel ends (its object goes, or it unregisters): its stream, closed now if it was not (its records
    // still go first), keeps kept until the owner freed it. Never waits; nothing when the slot has no live stream.
    void Detach(uint32_t slot, std::unique_ptr<IKept> kept = nullptr);
    // A new connection (the reset count given) is about to reach the channels: the closed streams whose close did not
    // go, or went and is sent again behind the descriptions (see ISink::Resent), describe themselves to it, the
    // first of each slot now, on the thread that tells the channels, and close behind their records; what came
    // after them in the slot follows them, a live channel's description (it describes itself again when told)
    // among it.
    void Restart_Streams(uint32_t resets);
    // Some stream's close has not gone yet: a file sink's roll waits for it, so the close lands in the file its
    // stream is in.
    bool Closes_Pending();
    // The slot's live stream waits behind an earlier one: its receiver does not know it yet, and what it sends to the
    // slot is for the stream before it.
    bool Live_Behind(uint32_t slot);
    // Whether a frame of the slot goes through the rings (Put_Direct), read without the merger's lock: the slot's
    // channel has records in the rings, or its stream waits behind an earlier one. Other frames need no place
    // behind what the rings hold.
    bool Routes_Frames(uint32_t slot) const
    {
        return slot < K3_CHANNELS_MAX && ((m_uRoutes.load(std::memory_order_acquire) >> slot) & 1u);
    }

    // The producer side, called by the thread that logs, with the stream number Attach gave its channel. Reserve
    // answers false when the thread's ring has no room (the call is refused and counted) or when no ring could be
    // made for the thread. The common call (the ring the thread used last, within its pace, without wrapping) is
    // taken here, in the caller's code; the rest out of line, where a call past the ring's pace may wait for the
    // merger first (Keep_Pace).
    bool Reserve(uint32_t stream, uint32_t record_size, sSlot& slot)
    {
        const sHint& hint = t_sHint;
        sRing* ring = hint.pRing;
        const uint32_t need = sizeof(sEntry) + ((record_size + 7u) & ~7u);
        if (hint.qwUid != m_qwUid || record_size - MIN_RECORD > m_uRecord_Max - MIN_RECORD)
        {
            return Reserve_Other(stream, record_size, slot);
        }
        const uint64_t tail = ring->qwTail_Local;
        const uint32_t offset = static_cast<uint32_t>(tail & ring->uProducer_Mask);
        if (uint64_t(ring->uProducer_Mask) + 1 - offset < need ||
            (ring->bOrdered && tail + need - ring->qwHead_Cache > ring->uProducer_Pace))
        {
            return Reserve_Other(stream, record_size, slot);
        }
        sEntry* entry = reinterpret_cast<sEntry*>(ring->pProducer_Data + offset);
        entry->uStream = stream;
        entry->uFrame = K3_Frame_Header(record_size + 4u, Slot_Of(stream));
        if (ring->bOrdered)
        {
            Prefetch_Ahead(ring, tail);
        }
        slot.pRing = ring;
        slot.pEntry = entry;
        slot.pRecord = reinterpret_cast<uint8_t*>(entry) + sizeof(sEntry);
        return true;
    }
    // Marks the call in flight before its time is read, then with its time, so the merger holds back newer records
    // until this one is in the ring. The record's time goes at its offset 16 before Commit.
    static void Begin_Call(sRing* ring)
    {
        // A plain store, without a fence: it may still wait in the processor's store buffer while the time is read,
        // which it leaves within far less than the grace by which the merger's bound trails its clock (see
        // Attach), so a merger that sees no call in flight knows that the next call of this thread reads a time
        // within its bound only once this mark shows. A discarding ring has no merger to tell.
        if (ring->bOrdered)
        {
            ring->qwInflight.store(1, std::memory_order_release);
        }
    }
    static void Timed_Call(sRing* ring, uint64_t time, uint32_t stream)
    {
        if (ring->bOrdered)
        {
            ring->uInflight_Stream.store(stream, std::memory_order_relaxed);
            ring->qwInflight.store(time + 2, std::memory_order_release);
        }
    }
    // A call that went through Put_Direct instead of a ring is no longer in flight.
    static void End_Call(sRing* ring) { ring->qwInflight.store(0, std::memory_order_release); }
    // Called, when a test sets it, by every ring call in its middle (its time read, its record not yet committed):
    // the test stops a caller there as a thread that lost its processor stops.
    static std::atomic<void (*)()> s_pIn_Call;
    void Commit(sSlot& slot, const uint8_t* desc)
    {
        if (void (*in_call)() = s_pIn_Call.load(std::memory_order_relaxed))
        {
            in_call();
        }
        sRing* ring = slot.pRing;
        sEntry* entry = slot.pEntry;
        entry->pDesc = desc;
        if (!ring->bOrdered)
        {
            return;
        }
        const uint32_t record = K3_Frame_Size(entry->uFrame) - 4u;
        const uint64_t tail = ring->qwTail_Local + sizeof(sEntry) + ((record + 7u) & ~7u);
        ring->qwTail_Local = tail;
        ring->qwTail.store(tail, std::memory_order_release);
        ring->qwInflight.store(0, std::memory_order_release);
        // Only a ring past a quarter wakes a sleeping merger: until the tail passes a quarter beyond the merger's
        // place as the producer last saw it, it cannot be past a quarter beyond the real one, and the call reads
        // neither who rests nor the merger's place (a program that logs now and then finds them in no cache). The
        // merger rests no longer than a ring at the pace it last saw takes to fill an eighth, so only a stream that
        // quickens several times over within a rest finds it asleep here: that one call wakes it.
        if (tail - ring->qwHead_Cache > (uint64_t(ring->uProducer_Mask) + 1) / 4 &&
            m_cRest.Anyone_Rests(std::memory_order_relaxed))
        {
            Wake_If_Sleeping(ring, tail);
        }
    }
    void Cancel(sSlot& slot);
    sRing* Thread_Ring();
    // The thread lets go of its rings (it ends, or gives up those of sinks that are gone): Reserve must not take
    // the ring it used last any more.
    static void Forget_Hint() { t_sHint = sHint{}; }
    // A call of the calling thread on the slot's channel that never reached a ring (filtered or refused): counted in
    // the thread's own ring, so dropping calls shares nothing between threads. False when the thread has no ring.
    bool Count_Drop(uint32_t slot);
    // The slot a stream number is of.
    static constexpr uint32_t Slot_Of(uint32_t stream) { return stream % K3_CHANNELS_MAX; }
    // The largest record a ring takes; larger ones go through Put_Direct.
    uint32_t Record_Max() const { return m_uRecord_Max; }
    // How a refused call pauses: it waits until the merger has made room for the call (that ends at end) and an
    // eighth of the ring more, or at most nanoseconds, awake and with no system call (unless the merger rests and
    // must be woken), unless a test put a stand-in here to count the pauses. The call is refused all the same; the
    // next one finds the room.
    typedef void (*tPause)(CThread_Rings& rings, sRing& ring, uint64_t end, long nanoseconds);
    static std::atomic<tPause> s_pPause;
    // The default pause.
    static void Wait_For_Room(CThread_Rings& rings, sRing& ring, uint64_t end, long nanoseconds);
    // How long the merger rests while the rings are quiet (and at most, whatever their pace): a record that fills
    // no ring past a quarter goes out within it. Tests may shorten or lengthen it.
    static constexpr uint32_t REST_WAIT_US = 10000;
    void Set_Rest(uint32_t rest_us) { m_cMerger.Set_Rest(rest_us); }
    // Whether the merger (or the sink's thread that drains the rings) rests where a ring past a quarter wakes it.
    bool Resting() const { return m_cRest.Anyone_Rests(std::memory_order_acquire); }

    // A record too large for a ring, or a frame of another kind (stream description, a thread's record) of the slot's
    // channel: it lands behind every record committed before it. A ringed channel's own frame is queued for the
    // rings' owner, which alone drains, where one runs for this thread. A stream's description is stored at once,
    // unless its stream is behind another (then it is queued behind that one's close, as are all its frames).
    // Otherwise (a record too large for a ring, no owner) the rings are drained here first, waiting for no sink. A
    // data record (is_data) gets its sequence number and, when due, its description. Answers a client result code.
    uint32_t Put_Direct(uint32_t slot, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                        bool is_data, const uint8_t* desc, uint32_t desc_size);
    // The client's exit: hands over everything committed so far and every queued frame (the closes among them),
    // waiting for the sink as its clock says: true once all of it went, false when it was given up. While an owner
    // drains the rings (the merger thread, or the sink's thread named by Own) and this is another thread, the owner
    // does it within its own passes and alone gives up and drops, and this thread waits for its answer holding no
    // lock: the thread that makes room (the network sink's, which receives the acknowledgements) then never waits
    // behind it. Without an owner, or on the owner's own thread (a crash flush on the thread that crashed, a close
    // from within it), this thread drains. Rings whose sink keeps no clock count this as their sink's exit. An owner
    // that has not answered by the exit's bound (CSink_Clock::Exit_Bound) cannot: this thread stops waiting, touches
    // nothing the owner uses, and leaves it what it holds (false; Owner_Left from then on).
    bool Drain();
    // The exit stopped waiting for an owner that never answered (see Drain): it still runs, and uses the rings.
    bool Owner_Left() const { return m_bOwner_Left.load(std::memory_order_acquire); }
    // The sink's thread that drains the rings through Merge answers the drains of other threads from now on (it may
    // not run yet), until it calls Disown, which sends the threads still waiting to drain on their own. The merger
    // thread (not a helper) is the owner from its start to its end by itself.
    void Own(pthread_t thread);
    void Disown();
    // For the sink's thread that owns the rings, on each of its rounds: a drain waits for it, and the next step of it
    // (one pass, which never waits for the sink, and answers once everything due went or the sink's verdict gives
    // it up). Busy: the merger's lock was held, no pass was made.
    bool Drain_Asked() const { return m_cAsks.uPending.load(std::memory_order_acquire) != 0; }
    // Frames wait in the owner's queue (a close among them): its next pass sends them.
    bool Has_Queued() const { return m_uQueued_Count.load(std::memory_order_acquire) != 0; }
    // How many, and whether the owner's last pass found the sink offline or full (for tests and diagnostics).
    uint32_t Queued_Frames() const { return m_uQueued_Count.load(std::memory_order_acquire); }
    bool Queue_Held() const { return m_bQueue_Held.load(std::memory_order_acquire); }
    sMerged Answer_Drain();
    // Called, when a test sets it, on the thread that gives up what a drain's verdict gives up, once it did.
    static std::atomic<void (*)()> s_pGive_Up;
    // Called, when a test sets it, by the merger thread as it is about to rest where a producer or an ask wakes it:
    // the test asks a drain there, before the rest begins.
    static std::atomic<void (*)()> s_pBefore_Rest;
    // How often a thread that waits for the owner's answer wakes the owner again; a test lengthens it, so that only the
    // first wake-up of an ask can end the owner's rest.
    static constexpr uint32_t ASK_LOOK_MS = 10;
    void Set_Ask_Look(uint32_t ms) { m_cAsks.uLook_Ms.store(ms, std::memory_order_relaxed); }
    // How long a drain waits for a call in flight before the records behind it go as they are, and, for rings that
    // keep the sink's clock themselves, the clock's exit time-out (DRAIN_WAIT_MS unless set): the network sink sets
    // its exit time-out.
    static constexpr uint32_t DRAIN_WAIT_MS = 2000;
    void Set_Drain_Wait(uint32_t waitMs)
    {
        m_uDrain_Wait = waitMs;
        m_cOwn_Clock.Set_Exit_Timeout(waitMs);
    }
    // The sink's clock: the exit's wait asks it for the verdict (see CSink_Clock::Verdict).
    CSink_Clock& Clock() const { return *m_pSink_Clock; }
    CSink_Clock::eVerdict Verdict() { return m_pSink_Clock->Verdict(true); }
    // How many times a wait asked the sink's clock for its verdict, for diagnostics and tests.
    uint32_t Verdicts_Asked() const { return m_pSink_Clock->Asked(); }
    // Whether frames of the stream wait in the owner's queue (Queue_Frame). A stream described anew before they
    // went forgets them, as the description covers them: until they went, the channel keeps what they carry that
    // its description must tell again (a thread's stop keeps the thread known).
    bool Frames_Queued(uint32_t stream);
    // Called, when a test sets it, by the owner (the merger thread, or the sink's thread) at the start of each of its
    // rounds: the test holds the owner there, as a starved thread is held.
    static std::atomic<void (*)()> s_pOwner_Round;
    static void Owner_Round()
    {
        if (void (*round)() = s_pOwner_Round.load(std::memory_order_relaxed))
        {
            round();
        }
    }

    // Calls refused by Reserve: the thread's ring was full, or no ring could be made for the thread.
    uint32_t Refused() const;
    // Records whose time was raised to that of the channel's record before them: a call whose thread stopped in
    // its middle for longer than the merger waits comes out late, and still in order.
    uint64_t Late() const { return m_qwLate.load(std::memory_order_relaxed); }
    // Bytes waiting in the rings.
    uint64_t Used_Bytes() const;
    // Records given up, taken and never delivered: by the exit's verdict, the sink still without room for them, or
    // of calls that raced their channel's close.
    uint64_t Abandoned() const { return m_qwAbandoned.load(std::memory_order_relaxed); }
    // The entries of the stream table: as many as the streams alive and retiring need, never as many as were made.
    size_t Stream_Table_Size()
    {
        std::lock_guard<CLock> guard(m_cLock);
        return m_cStreams.Places();
    }

private:
    // The smallest record a ring takes: a data record's head up to its time.
    static constexpr uint32_t MIN_RECORD = 24;
    // How far ahead of its tail a producer asks for its ring's lines.
    static constexpr uint64_t PRODUCER_AHEAD = 512;
    // The ring the calling thread used last and whose rings it is of (uids are never reused); kept beside the
    // thread's list of its rings, so Reserve finds it without a call.
    struct sHint
    {
        uint64_t qwUid;
        sRing* pRing;
    };
    static inline thread_local sHint t_sHint{};

    // Reserve past its common call: another or a new ring, a wrap, a full ring.
    __attribute__((noinline)) bool Reserve_Other(uint32_t stream, uint32_t record_size, sSlot& slot);
    // The merger read these lines a ring ago and may hold them still: they are asked for ahead, so the call's own
    // stores find them and Begin_Call does not wait for them.
    static void Prefetch_Ahead(const sRing* ring, uint64_t tail)
    {
        const uint64_t ahead = tail + PRODUCER_AHEAD;
        Prefetch_For_Write(ring->pProducer_Data + (ahead & ring->uProducer_Mask));
        Prefetch_For_Write(ring->pProducer_Data + ((ahead + 64) & ring->uProducer_Mask));
    }
    static void Prefetch_For_Write(const uint8_t* at)
    {
#if defined(__x86_64__) || defined(__i386__)
        __asm__ volatile("prefetchw (%0)" : : "r"(at));
#else
        __builtin_prefetch(at, 1, 3);
#endif
    }

    // A stream (see Open_Stream), in the table of streams (CStream_Table). What each record handed over reads comes
    // first.
    struct sStream
    {
        uint64_t qwTop = 0;           // the pass's newest time of it that may go
        uint32_t uHanded = 0;
        bool bRinged = false;         // a channel with records in the rings attached
        bool bOpen = false;           // the number is in use
        bool bBehind = false;         // an earlier stream of its slot goes first (see Open_Stream)
        bool bFinished = false;       // its close went and its channel ended: a late record of it is given up
        uint32_t uQueued = 0;         // its frames in the owner's queue (those a later description covers among them)
        uint32_t uEpoch = 0;          // its descriptions so far: a queued frame of an earlier one is covered
        uint64_t qwDropped = 0;       // drops since it attached, as of the current pass (fixed at its close)
        uint64_t qwLast_Time = 0;     // of the last data record handed over
        // Bit per description id: sent since the stream (re)started. Grown to the highest id met: most streams name
        // a few call sites.
        std::vector<uint64_t> cDescs;
        // The channel's count of the calls that never reached a ring (null once it closed), and its clock.
        std::atomic<uint32_t>* pDropped = nullptr;
        tTimer pTimer = nullptr;
        void* pContext = nullptr;
        uint64_t qwGrace = 1;        // ticks of the channel's clock
        uint64_t qwDropped_Base = 0; // drops counted in the rings for its slot before it attached
        // As the current pass found it: its clock read (UINT64_MAX: no clock), that less the grace, what may go
        // whatever is in flight, the oldest record left at a ring's head (UINT64_MAX none), and how far the pass may
        // go (a drain's cap, or its first queued frame). The safe point of the last pass that read the calls in
        // flight, and whether it was of the clock the stream has now.
        uint64_t qwClock = UINT64_MAX;
        uint64_t qwSafe = UINT64_MAX;
        uint64_t qwBound = UINT64_MAX;
        uint64_t qwLeft = UINT64_MAX;
        uint64_t qwCap = UINT64_MAX;
        uint64_t qwSafe_Prior = 0;
        bool bSafe_Prior = false;
        // Its life: opened in this order (at its place in m_cOpen while a pass looks at it); closed, its channel
        // ended, its close went (or was given up) and was delivered (see ISink::Delivered, with the mark its close
        // got); its clock as it closed (its records up to that go first), and what the owner keeps for it.
        uint64_t qwOrder = 0;
        uint32_t uNumber = 0;
        uint32_t uOpen_At = 0;
        bool bClosed = false;
        bool bEnded = false;
        bool bClose_Went = false;
        bool bDelivered = false;
        uint64_t qwClosed_At = 0;
        uint64_t qwClose_Mark = 0;
        std::vector<uint8_t> cDescribe;
        std::vector<uint8_t> cStops;
        std::unique_ptr<IKept> pKept;
    };
    // Whether the record's call site was described in its stream since it (re)started.
    static bool Desc_Sent(const sStream& state, uint16_t id)
    {
        return id / 64u < state.cDescs.size() && ((state.cDescs[id / 64u] >> (id % 64u)) & 1u);
    }
    // Notes the call site described; false when the table could not grow (the next record carries it again).
    static bool Note_Desc_Sent(sStream& state, uint16_t id);
    // The streams by number. A number is its slot plus 32 times its place in the table, so that a record's frame
    // keeps its slot and the table holds one entry for each stream alive or retiring, whatever slots they are of: the
    // lowest free place is taken, and the table gives back the places past the last one in use.
    class CStream_Table
    {
    public:
        sStream& operator[](uint32_t stream) { return m_cEntries[stream / K3_CHANNELS_MAX]; }
        const sStream& operator[](uint32_t stream) const { return m_cEntries[stream / K3_CHANNELS_MAX]; }
        bool Holds(uint32_t stream) const { return stream / K3_CHANNELS_MAX < m_cEntries.size(); }
        // The places, for a walk over every stream.
        size_t Places() const { return m_cEntries.size(); }
        sStream& At(size_t place) { return m_cEntries[place]; }
        // A new stream of the slot, its entry reset and open; NO_STREAM without memory for it.
        uint32_t Take(uint32_t slot);
        void Give_Back(uint32_t stream);

    private:
        std::vector<sStream> m_cEntries;
        std::vector<uint64_t> m_cUsed; // bit per place
    };

    // How a drain treats records: eMerge holds back those a call in flight may still precede and stops at a full
    // sink; eUnheld hands over all it sees (a call in flight was waited for long enough) and stops at a full sink;
    // eFinal hands over all it sees and drops what the sink cannot take.
    enum eMode : uint32_t
    {
        eMerge,
        eUnheld,
        eFinal
    };
    struct sPass
    {
        uint32_t uHanded;
        bool bBlocked;   // stopped by a full sink
        bool bHeld;      // records wait for a call in flight that may still publish an older one
        bool bUnknown;   // a call in flight had not read its time: nothing went
        uint64_t qwMost; // bytes the busiest ring committed since the pass before
    };
    // A ring's next record as the merger sees it during a pass.
    struct sHead
    {
        sRing* pRing;
        sEntry* pEntry; // null: nothing more published
        uint64_t qwTime;
    };

    sRing* New_Ring();
    // A mapping for a ring and its reserve (the ring alone when the system will not map both); false when none.
    bool Map_Ring(uint8_t*& mapping, uint64_t& bytes) const;
public:
    // How many rings the sink keeps ready (their pages written) for the next threads that make one: several
    // threads that start together each find one. Set before any call; at most SPARES_MAX. When the first channel
    // attaches they are all made before the channel is returned, so the threads a program starts right after find
    // them: the merger is woken to make some beside the channel's thread, so creating the channel costs about half
    // of them when the merger has a core (a page fault every 4 KiB, 15 us each under a hypervisor). A sink that
    // never gets a channel makes none. A sink keeps at most SPARE_BYTES_SINK of ready rings (the file sink's eight
    // of its default pool, 4 MiB, fit; a sink with larger rings keeps fewer), and all the sinks of a process at
    // most SPARE_BYTES_MAX, room for the ready rings of several file sinks and many network sinks at once.
    static constexpr uint32_t SPARES_MAX = 8;
    static constexpr uint64_t SPARE_BYTES_SINK = uint64_t(8) << 20;
    static constexpr uint64_t SPARE_BYTES_MAX = uint64_t(32) << 20;
    void Set_Spares(uint32_t count) { m_uSpares_Planned = std::min(count, SPARES_MAX); }
    // On the merger while the rings are quiet (or the sink's thread that drains them, while it rests): makes the
    // spare rings that are missing, each a ring's mapping with its ring's pages touched.
    void Make_Spares(uint32_t most = SPARES_MAX);
    // The spare rings ready now.
    uint32_t Spares_Ready() const
    {
        std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(m_cList_Mutex));
        return m_cSpares.Ready();
    }
    // The rings that threads made while no spare was ready (each mapped anew, its pages touched by its thread's calls).
    uint32_t Rings_Unready() const
    {
        std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(m_cList_Mutex));
        return m_uRings_Unready;
    }

private:
    // Thread_Ring past the ring the thread used last: another of its rings, or a new one.
    __attribute__((noinline)) sRing* Find_Thread_Ring();
    void Wake_If_Sleeping(sRing* ring, uint64_t tail);
    // A producer whose ring looks past its pace: looks again at the merger's place and keeps its pace, or, where
    // the ring is full, moves on to its reserve (tail then moves past the entry that says so) or pauses; false when
    // the call is refused.
    __attribute__((noinline)) bool Make_Room(sRing* ring, uint64_t& tail, uint64_t total);
    // A call taken past its ring's pace (it ends at end): while the sink keeps pace, it waits awake for the merger
    // to catch up a little, so that a thread logging faster than the sink writes is slowed to its pace rather than
    // refused, however many threads share the cores.
    void Keep_Pace(sRing* ring, uint64_t end);
    // The producer's move to its reserve, at the position tail of its ring; false when it has none.
    bool Move_To_Reserve(sRing* ring, uint64_t& tail) const;
    // A refused call's pause (its call ends at end), however many threads share the cores, unless the sink is
    // offline or the ring's waits found it stalled.
    void Pause_For_Room(sRing* ring, uint64_t end);
    // Wakes whoever merges and rests once the ring fills past a quarter.
    void Wake_Merger(const sRing* ring, uint64_t tail);
    void Release_Ring(sRing* ring);
    bool Launch();
    // The merger's next entry of a ring within what it saw published, or null.
    sEntry* Next_Entry(sRing* ring);
    // A stream's clock now (UINT64_MAX for one with no records in the rings; a closed one's stands at its close, one
    // grace on, so that its records up to the close are safe to go).
    static uint64_t Clock_Of(const sStream& stream);
    // Under m_cLock: one pass over the rings, handing over no record of the capped stream newer than cap, nor of any
    // stream newer than its first queued frame, nor of a stream behind another before its description. The queued
    // frames go within the pass as soon as the records before them went, in the merge's time order, so a chain of
    // streams on one slot (closes, descriptions, records) goes out in one pass. Leaves each stream's clock, bound and
    // what it left as the pass found them.
    sPass Drain_Locked(eMode mode, uint32_t capped = NO_STREAM, uint64_t cap = UINT64_MAX);
    // Each stream's cap and top for the pass (see Drain_Locked), and one stream's again once a frame of its slot went.
    void Set_Caps(eMode mode, uint32_t capped, uint64_t cap);
    void Set_Top(sStream& state);
    void Refresh_Top(uint32_t stream);
    // What the pass set its streams' caps and tops by.
    struct sPass_Rules
    {
        eMode eHow = eMerge;
        uint32_t uCapped = NO_STREAM;
        uint64_t qwCap = UINT64_MAX;
        bool bHeld = false;
        bool bUnknown = false;
    };
    sPass_Rules m_sRules;

    // The frames a channel handed to the owner (a thread's or a module's frame, a verbosity, a close, a closed
    // stream's description, any frame of a stream behind another; where the caller drained itself, one that found
    // the sink full): copied here, so the caller holding its channel's lock goes on at once, and sent by whoever
    // merges next, in the order they came within their slot, each behind every record of its stream called before
    // it and ahead of every later one. One list per slot: its streams follow one another, so the front of a slot's
    // list is the only frame of it that may go, and nothing searches the lists for a stream.
    enum eQueued : uint32_t
    {
        eQueued_Frame,    // a frame of the channel's own
        eQueued_Describe, // the stream described (anew): every description is due again behind it
        eQueued_Close     // the closing frame: once it went (or was given up), the stream may be freed
    };
    struct sQueued
    {
        sQueued* pNext;
        uint64_t qwCap; // the stream's clock when it came: records up to it go first
        uint32_t uStream;
        eQueued eKind;
        uint32_t uEpoch; // the stream's descriptions when it came: one described since covers it
        uint32_t uSize;
        uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
        const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    };
    struct sSlot_Queue
    {
        sQueued* pHead = nullptr;
        sQueued* pTail = nullptr;
    };
    static constexpr size_t QUEUED_BYTES_MAX = 1u << 20;
    // Under m_cLock: queues the frame behind the stream's records up to cap (false: no room for it, the caller
    // keeps it), at the back of its slot's list, or at its front for a stream described anew ahead of the later ones
    // of its slot. A closing frame or a stream's description is queued whatever the bound: it is the owner's from
    // then on.
    bool Queue_Frame(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                     eQueued kind = eQueued_Frame, uint64_t cap = UINT64_MAX, bool front = false);
    // Under m_cLock: the slot's first frame that may still go, those of streams finished or described anew since
    // they came dropped on the way (their data records counted in Abandoned); null when none is left.
    sQueued* Slot_Front(uint32_t slot);
    // Under m_cLock: the queued frames that are due, each slot's in its order, while the sink takes them: those
    // whose records went, none of which is older than limit (the oldest record at any ring's head); with final,
    // every one the sink takes, the rest dropped. Within a pass (in_batch) the sink's batch is open. Tells whether
    // the sink, full or away, stopped them, whether one went, and whether one waits for records still to go.
    struct sSent
    {
        bool bBlocked;
        bool bWent;
        bool bWaits;
    };
    sSent Send_Due(uint64_t limit, bool final, bool in_batch);
    // At the end of a pass: the closes delivered are looked at, then the frames due go.
    bool Send_Queued(bool final, bool& waits);
    // Whether a slot's front frame may go now: its stream's records up to it went, and no call in flight may still
    // make one.
    bool Queued_Due(const sQueued& queued, uint64_t limit) const;
    // The slot's front frame, off its list.
    void Pop_Front(uint32_t slot);
    // One queued frame went (stored, with the sink's mark for a close) or was given up (dropped): a close among
    // them finishes its stream once its channel ended; the data records of a frame given up are counted as lost or
    // given up.
    void Queued_Done(const sQueued& queued, ISink::eStore stored, uint64_t mark);
    // Under m_cLock: the stream (or any, ALL_STREAMS) has a frame queued.
    bool Queued_For(uint32_t stream) const;
    // Under m_cLock: a stream described anew has no use for its queued frames (its close stays): they are dropped
    // as they come to the front.
    void Forget_Queued(uint32_t stream) { ++m_cStreams[stream].uEpoch; }
    // Under m_cLock: the stream's queued frames go nowhere, their data records counted in Abandoned (a walk of its
    // slot's list: only when a closed stream is described anew).
    void Drop_Queued(uint32_t stream);
    // Under m_cLock: the oldest cap of the slots' front frames (UINT64_MAX none), which the merge looks at.
    void Note_Fronts();
    // Frees every queued frame (the rings end).
    void Free_Queued();
    sSlot_Queue m_pQueued[K3_CHANNELS_MAX];
    uint32_t m_uQueued_Slots = 0; // bit per slot with frames
    uint64_t m_qwFront_Cap = UINT64_MAX;
    size_t m_uQueued_Bytes = 0;
    std::atomic<uint32_t> m_uQueued_Count{0};
    // The owner's last pass found the sink offline or full for its frames: its queue does not shrink for now
    // (Pace_New_Stream).
    std::atomic<bool> m_bQueue_Held{false};
    // Under m_cLock: the slot's live stream goes through the rings, or not, as it is now.
    void Set_Routes(uint32_t slot);
    // Under m_cLock: the slot's live stream opened (the one it had ended first); NO_STREAM without memory for it.
    uint32_t Open_Locked(uint32_t slot);
    // Under m_cLock: the number is free again, and the table shrinks back past its last numbers in use.
    void Free_Number(uint32_t stream);
    // Under m_cLock: the stream leaves the streams a pass looks at.
    void Leave_Open(uint32_t stream);
    // Under m_cLock: the slot's live stream ends (see Detach); false when it had none.
    bool Detach_Locked(uint32_t slot, std::unique_ptr<IKept> kept);
    // Under m_cLock: the stream's close went (stored, with the sink's mark) or was given up, was delivered, or its
    // channel ended: once its channel ended and its close went, the stream is finished (what its records needed
    // goes; a record of a call that raced the close is given up as the merge meets it), and once the close was
    // delivered too, it is retired: its number is free again after a grace (see Advance_Grace).
    void Close_Went(uint32_t stream, bool stored, uint64_t mark);
    void Finish_If_Done(uint32_t stream);
    // Under m_cLock, each pass: the closes that went and were not delivered yet are asked about again.
    void Look_At_Deliveries();
    // Under m_cLock: a retired stream's number is reused only once no record or frame of it can remain. The rings
    // are not searched for that: the streams retired meanwhile wait together until every ring's head passed the
    // tail it had (and the call it had in flight) when their grace began, which costs a look at each ring a pass,
    // whatever the rings hold, and their frames are counted (sStream::uQueued).
    struct sMark
    {
        sRing* pRing;
        uint64_t qwTail;
        uint64_t qwInflight;
    };
    void Advance_Grace();
    bool Passed(sMark& mark) const;
    std::vector<uint32_t> m_cRetired; // waiting for the next grace
    std::vector<uint32_t> m_cGrace;   // in the grace that runs
    std::vector<sMark> m_cMarks;      // the rings it waits for
    // Under m_cLock: the stream is closed after its records up to its clock now; its clock and count of dropped
    // calls are the owner's from now on.
    void Mark_Closed(uint32_t stream);
    uint32_t m_uCloses_Pending = 0; // streams closed whose close did not go
    // A close was handed over: the owner is woken, or, where none drains for this thread, what the sink takes goes
    // now.
    void Wake_Owner();
    // Under m_cLock: a closed stream described anew (on a new connection, or as its channel closes): stored now where
    // it heads its slot and the sink takes it, else queued (at the front of its slot's list, or at its back for a
    // channel that closes); its close (when it has not gone yet) rebuilt behind the records its threads left (their
    // stops, then the close record given).
    void Describe_Closed(uint32_t stream, const sK3C_Data_Chunk& close, bool heads, bool front);
    // Under m_cLock: the stream was described anew: every call site's description is due again.
    void Described_Anew(uint32_t stream);
    // Under m_cLock: the stream's queued close, or null.
    const sQueued* Queued_Close(uint32_t stream) const;
    uint32_t m_uRestart_Resets = 0;
    // The steps of a pass, in their order. Each channel's clock, and what of it is safe whatever is in flight.
    void Read_Safe_Points();
    // The merger's copy of the ring list, taken anew when a ring came or went; false when it could not be.
    bool Refresh_Merge_List();
    // What a pass learns of the calls in flight: whether it holds records back for them (eMerge), whether the last
    // pass's safe points still hold, a call that had not read its time since before the last pass (nothing may
    // go) or only since it (records wait behind that pass's safe points), and the tick read for stalls (0 not yet).
    struct sFlight
    {
        bool bHeld;
        bool bPrior;
        bool bUnknown;
        bool bBounded;
        uint32_t uNow_Ms;
    };
    // Lowers each channel's bound to the oldest time of its calls in flight.
    sFlight Look_At_Calls_In_Flight(bool held);
    static bool Began_Since_Last_Look(const sRing* ring, const sFlight& flight);
    // The ring's call was seen reading its time, and may have been since before the last pass: it is looked at
    // again only after every other ring, which gives it the time to end.
    static bool Reading_Time(const sRing* ring, const sFlight& flight);
    void Look_At_Call(sRing* ring, sFlight& flight);
    // A call in flight for longer than STALL_MS is given up on (true): its record is kept in order when it comes.
    static bool Give_Up_If_Stalled(sRing* ring, uint64_t inflight, sFlight& flight);
    // Each ring's published tail and its next record (m_cHeads).
    void Read_Heads(sPass& pass);
    // The records due, oldest first, in runs of one ring, within the sink's batches; true when a full sink stopped
    // them. handed gets the records taken from the rings.
    struct sRun
    {
        uint32_t uHanded;
        uint32_t uBatch;      // records since the sink's batch began
        uint32_t uUnpublished; // records since the heads were last published
        uint32_t uPublish;    // records between two publications
    };
    // Frames of the owner's queue go as they fall due between the runs.
    bool Hand_Over(eMode mode, uint32_t& handed);
    // The head with the oldest record that may go, the time of the next oldest among the others, and the oldest of all
    // heads (records that may not go yet among them).
    sHead* Oldest_Head(uint64_t& second_time, uint64_t& oldest_any);
    // The ring's records up to limit (the next oldest of the other rings); true when a full sink stopped them.
    bool Hand_Over_Run(sHead& best, uint64_t limit, eMode mode, sRun& run);
    static void Read_Ahead(const sRing* ring);
    // Publishes the heads and hands the sink's lock over when due.
    void Mark_Progress(sRun& run);
    // What each stream left at a ring's head, and whether only a call in flight holds it back.
    void Note_Left(bool held, sPass& pass);
    // Rings of threads that ended are freed once empty.
    void Free_Ended_Rings();
    void Forget_Ring(sRing* ring);
    // Under m_cLock: every open stream's drops as counted so far, for the numbers of this pass.
    void Count_Dropped();
    // The drops counted in the rings for the slot's channels.
    uint64_t Dropped_In_Rings(uint32_t slot);
    // Under m_cLock (locked once): everything committed so far (and the frames queued), in time order, waiting for
    // calls in flight (the drain wait at most, then handed over as they are); with a cap, only every record of the
    // stream no newer than cap, also of calls in flight. The last drain (the client's exit) waits for the sink as its
    // clock says, and what it gives up on is dropped (counted in Abandoned). A drain for a frame or a record too large
    // for a ring on the caller's thread (where no owner drains for it), whose caller may hold its channel's lock,
    // waits for no sink: its records wait in their rings, as they do for the merger, and the frame is queued
    // (Queue_Frame) or kept by the channel.
    enum eDrain
    {
        eDrain_Last,
        eDrain_No_Wait,
    };
    // The streams a drain is for: all of them, or one.
    static constexpr uint32_t ALL_STREAMS = NO_STREAM;
    // False when it stopped for the sink (eDrain_No_Wait) before everything due went.
    bool Drain_Everything(CLock& lock, eDrain kind, uint32_t stream = ALL_STREAMS, uint64_t cap = UINT64_MAX);
    // Such a drain in steps, as the owner makes them between its other work and the waiting thread in a loop: what
    // is due (the records of every stream up to its clock read as it began, or one stream's records up to a cap, its
    // calls in flight included), since when it waits for calls in flight, and how it treats them now.
    struct sDrain
    {
        std::vector<uint64_t> cUntil; // by place in the table: its records up to this are due; 0 (or none): none
        uint32_t uStream;             // the stream it is for with a cap, or ALL_STREAMS (the sink's own close)
        uint64_t qwCap;               // none of that stream newer goes; its calls in flight up to it are due too
        uint32_t uStart;
        eMode eHow;
        uint64_t Until(uint32_t stream) const
        {
            const size_t place = stream / K3_CHANNELS_MAX;
            return place < cUntil.size() ? cUntil[place] : 0;
        }
    };
    enum eStep : uint32_t
    {
        eStep_Done,     // everything due went
        eStep_Given_Up, // the sink's verdict gave it up: what was left was dropped (counted in Abandoned)
        eStep_Held,     // records wait for a call in flight
        eStep_Blocked   // records wait for the sink
    };
    void Begin_Drain(sDrain& drain, uint32_t stream, uint64_t cap = UINT64_MAX);
    // Under m_cLock: one pass; ending: a full sink is waited for as its clock's verdict says (a last drain).
    eStep Drain_Step(sDrain& drain, bool ending, sPass& pass);
    // Whether the due records of a drain all went after a pass that a full sink stopped: they may wait deeper in a
    // ring, behind another stream's.
    bool Drain_Done(const sDrain& drain, const sPass& pass);
    // Under m_cLock, at the exit's verdict: the records committed and not handed over of every stream still behind
    // another are given up where they are (their description never went): the merger skips them. Answers how many.
    uint64_t Give_Up_Behind();
    // Under m_cLock: records due in the drain are committed and not handed over yet.
    bool Rings_Hold(const sDrain& drain);
    // A call in flight waited for as long as the drain wait: the records behind it go as they are (true).
    bool Unhold_If_Waited(sDrain& drain) const;
    // Under m_cLock (locked once): Drain_Everything, telling how it ended (eStep_Held or eStep_Blocked: stopped).
    eStep Drain_Here(CLock& lock, eDrain kind, uint32_t stream = ALL_STREAMS, uint64_t cap = UINT64_MAX);
    // The drains other threads ask of the owner (see Drain), answered together: each asks for everything
    // committed before it asked, so one drain that began after the latest ask answers every ask before it.
    enum eAnswer : uint32_t
    {
        eAnswer_Waiting,
        eAnswer_Done,
        eAnswer_Given_Up,
        eAnswer_No_Owner,   // none runs, or the asking thread is the owner: it drains itself
        eAnswer_Unanswered  // past the exit's bound: the asker withdrew its ask, and leaves the owner be
    };
    struct sAsk
    {
        uint64_t qwTicket;
        eAnswer eState;
        sAsk* pNext;
    };
    // Whether an owner drains the rings for the calling thread: one runs, and it is another thread.
    bool Owner_Runs();
    // On the asking thread: posts the ask, wakes the owner and waits for its answer, holding only the asks' mutex.
    eAnswer Ask_Owner();
    // Under m_cLock, on the owner: the next step of the drain answering the asks (one begins with the latest ask).
    sPass Answer_Locked();
    // Answers every ask up to the ticket given.
    void Answer_Asks(uint64_t through, eAnswer answer);
    // Under the asks' mutex: takes an ask that is no longer waited for off the list.
    void Withdraw(sAsk& ask);
    // The owner's drain, under m_cLock: the ask it answers up to, whether it began, and its steps.
    sDrain m_sAsked{};
    uint64_t m_qwAsked_Through = 0;
    bool m_bAsked_Active = false;
    // Put_Direct's paths, under m_cLock. A frame that opens with an info record restarts its stream.
    static bool Restarts(const sK3C_Data_Chunk* chunks, bool is_data);
    // A frame of a stream whose records pass through the rings or that is behind another (a thread's or module's
    // record, a verbosity, any frame of a stream behind): queued for the owner; unlocks.
    uint32_t Hand_To_Owner(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                           std::unique_lock<CLock>& guard, eQueued kind = eQueued_Frame);
    // Where no owner drains for the caller: the rings first, waiting for no sink. False (with the call's result)
    // when the frame did not wait for them: kept by the channel, or queued behind them.
    bool Drain_Before_Frame(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                            uint32_t& result);
    // A frame stored as it is (a stream's description, or any frame of a channel without rings).
    uint32_t Store_Frame(uint32_t slot, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total);
    // A data record too large for a ring, numbered and stored behind its stream's older records.
    uint32_t Put_Large_Record(uint32_t stream, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total,
                              const uint8_t* desc, uint32_t desc_size);
    ISink::eStore Hand_Record(uint32_t stream, uint8_t* record, uint32_t size, const uint8_t* desc,
                              uint32_t desc_size, bool keep_number);
    // Under m_cLock within a batch: one ring entry of the stream given to the sink, written into the sink's window
    // when it has one. Emit takes the common case (a described call site, room in the open window) itself.
    ISink::eStore Emit(sEntry* entry, sStream& state, uint64_t time, bool keep_number);
    ISink::eStore Emit_Other(sEntry* entry, sStream& state, uint64_t time, bool keep_number);
    // A record of a call given up on that comes out behind newer ones: its time is raised to keep the order.
    void Keep_Late_In_Order(sEntry* entry, uint64_t& time);
    void Close_Window();
    void Publish_Heads(std::vector<sHead>& heads);
    void Routine();
    static void* Static_Routine(void* context);
    // Counts a pass's records towards the rate that decides when the merger may make ready rings again.
    void Note_Rate(uint32_t handed, uint64_t ticks);
    // The merger's short wait awake while records come fast, until the tick given (or a stop).
    void Poll_Pause(uint64_t until) const;
    // The merger's rest after a pass that left it nothing to go on with at once; room is the sink's count of the
    // room it made (see Room_Made) as the pass began.
    void Rest_After(const sPass& pass, uint64_t since, uint32_t room);

    ISink* m_pSink;
    uint32_t m_uRing_Bytes;
    uint32_t m_uReserve_Bytes; // 0: rings have no reserve
    uint32_t m_uRecord_Max;
    bool m_bDiscard;
    bool m_bPaced = false; // see ISink::Keeps_Pace
    // What a producer fills of a ring of that size before it keeps the merger's pace (all of it without a pace).
    uint32_t Pace_For(uint32_t ring_bytes) const;
    uint32_t m_uWindow_Head = 4; // bytes of frame header in front of each record in the sink's windows
    std::atomic<uint32_t> m_uDrain_Wait{DRAIN_WAIT_MS};
    // The sink's clock, or the rings' own for a sink that keeps none (m_bSelf_Confirmed: what it takes is confirmed).
    CSink_Clock m_cOwn_Clock;
    CSink_Clock* m_pSink_Clock = &m_cOwn_Clock;
    bool m_bSelf_Confirmed = true;
    // After handing something to the sink (handed) or finding something left for it: the clock hears of it.
    void Tell_Clock(bool handed, bool left);
    std::atomic<uint64_t> m_qwAbandoned{0};
    uint64_t m_qwUid;

    // The merger's lock: held while records are numbered and handed to the sink. On a line of its own, away from
    // the constants above that every call reads: a merger's pass would otherwise take that line from every caller.
    alignas(64) CLock m_cLock;
    // The streams, under m_cLock: by number (see Open_Stream); each slot's live stream (NO_STREAM: none); the order
    // they opened in; the slots whose frames go through the rings (see Routes_Frames), read without the lock.
    CStream_Table m_cStreams;
    std::vector<uint32_t> m_cOpen; // the numbers in use: what a pass looks at
    uint32_t m_pLive[K3_CHANNELS_MAX];
    uint64_t m_qwOpened = 0;
    std::atomic<uint32_t> m_uRoutes{0};
    std::vector<sRing*> m_cMerge; // the merger's copy of the ring list
    std::vector<sHead> m_cHeads;  // one per ring of m_cMerge, during a pass
    std::atomic<uint64_t> m_qwLate{0};
    // The oldest record left at any ring's head: records behind a head are no older than it.
    uint64_t m_qwLeft_Any = UINT64_MAX;
    uint64_t m_pDropped_Gone[K3_CHANNELS_MAX] = {}; // drops counted in rings already freed, by slot
    // The sink's window the merger writes frames into, open only within a batch, and whose stream they are of.
    uint8_t* m_pWindow = nullptr;
    uint8_t* m_pWindow_At = nullptr;
    uint8_t* m_pWindow_End = nullptr;
    uint32_t m_uWindow_Stream = NO_STREAM;
    uint32_t m_uWindow_Records = 0;

    // The rings, guarded by m_cList_Mutex (taken when a thread makes its ring and by the merger).
    std::mutex m_cList_Mutex;
    std::vector<sRing*> m_cRings;
    // The spare rings (see Make_Spares), under m_cList_Mutex.
    class CSpares
    {
    public:
        void Want(uint32_t count) { m_uWant.store(count, std::memory_order_relaxed); }
        uint32_t Ready() const { return m_uReady; }
        // Spares being made now, by the merger or a channel's thread.
        uint32_t Making() const { return m_uMaking; }
        // Takes on making one more of touched bytes; false when enough are ready or being made, or when one more
        // would pass the sink's bound (SPARE_BYTES_SINK). Each one taken on ends with Keep or Drop.
        bool Claim(uint64_t touched);
        void Drop() { --m_uMaking; }
        // A ready mapping, now the caller's; false when none is ready.
        bool Take(uint8_t*& mapping, uint64_t& bytes);
        // Keeps a mapping made ready, touched bytes of it written, in the place claimed for it.
        void Keep(uint8_t* mapping, uint64_t bytes, uint64_t touched);
        // Unmaps every ready mapping.
        void Free();
        // The process's share of ready rings: touched bytes are had before a spare is made (false: over the
        // bound) and given back once it is taken or freed.
        static bool Have_Bytes(uint64_t touched);
        static void Give_Back(uint64_t touched);

    private:
        uint8_t* m_pMappings[SPARES_MAX] = {};
        uint64_t m_pBytes[SPARES_MAX] = {};
        uint64_t m_pTouched[SPARES_MAX] = {};
        uint32_t m_uReady = 0;
        uint32_t m_uMaking = 0;
        std::atomic<uint32_t> m_uWant{0};
        static std::atomic<uint64_t> s_qwTouched;
    };
    uint32_t m_uSpares_Planned = 1;
    // The merger thread's: since when the records came slower than one a microsecond (see SPARES_QUIET_MS), and
    // the window the rate is counted over: its start and the records since.
    uint64_t m_qwQuiet_Since = 0;
    uint64_t m_qwRate_Window = 0;
    uint64_t m_qwQuiet_Records = 0;
    uint32_t m_uRings_Unready = 0; // under m_cList_Mutex: see Rings_Unready
    bool m_bEver_Attached = false; // under m_cLock: a channel attached once, so the sink logs
    CSpares m_cSpares;
    std::atomic<uint32_t> m_uRings_Changed{0};
    std::atomic<uint32_t> m_uRefused_Gone{0}; // refusals of rings already freed, and of threads without a ring

    // Who rests where a producer whose ring fills past a quarter wakes it, and how it is woken. One word, so a call
    // past a quarter of its ring reads one line; the merger thread's rests wait on it. Each state is set by the
    // thread it names, and cleared by that thread or by the producer that wakes it.
    class CRest
    {
    public:
        void Set_Waker(tWake wake, void* context)
        {
            m_pWake = wake;
            m_pWake_Context = context;
        }
        bool Anyone_Rests(std::memory_order order) const { return m_uWho.load(order) != eNone_Rests; }
        // The sink's thread that drains the rings rests (or works again).
        void Sink_Thread_Rests(bool resting);
        // The merger thread's rest: at most rest_us, woken by a producer only when wakeable, and by End_Merger_Rest.
        // None begins once stop is set, nor a wakeable one once asked is (a drain asked of the owner before it
        // said it rests, whose End_Merger_Rest found no rest to end).
        void Merger_Thread_Rests(uint64_t rest_us, bool wakeable, const std::atomic<uint32_t>& stop,
                                 const std::atomic<uint32_t>* asked = nullptr);
        void End_Merger_Rest();
        // A producer's wake-up: whoever rests is woken its own way, once.
        void Wake();
        // The sink's thread is told to drain the rings again (a helper ends).
        void Wake_Sink_Thread() const
        {
            if (m_pWake)
            {
                m_pWake(m_pWake_Context);
            }
        }

    private:
        enum eWho : uint32_t
        {
            eNone_Rests = 0,          // whoever merges is at work, or rests where no producer wakes it
            eMerger_Thread_Rests = 1, // the merger thread (of the rings, or a helper): woken on this word
            eSink_Thread_Rests = 2    // the sink's thread that drains the rings (see Set_Waker): woken by the waker
        };
        std::atomic<uint32_t> m_uWho{eNone_Rests};
        tWake m_pWake = nullptr;
        void* m_pWake_Context = nullptr;
    };
    alignas(64) CRest m_cRest;
    // The merger thread: started and joined by the rings' owner, the sink.
    class CMerger
    {
    public:
        bool Launch(void* (*routine)(void*), void* context);
        // A stop in two calls, the thread's waits ended between them: Join answers false when the thread did not
        // end within the seconds given.
        void Tell_Stop() { m_bStop.store(1, std::memory_order_seq_cst); }
        bool Join(uint32_t seconds);
        bool Stopping() const { return m_bStop.load(std::memory_order_acquire) != 0; }
        // The flag the thread's rests look at.
        const std::atomic<uint32_t>& Stop_Flag() const { return m_bStop; }
        bool Running() const { return m_bRunning; }
        pthread_t Thread() const { return m_hThread; }
        void Set_Rest(uint32_t rest_us) { m_uRest_Us.store(rest_us, std::memory_order_relaxed); }
        uint64_t Rest_Us() const { return m_uRest_Us.load(std::memory_order_relaxed); }

    private:
        std::atomic<uint32_t> m_bStop{0};
        std::atomic<uint32_t> m_uRest_Us{REST_WAIT_US};
        bool m_bRunning = false;
        pthread_t m_hThread{};
    };
    CMerger m_cMerger;
    // The helper's lending (see Start_Helper): whether the merger thread is a helper, its pace, and the room the
    // sink made while it waited for it.
    class CHelper
    {
    public:
        // Before the helper starts: the pace under which it ends, in records a millisecond.
        void Lend(uint32_t quiet_per_ms);
        void Take_Back() { m_bLent = false; }
        bool Lent() const { return m_bLent; }
        bool Ended() const { return m_uEnded.load(std::memory_order_acquire) != 0; }
        void Mark_Ended() { m_uEnded.store(1, std::memory_order_release); }
        // On the helper: a span begins, and after each pass, false once a span handed over too few records.
        void Begin_Span();
        bool Busy(uint32_t handed);
        // The room the sink made so far, and the helper's wait for more (at most wait_us, not once stop is set).
        uint32_t Room_Seen() const { return m_uRoom_Made.load(std::memory_order_seq_cst); }
        void Wait_For_Room(uint32_t seen, uint32_t wait_us, const std::atomic<uint32_t>& stop);
        void Room_Made();
        // Ends a wait for room at once (the helper stops).
        void End_Wait();

    private:
        bool m_bLent = false;
        uint32_t m_uQuiet = 0;
        std::atomic<uint32_t> m_uEnded{0};
        // Counts Room_Made: the word a helper that found the sink full waits on, while m_uRoom_Waiting says so.
        std::atomic<uint32_t> m_uRoom_Made{0};
        std::atomic<uint32_t> m_uRoom_Waiting{0};
        // The helper's own: its current span, since when (a tick), and the records it handed over meanwhile.
        uint32_t m_uSpan_Start = 0;
        uint64_t m_qwSpan_Handed = 0;
    };
    CHelper m_cHelper;
    // The callers that wait for room, refused or past their ring's pace (the merger publishes its progress sooner
    // meanwhile), on a line apart from the rest, which callers read past a quarter of their ring.
    class CPause
    {
    public:
        void Begin_Wait() { m_uWaiters.fetch_add(1, std::memory_order_relaxed); }
        void End_Wait() { m_uWaiters.fetch_sub(1, std::memory_order_relaxed); }
        bool Waiting() const { return m_uWaiters.load(std::memory_order_relaxed) != 0; }

    private:
        std::atomic<uint32_t> m_uWaiters{0};
    };
    alignas(64) CPause m_cPause;
    // The asks of drains (see Drain), under cMutex but for what the owner looks at on each of its rounds.
    struct sAsks
    {
        std::mutex cMutex;
        std::condition_variable cAnswered;
        bool bOwned = false;
        pthread_t hOwner{};
        uint64_t qwTicket = 0;
        sAsk* pWaiting = nullptr;
        std::atomic<uint32_t> uPending{0};
        // How often an asker wakes the owner again (ms).
        std::atomic<uint32_t> uLook_Ms{ASK_LOOK_MS};
    };
    alignas(64) sAsks m_cAsks;
    std::atomic<bool> m_bOwner_Left{false};
};

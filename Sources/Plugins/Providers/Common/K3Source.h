// One K3 sender as a provider sees it (a network client, or the process that wrote a log file): its channel records
// become streams, one per channel, trace or telemetry as the channel's info record says. Records are checked
// before use; what cannot be right is dropped and counted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "K3LiveStream.h"
#include "LossHistory.h"
#include "StreamFeed.h"

// UTF-16 units, up to the first 0 unit or the count, as UTF-8 (unpaired surrogates become '?').
std::string K3_Utf16_To_Utf8(const uint8_t* units, size_t count);

class CK3Source
{
public:
    // `origin` describes the sender (address, node, process); each stream adds its type, start, name and zone.
    // Batches wait for room in the feed when `wait` is set (files); a network sender's are taken beyond it, since
    // its windows are delivered only while the feed has room and acknowledged only once their records are kept.
    CK3Source(CStreamFeed& feed, const Tz::stStreamInfo& origin, std::shared_ptr<sK3Liveness> live, bool wait,
              std::shared_ptr<CK3CommandMailbox> mailbox);
    ~CK3Source();
    CK3Source(const CK3Source&) = delete;
    CK3Source& operator=(const CK3Source&) = delete;

    // Whole records of one channel, back to back (a network chunk, a file frame). False when some were malformed.
    bool Feed(uint32_t channel, const uint8_t* data, uint32_t size);
    // True when Feed takes these records the same whether they come alone or joined behind and before other
    // joinable records of the same channel: all whole, none that opens or ends a stream (an opening reads the
    // record behind it).
    static bool Joinable(const uint8_t* data, uint32_t size);
    // The sender is gone (bye, end of file, dropped): every stream ends. `said`: the sender said so (its bye), and
    // the places of its streams go at once to other senders that need them.
    void Finish_All(bool said = false);
    // The sender was evicted: each of its live streams counts it before they end.
    void Note_Eviction();
    // The sender's records ended cut short or damaged (Zelmar::eShortage: a log file cut short): each of its live
    // streams tells so before they end.
    void Note_Shortage(uint32_t shortage);
    // The sender's program ended without a bye (another took its port, or it was silent too long): each of its live
    // streams tells so before they end.
    void Note_No_Bye();
    // The process the sender announced anew (a network client's new connection).
    void Set_Origin(const Tz::stStreamInfo& origin) { m_origin = origin; }
    // The socket's drops (the feed's count) before which none of the sender's records can have been dropped: its
    // streams opened from now on show every drop after it, also those before they opened.
    void Set_Socket_Drops_Start(uint64_t total)
    {
        m_dropsStart = total;
        m_dropsStartSet = true;
    }
    // Whether a stream whose first numbered record comes from now on counts the numbers its channel spent before it
    // as never arrived. A file's stream never does (it may go on from an earlier file); a network sender's does only
    // on its program's first connection, where every number was spent on a call made while it was there: after a
    // reset (a server restarted, the sender dropped or forgotten) the numbers before may be an earlier stream's.
    void Set_Count_From_Start(bool fromStart) { m_fromStart = fromStart; }
    // What this server stored of the sender's program so far in its run, shared by its connections; none for a
    // program this run has not seen before (and for a file). A stream that starts after its channel's first record
    // tells its storage where those before it are: in an earlier stream, never stored, or, without a history (the
    // server restarted meanwhile), perhaps in a stream stored before.
    void Set_History(std::shared_ptr<sK3History> history) { m_history = std::move(history); }
    const std::shared_ptr<sK3History>& Get_History() const { return m_history; }
    // The account the sender's streams are charged to, and bounded by: its program's share of what the live streams
    // hold (CStreamFeed::Program_Account); the feed's whole account unless set.
    void Set_Account(std::shared_ptr<sK3Held> account) { m_account = std::move(account); }
    // What the bounds on streams count this sender's streams by: its address (without the port) unless set.
    void Set_Source_Key(const std::string& key) { m_source = key; }
    const std::string& Get_Source_Key() const { return m_source; }

    uint64_t Get_Malformed() const { return m_malformed; }
    uint64_t Get_Streams() const { return m_streams; }
    // Whether a channel of the sender has a stream now (not ended, nor given its place away).
    bool Holds_Streams() const;
    // Records that came before their channel's info record: nothing tells what they belong to.
    // New streams refused by the bounds on streams, and the records their channels sent meanwhile (also those of a
    // channel whose silent stream gave its place to a new one, until it announces itself again).
    uint64_t Get_Refused_Streams() const { return m_refusedStreams; }
    uint64_t Get_Refused_Records() const { return m_refusedRecords; }
    // Streams that gave their place to a new one after a long silence.
    uint64_t Get_Yielded_Streams() const { return m_yieldedStreams; }
    // Records a network sender's program logged on a channel without a place (or whose stream was closed) were
    // dropped since the last call: what held them must not be acknowledged. Cleared by the call.
    bool Take_Untold() { return std::exchange(m_untold, false); }
    // Values or calls beyond what the server holds for a stream were refused since the last call (Refuse_Value): what
    // held them must not be acknowledged either. Cleared by the call.
    bool Take_Refused_Values() { return std::exchange(m_refusedValues, false); }
    // Streams of this sender for which no storage could be made (as the feed found when it opened them) end, and
    // their channels count as refused until they announce themselves again; true when there was one. Call once
    // the feed has kept what was queued for them.
    bool Take_No_Storage();
    bool Has_No_Storage() const;
    // The feed's mark of the last entry queued for this sender's streams: once the feed has kept it, every record
    // it was given so far is in its stream's files.
    uint64_t Last_Mark() const { return m_lastMark; }

private:
    struct sChannel
    {
        CK3LiveStream* stream = nullptr;    // one reference
        bool refused = false;               // its stream was refused: its records are dropped and counted
        CStreamCaps::tPlace place;          // a network sender's stream: its place, which gives way when silent
        // The sequence number of the last data record (trace), or of the last value of each counter plus one, 0
        // before the first (telemetry): a jump tells of records the sender numbered that never came. A live
        // sender's numbers start at the channel's start; a file's may go on from an earlier file.
        bool sequenced = false;
        uint32_t sequence = 0;
        // A telemetry counter the stream holds, as the channel sent it: the last value's number plus one, whether a
        // value came, whether the channel declared the counter (described it) since it last announced itself (only
        // a declared counter has a history), whether its description went to the stream, and the values given to
        // the stream. Made by the counter's first record within the stream's bounds (CStreamFeed::Stream_Bounds,
        // and the room the live streams have): a counter beyond them has none, and its records go no further; one
        // whose name came first and did not fit is kept refused, its values with it.
        struct sCounter
        {
            static constexpr uint8_t VALUED = 1;
            static constexpr uint8_t DECLARED = 2;
            static constexpr uint8_t DESCRIBED = 4;
            static constexpr uint8_t REFUSED = 8;
            uint16_t next = 0;
            uint8_t flags = 0;
            uint32_t seen = 0;
            // The next value's number as a history keeps it: bit 16 set once a value came, 0 before.
            uint32_t Next() const { return (flags & VALUED) ? (uint32_t{next} | 0x10000u) : 0; }
        };
        CId_Table<sCounter> counters;
        // Bytes of what the stream holds as the sender described it: its counters' names (telemetry), its
        // describing records (trace: call sites, modules and threads), as sent.
        uint64_t names = 0;
        // A trace stream's call sites and modules held, by id, each with a hash of the record that described it (so
        // that one sent again after a reset is told from a new one; 0: none held), and the call sites refused: their
        // calls are refused with them.
        struct sDescribed
        {
            static constexpr uint8_t SITE_REFUSED = 1;
            static constexpr uint8_t MODULE_REFUSED = 2;
            uint32_t site = 0;
            uint32_t module = 0;
            uint8_t flags = 0;
        };
        CId_Table<sDescribed> described;
        bool sitesRefused = false;          // a call site was refused: calls are looked up
        // Telemetry: the counters switched off at the program since its channel last announced itself, in order, up
        // to SWITCHED_OFF of them (one past those is switched off again as often as its values come).
        std::vector<uint16_t> switchedOff;
        // The history's channel as it was when the stream opened (none without a history): a stream that gets no
        // storage stored nothing, and what it was given counts as seen and not stored: its numbers (trace), its
        // values by counter id.
        std::unique_ptr<sK3History::sChannel> before;
        uint32_t seen = 0;
        uint32_t seenLast = 0;
        // Records the history held as seen and not stored when the stream opened: the stream counts them lost.
        uint64_t claimed = 0;
        // This server refused the channel's stream before this one (the history said so as it opened): until its
        // first record tells whether that cost records, and at its end when none came, it says so.
        bool refusedBefore = false;
        uint32_t told = 0;                  // Zelmar::eStart last told to its storage
        // What the channel's stream closed by its reader (the user closed or deleted it) dropped, until the
        // channel's next stream opens: that one tells it, and does not point to the closed one.
        CK3LiveStream::tClosedLoss closed;
    };

    void Start_Stream(uint32_t channel, const uint8_t* info, const uint8_t* next, size_t nextSize);
    // `said`: the sender ended it (its channel closed, its bye). A stream that got no storage gives its history back
    // (Restore_History), however it ends.
    void End_Stream(uint32_t channel, bool said = false);
    // The stream's place went to a new stream: it ends, and its channel counts as refused until it announces
    // itself again.
    void Yield_Stream(uint32_t channel);
    // A record of a channel without a place was dropped; `data` when the program logged it.
    void Note_Refused(bool data);
    void Note(CK3LiveStream* stream, const uint8_t* record, uint32_t size);
    void Track(sChannel& slot, const uint8_t* record, uint32_t size);
    // The program's history while it is kept (null, and let go, once evicted), and its channel.
    sK3History* History();
    sK3History::sChannel* History_Channel(uint32_t channel);
    // The history's counters grew or shrank: counted anew against the bound on all histories.
    void History_Resized();
    // The history's entry of the counter, made (and counted) when it had none; null when memory is missing.
    sK3History::sCounter* History_Counter(sK3History::sChannel& history, uint16_t id);
    // A counter's record (a description or a value) of a telemetry stream: true when the stream holds the counter,
    // made now when the stream's bounds and the live streams' room let it; else the record goes no further, and a
    // value is counted as refused. Every other record: true.
    bool Hold(sChannel& slot, const uint8_t* record, uint32_t size);
    // The same for a trace stream's records: a describing record (a call site's description, a module, a thread,
    // any record but a call or the close) is held while the stream's bound (CStreamFeed::sStreamBounds) and the live
    // streams' room let it; a call site or module held already (sent again after a reset) goes no further; a call of
    // a call site whose description was refused is refused.
    bool Hold_Trace(sChannel& slot, const uint8_t* record, uint32_t size);
    // A value of a counter the stream does not hold, or a call of a call site it does not hold, was refused: the
    // stream counts it, and a network sender's window that holds it is not acknowledged (its program counts what it
    // discards). A counter is switched off at the program besides, once, so that its later values are refused by the
    // program's own call instead of costing a window each.
    void Refuse_Value(sChannel& slot, bool counter, uint16_t id);
    static constexpr size_t SWITCHED_OFF = 256;
    // What the stream's channel takes here: its counters, its info's copy, its view of the history.
    void Charge(sChannel& slot);
    // A counter description record of the channel: the counter is declared.
    void Declare(sChannel& slot, const uint8_t* record, uint32_t size);
    // A counter description record of a channel without a stream: the history takes the counter as declared, so
    // that its values count as seen and not stored.
    void Declare_Unstored(uint32_t channel, const uint8_t* record, uint32_t size);
    // The channel's stream got no storage: the history takes the counters it declared as declared.
    void Keep_Declared(uint32_t channel);
    // A data record of a channel without a stream, dropped: its number is one this server saw and did not store.
    void Note_Unstored(uint32_t channel, const uint8_t* record, uint32_t size);
    // A channel announces itself: another channel than the one the history knows in its slot starts a history anew.
    void Own_History(uint32_t channel, const uint8_t* info);
    // A stream opened on the channel: what the history holds as seen and not stored is the stream's loss.
    void Claim_Unstored(uint32_t channel);
    // A stream that got no storage stored nothing: the history is as before it, and what it was given counts as
    // seen and not stored; the channel's next stream says this server refused the one before.
    void Restore_History(uint32_t channel);
    // A stream's first number (or a counter's first value in it), `missing` numbers after the last one an earlier
    // stream of this run took (`earlier`), of which this server saw `unstored` and did not store. Where this run has
    // seen the channel from its start (`known`), the others never reached it; else they may be in a stream stored
    // before the server restarted. Tells the stream's storage the worst of what its numbers tell.
    void Tell_Start(sChannel& slot, uint64_t missing, uint64_t unstored, bool earlier, bool known);
    void Flush(uint32_t channel, const uint8_t* data, size_t begin, size_t end, uint32_t count);

    CStreamFeed& m_feed;
    Tz::stStreamInfo m_origin;
    std::shared_ptr<sK3Liveness> m_live;
    bool m_wait;
    bool m_fromStart;
    std::shared_ptr<CK3CommandMailbox> m_mailbox;
    std::shared_ptr<sK3History> m_history;
    std::shared_ptr<sK3Held> m_account;
    std::array<sChannel, 32> m_channels;
    // The info record of each channel with a stream, to know a channel announced again; kept apart because most
    // senders use one or two of their 32 channels.
    std::array<std::unique_ptr<std::array<uint8_t, 164>>, 32> m_infos;
    std::string m_source;
    uint64_t m_sender;                  // tells this sender's streams from another's for the bounds on streams
    uint64_t m_refusedStreams = 0;
    uint64_t m_refusedRecords = 0;
    uint64_t m_yieldedStreams = 0;
    bool m_untold = false;
    bool m_refusedValues = false;
    uint64_t m_malformed = 0;
    uint64_t m_streams = 0;
    uint64_t m_dropsStart = 0;
    bool m_dropsStartSet = false;
    uint64_t m_lastMark = 0;
};

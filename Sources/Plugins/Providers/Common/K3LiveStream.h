// One stream a provider receives (one channel of one K3 sender) as the server sees it while it lives: its
// description, its connection state, the records lost before they reached the storage, the storage writer it
// feeds, the settings through which the user sends the sender's channel its commands, and what it holds in memory.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"
#include "Plugins/Common/StreamWriter.h"
#include "Property.h"
#include "Shared/IdTable.h"
#include "StreamCaps.h"

// When a stream's sender was last heard of, and whether it is gone for good. Shared by the streams of one sender.
struct sK3Liveness
{
    std::atomic<uint64_t> lastSeen{0};  // monotonic milliseconds
    std::atomic<bool> ended{false};
    uint32_t silentMs = 3000;           // silence longer than this is "off-line"
    // A storage of one of the sender's streams refused records it was given since its owner last took this (set by
    // the feed's writer): the window that held them is not to be acknowledged as kept.
    std::atomic<bool> unkept{false};
};

// What live streams hold in memory together (their settings, tables and descriptions; not the buffers of their
// records), kept by the streams' own charges, which may come after the provider is gone: those of one provider (the
// whole, which has the bound), or a share of them: a sender's (its address), and under it one program's (charged to
// the sender's and the whole's account too).
struct sK3Held
{
    std::atomic<uint64_t> bytes{0};
    // The whole's bound: past it, and past an account's share, new streams, counters and describing records are
    // refused (but a program's first stream).
    uint64_t bound = UINT64_MAX;
    std::shared_ptr<sK3Held> whole;
    // The live streams charged to the account, and the accounts under it that have live streams.
    std::atomic<uint32_t> streams{0};
    std::atomic<uint32_t> holders{0};

    // What the account may hold. The whole's bound is divided among the senders that hold memory, leaving room for
    // one more, so that a sender's share shrinks as senders come; a sender's share among its programs that hold
    // memory. A sender that names itself as many programs (process ids, starts, ports) claims no more than one.
    uint64_t Share() const
    {
        if (!whole)
        {
            return bound;
        }
        if (!whole->whole)
        {
            return whole->bound / (uint64_t{whole->holders.load(std::memory_order_relaxed)} + 1);
        }
        return whole->Share() / std::max<uint64_t>(1, whole->holders.load(std::memory_order_relaxed));
    }
    // Whether the account holds no more than its share. A share is taken while others hold what they took of
    // theirs before it came (they give back what they can read again from their files, and take no more), so the
    // whole may pass its bound, though by no more than the bound again (OVERSHOOT); the whole itself holds no more
    // than its bound. While its sender holds more than the sender's share (its programs came one after another,
    // each taking a share of a share that shrank), a program takes no more than half of its own: a sender that
    // names itself again and again claims little more than one share, and a newcomer of it still has room.
    static constexpr uint64_t OVERSHOOT = 2;
    bool Within_Bound() const
    {
        const sK3Held* root = this;
        while (root->whole)
        {
            root = root->whole.get();
        }
        const uint64_t held = bytes.load(std::memory_order_relaxed);
        const uint64_t share = Share();
        const uint64_t ceiling = root == this ? bound : root->bound * OVERSHOOT;
        if (held > share || root->bytes.load(std::memory_order_relaxed) > ceiling)
        {
            return false;
        }
        const sK3Held* sender = whole && whole->whole ? whole.get() : nullptr;
        return !sender || sender->bytes.load(std::memory_order_relaxed) <= sender->Share() || held <= share / 2;
    }
    // Charges the account and its whole with `more` bytes, less `less`.
    void Charge(uint64_t more, uint64_t less)
    {
        for (sK3Held* account = this; account; account = account->whole.get())
        {
            account->bytes.fetch_add(more, std::memory_order_relaxed);
            account->bytes.fetch_sub(less, std::memory_order_relaxed);
        }
    }
    // A live stream is charged to the account from now on: true when it is the account's only one (a newcomer's
    // first stream).
    bool Add_Stream()
    {
        bool first = false;
        for (sK3Held* account = this; account; account = account->whole.get())
        {
            const bool began = account->streams.fetch_add(1, std::memory_order_acq_rel) == 0;
            first = account == this ? began : first;
            if (began && account->whole)
            {
                account->whole->holders.fetch_add(1, std::memory_order_acq_rel);
            }
        }
        return first;
    }
    void Remove_Stream()
    {
        for (sK3Held* account = this; account; account = account->whole.get())
        {
            if (account->streams.fetch_sub(1, std::memory_order_acq_rel) == 1 && account->whole)
            {
                account->whole->holders.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }
};

// Sends a channel command record to the sender of a stream; detached when its provider stops.
class CK3CommandMailbox
{
public:
    using tSend = std::function<void(uint32_t channel, const std::vector<uint8_t>& record)>;
    explicit CK3CommandMailbox(tSend send) : m_send(std::move(send)) {}
    void Send(uint32_t channel, const std::vector<uint8_t>& record);
    void Detach();

private:
    std::mutex m_mutex;
    tSend m_send;
};

// Milliseconds of the monotonic clock.
uint64_t K3_Monotonic_Ms();

class CK3LiveStream final : public Tz::IStreamEx, private CProperty::IApplyer
{
public:
    enum class eKind
    {
        eTrace,
        eTelemetry,
    };

    CK3LiveStream(eKind kind, uint32_t channel, const Tz::stStreamInfo& info, std::shared_ptr<sK3Liveness> live,
                  std::shared_ptr<CK3CommandMailbox> mailbox);
    CK3LiveStream(const CK3LiveStream&) = delete;
    CK3LiveStream& operator=(const CK3LiveStream&) = delete;

    int32_t Reserved_Slot0() override { return Tz::eNotDone; }
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Reserved_Slot3() override { return Tz::eNotDone; }
    int32_t Is_Active(uint32_t* active) override;
    int32_t Get_Connection_State(Tz::stStreamState* state) override;
    int32_t Get_Prop(CProperty*& prop) override;
    int32_t Close() override;

    eKind Get_Kind() const { return m_kind; }
    uint32_t Get_Channel() const { return m_channel; }
    const Tz::stStreamInfo& Get_Info() const { return m_info; }
    Tz::stStreamInfo& Edit_Info() { return m_info; }

    // The sender announced a module (trace) or a counter (telemetry): it becomes a setting of the stream. Noted in a
    // few bytes; the setting itself is made once someone asks for the stream's settings (Get_Prop), since most
    // streams' settings are never looked at and a setting takes a few hundred bytes.
    void Note_Module(uint16_t id, const std::string& name, uint32_t verbosity);
    void Note_Counter(uint16_t id, const std::string& name, bool on);

    // What the stream holds in memory, in parts that their owners keep up to date: the stream itself with its
    // settings, the provider's tables of its channel, and its storage's tables as the storage counts them.
    enum class eHeld
    {
        eStream,
        eSource,
        eStorage,
    };
    void Charge(eHeld part, uint64_t bytes);
    uint64_t Held();
    // Charged to the account of its provider's live streams (or of its program's share of them) from now on until it
    // is finished.
    void Set_Account(std::shared_ptr<sK3Held> account);
    // Whether its account holds no more than its bound (always, once it is finished).
    bool Account_Within_Bound();
    // Whether it may open: its account within its bound, or it is its account's first live stream (a newcomer's
    // first stream always has room; what the largest holders give back and no longer take makes it).
    bool Account_Lets_Open();
    bool Account_First()
    {
        std::lock_guard<std::mutex> guard(m_heldMutex);
        return m_account && m_first;
    }
    // Its account holds more than its share now (others came since it took it): what its storage can read again
    // from its files goes back first (CStreamFeed).
    bool Account_Over_Share();
    // What a setting of a counter and of a module takes beside its name, as measured: the node with its lock,
    // description and items, its place in the group and its id.
    static constexpr uint64_t COUNTER_SETTING_BYTES = 384;
    static constexpr uint64_t MODULE_SETTING_BYTES = 1024;

    // Records beyond what the server holds for the stream were refused (a counter's values, a call site's calls,
    // another describing record): its storage tells.
    void Add_Refused_Values(uint64_t values) { m_refusedValues += values; }
    uint64_t Take_Refused_Values() { return m_refusedValues.exchange(0); }

    // The storage has every record there will be (after a close record, a bye, the end of a file or the provider's
    // stop, once the feed wrote what was queued; or at once when no storage could be had). The stream is no longer
    // charged to its provider's account.
    void Set_Finished();
    bool Is_Finished() const { return m_finished; }
    // Its reader closed the stream: what still arrives for it is dropped, counted, and not acknowledged.
    bool Is_Closed() const { return m_closed; }
    // Records given to the stream after it was closed, dropped (by the source as they came, by the feed's writer
    // when they were queued before): the channel's next stream tells them as lost, where the user sees them. The
    // count outlives the stream, so that the next one holds no more of it.
    using tClosedLoss = std::shared_ptr<std::atomic<uint64_t>>;
    void Add_Lost_Closed(uint64_t records) { *m_lostClosed += records; }
    const tClosedLoss& Closed_Loss() const { return m_lostClosed; }
    // The stream follows one of its channel that was closed: set by the source before the stream is queued, taken
    // by the feed's writer as it handles the opening, after every record queued for the closed one, and counted
    // as this one's loss.
    void Set_Follows_Closed(tClosedLoss closed) { m_followsClosed = std::move(closed); }
    tClosedLoss Take_Follows_Closed() { return std::move(m_followsClosed); }
    // No storage could be made for the stream (set by the feed's writer before it counts the opening as kept): its
    // sender is to be refused as for a stream beyond the bounds.
    void Set_No_Storage() { m_noStorage.store(true, std::memory_order_release); }
    bool No_Storage() const { return m_noStorage.load(std::memory_order_acquire); }
    // The place the stream holds among its provider's streams (a network sender's; set before it is queued), which
    // the feed gives back at once when no storage could be made.
    void Set_Place(CStreamCaps::tPlace place) { m_place = std::move(place); }
    const CStreamCaps::tPlace& Place() const { return m_place; }

    void Add_Lost(uint64_t records) { m_lost += records; }
    uint64_t Take_Lost() { return m_lost.exchange(0); }
    // The sender was evicted to make room for other clients: the stream ends, and its storage shows why.
    void Add_Eviction() { m_evictions++; }
    uint64_t Take_Evictions() { return m_evictions.exchange(0); }
    // Records the sender numbered that never came (gaps in its sequence numbers).
    void Add_Unarrived(uint64_t records) { m_unarrived += records; }
    uint64_t Take_Unarrived() { return m_unarrived.exchange(0); }
    // The stream's first record is not its channel's first (Zelmar::eStart tells where those before it are): its
    // storage says so. Taken once by the feed's writer.
    void Note_Start(uint32_t start) { m_start = start; }
    uint32_t Take_Start() { return m_start.exchange(0); }
    // The sender's program ended without a bye: its storage tells so.
    void Note_No_Bye() { m_noBye = true; }
    bool Take_No_Bye() { return m_noBye.exchange(false); }
    // Its records ended cut short or damaged (Zelmar::eShortage): its storage tells so. Taken by the feed's writer.
    void Note_Shortage(uint32_t shortage) { m_shortage = shortage; }
    uint32_t Take_Shortage() { return m_shortage.exchange(0); }
    // The feed's count of datagrams dropped at the socket that this stream's storage was last told of (writer
    // thread only).
    uint64_t Socket_Drops_Told() const { return m_socketDropsTold; }
    void Set_Socket_Drops_Told(uint64_t total) { m_socketDropsTold = total; }
    // Drops from this count on may have held the stream's records (set before the stream is queued, which then
    // counts from there rather than from its opening): its first datagrams may have been dropped and sent again.
    void Count_Socket_Drops_From(uint64_t total)
    {
        m_socketDropsTold = total;
        m_socketDropsFrom = true;
    }
    bool Counts_Socket_Drops_From() const { return m_socketDropsFrom; }
    // Written to since the feed's last write-out (writer thread only).
    bool Touched() const { return m_touched; }
    void Set_Touched(bool touched) { m_touched = touched; }
    // Its storage refused records, or its files what the storage held, since its last write-out that worked: the
    // storage is given more only once its files take what it holds (writer thread only).
    bool Unwritten() const { return m_unwritten; }
    void Set_Unwritten(bool unwritten) { m_unwritten = unwritten; }
    // Bytes given to its storage since its last write-out (writer thread only).
    uint64_t Unwritten_Bytes() const { return m_unwrittenBytes; }
    void Set_Unwritten_Bytes(uint64_t bytes) { m_unwrittenBytes = bytes; }
    // Its storage refused records it was given, or it was closed before they were written: its sender's window that
    // held them is not acknowledged as kept.
    void Note_Unkept()
    {
        if (m_live)
        {
            m_live->unkept.store(true, std::memory_order_release);
        }
    }

    // When records were last written to the storage (the caps' clock), and whether the storage gave the stream's
    // files back meanwhile (writer thread only).
    uint64_t Last_Written() const { return m_lastWritten; }
    void Set_Last_Written(uint64_t at) { m_lastWritten = at; }
    bool Files_Given_Back() const { return m_filesGivenBack; }
    void Set_Files_Given_Back(bool given) { m_filesGivenBack = given; }
    // The storage could not open the files it gave back: what came since is not stored, and the sender is refused
    // as for a stream without storage (No_Storage), though what the stream stored before stays stored.
    void Set_Files_Lost()
    {
        m_filesLost.store(true, std::memory_order_relaxed);
        Set_No_Storage();
    }
    bool Files_Lost() const { return m_filesLost.load(std::memory_order_acquire); }

    // The storage writer, used by the provider's writer thread only.
    Zelmar::IStreamWriter* Writer() const { return m_writer; }
    void Set_Writer(Zelmar::IStreamWriter* writer) { m_writer = writer; }

private:
    ~CK3LiveStream();
    CProperty::tBool Apply(CProperty* property, const void* oldValue) override;
    void Build_Settings();
    // Settings lock held: notes a module or counter the first time its id comes; makes its setting when the
    // settings were handed out already.
    void Note(uint16_t id, const std::string& name, uint32_t value);
    void Make_Setting(uint16_t id, const char* name, uint32_t value);
    // Settings lock held: charges what the stream and its settings take.
    void Charge_Settings();
    // Held lock held: brings the account up to what the parts add up to.
    void Settle();

    std::atomic<int32_t> m_count{1};
    const eKind m_kind;
    const uint32_t m_channel;
    Tz::stStreamInfo m_info;
    std::shared_ptr<sK3Liveness> m_live;
    std::shared_ptr<CK3CommandMailbox> m_mailbox;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_noStorage{false};
    std::atomic<uint64_t> m_lost{0};
    const tClosedLoss m_lostClosed = std::make_shared<std::atomic<uint64_t>>(0);
    tClosedLoss m_followsClosed;
    std::atomic<uint64_t> m_evictions{0};
    std::atomic<uint64_t> m_unarrived{0};
    std::atomic<bool> m_noBye{false};
    std::atomic<uint32_t> m_start{0};
    std::atomic<uint32_t> m_shortage{0};
    uint64_t m_socketDropsTold = 0;
    bool m_socketDropsFrom = false;
    bool m_touched = false;
    bool m_unwritten = false;
    uint64_t m_unwrittenBytes = 0;
    uint64_t m_lastWritten = 0;
    bool m_filesGivenBack = false;
    std::atomic<bool> m_filesLost{false};
    std::atomic<uint64_t> m_refusedValues{0};
    Zelmar::IStreamWriter* m_writer = nullptr;
    CStreamCaps::tPlace m_place;

    std::mutex m_heldMutex;
    std::array<uint64_t, 3> m_held{};
    uint64_t m_charged = 0;                 // what the account holds of this stream
    std::shared_ptr<sK3Held> m_account;
    bool m_first = false;                   // its account's only live stream when it was charged to it

    // Settings: a group of the stream with "Use local settings", holding the group of per-module verbosities or
    // per-counter switches that Get_Prop hands out.
    std::mutex m_settingsMutex;
    CProperty* m_root = nullptr;
    CProperty* m_options = nullptr;
    // The modules or counters the sender announced, by id: the offset of the name in m_names and the verbosity or
    // switch it announced. Their settings are made when the group is first handed out (m_built), and at once after.
    struct sNoted
    {
        uint32_t name = 0;
        uint32_t value = 0;
    };
    CId_Table<sNoted> m_noted;
    std::vector<char> m_names;
    bool m_built = false;
    uint64_t m_settingBytes = 0;            // what the settings made take
    // Setting -> module or counter id (0: the channel's verbosity). Its own lock: the applyer runs under a
    // setting's lock, which must never wait for the settings lock.
    std::mutex m_idsMutex;
    std::map<CProperty*, uint16_t> m_ids;
};

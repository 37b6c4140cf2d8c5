// A K3 sender's channels as streams.
#include "K3Source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "K3Client.h"

namespace
{
constexpr uint32_t INFO_SIZE = 164;
constexpr uint32_t SUBTYPE_INFO = 0;
constexpr uint32_t SUBTYPE_DATA = 2;      // trace calls and telemetry values alike
constexpr uint32_t SUBTYPE_CLOSE = 4;
constexpr uint32_t TRACE_SUBTYPE_SITE = 1;
constexpr uint32_t TRACE_SUBTYPE_MODULE = 7;
constexpr uint32_t TRACE_SUBTYPE_ZONE = 9;
constexpr uint32_t TELEMETRY_SUBTYPE_COUNTER = 1;
constexpr uint32_t TELEMETRY_SUBTYPE_ZONE = 6;
constexpr uint32_t ZONE_SIZE = 8;
constexpr uint32_t MODULE_SIZE = 64;
constexpr uint32_t COUNTER_HEAD = 40;
constexpr uint32_t NAME_UNITS = 64;
// Trace data records and telemetry values (SUBTYPE_DATA) are the numbered records.
constexpr uint32_t TRACE_SEQUENCE_AT = 12;
constexpr uint32_t TRACE_DATA_MIN = 16;
// A call site's description: its id, line, module and argument count before its arguments and format.
constexpr uint32_t TRACE_SITE_MIN = 12;
// The telemetry command that switches a counter on or off.
constexpr uint32_t TELEMETRY_SUBTYPE_ENABLE = 3;
constexpr uint32_t ENABLE_SIZE = 8;
constexpr uint32_t VALUE_SIZE = 24;

uint32_t U32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint16_t U16(const uint8_t* at)
{
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The data records (calls, values) among whole records back to back.
uint32_t Data_Records(const uint8_t* records, size_t size)
{
    uint32_t calls = 0;
    for (size_t at = 0; size - at >= 4;)
    {
        const uint32_t length = K3_Record_Size(U32(records + at));
        if (length < 4 || length > size - at)
        {
            break;
        }
        calls += K3_Record_Subtype(U32(records + at)) == SUBTYPE_DATA ? 1 : 0;
        at += length;
    }
    return calls;
}

// FNV-1a of a record, never 0: only ever compared with the hash of the record that described the same id.
uint32_t Record_Hash(const uint8_t* record, uint32_t size)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < size; i++)
    {
        hash = (hash ^ record[i]) * 16777619u;
    }
    return hash ? hash : 1;
}

void Append_Utf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
    {
        out.push_back(static_cast<char>(code));
    }
    else if (code < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else if (code < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Copies text into a fixed field, cut on a whole UTF-8 sequence and terminated.
void Copy_Field(char* field, size_t capacity, const std::string& text)
{
    size_t length = std::min(text.size(), capacity - 1);
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
    {
        length--;
    }
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}
// The sender's address without its port: what its streams are counted by.
std::string Address_Key(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
    {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address, sizeof(ipv4));
        inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text));
    }
    else if (address.ss_family == AF_INET6)
    {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address, sizeof(ipv6));
        if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr))
        {
            inet_ntop(AF_INET, &ipv6.sin6_addr.s6_addr[12], text, sizeof(text));
        }
        else
        {
            inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof(text));
        }
    }
    return text[0] ? text : "unknown";
}

std::atomic<uint64_t> g_senders{0};
} // namespace

std::string K3_Utf16_To_Utf8(const uint8_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++)
    {
        uint32_t unit = U16(units + 2 * i);
        if (!unit)
        {
            break;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count)
        {
            uint32_t low = U16(units + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                Append_Utf8(out, (((unit & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000);
                i++;
                continue;
            }
        }
        Append_Utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? '?' : unit);
    }
    return out;
}

CK3Source::CK3Source(CStreamFeed& feed, const Tz::stStreamInfo& origin, std::shared_ptr<sK3Liveness> live,
                     bool wait, std::shared_ptr<CK3CommandMailbox> mailbox)
    : m_feed(feed), m_origin(origin), m_live(std::move(live)), m_wait(wait), m_fromStart(!wait),
      m_mailbox(std::move(mailbox)), m_account(feed.Held_Account()),
      m_source(Address_Key(origin.sAddress)), m_sender(++g_senders)
{
}

CK3Source::~CK3Source()
{
    Finish_All();
}

void CK3Source::Finish_All(bool said)
{
    for (uint32_t channel = 0; channel < m_channels.size(); channel++)
    {
        End_Stream(channel, said);
    }
}

void CK3Source::Note_Eviction()
{
    for (sChannel& slot : m_channels)
    {
        if (slot.stream)
        {
            slot.stream->Add_Eviction();
        }
    }
}

void CK3Source::Note_No_Bye()
{
    for (sChannel& slot : m_channels)
    {
        if (slot.stream)
        {
            slot.stream->Note_No_Bye();
        }
    }
}

void CK3Source::Note_Shortage(uint32_t shortage)
{
    for (sChannel& slot : m_channels)
    {
        if (slot.stream)
        {
            slot.stream->Note_Shortage(shortage);
        }
    }
}

bool CK3Source::Holds_Streams() const
{
    return std::any_of(m_channels.begin(), m_channels.end(), [](const sChannel& slot) { return slot.stream; });
}

void CK3Source::End_Stream(uint32_t channel, bool said)
{
    sChannel& slot = m_channels[channel];
    if (slot.stream && slot.stream->No_Storage())
    {
        // Nothing of it was stored: a later stream of the channel counts its records as seen and not stored. A
        // stream that lost its files had stored what came before, and counts what came since as lost.
        if (!slot.stream->Files_Lost() && History())
        {
            Restore_History(channel);
        }
        // The counters it declared stay declared: their values that still come are seen and not stored.
        Keep_Declared(channel);
    }
    slot.refusedBefore = false;
    slot.refused = false;
    slot.sequenced = false;
    slot.sequence = 0;
    slot.told = Zelmar::eStart_First;
    slot.seen = 0;
    slot.seenLast = 0;
    slot.claimed = 0;
    slot.counters.Clear();
    slot.names = 0;
    slot.described.Clear();
    slot.sitesRefused = false;
    std::vector<uint16_t>().swap(slot.switchedOff);
    slot.before.reset();
    m_infos[channel].reset();
    if (slot.stream && slot.stream->Is_Closed())
    {
        slot.closed = slot.stream->Closed_Loss();
    }
    if (slot.stream)
    {
        // The feed marks it finished once the storage has all of it.
        m_lastMark = m_feed.Finish(slot.stream);
        slot.stream->Release();
        slot.stream = nullptr;
        if (slot.place)
        {
            m_feed.Caps().Leave(slot.place, said);
            slot.place.reset();
        }
        else
        {
            m_feed.Caps().Leave(m_source);
        }
    }
}

bool CK3Source::Take_No_Storage()
{
    bool refused = false;
    for (uint32_t channel = 0; channel < m_channels.size(); channel++)
    {
        sChannel& slot = m_channels[channel];
        if (slot.stream && slot.stream->No_Storage())
        {
            End_Stream(channel);
            slot.refused = true;
            refused = true;
        }
    }
    return refused;
}

bool CK3Source::Has_No_Storage() const
{
    for (const sChannel& slot : m_channels)
    {
        if (slot.stream && slot.stream->No_Storage())
        {
            return true;
        }
    }
    return false;
}

void CK3Source::Yield_Stream(uint32_t channel)
{
    sChannel& slot = m_channels[channel];
    if (!slot.stream)
    {
        return;
    }
    // Its place is the new stream's already; the storage shows why it ended.
    slot.place.reset();
    slot.stream->Add_Eviction();
    m_lastMark = m_feed.Finish(slot.stream);
    slot.stream->Release();
    slot.stream = nullptr;
    m_infos[channel].reset();
    slot.refused = true;
    m_yieldedStreams++;
}

void CK3Source::Note_Refused(bool data)
{
    m_refusedRecords++;
    // A network sender is made to start over rather than have what its program logged acknowledged: its channel
    // then announces itself again and asks for a place anew. What the channel says of itself (its info, which it
    // sends again at every start, and its descriptions) only counts, so that a channel that does not log costs its
    // client nothing. A file's records are counted only.
    if (!m_wait && data)
    {
        m_untold = true;
    }
}

void CK3Source::Start_Stream(uint32_t channel, const uint8_t* info, const uint8_t* next, size_t nextSize)
{
    // A refused channel announcing itself again (its client greeted anew) is the same stream asking again.
    const bool again = m_channels[channel].refused;
    End_Stream(channel);
    Own_History(channel, info);
    CStreamCaps::tPlace place;
    // A network sender's stream holds its place only while it sends; a file's is read through without pause.
    bool admitted = false;
    if (m_wait)
    {
        admitted = m_feed.Caps().Admit(m_source);
    }
    else
    {
        place = m_feed.Caps().Admit_Yielding(m_source, [this, channel] { Yield_Stream(channel); }, !again, m_sender);
        admitted = place != nullptr;
    }
    if (!admitted)
    {
        m_channels[channel].refused = true;
        m_refusedStreams += again ? 0 : 1;
        return;
    }
    auto copy = std::make_unique<std::array<uint8_t, INFO_SIZE>>();
    std::memcpy(copy->data(), info, INFO_SIZE);
    m_infos[channel] = std::move(copy);
    bool trace = K3_Record_Type(U32(info)) == K3_RECORD_TYPE_TRACE;
    Tz::stStreamInfo stream = m_origin;
    stream.sType = trace ? Tz::GUID_STREAM_TRACE : Tz::GUID_STREAM_TELEMETRY;
    stream.sStreamTime.dwHigh = U32(info + 4);
    stream.sStreamTime.dwLow = U32(info + 8);
    std::string name = K3_Utf16_To_Utf8(info + 36, NAME_UNITS);
    Copy_Field(stream.pStreamName, sizeof(stream.pStreamName), name.empty() ? "Unknown" : name);
    // The sender's zone comes right behind the info record, in the same hand-over.
    if (next && nextSize >= ZONE_SIZE)
    {
        uint32_t header = U32(next);
        uint32_t zone = trace ? TRACE_SUBTYPE_ZONE : TELEMETRY_SUBTYPE_ZONE;
        if (K3_Record_Type(header) == K3_Record_Type(U32(info)) && K3_Record_Subtype(header) == zone &&
            K3_Record_Size(header) == ZONE_SIZE)
        {
            int32_t offset;
            std::memcpy(&offset, next + 4, sizeof(offset));
            stream.iTimeZone = offset;
        }
    }
    sChannel& slot = m_channels[channel];
    slot.place = std::move(place);
    slot.stream = new CK3LiveStream(trace ? CK3LiveStream::eKind::eTrace : CK3LiveStream::eKind::eTelemetry, channel,
                                    stream, m_live, m_mailbox);
    slot.stream->Set_Account(m_account);
    slot.stream->Set_Place(slot.place);
    Claim_Unstored(channel);
    Charge(slot);
    if (m_dropsStartSet)
    {
        slot.stream->Count_Socket_Drops_From(m_dropsStart);
    }
    m_streams++;
    m_lastMark = m_feed.Open(slot.stream);
}

void CK3Source::Note(CK3LiveStream* stream, const uint8_t* record, uint32_t size)
{
    uint32_t header = U32(record);
    uint32_t subtype = K3_Record_Subtype(header);
    if (stream->Get_Kind() == CK3LiveStream::eKind::eTrace)
    {
        if (subtype == TRACE_SUBTYPE_MODULE && size == MODULE_SIZE)
        {
            char name[55] = {};
            std::memcpy(name, record + 10, 54);
            stream->Note_Module(U16(record + 4), name, U32(record + 6));
        }
    }
    else if (subtype == TELEMETRY_SUBTYPE_COUNTER && size > COUNTER_HEAD)
    {
        stream->Note_Counter(U16(record + 4), K3_Utf16_To_Utf8(record + COUNTER_HEAD, (size - COUNTER_HEAD) / 2),
                             U16(record + 6) != 0);
    }
}

void CK3Source::Track(sChannel& slot, const uint8_t* record, uint32_t size)
{
    if (K3_Record_Subtype(U32(record)) != SUBTYPE_DATA)
    {
        return;
    }
    if (slot.stream->Get_Kind() == CK3LiveStream::eKind::eTrace)
    {
        sK3History::sChannel* history = History_Channel(slot.stream->Get_Channel());
        const sK3History::sChannel* before = history ? slot.before.get() : nullptr;
        // One number per call of the channel, from 1; a call that was filtered, refused or discarded spends one
        // too. A number behind the last one (never sent so) is passed over.
        if (size < TRACE_DATA_MIN)
        {
            return;
        }
        const uint32_t sequence = U32(record + TRACE_SEQUENCE_AT);
        if (!slot.sequenced)
        {
            // Those before it: in this run's earlier streams up to the last number they took, then seen and not
            // stored, or never here.
            const uint32_t stored = before ? before->stored : 0;
            const uint32_t missing =
                sequence > stored + 1 && sequence - stored < 0x80000000u ? sequence - stored - 1 : 0;
            Tell_Start(slot, missing, before ? before->refused : 0, stored != 0,
                       m_fromStart || (history && (m_history->complete || stored)));
        }
        else
        {
            const uint32_t step = sequence - slot.sequence;
            if (step == 0 || step >= 0x80000000u)
            {
                return;
            }
            if (step > 1)
            {
                slot.stream->Add_Unarrived(step - 1);
            }
        }
        slot.sequence = sequence;
        slot.sequenced = true;
        slot.seen++;
        slot.seenLast = sequence;
        if (history)
        {
            history->stored = sequence;
        }
        return;
    }
    // One number per value of each counter, from 0, wrapping after 65535.
    if (size != VALUE_SIZE)
    {
        return;
    }
    const uint16_t id = U16(record + 4);
    const uint32_t sequence = U16(record + 6);
    // Made as the value came (Hold).
    sChannel::sCounter* counter = slot.counters.Find(id);
    if (!counter)
    {
        return;
    }
    // A counter the channel never declared (no K3 client sends one) is stored as it came, and the storage keeps its
    // values under no counter; its numbers count as any counter's within the stream, but the history keeps
    // nothing of it, so that made-up ids cost the server nothing beyond the stream.
    const bool declared = (counter->flags & sChannel::sCounter::DECLARED) != 0;
    sK3History::sChannel* history = declared ? History_Channel(slot.stream->Get_Channel()) : nullptr;
    if (!counter->Next())
    {
        // The counter's values before this one: in this run's earlier streams up to the last one they took, then
        // seen and not stored, or never here.
        const sK3History::sCounter* before = history && slot.before ? slot.before->counters.Find(id) : nullptr;
        const bool had = before && before->next;
        const uint32_t missing = (sequence - (had ? before->next & 0xFFFFu : 0)) & 0xFFFFu;
        Tell_Start(slot, missing, before ? before->refused : 0, had,
                   m_fromStart || (History() && (m_history->complete || had)));
    }
    else
    {
        const uint32_t gap = (sequence - counter->next) & 0xFFFFu;
        if (gap)
        {
            slot.stream->Add_Unarrived(gap);
        }
    }
    counter->next = static_cast<uint16_t>(sequence + 1);
    counter->flags |= sChannel::sCounter::VALUED;
    if (!declared)
    {
        return;
    }
    counter->seen++;
    if (history)
    {
        if (sK3History::sCounter* kept = History_Counter(*history, id))
        {
            kept->next = counter->Next();
        }
    }
}

void CK3Source::Tell_Start(sChannel& slot, uint64_t missing, uint64_t unstored, bool earlier, bool known)
{
    // The numbers seen and not stored lie between the earlier stream's last and this one's first: the stream
    // counted them as lost as it opened.
    unstored = std::min(unstored, missing);
    uint32_t start = earlier ? Zelmar::eStart_Earlier : Zelmar::eStart_First;
    if (known)
    {
        // The rest never reached this server: filtered or refused by the program, discarded by its client unsent,
        // or lost on the way.
        if (missing > unstored)
        {
            slot.stream->Add_Unarrived(missing - unstored);
        }
    }
    else if (missing > unstored)
    {
        // This run has not seen the channel's records before: they may be in a stream stored before a restart.
        start = Zelmar::eStart_Unknown;
    }
    // Numbers spent while this server refused the channel's stream went nowhere it could store them.
    if (unstored || (slot.refusedBefore && missing))
    {
        start = Zelmar::eStart_Not_Stored;
    }
    slot.refusedBefore = false;
    // The worst that its first record (or any of its counters) tells; the values rank from harmless to a loss.
    if (start > slot.told)
    {
        slot.stream->Note_Start(start);
        slot.told = start;
    }
}

sK3History* CK3Source::History()
{
    if (m_history && !m_history->Owner())
    {
        m_history.reset();
    }
    return m_history.get();
}

sK3History::sChannel* CK3Source::History_Channel(uint32_t channel)
{
    sK3History* history = History();
    return history ? history->channels[channel].get() : nullptr;
}

void CK3Source::History_Resized()
{
    if (sK3History* history = History())
    {
        history->Owner()->Resized(*history);
    }
}

sK3History::sCounter* CK3Source::History_Counter(sK3History::sChannel& history, uint16_t id)
{
    const uint32_t made = history.counters.Count();
    sK3History::sCounter* counter = history.counters.Get(id);
    if (history.counters.Count() != made)
    {
        History_Resized();
    }
    return counter;
}

bool CK3Source::Hold(sChannel& slot, const uint8_t* record, uint32_t size)
{
    if (slot.stream->Get_Kind() != CK3LiveStream::eKind::eTelemetry)
    {
        return Hold_Trace(slot, record, size);
    }
    const uint32_t subtype = K3_Record_Subtype(U32(record));
    const bool value = subtype == SUBTYPE_DATA && size == VALUE_SIZE;
    const bool description = subtype == TELEMETRY_SUBTYPE_COUNTER && size > COUNTER_HEAD;
    if (!value && !description)
    {
        return true;
    }
    const uint16_t id = U16(record + 4);
    sChannel::sCounter* counter = slot.counters.Find(id);
    const auto refuse = [&] {
        if (value)
        {
            Refuse_Value(slot, true, id);
        }
        return false;
    };
    if (counter && (counter->flags & sChannel::sCounter::REFUSED))
    {
        return refuse();
    }
    // A description sent again (after a reconnection) changes nothing.
    if (counter && (value || (counter->flags & sChannel::sCounter::DESCRIBED)))
    {
        return true;
    }
    // The name as the sender sent it: what the stream's settings and its storage keep of it is about as large.
    const uint64_t name = description ? size - COUNTER_HEAD : 0;
    const CStreamFeed::sStreamBounds& bounds = m_feed.Stream_Bounds();
    const bool named = slot.names + name <= bounds.nameBytes;
    if (!counter)
    {
        if (slot.counters.Count() >= bounds.counters || !m_account->Within_Bound() ||
            !(counter = slot.counters.Get(id)))
        {
            return refuse();
        }
        if (!named)
        {
            // Its name does not fit: the counter is refused for as long as the stream lives, its values with it.
            counter->flags |= sChannel::sCounter::REFUSED;
            Charge(slot);
            return false;
        }
    }
    else if (!named || !m_account->Within_Bound())
    {
        // Held by its values already: it goes on without its description.
        return false;
    }
    if (description)
    {
        counter->flags |= sChannel::sCounter::DESCRIBED;
        slot.names += name;
    }
    Charge(slot);
    return true;
}

bool CK3Source::Hold_Trace(sChannel& slot, const uint8_t* record, uint32_t size)
{
    const uint32_t subtype = K3_Record_Subtype(U32(record));
    if (subtype == SUBTYPE_DATA)
    {
        if (!slot.sitesRefused || size < TRACE_DATA_MIN)
        {
            return true;
        }
        const sChannel::sDescribed* described = slot.described.Find(U16(record + 4));
        if (!described || !(described->flags & sChannel::sDescribed::SITE_REFUSED))
        {
            return true;
        }
        // Its number was spent all the same: the stream tells it as refused, not as never arrived.
        Track(slot, record, size);
        Refuse_Value(slot, false, U16(record + 4));
        return false;
    }
    // Every other record describes the stream, and its storage keeps a copy of it in memory; the close alone ends
    // the stream.
    const bool site = subtype == TRACE_SUBTYPE_SITE && size >= TRACE_SITE_MIN;
    const bool module = subtype == TRACE_SUBTYPE_MODULE && size == MODULE_SIZE;
    if (subtype == SUBTYPE_CLOSE)
    {
        return true;
    }
    const uint16_t id = U16(record + 4);
    const uint32_t hash = site || module ? Record_Hash(record, size) : 0;
    sChannel::sDescribed* described = site || module ? slot.described.Find(id) : nullptr;
    if (described && (site ? described->site : described->module) == hash)
    {
        // Sent again after a reset: the stream has it.
        return false;
    }
    if (slot.names + size > m_feed.Stream_Bounds().describingBytes || !m_account->Within_Bound())
    {
        if (site && !(described && described->site))
        {
            // Its calls are refused from now on, until a description of it fits (the entry costs a few bytes).
            if ((described = slot.described.Get(id)))
            {
                described->flags |= sChannel::sDescribed::SITE_REFUSED;
                slot.sitesRefused = true;
                Charge(slot);
            }
        }
        else if (!module)
        {
            // A thread's name (or another describing record) is lost: its calls are stored without it, and the
            // stream tells so.
            slot.stream->Add_Refused_Values(1);
        }
        else if (!(described && (described->module || (described->flags & sChannel::sDescribed::MODULE_REFUSED))))
        {
            // So is a module's, once (the program sends it again after a reset).
            slot.stream->Add_Refused_Values(1);
            if ((described = slot.described.Get(id)))
            {
                described->flags |= sChannel::sDescribed::MODULE_REFUSED;
                Charge(slot);
            }
        }
        return false;
    }
    if (site || module)
    {
        if (!(described = slot.described.Get(id)))
        {
            return false;
        }
        (site ? described->site : described->module) = hash;
        described->flags &= static_cast<uint8_t>(
            ~(site ? sChannel::sDescribed::SITE_REFUSED : sChannel::sDescribed::MODULE_REFUSED));
    }
    slot.names += size;
    Charge(slot);
    return true;
}

void CK3Source::Refuse_Value(sChannel& slot, bool counter, uint16_t id)
{
    slot.stream->Add_Refused_Values(1);
    if (m_wait)
    {
        return;
    }
    m_refusedValues = true;
    if (!counter || !m_mailbox)
    {
        return;
    }
    const auto at = std::lower_bound(slot.switchedOff.begin(), slot.switchedOff.end(), id);
    if (at != slot.switchedOff.end() && *at == id)
    {
        return;
    }
    if (slot.switchedOff.size() < SWITCHED_OFF)
    {
        const size_t capacity = slot.switchedOff.capacity();
        slot.switchedOff.insert(at, id);
        if (slot.switchedOff.capacity() != capacity)
        {
            Charge(slot);
        }
    }
    // The command the stream's own settings send for a counter switched off (its description, should the program
    // send it again, then says so, and the user may switch it on).
    std::vector<uint8_t> command(ENABLE_SIZE, 0);
    const uint32_t header = K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, TELEMETRY_SUBTYPE_ENABLE, ENABLE_SIZE);
    std::memcpy(command.data(), &header, sizeof(header));
    std::memcpy(command.data() + 4, &id, sizeof(id));
    m_mailbox->Send(slot.stream->Get_Channel(), command);
}

void CK3Source::Charge(sChannel& slot)
{
    uint64_t bytes = INFO_SIZE + slot.counters.Bytes() + slot.described.Bytes() +
                     slot.switchedOff.capacity() * sizeof(uint16_t);
    if (slot.before)
    {
        bytes += sizeof(*slot.before) + slot.before->counters.Bytes();
    }
    slot.stream->Charge(CK3LiveStream::eHeld::eSource, bytes);
}

void CK3Source::Declare(sChannel& slot, const uint8_t* record, uint32_t size)
{
    const uint32_t header = U32(record);
    if (K3_Record_Type(header) == K3_RECORD_TYPE_TELEMETRY && K3_Record_Subtype(header) == TELEMETRY_SUBTYPE_COUNTER &&
        size > COUNTER_HEAD)
    {
        // Held (Hold made it).
        if (sChannel::sCounter* counter = slot.counters.Find(U16(record + 4)))
        {
            counter->flags |= sChannel::sCounter::DECLARED;
        }
    }
}

void CK3Source::Declare_Unstored(uint32_t channel, const uint8_t* record, uint32_t size)
{
    const uint32_t header = U32(record);
    sK3History::sChannel* history = History_Channel(channel);
    if (!history || K3_Record_Type(header) != K3_RECORD_TYPE_TELEMETRY ||
        K3_Record_Subtype(header) != TELEMETRY_SUBTYPE_COUNTER || size <= COUNTER_HEAD)
    {
        return;
    }
    // The history is bounded in bytes: what a channel without a stream declares costs nothing beyond it.
    History_Counter(*history, U16(record + 4));
}

void CK3Source::Keep_Declared(uint32_t channel)
{
    sK3History::sChannel* history = History_Channel(channel);
    if (!history)
    {
        return;
    }
    const uint32_t made = history->counters.Count();
    m_channels[channel].counters.For_Each([history](uint16_t id, const sChannel::sCounter& counter) {
        if (counter.flags & sChannel::sCounter::DECLARED)
        {
            history->counters.Get(id);
        }
    });
    if (history->counters.Count() != made)
    {
        History_Resized();
    }
}

void CK3Source::Own_History(uint32_t channel, const uint8_t* info)
{
    sK3History* owner = History();
    if (!owner)
    {
        return;
    }
    // FNV-1a: the same channel announces itself with the same bytes every time.
    uint32_t identity = 2166136261u;
    for (uint32_t i = 0; i < INFO_SIZE; i++)
    {
        identity = (identity ^ info[i]) * 16777619u;
    }
    identity = identity ? identity : 1;
    std::unique_ptr<sK3History::sChannel>& history = owner->channels[channel];
    if (!history || history->identity != identity)
    {
        history = std::make_unique<sK3History::sChannel>();
        history->identity = identity;
        History_Resized();
    }
}

void CK3Source::Claim_Unstored(uint32_t channel)
{
    sChannel& slot = m_channels[channel];
    if (slot.closed)
    {
        // The stream before it is no longer listed (its user closed or deleted it): this one does not point to it
        // as to an earlier stream that holds the records before its own, and counts as lost what that one dropped
        // after its close (the feed adds it, once it handled all of that one's records). Where else the records
        // before it are, or that they were never stored, it still tells.
        slot.stream->Set_Follows_Closed(std::move(slot.closed));
        slot.closed.reset();
        slot.told = Zelmar::eStart_Earlier;
    }
    sK3History::sChannel* history = History_Channel(channel);
    if (!history)
    {
        slot.before.reset();
        return;
    }
    slot.before = std::make_unique<sK3History::sChannel>(*history);
    slot.refusedBefore = history->refusedStream;
    history->refusedStream = false;
    if (slot.refusedBefore)
    {
        // Told as it opens, whatever its numbers tell later: the records its program made while this server refused
        // the channel's stream went nowhere, also where its first numbers follow on (values held back and sent after,
        // a counter first valued now), and a user must not take it for a whole stream.
        slot.stream->Note_Start(Zelmar::eStart_Not_Stored);
        slot.told = Zelmar::eStart_Not_Stored;
    }
    uint64_t unstored = history->refused;
    history->counters.For_Each([&unstored](uint16_t, sK3History::sCounter& counter) {
        unstored += counter.refused;
        counter.refused = 0;
    });
    history->refused = 0;
    history->refusedLast = 0;
    if (unstored)
    {
        // Told at once, so that a stream that never gets a record says what it lacks.
        slot.stream->Add_Lost(unstored);
        slot.claimed = unstored;
        slot.stream->Note_Start(Zelmar::eStart_Not_Stored);
        slot.told = Zelmar::eStart_Not_Stored;
    }
}

void CK3Source::Restore_History(uint32_t channel)
{
    sChannel& slot = m_channels[channel];
    sK3History::sChannel* history = History_Channel(channel);
    if (!history)
    {
        return;
    }
    *history = slot.before ? *slot.before : sK3History::sChannel();
    history->refusedStream = true;
    if (slot.seen)
    {
        history->refused += slot.seen;
        history->refusedLast = slot.seenLast;
    }
    slot.counters.For_Each([history](uint16_t id, const sChannel::sCounter& counter) {
        if ((counter.flags & sChannel::sCounter::DECLARED) && counter.seen)
        {
            if (sK3History::sCounter* kept = history->counters.Get(id))
            {
                kept->refused += counter.seen;
            }
        }
    });
    History_Resized();
}

void CK3Source::Note_Unstored(uint32_t channel, const uint8_t* record, uint32_t size)
{
    const uint32_t header = U32(record);
    sK3History::sChannel* history = K3_Record_Subtype(header) == SUBTYPE_DATA ? History_Channel(channel) : nullptr;
    if (!history)
    {
        return;
    }
    if (K3_Record_Type(header) == K3_RECORD_TYPE_TRACE)
    {
        if (size < TRACE_DATA_MIN)
        {
            return;
        }
        // Counted once each, past what the channel's streams took.
        const uint32_t sequence = U32(record + TRACE_SEQUENCE_AT);
        const uint32_t step = sequence - (history->refused ? history->refusedLast : history->stored);
        if (step == 0 || step >= 0x80000000u)
        {
            return;
        }
        history->refused++;
        history->refusedLast = sequence;
        return;
    }
    if (size != VALUE_SIZE)
    {
        return;
    }
    // Only a counter the channel declared has a history (and an entry there).
    if (sK3History::sCounter* counter = history->counters.Find(U16(record + 4)))
    {
        counter->refused++;
    }
}

void CK3Source::Flush(uint32_t channel, const uint8_t* data, size_t begin, size_t end, uint32_t count)
{
    CK3LiveStream* stream = m_channels[channel].stream;
    if (!count || !stream)
    {
        return;
    }
    if (stream->Is_Closed())
    {
        // Nobody reads this stream any more: it ends, counting these records as lost, and its channel counts as
        // refused until it announces itself again, as one whose stream gave way does. A network sender's window
        // that holds them is not acknowledged: its program counts what it discards, and its channel goes on in a
        // new stream.
        const uint32_t calls = Data_Records(data + begin, end - begin);
        stream->Add_Lost(calls);
        stream->Add_Lost_Closed(calls);
        End_Stream(channel);
        m_channels[channel].refused = true;
        m_untold = m_untold || (!m_wait && calls);
        return;
    }
    if (m_channels[channel].place)
    {
        m_channels[channel].place->Touch(m_feed.Caps().Now());
    }
    // A file waits for room; a network sender's window came only once there was room for it (CStreamFeed::Has_Room),
    // and is acknowledged only once its records are kept, so none of it is dropped for the bound.
    m_feed.Push(stream, data + begin, static_cast<uint32_t>(end - begin), count,
                m_wait ? CStreamFeed::eFull::eWait : CStreamFeed::eFull::eTake, &m_lastMark);
}

bool CK3Source::Joinable(const uint8_t* data, uint32_t size)
{
    size_t at = 0;
    while (data && size - at >= 4)
    {
        const uint32_t header = U32(data + at);
        const uint32_t length = K3_Record_Size(header);
        const uint32_t type = K3_Record_Type(header);
        const uint32_t subtype = K3_Record_Subtype(header);
        if (length < 4 || length > size - at || (type != K3_RECORD_TYPE_TRACE && type != K3_RECORD_TYPE_TELEMETRY) ||
            subtype == SUBTYPE_INFO || subtype == SUBTYPE_CLOSE)
        {
            return false;
        }
        at += length;
    }
    return data && at == size;
}

bool CK3Source::Feed(uint32_t channel, const uint8_t* data, uint32_t size)
{
    if (channel >= m_channels.size() || !data)
    {
        m_malformed++;
        return false;
    }
    if (sK3History* history = History())
    {
        history->Owner()->Touch(*history);
    }
    bool whole = true;
    size_t at = 0;
    size_t batch = 0;       // first record of the batch not yet pushed
    uint32_t count = 0;
    while (at < size)
    {
        if (size - at < 4)
        {
            whole = false;
            break;
        }
        uint32_t header = U32(data + at);
        uint32_t length = K3_Record_Size(header);
        uint32_t type = K3_Record_Type(header);
        if (length < 4 || length > size - at || (type != K3_RECORD_TYPE_TRACE && type != K3_RECORD_TYPE_TELEMETRY))
        {
            whole = false;
            break;
        }
        sChannel& slot = m_channels[channel];
        const uint8_t* record = data + at;
        if (K3_Record_Subtype(header) == SUBTYPE_INFO && length == INFO_SIZE)
        {
            // A sender that connects again announces its channels again: the same channel goes on, unless its
            // stream was closed meanwhile.
            if (slot.stream && !slot.stream->Is_Closed() && m_infos[channel] &&
                std::memcmp(m_infos[channel]->data(), record, INFO_SIZE) == 0)
            {
                // Its program started over: a counter it still sends values of is switched off anew.
                if (slot.switchedOff.capacity())
                {
                    std::vector<uint16_t>().swap(slot.switchedOff);
                    Charge(slot);
                }
                Flush(channel, data, batch, at, count);
                count = 0;
                at += length;
                batch = at;
                continue;
            }
            Flush(channel, data, batch, at, count);
            count = 0;
            batch = at;
            const uint8_t* next = at + length < size ? record + length : nullptr;
            Start_Stream(channel, record, next, next ? size - at - length : 0);
            if (!slot.stream)
            {
                Note_Refused(false);
                at += length;
                batch = at;
                continue;
            }
        }
        else if (!slot.stream)
        {
            if (slot.refused)
            {
                Note_Refused(K3_Record_Subtype(header) == SUBTYPE_DATA);
                Declare_Unstored(channel, record, length);
                Note_Unstored(channel, record, length);
                // The refused channel ended: a stream it opens later is another one.
                slot.refused = K3_Record_Subtype(header) != SUBTYPE_CLOSE;
            }
            else
            {
                m_feed.Note_Orphans(1);
            }
            at += length;
            batch = at;
            continue;
        }
        else if ((type == K3_RECORD_TYPE_TRACE) != (slot.stream->Get_Kind() == CK3LiveStream::eKind::eTrace))
        {
            Flush(channel, data, batch, at, count);
            count = 0;
            m_malformed++;
            at += length;
            batch = at;
            continue;
        }
        else if (!Hold(slot, record, length))
        {
            // A counter beyond what the server holds for the stream: its records go no further.
            Flush(channel, data, batch, at, count);
            count = 0;
            at += length;
            batch = at;
            continue;
        }
        else
        {
            Note(slot.stream, record, length);
            // Only a history asks what the channel declared (a file's streams have none).
            if (m_history)
            {
                Declare(slot, record, length);
            }
            Track(slot, record, length);
        }
        count++;
        at += length;
        if (K3_Record_Subtype(header) == SUBTYPE_CLOSE && slot.stream)
        {
            Flush(channel, data, batch, at, count);
            count = 0;
            batch = at;
            End_Stream(channel, true);
        }
    }
    Flush(channel, data, batch, at, count);
    if (!whole)
    {
        m_malformed++;
    }
    return whole;
}

// The live stream of one K3 channel: state, lost records, settings that become channel commands.
#include "K3LiveStream.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "K3Client.h"

namespace
{
// Indexed by verbosity level 0..5, the range Make_Setting offers and Apply accepts.
const char* const LEVELS[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};
// Trace verbosity command: 4-byte header, 4-byte level, 2-byte id. The telemetry enable command is
// header, 2-byte id, 2-byte switch, which makes 8.
constexpr uint32_t VERBOSITY_RECORD_SIZE = 10;
constexpr uint32_t ENABLE_RECORD_SIZE = 8;
constexpr uint32_t SUBTYPE_COMMAND = 3;  // trace verbosity, telemetry enable

// Little-endian: 0x1234 puts 0x34 at `at` and 0x12 at at+1.
void Put_U16(std::vector<uint8_t>& out, size_t at, uint16_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put_U32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
    {
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}
} // namespace

// The clock is monotonic, so silence measured against lastSeen ignores wall-clock changes. For
// example, 5 s and 250000000 ns give 5250.
uint64_t K3_Monotonic_Ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The lock keeps Detach from clearing m_send while a send runs; after Detach, records are dropped
// silently.
void CK3CommandMailbox::Send(uint32_t channel, const std::vector<uint8_t>& record)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_send)
    {
        m_send(channel, record);
    }
}

void CK3CommandMailbox::Detach()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_send = nullptr;
}

// Only streams with a mailbox get settings. The others just charge their own size, under the
// settings lock that Build_Settings otherwise takes itself.
CK3LiveStream::CK3LiveStream(eKind kind, uint32_t channel, const Tz::stStreamInfo& info,
                             std::shared_ptr<sK3Liveness> live, std::shared_ptr<CK3CommandMailbox> mailbox)
    : m_kind(kind), m_channel(channel), m_info(info), m_live(std::move(live)), m_mailbox(std::move(mailbox))
{
    if (m_mailbox)
    {
        Build_Settings();
        return;
    }
    std::lock_guard<std::mutex> guard(m_settingsMutex);
    Charge_Settings();
}

CK3LiveStream::~CK3LiveStream()
{
    // Done first, so the account gets back all the stream held before the members go.
    Set_Finished();
    if (m_writer)
    {
        m_writer->Release();
    }
    // Whoever still holds a setting must not reach this stream through it.
    if (m_root)
    {
        m_root->Set_Applyer(nullptr, 1);
        m_root->Release();
    }
    if (m_options)
    {
        m_options->Release();
    }
}

int32_t CK3LiveStream::Add_Ref()
{
    return ++m_count;
}

int32_t CK3LiveStream::Release()
{
    int32_t count = --m_count;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

int32_t CK3LiveStream::Is_Active(uint32_t* active)
{
    if (!active)
    {
        return Tz::eBadArgument;
    }
    *active = (m_finished || m_closed) ? 0 : 1;
    return Tz::eOk;
}

// Finished or closed beats silence. A sender marked ended is never reported offline: it stays
// online until the stream finishes. For example, lastSeen 1000, now 4500 and silentMs 3000 give
// 3500 > 3000, so the stream is offline.
int32_t CK3LiveStream::Get_Connection_State(Tz::stStreamState* state)
{
    if (!state)
    {
        return Tz::eBadArgument;
    }
    if (m_finished || m_closed)
    {
        state->dwState = Tz::eStreamFinished;
    }
    else if (!m_live->ended && K3_Monotonic_Ms() - m_live->lastSeen.load() > m_live->silentMs)
    {
        state->dwState = Tz::eStreamOffline;
    }
    else
    {
        state->dwState = Tz::eStreamOnline;
    }
    return Tz::eOk;
}

// The first call makes every noted setting and recharges for them; later Notes make theirs at
// once. The caller gets its own reference, or null when the stream has no settings group.
int32_t CK3LiveStream::Get_Prop(CProperty*& prop)
{
    std::lock_guard<std::mutex> guard(m_settingsMutex);
    if (m_options && !m_built)
    {
        m_built = true;
        m_noted.For_Each(
            [this](uint16_t id, const sNoted& noted) { Make_Setting(id, &m_names[noted.name], noted.value); });
        Charge_Settings();
    }
    prop = m_options;
    if (prop)
    {
        prop->Add_Ref();
    }
    return Tz::eOk;
}

int32_t CK3LiveStream::Close()
{
    m_closed = true;
    return Tz::eOk;
}

void CK3LiveStream::Build_Settings()
{
    std::lock_guard<std::mutex> guard(m_settingsMutex);
    CProperty* use = nullptr;
    // A settings name may not hold the path separator.
    std::string name = m_info.pStreamName[0] ? m_info.pStreamName : "Stream";
    std::replace(name.begin(), name.end(), '/', '_');
    // Without a root, m_options stays null, so Note ignores every announcement and Get_Prop hands
    // out null.
    if (!CProperty::Create(nullptr, CProperty::eGroup, name.c_str(), m_root) || !m_root)
    {
        Charge_Settings();
        return;
    }
    if (CProperty::Create(m_root, CProperty::eInt, "Use local settings", use) && use)
    {
        use->Set_Range(0, 1);
        use->Set_Desc("Keep the stream's settings for its next run");
        use->Release();
    }
    const char* group = m_kind == eKind::eTrace ? "Verbosity" : "Counters";
    // Not checked: if this fails, m_options stays null and the stream simply has no settings.
    CProperty::Create(m_root, CProperty::eGroup, group, m_options);
    m_root->Set_Applyer(this, 1);
    // The root, its switch and the group: about what a module's setting takes each.
    m_settingBytes = 3 * MODULE_SETTING_BYTES;
    if (m_kind == eKind::eTrace)
    {
        // Id 0 stands for the whole channel, starting at level 0 ("Trace").
        Note(0, "Channel", 0);
    }
    Charge_Settings();
}

void CK3LiveStream::Note_Module(uint16_t id, const std::string& name, uint32_t verbosity)
{
    std::lock_guard<std::mutex> guard(m_settingsMutex);
    Note(id, name, verbosity);
}

void CK3LiveStream::Note_Counter(uint16_t id, const std::string& name, bool on)
{
    std::lock_guard<std::mutex> guard(m_settingsMutex);
    Note(id, name, on ? 1 : 0);
}

// Only the first announcement of an id counts; repeats, empty names and streams without settings
// are ignored. Names go into m_names as NUL-terminated strings: "Net" then "Disk" get offsets 0
// and 4.
void CK3LiveStream::Note(uint16_t id, const std::string& name, uint32_t value)
{
    if (!m_options || name.empty() || m_noted.Find(id))
    {
        return;
    }
    sNoted* noted = m_noted.Get(id);
    if (!noted)
    {
        return;
    }
    // The offset is taken before the name is appended, so it points at the name's first byte.
    noted->name = static_cast<uint32_t>(m_names.size());
    noted->value = value;
    m_names.insert(m_names.end(), name.begin(), name.end());
    m_names.push_back('\0');
    if (m_built)
    {
        Make_Setting(id, &m_names[noted->name], value);
    }
    Charge_Settings();
}

// Trace streams get an enum of the six levels, telemetry streams a 0/1 integer. A level of 6 or
// more shows as 0.
void CK3LiveStream::Make_Setting(uint16_t id, const char* name, uint32_t value)
{
    CProperty* setting = nullptr;
    const bool module = m_kind == eKind::eTrace;
    if (!CProperty::Create(m_options, module ? CProperty::eEnum : CProperty::eInt, name, setting) || !setting)
    {
        return;
    }
    if (module)
    {
        for (uint32_t level = 0; level < 6; level++)
        {
            setting->Add_Item(LEVELS[level], level);
        }
        setting->Set_Desc(id ? "Lowest level the module sends" : "Lowest level the channel sends");
        // Told before the applyer sees it: the sender already has this verbosity.
        setting->Set_Applyer(nullptr, 0);
        setting->Set_Current_Index(static_cast<int32_t>(value < 6 ? value : 0));
    }
    else
    {
        setting->Set_Range(0, 1);
        setting->Set_Value(value ? 1 : 0);
        setting->Set_Desc("1: the counter sends its samples, 0: it stays silent");
    }
    {
        // The id is recorded before this becomes the applyer, so Apply finds it for every change
        // that reaches it.
        std::lock_guard<std::mutex> ids(m_idsMutex);
        m_ids[setting] = id;
    }
    setting->Set_Applyer(this, 0);
    setting->Release();
    // For example, the module "Net" adds 1024 + 3 + 1 = 1028 bytes.
    m_settingBytes += (module ? MODULE_SETTING_BYTES : COUNTER_SETTING_BYTES) + std::strlen(name) + 1;
}

void CK3LiveStream::Charge_Settings()
{
    // Capacity rather than size, since that is what the name buffer has allocated.
    Charge(eHeld::eStream, sizeof(*this) + m_noted.Bytes() + m_names.capacity() + m_settingBytes);
}

// Replaces the part's figure rather than adding to it; Settle then passes only the difference on.
void CK3LiveStream::Charge(eHeld part, uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_heldMutex);
    m_held[static_cast<size_t>(part)] = bytes;
    Settle();
}

uint64_t CK3LiveStream::Held()
{
    std::lock_guard<std::mutex> guard(m_heldMutex);
    return m_held[0] + m_held[1] + m_held[2];
}

// The account is given the new total less what it was given before. With 5000 charged and 5200 now
// held, the account and each whole above it rise by 200.
void CK3LiveStream::Settle()
{
    if (!m_account)
    {
        return;
    }
    const uint64_t held = m_held[0] + m_held[1] + m_held[2];
    m_account->Charge(held, m_charged);
    m_charged = held;
}

// The stream's charge moves from any former account to the new one. A finished stream is given no
// account, so it charges nothing from then on.
void CK3LiveStream::Set_Account(std::shared_ptr<sK3Held> account)
{
    std::lock_guard<std::mutex> guard(m_heldMutex);
    if (m_account)
    {
        m_account->Charge(0, m_charged);
        m_account->Remove_Stream();
    }
    m_charged = 0;
    m_account = m_finished ? nullptr : std::move(account);
    m_first = m_account && m_account->Add_Stream();
    Settle();
}

bool CK3LiveStream::Account_Within_Bound()
{
    std::lock_guard<std::mutex> guard(m_heldMutex);
    return !m_account || m_account->Within_Bound();
}

bool CK3LiveStream::Account_Lets_Open()
{
    std::lock_guard<std::mutex> guard(m_heldMutex);
    return !m_account || m_first || m_account->Within_Bound();
}

// True when the account's bytes exceed its current Share, which shrinks as other holders arrive.
bool CK3LiveStream::Account_Over_Share()
{
    std::lock_guard<std::mutex> guard(m_heldMutex);
    return m_account && m_account->bytes.load(std::memory_order_relaxed) > m_account->Share();
}

// m_finished is set before the lock, so a later Set_Account sees it and takes no account. A second
// call finds no account and changes nothing.
void CK3LiveStream::Set_Finished()
{
    m_finished = true;
    std::lock_guard<std::mutex> guard(m_heldMutex);
    if (m_account)
    {
        m_account->Charge(0, m_charged);
        m_account->Remove_Stream();
        m_account.reset();
    }
    m_charged = 0;
}

// Properties without an id, such as the root, "Use local settings" and the group, are let through
// with no command. Returning 0 refuses the change when the stream is finished, closed or its
// sender ended, or when the value is out of range.
CProperty::tBool CK3LiveStream::Apply(CProperty* property, const void*)
{
    uint16_t id = 0;
    {
        std::lock_guard<std::mutex> ids(m_idsMutex);
        auto found = m_ids.find(property);
        if (found == m_ids.end())
        {
            return 1;
        }
        id = found->second;
    }
    if (m_finished || m_closed || m_live->ended)
    {
        return 0;
    }
    std::vector<uint8_t> record;
    if (m_kind == eKind::eTrace)
    {
        int32_t index = 0;
        if (!property->Get_Current_Index(index) || index < 0 || index > 5)
        {
            return 0;
        }
        record.resize(VERBOSITY_RECORD_SIZE);
        // Layout: header, level at 4, module id at 8.
        Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TRACE, SUBTYPE_COMMAND, VERBOSITY_RECORD_SIZE));
        Put_U32(record, 4, static_cast<uint32_t>(index));
        Put_U16(record, 8, id);
    }
    else
    {
        long long on = 0;
        if (!property->Get_Value(on) || (on != 0 && on != 1))
        {
            return 0;
        }
        record.resize(ENABLE_RECORD_SIZE);
        // Layout: header, counter id at 4, switch at 6.
        Put_U32(record, 0, K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, SUBTYPE_COMMAND, ENABLE_RECORD_SIZE));
        Put_U16(record, 4, id);
        Put_U16(record, 6, static_cast<uint16_t>(on));
    }
    // Returns 1 even when the mailbox was detached and the record dropped.
    m_mailbox->Send(m_channel, record);
    return 1;
}

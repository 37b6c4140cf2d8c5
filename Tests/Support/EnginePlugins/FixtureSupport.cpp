// Journal, load indices and in-memory stream objects shared by the fixture plug-ins.
#include "FixtureSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace Fixture
{
namespace
{
// Count of CStoredReader and CLiveStream objects alive. Each constructor adds one and each
// destructor takes one away, so Live_Objects returning to its earlier value tells a test that
// every object handed out was released.
std::atomic<long> g_live{0};
// Raised once per registration attempt through Count_Registered, whether or not the core accepted
// the stream.
std::atomic<unsigned long> g_registered{0};
// Stays null until a test calls Set_Property_Hook, and until then CLiveStream::Get_Prop hands out
// nothing.
CProperty* (*g_propertyHook)() = nullptr;

// One mutex guards both the control map and the event list, so Clear_Controls empties the two in
// one step.
std::mutex& Control_Mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Controls keyed by stream name; a null name is stored and looked up as the empty string.
std::map<std::string, stStreamControl>& Controls()
{
    static std::map<std::string, stStreamControl> controls;
    return controls;
}

std::vector<std::string>& Event_List()
{
    static std::vector<std::string> events;
    return events;
}

// Kept apart from Control_Mutex; it guards only the counters of Next_Index.
std::mutex& Index_Mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Copies at most size - 1 bytes and always terminates, except with size 0, when target is left
// untouched. A null text gives an empty string, and with size 4 the text "abcdef" becomes "abc".
void Copy_Bounded(char* target, size_t size, const char* text)
{
    if (size == 0) {
        return;
    }
    const size_t length = text ? std::min(strlen(text), size - 1) : 0;
    if (length) {
        memcpy(target, text, length);
    }
    target[length] = '\0';
}

// One trace record as the fixture keeps it; the texts live as long as the record set.
struct stRecord
{
    // Kept in 0..5 by Make_Records, the range CTraceReader counts per level.
    uint32_t level;
    uint16_t line;
    uint64_t time;
    std::string text;
    std::string file;
    std::string function;
    std::string thread;
    std::string module;
};
using tRecords = std::vector<stRecord>;

std::shared_ptr<const tRecords> Make_Records(const char* streamName)
{
    auto records = std::make_shared<tRecords>();
    for (uint32_t i = 0; i < 16; ++i) {
        stRecord record;
        record.level = i % 6;
        record.line = static_cast<uint16_t>(100 + i);
        record.time = 10000ull * i;
        record.text = std::string(streamName) + " message " + std::to_string(i);
        record.file = "/src/fixture/Source" + std::to_string(i % 3) + ".cpp";
        record.function = "Function" + std::to_string(i % 4);
        record.thread = "Thread" + std::to_string(i % 2);
        record.module = "Module";
        records->push_back(std::move(record));
    }
    return records;
}

// Reader over a subset of the shared records: m_indices lists which records in which order, and a
// position in m_indices is the index callers use.
class CTraceReader final : public Tz::ITraceReader
{
public:
    // Counts the records of each level once here, so Get_Counters only hands out the array. A
    // level of 6 or more would not be counted.
    CTraceReader(std::shared_ptr<const tRecords> records, std::vector<uint64_t> indices)
        : m_records(std::move(records)), m_indices(std::move(indices))
    {
        for (uint64_t index : m_indices) {
            const uint32_t level = (*m_records)[index].level;
            if (level < 6) {
                ++m_counters[level];
            }
        }
    }

    // The array belongs to this reader and stays valid while the reader lives.
    int32_t Get_Counters(const uint64_t** counters) override
    {
        if (!counters) {
            return Tz::eBadArgument;
        }
        *counters = m_counters;
        return Tz::eOk;
    }

    int32_t Get_Count(uint64_t* count) override
    {
        if (!count) {
            return Tz::eBadArgument;
        }
        *count = m_indices.size();
        return Tz::eOk;
    }

    // The position picks an entry of m_indices, and that record's own index becomes wID and
    // dwSequence; thread ids 1 and 2 alternate with it. The string pointers point into the shared
    // records and stay valid while this reader holds them.
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts) override
    {
        if (!record || index >= m_indices.size()) {
            return Tz::eBadArgument;
        }
        const stRecord& source = (*m_records)[m_indices[index]];
        record->dwLevel = source.level;
        record->wID = static_cast<uint16_t>(m_indices[index]);
        record->dwSequence = static_cast<uint32_t>(m_indices[index]);
        record->dwModuleID = 1;
        record->dwThreadID = 1 + static_cast<uint32_t>(m_indices[index] % 2);
        record->qwTime = source.time;
        record->wLine = source.line;
        record->pFilePath = const_cast<char*>(source.file.c_str());
        // The name part follows the last slash, so "/src/fixture/Source2.cpp" gives "Source2.cpp";
        // with no slash the whole path is used.
        const size_t slash = source.file.rfind('/');
        record->pFileName = const_cast<char*>(source.file.c_str() + (slash == std::string::npos ? 0 : slash + 1));
        record->pFunction = const_cast<char*>(source.function.c_str());
        record->pThreadName = const_cast<char*>(source.thread.c_str());
        record->pModuleName = const_cast<char*>(source.module.c_str());
        // Text is copied only when asked with exactly 1 and the caller supplies a buffer, cut to
        // fit qwTextSize including the terminator.
        if (with_texts == 1 && record->pText && record->qwTextSize > 0) {
            Copy_Bounded(record->pText, static_cast<size_t>(record->qwTextSize), source.text.c_str());
        }
        return Tz::eOk;
    }

    // Either path or filtered must be given. When both are, the path is written and no reader is
    // made.
    int32_t Set_Filter(Tz::ITraceFilter* filter, const char* path, Tz::ITraceReader** filtered) override
    {
        if (!path && !filtered) {
            return Tz::eBadArgument;
        }
        std::vector<uint64_t> accepted;
        char text[16384];
        // Every record of this reader goes through the filter, and Check answering 0 keeps it.
        // Texts are fetched into the local buffer only when the filter says it searches text.
        for (uint64_t i = 0; i < m_indices.size(); ++i) {
            Tz::stTrace record{};
            record.pText = text;
            record.qwTextSize = sizeof(text);
            Get_Trace(i, &record, filter && filter->Is_Text_Search() ? 1 : 0);
            if (!filter || filter->Check(&record) == 0) {
                accepted.push_back(m_indices[i]);
            }
        }
        // The file holds only the count of kept records, as in "records 5". Otherwise a new reader
        // shares the records, owns the kept indices and starts with count 1, which goes to the
        // caller.
        if (path) {
            FILE* file = fopen(path, "w");
            if (!file) {
                return Tz::eFailure;
            }
            fprintf(file, "records %zu\n", accepted.size());
            fclose(file);
        } else {
            *filtered = new CTraceReader(m_records, std::move(accepted));
        }
        // The whole filtering is done before this point, so Get_Filter_Status can answer 100 at
        // once until Clr_Filter resets the flag.
        m_filtering = true;
        return Tz::eOk;
    }

    // Fails until Set_Filter has run on this reader, and again after Clr_Filter.
    int32_t Get_Filter_Status(uint32_t* percent) override
    {
        if (!percent || !m_filtering) {
            return Tz::eFailure;
        }
        *percent = 100;
        return Tz::eOk;
    }

    int32_t Clr_Filter(unsigned int) override
    {
        m_filtering = false;
        return Tz::eOk;
    }

    int32_t Add_Ref() override { return ++m_count; }

    // Deletes the object when the count reaches 0 and answers the count after the decrement, so a
    // caller can tell whether somebody else still holds it.
    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        return count;
    }

private:
    std::atomic<int32_t> m_count{1};
    std::atomic<bool> m_filtering{false};
    std::shared_ptr<const tRecords> m_records;
    std::vector<uint64_t> m_indices;
    // Records per level 0..5, filled once by the constructor.
    uint64_t m_counters[6] = {};
};

// 32 samples 10000 time units apart over two counters: sample i belongs to counter i % 2 and has
// the value i.
class CTelemetryReader final : public Tz::ITelemetryReader
{
public:
    CTelemetryReader()
    {
        for (uint64_t i = 0; i < SAMPLES; ++i) {
            Tz::stTelemetrySample sample{};
            sample.qwTime = 10000ull * i;
            sample.wID = static_cast<uint16_t>(i % COUNTERS);
            sample.dbValue = static_cast<double>(i);
            m_samples.push_back(sample);
        }
    }

    int32_t Get_Info(Tz::stTelemetryInfo* info) override
    {
        if (!info) {
            return Tz::eBadArgument;
        }
        info->wCounters = COUNTERS;
        // Time of the last sample, 310000, since the first one is at 0.
        info->qwDuration = m_samples.back().qwTime;
        info->qwSamples = m_samples.size();
        return Tz::eOk;
    }

    // Hands out ids 0 and 1 once each, in that order, then answers eBadArgument. The mutex keeps
    // two callers from getting the same id.
    int32_t Get_Next_Counter(uint16_t* id) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!id || m_delivered >= COUNTERS) {
            return Tz::eBadArgument;
        }
        *id = m_delivered++;
        return Tz::eOk;
    }

    // Ids Get_Next_Counter has not handed out yet: 2, then 1, then 0.
    uint32_t Get_New_Counters_Count() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return COUNTERS - m_delivered;
    }

    // Flag bit 1 fills the name and ranges and bit 2 the statistics; either can be asked for
    // alone. Counter 0 holds 0, 2 ... 30, so it has min 0, max 30 and avg 15. Counter 1 holds 1
    // ... 31 with avg 16, and each counter has 16 samples.
    int32_t Get_Counter(uint16_t id, Tz::stTelemetryCounter* counter, uint32_t flags) override
    {
        static const char* const names[COUNTERS] = {"Cpu", "Memory"};
        if (!counter || id >= COUNTERS) {
            return Tz::eBadArgument;
        }
        if (flags & 1u) {
            counter->pName = const_cast<char*>(names[id]);
            counter->dbRangeMin = 0;
            counter->dbRangeMax = SAMPLES;
            counter->dbAlarmMin = 0;
            counter->dbAlarmMax = SAMPLES;
        }
        if (flags & 2u) {
            counter->qwSamples = SAMPLES / COUNTERS;
            counter->dbMin = id;
            counter->dbMax = SAMPLES - COUNTERS + id;
            counter->dbAvg = (counter->dbMin + counter->dbMax) / 2;
        }
        return Tz::eOk;
    }

    // Rounds the time to the nearest sample, halves up: 14999 gives 1 and 15000 gives 2. Any time
    // past the last sample gives 31.
    int32_t Get_Nearest_Index(uint64_t time, uint64_t* index) override
    {
        if (!index) {
            return Tz::eBadArgument;
        }
        const uint64_t step = time / 10000ull + ((time % 10000ull) >= 5000 ? 1 : 0);
        *index = std::min<uint64_t>(step, SAMPLES - 1);
        return Tz::eOk;
    }

    // Copies from first as many samples as capacity allows: first 30 with capacity 8 copies 2. A
    // capacity of 0 copies nothing and still answers eOk.
    int32_t Get_Samples(uint64_t first, Tz::stTelemetrySample* samples, uint32_t capacity, uint32_t* count) override
    {
        if (!samples || !count || first >= m_samples.size()) {
            return Tz::eBadArgument;
        }
        const uint64_t available = m_samples.size() - first;
        const uint32_t copied = static_cast<uint32_t>(std::min<uint64_t>(available, capacity));
        memcpy(samples, &m_samples[first], copied * sizeof(Tz::stTelemetrySample));
        *count = copied;
        return Tz::eOk;
    }

    int32_t Add_Ref() override { return ++m_count; }

    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        return count;
    }

private:
    static constexpr uint16_t COUNTERS = 2;
    static constexpr uint64_t SAMPLES = 32;

    std::atomic<int32_t> m_count{1};
    std::mutex m_mutex;
    uint16_t m_delivered = 0;
    std::vector<Tz::stTelemetrySample> m_samples;
};

// Stored stream object. It owns one reference to an inner trace or telemetry reader chosen by the
// stream type and hands that inner reader out through Query_Interface.
class CStoredReader final : public virtual Tz::IStorageReader
{
public:
    // Without a path one is made up: owner "A" and stream "S1" give "/fixture/A/S1".
    CStoredReader(const char* owner, const GUID& type, const char* streamName, const char* path)
        : m_owner(owner ? owner : ""), m_name(streamName ? streamName : ""), m_type(type),
          m_path(path ? path : "/fixture/" + m_owner + "/" + m_name)
    {
        if (Tz::GUID_Equal(type, Tz::GUID_STREAM_TRACE)) {
            // The control's empty flag is read only here, so it must be set before the reader is
            // made; changing it later does not empty the reader.
            std::vector<uint64_t> all(Get_Control(m_name.c_str()).empty ? 0 : 16);
            for (uint64_t i = 0; i < all.size(); ++i) {
                all[i] = i;
            }
            m_trace = new CTraceReader(Make_Records(m_name.c_str()), std::move(all));
        } else if (Tz::GUID_Equal(type, Tz::GUID_STREAM_TELEMETRY)) {
            m_telemetry = new CTelemetryReader();
        }
        ++g_live;
    }

    // Adds a reference for the caller, who releases it on its own. The inner reader outlives this
    // object for as long as that reference is held.
    int32_t Query_Interface(Tz::eInterface id, void*& out) override
    {
        if (id == Tz::eTraceReader && m_trace) {
            m_trace->Add_Ref();
            out = m_trace;
            return Tz::eOk;
        }
        if (id == Tz::eTelemetryReader && m_telemetry) {
            m_telemetry->Add_Ref();
            out = m_telemetry;
            return Tz::eOk;
        }
        return Tz::eUnknownInterface;
    }

    int32_t Add_Ref() override { return ++m_count; }

    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // Reads the control anew on each call, so a test can change address, host or process while the
    // reader lives. With family 0 or any other value, sAddress is left as the caller gave it.
    int32_t Get_Info(Tz::stStreamInfo* info) override
    {
        if (!info) {
            return Tz::eBadArgument;
        }
        const stStreamControl control = Get_Control(m_name.c_str());
        info->sType = m_type;
        if (control.family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&info->sAddress);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(9009);
            memcpy(&v4->sin_addr, control.address, 4);
        } else if (control.family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&info->sAddress);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(9009);
            memcpy(&v6->sin6_addr, control.address, 16);
        }
        Copy_Bounded(info->pNode, sizeof(info->pNode), control.host.c_str());
        info->dwProcessId = control.pid;
        Copy_Bounded(info->pProcessName, sizeof(info->pProcessName), control.process.c_str());
        Copy_Bounded(info->pStreamName, sizeof(info->pStreamName), m_name.c_str());
        // A fixed start time, so every run reports the same stream time; it is stored as two
        // 32-bit halves.
        const uint64_t start = Tz::TICKS_1601_TO_1970 + 17000000000000000ull;
        info->sStreamTime.dwLow = static_cast<uint32_t>(start);
        info->sStreamTime.dwHigh = static_cast<uint32_t>(start >> 32);
        // A processTime of 0 in the control falls back to the same fixed start time.
        const uint64_t process = control.processTime ? control.processTime : start;
        info->sProcessTime.dwLow = static_cast<uint32_t>(process);
        info->sProcessTime.dwHigh = static_cast<uint32_t>(process >> 32);
        return Tz::eOk;
    }

    // Each call hands out a fresh strdup copy, so the result does not depend on this reader
    // staying alive.
    int32_t Get_Path(const char** path) override
    {
        if (!path) {
            return Tz::eBadArgument;
        }
        *path = strdup(m_path.c_str());
        return *path ? Tz::eOk : Tz::eFailure;
    }

    int32_t Get_Size(uint64_t* size) override
    {
        if (!size) {
            return Tz::eBadArgument;
        }
        *size = 4096;
        return Tz::eOk;
    }

    int32_t Get_Description(Tz::stStorageDescription* description) override
    {
        if (!description) {
            return Tz::eBadArgument;
        }
        const stStreamControl control = Get_Control(m_name.c_str());
        description->dwLevel = control.level;
        if (description->pText && description->qwTextSize > 0) {
            Copy_Bounded(description->pText, static_cast<size_t>(description->qwTextSize),
                         control.description.c_str());
        }
        return Tz::eOk;
    }

    // Only journals, records and answers the control's deleteResult; the object itself stays until
    // its last Release.
    int32_t Delete() override
    {
        Journal("%s Delete %s", m_owner.c_str(), m_name.c_str());
        Record("reader-delete " + m_name);
        return Get_Control(m_name.c_str()).deleteResult;
    }

private:
    // Private, so Release is the only way to destroy it. The journal line is skipped when quiet,
    // but the reader-gone event is always recorded.
    ~CStoredReader()
    {
        if (m_trace) {
            m_trace->Release();
        }
        if (m_telemetry) {
            m_telemetry->Release();
        }
        if (!Quiet()) {
            Journal("%s reader %s destroyed", m_owner.c_str(), m_name.c_str());
        }
        Record("reader-gone " + m_name);
        --g_live;
    }

    std::atomic<int32_t> m_count{1};
    std::string m_owner;
    std::string m_name;
    GUID m_type;
    std::string m_path;
    CTraceReader* m_trace = nullptr;
    CTelemetryReader* m_telemetry = nullptr;
};

// Live stream object whose answers come from its stream's control until Close. After Close it
// reports itself inactive and finished, whatever the control says.
class CLiveStream final : public Tz::IStreamEx
{
public:
    CLiveStream(const char* owner, const char* streamName)
        : m_owner(owner ? owner : ""), m_name(streamName ? streamName : "")
    {
        ++g_live;
    }

    int32_t Reserved_Slot0() override { return Tz::eNotDone; }
    int32_t Add_Ref() override { return ++m_count; }

    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    int32_t Reserved_Slot3() override { return Tz::eNotDone; }

    // After Close this answers inactive with eOk. Before that it answers the control's
    // activeResult, and writes the active value only when that result is eOk.
    int32_t Is_Active(uint32_t* active) override
    {
        if (!active) {
            return Tz::eBadArgument;
        }
        if (m_closed) {
            *active = 0;
            return Tz::eOk;
        }
        const stStreamControl control = Get_Control(m_name.c_str());
        if (control.activeResult == Tz::eOk) {
            *active = control.active;
        }
        return control.activeResult;
    }

    // Same pattern as Is_Active: finished after Close, otherwise the control's stateResult, with
    // the state written only on eOk.
    int32_t Get_Connection_State(Tz::stStreamState* state) override
    {
        if (!state) {
            return Tz::eBadArgument;
        }
        if (m_closed) {
            state->dwState = Tz::eStreamFinished;
            return Tz::eOk;
        }
        const stStreamControl control = Get_Control(m_name.c_str());
        if (control.stateResult == Tz::eOk) {
            state->dwState = control.state;
        }
        return control.stateResult;
    }

    int32_t Get_Prop(CProperty*& prop) override
    {
        // A settings group needs the property tree, which the fixtures do not carry: a test that wants one
        // gets the stream's properties through the hook below.
        prop = Get_Control(m_name.c_str()).withProperties && g_propertyHook ? g_propertyHook() : nullptr;
        return Tz::eOk;
    }

    // Marks the stream closed without releasing it; the holder's last Release still ends it.
    int32_t Close() override
    {
        Record("stream-close " + m_name);
        m_closed = true;
        return Tz::eOk;
    }

private:
    // Private, so only Release destroys it. The stream-gone event is recorded even when quiet.
    ~CLiveStream()
    {
        if (!Quiet()) {
            Journal("%s stream %s destroyed", m_owner.c_str(), m_name.c_str());
        }
        Record("stream-gone " + m_name);
        --g_live;
    }

    std::atomic<int32_t> m_count{1};
    std::atomic<bool> m_closed{false};
    std::string m_owner;
    std::string m_name;
};
} // namespace

// Nothing happens unless ENV_JOURNAL names a file, which is opened in append mode for every line.
// vsnprintf keeps at most 1022 characters, so a 2000-character message is cut to 1022, the newline
// goes at index 1022, and 1023 bytes are written in one call.
void Journal(const char* format, ...)
{
    const char* path = getenv(ENV_JOURNAL);
    if (!path || !*path) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // vsnprintf answers the length the text would have had, so it is clamped to the point where
    // the text was actually cut.
    length = std::min(length, static_cast<int>(sizeof(line) - 2));
    line[length] = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const ssize_t written = write(fd, line, static_cast<size_t>(length) + 1);
    static_cast<void>(written);
    close(fd);
}

// Reads the environment on every call, so a test can switch quiet mode between calls.
bool Quiet()
{
    return Env_Int(ENV_QUIET, 0) != 0;
}

// The map inserts 0 for a new kind and the post-increment answers it, so successive calls with
// "viewer" give 0, 1 and 2. A null kind shares the counter of "".
unsigned Next_Index(const char* kind)
{
    static std::map<std::string, unsigned> indices;
    std::lock_guard<std::mutex> guard(Index_Mutex());
    return indices[kind ? kind : ""]++;
}

// The whole value must be a decimal number: "12" gives 12, while "12x" or an empty value gives
// fallback.
long Env_Int(const char* name, long fallback)
{
    const char* text = getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    return end && *end == '\0' ? value : fallback;
}

// With "5,9,5", index 1 gives 9 and index 3 gives fallback. An empty value also gives fallback, as
// does an item at or before the index that is not a number.
long Env_List(const char* name, unsigned index, long fallback)
{
    const char* text = getenv(name);
    if (!text) {
        return fallback;
    }
    for (unsigned i = 0; *text; ++i) {
        char* end = nullptr;
        const long value = strtol(text, &end, 10);
        if (end == text) {
            return fallback;
        }
        if (i == index) {
            return value;
        }
        // A separator other than a comma is not skipped here; the next strtol starts at it and
        // skips only leading white space.
        text = *end == ',' ? end + 1 : end;
    }
    return fallback;
}

std::string Env_Text(const char* name)
{
    const char* text = getenv(name);
    return text ? text : "";
}

// Mixes each byte of the name into a 32-bit hash by xor and multiply, and the hash fills the first
// field while the others are fixed, so equal names give equal GUIDs. A null name hashes like the
// empty name.
GUID Guid_Of(const char* name)
{
    uint32_t hash = 0x811C9DC5u;
    for (const char* at = name; at && *at; ++at) {
        hash = (hash ^ static_cast<unsigned char>(*at)) * 16777619u;
    }
    GUID guid{hash, 0xF1A7, 0x7E57, {'F', 'I', 'X', 'T', 'U', 'R', 'E', 0}};
    return guid;
}

// pFormats points to a string literal, which lives as long as the library stays mapped.
void Fill_Info(Tz::stPluginInfo* info, const char* name, Tz::ePluginType type, uint32_t version)
{
    info->sGUID = Guid_Of(name);
    info->dwType = type;
    info->dwVersion = version;
    info->pFormats = "Fixture files (*.fix)";
    Copy_Bounded(info->pName, sizeof(info->pName), name);
}

Tz::IStorageReader* New_Reader(const char* owner, const GUID& type, const char* streamName, const char* path)
{
    return new CStoredReader(owner, type, streamName, path);
}

Tz::IStreamEx* New_Stream(const char* owner, const char* streamName)
{
    return new CLiveStream(owner, streamName);
}

long Live_Objects()
{
    return g_live.load();
}

// Stores a copy, replacing any earlier control of the same name.
void Set_Control(const char* streamName, const stStreamControl& control)
{
    std::lock_guard<std::mutex> guard(Control_Mutex());
    Controls()[streamName ? streamName : ""] = control;
}

// Answers a copy, or the defaults of stStreamControl when the name has none, so callers use it
// without holding the lock.
stStreamControl Get_Control(const char* streamName)
{
    std::lock_guard<std::mutex> guard(Control_Mutex());
    const auto found = Controls().find(streamName ? streamName : "");
    return found == Controls().end() ? stStreamControl() : found->second;
}

// Also empties the event list, under the same lock.
void Clear_Controls()
{
    std::lock_guard<std::mutex> guard(Control_Mutex());
    Controls().clear();
    Event_List().clear();
}

void Record(const std::string& event)
{
    std::lock_guard<std::mutex> guard(Control_Mutex());
    Event_List().push_back(event);
}

// Takes the copy under the lock, so the caller can read it while objects keep recording.
std::vector<std::string> Events()
{
    std::lock_guard<std::mutex> guard(Control_Mutex());
    return Event_List();
}

void Clear_Events()
{
    std::lock_guard<std::mutex> guard(Control_Mutex());
    Event_List().clear();
}

namespace
{
std::atomic<bool> g_recordShows{false};
}

void Record_Shows(bool on)
{
    g_recordShows = on;
}

bool Recording_Shows()
{
    return g_recordShows;
}

void Count_Registered()
{
    ++g_registered;
}

unsigned long Registered()
{
    return g_registered.load();
}

void Set_Property_Hook(CProperty* (*hook)())
{
    g_propertyHook = hook;
}

} // namespace Fixture

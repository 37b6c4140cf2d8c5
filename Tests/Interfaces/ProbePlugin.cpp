// A plug-in built without the project's contract headers: its interfaces are declared again below, and its
// records are written at raw byte offsets. The host-side test loads it with dlopen, so a slot or offset that
// differs between this copy and the project's headers shows up as a wrong value instead of being shared.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Probe
{

// A 16-byte GUID: one 32-bit field, two 16-bit fields and eight tail bytes. Is_Stream_Supported
// reads a and d[7] straight from the host's record.
struct Guid
{
    uint32_t a;
    uint16_t b;
    uint16_t c;
    uint8_t d[8];
};

// Slots follow the order in which the probe calls the host's node. The test's CFakeNode overrides
// the project's IBNode, so any difference in order makes Open_Storage reach a different method.
class Node
{
public:
    virtual int32_t GetName(char** out) = 0;
    virtual int32_t SetName(const char* name) = 0;
    virtual int32_t Copy(Node* source) = 0;
    virtual int32_t GetAttr(unsigned int index, const char*& name) = 0;
    virtual int32_t DelAttr(const char* name) = 0;
    virtual int32_t GetAttrInt32(const char* name, int* value) = 0;
    virtual int32_t GetAttrText(const char* name, char** value) = 0;
    virtual int32_t SetAttrInt32(const char* name, int value) = 0;
    virtual int32_t SetAttrText(const char* name, const char* value) = 0;
    virtual int32_t GetNext(Node** out) = 0;
    virtual int32_t GetNext(const char* name, Node** out) = 0;
    virtual int32_t GetChildFirst(Node** out) = 0;
    virtual int32_t GetChildFirst(const char* name, Node** out) = 0;
    virtual int32_t AddChildEmpty(const char* name, Node** out) = 0;
    virtual int32_t DelChild(Node* child) = 0;
    virtual int32_t Del() = 0;
    virtual int32_t Add_Ref() = 0;
    virtual int32_t Release() = 0;
};

class Base
{
public:
    // The host answers these three slots as Query_Interface, Add_Ref and Release.
    virtual int32_t Query(uint32_t id, void*& out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
};

class Plugin
{
public:
    // The probe never calls these; Choose only passes Plugin pointers back to the host.
    virtual int32_t Info(void* info) = 0;
    virtual int32_t Node_(Node*& node) = 0;
    virtual int32_t Prop(void*& prop) = 0;
    virtual int32_t Supported(const Guid* type) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
};

class Enumerator
{
public:
    // Reached in the host's enumerator as Get_Count, Get_Plugin, Add_Ref and Release.
    virtual unsigned int Count() = 0;
    virtual Plugin* At(size_t index) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
};

class Viewer;

class Viewers
{
public:
    // Only Count is called, once, by Create_Viewer.
    virtual unsigned int Count() = 0;
    virtual Viewer* At(unsigned int index) = 0;
};

class Viewer
{
public:
    virtual int32_t Show() = 0;
    virtual int32_t Close() = 0;
    // Takes a sender and nine unsigned values, in the order the test passes them and Closed()
    // reports back.
    virtual int32_t Position(Viewer* sender, unsigned int year, unsigned int month, unsigned int day,
                             unsigned int hour, unsigned int minute, unsigned int second, unsigned int ms,
                             unsigned int us, unsigned int hns) = 0;
    virtual int32_t Visible(unsigned int visible) = 0;
    virtual int32_t Closed() = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
};

class StreamEx
{
public:
    // The host's CFakeCore calls AddRef, Drop, Active and State, which must sit where Add_Ref,
    // Release, Is_Active and Get_Connection_State sit in the project's stream interface. Slot0 and
    // Slot3 are not called by the tests.
    virtual int32_t Slot0() = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
    virtual int32_t Slot3() = 0;
    virtual int32_t Active(uint32_t* active) = 0;
    virtual int32_t State(void* state) = 0;
    virtual int32_t Prop(void*& prop) = 0;
    virtual int32_t Close() = 0;
};

// Inherits Base virtually. The test's Add_Ref, Release and Query_Interface calls on the reader
// reach Base's slots, and its Delete must reach Remove.
class Reader : public virtual Base
{
public:
    virtual int32_t Info(void* info) = 0;
    virtual int32_t Path(const char** path) = 0;
    virtual int32_t Size(uint64_t* size) = 0;
    virtual int32_t Description(void* description) = 0;
    virtual int32_t Remove() = 0;
};

class Core : public Base
{
public:
    virtual int32_t Storage(void* info, void*& storage) = 0;
    // Called by Create_Provider; it must reach CFakeCore's Register_New_Stream. Storage is never
    // called.
    virtual int32_t Register(const void* context, Reader* reader, StreamEx* stream) = 0;
};

class TraceReader
{
public:
    virtual int32_t Counters(const uint64_t** counters) = 0;
    virtual int32_t Count(uint64_t* count) = 0;
    // Message text is copied only when texts is 1.
    virtual int32_t Trace(uint64_t index, void* record, unsigned int texts) = 0;
    virtual int32_t Filter(void* filter, const char* path, TraceReader** filtered) = 0;
    virtual int32_t FilterStatus(uint32_t* percent) = 0;
    virtual int32_t FilterClear(unsigned int discard) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
};

class TelemetryReader
{
public:
    virtual int32_t Info(void* info) = 0;
    virtual int32_t NextCounter(uint16_t* id) = 0;
    // Returns a count directly instead of a status code.
    virtual uint32_t NewCounters() = 0;
    virtual int32_t Counter(uint16_t id, void* counter, uint32_t flags) = 0;
    virtual int32_t Nearest(uint64_t time, uint64_t* index) = 0;
    virtual int32_t Samples(uint64_t first, void* samples, uint32_t capacity, uint32_t* count) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Drop() = 0;
};

class Provider : public virtual Base
{
public:
    // reserved must point at zero or the call is rejected.
    virtual int32_t Import(const char* path, uint64_t* reserved) = 0;
    virtual int32_t Slot4() = 0;
    virtual int32_t Slot5() = 0;
    virtual int32_t Breakdown() = 0;
};

class Dispatcher : public virtual Base
{
public:
    virtual int32_t Init() = 0;
    // info points at a stream record whose first four bytes Choose inspects.
    virtual Plugin* Choose(const void* info) = 0;
    virtual uint8_t Priority() = 0;
};

// memcpy allows any offset regardless of alignment, such as the uint32_t at offset 11 of a trace
// record.
template <typename T>
void Put(void* record, size_t offset, T value)
{
    memcpy(static_cast<char*>(record) + offset, &value, sizeof(value));
}

template <typename T>
T Take(const void* record, size_t offset)
{
    T value;
    memcpy(&value, static_cast<const char*>(record) + offset, sizeof(value));
    return value;
}

// Writes the text inline, terminator included, instead of a pointer. It is used for fields the
// host reads as char arrays.
void Put_Text(void* record, size_t offset, const char* text)
{
    memcpy(static_cast<char*>(record) + offset, text, strlen(text) + 1);
}

// Counts live Counted objects of every type and is read by Probe_Objects at teardown. The other
// two counters only count calls.
std::atomic<int> g_objects{0};
int g_breakdowns = 0;
int g_deletes = 0;

// Each probe object starts with one reference owned by its creator. The call that brings the count
// to 0 deletes the object, and the virtual destructor decrements g_objects.
template <typename Interface>
class Counted : public Interface
{
protected:
    Counted() { ++g_objects; }
    virtual ~Counted() { --g_objects; }
    int32_t Up() { return ++m_count; }
    int32_t Down()
    {
        const int32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        // Returns the local copy, because after delete this the member is gone.
        return count;
    }

private:
    std::atomic<int32_t> m_count{1};
};

class ProbeTrace final : public Counted<TraceReader>
{
public:
    int32_t Counters(const uint64_t** counters) override
    {
        // Static so the pointer handed back stays valid after the call. The test reads entries 0
        // and 5.
        static const uint64_t levels[6] = {10, 11, 12, 13, 14, 15};
        *counters = levels;
        return 0;
    }
    int32_t Count(uint64_t* count) override
    {
        *count = 42;
        return 0;
    }
    int32_t Trace(uint64_t index, void* record, unsigned int texts) override
    {
        // Static arrays, so the pointers written into the record outlive the call.
        static char path[] = "/src/probe.cpp";
        static char name[] = "probe.cpp";
        static char function[] = "Probe_Function";
        static char thread[] = "worker";
        static char module[] = "Probe";
        // Each Put pins a field of the host's packed stTrace. Level 4 is what the test expects as
        // eLevelError. The id is at 4, the sequence (from the index) at 6, CPU at 10, module and
        // thread ids at 11 and 15, time at 19, line at 27, and pointers at 29, 37 and 45.
        Put<uint32_t>(record, 0, 4);
        Put<uint16_t>(record, 4, 0xBEEF);
        Put<uint32_t>(record, 6, static_cast<uint32_t>(index));
        Put<uint8_t>(record, 10, 3);
        Put<uint32_t>(record, 11, 0x11223344);
        Put<uint32_t>(record, 15, 0x55667788);
        Put<uint64_t>(record, 19, 0x0102030405060708ull);
        Put<uint16_t>(record, 27, 110);
        Put<char*>(record, 29, path);
        Put<char*>(record, 37, name);
        Put<char*>(record, 45, function);
        // Thread and module pointers come after the text pointer and capacity at 53 and 61, which
        // are read below instead of written.
        Put<char*>(record, 69, thread);
        Put<char*>(record, 77, module);
        // Both come from the caller: the test sets pText and qwTextSize before the call.
        char* buffer = Take<char*>(record, 53);
        const uint64_t capacity = Take<uint64_t>(record, 61);
        if (texts == 1 && buffer != nullptr && capacity > 0) {
            const char message[] = "probe message";
            // Keeps one byte for the terminator: with 16384 bytes all 13 characters are copied,
            // with a capacity of 5 only "prob".
            const size_t length = strlen(message) < capacity - 1 ? strlen(message) : capacity - 1;
            memcpy(buffer, message, length);
            buffer[length] = '\0';
        }
        return 0;
    }
    int32_t Filter(void*, const char*, TraceReader**) override { return 5; }
    int32_t FilterStatus(uint32_t*) override { return 5; }
    int32_t FilterClear(unsigned int) override { return 0; }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }
};

class ProbeTelemetry final : public Counted<TelemetryReader>
{
public:
    int32_t Info(void* info) override
    {
        // Packed with no padding: wCounters at 0, qwDuration at 2, qwSamples at 10.
        Put<uint16_t>(info, 0, 3);
        Put<uint64_t>(info, 2, 9000000000ull);
        Put<uint64_t>(info, 10, 77);
        return 0;
    }
    int32_t NextCounter(uint16_t* id) override
    {
        *id = 2;
        return 0;
    }
    uint32_t NewCounters() override { return 5; }
    int32_t Counter(uint16_t id, void* counter, uint32_t flags) override
    {
        static char name[] = "cpu/load";
        // Bit 2 fills the statistics. The 64-bit value at 28 receives the id, which is why the
        // test expects a sample count of 9.
        if ((flags & 2) != 0) {
            Put<double>(counter, 4, -1.5);
            Put<double>(counter, 12, 99.5);
            Put<double>(counter, 20, 20.25);
            Put<uint64_t>(counter, 28, id);
        }
        // Bit 1 fills range and alarm limits and the name pointer. The bytes from 36 to 39 are not
        // written.
        if ((flags & 1) != 0) {
            Put<double>(counter, 40, 0.0);
            Put<double>(counter, 48, 5.0);
            Put<double>(counter, 56, 100.0);
            Put<double>(counter, 64, 95.0);
            Put<char*>(counter, 72, name);
        }
        return 0;
    }
    int32_t Nearest(uint64_t time, uint64_t* index) override
    {
        *index = time / 10;
        return 0;
    }
    int32_t Samples(uint64_t first, void* samples, uint32_t capacity, uint32_t* count) override
    {
        for (uint32_t i = 0; i < capacity; ++i) {
            // Each element is an 8-byte time, an 8-byte value and a 2-byte id, 18 bytes with no
            // padding. All capacity elements are written, so count equals capacity.
            char* element = static_cast<char*>(samples) + 18 * i;
            Put<uint64_t>(element, 0, (first + i) * 100);
            Put<double>(element, 8, 0.5 * (first + i));
            Put<uint16_t>(element, 16, static_cast<uint16_t>(i));
        }
        *count = capacity;
        return 0;
    }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }
};

class ProbeReader final : public Counted<Reader>
{
public:
    int32_t Query(uint32_t id, void*& out) override
    {
        // Ids 2 and 3 create a new trace or telemetry reader, each with one reference for the
        // caller. Other ids return 6 and leave out as it was.
        if (id == 2) {
            out = static_cast<TraceReader*>(new ProbeTrace());
            return 0;
        }
        if (id == 3) {
            out = static_cast<TelemetryReader*>(new ProbeTelemetry());
            return 0;
        }
        return 6;
    }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }
    int32_t Info(void* info) override
    {
        // The stream type GUID fills bytes 0 to 15. Is_Stream_Supported recognises it by its first
        // field and last byte.
        Put<uint32_t>(info, 0, 0x3AC067E2);
        Put<uint16_t>(info, 4, 0xCA3A);
        Put<uint16_t>(info, 6, 0x4207);
        const uint8_t tail[8] = {0xB5, 0xB2, 0x3C, 0xC1, 0xF7, 0x7A, 0x67, 0x4A};
        memcpy(static_cast<char*>(info) + 8, tail, sizeof(tail));
        Put<uint16_t>(info, 16, 2);  // AF_INET
        // The host name sits at 144, after the 128-byte address storage that starts at 16.
        Put_Text(info, 144, "probe-host");
        // Next come the process id, the low and high process time words, the process name at 1181
        // and the stream time words. Then the stream name at 1317, which CFakeCore records, and
        // the time zone at 1381.
        Put<uint32_t>(info, 1169, 4321);
        Put<uint32_t>(info, 1173, 0xAAAA0001);
        Put<uint32_t>(info, 1177, 0x01D00002);
        Put_Text(info, 1181, "probe-process");
        Put<uint32_t>(info, 1309, 0xBBBB0003);
        Put<uint32_t>(info, 1313, 0x01D00004);
        Put_Text(info, 1317, "Logs");
        Put<int32_t>(info, 1381, -3600);
        return 0;
    }
    int32_t Path(const char** path) override
    {
        *path = strdup("/tmp/probe.k3t");
        return 0;
    }
    int32_t Size(uint64_t* size) override
    {
        *size = 0x123456789ull;
        return 0;
    }
    int32_t Description(void* description) override
    {
        // The level takes offset 0. The buffer pointer at 8 and capacity at 16 leave bytes 4 to 7
        // unwritten.
        Put<uint32_t>(description, 0, 3);
        char* buffer = Take<char*>(description, 8);
        const uint64_t capacity = Take<uint64_t>(description, 16);
        // 6 bytes hold "Ready" plus its terminator.
        if (buffer != nullptr && capacity >= 6) {
            memcpy(buffer, "Ready", 6);
        }
        return 0;
    }
    int32_t Remove() override
    {
        // Only counts the call; the object is freed when its last reference is dropped.
        ++g_deletes;
        return 0;
    }
};

class ProbeStream final : public Counted<StreamEx>
{
public:
    int32_t Slot0() override { return 5; }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }
    int32_t Slot3() override { return 5; }
    int32_t Active(uint32_t* active) override
    {
        *active = 0;
        return 0;
    }
    int32_t State(void* state) override
    {
        // The host reads these first 32 bits as dwState; the test expects 1 to be eStreamOffline.
        Put<uint32_t>(state, 0, 1);
        return 0;
    }
    int32_t Prop(void*& prop) override
    {
        prop = nullptr;
        return 0;
    }
    int32_t Close() override { return 0; }
};

class ProbeProvider final : public Counted<Provider>
{
public:
    int32_t Query(uint32_t, void*&) override { return 6; }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }
    int32_t Import(const char* path, uint64_t* reserved) override
    {
        // A null path, a null reserved pointer or a nonzero reserved value gets 2.
        if (path == nullptr || reserved == nullptr || *reserved != 0) {
            return 2;
        }
        const size_t length = strlen(path);
        // length > 4 rejects a bare ".k3d". "/dumps/a.txt" gets 5.
        return length > 4 && strcmp(path + length - 4, ".k3d") == 0 ? 0 : 5;
    }
    int32_t Slot4() override { return 5; }
    int32_t Slot5() override { return 5; }
    int32_t Breakdown() override
    {
        ++g_breakdowns;
        return 0;
    }
};

class ProbeDispatcher final : public Counted<Dispatcher>
{
public:
    // The core is neither owned nor referenced here, so it must outlive the dispatcher.
    explicit ProbeDispatcher(Core* core) : m_core(core) {}
    int32_t Query(uint32_t, void*&) override { return 6; }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }
    int32_t Init() override { return 0; }
    Plugin* Choose(const void* info) override
    {
        // Telemetry streams go to the second storage, everything else to the first.
        const bool telemetry = Take<uint32_t>(info, 0) == 0xD6C2CCE3;
        void* out = nullptr;
        // Id 4 yields the host's enumerator with a reference already added, which the Drop below
        // gives back.
        if (m_core->Query(4, out) != 0 || out == nullptr) {
            return nullptr;
        }
        Enumerator* storages = static_cast<Enumerator*>(out);
        // The wanted index must be below Count: with one storage a telemetry stream gets null, and
        // with none every stream does.
        Plugin* plugin = storages->Count() > (telemetry ? 1u : 0u) ? storages->At(telemetry ? 1 : 0) : nullptr;
        storages->Drop();
        return plugin;
    }
    uint8_t Priority() override { return 7; }

private:
    Core* m_core;
};

class ProbeViewer final : public Counted<Viewer>
{
public:
    explicit ProbeViewer(unsigned int peers) : m_peers(peers) {}
    int32_t Show() override { return 0; }
    int32_t Close() override
    {
        m_closed = 1;
        return 0;
    }
    int32_t Position(Viewer* sender, unsigned int year, unsigned int month, unsigned int day, unsigned int hour,
                     unsigned int minute, unsigned int second, unsigned int ms, unsigned int us,
                     unsigned int hns) override
    {
        // A position sent by this viewer itself is refused with 5 and leaves m_position unchanged.
        if (sender == this) {
            return 5;
        }
        // Packs the position so the host can see every argument arrived in its place.
        m_position = ((((((((year * 13 + month) * 32 + day) * 24 + hour) * 60 + minute) * 60 + second) * 1000ull +
                        ms) * 1000 + us) * 10 + hns);
        return 0;
    }
    int32_t Visible(unsigned int visible) override
    {
        m_visible = visible;
        return 0;
    }
    // Packs four values into decimal places: the closed flag in units, peers in tens, visible in
    // hundreds, and the position's last three digits from thousands up. For example 1, 3, 1 and
    // 567 give 567131.
    int32_t Closed() override { return m_closed + static_cast<int32_t>(m_peers) * 10 +
                                       static_cast<int32_t>(m_visible) * 100 +
                                       static_cast<int32_t>(m_position % 1000) * 1000; }
    int32_t AddRef() override { return Up(); }
    int32_t Drop() override { return Down(); }

private:
    unsigned int m_peers;
    unsigned int m_visible = 0;
    int32_t m_closed = 0;
    unsigned long long m_position = 0;
};

// Static storage, because Get_Plugin_Info hands out a pointer to this text, not a copy.
const char g_formats[] = "Probe files (*.k3t)";

} // namespace Probe

// extern "C" keeps the names unmangled for dlsym. Default visibility exports them even when the
// rest is built hidden.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int Get_Plugin_Info(void* info)
{
    // The host test expects this 2 as eBadArgument.
    if (info == nullptr) {
        return 2;
    }
    // Writes the plug-in GUID at 0, type 1 at 16 and the version at 20. The formats pointer goes
    // at 32 and the name inline at 40, matching the checks in the host test.
    Probe::Put<uint32_t>(info, 0, 0xC5206AEB);
    Probe::Put<uint16_t>(info, 4, 0xD40A);
    Probe::Put<uint16_t>(info, 6, 0xBC07);
    const uint8_t tail[8] = {0x65, 0xC6, 0x2A, 0xB9, 0xFB, 0x8C, 0x99, 0x2D};
    memcpy(static_cast<char*>(info) + 8, tail, sizeof(tail));
    Probe::Put<uint32_t>(info, 16, 1);
    Probe::Put<uint32_t>(info, 20, 0x00020000);
    Probe::Put<const char*>(info, 32, Probe::g_formats);
    Probe::Put_Text(info, 40, "Storage: Probe");
    return 0;
}

PROBE_EXPORT int Is_Stream_Supported(const Probe::Guid* type)
{
    // Compares only the first field and the last tail byte with the type written by
    // ProbeReader::Info. Null or any other type gets 5.
    return type != nullptr && type->a == 0x3AC067E2 && type->d[7] == 0x4A ? 0 : 5;
}

PROBE_EXPORT int Open_Storage(Probe::Reader** reader, Probe::Node* node, void*, const char* path)
{
    // A null output or path gets 2. A null node only skips the attribute work.
    if (reader == nullptr || path == nullptr) {
        return 2;
    }
    // Leaves traces in the host's element through its vtable.
    if (node != nullptr) {
        int answer = 0;
        node->SetAttrText("Opened", path);
        // "Answer" is written, as twice the value, only when "Question" can be read as an integer.
        if (node->GetAttrInt32("Question", &answer) == 0) {
            node->SetAttrInt32("Answer", answer * 2);
        }
        Probe::Node* child = nullptr;
        if (node->AddChildEmpty("Probe", &child) == 0 && child != nullptr) {
            child->SetAttrText("Kind", "storage");
            // Gives back the reference AddChildEmpty handed out; the host keeps ownership of the
            // child.
            child->Release();
        }
    }
    *reader = new Probe::ProbeReader();
    return 0;
}

PROBE_EXPORT int Create_Provider(Probe::Core* core, Probe::Node*, void*, Probe::Provider** provider)
{
    if (core == nullptr || provider == nullptr) {
        return 2;
    }
    // Both start with one reference owned here, and the core balances its own. The Drops below
    // therefore free them whether or not registration succeeds.
    Probe::Reader* reader = new Probe::ProbeReader();
    Probe::StreamEx* stream = new Probe::ProbeStream();
    const int32_t result = core->Register(nullptr, reader, stream);
    reader->Drop();
    stream->Drop();
    if (result != 0) {
        // A failed registration returns 4 and leaves *provider untouched.
        return 4;
    }
    *provider = new Probe::ProbeProvider();
    return 0;
}

PROBE_EXPORT int Create_Dispatcher(Probe::Core* core, Probe::Node*, void*, Probe::Dispatcher** dispatcher)
{
    if (core == nullptr || dispatcher == nullptr) {
        return 2;
    }
    *dispatcher = new Probe::ProbeDispatcher(core);
    return 0;
}

PROBE_EXPORT int Create_Viewer(Probe::Viewer** viewer, void*, Probe::Node*, Probe::Reader*, Probe::StreamEx*,
                               void*, Probe::Viewers* viewers)
{
    // Only the output pointer is required; a null viewers gives 0 peers.
    if (viewer == nullptr) {
        return 2;
    }
    *viewer = new Probe::ProbeViewer(viewers != nullptr ? viewers->Count() : 0);
    return 0;
}

// Test hooks: live objects, BreakdownNotify and Delete calls seen.
PROBE_EXPORT int Probe_Objects() { return Probe::g_objects.load(); }
PROBE_EXPORT int Probe_Breakdowns() { return Probe::g_breakdowns; }
PROBE_EXPORT int Probe_Deletes() { return Probe::g_deletes; }

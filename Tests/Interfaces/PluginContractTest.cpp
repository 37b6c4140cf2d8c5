// Loads a plug-in that was built from its own copy of the contract and checks, through the project's headers,
// that every record field and every operation arrives where the other side put it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Interfaces/TzPlugin.h"

namespace {

// Fields of packed records may be misaligned: gtest gets a copy, never a reference.
template <typename T>
T Value(T value)
{
    // Returning by value lets gtest's comparison macros bind their const-reference parameters to a
    // temporary. For example, Value(record.wID) first copies the 16-bit field out of the record.
    return value;
}

// A minimal element: enough for a plug-in to write attributes and add a child.
class CFakeNode final : public Tz::IBNode
{
public:
    explicit CFakeNode(std::string name) : m_name(std::move(name)) {}

    // Looks up an attribute by name, ignoring case, and returns a pointer to its stored value, or
    // null when it is absent. The pointer is valid only until SetAttrText appends again, since
    // emplace_back may reallocate m_attributes.
    const std::string* Find(const char* name) const
    {
        for (const auto& attribute : m_attributes) {
            if (strcasecmp(attribute.first.c_str(), name) == 0) {
                return &attribute.second;
            }
        }
        return nullptr;
    }
    const std::vector<std::unique_ptr<CFakeNode>>& Children() const { return m_children; }

    // Hands out m_name's own buffer, which SetName may invalidate by assigning a new name.
    int32_t GetName(char** out) override
    {
        *out = &m_name[0];
        return 0;
    }
    int32_t SetName(const char* name) override
    {
        m_name = name;
        return 0;
    }
    // Operations the probe does not use return 4 and change nothing.
    int32_t Copy(Tz::IBNode*) override { return 4; }
    int32_t GetAttr(unsigned int, const char*& name) override
    {
        name = nullptr;
        return 4;
    }
    int32_t DelAttr(const char*) override { return 4; }
    // atoi gives 0 for text that is not a number, so a non-numeric "Question" would make the probe
    // write an "Answer" of 0.
    int32_t GetAttrInt32(const char* name, int* value) override
    {
        const std::string* text = Find(name);
        if (text == nullptr) {
            return 4;
        }
        *value = atoi(text->c_str());
        return 0;
    }
    // The pointer aims into the stored std::string, so callers must not write through it despite
    // the char** type. It stays valid only until that attribute is set again.
    int32_t GetAttrText(const char* name, char** value) override
    {
        const std::string* text = Find(name);
        if (text == nullptr) {
            return 4;
        }
        *value = const_cast<char*>(text->c_str());
        return 0;
    }
    // Integers are stored as decimal text, so an Answer of 42 is later read back by Find as "42",
    // which is what the test compares.
    int32_t SetAttrInt32(const char* name, int value) override
    {
        return SetAttrText(name, std::to_string(value).c_str());
    }
    // Overwrites an attribute whose name matches ignoring case, otherwise appends. Each name
    // therefore appears at most once in m_attributes.
    int32_t SetAttrText(const char* name, const char* value) override
    {
        for (auto& attribute : m_attributes) {
            if (strcasecmp(attribute.first.c_str(), name) == 0) {
                attribute.second = value;
                return 0;
            }
        }
        m_attributes.emplace_back(name, value);
        return 0;
    }
    int32_t GetNext(Tz::IBNode** out) override
    {
        *out = nullptr;
        return 0;
    }
    int32_t GetNext(const char*, Tz::IBNode** out) override
    {
        *out = nullptr;
        return 0;
    }
    int32_t GetChildFirst(Tz::IBNode** out) override
    {
        *out = nullptr;
        return 4;
    }
    int32_t GetChildFirst(const char*, Tz::IBNode** out) override
    {
        *out = nullptr;
        return 4;
    }
    // The child is owned by m_children, not by its reference count. The Add_Ref here gives the
    // caller one reference to hand back, and the object lives on until the parent node is
    // destroyed.
    int32_t AddChildEmpty(const char* name, Tz::IBNode** out) override
    {
        m_children.push_back(std::make_unique<CFakeNode>(name));
        *out = m_children.back().get();
        m_children.back()->Add_Ref();
        return 0;
    }
    int32_t DelChild(Tz::IBNode*) override { return 4; }
    int32_t Del() override { return 4; }
    // These counts never delete anything: a parent's unique_ptr or the test's local variable owns
    // each node.
    int32_t Add_Ref() override { return ++m_references; }
    int32_t Release() override { return --m_references; }

    // Read by the test to see whether the plug-in gave back every child reference it was handed.
    int32_t References() const { return m_references; }

private:
    std::string m_name;
    std::vector<std::pair<std::string, std::string>> m_attributes;
    std::vector<std::unique_ptr<CFakeNode>> m_children;
    int32_t m_references = 0;
};

// Only its address matters: the dispatcher test compares what Dispatch returns with the addresses
// of two of these, which live on the test's stack. Reference counts therefore stay fixed at 1.
class CFakePlugin final : public Tz::IPlugin
{
public:
    int32_t Get_Info(Tz::stPluginInfo&) override { return 0; }
    int32_t Get_Node(Tz::IBNode*& node) override
    {
        node = nullptr;
        return 0;
    }
    int32_t Get_Prop(CProperty*& prop) override
    {
        prop = nullptr;
        return 0;
    }
    int32_t Is_Stream_Supported(const GUID*) override { return 0; }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }
};

class CFakeEnumerator final : public Tz::IPluginsEnumerator
{
public:
    explicit CFakeEnumerator(std::vector<Tz::IPlugin*> plugins) : m_plugins(std::move(plugins)) {}
    // The probe calls these slots as Count and At. An index at or past the end yields null instead
    // of reading out of range.
    unsigned int Get_Count() override { return static_cast<unsigned int>(m_plugins.size()); }
    Tz::IPlugin* Get_Plugin(size_t index) override { return index < m_plugins.size() ? m_plugins[index] : nullptr; }
    int32_t Add_Ref() override { return ++m_references; }
    int32_t Release() override { return --m_references; }

    // Public so the dispatcher test can check that every Add_Ref done by
    // CFakeCore::Query_Interface was matched by a Release from the plug-in.
    int32_t m_references = 0;

private:
    std::vector<Tz::IPlugin*> m_plugins;
};

// Records what a provider registers, reading the pair through the project's declarations.
class CFakeCore final : public Tz::ICore
{
public:
    explicit CFakeCore(CFakeEnumerator* storages) : m_storages(storages) {}

    // Only the storages enumerator is offered, and only when one was passed in. It is Add_Ref'ed
    // on the way out, so the caller owns one reference and must Release it. Any other id, or a
    // null enumerator, leaves out null and returns 6, which the probe's Choose turns into a null
    // plug-in.
    int32_t Query_Interface(Tz::eInterface id, void*& out) override
    {
        out = nullptr;
        if (id == Tz::eStoragesEnumerator && m_storages != nullptr) {
            m_storages->Add_Ref();
            out = static_cast<Tz::IPluginsEnumerator*>(m_storages);
            return 0;
        }
        return 6;
    }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }
    // Not reached by these tests; it answers 5 with a null storage.
    int32_t Create_Storage(Tz::stStreamInfo*, Tz::IStorage*& storage) override
    {
        storage = nullptr;
        return 5;
    }
    // Reads the registration back through the project's interfaces. If the probe's Register slot,
    // the reader's Get_Info layout or the stream's Is_Active and Get_Connection_State slots
    // disagree with the headers, the recorded name, flag or state comes out wrong. A null reader
    // returns 8 before anything is counted.
    int32_t Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx* stream) override
    {
        if (reader == nullptr) {
            return 8;
        }
        reader->Add_Ref();
        Tz::stStreamInfo info;
        // Zeroed so that fields the reader leaves alone read as 0, and the name is terminated even
        // if nothing is written there.
        memset(&info, 0, sizeof(info));
        reader->Get_Info(&info);
        // Copied into a std::string because info is a local record that ends with this call.
        m_streamName = info.pStreamName;
        reader->Release();
        if (stream != nullptr) {
            stream->Add_Ref();
            // Preset to 1 so that only a call that really reaches the probe's Active slot, which
            // writes 0, can satisfy the test's expectation of 0.
            m_active = 1;
            stream->Is_Active(&m_active);
            // Likewise, eStreamOffline can only appear if the probe's State slot wrote its value
            // into dwState.
            Tz::stStreamState state{Tz::eStreamFinished, 0};
            stream->Get_Connection_State(&state);
            m_state = state.dwState;
            stream->Release();
        }
        ++m_registered;
        return 0;
    }

    CFakeEnumerator* m_storages;
    std::string m_streamName;
    // Both start at 7 and are overwritten only when Register_New_Stream receives a non-null
    // stream.
    uint32_t m_active = 7;
    uint32_t m_state = 7;
    // Incremented once per accepted registration; the provider test expects exactly 1.
    int m_registered = 0;
};

class CFakeViewers final : public Tz::IViewersEnumerator
{
public:
    // The probe's Create_Viewer reads this count once and folds it into Closed(), where 3 becomes
    // 30.
    unsigned int GetViewersCount() override { return 3; }
    Tz::IViewer* GetViewer(unsigned int) override { return nullptr; }
};

class ProbePlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // RTLD_LOCAL keeps the probe's exported names out of the global symbol table, so they are
        // reached only through dlsym on this handle. PROBE_PLUGIN_PATH must be defined when this
        // file is compiled.
        m_library = dlopen(PROBE_PLUGIN_PATH, RTLD_LAZY | RTLD_LOCAL);
        // A failing ASSERT returns from SetUp and gtest skips the body. TearDown still runs, which
        // is why it tests m_library for null.
        ASSERT_NE(nullptr, m_library) << dlerror();
    }
    void TearDown() override
    {
        if (m_library != nullptr) {
            // Asked before dlclose, while the symbol is still mapped. Every object the probe
            // created must have been dropped to zero references by the test, or the count stays
            // above 0.
            EXPECT_EQ(0, Symbol<int (*)()>("Probe_Objects")()) << "the plug-in's objects were not all released";
            dlclose(m_library);
        }
    }
    template <typename T>
    T Symbol(const char* name)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // A missing name is reported, and a null pointer of type T comes back.
        void* symbol = dlsym(m_library, name);
        EXPECT_NE(nullptr, symbol) << name;
        return reinterpret_cast<T>(symbol);
    }

    void* m_library = nullptr;
};

TEST_F(ProbePlugin, PluginInfoArrivesInEveryField)
{
    auto getInfo = Symbol<Tz::tGet_Plugin_Info>("Get_Plugin_Info");
    auto supported = Symbol<Tz::tIs_Stream_Supported>("Is_Stream_Supported");
    Tz::stPluginInfo info;
    memset(&info, 0, sizeof(info));
    // The record is zeroed first. The probe never writes qwReserved, so that check sees the memset
    // value. Every other field is compared with what the probe put at its offset: dwType at 16,
    // dwVersion at 20, pFormats as a pointer at 32 and pName as inline text at 40.
    ASSERT_EQ(Tz::eOk, getInfo(&info));
    EXPECT_TRUE(Tz::GUID_Equal(Tz::GUID_STORAGE_TRACE, info.sGUID));
    EXPECT_EQ(Tz::ePluginStorage, Value(info.dwType));
    EXPECT_EQ(Tz::INTERFACE_VERSION, Value(info.dwVersion));
    EXPECT_EQ(0u, Value(info.qwReserved));
    ASSERT_NE(nullptr, info.pFormats);
    EXPECT_STREQ("Probe files (*.k3t)", info.pFormats);
    EXPECT_STREQ("Storage: Probe", info.pName);
    // The probe returns 2 for a null record, so this holds only while Tz::eBadArgument equals 2.
    EXPECT_EQ(Tz::eBadArgument, getInfo(nullptr));

    // The probe recognises a type by its first field and last tail byte, compared with the type
    // its reader reports. The telemetry type must differ in one of them, and null gets 5, which
    // must equal eNotDone.
    EXPECT_EQ(Tz::eOk, supported(&Tz::GUID_STREAM_TRACE));
    EXPECT_EQ(Tz::eNotDone, supported(&Tz::GUID_STREAM_TELEMETRY));
    EXPECT_EQ(Tz::eNotDone, supported(nullptr));
}

TEST_F(ProbePlugin, StorageReaderFillsRecordsAtTheirOffsets)
{
    auto open = Symbol<Tz::tOpen_Storage>("Open_Storage");
    CFakeNode node("Element");
    // Open_Storage doubles this into the "Answer" attribute, checked below as "42".
    node.SetAttrInt32("Question", 21);
    Tz::IStorageReader* reader = nullptr;
    // The probe ignores the third argument and writes the path into the node's "Opened" attribute.
    ASSERT_EQ(Tz::eOk, open(&reader, &node, nullptr, "/data/stream.k3t"));
    ASSERT_NE(nullptr, reader);

    // The plug-in reached the host's element through its slots.
    ASSERT_NE(nullptr, node.Find("Opened"));
    EXPECT_EQ("/data/stream.k3t", *node.Find("Opened"));
    ASSERT_NE(nullptr, node.Find("Answer"));
    EXPECT_EQ("42", *node.Find("Answer"));
    ASSERT_EQ(1u, node.Children().size());
    ASSERT_NE(nullptr, node.Children()[0]->Find("Kind"));
    EXPECT_EQ("storage", *node.Children()[0]->Find("Kind"));
    // Reaches 0 only if the probe's Release landed in this node's Release slot after
    // AddChildEmpty's Add_Ref.
    EXPECT_EQ(0, node.Children()[0]->References());

    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    // Each expected value pins one offset in stStreamInfo: the type GUID at 0 and the address
    // family at 16. pNode is inline text at 144, which is 16 plus the 128 bytes of
    // sockaddr_storage on Linux. After it come the process id, process and stream time words, the
    // two inline names and the time zone, at the offsets ProbeReader::Info writes.
    ASSERT_EQ(Tz::eOk, reader->Get_Info(&info));
    EXPECT_TRUE(Tz::GUID_Equal(Tz::GUID_STREAM_TRACE, info.sType));
    EXPECT_EQ(AF_INET, Value(info.sAddress.ss_family));
    EXPECT_STREQ("probe-host", info.pNode);
    EXPECT_EQ(4321u, Value(info.dwProcessId));
    EXPECT_EQ(0xAAAA0001u, Value(info.sProcessTime.dwLow));
    EXPECT_EQ(0x01D00002u, Value(info.sProcessTime.dwHigh));
    EXPECT_STREQ("probe-process", info.pProcessName);
    EXPECT_EQ(0xBBBB0003u, Value(info.sStreamTime.dwLow));
    EXPECT_EQ(0x01D00004u, Value(info.sStreamTime.dwHigh));
    EXPECT_STREQ("Logs", info.pStreamName);
    EXPECT_EQ(-3600, Value(info.iTimeZone));

    const char* path = nullptr;
    // The probe allocates the path with strdup, so the caller owns it and returns it with free.
    ASSERT_EQ(Tz::eOk, reader->Get_Path(&path));
    ASSERT_NE(nullptr, path);
    EXPECT_STREQ("/tmp/probe.k3t", path);
    free(const_cast<char*>(path));
    uint64_t size = 0;
    ASSERT_EQ(Tz::eOk, reader->Get_Size(&size));
    EXPECT_EQ(0x123456789ull, size);
    char state[128] = {};
    // The record carries the caller's buffer and capacity. The probe reads them at offsets 8 and
    // 16 and copies "Ready", terminator included, only when at least 6 bytes are offered.
    Tz::stStorageDescription description{0, state, sizeof(state)};
    ASSERT_EQ(Tz::eOk, reader->Get_Description(&description));
    EXPECT_EQ(3u, description.dwLevel);
    EXPECT_STREQ("Ready", state);

    void* out = reinterpret_cast<void*>(1);
    // The probe's Query leaves out untouched for ids other than 2 and 3 and returns 6, so only the
    // code is checked, and it must equal eUnknownInterface.
    EXPECT_EQ(Tz::eUnknownInterface, reader->Query_Interface(Tz::eCore, out));

    // Trace records.
    ASSERT_EQ(Tz::eOk, reader->Query_Interface(Tz::eTraceReader, out));
    auto* trace = static_cast<Tz::ITraceReader*>(out);
    const uint64_t* counters = nullptr;
    ASSERT_EQ(Tz::eOk, trace->Get_Counters(&counters));
    ASSERT_NE(nullptr, counters);
    EXPECT_EQ(10u, counters[0]);
    EXPECT_EQ(15u, counters[5]);
    uint64_t count = 0;
    ASSERT_EQ(Tz::eOk, trace->Get_Count(&count));
    EXPECT_EQ(42u, count);
    char text[16384];
    Tz::stTrace record;
    memset(&record, 0, sizeof(record));
    record.pText = text;
    record.qwTextSize = sizeof(text);
    // Index 17 comes back as dwSequence, and texts 1 asks for the message. It is copied into the
    // buffer the probe finds at offsets 53 (pointer) and 61 (capacity). qwTextSize is only read,
    // so it keeps sizeof(text).
    ASSERT_EQ(Tz::eOk, trace->Get_Trace(17, &record, 1));
    EXPECT_EQ(Tz::eLevelError, Value(record.dwLevel));
    EXPECT_EQ(0xBEEF, Value(record.wID));
    EXPECT_EQ(17u, Value(record.dwSequence));
    EXPECT_EQ(3, Value(record.bCPU));
    EXPECT_EQ(0x11223344u, Value(record.dwModuleID));
    EXPECT_EQ(0x55667788u, Value(record.dwThreadID));
    EXPECT_EQ(0x0102030405060708ull, Value(record.qwTime));
    EXPECT_EQ(110, Value(record.wLine));
    EXPECT_STREQ("/src/probe.cpp", record.pFilePath);
    EXPECT_STREQ("probe.cpp", record.pFileName);
    EXPECT_STREQ("Probe_Function", record.pFunction);
    EXPECT_STREQ("worker", record.pThreadName);
    EXPECT_STREQ("Probe", record.pModuleName);
    EXPECT_STREQ("probe message", text);
    EXPECT_EQ(sizeof(text), Value(record.qwTextSize));
    EXPECT_EQ(0, trace->Release());

    // Telemetry records.
    ASSERT_EQ(Tz::eOk, reader->Query_Interface(Tz::eTelemetryReader, out));
    auto* telemetry = static_cast<Tz::ITelemetryReader*>(out);
    Tz::stTelemetryInfo summary;
    memset(&summary, 0, sizeof(summary));
    ASSERT_EQ(Tz::eOk, telemetry->Get_Info(&summary));
    EXPECT_EQ(3, Value(summary.wCounters));
    EXPECT_EQ(9000000000ull, Value(summary.qwDuration));
    EXPECT_EQ(77u, Value(summary.qwSamples));
    EXPECT_EQ(5u, telemetry->Get_New_Counters_Count());
    uint16_t id = 0;
    ASSERT_EQ(Tz::eOk, telemetry->Get_Next_Counter(&id));
    EXPECT_EQ(2, id);
    Tz::stTelemetryCounter counter;
    memset(&counter, 0, sizeof(counter));
    // Flags 3 sets both bits the probe tests. Bit 2 fills min, max, average and a sample count
    // equal to the id (9); bit 1 fills range, alarm limits and the name pointer.
    ASSERT_EQ(Tz::eOk, telemetry->Get_Counter(9, &counter, 3));
    EXPECT_DOUBLE_EQ(-1.5, Value(counter.dbMin));
    EXPECT_DOUBLE_EQ(99.5, Value(counter.dbMax));
    EXPECT_DOUBLE_EQ(20.25, Value(counter.dbAvg));
    EXPECT_EQ(9u, Value(counter.qwSamples));
    EXPECT_DOUBLE_EQ(0.0, Value(counter.dbRangeMin));
    EXPECT_DOUBLE_EQ(5.0, Value(counter.dbAlarmMin));
    EXPECT_DOUBLE_EQ(100.0, Value(counter.dbRangeMax));
    EXPECT_DOUBLE_EQ(95.0, Value(counter.dbAlarmMax));
    EXPECT_STREQ("cpu/load", counter.pName);
    uint64_t index = 0;
    // The probe divides the time by 10: 1230 gives 123.
    ASSERT_EQ(Tz::eOk, telemetry->Get_Nearest_Index(1230, &index));
    EXPECT_EQ(123u, index);
    Tz::stTelemetrySample samples[4];
    memset(samples, 0, sizeof(samples));
    uint32_t copied = 0;
    // The probe writes elements 18 bytes apart, so samples[i] lines up only while
    // stTelemetrySample is packed to 18 bytes. With first 10 the times run from 1000 to 1300 and
    // the values from 5.0 to 6.5.
    ASSERT_EQ(Tz::eOk, telemetry->Get_Samples(10, samples, 4, &copied));
    ASSERT_EQ(4u, copied);
    for (uint32_t i = 0; i < copied; ++i) {
        EXPECT_EQ((10 + i) * 100u, Value(samples[i].qwTime));
        EXPECT_DOUBLE_EQ(0.5 * (10 + i), Value(samples[i].dbValue));
        EXPECT_EQ(i, Value(samples[i].wID));
    }
    EXPECT_EQ(0, telemetry->Release());

    // Reference counting through the virtual base.
    EXPECT_EQ(2, reader->Add_Ref());
    EXPECT_EQ(1, reader->Release());
    EXPECT_EQ(Tz::eOk, reader->Delete());
    EXPECT_EQ(1, Symbol<int (*)()>("Probe_Deletes")());
    EXPECT_EQ(0, reader->Release());
}

TEST_F(ProbePlugin, ProviderRegistersItsStreamWithTheCore)
{
    auto create = Symbol<Tz::tCreate_Provider>("Create_Provider");
    CFakeCore core(nullptr);
    Tz::IProvider* provider = nullptr;
    // The probe registers a new reader and stream with the core during creation and drops its own
    // references, so CFakeCore's recorded values are final once create returns.
    ASSERT_EQ(Tz::eOk, create(&core, nullptr, nullptr, &provider));
    ASSERT_NE(nullptr, provider);
    EXPECT_EQ(1, core.m_registered);
    EXPECT_EQ("Logs", core.m_streamName);
    // The probe reports inactive (0) and writes state 1, so the state check holds only while
    // eStreamOffline is 1.
    EXPECT_EQ(0u, core.m_active);
    EXPECT_EQ(Tz::eStreamOffline, core.m_state);

    struct Case
    {
        const char* path;
        int32_t result;
    };
    // The probe accepts a path longer than four characters ending in ".k3d" with a zero reserved
    // value. Other suffixes get 5, which must equal eNotDone.
    const Case cases[] = {{"/dumps/a.k3d", Tz::eOk}, {"/dumps/a.txt", Tz::eNotDone}};
    for (const Case& c : cases) {
        uint64_t reserved = 0;
        EXPECT_EQ(c.result, provider->Import(c.path, &reserved)) << c.path;
    }
    // BreakdownNotify must land on the probe's Breakdown slot, which bumps the counter read next.
    EXPECT_EQ(Tz::eOk, provider->BreakdownNotify());
    EXPECT_EQ(1, Symbol<int (*)()>("Probe_Breakdowns")());
    void* out = nullptr;
    EXPECT_EQ(Tz::eUnknownInterface, provider->Query_Interface(Tz::eStreams, out));
    EXPECT_EQ(0, provider->Release());
}

TEST_F(ProbePlugin, DispatcherChoosesFromTheStoragesEnumerator)
{
    auto create = Symbol<Tz::tCreate_Dispatcher>("Create_Dispatcher");
    CFakePlugin first;
    CFakePlugin second;
    // Two storages make the choice visible: a telemetry stream must get the second plug-in, any
    // other type the first.
    CFakeEnumerator storages({&first, &second});
    CFakeCore core(&storages);
    Tz::IDispatcher* dispatcher = nullptr;
    // The dispatcher keeps the core pointer and queries it on every Dispatch, so core and storages
    // must outlive it.
    ASSERT_EQ(Tz::eOk, create(&core, nullptr, nullptr, &dispatcher));
    ASSERT_NE(nullptr, dispatcher);
    EXPECT_EQ(7, dispatcher->GetPriority());
    EXPECT_EQ(Tz::eOk, dispatcher->Initialize());

    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    info.sType = Tz::GUID_STREAM_TELEMETRY;
    EXPECT_EQ(&second, dispatcher->Dispatch(info));
    info.sType = Tz::GUID_STREAM_TRACE;
    EXPECT_EQ(&first, dispatcher->Dispatch(info));
    // Each Dispatch takes one reference through Query_Interface and drops it before returning.
    EXPECT_EQ(0, storages.m_references);
    EXPECT_EQ(0, dispatcher->Release());
}

TEST_F(ProbePlugin, ViewerTakesEveryArgumentInItsPlace)
{
    auto create = Symbol<Tz::tCreate_Viewer>("Create_Viewer");
    CFakeViewers viewers;
    // Only a null output pointer is rejected; the probe accepts null for the other arguments.
    EXPECT_EQ(Tz::eBadArgument, create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &viewers));
    Tz::IViewer* viewer = nullptr;
    ASSERT_EQ(Tz::eOk, create(&viewer, nullptr, nullptr, nullptr, nullptr, nullptr, &viewers));
    ASSERT_NE(nullptr, viewer);
    // With the viewer itself as sender, the probe refuses the call with 5 and stores nothing.
    EXPECT_EQ(Tz::eNotDone, viewer->Set_Position(viewer, 2026, 12, 12, 18, 30, 15, 123, 456, 7));
    Tz::IViewer* other = reinterpret_cast<Tz::IViewer*>(&viewers);  // only compared, never called
    EXPECT_EQ(Tz::eOk, viewer->Set_Position(other, 2026, 12, 12, 18, 30, 15, 123, 456, 7));
    EXPECT_EQ(Tz::eOk, viewer->Set_Visible(1));
    EXPECT_EQ(Tz::eOk, viewer->Show());
    EXPECT_EQ(Tz::eOk, viewer->Close());
    // Repeats the probe's packing. Only the last three digits matter to Closed(): the tail (…*1000
    // + 456)*10 + 7 ends in 4567, leaving 567.
    const unsigned long long position =
        ((((((((2026ull * 13 + 12) * 32 + 12) * 24 + 18) * 60 + 30) * 60 + 15) * 1000 + 123) * 1000 + 456) * 10 + 7);
    // Closed flag 1, 3 peers, visible 1 and position digits 567 give 1 + 30 + 100 + 567000 =
    // 567131.
    EXPECT_EQ(static_cast<int32_t>(1 + 3 * 10 + 1 * 100 + (position % 1000) * 1000), viewer->Closed());
    // The viewer starts with one reference, so Add_Ref gives 2 and two Releases bring it to 0 and
    // free it.
    EXPECT_EQ(2, viewer->Add_Ref());
    EXPECT_EQ(1, viewer->Release());
    EXPECT_EQ(0, viewer->Release());
}

} // namespace

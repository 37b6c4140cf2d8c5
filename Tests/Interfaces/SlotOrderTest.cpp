// Calls every interface operation through the raw vtable by its published slot number, so that an operation
// declared out of order in the contract headers is caught here rather than in a plug-in built elsewhere.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"

namespace {

// Slot number written by the probe operation that was called last. Each check resets it to -1
// first, so a call that reaches no probe operation leaves -1, and a call that reaches the wrong
// one leaves another number; either way it differs from the expected slot.
int g_slot = -1;

// Each operation records the slot the published order gives it, by name.
#define SLOT(n) { g_slot = (n); return 0; }

// Probe for ICore. Its five operations are numbered 0 to 4 in the order they are declared, and the
// case table checks exactly 5 slots for it.
class CUnknownProbe : public Tz::ICore
{
public:
    // Query_Interface, Add_Ref and Release take slots 0 to 2, ahead of the interface's own
    // operations. The probes used in the IUnknown address test all follow this same pattern.
    int32_t Query_Interface(Tz::eInterface, void*&) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Create_Storage(Tz::stStreamInfo*, Tz::IStorage*&) override SLOT(3)
    int32_t Register_New_Stream(const void*, Tz::IStorageReader*, Tz::IStreamEx*) override SLOT(4)
};

class CStreamsProbe : public Tz::IStreams
{
public:
    int32_t Query_Interface(Tz::eInterface, void*&) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Pull(Tz::IStorageReader*&, Tz::IStreamEx*&, unsigned int) override SLOT(3)
};

class CStorageReaderProbe : public Tz::IStorageReader
{
public:
    int32_t Query_Interface(Tz::eInterface, void*&) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Get_Info(Tz::stStreamInfo*) override SLOT(3)
    int32_t Get_Path(const char**) override SLOT(4)
    int32_t Get_Size(uint64_t*) override SLOT(5)
    int32_t Get_Description(Tz::stStorageDescription*) override SLOT(6)
    int32_t Delete() override SLOT(7)
};

// IPlugin has no Query_Interface and puts Add_Ref and Release last, at slots 4 and 5, so a header
// that moved them to the front would fail here.
class CPluginProbe : public Tz::IPlugin
{
public:
    int32_t Get_Info(Tz::stPluginInfo&) override SLOT(0)
    int32_t Get_Node(Tz::IBNode*&) override SLOT(1)
    int32_t Get_Prop(CProperty*&) override SLOT(2)
    int32_t Is_Stream_Supported(const GUID*) override SLOT(3)
    int32_t Add_Ref() override SLOT(4)
    int32_t Release() override SLOT(5)
};

// Get_Plugin returns a pointer, so it writes its slot by hand and returns nullptr. Its slot, 1,
// lies between Get_Count and Add_Ref.
class CPluginsEnumeratorProbe : public Tz::IPluginsEnumerator
{
public:
    unsigned int Get_Count() override SLOT(0)
    Tz::IPlugin* Get_Plugin(size_t) override { g_slot = 1; return nullptr; }
    int32_t Add_Ref() override SLOT(2)
    int32_t Release() override SLOT(3)
};

// Two operations and no reference counting, so the table checks only slots 0 and 1.
class CViewersEnumeratorProbe : public Tz::IViewersEnumerator
{
public:
    unsigned int GetViewersCount() override SLOT(0)
    Tz::IViewer* GetViewer(unsigned int) override { g_slot = 1; return nullptr; }
};

class CViewerProbe : public Tz::IViewer
{
public:
    int32_t Show() override SLOT(0)
    int32_t Close() override SLOT(1)
    int32_t Set_Position(Tz::IViewer*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                         unsigned int, unsigned int, unsigned int, unsigned int) override SLOT(2)
    int32_t Set_Visible(unsigned int) override SLOT(3)
    int32_t Closed() override SLOT(4)
    int32_t Add_Ref() override SLOT(5)
    int32_t Release() override SLOT(6)
};

class CTraceFilterProbe : public Tz::ITraceFilter
{
public:
    int32_t Check(const Tz::stTrace*) override SLOT(0)
    int32_t Is_Text_Search() override SLOT(1)
    int32_t Add_Ref() override SLOT(2)
    int32_t Release() override SLOT(3)
};

// IImportProgress and IServerCounts each have a single operation, so the table checks them with a
// count of 1.
class CImportProgressProbe : public Tz::IImportProgress
{
public:
    int32_t Get_Import_Progress(uint64_t*, uint64_t*) override SLOT(0)
};

class CServerCountsProbe : public Tz::IServerCounts
{
public:
    int32_t Get_Server_Counts(Tz::stServerCounts*) override SLOT(0)
};

class CTraceReaderProbe : public Tz::ITraceReader
{
public:
    int32_t Get_Counters(const uint64_t**) override SLOT(0)
    int32_t Get_Count(uint64_t*) override SLOT(1)
    int32_t Get_Trace(uint64_t, Tz::stTrace*, unsigned int) override SLOT(2)
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override SLOT(3)
    int32_t Get_Filter_Status(uint32_t*) override SLOT(4)
    int32_t Clr_Filter(unsigned int) override SLOT(5)
    int32_t Add_Ref() override SLOT(6)
    int32_t Release() override SLOT(7)
};

class CTraceReadersProbe : public Tz::ITraceReaders
{
public:
    int32_t Open_Own_Reader(Tz::ITraceReader*, Tz::ITraceReader**) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
};

class CTelemetryReaderProbe : public Tz::ITelemetryReader
{
public:
    int32_t Get_Info(Tz::stTelemetryInfo*) override SLOT(0)
    int32_t Get_Next_Counter(uint16_t*) override SLOT(1)
    uint32_t Get_New_Counters_Count() override SLOT(2)
    int32_t Get_Counter(uint16_t, Tz::stTelemetryCounter*, uint32_t) override SLOT(3)
    int32_t Get_Nearest_Index(uint64_t, uint64_t*) override SLOT(4)
    int32_t Get_Samples(uint64_t, Tz::stTelemetrySample*, uint32_t, uint32_t*) override SLOT(5)
    int32_t Add_Ref() override SLOT(6)
    int32_t Release() override SLOT(7)
};

// Reserved_Slot0 and Reserved_Slot3 hold positions 0 and 3, which puts Add_Ref and Release at 1
// and 2 between them. Removing either reserved entry would shift every later operation down by one
// and fail the first test.
class CStreamExProbe : public Tz::IStreamEx
{
public:
    int32_t Reserved_Slot0() override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Reserved_Slot3() override SLOT(3)
    int32_t Is_Active(uint32_t*) override SLOT(4)
    int32_t Get_Connection_State(Tz::stStreamState*) override SLOT(5)
    int32_t Get_Prop(CProperty*&) override SLOT(6)
    int32_t Close() override SLOT(7)
};

// The two reserved operations keep BreakdownNotify at slot 6, after Import at 3.
class CProviderProbe : public Tz::IProvider
{
public:
    int32_t Query_Interface(Tz::eInterface, void*&) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Import(const char*, uint64_t*) override SLOT(3)
    int32_t Reserved_Slot4() override SLOT(4)
    int32_t Reserved_Slot5() override SLOT(5)
    int32_t BreakdownNotify() override SLOT(6)
};

// Dispatch returns a plug-in pointer, so it writes slot 4 by hand. GetPriority, at slot 5, returns
// uint8_t, which the 0 from SLOT converts to.
class CDispatcherProbe : public Tz::IDispatcher
{
public:
    int32_t Query_Interface(Tz::eInterface, void*&) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Initialize() override SLOT(3)
    Tz::IPlugin* Dispatch(const Tz::stStreamInfo&) override { g_slot = 4; return nullptr; }
    uint8_t GetPriority() override SLOT(5)
};

class CProcessorProbe : public Tz::IProcessor
{
public:
    int32_t Query_Interface(Tz::eInterface, void*&) override SLOT(0)
    int32_t Add_Ref() override SLOT(1)
    int32_t Release() override SLOT(2)
    int32_t Initialize() override SLOT(3)
};

// GetNext and GetChildFirst are overloaded, and each overload holds its own slot in the published
// order. The one without a name argument comes first in both pairs (9 before 10, 11 before 12).
class CBNodeProbe : public Tz::IBNode
{
public:
    int32_t GetName(char**) override SLOT(0)
    int32_t SetName(const char*) override SLOT(1)
    int32_t Copy(Tz::IBNode*) override SLOT(2)
    int32_t GetAttr(unsigned int, const char*&) override SLOT(3)
    int32_t DelAttr(const char*) override SLOT(4)
    int32_t GetAttrInt32(const char*, int*) override SLOT(5)
    int32_t GetAttrText(const char*, char**) override SLOT(6)
    int32_t SetAttrInt32(const char*, int) override SLOT(7)
    int32_t SetAttrText(const char*, const char*) override SLOT(8)
    int32_t GetNext(Tz::IBNode**) override SLOT(9)
    int32_t GetNext(const char*, Tz::IBNode**) override SLOT(10)
    int32_t GetChildFirst(Tz::IBNode**) override SLOT(11)
    int32_t GetChildFirst(const char*, Tz::IBNode**) override SLOT(12)
    int32_t AddChildEmpty(const char*, Tz::IBNode**) override SLOT(13)
    int32_t DelChild(Tz::IBNode*) override SLOT(14)
    int32_t Del() override SLOT(15)
    int32_t Add_Ref() override SLOT(16)
    int32_t Release() override SLOT(17)
};

// IBDoc is declared outside Tz. Its Release returns void and writes slot 7 by hand, as the last
// entry.
class CBDocProbe : public IBDoc
{
public:
    int32_t Get_Initialized() override SLOT(0)
    int32_t Save() override SLOT(1)
    int32_t Save_As(const char*) override SLOT(2)
    int32_t GetChildFirst(Tz::IBNode**) override SLOT(3)
    int32_t GetChildFirst(const char*, Tz::IBNode**) override SLOT(4)
    int32_t AddChildEmpty(const char*, Tz::IBNode**) override SLOT(5)
    int32_t DelChild(Tz::IBNode*) override SLOT(6)
    void Release() override { g_slot = 7; }
};

#undef SLOT

// Every probe operation ignores its arguments, so each slot is entered with zeroed argument registers, as a
// caller built elsewhere that only knows the slot number would do. Pointer-to-member calls are not used on
// purpose: they would go through the same declarations that are under test.
using tRawSlot = void (*)(void* self, void*, void*, void*, void*, void*);

// Reads the first pointer-sized word of the object as its vtable address and calls entry `slot`
// with the object as the first argument, so the result depends only on the layout and not on any
// C++ declaration; for IProvider slot 6, for example, entry 6 must be BreakdownNotify, which sets
// g_slot to 6.
void Call_Slot(void* object, size_t slot)
{
    // The vtable address is read at the start of the object the interface pointer points to. That
    // is why each case stores the address after a static_cast to the interface type, not the
    // address of the probe object.
    void** vtable = *static_cast<void***>(object);
    auto function = reinterpret_cast<tRawSlot>(vtable[slot]);
    function(object, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// One interface to check: its name for the failure message, its interface-typed address, and the
// count of slots tested from 0 upward. The count must match the number of operations the probe
// overrides, or later slots go unchecked.
struct Case
{
    std::string name;
    void* object;
    size_t slots;
};

// For each interface in the table, calls every slot from 0 to slots - 1 and expects the probe
// operation reached to report that same number.
TEST(InterfaceSlots, EveryOperationSitsAtItsPublishedSlot)
{
    CUnknownProbe core;
    CStreamsProbe streams;
    CStorageReaderProbe storageReader;
    CPluginProbe plugin;
    CPluginsEnumeratorProbe pluginsEnumerator;
    CViewersEnumeratorProbe viewersEnumerator;
    CViewerProbe viewer;
    CTraceFilterProbe traceFilter;
    CTraceReaderProbe traceReader;
    CTraceReadersProbe traceReaders;
    CTelemetryReaderProbe telemetryReader;
    CStreamExProbe streamEx;
    CProviderProbe provider;
    CImportProgressProbe importProgress;
    CServerCountsProbe serverCounts;
    CDispatcherProbe dispatcher;
    CProcessorProbe processor;
    CBNodeProbe node;
    CBDocProbe doc;

    // The addresses are those a holder of the interface pointer has.
    const std::vector<Case> cases = {
        {"ICore", static_cast<Tz::ICore*>(&core), 5},
        {"IStreams", static_cast<Tz::IStreams*>(&streams), 4},
        {"IStorageReader", static_cast<Tz::IStorageReader*>(&storageReader), 8},
        {"IPlugin", static_cast<Tz::IPlugin*>(&plugin), 6},
        {"IPluginsEnumerator", static_cast<Tz::IPluginsEnumerator*>(&pluginsEnumerator), 4},
        {"IViewersEnumerator", static_cast<Tz::IViewersEnumerator*>(&viewersEnumerator), 2},
        {"IViewer", static_cast<Tz::IViewer*>(&viewer), 7},
        {"ITraceFilter", static_cast<Tz::ITraceFilter*>(&traceFilter), 4},
        {"ITraceReader", static_cast<Tz::ITraceReader*>(&traceReader), 8},
        {"ITraceReaders", static_cast<Tz::ITraceReaders*>(&traceReaders), 3},
        {"ITelemetryReader", static_cast<Tz::ITelemetryReader*>(&telemetryReader), 8},
        {"IStreamEx", static_cast<Tz::IStreamEx*>(&streamEx), 8},
        {"IProvider", static_cast<Tz::IProvider*>(&provider), 7},
        {"IImportProgress", static_cast<Tz::IImportProgress*>(&importProgress), 1},
        {"IServerCounts", static_cast<Tz::IServerCounts*>(&serverCounts), 1},
        {"IDispatcher", static_cast<Tz::IDispatcher*>(&dispatcher), 6},
        {"IProcessor", static_cast<Tz::IProcessor*>(&processor), 4},
        {"IBNode", static_cast<Tz::IBNode*>(&node), 18},
        {"IBDoc", static_cast<IBDoc*>(&doc), 8},
    };
    for (const Case& c : cases) {
        for (size_t slot = 0; slot < c.slots; ++slot) {
            // The reset keeps the value written by the previous slot from passing the check for
            // this one.
            g_slot = -1;
            Call_Slot(c.object, slot);
            // The message names the interface and the slot, so a failure shows which declaration
            // is out of place.
            EXPECT_EQ(static_cast<int>(slot), g_slot) << c.name << " slot " << slot;
        }
    }
}

// Holders of a virtually derived interface reach IUnknown at the same address; the core is one address
// whether seen as ICore or as IUnknown.
TEST(InterfaceSlots, UnknownBaseSharesTheInterfaceAddress)
{
    CStreamsProbe streams;
    CStorageReaderProbe reader;
    CProviderProbe provider;
    CDispatcherProbe dispatcher;
    CProcessorProbe processor;
    CUnknownProbe core;
    Tz::IStreams* s = &streams;
    Tz::IStorageReader* r = &reader;
    Tz::IProvider* p = &provider;
    Tz::IDispatcher* d = &dispatcher;
    Tz::IProcessor* q = &processor;
    Tz::ICore* c = &core;
    // A static_cast to IUnknown adjusts the pointer when the base sits at a nonzero offset. Equal
    // addresses after both are converted to void* show the offset is zero, so a holder of either
    // pointer reads the same vtable.
    EXPECT_EQ(static_cast<void*>(s), static_cast<void*>(static_cast<Tz::IUnknown*>(s)));
    EXPECT_EQ(static_cast<void*>(r), static_cast<void*>(static_cast<Tz::IUnknown*>(r)));
    EXPECT_EQ(static_cast<void*>(p), static_cast<void*>(static_cast<Tz::IUnknown*>(p)));
    EXPECT_EQ(static_cast<void*>(d), static_cast<void*>(static_cast<Tz::IUnknown*>(d)));
    EXPECT_EQ(static_cast<void*>(q), static_cast<void*>(static_cast<Tz::IUnknown*>(q)));
    EXPECT_EQ(static_cast<void*>(c), static_cast<void*>(static_cast<Tz::IUnknown*>(c)));
}

TEST(InterfaceGUID, TextFormIsUpperCaseAndReadsBackInEitherCase)
{
    // The buffer is sized by the library's GUID_TEXT_SIZE constant, and GUID_To_Text fills it with
    // braced, hyphenated, upper-case text.
    char text[Tz::GUID_TEXT_SIZE];
    Tz::GUID_To_Text(Tz::GUID_STORAGE_TELEMETRY_V2, text);
    EXPECT_STREQ("{9F770104-081F-48CD-98F7-5A1006F1AD60}", text);

    struct Case
    {
        const char* text;
        bool ok;
    };
    // Expected parse outcomes. Lower and upper case parse the same, separator characters are not
    // examined, and text after the closing brace is ignored. A short string, a string whose first
    // brace is at the end, a non-hex digit and the empty string are all rejected.
    const Case cases[] = {
        {"{9f770104-081f-48cd-98f7-5a1006f1ad60}", true},
        {"{9F770104-081F-48CD-98F7-5A1006F1AD60}", true},
        {"{9F770104_081F_48CD_98F7_5A1006F1AD60}", true},  // separators are not examined
        {"{9F770104-081F-48CD-98F7-5A1006F1AD60} trailing", true},
        {"{9F770104-081F-48CD-98F7-5A1006F1AD6}", false},   // 37 characters
        {"9F770104-081F-48CD-98F7-5A1006F1AD60}}", false},
        {"{9F770104-081F-48CD-98F7-5A1006F1AD6G}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The GUID is zeroed on every pass, so the equality check can only pass if the parse
        // actually wrote the value.
        GUID guid{};
        EXPECT_EQ(c.ok, Tz::GUID_From_Text(c.text, guid)) << c.text;
        if (c.ok) {
            EXPECT_TRUE(Tz::GUID_Equal(guid, Tz::GUID_STORAGE_TELEMETRY_V2)) << c.text;
        }
    }
    GUID untouched{};
    // Null text is rejected by returning false.
    EXPECT_FALSE(Tz::GUID_From_Text(nullptr, untouched));

    // Every well-known GUID survives a round trip through its text.
    const GUID known[] = {Tz::GUID_STREAM_TRACE, Tz::GUID_STREAM_TELEMETRY, Tz::GUID_VIEWER_TRACE,
                          Tz::GUID_VIEWER_TELEMETRY, Tz::GUID_PROVIDER_NETWORK, Tz::GUID_PROVIDER_DUMP,
                          Tz::GUID_STORAGE_TRACE, Tz::GUID_STORAGE_TELEMETRY_V1, Tz::GUID_STORAGE_TELEMETRY_V2,
                          Tz::GUID_DISPATCHER_CORE, Tz::GUID_MAIN_WINDOW};
    // Round trip for each well-known GUID: to text and back. ASSERT ends the test if a parse
    // fails, since the comparison against `back` would then mean nothing.
    for (const GUID& g : known) {
        Tz::GUID_To_Text(g, text);
        GUID back{};
        ASSERT_TRUE(Tz::GUID_From_Text(text, back)) << text;
        EXPECT_TRUE(Tz::GUID_Equal(g, back)) << text;
    }
    // A second fixed-text check, for another GUID. It pins the exact characters GUID_To_Text
    // writes for this value.
    Tz::GUID_To_Text(Tz::GUID_STREAM_TELEMETRY, text);
    EXPECT_STREQ("{D6C2CCE3-CA34-4B0A-35C8-AB85277FB7DA}", text);
}

} // namespace

// The telemetry viewer's library as the host sees it: loaded with dlopen, asked through its three exports, and its
// viewers driven only through Tz::IViewer. Log lines reach a text trace channel shared as "TZ:Tr".
#include "Dravik/TraceEnvironment.h"

#include "LiveStream.h"
#include "StorageReader.h"
#include "TelemetryReader.h"

#include "Interfaces/TzPlugin.h"
#include "Property.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>

namespace
{
// Registered during static initialisation, so the trace channel exists before any test runs. Every
// test here reads log lines through CTraceEnvironment::Trace().
testing::Environment* const g_pTraceEnvironment = testing::AddGlobalTestEnvironment(new CTraceEnvironment());

// Module names under which the viewer's GUI and processor log lines are kept. Has_Line and Texts
// filter by them.
const char* const GUI = "Tel/Vwr/GUI";
const char* const PROCESSOR = "Tel/Vwr/Prc";
// 2017-01-01 16:45:21 UTC in ticks since 1601; the process started a second earlier.
constexpr uint64_t STREAM_START = (1483289121ull * 10000000ull) + Tz::TICKS_1601_TO_1970;
// STREAM_TITLE is the title built from what sStream::Describe supplies. FIXED_TITLE is the
// different title expected only when Show Title is the integer 0.
const char* const  STREAM_TITLE = "\\\\host\\process (42) 01.01.2017 16:45:20\\stream 01.01.2017 16:45:21";
const char* const  FIXED_TITLE =
    "\\\\ServerPc\\Test process (10205) 01.01.2017 16:45:20\\My telemetry stream 01.01.2017 16:45:21";

class CPlugin
{
public:
    // RTLD_NOW makes unresolved symbols fail at load time, and RTLD_LOCAL keeps the library's
    // symbols out of the global namespace. The exports are looked up only if the load succeeded.
    CPlugin()
    {
        m_pHandle = dlopen(DRAVIK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m_pHandle)
        {
            Get_Plugin_Info = reinterpret_cast<Tz::tGet_Plugin_Info>(dlsym(m_pHandle, "Get_Plugin_Info"));
            Is_Stream_Supported = reinterpret_cast<Tz::tIs_Stream_Supported>(dlsym(m_pHandle, "Is_Stream_Supported"));
            Create_Viewer = reinterpret_cast<Tz::tCreate_Viewer>(dlsym(m_pHandle, "Create_Viewer"));
        }
    }
    ~CPlugin()
    {
        if (m_pHandle)
        {
            dlclose(m_pHandle);
        }
    }
    // All three exports must resolve. Otherwise the tests stop at their first ASSERT, and the
    // first one reports dlerror.
    bool Loaded() const { return Get_Plugin_Info && Is_Stream_Supported && Create_Viewer; }

    Tz::tGet_Plugin_Info     Get_Plugin_Info = nullptr;
    Tz::tIs_Stream_Supported Is_Stream_Supported = nullptr;
    Tz::tCreate_Viewer       Create_Viewer = nullptr;

private:
    void* m_pHandle = nullptr;
};

// A function-local static, so the library is loaded on first use and stays loaded for the rest of
// the process.
CPlugin& Plugin()
{
    static CPlugin plugin;
    return plugin;
}

// Forces the process time zone to UTC while it lives, so times written into window titles do not
// depend on the machine. The destructor unsets TZ rather than restoring an earlier value.
class CUtc
{
public:
    CUtc()
    {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~CUtc()
    {
        unsetenv("TZ");
        tzset();
    }
};

// A configuration element that counts every call and answers each with a failure.
class CCountingNode : public Tz::IBNode
{
public:
    // Atomic because the viewer may call the node from threads other than the test's.
    std::atomic<int> calls{0};

    int32_t GetName(char**) override { return Count(); }
    int32_t SetName(const char*) override { return Count(); }
    int32_t Copy(IBNode*) override { return Count(); }
    int32_t GetAttr(unsigned int, const char*&) override { return Count(); }
    int32_t DelAttr(const char*) override { return Count(); }
    int32_t GetAttrInt32(const char*, int*) override { return Count(); }
    int32_t GetAttrText(const char*, char**) override { return Count(); }
    int32_t SetAttrInt32(const char*, int) override { return Count(); }
    int32_t SetAttrText(const char*, const char*) override { return Count(); }
    int32_t GetNext(IBNode** out) override { return Null(out); }
    int32_t GetNext(const char*, IBNode** out) override { return Null(out); }
    int32_t GetChildFirst(IBNode** out) override { return Null(out); }
    int32_t GetChildFirst(const char*, IBNode** out) override { return Null(out); }
    int32_t AddChildEmpty(const char*, IBNode** out) override { return Null(out); }
    int32_t DelChild(IBNode*) override { return Count(); }
    int32_t Del() override { return Count(); }
    int32_t Add_Ref() override { return Count(); }
    int32_t Release() override { return Count(); }

private:
    int32_t Count()
    {
        calls++;
        // Every counted call returns the nonzero code 4, which the node's callers must treat as
        // failure.
        return 4;
    }
    int32_t Null(IBNode** out)
    {
        // Clears the out-pointer before failing, so a caller never walks a stale node.
        if (out)
        {
            *out = nullptr;
        }
        return Count();
    }
};

// A property group that counts its path lookups: reading a setting starts with one.
class CCountingGroup : public CProperty
{
public:
    CCountingGroup()
        : CProperty(nullptr, eGroup, "Viewer: K3 Telemetry", m_uError)
    {
    }
    // Counts each lookup, then defers to CProperty, so the group behaves exactly like a plain one.
    tBool Get_SubItem(const char* path, CProperty*& out) override
    {
        lookups++;
        return CProperty::Get_SubItem(path, out);
    }
    std::atomic<int> lookups{0};

private:
    uint32_t m_uError = 0;
};

// The storage reader takes the address of telemetry, which is declared first and so constructed
// first. Describe seeds host "host", process "process" with id 42, a process start 10,000,000
// ticks (one second) before the stream, and the stream name "stream".
struct sStream
{
    CFakeTelemetryReader telemetry;
    CFakeStorageReader   reader{&telemetry};
    CFakeLiveStream      live;
    sStream() { reader.Describe("host", "process", 42, STREAM_START - 10000000, "stream", STREAM_START, 3600); }
};

std::set<QWidget*> Top_Levels()
{
    const auto widgets = QApplication::topLevelWidgets();
    // A set, so the before and after snapshots compare as equal exactly when no top-level widget
    // was added or left behind.
    return std::set<QWidget*>(widgets.begin(), widgets.end());
}

// The viewer window a creation added. Its dialogs (the script library and its file dialog, the search window...)
// are top-level widgets too, but each has a parent; the viewer is the one new top-level without one.
QWidget* New_Window(const std::set<QWidget*>& before)
{
    QWidget* found = nullptr;
    for (QWidget* widget : Top_Levels())
    {
        // New widgets that have a parent are skipped as dialogs. A second new parentless widget
        // makes the result ambiguous and returns nullptr, which fails the caller's assert.
        if (!before.count(widget) && !widget->parentWidget())
        {
            if (found)
            {
                return nullptr;
            }
            found = widget;
        }
    }
    return found;
}

// Matches a trace text by its start and end only, so a variable middle such as an address is
// ignored. For example, start "[0x" and end "] m_iReader is NULL" match "[0x1f00] m_iReader is
// NULL". The size check rules out texts too short to hold both parts.
bool Has_Line(const char* module, const std::string& start, const std::string& end)
{
    for (const auto& text : CTraceEnvironment::Trace()->Texts(module))
    {
        if (text.size() >= start.size() + end.size() && text.compare(0, start.size(), start) == 0 &&
            text.compare(text.size() - end.size(), end.size(), end) == 0)
        {
            return true;
        }
    }
    return false;
}
} // namespace

TEST(DravikPlugin, DescribesItselfByteForByte)
{
    ASSERT_TRUE(Plugin().Loaded()) << dlerror();
    // Asked with no record, the call returns 2.
    EXPECT_EQ(2, Plugin().Get_Plugin_Info(nullptr));

    // Both buffers are zero-filled, so the bytes after the name, and any padding, must also be
    // zero.
    unsigned char record[sizeof(Tz::stPluginInfo)] = {};
    ASSERT_EQ(0, Plugin().Get_Plugin_Info(reinterpret_cast<Tz::stPluginInfo*>(record)));
    unsigned char expected[sizeof(Tz::stPluginInfo)] = {};
    const unsigned char head[] = {0x44, 0xDE, 0x39, 0xB5, 0x6A, 0x7E, 0xA7, 0x4E, 0xA7, 0x41, 0x46, 0xF8,
                                  0xE5, 0x7C, 0x6C, 0x64, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    memcpy(expected, head, sizeof(head));
    // Copies exactly the 20 characters of the name without a terminator. The zeros already in
    // expected must follow it in the record.
    memcpy(expected + 40, "Viewer: K3 Telemetry", 20);
    for (size_t i = 0; i < sizeof(record); i++)
    {
        EXPECT_EQ(expected[i], record[i]) << "byte " << i;
    }
}

TEST(DravikPlugin, SupportsOnlyTelemetryStreams)
{
    ASSERT_TRUE(Plugin().Loaded());
    // Only the telemetry stream GUID is accepted (0). The trace GUID, a null pointer and every
    // one-bit change to any single byte of the telemetry GUID all return 5, so the whole
    // identifier is compared.
    EXPECT_EQ(0, Plugin().Is_Stream_Supported(&Tz::GUID_STREAM_TELEMETRY));
    EXPECT_EQ(5, Plugin().Is_Stream_Supported(&Tz::GUID_STREAM_TRACE));
    EXPECT_EQ(5, Plugin().Is_Stream_Supported(nullptr));
    for (size_t byte = 0; byte < sizeof(GUID); byte++)
    {
        GUID flipped = Tz::GUID_STREAM_TELEMETRY;
        reinterpret_cast<unsigned char*>(&flipped)[byte] ^= 0x01;
        EXPECT_EQ(5, Plugin().Is_Stream_Supported(&flipped)) << "byte " << byte;
    }
}

TEST(DravikPlugin, NullOutCreatesNothing)
{
    ASSERT_TRUE(Plugin().Loaded());
    sStream       stream;
    CCountingNode node;
    const auto    before = Top_Levels();
    // With no place to return a viewer, the call returns 2 and leaves no window. The node is never
    // called and the reader keeps only its own reference.
    EXPECT_EQ(2, Plugin().Create_Viewer(nullptr, nullptr, &node, &stream.reader, &stream.live, nullptr, nullptr));
    EXPECT_EQ(before, Top_Levels());
    EXPECT_EQ(0, node.calls.load());
    EXPECT_EQ(1, stream.reader.References());
}

TEST(DravikPlugin, FailedCreationTouchesNeitherStreamRecordNorSettings)
{
    ASSERT_TRUE(Plugin().Loaded());
    // Both cases fail before any viewer exists: one passes no reader, the other passes a reader
    // built without a telemetry reader, so its custom interface lookup fails.
    struct Case
    {
        const char* name;
        bool        reader;
        bool        telemetry;
        const char* error;
    };
    const Case cases[] = {{"null reader", false, false, "m_iReader is NULL"},
                          {"no telemetry interface", true, false, "m_iReader->Get_Custom_Interface failed"}};
    for (const auto& c : cases)
    {
        CTraceEnvironment::Trace()->Clear();
        CFakeStorageReader reader(nullptr);
        CFakeLiveStream    live;
        CCountingNode      node;
        // The group is allocated on the heap because it is reference counted and freed by Release.
        // The Show Title child is created, then its handle released, so only the group holds it.
        auto*              group = new CCountingGroup();
        CProperty*         title = nullptr;
        ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, "Show Title", title));
        title->Release();
        // The snapshot is taken after setup, so only lookups made by the viewer count.
        const int lookups = group->lookups.load();
        const auto before = Top_Levels();

        // A non-null value placed in the out-pointer beforehand proves the call overwrites it with
        // nullptr.
        Tz::IViewer* viewer = reinterpret_cast<Tz::IViewer*>(0x1);
        // Creation returns 0 even though it fails; the nullptr left in viewer is what marks the
        // failure.
        EXPECT_EQ(0, Plugin().Create_Viewer(&viewer, nullptr, &node, c.reader ? &reader : nullptr, &live, group,
                                            nullptr))
            << c.name;
        EXPECT_EQ(nullptr, viewer) << c.name;
        EXPECT_EQ(before, Top_Levels()) << c.name;
        EXPECT_EQ(0, node.calls.load()) << c.name;
        EXPECT_EQ(lookups, group->lookups.load()) << c.name;
        EXPECT_EQ(0u, reader.Calls(CFakeStorageReader::eGet_Info)) << c.name;
        EXPECT_EQ(1, reader.References()) << c.name;
        EXPECT_EQ(1, live.References()) << c.name;
        EXPECT_EQ(1, group->Get_Ref_Count()) << c.name;
        // Each failure logs its reason and a reference-count line, both after an address prefix
        // starting "[0x". Every GUI line must be at error level and name the same source file.
        EXPECT_TRUE(Has_Line(GUI, "[0x", std::string("] ") + c.error)) << c.name;
        EXPECT_TRUE(Has_Line(GUI, "[0x", "] Reference counter is not 0, value 1")) << c.name;
        for (const auto& line : CTraceEnvironment::Trace()->Lines())
        {
            if (line.module == GUI)
            {
                EXPECT_EQ(EK3TRACE_LEVEL_ERROR, line.level) << line.text;
                EXPECT_EQ("Sources/Plugins/Viewers/Dravik/dravik", line.file);
            }
        }
        // Drops the test's own reference, which the check above proved to be the only one.
        group->Release();
    }
}

TEST(DravikPlugin, TitleFollowsTheShowTitleSetting)
{
    ASSERT_TRUE(Plugin().Loaded());
    CUtc utc;
    enum eSetting
    {
        eAbsent,
        eIntZero,
        eIntFive,
        eText,
        eNoGroup
    };
    struct Case
    {
        eSetting    setting;
        const char* title;
    };
    // Only an integer Show Title of 0 selects FIXED_TITLE. A missing setting, the integer 5, the
    // text "0" and no group at all keep the stream's own title.
    const Case cases[] = {{eAbsent, STREAM_TITLE}, {eIntZero, FIXED_TITLE}, {eIntFive, STREAM_TITLE},
                          {eText, STREAM_TITLE}, {eNoGroup, STREAM_TITLE}};
    for (const auto& c : cases)
    {
        sStream    stream;
        CProperty* group = nullptr;
        // The eNoGroup case passes a null group to Create_Viewer.
        if (c.setting != eNoGroup)
        {
            ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Telemetry", group));
        }
        CProperty* setting = nullptr;
        if (c.setting == eIntZero || c.setting == eIntFive)
        {
            ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, "Show Title", setting));
            setting->Set_Value(c.setting == eIntZero ? 0ll : 5ll);
            // The handle is released after setting the value, leaving the group as the setting's
            // only holder.
            setting->Release();
        }
        else if (c.setting == eText)
        {
            ASSERT_TRUE(CProperty::Create(group, CProperty::eText, "Show Title", setting));
            setting->Set_Value("0");
            setting->Release();
        }

        const auto   before = Top_Levels();
        Tz::IViewer* viewer = nullptr;
        ASSERT_EQ(0, Plugin().Create_Viewer(&viewer, nullptr, nullptr, &stream.reader, &stream.live, group, nullptr));
        ASSERT_NE(nullptr, viewer);
        QWidget* window = New_Window(before);
        ASSERT_NE(nullptr, window);
        EXPECT_EQ(QString::fromUtf8(c.title), window->windowTitle()) << c.setting;
        EXPECT_TRUE(Has_Line(GUI, CTraceEnvironment::Prefix(window),
                             "Telemetry viewer Initialization is done {host\\process\\42}"));
        EXPECT_EQ(1u, stream.reader.Calls(CFakeStorageReader::eGet_Info));
        if (group)
        {
            // A live viewer holds one reference on the group, so the count is 2 here and back to 1
            // after the viewer's release.
            EXPECT_EQ(2, group->Get_Ref_Count());
        }
        // Release returns the remaining count. Reaching 0 destroys the window and gives back every
        // stream reference checked below.
        EXPECT_EQ(0, viewer->Release());
        EXPECT_EQ(before, Top_Levels());
        EXPECT_EQ(1, stream.reader.References());
        EXPECT_EQ(2, stream.telemetry.References()) << "the storage reader's own";
        EXPECT_EQ(1, stream.live.References());
        if (group)
        {
            EXPECT_EQ(1, group->Get_Ref_Count());
            group->Release();
        }
    }
}

TEST(DravikPlugin, StreamTextsAreReadWithinTheirFields)
{
    ASSERT_TRUE(Plugin().Loaded());
    CUtc    utc;
    sStream stream;
    // The text fields are filled to their full width with no terminator: 128 'b' for the process
    // name and 64 'c' for the stream name. The title must stop at each field's end.
    Tz::stStreamInfo info{};
    info.sType = Tz::GUID_STREAM_TELEMETRY;
    strcpy(info.pNode, "h");
    info.dwProcessId = 7;
    memset(info.pProcessName, 'b', sizeof(info.pProcessName));
    // An out-of-range stream time is expected to show as zeroed date fields.
    info.sStreamTime.dwLow = 0xFFFFFFFF;
    info.sStreamTime.dwHigh = 0x7FFFFFFF;
    memset(info.pStreamName, 'c', sizeof(info.pStreamName));
    // Every byte of iTimeZone is 0x41, ASCII 'A'. An 'A' anywhere in the title would mean text was
    // read from that field.
    info.iTimeZone = 0x41414141;
    stream.reader.Set_Info(info);

    const auto   before = Top_Levels();
    Tz::IViewer* viewer = nullptr;
    // No live stream is passed; creation must still succeed.
    ASSERT_EQ(0, Plugin().Create_Viewer(&viewer, nullptr, nullptr, &stream.reader, nullptr, nullptr, nullptr));
    ASSERT_NE(nullptr, viewer);
    QWidget* window = New_Window(before);
    ASSERT_NE(nullptr, window);
    const std::string title = window->windowTitle().toStdString();
    const std::string expected_start = "\\\\h\\" + std::string(128, 'b') + " (7) 00.00.0000 00:00:00\\" +
                                       std::string(64, 'c') + " ";
    EXPECT_EQ(expected_start, title.substr(0, expected_start.size()));
    EXPECT_EQ(std::string::npos, title.find('A'));
    viewer->Release();
}

TEST(DravikPlugin, ViewerLivesAsTheHostUsesIt)
{
    ASSERT_TRUE(Plugin().Loaded());
    sStream       stream;
    CCountingNode node;
    const auto    before = Top_Levels();
    Tz::IViewer*  viewer = nullptr;
    ASSERT_EQ(0, Plugin().Create_Viewer(&viewer, nullptr, &node, &stream.reader, &stream.live, nullptr, nullptr));
    ASSERT_NE(nullptr, viewer);
    QWidget* window = New_Window(before);
    ASSERT_NE(nullptr, window);
    const std::string prefix = CTraceEnvironment::Prefix(window);

    // Add_Ref returns the new count of 2, and the Release further down brings it back to 1.
    EXPECT_EQ(2, viewer->Add_Ref());
    EXPECT_EQ(0, viewer->Show());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(1, viewer->Release());
    // The live stream now holds 4 references: the fake's own plus the three the message lists.
    EXPECT_EQ(4, stream.live.References()) << "the window's, the counters model's and the running processor's";

    window->setWindowState(window->windowState() | Qt::WindowMinimized);
    // Show on a minimised window must also restore it from the minimised state.
    EXPECT_EQ(0, viewer->Show());
    EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);

    EXPECT_EQ(0, viewer->Set_Visible(0));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(0, viewer->Set_Visible(1));
    EXPECT_TRUE(window->isVisible());

    const size_t exits = CTraceEnvironment::Trace()->Texts(PROCESSOR).size();
    // Closed reports 0 before Close and 1 after. Close hides the window and stops the processor,
    // which logs further lines.
    EXPECT_EQ(0, viewer->Closed());
    EXPECT_EQ(0, viewer->Close());
    EXPECT_EQ(1, viewer->Closed());
    EXPECT_FALSE(window->isVisible());
    EXPECT_GT(CTraceEnvironment::Trace()->Texts(PROCESSOR).size(), exits) << "the processor was stopped";
    // After Close, the stream count drops from 4 to 3 because the processor's reference is gone.
    EXPECT_EQ(3, stream.live.References()) << "a closed window and its model keep the stream until released";

    EXPECT_EQ(0, viewer->Release());
    EXPECT_EQ(before, Top_Levels());
    EXPECT_EQ(1, stream.reader.References());
    EXPECT_EQ(1, stream.live.References());
    // Finishing cleanly must not log a complaint about a zero reference count.
    EXPECT_FALSE(Has_Line(GUI, prefix, "Reference counter is not 0, value 0"));
}

TEST(DravikPlugin, LastReleaseOfAnOpenWindowRunsTheCloseSteps)
{
    ASSERT_TRUE(Plugin().Loaded());
    sStream      stream;
    const auto   before = Top_Levels();
    Tz::IViewer* viewer = nullptr;
    ASSERT_EQ(0, Plugin().Create_Viewer(&viewer, nullptr, nullptr, &stream.reader, &stream.live, nullptr, nullptr));
    ASSERT_NE(nullptr, viewer);
    viewer->Show();
    // Waits until the running processor has read the telemetry info, so the release below meets a
    // live processor.
    ASSERT_TRUE(Wait_For([&] { return stream.telemetry.Calls(CFakeTelemetryReader::eGet_Info) > 0; }, 30000));
    // The trace is cleared so the Exit cmd line found below can only come from this release.
    CTraceEnvironment::Trace()->Clear();
    // Releasing a shown, never-closed viewer must run the same close steps: the processor gets an
    // exit command and every stream reference is returned.
    EXPECT_EQ(0, viewer->Release());
    EXPECT_EQ(before, Top_Levels());
    bool exited = false;
    for (const auto& text : CTraceEnvironment::Trace()->Texts(PROCESSOR))
    {
        exited = exited || text.find("] Exit cmd") != std::string::npos;
    }
    EXPECT_TRUE(exited);
    EXPECT_EQ(1, stream.reader.References());
    EXPECT_EQ(1, stream.live.References());
}

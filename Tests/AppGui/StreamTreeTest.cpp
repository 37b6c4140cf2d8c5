// The stream tree over a real core with the fixture plug-ins: streams registered by a provider's threads, their
// live states, retirement and trimming, the roll-up, viewers, and deletion of streams, processes, hosts and groups.
// The window's clock is replaced, so the delay before a stream goes off-line costs no real time.
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "FixtureSupport.h"
#include "Support/CaptureStdout.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/WaitFor.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "gTree.h"

namespace
{
using Fixture::stStreamControl;

// Each test gets a new core and a new window over it. TearDown checks that every fixture object
// made since SetUp is released again.
class StreamTree : public testing::Test
{
protected:
    void SetUp() override
    {
        // Closing a test's window must not end the application for the tests that follow.
        QApplication::setQuitOnLastWindowClosed(false);
        Fixture::Clear_Controls();
        // Taken before the core exists, so the check in TearDown counts everything the core and
        // the window create.
        m_lBaseline = Fixture::Live_Objects();
        m_pCore = std::make_unique<CTestCore>();
        Make_Window();
    }

    void TearDown() override
    {
        // The window was built over m_pCore's core, so it is closed and destroyed before the core.
        if (m_pWindow) {
            m_pWindow->close();
            m_pWindow.reset();
        }
        m_pCore.reset();
        // Every reader and live stream the fixtures made is gone with the window and the core.
        EXPECT_EQ(m_lBaseline, Fixture::Live_Objects());
    }

    void Make_Window()
    {
        m_pWindow = std::make_unique<DEzovez>(m_pCore->Core(), m_cFiles, nullptr, 0);
        // With its timer stopped, the tree updates only when a test calls Tick, so every step
        // happens in a known order.
        m_pWindow->Tick_Timer()->stop();
        // The window reads m_uNow as its time, so Tick(advance) moves time by any amount at once.
        m_pWindow->Set_Clock([this] { return m_uNow; });
    }

    // Looks the property up by its full path, which hands over a reference that is released at the
    // end. Enumerations are set by index, other types by value. A failed lookup ends only this
    // helper; the test goes on.
    void Set_Property(const char* path, long long value, bool isEnum)
    {
        CProperty* property = nullptr;
        ASSERT_TRUE(m_pCore->Core()->Get_Properties()->Get_SubItem(path, property));
        if (isEnum) {
            property->Set_Current_Index(static_cast<int32_t>(value));
        } else {
            property->Set_Value(value);
        }
        property->Release();
    }

    // Moves the fake clock forward by advance milliseconds, then runs one tree update, as a timer
    // tick would.
    void Tick(uint32_t advance = 0)
    {
        m_uNow += advance;
        m_pWindow->SLT_TimerTreeUpdate();
    }

    // Registers count streams from the fixture provider's threads and waits until they are all queued.
    void Register(unsigned threads, unsigned long count)
    {
        // Register(3, 300) imports "register:3:300". The wait compares against the count taken
        // before, so streams registered by earlier calls are not counted again. It gives up after
        // 60 s.
        const unsigned long before = Fixture::Registered();
        const std::string command = "register:" + std::to_string(threads) + ":" + std::to_string(count);
        ASSERT_EQ(Tz::eOk, m_pCore->Core()->Import(command.c_str()));
        ASSERT_TRUE(Wait_For([&] { return Fixture::Registered() >= before + count; }, 60000));
    }

    // A stream added straight to the tree, with a live stream or, as one opened from a file, without.
    QTreeWidgetItemStream* Add(const std::string& name, bool live, const stStreamControl& control = {},
                               const GUID& type = Tz::GUID_STREAM_TRACE)
    {
        Fixture::Set_Control(name.c_str(), control);
        Tz::IStorageReader* reader = Fixture::New_Reader("test", type, name.c_str());
        Tz::IStreamEx* stream = live ? Fixture::New_Stream("test", name.c_str()) : nullptr;
        QTreeWidgetItemStream* item = nullptr;
        // The window must report one added stream and hand back its item. Stream may be null,
        // which the tests treat as a stream opened from a file.
        EXPECT_EQ(1, m_pWindow->TreeWidget_Add(reader, stream, &item));
        // The test drops its own references at once, so the reader and the live stream live only
        // as long as the tree holds them. The deletion tests depend on this to see the "-gone"
        // events right after each release.
        reader->Release();
        if (stream) {
            stream->Release();
        }
        return item;
    }

    QTreeWidgetItemStream* Stream(const std::string& name) const
    {
        // Walks every item of the tree depth first. Host and process items fail the cast, so the
        // first stream item whose column 0 equals the name is returned, or null.
        for (QTreeWidgetItemIterator it(Tree()); *it; ++it) {
            auto* stream = dynamic_cast<QTreeWidgetItemStream*>(*it);
            if (stream && stream->text(0).toStdString() == name) {
                return stream;
            }
        }
        return nullptr;
    }

    int Streams() const
    {
        int count = 0;
        for (QTreeWidgetItemIterator it(Tree()); *it; ++it) {
            count += dynamic_cast<QTreeWidgetItemStream*>(*it) ? 1 : 0;
        }
        return count;
    }

    QTreeWidget* Tree() const { return m_pWindow->Form().m_pNodes; }

    // The events of one stream, without its name.
    static std::vector<std::string> Events_Of(const std::string& name)
    {
        // An event is "kind name" optionally followed by " detail". One for V1 such as
        // "viewer-create V1 stream" becomes "viewer-create stream", and "reader-delete S0" becomes
        // "reader-delete". Matching name + " " keeps S0 from also taking events of a name like
        // S01.
        std::vector<std::string> found;
        for (const std::string& event : Fixture::Events()) {
            const size_t blank = event.find(' ');
            const std::string rest = event.substr(blank + 1);
            if (rest == name || rest.rfind(name + " ", 0) == 0) {
                found.push_back(event.substr(0, blank) + (rest.size() > name.size() ? rest.substr(name.size()) : ""));
            }
        }
        return found;
    }

    long m_lBaseline = 0;
    // Starts above zero, so times computed back from the clock stay positive.
    uint32_t m_uNow = 5000;
    QStringList m_cFiles;
    std::unique_ptr<CTestCore> m_pCore;
    std::unique_ptr<DEzovez> m_pWindow;
};

// The stream reports the given state, and by default it is active.
stStreamControl Control(uint32_t state, uint32_t active = 1)
{
    stStreamControl control;
    control.state = state;
    control.active = active;
    return control;
}

// The address is parsed only for a non-zero family; family 0 leaves it unset, which the tree shows
// as a host without an address.
stStreamControl Host(const char* host, int family, const char* address, uint32_t pid, const char* process)
{
    stStreamControl control;
    control.host = host;
    control.family = family;
    if (family) {
        inet_pton(family, address, control.address);
    }
    control.pid = pid;
    control.process = process;
    return control;
}

// The first stop of a gradient background, or an invalid QColor when the cell has no gradient, so
// a plain background never equals an expected colour.
QColor Colour(QTreeWidgetItem* item, int column)
{
    const QGradient* gradient = item->background(column).gradient();
    return gradient && !gradient->stops().isEmpty() ? gradient->stops().first().second : QColor();
}

// The backgrounds of the state column, by the state text the tests expect.
const QColor ONLINE(0, 179, 60);
const QColor OFFLINE(255, 204, 0);
const QColor FINISHED(247, 247, 255);
const QColor UNKNOWN(255, 0, 0);
} // namespace

TEST_F(StreamTree, StreamGoesOnlineOfflineFinishedThenOffLineAndIsTrimmedWithItsFiles)
{
    // With a maximum of 2 and the auto delete choice at index 1, the test expects a trimmed
    // stream's files to be deleted.
    Set_Property("Core/User Interface/Off-Line streams/Maximum count", 2, false);
    Set_Property("Core/User Interface/Off-Line streams/On Auto delete", 1, true);
    Register(1, 1);
    Tick();
    QTreeWidgetItemStream* first = Stream("S0");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("OnLine", first->text(1).toStdString());
    EXPECT_EQ(1u, m_pWindow->Live_Count());

    Fixture::Set_Control("S0", Control(Tz::eStreamOffline));
    // A minute passes; a stream that reports itself off-line is still live.
    Tick(60000);
    EXPECT_EQ("OffLine", first->text(1).toStdString());
    EXPECT_EQ(1u, m_pWindow->Live_Count());

    Fixture::Set_Control("S0", Control(Tz::eStreamFinished));
    Tick();
    EXPECT_EQ("Finished", first->text(1).toStdString());
    // An ended stream leaves the live list exactly OFFLINE_DELAY_MS after it was seen to end. One
    // millisecond short it stays; the next one moves it to the off-line list.
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS - 1);
    EXPECT_EQ(1u, m_pWindow->Live_Count());
    Tick(1);
    EXPECT_EQ(0u, m_pWindow->Live_Count());
    EXPECT_EQ(1u, m_pWindow->Offline_Count());
    EXPECT_EQ(first, Stream("S0"));

    // A second ended stream reaches the count: the oldest goes, with its files.
    Register(1, 1);
    Tick();
    // An inactive stream counts as ended even though it reports itself on-line.
    Fixture::Set_Control("S1", Control(Tz::eStreamOnline, 0));
    Tick();
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    EXPECT_EQ(nullptr, Stream("S0"));
    EXPECT_NE(nullptr, Stream("S1"));
    // After S0 is trimmed only S1 is left, so the off-line count is back to 1.
    EXPECT_EQ(1u, m_pWindow->Offline_Count());
    const auto events = Events_Of("S0");
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "reader-delete"));
    // An ended stream's live object was released, never closed.
    EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), "stream-close"));
}

TEST_F(StreamTree, ABurstArrivesAtMost130PerTick)
{
    Register(3, 300);
    // 300 queued streams arrive 130 per tick: 130, then 260, then the last 40. A fourth tick finds
    // nothing new.
    for (int expected : {130, 260, 300, 300}) {
        Tick();
        EXPECT_EQ(expected, Streams());
    }
    // One host, one process: the fixture provider's streams all come from it.
    EXPECT_EQ(1, Tree()->topLevelItemCount());
    EXPECT_EQ(1, Tree()->topLevelItem(0)->childCount());
}

TEST_F(StreamTree, HostsAndProcessesAreMatchedByAddressNameTimeAndPid)
{
    struct Case
    {
        const char* what;
        stStreamControl control;
        int hosts;
        int processes;
    };
    // A start time one tick after 1970, different from the one the first case gives the same
    // process.
    stStreamControl otherTime = Host("alpha", AF_INET, "10.0.0.1", 7, "worker");
    otherTime.processTime = Tz::TICKS_1601_TO_1970 + 1;
    const Case cases[] = {
        {"first", Host("alpha", AF_INET, "10.0.0.1", 7, "worker"), 1, 1},
        {"same host and process, names in other case", Host("ALPHA", AF_INET, "10.0.0.1", 7, "WORKER"), 1, 1},
        {"same name, other IPv4 address", Host("alpha", AF_INET, "10.0.0.2", 7, "worker"), 2, 2},
        {"same process, other start time", otherTime, 2, 3},
        {"other PID", Host("alpha", AF_INET, "10.0.0.1", 8, "worker"), 2, 4},
        {"IPv6", Host("alpha", AF_INET6, "fe80::1", 7, "worker"), 3, 5},
        {"IPv6 again", Host("alpha", AF_INET6, "fe80::1", 7, "worker"), 3, 5},
        {"no address", Host("alpha", 0, nullptr, 7, "worker"), 4, 6},
        {"no address, other name", Host("beta", 0, nullptr, 7, "worker"), 5, 7},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Add("T" + std::to_string(index++), false, c.control);
        // Streams are never removed between cases, so the counts are running totals. "same
        // process, other start time" keeps 2 hosts but adds a third process.
        EXPECT_EQ(c.hosts, Tree()->topLevelItemCount());
        int processes = 0;
        for (int h = 0; h < Tree()->topLevelItemCount(); ++h) {
            processes += Tree()->topLevelItem(h)->childCount();
        }
        EXPECT_EQ(c.processes, processes);
    }
    // Hosts stay in the order they were made: index 0 the first IPv4 host, 2 the IPv6 one, 3 the
    // first without an address, shown as "?".
    EXPECT_EQ("10.0.0.1", Tree()->topLevelItem(0)->text(2).toStdString());
    EXPECT_EQ("fe80::1", Tree()->topLevelItem(2)->text(2).toStdString());
    EXPECT_EQ("?", Tree()->topLevelItem(3)->text(2).toStdString());
    EXPECT_EQ("worker (7)", Tree()->topLevelItem(0)->child(0)->text(0).toStdString());
    // T0 and T1 differ only in the case of their names, so both streams sit under the first
    // process.
    EXPECT_EQ(2, Tree()->topLevelItem(0)->child(0)->childCount());

    // A process started before 1970 shows a zero time.
    Tz::stTime zero{0, 0};
    EXPECT_EQ("00.00.0000 00:00:00", QTreeWidgetItemProcess::Time_Text(zero).toStdString());
}

// A process name is shown as sent, "%1" and "%2" included, with its PID after it; the tree's search sees the same.
TEST(ProcessItem, NamesWithArgumentMarkersShowAsGiven)
{
    const struct
    {
        const char* name;
        unsigned    pid;
        const char* text;
    } cases[] = {
        {"p%1q", 6853, "p%1q (6853)"},
        {"%2", 7, "%2 (7)"},
        {"a%1%2b", 12, "a%1%2b (12)"},
        {"%L1%%99", 1, "%L1%%99 (1)"},
    };
    // A parent on the stack: each process item made below becomes its child and is deleted with
    // it.
    QTreeWidgetItem host;
    const Tz::stTime start{0, 0};
    for (const auto& c : cases)
    {
        auto* process = new QTreeWidgetItemProcess(&host, c.name, &start, c.pid);
        EXPECT_EQ(process->text(0).toStdString(), c.text) << c.name;
    }
}

TEST_F(StreamTree, NewItemsOnTopMovesHostsAndProcessesButNeverStreams)
{
    // Host "two" was made after "one" and process 2 after process 1. Both come first, while C and
    // D keep the order they were added in.
    Set_Property("Core/User Interface/New items on top", 1, true);
    Add("A", false, Host("one", 0, nullptr, 1, "p"));
    Add("B", false, Host("two", 0, nullptr, 1, "p"));
    Add("C", false, Host("two", 0, nullptr, 2, "p"));
    Add("D", false, Host("two", 0, nullptr, 2, "p"));
    EXPECT_EQ("two", Tree()->topLevelItem(0)->text(0).toStdString());
    QTreeWidgetItem* process = Tree()->topLevelItem(0)->child(0);
    EXPECT_EQ("p (2)", process->text(0).toStdString());
    EXPECT_EQ("C", process->child(0)->text(0).toStdString());
    EXPECT_EQ("D", process->child(1)->text(0).toStdString());
}

TEST_F(StreamTree, RefreshShowsEveryStateAndOnlyTheStreamMayEndItself)
{
    struct Case
    {
        const char* name;
        int32_t activeResult;
        uint32_t active;
        int32_t stateResult;
        uint32_t state;
        const char* text;
        QColor colour;
        bool live;
    };
    // Five of these streams stay live and two end: finished, and inactive. The failing cases test
    // which result wins when the stream cannot report.
    const Case cases[] = {
        {"online", 0, 1, 0, Tz::eStreamOnline, "OnLine", ONLINE, true},
        {"offline", 0, 1, 0, Tz::eStreamOffline, "OffLine", OFFLINE, true},
        {"finished", 0, 1, 0, Tz::eStreamFinished, "Finished", FINISHED, false},
        {"inactive", 0, 0, 0, Tz::eStreamOnline, "Finished", FINISHED, false},
        // An active stream with a state nobody knows, or whose state cannot be read, stays live.
        {"strange state", 0, 1, 0, 7, "Unknown", UNKNOWN, true},
        {"failing state", 0, 1, Tz::eFailure, 0, "Unknown", UNKNOWN, true},
        // A failing activity check leaves the preset "active".
        {"failing activity", Tz::eFailure, 0, 0, Tz::eStreamOffline, "OffLine", OFFLINE, true},
    };
    for (const Case& c : cases) {
        stStreamControl control;
        control.activeResult = c.activeResult;
        control.active = c.active;
        control.stateResult = c.stateResult;
        control.state = c.state;
        Add(c.name, true, control);
    }
    // Well past the off-line delay: only ended streams leave the live list, and then only after the delay.
    Tick();
    // The first tick reads every state. The later ones pass the delay once and then ten times
    // over, so any ended stream has long since been moved.
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS * 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTreeWidgetItemStream* item = Stream(c.name);
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(c.text, item->text(1).toStdString());
        EXPECT_EQ(c.colour, Colour(item, 1));
        EXPECT_EQ(c.live, item->Has_Stream());
    }
    // The five streams still live, and the two that ended: finished and inactive.
    EXPECT_EQ(5u, m_pWindow->Live_Count());
    EXPECT_EQ(2u, m_pWindow->Offline_Count());

    // A stream opened from a file is finished from the start and in neither list.
    QTreeWidgetItemStream* file = Add("file", false);
    EXPECT_EQ("Finished", file->text(1).toStdString());
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    EXPECT_EQ(5u, m_pWindow->Live_Count());
    EXPECT_EQ(2u, m_pWindow->Offline_Count());
}

TEST_F(StreamTree, ALongDescriptionWithTheTransportsNotesShowsWhole)
{
    stStreamControl control = Host("host", AF_INET, "127.0.0.1", 1, "proc");
    control.level = 2;
    control.description = "123456789 records, 1234567 lost, 0 damaged; 123456789 datagrams dropped at the server's "
                          "socket while live; its client was evicted once to make room for other clients";
    Add("long", true, control);
    Tick();
    QTreeWidgetItemStream* item = Stream("long");
    EXPECT_EQ(control.description, item->text(2).toStdString());

    // A column narrower than the text shows it cut; its tool tip holds it whole.
    Tree()->expandAll();
    // A narrow window, so column 2 is narrower than the description.
    m_pWindow->resize(640, 320);
    m_pWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pWindow.get()));
    // The row's rectangle clipped to column 2's horizontal span. The height of 1 << 20 lets the
    // row decide the vertical extent.
    const QRect cell = Tree()->visualItemRect(item).intersected(
        QRect(Tree()->header()->sectionViewportPosition(2), 0, Tree()->header()->sectionSize(2), 1 << 20));
    ASSERT_FALSE(cell.isEmpty());
    EXPECT_LT(cell.width(), Tree()->fontMetrics().horizontalAdvance(item->text(2))) << "the text is cut";
    // A tool tip event at the cell's centre, with the matching global position, as the viewport
    // would get from a hovering mouse.
    QHelpEvent help(QEvent::ToolTip, cell.center(), Tree()->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(Tree()->viewport(), &help);
    EXPECT_EQ(control.description, QToolTip::text().toStdString());
    EXPECT_TRUE(m_pWindow->grab().save(SCREENSHOT_DIR "/StreamTreeCutDescription.png"));
    // Hidden, so the tip does not stay over later tests.
    QToolTip::hideText();
}

TEST_F(StreamTree, DescriptionsAndStatesRollUpToProcessesAndHosts)
{
    struct Case
    {
        const char* name;
        uint32_t pid;
        uint32_t level;
        uint32_t state;
    };
    // Process 1 holds a (level 1, off-line) and b (level 3, finished). Process 2 holds c (level 2,
    // on-line), process 3 holds d. Level 9 is outside the known levels: d ends with state 0 and
    // the finished background.
    const Case cases[] = {
        {"a", 1, 1, Tz::eStreamOffline},
        {"b", 1, 3, Tz::eStreamFinished},
        {"c", 2, 2, Tz::eStreamOnline},
        {"d", 3, 9, Tz::eStreamOffline},
    };
    for (const Case& c : cases) {
        stStreamControl control = Host("host", AF_INET, "127.0.0.1", c.pid, "proc");
        control.level = c.level;
        control.description = std::string("level ") + std::to_string(c.level);
        control.state = c.state;
        Add(c.name, true, control);
    }
    Tick();
    const QColor state1(255, 170, 170);
    const QColor state2(255, 40, 40);
    const QColor state3(198, 0, 0);
    EXPECT_EQ("level 3", Stream("b")->text(2).toStdString());
    EXPECT_EQ(state1, Colour(Stream("a"), 2));
    EXPECT_EQ(state3, Colour(Stream("b"), 2));
    EXPECT_EQ(0, Stream("d")->Get_State());
    EXPECT_EQ(QColor(247, 247, 255), Colour(Stream("d"), 2));

    QTreeWidgetItem* host = Tree()->topLevelItem(0);
    QTreeWidgetItem* first = host->child(0);
    QTreeWidgetItem* second = host->child(1);
    QTreeWidgetItem* third = host->child(2);
    // The host takes the highest level below it, 3 from b, and the on-line colour of c. Process 1
    // takes level 3 with off-line, since a is off-line and b finished.
    EXPECT_EQ(state3, Colour(host, 2));
    EXPECT_EQ(ONLINE, Colour(host, 1));
    EXPECT_EQ(state3, Colour(first, 2));
    EXPECT_EQ(OFFLINE, Colour(first, 1));
    EXPECT_EQ(state2, Colour(second, 2));
    EXPECT_EQ(ONLINE, Colour(second, 1));
    // No level below: the process's own alternating colour (third process: even index).
    EXPECT_EQ(QColor(240, 240, 240), Colour(third, 2));
    EXPECT_EQ(OFFLINE, Colour(third, 1));
    // Process rows alternate in column 0: index 1 is 230, indexes 0 and 2 are 240.
    EXPECT_EQ(QColor(230, 230, 230), Colour(second, 0));

    // Deleting the first process recolours the others by their new places.
    m_pWindow->TreeWidget_Delete(first, 0);
    EXPECT_EQ(QColor(240, 240, 240), Colour(host->child(0), 0));
    EXPECT_EQ(QColor(230, 230, 230), Colour(host->child(1), 0));
    Tick();
    EXPECT_EQ(state2, Colour(host, 2));
}

TEST_F(StreamTree, TrimmingLeavesStreamsWithViewersWhateverTheCount)
{
    struct Case
    {
        uint32_t maximum;
        std::vector<const char*> left;
    };
    // E0 and E1 get viewers and always stay. With a maximum of 4, three streams stay: the two with
    // viewers and E4, the last added of the others. With 256 nothing is trimmed.
    const Case cases[] = {
        {0, {"E0", "E1"}},
        {2, {"E0", "E1"}},
        {4, {"E0", "E1", "E4"}},
        {256, {"E0", "E1", "E2", "E3", "E4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        Set_Property("Core/User Interface/Off-Line streams/Maximum count", c.maximum, false);
        for (int i = 0; i < 5; ++i) {
            Add("E" + std::to_string(i), true, Control(Tz::eStreamFinished));
        }
        m_pWindow->SLT_TreeWidget_Item_Open(Stream("E0"));
        m_pWindow->SLT_TreeWidget_Item_Open(Stream("E1"));
        Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
        std::vector<const char*> left;
        for (const char* name : {"E0", "E1", "E2", "E3", "E4"}) {
            if (Stream(name)) {
                left.push_back(name);
            }
        }
        EXPECT_EQ(c.left.size(), left.size());
        EXPECT_EQ(c.left.size(), m_pWindow->Offline_Count());
        // The tree, the off-line list and the viewers are emptied, so the next case can reuse the
        // same names from scratch.
        m_pWindow->SLT_Close_All();
        EXPECT_EQ(0, Tree()->topLevelItemCount());
        EXPECT_EQ(0u, m_pWindow->Offline_Count());
        EXPECT_EQ(0u, m_pWindow->GetViewersCount());
    }
}

TEST_F(StreamTree, AStreamTrimmedWithNothingStoredLeavesNoFilesWhileTheOthersKeepTheirs)
{
    // Files kept by the setting; the streams that ended empty (a sender that opens streams and never logs) still
    // leave no folder behind as they leave the list, so what such a sender makes on disk stays within the list.
    Set_Property("Core/User Interface/Off-Line streams/Maximum count", 1, false);
    struct Case
    {
        const char* name;
        bool empty;
        GUID type;
        bool deleted;
    };
    const Case cases[] = {
        {"Empty trace", true, Tz::GUID_STREAM_TRACE, true},
        {"Trace", false, Tz::GUID_STREAM_TRACE, false},
        {"Telemetry", false, Tz::GUID_STREAM_TELEMETRY, false},
        {"Empty again", true, Tz::GUID_STREAM_TRACE, true},
    };
    for (const Case& c : cases) {
        stStreamControl control = Control(Tz::eStreamFinished);
        control.empty = c.empty;
        Add(c.name, true, control, c.type);
    }
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    EXPECT_EQ(0u, m_pWindow->Offline_Count());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, Stream(c.name));
        const auto events = Events_Of(c.name);
        EXPECT_EQ(c.deleted, std::find(events.begin(), events.end(), "reader-delete") != events.end());
    }
}

TEST_F(StreamTree, DeletingAStreamClosesItsViewerThenItsStreamThenDeletesItsFiles)
{
    Add("A", true, Host("h1", AF_INET, "1.2.3.4", 1, "p"));
    Add("B", true, Host("h1", AF_INET, "1.2.3.4", 1, "p"));
    m_pWindow->SLT_TreeWidget_Item_Open(Stream("A"));
    Fixture::Clear_Events();
    // 1 deletes the files: the viewer closes first, then the live stream, then the reader deletes
    // the files.
    m_pWindow->TreeWidget_Delete(Stream("A"), 1);
    // The tree held the last references: each object goes as soon as it is released.
    EXPECT_EQ((std::vector<std::string>{"viewer-close", "viewer-gone", "stream-close", "stream-gone",
                                        "reader-delete", "reader-gone"}),
              Events_Of("A"));
    EXPECT_EQ(nullptr, Stream("A"));
    EXPECT_EQ(1u, m_pWindow->Live_Count());
    EXPECT_EQ(0u, m_pWindow->GetViewersCount());

    // Closing keeps the files.
    m_pWindow->TreeWidget_Delete(Stream("B"), 0);
    // With 0 the reader is released without deleting anything.
    EXPECT_EQ((std::vector<std::string>{"stream-close", "stream-gone", "reader-gone"}), Events_Of("B"));
    // Its process and host went with the last stream.
    EXPECT_EQ(0, Tree()->topLevelItemCount());
}

TEST_F(StreamTree, DeletingAProcessOrAHostTakesItsStreamsAndEmptiedAncestors)
{
    struct Case
    {
        const char* what;
        int depth;              // 1 the first process of host h1, 0 host h1
        unsigned files;
        std::vector<std::string> gone;
        int hosts;
    };
    // Deleting process 1 of h1 takes A and B; C keeps h1, so two hosts remain. Deleting h1 takes
    // A, B and C, leaving only h2.
    const Case cases[] = {
        {"process, closing", 1, 0, {"A", "B"}, 2},
        {"host, deleting", 0, 1, {"A", "B", "C"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Add("A", true, Host("h1", AF_INET, "1.2.3.4", 1, "p"));
        Add("B", true, Host("h1", AF_INET, "1.2.3.4", 1, "p"));
        Add("C", true, Host("h1", AF_INET, "1.2.3.4", 2, "p"));
        Add("D", true, Host("h2", AF_INET, "1.2.3.5", 1, "p"));
        Fixture::Clear_Events();
        QTreeWidgetItem* target = Tree()->topLevelItem(0);
        if (c.depth == 1) {
            target = target->child(0);
        }
        m_pWindow->TreeWidget_Delete(target, c.files);
        for (const char* name : {"A", "B", "C", "D"}) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
            EXPECT_EQ(gone, Stream(name) == nullptr) << name;
            std::vector<std::string> expected;
            if (gone) {
                expected = c.files ? std::vector<std::string>{"stream-close", "stream-gone", "reader-delete",
                                                              "reader-gone"}
                                   : std::vector<std::string>{"stream-close", "stream-gone", "reader-gone"};
            }
            EXPECT_EQ(expected, Events_Of(name)) << name;
        }
        EXPECT_EQ(c.hosts, Tree()->topLevelItemCount());
        EXPECT_EQ(static_cast<uint32_t>(4 - c.gone.size()), m_pWindow->Live_Count());
        // The tree is emptied so the next case can add the same names again.
        m_pWindow->SLT_Close_All();
        EXPECT_EQ(0u, m_pWindow->Live_Count());
    }
}

TEST_F(StreamTree, GroupOperationsTakeOnlyTheirConnectionAndCloseViewers)
{
    Add("E", true, Control(Tz::eStreamOnline));
    Add("F", true, Control(Tz::eStreamOffline));
    Add("G", true, Control(Tz::eStreamFinished));
    Add("H", false);
    m_pWindow->SLT_TreeWidget_Item_Open(Stream("G"));
    Tick();
    Fixture::Clear_Events();

    // Takes the finished G, together with its viewer, and the file-only H. The on-line E and the
    // off-line F stay.
    m_pWindow->SLT_Close_Finished();
    EXPECT_NE(nullptr, Stream("E"));
    EXPECT_NE(nullptr, Stream("F"));
    EXPECT_EQ(nullptr, Stream("G"));
    EXPECT_EQ(nullptr, Stream("H"));
    // Its live stream already went when it ended.
    EXPECT_EQ((std::vector<std::string>{"viewer-close", "viewer-gone", "reader-gone"}), Events_Of("G"));
    EXPECT_EQ(0u, m_pWindow->GetViewersCount());

    // Takes only the off-line F, with its files. E, still on-line, gets no event at all.
    m_pWindow->SLT_Delete_Offline();
    EXPECT_NE(nullptr, Stream("E"));
    EXPECT_EQ(nullptr, Stream("F"));
    EXPECT_EQ((std::vector<std::string>{"stream-close", "stream-gone", "reader-delete", "reader-gone"}),
              Events_Of("F"));
    EXPECT_TRUE(Events_Of("E").empty());
    EXPECT_EQ(1, Tree()->topLevelItemCount());
}

TEST_F(StreamTree, ViewersAreOpenedOnceListedInOrderAndDroppedWhenClosed)
{
    Add("V1", true);
    Add("V2", true, Control(Tz::eStreamFinished));
    Add("V3", false);
    Tick();
    // V1 is opened twice. Viewers are listed in the order they were first opened.
    for (const char* name : {"V1", "V1", "V2", "V3"}) {
        m_pWindow->SLT_TreeWidget_Item_Open(Stream(name));
    }
    // Opened twice, created once; an ended stream and a file get no live stream.
    EXPECT_EQ((std::vector<std::string>{"viewer-create stream"}), Events_Of("V1"));
    // V2's live stream was dropped on the tick that saw it finished, before its viewer was made.
    EXPECT_EQ((std::vector<std::string>{"stream-gone", "viewer-create nostream"}), Events_Of("V2"));
    EXPECT_EQ((std::vector<std::string>{"viewer-create nostream"}), Events_Of("V3"));
    ASSERT_EQ(3u, m_pWindow->GetViewersCount());
    const char* order[] = {"V1", "V2", "V3"};
    for (unsigned i = 0; i < 3; ++i) {
        Tz::IViewer* viewer = m_pWindow->GetViewer(i);
        Tz::IViewer* held = Stream(order[i])->Get_Viewer();
        EXPECT_EQ(held, viewer);
        // Two references were added: the item's, the caller's from GetViewer and from Get_Viewer remain.
        EXPECT_EQ(4, viewer->Add_Ref());
        viewer->Release();
        viewer->Release();
        held->Release();
    }
    EXPECT_EQ(nullptr, m_pWindow->GetViewer(3));

    Tz::IViewer* second = m_pWindow->GetViewer(1);
    // Closing does not drop the viewer at once; the next tick removes it from the list and from
    // V2's item.
    second->Close();
    second->Release();
    EXPECT_EQ(3u, m_pWindow->GetViewersCount());
    Tick();
    EXPECT_EQ(2u, m_pWindow->GetViewersCount());
    EXPECT_FALSE(Stream("V2")->Has_Viewer());
    EXPECT_TRUE(Stream("V1")->Has_Viewer());

    // Closing the window closes every open viewer before releasing it.
    Fixture::Clear_Events();
    // The events are cleared first, so only what the close does is seen.
    m_pWindow->close();
    for (const char* name : {"V1", "V3"}) {
        const auto events = Events_Of(name);
        ASSERT_GE(events.size(), 2u) << name;
        EXPECT_EQ("viewer-close", events[0]) << name;
        EXPECT_EQ("viewer-gone", events[1]) << name;
    }
    // V2's viewer was already dropped, so closing the window must not close it again.
    EXPECT_TRUE(Events_Of("V2").empty() || Events_Of("V2")[0] != "viewer-close");
}

TEST_F(StreamTree, HostDeletedWhileAProviderFloodsIt)
{
    // 6000 streams from four threads, far more than one tick takes, so deletions overlap with new
    // arrivals.
    constexpr unsigned long TOTAL = 6000;
    const unsigned long before = Fixture::Registered();
    ASSERT_EQ(Tz::eOk, m_pCore->Core()->Import(("register:4:" + std::to_string(TOTAL)).c_str()));
    // Each round takes what arrived and deletes the host with its files while the provider's threads go on.
    int deletions = 0;
    bool drained = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        // Read before the tick. If registration had already ended and that tick still found
        // nothing, the queue is empty and the loop can stop.
        const bool finished = Fixture::Registered() >= before + TOTAL;
        Tick(1000);
        if (Tree()->topLevelItemCount() > 0) {
            // 1 deletes the files too, while the provider's threads go on registering.
            m_pWindow->TreeWidget_Delete(Tree()->topLevelItem(0), 1);
            ++deletions;
        } else {
            // Nothing arrived since the last round: once every stream was registered, the queue is empty.
            drained = finished;
        }
    }
    EXPECT_TRUE(drained);
    EXPECT_GT(deletions, 0);
    EXPECT_EQ(0, Tree()->topLevelItemCount());
    EXPECT_EQ(0u, m_pWindow->Live_Count());
}

TEST_F(StreamTree, TrimmingWaitsWhileTheContextMenuIsOpen)
{
    Set_Property("Core/User Interface/Off-Line streams/Maximum count", 0, false);
    Add("M", true);
    // N is finished; M stays on-line and is the stream the menu opens on.
    Add("N", true, Control(Tz::eStreamFinished));
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    // With a maximum of 0, once N is off-line it is trimmed at once.
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    // Trimmed at once with a count of 0; a fresh ended stream stays until the menu is gone.
    EXPECT_EQ(nullptr, Stream("N"));
    Add("O", true, Control(Tz::eStreamFinished));
    // The clock moves on without a tick, so O's delay has already passed when the menu's ticks
    // run.
    m_uNow += QTreeWidgetItemStream::OFFLINE_DELAY_MS;
    m_pWindow->show();
    Tree()->expandAll();
    QTreeWidgetItemStream* target = Stream("M");
    const QPoint position = Tree()->visualItemRect(target).center();
    QStringList texts;
    bool skipped = false;
    // The handler runs while the menu is open; again is false only on the first call for a menu.
    CModalAnswerer answer({});
    answer.Answer_Menus([&](QMenu* menu, bool again) {
        if (!again) {
            for (QAction* action : menu->actions()) {
                texts.append(action->text());
            }
            // The tick finds the tree busy and leaves everything as it is.
            Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
            Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
            skipped = Stream("O") != nullptr && m_pWindow->Tree_Busy();
        }
        menu->close();
    });
    m_pWindow->SLT_Context_Menu_Show(position);
    EXPECT_TRUE(skipped);
    EXPECT_EQ((QStringList{"Open", "Close selected", "Delete selected"}), texts);
    EXPECT_FALSE(m_pWindow->Tree_Busy());
    // With the menu gone, the next ticks trim O. M, still on-line, stays.
    Tick();
    Tick(QTreeWidgetItemStream::OFFLINE_DELAY_MS);
    EXPECT_EQ(nullptr, Stream("O"));
    EXPECT_NE(nullptr, Stream("M"));
}

TEST_F(StreamTree, FailedFileDeletionIsLoggedWithTheStreamName)
{
    // The default core is destroyed, so it can be replaced by one that logs to the console.
    m_pWindow.reset();
    m_pCore.reset();
    // A configuration that turns logging on, sends it to the console and sets the verbosity to
    // trace.
    const std::string console =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n<Core><PropGroup Name=\"Logging\">\n"
        "<Prop Name=\"Enable\" Type=\"Enum\" Index=\"0\"><Item Text=\"On\" Value=\"1\"/></Prop>\n"
        "<Prop Name=\"Sink\" Type=\"Enum\" Index=\"0\"><Item Text=\"Console\" Value=\"0\"/></Prop>\n"
        "<Prop Name=\"Verbosity\" Type=\"Enum\" Index=\"0\"><Item Text=\"Trace\" Value=\"0\"/></Prop>\n"
        "</PropGroup></Core>\n</Root>\n";
    // Standard output is captured from before the core is made until after it is destroyed, so
    // everything logged in between lands in the capture.
    CCaptureStdout capture;
    m_pCore = std::make_unique<CTestCore>(console);
    Make_Window();
    stStreamControl control;
    // The reader fails to delete its files; the item must still leave the tree.
    control.deleteResult = Tz::eFailure;
    Add("Stubborn", false, control);
    m_pWindow->TreeWidget_Delete(Stream("Stubborn"), 1);
    EXPECT_EQ(nullptr, Stream("Stubborn"));
    // Window and core are destroyed before Finish, so anything they log while going away is
    // captured too.
    m_pWindow.reset();
    m_pCore.reset();
    const std::string output = capture.Finish();
    const size_t at = output.find("Stream {Stubborn} files could not be deleted");
    ASSERT_NE(std::string::npos, at) << output;
    // From the start of the message's line up to the message: its level and module prefix. With no
    // newline before it, rfind gives npos and npos + 1 wraps to 0, the start of the output.
    const std::string line = output.substr(output.rfind('\n', at) + 1, at - output.rfind('\n', at));
    EXPECT_NE(std::string::npos, line.find("] ERROR ")) << line;
    EXPECT_NE(std::string::npos, line.find("Md:GCore")) << line;
}

TEST_F(StreamTree, Screenshot)
{
    struct Entry
    {
        const char* name;
        const char* host;
        const char* address;
        uint32_t pid;
        uint32_t state;
        uint32_t level;
        const char* description;
    };
    const Entry entries[] = {
        {"Logs", "build-server", "192.168.10.4", 311, Tz::eStreamOnline, 0, "4.2 MB"},
        {"Telemetry", "build-server", "192.168.10.4", 311, Tz::eStreamOffline, 1, "1 warning"},
        {"Audit", "build-server", "192.168.10.4", 512, Tz::eStreamFinished, 2, "3 errors"},
        {"Core", "workstation", "fe80::20c:29ff:fe5d:1", 77, 7, 3, "critical"},
    };
    for (const Entry& entry : entries) {
        // An address containing ':' is taken as IPv6. Process 77 is "renderer", the others
        // "collector". State 7 shows as Unknown.
        stStreamControl control = Host(entry.host, strchr(entry.address, ':') ? AF_INET6 : AF_INET, entry.address,
                                       entry.pid, entry.pid == 77 ? "renderer" : "collector");
        control.state = entry.state;
        control.level = entry.level;
        control.description = entry.description;
        Add(entry.name, true, control,
            strcmp(entry.name, "Telemetry") == 0 ? Tz::GUID_STREAM_TELEMETRY : Tz::GUID_STREAM_TRACE);
    }
    // Opened so the picture shows a stream with a viewer.
    m_pWindow->SLT_TreeWidget_Item_Open(Stream("Logs"));
    Tick();
    Tree()->expandAll();
    m_pWindow->resize(760, 320);
    m_pWindow->show();
    EXPECT_TRUE(m_pWindow->grab().save(SCREENSHOT_DIR "/StreamTree.png"));
}

TEST(StreamNames, CutsFallOnCharacterBoundaries)
{
    struct Case
    {
        std::string name;
        size_t size;
        std::string expected;
    };
    const std::string a127(127, 'a');
    // 128 bytes hold 127 characters and the terminator. 126 'a' and é need 129, so é is dropped
    // whole. "a€" in 3 bytes keeps only "a"; "€" fits in 4.
    const Case cases[] = {
        {"short", 128, "short"},
        {a127, 128, a127},
        {a127 + "b", 128, a127},
        // A two-byte character that would be split at byte 127 is left out whole.
        {std::string(126, 'a') + "\xC3\xA9", 128, std::string(126, 'a')},
        {"a\xE2\x82\xAC", 3, "a"},
        {"\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
        {"", 8, ""},
    };
    for (const Case& c : cases) {
        // Filled with 'x', so the result reads right only if Copy_Name wrote the terminator
        // itself.
        std::vector<char> target(c.size, 'x');
        QTreeWidgetItemStream::Copy_Name(target.data(), target.size(), c.name.c_str());
        EXPECT_EQ(c.expected, std::string(target.data())) << c.name.size();
    }
}

TEST_F(StreamTree, LongNamesFromAPluginAreBounded)
{
    stStreamControl control = Host("", 0, nullptr, 1, "");
    control.host = std::string(3000, 'h');
    control.process = std::string(300, 'p');
    // The host name is 3000 bytes, the process 300 and the stream 200. The tree shows 1024
    // characters of the host and 127 of the process, then its PID.
    Add(std::string(200, 's'), false, control);
    QTreeWidgetItem* host = Tree()->topLevelItem(0);
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(1024, host->text(0).size());
    EXPECT_EQ(QString(127, 'p') + " (1)", host->child(0)->text(0));
    // The record's stream-name field holds 63 bytes and its end.
    EXPECT_EQ(QString(63, 's'), host->child(0)->child(0)->text(0));
}

namespace
{
// The property hook takes a plain function, so the group it hands out is kept here.
CProperty* g_pStreamGroup = nullptr;

// Hands out a new reference on each call, which the caller releases.
CProperty* Stream_Group()
{
    g_pStreamGroup->Add_Ref();
    return g_pStreamGroup;
}
} // namespace

TEST_F(StreamTree, ActiveStreamsWithSettingsOfferStreamOptions)
{
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Stream", g_pStreamGroup));
    CProperty* limit = nullptr;
    // The group gets one setting; the test drops its reference to the setting and keeps its own to
    // the group.
    ASSERT_TRUE(CProperty::Create(g_pStreamGroup, CProperty::eInt, "Limit", limit));
    limit->Release();
    Fixture::Set_Property_Hook(&Stream_Group);
    stStreamControl withSettings;
    withSettings.withProperties = true;
    Add("Configurable", true, withSettings);
    stStreamControl ended = withSettings;
    ended.active = 0;
    // The same settings on a stream that is no longer active, which must not offer them.
    Add("Ended", true, ended);
    m_pWindow->show();
    Tree()->expandAll();

    struct Case
    {
        const char* name;
        QStringList texts;
    };
    const Case cases[] = {
        {"Configurable", {"Open", "Close selected", "Delete selected", "Stream options"}},
        {"Ended", {"Open", "Close selected", "Delete selected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList texts;
        QString dialogTitle;
        // The options dialog opens over the stream's own group; it is closed as soon as it shows.
        CModalAnswerer answer({}, [&](QDialog* dialog, bool again) {
            if (!again) {
                dialogTitle = dialog->windowTitle();
            }
            dialog->close();
        });
        answer.Answer_Menus([&](QMenu* menu, bool again) {
            if (!again) {
                for (QAction* action : menu->actions()) {
                    texts.append(action->text());
                }
            }
            // "Stream options" is the last action. Choosing it with Return opens the dialog
            // answered above; without it, the menu is just closed.
            if (texts.contains("Stream options")) {
                menu->setActiveAction(menu->actions().last());
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                menu->close();
            }
        });
        m_pWindow->SLT_Context_Menu_Show(Tree()->visualItemRect(Stream(c.name)).center());
        EXPECT_EQ(c.texts, texts);
        EXPECT_EQ(c.texts.contains("Stream options") ? "Set stream options" : "", dialogTitle.toStdString());
    }
    // Cleared, so the streams of later tests get no settings group.
    Fixture::Set_Property_Hook(nullptr);
    // The menu took and released its own reference: only the test's remains.
    EXPECT_EQ(2, (g_pStreamGroup->Add_Ref(), g_pStreamGroup->Release() + 1));
    // The test's own last reference; the global is cleared so no later call hands out a released
    // group.
    g_pStreamGroup->Release();
    g_pStreamGroup = nullptr;
}

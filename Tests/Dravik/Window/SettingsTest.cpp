// What the viewer keeps in its plug-in element: a session per stream (window, columns, changed counters with their
// scripts) that a later window of the same stream restores, the defaults of missing or garbled values, how sessions
// are told apart, and the stored shortcuts.
#include "SettingsRig.h"
#include "Dravik/TraceEnvironment.h"

#include "ScriptShell.h"
#include "SessionKey.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QSplitter>
#include <QTest>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstring>

namespace
{
testing::Environment* const g_pTraceEnvironment = testing::AddGlobalTestEnvironment(new CTraceEnvironment());

// Compares the stored bytes rather than the values, so 0.0 and -0.0 count as different and a limit
// must come back with its exact bits, sign of zero included.
bool Same_Bits(double a, double b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Whether every name of expected appears in names, in this order.
bool In_Order(const std::vector<std::string>& names, const std::vector<std::string>& expected)
{
    // Checks for a subsequence: other names may sit between the expected ones. For example, names
    // {Name, Algo, Color, Min} against {Name, Color, Min} move at to 1, 1, 2 and 3, which equals
    // the size. Each name matches one expected entry at most.
    size_t at = 0;
    for (const std::string& name : names)
    {
        if (at < expected.size() && name == expected[at])
        {
            at++;
        }
    }
    return at == expected.size();
}

// Switches the C library and the process to a locale for as long as it lives.
class CLocale
{
public:
    explicit CLocale(const char* name)
    {
        // Copies the current locale's name into a string, because the C library may overwrite the
        // buffer that setlocale returns on a later call.
        m_sOld = setlocale(LC_ALL, nullptr);
        // When the named locale is not installed, setlocale returns null and leaves the locale as
        // it was, so Active reports false.
        m_bActive = setlocale(LC_ALL, name) != nullptr;
    }
    // Restores the saved locale even when the switch failed; in that case this only sets the same
    // locale again.
    ~CLocale() { setlocale(LC_ALL, m_sOld.c_str()); }
    bool Active() const { return m_bActive; }

private:
    std::string m_sOld;
    bool        m_bActive = false;
};

// A decimal-comma locale of this machine, or none.
const char* Comma_Locale()
{
    // Each candidate is switched to and then restored when its CLocale goes out of scope. The
    // function hands back only a name and leaves the process locale unchanged. The decimal point
    // is checked as well, because the name alone does not prove a comma.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "ru_RU.utf8"})
    {
        CLocale locale(name);
        if (locale.Active() && strcmp(localeconv()->decimal_point, ",") == 0)
        {
            return name;
        }
    }
    return nullptr;
}

// Shared by both round-trip tests, so the decimal-comma run checks exactly the same stored texts;
// a failed ASSERT returns from this function only.
void Round_Trip()
{
    sSettingsRig rig;
    rig.Counter(0, "Net/Load");
    rig.Counter(1, "Cpu/Usage");
    CDravik* window = rig.Open();
    ASSERT_FALSE(window->Is_Failed());
    // A first open writes nothing.
    EXPECT_EQ(0u, Test_Count(rig.plugin, "Session"));
    // Counters can arrive at different times, so counter 1 gets its own wait after counter 0 is
    // found.
    CCounterItem* load = rig.Show_And_Wait(0);
    ASSERT_NE(nullptr, load);
    ASSERT_TRUE(Wait_For(
        [&]() {
            QApplication::processEvents();
            return window->Get_Model()->GetItemById(1) != nullptr;
        },
        30000));

    // Changes one value of each kind the session stores: scale index 20, FPS 10, section info 0,
    // width 137 for column 4, logical column 8 moved to visual position 2, and on counter 0 a
    // colour, extreme limits and two scripts.
    Ui_Dravik& ui = window->Form();
    ui.m_pCbx_Scale->setCurrentIndex(20);
    ui.m_pCbx_FPS_Max->setCurrentText(QStringLiteral("10"));
    ui.m_pCbx_Section_Info->setCurrentIndex(0);
    ui.m_pCountersView->setColumnWidth(4, 137);
    ui.m_pCountersView->header()->moveSection(ui.m_pCountersView->header()->visualIndex(8), 2);
    load->SetColor(0xFF102030u);
    load->SetMin(1e-7);
    load->SetMax(1e30);
    load->SetMinAlert(-0.5);
    load->SetMaxAlert(DBL_MAX);
    window->Get_Model()->Push(load, new CScriptShell(window, QStringLiteral("/scripts/a.lua")));
    window->Get_Model()->Push(load, new CScriptShell(window, QStringLiteral("/scripts/b.lua")));
    // The splitter sizes are read before closing, so the QS attributes can be compared with them.
    const QList<int> panes = ui.m_pSplitter->sizes();

    // The host may close a window twice: the second save rewrites, it never adds.
    window->Close();
    window->Close();
    // Still a single Session after the second Close, because that save rewrote it.
    ASSERT_EQ(1u, Test_Count(rig.plugin, "Session"));
    CTestNode session(rig.Session());
    // The session carries only these three attributes, in this order; the rig's default names give
    // the key "process-stream".
    EXPECT_EQ((std::vector<std::string>{"Key", "Process", "Stream"}), Test_Attributes(session.p));
    EXPECT_EQ("process-stream", Test_Text(session.p, "Key"));
    CTestNode windowNode(Test_Child(session.p, "Window"));
    std::vector<std::string> order;
    // One QS attribute per splitter pane, numbered from 0, comes first, and each holds that pane's
    // size. The fixed window attributes follow.
    for (int pane = 0; pane < panes.size(); pane++)
    {
        order.push_back("QS" + std::to_string(pane));
        EXPECT_EQ(std::to_string(panes[pane]), Test_Text(windowNode.p, order.back().c_str()));
    }
    for (const char* name : {"FPS", "X", "Y", "W", "H", "Geometry", "Maximized", "Scale", "SectionInfo"})
    {
        order.emplace_back(name);
    }
    EXPECT_EQ(order, Test_Attributes(windowNode.p));
    const std::string geometry = Test_Text(windowNode.p, "Geometry");
    // Geometry is written as lowercase hex digits only.
    EXPECT_EQ(std::string::npos, geometry.find_first_not_of("0123456789abcdef")) << geometry;
    CTestNode columns(Test_Child(session.p, "Columns"));
    std::vector<std::string> columnOrder;
    // Eleven width attributes W0 to W10, then twelve Index0 to Index11, are expected in exactly
    // that order.
    for (int i = 0; i <= 10; i++)
    {
        columnOrder.push_back("W" + std::to_string(i));
    }
    for (int i = 0; i <= 11; i++)
    {
        columnOrder.push_back("Index" + std::to_string(i));
    }
    EXPECT_EQ(columnOrder, Test_Attributes(columns.p));
    CTestNode counters(Test_Child(session.p, "Counters"));
    // Counter 1 was never changed, so it has no Item.
    ASSERT_EQ(1u, Test_Count(counters.p, "Item")) << "only the changed counter, once";
    CTestNode item(Test_Child(counters.p, "Item"));
    // Only the relative order is checked, so other attributes may appear between these.
    EXPECT_TRUE(In_Order(Test_Attributes(item.p), {"Name", "Color", "Min", "Max", "MinAlert", "MaxAlert"}));
    EXPECT_EQ("Net/Load", Test_Text(item.p, "Name"));
    // Texts such as "1e-07" and "-0.5" must also come out this way in the decimal-comma run, so
    // the stored form does not depend on the locale.
    EXPECT_EQ("1e-07", Test_Text(item.p, "Min"));
    EXPECT_EQ("-0.5", Test_Text(item.p, "MinAlert"));
    CTestNode scripts(Test_Child(item.p, "Scripts"));
    EXPECT_EQ(1u, Test_Count(item.p, "Scripts"));
    EXPECT_EQ(2u, Test_Count(scripts.p, "Item"));

    // Open drops the first window and its stream, but the plug-in element lives in the rig's
    // document. The new window therefore reads the session just written.
    window = rig.Open();
    EXPECT_EQ(20u, window->Get_Scale_Index());
    EXPECT_EQ(10, window->Get_Max_FPS());
    EXPECT_EQ(0, window->Form().m_pCbx_Section_Info->currentIndex());
    EXPECT_EQ(137, window->Form().m_pCountersView->columnWidth(4));
    EXPECT_EQ(2, window->Form().m_pCountersView->header()->visualIndex(8));
    CCounterItem* again = rig.Show_And_Wait(0);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0xFF102030u, again->GetColor());
    // Exact bits are required, so neither the tiny minimum nor DBL_MAX may lose precision when
    // written as text.
    EXPECT_TRUE(Same_Bits(1e-7, again->GetMin()));
    EXPECT_TRUE(Same_Bits(1e30, again->GetMax()));
    EXPECT_TRUE(Same_Bits(-0.5, again->GetMinAlert()));
    EXPECT_TRUE(Same_Bits(DBL_MAX, again->GetMaxAlert()));
    // The scripts come back as children in the order they were pushed.
    ASSERT_EQ(2, again->GetChildCount());
    EXPECT_EQ(QStringLiteral("/scripts/a.lua"), static_cast<CScriptShell*>(again->GetChild(0))->GetFileName());
    EXPECT_EQ(QStringLiteral("/scripts/b.lua"), static_cast<CScriptShell*>(again->GetChild(1))->GetFileName());
    CCounterItem* other = nullptr;
    ASSERT_TRUE(Wait_For(
        [&]() {
            QApplication::processEvents();
            return (other = window->Get_Model()->GetItemById(1)) != nullptr;
        },
        30000));
    // Counter 1 keeps the range minimum of 0 that the rig gives every counter.
    EXPECT_EQ(0.0, other->GetMin()) << "an unchanged counter keeps the stream's values";

    // Dropping a script rewrites the list; a second window's saves still keep one element per counter.
    CCounterItemBase* dropped = again->GetChild(0);
    // The script is taken out of the model before it is deleted.
    window->Get_Model()->Pull(dropped);
    delete dropped;
    window->Close();
    // Drop destroys a window that has already been closed. The counters are then looked up again
    // under the same session element.
    rig.Drop();
    CTestNode counters2(Test_Child(session.p, "Counters"));
    ASSERT_EQ(1u, Test_Count(counters2.p, "Item"));
    CTestNode item2(Test_Child(counters2.p, "Item"));
    CTestNode scripts2(Test_Child(item2.p, "Scripts"));
    EXPECT_EQ(1u, Test_Count(item2.p, "Scripts"));
    EXPECT_EQ(1u, Test_Count(scripts2.p, "Item"));
}
} // namespace

TEST(ViewerSettings, SessionRoundTrip)
{
    Round_Trip();
}

TEST(ViewerSettings, SessionRoundTripUnderADecimalCommaLocale)
{
    // Skips rather than fails when no decimal-comma locale is installed. Otherwise the locale
    // stays active for the whole of Round_Trip and is restored afterwards.
    const char* name = Comma_Locale();
    if (!name)
    {
        GTEST_SKIP() << "this machine has no decimal-comma locale";
    }
    CLocale locale(name);
    Round_Trip();
}

TEST(ViewerSettings, LimitTextsReadBackExactlyInAnyLocale)
{
    // Covers both signed zeros, both infinities, the extremes of double and values that need many
    // digits.
    for (double value : {0.0, -0.0, HUGE_VAL, -HUGE_VAL, 1e-7, -0.5, 1e30, 0.001, 1.0 / 3.0, DBL_MAX, -DBL_MAX, DBL_MIN, 123456789.125})
    {
        const QByteArray text = CDravik::Limit_Text(value);
        // Seeded with a value none of the inputs have, so a success that writes nothing would
        // still fail the bit check.
        double           read = 12345;
        ASSERT_TRUE(CDravik::Read_Limit(text.constData(), read)) << text.constData();
        EXPECT_TRUE(Same_Bits(value, read)) << text.constData();
        // Every text stays under 32 characters, even for DBL_MAX.
        EXPECT_LT(text.size(), 32) << text.constData();
    }
    // Older texts must still be read: six fixed decimals, a decimal comma, and surrounding spaces.
    // Trailing junk, several commas, empty text and non-numbers are refused.
    const struct
    {
        const char* text;
        bool        ok;
        double      value;
    } cases[] = {
        {"100.000000", true, 100.0},   // as older files wrote them
        {"1,500000", true, 1.5},       // an older file written under a decimal-comma locale
        {" 2.5 ", true, 2.5},
        {"1e-7", true, 1e-7},
        {"abc", false, 0},
        {"", false, 0},
        {"1.5x", false, 0},
        {"1,2,3", false, 0},
    };
    for (const auto& c : cases)
    {
        // A refused text must leave the output at 77.
        double read = 77;
        EXPECT_EQ(c.ok, CDravik::Read_Limit(c.text, read)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 77, read) << c.text;
    }
    double untouched = 5;
    // A null text is refused and leaves the output as it was.
    EXPECT_FALSE(CDravik::Read_Limit(nullptr, untouched));
    EXPECT_EQ(5, untouched);
}

TEST(ViewerSettings, MissingOrGarbledWindowValuesTakeTheirDefaults)
{
    // X, Y, W and H are taken together or not at all: a missing H or an unreadable X gives the
    // whole fallback 800 x 480 rectangle at the origin.
    const QRect fallback(0, 0, 800, 480);
    const struct
    {
        const char*                                      name;
        std::vector<std::pair<const char*, const char*>> attributes;
        bool                                             window;
        QRect                                            rect;
        int                                              fps;
        int                                              sectionInfo;
        // The expected defaults are FPS 25 and scale 15. Section info is 2 without a Window
        // element but 1 when a Window element lacks a valid SectionInfo. FPS is taken only for
        // values in the list, such as 10; 0, 7 and 200 are not.
        uint32_t                                         scale;
    } cases[] = {
        {"no window", {}, false, QRect(0, 0, 800, 480), 25, 2, 15},
        {"all four", {{"X", "10"}, {"Y", "20"}, {"W", "700"}, {"H", "500"}}, true, QRect(10, 20, 700, 500), 25, 1,
         15},
        {"no H", {{"X", "10"}, {"Y", "20"}, {"W", "700"}}, true, fallback, 25, 1, 15},
        {"garbled X", {{"X", "1O"}, {"Y", "20"}, {"W", "700"}, {"H", "500"}}, true, fallback, 25, 1, 15},
        {"FPS 0", {{"FPS", "0"}}, true, fallback, 25, 1, 15},
        {"FPS 200", {{"FPS", "200"}}, true, fallback, 25, 1, 15},
        {"FPS 7 is not in the list", {{"FPS", "7"}}, true, fallback, 25, 1, 15},
        {"FPS 10", {{"FPS", "10"}}, true, fallback, 10, 1, 15},
        {"section info 0", {{"SectionInfo", "0"}}, true, fallback, 25, 0, 15},
        {"section info 9", {{"SectionInfo", "9"}}, true, fallback, 25, 1, 15},
        {"section info text", {{"SectionInfo", "two"}}, true, fallback, 25, 1, 15},
        {"scale 20", {{"Scale", "20"}}, true, fallback, 25, 1, 20},
        {"scale -3", {{"Scale", "-3"}}, true, fallback, 25, 1, 15},
    };
    for (const auto& c : cases)
    {
        sSettingsRig rig;
        // The key matches the rig's default names, so Open finds this session. Each case builds a
        // fresh rig and so a fresh document.
        CTestNode    session(Test_Add(rig.plugin, "Session"));
        session.p->SetAttrText("Key", "process-stream");
        if (c.window)
        {
            CTestNode window(Test_Add(session.p, "Window"));
            for (const auto& attribute : c.attributes)
            {
                window.p->SetAttrText(attribute.first, attribute.second);
            }
        }
        CDravik* window = rig.Open();
        EXPECT_EQ(c.rect, window->Get_Saved_Rect()) << c.name;
        EXPECT_EQ(c.fps, window->Get_Max_FPS()) << c.name;
        EXPECT_EQ(c.sectionInfo, window->Form().m_pCbx_Section_Info->currentIndex()) << c.name;
        EXPECT_EQ(c.scale, window->Get_Scale_Index()) << c.name;
    }
}

TEST(ViewerSettings, AWindowSavedOnALargerScreenReopensInsideThisOne)
{
    // Saved at 1362 x 825 on a larger screen and reopened on an 800 x 600 one: shrunk to the screen, not hanging off.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The saved size is 562 wider and 225 taller than the available area, so on an 800 x 600 area
    // it is 1362 x 825.
    const QSize saved(area.width() + 562, area.height() + 225);
    sSettingsRig rig;
    {
        CTestNode session(Test_Add(rig.plugin, "Session"));
        session.p->SetAttrText("Key", "process-stream");
        CTestNode window(Test_Add(session.p, "Window"));
        window.p->SetAttrInt32("X", area.x());
        window.p->SetAttrInt32("Y", area.y());
        window.p->SetAttrInt32("W", saved.width());
        window.p->SetAttrInt32("H", saved.height());
    }
    CDravik* window = rig.Open();
    // The saved rectangle is kept as stored; only the shown window is fitted to the screen.
    ASSERT_EQ(QRect(area.topLeft(), saved), window->Get_Saved_Rect());
    window->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
    // Hidden, moved off and shown again: inside again.
    window->hide();
    // Moved so that only 50 pixels fit before the bottom-right corner; showing it again must bring
    // the frame back inside the area.
    window->move(area.right() - 50, area.bottom() - 50);
    window->show();
    EXPECT_TRUE(area.contains(window->frameGeometry()));
}

TEST(ViewerSettings, TheWindowsTakeTheHostWindowsIcon)
{
    QWidget host;
    QPixmap picture(16, 16);
    picture.fill(Qt::magenta);
    host.setWindowIcon(QIcon(picture));
    sSettingsRig rig;
    // winId makes the host widget a native window, and its id is passed the same way the host
    // would pass its own.
    rig.host = reinterpret_cast<void*>(host.winId());
    CDravik* window = rig.Open();
    // Equal cache keys mean the window shows the same icon as the host.
    const qint64 icon = host.windowIcon().cacheKey();
    EXPECT_EQ(icon, window->windowIcon().cacheKey());
    // The secondary windows (script library, predicate history, editors) are its children and show the same.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        // Only child widgets that are windows of their own are checked.
        if (child->isWindow()) {
            EXPECT_EQ(icon, child->windowIcon().cacheKey()) << child->metaObject()->className();
        }
    }
    // Without a host window: the program's own icon, whatever it is, and no crash.
    rig.host = reinterpret_cast<void*>(quintptr{0x7fffffff});
    // This value is not a window of this process, yet Open must still return a window.
    EXPECT_NE(nullptr, rig.Open());
}

TEST(ViewerSettings, CounterValuesOutOfRangeOrUnreadableAreNotTaken)
{
    const struct
    {
        // Expected results per case: an out-of-range algorithm gives 0, and an unreadable or empty
        // minimum leaves the stream's 0. "1,5" is read with its comma.
        const char* algo;
        const char* min;
        uint32_t    expectedAlgo;
        double      expectedMin;
    } cases[] = {
        {"3", "abc", 0, 0.0},   // the stream's range minimum stays
        {"-1", "", 0, 0.0},
        {"2", "-7.25", 2, -7.25},
        {"0", "-1.7976931348623157e308", 0, -DBL_MAX},   // equal to a fresh counter's values, still kept
        {"x", "1,5", 1, 1.5},   // an unreadable algorithm leaves the counter's own (a range here)
    };
    for (const auto& c : cases)
    {
        sSettingsRig rig;
        rig.Counter(0, "Net/Load");
        {
            CTestNode session(Test_Add(rig.plugin, "Session"));
            session.p->SetAttrText("Key", "process-stream");
            CTestNode counters(Test_Add(session.p, "Counters"));
            // An Item without a Name comes before the named one. In the cases with a readable but
            // out-of-range algorithm the counter still ends with 0, so this Item's Algo of 1 is
            // not taken there.
            CTestNode nameless(Test_Add(counters.p, "Item"));
            nameless.p->SetAttrText("Algo", "1");
            CTestNode item(Test_Add(counters.p, "Item"));
            item.p->SetAttrText("Name", "Net/Load");
            item.p->SetAttrText("Algo", c.algo);
            item.p->SetAttrText("Min", c.min);
            // An unreadable colour leaves the colour derived from the counter name's hash, as
            // checked below.
            item.p->SetAttrText("Color", "garbage");
        }
        rig.Open();
        CCounterItem* item = rig.Show_And_Wait(0);
        ASSERT_NE(nullptr, item) << c.algo;
        EXPECT_EQ(c.expectedAlgo, static_cast<uint32_t>(item->GetAlgo())) << c.algo;
        // The algorithm column shows the name of the algorithm the counter ended with.
        EXPECT_EQ(CCounterItem::GetAlgoName(item->GetAlgo()), item->GetData(CCounterItemBase::eColAlgo).toString())
            << c.algo;
        EXPECT_EQ(c.expectedMin, item->GetMin()) << c.min;
        EXPECT_EQ(CCounterIcons::GetColorByHash(Name_Hash("Net/Load")), item->GetColor());
    }
}

TEST(ViewerSettings, ProcessAndStreamNamesKeepTwoStreamsWithTheSameKeyApart)
{
    // "a-b" with "c" and "a" with "b-c" both make the key "a-b-c"; only the stored Process and
    // Stream names keep the two streams apart.
    sSettingsRig rig("a-b", "c");
    rig.Open()->Form().m_pCbx_Scale->setCurrentIndex(21);
    rig.window->Close();

    rig.Describe("a", "b-c");
    EXPECT_EQ(15u, rig.Open()->Get_Scale_Index()) << "another stream does not load that session";
    rig.window->Form().m_pCbx_Scale->setCurrentIndex(22);
    rig.window->Close();
    // Two sessions now exist for one key.
    EXPECT_EQ(2u, Test_Count(rig.plugin, "Session"));

    rig.Describe("A-B", "C");
    // The uppercase names still find the first session, so the names compare without regard to
    // case.
    EXPECT_EQ(21u, rig.Open()->Get_Scale_Index()) << "names compare ignoring case";
    rig.window->Close();
    rig.Describe("a", "B-C");
    EXPECT_EQ(22u, rig.Open()->Get_Scale_Index());
    rig.window->Close();
    // Reopening both streams reuses their sessions and adds none.
    EXPECT_EQ(2u, Test_Count(rig.plugin, "Session"));
}

TEST(ViewerSettings, AKeyOnlySessionOfAnOlderFileLoadsAndGainsTheNames)
{
    sSettingsRig rig("a-b", "c");
    {
        // Only elements named Session count, whatever their key.
        CTestNode other(Test_Add(rig.plugin, "Other"));
        // An element of another name with the matching key must be ignored.
        other.p->SetAttrText("Key", "a-b-c");
        CTestNode window(Test_Add(other.p, "Window"));
        window.p->SetAttrText("Scale", "5");
        CTestNode half(Test_Add(rig.plugin, "Session"));
        half.p->SetAttrText("Key", "a-b-c");
        // A session with a Process but no Stream is not loaded: its scale of 6 never shows.
        half.p->SetAttrText("Process", "a-b");
        CTestNode halfWindow(Test_Add(half.p, "Window"));
        halfWindow.p->SetAttrText("Scale", "6");
        CTestNode session(Test_Add(rig.plugin, "Session"));
        // A key-only session, in other case, as an older file wrote it; this is the one loaded,
        // with scale 24.
        session.p->SetAttrText("Key", "A-B-C");
        CTestNode old(Test_Add(session.p, "Window"));
        old.p->SetAttrText("Scale", "24");
    }
    EXPECT_EQ(24u, rig.Open()->Get_Scale_Index());
    rig.window->Close();
    // Closing rewrote the loaded session and gave it the names instead of adding a third.
    EXPECT_EQ(2u, Test_Count(rig.plugin, "Session"));

    Tz::IBNode* found = ViewerSession::Find(rig.plugin, QStringLiteral("a-b"), QStringLiteral("c"), false);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("a-b", Test_Text(found, "Process"));
    EXPECT_EQ("c", Test_Text(found, "Stream"));
    // The test releases the node that Find returns.
    found->Release();
    // Now named exactly, the session no longer serves the other stream with the same key.
    EXPECT_EQ(nullptr, ViewerSession::Find(rig.plugin, QStringLiteral("a"), QStringLiteral("b-c"), false));
}

TEST(ViewerSettings, ShortcutsAreRewrittenOnlyAfterAConfirmedEdit)
{
    sSettingsRig rig;
    {
        CTestNode shortcuts(Test_Add(rig.plugin, "ShortCuts"));
        // Stored actions: a duplicate id 1, an id of 99, a negative id, a non-numeric id, and an
        // id 3 with no Keys. An empty second ShortCuts element follows.
        const std::pair<const char*, const char*> actions[] = {
            {"1", "Alt+Left"}, {"1", "Alt+P"}, {"99", "F9"}, {"-1", "F8"}, {"x", "F7"}, {"3", nullptr},
        };
        for (const auto& action : actions)
        {
            CTestNode element(Test_Add(shortcuts.p, "Action"));
            element.p->SetAttrText("ID", action.first);
            if (action.second)
            {
                element.p->SetAttrText("Keys", action.second);
            }
        }
        CTestNode stale(Test_Add(rig.plugin, "ShortCuts"));
    }
    CDravik* window = rig.Open();
    // Stored actions come first, the rest are made without a key.
    const QList<QAction*>& actions = window->Get_Actions();
    ASSERT_GE(actions.size(), 3);
    // Id 1 gets the first stored key and its action's text. The second id 1 keeps its key but has
    // no text, and 99 is kept as the action's data.
    EXPECT_EQ(QKeySequence(QStringLiteral("Alt+Left")), actions[0]->shortcut());
    EXPECT_EQ(QStringLiteral("Shift view window left"), actions[0]->text());
    EXPECT_EQ(QKeySequence(QStringLiteral("Alt+P")), actions[1]->shortcut());
    EXPECT_TRUE(actions[1]->text().isEmpty()) << "a second action of id 1 has no effect";
    EXPECT_EQ(99, actions[2]->data().toInt());
    EXPECT_TRUE(window->Get_Action(CDravik::eFind)->shortcut().isEmpty());

    window->Close();
    // Both ShortCuts elements are still there after an unedited close.
    EXPECT_EQ(2u, Test_Count(rig.plugin, "ShortCuts")) << "an unchanged list is never rewritten";

    int runs = 0;
    window = rig.Open();
    // The first edit sets Alt+Q on the first action and confirms; the second changes nothing and
    // cancels.
    window->Set_Shortcut_Editor([&runs](QList<QAction*>& list, QWidget*) {
        if (runs++ == 0)
        {
            list[0]->setShortcut(QKeySequence(QStringLiteral("Alt+Q")));
            return true;
        }
        return false;
    });
    window->SLT_Shortcuts();
    // The tooltip shows the new key followed by the action's text in braces.
    EXPECT_EQ(QStringLiteral("Alt+Q {Shift view window left}"), window->Form().m_pBtn_Window_Prev->toolTip());
    window->SLT_Shortcuts();
    EXPECT_EQ(1u, window->Get_Shortcuts_Changed()) << "a cancelled edit keeps the confirmed one to save";
    window->Close();

    // A confirmed edit replaces both ShortCuts elements with one, holding an Action for every
    // action of the window.
    ASSERT_EQ(1u, Test_Count(rig.plugin, "ShortCuts"));
    CTestNode shortcuts(Test_Child(rig.plugin, "ShortCuts"));
    EXPECT_EQ(static_cast<size_t>(window->Get_Actions().size()), Test_Count(shortcuts.p, "Action"));
    CTestNode first(Test_Child(shortcuts.p, "Action"));
    // Each Action is written with only ID and Keys, in that order.
    EXPECT_EQ((std::vector<std::string>{"ID", "Keys"}), Test_Attributes(first.p));
    EXPECT_EQ("1", Test_Text(first.p, "ID"));
    EXPECT_EQ("Alt+Q", Test_Text(first.p, "Keys"));

    // The next window reads the edited key back.
    EXPECT_EQ(QKeySequence(QStringLiteral("Alt+Q")), rig.Open()->Get_Action(CDravik::ePageLeft)->shortcut());
}

TEST(ViewerSettings, AFailedWindowNeitherLoadsNorSaves)
{
    sSettingsRig rig;
    // Makes the fake reader fail its interface query with 4, so the window opens in a failed
    // state.
    rig.queryFailure = 4;
    {
        CTestNode shortcuts(Test_Add(rig.plugin, "ShortCuts"));
        CTestNode action(Test_Add(shortcuts.p, "Action"));
        action.p->SetAttrText("ID", "1");
        action.p->SetAttrText("Keys", "F1");
    }
    CDravik* window = rig.Open();
    EXPECT_EQ(1u, window->Is_Failed());
    // The stored shortcut is not loaded either: the failed window has no actions at all.
    EXPECT_TRUE(window->Get_Actions().isEmpty());
    // Drop destroys the window without closing it, which would normally save. A failed window
    // still writes no session.
    rig.Drop();
    EXPECT_EQ(0u, Test_Count(rig.plugin, "Session"));
}

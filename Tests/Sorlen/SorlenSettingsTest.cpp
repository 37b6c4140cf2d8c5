// The trace viewer's memory in its configuration element, offscreen: per-stream sessions (window, description
// panel, columns), the new-stream defaults from the properties, hand-edited fallbacks, the bound on sessions, the
// column chooser, the live stream's verbosity commands, and the keyboard actions with their stored shortcuts, tool
// tips and the shortcut editor.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ColumnsDlg.h"
#include "Engine/PropData.h"
#include "SorlenFixture.h"
#include "ViewerDoc.h"
#include "Support/ConfigNodes.h"
#include "Support/Qt/ModalAnswerer.h"
#include "libShortCut.h"

namespace
{

using namespace TraceFakes;
using namespace SorlenTest;

// Column keys in logical column order, 0 to 10. Each names a column's element under Headers in a
// stored session, and its index is the table's logical column.
const char* const COLUMN_KEYS[] = {"Index", "ID", "Level", "Module", "Proc", "Thread", "File", "Line", "Func",
                                   "Time", "Text"};

// Names of the element's children, in document order.
std::vector<std::string> Children(Tz::IBNode* parent)
{
    std::vector<std::string> names;
    Tz::IBNode* child = nullptr;
    // A nonzero return is a failure. The pointer is cleared so the loop doesn't run on whatever
    // the call left in it, and the element then counts as having no children.
    if (parent->GetChildFirst(&child) != 0)
    {
        child = nullptr;
    }
    while (child)
    {
        char* name = nullptr;
        child->GetName(&name);
        // A node without a name is recorded as an empty string, so the list keeps one entry per
        // child.
        names.emplace_back(name ? name : "");
        Tz::IBNode* next = nullptr;
        // A failing GetNext ends the walk as if this were the last child.
        if (child->GetNext(&next) != 0)
        {
            next = nullptr;
        }
        // Released only after GetNext has given the sibling, so the chain is followed from a live
        // node and each visited child is released exactly once.
        child->Release();
        child = next;
    }
    return names;
}

// The session's element of one column.
Tz::IBNode* Column_Element(Tz::IBNode* session, const char* key)
{
    // The Headers node is held by CTestNode and released on return. The column node is returned to
    // the caller, who must release it, as the tests do by wrapping it in CTestNode.
    CTestNode headers(Test_Child(session, "Headers"));
    return Test_Child(headers.p, key);
}

// Every test starts from 100 records and a stream named "Proc" / "Stream", which is why the stored
// session key the tests look for is "Proc-Stream".
class SorlenSettings : public SorlenViewer
{
protected:
    void SetUp() override
    {
        SorlenViewer::SetUp();
        // A hundred rows is enough for the cell reads and for the bookmark on row 3.
        Set_Records(100);
        Name("Proc", "Stream");
    }

    void TearDown() override
    {
        // The window goes before the base teardown. Tests that hand the window on set m_pViewer to
        // null first, so it is never released twice.
        if (m_pViewer)
        {
            m_pViewer->Release();
            m_pViewer = nullptr;
        }
        SorlenViewer::TearDown();
        // The document goes last: m_pNode may point into it, and the base teardown still runs with
        // it alive.
        m_pDoc.reset();
    }

    void Name(const char* process, const char* stream)
    {
        // The size of each fixed buffer bounds the copy into it.
        Set_Info_Text(m_pReader->Info().pProcessName, sizeof(m_pReader->Info().pProcessName), process);
        Set_Info_Text(m_pReader->Info().pStreamName, sizeof(m_pReader->Info().pStreamName), stream);
    }

    // The template's element with properties loaded from it, as the host gives them.
    void Use_Template()
    {
        // Each call builds a fresh document. The previous one, and any element m_pNode took from
        // it, is destroyed here.
        m_pDoc = std::make_unique<CViewerDoc>();
        Use_Properties_Of(m_pDoc->Viewer());
    }

    // An element of the given children, with an empty property group.
    void Use_Xml(const std::string& children)
    {
        // Properties loaded from an earlier document hold its elements: they go first.
        m_pProp->Release();
        // The group is recreated empty, so a test that adds properties afterwards starts from
        // nothing.
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
        // Replacing the document destroys the previous one. m_pNode is pointed at the new Viewer
        // element straight after, so it never refers to the freed one.
        m_pDoc = std::make_unique<CViewerDoc>(children);
        m_pNode = m_pDoc->Viewer();
    }

    void Use_Properties_Of(Tz::IBNode* element)
    {
        m_pNode = element;
        m_pProp->Release();
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
        // A failed ASSERT here returns only from this helper, not from the calling test, which
        // then carries on with whatever was loaded.
        ASSERT_EQ(1, PropBinding::Load_Properties(element, m_pProp));
    }

    // Closes the window as the user does (it saves), then the host lets it go.
    void Close_And_Release()
    {
        // Close is what writes the session into m_pNode. Release afterwards is the host's
        // hand-off, so the order matters.
        m_pViewer->Close();
        m_pViewer->Release();
        m_pViewer = nullptr;
    }

    void Set_Enum(const char* path, int index)
    {
        CProperty* property = nullptr;
        // The path may cross groups with "/", as in "Columns/Line". A missing property stops only
        // this helper.
        ASSERT_TRUE(m_pProp->Get_SubItem(path, property)) << path;
        EXPECT_TRUE(property->Set_Current_Index(index));
        // Gives back the reference Get_SubItem handed out.
        property->Release();
    }

    QCheckBox* Box(int column) { return m_pViewer->Get_Columns()->Get_Box(column); }
    QHeaderView* Header() { return Table()->horizontalHeader(); }
    // isHidden reads the panel's own state, whether or not the window itself has been shown yet.
    bool Panel_Shown() { return !Find<QWidget>("m_pWidget_1100")->isHidden(); }

    // The first Session child of the element. The caller releases it.
    Tz::IBNode* Session() { return Test_Child(m_pNode, "Session"); }

    // Owns the XML document whose Viewer element becomes m_pNode after Use_Template or Use_Xml.
    std::unique_ptr<CViewerDoc> m_pDoc;
};

// ---------------------------------------------------------------------------------------------------------------
// Sessions

TEST_F(SorlenSettings, NewStreamTakesThePropertiesAndClosingStoresItsSession)
{
    Use_Template();
    Open(false);
    // The template's property shows no description, so the panel and its check box both start off.
    EXPECT_FALSE(Panel_Shown()) << "the template hides the description";
    EXPECT_FALSE(Find<QCheckBox>("m_pCbx_Description")->isChecked());
    for (int column = 0; column < 11; ++column)
    {
        EXPECT_FALSE(Table()->isColumnHidden(column)) << column;
    }
    // An empty rect means no placement is stored, and the window is placed by the system.
    EXPECT_EQ(m_pViewer->Get_Stored_Rect(), QRect()) << "nothing stored: the system places the window";
    EXPECT_TRUE(m_pViewer->Get_Stored_Geometry().isEmpty());
    // Opening alone writes nothing. The session appears only when the window closes.
    EXPECT_EQ(0u, Test_Count(m_pNode, "Session"));
    // The form's size, shrunk to the screen where the screen is smaller.
    const QRect area = m_pViewer->screen()->availableGeometry();
    // The frame is the decoration around the client area, and the screen must hold it too. For
    // example, a 1280x720 area with 30 px of title bar gives 1280x690, so 986x700 is shown as
    // 986x690.
    const QSize frame = m_pViewer->frameGeometry().size() - m_pViewer->size();
    const QSize shown = m_pViewer->size();
    EXPECT_EQ(QSize(986, 700).boundedTo(area.size() - frame), shown);

    Close_And_Release();
    ASSERT_EQ(1u, Test_Count(m_pNode, "Session"));
    CTestNode session(Session());
    // The key joins process and stream names with a hyphen, keeping their case.
    EXPECT_EQ("Proc-Stream", Test_Text(session.p, "Key"));
    CTestNode window(Test_Child(session.p, "Window"));
    // The attribute order is checked too, not just their presence.
    EXPECT_EQ((std::vector<std::string>{"X", "Y", "W", "H", "Geometry", "Max", "Desc"}), Test_Attributes(window.p));
    EXPECT_EQ(std::to_string(shown.width()), Test_Text(window.p, "W"));
    EXPECT_EQ(std::to_string(shown.height()), Test_Text(window.p, "H"));
    EXPECT_EQ("0", Test_Text(window.p, "Max"));
    EXPECT_EQ("0", Test_Text(window.p, "Desc"));
    const std::string geometry = Test_Text(window.p, "Geometry");
    EXPECT_FALSE(geometry.empty());
    // The Geometry blob is written as lower-case hexadecimal digits only.
    EXPECT_EQ(std::string::npos, geometry.find_first_not_of("0123456789abcdef")) << "lower-case hexadecimal";

    CTestNode headers(Test_Child(session.p, "Headers"));
    ASSERT_EQ(11u, Children(headers.p).size());
    for (int column = 0; column < 11; ++column)
    {
        CTestNode element(Test_Child(headers.p, COLUMN_KEYS[column]));
        ASSERT_NE(nullptr, element.p) << COLUMN_KEYS[column];
        EXPECT_EQ(column < 9 ? "1" : "<none>", Test_Text(element.p, "Visible")) << column;
        EXPECT_EQ(column == 9 ? "1" : "<none>", Test_Text(element.p, "Format")) << column;
        // Nothing was moved, so each stored position equals the logical index.
        EXPECT_EQ(std::to_string(column), Test_Text(element.p, "Pos")) << column;
        EXPECT_NE("<none>", Test_Text(element.p, "Width")) << column;
    }
}

TEST_F(SorlenSettings, ANewStreamsColumnsShowWholeValues)
{
    Use_Template();
    Open(false);
    const QFontMetrics metrics(Table()->font());
    for (int column : {0, 2, 7, 9})
    {
        const QString text = Cell(0, column);
        ASSERT_FALSE(text.isEmpty()) << column;
        // Row 0 of Index, Level, Line and Time must fit strictly inside the column's default
        // width, so no value is cut off.
        EXPECT_LT(metrics.horizontalAdvance(text), Table()->columnWidth(column)) << column << " " << text.toStdString();
    }
}

TEST_F(SorlenSettings, PropertiesDecideTheNewStreamsPanelAndColumns)
{
    Use_Template();
    // Index 1 of "Item description" shows the panel. Index 0 of a column's property hides that
    // column.
    Set_Enum("Item description", 1);
    Set_Enum("Columns/Line", 0);
    Set_Enum("Columns/Index", 0);
    Open(false);
    EXPECT_TRUE(Panel_Shown());
    EXPECT_TRUE(Find<QCheckBox>("m_pCbx_Description")->isChecked());
    for (int column = 0; column < 9; ++column)
    {
        const bool shown = column != 0 && column != 7;
        // Only Index (0) and Line (7) are hidden, and the table and the chooser's boxes agree on
        // every column.
        EXPECT_EQ(shown, !Table()->isColumnHidden(column)) << column;
        EXPECT_EQ(shown, Box(column)->isChecked()) << column;
    }
    // Released without Close, so no session is written before the element is replaced.
    m_pViewer->Release();
    m_pViewer = nullptr;

    // A property of another type hides; a missing property, group or property set shows.
    Use_Xml("");
    CProperty* columns = nullptr;
    ASSERT_TRUE(CProperty::Create(m_pProp, CProperty::eGroup, "Columns", columns));
    CProperty* level = nullptr;
    ASSERT_TRUE(CProperty::Create(columns, CProperty::eInt, "Level", level));
    level->Set_Value(1);
    level->Release();
    columns->Release();
    CProperty* description = nullptr;
    ASSERT_TRUE(CProperty::Create(m_pProp, CProperty::eText, "Item description", description));
    description->Release();
    // Level exists as an int property set to 1, and "Item description" as a text property.
    Open(false);
    EXPECT_FALSE(Panel_Shown());
    for (int column = 0; column < 9; ++column)
    {
        // Only Level (2) is unchecked: an int property counts as another type even when its value
        // is 1. The other eight have no property and show.
        EXPECT_EQ(column != 2, Box(column)->isChecked()) << column;
    }
}

TEST_F(SorlenSettings, ReopeningRestoresTheStreamsWindowAndColumnsWhateverTheCase)
{
    Use_Template();
    Open(false);
    const QSize shown = m_pViewer->size();
    Table()->setColumnWidth(3, 222);
    Table()->setColumnWidth(6, 150);
    // Text becomes visual 0 and every other section shifts right by one, so Index ends up at
    // visual 1, as checked below.
    Header()->moveSection(Header()->visualIndex(10), 0);    // Text first
    Find<QComboBox>("m_pCbx_Time_Format")->setCurrentIndex(CSorlen::eTimeShort);
    Find<QCheckBox>("m_pCbx_Description")->setChecked(true);
    Close_And_Release();

    Name("PROC", "stream");                            // differs only in case: the same session
    Open(false);
    // Reopening under the case-changed names reuses the single stored session rather than adding a
    // second one.
    EXPECT_EQ(1u, Test_Count(m_pNode, "Session"));
    EXPECT_EQ(222, Table()->columnWidth(3));
    EXPECT_EQ(150, Table()->columnWidth(6));
    EXPECT_EQ(0, Header()->visualIndex(10));
    EXPECT_EQ(1, Header()->visualIndex(0));
    EXPECT_EQ(CSorlen::eTimeShort, m_pViewer->Get_Time_Format());
    EXPECT_EQ(CSorlen::eTimeShort, Find<QComboBox>("m_pCbx_Time_Format")->currentIndex());
    EXPECT_TRUE(Panel_Shown());
    // Only the size is compared: the stored position depends on where the system put the window.
    EXPECT_EQ(shown, m_pViewer->Get_Stored_Rect().size());
    EXPECT_FALSE(m_pViewer->Get_Stored_Geometry().isEmpty());

    Box(6)->setChecked(false);                          // File hidden: its width of 150 stays stored
    // Lowering the minimum section size lets the next line really set 8 px instead of being
    // clamped up to the header's minimum.
    Header()->setMinimumSectionSize(1);
    Table()->setColumnWidth(3, 8);                      // too narrow to be stored
    Close_And_Release();
    {
        CTestNode session(Session());
        CTestNode module(Column_Element(session.p, "Module"));
        // Module keeps 222 because the 8 px width was not written over the earlier value.
        EXPECT_EQ("222", Test_Text(module.p, "Width"));
        CTestNode file(Column_Element(session.p, "File"));
        EXPECT_EQ("0", Test_Text(file.p, "Visible"));
        EXPECT_EQ("150", Test_Text(file.p, "Width"));
    }

    Open(false);
    EXPECT_TRUE(Table()->isColumnHidden(6));
    EXPECT_FALSE(Box(6)->isChecked());
    Box(6)->setChecked(true);                           // shown again at its stored width
    EXPECT_EQ(150, Table()->columnWidth(6));
}

TEST_F(SorlenSettings, HandEditedSessionsFallBack)
{
    // Each case stores one session under the lower-case key "proc-stream", which the "Proc" /
    // "Stream" stream still finds. The rect QRect(0,0,800,480) is what the viewer reports after a
    // Window it could not use; an empty rect means no Window element. A width2 of -1 skips the
    // width check. Format 1 and Text at position 10 are the fallbacks.
    const struct
    {
        const char* name;
        const char* session;
        QRect       rect;
        bool        panel;
        int         width2;     // of the Level column; -1: the form's
        bool        level;      // shown
        int         format;
        int         textPosition;
    } cases[] = {
        {"whole", R"(<Window X="10" Y="20" W="900" H="600" Desc="1"/>
                     <Headers><Level Visible="1" Width="77"/><Time Format="4"/><Text Pos="0"/></Headers>)",
         QRect(10, 20, 900, 600), true, 77, true, 4, 0},
        {"no H", R"(<Window X="10" Y="20" W="900" Desc="0"/><Headers><Level Visible="1"/></Headers>)",
         QRect(0, 0, 800, 480), false, 100, true, 1, 10},
        {"no Visible, width 0", R"(<Headers><Level Width="0"/></Headers>)", QRect(), true, 100, false, 1, 10},
        {"negative width", R"(<Headers><Level Visible="1" Width="-5"/></Headers>)", QRect(), true, 100, true, 1, 10},
        {"garbled", R"(<Window X="a" Y="2" W="3" H="4" Desc="x"/><Headers><Level Visible="yes" Width="12px"/>
                       <Time Format="7"/><Text Pos="11"/></Headers>)",
         QRect(0, 0, 800, 480), false, 100, false, 1, 10},
        {"position below 0", R"(<Headers><Text Pos="-1"/></Headers>)", QRect(), true, -1, true, 1, 10},
    };
    // From the cases: a Window missing H is rejected while its Desc="0" still applies. A Level
    // element without a usable Visible hides the column, while no Level element leaves it shown.
    // Widths of 0, negative or non-numeric fall back to 100. Format 7 and positions 11 and -1 are
    // ignored.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Use_Xml(std::string("<Session Key=\"proc-stream\">") + c.session + "</Session>");
        Open(false);
        EXPECT_EQ(c.rect, m_pViewer->Get_Stored_Rect());
        EXPECT_EQ(c.panel, Panel_Shown());
        EXPECT_EQ(c.level, !Table()->isColumnHidden(2));
        EXPECT_EQ(c.level, Box(2)->isChecked());
        // Widths are compared only for a shown column with an expected width. A hidden column's
        // width says nothing.
        if (c.level && c.width2 >= 0)
        {
            EXPECT_EQ(c.width2, Table()->columnWidth(2));
        }
        EXPECT_EQ(c.format, m_pViewer->Get_Time_Format());
        EXPECT_EQ(c.textPosition, Header()->visualIndex(10));
        // Released without Close, so no case writes a session that the next case would read.
        // Use_Xml replaces the document anyway.
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

TEST_F(SorlenSettings, PositionsMoveInAscendingTargetOrder)
{
    // Each move starts from where the column is at that moment: Func to 0 first, then Index to 1, then Text to 2.
    Use_Xml(R"(<Session Key="Proc-Stream"><Headers><Text Pos="2"/><Index Pos="1"/><Func Pos="0"/>
               <Level Pos="12"/></Headers></Session>)");
    Open(false);
    std::vector<int> order;
    for (int visual = 0; visual < 11; ++visual)
    {
        order.push_back(Header()->logicalIndex(visual));
    }
    // Traced: Func (8) to 0 gives 8,0,1,…,7,9,10. Index is then already at 1. Text (10) to 2 gives
    // the order below. Document order would instead start 8,1,0,10, because Text would move first
    // and Index would then be moved from 0.
    EXPECT_EQ((std::vector<int>{8, 0, 10, 1, 2, 3, 4, 5, 6, 7, 9}), order);
}

TEST_F(SorlenSettings, AStoredPlacementIsRestoredAtTheFirstShowing)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The placement lies inside the primary screen, so it is used exactly as stored.
    const QRect stored(screen.x() + 40, screen.y() + 30, 700, 500);
    Use_Xml("<Session Key=\"Proc-Stream\"><Window X=\"" + std::to_string(stored.x()) + "\" Y=\"" +
            std::to_string(stored.y()) + "\" W=\"700\" H=\"500\" Max=\"0\" Geometry=\"00zz\"/></Session>");
    Open(false);
    EXPECT_EQ(stored.size(), m_pViewer->size());
    EXPECT_EQ(stored.topLeft(), m_pViewer->pos());
    m_pViewer->Release();
    m_pViewer = nullptr;

    // Off every screen: left where the system put it, at the form's size within the screen.
    Use_Xml("<Session Key=\"Proc-Stream\"><Window X=\"-30000\" Y=\"-30000\" W=\"760\" H=\"520\"/></Session>");
    Open(false);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize frame = m_pViewer->frameGeometry().size() - m_pViewer->size();
    EXPECT_EQ(QSize(986, 700).boundedTo(area.size() - frame), m_pViewer->size());
    // The whole frame, decoration included, lies within the available area.
    EXPECT_TRUE(area.contains(m_pViewer->frameGeometry()));
}

TEST_F(SorlenSettings, TheOldestSessionMakesRoomBeyond256)
{
    std::string sessions;
    for (int i = 0; i < CSorlen::SESSIONS_MAX; ++i)
    {
        // Keys p-0 up to p-255, in document order: exactly the bound the counts below check.
        sessions += "<Session Key=\"p-" + std::to_string(i) + "\"/>";
    }
    Use_Xml(sessions);
    Name("p", "100");                                   // a stream with a session: nothing goes
    Open(false);
    Close_And_Release();
    // Closing a stream that already has a session neither adds one nor drops one, and p-0 stays
    // first.
    EXPECT_EQ(256u, Test_Count(m_pNode, "Session"));
    {
        CTestNode first(Session());
        EXPECT_EQ("p-0", Test_Text(first.p, "Key"));
    }

    Name("new", "stream");                              // the 257th: the first in document order goes
    Open(false);
    Close_And_Release();
    EXPECT_EQ(256u, Test_Count(m_pNode, "Session"));
    CTestNode first(Session());
    // p-0, the first in document order, made room, and the new session was appended as the
    // element's last child.
    EXPECT_EQ("p-1", Test_Text(first.p, "Key"));
    const std::vector<std::string> names = Children(m_pNode);
    EXPECT_EQ("Session", names.back());
}

TEST_F(SorlenSettings, WithoutAnElementNothingIsLoadedOrStored)
{
    // No Use_Template or Use_Xml, so the viewer opens without an element.
    Open(false);
    EXPECT_EQ(QRect(), m_pViewer->Get_Stored_Rect());
    EXPECT_TRUE(Panel_Shown()) << "the form's state stays";
    for (int column = 0; column < 11; ++column)
    {
        EXPECT_FALSE(Table()->isColumnHidden(column));
    }
    // The actions are still built, one per identifier, even with nothing to load keys from.
    EXPECT_EQ(CSorlen::eActionsCount, m_pViewer->Get_Actions().size());
    m_pViewer->Close();
    // Close runs once and counts once, with nothing to save.
    EXPECT_EQ(1, m_pViewer->Closed());
}

// ---------------------------------------------------------------------------------------------------------------
// Column chooser

TEST_F(SorlenSettings, ColumnChooserShowsBelowItsButtonAndItsBoxesHideColumns)
{
    Open(false);
    QPushButton* button = Find<QPushButton>("m_pBtn_Columns");
    // Switching to the View page lays out and maps the Columns button, and processEvents lets that
    // settle before its position is read.
    Find<QPushButton>("m_pTab_View")->click();
    QApplication::processEvents();
    m_pViewer->SLT_Columns();
    CColumnsDlg* popup = m_pViewer->Get_Columns();
    ASSERT_TRUE(popup->isVisible());
    const QPoint corner = button->mapToGlobal(QPoint(0, 0));
    // The pop-up's top-left must be within 8 px, in Manhattan distance, of the point 3 px below
    // the button's bottom-left corner.
    EXPECT_LE((popup->pos() - QPoint(corner.x(), corner.y() + button->height() + 3)).manhattanLength(), 8);

    Box(4)->setChecked(false);
    EXPECT_TRUE(Table()->isColumnHidden(4));
    Box(4)->setChecked(true);
    EXPECT_FALSE(Table()->isColumnHidden(4));
    // The pop-up is closed before the key part, so the action's effect on the box is checked
    // without it showing.
    popup->close();

    // The "Line" key toggles the column and its box while the pop-up is closed.
    QAction* line = m_pViewer->Get_Action(CSorlen::eColumnLine);
    line->trigger();
    EXPECT_TRUE(Table()->isColumnHidden(7));
    EXPECT_FALSE(Box(7)->isChecked());
    line->trigger();
    EXPECT_FALSE(Table()->isColumnHidden(7));
    EXPECT_TRUE(Box(7)->isChecked());
}

// ---------------------------------------------------------------------------------------------------------------
// Verbosity of a live stream

// Refuses every change of the property it watches.
class CVeto final : public CProperty::IApplyer
{
public:
    // Returning 0 refuses every change, so the property keeps its value.
    CProperty::tBool Apply(CProperty*, const void*) override { return 0; }
};

TEST_F(SorlenSettings, VerbosityCommandsEditTheLiveStreamsProperties)
{
    CProperty* provider = nullptr;
    CProperty::Create(nullptr, CProperty::eGroup, "Client", provider);
    CProperty* local = nullptr;
    // Restricted to 0 and 1, so the check box maps straight onto it.
    ASSERT_TRUE(CProperty::Create(provider, CProperty::eInt, "Use local settings", local));
    local->Set_Range(0, 1);
    CProperty* verbosity = nullptr;
    ASSERT_TRUE(CProperty::Create(provider, CProperty::eGroup, "Verbosity", verbosity));
    // Giving the stream a verbosity group is what makes it live for the viewer.
    m_pStream->Set_Prop(verbosity);

    Open(true);
    QCheckBox* save = Find<QCheckBox>("m_pCbx_Save_Verbosity");
    EXPECT_TRUE(save->isEnabled());
    EXPECT_FALSE(save->isChecked());
    // Starts at -1, so a Get_Value that failed without writing would still show up in the checks.
    long long value = -1;
    save->setChecked(true);
    EXPECT_TRUE(local->Get_Value(value));
    EXPECT_EQ(1, value);
    save->setChecked(false);
    EXPECT_TRUE(local->Get_Value(value));
    EXPECT_EQ(0, value);
    CVeto veto;
    // With the veto in place the box still changes, but the property stays at 0.
    local->Set_Applyer(&veto, 0);
    save->setChecked(true);
    EXPECT_TRUE(local->Get_Value(value));
    EXPECT_EQ(0, value) << "a veto keeps the old value";
    // The veto is removed before anything else touches the property, so the local object is not
    // left registered after this point.
    local->Set_Applyer(nullptr, 0);

    // The verbosity button opens the properties dialog over the stream's group.
    QPushButton* button = Find<QPushButton>("m_pBtn_Verbosity");
    ASSERT_TRUE(button->isEnabled());
    // Rejects each dialog that opens and records its title.
    CModalAnswerer answerer({}, [](QDialog* dialog) { dialog->reject(); });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(QStringList{"Set modules verbosity"}, answerer.Dialogs());

    // The viewer goes first, then the stream drops the group, and only then are the properties
    // released, children before their group.
    m_pViewer->Release();
    m_pViewer = nullptr;
    m_pStream->Set_Prop(nullptr);
    verbosity->Release();
    local->Release();
    provider->Release();
}

TEST_F(SorlenSettings, WithoutALiveStreamTheVerbosityControlsDoNothing)
{
    Open(false);
    QCheckBox* save = Find<QCheckBox>("m_pCbx_Save_Verbosity");
    QPushButton* button = Find<QPushButton>("m_pBtn_Verbosity");
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(button->isEnabled());
    CModalAnswerer answerer({}, [](QDialog* dialog) { dialog->reject(); });
    // Calling the slots directly bypasses the disabled buttons, so the slots themselves must do
    // nothing.
    m_pViewer->SLT_Set_Verbosity();
    m_pViewer->SLT_Save_Verbosity();
    // Gives any queued dialog the chance to appear before the answerer's list is read.
    QTest::qWait(30);
    EXPECT_TRUE(answerer.Dialogs().isEmpty());
    // Not a single call reached the stream.
    EXPECT_EQ(0u, m_pStream->Calls());
}

// ---------------------------------------------------------------------------------------------------------------
// Keyboard actions

struct sActionRow
{
    CSorlen::eActions id;
    const char*       text;
    // "box N" takes a single digit, enough for boxes 0 to 8.
    const char*       tipWidget;   // in the form, or "box N" of the column chooser; null: none
    const char*       key;         // the template's
};

// Rows follow the action identifiers, 0 to 33. The ordering check below and the stored ID 20
// mapping to eFindNext show that Find previous is 19 and Find next is 20.
const sActionRow ACTIONS[] = {
    {CSorlen::eNextColorScheme, "Select next color scheme", "m_pCbx_Colors_Schemes", "Alt+C"},
    {CSorlen::eNextTimeFormat, "Select next time format (full, medium, short)", "m_pCbx_Time_Format", "Alt+T"},
    {CSorlen::eDescription, "Show/hide trace description", "m_pCbx_Description", "Alt+D"},
    {CSorlen::eColumnIndex, "Show/hide column [#]", "box 0", "Ctrl+1"},
    {CSorlen::eColumnID, "Show/hide column [ID]", "box 1", "Ctrl+2"},
    {CSorlen::eColumnLevel, "Show/hide column [Level]", "box 2", "Ctrl+3"},
    {CSorlen::eColumnModule, "Show/hide column [Module]", "box 3", "Ctrl+4"},
    {CSorlen::eColumnProc, "Show/hide column [Proc.]", "box 4", "Ctrl+5"},
    {CSorlen::eColumnThread, "Show/hide column [Thread]", "box 5", "Ctrl+6"},
    {CSorlen::eColumnFile, "Show/hide column [File]", "box 6", "Ctrl+7"},
    {CSorlen::eColumnLine, "Show/hide column [Line]", "box 7", "Ctrl+8"},
    {CSorlen::eColumnFunction, "Show/hide column [Function]", "box 8", "Ctrl+9"},
    {CSorlen::eWarningPrev, "Goto previous warning message", "m_pBtn_Warning_Prev", "Ctrl+Alt+Q"},
    {CSorlen::eWarningNext, "Goto next warning message", "m_pBtn_Warning_Next", "Ctrl+Alt+W"},
    {CSorlen::eErrorPrev, "Goto previous error message", "m_pBtn_Error_Prev", "Ctrl+Alt+A"},
    {CSorlen::eErrorNext, "Goto next error message", "m_pBtn_Error_Next", "Ctrl+Alt+S"},
    {CSorlen::eCriticalPrev, "Goto previous critical error message", "m_pBtn_Critical_Prev", "Ctrl+Alt+Z"},
    {CSorlen::eCriticalNext, "Goto next critical error message", "m_pBtn_Critical_Next", "Ctrl+Alt+X"},
    {CSorlen::eFind, "Find", nullptr, "Ctrl+F"},
    {CSorlen::eFindPrev, "Find previous", "m_pBtn_Search_Prev", "Alt+F3"},
    {CSorlen::eFindNext, "Find next", "m_pBtn_Search_Next", "F3"},
    {CSorlen::eNavigationPanel, "Show/hide navigation panel", nullptr, "Ctrl+`"},
    {CSorlen::ePredicatesHistory, "Show predicates history", "m_pLed_Search_Predicate", "Ctrl+Down"},
    {CSorlen::ePredicatesCompleter, "Show predicates completer", nullptr, "Ctrl+Space"},
    {CSorlen::eAutoScroll, "Auto scrolling (on/off)", "m_pCbx_AutoScroll", "Alt+S"},
    {CSorlen::eToggleBookmark, "Toggle bookmark", "m_pBtn_BookMark", "Ctrl+F2"},
    {CSorlen::eNextBookmark, "Next bookmark", "m_pBtn_BookMark_Next", "F4"},
    {CSorlen::eOpenInIde, "Open in viewer/IDE", nullptr, "Ctrl+O"},
    {CSorlen::eFilter, "Filter", nullptr, "Alt+F"},
    {CSorlen::eSyncManual, "Synchronize other viewers position", "m_pBtn_Sync_Manual", "Alt+X"},
    {CSorlen::eWndLeft, "Move window to left half", "m_pBtn_WndLeft", "Ctrl+Alt+Left"},
    {CSorlen::eWndRight, "Move window to right half", "m_pBtn_WndRight", "Ctrl+Alt+Right"},
    {CSorlen::eWndTop, "Move window to top half", "m_pBtn_WndTop", "Ctrl+Alt+Up"},
    {CSorlen::eWndBottom, "Move window to bottom half", "m_pBtn_WndBottom", "Ctrl+Alt+Down"},
};

TEST_F(SorlenSettings, EveryActionHasItsTextTooltipAndTheTemplatesKey)
{
    Use_Template();
    Open(false);
    // The table must list every action, and the window must build exactly as many.
    ASSERT_EQ(34u, sizeof(ACTIONS) / sizeof(ACTIONS[0]));
    EXPECT_EQ(34, m_pViewer->Get_Actions().size());
    for (const sActionRow& row : ACTIONS)
    {
        SCOPED_TRACE(row.text);
        QAction* action = m_pViewer->Get_Action(row.id);
        EXPECT_EQ(row.id, action->data().toInt());
        EXPECT_EQ(QString::fromUtf8(row.text), action->text());
        // PortableText gives the same spelling as the table on any platform.
        EXPECT_EQ(QString::fromUtf8(row.key), action->shortcut().toString(QKeySequence::PortableText));
        if (!row.tipWidget)
        {
            continue;
        }
        QWidget* widget = nullptr;
        if (std::string(row.tipWidget).rfind("box ", 0) == 0)
        {
            // The digit after "box " is turned into the column index of the chooser's box.
            widget = Box(row.tipWidget[4] - '0');
        }
        else
        {
            widget = Find<QWidget>(row.tipWidget);
        }
        ASSERT_NE(nullptr, widget);
        // A tooltip is the key followed by the text in braces, for example "Alt+C {Select next
        // color scheme}".
        EXPECT_EQ(QString::fromUtf8(row.key) + " {" + row.text + "}", widget->toolTip());
    }
    // The four expression fields all show the history key.
    for (const char* field : {"m_pLed_Filtering_Predicate", "m_pLed_Export_Predicate", "m_pLed_Highlight_Predicate"})
    {
        EXPECT_EQ("Ctrl+Down {Show predicates history}", Find<QWidget>(field)->toolTip()) << field;
    }
    // Registered on the window in the order the editor lists them: "Find next" before "Find previous".
    std::vector<int> order;
    // The window's actions(), in the order they were added.
    for (QAction* action : m_pViewer->actions())
    {
        order.push_back(action->data().toInt());
    }
    std::vector<int> expected;
    // Identifiers 0 to 18, then 20 before 19, then 21 to 33.
    for (int id = 0; id <= 18; ++id)
    {
        expected.push_back(id);
    }
    expected.push_back(20);
    expected.push_back(19);
    for (int id = 21; id <= 33; ++id)
    {
        expected.push_back(id);
    }
    EXPECT_EQ(expected, order);
    // The three the table's context menu shows carry icons.
    for (CSorlen::eActions id : {CSorlen::eToggleBookmark, CSorlen::eNextBookmark, CSorlen::eOpenInIde})
    {
        EXPECT_FALSE(m_pViewer->Get_Action(id)->icon().isNull()) << id;
    }
}

TEST_F(SorlenSettings, KeysReachTheirCommands)
{
    Use_Template();
    Open(false);
    // The window is made active and events are processed, so the key presses below reach its
    // shortcuts.
    m_pViewer->activateWindow();
    QApplication::processEvents();
    // A column key and the description key, pressed in the table.
    QTest::keyClick(Table(), Qt::Key_8, Qt::ControlModifier);
    EXPECT_TRUE(Table()->isColumnHidden(7));
    QTest::keyClick(Table(), Qt::Key_D, Qt::AltModifier);
    // The template hides the panel, so Alt+D has turned it on.
    EXPECT_TRUE(Panel_Shown());
    // The search key opens the Search page with the cursor in its field.
    QTest::keyClick(Table(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(Find<QPushButton>("m_pTab_Search")->isChecked());
    // The bookmark key on the current row.
    Table()->setCurrentCell(3, 1);
    // The click slot is also called, so the viewer takes row 3 as current without a real mouse
    // press.
    m_pViewer->SLT_Traces_Cell_Clicked(3, 1);
    m_pViewer->Get_Action(CSorlen::eToggleBookmark)->trigger();
    EXPECT_EQ(1, m_pViewer->Get_Bookmarks().size());
}

TEST_F(SorlenSettings, ContextMenuShowsTheWindowsActionsAndNeverLeavesNextDisabled)
{
    Use_Template();
    Open(false);
    QAction* next = m_pViewer->Get_Action(CSorlen::eNextBookmark);
    {
        // The menu is owned here. Leaving the block deletes it.
        std::unique_ptr<QMenu> menu(m_pViewer->Build_Traces_Menu());
        const QList<QAction*> entries = menu->actions();
        ASSERT_GE(entries.size(), 5);
        EXPECT_EQ(m_pViewer->Get_Action(CSorlen::eToggleBookmark), entries[0]);
        EXPECT_EQ(next, entries[1]);
        // Next bookmark is disabled while the menu exists, because there are no bookmarks yet.
        EXPECT_FALSE(next->isEnabled()) << "no bookmarks yet";
        EXPECT_TRUE(entries[2]->isSeparator());
        EXPECT_EQ(m_pViewer->Get_Action(CSorlen::eOpenInIde), entries[3]);
        EXPECT_EQ("F4", next->shortcut().toString(QKeySequence::PortableText));
    }
    // Deleting the menu enables the window's action again, so F4 keeps working.
    EXPECT_TRUE(next->isEnabled()) << "its key works again once the menu is gone";
}

// Drives the shortcut editor the window opens: optionally assigns a key to a row, then ends with a button.
void Edit_Shortcut(CSorlen* viewer, int row, int key, Qt::KeyboardModifiers modifiers, const char* ending,
                   int* rows = nullptr)
{
    // Drive_Once runs the lambda for the first dialog only. A failed ASSERT inside returns from
    // the lambda, and the ending button is then never pressed.
    CModalAnswerer answer({}, CModalAnswerer::Drive_Once([=](QDialog* dialog) {
        auto* table = dialog->findChild<QTableWidget*>("m_pTwg_ShortCuts");
        ASSERT_NE(nullptr, table);
        if (rows)
        {
            *rows = table->rowCount();
        }
        // A negative row skips the assignment and only presses the ending button.
        if (row >= 0)
        {
            table->setCurrentCell(row, 0);
            // The key press is recorded by the shortcut field, and Assign then gives it to the
            // current row.
            QTest::keyClick(dialog->findChild<QShortCutWidget*>("m_pLed_ShortCut"), static_cast<Qt::Key>(key),
                            modifiers);
            QTest::mouseClick(dialog->findChild<QPushButton*>("m_pBtn_Assign"), Qt::LeftButton);
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>(ending), Qt::LeftButton);
    }));
    // The slot opens the editor modally. The answerer drives it inside the nested loop, and the
    // slot returns once it has closed.
    viewer->SLT_Shortcuts();
    // Exactly one dialog must have appeared.
    EXPECT_EQ(1, answer.Dialogs().size());
}

std::string Keys_Of(Tz::IBNode* viewer, int id)
{
    CTestNode shortcuts(Test_Child(viewer, "ShortCuts"));
    for (CTestNode action(Test_Child(shortcuts.p, "Action")); action.p;)
    {
        if (Test_Text(action.p, "ID") == std::to_string(id))
        {
            return Test_Text(action.p, "Keys");
        }
        Tz::IBNode* next = nullptr;
        // The next Action sibling is taken before the current node is released. On return,
        // CTestNode releases the matching node.
        action.p->GetNext("Action", &next);
        action.p->Release();
        action.p = next;
    }
    return "<none>";
}

TEST_F(SorlenSettings, ShortcutsAreRewrittenOnlyAfterAnAcceptedEdit)
{
    Use_Template();
    // The element's children before anything is opened.
    std::vector<std::string> before = Children(m_pNode);
    Open(false);
    Close_And_Release();
    // Closing after an open only appends the stream's session.
    before.push_back("Session");
    EXPECT_EQ(before, Children(m_pNode)) << "never rewritten without an edit";

    Open(false);
    // Row 19 with Cancel: nothing is marked changed.
    Edit_Shortcut(m_pViewer, 19, Qt::Key_F6, Qt::NoModifier, "m_pBtn_Cancel");
    EXPECT_FALSE(m_pViewer->Get_Shortcuts_Changed());
    Close_And_Release();
    EXPECT_EQ(before, Children(m_pNode)) << "a cancelled edit leaves the element as it was";

    // The template stores the actions in identifier order: row 20 lists "Find next".
    Open(false);
    Edit_Shortcut(m_pViewer, 20, Qt::Key_F6, Qt::NoModifier, "m_pBtn_Ok");
    EXPECT_TRUE(m_pViewer->Get_Shortcuts_Changed());
    // An accepted edit updates the tooltips at once, not only on close.
    EXPECT_EQ("F6 {Find next}", Find<QPushButton>("m_pBtn_Search_Next")->toolTip());
    Edit_Shortcut(m_pViewer, 3, Qt::Key_F7, Qt::NoModifier, "m_pBtn_Cancel");
    EXPECT_TRUE(m_pViewer->Get_Shortcuts_Changed()) << "a later cancel keeps the accepted edit to save";
    Close_And_Release();
    EXPECT_EQ("F6", Keys_Of(m_pNode, 20));
    // The cancelled F7 on row 3 was not kept, so eColumnIndex still has the template's key.
    EXPECT_EQ("Ctrl+1", Keys_Of(m_pNode, 3));
    // The old ShortCuts element is removed and a single new one is appended last.
    EXPECT_EQ("ShortCuts", Children(m_pNode).back()) << "rewritten at the end of the element";
    EXPECT_EQ(1u, Test_Count(m_pNode, "ShortCuts"));
}

TEST_F(SorlenSettings, StoredShortcutsKeepUnknownIdentifiersAndDropBrokenEntries)
{
    Use_Xml(R"(<ShortCuts><Action ID="20" Keys="F9"/><Action ID="99" Keys="Ctrl+K"/><Action ID="-1" Keys="F1"/>
               <Action Keys="F2"/><Action ID="5"/><Action ID="x" Keys="F5"/></ShortCuts>)");
    Open(false);
    // The stored F9 replaces the template key of identifier 20.
    EXPECT_EQ("F9", m_pViewer->Get_Action(CSorlen::eFindNext)->shortcut().toString(QKeySequence::PortableText));
    // eFindNext is identifier 20; ePredicatesCompleter has no stored entry.
    EXPECT_TRUE(m_pViewer->Get_Action(CSorlen::ePredicatesCompleter)->shortcut().isEmpty())
        << "no entry: no key, but the action exists";
    // The 34 known identifiers plus 99 make 35. IDs -1 and "x" and the entry without an ID add
    // nothing.
    EXPECT_EQ(35, m_pViewer->Get_Actions().size());
    int rows = 0;
    // Row 0 is identifier 20, the first stored entry, as the F8 read back below shows.
    Edit_Shortcut(m_pViewer, 0, Qt::Key_F8, Qt::NoModifier, "m_pBtn_Ok", &rows);
    EXPECT_EQ(35, rows) << "the editor lists the unknown identifier too";
    Close_And_Release();
    EXPECT_EQ("F8", Keys_Of(m_pNode, 20));
    EXPECT_EQ("Ctrl+K", Keys_Of(m_pNode, 99));
    EXPECT_EQ("<none>", Keys_Of(m_pNode, -1));
    // ID 5 is eColumnLevel: kept, with an empty Keys.
    EXPECT_EQ("", Keys_Of(m_pNode, 5)) << "an identifier without stored keys is written with none";
    CTestNode shortcuts(Test_Child(m_pNode, "ShortCuts"));
    // 34 known identifiers plus 99 give 35 Action entries written back.
    EXPECT_EQ(35u, Test_Count(shortcuts.p, "Action"));
}

// The host's tick runs inside a dialog's nested loop too: a window released there must outlive its dialog.
TEST_F(SorlenSettings, ReleasedWhileItsDialogRunsTheWindowGoesAfterIt)
{
    const struct
    {
        const char*                   name;
        std::function<void(CSorlen*)> open;     // opens a modal dialog of the window and returns once it is closed
        const char*                   close;    // the dialog's button that closes it, or null for a message box
    } cases[] = {
        {"shortcut editor", [](CSorlen* viewer) { viewer->SLT_Shortcuts(); }, "m_pBtn_Cancel"},
        {"message box",
         [](CSorlen* viewer) {
             // An expression ending in "==" makes the filter command show a message box.
             viewer->findChild<QLineEdit*>("m_pLed_Filtering_Predicate")->setText("$Level$ ==");
             viewer->SLT_Traces_Filter();
         },
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Open(false);
        // QPointer becomes null once the window is deleted, which is how the checks below see its
        // lifetime.
        QPointer<CSorlen> window(m_pViewer);
        CSorlen* viewer = m_pViewer;
        // m_pViewer is cleared so the teardown never releases this window a second time.
        m_pViewer = nullptr;
        bool released = false;
        CModalAnswerer answer({});
        // The callback runs for each dialog showing. "again" is false on the first call, which is
        // the only call that releases the window.
        answer.Answer_Windows([&](QWidget* dialog, bool again) {
            if (!again)
            {
                viewer->Release();      // the host lets go of the window while its dialog is up
                released = true;
                EXPECT_FALSE(window.isNull());
            }
            if (c.close)
            {
                QTest::mouseClick(dialog->findChild<QPushButton*>(c.close), Qt::LeftButton);
            }
            else
            {
                // Without a named button, the modal window must be a QDialog and is rejected.
                ASSERT_NE(nullptr, qobject_cast<QDialog*>(dialog));
                qobject_cast<QDialog*>(dialog)->reject();
            }
        });
        // Returns only after the dialog has closed.
        c.open(viewer);
        EXPECT_TRUE(released);
        // The window must still exist at this point, because the slot that opened the dialog is
        // still on the stack.
        EXPECT_FALSE(window.isNull()) << "still running its own code";
        // The deferred deletion must happen through the event loop within 30 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&]() { return window.isNull(); }, 30000));
    }
    // Released outside any dialog of its own, a window goes at once.
    Open(false);
    QPointer<CSorlen> window(m_pViewer);
    // With no dialog of its own running, Release deletes the window before returning.
    m_pViewer->Release();
    m_pViewer = nullptr;
    EXPECT_TRUE(window.isNull());
}

} // namespace

// The viewer's form on a bare widget: object names, classes, items and initial states, and the clickable label.
#include "DravikResources.h"
#include "qlabelex.h"
#include "ui_dravik.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Describes one expected widget: its object name, its exact meta-object class name and an optional
// state check. A null state means only the name and class are verified.
struct sRow
{
    const char*                   name;
    const char*                   className;
    std::function<bool(QObject*)> state;
};

// Adapts a check written for concrete type T so it can be applied to a QObject*. If qobject_cast
// fails, the row fails instead of dereferencing a null pointer.
template <class T>
std::function<bool(QObject*)> Is(std::function<bool(T*)> check)
{
    return [check](QObject* object) {
        T* typed = qobject_cast<T*>(object);
        return typed && check(typed);
    };
}

// Collects item texts in order, so comparing with a QStringList checks both the count and the
// order.
QStringList Items(QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); i++)
    {
        items << box->itemText(i);
    }
    return items;
}

bool Text(QObject* object, const char* text)
{
    // Reads the "text" property through the meta-object, so one helper serves labels, buttons,
    // line edits and check boxes alike. An object without that property yields an empty string.
    return object->property("text").toString() == QString::fromUtf8(text);
}

bool Icon(QObject* object)
{
    // True when the icon property renders to a non-null 16x16 pixmap. An unset or missing icon
    // renders null.
    return !object->property("icon").value<QIcon>().pixmap(16, 16).isNull();
}
} // namespace

TEST(Form, ObjectsNamesClassesItemsAndInitialStates)
{
    Dravik_Init_Resources();
    QWidget   form;
    Ui_Dravik ui;
    // setupUi on a bare QWidget applies only the form's own defaults, with no viewer logic
    // running. Every state checked below is therefore the designer value.
    ui.setupUi(&form);
    EXPECT_EQ("Dravik", form.objectName());
    EXPECT_EQ(QSize(1040, 684), form.size());
    EXPECT_EQ(QSize(320, 300), form.minimumSize());

    // The exact scale list in order, 33 entries from 100 ns up to 1 hour.
    const QStringList scales = {"100 ns", "200 ns", "500 ns", "1 µs", "2 µs", "5 µs", "10 µs", "20 µs", "50 µs",
                                "100 µs", "200 µs", "500 µs", "1 ms", "2 ms", "5 ms", "10 ms", "20 ms", "50 ms",
                                "100 ms", "200 ms", "500 ms", "1 sec", "2 sec", "5 sec", "10 sec", "30 sec", "1 min",
                                "2 min", "4 min", "8 min", "10 min", "30 min", "1 hour"};
    const std::vector<sRow> rows = {
        {"m_pSplitter", "QSplitter", Is<QSplitter>([](QSplitter* s) { return s->orientation() == Qt::Vertical; })},
        {"m_pStw_Controls", "QStackedWidget", Is<QStackedWidget>([](QStackedWidget* s) {
             // The stacked control area has 8 pages and starts on its last one, index 7, which
             // must be the info page.
             return s->currentIndex() == 7 && s->count() == 8 && s->currentWidget()->objectName() == "m_pPag_Info";
         })},
        {"m_pTab_View", "QPushButton", [](QObject* o) { return Text(o, "View") && o->property("checkable").toBool(); }},
        {"m_pTab_Info", "QPushButton", [](QObject* o) { return Text(o, "Info") && o->property("checkable").toBool(); }},
        {"m_pLbl_Status", "QLabel", [](QObject* o) { return Text(o, "Online"); }},
        {"m_pCbx_Scale", "QComboBox", Is<QComboBox>([&scales](QComboBox* c) { return Items(c) == scales; })},
        {"m_pCbx_FPS_Max", "QComboBox", Is<QComboBox>([](QComboBox* c) {
             // Thirteen frame-rate limits, from 1 to 120.
             return Items(c) == QStringList{"1", "2", "3", "4", "5", "10", "15", "20", "25", "30", "50", "60", "120"};
         })},
        {"m_pLbl_FPS", "QLabel", [](QObject* o) { return Text(o, "10 (84 ms)"); }},
        {"m_pCbx_Section_Info", "QComboBox", Is<QComboBox>([](QComboBox* c) {
             // Section labels start on "Index", the second of the three choices.
             return Items(c) == QStringList{"None", "Index", "Counter name"} && c->currentIndex() == 1;
         })},
        {"m_pCbx_OnTop", "QCheckBox", Is<QCheckBox>([](QCheckBox* c) { return !c->isChecked(); })},
        {"m_pBtn_WndLeft", "QPushButton", Icon},
        {"m_pBtn_WndBottom", "QPushButton", Icon},
        {"m_pCbx_Grid", "QCheckBox", Is<QCheckBox>([](QCheckBox* c) { return c->isChecked(); })},
        {"m_pBtn_Shortcuts", "QPushButton", [](QObject* o) { return Text(o, "Shortcuts") && Icon(o); }},
        {"m_pLed_Goto_Time", "QLineEdit", [](QObject* o) { return Text(o, "12.08.2014 22:09:54.561'000\"0"); }},
        {"m_pBtn_Window_Prev", "QPushButton", Is<QPushButton>([](QPushButton* b) {
             // The previous-window button repeats while held, after a 700 ms delay. The
             // next-window button is only checked for repeating.
             return b->autoRepeat() && b->autoRepeatDelay() == 700;
         })},
        {"m_pBtn_Window_Next", "QPushButton", Is<QPushButton>([](QPushButton* b) { return b->autoRepeat(); })},
        {"m_pCbx_AutoScroll", "QCheckBox", [](QObject* o) { return Text(o, "Auto") && !o->property("checked").toBool(); }},
        {"m_pCbx_Sync_Participate", "QCheckBox", [](QObject* o) { return Text(o, "Participate"); }},
        {"m_pBtn_Sync_Manual", "QPushButton", [](QObject* o) { return Text(o, "Synchronize pos.") && Icon(o); }},
        {"m_pBtn_Folder", "QPushButton", [](QObject* o) { return Text(o, "Folder"); }},
        {"m_pBtn_Search_Help", "QPushButton", [](QObject* o) { return Text(o, "?"); }},
        {"m_pBtn_Search_History", "QPushButton", Icon},
        {"m_pLed_Search_Predicate", "QLineEdit", [](QObject* o) { return Text(o, ""); }},
        {"m_pBtn_Search_Prev", "QPushButton", Icon},
        {"m_pLine_P3_2", "QFrame", nullptr},
        {"m_pLed_Export_Time1", "QLineEdit", [](QObject* o) { return Text(o, "01.01.1700 00:00:00.00'000\"0"); }},
        {"m_pLed_Export_Time2", "QLineEdit", [](QObject* o) { return Text(o, "31.12.2099 23:59:59.999'999\"9"); }},
        {"m_Rbx_Export_All", "QRadioButton", [](QObject* o) { return o->property("checked").toBool(); }},
        {"m_Rbx_Export_Active", "QRadioButton", [](QObject* o) { return !o->property("checked").toBool(); }},
        {"m_pBtn_Export", "QPushButton", [](QObject* o) { return Text(o, "Export") && Icon(o); }},
        {"m_pBtn_Lua_Library", "QPushButton", [](QObject* o) { return Text(o, "Library") && Icon(o); }},
        {"m_pLabel_Counter_Name", "QLabel", [](QObject* o) { return Text(o, "empty"); }},
        {"m_pCbx_Inspect", "QCheckBox", [](QObject* o) { return Text(o, "Selected"); }},
        {"m_pLabel_Point_Last", "QLabel", [](QObject* o) { return Text(o, "0"); }},
        {"m_pBtn_Enable_All", "QPushButton", [](QObject* o) { return Text(o, "Enable") && Icon(o); }},
        {"m_pBtn_Collapse_All", "QPushButton", [](QObject* o) { return Text(o, "Collapse") && Icon(o); }},
        {"m_pCbx_Save_Enable", "QCheckBox", [](QObject* o) { return o->property("checked").toBool(); }},
        {"m_pLbl_File_Size", "QLabel", [](QObject* o) { return Text(o, "100 kb"); }},
        {"m_pLbl_UTC_Offset", "QLabel", [](QObject* o) { return Text(o, "0 hours"); }},
        {"m_pGraph", "QRenderer", nullptr},
        {"m_pError", "QLabel", [](QObject* o) {
             // Only the start of the error text is fixed here; the rest of the message is not
             // compared.
             return o->property("text").toString().startsWith("Drawing is disabled !\n");
         }},
        {"m_pTimeA", "QLabelEx", nullptr},
        {"m_pTimeX", "QLabel", [](QObject* o) { return Text(o, "[duration]"); }},
        {"m_pScroll", "QSlider", Is<QSlider>([](QSlider* s) {
             // Range 0 to 10000 with zero steps and tracking off. As usual for QSlider,
             // valueChanged then fires only when the handle is released, not while it is dragged.
             return s->orientation() == Qt::Horizontal && s->minimum() == 0 && s->maximum() == 10000 &&
                    s->singleStep() == 0 && s->pageStep() == 0 && s->value() == 0 && !s->hasTracking();
         })},
        {"m_pTabView", "QTabWidget", Is<QTabWidget>([](QTabWidget* t) {
             // Two tabs exist, the analysis report tab is current at start, and the tab bar stays
             // visible.
             return t->count() == 2 && t->currentIndex() == 1 && t->tabText(0) == "Counters tree" &&
                    t->tabText(1) == "Analysis report" && !t->tabBarAutoHide();
         })},
        {"m_pCountersView", "QTreeView", Is<QTreeView>([](QTreeView* v) {
             return v->alternatingRowColors() && v->uniformRowHeights();
         })},
        {"m_pLbl_FPS_2", "QLabel", [](QObject* o) { return Text(o, " Analysis type:  "); }},
        {"m_Rbx_Lua_Window", "QRadioButton", [](QObject* o) { return o->property("checked").toBool(); }},
        {"m_pCbx_Report_Freeze", "QCheckBox", [](QObject* o) { return Text(o, "Freeze report updating "); }},
        {"m_pReport", "QTextEdit", Is<QTextEdit>([](QTextEdit* e) { return e->isReadOnly(); })},
    };
    // ASSERT_NE stops the test at the first missing object, since the checks after it would
    // dereference null. The class name is compared exactly, so a subclass fails: m_pTimeA must be
    // QLabelEx, not plain QLabel.
    for (const auto& row : rows)
    {
        QObject* object = form.findChild<QObject*>(row.name);
        ASSERT_NE(nullptr, object) << row.name;
        EXPECT_STREQ(row.className, object->metaObject()->className()) << row.name;
        if (row.state)
        {
            EXPECT_TRUE(row.state(object)) << row.name;
        }
    }

    // A null tip means the tooltip is not checked. Every action must carry an icon.
    const struct
    {
        QAction*    action;
        const char* text;
        const char* tip;
    } actions[] = {{ui.m_pCntProperties, "Properties", "Counter properties"},
                   {ui.m_pCntExpand, "Expand", "Expand node"},
                   {ui.m_pCntCollapse, "Collapse", nullptr},
                   {ui.m_pCntScriptEdit, "Edit Script", nullptr}};
    for (const auto& a : actions)
    {
        EXPECT_EQ(QString::fromLatin1(a.text), a.action->text());
        if (a.tip)
        {
            EXPECT_EQ(QString::fromLatin1(a.tip), a.action->toolTip());
        }
        EXPECT_FALSE(a.action->icon().isNull()) << a.text;
    }

    // The form is shown before grabbing so it is laid out at its real size. The image is saved in
    // the working directory.
    form.show();
    EXPECT_TRUE(form.grab().save(QDir::current().filePath("DravikForm.png")));
}

TEST(Form, TheTimeLabelReportsEveryReleaseOnce)
{
    QLabelEx   label;
    // The spy counts every emission of SIG_Clicl for the whole test.
    QSignalSpy clicks(&label, &QLabelEx::SIG_Clicl);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
    {
        // Each button gets a press followed by a release. Three buttons are expected to give
        // exactly three signals, one per release, whichever button it was.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), button, button, Qt::NoModifier);
        QApplication::sendEvent(&label, &press);
        // The release reports no buttons still held, as a real release of the only pressed button
        // would.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&label, &release);
    }
    EXPECT_EQ(3, clicks.count());
    // Calling the slot directly emits once more, so the count reaches 4.
    label.SLT_Clicl();
    EXPECT_EQ(4, clicks.count());
}

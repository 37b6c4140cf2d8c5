// The viewer window's assembly: the counters model and its view, the graph, the plug-in properties, the page
// buttons and boxes, and the connections of every control, worker and timer to the window's slots.
#include "dravik.h"

#include "Property.h"
#include "SliderStyle.h"
#include "VHelp.h"
#include "VLibrary.h"

#include <QHeaderView>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace
{
// An Int property's value, or nothing when it is missing or of another type.
bool Int_Property(CProperty* group, const char* name, long long& value, bool& present)
{
    // present tells a missing property apart from one of the wrong type. Read_Properties uses this
    // to keep the font when Font size is missing, but to fall back to 11 when it has the wrong
    // type.
    present = false;
    CProperty* property = nullptr;
    if (!group->Get_SubItem(name, property) || !property)
    {
        return false;
    }
    present = true;
    bool ok = false;
    {
        // The type check and the value read happen together under the property's own lock.
        CLock guard(property->Get_Lock());
        ok = property->Get_Type() == CProperty::eInt && property->Get_Value(value);
    }
    // The property taken from Get_SubItem is released once its value is read.
    property->Release();
    return ok;
}

// Columns widen to their texts (never narrow), once the events that changed them are done. The name column widens
// to the names its open rows show: a script's file name under a counter of a group starts three indents in and read
// "find_..." in the column's default width. The number columns widen to the numbers as they come ("1 500,00/1 5..."
// at the default width), and to their headers ("Min (wnd/tota" at the default width, with no counter or short
// numbers), each until the user sizes it by hand: then the user's width stands. Numbers change with every update of
// a live stream, so they are looked at no more often than every NUMBERS_MS.
constexpr int NUMBERS_MS = 250;

void Fit_Columns(QTreeView* view)
{
    // Shared through a shared_ptr so the state lives as long as any lambda holding it. bFitting is
    // raised around the view's own setColumnWidth, because sectionResized is emitted inside that
    // call and must not count as a resize by hand.
    struct sFitting
    {
        bool bFitting = false;          // the view's own widening, not the user's
        std::set<int> cByHand;          // number columns the user sized
    };
    auto fitting = std::make_shared<sFitting>();
    // Takes the larger of the content hint and the header hint and only ever grows the column.
    // With a width of 100 and hints of 140 and 90 the width becomes 140; with hints of 80 and 90
    // it stays 100.
    const auto widen = [view, fitting](int column) {
        // Asked through the base, where it is public: the tree's own answer counts the indents.
        const int wanted = std::max(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column),
                                    view->header()->sectionSizeHint(column));
        if (wanted > view->columnWidth(column))
        {
            fitting->bFitting = true;
            view->setColumnWidth(column, wanted);
            fitting->bFitting = false;
        }
    };
    // A single-shot timer with zero interval merges a burst of expansions and inserted rows into
    // one fit, run after those events are processed.
    auto* names = new QTimer(view);
    names->setObjectName(QStringLiteral("m_pFit_Columns"));   // expanding all emits nothing: that command starts it
    names->setSingleShot(true);
    names->setInterval(0);
    // Started only when idle and never restarted while running, so under constant dataChanged it
    // still fires every NUMBERS_MS instead of being put off forever.
    auto* numbers = new QTimer(view);
    numbers->setSingleShot(true);
    numbers->setInterval(NUMBERS_MS);
    // After the name column is fitted, number widening is scheduled too, so the numbers of newly
    // shown rows are also fitted.
    QObject::connect(names, &QTimer::timeout, view, [widen, numbers] {
        widen(CCounterItemBase::eColName);
        if (!numbers->isActive())
        {
            numbers->start();
        }
    });
    QObject::connect(numbers, &QTimer::timeout, view, [widen, fitting] {
        // The number columns run from eColMinY through eColCount inclusive; columns the user sized
        // by hand are skipped.
        for (int column = CCounterItemBase::eColMinY; column <= CCounterItemBase::eColCount; column++)
        {
            if (!fitting->cByHand.count(column))
            {
                widen(column);
            }
        }
    });
    // The receiver is the numbers timer, a child of the view, so this connection ends with the
    // timers.
    QObject::connect(view->header(), &QHeaderView::sectionResized, numbers, [fitting](int column, int, int) {
        if (!fitting->bFitting && column >= CCounterItemBase::eColMinY && column <= CCounterItemBase::eColCount)
        {
            fitting->cByHand.insert(column);
        }
    });
    // Every structural change restarts names; restarting a pending single-shot timer only
    // postpones its one timeout.
    const auto later = [names] { names->start(); };
    QObject::connect(view, &QTreeView::expanded, names, later);
    QObject::connect(view->model(), &QAbstractItemModel::rowsInserted, names, later);
    QObject::connect(view->model(), &QAbstractItemModel::modelReset, names, later);
    QObject::connect(view->model(), &QAbstractItemModel::layoutChanged, names, later);
    QObject::connect(view->model(), &QAbstractItemModel::dataChanged, numbers, [numbers] {
        if (!numbers->isActive())
        {
            numbers->start();
        }
    });
    // Once at the start, for the headers of a stream that has no counter yet.
    names->start();
}
} // namespace

void CDravik::Read_Properties()
{
    // Stays MAX_SECTIONS when there are no properties or the property is missing or not an Int.
    uint32_t sections = CCountersModel::MAX_SECTIONS;
    if (m_pProperties)
    {
        long long value = 0;
        bool      present = false;
        const bool isInt = Int_Property(m_pProperties, "Font size", value, present);
        if (present)
        {
            QFont font = m_cUi.m_pCountersView->font();
            // Applied only when Font size exists. A wrong type, or a size outside 1..999, gives
            // 11; a missing property leaves both fonts unchanged.
            font.setPointSize(isInt && value > 0 && value < 1000 ? static_cast<int>(value) : 11);
            m_cUi.m_pCountersView->setFont(font);
            m_cUi.m_pReport->setFont(font);
        }
        if (Int_Property(m_pProperties, "Sections max count", value, present))
        {
            // Clamped to 1..50; for example, 0 gives 1 and 80 gives 50.
            sections = static_cast<uint32_t>(value < 1 ? 1 : value > 50 ? 50 : value);
        }
        CProperty* fps = nullptr;
        // The value of the Max FPS enum's current item, cut to its low byte, becomes m_bMaxFPS. A
        // stored window FPS loaded later replaces it.
        if (m_pProperties->Get_SubItem("Max FPS", fps) && fps)
        {
            CLock   guard(fps->Get_Lock());
            int32_t index = -1;
            const char* text = nullptr;
            long long   item = 0;
            if (fps->Get_Type() == CProperty::eEnum && fps->Get_Current_Index(index) && index >= 0 &&
                fps->Get_Item(static_cast<uint32_t>(index), text, item))
            {
                m_bMaxFPS = static_cast<uint8_t>(item & 0xFF);
            }
        }
        // Released after the lock guard above has gone out of scope, whenever Get_SubItem left a
        // property in fps.
        if (fps)
        {
            fps->Release();
        }
    }
    // Called even without properties, so the model always gets a section count.
    m_pModel->SetSectionsCount(sections);
}

void CDravik::Assemble(const Tz::stStreamInfo& info)
{
    // The model is created first because Read_Properties sets its section count and Load_Counters
    // pushes counters into it.
    m_pModel = new CCountersModel(m_pTrace, m_cUi.m_pCountersView);
    m_pSelection = new QItemSelectionModel(m_pModel, m_pModel);
    m_pModel->Setup(m_iReader, m_pTelemetryReader, &m_cProcessor, m_cUi.m_pGraph, m_pStream);
    m_cUi.m_pCountersView->setModel(m_pModel);
    m_cUi.m_pCountersView->setSelectionModel(m_pSelection);

    m_cUi.m_pTabView->setCurrentIndex(0);
    m_cUi.m_pTabView->tabBar()->hide();

    // Order matters: properties first, then the default section info of 2, then stored settings,
    // which may replace the FPS, the section info and the counters.
    Read_Properties();
    m_cUi.m_pCbx_Section_Info->setCurrentIndex(2);
    Load_Settings();

    // Grid and section info reach the graph only when it initialises. Otherwise the error label is
    // shown in its place and m_pWidget_1200 is hidden.
    if (m_cUi.m_pGraph->Initialize(&m_cProcessor, m_pModel))
    {
        m_cUi.m_pGraph->show();
        m_cUi.m_pError->hide();
        m_cUi.m_pGraph->Set_Grid(m_cUi.m_pCbx_Grid->isChecked() ? 1 : 0);
        m_cUi.m_pGraph->Set_SectonInfo(
            static_cast<QRendererThread::eSectionInfo>(m_cUi.m_pCbx_Section_Info->currentIndex()));
    }
    else
    {
        m_cUi.m_pWidget_1200->hide();
        m_cUi.m_pGraph->hide();
        m_cUi.m_pError->show();
    }
    setAttribute(Qt::WA_NativeWindow);

    Assemble_Search();
    m_pLibrary = new CScriptLibraryDlg(this, m_pNode, this, Qt::Window);
    m_pLibrary->Set_Nested_Loop_Runner(Nested_Loop_Runner());

    m_cTabs.Set({m_cUi.m_pTab_View, m_cUi.m_pTab_Navigation, m_cUi.m_pTab_Search, m_cUi.m_pTab_Export,
                 m_cUi.m_pTab_Analyse, m_cUi.m_pTab_Inspect, m_cUi.m_pTab_Manage, m_cUi.m_pTab_Info},
                m_cUi.m_pStw_Controls);
    // Every page button shares SLT_Tab.
    for (QPushButton* tab : m_cTabs.Tabs())
    {
        connect(tab, &QPushButton::released, this, &CDravik::SLT_Tab);
    }

    // Filled in the order of g_pScales, so a box index equals an index into that table.
    m_cUi.m_pCbx_Scale->clear();
    for (const sScale& scale : g_pScales)
    {
        m_cUi.m_pCbx_Scale->addItem(QString::fromUtf8(scale.text), QVariant());
    }

    // Selects the entry whose text is exactly m_bMaxFPS. If none matches, entry 8 is selected and
    // m_bMaxFPS takes that entry's number, so the box and the value agree.
    const int fps = m_cUi.m_pCbx_FPS_Max->findText(QString::number(m_bMaxFPS), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (fps >= 0)
    {
        m_cUi.m_pCbx_FPS_Max->setCurrentIndex(fps);
    }
    else
    {
        m_cUi.m_pCbx_FPS_Max->setCurrentIndex(8);
        m_bMaxFPS = static_cast<uint8_t>(m_cUi.m_pCbx_FPS_Max->itemText(8).toInt());
    }

    // "Use local settings" is read from the parent of the stream's property group. When it is
    // present but not an Int, the box is unchecked; without a stream, the box is disabled.
    if (m_pStream)
    {
        CProperty* group = nullptr;
        if (m_pStream->Get_Prop(group) == 0 && group)
        {
            if (CProperty* parent = group->Get_Parent())
            {
                long long value = 0;
                bool      present = false;
                const bool isInt = Int_Property(parent, "Use local settings", value, present);
                if (present)
                {
                    m_cUi.m_pCbx_Save_Enable->setChecked(isInt && value != 0);
                }
                parent->Release();
            }
            group->Release();
        }
    }
    else
    {
        m_cUi.m_pCbx_Save_Enable->setEnabled(false);
    }
    // Stays disabled until Timer_RealTime_Start enables it.
    m_cUi.m_pCbx_AutoScroll->setEnabled(false);

    // Connected only after every initial value is set, so the setCurrentIndex and setChecked calls
    // above never reach slots such as SLT_Max_FPS or SLT_Section_Info.
    Connect_All();
    m_cUi.m_pLbl_UTC_Offset->setText(UTC_Offset_Text(info.iTimeZone));
    Update_Description();
}

void CDravik::Connect_All()
{
    Ui_Dravik& ui = m_cUi;
    // Export and search start through signals, so once their objects are moved to their threads
    // the automatic connections queue these calls into those threads.
    connect(this, &CDravik::SIG_Export_Start, &m_cExport, &CExport::SLT_Export);
    connect(this, &CDravik::SIG_Find_Start, &m_cFind, &CFind::SLT_Find);
    connect(&m_cFind, &CFind::SIG_Progress, this, &CDravik::SLT_Progress);
    connect(&m_cFind, &CFind::SIG_Finded, this, &CDravik::SLT_Find_Success);
    connect(&m_cFind, &CFind::SIG_NotFinded, this, &CDravik::SLT_Find_Fail);
    // The move may follow the connections, because an automatic connection picks direct or queued
    // delivery at each emission.
    m_cFind.moveToThread(&m_cSearchThread);

    connect(ui.m_pCountersView, &QTreeView::doubleClicked, this, &CDravik::SLT_Counters_DbClick);
    connect(m_pSelection, &QItemSelectionModel::currentChanged, this, &CDravik::SLT_Counter_Selected);
    ui.m_pCountersView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui.m_pCountersView, &QTreeView::customContextMenuRequested, this, &CDravik::SLT_Counters_Menu);
    // Must follow setModel, since Fit_Columns connects to the signals of view->model().
    Fit_Columns(ui.m_pCountersView);

    connect(&m_cExport, &CExport::SIG_Progress, this, &CDravik::SLT_Progress);
    connect(&m_cExport, &CExport::SIG_Close, this, &CDravik::SLT_Export_Close);
    connect(&m_cProcessor, &CProcessor::SIG_Progress, this, &CDravik::SLT_Processor_Progress);
    // Processor progress goes both to the window and to the graph.
    connect(&m_cProcessor, &CProcessor::SIG_Progress, ui.m_pGraph, &QRenderer::SLT_Progress);
    connect(&m_cProcessor, &CProcessor::SIG_Position, this, &CDravik::SLT_Position_Update);

    connect(ui.m_pBtn_Export, &QPushButton::released, this, &CDravik::SLT_Export);
    connect(ui.m_pBtn_Report_Export, &QPushButton::released, this, &CDravik::SLT_Report_Export);
    // Connected by text, matching the findText lookup in Assemble.
    connect(ui.m_pCbx_FPS_Max, &QComboBox::currentTextChanged, this,
            &CDravik::SLT_Max_FPS);
    connect(ui.m_pCbx_Section_Info, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CDravik::SLT_Section_Info);
    connect(ui.m_pCbx_OnTop, &QCheckBox::stateChanged, this, &CDravik::SLT_OnTop);
    // The four alignment buttons share one slot.
    for (QPushButton* button : {ui.m_pBtn_WndLeft, ui.m_pBtn_WndRight, ui.m_pBtn_WndTop, ui.m_pBtn_WndBottom})
    {
        connect(button, &QPushButton::released, this, &CDravik::SLT_WndAllign);
    }
    connect(ui.m_pCbx_Grid, &QCheckBox::stateChanged, this, &CDravik::SLT_Grid);
    // SLT_Scale has two overloads: one takes a box index, the other takes the graph's wheel
    // arguments.
    connect(ui.m_pCbx_Scale, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            QOverload<int>::of(&CDravik::SLT_Scale));
    connect(ui.m_pGraph, &QRenderer::SIG_Wheel, this, QOverload<int, double>::of(&CDravik::SLT_Scale));
    connect(ui.m_pBtn_Window_Prev, &QPushButton::released, this, &CDravik::SLT_PageLeft);
    connect(ui.m_pBtn_Window_Next, &QPushButton::released, this, &CDravik::SLT_PageRight);
    connect(ui.m_pCbx_Inspect, &QCheckBox::stateChanged, this, &CDravik::SLT_Inspect);
    connect(ui.m_pBtn_Lua_Help, &QPushButton::released, this, &CDravik::SLT_Lua_Help);
    connect(ui.m_pBtn_Lua_Library, &QPushButton::released, this, &CDravik::SLT_Lua_Library);
    connect(ui.m_Rbx_Lua_Window, &QRadioButton::toggled, this, &CDravik::SLT_Lua_Window);
    connect(ui.m_Rbx_Lua_Full, &QRadioButton::toggled, this, &CDravik::SLT_Lua_Full);
    connect(ui.m_pBtn_Enable_All, &QPushButton::released, this, &CDravik::SLT_Enable_All);
    connect(ui.m_pBtn_Disable_All, &QPushButton::released, this, &CDravik::SLT_Disable_All);
    connect(ui.m_pBtn_Show_All, &QPushButton::released, this, &CDravik::SLT_Show_All);
    connect(ui.m_pBtn_Hide_All, &QPushButton::released, this, &CDravik::SLT_Hide_All);
    connect(ui.m_pBtn_Expand_All, &QPushButton::released, this, &CDravik::SLT_Expand_All);
    connect(ui.m_pBtn_Collapse_All, &QPushButton::released, this, &CDravik::SLT_Collapse_All);
    connect(ui.m_pCbx_Save_Enable, &QCheckBox::stateChanged, this, &CDravik::SLT_Save_Enable);

    // A left click on the groove jumps to the clicked position; the slider owns its style.
    auto* style = new CSliderStyle(ui.m_pScroll->style());
    style->setParent(ui.m_pScroll);
    ui.m_pScroll->setStyle(style);
    connect(ui.m_pScroll, &QSlider::sliderReleased, this, &CDravik::SLT_Scroll_Release);
    connect(ui.m_pScroll, &QSlider::sliderPressed, this, &CDravik::SLT_Scroll_Pressed);
    connect(ui.m_pScroll, &QSlider::sliderMoved, this, &CDravik::SLT_Scroll_Moved);
    connect(ui.m_pScroll, &QSlider::actionTriggered, this, &CDravik::SLT_Scroll_Action);

    connect(ui.m_pGraph, &QRenderer::SIG_Resize, this, &CDravik::SLT_Graph_Resize);
    // Direct: the graph reads the accepted shift back right after emitting.
    connect(ui.m_pGraph, &QRenderer::SIG_Shift, this, &CDravik::SLT_Graph_Shift, Qt::DirectConnection);
    connect(ui.m_pGraph, &QRenderer::SIG_Click, this, &CDravik::SLT_Graph_Click);
    connect(ui.m_pLed_Goto_Time, &QLineEdit::returnPressed, this, &CDravik::SLT_GoTo_Time);
    // Clicking the time label runs the same go-to-time slot as pressing Enter in the time field.
    connect(ui.m_pTimeA, &QLabelEx::SIG_Clicl, this, &CDravik::SLT_GoTo_Time);
    // Previous and next share SLT_Find.
    connect(ui.m_pBtn_Search_Prev, &QPushButton::released, this, &CDravik::SLT_Find);
    connect(ui.m_pBtn_Search_Next, &QPushButton::released, this, &CDravik::SLT_Find);
    // Enter in the predicate field clicks the Next button.
    connect(ui.m_pLed_Search_Predicate, &QLineEdit::returnPressed, ui.m_pBtn_Search_Next, &QPushButton::click);
    connect(ui.m_pCbx_AutoScroll, &QCheckBox::toggled, this, &CDravik::SLT_AutoScroll);
    connect(ui.m_pBtn_Folder, &QPushButton::released, this, &CDravik::SLT_Open_Folder);
    connect(ui.m_pCbx_Sync_Participate, &QCheckBox::stateChanged, this, &CDravik::SLT_Sync_Participate);
    connect(ui.m_pBtn_Sync_Manual, &QPushButton::released, this, &CDravik::SLT_Sync_Manual);
    connect(ui.m_pBtn_Shortcuts, &QPushButton::released, this, &CDravik::SLT_Shortcuts);
    connect(ui.m_pBtn_Search_History, &QPushButton::released, this, &CDravik::SLT_Predicates_History);
    connect(ui.m_pBtn_Search_Help, &QPushButton::released, this, &CDravik::SLT_Predicates_Help);
    connect(ui.m_pLed_Search_Predicate, &QLineEdit::textChanged, this, &CDravik::SLT_Predicate_Text_Changed);
    m_cExport.moveToThread(&m_cExportThread);
}

void CDravik::Timer_RealTime_Start()
{
    // The timer is created and connected only on the first call, which also enables and checks
    // auto-scroll. Later calls only restart it.
    if (!m_pTimerRealTime)
    {
        m_pTimerRealTime = new QTimer(this);
        m_cUi.m_pCbx_AutoScroll->setEnabled(true);
        m_cUi.m_pCbx_AutoScroll->setChecked(true);
        connect(m_pTimerRealTime, &QTimer::timeout, this, &CDravik::SLT_Timer_RealTime);
    }
    // Calling start on a running timer restarts its 500 ms interval.
    m_pTimerRealTime->start(500);
}

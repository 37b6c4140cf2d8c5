// The trace viewer's binding: construction over the stream's reader, the window's title and properties, the tabs,
// the Tz::IViewer operations and the destruction order that returns every reference taken.
//
// Texts handed to Qt are built at run time, never as QStringLiteral: a literal's data lives in this module, and Qt
// keeps copies (fonts, a style's cached item options) after the host has unloaded it.
#include "Sorlen.h"
#include "ModulePin.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLineEdit>
#include <QHeaderView>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ColumnsDlg.h"
#include "HelpDlg.h"
#include "K3Trace.h"
#include "PredicateDlg.h"
#include "SorlenLog.h"
#include "Property.h"
#include "ScreenFit.h"
#include "SliderStyle.h"
#include "StoredStream.h"

namespace
{

// The title shown in place of the real one when the viewer's "Show Title" property reads exactly
// 0; it has the same layout as the title built in Read_Stream_Info.
const char SAMPLE_TITLE[] =
    "\\\\ServerPc\\Test process (10205) 01.01.2017 16:45:20\\My trace stream 01.01.2017 16:45:21";

// The local calendar time of an absolute time (100 ns ticks since 1601); every field 0 when it cannot be had.
struct tm Local_Time(uint64_t ticks)
{
    struct tm local = {};
    // A time before the Unix epoch cannot become a time_t here, because the subtraction below
    // would wrap around.
    const bool before1970 = ticks < Tz::TICKS_1601_TO_1970;
    // Dividing by 10,000,000 turns 100 ns ticks into whole seconds: TICKS_1601_TO_1970 +
    // 25,000,000 gives 2 seconds, with the remainder dropped.
    const time_t seconds = before1970 ? 0 : static_cast<time_t>((ticks - Tz::TICKS_1601_TO_1970) / 10000000ull);
    if (before1970 || !localtime_r(&seconds, &local))
    {
        // tm_year -1900 and tm_mon -1 make the title's "tm_year + 1900" and "tm_mon + 1" print as
        // 0, so a failed conversion shows every date field as zero.
        struct tm none = {};
        none.tm_year = -1900;
        none.tm_mon = -1;
        return none;
    }
    return local;
}

uint64_t Join(const Tz::stTime& time)
{
    // The high word goes into the upper 32 bits: dwHigh 1 and dwLow 5 give 0x100000005.
    return (uint64_t(time.dwHigh) << 32) | time.dwLow;
}

// A text field of a record written elsewhere, read no further than its field even without a terminator.
int Field_Length(const char* field, size_t size)
{
    // strnlen stops at size, so an unterminated fixed array yields its full size. The int is the
    // type the "%.*s" precision takes.
    return static_cast<int>(strnlen(field, size));
}

} // namespace

void CSorlen::stCursorItem::Clear()
{
    dwLevel = 0;
    wID = 0;
    dwSequence = 0;
    bCPU = 0;
    dwModuleID = 0;
    dwThreadID = 0;
    qwTime = 0;
    wLine = 0;
    // Clear and Copy set the same fields, so a cleared cursor and a copied one differ only in
    // values.
    sFilePath.Set(nullptr);
    sFileName.Set(nullptr);
    sFunction.Set(nullptr);
    sText.Set(nullptr);
}

void CSorlen::stCursorItem::Copy(const Tz::stTrace& record)
{
    dwLevel = record.dwLevel;
    wID = record.wID;
    dwSequence = record.dwSequence;
    bCPU = record.bCPU;
    dwModuleID = record.dwModuleID;
    dwThreadID = record.dwThreadID;
    qwTime = record.qwTime;
    wLine = record.wLine;
    sFilePath.Set(record.pFilePath);
    sFileName.Set(record.pFileName);
    sFunction.Set(record.pFunction);
    // The text is emptied first, so a record without text never keeps the previous cursor record's
    // text.
    sText.Set(nullptr);
    if (record.pText)
    {
        // The copy stops at qwTextSize or at the first NUL, whichever comes first, and gives Set a
        // terminated string even when the record's text has no terminator.
        const std::string text(record.pText, strnlen(record.pText, static_cast<size_t>(record.qwTextSize)));
        sText.Set(text.c_str());
    }
}

// Failure is not thrown or returned: it is kept in m_bFailed for Is_Failed, and the widgets are
// built either way, so a failed viewer is still a complete window.
CSorlen::CSorlen(void* parent, Tz::IBNode* node, Tz::IStorageReader* reader, Tz::IStreamEx* stream, CProperty* prop,
                 Tz::IViewersEnumerator* viewers)
    : QWidget(nullptr, Qt::Window)
    , m_pParentWindow(parent)
    , m_pViewers(viewers)
    , m_pNode(node)
    , m_cText(TEXT_CAPACITY, 0)
    , m_cBrushText(Qt::black, Qt::SolidPattern)
    , m_cBrushBack(QColor(160, 160, 160), Qt::SolidPattern)
    , m_cBrushFailed(QColor(255, 128, 128), Qt::SolidPattern)
    , m_cBrushEmpty(Qt::NoBrush)
{
    // Qt's caches keep copies of the window's texts and icons after the window: the library stays mapped for them.
    Pin_Viewer_Module();
    // The resources live in a static library: nothing else would pull them into the module.
    Q_INIT_RESOURCE(Sorlen);

    // All five expressions exist before anything can fail, so the destructor releases each of them
    // unconditionally.
    for (CPr_Trace** predicate : {&m_pPr_Search, &m_pPr_Navigation, &m_pPr_Filter, &m_pPr_Export, &m_pPr_Highlight})
    {
        *predicate = new CPr_Trace();
    }

    // Log hands m_pK3 and m_pK3Module on as they are, so both are set here, before the first
    // message the constructor may log.
    m_pK3 = K3_Get_Shared_Trace("TZ:Tr");
    if (m_pK3)
    {
        m_pK3->Register_Module("Trc/Vwr/GUI", &m_pK3Module);
    }

    if (reader)
    {
        // Each reference taken here is returned in the destructor. A missing reader marks the
        // viewer failed, but construction goes on.
        m_iReader = reader;
        m_iReader->Add_Ref();
    }
    else
    {
        m_bFailed = true;
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_iReader is NULL", static_cast<unsigned long long>(
                                                                       reinterpret_cast<uintptr_t>(this)));
    }
    if (stream)
    {
        m_iStream = stream;
        m_iStream->Add_Ref();
    }

    // setupUi comes before any use of the m_cUi widgets below.
    m_cUi.setupUi(this);
    setAttribute(Qt::WA_NativeWindow);
    m_pColumns = new CColumnsDlg(this, Qt::WindowFlags());
    // The parent arrives as a native window identifier. QWidget::find answers null unless it
    // belongs to a Qt widget of this process, and the icon is copied only in that case.
    if (QWidget* host = QWidget::find(reinterpret_cast<WId>(parent)))
    {
        setWindowIcon(host->windowIcon());
    }
    // A stored size from a larger screen, or the form's own, never leaves the window hanging off its screen.
    CScreenFit::Install(this);
    // The auto-scroll box is enabled later, in SLT_Shown, and only when there is a live stream.
    m_cUi.m_pCbx_AutoScroll->setEnabled(false);

    // The font and row height read here are what setFont and Size_Columns use next, so this call
    // must come first.
    Read_Properties(prop);
    m_cUi.m_pTraces->setFont(m_cFont);
    Size_Columns();
    Settings_Load();
    m_cUi.m_pTraces->horizontalHeader()->setSectionsMovable(true);

    m_cTabs.Set({m_cUi.m_pTab_View, m_cUi.m_pTab_Navigation, m_cUi.m_pTab_Highlight, m_cUi.m_pTab_Search,
                 m_cUi.m_pTab_Filtering, m_cUi.m_pTab_Export, m_cUi.m_pTab_Info},
                m_cUi.m_pStw_Controls);
    for (QPushButton* tab : m_cTabs.Tabs())
    {
        // Every tab button goes to one slot, which tells them apart by sender().
        connect(tab, &QPushButton::released, this, &CSorlen::SLT_Tab);
    }

    if (m_iStream)
    {
        CProperty* streamProp = nullptr;
        // Each Get_Prop or Get_SubItem hands back a reference, and each is released in the reverse
        // order it was taken.
        if (m_iStream->Get_Prop(streamProp) == Tz::eOk && streamProp)
        {
            if (CProperty* group = streamProp->Get_Parent())
            {
                CProperty* local = nullptr;
                if (group->Get_SubItem("Use local settings", local) && local)
                {
                    long long value = 0;
                    if (local->Get_Value(value))
                    {
                        m_cUi.m_pCbx_Save_Verbosity->setChecked(value != 0);
                    }
                    local->Release();
                }
                group->Release();
            }
            streamProp->Release();
        }
    }
    else
    {
        // Without a stream there is no property group whose local settings could be saved.
        m_cUi.m_pCbx_Save_Verbosity->setEnabled(false);
    }

    // The new style wraps the slider's current one. setStyle does not take ownership, so making
    // the slider its parent lets Qt delete it with the slider.
    auto* sliderStyle = new CSliderStyle(m_cUi.m_pTraces_Slider->style());
    sliderStyle->setParent(m_cUi.m_pTraces_Slider);
    m_cUi.m_pTraces_Slider->setStyle(sliderStyle);

    m_pPredicateDlg = new CPredicateDlg(this, Qt::Popup);
    Connect_Widgets();
    Connect_Export();

    // A failed viewer never queries the trace interfaces, so m_iTraces_Base stays null and the
    // destructor skips it.
    if (m_bFailed)
    {
        return;
    }
    void* traces = nullptr;
    if (m_iReader->Query_Interface(Tz::eTraceReader, traces) != Tz::eOk || !traces)
    {
        m_bFailed = true;
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_iReader->Get_Custom_Interface failed",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        return;
    }
    // The current reader starts as the base one, without a reference of its own.
    m_iTraces_Base = static_cast<Tz::ITraceReader*>(traces);
    m_iTraces_Current = m_iTraces_Base;
    void* own = nullptr;
    // This interface is optional: when it is absent, m_iTraces_Own stays null.
    if (m_iReader->Query_Interface(Tz::eTraceReaders, own) == Tz::eOk && own)
    {
        m_iTraces_Own = static_cast<Tz::ITraceReaders*>(own);
    }

    // Read_Stream_Info needs the reader and the five expressions, so it runs only after both
    // exist.
    Read_Stream_Info();
    Initialize_Actions();
    Update_Tooltips();
}

// Font, font size and row height from the viewer's property group; the defaults stay for what is missing.
void CSorlen::Read_Properties(CProperty* prop)
{
    // The default family and, through the members' initial values, the default size stand whenever
    // a property is missing or unreadable.
    QString family = QString::fromLatin1("Lucida Console");
    long long rowHeight = 0;
    if (prop)
    {
        // The reference is kept until the destructor, because Read_Stream_Info later reads "Show
        // Title" from this group.
        m_pProp = prop;
        m_pProp->Add_Ref();
        CProperty* child = nullptr;
        if (m_pProp->Get_SubItem("Font size", child) && child)
        {
            long long size = 0;
            if (child->Get_Value(size))
            {
                // The stored size is clamped to 0..1000. A size of 0 keeps the font's own point
                // size (see below).
                m_iFontSize = static_cast<int>(qBound(0LL, size, 1000LL));
            }
            child->Release();
        }
        child = nullptr;
        if (m_pProp->Get_SubItem("Font Name", child) && child)
        {
            std::string name;
            bool isNull = true;
            if (child->Get_Value_Copy(name, &isNull) && !isNull)
            {
                family = QString::fromUtf8(name.c_str());
            }
            child->Release();
        }
        child = nullptr;
        if (m_pProp->Get_SubItem("Row Height", child) && child)
        {
            long long value = 0;
            if (child->Get_Value(value))
            {
                // Clamped to 0..10000. Zero, whether stored or unreadable, means the height is
                // derived from the font size.
                rowHeight = qBound(0LL, value, 10000LL);
            }
            child->Release();
        }
    }
    if (rowHeight == 0)
    {
        // The derived height uses integer division: the default size 11 gives 11*23/11 = 23, and
        // size 8 gives 184/11 = 16.
        rowHeight = m_iFontSize * 23 / 11;
    }
    // Resizing divides by the row height: a hand-edited font size of 0 must not give 0.
    m_iRowHeight = static_cast<int>(qMax(1LL, rowHeight));

    m_cFont = QFont(family);
    if (m_iFontSize > 0)
    {
        m_cFont.setPointSize(m_iFontSize);
    }
    // The named fonts may not exist here: ask for a fixed-pitch face in their place.
    m_cFont.setStyleHint(QFont::TypeWriter);
    m_cFont.setFixedPitch(true);

    // Small fonts really give the rows counted only when the header lets sections be that small.
    QHeaderView* rows = m_cUi.m_pTraces->verticalHeader();
    rows->setMinimumSectionSize(m_iRowHeight);
    rows->setDefaultSectionSize(m_iRowHeight);
}

// The UTC offset, the window's title and the stream's start time, from the reader's description.
void CSorlen::Read_Stream_Info()
{
    Tz::stStreamInfo info;
    // Zeroed because the reader's result is not checked: whatever it does not fill reads as 0, and
    // its name arrays read as empty.
    memset(&info, 0, sizeof(info));
    m_iReader->Get_Info(&info);

    // The division truncates toward zero: 19800 s gives "5 hours", and -3600 gives "-1 hour".
    const int hours = info.iTimeZone / 3600;
    char offset[64];
    snprintf(offset, sizeof(offset), "%d hour%s", hours, (hours == 1 || hours == -1) ? "" : "s");
    m_cUi.m_pLbl_UTC_Offset->setText(QString::fromUtf8(offset));
    Update_Description();

    bool sample = false;
    if (m_pProp)
    {
        CProperty* showTitle = nullptr;
        if (m_pProp->Get_SubItem("Show Title", showTitle) && showTitle)
        {
            // The value starts at 1, so a property that cannot be read keeps the real title; only
            // a read value of exactly 0 selects the sample.
            long long value = 1;
            sample = showTitle->Get_Value(value) && value == 0;
            showTitle->Release();
        }
    }

    char title[1024];
    if (sample)
    {
        // Passing the sample through "%s" keeps snprintf from reading it as a format.
        snprintf(title, sizeof(title), "%s", SAMPLE_TITLE);
    }
    else
    {
        const struct tm process = Local_Time(Join(info.sProcessTime));
        const struct tm stream = Local_Time(Join(info.sStreamTime));
        // A title longer than the buffer is cut off by snprintf. Each "%.*s" reads its name no
        // further than its array, even without a terminator.
        snprintf(title, sizeof(title),
                 "\\\\%.*s\\%.*s (%d) %02d.%02d.%04d %02d:%02d:%02d\\%.*s %02d.%02d.%04d %02d:%02d:%02d",
                 Field_Length(info.pNode, sizeof(info.pNode)), info.pNode,
                 Field_Length(info.pProcessName, sizeof(info.pProcessName)), info.pProcessName,
                 static_cast<int>(info.dwProcessId), process.tm_mday, process.tm_mon + 1, process.tm_year + 1900,
                 process.tm_hour, process.tm_min, process.tm_sec,
                 Field_Length(info.pStreamName, sizeof(info.pStreamName)), info.pStreamName, stream.tm_mday,
                 stream.tm_mon + 1, stream.tm_year + 1900, stream.tm_hour, stream.tm_min, stream.tm_sec);
    }
    Log(EK3TRACE_LEVEL_INFO, "[0x%08llx] Open trace viewer {%s}",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), title);
    // A copy in a file of its own (an export) is named after the title: it would read as its original's.
    setWindowTitle(sample ? QString::fromUtf8(title)
                          : StoredStream::With_Copy_Name(QString::fromUtf8(title), StoredStream::Copy_Name(m_iReader)));

    // All five expressions get the stream's start time as their time offset.
    m_qwStreamTime = Join(info.sStreamTime);
    for (CPr_Trace* predicate : {m_pPr_Search, m_pPr_Navigation, m_pPr_Filter, m_pPr_Export, m_pPr_Highlight})
    {
        predicate->Set_Time_Offset(m_qwStreamTime);
    }
    Create_Color_Schemes(info);
}

void CSorlen::Connect_Widgets()
{
    QTableWidgetEx* table = m_cUi.m_pTraces;
    QSlider* slider = m_cUi.m_pTraces_Slider;
    connect(slider, &QSlider::sliderPressed, this, &CSorlen::SLT_Slider_Pressed);
    connect(slider, &QSlider::sliderReleased, this, &CSorlen::SLT_Slider_Release);
    connect(slider, &QSlider::sliderMoved, this, &CSorlen::SLT_Slider_Moved);
    connect(table, &QTableWidgetEx::SignalResize, this, &CSorlen::SLT_Traces_Resize);
    connect(table, &QTableWidgetEx::SignalScroll, this, &CSorlen::SLT_Traces_Scroll);
    connect(table, &QTableWidget::currentCellChanged, this, &CSorlen::SLT_Traces_Cell_Selected);
    connect(table, &QTableWidget::cellClicked, this, &CSorlen::SLT_Traces_Cell_Clicked);
    connect(m_cUi.m_pCbx_Time_Format, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CSorlen::SLT_Traces_Setup_Time);
    connect(m_cUi.m_pCbx_Highlight, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CSorlen::SLT_Traces_Setup_HighLight);

    // Expression fields: Return presses the field's action button.
    connect(m_cUi.m_pBtn_Filter, &QPushButton::released, this, &CSorlen::SLT_Traces_Filter);
    // QPushButton::click emits released, so Return in the field runs the same slot as pressing the
    // button.
    connect(m_cUi.m_pLed_Filtering_Predicate, &QLineEdit::returnPressed, m_cUi.m_pBtn_Filter, &QPushButton::click);
    connect(m_cUi.m_pBtn_Highlight, &QPushButton::released, this, &CSorlen::SLT_Hightlight_Apply);
    connect(m_cUi.m_pLed_Highlight_Predicate, &QLineEdit::returnPressed, m_cUi.m_pBtn_Highlight,
            &QPushButton::click);
    // In the search field, Return searches forward, through the Next button.
    connect(m_cUi.m_pLed_Search_Predicate, &QLineEdit::returnPressed, m_cUi.m_pBtn_Search_Next,
            &QPushButton::click);
    for (QLineEdit* field : {m_cUi.m_pLed_Search_Predicate, m_cUi.m_pLed_Filtering_Predicate,
                             m_cUi.m_pLed_Export_Predicate, m_cUi.m_pLed_Highlight_Predicate})
    {
        // All four expression fields share one text-changed slot.
        connect(field, &QLineEdit::textChanged, this, &CSorlen::SLT_Predicate_Text_Changed);
    }
    for (QPushButton* button : {m_cUi.m_pBtn_Search_History, m_cUi.m_pBtn_Filtering_History,
                                m_cUi.m_pBtn_Export_History, m_cUi.m_pBtn_Highlight_History})
    {
        connect(button, &QPushButton::released, this, &CSorlen::SLT_Predicates_History);
    }
    for (QPushButton* button : {m_cUi.m_pBtn_Search_Help, m_cUi.m_pBtn_Filtering_Help, m_cUi.m_pBtn_Export_Help,
                                m_cUi.m_pBtn_Highlight_Help})
    {
        connect(button, &QPushButton::released, this, &CSorlen::SLT_Predicates_Help);
    }
    connect(m_pPredicateDlg, &CPredicateDlg::OnClose, this, &CSorlen::SLT_Predicates_History_Close);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QWidget::customContextMenuRequested, this, &CSorlen::SLT_Traces_Menu);

    // Searches and navigation.
    connect(m_cUi.m_pBtn_Search_Prev, &QPushButton::released, this, &CSorlen::SLT_Traces_Find);
    connect(m_cUi.m_pBtn_Search_Next, &QPushButton::released, this, &CSorlen::SLT_Traces_Find);
    for (QPushButton* button : {m_cUi.m_pBtn_Warning_Prev, m_cUi.m_pBtn_Warning_Next, m_cUi.m_pBtn_Error_Prev,
                                m_cUi.m_pBtn_Error_Next, m_cUi.m_pBtn_Critical_Prev, m_cUi.m_pBtn_Critical_Next})
    {
        connect(button, &QPushButton::released, this, &CSorlen::SLT_Navigate);
    }
    connect(m_cUi.m_pLed_Goto_Index, &QLineEdit::returnPressed, this, &CSorlen::SLT_Traces_Goto);
    connect(m_cUi.m_pLed_Goto_Time, &QLineEdit::returnPressed, this, &CSorlen::SLT_Traces_Find_Time);
    connect(m_cUi.m_pBtn_BookMark, &QPushButton::released, this, &CSorlen::SLT_Traces_ToggleBookMark);
    connect(m_cUi.m_pBtn_BookMark_Next, &QPushButton::released, this, &CSorlen::SLT_Traces_NextBookMark);
    connect(m_cUi.m_pCbx_Sync_Participate, &QCheckBox::stateChanged, this, &CSorlen::SLT_Sync_Participate);
    connect(m_cUi.m_pBtn_Sync_Manual, &QPushButton::released, this, &CSorlen::SLT_Sync_Manual);

    // Window commands.
    for (QPushButton* button : {m_cUi.m_pBtn_WndLeft, m_cUi.m_pBtn_WndRight, m_cUi.m_pBtn_WndTop,
                                m_cUi.m_pBtn_WndBottom})
    {
        connect(button, &QPushButton::released, this, &CSorlen::SLT_WndAllign);
    }
    connect(m_cUi.m_pCbx_Description, &QCheckBox::stateChanged, this, &CSorlen::SLT_Traces_Description);
    connect(m_cUi.m_pCbx_OnTop, &QCheckBox::stateChanged, this, &CSorlen::SLT_Traces_OnTop);
    connect(m_cUi.m_pBtn_Folder, &QPushButton::released, this, &CSorlen::SLT_Open_Folder);

    // Settings: columns, shortcuts and the live stream's verbosity.
    for (int column = 0; column < HIDEABLE_COLUMNS; ++column)
    {
        connect(m_pColumns->Get_Box(column), &QCheckBox::stateChanged, this, &CSorlen::SLT_Traces_Toggle_Columns);
    }
    connect(m_cUi.m_pBtn_Columns, &QPushButton::released, this, &CSorlen::SLT_Columns);
    connect(m_cUi.m_pBtn_Shortcuts, &QPushButton::released, this, &CSorlen::SLT_Shortcuts);
    connect(m_cUi.m_pBtn_Verbosity, &QPushButton::released, this, &CSorlen::SLT_Set_Verbosity);
    connect(m_cUi.m_pCbx_Save_Verbosity, &QCheckBox::stateChanged, this, &CSorlen::SLT_Save_Verbosity);

    // Once moved, the search object lives on the search thread. SIG_Find_Start then reaches it as
    // a queued call, and its results come back to the GUI thread the same way.
    m_cFind.moveToThread(&m_cFindThread);
    connect(this, &CSorlen::SIG_Find_Start, &m_cFind, &CFind::SLT_Find);
    connect(&m_cFind, &CFind::SIG_Finded, this, &CSorlen::SLT_Find_Success);
    connect(&m_cFind, &CFind::SIG_NotFinded, this, &CSorlen::SLT_Find_Fail);
    connect(&m_cFind, &CFind::SIG_Progress, this, &CSorlen::SLT_Progress);
}

CSorlen::~CSorlen()
{
    // The children outlive this part of the object: none of their signals may reach it any more.
    for (QObject* child : findChildren<QObject*>())
    {
        child->disconnect(this);
    }
    // A running search is cancelled and its thread ended before any member that search may use is
    // torn down.
    if (m_bSearching)
    {
        m_cFind.Cancel();
        End_Search_Thread();
    }
    Close_Time_Search();
    // With the thread ended, any result still queued from the search object can no longer reach
    // this window.
    m_cFind.disconnect(this);
    Delete_Progress_Dialog();
    Stop_Export();
    delete m_pTimer;
    m_pTimer = nullptr;
    delete m_pPredicateDlg;
    m_pPredicateDlg = nullptr;
    delete m_pHelpDlg;
    m_pHelpDlg = nullptr;
    // The list is emptied before its actions are deleted, so while they go m_cActions holds none
    // of them.
    const QList<QAction*> actions = m_cActions;
    m_cActions.clear();
    qDeleteAll(actions);

    // The current reader is only another name for one of the readers below, so it is cleared
    // rather than released.
    m_iTraces_Current = nullptr;
    // Readers made from the base one go first, then the base, then the storage reader that gave
    // it.
    if (m_iTraces_Own)
    {
        m_iTraces_Own->Release();
        m_iTraces_Own = nullptr;
    }
    if (m_iTraces_Filtered)
    {
        m_iTraces_Filtered->Release();
        m_iTraces_Filtered = nullptr;
    }
    if (m_iTraces_Base)
    {
        m_iTraces_Base->Clr_Filter(1);
        m_iTraces_Base->Release();
        m_iTraces_Base = nullptr;
    }
    if (m_iReader)
    {
        m_iReader->Release();
        m_iReader = nullptr;
    }
    if (m_iStream)
    {
        m_iStream->Release();
        m_iStream = nullptr;
    }

    // m_iRefs starts at 1, and Release deletes once the count falls to 0 or below, so any other
    // value here is logged; destruction goes on regardless.
    const int32_t count = m_iRefs.load();
    if (count != 0)
    {
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] Reference counter is not 0, value %d",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), static_cast<int>(count));
    }
    // The trace object goes after the last message that could use it.
    if (m_pK3)
    {
        m_pK3->Release();
        m_pK3 = nullptr;
    }
    if (m_pProp)
    {
        m_pProp->Release();
        m_pProp = nullptr;
    }
    // The expressions are released in the reverse of their creation order.
    for (CPr_Trace* predicate : {m_pPr_Highlight, m_pPr_Export, m_pPr_Filter, m_pPr_Navigation, m_pPr_Search})
    {
        predicate->Release();
    }
}

void CSorlen::Log(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The variable arguments are handed on as a va_list and ended only after Sorlen_Log returns.
    Sorlen_Log(m_pK3, m_pK3Module, level, static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------------------------------
// Tz::IViewer

int32_t CSorlen::Show()
{
    // The first call shows the window and runs SLT_Shown once. Later calls leave an always-on-top
    // window as it is, and otherwise bring the window back and to the front.
    if (!m_bShown)
    {
        QWidget::show();
        SLT_Shown();
        m_bShown = true;
        return Tz::eOk;
    }
    if (m_cUi.m_pCbx_OnTop->isChecked())
    {
        return Tz::eOk;
    }
    // Only the minimized bit is cleared, so a maximized window stays maximized.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
    return Tz::eOk;
}

int32_t CSorlen::Close()
{
    // close runs closeEvent, which saves the settings and makes Closed report 1. The object itself
    // goes only through Release.
    QWidget::close();
    return Tz::eOk;
}

int32_t CSorlen::Set_Visible(unsigned int visible)
{
    setVisible(visible != 0);
    return Tz::eOk;
}

int32_t CSorlen::Closed()
{
    return m_bClosed ? 1 : 0;
}

int32_t CSorlen::Add_Ref()
{
    // fetch_add returns the old count, so adding 1 gives the new one: a count of 1 returns 2.
    return m_iRefs.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CSorlen::Release()
{
    // acq_rel makes the work done before every other Release visible to the thread that deletes.
    const int32_t count = m_iRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count <= 0)
    {
        // The host's tick also runs inside the nested loop of a dialog this window opened: the window then goes
        // once that loop has returned.
        if (Is_In_Modal_Loop())
        {
            hide();
            // The window is hidden at once and deleted only once no loop of its own is running.
            Delete_When_Idle();
        }
        else
        {
            delete this;
        }
    }
    // The count is a local copy, so returning it is fine even after the object has been deleted.
    return count;
}

bool CSorlen::Is_In_Modal_Loop() const
{
    // No event loop runs (the program's has ended): nothing of the window can be waiting below one.
    if (QThread::currentThread()->loopLevel() < 1)
    {
        return false;
    }
    // Both the modal dialog and the popup are walked up through their parents; the predicate
    // dialog is one of this window's popups. A null entry skips the inner loop.
    for (QWidget* loop : {QApplication::activeModalWidget(), QApplication::activePopupWidget()})
    {
        for (QObject* owner = loop; owner; owner = owner->parent())
        {
            if (owner == this)
            {
                return true;
            }
        }
    }
    return false;
}

void CSorlen::Delete_When_Idle()
{
    // The check repeats every 50 ms. With this window as the timer's context, a pending check is
    // dropped if the window is destroyed meanwhile.
    QTimer::singleShot(50, this, [this]() {
        if (Is_In_Modal_Loop())
        {
            Delete_When_Idle();
        }
        else
        {
            // deleteLater defers the deletion to the event loop, after this lambda has returned.
            deleteLater();
        }
    });
}

void CSorlen::closeEvent(QCloseEvent* event)
{
    // Settings are saved on every close, before the close is accepted.
    Settings_Save();
    m_bClosed = true;
    event->accept();
}

void CSorlen::SLT_Shown()
{
    show();
    // The stored placement is applied first and then fitted, so a placement saved on a larger
    // screen is pulled back onto this one.
    Restore_Window();
    CScreenFit::Fit(this);
    // The window's resize handling is run once with no event, to lay out the rows for the size
    // just restored.
    resizeEvent(nullptr);
    m_cUi.m_pLbl_Errors->hide();

    m_cUi.m_pBtn_Verbosity->setEnabled(false);
    if (m_iStream)
    {
        uint32_t active = 0;
        // The result is not checked: on failure active stays 0 and the button stays disabled.
        m_iStream->Is_Active(&active);
        if (active)
        {
            m_cUi.m_pBtn_Verbosity->setEnabled(true);
        }
        m_cUi.m_pCbx_AutoScroll->setEnabled(true);
        Timer_Start();
    }

    // Column -1 and index UINT64_MAX together mean that no record is under the cursor.
    m_cUi.m_pTraces->setCurrentCell(-1, -1);
    m_iCursorColumn = -1;
    m_qwCursorIndex = UINT64_MAX;

    // If this changes the box's index, the connected SLT_Traces_Setup_Time runs as well.
    m_cUi.m_pCbx_Time_Format->setCurrentIndex(m_iTimeFormat);
    Update_Counters();
    Update_Color_Schemes_List();
    Update_Traces(1);
    Update_Status();
    Update_Size();
    Update_Duration();
}

// ---------------------------------------------------------------------------------------------------------------
// Tabs: at most one checked, and the control pages visible exactly while one is.

void CSorlen::SLT_Tab()
{
    // sender() is one of the tab buttons connected in the constructor; qobject_cast answers null
    // for any other object.
    m_cTabs.Select(qobject_cast<QPushButton*>(sender()));
}


// The trace viewer window: one stored or live trace stream shown in a paged table that holds only the rows that fit,
// re-read from the stream's reader whenever the window over the records moves. It is the Tz::IViewer the host
// holds; every call comes on the GUI thread.
#pragma once

#include <QAction>
#include <QBrush>
#include <QByteArray>
#include <QFont>
#include <QPointer>
#include <QList>
#include <QProgressDialog>
#include <QRect>
#include <QUrl>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Export.h"
#include "ExternalIde.h"
#include "Find.h"
#include "Interfaces/TzPlugin.h"
#include "Predicate_Trace.h"
#include "Shared/WString.h"
#include "ViewerWindow.h"
#include "ui_Sorlen_Main.h"

class CColorsDlg;
class CColumnsDlg;
class IK3_Trace;

class CHelpDlg;
class CPredicateDlg;
class QLineEdit;
class QMenu;
class QPushButton;
class QLabel;
class QTimer;

class CSorlen : public QWidget, public Tz::IViewer
{
    Q_OBJECT

public:
    enum eProgress
    {
        eProgressFind = 0,      // search or navigation
        eProgressExport = 1,
    };

    enum eTimeFormat
    {
        eTimeFull = 0,
        eTimeMedium = 1,
        eTimeShort = 2,
        eTimeOffset = 3,
        eTimeDiff = 4,
    };

    // The keyboard actions' identifiers, as the configuration stores them.
    enum eActions
    {
        eNextColorScheme = 0,
        eNextTimeFormat,
        eDescription,
        eColumnIndex,           // then one per hideable column, in column order
        eColumnID,
        eColumnLevel,
        eColumnModule,
        eColumnProc,
        eColumnThread,
        eColumnFile,
        eColumnLine,
        eColumnFunction,
        eWarningPrev,
        eWarningNext,
        eErrorPrev,
        eErrorNext,
        eCriticalPrev,
        eCriticalNext,
        eFind,
        eFindPrev,
        eFindNext,
        eNavigationPanel,
        ePredicatesHistory,
        ePredicatesCompleter,
        eAutoScroll,
        eToggleBookmark,
        eNextBookmark,
        eOpenInIde,
        eFilter,
        eSyncManual,
        eWndLeft,
        eWndRight,
        eWndTop,
        eWndBottom,
        eActionsCount
    };

    // Table columns: the first nine can be hidden; time and text are always shown.
    static constexpr int COLUMNS = 11;
    static constexpr int HIDEABLE_COLUMNS = 9;
    static constexpr int COLUMN_TIME = 9;
    // Sessions kept per viewer element: a new stream beyond that makes the oldest one go.
    static constexpr int SESSIONS_MAX = 256;

    static constexpr uint32_t TEXT_CAPACITY = 16384;
    static constexpr int TIMER_PERIOD_MS = 250;
    static constexpr int NARROW_WIDTH = 619;    // at most this wide: tab buttons and control pages hidden

    // A copy of the record under the cursor, so that highlighting does not depend on the reader's buffers.
    struct stCursorItem
    {
        uint32_t dwLevel = 0;
        uint16_t wID = 0;
        uint32_t dwSequence = 0;
        uint8_t  bCPU = 0;
        uint32_t dwModuleID = 0;
        uint32_t dwThreadID = 0;
        uint64_t qwTime = 0;
        uint16_t wLine = 0;
        CWString sFilePath;
        CWString sFileName;
        CWString sFunction;
        CWString sText;

        void Clear();
        void Copy(const Tz::stTrace& record);
    };

    CSorlen(void* parent, Tz::IBNode* node, Tz::IStorageReader* reader, Tz::IStreamEx* stream, CProperty* prop,
            Tz::IViewersEnumerator* viewers);

    // Tz::IViewer
    int32_t Show() override;
    int32_t Close() override;
    int32_t Set_Position(Tz::IViewer* sender, unsigned int year, unsigned int month, unsigned int day,
                         unsigned int hour, unsigned int minute, unsigned int second, unsigned int millisecond,
                         unsigned int microsecond, unsigned int hundred_ns) override;
    int32_t Set_Visible(unsigned int visible) override;
    int32_t Closed() override;
    int32_t Add_Ref() override;
    int32_t Release() override;

    int Is_Failed() const { return m_bFailed ? 1 : 0; }

    // The table and its status.
    void Update_Traces(unsigned force);
    void Get_Time(uint64_t time, char* text, unsigned size) const;
    int  IsHighLighted(const Tz::stTrace& record) const;
    void Update_Cursor(int row, int column);
    void Update_Cell_Description(const Tz::stTrace* record);
    void Update_Counters();
    void Update_Status();
    // The file size and the stream's description on the Info page.
    void Update_Size();
    void Update_Description();
    void Update_Duration();
    void Timer_Start();
    void Create_Progress_Dialog(const QString& title, eProgress kind);
    void Delete_Progress_Dialog();

    // What the window shows, for those who drive it from outside (tests, synchronisation).
    uint64_t Get_Window_Start() const { return m_qwWindowStart; }
    uint64_t Get_Cursor_Index() const { return m_qwCursorIndex; }
    int      Get_Row_Height() const { return m_iRowHeight; }
    int      Get_Time_Format() const { return m_iTimeFormat; }
    const QFont& Get_Table_Font() const { return m_cFont; }
    QProgressDialog* Get_Progress_Dialog() const { return m_pProgress; }

    // Colour schemes: the viewer's scheme box lists the schemes and, last, the entry that opens their window.
    CColorsDlg* Get_Colors() const { return m_pColors; }
    void Update_Color_Schemes_List();

    // Filtering and expression history.
    void Filter(unsigned int remember);
    void Update_Predicates_History(const char* text);
    Tz::ITraceReader* Get_Current_Reader() const { return m_iTraces_Current; }
    int  Is_Filter_On() const { return m_pPr_Filter->Is_Active() ? 1 : 0; }
    CPredicateDlg* Get_Predicate_Dlg() const { return m_pPredicateDlg; }
    CHelpDlg* Get_Help_Dlg() const { return m_pHelpDlg; }
    // The completer's menu (the caller owns it) and the insertion of a chosen entry at the field's cursor.
    QMenu* Build_Completer_Menu();
    static void Completer_Insert(QLineEdit* field, const QString& entry);
    // The context menu of a table position, built as the right button shows it (the caller owns it).
    QMenu* Build_Traces_Menu();
    // Filter expressions the context menu offers for a record; empty when the record's text cannot be written.
    static QString Menu_Filter_Text(int entry, const stCursorItem& record);

    // Window commands: the address handed to the desktop for the folder of a stream's path.
    static QUrl Folder_Url(const QString& path);

    // Settings kept in the viewer's configuration element: one session per stream and the keyboard shortcuts.
    Tz::IBNode* Get_Session_Node();
    void Settings_Load();
    void Settings_Save();
    CColumnsDlg* Get_Columns() const { return m_pColumns; }
    // The window placement loaded from the session, applied at the first showing.
    QRect Get_Stored_Rect() const { return QRect(m_iWndX, m_iWndY, m_iWndW, m_iWndH); }
    bool  Get_Stored_Maximized() const { return m_bWndMaximized; }
    const QByteArray& Get_Stored_Geometry() const { return m_cWndGeometry; }

    // Keyboard actions: each found by its identifier (created when missing), with the key shown in tool tips.
    QAction* Get_Action(eActions id);
    const QList<QAction*>& Get_Actions() const { return m_cActions; }
    bool Get_Shortcuts_Changed() const { return m_bShortcutsChanged; }
    void Initialize_Actions();
    static void Set_ToolTip(QWidget* widget, QAction* action);
    void Update_Tooltips();

    // Search, navigation, bookmarks and synchronisation.
    int  Find(const char* expression);
    void Set_Cursor_Position(unsigned int sequence, int column);
    const QList<quint64>& Get_Bookmarks() const { return m_cBookmarks; }
    CFindTime* Get_Find_Time() const { return m_pFindTime; }
    bool Is_Searching() const { return m_bSearching; }

signals:
    void SIG_Find_Start();
    void SIG_Quick_Time_Find_Start();
    void SIG_Export_Csv_Start();
    void SIG_Export_K3_Start();

public slots:
    void SLT_Shown();
    void SLT_Timer();
    void SLT_Slider_Pressed();
    void SLT_Slider_Release();
    void SLT_Slider_Moved(int position);
    void SLT_Traces_Scroll(int delta, bool keyboard);
    void SLT_Traces_Resize(QResizeEvent* event);
    void SLT_Traces_Cell_Selected(int row, int column, int previousRow, int previousColumn);
    void SLT_Traces_Cell_Clicked(int row, int column);
    void SLT_Traces_Setup_Time();
    void SLT_Traces_Setup_HighLight();
    void SLT_Progress(quint8 value);
    void SLT_Find_Cancel();
    void SLT_Export_Cancel();
    void SLT_Export();
    void SLT_Export_Close(bool failed, quint8 code);
    void SLT_Traces_View();
    void SLT_Tab();
    void SLT_Traces_Colors(int index);
    void SLT_Color_Close(int result);

    void SLT_Traces_Filter();
    void SLT_Hightlight_Apply();
    void SLT_Predicate_Text_Changed(const QString& text);
    void SLT_Predicates_History();
    void SLT_Predicates_History_Close(QObject* receiver, QString& text);
    void SLT_SC_Show_Predicates_History();
    void SLT_SC_Compleater();
    void SLT_Predicates_Help();
    void SLT_Traces_Menu(const QPoint& position);

    void SLT_Traces_Find();
    void SLT_Navigate();
    void SLT_Traces_Find_Time();
    void SLT_Find_Success(quint64 index);
    void SLT_Find_Time_Success(quint64 index);
    void SLT_Find_Fail(bool cancelled);
    void SLT_Traces_Goto();
    void SLT_Traces_ToggleBookMark();
    void SLT_Traces_NextBookMark();
    void SLT_Sync_Participate();
    void SLT_Sync_Manual();

    void SLT_Shortcuts();
    void SLT_Columns();
    void SLT_Traces_Toggle_Columns();
    void SLT_Set_Verbosity();
    void SLT_Save_Verbosity();
    void SLT_WndAllign();
    void SLT_Traces_Description();
    void SLT_Traces_OnTop();
    void SLT_Open_Folder();
    void SLT_SC_Find();
    void SLT_SC_Filter();
    void SLT_SC_Navigation_Panel();
    void SLT_SC_Next_Color_Scheme();
    void SLT_SC_Next_Time_Format();

protected:
    ~CSorlen() override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Whether a dialog or menu of this window runs its own event loop now: code of the window is then on the stack
    // below that loop, and the window must outlive it.
    bool Is_In_Modal_Loop() const;
    void Delete_When_Idle();
    void Load_Defaults();
    void Load_Window(Tz::IBNode* window);
    void Load_Headers(Tz::IBNode* headers);
    void Save_Window(Tz::IBNode* session);
    void Save_Headers(Tz::IBNode* session);
    void Set_Column_Shown(int column, bool shown);
    void Size_Columns();
    void Restore_Window();
    void Read_Properties(CProperty* prop);
    void Read_Stream_Info();
    void Create_Color_Schemes(const Tz::stStreamInfo& info);
    void Connect_Widgets();
    void Connect_Export();
    void Stop_Export();
    void Open_Tab(QPushButton* tab, QLineEdit* field);
    void Clear_Row(int row, bool failed);
    void Fill_Row(int row, const Tz::stTrace& record, uint64_t diffBase);
    void Set_Cell(int row, int column, const QString& text, const QBrush& background, const QBrush& foreground);
    void Get_Duration(uint64_t ticks, bool negative, char* text, unsigned size) const;
    uint64_t Get_Count() const;
    int  Slider_Value(uint64_t windowStart) const;
    void Set_Status(const QString& text, int key, const char* style);
    Tz::stTrace Empty_Record(bool withText);
    void Set_Current_Reader(Tz::ITraceReader* reader);
    QLineEdit* Focused_Predicate_Field() const;
    void Show_Index(uint64_t index, int column);
    void Start_Search(const QString& title, CPr_Trace* expression, unsigned forward, uint64_t start);
    void End_Search_Thread();
    void Close_Time_Search();
    int  Compile_Search(CPr_Trace* expression, const QString& text);
    // Sets the expression's text; a refused one is reported in a message box naming the fault, and gives false.
    bool Set_Predicate_Or_Report(CPr_Trace* expression, const QByteArray& text);

    Ui_Sorlen_Main          m_cUi;
    std::atomic<int32_t>    m_iRefs{1};
    void*                   m_pParentWindow = nullptr;
    Tz::IViewersEnumerator* m_pViewers = nullptr;     // lent for the viewer's life
    Tz::IBNode*             m_pNode = nullptr;        // lent
    Tz::IStorageReader*     m_iReader = nullptr;
    Tz::IStreamEx*          m_iStream = nullptr;
    Tz::ITraceReader*       m_iTraces_Base = nullptr;
    Tz::ITraceReader*       m_iTraces_Current = nullptr;
    Tz::ITraceReader*       m_iTraces_Filtered = nullptr;
    // Opens readers of their own for the search's and the export's helper threads; null when the storage has none.
    Tz::ITraceReaders*      m_iTraces_Own = nullptr;
    CProperty*              m_pProp = nullptr;
    uint64_t                m_qwStreamTime = 0;
    bool                    m_bFailed = false;
    bool                    m_bClosed = false;
    bool                    m_bShown = false;
    IK3_Trace*              m_pK3 = nullptr;
    void*                   m_pK3Module = nullptr;

    // The table.
    QFont                   m_cFont;
    int                     m_iFontSize = 11;
    int                     m_iRowHeight = 0;
    std::vector<char>       m_cText;                  // the GUI thread's message buffer
    uint64_t                m_qwWindowStart = 0;
    uint64_t                m_qwLastStart = 0;
    uint64_t                m_qwLastRows = 0;
    int                     m_iCursorColumn = -1;
    uint64_t                m_qwCursorIndex = UINT64_MAX;
    stCursorItem            m_sCursor;
    int                     m_iHighlightKind = 0;
    int                     m_iTimeFormat = eTimeMedium;
    QList<quint64>          m_cBookmarks;             // sequence numbers, ascending, shown in italics
    int                     m_iNextBookmark = -1;
    QBrush                  m_cBrushText;
    QBrush                  m_cBrushBack;
    QBrush                  m_cBrushFailed;
    QBrush                  m_cBrushEmpty;

    // Live following and status.
    QTimer*                 m_pTimer = nullptr;
    QLabel*                 m_pLblDescription = nullptr;    // the Info page's description, made on first use
    uint32_t                m_dwTicks = 0;
    bool                    m_bSliderPressed = false;
    bool                    m_bSliderMoved = false;
    int                     m_iStatusKey = -1;
    QPointer<QProgressDialog> m_pProgress;

    // Tabs and match expressions.
    CViewerTabs             m_cTabs;
    CPr_Trace*              m_pPr_Search = nullptr;
    CPr_Trace*              m_pPr_Navigation = nullptr;
    CPr_Trace*              m_pPr_Filter = nullptr;
    CPr_Trace*              m_pPr_Export = nullptr;
    CPr_Trace*              m_pPr_Highlight = nullptr;
    CPredicateDlg*          m_pPredicateDlg = nullptr;
    CHelpDlg*               m_pHelpDlg = nullptr;

    // Searches.
    CFind                   m_cFind;
    QThread                 m_cFindThread;
    bool                    m_bSearching = false;
    CFindTime*              m_pFindTime = nullptr;
    QThread*                m_pFindTimeThread = nullptr;
    bool                    m_bFirstSequenceKnown = false;   // of record 0 of the current reader
    uint32_t                m_dwFirstSequence = 0;

    // Export: the worker lives on its own thread, started for each export.
    QThread                 m_cExport_Thread;
    CExport                 m_cExport;

    // Settings: the session's window placement, the column chooser and the keyboard actions.
    int                     m_iWndX = 0;
    int                     m_iWndY = 0;
    int                     m_iWndW = 0;
    int                     m_iWndH = 0;
    bool                    m_bWndMaximized = false;
    QByteArray              m_cWndGeometry;
    CColumnsDlg*            m_pColumns = nullptr;     // a child: Qt deletes it with the viewer
    QList<QAction*>         m_cActions;
    bool                    m_bShortcutsChanged = false;

    // Colour schemes: a child window (Qt deletes it with the viewer), the scheme store and the compiled colours.
    CColorsDlg*             m_pColors = nullptr;
};

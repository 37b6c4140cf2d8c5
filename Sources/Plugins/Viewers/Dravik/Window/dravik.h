// The telemetry viewer window: one top-level window per opened telemetry stream. It binds the stream's readers and
// the K3 logging channels, owns the sample processor, and carries the viewer's life as the host sees it: creation
// that may fail, the first and later shows, closing (which stops the workers and saves the settings), reference
// counting, and a teardown that never runs under a nested event loop of its own.
#pragma once

#include "IScriptsIdeOwner.h"
#include "IScriptsManager.h"
#include "ITimeFormatter.h"
#include "CSV_Export.h"
#include "Predicate.h"
#include "Processor.h"
#include "Scales.h"
#include "ScriptIdeList.h"
#include "ScriptShell.h"
#include "VSearch.h"
#include "ViewerWindow.h"
#include "qcountersmodel.h"
#include "ui_dravik.h"

#include "Interfaces/TzPlugin.h"
#include "K3.h"
#include "Shared/Lists.h"

#include <QByteArray>
#include <QItemSelectionModel>
#include <QList>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

// A log line of the window under its module; skipped without a trace channel.
#define DRAVIK_TRACE(function, level, ...)                                                                         \
    do                                                                                                             \
    {                                                                                                              \
        if (m_pTrace)                                                                                              \
        {                                                                                                          \
            m_pTrace->Trace(0, (level), m_pModule, static_cast<uint16_t>(__LINE__),                                \
                            "Sources/Plugins/Viewers/Dravik/dravik", (function), __VA_ARGS__);                     \
        }                                                                                                          \
    } while (0)

class CHelpDlg;
class CPredicateDlg;
class CProperty;
class CScriptLibraryDlg;

class CDravik : public QWidget, public Tz::IViewer, public ITimeFormatter, public IScriptsIdeOwner,
                public IScriptsManager
{
    Q_OBJECT

public:
    CDravik(void* parent, Tz::IBNode* node, Tz::IStorageReader* reader, Tz::IStreamEx* stream, CProperty* properties,
            Tz::IViewersEnumerator* viewers);
    ~CDravik() override;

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

    // ITimeFormatter: the local date and time of a time relative to the stream start. Safe on any thread.
    bool Format_Time(uint64_t time, char* buffer, size_t size) override;

    // IScriptsIdeOwner: the open script editors, one modeless editor per file; modal runs sit inside the guard.
    int AddScriptIde(const QString& file) override;
    int ShowModalScriptIde(const QString& file) override;
    int DelScriptIde(const QString& file) override;
    int CloseAllScriptIde() override;

    // IScriptsManager: the shells listed for the analysis report, each once, never null. The first one listed
    // brings up the report page and its timer, the last one leaving takes them away.
    int AddScript(CScriptShell* shell) override;
    int DelScript(CScriptShell* shell) override;
    // Gives every listed shell the analysis window, in list order.
    void Set_Lua_Window(uint64_t firstIndex, uint64_t start, uint64_t end);

    CScriptShells&     Get_Shells() { return m_cShells; }
    CScriptIdeList&    Get_Editors() { return m_cEditors; }
    QTimer*            Get_Report_Timer() const { return m_pTimerReport; }
    CHelpDlg*          Get_Help() const { return m_pHelp; }
    CScriptLibraryDlg* Get_Library() const { return m_pLibrary; }
    bool               Is_Exporting() const { return m_cExportThread.isRunning(); }

    uint32_t Is_Failed() const { return m_uFailed; }
    // 1 when one screen holds both the top-left corner and the centre of the rectangle.
    static int IsOnDisplay(int x, int y, int w, int h);

    // Marks a nested event loop of the window (a dialog, a message box, an event pump) for as long as it lives. A
    // last Release meanwhile only closes and hides the window; it is deleted when the outermost loop is left.
    class CNestedLoop
    {
    public:
        explicit CNestedLoop(CDravik* window)
            : m_pWindow(window)
        {
            m_pWindow->m_uNestedLoops++;
        }
        ~CNestedLoop() { Leave(); }
        CNestedLoop(const CNestedLoop&) = delete;
        CNestedLoop& operator=(const CNestedLoop&) = delete;

        // Ends the mark; false when the window was released meanwhile and is now deleted.
        bool Leave()
        {
            CDravik* window = m_pWindow;
            if (!window)
            {
                return m_bAlive;
            }
            m_pWindow = nullptr;
            if (--window->m_uNestedLoops == 0 && window->m_bDeletePending)
            {
                m_bAlive = false;
                delete window;
            }
            return m_bAlive;
        }

    private:
        CDravik* m_pWindow;
        bool     m_bAlive = true;
    };

    // Runs loop() as a nested event loop of the window; false when the window is gone afterwards, and then the
    // caller must not touch it any more.
    template <class Loop>
    bool Run_Nested_Loop(Loop&& loop)
    {
        CNestedLoop mark(this);
        std::forward<Loop>(loop)();
        return mark.Leave();
    }

    // The guard as the script tools take it: false when the window is gone after the loop.
    tNestedLoopRunner Nested_Loop_Runner()
    {
        return [this](const std::function<void()>& loop) { return Run_Nested_Loop(loop); };
    }

    enum eProgress
    {
        eProgressSearch = 0,
        eProgressExport = 1,
    };

    // Time presentation and navigation.
    static void     Get_Duration(uint64_t ticks, char* buffer, size_t size);
    // The time of a typed local time relative to a stream start; all ones when the text or the time is wrong.
    static uint64_t Text_To_Time(const char* text, uint64_t streamStart);
    static uint64_t Parts_To_Time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, unsigned millisecond, unsigned microsecond, unsigned digit,
                                  uint64_t streamStart);
    static uint64_t Slider_To_Time(int position, uint64_t span, uint64_t duration, int maximum);
    static int      Time_To_Slider(uint64_t start, uint64_t span, uint64_t duration, int maximum);
    // "%d hour%s" for whole hours, hours and minutes otherwise.
    static QString  UTC_Offset_Text(int32_t seconds);
    static QString  Size_Text(uint64_t bytes);

    uint64_t Text_To_TelemetryTime(const char* text) { return Text_To_Time(text, m_qwStreamStart); }
    uint64_t UserTime_To_TelemetryTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                       unsigned second, unsigned millisecond, unsigned microsecond, unsigned digit);
    uint64_t Convert_Slider_to_Telemetry_Time(int position);
    int      Convert_Telemetry_to_Slider_Position(uint64_t start);
    void     GoTo_Time(uint64_t time, ePosSource source);
    void     Update_Time(uint64_t start);
    void     Update_Window_Position();
    void     Timer_RealTime_Start();
    void     Update_Status();
    void     Update_Counters();
    void     Update_Scale();
    // The file size and the stream's description on the Info page.
    void     Update_Size();
    void     Update_Description();
    void     Reset_Inspect_Controls();
    void     Create_Progress_Dialog(const QString& title, eProgress kind);
    void     Delete_Progress_Dialog();
    uint16_t Get_Selected_ID();

    uint64_t        Get_Window_Start() const { return m_qwWindowStart; }
    uint32_t        Get_Scale_Index() const { return m_uScale; }
    uint8_t         Get_Max_FPS() const { return m_bMaxFPS; }
    Ui_Dravik&      Form() { return m_cUi; }
    CCountersModel* Get_Model() { return m_pModel; }
    QProgressDialog* Get_Progress_Dialog() { return m_pProgress; }

    // Keyboard commands: an action's datum is its id; ids 15, 16, 19, 21 and 22 have no action.
    enum eActions
    {
        eNavigationPanel = 0,
        ePageLeft = 1,
        ePageRight = 2,
        eFind = 3,
        eFindPrev = 4,
        eFindNext = 5,
        ePredicatesHistory = 6,
        ePredicatesCompleter = 7,
        eGoToTime = 8,
        eOpenFolder = 9,
        eAutoScroll = 10,
        eEnableAll = 11,
        eDisableAll = 12,
        eShowAll = 13,
        eHideAll = 14,
        eExpandAll = 17,
        eCollapseAll = 18,
        eScriptsLibrary = 20,
        eSyncManual = 23,
        eWndLeft = 24,
        eWndRight = 25,
        eWndTop = 26,
        eWndBottom = 27,
    };

    // Settings and sessions in the plug-in's element.
    Tz::IBNode* Get_Session_Node(unsigned create);
    // A limit as stored: the shortest C-locale text that reads back the same double.
    static QByteArray Limit_Text(double value);
    // Reads a stored limit in any locale; false (value untouched) for text that is no number.
    static bool       Read_Limit(const char* text, double& value);

    // Actions, shortcuts, tabs and tool tips.
    QAction*               Get_Action(eActions id);
    void                   Initialize_Actions();
    static void            Set_ToolTip(QWidget* widget, QAction* action);
    void                   Update_Tooltips();
    void                   Select_Tab(QPushButton* button) { m_cTabs.Select(button); }
    const QList<QAction*>& Get_Actions() const { return m_cActions; }
    uint32_t               Get_Shortcuts_Changed() const { return m_uShortcutsChanged; }
    // The placement a session's Window gave for the first show.
    QRect   Get_Saved_Rect() const { return QRect(m_iSavedX, m_iSavedY, m_iSavedW, m_iSavedH); }
    int32_t Get_Saved_Maximized() const { return m_iMaximized; }
    using tShortcutEditor = std::function<bool(QList<QAction*>&, QWidget*)>;
    // Test seam: the shortcut editor run by SLT_Shortcuts (the library's editor by default).
    void Set_Shortcut_Editor(tShortcutEditor editor) { m_fnShortcutEditor = std::move(editor); }
    // Test seam: the file the report goes to, or an empty text when the user cancels (a file dialog by default).
    void Set_Report_Path_Chooser(std::function<QString()> chooser) { m_fnReportPath = std::move(chooser); }

    uint32_t Get_Nested_Loops() const { return m_uNestedLoops; }
    uint64_t Get_Stream_Start() const { return m_qwStreamStart; }
    CProcessor* Get_Processor() { return &m_cProcessor; }

    // Predicate search: the window's predicate, the last hit and whether a started search awaits its end.
    CPredicate* Get_Predicate() { return &m_cPredicate; }
    uint64_t    Get_Hit_Index() const { return m_qwHitIndex; }
    uint64_t    Get_Hit_Time() const { return m_qwHitTime; }
    // The window start at which the last hit is marked; all ones when none.
    uint64_t    Get_Hit_Window() const { return m_qwHitWindow; }
    CFind*      Get_Search_Worker() { return &m_cFind; }
    CPredicateDlg* Get_Predicates_Popup() { return m_pPredicates; }
    bool        Is_Searching() const { return m_bSearching; }
    // The text the completer menu inserts for one of its entries (a doubled ampersand shows one in a menu).
    static QString Completion_Text(const QString& entry);

signals:
    void SIG_Export_Start();
    void SIG_Find_Start();

public slots:
    void SLT_Timer_RealTime();
    void SLT_Timer_FPS();
    void SLT_Timer_Counters();
    void SLT_Tab();
    void SLT_Counters_DbClick(const QModelIndex& index);
    void SLT_Counter_Selected(const QModelIndex& current, const QModelIndex& previous);
    void SLT_Counters_Menu(const QPoint& point);
    void SLT_Progress(quint8 percent);
    void SLT_Processor_Progress(double percent);
    void SLT_Export();
    void SLT_Export_Cancel();
    void SLT_Export_Close(bool failed, quint8 code);
    void SLT_Report_Export();
    void SLT_Max_FPS(const QString& text);
    void SLT_Section_Info(int index);
    void SLT_OnTop();
    void SLT_WndAllign();
    void SLT_Grid();
    void SLT_Scale(int index);
    void SLT_Scale(int step, double points);
    void SLT_ScaleUp();
    void SLT_ScaleDown();
    void SLT_PageLeft();
    void SLT_PageRight();
    void SLT_Inspect();
    void SLT_Timer_Inspect();
    void SLT_Lua_Help();
    void SLT_Lua_Library();
    void SLT_Lua_Window(bool on);
    void SLT_Lua_Full(bool on);
    void SLT_Lua_Stop_Controls();
    void SLT_Timer_Report();
    void SLT_Enable_All();
    void SLT_Disable_All();
    void SLT_Show_All();
    void SLT_Hide_All();
    void SLT_Expand_All();
    void SLT_Collapse_All();
    void SLT_Save_Enable();
    void SLT_Scroll_Release();
    void SLT_Scroll_Pressed();
    void SLT_Scroll_Moved(int position);
    void SLT_Scroll_Action(int action);
    void SLT_Position_Update(qulonglong position, qulonglong index, int source);
    void SLT_Graph_Resize();
    void SLT_Graph_Shift(int* pixels, bool release);
    void SLT_Graph_Click(int section);
    void SLT_GoTo_Time();
    void SLT_SC_Find();
    void SLT_Find();
    void SLT_Find_Success(quint64 index, quint64 time);
    void SLT_Find_Fail(bool cancelled);
    void SLT_Find_Cancel();
    void SLT_AutoScroll(bool on);
    void SLT_Open_Folder();
    void SLT_Sync_Participate();
    void SLT_Sync_Manual();
    void SLT_Shortcuts();
    void SLT_SC_Show_Predicates_History();
    void SLT_SC_Compleater();
    void SLT_Predicates_History();
    void SLT_Predicates_History_Close(QObject* receiver, QString& text);
    void SLT_Predicates_Help();
    void SLT_Predicate_Text_Changed(const QString& text);
    void SLT_SC_Navigation_Panel();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Close_Steps();
    void First_Show();
    void Save_Settings();
    void Load_Settings();
    void Load_Window(Tz::IBNode* window);
    void Load_Columns(Tz::IBNode* columns);
    void Load_Counters(Tz::IBNode* counters);
    void Save_Shortcuts();
    void Save_Window(Tz::IBNode* session);
    void Save_Columns(Tz::IBNode* session);
    void Save_Counters(Tz::IBNode* session);
    // False when the window went during the dialog; an empty path when the user cancelled.
    bool Ask_Report_Path(QString& path);
    bool Is_On_Top() const { return m_cUi.m_pCbx_OnTop->isChecked(); }
    void Make_Title(const Tz::stStreamInfo& info);
    void Assemble(const Tz::stStreamInfo& info);
    void Read_Properties();
    void Connect_All();
    void Stop_Timers();
    void Change_Scale(int target, double points);
    void Set_Slider(int position);
    void Uncheck_Auto();
    bool Is_Stream_Active();
    uint64_t Ticks_Per_Point() const { return g_pScales[m_uScale].ticks; }
    uint64_t Span();
    uint64_t Duration();
    QTimer*  Make_Timer(int period, void (CDravik::*slot)());
    // Analysis report and CSV export.
    void     Report_Page_Show();
    void     Report_Page_Hide();
    bool     Export_Box(int icon, const QString& title, const QString& text);
    void     Export_Progress_Drop();
    void     Scripts_Teardown();

    std::atomic<int32_t>    m_iRefCount{1};
    uint32_t                m_uClosed = 0;
    uint32_t                m_uFailed = 0;
    uint32_t                m_uShownOnce = 0;
    IK3_Trace*              m_pTrace = nullptr;
    void*                   m_pModule = nullptr;
    IK3_Telemetry*          m_pTelemetry = nullptr;
    Tz::IBNode*             m_pNode;
    Tz::IStorageReader*     m_iReader;
    Tz::ITelemetryReader*   m_pTelemetryReader = nullptr;
    Tz::IStreamEx*          m_pStream;
    Tz::IViewersEnumerator* m_pViewers;
    CProperty*              m_pProperties;
    uint64_t                m_qwStreamStart = 0;
    uint32_t                m_uNestedLoops = 0;
    bool                    m_bDeletePending = false;
    CScriptShells           m_cShells;
    CScriptIdeList          m_cEditors{this, this, m_pProperties, this, Nested_Loop_Runner()};
    Ui_Dravik               m_cUi;
    CViewerTabs             m_cTabs;
    QTimer*                 m_pTimerRealTime = nullptr;
    QLabel*                 m_pLblDescription = nullptr;    // the Info page's description, made on first use
    QTimer*                 m_pTimerFPS = nullptr;
    QTimer*                 m_pTimerCounters = nullptr;
    QTimer*                 m_pTimerInspect = nullptr;
    QTimer*                 m_pTimerReport = nullptr;
    uint64_t                m_qwFPSTime = 0;
    uint8_t                 m_bMaxFPS = 25;
    int32_t                 m_iLastState = -1;
    uint64_t                m_qwWindowStart = 0;
    uint64_t                m_qwWindowIndex = 0;
    uint64_t                m_qwHitTime = ~0ull;
    uint64_t                m_qwHitWindow = ~0ull;
    uint64_t                m_qwHitIndex = ~0ull;
    QThread                 m_cExportThread;
    CExport                 m_cExport;
    QPointer<QProgressDialog> m_pProgress;
    CProcessor              m_cProcessor;
    uint32_t                m_uScale = SCALE_DEFAULT;
    uint32_t                m_uSliderPressed = 0;
    uint32_t                m_uSliderMoved = 0;
    CPredicate              m_cPredicate;
    CHelpDlg*               m_pHelp = nullptr;
    CScriptLibraryDlg*      m_pLibrary = nullptr;
    QList<QAction*>         m_cActions;
    QThread                 m_cSearchThread;
    CFind                   m_cFind;
    int32_t                 m_iSavedX = 0;
    int32_t                 m_iSavedY = 0;
    int32_t                 m_iSavedW = 800;
    int32_t                 m_iSavedH = 480;
    int32_t                 m_iMaximized = 0;
    int32_t                 m_iDecimals = 2;
    CCountersModel*         m_pModel = nullptr;
    QItemSelectionModel*    m_pSelection = nullptr;
    QByteArray              m_cGeometry;
    // Settings and actions: a session's Window element places the first show; a confirmed shortcut edit stays
    // to be saved even when a later edit is cancelled.
    bool                    m_bWindowLoaded = false;
    uint32_t                m_uShortcutsChanged = 0;
    tShortcutEditor         m_fnShortcutEditor;
    std::function<QString()> m_fnReportPath;
    // Counters the reader delivered but could not describe yet: tried again on later ticks.
    QVector<uint16_t>       m_cUndescribed;

    // Predicate search.
    void Assemble_Search();
    bool Search_Counter(uint16_t& id);
    void Search_Message(bool critical, const QString& title, const QString& text);
    void Stop_Search_Thread();
    // Set from the start of a search until its hit, not-found or cancel is handled: answers of a search that was
    // cancelled meanwhile are ignored.
    bool                    m_bSearching = false;
    // The history pop-up of the predicate edit; a child of the window.
    CPredicateDlg*          m_pPredicates = nullptr;
    // Nesting depth of calls into the progress dialog that may run the event loop (and so a job's end).
    uint32_t                m_uProgressBusy = 0;
};

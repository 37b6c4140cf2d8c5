// The server's main window: the stream tree driven by one 200 ms tick, the search bar, the tray, the settings
// kept in the core's property tree and in the window's configuration element, and the enumerator of the viewers
// it opened.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QStringList>
#include <QSystemTrayIcon>

#include "DescriptorReserve.h"
#include "DezovezForm.h"
#include "Engine/Zelmar.h"
#include "gTree.h"
#include "Interfaces/TzPlugin.h"
#include "Property.h"
#include "Shared/Lists.h"

#include <functional>
#include <vector>

class IK3_Trace;
class QActionGroup;
class QLabel;
class QProgressBar;
class QProgressDialog;
class QTimer;
class CAboutDlg;
class CRemoteServer;

// Every regular file below folder whose name holds a dot, depth first, in the order found. Runs on any thread.
QStringList Enum_Folders(QString folder);

// Pooled list of stream items the window points at without owning them.
class CItemList final : public CListPool<QTreeWidgetItemStream*>
{
public:
    CItemList() : CListPool<QTreeWidgetItemStream*>(128) {}
    ~CItemList() override { Clear(0); }
    int Data_Release(QTreeWidgetItemStream*) override { return 0; }
};

class DEzovez : public QMainWindow, public CProperty::IApplyer, public Tz::IViewersEnumerator
{
    Q_OBJECT

public:
    // The configuration element's GUID and name.
    static constexpr const char* ELEMENT_GUID = "{3826DD3C-0AA8-4F09-A8C3-6EB6007344D2}";
    static constexpr const char* ELEMENT_NAME = "Zelmar";
    static constexpr int TICK_MS = 200;
    // New streams taken from the subscription per tick.
    static constexpr int PULL_PER_TICK = 130;
    // The providers' imports show their progress in the status bar once they have run this long.
    static constexpr uint32_t IMPORT_PROGRESS_DELAY_MS = 1000;

    DEzovez(CZelmar* core, QStringList& startFiles, CRemoteServer* server, unsigned portable,
            QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~DEzovez() override;

    // Tz::IViewersEnumerator
    unsigned int GetViewersCount() override;
    Tz::IViewer* GetViewer(unsigned int index) override;

    // CProperty::IApplyer: keeps members and menu checks in step with the "Core/User Interface/" properties.
    CProperty::tBool Apply(CProperty* property, const void* oldValue) override;

    // Adds a stream (and its host and process items when new). 1 added; 0 for a null reader.
    int TreeWidget_Add(Tz::IStorageReader* reader, Tz::IStreamEx* stream, QTreeWidgetItemStream** out);
    // Closes (0) or deletes the files of (non-zero) a stream, or every stream of a process or host, with a busy
    // dialog; emptied ancestors go too. Ignored while the tree is busy.
    void TreeWidget_Delete(QTreeWidgetItem* item, unsigned deleteFiles);
    // One stream: its viewer closed and released, its live stream closed and released, then its files deleted.
    void TreeWidget_Delete_Stream(QTreeWidgetItemStream* item, unsigned deleteFiles);
    // Every stream whose connection state equals connection. Ignored while the tree is busy.
    void TreeWidget_Delete_Group(Tz::eStreamConnection connection, unsigned deleteFiles);

    // Opens every file of the list and below its folders: first as a stored stream, else as an import. With Auto
    // view the first six positions of the sorted list get a viewer. Leaves the caller's list empty.
    void Open_Files(QStringList& paths);
    // What the menus do once their dialog was accepted: a folder tree opened (stored streams only) or imported,
    // and chosen files opened or imported. start is the tick count the operation began at.
    void Open_Folder_Tree(const QString& folder, bool import);
    void Open_Chosen_Files(QStringList files, uint32_t start);
    bool Opening() const { return m_iOpening > 0; }
    CAboutDlg* About_Dialog() const { return m_pAbout; }

    // The monotonic millisecond clock of the stream life cycle; replaceable, so that waits cost no real time.
    void Set_Clock(std::function<uint32_t()> clock) { m_fnClock = std::move(clock); }
    uint32_t Live_Count() const { return m_cLive.Get_Count(); }
    uint32_t Offline_Count() const { return m_cOffline.Get_Count(); }
    bool Tree_Busy() const { return m_iBusy > 0; }
    QTimer* Tick_Timer() const { return m_pTimer; }
    // The status bar's import progress, hidden while no import has run longer than IMPORT_PROGRESS_DELAY_MS.
    QProgressBar* Import_Progress() const { return m_pImportProgress; }
    // The status bar's line of what the server refused or dropped since the start (its tool tip the details),
    // hidden while all is 0.
    QLabel* Server_Counts() const { return m_pServerCounts; }
    // The status bar's line that tells how many stored streams or folders the last opening could not open, with each
    // one and why in its tool tip; hidden while the last opening opened all.
    QLabel* Open_Failures() const { return m_pOpenFailures; }
    // The status bar's first line: a viewer or a file dialog refused for want of open files (DescriptorReserve),
    // hidden again once one opens.
    QLabel* Viewers_Refused() const { return m_pViewersRefused; }
    // That line and its tool tip for these failures ("path: why" each); both empty for none.
    static void Open_Failures_Text(const QStringList& failures, QString& line, QString& tip);
    // That line and its tool tip for these counts; both empty when all are 0.
    static void Server_Counts_Text(const Tz::stServerCounts& counts, QString& line, QString& tip);
    // The first line's text for what (a viewer, a file dialog) refused with `left` open files left.
    static QString Refused_Text(const QString& what, size_t left);

    // What the tests and the entry read.
    Ui_DEzovezClass& Form() { return m_cUi; }
    const QList<QAction*>& Actions() const { return m_cActions; }
    uint32_t Maximum_Count() const { return m_uMaxCount; }
    uint32_t Auto_Delete() const { return m_uAutoDelete; }
    uint32_t On_Top() const { return m_uOnTop; }
    uint32_t New_Items_On_Top() const { return m_uNewOnTop; }
    uint32_t Auto_Expand() const { return m_uAutoExpand; }
    uint32_t Minimize_To_Tray() const { return m_uMinimizeToTray; }
    QSystemTrayIcon* Tray_Icon() const { return m_pTray; }

public slots:
    void SLT_TimerTreeUpdate();
    void SLT_TimeCommands();
    void SLT_Menu_Exit();
    void SLT_Menu_Settings();
    void SLT_Shortcuts_Show();
    void SLT_Menu_OnTop(bool checked);
    void SLT_Menu_MinimizeToTray(bool checked);
    void SLT_Menu_NewStreamsOnTop(bool checked);
    void SLT_Menu_AutoExpand(bool checked);
    void SLT_Menu_AutoView(bool checked);
    void SLT_Menu_RemoteTime(bool checked);
    void SLT_Menu_LocalTime(bool checked);
    void SLT_Find_Show();
    void SLT_Find_Close();
    void SLT_Find_Next();
    void SLT_Find_Prev();
    void SLT_Find_Hihlight();
    void SLT_Collapse_All();
    void SLT_Expand_All();
    void SLT_TrayMinimize();
    void SLT_TrayRestore();
    void SLT_Tray(QSystemTrayIcon::ActivationReason reason);
    void SLT_Context_Menu_Show(const QPoint& position);
    void SLT_TreeWidget_Item_Open(QTreeWidgetItem* item, int column = 0);
    void SLT_Context_Menu_Close();
    void SLT_Context_Menu_Delete();
    void SLT_Close_All();
    void SLT_Delete_All();
    void SLT_Close_Finished();
    void SLT_Delete_Finished();
    void SLT_Close_Offline();
    void SLT_Delete_Offline();
    void SLT_Menu_Open_Folder();
    void SLT_Menu_Import_Folder();
    void SLT_Menu_Open_Files();
    void SLT_Menu_About();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Held while a deletion, the context menu or a viewer creation runs: the tick then skips its tree steps and
    // further deletions are ignored, so no item pointer is used after events were pumped under it.
    class CBusy
    {
    public:
        explicit CBusy(DEzovez* window) : m_pWindow(window) { ++m_pWindow->m_iBusy; }
        ~CBusy() { --m_pWindow->m_iBusy; }
        CBusy(const CBusy&) = delete;
        CBusy& operator=(const CBusy&) = delete;

    private:
        DEzovez* m_pWindow;
    };

    // Held while files are being opened: hand-over commands wait, and closing waits until the opening returned.
    class COpening
    {
    public:
        // The outermost opening starts a new list of what could not be opened, and shows it when it ends.
        explicit COpening(DEzovez* window) : m_pWindow(window)
        {
            if (m_pWindow->m_iOpening++ == 0) {
                m_pWindow->m_rOpenFailures.clear();
            }
        }
        ~COpening()
        {
            if (--m_pWindow->m_iOpening == 0) {
                m_pWindow->Show_Open_Failures();
            }
        }
        COpening(const COpening&) = delete;
        COpening& operator=(const COpening&) = delete;

    private:
        DEzovez* m_pWindow;
    };

    // A stored stream or a folder that could not be opened: kept, with why, for the status bar.
    void Note_Open_Failure(const QString& path, const QString& why);
    void Show_Open_Failures();
    // Tells on the status bar's first place that `what` was not opened for want of open files (`needed` free).
    void Tell_Refused(const char* what, size_t needed, const DescriptorReserve::sCount& descriptors);
    // Whether a file dialog may open: else told so, and the caller opens none.
    bool Dialog_Allowed(const char* what);
    QProgressDialog* Make_Busy(const QString& title, int maximum);
    void Open_Folder_Menu(bool import);
    bool Auto_View();
    // A stored stream, else an import. With view, the stream opened gets its viewer. A stream the tree lists
    // already is not listed again: its row is selected instead (and gets its viewer with view).
    bool Open_One(const QString& path, bool storage, bool import, bool view);
    // Whether the file is named as the files of the plug-ins asked (their file-dialog filters) are.
    bool Named_As_Stream(const QString& path, bool storage, bool import);
    // The listed stream kept at path (as StoredStream::Place gives it), or null; never one for an empty path.
    QTreeWidgetItemStream* Listed_Stream(const QString& path);
    // Makes the row current and visible, its ancestors expanded.
    void Select_Row(QTreeWidgetItem* item);
    void Pull_Streams();
    // Shows how far the providers' imports are once they have run for a while; hides it when they are done.
    void Show_Import_Progress(uint32_t now);
    void Show_Server_Counts();
    void Refresh_Live(uint32_t now);
    void Drop_Closed_Viewers();
    void Trim_Offline();
    // Streams of one program's channel listed under its process, where records are missing between two of them:
    // each row says so (see Succession).
    void Link_Successions();
    void Roll_Up();
    // The deletions without the busy check; pump processes events after each step under a busy dialog.
    void Delete_Item(QTreeWidgetItem* item, unsigned deleteFiles, bool pump);
    void Delete_Process(QTreeWidgetItem* process, unsigned deleteFiles, bool pump);
    void Delete_Stream(QTreeWidgetItemStream* item, unsigned deleteFiles);
    // Deletes item and its ancestors while they have no children; answers the first one left, or null.
    QTreeWidgetItem* Remove_Empty(QTreeWidgetItem* item, bool pump);
    void Recolor_Processes(QTreeWidgetItem* host, bool pump);
    void Forget(QTreeWidgetItemStream* item);
    void Delete_All(unsigned deleteFiles);
    void Settings_Load();
    void Settings_Save();
    void Apply_OnTop();
    static int IsOnDisplay(int x, int y, int w, int h);
    // A property under the core's root by its full path, with one reference, or null (logged when missing).
    CProperty* Find_Property(const char* path, bool log);
    // Sets an Enum property by path to index.
    void Set_Enum(const char* path, int32_t index);
    // Mirrors an Enum index of 0 or 1 into a member and, when given, a menu check; other indices change nothing.
    static void Mirror(CProperty* property, uint32_t& member, QAction* check);
    void Find_Step(bool forward);
    void Highlight_Apply();
    void Set_Foreground(const QColor& colour, bool onlyMatches);

    Ui_DEzovezClass m_cUi;
    QTimer* m_pTimer = nullptr;
    IK3_Trace* m_pTrace = nullptr;
    void* m_hModule = nullptr;
    Tz::IBNode* m_pNode = nullptr;
    uint32_t m_uMaxCount = 128;
    uint32_t m_uAutoDelete = 0;
    uint32_t m_uOnTop = 0;
    uint32_t m_uNewOnTop = 0;
    uint32_t m_uAutoExpand = 0;
    uint32_t m_uMinimizeToTray = 0;
    CZelmar* m_pCore;
    Tz::IStreams* m_pStreams = nullptr;
    // The stream items that have a viewer, in the order their viewers opened.
    std::vector<QTreeWidgetItemStream*> With_Viewers();
    // Brings the viewers of these items to the front, those still open.
    void Raise_Viewers(const std::vector<QTreeWidgetItemStream*>& items);

    CItemList m_cLive;
    CItemList m_cViewers;
    CItemList m_cOffline;
    QStringList& m_rStartFiles;
    QSystemTrayIcon* m_pTray = nullptr;
    CRemoteServer* m_pServer;
    uint32_t m_uHighlight = 0;
    uint32_t m_uRehighlight = 0;
    QList<QAction*> m_cActions;
    uint32_t m_uShortcutsChanged = 0;
    QActionGroup* m_pTimeGroup = nullptr;
    int m_iBusy = 0;
    int m_iOpening = 0;
    CAboutDlg* m_pAbout = nullptr;
    std::function<uint32_t()> m_fnClock;
    QProgressBar* m_pImportProgress = nullptr;
    bool m_bImporting = false;
    uint32_t m_uImportSince = 0;
    QLabel* m_pServerCounts = nullptr;
    QLabel* m_pOpenFailures = nullptr;
    QLabel* m_pViewersRefused = nullptr;
    QStringList m_rOpenFailures;        // "path: why" of the opening under way
};

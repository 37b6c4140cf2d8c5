// The server's main window: construction, the tick, search, tray, the window's settings and the stream tree's
// life cycle (adding, refreshing, retiring, viewers, closing and deleting).
#include "dezovez.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QProgressDialog>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <strings.h>

#include "AboutDlg.h"
#include "K3.h"
#include "Remote.h"
#include "ScreenFit.h"
#include "Shared/Clock.h"
#include "libShortCut.h"
#include "qprop.h"

namespace
{
// Apply matches changed properties by their leaf names, case ignored, so the last part of each
// path below must stay in step with the names tested there.
const char* const UI_GROUP = "Core/User Interface/";
const char* const PROP_TRAY = "Core/User Interface/Minimize to tray";
const char* const PROP_MAX_COUNT = "Core/User Interface/Off-Line streams/Maximum count";
const char* const PROP_AUTO_DELETE = "Core/User Interface/Off-Line streams/On Auto delete";
const char* const PROP_ON_TOP = "Core/User Interface/On top";
const char* const PROP_NEW_ON_TOP = "Core/User Interface/New items on top";
const char* const PROP_AUTO_EXPAND = "Core/User Interface/Auto-expand new items";
const char* const PROP_CONVERT_TIME = "Core/User Interface/Convert stream time";
const char* const PROP_AUTO_VIEW = "Core/User Interface/Auto view";

// Maximum count is a 64-bit Int; the window keeps it as u32 within the property's own range.
constexpr long long MAX_COUNT_LIMIT = 4096;

// Returns -1 for a null property, one that is not an enum, or a failed read; callers act only on 0
// and 1.
int32_t Enum_Index(CProperty* property)
{
    int32_t index = -1;
    if (!property || property->Get_Type() != CProperty::eEnum || !property->Get_Current_Index(index)) {
        return -1;
    }
    return index;
}

// Clamps to 0..4096: -3 gives 0 and 10000 gives 4096. On failure value is left as it was and false
// is returned.
bool Int_Value(CProperty* property, uint32_t& value)
{
    long long read = 0;
    if (!property || property->Get_Type() != CProperty::eInt || !property->Get_Value(read)) {
        return false;
    }
    value = static_cast<uint32_t>(std::min(std::max(read, 0LL), MAX_COUNT_LIMIT));
    return true;
}

// A null action is skipped. A real change emits toggled, whose slot writes the property back.
void Set_Checked(QAction* action, bool checked)
{
    if (action && action->isChecked() != checked) {
        action->setChecked(checked);
    }
}
} // namespace

DEzovez::DEzovez(CZelmar* core, QStringList& startFiles, CRemoteServer* server, unsigned portable, QWidget* parent,
                 Qt::WindowFlags flags)
    : QMainWindow(parent, flags), m_pCore(core), m_rStartFiles(startFiles), m_pServer(server),
      m_fnClock([] { return GetTickCount(); })
{
    // The icons live in this static library; whoever makes a window gets them.
    Q_INIT_RESOURCE(AppGui);
    // Without a core, the node and the stream source stay null: Settings_Load then does nothing
    // and Pull_Streams returns at once.
    if (m_pCore) {
        GUID guid{};
        Tz::GUID_From_Text(ELEMENT_GUID, guid);
        // The GUID parsed from ELEMENT_GUID and ELEMENT_NAME select the settings node that
        // Settings_Load and Settings_Save read and write.
        m_pNode = m_pCore->Get_Node(&guid, ELEMENT_NAME);
        void* out = nullptr;
        // The interface is taken only on eOk; the destructor releases it.
        if (m_pCore->Query_Interface(Tz::eStreams, out) == Tz::eOk) {
            m_pStreams = static_cast<Tz::IStreams*>(out);
        }
    }
    // The trace may be null; every later trace call checks it first.
    m_pTrace = K3_Get_Shared_Trace("TZ:Tr");
    if (m_pTrace) {
        m_pTrace->Register_Module("GCore", &m_hModule);
    }

    // Builds all m_cUi widgets and actions; everything below depends on them.
    m_cUi.setupUi(this);
    // SLT_TreeWidget_Item_Open hands this window's winId to the viewer plug-ins.
    setAttribute(Qt::WA_NativeWindow);
    setWindowIcon(QIcon(":/Resources/Dezovez.png"));
    // A placement saved on a larger screen never leaves the window hanging off the one it opens on.
    CScreenFit::Install(this);

    QTreeWidget* tree = m_cUi.m_pNodes;
    tree->clear();
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // A double click then reaches itemActivated, which opens a stream or expands any other item.
    tree->setExpandsOnDoubleClick(false);
    connect(tree, &QTreeWidget::customContextMenuRequested, this, &DEzovez::SLT_Context_Menu_Show);
    connect(tree, &QTreeWidget::itemActivated, this, &DEzovez::SLT_TreeWidget_Item_Open);
    connect(m_cUi.m_pAStream_Delete, &QAction::triggered, this, &DEzovez::SLT_Context_Menu_Delete);
    connect(m_cUi.m_pAStream_Close, &QAction::triggered, this, &DEzovez::SLT_Context_Menu_Close);
    // Adding the actions to the tree as well lets their shortcuts act while it is shown, beside
    // the context menu.
    tree->addAction(m_cUi.m_pAStream_Delete);
    tree->addAction(m_cUi.m_pAStream_Close);

    // What the window refused or could not open comes first on the status bar: the other texts, however long,
    // never push it off the bar's end.
    m_pViewersRefused = new QLabel();
    m_pViewersRefused->setObjectName("m_pViewersRefused");
    m_pViewersRefused->setStyleSheet("color: #c00000");
    m_pViewersRefused->hide();
    // Permanent widgets sit left to right in the order added, so the two refusal labels come
    // before the launch time, the progress bar and the server counts.
    m_cUi.m_pStatusBar->addPermanentWidget(m_pViewersRefused);
    m_pOpenFailures = new QLabel();
    m_pOpenFailures->setObjectName("m_pOpenFailures");
    m_pOpenFailures->setStyleSheet("color: #c00000");
    m_pOpenFailures->hide();
    m_cUi.m_pStatusBar->addPermanentWidget(m_pOpenFailures);
    auto* launch = new QLabel("Launch time: " + QDateTime::currentDateTime().toString("HH:mm:ss dd/MM/yyyy"));
    launch->setObjectName("m_pLaunchTime");
    // It gives up its room first when the bar is full.
    launch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The stretch factor 1 lets this label take the spare room and, with its Ignored policy, give
    // it back first.
    m_cUi.m_pStatusBar->addPermanentWidget(launch, 1);
    // Imports run on the providers' threads while the window stays usable: their progress is shown here rather
    // than in a modal dialog.
    m_pImportProgress = new QProgressBar();
    m_pImportProgress->setObjectName("m_pImportProgress");
    // Tenths of a percent: Show_Import_Progress sets done * 1000 / total, so 250 of 1000 shows
    // "Import 25%".
    m_pImportProgress->setRange(0, 1000);
    m_pImportProgress->setFormat("Import %p%");
    m_pImportProgress->setMaximumWidth(240);
    m_pImportProgress->hide();
    m_cUi.m_pStatusBar->addPermanentWidget(m_pImportProgress);
    // What the server refused or dropped is seen here without its log.
    m_pServerCounts = new QLabel();
    m_pServerCounts->setObjectName("m_pServerCounts");
    m_pServerCounts->hide();
    m_cUi.m_pStatusBar->addPermanentWidget(m_pServerCounts);

    // Both slots run on every tick, in the order connected: the tree is refreshed before a remote
    // command is taken.
    m_pTimer = new QTimer(this);
    connect(m_pTimer, &QTimer::timeout, this, &DEzovez::SLT_TimerTreeUpdate);
    connect(m_pTimer, &QTimer::timeout, this, &DEzovez::SLT_TimeCommands);
    m_pTimer->start(TICK_MS);

    connect(m_cUi.m_pAFile_Exit, &QAction::triggered, this, &DEzovez::SLT_Menu_Exit);
    connect(m_cUi.m_pOpen_Folder, &QAction::triggered, this, &DEzovez::SLT_Menu_Open_Folder);
    connect(m_cUi.m_pImport_Folder, &QAction::triggered, this, &DEzovez::SLT_Menu_Import_Folder);
    connect(m_cUi.m_pOpen_Files, &QAction::triggered, this, &DEzovez::SLT_Menu_Open_Files);
    connect(m_cUi.m_pAAbout, &QAction::triggered, this, &DEzovez::SLT_Menu_About);
    connect(m_cUi.m_pSettings, &QAction::triggered, this, &DEzovez::SLT_Menu_Settings);
    connect(m_cUi.m_pKeyboardShortcuts, &QAction::triggered, this, &DEzovez::SLT_Shortcuts_Show);
    connect(m_cUi.m_pSearchStream, &QAction::triggered, this, &DEzovez::SLT_Find_Show);
    connect(m_cUi.m_pSearchNext, &QAction::triggered, this, &DEzovez::SLT_Find_Next);
    connect(m_cUi.m_pSearchPrev, &QAction::triggered, this, &DEzovez::SLT_Find_Prev);
    connect(m_cUi.m_pCollapseAll, &QAction::triggered, this, &DEzovez::SLT_Collapse_All);
    connect(m_cUi.m_pExpandAll, &QAction::triggered, this, &DEzovez::SLT_Expand_All);
    connect(m_cUi.m_pRemoveClosed, &QAction::triggered, this, &DEzovez::SLT_Close_Finished);
    connect(m_cUi.m_pDeleteClosed, &QAction::triggered, this, &DEzovez::SLT_Delete_Finished);
    connect(m_cUi.m_pRemoveOffline, &QAction::triggered, this, &DEzovez::SLT_Close_Offline);
    connect(m_cUi.m_pDeleteOffline, &QAction::triggered, this, &DEzovez::SLT_Delete_Offline);
    connect(m_cUi.m_pRemoveAll, &QAction::triggered, this, &DEzovez::SLT_Close_All);
    connect(m_cUi.m_pDeleteAll, &QAction::triggered, this, &DEzovez::SLT_Delete_All);
    connect(m_cUi.m_pBtn_Search_Close, &QPushButton::released, this, &DEzovez::SLT_Find_Close);
    connect(m_cUi.m_pLed_Search, &QLineEditEx::SIG_Escape, this, &DEzovez::SLT_Find_Close);
    connect(m_cUi.m_pBtn_Search_Next, &QPushButton::released, this, &DEzovez::SLT_Find_Next);
    connect(m_cUi.m_pBtn_Search_Prev, &QPushButton::released, this, &DEzovez::SLT_Find_Prev);
    connect(m_cUi.m_pBtn_Highlight, &QPushButton::released, this, &DEzovez::SLT_Find_Hihlight);
    // click() toggles the checkable button and emits released, so the menu action and the button
    // both go through SLT_Find_Hihlight.
    connect(m_cUi.m_pHighlight, &QAction::triggered, m_cUi.m_pBtn_Highlight, &QPushButton::click);
    connect(m_cUi.m_pOnTop, &QAction::toggled, this, &DEzovez::SLT_Menu_OnTop);
    connect(m_cUi.m_pMinimizeToTray, &QAction::toggled, this, &DEzovez::SLT_Menu_MinimizeToTray);
    connect(m_cUi.m_pNewStreamsOnTop, &QAction::toggled, this, &DEzovez::SLT_Menu_NewStreamsOnTop);
    connect(m_cUi.m_pAutoExpand, &QAction::toggled, this, &DEzovez::SLT_Menu_AutoExpand);
    connect(m_cUi.m_pAutoView, &QAction::toggled, this, &DEzovez::SLT_Menu_AutoView);
    connect(m_cUi.m_pTimeRemote, &QAction::toggled, this, &DEzovez::SLT_Menu_RemoteTime);
    connect(m_cUi.m_pLocalTime, &QAction::toggled, this, &DEzovez::SLT_Menu_LocalTime);
    m_cUi.m_pWgtSearch->hide();

    // An action group is exclusive by default, so checking one time mode unchecks the other.
    m_pTimeGroup = new QActionGroup(this);
    m_cUi.m_pTimeRemote->setCheckable(true);
    m_cUi.m_pLocalTime->setCheckable(true);
    m_pTimeGroup->addAction(m_cUi.m_pTimeRemote);
    m_pTimeGroup->addAction(m_cUi.m_pLocalTime);

    // The index in this list is the ID saved with each shortcut under "ShortCuts": reordering or
    // inserting entries makes stored keys land on other actions.
    m_cActions = {m_cUi.m_pAFile_Exit,    m_cUi.m_pAStream_Open,  m_cUi.m_pAStream_Close, m_cUi.m_pAStream_Delete,
                  m_cUi.m_pOpen_Folder,   m_cUi.m_pImport_Folder, m_cUi.m_pOpen_Files,    m_cUi.m_pRemoveClosed,
                  m_cUi.m_pDeleteClosed,  m_cUi.m_pRemoveOffline, m_cUi.m_pRemoveAll,     m_cUi.m_pDeleteAll,
                  m_cUi.m_pDeleteOffline, m_cUi.m_pSearchStream,  m_cUi.m_pSearchNext,    m_cUi.m_pSearchPrev,
                  m_cUi.m_pHighlight,     m_cUi.m_pCollapseAll,   m_cUi.m_pExpandAll,     m_cUi.m_pSettings};

    // Must follow the filling of m_cActions, since saved shortcuts are looked up in it by index.
    Settings_Load();

    const char* path = m_pCore ? m_pCore->Get_Config_Path() : nullptr;
    // The title shows the core's configuration path, or empty braces without one.
    setWindowTitle(QString(portable ? "Zelmar portable {" : "Zelmar {") + QString::fromUtf8(path ? path : "") + "}");
}

DEzovez::~DEzovez()
{
    // The properties outlive the window: they must not call back into it.
    CProperty* group = Find_Property(UI_GROUP, false);
    if (group) {
        group->Set_Applyer(nullptr, 1);
        group->Release();
    }
    // Deleted before the lists are cleared, so no timeout can reach the tree slots during
    // teardown.
    delete m_pTimeGroup;
    m_pTimeGroup = nullptr;
    delete m_pTimer;
    m_pTimer = nullptr;
    m_cActions.clear();
    if (m_pNode) {
        m_pNode->Release();
        m_pNode = nullptr;
    }
    delete m_pTray;
    m_pTray = nullptr;
    delete m_pAbout;
    m_pAbout = nullptr;
    if (m_pStreams) {
        m_pStreams->Release();
        m_pStreams = nullptr;
    }
    if (m_pTrace) {
        m_pTrace->Release();
        m_pTrace = nullptr;
    }
    m_cLive.Clear(0);
    m_cViewers.Clear(0);
    m_cOffline.Clear(0);
}

unsigned int DEzovez::GetViewersCount()
{
    return m_cViewers.Get_Count();
}

// Walks the list from its head each call, so the loops that call it for every index cost quadratic
// time; the viewer returned comes from Get_Viewer and the callers Release it.
Tz::IViewer* DEzovez::GetViewer(unsigned int index)
{
    if (index >= m_cViewers.Get_Count()) {
        return nullptr;
    }
    auto* cell = m_cViewers.Get_Head();
    for (unsigned int i = 0; cell && i < index; ++i) {
        cell = cell->next;
    }
    return cell && cell->element ? cell->element->Get_Viewer() : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The tick

void DEzovez::SLT_TimerTreeUpdate()
{
    // Deleting, a menu, viewer creation and opening pump events and can bring the timer back in;
    // the whole tick is skipped until they return.
    if (m_iBusy) {
        return;
    }
    // Order matters: new streams come first, closed viewers are dropped before Trim_Offline checks
    // Has_Viewer, and highlighting runs last so it covers the items added this tick.
    Pull_Streams();
    Show_Import_Progress(m_fnClock());
    Show_Server_Counts();
    Refresh_Live(m_fnClock());
    Drop_Closed_Viewers();
    Trim_Offline();
    Link_Successions();
    Roll_Up();
    Highlight_Apply();
}

// The bar appears only once an import has run for IMPORT_PROGRESS_DELAY_MS, so a short one never
// flashes it.
void DEzovez::Show_Import_Progress(uint32_t now)
{
    uint64_t done = 0;
    uint64_t total = 0;
    if (m_pCore) {
        m_pCore->Get_Import_Progress(done, total);
    }
    // Zero total means nothing is importing, and done reaching total means it ended; both reset
    // the start mark for the next import.
    if (total == 0 || done >= total) {
        m_bImporting = false;
        m_pImportProgress->hide();
        return;
    }
    if (!m_bImporting) {
        m_bImporting = true;
        m_uImportSince = now;
    }
    // Unsigned subtraction still gives the right age when the 32-bit tick count wraps between the
    // two readings.
    if (now - m_uImportSince < IMPORT_PROGRESS_DELAY_MS) {
        return;
    }
    m_pImportProgress->setValue(static_cast<int>(done * 1000 / total));
    m_pImportProgress->show();
}

namespace
{
// A refusal that its program answers by starting over and asking again, counted by programs where the provider
// counts them (the attempts go to the tool tip), else by attempts as streams (a provider that does not): its line
// and tool-tip texts, empty for none.
struct sRefusedPrograms
{
    // The short text joins the status line; the long one joins the tool tip.
    QString brief;
    QString detail;
};
QString Programs_Text(uint64_t count)
{
    // 1 gives "1 program", any other count the plural, 0 included.
    return QString::number(static_cast<qulonglong>(count)) + (count == 1 ? " program" : " programs");
}
// Texts joined as a user reads a list: "a", "a and b", "a, b and c".
QString Listed(const QStringList& parts)
{
    // None gives an empty text and one gives that part alone; {"a", "b", "c"} gives "a, b and c".
    if (parts.size() < 2) {
        return parts.join(QString());
    }
    return QStringList(parts.mid(0, parts.size() - 1)).join(", ") + " and " + parts.last();
}
// `shutOut`, where the provider tells it apart (memory): of the programs, those shut out (none of their streams
// taken); the others were refused a stream beside those they had, and a user must not read them as shut out.
sRefusedPrograms Refused_Programs(uint64_t programs, uint64_t attempts, uint64_t unremembered, const char* why,
                                  const char* const cause[2], const uint64_t* shutOut = nullptr)
{
    sRefusedPrograms texts;
    // No attempts, no texts: the caller skips a reason whose brief is empty.
    if (!attempts) {
        return texts;
    }
    const QString reason = QString::fromLatin1(why);
    // With programs counted the programs are shown, else the attempts stand in as streams.
    const uint64_t count = programs ? programs : attempts;
    const QString number = QString::number(static_cast<qulonglong>(count));
    // The cause text is picked by the shown count: index 0 for exactly one, 1 otherwise.
    const QString because = QString::fromLatin1(cause[count == 1 ? 0 : 1]);
    if (!programs) {
        // For example 3 attempts and no programs give "3 streams refused for want of storage".
        texts.brief = number + (count == 1 ? " stream refused " : " streams refused ") + reason;
        texts.detail = number + (count == 1 ? " new stream refused " : " new streams refused ") + reason + ": " +
                       because;
        return texts;
    }
    // The attempts of the programs counted: those of others are told apart below, and counted among the attempts.
    const uint64_t own = attempts - std::min(attempts, unremembered);
    const QString tries = QString::number(static_cast<qulonglong>(own)) + (own == 1 ? " attempt" : " attempts");
    QStringList brief;
    QStringList detail;
    if (shutOut) {
        // Clamped so beside cannot wrap: 5 programs with 2 shut out give "2 programs shut out" and
        // "3 programs refused further streams".
        const uint64_t out = std::min(*shutOut, programs);
        const uint64_t beside = programs - out;
        if (out) {
            brief << Programs_Text(out) + " shut out";
            detail << Programs_Text(out) + (out == 1 ? " shut out (none of its streams taken)"
                                                     : " shut out (none of their streams taken)");
        }
        if (beside) {
            brief << Programs_Text(beside) + " refused further streams";
            detail << Programs_Text(beside) + " refused further streams while " +
                          (beside == 1 ? "its" : "their") + " other streams went on";
        }
    } else {
        brief << Programs_Text(count);
        detail << Programs_Text(count) + " refused";
    }
    // Attempts of programs past those the server remembers are counted as attempts: whose they are is not known.
    QString others;
    if (unremembered) {
        others = QString::number(static_cast<qulonglong>(unremembered)) +
                 (unremembered == 1 ? " attempt of others" : " attempts of others");
        // Beside shut-out texts the attempts of others need their own verb; otherwise they share
        // the trailing " refused ".
        brief << others + (shutOut ? " refused" : QString());
    }
    // Where the programs are told apart each part says what befell it; else they share the one verb.
    texts.brief = Listed(brief) + (shutOut ? " " : " refused ") + reason;
    // The attempt count here excludes those of others, which the next lines add on their own.
    texts.detail = Listed(detail) + " " + reason + " in " + tries + " (a refused program starts over and asks again)";
    if (unremembered) {
        texts.detail += ", and " + others + ": programs past those the server remembers at once, counted by attempt "
                        "since it cannot tell whose they are";
    }
    texts.detail += ": " + because;
    return texts;
}
} // namespace

// Fills both texts from one snapshot of counters; both come back empty when every counter is 0.
void DEzovez::Server_Counts_Text(const Tz::stServerCounts& counts, QString& line, QString& tip)
{
    // Each text in the singular and the plural: the count decides which one the line shows.
    struct sPart
    {
        uint64_t count;
        const char* brief[2];       // in the line
        const char* detail[2];      // in the tool tip
    };
    // Refused for want of open files, of storage and of memory: the programs, each once however often it tries again.
    // A provider that counts no programs leaves their fields 0: its attempts then read as streams, as they did.
    const char* const noFilesCause[2] = {
        "the server was out of open files (or down to those it keeps for its window), so no storage could be made; "
        "its sender was told and counts what it discarded",
        "the server was out of open files (or down to those it keeps for its window), so no storage could be made; "
        "their senders were told and count what they discarded"};
    const char* const noStorageCause[2] = {
        "its storage could not be made (the log tells why); its sender was told and counts what it discarded",
        "their storages could not be made (the log tells why); their senders were told and count what they "
        "discarded"};
    const char* const noMemoryCause[2] = {
        "the live streams held all the memory they may (their settings, counters and descriptions: as much as "
        "\"Memory limit (MB)\" of \"Provider: K3 network\"); its sender was told and counts what it discarded",
        "the live streams held all the memory they may (their settings, counters and descriptions: as much as "
        "\"Memory limit (MB)\" of \"Provider: K3 network\"); their senders were told and count what they "
        "discarded"};
    // Only the memory reason tells shut-out programs apart, so only it passes
    // qwNoMemoryShutOutPrograms.
    const sRefusedPrograms noFiles = Refused_Programs(counts.qwNoFilesPrograms, counts.qwNoFilesStreams,
                                                      counts.qwNoFilesUnremembered, "for want of open files",
                                                      noFilesCause);
    const sRefusedPrograms noStorage =
        Refused_Programs(counts.qwNoStoragePrograms, counts.qwNoStorageStreams, counts.qwNoStorageUnremembered,
                         "for want of storage", noStorageCause);
    const sRefusedPrograms noMemory =
        Refused_Programs(counts.qwNoMemoryPrograms, counts.qwNoMemoryStreams, counts.qwNoMemoryUnremembered,
                         "for want of memory", noMemoryCause, &counts.qwNoMemoryShutOutPrograms);
    // parts[0] is placed on its own before the three program reasons; the rest follow in array
    // order, so an entry added here goes after index 0.
    const sPart parts[] = {
        {counts.qwRefusedStreams,
         {"stream refused", "streams refused"},
         {"new stream refused: every place of its address (or of the server) held by a stream that sends, or its "
          "address starting streams faster than its places turn over",
          "new streams refused: every place of their address (or of the server) held by a stream that sends, or "
          "their address starting streams faster than its places turn over"}},
        {counts.qwRefusedWindows,
         {"window not acknowledged", "windows not acknowledged"},
         {"window not acknowledged: it held records the server could not keep (of a refused stream, or of counters or "
          "call sites beyond what it holds for a stream); its sender started over and counts what it discarded",
          "windows not acknowledged: they held records the server could not keep (of refused streams, or of counters "
          "or call sites beyond what it holds for a stream); their senders started over and count what they "
          "discarded"}},
        {counts.qwYieldedStreams,
         {"silent stream ended", "silent streams ended"},
         {"silent stream ended to give its place to a new one",
          "silent streams ended to give their place to a new one"}},
        {counts.qwEvictedClients,
         {"client evicted", "clients evicted"},
         {"client evicted to make room for others", "clients evicted to make room for others"}},
        {counts.qwFloodHellos,
         {"hello dropped", "hellos dropped"},
         {"hello dropped: more new connections a second from one address than allowed",
          "hellos dropped: more new connections a second from one address than allowed"}},
        {counts.qwLivePortHellos,
         {"hello from a port heard within 2 s dropped", "hellos from ports heard within 2 s dropped"},
         {"hello of another process dropped: it came from a port whose sender was heard in the last 2 s; a new "
          "program there is taken once that sender has been silent for 2 s",
          "hellos of other processes dropped: they came from ports whose senders were heard in the last 2 s; a new "
          "program there is taken once that sender has been silent for 2 s"}},
        {counts.qwUnkeptTraceStreams,
         {"trace stream not kept", "trace streams not kept"},
         {"trace stream not kept: no storage plug-in for trace streams is loaded (\"Storage: K3 Trace\" is "
          "missing from the plug-in folder); its records were dropped",
          "trace streams not kept: no storage plug-in for trace streams is loaded (\"Storage: K3 Trace\" is "
          "missing from the plug-in folder); their records were dropped"}},
        {counts.qwUnkeptTelemetryStreams,
         {"telemetry stream not kept", "telemetry streams not kept"},
         {"telemetry stream not kept: no storage plug-in for telemetry streams is loaded (\"Storage: K3 "
          "Telemetry v2\" is missing from the plug-in folder); its records were dropped",
          "telemetry streams not kept: no storage plug-in for telemetry streams is loaded (\"Storage: K3 "
          "Telemetry v2\" is missing from the plug-in folder); their records were dropped"}},
        {counts.qwStrangers,
         {"datagram of an unknown sender", "datagrams of unknown senders"},
         {"datagram from a sender without a connection: its data dropped, the sender told to greet again",
          "datagrams from senders without a connection: their data dropped, the sender told to greet again"}},
        {counts.qwSocketDrops,
         {"socket drop", "socket drops"},
         {"datagram the system dropped at the server's full socket",
          "datagrams the system dropped at the server's full socket"}},
        {counts.qwMalformed,
         {"malformed datagram", "malformed datagrams"},
         {"malformed datagram dropped", "malformed datagrams dropped"}},
        {counts.qwOrphanRecords,
         {"record of an unopened channel", "records of unopened channels"},
         {"record of a channel that never announced itself: no stream holds it, so it was dropped",
          "records of channels that never announced themselves: no stream holds them, so they were dropped"}},
    };
    QStringList brief;
    QStringList details;
    // Zero counts add nothing; 1 takes the singular forms and any larger count the plural, e.g. "3
    // malformed datagrams".
    const auto add = [&](const sPart& part) {
        if (part.count) {
            const QString number = QString::number(static_cast<qulonglong>(part.count));
            const int form = part.count == 1 ? 0 : 1;
            brief << number + " " + part.brief[form];
            details << number + " " + part.detail[form];
        }
    };
    // The streams refused by the bounds, the programs refused for want of open files, storage or memory, then the
    // rest.
    add(parts[0]);
    for (const sRefusedPrograms* refused : {&noFiles, &noStorage, &noMemory}) {
        if (!refused->brief.isEmpty()) {
            brief << refused->brief;
            details << refused->detail;
        }
    }
    // Starts at 1 because parts[0] went in first.
    for (size_t i = 1; i < sizeof(parts) / sizeof(parts[0]); ++i) {
        add(parts[i]);
    }
    // Both texts are cleared, which Show_Server_Counts reads as "hide the label".
    if (brief.isEmpty()) {
        line.clear();
        tip.clear();
        return;
    }
    line = "Server since start: " + brief.join(", ");
    tip = "What the server refused or dropped since it started:\n" + details.join("\n");
}

void DEzovez::Show_Server_Counts()
{
    if (!m_pCore) {
        return;
    }
    QString line;
    QString tip;
    // Get_Server_Counts is read afresh on every tick.
    Server_Counts_Text(m_pCore->Get_Server_Counts(), line, tip);
    if (line.isEmpty()) {
        m_pServerCounts->hide();
        return;
    }
    // Text and tool tip are set only when the line changed, so an open tool tip is not reset on
    // every tick.
    if (m_pServerCounts->text() != line) {
        m_pServerCounts->setText(line);
        m_pServerCounts->setToolTip(tip);
    }
    m_pServerCounts->show();
}

void DEzovez::SLT_TimeCommands()
{
    // Commands wait while the tree is held or files are being opened: opening never nests.
    if (!m_pServer || m_iBusy || m_iOpening) {
        return;
    }
    // The command comes back owned by this slot; CRemoteServer::Free below releases it on every
    // path that got one.
    CRemoteServer::stCommand* command = m_pServer->Take();
    if (!command) {
        return;
    }
    if (!command->copy) {
        // The server could not keep a copy of this packet: nothing of it can be trusted, so it is skipped.
    } else if (command->command == Remote::eBringToFront) {
        // Deferred so the window is raised after this slot, and the timer tick that called it,
        // have returned.
        QTimer::singleShot(1, this, &DEzovez::SLT_TrayRestore);
    } else if (command->command == Remote::eOpenFile && command->size > Remote::HEADER_SIZE) {
        // The server queued this packet only with a zero byte inside it.
        const char* text = reinterpret_cast<const char*>(command->copy + Remote::HEADER_SIZE);
        // Bounded by the packet's payload size, so the text ends at its first zero byte or the
        // payload's end.
        const size_t length = strnlen(text, command->size - Remote::HEADER_SIZE);
        const QString path = QString::fromUtf8(text, static_cast<int>(length));
        const QFileInfo info(path);
        std::vector<QTreeWidgetItemStream*> handed;
        // Only an absolute path to an existing regular file is opened; anything else is logged and
        // dropped.
        if (info.isAbsolute() && info.isFile()) {
            // Taken before opening: afterwards an item counts as handed when its viewer is new, or
            // when it became the current item during Open_Files.
            const std::vector<QTreeWidgetItemStream*> before = With_Viewers();
            QTreeWidgetItem* const selected = m_cUi.m_pNodes->currentItem();
            QStringList files{path};
            Open_Files(files);
            // The viewers the file opened, or that of its stream listed already: the user asked for that stream.
            for (QTreeWidgetItemStream* item : With_Viewers()) {
                const bool opened = std::find(before.begin(), before.end(), item) == before.end();
                const bool chosen = item == m_cUi.m_pNodes->currentItem() && item != selected;
                if (opened || chosen) {
                    handed.push_back(item);
                }
            }
        } else if (m_pTrace) {
            K3_TRACE_WARNING(m_pTrace, m_hModule, "Handed-over path dropped, not an absolute file path: %s",
                             text);
        }
        // The window comes to the front first, then the handed stream's viewer over it.
        QTimer::singleShot(1, this, [this, handed] {
            SLT_TrayRestore();
            Raise_Viewers(handed);
        });
    }
    CRemoteServer::Free(command);
}

// ---------------------------------------------------------------------------------------------------------------
// Search

void DEzovez::SLT_Find_Show()
{
    m_cUi.m_pWgtSearch->setVisible(true);
    // Focus goes to the field so typing starts at once.
    m_cUi.m_pLed_Search->setFocus(Qt::OtherFocusReason);
}

void DEzovez::SLT_Find_Close()
{
    m_cUi.m_pWgtSearch->setVisible(false);
}

void DEzovez::SLT_Find_Next()
{
    Find_Step(true);
}

void DEzovez::SLT_Find_Prev()
{
    Find_Step(false);
}

void DEzovez::Find_Step(bool forward)
{
    // Searches column 0 only, ignoring letter case, over every item in tree order, whether
    // collapsed or not.
    QTreeWidget* tree = m_cUi.m_pNodes;
    const QString text = m_cUi.m_pLed_Search->text();
    if (text.isEmpty() || tree->topLevelItemCount() == 0) {
        return;
    }
    // With no current item the first top-level item becomes current and the search starts from it.
    QTreeWidgetItem* start = tree->currentItem();
    if (!start) {
        start = tree->topLevelItem(0);
        tree->setCurrentItem(start);
    }
    QTreeWidgetItemIterator it(start);
    // The iterator steps before it tests, so the current item itself is skipped and a repeated
    // search moves on; at either end of the tree nothing changes and it does not wrap round.
    for (forward ? ++it : --it; *it; forward ? ++it : --it) {
        if ((*it)->text(0).contains(text, Qt::CaseInsensitive)) {
            tree->setCurrentItem(*it);
            return;
        }
    }
}

void DEzovez::SLT_Find_Hihlight()
{
    // Turning it on only marks a repaint for the next tick's Highlight_Apply; turning it off
    // paints every item black at once.
    m_uHighlight = m_cUi.m_pBtn_Highlight->isChecked() ? 1 : 0;
    if (m_uHighlight) {
        m_uRehighlight = 1;
    } else {
        Set_Foreground(QColor(0, 0, 0, 255), false);
    }
}

void DEzovez::Highlight_Apply()
{
    // Runs only while highlighting is on and either the tree changed (m_uRehighlight) or the
    // search text was edited.
    if (!m_uHighlight || (!m_uRehighlight && !m_cUi.m_pLed_Search->m_bEdited)) {
        return;
    }
    Set_Foreground(QColor(0, 0, 255, 255), true);
    // Both marks are cleared, so later ticks do nothing until the tree or the text changes again.
    m_cUi.m_pLed_Search->m_bEdited = false;
    m_uRehighlight = 0;
}

// With onlyMatches, items whose column-0 text holds the search text get the colour and the others black.
void DEzovez::Set_Foreground(const QColor& colour, bool onlyMatches)
{
    const QString text = m_cUi.m_pLed_Search->text();
    const QBrush match(colour);
    const QBrush other(QColor(0, 0, 0, 255));
    // Visits every item, collapsed children included, and paints columns 0 to 2.
    for (QTreeWidgetItemIterator it(m_cUi.m_pNodes); *it; ++it) {
        QTreeWidgetItem* item = *it;
        const QBrush& brush = !onlyMatches || item->text(0).contains(text, Qt::CaseInsensitive) ? match : other;
        // An item ignores a brush equal to the one it has, so a pass that changes nothing stays quiet.
        for (int column = 0; column < 3; ++column) {
            item->setForeground(column, brush);
        }
    }
}

void DEzovez::SLT_Collapse_All()
{
    m_cUi.m_pNodes->collapseAll();
}

void DEzovez::SLT_Expand_All()
{
    m_cUi.m_pNodes->expandAll();
}

// ---------------------------------------------------------------------------------------------------------------
// Tray, showing and closing

void DEzovez::changeEvent(QEvent* event)
{
    // Only minimising with the tray setting at 1 goes to the tray; the hide is deferred so Qt
    // finishes the state change first.
    if (event && event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
        m_uMinimizeToTray == 1) {
        QTimer::singleShot(1, this, &DEzovez::SLT_TrayMinimize);
    }
    QMainWindow::changeEvent(event);
}

void DEzovez::SLT_TrayMinimize()
{
    // The tray icon is made once, on first use; with no system tray the window simply stays
    // minimised.
    if (!m_pTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        m_pTray = new QSystemTrayIcon(QIcon(":/Resources/Dezovez.png"), this);
        connect(m_pTray, &QSystemTrayIcon::activated, this, &DEzovez::SLT_Tray);
    }
    if (!m_pTray) {
        return;
    }
    m_pTray->setVisible(true);
    setVisible(false);
    // Viewers are hidden with the window; each viewer from GetViewer is released after use.
    for (unsigned int i = 0, count = GetViewersCount(); i < count; ++i) {
        if (Tz::IViewer* viewer = GetViewer(i)) {
            viewer->Set_Visible(0);
            viewer->Release();
        }
    }
}

void DEzovez::SLT_Tray(QSystemTrayIcon::ActivationReason reason)
{
    // Only a plain activation (Trigger) restores; other activations such as a double click do
    // nothing.
    if (reason == QSystemTrayIcon::Trigger) {
        SLT_TrayRestore();
    }
}

void DEzovez::SLT_TrayRestore()
{
    if (m_pTray) {
        m_pTray->hide();
    }
    setVisible(true);
    for (unsigned int i = 0, count = GetViewersCount(); i < count; ++i) {
        if (Tz::IViewer* viewer = GetViewer(i)) {
            viewer->Set_Visible(1);
            viewer->Release();
        }
    }
    // Clears only the minimised bit, so a maximised window comes back maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

std::vector<QTreeWidgetItemStream*> DEzovez::With_Viewers()
{
    // A snapshot of raw item pointers: callers compare them with a later snapshot and never keep
    // them across deletions.
    std::vector<QTreeWidgetItemStream*> items;
    for (auto* cell = m_cViewers.Get_Head(); cell; cell = cell->next) {
        if (cell->element) {
            items.push_back(cell->element);
        }
    }
    return items;
}

void DEzovez::Raise_Viewers(const std::vector<QTreeWidgetItemStream*>& items)
{
    // Only items still listed with a viewer: any of them may have been closed since the list was made.
    const std::vector<QTreeWidgetItemStream*> now = With_Viewers();
    for (QTreeWidgetItemStream* item : items) {
        if (std::find(now.begin(), now.end(), item) == now.end()) {
            continue;
        }
        if (Tz::IViewer* viewer = item->Get_Viewer()) {
            viewer->Show();
            viewer->Release();
        }
    }
}

void DEzovez::showEvent(QShowEvent* event)
{
    // The start-up files open once the window is up; the list is emptied then, so a later showing opens nothing.
    if (!m_rStartFiles.isEmpty()) {
        // Deferred with a zero timer so the files open after the window has finished showing.
        QTimer::singleShot(0, this, [this] { Open_Files(m_rStartFiles); });
    }
    QMainWindow::showEvent(event);
    if (m_pTray) {
        // Once the window is shown again, the tray icon is hidden on the next turn of the event
        // loop.
        QTimer::singleShot(1, m_pTray, &QSystemTrayIcon::hide);
    }
}

void DEzovez::closeEvent(QCloseEvent* event)
{
    // Retried every TICK_MS through close() until the running operation has returned.
    if (m_iBusy || m_iOpening) {
        // A deletion, menu, viewer creation or file opening is still running: close once it has returned.
        event->ignore();
        QTimer::singleShot(TICK_MS, this, &QWidget::close);
        return;
    }
    // Saved before the viewers and the tree are torn down, while the window still has its size and
    // column widths.
    Settings_Save();
    // Viewers are closed before they are released, so that each saves what it keeps on closing.
    for (auto* cell = m_cViewers.Get_Head(); cell; cell = cell->next) {
        if (Tz::IViewer* viewer = cell->element ? cell->element->Get_Viewer() : nullptr) {
            viewer->Close();
            viewer->Release();
        }
    }
    // The lists are emptied after the viewers were closed, then the tree items themselves go.
    m_cViewers.Clear(0);
    m_cLive.Clear(0);
    m_cOffline.Clear(0);
    m_cUi.m_pNodes->clear();
    QMainWindow::closeEvent(event);
}

void DEzovez::SLT_Menu_Exit()
{
    close();
}

void DEzovez::SLT_Menu_About()
{
    // Built once: its plug-in list is filled on first opening and not refreshed afterwards.
    if (!m_pAbout) {
        m_pAbout = new CAboutDlg(this, Qt::Window);
        m_pAbout->Plugins_Clear();
        // By kind: provider, storage, viewer, the other mode's viewers (never listed), dispatcher, processor.
        static const char* const SUFFIX[] = {" (Provider)", " (Storage)", " (Viewer)", "", " (Dispatcher)",
                                             " (Processor)"};
        // kind runs 0 to 5, matching the six entries of SUFFIX; a new plug-in kind needs an entry
        // there and a larger bound here.
        for (uint32_t kind = 0; m_pCore && kind < 6; ++kind) {
            const auto type = static_cast<Tz::ePluginType>(kind);
            for (uint32_t i = 0, count = m_pCore->Get_Plugins_Count(type); i < count; ++i) {
                Tz::stPluginInfo info;
                memset(&info, 0, sizeof(info));
                if (!m_pCore->Get_Plugin_Info(type, i, &info)) {
                    continue;
                }
                // Bounded by the field, so a name filling it without a zero byte is cut at the
                // field's end.
                const size_t length = strnlen(info.pName, sizeof(info.pName));
                QString name = QString::fromUtf8(info.pName, static_cast<int>(length));
                name += SUFFIX[kind];
                m_pAbout->Plugins_Add(name);
            }
        }
    }
    m_pAbout->show();
}

// ---------------------------------------------------------------------------------------------------------------
// Settings

CProperty* DEzovez::Find_Property(const char* path, bool log)
{
    // A property found here is returned with a reference that the caller Releases, as every caller
    // below does.
    CProperty* root = m_pCore ? m_pCore->Get_Properties() : nullptr;
    CProperty* found = nullptr;
    if (root && root->Get_SubItem(path, found) && found) {
        return found;
    }
    if (log && m_pTrace) {
        K3_TRACE_ERROR(m_pTrace, m_hModule, "Property %s not found!", path);
    }
    return nullptr;
}

void DEzovez::Set_Enum(const char* path, int32_t index)
{
    // A missing property is passed over silently (no log).
    if (CProperty* property = Find_Property(path, false)) {
        property->Set_Current_Index(index);
        property->Release();
    }
}

void DEzovez::Mirror(CProperty* property, uint32_t& member, QAction* check)
{
    // Any other index, or -1 from a failed read, leaves both the member and the check mark
    // unchanged.
    const int32_t index = Enum_Index(property);
    if (index == 0 || index == 1) {
        member = static_cast<uint32_t>(index);
        Set_Checked(check, index == 1);
    }
}

void DEzovez::Settings_Load()
{
    if (!m_pNode) {
        return;
    }
    if (m_pCore) {
        // Auto view only drives its check mark; the window keeps no member for it.
        uint32_t unused = 0;
        if (CProperty* group = Find_Property(UI_GROUP, true)) {
            // From here on a changed property of the group reaches Apply; the destructor removes
            // it again.
            group->Set_Applyer(this, 1);
            group->Release();
        }
        if (CProperty* property = Find_Property(PROP_TRAY, true)) {
            Mirror(property, m_uMinimizeToTray, m_cUi.m_pMinimizeToTray);
            property->Release();
        }
        if (CProperty* property = Find_Property(PROP_MAX_COUNT, true)) {
            // A failed read keeps m_uMaxCount as it was.
            Int_Value(property, m_uMaxCount);
            property->Release();
        }
        if (CProperty* property = Find_Property(PROP_AUTO_DELETE, true)) {
            Mirror(property, m_uAutoDelete, nullptr);
            property->Release();
        }
        if (CProperty* property = Find_Property(PROP_ON_TOP, true)) {
            Mirror(property, m_uOnTop, m_cUi.m_pOnTop);
            property->Release();
            // Runs only when the property was found, after m_uOnTop has been read from it.
            Apply_OnTop();
        }
        if (CProperty* property = Find_Property(PROP_NEW_ON_TOP, true)) {
            Mirror(property, m_uNewOnTop, m_cUi.m_pNewStreamsOnTop);
            property->Release();
        }
        if (CProperty* property = Find_Property(PROP_AUTO_EXPAND, true)) {
            Mirror(property, m_uAutoExpand, m_cUi.m_pAutoExpand);
            property->Release();
        }
        if (CProperty* property = Find_Property(PROP_CONVERT_TIME, true)) {
            const int32_t index = Enum_Index(property);
            if (index == 0 || index == 1) {
                // Index 0 checks local time and 1 remote time; the exclusive group unchecks the
                // other.
                Set_Checked(index == 0 ? m_cUi.m_pLocalTime : m_cUi.m_pTimeRemote, true);
            }
            property->Release();
        }
        if (CProperty* property = Find_Property(PROP_AUTO_VIEW, true)) {
            Mirror(property, unused, m_cUi.m_pAutoView);
            property->Release();
        }
    }

    // The saved hex geometry is tried first; only when it is missing or rejected is the X, Y, W, H
    // placement used, and only if IsOnDisplay accepts it.
    Tz::IBNode* window = nullptr;
    if (m_pNode->GetChildFirst("Window", &window) == 0 && window) {
        int x = 0;
        int y = 0;
        int w = 0;
        int h = 0;
        // A missing attribute leaves its value at 0.
        window->GetAttrInt32("X", &x);
        window->GetAttrInt32("Y", &y);
        window->GetAttrInt32("W", &w);
        window->GetAttrInt32("H", &h);
        QByteArray geometry;
        char* hex = nullptr;
        if (window->GetAttrText("Geometry", &hex) == 0 && hex) {
            geometry = QByteArray::fromHex(QByteArray(hex));
        }
        if (!restoreGeometry(geometry) && IsOnDisplay(x, y, w, h)) {
            move(x, y);
            resize(w, h);
        }
        window->Release();
    }

    Tz::IBNode* tree = nullptr;
    if (m_pNode->GetChildFirst("Tree", &tree) == 0 && tree) {
        int first = 0;
        int second = 0;
        // Width attributes that are missing set a width of 0.
        tree->GetAttrInt32("H1W", &first);
        tree->GetAttrInt32("H2W", &second);
        m_cUi.m_pNodes->setColumnWidth(0, first);
        m_cUi.m_pNodes->setColumnWidth(1, second);
        tree->Release();
    }

    Tz::IBNode* shortcuts = nullptr;
    if (m_pNode->GetChildFirst("ShortCuts", &shortcuts) == 0 && shortcuts) {
        // Each Action node holds an ID, the index into m_cActions, and its keys in portable text;
        // IDs out of range or without keys are skipped.
        Tz::IBNode* action = nullptr;
        shortcuts->GetChildFirst("Action", &action);
        while (action) {
            int id = -1;
            char* keys = nullptr;
            if (action->GetAttrInt32("ID", &id) != 0) {
                id = -1;
            }
            if (id >= 0 && id < m_cActions.size() && action->GetAttrText("Keys", &keys) == 0 && keys) {
                m_cActions[id]->setShortcut(QKeySequence::fromString(QString::fromUtf8(keys),
                                                                     QKeySequence::PortableText));
            }
            // The next sibling is fetched before the current node is released.
            Tz::IBNode* next = nullptr;
            action->GetNext(&next);
            action->Release();
            action = next;
        }
        shortcuts->Release();
    }
}

void DEzovez::Settings_Save()
{
    if (!m_pNode) {
        return;
    }
    // Returns the first child of that name, creating it when absent; it may still be null if
    // creation fails, which the callers test.
    auto childOf = [this](const char* name) {
        Tz::IBNode* child = nullptr;
        if (m_pNode->GetChildFirst(name, &child) != 0 || !child) {
            child = nullptr;
            m_pNode->AddChildEmpty(name, &child);
        }
        return child;
    };
    if (Tz::IBNode* window = childOf("Window")) {
        window->SetAttrInt32("X", x());
        window->SetAttrInt32("Y", y());
        window->SetAttrInt32("W", width());
        window->SetAttrInt32("H", height());
        // Written as hex text so it fits a text attribute; Settings_Load decodes it with fromHex.
        window->SetAttrText("Geometry", saveGeometry().toHex().constData());
        window->Release();
    }
    if (Tz::IBNode* tree = childOf("Tree")) {
        tree->SetAttrInt32("H1W", m_cUi.m_pNodes->columnWidth(0));
        tree->SetAttrInt32("H2W", m_cUi.m_pNodes->columnWidth(1));
        tree->SetAttrInt32("H3W", m_cUi.m_pNodes->columnWidth(2));
        tree->Release();
    }
    // Shortcuts are rewritten only after the shortcut dialog reported a change; otherwise the
    // stored node is left as it is.
    if (m_uShortcutsChanged) {
        Tz::IBNode* old = nullptr;
        if (m_pNode->GetChildFirst("ShortCuts", &old) == 0 && old) {
            // The whole old node goes, so IDs of actions no longer listed vanish and no Action is
            // written twice.
            m_pNode->DelChild(old);
            old->Release();
        }
        Tz::IBNode* shortcuts = nullptr;
        if (m_pNode->AddChildEmpty("ShortCuts", &shortcuts) == 0 && shortcuts) {
            for (int id = 0; id < m_cActions.size(); ++id) {
                if (!m_cActions[id]) {
                    continue;
                }
                Tz::IBNode* action = nullptr;
                if (shortcuts->AddChildEmpty("Action", &action) == 0 && action) {
                    action->SetAttrInt32("ID", id);
                    // An action without a shortcut is saved with empty keys.
                    const QByteArray keys = m_cActions[id]->shortcut().toString(QKeySequence::PortableText).toUtf8();
                    action->SetAttrText("Keys", keys.constData());
                    action->Release();
                }
            }
            shortcuts->Release();
        }
    }
}

int DEzovez::IsOnDisplay(int x, int y, int w, int h)
{
    // Both the top-left corner and the middle must lie on one screen: x=100, y=100, w=800, h=600
    // tests (100,100) and (500,400).
    const QPoint corner(x, y);
    const QPoint middle(x + w / 2, y + h / 2);
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        if (area.contains(corner) && area.contains(middle)) {
            return 1;
        }
    }
    return 0;
}

void DEzovez::Apply_OnTop()
{
    // Read before setWindowFlag, which hides a shown window.
    const bool wasVisible = isVisible();
    const Qt::WindowFlags before = windowFlags();
    setWindowFlag(Qt::WindowStaysOnTopHint, m_uOnTop == 1);
    // Changing the flags hides a window; only a window that was shown is shown again, so the entry keeps the
    // first showing and a window in the tray stays hidden.
    if (wasVisible && windowFlags() != before) {
        show();
    }
}

CProperty::tBool DEzovez::Apply(CProperty* property, const void*)
{
    // Returns 0 only for a missing property or name; every other name, unknown ones included,
    // returns 1.
    if (!property || !property->Get_Name()) {
        return 0;
    }
    const char* name = property->Get_Name();
    auto is = [name](const char* text) { return strcasecmp(name, text) == 0; };
    uint32_t unused = 0;
    if (is("Maximum count")) {
        Int_Value(property, m_uMaxCount);
    } else if (is("On Auto delete")) {
        Mirror(property, m_uAutoDelete, nullptr);
    } else if (is("Minimize to tray")) {
        Mirror(property, m_uMinimizeToTray, m_cUi.m_pMinimizeToTray);
    } else if (is("On top")) {
        Mirror(property, m_uOnTop, m_cUi.m_pOnTop);
        Apply_OnTop();
    } else if (is("New items on top")) {
        Mirror(property, m_uNewOnTop, m_cUi.m_pNewStreamsOnTop);
    } else if (is("Auto-expand new items")) {
        Mirror(property, m_uAutoExpand, m_cUi.m_pAutoExpand);
    } else if (is("Convert stream time")) {
        const int32_t index = Enum_Index(property);
        if (index == 0 || index == 1) {
            Set_Checked(index == 0 ? m_cUi.m_pLocalTime : m_cUi.m_pTimeRemote, true);
        }
    } else if (is("Auto view")) {
        Mirror(property, unused, m_cUi.m_pAutoView);
    }
    return 1;
}

void DEzovez::SLT_Menu_OnTop(bool checked)
{
    // Unlike the other toggles, this applies the flag at once as well as writing the property.
    Set_Enum(PROP_ON_TOP, checked ? 1 : 0);
    m_uOnTop = checked ? 1 : 0;
    Apply_OnTop();
}

void DEzovez::SLT_Menu_MinimizeToTray(bool checked)
{
    // Only the property is written; m_uMinimizeToTray follows when Apply is called for it.
    Set_Enum(PROP_TRAY, checked ? 1 : 0);
}

void DEzovez::SLT_Menu_NewStreamsOnTop(bool checked)
{
    Set_Enum(PROP_NEW_ON_TOP, checked ? 1 : 0);
}

void DEzovez::SLT_Menu_AutoExpand(bool checked)
{
    Set_Enum(PROP_AUTO_EXPAND, checked ? 1 : 0);
}

void DEzovez::SLT_Menu_AutoView(bool checked)
{
    Set_Enum(PROP_AUTO_VIEW, checked ? 1 : 0);
}

void DEzovez::SLT_Menu_RemoteTime(bool checked)
{
    // In the exclusive group, unchecking the other action emits toggled(false), which is ignored
    // so the property is written once.
    if (checked) {
        Set_Enum(PROP_CONVERT_TIME, 1);
    }
}

void DEzovez::SLT_Menu_LocalTime(bool checked)
{
    if (checked) {
        Set_Enum(PROP_CONVERT_TIME, 0);
    }
}

void DEzovez::SLT_Menu_Settings()
{
    // The dialog may change "On top", so Apply_OnTop runs again afterwards.
    QProp_Exec("Zelmar properties", m_pCore ? m_pCore->Get_Properties() : nullptr, false, this, Qt::WindowFlags());
    Apply_OnTop();
}

void DEzovez::SLT_Shortcuts_Show()
{
    // Only marks the change; Settings_Save writes the shortcuts on closing.
    if (QShortCut_Exec(m_cActions, this)) {
        m_uShortcutsChanged = 1;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The stream tree

void DEzovez::Pull_Streams()
{
    if (!m_pStreams) {
        return;
    }
    int added = 0;
    // At most PULL_PER_TICK streams per tick, so a burst of new streams is spread over several
    // ticks.
    for (int i = 0; i < PULL_PER_TICK; ++i) {
        Tz::IStorageReader* reader = nullptr;
        Tz::IStreamEx* stream = nullptr;
        // Stops at the first result other than eOk.
        if (m_pStreams->Pull(reader, stream, 0) != Tz::eOk) {
            break;
        }
        const int result = TreeWidget_Add(reader, stream, nullptr);
        // The pulled references are released here, whatever TreeWidget_Add did with them.
        if (stream) {
            stream->Release();
        }
        if (reader) {
            reader->Release();
        }
        // A failed add ends this tick's pulling.
        if (!result) {
            break;
        }
        ++added;
    }
    if (added) {
        m_uRehighlight = 1;
    }
}

int DEzovez::TreeWidget_Add(Tz::IStorageReader* reader, Tz::IStreamEx* stream, QTreeWidgetItemStream** out)
{
    // Returns 0 only without a reader; each other call adds one stream item, creating its host and
    // process items when none match.
    if (out) {
        *out = nullptr;
    }
    if (!reader) {
        return 0;
    }
    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    reader->Get_Info(&info);
    // Texts from a plug-in are bounded by their fields before they are compared or copied.
    char node[QTreeWidgetItemNode::NAME_SIZE];
    // The name is cut to NAME_SIZE - 1 characters so the terminator always fits.
    const size_t nodeLength = strnlen(info.pNode, sizeof(node) - 1);
    memcpy(node, info.pNode, nodeLength);
    node[nodeLength] = '\0';
    // One byte more than the field and zero-filled, so a name filling the whole field still ends
    // in a zero byte.
    char field[sizeof(info.pProcessName) + 1] = {};
    memcpy(field, info.pProcessName, sizeof(info.pProcessName));
    char process[QTreeWidgetItemProcess::NAME_SIZE];
    QTreeWidgetItemStream::Copy_Name(process, sizeof(process), field);
    char streamField[sizeof(info.pStreamName) + 1] = {};
    memcpy(streamField, info.pStreamName, sizeof(info.pStreamName));

    QTreeWidget* tree = m_cUi.m_pNodes;
    QTreeWidgetItemNode* host = nullptr;
    for (int i = 0; !host && i < tree->topLevelItemCount(); ++i) {
        auto* candidate = As_Node(tree->topLevelItem(i));
        // A host matches by node name and address; a process by name, start time and PID, within
        // that host only.
        if (candidate && candidate->Is_Node(node, &info.sAddress)) {
            host = candidate;
        }
    }
    if (!host) {
        host = new QTreeWidgetItemNode(tree, node, &info.sAddress);
        if (m_uNewOnTop == 1) {
            // A new top-level item is appended at the end, so it is taken out and put back at
            // index 0.
            tree->insertTopLevelItem(0, tree->takeTopLevelItem(tree->indexOfTopLevelItem(host)));
        }
    }
    QTreeWidgetItemProcess* owner = nullptr;
    for (int i = 0; !owner && i < host->childCount(); ++i) {
        auto* candidate = As_Process(host->child(i));
        if (candidate && candidate->Is_Process(process, &info.sProcessTime, info.dwProcessId)) {
            owner = candidate;
        }
    }
    if (!owner) {
        owner = new QTreeWidgetItemProcess(host, process, &info.sProcessTime, info.dwProcessId);
        if (m_uNewOnTop == 1) {
            host->insertChild(0, host->takeChild(host->indexOfChild(owner)));
        }
    }
    // The item is told the current tick, against which Update ages it in Refresh_Live.
    auto* item = new QTreeWidgetItemStream(owner, streamField, &info.sStreamTime, reader, stream, m_fnClock());
    if (m_uAutoExpand == 1) {
        item->setExpanded(true);
        owner->setExpanded(true);
        host->setExpanded(true);
    }
    if (out) {
        *out = item;
    }
    // Only an item with a live stream joins the live list; a stream opened from storage alone sits
    // in no list until it gets a viewer.
    if (stream) {
        m_cLive.Add_After(m_cLive.Get_Tail(), item);
    }
    m_uRehighlight = 1;
    return 1;
}

void DEzovez::Refresh_Live(uint32_t now)
{
    // next is read first because Cell_Release frees the cell.
    auto* cell = m_cLive.Get_Head();
    while (cell) {
        auto* next = cell->next;
        QTreeWidgetItemStream* item = cell->element;
        // An Update result of 0 moves the item to the end of the off-line list, so that list runs
        // from the first to go off-line to the last, which Trim_Offline relies on.
        if (item && item->Update(now) == 0) {
            m_cLive.Cell_Release(cell, 1, 0);
            m_cOffline.Add_After(m_cOffline.Get_Tail(), item);
        }
        cell = next;
    }
}

void DEzovez::Drop_Closed_Viewers()
{
    // Cells whose item lost its viewer are dropped as well as those whose viewer reports Closed.
    auto* cell = m_cViewers.Get_Head();
    while (cell) {
        auto* next = cell->next;
        QTreeWidgetItemStream* item = cell->element;
        Tz::IViewer* viewer = item ? item->Get_Viewer() : nullptr;
        if (!viewer) {
            m_cViewers.Cell_Release(cell, 1, 0);
        } else {
            if (viewer->Closed()) {
                item->Release_Viewer();
                m_cViewers.Cell_Release(cell, 1, 0);
            }
            viewer->Release();
        }
        cell = next;
    }
}

void DEzovez::Trim_Offline()
{
    // Maximum count N leaves at most N - 1 off-line streams; streams with a viewer are never trimmed.
    auto* cell = m_cOffline.Get_Head();
    // With maximum count 5 and 7 streams off-line, the three oldest without a viewer go and 4
    // remain; with 0 every one without a viewer goes.
    while (cell && m_cOffline.Get_Count() >= m_uMaxCount) {
        QTreeWidgetItemStream* item = cell->element;
        if (!item) {
            break;
        }
        auto* next = cell->next;
        // A stream with a viewer is stepped over, so the count may stay above the limit until its
        // viewer closes.
        if (!item->Has_Viewer()) {
            m_cOffline.Cell_Release(cell, 1, 0);
            // No busy dialog and no events pumped: the tick must never let other code run under it. A stream that
            // stored nothing leaves no folder behind whatever the setting: senders that open streams and never log
            // (made-up programs among them) would otherwise fill the disk with empty folders, one a stream.
            Delete_Item(item, m_uAutoDelete || !item->Holds_Records(), false);
        }
        cell = next;
    }
}

void DEzovez::Link_Successions()
{
    QTreeWidget* tree = m_cUi.m_pNodes;
    std::vector<QTreeWidgetItemStream*> streams;
    std::vector<Succession::sSpan> spans;
    // The stable sort keeps tree order within a channel, and the notes Link returns follow that
    // order, so notes[m - k] belongs to streams[m].
    auto byChannel = [](QTreeWidgetItemStream* left, QTreeWidgetItemStream* right) {
        return left->Channel() < right->Channel();
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* host = tree->topLevelItem(i);
        for (int j = 0; j < host->childCount(); ++j) {
            // One process item is one program instance: its host, name, start time and PID are the same.
            QTreeWidgetItem* process = host->child(j);
            streams.clear();
            for (int k = 0; k < process->childCount(); ++k) {
                if (QTreeWidgetItemStream* stream = As_Stream(process->child(k))) {
                    streams.push_back(stream);
                }
            }
            std::stable_sort(streams.begin(), streams.end(), byChannel);
            // Each pass of this loop handles one run of streams with an equal channel, from k up
            // to end.
            for (size_t k = 0; k < streams.size();) {
                size_t end = k + 1;
                while (end < streams.size() && streams[end]->Channel() == streams[k]->Channel()) {
                    ++end;
                }
                // A lone stream, or streams without a channel, get an empty note, which also
                // clears one left from an earlier tick.
                if (end - k < 2 || streams[k]->Channel().isEmpty()) {
                    for (; k < end; ++k) {
                        streams[k]->Put_Succession({});
                    }
                    continue;
                }
                spans.clear();
                for (size_t m = k; m < end; ++m) {
                    spans.push_back(streams[m]->Record_Span());
                }
                const std::vector<Succession::sNote> notes = Succession::Link(spans);
                for (size_t m = k; m < end; ++m) {
                    streams[m]->Put_Succession(notes[m - k]);
                }
                k = end;
            }
        }
    }
}

void DEzovez::Roll_Up()
{
    QTreeWidget* tree = m_cUi.m_pNodes;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (auto* host = As_Tree_Item(tree->topLevelItem(i))) {
            host->Get_State();
            host->Get_Connection();
        }
    }
}

void DEzovez::SLT_TreeWidget_Item_Open(QTreeWidgetItem* item, int)
{
    // Ignored while busy, since the tree must stay still then.
    if (!item || m_iBusy) {
        return;
    }
    auto* stream = As_Stream(item);
    if (!stream) {
        // Any item that is not a stream only expands.
        item->setExpanded(true);
        return;
    }
    // A stream that already has a viewer brings it forward rather than opening a second one.
    if (Tz::IViewer* viewer = stream->Get_Viewer()) {
        viewer->Show();
        viewer->Release();
        return;
    }
    Tz::IStorageReader* reader = stream->Get_Reader();
    if (!reader) {
        return;
    }
    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    reader->Get_Info(&info);
    // A viewer never takes the descriptors the window, the storages and new programs' streams need.
    const DescriptorReserve::sCount descriptors = DescriptorReserve::Count();
    if (!DescriptorReserve::Viewer_Allowed(descriptors)) {
        Tell_Refused("Viewer", DescriptorReserve::RESERVE, descriptors);
        reader->Release();
        return;
    }
    Tz::IStreamEx* live = stream->Get_Extra();
    Tz::IViewer* viewer = nullptr;
    if (m_pCore) {
        // The plug-in may run events while it builds its window; the busy mark keeps the item alive meanwhile.
        CBusy busy(this);
        // The stream type selects the viewer plug-in; the window's handle and this window are
        // passed along with the reader and the live stream.
        viewer = m_pCore->Create_Viewer(reinterpret_cast<void*>(winId()), &info.sType, reader, live, this);
    }
    // Stored even when null; only a viewer actually made joins m_cViewers, which
    // Drop_Closed_Viewers later prunes.
    stream->Put_Viewer(viewer);
    if (viewer) {
        m_cViewers.Add_After(m_cViewers.Get_Tail(), stream);
    }
    if (live) {
        live->Release();
    }
    reader->Release();
    if (viewer) {
        // A viewer made means descriptors were free, so an earlier refusal is no longer shown.
        m_pViewersRefused->hide();
        viewer->Show();
        viewer->Release();
    }
}

void DEzovez::Tell_Refused(const char* what, size_t needed, const DescriptorReserve::sCount& descriptors)
{
    m_pViewersRefused->setText(Refused_Text(QString::fromUtf8(what), descriptors.free));
    // The limit and the number the check needed are filled in by one arg call.
    m_pViewersRefused->setToolTip(
        QString("The server may open %1 files. It keeps some of them for its window, the stored streams it opens "
                "and new\nprograms' streams: this opens only while %2 are free. Close viewers or streams, or start "
                "the\nserver with a higher open-file limit (ulimit -n).")
            .arg(QString::number(descriptors.limit), QString::number(needed)));
    m_pViewersRefused->show();
    if (m_pTrace) {
        K3_TRACE_WARNING(m_pTrace, m_hModule, "%s not opened: %u open files left of %u", what,
                         static_cast<unsigned>(descriptors.free), static_cast<unsigned>(descriptors.limit));
    }
}

QString DEzovez::Refused_Text(const QString& what, size_t left)
{
    // All at once: a "%" in what's text is never taken for a place of the numbers.
    return QString("%1 not opened: only %2 %3 left")
        .arg(what, QString::number(left), left == 1 ? QString("open file") : QString("open files"));
}

bool DEzovez::Dialog_Allowed(const char* what)
{
    // Like the viewer check, but against the number a dialog needs; success hides an earlier
    // refusal.
    const DescriptorReserve::sCount descriptors = DescriptorReserve::Count();
    if (DescriptorReserve::Dialog_Allowed(descriptors)) {
        m_pViewersRefused->hide();
        return true;
    }
    Tell_Refused(what, DescriptorReserve::DIALOG, descriptors);
    return false;
}

void DEzovez::Forget(QTreeWidgetItemStream* item)
{
    // Every cell holding the item is removed from all three lists, so no list keeps a pointer once
    // the item is deleted.
    for (CItemList* list : {&m_cLive, &m_cViewers, &m_cOffline}) {
        auto* cell = list->Get_Head();
        while (cell) {
            auto* next = cell->next;
            if (cell->element == item) {
                list->Cell_Release(cell, 1, 0);
            }
            cell = next;
        }
    }
}

void DEzovez::TreeWidget_Delete_Stream(QTreeWidgetItemStream* item, unsigned deleteFiles)
{
    // The busy mark keeps the tick, menus and closing away while the stream goes.
    if (m_iBusy) {
        return;
    }
    CBusy busy(this);
    Delete_Stream(item, deleteFiles);
}

void DEzovez::Delete_Stream(QTreeWidgetItemStream* item, unsigned deleteFiles)
{
    if (!item) {
        return;
    }
    // Forget comes first, so the tick never sees the item half torn down.
    Forget(item);
    // The viewer goes first: its worker threads have stopped before the stream and its files go.
    if (Tz::IViewer* viewer = item->Get_Viewer()) {
        viewer->Close();
        viewer->Release();
    }
    // Released even without a viewer, so the item keeps no viewer reference.
    item->Release_Viewer();
    if (Tz::IStreamEx* stream = item->Get_Extra()) {
        stream->Close();
        stream->Release();
    }
    item->Release_Stream();
    // Files are deleted through the reader only when asked; a failure is logged and the item is
    // removed anyway.
    if (deleteFiles) {
        if (Tz::IStorageReader* reader = item->Get_Reader()) {
            if (reader->Delete() != Tz::eOk && m_pTrace) {
                K3_TRACE_ERROR(m_pTrace, m_hModule, "Stream {%s} files could not be deleted",
                               item->text(0).toUtf8().constData());
            }
            reader->Release();
        }
    }
    // Deleting the item takes it out of its parent; empty parents are left for the callers to
    // remove.
    delete item;
}

void DEzovez::Delete_Process(QTreeWidgetItem* process, unsigned deleteFiles, bool pump)
{
    // Always child 0: each deletion removes it from the process, so the count falls until the loop
    // ends.
    while (process->childCount() > 0) {
        QTreeWidgetItem* child = process->child(0);
        if (auto* stream = As_Stream(child)) {
            Delete_Stream(stream, deleteFiles);
        } else {
            // Not a stream: deleted as a plain item, so the loop always ends.
            delete child;
        }
        if (pump) {
            // Pumping lets the progress dialog repaint between children.
            QApplication::processEvents();
        }
    }
    delete process;
}

QTreeWidgetItem* DEzovez::Remove_Empty(QTreeWidgetItem* item, bool pump)
{
    // Climbs while the item is childless: removing the last stream of a host's only process
    // deletes the process, then the host, and returns null.
    while (item && item->childCount() == 0) {
        QTreeWidgetItem* parent = item->parent();
        delete item;
        if (pump) {
            QApplication::processEvents();
        }
        item = parent;
    }
    return item;
}

void DEzovez::Recolor_Processes(QTreeWidgetItem* host, bool pump)
{
    // Only process items are recoloured; any other child is passed over.
    for (int i = 0; host && i < host->childCount(); ++i) {
        if (auto* process = As_Process(host->child(i))) {
            process->Update_Color();
            if (pump) {
                QApplication::processEvents();
            }
        }
    }
}

void DEzovez::TreeWidget_Delete(QTreeWidgetItem* item, unsigned deleteFiles)
{
    if (m_iBusy) {
        return;
    }
    CBusy busy(this);
    Delete_Item(item, deleteFiles, true);
}

void DEzovez::Delete_Item(QTreeWidgetItem* item, unsigned deleteFiles, bool pump)
{
    if (!item) {
        return;
    }
    // The dialog exists only when pumping, so the tick's trimming never shows one.
    std::unique_ptr<QProgressDialog> dialog;
    if (pump) {
        dialog.reset(new QProgressDialog(this));
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setWindowTitle(deleteFiles ? "Delete files ..." : "Close streams ...");
        dialog->setLabelText("");
        dialog->setRange(0, 0);
        dialog->setValue(0);
        dialog->show();
    }
    // Read before the item is deleted, for Remove_Empty below.
    QTreeWidgetItem* parent = item->parent();
    QTreeWidgetItem* host = nullptr;
    if (auto* stream = As_Stream(item)) {
        Delete_Stream(stream, deleteFiles);
    } else if (As_Process(item)) {
        // host is kept only for a process, so its remaining processes can be recoloured when the
        // host survives.
        host = parent;
        Delete_Process(item, deleteFiles, pump);
    } else {
        // Neither stream nor process: a host, emptied child by child.
        while (item->childCount() > 0) {
            QTreeWidgetItem* child = item->child(0);
            if (As_Process(child)) {
                Delete_Process(child, deleteFiles, pump);
            } else if (auto* stream = As_Stream(child)) {
                Delete_Stream(stream, deleteFiles);
            } else {
                delete child;
            }
            if (pump) {
                QApplication::processEvents();
            }
        }
        delete item;
    }
    // For a host the parent is null and nothing is climbed; for a stream the emptied process and
    // host go too.
    QTreeWidgetItem* left = Remove_Empty(parent, pump);
    if (host && left == host) {
        Recolor_Processes(host, pump);
    }
    if (dialog) {
        dialog->hide();
        dialog->close();
    }
}

void DEzovez::TreeWidget_Delete_Group(Tz::eStreamConnection connection, unsigned deleteFiles)
{
    if (m_iBusy) {
        return;
    }
    CBusy busy(this);
    QProgressDialog dialog(this);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setWindowTitle("Close streams ...");
    dialog.setLabelText("");
    dialog.setRange(0, 0);
    dialog.setValue(0);
    dialog.show();

    QTreeWidget* tree = m_cUi.m_pNodes;
    std::vector<QTreeWidgetItemStream*> streams;
    std::vector<QTreeWidgetItem*> processes;
    // Collected first, since deleting during the walk would shift the indexes; each process is
    // listed once.
    for (int h = 0; h < tree->topLevelItemCount(); ++h) {
        QTreeWidgetItem* host = tree->topLevelItem(h);
        for (int p = 0; p < host->childCount(); ++p) {
            QTreeWidgetItem* process = host->child(p);
            bool collected = false;
            for (int s = 0; s < process->childCount(); ++s) {
                auto* stream = As_Stream(process->child(s));
                // The group's enum value is compared with the stream's connection state as an int.
                if (stream && stream->Get_Connection() == static_cast<int>(connection)) {
                    streams.push_back(stream);
                    if (!collected) {
                        processes.push_back(process);
                        collected = true;
                    }
                }
            }
        }
    }
    for (QTreeWidgetItemStream* stream : streams) {
        Delete_Stream(stream, deleteFiles);
    }
    for (QTreeWidgetItem* process : processes) {
        // Only processes emptied by this pass go, with their hosts if those empty too.
        if (process->childCount() == 0) {
            QApplication::processEvents();
            Remove_Empty(process, true);
        }
    }
    // Every remaining host is recoloured, not only those touched.
    for (int h = 0; h < tree->topLevelItemCount(); ++h) {
        Recolor_Processes(tree->topLevelItem(h), true);
    }
    dialog.hide();
    dialog.close();
}

void DEzovez::SLT_Context_Menu_Close()
{
    TreeWidget_Delete(m_cUi.m_pNodes->currentItem(), 0);
}

void DEzovez::SLT_Context_Menu_Delete()
{
    TreeWidget_Delete(m_cUi.m_pNodes->currentItem(), 1);
}

void DEzovez::Delete_All(unsigned deleteFiles)
{
    if (m_iBusy) {
        return;
    }
    CBusy busy(this);
    QTreeWidget* tree = m_cUi.m_pNodes;
    // Snapshot of the top-level items, since each deletion shifts the indexes.
    std::vector<QTreeWidgetItem*> hosts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        hosts.push_back(tree->topLevelItem(i));
    }
    for (QTreeWidgetItem* host : hosts) {
        Delete_Item(host, deleteFiles, true);
    }
}

void DEzovez::SLT_Close_All()
{
    Delete_All(0);
}

void DEzovez::SLT_Delete_All()
{
    Delete_All(1);
}

void DEzovez::SLT_Close_Finished()
{
    TreeWidget_Delete_Group(Tz::eStreamFinished, 0);
}

void DEzovez::SLT_Delete_Finished()
{
    TreeWidget_Delete_Group(Tz::eStreamFinished, 1);
}

void DEzovez::SLT_Close_Offline()
{
    TreeWidget_Delete_Group(Tz::eStreamOffline, 0);
}

void DEzovez::SLT_Delete_Offline()
{
    TreeWidget_Delete_Group(Tz::eStreamOffline, 1);
}

void DEzovez::SLT_Context_Menu_Show(const QPoint& position)
{
    if (m_iBusy) {
        return;
    }
    QTreeWidget* tree = m_cUi.m_pNodes;
    QTreeWidgetItem* item = tree->itemAt(position);
    // Only tree items of this window get a menu; clicks on empty space do nothing.
    if (!As_Tree_Item(item)) {
        return;
    }
    auto* stream = As_Stream(item);
    QMenu menu(this);
    if (stream) {
        menu.addAction(m_cUi.m_pAStream_Open);
    }
    menu.addAction(m_cUi.m_pAStream_Close);
    menu.addAction(m_cUi.m_pAStream_Delete);
    CProperty* group = nullptr;
    QAction* options = nullptr;
    if (Tz::IStreamEx* live = stream ? stream->Get_Extra() : nullptr) {
        uint32_t active = 0;
        live->Is_Active(&active);
        // Options appear only for a live stream that is active and offers a property group; group
        // keeps its reference until the end of this slot.
        if (active && live->Get_Prop(group) == Tz::eOk && group) {
            options = menu.addAction(QIcon(":/Resources/options.png"), "Stream options");
        }
        live->Release();
    }
    QAction* chosen = nullptr;
    {
        // Close and delete run once the menu has returned, on the then current item: while it is open the tree
        // is held still, and their own connections would act on it from inside the menu's loop.
        CBusy busy(this);
        const QSignalBlocker closeBlocker(m_cUi.m_pAStream_Close);
        const QSignalBlocker deleteBlocker(m_cUi.m_pAStream_Delete);
        chosen = menu.exec(tree->viewport()->mapToGlobal(position));
    }
    // The chosen action is dispatched here by hand, after the busy mark and the signal blockers
    // are gone.
    if (chosen && chosen == m_cUi.m_pAStream_Open) {
        SLT_TreeWidget_Item_Open(item, 0);
    } else if (chosen && chosen == m_cUi.m_pAStream_Close) {
        SLT_Context_Menu_Close();
    } else if (chosen && chosen == m_cUi.m_pAStream_Delete) {
        SLT_Context_Menu_Delete();
    } else if (chosen && chosen == options) {
        // The options dialog edits the stream's own group, still referenced here.
        QProp_Exec("Set stream options", group, false, this, Qt::WindowFlags());
    }
    if (group) {
        group->Release();
    }
}

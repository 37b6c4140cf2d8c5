// The server's main window: the stream tree driven by one 200 ms tick, the search bar, the tray, the settings
// kept in the core's property tree and in the window's configuration element, and the enumerator of the viewers
// it opened.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QStringList>
#include <QSystemTrayIcon>

#include "DezovezForm.h"
#include "Engine/Zelmar.h"
#include "Interfaces/TzPlugin.h"
#include "Property.h"
#include "Shared/Lists.h"

class IK3_Trace;
class QActionGroup;
class QTimer;
class QTreeWidgetItemStream;
class CRemoteServer;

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

    DEzovez(CZelmar* core, QStringList& startFiles, CRemoteServer* server, unsigned portable,
            QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~DEzovez() override;

    // Tz::IViewersEnumerator
    unsigned int GetViewersCount() override;
    Tz::IViewer* GetViewer(unsigned int index) override;

    // CProperty::IApplyer: keeps members and menu checks in step with the "Core/User Interface/" properties.
    CProperty::tBool Apply(CProperty* property, const void* oldValue) override;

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

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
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
};

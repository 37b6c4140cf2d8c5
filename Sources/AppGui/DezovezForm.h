// The main window's form: widgets, menus and actions with their texts, icons and default keys. It only builds and
// names things; the window connects them, fills the tree and applies the settings.
#pragma once

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "QLineEditEx.h"

// Holds plain pointers only, all null until setupUi runs. The Qt parent chain rooted at the window
// owns the objects, so the form never deletes them and is only usable while the window lives.
class Ui_DEzovezClass
{
public:
    // Actions of the shortcut list, in ID order.
    QAction* m_pAFile_Exit = nullptr;
    QAction* m_pAStream_Open = nullptr;
    QAction* m_pAStream_Close = nullptr;
    QAction* m_pAStream_Delete = nullptr;
    QAction* m_pOpen_Folder = nullptr;
    QAction* m_pImport_Folder = nullptr;
    QAction* m_pOpen_Files = nullptr;
    QAction* m_pRemoveClosed = nullptr;
    QAction* m_pDeleteClosed = nullptr;
    QAction* m_pRemoveOffline = nullptr;
    QAction* m_pRemoveAll = nullptr;
    QAction* m_pDeleteAll = nullptr;
    QAction* m_pDeleteOffline = nullptr;
    QAction* m_pSearchStream = nullptr;
    QAction* m_pSearchNext = nullptr;
    QAction* m_pSearchPrev = nullptr;
    QAction* m_pHighlight = nullptr;
    QAction* m_pCollapseAll = nullptr;
    QAction* m_pExpandAll = nullptr;
    // The last of the shortcut-list group, and the only one of them that retranslateUi gives no
    // default key.
    QAction* m_pSettings = nullptr;
    // Other actions.
    QAction* m_pAAbout = nullptr;
    QAction* m_pKeyboardShortcuts = nullptr;
    // This and the next four are the checkable toggles; the two time choices after them are not
    // checkable.
    QAction* m_pOnTop = nullptr;
    QAction* m_pMinimizeToTray = nullptr;
    QAction* m_pNewStreamsOnTop = nullptr;
    QAction* m_pAutoExpand = nullptr;
    QAction* m_pAutoView = nullptr;
    QAction* m_pTimeRemote = nullptr;
    QAction* m_pLocalTime = nullptr;

    // Nesting: centralWidget holds horizontalLayout, which holds m_cRight_Widget, whose
    // verticalLayout stacks the search bar above the tree.
    QWidget* centralWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* m_cRight_Widget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QWidget* m_pWgtSearch = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QLineEditEx* m_pLed_Search = nullptr;
    QPushButton* m_pBtn_Search_Prev = nullptr;
    QPushButton* m_pBtn_Search_Next = nullptr;
    QPushButton* m_pBtn_Highlight = nullptr;
    QPushButton* m_pBtn_Search_Close = nullptr;
    // Three columns, named Streams, State and Description by retranslateUi.
    QTreeWidget* m_pNodes = nullptr;
    QMenuBar* m_pMenu = nullptr;
    QMenu* m_pMFile = nullptr;
    QMenu* menuManage = nullptr;
    QMenu* menuSettings = nullptr;
    // A submenu inside menuSettings, holding the two time choices.
    QMenu* menuTime_presentation = nullptr;
    QMenu* m_pMHelp = nullptr;
    QStatusBar* m_pStatusBar = nullptr;

    // Must run before retranslateUi, which reads every pointer that setupUi fills in.
    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};

// The main window's form.
#include "DezovezForm.h"

#include <QApplication>
#include <QIcon>

namespace
{
// Makes a new 10 point normal-weight font on each call; the window, central widget, search field,
// highlight button and tree all take it.
QFont Tahoma()
{
    QFont font("Tahoma", 10);
    font.setWeight(QFont::Normal);
    return font;
}

// The window becomes the action's parent and deletes it. A null icon name leaves the action
// without an icon, which the toggles and the two time choices rely on.
QAction* Make_Action(QMainWindow* window, const char* name, const char* icon)
{
    auto* action = new QAction(window);
    action->setObjectName(name);
    if (icon) {
        action->setIcon(QIcon(QString(":/Resources/") + icon));
    }
    return action;
}

// A flat button draws no frame of its own, so the given style sheet's hover, pressed and checked
// rules alone mark its state; its icon comes from the resources.
QPushButton* Make_Button(QWidget* parent, const char* name, const char* icon, const QString& style)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    button->setFlat(true);
    button->setIcon(QIcon(QString(":/Resources/") + icon));
    button->setStyleSheet(style);
    return button;
}

// Every text goes through the one "DEzovezClass" context, so a translation's entries must be filed
// under that name.
QString Tr(const char* text)
{
    return QApplication::translate("DEzovezClass", text, nullptr);
}
} // namespace

// Order: actions, then widgets and layouts, menus and status bar, then the actions are placed in
// menus, and last retranslateUi. Until that call, actions have icons but no text or shortcuts.
void Ui_DEzovezClass::setupUi(QMainWindow* window)
{
    // An object name the caller has already set is kept.
    if (window->objectName().isEmpty()) {
        window->setObjectName("DEzovezClass");
    }
    window->resize(726, 407);
    window->setMinimumSize(480, 240);
    window->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Base, the background of the tree and the search field, is a light blue-grey when the window
    // is active or inactive and grey when disabled; Window is the same grey in all three groups.
    QPalette palette;
    palette.setBrush(QPalette::Active, QPalette::Base, QColor(240, 240, 249));
    palette.setBrush(QPalette::Inactive, QPalette::Base, QColor(240, 240, 249));
    palette.setBrush(QPalette::Disabled, QPalette::Base, QColor(239, 239, 239));
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::Window, QColor(239, 239, 239));
    }
    window->setPalette(palette);
    window->setFont(Tahoma());
    // Drops are accepted here and again on the central widget, the right widget and the tree.
    window->setAcceptDrops(true);

    m_pAFile_Exit = Make_Action(window, "m_pAFile_Exit", "B16x16_Exit.png");
    m_pAStream_Open = Make_Action(window, "m_pAStream_Open", "Open.png");
    m_pAStream_Close = Make_Action(window, "m_pAStream_Close", "close_1.png");
    m_pAStream_Delete = Make_Action(window, "m_pAStream_Delete", "delete_0.png");
    m_pOpen_Folder = Make_Action(window, "m_pOpen_Folder", "folder1.png");
    m_pImport_Folder = Make_Action(window, "m_pImport_Folder", "import.png");
    m_pOpen_Files = Make_Action(window, "m_pOpen_Files", "Open.png");
    m_pRemoveClosed = Make_Action(window, "m_pRemoveClosed", "close_1.png");
    m_pDeleteClosed = Make_Action(window, "m_pDeleteClosed", "delete_0.png");
    m_pRemoveOffline = Make_Action(window, "m_pRemoveOffline", "close_1.png");
    m_pRemoveAll = Make_Action(window, "m_pRemoveAll", "close_1.png");
    m_pDeleteAll = Make_Action(window, "m_pDeleteAll", "delete_0.png");
    m_pDeleteOffline = Make_Action(window, "m_pDeleteOffline", "delete_0.png");
    m_pSearchStream = Make_Action(window, "m_pSearchStream", "search.png");
    m_pSearchNext = Make_Action(window, "m_pSearchNext", "arrowB.png");
    m_pSearchPrev = Make_Action(window, "m_pSearchPrev", "arrowA.png");
    m_pHighlight = Make_Action(window, "m_pHighlight", "BookMark.png");
    m_pCollapseAll = Make_Action(window, "m_pCollapseAll", "collapse.png");
    m_pExpandAll = Make_Action(window, "m_pExpandAll", "expand.png");
    m_pSettings = Make_Action(window, "m_pSettings", "Settings.png");
    m_pAAbout = Make_Action(window, "m_pAAbout", "Info.png");
    m_pKeyboardShortcuts = Make_Action(window, "m_pKeyboardShortcuts", "keyboard_hd.png");
    // The five actions without an icon are made checkable just below; the two time choices, also
    // without icons, are left uncheckable and ungrouped here.
    m_pOnTop = Make_Action(window, "m_pOnTop", nullptr);
    m_pMinimizeToTray = Make_Action(window, "m_pMinimizeToTray", nullptr);
    m_pNewStreamsOnTop = Make_Action(window, "m_pNewStreamsOnTop", nullptr);
    m_pAutoExpand = Make_Action(window, "m_pAutoExpand", nullptr);
    m_pAutoView = Make_Action(window, "m_pAutoView", nullptr);
    for (QAction* toggle : {m_pOnTop, m_pMinimizeToTray, m_pNewStreamsOnTop, m_pAutoExpand, m_pAutoView}) {
        toggle->setCheckable(true);
    }
    m_pTimeRemote = Make_Action(window, "m_pTimeRemote", nullptr);
    m_pLocalTime = Make_Action(window, "m_pLocalTime", nullptr);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName("centralWidget");
    centralWidget->setFont(Tahoma());
    centralWidget->setAcceptDrops(true);
    // The central widget's only child is the right widget, inside 1 px margins.
    horizontalLayout = new QHBoxLayout(centralWidget);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(1);
    horizontalLayout->setContentsMargins(1, 1, 1, 1);
    m_cRight_Widget = new QWidget(centralWidget);
    m_cRight_Widget->setObjectName("m_cRight_Widget");
    m_cRight_Widget->setAcceptDrops(true);
    verticalLayout = new QVBoxLayout(m_cRight_Widget);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(1);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    // Height capped at 28 px, so the tree below takes all the remaining height.
    m_pWgtSearch = new QWidget(m_cRight_Widget);
    m_pWgtSearch->setObjectName("m_pWgtSearch");
    m_pWgtSearch->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    m_pWgtSearch->setMaximumHeight(28);
    horizontalLayout_3 = new QHBoxLayout(m_pWgtSearch);
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    horizontalLayout_3->setSpacing(4);
    horizontalLayout_3->setContentsMargins(2, 3, 3, 3);
    m_pLed_Search = new QLineEditEx(m_pWgtSearch);
    m_pLed_Search->setObjectName("m_pLed_Search");
    // The field expands across the bar, while the buttons keep their preferred width.
    m_pLed_Search->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_pLed_Search->setFont(Tahoma());
    m_pLed_Search->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    m_pLed_Search->setStyleSheet("QLineEdit { border: 1px solid gray; border-radius: 3px; "
                                 "background-color: rgb(250, 250, 250); }");
    horizontalLayout_3->addWidget(m_pLed_Search);
    // The pressed rule is only a body with no selector, so the same body serves under both
    // :pressed and :checked.
    const QString hover = "QPushButton:hover { border: 1px solid rgb(194, 194, 194); border-radius: 3px; "
                          "background-color: rgb(194, 194, 194); }\n";
    const QString pressedRule = "{ border: 1px solid rgb(144, 144, 144); border-radius: 3px; "
                                "background-color: rgb(144, 144, 144); }\n";
    // plain is the hover rule followed by "QPushButton:pressed" and that body.
    const QString plain = hover + "QPushButton:pressed " + pressedRule;
    m_pBtn_Search_Prev = Make_Button(m_pWgtSearch, "m_pBtn_Search_Prev", "arrowA.png", plain);
    m_pBtn_Search_Next = Make_Button(m_pWgtSearch, "m_pBtn_Search_Next", "arrowB.png", plain);
    // The highlight button adds "QPushButton:checked" with the pressed body, so while it is
    // checked it stays drawn as pressed.
    m_pBtn_Highlight = Make_Button(m_pWgtSearch, "m_pBtn_Highlight", "BookMark.png",
                                   plain + "QPushButton:checked " + pressedRule);
    m_pBtn_Highlight->setCheckable(true);
    m_pBtn_Highlight->setFont(Tahoma());
    // Lifts the size cap to QWIDGETSIZE_MAX, so nothing but the layout bounds the button.
    m_pBtn_Highlight->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    m_pBtn_Search_Close = Make_Button(m_pWgtSearch, "m_pBtn_Search_Close", "close.png", plain);
    // Buttons are laid out to the right of the field, in this order: previous, next, highlight,
    // close.
    for (QPushButton* button : {m_pBtn_Search_Prev, m_pBtn_Search_Next, m_pBtn_Highlight, m_pBtn_Search_Close}) {
        horizontalLayout_3->addWidget(button);
    }
    verticalLayout->addWidget(m_pWgtSearch);

    // Three columns, which retranslateUi names; the tree is set to accept drops but not to start
    // drags.
    m_pNodes = new QTreeWidget(m_cRight_Widget);
    m_pNodes->setObjectName("m_pNodes");
    m_pNodes->setColumnCount(3);
    m_pNodes->setFont(Tahoma());
    m_pNodes->setAcceptDrops(true);
    m_pNodes->setAutoFillBackground(false);
    m_pNodes->setFrameShape(QFrame::Panel);
    m_pNodes->setFrameShadow(QFrame::Sunken);
    m_pNodes->setDragEnabled(true);
    m_pNodes->setDragDropOverwriteMode(true);
    m_pNodes->setDragDropMode(QAbstractItemView::DropOnly);
    m_pNodes->setAlternatingRowColors(false);
    m_pNodes->header()->setVisible(true);
    // Once a column being dragged reaches the 20 px minimum, the resize carries on into the
    // columns next to it.
    m_pNodes->header()->setCascadingSectionResizes(true);
    m_pNodes->header()->setDefaultSectionSize(200);
    m_pNodes->header()->setHighlightSections(true);
    m_pNodes->header()->setMinimumSectionSize(20);
    verticalLayout->addWidget(m_pNodes);

    horizontalLayout->addWidget(m_cRight_Widget);
    // setCentralWidget makes the window the owner of the central widget and everything below it.
    window->setCentralWidget(centralWidget);

    m_pMenu = new QMenuBar(window);
    m_pMenu->setObjectName("m_pMenu");
    m_pMFile = new QMenu(m_pMenu);
    m_pMFile->setObjectName("m_pMFile");
    menuManage = new QMenu(m_pMenu);
    menuManage->setObjectName("menuManage");
    menuSettings = new QMenu(m_pMenu);
    menuSettings->setObjectName("menuSettings");
    // This submenu is a child of Settings and shows up there only through its menuAction, added
    // further down.
    menuTime_presentation = new QMenu(menuSettings);
    menuTime_presentation->setObjectName("menuTime_presentation");
    m_pMHelp = new QMenu(m_pMenu);
    m_pMHelp->setObjectName("m_pMHelp");
    window->setMenuBar(m_pMenu);

    m_pStatusBar = new QStatusBar(window);
    m_pStatusBar->setObjectName("m_pStatusBar");
    m_pStatusBar->setSizeGripEnabled(true);
    window->setStatusBar(m_pStatusBar);

    // The menu bar reads File, Manage, Settings, Help.
    m_pMenu->addAction(m_pMFile->menuAction());
    m_pMenu->addAction(menuManage->menuAction());
    m_pMenu->addAction(menuSettings->menuAction());
    m_pMenu->addAction(m_pMHelp->menuAction());
    m_pMFile->addAction(m_pOpen_Folder);
    m_pMFile->addAction(m_pImport_Folder);
    m_pMFile->addAction(m_pOpen_Files);
    m_pMFile->addSeparator();
    m_pMFile->addAction(m_pAFile_Exit);
    // Separators split Manage into groups: expansion, finished streams, offline streams, all
    // streams, and then search.
    menuManage->addAction(m_pCollapseAll);
    menuManage->addAction(m_pExpandAll);
    menuManage->addSeparator();
    menuManage->addAction(m_pRemoveClosed);
    menuManage->addAction(m_pDeleteClosed);
    menuManage->addSeparator();
    menuManage->addAction(m_pRemoveOffline);
    menuManage->addAction(m_pDeleteOffline);
    menuManage->addSeparator();
    menuManage->addAction(m_pRemoveAll);
    menuManage->addAction(m_pDeleteAll);
    menuManage->addSeparator();
    menuManage->addAction(m_pSearchStream);
    menuManage->addAction(m_pSearchNext);
    menuManage->addAction(m_pSearchPrev);
    menuManage->addAction(m_pHighlight);
    menuSettings->addAction(m_pOnTop);
    menuSettings->addAction(m_pMinimizeToTray);
    menuSettings->addAction(m_pNewStreamsOnTop);
    menuSettings->addAction(m_pAutoExpand);
    menuSettings->addAction(m_pAutoView);
    menuSettings->addAction(menuTime_presentation->menuAction());
    menuSettings->addSeparator();
    menuSettings->addAction(m_pKeyboardShortcuts);
    menuSettings->addAction(m_pSettings);
    // The two time choices sit only in this submenu.
    menuTime_presentation->addAction(m_pTimeRemote);
    menuTime_presentation->addAction(m_pLocalTime);
    m_pMHelp->addAction(m_pAAbout);

    // Texts come last, because retranslateUi dereferences every action, the tree's header and each
    // menu.
    retranslateUi(window);
}

// Safe to call again, for instance on a language change. Each call sets the default shortcuts
// anew, which replaces any shortcut given to those actions in the meantime.
void Ui_DEzovezClass::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(Tr("Zelmar server"));
    // One row per action: a null tip makes the tool tip repeat the text, and null keys leave the
    // shortcut untouched.
    struct stText
    {
        QAction* action;
        const char* text;
        const char* tip;
        const char* keys;
    };
    // For example, m_pAStream_Close gets "Close selected", its own tip and Del, while m_pSettings
    // gets "Properties" as both text and tip and no shortcut.
    const stText texts[] = {
        {m_pAFile_Exit, "Exit", nullptr, "Alt+X"},
        {m_pAStream_Open, "Open", nullptr, "Return"},
        {m_pAStream_Close, "Close selected", "Remove stream from visual list", "Del"},
        {m_pAStream_Delete, "Delete selected", "Delete stream from HDD && tree", "Shift+Del"},
        {m_pOpen_Folder, "Open folder", nullptr, "Ctrl+Shift+F"},
        {m_pImport_Folder, "Import folder", nullptr, "Ctrl+Shift+I"},
        {m_pOpen_Files, "Open/Import files", nullptr, "Ctrl+O"},
        {m_pRemoveClosed, "Close all finished streams", nullptr, "Alt+1"},
        {m_pDeleteClosed, "Delete all finished streams", nullptr, "Ctrl+1"},
        {m_pRemoveOffline, "Close all offline streams", nullptr, "Alt+2"},
        {m_pRemoveAll, "Close all", nullptr, "Alt+3"},
        {m_pDeleteAll, "Delete all", nullptr, "Ctrl+3"},
        {m_pDeleteOffline, "Delete all offline streams", nullptr, "Ctrl+2"},
        {m_pSearchStream, "Search", nullptr, "Ctrl+F"},
        {m_pSearchNext, "Next", nullptr, "F3"},
        {m_pSearchPrev, "Previous", nullptr, "Shift+F3"},
        {m_pHighlight, "Highlight", nullptr, "F4"},
        {m_pCollapseAll, "Collapse all", nullptr, "Shift+F1"},
        {m_pExpandAll, "Expand all", nullptr, "Shift+F2"},
        {m_pSettings, "Properties", nullptr, nullptr},
        {m_pAAbout, "About", nullptr, nullptr},
        {m_pKeyboardShortcuts, "Keyboard shortcuts", nullptr, nullptr},
        {m_pOnTop, "On top", nullptr, nullptr},
        {m_pMinimizeToTray, "Minimize to tray", nullptr, nullptr},
        {m_pNewStreamsOnTop, "New streams on top", nullptr, nullptr},
        {m_pAutoExpand, "Auto expand new item", nullptr, nullptr},
        {m_pAutoView, "Auto view", nullptr, nullptr},
        {m_pTimeRemote, "Remote time", nullptr, nullptr},
        {m_pLocalTime, "Local time", nullptr, nullptr},
    };
    for (const stText& entry : texts) {
        entry.action->setText(Tr(entry.text));
        // Falls back to the text when no tip is given.
        entry.action->setToolTip(Tr(entry.tip ? entry.tip : entry.text));
        if (entry.keys) {
            // The key text is also translated, so a translation can change a default key;
            // QKeySequence parses strings such as "Ctrl+Shift+F".
            entry.action->setShortcut(QKeySequence(Tr(entry.keys)));
        }
    }
    // Header texts for the three columns set up in setupUi.
    QTreeWidgetItem* header = m_pNodes->headerItem();
    header->setText(0, Tr("Streams"));
    header->setText(1, Tr("State"));
    header->setText(2, Tr("Description"));
    // Menu titles go through the same context as the actions.
    m_pMFile->setTitle(Tr("File"));
    menuManage->setTitle(Tr("Manage"));
    menuSettings->setTitle(Tr("Settings"));
    menuTime_presentation->setTitle(Tr("Time presentation"));
    m_pMHelp->setTitle(Tr("Help"));
}

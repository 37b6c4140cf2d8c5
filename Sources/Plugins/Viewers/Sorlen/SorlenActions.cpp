// The trace viewer's keyboard actions: each has a fixed identifier, a text and a key the user assigns in the
// shortcut editor; the configuration stores the keys, and the tool tips of the controls show them.
#include "Sorlen.h"

#include <QCheckBox>
#include <QIcon>
#include <QPushButton>

#include "ColumnsDlg.h"
#include "libShortCut.h"

// Looks up the action whose data holds the given id and creates it on first request, so each id
// ends up with a single action however many callers ask for it. An action created here before
// Initialize_Actions runs has no text, target or icon until that method fills it in.
QAction* CSorlen::Get_Action(eActions id)
{
    for (QAction* action : m_cActions)
    {
        bool ok = false;
        // The ok flag matters because toInt returns 0 when the data is not a number, and that 0
        // would otherwise match the id whose value is 0. Null entries in the list are skipped.
        if (action && action->data().toInt(&ok) == id && ok)
        {
            return action;
        }
    }
    // The window is the parent, so the action is deleted with it. Its data is tagged with the id
    // so that later lookups find it.
    auto* action = new QAction(this);
    action->setData(static_cast<int>(id));
    m_cActions.append(action);
    return action;
}

// Walks a table that ties each id to its text, the code it runs and an optional icon. Every entry
// reuses or creates its action through Get_Action. m_cUi and m_pColumns must already exist,
// because the table reads their buttons and boxes while it is being built.
void CSorlen::Initialize_Actions()
{
    Ui_Sorlen_Main& ui = m_cUi;
    // Makes a closure that clicks the button, so the key runs the same handlers as the mouse.
    // QAbstractButton::click does nothing while the button is disabled, so the key is dead
    // whenever its button is.
    const auto click = [](QPushButton* button) { return [button]() { button->click(); }; };
    // Makes a closure that flips the check box, which emits its toggled signal and so runs the
    // same handlers as a mouse click.
    const auto toggle = [](QCheckBox* box) { return [box]() { box->toggle(); }; };
    // QT_TR_NOOP only marks each text for translation. The text is translated at run time by the
    // tr call in the loop below.
    const struct
    {
        eActions              id;
        const char*           text;
        std::function<void()> target;
        const char*           icon;
    } table[] = {
        {eNextColorScheme, QT_TR_NOOP("Select next color scheme"), [this]() { SLT_SC_Next_Color_Scheme(); }, nullptr},
        {eNextTimeFormat, QT_TR_NOOP("Select next time format (full, medium, short)"),
         [this]() { SLT_SC_Next_Time_Format(); }, nullptr},
        {eDescription, QT_TR_NOOP("Show/hide trace description"), toggle(ui.m_pCbx_Description), nullptr},
        {eColumnIndex, QT_TR_NOOP("Show/hide column [#]"), toggle(m_pColumns->Get_Box(0)), nullptr},
        {eColumnID, QT_TR_NOOP("Show/hide column [ID]"), toggle(m_pColumns->Get_Box(1)), nullptr},
        {eColumnLevel, QT_TR_NOOP("Show/hide column [Level]"), toggle(m_pColumns->Get_Box(2)), nullptr},
        {eColumnModule, QT_TR_NOOP("Show/hide column [Module]"), toggle(m_pColumns->Get_Box(3)), nullptr},
        {eColumnProc, QT_TR_NOOP("Show/hide column [Proc.]"), toggle(m_pColumns->Get_Box(4)), nullptr},
        {eColumnThread, QT_TR_NOOP("Show/hide column [Thread]"), toggle(m_pColumns->Get_Box(5)), nullptr},
        {eColumnFile, QT_TR_NOOP("Show/hide column [File]"), toggle(m_pColumns->Get_Box(6)), nullptr},
        {eColumnLine, QT_TR_NOOP("Show/hide column [Line]"), toggle(m_pColumns->Get_Box(7)), nullptr},
        {eColumnFunction, QT_TR_NOOP("Show/hide column [Function]"), toggle(m_pColumns->Get_Box(8)), nullptr},
        {eWarningPrev, QT_TR_NOOP("Goto previous warning message"), click(ui.m_pBtn_Warning_Prev), nullptr},
        {eWarningNext, QT_TR_NOOP("Goto next warning message"), click(ui.m_pBtn_Warning_Next), nullptr},
        {eErrorPrev, QT_TR_NOOP("Goto previous error message"), click(ui.m_pBtn_Error_Prev), nullptr},
        {eErrorNext, QT_TR_NOOP("Goto next error message"), click(ui.m_pBtn_Error_Next), nullptr},
        {eCriticalPrev, QT_TR_NOOP("Goto previous critical error message"), click(ui.m_pBtn_Critical_Prev), nullptr},
        {eCriticalNext, QT_TR_NOOP("Goto next critical error message"), click(ui.m_pBtn_Critical_Next), nullptr},
        {eFind, QT_TR_NOOP("Find"), [this]() { SLT_SC_Find(); }, nullptr},
        // "Find next" is made and registered before "Find previous".
        {eFindNext, QT_TR_NOOP("Find next"), click(ui.m_pBtn_Search_Next), nullptr},
        {eFindPrev, QT_TR_NOOP("Find previous"), click(ui.m_pBtn_Search_Prev), nullptr},
        {eNavigationPanel, QT_TR_NOOP("Show/hide navigation panel"), [this]() { SLT_SC_Navigation_Panel(); },
         nullptr},
        {ePredicatesHistory, QT_TR_NOOP("Show predicates history"), [this]() { SLT_SC_Show_Predicates_History(); },
         nullptr},
        {ePredicatesCompleter, QT_TR_NOOP("Show predicates completer"), [this]() { SLT_SC_Compleater(); }, nullptr},
        {eAutoScroll, QT_TR_NOOP("Auto scrolling (on/off)"), toggle(ui.m_pCbx_AutoScroll), nullptr},
        {eToggleBookmark, QT_TR_NOOP("Toggle bookmark"), [this]() { SLT_Traces_ToggleBookMark(); },
         ":/Sorlen/Resources/BookMark.png"},
        {eNextBookmark, QT_TR_NOOP("Next bookmark"), [this]() { SLT_Traces_NextBookMark(); },
         ":/Sorlen/Resources/Next.png"},
        {eOpenInIde, QT_TR_NOOP("Open in viewer/IDE"), [this]() { SLT_Traces_View(); }, ":/Sorlen/Resources/view.png"},
        {eFilter, QT_TR_NOOP("Filter"), [this]() { SLT_SC_Filter(); }, nullptr},
        {eSyncManual, QT_TR_NOOP("Synchronize other viewers position"), [this]() { SLT_Sync_Manual(); }, nullptr},
        {eWndLeft, QT_TR_NOOP("Move window to left half"), click(ui.m_pBtn_WndLeft), nullptr},
        {eWndRight, QT_TR_NOOP("Move window to right half"), click(ui.m_pBtn_WndRight), nullptr},
        {eWndTop, QT_TR_NOOP("Move window to top half"), click(ui.m_pBtn_WndTop), nullptr},
        {eWndBottom, QT_TR_NOOP("Move window to bottom half"), click(ui.m_pBtn_WndBottom), nullptr},
    };
    // Actions made here are appended to m_cActions in table order, and that list is what
    // SLT_Shortcuts hands to the shortcut editor.
    for (const auto& entry : table)
    {
        QAction* action = Get_Action(entry.id);
        action->setText(tr(entry.text));
        // Using this as the context object drops the connection once the window is destroyed.
        connect(action, &QAction::triggered, this, entry.target);
        if (entry.icon)
        {
            // Icon paths are Qt resource paths, such as ":/Sorlen/Resources/BookMark.png" for the
            // bookmark toggle.
            action->setIcon(QIcon(QString::fromLatin1(entry.icon)));
        }
        // Registered on the window, a key works wherever the focus is inside it.
        addAction(action);
    }
}

// Builds a tool tip from the action's key followed by its text in braces, for example "Ctrl+F
// {Find}". An action with no key yields " {Find}". A null widget or action is ignored.
void CSorlen::Set_ToolTip(QWidget* widget, QAction* action)
{
    if (!widget || !action)
    {
        return;
    }
    // PortableText spells the key in the same way on every platform, rather than in the native
    // form.
    widget->setToolTip(action->shortcut().toString(QKeySequence::PortableText) + QString::fromLatin1(" {") +
                       action->text() + QString::fromLatin1("}"));
}

// Pairs each control with the action whose key it should show. All four expression fields share
// the history action, because that one key opens the history of whichever field has focus.
void CSorlen::Update_Tooltips()
{
    Ui_Sorlen_Main& ui = m_cUi;
    const std::pair<QWidget*, eActions> tips[] = {
        {ui.m_pCbx_Colors_Schemes, eNextColorScheme},
        {ui.m_pCbx_Time_Format, eNextTimeFormat},
        {ui.m_pCbx_Description, eDescription},
        {m_pColumns->Get_Box(0), eColumnIndex},
        {m_pColumns->Get_Box(1), eColumnID},
        {m_pColumns->Get_Box(2), eColumnLevel},
        {m_pColumns->Get_Box(3), eColumnModule},
        {m_pColumns->Get_Box(4), eColumnProc},
        {m_pColumns->Get_Box(5), eColumnThread},
        {m_pColumns->Get_Box(6), eColumnFile},
        {m_pColumns->Get_Box(7), eColumnLine},
        {m_pColumns->Get_Box(8), eColumnFunction},
        {ui.m_pBtn_Warning_Prev, eWarningPrev},
        {ui.m_pBtn_Warning_Next, eWarningNext},
        {ui.m_pBtn_Error_Prev, eErrorPrev},
        {ui.m_pBtn_Error_Next, eErrorNext},
        {ui.m_pBtn_Critical_Prev, eCriticalPrev},
        {ui.m_pBtn_Critical_Next, eCriticalNext},
        {ui.m_pBtn_Search_Next, eFindNext},
        {ui.m_pBtn_Search_Prev, eFindPrev},
        {ui.m_pLed_Search_Predicate, ePredicatesHistory},
        {ui.m_pLed_Filtering_Predicate, ePredicatesHistory},
        {ui.m_pLed_Export_Predicate, ePredicatesHistory},
        {ui.m_pLed_Highlight_Predicate, ePredicatesHistory},
        {ui.m_pCbx_AutoScroll, eAutoScroll},
        {ui.m_pBtn_Sync_Manual, eSyncManual},
        {ui.m_pBtn_BookMark, eToggleBookmark},
        {ui.m_pBtn_BookMark_Next, eNextBookmark},
        {ui.m_pBtn_WndLeft, eWndLeft},
        {ui.m_pBtn_WndRight, eWndRight},
        {ui.m_pBtn_WndBottom, eWndBottom},
        {ui.m_pBtn_WndTop, eWndTop},
    };
    // Get_Action creates any action that is still missing, so this can run before
    // Initialize_Actions without a null.
    for (const auto& tip : tips)
    {
        Set_ToolTip(tip.first, Get_Action(tip.second));
    }
}

// Lets the user edit the keys of every registered action. Only an accepted run marks the keys for
// saving and refreshes the tool tips so they show the new keys.
void CSorlen::SLT_Shortcuts()
{
    if (!QShortCut_Exec(m_cActions, this))
    {
        // A cancelled run keeps what an earlier accepted run left to save.
        return;
    }
    // The flag is never cleared here, so a later cancelled run cannot lose changes from an earlier
    // accepted one.
    m_bShortcutsChanged = true;
    Update_Tooltips();
}

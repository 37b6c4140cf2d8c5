// The window's keyboard commands (actions whose keys the user assigns and the plug-in's element stores), the tool
// tips that show each key next to its button, the page tabs, the compact layout of narrow windows, on-top and the
// half-screen placement; also the two dialogs the window runs itself: the report export and the counter dialog.
#include "dravik.h"

#include "DialogFolder.h"
#include "ScriptShell.h"
#include "ViewerWindow.h"
#include "VCounter.h"
#include "VLibrary.h"
#include "libShortCut.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>

#include <functional>

// ------------------------------------------------------------------------------------------------------------
// Actions and tool tips

QAction* CDravik::Get_Action(eActions id)
{
    // Searches the listed actions by the id stored as their datum, so each id maps to one action
    // however many times it is asked for.
    for (QAction* action : m_cActions)
    {
        bool      ok = false;
        const int data = action->data().toInt(&ok);
        if (ok && data == id)
        {
            return action;
        }
    }
    // On a miss a new action is made as a child of the window and listed. Initialize_Actions and
    // Update_Tooltips therefore share the same action whichever runs first; one created early has
    // empty text until the table fills it in.
    auto* action = new QAction(this);
    action->setData(static_cast<int>(id));
    m_cActions.append(action);
    return action;
}

void CDravik::Initialize_Actions()
{
    Ui_Dravik& ui = m_cUi;
    // Each row ties an id to its display text and to the command it runs. m_cActions keeps the
    // order in which ids were first asked for, and that list is what the shortcut editor receives.
    const struct
    {
        eActions              id;
        const char*           text;
        std::function<void()> target;
    } table[] = {
        {eNavigationPanel, "Show/hide navigation panel", [this]() { SLT_SC_Navigation_Panel(); }},
        {ePageLeft, "Shift view window left", [this]() { SLT_PageLeft(); }},
        {ePageRight, "Shift view window right", [this]() { SLT_PageRight(); }},
        {eFind, "Find", [this]() { SLT_SC_Find(); }},
        {eFindNext, "Find next", [&ui]() { ui.m_pBtn_Search_Next->click(); }},
        {eFindPrev, "Find previous", [&ui]() { ui.m_pBtn_Search_Prev->click(); }},
        {ePredicatesHistory, "Show predicates history", [this]() { SLT_SC_Show_Predicates_History(); }},
        {ePredicatesCompleter, "Show predicates completer", [this]() { SLT_SC_Compleater(); }},
        {eGoToTime, "Go to time", [&ui]() { ui.m_pTimeA->SLT_Clicl(); }},
        {eOpenFolder, "Open corresponding folder", [this]() { SLT_Open_Folder(); }},
        {eAutoScroll, "Auto scrolling (on/off)", [&ui]() { ui.m_pCbx_AutoScroll->toggle(); }},
        {eEnableAll, "Enable all counters (on-line only)", [this]() { SLT_Enable_All(); }},
        {eDisableAll, "Disable all counters (on-line only)", [this]() { SLT_Disable_All(); }},
        {eShowAll, "Show all counters", [this]() { SLT_Show_All(); }},
        {eHideAll, "Hide all counters", [this]() { SLT_Hide_All(); }},
        {eExpandAll, "Expand all counters", [this]() { SLT_Expand_All(); }},
        {eCollapseAll, "Collapse all counters", [this]() { SLT_Collapse_All(); }},
        {eScriptsLibrary, "Open scripts library", [this]() { SLT_Lua_Library(); }},
        {eSyncManual, "Synchronize other viewers position", [this]() { SLT_Sync_Manual(); }},
        {eWndLeft, "Move window to left half", [&ui]() { ui.m_pBtn_WndLeft->click(); }},
        {eWndRight, "Move window to right half", [&ui]() { ui.m_pBtn_WndRight->click(); }},
        {eWndTop, "Move window to top half", [&ui]() { ui.m_pBtn_WndTop->click(); }},
        {eWndBottom, "Move window to bottom half", [&ui]() { ui.m_pBtn_WndBottom->click(); }},
    };
    for (const auto& entry : table)
    {
        QAction* action = Get_Action(entry.id);
        action->setText(tr(entry.text));
        // The window is the context object, so the connection is dropped when the window is
        // destroyed. The lambdas that capture ui point at a member of the window and so stay valid
        // for as long as the connection lives.
        connect(action, &QAction::triggered, this, entry.target);
        // Registered on the window, a key works wherever the focus is inside it.
        addAction(action);
    }
}

void CDravik::Set_ToolTip(QWidget* widget, QAction* action)
{
    if (!widget || !action)
    {
        return;
    }
    // A tool tip reads the key, then the action's text in braces, for example "Ctrl+F {Find}". An
    // action with no key gets " {Find}" with a leading space. PortableText gives key names that do
    // not depend on the locale.
    widget->setToolTip(action->shortcut().toString(QKeySequence::PortableText) + QStringLiteral(" {") +
                       action->text() + QStringLiteral("}"));
}

void CDravik::Update_Tooltips()
{
    Ui_Dravik& ui = m_cUi;
    const std::pair<QWidget*, eActions> tips[] = {
        {ui.m_pBtn_Window_Prev, ePageLeft},        {ui.m_pBtn_Window_Next, ePageRight},
        {ui.m_pBtn_Search_Next, eFindNext},        {ui.m_pBtn_Search_Prev, eFindPrev},
        {ui.m_pLed_Search_Predicate, ePredicatesHistory}, {ui.m_pTimeA, eGoToTime},
        {ui.m_pBtn_Folder, eOpenFolder},           {ui.m_pCbx_AutoScroll, eAutoScroll},
        {ui.m_pBtn_Disable_All, eDisableAll},      {ui.m_pBtn_Enable_All, eEnableAll},
        {ui.m_pBtn_Show_All, eShowAll},            {ui.m_pBtn_Hide_All, eHideAll},
        {ui.m_pBtn_Expand_All, eExpandAll},        {ui.m_pBtn_Collapse_All, eCollapseAll},
        {ui.m_pBtn_Lua_Library, eScriptsLibrary},  {ui.m_pBtn_Sync_Manual, eSyncManual},
        {ui.m_pBtn_WndLeft, eWndLeft},             {ui.m_pBtn_WndRight, eWndRight},
        {ui.m_pBtn_WndBottom, eWndBottom},         {ui.m_pBtn_WndTop, eWndTop},
    };
    // Every id in this list is also in the Initialize_Actions table, so each tip finds an action
    // that already has its text.
    for (const auto& tip : tips)
    {
        Set_ToolTip(tip.first, Get_Action(tip.second));
    }
}

void CDravik::SLT_Shortcuts()
{
    bool changed = false;
    // The editor runs inside the nested-loop guard because the window may be released while it is
    // open. An editor set as a test seam replaces the library's editor.
    const bool alive = Run_Nested_Loop([this, &changed]() {
        changed = m_fnShortcutEditor ? m_fnShortcutEditor(m_cActions, this) : QShortCut_Exec(m_cActions, this);
    });
    // Members must not be touched once alive is false.
    if (!alive || !changed)
    {
        // A cancelled run keeps what an earlier confirmed run left to save.
        return;
    }
    // The flag is only ever set, never cleared here, so a confirmed edit stays marked for saving.
    m_uShortcutsChanged = 1;
    Update_Tooltips();
}

// ------------------------------------------------------------------------------------------------------------
// Tabs and layout

void CDravik::SLT_Tab()
{
    m_cTabs.Select(qobject_cast<QPushButton*>(sender()));
}

void CDravik::SLT_SC_Find()
{
    m_cTabs.Open(m_cUi.m_pTab_Search);
    m_cUi.m_pLed_Search_Predicate->setFocus(Qt::OtherFocusReason);
}

void CDravik::SLT_SC_Navigation_Panel()
{
    m_cTabs.Toggle_Panel(m_cUi.m_pTab_View);
}

void CDravik::resizeEvent(QResizeEvent*)
{
    // The compact layout applies at a width of 679 pixels or less; for example, 680 keeps the full
    // layout.
    m_cTabs.Fit(geometry().width() <= 679, m_cUi.m_pWgt_Menu);
}

void CDravik::SLT_OnTop()
{
    ViewerWindow::Set_Stay_On_Top(this, m_cUi.m_pCbx_OnTop->isChecked());
}

void CDravik::SLT_WndAllign()
{
    QObject* button = sender();
    // buttons is indexed by the eHalf value, so its order must stay Left, Right, Top, Bottom,
    // running from eHalfLeft to eHalfBottom.
    const QObject* const buttons[] = {m_cUi.m_pBtn_WndLeft, m_cUi.m_pBtn_WndRight, m_cUi.m_pBtn_WndTop,
                                      m_cUi.m_pBtn_WndBottom};
    for (int half = ViewerWindow::eHalfLeft; half <= ViewerWindow::eHalfBottom; ++half)
    {
        if (button == buttons[half])
        {
            ViewerWindow::Move_To_Half(this, static_cast<ViewerWindow::eHalf>(half));
            // The override ignores its event argument, so passing null is enough to refit the
            // layout.
            resizeEvent(nullptr);   // the compact layout follows the new width at once
            return;
        }
    }
}

// ------------------------------------------------------------------------------------------------------------
// HTML report export

namespace
{
// A modal message box of the window; the answer, or the escape button's when the window goes meanwhile.
QMessageBox::StandardButton Ask(CDravik* window, QMessageBox::Icon icon, const QString& title, const QString& text,
                                QMessageBox::StandardButtons buttons, bool& alive)
{
    // The box is a child of the window, so a window deleted during exec takes the box with it.
    // That is why it is deleted here only when the window is still alive.
    auto* box = new QMessageBox(icon, title, text, buttons, window);
    int   answer = QMessageBox::NoButton;
    alive = window->Run_Nested_Loop([box, &answer]() { answer = box->exec(); });
    if (alive)
    {
        delete box;
    }
    return static_cast<QMessageBox::StandardButton>(answer);
}
} // namespace

bool CDravik::Ask_Report_Path(QString& path)
{
    // Clearing the path first means every return without a choice leaves it empty, and the caller
    // reads an empty path as a cancel.
    path.clear();
    if (m_fnReportPath)
    {
        // The test seam skips the dialog and the nested loop, so the window is always still there
        // afterwards.
        path = m_fnReportPath();
        return true;
    }
    // On the heap and a child of the window: if the window goes during the loop, it takes the dialog along.
    auto* dialog = new QFileDialog(this, tr("Export to file"), DialogFolder::Start());
    dialog->setNameFilter(QStringLiteral("HTML file (*.html)"));
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The export asks its own question, and only about a regular file.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    int result = QDialog::Rejected;
    // A window that went during exec has already taken its child dialog along, so neither is
    // touched.
    if (!Run_Nested_Loop([dialog, &result]() { result = dialog->exec(); }))
    {
        return false;
    }
    // An accepted dialog with no selected file also leaves the path empty.
    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
    {
        path = dialog->selectedFiles().first();
        DialogFolder::Used(path);
    }
    delete dialog;
    return true;
}

void CDravik::SLT_Report_Export()
{
    QString path;
    // A window that went during the dialog and a cancelled dialog both end the export quietly.
    if (!Ask_Report_Path(path) || path.isEmpty())
    {
        return;
    }
    // The suffix test ignores case. "r.HTML" is kept as it is, while "r.htm" becomes "r.htm.html".
    if (!path.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive))
    {
        path += QStringLiteral(".html");
    }
    bool            alive = true;
    const QFileInfo target(path);
    if (target.exists() && target.isFile())
    {
        const auto answer = Ask(this, QMessageBox::Warning, QStringLiteral("File"),
                                QStringLiteral("File isn't empty, overwrite?"), QMessageBox::Yes | QMessageBox::No,
                                alive);
        if (!alive || answer != QMessageBox::Yes)
        {
            return;
        }
    }

    // The new report goes to a temporary file beside the target and replaces it only once completely written,
    // so a failure never leaves the old report lost or half overwritten.
    const QByteArray bytes = QByteArray("\xEF\xBB\xBF") + m_cUi.m_pReport->toHtml().toUtf8();
    // The bytes begin with the UTF-8 byte order mark, followed by the report's HTML encoded as
    // UTF-8.
    QSaveFile        file(path);
    // Without the fallback, a directory where no temporary file can be made fails at open instead
    // of writing straight into the target.
    file.setDirectWriteFallback(false);
    // A target that is a directory is never opened and ends in the "Can't open file" message.
    bool written = !target.isDir() && file.open(QIODevice::WriteOnly);
    if (written)
    {
        // A short write or a failed flush cancels the temporary file, so the target is left
        // untouched.
        written = file.write(bytes) == bytes.size() && file.flush();
        if (!written)
        {
            file.cancelWriting();
        }
    }
    if (written && !file.commit())
    {
        // A rename error means the new report was written but could not replace the target; it
        // gets its own message. Any other commit error falls through to the generic one.
        if (file.error() == QFileDevice::RenameError)
        {
            Ask(this, QMessageBox::Critical, QStringLiteral("File"), QStringLiteral("Can't rewrite file!"),
                QMessageBox::Ok, alive);
            return;
        }
        written = false;
    }
    if (!written)
    {
        Ask(this, QMessageBox::Critical, QStringLiteral("File access"), QStringLiteral("Can't open file"),
            QMessageBox::Ok, alive);
    }
}

// ------------------------------------------------------------------------------------------------------------
// Counter dialog

void CDravik::SLT_Counters_DbClick(const QModelIndex& index)
{
    // The model keeps its item pointer in the index, so a valid index leads straight to the tree
    // item.
    auto* item = index.isValid() ? static_cast<CCounterItemBase*>(index.internalPointer()) : nullptr;
    // After Close, a double click opens no dialog.
    if (!item || m_uClosed)
    {
        return;
    }
    bool alive = true;
    // While the script library is visible, the counter dialog is refused.
    if (m_pLibrary && m_pLibrary->isVisible())
    {
        Ask(this, QMessageBox::Information, QStringLiteral("Oops !"),
            QStringLiteral("Please close script library window before opening counter properites window!"),
            QMessageBox::Ok, alive);
        return;
    }
    // A script item opens its file in the modal editor, which runs under the same guard; its
    // result is not used.
    if (item->GetType() == CCounterItemBase::eScript)
    {
        ShowModalScriptIde(static_cast<CScriptShell*>(item)->GetFileName());
        return;
    }
    if (item->GetType() != CCounterItemBase::eCounter)
    {
        return;
    }
    auto*         counter = static_cast<CCounterItem*>(item);
    const QString name = counter->GetFullUserName();
    auto* dialog = new CCounterDlg(m_pModel, counter, this, m_pLibrary, m_pTrace, this, Qt::WindowFlags());
    // The dialog gets the same guard, so nested loops it opens also delay the window's deletion.
    dialog->Set_Nested_Loop_Runner([this](const std::function<void()>& loop) { return Run_Nested_Loop(loop); });
    int result = 0;
    // If the window was released during exec, it returns at once without deleting the dialog or
    // touching any member.
    if (!Run_Nested_Loop([dialog, &result]() { result = dialog->exec(); }))
    {
        return;
    }
    delete dialog;
    // Only an accepted dialog (result 1) applies the edits; any other result ends here.
    if (result != 1)
    {
        return;
    }
    // The names are compared without regard to case, so renaming "Net/Rx" to "net/rx" does not
    // file the counter again.
    if (counter->GetFullUserName().compare(name, Qt::CaseInsensitive) != 0)
    {
        // A new group path files the counter elsewhere in the tree.
        m_pModel->Pull(counter);
        // Pull and then Push move the counter to its new place in the tree. It is shown again
        // there only when it is visible.
        m_pModel->Push(counter);
        if (counter->GetVisible())
        {
            m_pModel->ShowCounter(counter);
        }
    }
    // Refreshes the counter's row, points inspection at its id as the Inspect box says, selects
    // its section and redraws the graph.
    m_pModel->EmitData(counter, {Qt::DisplayRole});
    m_cUi.m_pGraph->Set_Inspect(m_cUi.m_pCbx_Inspect->isChecked(), counter->GetId());
    m_cUi.m_pGraph->Select_Section(static_cast<int>(counter->GetSection()));
    m_cUi.m_pGraph->RecalculareAndRender(0);
}

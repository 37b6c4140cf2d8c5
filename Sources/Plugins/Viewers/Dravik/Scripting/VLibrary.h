// The script library: the viewer's list of known Lua script files, kept in the plug-in's configuration element,
// with a dialog that adds, removes, creates (from the built-in example) and opens scripts in the editor.
#pragma once

#include "NestedLoop.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <utility>

class IScriptsIdeOwner;
class QListWidgetItem;

namespace Tz
{
class IBNode;
}

namespace Ui
{
class VLibraryDlg;
}

class CScriptLibraryDlg : public QDialog
{
    Q_OBJECT

public:
    // node: the plug-in's configuration element (may be null); one reference is held while the dialog lives.
    CScriptLibraryDlg(IScriptsIdeOwner* owner, Tz::IBNode* node, QWidget* parent, Qt::WindowFlags flags);
    ~CScriptLibraryDlg() override;

    // Shows the dialog without waiting; answers the OK flag.
    uint32_t Show();
    // The stored entries whose files exist; true when there is at least one.
    bool GetItems(QStringList& list);

    // The stored entries of node's "Scripts" element that name existing regular files, normalised, in order.
    static bool Load(QStringList& list, Tz::IBNode* node);
    // Backslashes become slashes, then each "//" becomes "/" in one left-to-right pass.
    static QString Normalize(const QString& path);

    // The viewer window's guard for the dialog's nested event loops.
    void Set_Nested_Loop_Runner(tNestedLoopRunner runner) { m_fnRunner = std::move(runner); }

    // Built-in template of a new script.
    static const char* const TEMPLATE;

public slots:
    void SLT_Script_Add();
    void SLT_Script_Del();
    void SLT_Script_Edit();
    void SLT_Script_Edit(QListWidgetItem* item);
    void SLT_Script_New();
    void SLT_Script_Select();
    void SLT_Ok();
    void SLT_Cancel();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

    // Where paths come from: the open-file dialog and the save-file dialog, each a nested event loop run through
    // Run_Nested; false when the dialog is gone afterwards.
    virtual bool Ask_Existing_Files(QStringList& files);
    virtual bool Ask_New_File(QString& path);
    bool Run_Nested(const std::function<void()>& loop) { return Run_Nested_Loop(m_fnRunner, this, loop); }

private:
    void Open(const QString& path);
    void Set_Buttons();
    bool Is_Listed(const QString& path) const;
    void Store();

    std::unique_ptr<Ui::VLibraryDlg> m_pUi;
    Tz::IBNode*                      m_pNode;
    QString                          m_sOpenFolder;   // where the open-file dialog was left
    uint32_t                         m_uOk = 0;
    IScriptsIdeOwner*                m_pOwner;
    tNestedLoopRunner                m_fnRunner;
};

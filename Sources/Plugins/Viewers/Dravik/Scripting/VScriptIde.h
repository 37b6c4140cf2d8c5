// The script editor: a top-level window that edits one Lua script file, with highlighting, a save every two seconds
// while the text has changed, Ctrl+S, and a "Debug" tab that runs the text being edited over samples typed by hand.
#pragma once

#include "NestedLoop.h"

#include <QDialog>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>
#include <utility>

class CLuaHighlighter;
class CProperty;
class CScriptDebugRun;
class CScriptSave;
class IScriptsIdeOwner;
class ITimeFormatter;
class QTimer;

namespace Ui
{
class VScriptIde;
}

class CScriptIde : public QDialog
{
    Q_OBJECT

public:
    // settings: the viewer's property group (may be null); its "Script Ide/" keys are read and missing ones made.
    CScriptIde(IScriptsIdeOwner* owner, ITimeFormatter* formatter, const QString& file, CProperty* settings,
               QWidget* parent, Qt::WindowFlags flags);
    ~CScriptIde() override;

    // The editor's path names file: equal, or both exist and lead to the same file.
    bool IsFileName(const QString& file) const;
    // Replaces the text with the file's; false when the file cannot be shown without losing bytes, and the editor
    // then stays read-only and never writes the file.
    bool LoadFile();
    // Writes the text when it changed since the last successful save; a failure keeps the change pending. A
    // background save under way is waited for first, so the last text written is always the newest.
    bool SaveFile();
    // Whether a periodic save is being written in the background.
    bool Is_Saving() const { return m_pSave != nullptr; }

    const QString& GetFileName() const { return m_sFile; }
    bool Is_Loaded() const { return m_bLoaded; }
    bool Is_Modified() const { return m_uModified != 0; }
    // The viewer window's guard for the editor's message boxes.
    void Set_Nested_Loop_Runner(tNestedLoopRunner runner) { m_fnRunner = std::move(runner); }

    // The HTML of the last debug run, as handed to the report box.
    const QString& Get_Debug_Report() const { return m_sDebugReport; }
    // Whether a debug run is under way (its report has not come back yet).
    bool Is_Debug_Running() const { return m_pDebug != nullptr; }

    struct sSample
    {
        double  value;
        int64_t time;
    };
    // The hand-typed samples of the debug tab: parts split at ';' (empty parts dropped), each "value, time" read in
    // the C locale; parts counts every part, samples holds those that read.
    static QVector<sSample> Parse_Samples(const QString& text, int& parts);

public slots:
    // The periodic save: in the background, one at a time.
    void SLT_Timer();
    void SLT_TextChanged();
    void SLT_Debug();
    // The report of debug run number run, from the run's thread.
    void SLT_Debug_Done(quint64 run, const QString& report);
    // The result of background save number save, from its thread.
    void SLT_Saved(quint64 save, bool saved);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void Apply_Settings(CProperty* settings);
    // Stops the debug run under way without waiting for it.
    void Stop_Debug();
    // Waits for the background save under way, if any, and takes its result.
    void Finish_Save();
    // Takes the result of a save: a failure keeps the change pending and shows in the title.
    void Saved(bool saved);
    void Update_Title();
    // Shows the failure; false when the editor is gone afterwards.
    bool Report_Save_Failure();

    std::unique_ptr<Ui::VScriptIde> m_pUi;
    QString                         m_sFile;
    IScriptsIdeOwner*               m_pOwner;
    CLuaHighlighter*                m_pHighlighter = nullptr;
    QTimer*                         m_pTimer = nullptr;
    uint32_t                        m_uModified = 0;
    ITimeFormatter*                 m_pFormatter;
    bool                            m_bLoaded = true;
    bool                            m_bSaveFailed = false;
    // Set once the window was closed with its close button: a later editor for the path is then the only writer.
    bool                            m_bRetired = false;
    QString                         m_sDebugReport;
    std::unique_ptr<CScriptDebugRun> m_pDebug;
    quint64                         m_qwDebugRun = 0;
    std::unique_ptr<CScriptSave>    m_pSave;
    quint64                         m_qwSave = 0;
    tNestedLoopRunner               m_fnRunner;
};

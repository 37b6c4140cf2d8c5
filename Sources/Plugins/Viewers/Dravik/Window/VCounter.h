// The dialog in which the user edits one counter: user name with its group path, graph and alarm limits, drawing
// algorithm, colour, and which scripts of the library are attached to it. Changes go straight into the counter
// when the user applies them.
#pragma once

#include "NestedLoop.h"

#include "K3Trace.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <utility>

class CCounterItem;
class CCountersModel;
class CScriptLibraryDlg;
class IScriptsManager;

namespace Ui
{
class VCounterDlg;
}

class CCounterDlg : public QDialog
{
    Q_OBJECT

public:
    // model, item, scripts and library are lent; one reference is held on trace (may be null).
    CCounterDlg(CCountersModel* model, CCounterItem* item, IScriptsManager* scripts, CScriptLibraryDlg* library,
                IK3_Trace* trace, QWidget* parent, Qt::WindowFlags flags);
    ~CCounterDlg() override;

    // Refills the scripts list from the library, ticking the files the counter has a script of.
    void UpdateScripts();

    // The viewer window's guard for the colour dialog and the library, which run nested event loops.
    void Set_Nested_Loop_Runner(tNestedLoopRunner runner) { m_fnRunner = std::move(runner); }

private slots:
    void SLT_Apply();
    void SLT_Cancel();
    void SLT_Color();
    void SLT_ScriptLibrary();

private:
    enum eLimit
    {
        eYMax,
        eYMin,
        eAlarmMax,
        eAlarmMin,
        eLimits,
    };

    void Apply_Scripts();

    std::unique_ptr<Ui::VCounterDlg> m_pUi;
    CCounterItem*                    m_pItem;
    uint32_t                         m_uColor;
    CCountersModel*                  m_pModel;
    CScriptLibraryDlg*               m_pLibrary;
    IK3_Trace*                       m_pTrace;
    void*                            m_pModule = nullptr;
    IScriptsManager*                 m_pScripts;
    // What each limit box showed at opening: a box left as it was passes nothing on, so opening and applying never
    // rounds a limit to the box's decimals.
    double                           m_aShown[eLimits] = {};
    tNestedLoopRunner                m_fnRunner;
};

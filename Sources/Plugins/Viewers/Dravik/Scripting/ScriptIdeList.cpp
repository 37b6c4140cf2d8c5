// The viewer window's open script editors; see ScriptIdeList.h.
#include "ScriptIdeList.h"

#include "VScriptIde.h"

#include <QPointer>

CScriptIdeList::CScriptIdeList(IScriptsIdeOwner* owner, ITimeFormatter* formatter, CProperty* settings,
                               QWidget* parent, tNestedLoopRunner runner)
    : m_pOwner(owner)
    , m_pFormatter(formatter)
    , m_pSettings(settings)
    , m_pParent(parent)
    , m_fnRunner(std::move(runner))
{
}

CScriptIde* CScriptIdeList::Create(const QString& file)
{
    auto* editor = new CScriptIde(m_pOwner, m_pFormatter, file, m_pSettings, m_pParent, Qt::Window);
    editor->Set_Nested_Loop_Runner(m_fnRunner);
    return editor;
}

CScriptIde* CScriptIdeList::Find(const QString& file) const
{
    for (CScriptIde* editor : m_cEditors)
    {
        if (editor->IsFileName(file))
        {
            return editor;
        }
    }
    return nullptr;
}

int CScriptIdeList::Add(const QString& file)
{
    if (CScriptIde* editor = Find(file))
    {
        editor->show();
        return 1;
    }
    CScriptIde* editor = Create(file);
    editor->setModal(false);
    editor->show();
    m_cEditors.push_back(editor);
    return 1;
}

int CScriptIdeList::Show_Modal(const QString& file)
{
    if (Find(file))
    {
        return 0;
    }
    // The editor is a child of the window: when the window goes during the modal run, it takes the editor (and
    // this list) with it, and nothing may be touched afterwards.
    QPointer<CScriptIde> editor(Create(file));
    if (!Run_Nested_Loop(m_fnRunner, editor, [&editor]() { editor->exec(); }))
    {
        return 1;
    }
    delete editor.data();
    return 1;
}

int CScriptIdeList::Del(const QString& file)
{
    for (auto it = m_cEditors.begin(); it != m_cEditors.end(); ++it)
    {
        if ((*it)->IsFileName(file))
        {
            m_cEditors.erase(it);
            break;
        }
    }
    return 1;
}

int CScriptIdeList::Close_All()
{
    while (!m_cEditors.empty())
    {
        CScriptIde* editor = m_cEditors.front();
        m_cEditors.erase(m_cEditors.begin());
        delete editor;
    }
    return 1;
}

// The viewer window's open script editors, one modeless editor per file in the order they were opened, and the
// four editor-owner operations as the window carries them out: the window forwards its IScriptsIdeOwner calls here.
#pragma once

#include "NestedLoop.h"

#include <QString>

#include <cstddef>
#include <vector>

class CProperty;
class CScriptIde;
class IScriptsIdeOwner;
class ITimeFormatter;
class QWidget;

class CScriptIdeList
{
public:
    // owner and formatter are handed to every editor; editors are top-level children of parent and read their
    // settings from settings (may be null); runner is the window's nested-loop guard (may be empty).
    CScriptIdeList(IScriptsIdeOwner* owner, ITimeFormatter* formatter, CProperty* settings, QWidget* parent,
                   tNestedLoopRunner runner);
    // The editors are the parent's children: the list forgets them and the parent destroys them.
    ~CScriptIdeList() = default;

    CScriptIdeList(const CScriptIdeList&) = delete;
    CScriptIdeList& operator=(const CScriptIdeList&) = delete;

    // Shows the listed editor of file, or opens, shows and lists a new modeless one.
    int Add(const QString& file);
    // Runs a new editor of file modally and destroys it (saving its change); 0 when file has a listed editor.
    int Show_Modal(const QString& file);
    // Takes the first editor of file off the list; the window is neither closed nor destroyed.
    int Del(const QString& file);
    // Destroys every listed editor, each saving its change.
    int Close_All();
    // Empties the list without destroying the editors (the window is closing).
    void Forget_All() { m_cEditors.clear(); }

    CScriptIde* Find(const QString& file) const;
    size_t Count() const { return m_cEditors.size(); }
    CScriptIde* At(size_t index) const { return m_cEditors[index]; }

private:
    CScriptIde* Create(const QString& file);

    IScriptsIdeOwner*        m_pOwner;
    ITimeFormatter*          m_pFormatter;
    CProperty*               m_pSettings;
    QWidget*                 m_pParent;
    tNestedLoopRunner        m_fnRunner;
    std::vector<CScriptIde*> m_cEditors;
};

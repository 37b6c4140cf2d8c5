// Test-side owners of script editors: one that only records what the library asks of it, and one that keeps real
// editors as the viewer window does (one modeless editor per file, modal editors never listed).
#pragma once

#include "IScriptsIdeOwner.h"
#include "ScriptFile.h"
#include "VScriptIde.h"

#include <QStringList>
#include <QWidget>

#include <vector>

class CRecordingOwner : public IScriptsIdeOwner
{
public:
    int AddScriptIde(const QString& file) override
    {
        m_cCalls << QStringLiteral("add ") + file;
        return 1;
    }
    int ShowModalScriptIde(const QString& file) override
    {
        m_cCalls << QStringLiteral("modal ") + file;
        return 1;
    }
    int DelScriptIde(const QString& file) override
    {
        m_cCalls << QStringLiteral("del ") + file;
        return 1;
    }
    int CloseAllScriptIde() override
    {
        m_cCalls << QStringLiteral("close all");
        return 1;
    }

    // One entry per call, in the order of arrival, e.g. "add /x.lua" then "close all".
    QStringList m_cCalls;
};

class CEditorsOwner : public QWidget, public IScriptsIdeOwner
{
public:
    // Both pointers are handed unchanged to every editor this owner creates; null is allowed and
    // is what most tests pass.
    explicit CEditorsOwner(CProperty* settings = nullptr, ITimeFormatter* formatter = nullptr)
        : m_pSettings(settings)
        , m_pFormatter(formatter)
    {
    }
    // Deletes every listed editor while the owner is still a whole object, before QWidget's own
    // destructor runs.
    ~CEditorsOwner() override { CloseAllScriptIde(); }

    // A second request for a file already listed only shows that editor again, so the list keeps
    // at most one editor per file as IsFileName judges it.
    int AddScriptIde(const QString& file) override
    {
        if (CScriptIde* editor = Find(file))
        {
            editor->show();
            return 1;
        }
        auto* editor = new CScriptIde(this, m_pFormatter, file, m_pSettings, this, Qt::Window);
        editor->setModal(false);
        editor->show();
        m_cEditors.push_back(editor);
        return 1;
    }
    // Returns 0 and opens nothing when a modeless editor for the file is listed; the modal editor
    // lives on the stack, is never put in m_cEditors and is destroyed when exec returns.
    int ShowModalScriptIde(const QString& file) override
    {
        if (Find(file))
        {
            return 0;
        }
        CScriptIde editor(this, m_pFormatter, file, m_pSettings, this, Qt::Window);
        editor.exec();
        return 1;
    }
    // Only unlinks the first match: the editor is neither closed nor deleted here, and 1 is
    // returned even when nothing matched.
    int DelScriptIde(const QString& file) override
    {
        for (auto it = m_cEditors.begin(); it != m_cEditors.end(); ++it)
        {
            if ((*it)->IsFileName(file))
            {
                // Leaving the loop right after erase matters, since the iterator is invalid once
                // erased.
                m_cEditors.erase(it);
                break;
            }
        }
        return 1;
    }
    // Each editor leaves the list before it is deleted, so a destructor that reaches back through
    // DelScriptIde finds it already gone and the loop never meets a freed pointer.
    int CloseAllScriptIde() override
    {
        while (!m_cEditors.empty())
        {
            CScriptIde* editor = m_cEditors.front();
            m_cEditors.erase(m_cEditors.begin());
            delete editor;
        }
        return 1;
    }

    // Linear search that returns the first editor whose IsFileName accepts file, or null; matching
    // is by that test, not by comparing path strings.
    CScriptIde* Find(const QString& file) const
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

    // Owns its editors: CloseAllScriptIde deletes them, while DelScriptIde leaves the deleting to
    // the caller.
    std::vector<CScriptIde*> m_cEditors;

private:
    CProperty*      m_pSettings;
    ITimeFormatter* m_pFormatter;
};

// Test-side owners of script editors: one that only records what the library asks of it, and one that keeps real
// editors through the editor list, as the viewer window does.
#pragma once

#include "IScriptsIdeOwner.h"
#include "ScriptFile.h"
#include "ScriptIdeList.h"
#include "VScriptIde.h"

#include <QStringList>
#include <QWidget>

#include <utility>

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

    QStringList m_cCalls;
};

// The viewer window's part as an owner: it forwards to the editor list, which it holds as a member.
class CEditorsOwner : public QWidget, public IScriptsIdeOwner
{
public:
    explicit CEditorsOwner(CProperty* settings = nullptr, ITimeFormatter* formatter = nullptr,
                           tNestedLoopRunner runner = tNestedLoopRunner())
        : m_cList(this, formatter, settings, this, std::move(runner))
    {
    }
    ~CEditorsOwner() override { m_cList.Close_All(); }

    int AddScriptIde(const QString& file) override { return m_cList.Add(file); }
    int ShowModalScriptIde(const QString& file) override { return m_cList.Show_Modal(file); }
    int DelScriptIde(const QString& file) override { return m_cList.Del(file); }
    int CloseAllScriptIde() override { return m_cList.Close_All(); }

    CScriptIde* Find(const QString& file) const { return m_cList.Find(file); }
    size_t      Count() const { return m_cList.Count(); }
    CScriptIde* Front() const { return m_cList.At(0); }
    CScriptIde* Back() const { return m_cList.At(m_cList.Count() - 1); }

    CScriptIdeList m_cList;
};

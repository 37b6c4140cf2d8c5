// The list of started script shells that the viewer window keeps for its analysis report.
#pragma once

class CScriptShell;

class IScriptsManager
{
public:
    virtual int AddScript(CScriptShell* shell) = 0;
    virtual int DelScript(CScriptShell* shell) = 0;

protected:
    ~IScriptsManager() = default;
};

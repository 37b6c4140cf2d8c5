// The owner of the open script editors (one per file): the viewer window, called by the script library and the
// editors themselves.
#pragma once

#include <QString>

class IScriptsIdeOwner
{
public:
    virtual int AddScriptIde(const QString& file) = 0;
    virtual int ShowModalScriptIde(const QString& file) = 0;
    virtual int DelScriptIde(const QString& file) = 0;
    virtual int CloseAllScriptIde() = 0;

protected:
    ~IScriptsIdeOwner() = default;
};

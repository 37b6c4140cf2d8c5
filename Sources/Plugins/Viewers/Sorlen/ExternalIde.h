// Opens a trace record's source line in an outside editor: the four "External IDE" settings of the trace viewer
// plug-in name the program, its argument pattern and the folders to search. One launcher serves every viewer of
// the loaded library; it is the applyer of those settings, so a change reaches it at once. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

#include "Property.h"

class QWidget;

class CExternalIde final : public CProperty::IApplyer
{
public:
    // What a launch needs of the selected record; texts may be null.
    struct sSource
    {
        const char* pFilePath = nullptr;
        const char* pFileName = nullptr;
        uint16_t    wLine = 0;
    };

    CExternalIde();
    ~CExternalIde();
    CExternalIde(const CExternalIde&) = delete;
    CExternalIde& operator=(const CExternalIde&) = delete;

    // Reads the settings from the plug-in's property group (the one holding "External IDE"); with attach, becomes
    // the applyer of the four settings. 0 when group is null (nothing changes), else 1.
    CProperty::tBool Update(CProperty* group, unsigned attach);
    // Every setter of the four settings calls this after storing the new value; it re-reads them and never vetoes.
    CProperty::tBool Apply(CProperty* property, const void* old) override;
    // Rebuilds the folder list, unless the text and the flag are those of the last scan.
    CProperty::tBool ParsDirs(const std::string& text, unsigned recursive);

    bool Is_Ready() const { return m_iNotReady == 0; }
    const QString& Get_Error() const { return m_sError; }
    const QString& Get_Ide_Path() const { return m_sIdePath; }
    const QString& Get_Pattern() const { return m_sPattern; }
    const std::vector<std::string>& Get_Folders() const { return m_cFolders; }

    // The record's source file on this machine, as an absolute path; empty when no candidate is a regular file.
    QString Find_Source(const sSource& source);
    // The pattern split at ";" (empty parts kept), with "_FILE_" and "_LINE_" (any case) filled in each part.
    static QStringList Build_Arguments(const QString& pattern, const QString& file, unsigned line);
    // Starts the program detached, without a shell; false with a reason naming the program when it cannot.
    bool Start(const QString& file, unsigned line, QString& error) const;

    // The library's one launcher, made by the first viewer; every viewer re-reads the settings into it.
    static CExternalIde* Bind(CProperty* group);
    static CExternalIde* Get();

    // The launch for the viewer action: finds the file, starts the program, and explains in message boxes what
    // went wrong, offering the settings page (group). source null: no record is selected.
    static void Open_Source(QWidget* parent, CProperty* group, const sSource* source);

private:
    void Attach(CProperty* setting);
    void Detach();

    std::vector<CProperty*>  m_cAttached;       // settings that call this launcher, each with a reference
    QString                  m_sIdePath;
    bool                     m_bHasIdePath = false;
    QString                  m_sPattern;
    std::vector<std::string> m_cFolders;
    std::string              m_sLastFolders;
    uint32_t                 m_dwLastRecursive = 100500;     // no flag takes it: the first scan always runs
    int                      m_iNotReady = 1;
    QString                  m_sError;
    std::string              m_sCandidate;
};

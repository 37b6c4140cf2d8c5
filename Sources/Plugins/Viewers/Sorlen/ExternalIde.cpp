// The outside editor launcher: settings, folder scan, source search and a detached start without a shell.
#include "ExternalIde.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QWidget>

#include <cstring>
#include <strings.h>

#include <dirent.h>
#include <sys/stat.h>

#include "qprop.h"

namespace
{

// The library's launcher, kept while the library is loaded. When it is unloaded the launcher stops being the
// settings' applyer (its code goes with the library) and is deleted.
CExternalIde* g_pExternalIde = nullptr;

// Its destructor runs at static destruction, so deleting the launcher there lets ~CExternalIde
// detach it from every setting it is the applyer of, before the library's code is gone.
struct sLauncherOwner
{
    ~sLauncherOwner()
    {
        delete g_pExternalIde;
        g_pExternalIde = nullptr;
    }
} g_cLauncherOwner;

// Update looks this name up as a sub-item of the plug-in group, and Apply matches it, ignoring
// case, while walking up from a changed setting.
const char GROUP_NAME[] = "External IDE";

// The Text value of a setting; empty when the setting is missing, of another type or without a value.
// present tells whether it is a Text setting with a value.
std::string Read_Text(CProperty* group, const char* name, bool* found, bool* present, CProperty** node)
{
    std::string text;
    *present = false;
    *found = false;
    // When the setting is missing, node is left untouched, so callers pass a pointer set to null
    // beforehand.
    CProperty* setting = nullptr;
    if (!group->Get_SubItem(name, setting) || !setting)
    {
        return text;
    }
    *found = true;
    // Only a copy that succeeds and reports a value counts as present.
    bool isNull = true;
    if (setting->Get_Value_Copy(text, &isNull) && !isNull)
    {
        *present = true;
    }
    else
    {
        // A failed or null copy returns empty text, never leftovers from the copy.
        text.clear();
    }
    *node = setting;
    return text;
}

// A file name that names a file inside the folder it is joined to, and nothing above or beside it.
bool Is_Plain_Name(const char* name)
{
    // For example, "x.c" passes, while "../x.c", "sub/x.c", "." and ".." fail.
    return name && name[0] && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool Is_Regular_File(const std::string& path)
{
    struct stat status;
    // stat follows links, so a link to a regular file counts; folders and missing paths do not.
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

QString Tr(const char* text)
{
    return QCoreApplication::translate("CSorlen", text);
}

} // namespace

// Until the first Update, Is_Ready is false and Get_Error gives this reason.
CExternalIde::CExternalIde()
    : m_sError(Tr("its settings have not been read"))
{
}

CExternalIde::~CExternalIde()
{
    Detach();
}

void CExternalIde::Attach(CProperty* setting)
{
    // The applyer is set again even for a setting already listed, but its reference is taken only
    // once, so each setting in m_cAttached holds exactly one reference, which Detach releases.
    setting->Set_Applyer(this, 0);
    for (CProperty* attached : m_cAttached)
    {
        if (attached == setting)
        {
            return;
        }
    }
    setting->Add_Ref();
    m_cAttached.push_back(setting);
}

void CExternalIde::Detach()
{
    for (CProperty* setting : m_cAttached)
    {
        // The applyer is cleared before the reference is dropped, so the setting never calls back
        // into a launcher that no longer holds it.
        setting->Set_Applyer(nullptr, 0);
        setting->Release();
    }
    m_cAttached.clear();
}

CProperty::tBool CExternalIde::Update(CProperty* group, unsigned attach)
{
    if (!group)
    {
        return 0;
    }
    // Not ready while reading; on success the error is left empty.
    m_iNotReady = 1;
    m_sError.clear();

    // Without an "External IDE" group these stay empty: the folder list and the pattern become
    // empty, while the program path is kept.
    std::string arguments;
    std::string folders;
    unsigned recursive = 0;
    CProperty* ide = nullptr;
    if (group->Get_SubItem(GROUP_NAME, ide) && ide)
    {
        bool found = false;
        bool present = false;
        CProperty* nodes[4] = {};
        const std::string path = Read_Text(ide, "IDE Path", &found, &present, &nodes[0]);
        // A missing "IDE Path" keeps the earlier path; a present setting without a value clears
        // it, and Start then refuses.
        if (found)
        {
            m_bHasIdePath = present;
            m_sIdePath = present ? QString::fromStdString(path) : QString();
        }
        arguments = Read_Text(ide, "Console arguments", &found, &present, &nodes[1]);
        folders = Read_Text(ide, "Source files locations", &found, &present, &nodes[2]);
        if (ide->Get_SubItem("Recursive search", nodes[3]) && nodes[3])
        {
            int32_t index = -1;
            // Recursive is 1 only for an enum setting whose current index is 1; any other type or
            // index gives 0.
            recursive = nodes[3]->Get_Type() == CProperty::eEnum && nodes[3]->Get_Current_Index(index) && index == 1;
        }
        // Each found node is released once here; Attach keeps its own reference, so nodes taken
        // for attaching stay alive.
        for (CProperty* node : nodes)
        {
            if (node && attach)
            {
                Attach(node);
            }
            if (node)
            {
                node->Release();
            }
        }
        ide->Release();
    }

    // ParsDirs skips the directory scan when neither the text nor the flag changed, so a change to
    // another setting does not rescan.
    ParsDirs(folders, recursive);
    const QString pattern = QString::fromStdString(arguments);
    // Letter case matters in arguments: a changed case is a changed pattern.
    if (pattern != m_sPattern)
    {
        m_sPattern = pattern;
    }
    m_iNotReady = 0;
    m_sCandidate.reserve(4096);
    return 1;
}

// Apply calls Update with attach 0, because the settings that call Apply are already attached.
CProperty::tBool CExternalIde::Apply(CProperty* property, const void* /*old*/)
{
    // The settings sit in "External IDE" inside the plug-in's group, which is what Update reads.
    CProperty* node = property;
    if (node)
    {
        // A reference is taken first because the loop releases each node it leaves; for "IDE Path"
        // the first parent is "External IDE", and that node's parent is the group passed to
        // Update.
        node->Add_Ref();
    }
    // A node without a name compares as "" and never matches, so the walk goes on upward.
    while (node && strcasecmp(node->Get_Name() ? node->Get_Name() : "", GROUP_NAME) != 0)
    {
        CProperty* parent = node->Get_Parent();
        node->Release();
        node = parent;
    }
    if (node)
    {
        CProperty* group = node->Get_Parent();
        node->Release();
        if (group)
        {
            Update(group, 0);
            group->Release();
        }
    }
    return 1;
}

CProperty::tBool CExternalIde::ParsDirs(const std::string& text, unsigned recursive)
{
    // Folder names are case-sensitive here: a changed case names another folder.
    if (text == m_sLastFolders && recursive == m_dwLastRecursive)
    {
        return 1;
    }
    m_sLastFolders = text;
    m_dwLastRecursive = recursive;
    m_cFolders.clear();

    std::vector<std::string> segments;
    size_t start = 0;
    // Splitting at ";": "a;;b" gives "a", "", "b"; a trailing ";" adds no segment; empty text
    // gives no folders.
    while (start < text.size())
    {
        const size_t end = text.find(';', start);
        if (end == std::string::npos)
        {
            segments.push_back(text.substr(start));
            break;
        }
        segments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& folder : segments)
    {
        m_cFolders.push_back(folder);
        // The scan goes one level deep: for "src" holding src/a/b, only "src" and "src/a" are
        // listed, each folder followed by its subfolders in readdir order.
        if (recursive != 1)
        {
            continue;
        }
        DIR* directory = opendir(folder.c_str());
        if (!directory)
        {
            continue;
        }
        while (const dirent* entry = readdir(directory))
        {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            {
                continue;
            }
            const std::string path = folder + "/" + entry->d_name;
            // Entries reported as links are not folders here, so linked folders are never added.
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN)
            {
                // Some file systems do not tell the kind: ask, without following links, which stay skipped.
                struct stat status;
                isFolder = lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            if (isFolder)
            {
                m_cFolders.push_back(path);
            }
        }
        closedir(directory);
    }
    return 1;
}

QString CExternalIde::Find_Source(const sSource& source)
{
    // The recorded path is tried first, as given; then each listed folder in order with the bare
    // file name, and the first regular file wins.
    m_sCandidate.assign(source.pFilePath ? source.pFilePath : "");
    bool found = Is_Regular_File(m_sCandidate);
    if (!found && Is_Plain_Name(source.pFileName))
    {
        for (const std::string& folder : m_cFolders)
        {
            m_sCandidate.assign(folder);
            m_sCandidate.append("/");
            m_sCandidate.append(source.pFileName);
            if (Is_Regular_File(m_sCandidate))
            {
                found = true;
                break;
            }
        }
    }
    if (!found)
    {
        return QString();
    }
    // Absolute, so that it begins with "/" and no program takes it for an option.
    return QFileInfo(QString::fromStdString(m_sCandidate)).absoluteFilePath();
}

QStringList CExternalIde::Build_Arguments(const QString& pattern, const QString& file, unsigned line)
{
    static const QString FILE_MARK = QString::fromLatin1("_FILE_");
    static const QString LINE_MARK = QString::fromLatin1("_LINE_");
    const QString number = QString::number(line);
    QStringList arguments;
    // Split first and fill in afterwards, in one pass: what the path or the number holds is never split or
    // searched again.
    for (const QString& part : pattern.split(QLatin1Char(';'), Qt::KeepEmptyParts))
    {
        QString argument;
        int position = 0;
        while (position < part.size())
        {
            // At each position _FILE_ is tried before _LINE_; near the end of a part, midRef is
            // shorter than the mark and the compare fails.
            if (part.midRef(position, FILE_MARK.size()).compare(FILE_MARK, Qt::CaseInsensitive) == 0)
            {
                argument += file;
                position += FILE_MARK.size();
            }
            else if (part.midRef(position, LINE_MARK.size()).compare(LINE_MARK, Qt::CaseInsensitive) == 0)
            {
                argument += number;
                position += LINE_MARK.size();
            }
            else
            {
                argument += part[position];
                ++position;
            }
        }
        arguments.append(argument);
    }
    return arguments;
}

bool CExternalIde::Start(const QString& file, unsigned line, QString& error) const
{
    if (!m_bHasIdePath || m_sIdePath.isEmpty())
    {
        error = Tr("no program is set in \"IDE Path\"");
        return false;
    }
    QProcess process;
    process.setProgram(m_sIdePath);
    process.setArguments(Build_Arguments(m_sPattern, file, line));
    // No shell is involved, so spaces or ";" inside the path stay part of one argument; the
    // detached child does not depend on this local QProcess.
    if (process.startDetached())
    {
        return true;
    }
    error = Tr("\"%1\" could not be started").arg(m_sIdePath);
    const QString reason = process.errorString();
    // The reason is added only when it says more than Qt's generic text.
    if (!reason.isEmpty() && reason != QLatin1String("Unknown error"))
    {
        error += QString::fromLatin1(" (") + reason + QLatin1Char(')');
    }
    return false;
}

CExternalIde* CExternalIde::Bind(CProperty* group)
{
    // Created only once; every later Bind re-reads the settings with attach 1, and Attach's
    // duplicate check keeps references from piling up.
    if (!g_pExternalIde)
    {
        g_pExternalIde = new CExternalIde();
    }
    g_pExternalIde->Update(group, 1);
    return g_pExternalIde;
}

CExternalIde* CExternalIde::Get()
{
    return g_pExternalIde;
}

void CExternalIde::Open_Source(QWidget* parent, CProperty* group, const sSource* source)
{
    const QString title = Tr("Error");
    if (!source)
    {
        QMessageBox::critical(parent, title, Tr("Item isn't selected!"), QMessageBox::Ok);
        return;
    }
    CExternalIde* ide = g_pExternalIde;
    // No viewer has called Bind yet, so there are no settings to use.
    if (!ide)
    {
        QMessageBox::critical(parent, title, Tr("IDE parameters is/are wrong!"), QMessageBox::Ok);
        return;
    }
    QString problem;
    if (!ide->Is_Ready())
    {
        problem = Tr("Can't open source file using external IDE: ") + ide->Get_Error();
    }
    else
    {
        const QString path = ide->Find_Source(*source);
        if (path.isEmpty())
        {
            problem = Tr("Can't open IDE, source file not found: ") +
                      QString::fromUtf8(source->pFilePath ? source->pFilePath : "");
        }
        else
        {
            QString error;
            if (ide->Start(path, source->wLine, error))
            {
                return;
            }
            problem = Tr("Can't open source file using external IDE: ") + error;
        }
    }

    // The modal box runs an event loop, during which the parent may be deleted; in that case
    // nothing more is shown or parented to it.
    QPointer<QWidget> guard(parent);
    const QMessageBox::StandardButton answer =
        QMessageBox::critical(parent, title, problem + QLatin1Char('\n') + Tr("Do you want to open settings page?"),
                              QMessageBox::Yes | QMessageBox::No);
    if (parent && !guard)
    {
        return;
    }
    if (answer == QMessageBox::Yes)
    {
        // Changes made on this page reach the launcher through Apply.
        QProp_Exec(Tr("Trace viewer properties"), group, false, parent, Qt::WindowFlags());
        return;
    }
    QMessageBox::information(parent, Tr("Settings"),
                             Tr("To update IDE settings later please use Zelmar server main menu:") +
                                 QLatin1Char('\n') +
                                 QString::fromLatin1("<Settings>\\Properties\\Viewer: K3 Trace\\External IDE"),
                             QMessageBox::Ok);
}

// The program entry's decisions.
#include "Startup.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

#include "Shared/FSys.h"
#include "Shared/Proc.h"

namespace Startup
{
namespace
{
// The shape CFSYS::Enumerate_Files fills.
struct CPathList
{
    // Owns each path handed to Add_After; all of them are freed with the list.
    std::vector<std::unique_ptr<CWString>> items;
    // Returns no position, and Add_After ignores the one it gets, so paths are kept in the order
    // they arrive.
    void* Get_Tail() { return nullptr; }
    bool Add_After(void*, CWString* path)
    {
        // Takes ownership of path and always reports success.
        items.emplace_back(path);
        return true;
    }
};
} // namespace

stCommandLine Parse_Arguments(const QStringList& arguments)
{
    stCommandLine line;
    for (const QString& argument : arguments) {
        const QByteArray text = argument.toUtf8();
        // The whole argument must match, in any letter case, so "/WAIT" counts too.
        if (strcasecmp(text.constData(), "/wait") == 0) {
            line.wait = true;
        } else if (text.size() >= 5 && strncasecmp(text.constData(), "/cfg:", 5) == 0) {
            // A path that does not exist leaves any earlier accepted one in place; a later
            // existing one replaces it.
            if (CFSYS::File_Exists(text.constData() + 5)) {
                line.config = text.constData() + 5;
            }
        } else {
            // Any other argument, an unknown switch included, is taken as a file path;
            // absoluteFilePath resolves a relative one against the current folder.
            const QFileInfo file(argument);
            if (file.exists() && file.isFile()) {
                line.files.append(file.absoluteFilePath());
            }
        }
    }
    return line;
}

std::string Program_Folder()
{
    char buffer[4096];
    // A failed call and an empty result both fall back to the current folder.
    if (CProc::Get_Process_Path(buffer, sizeof(buffer)) && buffer[0]) {
        return buffer;
    }
    return ".";
}

bool Is_Portable(const std::string& programFolder)
{
    return CFSYS::File_Exists((programFolder + "/Zelmar.xml").c_str());
}

std::string Home_Folder()
{
    const char* home = getenv("HOME");
    // An empty HOME counts as unset.
    if (home && *home) {
        return home;
    }
    CWString folder;
    if (CFSYS::GetUserDirectory(&folder) && folder.Get()) {
        return folder.Get();
    }
    return "";
}

std::string User_Folder(const std::string& home)
{
    return home + "/Zelmar/";
}

std::string Config_Path(const std::string& programFolder, bool portable, const std::string& home)
{
    // With home "/home/a" and no portable file, this gives "/home/a/Zelmar/Zelmar.xml".
    return portable ? programFolder + "/Zelmar.xml" : User_Folder(home) + "Zelmar.xml";
}

std::string Dump_Folder(const std::string& programFolder, bool portable, const std::string& home)
{
    // The non-portable branch equals User_Folder(home) + "CrashDumps/".
    return portable ? programFolder + "/CrashDumps/" : home + "/Zelmar/CrashDumps/";
}

void Make_User_Folder(const std::string& folder)
{
    struct stat info{};
    // Any existing entry at that path ends the call.
    if (stat(folder.c_str(), &info) == 0) {
        return;
    }
    std::string parent = folder;
    // Trailing slashes go first so rfind finds the parent's separator: "/home/a/Zelmar/" gives own
    // "/home/a/Zelmar" and parent "/home/a".
    while (!parent.empty() && parent.back() == '/') {
        parent.pop_back();
    }
    const std::string own = parent;
    const size_t slash = parent.rfind('/');
    // A path without '/' has no parent to create.
    parent = slash == std::string::npos ? "" : parent.substr(0, slash);
    if (!parent.empty()) {
        CFSYS::Directory_Create(parent.c_str());
    }
    // Only the last folder is made here with mode 0700; the parents come from Directory_Create,
    // and the process umask can narrow the mode further.
    mkdir(own.c_str(), 0700);
}

void Prune_Dumps(const std::string& folder, size_t keep)
{
    CPathList list;
    CWString walk;
    std::string base = folder;
    // A size above 1 keeps a lone "/".
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    if (!walk.Set(base.c_str())) {
        return;
    }
    CFSYS::Enumerate_Files(&list, walk, "*.dsc", 0);
    // Skips base and one separator in each path, so the sort compares what follows them.
    const size_t prefix = base.size() + 1;
    auto name = [prefix](const std::unique_ptr<CWString>& path) { return path->Get() + prefix; };
    std::stable_sort(list.items.begin(), list.items.end(), [&name](const auto& a, const auto& b) {
        return strcasecmp(name(a), name(b)) < 0;
    });
    // Written as i + keep rather than size - keep so that a keep larger than the count cannot
    // wrap: with 7 files and keep 5 only indexes 0 and 1 go; with 3 files none do.
    for (size_t i = 0; i + keep < list.items.size(); ++i) {
        remove(list.items[i]->Get());
    }
}

} // namespace Startup

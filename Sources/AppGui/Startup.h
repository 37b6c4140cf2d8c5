// The program entry's decisions, kept apart from main so they can be checked one by one: the command line, the
// program and user folders, where the configuration and the crash dumps live, and the pruning of old dumps.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

namespace Startup
{

struct stCommandLine
{
    bool wait = false;
    // The last "/cfg:" whose rest names an existing regular file, as given; empty without one.
    std::string config;
    // Absolute paths of the file arguments that name existing files, in command-line order.
    QStringList files;
};

// Reads the arguments that follow the program name.
stCommandLine Parse_Arguments(const QStringList& arguments);

// The running program's folder with its trailing '/', or "." when it cannot be read.
std::string Program_Folder();
// True when "Zelmar.xml" beside the program is a regular file.
bool Is_Portable(const std::string& programFolder);

// The user's home folder: $HOME when set, else the password database's; empty when unknown.
std::string Home_Folder();
// home + "/Zelmar/"; "/Zelmar/" when the home is unknown.
std::string User_Folder(const std::string& home);
std::string Config_Path(const std::string& programFolder, bool portable, const std::string& home);
std::string Dump_Folder(const std::string& programFolder, bool portable, const std::string& home);
// Creates the user folder with its parents when missing; the folder itself gets mode 0700, because the
// configuration in it names programs that viewers start. An existing folder is left as it is.
void Make_User_Folder(const std::string& folder);

// Deletes the "*.dsc" files of a folder (letter case ignored, sub-folders not searched) with the lowest names
// until at most keep remain.
void Prune_Dumps(const std::string& folder, size_t keep = 5);

} // namespace Startup

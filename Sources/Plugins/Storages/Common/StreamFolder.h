// Where streams are stored: the root folder of a storage (the "Path" setting, or a folder under the user's data
// folder) and one new owner-only folder per stream, named after the process, the stream and its start.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <string>

namespace StreamFolder
{

// The folder under the user's data folder for a storage: $XDG_DATA_HOME, else ~/.local/share, then
// "Zelmar/<leaf>".
std::string Default_Root(const char* leaf);

// Creates every missing folder of an absolute path, owner-only (0700). False with a reason.
bool Make_Path(const std::string& path, std::string& error);

// The root a storage uses for its "Path" setting: the setting itself when it names a folder that is (or can be
// made) usable, else the default root with the reason in `problem` (empty when the setting is usable or unset).
std::string Usable_Root(const std::string& setting, const char* leaf, std::string& problem);

// A name made only of letters, digits, '-', '_' and '.', never "." or "..", from the stream's description.
std::string Stream_Name(const Tz::stStreamInfo& info);

// Creates a new folder for one stream under root, named by Stream_Name, with "-1", "-2" and so on after it while
// the name is taken (mkdir is exclusive: an existing name is never reused, and names never run out), and opens it
// without following links. Answers the folder's descriptor and its path, or -1 with a reason.
int Create(const std::string& root, const Tz::stStreamInfo& info, std::string& path, std::string& error);

// Opens an existing folder without following a link; -1 when it is not one.
int Open(const std::string& path);

} // namespace StreamFolder

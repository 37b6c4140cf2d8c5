// Where the file dialogs of the main window and the viewers start: the folder the user chose last in this program,
// else the data folder that holds the stored streams, so that no dialog starts at the root of the disk.
#pragma once

#include <QString>

namespace DialogFolder
{
// The folder a file dialog starts in: the last one used while it still exists, else the data folder
// ($XDG_DATA_HOME or ~/.local/share, then /Zelmar) when it exists, else the user's home folder. GUI thread.
QString Start();

// Takes note of what a dialog gave: a folder is remembered as it is, a file by its folder. GUI thread.
void Used(const QString& path);

// Forgets the folder last used, as at the program's start.
void Forget();

// The data folder that holds the storages' folders, whether or not it exists yet.
QString Data_Folder();
} // namespace DialogFolder

// Start folder of the file dialogs: the last folder used, else the data folder.
#include "DialogFolder.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>

namespace DialogFolder
{
namespace
{
// The GUI thread's own: each deliverable remembers its dialogs' folder for as long as it runs.
QString& Last()
{
    static QString last;
    return last;
}
} // namespace

QString Data_Folder()
{
    const char* data = getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') {
        return QString::fromLocal8Bit(data) + "/Zelmar";
    }
    return QDir::homePath() + "/.local/share/Zelmar";
}

QString Start()
{
    if (!Last().isEmpty() && QFileInfo(Last()).isDir()) {
        return Last();
    }
    const QString data = Data_Folder();
    return QFileInfo(data).isDir() ? data : QDir::homePath();
}

void Forget()
{
    Last().clear();
}

void Used(const QString& path)
{
    if (path.isEmpty()) {
        return;
    }
    const QFileInfo info(path);
    Last() = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}
} // namespace DialogFolder

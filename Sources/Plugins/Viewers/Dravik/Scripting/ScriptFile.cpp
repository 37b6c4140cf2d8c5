// Script files on disk; see ScriptFile.h.
#include "ScriptFile.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char g_aMark[3] = {'\xEF', '\xBB', '\xBF'};

int Open_Retrying(const char* path, int flags, mode_t mode)
{
    int fd = -1;
    do
    {
        fd = open(path, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

bool Read_All(int fd, char* buffer, uint64_t size)
{
    uint64_t done = 0;
    while (done < size)
    {
        const ssize_t got = read(fd, buffer + done, static_cast<size_t>(size - done));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

bool Write_All(int fd, const char* data, uint64_t size)
{
    uint64_t done = 0;
    while (done < size)
    {
        const ssize_t written = write(fd, data + done, static_cast<size_t>(size - done));
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            return false;
        }
        done += static_cast<uint64_t>(written);
    }
    return true;
}

// The file a save must replace: path itself, or the final target of a symbolic link. Empty when a link leads
// nowhere, so a save never creates a file at a place the user did not name.
std::string Save_Target(const std::string& path)
{
    struct stat link = {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
    {
        return path;
    }
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
    {
        return std::string();
    }
    return resolved;
}

std::string Folder_Of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, exclusively created file in folder; created with 0666 so the umask applies as to any new file.
int Create_Temporary(const std::string& folder, const std::string& base, std::string& name)
{
    static std::atomic<uint32_t> s_uCounter{0};
    for (int attempt = 0; attempt < 100; attempt++)
    {
        const uint32_t counter = s_uCounter.fetch_add(1);
        const uint64_t salt = static_cast<uint64_t>(clock()) ^ (static_cast<uint64_t>(getpid()) << 20);
        name = folder + "/." + base + "." + std::to_string(salt) + "." + std::to_string(counter) + ".tmp";
        const int fd = Open_Retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd != -1 || errno != EEXIST)
        {
            return fd;
        }
    }
    return -1;
}
} // namespace

CScriptFile::eLoad CScriptFile::Load(const QString& path, QString& text)
{
    text.clear();
    const QByteArray name = QFile::encodeName(path);
    int fd = Open_Retrying(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd == -1)
    {
        if (errno != ENOENT)
        {
            return eNotLoaded;
        }
        struct stat entry = {};
        if (lstat(name.constData(), &entry) == 0)
        {
            // A symbolic link that leads nowhere: creating through it would make a file elsewhere.
            return eNotLoaded;
        }
        const int created = Open_Retrying(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (created != -1)
        {
            close(created);
        }
        // Nothing exists that could be lost, even when the creation failed; a later save reports its own failure.
        return eLoaded;
    }

    eLoad result = eNotLoaded;
    struct stat status = {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= MAX_SIZE)
    {
        const uint64_t size = static_cast<uint64_t>(status.st_size);
        QByteArray     bytes(static_cast<int>(size), Qt::Uninitialized);
        if ((size == 0 || Read_All(fd, bytes.data(), size)) && Decode(bytes, text))
        {
            result = eLoaded;
        }
    }
    close(fd);
    return result;
}

bool CScriptFile::Decode(const QByteArray& bytes, QString& text)
{
    text.clear();
    const int        skip = bytes.startsWith(QByteArray(g_aMark, 3)) ? 3 : 0;
    const QByteArray body = bytes.mid(skip);
    const QString    decoded = QString::fromUtf8(body);
    // Only a text that encodes back to the very same bytes may be edited and saved.
    if (body.contains('\0') || decoded.toUtf8() != body)
    {
        return false;
    }
    text = decoded;
    return true;
}

QByteArray CScriptFile::Encode(const QString& text)
{
    QString expanded = text;
    expanded.replace(QLatin1Char('\t'), QStringLiteral("    "));
    return QByteArray(g_aMark, 3) + expanded.toUtf8();
}

CScriptFile::eReplace CScriptFile::Replace(const QString& path, const QByteArray& bytes, bool onlyWritable)
{
    const std::string target = Save_Target(QFile::encodeName(path).toStdString());
    if (target.empty())
    {
        return eWriteFailed;
    }
    struct stat original = {};
    const bool exists = stat(target.c_str(), &original) == 0;
    if (exists && (!S_ISREG(original.st_mode) || (onlyWritable && access(target.c_str(), W_OK) != 0)))
    {
        return eWriteFailed;
    }

    const std::string folder = Folder_Of(target);
    const std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    std::string       temporary;
    const int         fd = Create_Temporary(folder, base, temporary);
    if (fd == -1)
    {
        return eWriteFailed;
    }
    bool written = Write_All(fd, bytes.constData(), static_cast<uint64_t>(bytes.size()));
    if (written && exists)
    {
        written = fchmod(fd, original.st_mode & 07777) == 0;
    }
    written = written && fsync(fd) == 0;
    written = (close(fd) == 0) && written;
    if (!written)
    {
        unlink(temporary.c_str());
        return eWriteFailed;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return eRenameFailed;
    }
    // The rename itself reaches the disk with the folder's entry list.
    const int folderFd = Open_Retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folderFd != -1)
    {
        fsync(folderFd);
        close(folderFd);
    }
    return eReplaced;
}

bool CScriptFile::Same_Path(const QString& a, const QString& b)
{
    if (a == b)
    {
        return true;
    }
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    const QString canonicalB = QFileInfo(b).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == canonicalB;
}

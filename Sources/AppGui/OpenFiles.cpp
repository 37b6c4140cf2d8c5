// Opening stored streams from files and folders: the start-up list, handed-over paths, drops and the three File
// menus. Each file is offered to the storage plug-ins first, then to the providers' import.
#include "dezovez.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFuture>
#include <QLabel>
#include <QMimeData>
#include <QProgressDialog>
#include <QThread>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "Shared/Clock.h"
#include "Shared/FSys.h"
#include "DialogFolder.h"
#include "K3.h"
#include "StoredStream.h"

namespace
{
// The menus show their busy dialog only once an operation has lasted this long.
constexpr uint32_t DIALOG_DELAY_MS = 500;
// Auto view gives viewers to this many positions of the sorted list.
constexpr int AUTO_VIEW_COUNT = 6;

// The list shape CFSYS::Enumerate_Files fills.
struct CFoundList
{
    std::vector<CWString*> items;
    ~CFoundList()
    {
        for (CWString* item : items) {
            delete item;
        }
    }
    void* Get_Tail() { return nullptr; }
    bool Add_After(void*, CWString* path)
    {
        items.push_back(path);
        return true;
    }
};

// Sleeps and pumps events until the enumeration has finished; calls step after each round.
template <typename TStep>
QStringList Wait_For_Enumeration(const QFuture<QStringList>& future, TStep step)
{
    while (!future.isFinished()) {
        QThread::msleep(25);
        QApplication::processEvents();
        step();
    }
    return future.result();
}
} // namespace

QStringList Enum_Folders(QString folder)
{
    QStringList result;
    CWString walk;
    if (!walk.Set(folder.toUtf8().constData())) {
        return result;
    }
    CFoundList found;
    CFSYS::Enumerate_Files(&found, walk, "*.*", CFSYS::WHOLE_TREE);
    result.reserve(static_cast<int>(found.items.size()));
    for (CWString* path : found.items) {
        result.append(QString::fromUtf8(path->Get()));
    }
    return result;
}

QProgressDialog* DEzovez::Make_Busy(const QString& title, int maximum)
{
    auto* dialog = new QProgressDialog(this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(title);
    dialog->setLabelText("");
    dialog->setRange(0, maximum);
    dialog->setValue(0);
    dialog->show();
    // Painted before the work it stands for starts, and never left blank while that work runs.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return dialog;
}

bool DEzovez::Auto_View()
{
    CProperty* property = Find_Property("Core/User Interface/Auto view", false);
    if (!property) {
        return false;
    }
    int32_t index = -1;
    const bool on = property->Get_Type() == CProperty::eEnum && property->Get_Current_Index(index) && index == 1;
    property->Release();
    return on;
}

namespace
{
// Why a stored stream a storage knew could not be opened: out of open files when the storage says so (`error`, its
// errno) or the window finds it so itself, else as far as the window can see; the storage's own words are in the log.
QString Open_Failure_Reason(const QString& path, int storageError)
{
    if (storageError == EMFILE || storageError == ENFILE) {
        return "the server is out of open files";
    }
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int error = errno;
    if (probe >= 0) {
        close(probe);
    } else if (error == EMFILE || error == ENFILE) {
        return "the server is out of open files";
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        return "gone";
    }
    if (!info.isReadable()) {
        return "not readable (permission denied)";
    }
    return "damaged or cut short (the log tells more)";
}

// Why a folder cannot be walked, or empty when it can.
QString Folder_Failure(const QString& folder)
{
    const QByteArray utf8 = folder.toUtf8();
    DIR* dir = opendir(utf8.constData());
    if (dir) {
        closedir(dir);
        return QString();
    }
    const int error = errno;
    return error == EMFILE || error == ENFILE ? QString("the server is out of open files")
                                              : QString::fromLocal8Bit(strerror(error));
}
} // namespace

void DEzovez::Open_Failures_Text(const QStringList& failures, QString& line, QString& tip)
{
    line.clear();
    tip.clear();
    if (failures.isEmpty()) {
        return;
    }
    // One cause for all is told on the line itself; the tool tip names each path and its cause.
    const auto cause = [](const QString& failure) { return failure.mid(failure.lastIndexOf(": ") + 2); };
    bool one = true;
    for (const QString& failure : failures) {
        one = one && cause(failure) == cause(failures.first());
    }
    const int count = failures.size();
    line = QString::number(count) + (count == 1 ? " stored stream or folder" : " stored streams or folders") +
           " could not be opened" + (one ? ": " + cause(failures.first()) : QString());
    constexpr int SHOWN = 20;
    QStringList shown = failures.mid(0, SHOWN);
    if (count > SHOWN) {
        shown << QString("... and %1 more").arg(count - SHOWN);
    }
    tip = "Not opened, so not listed:\n" + shown.join("\n");
}

void DEzovez::Note_Open_Failure(const QString& path, const QString& why)
{
    m_rOpenFailures << path + ": " + why;
    if (m_pTrace) {
        K3_TRACE_WARNING(m_pTrace, m_hModule, "Not opened: %s: %s", path.toUtf8().constData(),
                         why.toUtf8().constData());
    }
}

void DEzovez::Show_Open_Failures()
{
    QString line;
    QString tip;
    Open_Failures_Text(m_rOpenFailures, line, tip);
    if (!m_pOpenFailures) {
        return;
    }
    m_pOpenFailures->setText(line);
    m_pOpenFailures->setToolTip(tip);
    m_pOpenFailures->setVisible(!line.isEmpty());
}

bool DEzovez::Open_One(const QString& path, bool storage, bool import, bool view)
{
    if (!m_pCore) {
        return false;
    }
    const QByteArray utf8 = path.toUtf8();
    Tz::IStorageReader* reader = nullptr;
    bool opened = false;
    errno = 0;
    const int32_t result =
        storage ? m_pCore->Open_Storage(reinterpret_cast<void*>(winId()), &reader, utf8.constData()) : Tz::eNotDone;
    const int storageError = errno;
    if (result == Tz::eFailure) {
        // A storage knew the file as its stream and could not read it: told, never passed over in silence.
        Note_Open_Failure(path, Open_Failure_Reason(path, storageError));
    } else if (result == Tz::eOk) {
        QTreeWidgetItemStream* item = Listed_Stream(StoredStream::Place(reader).path);
        if (item) {
            // The same stream again (its file handed over, or the folder of the streams being received): two
            // rows that cannot be told apart would only confuse.
            Select_Row(item);
            opened = true;
        } else {
            opened = TreeWidget_Add(reader, nullptr, &item) != 0;
        }
        if (item && view) {
            SLT_TreeWidget_Item_Open(item, 0);
        }
    } else {
        // What a provider makes of the file reaches the tree through the subscription: only a refusal matters.
        const bool imported = import && m_pCore->Import(utf8.constData()) == Tz::eOk;
        // A file named as a stream that no plug-in reads (random bytes, another program's file) is told too: a
        // folder that lists fewer streams than it holds files would otherwise leave the user guessing.
        if (!imported && Named_As_Stream(path, storage, import)) {
            Note_Open_Failure(path, "not a stream (no plug-in reads what it holds)");
        }
    }
    if (reader) {
        reader->Release();
    }
    return opened;
}

bool DEzovez::Named_As_Stream(const QString& path, bool storage, bool import)
{
    QStringList patterns;
    for (const Tz::ePluginType type : {Tz::ePluginStorage, Tz::ePluginProvider}) {
        if (!(type == Tz::ePluginStorage ? storage : import)) {
            continue;
        }
        for (uint32_t i = 0, count = m_pCore->Get_Plugins_Count(type); i < count; ++i) {
            Tz::stPluginInfo info;
            memset(&info, 0, sizeof(info));
            if (!m_pCore->Get_Plugin_Info(type, i, &info) || !info.pFormats) {
                continue;
            }
            // A filter reads "Name (*.a *.b)": the patterns are within its last parentheses.
            const QString filter = QString::fromUtf8(info.pFormats);
            const int open = filter.lastIndexOf('(');
            const int close = filter.lastIndexOf(')');
            if (open >= 0 && close > open) {
                patterns += filter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts);
            }
        }
    }
    return !patterns.isEmpty() && QDir::match(patterns, QFileInfo(path).fileName());
}

QTreeWidgetItemStream* DEzovez::Listed_Stream(const QString& path)
{
    if (path.isEmpty()) {
        return nullptr;
    }
    for (QTreeWidgetItemIterator it(m_cUi.m_pNodes); *it; ++it) {
        QTreeWidgetItemStream* item = As_Stream(*it);
        if (item && item->Stored_Path() == path) {
            return item;
        }
    }
    return nullptr;
}

void DEzovez::Select_Row(QTreeWidgetItem* item)
{
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent()) {
        parent->setExpanded(true);
    }
    m_cUi.m_pNodes->setCurrentItem(item);
    m_cUi.m_pNodes->scrollToItem(item);
}

void DEzovez::Open_Files(QStringList& paths)
{
    if (paths.isEmpty()) {
        return;
    }
    // The caller's list is emptied first: it may be the start-up list, and events run while the files open.
    const QStringList given = paths;
    paths.clear();
    COpening opening(this);
    bool autoView = Auto_View();
    std::unique_ptr<QProgressDialog> dialog(Make_Busy("Open files ...", 0));

    QStringList files;
    for (const QString& path : given) {
        const QFileInfo info(path);
        if (info.isFile()) {
            files.append(path);
        } else if (info.isDir()) {
            const QString why = Folder_Failure(path);
            if (!why.isEmpty()) {
                Note_Open_Failure(path, why);
                continue;
            }
            files += Wait_For_Enumeration(QtConcurrent::run(Enum_Folders, path), [] {});
        }
    }
    dialog->setRange(0, files.size());
    files.sort(Qt::CaseInsensitive);
    for (int i = 0; i < files.size(); ++i) {
        Open_One(files[i], true, true, autoView);
        dialog->setValue(i);
        QApplication::processEvents();
        if (i + 1 >= AUTO_VIEW_COUNT) {
            autoView = false;
        }
    }
    dialog->hide();
    dialog->close();
}

void DEzovez::SLT_Menu_Open_Folder()
{
    Open_Folder_Menu(false);
}

void DEzovez::SLT_Menu_Import_Folder()
{
    Open_Folder_Menu(true);
}

void DEzovez::Open_Folder_Menu(bool import)
{
    // A file dialog at the descriptor limit could neither be painted nor start its threads.
    if (!Dialog_Allowed(import ? "Import folder" : "Open folder")) {
        return;
    }
    QFileDialog chooser(this, import ? tr("Import folders tree") : tr("Open folders tree"), DialogFolder::Start(), "");
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setViewMode(QFileDialog::Detail);
    chooser.setOption(QFileDialog::ShowDirsOnly);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
        return;
    }
    DialogFolder::Used(chooser.selectedFiles().first());
    Open_Folder_Tree(chooser.selectedFiles().first(), import);
}

void DEzovez::Open_Folder_Tree(const QString& folder, bool import)
{
    COpening opening(this);
    const QString title = import ? "Import folders tree ..." : "Load folders tree ...";
    const uint32_t start = GetTickCount();
    auto late = [start] { return GetTickInterval(start, GetTickCount()) > DIALOG_DELAY_MS; };
    std::unique_ptr<QProgressDialog> dialog;
    const QString why = Folder_Failure(folder);
    if (!why.isEmpty()) {
        Note_Open_Failure(folder, why);
        return;
    }
    QStringList files = Wait_For_Enumeration(QtConcurrent::run(Enum_Folders, folder), [&] {
        if (!dialog && late()) {
            dialog.reset(Make_Busy(title, 0));
        }
    });
    files.sort(Qt::CaseInsensitive);
    if (dialog) {
        dialog->setRange(0, files.size());
    }
    int counter = 0;
    for (int i = 0; i < files.size(); ++i) {
        Open_One(files[i], !import, import, false);
        if (!dialog && late() && i + 1 < files.size()) {
            dialog.reset(Make_Busy(title, files.size() - (i + 1)));
        }
        if (dialog) {
            dialog->setValue(counter++);
            QApplication::processEvents();
        }
    }
    if (dialog) {
        dialog->hide();
        dialog->close();
    }
}

void DEzovez::SLT_Menu_Open_Files()
{
    if (!Dialog_Allowed("Open files")) {
        return;
    }
    QStringList filters;
    if (m_pCore) {
        for (Tz::ePluginType type : {Tz::ePluginStorage, Tz::ePluginProvider}) {
            for (uint32_t i = 0, count = m_pCore->Get_Plugins_Count(type); i < count; ++i) {
                Tz::stPluginInfo info;
                memset(&info, 0, sizeof(info));
                if (m_pCore->Get_Plugin_Info(type, i, &info) && info.pFormats) {
                    filters.append(QString::fromUtf8(info.pFormats));
                }
            }
        }
    }
    QFileDialog chooser(this, tr("Open files"), DialogFolder::Start(), "");
    // The time spent choosing counts: with several files the busy dialog then shows right after the first.
    const uint32_t start = GetTickCount();
    chooser.setFileMode(QFileDialog::ExistingFiles);
    chooser.setViewMode(QFileDialog::Detail);
    if (!filters.isEmpty()) {
        chooser.setNameFilters(filters);
    }
    if (chooser.exec() != QDialog::Accepted) {
        return;
    }
    if (!chooser.selectedFiles().isEmpty()) {
        DialogFolder::Used(chooser.selectedFiles().first());
    }
    Open_Chosen_Files(chooser.selectedFiles(), start);
}

void DEzovez::Open_Chosen_Files(QStringList files, uint32_t start)
{
    COpening opening(this);
    files.sort(Qt::CaseInsensitive);
    std::unique_ptr<QProgressDialog> dialog;
    int counter = 0;
    for (int i = 0; i < files.size(); ++i) {
        Open_One(files[i], true, true, false);
        QApplication::processEvents();
        if (!dialog && GetTickInterval(start, GetTickCount()) > DIALOG_DELAY_MS && i + 1 < files.size()) {
            dialog.reset(Make_Busy("Open files ...", files.size() - (i + 1)));
        }
        if (dialog) {
            dialog->setValue(counter++);
            QApplication::processEvents();
        }
    }
    if (dialog) {
        dialog->hide();
        dialog->close();
    }
}

void DEzovez::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData() && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void DEzovez::dropEvent(QDropEvent* event)
{
    if (!event->mimeData() || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        const QFileInfo info(url.toLocalFile());
        if (info.isFile() || info.isDir()) {
            // A folder is expanded by the opening, on the thread pool: a large tree never holds the window up.
            paths.append(info.absoluteFilePath());
        }
    }
    event->acceptProposedAction();
    if (!paths.isEmpty()) {
        Open_Files(paths);
    }
}

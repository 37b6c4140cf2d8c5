// Every built-in resource path that the main window and the two viewers name in their sources (forms, code, help
// pages) is listed in that part's own resource files and resolves at run time: icons decode as pictures, other
// files open. Paths are found by reading the sources, so a new reference without its resource fails here.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <vector>

namespace
{
// The resource paths a resource file lists (":" + prefix + "/" + file, slashes normalised), by the files' paths
// on disk.
QHash<QString, QString> Listed(const QString& qrc)
{
    QHash<QString, QString> paths;
    QFile file(qrc);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << qrc.toStdString();
    QXmlStreamReader xml(&file);
    QString prefix;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("qresource")) {
            prefix = xml.attributes().value("prefix").toString();
        } else if (xml.name() == QLatin1String("file")) {
            const QString name = xml.readElementText().trimmed();
            paths.insert(QFileInfo(qrc).dir().absoluteFilePath(name), QDir::cleanPath(":/" + prefix + "/" + name));
        }
    }
    EXPECT_FALSE(xml.hasError()) << qrc.toStdString() << ": " << xml.errorString().toStdString();
    return paths;
}

struct sReference
{
    QString path;
    QString where;
};

// Resource paths named in one source file. A literal that ends in a slash (":/Resources/") is a folder that the
// code completes with bare file names: each bare picture name of that file is taken as an entry of every such folder.
// A help page that is itself a resource (at `self`) names its pictures relative to its own folder.
std::vector<sReference> References(const QString& source, const QString& self)
{
    QFile file(source);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << source.toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    std::vector<sReference> found;
    auto add = [&](const QString& path, int offset) {
        const int line = text.left(offset).count('\n') + 1;
        found.push_back({QDir::cleanPath(path), QStringLiteral("%1:%2").arg(QFileInfo(source).fileName()).arg(line)});
    };
    // ":/..." or "qrc:/..." with a file name; "https://..." is no resource.
    static const QRegularExpression full(
        R"((?<![A-Za-z0-9])(?:qrc)?(:/(?!/)[A-Za-z0-9_./-]*[A-Za-z0-9_-]\.[A-Za-z0-9]+))");
    for (auto it = full.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        add(match.captured(1), match.capturedStart());
    }
    static const QRegularExpression folder(R"re("(:/[A-Za-z0-9_/]*/)")re");
    static const QRegularExpression bare(R"re("([A-Za-z0-9_-]+\.png)")re");
    for (auto it = folder.globalMatch(text); it.hasNext();) {
        const QString prefix = it.next().captured(1);
        for (auto name = bare.globalMatch(text); name.hasNext();) {
            const auto match = name.next();
            add(prefix + match.captured(1), match.capturedStart());
        }
    }
    if (!self.isEmpty()) {
        static const QRegularExpression picture(R"re(<img\s[^>]*src="([^":]+)")re");
        for (auto it = picture.globalMatch(text); it.hasNext();) {
            const auto match = it.next();
            add(QFileInfo(self).path() + "/" + match.captured(1), match.capturedStart());
        }
    }
    return found;
}

struct sPart
{
    const char* name;
    const char* folder;     // under Sources
};
} // namespace

TEST(Resources, EveryPathTheWindowsNameIsListedAndResolves)
{
    Q_INIT_RESOURCE(AppGui);
    Q_INIT_RESOURCE(Sorlen);
    Q_INIT_RESOURCE(dravik);
    Q_INIT_RESOURCE(DravikScripts);

    const sPart parts[] = {
        {"main window", "AppGui"},
        {"trace viewer", "Plugins/Viewers/Sorlen"},
        {"telemetry viewer", "Plugins/Viewers/Dravik"},
    };
    QSet<QString> seen;
    for (const sPart& part : parts) {
        SCOPED_TRACE(part.name);
        const QString folder = QStringLiteral(ZELMAR_SOURCES "/") + part.folder;
        QHash<QString, QString> files;
        for (QDirIterator it(folder, {"*.qrc"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QHash<QString, QString> more = Listed(it.next());
            for (auto file = more.begin(); file != more.end(); ++file) {
                files.insert(file.key(), file.value());
            }
        }
        QSet<QString> listed;
        for (const QString& path : files) {
            listed.insert(path);
        }
        std::vector<sReference> references;
        for (QDirIterator it(folder, {"*.ui", "*.cpp", "*.h", "*.html"}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString path = it.next();
            for (sReference& reference : References(path, files.value(QFileInfo(path).absoluteFilePath()))) {
                references.push_back(reference);
            }
        }
        ASSERT_FALSE(listed.isEmpty());
        ASSERT_FALSE(references.empty());
        for (const sReference& reference : references) {
            const std::string what = reference.path.toStdString() + " (" + reference.where.toStdString() + ")";
            seen.insert(reference.path);
            // Listed in this part's own resources: another plug-in's file of the same path is not there at run time.
            EXPECT_TRUE(listed.contains(reference.path)) << what << " is not in the " << part.name << "'s resources";
            if (reference.path.endsWith(".png")) {
                EXPECT_FALSE(QImage(reference.path).isNull()) << what << " is no picture";
            } else {
                EXPECT_TRUE(QFile::exists(reference.path)) << what << " does not resolve";
            }
        }
    }
    // The reading of the sources finds the forms' icons, the code's icons and the folder-relative names.
    for (const char* path : {":/Tabs/Resources/add.png", ":/Tabs/Resources/del.png", ":/Tabs/Resources/algo.png",
                             ":/Tabs/Resources/start.png", ":/Sorlen/Resources/Next.png",
                             ":/Sorlen/Resources/view.png", ":/Resources/B16x16_Exit.png",
                             ":/Dravik/Resources/Step1.png"}) {
        EXPECT_TRUE(seen.contains(path)) << path << " was not found among the references";
    }
}

// Where a stored stream is kept; see StoredStream.h.
#include "StoredStream.h"

#include <QFileInfo>

#include <cstdlib>

#include "Interfaces/TzPlugin.h"

namespace StoredStream
{
sPlace Place(Tz::IStorageReader* reader)
{
    sPlace place;
    const char* path = nullptr;
    if (!reader || reader->Get_Path(&path) != Tz::eOk || !path) {
        return place;
    }
    const QFileInfo info(QString::fromUtf8(path));
    free(const_cast<char*>(path));
    // A path that is not on disk (a stream held in memory) cannot be compared with another.
    place.path = info.canonicalFilePath();
    place.single = !place.path.isEmpty() && info.isFile();
    return place;
}

QString Copy_Name(Tz::IStorageReader* reader)
{
    const sPlace place = Place(reader);
    return place.single ? QFileInfo(place.path).fileName() : QString();
}

QString With_Copy_Name(const QString& text, const QString& copyName)
{
    if (copyName.isEmpty()) {
        return text;
    }
    return text.isEmpty() ? copyName : text + QString::fromUtf8(" \u2014 ") + copyName;
}
} // namespace StoredStream

// Where a stored stream is kept; see StoredStream.h.
#include "StoredStream.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QWidget>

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
QLabel* Add_Description(QWidget* page)
{
    if (!page) {
        return nullptr;
    }
    auto* group = new QWidget(page);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* caption = new QLabel(QStringLiteral("Stream"), group);
    caption->setAlignment(Qt::AlignCenter);
    caption->setStyleSheet(QStringLiteral("color: rgb(137, 137, 137);"));
    auto* label = new QLabel(group);
    label->setObjectName(QStringLiteral("m_pLbl_Description"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(caption);
    column->addWidget(label);
    if (auto* grid = qobject_cast<QGridLayout*>(page->layout())) {
        grid->addWidget(group, 0, grid->columnCount(), 2, 1);
    } else if (auto* box = qobject_cast<QBoxLayout*>(page->layout())) {
        box->addWidget(group);
    }
    return label;
}

void Show_Description(Tz::IStorageReader* reader, QLabel* label)
{
    if (!reader || !label) {
        return;
    }
    char text[1024] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    if (reader->Get_Description(&description) != Tz::eOk) {
        return;
    }
    text[sizeof(text) - 1] = '\0';
    const QString shown = QString::fromUtf8(text);
    const QString style = description.dwLevel >= 2   ? QStringLiteral("color: rgb(192, 0, 0);")
                          : description.dwLevel == 1 ? QStringLiteral("color: rgb(176, 96, 0);")
                                                     : QString();
    if (label->text() != shown) {
        label->setText(shown);
        label->setToolTip(shown);
    }
    if (label->styleSheet() != style) {
        label->setStyleSheet(style);
    }
}
} // namespace StoredStream

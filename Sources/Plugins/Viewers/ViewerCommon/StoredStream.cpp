// Where a stored stream is kept; see StoredStream.h.
#include "StoredStream.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QWidget>

#include <algorithm>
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
namespace
{
// A wrapped label as tall as its text needs at the width it has: the pages of a control panel take the height of
// their widgets' hints, and a wrapped label's hint is worked out for a width it seldom gets, so a long description
// would lose its last lines.
void Fit_Height(QLabel* label)
{
    // Measured here rather than with heightForWidth, which never answers less than the minimum set before: a
    // label fitted once while narrow would stay that tall.
    const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                       -label->margin());
    const QRect text = label->fontMetrics().boundingRect(QRect(0, 0, std::max(room.width(), 1), QWIDGETSIZE_MAX),
                                                         Qt::TextWordWrap | label->alignment(), label->text());
    const int height = text.height() + label->height() - room.height();
    if (label->minimumHeight() != height) {
        label->setMinimumHeight(height);
    }
}

// Fits the label again whenever its width changes.
class CWholeText final : public QObject
{
public:
    explicit CWholeText(QLabel* label)
        : QObject(label)
        , m_pLabel(label)
    {
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_pLabel && event->type() == QEvent::Resize) {
            Fit_Height(m_pLabel);
        }
        return false;
    }

private:
    QLabel* m_pLabel;
};
} // namespace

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
    label->setTextFormat(Qt::PlainText);   // a stream's name may hold "<"
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    new CWholeText(label);
    column->addWidget(caption);
    column->addWidget(label);
    // The group takes the width the page's counts leave: the wider the label, the fewer its lines.
    if (auto* grid = qobject_cast<QGridLayout*>(page->layout())) {
        const int column = grid->columnCount();
        grid->addWidget(group, 0, column, 2, 1);
        grid->setColumnStretch(column, 1);
    } else if (auto* box = qobject_cast<QBoxLayout*>(page->layout())) {
        box->addWidget(group, 1);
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
        Fit_Height(label);
    }
    if (label->styleSheet() != style) {
        label->setStyleSheet(style);
    }
}
} // namespace StoredStream

// Where a stored stream is kept, as the main window and both viewers need it: to tell whether a stream opened from
// a file is one the tree lists already, and to name a copy kept in a single file of its own (an exported stream),
// so that a user tells it from the stream it was made from.
#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace Tz
{
class IStorageReader;
}

namespace StoredStream
{
struct sPlace
{
    // The reader's path with links resolved; empty when it gives none or it does not exist on disk.
    QString path;
    // True when the stream is kept in a single file rather than in a stream folder.
    bool    single = false;
};

sPlace Place(Tz::IStorageReader* reader);

// The file name of a stream kept in a single file, else empty.
QString Copy_Name(Tz::IStorageReader* reader);

// The text with the copy's file name after it; the text alone when there is none.
QString With_Copy_Name(const QString& text, const QString& copyName);

// A "Stream" group at the end of a viewer's info page, whose label (m_pLbl_Description, returned) tells what the
// stream holds and what it lacks, as the main window's row does. GUI thread.
QLabel* Add_Description(QWidget* page);
// The reader's description into that label, in the colour of its level: red where records were lost, orange where
// it warns (where the stream starts, what never arrived). GUI thread.
void Show_Description(Tz::IStorageReader* reader, QLabel* label);
} // namespace StoredStream

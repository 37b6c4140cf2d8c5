// Script files on disk: whole-file loading that never alters a byte it cannot give back, and replacement through a
// temporary file beside the original, so a failed save or a failed new script never destroys the old content.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class CScriptFile
{
public:
    // Largest file the editor loads (2^25 - 1 bytes).
    static constexpr uint64_t MAX_SIZE = 33554431;

    enum eLoad
    {
        eLoaded,    // text holds the file's text
        eNotLoaded, // the file exists but cannot be shown without losing bytes: never write it
    };

    enum eReplace
    {
        eReplaced,
        eWriteFailed,  // the temporary file could not be made or written; the original is untouched
        eRenameFailed, // the temporary file was written but could not take the original's place
    };

    // Reads the whole file as UTF-8 text, dropping the byte-order mark only when the file begins with it. A missing
    // path is created empty (0666 before the umask) and loads as an empty text. Unreadable entries, entries that are
    // not regular files, files over MAX_SIZE, short reads and contents that do not decode to exactly their own bytes
    // (zero bytes, invalid UTF-8) give eNotLoaded and an empty text.
    static eLoad Load(const QString& path, QString& text);

    // The text of a file's bytes: the mark is dropped only when the bytes begin with it; false (and an empty text)
    // when the rest holds a zero byte or does not encode back to exactly the same bytes.
    static bool Decode(const QByteArray& bytes, QString& text);

    // The bytes a save writes: the mark EF BB BF, then the text with every tab as four spaces, in UTF-8.
    static QByteArray Encode(const QString& text);

    // Writes bytes to a temporary file in the folder of path (of its target, when path is a symbolic link), flushes
    // it to disk and renames it over the original, which keeps its permission bits; a new file gets 0666 before the
    // umask. On failure the temporary file is removed and the original is left as it was. With onlyWritable an
    // original that this process may not write is refused, as writing it in place would be.
    static eReplace Replace(const QString& path, const QByteArray& bytes, bool onlyWritable);

    // Paths name the same script when they are equal, or when both exist and their canonical forms are equal.
    static bool Same_Path(const QString& a, const QString& b);
};

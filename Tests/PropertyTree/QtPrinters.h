// Readable GoogleTest output for Qt strings.
#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

// GoogleTest uses these overloads to print failed checks. A list is shown comma-joined inside
// brackets.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '[' << texts.join(QStringLiteral(", ")).toStdString() << ']';
}

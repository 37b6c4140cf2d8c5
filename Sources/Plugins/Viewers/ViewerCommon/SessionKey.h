// Per-stream sessions in a viewer plug-in's configuration element. A session is a child element named "Session"
// whose "Key" is the process name, "-" and the stream name, as older files store it. Since "a-b" + "c" and
// "a" + "b-c" give the same key, sessions also carry the two names separately in "Process" and "Stream"; a session
// that has them matches only by them, one with "Key" alone still matches by "Key" (and should be given the two
// attributes when it is next saved, see Session_Mark). Names compare ignoring case, as keys always did.
#pragma once

#include "Interfaces/TzBNode.h"

#include <QString>

namespace ViewerSession
{
// The stored key text: process + "-" + stream.
QString Key(const QString& process, const QString& stream);

// Whether the element is the session of that stream (its name is not looked at).
bool Matches(Tz::IBNode* session, const QString& process, const QString& stream);

// The first child named "Session" of parent that matches, with one reference the caller releases. When none
// matches and create is set, a new "Session" carrying Key, Process and Stream is appended and returned; with a
// limit, the oldest sessions (first in document order) make room so that at most limit remain. Null when there is
// none (or it cannot be added).
Tz::IBNode* Find(Tz::IBNode* parent, const QString& process, const QString& stream, bool create, int limit = 0);

// Writes Key, Process and Stream, so that a session found by its key alone matches exactly from now on.
void Mark(Tz::IBNode* session, const QString& process, const QString& stream);
} // namespace ViewerSession

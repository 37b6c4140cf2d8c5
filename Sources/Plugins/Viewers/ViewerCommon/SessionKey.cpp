/*
 * Finds, creates and labels per-stream "Session" children of a configuration element. Find walks
 * the sessions in document order and tests each with Matches, which compares the separate
 * "Process" and "Stream" names when either is present and otherwise the combined "Key". When
 * nothing matches and creation is asked for, Make_Room first deletes the oldest sessions, then a
 * new one is appended and labelled by Mark. Returned sessions hold one reference for the caller.
 */
#include "SessionKey.h"

#include "ConfigNode.h"

#include <QByteArray>

namespace ViewerSession
{
namespace
{
// An attribute as text; false when the element lacks it.
bool Attribute(Tz::IBNode* node, const char* name, QString& value)
{
    char* text = nullptr;
    if (node->GetAttrText(name, &text) != 0 || !text)
    {
        return false;
    }
    value = QString::fromUtf8(text);
    return true;
}

bool Same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Removes the first sessions in document order until fewer than limit remain.
void Make_Room(Tz::IBNode* parent, int limit)
{
    // The sessions are counted first, then the first one is deleted until fewer than limit remain;
    // with limit 3 and three sessions one is removed, and the appended one brings the total back
    // to 3.
    int count = 0;
    for (ViewerConfig::CNode session(ViewerConfig::Child(parent, "Session")); session.p; session.Next("Session"))
    {
        count++;
    }
    for (; count >= limit; count--)
    {
        ViewerConfig::CNode oldest(ViewerConfig::Child(parent, "Session"));
        // Stops if the count was wrong or a deletion fails, instead of looping on the same
        // element.
        if (!oldest.p || parent->DelChild(oldest.p) != 0)
        {
            return;
        }
    }
}
} // namespace

QString Key(const QString& process, const QString& stream)
{
    return process + QLatin1Char('-') + stream;
}

bool Matches(Tz::IBNode* session, const QString& process, const QString& stream)
{
    if (!session)
    {
        return false;
    }
    QString storedProcess;
    QString storedStream;
    const bool hasProcess = Attribute(session, "Process", storedProcess);
    const bool hasStream = Attribute(session, "Stream", storedStream);
    if (hasProcess || hasStream)
    {
        // Separate names decide alone: one of them missing means the session is of no stream we can name.
        return hasProcess && hasStream && Same(storedProcess, process) && Same(storedStream, stream);
    }
    QString key;
    // Used only when neither separate name is stored.
    return Attribute(session, "Key", key) && Same(key, Key(process, stream));
}

Tz::IBNode* Find(Tz::IBNode* parent, const QString& process, const QString& stream, bool create, int limit)
{
    if (!parent)
    {
        return nullptr;
    }
    Tz::IBNode* session = nullptr;
    if (parent->GetChildFirst("Session", &session) != 0)
    {
        session = nullptr;
    }
    while (session)
    {
        if (Matches(session, process, stream))
        {
            // The matching session is returned without being released; the caller owns that
            // reference.
            return session;
        }
        Tz::IBNode* next = nullptr;
        if (session->GetNext("Session", &next) != 0)
        {
            next = nullptr;
        }
        // Each session that does not match is released before moving on.
        session->Release();
        session = next;
    }
    if (!create)
    {
        return nullptr;
    }
    // A limit of zero or less means no pruning.
    if (limit > 0)
    {
        Make_Room(parent, limit);
    }
    if (parent->AddChildEmpty("Session", &session) != 0 || !session)
    {
        return nullptr;
    }
    Mark(session, process, stream);
    return session;
}

void Mark(Tz::IBNode* session, const QString& process, const QString& stream)
{
    if (!session)
    {
        return;
    }
    // All three are written, so Matches decides by Process and Stream from then on.
    session->SetAttrText("Key", Key(process, stream).toUtf8().constData());
    session->SetAttrText("Process", process.toUtf8().constData());
    session->SetAttrText("Stream", stream.toUtf8().constData());
}
} // namespace ViewerSession

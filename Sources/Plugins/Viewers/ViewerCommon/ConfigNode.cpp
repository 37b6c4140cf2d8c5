/*
 * Reads and writes a viewer's configuration through Tz::IBNode elements. CNode holds one element
 * and lets it go on Reset or destruction, and Child, Child_Or_New and Remove_Children find, append
 * or drop children by name. Text, Integer and Int32 turn attributes into values and answer false
 * for missing or malformed text, so each caller keeps its default. Stored_Rect, Stored_Geometry
 * and the shortcut pair build on these reads, and Save_Shortcuts drops every existing "ShortCuts"
 * child before writing a new one.
 */
#include "ConfigNode.h"

#include <QAction>
#include <QKeySequence>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace ViewerConfig
{
// The old element is released before the new one is stored, so the holder keeps one element at a
// time; null is a valid value for both.
void CNode::Reset(Tz::IBNode* node)
{
    if (p)
    {
        p->Release();
    }
    p = node;
}

void CNode::Next(const char* name)
{
    Tz::IBNode* next = nullptr;
    // A null holder or a failed lookup leaves the holder null, which is what ends the sibling
    // loops in Load_Shortcuts and in the session code.
    if (!p || p->GetNext(name, &next) != 0)
    {
        next = nullptr;
    }
    Reset(next);
}

Tz::IBNode* Child(Tz::IBNode* parent, const char* name)
{
    Tz::IBNode* child = nullptr;
    if (!parent || parent->GetChildFirst(name, &child) != 0)
    {
        return nullptr;
    }
    return child;
}

Tz::IBNode* Child_Or_New(Tz::IBNode* parent, const char* name)
{
    if (!parent)
    {
        return nullptr;
    }
    Tz::IBNode* child = Child(parent, name);
    // An element is added only when the lookup found none; a failed add gives null rather than
    // whatever the out parameter holds.
    if (!child && parent->AddChildEmpty(name, &child) != 0)
    {
        child = nullptr;
    }
    return child;
}

void Remove_Children(Tz::IBNode* parent, const char* name)
{
    // Looks up the first child again after each removal instead of stepping to a sibling, so the
    // loop never moves on from a removed element; a null parent makes Child return null and
    // nothing runs.
    for (Tz::IBNode* child = Child(parent, name); child; child = Child(parent, name))
    {
        const int32_t result = parent->DelChild(child);
        // The child is released whether or not it was removed; stopping on failure keeps the same
        // child from being found again forever.
        child->Release();
        if (result != 0)
        {
            return;
        }
    }
}

const char* Text(Tz::IBNode* node, const char* name)
{
    char* text = nullptr;
    if (!node || node->GetAttrText(name, &text) != 0)
    {
        return nullptr;
    }
    return text;
}

bool Integer(Tz::IBNode* node, const char* name, long long low, long long high, long long& value)
{
    const char* text = Text(node, name);
    if (!text || !*text)
    {
        return false;
    }
    // Cleared so that an out-of-range value (ERANGE from strtoll) is not confused with a stale
    // errno.
    errno = 0;
    char*           end = nullptr;
    const long long read = strtoll(text, &end, 10);
    // Trailing spaces and tabs are accepted: " 42\t" reads as 42, while "42x" or
    // "9223372036854775808" gives false.
    while (end && (*end == ' ' || *end == '\t'))
    {
        end++;
    }
    if (errno != 0 || !end || *end != '\0' || read < low || read > high)
    {
        return false;
    }
    value = read;
    return true;
}

bool Int32(Tz::IBNode* node, const char* name, int& value)
{
    long long read = 0;
    // The int32 range makes the cast exact: "3000000000" is rejected rather than wrapped.
    if (!Integer(node, name, INT32_MIN, INT32_MAX, read))
    {
        return false;
    }
    value = static_cast<int>(read);
    return true;
}

QRect Stored_Rect(Tz::IBNode* window)
{
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    // All four must read; if any one fails the default rectangle is used, even when the others
    // were valid.
    if (Int32(window, "X", x) && Int32(window, "Y", y) && Int32(window, "W", w) && Int32(window, "H", h))
    {
        return QRect(x, y, w, h);
    }
    return QRect(0, 0, 800, 480);
}

QByteArray Stored_Geometry(Tz::IBNode* window)
{
    const char* geometry = Text(window, "Geometry");
    return geometry ? QByteArray::fromHex(QByteArray(geometry)) : QByteArray();
}

void Load_Shortcuts(Tz::IBNode* element, QObject* owner, QList<QAction*>& actions)
{
    CNode shortcuts(Child(element, "ShortCuts"));
    for (CNode action(Child(shortcuts.p, "Action")); action.p; action.Next("Action"))
    {
        int id = -1;
        const char* keys = Text(action.p, "Keys");
        // An entry with no valid "ID", a negative one, or no "Keys" is skipped.
        if (!Int32(action.p, "ID", id) || id < 0 || !keys)
        {
            continue;
        }
        auto* created = new QAction(owner);
        created->setData(id);
        // PortableText matches the format Save_Shortcuts writes.
        created->setShortcut(QKeySequence::fromString(QString::fromUtf8(keys), QKeySequence::PortableText));
        actions.append(created);
    }
}

bool Save_Shortcuts(Tz::IBNode* element, const QList<QAction*>& actions)
{
    // With a null element nothing is removed, and the check below then returns false.
    Remove_Children(element, "ShortCuts");
    CNode shortcuts;
    if (!element || element->AddChildEmpty("ShortCuts", &shortcuts.p) != 0 || !shortcuts.p)
    {
        return false;
    }
    for (QAction* action : actions)
    {
        CNode entry;
        // Null actions and entries that cannot be added are skipped, so fewer entries than actions
        // may be stored.
        if (!action || shortcuts.p->AddChildEmpty("Action", &entry.p) != 0 || !entry.p)
        {
            continue;
        }
        entry.p->SetAttrInt32("ID", action->data().toInt());
        entry.p->SetAttrText("Keys", action->shortcut().toString(QKeySequence::PortableText).toUtf8().constData());
    }
    return true;
}
} // namespace ViewerConfig

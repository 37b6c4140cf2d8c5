// Reading and writing a viewer's configuration element: a holder of one element reference, child lookups, and
// attribute reads that treat a missing or garbled value as absent (each caller then takes its default).
#pragma once

#include "Interfaces/TzBNode.h"

#include <QByteArray>
#include <QList>
#include <QRect>

class QAction;
class QObject;

namespace ViewerConfig
{
// One reference on an element, released when the holder goes.
struct CNode
{
    Tz::IBNode* p = nullptr;

    CNode() = default;
    explicit CNode(Tz::IBNode* node)
        : p(node)
    {
    }
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;
    ~CNode() { Reset(nullptr); }

    void Reset(Tz::IBNode* node);
    // The next sibling of that name, or null at the end.
    void Next(const char* name);
};

// The first child of that name with one reference, or null (also for a null parent).
Tz::IBNode* Child(Tz::IBNode* parent, const char* name);
// The first child of that name, appended when there is none; null when it can be neither found nor added.
Tz::IBNode* Child_Or_New(Tz::IBNode* parent, const char* name);
// Removes every child of that name; stops at the first one that cannot be removed.
void Remove_Children(Tz::IBNode* parent, const char* name);

// The attribute's text (owned by the element), or null when it is absent.
const char* Text(Tz::IBNode* node, const char* name);
// A whole decimal integer in [low, high]; anything else (missing, empty, trailing letters) is no value.
bool Integer(Tz::IBNode* node, const char* name, long long low, long long high, long long& value);
bool Int32(Tz::IBNode* node, const char* name, int& value);

// A session's stored window: the rectangle of "X", "Y", "W" and "H" (all four present, else 0, 0, 800, 480) and the
// saved geometry bytes of "Geometry" (hexadecimal text; empty when absent).
QRect Stored_Rect(Tz::IBNode* window);
QByteArray Stored_Geometry(Tz::IBNode* window);

// The element's "ShortCuts": one action per "Action" with an "ID" of 0 or more and "Keys", created with the owner
// as parent and appended to the list in document order; other entries are skipped.
void Load_Shortcuts(Tz::IBNode* element, QObject* owner, QList<QAction*>& actions);
// Replaces the element's "ShortCuts" by the list's actions (their identifier data and keys), in list order.
// False when the new element cannot be added.
bool Save_Shortcuts(Tz::IBNode* element, const QList<QAction*>& actions);
} // namespace ViewerConfig

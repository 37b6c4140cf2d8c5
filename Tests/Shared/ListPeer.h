// A separately built shared library that builds, walks and extends lists with its own compiled copy of the list
// code, so tests can hand list objects across a binary boundary in both directions.
#pragma once

#include "Shared/Lists.h"

#include <cstdint>

struct sPeerItem
{
    explicit sPeerItem(uint32_t v)
        : value(v)
    {
    }
    uint32_t value;
};

using tPeerList = CBList<sPeerItem*>;

extern "C"
{
// A new list of `count` items valued first, first + 1, ...; small segments so the pool grows inside the peer.
typedef tPeerList* (*tListPeer_Create)(uint32_t count, uint32_t first);
// Appends `count` items valued first, first + 1, ...; answers the new count.
typedef uint32_t (*tListPeer_Append)(tPeerList* list, uint32_t count, uint32_t first);
// Walks head to tail into out (at most max values); answers the number of cells walked, or ~0u when a prev link,
// the tail or the count disagree with the walk.
typedef uint32_t (*tListPeer_Walk)(tPeerList* list, uint32_t* out, uint32_t max);
// The value at a position through the peer's own positional index; ~0u when out of range.
typedef uint32_t (*tListPeer_Value_At)(tPeerList* list, uint32_t position);
// Moves the head cell behind the tail without giving memory back.
typedef void (*tListPeer_Rotate)(tPeerList* list);
// Clears with release and destroys, in the peer's code.
typedef void (*tListPeer_Destroy)(tPeerList* list);
}

// Entry points of the list peer library.
#include "ListPeer.h"

// extern "C" keeps the names unmangled, so dlsym finds them by the plain strings the test passes.
// Default visibility exports them from the library.
#define LISTPEER_EXPORT extern "C" __attribute__((visibility("default")))

LISTPEER_EXPORT tPeerList* ListPeer_Create(uint32_t count, uint32_t first)
{
    // A small segment size means even a short list grows the pool in this library's own code.
    auto* list = new tPeerList(4);
    for (uint32_t i = 0; i < count; i++)
    {
        list->Append(new sPeerItem(first + i));
    }
    return list;
}

LISTPEER_EXPORT uint32_t ListPeer_Append(tPeerList* list, uint32_t count, uint32_t first)
{
    for (uint32_t i = 0; i < count; i++)
    {
        // Links behind the current tail through Add_After rather than Append, so the test reaches
        // a second insertion path from this side.
        list->Add_After(list->Get_Tail(), new sPeerItem(first + i));
    }
    return list->Get_Count();
}

LISTPEER_EXPORT uint32_t ListPeer_Walk(tPeerList* list, uint32_t* out, uint32_t max)
{
    uint32_t walked = 0;
    tPeerList::tCell* prev = nullptr;
    for (auto* cell = list->Next_Cell(nullptr); cell; cell = list->Next_Cell(cell))
    {
        // Each cell's prev must be the cell walked just before it, and the head's prev must be
        // null.
        if (list->Prev_Cell(cell) != prev)
        {
            return ~0u;
        }
        // Cells beyond max are counted but not written, so the answer can exceed max while out
        // stays in bounds.
        if (walked < max)
        {
            out[walked] = tPeerList::Cell_Element(cell)->value;
        }
        walked++;
        prev = cell;
    }
    // The last cell walked must be the tail, and the number walked must equal the stored count.
    if (prev != list->Get_Tail() || walked != list->Get_Count())
    {
        return ~0u;
    }
    return walked;
}

LISTPEER_EXPORT uint32_t ListPeer_Value_At(tPeerList* list, uint32_t position)
{
    auto* cell = list->Get_ByIndex(position);
    return cell ? tPeerList::Cell_Element(cell)->value : ~0u;
}

LISTPEER_EXPORT void ListPeer_Rotate(tPeerList* list)
{
    auto* head = list->Get_Head();
    // Nothing happens on an empty list or a refused release. Otherwise the head is unlinked
    // without giving its memory back and relinked behind the new tail.
    if (head && list->Cell_Release(head, 0, 0))
    {
        list->Cell_Relink(list->Get_Tail(), head);
    }
}

LISTPEER_EXPORT void ListPeer_Destroy(tPeerList* list)
{
    list->Clear(1);
    delete list;
}

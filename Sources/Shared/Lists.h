// Doubly linked lists used by every deliverable: pooled or singly allocated cells, an optional positional index,
// and element release left to the derived class. List objects are walked and extended by several separately built
// binaries, so the field order of cells, segments and lists is fixed and pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

struct CListLayoutCheck;

template <typename T>
class CListBase
{
public:
    struct tCell
    {
        T      element;
        tCell* next;
        tCell* prev;
    };

    CListBase() = default;

    // Releases no element and frees no linked cell: owners Clear before they destroy.
    virtual ~CListBase()
    {
        MemFree(m_pIndex);
        m_pIndex = nullptr;
    }

    CListBase(const CListBase&) = delete;
    CListBase& operator=(const CListBase&) = delete;

    virtual int Data_Release(T element) = 0;

    virtual void* MemAlloc(uint64_t bytes)
    {
        return new (std::nothrow) uint8_t[bytes];
    }

    virtual void MemFree(void* block)
    {
        delete[] static_cast<uint8_t*>(block);
    }

    virtual tCell* Cell_Allocate()
    {
        return static_cast<tCell*>(MemAlloc(sizeof(tCell)));
    }

    virtual void Cell_Free(tCell* cell)
    {
        MemFree(cell);
    }

    // Links a new cell behind `after` (null: at the head). Null when no cell could be had; nothing changes then.
    tCell* Add_After(tCell* after, T element)
    {
        tCell* cell = Cell_Allocate();
        if (!cell)
        {
            return nullptr;
        }
        cell->element = element;
        Link_After(after, cell);
        return cell;
    }

    // Unlinks one cell; optionally releases its element and gives the cell back. With freeCell 0 the cell stays
    // with the caller, ready for Cell_Relink. A cell visibly not linked here is refused and nothing changes; a
    // middle cell of another list cannot be told apart, so callers must only pass their own cells.
    int Cell_Release(tCell* cell, uint32_t freeCell, uint32_t releaseElement)
    {
        if (!cell)
        {
            return 0;
        }
        if ((!cell->prev && cell != m_pHead) || (!cell->next && cell != m_pTail))
        {
            return 0;
        }

        if (cell->prev)
        {
            cell->prev->next = cell->next;
        }
        else
        {
            m_pHead = cell->next;
        }
        if (cell->next)
        {
            cell->next->prev = cell->prev;
        }
        else
        {
            m_pTail = cell->prev;
        }

        if (releaseElement)
        {
            Data_Release(cell->element);
            cell->element = T();
        }
        if (freeCell)
        {
            Cell_Free(cell);
        }
        m_uCount--;
        m_bIndexStale = 1;
        return 1;
    }

    void Clear(uint32_t release)
    {
        while (m_pHead)
        {
            Cell_Release(m_pHead, 1, release);
        }
    }

    int Index_Build()
    {
        if (m_pIndex && m_uIndexCapacity < m_uCount)
        {
            MemFree(m_pIndex);
            m_pIndex = nullptr;
            m_bIndexStale = 1;
        }
        if (!m_pIndex)
        {
            m_uIndexCapacity = m_uCount + 128;
            m_pIndex = static_cast<tCell**>(MemAlloc(uint64_t(m_uIndexCapacity) * sizeof(tCell*)));
            if (!m_pIndex)
            {
                m_uIndexCapacity = 0;
                return 0;
            }
        }
        memset(m_pIndex, 0, size_t(m_uIndexCapacity) * sizeof(tCell*));
        uint32_t i = 0;
        for (tCell* cell = m_pHead; cell && i < m_uIndexCapacity; cell = cell->next)
        {
            m_pIndex[i++] = cell;
        }
        m_bIndexStale = 0;
        return 1;
    }

    // The cell at a 0-based position from the head; the index is rebuilt once after a change, then read directly.
    tCell* Get_ByIndex(uint32_t position)
    {
        if (m_bIndexStale)
        {
            Index_Build();
        }
        if (position >= m_uCount)
        {
            return nullptr;
        }
        if (!m_bIndexStale && m_pIndex)
        {
            return m_pIndex[position];
        }
        tCell* cell = m_pHead;
        for (uint32_t i = 0; cell && i < position; i++)
        {
            cell = cell->next;
        }
        return cell;
    }

    uint32_t Get_Count() const { return m_uCount; }
    tCell* Get_Head() const { return m_pHead; }
    tCell* Get_Tail() const { return m_pTail; }

    // A walk starts from null and ends at null.
    tCell* Next_Cell(const tCell* cell) const { return cell ? cell->next : m_pHead; }
    tCell* Prev_Cell(const tCell* cell) const { return cell->prev; }
    static T Cell_Element(const tCell* cell) { return cell->element; }

    tCell* Append(T element) { return Add_After(m_pTail, element); }

    // Links back a cell detached by Cell_Release(cell, 0, 0), behind `after` (null: at the head).
    void Cell_Relink(tCell* after, tCell* cell)
    {
        cell->next = nullptr;
        cell->prev = nullptr;
        Link_After(after, cell);
    }

protected:
    void Link_After(tCell* after, tCell* cell)
    {
        if (!m_pHead)
        {
            cell->next = nullptr;
            cell->prev = nullptr;
            m_pHead = cell;
            m_pTail = cell;
        }
        else if (!after)
        {
            cell->prev = nullptr;
            cell->next = m_pHead;
            m_pHead->prev = cell;
            m_pHead = cell;
        }
        else
        {
            cell->prev = after;
            cell->next = after->next;
            if (after->next)
            {
                after->next->prev = cell;
            }
            else
            {
                m_pTail = cell;
            }
            after->next = cell;
        }
        m_uCount++;
        m_bIndexStale = 1;
    }

    tCell*   m_pHead = nullptr;
    tCell*   m_pTail = nullptr;
    uint32_t m_uCount = 0;
    tCell**  m_pIndex = nullptr;
    int      m_bIndexStale = 1;
    uint32_t m_uIndexCapacity = 0;

    friend struct CListLayoutCheck;
};

template <typename T>
class CListPool : public CListBase<T>
{
public:
    using tCell = typename CListBase<T>::tCell;

    struct tPool_Segment
    {
        tCell*         cells;
        uint32_t       count;
        tPool_Segment* next;
    };

    explicit CListPool(uint32_t cellsPerSegment = 128)
        : m_uCellsPerSegment(cellsPerSegment ? cellsPerSegment : 1)
    {
    }

    // Frees every segment, so every pooled cell, linked or not; elements are not released.
    ~CListPool() override
    {
        while (m_pSegments)
        {
            tPool_Segment* next = m_pSegments->next;
            Free_Pool_Segment(m_pSegments);
            m_pSegments = next;
        }
        m_pFreeCells = nullptr;
    }

    int Create_Pool_Segment()
    {
        auto* segment = static_cast<tPool_Segment*>(this->MemAlloc(sizeof(tPool_Segment)));
        if (!segment)
        {
            return 0;
        }
        memset(static_cast<void*>(segment), 0, sizeof(tPool_Segment));
        segment->count = m_uCellsPerSegment;
        segment->cells = static_cast<tCell*>(this->MemAlloc(uint64_t(segment->count) * sizeof(tCell)));
        if (!segment->cells)
        {
            Free_Pool_Segment(segment);
            return 0;
        }
        memset(static_cast<void*>(segment->cells), 0, size_t(segment->count) * sizeof(tCell));
        for (uint32_t i = 0; i + 1 < segment->count; i++)
        {
            segment->cells[i].next = &segment->cells[i + 1];
        }
        segment->next = m_pSegments;
        m_pSegments = segment;
        segment->cells[segment->count - 1].next = m_pFreeCells;
        m_pFreeCells = &segment->cells[0];
        return 1;
    }

    void Free_Pool_Segment(tPool_Segment* segment)
    {
        if (!segment)
        {
            return;
        }
        if (segment->cells)
        {
            this->MemFree(segment->cells);
        }
        this->MemFree(segment);
    }

    tCell* Cell_Allocate() override
    {
        if (!m_pFreeCells && !Create_Pool_Segment())
        {
            return nullptr;
        }
        tCell* cell = m_pFreeCells;
        m_pFreeCells = cell->next;
        return cell;
    }

    void Cell_Free(tCell* cell) override
    {
        cell->element = T();
        cell->prev = nullptr;
        cell->next = m_pFreeCells;
        m_pFreeCells = cell;
    }

protected:
    tPool_Segment* m_pSegments = nullptr;
    tCell*         m_pFreeCells = nullptr;
    uint32_t       m_uCellsPerSegment;

    friend struct CListLayoutCheck;
};

// Pooled list that deletes its elements when cleared with release.
template <typename T>
class CBList : public CListPool<T>
{
    static_assert(std::is_pointer<T>::value, "CBList holds pointers it may delete");

public:
    explicit CBList(uint32_t cellsPerSegment = 128)
        : CListPool<T>(cellsPerSegment)
    {
    }

    int Data_Release(T element) override
    {
        if (!element)
        {
            return 0;
        }
        delete element;
        return 1;
    }
};

// Pooled list of reference-counted elements: release drops one reference.
template <typename T>
class CRcList : public CBList<T>
{
public:
    explicit CRcList(uint32_t cellsPerSegment = 128)
        : CBList<T>(cellsPerSegment)
    {
    }

    int Data_Release(T element) override
    {
        if (!element)
        {
            return 0;
        }
        element->Release();
        return 1;
    }
};

// List whose cells come singly from the heap; deletes its elements when cleared with release.
template <typename T>
class CAList : public CListBase<T>
{
    static_assert(std::is_pointer<T>::value, "CAList holds pointers it may delete");

public:
    CAList() = default;

    // Cells still linked are freed here (their elements are not released), so forgetting a Clear leaks nothing
    // of the list's own.
    ~CAList() override
    {
        this->Clear(0);
    }

    int Data_Release(T element) override
    {
        if (!element)
        {
            return 0;
        }
        delete element;
        return 1;
    }
};

// The layout every deliverable's compiled copy relies on (x86-64). Reading offsets of classes with a virtual
// table is supported by the compilers we build with; the warning about it is silenced for these lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct CListLayoutCheck
{
    using tPtrList = CListBase<void*>;
    using tUintList = CListBase<uint32_t>;
    using tPtrPool = CListPool<void*>;

    static_assert(offsetof(tPtrList::tCell, element) == 0, "cell element");
    static_assert(offsetof(tPtrList::tCell, next) == 8, "cell next");
    static_assert(offsetof(tPtrList::tCell, prev) == 16, "cell prev");
    static_assert(sizeof(tPtrList::tCell) == 24, "cell size");
    static_assert(offsetof(tUintList::tCell, element) == 0, "u32 cell element");
    static_assert(offsetof(tUintList::tCell, next) == 8, "u32 cell next");
    static_assert(offsetof(tUintList::tCell, prev) == 16, "u32 cell prev");
    static_assert(sizeof(tUintList::tCell) == 24, "u32 cell size");

    static_assert(offsetof(tPtrList, m_pHead) == 8, "list head follows the virtual table pointer");
    static_assert(offsetof(tPtrList, m_pTail) == 16, "list tail");
    static_assert(offsetof(tPtrList, m_uCount) == 24, "list count");
    static_assert(offsetof(tPtrList, m_pIndex) == 32, "list index");
    static_assert(offsetof(tPtrList, m_bIndexStale) == 40, "list index stale");
    static_assert(offsetof(tPtrList, m_uIndexCapacity) == 44, "list index capacity");
    static_assert(sizeof(tPtrList) == 48, "list size");
    static_assert(sizeof(tUintList) == 48, "u32 list size");

    static_assert(offsetof(tPtrPool::tPool_Segment, cells) == 0, "segment cells");
    static_assert(offsetof(tPtrPool::tPool_Segment, count) == 8, "segment cell count");
    static_assert(offsetof(tPtrPool::tPool_Segment, next) == 16, "segment next");
    static_assert(sizeof(tPtrPool::tPool_Segment) == 24, "segment size");

    static_assert(offsetof(tPtrPool, m_pSegments) == 48, "pool segments");
    static_assert(offsetof(tPtrPool, m_pFreeCells) == 56, "pool free cells");
    static_assert(offsetof(tPtrPool, m_uCellsPerSegment) == 64, "pool cells per segment");
    static_assert(sizeof(tPtrPool) == 72, "pool size");
    static_assert(sizeof(CBList<void**>) == 72, "pooled list adds no field");
    static_assert(sizeof(CAList<void**>) == 48, "heap-cell list adds no field");
};
#pragma GCC diagnostic pop

// One node of the settings tree: a group or a typed value (Text, Int with a range, Enum with items), with flags,
// a description, an applyer that may veto changes, owned user data and a recursive lock of its own.
// Nodes made by one binary are read, extended and destroyed by the code of another, so everything here is inline,
// the field layout is pinned below and texts live on the C heap, which every binary of the process shares.
#pragma once

#include "Shared/Lists.h"
#include "Shared/Lock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

class CProperty
{
public:
    // Truth values crossing binaries are 32 bits wide: 0 false, nonzero true.
    using tBool = int32_t;

    enum eType : int32_t
    {
        eGroup = 0,
        eText  = 1,
        eInt   = 2,
        eEnum  = 3,
    };

    enum eFlags : uint32_t
    {
        eEmpty        = 0x00,
        eReadOnly     = 0x01,
        eInvisible    = 0x02,
        ePath         = 0x04,
        eDir          = 0x08,
        ePathExists   = 0x10,
        eUserModified = 0x20,
        eColor        = 0x40,
    };

    // One Enum item; the item list owns it and its text.
    struct sItem
    {
        char*     pText;
        long long llValue;
    };

    // Told of every value change after the new value is stored, with the node's lock held; answering false vetoes
    // the change. The old value is the old text pointer itself (Text), or points to the old long long (Int) or the
    // old int32_t index (Enum). The node never deletes its applyer.
    class IApplyer
    {
    public:
        virtual tBool Apply(CProperty* property, const void* oldValue) = 0;

    protected:
        ~IApplyer() = default;
    };

    // User data owned by a node: the node only ever calls Release, which ends the object's life.
    class IData
    {
    public:
        virtual void Release() = 0;

    protected:
        virtual ~IData() = default;
    };

    using tChildren = CAList<CProperty*>;
    using tItems    = CAList<sItem*>;

    // Fields in the order every binary expects them, right after the virtual table pointer.
    struct sFields
    {
        int32_t   lCount;
        eType     eKind;
        char*     pName;
        uint32_t  uHash;
        char*     pDesc;
        CLock*    pLock;
        IData*    pData;
        char*     pReserved;
        uint64_t  qwReserved;
        IApplyer* pApplyer;
        uint32_t  uFlags;
        CProperty* pParent;
        union
        {
            tChildren* pChildren;
            char*      pText;
            struct
            {
                long long llValue;
                long long llMin;
                long long llMax;
            } sInt;
            struct
            {
                int32_t iIndex;
                tItems* pItems;
            } sEnum;
        } uValue;
    };

    // Builds a node; error is 0 on success, 1 when the node could not be made or linked. A failed node is linked
    // nowhere and is destroyed directly by its creator.
    CProperty(CProperty* parent, eType type, const char* name, uint32_t& error)
        : m{}
    {
        m.lCount = 1;
        m.eKind  = type;
        error    = 0;
        if (type == eEnum)
        {
            m.uValue.sEnum.iIndex = -1;
        }

        // A '/' in a name would make the node unreachable by path and shadow a deeper node.
        if (!name || std::strchr(name, '/') || (type != eGroup && !parent))
        {
            error = 1;
            return;
        }
        if (parent)
        {
            CProperty* found = nullptr;
            if (parent->Get_Type() != eGroup)
            {
                error = 1;
                return;
            }
            if (parent->Get_SubItem(name, found))
            {
                found->Release();
                error = 1;
                return;
            }
        }

        m.pName = Copy_Text(name);
        m.pLock = new (std::nothrow) CLock();
        if (!m.pName || !m.pLock)
        {
            error = 1;
            return;
        }
        m.uHash = Hash(name, std::strlen(name));
        if (type == eGroup)
        {
            m.uValue.pChildren = new (std::nothrow) tChildren();
            if (!m.uValue.pChildren)
            {
                error = 1;
                return;
            }
        }
        else if (type == eEnum)
        {
            m.uValue.sEnum.pItems = new (std::nothrow) tItems();
            if (!m.uValue.sEnum.pItems)
            {
                error = 1;
                return;
            }
        }

        if (parent)
        {
            CLock      parentGuard(parent->m.pLock);
            tChildren* children = parent->m.uValue.pChildren;
            for (auto* cell = children->Get_Head(); cell; cell = children->Next_Cell(cell))
            {
                if (Equal_Ignoring_Case(tChildren::Cell_Element(cell)->m.pName, m.pName))
                {
                    error = 1;
                    return;
                }
            }
            if (!children->Append(this))
            {
                error = 1;
                return;
            }
            Add_Ref();
            CLock guard(m.pLock);
            m.pParent = parent;
        }
    }

    // Slots 0 and 1: the complete and the deleting destructor (Release uses the latter).
    virtual ~CProperty()
    {
        if (m.pLock)
        {
            m.pLock->Lock();
        }
        std::free(m.pName);
        m.pName = nullptr;
        if (m.pData)
        {
            m.pData->Release();
            m.pData = nullptr;
        }
        std::free(m.pReserved);
        m.pReserved  = nullptr;
        m.qwReserved = 0;
        std::free(m.pDesc);
        m.pDesc = nullptr;

        switch (m.eKind)
        {
        case eGroup:
            if (tChildren* children = m.uValue.pChildren)
            {
                while (auto* head = children->Get_Head())
                {
                    CProperty* child = tChildren::Cell_Element(head);
                    children->Cell_Release(head, 1, 0);
                    // A child that someone else still holds must not keep pointing at freed memory.
                    {
                        CLock childGuard(child->m.pLock);
                        if (child->m.pParent == this)
                        {
                            child->m.pParent = nullptr;
                        }
                    }
                    child->Release();
                }
                delete children;
                m.uValue.pChildren = nullptr;
            }
            break;
        case eText:
            std::free(m.uValue.pText);
            m.uValue.pText = nullptr;
            break;
        case eEnum:
            if (tItems* items = m.uValue.sEnum.pItems)
            {
                while (auto* head = items->Get_Head())
                {
                    sItem* item = tItems::Cell_Element(head);
                    items->Cell_Release(head, 1, 0);
                    std::free(item->pText);
                    delete item;
                }
                delete items;
                m.uValue.sEnum.pItems = nullptr;
            }
            break;
        default:
            break;
        }

        if (m.pLock)
        {
            m.pLock->Unlock();
            delete m.pLock;
            m.pLock = nullptr;
        }
    }

    // Slot 2: finds a descendant by a "/"-separated path; out carries one reference on success.
    virtual tBool Get_SubItem(const char* path, CProperty*& out)
    {
        if (!path)
        {
            return 0;
        }
        CLock guard(m.pLock);
        if (m.eKind != eGroup)
        {
            return 0;
        }

        // Hand over hand: each node is locked while its child list is read, and the child is locked and
        // referenced before its parent is let go, so no list is read while another thread changes it.
        CProperty* current = this;
        current->Add_Ref();
        current->m.pLock->Lock();
        const char* rest = path;
        while (*rest)
        {
            const size_t length = std::strcspn(rest, "/");
            CProperty*   child  = length ? current->Find_Child(rest, length) : nullptr;
            if (child)
            {
                child->Add_Ref();
                child->m.pLock->Lock();
            }
            current->m.pLock->Unlock();
            current->Release();
            current = child;
            if (!current)
            {
                out = nullptr;
                return 0;
            }
            rest += length;
            while (*rest == '/')
            {
                rest++;
            }
        }
        current->m.pLock->Unlock();
        out = current;
        return 1;
    }

    CProperty(const CProperty&) = delete;
    CProperty& operator=(const CProperty&) = delete;

    // Creates the node at a path below parent, creating missing groups on the way; out receives the new node with
    // one reference for the caller, or null. An existing node at the path makes the creation fail.
    static tBool Create(CProperty* parent, eType type, const char* path, CProperty*& out)
    {
        out = nullptr;
        if (!path)
        {
            return 0;
        }
        const std::vector<std::string> segments = Split_Path(path);
        CProperty*                     result   = nullptr;
        if (!parent)
        {
            result = Construct(nullptr, type, segments.back().c_str());
        }
        else
        {
            CLock      parentGuard(parent->m.pLock);
            CProperty* current = parent;
            current->Add_Ref();
            current->m.pLock->Lock();
            for (size_t i = 0; current && i + 1 < segments.size(); i++)
            {
                const std::string& segment = segments[i];
                if (segment.empty())
                {
                    continue;
                }
                // Lookup and construction happen under the current node's lock, so two walks that need the same
                // missing group cannot both try to create it.
                CProperty* next = current->Find_Child(segment.c_str(), segment.size());
                if (next)
                {
                    next->Add_Ref();
                }
                else
                {
                    next = Construct(current, eGroup, segment.c_str());
                }
                if (next)
                {
                    next->m.pLock->Lock();
                }
                current->m.pLock->Unlock();
                current->Release();
                current = next;
            }
            if (current)
            {
                result = Construct(current, type, segments.back().c_str());
                current->m.pLock->Unlock();
                current->Release();
            }
        }
        out = result;
        return result ? 1 : 0;
    }

    void Add_Ref() { __atomic_add_fetch(&m.lCount, 1, __ATOMIC_ACQ_REL); }

    int32_t Release()
    {
        const int32_t count = __atomic_sub_fetch(&m.lCount, 1, __ATOMIC_ACQ_REL);
        if (count <= 0)
        {
            delete this;
        }
        return count;
    }

    uint32_t Get_SubItems_Count()
    {
        CLock guard(m.pLock);
        return m.eKind == eGroup ? m.uValue.pChildren->Get_Count() : 0;
    }

    tBool Get_SubItem_By_Index(uint32_t index, CProperty*& out)
    {
        CLock guard(m.pLock);
        if (m.eKind != eGroup || index >= m.uValue.pChildren->Get_Count())
        {
            return 0;
        }
        auto* cell = m.uValue.pChildren->Get_ByIndex(index);
        if (!cell)
        {
            return 0;
        }
        out = tChildren::Cell_Element(cell);
        out->Add_Ref();
        return 1;
    }

    // The parent with one added reference, or null for a root (or for a child whose parent is being destroyed).
    CProperty* Get_Parent()
    {
        CLock      guard(m.pLock);
        CProperty* parent = m.pParent;
        return parent && parent->Try_Add_Ref() ? parent : nullptr;
    }

    void Del_SubItem(CProperty* child)
    {
        if (!child)
        {
            return;
        }
        CLock guard(m.pLock);
        if (m.eKind != eGroup)
        {
            return;
        }
        tChildren* children = m.uValue.pChildren;
        for (auto* cell = children->Get_Head(); cell; cell = children->Next_Cell(cell))
        {
            if (tChildren::Cell_Element(cell) != child)
            {
                continue;
            }
            children->Cell_Release(cell, 1, 0);
            {
                CLock childGuard(child->m.pLock);
                child->m.pParent = nullptr;
            }
            child->Release();
            return;
        }
    }

    eType Get_Type() const { return m.eKind; }

    // The name never changes and lives as long as the node.
    const char* Get_Name() const { return m.pName; }

    uint32_t Get_Hash() const { return m.uHash; }

    // Valid only until the description is set again; use Get_Desc_Copy where another thread may set it.
    const char* Get_Desc()
    {
        CLock guard(m.pLock);
        return m.pDesc;
    }

    // Copies the description under the node's lock; false when there is none.
    tBool Get_Desc_Copy(std::string& text)
    {
        CLock guard(m.pLock);
        if (!m.pDesc)
        {
            text.clear();
            return 0;
        }
        text = m.pDesc;
        return 1;
    }

    void Set_Desc(const char* text)
    {
        CLock guard(m.pLock);
        std::free(m.pDesc);
        m.pDesc = text ? Copy_Text(text) : nullptr;
    }

    uint32_t Get_Flags()
    {
        CLock guard(m.pLock);
        return m.uFlags;
    }

    void Set_Flags(uint32_t flags)
    {
        CLock guard(m.pLock);
        m.uFlags = flags;
    }

    void Add_Flags(uint32_t flags)
    {
        CLock guard(m.pLock);
        m.uFlags |= flags;
    }

    tBool Set_Applyer(IApplyer* applyer, uint32_t recursive)
    {
        CLock guard(m.pLock);
        m.pApplyer = applyer;
        if (m.eKind == eGroup && recursive)
        {
            tChildren* children = m.uValue.pChildren;
            for (auto* cell = children->Get_Head(); cell; cell = children->Next_Cell(cell))
            {
                tChildren::Cell_Element(cell)->Set_Applyer(applyer, recursive);
            }
        }
        return 1;
    }

    tBool Set_Data(IData* data)
    {
        CLock guard(m.pLock);
        if (m.pData && m.pData != data)
        {
            m.pData->Release();
        }
        m.pData = data;
        return 1;
    }

    IData* Get_Data()
    {
        CLock guard(m.pLock);
        return m.pData;
    }

    // The node's own lock, for callers that read several fields, or a handed-out text, as one step.
    CLock* Get_Lock() const { return m.pLock; }

    // Text value (null when the node has none); valid only until the value is set again.
    tBool Get_Value(const char*& text)
    {
        CLock guard(m.pLock);
        if (m.eKind != eText)
        {
            return 0;
        }
        text = m.uValue.pText;
        return 1;
    }

    // Copies the Text value under the node's lock; isNull (when given) tells a missing value from an empty one.
    tBool Get_Value_Copy(std::string& text, bool* isNull = nullptr)
    {
        CLock guard(m.pLock);
        if (m.eKind != eText)
        {
            return 0;
        }
        const char* value = m.uValue.pText;
        text = value ? value : "";
        if (isNull)
        {
            *isNull = !value;
        }
        return 1;
    }

    tBool Set_Value(const char* text)
    {
        CLock guard(m.pLock);
        if (m.eKind != eText)
        {
            return 0;
        }
        char* copy = nullptr;
        if (text)
        {
            copy = Copy_Text(text);
            if (!copy)
            {
                return 0;
            }
        }
        char* old        = m.uValue.pText;
        m.uValue.pText = copy;
        if (m.pApplyer && !m.pApplyer->Apply(this, old))
        {
            m.uValue.pText = old;
            std::free(copy);
            return 0;
        }
        std::free(old);
        return 1;
    }

    tBool Get_Value(long long& value)
    {
        CLock guard(m.pLock);
        if (m.eKind != eInt)
        {
            return 0;
        }
        value = m.uValue.sInt.llValue;
        return 1;
    }

    // No range check: the dialog's editor checks the range and the loader clamps through Set_Range.
    tBool Set_Value(long long value)
    {
        CLock guard(m.pLock);
        if (m.eKind != eInt)
        {
            return 0;
        }
        const long long old      = m.uValue.sInt.llValue;
        m.uValue.sInt.llValue = value;
        if (m.pApplyer && !m.pApplyer->Apply(this, &old))
        {
            m.uValue.sInt.llValue = old;
            return 0;
        }
        return 1;
    }

    tBool Get_Range(long long& min, long long& max)
    {
        CLock guard(m.pLock);
        if (m.eKind != eInt)
        {
            return 0;
        }
        min = m.uValue.sInt.llMin;
        max = m.uValue.sInt.llMax;
        return 1;
    }

    // Stores the range and clamps the value into it, only for Min < Max; the applyer is not asked.
    tBool Set_Range(long long min, long long max)
    {
        CLock guard(m.pLock);
        if (m.eKind != eInt || min >= max)
        {
            return 0;
        }
        m.uValue.sInt.llMin = min;
        m.uValue.sInt.llMax = max;
        if (m.uValue.sInt.llValue < min)
        {
            m.uValue.sInt.llValue = min;
        }
        else if (m.uValue.sInt.llValue > max)
        {
            m.uValue.sInt.llValue = max;
        }
        return 1;
    }

    tBool Get_Current_Index(int32_t& index)
    {
        CLock guard(m.pLock);
        if (m.eKind != eEnum)
        {
            return 0;
        }
        index = m.uValue.sEnum.iIndex;
        return 1;
    }

    // A negative index means no current item; an index past the last item is refused.
    tBool Set_Current_Index(int32_t index)
    {
        CLock guard(m.pLock);
        if (m.eKind != eEnum)
        {
            return 0;
        }
        if (index >= 0 && static_cast<uint32_t>(index) >= m.uValue.sEnum.pItems->Get_Count())
        {
            return 0;
        }
        const int32_t old       = m.uValue.sEnum.iIndex;
        m.uValue.sEnum.iIndex = index < 0 ? -1 : index;
        if (m.pApplyer && !m.pApplyer->Apply(this, &old))
        {
            m.uValue.sEnum.iIndex = old;
            return 0;
        }
        return 1;
    }

    uint32_t Get_Items_Count()
    {
        CLock guard(m.pLock);
        return m.eKind == eEnum ? m.uValue.sEnum.pItems->Get_Count() : 0;
    }

    // The item's text stays valid while the node lives (items are only added while an Enum is built).
    tBool Get_Item(uint32_t index, const char*& text, long long& value)
    {
        CLock guard(m.pLock);
        if (m.eKind != eEnum || index >= m.uValue.sEnum.pItems->Get_Count())
        {
            return 0;
        }
        auto* cell = m.uValue.sEnum.pItems->Get_ByIndex(index);
        if (!cell)
        {
            return 0;
        }
        const sItem* item = tItems::Cell_Element(cell);
        text              = item->pText;
        value             = item->llValue;
        return 1;
    }

    tBool Add_Item(const char* text, long long value)
    {
        if (!text)
        {
            return 0;
        }
        CLock guard(m.pLock);
        if (m.eKind != eEnum)
        {
            return 0;
        }
        auto* item = new (std::nothrow) sItem{Copy_Text(text), value};
        if (!item || !item->pText || !m.uValue.sEnum.pItems->Append(item))
        {
            if (item)
            {
                std::free(item->pText);
            }
            delete item;
            return 0;
        }
        return 1;
    }

    // Name hash shared by every binary: chunks of four bytes, each byte sign-extended, folded as FNV-1 steps.
    static uint32_t Hash(const char* text, size_t length)
    {
        uint32_t hash = 0x811C9DC5u;
        for (size_t chunk = 0; chunk < length; chunk += 4)
        {
            uint32_t word = 0;
            for (size_t i = chunk; i < length && i < chunk + 4; i++)
            {
                const int32_t extended = static_cast<signed char>(text[i]);
                word                   = (word << 8) | static_cast<uint32_t>(extended);
            }
            hash = (hash ^ word) * 16777619u;
        }
        return hash;
    }

    // Reference count as last seen; for diagnostics and tests, not for decisions.
    int32_t Get_Ref_Count() const { return __atomic_load_n(&m.lCount, __ATOMIC_ACQUIRE); }

private:
    friend struct CPropertyLayoutCheck;

    static char* Copy_Text(const char* text)
    {
        const size_t size = std::strlen(text) + 1;
        auto*        copy = static_cast<char*>(std::malloc(size));
        if (copy)
        {
            std::memcpy(copy, text, size);
        }
        return copy;
    }

    static bool Equal_Ignoring_Case(const char* a, const char* b)
    {
        for (;; a++, b++)
        {
            const auto ca = static_cast<unsigned char>(*a);
            const auto cb = static_cast<unsigned char>(*b);
            const auto la = static_cast<unsigned char>(ca >= 'A' && ca <= 'Z' ? ca + 32 : ca);
            const auto lb = static_cast<unsigned char>(cb >= 'A' && cb <= 'Z' ? cb + 32 : cb);
            if (la != lb)
            {
                return false;
            }
            if (!ca)
            {
                return true;
            }
        }
    }

    // The child named exactly by the segment, compared by hash first and then byte for byte over its full length.
    // The caller holds this node's lock.
    CProperty* Find_Child(const char* segment, size_t length)
    {
        if (m.eKind != eGroup)
        {
            return nullptr;
        }
        const uint32_t hash     = Hash(segment, length);
        tChildren*     children = m.uValue.pChildren;
        for (auto* cell = children->Get_Head(); cell; cell = children->Next_Cell(cell))
        {
            CProperty* child = tChildren::Cell_Element(cell);
            if (child->m.uHash == hash && std::strncmp(child->m.pName, segment, length) == 0 &&
                child->m.pName[length] == '\0')
            {
                return child;
            }
        }
        return nullptr;
    }

    // A reference only while the count is still above zero: a node on its way to destruction is not revived.
    bool Try_Add_Ref()
    {
        int32_t count = __atomic_load_n(&m.lCount, __ATOMIC_ACQUIRE);
        while (count > 0)
        {
            if (__atomic_compare_exchange_n(&m.lCount, &count, count + 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
            {
                return true;
            }
        }
        return false;
    }

    // Segments split at runs of '/': a leading '/' gives an empty first segment, a trailing one an empty last.
    static std::vector<std::string> Split_Path(const char* path)
    {
        std::vector<std::string> segments;
        const char*              rest = path;
        for (;;)
        {
            const size_t length = std::strcspn(rest, "/");
            segments.emplace_back(rest, length);
            rest += length;
            if (!*rest)
            {
                break;
            }
            while (*rest == '/')
            {
                rest++;
            }
        }
        return segments;
    }

    // A node linked under parent with the caller's reference, or null (the failed node is already destroyed).
    static CProperty* Construct(CProperty* parent, eType type, const char* name)
    {
        uint32_t error = 0;
        auto*    node  = new (std::nothrow) CProperty(parent, type, name, error);
        if (node && error)
        {
            delete node;
            node = nullptr;
        }
        return node;
    }

    sFields m;
};

// The layout every binary shares: pinned here so a change cannot slip through in one binary only.
struct CPropertyLayoutCheck
{
    using F = CProperty::sFields;
    static_assert(sizeof(CProperty::eType) == 4, "type is 32-bit");
    static_assert(offsetof(F, lCount) == 0, "reference count first");
    static_assert(offsetof(F, eKind) == 4, "type");
    static_assert(offsetof(F, pName) == 8, "name");
    static_assert(offsetof(F, uHash) == 16, "name hash");
    static_assert(offsetof(F, pDesc) == 24, "description");
    static_assert(offsetof(F, pLock) == 32, "lock");
    static_assert(offsetof(F, pData) == 40, "user data");
    static_assert(offsetof(F, pReserved) == 48, "reserved buffer");
    static_assert(offsetof(F, qwReserved) == 56, "reserved buffer size");
    static_assert(offsetof(F, pApplyer) == 64, "applyer");
    static_assert(offsetof(F, uFlags) == 72, "flags");
    static_assert(offsetof(F, pParent) == 80, "parent");
    static_assert(offsetof(F, uValue) == 88, "value");
    static_assert(sizeof(F::uValue) == 24, "three 64-bit words of value");
    static_assert(offsetof(F, uValue.sInt.llMin) == 96 && offsetof(F, uValue.sInt.llMax) == 104, "Int range");
    static_assert(offsetof(F, uValue.sEnum.pItems) == 96, "Enum items in the second word");
    static_assert(sizeof(F) == 112, "fields");
    static_assert(sizeof(CProperty) == 120 && alignof(CProperty) == 8, "virtual table pointer and fields");
    static_assert(sizeof(CProperty::sItem) == 16 && offsetof(CProperty::sItem, llValue) == 8, "Enum item");
};

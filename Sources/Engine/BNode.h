// The XML document layer: IBDoc and Tz::IBNode over pugixml, with one recursive lock per document and
// element handles drawn from a per-document pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <pugixml.hpp>

#include "Interfaces/TzBNode.h"
#include "Shared/Lock.h"

class CBNode;

// The deepest element nesting the layer accepts. IBDoc_Load and IBDoc_Load_Buffer refuse a document whose elements
// nest deeper (a top-level element is level 1), and AddChildEmpty and Copy answer 4 rather than build one, so every
// document in memory, and every file it saves, stays within it. Code that walks a document or a property tree made
// from one may therefore recurse at most this deep; the layer's own walks never recurse.
constexpr size_t BDOC_DEPTH_MAX = 2048;

// The handle pool of one document: chunks of cells, reused most recently freed first. It also lists the live
// handles, so that removing an element can invalidate every handle that still points into the removed subtree.
class CBNodeMem
{
public:
    CBNodeMem() = default;
    ~CBNodeMem();
    CBNodeMem(const CBNodeMem&) = delete;
    CBNodeMem& operator=(const CBNodeMem&) = delete;

    // Both under the document lock.
    void* Take();
    void Give(void* cell);

    void Link(CBNode* node);
    void Unlink(CBNode* node);
    // Marks invalid every live handle on the element or on one of its descendants.
    void Invalidate_Subtree(const pugi::xml_node& element);

    uint64_t In_Use() const { return m_inUse; }

    static constexpr size_t CELLS_PER_CHUNK = 32;

private:
    struct stCell
    {
        stCell* pNext;
    };
    struct stChunk
    {
        stChunk* pNext;
    };

    stCell* m_free = nullptr;
    uint64_t m_inUse = 0;
    stChunk* m_chunks = nullptr;
    CBNode* m_live = nullptr;
};

// Common base of handles and documents.
class CBRoot
{
public:
    virtual ~CBRoot() = default;

protected:
    CBRoot(CBNodeMem* mem, CLock* lock) : m_valid(1), m_mem(mem), m_lock(lock) {}

    int32_t m_valid;                  // 0: every operation answers 4
    CBNodeMem* m_mem;                 // the document's pool, not owned by handles
    CLock* m_lock;     // the document's lock, not owned by handles

    friend class CBNodeMem;
};

class CBNode final : public Tz::IBNode, public CBRoot
{
public:
    // Makes a handle in a pool cell under the document lock; null when no cell can be had.
    static CBNode* Make(CBNodeMem* mem, CLock* lock, const pugi::xml_node& element);

    int32_t GetName(char** out) override;
    int32_t SetName(const char* name) override;
    int32_t Copy(Tz::IBNode* source) override;
    int32_t GetAttr(unsigned int index, const char*& name) override;
    int32_t DelAttr(const char* name) override;
    int32_t GetAttrInt32(const char* name, int* value) override;
    int32_t GetAttrText(const char* name, char** value) override;
    int32_t SetAttrInt32(const char* name, int value) override;
    int32_t SetAttrText(const char* name, const char* value) override;
    int32_t GetNext(Tz::IBNode** out) override;
    int32_t GetNext(const char* name, Tz::IBNode** out) override;
    int32_t GetChildFirst(Tz::IBNode** out) override;
    int32_t GetChildFirst(const char* name, Tz::IBNode** out) override;
    int32_t AddChildEmpty(const char* name, Tz::IBNode** out) override;
    int32_t DelChild(Tz::IBNode* child) override;
    int32_t Del() override;
    int32_t Add_Ref() override;
    int32_t Release() override;

    // Shared with the document: the same operations on the document node.
    static int32_t Child_First(CBNodeMem* mem, CLock* lock, const pugi::xml_node& parent,
                               const char* name, Tz::IBNode** out);
    static int32_t Add_Child(CBNodeMem* mem, CLock* lock, pugi::xml_node parent, const char* name,
                             Tz::IBNode** out);
    static int32_t Del_Child(CBNodeMem* mem, pugi::xml_node parent, Tz::IBNode* child);

private:
    CBNode(CBNodeMem* mem, CLock* lock, const pugi::xml_node& element);
    ~CBNode() override = default;

    int32_t Next(const char* name, Tz::IBNode** out);
    bool Usable() const { return m_valid != 0 && m_mem != nullptr && m_element; }

    std::atomic<int32_t> m_references{1};
    pugi::xml_node m_element;
    CBNode* m_prevLive = nullptr;
    CBNode* m_nextLive = nullptr;

    friend class CBNodeMem;
};

class CBDoc final : public CBRoot, public IBDoc
{
public:
    CBDoc();
    ~CBDoc() override;

    // Parses a document; false (and the document stays uninitialised) when it does not parse.
    bool Parse_Own(void* buffer, size_t size);
    bool Parse_Copy(const void* buffer, size_t size);
    void Set_Path(const char* path);

    int32_t Get_Initialized() override;
    int32_t Save() override;
    int32_t Save_As(const char* path) override;
    int32_t GetChildFirst(Tz::IBNode** out) override;
    int32_t GetChildFirst(const char* name, Tz::IBNode** out) override;
    int32_t AddChildEmpty(const char* name, Tz::IBNode** out) override;
    int32_t DelChild(Tz::IBNode* child) override;
    void Release() override;

private:
    bool Finish_Parse(const pugi::xml_parse_result& result);

    CLock m_ownLock;
    CBNodeMem m_ownMem;
    pugi::xml_document m_document;
    bool m_hasPath = false;
    std::string m_path;
};

namespace BNode
{
// Why the last IBDoc_Load or IBDoc_Load_Buffer of this thread answered null ("" after a successful load).
const std::string& Last_Load_Error();

// ASCII case-insensitive comparison of names; null compares as "".
bool Same_Name(const char* a, const char* b);

// Writes the whole document to path through a temporary file in the same folder, checking every write,
// flushing to disk and renaming over the target; false leaves an existing file as it was.
bool Save_Document(const pugi::xml_document& document, const std::string& path);
} // namespace BNode

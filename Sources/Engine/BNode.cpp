// The XML document layer: documents, element handles, their pool, loading and saving.
#include "Engine/BNode.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Full parsing keeps comments, processing instructions, the declaration and the doctype, so a
// document that is loaded and then saved writes them back.
constexpr unsigned int PARSE_OPTIONS = pugi::parse_full;
// Saved files are indented, one SAVE_INDENT per nesting level, and begin with a UTF-8 byte order
// mark.
constexpr unsigned int SAVE_FLAGS = pugi::format_indent | pugi::format_write_bom;
constexpr const char* SAVE_INDENT = "    ";

// A cell holds one handle; the chunk header sits in front of its cells.
constexpr size_t CELL_SIZE = (sizeof(CBNode) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                             alignof(std::max_align_t);
// The header holds only the chunk's link. It is at least 16 bytes and a multiple of the maximum
// alignment, so every cell after it stays aligned. CELL_SIZE is rounded up the same way: a 72-byte
// CBNode with 16-byte alignment gives (72 + 15) / 16 * 16 = 80-byte cells.
constexpr size_t CHUNK_HEADER = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

char* Writable(const char* text)
{
    // Names and values point into the document; callers treat them as read-only.
    return const_cast<char*>(text);
}

// Only space, CR and LF count as blanks; tabs and other whitespace stay in the text.
bool Is_Trimmed(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// Strips blanks from both ends of one text node and rewrites it only when something was cut. "\n
// abc \n" becomes "abc", "\tabc " becomes "\tabc", and text made only of blanks becomes empty.
void Trim_Value(pugi::xml_node text_node)
{
    const char* text = text_node.value();
    const size_t length = strlen(text);
    size_t begin = 0;
    size_t end = length;
    while (begin < end && Is_Trimmed(text[begin])) {
        ++begin;
    }
    while (end > begin && Is_Trimmed(text[end - 1])) {
        --end;
    }
    if (begin != 0 || end != length) {
        // The copy is needed because text points into the very value that set_value replaces.
        const std::string trimmed(text + begin, end - begin);
        text_node.set_value(trimmed.c_str());
    }
}

// Visits every node below top (top itself excluded) in document order with its element depth below top
// (1 for top's children), following parent links instead of recursing, since a document may nest deeper than any
// stack. The walk stops when visit answers false; the answer tells whether it ran to the end.
template <class Visit>
bool Walk_Below(pugi::xml_node top, Visit visit)
{
    // Depth counts every level, not only elements, so a text node inside a child element of top is
    // at depth 2. An empty top leaves node null, and the walk returns true without visiting
    // anything.
    size_t depth = 1;
    pugi::xml_node node = top.first_child();
    while (node && node != top) {
        if (!visit(node, depth)) {
            return false;
        }
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        // Climbs while the node is the last of its siblings. Arriving back at top ends the outer
        // loop.
        while (node != top && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node != top) {
            node = node.next_sibling();
        }
    }
    return true;
}

// Number of element levels from element down to its deepest descendant (1 for an element without children),
// counted no further than limit + 1.
size_t Subtree_Height(const pugi::xml_node& element, size_t limit)
{
    // A descendant element at depth d makes the height d + 1. For <a><b><c/></b></a>, a has height
    // 3. The walk stops as soon as the height passes limit, so the result never exceeds limit + 1.
    size_t height = 1;
    Walk_Below(element, [&](const pugi::xml_node& node, size_t depth) {
        if (node.type() == pugi::node_element && depth + 1 > height) {
            height = depth + 1;
        }
        return height <= limit;
    });
    return height;
}

// Element levels from the document down to node: 1 for a top-level element, 0 for the document itself.
size_t Element_Depth(pugi::xml_node node)
{
    // Counts every ancestor up to the document node, which itself is not counted. In <a><b/></a>,
    // b has depth 2.
    size_t depth = 0;
    for (; node && node.type() != pugi::node_document; node = node.parent()) {
        ++depth;
    }
    return depth;
}

// Kept per thread, so a load on one thread cannot overwrite another thread's message.
// Finish_Parse, IBDoc_Load and IBDoc_Load_Buffer set it, and Last_Load_Error reads it.
thread_local std::string t_loadError;

// A null name matches every element.
bool Name_Matches(const pugi::xml_node& node, const char* name)
{
    return name == nullptr || BNode::Same_Name(node.name(), name);
}

// Starts at node itself and skips text, comments and other non-element nodes; a null node gives a
// null result.
pugi::xml_node First_Element(pugi::xml_node node, const char* name)
{
    for (; node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element && Name_Matches(node, name)) {
            return node;
        }
    }
    return pugi::xml_node();
}

// The first attribute whose name equals name, ignoring ASCII case.
pugi::xml_attribute Find_Attribute(const pugi::xml_node& element, const char* name)
{
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (BNode::Same_Name(attribute.name(), name)) {
            return attribute;
        }
    }
    return pugi::xml_attribute();
}

// Reads like an unsigned decimal conversion (blanks, a sign, digits up to the first other character) cut to
// 32 bits, so -5 reads as -5 and 4294967295 as -1; values beyond 32 bits clamp instead of wrapping.
int Read_Int32(const char* text)
{
    // Skips the same blanks as isspace in the C locale. "  +12abc" reads 12, and empty or
    // non-numeric text reads 0.
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Once the magnitude passes 32 bits it stops growing, so it never goes beyond 0xFFFFFFFF *
        // 10 + 9 and cannot overflow 64 bits. "4294967296" therefore clamps to INT32_MAX.
        if (magnitude <= 0xFFFFFFFFull) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
        }
    }
    if (negative) {
        // "-2147483648" still fits; "-2147483649" has magnitude 0x80000001 and clamps to
        // INT32_MIN.
        if (magnitude > 0x80000000ull) {
            return INT32_MIN;
        }
        // Negating in 64 bits keeps 0x80000000 exact as INT32_MIN.
        return static_cast<int>(-static_cast<int64_t>(magnitude));
    }
    if (magnitude > 0xFFFFFFFFull) {
        return INT32_MAX;
    }
    // Going through uint32_t makes "3000000000" read as -1294967296.
    return static_cast<int>(static_cast<uint32_t>(magnitude));
}

// Collects the output, remembering whether any write failed.
class CFileWriter final : public pugi::xml_writer
{
public:
    explicit CFileWriter(int descriptor) : m_descriptor(descriptor) {}

    // Writes the whole block, resuming after partial writes and retrying on EINTR. After the first
    // failure every later call writes nothing, so the save runs to its end while Ok() reports
    // false.
    void write(const void* data, size_t size) override
    {
        const char* bytes = static_cast<const char*>(data);
        while (m_ok && size > 0) {
            const ssize_t written = ::write(m_descriptor, bytes, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                m_ok = false;
                break;
            }
            bytes += written;
            size -= static_cast<size_t>(written);
        }
    }
    bool Ok() const { return m_ok; }

private:
    int m_descriptor;
    bool m_ok = true;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------

namespace BNode {

// Empty after a successful load on this thread.
const std::string& Last_Load_Error()
{
    return t_loadError;
}

// The comparison ignores case for ASCII letters only, so "Item" equals "ITEM" while other bytes
// must match exactly. A null name compares like an empty one.
bool Same_Name(const char* a, const char* b)
{
    if (a == nullptr) {
        a = "";
    }
    if (b == nullptr) {
        b = "";
    }
    for (;; ++a, ++b) {
        char x = *a;
        char y = *b;
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
        if (x == '\0') {
            return true;
        }
    }
}

// Writes a new temporary file beside the target, copies the old mode onto it, syncs it, renames it
// over the target and then syncs the folder. The target therefore holds either its old content or
// the complete new one.
bool Save_Document(const pugi::xml_document& document, const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    // Write beside the real file, so that the rename stays within one file system even through a link.
    std::string target = path;
    struct stat info;
    // Only a symbolic link at path itself is resolved. A dangling link makes realpath fail and the
    // save returns false.
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return false;
        }
        target = resolved;
        free(resolved);
    }
    mode_t mode = 0;
    bool keepMode = false;  // a new file keeps the mode it was created with
    if (stat(target.c_str(), &info) == 0) {
        // An existing target that is not a regular file, such as a folder, is refused. A missing
        // target is created by the rename.
        if (!S_ISREG(info.st_mode)) {
            return false;
        }
        // Keeps the permission bits and the set-id and sticky bits, for example 0640.
        mode = info.st_mode & 07777;
        keepMode = true;
    }

    // Created with the usual 0666 so the process umask applies, as it would to the file itself; an existing
    // file's own mode is copied over afterwards.
    std::string temporary;
    int descriptor = -1;
    // Atomic, so saves running at once in this process still get different names.
    static std::atomic<unsigned> s_counter{0};
    // Names look like "Zelmar.xml.tmp4711-1". O_EXCL refuses a name that already exists. Only
    // EEXIST leads to another attempt, up to 100 in all; any other error ends the save.
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
        temporary = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(++s_counter);
        descriptor = open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (descriptor < 0) {
        return false;
    }
    CFileWriter writer(descriptor);
    // Write errors are only recorded by the writer and checked afterwards.
    document.save(writer, SAVE_INDENT, SAVE_FLAGS, pugi::encoding_utf8);
    bool ok = writer.Ok();
    ok = ok && (!keepMode || fchmod(descriptor, mode) == 0);
    ok = ok && fsync(descriptor) == 0;
    // Close runs even after an earlier failure, so the descriptor is never left open; its own
    // failure also fails the save.
    ok = close(descriptor) == 0 && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    // The new name must reach the disk too; a folder that cannot be synced still holds the complete file.
    const size_t slash = target.rfind('/');
    // "a.xml" gives ".", "/a.xml" gives "/", and "/x/a.xml" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const int folderDescriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (folderDescriptor >= 0) {
        fsync(folderDescriptor);
        close(folderDescriptor);
    }
    return true;
}

} // namespace BNode

// ---------------------------------------------------------------------------------------------------------------

CBNodeMem::~CBNodeMem()
{
    // Frees every chunk, including cells still held by live handles, with the aligned delete that
    // matches their allocation.
    while (m_chunks != nullptr) {
        stChunk* next = m_chunks->pNext;
        ::operator delete(static_cast<void*>(m_chunks), std::align_val_t(alignof(std::max_align_t)));
        m_chunks = next;
    }
}

// Pops a cell from the free list. When the list is empty, it first allocates a whole chunk, pushes
// the chunk onto the chunk list and threads all of its cells onto the free list. Returns null when
// that allocation fails. m_inUse counts the cells handed out.
void* CBNodeMem::Take()
{
    if (m_free == nullptr) {
        void* memory = ::operator new(CHUNK_HEADER + CELL_SIZE * CELLS_PER_CHUNK,
                                      std::align_val_t(alignof(std::max_align_t)), std::nothrow);
        if (memory == nullptr) {
            return nullptr;
        }
        stChunk* chunk = static_cast<stChunk*>(memory);
        chunk->pNext = m_chunks;
        m_chunks = chunk;
        char* cells = static_cast<char*>(memory) + CHUNK_HEADER;
        // Link so that the last cell is taken now and the others follow from last to first.
        for (size_t i = 0; i < CELLS_PER_CHUNK; ++i) {
            stCell* cell = reinterpret_cast<stCell*>(cells + CELL_SIZE * i);
            cell->pNext = m_free;
            m_free = cell;
        }
    }
    // A free cell's own memory serves as its list link.
    stCell* cell = m_free;
    m_free = cell->pNext;
    ++m_inUse;
    return cell;
}

// The cell goes back to the free list; its chunk stays allocated until the pool is destroyed.
void CBNodeMem::Give(void* memory)
{
    stCell* cell = static_cast<stCell*>(memory);
    cell->pNext = m_free;
    m_free = cell;
    --m_inUse;
}

// Pushes the handle onto the head of the live list, which Invalidate_Subtree scans.
void CBNodeMem::Link(CBNode* node)
{
    node->m_prevLive = nullptr;
    node->m_nextLive = m_live;
    if (m_live != nullptr) {
        m_live->m_prevLive = node;
    }
    m_live = node;
}

// Removes the handle in constant time through its two links and clears them.
void CBNodeMem::Unlink(CBNode* node)
{
    if (node->m_prevLive != nullptr) {
        node->m_prevLive->m_nextLive = node->m_nextLive;
    } else {
        m_live = node->m_nextLive;
    }
    if (node->m_nextLive != nullptr) {
        node->m_nextLive->m_prevLive = node->m_prevLive;
    }
    node->m_prevLive = nullptr;
    node->m_nextLive = nullptr;
}

// Marks invalid every live handle whose element is element or lies below it, found by climbing
// each handle's parents, so the cost is handles times depth. Del_Child and Del call it before
// removing the element, while parent links still reach it.
void CBNodeMem::Invalidate_Subtree(const pugi::xml_node& element)
{
    for (CBNode* node = m_live; node != nullptr; node = node->m_nextLive) {
        if (node->m_valid == 0) {
            continue;
        }
        for (pugi::xml_node walk = node->m_element; walk; walk = walk.parent()) {
            if (walk == element) {
                node->m_valid = 0;
                node->m_element = pugi::xml_node();
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------

CBNode::CBNode(CBNodeMem* mem, CLock* lock, const pugi::xml_node& element)
    : CBRoot(mem, lock), m_element(element)
{
    // Without a pool or an element the handle starts with m_valid 0.
    if (mem == nullptr || !element) {
        m_valid = 0;
    }
}

// Null when the pool or lock is missing or no cell can be had. Otherwise the handle is built in
// place in a pool cell and linked into the live list.
CBNode* CBNode::Make(CBNodeMem* mem, CLock* lock, const pugi::xml_node& element)
{
    if (mem == nullptr || lock == nullptr) {
        return nullptr;
    }
    // The lock guards the pool's free list and live list, which every handle of the document
    // shares.
    CLock guard(lock);
    void* cell = mem->Take();
    if (cell == nullptr) {
        return nullptr;
    }
    CBNode* node = new (cell) CBNode(mem, lock, element);
    mem->Link(node);
    return node;
}

int32_t CBNode::Add_Ref()
{
    return ++m_references;
}

int32_t CBNode::Release()
{
    // At zero the unlink, the destructor and the return of the cell all happen under the lock.
    // lock and mem are copied first because the destructor ends the object's lifetime.
    const int32_t count = --m_references;
    if (count == 0) {
        CLock* lock = m_lock;
        CBNodeMem* mem = m_mem;
        CLock guard(lock);
        mem->Unlink(this);
        this->~CBNode();
        mem->Give(this);
    }
    return count;
}

// The name points into the document's own storage.
int32_t CBNode::GetName(char** out)
{
    CLock guard(m_lock);
    if (!Usable() || out == nullptr) {
        return 4;
    }
    *out = Writable(m_element.name());
    return 0;
}

int32_t CBNode::SetName(const char* name)
{
    CLock guard(m_lock);
    if (!Usable() || name == nullptr) {
        return 4;
    }
    return m_element.set_name(name) ? 0 : 4;
}

int32_t CBNode::Copy(Tz::IBNode* source)
{
    CLock guard(m_lock);
    if (!Usable() || source == nullptr) {
        return 4;
    }
    // The cast works only for handles made by this file.
    const CBNode* from = static_cast<CBNode*>(source);
    if (!from->Usable()) {
        return 4;
    }
    // The copy must not make the document deeper than a load accepts, or the saved file would be refused.
    const size_t depth = Element_Depth(m_element);
    // The copy fits while this element's depth plus the source's height stays within
    // BDOC_DEPTH_MAX. At depth 3, the source may be at most BDOC_DEPTH_MAX - 3 levels tall.
    // Passing that limit lets Subtree_Height stop early on a taller source.
    if (depth >= BDOC_DEPTH_MAX || Subtree_Height(from->m_element, BDOC_DEPTH_MAX - depth) > BDOC_DEPTH_MAX - depth) {
        return 4;
    }
    return m_element.append_copy(from->m_element) ? 0 : 4;
}

int32_t CBNode::GetAttr(unsigned int index, const char*& name)
{
    name = nullptr;
    CLock guard(m_lock);
    if (!Usable()) {
        return 4;
    }
    // Index 0 is the first attribute in document order. An index past the end returns 4 with name
    // null.
    unsigned int position = 0;
    for (pugi::xml_attribute attribute = m_element.first_attribute(); attribute;
         attribute = attribute.next_attribute(), ++position) {
        if (position == index) {
            name = attribute.name();
            return 0;
        }
    }
    return 4;
}

int32_t CBNode::DelAttr(const char* name)
{
    CLock guard(m_lock);
    if (!Usable() || name == nullptr) {
        return 4;
    }
    for (pugi::xml_attribute attribute = m_element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        // Unlike the lookups, the name must match exactly, case included; an attribute with an
        // empty name is never matched.
        if (attribute.name()[0] != '\0' && strcmp(attribute.name(), name) == 0) {
            return m_element.remove_attribute(attribute) ? 0 : 4;
        }
    }
    return 4;
}

int32_t CBNode::GetAttrInt32(const char* name, int* value)
{
    CLock guard(m_lock);
    if (!Usable() || name == nullptr || value == nullptr) {
        return 4;
    }
    // A missing attribute returns 4 and leaves *value untouched.
    const pugi::xml_attribute attribute = Find_Attribute(m_element, name);
    if (!attribute) {
        return 4;
    }
    *value = Read_Int32(attribute.value());
    return 0;
}

int32_t CBNode::GetAttrText(const char* name, char** value)
{
    CLock guard(m_lock);
    if (!Usable() || name == nullptr || value == nullptr) {
        return 4;
    }
    const pugi::xml_attribute attribute = Find_Attribute(m_element, name);
    if (!attribute) {
        return 4;
    }
    *value = Writable(attribute.value());
    return 0;
}

int32_t CBNode::SetAttrInt32(const char* name, int value)
{
    // 128 bytes hold any int in decimal.
    char text[128];
    snprintf(text, sizeof(text), "%d", value);
    return SetAttrText(name, text);
}

int32_t CBNode::SetAttrText(const char* name, const char* value)
{
    CLock guard(m_lock);
    if (!Usable() || name == nullptr || value == nullptr) {
        return 4;
    }
    // An existing attribute found ignoring case keeps its spelling. A new one is appended last
    // with name as given.
    pugi::xml_attribute attribute = Find_Attribute(m_element, name);
    if (!attribute) {
        attribute = m_element.append_attribute(name);
        if (!attribute) {
            return 4;
        }
    }
    return attribute.set_value(value) ? 0 : 4;
}

int32_t CBNode::Next(const char* name, Tz::IBNode** out)
{
    CLock guard(m_lock);
    if (!Usable() || out == nullptr) {
        return 4;
    }
    *out = nullptr;
    // Looks only at following siblings. When none matches, the call still returns 0, with *out
    // null.
    const pugi::xml_node next = First_Element(m_element.next_sibling(), name);
    if (next) {
        *out = Make(m_mem, m_lock, next);
    }
    return 0;
}

int32_t CBNode::GetNext(Tz::IBNode** out)
{
    return Next(nullptr, out);
}

int32_t CBNode::GetNext(const char* name, Tz::IBNode** out)
{
    // A null name is refused here, while the unnamed GetNext passes null to mean any element.
    if (name == nullptr) {
        return 4;
    }
    return Next(name, out);
}

// Called with the lock held. Unlike Next, finding no matching child returns 4.
int32_t CBNode::Child_First(CBNodeMem* mem, CLock* lock, const pugi::xml_node& parent,
                            const char* name, Tz::IBNode** out)
{
    *out = nullptr;
    const pugi::xml_node child = First_Element(parent.first_child(), name);
    if (!child) {
        return 4;
    }
    *out = Make(mem, lock, child);
    return *out != nullptr ? 0 : 4;
}

int32_t CBNode::GetChildFirst(Tz::IBNode** out)
{
    CLock guard(m_lock);
    if (!Usable() || out == nullptr) {
        return 4;
    }
    return Child_First(m_mem, m_lock, m_element, nullptr, out);
}

int32_t CBNode::GetChildFirst(const char* name, Tz::IBNode** out)
{
    CLock guard(m_lock);
    if (!Usable() || out == nullptr || name == nullptr) {
        return 4;
    }
    return Child_First(m_mem, m_lock, m_element, name, out);
}

// Appends a new last child. It is refused under any node other than an element or the document,
// and refused when the parent is already at BDOC_DEPTH_MAX, since the child would be one level
// deeper. The document itself has depth 0.
int32_t CBNode::Add_Child(CBNodeMem* mem, CLock* lock, pugi::xml_node parent, const char* name,
                          Tz::IBNode** out)
{
    *out = nullptr;
    if (parent.type() != pugi::node_element && parent.type() != pugi::node_document) {
        return 4;
    }
    if (Element_Depth(parent) >= BDOC_DEPTH_MAX) {
        return 4;
    }
    pugi::xml_node child = parent.append_child(pugi::node_element);
    if (!child) {
        return 4;
    }
    // A name that cannot be set removes the new child again, so no unnamed element is left behind.
    if (!child.set_name(name)) {
        parent.remove_child(child);
        return 4;
    }
    *out = Make(mem, lock, child);
    return *out != nullptr ? 0 : 4;
}

int32_t CBNode::AddChildEmpty(const char* name, Tz::IBNode** out)
{
    CLock guard(m_lock);
    if (!Usable() || name == nullptr || out == nullptr) {
        return 4;
    }
    return Add_Child(m_mem, m_lock, m_element, name, out);
}

// Accepts only a handle from the same pool whose element is a direct child of parent. It and every
// handle below it become invalid, though each keeps its references until released.
int32_t CBNode::Del_Child(CBNodeMem* mem, pugi::xml_node parent, Tz::IBNode* child)
{
    CBNode* node = static_cast<CBNode*>(child);
    if (node->m_mem != mem || !node->Usable() || node->m_element.parent() != parent) {
        return 4;
    }
    const pugi::xml_node element = node->m_element;
    mem->Invalidate_Subtree(element);
    return parent.remove_child(element) ? 0 : 4;
}

int32_t CBNode::DelChild(Tz::IBNode* child)
{
    CLock guard(m_lock);
    if (!Usable() || child == nullptr) {
        return 4;
    }
    return Del_Child(m_mem, m_element, child);
}

// Removes this handle's own element; this handle and every handle at or below that element become
// invalid.
int32_t CBNode::Del()
{
    CLock guard(m_lock);
    if (!Usable()) {
        return 4;
    }
    pugi::xml_node parent = m_element.parent();
    if (!parent) {
        return 4;
    }
    const pugi::xml_node element = m_element;
    m_mem->Invalidate_Subtree(element);
    return parent.remove_child(element) ? 0 : 4;
}

// ---------------------------------------------------------------------------------------------------------------

CBDoc::CBDoc() : CBRoot(&m_ownMem, &m_ownLock)
{
}

// Any handle not yet released is reported here. The pool's destructor then frees its memory
// anyway.
CBDoc::~CBDoc()
{
    if (m_ownMem.In_Use() != 0) {
        printf("*** ERROR: %d Nodes leaked\n", static_cast<int>(m_ownMem.In_Use()));
        fflush(stdout);
    }
}

// A failed parse or a document nested too deep sets the thread's load error and m_valid 0, and
// returns false.
bool CBDoc::Finish_Parse(const pugi::xml_parse_result& result)
{
    // A document without any element (empty input, only comments) is still a document.
    if (result.status != pugi::status_ok && result.status != pugi::status_no_document_element) {
        t_loadError = std::string("not well-formed XML: ") + result.description() + " at byte " +
                      std::to_string(result.offset);
        m_valid = 0;
        return false;
    }
    // One walk checks the depth and trims the text between tags.
    const bool shallow = Walk_Below(m_document, [](pugi::xml_node node, size_t depth) {
        if (node.type() == pugi::node_pcdata) {
            Trim_Value(node);
        }
        // Top-level elements are at depth 1, as in Element_Depth. The walk stops at the first
        // element deeper than BDOC_DEPTH_MAX; text before it has already been trimmed, but the
        // document is refused.
        return node.type() != pugi::node_element || depth <= BDOC_DEPTH_MAX;
    });
    if (!shallow) {
        t_loadError = "elements nest deeper than " + std::to_string(BDOC_DEPTH_MAX) + " levels";
        m_valid = 0;
        return false;
    }
    return true;
}

// The buffer must come from pugixml's allocation function, since the document frees it with the
// matching one.
bool CBDoc::Parse_Own(void* buffer, size_t size)
{
    return Finish_Parse(m_document.load_buffer_inplace_own(buffer, size, PARSE_OPTIONS, pugi::encoding_auto));
}

// The parser copies the input, so the caller keeps its buffer.
bool CBDoc::Parse_Copy(const void* buffer, size_t size)
{
    return Finish_Parse(m_document.load_buffer(buffer, size, PARSE_OPTIONS, pugi::encoding_auto));
}

// A null path means no path. An empty string counts as a path, but Save still refuses it.
void CBDoc::Set_Path(const char* path)
{
    m_hasPath = path != nullptr;
    m_path = path != nullptr ? path : "";
}

int32_t CBDoc::Get_Initialized()
{
    return m_valid;
}

// Returns 5 when no usable path is known. Save_As takes the same lock again while it is held here,
// so CLock must allow re-entry on one thread.
int32_t CBDoc::Save()
{
    CLock guard(&m_ownLock);
    if (!m_hasPath || m_path.empty()) {
        return 5;
    }
    const std::string path = m_path;
    return Save_As(path.c_str());
}

int32_t CBDoc::Save_As(const char* path)
{
    CLock guard(&m_ownLock);
    if (m_valid == 0 || path == nullptr) {
        return 4;
    }
    // A document without a path adopts the first one it is saved to, so later Save calls write
    // there. A document that has a path keeps it, and Save_As writes a copy elsewhere.
    if (!m_hasPath || m_path.empty()) {
        Set_Path(path);
    }
    return BNode::Save_Document(m_document, path) ? 0 : 4;
}

int32_t CBDoc::GetChildFirst(Tz::IBNode** out)
{
    CLock guard(&m_ownLock);
    if (m_valid == 0 || out == nullptr) {
        return 4;
    }
    return CBNode::Child_First(&m_ownMem, &m_ownLock, m_document, nullptr, out);
}

int32_t CBDoc::GetChildFirst(const char* name, Tz::IBNode** out)
{
    CLock guard(&m_ownLock);
    if (m_valid == 0 || out == nullptr || name == nullptr) {
        return 4;
    }
    return CBNode::Child_First(&m_ownMem, &m_ownLock, m_document, name, out);
}

int32_t CBDoc::AddChildEmpty(const char* name, Tz::IBNode** out)
{
    CLock guard(&m_ownLock);
    if (m_valid == 0 || out == nullptr || name == nullptr) {
        return 4;
    }
    return CBNode::Add_Child(&m_ownMem, &m_ownLock, m_document, name, out);
}

int32_t CBDoc::DelChild(Tz::IBNode* child)
{
    CLock guard(&m_ownLock);
    if (m_valid == 0 || child == nullptr) {
        return 4;
    }
    return CBNode::Del_Child(&m_ownMem, m_document, child);
}

// No reference count: the document is deleted at once.
void CBDoc::Release()
{
    delete this;
}

// ---------------------------------------------------------------------------------------------------------------

extern "C" IBDoc* IBDoc_Create()
{
    // Null when allocation fails.
    CBDoc* document = new (std::nothrow) CBDoc();
    return document;
}

// A null path gives an empty document without a path. An empty path gives an empty document whose
// path is "", which Save refuses. Otherwise the whole file is read and parsed; on failure the
// result is null and Last_Load_Error tells why.
extern "C" IBDoc* IBDoc_Load(const char* path)
{
    t_loadError.clear();
    if (path == nullptr) {
        return IBDoc_Create();
    }
    CBDoc* document = new (std::nothrow) CBDoc();
    if (document == nullptr) {
        return nullptr;
    }
    document->Set_Path(path);
    if (path[0] == '\0') {
        return document;
    }
    bool ok = false;
    // Set in advance and cleared only once the file has been read completely, so every early exit
    // keeps this message.
    t_loadError = "the file cannot be opened or read";
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (descriptor >= 0 && fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        // At least one byte, so that an empty file is read like any other.
        const size_t bytes = static_cast<size_t>(info.st_size);
        // A zero-byte file still gets a one-byte buffer and is parsed with size 0.
        char* buffer = static_cast<char*>(pugi::get_memory_allocation_function()(bytes > 0 ? bytes : 1));
        if (buffer != nullptr) {
            size_t done = 0;
            // A read error or an early end of file, such as a file that shrank, stops the loop;
            // done then stays below bytes and the buffer is freed.
            while (done < bytes) {
                const ssize_t got = read(descriptor, buffer + done, bytes - done);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                done += static_cast<size_t>(got);
            }
            if (done == bytes) {
                t_loadError.clear();
                ok = document->Parse_Own(buffer, bytes);  // the document owns the buffer from here on
            } else {
                pugi::get_memory_deallocation_function()(buffer);
            }
        }
    }
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (!ok) {
        document->Release();
        return nullptr;
    }
    return document;
}

// A null buffer is accepted only with size 0. The path is set to "", so Save refuses until Save_As
// supplies one.
extern "C" IBDoc* IBDoc_Load_Buffer(const void* buffer, unsigned long size)
{
    t_loadError.clear();
    if (buffer == nullptr && size != 0) {
        t_loadError = "no buffer";
        return nullptr;
    }
    CBDoc* document = new (std::nothrow) CBDoc();
    if (document == nullptr) {
        return nullptr;
    }
    document->Set_Path("");
    // A null buffer of size 0 is parsed as zero bytes of "".
    if (!document->Parse_Copy(buffer != nullptr ? buffer : "", size)) {
        document->Release();
        return nullptr;
    }
    return document;
}

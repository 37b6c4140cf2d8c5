// The merge upgrade of the configuration document and the start-up preparation of the configuration file.
#include "Engine/XmlMerge.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>
#include <sys/stat.h>

#include "Engine/BNode.h"

extern const unsigned char g_pConfig_Template[];
extern const size_t g_pConfig_Template_Size;
extern const unsigned char g_pConfig_Merge[];
extern const size_t g_pConfig_Merge_Size;

namespace {

// Releases a handle when it goes out of scope.
class CNodeRef
{
public:
    explicit CNodeRef(Tz::IBNode* node = nullptr) : m_node(node) {}
    ~CNodeRef() { Reset(nullptr); }
    CNodeRef(const CNodeRef&) = delete;
    CNodeRef& operator=(const CNodeRef&) = delete;

    Tz::IBNode* Get() const { return m_node; }
    Tz::IBNode** Out()
    {
        Reset(nullptr);
        return &m_node;
    }
    void Reset(Tz::IBNode* node)
    {
        if (m_node != nullptr) {
            m_node->Release();
        }
        m_node = node;
    }
    explicit operator bool() const { return m_node != nullptr; }
    Tz::IBNode* operator->() const { return m_node; }

private:
    Tz::IBNode* m_node;
};

class CDocRef
{
public:
    explicit CDocRef(IBDoc* doc) : m_doc(doc) {}
    ~CDocRef()
    {
        if (m_doc != nullptr) {
            m_doc->Release();
        }
    }
    CDocRef(const CDocRef&) = delete;
    CDocRef& operator=(const CDocRef&) = delete;

    IBDoc* Get() const { return m_doc; }
    explicit operator bool() const { return m_doc != nullptr && m_doc->Get_Initialized() != 0; }
    IBDoc* operator->() const { return m_doc; }

private:
    IBDoc* m_doc;
};

const char* Attr_Text(Tz::IBNode* node, const char* name)
{
    char* value = nullptr;
    return node->GetAttrText(name, &value) == 0 ? value : nullptr;
}

// Strict decimal: optional blanks and sign, then digits and nothing else.
bool Read_Number(const char* text, long long& value)
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0;
}

// Versions compare as numbers ("018" is "18"); texts that are not numbers compare without regard to case.
bool Same_Version(const char* a, const char* b)
{
    long long x = 0;
    long long y = 0;
    if (Read_Number(a, x) && Read_Number(b, y)) {
        return x == y;
    }
    return BNode::Same_Name(a, b);
}

bool Values_Match(const char* a, const char* b)
{
    return BNode::Same_Name(a, b);
}

bool Matches(Tz::IBNode* candidate, Tz::IBNode* path)
{
    char* candidateName = nullptr;
    char* pathName = nullptr;
    if (candidate->GetName(&candidateName) != 0 || path->GetName(&pathName) != 0 ||
        !BNode::Same_Name(candidateName, pathName)) {
        return false;
    }
    const char* attribute = nullptr;
    for (unsigned int i = 0; path->GetAttr(i, attribute) == 0; ++i) {
        const char* wanted = Attr_Text(path, attribute);
        const char* present = Attr_Text(candidate, attribute);
        if (wanted == nullptr || present == nullptr || !Values_Match(wanted, present)) {
            return false;
        }
    }
    return true;
}

// Runs a block on a copy of the configuration's top level, so that a block that cannot finish is never
// applied halfway to the real document.
bool Block_Succeeds_On_Copy(Tz::IBNode* root, Tz::IBNode* first)
{
    CDocRef scratch(IBDoc_Create());
    if (!scratch) {
        return false;
    }
    CNodeRef holder;
    if (scratch->AddChildEmpty("Scratch", holder.Out()) != 0) {
        return false;
    }
    // The root and the top-level elements after it: a path may match any of them.
    root->Add_Ref();
    CNodeRef walk(root);
    while (walk) {
        if (holder->Copy(walk.Get()) != 0) {
            return false;
        }
        Tz::IBNode* next = nullptr;
        walk->GetNext(&next);
        walk.Reset(next);
    }
    CNodeRef copy;
    if (holder->GetChildFirst(copy.Out()) != 0) {
        return false;
    }
    return MergeElements(copy.Get(), first) != 0;
}

std::string Backup_Name(const std::string& path)
{
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
    const std::string base = path + "." + stamp;
    std::string name = base + ".bak";
    struct stat info;
    for (int i = 1; lstat(name.c_str(), &info) == 0 && i < 1000; ++i) {
        name = base + "-" + std::to_string(i) + ".bak";
    }
    return name;
}

bool Write_Template(const char* path)
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    CDocRef doc(IBDoc_Load_Buffer(data, size));
    return doc && doc->Save_As(path) == 0;
}

} // namespace

Tz::IBNode* GetPath(Tz::IBNode* element, Tz::IBNode* path)
{
    if (element == nullptr || path == nullptr) {
        return nullptr;
    }
    // One level of the search per entry, instead of one call per level: a path may be as deep as a document.
    // Each entry holds its candidate and the first child of its path element (the path of the level below).
    struct stLevel
    {
        CNodeRef candidate;
        Tz::IBNode* path;  // lent by the entry above, or the caller's
        CNodeRef pathChild;
    };
    std::vector<std::unique_ptr<stLevel>> levels;
    element->Add_Ref();
    levels.push_back(std::make_unique<stLevel>());
    levels.back()->candidate.Reset(element);
    levels.back()->path = path;
    while (!levels.empty()) {
        stLevel& level = *levels.back();
        if (!level.candidate) {
            // No candidate of this level holds the rest of the path: try the next one a level up.
            levels.pop_back();
            if (!levels.empty()) {
                Tz::IBNode* next = nullptr;
                levels.back()->candidate->GetNext(&next);
                levels.back()->candidate.Reset(next);
            }
            continue;
        }
        if (Matches(level.candidate.Get(), level.path)) {
            if (level.path->GetChildFirst(level.pathChild.Out()) != 0) {
                level.candidate->Add_Ref();
                return level.candidate.Get();
            }
            // A candidate without children cannot hold the rest of the path, but a later one may.
            CNodeRef child;
            if (level.candidate->GetChildFirst(child.Out()) == 0) {
                auto below = std::make_unique<stLevel>();
                below->candidate.Reset(child.Get());
                child.Get()->Add_Ref();
                below->path = level.pathChild.Get();
                levels.push_back(std::move(below));
                continue;
            }
        }
        Tz::IBNode* next = nullptr;
        level.candidate->GetNext(&next);
        level.candidate.Reset(next);
    }
    return nullptr;
}

int MergeElements(Tz::IBNode* root, Tz::IBNode* first)
{
    if (root == nullptr || first == nullptr) {
        return 0;
    }
    bool success = true;
    first->Add_Ref();
    CNodeRef edit(first);
    while (edit && success) {
        CNodeRef path;
        CNodeRef pathFirst;
        if (edit->GetChildFirst("Path", path.Out()) == 0 && path->GetChildFirst(pathFirst.Out()) == 0) {
            CNodeRef target(GetPath(root, pathFirst.Get()));
            if (!target) {
                success = false;
            } else {
                CNodeRef action;
                path->GetNext(action.Out());
                char* name = nullptr;
                if (action && action->GetName(&name) == 0) {
                    if (BNode::Same_Name(name, "Add")) {
                        CNodeRef child;
                        action->GetChildFirst(child.Out());
                        while (child && success) {
                            success = target->Copy(child.Get()) == 0;
                            Tz::IBNode* next = nullptr;
                            child->GetNext(&next);
                            child.Reset(next);
                        }
                    } else if (BNode::Same_Name(name, "Delete")) {
                        success = target->Del() == 0;
                    }
                }
            }
        }
        Tz::IBNode* next = nullptr;
        edit->GetNext("Element", &next);
        edit.Reset(next);
    }
    return success ? 1 : 0;
}

int Merge(IBDoc* config, IBDoc* merge)
{
    if (config == nullptr || merge == nullptr) {
        return 0;
    }
    CNodeRef root;
    if (config->GetChildFirst("Root", root.Out()) != 0) {
        return 0;
    }
    const char* stored = Attr_Text(root.Get(), "Version");
    std::string version = stored != nullptr ? stored : "0";
    bool versionKnown = true;
    bool changed = false;

    CNodeRef block;
    merge->GetChildFirst("Merge", block.Out());
    while (block) {
        const char* target = Attr_Text(block.Get(), "target");
        CNodeRef first;
        if (versionKnown && target != nullptr && Same_Version(target, version.c_str()) &&
            block->GetChildFirst("Element", first.Out()) == 0 && Block_Succeeds_On_Copy(root.Get(), first.Get())) {
            MergeElements(root.Get(), first.Get());
            changed = true;
            const char* current = Attr_Text(block.Get(), "current");
            if (current != nullptr) {
                version = current;
                root->SetAttrText("Version", version.c_str());
            } else {
                // The version it leads to is unknown: no later block can be said to follow it.
                versionKnown = false;
            }
        }
        Tz::IBNode* next = nullptr;
        block->GetNext("Merge", &next);
        block.Reset(next);
    }
    return changed ? 1 : 0;
}

int Validate(IBDoc* document, int minimum)
{
    if (document == nullptr) {
        return 0;
    }
    CNodeRef root;
    if (document->GetChildFirst("Root", root.Out()) != 0) {
        return 0;
    }
    int version = 0;
    if (root->GetAttrInt32("Version", &version) != 0) {
        return 0;
    }
    return version >= minimum ? 1 : 0;
}

const unsigned char* Config_Template(size_t& size)
{
    size = g_pConfig_Template_Size;
    return g_pConfig_Template;
}

const unsigned char* Config_Merge(size_t& size)
{
    size = g_pConfig_Merge_Size;
    return g_pConfig_Merge;
}

bool Prepare_Configuration(const char* path, std::string& backup)
{
    backup.clear();
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    struct stat info;
    if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) {
        CDocRef doc(IBDoc_Load(path));
        if (doc && Validate(doc.Get(), CONFIG_OLDEST_MERGEABLE)) {
            size_t size = 0;
            const unsigned char* data = Config_Merge(size);
            CDocRef merge(IBDoc_Load_Buffer(data, size));
            // A failed save leaves the old file whole, and it still loads: it stays usable.
            if (merge && Merge(doc.Get(), merge.Get())) {
                doc->Save();
            }
            // A file whose upgrade could not be finished would stay below the oldest usable version for good.
            if (Validate(doc.Get(), CONFIG_OLDEST_USABLE)) {
                return true;
            }
        }
        // Never deleted: the user's file is kept beside the new one.
        const std::string name = Backup_Name(path);
        if (rename(path, name.c_str()) != 0) {
            return false;
        }
        backup = name;
    }
    return Write_Template(path);
}

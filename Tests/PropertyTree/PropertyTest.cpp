// The property node: hashing, path lookup and creation, setters with the applyer's veto, ranges, ownership.
#include "Property.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Holds one reference and drops it at the end of a test.
struct CRef
{
    // Takes over a reference that the caller already holds. It adds none.
    explicit CRef(CProperty* node = nullptr)
        : p(node)
    {
    }
    ~CRef()
    {
        if (p)
        {
            p->Release();
        }
    }
    // Copying is disabled, so one reference is never released twice.
    CRef(const CRef&) = delete;
    CRef& operator=(const CRef&) = delete;
    CProperty* operator->() const { return p; }
    CProperty* p;
};

// A parentless Create makes a root group whose only reference belongs to the caller.
CProperty* MakeRoot()
{
    CProperty* root = nullptr;
    EXPECT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Root", root));
    return root;
}

// The node comes back with two references: one held by its parent and one for the caller.
CProperty* Make(CProperty* parent, CProperty::eType type, const char* path)
{
    CProperty* node = nullptr;
    EXPECT_TRUE(CProperty::Create(parent, type, path, node)) << path;
    return node;
}

// Stores the old value passed to Apply, read according to the node type, and accepts or vetoes
// every change as set at construction.
class CRecordingApplyer : public CProperty::IApplyer
{
public:
    explicit CRecordingApplyer(bool accept)
        : m_bAccept(accept)
    {
    }

    CProperty::tBool Apply(CProperty* property, const void* oldValue) override
    {
        calls++;
        switch (property->Get_Type())
        {
        case CProperty::eText:
            // An old text may be null, as after clearing. It is recorded as "(null)" so that it
            // differs from an empty string.
            oldText = oldValue ? static_cast<const char*>(oldValue) : "(null)";
            break;
        case CProperty::eInt:
            oldInt = *static_cast<const long long*>(oldValue);
            break;
        case CProperty::eEnum:
            oldIndex = *static_cast<const int32_t*>(oldValue);
            break;
        default:
            break;
        }
        // Returning 0 vetoes the change: the setter then restores the old value and returns false.
        return m_bAccept ? 1 : 0;
    }

    int         calls = 0;
    std::string oldText;
    long long   oldInt   = 0;
    int32_t     oldIndex = 0;

private:
    bool m_bAccept;
};

// Modular inverse of an odd 32-bit number, by Newton's iteration.
uint32_t Inverse(uint32_t a)
{
    uint32_t x = a;
    // For odd a, x = a is already correct in the low 3 bits, since an odd square is 1 mod 8. Each
    // step doubles the correct bits (3, 6, 12, 24, 48), so five steps cover all 32.
    for (int i = 0; i < 5; i++)
    {
        x *= 2 - a * x;
    }
    return x;
}
} // namespace

TEST(PropertyNode, NameHashMatchesTheValuesEveryBinaryUses)
{
    struct Case
    {
        std::string text;
        uint32_t    hash;
    };
    // Fixed expected results: any change to Hash fails here. The 0xFF byte also pins how bytes
    // above 0x7F are mixed in.
    const Case cases[] = {
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"Core", 0xBC8238E0u},
        {"core", 0x1C8238E0u},
        {"User Interface", 0x2846F589u},
        {std::string("\x61\x62\xFF\x63", 4), 0x65F44B52u},
    };
    for (const auto& c : cases)
    {
        // Hash takes an explicit length, so the embedded byte values are hashed exactly as stored.
        EXPECT_EQ(CProperty::Hash(c.text.data(), c.text.size()), c.hash) << c.text;
    }
}

TEST(PropertyNode, PathLookupFindsByExactNameAndIgnoresExtraSlashes)
{
    CRef root(MakeRoot());
    CRef core(Make(root.p, CProperty::eGroup, "Core"));
    CRef onTop(Make(root.p, CProperty::eInt, "Core/User Interface/On top"));
    CRef text(Make(root.p, CProperty::eText, "x"));
    CProperty* ui = nullptr;
    ASSERT_TRUE(core->Get_SubItem("User Interface", ui));
    CRef uiRef(ui);

    struct Case
    {
        const char* path;
        CProperty*  expected;
    };
    // Segments match case-sensitively, and trailing or doubled slashes are skipped. A leading
    // slash fails, and the empty path returns the node itself.
    const Case cases[] = {
        {"Core", core.p},
        {"core", nullptr},
        {"CORE", nullptr},
        {"Core/", core.p},
        {"Core//", core.p},
        {"/Core", nullptr},
        {"", root.p},
        {"Core/User Interface/On top", onTop.p},
        {"Core//User Interface//On top/", onTop.p},
        {"Core/user interface/On top", nullptr},
        {"Cor", nullptr},
        {"Core2", nullptr},
        {"x/y", nullptr},
        {"Core/User Interface/On top/deeper", nullptr},
    };
    for (const auto& c : cases)
    {
        CProperty* found = nullptr;
        const bool ok    = root->Get_SubItem(c.path, found) != 0;
        EXPECT_EQ(ok, c.expected != nullptr) << c.path;
        EXPECT_EQ(found, c.expected) << c.path;
        if (found)
        {
            // The tree still holds its own reference, so the count after releasing the lookup's
            // reference stays at least 1.
            EXPECT_GE(found->Release(), 1) << c.path;
        }
    }

    CProperty* untouched = text.p;
    // The empty path on a non-group fails, even though on the root it returns the root. On failure
    // the out pointer keeps its old value.
    EXPECT_FALSE(text->Get_SubItem("", untouched));
    EXPECT_EQ(untouched, text.p);
    EXPECT_FALSE(root->Get_SubItem(nullptr, untouched));
    EXPECT_EQ(untouched, text.p);
}

TEST(PropertyNode, ASegmentMatchesOnlyOverTheChildsFullName)
{
    // Find a name whose four-byte extension hashes to the same value as the name itself.
    const uint32_t prime = 16777619u;
    const uint32_t inv   = Inverse(prime);
    std::string    shortName;
    std::string    longName;
    // Candidates run "A000" to "J999" as i grows. For example i = 12345 formats "2345", then the
    // first character becomes 'B', giving "B345".
    for (int i = 0; i < 100000 && longName.empty(); i++)
    {
        char candidate[5];
        snprintf(candidate, sizeof(candidate), "%04d", i % 10000);
        candidate[0] = static_cast<char>('A' + i / 10000);
        const uint32_t h    = CProperty::Hash(candidate, 4);
        // The construction assumes that four appended bytes, read high byte first as one word w,
        // take hash h to (h ^ w) * prime. The product is h again exactly when w = (h * inv) ^ h.
        const uint32_t word = (h * inv) ^ h;
        char           tail[4];
        bool           usable = true;
        for (int b = 0; b < 4; b++)
        {
            tail[b] = static_cast<char>(word >> (24 - 8 * b));
            const auto u = static_cast<unsigned char>(tail[b]);
            // The tail must be printable and free of '/', so the long name stays one segment that
            // Create accepts.
            usable       = usable && u >= 0x20 && u < 0x7F && u != '/';
        }
        if (usable)
        {
            shortName = candidate;
            longName  = shortName + std::string(tail, 4);
        }
    }
    ASSERT_FALSE(longName.empty());
    // Confirms the assumed hash step: both names really share one hash.
    ASSERT_EQ(CProperty::Hash(shortName.data(), 4), CProperty::Hash(longName.data(), 8));

    CRef       root(MakeRoot());
    CRef       longNode(Make(root.p, CProperty::eText, longName.c_str()));
    CProperty* found = nullptr;
    // With only the long child present, a lookup of the short name must fail, though the hashes
    // are equal.
    EXPECT_FALSE(root->Get_SubItem(shortName.c_str(), found));
    EXPECT_EQ(found, nullptr);
    // Creating the short name does not clash with the long child, and the lookup then returns
    // exactly it.
    CRef shortNode(Make(root.p, CProperty::eText, shortName.c_str()));
    ASSERT_TRUE(root->Get_SubItem(shortName.c_str(), found));
    EXPECT_EQ(found, shortNode.p);
    found->Release();
}

TEST(PropertyNode, CreationByPathFollowsTheCreationRules)
{
    struct Case
    {
        const char*      path;
        CProperty::eType type;
        bool             created;
        const char*      lookup; // where the new node must be found
    };
    // "a/B/c" and "core" fail because new names clash with siblings regardless of case. "/Core/x"
    // creates despite the leading slash, which lookup refuses. "t/y" fails under a text node. "n/"
    // and "bad\x01/" have no leaf name.
    const Case cases[] = {
        {"a/b/c", CProperty::eText, true, "a/b/c"},
        {"a/b/c", CProperty::eText, false, nullptr},
        {"a/B/c", CProperty::eText, false, nullptr},
        {"Core", CProperty::eGroup, true, "Core"},
        {"core", CProperty::eGroup, false, nullptr},
        {"/Core/x", CProperty::eInt, true, "Core/x"},
        {"Core//y//z", CProperty::eEnum, true, "Core/y/z"},
        {"t", CProperty::eText, true, "t"},
        {"t/y", CProperty::eText, false, nullptr},
        {"n/", CProperty::eText, false, nullptr},
        {"bad\x01/", CProperty::eText, false, nullptr},
    };
    CRef root(MakeRoot());
    for (const auto& c : cases)
    {
        // Preset to a non-null address, so a failing Create must visibly write nullptr.
        CProperty* node = reinterpret_cast<CProperty*>(&root);
        const bool ok   = CProperty::Create(root.p, c.type, c.path, node) != 0;
        EXPECT_EQ(ok, c.created) << c.path;
        if (!ok)
        {
            EXPECT_EQ(node, nullptr) << c.path;
            continue;
        }
        CRef       owned(node);
        CProperty* found = nullptr;
        ASSERT_TRUE(root->Get_SubItem(c.lookup, found)) << c.path;
        EXPECT_EQ(found, node) << c.path;
        found->Release();
        EXPECT_EQ(node->Get_Type(), c.type) << c.path;
        // Two references: the parent's and the one Create handed back.
        EXPECT_EQ(node->Get_Ref_Count(), 2) << c.path;
    }
    // The intermediate groups hold only their parent's reference; "n/" left its group behind.
    const char* groups[] = {"a", "a/b", "Core/y", "n", "bad\x01"};
    for (const char* path : groups)
    {
        CProperty* group = nullptr;
        ASSERT_TRUE(root->Get_SubItem(path, group)) << path;
        EXPECT_EQ(group->Get_Type(), CProperty::eGroup);
        // A release result of 1 means no reference beyond the parent's was left on the
        // intermediate group.
        EXPECT_EQ(group->Release(), 1) << path;
    }
}

TEST(PropertyNode, CreationWithoutParentMakesOnlyRootGroups)
{
    CProperty* node = nullptr;
    EXPECT_FALSE(CProperty::Create(nullptr, CProperty::eText, "Value", node));
    EXPECT_EQ(node, nullptr);
    // Without a parent only groups are made. The name is the last segment of the path, and the
    // first segment is not looked up anywhere.
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "ignored/Root", node));
    EXPECT_STREQ(node->Get_Name(), "Root");
    EXPECT_EQ(node->Get_Ref_Count(), 1);
    CProperty* parent = node;
    EXPECT_EQ(node->Get_Parent(), nullptr);
    EXPECT_EQ(parent->Release(), 0);
    // A null path fails and writes no node.
    EXPECT_FALSE(CProperty::Create(nullptr, CProperty::eGroup, nullptr, node));
}

TEST(PropertyNode, ConstructionRefusesSlashesClashesAndNonGroupParents)
{
    CRef root(MakeRoot());
    CRef text(Make(root.p, CProperty::eText, "Name"));
    struct Case
    {
        CProperty*       parent;
        CProperty::eType type;
        const char*      name;
        uint32_t         error;
    };
    // The constructor reports error 1 for a name with a slash, a null name, a case-insensitive
    // clash with "Name", a non-group parent, or no parent at all. Error 0 means it linked itself
    // under the parent.
    const Case cases[] = {
        {root.p, CProperty::eInt, "a/b", 1},
        {root.p, CProperty::eInt, nullptr, 1},
        {root.p, CProperty::eInt, "NAME", 1},
        {text.p, CProperty::eInt, "x", 1},
        {nullptr, CProperty::eInt, "x", 1},
        {root.p, CProperty::eInt, "Fresh", 0},
    };
    for (const auto& c : cases)
    {
        // Preset to 7 so that both outcomes must write the error.
        uint32_t error = 7;
        auto*    node  = new CProperty(c.parent, c.type, c.name, error);
        EXPECT_EQ(error, c.error) << (c.name ? c.name : "(null)");
        if (error)
        {
            delete node;
        }
        else
        {
            // Release returns 1 because the parent keeps its reference after the test's reference
            // is dropped.
            EXPECT_EQ(node->Release(), 1);
        }
    }
    // Only "Name" and "Fresh" are linked. No refused construction left a child behind.
    EXPECT_EQ(root->Get_SubItems_Count(), 2u);
}

TEST(PropertyNode, ApplyerVetoRestoresEveryValueType)
{
    CRef root(MakeRoot());
    CRef text(Make(root.p, CProperty::eText, "Text"));
    CRef number(Make(root.p, CProperty::eInt, "Int"));
    CRef choice(Make(root.p, CProperty::eEnum, "Enum"));
    ASSERT_TRUE(text->Set_Value("old"));
    ASSERT_TRUE(number->Set_Value(41LL));
    ASSERT_TRUE(choice->Add_Item("one", 1));
    ASSERT_TRUE(choice->Add_Item("two", 2));
    ASSERT_TRUE(choice->Set_Current_Index(0));

    CRecordingApplyer veto(false);
    // Installed recursively on the root, so the text, int and enum nodes all go through the veto.
    ASSERT_TRUE(root->Set_Applyer(&veto, 1));

    EXPECT_FALSE(text->Set_Value("new"));
    EXPECT_EQ(veto.oldText, "old");
    const char* value = nullptr;
    ASSERT_TRUE(text->Get_Value(value));
    EXPECT_STREQ(value, "old");
    EXPECT_FALSE(text->Set_Value(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(text->Get_Value(value));
    EXPECT_STREQ(value, "old");

    EXPECT_FALSE(number->Set_Value(99LL));
    EXPECT_EQ(veto.oldInt, 41);
    long long n = 0;
    ASSERT_TRUE(number->Get_Value(n));
    EXPECT_EQ(n, 41);

    EXPECT_FALSE(choice->Set_Current_Index(1));
    EXPECT_EQ(veto.oldIndex, 0);
    int32_t index = 9;
    ASSERT_TRUE(choice->Get_Current_Index(index));
    EXPECT_EQ(index, 0);
    // Four calls: "new", the null text, 99 and index 1. Each was vetoed and restored.
    EXPECT_EQ(veto.calls, 4);

    // Accepted changes reach the applyer with the old value and stay.
    CRecordingApplyer accept(true);
    ASSERT_TRUE(root->Set_Applyer(&accept, 1));
    // Once accepted, a null text is stored as is, and Get_Value yields a null pointer.
    EXPECT_TRUE(text->Set_Value(static_cast<const char*>(nullptr)));
    EXPECT_EQ(accept.oldText, "old");
    ASSERT_TRUE(text->Get_Value(value));
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(text->Set_Value("again"));
    EXPECT_EQ(accept.oldText, "(null)");
}

TEST(PropertyNode, EnumIndexRules)
{
    CRef root(MakeRoot());
    CRef choice(Make(root.p, CProperty::eEnum, "Enum"));
    int32_t index = 0;
    ASSERT_TRUE(choice->Get_Current_Index(index));
    // An enum without items reports -1, and no index can be selected yet.
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(choice->Set_Current_Index(0));
    ASSERT_TRUE(choice->Add_Item("a", 10));
    ASSERT_TRUE(choice->Add_Item("b", -20));
    EXPECT_FALSE(choice->Add_Item(nullptr, 1));
    EXPECT_EQ(choice->Get_Items_Count(), 2u);

    struct Case
    {
        int32_t set;
        bool    ok;
        int32_t after;
    };
    // Traced in order: 1 is taken; 2 is past the last item and fails, keeping 1; -5 is stored as
    // -1; 0 is taken; 100 fails, keeping 0.
    const Case cases[] = {{1, true, 1}, {2, false, 1}, {-5, true, -1}, {0, true, 0}, {100, false, 0}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(choice->Set_Current_Index(c.set) != 0, c.ok) << c.set;
        ASSERT_TRUE(choice->Get_Current_Index(index));
        EXPECT_EQ(index, c.after) << c.set;
    }
    const char* text  = nullptr;
    long long   value = 0;
    ASSERT_TRUE(choice->Get_Item(1, text, value));
    EXPECT_STREQ(text, "b");
    EXPECT_EQ(value, -20);
    // Index 2 is one past the two items, so the lookup fails.
    EXPECT_FALSE(choice->Get_Item(2, text, value));
}

TEST(PropertyNode, SetRangeClampsOnlyForAProperRange)
{
    struct Case
    {
        long long value;
        long long min;
        long long max;
        bool      stored;
        long long after;
        long long afterMin;
        long long afterMax;
    };
    // Only min < max is stored, and the value is clamped into it: 42 becomes 10, -3 becomes 0, 7
    // becomes -1. Equal or reversed bounds are refused, leave the value alone, and Get_Range
    // reports 0, 0.
    const Case cases[] = {
        {42, 0, 10, true, 10, 0, 10},  {-3, 0, 10, true, 0, 0, 10},  {5, 0, 10, true, 5, 0, 10},
        {42, 5, 5, false, 42, 0, 0},   {42, 10, 0, false, 42, 0, 0}, {7, -5, -1, true, -1, -5, -1},
    };
    for (const auto& c : cases)
    {
        CRef root(MakeRoot());
        CRef number(Make(root.p, CProperty::eInt, "Int"));
        CRecordingApplyer applyer(true);
        ASSERT_TRUE(number->Set_Value(c.value));
        // Installed after the first Set_Value, so a zero call count shows that clamping in
        // Set_Range bypasses the applyer.
        number->Set_Applyer(&applyer, 0);
        EXPECT_EQ(number->Set_Range(c.min, c.max) != 0, c.stored);
        long long value = 0;
        // Preset to 1, so Get_Range must write both bounds.
        long long min   = 1;
        long long max   = 1;
        ASSERT_TRUE(number->Get_Value(value));
        ASSERT_TRUE(number->Get_Range(min, max));
        EXPECT_EQ(value, c.after);
        EXPECT_EQ(min, c.afterMin);
        EXPECT_EQ(max, c.afterMax);
        EXPECT_EQ(applyer.calls, 0);
    }
}

TEST(PropertyNode, ValueOperationsRefuseOtherTypes)
{
    CRef        root(MakeRoot());
    CRef        text(Make(root.p, CProperty::eText, "Text"));
    long long   n     = 3;
    int32_t     index = 3;
    const char* value = "unchanged";
    // Each value call on the wrong type returns false and leaves its out parameter untouched.
    EXPECT_FALSE(text->Set_Value(1LL));
    EXPECT_FALSE(text->Get_Value(n));
    EXPECT_FALSE(text->Set_Range(0, 1));
    EXPECT_FALSE(text->Set_Current_Index(0));
    EXPECT_FALSE(text->Get_Current_Index(index));
    EXPECT_FALSE(text->Add_Item("a", 1));
    // Groups refuse values as well.
    EXPECT_FALSE(root->Set_Value("x"));
    EXPECT_FALSE(root->Get_Value(value));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(index, 3);
    EXPECT_STREQ(value, "unchanged");
    EXPECT_EQ(text->Get_SubItems_Count(), 0u);
}

TEST(PropertyNode, ReleasingAGroupReleasesChildrenAndOrphansTheSurvivors)
{
    CProperty* root = MakeRoot();
    CRef       kept(Make(root, CProperty::eText, "a/kept"));
    CProperty* dropped = Make(root, CProperty::eInt, "a/dropped");
    // Drops the caller's reference, so only the group "a" keeps this node.
    dropped->Release();
    CProperty* parent = kept->Get_Parent();
    ASSERT_NE(parent, nullptr);
    EXPECT_STREQ(parent->Get_Name(), "a");
    // Get_Parent adds a reference, which must be released.
    parent->Release();

    // Destroying the root also releases the children. "kept" survives on the test's reference
    // alone, with no parent, and can still be set.
    EXPECT_EQ(root->Release(), 0);
    EXPECT_EQ(kept->Get_Ref_Count(), 1);
    EXPECT_EQ(kept->Get_Parent(), nullptr);
    EXPECT_TRUE(kept->Set_Value("still usable"));
}

TEST(PropertyNode, DelSubItemUnlinksOnlyItsOwnChildren)
{
    CRef root(MakeRoot());
    CRef first(Make(root.p, CProperty::eText, "first"));
    CRef second(Make(root.p, CProperty::eText, "second"));
    CRef stranger(Make(root.p, CProperty::eGroup, "g/stranger"));
    // A grandchild and null are not direct children and are ignored. The three remaining children
    // are "first", "second" and "g".
    root->Del_SubItem(stranger.p);
    root->Del_SubItem(nullptr);
    EXPECT_EQ(root->Get_SubItems_Count(), 3u);
    root->Del_SubItem(first.p);
    EXPECT_EQ(root->Get_SubItems_Count(), 2u);
    // After unlinking, only the test's reference remains and the parent link is gone.
    EXPECT_EQ(first->Get_Ref_Count(), 1);
    EXPECT_EQ(first->Get_Parent(), nullptr);
    CProperty* child = nullptr;
    // The later children shift down: "second" is now at index 0, and index 2 is past the two left.
    ASSERT_TRUE(root->Get_SubItem_By_Index(0, child));
    EXPECT_EQ(child, second.p);
    child->Release();
    EXPECT_FALSE(root->Get_SubItem_By_Index(2, child));
}

TEST(PropertyNode, RecursiveApplyerReachesEveryDescendant)
{
    CRef root(MakeRoot());
    CRef leafs[] = {CRef(Make(root.p, CProperty::eText, "g/h/text")), CRef(Make(root.p, CProperty::eInt, "g/int")),
                    CRef(Make(root.p, CProperty::eEnum, "g/h/enum"))};
    CRecordingApplyer applyer(true);
    CProperty*        group = nullptr;
    ASSERT_TRUE(root->Get_SubItem("g", group));
    CRef groupRef(group);

    // Non-recursive on the group, so its leaf "g/int" reaches no applyer.
    group->Set_Applyer(&applyer, 0);
    EXPECT_TRUE(leafs[1]->Set_Value(5LL));
    EXPECT_EQ(applyer.calls, 0);

    group->Set_Applyer(&applyer, 1);
    EXPECT_TRUE(leafs[0]->Set_Value("x"));
    EXPECT_TRUE(leafs[1]->Set_Value(6LL));
    EXPECT_TRUE(leafs[2]->Add_Item("i", 0));
    EXPECT_TRUE(leafs[2]->Set_Current_Index(0));
    // Three calls: the text, the int and the index. Add_Item did not go through the applyer.
    EXPECT_EQ(applyer.calls, 3);
}

TEST(PropertyNode, UserDataIsReleasedWhenReplacedAndWithTheNode)
{
    struct CData : CProperty::IData
    {
        explicit CData(int& released)
            : count(released)
        {
        }
        // Counts the release, then frees itself: the node hands over ownership with Set_Data.
        void Release() override
        {
            count++;
            delete this;
        }
        int& count;
    };
    int        released = 0;
    CProperty* root     = MakeRoot();
    root->Set_Data(new CData(released));
    root->Set_Data(new CData(released));
    // The second Set_Data released the first object.
    EXPECT_EQ(released, 1);
    root->Set_Desc("about");
    std::string desc;
    EXPECT_TRUE(root->Get_Desc_Copy(desc));
    EXPECT_EQ(desc, "about");
    root->Set_Flags(CProperty::ePath | CProperty::eDir);
    root->Add_Flags(CProperty::eUserModified);
    EXPECT_EQ(root->Get_Flags(), uint32_t(CProperty::ePath | CProperty::eDir | CProperty::eUserModified));
    // Set_Flags replaces all flags, while Add_Flags ORs into them.
    root->Set_Flags(CProperty::eColor);
    EXPECT_EQ(root->Get_Flags(), uint32_t(CProperty::eColor));
    root->Release();
    // Releasing the last reference also released the data still held.
    EXPECT_EQ(released, 2);
}

// The red-black tree: balance and order invariants under random and sorted insertion (checked against std::map),
// duplicate keys, the node pool, release on clear, allocation failure, and derived trees with their own release.
#include "Shared/RBTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace
{
// Counts destructions in a static counter, so tests can tell whether the tree deleted an element.
struct sRecord
{
    explicit sRecord(uint32_t k)
        : key(k)
    {
    }
    ~sRecord() { destroyed++; }
    uint32_t key;
    static inline long destroyed = 0;
};

// Keyed by a u32 in ascending order, default release (delete); fields readable by the tests.
class CRecordTree : public CRBTree<sRecord*, uint32_t>
{
public:
    explicit CRecordTree(uint32_t nodesPerSegment = 128)
        : CRBTree<sRecord*, uint32_t>(nodesPerSegment)
    {
    }
    // Ascending order: a key sorts to the left of an element when it is smaller.
    int Is_Key_Less(uint32_t key, sRecord* element) override { return key < element->key; }
    int Is_Qual(uint32_t key, sRecord* element) override { return key == element->key; }
    // Fails allocation on demand so a test can reach the pool's out-of-memory path; otherwise the
    // base allocator is used.
    void* MemAlloc(uint64_t bytes) override
    {
        return failAlloc ? nullptr : CRBTree<sRecord*, uint32_t>::MemAlloc(bytes);
    }

    // Counts pool segments by walking the segment list; a tree that never pushed has none.
    uint32_t Segment_Count() const
    {
        uint32_t n = 0;
        for (auto* s = m_pSegments; s; s = s->next)
        {
            n++;
        }
        return n;
    }
    // Sets the base flag that decides whether Clear releases elements.
    void Set_Release_On_Clear(uint32_t on) { m_uReleaseOnClear = on; }
    bool failAlloc = false;
};

// A derived tree whose release leaves elements alone (they belong to someone else) and only counts: it must
// clear in its own destructor, or the base would delete elements it never owned.
class CBorrowingTree : public CRBTree<sRecord*, uint32_t>
{
public:
    explicit CBorrowingTree(long* releases)
        : CRBTree<sRecord*, uint32_t>(16)
        , m_pReleases(releases)
    {
    }
    ~CBorrowingTree() override { Clear(); }
    // Descending order: the direction is the derived tree's choice.
    int Is_Key_Less(uint32_t key, sRecord* element) override { return key > element->key; }
    int Is_Qual(uint32_t key, sRecord* element) override { return key == element->key; }
    // Counts each non-null element and returns 1 without deleting it, so the records stay with
    // their owner.
    int Data_Release(sRecord* element) override
    {
        if (element)
        {
            (*m_pReleases)++;
        }
        return 1;
    }

private:
    long* m_pReleases;
};

// Checks the red-black and ordering invariants; answers the black height and collects the keys in order.
template <class Tree>
class CInvariants
{
public:
    using sNode = typename Tree::sNode;

    // Keeps only a reference, so the tree must outlive the checker.
    explicit CInvariants(const Tree& tree)
        : m_rTree(tree)
    {
    }

    // Checks the NIL sentinel (black, linked to itself, no parent or element) and a black root
    // without parent, then every node, and returns the keys in order; ascending picks the order to
    // expect.
    std::vector<uint32_t> Check(bool ascending = true)
    {
        keys.clear();
        const sNode* root = m_rTree.Get_Root();
        const sNode* nil = m_rTree.Get_Nil();
        EXPECT_EQ(nil->colour, 0);
        EXPECT_EQ(nil->left, nil);
        EXPECT_EQ(nil->right, nil);
        EXPECT_EQ(nil->parent, nullptr);
        EXPECT_EQ(nil->element, nullptr);
        if (root != nil)
        {
            EXPECT_EQ(root->colour, 0) << "root must be black";
            EXPECT_EQ(root->parent, nullptr);
            Black_Height(root);
        }
        for (size_t i = 1; i < keys.size(); i++)
        {
            EXPECT_TRUE(ascending ? keys[i - 1] < keys[i] : keys[i - 1] > keys[i]) << "order broken at " << i;
        }
        return keys;
    }

    std::vector<uint32_t> keys;

private:
    // Recursive: NIL counts as one black level, a red node (colour 1) needs black children, both
    // child links must point back, and the two sides' black heights must match, with a black node
    // adding one. Keys are collected between the two calls, giving in-order order.
    int Black_Height(const sNode* node)
    {
        const sNode* nil = m_rTree.Get_Nil();
        if (node == nil)
        {
            return 1;
        }
        if (node->colour == 1)
        {
            EXPECT_EQ(node->left->colour, 0) << "red node " << node->element->key << " has a red child";
            EXPECT_EQ(node->right->colour, 0) << "red node " << node->element->key << " has a red child";
        }
        if (node->left != nil)
        {
            EXPECT_EQ(node->left->parent, node);
        }
        if (node->right != nil)
        {
            EXPECT_EQ(node->right->parent, node);
        }
        int left = Black_Height(node->left);
        keys.push_back(node->element->key);
        int right = Black_Height(node->right);
        EXPECT_EQ(left, right) << "black heights differ below " << node->element->key;
        return left + (node->colour == 0 ? 1 : 0);
    }

    const Tree& m_rTree;
};
} // namespace

TEST(RBTree, EmptyTreeFindsNothingAndFirstPushMakesABlackRoot)
{
    CRecordTree tree;
    // An empty tree's root is the NIL sentinel; clearing it does nothing and allocates no segment.
    EXPECT_EQ(tree.Get_Root(), tree.Get_Nil());
    EXPECT_EQ(tree.Find(5), nullptr);
    tree.Clear();
    EXPECT_EQ(tree.Get_Root(), tree.Get_Nil());
    EXPECT_EQ(tree.Segment_Count(), 0u);

    auto* r = new sRecord(5);
    EXPECT_EQ(tree.Push(r, 5), r);
    ASSERT_NE(tree.Get_Root(), tree.Get_Nil());
    // The first node becomes a black root without a parent.
    EXPECT_EQ(tree.Get_Root()->colour, 0);
    EXPECT_EQ(tree.Get_Root()->parent, nullptr);
    EXPECT_EQ(tree.Find(5), r);
    EXPECT_EQ(tree.Find(4), nullptr);
}

TEST(RBTree, PushingAPresentKeyAnswersTheStoredElementAndTakesNoNode)
{
    // Four nodes a segment, so the four keys fill exactly one segment.
    CRecordTree tree(4);
    std::vector<uint32_t> keys = {10, 5, 15, 3};
    for (uint32_t k : keys)
    {
        tree.Push(new sRecord(k), k);
    }
    uint32_t segments = tree.Segment_Count();
    sRecord duplicate(5);
    // Pushing a key already present answers the stored record, not the new one, and leaves the
    // tree unchanged.
    EXPECT_EQ(tree.Push(&duplicate, 5)->key, 5u);
    EXPECT_NE(tree.Push(&duplicate, 5), &duplicate);
    EXPECT_EQ(tree.Segment_Count(), segments); // the segment of 4 is full: a taken node would need another
    EXPECT_EQ(CInvariants<CRecordTree>(tree).Check(), (std::vector<uint32_t>{3, 5, 10, 15}));
}

TEST(RBTree, SortedRunsStayBalanced)
{
    struct Case
    {
        const char* what;
        bool descending;
    };
    // Sorted insertion is the worst case for an unbalanced tree; both directions must keep the
    // red-black shape.
    for (const Case& c : {Case{"ascending", false}, Case{"descending", true}})
    {
        CRecordTree tree;
        for (uint32_t i = 1; i <= 1000; i++)
        {
            uint32_t k = c.descending ? 1001 - i : i;
            ASSERT_NE(tree.Push(new sRecord(k), k), nullptr) << c.what;
        }
        CInvariants<CRecordTree> check(tree);
        auto keys = check.Check();
        EXPECT_EQ(keys.size(), 1000u) << c.what;
        // Height bound of a red-black tree: at most 2 log2(n + 1), about 20 for 1000 elements.
        int height = 0;
        // Depth is measured along the search path of every 37th key (1, 38, ..., 988), counting
        // the node where the key is found; finding it sets n to NIL to end the walk.
        for (uint32_t k = 1; k <= 1000; k += 37)
        {
            int depth = 0;
            for (const CRecordTree::sNode* n = tree.Get_Root(); n != tree.Get_Nil(); depth++)
            {
                n = k < n->element->key ? n->left : (k == n->element->key ? tree.Get_Nil() : n->right);
            }
            height = std::max(height, depth);
        }
        EXPECT_LE(height, 20) << c.what;
    }
}

TEST(RBTree, PoolGrowsBySegmentsAndClearingReusesNodes)
{
    // 128 nodes a segment, so 129 keys need a second segment.
    CRecordTree tree(128);
    for (uint32_t k = 0; k < 129; k++)
    {
        tree.Push(new sRecord(k), k);
    }
    EXPECT_EQ(tree.Segment_Count(), 2u);
    tree.Clear();
    for (uint32_t k = 0; k < 129; k++)
    {
        tree.Push(new sRecord(k), k);
    }
    // Clear returns the nodes to the pool, so pushing the same 129 keys again needs no third
    // segment.
    EXPECT_EQ(tree.Segment_Count(), 2u);
    CInvariants<CRecordTree>(tree).Check();
}

TEST(RBTree, ClearReleasesEachElementOnceOnlyWhenAsked)
{
    struct Case
    {
        uint32_t releaseOnClear;
        long expectedDestroyed;
    };
    // With release on clear, Clear destroys each of the 300 records; without it none is destroyed,
    // and the unique_ptrs free them afterwards.
    for (const Case& c : {Case{1, 300}, Case{0, 0}})
    {
        std::vector<std::unique_ptr<sRecord>> owned;
        long before = sRecord::destroyed;
        {
            CRecordTree tree(16);
            tree.Set_Release_On_Clear(c.releaseOnClear);
            for (uint32_t k = 0; k < 300; k++)
            {
                // 1009 is prime, 7919 is not a multiple of it, and every k is below 1009, so the
                // 300 keys are distinct and each push stores a new record.
                auto* r = new sRecord(k * 7919u % 1009u);
                if (!c.releaseOnClear)
                {
                    owned.emplace_back(r);
                }
                tree.Push(r, r->key);
            }
            tree.Clear();
            EXPECT_EQ(tree.Get_Root(), tree.Get_Nil());
            EXPECT_EQ(sRecord::destroyed - before, c.expectedDestroyed);
            CInvariants<CRecordTree>(tree).Check(); // NIL untouched
            EXPECT_EQ(tree.Find(7), nullptr);
        }
        // The destructor of the already cleared tree destroys nothing more.
        EXPECT_EQ(sRecord::destroyed - before, c.expectedDestroyed);
        // Frees the records the tree did not release.
        owned.clear();
    }
}

TEST(RBTree, ClearingASubtreeDetachesItFromItsParent)
{
    CRecordTree tree;
    for (uint32_t k = 1; k <= 7; k++)
    {
        tree.Push(new sRecord(k), k);
    }
    // Keys 1 to 7 pushed in order give a root whose left subtree holds exactly the smaller keys.
    auto* root = tree.Get_Root();
    uint32_t rootKey = root->element->key;
    // Clearing a subtree must also reset the parent's link to NIL.
    tree.Clear(root->left);
    EXPECT_EQ(root->left, tree.Get_Nil());
    for (uint32_t k = 1; k <= 7; k++)
    {
        EXPECT_EQ(tree.Find(k) != nullptr, k >= rootKey) << k;
    }
}

TEST(RBTree, AllocationFailureLeavesTheTreeAsItWas)
{
    // Two nodes a segment: 20 and 10 fill it, so pushing 30 needs a new segment.
    CRecordTree tree(2);
    for (uint32_t k : {20u, 10u})
    {
        tree.Push(new sRecord(k), k);
    }
    auto before = CInvariants<CRecordTree>(tree).Check();
    auto* root = tree.Get_Root();
    tree.failAlloc = true;
    sRecord extra(30);
    // The failed push answers nullptr, and the test expects the root, the shape and the key set
    // unchanged.
    EXPECT_EQ(tree.Push(&extra, 30), nullptr);
    EXPECT_EQ(tree.Pool_Segment_Create(), 0);
    EXPECT_EQ(tree.Get_Root(), root);
    EXPECT_EQ(CInvariants<CRecordTree>(tree).Check(), before);
    EXPECT_EQ(tree.Find(30), nullptr);
    tree.failAlloc = false;
}

TEST(RBTree, DerivedTreeClearsWithItsOwnReleaseInItsDestructor)
{
    long releases = 0;
    std::vector<sRecord> records; // not heap elements of their own: a delete on any of them would be caught
    // Reserving first means emplacing never moves the records, so the pointers pushed into the
    // tree stay valid.
    records.reserve(100);
    for (uint32_t k = 0; k < 100; k++)
    {
        records.emplace_back(k);
    }
    long destroyedBefore = sRecord::destroyed;
    {
        auto tree = std::make_unique<CBorrowingTree>(&releases);
        for (auto& r : records)
        {
            ASSERT_EQ(tree->Push(&r, r.key), &r);
        }
        EXPECT_EQ(tree->Find(42), &records[42]);
        // The derived tree sorts in descending order, so the check expects that order.
        EXPECT_EQ(CInvariants<CBorrowingTree>(*tree).Check(false).size(), 100u);
    }
    // The destructor's Clear released all 100 through the derived release, and no record was
    // destroyed.
    EXPECT_EQ(releases, 100);
    EXPECT_EQ(sRecord::destroyed, destroyedBefore);
}

TEST(RBTree, MatchesStdMapOverRandomPushesAndClears)
{
    for (unsigned seed = 1; seed <= 5; seed++)
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Segment size and key space grow with the seed, so pool growth and the share of duplicate
        // keys differ from run to run.
        CRecordTree tree(seed * 5);
        std::map<uint32_t, sRecord*> mirror;
        const uint32_t keySpace = 200u * seed;
        for (int step = 0; step < 4000; step++)
        {
            // About 60% pushes, 39.7% finds and 0.3% clears.
            uint32_t op = rng() % 1000;
            uint32_t key = rng() % keySpace;
            if (op < 600)
            {
                auto* r = new sRecord(key);
                sRecord* answer = tree.Push(r, key);
                auto it = mirror.find(key);
                if (it == mirror.end())
                {
                    ASSERT_EQ(answer, r);
                    mirror[key] = r;
                }
                else
                {
                    ASSERT_EQ(answer, it->second);
                    // The tree kept its own record for this key, so the new one is freed here.
                    delete r;
                }
            }
            else if (op < 997)
            {
                auto it = mirror.find(key);
                ASSERT_EQ(tree.Find(key), it == mirror.end() ? nullptr : it->second);
            }
            else
            {
                tree.Clear();
                mirror.clear();
            }
            // Every 200 steps the invariants are checked and the in-order keys are compared with
            // the map's, which std::map keeps ascending.
            if (step % 200 == 0)
            {
                auto keys = CInvariants<CRecordTree>(tree).Check();
                ASSERT_EQ(keys.size(), mirror.size());
                ASSERT_TRUE(std::equal(keys.begin(), keys.end(), mirror.begin(),
                                       [](uint32_t k, const auto& entry) { return k == entry.first; }));
            }
        }
        auto keys = CInvariants<CRecordTree>(tree).Check();
        ASSERT_EQ(keys.size(), mirror.size());
    }
}

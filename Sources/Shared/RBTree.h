// Red-black tree keyed by a derived class's comparisons, with nodes taken from pooled segments. Elements leave
// only when the tree or a subtree is cleared; there is no single removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

template <typename TElement, typename TKey>
class CRBTree
{
public:
    static constexpr uint8_t BLACK = 0;
    static constexpr uint8_t RED = 1;

    // Keys are never stored: a node holds only the element pointer from Push, and every comparison
    // goes through Is_Key_Less and Is_Qual against that element.
    struct sNode
    {
        sNode*   left;
        sNode*   right; // also the free-node chain link
        sNode*   parent;
        TElement element;
        uint8_t  colour;
    };

    // Segments are chained through next and freed only by the destructor; count is the node count
    // fixed when the segment was made.
    struct sSegment
    {
        sNode*    nodes;
        uint32_t  count;
        sSegment* next;
    };

    // A zero segment size becomes 1, so Pool_Segment_Create never builds an empty array, which it
    // would then index at count - 1.
    explicit CRBTree(uint32_t nodesPerSegment)
        : m_uNodesPerSegment(nodesPerSegment ? nodesPerSegment : 1)
    {
        // The sentinel stands for every leaf: it is black, so a missing uncle in Insert_Fixup
        // reads as BLACK without a null test. Its element is set to nullptr, so TElement must take
        // that value, as Data_Release's delete also requires.
        m_sNil.left = &m_sNil;
        m_sNil.right = &m_sNil;
        m_sNil.parent = nullptr;
        m_sNil.element = nullptr;
        m_sNil.colour = BLACK;
        m_pNil = &m_sNil;
        m_pRoot = m_pNil;
    }

    // Clears with this class's own Data_Release (a derived release no longer exists here): a derived tree with
    // its own release clears in its own destructor.
    virtual ~CRBTree()
    {
        Clear();
        while (m_pSegments)
        {
            sSegment* next = m_pSegments->next;
            MemFree(m_pSegments->nodes);
            MemFree(m_pSegments);
            m_pSegments = next;
        }
        m_pFreeNodes = nullptr;
    }

    // A copy would share the segments and keep m_pNil pointing at the other tree's sentinel.
    CRBTree(const CRBTree&) = delete;
    CRBTree& operator=(const CRBTree&) = delete;

    // Clear calls this for each element while m_uReleaseOnClear is nonzero; a null element
    // releases nothing and gives 0.
    virtual int Data_Release(TElement element)
    {
        if (!element)
        {
            return 0;
        }
        delete element;
        return 1;
    }

    // Failure gives null instead of throwing, which Pool_Segment_Create reports as 0 and Push as a
    // null answer.
    virtual void* MemAlloc(uint64_t bytes)
    {
        return new (std::nothrow) uint8_t[bytes];
    }

    virtual void MemFree(void* block)
    {
        delete[] static_cast<uint8_t*>(block);
    }

    // Pops the head of the free chain, adding a segment first when the chain is empty; null only
    // when that segment cannot be allocated.
    virtual sNode* Node_Allocate()
    {
        if (!m_pFreeNodes && !Pool_Segment_Create())
        {
            return nullptr;
        }
        sNode* node = m_pFreeNodes;
        m_pFreeNodes = node->right;
        return node;
    }

    // The node goes back to the head of the free chain through right, so the last node freed is
    // the next handed out; its memory stays in its segment.
    virtual void Node_Free(sNode* node)
    {
        node->left = nullptr;
        node->parent = nullptr;
        node->element = nullptr;
        node->colour = 0;
        node->right = m_pFreeNodes;
        m_pFreeNodes = node;
    }

    // A strict order of keys against elements, and its equality.
    virtual int Is_Key_Less(TKey key, TElement element) = 0;
    virtual int Is_Qual(TKey key, TElement element) = 0;

    // The element stored under an equal key, else the new element once inserted, else null (no node).
    TElement Push(TElement element, TKey key)
    {
        sNode* parent = nullptr;
        sNode* node = m_pRoot;
        while (node != m_pNil)
        {
            if (Is_Qual(key, node->element))
            {
                return node->element;
            }
            parent = node;
            node = Is_Key_Less(key, node->element) ? node->left : node->right;
        }

        node = Node_Allocate();
        if (!node)
        {
            return nullptr;
        }
        node->element = element;
        // The root's parent is null, not the sentinel; the rotations and Clear test for null to
        // find the root.
        node->parent = parent;
        node->left = m_pNil;
        node->right = m_pNil;
        node->colour = RED;
        // The side is chosen by the same comparison that ended the descent, so the new node lands
        // exactly where the search stopped.
        if (!parent)
        {
            m_pRoot = node;
        }
        else if (Is_Key_Less(key, parent->element))
        {
            parent->left = node;
        }
        else
        {
            parent->right = node;
        }

        // A red node under a red parent breaks the colour rules, so balance is restored before
        // returning.
        Insert_Fixup(node);
        return element;
    }

    // Releases the subtree rooted at `node` (never NIL) in post-order; the root field is left to the caller.
    template <typename Visit>
    void Visit_All(const sNode* node, Visit& visit) const
    {
        // Loops down right spines and recurses only into left children, so recursion depth follows
        // left depth alone; visit is taken by reference, so one callable gathers its state across
        // the walk.
        for (; node != m_pNil; node = node->right)
        {
            Visit_All(node->left, visit);
            visit(node->element);
        }
    }

    // Children go before their parent, and each node sets its parent's link to NIL, so the rest of
    // the tree never points at a freed node.
    void Clear(sNode* node)
    {
        if (node->left != m_pNil)
        {
            Clear(node->left);
        }
        if (node->right != m_pNil)
        {
            Clear(node->right);
        }
        // A derived tree that sets m_uReleaseOnClear to 0 keeps its elements alive through a
        // clear.
        if (m_uReleaseOnClear)
        {
            Data_Release(node->element);
        }
        if (node->parent)
        {
            if (node->parent->right == node)
            {
                node->parent->right = m_pNil;
            }
            else
            {
                node->parent->left = m_pNil;
            }
        }
        Node_Free(node);
    }

    // The whole tree.
    void Clear()
    {
        if (m_pRoot != m_pNil)
        {
            Clear(m_pRoot);
        }
        m_pRoot = m_pNil;
    }

    // Every element, in key order.
    template <typename Visit>
    void Visit_All(Visit&& visit) const
    {
        Visit_All(m_pRoot, visit);
    }

    // Null comes back both for a missing key and for a stored null element.
    TElement Find(TKey key)
    {
        sNode* node = m_pRoot;
        while (node != m_pNil)
        {
            if (Is_Qual(key, node->element))
            {
                return node->element;
            }
            node = Is_Key_Less(key, node->element) ? node->left : node->right;
        }
        return nullptr;
    }

    // With 4 nodes per segment, nodes 0→1→2→3 are chained through right, node 3 then links to the
    // old free head, and node 0 becomes the head, so the new nodes are used first and older free
    // nodes stay reachable.
    int Pool_Segment_Create()
    {
        auto* segment = static_cast<sSegment*>(MemAlloc(sizeof(sSegment)));
        if (!segment)
        {
            return 0;
        }
        // Zeroed memory gives each node null links and colour 0 until Push fills it.
        memset(static_cast<void*>(segment), 0, sizeof(sSegment));
        segment->count = m_uNodesPerSegment;
        segment->nodes = static_cast<sNode*>(MemAlloc(uint64_t(segment->count) * sizeof(sNode)));
        if (!segment->nodes)
        {
            MemFree(segment);
            return 0;
        }
        memset(static_cast<void*>(segment->nodes), 0, size_t(segment->count) * sizeof(sNode));
        for (uint32_t i = 0; i + 1 < segment->count; i++)
        {
            segment->nodes[i].right = &segment->nodes[i + 1];
        }
        segment->next = m_pSegments;
        m_pSegments = segment;
        segment->nodes[segment->count - 1].right = m_pFreeNodes;
        m_pFreeNodes = &segment->nodes[0];
        return 1;
    }

    sNode* Get_Root() const { return m_pRoot; }
    const sNode* Get_Nil() const { return m_pNil; }

protected:
    // x must have a non-NIL right child y: y takes x's place under x's parent (or as root), x
    // becomes y's left child, and y's old left subtree moves to x's right, so key order is
    // unchanged.
    void Rotate_Left(sNode* x)
    {
        sNode* y = x->right;
        x->right = y->left;
        if (y->left != m_pNil)
        {
            y->left->parent = x;
        }
        y->parent = x->parent;
        if (!x->parent)
        {
            m_pRoot = y;
        }
        else if (x == x->parent->left)
        {
            x->parent->left = y;
        }
        else
        {
            x->parent->right = y;
        }
        y->left = x;
        x->parent = y;
    }

    // Mirror of Rotate_Left: x needs a non-NIL left child, which rises to x's place.
    void Rotate_Right(sNode* x)
    {
        sNode* y = x->left;
        x->left = y->right;
        if (y->right != m_pNil)
        {
            y->right->parent = x;
        }
        y->parent = x->parent;
        if (!x->parent)
        {
            m_pRoot = y;
        }
        else if (x == x->parent->right)
        {
            x->parent->right = y;
        }
        else
        {
            x->parent->left = y;
        }
        y->right = x;
        x->parent = y;
    }

    // A red uncle is handled by recolouring and moving two levels up; otherwise one or two
    // rotations blacken the parent's position and the loop ends.
    void Insert_Fixup(sNode* node)
    {
        // A red parent is never the root, so the grandparent exists.
        while (node != m_pRoot && node->parent->colour == RED)
        {
            sNode* parent = node->parent;
            sNode* grand = parent->parent;
            if (parent == grand->left)
            {
                sNode* uncle = grand->right;
                if (uncle->colour == RED)
                {
                    parent->colour = BLACK;
                    uncle->colour = BLACK;
                    grand->colour = RED;
                    node = grand;
                    continue;
                }
                // An inner grandchild is first rotated to the outer side, so the single rotation
                // at the grandparent below applies.
                if (node == parent->right)
                {
                    node = parent;
                    Rotate_Left(node);
                }
                node->parent->colour = BLACK;
                grand->colour = RED;
                Rotate_Right(grand);
            }
            else
            {
                sNode* uncle = grand->left;
                if (uncle->colour == RED)
                {
                    parent->colour = BLACK;
                    uncle->colour = BLACK;
                    grand->colour = RED;
                    node = grand;
                    continue;
                }
                if (node == parent->left)
                {
                    node = parent;
                    Rotate_Right(node);
                }
                node->parent->colour = BLACK;
                grand->colour = RED;
                Rotate_Left(grand);
            }
        }
        // The recolour case can leave the root red; it is made black again here.
        m_pRoot->colour = BLACK;
    }

    sSegment* m_pSegments = nullptr;
    sNode*    m_pFreeNodes = nullptr;
    uint32_t  m_uNodesPerSegment;
    uint32_t  m_uReleaseOnClear = 1;
    sNode     m_sNil;
    // Equals m_pNil while the tree is empty.
    sNode*    m_pRoot;
    sNode*    m_pNil;
};

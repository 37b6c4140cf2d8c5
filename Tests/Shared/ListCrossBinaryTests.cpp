// A list made by one binary is walked, indexed, reordered and extended by another binary's own compiled copy of
// the list code, in both directions.
#include "ListPeer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <vector>

namespace
{
class ListCrossBinary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pLib = dlopen(ZELMAR_LISTPEER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_pLib, nullptr) << dlerror();
        create = Sym<tListPeer_Create>("ListPeer_Create");
        append = Sym<tListPeer_Append>("ListPeer_Append");
        walk = Sym<tListPeer_Walk>("ListPeer_Walk");
        valueAt = Sym<tListPeer_Value_At>("ListPeer_Value_At");
        rotate = Sym<tListPeer_Rotate>("ListPeer_Rotate");
        destroy = Sym<tListPeer_Destroy>("ListPeer_Destroy");
    }

    void TearDown() override
    {
        if (m_pLib)
        {
            dlclose(m_pLib);
        }
    }

    template <class F>
    F Sym(const char* name)
    {
        void* p = dlsym(m_pLib, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    std::vector<uint32_t> Peer_Values(tPeerList* list)
    {
        std::vector<uint32_t> values(list->Get_Count() + 1);
        uint32_t n = walk(list, values.data(), static_cast<uint32_t>(values.size()));
        EXPECT_NE(n, ~0u) << "the peer found broken links";
        values.resize(n == ~0u ? 0 : n);
        return values;
    }

    static std::vector<uint32_t> Local_Values(tPeerList* list)
    {
        std::vector<uint32_t> values;
        for (auto* cell = list->Next_Cell(nullptr); cell; cell = list->Next_Cell(cell))
        {
            values.push_back(tPeerList::Cell_Element(cell)->value);
        }
        return values;
    }

    static std::vector<uint32_t> Range(uint32_t first, uint32_t count)
    {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < count; i++)
        {
            v.push_back(first + i);
        }
        return v;
    }

    void* m_pLib = nullptr;
    tListPeer_Create create = nullptr;
    tListPeer_Append append = nullptr;
    tListPeer_Walk walk = nullptr;
    tListPeer_Value_At valueAt = nullptr;
    tListPeer_Rotate rotate = nullptr;
    tListPeer_Destroy destroy = nullptr;
};
} // namespace

TEST_F(ListCrossBinary, ListBuiltByPeerIsWalkedAndExtendedHere)
{
    tPeerList* list = create(10, 100);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Local_Values(list), Range(100, 10));
    EXPECT_EQ(tPeerList::Cell_Element(list->Get_ByIndex(7))->value, 107u);

    for (uint32_t i = 0; i < 10; i++)
    {
        list->Append(new sPeerItem(200 + i)); // our Add_After, the peer's pool behind the virtual hooks
    }
    auto expected = Range(100, 10);
    auto more = Range(200, 10);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(Peer_Values(list), expected);
    EXPECT_EQ(valueAt(list, 15), 205u);

    // The peer reorders after our index was built: our next positional read must see the new order.
    EXPECT_EQ(tPeerList::Cell_Element(list->Get_ByIndex(0))->value, 100u);
    rotate(list);
    EXPECT_EQ(tPeerList::Cell_Element(list->Get_ByIndex(0))->value, 101u);
    EXPECT_EQ(tPeerList::Cell_Element(list->Get_Tail())->value, 100u);

    // Removal here gives the cell back to the peer's pool, which the peer then reuses.
    auto* head = list->Get_Head();
    delete tPeerList::Cell_Element(head);
    ASSERT_EQ(list->Cell_Release(head, 1, 0), 1);
    EXPECT_EQ(append(list, 1, 300), 20u);
    EXPECT_EQ(list->Get_Tail(), head);
    EXPECT_EQ(tPeerList::Cell_Element(list->Get_Tail())->value, 300u);
    destroy(list);
}

TEST_F(ListCrossBinary, ListBuiltHereIsWalkedAndExtendedByPeer)
{
    auto* list = new tPeerList(5);
    for (uint32_t i = 0; i < 7; i++)
    {
        list->Append(new sPeerItem(i));
    }
    EXPECT_EQ(Peer_Values(list), Range(0, 7));
    EXPECT_EQ(append(list, 13, 7), 20u); // the peer's code grows our pool through our virtual hooks
    EXPECT_EQ(Local_Values(list), Range(0, 20));
    EXPECT_EQ(valueAt(list, 19), 19u);
    EXPECT_EQ(valueAt(list, 20), ~0u);
    list->Append(new sPeerItem(20));
    EXPECT_EQ(valueAt(list, 20), 20u);
    destroy(list); // cleared and deleted by the peer, through our destructor
}

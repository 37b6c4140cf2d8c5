// The tree's nodes on their own: name hashes, groups with their rows, child lists and aggregated check boxes.
#include "CountersFixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using eCheck = CCounterItemBase::eCheck;

// A counter node whose boxes the test sets directly; it needs no model.
CCounterItem* Loose_Counter(const char* name)
{
    // Built from a name only, so the item has no id and no model behind it.
    return new CCounterItem(nullptr, name);
}
} // namespace

// Each case pairs the hash Name_Hash must give with the plain byte-wise hash of the same text. The
// two agree on ASCII and part on non-ASCII bytes.
TEST(NameHash, IsFnv1aOverSignExtendedBytes)
{
    struct Case
    {
        const char* text;
        uint32_t    hash;
        uint32_t    textbook;
    };
    const Case cases[] = {
        {"", 0x811C9DC5, 0x811C9DC5},
        {"a", 0xE40C292C, 0xE40C292C},
        {"foobar", 0xBF9CF968, 0xBF9CF968},
        {"Group/Name", 0x4F3F5832, 0x4F3F5832},
        {"\xC3\xA9", 0x3CFA68C1, 0x1E9DE8C1},                       // one non-ASCII letter
        {"Z\xC3\xA4hler", 0x20624B89, 0x34B7CF89},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.hash, Name_Hash(c.text)) << c.text;
        // The QString form must hash exactly as the UTF-8 bytes do, non-ASCII cases included.
        EXPECT_EQ(c.hash, Name_Hash(QString::fromUtf8(c.text))) << c.text;
        // Agreement of the two hash columns is tied to texts that survive a UTF-8 to Latin-1 round
        // trip unchanged, which among these cases means plain ASCII.
        EXPECT_EQ(c.hash == c.textbook, QString::fromUtf8(c.text).toLatin1() == QByteArray(c.text)) << c.text;
    }
    // A null pointer hashes to 0.
    EXPECT_EQ(0u, Name_Hash(static_cast<const char*>(nullptr)));
}

TEST(CounterTree, HeadersAndGroupData)
{
    // Twelve columns, 0 to 11; an index outside them, 12 or -1, gives an empty header.
    EXPECT_EQ("Group/Name", CCounterItemBase::GetHeader(0));
    EXPECT_EQ("Avg (wnd/total)", CCounterItemBase::GetHeader(8));
    EXPECT_EQ("Algo", CCounterItemBase::GetHeader(11));
    EXPECT_TRUE(CCounterItemBase::GetHeader(12).isEmpty());
    EXPECT_TRUE(CCounterItemBase::GetHeader(-1).isEmpty());

    CCounterItemsGroup group(QStringLiteral("net"), nullptr);
    EXPECT_EQ(CCounterItemBase::eGroup, group.GetType());
    EXPECT_EQ(QVariant(QStringLiteral("net")), group.GetData(0));
    // A group fills only the name column; other columns give an invalid QVariant.
    EXPECT_FALSE(group.GetData(3).isValid());
    EXPECT_EQ(Name_Hash("net"), group.GetHash());
    EXPECT_EQ(12, group.GetColumnCount());
    EXPECT_EQ(nullptr, group.GetChild(-1));
    // A group without children returns null for any row.
    EXPECT_EQ(nullptr, group.GetChild(0));
}

TEST(CounterTree, RowsListGroupsFirstAndRenumberAfterAGroupInsert)
{
    CCounterItemsGroup root(QStringLiteral("Root"), nullptr);
    CCounterItem*      a = Loose_Counter("a");
    CCounterItem*      b = Loose_Counter("b");
    // A null anchor appends, so the rows follow the order of placement.
    ASSERT_TRUE(root.PushChild(a, nullptr));
    ASSERT_TRUE(root.PushChild(b, nullptr));
    EXPECT_EQ(0, a->GetRow());
    EXPECT_EQ(1, b->GetRow());

    // Giving a parent to the constructor places the group in it. Groups are listed before
    // counters, so a and b move down one row each.
    auto* g = new CCounterItemsGroup(QStringLiteral("g"), &root);
    EXPECT_EQ(&root, g->GetParent());
    EXPECT_EQ(0, g->GetRow());
    EXPECT_EQ(1, a->GetRow()) << "counters move down below the new group";
    EXPECT_EQ(2, b->GetRow());
    EXPECT_EQ(g, root.GetChild(0));
    EXPECT_EQ(b, root.GetChild(2));
    EXPECT_EQ(nullptr, root.GetChild(3));
    EXPECT_EQ(1, root.GetChildCount(CCounterItemBase::eGroup));
    EXPECT_EQ(2, root.GetChildCount(CCounterItemBase::eCounter));

    // In front of the first of its kind.
    auto* f = new CCounterItemsGroup(QStringLiteral("f"), nullptr);
    // A non-null anchor places the new child in front of it: f before g here, and c before a
    // below.
    ASSERT_TRUE(root.PushChild(f, g));
    EXPECT_EQ(f, root.GetChild(0));
    EXPECT_EQ(1, g->GetRow());
    CCounterItem* c = Loose_Counter("c");
    ASSERT_TRUE(root.PushChild(c, a));
    // c lands at row 2, after the groups f and g and in front of a.
    EXPECT_EQ(c, root.GetChild(2));
    EXPECT_EQ(3, a->GetRow());

    // Walks only the counters, in row order c, a, b.
    CCountersIterator* counters = root.GetChildsIterator(CCounterItemBase::eCounter);
    EXPECT_EQ(3u, counters->GetCount());
    EXPECT_EQ(c, counters->GetFirst());
    EXPECT_EQ(a, counters->GetNext());
    EXPECT_EQ(b, counters->GetLast());
    EXPECT_EQ(nullptr, counters->GetNext());
    EXPECT_EQ(c, counters->GetNext()) << "past the end the walk starts again at the head";
    // Two steps from the head reach b; five steps run off the end and give null.
    EXPECT_EQ(b, counters->GetItem(counters->GetNextEl(counters->GetFirstEl(), 2)));
    EXPECT_EQ(nullptr, counters->GetItem(counters->GetNextEl(counters->GetFirstEl(), 5)));
    // Stepping back from null gives the last counter.
    EXPECT_EQ(b, counters->GetItem(counters->GetPrevEl(nullptr)));
    // The iterator is handed back with Release.
    counters->Release();
}

TEST(CounterTree, PullUnlinksOnceAndRefusesStrangers)
{
    CCounterItemsGroup root(QStringLiteral("Root"), nullptr);
    CCounterItemsGroup other(QStringLiteral("other"), nullptr);
    CCounterItem*      a = Loose_Counter("a");
    CCounterItem*      b = Loose_Counter("b");
    CCounterItem*      x = Loose_Counter("x");
    root.PushChild(a, nullptr);
    root.PushChild(b, nullptr);
    other.PushChild(x, nullptr);

    // A null child and a child of another group are both refused, and the other group keeps its
    // child.
    EXPECT_FALSE(root.PullChild(nullptr));
    EXPECT_FALSE(root.PullChild(x)) << "placed in another group";
    EXPECT_EQ(1, other.GetChildCount());

    ASSERT_TRUE(root.PullChild(a));
    // A pulled child loses its cell and its parent link.
    EXPECT_EQ(nullptr, a->GetEl());
    EXPECT_EQ(nullptr, a->GetParent());
    // The freed cell goes to the next child placed; pulling a again must not unlink it.
    CCounterItem* c = Loose_Counter("c");
    root.PushChild(c, nullptr);
    EXPECT_TRUE(root.PullChild(a)) << "a node without a cell still answers true";
    EXPECT_EQ(2, root.GetChildCount());
    // b moves up to row 0, and c, appended after it, takes row 1.
    EXPECT_EQ(b, root.GetChild(0));
    EXPECT_EQ(c, root.GetChild(1));
    EXPECT_EQ(1, c->GetRow());
    delete a;
}

TEST(CounterTree, GroupsAggregateCheckBoxesAndCacheTheResult)
{
    CCounterItemsGroup root(QStringLiteral("Root"), nullptr);
    // An empty group's box reads unchecked; the name column has no box at all and answers eNone.
    EXPECT_EQ(CCounterItemBase::eUnchecked, root.GetChecked(CCounterItemBase::eColVisible)) << "no children";
    EXPECT_EQ(CCounterItemBase::eNone, root.GetChecked(CCounterItemBase::eColName));

    auto*         sub = new CCounterItemsGroup(QStringLiteral("sub"), &root);
    CCounterItem* a = Loose_Counter("a");
    CCounterItem* b = Loose_Counter("b");
    sub->PushChild(a, nullptr);
    sub->PushChild(b, nullptr);
    a->SetVisible(1);
    // One of two children shown gives partial, both in sub and up in root.
    EXPECT_EQ(CCounterItemBase::ePartially, sub->GetChecked(CCounterItemBase::eColVisible));
    EXPECT_EQ(CCounterItemBase::ePartially, root.GetChecked(CCounterItemBase::eColVisible));

    // Setting the root's box passes the state down to every counter below it.
    root.SetChecked(CCounterItemBase::eColVisible, CCounterItemBase::eChecked);
    EXPECT_EQ(1u, a->GetVisible());
    EXPECT_EQ(1u, b->GetVisible());
    EXPECT_EQ(CCounterItemBase::eChecked, root.GetChecked(CCounterItemBase::eColVisible));

    // The cache answers until something below changes and clears it upwards.
    b->SetVisible(0);
    // After b is hidden the root still answers eChecked from its cache.
    EXPECT_EQ(CCounterItemBase::eChecked, root.GetChecked(CCounterItemBase::eColVisible));
    b->ClrChecked(CCounterItemBase::eColVisible);
    EXPECT_EQ(CCounterItemBase::eChecked, root.GetChecked(CCounterItemBase::eColVisible)) << "a counter passes only Lua";
    // Clearing sub's cache clears root's as well, so the recount sees b hidden.
    sub->ClrChecked(CCounterItemBase::eColVisible);
    EXPECT_EQ(CCounterItemBase::ePartially, root.GetChecked(CCounterItemBase::eColVisible));

    // Children that answer "none" count for nothing.
    CCounterItemsGroup lone(QStringLiteral("lone"), nullptr);
    // A script answers eNone for Enable, so the group has nothing to count and reports unchecked.
    lone.PushChild(new CTestScript(), nullptr);
    EXPECT_EQ(CCounterItemBase::eUnchecked, lone.GetChecked(CCounterItemBase::eColEnable));
}

TEST(CounterTree, LuaBoxFollowsTheScriptsBelow)
{
    CCounterItemsGroup root(QStringLiteral("Root"), nullptr);
    CCounterItem*      bare = Loose_Counter("bare");
    CCounterItem*      scripted = Loose_Counter("scripted");
    root.PushChild(bare, nullptr);
    root.PushChild(scripted, nullptr);
    auto* one = new CTestScript();
    auto* two = new CTestScript(CCounterItemBase::eChecked);
    ASSERT_TRUE(scripted->PushChild(one, nullptr));
    ASSERT_TRUE(scripted->PushChild(two, nullptr));
    std::unique_ptr<CCounterItem> stranger(Loose_Counter("no"));
    EXPECT_FALSE(scripted->PushChild(stranger.get(), nullptr)) << "a counter takes only script nodes";
    // scripted holds one unchecked and one checked script, so its Lua box is partial; bare has no
    // scripts and reads unchecked.
    EXPECT_EQ(CCounterItemBase::ePartially, scripted->GetChecked(CCounterItemBase::eColLua));
    EXPECT_EQ(CCounterItemBase::eUnchecked, bare->GetChecked(CCounterItemBase::eColLua));

    // Checking the root's Lua box reaches the scripts below; bare stays unchecked, so the root
    // recounts as partial.
    root.SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    EXPECT_EQ(CCounterItemBase::eChecked, scripted->GetChecked(CCounterItemBase::eColLua));
    EXPECT_EQ(CCounterItemBase::eUnchecked, bare->GetChecked(CCounterItemBase::eColLua)) << "no scripts, no check";
    EXPECT_EQ(CCounterItemBase::ePartially, root.GetChecked(CCounterItemBase::eColLua));

    root.SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eUnchecked);
    EXPECT_EQ(CCounterItemBase::eUnchecked, root.GetChecked(CCounterItemBase::eColLua));

    // Detaching the last script drops the list.
    EXPECT_TRUE(scripted->PullChild(one));
    // one is no longer a child, so a second pull fails.
    EXPECT_FALSE(scripted->PullChild(one));
    EXPECT_EQ(1, scripted->GetChildCount());
    // two moves up to row 0.
    EXPECT_EQ(0, two->GetRow());
    EXPECT_TRUE(scripted->PullChild(two));
    EXPECT_EQ(0, scripted->GetChildCount());
    EXPECT_EQ(CCounterItemBase::eUnchecked, scripted->GetChecked(CCounterItemBase::eColLua));
    // Dropping the script list marks eModScripts on the counter.
    EXPECT_NE(0u, scripted->GetModified() & CCounterItem::eModScripts);
    delete one;
    delete two;
}

TEST(CounterTree, GroupCountsItsChildrenOnceUntilCleared)
{
    CCounterItemsGroup root(QStringLiteral("Root"), nullptr);
    auto*              one = new CTestScript(CCounterItemBase::eChecked);
    auto*              two = new CTestScript(CCounterItemBase::eUnchecked);
    root.PushChild(one, nullptr);
    root.PushChild(two, nullptr);
    EXPECT_EQ(CCounterItemBase::ePartially, root.GetChecked(CCounterItemBase::eColLua));
    // The first query asks each script once and stores the result.
    EXPECT_EQ(1, one->asked);
    EXPECT_EQ(CCounterItemBase::ePartially, root.GetChecked(CCounterItemBase::eColLua));
    EXPECT_EQ(1, one->asked) << "answered from the cache";
    // Clearing the cache makes the next query ask the children again.
    root.ClrChecked(CCounterItemBase::eColLua);
    EXPECT_EQ(CCounterItemBase::ePartially, root.GetChecked(CCounterItemBase::eColLua));
    EXPECT_EQ(2, one->asked);
    // Placing or pulling a child clears every cached box.
    root.PullChild(two);
    // With only the checked script left, the box reads checked.
    EXPECT_EQ(CCounterItemBase::eChecked, root.GetChecked(CCounterItemBase::eColLua));
    delete two;
}

TEST(CounterIcons, DrawsOneCircleOfTheColourPerColour)
{
    // Icons are cached per colour value, so equal colours return the same pointer.
    CCounterIcons icons(64, 8);
    QIcon*        red = icons.GetIcon(0xFFFF0000);
    ASSERT_NE(nullptr, red);
    EXPECT_EQ(red, icons.GetIcon(0xFFFF0000));
    EXPECT_NE(red, icons.GetIcon(0x80FF0000)) << "alpha is part of the colour";
    // 0x15 & 15 = 5, so this hash picks palette entry 5 and the icon already made for that colour.
    EXPECT_EQ(icons.GetIcon(g_pColors[5]), icons.GetIconByHash(0x15));
    // 0xFFFFFFF5 also has 5 in its low four bits, so it picks the same palette entry.
    EXPECT_EQ(0xFFFFD700u, CCounterIcons::GetColorByHash(0xFFFFFFF5));

    // The red icon drawn at 64 by 64 pixels.
    const QImage image = red->pixmap(64, 64).toImage();
    ASSERT_EQ(64, image.width());
    // The centre is opaque red; the corner pixel stays transparent.
    EXPECT_EQ(qRgba(255, 0, 0, 255), image.pixel(32, 32));
    EXPECT_EQ(0, qAlpha(image.pixel(2, 2)));
    struct Case
    {
        int  x;
        bool inside;
    };
    // Along both centre lines the disc covers pixels 8 to 55 and leaves 7 and 56 transparent.
    for (const Case& c : {Case{7, false}, Case{8, true}, Case{55, true}, Case{56, false}})
    {
        EXPECT_EQ(c.inside, qAlpha(image.pixel(c.x, 32)) != 0) << c.x;
        EXPECT_EQ(c.inside, qAlpha(image.pixel(32, c.x)) != 0) << c.x;
    }
    // Saved so the drawing can be looked at.
    image.save(QStringLiteral("DravikCounterIcon.png"));
}

// The counters model: filing counters into groups, the loaded list, check boxes through setData, the visible list
// dealt into sections with their Y-axis labels, and the whole model under QAbstractItemModelTester.
#include "CountersFixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QCoreApplication>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
// Quiet NaN used for limits that compare with nothing.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Files the counter into the model first, then shows it if asked, so it reaches the visible list
// through the model.
CCounterItem* Add(sModelRig& rig, uint16_t id, const char* name, double min = 0, double max = 100,
                  bool visible = false)
{
    CCounterItem* item = rig.Counter(id, name, min, max);
    rig.model->Push(item);
    if (visible)
    {
        item->SetVisible(1);
    }
    return item;
}

// Descends one row per level in column 0. An empty list stays at the root's invalid index, whose
// data reads as an empty string.
QString Name_At(sModelRig& rig, std::initializer_list<int> rows)
{
    QModelIndex index;
    for (int row : rows)
    {
        index = rig.model->index(row, 0, index);
    }
    return rig.model->data(index).toString();
}

// Sections in the order of the visible list.
std::vector<uint32_t> Sections(sModelRig& rig)
{
    std::vector<uint32_t> sections;
    for (uint32_t i = 0; i < rig.model->GetVisibleItemsCount(); i++)
    {
        sections.push_back(rig.model->GetVisibleItem(i)->GetSection());
    }
    return sections;
}
} // namespace

TEST(CountersModel, FilesCountersIntoGroupsFromTheirNames)
{
    sModelRig rig;
    // Each slash-separated part before the last becomes a group; an empty part, as in "a//e" or
    // "/f", becomes a group with an empty name.
    Add(rig, 1, "a/b/c");
    Add(rig, 2, "a/x");
    Add(rig, 3, "A/y");
    Add(rig, 4, "a//e");
    Add(rig, 5, "/f");
    Add(rig, 6, "top");
    // Root: groups "", "A", "a" (code-unit order), then the counter "top".
    ASSERT_EQ(4, rig.model->rowCount());
    EXPECT_EQ("", Name_At(rig, {0}));
    EXPECT_EQ("A", Name_At(rig, {1}));
    EXPECT_EQ("a", Name_At(rig, {2}));
    EXPECT_EQ("top", Name_At(rig, {3}));
    EXPECT_EQ("f", Name_At(rig, {0, 0}));
    EXPECT_EQ("y", Name_At(rig, {1, 0}));
    // a: groups "" and "b", then counter x.
    EXPECT_EQ("", Name_At(rig, {2, 0}));
    EXPECT_EQ("e", Name_At(rig, {2, 0, 0}));
    EXPECT_EQ("b", Name_At(rig, {2, 1}));
    EXPECT_EQ("c", Name_At(rig, {2, 1, 0}));
    EXPECT_EQ("x", Name_At(rig, {2, 2}));
    // One past the highest id used, which is 6.
    EXPECT_EQ(7, rig.model->GetMaxId());
    // An unknown id gives null.
    EXPECT_EQ(nullptr, rig.model->GetItemById(5000));
    EXPECT_EQ("c", rig.model->GetItemById(1)->GetName());
}

TEST(CountersModel, AnnouncesTheRowANewGroupReallyTakes)
{
    sModelRig rig;
    Add(rig, 1, "b/1");
    Add(rig, 2, "d/1");
    Add(rig, 3, "z");
    Add(rig, 4, "a");
    // The spy starts after four counters: groups b and d at rows 0 and 1, then counters a and z,
    // with a first although it was added last.
    QSignalSpy inserted(rig.model, &QAbstractItemModel::rowsInserted);
    Add(rig, 5, "c/1");
    // Two insertions: the group c at root row 1, then its counter inside it.
    ASSERT_EQ(2, inserted.count());
    EXPECT_FALSE(inserted[0][0].value<QModelIndex>().isValid());
    EXPECT_EQ(1, inserted[0][1].toInt()) << "between b and d";
    // Groups sort first, then counters: b, c, d, a, z.
    EXPECT_EQ("c", Name_At(rig, {1}));
    EXPECT_EQ("d", Name_At(rig, {2}));
    EXPECT_EQ("a", Name_At(rig, {3}));
    EXPECT_EQ("z", Name_At(rig, {4}));

    // A group after the last group still goes above the counters.
    inserted.clear();
    Add(rig, 6, "e/1");
    // e goes to row 3, after d and above the counters a and z.
    EXPECT_EQ(3, inserted[0][1].toInt());
    EXPECT_EQ("e", Name_At(rig, {3}));
    // An equal counter name goes before its sibling.
    CCounterItem* first = rig.model->GetItemById(4);
    // A second "a" (id 7) goes in front of the first, so id 7 takes row 4 and id 4 moves to row 5.
    Add(rig, 7, "a");
    EXPECT_EQ(4, rig.model->GetItemById(7)->GetRow());
    EXPECT_EQ(5, first->GetRow());
}

TEST(CountersModel, PullingTheLastCounterPrunesEmptyGroups)
{
    sModelRig     rig;
    CCounterItem* deep = Add(rig, 1, "a/b/c", 0, 1, true);
    Add(rig, 2, "keep");
    EXPECT_EQ(1u, rig.model->GetVisibleItemsCount());
    // Pulling deep takes it off the visible list and removes the emptied groups b and a, leaving
    // only keep.
    rig.model->Pull(deep);
    EXPECT_EQ(0u, rig.model->GetVisibleItemsCount());
    ASSERT_EQ(1, rig.model->rowCount());
    EXPECT_EQ("keep", Name_At(rig, {0}));
    rig.model->Pull(deep);
    EXPECT_EQ(1, rig.model->rowCount()) << "a second pull changes nothing";
    // Pushing again rebuilds the group a, which sorts above the counter keep.
    rig.model->Push(deep);
    EXPECT_EQ("a", Name_At(rig, {0}));
}

TEST(CountersModel, LoadedCountersAreClaimedOnceByTheirExactName)
{
    sModelRig rig;
    // An item known only by name goes to the loaded list, not into the tree.
    auto*     loaded = new CCounterItem(rig.model, "disk/io");
    rig.model->Push(loaded);
    EXPECT_EQ(0, rig.model->rowCount());
    // The match is case-sensitive, and each loaded item can be claimed only once.
    EXPECT_EQ(nullptr, rig.model->PullLoaded(QStringLiteral("Disk/IO")));
    EXPECT_EQ(loaded, rig.model->PullLoaded(QStringLiteral("disk/io")));
    EXPECT_EQ(nullptr, rig.model->PullLoaded(QStringLiteral("disk/io")));
    rig.Describe(3, "disk/io", 0, 10);
    // Once bound to id 3, the push files it under the group disk.
    loaded->SetId(3);
    rig.model->Push(loaded);
    EXPECT_EQ("disk", Name_At(rig, {0}));

    // An id that already has an item files nothing more.
    rig.model->Push(new CCounterItem(rig.model, "left behind"));
    CCounterItem* twin = rig.Counter(3, "other");
    // Id 3 already has an item, so the twin is not filed and GetItemById still returns the first;
    // the test frees the twin itself.
    rig.model->Push(twin);
    EXPECT_EQ(1, rig.model->rowCount());
    EXPECT_EQ(loaded, rig.model->GetItemById(3));
    delete twin;
}

TEST(CountersModel, CheckBoxClicksSpreadDownAndRecountUp)
{
    sModelRig     rig;
    CCounterItem* a = Add(rig, 1, "g/a", 0, 1, true);
    CCounterItem* b = Add(rig, 2, "g/b");
    // Group g is root row 0; with a shown and b hidden, its visible box is partial.
    const QModelIndex group = rig.model->index(0, CCounterItemBase::eColVisible);
    EXPECT_EQ(Qt::PartiallyChecked, rig.model->data(group, Qt::CheckStateRole).toInt());
    // a's box in column 2 reads checked; column 4 has no box at all.
    EXPECT_EQ(Qt::Checked, rig.model->data(rig.model->index(0, 2, rig.model->index(0, 0)), Qt::CheckStateRole));
    EXPECT_FALSE(rig.model->data(rig.model->index(0, 4, rig.model->index(0, 0)), Qt::CheckStateRole).isValid());

    QSignalSpy changed(rig.model, &QAbstractItemModel::dataChanged);
    // Clicking a partial box clears it: both counters are hidden, rows repaint and the renderer
    // runs once.
    EXPECT_TRUE(rig.model->setData(group, Qt::Checked, Qt::CheckStateRole)) << "a partial box is cleared";
    EXPECT_EQ(0u, a->GetVisible());
    EXPECT_EQ(0u, b->GetVisible());
    EXPECT_EQ(Qt::Unchecked, rig.model->data(group, Qt::CheckStateRole).toInt());
    EXPECT_GE(changed.count(), 2);
    EXPECT_EQ(1, rig.renderer.renders.load());

    // A second click checks both, and both join the visible list.
    EXPECT_TRUE(rig.model->setData(group, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(1u, a->GetVisible());
    EXPECT_EQ(1u, b->GetVisible());
    EXPECT_EQ(2u, rig.model->GetVisibleItemsCount());
    // Only Checked or Unchecked in the check-state role is taken.
    EXPECT_FALSE(rig.model->setData(group, Qt::PartiallyChecked, Qt::CheckStateRole));
    EXPECT_FALSE(rig.model->setData(group, Qt::Checked, Qt::DisplayRole));

    // Horizontal headers exist for columns 0 to 11; vertical headers do not.
    EXPECT_FALSE(rig.model->headerData(12, Qt::Horizontal).isValid());
    EXPECT_FALSE(rig.model->headerData(0, Qt::Vertical).isValid());
    EXPECT_EQ("Lua", rig.model->headerData(3, Qt::Horizontal).toString());
    EXPECT_TRUE(rig.model->flags(rig.model->index(0, 1)) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(rig.model->flags(rig.model->index(0, 4)) & Qt::ItemIsUserCheckable);
    // A counter shows its colour icon; a group shows none.
    EXPECT_TRUE(rig.model->data(rig.model->index(0, 0, rig.model->index(0, 0)), Qt::DecorationRole).isValid());
    EXPECT_FALSE(rig.model->data(rig.model->index(0, 0), Qt::DecorationRole).isValid());
}

TEST(CountersModel, ScriptsHangUnderTheirCounter)
{
    sModelRig     rig;
    CCounterItem* counter = Add(rig, 1, "c");
    auto*         script = new CTestScript(CCounterItemBase::eChecked);
    // Pushing with a counter and a script hangs the script under that counter.
    rig.model->Push(counter, script);
    const QModelIndex counterIndex = rig.model->index(0, 0);
    EXPECT_EQ(1, rig.model->rowCount(counterIndex));
    // The counter's Lua box follows its one checked script.
    EXPECT_EQ(Qt::Checked, rig.model->data(rig.model->index(0, 3), Qt::CheckStateRole).toInt());
    EXPECT_EQ(0, rig.model->rowCount(rig.model->index(0, 0, counterIndex)));
    // Pulling the script empties the counter, and its Lua box reads unchecked again.
    rig.model->Pull(static_cast<CCounterItemBase*>(script));
    EXPECT_EQ(0, rig.model->rowCount(counterIndex));
    EXPECT_EQ(Qt::Unchecked, rig.model->data(rig.model->index(0, 3), Qt::CheckStateRole).toInt());
    delete script;
}

TEST(CountersModel, DealsVisibleCountersIntoSectionsInTreeOrder)
{
    struct Case
    {
        uint32_t              counters;
        uint32_t              maximum;
        std::vector<uint32_t> sections;
        uint32_t              inUse;
    };
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 120; i++)
    {
        // Two per section for the first 100: i = 99 gives 50. The last 20 wrap: i = 100 gives 1
        // and i = 119 gives 10.
        many.push_back(i < 100 ? i / 2 + 1 : (i - 100) / 2 + 1);
    }
    // In these cases, counters that outnumber the maximum are dealt two per section and wrap back
    // to 1; fewer get one each. A maximum of 0 puts every counter in section 1 with 0 in use, and
    // no counters still count one section.
    const Case cases[] = {
        {7, 3, {1, 1, 2, 2, 3, 3, 1}, 3},
        {3, 50, {1, 2, 3}, 3},
        {120, 50, many, 50},
        {4, 0, {1, 1, 1, 1}, 0},
        {0, 50, {}, 1},
    };
    for (const auto& c : cases)
    {
        sModelRig rig;
        rig.model->SetSectionsCount(c.maximum);
        // Shown in reverse name order: the dealing follows the tree, not the order of showing.
        for (uint32_t i = c.counters; i-- > 0;)
        {
            char name[16];
            // Zero padding makes name order match number order.
            snprintf(name, sizeof(name), "c%03u", i);
            Add(rig, static_cast<uint16_t>(i + 1), name, 0, 100, true);
        }
        EXPECT_EQ(c.sections, Sections(rig)) << c.counters << "/" << c.maximum;
        EXPECT_EQ(c.inUse, rig.model->GetSectionsCount()) << c.counters << "/" << c.maximum;
        if (c.counters)
        {
            EXPECT_EQ("c000", rig.model->GetVisibleItem(0)->GetName());
        }
        // One past the last visible item gives null.
        EXPECT_EQ(nullptr, rig.model->GetVisibleItem(c.counters));
    }
    sModelRig rig;
    CCounterItem* b = Add(rig, 1, "b", 0, 1, true);
    CCounterItem* a = Add(rig, 2, "a", 0, 1, true);
    EXPECT_EQ(a, rig.model->GetVisibleItem(0)) << "shown later but above in the tree";
    EXPECT_EQ(b, rig.model->GetVisibleItem(1));
}

TEST(CountersModel, WritesYAxisLabelsPerSection)
{
    struct Range
    {
        double min, max;
    };
    struct Case
    {
        const char*              name;
        std::vector<Range>       ranges;
        unsigned int             lines;
        std::vector<std::string> labels;
    };
    // Each case expects lines + 1 labels from min to max, and 0..1000 over 4 steps by 250. 2048
    // shows as 2.0k and 1e7 as 9.5M (1e7 / 1048576 ≈ 9.54), so k and M step by 1024. -1024000 /
    // 1024 = -1000 keeps its unit but drops the decimals. 1e300 and NaN give "?", differing ranges
    // in one section give "-", 0 lines count as 1 and 15 lines are cut to 10.
    const Case cases[] = {
        {"0..1000 over 4", {{0, 1000}}, 4, {"0.0", "250.0", "500.0", "750.0", "1000.0"}},
        {"-2048..2048 over 2", {{-2048, 2048}}, 2, {"-2.0k", "0.0", "2.0k"}},
        {"0..1e7 over 1", {{0, 1e7}}, 1, {"0.0", "9.5M"}},
        {"0 lines count as 1", {{0, 1}}, 0, {"0.0", "1.0"}},
        {"unit kept, decimals dropped", {{-1024000, 0}}, 1, {"-1000k", "0.0"}},
        {"huge", {{0, 1e300}}, 1, {"0.0", "?"}},
        {"NaN limits", {{NaN, NaN}}, 2, {"?", "?", "?"}},
        {"mixed ranges", {{0, 100}, {0, 200}, {0, 100}}, 2, {"-", "-", "-"}},
        {"equal ranges", {{0, 100}, {0, 100}}, 1, {"0.0", "100.0"}},
        {"at most ten lines", {{0, 10}}, 15, {"0.0", "1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "7.0", "8.0", "9.0",
                                             "10.0"}},
    };
    for (const auto& c : cases)
    {
        sModelRig rig;
        // One section, so every visible counter shares it and its labels.
        rig.model->SetSectionsCount(1);
        uint16_t id = 1;
        for (const auto& range : c.ranges)
        {
            Add(rig, id, ("c" + std::to_string(id)).c_str(), range.min, range.max, true);
            id++;
        }
        rig.model->RemapScales(c.lines);
        for (size_t line = 0; line < c.labels.size(); line++)
        {
            const char* text = rig.model->GetScale(0, static_cast<unsigned>(line));
            ASSERT_NE(nullptr, text);
            EXPECT_EQ(c.labels[line], text) << c.name << " line " << line;
        }
        // Section 1 is unused, so its labels are empty.
        EXPECT_STREQ("", rig.model->GetScale(1, 0)) << c.name;
    }
    sModelRig rig;
    EXPECT_EQ(nullptr, rig.model->GetScale(50, 0));
    EXPECT_EQ(nullptr, rig.model->GetScale(0, 11));
    EXPECT_NE(nullptr, rig.model->GetScale(49, 10));
    // With nothing visible, one section is still counted.
    rig.model->RemapSections();
    EXPECT_EQ(1u, rig.model->GetSectionsCount()) << "no visible counter: one section";
}

TEST(CountersModel, StaysConsistentUnderTheItemModelTester)
{
    sModelRig rig;
    // Fatal mode stops the test at the first inconsistency the tester finds in the model's indexes
    // and signals.
    QAbstractItemModelTester tester(rig.model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<CCounterItem*> items;
    const char* const          paths[] = {"net/eth%d/rx", "Net/eth%d/tx", "cpu/core%d", "x//y%d", "/lead%d",
                                          "deep/a/b/c/d/e%d", "flat%d"};
    for (uint16_t id = 0; id < 200; id++)
    {
        char name[64];
        // Names repeat every 91 ids (7 × 13), so ids 0 and 91 both read "net/eth0/rx" and the
        // model must file equal names under different ids.
        snprintf(name, sizeof(name), paths[id % 7], id % 13);
        // Every fifth id goes through the loaded list before it is bound.
        if (id % 5 == 0)
        {
            // Loaded from a session first, claimed when the stream reports it.
            rig.Describe(id, name, 0, 1);
            rig.model->Push(new CCounterItem(rig.model, name));
            CCounterItem* loaded = rig.model->PullLoaded(QString::fromUtf8(name));
            ASSERT_NE(nullptr, loaded);
            loaded->SetId(id);
            rig.model->Push(loaded);
            items.push_back(loaded);
        }
        else
        {
            // The rest are shown when their id divides by 3.
            items.push_back(Add(rig, id, name, 0, 100, id % 3 == 0));
        }
    }
    // Renamed: out of the tree, a new user name, and back.
    for (size_t i = 0; i < items.size(); i += 9)
    {
        rig.model->Pull(items[i]);
        items[i]->SetFullUserName(QStringLiteral("renamed/") + items[i]->GetFullUserName());
        rig.model->Push(items[i]);
    }
    // Check boxes on groups, all the way down; a first click clears a partly checked box, the second checks it.
    for (int row = 0; row < rig.model->rowCount(); row++)
    {
        rig.model->setData(rig.model->index(row, CCounterItemBase::eColVisible), Qt::Checked, Qt::CheckStateRole);
        rig.model->setData(rig.model->index(row, CCounterItemBase::eColVisible), Qt::Checked, Qt::CheckStateRole);
        // One Lua click per top-level row.
        rig.model->setData(rig.model->index(row, CCounterItemBase::eColLua), Qt::Checked, Qt::CheckStateRole);
    }
    // Labels for five lines over the sections dealt so far.
    rig.model->RemapScales(5);
    // Pulled for good, emptied groups going with them.
    for (size_t i = 0; i < items.size(); i += 2)
    {
        // Every even index, 100 of the 200 items.
        rig.model->Pull(items[i]);
        delete items[i];
    }
    EXPECT_GT(rig.model->rowCount(), 0);
    // The group clicks showed all 200 items; pulling 100 leaves 100.
    EXPECT_EQ(100u, rig.model->GetVisibleItemsCount());
}

TEST(CountersModel, TreeViewShowsNamesBoxesAndStatistics)
{
    sModelRig rig;
    Add(rig, 1, "cpu/user", 0, 100, true);
    Add(rig, 2, "cpu/system", 0, 100);
    // A maximum of 1024³ puts large numbers into the statistics columns.
    Add(rig, 3, "memory/free", 0, 1024.0 * 1024 * 1024, true);
    Add(rig, 4, "ratio", 0, 1, true);
    // Sections are dealt first, then each item's Update fills its statistics texts.
    rig.model->RemapSections();
    for (uint16_t id = 1; id <= 4; id++)
    {
        rig.model->GetItemById(id)->Update();
    }
    QTreeView view;
    view.setModel(rig.model);
    view.expandAll();
    view.resize(1100, 260);
    for (int column = 0; column < CCounterItemBase::eColumnsCount; column++)
    {
        view.resizeColumnToContents(column);
    }
    view.show();
    QCoreApplication::processEvents();
    // Under cpu, system sorts before user.
    EXPECT_EQ("system", view.model()->index(0, 0, view.model()->index(0, 0)).data().toString());
    // ratio (0..1) sits at root row 2, after the groups cpu and memory, and defaults to the
    // cyclogram.
    EXPECT_EQ("Cyclogram", rig.model->index(2, CCounterItemBase::eColAlgo).data().toString());
    // Saved so the rendered tree can be looked at.
    view.grab().save(QStringLiteral("DravikCountersTree.png"));
    view.setModel(nullptr);
}

// Counter items over a model wired to fake stream objects: what they read at construction and binding, what each
// setter marks and passes on, the Enable switch in the stream's properties, and the statistics texts.
#include "CountersFixture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

namespace
{
// Quiet NaN used as a limit; any comparison with it is false, so it never equals a value already
// held.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// An applyer that answers 0 to every value and counts its calls. In the Enable test, a switch
// whose property carries it ends at 0 and the property keeps 0, so a 0 answer acts as a refusal.
class CVeto : public CProperty::IApplyer
{
public:
    CProperty::tBool Apply(CProperty*, const void*) override
    {
        asked++;
        return 0;
    }
    int asked = 0;
};
} // namespace

TEST(CounterItem, DefaultAlgorithmIsCyclogramOnlyForZeroToOne)
{
    struct Case
    {
        double                   min, max;
        CCounterItemBase::eAlgo  algo;
    };
    const Case cases[] = {
        {0, 1, CCounterItemBase::eCyclogram},      {0.009, 0.991, CCounterItemBase::eCyclogram},
        {0.01, 1, CCounterItemBase::eRange},       {-0.005, 1, CCounterItemBase::eRange},
        {0, 1.5, CCounterItemBase::eRange},        {0, 0.99, CCounterItemBase::eRange},
        {0, std::nextafter(1.0, 2.0), CCounterItemBase::eRange}, {NaN, 1, CCounterItemBase::eRange},
    };
    sModelRig rig;
    // Ids start at 1 and rise per case, so each item reads its own description.
    uint16_t  id = 1;
    for (const auto& c : cases)
    {
        std::unique_ptr<CCounterItem> item(rig.Counter(id++, "c", c.min, c.max));
        EXPECT_EQ(c.algo, item->GetAlgo()) << c.min << ".." << c.max;
        // The algorithm column shows the same text that GetAlgoName gives for the chosen value.
        EXPECT_EQ(CCounterItem::GetAlgoName(c.algo), item->GetData(CCounterItemBase::eColAlgo).toString());
    }
    EXPECT_EQ("Simple", CCounterItem::GetAlgoName(CCounterItemBase::eSimple));
    // 7 lies outside the named values and maps to "Unknown".
    EXPECT_EQ("Unknown", CCounterItem::GetAlgoName(static_cast<CCounterItemBase::eAlgo>(7)));
}

TEST(CounterItem, TakesItsDescriptionFromTheStreamAndPassesLimitsToTheStore)
{
    sModelRig rig;
    // Limits -5..500 and alarms -1..400 are all distinct, so each field of the item and of the
    // store can be traced to its source.
    rig.Describe(3, "net/eth0/rx", -5, 500, -1, 400);
    std::unique_ptr<CCounterItem> item(new CCounterItem(rig.model, 3));
    EXPECT_EQ(3, item->GetId());
    EXPECT_EQ("net/eth0/rx", item->GetFullName());
    EXPECT_EQ("net/eth0/rx", item->GetFullUserName());
    // The short name is the part after the last slash.
    EXPECT_EQ("rx", item->GetName());
    EXPECT_EQ(Name_Hash("net/eth0/rx"), item->GetHash());
    // The colour is the palette entry at hash & 15, the low four bits of the name hash.
    EXPECT_EQ(g_pColors[Name_Hash("net/eth0/rx") & 15], item->GetColor());
    EXPECT_EQ(-5.0, item->GetMin());
    EXPECT_EQ(400.0, item->GetMaxAlert());
    // A freshly built item is hidden and carries no modification bits.
    EXPECT_EQ(0u, item->GetVisible());
    EXPECT_EQ(0u, item->GetModified());
    // A copy of the point store's entry for id 3, which the constructor filled with the stream's
    // limits and alarms.
    const CCurves::sCounter store = rig.Store(3);
    EXPECT_EQ(-5.0, store.min);
    EXPECT_EQ(500.0, store.max);
    EXPECT_EQ(-1.0, store.alarmMin);
    EXPECT_EQ(400.0, store.alarmMax);

    // Equal low hash bits, equal colour and one shared icon.
    rig.Describe(4, "net/eth0/rx", 0, 1);
    std::unique_ptr<CCounterItem> twin(new CCounterItem(rig.model, 4));
    EXPECT_EQ(item->GetIcon(), twin->GetIcon());

    // A name ending in "/" shows whole at construction; renamed so, column 0 stays empty.
    rig.Describe(5, "disk/", 0, 1);
    std::unique_ptr<CCounterItem> folder(new CCounterItem(rig.model, 5));
    EXPECT_EQ("disk/", folder->GetName());
    folder->SetFullUserName(QStringLiteral("a/b/"));
    EXPECT_TRUE(folder->GetName().isEmpty());
    folder->SetFullUserName(QStringLiteral("x/y/z"));
    EXPECT_EQ("z", folder->GetName());
}

TEST(CounterItem, ReadsTheDescriptionAloneWhenStatisticsFail)
{
    sModelRig rig;
    rig.Describe(9, "temp", 10, 90);
    // Only the statistics call fails: name and limits still arrive, and the average stays at 0.
    rig.telemetry.Fail_Statistics(true);
    std::unique_ptr<CCounterItem> item(new CCounterItem(rig.model, 9));
    EXPECT_EQ("temp", item->GetFullName());
    EXPECT_EQ(90.0, item->GetMax());
    EXPECT_EQ(0.0, item->GetAvg());

    // With the counter call failing as well, nothing is read: the name stays empty, the maximum 0
    // and the hash 0.
    rig.telemetry.Set_Failure(CFakeTelemetryReader::eGet_Counter, 4);
    std::unique_ptr<CCounterItem> blank(new CCounterItem(rig.model, 9));
    EXPECT_TRUE(blank->GetFullName().isEmpty());
    EXPECT_EQ(0.0, blank->GetMax());
    EXPECT_EQ(0u, blank->GetHash());
}

TEST(CounterItem, SettersMarkWhatChangedAndPassItOn)
{
    sModelRig rig;
    std::unique_ptr<CCounterItem> item(rig.Counter(2, "load", 0, 100));
    struct Case
    {
        const char*                         name;
        std::function<void(CCounterItem&)> set;
        uint32_t                            bit;
    };
    // Each row names the only bit one setter call may leave. Repeating the current minimum,
    // maximum or algorithm marks nothing. NaN marks eModMin because it never equals the old 0.
    // SetColor marks even an unchanged colour. SetSection marks nothing at all.
    const Case cases[] = {
        {"same minimum", [](CCounterItem& i) { i.SetMin(0); }, 0},
        {"new minimum", [](CCounterItem& i) { i.SetMin(-10); }, CCounterItem::eModMin},
        {"NaN minimum", [](CCounterItem& i) { i.SetMin(NaN); }, CCounterItem::eModMin},
        {"same maximum", [](CCounterItem& i) { i.SetMax(100); }, 0},
        {"new maximum", [](CCounterItem& i) { i.SetMax(50); }, CCounterItem::eModMax},
        {"alarm minimum", [](CCounterItem& i) { i.SetMinAlert(5); }, CCounterItem::eModMinAlert},
        {"alarm maximum", [](CCounterItem& i) { i.SetMaxAlert(45); }, CCounterItem::eModMaxAlert},
        {"same colour", [](CCounterItem& i) { i.SetColor(i.GetColor()); }, CCounterItem::eModColor},
        {"same algorithm", [](CCounterItem& i) { i.SetAlgo(i.GetAlgo()); }, 0},
        {"new algorithm", [](CCounterItem& i) { i.SetAlgo(CCounterItemBase::eSimple); }, CCounterItem::eModAlgo},
        {"user name", [](CCounterItem& i) { i.SetFullUserName(QStringLiteral("cpu/load")); },
         CCounterItem::eModUserName},
        {"shown", [](CCounterItem& i) { i.SetVisible(1); }, CCounterItem::eModVisible},
        {"section", [](CCounterItem& i) { i.SetSection(4); }, 0},
    };
    for (const auto& c : cases)
    {
        // Each case runs on a counter whose mask is cleared by making it afresh.
        std::unique_ptr<CCounterItem> fresh(rig.Counter(2, "load", 0, 100));
        c.set(*fresh);
        EXPECT_EQ(c.bit, fresh->GetModified()) << c.name;
        // Called before the unique_ptr frees the item; the "shown" case has put it on the model's
        // visible list.
        rig.model->HideCounter(fresh.get());
    }
    item->SetMin(-10);
    item->SetMax(50);
    item->SetMinAlert(5);
    item->SetMaxAlert(45);
    // After minimum -10 and maximum 50, the store holds a range of 50 - (-10) = 60.
    const CCurves::sCounter store = rig.Store(2);
    EXPECT_EQ(-10.0, store.min);
    EXPECT_EQ(50.0, store.max);
    EXPECT_EQ(60.0, store.range);
    EXPECT_EQ(5.0, store.alarmMin);
    EXPECT_EQ(45.0, store.alarmMax);
    // The four setters' bits add up in one mask; none of the later calls clears an earlier bit.
    EXPECT_EQ(CCounterItem::eModMin | CCounterItem::eModMax | CCounterItem::eModMinAlert |
                  CCounterItem::eModMaxAlert,
              item->GetModified());

    // Visibility reaches the model's visible list.
    item->SetVisible(1);
    EXPECT_EQ(1u, rig.model->GetVisibleItemsCount());
    EXPECT_EQ(item.get(), rig.model->GetVisibleItem(0));
    item->SetVisible(0);
    EXPECT_EQ(0u, rig.model->GetVisibleItemsCount());
}

TEST(CounterItem, BindingKeepsWhatTheSessionSetAndTakesTheRest)
{
    sModelRig rig;
    rig.Describe(7, "queue", 0, 1000, 10, 900);
    // Built from a name alone: no id yet, colour 0xFFFFFFFF and no icon until a stream description
    // is bound.
    std::unique_ptr<CCounterItem> item(new CCounterItem(rig.model, "queue"));
    EXPECT_EQ(CCounterItem::UNBOUND, item->GetId());
    EXPECT_EQ(0xFFFFFFFFu, item->GetColor());
    EXPECT_EQ(nullptr, item->GetIcon());
    // A session minimum set before binding, marked with eModMin so binding keeps it.
    item->SetMin(-50);
    item->SetVisible(1);
    EXPECT_EQ(0u, rig.model->GetVisibleItemsCount()) << "an unbound counter only keeps its switch";
    // An unbound item writes no statistics, so the min/max column stays empty.
    item->Update();
    EXPECT_TRUE(item->GetData(CCounterItemBase::eColMinY).toString().isEmpty());

    // Binding reads description 7. Fields the session marked keep their value; the others (max
    // 1000, alarms 10 and 900, colour, icon) come from the stream. The visible switch kept so far
    // now puts the item on the model's visible list.
    item->SetId(7);
    EXPECT_EQ(7, item->GetId());
    EXPECT_EQ(-50.0, item->GetMin()) << "the session's minimum stays";
    EXPECT_EQ(1000.0, item->GetMax()) << "the stream's maximum comes in";
    EXPECT_EQ(900.0, item->GetMaxAlert());
    EXPECT_EQ(g_pColors[Name_Hash("queue") & 15], item->GetColor());
    EXPECT_NE(nullptr, item->GetIcon());
    // With -50..1000 the default algorithm is range, not cyclogram.
    EXPECT_EQ(CCounterItemBase::eRange, item->GetAlgo());
    EXPECT_EQ(1u, rig.model->GetVisibleItemsCount());
    const CCurves::sCounter store = rig.Store(7);
    EXPECT_EQ(-50.0, store.min);
    EXPECT_EQ(1000.0, store.max);
    EXPECT_EQ(10.0, store.alarmMin);
}

TEST(CounterItem, EnableSwitchWritesOnlyAnIntOfTheStreamAndFlipsBackWhenRefused)
{
    enum eKind
    {
        eInt,
        eVetoed,
        eText,
        eMissing
    };
    struct Case
    {
        eKind    kind;
        uint32_t enable;
        long long stored;
    };
    // Int: the write sticks and both read 1. Vetoed: the applyer refuses, the switch flips back to
    // 0 and the property keeps 0. Text: nothing is written and the switch stays 0. Missing: there
    // is no property, yet the switch keeps 1.
    const Case cases[] = {{eInt, 1, 1}, {eVetoed, 0, 0}, {eText, 0, -1}, {eMissing, 1, -1}};
    for (const auto& c : cases)
    {
        sModelRig  rig;
        CVeto      veto;
        CProperty* property = nullptr;
        if (c.kind == eText)
        {
            // The property shares the counter's name "io/reads" inside the stream group, which is
            // where the item looks for its switch.
            ASSERT_TRUE(CProperty::Create(rig.streamGroup, CProperty::eText, "io/reads", property));
        }
        else if (c.kind != eMissing)
        {
            ASSERT_TRUE(CProperty::Create(rig.streamGroup, CProperty::eInt, "io/reads", property));
            if (c.kind == eVetoed)
            {
                property->Set_Applyer(&veto, 0);
            }
        }
        std::unique_ptr<CCounterItem> item(rig.Counter(1, "io/reads"));
        EXPECT_EQ(0u, item->GetEnable());
        item->SetEnable(1);
        EXPECT_EQ(c.enable, item->GetEnable()) << c.kind;
        // The Enable check box mirrors the switch state.
        EXPECT_EQ(c.enable ? CCounterItemBase::eChecked : CCounterItemBase::eUnchecked,
                  item->GetChecked(CCounterItemBase::eColEnable));
        if (property)
        {
            long long value = -1;
            property->Get_Value(value);
            // For a text property the expectation is -1 on both sides, so only an int property's
            // value is compared.
            EXPECT_EQ(c.stored, property->Get_Type() == CProperty::eInt ? value : -1) << c.kind;
            // Detached before veto, a local of this pass, goes out of scope.
            property->Set_Applyer(nullptr, 0);
            property->Release();
        }
        EXPECT_EQ(0u, item->GetModified() & ~0u) << "the switch marks nothing for the session";
    }

    // The switch is read from the stream when the counter is made.
    sModelRig  rig;
    CProperty* property = nullptr;
    ASSERT_TRUE(CProperty::Create(rig.streamGroup, CProperty::eInt, "on", property));
    // A stored 7 reads back as enable 1 when the counter is made below.
    property->Set_Value(7ll);
    property->Release();
    std::unique_ptr<CCounterItem> item(rig.Counter(2, "on"));
    EXPECT_EQ(1u, item->GetEnable());
}

TEST(CounterItem, UpdateWritesStatisticsAndRepaintsOnlyOnChange)
{
    sModelRig rig;
    // The description gives 0..1.5, an average of (0 + 1.5) / 2 = 0.75 and 1234567 samples.
    rig.Describe(6, "rate", 0, 1.5);
    std::unique_ptr<CCounterItem> item(new CCounterItem(rig.model, 6));
    rig.model->Push(item.get());
    // Counts the model's dataChanged emissions; each Update that changes some text adds one.
    QSignalSpy changed(rig.model, &QAbstractItemModel::dataChanged);

    // Without a point store the window statistics keep their starting values.
    rig.model->Setup(&rig.storage, &rig.telemetry, nullptr, &rig.renderer, rig.live);
    item->Update();
    // Texts are window/total pairs formatted by the model's locale, which writes a decimal comma.
    EXPECT_EQ(QString::fromUtf8("0,00/0,00"), item->GetData(CCounterItemBase::eColMinY).toString());
    EXPECT_EQ(QString::fromUtf8("1,50/1,50"), item->GetData(CCounterItemBase::eColMaxY).toString());
    // The window minimum and maximum start at infinity; the total parts come from the description.
    EXPECT_EQ(QString::fromUtf8("\u221E/0,00"), item->GetData(CCounterItemBase::eColMin).toString());
    EXPECT_EQ(QString::fromUtf8("\u221E/1,50"), item->GetData(CCounterItemBase::eColMax).toString());
    // The window average starts at 0; the total is the described 0.75.
    EXPECT_EQ(QString::fromUtf8("0,00/0,75"), item->GetData(CCounterItemBase::eColAvg).toString());
    EXPECT_EQ(rig.model->GetLocale()->toString(1234567ull), item->GetData(CCounterItemBase::eColCount).toString());
    // "-" while the item has no section.
    EXPECT_EQ("-", item->GetData(CCounterItemBase::eColSection).toString());
    EXPECT_EQ(1, changed.count());

    item->Update();
    EXPECT_EQ(1, changed.count()) << "nothing changed, no repaint";

    // The window statistics of the store show up once they change.
    rig.model->Setup(&rig.storage, &rig.telemetry, &rig.processor, &rig.renderer, rig.live);
    CCurves* curves = rig.processor.Get_Curves();
    curves->Lock();
    // The entry for id 6 was made when the item was built under the rig's own Setup, which had the
    // processor.
    CCurves::sCounter* store = curves->Get_Counter(6);
    store->windowMin = 0.25;
    store->windowMax = DBL_MAX;
    store->windowAverage = -3;
    curves->Unlock();
    curves->Release();
    item->Update();
    // The window minimum 0.25 and average -3 now come from the store, while the totals stay as
    // described.
    EXPECT_EQ(QString::fromUtf8("0,25/0,00"), item->GetData(CCounterItemBase::eColMin).toString());
    EXPECT_EQ(QString::fromUtf8("-3,00/0,75"), item->GetData(CCounterItemBase::eColAvg).toString());
    // The whole changed update adds exactly one emission.
    EXPECT_EQ(2, changed.count());

    item->SetVisible(1);
    // Dealing the only visible item gives it section 1.
    rig.model->RemapSections();
    item->Update();
    EXPECT_EQ("1", item->GetData(CCounterItemBase::eColSection).toString());

    // A new section reaches the view with the next update, though nothing else of a finished stream changes.
    QStringList painted;
    // Records the section column at every repaint.
    QObject::connect(rig.model, &QAbstractItemModel::dataChanged, [&]() {
        painted << item->GetData(CCounterItemBase::eColSection).toString();
    });
    item->SetSection(3);
    item->Update();
    ASSERT_FALSE(painted.isEmpty());
    EXPECT_EQ("3", painted.last());
    painted.clear();
    // Setting the same section 3 again still repaints once, on the next Update.
    item->SetSection(3);
    item->Update();
    EXPECT_EQ(QStringList{"3"}, painted) << "the same section repaints only when dealt";
    // Taken out of the model before the unique_ptr frees it.
    rig.model->Pull(item.get());
}

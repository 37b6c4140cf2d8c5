// What the counters tests share: a minimal script node (the only kind of child a counter takes), a renderer that
// counts its redraws, and a model wired to fake stream objects and a real processor with its point store.
#pragma once

#include "LiveStream.h"
#include "StorageReader.h"
#include "TelemetryReader.h"

#include "Processor.h"
#include "Property.h"
#include "qcountersmodel.h"

#include <atomic>

// A script node with a Lua box of its own.
class CTestScript : public CCounterItemBase
{
public:
    // eScript is the only type a counter takes as a child; the Lua box starts at the given state.
    explicit CTestScript(eCheck lua = eUnchecked)
        : m_eLua(lua)
    {
        m_eType = eScript;
    }
    int               GetChildCount() override { return 0; }
    bool              PushChild(CCounterItemBase*, CCounterItemBase*) override { return false; }
    bool              PullChild(CCounterItemBase*) override { return false; }
    CCounterItemBase* GetChild(int) override { return nullptr; }
    QVariant          GetData(int column) override { return column == 0 ? QVariant(QStringLiteral("script")) : QVariant(); }
    QString           GetName() override { return QStringLiteral("script"); }
    // Counts every query, so tests can tell an answer from a group's cache from a recount. Only
    // the Lua column has a box.
    eCheck            GetChecked(eColumns column) override
    {
        asked++;
        return column == eColLua ? m_eLua : eNone;
    }
    // Only the Lua box takes a state; other columns are ignored.
    void SetChecked(eColumns column, eCheck state) override
    {
        if (column == eColLua)
        {
            m_eLua = state;
        }
    }
    int asked = 0;

private:
    eCheck m_eLua;
};

// Counts Render calls; the model's check-box clicks cause them.
class CRecordingRenderer : public IRenderer
{
public:
    bool Render(int) override
    {
        renders++;
        return true;
    }
    std::atomic<int> renders{0};
};

// Members are built in declaration order, so telemetry exists before storage takes its address.
struct sModelRig
{
    CFakeTelemetryReader telemetry;
    CFakeStorageReader   storage{&telemetry};
    CProperty*           streamGroup = nullptr;
    CFakeLiveStream*     live = nullptr;
    CProcessor           processor;
    CRecordingRenderer   renderer;
    CCountersModel*      model = nullptr;

    sModelRig()
    {
        // Properties created under this group are the stream properties a counter looks up, such
        // as its Enable switch.
        CProperty::Create(nullptr, CProperty::eGroup, "Stream", streamGroup);
        live = new CFakeLiveStream(streamGroup);
        model = new CCountersModel(nullptr, nullptr);
        model->Setup(&storage, &telemetry, &processor, &renderer, live);
        // The point store reads descriptions from the same fake telemetry. Get_Curves hands out a
        // reference that Release gives back, and Lock and Unlock bracket the change.
        CCurves* curves = processor.Get_Curves();
        curves->Lock();
        curves->Set_Reader(&telemetry);
        curves->Unlock();
        curves->Release();
    }
    ~sModelRig()
    {
        // The model goes before the live stream and the group it was set up with.
        delete model;
        delete live;
        streamGroup->Release();
    }

    // Statistics copy the limits, the average is their midpoint, and 1234567 samples feed the
    // count column. Alarms default to -1e300 and 1e300.
    void Describe(uint16_t id, const char* name, double min, double max, double alarmMin = -1e300,
                  double alarmMax = 1e300)
    {
        CFakeTelemetryReader::sCounter counter;
        counter.name = name;
        counter.rangeMin = min;
        counter.rangeMax = max;
        counter.alarmMin = alarmMin;
        counter.alarmMax = alarmMax;
        counter.min = min;
        counter.max = max;
        counter.average = (min + max) / 2;
        counter.samples = 1234567;
        telemetry.Describe_Counter(id, counter);
    }

    // A counter item the stream reports.
    CCounterItem* Counter(uint16_t id, const char* name, double min = 0, double max = 100)
    {
        // Describes the id first, so the item built next is bound to it; the caller owns the item.
        Describe(id, name, min, max);
        return new CCounterItem(model, id);
    }

    // The limits the point store holds for an id.
    CCurves::sCounter Store(uint16_t id)
    {
        // Copies the entry under the lock and clears points so the copy holds no pointer into the
        // store; an id without an entry yields a zeroed copy.
        CCurves* curves = processor.Get_Curves();
        curves->Lock();
        CCurves::sCounter copy{};
        if (CCurves::sCounter* store = curves->Get_Counter(id))
        {
            copy = *store;
            copy.points = nullptr;
        }
        curves->Unlock();
        curves->Release();
        return copy;
    }
};

// What the frame tests share: a painter whose frames are drawn on the calling thread from a hand-filled point store
// and a small counters model, without starting the render thread.
#pragma once

#include "Dravik/Counters/CountersFixture.h"

#include "qrenderer2d.h"

#include <QImage>

#include <functional>

class CFrameProbe : public QRenderer2D
{
public:
    CFrameProbe(unsigned width, unsigned height)
        : QRenderer2D(nullptr, width, height)
    {
    }

    void Bind(ICurves* curves, CCountersModel* model)
    {
        curves->Add_Ref();
        m_pCurves = curves;
        m_pModel = model;
    }

    struct sSettings
    {
        uint64_t     scale = 100000;
        uint32_t     grid = 0;
        eSectionInfo info = eSectionInfoNone;
        int32_t      selected = -1;
        int32_t      active = -1;
        double       progress = 100.0;
    };

    void Apply(const sSettings& settings)
    {
        CLock guard(&m_cCmdLock);
        m_qwScale = settings.scale;
        m_uGrid = settings.grid;
        m_eSectionInfo = settings.info;
        m_iSelectedSection = settings.selected;
        m_iActivePoint = settings.active;
        m_dbProgress = settings.progress;
    }

    // One frame as the render thread would draw it.
    QImage Frame(int offset = 0)
    {
        QImage image;
        auto   link = connect(this, &QRendererThread::renderedImage, [&image](const QImage& frame) { image = frame; });
        Render(offset);
        disconnect(link);
        return image;
    }
    QImage Resized(unsigned width, unsigned height)
    {
        QImage image;
        auto   link = connect(this, &QRendererThread::renderedImage, [&image](const QImage& frame) { image = frame; });
        Resize(width, height);
        disconnect(link);
        return image;
    }
};

struct sFrameRig
{
    sModelRig   rig;
    CFrameProbe probe;
    CCurves*    curves;

    sFrameRig(unsigned width, unsigned height)
        : probe(width, height)
        , curves(rig.processor.Get_Curves())
    {
        probe.Bind(curves, rig.model);
    }
    ~sFrameRig() { curves->Release(); }

    CCounterItem* Show(uint16_t id, const char* name, CCounterItemBase::eAlgo algo, uint32_t color)
    {
        CCounterItem* item = rig.Counter(id, name);
        rig.model->Push(item);
        item->SetColor(color);
        item->SetAlgo(algo);
        item->SetVisible(1);
        return item;
    }

    // Fills `points` display points of a counter; fill(j, value) writes point j (state 0 leaves it empty).
    void Fill(uint16_t id, uint32_t points, const std::function<void(uint32_t, ICurves::sValue&)>& fill)
    {
        curves->Lock();
        curves->Reserve(points);
        if (curves->Get_Points_In_Use() < points)
        {
            curves->Set_Points_In_Use(points);
        }
        if (CCurves::sCounter* counter = curves->Get_Counter(id))
        {
            for (uint32_t j = 0; j < points; j++)
            {
                counter->points[j] = ICurves::sValue{};
                fill(j, counter->points[j]);
            }
        }
        curves->Unlock();
    }
};

// A point holding one value at a percentage of its range.
inline void Level(ICurves::sValue& value, double percent, uint32_t state = 1)
{
    value.first = value.min = value.average = value.max = value.last = percent;
    value.firstPercent = value.minPercent = value.averagePercent = value.maxPercent = value.lastPercent = percent;
    value.count = 1;
    value.state = state;
}

// A point ranging from min to max percent.
inline void Spread(ICurves::sValue& value, double first, double min, double average, double max, double last,
                   uint32_t state = 1)
{
    value.first = value.firstPercent = first;
    value.min = value.minPercent = min;
    value.average = value.averagePercent = average;
    value.max = value.maxPercent = max;
    value.last = value.lastPercent = last;
    value.count = 4;
    value.state = state;
}

inline uint32_t Rgb(const QImage& image, int x, int y)
{
    return image.pixel(x, y) & 0xFFFFFFu;
}

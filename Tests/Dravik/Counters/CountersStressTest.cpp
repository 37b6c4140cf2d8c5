// The model shared by three threads at once, as in a running viewer: the GUI thread changes counters and the tree,
// a render thread takes the point store's lock and then deals sections, writes labels and reads the counters, and
// the processor fills the store. No deadlock (a watchdog ends a hung run), no sanitizer report, no call into the
// store under the model lock, and every row change reaches the views on the model's thread.
#include "CountersFixture.h"

#include "Support/WaitFor.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
// Ends the process when a run outlives its deadline: a deadlock must fail, not hang the suite.
class CWatchdog
{
public:
    explicit CWatchdog(int seconds)
        : m_cThread([this, seconds] {
            std::unique_lock<std::mutex> guard(m_cMutex);
            if (!m_cDone.wait_for(guard, std::chrono::seconds(seconds), [this] { return m_bDone; }))
            {
                fprintf(stderr, "watchdog: the run is stuck\n");
                abort();
            }
        })
    {
    }
    ~CWatchdog()
    {
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            m_bDone = true;
        }
        m_cDone.notify_all();
        m_cThread.join();
    }

private:
    std::mutex              m_cMutex;
    std::condition_variable m_cDone;
    bool                    m_bDone = false;
    std::thread             m_cThread;
};
} // namespace

TEST(CountersModelStress, GuiRenderAndProcessorThreadsShareTheModel)
{
    CWatchdog watchdog(240);
    sModelRig rig;
    for (uint64_t i = 0; i < 200000; i++)
    {
        rig.telemetry.Add_Sample(i * 10, static_cast<double>(i % 1000), static_cast<uint16_t>(i % 24));
    }
    CFakeLiveStream stream;
    rig.processor.Set_Max_FPS(255);
    rig.processor.Set_Scale(100);
    rig.processor.Set_Points_Count(200);
    rig.processor.Set_Position(0, ePosSourceUser);
    ASSERT_TRUE(rig.processor.Initialize(nullptr, &rig.telemetry, &stream));

    std::atomic<int> offThread{0};
    std::atomic<int> rowChanges{0};
    QObject::connect(rig.model, &QAbstractItemModel::dataChanged, [&](const QModelIndex&, const QModelIndex&) {
        rowChanges++;
        if (QThread::currentThread() != rig.model->thread())
        {
            offThread++;
        }
    });

    std::vector<CCounterItem*> items;
    for (uint16_t id = 0; id < 24; id++)
    {
        char name[32];
        snprintf(name, sizeof(name), "g%d/s%d/c%d", id % 3, id % 4, id);
        rig.Describe(id, name, 0, 1000);
        items.push_back(new CCounterItem(rig.model, id));
        rig.model->Push(items.back());
    }

    std::atomic<bool>     stop{false};
    std::atomic<uint64_t> frames{0};
    std::thread           render([&] {
        CCurves* curves = rig.processor.Get_Curves();
        unsigned lines = 1;
        while (!stop)
        {
            curves->Lock();
            rig.model->RemapSections();
            rig.model->RemapScales(lines);
            const uint32_t visible = rig.model->GetVisibleItemsCount();
            for (uint32_t i = 0; i < visible; i++)
            {
                if (CCounterItem* item = rig.model->GetVisibleItem(i))
                {
                    const uint32_t section = item->GetSection();
                    EXPECT_TRUE(section >= 1 && section <= 50);
                    item->GetMin();
                    item->GetMax();
                    item->GetColor();
                    item->GetAlgo();
                    item->GetFullUserName();
                    uint32_t points = 0;
                    curves->Get_Count(nullptr, &points);
                    if (points)
                    {
                        curves->Get_Value(item->GetId(), points - 1);
                    }
                }
            }
            rig.model->GetScale(0, lines);
            curves->Unlock();
            EXPECT_EQ(0, CModelGuard::Depth());
            lines = lines % 10 + 1;
            frames++;
        }
        curves->Release();
    });

    std::mt19937 random(11);
    for (int i = 0; i < 1500; i++)
    {
        CCounterItem* item = items[random() % items.size()];
        switch (random() % 7)
        {
        case 0:
            item->SetVisible(random() % 2);
            break;
        case 1:
            item->SetMin(static_cast<double>(random() % 100));
            break;
        case 2:
            item->SetMax(100.0 + random() % 1000);
            break;
        case 3:
        {
            const QModelIndex group = rig.model->index(static_cast<int>(random() % 3), CCounterItemBase::eColVisible);
            rig.model->setData(group, random() % 2 ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
            break;
        }
        case 4:
            rig.model->Pull(item);
            item->SetFullUserName(QStringLiteral("moved/") + QString::number(random() % 5) + QStringLiteral("/c"));
            rig.model->Push(item);
            break;
        case 5:
            item->Update();
            break;
        default:
            rig.model->SetSectionsCount(1 + random() % 50);
            break;
        }
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(Wait_For([&] { return frames.load() > 10; }, 60000));
    stop = true;
    render.join();
    rig.processor.UnInitialize();
    // Row changes posted by the render thread arrive here.
    QCoreApplication::processEvents();
    EXPECT_EQ(0, offThread.load());
    EXPECT_GT(rowChanges.load(), 0);
}

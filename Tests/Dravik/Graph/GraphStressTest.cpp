// The graph as it runs in a viewer: the processor fills the point store on its thread while the render thread
// draws and the GUI thread posts commands and resizes the widget. Ends cleanly, with no sanitizer report.
#include "Dravik/Counters/CountersFixture.h"

#include "Support/WaitFor.h"

#include "qrenderer.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

TEST(GraphStress, ProcessorRendererAndGuiTogether)
{
    sModelRig rig;
    // Four counters, ids 1 to 4, each described with the range 0 to 1000.
    for (uint16_t id = 1; id <= 4; id++)
    {
        rig.Describe(id, ("t/c" + std::to_string(id)).c_str(), 0, 1000);
    }
    for (uint64_t time = 0; time < 200000; time += 10)
    {
        for (uint16_t id = 1; id <= 4; id++)
        {
            // The value stays in 0..999, inside the described range: at time 30, id 4 gives (3 ×
            // 4) % 1000 = 12. There are 20000 times, four samples each.
            rig.telemetry.Add_Sample(time, static_cast<double>((time / 10 * id) % 1000), id);
        }
    }
    ASSERT_EQ(1, rig.processor.Initialize(nullptr, &rig.telemetry, nullptr));
    rig.processor.Set_Scale(100);
    for (uint16_t id = 1; id <= 4; id++)
    {
        CCounterItem* item = new CCounterItem(rig.model, id);
        rig.model->Push(item);
        // For ids 1 to 4 this gives algorithms 1, 2, 0 and 1, so each of the values 0 to 2 is
        // used.
        item->SetAlgo(static_cast<CCounterItemBase::eAlgo>(id % 3));
        item->SetVisible(1);
        rig.processor.Set_Counter_Enable(id, 1);
    }

    QRenderer widget;
    widget.resize(500, 300);
    ASSERT_EQ(1, widget.Initialize(&rig.processor, rig.model));
    widget.show();
    // Atomic because Wait_For below reads it while rendered frames are being counted.
    std::atomic<int> frames{0};
    QObject::connect(widget.Get_Thread(), &QRendererThread::renderedImage, [&frames](const QImage&) { frames++; });
    // The widget is the receiving context, so a report sent from another thread is queued to the
    // widget's thread.
    QObject::connect(&rig.processor, &CProcessor::SIG_Progress, &widget, &QRenderer::SLT_Progress);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; std::chrono::steady_clock::now() < end; i++)
    {
        // Width cycles through 400..699 and height through 200..399: at i = 10 that is 470 × 310.
        widget.resize(400 + (i * 37) % 300, 200 + (i * 11) % 200);
        widget.Set_Scale(50 + i % 200);
        widget.Select_Section(i % 4);
        widget.Set_Grid(i % 2);
        widget.Set_SectonInfo(static_cast<QRendererThread::eSectionInfo>(i % 3));
        widget.Set_Inspect(i % 3 == 0, 1);
        widget.Select_Active_Point(i % 50);
        widget.RecalculareAndRender(i % 12);
        rig.processor.Set_Position(static_cast<uint64_t>(i % 100) * 1000, ePosSourceUser);
        if (i % 5 == 0)
        {
            // Real time goes on when i % 10 == 0 and off when i % 10 == 5.
            rig.processor.Set_Real_Time(i % 10 == 0);
        }
        // Delivers the queued progress slots and the resize and paint events on this thread
        // between commands.
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(Wait_For([&frames]() { return frames.load() > 10; }, 30000));
    // The widget is taken down before the processor it was initialized on.
    widget.UnInitialize();
    EXPECT_EQ(0u, widget.Is_Renderer());
    rig.processor.UnInitialize();
}

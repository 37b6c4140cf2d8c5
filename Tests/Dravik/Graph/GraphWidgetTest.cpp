// The graph widget driven by mouse, wheel and resize events as the window receives them, with its render thread
// running over a small model.
#include "Dravik/Counters/CountersFixture.h"

#include "Support/WaitFor.h"

#include "qrenderer.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

namespace
{
// Three visible counters named a, b and c in a 600 × 315 widget; every signal the widget sends is
// recorded into the vectors below, and rendered frames are counted for Frames_After_Fence.
class GraphWidget : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (uint16_t id = 1; id <= 3; id++)
        {
            CCounterItem* item = rig.Counter(id, id == 1 ? "a" : id == 2 ? "b" : "c");
            rig.model->Push(item);
            item->SetVisible(1);
        }
        // The 15 px left over from 300 is the ruler at the top, so section k spans y from 15 +
        // 100(k − 1) to 15 + 100k.
        widget.resize(600, 315);   // three sections 100 px high
        ASSERT_EQ(1, widget.Initialize(&rig.processor, rig.model));
        connect_signals();
        widget.show();
        // Waits until the render thread has laid out the sections, so the mouse coordinates in the
        // tests land in the sections they name.
        ASSERT_TRUE(Wait_For([this]() { return widget.Get_Thread()->Get_Section_Heigh() > 99.0f; }, 30000));
    }

    void connect_signals()
    {
        // The receiver gets the shift through a pointer. The value is recorded before any change,
        // and lowerTo ≥ 0 overwrites what the widget goes on with.
        QObject::connect(&widget, &QRenderer::SIG_Shift, [this](int* shift, bool end) {
            shifts.emplace_back(*shift, end);
            if (lowerTo >= 0)
            {
                *shift = lowerTo;
            }
        });
        QObject::connect(&widget, &QRenderer::SIG_Click, [this](int section) { clicks.push_back(section); });
        QObject::connect(&widget, &QRenderer::SIG_Wheel, [this](int direction, double position) {
            wheels.emplace_back(direction, position);
        });
        QObject::connect(&widget, &QRenderer::SIG_Resize, [this]() { resizes++; });
        QObject::connect(widget.Get_Thread(), &QRendererThread::renderedImage, [this](const QImage&) { frames++; });
    }

    void Mouse(QEvent::Type type, double x, double y, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        // sendEvent delivers the event at once, so every signal it causes has been recorded when
        // this returns.
        QMouseEvent event(type, QPointF(x, y), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&widget, &event);
    }
    void Press(double x, double y) { Mouse(QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton); }
    void Drag(double x, double y) { Mouse(QEvent::MouseMove, x, y, Qt::NoButton, Qt::LeftButton); }
    void Hover(double x, double y) { Mouse(QEvent::MouseMove, x, y, Qt::NoButton, Qt::NoButton); }
    // On release, the button is the left one but the held buttons are already none.
    void Release(double x, double y) { Mouse(QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton); }

    // Frames drawn for everything posted since the last call, plus one for a section selection posted as a
    // fence (never merged with a redraw, so the count holds at least one frame).
    int Frames_After_Fence()
    {
        // With ++fence % 2 + 1 the sections alternate 2, 1, 2, ..., so each fence differs from the
        // selection before it.
        widget.Select_Section(static_cast<int>(++fence % 2) + 1);
        // The wait's result is ignored, so the frames are counted even if the thread never reports
        // idle.
        Wait_For([this]() { return widget.Get_Thread()->Is_Idle(); }, 30000);
        const int now = frames.load();
        // counted holds the total at the previous call, so this is only what was drawn since then.
        const int drawn = now - counted;
        counted = now;
        return drawn;
    }

    sModelRig                         rig;
    QRenderer                         widget;
    std::vector<std::pair<int, bool>> shifts;
    std::vector<int>                  clicks;
    std::vector<std::pair<int, double>> wheels;
    int                               resizes = 0;
    // -1 leaves each shift as the widget sent it.
    int                               lowerTo = -1;
    unsigned                          fence = 0;
    int                               counted = 0;
    std::atomic<int>                  frames{0};
};
} // namespace

TEST_F(GraphWidget, PointsFollowTheWidth)
{
    // Six pixels to a point, rounded up: 600 → 100, 601 → 101, 1 → 1, 6 → 1, 7 → 2. Each resize
    // sends one SIG_Resize.
    for (const auto& c : {std::make_pair(600, 100u), std::make_pair(601, 101u), std::make_pair(1, 1u),
                          std::make_pair(6, 1u), std::make_pair(7, 2u)})
    {
        const int before = resizes;
        widget.resize(c.first, 200);
        EXPECT_EQ(c.second, widget.Get_Points_Number()) << c.first;
        EXPECT_EQ(before + 1, resizes) << c.first;
    }
    EXPECT_EQ(6u, widget.Get_Pixels_per_Point());
}

TEST_F(GraphWidget, DragsShiftByWholePoints)
{
    Press(200, 100);
    Drag(196, 100);
    EXPECT_TRUE(shifts.empty()) << "4 px is no shift";
    // The offset is taken from the press point. 11 px left is one whole point of 6 px, reported as
    // 6 px; positive means leftward.
    Drag(189, 100);
    ASSERT_EQ(1u, shifts.size());
    EXPECT_EQ(std::make_pair(6, false), shifts[0]) << "11 px to the left";
    // 13.4 px right is two whole points, so -12.
    Drag(213.4, 100);
    ASSERT_EQ(2u, shifts.size());
    EXPECT_EQ(std::make_pair(-12, false), shifts[1]) << "to the right";
    Release(213.5, 100);
    ASSERT_EQ(3u, shifts.size());
    EXPECT_EQ(std::make_pair(-12, true), shifts[2]) << "13.5 rounds up to 14: still two points";
    EXPECT_TRUE(clicks.empty());
}

TEST_F(GraphWidget, AShortPressIsAClickOnTheSectionUnderTheCursor)
{
    // A press and release 3 px apart still count as a click, not a drag.
    Press(300, 265);
    // (265 − 15) / 100 = 2.5 lies inside section 3.
    Release(303, 265);   // 15 + 2.5 x 100
    ASSERT_EQ(1u, clicks.size());
    EXPECT_EQ(3, clicks[0]);
    Press(300, 20);
    Release(300, 20);
    Press(300, 10);
    Release(300, 10);   // over the ruler: no section
    EXPECT_EQ((std::vector<int>{3, 1}), clicks);
    EXPECT_TRUE(shifts.empty());
}

// Without inspecting, hovering asks for no frame, so only the fence draws.
TEST_F(GraphWidget, HoveringDrawsOnlyWhileInspecting)
{
    Frames_After_Fence();
    Hover(100, 100);
    Hover(150, 120);
    EXPECT_EQ(1, Frames_After_Fence()) << "only the fence's frame";
    widget.Set_Inspect(true, 1);
    Hover(100, 100);
    EXPECT_EQ(2, Frames_After_Fence()) << "the inspect cursor follows the mouse";
}

TEST_F(GraphWidget, AReceiverMayCancelTheDragRedraw)
{
    Frames_After_Fence();
    lowerTo = 0;
    Press(200, 100);
    // 20 px is three points (18 px). The receiver lowers it to 0, so nothing is redrawn.
    Drag(180, 100);
    EXPECT_EQ(1u, shifts.size());
    EXPECT_EQ(1, Frames_After_Fence()) << "the lowered shift draws nothing";
    lowerTo = -1;
    // 30 px from the press is five points, kept as sent, so the curves move and one frame is
    // drawn.
    Drag(170, 100);
    EXPECT_EQ(2, Frames_After_Fence()) << "the curves follow the mouse";
}

TEST_F(GraphWidget, WheelDirectionAndPosition)
{
    const struct
    {
        int    delta;
        double x;
        int    direction;
        // A negative vertical delta gives direction 1 and a positive one -1.
        double position;
    } cases[] = {{-120, 105, 1, 10.0}, {120, 105, -1, 10.0}, {120, 48.9, -1, 0.5}, {-120, 30, 1, -2.5}};
    for (const auto& c : cases)
    {
        // The local position, the global point mapped from it, no pixel delta and a vertical angle
        // delta.
        QWheelEvent event(QPointF(c.x, 100), widget.mapToGlobal(QPointF(c.x, 100).toPoint()), QPoint(),
                          QPoint(0, c.delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&widget, &event);
    }
    ASSERT_EQ(4u, wheels.size());
    for (size_t i = 0; i < wheels.size(); i++)
    {
        EXPECT_EQ(cases[i].direction, wheels[i].first) << i;
        EXPECT_DOUBLE_EQ(cases[i].position, wheels[i].second) << i;
    }
}

TEST_F(GraphWidget, ShowsTheFramesItReceives)
{
    ASSERT_TRUE(Wait_For([this]() {
        // Delivers the frames the render thread sends, so that grab shows the latest one.
        QApplication::processEvents();
        // (10, 5) lies in the 15 px ruler.
        return widget.grab().toImage().pixel(10, 5) != qRgb(0xF5, 0xF5, 0xF5);
    }, 30000)) << "the ruler of a frame";
    widget.UnInitialize();
    EXPECT_EQ(0u, widget.Is_Renderer());
    // With its renderer gone, Render draws nothing and returns false.
    EXPECT_FALSE(widget.Render(0));
}

// After its first full window, the processor fills and follows a growing stream without a single heap request:
// every request of this program is counted per thread, and counting is switched on and off on the processor
// thread itself, from the position reports it sends there.
#include "ProcessorFixture.h"

#include "LiveStream.h"
#include "Support/WaitFor.h"

#include "Support/AllocCounter/AllocCounter.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(ProcessorAllocations, FillsAndFollowShiftsAllocateNothingAfterTheFirstWindow)
{
    constexpr uint64_t STEP = 5;
    constexpr uint64_t LAST = 20000;
    CFakeTelemetryReader reader;
    for (uint64_t time = 0; time <= LAST; time += STEP)
    {
        for (uint16_t id = 0; id < 3; id++)
        {
            reader.Add_Sample(time, static_cast<double>(time % 97) - id, id);
        }
    }
    // Samples up to time t: three per step.
    auto visible = [](uint64_t time) { return (time / STEP + 1) * 3; };
    reader.Set_Visible(visible(4000));

    CFakeLiveStream stream;
    CProcessor      processor;
    CProcessorProbe probe(processor);
    std::atomic<int>      phase{0};   // 1: count from the next report on, 2: stop at the next report
    std::atomic<uint64_t> counted{0};
    std::atomic<int>      reports{0};
    probe.On_Position([&](const sPosition&) {
        if (phase == 1 && !t_bCounting)
        {
            t_uAllocations = 0;
            t_bCounting = true;
        }
        else if (phase == 2 && t_bCounting)
        {
            t_bCounting = false;
            counted = t_uAllocations;
            phase = 3;
        }
        reports++;
    });
    processor.Set_Max_FPS(200);
    processor.Set_Scale(10);
    processor.Set_Points_Count(300);
    for (uint16_t id = 0; id < 3; id++)
    {
        processor.Set_Counter_Enable(id, 1);
    }
    processor.Set_Position(0, ePosSourceUser);
    processor.Set_Real_Time(1);
    ASSERT_TRUE(processor.Initialize(nullptr, &reader, &stream));
    ASSERT_TRUE(Wait_For([&] { return probe.Points_In_Use() >= 299; }, 30000));

    // Warm-up: a few shifts, then count over many growth steps, each a shift and a fill.
    uint64_t end = 4000;
    auto     grow = [&](int steps) {
        for (int i = 0; i < steps; i++)
        {
            const int before = reports;
            end += 20;
            reader.Set_Visible(visible(end));
            ASSERT_TRUE(Wait_For([&] { return reports > before; }, 30000));
        }
    };
    grow(3);
    phase = 1;
    grow(2);
    grow(40);
    phase = 2;
    grow(1);
    ASSERT_TRUE(Wait_For([&] { return phase == 3; }, 30000));
    EXPECT_EQ(0u, counted.load());
    EXPECT_GE(probe.Points_In_Use(), 298u);
    processor.UnInitialize();
}

// A telemetry Add allocates nothing once its counter exists: every heap request of this program is counted, per
// thread, so the check sees exactly what the calling thread asked for.
#include "K3.h"

#include "Support/AllocCounter/AllocCounter.h"

#include <gtest/gtest.h>

TEST(TelemetryAdd, AllocatesNothingAfterWarmUp)
{
    IK3_Client* client = K3_Create_Client("/K3.Sink=Null");
    ASSERT_NE(nullptr, client);
    IK3_Telemetry* channel = K3_Create_Telemetry(client, "alloc", nullptr);
    ASSERT_NE(nullptr, channel);
    uint16_t ids[8] = {};
    for (uint16_t index = 0; index < 8; ++index)
    {
        ASSERT_TRUE(channel->Create(("counter" + std::to_string(index)).c_str(), 0, 0, 1, 1, 1, &ids[index]));
    }
    // The first Add of each counter sends its description and rebuilds the list's index.
    for (uint16_t id : ids)
    {
        ASSERT_TRUE(channel->Add(id, 0.0));
    }

    t_uAllocations = 0;
    t_bCounting = true;
    int accepted = 0;
    for (int sample = 0; sample < 10000; ++sample)
    {
        accepted += channel->Add(ids[sample % 8], sample);
    }
    t_bCounting = false;
    EXPECT_EQ(10000, accepted);
    EXPECT_EQ(0u, t_uAllocations);

    channel->Release();
    client->Release();
}

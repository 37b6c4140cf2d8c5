// A telemetry channel made by another copy of the library (a whole-archive module, as every deliverable is) is
// exported, found by name from this copy, and fully usable through its interface.
#include "RecordingSink.h"
#include "TelemetryRecords.h"

#include "K3Telemetry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

TEST(TelemetryCrossCopy, ChannelOfAnotherLibraryCopyIsSharedAndUsable)
{
    void* module = dlopen(K3_EXPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    auto create = reinterpret_cast<IK3_Telemetry* (*)(IK3_Client*, const char*, const stTelemetry_Conf*)>(
        dlsym(module, "K3_Create_Telemetry"));
    auto fetch = reinterpret_cast<IK3_Telemetry* (*)(const char*)>(dlsym(module, "K3_Get_Shared_Telemetry"));
    ASSERT_TRUE(create && fetch);
    ASSERT_NE(reinterpret_cast<void*>(fetch), reinterpret_cast<void*>(&K3_Get_Shared_Telemetry));

    // The module's channel runs on this copy's client, the way a viewer's channel runs on the server's.
    CRecordingSink* sink = new CRecordingSink();
    sink->Accept_Only_From(std::this_thread::get_id());
    IK3_Telemetry* channel = create(sink, "Cross", nullptr);
    ASSERT_NE(nullptr, channel);
    const std::string name = "TelemetryCross" + std::to_string(getpid());
    ASSERT_TRUE(channel->Share(name.c_str()));

    IK3_Telemetry* mine = K3_Get_Shared_Telemetry(name.c_str());
    ASSERT_EQ(channel, mine);
    uint16_t id = 0;
    ASSERT_TRUE(mine->Create("shared counter", 0, 0, 10, 9, 1, &id));
    ASSERT_TRUE(mine->Add(id, 6.5));
    uint16_t found = 0;
    EXPECT_TRUE(mine->Find("shared counter", &found));
    EXPECT_EQ(id, found);
    EXPECT_STREQ("shared counter", mine->Get_Name(id));
    EXPECT_EQ(10.0, mine->Get_Max(id));
    EXPECT_EQ(1u, mine->Get_Count());

    std::string                                    error;
    const std::vector<TelemetryRecords::sRecord> records = TelemetryRecords::Split(sink->Bytes(0), &error);
    EXPECT_EQ("", error);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(TelemetryRecords::VALUE, records[3].uSubtype);
    EXPECT_EQ(6.5, TelemetryRecords::Value(records[3]));

    IK3_Telemetry* theirs = fetch(name.c_str());
    EXPECT_EQ(channel, theirs);
    theirs->Release();
    mine->Release();
    EXPECT_EQ(0, channel->Release());
    EXPECT_EQ(nullptr, K3_Get_Shared_Telemetry(name.c_str()));
    EXPECT_EQ(0u, sink->Get_Channels_Count());
    sink->Release();
    dlclose(module);
}

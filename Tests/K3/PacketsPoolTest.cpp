// The network sink's packet pool: growth steps, the limit, FIFO reuse and refused pushes.
#include "PacketsPool.h"
#include "RecordingJournal.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

TEST(PacketsPool, GrowsInStepsUpToTheLimit)
{
    struct Case
    {
        uint32_t limit;
        uint32_t packet;
    };
    // Growth step is a tenth of the limit rounded past whole slots. For a slot of 1520 and limit
    // 1048576: 104857 / 1520 = 68, plus 1 gives 69 slots, a step of 104880 bytes. Ten steps
    // (1048800 bytes) are needed to pass the limit, giving 690 packets, one more than the 1048576
    // / 1520 = 689 maximum.
    for (const Case& c : {Case{1048576, 1472}, Case{1305600, 65280}, Case{1000, 512}})
    {
        SCOPED_TRACE(c.limit);
        CRecordingJournal journal;
        CBuffers_Pool pool(&journal, c.limit, c.packet);
        const uint32_t slot = pool.Get_Slot_Size();
        EXPECT_EQ(slot % 16, 0u);
        // A slot holds a 40-byte header before the packet data, rounded up to a multiple of 16.
        EXPECT_GE(slot, c.packet + 40);
        EXPECT_EQ(pool.Get_Growth_Step(), ((c.limit / 10) / slot + 1) * slot);
        EXPECT_EQ(pool.Get_Max_Slots(), c.limit / slot);
        EXPECT_EQ(pool.Get_Allocated_Bytes(), 0u) << "nothing is taken before the first pull";

        std::vector<CTPacket*> out;
        while (CTPacket* packet = pool.Pull_Buffer())
        {
            out.push_back(packet);
            // Stops a pool that never refuses from looping forever.
            ASSERT_LT(out.size(), 100000u);
        }
        const uint32_t perStep = pool.Get_Growth_Step() / slot;
        // Rounds up, because the last step may pass the limit.
        const uint32_t steps = (c.limit + pool.Get_Growth_Step() - 1) / pool.Get_Growth_Step();
        EXPECT_EQ(out.size(), size_t(perStep) * steps);
        EXPECT_EQ(pool.Get_Allocated_Bytes(), steps * pool.Get_Growth_Step());
        EXPECT_LT(pool.Get_Allocated_Bytes() - c.limit, pool.Get_Growth_Step());
        // Exactly one message, for the single failed pull that ended the loop.
        EXPECT_EQ(journal.Count("Failed, Memory limit is reached"), 1u);
        EXPECT_EQ(pool.Get_Free_Bytes(), 0u) << "more slots out than the maximum count never wraps";
        // Used bytes count each out slot's packet capacity, not its slot size.
        EXPECT_EQ(pool.Get_Used_Bytes(), out.size() * c.packet);

        std::set<uint8_t*> buffers;
        for (CTPacket* packet : out)
        {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(packet) % 16, 0u);
            // Data starts 40 bytes into the slot, right after the CTPacket object.
            EXPECT_EQ(packet->Get_Buffer(), reinterpret_cast<uint8_t*>(packet) + 40);
            EXPECT_EQ(packet->Get_Capacity(), c.packet);
            EXPECT_TRUE(packet->Is_External());
            EXPECT_TRUE(packet->Is_Initialized());
            buffers.insert(packet->Get_Buffer());
        }
        EXPECT_EQ(buffers.size(), out.size());

        // One push makes the next pull succeed without a new step.
        ASSERT_TRUE(pool.Push_Buffer(out.back()));
        // The pushed slot comes back on the next pull, and no new step is allocated.
        const uint32_t allocated = pool.Get_Allocated_Bytes();
        EXPECT_EQ(pool.Pull_Buffer(), out.back());
        EXPECT_EQ(pool.Get_Allocated_Bytes(), allocated);
        for (CTPacket* packet : out)
        {
            ASSERT_TRUE(pool.Push_Buffer(packet));
        }
        EXPECT_EQ(pool.Get_Slots_Out(), 0u);
    }
}

TEST(PacketsPool, ReusesBuffersFirstInFirstOut)
{
    CBuffers_Pool pool(nullptr, 100000, 512);
    CTPacket* a = pool.Pull_Buffer();
    CTPacket* b = pool.Pull_Buffer();
    CTPacket* c = pool.Pull_Buffer();
    ASSERT_TRUE(a && b && c);
    // Drain the rest of the step so the pushed ones come next.
    std::vector<CTPacket*> rest;
    // Empties the unpulled rest of the step; otherwise those slots would be handed out before the
    // pushed ones.
    while (pool.Get_Slots_Out() < pool.Get_Slots_Created())
    {
        rest.push_back(pool.Pull_Buffer());
    }
    pool.Push_Buffer(b);
    pool.Push_Buffer(c);
    pool.Push_Buffer(a);
    // Slots come back in push order b, c, a, not in pull order.
    EXPECT_EQ(pool.Pull_Buffer(), b);
    EXPECT_EQ(pool.Pull_Buffer(), c);
    EXPECT_EQ(pool.Pull_Buffer(), a);
    for (CTPacket* packet : rest)
    {
        pool.Push_Buffer(packet);
    }
    pool.Push_Buffer(a);
    pool.Push_Buffer(b);
    pool.Push_Buffer(c);
}

TEST(PacketsPool, RefusesPushesThatAreNotOwnOrNotOut)
{
    CRecordingJournal journal;
    CBuffers_Pool pool(&journal, 100000, 512);
    CBuffers_Pool other(nullptr, 100000, 512);
    // Six refusals follow, each logging "Wrong parameters.": null twice, a packet from another
    // pool, one on the stack, a pointer into a slot's data instead of its start, and a second push
    // of the same slot.
    EXPECT_FALSE(pool.Push_Buffer(nullptr)) << "nothing is out yet";

    CTPacket* mine = pool.Pull_Buffer();
    CTPacket* foreign = other.Pull_Buffer();
    CTPacket onStack;
    EXPECT_FALSE(pool.Push_Buffer(nullptr));
    EXPECT_FALSE(pool.Push_Buffer(foreign));
    EXPECT_FALSE(pool.Push_Buffer(&onStack));
    EXPECT_FALSE(pool.Push_Buffer(reinterpret_cast<CTPacket*>(mine->Get_Buffer())));
    EXPECT_TRUE(pool.Push_Buffer(mine));
    CTPacket* second = pool.Pull_Buffer();
    EXPECT_FALSE(pool.Push_Buffer(mine)) << "a double push is refused while another slot is out";
    EXPECT_EQ(pool.Get_Slots_Out(), 1u);
    EXPECT_EQ(journal.Count("Wrong parameters."), 6u);
    pool.Push_Buffer(second);
    other.Push_Buffer(foreign);
}

TEST(PacketsPool, ReportsBuffersNeverGivenBack)
{
    CRecordingJournal journal;
    {
        CBuffers_Pool pool(&journal, 50000, 512);
        pool.Pull_Buffer();
        pool.Pull_Buffer();
        // The journal holds two references while the pool lives and drops back to one afterwards,
        // so the pool releases the reference it took.
        EXPECT_EQ(journal.Get_Refs(), 2);
    }
    // Destroying the pool with two slots still out reports their count once.
    EXPECT_EQ(journal.Count("2 buffers are missed !."), 1u);
    EXPECT_EQ(journal.Get_Refs(), 1);
}

TEST(PacketsPool, ThreadsPullAndPushWithoutLosingSlots)
{
    CBuffers_Pool pool(nullptr, 200000, 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
    {
        // Four threads each run 2000 pull/write/push rounds on one pool. Writing the first byte
        // touches each buffer.
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 2000; i++)
            {
                CTPacket* packet = pool.Pull_Buffer();
                if (packet)
                {
                    packet->Get_Buffer()[0] = static_cast<uint8_t>(t);
                    pool.Push_Buffer(packet);
                }
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    // After the threads join, no slot is left out and allocation has grown at most one step past
    // the limit.
    EXPECT_EQ(pool.Get_Slots_Out(), 0u);
    EXPECT_LE(pool.Get_Allocated_Bytes(), 200000u + pool.Get_Growth_Step());
}

// Many threads set, read, create, look up and remove nodes of one tree at once; under the sanitizer build this
// shows that the per-node locks and the hand-over-hand walks keep every access inside live memory.
#include "Property.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Four texts of different lengths, one of them empty. Readers count any text outside this set as a
// failure, so a torn or stale read shows up in the failure count.
const char* const g_aTexts[] = {"alpha", "", "a much longer text that needs a new heap block", "z"};

// Accepts every change and only counts the calls. The counter is atomic because both setter
// threads reach Apply at the same time.
class CCountingApplyer : public CProperty::IApplyer
{
public:
    CProperty::tBool Apply(CProperty*, const void*) override
    {
        // Relaxed ordering is enough here: the total is read only after every thread has joined.
        calls.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    std::atomic<long> calls{0};
};
} // namespace

TEST(PropertyStress, SettersReadersAndCreationWalksRunTogether)
{
    CProperty* root = nullptr;
    ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Root", root));
    CProperty* text   = nullptr;
    CProperty* number = nullptr;
    CProperty* choice = nullptr;
    // Each Create here also creates the intermediate group "Shared". The caller gets its own
    // reference to each leaf and drops it once the threads are done.
    ASSERT_TRUE(CProperty::Create(root, CProperty::eText, "Shared/Text", text));
    ASSERT_TRUE(CProperty::Create(root, CProperty::eInt, "Shared/Int", number));
    ASSERT_TRUE(CProperty::Create(root, CProperty::eEnum, "Shared/Enum", choice));
    for (int i = 0; i < 4; i++)
    {
        choice->Add_Item(g_aTexts[i], i);
    }
    CCountingApplyer applyer;
    // The second argument 1 installs the applyer on the whole subtree, so every setter call below
    // the root goes through Apply.
    root->Set_Applyer(&applyer, 1);

    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::atomic<long> operations{0};

    // Writes only values that readers accept: texts from the table, numbers 0 to 999, and indexes
    // -1 to 3. For example r = 7 sets number 7 and index 7 % 5 - 1 = 1.
    auto setter = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop.load(std::memory_order_relaxed))
        {
            const unsigned r = random();
            text->Set_Value(g_aTexts[r % 4]);
            number->Set_Value(static_cast<long long>(r % 1000));
            // r % 5 - 1 ranges from -1 to 3. -1 clears the selection, and 0 to 3 cover the four
            // items added above.
            choice->Set_Current_Index(static_cast<int32_t>(r % 5) - 1);
            operations.fetch_add(1, std::memory_order_relaxed);
        }
    };
    auto reader = [&]() {
        while (!stop.load(std::memory_order_relaxed))
        {
            std::string value;
            bool        known = false;
            // The text is compared as a copy, so nothing checked here reads the node's buffer
            // after the call returns.
            text->Get_Value_Copy(value);
            for (const char* candidate : g_aTexts)
            {
                known = known || value == candidate;
            }
            // The starting values lie outside the valid ranges, so a getter that returns without
            // writing is counted as a failure.
            long long n     = -1;
            int32_t   index = -2;
            number->Get_Value(n);
            choice->Get_Current_Index(index);
            if (!known || n < 0 || n >= 1000 || index < -1 || index > 3)
            {
                failures.fetch_add(1, std::memory_order_relaxed);
            }
            CProperty* found = nullptr;
            // A successful lookup hands back an extra reference, which must be released here.
            if (root->Get_SubItem("Shared/Text", found))
            {
                found->Release();
            }
            operations.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // Creates, finds, climbs and removes nodes in a small space of paths so that walks keep meeting.
    auto walker = [&](unsigned seed) {
        // Each thread has its own seeded generator, so the threads share no random state.
        std::mt19937 random(seed);
        char         path[64];
        while (!stop.load(std::memory_order_relaxed))
        {
            const unsigned r = random();
            // Gives 3 * 3 * 4 = 36 leaf paths. For example r = 291 gives "W0/G0/Leaf1" (291 % 3 =
            // 0, 18 % 3 = 0, 1 % 4 = 1).
            snprintf(path, sizeof(path), "W%u/G%u/Leaf%u", r % 3, (r >> 4) % 3, (r >> 8) % 4);
            CProperty* node = nullptr;
            // Create fails when the path already exists, so only the walker that adds the leaf
            // sets it. The returned node carries a reference for this thread.
            if (CProperty::Create(root, CProperty::eInt, path, node))
            {
                node->Set_Value(1LL);
                node->Release();
            }
            if (root->Get_SubItem(path, node))
            {
                // The parent comes back with a reference, which is released below. It is null once
                // another walker has already unlinked the node.
                CProperty* parent = node->Get_Parent();
                if (parent)
                {
                    if (r & 0x10000)
                    {
                        // Unlinks the node from the tree while this thread still holds the node
                        // alive through its own reference.
                        parent->Del_SubItem(node);
                    }
                    parent->Release();
                }
                node->Release();
            }
            snprintf(path, sizeof(path), "W%u", r % 3);
            // Matches in 1 round out of 16. It drops a whole W subtree while other walkers may be
            // inside it.
            if ((r & 0xF00000) == 0 && root->Get_SubItem(path, node))
            {
                root->Del_SubItem(node);
                node->Release();
            }
            operations.fetch_add(1, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(setter, 1u);
    threads.emplace_back(setter, 2u);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(walker, 3u);
    threads.emplace_back(walker, 4u);
    threads.emplace_back(walker, 5u);
    // All seven threads run against the same nodes for this time. They stop at the next check of
    // the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop = true;
    for (auto& thread : threads)
    {
        thread.join();
    }

    // The flag alone stops the loops, so after the joins all counters are final.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(operations.load(), 100);
    EXPECT_GT(applyer.calls.load(), 0);
    text->Release();
    number->Release();
    choice->Release();
    // With the three creation references gone, the root's release must reach 0. Any reference
    // leaked by a thread would keep it above zero.
    EXPECT_EQ(root->Release(), 0);
}

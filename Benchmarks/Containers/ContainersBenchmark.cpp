// The pooled list's queue cycle and positional reads, and the tree's push and find, each beside the standard
// container a peer would use for the same job, measured in the same run.
#include "Shared/Lists.h"
#include "Shared/RBTree.h"

#include <benchmark/benchmark.h>

#include <list>
#include <map>
#include <vector>

namespace
{
// The list benchmarks only hold pointers: every append passes the address of one local item, so no
// item is allocated per append and the lists hold many copies of one pointer.
struct sItem
{
    uint64_t payload;
};

// A record keyed for the tree and map benchmarks; the key is read back only through the tree's two
// comparison overrides.
struct sKeyed
{
    uint32_t key;
};

class CKeyedTree : public CRBTree<sKeyed*, uint32_t>
{
public:
    CKeyedTree()
        : CRBTree<sKeyed*, uint32_t>(128)
    {
        m_uReleaseOnClear = 0;
    }
    // The tree orders elements through these two overrides: Is_Key_Less answers key < element's
    // key and Is_Qual key == element's key, each as 0 or 1.
    int Is_Key_Less(uint32_t key, sKeyed* element) override { return key < element->key; }
    int Is_Qual(uint32_t key, sKeyed* element) override { return key == element->key; }
};

// Queue use as the sinks make it: append a burst, then take from the head until empty.
void BM_CBList_AppendRemoveCycle(benchmark::State& state)
{
    // range(0) is the burst length, 16 or 256 from the registrations at the end.
    const auto burst = static_cast<int>(state.range(0));
    CBList<sItem*> list;
    sItem item{1};
    for (auto _ : state)
    {
        for (int i = 0; i < burst; i++)
        {
            list.Append(&item);
        }
        // Drains until Get_Head returns null, so each iteration ends with the list empty and the
        // next burst starts from the same state.
        while (auto* head = list.Get_Head())
        {
            benchmark::DoNotOptimize(list.Cell_Element(head));
            list.Cell_Release(head, 1, 0);
        }
    }
    // Items are appends, each removed once: 256 per iteration for the larger burst.
    state.SetItemsProcessed(state.iterations() * burst);
}

void BM_StdList_AppendRemoveCycle(benchmark::State& state)
{
    const auto burst = static_cast<int>(state.range(0));
    std::list<sItem*> list;
    sItem item{1};
    for (auto _ : state)
    {
        for (int i = 0; i < burst; i++)
        {
            list.push_back(&item);
        }
        while (!list.empty())
        {
            benchmark::DoNotOptimize(list.front());
            list.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
}

void BM_StdVector_AppendRemoveCycle(benchmark::State& state)
{
    const auto burst = static_cast<int>(state.range(0));
    std::vector<sItem*> vec;
    sItem item{1};
    for (auto _ : state)
    {
        for (int i = 0; i < burst; i++)
        {
            vec.push_back(&item);
        }
        while (!vec.empty())
        {
            benchmark::DoNotOptimize(vec.front());
            // Erasing the front moves every remaining pointer down one slot, so draining a burst
            // of 256 moves 255 + 254 + ... + 1 = 32,640 elements.
            vec.erase(vec.begin());
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
}

// Reading every position once after a change: one index rebuild, then array reads.
void BM_CBList_GetByIndexSweep(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    CBList<sItem*> list;
    sItem item{1};
    // Filled once outside the timed loop; releasing the head and appending again keeps the list at
    // count elements in every sweep.
    for (uint32_t i = 0; i < count; i++)
    {
        list.Append(&item);
    }
    for (auto _ : state)
    {
        list.Cell_Release(list.Get_Head(), 1, 0); // a change, so each sweep pays one rebuild
        list.Append(&item);
        for (uint32_t i = 0; i < count; i++)
        {
            benchmark::DoNotOptimize(list.Get_ByIndex(i));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    list.Clear(0);
}

void BM_StdList_NextSweep(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::list<sItem*> list(count, nullptr);
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < count; i++)
        {
            // std::next walks from the head each time, so one sweep of 1,024 takes 0 + 1 + ... +
            // 1,023 = 523,776 node steps, against one read per position for the vector.
            benchmark::DoNotOptimize(*std::next(list.begin(), i));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_StdVector_IndexSweep(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::vector<sItem*> vec(count, nullptr);
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < count; i++)
        {
            benchmark::DoNotOptimize(vec[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_CRBTree_PushFind(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::vector<sKeyed> records(count);
    for (uint32_t i = 0; i < count; i++)
    {
        // The multiplier is odd, so the products mod 2^32 differ for each i: all count records are
        // stored, none dropped as a duplicate, and they arrive out of order (i = 1 gives
        // 2654435761, i = 2 wraps to 1013904226).
        records[i].key = i * 2654435761u;
    }
    CKeyedTree tree;
    for (auto _ : state)
    {
        for (auto& r : records)
        {
            tree.Push(&r, r.key);
        }
        for (auto& r : records)
        {
            benchmark::DoNotOptimize(tree.Find(r.key));
        }
        // Emptied at the end of each iteration so each one pushes into an empty tree, as the map
        // benchmark does with clear.
        tree.Clear();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_StdMap_PushFind(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::vector<sKeyed> records(count);
    for (uint32_t i = 0; i < count; i++)
    {
        records[i].key = i * 2654435761u;
    }
    std::map<uint32_t, sKeyed*> map;
    for (auto _ : state)
    {
        for (auto& r : records)
        {
            map.emplace(r.key, &r);
        }
        for (auto& r : records)
        {
            benchmark::DoNotOptimize(map.find(r.key));
        }
        map.clear();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
} // namespace

// Arg gives range(0): burst lengths for the queue cycles, list lengths for the sweeps, record
// counts for the tree and map.
BENCHMARK(BM_CBList_AppendRemoveCycle)->Arg(16)->Arg(256);
BENCHMARK(BM_StdList_AppendRemoveCycle)->Arg(16)->Arg(256);
BENCHMARK(BM_StdVector_AppendRemoveCycle)->Arg(16)->Arg(256);
BENCHMARK(BM_CBList_GetByIndexSweep)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdList_NextSweep)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdVector_IndexSweep)->Arg(64)->Arg(1024);
BENCHMARK(BM_CRBTree_PushFind)->Arg(100)->Arg(10000);
BENCHMARK(BM_StdMap_PushFind)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();

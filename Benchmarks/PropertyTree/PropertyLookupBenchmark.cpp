// Path lookup in wide groups: the node's hash-first scan beside a plain name-by-name scan of the same children.
#include "Property.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Three levels of groups with `width` children each; names share a long prefix, as settings names often do.
struct CTree
{
    explicit CTree(int width)
    {
        CProperty::Create(nullptr, CProperty::eGroup, "Root", root);
        char path[128];
        for (int i = 0; i < width; i++)
        {
            snprintf(path, sizeof(path), "Settings group %d/Settings group %d/Settings value %d", width - 1,
                     width - 1, i);
            CProperty* node = nullptr;
            CProperty::Create(root, CProperty::eInt, path, node);
            node->Release();
            snprintf(path, sizeof(path), "Settings group %d", i);
            if (CProperty::Create(root, CProperty::eGroup, path, node))
            {
                node->Release();
            }
        }
        snprintf(path, sizeof(path), "Settings group %d/Settings group %d/Settings value %d", width - 1, width - 1,
                 width - 1);
        target = path;
    }
    ~CTree() { root->Release(); }

    CProperty*  root = nullptr;
    std::string target;
};

// The peer: the same walk, comparing every child's name in full with no hash in front.
CProperty* Scan_By_Name(CProperty* group, const std::string& path)
{
    CProperty* current = group;
    size_t     start   = 0;
    while (current && start < path.size())
    {
        const size_t      end     = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        CProperty*        found   = nullptr;
        const uint32_t    count   = current->Get_SubItems_Count();
        for (uint32_t i = 0; i < count && !found; i++)
        {
            CProperty* child = nullptr;
            current->Get_SubItem_By_Index(i, child);
            if (std::strcmp(child->Get_Name(), segment.c_str()) == 0)
            {
                found = child;
            }
            child->Release();
        }
        current = found;
        start   = end == std::string::npos ? path.size() : end + 1;
    }
    return current;
}

void BM_Lookup_HashFirst(benchmark::State& state)
{
    CTree tree(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        CProperty* found = nullptr;
        tree.root->Get_SubItem(tree.target.c_str(), found);
        benchmark::DoNotOptimize(found);
        found->Release();
    }
}

void BM_Lookup_NameScan(benchmark::State& state)
{
    CTree tree(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Scan_By_Name(tree.root, tree.target));
    }
}
} // namespace

BENCHMARK(BM_Lookup_HashFirst)->Arg(16)->Arg(256);
BENCHMARK(BM_Lookup_NameScan)->Arg(16)->Arg(256);
BENCHMARK_MAIN();

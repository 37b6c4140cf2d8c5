// Walking and loading the configuration template through the document layer, beside the same work done
// directly on the parser's own tree, measured in the same run: the layer's cost is the handle per step.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include "Engine/XmlMerge.h"

namespace
{

// Visits every element and reads one attribute, making and dropping a handle per step as callers do.
size_t Walk(Tz::IBNode* node)
{
    size_t count = 0;
    while (node != nullptr) {
        ++count;
        char* value = nullptr;
        node->GetAttrText("Name", &value);
        benchmark::DoNotOptimize(value);
        Tz::IBNode* child = nullptr;
        if (node->GetChildFirst(&child) == 0) {
            count += Walk(child);
        }
        Tz::IBNode* next = nullptr;
        node->GetNext(&next);
        node->Release();
        node = next;
    }
    return count;
}

size_t Walk(const pugi::xml_node& first)
{
    size_t count = 0;
    for (pugi::xml_node node = first; node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) {
            continue;
        }
        ++count;
        benchmark::DoNotOptimize(node.attribute("Name").value());
        count += Walk(node.first_child());
    }
    return count;
}

void BM_BDoc_WalkTemplate(benchmark::State& state)
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    IBDoc* doc = IBDoc_Load_Buffer(data, size);
    for (auto _ : state) {
        Tz::IBNode* root = nullptr;
        doc->GetChildFirst(&root);
        benchmark::DoNotOptimize(Walk(root));
    }
    doc->Release();
}
BENCHMARK(BM_BDoc_WalkTemplate);

void BM_Pugixml_WalkTemplate(benchmark::State& state)
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    pugi::xml_document doc;
    doc.load_buffer(data, size, pugi::parse_full, pugi::encoding_auto);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Walk(doc.first_child()));
    }
}
BENCHMARK(BM_Pugixml_WalkTemplate);

void BM_BDoc_LoadTemplate(benchmark::State& state)
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    for (auto _ : state) {
        IBDoc* doc = IBDoc_Load_Buffer(data, size);
        benchmark::DoNotOptimize(doc);
        doc->Release();
    }
}
BENCHMARK(BM_BDoc_LoadTemplate);

void BM_Pugixml_LoadTemplate(benchmark::State& state)
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(data, size, pugi::parse_full, pugi::encoding_auto));
    }
}
BENCHMARK(BM_Pugixml_LoadTemplate);

} // namespace

BENCHMARK_MAIN();

// libFuzzer target: the configuration upgrade by merge. The input is loaded as a document and used both ways: as a
// configuration upgraded by the built-in merge document, and as a merge document applied to the built-in template.
#include <cstddef>
#include <cstdint>

#include "Engine/BNode.h"
#include "Engine/XmlMerge.h"

namespace {

IBDoc* Built_In(const unsigned char* (*which)(size_t&))
{
    size_t size = 0;
    const unsigned char* data = which(size);
    IBDoc* doc = IBDoc_Load_Buffer(data, size);
    if (doc == nullptr) {
        __builtin_trap();  // the built-in documents always load
    }
    return doc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IBDoc* input = IBDoc_Load_Buffer(data, size);
    if (input == nullptr) {
        return 0;
    }
    IBDoc* merge = Built_In(Config_Merge);
    Merge(input, merge);
    Validate(input, CONFIG_OLDEST_USABLE);
    merge->Release();

    IBDoc* config = Built_In(Config_Template);
    Merge(config, input);
    Validate(config, CONFIG_VERSION);
    config->Release();
    input->Release();
    return 0;
}

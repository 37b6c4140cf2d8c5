// Feeds arbitrary bytes to the document loader, then walks every element and attribute of what it accepted,
// edits a little and saves it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Engine/BNode.h"

namespace {

void Walk(Tz::IBNode* node, int depth)
{
    while (node != nullptr) {
        char* name = nullptr;
        node->GetName(&name);
        const char* attribute = nullptr;
        for (unsigned int i = 0; node->GetAttr(i, attribute) == 0; ++i) {
            char* text = nullptr;
            int value = 0;
            node->GetAttrText(attribute, &text);
            node->GetAttrInt32(attribute, &value);
        }
        if (depth < 64) {
            Tz::IBNode* child = nullptr;
            if (node->GetChildFirst(&child) == 0) {
                Walk(child, depth + 1);
            }
        }
        if (depth == 1) {
            node->SetAttrInt32("Seen", depth);
        }
        Tz::IBNode* next = nullptr;
        node->GetNext(&next);
        node->Release();
        node = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IBDoc* doc = IBDoc_Load_Buffer(data, size);
    if (doc == nullptr) {
        return 0;
    }
    Tz::IBNode* first = nullptr;
    if (doc->GetChildFirst(&first) == 0) {
        Walk(first, 0);
    }
    Tz::IBNode* top = nullptr;
    if (doc->GetChildFirst(&top) == 0) {
        top->Copy(top);
        Tz::IBNode* child = nullptr;
        if (top->GetChildFirst(&child) == 0) {
            top->DelChild(child);
            child->Release();
        }
        top->Release();
    }
    // Saving syncs to disk, so only a deterministic share of the inputs takes that path.
    if (size % 8 == 0) {
        static const std::string path = "/tmp/zelmar-fuzz-" + std::to_string(getpid()) + ".xml";
        doc->Save_As(path.c_str());
        unlink(path.c_str());
    }
    doc->Release();
    return 0;
}

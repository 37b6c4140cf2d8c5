// XML documents as every deliverable sees them: a document (IBDoc) and handles on its elements (Tz::IBNode).
// Plug-ins built elsewhere call these through their vtables, so the operation order below is fixed.
#pragma once

#include <cstdint>

namespace Tz
{

// A handle on one element. Every operation except Add_Ref and Release answers 0 for success and 4 for
// failure. Element and attribute names compare without regard to ASCII case, except in DelAttr.
class IBNode
{
public:
    virtual int32_t GetName(char** out) = 0;                                    // slot 0
    virtual int32_t SetName(const char* name) = 0;                              // slot 1
    virtual int32_t Copy(IBNode* source) = 0;                                   // slot 2
    virtual int32_t GetAttr(unsigned int index, const char*& name) = 0;         // slot 3
    virtual int32_t DelAttr(const char* name) = 0;                              // slot 4
    virtual int32_t GetAttrInt32(const char* name, int* value) = 0;             // slot 5
    virtual int32_t GetAttrText(const char* name, char** value) = 0;            // slot 6
    virtual int32_t SetAttrInt32(const char* name, int value) = 0;              // slot 7
    virtual int32_t SetAttrText(const char* name, const char* value) = 0;       // slot 8
    // Answers 0 with *out null at the end of the list: loops test the handle, not the result.
    virtual int32_t GetNext(IBNode** out) = 0;                                  // slot 9
    virtual int32_t GetNext(const char* name, IBNode** out) = 0;                // slot 10
    // Answers 4 when there is no child element.
    virtual int32_t GetChildFirst(IBNode** out) = 0;                            // slot 11
    virtual int32_t GetChildFirst(const char* name, IBNode** out) = 0;          // slot 12
    virtual int32_t AddChildEmpty(const char* name, IBNode** out) = 0;          // slot 13
    virtual int32_t DelChild(IBNode* child) = 0;                                // slot 14
    virtual int32_t Del() = 0;                                                  // slot 15
    virtual int32_t Add_Ref() = 0;                                              // slot 16
    virtual int32_t Release() = 0;                                              // slot 17
};

} // namespace Tz

// A whole document with one owner and no reference count; Release destroys it, after every handle on it
// has been released.
class IBDoc
{
public:
    virtual int32_t Get_Initialized() = 0;                                       // slot 0
    virtual int32_t Save() = 0;                                                  // slot 1
    virtual int32_t Save_As(const char* path) = 0;                               // slot 2
    virtual int32_t GetChildFirst(Tz::IBNode** out) = 0;                         // slot 3
    virtual int32_t GetChildFirst(const char* name, Tz::IBNode** out) = 0;       // slot 4
    virtual int32_t AddChildEmpty(const char* name, Tz::IBNode** out) = 0;       // slot 5
    virtual int32_t DelChild(Tz::IBNode* child) = 0;                             // slot 6
    virtual void Release() = 0;                                                  // slot 7
};

// Exported by the zelmar program (plain unmangled names). Each answers null when the document could not be made.
// A document whose elements nest deeper than the layer's bound (BDOC_DEPTH_MAX in Engine/BNode.h, a few thousand
// levels) is refused, and AddChildEmpty and Copy answer 4 rather than nest deeper, so a deep file never crashes.
extern "C" {
__attribute__((visibility("default"))) IBDoc* IBDoc_Create();
__attribute__((visibility("default"))) IBDoc* IBDoc_Load(const char* path);
__attribute__((visibility("default"))) IBDoc* IBDoc_Load_Buffer(const void* buffer, unsigned long size);
}

namespace Tz
{
// Signatures for callers that look the exports up with dlsym.
using tIBDoc_Create = IBDoc* (*)();
using tIBDoc_Load = IBDoc* (*)(const char* path);
using tIBDoc_Load_Buffer = IBDoc* (*)(const void* buffer, unsigned long size);
} // namespace Tz

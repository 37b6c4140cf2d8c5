// Reading a test's configuration document: a holder of one element reference, child lookups and counts, and
// attribute names and texts as the element stores them.
#pragma once

#include "Interfaces/TzBNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// One reference on an element of the test's document.
struct CTestNode
{
    Tz::IBNode* p = nullptr;
    CTestNode() = default;
    explicit CTestNode(Tz::IBNode* node)
        : p(node)
    {
    }
    CTestNode(const CTestNode&) = delete;
    CTestNode& operator=(const CTestNode&) = delete;
    ~CTestNode()
    {
        if (p)
        {
            p->Release();
        }
    }
};

inline Tz::IBNode* Test_Child(Tz::IBNode* parent, const char* name)
{
    Tz::IBNode* child = nullptr;
    if (!parent || parent->GetChildFirst(name, &child) != 0)
    {
        return nullptr;
    }
    return child;
}

inline Tz::IBNode* Test_Add(Tz::IBNode* parent, const char* name)
{
    Tz::IBNode* child = nullptr;
    EXPECT_EQ(0, parent->AddChildEmpty(name, &child));
    return child;
}

// The children of that name.
inline size_t Test_Count(Tz::IBNode* parent, const char* name)
{
    size_t count = 0;
    for (Tz::IBNode* child = Test_Child(parent, name); child;)
    {
        count++;
        Tz::IBNode* next = nullptr;
        if (child->GetNext(name, &next) != 0)
        {
            next = nullptr;
        }
        child->Release();
        child = next;
    }
    return count;
}

// Attribute names in document order.
inline std::vector<std::string> Test_Attributes(Tz::IBNode* node)
{
    std::vector<std::string> names;
    const char*              name = nullptr;
    for (unsigned index = 0; node && node->GetAttr(index, name) == 0 && name; index++)
    {
        names.emplace_back(name);
    }
    return names;
}

inline std::string Test_Text(Tz::IBNode* node, const char* name)
{
    char* text = nullptr;
    if (!node || node->GetAttrText(name, &text) != 0 || !text)
    {
        return "<none>";
    }
    return text;
}

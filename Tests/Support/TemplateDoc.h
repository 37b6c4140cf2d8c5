// The configuration template as a document of its own, and its component elements by name: tests and benchmarks
// give a component the element a fresh configuration gives it.
#pragma once

#include "Engine/XmlMerge.h"
#include "Interfaces/TzBNode.h"

#include <cstring>

class CTemplateDoc
{
public:
    CTemplateDoc()
    {
        size_t size = 0;
        const unsigned char* data = Config_Template(size);
        m_pDoc = IBDoc_Load_Buffer(data, size);
    }
    CTemplateDoc(const CTemplateDoc&) = delete;
    CTemplateDoc& operator=(const CTemplateDoc&) = delete;
    ~CTemplateDoc()
    {
        if (m_pDoc)
        {
            m_pDoc->Release();
        }
    }

    // The "Element" whose "Name" is name, with one reference for the caller; null when there is none.
    Tz::IBNode* Element(const char* name) const
    {
        Tz::IBNode* root = nullptr;
        if (!m_pDoc || m_pDoc->GetChildFirst(&root) != 0 || !root)
        {
            return nullptr;
        }
        Tz::IBNode* element = nullptr;
        if (root->GetChildFirst("Element", &element) != 0)
        {
            element = nullptr;
        }
        root->Release();
        while (element)
        {
            char* text = nullptr;
            if (element->GetAttrText("Name", &text) == 0 && text && strcmp(text, name) == 0)
            {
                return element;
            }
            Tz::IBNode* next = nullptr;
            if (element->GetNext("Element", &next) != 0)
            {
                next = nullptr;
            }
            element->Release();
            element = next;
        }
        return nullptr;
    }

private:
    IBDoc* m_pDoc = nullptr;
};

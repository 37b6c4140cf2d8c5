// The trace viewer's configuration element for a test: the template's "Viewer: K3 Trace", or an element "Viewer"
// holding the given XML, each in a document of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Interfaces/TzBNode.h"
#include "Support/TemplateDoc.h"

class CViewerDoc
{
public:
    CViewerDoc()
        : m_pTemplate(new CTemplateDoc())
        , m_pViewer(m_pTemplate->Element("Viewer: K3 Trace"))
    {
        EXPECT_NE(nullptr, m_pViewer);
    }

    explicit CViewerDoc(const std::string& children)
    {
        const std::string text = "<Root><Viewer>" + children + "</Viewer></Root>";
        m_pDoc = IBDoc_Load_Buffer(text.data(), text.size());
        EXPECT_NE(nullptr, m_pDoc);
        Tz::IBNode* root = nullptr;
        if (m_pDoc && m_pDoc->GetChildFirst(&root) == 0 && root)
        {
            root->GetChildFirst("Viewer", &m_pViewer);
            root->Release();
        }
    }

    CViewerDoc(const CViewerDoc&) = delete;
    CViewerDoc& operator=(const CViewerDoc&) = delete;

    ~CViewerDoc()
    {
        if (m_pViewer)
        {
            m_pViewer->Release();
        }
        if (m_pDoc)
        {
            m_pDoc->Release();
        }
    }

    Tz::IBNode* Viewer() const { return m_pViewer; }

private:
    std::unique_ptr<CTemplateDoc> m_pTemplate;
    IBDoc*                        m_pDoc = nullptr;
    Tz::IBNode*                   m_pViewer = nullptr;
};

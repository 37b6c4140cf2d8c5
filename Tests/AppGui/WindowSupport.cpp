// A real core, and the main window over it, for the main-window tests.
#include "WindowSupport.h"

#include <QApplication>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <fstream>

#include <strings.h>

#include "Engine/XmlMerge.h"
#include "gTree.h"

namespace
{
// The first top-level element named "Element" whose Name is the window's.
Tz::IBNode* Find_Element(IBDoc* document)
{
    // Each node looked up here carries one reference: root is released before returning, and each
    // element whose Name does not match is released before moving to its next sibling, so the
    // caller owns only the element returned, or gets null.
    Tz::IBNode* root = nullptr;
    if (document->GetChildFirst("Root", &root) != 0 || !root) {
        return nullptr;
    }
    Tz::IBNode* element = nullptr;
    root->GetChildFirst("Element", &element);
    while (element) {
        char* name = nullptr;
        // The name is compared without regard to case; an element without a readable Name
        // attribute is skipped.
        if (element->GetAttrText("Name", &name) == 0 && name && strcasecmp(name, DEzovez::ELEMENT_NAME) == 0) {
            break;
        }
        Tz::IBNode* next = nullptr;
        element->GetNext("Element", &next);
        element->Release();
        element = next;
    }
    root->Release();
    return element;
}
} // namespace

CTestCore::CTestCore(const std::string& text, const std::function<void(Tz::IBNode*)>& editElement)
{
    m_sPath = m_cTemp / "Zelmar.xml";
    if (text.empty()) {
        std::string backup;
        EXPECT_TRUE(Prepare_Configuration(m_sPath.c_str(), backup));
    } else {
        std::ofstream(m_sPath, std::ios::trunc) << text;
    }
    // The element is edited in the file and saved before the core is made, so the core reads the
    // edited configuration; if no element is found, the test fails but the file is still saved and
    // the core still built.
    if (editElement) {
        IBDoc* document = IBDoc_Load(m_sPath.c_str());
        EXPECT_NE(nullptr, document);
        if (document) {
            Tz::IBNode* element = Find_Element(document);
            EXPECT_NE(nullptr, element);
            if (element) {
                editElement(element);
                element->Release();
            }
            document->Save();
            document->Release();
        }
    }
    m_pCore = new CZelmar(m_sPath.c_str(), CZelmar::eModeGui);
    CZelmar::eError error = CZelmar::eErrorNone;
    // A failed initialisation fails the test with its error code, yet the core is kept and the
    // test carries on with it.
    EXPECT_TRUE(m_pCore->Get_Initialized(error)) << "error " << error;
}

CTestCore::~CTestCore()
{
    delete m_pCore;
}

Tz::IBNode* CTestCore::Element()
{
    GUID guid{};
    Tz::GUID_From_Text(DEzovez::ELEMENT_GUID, guid);
    return m_pCore->Get_Node(&guid, DEzovez::ELEMENT_NAME);
}

std::string CTestCore::Attribute(const char* child, const char* name)
{
    std::string value = "<none>";
    Tz::IBNode* element = Element();
    Tz::IBNode* node = nullptr;
    if (element && element->GetChildFirst(child, &node) == 0 && node) {
        char* text = nullptr;
        if (node->GetAttrText(name, &text) == 0 && text) {
            value = text;
        }
        node->Release();
    }
    if (element) {
        element->Release();
    }
    return value;
}

void CWindowTest::SetUp()
{
    // Closing the window must not quit the application, which the following tests still run on.
    QApplication::setQuitOnLastWindowClosed(false);
    m_pCore = std::make_unique<CTestCore>();
    m_pWindow = std::make_unique<DEzovez>(m_pCore->Core(), m_cStart, nullptr, 0);
    m_pWindow->Tick_Timer()->stop();
}

void CWindowTest::TearDown()
{
    // A set-up that stopped early may have made no window.
    if (m_pWindow) {
        m_pWindow->close();
        m_pWindow.reset();
    }
    m_pCore.reset();
}

std::vector<QTreeWidgetItemStream*> CWindowTest::Stream_Rows() const
{
    // The iterator walks the whole tree, nested rows included; items for which As_Stream gives
    // null are left out.
    std::vector<QTreeWidgetItemStream*> rows;
    for (QTreeWidgetItemIterator it(m_pWindow->Form().m_pNodes); *it; ++it) {
        if (QTreeWidgetItemStream* row = As_Stream(*it)) {
            rows.push_back(row);
        }
    }
    return rows;
}

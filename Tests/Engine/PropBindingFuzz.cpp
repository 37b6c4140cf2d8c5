// libFuzzer target: the property binding. The input is loaded as a configuration document; the properties of its
// Core and of every component element are loaded, changed a little, saved back into the document and loaded again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Engine/PropData.h"
#include "Property.h"

namespace {

// The core's root group, bound to nothing, with one group per PropGroup holder under Root (Core and each Element).
CProperty* Load_Tree(IBDoc* doc)
{
    CProperty* tree = nullptr;
    if (!CProperty::Create(nullptr, CProperty::eGroup, "Root", tree) || tree == nullptr) {
        return nullptr;
    }
    tree->Set_Data(new CPropData(nullptr));
    Tz::IBNode* root = nullptr;
    if (doc->GetChildFirst("Root", &root) != 0) {
        return tree;
    }
    Tz::IBNode* element = nullptr;
    root->GetChildFirst(&element);
    for (int index = 0; element != nullptr; ++index) {
        CProperty* group = nullptr;
        const std::string name = "Component " + std::to_string(index);
        if (CProperty::Create(tree, CProperty::eGroup, name.c_str(), group) && group != nullptr) {
            group->Set_Data(new CPropData(element));
            PropBinding::Load_Properties(element, group);
            group->Release();
        }
        Tz::IBNode* next = nullptr;
        element->GetNext(&next);
        element->Release();
        element = next;
    }
    root->Release();
    return tree;
}

// Changes every property below the group the way the dialog would, and adds one new property per group.
void Change(CProperty* group)
{
    const uint32_t count = group->Get_SubItems_Count();
    for (uint32_t i = 0; i < count; ++i) {
        CProperty* child = nullptr;
        if (!group->Get_SubItem_By_Index(i, child) || child == nullptr) {
            continue;
        }
        switch (child->Get_Type()) {
        case CProperty::eInt:
            child->Set_Value(static_cast<long long>(i));
            break;
        case CProperty::eText:
            child->Set_Value("changed");
            break;
        case CProperty::eEnum:
            child->Set_Current_Index(0);
            break;
        default:
            break;
        }
        child->Set_Flags(child->Get_Flags() | CProperty::eUserModified);
        child->Release();
    }
    CProperty* added = nullptr;
    if (CProperty::Create(group, CProperty::eText, "Added at run time", added) && added != nullptr) {
        added->Set_Value("new");
        added->Release();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IBDoc* doc = IBDoc_Load_Buffer(data, size);
    if (doc == nullptr) {
        return 0;
    }
    CProperty* tree = Load_Tree(doc);
    if (tree != nullptr) {
        for (uint32_t i = 0; i < tree->Get_SubItems_Count(); ++i) {
            CProperty* group = nullptr;
            if (tree->Get_SubItem_By_Index(i, group) && group != nullptr) {
                Change(group);
                group->Release();
            }
        }
        PropBinding::Save_Properties(tree);
        tree->Release();
    }
    // What the save wrote loads again.
    CProperty* again = Load_Tree(doc);
    if (again != nullptr) {
        PropBinding::Save_Properties(again);
        again->Release();
    }
    doc->Release();
    return 0;
}

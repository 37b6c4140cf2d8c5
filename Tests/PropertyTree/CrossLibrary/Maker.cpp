// Shared library that builds a settings tree with its own copy of the node code, as the server does.
#include "Property.h"

#define MAKER_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// Refuses negative Int values; lives in this library, so other libraries' setters call into it.
class CNonNegative : public CProperty::IApplyer
{
public:
    CProperty::tBool Apply(CProperty* property, const void*) override
    {
        long long value = 0;
        return property->Get_Type() != CProperty::eInt || (property->Get_Value(value) && value >= 0);
    }
};

CNonNegative g_cNonNegative;
} // namespace

MAKER_EXPORT CProperty* Maker_Build_Tree()
{
    CProperty* root = nullptr;
    CProperty* node = nullptr;
    if (!CProperty::Create(nullptr, CProperty::eGroup, "Root", root))
    {
        return nullptr;
    }
    if (CProperty::Create(root, CProperty::eInt, "Core/User Interface/Width", node))
    {
        node->Set_Range(0, 5000);
        node->Set_Value(800LL);
        node->Release();
    }
    if (CProperty::Create(root, CProperty::eText, "Core/Logging/Path", node))
    {
        node->Set_Value("/tmp/logs");
        node->Set_Flags(CProperty::ePath | CProperty::eDir);
        node->Release();
    }
    if (CProperty::Create(root, CProperty::eEnum, "Core/Logging/Level", node))
    {
        node->Add_Item("Info", 2);
        node->Add_Item("Error", 4);
        node->Set_Current_Index(1);
        node->Release();
    }
    root->Set_Applyer(&g_cNonNegative, 1);
    return root;
}

// Reads a node by path with this library's code: the Int value, or -1 when absent.
MAKER_EXPORT long long Maker_Read_Int(CProperty* root, const char* path)
{
    CProperty* node  = nullptr;
    long long  value = -1;
    if (root->Get_SubItem(path, node))
    {
        node->Get_Value(value);
        node->Release();
    }
    return value;
}

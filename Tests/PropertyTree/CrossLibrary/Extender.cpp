// Shared library that reads and extends a tree it did not build, as a viewer plug-in does.
#include "Property.h"

#include <string>

#define EXTENDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
int g_iReleased = 0;

// Data that only this library's code can destroy; its count shows whose code ran.
class CMarker : public CProperty::IData
{
public:
    void Release() override
    {
        g_iReleased++;
        delete this;
    }
};
} // namespace

EXTENDER_EXPORT int Extender_Released_Markers()
{
    return g_iReleased;
}

// Reads what the maker stored, adds a group with items of its own and tries a vetoed change.
// Answers a bit mask of the checks that passed (all seven: 0x7F).
EXTENDER_EXPORT int Extender_Extend(CProperty* root)
{
    int        passed = 0;
    CProperty* node   = nullptr;
    long long  value  = 0;
    if (root->Get_SubItem("Core/User Interface/Width", node))
    {
        long long min = 0;
        long long max = 0;
        if (node->Get_Value(value) && value == 800 && node->Get_Range(min, max) && max == 5000)
        {
            passed |= 0x01;
        }
        // The maker's applyer, reached through the node, refuses this.
        if (!node->Set_Value(-1LL) && node->Get_Value(value) && value == 800)
        {
            passed |= 0x02;
        }
        node->Release();
    }
    if (root->Get_SubItem("Core/Logging/Path", node))
    {
        std::string text;
        const uint32_t flags = node->Get_Flags();
        if (node->Get_Value_Copy(text) && text == "/tmp/logs" && flags == (CProperty::ePath | CProperty::eDir))
        {
            passed |= 0x04;
        }
        node->Release();
    }
    if (root->Get_SubItem("Core/Logging/Level", node))
    {
        int32_t     index = -1;
        const char* text  = nullptr;
        if (node->Get_Current_Index(index) && node->Get_Item(static_cast<uint32_t>(index), text, value) &&
            std::string(text) == "Error" && value == 4)
        {
            passed |= 0x08;
        }
        node->Release();
    }
    if (CProperty::Create(root, CProperty::eText, "Viewer/Editor/Colour", node))
    {
        node->Set_Value("#ff0000");
        node->Set_Flags(CProperty::eColor);
        node->Set_Data(new CMarker());
        node->Release();
        passed |= 0x10;
    }
    CProperty* logging = nullptr;
    if (root->Get_SubItem("Core/Logging", logging))
    {
        if (CProperty::Create(logging, CProperty::eInt, "Verbosity", node))
        {
            node->Set_Data(new CMarker());
            node->Release();
            passed |= 0x20;
        }
        logging->Release();
    }
    // Clash with the maker's node, ignoring case.
    if (!CProperty::Create(root, CProperty::eInt, "core/user interface/WIDTH", node) ||
        !CProperty::Create(root, CProperty::eInt, "Core/User Interface/width", node))
    {
        passed |= 0x40;
    }
    return passed;
}

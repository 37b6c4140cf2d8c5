// Nodes built by one shared library are read, found by path and extended by another, and destroyed by a third
// copy of the node code: the layout and virtual slots are the only contract between them.
#include "Property.h"

#include <gtest/gtest.h>
#include <string>

extern "C" CProperty* Maker_Build_Tree();
extern "C" long long  Maker_Read_Int(CProperty* root, const char* path);
extern "C" int        Extender_Extend(CProperty* root);
extern "C" int        Extender_Released_Markers();

TEST(PropertyCrossLibrary, NodesMadeByOneLibraryAreFoundAndExtendedByAnother)
{
    CProperty* root = Maker_Build_Tree();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Extender_Extend(root), 0x7F);

    // What the extender added is seen by the maker's code and by this program's.
    CProperty* colour = nullptr;
    ASSERT_TRUE(root->Get_SubItem("Viewer/Editor/Colour", colour));
    std::string text;
    EXPECT_TRUE(colour->Get_Value_Copy(text));
    EXPECT_EQ(text, "#ff0000");
    colour->Release();
    EXPECT_EQ(Maker_Read_Int(root, "Core/Logging/Verbosity"), 0);
    EXPECT_EQ(Maker_Read_Int(root, "Core/User Interface/Width"), 800);

    // The maker's applyer was installed before the extender's nodes existed, the new Int has none.
    CProperty* verbosity = nullptr;
    ASSERT_TRUE(root->Get_SubItem("Core/Logging/Verbosity", verbosity));
    EXPECT_TRUE(verbosity->Set_Value(-3LL));
    verbosity->Release();

    // Releasing the root here destroys the extender's nodes through their own virtual destructors.
    EXPECT_EQ(Extender_Released_Markers(), 0);
    EXPECT_EQ(root->Release(), 0);
    EXPECT_EQ(Extender_Released_Markers(), 2);
}

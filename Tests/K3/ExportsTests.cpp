// A shared module that links the K3 library exports the K3 entry points and nothing else, and objects created by
// its copy of the library are found by name from another copy.
#include "K3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <dlfcn.h>

namespace
{

// The entry points dlsym must find in the module.
const char* const g_pExports[] = {"K3_Create_Client",     "K3_Last_Error",        "K3_Get_Shared",
                                  "K3_Flush",             "K3_Exceptional_Flush", "K3_Set_Crash_Handler",
                                  "K3_Clr_Crash_Handler"};

// Lists the module's defined dynamic symbols through nm. The text is empty when popen fails, and
// the check for K3_Create_Client that follows then fails.
std::string Defined_Dynamic_Symbols(const char* path)
{
    std::string text;
    FILE*       pipe = popen((std::string("nm -D --defined-only ") + path).c_str(), "r");
    if (!pipe)
    {
        return text;
    }
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe))
    {
        text += buffer;
    }
    pclose(pipe);
    return text;
}

} // namespace

TEST(K3Exports, ModuleExportsTheEntryPointsAndHidesTheRest)
{
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so each dlsym on the handle
    // finds the module's own copy.
    void* module = dlopen(K3_EXPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    for (const char* name : g_pExports)
    {
        EXPECT_NE(nullptr, dlsym(module, name)) << name;
    }
    const std::string symbols = Defined_Dynamic_Symbols(K3_EXPORT_MODULE);
    ASSERT_NE(std::string::npos, symbols.find("K3_Create_Client")) << symbols;
    // Each name is searched as a substring of nm's text, so a match anywhere, even inside a longer
    // mangled name, counts as visible.
    const char* const hidden[] = {"CClient", "CClNull", "CShared", "CJournal", "CLock", "Get_Argument_Text_Value",
                                  "K3_Set_Last_Error", "K3_Share", "ChHandler", "g_stContext"};
    for (const char* name : hidden)
    {
        EXPECT_EQ(std::string::npos, symbols.find(name)) << name << " is visible:\n" << symbols;
    }
    dlclose(module);
}

TEST(K3Exports, ObjectSharedByOneLibraryCopyIsFoundFromAnother)
{
    void* module = dlopen(K3_EXPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    auto create = reinterpret_cast<IK3_Client* (*)(const char*)>(dlsym(module, "K3_Create_Client"));
    auto fetch = reinterpret_cast<IK3_Client* (*)(const char*)>(dlsym(module, "K3_Get_Shared"));
    ASSERT_TRUE(create && fetch);
    // The module's K3_Get_Shared must be a different function from this executable's; otherwise
    // the lookup below would not cross between two copies.
    ASSERT_NE(reinterpret_cast<void*>(fetch), reinterpret_cast<void*>(&K3_Get_Shared));

    IK3_Client* client = create("/K3.Sink=Null");
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(client->Share("Cross"));
    IK3_Client* mine = K3_Get_Shared("Cross");
    EXPECT_EQ(client, mine);
    IK3_Client* theirs = fetch("Cross");
    EXPECT_EQ(client, theirs);
    mine->Release();
    theirs->Release();
    // Both lookups added references; after they are released, the creator's Release is the last
    // and returns 0, and the name is no longer found.
    EXPECT_EQ(0, client->Release());
    EXPECT_EQ(nullptr, K3_Get_Shared("Cross"));
    dlclose(module);
}

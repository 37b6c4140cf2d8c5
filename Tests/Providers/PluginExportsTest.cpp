// The provider and dispatcher plug-in libraries as the core loads them: their descriptions (GUID, kind, interface
// version, name as the configuration template has them) and exactly the exports of their kind, nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"

namespace
{
// One plug-in's expected self-description and the only entry points it may export.
struct sCase
{
    const char* path;
    GUID guid;
    Tz::ePluginType type;
    const char* name;
    // Names from `everything` that dlsym must find; every other name in that list must be absent.
    std::vector<const char*> exports;
};
} // namespace

TEST(PluginExports, EachLibraryDescribesItselfAndExportsOnlyItsKindsEntryPoints)
{
    const sCase cases[] = {
        {NETWORK_PLUGIN, Tz::GUID_PROVIDER_NETWORK, Tz::ePluginProvider, "Provider: K3 network",
         {"Get_Plugin_Info", "Create_Provider", "Check_Settings"}},
        {DUMP_PLUGIN, Tz::GUID_PROVIDER_DUMP, Tz::ePluginProvider, "Provider: K3 dump",
         {"Get_Plugin_Info", "Create_Provider"}},
        {DISPATCHER_PLUGIN, Tz::GUID_DISPATCHER_CORE, Tz::ePluginDispatcher, "Dispatcher: Core",
         {"Get_Plugin_Info", "Create_Dispatcher"}},
    };
    // Every entry point the core may look up; each library is probed for all of them, so an extra
    // export fails as surely as a missing one.
    const char* const everything[] = {"Get_Plugin_Info", "Is_Stream_Supported", "Create_Viewer", "Create_Provider",
                                      "Create_Storage",  "Open_Storage",        "Create_Dispatcher",
                                      "Create_Processor", "K3_Create_Client",   "K3_Get_Shared_Trace", "Check_Settings"};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // RTLD_NOW resolves every symbol at load, so a library with an unresolved dependency fails
        // here rather than at its first call.
        void* library = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        for (const char* symbol : everything)
        {
            bool wanted = false;
            for (const char* name : c.exports)
            {
                // A linear search of the case's exports; for the dump provider, "Check_Settings"
                // finds no match, so dlsym must return null for it.
                wanted = wanted || std::string(name) == symbol;
            }
            EXPECT_EQ(dlsym(library, symbol) != nullptr, wanted) << symbol;
        }
        auto info_of = reinterpret_cast<Tz::tGet_Plugin_Info>(dlsym(library, "Get_Plugin_Info"));
        ASSERT_NE(info_of, nullptr);
        EXPECT_EQ(info_of(nullptr), Tz::eBadArgument);
        // Zeroed first, so every field checked below holds either what the library wrote or zero.
        Tz::stPluginInfo info{};
        ASSERT_EQ(info_of(&info), Tz::eOk);
        EXPECT_TRUE(Tz::GUID_Equal(info.sGUID, c.guid));
        EXPECT_EQ(info.dwType, static_cast<uint32_t>(c.type));
        EXPECT_EQ(info.dwVersion, Tz::INTERFACE_VERSION);
        EXPECT_EQ(info.qwReserved, 0u);
        EXPECT_STREQ(info.pName, c.name);
        // Creation without somewhere to put the object is refused.
        if (c.type == Tz::ePluginProvider)
        {
            auto create = reinterpret_cast<Tz::tCreate_Provider>(dlsym(library, "Create_Provider"));
            // A null out pointer is refused before any other argument matters.
            EXPECT_EQ(create(nullptr, nullptr, nullptr, nullptr), Tz::eBadArgument);
            Tz::IProvider* provider = nullptr;
            // With somewhere to put the object but no core or settings, creation is refused and
            // the out pointer must stay null.
            EXPECT_EQ(create(nullptr, nullptr, nullptr, &provider), Tz::eBadArgument);
            EXPECT_EQ(provider, nullptr);
        }
        else
        {
            auto create = reinterpret_cast<Tz::tCreate_Dispatcher>(dlsym(library, "Create_Dispatcher"));
            Tz::IDispatcher* dispatcher = nullptr;
            EXPECT_EQ(create(nullptr, nullptr, nullptr, nullptr), Tz::eBadArgument);
            // Only the out pointer is checked here: it must stay null whatever the call returns.
            create(nullptr, nullptr, nullptr, &dispatcher);
            EXPECT_EQ(dispatcher, nullptr);
        }
        dlclose(library);
    }
}

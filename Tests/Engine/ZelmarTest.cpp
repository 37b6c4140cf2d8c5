// The core in this process where no plug-in folder is needed: the self-logging option string and a core whose
// configuration could not be loaded.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "Engine/BNode.h"
#include "Engine/Zelmar.h"
#include "FixtureSupport.h"
#include "Property.h"
#include "Support/TempFolder.h"

namespace
{
// The fixed options expected before Dir and Sink in every option string.
constexpr const char* PREFIX = "/K3.Addr=127.0.0.1 /K3.PSize=1472 /K3.Pool=8192 /K3.Roll=100mb /K3.Files=5 /K3.Eto=0 ";

CProperty* Make_Enum(CProperty* root, const char* path, std::initializer_list<std::pair<const char*, long long>> items,
                     int32_t current)
{
    CProperty* node = nullptr;
    // The path uses slashes to name nested groups under root. The property stays reachable through
    // root after this helper drops its own reference, because Logging_Options later reads it from
    // there.
    CProperty::Create(root, CProperty::eEnum, path, node);
    for (const auto& item : items) {
        node->Add_Item(item.first, item.second);
    }
    node->Set_Current_Index(current);
    node->Release();
    return node;
}

void Make_Text(CProperty* root, const char* path, const std::string& value)
{
    CProperty* node = nullptr;
    CProperty::Create(root, CProperty::eText, path, node);
    node->Set_Value(value.c_str());
    node->Release();
}
} // namespace

TEST(CoreLogging, OptionStringFollowsTheLoggingProperties)
{
    CTempFolder temp;
    // The folder exists but has a double quote in its name. The option string quotes the folder,
    // so such a folder is refused and the fallback is used instead.
    const std::string quoted = temp / "a\"b";
    mkdir(quoted.c_str(), 0755);
    const std::string fallback = "/home/someone/Zelmar/Logs/";
    struct Case
    {
        const char* name;
        int32_t enable;          // current index of Enable (items Off 0, On 1), -2: no such property
        const char* path;        // null: no Path property
        const char* sink;        // null: no Sink property
        int32_t verbosity;       // current index of Verbosity (items 0..5), -2: no such property
        bool on;
        std::string folder;
        const char* sinkText;
        int32_t level;
    };
    // When Enable is missing or Off, the result is false and the options are not checked. A
    // missing Sink gives FileBin and a missing Verbosity gives level 1. A folder that does not
    // exist falls back, and a sink text that is not a known name falls back to FileBin, so its
    // text never appears in the string.
    const Case cases[] = {
        {"no Enable", -2, nullptr, nullptr, -2, false, "", "", 0},
        {"Enable Off", 0, nullptr, nullptr, -2, false, "", "", 0},
        {"defaults", 1, nullptr, nullptr, -2, true, fallback, "FileBin", 1},
        {"existing folder", 1, temp.Path().c_str(), "Null", 4, true, temp.Path(), "Null", 4},
        {"missing folder", 1, "/no/such/folder", "Console", 0, true, fallback, "Console", 0},
        {"quote in folder", 1, quoted.c_str(), nullptr, 2, true, fallback, "FileBin", 2},
        {"unknown sink", 1, nullptr, "Null /K3.Dir=/etc", -2, true, fallback, "FileBin", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProperty* root = nullptr;
        ASSERT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Root", root));
        if (c.enable != -2) {
            Make_Enum(root, "Core/Logging/Enable", {{"Off", 0}, {"On", 1}}, c.enable);
        }
        if (c.path) {
            Make_Text(root, "Core/Logging/Path", c.path);
        }
        if (c.sink) {
            // FileBin sits at index 0 and the case's sink at index 1, and index 1 is selected.
            Make_Enum(root, "Core/Logging/Sink", {{"FileBin", 0}, {c.sink, 1}}, 1);
        }
        if (c.verbosity != -2) {
            Make_Enum(root, "Core/Logging/Verbosity", {{"Trace", 0}, {"Debug", 1}, {"Info", 2}, {"Warning", 3},
                                                       {"Error", 4}, {"Critical", 5}}, c.verbosity);
        }
        CWString options;
        int32_t level = -1;
        EXPECT_EQ(CZelmar::Logging_Options(root, fallback.c_str(), options, level), c.on);
        if (c.on) {
            // The folder is written in quotes after /K3.Dir, and the string ends with a space.
            EXPECT_EQ(std::string(options.Get()),
                      std::string(PREFIX) + "/K3.Dir=\"" + c.folder + "\" /K3.Sink=" + c.sinkText + " ");
            EXPECT_EQ(level, c.level);
        }
        root->Release();
    }
}

TEST(CoreLogging, UnusableConfigurationGivesAnUninitialisedCoreThatRefusesStreams)
{
    CTempFolder temp;
    // Both a missing file and a path that names a folder leave the core uninitialised with
    // eErrorConfig.
    for (const std::string& path : {temp / "missing.xml", temp.Path()}) {
        SCOPED_TRACE(path);
        auto* core = new CZelmar(path.c_str(), CZelmar::eModeGui);
        CZelmar::eError error = CZelmar::eErrorNone;
        EXPECT_EQ(core->Get_Initialized(error), 0);
        EXPECT_EQ(error, CZelmar::eErrorConfig);
        EXPECT_STREQ(core->Get_Config_Path(), path.c_str());

        Tz::IStorageReader* reader = Fixture::New_Reader("test", Tz::GUID_STREAM_TRACE, "R");
        EXPECT_EQ(core->Register_New_Stream(nullptr, reader, nullptr), Tz::eNotReady);
        EXPECT_EQ(core->Register_New_Stream(nullptr, nullptr, nullptr), Tz::eNotReady);
        reader->Release();
        // No live objects remain after the release, so the refused reader was not kept by the
        // core.
        EXPECT_EQ(Fixture::Live_Objects(), 0);

        // out is preset to a non-null value to show that a failed query clears it.
        void* out = reinterpret_cast<void*>(0x10);
        EXPECT_EQ(core->Query_Interface(static_cast<Tz::eInterface>(1), out), Tz::eUnknownInterface);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(core->Query_Interface(Tz::eCore, out), Tz::eOk);
        EXPECT_EQ(out, static_cast<void*>(static_cast<Tz::IUnknown*>(core)));
        // The successful query added a reference, so this Release leaves the one from
        // construction.
        EXPECT_EQ(core->Release(), 1);
        for (uint32_t type = 0; type < 7; ++type) {
            EXPECT_EQ(core->Get_Plugins_Count(static_cast<Tz::ePluginType>(type)), 0u);
        }
        EXPECT_STREQ(CZelmar::Get_Version(), "5.4.0.0");
        Tz::IStorageReader* opened = nullptr;
        EXPECT_EQ(core->Open_Storage(nullptr, &opened, nullptr), Tz::eBadArgument);
        EXPECT_EQ(core->Open_Storage(nullptr, nullptr, "/d/x.k3t"), Tz::eBadArgument);
        EXPECT_EQ(core->Import(nullptr), Tz::eBadArgument);
        GUID type = Tz::GUID_STREAM_TRACE;
        EXPECT_EQ(core->Create_Viewer(nullptr, &type, nullptr, nullptr, nullptr), nullptr);
        Tz::stPluginInfo info{};
        EXPECT_EQ(core->Get_Plugin_Info(Tz::ePluginStorage, 0, &info), 0);
        delete core;
    }
}

// A configuration whose Core holds groups nested levels deep, one property at the bottom.
static std::string Nested_Groups(size_t levels)
{
    // The bottom Prop sits at depth levels+3: Root, Core, the groups, then the Prop. With
    // BDOC_DEPTH_MAX-3 levels that is exactly BDOC_DEPTH_MAX, which loads. BDOC_DEPTH_MAX-1 levels
    // reach BDOC_DEPTH_MAX+2 and are refused.
    std::string text = "<Root Version=\"19\"><Core Flags=\"0\">";
    text.reserve(levels * 40 + 256);
    for (size_t i = 0; i < levels; ++i) {
        text += "<PropGroup Name=\"G\">";
    }
    text += "<Prop Name=\"Bottom\" Type=\"Text\" Value=\"b\"/>";
    for (size_t i = 0; i < levels; ++i) {
        text += "</PropGroup>";
    }
    return text + "</Core></Root>";
}

TEST(CoreConfiguration, DeeplyNestedGroupsAreRefusedOrLoadedWithoutCrashing)
{
    struct Case
    {
        size_t levels;
        bool loads;
    };
    // Root and Core take two levels of the document's bound.
    const Case cases[] = {{BDOC_DEPTH_MAX - 3, true}, {BDOC_DEPTH_MAX - 1, false}, {30000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        CTempFolder temp;
        const std::string path = temp / "Zelmar.xml";
        const std::string text = Nested_Groups(c.levels);
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, file);
        ASSERT_EQ(text.size(), fwrite(text.data(), 1, text.size(), file));
        fclose(file);

        auto* core = new CZelmar(path.c_str(), CZelmar::eModeGui);
        CZelmar::eError error = CZelmar::eErrorNone;
        // No plug-in folder here: a core that read its configuration goes on to report the missing plug-ins.
        EXPECT_EQ(0, core->Get_Initialized(error));
        // A configuration that loaded fails later, on the plug-ins, while a refused one stops at
        // the configuration.
        EXPECT_EQ(c.loads ? CZelmar::eErrorPlugins : CZelmar::eErrorConfig, error);
        CProperty* bottom = nullptr;
        std::string bottomPath = "Core";
        // Each level adds "/G", so 2 levels give "Core/G/G/Bottom".
        for (size_t i = 0; i < c.levels; ++i) {
            bottomPath += "/G";
        }
        bottomPath += "/Bottom";
        CProperty* root = core->Get_Properties();  // lent, not referenced
        // Get_SubItem returns nonzero when it finds the property; it can only be found when the
        // configuration loaded.
        EXPECT_EQ(c.loads, root != nullptr && root->Get_SubItem(bottomPath.c_str(), bottom) != 0);
        if (bottom != nullptr) {
            bottom->Release();
        }
        // Ending the core saves the properties back into the file it loaded.
        delete core;
    }
}


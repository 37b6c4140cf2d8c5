// The plug-in wrappers over real fixture libraries, loaded in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Engine/Plugins.h"
#include "FixtureSupport.h"
#include "Support/TempFolder.h"

namespace
{
// Stands for the core: counts the references the wrappers take.
class CFakeCore final : public Tz::IUnknown
{
public:
    // Refuses every interface; only the reference count matters to these tests.
    int32_t Query_Interface(Tz::eInterface, void*& out) override
    {
        out = nullptr;
        return Tz::eUnknownInterface;
    }
    int32_t Add_Ref() override { return ++count; }
    int32_t Release() override { return --count; }

    // Starts at the test's own reference, so each reference a wrapper holds shows above 1.
    int32_t count = 1;
};

// Path of a fixture's shared library: lib<name>.so under ENGINE_FIXTURE_DIR.
std::string Built(const std::string& fixture)
{
    return std::string(ENGINE_FIXTURE_DIR) + "/lib" + fixture + ".so";
}

// Opens a fixture library and reads its description, as the core's loader does.
struct stLoaded
{
    // When the library lacks Get_Plugin_Info, the description stays zeroed.
    explicit stLoaded(const std::string& fixture) : library(new CPSharedLib(Built(fixture).c_str()))
    {
        const auto get = library->Get_Export<Tz::tGet_Plugin_Info>("Get_Plugin_Info");
        if (get) {
            get(&info);
        }
    }
    ~stLoaded() { library->Release(); }

    CPSharedLib* library;
    Tz::stPluginInfo info{};
};

class Wrappers : public ::testing::Test
{
protected:
    // Points the fixture libraries' journal at a file in the test's temporary folder; Journal
    // reads it back line by line, and gives an empty list if the file does not exist.
    void SetUp() override { setenv(Fixture::ENV_JOURNAL, (m_temp / "journal.txt").c_str(), 1); }
    void TearDown() override { unsetenv(Fixture::ENV_JOURNAL); }

    std::vector<std::string> Journal() const
    {
        std::vector<std::string> lines;
        std::ifstream file(m_temp / "journal.txt");
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    CTempFolder m_temp;
    CFakeCore m_core;
};

bool Has_Line(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& candidate : lines) {
        if (candidate == line) {
            return true;
        }
    }
    return false;
}
} // namespace

TEST_F(Wrappers, StorageWithoutStreamSupportExportIsNotInitialised)
{
    // The library lacks the stream-support export, so the wrapper stays uninitialised and
    // Initialize answers failure.
    stLoaded loaded("FixMissingExports");
    ASSERT_TRUE(loaded.library->Is_Loaded());
    auto* storage = new CStorage(&m_core, nullptr, nullptr, nullptr, loaded.library, &loaded.info,
                                 Built("FixMissingExports").c_str());
    EXPECT_EQ(storage->Get_Initialized(), 0);
    EXPECT_EQ(storage->Initialize(), Tz::eFailure);
    // Even uninitialised, the wrapper holds one core reference, dropped on its Release.
    EXPECT_EQ(m_core.count, 2);
    storage->Release();
    EXPECT_EQ(m_core.count, 1);
}

TEST_F(Wrappers, StorageCreatesOnlyForStreamTypesItSupports)
{
    stLoaded loaded("FixStorageA");
    auto* storage = new CStorage(&m_core, nullptr, nullptr, nullptr, loaded.library, &loaded.info, "A");
    ASSERT_EQ(storage->Get_Initialized(), 1);
    Tz::stStreamInfo info{};
    info.sType = Tz::GUID_MAIN_WINDOW;
    // For an unsupported stream type the wrapper answers null, and the journal shows the library
    // was never called.
    EXPECT_EQ(storage->Create_Storage(&info), nullptr);
    EXPECT_FALSE(Has_Line(Journal(), "FixStorageA Create_Storage"));
    EXPECT_EQ(storage->Create_Storage(nullptr), nullptr);
    info.sType = Tz::GUID_STREAM_TELEMETRY;
    EXPECT_NE(storage->Create_Storage(&info), nullptr);
    EXPECT_TRUE(Has_Line(Journal(), "FixStorageA Create_Storage"));
    storage->Release();
}

TEST_F(Wrappers, OpenStorageReleasesAReaderThatCameWithAFailure)
{
    stLoaded loaded("FixStorageA");
    auto* storage = new CStorage(&m_core, nullptr, nullptr, nullptr, loaded.library, &loaded.info, "A");
    struct Case
    {
        const char* path;
        int32_t answer;
        bool reader;
    };
    // A "leak-" path makes the library answer failure while still handing back a reader; the
    // wrapper releases it and outputs null, and Live_Objects stays 0 after each case.
    const Case cases[] = {
        {"/d/leak-FixStorageA.k3t", Tz::eFailure, false},
        {"/d/open-FixStorageA.k3t", Tz::eOk, true},
        {"/d/other.k3t", Tz::eNotDone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A sentinel: it must be overwritten with null whenever no reader is returned.
        auto* reader = reinterpret_cast<Tz::IStorageReader*>(0x10);
        EXPECT_EQ(storage->Open_Storage(nullptr, &reader, c.path), c.answer);
        EXPECT_EQ(reader != nullptr, c.reader);
        if (reader) {
            reader->Release();
        }
        EXPECT_EQ(Fixture::Live_Objects(), 0);
    }
    // A null reader slot is refused as a bad argument.
    EXPECT_EQ(storage->Open_Storage(nullptr, nullptr, "/d/open-FixStorageA.k3t"), Tz::eBadArgument);
    storage->Release();
}

TEST_F(Wrappers, OnlyStorageAndViewerWrappersAskTheLibraryAboutStreams)
{
    stLoaded storageLibrary("FixStorageA");
    stLoaded viewerLibrary("FixViewerA");
    stLoaded dispatcherLibrary("FixDispatchA");
    std::vector<CPlugin*> wrappers = {
        new CStorage(&m_core, nullptr, nullptr, nullptr, storageLibrary.library, &storageLibrary.info, "S"),
        new CViewer(&m_core, nullptr, nullptr, nullptr, viewerLibrary.library, &viewerLibrary.info, "V"),
        new CDispatcher(&m_core, nullptr, nullptr, nullptr, dispatcherLibrary.library, &dispatcherLibrary.info,
                        "D"),
    };
    // The storage and viewer wrappers pass the question to their libraries; the dispatcher answers
    // eNotDone.
    const int32_t expected[] = {Tz::eOk, Tz::eOk, Tz::eNotDone};
    for (size_t i = 0; i < wrappers.size(); ++i) {
        ASSERT_EQ(wrappers[i]->Get_Initialized(), 1);
        EXPECT_EQ(wrappers[i]->Is_Stream_Supported(&Tz::GUID_STREAM_TRACE), expected[i]);
    }
    for (CPlugin* wrapper : wrappers) {
        wrapper->Release();
    }
    // The journal shows the dispatcher library released its object when the wrapper was released.
    EXPECT_TRUE(Has_Line(Journal(), "FixDispatchA release dispatcher"));
    EXPECT_EQ(m_core.count, 1);
}

TEST_F(Wrappers, DescriptionCopyClearsTheReservedFieldAndEndsTheName)
{
    stLoaded loaded("FixProcessor");
    Tz::stPluginInfo info = loaded.info;
    // Fills the reserved field and every byte of the name, leaving no terminator.
    info.qwReserved = 0x1234;
    memset(info.pName, 'x', sizeof(info.pName));
    auto* processor = new CProcessor(&m_core, nullptr, nullptr, nullptr, loaded.library, &info, "P");
    Tz::stPluginInfo copy{};
    EXPECT_EQ(processor->Get_Info(copy), Tz::eOk);
    // The copy clears the reserved field and terminates the name, so its length is the buffer size
    // minus one.
    EXPECT_EQ(copy.qwReserved, 0u);
    EXPECT_EQ(strlen(copy.pName), sizeof(copy.pName) - 1);
    EXPECT_EQ(processor->Initialize(), Tz::eOk);
    processor->Release();
}

TEST_F(Wrappers, EnumeratorListsStoragesInReverseAndDropsItsReferences)
{
    stLoaded first("FixStorageA");
    stLoaded second("FixStorageB");
    auto* storages = new CWrapperList<CStorage>();
    auto* a = new CStorage(&m_core, nullptr, nullptr, nullptr, first.library, &first.info, "A");
    auto* b = new CStorage(&m_core, nullptr, nullptr, nullptr, second.library, &second.info, "B");
    // a is appended before b, yet the enumerator lists b at index 0 and a at 1, with null past the
    // end.
    storages->Append(a);
    storages->Append(b);

    auto* enumerator = new CEnumerator_Storages(storages);
    EXPECT_EQ(enumerator->Get_Count(), 2u);
    EXPECT_EQ(enumerator->Get_Plugin(0), static_cast<Tz::IPlugin*>(b));
    EXPECT_EQ(enumerator->Get_Plugin(1), static_cast<Tz::IPlugin*>(a));
    EXPECT_EQ(enumerator->Get_Plugin(2), nullptr);
    // Add_Ref answers 3 while the enumerator lives and 2 after its last Release, so it held one
    // reference of its own.
    EXPECT_EQ(a->Add_Ref(), 3);
    a->Release();
    EXPECT_EQ(enumerator->Release(), 0);
    EXPECT_EQ(a->Add_Ref(), 2);
    a->Release();
    // The list is deleted rather than released; the core count back at 1 shows both wrappers were
    // freed with it.
    delete storages;
    EXPECT_EQ(m_core.count, 1);
}

// The core end to end: a host program run from a temporary program folder loads real fixture plug-ins, and the
// tests read what it printed and what the fixtures journalled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "FixtureSupport.h"
#include "Support/ProgramFolder/ProgramFolder.h"

namespace
{
// The fixtures among names in the order the core loaded them (their Get_Plugin_Info calls).
std::vector<std::string> Load_Order(const std::vector<std::string>& journal, const std::vector<std::string>& names)
{
    // Lines are read in journal order, and each line is compared with every name. Names are
    // distinct, so a line adds at most one entry. For example, with journal lines "FixStorageB
    // Get_Plugin_Info" and then "FixStorageA Get_Plugin_Info", and names {FixStorageA,
    // FixStorageB}, the result is {FixStorageB, FixStorageA}. A name with no such line is left
    // out, and a name journalled twice appears twice.
    std::vector<std::string> order;
    for (const std::string& line : journal) {
        for (const std::string& name : names) {
            // Exact equality: a line with more words after the call does not count as a load.
            if (line == name + " Get_Plugin_Info") {
                order.push_back(name);
            }
        }
    }
    return order;
}

// The first word of every journal line that has the given second word, in order.
std::vector<std::string> Callers_Of(const std::vector<std::string>& journal, const std::string& call)
{
    // The caller is everything before the first blank. The call must fill the second word exactly.
    std::vector<std::string> callers;
    for (const std::string& line : journal) {
        // A line with no blank has no second word and is skipped.
        const size_t blank = line.find(' ');
        // The call must be followed by the end of the line or a blank. For the call "Dispatch",
        // "FixDispatchA Dispatch 3" matches but "FixDispatchA Dispatched" does not.
        if (blank != std::string::npos && line.compare(blank + 1, call.size(), call) == 0 &&
            (line.size() == blank + 1 + call.size() || line[blank + 1 + call.size()] == ' ')) {
            callers.push_back(line.substr(0, blank));
        }
    }
    return callers;
}

// A configuration whose core logs everything through the console sink, onto standard output.
std::string Console_Logging()
{
    // Each Prop lists a single Item with Index 0, so the only choice on offer is the one named:
    // logging on, console sink, trace verbosity.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n"
           "<Core><PropGroup Name=\"Logging\">\n"
           "<Prop Name=\"Enable\" Type=\"Enum\" Index=\"0\"><Item Text=\"On\" Value=\"1\"/></Prop>\n"
           "<Prop Name=\"Sink\" Type=\"Enum\" Index=\"0\"><Item Text=\"Console\" Value=\"0\"/></Prop>\n"
           "<Prop Name=\"Verbosity\" Type=\"Enum\" Index=\"0\"><Item Text=\"Trace\" Value=\"0\"/></Prop>\n"
           "</PropGroup></Core>\n</Root>\n";
}

// True when a line of standard output ends in the message.
bool Logged(const std::vector<std::string>& output, const std::string& message)
{
    for (const std::string& line : output) {
        // A suffix match, because the console sink writes its own text in front of each message.
        const size_t size = message.size();
        // The length check comes first, so the comparison never starts before the beginning of a
        // shorter line.
        if (line.size() >= size && line.compare(line.size() - size, size, message) == 0) {
            return true;
        }
    }
    return false;
}

// Each fixture goes through the one-argument Add, in the order given.
void Add_All(CProgramFolder& folder, const std::vector<std::string>& fixtures)
{
    for (const std::string& fixture : fixtures) {
        folder.Add(fixture);
    }
}
} // namespace

TEST(Core, InitialisesStoragesDispatchersProcessorsThenProviders)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA", "FixProcessor", "FixViewerA"});
    // "init" prints the first line, then "list" prints six: providers, storages, viewers, alt,
    // dispatchers, processors.
    const auto run = folder.Run({"init", "list"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output[0], "initialized 1 error 0");
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(run.output[1], "providers 1 FixProviderA");
    EXPECT_EQ(run.output[2], "storages 1 FixStorageA");
    EXPECT_EQ(run.output[3], "viewers 1 FixViewerA");
    EXPECT_EQ(run.output[4], "alt 0");
    EXPECT_EQ(run.output[5], "dispatchers 1 FixDispatchA");
    EXPECT_EQ(run.output[6], "processors 1 FixProcessor");

    const auto& journal = run.journal;
    // Takes the latest of the five Get_Plugin_Info lines, so every later event is checked against
    // the end of loading, not against a single fixture.
    int lastLoad = -1;
    for (const char* name : {"FixProviderA", "FixStorageA", "FixDispatchA", "FixProcessor", "FixViewerA"}) {
        lastLoad = std::max(lastLoad, Line_Of(journal, std::string(name) + " Get_Plugin_Info"));
    }
    const int priority = Line_Of(journal, "FixDispatchA GetPriority");
    const int dispatcher = Line_Of(journal, "FixDispatchA Initialize");
    const int processor = Line_Of(journal, "FixProcessor Initialize");
    const int provider = Line_Of(journal, "FixProviderA Create_Provider");
    // Guards against every Line_Of lookup failing, which would leave the maximum at its starting
    // -1.
    ASSERT_GE(lastLoad, 0);
    // The chain is: all loaded, then the dispatcher's priority, its Initialize, the processor's
    // Initialize, provider creation, and all of it before the host reports it was constructed.
    EXPECT_LT(lastLoad, priority);
    EXPECT_LT(priority, dispatcher);
    EXPECT_LT(dispatcher, processor);
    EXPECT_LT(processor, provider);
    EXPECT_LT(provider, Line_Of(journal, "host constructed"));
}

TEST(Core, DispatchersAreAskedByDescendingPriorityKeepingLoadOrder)
{
    struct Case
    {
        const char* dispatch;
        const char* answer;
        size_t asked;   // how many dispatchers are asked before one chooses
    };
    // With "none", no dispatcher chooses, so all three are asked and the storage request fails.
    // With "first", the first one asked chooses and the others are never asked.
    const Case cases[] = {{"none", "storage 5 null", 3}, {"first", "storage 0 made", 1}};
    const std::vector<std::string> names = {"FixDispatchA", "FixDispatchB", "FixDispatchC"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dispatch);
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA", "FixDispatchB", "FixDispatchC"});
        // Priorities go by creation order: the first dispatcher loaded has 5, the second 9, the third 5.
        const auto run = folder.Run({"storage:trace"}, {{"ZELMAR_FIXTURE_PRIORITIES", "5,9,5"},
                                                        {"ZELMAR_FIXTURE_DISPATCH", c.dispatch}});
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.output.back(), c.answer);
        // Creation order, taken from the journal, fixes which fixture got which priority, whatever
        // order the folder scan produced.
        const auto loaded = Callers_Of(run.journal, "Create_Dispatcher");
        ASSERT_EQ(loaded.size(), 3u);
        // Priorities 5,9,5 put the second-created dispatcher first (9). The two with 5 tie and
        // keep creation order: first, then third.
        const std::vector<std::string> expected = {loaded[1], loaded[0], loaded[2]};
        const auto asked = Callers_Of(run.journal, "Dispatch");
        // Only a prefix of the expected order is compared, because asking stops at the dispatcher
        // that chooses.
        EXPECT_EQ(asked, std::vector<std::string>(expected.begin(), expected.begin() + c.asked));
        // Each priority was asked before any dispatcher was initialised.
        int lastPriority = -1;
        for (const std::string& name : names) {
            // The latest GetPriority line over all three fixtures must come before every
            // Initialize.
            lastPriority = std::max(lastPriority, Line_Of(run.journal, name + " GetPriority"));
        }
        for (const std::string& name : names) {
            EXPECT_LT(lastPriority, Line_Of(run.journal, name + " Initialize"));
        }
    }
}

TEST(Core, RegisteredPairReachesEverySubscriptionWithItsOwnReferences)
{
    struct Case
    {
        const char* request;
        const char* stream;   // the live stream's count as printed, or "null"
    };
    // Provider 1 + the other subscription's queue 1 + the host 1, then provider 1 + the host 2.
    const Case cases[] = {{"import:register:1:1", "3"}, {"import:register:1:1:nostream", "null"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA"});
        // The later subscription first: once it has the pair, the core has queued it into both.
        const auto run = folder.Run({"sub", "sub", c.request, "pull:1:5000", "pull:0:0", "pull:0:0"});
        ASSERT_EQ(run.status, 0);
        // Six commands, six lines: any extra or missing line means a command printed something
        // other than its single answer.
        ASSERT_EQ(run.output.size(), 6u);
        EXPECT_EQ(run.output[2], "import 0");
        EXPECT_EQ(run.output[3], std::string("pull 1 0 S0 reader 3 stream ") + c.stream);
        // Subscription 0 got the same pair from its own queue, with the same reference counts as
        // subscription 1.
        EXPECT_EQ(run.output[4], std::string("pull 0 0 S0 reader 3 stream ") + c.stream);
        // A second pull from subscription 0 answers 11 instead of a pair, because only one pair
        // was registered.
        EXPECT_EQ(run.output[5], "pull 0 11");
        // The provider's counters, printed once when it is released, show the single pair went
        // through with nothing refused and nothing left held.
        const auto released = Lines_With(run.journal, "FixProviderA release provider");
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0],
                  "FixProviderA release provider: registered 1 refused 0 without storage 0 still held 0");
    }
}

TEST(Core, SubscriptionReleasedByItsCreatorStopsCollecting)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA"});
    // With the first subscription still collecting, the reader would count 3 here.
    const auto run = folder.Run({"sub", "sub", "release:0", "import:register:1:1", "pull:1:5000"});
    ASSERT_EQ(run.status, 0);
    // The release answers 0 for subscription 0.
    EXPECT_EQ(run.output[2], "release 0 0");
    // Only subscription 1's queue holds a reference, so the reader and the stream each count 2.
    EXPECT_EQ(run.output[4], "pull 1 0 S0 reader 2 stream 2");
}

TEST(Core, StreamsRegisteredBeforeTheFirstSubscriptionAreHandedToIt)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA"});
    // ZELMAR_FIXTURE_AT_START makes the provider register three streams before any subscription
    // exists.
    const auto run = folder.Run({"sub", "drain:0", "sub", "drain:1"}, {{"ZELMAR_FIXTURE_AT_START", "3"}});
    ASSERT_EQ(run.status, 0);
    // The first subscription receives all three pending streams, in registration order.
    EXPECT_EQ(run.output[1], "drained 0 3 S0 S1 S2");
    // The second subscription, created after the first drained, gets none of them.
    EXPECT_EQ(run.output[3], "drained 1 0");
    EXPECT_EQ(Lines_With(run.journal, "FixProviderA registered").size(), 3u);
    // The last of the pre-registered streams was registered before construction finished, so they
    // really came before any subscription.
    EXPECT_LT(Line_Of(run.journal, "FixProviderA registered S2 0"), Line_Of(run.journal, "host constructed"));
}

TEST(Core, FirstViewerThatTakesTheTypeAnswersEvenWithNothing)
{
    struct Case
    {
        const char* command;
        const char* viewerNull;
        const char* answer;
        size_t created;
    };
    // ZELMAR_FIXTURE_VIEWER_NULL "1" makes the accepting viewer return no object, and "0" lets it
    // make one. No viewer takes "telemetry", so nothing is created.
    const Case cases[] = {
        {"viewer:trace", "1", "viewer null", 1},
        {"viewer:trace", "0", "viewer made", 1},
        {"viewer:telemetry", "0", "viewer null", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.viewerNull);
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, {"FixProviderA", "FixStorageA", "FixViewerA", "FixViewerB"});
        const auto run = folder.Run({c.command}, {{"ZELMAR_FIXTURE_VIEWER_NULL", c.viewerNull}});
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.output.back(), c.answer);
        // Both viewers must have loaded; their order decides which one the core asks first.
        const auto order = Load_Order(run.journal, {"FixViewerA", "FixViewerB"});
        ASSERT_EQ(order.size(), 2u);
        const auto created = Callers_Of(run.journal, "Create_Viewer");
        ASSERT_EQ(created.size(), c.created);
        // When a viewer took the type, it was the first one loaded, and it was the only one asked.
        // This holds even in the first case, where it returned nothing and the core answered null
        // without trying the second.
        if (c.created) {
            EXPECT_EQ(created[0], order[0]);
            EXPECT_EQ(Callers_Of(run.journal, "Is_Stream_Supported"), std::vector<std::string>{order[0]});
        } else {
            // When neither takes the type, both are asked, in load order.
            EXPECT_EQ(Callers_Of(run.journal, "Is_Stream_Supported"), order);
        }
    }
}

TEST(Core, ProviderThatFailedToStartStaysListedWithoutAnObject)
{
    struct Case
    {
        const char* fail;
        const char* import;
        bool notified;
    };
    // With ZELMAR_FIXTURE_PROVIDER_FAIL "1" the provider fails to start: the import answers 4 and
    // no breakdown notice reaches it. With "0", the import succeeds and the crash is reported to
    // it.
    const Case cases[] = {{"1", "import 4", false}, {"0", "import 0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA"});
        const auto run = folder.Run({"list", "import:/d/import-FixProviderA", "crash"},
                                    {{"ZELMAR_FIXTURE_PROVIDER_FAIL", c.fail}});
        ASSERT_EQ(run.status, 0);
        // The provider stays listed even when it failed to start.
        EXPECT_EQ(run.output[0], "providers 1 FixProviderA");
        // The import's answer is the seventh line, after the six that "list" prints.
        EXPECT_EQ(run.output[6], c.import);
        // Line_Of is compared against zero only to test whether the line is present.
        EXPECT_EQ(Line_Of(run.journal, "FixProviderA BreakdownNotify") >= 0, c.notified);
    }
}

TEST(Core, TeardownWhileProvidersRegisterLeavesNothingHeld)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA"});
    // Four threads are asked for far more streams than can be registered in the 200 of sleep, so
    // the process ends while they are still registering.
    const auto run = folder.Run({"sub", "import:register:4:100000000", "sleep:200"}, {{"ZELMAR_FIXTURE_QUIET", "1"}});
    ASSERT_EQ(run.status, 0);
    const auto released = Lines_With(run.journal, "FixProviderA release provider");
    ASSERT_EQ(released.size(), 1u);
    unsigned long registered = 0;
    unsigned long refused = 0;
    unsigned long missing = 0;
    // Starts at 1, so the test can only see 0 if the line was actually parsed.
    unsigned long held = 1;
    // sscanf returns the number of fields it assigned, so 4 means all four counters were read from
    // the line.
    ASSERT_EQ(sscanf(released[0].c_str(),
                     "FixProviderA release provider: registered %lu refused %lu without storage %lu still held %lu",
                     &registered, &refused, &missing, &held),
              4);
    // Some streams got through before teardown, so the shutdown really did overlap registration.
    EXPECT_GT(registered, 0u);
    // Nothing the provider handed over is still referenced when it is released.
    EXPECT_EQ(held, 0u);
    // Only calls that came in after teardown began may have been refused.
    EXPECT_LE(refused, 4u + missing);
}

TEST(Core, StoredStreamsGoToStoragesInLoadOrderAndImportsToProviders)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixProviderB", "FixStorageA", "FixStorageB", "FixDispatchA"});
    // Two opens, then two imports. Each file name says which fixture is expected to claim it.
    const auto run = folder.Run({"open:/data/open-FixStorageB.k3t", "open:/data/leak-FixStorageA.k3t",
                                 "import:/data/import-FixProviderB.dump", "import:/data/unknown.dump"});
    ASSERT_EQ(run.status, 0);
    const auto storages = Load_Order(run.journal, {"FixStorageA", "FixStorageB"});
    const auto providers = Load_Order(run.journal, {"FixProviderA", "FixProviderB"});
    ASSERT_EQ(storages.size(), 2u);
    ASSERT_EQ(providers.size(), 2u);
    // The last four lines are the answers to the four commands. Any earlier lines are ignored.
    const std::vector<std::string> output(run.output.end() - 4, run.output.end());

    // Storages are asked in load order until one opens the file.
    EXPECT_EQ(output[0], "open 0 opened");
    // Which branch applies depends on the load order the scan produced.
    const std::string first = storages[0];
    const auto opened = Callers_Of(run.journal, "Open_Storage");
    // If FixStorageB loaded first, it opens its own file at the first ask. Otherwise FixStorageA
    // is asked first, declines, and FixStorageB opens it.
    if (first == "FixStorageB") {
        EXPECT_EQ(opened[0], "FixStorageB");
    } else {
        EXPECT_EQ(opened[0], "FixStorageA");
        EXPECT_EQ(opened[1], "FixStorageB");
    }
    // A reader returned with a failure is released, and the failure stands over another storage's "not mine": the
    // caller reports a stream that a storage knew and could not read.
    EXPECT_EQ(output[1], "open 4 null");
    // The reader that FixStorageA returned along with its failure was destroyed.
    EXPECT_GE(Line_Of(run.journal, "FixStorageA reader refused destroyed"), 0);

    EXPECT_EQ(output[2], "import 0");
    // The unknown dump is claimed by no provider and answers 5.
    EXPECT_EQ(output[3], "import 5");
    const auto imported = Callers_Of(run.journal, "Import");
    // When FixProviderA loaded first, it declines the FixProviderB dump, which FixProviderB takes.
    // The unknown dump is then offered to FixProviderA and FixProviderB, in that order, and both
    // decline.
    const std::vector<std::string> expected =
        providers[0] == "FixProviderB" ? std::vector<std::string>{"FixProviderB", "FixProviderA", "FixProviderB"}
                                       : std::vector<std::string>{"FixProviderA", "FixProviderB", "FixProviderA",
                                                                  "FixProviderB"};
    EXPECT_EQ(imported, expected);
}

TEST(Core, WithoutStoragesOrProvidersOpenAndImportAnswerTwo)
{
    CProgramFolder folder(ENGINE_HOST);
    // The only fixture is a processor, so the core has no storage, provider or dispatcher.
    Add_All(folder, {"FixProcessor"});
    const auto run = folder.Run({"open:/data/open-FixStorageA.k3t", "import:/data/x.dump", "storage:trace"});
    ASSERT_EQ(run.status, 0);
    // The answers are read from the end, because the core may print lines before them.
    EXPECT_EQ(run.output[run.output.size() - 3], "open 2 null");
    EXPECT_EQ(run.output[run.output.size() - 2], "import 2");
    // Without a dispatcher, the storage request gets the same 5 and null it gets when every
    // dispatcher declines.
    EXPECT_EQ(run.output.back(), "storage 5 null");
}

TEST(Core, ScanReportsWhatIsMissingOnStandardOutput)
{
    struct Case
    {
        std::vector<std::string> fixtures;
        std::vector<std::string> errors;
        const char* state;
    };
    // An empty folder gives a loading error plus all four kinds missing, and the core stays
    // uninitialised with 3. Any single fixture present lets it initialise. Each case lists exactly
    // the kinds still missing, in a fixed order.
    const Case cases[] = {
        {{},
         {"ERROR: Zelmar core can't load plugins in current directory!", "ERROR: No providers plugins found",
          "ERROR: No storage plugins found", "ERROR: No dispatcher plugins found",
          "ERROR: No processors plugins found"},
         "initialized 0 error 3"},
        {{"FixProcessor"},
         {"ERROR: No providers plugins found", "ERROR: No storage plugins found",
          "ERROR: No dispatcher plugins found"},
         "initialized 1 error 0"},
        {{"FixProviderA", "FixStorageA"},
         {"ERROR: No dispatcher plugins found", "ERROR: No processors plugins found"},
         "initialized 1 error 0"},
        {{"FixProviderA", "FixStorageA", "FixDispatchA", "FixProcessor"}, {}, "initialized 1 error 0"},
    };
    for (const Case& c : cases) {
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, c.fixtures);
        const auto run = folder.Run({"init"});
        ASSERT_EQ(run.status, 0);
        // The whole list is compared, so both the order and the absence of other error lines
        // matter.
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.output.back(), c.state);
    }
}

TEST(Core, SelfLoggingSharesTheClientOnlyWhenTheConfigurationEnablesIt)
{
    struct Case
    {
        const char* index;
        const char* shared;
    };
    // Index "1" picks the second item, "On", and index "0" picks "Off". Either way, each of the
    // three listed clients is shared or none is.
    const Case cases[] = {{"1", "shared TZ:K3 yes TZ:Tr yes TZ:Tl yes"},
                              {"0", "shared TZ:K3 no TZ:Tr no TZ:Tl no"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, {"FixProviderA", "FixStorageA"});
        // The Path is the folder's root and the sink is "Null", so the test reads only the host's
        // "shared" line, not any log output.
        folder.Write_Config(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n"
                                        "<Core><PropGroup Name=\"Logging\">\n"
                                        "<Prop Name=\"Enable\" Type=\"Enum\" Index=\"") +
                            c.index +
                            "\"><Item Text=\"Off\" Value=\"0\"/><Item Text=\"On\" Value=\"1\"/></Prop>\n"
                            "<Prop Name=\"Path\" Type=\"Text\" Value=\"" + folder.Root() + "\"/>\n"
                            "<Prop Name=\"Sink\" Type=\"Enum\" Index=\"0\"><Item Text=\"Null\" Value=\"0\"/></Prop>\n"
                            "</PropGroup></Core>\n</Root>\n");
        const auto run = folder.Run({"init", "shared"});
        ASSERT_EQ(run.status, 0);
        // The logging setting does not change whether the core initialises.
        EXPECT_EQ(run.output[0], "initialized 1 error 0");
        EXPECT_EQ(run.output[1], c.shared);
    }
}

TEST(Core, CoreLogsRefusedLibrariesFailedPluginsAndStreamsWithoutStorage)
{
    CProgramFolder folder(ENGINE_HOST);
    // Beside a working set, five fixtures that should each be refused at load in a different way.
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA", "FixNoInfo", "FixFailInfo", "FixWrongVersion",
                     "FixWrongType", "FixMissingExports"});
    folder.Write_Config(Console_Logging());
    // ZELMAR_FIXTURE_DISPATCH "none" and ZELMAR_FIXTURE_PROVIDER_FAIL "1" produce the
    // stream-without-storage and provider-failure messages.
    const auto run = folder.Run({"storage:trace"}, {{"ZELMAR_FIXTURE_DISPATCH", "none"},
                                                    {"ZELMAR_FIXTURE_PROVIDER_FAIL", "1"}});
    ASSERT_EQ(run.status, 0);
    // Searched rather than read from the end, because the console sink's lines share standard
    // output with the host's.
    EXPECT_NE(std::find(run.output.begin(), run.output.end(), "storage 5 null"), run.output.end());

    struct Case
    {
        const char* level;
        std::string message;
    };
    // The folder.Bin() path inside two messages gives the full library name the core reports.
    const Case cases[] = {
        {"WARN.", "Function {Get_Plugin_Info} isn't accessible inside {" + folder.Bin() + "/libFixNoInfo.so}"},
        {"WARN.", "Failed to call Plugin_Get_Info"},
        {"WARN.", "Plugin's API version is wrong 131073, we expect = 131072"},
        {"WARN.", "Plugin's type is unknown = 3"},
        {"ERROR", "Load plugin failed {" + folder.Bin() + "/libFixMissingExports.so}"},
        {"WARN.", "Storage plugin creation fail"},
        {"WARN.", "Create provider call is failed"},
        {"ERROR", "Can't initialize provider, Error: 4"},
        {"ERROR", "Storage instance wasn't created !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto found = std::find_if(run.output.begin(), run.output.end(), [&c](const std::string& line) {
            // The start is npos for a line shorter than the message, and such a line can never
            // match.
            const size_t at = line.size() >= c.message.size() ? line.size() - c.message.size() : std::string::npos;
            return at != std::string::npos && line.compare(at, std::string::npos, c.message) == 0;
        });
        ASSERT_NE(found, run.output.end());
        // The level sits between "] " and a blank in the sink's prefix. "WARN." is written with
        // its dot so both levels have five characters.
        EXPECT_NE(found->find(std::string("] ") + c.level + " "), std::string::npos) << *found;
        // Each message must carry the core's own module tag.
        EXPECT_NE(found->find("Md:Zelmar"), std::string::npos) << *found;
    }
}

TEST(Core, CoreWithoutAnyLibraryLogsItsLoadingError)
{
    CProgramFolder folder(ENGINE_HOST);
    // No fixture at all, only the logging configuration.
    folder.Write_Config(Console_Logging());
    const auto run = folder.Run({"init"});
    ASSERT_EQ(run.status, 0);
    // The sink writes from its own thread, so its lines may come after the host's.
    EXPECT_TRUE(Logged(run.output, "initialized 0 error 3"));
    // The loading error is logged even though no library was found.
    EXPECT_TRUE(Logged(run.output, "Plugins loading error"));
}

TEST(Core, PluginsGetTheirElementsAndOnlyGroupsWithPropertiesStay)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA"});
    // FixStorageA's GUID as text, used to address its own Element and to find that element in the
    // saved file.
    char guid[Tz::GUID_TEXT_SIZE];
    Tz::GUID_To_Text(Fixture::Guid_Of("FixStorageA"), guid);
    const std::string convert = "<Prop Name=\"Convert stream time\" Type=\"Enum\" Index=\"%s\">"
                                "<Item Text=\"No\" Value=\"0\"/><Item Text=\"Yes\" Value=\"1\"/></Prop>";
    const auto with_index = [&convert](const char* index) {
        std::string text = convert;
        // Replaces the single %s placeholder with the chosen index.
        text.replace(text.find("%s"), 2, index);
        return text;
    };
    // The core's "User Interface" group sets index 1 and the storage's own element sets index 0.
    // The saved file shows which one wins.
    folder.Write_Config("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n"
                        "<Core><PropGroup Name=\"User Interface\">" + with_index("1") + "</PropGroup></Core>\n"
                        "<Element Name=\"Storage\" GUID=\"" + std::string(guid) + "\">" + with_index("0") +
                        "</Element>\n</Root>\n");
    const auto run = folder.Run({"props"});
    ASSERT_EQ(run.status, 0);
    // The command lists only the owners that still have a group with properties: the core and
    // FixStorageA.
    EXPECT_EQ(run.output.back(), "props Core FixStorageA");

    // Saved at the end: the storage took the core's choice, and the other plug-ins got elements of their own.
    std::ifstream file(folder.Config());
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t storage = saved.find(guid);
    ASSERT_NE(storage, std::string::npos);
    // The storage element's text, from its GUID up to its closing tag, so the index search cannot
    // hit the core's copy.
    const std::string element = saved.substr(storage, saved.find("</Element>", storage) - storage);
    EXPECT_NE(element.find("Index=\"1\""), std::string::npos) << element;
    // FixProviderA and FixDispatchA had no element in the written file but have one after saving.
    EXPECT_NE(saved.find("Name=\"FixProviderA\""), std::string::npos);
    EXPECT_NE(saved.find("Name=\"FixDispatchA\""), std::string::npos);
}

TEST(Core, UnusableConfigurationLeavesTheCoreUninitialised)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA"});
    // One path names a file that does not exist, and the other names a folder rather than a file.
    for (const std::string& config : {folder.Root() + "/missing.xml", folder.Root()}) {
        // The fifth argument points the host at the configuration under test. The other arguments
        // are the defaults used elsewhere.
        const auto run = folder.Run({"init", "import:register:1:1"}, {}, "", 0, config);
        ASSERT_EQ(run.status, 0);
        // Uninitialised, with error 1 rather than the loading error 3.
        EXPECT_EQ(run.output[0], "initialized 0 error 1");
        // No library is even opened.
        EXPECT_EQ(Line_Of(run.journal, "FixProviderA load"), -1);
    }
}

TEST(Core, ScanFindsUpperCaseSuffixesAndRefusesLinksAndForeignLibraries)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA", "FixUpper", "FixNoInfo", "FixFailInfo",
                     "FixWrongVersion", "FixWrongType", "FixMissingExports"});
    // A link in the program folder to a plug-in kept elsewhere is not taken.
    const std::string elsewhere = folder.Add("FixProcessor", folder.Root() + "/elsewhere");
    // The link has a normal library name in the program folder, so only its being a link can keep
    // it out.
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder.Bin() + "/libLinked.so").c_str()), 0);
    const auto run = folder.Run({"list"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output[0], "providers 1 FixProviderA");
    EXPECT_EQ(run.output[1], "storages 1 FixStorageA");
    EXPECT_EQ(run.output[4], "dispatchers 1 FixDispatchA");
    // FixUpper is found as the processor. FixProcessor is reachable only through the link.
    EXPECT_EQ(run.output[5], "processors 1 FixUpper");
    // The linked library was never even opened.
    EXPECT_EQ(Line_Of(run.journal, "FixProcessor load"), -1);

    // Every refused library was opened, asked and closed again while the core was being built.
    const int constructed = Line_Of(run.journal, "host constructed");
    // Each refused library has a load line, then an unload line, and both come before construction
    // finished.
    for (const char* name : {"FixNoInfo", "FixFailInfo", "FixWrongVersion", "FixWrongType", "FixMissingExports"}) {
        SCOPED_TRACE(name);
        const int loaded = Line_Of(run.journal, std::string(name) + " load");
        const int unloaded = Line_Of(run.journal, std::string(name) + " unload");
        ASSERT_GE(loaded, 0);
        EXPECT_GT(unloaded, loaded);
        EXPECT_LT(unloaded, constructed);
    }
}

TEST(Core, WorkingFolderRescanLoadsOnlyLibrariesNobodyElseCanChange)
{
    CProgramFolder folder(ENGINE_HOST);
    folder.Add("FixProcessor");
    const std::string work = folder.Work();
    // FixStorageA sits in the working folder with default permissions and is the one library there
    // expected to load.
    folder.Add("FixStorageA", work);
    // Writable by others: refused.
    const std::string open = folder.Add("FixProviderA", work);
    // Mode 0666 makes the library writable by group and others.
    chmod(open.c_str(), 0666);
    // In a folder that others may write to: refused.
    const std::string shared = work + "/shared";
    folder.Add("FixStorageB", shared);
    // Mode 0777 on the folder lets others replace the library inside it.
    chmod(shared.c_str(), 0777);
    // Owned by somebody else: refused (only root can give a file away).
    const std::string foreign = folder.Add("FixDispatchA", work);
    // The ownership case is only checked when running as root and the chown succeeded.
    const bool canChown = geteuid() == 0 && chown(foreign.c_str(), 12345, 12345) == 0;

    const auto run = folder.Run({"list"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output[0], "providers 0");
    // Only the storage left untouched is accepted from the working folder.
    EXPECT_EQ(run.output[1], "storages 1 FixStorageA");
    if (canChown) {
        EXPECT_EQ(run.output[4], "dispatchers 0");
        EXPECT_EQ(Line_Of(run.journal, "FixDispatchA load"), -1);
    }
    EXPECT_EQ(Line_Of(run.journal, "FixProviderA load"), -1);
    EXPECT_EQ(Line_Of(run.journal, "FixStorageB load"), -1);
}

TEST(Core, WorkingFolderThatIsTheProgramFolderIsNotScannedTwice)
{
    CProgramFolder folder(ENGINE_HOST);
    folder.Add("FixProcessor");
    folder.Add("FixDispatchA");
    // The third argument makes the program folder the working folder as well.
    const auto run = folder.Run({"list"}, {}, folder.Bin());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output[4], "dispatchers 1 FixDispatchA");
    EXPECT_EQ(run.output[5], "processors 1 FixProcessor");
    // FixProcessor's info was asked only once, so the folder was scanned a single time.
    EXPECT_EQ(Lines_With(run.journal, "FixProcessor Get_Plugin_Info").size(), 1u);
}

TEST(Core, ViewersOfTheOtherModeAreRefused)
{
    struct Case
    {
        int mode;
        const char* viewers;
    };
    // FixViewerA is listed only in mode 0. FixWrongType adds nothing to either list.
    const Case cases[] = {{0, "viewers 1 FixViewerA"}, {1, "viewers 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CProgramFolder folder(ENGINE_HOST);
        Add_All(folder, {"FixProviderA", "FixStorageA", "FixViewerA", "FixWrongType"});
        // The fourth argument selects the host's mode.
        const auto run = folder.Run({"list"}, {}, "", c.mode);
        ASSERT_EQ(run.status, 0);
        // No "init" is given, so the viewers line is the third.
        EXPECT_EQ(run.output[2], c.viewers);
        EXPECT_EQ(run.output[3], "alt 0");
        // The library that reports the other mode's type was asked and closed again in either mode.
        EXPECT_LT(Line_Of(run.journal, "FixWrongType unload"), Line_Of(run.journal, "host constructed"));
    }
}

TEST(Core, StorageEnumeratorListsStoragesInReverseLoadOrder)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixStorageB"});
    const auto run = folder.Run({"enum"});
    ASSERT_EQ(run.status, 0);
    // The load order is taken from the journal, because the scan decides it.
    const auto order = Load_Order(run.journal, {"FixStorageA", "FixStorageB"});
    ASSERT_EQ(order.size(), 2u);
    // The enumerator gives the storage loaded last first.
    EXPECT_EQ(run.output.back(), "enum 2 " + order[1] + " " + order[0] + " end");
}

TEST(Core, EightProviderThreadsRegisterTenThousandStreamsWhileTheSubscriberPulls)
{
    CProgramFolder folder(ENGINE_HOST);
    Add_All(folder, {"FixProviderA", "FixStorageA", "FixDispatchA", "FixDispatchB"});
    // Subscription 0 collects 10000 streams with a limit of 60000, then one more pull finds no
    // further pair.
    const auto run = folder.Run({"sub", "import:register:8:10000", "collect:0:10000:60000", "pull:0:0"},
                                {{"ZELMAR_FIXTURE_QUIET", "1"}});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output[1], "import 0");
    // Every one of the 10000 streams registered by the eight threads reached the subscriber.
    EXPECT_EQ(run.output[2], "collected 0 10000");
    EXPECT_EQ(run.output[3], "pull 0 11");
    // Every reader and live stream is back to the provider's own reference before it lets them go.
    EXPECT_EQ(Lines_With(run.journal, "FixProviderA release provider"),
              std::vector<std::string>{
                  "FixProviderA release provider: registered 10000 refused 0 without storage 0 still held 0"});
}

TEST(Core, TeardownReleasesEveryPluginObjectBeforeItsLibraryCloses)
{
    CProgramFolder folder(ENGINE_HOST);
    const std::vector<std::string> names = {"FixProviderA", "FixStorageA", "FixDispatchA", "FixProcessor",
                                            "FixViewerA"};
    Add_All(folder, names);
    // Creates a subscription, registers streams from two threads, collects them, opens a storage
    // and makes a viewer. This leaves objects of every kind alive when the host deletes the core.
    const auto run = folder.Run({"sub", "import:register:2:20", "collect:0:20:10000", "open:/d/open-FixStorageA",
                                 "viewer:trace"});
    ASSERT_EQ(run.status, 0);
    // Teardown is measured from the host's "delete core" line.
    const int deleting = Line_Of(run.journal, "host delete core");
    ASSERT_GE(deleting, 0);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const int unloaded = Line_Of(run.journal, name + " unload");
        // No library closes before the core's deletion begins.
        EXPECT_GT(unloaded, deleting);
        for (size_t i = 0; i < run.journal.size(); ++i) {
            const std::string& line = run.journal[i];
            // A release is either a "<name> release ..." line or any line of that fixture
            // reporting something destroyed.
            const bool release = line.rfind(name + " release", 0) == 0 ||
                                 (line.rfind(name + " ", 0) == 0 && line.find(" destroyed") != std::string::npos);
            if (release) {
                // Every such release is journalled before that fixture's library unloads.
                EXPECT_LT(static_cast<int>(i), unloaded) << line;
            }
        }
    }
    for (const char* released : {"FixProviderA release provider", "FixDispatchA release dispatcher",
                                  "FixProcessor release processor"}) {
        // The wrapper releases belong to teardown, not to earlier work.
        EXPECT_GT(Line_Of(run.journal, released), deleting) << released;
    }
    // The order of the wrapper lists: providers, then dispatchers, then processors.
    EXPECT_LT(Line_Of(run.journal, "FixProviderA release provider"),
              Line_Of(run.journal, "FixDispatchA release dispatcher"));
    EXPECT_LT(Line_Of(run.journal, "FixDispatchA release dispatcher"),
              Line_Of(run.journal, "FixProcessor release processor"));
}

// The journal's two-line messages on standard output, its verbosity filter and counters.
#include "Support/CaptureStdout.h"

#include "Shared/Journal.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// getline drops each newline and gives no empty last piece, so "a\nb\n" becomes two lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

// The text matches the journal's timestamp up to the seconds, in local time.
std::string Local_Seconds(time_t when)
{
    tm local{};
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
    return text;
}

// A journal initialised and set to a verbosity, released when the test ends.
struct CJournalRef
{
    explicit CJournalRef(IJournal::eLevel verbosity)
    {
        // Initialize comes before any message; a journal that is never initialised writes nothing,
        // as a later test shows.
        journal->Initialize("test");
        journal->Set_Verbosity(verbosity);
    }
    // The journal is released, not deleted; the last Release answers 0.
    ~CJournalRef() { journal->Release(); }
    CJournalRef(const CJournalRef&) = delete;
    CJournalRef& operator=(const CJournalRef&) = delete;

    IJournal* journal = new CJournal();
};
} // namespace

TEST(Journal, MessageIsTwoLinesWithFunctionLineDateAndLevel)
{
    CJournalRef ref(IJournal::eTrace);
    const time_t before = time(nullptr);
    CCaptureStdout out;
    ASSERT_TRUE(ref.journal->Log(IJournal::eError, nullptr, "File.cpp", "Open_File", 77, "Can't open %s: %d",
                                 "x.k3d", 13));
    const std::string text = out.Finish();
    // The call may cross a second boundary, so the printed seconds must equal those taken just
    // before it or just after it.
    const time_t after = time(nullptr);

    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], "[Open_File] : [77]");
    // The first line holds only the function and the line number; the second holds the timestamp
    // with milliseconds, the level name, an empty field, then the text.
    const std::regex second(R"((\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2})\.\d{3}: ERROR: : Can't open x\.k3d: 13)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[1], match, second)) << lines[1];
    EXPECT_TRUE(match[1] == Local_Seconds(before) || match[1] == Local_Seconds(after)) << match[1];
    EXPECT_EQ(text.back(), '\n');
}

TEST(Journal, EachLevelHasItsName)
{
    const char* names[] = {"TRACE: ", "DEBUG: ", "INFO : ", "WARN.: ", "ERROR: ", "CRIT.: "};
    CJournalRef ref(IJournal::eTrace);
    for (int level = 0; level <= 5; ++level)
    {
        CCaptureStdout out;
        ASSERT_TRUE(ref.journal->Log(static_cast<IJournal::eLevel>(level), nullptr, "f", "fn", 1, "m"));
        const auto lines = Lines(out.Finish());
        ASSERT_EQ(lines.size(), 2u);
        // The timestamp "YYYY.MM.DD HH:MM:SS.mmm: " is 19 + 4 + 2 = 25 characters, so position 25
        // is where the level name starts.
        EXPECT_EQ(lines[1].substr(25), std::string(names[level]) + ": m") << level;
    }
}

TEST(Journal, VerbosityFiltersAndCountsOnlyWrittenMessages)
{
    struct Case
    {
        IJournal::eLevel verbosity;
        int firstWritten;
    };
    // firstWritten is the number of the verbosity level: the verbosity is the lowest level still
    // written.
    const Case cases[] = {{IJournal::eTrace, 0}, {IJournal::eWarning, 3}, {IJournal::eCritical, 5}};
    for (const auto& c : cases)
    {
        CJournalRef ref(c.verbosity);
        EXPECT_EQ(ref.journal->Get_Verbosity(), c.verbosity);
        CCaptureStdout out;
        for (int level = 0; level <= 5; ++level)
        {
            // Level L is logged L + 1 times, so every counter expects a different value; at
            // warning verbosity, levels 3, 4 and 5 count 4, 5 and 6, for 30 lines.
            for (int repeat = 0; repeat <= level; ++repeat)
            {
                const bool written = ref.journal->Log(static_cast<IJournal::eLevel>(level), nullptr, "f", "fn", 1,
                                                      "level %d", level);
                EXPECT_EQ(written, level >= c.firstWritten) << "verbosity " << c.verbosity << " level " << level;
            }
        }
        const auto lines = Lines(out.Finish());
        size_t expectedLines = 0;
        for (int level = 0; level <= 5; ++level)
        {
            const uint64_t expected = level >= c.firstWritten ? static_cast<uint64_t>(level + 1) : 0u;
            EXPECT_EQ(ref.journal->Get_Count(static_cast<IJournal::eLevel>(level)), expected);
            expectedLines += 2 * expected;
        }
        EXPECT_EQ(lines.size(), expectedLines);
        // Counters of levels outside 0 to 5 read as 0.
        EXPECT_EQ(ref.journal->Get_Count(static_cast<IJournal::eLevel>(6)), 0u);
        EXPECT_EQ(ref.journal->Get_Count(static_cast<IJournal::eLevel>(-1)), 0u);
    }
}

TEST(Journal, OutOfRangeLevelsAndAnUninitialisedJournalWriteNothing)
{
    // A verbosity below every level still lets levels 6 and -1 through to be refused.
    CJournalRef ref(static_cast<IJournal::eLevel>(-5));
    IJournal* bare = new CJournal();
    CCaptureStdout out;
    EXPECT_FALSE(ref.journal->Log(static_cast<IJournal::eLevel>(6), nullptr, "f", "fn", 1, "x"));
    EXPECT_FALSE(ref.journal->Log(static_cast<IJournal::eLevel>(-1), nullptr, "f", "fn", 1, "x"));
    EXPECT_FALSE(bare->Log(IJournal::eCritical, nullptr, "f", "fn", 1, "x"));
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(bare->Get_Count(IJournal::eCritical), 0u);
    EXPECT_EQ(bare->Release(), 0);
}

TEST(Journal, TextIsPrintedVerbatimAndNullFunctionIsEmpty)
{
    CJournalRef ref(IJournal::eTrace);
    void* module = &ref;
    // Registering a module fails and clears the handle, so the message below is logged with a null
    // module.
    EXPECT_FALSE(ref.journal->Register_Module("m", &module));
    EXPECT_EQ(module, nullptr);
    EXPECT_FALSE(ref.journal->Register_Thread("t", 1));
    EXPECT_FALSE(ref.journal->Unregister_Thread(1));
    CCaptureStdout out;
    // The text is an argument of "%s", so its percent signs are printed as they are; a null
    // function prints as empty brackets.
    ASSERT_TRUE(ref.journal->Log(IJournal::eInfo, module, nullptr, nullptr, 5, "%s", "100% %d %s done"));
    const auto lines = Lines(out.Finish());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[] : [5]");
    EXPECT_EQ(lines[1].substr(25), "INFO : : 100% %d %s done");
}

TEST(Journal, LongMessageIsCutAtTheBufferAndStillEndsTheLine)
{
    CJournalRef ref(IJournal::eTrace);
    const std::string body(10000, 'z');
    CCaptureStdout out;
    ASSERT_TRUE(ref.journal->Log(IJournal::eWarning, nullptr, "f", "fn", 9, "%s", body.c_str()));
    const std::string text = out.Finish();
    EXPECT_EQ(text.size(), CJournal::BUFFER_SIZE) << "8191 bytes of text and the newline";
    EXPECT_EQ(text.back(), '\n');
    // The cut falls in the body, and the newline is still the last byte.
    EXPECT_EQ(text[text.size() - 2], 'z');
}

TEST(Journal, ConcurrentMessagesNeverInterleave)
{
    CJournalRef ref(IJournal::eTrace);
    constexpr int THREADS = 4;
    constexpr int MESSAGES = 200;
    CCaptureStdout out;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
        {
            threads.emplace_back([&ref, t] {
                const std::string function = "worker" + std::to_string(t);
                for (int i = 0; i < MESSAGES; ++i)
                {
                    ref.journal->Log(IJournal::eDebug, nullptr, "f", function.c_str(), static_cast<uint32_t>(i),
                                     "from %d number %d", t, i);
                }
            });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
    }
    const auto lines = Lines(out.Finish());
    ASSERT_EQ(lines.size(), 2u * THREADS * MESSAGES);
    const std::regex head(R"(\[worker(\d)\] : \[(\d+)\])");
    for (size_t i = 0; i < lines.size(); i += 2)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, head)) << lines[i];
        // The second line is rebuilt from the numbers on the first, so a message whose two lines
        // were split by another thread fails here.
        const std::string tail = "DEBUG: : from " + match[1].str() + " number " + match[2].str();
        ASSERT_EQ(lines[i + 1].substr(25), tail);
    }
    EXPECT_EQ(ref.journal->Get_Count(IJournal::eDebug), static_cast<uint64_t>(THREADS * MESSAGES));
}

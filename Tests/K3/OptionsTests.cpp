// Option strings: splitting, lookup, and what K3_Create_Client makes of them.
#include "Client.h"
#include "ClNull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// Arguments split at every single blank, so two blanks give an empty argument between them, and a
// leading or trailing blank gives one at that end. Double quotes group blanks into one argument
// and are dropped, even inside a word, and an unclosed quote runs to the end. A tab is no
// separator. Empty text still gives one empty argument, while null text gives none.
TEST(K3Options, SplittingHonoursQuotesAndKeepsEmptyArguments)
{
    struct Case
    {
        const char*              text;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"", {""}},
        {"/K3.Sink=Null", {"/K3.Sink=Null"}},
        {"a b", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {" a", {"", "a"}},
        {"a ", {"a", ""}},
        {"/K3.Dir=\"/tmp/a b\" /K3.On=1", {"/K3.Dir=/tmp/a b", "/K3.On=1"}},
        {"wo\"rd one\"two", {"word onetwo"}},
        {"\"\"", {""}},
        {"a\tb", {"a\tb"}},
        {"\"open quote never closed", {"open quote never closed"}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.arguments, K3_Split_Options(c.text)) << '[' << c.text << ']';
    }
    EXPECT_TRUE(K3_Split_Options(nullptr).empty());
}

TEST(K3Options, LookupTakesTheFirstCaseSensitivePrefixMatch)
{
    char  first[] = "/K3.Name=one";
    char  lower[] = "/k3.name=lower";
    char  second[] = "/K3.Name=two";
    // The trailing nullptr is counted in the length 4, so lookup has to step over a null entry.
    char* arguments[] = {lower, first, second, nullptr};

    // The lowercase entry is skipped because matching is case sensitive, and "two" is never
    // reached because the first match wins.
    EXPECT_STREQ("one", Get_Argument_Text_Value(arguments, 4, "/K3.Name="));
    // A prefix equal to the whole argument points at its end, so the result is an empty string,
    // not null.
    EXPECT_STREQ("", Get_Argument_Text_Value(arguments, 4, "/K3.Name=one"));
    EXPECT_EQ(nullptr, Get_Argument_Text_Value(arguments, 4, "/K3.Port="));
    // A zero or negative count, a null list or a null prefix all give null rather than reading the
    // list.
    EXPECT_EQ(nullptr, Get_Argument_Text_Value(arguments, 0, "/K3.Name="));
    EXPECT_EQ(nullptr, Get_Argument_Text_Value(arguments, -1, "/K3.Name="));
    EXPECT_EQ(nullptr, Get_Argument_Text_Value(nullptr, 4, "/K3.Name="));
    EXPECT_EQ(nullptr, Get_Argument_Text_Value(arguments, 4, nullptr));
}

namespace
{

// Pairs the created client with whatever was printed to stdout during creation, so the help text
// can be checked.
struct sCreated
{
    IK3_Client* pClient;
    std::string sOutput;
};

// Stdout is captured only around K3_Create_Client; the caller owns the client and must Release it
// when it is not null.
sCreated Create(const char* options)
{
    testing::internal::CaptureStdout();
    IK3_Client* client = K3_Create_Client(options);
    return {client, testing::internal::GetCapturedStdout()};
}

} // namespace

TEST(K3Options, SinkValueChoosesTheSinkWhateverItsCase)
{
    // Sinks that are not built in yet answer null and say so in the journal ("/K3.Verb="); any word that no other
    // sink reserves makes a text sink.
    struct Case
    {
        const char* options;
        bool        null_sink;
        const char* journal;
    };
    // Only the option name is case sensitive: "null", "NULL" and "Null" all give the null sink,
    // but "/k3.sink=null" is not found, so the network sink is made. An unknown word such as
    // "zelmar" also gives the network sink, while "Nullish" gives a text sink, so the value must
    // match a whole word. The journal field only picks the expected branch.
    const Case cases[] = {
        {"/K3.Sink=null /K3.Verb=0", true, nullptr},
        {"/K3.Sink=NULL", true, nullptr},
        {"/K3.Sink=Null", true, nullptr},
        {"/K3.Verb=0", false, "network sink"},
        {"/K3.Sink=zelmar /K3.Verb=0", false, "network sink"},
        {"/k3.sink=null /K3.Verb=0", false, "network sink"},
        {"/K3.Sink=Console /K3.Verb=0", false, "text sink"},
        {"/K3.Sink=Syslog /K3.Verb=0", false, "text sink"},
        {"/K3.Sink=FileTxt /K3.Verb=0 /K3.Dir=/tmp/zelmar_k3options_filetxt", false, "text sink"},
        {"/K3.Sink=Nullish /K3.Verb=0", false, "text sink"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        sCreated created = Create(c.options);
        if (c.null_sink)
        {
            ASSERT_NE(nullptr, created.pClient);
            EXPECT_EQ(IK3_Client::eNull, created.pClient->Get_Type());
            EXPECT_EQ(0u, created.pClient->Get_Status());
            // Release returning 0 is expected here, since nothing else holds the client.
            EXPECT_EQ(0, created.pClient->Release());
        }
        else if (std::string(c.journal) == "network sink")
        {
            // The network sink is built in: it comes up whether or not a server listens.
            ASSERT_NE(nullptr, created.pClient);
            EXPECT_EQ(IK3_Client::eZelmar, created.pClient->Get_Type());
            EXPECT_EQ(0u, created.pClient->Get_Status());
            EXPECT_EQ(0, created.pClient->Release());
        }
        else if (std::string(c.journal) == "text sink")
        {
            ASSERT_NE(nullptr, created.pClient);
            EXPECT_EQ(IK3_Client::eText, created.pClient->Get_Type());
            EXPECT_EQ(0, created.pClient->Release());
        }
        else
        {
            ADD_FAILURE() << "no expectation for " << c.journal;
        }
    }
    // The FileTxt case writes into this folder, so it is removed after the loop to let the next
    // run start empty.
    std::filesystem::remove_all("/tmp/zelmar_k3options_filetxt");
}

// "/K3.Port=1" points auto at a port where no server is expected, so auto falls back to the binary
// file sink. K3OptionsLogs is left in the working folder.
TEST(K3Options, FileSinkValuesAndAutoWithoutServerMakeTheBinaryFileSink)
{
    // Files go to a folder of the working folder.
    for (const char* options : {"/K3.Sink=FILEBIN /K3.Dir=K3OptionsLogs", "/K3.Sink=file /K3.Dir=K3OptionsLogs",
                                "/K3.Sink=auto /K3.Port=1 /K3.Dir=K3OptionsLogs"})
    {
        SCOPED_TRACE(options);
        sCreated created = Create(options);
        ASSERT_NE(nullptr, created.pClient);
        EXPECT_EQ(IK3_Client::eFile, created.pClient->Get_Type());
        EXPECT_EQ(0u, created.pClient->Get_Status());
        EXPECT_EQ(0, created.pClient->Release());
    }
}

TEST(K3Options, OnSwitchAndHelp)
{
    struct Case
    {
        const char* options;
        bool        created;
        bool        help;
    };
    // "0" and "0ff" both switch creation off, while an empty value leaves it on. Help is found by
    // prefix, so "/K3.Helpful" prints it too. Help is printed even when "/K3.On=0" stops creation.
    const Case cases[] = {
        {"/K3.Sink=Null /K3.On=0", false, false},
        {"/K3.Sink=Null /K3.On=0ff", false, false},
        {"/K3.Sink=Null /K3.On=1", true, false},
        {"/K3.Sink=Null /K3.On=", true, false},
        {"/K3.Sink=Null /K3.Help", true, true},
        {"/K3.Sink=Null /K3.Helpful", true, true},
        {"/K3.On=0 /K3.Help", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        sCreated created = Create(c.options);
        EXPECT_EQ(c.created, created.pClient != nullptr);
        // rfind with position 0 only checks that the output starts with the header.
        EXPECT_EQ(c.help, created.sOutput.rfind("K3 arguments:\n", 0) == 0) << created.sOutput;
        if (c.help)
        {
            EXPECT_NE(std::string::npos, created.sOutput.find("N.B.: connection timeout is 250 ms !"));
            EXPECT_NE(std::string::npos, created.sOutput.find(" -Sink=Null: \n"));
        }
        if (created.pClient)
        {
            created.pClient->Release();
        }
    }
}

TEST(K3Options, HelpLinesKeepTheOptionLayoutAndTheFormatExampleWorksAsWritten)
{
    const std::string help = Create("/K3.Sink=Null /K3.On=0 /K3.Help").sOutput;
    ASSERT_EQ(0u, help.rfind("K3 arguments:\n", 0)) << help;

    std::vector<std::string> lines;
    // Cuts the text at each '\n'; the assert requires a final line end, without which the last
    // piece would be lost.
    for (size_t start = 0, end = 0; start < help.size(); start = end + 1)
    {
        end = help.find('\n', start);
        ASSERT_NE(std::string::npos, end) << "the help text ends with a line end";
        lines.push_back(help.substr(start, end - start));
    }
    size_t      options = 0;
    std::string example;
    for (const std::string& line : lines)
    {
        SCOPED_TRACE(line);
        if (line.rfind("   /K3.", 0) == 0)
        {
            // Three blanks, the name padded to eleven characters (a longer one is not), a hyphen and a blank.
            const size_t name_end = line.find('=') + 1;
            ASSERT_NE(0u, name_end);
            const size_t hyphen = 3 + std::max<size_t>(11, name_end - 3);
            ASSERT_GT(line.size(), hyphen + 2);
            EXPECT_EQ(std::string(hyphen - name_end, ' '), line.substr(name_end, hyphen - name_end));
            EXPECT_EQ("- ", line.substr(hyphen, 2));
            ++options;
        }
        else if (line.rfind("                ", 0) == 0)
        {
            // Continuation text starts right after exactly sixteen blanks.
            EXPECT_NE(' ', line[16]) << "continuation lines are indented by sixteen blanks";
            const size_t at = line.find("example: ");
            if (at != std::string::npos)
            {
                // Skips the nine characters of "example: ".
                example = line.substr(at + 9);
            }
        }
    }
    // Thirteen option lines are expected in the help.
    EXPECT_EQ(13u, options);

    // The example, pasted into an option string, is one option: the channel in braces, the full time in brackets,
    // the level and the message.
    const std::vector<std::string> arguments = K3_Split_Options(("/K3.Sink=Null " + example).c_str());
    // Two arguments means the example's quotes kept its blanks inside one argument, and the quotes
    // are gone from the result.
    ASSERT_EQ(2u, arguments.size()) << example;
    EXPECT_EQ("/K3.Format={%cn} [%tf] %lv %ms", arguments[1]);
}

TEST(K3Options, VerbosityCreatesTheJournalOnlyUpToFive)
{
    struct Case
    {
        const char* options;
        bool        journal;
        int         verbosity;
    };
    // Values 0 to 5 create a journal with that verbosity. A missing value, 6 or -1 create none. A
    // non-number such as "x" creates one at 0.
    const Case cases[] = {
        {"/K3.Sink=Null", false, 0},
        {"/K3.Sink=Null /K3.Verb=6", false, 0},
        {"/K3.Sink=Null /K3.Verb=-1", false, 0},
        {"/K3.Sink=Null /K3.Verb=5", true, 5},
        {"/K3.Sink=Null /K3.Verb=0", true, 0},
        {"/K3.Sink=Null /K3.Verb=x", true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        IK3_Client* client = K3_Create_Client(c.options);
        ASSERT_NE(nullptr, client);
        // Get_Journal is not on IK3_Client, hence the cast to CClient.
        IJournal* journal = static_cast<CClient*>(client)->Get_Journal();
        EXPECT_EQ(c.journal, journal != nullptr);
        if (journal)
        {
            EXPECT_EQ(c.verbosity, static_cast<int>(journal->Get_Verbosity()));
        }
        client->Release();
    }
}

TEST(K3Options, ClientKeepsItsOwnCopyOfTheArguments)
{
    std::string options = "/K3.Sink=Null /K3.Name=Stream";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    // Overwriting the caller's text after creation must not change what Get_Argument returns,
    // which proves the client copied the options.
    options.assign(options.size(), 'x');
    EXPECT_STREQ("Stream", client->Get_Argument("/K3.Name="));
    EXPECT_STREQ("Null", client->Get_Argument("/K3.Sink="));
    EXPECT_EQ(nullptr, client->Get_Argument("/K3.Port="));
    client->Release();
}

TEST(K3Options, NullSinkAcceptsAndDropsEverything)
{
    // Built directly, with no journal.
    CClNull     sink(nullptr, 0);
    // Fields start at 7 so the checks show Get_Status really wrote them; the same goes for the
    // nonzero info fields.
    sK3C_Status status{7, 7};
    EXPECT_TRUE(sink.Get_Status(&status));
    EXPECT_EQ(1u, status.uConnected);
    EXPECT_EQ(0u, status.uResets);
    EXPECT_FALSE(sink.Get_Status(nullptr));
    sK3C_Info info{1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(sink.Get_Info(&info));
    EXPECT_EQ(0u, info.uRefused_Memory + info.uRefused_Offline + info.uRefused_Argument);
    uint32_t        data = 0;
    sK3C_Data_Chunk chunk{&data, sizeof(data)};
    EXPECT_EQ(K3_RESULT_OK, sink.Sent(0, &chunk, 1, sizeof(data)));
    // Even a null chunk list with a zero count is accepted.
    EXPECT_EQ(K3_RESULT_OK, sink.Sent(40, nullptr, 0, 0));
    EXPECT_TRUE(sink.Close());
}

// Match expressions: what they select, every refusal with its exact message, escapes, time constants in zones with
// and without daylight saving, and what a refusal or a clear leaves behind.
#include <gtest/gtest.h>

#include <QRegExp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "PredicateTestSupport.h"

namespace
{

using R = sTestRecord;

// One row of the match table: an expression, the record it is checked against, and whether Check
// must report a match.
struct sMatchCase
{
    const char* expression;
    sTestRecord record;
    bool        match;
};

// Every row must be accepted (Set_Predicate returns 1) with an empty error, and only then is the
// record compared against the expected answer.
TEST(Predicate, SelectsWhatTheExpressionSays)
{
    const sMatchCase cases[] = {
        // numbers: hexadecimal and decimal, blanks and trailing characters as formatted input reads them
        {"$ID$ = \"0x1F\"", R().ID(31), true},
        {"$ID$ = \"0X1f\"", R().ID(31), true},
        {"$ID$ = \"31\"", R().ID(31), true},
        {"$ID$ = \"0x1F\"", R().ID(30), false},
        {"$ID$ = \"0x\"", R().ID(0), true},
        {"$ID$ = \" 12abc\"", R().ID(12), true},
        {"$Proc$ = \"3\"", R().Cpu(3), true},
        {"$Module$ = \"0x10\"", R().Module(16), true},
        {"$Thread$ = \"0x10FBC\"", R().Thread(0x10FBC), true},
        {"$Index$ >= \"4000000000\"", R().Sequence(4000000000u), true},
        {"$Index$ >= \"4000000000\"", R().Sequence(3999999999u), false},
        // every numeric operator, variable first and mirrored with the constant first
        {"$Line$ = \"5\"", R().Line(5), true},
        {"$Line$ != \"5\"", R().Line(5), false},
        {"$Line$ != \"5\"", R().Line(6), true},
        {"$Line$ > \"5\"", R().Line(5), false},
        {"$Line$ > \"5\"", R().Line(6), true},
        {"$Line$ >= \"5\"", R().Line(5), true},
        {"$Line$ >= \"5\"", R().Line(4), false},
        {"$Line$ < \"5\"", R().Line(4), true},
        {"$Line$ < \"5\"", R().Line(5), false},
        {"$Line$<=\"5\"", R().Line(5), true},
        {"$Line$<=\"5\"", R().Line(6), false},
        {"\"5\" < $Line$", R().Line(6), true},
        {"\"5\" < $Line$", R().Line(5), false},
        {"\"5\" <= $Line$", R().Line(5), true},
        {"\"5\" <= $Line$", R().Line(4), false},
        {"\"5\" > $Line$", R().Line(4), true},
        {"\"5\" > $Line$", R().Line(5), false},
        {"\"5\" >= $Line$", R().Line(5), true},
        {"\"5\" >= $Line$", R().Line(6), false},
        {"\"5\" = $Line$", R().Line(5), true},
        {"\"5\" != $Line$", R().Line(5), false},
        // levels by name, in any case
        {"$level$ >= \"warning\"", R().Level(2), false},
        {"$level$ >= \"warning\"", R().Level(3), true},
        {"$level$ >= \"warning\"", R().Level(5), true},
        {"$Level$ = \"CriTical\"", R().Level(5), true},
        {"\"ERROR\" > $Level$", R().Level(3), true},
        // texts: containment both ways, negations, absent and empty texts
        {"$Text$ << \"timeout\"", R().Text("Connection TIMEOUT reached"), true},
        {"$Text$ << \"timeout\"", R().Text("Connection time out"), false},
        {"$Text$ >> \"xx timeout yy\"", R().Text("TimeOut"), true},
        {"$Text$ >> \"xx timeout yy\"", R().Text("timeouts"), false},
        {"\"abc\" >> $Text$", R().Text("xxABCxx"), true},
        {"\"xabcx\" << $Text$", R().Text("aBc"), true},
        {"$Text$ <! \"err\"", R().Text("all good"), true},
        {"$Text$ <! \"err\"", R().Text("ERROR"), false},
        {"\"OFF\" !> $Text$", R().Text("Turning off now"), false},
        {"\"OFF\" !> $Text$", R().Text("on"), true},
        {"\"xxABCxx\" <! $Text$", R().Text("abc"), false},
        {"\"xxABCxx\" <! $Text$", R().Text("abd"), true},
        {"$Text$ !> \"xx on yy\"", R().Text("On"), false},
        {"$Text$ !> \"xx on yy\"", R().Text("off"), true},
        {"$Text$ << \"\"", R().Text("x"), true},
        {"$Text$ << \"\"", R().Text(""), true},
        {"$Text$ << \"\"", R().Text(nullptr), false},
        {"$Text$ <! \"\"", R().Text("x"), false},
        {"$Text$ <! \"\"", R().Text(nullptr), true},
        {"$Text$ >> \"abc\"", R().Text(nullptr), false},
        {"$Text$ >> \"abc\"", R().Text(""), true},
        {"$Text$ !> \"abc\"", R().Text(nullptr), true},
        {"$Text$ !> \"abc\"", R().Text(""), false},
        {"$Text$ << \"abcdef\"", R().Text("abc"), false},
        {"$Text$ << \"c\"", R().Text("abc"), true},
        {"$Text$ << \"straSSe\"", R().Text("STRASSE"), true},
        {"$Text$ << \"\xC3\xA4\"", R().Text("\xC3\x84"), false},     // only ASCII letters fold
        {"$File$ << \"MAIN\"", R().File("main.cpp"), true},
        {"$Func$ << \"work\"", R().Func("DoWork"), true},
        {"$Func$ << \"work\"", R().Func(nullptr), false},
        // escapes inside constants
        {"$Text$ << \"say \\\"hi\\\"\"", R().Text("they say \"hi\" there"), true},
        {"$Text$ << \"say \\\"hi\\\"\"", R().Text("they say hi there"), false},
        {"$Text$ << \"a\\b\"", R().Text("x a\\b y"), true},
        {"$Text$ << \"a\\b\"", R().Text("ab"), false},
        {"$Text$ << \"cost $5\"", R().Text("total cost $5"), true},
        {"$Text$ << \"a (b) | c\"", R().Text("a (b) | c"), true},
        // regular expressions and wildcards: whole text, case ignored, operators in any case
        {"$File$ W= \"*.CPP\"", R().File("main.cpp"), true},
        {"$File$ w= \"*.CPP\"", R().File("main.c"), false},
        {"$Text$ r= \"abc\"", R().Text("ABC"), true},
        {"$Text$ R= \"abc\"", R().Text("xabc"), false},
        {"$Text$ r= \"a*\"", R().Text(nullptr), true},
        {"$Func$ r= \"do.*\"", R().Func("DoWork"), true},
        {"$Text$ r= \"\xC3\xA4+\"", R().Text("\xC3\x84\xC3\xA4"), true},
        // "&" binds tighter than "|"; parentheses group
        {"$ID$=\"1\" | $ID$=\"2\" & $Line$=\"3\"", R().ID(1).Line(9), true},
        {"$ID$=\"1\" | $ID$=\"2\" & $Line$=\"3\"", R().ID(2).Line(3), true},
        {"$ID$=\"1\" | $ID$=\"2\" & $Line$=\"3\"", R().ID(2).Line(4), false},
        {"$ID$=\"1\" | $ID$=\"2\" & $Line$=\"3\"", R().ID(3).Line(3), false},
        {"($ID$=\"1\" | $ID$=\"2\") & $Line$=\"3\"", R().ID(1).Line(9), false},
        {"($ID$=\"1\" | $ID$=\"2\") & $Line$=\"3\"", R().ID(1).Line(3), true},
        {"(($ID$=\"1\"))", R().ID(1), true},
        {"( $ID$ >= \"100\" & $ID$ <= \"1000\" ) | \"0x10FBC\" = $Thread$", R().ID(500), true},
        {"( $ID$ >= \"100\" & $ID$ <= \"1000\" ) | \"0x10FBC\" = $Thread$", R().ID(5).Thread(0x10FBC), true},
        {"( $ID$ >= \"100\" & $ID$ <= \"1000\" ) | \"0x10FBC\" = $Thread$", R().ID(5), false},
        // blanks between tokens of every kind
        {" \t$ID$\r\n=\n\"7\" ", R().ID(7), true},
    };
    // Each case builds its own predicate, so the order of the rows does not matter.
    for (const sMatchCase& c : cases)
    {
        sPredicateHolder predicate;
        // A fresh holder per case means no earlier expression or error can leak into this one;
        // ASSERT stops at the first refused row and prints the message Get_Error returned.
        ASSERT_EQ(predicate->Set_Predicate(c.expression), 1) << c.expression << ": " << predicate->Get_Error();
        EXPECT_STREQ(predicate->Get_Error(), "") << c.expression;
        // Matches fills a trace from the record and counts a Check result of 0 as a match.
        EXPECT_EQ(predicate.Matches(c.record), c.match) << c.expression;
    }
}

// The error is a std::string so that a row can hold a message built at run time, such as the
// regular-expression one.
struct sErrorCase
{
    const char* expression;
    std::string error;
};

// Every row must be refused (Set_Predicate returns 0) with exactly this message. An empty string
// is refused with an empty message, while an expression of blanks only gets "Predicate is empty".
TEST(Predicate, RefusesWithTheExactMessage)
{
    // A QRegExp built with the same case-insensitive RegExp2 options fails on "(" the same way, so
    // its errorString gives the wording the predicate is expected to embed.
    const QRegExp broken(QString("("), Qt::CaseInsensitive, QRegExp::RegExp2);
    const std::string regExpError =
        "regular expression isn't valid (" + broken.errorString().toLocal8Bit().toStdString() + ")";
    // 300 opening parentheses, then one term, then 300 closing ones; the pairs balance, so only
    // the nesting check can refuse this.
    const std::string deep = std::string(300, '(') + "$ID$=\"1\"" + std::string(300, ')');

    // Some messages keep the constant exactly as written: the row with " -1" expects two blanks
    // after "from", one from the message and one from the constant.
    const sErrorCase cases[] = {
        {"", ""},
        {" \t\r\n", "Predicate is empty"},
        {"( $ID$ = \"1\"", "Not of all ( or ) has a pair"},
        {"$ID$=\"1\") | ($ID$=\"2\"", "Not of all ( or ) has a pair"},
        {"(($ID$=\"1\"", "Not of all ( or ) has a pair"},
        {")($ID$=\"1\"", "Not of all ( or ) has a pair"},
        {"$Text$ << \"abc", "Not of all \" has a pair"},
        {"$Text$ << \"abc\\\"", "Not of all \" has a pair"},
        {"$ID = \"1\"", "Not of all $ has a pair"},
        {"$ID$=\"1\" $ID$=\"2\"", "We are expecting one of the next characters: )&|, but found: $"},
        {"&$ID$=\"1\"", "We are expecting one of the next characters: ($\", but found: &"},
        {"()", "We are expecting one of the next characters: ($\", but found: )"},
        {"$ID$=\"1\"&()", "We are expecting one of the next characters: ($\", but found: )"},
        {"$ID$=\"1\"x", "We are expecting one of the next characters: )&|, but found: x"},
        {"$ID$ = \"1\" &", "Expression is not closed"},
        {"$ID$ = \"1\" |", "Expression is not closed"},
        {"$ID$", "Parsing error during processing $ID, the string is too short"},
        {"\"1\"", "Parsing error during processing \"1, the string is too short"},
        {"$ID$=", "Parsing error during processing , the operator is not recognized"},
        {"$ID$ ~ \"1\"", "Parsing error during processing ~\"1, the operator is not recognized"},
        {"$ID$ $Line$", "Parsing error during processing $Line, the operator is not recognized"},
        {"$ID$=1", "Parsing error during processing 1, term is unknown"},
        {"$ID$=(\"1\")", "Parsing error during processing (\"1, term is unknown"},
        {"$ID$ = $Line$", "Parsing error during processing , missed variable or constant"},
        {"\"1\" = \"2\"", "Parsing error during processing , missed variable or constant"},
        {"$T ext$ = \"1\"", "Variable T ext is not defined"},
        {"$ID$ = \"abc\"", "Not possible to extract digit from abc"},
        {"$ID$ = \"0xZZ\"", "Not possible to extract digit from 0xZZ"},
        {"$ID$ = \"-1\"", "Not possible to extract digit from -1"},
        {"$ID$ = \" -1\"", "Not possible to extract digit from  -1"},
        {"$ID$ = \"0x-1\"", "Not possible to extract digit from 0x-1"},
        {"$Time$ >= \"30.08.2011\"", "Date 30.08.2011 has wrong format"},
        {"$Time$ >= \"yesterday\"", "Date yesterday has wrong format"},
        {"$Level$ = \"3\"", "Enum value 3 is unknown"},
        {"$Level$ << \"3\"", "Enum value 3 is unknown"},
        {"$Text$ = \"x\"", "Operator \"=\" is not supported for variable Text"},
        {"$ID$ << \"5\"", "Operator \"<<\" is not supported for variable ID"},
        {"\"5\" >> $id$", "Operator \">>\" is not supported for variable id"},
        {"$ID$ R= \"1\"", "Operator \"r=\" is not supported for variable ID"},
        {"$Level$ w= \"ERROR\"", "Operator \"w=\" is not supported for variable Level"},
        {"$Text$ r= \"(\"", regExpError},
        {deep.c_str(), "Expression is nested too deeply"},
    };
    for (const sErrorCase& c : cases)
    {
        sPredicateHolder predicate;
        // 0 means refused; the row's text goes into the failure output to show which case failed.
        EXPECT_EQ(predicate->Set_Predicate(c.expression), 0) << c.expression;
        EXPECT_EQ(predicate->Get_Error(), c.error) << c.expression;
        // Nothing was accepted, so every record still matches.
        EXPECT_TRUE(predicate.Matches(R())) << c.expression;
    }
    sPredicateHolder predicate;
    // A null expression is refused with an empty message, just like an empty string.
    EXPECT_EQ(predicate->Set_Predicate(nullptr), 0);
    EXPECT_STREQ(predicate->Get_Error(), "");
}

TEST(Predicate, LongErrorTextsAreCutAtTheBuffer)
{
    // A 5000-character variable name makes the "Variable ... is not defined" message far longer
    // than the error buffer.
    const std::string name(5000, 'n');
    sPredicateHolder predicate;
    EXPECT_EQ(predicate->Set_Predicate(("$" + name + "$ = \"1\"").c_str()), 0);
    const std::string error = predicate->Get_Error();
    // The message is cut to ERROR_SIZE - 1 characters, leaving the last byte for the terminator.
    EXPECT_EQ(error.size(), CPredicate::ERROR_SIZE - 1);
    // rfind with a start position of 0 checks that the message begins with this text, so it is cut
    // at its end and not at its start.
    EXPECT_EQ(error.rfind("Variable nnnn", 0), 0u);
}

// A predicate that has never accepted an expression has empty text and lets every record through,
// even one with null text, file and function.
TEST(Predicate, NeverAcceptedMatchesEverything)
{
    sPredicateHolder predicate;
    EXPECT_TRUE(predicate.Matches(R()));
    EXPECT_TRUE(predicate.Matches(R().Text(nullptr).File(nullptr).Func(nullptr)));
    // The text-search flag starts at 1 before any expression is accepted.
    EXPECT_EQ(predicate->Is_Text_Search(), 1);
    EXPECT_STREQ(predicate->Get_Text(), "");
    // A null record cannot be read: it never matches an accepted expression.
    EXPECT_EQ(predicate->Check(nullptr), 2);
}

// Refused expressions must not disturb the accepted one: not its text, not its flag, and not its
// answers.
TEST(Predicate, RefusalKeepsTheAcceptedExpression)
{
    sPredicateHolder predicate;
    const char* accepted = "$Text$ << \"abc\" & $ID$ = \"1\"";
    ASSERT_EQ(predicate->Set_Predicate(accepted), 1);
    // The list mixes refusals from different stages: after a whole term was parsed, after a text
    // constant was read, in the bracket checks, and with empty or null input.
    const char* refused[] = {
        "$ID$ = \"2\" &",                       // refused while parsing, after a whole term was read
        "$Text$ << \"zzz\" & $ID$ = \"x\"",     // a text constant read before the refusal
        "(",                                    // refused by the normalisation checks
        "   ",
        "",
        nullptr,
    };
    for (const char* text : refused)
    {
        EXPECT_EQ(predicate->Set_Predicate(text), 0);
        EXPECT_STREQ(predicate->Get_Text(), accepted);
        EXPECT_EQ(predicate->Is_Text_Search(), 1);
        // "xxABCxx" contains "abc" when case is ignored, and the ID is 1, so the accepted
        // expression still matches.
        EXPECT_TRUE(predicate.Matches(R().ID(1).Text("xxABCxx")));
        EXPECT_FALSE(predicate.Matches(R().ID(2).Text("abc")));
        // "zzz" comes from a refused expression; this row fails, which shows that the refused
        // constant never replaced "abc".
        EXPECT_FALSE(predicate.Matches(R().ID(1).Text("zzz")));
    }
    // The flag follows the accepted text only.
    ASSERT_EQ(predicate->Set_Predicate("$ID$ = \"2\""), 1);
    // Once an expression with only numeric fields is accepted, the flag drops to 0.
    EXPECT_EQ(predicate->Is_Text_Search(), 0);
    // This refusal leaves the flag at 0 because the flag follows the accepted "$ID$" expression,
    // not the refused text expression.
    EXPECT_EQ(predicate->Set_Predicate("$Text$ << \"x"), 0);
    EXPECT_EQ(predicate->Is_Text_Search(), 0);
    EXPECT_TRUE(predicate.Matches(R().ID(2)));
    // The error describes the latest refusal, even though the expression in force is the earlier
    // accepted one.
    EXPECT_STREQ(predicate->Get_Error(), "Not of all \" has a pair");
}

// Clear wipes the accepted expression, the error from the last refusal and the flag, and the
// predicate can still accept new expressions afterwards.
TEST(Predicate, ClearGoesBackToMatchingEverything)
{
    sPredicateHolder predicate;
    ASSERT_EQ(predicate->Set_Predicate("$ID$ = \"2\""), 1);
    EXPECT_FALSE(predicate.Matches(R().ID(1)));
    predicate->Set_Predicate("(");
    predicate->Clear();
    EXPECT_TRUE(predicate.Matches(R().ID(1)));
    EXPECT_STREQ(predicate->Get_Text(), "");
    EXPECT_STREQ(predicate->Get_Error(), "");
    // After Clear the flag is back to 1, the same as a predicate that has never accepted anything.
    EXPECT_EQ(predicate->Is_Text_Search(), 1);
    ASSERT_EQ(predicate->Set_Predicate("$ID$ = \"1\""), 1);
    EXPECT_TRUE(predicate.Matches(R().ID(1)));
}

// Field names are matched in any case ("$TEXT$", "$file$"), and a text field anywhere in the
// expression, even on one side of "|", sets the flag.
TEST(Predicate, TextSearchFlagFollowsTheTextFields)
{
    const struct
    {
        const char* expression;
        // int32_t, the type Is_Text_Search returns.
        int32_t     flag;
    } cases[] = {
        {"$ID$ = \"1\"", 0},
        {"$Level$ >= \"ERROR\" & $Time$ > \"1.1.2020 0:0\"", 0},
        {"$TEXT$ << \"a\"", 1},
        {"$file$ w= \"*.cpp\"", 1},
        {"$ID$ = \"1\" | $Func$ r= \"x\"", 1},
    };
    for (const auto& c : cases)
    {
        sPredicateHolder predicate;
        ASSERT_EQ(predicate->Set_Predicate(c.expression), 1) << c.expression;
        EXPECT_EQ(predicate->Is_Text_Search(), c.flag) << c.expression;
    }
}

// The message is read only up to its stated capacity, whether or not a terminator lies inside it.
TEST(Predicate, MessageIsReadUpToItsBufferCapacity)
{
    char buffer[6] = {'a', 'b', 'c', 'd', 'e', 'f'};     // no terminator within the buffer
    std::string unused;
    // Fill with a null text leaves both the message pointer and the string unused, so the next
    // lines can point the trace at the raw buffer.
    Tz::stTrace trace = R().Text(nullptr).Fill(unused);
    trace.pText = buffer;
    // With a capacity of 3, only "abc" counts as the message: "<< abcd" fails with result 2, while
    // "r= abc" matches the whole text and "xabcx" contains it.
    trace.qwTextSize = 3;
    const struct
    {
        const char* expression;
        int32_t     result;
    } cases[] = {
        {"$Text$ << \"abc\"", 0},
        {"$Text$ << \"abcd\"", 2},
        {"$Text$ r= \"abc\"", 0},
        {"$Text$ >> \"xabcx\"", 0},
    };
    for (const auto& c : cases)
    {
        sPredicateHolder predicate;
        ASSERT_EQ(predicate->Set_Predicate(c.expression), 1);
        EXPECT_EQ(predicate->Check(&trace), c.result) << c.expression;
    }
    // A capacity of 0 is an empty, not an absent, text.
    trace.qwTextSize = 0;
    // A new predicate, because the cases above each had their own; an empty constant matches this
    // empty message, while a null message would not match it.
    sPredicateHolder empty;
    ASSERT_EQ(empty->Set_Predicate("$Text$ << \"\""), 1);
    EXPECT_EQ(empty->Check(&trace), 0);
}

// Time constants are local times of this machine; TZ is set per case and restored afterwards.
class PredicateTime : public testing::Test
{
protected:
    // Stores whether TZ was set, separately from its value, so that TearDown can restore either a
    // set or an unset TZ.
    void SetUp() override
    {
        const char* zone = getenv("TZ");
        m_bHadZone = zone != nullptr;
        m_sZone = zone ? zone : "";
    }
    // Puts TZ back as it was and calls tzset so that later tests use the machine's own zone again.
    void TearDown() override
    {
        if (m_bHadZone)
        {
            setenv("TZ", m_sZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }
    // tzset makes the C library read the new TZ before the next local-time conversion.
    static void Use_Zone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool        m_bHadZone = false;
    std::string m_sZone;
};

// The result is in 100-nanosecond ticks: for example, Ticks(1, 500) is 10,000,000 + 5,000,000
// ticks, plus Tz::TICKS_1601_TO_1970 to put the count on that base.
constexpr uint64_t Ticks(int64_t utcSeconds, uint64_t milliseconds)
{
    return static_cast<uint64_t>(utcSeconds) * 10000000ull + milliseconds * 10000ull + Tz::TICKS_1601_TO_1970;
}

// A time constant is a local time in the current zone, and it must equal exactly one tick value.
TEST_F(PredicateTime, ConstantsAreLocalTimesOfThisMachine)
{
    // Central Europe, daylight saving from the last Sunday of March 02:00 to the last Sunday of October 03:00.
    const char* europe = "CET-1CEST,M3.5.0,M10.5.0/3";
    // In the summer zone, 30.08.2011 16:08 is 14:08 UTC, so its value is 1314720480 - 7200 =
    // 1314713280. The fraction "1.5" reads as 5 ms, while ".500" reads as 500 ms.
    const struct
    {
        const char* zone;
        const char* constant;
        uint64_t    ticks;
    } cases[] = {
        {"UTC0", "30.08.2011 16:08", Ticks(1314720480, 0)},
        {"UTC0", "1.8.2011 6:8:1.5", Ticks(1312178881, 5)},        // "1.5" seconds: 5 ms, not 500
        {"UTC0", "01.08.2011 06:08:01.500", Ticks(1312178881, 500)},
        {europe, "30.08.2011 16:08", Ticks(1314713280, 0)},         // summer: UTC+2
        {europe, "15.01.2011 12:00", Ticks(1295089200, 0)},         // winter: UTC+1
        {europe, "27.03.2011 01:59:59", Ticks(1301187599, 0)},      // last second before the change
        {europe, "27.03.2011 03:00", Ticks(1301187600, 0)},         // first second after it
        {europe, "30.10.2011 01:30", Ticks(1319931000, 0)},         // before the change back (UTC+2)
        {europe, "30.10.2011 03:30", Ticks(1319941800, 0)},         // after it (UTC+1)
    };
    for (const auto& c : cases)
    {
        // The zone is set before the expression is parsed in each iteration.
        Use_Zone(c.zone);
        sPredicateHolder exact;
        const std::string text = std::string("$Time$ = \"") + c.constant + "\"";
        ASSERT_EQ(exact->Set_Predicate(text.c_str()), 1) << text << ": " << exact->Get_Error();
        EXPECT_TRUE(exact.Matches(R().Time(c.ticks))) << c.zone << " " << c.constant;
        // Being off by a single tick either way must fail, so "=" compares at tick precision.
        EXPECT_FALSE(exact.Matches(R().Time(c.ticks + 1))) << c.zone << " " << c.constant;
        EXPECT_FALSE(exact.Matches(R().Time(c.ticks - 1))) << c.zone << " " << c.constant;
    }
}

// A record's time is added to the offset before it is compared with a constant.
TEST_F(PredicateTime, RecordTimesCountFromTheOffset)
{
    Use_Zone("UTC0");
    // 30.08.2011 16:08:00 UTC, so the window below runs from 1 s to just under 2 s after the
    // offset.
    const uint64_t start = Ticks(1314720480, 0);      // 30.08.2011 16:08
    sPredicateHolder predicate;
    predicate->Set_Time_Offset(start);
    ASSERT_EQ(predicate->Set_Predicate("$Time$ >= \"30.08.2011 16:08:01\" & $Time$ < \"30.08.2011 16:08:02\""), 1);
    // 9,999,999 ticks is one tick short of a second, which falls before 16:08:01.
    EXPECT_FALSE(predicate.Matches(R().Time(9999999)));
    // 10,000,000 ticks is exactly 1 s, the first tick the ">=" accepts.
    EXPECT_TRUE(predicate.Matches(R().Time(10000000)));
    EXPECT_TRUE(predicate.Matches(R().Time(19999999)));
    // 20,000,000 ticks is exactly 2 s, which the "<" excludes.
    EXPECT_FALSE(predicate.Matches(R().Time(20000000)));
    EXPECT_EQ(predicate->Get_Time_Offset(), start);
}

// Add_Ref and Release return the new count, and the count must stay consistent when changed from
// several threads at once.
TEST(Predicate, ReferencesAreCountedAcrossThreads)
{
    // A new object starts with one reference, which is why the first Add_Ref returns 2.
    CPr_Trace* predicate = new CPr_Trace();
    Tz::ITraceFilter* filter = predicate;
    EXPECT_EQ(filter->Add_Ref(), 2);
    EXPECT_EQ(filter->Release(), 1);

    // Readers take and drop references on their own threads while the owner keeps its own.
    std::vector<std::thread> readers;
    // Four threads each make 10,000 Add_Ref and Release pairs against the same object.
    for (int t = 0; t < 4; ++t)
    {
        readers.emplace_back([filter]() {
            for (int i = 0; i < 10000; ++i)
            {
                filter->Add_Ref();
                filter->Release();
            }
        });
    }
    for (std::thread& reader : readers)
    {
        reader.join();
    }
    // With all threads joined, the count is back to the single reference taken at creation.
    EXPECT_EQ(filter->Add_Ref(), 2);
    EXPECT_EQ(filter->Release(), 1);
    // Release returning 0 ends the object, so the pointer is not touched after this line.
    EXPECT_EQ(filter->Release(), 0);    // deleted here; the address sanitizer would see a second deletion
}

// Many threads calling Check at the same moment must get the same answers as one thread calling it
// alone.
TEST(Predicate, ChecksFromManyThreadsAtOnceGiveTheAnswersOfOneThread)
{
    struct sCase
    {
        const char* expression;
    };
    const sCase cases[] = {
        {"$Text$ << \"needle\""},
        {"$Text$ r= \".*status 50[0-9], .*\" | $Level$ >= \"ERROR\""},
        {"( $ID$ >= \"3\" & $ID$ <= \"40\" ) | $Text$ w= \"*7?\""},
        {"$Line$ != \"3\" & $ID$ > \"0x10\""},
    };
    // Records of every kind the expressions look at, each with its answer from a single thread first.
    std::vector<sTestRecord> records;
    // All texts are built before any record takes a c_str pointer, because growing the vector
    // later could move the strings those pointers refer to.
    std::vector<std::string> texts;
    // Every fifth text has "status 503" and every seventh has "needle", so each expression matches
    // some records and not others.
    for (int i = 0; i < 400; ++i)
    {
        texts.push_back("request " + std::to_string(i) + (i % 5 ? " status 200, ok" : " status 503, down") +
                        (i % 7 ? "" : " needle"));
    }
    for (int i = 0; i < 400; ++i)
    {
        // The modulo values spread level, ID and line over ranges that the expressions split both
        // ways.
        records.push_back(sTestRecord()
                              .Level(static_cast<uint32_t>(i % 6))
                              .ID(static_cast<uint16_t>(i % 50))
                              .Time(static_cast<uint64_t>(i) * 7)
                              .Line(static_cast<uint16_t>(i % 4))
                              .Text(texts[static_cast<size_t>(i)].c_str()));
    }
    for (const sCase& c : cases)
    {
        // SCOPED_TRACE adds the expression to every failure reported in this iteration.
        SCOPED_TRACE(c.expression);
        sPredicateHolder predicate;
        ASSERT_EQ(predicate->Set_Predicate(c.expression), 1) << predicate->Get_Error();
        // The answers come from this thread alone before any other thread starts.
        std::vector<int> expected;
        for (const sTestRecord& record : records)
        {
            expected.push_back(predicate.Matches(record) ? 1 : 0);
        }
        // Expecting both 1s and 0s keeps the test from passing on an expression that matches
        // everything or nothing.
        ASSERT_NE(std::count(expected.begin(), expected.end(), 1), 0);
        ASSERT_NE(std::count(expected.begin(), expected.end(), 0), 0);

        // More threads than the predicate keeps copies for, each going over every record many times.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        // 40 threads, 20 rounds each, over all 400 records.
        for (int t = 0; t < 40; ++t)
        {
            // Everything is captured by reference except t, which each thread needs as its own
            // copy.
            threads.emplace_back([&, t]() {
                // Each thread has its own buffer because Fill writes the message into it.
                std::string buffer;
                for (int round = 0; round < 20; ++round)
                {
                    for (size_t i = 0; i < records.size(); ++i)
                    {
                        // Starting each thread 37·t records further on makes threads check
                        // different records at the same moment; for example, thread 2 starts at
                        // record 74.
                        const size_t at = (i + static_cast<size_t>(t) * 37) % records.size();
                        const Tz::stTrace trace = records[at].Fill(buffer);
                        if ((predicate->Check(&trace) == 0 ? 1 : 0) != expected[at])
                        {
                            // An atomic counter, because many threads may report wrong answers at
                            // the same time.
                            wrong.fetch_add(1);
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        EXPECT_EQ(wrong.load(), 0);

        // A new expression reaches every copy.
        ASSERT_EQ(predicate->Set_Predicate("$Line$ < \"2\" & $ID$ >= \"5\""), 1) << predicate->Get_Error();
        // Eight threads check the new expression, so a copy still holding the old expression would
        // show up as a wrong answer.
        std::vector<std::thread> again;
        for (int t = 0; t < 8; ++t)
        {
            again.emplace_back([&]() {
                std::string buffer;
                for (size_t i = 0; i < records.size(); ++i)
                {
                    const Tz::stTrace trace = records[i].Fill(buffer);
                    // The expected answer is worked out directly from the line and ID fields, not
                    // from an earlier run.
                    if ((predicate->Check(&trace) == 0) != (records[i].line < 2 && records[i].id >= 5))
                    {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& thread : again)
        {
            thread.join();
        }
        // wrong was not reset, so this one check covers both the concurrent phase and the
        // new-expression phase.
        EXPECT_EQ(wrong.load(), 0);
        predicate->Clear();
        EXPECT_TRUE(predicate.Matches(records[0])) << "a cleared expression matches everything in every copy";
    }
}

} // namespace

// Predicates of the telemetry search: one table from text to error text or value, then what a failed validation
// must leave alone.
#include "Predicate.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

namespace {

using Vars = std::array<int64_t, CPredicate::eVariables_Count>;   // Value1..3, Time1..3

// One row of the table: error is only a flag here, where null marks a valid text and any other
// value marks an expected failure whose exact text is the pair's second element; vars lists
// Value1..3 then Time1..3, and values left out are zero.
struct Case
{
    std::string text;
    const char* error;      // null: the text is valid and evaluates to value
    int64_t     value;
    Vars        vars;
};

// Wraps Value1 in depth pairs of parentheses, so Nested(2) gives "((Value1))"; the table expects
// 254 levels to pass and 255 to be too deep.
std::string Nested(int depth)
{
    return std::string(static_cast<size_t>(depth), '(') + "Value1" + std::string(static_cast<size_t>(depth), ')');
}

// Appends operators additions, so Chain(2) gives "Value1 + Value1 + Value1", which is 3 when
// Value1 is 1; Chain(254) therefore evaluates to 255.
std::string Chain(int operators)
{
    std::string text = "Value1";
    for (int i = 0; i < operators; ++i) {
        text += " + Value1";
    }
    return text;
}

// Error text, a newline, then the rest of the text from the offending token on in brackets:
// Suffix(UNEXPECTED, ">") gives "Error, unexpected token !\n->[>]".
std::string Suffix(const char* message, const std::string& rest)
{
    return std::string(message) + "\n->[" + rest + "]";
}

// Compared byte for byte against what validation reports, spacing and punctuation included.
const char* const UNKNOWN_TOKEN = "Error, unknown token !";
const char* const UNEXPECTED = "Error, unexpected token !";
const char* const NOT_PAIRED = "Error, parentheses are not paired!";
const char* const UNKNOWN_OP = "Error, unknown operator";
const char* const WRONG_HEX = "Error, wrong hex value!";
const char* const TOO_DEEP = "Error, expression is too deep!";

// Errors hold the full expected text; their rest-of-text suffix is written out where it matters.
std::vector<std::pair<Case, std::string>> Cases()
{
    // The error rows never evaluate, so their variables stay zero.
    const Vars zero{};
    // The table fixes scanner rules: "0x3E8" is a number while "0x3e8" stops before "e8", so only
    // uppercase letters are hex digits, and a decimal run followed by a letter, such as "12A", is
    // a wrong number rather than two tokens.
    std::vector<std::pair<Case, std::string>> cases = {
        // Errors without a suffix.
        {{"", "", 0, zero}, "Predicate is empty"},
        {{" \t\r\n ", "", 0, zero}, "Predicate has no variables"},
        {{"1 + 2", "", 0, zero}, "Predicate has no variables"},
        {{"Vlaue1 > 1", "", 0, zero}, "Predicate has unknown variable: Vlaue1"},
        {{"Value1 > 1 && Time9 > 0", "", 0, zero}, "Predicate has unknown variable: Time9"},
        // Scanner.
        {{"Value1 > 1.5", "", 0, zero}, Suffix(UNKNOWN_TOKEN, ".5")},
        {{"Value1 $ 1", "", 0, zero}, Suffix(UNKNOWN_TOKEN, "$ 1")},
        {{"Value1 > \xC3\xA9", "", 0, zero}, Suffix(UNKNOWN_TOKEN, "\xC3\xA9")},
        // Order of tokens.
        {{"Value1 > 0x3e8", "", 0, zero}, Suffix(UNEXPECTED, "e8")},
        {{"Value1 >", "", 0, zero}, Suffix(UNEXPECTED, ">")},
        {{"Value1 (", "", 0, zero}, Suffix(UNEXPECTED, "(")},
        {{"Value1 > ()", "", 0, zero}, Suffix(UNEXPECTED, ")")},
        {{"Value1 Value2", "", 0, zero}, Suffix(UNEXPECTED, "Value2")},
        {{"> Value1", "", 0, zero}, Suffix(UNKNOWN_OP, "> Value1")},
        // Parentheses: unbalanced at the end, or closed before they were opened.
        {{"( Value1 > 1", "", 0, zero}, Suffix(NOT_PAIRED, "( Value1 > 1")},
        {{"Value1 ) > ( Value2", "", 0, zero}, Suffix(NOT_PAIRED, "Value1 ) > ( Value2")},
        // Operators: the longest run of binary characters is one token.
        {{"Value1>-1", "", 0, zero}, Suffix(UNKNOWN_OP, ">-1")},
        {{"Value1 <- 1", "", 0, zero}, Suffix(UNKNOWN_OP, "<- 1")},
        {{"Value1 ~ 1", "", 0, zero}, Suffix(UNKNOWN_OP, "~ 1")},
        {{"=Value1", "", 0, zero}, Suffix(UNKNOWN_OP, "=Value1")},
        {{"Value1 === 1 >>> 2", "", 0, zero}, Suffix(UNKNOWN_OP, "=== 1 >>> 2")},
        // Numbers; the last bad one is reported.
        {{"Value1 > 12A", "", 0, zero}, Suffix(WRONG_HEX, "12A")},
        {{"Value1 > 0x1x", "", 0, zero}, Suffix(WRONG_HEX, "0x1x")},
        {{"Value1 > 0x", "", 0, zero}, Suffix(WRONG_HEX, "0x")},
        {{"Value1 > 0x12345678ABCDEF012", "", 0, zero}, Suffix(WRONG_HEX, "0x12345678ABCDEF012")},
        {{"Value1 > 9223372036854775808", "", 0, zero}, Suffix(WRONG_HEX, "9223372036854775808")},
        {{"Value1 > 12A + 0x", "", 0, zero}, Suffix(WRONG_HEX, "0x")},
        {{"Value1 > 1x", "", 0, zero}, Suffix(WRONG_HEX, "1x")},
        // Depth: nesting and operator chains, just inside and just past the bound.
        {{Nested(255), "", 0, zero}, Suffix(TOO_DEEP, Nested(255))},
        {{Nested(100000), "", 0, zero}, Suffix(TOO_DEEP, Nested(100000))},
        {{Chain(255), "", 0, zero}, Suffix(TOO_DEEP, Chain(255))},
        {{Chain(100000), "", 0, zero}, Suffix(TOO_DEEP, Chain(100000))},
    };
    // Worked examples: "Value1 - Value2 - Value3" with 10, 3, 2 gives (10 - 3) - 2 = 5, not 9,
    // showing left associativity; "Value1 & 2 == 0" with Value1 = 1 gives 1 & (2 == 0) = 0, so ==
    // binds tighter than &; "Time3 - Time1 >> 1" with Time1 = 2 and Time3 = 10 gives (10 - 2) >> 1
    // = 4.
    const std::vector<Case> values = {
        {"Value1>1000", nullptr, 1, {1001}},
        {"Value1 > 1000", nullptr, 0, {1000}},
        {"value1 > 0x3E8", nullptr, 1, {1001}},
        {"VALUE1 == vAlUe1", nullptr, 1, {-5}},
        {"\nValue1 >= 99 && Value2 < 50", nullptr, 1, {99, 49}},
        {"( Value2 - Value1 ) > 100", nullptr, 1, {0, 101}},
        {"(Time2 - Time1) > 5000", nullptr, 0, {0, 0, 0, 10, 5010}},
        {"Time1 + Time2 + Time3 + Value2 + Value3", nullptr, 31, {0, 1, 2, 4, 8, 16}},
        // Priorities and left associativity.
        {"Value1 - Value2 - Value3", nullptr, 5, {10, 3, 2}},
        {"Value1 - Value2 + Value3", nullptr, 8, {10, 5, 3}},
        {"Value1 / Value2 * Value3", nullptr, 9, {12, 4, 3}},
        {"Value1 + Value2 * 2", nullptr, 7, {1, 3}},
        {"Value1 * 2 + Value2 * 3 - 1", nullptr, 10, {1, 3}},
        {"(Value1 + Value2) * Value3", nullptr, 9, {1, 2, 3}},
        {"Value1 & 2 == 0", nullptr, 0, {1}},
        {"Value1 | Value2 ^ Value3", nullptr, 1, {1, 3, 3}},
        {"Value1 || Value2 && 0", nullptr, 1, {1, 1}},
        {"Value1 && 0 || Value2", nullptr, 1, {1, 1}},
        {"Time3 - Time1 >> 1", nullptr, 4, {0, 0, 0, 2, 0, 10}},
        {"Value1 < 3 == Value2 > 3", nullptr, 1, {1, 4}},
        {"Value1 + 1 < Value2 << 1", nullptr, 1, {1, 2}},
        {"Value1 * 2 + Value2 * 3 > Value3 - 1 == 1 && Time1 >= 0", nullptr, 1, {1, 1, 1}},
        // Unary operators apply nearest first.
        {"-Value1 * 2", nullptr, -10, {5}},
        {"!!Value1", nullptr, 1, {7}},
        {"!!Value1", nullptr, 0, {0}},
        {"-~Value1", nullptr, 1, {0}},
        {"~-Value1", nullptr, 0, {1}},
        {"+Value1", nullptr, 5, {5}},
        {"- - -Value1", nullptr, -5, {5}},
        {"-(Value1 + Value2)", nullptr, -3, {1, 2}},
        {"!(Value1 > Value2) * 5", nullptr, 5, {1, 2}},
        {"Value1 < -1", nullptr, 1, {-2}},
        // Comparisons and bits.
        {"Value1 >= 5", nullptr, 1, {5}},
        {"Value1 <= 5", nullptr, 0, {6}},
        {"Value1 != 5", nullptr, 1, {6}},
        {"Value1 & 6", nullptr, 4, {12}},
        {"~Value1", nullptr, -1, {0}},
        // Hex keeps the bit pattern; decimal reaches INT64_MAX.
        {"Value1 == 0xFFFFFFFFFFFFFFFF", nullptr, 1, {-1}},
        {"Value1 == 0x8000000000000000", nullptr, 1, {INT64_MIN}},
        {"Value1 == 9223372036854775807", nullptr, 1, {INT64_MAX}},
        {"Value1 == 0x0", nullptr, 1, {0}},
        // Division truncates towards zero; the remainder takes the left sign.
        {"Value1 / Value2", nullptr, -3, {-7, 2}},
        {"Value1 % Value2", nullptr, -1, {-7, 2}},
        // No undefined behaviour: wrap, low six shift bits, defined results for x / 0 and INT64_MIN / -1.
        {"Value1 + 1", nullptr, INT64_MIN, {INT64_MAX}},
        {"Value1 - 1", nullptr, INT64_MAX, {INT64_MIN}},
        {"Value1 * Value2", nullptr, -2, {INT64_MAX, 2}},
        {"-Value1", nullptr, INT64_MIN, {INT64_MIN}},
        {"Value1 << 65", nullptr, 2, {1}},
        {"Value1 << 63", nullptr, INT64_MIN, {-1}},
        {"Value1 >> 1", nullptr, -4, {-8}},
        {"Value1 >> 64", nullptr, -8, {-8}},
        {"Value1 / 0", nullptr, 0, {5}},
        {"Value1 % 0", nullptr, 0, {5}},
        {"Value1 / -1", nullptr, INT64_MIN, {INT64_MIN}},
        {"Value1 % -1", nullptr, 0, {INT64_MIN}},
        // Depth just inside the bound.
        {Nested(254), nullptr, 3, {3}},
        {Chain(254), nullptr, 255, {1}},
    };
    // Valid rows get an empty expected error, which the test never reads because their error field
    // is null.
    for (const Case& value : values) {
        cases.push_back({value, ""});
    }
    return cases;
}

} // namespace

// An error row must fail with exactly the expected text and leave no tree built; a valid row must
// clear the error, keep its text verbatim, and give the same value from both Compute and
// Compute_Tree once all six variables are set.
TEST(Predicate, TableOfTextsGivesErrorOrValue)
{
    for (const auto& [c, error] : Cases()) {
        // The nested and chained rows run past 100000 characters, so failure labels show only the
        // first 60.
        const std::string label = c.text.substr(0, 60);
        CPredicate predicate;
        const bool valid = predicate.Validate(c.text.c_str());
        if (c.error) {
            EXPECT_FALSE(valid) << label;
            EXPECT_EQ(error, predicate.Get_Error()) << label;
            EXPECT_FALSE(predicate.Is_Built()) << label;
            continue;
        }
        // A fatal assert, so a failed validation stops the test before an unbuilt predicate is
        // evaluated.
        ASSERT_TRUE(valid) << label << ": " << predicate.Get_Error();
        EXPECT_STREQ("", predicate.Get_Error()) << label;
        EXPECT_EQ(c.text, predicate.Get_Text()) << label;
        for (int i = 0; i < CPredicate::eVariables_Count; ++i) {
            *predicate.Get_Variable(static_cast<CPredicate::eVariable>(i)) = c.vars[static_cast<size_t>(i)];
        }
        EXPECT_EQ(c.value, predicate.Compute()) << label;
        EXPECT_EQ(c.value, predicate.Compute_Tree()) << label;
    }
}

// Before any validation Compute gives 0; after a good validation each bad text must fail with a
// message while the old text, the old tree and the variable storage survive, so pointers taken
// earlier still reach the live variables.
TEST(Predicate, FailedValidationKeepsTheLastGoodTreeAndVariables)
{
    CPredicate predicate;
    EXPECT_EQ(0, predicate.Compute());
    ASSERT_TRUE(predicate.Validate("Value2 - Value1 > Time3"));
    int64_t* value1 = predicate.Get_Variable(CPredicate::eValue1);
    int64_t* value2 = predicate.Get_Variable(CPredicate::eValue2);
    int64_t* time3 = predicate.Get_Variable(CPredicate::eTime3);

    for (const char* bad : {"Value1 >", "Other > 1", "", "1 + 1", "((Value1)"}) {
        EXPECT_FALSE(predicate.Validate(bad)) << bad;
        EXPECT_STRNE("", predicate.Get_Error()) << bad;
        EXPECT_STREQ("Value2 - Value1 > Time3", predicate.Get_Text()) << bad;
        EXPECT_EQ(value1, predicate.Get_Variable(CPredicate::eValue1)) << bad;
        *value1 = 1;
        *value2 = 10;
        *time3 = 8;
        // With Value2 = 10, Value1 = 1 and Time3 = 8, the old tree gives 10 - 1 = 9 > 8, which is
        // 1; with Time3 = 9, 9 > 9 gives 0.
        EXPECT_EQ(1, predicate.Compute()) << bad;
        *time3 = 9;
        EXPECT_EQ(0, predicate.Compute()) << bad;
    }

    // Variable names match regardless of case.
    ASSERT_TRUE(predicate.Validate("time1 == 4"));
    EXPECT_STREQ("", predicate.Get_Error());
    // Unused variables still have somewhere to be written.
    *predicate.Get_Variable(CPredicate::eValue2) = 99;
    *predicate.Get_Variable(CPredicate::eTime1) = 4;
    EXPECT_EQ(1, predicate.Compute());
    // Reset zeroes every variable, so the predicate becomes 0 == 4 and evaluates to 0.
    predicate.Reset();
    EXPECT_EQ(0, *predicate.Get_Variable(CPredicate::eTime1));
    EXPECT_EQ(0, predicate.Compute());
}

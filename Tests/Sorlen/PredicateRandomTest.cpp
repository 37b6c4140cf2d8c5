// Random expression trees, printed with random blanks, name and operator case and constants written first, are
// checked against the trees' own evaluation over random records.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PredicateTestSupport.h"

namespace
{

// Selects how an item compares: Number and Level items use the six relational codes 0 to 5, and
// Text items use the four containment codes 6 to 9.
enum class eKind
{
    Number,
    Level,
    Text,
};

struct sVariable
{
    const char* name;
    eKind       kind;
};

// Order matters: indices 0 to 2 select sRandomRecord::numbers, index 3 is the level, and indices 4
// to 6 select texts through variable minus 4 in Holds.
const sVariable g_pVariables[] = {
    {"ID", eKind::Number}, {"Line", eKind::Number}, {"Proc", eKind::Number}, {"Level", eKind::Level},
    {"Text", eKind::Text}, {"File", eKind::Text},   {"Func", eKind::Text},
};

// A Level constant is printed as the name at index item.number, and Holds compares that index
// numerically with record.level, so the test expects the predicate to rank these names in this
// order.
const char* const g_pLevels[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

// Operator texts by code, for the variable written first and for the constant written first.
const char* const g_pVarFirst[] = {"=", "!=", ">", ">=", "<", "<=", "<<", ">>", "<!", "!>"};
// Mirrors g_pVarFirst so both forms mean the same for the same code; for example, code 2 prints
// $ID$ > "5" or "5" < $ID$, and code 6 prints $Text$ << "a" or "a" >> $Text$.
const char* const g_pConstFirst[] = {"=", "!=", "<", "<=", ">", ">=", ">>", "<<", "!>", "<!"};

// Characters of texts, with those that mean something outside a constant.
const char g_pAlphabet[] = "aAbB \"(|&$";

// Declared ahead because sItem owns a nested sExpr through unique_ptr.
struct sExpr;

// Either a parenthesised group, where only group is used, or a comparison of
// g_pVariables[variable] under operator code, with number used for Number and Level and text used
// for Text.
struct sItem
{
    bool                   isGroup = false;
    uint32_t               variable = 0;
    uint32_t               code = 0;
    uint64_t               number = 0;
    std::string            text;
    std::unique_ptr<sExpr> group;
};

struct sExpr
{
    // Outer entries are joined by |, and items inside one entry are joined by &, both in Print and
    // in Holds.
    std::vector<std::vector<sItem>> alternatives;
};

// The fields a random record sets; texts may be absent.
struct sRandomRecord
{
    // Indexed by the variable index, so ID, Line and Proc line up with g_pVariables entries 0 to
    // 2.
    uint64_t    numbers[3] = {};    // ID, Line, Proc
    uint32_t    level = 0;
    // A false entry passes the field as null, and the matching texts entry is then ignored.
    bool        present[3] = {};    // Text, File, Func
    std::string texts[3];
};

class CGenerator
{
public:
    explicit CGenerator(uint32_t seed)
        : m_cRandom(seed)
    {
    }

    // Uniform over 0 to n minus 1, so n must be at least 1.
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_cRandom); }

    std::string Random_Text(uint32_t maxLength)
    {
        std::string text;
        // Length runs from 0 to maxLength inclusive, so empty constants and empty record texts
        // both occur.
        const uint32_t length = Below(maxLength + 1);
        for (uint32_t i = 0; i < length; ++i)
        {
            // The size minus 1 leaves out the terminating NUL, so only the ten listed characters
            // are drawn.
            text.push_back(g_pAlphabet[Below(sizeof(g_pAlphabet) - 1)]);
        }
        return text;
    }

    std::unique_ptr<sExpr> Expression(uint32_t depth)
    {
        auto expr = std::make_unique<sExpr>();
        // Each expression has one to three alternatives of one to three items each.
        const uint32_t alternatives = 1 + Below(3);
        for (uint32_t a = 0; a < alternatives; ++a)
        {
            std::vector<sItem> items(1 + Below(3));
            for (sItem& item : items)
            {
                // Groups are drawn with chance 1 in 5, and only below depth 3, which bounds
                // nesting and recursion.
                if (depth < 3 && Below(5) == 0)
                {
                    item.isGroup = true;
                    item.group = Expression(depth + 1);
                    continue;
                }
                item.variable = Below(sizeof(g_pVariables) / sizeof(g_pVariables[0]));
                switch (g_pVariables[item.variable].kind)
                {
                case eKind::Number:
                    item.code = Below(6);
                    // Constants 0 to 9 span the same range as record numbers, so equal, less and
                    // greater outcomes all occur.
                    item.number = Below(10);
                    break;
                case eKind::Level:
                    item.code = Below(6);
                    item.number = Below(6);
                    break;
                case eKind::Text:
                    // Text items only draw the containment codes 6 to 9.
                    item.code = 6 + Below(4);
                    item.text = Random_Text(3);
                    break;
                }
            }
            expr->alternatives.push_back(std::move(items));
        }
        return expr;
    }

    sRandomRecord Record()
    {
        sRandomRecord record;
        for (uint64_t& number : record.numbers)
        {
            number = Below(10);
        }
        record.level = Below(6);
        for (int i = 0; i < 3; ++i)
        {
            // Each text is present with chance 9 in 10, which keeps null fields in the mix.
            record.present[i] = Below(10) != 0;
            record.texts[i] = Random_Text(6);
        }
        return record;
    }

    std::string Print(const sExpr& expr)
    {
        std::string out;
        for (size_t a = 0; a < expr.alternatives.size(); ++a)
        {
            if (a)
            {
                out += Blank() + "|";
            }
            const std::vector<sItem>& items = expr.alternatives[a];
            for (size_t i = 0; i < items.size(); ++i)
            {
                if (i)
                {
                    out += Blank() + "&";
                }
                out += Blank() + Print(items[i]);
            }
        }
        return out + Blank();
    }

private:
    std::string Blank()
    {
        // The two empty entries make "no blank" the likeliest pick, and "\r\n" puts line breaks
        // between tokens.
        static const char* const blanks[] = {"", "", " ", "  ", "\t", "\r\n"};
        return blanks[Below(6)];
    }

    std::string Random_Case(const std::string& text)
    {
        std::string out = text;
        for (char& c : out)
        {
            if (Below(2))
            {
                // Flips ASCII letter case with chance one half, since 32 separates upper and lower
                // case; other characters are kept.
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : (c >= 'A' && c <= 'Z' ? c + 32 : c));
            }
        }
        return out;
    }

    std::string Constant(const sItem& item)
    {
        std::string body;
        switch (g_pVariables[item.variable].kind)
        {
        case eKind::Number:
        {
            char number[32];
            // Hex or decimal at random; Random_Case can then also turn "0x" into "0X".
            snprintf(number, sizeof(number), Below(2) ? "0x%llX" : "%llu",
                     static_cast<unsigned long long>(item.number));
            body = Random_Case(number);
            break;
        }
        case eKind::Level:
            body = Random_Case(g_pLevels[item.number]);
            break;
        case eKind::Text:
            for (char c : item.text)
            {
                // Only quotes are escaped; $, (, | and & stay raw inside the constant, and text
                // constants keep their case because Holds folds both sides.
                body += c == '"' ? std::string("\\\"") : std::string(1, c);
            }
            break;
        }
        return "\"" + body + "\"";
    }

    std::string Print(const sItem& item)
    {
        if (item.isGroup)
        {
            return "(" + Print(*item.group) + ")";
        }
        // Variable names are wrapped in $ and printed in random case.
        const std::string variable = "$" + Random_Case(g_pVariables[item.variable].name) + "$";
        if (Below(2))
        {
            // Constant first uses the mirrored table, so the tree and its meaning stay the same.
            return Constant(item) + Blank() + g_pConstFirst[item.code] + Blank() + variable;
        }
        return variable + Blank() + g_pVarFirst[item.code] + Blank() + Constant(item);
    }

    std::mt19937 m_cRandom;
};

// ASCII-only fold used by the reference evaluation.
std::string Lower(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c + 32);
        }
    }
    return text;
}

// Declared ahead because groups make the two Holds overloads call each other.
bool Holds(const sExpr& expr, const sRandomRecord& record);

bool Holds(const sItem& item, const sRandomRecord& record)
{
    if (item.isGroup)
    {
        return Holds(*item.group, record);
    }
    const eKind kind = g_pVariables[item.variable].kind;
    if (kind != eKind::Text)
    {
        // Indexing numbers by item.variable is valid here because Number items are indices 0 to 2.
        const uint64_t v = kind == eKind::Level ? record.level : record.numbers[item.variable];
        const uint64_t c = item.number;
        // Ordered like codes 0 to 5 of g_pVarFirst.
        const bool results[] = {v == c, v != c, v > c, v >= c, v < c, v <= c};
        return results[item.code];
    }
    const int field = static_cast<int>(item.variable) - 4;
    const bool present = record.present[field];
    const std::string v = Lower(record.texts[field]);
    const std::string c = Lower(item.text);
    // Code 6 means the field contains the constant, code 7 means the constant contains the field,
    // and codes 8 and 9 negate them; an absent field fails the first two and passes the last two.
    // For example, with field "aB" and constant "b", code 6 holds and code 7 does not. An empty
    // constant makes code 6 hold for any present field.
    switch (item.code)
    {
    case 6:
        return present && v.find(c) != std::string::npos;
    case 7:
        return present && c.find(v) != std::string::npos;
    case 8:
        return !present || v.find(c) == std::string::npos;
    default:
        return !present || c.find(v) == std::string::npos;
    }
}

// True as soon as one alternative has all its items hold.
bool Holds(const sExpr& expr, const sRandomRecord& record)
{
    for (const std::vector<sItem>& items : expr.alternatives)
    {
        bool all = true;
        for (const sItem& item : items)
        {
            all = all && Holds(item, record);
        }
        if (all)
        {
            return true;
        }
    }
    return false;
}

TEST(PredicateRandom, CheckAgreesWithTheTreeItWasPrintedFrom)
{
    // A fixed seed makes every run draw the same expressions and records.
    CGenerator generator(20261212);
    size_t matches = 0;
    size_t checks = 0;
    for (int e = 0; e < 1500; ++e)
    {
        const std::unique_ptr<sExpr> expr = generator.Expression(0);
        const std::string text = generator.Print(*expr);
        sPredicateHolder predicate;
        // Every printed expression must parse, whatever its blanks, case or operand order, and 1
        // marks success.
        ASSERT_EQ(predicate->Set_Predicate(text.c_str()), 1) << text << ": " << predicate->Get_Error();
        for (int r = 0; r < 40; ++r)
        {
            const sRandomRecord record = generator.Record();
            sTestRecord fields;
            // Values 0 to 9 fit the narrower field types, and Proc is set through Cpu.
            fields.ID(static_cast<uint16_t>(record.numbers[0]))
                .Line(static_cast<uint16_t>(record.numbers[1]))
                .Cpu(static_cast<uint8_t>(record.numbers[2]))
                .Level(record.level)
                .Text(record.present[0] ? record.texts[0].c_str() : nullptr)
                .File(record.present[1] ? record.texts[1].c_str() : nullptr)
                .Func(record.present[2] ? record.texts[2].c_str() : nullptr);
            const bool expected = Holds(*expr, record);
            ASSERT_EQ(predicate.Matches(fields), expected) << text;
            matches += expected ? 1 : 0;
            ++checks;
        }
    }
    // Both outcomes are well represented, so the comparison says something.
    EXPECT_GT(matches, checks / 10);
    // Requires matches to make up between a tenth and nine tenths of all checks.
    EXPECT_LT(matches, checks - checks / 10);
}

// Long texts, where the search scans sixteen bytes at a time: matches at every offset, across block edges and at
// the very end, in both directions of containment, against a naive folded search.
TEST(PredicateRandom, SubstringSearchAgreesWithANaiveSearch)
{
    std::mt19937 random(77);
    const char alphabet[] = "abcAB xyzm";
    auto text = [&](size_t length) {
        std::string out;
        for (size_t i = 0; i < length; ++i)
        {
            out.push_back(alphabet[random() % (sizeof(alphabet) - 1)]);
        }
        return out;
    };
    size_t found = 0;
    for (int round = 0; round < 3000; ++round)
    {
        // Hay lengths run from 0 to 89 characters, so some are empty and others span several
        // blocks.
        const std::string hay = text(random() % 90);
        std::string needle = text(1 + random() % 6);
        if (!hay.empty() && random() % 2)
        {
            // Taken from the hay itself, so that every offset gets matches.
            const size_t at = random() % hay.size();
            // substr stops at the hay's end, so needles drawn near the end are shorter and end
            // exactly there.
            needle = hay.substr(at, 1 + random() % 6);
            for (char& c : needle)
            {
                // Random case on both sides tests that containment ignores letter case.
                c = random() % 2 ? static_cast<char>(toupper(c)) : static_cast<char>(tolower(c));
            }
        }
        const bool expected = Lower(hay).find(Lower(needle)) != std::string::npos;
        found += expected ? 1 : 0;

        sPredicateHolder contains;
        // The variable holds the hay, and << asks whether it contains the needle; the alphabet has
        // no quote, so no escaping is needed.
        ASSERT_EQ(contains->Set_Predicate(("$Text$ << \"" + needle + "\"").c_str()), 1);
        EXPECT_EQ(contains.Matches(sTestRecord().Text(hay.c_str())), expected) << hay << " / " << needle;
        sPredicateHolder contained;
        // The same containment seen from the other side: the hay is now the constant, and >> asks
        // whether it contains the needle held in the variable.
        ASSERT_EQ(contained->Set_Predicate(("$Text$ >> \"" + hay + "\"").c_str()), 1);
        EXPECT_EQ(contained.Matches(sTestRecord().Text(needle.c_str())), expected) << hay << " / " << needle;
    }
    // Bounds the number of containing rounds so that both outcomes are exercised.
    EXPECT_GT(found, 500u);
    EXPECT_LT(found, 2500u);
}

} // namespace

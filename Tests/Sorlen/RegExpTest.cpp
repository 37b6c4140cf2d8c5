// The "r=" engine against the engine it replaced: Qt's QRegExp (RegExp2 syntax, case ignored, whole-text match),
// kept here only as the reference. Tables of constructs the help page documents and of the syntax's odd corners,
// then random patterns and texts: the same patterns are accepted, and accepted ones give the same answers.
#include <gtest/gtest.h>

#include <QRegExp>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "RegExp.h"

namespace
{

struct sReference
{
    bool valid;
    std::string error;
};

QRegExp Reference(const std::string& pattern)
{
    return QRegExp(QString::fromUtf8(pattern.data(), static_cast<int>(pattern.size())), Qt::CaseInsensitive,
                   QRegExp::RegExp2);
}

bool Reference_Match(QRegExp& reference, const std::string& text)
{
    return reference.exactMatch(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

// Texts every table pattern is tried on: letters in both cases, digits, blanks, punctuation, and characters whose
// classes or cases differ between ASCII and Unicode rules.
const char* const g_pProbeTexts[] = {
    "", "a", "A", "b", "ab", "aB", "abc", "ABC", "xabc", "aa", "aaa", "aaaa", "-", "]", "[", "\\", "$", "^", ".",
    " ", "\t", "\n", "\r", "\v", "\f", "\a", "5", "0", "_", "a b", "a ", " a", "a\nb", "q", "x", "e", "A0", "2a",
    "\xC3\xA9", "\xC3\x89",                 // e acute, small and capital
    "\xD9\xA3",                             // Arabic-Indic digit three
    "\xC2\xA0",                             // no-break space
    "\xC2\x85",                             // next line
    "\xCC\x81", "a\xCC\x81",                // combining acute accent
    "\xE2\x84\xAA",                         // Kelvin sign
    ("\xEF\xBB\xBF" "abc"),                 // byte-order mark
    ("\xFF" "abc"), "ab\xC3",               // malformed
    "status 500, x", "STATUS 504, done", "status 50x, no",
};

// Patterns: the help page's constructs, then the corners of the syntax.
const char* const g_pProbePatterns[] = {
    "abc", "a*", "a+", "a?", "a{2}", "a{2,}", "a{,2}", "a{1,3}", "a{}", "a{,}", "a{0}", "(a|b)*",
    "(?:a|ab)(c|bcd)?",
    "[a-c]+", "[^a]", "[]a]", "[^]a]", "[a-]", "[-a]", "[z-a]", "[a\\-z]", "[\\]]", "[\\\\]", "[.]", "[$^]",
    "[a-\\d]", "[\\s-z]", "[\\Wa]", "[^\\Wa]", "[^\\W]", "[\\w]", "[^\\d]", "[\\D\\S]", "[^\\D\\s]",
    "[\\x41-\\x43]",
    "[\\0101]", "[\\n\\t]", "[\\q]", "[\\x]", ".", "..", ".*", "a.c", "\\d", "\\D", "\\s", "\\S", "\\w", "\\W",
    "\\b", "a\\b", "a\\b ", "\\ba\\b", "a\\Bb", "\\b*a", "^a", "a$", "^a$", "a^b", "a$b", "^*", "$$", "^^a",
    "\\x41", "\\x4142", "\\x00410", "\\x", "\\x4g", "\\0101", "\\0", "\\08", "\\00", "\\n", "\\r", "\\t", "\\v",
    "\\f", "\\a", "\\q", "\\e", "\\u0041", "\\A", "\\z", "\\Q", "\\.", "\\$", "\\(", "\\[", "\\{", "\\*", "a\\|b",
    "(a)\\1", "(a)\\2", "\\14", "x()|\\1{1,}", "()\\1+", "(a)|\\1+", "\\1(a)", "(?:a)\\1", "(a)\\10", "\\8",
    "(a|b)\\1", "(?=(a))a\\1", "(?=(a))(b)\\1",
    "(?=a)a", "(?!a).", "(?=a)b?a", "(?:(?=a)a{}a)", "(?=a)(?:\\x41)?a+", "(?=a)+a", "(?=a)*", "(?=)", "(?!)",
    "a(?=)b", "(a*)*", "(a|ab)(c|bcd)(d*)", "a|", "|",
    "()", "(|a)", "x{0}", ".*status 50[0-9], .*", "STATUS 50\\d, .*", "\\w+ \\d+, \\w+",
    "\xC3\xA9", "[\xC3\xA0-\xC3\xBF]", "k", "ok", "o\\w",
    // refused
    "(", "a**", "*a", "a{2,1}", "a{1025}", "a{0,1025}", "a{1,2", "a{ 1}", "a{x}", "{", "}", "]", ")", "a)", "(?:",
    "(?", "(?i)a", "(?=a", "(?!a", "(?<=a)", "(?<!a)b", "a*?", "a+?", "a??", "a{2}{3}", "a{2}*", "|*", "(*)",
    "[a", "[]", "[^]", "[a\\]", "[\\]", "[\\b]", "[\\1]", "[[:alpha:]]", "[a]]", "a\\", "\\0777", "\\0400", "\\15",
    "\\142",
};

TEST(RegExp, TablesGiveTheReferenceAnswers)
{
    size_t matches = 0;
    for (const char* pattern : g_pProbePatterns)
    {
        QRegExp reference = Reference(pattern);
        CRegExp engine;
        const bool accepted = engine.Compile(pattern, strlen(pattern));
        ASSERT_EQ(accepted, reference.isValid()) << pattern << ": " << engine.Get_Error();
        if (!accepted)
        {
            const std::string expected = reference.errorString().toStdString();
            // The one message the reference words with a pointer to its own bug tracker.
            EXPECT_EQ(engine.Get_Error(), expected.rfind("lookbehinds not supported", 0) == 0
                                              ? std::string("lookbehinds not supported")
                                              : expected)
                << pattern;
            continue;
        }
        for (const char* text : g_pProbeTexts)
        {
            const bool expected = Reference_Match(reference, text);
            EXPECT_EQ(engine.Match(text, strlen(text)), expected)
                << "pattern " << pattern << " text \"" << text << "\" engine " << engine.Get_Engine_Pattern();
            matches += expected ? 1 : 0;
        }
    }
    EXPECT_GT(matches, 200u);
}

TEST(RegExp, RequiredLiteralIsOnlyWhatEveryMatchContains)
{
    const struct
    {
        const char* pattern;
        const char* required;
    } cases[] = {
        {".*status 50[0-9], .*", "status 50"},
        {"abc", "abc"},
        {"ab?cd", "cd"},
        {"ab+cd", "ab"},
        {"a(bc)de", "de"},
        {"abc|abd", ""},
        {"(abc|abd)x", "x"},
        {"a\\.b\\x41", "a.bA"},
        {"(?=abc)x", "x"},
        {"a{0}bc", "bc"},
        {"\xC3\xA9t\xC3\xA9", "t"},
        {".*", ""},
        {"[a]bc", "bc"},
    };
    for (const auto& c : cases)
    {
        CRegExp engine;
        ASSERT_TRUE(engine.Compile(c.pattern, strlen(c.pattern))) << c.pattern << ": " << engine.Get_Error();
        EXPECT_EQ(engine.Get_Required(), c.required) << c.pattern;
    }
}

// A text without the literal in ASCII can still match where a letter's other case is not ASCII: the Kelvin sign is
// a capital "k", so the prefilter must let such a text through to the engine.
TEST(RegExp, PrefilterLetsOtherCasesThrough)
{
    const struct
    {
        const char* pattern;
        const char* text;
        bool        match;
    } cases[] = {
        {".*ok.*", "it is o\xE2\x84\xAA now", true},
        {".*ok.*", "it is OK now", true},
        {".*ok.*", "it is o now", false},
        {"status 50\\d", "STATUS 503", true},
        {"status 50\\d", "status 5O3", false},
        {".*status.*", ("\xEF\xBB\xBF" "status"), true},
    };
    for (const auto& c : cases)
    {
        CRegExp engine;
        ASSERT_TRUE(engine.Compile(c.pattern, strlen(c.pattern))) << c.pattern;
        EXPECT_EQ(engine.Match(c.text, strlen(c.text)), c.match) << c.pattern << " on " << c.text;
        QRegExp reference = Reference(c.pattern);
        EXPECT_EQ(Reference_Match(reference, c.text), c.match) << c.pattern << " on " << c.text;
    }
}

// Random patterns over the whole syntax, sometimes broken, and random short texts over an alphabet the patterns
// speak about.
class CPatternMaker
{
public:
    explicit CPatternMaker(uint32_t seed)
        : m_cRandom(seed)
    {
    }

    // Whether the last pattern has a back reference.
    bool Has_Reference() const { return m_bReference; }

    std::string Pattern()
    {
        m_uCaptures = 0;
        m_bReference = false;
        std::string pattern = Alternatives(0, true);
        // Now and then a stray character that breaks or bends the syntax.
        if (Pick(12) == 0)
        {
            static const char* const strays[] = {")", "]", "}", "{", "*", "(", "[", "\\", "?", "{1,", "(?<=a)",
                                                 "(?i)", "+?", "{2000}"};
            // Between characters, not inside one.
            size_t at = Pick(static_cast<uint32_t>(pattern.size() + 1));
            while (at < pattern.size() && (static_cast<unsigned char>(pattern[at]) & 0xC0) == 0x80)
            {
                ++at;
            }
            pattern.insert(at, strays[Pick(14)]);
        }
        return pattern;
    }

    std::string Text()
    {
        static const char* const pieces[] = {"a", "a", "a", "b", "b", "A", "B", "c", "0", "5", " ", "_", "-", "\n",
                                             "\xC3\xA9", "\xC3\x89", "\xD9\xA3", "\xC2\xA0", "\xCC\x81", "x",
                                             "k", "]", "."};
        std::string text;
        const uint32_t length = Pick(7);
        for (uint32_t i = 0; i < length; ++i)
        {
            text += pieces[Pick(sizeof(pieces) / sizeof(pieces[0]))];
        }
        return text;
    }

private:
    uint32_t Pick(uint32_t count) { return static_cast<uint32_t>(m_cRandom() % count); }

    std::string Alternatives(uint32_t depth, bool top, bool lookahead = false)
    {
        std::string out = Sequence(depth, top, lookahead);
        while (Pick(5) == 0)
        {
            out += "|" + Sequence(depth, top, lookahead);
        }
        return out;
    }

    std::string Sequence(uint32_t depth, bool top, bool lookahead)
    {
        std::string out;
        const uint32_t count = Pick(4) + (depth == 0 ? 1 : 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            bool capture = false;
            std::string atom = Atom(depth, top, lookahead, capture);
            // Captures are not repeated: which pass a repeated group's back reference sees is an engine detail.
            if (!capture && Pick(3) == 0)
            {
                atom += Quantifier();
            }
            out += atom;
        }
        return out;
    }

    std::string Quantifier()
    {
        static const char* const quantifiers[] = {"*", "+", "?", "{2}", "{0,2}", "{1,}", "{,2}", "{}", "{,}", "{0}",
                                                  "{1,3}"};
        return quantifiers[Pick(sizeof(quantifiers) / sizeof(quantifiers[0]))];
    }

    // Inside a lookahead no word boundary: the reference engine sees none at the end of the text there.
    std::string Atom(uint32_t depth, bool top, bool lookahead, bool& capture)
    {
        static const char* const literals[] = {"a", "b", "A", "B", "k", "c", "x", "0", "5", " ", "_", "-", "\\.",
                                               "\\-", "\\]", "\xC3\xA9", "\\x41", "\\0142", "\\n", "\\t", "\\q"};
        static const char* const classes[] = {".", "\\d", "\\D", "\\s", "\\S", "\\w", "\\W"};
        static const char* const assertions[] = {"^", "$", "\\b", "\\B"};
        const uint32_t kind = Pick(depth < 3 ? 12 : 8);
        if (kind < 4)
        {
            return literals[Pick(sizeof(literals) / sizeof(literals[0]))];
        }
        if (kind < 5)
        {
            return classes[Pick(sizeof(classes) / sizeof(classes[0]))];
        }
        if (kind < 6)
        {
            return assertions[Pick(lookahead ? 2 : 4)];
        }
        if (kind < 7)
        {
            return Set();
        }
        if (kind < 8)
        {
            // A back reference, to a capture that exists or not.
            if (!top || m_uCaptures == 0)
            {
                return "a";
            }
            m_bReference = true;
            return "\\" + std::to_string(1 + Pick(m_uCaptures + 1));
        }
        const uint32_t group = Pick(4);
        if (group == 0 && top)
        {
            capture = true;
            std::string inner = Alternatives(depth + 1, false, lookahead);
            ++m_uCaptures;
            return "(" + inner + ")";
        }
        if (group == 1)
        {
            return (Pick(2) ? "(?=" : "(?!") + Alternatives(depth + 1, false, true) + ")";
        }
        return "(?:" + Alternatives(depth + 1, false, lookahead) + ")";
    }

    std::string Set()
    {
        static const char* const members[] = {"a", "b", "A", "k", "0", "5", " ", "_", "-", "]", "\\]", "\\-", "\\d",
                                              "\\D", "\\s", "\\S", "\\w", "\\W", "a-c", "A-B", "0-9", "c-a", "\\x41",
                                              "\xC3\xA0-\xC3\xBF", ".", "$", "^", "[", "\\n"};
        std::string out = Pick(3) == 0 ? "[^" : "[";
        const uint32_t count = 1 + Pick(3);
        for (uint32_t i = 0; i < count; ++i)
        {
            out += members[Pick(sizeof(members) / sizeof(members[0]))];
        }
        return out + "]";
    }

    std::mt19937 m_cRandom;
    uint32_t     m_uCaptures = 0;
    bool         m_bReference = false;
};

TEST(RegExp, RandomPatternsAgreeWithTheReference)
{
    // REGEXP_SEED runs ten times as many patterns from another seed.
    const char* const chosen = getenv("REGEXP_SEED");
    const uint32_t seed = chosen ? static_cast<uint32_t>(strtoul(chosen, nullptr, 10)) : 20261213;
    const int patterns = chosen ? 40000 : 2500;
    CPatternMaker maker(seed);
    size_t accepted = 0;
    size_t refused = 0;
    size_t matches = 0;
    size_t failures = 0;
    size_t beyondLimit = 0;
    for (int p = 0; p < patterns && failures < 20; ++p)
    {
        const std::string pattern = maker.Pattern();
        QRegExp reference = Reference(pattern);
        CRegExp engine;
        const bool valid = engine.Compile(pattern.data(), pattern.size());
        // The reference refuses some large patterns for the size of its automaton; they work now.
        if (valid && !reference.isValid() && reference.errorString() == "met internal limit")
        {
            ++beyondLimit;
            continue;
        }
        if (valid != reference.isValid())
        {
            ADD_FAILURE() << "seed " << seed << " pattern " << pattern << " accepted " << valid << " ("
                          << engine.Get_Error() << ") reference " << reference.errorString().toStdString();
            ++failures;
            continue;
        }
        if (!valid)
        {
            ++refused;
            continue;
        }
        ++accepted;
        // A back reference now sees every way its capture can match, where the reference tried one: the answers
        // for those patterns are pinned by the tables instead.
        if (maker.Has_Reference())
        {
            continue;
        }
        for (int t = 0; t < 40; ++t)
        {
            const std::string text = maker.Text();
            const bool expected = Reference_Match(reference, text);
            EXPECT_EQ(engine.Match_Without_Prefilter(text.data(), text.size()), expected) << pattern << " " << text;
            if (engine.Match(text.data(), text.size()) != expected)
            {
                ADD_FAILURE() << "seed " << seed << " pattern " << pattern << " text \"" << text << "\" reference "
                              << expected << " engine pattern " << engine.Get_Engine_Pattern();
                ++failures;
            }
            matches += expected ? 1 : 0;
        }
    }
    RecordProperty("accepted", std::to_string(accepted));
    RecordProperty("refused", std::to_string(refused));
    RecordProperty("matches", std::to_string(matches));
    EXPECT_GT(accepted, 1500u);
    EXPECT_GT(refused, 60u);
    EXPECT_GT(matches, 3000u);
    EXPECT_LT(beyondLimit, accepted / 20);
}

} // namespace

// Match-expression regular expressions: the documented syntax parsed and rewritten for the PCRE2 engine (8-bit,
// UTF, JIT), a required literal found while parsing, and the whole-text match over stored UTF-8.
#include "RegExp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "FoldText.h"

namespace
{

// The refusals, worded as the viewer has always reported them.
const char ERR_END[] = "unexpected end";
const char ERR_REPETITION[] = "bad repetition syntax";
const char ERR_DELIM[] = "missing left delim";
const char ERR_LOOKAHEAD[] = "bad lookahead syntax";
const char ERR_LOOKBEHIND[] = "lookbehinds not supported";
const char ERR_INTERVAL[] = "invalid interval";
const char ERR_OCTAL[] = "invalid octal value";
const char ERR_CLASS[] = "bad char class syntax";
const char ERR_LIMIT[] = "met internal limit";

constexpr uint32_t MAX_COUNT = 1024;        // the largest count a quantifier may give
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t MAX_DEPTH = 256;         // parenthesised groups within each other: the parser recurses per level
constexpr uint32_t MAX_REFERENCE = 14;      // the highest back reference number the syntax has

// Class bodies (inside brackets) with the meaning of the documented syntax: decimal digits; separators and the
// blanks U+0009..U+000D and U+0085; letters, numbers, marks and "_".
const char DIGIT_BODY[] = "\\p{Nd}";
const char SPACE_BODY[] = "\\x{9}-\\x{D}\\x{85}\\p{Z}";
const char WORD_BODY[] = "\\p{L}\\p{N}\\p{M}_";

// Word boundaries over that word class; the engine's own "\b" knows only ASCII words.
const char WORD_BOUNDARY[] = "(?:(?<=[\\p{L}\\p{N}\\p{M}_])(?![\\p{L}\\p{N}\\p{M}_])|"
                             "(?<![\\p{L}\\p{N}\\p{M}_])(?=[\\p{L}\\p{N}\\p{M}_]))";
const char NOT_WORD_BOUNDARY[] = "(?:(?<=[\\p{L}\\p{N}\\p{M}_])(?=[\\p{L}\\p{N}\\p{M}_])|"
                                 "(?<![\\p{L}\\p{N}\\p{M}_])(?![\\p{L}\\p{N}\\p{M}_]))";

bool Is_Surrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// A character for the engine: ASCII letters and digits as they are, everything else by its code.
void Append_Char(std::string& out, char32_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    {
        out += static_cast<char>(c);
        return;
    }
    char code[16];
    snprintf(code, sizeof(code), "\\x{%X}", static_cast<unsigned>(c));
    out += code;
}

int Hex_Value(char32_t c)
{
    if (c >= '0' && c <= '9')
    {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f')
    {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F')
    {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// One parsed atom before its quantifier.
struct sAtom
{
    enum eKind
    {
        eChar,          // one literal character
        eAssertion,     // zero-width: "^", "$", "\b", "\B", a lookahead
        eOther,
    };
    eKind       kind = eOther;
    char32_t    ch = 0;
    std::string text;   // the engine's form
};

// Parses the documented syntax and writes the engine's form. Run twice: the first pass counts the captures, so that
// the second knows which back references name an existing one.
class CTranslator
{
public:
    CTranslator(const std::vector<char32_t>& pattern, uint32_t captures)
        : m_rPattern(pattern),
          m_uCaptures(captures)
    {
    }

    bool Run(std::string& out)
    {
        if (!Alternatives(out, 0, false))
        {
            return false;
        }
        Flush();
        return true;
    }

    const char* Error() const { return m_pError ? m_pError : ""; }
    uint32_t    Captures() const { return m_uCounted; }

    // The longest run of literal characters every match contains; empty when the top level has alternatives.
    std::string Required() const { return m_bTopAlternatives ? std::string() : m_sBest; }

private:
    bool End() const { return m_uPos >= m_rPattern.size(); }
    char32_t Peek() const { return m_rPattern[m_uPos]; }

    bool Fail(const char* error)
    {
        if (!m_pError)
        {
            m_pError = error;
        }
        return false;
    }

    void Flush()
    {
        if (m_sRun.size() > m_sBest.size())
        {
            m_sBest = m_sRun;
        }
        m_sRun.clear();
    }

    bool Alternatives(std::string& out, uint32_t depth, bool inLookahead)
    {
        if (!Sequence(out, depth, inLookahead))
        {
            return false;
        }
        while (!End() && Peek() == '|')
        {
            ++m_uPos;
            out += '|';
            if (depth == 0)
            {
                m_bTopAlternatives = true;
            }
            if (!Sequence(out, depth, inLookahead))
            {
                return false;
            }
        }
        return true;
    }

    bool Sequence(std::string& out, uint32_t depth, bool inLookahead)
    {
        const bool top = depth == 0;
        while (!End())
        {
            const char32_t c = Peek();
            if (c == '|')
            {
                break;
            }
            if (c == ')')
            {
                if (top)
                {
                    return Fail(ERR_DELIM);
                }
                break;
            }
            sAtom atom;
            if (!Atom(atom, depth, inLookahead))
            {
                return false;
            }
            uint32_t min = 1;
            uint32_t max = 1;
            bool quantified = false;
            if (!Quantifier(min, max, quantified))
            {
                return false;
            }
            Emit(out, atom, min, max, quantified);
            if (top)
            {
                // A literal (ASCII: its other case is ASCII too, bar the "k" and "s" noted at compile time) that
                // occurs at least once extends the run; anything else ends it.
                if (atom.kind == sAtom::eChar && atom.ch < 0x80 && min >= 1)
                {
                    m_sRun += static_cast<char>(atom.ch);
                    if (quantified)
                    {
                        Flush();
                    }
                }
                else
                {
                    Flush();
                }
            }
        }
        return true;
    }

    static void Emit(std::string& out, const sAtom& atom, uint32_t min, uint32_t max, bool quantified)
    {
        if (atom.kind == sAtom::eAssertion)
        {
            // An assertion holds or not at a position however often it is asked: zero times is no assertion.
            if (!quantified || min > 0)
            {
                out += atom.text;
            }
            return;
        }
        if (atom.kind == sAtom::eChar)
        {
            if (Is_Surrogate(atom.ch))
            {
                out += "(?!)";      // half a character never occurs in a decoded text
            }
            else
            {
                Append_Char(out, atom.ch);
            }
        }
        else
        {
            out += atom.text;
        }
        if (!quantified)
        {
            return;
        }
        char count[48];
        if (max == INFINITE)
        {
            snprintf(count, sizeof(count), "{%u,}", min);
        }
        else
        {
            snprintf(count, sizeof(count), "{%u,%u}", min, max);
        }
        out += count;
    }

    bool Quantifier(uint32_t& min, uint32_t& max, bool& quantified)
    {
        if (End())
        {
            return true;
        }
        switch (Peek())
        {
        case '*':
            min = 0;
            max = INFINITE;
            ++m_uPos;
            break;
        case '+':
            min = 1;
            max = INFINITE;
            ++m_uPos;
            break;
        case '?':
            min = 0;
            max = 1;
            ++m_uPos;
            break;
        case '{':
            ++m_uPos;
            if (!Interval(min, max))
            {
                return false;
            }
            break;
        default:
            return true;
        }
        quantified = true;
        if (!End() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{'))
        {
            return Fail(ERR_REPETITION);
        }
        return true;
    }

    // Reads "n}", "n,}", ",m}", "n,m}", ",}" or "}" after "{".
    bool Interval(uint32_t& min, uint32_t& max)
    {
        uint32_t first = 0;
        uint32_t second = 0;
        const bool hasFirst = Number(first);
        bool comma = false;
        bool hasSecond = false;
        if (!End() && Peek() == ',')
        {
            comma = true;
            ++m_uPos;
            hasSecond = Number(second);
        }
        if (End() || Peek() != '}')
        {
            return Fail(ERR_REPETITION);
        }
        ++m_uPos;
        if (first > MAX_COUNT || second > MAX_COUNT)
        {
            return Fail(ERR_REPETITION);
        }
        min = hasFirst ? first : 0;
        max = comma ? (hasSecond ? second : INFINITE) : min;
        if (max < min)
        {
            return Fail(ERR_INTERVAL);
        }
        return true;
    }

    // Decimal digits, saturating just above every limit that applies to them.
    bool Number(uint32_t& value)
    {
        bool any = false;
        value = 0;
        while (!End() && Peek() >= '0' && Peek() <= '9')
        {
            value = value > 100000 ? 100001 : value * 10 + static_cast<uint32_t>(Peek() - '0');
            ++m_uPos;
            any = true;
        }
        return any;
    }

    bool Atom(sAtom& atom, uint32_t depth, bool inLookahead)
    {
        const char32_t c = m_rPattern[m_uPos++];
        switch (c)
        {
        case '(':
            return Group(atom, depth, inLookahead);
        case '[':
            atom.kind = sAtom::eOther;
            return Set(atom.text);
        case ']':
        case '}':
            return Fail(ERR_DELIM);
        case '{':
        case '*':
        case '+':
        case '?':
            return Fail(ERR_REPETITION);
        case '.':
            atom.kind = sAtom::eOther;
            atom.text = ".";
            return true;
        case '^':
            atom.kind = sAtom::eAssertion;
            atom.text = "\\A";
            return true;
        case '$':
            atom.kind = sAtom::eAssertion;
            atom.text = "\\z";
            return true;
        case '\\':
            return Escape(atom);
        default:
            atom.kind = sAtom::eChar;
            atom.ch = c;
            return true;
        }
    }

    bool Group(sAtom& atom, uint32_t depth, bool inLookahead)
    {
        enum
        {
            eCapture,
            eNonCapture,
            eAhead,
            eNotAhead,
        } kind = eCapture;
        if (!End() && Peek() == '?')
        {
            ++m_uPos;
            if (End())
            {
                return Fail(ERR_LOOKAHEAD);
            }
            const char32_t d = m_rPattern[m_uPos++];
            if (d == ':')
            {
                kind = eNonCapture;
            }
            else if (d == '=')
            {
                kind = eAhead;
            }
            else if (d == '!')
            {
                kind = eNotAhead;
            }
            else if (d == '<')
            {
                return Fail(ERR_LOOKBEHIND);
            }
            else
            {
                return Fail(ERR_LOOKAHEAD);
            }
        }
        if (depth + 1 > MAX_DEPTH)
        {
            return Fail(ERR_LIMIT);
        }
        const bool lookahead = kind == eAhead || kind == eNotAhead;
        // Groups inside a lookahead capture nothing and are not counted.
        if (kind == eCapture && !inLookahead)
        {
            ++m_uCounted;
            atom.text = "(";
        }
        else
        {
            atom.text = kind == eAhead ? "(?=" : kind == eNotAhead ? "(?!" : "(?:";
        }
        if (!Alternatives(atom.text, depth + 1, inLookahead || lookahead))
        {
            return false;
        }
        if (End())
        {
            return Fail(lookahead ? ERR_LOOKAHEAD : ERR_END);
        }
        ++m_uPos;   // ")"
        atom.text += ')';
        atom.kind = lookahead ? sAtom::eAssertion : sAtom::eOther;
        return true;
    }

    // A character escape shared by atoms and sets: control letters, "\x" with up to four hexadecimal digits, "\0"
    // with up to three octal ones; any other character stands for itself.
    bool Escaped_Char(char32_t c, char32_t& ch)
    {
        switch (c)
        {
        case 'a':
            ch = 0x07;
            return true;
        case 'f':
            ch = 0x0C;
            return true;
        case 'n':
            ch = 0x0A;
            return true;
        case 'r':
            ch = 0x0D;
            return true;
        case 't':
            ch = 0x09;
            return true;
        case 'v':
            ch = 0x0B;
            return true;
        case 'x':
        {
            uint32_t value = 0;
            for (int i = 0; i < 4 && !End() && Hex_Value(Peek()) >= 0; ++i)
            {
                value = value * 16 + static_cast<uint32_t>(Hex_Value(Peek()));
                ++m_uPos;
            }
            ch = value;
            return true;
        }
        case '0':
        {
            uint32_t value = 0;
            for (int i = 0; i < 3 && !End() && Peek() >= '0' && Peek() <= '7'; ++i)
            {
                value = value * 8 + static_cast<uint32_t>(Peek() - '0');
                ++m_uPos;
            }
            if (value > 0377)
            {
                return Fail(ERR_OCTAL);
            }
            ch = value;
            return true;
        }
        default:
            ch = c;
            return true;
        }
    }

    // After a backslash outside a set.
    bool Escape(sAtom& atom)
    {
        if (End())
        {
            return Fail(ERR_END);
        }
        const char32_t c = m_rPattern[m_uPos++];
        atom.kind = sAtom::eOther;
        switch (c)
        {
        case 'b':
            atom.kind = sAtom::eAssertion;
            atom.text = WORD_BOUNDARY;
            return true;
        case 'B':
            atom.kind = sAtom::eAssertion;
            atom.text = NOT_WORD_BOUNDARY;
            return true;
        case 'd':
            atom.text = DIGIT_BODY;
            return true;
        case 'D':
            atom.text = "\\P{Nd}";
            return true;
        case 's':
            atom.text = std::string("[") + SPACE_BODY + "]";
            return true;
        case 'S':
            atom.text = std::string("[^") + SPACE_BODY + "]";
            return true;
        case 'w':
            atom.text = std::string("[") + WORD_BODY + "]";
            return true;
        case 'W':
            atom.text = std::string("[^") + WORD_BODY + "]";
            return true;
        default:
            break;
        }
        if (c >= '1' && c <= '9')
        {
            // Every digit belongs to the number; a capture that does not exist matches the empty text. The group
            // around the reference keeps the JIT from failing a repeated reference to a capture that is unset.
            --m_uPos;
            uint32_t number = 0;
            Number(number);
            if (number > MAX_REFERENCE)
            {
                return Fail(ERR_LIMIT);
            }
            if (number <= m_uCaptures)
            {
                atom.text = "(?:\\g{" + std::to_string(number) + "})";
            }
            else
            {
                atom.text = "(?:)";
            }
            return true;
        }
        atom.kind = sAtom::eChar;
        return Escaped_Char(c, atom.ch);
    }

    // One member of a set: a character, or a class (then `body` is its body and `negated` tells "\D", "\S", "\W").
    bool Set_Item(bool& isClass, char32_t& ch, const char*& body, bool& negated)
    {
        if (End())
        {
            return Fail(ERR_END);
        }
        const char32_t c = m_rPattern[m_uPos++];
        isClass = false;
        if (c != '\\')
        {
            ch = c;
            return true;
        }
        if (End())
        {
            return Fail(ERR_END);
        }
        const char32_t e = m_rPattern[m_uPos++];
        if (e == 'b' || e == 'B' || (e >= '1' && e <= '9'))
        {
            return Fail(ERR_CLASS);
        }
        const char* const bodies[] = {DIGIT_BODY, SPACE_BODY, WORD_BODY};
        const char* const lower = "dsw";
        const char* const upper = "DSW";
        for (int i = 0; i < 3; ++i)
        {
            if (e == static_cast<char32_t>(lower[i]) || e == static_cast<char32_t>(upper[i]))
            {
                isClass = true;
                body = bodies[i];
                negated = e == static_cast<char32_t>(upper[i]);
                return true;
            }
        }
        return Escaped_Char(e, ch);
    }

    static void Append_Range(std::string& out, char32_t first, char32_t last)
    {
        if (first > last)
        {
            const char32_t swap = first;
            first = last;
            last = swap;
        }
        // Halves of characters never occur in a decoded text, and the engine takes none in a set.
        if (Is_Surrogate(first))
        {
            first = 0xE000;
        }
        if (Is_Surrogate(last))
        {
            last = 0xD7FF;
        }
        if (first > last)
        {
            return;
        }
        Append_Char(out, first);
        if (last != first)
        {
            out += '-';
            Append_Char(out, last);
        }
    }

    // After "[": members up to the closing "]"; a "]" first is a member.
    bool Set(std::string& out)
    {
        bool negatedSet = false;
        if (!End() && Peek() == '^')
        {
            negatedSet = true;
            ++m_uPos;
        }
        std::string positive;
        std::vector<const char*> negatives;     // bodies of "\D", "\S", "\W"
        bool first = true;
        for (;;)
        {
            if (End())
            {
                return Fail(ERR_END);
            }
            if (Peek() == ']' && !first)
            {
                ++m_uPos;
                break;
            }
            first = false;
            bool isClass = false;
            char32_t ch = 0;
            const char* body = nullptr;
            bool negated = false;
            if (!Set_Item(isClass, ch, body, negated))
            {
                return false;
            }
            if (isClass)
            {
                if (negated)
                {
                    negatives.push_back(body);
                }
                else
                {
                    positive += body;
                }
                continue;
            }
            // "a-z" is a range unless the "-" is last; a class after the "-" makes both plain members.
            if (!End() && Peek() == '-' && m_uPos + 1 < m_rPattern.size() && m_rPattern[m_uPos + 1] != ']')
            {
                ++m_uPos;
                bool lastIsClass = false;
                char32_t last = 0;
                const char* lastBody = nullptr;
                bool lastNegated = false;
                if (!Set_Item(lastIsClass, last, lastBody, lastNegated))
                {
                    return false;
                }
                if (!lastIsClass)
                {
                    Append_Range(positive, ch, last);
                    continue;
                }
                Append_Range(positive, ch, ch);
                Append_Range(positive, '-', '-');
                if (lastNegated)
                {
                    negatives.push_back(lastBody);
                }
                else
                {
                    positive += lastBody;
                }
                continue;
            }
            Append_Range(positive, ch, ch);
        }

        if (negatives.empty())
        {
            if (positive.empty())
            {
                out = negatedSet ? "." : "(?!)";
            }
            else
            {
                out = (negatedSet ? "[^" : "[") + positive + "]";
            }
            return true;
        }
        // The engine has no "not a word character" inside brackets: a set with one is written as the union of
        // its parts, and its negation as the intersection of theirs.
        out = "(?:";
        if (!negatedSet)
        {
            if (!positive.empty())
            {
                out += "[" + positive + "]|";
            }
            for (size_t i = 0; i < negatives.size(); ++i)
            {
                out += std::string(i ? "|" : "") + "[^" + negatives[i] + "]";
            }
        }
        else
        {
            if (!positive.empty())
            {
                out += "(?![" + positive + "])";
            }
            for (size_t i = 0; i + 1 < negatives.size(); ++i)
            {
                out += std::string("(?=[") + negatives[i] + "])";
            }
            out += std::string("[") + negatives.back() + "]";
        }
        out += ")";
        return true;
    }

    const std::vector<char32_t>& m_rPattern;
    const uint32_t               m_uCaptures;
    size_t                       m_uPos = 0;
    uint32_t                     m_uCounted = 0;
    const char*                  m_pError = nullptr;
    std::string                  m_sRun;
    std::string                  m_sBest;
    bool                         m_bTopAlternatives = false;
};

bool Is_Utf_Error(int code)
{
    return code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21;
}

} // namespace

struct CRegExp::sEngine
{
    pcre2_code*          code = nullptr;
    pcre2_match_data*    data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack*     stack = nullptr;
};

CRegExp::CRegExp() = default;

CRegExp::~CRegExp()
{
    Release();
}

void CRegExp::Release()
{
    if (!m_pEngine)
    {
        return;
    }
    pcre2_match_data_free(m_pEngine->data);
    pcre2_match_context_free(m_pEngine->context);
    pcre2_jit_stack_free(m_pEngine->stack);
    pcre2_code_free(m_pEngine->code);
    delete m_pEngine;
    m_pEngine = nullptr;
}

bool CRegExp::Compile(const char* pattern, size_t length)
{
    Release();
    m_sError.clear();
    m_sEnginePattern.clear();
    m_sRequired.clear();
    m_uRare = 0;
    m_bCaseRisk = false;
    if (!pattern)
    {
        pattern = "";
        length = 0;
    }
    if (length > 0x7FFFFFFFu)
    {
        m_sError = ERR_LIMIT;
        return false;
    }
    const QVector<uint> ucs4 = QString::fromUtf8(pattern, static_cast<int>(length)).toUcs4();
    const std::vector<char32_t> codes(ucs4.begin(), ucs4.end());

    CTranslator counting(codes, 0);
    std::string ignored;
    if (!counting.Run(ignored))
    {
        m_sError = counting.Error();
        return false;
    }
    CTranslator translator(codes, counting.Captures());
    std::string translated;
    if (!translator.Run(translated))
    {
        m_sError = translator.Error();
        return false;
    }
    m_sEnginePattern = "(?:" + translated + ")\\z";

    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // The engine pattern is ASCII; case is ignored as Unicode knows it. The engine's start-up optimisations are
    // off: they wrongly refuse texts where a lookahead precedes an optional part ("(?=a)b?a" on "a"), and the
    // required literal above does their work.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_sEnginePattern.data()), m_sEnginePattern.size(),
                                     PCRE2_UTF | PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_ANCHORED |
                                         PCRE2_MATCH_UNSET_BACKREF | PCRE2_NO_START_OPTIMIZE,
                                     &errorCode, &errorOffset, nullptr);
    if (!code)
    {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(errorCode, message, sizeof(message)) < 0)
        {
            m_sError = ERR_LIMIT;
        }
        else
        {
            m_sError = reinterpret_cast<const char*>(message);
        }
        return false;
    }
    // Without the JIT (a platform without it) the interpreter gives the same answers, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

    m_pEngine = new sEngine;
    m_pEngine->code = code;
    m_pEngine->data = pcre2_match_data_create(1, nullptr);
    m_pEngine->context = pcre2_match_context_create(nullptr);
    // Deep backtracking (long texts under nested repeats) needs more than the default 32 KiB of JIT stack.
    m_pEngine->stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (!m_pEngine->data || !m_pEngine->context)
    {
        Release();
        m_sError = ERR_LIMIT;
        return false;
    }
    if (m_pEngine->stack)
    {
        pcre2_jit_stack_assign(m_pEngine->context, nullptr, m_pEngine->stack);
    }

    m_sRequired = translator.Required();
    m_uRare = FoldText::Rare_Index(m_sRequired.data(), m_sRequired.size());
    // Ignoring case, "k" also matches the Kelvin sign and "s" the long s: a text without the literal in ASCII
    // may still match when it has other bytes.
    m_bCaseRisk = m_sRequired.find_first_of("kKsS") != std::string::npos;
    return true;
}

bool CRegExp::Prepare(const char*& text, size_t& length) const
{
    if (!m_pEngine)
    {
        return false;
    }
    if (!text)
    {
        text = "";
        length = 0;
    }
    // A byte-order mark that opens a text is no part of it.
    if (length >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF')
    {
        text += 3;
        length -= 3;
    }
    return true;
}

bool CRegExp::Match_Without_Prefilter(const char* text, size_t length)
{
    return Prepare(text, length) && Run(text, length);
}

bool CRegExp::Match(const char* text, size_t length)
{
    if (!Prepare(text, length))
    {
        return false;
    }
    if (!m_sRequired.empty() &&
        !FoldText::Contains(text, length, m_sRequired.data(), m_sRequired.size(), m_uRare) &&
        (!m_bCaseRisk || FoldText::Is_Ascii(text, length)))
    {
        return false;
    }
    return Run(text, length);
}

bool CRegExp::Run(const char* text, size_t length)
{
    const int result = pcre2_match(m_pEngine->code, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0,
                                   m_pEngine->data, m_pEngine->context);
    if (result >= 0)
    {
        return true;
    }
    if (!Is_Utf_Error(result) || length > 0x7FFFFFFFu)
    {
        return false;
    }
    // A malformed text: matched as it reads with every bad sequence replaced, as the viewer shows it.
    const QByteArray repaired = QString::fromUtf8(text, static_cast<int>(length)).toUtf8();
    return pcre2_match(m_pEngine->code, reinterpret_cast<PCRE2_SPTR>(repaired.constData()),
                       static_cast<PCRE2_SIZE>(repaired.size()), 0, 0, m_pEngine->data, m_pEngine->context) >= 0;
}

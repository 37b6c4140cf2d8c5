// Match expressions: normalisation, parsing into a tree of alternatives and terms, and evaluation per record.
#include "Predicate_Trace.h"

#include <functional>
#include <thread>

#include <QRegExp>
#include <QString>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "FoldText.h"
#include "RegExp.h"

namespace
{

using FoldText::Contains;
using FoldText::Equal_Fold;
using FoldText::Find_Fold;
using FoldText::Rare_Index;

// One operator: its text, the code when the variable is written first, the code when the constant is, and whether
// it compares numbers (1) or texts (0). Rows are tried in this order, so "<=" is found before "<".
struct sOperator
{
    const char* text;
    uint32_t    length;
    uint32_t    codeVarFirst;
    uint32_t    codeConstFirst;
    uint32_t    numeric;
};

// Codes: 0 =, 1 !=, 2 >, 3 >=, 4 <, 5 <=, 6 V contains C, 7 C contains V, 8 V lacks C, 9 C lacks V,
// 10 regular expression, 11 wildcard.
const sOperator g_pOperators[] = {
    {"<=", 2, 5, 3, 1},
    {"<<", 2, 6, 7, 0},
    {">>", 2, 7, 6, 0},
    {"<!", 2, 8, 9, 0},
    {"!>", 2, 9, 8, 0},
    {"!=", 2, 1, 1, 1},
    {">=", 2, 3, 5, 1},
    {"=", 1, 0, 0, 1},
    {">", 1, 2, 4, 1},
    {"<", 1, 4, 2, 1},
    {"r=", 2, 10, 10, 0},
    {"w=", 2, 11, 11, 0},
};

enum eCode : uint32_t
{
    eEqual = 0,
    eNotEqual = 1,
    eGreater = 2,
    eGreaterEqual = 3,
    eLess = 4,
    eLessEqual = 5,
    eContains = 6,
    eContained = 7,
    eLacks = 8,
    eLacked = 9,
    eRegExp = 10,
    eWildcard = 11,
};

// Characters a term may start with: a group, a variable name or a constant. Build checks each byte
// against this set or EXPECT_JOIN.
const char EXPECT_TERM[] = "($\"";
// Characters allowed right after a term: the close of the group or a join.
const char EXPECT_JOIN[] = ")&|";

// The same six characters strtoull skips before a number. Read_Integer uses it to look past them
// for a sign.
bool Is_Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an integer constant as the C library's formatted input does ("%llx" after "0x", else "%llu"), except that
// a sign "-" is refused: the library would turn "-1" into 2^64 - 1 and the filter would silently match nothing.
bool Read_Integer(const char* constant, uint64_t& value)
{
    // "0x" or "0X" with at least one more character switches to base 16. For example "0x10FBC"
    // reads the digits "10FBC" and gives 69564.
    const bool hex = strlen(constant) > 2 && constant[0] == '0' && (constant[1] == 'x' || constant[1] == 'X');
    const char* digits = hex ? constant + 2 : constant;
    const char* first = digits;
    while (Is_Blank(*first))
    {
        ++first;
    }
    // The blank skipping above mirrors strtoull's own, so " -1" is refused as well as "-1".
    if (*first == '-')
    {
        return false;
    }
    char* stop = nullptr;
    errno = 0;
    value = strtoull(digits, &stop, hex ? 16 : 10);
    // Succeeds when at least one digit was consumed. Anything after the digits is ignored.
    return stop != digits;
}

// "dd.mm.yyyy hh:mm[:ss[.mmm]]" in the local time of this machine, as 100 ns ticks since 1601-01-01 UTC.
bool Read_Time(const char* constant, uint64_t& value)
{
    unsigned int day = 0;
    unsigned int month = 0;
    unsigned int year = 0;
    unsigned int hour = 0;
    unsigned int minute = 0;
    unsigned int second = 0;
    unsigned int millisecond = 0;
    // The field widths cap each part. Seconds and milliseconds are optional and stay 0 when
    // absent.
    const int read = sscanf(constant, "%02u.%02u.%04u %02u:%02u:%02u.%03u",
                            &day, &month, &year, &hour, &minute, &second, &millisecond);
    // Fewer than five fields means day, month, year, hour and minute were not all read.
    if (read < 5)
    {
        return false;
    }
    struct tm local = {};
    local.tm_mday = static_cast<int>(day);
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;    // daylight saving as the system knows it for that date
    errno = 0;
    // mktime reads the fields as local time.
    const time_t seconds = mktime(&local);
    // -1 is also a real instant, one second before 1970, so it counts as failure only when errno
    // was set.
    if (seconds == static_cast<time_t>(-1) && errno != 0)
    {
        return false;
    }
    // Unsigned arithmetic: dates before 1601 wrap rather than overflow.
    value = static_cast<uint64_t>(static_cast<int64_t>(seconds)) * 10000000ull +
            static_cast<uint64_t>(millisecond) * 10000ull + Tz::TICKS_1601_TO_1970;
    return true;
}

} // namespace

// These are defaulted here rather than in the header because the node's unique_ptr members need
// CRegExp and QRegExp complete where they are moved and destroyed.
sPr_Node::sPr_Node() = default;
sPr_Node::sPr_Node(sPr_Node&&) noexcept = default;
sPr_Node& sPr_Node::operator=(sPr_Node&&) noexcept = default;
sPr_Node::~sPr_Node() = default;

// ---------------------------------------------------------------------------------------------------------------
// CPredicate

CPredicate::CPredicate() = default;

CPredicate::~CPredicate() = default;

int CPredicate::Set_Variables(std::initializer_list<sVarDecl> variables)
{
    // The qualified call resets only the base state. Terms point at entries of m_vVars, which the
    // clear and push_back below invalidate.
    CPredicate::Clear();
    m_vVars.clear();
    for (const sVarDecl& declared : variables)
    {
        sPr_Var var;
        // A null name becomes an empty string.
        var.name = declared.name ? declared.name : "";
        var.type = declared.type;
        m_vVars.push_back(std::move(var));
    }
    return 1;
}

int CPredicate::Set_Enum(uint32_t id, std::initializer_list<sItemDecl> items)
{
    // Refused for an empty item list or an id below ePr_Enum_First, which would collide with the
    // plain types.
    if (items.size() == 0 || id < ePr_Enum_First)
    {
        return 0;
    }
    sPr_Enum declared;
    declared.id = id;
    for (const sItemDecl& item : items)
    {
        declared.items.push_back({item.name ? item.name : "", item.value});
    }
    // A redeclared id replaces the earlier items in place, keeping its position among the
    // enumerations.
    for (sPr_Enum& existing : m_vEnums)
    {
        if (existing.id == id)
        {
            existing = std::move(declared);
            return 1;
        }
    }
    m_vEnums.push_back(std::move(declared));
    return 1;
}

void CPredicate::Clear()
{
    // An empty root has no alternatives, and Check_Group then matches every record.
    m_sExpr = sPr_Expression();
    for (sPr_Var& var : m_vVars)
    {
        var.used = 0;
    }
    m_vUsed.clear();
    m_pError[0] = 0;
}

void CPredicate::Refuse(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // vsnprintf truncates longer messages to ERROR_SIZE - 1 characters.
    vsnprintf(m_pError, sizeof(m_pError), format, args);
    va_end(args);
}

int CPredicate::Set_Predicate(const char* text)
{
    // Cleared first, so a null or empty text is refused with an empty message.
    m_pError[0] = 0;
    // With no declared variables no term could bind, so nothing is parsed.
    if (!text || !text[0] || m_vVars.empty())
    {
        return 0;
    }

    // The new expression is built aside and replaces the accepted one only when whole: a refusal never leaves a
    // partial tree, nor constants pointing into a text that has been overwritten.
    sPr_Expression expr;
    // One flag per declared variable. Fill_Node sets them by index, so the live variables' flags
    // change only at Commit.
    expr.used.assign(m_vVars.size(), 0);
    if (!Normalise(text, expr))
    {
        return 0;
    }
    // m_pParse lets Build, Add_Node and Fill_Node reach the expression under construction. It
    // points at a local, so it is reset before any return.
    m_pParse = &expr;
    size_t position = 0;
    int accepted = Build(&expr.root, &position, 0);
    m_pParse = nullptr;
    if (accepted && position < expr.length)
    {
        // Balanced parentheses leave nothing behind the outermost group; kept as a guard.
        Refuse("Not of all ( or ) has a pair");
        accepted = 0;
    }
    if (!accepted)
    {
        return 0;
    }
    // Reached only when the whole text parsed. The tree, its text and its flags go in together.
    Commit(expr);
    return 1;
}

// Copies the text without the blanks outside names and constants, writing a terminator in place of every closing
// "$" and quote, so that each name or constant becomes a terminated token followed directly by what comes next.
int CPredicate::Normalise(const char* text, sPr_Expression& expr)
{
    const size_t length = strlen(text);
    // Each input byte writes at most one output byte, and an escaped quote overwrites the
    // backslash before it. The output therefore never outgrows the input plus its terminator.
    expr.text.reset(new char[length + 32]);
    char* out = expr.text.get();
    size_t n = 0;
    bool inName = false;
    bool inConstant = false;
    bool escape = false;
    bool unbalanced = false;
    size_t depth = 0;

    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (escape)
        {
            // \" stands for a quote inside a constant; any other backslash is kept as it is.
            if (c == '"')
            {
                // Replaces the backslash written just before it, so a backslash and a quote give
                // one quote and the constant stays open.
                out[n - 1] = '"';
            }
            else
            {
                out[n++] = c;
            }
            escape = false;
        }
        else if (inName)
        {
            if (c == '$')
            {
                // The closing "$" becomes a terminator. The opening one is kept, so Add_Node tells
                // a name from a constant by its first byte.
                out[n++] = 0;
                inName = false;
            }
            else
            {
                out[n++] = c;
            }
        }
        else if (inConstant)
        {
            if (c == '"')
            {
                out[n++] = 0;
                inConstant = false;
            }
            else
            {
                out[n++] = c;
                // Only a backslash inside a constant starts an escape. Within names it is copied
                // as is.
                escape = c == '\\';
            }
        }
        else
        {
            switch (c)
            {
            // Only these four blanks are dropped. A vertical tab or form feed outside a token is
            // copied and then refused by Build as an unexpected character.
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                break;
            case '(':
                ++depth;
                out[n++] = c;
                break;
            case ')':
                // A ")" that closes nothing would silently end the expression early.
                if (depth == 0)
                {
                    unbalanced = true;
                }
                else
                {
                    --depth;
                }
                out[n++] = c;
                break;
            case '"':
                inConstant = true;
                out[n++] = c;
                break;
            case '$':
                inName = true;
                out[n++] = c;
                break;
            default:
                out[n++] = c;
                break;
            }
        }
    }
    out[n] = 0;
    expr.length = n;

    // Also reached when the text held only blanks.
    if (n == 0)
    {
        Refuse("Predicate is empty");
        return 0;
    }
    // Parentheses are checked first, so their message wins over an open quote or "$". Brackets
    // inside names and constants never reach the depth count.
    if (unbalanced || depth != 0)
    {
        Refuse("Not of all ( or ) has a pair");
        return 0;
    }
    if (inConstant)
    {
        Refuse("Not of all \" has a pair");
        return 0;
    }
    if (inName)
    {
        Refuse("Not of all $ has a pair");
        return 0;
    }
    return 1;
}

// Reads alternatives joined by "|", each of terms joined by "&", up to the ")" that closes this group (the
// position is left on it) or to the end of the text.
int CPredicate::Build(sPr_Group* group, size_t* position, uint32_t depth)
{
    // Reports failure without a message when called without a parse in progress.
    if (!group || !position || !m_pParse)
    {
        return 0;
    }
    const char* const text = m_pParse->text.get();
    const size_t length = m_pParse->length;
    size_t& pos = *position;

    // Each group opens with one empty alternative that receives the first terms.
    group->alternatives.emplace_back();
    const char* expected = EXPECT_TERM;
    char last = 0;
    while (pos < length)
    {
        const char c = text[pos];
        // The zero test is needed because strchr also finds the terminator of the set itself.
        if (c == 0 || !strchr(expected, c))
        {
            Refuse("We are expecting one of the next characters: %s, but found: %c", expected, c);
            return 0;
        }
        switch (c)
        {
        case '$':
        case '"':
            // Add_Node consumes the whole comparison and leaves pos on its last terminator, which
            // the step at the loop's end passes.
            if (!Add_Node(&group->alternatives.back(), &pos))
            {
                return 0;
            }
            expected = EXPECT_JOIN;
            break;
        case '(':
        {
            // With MAX_DEPTH 256 the deepest group accepted is at depth 255, bounding the
            // recursion here and in Check_Group.
            if (depth + 1 >= MAX_DEPTH)
            {
                Refuse("Expression is nested too deeply");
                return 0;
            }
            sPr_Node node;
            // The node joins the tree before the recursion, so the inner group is owned by the
            // expression whether or not it parses.
            node.group.reset(new sPr_Group());
            sPr_Group* inner = node.group.get();
            group->alternatives.back().nodes.push_back(std::move(node));
            ++pos;
            // The inner call returns with pos on its ")", which the step below passes. Normalise
            // has already proved every "(" has its ")".
            if (!Build(inner, &pos, depth + 1))
            {
                return 0;
            }
            expected = EXPECT_JOIN;
            break;
        }
        case ')':
            // Leaves pos on the ")" for the caller to step past.
            return 1;
        case '|':
            // A "|" closes the current alternative and opens the next one for the following terms.
            group->alternatives.emplace_back();
            expected = EXPECT_TERM;
            break;
        // A "&" adds the next term to the current alternative.
        default:    // '&'
            expected = EXPECT_TERM;
            break;
        }
        last = c;
        ++pos;
    }
    // A join with nothing after it, such as "$ID$=\"1\"&", is refused here. A join followed by ")"
    // was already refused as an unexpected character.
    if (last == '&' || last == '|')
    {
        Refuse("Expression is not closed");
        return 0;
    }
    return 1;
}

// Reads one comparison: a variable and a constant, in either order, with the operator between them. The position
// is left on the terminator of the second token.
int CPredicate::Add_Node(sPr_OrGroup* alternative, size_t* position)
{
    if (!alternative || !position || !m_pParse || *position >= m_pParse->length)
    {
        return 0;
    }
    const char* const text = m_pParse->text.get();
    const size_t length = m_pParse->length;

    const char* first = text + *position;
    // Passes the first token and its terminator, landing on the operator's first byte.
    size_t pos = *position + strlen(first) + 1;
    if (pos >= length || first[0] == 0)
    {
        Refuse("Parsing error during processing %s, the string is too short", first);
        return 0;
    }
    const char* name = nullptr;
    const char* constant = nullptr;
    if (first[0] == '$')
    {
        name = first + 1;
    }
    else if (first[0] == '"')
    {
        constant = first + 1;
    }
    else
    {
        Refuse("Parsing error during processing %s, term is unknown", first);
        return 0;
    }
    const bool constantFirst = constant != nullptr;

    // Rows are tried in table order, so a two-character operator wins over its one-character
    // prefix.
    const sOperator* op = nullptr;
    for (const sOperator& row : g_pOperators)
    {
        if (Equal_Fold(text + pos, row.text, row.length))
        {
            op = &row;
            break;
        }
    }
    if (!op)
    {
        Refuse("Parsing error during processing %s, the operator is not recognized", text + pos);
        return 0;
    }
    pos += op->length;
    // Nothing follows the operator, so there is no second token.
    if (pos >= length)
    {
        Refuse("Parsing error during processing %s, the operator is not recognized", "");
        return 0;
    }

    const char* second = text + pos;
    bool secondIsName = false;
    if (second[0] == '$')
    {
        secondIsName = true;
    }
    else if (second[0] != '"')
    {
        Refuse("Parsing error during processing %s, term is unknown", second);
        return 0;
    }
    *position = pos + strlen(second);
    // Refuses two constants (constant first, second not a name) and two names (variable first,
    // second a name).
    if (constantFirst == !secondIsName)
    {
        Refuse("Parsing error during processing %s, missed variable or constant", "");
        return 0;
    }
    if (constantFirst)
    {
        name = second + 1;
    }
    else
    {
        constant = second + 1;
    }

    sPr_Node node;
    // The constant-first column mirrors the comparison. For example "100" <= $ID$ takes code 3,
    // which tests ID >= 100.
    node.code = constantFirst ? op->codeConstFirst : op->codeVarFirst;
    if (!Fill_Node(&node, name, constant))
    {
        return 0;
    }
    const bool textVariable = node.var->type == ePr_Text;
    // Numeric operators need an integer, time or enumeration variable. The contains, lacks,
    // regular-expression and wildcard operators need a text variable.
    if (textVariable == (op->numeric != 0))
    {
        Refuse("Operator \"%s\" is not supported for variable %s", op->text, name);
        return 0;
    }
    if (node.code == eRegExp)
    {
        node.regExp.reset(new (std::nothrow) CRegExp);
        if (!node.regExp)
        {
            Refuse("Can't create regular expression");
            return 0;
        }
        // Compiles once from the constant and the length Fill_Node stored, rather than per record.
        if (!node.regExp->Compile(constant, node.textLength))
        {
            Refuse("regular expression isn't valid (%s)", node.regExp->Get_Error().c_str());
            return 0;
        }
    }
    else if (node.code == eWildcard)
    {
        // The pattern is case-insensitive and is later matched against the whole text by
        // exactMatch.
        node.wildcard.reset(new (std::nothrow)
                                QRegExp(QString::fromUtf8(constant), Qt::CaseInsensitive, QRegExp::Wildcard));
        if (!node.wildcard)
        {
            Refuse("Can't create regular expression");
            return 0;
        }
        if (!node.wildcard->isValid())
        {
            Refuse("regular expression isn't valid (%s)", node.wildcard->errorString().toLocal8Bit().constData());
            return 0;
        }
    }
    alternative->nodes.push_back(std::move(node));
    return 1;
}

// Binds the term to its variable and reads the constant by the variable's type.
int CPredicate::Fill_Node(sPr_Node* node, const char* name, const char* constant)
{
    if (!node || !name || !constant || !m_pParse)
    {
        return 0;
    }
    size_t index = 0;
    // A linear search: the first declared variable whose name matches, by Equal_Fold, binds.
    while (index < m_vVars.size() && !Equal_Fold(m_vVars[index].name.c_str(), name))
    {
        ++index;
    }
    if (index == m_vVars.size())
    {
        Refuse("Variable %s is not defined", name);
        return 0;
    }
    sPr_Var* var = &m_vVars[index];
    node->var = var;
    // The flag goes into the expression being parsed, so a refused text leaves unchanged which
    // variables Fill_Variables reads.
    m_pParse->used[index] = 1;

    switch (var->type)
    {
    case ePr_Integer:
        // Enumeration variables fall through to the lookup below, since their type is an
        // enumeration id.
        if (!Read_Integer(constant, node->value))
        {
            Refuse("Not possible to extract digit from %s", constant);
            return 0;
        }
        return 1;
    case ePr_Time:
        if (!Read_Time(constant, node->value))
        {
            Refuse("Date %s has wrong format", constant);
            return 0;
        }
        return 1;
    case ePr_Text:
        // Points into the normalised text, which the expression owns. It stays valid when Commit
        // swaps the expression, because the buffer itself is not reallocated.
        node->text = constant;
        node->textLength = strlen(constant);
        // The byte index Contains is given later for this needle.
        node->rare = Rare_Index(constant, node->textLength);
        return 1;
    default:
        break;
    }
    for (const sPr_Enum& enumeration : m_vEnums)
    {
        if (enumeration.id != var->type)
        {
            continue;
        }
        for (const sPr_Enum_Item& item : enumeration.items)
        {
            if (Equal_Fold(item.name.c_str(), constant))
            {
                // The item value is sign-extended, so an item of -1 compares as 2^64 - 1, the same
                // width as the record field.
                node->value = static_cast<uint64_t>(static_cast<int64_t>(item.value));
                return 1;
            }
        }
    }
    // Also reached when no enumeration with the variable's id was declared.
    Refuse("Enum value %s is unknown", constant);
    return 0;
}

void CPredicate::Commit(sPr_Expression& expr)
{
    // The old expression ends in expr and is freed when the caller's local goes out of scope.
    std::swap(m_sExpr, expr);
    m_vUsed.clear();
    for (size_t i = 0; i < m_vVars.size(); ++i)
    {
        m_vVars[i].used = m_sExpr.used[i];
        if (m_vVars[i].used)
        {
            // Built in index order, so Used lists variables in declaration order.
            m_vUsed.push_back(static_cast<uint32_t>(i));
        }
    }
}

int CPredicate::Check(const void* record)
{
    // The record is written into the shared variables first, which is why one object serves one
    // thread at a time.
    if (!Fill_Variables(record))
    {
        return 0;
    }
    return Check_Group(&m_sExpr.root);
}

int CPredicate::Check_Group(const sPr_Group* group) const
{
    // Only an empty root reaches this, which means nothing is accepted and every record matches.
    if (!group || group->alternatives.empty())
    {
        return 1;
    }
    for (const sPr_OrGroup& alternative : group->alternatives)
    {
        bool holds = true;
        for (const sPr_Node& node : alternative.nodes)
        {
            // Stops at the first failing term. The next alternative is then tried, and the first
            // that holds ends the search.
            if (!Check_Node(node))
            {
                holds = false;
                break;
            }
        }
        if (holds)
        {
            return 1;
        }
    }
    return 0;
}

bool CPredicate::Check_Node(const sPr_Node& node) const
{
    // A parenthesised term evaluates its own alternatives recursively.
    if (node.group)
    {
        return Check_Group(node.group.get()) != 0;
    }
    const sPr_Var* var = node.var;
    if (!var)
    {
        return false;
    }
    // Integer, time and enumeration values all compare as unsigned 64-bit numbers.
    if (var->type != ePr_Text)
    {
        const uint64_t v = var->number;
        const uint64_t c = node.value;
        switch (node.code)
        {
        case eEqual:
            return v == c;
        case eNotEqual:
            return v != c;
        case eGreater:
            return v > c;
        case eGreaterEqual:
            return v >= c;
        case eLess:
            return v < c;
        case eLessEqual:
            return v <= c;
        default:
            return false;
        }
    }

    const char* v = var->text;
    const size_t vLength = var->textLength;
    switch (node.code)
    {
    case eContains:
        // An absent text contains nothing, so this fails.
        return v && Contains(v, vLength, node.text, node.textLength, node.rare);
    case eContained:
        return v && Contains(node.text, node.textLength, v, vLength);
    case eLacks:
        // An absent text lacks everything, so this holds.
        return !v || !Contains(v, vLength, node.text, node.textLength, node.rare);
    case eLacked:
        return !v || !Contains(node.text, node.textLength, v, vLength);
    case eRegExp:
        // An absent text is matched as the empty one.
        return node.regExp && node.regExp->Match(v, v ? vLength : 0);
    case eWildcard:
    {
        // Clamped because QString::fromUtf8 takes an int size.
        const int length = vLength > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(vLength);
        return node.wildcard && node.wildcard->exactMatch(QString::fromUtf8(v ? v : "", v ? length : 0));
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// CPr_Trace

CPr_Trace::CPr_Trace()
{
    // The order must match eVariable, because a variable's index is its position and
    // Fill_Variables switches on that index.
    Set_Variables({
        {"ID", ePr_Integer},
        {"Time", ePr_Time},
        {"Level", LEVEL_ENUM},
        {"Proc", ePr_Integer},
        {"Module", ePr_Integer},
        {"Thread", ePr_Integer},
        {"Text", ePr_Text},
        {"File", ePr_Text},
        {"Func", ePr_Text},
        {"Line", ePr_Integer},
        {"Index", ePr_Integer},
    });
    // These values are compared with the record's dwLevel.
    Set_Enum(LEVEL_ENUM, {
        {"TRACE", 0},
        {"DEBUG", 1},
        {"INFO", 2},
        {"WARNING", 3},
        {"ERROR", 4},
        {"CRITICAL", 5},
    });
}

CPr_Trace::~CPr_Trace()
{
    // Each slot holds one reference to its copy, given back here.
    for (uint32_t i = 0; i < COPIES; ++i)
    {
        if (m_pCopies[i].predicate)
        {
            m_pCopies[i].predicate->Release();
        }
    }
}

int CPr_Trace::Set_Predicate(const char* text)
{
    const int accepted = CPredicate::Set_Predicate(text);
    if (accepted)
    {
        // Kept so that each copy can rebuild the same expression from it.
        m_sText.Set(text);
        // A plain search in the raw text for the three text variables' names. A refused text
        // changes neither this nor the stored text.
        m_bTextSearch = (Find_Fold(text, "$Text$") || Find_Fold(text, "$File$") || Find_Fold(text, "$Func$")) ? 1 : 0;
        // A new generation makes every copy rebuild before its next use.
        m_uGeneration.fetch_add(1);
    }
    return accepted;
}

void CPr_Trace::Clear()
{
    CPredicate::Clear();
    m_sText.Set(nullptr);
    // With no expression the filter reports itself as a text search.
    m_bTextSearch = 1;
    m_uGeneration.fetch_add(1);
}

int CPr_Trace::Fill_Variables(const void* record)
{
    const auto* trace = static_cast<const Tz::stTrace*>(record);
    if (!trace)
    {
        return 0;
    }
    // Only variables the accepted expression uses are read from the record.
    for (const uint32_t index : Used())
    {
        sPr_Var& var = Var(index);
        switch (index)
        {
        case eID:
            var.number = trace->wID;
            break;
        case eTime:
            // Turns the record's time into an absolute one comparable with Read_Time's ticks.
            var.number = trace->qwTime + m_qwTimeOffset;
            break;
        case eLevel:
            var.number = trace->dwLevel;
            break;
        case eProc:
            var.number = trace->bCPU;
            break;
        case eModule:
            var.number = trace->dwModuleID;
            break;
        case eThread:
            var.number = trace->dwThreadID;
            break;
        case eText:
        {
            // The caller's buffer: read up to its terminator or its capacity, whichever comes first.
            const char* text = trace->pText;
            var.text = text;
            var.textLength = text ? strnlen(text, static_cast<size_t>(trace->qwTextSize)) : 0;
            break;
        }
        case eFile:
            // File and function names are read up to their terminators, unlike the record's text.
            var.text = trace->pFileName;
            var.textLength = var.text ? strlen(var.text) : 0;
            break;
        case eFunc:
            var.text = trace->pFunction;
            var.textLength = var.text ? strlen(var.text) : 0;
            break;
        case eLine:
            var.number = trace->wLine;
            break;
        case eIndex:
            var.number = trace->dwSequence;
            break;
        default:
            break;
        }
    }
    return 1;
}

bool CPr_Trace::Check_Copy(sCopy& slot, const Tz::stTrace* record, bool& match)
{
    // A single load, so the copy is rebuilt at most once per call even if the generation changes
    // meanwhile.
    const uint32_t generation = m_uGeneration.load();
    if (!slot.predicate || slot.generation != generation)
    {
        if (!slot.predicate)
        {
            slot.predicate = new (std::nothrow) CPr_Trace();
            if (!slot.predicate)
            {
                return false;
            }
            // Marks the copy so its own Check evaluates directly instead of looking for further
            // copies.
            slot.predicate->m_bIsCopy = true;
        }
        // The text was accepted once already: it is accepted again into the same expression.
        const bool copied = m_sText.Get() ? slot.predicate->Set_Predicate(m_sText.Get()) != 0
                                          : (slot.predicate->Clear(), true);
        // A copy that could not be rebuilt makes the caller evaluate under m_cSpare instead.
        if (!copied)
        {
            return false;
        }
        slot.generation = generation;
    }
    // Copied every call, since Set_Time_Offset does not bump the generation.
    slot.predicate->m_qwTimeOffset = m_qwTimeOffset;
    // Qualified because CPr_Trace::Check hides the base overload taking a void pointer.
    match = slot.predicate->CPredicate::Check(static_cast<const void*>(record)) != 0;
    return true;
}

int32_t CPr_Trace::Check(const Tz::stTrace* record)
{
    if (m_bIsCopy)
    {
        // 0 for a match, 2 for none, as the filter interface returns.
        return CPredicate::Check(static_cast<const void*>(record)) ? 0 : 2;
    }
    // Each thread starts at a slot of its own, so that threads that evaluate at once seldom meet at one. A thread
    // that found its slot taken keeps to the one it moved to: two threads that kept meeting at one slot would pass
    // its cache line between them on every record. The hint is only a starting point, so an object that was freed
    // and another made at its address costs nothing but a first look at a slot.
    thread_local const CPr_Trace* t_pHintOwner = nullptr;
    thread_local uint32_t t_uHintSlot = 0;
    uint32_t first = t_uHintSlot;
    if (t_pHintOwner != this)
    {
        const uint64_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
        // The hash is spread by the multiplication and its top five bits kept, giving 0 to 31. The
        // modulo keeps this within COPIES.
        first = static_cast<uint32_t>((thread * 0x9E3779B97F4A7C15ull) >> 59) % COPIES;
    }
    for (uint32_t i = 0; i < COPIES; ++i)
    {
        const uint32_t index = (first + i) % COPIES;
        sCopy& slot = m_pCopies[index];
        // The relaxed load skips a taken slot without writing to its cache line. The exchange
        // claims a free one and acquires what its last user published.
        if (slot.busy.load(std::memory_order_relaxed) || slot.busy.exchange(true, std::memory_order_acquire))
        {
            continue;
        }
        // Remembers the slot it won, so this thread starts there next time.
        t_pHintOwner = this;
        t_uHintSlot = index;
        bool match = false;
        const bool checked = Check_Copy(slot, record, match);
        // Released whether or not the evaluation ran, publishing the rebuilt copy to the next
        // thread that claims the slot.
        slot.busy.store(false, std::memory_order_release);
        if (checked)
        {
            return match ? 0 : 2;
        }
        // The copy could not be made, so the loop stops and falls back to the lock rather than
        // trying another slot.
        break;
    }
    // Reached when every slot is busy or a copy failed. Evaluation on this object itself is then
    // serialised by the mutex.
    std::lock_guard<std::mutex> guard(m_cSpare);
    return CPredicate::Check(static_cast<const void*>(record)) ? 0 : 2;
}

int32_t CPr_Trace::Is_Text_Search()
{
    return static_cast<int32_t>(m_bTextSearch);
}

int32_t CPr_Trace::Add_Ref()
{
    // Returns the count after the increment.
    return m_iRefs.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CPr_Trace::Release()
{
    // acq_rel makes earlier writes by other holders visible before the object is deleted.
    const int32_t count = m_iRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count <= 0)
    {
        delete this;
    }
    return count;
}

/*
 * Parses a C-like integer expression into a tree, compiles the tree into postfix steps, and binds
 * its variables to the six sample slots of a search predicate. The text passes through four steps
 * in order: Lexical_Scan makes tokens, Check_Tokens checks their order, balance, operators and
 * numbers, AST_Build builds a priority tree under a root group node, and Compile produces the code
 * that Run evaluates over a fixed stack. CPredicate::Validate runs all four steps on a fresh
 * CExpression and swaps it in only on success, so Compute keeps using the previous good build
 * until then. Combine and Apply_Unary give defined results for division, shifts and overflow.
 */
#include "Predicate.h"

#include <climits>
#include <cstring>

namespace {

const char* const ERR_UNKNOWN_TOKEN = "Error, unknown token !";
const char* const ERR_UNEXPECTED_TOKEN = "Error, unexpected token !";
const char* const ERR_PARENTHESES = "Error, parentheses are not paired!";
const char* const ERR_UNKNOWN_OPERATOR = "Error, unknown operator";
const char* const ERR_WRONG_HEX = "Error, wrong hex value!";
const char* const ERR_ALGORITHMIC = "Error, algorithmic error!";
const char* const ERR_TOO_DEEP = "Error, expression is too deep!";

// A character from this set starts an operator token; whether the token is unary or binary depends
// on the token before it, not on the character.
const char* const OPERATOR_START = "~!*/%-+<>=&^|";
const char* const BINARY_CHARS = "*/%-+<>=!&^|";
// These characters may follow a leading digit inside one number token: the 'x' of a hex prefix and
// the upper-case hex digits. A lower-case letter ends the number, so "0xff" splits into the number
// "0x" and the variable "ff", and Check_Tokens refuses it as an unexpected token.
const char* const NUMBER_CHARS = "xABCDEF";

// Each CExpression copies this table, and Find_Op matches on both text and kind, so "+" and "-"
// each have a unary and a binary entry. AST_Build uses the binary priorities to shape the tree;
// unary operators attach to their operand instead.
const CExpression::sOp OPS[CExpression::OPS_COUNT] = {
    {"~", 15, CExpression::eOp_Unary, CExpression::eOp_BitNot},
    {"!", 15, CExpression::eOp_Unary, CExpression::eOp_Not},
    {"+", 15, CExpression::eOp_Unary, CExpression::eOp_Plus},
    {"-", 15, CExpression::eOp_Unary, CExpression::eOp_Negate},
    {"*", 13, CExpression::eOp_Binary, CExpression::eOp_Mul},
    {"/", 13, CExpression::eOp_Binary, CExpression::eOp_Div},
    {"%", 13, CExpression::eOp_Binary, CExpression::eOp_Mod},
    {"-", 12, CExpression::eOp_Binary, CExpression::eOp_Sub},
    {"+", 12, CExpression::eOp_Binary, CExpression::eOp_Add},
    {"<<", 11, CExpression::eOp_Binary, CExpression::eOp_Shl},
    {">>", 11, CExpression::eOp_Binary, CExpression::eOp_Shr},
    {">", 10, CExpression::eOp_Binary, CExpression::eOp_Greater},
    {"<", 10, CExpression::eOp_Binary, CExpression::eOp_Less},
    {">=", 10, CExpression::eOp_Binary, CExpression::eOp_GreaterEqual},
    {"<=", 10, CExpression::eOp_Binary, CExpression::eOp_LessEqual},
    {"==", 9, CExpression::eOp_Binary, CExpression::eOp_Equal},
    {"!=", 9, CExpression::eOp_Binary, CExpression::eOp_NotEqual},
    {"&", 8, CExpression::eOp_Binary, CExpression::eOp_BitAnd},
    {"^", 7, CExpression::eOp_Binary, CExpression::eOp_BitXor},
    {"|", 6, CExpression::eOp_Binary, CExpression::eOp_BitOr},
    {"&&", 5, CExpression::eOp_Binary, CExpression::eOp_And},
    {"||", 4, CExpression::eOp_Binary, CExpression::eOp_Or},
};

bool Is_Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Is_Digit(char c) { return c >= '0' && c <= '9'; }
// The test for '\0' is needed because strchr would otherwise find the set's own terminator.
bool Is_One_Of(char c, const char* set) { return c != '\0' && strchr(set, c) != nullptr; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares ASCII letters without regard to case; a string that is a prefix of the other is
// unequal, because the final test requires both strings to end at the same point.
bool Same_Ignoring_Case(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (Lower(*a) != Lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

// Numbers: "0x" and 1 to 16 upper-case hex digits (the bit pattern kept), or decimal digits up to INT64_MAX.
bool Parse_Number(const char* text, int64_t& value)
{
    // Only a lower-case 'x' prefix is accepted, and the digits' bit pattern is kept, so
    // "0xFFFFFFFFFFFFFFFF" gives -1; sixteen digits can never overflow the 64-bit accumulator.
    if (text[0] == '0' && text[1] == 'x') {
        const char* digits = text + 2;
        size_t count = strlen(digits);
        if (count == 0 || count > 16) {
            return false;
        }
        uint64_t result = 0;
        for (const char* p = digits; *p; ++p) {
            uint64_t digit = 0;
            if (Is_Digit(*p)) {
                digit = static_cast<uint64_t>(*p - '0');
            } else if (*p >= 'A' && *p <= 'F') {
                digit = static_cast<uint64_t>(*p - 'A' + 10);
            } else {
                return false;
            }
            result = (result << 4) | digit;
        }
        value = static_cast<int64_t>(result);
        return true;
    }
    uint64_t result = 0;
    for (const char* p = text; *p; ++p) {
        if (!Is_Digit(*p)) {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Refuses any digit that would pass INT64_MAX. With result 922337203685477580, digit 7
        // gives a bound of 922337203685477580 and is kept, yielding INT64_MAX itself; digit 8
        // lowers the bound to 922337203685477579 and is refused.
        if (result > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = static_cast<int64_t>(result);
    return true;
}

// Arithmetic that wraps instead of overflowing, and defined results where C leaves none.
int64_t Wrap(uint64_t value) { return static_cast<int64_t>(value); }

// Applies a binary operator by id to signed 64-bit operands. Multiply, add, subtract and left
// shift work on the unsigned pattern, so they wrap; comparisons and logical operators give 0 or 1;
// an unknown id gives 0.
int64_t Combine(int32_t id, int64_t a, int64_t b)
{
    const uint64_t ua = static_cast<uint64_t>(a);
    const uint64_t ub = static_cast<uint64_t>(b);
    switch (id) {
    case CExpression::eOp_Mul: return Wrap(ua * ub);
    case CExpression::eOp_Div:
        // Division by zero gives 0, and INT64_MIN / -1, which would overflow, gives the wrapped
        // result INT64_MIN.
        if (b == 0) {
            return 0;
        }
        if (a == INT64_MIN && b == -1) {
            return INT64_MIN;
        }
        return a / b;
    case CExpression::eOp_Mod:
        // A remainder by zero gives 0. A remainder by -1 is always 0 anyway, and returning it
        // directly avoids the INT64_MIN % -1 overflow.
        if (b == 0 || b == -1) {
            return 0;
        }
        return a % b;
    case CExpression::eOp_Add: return Wrap(ua + ub);
    case CExpression::eOp_Sub: return Wrap(ua - ub);
    // Shift counts are taken modulo 64, so a count of 64 shifts by 0 and a negative count uses
    // only its low six bits.
    case CExpression::eOp_Shl: return Wrap(ua << (ub & 63u));
    case CExpression::eOp_Shr: {
        const unsigned shift = static_cast<unsigned>(ub & 63u);
        // Gives an arithmetic right shift for negative values without implementation-defined
        // behaviour, because ~a is non-negative. For example, -5 >> 1 becomes ~(4 >> 1) = ~2 = -3,
        // rounding toward minus infinity.
        return a < 0 ? ~(~a >> shift) : a >> shift;
    }
    case CExpression::eOp_Greater: return a > b;
    case CExpression::eOp_GreaterEqual: return a >= b;
    case CExpression::eOp_Less: return a < b;
    case CExpression::eOp_LessEqual: return a <= b;
    case CExpression::eOp_Equal: return a == b;
    case CExpression::eOp_NotEqual: return a != b;
    case CExpression::eOp_BitAnd: return a & b;
    case CExpression::eOp_BitXor: return a ^ b;
    case CExpression::eOp_BitOr: return a | b;
    case CExpression::eOp_And: return (a != 0) && (b != 0);
    case CExpression::eOp_Or: return (a != 0) || (b != 0);
    default: return 0;
    }
}

// eOp_Plus falls to the default case and leaves the value unchanged; negation goes through
// unsigned arithmetic, so negating INT64_MIN gives INT64_MIN.
int64_t Apply_Unary(int32_t id, int64_t value)
{
    switch (id) {
    case CExpression::eOp_BitNot: return ~value;
    case CExpression::eOp_Not: return value == 0;
    case CExpression::eOp_Negate: return Wrap(0u - static_cast<uint64_t>(value));
    default: return value;
    }
}

} // namespace

// Find_Op returns pointers into this object's own copy of the table, and tree nodes keep those
// pointers, so a tree is only valid together with the expression that built it.
CExpression::CExpression()
    : m_pError(nullptr)
    , m_qwError_Position(0)
{
    memcpy(m_pOps, OPS, sizeof(m_pOps));
}

// Stores the message pointer, not a copy, so the message must outlive the expression; every caller
// shown passes one of the static texts.
void CExpression::Set_Error(const char* message, uint64_t position)
{
    m_pError = message;
    m_qwError_Position = position;
}

// Each token records its start offset for error messages and points at its own zero-terminated
// copy in m_cScratch. On an unknown character, the tokens scanned so far stay in place and false
// is returned.
bool CExpression::Lexical_Scan(const char* text)
{
    const size_t length = strlen(text);
    // Every token's text plus its zero fits in twice the length; the buffer is sized once so pointers stay valid.
    m_cScratch.assign(2 * length + 2, '\0');
    m_cTokens.clear();
    char* out = m_cScratch.data();

    size_t p = 0;
    while (p < length) {
        const char c = text[p];
        size_t end = p + 1;
        uint32_t kind = 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++p;
            continue;
        } else if (Is_Letter(c)) {
            // A name is a letter followed by letters or digits; an underscore starts no token and
            // is refused as unknown.
            while (end < length && (Is_Letter(text[end]) || Is_Digit(text[end]))) {
                ++end;
            }
            kind = eToken_Variable;
        } else if (Is_Digit(c)) {
            while (end < length && (Is_Digit(text[end]) || Is_One_Of(text[end], NUMBER_CHARS))) {
                ++end;
            }
            kind = eToken_Number;
        } else if (Is_One_Of(c, OPERATOR_START)) {
            const uint32_t operand = eToken_Close | eToken_Variable | eToken_Number;
            // An operator character is unary when nothing precedes it or the previous token is an
            // operator or '('. Unary tokens are always one character, so "--x" gives two
            // negations.
            if (m_cTokens.empty() || !(m_cTokens.back().kind & operand)) {
                kind = eToken_Unary;
            } else {
                // The longest run of binary characters; a '~' here stands alone and is refused as unknown later.
                while (end < length && Is_One_Of(text[end], BINARY_CHARS)) {
                    ++end;
                }
                kind = eToken_Binary;
            }
        } else if (c == '(') {
            kind = eToken_Open;
        } else if (c == ')') {
            kind = eToken_Close;
        } else {
            Set_Error(ERR_UNKNOWN_TOKEN, p);
            return false;
        }
        // Only the text is copied; the zero byte after it comes from the buffer's initial zero
        // fill, which the pointer step of length plus one leaves untouched.
        memcpy(out, text + p, end - p);
        m_cTokens.push_back(sToken{out, p, kind, 0});
        out += end - p + 1;
        p = end;
    }
    return true;
}

// Checks token order as a two-state machine: after an operand or ')' comes an operator or ')', and
// otherwise an operand, '(' or unary operator. Order errors point at the offending token;
// parenthesis and depth errors use offset 0.
bool CExpression::Check_Tokens()
{
    const uint32_t operand_next = eToken_Open | eToken_Variable | eToken_Number | eToken_Unary;
    const uint32_t operator_next = eToken_Close | eToken_Binary;
    uint32_t expected = operand_next;
    int64_t depth = 0;
    for (const sToken& token : m_cTokens) {
        if (!(token.kind & expected)) {
            Set_Error(ERR_UNEXPECTED_TOKEN, token.position);
            return false;
        }
        switch (token.kind) {
        case eToken_Open:
            // This limits parenthesis nesting only; deep trees made by operator chains are caught
            // later by Get_Depth in Validate.
            if (++depth > static_cast<int64_t>(MAX_DEPTH)) {
                Set_Error(ERR_TOO_DEEP, 0);
                return false;
            }
            expected = operand_next;
            break;
        case eToken_Close:
            // A closing parenthesis without its opening one would end the root group early.
            if (--depth < 0) {
                Set_Error(ERR_PARENTHESES, 0);
                return false;
            }
            expected = operator_next;
            break;
        case eToken_Variable:
        case eToken_Number:
            expected = operator_next;
            break;
        default:
            expected = operand_next;
            break;
        }
    }
    // The text must end with an operand or ')', so a trailing operator is refused at its own
    // offset. An empty token list, as from text of only spaces, passes every check here, and
    // Validate then refuses it for having no variables.
    if (!m_cTokens.empty() && !(m_cTokens.back().kind & (eToken_Close | eToken_Variable | eToken_Number))) {
        Set_Error(ERR_UNEXPECTED_TOKEN, m_cTokens.back().position);
        return false;
    }
    if (depth != 0) {
        Set_Error(ERR_PARENTHESES, 0);
        return false;
    }
    // Binary tokens are maximal runs of binary characters, so "x<-1" yields the unknown operator
    // "<-" here, while "x< -1" is accepted.
    for (const sToken& token : m_cTokens) {
        if (token.kind == eToken_Unary && !Find_Op(token.text, eOp_Unary)) {
            Set_Error(ERR_UNKNOWN_OPERATOR, token.position);
            return false;
        }
        if (token.kind == eToken_Binary && !Find_Op(token.text, eOp_Binary)) {
            Set_Error(ERR_UNKNOWN_OPERATOR, token.position);
            return false;
        }
    }
    // Every number is parsed, not only up to the first bad one; when several numbers are bad, the
    // error reports the last of them.
    bool numbers_good = true;
    for (sToken& token : m_cTokens) {
        if (token.kind == eToken_Number && !Parse_Number(token.text, token.value)) {
            Set_Error(ERR_WRONG_HEX, token.position);
            numbers_good = false;
        }
    }
    return numbers_good;
}

// Searches the 22 entries linearly and returns a pointer into m_pOps, never into the static table.
const CExpression::sOp* CExpression::Find_Op(const char* text, int32_t kind) const
{
    for (const sOp& op : m_pOps) {
        if (op.kind == kind && strcmp(op.text, text) == 0) {
            return &op;
        }
    }
    return nullptr;
}

// Keeps one sVariable per distinct name, ignoring case, so "value1" and "VALUE1" share a slot that
// keeps the first spelling. The unique_ptr holds each address fixed while the list grows, which
// both the nodes and CPredicate's pointers rely on.
CExpression::sVariable* CExpression::Get_Variable(const char* name)
{
    for (const auto& variable : m_cVariables) {
        if (Same_Ignoring_Case(variable->name.c_str(), name)) {
            return variable.get();
        }
    }
    m_cVariables.push_back(std::unique_ptr<sVariable>(new sVariable{name, 0}));
    return m_cVariables.back().get();
}

// The node is value-initialised, so its pointers are null, its value is 0 and its unary list is
// empty; the caller owns it and frees it with Free_Tree.
CExpression::sNode* CExpression::New_Node(uint32_t kind)
{
    sNode* node = new sNode();
    node->kind = kind;
    return node;
}

// Uses an explicit stack: each node's children are pushed before the node is deleted, so a chain
// of any length uses heap memory, not call frames. A null root does nothing.
void CExpression::Free_Tree(sNode* root)
{
    std::vector<sNode*> pending;
    if (root) {
        pending.push_back(root);
    }
    while (!pending.empty()) {
        sNode* node = pending.back();
        pending.pop_back();
        if (node->first) {
            pending.push_back(node->first);
        }
        if (node->second) {
            pending.push_back(node->second);
        }
        delete node;
    }
}

// Works depth-first, carrying each node's level beside it; an empty root group counts as level 1.
uint32_t CExpression::Get_Depth(const sNode* root)
{
    std::vector<std::pair<const sNode*, uint32_t>> pending;
    uint32_t deepest = 0;
    if (root) {
        pending.emplace_back(root, 1u);
    }
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (level > deepest) {
            deepest = level;
        }
        if (node->first) {
            pending.emplace_back(node->first, level + 1);
        }
        if (node->second) {
            pending.emplace_back(node->second, level + 1);
        }
    }
    return deepest;
}

// Builds the group's content from left to right. Unary operators collect until their operand
// arrives, and each operand waits in pending until the next binary operator links it. head is the
// last binary node added, and parent links lead from it up to the group. A higher-priority
// operator takes head's right operand as its own left operand; otherwise it climbs while the
// ancestors bind at least as tightly, which makes equal priorities left-associative. For "1*2+3",
// the '+' climbs to '*', becomes the group's content and takes '*' as its left operand.
bool CExpression::AST_Build(sNode* group, size_t& cursor)
{
    sNode* head = group;
    sNode* pending = nullptr;
    std::vector<const sOp*> unary;

    // Frees only the operand not yet attached; nodes already linked under the group are freed by
    // whoever owns the group.
    auto fail = [&](const char* message, uint64_t position) {
        Free_Tree(pending);
        Set_Error(message, position);
        return false;
    };

    while (cursor < m_cTokens.size()) {
        const sToken& token = m_cTokens[cursor++];
        // A ')' ends this group. At the root, the end of the token list does the same, since
        // Check_Tokens has already balanced the parentheses.
        if (token.kind == eToken_Close) {
            break;
        }
        if (token.kind == eToken_Unary) {
            const sOp* op = Find_Op(token.text, eOp_Unary);
            if (!op) {
                return fail(ERR_UNKNOWN_OPERATOR, token.position);
            }
            unary.push_back(op);
            continue;
        }
        if (token.kind != eToken_Binary) {
            if (pending) {
                return fail(ERR_ALGORITHMIC, 0);
            }
            if (token.kind == eToken_Number) {
                pending = New_Node(eNode_Constant);
                pending->value = token.value;
            } else if (token.kind == eToken_Variable) {
                pending = New_Node(eNode_Variable);
                pending->variable = Get_Variable(token.text);
            } else {
                pending = New_Node(eNode_Group);
                // The nested call advances the shared cursor past the matching ')'. On failure,
                // the nested call has freed its own pending operand, and the group node, with
                // everything linked under it, is freed here.
                if (!AST_Build(pending, cursor)) {
                    Free_Tree(pending);
                    return false;
                }
            }
            // The unary operators written before the operand move to it in text order, and the
            // list is left empty for the next operand.
            pending->unary.swap(unary);
            continue;
        }

        const sOp* op = Find_Op(token.text, eOp_Binary);
        // Check_Tokens has already ruled out a missing left operand and a unary operator left
        // before a binary one, so either case here is reported as an algorithmic error.
        if (!op || !pending || !unary.empty()) {
            return fail(op ? ERR_ALGORITHMIC : ERR_UNKNOWN_OPERATOR, op ? 0 : token.position);
        }
        sNode* node = New_Node(eNode_Binary);
        node->op = op;
        // The group's first binary operator becomes the group's content and has no parent, which
        // makes the group the stopping point for later climbs.
        if (head == group) {
            group->first = node;
            node->first = pending;
        } else if (op->priority > head->op->priority) {
            head->second = node;
            node->parent = head;
            node->first = pending;
        } else {
            // The waiting operand completes head's right side before the tree is rearranged.
            head->second = pending;
            sNode* climb = head;
            while (climb->parent && climb->parent->op->priority >= op->priority) {
                climb = climb->parent;
            }
            // The new node replaces the subtree rooted at climb, in whichever child slot of
            // climb's parent held it, or at the group when climb was the topmost node.
            sNode* above = climb->parent;
            if (!above) {
                group->first = node;
            } else if (above->first == climb) {
                above->first = node;
            } else {
                above->second = node;
            }
            node->parent = above;
            node->first = climb;
            climb->parent = node;
        }
        head = node;
        pending = nullptr;
    }

    if (!unary.empty()) {
        return fail(ERR_ALGORITHMIC, 0);
    }
    // The last operand fills head's right side, or becomes the group's whole content when the
    // group has no binary operator.
    if (pending) {
        if (head == group) {
            group->first = pending;
        } else {
            head->second = pending;
        }
    }
    return true;
}

// Evaluates the tree recursively and serves as the reference for Run. Unary operators apply only
// to group, constant and variable nodes, because AST_Build gives them only to those nodes.
int64_t CExpression::Compute_Binary(const sNode* node) const
{
    if (!node) {
        return 0;
    }
    int64_t value = 0;
    switch (node->kind) {
    case eNode_Binary: {
        // Both sides always: && and || do not skip their right side.
        const int64_t left = Compute_Binary(node->first);
        const int64_t right = Compute_Binary(node->second);
        return node->op ? Combine(node->op->id, left, right) : 0;
    }
    case eNode_Group: value = Compute_Binary(node->first); break;
    case eNode_Constant: value = node->value; break;
    case eNode_Variable: value = node->variable ? node->variable->value : 0; break;
    default: return 0;
    }
    // The operator written nearest the operand applies first.
    for (auto op = node->unary.rbegin(); op != node->unary.rend(); ++op) {
        value = Apply_Unary((*op)->id, value);
    }
    return value;
}

// Appends the node in postfix order: left side, right side, operator, then the node's unary
// operators innermost first, matching Compute_Binary. A null node, or a binary node without an
// operator, pushes the constant 0 so the stack stays balanced.
void CExpression::Emit(const sNode* node)
{
    if (!node || (node->kind == eNode_Binary && !node->op)) {
        m_cCode.push_back(sCode{eCode_Constant, eOperand_Stack, 0, nullptr});
        return;
    }
    switch (node->kind) {
    case eNode_Binary: {
        Emit(node->first);
        const sNode* right = node->second;
        sCode code{node->op->id, eOperand_Stack, 0, nullptr};
        // A right operand that is a constant or variable with no unary operators is folded into
        // the operator's step. For example, "Value1 + 2" compiles to a push of Value1 and one add
        // step carrying the constant 2, using a single stack slot.
        if (right && right->unary.empty() && right->kind == eNode_Constant) {
            code.operand = eOperand_Constant;
            code.value = right->value;
        } else if (right && right->unary.empty() && right->kind == eNode_Variable && right->variable) {
            code.operand = eOperand_Variable;
            // The step keeps the address of the variable's value, so new values written to the
            // variable are seen by Run without recompiling.
            code.variable = &right->variable->value;
        } else {
            Emit(right);
        }
        m_cCode.push_back(code);
        return;
    }
    case eNode_Group: Emit(node->first); break;
    case eNode_Constant: m_cCode.push_back(sCode{eCode_Constant, eOperand_Stack, node->value, nullptr}); break;
    case eNode_Variable:
        if (node->variable) {
            m_cCode.push_back(sCode{eCode_Variable, eOperand_Stack, 0, &node->variable->value});
        } else {
            m_cCode.push_back(sCode{eCode_Constant, eOperand_Stack, 0, nullptr});
        }
        break;
    default: m_cCode.push_back(sCode{eCode_Constant, eOperand_Stack, 0, nullptr}); return;
    }
    for (auto op = node->unary.rbegin(); op != node->unary.rend(); ++op) {
        m_cCode.push_back(sCode{(*op)->id, eOperand_Stack, 0, nullptr});
    }
}

void CExpression::Compile(const sNode* root)
{
    m_cCode.clear();
    // The recursion follows the tree, whose depth the caller has checked.
    Emit(root);
}

// The step id decides the action: ids 4 and above are binary operators that combine the top of the
// stack with the step's own or the stack's right operand; ids 0 to 3 are unary operators on the
// top; negative ids push a constant or a variable's current value.
int64_t CExpression::Run() const
{
    // Operands waiting for their operator never outnumber the tree's levels.
    int64_t stack[MAX_DEPTH + 2];
    size_t top = 0;
    for (const sCode& code : m_cCode) {
        const int32_t op = code.op;
        if (op >= eOp_Mul) {
            int64_t right = 0;
            switch (code.operand) {
            case eOperand_Constant: right = code.value; break;
            case eOperand_Variable: right = *code.variable; break;
            default: right = stack[--top]; break;
            }
            stack[top - 1] = Combine(op, stack[top - 1], right);
        } else if (op >= 0) {
            stack[top - 1] = Apply_Unary(op, stack[top - 1]);
        } else {
            stack[top++] = (op == eCode_Constant) ? code.value : *code.variable;
        }
    }
    // An empty program, as in a freshly constructed CPredicate, gives 0.
    return top ? stack[0] : 0;
}

// ---------------------------------------------------------------------------------------------------------------

CPredicate::CPredicate()
    : m_iIn_Use(0)
    , m_uFed_Count(0)
    , m_pDefaults{}
    , m_pExpression(new CExpression())
    , m_pRoot(nullptr)
{
    // Every slot starts at a spare default, so Get_Variable never returns null, even before the
    // first good validation.
    for (int i = 0; i < eVariables_Count; ++i) {
        m_pVariables[i] = &m_pDefaults[i];
    }
}

// The expression's unique_ptr frees the variables and the code; only the tree is freed by hand.
CPredicate::~CPredicate()
{
    CExpression::Free_Tree(m_pRoot);
}

// Writes through the pointers, so it clears both the bound variables and the spare slots.
void CPredicate::Reset()
{
    m_uFed_Count = 0;
    for (int64_t* variable : m_pVariables) {
        *variable = 0;
    }
}

bool CPredicate::Validate(const char* text)
{
    static const char* const NAMES[eVariables_Count] = {"Value1", "Value2", "Value3", "Time1", "Time2", "Time3"};

    m_uFed_Count = 0;
    m_sError.clear();
    for (int64_t& slot : m_pDefaults) {
        slot = 0;
    }
    if (!text || !*text) {
        m_sError = "Predicate is empty";
        return false;
    }

    // Built aside: the tree, variables and pointers of the last good text stay whole until this one succeeds.
    std::unique_ptr<CExpression> expression(new CExpression());
    CExpression::sNode* root = CExpression::New_Node(CExpression::eNode_Group);
    size_t cursor = 0;
    bool built = expression->Lexical_Scan(text) && expression->Check_Tokens() &&
                 expression->AST_Build(root, cursor);
    // A long chain such as a+a+a+... builds a left-deep tree with one level per operator, so the
    // built tree's depth is checked as well as the parenthesis nesting.
    if (built && CExpression::Get_Depth(root) > CExpression::MAX_DEPTH) {
        expression->Set_Error(ERR_TOO_DEEP, 0);
        built = false;
    }
    if (!built) {
        CExpression::Free_Tree(root);
        // For scan, check and build errors, the message is followed by the rest of the text from
        // the error's offset. For example, "x + * 1" gives "Error, unknown operator\n->[* 1]",
        // since the '*' after '+' is scanned as a unary operator.
        const size_t position = static_cast<size_t>(expression->Get_Error_Position());
        m_sError = expression->Get_Error();
        m_sError += "\n->[";
        // The offset is clamped to the text's end; an error at offset 0 shows the whole text.
        m_sError.append(text + (position < strlen(text) ? position : strlen(text)));
        m_sError += "]";
        return false;
    }

    const auto& variables = expression->Get_Variables();
    if (variables.empty()) {
        CExpression::Free_Tree(root);
        m_sError = "Predicate has no variables";
        return false;
    }
    // Names the predicate does not use keep their spare default slot; each used name, matched
    // without regard to case, points at the new expression's own variable.
    int64_t* bound[eVariables_Count];
    for (int i = 0; i < eVariables_Count; ++i) {
        bound[i] = &m_pDefaults[i];
    }
    for (const auto& variable : variables) {
        int match = -1;
        for (int i = 0; i < eVariables_Count && match < 0; ++i) {
            if (Same_Ignoring_Case(variable->name.c_str(), NAMES[i])) {
                match = i;
            }
        }
        if (match < 0) {
            CExpression::Free_Tree(root);
            m_sError = "Predicate has unknown variable: " + variable->name;
            return false;
        }
        // Get_Variable has already merged names that differ only in case, so no slot is bound
        // twice.
        bound[match] = &variable->value;
    }

    // Commits the build: it compiles first, then replaces the tree, the expression and the
    // pointers together, so Compute, Compute_Tree and the search's pointers all refer to the new
    // build. The old expression is freed when the local unique_ptr goes out of scope.
    expression->Compile(root);
    CExpression::Free_Tree(m_pRoot);
    m_pRoot = root;
    m_pExpression.swap(expression);
    for (int i = 0; i < eVariables_Count; ++i) {
        m_pVariables[i] = bound[i];
    }
    m_sText = text;
    return true;
}

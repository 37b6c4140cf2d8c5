// Integer predicates of the telemetry search: a C-like expression over the values and times of three consecutive
// samples of one counter (Value1..3, Time1..3), checked with exact error texts and evaluated in signed 64-bit
// integers. No Qt here: the search thread evaluates it once per sample, so evaluation never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CExpression
{
public:
    // Token kinds are bits, so that the syntax check can test a token against a set of allowed kinds.
    enum eToken : uint32_t
    {
        eToken_Open = 1,
        eToken_Close = 2,
        eToken_Variable = 4,
        eToken_Number = 8,
        eToken_Unary = 16,
        eToken_Binary = 32,
    };

    enum eNode : uint32_t
    {
        eNode_Binary = 0,
        eNode_Group = 1,
        eNode_Constant = 2,
        eNode_Variable = 3,
    };

    enum eOpKind : int32_t
    {
        eOp_Unary = 1,
        eOp_Binary = 2,
    };

    // Operator ids; they do not follow the table order.
    enum eOpId : int32_t
    {
        eOp_BitNot = 0,
        eOp_Not = 1,
        eOp_Negate = 2,
        eOp_Plus = 3,
        eOp_Mul = 4,
        eOp_Div = 5,
        eOp_Mod = 6,
        eOp_Add = 7,
        eOp_Sub = 8,
        eOp_Shl = 9,
        eOp_Shr = 10,
        eOp_Greater = 11,
        eOp_GreaterEqual = 12,
        eOp_Less = 13,
        eOp_LessEqual = 14,
        eOp_Equal = 15,
        eOp_NotEqual = 16,
        eOp_BitAnd = 17,
        eOp_BitXor = 18,
        eOp_BitOr = 19,
        eOp_And = 20,
        eOp_Or = 21,
    };

    struct sOp
    {
        char    text[4];
        int32_t priority;           // higher binds tighter
        int32_t kind;               // eOpKind
        int32_t id;                 // eOpId
    };
    static_assert(sizeof(sOp) == 16, "operator table entry");

    static constexpr size_t OPS_COUNT = 22;

    struct sToken
    {
        const char* text;           // zero-terminated copy in the scratch buffer
        uint64_t    position;       // byte offset of the first character in the text
        uint32_t    kind;           // eToken
        int64_t     value;          // numbers, once checked
    };

    struct sVariable
    {
        std::string name;
        int64_t     value;
    };

    struct sNode
    {
        uint32_t                 kind;          // eNode
        sNode*                   parent;        // binary nodes, while the tree is built
        const sOp*               op;            // binary nodes
        std::vector<const sOp*> unary;          // other nodes: unary operators in text order
        sNode*                   first;         // left operand, or the content of a group
        sNode*                   second;        // right operand
        int64_t                  value;         // constants
        sVariable*               variable;      // variable nodes; owned by the variable list
    };

    // One step of the compiled form: the tree in postfix order, run over a small fixed stack.
    // A binary operator whose right operand is a plain constant or variable takes it from its own step instead of
    // the stack, which saves a step per such operand.
    struct sCode
    {
        int32_t        op;              // eCode_Constant, eCode_Variable, or an operator id (eOpId)
        int32_t        operand;         // binary operators: where the right operand comes from (eOperand)
        int64_t        value;           // constants
        const int64_t* variable;        // variables
    };

    enum eCode : int32_t
    {
        eCode_Constant = -1,
        eCode_Variable = -2,
    };

    enum eOperand : int32_t
    {
        eOperand_Stack = 0,
        eOperand_Constant = 1,
        eOperand_Variable = 2,
    };

    // Deeper trees are refused, so that building, evaluating and freeing stay far from the stack's end.
    static constexpr uint32_t MAX_DEPTH = 256;

    CExpression();
    ~CExpression() = default;

    CExpression(const CExpression&) = delete;
    CExpression& operator=(const CExpression&) = delete;

    // Splits the text into tokens; false with the error set on a character that starts no token.
    bool Lexical_Scan(const char* text);
    // Order of tokens, balanced parentheses, known operators and well-formed numbers; false with the error set.
    bool Check_Tokens();
    // Builds the content of a group node from the tokens from the cursor on; the cursor ends past the token that
    // closed the group.
    bool AST_Build(sNode* group, size_t& cursor);
    // The value of a node of any kind, binary or not; a null node is 0.
    int64_t Compute_Binary(const sNode* node) const;

    // Turns a checked tree (depth within MAX_DEPTH) into the postfix code that Run evaluates.
    void Compile(const sNode* root);
    // The value of the compiled tree: the same as Compute_Binary of its root, without recursion or allocation.
    int64_t Run() const;

    static sNode* New_Node(uint32_t kind);
    // Frees a tree without recursion, whatever its depth.
    static void Free_Tree(sNode* root);
    // Levels of the tree, the root counting as one; found without recursion.
    static uint32_t Get_Depth(const sNode* root);

    const char* Get_Error() const { return m_pError; }
    uint64_t Get_Error_Position() const { return m_qwError_Position; }
    void Set_Error(const char* message, uint64_t position);
    const std::vector<std::unique_ptr<sVariable>>& Get_Variables() const { return m_cVariables; }
    const std::vector<sToken>& Get_Tokens() const { return m_cTokens; }

private:
    const sOp* Find_Op(const char* text, int32_t kind) const;
    void Emit(const sNode* node);
    sVariable* Get_Variable(const char* name);

    std::vector<char>                        m_cScratch;
    std::vector<sToken>                      m_cTokens;
    const char*                              m_pError;
    uint64_t                                 m_qwError_Position;
    std::vector<std::unique_ptr<sVariable>>  m_cVariables;
    std::vector<sCode>                       m_cCode;
    sOp                                      m_pOps[OPS_COUNT];
};

class CPredicate
{
public:
    // Order of the variable pointers.
    enum eVariable
    {
        eValue1 = 0,
        eValue2,
        eValue3,
        eTime1,
        eTime2,
        eTime3,
        eVariables_Count
    };

    CPredicate();
    ~CPredicate();

    CPredicate(const CPredicate&) = delete;
    CPredicate& operator=(const CPredicate&) = delete;

    // Checks and builds the text. A failure leaves the last good tree, variables and pointers in place and sets
    // the error text; success replaces them and keeps a copy of the text.
    bool Validate(const char* text);

    // The predicate's value for the current variables; non-zero is true. 0 before the first good validation.
    int64_t Compute() const { return m_pExpression->Run(); }

    // Where the search writes a variable: the variable itself when the predicate uses it, else a spare slot.
    int64_t* Get_Variable(eVariable variable) const { return m_pVariables[variable]; }

    // Start of a search: no sample fed, every variable 0.
    void Reset();

    const char* Get_Error() const { return m_sError.c_str(); }
    // The last validated text; empty before the first good validation.
    const char* Get_Text() const { return m_sText.c_str(); }
    bool Is_Built() const { return m_pRoot != nullptr; }
    // The tree itself, evaluated node by node; Compute gives the same value faster.
    int64_t Compute_Tree() const { return m_pExpression->Compute_Binary(m_pRoot); }

    // Set by the window once a search has started with this predicate, cleared when its text is edited.
    int32_t  m_iIn_Use;
    // Samples the running search has fed.
    uint32_t m_uFed_Count;

private:
    int64_t                      m_pDefaults[eVariables_Count];
    int64_t*                     m_pVariables[eVariables_Count];
    std::string                  m_sText;
    std::string                  m_sError;
    std::unique_ptr<CExpression> m_pExpression;
    CExpression::sNode*          m_pRoot;
};

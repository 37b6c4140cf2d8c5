// Match expressions: one-line boolean formulas over the fields of a record, such as
// ( $ID$ >= "100" & $ID$ <= "1000" ) | "0x10FBC" = $Thread$, turned into a tree once and evaluated per record.
// CPredicate is the generic engine (the derived class declares and fills the variables); CPr_Trace is its trace
// flavour and the filter that stream readers call.
//
// Evaluation is not re-entrant: Check writes the record into the variables, so one object is evaluated by one
// thread at a time. Every user (filter, search, export, highlight, each colour rule) owns its own object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"
#include "Shared/WString.h"

class QRegExp;
class CRegExp;

// Variable types; codes from ePr_Enum_First up name the enumeration the variable takes its values from.
enum ePr_Type : uint32_t
{
    ePr_Integer = 0,
    ePr_Time = 2,
    ePr_Text = 3,
    ePr_Enum_First = 4,
};

// One declared variable and its value for the record being evaluated.
struct sPr_Var
{
    std::string name;
    uint32_t    type = ePr_Integer;
    size_t      textLength = 0;     // text variables only
    uint32_t    used = 0;           // set while the accepted expression refers to the variable
    uint64_t    number = 0;         // integer, time and enumeration variables
    const char* text = nullptr;     // text variables: not owned, null when the record has no such text
};

struct sPr_Enum_Item
{
    std::string name;
    int32_t     value = 0;
};

struct sPr_Enum
{
    uint32_t                   id = 0;
    std::vector<sPr_Enum_Item> items;
};

struct sPr_Group;

// One term: a comparison of a variable with a constant, or a parenthesised sub-expression.
struct sPr_Node
{
    uint64_t                   value = 0;           // integer, time and enumeration constants
    const char*                text = nullptr;      // text constant, inside the expression's normalised text
    std::unique_ptr<sPr_Group> group;               // set for a parenthesised term
    uint32_t                   code = 0xFFFFFFFFu;  // operator code, see the operator table in the source
    size_t                     textLength = 0;
    size_t                     rare = 0;            // text constant: the byte a search scans for
    sPr_Var*                   var = nullptr;
    std::unique_ptr<CRegExp>   regExp;              // code 10 ("r=") only
    std::unique_ptr<QRegExp>   wildcard;            // code 11 ("w=") only

    sPr_Node();
    sPr_Node(sPr_Node&&) noexcept;
    sPr_Node& operator=(sPr_Node&&) noexcept;
    ~sPr_Node();
};

// The terms of one alternative, all of which must hold ("&").
struct sPr_OrGroup
{
    std::vector<sPr_Node> nodes;
};

// Alternatives of which one must hold ("|"): the root of an expression and every parenthesised term.
struct sPr_Group
{
    std::vector<sPr_OrGroup> alternatives;
};

class CPredicate
{
public:
    struct sVarDecl
    {
        const char* name;
        uint32_t    type;
    };
    struct sItemDecl
    {
        const char* name;
        int32_t     value;
    };

    static constexpr size_t ERROR_SIZE = 512;
    // Deeper nesting is refused: parsing and evaluation recurse once per level.
    static constexpr uint32_t MAX_DEPTH = 256;

    CPredicate();
    virtual ~CPredicate();
    CPredicate(const CPredicate&) = delete;
    CPredicate& operator=(const CPredicate&) = delete;

    // 1 when the text is accepted and becomes the expression, 0 when refused: then Get_Error tells why (empty for
    // a null or empty text) and the previous expression stays as it was.
    virtual int Set_Predicate(const char* text);
    // Back to the never-accepted state: every record matches.
    virtual void Clear();

    const char* Get_Error() const { return m_pError; }
    bool Is_Empty() const { return m_sExpr.root.alternatives.empty(); }

    // Nonzero when the record matches; 0 when it does not or could not be read.
    int Check(const void* record);

protected:
    // Replaces every declared variable (their position is their index). Drops the accepted expression, whose
    // terms point at the old variables. Returns 1.
    int Set_Variables(std::initializer_list<sVarDecl> variables);
    // Declares enumeration `id` (4 or above) with its items, replacing one of the same id. 0 when refused.
    int Set_Enum(uint32_t id, std::initializer_list<sItemDecl> items);

    // Sets the value (and text length) of every used variable from the record; nonzero on success.
    virtual int Fill_Variables(const void* record) = 0;

    sPr_Var& Var(uint32_t index) { return m_vVars[index]; }
    // Indices of the variables the accepted expression uses, in declaration order.
    const std::vector<uint32_t>& Used() const { return m_vUsed; }

private:
    // One expression: the normalised text (constants point into it) and its tree.
    struct sPr_Expression
    {
        std::unique_ptr<char[]> text;
        size_t                  length = 0;
        sPr_Group               root;
        std::vector<uint8_t>    used;       // one flag per variable
    };

    int  Normalise(const char* text, sPr_Expression& expr);
    int  Build(sPr_Group* group, size_t* position, uint32_t depth);
    int  Add_Node(sPr_OrGroup* alternative, size_t* position);
    int  Fill_Node(sPr_Node* node, const char* name, const char* constant);
    int  Check_Group(const sPr_Group* group) const;
    bool Check_Node(const sPr_Node& node) const;
    void Commit(sPr_Expression& expr);
    void Refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::vector<sPr_Var>  m_vVars;
    std::vector<sPr_Enum> m_vEnums;
    std::vector<uint32_t> m_vUsed;
    sPr_Expression        m_sExpr;
    sPr_Expression*       m_pParse = nullptr;   // the expression being parsed, while Set_Predicate runs
    char                  m_pError[ERROR_SIZE] = {};
};

// The trace flavour: the eleven trace variables and the level enumeration, filled from a Tz::stTrace.
// It lives on the heap and ends only through Release, so a reader that drops a lent filter late never touches
// freed memory. Add_Ref and Release are atomic. Check (the filter's entry) may be called from several threads at
// once, as a reader shares a long filter between its threads: each calling thread evaluates on a copy of the
// expression of its own, made when first needed. Set_Predicate, Clear and Set_Time_Offset still want no Check
// running meanwhile.
class CPr_Trace final : public CPredicate, public Tz::ITraceFilter
{
public:
    enum eVariable : uint32_t
    {
        eID = 0,
        eTime,
        eLevel,
        eProc,
        eModule,
        eThread,
        eText,
        eFile,
        eFunc,
        eLine,
        eIndex,
    };
    static constexpr uint32_t LEVEL_ENUM = ePr_Enum_First;

    CPr_Trace();

    int  Set_Predicate(const char* text) override;
    void Clear() override;

    // The last accepted text as given (empty when none).
    const char* Get_Text() const { return m_sText.Get() ? m_sText.Get() : ""; }

    // Added to every record time, so that $Time$ compares absolute times (the owner gives the stream's start).
    void     Set_Time_Offset(uint64_t offset) { m_qwTimeOffset = offset; }
    uint64_t Get_Time_Offset() const { return m_qwTimeOffset; }

    // The owner's marks: set while installed as the reader's filter, and while the feeding text is accepted.
    void     Set_Active(uint32_t active) { m_bActive = active; }
    uint32_t Is_Active() const { return m_bActive; }
    void     Set_Compiled(uint32_t compiled) { m_bCompiled = compiled; }
    uint32_t Is_Compiled() const { return m_bCompiled; }

    // Tz::ITraceFilter: 0 when the record matches, 2 when not. Any thread, several at once.
    int32_t Check(const Tz::stTrace* record) override;
    int32_t Is_Text_Search() override;
    int32_t Add_Ref() override;
    int32_t Release() override;

protected:
    ~CPr_Trace() override;
    int Fill_Variables(const void* record) override;

private:
    // One thread's copy of the expression, built for one generation of it.
    struct alignas(64) sCopy
    {
        std::atomic<bool> busy{false};
        uint32_t          generation = 0;
        CPr_Trace*        predicate = nullptr;  // one reference
    };
    static constexpr uint32_t COPIES = 32;

    // Evaluates on the copy at slot, brought up to the current expression; false when no copy can be made.
    bool Check_Copy(sCopy& slot, const Tz::stTrace* record, bool& match);

    std::atomic<int32_t> m_iRefs{1};
    std::unique_ptr<sCopy[]> m_pCopies{new sCopy[COPIES]};
    std::atomic<uint32_t> m_uGeneration{1};     // changes with every accepted or cleared expression
    std::mutex           m_cSpare;              // evaluation on this object itself, when no copy is free
    bool                 m_bIsCopy = false;
    uint32_t             m_bActive = 0;
    uint32_t             m_bCompiled = 0;
    CWString             m_sText;
    uint64_t             m_qwTimeOffset = 0;
    uint32_t             m_bTextSearch = 1;
};

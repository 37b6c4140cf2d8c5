// The scripts' pattern functions and rep, with a look at the call's deadline every few thousand steps; see
// ScriptStrings.h. Lua raises errors with longjmp: nothing here keeps an object with a destructor on its frame.
#include "ScriptStrings.h"

#include <lua.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
constexpr int      MAX_CAPTURES = 32;
// Nesting of the matcher's recursion, as Lua's own matcher allows.
constexpr int      MAX_DEPTH = 200;
constexpr ptrdiff_t CAP_UNFINISHED = -1;
constexpr ptrdiff_t CAP_POSITION = -2;
// Steps (matcher calls, characters scanned) between two looks at the deadline: a few microseconds of work.
constexpr uint32_t CHECK_STEPS = 1u << 14;
constexpr char     ESC = '%';
const char* const  SPECIALS = "^$*+?.([%-";

struct sCapture
{
    const char* init;
    ptrdiff_t   len;
};

struct sMatch
{
    const char*  src_init;
    const char*  src_end;
    const char*  p_end;
    lua_State*   L;
    tScriptCheck check;
    int          depth;
    int          level;
    uint32_t     steps;
    sCapture     capture[MAX_CAPTURES];
};

// The state's check, kept in a full user data because a function pointer does not fit in a light one.
tScriptCheck Check_Of(lua_State* L, int upvalue)
{
    tScriptCheck check = nullptr;
    // Copies the pointer out of the box's bytes rather than casting the user data pointer itself;
    // the upvalue must be a box made by Push_Check.
    memcpy(&check, lua_touserdata(L, lua_upvalueindex(upvalue)), sizeof(check));
    return check;
}

void Push_Check(lua_State* L, tScriptCheck check)
{
    // Leaves the box on top of the stack, where lua_pushcclosure takes it as the closure's next
    // upvalue.
    void* box = lua_newuserdata(L, sizeof(check));
    memcpy(box, &check, sizeof(check));
}

// Adds up work and calls the check once the total reaches CHECK_STEPS (16384), then starts
// counting again; 16384 calls of Tick(ms, 1) make one check.
inline void Tick(sMatch* ms, uint32_t steps)
{
    ms->steps += steps;
    if (ms->steps >= CHECK_STEPS)
    {
        ms->steps = 0;
        ms->check(ms->L);
    }
}

inline uint32_t Steps(ptrdiff_t scanned)
{
    // One long scan counts as at most CHECK_STEPS, so a 1 MB scan costs one check, not 64, and the
    // sum in Tick stays small.
    return scanned > static_cast<ptrdiff_t>(CHECK_STEPS) ? CHECK_STEPS : static_cast<uint32_t>(scanned);
}

// The pattern character at p, or the terminator past its end (Lua's strings end with a zero byte, and the matcher
// reads patterns as if they did).
inline char At(const sMatch* ms, const char* p)
{
    return p < ms->p_end ? *p : '\0';
}

// Sets what holds for every attempt on one subject; level and depth are left to Restart, which
// must run before each Do_Match.
void Prepare(sMatch* ms, lua_State* L, tScriptCheck check, const char* s, size_t ls, const char* p, size_t lp)
{
    ms->L = L;
    ms->check = check;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->steps = 0;
}

void Restart(sMatch* ms)
{
    // Each attempt starts with no captures and the full recursion budget.
    ms->level = 0;
    ms->depth = MAX_DEPTH;
}

int Check_Capture(sMatch* ms, int l)
{
    // l arrives as the pattern's digit character: '1' becomes index 0, '0' becomes -1 and is
    // refused, and so is a capture still open, as in "(a%1)".
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == CAP_UNFINISHED)
    {
        // luaL_error does not return; the return only satisfies the compiler.
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    }
    return l;
}

int Capture_To_Close(sMatch* ms)
{
    // Searches from the newest capture down, so in "((a)b)" the second ')' closes index 0 because
    // index 1 is already closed.
    int level = ms->level;
    for (level--; level >= 0; level--)
    {
        if (ms->capture[level].len == CAP_UNFINISHED)
        {
            return level;
        }
    }
    return luaL_error(ms->L, "invalid pattern capture");
}

const char* Class_End(sMatch* ms, const char* p)
{
    // Returns the position just past one single-character class: "%x" gives p + 2, a set gives the
    // position past its ']', anything else p + 1.
    if (*p++ == ESC)
    {
        if (p >= ms->p_end)
        {
            luaL_error(ms->L, "malformed pattern (ends with '%%')");
        }
        return p + 1;
    }
    if (p[-1] == '[')
    {
        if (At(ms, p) == '^')
        {
            p++;
        }
        // The first character of a set is never its end: "[]]" holds a ']'.
        do
        {
            // Checked before each read, so an unterminated set such as "[a" ends in an error at
            // the pattern's end instead of reading past it.
            if (p >= ms->p_end)
            {
                luaL_error(ms->L, "malformed pattern (missing ']')");
            }
            // An escaped character such as "%]" is skipped here so it cannot close the set.
            if (*(p++) == ESC && p < ms->p_end)
            {
                p++;
            }
        } while (At(ms, p) != ']');
        return p + 1;
    }
    return p;
}

bool Match_Class(int c, int cl)
{
    bool result = false;
    // Letters pick a character class; an upper-case letter takes its complement, so "%D" matches
    // every non-digit, and any other character after '%' matches only itself.
    switch (tolower(cl))
    {
        case 'a': result = isalpha(c) != 0; break;
        case 'c': result = iscntrl(c) != 0; break;
        case 'd': result = isdigit(c) != 0; break;
        case 'g': result = isgraph(c) != 0; break;
        case 'l': result = islower(c) != 0; break;
        case 'p': result = ispunct(c) != 0; break;
        case 's': result = isspace(c) != 0; break;
        case 'u': result = isupper(c) != 0; break;
        case 'w': result = isalnum(c) != 0; break;
        case 'x': result = isxdigit(c) != 0; break;
        case 'z': result = c == 0; break;
        default: return cl == c;
    }
    return isupper(cl) ? !result : result;
}

// p: the set's '['; ec: its closing ']'.
bool Match_Bracket_Class(const sMatch* ms, int c, const char* p, const char* ec)
{
    // For "[^...]" found starts false, which turns every answer below around.
    bool found = true;
    if (At(ms, p + 1) == '^')
    {
        found = false;
        p++;
    }
    while (++p < ec)
    {
        if (*p == ESC)
        {
            p++;
            if (Match_Class(c, static_cast<unsigned char>(*p)))
            {
                return found;
            }
        }
        else if (At(ms, p + 1) == '-' && p + 2 < ec)
        {
            p += 2;
            if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p))
            {
                return found;
            }
        }
        else if (static_cast<unsigned char>(*p) == c)
        {
            return found;
        }
    }
    return !found;
}

bool Single_Match(const sMatch* ms, const char* s, const char* p, const char* ep)
{
    // Nothing matches past the subject's end; this is what stops every quantifier's run there.
    if (s >= ms->src_end)
    {
        return false;
    }
    const int c = static_cast<unsigned char>(*s);
    switch (*p)
    {
        case '.': return true;
        case ESC: return Match_Class(c, static_cast<unsigned char>(*(p + 1)));
        // ep - 1 is the set's closing ']', as Match_Bracket_Class expects.
        case '[': return Match_Bracket_Class(ms, c, p, ep - 1);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

const char* Do_Match(sMatch* ms, const char* s, const char* p);

const char* Match_Balance(sMatch* ms, const char* s, const char* p)
{
    if (p + 1 >= ms->p_end)
    {
        luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    }
    // p points at the opening character of "%bxy"; the subject must start with it or there is no
    // match.
    if (s >= ms->src_end || *s != *p)
    {
        return nullptr;
    }
    const char open = *p;
    const char close = *(p + 1);
    int        open_count = 1;
    const char* from = s;
    // Counts nesting: "%b()" on "(a(b))c" reaches zero at the second ')', index 5, and returns the
    // position after it.
    while (++s < ms->src_end)
    {
        if (*s == close)
        {
            if (--open_count == 0)
            {
                // The whole scan is charged once, on success and on failure alike.
                Tick(ms, Steps(s - from));
                return s + 1;
            }
        }
        else if (*s == open)
        {
            open_count++;
        }
    }
    Tick(ms, Steps(s - from));
    return nullptr;
}

const char* Max_Expand(sMatch* ms, const char* s, const char* p, const char* ep)
{
    ptrdiff_t i = 0;
    // Greedy: first count every character the class matches, then try the rest of the pattern from
    // the longest run down to none; "a*b" on "aaab" counts 3 and succeeds at once.
    while (Single_Match(ms, s + i, p, ep))
    {
        i++;
    }
    Tick(ms, Steps(i));
    // The longest run first, then shorter ones.
    while (i >= 0)
    {
        const char* result = Do_Match(ms, s + i, ep + 1);
        if (result)
        {
            return result;
        }
        i--;
    }
    return nullptr;
}

const char* Min_Expand(sMatch* ms, const char* s, const char* p, const char* ep)
{
    for (;;)
    {
        // Lazy '-': the rest of the pattern is tried first and one more character is taken only
        // when it fails.
        const char* result = Do_Match(ms, s, ep + 1);
        if (result)
        {
            return result;
        }
        if (!Single_Match(ms, s, p, ep))
        {
            return nullptr;
        }
        s++;
    }
}

const char* Start_Capture(sMatch* ms, const char* s, const char* p, ptrdiff_t what)
{
    // Records where the capture starts and whether it is a position capture, then matches the
    // rest; on failure the level drops back so another alternative sees the captures as before.
    if (ms->level >= MAX_CAPTURES)
    {
        luaL_error(ms->L, "too many captures");
    }
    ms->capture[ms->level].init = s;
    ms->capture[ms->level].len = what;
    ms->level++;
    const char* result = Do_Match(ms, s, p);
    if (!result)
    {
        ms->level--;
    }
    return result;
}

const char* End_Capture(sMatch* ms, const char* s, const char* p)
{
    // Fixes the innermost open capture's length, and reopens it if the rest fails so a later
    // attempt can close it elsewhere.
    const int l = Capture_To_Close(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* result = Do_Match(ms, s, p);
    if (!result)
    {
        ms->capture[l].len = CAP_UNFINISHED;
    }
    return result;
}

const char* Match_Capture(sMatch* ms, const char* s, int l)
{
    l = Check_Capture(ms, l);
    const size_t len = static_cast<size_t>(ms->capture[l].len);
    // A back-reference compares the earlier capture's bytes, so it is charged by their length,
    // clamped like a scan.
    Tick(ms, len > CHECK_STEPS ? CHECK_STEPS : static_cast<uint32_t>(len));
    if (static_cast<size_t>(ms->src_end - s) >= len && memcmp(ms->capture[l].init, s, len) == 0)
    {
        return s + len;
    }
    return nullptr;
}

// The end of the match of pattern p at s, or null.
const char* Do_Match(sMatch* ms, const char* s, const char* p)
{
    // Each nested Do_Match spends one level of the budget and returns it on the way out; at zero
    // the pattern is refused with an error.
    if (ms->depth-- == 0)
    {
        luaL_error(ms->L, "pattern too complex");
    }
    Tick(ms, 1);
    // Items that need no recursion are handled in place and continue the loop; it leaves with s
    // holding the result of a recursive call, or null.
    for (;;)
    {
        if (p == ms->p_end)
        {
            break;
        }
        bool single = false;
        switch (*p)
        {
            case '(':
                if (At(ms, p + 1) == ')')
                {
                    // "()" records a position: both characters are skipped and the capture is
                    // marked CAP_POSITION.
                    s = Start_Capture(ms, s, p + 2, CAP_POSITION);
                }
                else
                {
                    s = Start_Capture(ms, s, p + 1, CAP_UNFINISHED);
                }
                break;
            case ')':
                s = End_Capture(ms, s, p + 1);
                break;
            case '$':
                // '$' anchors only as the pattern's last character; anywhere else it is a literal.
                if (p + 1 != ms->p_end)
                {
                    single = true;
                    break;
                }
                s = s == ms->src_end ? s : nullptr;
                break;
            case ESC:
                switch (At(ms, p + 1))
                {
                    case 'b':
                        s = Match_Balance(ms, s, p + 2);
                        if (s)
                        {
                            // Skips "%bxy", four pattern characters.
                            p += 4;
                            continue;
                        }
                        break;
                    case 'f':
                    {
                        p += 2;
                        if (At(ms, p) != '[')
                        {
                            luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                        }
                        const char* ep = Class_End(ms, p);
                        // A frontier matches empty where the previous character is outside the set
                        // and the current one inside; the subject's start and end count as a zero
                        // byte. "%f[%w]" on "a b" matches at index 2: ' ' is outside, 'b' inside.
                        const int   previous = s == ms->src_init ? 0 : static_cast<unsigned char>(*(s - 1));
                        const int   current = s < ms->src_end ? static_cast<unsigned char>(*s) : 0;
                        if (!Match_Bracket_Class(ms, previous, p, ep - 1) &&
                            Match_Bracket_Class(ms, current, p, ep - 1))
                        {
                            p = ep;
                            continue;
                        }
                        s = nullptr;
                        break;
                    }
                    case '0': case '1': case '2': case '3': case '4':
                    case '5': case '6': case '7': case '8': case '9':
                        // The digit character is passed on; Check_Capture turns it into an index.
                        s = Match_Capture(ms, s, static_cast<unsigned char>(*(p + 1)));
                        if (s)
                        {
                            p += 2;
                            continue;
                        }
                        break;
                    default:
                        single = true;
                        break;
                }
                break;
            default:
                single = true;
                break;
        }
        if (!single)
        {
            break;
        }
        // A single class with an optional quantifier at ep.
        const char* ep = Class_End(ms, p);
        const char  quantifier = At(ms, ep);
        if (!Single_Match(ms, s, p, ep))
        {
            // These quantifiers allow zero occurrences, so the class and its quantifier are
            // skipped.
            if (quantifier == '*' || quantifier == '?' || quantifier == '-')
            {
                p = ep + 1;
                continue;
            }
            s = nullptr;
            break;
        }
        if (quantifier == '?')
        {
            // '?' tries with the character taken first, then without it.
            const char* result = Do_Match(ms, s + 1, ep + 1);
            if (result)
            {
                s = result;
                break;
            }
            p = ep + 1;
            continue;
        }
        if (quantifier == '+')
        {
            // '+' already has its first character, so the run is counted from s + 1.
            s = Max_Expand(ms, s + 1, p, ep);
            break;
        }
        if (quantifier == '*')
        {
            s = Max_Expand(ms, s, p, ep);
            break;
        }
        if (quantifier == '-')
        {
            s = Min_Expand(ms, s, p, ep);
            break;
        }
        // A class with no quantifier takes one character and stays in the loop, so a long literal
        // pattern uses no recursion depth.
        s++;
        p = ep;
    }
    ms->depth++;
    return s;
}

void Push_One_Capture(sMatch* ms, int i, const char* s, const char* e)
{
    // An index past the captures is allowed only as 0 when the pattern has none, and then stands
    // for the whole match s to e.
    if (i >= ms->level)
    {
        if (i != 0)
        {
            luaL_error(ms->L, "invalid capture index %%%d", i + 1);
        }
        lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));
        return;
    }
    const ptrdiff_t len = ms->capture[i].len;
    if (len == CAP_UNFINISHED)
    {
        luaL_error(ms->L, "unfinished capture");
    }
    if (len == CAP_POSITION)
    {
        // Position captures are pushed as 1-based integers.
        lua_pushinteger(ms->L, static_cast<lua_Integer>(ms->capture[i].init - ms->src_init) + 1);
        return;
    }
    lua_pushlstring(ms->L, ms->capture[i].init, static_cast<size_t>(len));
}

int Push_Captures(sMatch* ms, const char* s, const char* e)
{
    // With no captures one value, the whole match, is pushed; find passes a null s so that case
    // pushes nothing.
    const int count = ms->level == 0 && s ? 1 : ms->level;
    luaL_checkstack(ms->L, count, "too many captures");
    for (int i = 0; i < count; i++)
    {
        Push_One_Capture(ms, i, s, e);
    }
    return count;
}

bool No_Specials(const char* p, size_t lp)
{
    size_t upto = 0;
    do
    {
        // strpbrk stops at a zero byte, so the loop walks each zero-terminated piece of the
        // pattern in turn; "a\0(" checks "a", then "(" and finds a special.
        if (strpbrk(p + upto, SPECIALS))
        {
            return false;
        }
        upto += strlen(p + upto) + 1;
    } while (upto <= lp);
    return true;
}

lua_Integer Relative_Position(lua_Integer pos, size_t len)
{
    if (pos >= 0)
    {
        return pos;
    }
    // Negative positions count from the end: with len 5, -2 gives 4 and -7 gives 0, which the
    // caller raises to 1.
    if (0u - static_cast<size_t>(pos) > len)
    {
        return 0;
    }
    return static_cast<lua_Integer>(len) + pos + 1;
}

int Find_Aux(lua_State* L, bool find)
{
    size_t      ls = 0;
    size_t      lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    lua_Integer init = Relative_Position(luaL_optinteger(L, 3, 1), ls);
    if (init < 1)
    {
        init = 1;
    }
    else if (init > static_cast<lua_Integer>(ls) + 1)
    {
        lua_pushnil(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || No_Specials(p, lp)))
    {
        // A plain search in linear time, whatever the subject and the text sought.
        const char*  from = s + init - 1;
        const size_t left = ls - static_cast<size_t>(init) + 1;
        // Empty text is found right at init; text longer than what is left is absent without a
        // search.
        const void*  at = lp == 0 ? from : (lp > left ? nullptr : memmem(from, left, p, lp));
        if (at)
        {
            const ptrdiff_t offset = static_cast<const char*>(at) - s;
            lua_pushinteger(L, static_cast<lua_Integer>(offset) + 1);
            // Both ends are 1-based and inclusive: text of 3 bytes at offset 2 gives 3 and 5.
            lua_pushinteger(L, static_cast<lua_Integer>(offset + static_cast<ptrdiff_t>(lp)));
            return 2;
        }
        lua_pushnil(L);
        return 1;
    }
    sMatch      ms;
    const char* s1 = s + init - 1;
    // '^' anchors only as the first character and is removed, so the matcher never sees it.
    const bool  anchor = lp > 0 && *p == '^';
    if (anchor)
    {
        p++;
        lp--;
    }
    // The check comes from upvalue 1 of the closure set up by Open_Script_Strings.
    Prepare(&ms, L, Check_Of(L, 1), s, ls, p, lp);
    do
    {
        Restart(&ms);
        const char* result = Do_Match(&ms, s1, p);
        if (result)
        {
            if (find)
            {
                lua_pushinteger(L, static_cast<lua_Integer>(s1 - s) + 1);
                lua_pushinteger(L, static_cast<lua_Integer>(result - s));
                return Push_Captures(&ms, nullptr, nullptr) + 2;
            }
            return Push_Captures(&ms, s1, result);
        }
    } while (s1++ < ms.src_end && !anchor);
    lua_pushnil(L);
    return 1;
}

int fnFind(lua_State* L)
{
    return Find_Aux(L, true);
}

int fnMatch(lua_State* L)
{
    return Find_Aux(L, false);
}

// Kept in a full user data as the iterator's upvalue 3, so its position and last match persist
// between calls.
struct sGMatch
{
    const char* src;
    const char* p;
    const char* lastmatch;
    sMatch      ms;
};

// Upvalues: subject, pattern, state, check.
int fnGMatch_Next(lua_State* L)
{
    sGMatch* gm = static_cast<sGMatch*>(lua_touserdata(L, lua_upvalueindex(3)));
    // The state that runs this call replaces the stored one, so pushes and errors go to it.
    gm->ms.L = L;
    // Starting at the subject's end still allows an empty match there; returning no values ends
    // the loop that uses the iterator.
    for (const char* src = gm->src; src <= gm->ms.src_end; src++)
    {
        Restart(&gm->ms);
        const char* e = Do_Match(&gm->ms, src, gm->p);
        // An empty match right where the last match ended is no new match.
        if (e && e != gm->lastmatch)
        {
            // "%a*" on "ab c" yields "ab", rejects the empty match at index 2 as equal to
            // lastmatch, then yields "c" and stops.
            gm->src = gm->lastmatch = e;
            return Push_Captures(&gm->ms, src, e);
        }
    }
    return 0;
}

int fnGMatch(lua_State* L)
{
    size_t      ls = 0;
    size_t      lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const tScriptCheck check = Check_Of(L, 1);
    // The subject and the pattern stay on the iterator, so their bytes live as long as the state points at them.
    lua_settop(L, 2);
    sGMatch* gm = static_cast<sGMatch*>(lua_newuserdata(L, sizeof(sGMatch)));
    Prepare(&gm->ms, L, check, s, ls, p, lp);
    gm->src = s;
    gm->p = p;
    gm->lastmatch = nullptr;
    Push_Check(L, check);
    lua_pushcclosure(L, fnGMatch_Next, 4);
    return 1;
}

void Add_Text(sMatch* ms, luaL_Buffer* b, const char* s, const char* e)
{
    size_t      l = 0;
    // The replacement at argument 3 may also be a number, which lua_tolstring turns into its text
    // in place.
    const char* news = lua_tolstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++)
    {
        if (news[i] != ESC)
        {
            luaL_addchar(b, news[i]);
            continue;
        }
        i++;
        // news ends with a zero byte: a lone '%' at the end reads it and is refused.
        const char c = news[i];
        if (!isdigit(static_cast<unsigned char>(c)))
        {
            if (c != ESC)
            {
                luaL_error(ms->L, "invalid use of '%c' in replacement string", ESC);
            }
            luaL_addchar(b, c);
        }
        else if (c == '0')
        {
            // "%0" is the whole match.
            luaL_addlstring(b, s, static_cast<size_t>(e - s));
        }
        else
        {
            // "%1" with no captures gives the whole match, as Push_One_Capture allows index 0;
            // position captures become text through luaL_tolstring.
            Push_One_Capture(ms, c - '1', s, e);
            luaL_tolstring(ms->L, -1, nullptr);
            lua_remove(ms->L, -2);
            luaL_addvalue(b);
        }
    }
}

void Add_Value(sMatch* ms, luaL_Buffer* b, const char* s, const char* e, int type)
{
    lua_State* L = ms->L;
    if (type == LUA_TFUNCTION)
    {
        // A function gets every capture as arguments; a table is indexed by the first capture, or
        // the whole match when there are none.
        lua_pushvalue(L, 3);
        const int count = Push_Captures(ms, s, e);
        lua_call(L, count, 1);
    }
    else if (type == LUA_TTABLE)
    {
        Push_One_Capture(ms, 0, s, e);
        lua_gettable(L, 3);
    }
    else
    {
        Add_Text(ms, b, s, e);
        return;
    }
    if (!lua_toboolean(L, -1))
    {
        // nil or false keeps the matched text.
        lua_pop(L, 1);
        lua_pushlstring(L, s, static_cast<size_t>(e - s));
    }
    else if (!lua_isstring(L, -1))
    {
        // Any value other than nil, false, a string or a number is refused.
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

int fnGSub(lua_State* L)
{
    size_t       srcl = 0;
    size_t       lp = 0;
    const char*  src = luaL_checklstring(L, 1, &srcl);
    const char*  p = luaL_checklstring(L, 2, &lp);
    const char*  lastmatch = nullptr;
    const int    type = lua_type(L, 3);
    // By default one more replacement than the subject has bytes, enough for a match at every
    // position and at the end.
    const lua_Integer max = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    const bool   anchor = lp > 0 && *p == '^';
    lua_Integer  count = 0;
    luaL_argcheck(L, type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TFUNCTION || type == LUA_TTABLE, 3,
                  "string/function/table expected");
    sMatch      ms;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor)
    {
        p++;
        lp--;
    }
    Prepare(&ms, L, Check_Of(L, 1), src, srcl, p, lp);
    while (count < max)
    {
        Restart(&ms);
        const char* e = Do_Match(&ms, src, p);
        // The same empty-match rule as the iterator; where nothing new matches, one character is
        // copied and the search moves on.
        if (e && e != lastmatch)
        {
            count++;
            Add_Value(&ms, &b, src, e, type);
            src = lastmatch = e;
        }
        else if (src < ms.src_end)
        {
            luaL_addchar(&b, *src++);
        }
        else
        {
            break;
        }
        // An anchored pattern gets one attempt, at the subject's start.
        if (anchor)
        {
            break;
        }
    }
    // Whatever the loop did not reach is copied unchanged.
    luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, count);
    return 2;
}

// Upvalues: check, the library's rep. An empty piece repeated any number of times is empty at once; every other
// result is as long as the state's memory allows and is written at memory speed.
int fnRep(lua_State* L)
{
    size_t l = 0;
    size_t lsep = 0;
    luaL_checklstring(L, 1, &l);
    const lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &lsep);
    // Only this case is answered here; every other call goes to the library's rep with its
    // arguments unchanged.
    if (n > 0 && l == 0 && lsep == 0)
    {
        lua_pushliteral(L, "");
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(2));
    // The library function is put under the arguments so lua_call passes them all and returns its
    // one result.
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}
} // namespace

void Open_Script_Strings(lua_State* L, tScriptCheck check)
{
    // Replaces four functions of the global string table with closures carrying the check and
    // wraps rep; the string library must already be open under its global name.
    lua_getglobal(L, LUA_STRLIBNAME);
    const luaL_Reg functions[] = {
        {"find", fnFind},
        {"match", fnMatch},
        {"gmatch", fnGMatch},
        {"gsub", fnGSub},
    };
    for (const luaL_Reg& function : functions)
    {
        Push_Check(L, check);
        lua_pushcclosure(L, function.func, 1);
        lua_setfield(L, -2, function.name);
    }
    Push_Check(L, check);
    // The table is at -2 under the box; the old rep becomes upvalue 2, after the check.
    lua_getfield(L, -2, "rep");
    lua_pushcclosure(L, fnRep, 2);
    lua_setfield(L, -2, "rep");
    // Pops the string table, leaving the stack as it was found.
    lua_pop(L, 1);
}

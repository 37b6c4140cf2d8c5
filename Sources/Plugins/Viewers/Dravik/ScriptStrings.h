// The string functions of the analysis scripts that can run long inside one library call: the pattern functions
// (find, match, gmatch, gsub) and rep. They behave as Lua 5.3's own, but a call looks at the script's deadline and
// stop flag now and then, so a pattern that backtracks for minutes is cut like any other runaway code.
#pragma once

struct lua_State;

// What a long call does every few thousand steps: returns when the call may go on, raises a Lua error otherwise.
using tScriptCheck = void (*)(lua_State* L);

// Replaces find, match, gmatch, gsub and rep in the state's string table (which string values use as their
// methods). Call it inside a protected call after the string library was opened.
void Open_Script_Strings(lua_State* L, tScriptCheck check);

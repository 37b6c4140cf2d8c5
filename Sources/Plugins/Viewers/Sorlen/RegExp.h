// The regular expressions of match expressions ("r="): the Perl-like syntax the viewer's help page has always
// documented, matched against a whole text with ASCII and Unicode case ignored. The pattern is parsed here and
// rewritten for a compiled, JIT-enabled engine that reads the stored UTF-8 texts as they are, so filtering pays no
// conversion per record; a literal that every match must contain is searched for first, and records without it
// never reach the engine.
//
// What the rewriting keeps (each is a difference between the documented syntax and the engine's own):
// - "\d", "\s", "\w" and "\b" are Unicode (decimal digits; separators and the C0 blanks; letters, numbers, marks
//   and "_"); "." matches any character, line breaks included; "^" and "$" are the text's start and end only;
// - "\xhhhh" takes up to four hexadecimal digits, "\0ooo" up to three octal ones (at most 0377); a backslash before
//   any other letter is that letter; "\N" refers to capture N, counted without the groups inside a lookahead, and a
//   reference to a capture that does not exist or did not take part matches the empty text;
// - "{,m}" is "{0,m}", "{}" is "{0,0}", counts above 1024 are refused; a range written backwards is read forwards;
// - a quantified assertion ("^*", "\b+", "(?=a)?") asserts once or not at all;
// - lookbehinds, lazy and possessive quantifiers, named groups, inline options and "\p" are not part of the syntax
//   and are refused or read as the letters they are, as before.
// A character is a Unicode code point: one outside the Basic Multilingual Plane is one character for ".", where
// the earlier engine saw two halves.
//
// Not re-entrant: Match uses this object's match state, so one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

class CRegExp
{
public:
    CRegExp();
    ~CRegExp();
    CRegExp(const CRegExp&) = delete;
    CRegExp& operator=(const CRegExp&) = delete;

    // Compiles a pattern given as UTF-8 (a malformed sequence stands for U+FFFD). False when refused: then
    // Get_Error tells why, and Match answers false.
    bool Compile(const char* pattern, size_t length);
    const std::string& Get_Error() const { return m_sError; }

    // The pattern as handed to the engine, and the literal every matching text contains (ASCII, case ignored;
    // empty when none is known for certain). For tests and diagnostics.
    const std::string& Get_Engine_Pattern() const { return m_sEnginePattern; }
    const std::string& Get_Required() const { return m_sRequired; }

    // Whether the whole text matches. A malformed UTF-8 sequence in the text stands for U+FFFD.
    bool Match(const char* text, size_t length);
    // The same answer without the required-literal prefilter: tests and fuzzing check that the two never differ.
    bool Match_Without_Prefilter(const char* text, size_t length);

private:
    bool Prepare(const char*& text, size_t& length) const;
    bool Run(const char* text, size_t length);
    void Release();

    struct sEngine;
    sEngine*    m_pEngine = nullptr;
    std::string m_sError;
    std::string m_sEnginePattern;
    std::string m_sRequired;
    size_t      m_uRare = 0;            // position of the required literal's rarest byte
    bool        m_bCaseRisk = false;    // the literal has "k" or "s", whose other cases include non-ASCII letters
};

// Colours Lua text in the script editor; see LuaHighlighter.h.
#include "LuaHighlighter.h"

#include <QFont>
#include <QTextDocument>

namespace
{
const char* const g_pKeyWords[] = {
    "\\bfunction\\b", "\\bbreak\\b", "\\bgoto\\b",   "\\bdo\\b",  "\\bend\\b",   "\\bwhile\\b", "\\brepeat\\b",
    "\\buntil\\b",    "\\bif\\b",    "\\bthen\\b",   "\\belseif\\b", "\\belse\\b", "\\bfor\\b", "\\bin\\b",
    "\\blocal\\b",    "\\bor\\b",    "\\band\\b",    "\\bnot\\b", "\\breturn\\b",
};

// Constants, then decimal integers, decimal fractions, exponent forms and hexadecimal numbers.
const char* const g_pValues[] = {
    "\\bnil\\b",
    "\\btrue\\b",
    "\\bfalse\\b",
    "\\b\\d+\\b",
    "\\b\\d+\\.\\d+\\b",
    "\\b\\d+(\\.\\d+)?[eE][+-]?\\d+\\b",
    "\\b0[xX][0-9A-Fa-f]+\\b",
};
} // namespace

CLuaHighlighter::CLuaHighlighter(const QColor* colours, QTextDocument* document)
    : QSyntaxHighlighter(document)
    , m_cCommentStart(QStringLiteral("--\\[\\["))
    , m_cCommentEnd(QStringLiteral("\\]\\]"))
    , m_cStringStart(QStringLiteral("\\[\\["))
    , m_cStringEnd(QStringLiteral("\\]\\]"))
{
    m_cFunctionFormat.setForeground(colours[eFunction]);
    m_cKeyWordFormat.setForeground(colours[eKeyWord]);
    m_cKeyWordFormat.setFontWeight(QFont::Bold);
    m_cValueFormat.setForeground(colours[eValue]);
    m_cValueFormat.setFontWeight(QFont::Normal);
    m_cQuoteFormat.setForeground(colours[eQuote]);
    m_cCommentFormat.setForeground(colours[eComment]);

    // Later rules overwrite earlier ones on the same characters, so the order matters: a keyword inside a string
    // or a comment ends up coloured as the string or the comment.
    Add_Rule("\\b[A-Za-z0-9_]+(?=\\()", m_cFunctionFormat);
    for (const char* pattern : g_pKeyWords)
    {
        Add_Rule(pattern, m_cKeyWordFormat);
    }
    for (const char* pattern : g_pValues)
    {
        Add_Rule(pattern, m_cValueFormat);
    }
    Add_Rule("\"[^\"]*\"", m_cQuoteFormat);
    Add_Rule("'[^']*'", m_cQuoteFormat);
    Add_Rule("--[^\n]*", m_cCommentFormat);
}

void CLuaHighlighter::Add_Rule(const char* pattern, const QTextCharFormat& format)
{
    m_cRules.append(stHighlightingRule{QRegExp(QString::fromLatin1(pattern), Qt::CaseSensitive), format});
}

void CLuaHighlighter::highlightBlock(const QString& text)
{
    for (stHighlightingRule& rule : m_cRules)
    {
        int index = rule.pattern.indexIn(text, 0);
        while (index >= 0)
        {
            const int length = rule.pattern.matchedLength();
            setFormat(index, length, rule.format);
            // No rule matches an empty text; the step keeps the search moving should one ever do.
            index = rule.pattern.indexIn(text, index + (length > 0 ? length : 1));
        }
    }

    setCurrentBlockState(eNone);
    const int previous = previousBlockState();
    if (previous == eInString)
    {
        Span_Pass(text, 0, m_cStringStart, m_cStringEnd, eInString, m_cQuoteFormat);
    }
    else if (previous == eInComment)
    {
        Span_Pass(text, 0, m_cCommentStart, m_cCommentEnd, eInComment, m_cCommentFormat);
    }
    else if (previous == eNone)
    {
        // The comment pass runs last, so a "--[[" that also opened a string leaves the block inside a comment.
        Span_Pass(text, m_cStringStart.indexIn(text, 0), m_cStringStart, m_cStringEnd, eInString, m_cQuoteFormat);
        Span_Pass(text, m_cCommentStart.indexIn(text, 0), m_cCommentStart, m_cCommentEnd, eInComment,
                  m_cCommentFormat);
    }
}

void CLuaHighlighter::Span_Pass(const QString& text, int start, QRegExp& open, QRegExp& close, int state,
                                const QTextCharFormat& format)
{
    while (start >= 0)
    {
        const int end = close.indexIn(text, start);
        int       length = 0;
        if (end < 0)
        {
            setCurrentBlockState(state);
            length = text.length() - start;
        }
        else
        {
            length = end - start + close.matchedLength();
        }
        setFormat(start, length, format);
        if (length <= 0)
        {
            break;
        }
        start = open.indexIn(text, start + length);
    }
}

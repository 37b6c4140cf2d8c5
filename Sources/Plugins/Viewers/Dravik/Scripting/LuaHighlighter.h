// Colours Lua text in the script editor: function calls, keywords, values, strings and comments, with strings and
// comments that run over several lines tracked through the block state.
#pragma once

#include <QRegExp>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QVector>

class QTextDocument;

class CLuaHighlighter : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    // Indexes of the colour array the constructor takes.
    enum eColour
    {
        eFunction = 0,
        eKeyWord  = 1,
        eValue    = 2,
        eQuote    = 3,
        eComment  = 4,
        eColours  = 5,
    };

    // Block states: nothing open, inside a multi-line string, inside a multi-line comment.
    enum eState
    {
        eNone          = -1,
        eInString      = 1,
        eInComment     = 2,
    };

    struct stHighlightingRule
    {
        QRegExp         pattern;
        QTextCharFormat format;
    };

    // colours: eColours entries in eColour order, read here only.
    CLuaHighlighter(const QColor* colours, QTextDocument* document);

protected:
    void highlightBlock(const QString& text) override;

private:
    void Add_Rule(const char* pattern, const QTextCharFormat& format);
    // Colours from start up to the closing pattern (or the block's end, leaving state open) and repeats for every
    // opening pattern after it.
    void Span_Pass(const QString& text, int start, QRegExp& open, QRegExp& close, int state,
                   const QTextCharFormat& format);

    QVector<stHighlightingRule> m_cRules;
    QRegExp                     m_cCommentStart;
    QRegExp                     m_cCommentEnd;
    QRegExp                     m_cStringStart;
    QRegExp                     m_cStringEnd;
    QTextCharFormat             m_cKeyWordFormat;
    QTextCharFormat             m_cValueFormat;
    QTextCharFormat             m_cCommentFormat;
    QTextCharFormat             m_cQuoteFormat;
    QTextCharFormat             m_cFunctionFormat;
};

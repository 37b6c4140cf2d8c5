// The Lua highlighter over single lines and over blocks that continue strings and comments.
#include "LuaHighlighter.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <gtest/gtest.h>

namespace
{
// Five colours that differ only in red, one per colour slot of the highlighter, so each range's
// foreground maps back to its slot; their order must match the letters "fkvqc" in Codes.
const QColor g_aColours[CLuaHighlighter::eColours] = {
    QColor(1, 0, 0), QColor(2, 0, 0), QColor(3, 0, 0), QColor(4, 0, 0), QColor(5, 0, 0)};

// One letter per character: f function, k keyword, v value, q quote, c comment, '.' plain; upper case when bold.
QString Codes(const QTextBlock& block)
{
    // block.length() includes the block separator, hence the minus one; characters no format range
    // covers keep '.'.
    QString codes(block.length() - 1, QLatin1Char('.'));
    for (const QTextLayout::FormatRange& range : block.layout()->formats())
    {
        // '?' marks a range whose colour is none of the five.
        QChar letter = QLatin1Char('?');
        const QColor colour = range.format.foreground().color();
        const char*  letters = "fkvqc";
        for (int i = 0; i < CLuaHighlighter::eColours; i++)
        {
            if (colour == g_aColours[i])
            {
                letter = QLatin1Char(letters[i]);
            }
        }
        // Only an explicit weight above normal gives upper case, which is why the "Keywords" case
        // expects "KKKKK" for local.
        if (range.format.hasProperty(QTextFormat::FontWeight) && range.format.fontWeight() > QFont::Normal)
        {
            letter = letter.toUpper();
        }
        // Writing is clipped to the block's text, so a range that reaches the separator cannot run
        // past the end of codes.
        for (int i = range.start; i < range.start + range.length && i < codes.size(); i++)
        {
            codes[i] = letter;
        }
    }
    return codes;
}

struct Case
{
    const char*              name;
    std::vector<const char*> lines;
    std::vector<const char*> codes;  // per line
    // Expected userState after each line: in the cases below -1 means nothing is left open, 1 a
    // long string and 2 a long comment.
    std::vector<int>         states; // per line
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Highlighter : public testing::TestWithParam<Case>
{
};

TEST_P(Highlighter, ColoursEveryCharacterAndKeepsBlockStates)
{
    const Case&   c = GetParam();
    QTextDocument document;
    QStringList   lines;
    for (const char* line : c.lines)
    {
        lines << QString::fromUtf8(line);
    }
    // Joining with '\n' makes each line one block, which the ASSERT below checks.
    document.setPlainText(lines.join(QLatin1Char('\n')));
    CLuaHighlighter highlighter(g_aColours, &document);
    // Highlights every block in order, so the state one block ends in reaches the next before
    // anything is checked.
    highlighter.rehighlight();

    ASSERT_EQ(document.blockCount(), static_cast<int>(c.lines.size()));
    QTextBlock block = document.firstBlock();
    for (size_t i = 0; i < c.lines.size(); i++, block = block.next())
    {
        EXPECT_EQ(Codes(block).toStdString(), c.codes[i]) << c.lines[i];
        EXPECT_EQ(block.userState(), c.states[i]) << c.lines[i];
    }
}

const Case g_aCases[] = {
    {"Call", {"print('end')"}, {"fffff.qqqqq."}, {-1}},
    {"CommentHoldingKeyword", {"-- a comment with if inside"}, {"ccccccccccccccccccccccccccc"}, {-1}},
    {"Keywords", {"local x = nil"}, {"KKKKK.....vvv"}, {-1}},
    {"KeywordNeedsWordEdges", {"endless ending"}, {".............."}, {-1}},
    {"DoubleQuotes", {"s = \"a if b\""}, {"....qqqqqqqq"}, {-1}},
    {"Integer", {"x = 42"}, {"....vv"}, {-1}},
    {"Fraction", {"x = 12.5"}, {"....vvvv"}, {-1}},
    {"Exponent", {"x = 1.5e-3 + 2E7"}, {"....vvvvvv...vvv"}, {-1}},
    {"Hexadecimal", {"x = 0x1F"}, {"....vvvv"}, {-1}},
    {"DigitsWithLetterAreNoValue", {"x = 12x"}, {"......."}, {-1}},
    {"StringAcrossBlocks",
     {"x = [[a", "if b", "c]] y = 1"},
     {"....qqq", "qqqq", "qqq.....v"},
     {1, 1, -1}},
    {"CommentAcrossBlocks",
     {"--[[ x", "if y", "]] z"},
     {"cccccc", "cccc", "cc.."},
     {2, 2, -1}},
    {"OpenCommentEndsInCommentState", {"--[[ x"}, {"cccccc"}, {2}},
    {"NoStringInsideComment", {"--[[", "s = [[x", "]]"}, {"cccc", "ccccccc", "cc"}, {2, 2, -1}},
    // The one-line comment rule colours "--", then the string reopened by "[[" takes the rest.
    {"NoCommentInsideString", {"[[", "--[[ x", "]] --[[ y"}, {"qq", "qqqqqq", "qq.ccqqqq"}, {1, 1, 1}},
    {"ClosedSpansLeaveNothingOpen", {"a = [[x]] --[[y]]", "b"}, {"....qqqqq.ccccccc", "."}, {-1, -1}},
};

// Each case's name becomes the test's name, so the names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Lua, Highlighter, testing::ValuesIn(g_aCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace

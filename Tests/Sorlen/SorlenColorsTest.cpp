// Colour schemes of the trace viewer, offscreen: loading and compiling schemes from XML, the colour lookup's
// precedence, saving (and keeping the old element when a save cannot be completed), the stream-key mapping of
// several viewers on one element, and the editing window's flows with its modal questions answered from a timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QInputDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ColorsDlg.h"
#include "PredicateTestSupport.h"
#include "Property.h"
#include "QTableWidgetEx.h"
#include "Sorlen.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/WaitFor.h"
#include "TraceFakes.h"
#include "ViewerDoc.h"

namespace
{

// ---------------------------------------------------------------------------------------------------------------
// Fixtures

struct sNode
{
    Tz::IBNode* p = nullptr;
    explicit sNode(Tz::IBNode* node = nullptr) : p(node) {}
    // Copying is refused so that the single reference held in p is released once, by the
    // destructor, and never twice.
    sNode(const sNode&) = delete;
    sNode& operator=(const sNode&) = delete;
    ~sNode()
    {
        if (p)
        {
            p->Release();
        }
    }
};

std::string Name(Tz::IBNode* node)
{
    char* value = nullptr;
    return node->GetName(&value) == 0 && value ? value : "<none>";
}

// Every element under node, as "Name{a=..}[children]" text, so stored forms compare as strings.
std::string Dump(Tz::IBNode* node)
{
    // Produces "Name attr=value...[child;child;]" recursively. For example, a Colors element
    // holding one Scheme named A with no children dumps as "Colors[Scheme Name=A;]", which is the
    // form the expected strings in the tests below use.
    std::string text = Name(node);
    // Only these five attributes are printed, always in this order, whatever order they are stored
    // in. Any other attribute is left out of the comparison.
    for (const char* attr : {"Name", "Key", "ColorT", "ColorB", "Predicate"})
    {
        char* value = nullptr;
        if (node->GetAttrText(attr, &value) == 0 && value)
        {
            text += std::string(" ") + attr + "=" + value;
        }
    }
    // Children are walked with GetChildFirst and GetNext. Each child is released only after its
    // successor has been fetched, so the walk never reads from a node it has already given up.
    Tz::IBNode* child = nullptr;
    node->GetChildFirst(&child);
    if (child)
    {
        text += "[";
        while (child)
        {
            text += Dump(child) + ";";
            Tz::IBNode* next = nullptr;
            child->GetNext(&next);
            child->Release();
            child = next;
        }
        text += "]";
    }
    return text;
}

// The viewer's element, and what it stores of the colour schemes.
class CDoc : public CViewerDoc
{
public:
    using CViewerDoc::CViewerDoc;

    // The stored "Colors" elements (normally one) as text.
    std::string Colors() const
    {
        // Each element named "Colors" under the viewer element becomes one line ending in "\n". An
        // element without any gives the empty string, and the tests count the '\n' characters to
        // check that a save left exactly one.
        std::string text;
        Tz::IBNode* colors = nullptr;
        Viewer()->GetChildFirst("Colors", &colors);
        while (colors)
        {
            text += Dump(colors) + "\n";
            Tz::IBNode* next = nullptr;
            // The named GetNext moves on to the next "Colors" sibling, so a second, stale element
            // written by hand is listed too and cannot hide behind the first.
            colors->GetNext("Colors", &next);
            colors->Release();
            colors = next;
        }
        return text;
    }
};

// Closes a dialog and frees it the way its owning viewer would.
using tDialog = std::unique_ptr<CColorsDlg>;

// The default key "proc-stream" is the stream key the tests look for in stored Map elements. A
// dialog is made with no parent, as a top-level window.
tDialog Make_Dialog(Tz::IBNode* node, const char* key = "proc-stream")
{
    return std::make_unique<CColorsDlg>(node, key, nullptr, Qt::Window);
}

// Colours as stored: 0xAABBGGRR.
uint32_t Pack(const QColor& color)
{
    // Packs red into the low byte, then green, blue and alpha. Opaque red QColor(255,0,0) becomes
    // 0xFF0000FF, and the stored -6579216, read as 0xFF9B9BF0, unpacks to rgb(240,155,155).
    return static_cast<uint32_t>(color.red()) | static_cast<uint32_t>(color.green()) << 8 |
           static_cast<uint32_t>(color.blue()) << 16 | static_cast<uint32_t>(color.alpha()) << 24;
}

uint32_t Text_Color(const QBrush* brush)
{
    // A null brush reads as 0, the same as a transparent black colour. The bTextNull flag in
    // sLookup is what tells the two cases apart.
    return brush ? Pack(brush->color()) : 0u;
}

// The full colour of a background brush: the gradient's middle line.
uint32_t Back_Color(const QBrush* brush)
{
    // Returns 0 for a missing brush, a brush with no gradient, or a gradient with no stops.
    // Otherwise it returns the first stop, which the template test shows is the opaque one.
    if (!brush || !brush->gradient() || brush->gradient()->stops().isEmpty())
    {
        return 0u;
    }
    return Pack(brush->gradient()->stops().front().second);
}

struct sLookup
{
    // iResult starts at -1 so that a result Get_Color never wrote shows up as a failure. The two
    // null flags start true, matching brushes that were never set.
    int      iResult = -1;
    uint32_t dwText = 0;
    uint32_t dwBack = 0;
    bool     bTextNull = true;
    bool     bBackNull = true;
};

// Fills a trace from the test record, asks the dialog for its colours and flattens the two brushes
// into numbers and null flags. This lets a whole expected answer be compared as one sLookup.
sLookup Lookup(CColorsDlg& dialog, const sTestRecord& record)
{
    // Fill writes into buffer, and buffer is declared before the trace so it lives until Get_Color
    // has run.
    std::string buffer;
    const Tz::stTrace trace = record.Fill(buffer);
    // Both brushes start null, so a lookup that leaves them alone is reported as bTextNull and
    // bBackNull.
    QBrush* text = nullptr;
    QBrush* back = nullptr;
    sLookup result;
    result.iResult = dialog.Get_Color(&trace, &text, &back);
    result.dwText = Text_Color(text);
    result.dwBack = Back_Color(back);
    result.bTextNull = text == nullptr;
    result.bBackNull = back == nullptr;
    return result;
}

// The scheme names in the dialog's order, as a viewer's scheme box lists them. Select takes this
// list along with a position, so the position can be resolved by name after the stored list has
// changed.
QStringList Names(const CColorsDlg& dialog)
{
    QStringList names;
    for (int i = 0; i < dialog.Get_Count(); ++i)
    {
        names << dialog.Get_Text(i);
    }
    return names;
}

// ---------------------------------------------------------------------------------------------------------------
// Store and lookup

TEST(SorlenColors, TemplateDefaultColoursEveryLevel)
{
    // A default CDoc carries the template with the schemes "Default" and "Errors".
    CDoc doc;
    ASSERT_NE(nullptr, doc.Viewer());
    tDialog dialog = Make_Dialog(doc.Viewer());
    ASSERT_EQ(2, dialog->Get_Count());
    EXPECT_EQ("Default", dialog->Get_Text(0));
    EXPECT_EQ("Errors", dialog->Get_Text(1));
    // A position past the end gives "?" rather than failing.
    EXPECT_EQ("?", dialog->Get_Text(2));
    EXPECT_EQ(6, dialog->Get_Compiled_Count());    // an unmapped stream is coloured by the first scheme

    // One case per level from 0 to 5. The stored signed background, cast to unsigned, is the
    // packed form: -986896 is 0xFFF0F0F0, a light grey.
    const struct
    {
        uint32_t level;
        int32_t  colorB;
    } cases[] = {{0, -986896}, {1, -3149617}, {2, -995376}, {3, -6579216}, {4, -12105729}, {5, -16777028}};
    for (const auto& c : cases)
    {
        const sLookup got = Lookup(*dialog, sTestRecord().Level(c.level));
        EXPECT_EQ(1, got.iResult) << c.level;
        EXPECT_EQ(0xFF000000u, got.dwText) << c.level;
        EXPECT_EQ(static_cast<uint32_t>(c.colorB), got.dwBack) << c.level;
    }
    // WARNING: black on rgb(240, 155, 155), fading to half opacity at the cell's edges.
    std::string buffer;
    // Level 3 is the WARNING row, whose background is the rgb(240, 155, 155) decoded above.
    const Tz::stTrace warning = sTestRecord().Level(3).Fill(buffer);
    QBrush* text = nullptr;
    QBrush* back = nullptr;
    ASSERT_EQ(1, dialog->Get_Color(&warning, &text, &back));
    EXPECT_EQ(QColor(0, 0, 0, 255), text->color());
    ASSERT_NE(nullptr, back->gradient());
    const QGradientStops stops = back->gradient()->stops();
    ASSERT_EQ(2, stops.size());
    // The opaque colour sits at stop 0 and the same colour at alpha 127 at stop 1.
    EXPECT_EQ(QColor(240, 155, 155, 255), stops[0].second);
    EXPECT_EQ(QColor(240, 155, 155, 127), stops[1].second);
    // Reflect spread in object bounding mode repeats the fade mirrored across each cell, so the
    // centre is full colour and both edges are half transparent.
    EXPECT_EQ(QGradient::ReflectSpread, back->gradient()->spread());
    EXPECT_EQ(QGradient::ObjectBoundingMode, back->gradient()->coordinateMode());
}

// Builds one stored Item element with colours as signed decimal. The predicate is escaped for an
// XML attribute, so $Text$ << "disk" is written as $Text$ &lt;&lt; &quot;disk&quot;.
std::string Item(int32_t colorT, int32_t colorB, const char* predicate)
{
    std::string escaped;
    for (const char* p = predicate; *p; ++p)
    {
        // Only the quote, '<' and '&' are replaced. Every other byte, '>' included, is copied as
        // it is, since it may stand inside a quoted attribute.
        escaped += *p == '"' ? std::string("&quot;")
                   : *p == '<' ? std::string("&lt;")
                   : *p == '&' ? std::string("&amp;")
                               : std::string(1, *p);
    }
    return "<Item ColorT=\"" + std::to_string(colorT) + "\" ColorB=\"" + std::to_string(colorB) + "\" Predicate=\"" +
           escaped + "\"/>";
}

// Each case is one scheme's rules in order, plus a record and the expected lookup. Together they
// pin which rule supplies the text colour and which supplies the background when several rules
// match.
TEST(SorlenColors, LookupPrecedence)
{
    // Colours: red text 0xFF0000FF, green 0xFF00FF00, blue back 0xFFFF0000, grey back 0xFF808080.
    const int32_t red = static_cast<int32_t>(0xFF0000FFu);
    const int32_t green = static_cast<int32_t>(0xFF00FF00u);
    const int32_t blue = static_cast<int32_t>(0xFFFF0000u);
    const int32_t grey = static_cast<int32_t>(0xFF808080u);
    const std::string backA = Item(0, blue, "$Level$ = \"ERROR\"");
    const std::string bothB = Item(red, grey, "$Text$ << \"disk\"");
    const std::string textA = Item(red, 0, "$Level$ = \"ERROR\"");
    const std::string backB = Item(0, grey, "$Text$ << \"disk\"");
    const std::string bothC = Item(green, blue, "$Level$ >= \"DEBUG\"");
    const std::string textC = Item(green, 0, "$Level$ >= \"DEBUG\"");
    // Level 4 with the text "disk full" meets the ERROR rules, the "disk" rules and the ">= DEBUG"
    // rules. The INFO record at level 2 and the level 0 record are each met only by the rules
    // their cases expect.
    const sTestRecord error = sTestRecord().Level(4).Text("disk full");
    const sTestRecord info = sTestRecord().Level(2).Text("started");
    const sTestRecord trace = sTestRecord().Level(0).Text("tick");

    const std::vector<std::pair<std::string, std::pair<sTestRecord, sLookup>>> cases = {
        // A background-only match, then B giving both: both from B.
        {backA + bothB, {error, {1, 0xFF0000FFu, 0xFF808080u, false, false}}},
        // A text only, then B background only: text from A, background from B.
        {textA + backB, {error, {1, 0xFF0000FFu, 0xFF808080u, false, false}}},
        // Only a text-only rule matches: no background, the table keeps its own.
        {textA + backB, {sTestRecord().Level(4).Text("ok"), {1, 0xFF0000FFu, 0, false, true}}},
        // Two backgrounds before the text is known: the later one wins.
        {backA + backB + textC, {error, {1, 0xFF00FF00u, 0xFF808080u, false, false}}},
        // The first rule that gives both colours decides; later ones are not looked at.
        {bothC + bothB, {error, {1, 0xFF00FF00u, 0xFFFF0000u, false, false}}},
        // Nothing matches.
        {backA + bothB + bothC, {trace, {0, 0, 0, true, true}}},
        {textA, {info, {0, 0, 0, true, true}}},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // A single scheme with no Map is used for any stream, as the first scheme is for an
        // unmapped key.
        CDoc doc("<Colors><Scheme Name=\"S\">" + cases[i].first + "</Scheme></Colors>");
        tDialog dialog = Make_Dialog(doc.Viewer());
        ASSERT_EQ(1, dialog->Get_Count()) << i;
        const sLookup got = Lookup(*dialog, cases[i].second.first);
        const sLookup& want = cases[i].second.second;
        EXPECT_EQ(want.iResult, got.iResult) << "case " << i;
        EXPECT_EQ(want.dwText, got.dwText) << "case " << i;
        EXPECT_EQ(want.dwBack, got.dwBack) << "case " << i;
        EXPECT_EQ(want.bTextNull, got.bTextNull) << "case " << i;
        EXPECT_EQ(want.bBackNull, got.bBackNull) << "case " << i;
    }
}

TEST(SorlenColors, NoSchemeLeavesOutputsAlone)
{
    // An element with no Colors child gives a dialog with no schemes at all.
    CDoc doc("<Other/>");
    tDialog dialog = Make_Dialog(doc.Viewer());
    EXPECT_EQ(0, dialog->Get_Count());
    std::string buffer;
    const Tz::stTrace record = sTestRecord().Fill(buffer);
    // Both outputs point at a sentinel. After the call they must still point at it, which shows
    // Get_Color wrote nothing when it had no scheme.
    QBrush sentinel;
    QBrush* text = &sentinel;
    QBrush* back = &sentinel;
    EXPECT_EQ(0, dialog->Get_Color(&record, &text, &back));
    EXPECT_EQ(&sentinel, text);
    EXPECT_EQ(&sentinel, back);
    // Select fails with no schemes, and the empty Colors() confirms that no element was created.
    EXPECT_EQ(0, dialog->Select(0, QStringList() << "x"));
    EXPECT_EQ("", doc.Colors());
}

TEST(SorlenColors, LoadDerivesKindAndReadsColours)
{
    // The kind is derived from which colours are non-zero. Stored 4278190080 and -16777216 read
    // alike, both as 0xFF000000, so an unsigned decimal loads the same as the signed form.
    const struct
    {
        const char* attrs;
        uint32_t    colorT;
        uint32_t    colorB;
        uint32_t    kind;
    } cases[] = {
        {"ColorT=\"-16777216\" ColorB=\"0\"", 0xFF000000u, 0, CColorsDlg::eKindText},
        {"ColorT=\"0\" ColorB=\"-16777216\"", 0, 0xFF000000u, CColorsDlg::eKindBack},
        {"ColorT=\"4278190080\" ColorB=\"-6579216\"", 0xFF000000u, 0xFF9B9BF0u, CColorsDlg::eKindBoth},
        // Both 0 would be invisible text: opaque black instead.
        {"ColorT=\"0\" ColorB=\"0\"", 0xFF000000u, 0, CColorsDlg::eKindText},
        // Absent colours read as 1.
        {"ColorB=\"0\"", 1, 0, CColorsDlg::eKindText},
        {"ColorT=\"0\"", 0, 1, CColorsDlg::eKindBack},
        {"", 1, 1, CColorsDlg::eKindBoth},
    };
    for (const auto& c : cases)
    {
        // The predicate is stored with &quot; entities. The check at the end expects it back with
        // plain quotes.
        CDoc doc(std::string("<Colors><Scheme Name=\"S\"><Item ") + c.attrs +
                 " Predicate=\"$Level$ = &quot;INFO&quot;\"/></Scheme></Colors>");
        tDialog dialog = Make_Dialog(doc.Viewer());
        // Get_Schemes exposes the loaded data directly: names, keys, items, colours, kind and
        // predicate text.
        ASSERT_EQ(1u, dialog->Get_Schemes().size()) << c.attrs;
        const auto& items = dialog->Get_Schemes()[0]->cItems;
        ASSERT_EQ(1u, items.size()) << c.attrs;
        EXPECT_EQ(c.colorT, items[0]->dwColorT) << c.attrs;
        EXPECT_EQ(c.colorB, items[0]->dwColorB) << c.attrs;
        EXPECT_EQ(c.kind, items[0]->dwKind) << c.attrs;
        // The XML entities of the attribute must come back decoded.
        EXPECT_EQ("$Level$ = \"INFO\"", items[0]->sPredicate) << c.attrs;
    }
}

TEST(SorlenColors, StrayElementsAreSkipped)
{
    // Unknown elements are mixed in at scheme and item level: Junk, Note, Comment and Extra. So
    // are a lower-case "scheme" and an upper-case "MAP". The expectations show that those two are
    // still read as a scheme and a key, so element names are matched without regard to case.
    CDoc doc("<Colors>"
             "<Junk Name=\"not a scheme\"/>"
             "<Scheme Name=\"A\"><Note Key=\"nope\"/><Map Key=\"p-s\"/>" +
             Item(-16777216, -986896, "$Level$ = \"INFO\"") + "<Comment Predicate=\"bad (\"/>" +
             Item(-16777216, 0, "$Level$ = \"ERROR\"") + "<MAP Key=\"late-key\"/></Scheme>"
             "<Extra/>"
             "<scheme Name=\"B\">" + Item(0, -986896, "$Level$ = \"DEBUG\"") + "</scheme>"
             "</Colors>");
    // The key "P-S" meets the stored "p-s" only if keys are compared without regard to case.
    tDialog dialog = Make_Dialog(doc.Viewer(), "P-S");
    const auto& schemes = dialog->Get_Schemes();
    ASSERT_EQ(2u, schemes.size());
    EXPECT_EQ("A", schemes[0]->sName);
    EXPECT_EQ("B", schemes[1]->sName);
    // Keys are kept in document order. "late-key" comes after the items and is still collected.
    EXPECT_EQ((std::vector<std::string>{"p-s", "late-key"}), schemes[0]->cKeys);
    EXPECT_EQ(2u, schemes[0]->cItems.size());
    EXPECT_EQ(1u, schemes[1]->cItems.size());
    // The stray elements break nothing: the mapped scheme (case-insensitive key) compiles and colours.
    EXPECT_EQ(0u, dialog->Get_Current_Index());
    // Two compiled rules, the two Items of scheme A. The Comment carrying a broken predicate was
    // never taken as a rule.
    EXPECT_EQ(2, dialog->Get_Compiled_Count());
    EXPECT_EQ(0xFF000000u, Lookup(*dialog, sTestRecord().Level(4)).dwText);
}

TEST(SorlenColors, SaveRoundTrip)
{
    // In storage, the Map of "Second" follows its Item and a Tail element follows Colors. The save
    // below must put Maps first and leave Tail outside the Colors dump.
    CDoc doc("<Colors><Scheme Name=\"Default\"><Map Key=\"other-1\"/>" +
             Item(-16777216, -6579216, "$Level$ = \"WARNING\"") + "</Scheme><Scheme Name=\"Second\">" +
             Item(static_cast<int32_t>(0xFF0000FFu), 0, "$Text$ << \"a&b\"") + "<Map Key=\"proc-stream\"/>" +
             "</Scheme></Colors><Tail/>");
    // The stored Map puts proc-stream on "Second", at index 1, before any choice is made.
    tDialog dialog = Make_Dialog(doc.Viewer());
    EXPECT_EQ(1u, dialog->Get_Current_Index());
    // Choosing "Default" moves proc-stream into it, next to the other stream's key, and saves. The
    // unsigned 0xFF0000FF comes back as -16776961, and "a&b" is written out and read back intact.
    ASSERT_EQ(1, dialog->Select(0, Names(*dialog)));
    // Maps before Items, colours as signed decimal, the key moved to the chosen scheme.
    EXPECT_EQ("Colors[Scheme Name=Default[Map Key=other-1;Map Key=proc-stream;"
              "Item ColorT=-16777216 ColorB=-6579216 Predicate=$Level$ = \"WARNING\";];"
              "Scheme Name=Second[Item ColorT=-16776961 ColorB=0 Predicate=$Text$ << \"a&b\";];]\n",
              doc.Colors());
    EXPECT_EQ(0u, dialog->Get_Current_Index());

    // What was saved loads back as it was.
    tDialog again = Make_Dialog(doc.Viewer());
    // A fresh dialog on the saved element must rebuild the same names, keys and items, field by
    // field.
    ASSERT_EQ(2u, again->Get_Schemes().size());
    for (size_t s = 0; s < 2; ++s)
    {
        const auto& a = *dialog->Get_Schemes()[s];
        const auto& b = *again->Get_Schemes()[s];
        EXPECT_EQ(a.sName, b.sName);
        EXPECT_EQ(a.cKeys, b.cKeys);
        ASSERT_EQ(a.cItems.size(), b.cItems.size());
        for (size_t i = 0; i < a.cItems.size(); ++i)
        {
            EXPECT_EQ(a.cItems[i]->dwColorT, b.cItems[i]->dwColorT);
            EXPECT_EQ(a.cItems[i]->dwColorB, b.cItems[i]->dwColorB);
            EXPECT_EQ(a.cItems[i]->dwKind, b.cItems[i]->dwKind);
            EXPECT_EQ(a.cItems[i]->sPredicate, b.cItems[i]->sPredicate);
        }
    }
}

TEST(SorlenColors, TimeRulesCountFromTheStreamStart)
{
    // The zone is forced to UTC so that the date text in the predicate converts to a fixed tick
    // count. The previous TZ value, or its absence, is put back at the end.
    const char* zone = getenv("TZ");
    const std::string saved = zone ? zone : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    // The predicate's moment lies one second after the start computed below.
    CDoc doc("<Colors><Scheme Name=\"S\">" + Item(-16777216, -986896, "$Time$ >= \"30.08.2011 16:08:01\"") +
             "</Scheme></Colors>");
    tDialog dialog = Make_Dialog(doc.Viewer());
    // Seconds since 1970 times 10000000 gives 100-nanosecond ticks, and TICKS_1601_TO_1970 moves
    // them onto the 1601 origin used by trace times.
    const uint64_t start = 1314720480ull * 10000000ull + Tz::TICKS_1601_TO_1970;    // 30.08.2011 16:08:00
    // A record time of 10000000 ticks is one second from the stream start, exactly the rule's
    // moment, so ">=" holds once the offset is set. 9999999 ticks is one tick short.
    const sTestRecord late = sTestRecord().Time(10000000);
    // Before Set_Time_Offset, record times count from zero, far before the rule's moment, so
    // nothing matches.
    EXPECT_EQ(0, Lookup(*dialog, late).iResult);
    dialog->Set_Time_Offset(start);    // the rules in force follow
    EXPECT_EQ(1, Lookup(*dialog, late).iResult);
    EXPECT_EQ(0, Lookup(*dialog, sTestRecord().Time(9999999)).iResult);
    ASSERT_EQ(1, dialog->Select(0, Names(*dialog)));    // and so do rules compiled later
    EXPECT_EQ(1, Lookup(*dialog, late).iResult);
    // The TZ value captured at the start decides whether it is restored or removed.
    if (zone)
    {
        setenv("TZ", saved.c_str(), 1);
    }
    else
    {
        unsetenv("TZ");
    }
    tzset();
}

TEST(SorlenColors, NoChoiceWhileTheWindowIsOpen)
{
    // The template's "Default" has six compiled rules, and "Errors" has three.
    CDoc doc;
    tDialog dialog = Make_Dialog(doc.Viewer());
    const QStringList shown = Names(*dialog);
    dialog->Show();
    // While the editing window is shown, Select refuses: the compiled rules stay at 6 and no Map
    // is written.
    EXPECT_EQ(0, dialog->Select(1, shown));
    EXPECT_EQ(6, dialog->Get_Compiled_Count());
    EXPECT_EQ(std::string::npos, doc.Colors().find("Map"));
    dialog->close();
    // Once the window is closed, the same choice goes through and compiles the three rules of
    // "Errors".
    EXPECT_EQ(1, dialog->Select(1, shown));
    EXPECT_EQ(3, dialog->Get_Compiled_Count());
}

TEST(SorlenColors, SaveLeavesOneColorsElement)
{
    // A hand-edited element with a second, stale "Colors": the next load must read what was saved.
    CDoc doc("<Colors><Scheme Name=\"A\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") +
             "</Scheme></Colors><Other/><Colors><Scheme Name=\"Stale\"/></Colors>");
    // Only the first Colors element is loaded. The stale second one, "Stale", never appears among
    // the names.
    tDialog dialog = Make_Dialog(doc.Viewer());
    ASSERT_EQ((QStringList{"A"}), Names(*dialog));
    // The save must leave exactly one Colors element, and the Dump of it must hold the newly added
    // Map.
    ASSERT_EQ(1, dialog->Select(0, Names(*dialog)));
    EXPECT_EQ("Colors[Scheme Name=A[Map Key=proc-stream;Item ColorT=-16777216 ColorB=-986896 Predicate=$Level$ = "
              "\"INFO\";];]\n",
              doc.Colors());
    tDialog again = Make_Dialog(doc.Viewer());
    EXPECT_EQ((QStringList{"A"}), Names(*again));
    // Walks the viewer's direct children by name. "Other;Colors;" shows that both old Colors
    // elements are gone and the saved one now comes after Other.
    std::string children;
    Tz::IBNode* child = nullptr;
    doc.Viewer()->GetChildFirst(&child);
    while (child)
    {
        children += Name(child) + ";";
        Tz::IBNode* next = nullptr;
        child->GetNext(&next);
        child->Release();
        child = next;
    }
    EXPECT_EQ("Other;Colors;", children);
}

// ---------------------------------------------------------------------------------------------------------------
// A save that cannot be completed

// Wraps an element (and every element reached through it) and refuses the n-th append counted over all of them.
class CRefusingNode final : public Tz::IBNode
{
public:
    // Takes over one reference to inner, released when this wrapper's own count reaches zero.
    // Every wrapper made from it shares the same append counter and the same refusal number.
    CRefusingNode(Tz::IBNode* inner, std::shared_ptr<int> appends, int refuse)
        : m_pInner(inner), m_pAppends(std::move(appends)), m_iRefuse(refuse)
    {
    }

    int32_t GetName(char** out) override { return m_pInner->GetName(out); }
    int32_t SetName(const char* name) override { return m_pInner->SetName(name); }
    int32_t Copy(IBNode* source) override { return m_pInner->Copy(source); }
    int32_t GetAttr(unsigned int index, const char*& name) override { return m_pInner->GetAttr(index, name); }
    int32_t DelAttr(const char* name) override { return m_pInner->DelAttr(name); }
    int32_t GetAttrInt32(const char* name, int* value) override { return m_pInner->GetAttrInt32(name, value); }
    int32_t GetAttrText(const char* name, char** value) override { return m_pInner->GetAttrText(name, value); }
    int32_t SetAttrInt32(const char* name, int value) override { return m_pInner->SetAttrInt32(name, value); }
    int32_t SetAttrText(const char* name, const char* value) override
    {
        return m_pInner->SetAttrText(name, value);
    }
    // Every node handed out through GetNext or GetChildFirst is wrapped as well. This way an
    // append made under a child or a sibling is counted, and can be refused, just like one made on
    // the root.
    int32_t GetNext(IBNode** out) override { return Wrap(m_pInner->GetNext(out), out); }
    int32_t GetNext(const char* name, IBNode** out) override { return Wrap(m_pInner->GetNext(name, out), out); }
    int32_t GetChildFirst(IBNode** out) override { return Wrap(m_pInner->GetChildFirst(out), out); }
    int32_t GetChildFirst(const char* name, IBNode** out) override
    {
        return Wrap(m_pInner->GetChildFirst(name, out), out);
    }
    // The shared counter is raised before the call. With refuse 3, the first two appends anywhere
    // in the tree succeed and the third fails.
    int32_t AddChildEmpty(const char* name, IBNode** out) override
    {
        if (++*m_pAppends == m_iRefuse)
        {
            if (out)
            {
                *out = nullptr;
            }
            // A refused append gives a non-zero result and a null node, and it never reaches the
            // inner element.
            return 4;
        }
        return Wrap(m_pInner->AddChildEmpty(name, out), out);
    }
    // Children come out of this wrapper already wrapped, so the inner node is taken out of the
    // wrapper before deletion is passed on.
    int32_t DelChild(IBNode* child) override
    {
        return m_pInner->DelChild(child ? static_cast<CRefusingNode*>(child)->m_pInner : nullptr);
    }
    int32_t Del() override { return m_pInner->Del(); }
    // The count is the wrapper's own. Add_Ref and Release are not forwarded, and the inner element
    // is released once, when the wrapper goes away.
    int32_t Add_Ref() override { return ++m_iRefs; }
    int32_t Release() override
    {
        const int32_t left = --m_iRefs;
        if (left == 0)
        {
            m_pInner->Release();
            delete this;
        }
        return left;
    }

private:
    // Replaces a non-null returned node with a wrapper that owns it. The result code is passed
    // back unchanged.
    int32_t Wrap(int32_t result, IBNode** out)
    {
        if (out && *out)
        {
            *out = new CRefusingNode(*out, m_pAppends, m_iRefuse);
        }
        return result;
    }

    Tz::IBNode*          m_pInner;
    std::shared_ptr<int> m_pAppends;
    int                  m_iRefuse;
    // Starts at 1, the reference held by whoever created the wrapper or received it from Wrap.
    std::atomic<int32_t> m_iRefs{1};
};

TEST(SorlenColors, FailedAppendKeepsTheOldColors)
{
    // Two schemes, one key for another stream and three items. Together with our own key, a full
    // save makes the eight appends counted in the comment below.
    const std::string stored = "<Colors><Scheme Name=\"Default\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") +
                               Item(-16777216, -3149617, "$Level$ = \"DEBUG\"") +
                               "</Scheme><Scheme Name=\"Errors\"><Map Key=\"a-b\"/>" +
                               Item(-16777216, -12105729, "$Level$ = \"ERROR\"") + "</Scheme></Colors>";
    // A full save appends Colors, 2 Schemes, 1 Map (the other stream's) + 1 Map (ours) and 3 Items: 8 elements.
    for (int refuse = 1; refuse <= 9; ++refuse)
    {
        CDoc doc(stored);
        const std::string before = doc.Colors();
        // The wrapper will release the viewer element when it dies, so an extra reference is taken
        // first, leaving the CDoc's own reference intact.
        doc.Viewer()->Add_Ref();
        // A fresh counter for each refusal number, so that every run counts its appends from zero.
        auto appends = std::make_shared<int>(0);
        auto* wrapped = new CRefusingNode(doc.Viewer(), appends, refuse);
        tDialog dialog = Make_Dialog(wrapped, "proc-stream");
        // The test's own reference to the wrapper is given up as soon as the dialog has been made
        // with it.
        wrapped->Release();
        EXPECT_EQ(1, dialog->Select(0, Names(*dialog))) << refuse;    // the colours change in any case
        const std::string after = doc.Colors();
        if (refuse <= 8)
        {
            EXPECT_EQ(before, after) << "append " << refuse << " refused";
        }
        else
        {
            // With refuse 9 no append is ever refused. The save completes, holds our key and
            // leaves one Colors element.
            EXPECT_NE(before, after);
            EXPECT_NE(std::string::npos, after.find("Map Key=proc-stream")) << after;
            EXPECT_EQ(1, std::count(after.begin(), after.end(), '\n')) << after;
        }
        // The dialog, and whatever it holds of the wrapped element, goes before the doc of this
        // iteration.
        dialog.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Several viewers on one element

TEST(SorlenColors, TwoViewersKeepBothMappings)
{
    // Two dialogs on one element, each with its own stream key, as two viewers would have.
    CDoc doc;
    tDialog first = Make_Dialog(doc.Viewer(), "app-one");
    tDialog second = Make_Dialog(doc.Viewer(), "app-two");
    const QStringList shown = Names(*first);
    // The first maps app-one to "Errors", and the second maps app-two to "Default". Each save must
    // keep the other's key.
    ASSERT_EQ(1, first->Select(1, shown));
    ASSERT_EQ(1, second->Select(0, shown));
    // Reading back with "APP-ONE" finds "Errors", so a stored key meets a differently cased
    // lookup.
    tDialog fresh = Make_Dialog(doc.Viewer(), "APP-ONE");
    EXPECT_EQ(1u, fresh->Get_Current_Index());
    tDialog freshTwo = Make_Dialog(doc.Viewer(), "app-two");
    EXPECT_EQ(0u, freshTwo->Get_Current_Index());
    // Choosing again moves the key: it stands in one scheme only.
    ASSERT_EQ(1, first->Select(0, shown));
    const std::string colors = doc.Colors();
    // The first and last positions being equal means app-one is stored once. It sits before
    // "Errors", which is inside "Default".
    EXPECT_EQ(colors.find("Map Key=app-one"), colors.rfind("Map Key=app-one"));
    EXPECT_LT(colors.find("Map Key=app-one"), colors.find("Scheme Name=Errors"));
}

TEST(SorlenColors, SelectFollowsTheStoredNames)
{
    CDoc doc;
    tDialog viewer = Make_Dialog(doc.Viewer(), "app-one");
    const QStringList shown = Names(*viewer);    // "Default", "Errors", as the viewer's box lists them

    // Another viewer reorders the stored list: position 0 of the box still means "Default".
    {
        // A second window on the same element, for another stream, edits and saves while the first
        // dialog keeps its old list of names.
        tDialog other = Make_Dialog(doc.Viewer(), "app-two");
        other->Show();
        auto* box = other->findChild<QComboBox*>("m_pDdl_Scheme");
        box->setCurrentIndex(0);
        // Position 0 in that window is "Default". Deleting it and pressing Ok leaves "Errors" as
        // the only stored scheme.
        other->findChild<QPushButton*>("m_pBtn_Scheme_Del")->click();    // drops "Default"
        other->findChild<QPushButton*>("m_pBtn_Ok")->click();
        ASSERT_FALSE(other->isVisible());
    }
    // Position 0 of the old list means "Default", which no longer exists. Select fails and stores
    // nothing for app-one.
    EXPECT_EQ(0, viewer->Select(0, shown));    // "Default" no longer exists: nothing stored
    EXPECT_EQ(std::string::npos, doc.Colors().find("app-one"));
    // Position 1 means "Errors", now stored first. It is resolved by name, and app-two's key,
    // saved with the other window's Ok, survives.
    EXPECT_EQ(1, viewer->Select(1, shown));    // "Errors" is now at position 0, found by its name
    EXPECT_NE(std::string::npos, doc.Colors().find("Map Key=app-one"));
    EXPECT_NE(std::string::npos, doc.Colors().find("Map Key=app-two"));
    // The three rules of "Errors" are in force.
    EXPECT_EQ(3, viewer->Get_Compiled_Count());
}

TEST(SorlenColors, FailedSelectKeepsColoursAndStore)
{
    // "Bad" has a predicate that does not compile, and "Empty" has no rules, so each fails the
    // choice in its own way.
    CDoc doc("<Colors><Scheme Name=\"Good\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") +
             "</Scheme><Scheme Name=\"Bad\">" + Item(-16777216, -986896, "$Level$ = ") +
             "</Scheme><Scheme Name=\"Empty\"/></Colors>");
    tDialog dialog = Make_Dialog(doc.Viewer());
    const std::string before = doc.Colors();
    // Indexes 1 and 2 are the bad schemes, 3 is past the end and -1 is negative. Each one must
    // fail without storing anything or changing the colours in force.
    for (int index : {1, 2, 3, -1})
    {
        EXPECT_EQ(0, dialog->Select(index, Names(*dialog))) << index;
        EXPECT_EQ(before, doc.Colors()) << index;
        // Level 2 keeps the light grey 0xFFF0F0F0 from the INFO rule of "Good", the scheme loaded
        // first.
        EXPECT_EQ(0xFFF0F0F0u, Lookup(*dialog, sTestRecord().Level(2)).dwBack) << index;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The editing window

class SorlenColorsDialog : public testing::Test
{
protected:
    // Builds the element from the given Colors text, then makes and shows the dialog.
    void Open(const std::string& colors)
    {
        m_pDoc = std::make_unique<CDoc>(colors);
        Make();
    }

    void Open_Template()
    {
        m_pDoc = std::make_unique<CDoc>();
        Make();
    }

    // Every OnClose result is recorded in order. The tests expect 0 for Cancel or Escape and 1 for
    // an Ok that saved.
    void Make()
    {
        m_pDialog = Make_Dialog(m_pDoc->Viewer());
        QObject::connect(m_pDialog.get(), &CColorsDlg::OnClose, [this](int result) { m_cClosed.push_back(result); });
        m_pDialog->Show();
    }

    // Finds a named child widget of the dialog and reports a missing one as a failure naming it.
    template <typename T> T* Child(const char* name) const
    {
        T* child = m_pDialog->findChild<T*>(name);
        EXPECT_NE(nullptr, child) << name;
        return child;
    }

    QPushButton*  Button(const char* name) const { return Child<QPushButton>(name); }
    QComboBox*    Box() const { return Child<QComboBox>("m_pDdl_Scheme"); }
    QTableWidget* Table() const { return Child<QTableWidget>("m_pTbl_Predicates"); }

    QStringList Box_Items() const
    {
        QStringList items;
        for (int i = 0; i < Box()->count(); ++i)
        {
            items << Box()->itemText(i);
        }
        return items;
    }

    // Column 0 holds each rule's predicate text, and it is read from every row.
    QStringList Rows() const
    {
        QStringList rows;
        for (int r = 0; r < Table()->rowCount(); ++r)
        {
            rows << Table()->item(r, 0)->text();
        }
        return rows;
    }

    std::unique_ptr<CDoc> m_pDoc;
    tDialog               m_pDialog;
    // The OnClose results, in the order the dialog sent them.
    std::vector<int>      m_cClosed;
};

// Answers every input dialog with the next text of a list (an empty optional entry cancels it).
CModalAnswerer::tDialogHandler Input_Answers(std::shared_ptr<std::vector<QString>> answers)
{
    // The handler holds the list by a shared pointer. A test can therefore refill it with assign
    // between clicks, and every copy of the handler sees the new answers.
    return [answers](QDialog* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        if (!input)
        {
            dialog->reject();
            return;
        }
        // A "<cancel>" entry is used up and cancels that question. An empty list cancels every
        // question that follows.
        if (answers->empty() || answers->front() == QStringLiteral("<cancel>"))
        {
            if (!answers->empty())
            {
                answers->erase(answers->begin());
            }
            input->reject();
            return;
        }
        // The answer is typed into the field and accepted, then removed, so that the next question
        // takes the next entry.
        input->setTextValue(answers->front());
        answers->erase(answers->begin());
        input->accept();
    };
}

TEST_F(SorlenColorsDialog, OpensOnTheMappedScheme)
{
    // Scheme B carries the key as "Proc-Stream", so the dialog's "proc-stream" opens on B only if
    // the match ignores case.
    Open("<Colors><Scheme Name=\"A\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") +
         "</Scheme><Scheme Name=\"B\"><Map Key=\"Proc-Stream\"/>" + Item(0, -986896, "$Level$ = \"DEBUG\"") +
         Item(static_cast<int32_t>(0xFF0000FFu), 0, "$Level$ = \"ERROR\"") + "</Scheme></Colors>");
    EXPECT_TRUE(m_pDialog->isVisible());
    EXPECT_EQ((QStringList{"A", "B"}), Box_Items());
    // The box starts on the mapped scheme, and the table shows B's two rules.
    EXPECT_EQ(1, Box()->currentIndex());
    EXPECT_EQ((QStringList{"$Level$ = \"DEBUG\"", "$Level$ = \"ERROR\""}), Rows());
    // A "Back" rule draws black text on its background, a "Text" rule its colour on light grey.
    EXPECT_EQ(QColor(0, 0, 0), Table()->item(0, 0)->foreground().color());
    EXPECT_EQ(QColor(255, 0, 0), Table()->item(1, 0)->foreground().color());
    const QBrush grey = Table()->item(1, 0)->background();
    EXPECT_EQ(0xFFF0F0F0u, Back_Color(&grey));
    // With no row current, the colour-kind box shows nothing and Delete is off.
    EXPECT_EQ(-1, Child<QComboBox>("m_pCbx_Colors")->currentIndex());
    EXPECT_FALSE(Button("m_pBtn_Predicate_Del")->isEnabled());

    // Selecting the background rule sets the kind box to 1. Its text colour button is off and its
    // background colour button on. Up is off on the first row.
    Table()->setCurrentCell(0, 0);
    EXPECT_EQ(1, Child<QComboBox>("m_pCbx_Colors")->currentIndex());
    EXPECT_FALSE(Button("m_pBtn_Predicate_TColor")->isEnabled());
    EXPECT_TRUE(Button("m_pBtn_Predicate_BColor")->isEnabled());
    EXPECT_FALSE(Button("m_pBtn_Predicate_Up")->isEnabled());
    EXPECT_TRUE(Button("m_pBtn_Predicate_Down")->isEnabled());

    // Moving the "Back" rule down keeps it black on its background.
    Button("m_pBtn_Predicate_Down")->click();
    // The moved rule goes with the selection to row 1 and keeps black text on its own -986896
    // background.
    EXPECT_EQ(1, Table()->currentRow());
    EXPECT_EQ((QStringList{"$Level$ = \"ERROR\"", "$Level$ = \"DEBUG\""}), Rows());
    EXPECT_EQ(QColor(0, 0, 0), Table()->item(1, 0)->foreground().color());
    const QBrush moved = Table()->item(1, 0)->background();
    EXPECT_EQ(static_cast<uint32_t>(-986896), Back_Color(&moved));

    // Cancel closes the window and reports 0.
    Button("m_pBtn_Cancel")->click();
    EXPECT_FALSE(m_pDialog->isVisible());
    EXPECT_EQ((std::vector<int>{0}), m_cClosed);
}

TEST_F(SorlenColorsDialog, OkWithABadRuleInAnotherScheme)
{
    // "Errors" in the template has three rules, with row 2 the last.
    Open_Template();
    const std::string before = m_pDoc->Colors();
    // Rows are edited in the table, and switching the box keeps that edit in the edited list.
    Box()->setCurrentIndex(1);    // "Errors": its third rule loses its expression
    Table()->item(2, 0)->setText(QString());
    Box()->setCurrentIndex(0);
    {
        // The one message box is answered with Ok, and its text is recorded.
        CModalAnswerer answerer({QMessageBox::Ok});
        Button("m_pBtn_Ok")->click();
        ASSERT_EQ(1, answerer.Texts().size()) << answerer.Texts().join("|").toStdString();
        // The rule in table row 2 of "Errors" is reported as predicate #2, so the message counts
        // rules from zero. The wrong scheme is named even though another one is shown.
        EXPECT_TRUE(answerer.Texts()[0].startsWith("Predicate #2 inside scheme \"Errors\" is wrong\n"))
            << answerer.Texts()[0].toStdString();
    }
    EXPECT_TRUE(m_pDialog->isVisible());
    EXPECT_TRUE(m_cClosed.empty());
    // A refused Ok keeps the window open, sends no close and leaves the store untouched.
    EXPECT_EQ(before, m_pDoc->Colors());

    // Mended, Ok saves the edited list and puts the current scheme in force for the stream.
    Box()->setCurrentIndex(1);
    Table()->item(2, 0)->setText("$Level$ = \"CRITICAL\"");
    // Add appends a fourth rule to "Errors". Ok then saves and compiles all four, because "Errors"
    // is the scheme in the box.
    Button("m_pBtn_Predicate_Add")->click();
    Button("m_pBtn_Ok")->click();
    EXPECT_FALSE(m_pDialog->isVisible());
    EXPECT_EQ((std::vector<int>{1}), m_cClosed);
    EXPECT_EQ(1u, m_pDialog->Get_Current_Index());
    EXPECT_EQ(4, m_pDialog->Get_Compiled_Count());
    const std::string after = m_pDoc->Colors();
    // The proc-stream Map is written before the first item of "Errors".
    EXPECT_NE(std::string::npos, after.find("Map Key=proc-stream;Item ColorT=-16777216 ColorB=-986896")) << after;
    // The rule added last is written last inside "Errors", ending with its default "$Level$ =
    // \"DEBUG\"" text.
    EXPECT_NE(std::string::npos, after.find("Predicate=$Level$ = \"DEBUG\";]")) << after;
}

TEST_F(SorlenColorsDialog, OkWithoutRulesCannotCompile)
{
    // With no schemes, only Add is on: there is nothing to save and nothing to delete.
    Open("<Other/>");
    EXPECT_FALSE(Button("m_pBtn_Ok")->isEnabled());
    EXPECT_FALSE(Button("m_pBtn_Scheme_Del")->isEnabled());
    EXPECT_TRUE(Button("m_pBtn_Scheme_Add")->isEnabled());
    // The empty name is refused with a message and the question is asked again. "First" is then
    // accepted, which is why two input dialogs appear.
    auto answers = std::make_shared<std::vector<QString>>(std::vector<QString>{"", "First"});
    {
        CModalAnswerer answerer({QMessageBox::Ok}, Input_Answers(answers));
        Button("m_pBtn_Scheme_Add")->click();
        EXPECT_EQ((QStringList{"Empty name is not allowed"}), answerer.Texts());
        EXPECT_EQ((QStringList{"Create new color scheme", "Create new color scheme"}), answerer.Dialogs());
    }
    EXPECT_EQ((QStringList{"First"}), Box_Items());
    EXPECT_TRUE(Button("m_pBtn_Ok")->isEnabled());
    {
        // A scheme without rules cannot be compiled. Ok shows the message, stays open and writes
        // no Colors element.
        CModalAnswerer answerer({QMessageBox::Ok});
        Button("m_pBtn_Ok")->click();
        EXPECT_EQ((QStringList{"Not possible to create predicates"}), answerer.Texts());
    }
    EXPECT_TRUE(m_pDialog->isVisible());
    EXPECT_EQ("", m_pDoc->Colors());
}

TEST_F(SorlenColorsDialog, NamesMustBeUnique)
{
    // Index 1 is "Errors".
    Open_Template();
    Box()->setCurrentIndex(1);
    // A rename that changes only letter case is refused; the question comes back with the text last entered.
    auto answers = std::make_shared<std::vector<QString>>(std::vector<QString>{"errors", "<cancel>"});
    QStringList seen;
    // One handler, sharing the answers list, serves all three questions below.
    auto handler = Input_Answers(answers);
    {
        // Records what each input dialog shows before it is answered, to check how the field is
        // prefilled.
        CModalAnswerer answerer({QMessageBox::Ok}, [&](QDialog* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog))
            {
                seen << input->textValue();
            }
            handler(dialog);
        });
        Button("m_pBtn_Scheme_Edit")->click();
        EXPECT_EQ((QStringList{"This name is not unique !"}), answerer.Texts());
    }
    // The rename opened on the current name and came back holding the refused text.
    EXPECT_EQ((QStringList{"Errors", "errors"}), seen);
    EXPECT_EQ((QStringList{"Default", "Errors"}), Box_Items());

    // A new scheme: a taken name is refused and asked again with an empty field.
    answers->assign({"DEFAULT", "Fresh"});
    // For a new scheme, "DEFAULT" meets "Default" without regard to case and is refused. The field
    // comes back empty, and "Fresh" is accepted.
    seen.clear();
    {
        CModalAnswerer answerer({QMessageBox::Ok}, [&](QDialog* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog))
            {
                seen << input->textValue();
            }
            handler(dialog);
        });
        Button("m_pBtn_Scheme_Add")->click();
        EXPECT_EQ((QStringList{"This name is not unique !"}), answerer.Texts());
    }
    EXPECT_EQ((QStringList{"", ""}), seen);
    EXPECT_EQ((QStringList{"Default", "Errors", "Fresh"}), Box_Items());
    EXPECT_EQ(2, Box()->currentIndex());
    // The new scheme is selected and has no rules.
    EXPECT_EQ(0, Table()->rowCount());

    // A good rename changes the box's text.
    Box()->setCurrentIndex(1);
    answers->assign({"Faults"});
    {
        // No message boxes are expected, so none are answered. The rename "Faults" goes straight
        // through.
        CModalAnswerer answerer({}, handler);
        Button("m_pBtn_Scheme_Edit")->click();
    }
    EXPECT_EQ((QStringList{"Default", "Faults", "Fresh"}), Box_Items());
}

TEST_F(SorlenColorsDialog, CopyAppendsStars)
{
    // "default*" already takes the first starred name, with the case ignored.
    Open("<Colors><Scheme Name=\"Default\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") +
         "<Map Key=\"proc-stream\"/></Scheme><Scheme Name=\"default*\"/></Colors>");
    ASSERT_EQ(0, Box()->currentIndex());
    // The edit is not saved yet, but it is already in the original scheme's edited rules, as the
    // last check shows.
    Table()->item(0, 0)->setText("$Level$ = \"ERROR\"");    // pending: stays with the original
    Button("m_pBtn_Scheme_Copy")->click();
    // Stars are added until the name is free: "Default*" meets "default*", so the copy becomes
    // "Default**".
    EXPECT_EQ((QStringList{"Default", "default*", "Default**"}), Box_Items());
    EXPECT_EQ(2, Box()->currentIndex());
    EXPECT_EQ((QStringList{"$Level$ = \"INFO\""}), Rows());
    const auto& schemes = m_pDialog->Get_Schemes();
    ASSERT_EQ(3u, schemes.size());
    // The copy takes the rules but none of the original's stream keys.
    EXPECT_TRUE(schemes[2]->cKeys.empty());
    EXPECT_EQ("$Level$ = \"ERROR\"", schemes[0]->cItems[0]->sPredicate);
}

TEST_F(SorlenColorsDialog, TheLastSchemeStays)
{
    // "Only" is the single scheme, so deleting it must be refused.
    Open("<Colors><Scheme Name=\"Only\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") + "</Scheme></Colors>");
    {
        CModalAnswerer answerer({QMessageBox::Ok});
        Button("m_pBtn_Scheme_Del")->click();
        EXPECT_EQ((QStringList{"At least one scheme should be in the list !"}), answerer.Texts());
    }
    EXPECT_EQ((QStringList{"Only"}), Box_Items());
    EXPECT_EQ(1, m_pDialog->Get_Count());
}

TEST_F(SorlenColorsDialog, DeleteThenSwitchDropsTheRows)
{
    // Three schemes, each with rules named after it, so the rows show which scheme the table
    // holds.
    Open("<Colors><Scheme Name=\"A\">" + Item(-16777216, -986896, "$Text$ << \"a\"") + "</Scheme><Scheme Name=\"B\">" +
         Item(-16777216, -986896, "$Text$ << \"b1\"") + Item(-16777216, -986896, "$Text$ << \"b2\"") +
         "</Scheme><Scheme Name=\"C\">" + Item(-16777216, -986896, "$Text$ << \"c\"") + "</Scheme></Colors>");
    Box()->setCurrentIndex(1);
    Table()->item(0, 0)->setText("$Text$ << \"edited\"");
    // Deleting B, along with its pending edit, shows the first remaining scheme A.
    Button("m_pBtn_Scheme_Del")->click();
    EXPECT_EQ((QStringList{"A", "C"}), Box_Items());
    EXPECT_EQ(0, Box()->currentIndex());
    EXPECT_EQ((QStringList{"$Text$ << \"a\""}), Rows());
    Box()->setCurrentIndex(1);
    // C keeps its own rule through the delete and the switching.
    EXPECT_EQ((QStringList{"$Text$ << \"c\""}), Rows());
    Box()->setCurrentIndex(0);
    // Ok stores A with our key, and C. Nothing of B or its edit is left.
    Button("m_pBtn_Ok")->click();
    EXPECT_EQ("Colors[Scheme Name=A[Map Key=proc-stream;Item ColorT=-16777216 ColorB=-986896 Predicate=$Text$ << "
              "\"a\";];Scheme Name=C[Item ColorT=-16777216 ColorB=-986896 Predicate=$Text$ << \"c\";];]\n",
              m_pDoc->Colors());
}

TEST_F(SorlenColorsDialog, CancelThenAChoiceInTheBox)
{
    // The template is loaded, and the names shown before any edit are kept.
    Open_Template();
    const QStringList shown = Names(*m_pDialog);
    const std::string before = m_pDoc->Colors();
    // The delete and the edit that follows apply only to the edited list, and Cancel drops them.
    Button("m_pBtn_Scheme_Del")->click();    // drops "Default" from the edited list
    Table()->item(0, 0)->setText("$Level$ = \"TRACE\"");
    Button("m_pBtn_Cancel")->click();
    EXPECT_EQ((std::vector<int>{0}), m_cClosed);
    // The stored list is back at once: the box's position 1 is still "Errors", and nothing cancelled is saved.
    EXPECT_EQ(shown, Names(*m_pDialog));
    // Position 1 still means "Errors" in the stored list restored at Cancel, so the choice
    // compiles its three rules.
    ASSERT_EQ(1, m_pDialog->Select(1, shown));
    EXPECT_EQ(3, m_pDialog->Get_Compiled_Count());
    const std::string after = m_pDoc->Colors();
    EXPECT_NE(before, after);
    EXPECT_NE(std::string::npos, after.find("Scheme Name=Default")) << after;
    EXPECT_NE(std::string::npos, after.find("Scheme Name=Errors[Map Key=proc-stream;")) << after;
    // Our key lands on "Errors", whose first rule is still the stored "<= WARNING". The "TRACE"
    // text typed before Cancel is gone.
    EXPECT_NE(std::string::npos, after.find("Scheme Name=Errors[Map Key=proc-stream;Item ColorT=-16777216 "
                                            "ColorB=-986896 Predicate=$Level$ <= \"WARNING\"")) << after;

    // Escape closes without storing as well.
    m_pDialog->Show();
    // Releasing Escape closes the window as Cancel does and reports a second 0.
    QTest::keyRelease(m_pDialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(m_pDialog->isVisible());
    EXPECT_EQ((std::vector<int>{0, 0}), m_cClosed);
}

TEST_F(SorlenColorsDialog, RulesAndColours)
{
    // One scheme with one INFO rule, ready to be extended.
    Open("<Colors><Scheme Name=\"S\">" + Item(-16777216, -986896, "$Level$ = \"INFO\"") + "</Scheme></Colors>");
    // A new rule takes the text "$Level$ = \"DEBUG\"", becomes the current row and is of kind 2,
    // with both colours.
    Button("m_pBtn_Predicate_Add")->click();
    EXPECT_EQ((QStringList{"$Level$ = \"INFO\"", "$Level$ = \"DEBUG\""}), Rows());
    EXPECT_EQ(1, Table()->currentRow());
    EXPECT_EQ(2, Child<QComboBox>("m_pCbx_Colors")->currentIndex());

    // The picker's fully transparent choice is made opaque.
    {
        CModalAnswerer answerer({}, [](QDialog* dialog) {
            auto* picker = qobject_cast<QColorDialog*>(dialog);
            ASSERT_NE(nullptr, picker);
            // Alpha 0 from the picker is stored as 255. Red 10, green 20 and blue 30 then pack to
            // 0xFF1E140A.
            picker->setCurrentColor(QColor(10, 20, 30, 0));
            picker->accept();
        });
        Button("m_pBtn_Predicate_TColor")->click();
        EXPECT_EQ(1, answerer.Dialogs().size());
    }
    {
        CModalAnswerer answerer({}, [](QDialog* dialog) {
            auto* picker = qobject_cast<QColorDialog*>(dialog);
            ASSERT_NE(nullptr, picker);
            // A background alpha of 128 is kept as it is: 200, 100 and 50 pack to 0x803264C8.
            picker->setCurrentColor(QColor(200, 100, 50, 128));
            picker->accept();
        });
        Button("m_pBtn_Predicate_BColor")->click();
    }
    const auto& item = *m_pDialog->Get_Schemes()[0]->cItems[1];
    EXPECT_EQ(0xFF1E140Au, item.dwColorT);
    EXPECT_EQ(0x803264C8u, item.dwColorB);
    EXPECT_EQ(QColor(10, 20, 30, 255), Table()->item(1, 0)->foreground().color());

    // "Text" only: the background colour is cleared when stored, so the kind survives a save.
    Child<QComboBox>("m_pCbx_Colors")->setCurrentIndex(0);
    // Kind 0 is text only, so only the text colour button stays on.
    EXPECT_TRUE(Button("m_pBtn_Predicate_TColor")->isEnabled());
    EXPECT_FALSE(Button("m_pBtn_Predicate_BColor")->isEnabled());
    // Up swaps the new rule above INFO and moves the selection with it.
    Button("m_pBtn_Predicate_Up")->click();
    EXPECT_EQ(0, Table()->currentRow());
    Button("m_pBtn_Ok")->click();
    // The text-only rule is stored with ColorB 0, so it loads back as eKindText. Its text
    // 0xFF1E140A is written as -14806006.
    EXPECT_EQ("Colors[Scheme Name=S[Map Key=proc-stream;Item ColorT=-14806006 ColorB=0 Predicate=$Level$ = "
              "\"DEBUG\";Item ColorT=-16777216 ColorB=-986896 Predicate=$Level$ = \"INFO\";];]\n",
              m_pDoc->Colors());
    // Level 1 meets the DEBUG rule and gets its text colour. The rule gives no background, so the
    // table keeps its own.
    EXPECT_EQ(0xFF1E140Au, Lookup(*m_pDialog, sTestRecord().Level(1)).dwText);
    EXPECT_TRUE(Lookup(*m_pDialog, sTestRecord().Level(1)).bBackNull);

    // Deleting the last rules leaves the rule controls off but Add on.
    m_pDialog->Show();
    // Row 0 is selected before each delete, since deleting can leave no row current.
    for (int i = 0; i < 2; ++i)
    {
        Table()->setCurrentCell(0, 0);
        Button("m_pBtn_Predicate_Del")->click();
    }
    EXPECT_EQ(0, Table()->rowCount());
    EXPECT_FALSE(Button("m_pBtn_Predicate_Del")->isEnabled());
    EXPECT_TRUE(Button("m_pBtn_Predicate_Add")->isEnabled());
    Button("m_pBtn_Cancel")->click();
}

TEST_F(SorlenColorsDialog, Screenshot)
{
    Open_Template();
    // Row 3 is made current so that the picture shows a selected rule and its colour controls.
    Table()->setCurrentCell(3, 0);
    // Pending events are processed so that the table is laid out and painted before the grab.
    QApplication::processEvents();
    // SORLEN_SCREENSHOTS is a macro naming the directory the picture is written to.
    EXPECT_TRUE(m_pDialog->grab().save(QStringLiteral(SORLEN_SCREENSHOTS "/SorlenColors.png")));
    // Help opens a text browser as a child of the dialog.
    Button("m_pBtn_Help")->click();
    auto* help = m_pDialog->findChild<QTextBrowser*>();
    ASSERT_NE(nullptr, help);
    EXPECT_TRUE(help->toPlainText().contains("Color schemes"));
    Button("m_pBtn_Cancel")->click();
    // Cancel also removes the help browser.
    EXPECT_EQ(nullptr, m_pDialog->findChild<QTextBrowser*>());
}

// ---------------------------------------------------------------------------------------------------------------
// The viewer's scheme box and its coloured table

class SorlenColoredViewer : public testing::Test
{
protected:
    // Each test gets new fakes, a property group and twelve records. The viewer and the element
    // come later, with Open.
    void SetUp() override
    {
        m_pTraces = new TraceFakes::CFakeTraceReader();
        m_pReader = new TraceFakes::CFakeStreamReader(m_pTraces);
        TraceFakes::Set_Info_Text(m_pReader->Info().pProcessName, sizeof(m_pReader->Info().pProcessName), "App");
        TraceFakes::Set_Info_Text(m_pReader->Info().pStreamName, sizeof(m_pReader->Info().pStreamName), "Main");
        // The viewer is given this property group when it is built in Open.
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
        // Level i % 6 gives every level from 0 to 5 twice, so rows r and r + 6 must have the same
        // colours.
        for (uint32_t i = 0; i < 12; ++i)
        {
            TraceFakes::sRecord record;
            record.sequence = i;
            // Process "App" and stream "Main" make up the stream key "App-Main" found in the
            // stored Maps.
            record.level = i % 6;
            record.text = "record " + std::to_string(i);
            m_pTraces->Add(record);
        }
    }

    // The viewer goes first, since it holds the reader, the property and the element. The doc that
    // owns the element goes last.
    void TearDown() override
    {
        if (m_pViewer)
        {
            m_pViewer->Release();
        }
        m_pReader->Release();
        m_pTraces->Release();
        m_pProp->Release();
        m_pDoc.reset();
    }

    void Open(std::unique_ptr<CDoc> doc)
    {
        m_pDoc = std::move(doc);
        // The viewer gets the element, the fake reader, the property group and the fake viewers
        // list.
        m_pViewer = new CSorlen(nullptr, m_pDoc->Viewer(), m_pReader, nullptr, m_pProp, &m_cViewers);
        // The fixed size keeps the screenshot below the same from run to run.
        m_pViewer->resize(986, 500);
        m_pViewer->Show();
        // Events are processed so that the table holds the records, coloured, before any check.
        QApplication::processEvents();
    }

    QComboBox* Box() const { return m_pViewer->findChild<QComboBox*>("m_pCbx_Colors_Schemes"); }
    QTableWidgetEx* Table() const { return m_pViewer->findChild<QTableWidgetEx*>("m_pTraces"); }

    QStringList Box_Items() const
    {
        QStringList items;
        for (int i = 0; i < Box()->count(); ++i)
        {
            items << Box()->itemText(i);
        }
        return items;
    }

    // The background of column 0 in the given row, reduced to its full colour.
    uint32_t Row_Back(int row) const
    {
        const QBrush brush = Table()->item(row, 0)->background();
        return Back_Color(&brush);
    }

    std::unique_ptr<CDoc>        m_pDoc;
    TraceFakes::CFakeTraceReader* m_pTraces = nullptr;
    TraceFakes::CFakeStreamReader* m_pReader = nullptr;
    CProperty*                    m_pProp = nullptr;
    TraceFakes::CFakeViewers      m_cViewers;
    CSorlen*                      m_pViewer = nullptr;
};

TEST_F(SorlenColoredViewer, RowsTakeTheSchemeColours)
{
    Open(std::make_unique<CDoc>());
    EXPECT_EQ((QStringList{"Default", "Errors", "<edit schemes>"}), Box_Items());
    EXPECT_EQ(0, Box()->currentIndex());
    // The template's background for each level from 0 to 5, matching the dialog test above. Column
    // 7 always has black text.
    const int32_t byLevel[] = {-986896, -3149617, -995376, -6579216, -12105729, -16777028};
    for (int row = 0; row < 12; ++row)
    {
        EXPECT_EQ(static_cast<uint32_t>(byLevel[row % 6]), Row_Back(row)) << row;
        EXPECT_EQ(QColor(0, 0, 0), Table()->item(row, 7)->foreground().color()) << row;
    }
    EXPECT_TRUE(m_pViewer->grab().save(QStringLiteral(SORLEN_SCREENSHOTS "/SorlenColored.png")));
    // Showing the viewer stores no Map. Only a choice in the box does that.
    EXPECT_EQ(std::string::npos, m_pDoc->Colors().find("App-Main"));    // nothing stored before a choice

    // A choice in the box recolours and is remembered for the stream.
    Box()->setCurrentIndex(1);
    // Under "Errors", the level 1 row turns light grey and the level 4 row keeps its colour. The
    // key is saved on "Errors".
    EXPECT_EQ(static_cast<uint32_t>(-986896), Row_Back(1));
    EXPECT_EQ(static_cast<uint32_t>(-12105729), Row_Back(4));
    EXPECT_NE(std::string::npos, m_pDoc->Colors().find("Scheme Name=Errors[Map Key=App-Main;"));

    // The next-scheme command wraps around to the first scheme and selects it.
    m_pViewer->SLT_SC_Next_Color_Scheme();
    // From the last scheme, the next-scheme command wraps round to position 0, recolours the level
    // 1 row and moves the key to "Default".
    EXPECT_EQ(0, Box()->currentIndex());
    EXPECT_EQ(static_cast<uint32_t>(-3149617), Row_Back(1));
    EXPECT_NE(std::string::npos, m_pDoc->Colors().find("Scheme Name=Default[Map Key=App-Main;"));
}

TEST_F(SorlenColoredViewer, EditEntryOpensTheWindowAndCancelRestoresTheBox)
{
    // The edit entry follows the two schemes in the box, at position 2.
    Open(std::make_unique<CDoc>());
    Box()->setCurrentIndex(1);
    // Choosing the edit entry opens the colours window instead of a scheme.
    Box()->setCurrentIndex(2);
    CColorsDlg* dialog = m_pViewer->Get_Colors();
    ASSERT_NE(nullptr, dialog);
    ASSERT_TRUE(dialog->isVisible());
    // A delete that Cancel must forget. After Cancel, the box still lists both schemes and returns
    // to "Errors", the choice before the edit entry.
    dialog->findChild<QPushButton*>("m_pBtn_Scheme_Del")->click();    // an edit that Cancel forgets
    dialog->findChild<QPushButton*>("m_pBtn_Cancel")->click();
    EXPECT_EQ((QStringList{"Default", "Errors", "<edit schemes>"}), Box_Items());
    // The box goes back to position 1, not 2, and the rows keep their colours from "Errors".
    EXPECT_EQ(1, Box()->currentIndex());
    EXPECT_EQ(static_cast<uint32_t>(-986896), Row_Back(1));

    // Ok on another scheme: the box follows the window's choice.
    Box()->setCurrentIndex(2);
    // Choosing "Default" in the window and pressing Ok moves the viewer's box, and its colours, to
    // "Default".
    dialog->findChild<QComboBox*>("m_pDdl_Scheme")->setCurrentIndex(0);
    dialog->findChild<QPushButton*>("m_pBtn_Ok")->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(0, Box()->currentIndex());
    EXPECT_EQ(static_cast<uint32_t>(-3149617), Row_Back(1));
}

TEST_F(SorlenColoredViewer, RefusedChoiceReturnsTheBoxToTheSchemeInForce)
{
    // "Good" matches every level from TRACE up. "Bad" fails to compile and "Empty" has no rules,
    // so both choices are refused.
    Open(std::make_unique<CDoc>("<Colors><Scheme Name=\"Good\">" + Item(-16777216, -986896, "$Level$ >= \"TRACE\"") +
                                "</Scheme><Scheme Name=\"Bad\">" + Item(-16777216, -3149617, "$Level$ = ") +
                                "</Scheme><Scheme Name=\"Empty\"/></Colors>"));
    const std::string before = m_pDoc->Colors();
    // Each refused choice sends the box back to "Good". Row 3 keeps its colour and nothing is
    // stored.
    for (int choice : {1, 2})
    {
        Box()->setCurrentIndex(choice);
        EXPECT_EQ(0, Box()->currentIndex()) << choice;
        EXPECT_EQ(static_cast<uint32_t>(-986896), Row_Back(3)) << choice;
        EXPECT_EQ(before, m_pDoc->Colors()) << choice;
    }
}

} // namespace

// The XML document layer: navigation and attribute results, removal safety, loading, encodings and saving.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Support/TempFolder.h"
#include "Engine/BNode.h"

namespace {

std::string Read_File(const std::string& path)
{
    // A missing or unreadable file yields an empty string, because the failed stream makes both
    // iterators equal at once.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write_File(const std::string& path, const std::string& bytes)
{
    // The file is truncated first, so an earlier, longer file leaves no trailing bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


IBDoc* Parse(const std::string& text)
{
    // Answers nullptr when the text does not parse; callers own the returned document and must
    // Release it.
    return IBDoc_Load_Buffer(text.data(), text.size());
}

std::string Name_Of(Tz::IBNode* node)
{
    char* name = nullptr;
    if (node == nullptr || node->GetName(&name) != 0 || name == nullptr) {
        return "<none>";
    }
    return name;
}

// Follows a path of child indexes from the document's first element.
Tz::IBNode* Walk(IBDoc* doc, const std::vector<int>& steps)
{
    // Each intermediate handle is released as soon as its successor is taken, so only the returned
    // handle is owned by the caller. For example, {1, 0, 0} on the removal test's document goes
    // Root, then its second child Gone, then Inner, then Deep.
    Tz::IBNode* node = nullptr;
    if (doc->GetChildFirst(&node) != 0) {
        return nullptr;
    }
    for (int step : steps) {
        Tz::IBNode* child = nullptr;
        // A failed lookup leaves child null here, which the null check below reports as nullptr.
        node->GetChildFirst(&child);
        node->Release();
        node = child;
        for (int i = 0; node != nullptr && i < step; ++i) {
            Tz::IBNode* next = nullptr;
            node->GetNext(&next);
            node->Release();
            node = next;
        }
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

// Mixes a comment, text, a processing instruction and CDATA among elements whose names differ only
// in case, so navigation must skip non-elements and match names without regard to case.
const char* const NAVIGATION_XML =
    "<Root><!-- note -->text<A n='1'><Leaf/></A>more<?pi x?><b/><![CDATA[c]]><B x='y'/><a/></Root>";

TEST(BNode, NavigationAnswersAsATable)
{
    IBDoc* doc = Parse(NAVIGATION_XML);
    ASSERT_NE(nullptr, doc);

    enum class Op { ChildFirst, ChildFirstNamed, Next, NextNamed };
    struct Case
    {
        const char* what;
        std::vector<int> start;  // child indexes below Root
        Op op;
        const char* name;
        // 0 is success and 4 is refusal. A missing named child answers 4, while a missing next
        // sibling answers 0 with a null handle.
        int32_t result;
        const char* found;       // nullptr: no handle
    };
    const Case cases[] = {
        {"first child skips comment and text", {}, Op::ChildFirst, nullptr, 0, "A"},
        {"named child ignores case", {}, Op::ChildFirstNamed, "B", 0, "b"},
        {"named child that does not exist", {}, Op::ChildFirstNamed, "zzz", 4, nullptr},
        {"no child element answers 4", {0, 0}, Op::ChildFirst, nullptr, 4, nullptr},
        {"next skips text, pi and cdata", {0}, Op::Next, nullptr, 0, "b"},
        {"next named ignores case", {0}, Op::NextNamed, "A", 0, "a"},
        {"next named that does not follow", {1}, Op::NextNamed, "Leaf", 0, nullptr},
        {"next after the last answers 0", {3}, Op::Next, nullptr, 0, nullptr},
        {"named child first needs a name", {}, Op::ChildFirstNamed, nullptr, 4, nullptr},
        {"named next needs a name", {0}, Op::NextNamed, nullptr, 4, nullptr},
    };
    for (const Case& c : cases) {
        Tz::IBNode* start = Walk(doc, c.start);
        ASSERT_NE(nullptr, start) << c.what;
        // The pointer holds its own address, a value no real handle or nullptr can have, so a call
        // that leaves the output alone can be told apart from one that writes nullptr.
        Tz::IBNode* out = reinterpret_cast<Tz::IBNode*>(&out);  // must be overwritten or left as it was
        Tz::IBNode* const sentinel = out;
        int32_t result = -1;
        switch (c.op) {
        case Op::ChildFirst: result = start->GetChildFirst(&out); break;
        case Op::ChildFirstNamed: result = start->GetChildFirst(c.name, &out); break;
        case Op::Next: result = start->GetNext(&out); break;
        case Op::NextNamed: result = start->GetNext(c.name, &out); break;
        }
        EXPECT_EQ(c.result, result) << c.what;
        // A null name must be refused before the output is written, so the sentinel has to
        // survive.
        if (c.name == nullptr && (c.op == Op::ChildFirstNamed || c.op == Op::NextNamed)) {
            EXPECT_EQ(sentinel, out) << c.what << ": output must stay untouched";
        } else if (c.found == nullptr) {
            EXPECT_EQ(nullptr, out) << c.what;
        } else {
            EXPECT_EQ(c.found, Name_Of(out)) << c.what;
        }
        // The sentinel is not a handle, and releasing it would act on a stack address.
        if (out != nullptr && out != sentinel) {
            EXPECT_EQ(0, out->Release());
        }
        start->Release();
    }
    // Null outputs are refused.
    Tz::IBNode* root = Walk(doc, {});
    EXPECT_EQ(4, root->GetChildFirst(nullptr));
    EXPECT_EQ(4, root->GetNext(nullptr));
    EXPECT_EQ(4, root->GetName(nullptr));
    EXPECT_EQ(4, doc->GetChildFirst(nullptr));
    root->Release();
    doc->Release();
}

TEST(BNode, AttributeIntegersReadAsTheTableSays)
{
    struct Case
    {
        const char* text;
        int value;
    };
    // Leading blanks and a plus sign are accepted, and digits are read up to the first other
    // character. Text without digits reads as 0. The out-of-range entries pin the exact values the
    // reader gives.
    const Case cases[] = {
        {"12abc", 12}, {"abc", 0}, {"-1", -1}, {"-5", -5}, {"4294967295", -1}, {"  +7", 7}, {"", 0},
        {"2147483648", INT32_MIN}, {"99999999999999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
    };
    IBDoc* doc = IBDoc_Create();
    Tz::IBNode* node = nullptr;
    ASSERT_EQ(0, doc->AddChildEmpty("Root", &node));
    for (const Case& c : cases) {
        ASSERT_EQ(0, node->SetAttrText("Value", c.text));
        // The value is preset, so a call that reports success without writing would show 12345.
        int value = 12345;
        // The attribute is set as "Value" and read as "value", so the lookup must ignore case.
        EXPECT_EQ(0, node->GetAttrInt32("value", &value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
    // A missing attribute answers 4 and must leave the output as it was.
    int untouched = 777;
    EXPECT_EQ(4, node->GetAttrInt32("Missing", &untouched));
    EXPECT_EQ(777, untouched);
    // Written as a subtraction because 2147483648 alone is not an int literal; the text form must
    // come back as the full minimum value.
    ASSERT_EQ(0, node->SetAttrInt32("Number", -2147483647 - 1));
    char* text = nullptr;
    ASSERT_EQ(0, node->GetAttrText("NUMBER", &text));
    EXPECT_STREQ("-2147483648", text);
    node->Release();
    doc->Release();
}

TEST(BNode, AttributeNamesIgnoreCaseExceptInDelAttr)
{
    IBDoc* doc = Parse("<Root Name='old' Flags='3'/>");
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst("ROOT", &root));

    // A setter replaces the value of a name that matches up to case and keeps the attribute's spelling.
    EXPECT_EQ(0, root->SetAttrText("NAME", "new"));
    EXPECT_EQ(0, root->SetAttrText("Extra", "x"));
    const char* names[] = {"Name", "Flags", "Extra"};
    // GetAttr walks attributes by index in insertion order. "Name" keeps its original spelling
    // after being replaced through "NAME", and "Extra" comes last.
    for (unsigned int i = 0; i < 3; ++i) {
        const char* name = "junk";
        EXPECT_EQ(0, root->GetAttr(i, name));
        EXPECT_STREQ(names[i], name);
    }
    const char* past = "junk";
    // Past the last index, the answer is 4 and the name output is reset to nullptr rather than
    // kept.
    EXPECT_EQ(4, root->GetAttr(3, past));
    EXPECT_EQ(nullptr, past);
    char* value = nullptr;
    EXPECT_EQ(0, root->GetAttrText("name", &value));
    EXPECT_STREQ("new", value);

    // Unlike the getters and setters, DelAttr needs the exact spelling, so "FLAGS" is refused and
    // "Flags" succeeds.
    EXPECT_EQ(4, root->DelAttr("FLAGS"));
    EXPECT_EQ(0, root->DelAttr("Flags"));
    EXPECT_EQ(4, root->GetAttrText("Flags", &value));
    EXPECT_EQ(4, root->SetAttrText(nullptr, "x"));
    EXPECT_EQ(4, root->SetAttrText("x", nullptr));
    root->Release();
    doc->Release();
}

TEST(BNode, HandlesOnRemovedElementsAnswerFourAndTouchNothing)
{
    IBDoc* doc = Parse("<Root><Keep/><Gone><Inner><Deep a='1'/></Inner></Gone><Other/></Root>");
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = Walk(doc, {});
    Tz::IBNode* gone = Walk(doc, {1});
    Tz::IBNode* deep = Walk(doc, {1, 0, 0});
    Tz::IBNode* keep = Walk(doc, {0});
    ASSERT_EQ("Deep", Name_Of(deep));

    // Removed through another handle: the element and every handle below it become unusable.
    EXPECT_EQ(0, root->DelChild(gone));
    struct Probe
    {
        const char* what;
        int32_t result;
    };
    char* text = nullptr;
    Tz::IBNode* out = nullptr;
    int value = 0;
    for (Tz::IBNode* dead : {gone, deep}) {
        // A braced initializer evaluates its elements in order, so every call runs on the dead
        // handle, in sequence, before any result is checked.
        const Probe probes[] = {
            {"GetName", dead->GetName(&text)},
            {"SetName", dead->SetName("x")},
            {"GetAttrInt32", dead->GetAttrInt32("a", &value)},
            {"SetAttrText", dead->SetAttrText("a", "2")},
            {"GetChildFirst", dead->GetChildFirst(&out)},
            {"GetNext", dead->GetNext(&out)},
            {"AddChildEmpty", dead->AddChildEmpty("x", &out)},
            {"Copy", dead->Copy(keep)},
            {"Del", dead->Del()},
        };
        for (const Probe& p : probes) {
            EXPECT_EQ(4, p.result) << p.what;
        }
        // A dead handle is refused as a copy source as well as a target, and it cannot be removed
        // a second time.
        EXPECT_EQ(4, keep->Copy(dead));
        EXPECT_EQ(4, root->DelChild(dead));
    }
    // Release still answers 0, so a dead handle's own storage is given back as usual.
    EXPECT_EQ(0, deep->Release());
    EXPECT_EQ(0, gone->Release());

    // A handle's own Del invalidates it as well; the sibling is untouched.
    Tz::IBNode* other = Walk(doc, {1});
    ASSERT_EQ("Other", Name_Of(other));
    EXPECT_EQ(0, other->Del());
    EXPECT_EQ(4, other->GetName(&text));
    EXPECT_EQ(0, other->Release());
    EXPECT_EQ("Keep", Name_Of(keep));

    // Removing a top-level element through the document invalidates its handles.
    EXPECT_EQ(0, doc->DelChild(root));
    EXPECT_EQ(4, keep->GetName(&text));
    EXPECT_EQ(4, root->Del());
    keep->Release();
    root->Release();
    EXPECT_EQ(4, doc->GetChildFirst(&out));
    doc->Release();
}

TEST(BNode, DelChildRefusesWhatIsNotAChild)
{
    IBDoc* doc = Parse("<Root><A><B/></A></Root>");
    IBDoc* other = Parse("<Root><A/></Root>");
    Tz::IBNode* root = Walk(doc, {});
    Tz::IBNode* grandchild = Walk(doc, {0, 0});
    Tz::IBNode* foreign = Walk(other, {0});
    // The grandchild is not a direct child, the foreign element belongs to another document, and
    // the document's DelChild takes only top-level elements; each is refused and left in place.
    EXPECT_EQ(4, root->DelChild(grandchild));
    EXPECT_EQ(4, root->DelChild(foreign));
    EXPECT_EQ(4, doc->DelChild(grandchild));
    EXPECT_EQ(4, root->DelChild(nullptr));
    EXPECT_EQ("B", Name_Of(grandchild));
    EXPECT_EQ("A", Name_Of(foreign));
    foreign->Release();
    grandchild->Release();
    root->Release();
    other->Release();
    doc->Release();
}

TEST(BNode, CopyAppendsADeepCopyEvenIntoItself)
{
    IBDoc* doc = Parse("<Root><A k='v'><!--c--><B>t</B></A></Root>");
    IBDoc* target = IBDoc_Create();
    Tz::IBNode* a = Walk(doc, {0});
    // Copying A into itself appends one copy as A's last child. The copy is taken from A as it
    // stood, so it holds the comment and B but not itself, and the copy does not recurse.
    EXPECT_EQ(0, a->Copy(a));
    Tz::IBNode* top = nullptr;
    ASSERT_EQ(0, target->AddChildEmpty("Top", &top));
    // The source document is released before saving, so the copy in the target must stand on its
    // own. Comments, text and attributes all carry over, and children are indented four spaces per
    // level.
    EXPECT_EQ(0, top->Copy(a));
    EXPECT_EQ(4, top->Copy(nullptr));
    a->Release();
    top->Release();
    doc->Release();

    CTempFolder folder;
    const std::string path = (folder / "copy.xml");
    ASSERT_EQ(0, target->Save_As(path.c_str()));
    target->Release();
    const std::string expected = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
                                 "<Top>\n"
                                 "    <A k=\"v\">\n"
                                 "        <!--c-->\n"
                                 "        <B>t</B>\n"
                                 "        <A k=\"v\">\n"
                                 "            <!--c-->\n"
                                 "            <B>t</B>\n"
                                 "        </A>\n"
                                 "    </A>\n"
                                 "</Top>\n";
    EXPECT_EQ(expected, Read_File(path));
}

TEST(BNode, TextIsTrimmedOfBlanksAndLineEndsButKeepsTabs)
{
    // Spaces, CR and LF are cut from both ends of the text, while tabs and inner blanks stay: "
    // \r\n\tx  y\t \r\n" saves as "\tx  y\t".
    IBDoc* doc = Parse("<a>  \r\n\tx  y\t \r\n</a>");
    ASSERT_NE(nullptr, doc);
    CTempFolder folder;
    const std::string path = (folder / "trim.xml");
    ASSERT_EQ(0, doc->Save_As(path.c_str()));
    doc->Release();
    EXPECT_EQ("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a>\tx  y\t</a>\n", Read_File(path));
}

// depth nested elements "a" with text at the bottom (as a damaged or hostile configuration file may hold).
std::string Nested(size_t depth)
{
    // Each level adds 7 characters, "<a>" and "</a>", and the extra 16 covers the " x " at the
    // bottom. For example, depth 2 gives "<a><a> x </a></a>".
    std::string text;
    text.reserve(depth * 7 + 16);
    for (size_t i = 0; i < depth; ++i) {
        text += "<a>";
    }
    text += " x ";
    for (size_t i = 0; i < depth; ++i) {
        text += "</a>";
    }
    return text;
}

// Follows first children down to the bottom; answers the number of levels seen.
size_t Levels(IBDoc* doc)
{
    // The document itself is level 0. A document with no element answers 0, since the first lookup
    // leaves node null.
    Tz::IBNode* node = nullptr;
    size_t levels = 0;
    doc->GetChildFirst(&node);
    while (node != nullptr) {
        ++levels;
        Tz::IBNode* child = nullptr;
        node->GetChildFirst(&child);
        node->Release();
        node = child;
    }
    return levels;
}

TEST(BNode, DocumentsDeeperThanTheBoundAreRefusedFromBufferAndFile)
{
    CTempFolder folder;
    struct Case {
        size_t depth;
        bool loads;
    };
    // The bound itself loads, and one level more is refused. 200000 checks a depth far beyond the
    // bound, refused from a buffer and from a file alike.
    const Case cases[] = {{1, true}, {BDOC_DEPTH_MAX, true}, {BDOC_DEPTH_MAX + 1, false}, {200000, false}};
    for (const Case& c : cases) {
        const std::string text = Nested(c.depth);
        const std::string path = folder / ("deep" + std::to_string(c.depth) + ".xml");
        Write_File(path, text);
        for (const bool fromFile : {false, true}) {
            IBDoc* doc = fromFile ? IBDoc_Load(path.c_str()) : Parse(text);
            // The error text is read right after the load, so it describes that load; it is empty
            // after a success and names the bound after a refusal.
            const std::string error = BNode::Last_Load_Error();
            SCOPED_TRACE(std::to_string(c.depth) + (fromFile ? " from a file" : " from a buffer"));
            if (!c.loads) {
                EXPECT_EQ(nullptr, doc);
                EXPECT_NE(std::string::npos, error.find("deeper than " + std::to_string(BDOC_DEPTH_MAX))) << error;
                continue;
            }
            ASSERT_NE(nullptr, doc);
            EXPECT_EQ("", error);
            EXPECT_EQ(c.depth, Levels(doc));
            doc->Release();
        }
        // A refused file is left as it was.
        EXPECT_EQ(text, Read_File(path));
    }
}

TEST(BNode, ADocumentAtTheBoundSavesReloadsAndIsRemovedWhole)
{
    CTempFolder folder;
    // A document exactly at the bound must survive a save and a reload with every level intact.
    IBDoc* doc = Parse(Nested(BDOC_DEPTH_MAX));
    ASSERT_NE(nullptr, doc);
    const std::string path = folder / "saved.xml";
    ASSERT_EQ(0, doc->Save_As(path.c_str()));
    IBDoc* again = IBDoc_Load(path.c_str());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(BDOC_DEPTH_MAX, Levels(again));
    again->Release();

    Tz::IBNode* top = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst(&top));
    // Del on the top element removes the whole chain below it, leaving no element.
    EXPECT_EQ(0, top->Del());
    top->Release();
    EXPECT_EQ(0u, Levels(doc));
    doc->Release();
}

TEST(BNode, AddingAndCopyingStopAtTheBound)
{
    // Top sits at level 1 and the nested a elements fill levels 2 through BDOC_DEPTH_MAX, so the
    // bottom a is exactly at the bound.
    IBDoc* doc = Parse("<top>" + Nested(BDOC_DEPTH_MAX - 1) + "</top><other><b/></other>");
    ASSERT_NE(nullptr, doc);
    // The bottom element, at the bound: nothing more goes under it.
    Tz::IBNode* bottom = nullptr;
    doc->GetChildFirst(&bottom);
    // The loop descends until GetChildFirst fails, which happens at the bottom a, whose only
    // content is text. child is reset on each pass so a failed lookup cannot leave a stale value.
    for (Tz::IBNode* child = nullptr; bottom->GetChildFirst(&child) == 0; child = nullptr) {
        bottom->Release();
        bottom = child;
    }
    // Preset to a non-null value to show that a refused add also clears the output to nullptr.
    Tz::IBNode* added = reinterpret_cast<Tz::IBNode*>(1);
    EXPECT_EQ(4, bottom->AddChildEmpty("c", &added));
    EXPECT_EQ(nullptr, added);

    // Copying a two-level element one level above the bottom would go one too deep; a leaf still fits.
    Tz::IBNode* above = nullptr;
    Tz::IBNode* top = nullptr;
    doc->GetChildFirst(&top);
    Tz::IBNode* other = nullptr;
    ASSERT_EQ(0, top->GetNext(&other));
    Tz::IBNode* leaf = nullptr;
    ASSERT_EQ(0, other->GetChildFirst(&leaf));
    // The leaf would land one level past the bound, so even a single element is refused at the
    // bottom.
    EXPECT_EQ(4, bottom->Copy(leaf));
    // The top handle moves into above, so it is released once, at the end.
    above = top;
    top = nullptr;
    // The loop takes BDOC_DEPTH_MAX - 2 steps from level 1. If the bound were 4, it would run for
    // levels 1 and 2 and stop at level 3, one above the bottom.
    for (size_t level = 1; level + 1 < BDOC_DEPTH_MAX; ++level) {
        Tz::IBNode* child = nullptr;
        ASSERT_EQ(0, above->GetChildFirst(&child));
        above->Release();
        above = child;
    }
    // other has a child, so its copy would reach bound + 1; the childless leaf lands exactly at
    // the bound and fits.
    EXPECT_EQ(4, above->Copy(other));
    EXPECT_EQ(0, above->Copy(leaf));
    // Copying a whole top-level tree into itself would exceed the bound too.
    Tz::IBNode* first = nullptr;
    doc->GetChildFirst(&first);
    EXPECT_EQ(4, first->Copy(first));

    for (Tz::IBNode* node : {bottom, above, other, leaf, first}) {
        node->Release();
    }
    doc->Release();
}

std::string Encode(const std::u32string& text, const char* encoding, bool bom)
{
    std::string out;
    // Writes the low bytes of one code unit; big-endian puts the most significant byte first. For
    // example, 0x20AC as UTF-16 gives 0x20 0xAC big-endian and 0xAC 0x20 little-endian.
    auto put = [&](uint32_t unit, int bytes, bool big) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = big ? (bytes - 1 - i) * 8 : i * 8;
            out.push_back(static_cast<char>((unit >> shift) & 0xFF));
        }
    };
    const std::string e = encoding;
    if (bom) {
        if (e == "utf8") {
            out += "\xEF\xBB\xBF";
        } else {
            // The byte-order mark is 0xFEFF in the chosen width and order. The width is taken from
            // "16" in the name, otherwise 4 bytes, and the order from "be".
            put(0xFEFF, e.find("16") != std::string::npos ? 2 : 4, e.find("be") != std::string::npos);
        }
    }
    for (char32_t c : text) {
        if (e == "utf8") {
            // Only sequences of up to three bytes are produced, so the text must stay below
            // 0x10000; the test text does.
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xE0 | (c >> 12)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        } else {
            put(c, e.find("16") != std::string::npos ? 2 : 4, e.find("be") != std::string::npos);
        }
    }
    return out;
}

TEST(BNode, BufferEncodingIsDetectedAndSavedAsUtf8WithBom)
{
    // CRLF line ends and two non-ASCII characters in the attribute show that the encoding is
    // detected with or without a byte-order mark.
    const std::u32string text = U"<?xml version=\"1.0\"?>\r\n<Root V=\"\u00E9\u20AC\">\r\n<Child/>\r\n</Root>\r\n";
    struct Case
    {
        const char* encoding;
        bool bom;
    };
    const Case cases[] = {{"utf8", false}, {"utf8", true},  {"utf16le", true}, {"utf16be", true},
                          {"utf16le", false}, {"utf32le", true}, {"utf32be", false}};
    CTempFolder folder;
    for (const Case& c : cases) {
        const std::string bytes = Encode(text, c.encoding, c.bom);
        IBDoc* doc = IBDoc_Load_Buffer(bytes.data(), bytes.size());
        ASSERT_NE(nullptr, doc) << c.encoding << c.bom;
        Tz::IBNode* root = nullptr;
        ASSERT_EQ(0, doc->GetChildFirst(&root)) << c.encoding;
        char* value = nullptr;
        // The value is always handed back as UTF-8, whatever the input encoding was.
        ASSERT_EQ(0, root->GetAttrText("v", &value));
        EXPECT_STREQ("\xC3\xA9\xE2\x82\xAC", value) << c.encoding << c.bom;
        root->Release();
        const std::string path = (folder / "enc.xml");
        ASSERT_EQ(0, doc->Save_As(path.c_str()));
        doc->Release();
        // Every input saves the same: UTF-8 with a BOM, LF line ends, four-space indent and
        // "<Child />" for an empty element.
        EXPECT_EQ("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<Root V=\"\xC3\xA9\xE2\x82\xAC\">\n    <Child />\n</Root>\n",
                  Read_File(path))
            << c.encoding << c.bom;
    }
}

TEST(BNode, PathsFollowCreateLoadAndSaveAs)
{
    CTempFolder folder;
    const std::string first = (folder / "first.xml");
    const std::string second = (folder / "second.xml");

    // A created document, and one loaded from a null or empty path, all start empty with no path.
    // Save answers 5 until Save_As sets a path, and from then on Save writes to it, even
    // recreating a file that was deleted.
    for (IBDoc* doc : {IBDoc_Create(), IBDoc_Load(nullptr), IBDoc_Load("")}) {
        ASSERT_NE(nullptr, doc);
        EXPECT_NE(0, doc->Get_Initialized());
        EXPECT_EQ(5, doc->Save());
        Tz::IBNode* node = nullptr;
        EXPECT_EQ(4, doc->GetChildFirst(&node));
        ASSERT_EQ(0, doc->AddChildEmpty("Root", &node));
        node->Release();
        EXPECT_EQ(4, doc->Save_As(nullptr));
        ASSERT_EQ(0, doc->Save_As(first.c_str()));
        ASSERT_EQ(0, unlink(first.c_str()));
        EXPECT_EQ(0, doc->Save());
        EXPECT_NE(std::string::npos, Read_File(first).find("<Root />"));
        doc->Release();
    }

    // A loaded document keeps its own path when saved elsewhere.
    IBDoc* doc = IBDoc_Load(first.c_str());
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst("root", &root));
    root->SetAttrText("Mark", "1");
    root->Release();
    // Save_As writes a copy but leaves the document bound to first, so the later Save changes
    // first while second keeps Mark="1".
    ASSERT_EQ(0, doc->Save_As(second.c_str()));
    const std::string before = Read_File(first);
    doc->GetChildFirst(&root);
    root->SetAttrText("Mark", "2");
    root->Release();
    ASSERT_EQ(0, doc->Save());
    doc->Release();
    EXPECT_NE(before, Read_File(first));
    EXPECT_NE(std::string::npos, Read_File(first).find("Mark=\"2\""));
    EXPECT_NE(std::string::npos, Read_File(second).find("Mark=\"1\""));
}

TEST(BNode, LoadingAcceptsEmptyAndRefusesWhatDoesNotParse)
{
    CTempFolder folder;
    struct Case
    {
        const char* what;
        const char* contents;  // nullptr: no file at all
        bool loads;
    };
    // An empty file, a file with only a comment and several top-level elements all load. Text that
    // fails to parse and a missing file give nullptr.
    const Case cases[] = {
        {"empty file", "", true},
        {"only a comment", "<!-- nothing -->", true},
        {"several top-level elements", "<Merge/><!--x--><Merge/>", true},
        {"malformed", "<Root><A></Root>", false},
        {"unterminated", "<Root", false},
        {"missing file", nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string path = (folder / "load.xml");
        unlink(path.c_str());
        if (c.contents != nullptr) {
            Write_File(path, c.contents);
        }
        IBDoc* doc = IBDoc_Load(path.c_str());
        EXPECT_EQ(c.loads, doc != nullptr) << c.what;
        if (doc != nullptr) {
            doc->Release();
        }
        if (c.contents != nullptr) {
            // Loading only reads; the file's bytes must be unchanged whether the load succeeds or
            // not.
            EXPECT_EQ(c.contents, Read_File(path)) << c.what << ": a file that was read must stay as it was";
        }
        IBDoc* fromBuffer = c.contents != nullptr ? IBDoc_Load_Buffer(c.contents, strlen(c.contents)) : nullptr;
        if (c.contents != nullptr) {
            EXPECT_EQ(c.loads, fromBuffer != nullptr) << c.what;
        }
        if (fromBuffer != nullptr) {
            fromBuffer->Release();
        }
    }
    // A directory path cannot be loaded as a document.
    EXPECT_EQ(nullptr, IBDoc_Load(folder.Path().c_str()));
}

// The write fails halfway: the file size limit is lowered below the document's size for the save.
TEST(BNode, FailingSaveAnswersFourAndLeavesTheOldFile)
{
    CTempFolder folder;
    const std::string path = (folder / "config.xml");
    const std::string old = "<Root Version=\"18\"/>";
    Write_File(path, old);

    IBDoc* doc = IBDoc_Load(path.c_str());
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst(&root));
    // 200 children, each with a long attribute, make the saved text larger than the 1024-byte
    // limit set below, so the write fails partway.
    for (int i = 0; i < 200; ++i) {
        Tz::IBNode* child = nullptr;
        ASSERT_EQ(0, root->AddChildEmpty("Element", &child));
        child->SetAttrText("Name", "a setting that makes the document larger than the limit");
        child->Release();
    }
    root->Release();

    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    // SIGXFSZ would otherwise end the process when the limit is crossed; with it ignored, the
    // write fails with an error the save can report.
    ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previous));
    struct rlimit saved = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const int32_t result = doc->Save();
    // The limit and the handler are restored before any check, so a failed assertion cannot leave
    // the process limited.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(4, result);
    EXPECT_EQ(old, Read_File(path));

    // Nothing is left behind, and the same save succeeds once the limit is gone.
    const std::string listing = folder.Path();
    int entries = 0;
    for (const char* name : {"config.xml"}) {
        struct stat info;
        entries += stat((folder / name).c_str(), &info) == 0 ? 1 : 0;
    }
    EXPECT_EQ(1, entries);
    // ls -A also counts hidden entries, so a leftover temporary file of any name would make the
    // count exceed 1.
    const std::string command = "test $(ls -A '" + listing + "' | wc -l) -eq 1";
    EXPECT_EQ(0, system(command.c_str()));
    EXPECT_EQ(0, doc->Save());
    EXPECT_NE(old, Read_File(path));
    doc->Release();

    // A folder that does not exist, or a folder in place of the file.
    IBDoc* other = Parse("<Root/>");
    // Both a missing parent folder and a directory in place of the file are refused with 4.
    EXPECT_EQ(4, other->Save_As((folder / "missing/config.xml").c_str()));
    EXPECT_EQ(4, other->Save_As(folder.Path().c_str()));
    other->Release();
}

TEST(BNode, SaveKeepsTheFileModeAndWritesThroughALink)
{
    CTempFolder folder;
    const std::string path = (folder / "real.xml");
    const std::string link = (folder / "link.xml");
    Write_File(path, "<Root/>");
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    IBDoc* doc = IBDoc_Load(link.c_str());
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = nullptr;
    doc->GetChildFirst(&root);
    root->SetAttrText("Saved", "yes");
    root->Release();
    // Saving through the link must update the target and keep the link. The target's 0640 mode
    // must also survive, rather than the save replacing the file with a new one at default
    // permissions.
    ASSERT_EQ(0, doc->Save());
    doc->Release();
    struct stat info;
    ASSERT_EQ(0, lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
    EXPECT_NE(std::string::npos, Read_File(path).find("Saved=\"yes\""));

    // A new file gets the mode any new file of the process gets.
    const mode_t mask = umask(027);
    IBDoc* fresh = Parse("<Root/>");
    const std::string created = folder / "new.xml";
    EXPECT_EQ(0, fresh->Save_As(created.c_str()));
    fresh->Release();
    umask(mask);
    ASSERT_EQ(0, stat(created.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
}

TEST(BNode, ReleasingADocumentWithHeldHandlesReportsTheLeak)
{
    IBDoc* doc = Parse("<Root><A/></Root>");
    Tz::IBNode* root = Walk(doc, {});
    Tz::IBNode* a = Walk(doc, {0});
    ASSERT_NE(nullptr, a);
    root->Release();
    testing::internal::CaptureStdout();
    // Releasing the document while a handle on A is still held prints one leak line.
    doc->Release();  // the handle on A goes with it and is not used again
    EXPECT_EQ("*** ERROR: 1 Nodes leaked\n", testing::internal::GetCapturedStdout());
}

TEST(BNode, HandlesComeBackFromThePoolMostRecentFirst)
{
    IBDoc* doc = Parse("<Root><A/><B/></Root>");
    std::vector<Tz::IBNode*> handles;
    // 40 handles, alternating between A and B, force the pool past its first chunk.
    for (int i = 0; i < 40; ++i) {  // more than one chunk
        handles.push_back(Walk(doc, {static_cast<int>(i % 2)}));
        ASSERT_NE(nullptr, handles.back());
    }
    Tz::IBNode* freed = handles[17];
    EXPECT_EQ(0, freed->Release());
    Tz::IBNode* again = Walk(doc, {});
    // The slot freed last is handed out first, so the next handle reuses handle 17's address.
    EXPECT_EQ(freed, again);
    EXPECT_EQ("Root", Name_Of(again));
    again->Release();
    for (size_t i = 0; i < handles.size(); ++i) {
        if (i != 17) {
            handles[i]->Release();
        }
    }
    testing::internal::CaptureStdout();
    doc->Release();
    // With every handle returned, releasing the document prints nothing.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(BNode, ThreadsShareOneDocumentUnderItsLock)
{
    IBDoc* doc = Parse("<Root/>");
    Tz::IBNode* root = Walk(doc, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([root, t] {
            const std::string name = "T" + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                Tz::IBNode* child = nullptr;
                // A failed add is skipped, which would lower the final count.
                if (root->AddChildEmpty(name.c_str(), &child) != 0) {
                    continue;
                }
                child->SetAttrInt32("I", i);
                Tz::IBNode* walk = nullptr;
                root->GetChildFirst(&walk);
                while (walk != nullptr) {
                    Tz::IBNode* next = nullptr;
                    walk->GetNext(&next);
                    walk->Release();
                    walk = next;
                }
                // Each thread deletes the children added on even passes, keeping 150 of its 300,
                // so four threads leave 600.
                if (i % 2 == 0) {
                    child->Del();
                }
                child->Release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int count = 0;
    Tz::IBNode* walk = nullptr;
    root->GetChildFirst(&walk);
    while (walk != nullptr) {
        ++count;
        Tz::IBNode* next = nullptr;
        walk->GetNext(&next);
        walk->Release();
        walk = next;
    }
    EXPECT_EQ(4 * 150, count);
    root->Release();
    doc->Release();
}

} // namespace

// The configuration template, the merge upgrade and the start-up preparation of the configuration file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Support/TempFolder.h"
#include "Engine/BNode.h"
#include "Engine/XmlMerge.h"
#include "Interfaces/TzGUID.h"

namespace {

// Reads the whole file as raw bytes. Binary mode keeps line ends as written, so byte comparisons
// see exactly what was saved. A file that cannot be opened leaves the stream failed, and the
// result is an empty string.
std::string Read_File(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes unchanged. No error is reported, so the tests
// find out what happened only by reading the file back later.
void Write_File(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the inode number, or 0 when stat fails. Comparing it before and after a call shows
// whether the path now names a different file, which the byte contents alone cannot show.
ino_t Inode(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}


// Lists the folder's entries one name per line, hidden ones included but not . and .. (ls -A). The
// tests use it to count what preparation left behind, for example the file plus its backup gives
// 2.
std::vector<std::string> List_Folder(const CTempFolder& folder)
{
    std::vector<std::string> names;
    const std::string command = "ls -A '" + folder.Path() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char line[512];
    // When popen fails, pipe is null, the loop never runs and the result is an empty list.
    while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
        // strcspn gives the length up to the newline, so each name is stored without its line end.
        names.emplace_back(line, strcspn(line, "\n"));
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return names;
}

// A version-17 file whose telemetry viewer still holds the shortcut the upgrade removes, with levels nested
// elements under that viewer's element, so that the whole document nests levels + 2 deep.
std::string Deep_Version_17(size_t levels)
{
    // The shortcut with ID 21 gives the upgrade's first step something to remove. The file can
    // then only fail because of its depth, not because that step has nothing to act on.
    std::string text = "<Root Version=\"17\"><Element Name=\"Viewer: K3 Telemetry\">"
                       "<ShortCuts><Action ID=\"21\"/></ShortCuts>";
    text.reserve(levels * 7 + 256);
    for (size_t i = 0; i < levels; ++i) {
        text += "<Element>";
    }
    for (size_t i = 0; i < levels; ++i) {
        text += "</Element>";
    }
    return text + "</Element></Root>";
}

// Parses the built-in template bytes; Config_Template reports their length through size. Each call
// yields a new document that the caller must release.
IBDoc* Template()
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    return IBDoc_Load_Buffer(data, size);
}

// Parses the built-in merge document in the same way as Template. The caller releases the result.
IBDoc* Merge_Document()
{
    size_t size = 0;
    const unsigned char* data = Config_Merge(size);
    return IBDoc_Load_Buffer(data, size);
}

// A null result means the text did not parse, which is why callers assert on it before use.
IBDoc* Parse(const std::string& text)
{
    return IBDoc_Load_Buffer(text.data(), text.size());
}

std::string Text_Of(Tz::IBNode* node, const char* attribute)
{
    char* value = nullptr;
    if (node == nullptr || node->GetAttrText(attribute, &value) != 0) {
        return "<none>";
    }
    return value;
}

std::string Name_Of(Tz::IBNode* node)
{
    char* name = nullptr;
    return node != nullptr && node->GetName(&name) == 0 ? name : "<none>";
}

// The first child whose Name attribute, or else whose element name, is the given text.
Tz::IBNode* Child(Tz::IBNode* parent, const std::string& name)
{
    // The Name attribute is tried first, then the element name. For example, Child(root, "Core")
    // matches the <Core> element because it has no Name attribute.
    Tz::IBNode* child = nullptr;
    if (parent == nullptr || parent->GetChildFirst(&child) != 0) {
        return nullptr;
    }
    // Each passed sibling is released before moving on. A matching child is returned still holding
    // its reference, and the parent is never released here.
    while (child != nullptr) {
        if (Text_Of(child, "Name") == name || Name_Of(child) == name) {
            return child;
        }
        Tz::IBNode* next = nullptr;
        // The return value of GetNext is ignored. At the last sibling next stays null, which ends
        // the loop.
        child->GetNext(&next);
        child->Release();
        child = next;
    }
    return nullptr;
}

// Follows names from Root: {"Core", "User Interface", "On top"}.
Tz::IBNode* Find(IBDoc* doc, const std::vector<std::string>& path)
{
    // The walk starts at the document's Root element. Each step releases the previous node, so at
    // most one reference is held at any time.
    Tz::IBNode* node = nullptr;
    if (doc->GetChildFirst("Root", &node) != 0) {
        return nullptr;
    }
    // An empty path returns Root itself. A step that matches nothing returns null with no
    // reference held.
    for (const std::string& step : path) {
        Tz::IBNode* child = Child(node, step);
        node->Release();
        node = child;
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

std::string Attribute(IBDoc* doc, const std::vector<std::string>& path, const char* attribute)
{
    Tz::IBNode* node = Find(doc, path);
    const std::string value = Text_Of(node, attribute);
    if (node != nullptr) {
        node->Release();
    }
    return value;
}

void Set_Attribute(IBDoc* doc, const std::vector<std::string>& path, const char* attribute, const char* value)
{
    Tz::IBNode* node = Find(doc, path);
    // An ASSERT in a void helper returns from the helper only, and the calling test keeps running.
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(0, node->SetAttrText(attribute, value));
    node->Release();
}

void Remove(IBDoc* doc, const std::vector<std::string>& path)
{
    Tz::IBNode* node = Find(doc, path);
    ASSERT_NE(nullptr, node);
    // Del takes the node out of the tree, but the handle still needs its own Release afterwards.
    ASSERT_EQ(0, node->Del());
    node->Release();
}

// Counts direct children matched by Name attribute or element name. A path that does not resolve
// gives 0.
int Count_Children(IBDoc* doc, const std::vector<std::string>& path, const std::string& name)
{
    Tz::IBNode* parent = Find(doc, path);
    int count = 0;
    Tz::IBNode* child = nullptr;
    if (parent != nullptr && parent->GetChildFirst(&child) == 0) {
        while (child != nullptr) {
            count += Text_Of(child, "Name") == name || Name_Of(child) == name ? 1 : 0;
            Tz::IBNode* next = nullptr;
            child->GetNext(&next);
            child->Release();
            child = next;
        }
    }
    if (parent != nullptr) {
        parent->Release();
    }
    return count;
}

std::string Save_To_Text(IBDoc* doc, const CTempFolder& folder)
{
    // Every save goes to the same saved.xml, so each call overwrites the previous save.
    const std::string path = (folder / "saved.xml");
    EXPECT_EQ(0, doc->Save_As(path.c_str()));
    return Read_File(path);
}

// Paths of the three "Convert stream time" properties that version 19 holds. Older_File removes
// them to imitate earlier files, and Expect_Version_19 checks that the upgrade puts each one back.
const std::vector<std::string> UI_CONVERT = {"Core", "User Interface", "Convert stream time"};
const std::vector<std::string> TRACE_CONVERT = {"Storage: K3 Trace", "Convert stream time"};
const std::vector<std::string> TELEMETRY_CONVERT = {"Storage: K3 Telemetry v2", "Convert stream time"};

// ---------------------------------------------------------------------------------------------------------------

TEST(ConfigTemplate, IsCarriedAsUtf16AndReadsAsVersion19)
{
    size_t size = 0;
    const unsigned char* data = Config_Template(size);
    ASSERT_GT(size, 4u);
    // FF FE is the UTF-16 little-endian byte order mark. It is followed by '<' with a zero high
    // byte, which is the little-endian form of that character.
    EXPECT_EQ(0xFF, data[0]);
    EXPECT_EQ(0xFE, data[1]);
    EXPECT_EQ('<', data[2]);
    EXPECT_EQ(0, data[3]);

    IBDoc* doc = Template();
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ("19", Attribute(doc, {}, "Version"));
    // Validate is nonzero when the Root version is at least the minimum. A version-19 template
    // therefore passes a minimum of 18.
    EXPECT_NE(0, Validate(doc, 18));
    IBDoc* merge = Merge_Document();
    ASSERT_NE(nullptr, merge);
    // The template is already at the newest version, so no merge block matches and Merge reports
    // no change.
    EXPECT_EQ(0, Merge(doc, merge)) << "a template-made document needs no merge";
    merge->Release();
    doc->Release();
}

TEST(ConfigTemplate, HoldsTheComponentsInOrderWithTheirGuids)
{
    struct Case
    {
        const char* element;
        const char* name;
        const char* guid;
        const char* flags;
    };
    const Case cases[] = {
        {"Core", "<none>", "<none>", "0"},
        {"Element", "Zelmar", "{3826DD3C-0AA8-4F09-A8C3-6EB6007344D2}", "<none>"},
        {"Element", "Provider: K3 network", "{4CA06FED-F30A-4607-A5B7-3DB1FA7E775A}", "0"},
        {"Element", "Provider: K3 dump", "{0E90CC79-D5C6-4DFB-A9E1-A3FF1159F64E}", "<none>"},
        {"Element", "Viewer: K3 Trace", "{C6206BEB-C4FA-B267-15AA-B3B2B4AC316D}", "0"},
        {"Element", "Viewer: K3 Telemetry", "{B539DE44-7E6A-4EA7-A741-46F8E57C6C64}", "0"},
        {"Element", "Storage: K3 Trace", "{C5206AEB-D40A-BC07-65C6-2AB9FB8C992D}", "0"},
        {"Element", "Storage: K3 Telemetry v1", "{47A5C326-B4F2-426C-B957-232B96964528}", "0"},
        {"Element", "Storage: K3 Telemetry v2", "{9f770104-081f-48cd-98f7-5a1006f1ad60}", "0"},
        {"Element", "Dispatcher: Core", "{147b2d32-8b8d-4695-8968-9da3278c7922}", "<none>"},
    };
    IBDoc* doc = Template();
    Tz::IBNode* node = Find(doc, {});
    Tz::IBNode* child = nullptr;
    ASSERT_EQ(0, node->GetChildFirst(&child));
    node->Release();
    for (const Case& c : cases) {
        ASSERT_NE(nullptr, child) << c.name;
        EXPECT_EQ(c.element, Name_Of(child));
        EXPECT_EQ(c.name, Text_Of(child, "Name"));
        EXPECT_EQ(c.guid, Text_Of(child, "GUID"));
        EXPECT_EQ(c.flags, Text_Of(child, "Flags")) << c.name;
        Tz::IBNode* next = nullptr;
        child->GetNext(&next);
        child->Release();
        child = next;
    }
    // After the tenth entry no sibling may remain, so the template holds these components and
    // nothing more.
    EXPECT_EQ(nullptr, child);

    // The lists that components keep for themselves.
    struct Count
    {
        std::vector<std::string> path;
        const char* name;
        int count;
    };
    // Each entry counts the direct children of the given name under the path. A count of 0 checks
    // that the component holds no such children.
    const Count counts[] = {
        {{"Zelmar", "ShortCuts"}, "Action", 20},
        {{"Viewer: K3 Trace", "ShortCuts"}, "Action", 34},
        {{"Viewer: K3 Trace", "Predicates"}, "Item", 12},
        {{"Viewer: K3 Trace", "Colors", "Default"}, "Item", 6},
        {{"Viewer: K3 Trace", "Colors", "Errors"}, "Item", 3},
        {{"Viewer: K3 Trace", "Columns"}, "Prop", 10},
        {{"Viewer: K3 Telemetry", "ShortCuts"}, "Action", 23},
        {{"Viewer: K3 Telemetry", "Predicates"}, "Item", 8},
        {{"Viewer: K3 Telemetry", "Max FPS"}, "Item", 13},
        {{"Core", "Logging", "Verbosity"}, "Item", 6},
        {{"Provider: K3 dump"}, "Prop", 0},
        {{"Dispatcher: Core"}, "Prop", 0},
    };
    for (const Count& c : counts) {
        EXPECT_EQ(c.count, Count_Children(doc, c.path, c.name)) << c.path.back();
    }

    struct Value
    {
        std::vector<std::string> path;
        const char* attribute;
        const char* value;
    };
    const Value values[] = {
        {{"Viewer: K3 Trace", "Columns", "Time"}, "Desc", "Time column"},
        {{"Viewer: K3 Trace", "Columns", "ID"}, "Desc", "Id column"},
        {{"Core", "Logging", "Enable"}, "Index", "1"},
        {{"Core", "Crash dump folder"}, "Flags", "13"},
        {{"Core", "User Interface", "Off-Line streams", "Maximum count"}, "Max", "4096"},
        {{"Viewer: K3 Trace", "External IDE", "IDE Path"}, "Flags", "52"},
        {{"Viewer: K3 Telemetry", "Max FPS"}, "Index", "9"},
        {{"Zelmar", "Window"}, "W", "595"},
        {{"Storage: K3 Trace", "Convert stream time"}, "Flags", "2"},
    };
    for (const Value& v : values) {
        EXPECT_EQ(v.value, Attribute(doc, v.path, v.attribute)) << v.path.back() << "/" << v.attribute;
    }
    doc->Release();
}

TEST(ConfigTemplate, SavesAsUtf8AndSurvivesALoadAndSaveUnchanged)
{
    CTempFolder folder;
    IBDoc* doc = Template();
    const std::string first = Save_To_Text(doc, folder);
    doc->Release();
    // The template is carried as UTF-16, yet saving writes UTF-8 with its byte order mark EF BB
    // BF.
    ASSERT_EQ(0, first.compare(0, 3, "\xEF\xBB\xBF"));
    EXPECT_EQ(std::string::npos, first.find('\r')) << "line ends are written as line feeds";
    // These fragments pin the escaping. CR LF in an attribute is written as &#13;&#10;, & as
    // &amp;, a quote as &quot; and < as &lt;, while > stays literal. The last fragment pins
    // four-space indentation.
    const char* kept[] = {
        "Desc=\"Convert stream time&#13;&#10;to apply - restart server\"",
        "Keys=\"Ctrl+`\"",
        "open files using grag &amp; drop",
        "Text=\"$Level$ >= &quot;ERROR&quot;\"",
        "Text=\"&#10;Value1 >= 99 &amp;&amp; Value2 &lt; 50\"",
        "Parametr is readonly",
        "\n    <Core Flags=\"0\">\n        <PropGroup Name=\"User Interface\">\n",
    };
    for (const char* text : kept) {
        EXPECT_NE(std::string::npos, first.find(text)) << text;
    }

    // Reloading the saved file and saving again must give identical bytes, so escaping and layout
    // do not drift across restarts.
    IBDoc* again = IBDoc_Load((folder / "saved.xml").c_str());
    ASSERT_NE(nullptr, again);
    const std::string second = Save_To_Text(again, folder);
    again->Release();
    EXPECT_EQ(first, second);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ConfigMerge, ValidateReadsTheVersionAsANumber)
{
    struct Case
    {
        const char* root;
        int minimum;
        int result;
    };
    // The version is read as a number, so '018' counts as 18. A missing Version, a root not named
    // Root, or '-1' against a minimum of 0 all fail. Lowercase root and attribute names still
    // pass.
    const Case cases[] = {
        {"<Root Version='19'/>", 18, 1}, {"<Root Version='18'/>", 18, 1}, {"<Root Version='17'/>", 18, 0},
        {"<Root Version='018'/>", 18, 1}, {"<Root/>", 18, 0}, {"<Other Version='30'/>", 18, 0},
        {"<Root Version='-1'/>", 0, 0}, {"<root version='20'/>", 18, 1},
    };
    for (const Case& c : cases) {
        IBDoc* doc = Parse(c.root);
        ASSERT_NE(nullptr, doc) << c.root;
        EXPECT_EQ(c.result, Validate(doc, c.minimum) != 0 ? 1 : 0) << c.root;
        doc->Release();
    }
    // A null document is rejected with 0.
    EXPECT_EQ(0, Validate(nullptr, 0));
}

struct MergeCase
{
    const char* what;
    const char* config;
    const char* merge;
    // Set to 1 when Merge returns nonzero, 0 otherwise.
    int changed;
    const char* expected;  // the saved Root and what follows it
};

// This block applies to version 1 and sets the version to 2. Path names the element from Root
// down, and the children of Add are copied under it.
const char* const ADD_TO_A = "<Merge target='1' current='2'><Element><Path><Root><A/></Root></Path>"
                             "<Add><New/></Add></Element></Merge>";

// Blocks are read in document order in one pass. In the chain case, version 1 skips the first
// block (target 2), the second block raises the version to 2, and the third then applies to reach
// 3. The first block is never revisited, so Late is absent. A block applies its edits all or
// nothing. If one edit cannot finish, the version stays as it was, but a later block with the same
// target is still tried.
TEST(ConfigMerge, BlocksApplyAsTheTableSays)
{
    // Matching ignores case in element names, attribute names and values. Only the attributes
    // written in the path are compared, so Name='X' in the file is not needed to match e id='AB'.
    // When a path element has children, a matching sibling without children is passed over in
    // favour of the next one. A path that ends at the group takes the first match.
    const MergeCase cases[] = {
        {"a matching block adds and advances the version", "<Root Version='1'><A/></Root>", ADD_TO_A, 1,
         "<Root Version=\"2\">\n    <A>\n        <New />\n    </A>\n</Root>\n"},
        {"versions compare as numbers", "<Root Version='01'><A/></Root>", ADD_TO_A, 1,
         "<Root Version=\"2\">\n    <A>\n        <New />\n    </A>\n</Root>\n"},
        {"no matching block changes nothing", "<Root Version='2'><A/></Root>", ADD_TO_A, 0,
         "<Root Version=\"2\">\n    <A />\n</Root>\n"},
        {"no Version starts from 0", "<Root><A/></Root>", ADD_TO_A, 0, "<Root>\n    <A />\n</Root>\n"},
        {"blocks chain in one pass", "<Root Version='1'><A/></Root>",
         "<Merge target='2' current='3'><Element><Path><Root><A/></Root></Path><Add><Late/></Add></Element></Merge>"
         "<!-- between --><Merge target='1' current='2'><Element><Path><Root><A/></Root></Path>"
         "<Add><Early/></Add></Element></Merge>"
         "<Merge target='2' current='3'><Element><Path><Root><A/></Root></Path><Add><Second/></Add></Element></Merge>",
         1, "<Root Version=\"3\">\n    <A>\n        <Early />\n        <Second />\n    </A>\n</Root>\n"},
        {"a block that cannot finish adds nothing", "<Root Version='1'><A/></Root>",
         "<Merge target='1' current='2'><Element><Path><Root><A/></Root></Path><Add><New/></Add></Element>"
         "<Element><Path><Root><Missing/></Root></Path><Add><X/></Add></Element></Merge>",
         0, "<Root Version=\"1\">\n    <A />\n</Root>\n"},
        {"a later block with the same target still applies", "<Root Version='1'><A/></Root>",
         "<Merge target='1' current='2'><Element><Path><Root><Missing/></Root></Path><Delete/></Element></Merge>"
         "<Merge target='1' current='5'><Element><Path><Root><A/></Root></Path><Delete/></Element></Merge>",
         1, "<Root Version=\"5\" />\n"},
        {"a block without target is skipped", "<Root Version='1'><A/></Root>",
         "<Merge current='2'><Element><Path><Root><A/></Root></Path><Delete/></Element></Merge>", 0,
         "<Root Version=\"1\">\n    <A />\n</Root>\n"},
        {"a block without current keeps the version and ends the chain", "<Root Version='1'><A/></Root>",
         "<Merge target='1'><Element><Path><Root><A/></Root></Path><Add><B/></Add></Element></Merge>"
         "<Merge target='1' current='2'><Element><Path><Root><A/></Root></Path><Add><C/></Add></Element></Merge>",
         1, "<Root Version=\"1\">\n    <A>\n        <B />\n    </A>\n</Root>\n"},
        {"a block without edits changes nothing", "<Root Version='1'><A/></Root>",
         "<Merge target='1' current='2'><Other/></Merge>", 0, "<Root Version=\"1\">\n    <A />\n</Root>\n"},
        {"attributes and names match without regard to case", "<Root Version='1'><E Name='X' ID='ab'/></Root>",
         "<Merge target='1' current='2'><Element><Path><ROOT><e id='AB'/></ROOT></Path><Add><N/></Add>"
         "</Element></Merge>",
         1, "<Root Version=\"2\">\n    <E Name=\"X\" ID=\"ab\">\n        <N />\n    </E>\n</Root>\n"},
        {"an unknown action does nothing and counts as done", "<Root Version='1'><A/></Root>",
         "<Merge target='1' current='2'><Element><Path><Root><A/></Root></Path><Rename/></Element></Merge>", 1,
         "<Root Version=\"2\">\n    <A />\n</Root>\n"},
        {"one Add copies every child", "<Root Version='1'><A/></Root>",
         "<Merge target='1' current='2'><Element><Path><Root><A/></Root></Path>"
         "<Add><P Name='1'/><P Name='2'><I/></P></Add></Element></Merge>",
         1,
         "<Root Version=\"2\">\n    <A>\n        <P Name=\"1\" />\n        <P Name=\"2\">\n            <I />\n"
         "        </P>\n    </A>\n</Root>\n"},
        {"the first group without children does not stop the search",
         "<Root Version='1'><Core><G Name='UI'/><G Name='UI'><P/></G></Core></Root>",
         "<Merge target='1' current='2'><Element><Path><Root><Core><G Name='ui'><P/></G></Core></Root></Path>"
         "<Delete/></Element></Merge>",
         1,
         "<Root Version=\"2\">\n    <Core>\n        <G Name=\"UI\" />\n        <G Name=\"UI\" />\n    </Core>\n"
         "</Root>\n"},
        {"a path ending at the group finds the first one",
         "<Root Version='1'><Core><G Name='UI'/><G Name='UI'><P/></G></Core></Root>",
         "<Merge target='1' current='2'><Element><Path><Root><Core><G Name='UI'/></Core></Root></Path>"
         "<Delete/></Element></Merge>",
         1, "<Root Version=\"2\">\n    <Core>\n        <G Name=\"UI\">\n            <P />\n        </G>\n"
            "    </Core>\n</Root>\n"},
    };
    CTempFolder folder;
    for (const MergeCase& c : cases) {
        IBDoc* config = Parse(c.config);
        IBDoc* merge = Parse(c.merge);
        ASSERT_NE(nullptr, config) << c.what;
        ASSERT_NE(nullptr, merge) << c.what;
        EXPECT_EQ(c.changed, Merge(config, merge) != 0 ? 1 : 0) << c.what;
        const std::string saved = Save_To_Text(config, folder);
        // Each save starts with the UTF-8 mark and the XML declaration, followed by the expected
        // Root text.
        EXPECT_EQ(std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n") + c.expected, saved) << c.what;
        merge->Release();
        config->Release();
    }

    IBDoc* noRoot = Parse("<Other Version='1'><A/></Other>");
    IBDoc* merge = Parse(ADD_TO_A);
    // Merge reports no change when the root is not named Root, or when either document is null.
    EXPECT_EQ(0, Merge(noRoot, merge));
    EXPECT_EQ(0, Merge(nullptr, merge));
    EXPECT_EQ(0, Merge(noRoot, nullptr));
    merge->Release();
    noRoot->Release();
}

TEST(ConfigMerge, PathsAsDeepAsTheDocumentBoundAreFollowedAndBacktracked)
{
    // Two branches of "L" elements under Root: the first stops one level short, the second reaches the bottom,
    // where the path ends at the element marked "Here". The search must give up the first branch at its end
    // and find the target in the second. The path is as deep as a merge document can hold it (Merge, Element,
    // Path and Root take four levels).
    const size_t levels = BDOC_DEPTH_MAX - 4;
    // Only the deepest element of a marked branch carries Mark="Here". The path marks it as
    // "here", so the match also depends on values being compared without case.
    auto branch = [](size_t depth, bool marked) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) {
            text += i + 1 == depth && marked ? "<L Mark=\"Here\">" : "<L>";
        }
        for (size_t i = 0; i < depth; ++i) {
            text += "</L>";
        }
        return text;
    };
    // The first branch is levels-1 deep and unmarked, so following it runs out before the path
    // ends. The search has to come back and try the second branch.
    IBDoc* config = Parse("<Root Version=\"1\">" + branch(levels - 1, false) + branch(levels, true) + "</Root>");
    ASSERT_NE(nullptr, config);
    std::string path = "<Merge target=\"1\" current=\"2\"><Element><Path><Root>";
    for (size_t i = 0; i < levels; ++i) {
        path += i + 1 == levels ? "<L Mark=\"here\">" : "<L>";
    }
    for (size_t i = 0; i < levels; ++i) {
        path += "</L>";
    }
    path += "</Root></Path><Add><Added/></Add></Element></Merge>";
    IBDoc* merge = Parse(path);
    // Last_Load_Error explains why the merge document was rejected if it hits the depth bound.
    ASSERT_NE(nullptr, merge) << BNode::Last_Load_Error();
    EXPECT_EQ(1, Merge(config, merge));
    EXPECT_EQ("2", Attribute(config, {}, "Version"));
    merge->Release();

    // The copy landed at the bottom of the second branch only: it is the one element there without children.
    Tz::IBNode* root = nullptr;
    ASSERT_EQ(0, config->GetChildFirst(&root));
    Tz::IBNode* second = nullptr;
    Tz::IBNode* first = nullptr;
    ASSERT_EQ(0, root->GetChildFirst(&first));
    // The second child of Root is the branch that reaches full depth.
    ASSERT_EQ(0, first->GetNext(&second));
    ASSERT_NE(nullptr, second);
    Tz::IBNode* node = second;
    // Starting at level 1 and taking levels-1 steps down ends at the deepest L, the one marked
    // Here. Each step releases the node above it, including second.
    for (size_t i = 1; i < levels; ++i) {
        Tz::IBNode* child = nullptr;
        ASSERT_EQ(0, node->GetChildFirst(&child));
        node->Release();
        node = child;
    }
    Tz::IBNode* added = nullptr;
    ASSERT_EQ(0, node->GetChildFirst(&added));
    EXPECT_EQ("Added", Name_Of(added));
    // These are the handles still held; second was already released inside the loop.
    for (Tz::IBNode* held : {added, node, first, root}) {
        held->Release();
    }
    config->Release();
}

TEST(ConfigMerge, GetPathReturnsTheTargetWithAReference)
{
    IBDoc* config = Parse("<Root><Element GUID='{9F770104-081F-48CD-98F7-5A1006F1AD60}'/></Root>");
    // The two GUIDs differ only in letter case, yet GetPath must match them.
    IBDoc* path = Parse("<Root><Element GUID='{9f770104-081f-48cd-98f7-5a1006f1ad60}'/></Root>");
    Tz::IBNode* root = nullptr;
    Tz::IBNode* pathRoot = nullptr;
    ASSERT_EQ(0, config->GetChildFirst(&root));
    ASSERT_EQ(0, path->GetChildFirst(&pathRoot));
    Tz::IBNode* target = GetPath(root, pathRoot);
    ASSERT_NE(nullptr, target);
    EXPECT_EQ("Element", Name_Of(target));
    // GetPath hands back its own reference, and the test expects this Release to return 0.
    EXPECT_EQ(0, target->Release());
    EXPECT_EQ(nullptr, GetPath(nullptr, pathRoot));
    EXPECT_EQ(nullptr, GetPath(root, nullptr));
    pathRoot->Release();
    root->Release();
    // Stdout is captured while the documents are released. Any output there fails the test, which
    // relies on nothing being printed when every node handle has been released first.
    testing::internal::CaptureStdout();
    path->Release();
    config->Release();
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "every handle was released";
}

// ---------------------------------------------------------------------------------------------------------------
// Older files made from the template as earlier servers wrote them, with the user's own settings.

IBDoc* Older_File(int version, bool withShortcut21)
{
    // The file starts as the template. The three version-19 properties are removed, the version is
    // set, and user settings that the upgrade must keep are changed.
    IBDoc* doc = Template();
    Remove(doc, UI_CONVERT);
    Remove(doc, TRACE_CONVERT);
    Remove(doc, TELEMETRY_CONVERT);
    Set_Attribute(doc, {}, "Version", std::to_string(version).c_str());
    Set_Attribute(doc, {"Core", "User Interface", "On top"}, "Index", "1");
    Set_Attribute(doc, {"Core", "User Interface", "On top"}, "Flags", "32");
    Set_Attribute(doc, {"Core", "User Interface", "Off-Line streams", "Maximum count"}, "Value", "100");
    Set_Attribute(doc, {"Core", "Logging", "Path"}, "Value", "/home/user/logs/");
    Set_Attribute(doc, {"Zelmar", "Window"}, "X", "55");
    // The template has 23 telemetry Actions; adding ID 21 makes 24. After the upgrade the count is
    // checked as 23 again, so the step that removes this shortcut ran.
    if (withShortcut21) {
        Tz::IBNode* shortcuts = Find(doc, {"Viewer: K3 Telemetry", "ShortCuts"});
        Tz::IBNode* action = nullptr;
        EXPECT_EQ(0, shortcuts->AddChildEmpty("Action", &action));
        action->SetAttrText("ID", "21");
        action->SetAttrText("Keys", "Ctrl+Shift+Q");
        action->Release();
        shortcuts->Release();
    }
    return doc;
}

void Expect_User_Values(IBDoc* doc)
{
    EXPECT_EQ("1", Attribute(doc, {"Core", "User Interface", "On top"}, "Index"));
    EXPECT_EQ("100", Attribute(doc, {"Core", "User Interface", "Off-Line streams", "Maximum count"}, "Value"));
    EXPECT_EQ("/home/user/logs/", Attribute(doc, {"Core", "Logging", "Path"}, "Value"));
    EXPECT_EQ("55", Attribute(doc, {"Zelmar", "Window"}, "X"));
}

void Expect_Version_19(IBDoc* doc)
{
    EXPECT_EQ("19", Attribute(doc, {}, "Version"));
    // There is one such property under each of the three owners and none under telemetry v1. The
    // UI one has a CR LF in its Desc and holds two Item children.
    EXPECT_EQ(1, Count_Children(doc, {"Core", "User Interface"}, "Convert stream time"));
    EXPECT_EQ(1, Count_Children(doc, {"Storage: K3 Trace"}, "Convert stream time"));
    EXPECT_EQ(1, Count_Children(doc, {"Storage: K3 Telemetry v2"}, "Convert stream time"));
    EXPECT_EQ(0, Count_Children(doc, {"Storage: K3 Telemetry v1"}, "Convert stream time"));
    EXPECT_EQ("Convert stream time\r\nto apply - restart server", Attribute(doc, UI_CONVERT, "Desc"));
    EXPECT_EQ("1", Attribute(doc, UI_CONVERT, "Index"));
    EXPECT_EQ("2", Attribute(doc, TRACE_CONVERT, "Flags"));
    EXPECT_EQ("hidden parameter, driven by UI", Attribute(doc, TELEMETRY_CONVERT, "Desc"));
    EXPECT_EQ(2, Count_Children(doc, UI_CONVERT, "Item"));
}

TEST(ConfigFile, OlderFilesReachVersion19KeepingTheUsersValues)
{
    struct Case
    {
        int version;
        bool shortcut21;
    };
    // Version 18 without the extra shortcut and version 17 with it both upgrade in place.
    const Case cases[] = {{18, false}, {17, true}};
    for (const Case& c : cases) {
        CTempFolder folder;
        const std::string path = (folder / "Zelmar.xml");
        IBDoc* older = Older_File(c.version, c.shortcut21);
        ASSERT_EQ(0, older->Save_As(path.c_str()));
        older->Release();

        // The backup starts non-empty so the test can show that Prepare_Configuration clears it
        // when it keeps no backup.
        std::string backup = "stale";
        ASSERT_TRUE(Prepare_Configuration(path.c_str(), backup)) << c.version;
        EXPECT_EQ("", backup);
        // Only the configuration itself remains: no backup and no other file is left in the
        // folder.
        EXPECT_EQ(std::vector<std::string>{"Zelmar.xml"}, List_Folder(folder));

        IBDoc* upgraded = IBDoc_Load(path.c_str());
        ASSERT_NE(nullptr, upgraded);
        Expect_Version_19(upgraded);
        Expect_User_Values(upgraded);
        EXPECT_EQ(23, Count_Children(upgraded, {"Viewer: K3 Telemetry", "ShortCuts"}, "Action")) << c.version;
        upgraded->Release();

        // Upgraded once: the next start neither changes nor rewrites the file.
        const std::string bytes = Read_File(path);
        const ino_t inode = Inode(path);
        ASSERT_TRUE(Prepare_Configuration(path.c_str(), backup));
        EXPECT_EQ(bytes, Read_File(path));
        EXPECT_EQ(inode, Inode(path));
    }
}

TEST(ConfigFile, AFileWhoseUpgradeCannotFinishIsBackedUpAndReplaced)
{
    // Version 17 without the shortcut the first step removes: that step fails, nothing is applied to the file,
    // and a file that would stay below 18 is kept aside as it was while the template takes its place.
    CTempFolder folder;
    const std::string path = (folder / "Zelmar.xml");
    IBDoc* older = Older_File(17, false);
    ASSERT_EQ(0, older->Save_As(path.c_str()));
    older->Release();
    const std::string bytes = Read_File(path);
    std::string backup;
    ASSERT_TRUE(Prepare_Configuration(path.c_str(), backup));
    ASSERT_FALSE(backup.empty());
    // The backup holds the original bytes, and the folder holds exactly the new file and that
    // backup.
    EXPECT_EQ(bytes, Read_File(backup));
    EXPECT_EQ(2u, List_Folder(folder).size());
    IBDoc* fresh = IBDoc_Load(path.c_str());
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ("19", Attribute(fresh, {}, "Version"));
    fresh->Release();
}

TEST(ConfigFile, UnusableFilesAreBackedUpBeforeTheTemplateReplacesThem)
{
    struct Case
    {
        const char* what;
        std::string contents;
    };
    // With BDOC_DEPTH_MAX-1 levels under Root and the viewer element, the document nests
    // BDOC_DEPTH_MAX+1 deep, one level past the bound. The 200,000-level case must also end in a
    // backup and a fresh template.
    const Case cases[] = {
        {"does not parse", "<Root Version=\"19\"><Core></Root>"},
        {"too old to upgrade", "<Root Version=\"16\"><Core Flags=\"0\"/></Root>"},
        {"no Root", "<Other/>"},
        {"nests one level too deep", Deep_Version_17(BDOC_DEPTH_MAX - 1)},
        {"nests 200,000 levels deep", Deep_Version_17(200000)},
    };
    for (const Case& c : cases) {
        CTempFolder folder;
        const std::string path = (folder / "Zelmar.xml");
        Write_File(path, c.contents);
        std::string backup;
        ASSERT_TRUE(Prepare_Configuration(path.c_str(), backup)) << c.what;
        ASSERT_FALSE(backup.empty()) << c.what;
        // rfind with position 0 is a starts-with test: the backup name begins with the
        // configuration path followed by a dot.
        EXPECT_EQ(0u, backup.rfind(path + ".", 0)) << backup;
        EXPECT_EQ(c.contents, Read_File(backup)) << c.what;
        EXPECT_EQ(2u, List_Folder(folder).size()) << c.what;
        IBDoc* fresh = IBDoc_Load(path.c_str());
        ASSERT_NE(nullptr, fresh) << c.what;
        EXPECT_EQ("19", Attribute(fresh, {}, "Version"));
        fresh->Release();
    }
}

TEST(ConfigFile, MissingFileGetsTheTemplateAndUnwritablePlacesFail)
{
    CTempFolder folder;
    const std::string path = (folder / "Zelmar.xml");
    std::string backup;
    // A missing file is created from the template without any backup, and it passes Validate at
    // CONFIG_VERSION.
    ASSERT_TRUE(Prepare_Configuration(path.c_str(), backup));
    EXPECT_EQ("", backup);
    IBDoc* fresh = IBDoc_Load(path.c_str());
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(0, Validate(fresh, CONFIG_VERSION));
    fresh->Release();

    // Preparation fails when the parent folder does not exist, when the path is a folder, and for
    // a null or empty path.
    EXPECT_FALSE(Prepare_Configuration((folder / "missing/Zelmar.xml").c_str(), backup));
    const std::string folderInPlace = (folder / "AFolder");
    ASSERT_EQ(0, mkdir(folderInPlace.c_str(), 0755));
    EXPECT_FALSE(Prepare_Configuration(folderInPlace.c_str(), backup));
    EXPECT_FALSE(Prepare_Configuration(nullptr, backup));
    EXPECT_FALSE(Prepare_Configuration("", backup));
}

} // namespace

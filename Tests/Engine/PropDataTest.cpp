// Binding of property trees to the configuration document: element lookup, loading, saving and round trips.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/BNode.h"
#include "Engine/PropData.h"
#include "Engine/XmlMerge.h"
#include "Support/TempFolder.h"

namespace {

// Loads the document from the text's bytes; the tests treat a null result as a parse failure and
// stop there with ASSERT_NE.
IBDoc* Parse(const std::string& text)
{
    return IBDoc_Load_Buffer(text.data(), text.size());
}

std::string Text_Of(Tz::IBNode* node, const char* attribute)
{
    char* value = nullptr;
    return node != nullptr && node->GetAttrText(attribute, &value) == 0 ? value : "<none>";
}

// The root group as the core makes it: bound to nothing, so it is never written.
CProperty* Make_Root()
{
    CProperty* root = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(CProperty::Create(nullptr, CProperty::eGroup, "Root", root));
    root->Set_Data(new CPropData(nullptr));
    return root;
}

// A group under the root bound to the element, loaded from it.
CProperty* Load_Under(CProperty* root, const char* name, Tz::IBNode* element)
{
    CProperty* group = nullptr;
    EXPECT_TRUE(CProperty::Create(root, CProperty::eGroup, name, group));
    group->Set_Data(new CPropData(element));
    // Load_Properties answers 1 on success; the loading test shows 0 for a null element or a null
    // group.
    EXPECT_EQ(1, PropBinding::Load_Properties(element, group));
    return group;
}

// Lists the direct children's names in index order, taking and releasing a reference on each; an
// index that Get_SubItem_By_Index refuses is skipped, so the list can be shorter than the count.
std::vector<std::string> Child_Names(CProperty* group)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < group->Get_SubItems_Count(); ++i) {
        CProperty* child = nullptr;
        if (group->Get_SubItem_By_Index(i, child)) {
            names.emplace_back(child->Get_Name());
            child->Release();
        }
    }
    return names;
}

// Looks up by a slash-separated path such as "Group/Inner"; null means not found, otherwise the
// caller owns the returned reference and must Release it.
CProperty* Sub(CProperty* group, const char* path)
{
    CProperty* found = nullptr;
    return group->Get_SubItem(path, found) ? found : nullptr;
}

// Writes the document to a file in a temporary folder and reads it back byte for byte, so
// expectations see the exact serialisation, byte-order mark and indentation included; a file that
// fails to open yields an empty string.
std::string Save_Text(IBDoc* doc)
{
    CTempFolder folder;
    const std::string path = folder / "out.xml";
    EXPECT_EQ(0, doc->Save_As(path.c_str()));
    FILE* file = fopen(path.c_str(), "rb");
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while (file != nullptr && (got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
    }
    if (file != nullptr) {
        fclose(file);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(PropBinding, GetNodeMatchesGuidTextsAsTheTableSays)
{
    IBDoc* doc = Parse(
        "<Root>"
        "<Before GUID='{11111111-1111-1111-1111-111111111111}'/>"
        "<Element Name='Lower' GUID='{9f770104-081f-48cd-98f7-5a1006f1ad60}'/>"
        "<Element Name='Dashes' GUID='{147B2D32x8B8Dx4695x8968x9DA3278C7922} trailing'/>"
        "<Element Name='Short' GUID='{47A5C326-B4F2-426C-B957-232B9696452}'/>"
        "<Other Name='NotAnElement' GUID='{C6206BEB-C4FA-B267-15AA-B3B2B4AC316D}'/>"
        "</Root>");
    ASSERT_NE(nullptr, doc);
    // The GUID of the element placed before the first Element, which Get_Node is expected not to
    // find, so the call creates an element instead.
    const GUID before = {0x11111111, 0x1111, 0x1111, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
    // Its text in the document is one character short, so it never matches and Get_Node creates an
    // element named "created".
    const GUID shortOne = Tz::GUID_STORAGE_TELEMETRY_V1;
    struct Case
    {
        const char* what;
        GUID guid;
        const char* found;  // Name of the element found; "<none>" when it was created
    };
    // The third case finds the Other element: the search is by GUID over every element after the
    // first Element, whatever its element name.
    const Case cases[] = {
        {"lower-case text", Tz::GUID_STORAGE_TELEMETRY_V2, "Lower"},
        {"other separators and trailing text", Tz::GUID_DISPATCHER_CORE, "Dashes"},
        {"any element after the first Element", Tz::GUID_VIEWER_TRACE, "NotAnElement"},
        {"shorter than 38 characters never matches", shortOne, "created"},
        {"before the first Element never found", before, "created"},
    };
    for (const Case& c : cases) {
        // The third argument names an element that Get_Node creates when nothing matches; a found
        // element keeps its own Name.
        Tz::IBNode* node = PropBinding::Get_Node(doc, &c.guid, "created");
        ASSERT_NE(nullptr, node) << c.what;
        EXPECT_EQ(c.found, Text_Of(node, "Name")) << c.what;
        node->Release();
    }
    // A created element carries the upper-case text and is found by the next call; an existing Name stays.
    Tz::IBNode* again = PropBinding::Get_Node(doc, &shortOne, "Renamed");
    EXPECT_EQ("created", Text_Of(again, "Name"));
    EXPECT_EQ("{47A5C326-B4F2-426C-B957-232B96964528}", Text_Of(again, "GUID"));
    again->Release();
    Tz::IBNode* unnamed = PropBinding::Get_Node(doc, &Tz::GUID_MAIN_WINDOW, nullptr);
    EXPECT_EQ("<none>", Text_Of(unnamed, "Name"));
    unnamed->Release();

    // A null GUID, a null document, and a document whose top element is not Root each give nullptr
    // rather than a created element.
    EXPECT_EQ(nullptr, PropBinding::Get_Node(doc, nullptr, "x"));
    EXPECT_EQ(nullptr, PropBinding::Get_Node(nullptr, &shortOne, "x"));
    IBDoc* noRoot = Parse("<Other/>");
    EXPECT_EQ(nullptr, PropBinding::Get_Node(noRoot, &shortOne, "x"));
    noRoot->Release();
    doc->Release();
}

TEST(PropBinding, LoadingFollowsTheElementRules)
{
    IBDoc* doc = Parse(
        "<Root><Core>"
        "<Prop Name='Clamped' Type='Int' Value='100' Min='5' Max='48'/>"
        "<Prop Name='Flat' Type='int' Value='100' Min='7' Max='7'/>"
        "<Prop Name='NoMax' Type='Int' Value='1' Min='0'/>"
        "<Prop Name='Huge' Type='Int' Value='99999999999999999999' Min='-99999999999999999999' Max='1e999'/>"
        "<Prop Name='Choice' Type='Enum' Index='5'><Item Text='a' Value='1'/><Item Text='b' Value='2'/>"
        "<Item Text='lacks value'/></Prop>"
        "<Prop Name='Picked' Type='Enum' Index='1' Flags='32'>"
        "<Item Text='a' Value='10'/><Item Text='b' Value='x'/></Prop>"
        "<Prop Name='Empty' Type='Text'/>"
        "<Prop Name='Words' Type='TEXT' Value='hello' Desc='line&#13;&#10;two'/>"
        "<Prop Name='Strange' Type='Color' Value='1'/>"
        "<Prop Type='Text' Value='no name'/>"
        "<Prop Name='Words' Type='Text' Value='duplicate'/>"
        "<PropGroup Flags='3'><Prop Name='Inner' Type='Text' Value='i'/></PropGroup>"
        "<PropGroup><Prop Name='Lost' Type='Text' Value='l'/></PropGroup>"
        "<PropGroup Name='Named'/>"
        "</Core></Root>");
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* core = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst("Root", &core));
    Tz::IBNode* element = nullptr;
    ASSERT_EQ(0, core->GetChildFirst("Core", &element));
    core->Release();
    CProperty* root = Make_Root();
    CProperty* group = Load_Under(root, "Core", element);

    // Groups first, then properties, each in document order; refused and skipped elements leave no trace.
    const std::vector<std::string> expected = {"Group", "Named", "Clamped", "Flat", "Huge", "Choice",
                                               "Picked", "Empty", "Words"};
    // Both unnamed PropGroups would be "Group", yet only the first appears and Lost is gone; NoMax
    // (Min without Max), Strange, the nameless Prop and the second Words are absent as well. Type
    // names match regardless of case ('int', 'TEXT').
    EXPECT_EQ(expected, Child_Names(group));

    struct IntCase
    {
        const char* name;
        long long value;
        long long min;
        long long max;
    };
    // Clamped: 100 is held to Max 48. Flat: Min equal to Max gives a 0..0 range while the value
    // stays 100. Huge: Value and Min clamp to 64 bits, Max reads "1e999" as 1, and the value then
    // clamps into [LLONG_MIN, 1], giving 1.
    const IntCase ints[] = {
        {"Clamped", 48, 5, 48},
        {"Flat", 100, 0, 0},
        {"Huge", 1, LLONG_MIN, 1},  // every number clamps to 64 bits; the value then into the range
    };
    for (const IntCase& c : ints) {
        CProperty* p = Sub(group, c.name);
        ASSERT_NE(nullptr, p) << c.name;
        long long value = 0;
        long long min = 1;
        long long max = 1;
        p->Get_Value(value);
        p->Get_Range(min, max);
        EXPECT_EQ(c.value, value) << c.name;
        EXPECT_EQ(c.min, min) << c.name;
        EXPECT_EQ(c.max, max) << c.name;
        p->Release();
    }
    // Index 5 lies beyond the items, so the current index is -1; the Item lacking a Value is
    // dropped, leaving two.
    CProperty* choice = Sub(group, "Choice");
    int32_t index = 7;
    ASSERT_TRUE(choice->Get_Current_Index(index));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(2u, choice->Get_Items_Count());
    choice->Release();
    // Index 1 and Flags 32 are kept; item b's Value 'x' is not a number and loads as 0, and the
    // seed of 5 shows it was written.
    CProperty* picked = Sub(group, "Picked");
    picked->Get_Current_Index(index);
    EXPECT_EQ(1, index);
    EXPECT_EQ(32u, picked->Get_Flags());
    const char* itemText = nullptr;
    long long itemValue = 5;
    ASSERT_TRUE(picked->Get_Item(1, itemText, itemValue));
    EXPECT_EQ(0, itemValue);
    picked->Release();
    CProperty* words = Sub(group, "Words");
    std::string text;
    words->Get_Value_Copy(text);
    EXPECT_EQ("hello", text);
    // The character references in Desc arrive as CR LF.
    std::string desc;
    words->Get_Desc_Copy(desc);
    EXPECT_EQ("line\r\ntwo", desc);
    words->Release();
    // A Text Prop with no Value attribute loads as null, unlike one saved with an empty value (see
    // the saving test's reload).
    CProperty* empty = Sub(group, "Empty");
    bool isNull = false;
    empty->Get_Value_Copy(text, &isNull);
    EXPECT_TRUE(isNull);
    empty->Release();
    CProperty* inner = Sub(group, "Group/Inner");
    ASSERT_NE(nullptr, inner);
    inner->Release();
    // The unnamed group keeps the Flags='3' from its PropGroup element.
    CProperty* unnamedGroup = Sub(group, "Group");
    EXPECT_EQ(3u, unnamedGroup->Get_Flags());
    unnamedGroup->Release();

    // A null element or a null group makes Load_Properties answer 0 without loading.
    EXPECT_EQ(0, PropBinding::Load_Properties(nullptr, group));
    EXPECT_EQ(0, PropBinding::Load_Properties(element, nullptr));
    group->Release();
    root->Release();
    element->Release();
    // Expects nothing printed while the document is released, once the groups, root and element
    // have each dropped their reference.
    testing::internal::CaptureStdout();
    doc->Release();
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "releasing the tree releases every element";
}

TEST(PropBinding, SavingWritesValuesBackAndNewPropertiesAppearInReverse)
{
    IBDoc* doc = Parse(
        "<Root><Element Name='Plugin' GUID='{C6206BEB-C4FA-B267-15AA-B3B2B4AC316D}'>"
        "<Prop Name='Size' Type='Int' Value='11' Min='5' Max='48' Desc='keep'/>"
        "<Prop Name='Font' Type='Text' Value='Mono'/>"
        "<Prop Name='Mode' Type='Enum' Index='5'><Item Text='a' Value='0'/><Item Text='b' Value='1'/></Prop>"
        "<Prop Name='Broken' Type='Int' Value='3' Min='0'/>"
        "</Element></Root>");
    ASSERT_NE(nullptr, doc);
    CProperty* root = Make_Root();
    // Get_Node finds the existing Plugin element by its GUID, so "Plugin" is only the name a
    // created element would take.
    Tz::IBNode* element = PropBinding::Get_Node(doc, &Tz::GUID_VIEWER_TRACE, "Plugin");
    ASSERT_NE(nullptr, element);
    CProperty* group = Load_Under(root, "Plugin", element);
    element->Release();

    CProperty* size = Sub(group, "Size");
    // LLONG_MAX lies above Max 48, yet the expected text shows it saved unclamped with Flags 32.
    size->Set_Value(9223372036854775807LL);
    size->Set_Flags(0x20);
    size->Release();
    CProperty* font = Sub(group, "Font");
    // A null text is saved as Value="" and at the next load reads back empty and non-null.
    font->Set_Value(static_cast<const char*>(nullptr));
    font->Release();
    // Properties created at run time have no element yet; the expected text shows them appended
    // after the loaded ones in reverse creation order, writing Name and Flags before Type.
    for (const char* name : {"A", "B", "C"}) {
        CProperty* created = nullptr;
        ASSERT_TRUE(CProperty::Create(group, CProperty::eText, name, created));
        created->Set_Value(name);
        created->Release();
    }
    CProperty* number = nullptr;
    ASSERT_TRUE(CProperty::Create(group, CProperty::eInt, "D", number));
    number->Set_Value(-9223372036854775807LL - 1);
    // The full negative range, so LLONG_MIN is written as both Value and Min and must survive the
    // round trip.
    number->Set_Range(LLONG_MIN, 0);
    number->Set_Desc("min");
    number->Release();
    CProperty* list = nullptr;
    ASSERT_TRUE(CProperty::Create(group, CProperty::eEnum, "E", list));
    list->Add_Item("x", 5);
    list->Add_Item("y", 6);
    list->Set_Current_Index(1);
    list->Release();
    CProperty* nested = nullptr;
    // A slash in the name creates group G with Inner below it, saved as nested PropGroups.
    ASSERT_TRUE(CProperty::Create(group, CProperty::eGroup, "G/Inner", nested));
    nested->Release();
    CProperty* orphan = nullptr;
    // Orphan hangs directly under the root, whose data is bound to no element, so it is absent
    // from the saved text.
    ASSERT_TRUE(CProperty::Create(root, CProperty::eText, "Orphan", orphan));
    orphan->Set_Value("never written");
    orphan->Release();

    EXPECT_EQ(1, PropBinding::Save_Properties(root));
    const std::string first = Save_Text(doc);
    // Mode's out-of-range Index is saved as -1; Broken, with Min but no Max, was never loaded and
    // keeps its original attributes with no Flags; the Element itself gains Flags="0".
    const std::string expected =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
        "<Root>\n"
        "    <Element Name=\"Plugin\" GUID=\"{C6206BEB-C4FA-B267-15AA-B3B2B4AC316D}\" Flags=\"0\">\n"
        "        <Prop Name=\"Size\" Type=\"Int\" Value=\"9223372036854775807\" Min=\"5\" Max=\"48\" Desc=\"keep\""
        " Flags=\"32\" />\n"
        "        <Prop Name=\"Font\" Type=\"Text\" Value=\"\" Flags=\"0\" />\n"
        "        <Prop Name=\"Mode\" Type=\"Enum\" Index=\"-1\" Flags=\"0\">\n"
        "            <Item Text=\"a\" Value=\"0\" />\n"
        "            <Item Text=\"b\" Value=\"1\" />\n"
        "        </Prop>\n"
        "        <Prop Name=\"Broken\" Type=\"Int\" Value=\"3\" Min=\"0\" />\n"
        "        <PropGroup Name=\"G\">\n"
        "            <PropGroup Name=\"Inner\" />\n"
        "        </PropGroup>\n"
        "        <Prop Name=\"E\" Flags=\"0\" Type=\"Enum\" Index=\"1\">\n"
        "            <Item Text=\"x\" Value=\"5\" />\n"
        "            <Item Text=\"y\" Value=\"6\" />\n"
        "        </Prop>\n"
        "        <Prop Name=\"D\" Desc=\"min\" Flags=\"0\" Type=\"Int\" Value=\"-9223372036854775808\""
        " Min=\"-9223372036854775808\" Max=\"0\" />\n"
        "        <Prop Name=\"C\" Flags=\"0\" Type=\"Text\" Value=\"C\" />\n"
        "        <Prop Name=\"B\" Flags=\"0\" Type=\"Text\" Value=\"B\" />\n"
        "        <Prop Name=\"A\" Flags=\"0\" Type=\"Text\" Value=\"A\" />\n"
        "    </Element>\n"
        "</Root>\n";
    EXPECT_EQ(expected, first);

    // Saved again, the new properties are updated in place rather than appended twice (bound groups now get
    // their flags written, as every bound property does).
    EXPECT_EQ(1, PropBinding::Save_Properties(root));
    std::string second = expected;
    for (const char* group : {"<PropGroup Name=\"G\"", "<PropGroup Name=\"Inner\""}) {
        // find plus strlen points just past the group's Name attribute, where the second save puts
        // Flags="0" for the groups that were new the first time.
        const size_t at = second.find(group) + strlen(group);
        second.insert(at, " Flags=\"0\"");
    }
    EXPECT_EQ(second, Save_Text(doc));
    // A null root makes Save_Properties answer 0.
    EXPECT_EQ(0, PropBinding::Save_Properties(nullptr));
    group->Release();
    root->Release();

    // Read back at the next start: the new properties in the order they were written, the values as saved.
    CProperty* again = Make_Root();
    element = PropBinding::Get_Node(doc, &Tz::GUID_VIEWER_TRACE, "Plugin");
    CProperty* reread = Load_Under(again, "Plugin", element);
    element->Release();
    // On reload the groups come first, then properties in document order, so the new ones keep the
    // reversed order E, D, C, B, A in which they were written.
    const std::vector<std::string> order = {"G", "Size", "Font", "Mode", "E", "D", "C", "B", "A"};
    EXPECT_EQ(order, Child_Names(reread));
    CProperty* font2 = Sub(reread, "Font");
    std::string text = "x";
    bool isNull = true;
    font2->Get_Value_Copy(text, &isNull);
    // The value that was null at save time now reads as an empty, non-null string.
    EXPECT_FALSE(isNull);
    EXPECT_EQ("", text);
    font2->Release();
    CProperty* d = Sub(reread, "D");
    long long value = 0;
    d->Get_Value(value);
    // LLONG_MIN survives the round trip through text.
    EXPECT_EQ(LLONG_MIN, value);
    d->Release();
    reread->Release();
    again->Release();
    testing::internal::CaptureStdout();
    doc->Release();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(PropBinding, TemplateLoadsIntoTheCoreGroupInItsOrder)
{
    size_t size = 0;
    // Config_Template returns the built-in template's bytes and reports their length through size.
    const unsigned char* data = Config_Template(size);
    IBDoc* doc = IBDoc_Load_Buffer(data, size);
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* rootElement = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst("Root", &rootElement));
    Tz::IBNode* coreElement = nullptr;
    ASSERT_EQ(0, rootElement->GetChildFirst("Core", &coreElement));
    rootElement->Release();
    CProperty* root = Make_Root();
    CProperty* core = Load_Under(root, "Core", coreElement);
    coreElement->Release();

    // The Core group's children in template order, its groups before its property.
    EXPECT_EQ((std::vector<std::string>{"User Interface", "Logging", "Crash dump folder"}), Child_Names(core));
    CProperty* ui = Sub(core, "User Interface");
    EXPECT_EQ((std::vector<std::string>{"Off-Line streams", "Minimize to tray", "On top", "New items on top",
                                        "Auto-expand new items", "Auto view", "Convert stream time"}),
              Child_Names(ui));
    ui->Release();
    // The current index picks the item whose text is "Disabled" and whose value is 0.
    CProperty* enable = Sub(core, "Logging/Enable");
    int32_t index = -1;
    enable->Get_Current_Index(index);
    const char* text = nullptr;
    long long value = 1;
    ASSERT_TRUE(enable->Get_Item(static_cast<uint32_t>(index), text, value));
    EXPECT_STREQ("Disabled", text);
    EXPECT_EQ(0, value);
    enable->Release();

    // The trace viewer's element lists its groups before its properties.
    Tz::IBNode* viewer = PropBinding::Get_Node(doc, &Tz::GUID_VIEWER_TRACE, "Viewer: K3 Trace");
    // The viewer element is found by GUID; the name passed to Get_Node applies only if one has to
    // be created.
    CProperty* trace = Load_Under(root, "Viewer: K3 Trace", viewer);
    viewer->Release();
    EXPECT_EQ((std::vector<std::string>{"Columns", "External IDE", "Font size", "Font Name", "Row Height",
                                        "Item description", "Show Title"}),
              Child_Names(trace));
    trace->Release();

    // Loading and saving without changes leaves every value as it was; bound groups only gain their flags.
    const std::string before = Save_Text(doc);
    // The text before this save is taken after loading, so the comparison covers only what
    // Save_Properties changes.
    PropBinding::Save_Properties(root);
    std::string after = Save_Text(doc);
    const std::string added = " Flags=\"0\"";
    // Each PropGroup opening tag loses one Flags="0"; the check against the next '>' keeps the
    // erase inside that tag.
    for (size_t at = after.find("<PropGroup "); at != std::string::npos; at = after.find("<PropGroup ", at + 1)) {
        const size_t flags = after.find(added, at);
        if (flags != std::string::npos && flags < after.find('>', at)) {
            after.erase(flags, added.size());
        }
    }
    // With the added group flags removed, the saved text must equal the text before the save.
    EXPECT_EQ(before, after);
    core->Release();
    root->Release();
    doc->Release();
}

TEST(PropBinding, GroupsNestedToTheDocumentBoundLoadAndSaveWithoutRecursion)
{
    // Root and Core take two levels; the groups fill the rest, the deepest holding one property.
    const size_t groups = BDOC_DEPTH_MAX - 3;
    std::string text = "<Root Version=\"19\"><Core>";
    for (size_t i = 0; i < groups; ++i) {
        text += "<PropGroup Name=\"G\">";
    }
    text += "<Prop Name=\"Deepest\" Type=\"Int\" Value=\"7\" Min=\"0\" Max=\"10\"/>";
    for (size_t i = 0; i < groups; ++i) {
        text += "</PropGroup>";
    }
    text += "</Core></Root>";
    IBDoc* doc = Parse(text);
    ASSERT_NE(nullptr, doc);
    Tz::IBNode* root = nullptr;
    Tz::IBNode* core = nullptr;
    ASSERT_EQ(0, doc->GetChildFirst("Root", &root));
    ASSERT_EQ(0, root->GetChildFirst("Core", &core));

    CProperty* tree = Make_Root();
    CProperty* group = Load_Under(tree, "Core", core);
    // Walk down to the property at the bottom, change it and add one beside it at run time.
    CProperty* node = group;
    // An extra reference on group lets the loop release whichever node it leaves, group included,
    // while group keeps the reference released at the end.
    node->Add_Ref();
    size_t levels = 0;
    // Sub returns null when a node has no "G" child, so the loop stops at the deepest group,
    // having counted each level.
    for (CProperty* child = Sub(node, "G"); child != nullptr; child = Sub(node, "G")) {
        node->Release();
        node = child;
        ++levels;
    }
    EXPECT_EQ(groups, levels);
    CProperty* deepest = Sub(node, "Deepest");
    ASSERT_NE(nullptr, deepest);
    deepest->Set_Value(9LL);
    deepest->Release();
    CProperty* added = nullptr;
    ASSERT_TRUE(CProperty::Create(node, CProperty::eText, "Added", added));
    added->Set_Value("new");
    added->Release();
    node->Release();

    // The save must reach the bottom level, writing both the changed value and the property added
    // there.
    EXPECT_EQ(1, PropBinding::Save_Properties(tree));
    const std::string saved = Save_Text(doc);
    // On failure only the text's length is printed, since the document is long.
    EXPECT_NE(std::string::npos, saved.find("Name=\"Deepest\" Type=\"Int\" Value=\"9\"")) << saved.size();
    EXPECT_NE(std::string::npos, saved.find("<Prop Name=\"Added\" Flags=\"0\" Type=\"Text\" Value=\"new\""))
        << saved.size();

    group->Release();
    tree->Release();
    core->Release();
    root->Release();
    doc->Release();
}

} // namespace

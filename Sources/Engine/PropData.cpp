// Reading and writing the PropGroup and Prop elements of the configuration document as property trees.
#include "Engine/PropData.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/BNode.h"

namespace {

// Large enough for any 64-bit value with its sign and terminator.
constexpr size_t NUMBER_TEXT = 32;

const char* Attr_Text(Tz::IBNode* node, const char* name)
{
    char* value = nullptr;
    return node->GetAttrText(name, &value) == 0 ? value : nullptr;
}

// Decimal, leading blanks allowed, reading stops at the first other character; no digits gives 0 and values
// beyond 64 bits clamp to the nearest limit.
long long Read_Number(const char* text)
{
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    return end == text ? 0 : value;
}

void Write_Number(Tz::IBNode* node, const char* name, long long value)
{
    char text[NUMBER_TEXT];
    snprintf(text, sizeof(text), "%lld", value);
    node->SetAttrText(name, text);
}

uint32_t Read_Flags(Tz::IBNode* node)
{
    int flags = 0;
    return node->GetAttrInt32("Flags", &flags) == 0 ? static_cast<uint32_t>(flags) : 0;
}

// The element a property is bound to, or null (unbound, bound to nothing, or no user data).
Tz::IBNode* Bound_Node(CProperty* property, bool& hasData)
{
    CProperty::IData* data = property->Get_Data();
    hasData = data != nullptr;
    // Every user data on the core's tree is a CPropData.
    return data != nullptr ? static_cast<CPropData*>(data)->Get_Node() : nullptr;
}

void Bind(CProperty* property, Tz::IBNode* element)
{
    property->Set_Data(new CPropData(element));
}

// The group made from a PropGroup element, with one reference for the caller, or null when a property of that
// name exists (then the group is skipped with everything inside it).
CProperty* Load_Group(Tz::IBNode* child, CProperty* parent)
{
    const char* name = Attr_Text(child, "Name");
    CProperty* group = nullptr;
    if (!CProperty::Create(parent, CProperty::eGroup, name != nullptr ? name : "Group", group) || group == nullptr) {
        return nullptr;
    }
    Bind(group, child);
    group->Set_Flags(Read_Flags(child));
    return group;
}

void Load_Prop(Tz::IBNode* child, CProperty* parent)
{
    const char* type = Attr_Text(child, "Type");
    const char* name = Attr_Text(child, "Name");
    if (type == nullptr || name == nullptr) {
        return;
    }
    const std::string typeText = type;
    const std::string nameText = name;
    const char* desc = Attr_Text(child, "Desc");
    const std::string descText = desc != nullptr ? desc : "";
    const bool hasDesc = desc != nullptr;
    const uint32_t flags = Read_Flags(child);

    CProperty* property = nullptr;
    if (BNode::Same_Name(typeText.c_str(), "Int")) {
        const char* value = Attr_Text(child, "Value");
        const char* min = Attr_Text(child, "Min");
        const char* max = Attr_Text(child, "Max");
        if (value == nullptr || min == nullptr || max == nullptr) {
            return;
        }
        const long long number = Read_Number(value);
        const long long low = Read_Number(min);
        const long long high = Read_Number(max);
        if (!CProperty::Create(parent, CProperty::eInt, nameText.c_str(), property) || property == nullptr) {
            return;
        }
        property->Set_Value(number);
        if (low < high) {
            property->Set_Range(low, high);  // clamps the value into the range
        }
    } else if (BNode::Same_Name(typeText.c_str(), "Text")) {
        const char* value = Attr_Text(child, "Value");
        const std::string valueText = value != nullptr ? value : "";
        const bool hasValue = value != nullptr;
        if (!CProperty::Create(parent, CProperty::eText, nameText.c_str(), property) || property == nullptr) {
            return;
        }
        property->Set_Value(hasValue ? valueText.c_str() : static_cast<const char*>(nullptr));
    } else if (BNode::Same_Name(typeText.c_str(), "Enum")) {
        int index = 0;
        if (child->GetAttrInt32("Index", &index) != 0) {
            index = 0;
        }
        if (!CProperty::Create(parent, CProperty::eEnum, nameText.c_str(), property) || property == nullptr) {
            return;
        }
        Tz::IBNode* item = nullptr;
        child->GetChildFirst("Item", &item);
        while (item != nullptr) {
            const char* text = Attr_Text(item, "Text");
            const char* value = Attr_Text(item, "Value");
            if (text != nullptr && value != nullptr) {
                property->Add_Item(text, Read_Number(value));
            }
            Tz::IBNode* next = nullptr;
            item->GetNext("Item", &next);
            item->Release();
            item = next;
        }
        property->Set_Current_Index(index);
    } else {
        return;
    }
    property->Set_Desc(hasDesc ? descText.c_str() : nullptr);
    property->Set_Flags(flags);
    Bind(property, child);
    property->Release();
}

// One element whose children are still to be read, and the group they go under; both referenced.
struct stPending
{
    Tz::IBNode* element;
    CProperty* group;
};

// Builds the properties of one element's children (groups first, then properties, each in document order) and
// queues each new group with its element, instead of descending into it: a document may nest its groups deeply.
void Load_Children(Tz::IBNode* element, CProperty* group, std::vector<stPending>& pending)
{
    for (const char* kind : {"PropGroup", "Prop"}) {
        Tz::IBNode* child = nullptr;
        element->GetChildFirst(kind, &child);
        while (child != nullptr) {
            if (kind[4] == 'G') {
                if (CProperty* made = Load_Group(child, group)) {
                    child->Add_Ref();
                    pending.push_back({child, made});
                }
            } else {
                Load_Prop(child, group);
            }
            Tz::IBNode* next = nullptr;
            child->GetNext(kind, &next);
            child->Release();
            child = next;
        }
    }
}

// A new element under the parent's element for a property made at run time.
void Write_New(CProperty* property, Tz::IBNode* parentElement)
{
    const CProperty::eType type = property->Get_Type();
    Tz::IBNode* element = nullptr;
    if (parentElement->AddChildEmpty(type == CProperty::eGroup ? "PropGroup" : "Prop", &element) != 0 ||
        element == nullptr) {
        return;
    }
    element->SetAttrText("Name", property->Get_Name());
    if (type != CProperty::eGroup) {
        std::string desc;
        if (property->Get_Desc_Copy(desc)) {
            element->SetAttrText("Desc", desc.c_str());
        }
        element->SetAttrInt32("Flags", static_cast<int>(property->Get_Flags()));
        if (type == CProperty::eInt) {
            long long value = 0;
            long long min = 0;
            long long max = 0;
            property->Get_Value(value);
            property->Get_Range(min, max);
            element->SetAttrText("Type", "Int");
            Write_Number(element, "Value", value);
            Write_Number(element, "Min", min);
            Write_Number(element, "Max", max);
        } else if (type == CProperty::eText) {
            std::string text;
            bool isNull = true;
            property->Get_Value_Copy(text, &isNull);
            element->SetAttrText("Type", "Text");
            if (!isNull) {
                element->SetAttrText("Value", text.c_str());
            }
        } else if (type == CProperty::eEnum) {
            int32_t index = -1;
            property->Get_Current_Index(index);
            element->SetAttrText("Type", "Enum");
            element->SetAttrInt32("Index", index);
            const uint32_t count = property->Get_Items_Count();
            for (uint32_t i = 0; i < count; ++i) {
                const char* text = nullptr;
                long long value = 0;
                Tz::IBNode* item = nullptr;
                if (!property->Get_Item(i, text, value) || element->AddChildEmpty("Item", &item) != 0) {
                    continue;
                }
                item->SetAttrText("Text", text != nullptr ? text : "");
                Write_Number(item, "Value", value);
                item->Release();
            }
        }
    }
    Bind(property, element);
    element->Release();
}

void Write_Bound(CProperty* property, Tz::IBNode* element)
{
    switch (property->Get_Type()) {
    case CProperty::eEnum: {
        int32_t index = -1;
        property->Get_Current_Index(index);
        element->SetAttrInt32("Index", index);
        break;
    }
    case CProperty::eText: {
        // A cleared text is written as an empty value, so it stays cleared after a restart.
        std::string text;
        property->Get_Value_Copy(text);
        element->SetAttrText("Value", text.c_str());
        break;
    }
    case CProperty::eInt: {
        long long value = 0;
        property->Get_Value(value);
        Write_Number(element, "Value", value);
        break;
    }
    default:
        break;
    }
    element->SetAttrInt32("Flags", static_cast<int>(property->Get_Flags()));
}

// Writes one property: into its element when bound, into a new element under its parent's when unbound.
void Save_One(CProperty* property)
{
    bool hasData = false;
    Tz::IBNode* element = Bound_Node(property, hasData);
    if (element != nullptr) {
        Write_Bound(property, element);
    } else if (!hasData) {
        CProperty* parent = property->Get_Parent();
        if (parent != nullptr) {
            bool parentHasData = false;
            Tz::IBNode* parentElement = Bound_Node(parent, parentHasData);
            if (parentElement != nullptr) {
                Write_New(property, parentElement);
            }
            parent->Release();
        }
    }
}

} // namespace

CPropData::CPropData(Tz::IBNode* element) : m_element(element)
{
    if (m_element != nullptr) {
        m_element->Add_Ref();
    }
}

CPropData::~CPropData()
{
    if (m_element != nullptr) {
        m_element->Release();
    }
}

void CPropData::Release()
{
    delete this;
}

namespace PropBinding {

Tz::IBNode* Get_Node(IBDoc* document, const GUID* guid, const char* name, bool* appendFailed)
{
    if (document == nullptr || guid == nullptr) {
        return nullptr;
    }
    Tz::IBNode* root = nullptr;
    if (document->GetChildFirst("Root", &root) != 0) {
        return nullptr;
    }
    // From the first Element on, every following element counts, whatever its name.
    Tz::IBNode* element = nullptr;
    root->GetChildFirst("Element", &element);
    while (element != nullptr) {
        GUID found{};
        if (Tz::GUID_From_Text(Attr_Text(element, "GUID"), found) && Tz::GUID_Equal(found, *guid)) {
            root->Release();
            return element;
        }
        Tz::IBNode* next = nullptr;
        element->GetNext(&next);
        element->Release();
        element = next;
    }
    Tz::IBNode* created = nullptr;
    if (root->AddChildEmpty("Element", &created) == 0 && created != nullptr) {
        if (name != nullptr) {
            created->SetAttrText("Name", name);
        }
        char text[Tz::GUID_TEXT_SIZE];
        Tz::GUID_To_Text(*guid, text);
        created->SetAttrText("GUID", text);
    }
    if (created == nullptr && appendFailed != nullptr) {
        *appendFailed = true;
    }
    root->Release();
    return created;
}

int Load_Properties(Tz::IBNode* element, CProperty* group)
{
    if (element == nullptr || group == nullptr) {
        return 0;
    }
    // Each group's own children keep their order whichever group is filled first.
    std::vector<stPending> pending;
    Load_Children(element, group, pending);
    while (!pending.empty()) {
        const stPending next = pending.back();
        pending.pop_back();
        Load_Children(next.element, next.group, pending);
        next.element->Release();
        next.group->Release();
    }
    return 1;
}

int Save_Properties(CProperty* property)
{
    if (property == nullptr) {
        return 0;
    }
    // Depth first with an explicit stack, in the order a recursive walk would take: the property, then each child
    // from the last to the first with everything below it. Each entry holds its own reference.
    property->Add_Ref();
    std::vector<CProperty*> stack{property};
    while (!stack.empty()) {
        CProperty* current = stack.back();
        stack.pop_back();
        Save_One(current);
        if (current->Get_Type() == CProperty::eGroup) {
            const uint32_t count = current->Get_SubItems_Count();
            for (uint32_t i = 0; i < count; ++i) {
                CProperty* child = nullptr;
                if (current->Get_SubItem_By_Index(i, child) && child != nullptr) {
                    stack.push_back(child);
                }
            }
        }
        current->Release();
    }
    return 1;
}

} // namespace PropBinding

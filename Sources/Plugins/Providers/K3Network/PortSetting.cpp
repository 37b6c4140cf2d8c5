// The network provider's port setting.
#include "PortSetting.h"

#include <cctype>
#include <cstring>

#include "Property.h"

namespace PortSetting
{
namespace
{
// The "Value" text of the element's property "Port"; false when the element has none.
bool Raw_Port(Tz::IBNode* node, std::string& text)
{
    // A null element counts as one with no "Port" property, so Read falls back to the group's
    // stored value.
    if (!node)
    {
        return false;
    }
    bool found = false;
    Tz::IBNode* child = nullptr;
    node->GetChildFirst("Prop", &child);
    // The walk stops at the first "Prop" child whose Name is "Port" and which has a Value
    // attribute; a later duplicate is never looked at.
    while (child && !found)
    {
        char* name = nullptr;
        char* value = nullptr;
        if (child->GetAttrText("Name", &name) == 0 && name && strcmp(name, "Port") == 0 &&
            child->GetAttrText("Value", &value) == 0)
        {
            // A Value attribute that yields a null pointer gives empty text, which Parse turns
            // into 0.
            text = value ? value : "";
            found = true;
        }
        Tz::IBNode* next = nullptr;
        child->GetNext("Prop", &next);
        // The child is released only after its sibling has been fetched from it, so the walk never
        // uses a released node.
        child->Release();
        child = next;
    }
    // When the loop stops on a match, `child` already holds the next sibling, which still needs
    // releasing.
    if (child)
    {
        child->Release();
    }
    return found;
}
} // namespace

uint16_t Parse(const char* text)
{
    if (!text)
    {
        return 0;
    }
    while (isspace(static_cast<unsigned char>(*text)))
    {
        ++text;
    }
    uint32_t value = 0;
    const char* digits = text;
    while (isdigit(static_cast<unsigned char>(*text)))
    {
        // Checking after each digit keeps `value` from wrapping on long inputs: "70000" reaches
        // 7000, then 70000 > 65535 gives 0.
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        if (value > 65535)
        {
            return 0;
        }
        ++text;
    }
    while (isspace(static_cast<unsigned char>(*text)))
    {
        ++text;
    }
    // No digits at all ("" or "abc") or anything after the trailing blanks ("80x") gives 0, and so
    // does "0" itself; " 80 " gives 80.
    return text == digits || *text ? 0 : static_cast<uint16_t>(value);
}

uint16_t Read(Tz::IBNode* node, CProperty* group, std::string& problem)
{
    problem.clear();
    CProperty* setting = nullptr;
    // Without a group or a "Port" sub-item, the default is returned and `problem` stays empty.
    if (!group || !group->Get_SubItem("Port", setting) || !setting)
    {
        return DEFAULT_PORT;
    }
    std::string shown;
    uint16_t port = 0;
    if (Raw_Port(node, shown))
    {
        port = Parse(shown.c_str());
    }
    else
    {
        long long value = 0;
        // If the value cannot be read, `shown` stays empty and `port` stays 0, so the message
        // quotes empty text.
        if (setting->Get_Value(value))
        {
            shown = std::to_string(value);
            port = value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
        }
    }
    if (!port)
    {
        problem = "Provider: K3 network: the \"Port\" setting \"" + shown +
                  "\" is not a number from 1 to 65535; the default port " + std::to_string(DEFAULT_PORT) +
                  " is used instead";
        // What the settings show is what is used, and the configuration keeps it.
        setting->Set_Value(static_cast<long long>(DEFAULT_PORT));
        port = DEFAULT_PORT;
    }
    // Releases the sub-item that Get_SubItem handed out.
    setting->Release();
    return port;
}

} // namespace PortSetting

// The "Port" setting of the network provider, checked as the user wrote it: a number from 1 to 65535, else the
// default port with the reason (the property tree has already turned a word into 0 and clamped 70000 to 65535,
// so the configuration element's own text is what tells).
#pragma once

#include <cstdint>
#include <string>

#include "Interfaces/TzPlugin.h"

namespace PortSetting
{

constexpr uint16_t DEFAULT_PORT = 9009;

// The port to listen on. `node` is the plug-in's configuration element (may be null: the group's value is checked
// then). A setting that cannot be used gives the default, sets the group's value to it and explains in `problem`.
uint16_t Read(Tz::IBNode* node, CProperty* group, std::string& problem);

// The value a port text stands for: 1..65535 written as decimal digits (blanks around allowed), else 0.
uint16_t Parse(const char* text);

} // namespace PortSetting

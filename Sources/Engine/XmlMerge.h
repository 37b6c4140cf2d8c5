// Upgrading an older configuration document by the built-in merge document, checking its version, and
// preparing the configuration file at start-up from the built-in template when it cannot be used.
#pragma once

#include <cstddef>
#include <string>

#include "Interfaces/TzBNode.h"

// The version the built-in template carries and the merge document leads up to.
constexpr int CONFIG_VERSION = 19;
// The oldest version the built-in merge document upgrades; older files are replaced by the template.
constexpr int CONFIG_OLDEST_MERGEABLE = 17;
// The oldest version the server runs with; a file still older after the upgrade is replaced by the template.
constexpr int CONFIG_OLDEST_USABLE = 18;

// Applies, in one pass, every block of the merge document whose target is the configuration's current
// version, chaining the steps. Each block is applied whole or not at all. Answers nonzero only when the
// document changed, so the caller saves exactly then; 0 also when an argument is missing or there is no Root.
int Merge(IBDoc* config, IBDoc* merge);

// Runs the edits of one block from its first Element against the configuration's Root. Nonzero when every
// edit succeeded; edits before a failure stay applied (Merge only calls it once a trial run succeeded).
int MergeElements(Tz::IBNode* root, Tz::IBNode* first);

// The element of the configuration that a path designates, with one reference for the caller, or null.
Tz::IBNode* GetPath(Tz::IBNode* element, Tz::IBNode* path);

// Nonzero when the document's Root carries a Version, read as GetAttrInt32 reads it, of at least minimum.
int Validate(IBDoc* document, int minimum);

// The built-in documents, as the server carries them (UTF-16 LE with a byte-order mark).
const unsigned char* Config_Template(size_t& size);
const unsigned char* Config_Merge(size_t& size);

// Makes the file at path a usable configuration: a file that loads and can be upgraded is merged (and saved
// only when that changed it); a file that does not load, is too old, or is still too old after the upgrade is
// renamed to a backup beside it and the template is written in its place; a missing file gets the template. Answers true when the file may be used.
// backup receives the path of the backup when one was made, so the user can be told where it is.
bool Prepare_Configuration(const char* path, std::string& backup);

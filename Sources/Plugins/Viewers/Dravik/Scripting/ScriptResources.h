// The built-in files of the script tools (new-script template, help pages and their pictures) live in a resource
// file of the static library; nothing else refers to it, so every user registers it first.
#pragma once

void Load_Script_Resources();

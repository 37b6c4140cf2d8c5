// libFuzzer target: the text file back-end's reading of a "/K3.Roll=" value. The input is the value; the back-end
// must take exactly what the binary file sink's reader takes, and never more than one time of day per entry.
// The back-end is never initialised, so no folder or file is made.
#include "ClFileRules.h"
#include "ClTextFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A zero byte ends an option value: what follows it never reaches a reader.
    const std::string value(reinterpret_cast<const char*>(data), size);
    const char* text = value.c_str();

    K3File::sRollRule rule;
    K3File::Parse_Roll(text, &rule);

    CClTextFile file;
    file.Parse_Roll(text);
    if (file.Get_Roll_Kind() != rule.mode || file.Get_Roll_Value() != rule.value ||
        file.Get_Roll_Times() != rule.times)
    {
        __builtin_trap();
    }
    if (rule.mode == K3File::eRoll_Age && (rule.value == 0 || rule.value > K3File::kMaxRollHours * K3File::kMsPerHour))
    {
        __builtin_trap();
    }
    if (rule.times.size() > value.size() / 3)
    {
        __builtin_trap();
    }
    return 0;
}

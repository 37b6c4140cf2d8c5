// Arbitrary bytes as two match expressions (split at the first NUL byte): the first is set and evaluated over
// fixed records, then the second, then the predicate is cleared and evaluated once more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Predicate_Trace.h"

namespace
{

void Evaluate(CPr_Trace* predicate)
{
    static char message[] = "Connection timeout after 30 s (retry 3 of 5) \"quoted\" $5";
    static char noEnd[4] = {'a', 'b', 'c', 'd'};
    char file[] = "Sources/main.cpp";
    char func[] = "Run";

    Tz::stTrace records[4];
    memset(records, 0, sizeof(records));
    records[0].dwLevel = 3;
    records[0].wID = 31;
    records[0].wLine = 110;
    records[0].qwTime = 0x01CC6728F4A8C000ull;
    records[0].pFileName = file;
    records[0].pFunction = func;
    records[0].pText = message;
    records[0].qwTextSize = sizeof(message);
    records[1].dwLevel = 0xFFFFFFFFu;       // out of range, texts absent
    records[1].wID = 0xFFFF;
    records[1].qwTime = ~0ull;
    records[2].pText = noEnd;               // not terminated within its capacity
    records[2].qwTextSize = sizeof(noEnd);
    records[2].pFileName = file;
    records[3] = records[0];
    records[3].qwTextSize = 0;

    for (const Tz::stTrace& record : records)
    {
        predicate->Check(&record);
    }
    predicate->Check(nullptr);
    predicate->Is_Text_Search();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const size_t split = strnlen(text, size);
    const std::string first(text, split);
    const std::string second = split < size ? std::string(text + split + 1, size - split - 1) : std::string();

    CPr_Trace* predicate = new CPr_Trace();
    predicate->Set_Time_Offset(0x01CC000000000000ull);
    predicate->Set_Predicate(first.c_str());
    if (strnlen(predicate->Get_Error(), CPredicate::ERROR_SIZE) >= CPredicate::ERROR_SIZE)
    {
        __builtin_trap();
    }
    Evaluate(predicate);
    predicate->Set_Predicate(second.c_str());
    Evaluate(predicate);
    predicate->Clear();
    Evaluate(predicate);
    predicate->Release();
    return 0;
}

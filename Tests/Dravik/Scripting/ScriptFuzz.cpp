// Feeds arbitrary bytes to the script engine as a script text, then runs what loads through its protocol: Init,
// a few samples and the report. Whatever the text, the engine gives a report or an error text and never crashes.
#include "ITimeFormatter.h"
#include "Script.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

class CFormatter : public ITimeFormatter
{
public:
    bool Format_Time(uint64_t time, char* buffer, size_t size) override
    {
        snprintf(buffer, size, "%llu", static_cast<unsigned long long>(time));
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFormatter formatter;
    CScript script(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size)), &formatter);
    script.Init(QStringLiteral("Counter"), -1.0, 1.0);
    for (uint64_t time = 0; time < 4; ++time) {
        script.Push_Sample(time * 10, static_cast<double>(time) - 1.5);
    }
    const QString report = script.GetReport();
    if (script.Get_Failed() && report.isEmpty()) {
        __builtin_trap();
    }
    script.ReInit();
    script.GetReport();
    return 0;
}

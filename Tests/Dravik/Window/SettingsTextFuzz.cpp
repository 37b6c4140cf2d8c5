// Feeds arbitrary bytes to what the viewer reads from its configuration element: a stored limit is a number or no
// value (and a number is stored again as a text that reads back the same bits), and any process and stream names
// find, create and match their session without a crash.
#include "SessionKey.h"
#include "dravik.h"

#include "Interfaces/TzBNode.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    double            value = 0;
    if (CDravik::Read_Limit(text.c_str(), value) && !std::isnan(value))
    {
        double again = 0;
        const QByteArray stored = CDravik::Limit_Text(value);
        if (!CDravik::Read_Limit(stored.constData(), again) || memcmp(&value, &again, sizeof(value)) != 0)
        {
            __builtin_trap();
        }
    }

    // The bytes split into a process and a stream name at their first zero byte.
    const size_t  split = text.find('\0');
    const QString process = QString::fromUtf8(text.substr(0, split).c_str());
    const QString stream = QString::fromUtf8(split == std::string::npos ? "" : text.c_str() + split + 1);
    IBDoc*        doc = IBDoc_Create();
    Tz::IBNode*   plugin = nullptr;
    if (!doc || doc->AddChildEmpty("Element", &plugin) != 0 || !plugin)
    {
        __builtin_trap();
    }
    Tz::IBNode* created = ViewerSession::Find(plugin, process, stream, true);
    Tz::IBNode* found = ViewerSession::Find(plugin, process.toUpper(), stream.toLower(), false);
    if (!created || !ViewerSession::Matches(created, process, stream))
    {
        __builtin_trap();
    }
    if (found)
    {
        found->Release();
    }
    created->Release();
    plugin->Release();
    doc->Release();
    return 0;
}

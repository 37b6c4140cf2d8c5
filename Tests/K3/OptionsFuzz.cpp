// libFuzzer target: option strings of K3_Create_Client on the null sink, and the value parsers of the roll, pool,
// file count and folder size options. Input: the option text (the part behind its first zero byte, if any, is fed to
// the value parsers as one value each).
#include "ClFileRules.h"
#include "K3.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char*  text = reinterpret_cast<const char*>(data);
    const size_t split = strnlen(text, size);
    // Options are looked up by their first match: the sink chosen here cannot be replaced by the input, so no
    // network, file or console sink is ever made.
    std::string options = "/K3.Sink=Null /K3.On=1 " + std::string(text, split);
    IK3_Client* client = K3_Create_Client(options.c_str());
    if (client)
    {
        for (const char* prefix : {"/K3.Roll=", "/K3.Pool=", "/K3.Files=", "/K3.FSize=", "/K3.Verb=", "/K3.Name="})
        {
            client->Get_Argument(prefix);
        }
        client->Release();
    }
    K3_Last_Error();

    // The value parsers read a zero-terminated value, copied so that a read past it is caught.
    const std::string value(split < size ? text + split + 1 : text, split < size ? size - split - 1 : split);
    std::vector<char> copy(value.begin(), value.end());
    copy.push_back('\0');
    K3File::sRollRule rule;
    K3File::Parse_Roll(copy.data(), &rule);
    K3File::Roll_Shown_Length(copy.data());
    K3File::sPoolSize pool{};
    K3File::Size_Pool(copy.data(), &pool);
    K3File::File_Count_Limit(copy.data());
    K3File::Total_Size_Limit(copy.data());
    K3File::Read_Decimal(copy.data(), copy.size() - 1);
    std::vector<uint32_t> times;
    K3File::Parse_Rolling_Time(copy.data(), copy.size() - 1, &times);
    return 0;
}

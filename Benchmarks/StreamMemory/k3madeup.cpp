// Made-up K3 programs for madeup.sh: raw datagrams of the protocol, as a sender nobody checked sends them. Each
// program greets, and each of its telemetry channels sends one value for each of its counter ids (declared first
// when asked), or with --sites each of its trace channels describes that many call sites of --site-bytes bytes each
// (no calls); then the programs stay, silent, for the hold time, and end without a bye.
//
//   k3madeup --port N [--programs 10] [--channels 8] [--ids 4100] [--step 15] [--declared] [--hold SECONDS]
//            [--sites N --site-bytes 8000]
//
// Prints one JSON line once everything was sent and answered: what was sent, and how many windows were kept.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MadeUpProgram.h"

int main(int argc, char** argv)
{
    uint32_t port = 9009;
    uint32_t programs = 10;
    uint32_t channels = 8;
    uint32_t ids = 4100;
    uint32_t step = 15;
    bool declared = false;
    uint32_t hold = 0;
    uint32_t sites = 0;
    uint32_t siteBytes = 8000;
    for (int i = 1; i < argc; i++)
    {
        const std::string option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == "--declared")
        {
            declared = true;
        }
        else if (valued && option == "--port")
        {
            port = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--programs")
        {
            programs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--channels")
        {
            channels = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--ids")
        {
            ids = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--step")
        {
            step = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--hold")
        {
            hold = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--sites")
        {
            sites = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--site-bytes")
        {
            siteBytes = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else
        {
            std::fprintf(stderr, "k3madeup: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (port == 0 || port > 65535 || channels == 0 || channels > 32 || ids == 0 || ids > 65536 || step == 0 ||
        uint64_t{ids - 1} * step > 0xFFFF || sites > 65536 || siteBytes < 16 || siteBytes > 60000)
    {
        std::fprintf(stderr, "k3madeup: the ids and sites must fit 16 bits, the channels 1 to 32, the port 1 to "
                             "65535, a site 16 to 60000 bytes\n");
        return 2;
    }
    std::vector<std::unique_ptr<CMadeUpProgram>> made;
    uint64_t sent = 0;
    uint32_t kept = 0;
    for (uint32_t p = 0; p < programs; p++)
    {
        made.push_back(std::make_unique<CMadeUpProgram>(static_cast<uint16_t>(port), 60000 + p, p + 1));
        if (!made.back()->Greet())
        {
            std::fprintf(stderr, "k3madeup: program %u was not answered\n", p);
            return 1;
        }
        for (uint32_t channel = 0; channel < channels; channel++)
        {
            std::vector<uint8_t> records;
            const std::string name = "Made up " + std::to_string(channel);
            if (sites)
            {
                // In batches of a thousand descriptions, so that the program holds a few MB at a time.
                CMadeUpProgram::Trace_Info(records, name.c_str());
                for (uint32_t i = 0; i < sites; i++)
                {
                    CMadeUpProgram::Call_Site(records, static_cast<uint16_t>(i), siteBytes);
                    if ((i + 1) % 1000 == 0 && i + 1 < sites && made.back()->Send(channel, records))
                    {
                        records.clear();
                    }
                }
            }
            else
            {
                CMadeUpProgram::Telemetry_Info(records, name.c_str());
            }
            for (uint32_t i = 0; i < ids && !sites; i++)
            {
                const auto id = static_cast<uint16_t>(i * step);
                if (declared)
                {
                    CMadeUpProgram::Counter(records, id, "c" + std::to_string(i));
                }
                CMadeUpProgram::Value(records, id, 0, i);
            }
            if (!made.back()->Send(channel, records))
            {
                std::fprintf(stderr, "k3madeup: program %u channel %u was not answered\n", p, channel);
                return 1;
            }
            kept += made.back()->Last_Result() ? 1 : 0;
        }
        sent += made.back()->Sent();
    }
    std::printf("{\"programs\":%u,\"channels\":%u,\"ids\":%u,\"step\":%u,\"declared\":%d,\"sites\":%u,"
                "\"sent\":%llu,\"kept\":%u}\n",
                programs, channels, ids, step, declared ? 1 : 0, sites, static_cast<unsigned long long>(sent), kept);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    return 0;
}

// A program that sends telemetry through K3 as its command line says: "/K3." options choose the sink (read by the
// library from the command line), then the channel name and the seconds to run. Three counters get one sample each
// per millisecond; the program then ends, and with it the stream.
#include "K3.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; i++)
    {
        if (std::strncmp(argv[i], "/K3.", 4) != 0)
        {
            arguments.push_back(argv[i]);
        }
    }
    if (arguments.size() != 2)
    {
        std::fprintf(stderr, "usage: DravikTelemetryChild /K3.<option>... <channel> <seconds>\n");
        return 2;
    }
    IK3_Client* client = K3_Create_Client(nullptr);
    if (!client)
    {
        std::fprintf(stderr, "no client\n");
        return 1;
    }
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, arguments[0].c_str(), nullptr);
    if (!telemetry)
    {
        client->Release();
        std::fprintf(stderr, "no telemetry channel\n");
        return 1;
    }
    uint16_t ids[3] = {};
    const char* names[3] = {"Live/Sine", "Live/Saw", "Live/Steps"};
    for (int i = 0; i < 3; i++)
    {
        telemetry->Create(names[i], 0.0, -1e9, 100.0, 1e9, 1, &ids[i]);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(std::strtol(arguments[1].c_str(), nullptr, 10));
    auto       next = start;
    for (uint64_t n = 0; std::chrono::steady_clock::now() < end; n++)
    {
        telemetry->Add(ids[0], 50.0 + 45.0 * std::sin(static_cast<double>(n) / 300.0));
        telemetry->Add(ids[1], static_cast<double>(n % 1000) / 10.0);
        telemetry->Add(ids[2], static_cast<double>((n / 700) % 4) * 30.0);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    telemetry->Release();
    client->Release();
    return 0;
}

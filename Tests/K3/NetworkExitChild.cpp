// A program that logs through the network sink and ends at once, for the tests of what it tells on its standard
// error at its exit. Arguments: the server's port, the exit time-out in seconds, the number of calls. It prints the
// calls that were taken and how long its last Release took, in milliseconds, on its standard output.
#include "K3Client.h"
#include "K3Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        return 2;
    }
    const std::string options = std::string("/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=") + argv[1] +
                                " /K3.Eto=" + argv[2];
    const unsigned long calls = std::strtoul(argv[3], nullptr, 10);
    IK3_Client* client = K3_Create_Client(options.c_str());
    if (!client)
    {
        return 3;
    }
    IK3_Trace* trace = K3_Create_Trace(client, "Exit", nullptr);
    if (!trace)
    {
        client->Release();
        return 4;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    sK3C_Status status{};
    while (!(client->Get_Status(&status) && status.uConnected) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!status.uConnected)
    {
        return 5;
    }
    unsigned long taken = 0;
    for (unsigned long i = 0; i < calls; ++i)
    {
        taken += K3_TRACE_INFO(trace, nullptr, "call %lu", i) ? 1 : 0;
    }
    trace->Release();
    const auto start = std::chrono::steady_clock::now();
    client->Release();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("taken %lu\nrelease %lld\n", taken, static_cast<long long>(spent.count()));
    return 0;
}

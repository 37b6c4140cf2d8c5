// A program that logs through K3 as its command line says: "/K3." options choose the sink (read by the library from
// the command line), then <threads> <records per thread> <samples> [<microseconds between a thread's calls>]. Trace
// calls come from several threads with texts that tell them apart, flat out or at a steady rate; samples go to one
// telemetry counter when the sink takes telemetry. Lost connections, and calls the sink refused (each made again until
// it is taken), are told on standard error.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "K3.h"

int main(int argc, char** argv)
{
    // A child whose test or benchmark died must not go on retrying refused records for ever: it ends with its
    // parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<long> numbers;
    for (int i = 1; i < argc; i++)
    {
        if (std::strncmp(argv[i], "/K3.", 4) != 0)
        {
            numbers.push_back(std::strtol(argv[i], nullptr, 10));
        }
    }
    if (numbers.size() != 3 && numbers.size() != 4)
    {
        std::fprintf(stderr, "usage: K3LogChild /K3.<option>... <threads> <records> <samples> [<pause us>]\n");
        return 2;
    }
    const auto pause = std::chrono::microseconds(numbers.size() == 4 ? numbers[3] : 0);
    IK3_Client* client = K3_Create_Client(nullptr);
    if (!client)
    {
        return 3;
    }
    // Times the client lost its connection (and so discarded what it had queued), told on standard error.
    static std::atomic<unsigned> disconnects{0};
    std::atomic<unsigned> refused{0};
    stTrace_Conf conf{};
    conf.pConnection = [](void*, uint32_t connected) {
        if (!connected)
        {
            disconnects++;
        }
    };
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", &conf);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Engine", nullptr);  // none on a text sink
    if (!trace)
    {
        return 4;
    }
    void* module = nullptr;
    trace->Register_Module("Disk", &module);
    std::vector<std::thread> threads;
    for (long t = 0; t < numbers[0]; t++)
    {
        threads.emplace_back([&, t] {
            std::string name = "worker " + std::to_string(t);
            trace->Register_Thread(name.c_str(), 0);
            auto due = std::chrono::steady_clock::now();
            for (long i = 0; i < numbers[1]; i++)
            {
                if (pause.count())
                {
                    due += pause;
                    std::this_thread::sleep_until(due);
                }
                // A refused call (the sink's memory full for a moment) is made again, so every call arrives.
                while (!K3_TRACE(trace, static_cast<eK3Trace_Level>(i % 6), i % 2 ? module : nullptr,
                                 "thread %ld record %ld: %s %x %.3f %c", t, i, "word", static_cast<unsigned>(i * 7),
                                 i / 3.0, static_cast<char>('a' + i % 26)))
                {
                    refused++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    if (telemetry)
    {
        uint16_t counter = 0;
        telemetry->Create("Queue depth", 0, 0, 1000, 900, 1, &counter);
        for (long i = 0; i < numbers[2]; i++)
        {
            while (!telemetry->Add(counter, static_cast<double>(i % 1000)))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        telemetry->Release();
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    trace->Release();
    client->Release();
    if (disconnects)
    {
        std::fprintf(stderr, "K3LogChild %d: the connection dropped %u times\n", static_cast<int>(getpid()),
                     disconnects.load());
    }
    if (refused)
    {
        std::fprintf(stderr, "K3LogChild %d: %u calls refused\n", static_cast<int>(getpid()), refused.load());
    }
    return 0;
}

// K3Demo: a small program that logs through K3 so that a running Zelmar server has something to show.
//
//   K3Demo [seconds] [/K3.<option>=<value> ...]
//
// For the given time (default 10 s) two threads write trace records of every level from a few modules to the
// trace channel "Demo", and a telemetry channel "Demo telemetry" carries four counters. It logs to the server on
// 127.0.0.1 by default; "/K3." arguments are handed to the library, which lets them override that
// ("/K3.Addr=192.0.2.10", "/K3.Sink=FileBin /K3.Dir=/tmp/logs", ...).
#include "K3.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

const char* const DEFAULT_OPTIONS = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1";
constexpr double DEFAULT_SECONDS = 10.0;
constexpr auto TRACE_PERIOD = std::chrono::milliseconds(20);
constexpr auto TELEMETRY_PERIOD = std::chrono::milliseconds(10);

struct sModules
{
    void* network = nullptr;
    void* storage = nullptr;
    void* ui = nullptr;
};

// Writes one record of each level per round, cycling through the modules, until stop is set.
uint64_t Log_Records(IK3_Trace* trace, const sModules& modules, const char* thread, const std::atomic<bool>& stop)
{
    trace->Register_Thread(thread, 0);
    uint64_t written = 0;
    for (uint32_t round = 0; !stop.load(); ++round)
    {
        void* module = round % 3 == 0 ? modules.network : (round % 3 == 1 ? modules.storage : modules.ui);
        K3_TRACE(trace, EK3TRACE_LEVEL_TRACE, module, "%s: round %u begins", thread, round);
        K3_TRACE_DEBUG(trace, module, "%s: buffer of %u bytes at %p", thread, 64u * (round % 16 + 1),
                       static_cast<const void*>(&round));
        K3_TRACE_INFO(trace, module, "%s: request #%u served in %.2f ms", thread, round, 0.5 + (round % 40) / 8.0);
        if (round % 5 == 0)
            K3_TRACE_WARNING(trace, module, "%s: queue is %d%% full", thread, static_cast<int>(60 + round % 40));
        if (round % 25 == 0)
            K3_TRACE_ERROR(trace, module, "%s: peer %s did not answer (attempt %u)", thread, "10.0.0.7", round / 25);
        if (round % 100 == 0)
            K3_TRACE_CRITICAL(trace, module, "%s: disk almost full, %lld bytes left", thread,
                              static_cast<long long>(1000000 - round));
        written += 3 + (round % 5 == 0) + (round % 25 == 0) + (round % 100 == 0);
        std::this_thread::sleep_for(TRACE_PERIOD);
    }
    trace->Unregister_Thread(0);
    return written;
}

// Feeds four counters with smooth, easily recognised curves until stop is set.
uint64_t Log_Samples(IK3_Telemetry* telemetry, const std::atomic<bool>& stop)
{
    uint16_t sine = 0, queue = 0, load = 0, requests = 0;
    if (!telemetry->Create("Sine", -100.0, -90.0, 100.0, 90.0, 1, &sine) ||
        !telemetry->Create("Queue depth", 0.0, 0.0, 500.0, 400.0, 1, &queue) ||
        !telemetry->Create("CPU load (%)", 0.0, 0.0, 100.0, 95.0, 1, &load) ||
        !telemetry->Create("Requests", 0.0, 0.0, 1000.0, 900.0, 1, &requests))
    {
        std::fprintf(stderr, "K3Demo: the telemetry counters could not be created\n");
        return 0;
    }
    uint64_t written = 0;
    for (uint32_t tick = 0; !stop.load(); ++tick)
    {
        const double t = tick / 100.0;
        telemetry->Add(sine, 100.0 * std::sin(t));
        telemetry->Add(queue, static_cast<double>(tick * 7 % 500));
        telemetry->Add(load, 50.0 + 40.0 * std::sin(t / 3.0) * std::cos(t * 1.7));
        telemetry->Add(requests, static_cast<double>(100 + tick * 3 % 800));
        written += 4;
        std::this_thread::sleep_for(TELEMETRY_PERIOD);
    }
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = DEFAULT_SECONDS;
    for (int i = 1; i < argc; ++i)
    {
        // The library reads the process's "/K3." arguments itself, and they override the options below.
        if (std::strncmp(argv[i], "/K3.", 4) == 0)
            continue;
        char* end = nullptr;
        seconds = std::strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0' || !(seconds > 0.0) || seconds > 86400.0)
        {
            std::fprintf(stderr, "usage: K3Demo [seconds (0..86400]] [/K3.<option>=<value> ...]\n");
            return 1;
        }
    }

    IK3_Client* client = K3_Create_Client(DEFAULT_OPTIONS);
    if (client == nullptr)
    {
        std::fprintf(stderr, "K3Demo: no K3 client for \"%s\" (error %u)\n", DEFAULT_OPTIONS, K3_Last_Error());
        return 1;
    }
    IK3_Trace* trace = K3_Create_Trace(client, "Demo", nullptr);
    IK3_Telemetry* telemetry = K3_Create_Telemetry(client, "Demo telemetry", nullptr);
    if (trace == nullptr)
        std::fprintf(stderr, "K3Demo: no trace channel (error %u)\n", K3_Last_Error());
    if (telemetry == nullptr) // the text sinks print trace lines only
        std::fprintf(stderr, "K3Demo: no telemetry channel on this sink, trace records only\n");

    sModules modules;
    if (trace != nullptr)
    {
        trace->Register_Module("Network", &modules.network);
        trace->Register_Module("Storage", &modules.storage);
        trace->Register_Module("UI", &modules.ui);
    }

    std::atomic<bool> stop{false};
    uint64_t records = 0, workerRecords = 0, samples = 0;
    std::thread worker;
    std::thread sampler;
    if (trace != nullptr)
        worker = std::thread([&] { workerRecords = Log_Records(trace, modules, "Worker", stop); });
    if (telemetry != nullptr)
        sampler = std::thread([&] { samples = Log_Samples(telemetry, stop); });

    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
    });
    if (trace != nullptr)
        records = Log_Records(trace, modules, "Main", stop);
    timer.join();
    if (worker.joinable())
        worker.join();
    if (sampler.joinable())
        sampler.join();

    if (trace != nullptr)
        trace->Release();
    if (telemetry != nullptr)
        telemetry->Release();
    client->Release();
    std::printf("K3Demo: %llu trace records and %llu telemetry samples in %.1f s\n",
                static_cast<unsigned long long>(records + workerRecords), static_cast<unsigned long long>(samples),
                seconds);
    return trace != nullptr ? 0 : 1;
}

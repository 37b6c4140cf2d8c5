// A program that logs a fixed set of trace calls through a client made from its own command line, for the text
// sink tests that compare its standard output line by line.
#include "K3Client.h"
#include "K3Trace.h"

#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    bool crash_in_sent = false;
    for (int i = 1; i < argc; ++i)
    {
        crash_in_sent = crash_in_sent || !strcmp(argv[i], "crash-in-sent");
    }
    IK3_Client* client = K3_Create_Client(nullptr);
    if (!client)
    {
        return 2;
    }
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    if (!trace)
    {
        client->Release();
        return 3;
    }
    void* module = nullptr;
    trace->Register_Module("Core", &module);
    trace->Register_Thread("Main", 0);

    trace->Trace(0, EK3TRACE_LEVEL_INFO, module, 101, "src/child.cpp", "main", "hello %d %s", 42, "world");
    trace->Trace(0, EK3TRACE_LEVEL_WARNING, nullptr, 102, "src/child.cpp", "main", "%#X %.3d %.0d %c", 255, 7, 0,
                 'z');
    trace->Trace(0, EK3TRACE_LEVEL_TRACE, module, 103, "src/child.cpp", "main", "%ls and %s", L"wide",
                 static_cast<const char*>(nullptr));
    trace->Trace_Managed(0, EK3TRACE_LEVEL_ERROR, module, 10, "managed.cpp", "Managed", "managed text");
    std::thread worker([trace, module] {
        trace->Register_Thread("Worker", 0);
        trace->Trace(0, EK3TRACE_LEVEL_CRITICAL, module, 105, "src\\worker.cpp", "Worker", "from %s", "worker");
        trace->Unregister_Thread(0);
    });
    worker.join();
    trace->Trace(0, EK3TRACE_LEVEL_DEBUG, module, 106, "child.cpp", "main", "%5s|%-4d|%+d", "cut", 3, 4);

    if (crash_in_sent)
    {
        // A record whose bytes cannot be read: the sink faults while it copies them under its lock.
        K3_Set_Crash_Handler();
        sK3C_Data_Chunk chunk{reinterpret_cast<const void*>(16), 64};
        client->Sent(0, &chunk, 1, 64);
        return 5;
    }

    trace->Release();
    client->Release();
    return 0;
}

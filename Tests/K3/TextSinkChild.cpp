// A program that logs a fixed set of trace calls through a client made from its own command line, for the text
// sink tests that compare its standard output line by line.
#include "K3Client.h"
#include "K3Trace.h"

#include <thread>

int main()
{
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

    K3_TRACE_INFO(trace, module, "hello %d %s", 42, "world");
    K3_TRACE_WARNING(trace, nullptr, "%#X %.3d %.0d %c", 255, 7, 0, 'z');
    K3_TRACE(trace, EK3TRACE_LEVEL_TRACE, module, "%ls and %s", L"wide", static_cast<const char*>(nullptr));
    trace->Trace_Managed(0, EK3TRACE_LEVEL_ERROR, module, 10, "managed.cpp", "Managed", "managed text");
    std::thread worker([trace, module] {
        trace->Register_Thread("Worker", 0);
        K3_TRACE_CRITICAL(trace, module, "from %s", "worker");
        trace->Unregister_Thread(0);
    });
    worker.join();
    K3_TRACE_DEBUG(trace, module, "%5s|%-4d|%+d", "cut", 3, 4);

    trace->Release();
    client->Release();
    return 0;
}

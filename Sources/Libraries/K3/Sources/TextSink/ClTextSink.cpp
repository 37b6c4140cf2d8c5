// The console back-end and the choice of a text back-end by the "/K3.Sink=" option.
#include "ClTextSink.h"

#include "ClTextFile.h"
#include "ClTextSyslog.h"
#include "Client.h"

#include <cstdio>
#include <new>
#include <strings.h>

CClTextSink* CClTextSink::Create(char** arguments, int32_t count)
{
    const char* sink = Get_Argument_Text_Value(arguments, count, "/K3.Sink=");
    if (sink && !strcasecmp(sink, "FileTxt"))
    {
        return new (std::nothrow) CClTextFile();
    }
    if (sink && !strcasecmp(sink, "Syslog"))
    {
        return new (std::nothrow) CClTextSyslog();
    }
    return new (std::nothrow) CClTextConsole();
}

CClTextConsole::~CClTextConsole()
{
    fflush(stdout);
}

uint32_t CClTextConsole::Initialize(char**, int32_t)
{
    return 0;
}

uint32_t CClTextConsole::Log(const sLog&, const char* text, size_t length)
{
    // Written with the C library like the journal's lines, so both keep their order on the shared output.
    if (length)
    {
        fwrite(text, 1, length, stdout);
    }
    fputc('\n', stdout);
    return 0;
}

uint32_t CClTextConsole::DumpBuffers()
{
    fflush(stdout);
    return 0;
}

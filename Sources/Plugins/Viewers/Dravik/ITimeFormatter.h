// Turns a telemetry time (100 ns ticks from the stream start) into the viewer's local date and time text. The viewer
// window lends it to scripts and to the script editor, which call it from their own threads.
#pragma once

#include <cstddef>
#include <cstdint>

class ITimeFormatter
{
public:
    virtual bool Format_Time(uint64_t time, char* buffer, size_t size) = 0;

protected:
    ~ITimeFormatter() = default;
};

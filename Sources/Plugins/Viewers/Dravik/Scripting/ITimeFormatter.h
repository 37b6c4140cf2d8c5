// The viewer's time-to-text service, lent by the viewer window to analysis scripts and the script editor. Scripts
// call it from their own threads, so an implementation must be safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

class ITimeFormatter
{
public:
    // Writes the text of a time (100 ns ticks from the stream start) into the buffer, zero-terminated.
    virtual bool Format_Time(uint64_t time, char* buffer, size_t size) = 0;

protected:
    // Never destroyed through this interface.
    ~ITimeFormatter() = default;
};

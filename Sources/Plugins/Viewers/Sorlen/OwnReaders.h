// Readers of their own for the threads that read one long stretch of a trace stream at once (a search, a CSV
// export), opened through the storage's Tz::ITraceReaders: each decodes apart from the others, so the threads do
// not wait for one shared decoder. A storage that does not offer them leaves the stretch to one thread.
#pragma once

#include <cstddef>
#include <vector>

#include "Interfaces/TzPlugin.h"

class COwnReaders
{
public:
    // No more threads than this for one stretch, however many cores there are.
    static constexpr unsigned MAX_THREADS = 16;

    COwnReaders() = default;
    ~COwnReaders();
    COwnReaders(const COwnReaders&) = delete;
    COwnReaders& operator=(const COwnReaders&) = delete;

    // The threads worth starting for one stretch on this machine: one per core, at most MAX_THREADS.
    static unsigned Threads();

    // Opens up to `count` readers over the records of `reader`; false, keeping none, when fewer than two open
    // (one thread gains nothing over the shared reader).
    bool Open(Tz::ITraceReaders* opener, Tz::ITraceReader* reader, unsigned count);
    void Close();

    size_t Size() const { return m_cReaders.size(); }
    Tz::ITraceReader* operator[](size_t index) const { return m_cReaders[index]; }

private:
    std::vector<Tz::ITraceReader*> m_cReaders;
};

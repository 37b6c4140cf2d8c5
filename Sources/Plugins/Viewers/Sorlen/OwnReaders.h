// Readers of their own for the threads that read one long stretch of a trace stream at once (a search, a CSV
// export), opened through the storage's Tz::ITraceReaders: each decodes apart from the others, so the threads do
// not wait for one shared decoder. A storage that does not offer them leaves the stretch to one thread. Each such
// thread also evaluates a match expression of its own, a copy of the shared one.
#pragma once

#include <cstddef>
#include <vector>

#include "Interfaces/TzPlugin.h"

class CPr_Trace;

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

// One helper thread's copy of a match expression: threads that evaluate at once then share no memory, where the
// shared expression would hand its slots from thread to thread record by record. Without a copy (it could not be
// made) the shared expression is evaluated, which allows several threads too.
class COwnExpression
{
public:
    // `shared` may be null: every record matches.
    explicit COwnExpression(CPr_Trace* shared);
    ~COwnExpression();
    COwnExpression(const COwnExpression&) = delete;
    COwnExpression& operator=(const COwnExpression&) = delete;

    bool Matches(const Tz::stTrace& record);

private:
    CPr_Trace* m_pShared;
    CPr_Trace* m_pCopy = nullptr;
};

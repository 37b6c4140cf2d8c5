// Readers of their own for the threads of one stretch.
#include "OwnReaders.h"

#include <algorithm>
#include <thread>

COwnReaders::~COwnReaders()
{
    Close();
}

unsigned COwnReaders::Threads()
{
    return std::max(1u, std::min(std::thread::hardware_concurrency(), MAX_THREADS));
}

bool COwnReaders::Open(Tz::ITraceReaders* opener, Tz::ITraceReader* reader, unsigned count)
{
    Close();
    if (!opener || !reader)
    {
        return false;
    }
    count = std::min(count, MAX_THREADS);
    for (unsigned i = 0; i < count; ++i)
    {
        Tz::ITraceReader* own = nullptr;
        if (opener->Open_Own_Reader(reader, &own) != Tz::eOk || !own)
        {
            break;
        }
        m_cReaders.push_back(own);
    }
    if (m_cReaders.size() < 2)
    {
        Close();
        return false;
    }
    return true;
}

void COwnReaders::Close()
{
    for (Tz::ITraceReader* own : m_cReaders)
    {
        own->Release();
    }
    m_cReaders.clear();
}

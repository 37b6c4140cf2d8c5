// Readers of their own for the threads of one stretch.
#include "OwnReaders.h"

#include <algorithm>
#include <new>
#include <thread>

#include "Predicate_Trace.h"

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

COwnExpression::COwnExpression(CPr_Trace* shared)
    : m_pShared(shared)
{
    if (!shared)
    {
        return;
    }
    m_pCopy = new (std::nothrow) CPr_Trace();
    if (!m_pCopy)
    {
        return;
    }
    // The shared expression's text was accepted once, so it is accepted again into the same expression; without
    // one the copy, like the shared expression, matches every record.
    const char* text = shared->Get_Text();
    if (text[0] && !m_pCopy->Set_Predicate(text))
    {
        m_pCopy->Release();
        m_pCopy = nullptr;
        return;
    }
    m_pCopy->Set_Time_Offset(shared->Get_Time_Offset());
}

COwnExpression::~COwnExpression()
{
    if (m_pCopy)
    {
        m_pCopy->Release();
    }
}

bool COwnExpression::Matches(const Tz::stTrace& record)
{
    if (!m_pShared)
    {
        return true;
    }
    if (m_pCopy)
    {
        // This thread's alone: evaluated in place, without the shared expression's hand-over between threads.
        return static_cast<CPredicate*>(m_pCopy)->Check(static_cast<const void*>(&record)) != 0;
    }
    return m_pShared->Check(&record) == 0;
}

/*
 * The telemetry live-stream fake's methods: each call adds to its own counter, Is_Active and
 * Get_Connection_State answer from values the test switches, and Close turns the stream inactive
 * and finished. References are only counted; the group's one reference is taken in the constructor
 * and given back in the destructor.
 */
#include "LiveStream.h"

#include "Property.h"

CFakeLiveStream::CFakeLiveStream(CProperty* group)
    : m_pGroup(group)
{
    if (m_pGroup)
    {
        m_pGroup->Add_Ref();
    }
}

CFakeLiveStream::~CFakeLiveStream()
{
    if (m_pGroup)
    {
        m_pGroup->Release();
    }
}

int32_t CFakeLiveStream::Add_Ref()
{
    m_aCalls[eAdd_Ref]++;
    return ++m_iReferences;
}

int32_t CFakeLiveStream::Release()
{
    m_aCalls[eRelease]++;
    return --m_iReferences;
}

int32_t CFakeLiveStream::Is_Active(uint32_t* active)
{
    m_aCalls[eIs_Active]++;
    // An injected failure is answered before anything is written, so active keeps the caller's
    // value.
    if (const int32_t failure = m_iActive_Failure.load())
    {
        return failure;
    }
    if (active)
    {
        *active = m_bActive ? 1 : 0;
    }
    return Tz::eOk;
}

int32_t CFakeLiveStream::Get_Connection_State(Tz::stStreamState* state)
{
    m_aCalls[eGet_Connection_State]++;
    if (state)
    {
        state->dwState = m_uState;
    }
    return Tz::eOk;
}

int32_t CFakeLiveStream::Get_Prop(CProperty*& prop)
{
    m_aCalls[eGet_Prop]++;
    prop = m_pGroup;
    if (m_pGroup)
    {
        m_pGroup->Add_Ref();
    }
    return Tz::eOk;
}

int32_t CFakeLiveStream::Close()
{
    m_aCalls[eClose]++;
    m_bActive = false;
    m_uState = Tz::eStreamFinished;
    return Tz::eOk;
}

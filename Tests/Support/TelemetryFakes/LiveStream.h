// A live-stream object for the viewer's tests: whether it is still active and its connection state are switched by
// the test at any time; it lends the property group it was given. Counts its calls; thread-safe.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>

class CFakeLiveStream : public Tz::IStreamEx
{
public:
    enum eMethod : uint32_t
    {
        eAdd_Ref,
        eRelease,
        eIs_Active,
        eGet_Connection_State,
        eGet_Prop,
        eClose,
        eMethods
    };

    // group may be null; one reference is held on it while the object lives.
    explicit CFakeLiveStream(CProperty* group = nullptr);
    virtual ~CFakeLiveStream();
    CFakeLiveStream(const CFakeLiveStream&) = delete;
    CFakeLiveStream& operator=(const CFakeLiveStream&) = delete;

    void Set_Active(bool active) { m_bActive = active; }
    void Set_State(Tz::eStreamConnection state) { m_uState = state; }
    // Is_Active then answers this result and writes nothing.
    void Set_Active_Failure(int32_t result) { m_iActive_Failure = result; }

    uint64_t Calls(eMethod method) const { return m_aCalls[method].load(); }
    int32_t  References() const { return m_iReferences.load(); }

    int32_t Reserved_Slot0() override { return Tz::eNotDone; }
    // The test owns the object: the count is only kept.
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Reserved_Slot3() override { return Tz::eNotDone; }
    int32_t Is_Active(uint32_t* active) override;
    int32_t Get_Connection_State(Tz::stStreamState* state) override;
    int32_t Get_Prop(CProperty*& prop) override;
    int32_t Close() override;

private:
    CProperty*            m_pGroup;
    std::atomic<bool>     m_bActive{true};
    std::atomic<uint32_t> m_uState{Tz::eStreamOnline};
    std::atomic<int32_t>  m_iActive_Failure{0};
    std::atomic<uint64_t> m_aCalls[eMethods] = {};
    std::atomic<int32_t>  m_iReferences{1};
};

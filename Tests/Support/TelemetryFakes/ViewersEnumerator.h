// The host's enumerator of open viewers, for the viewer's tests: lists the viewers the test adds (without holding
// them) and hands each out with one reference, as the main window does.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class CFakeViewersEnumerator : public Tz::IViewersEnumerator
{
public:
    void Add(Tz::IViewer* viewer);
    void Remove(Tz::IViewer* viewer);

    uint64_t Count_Calls() const { return m_qwCount_Calls.load(); }
    uint64_t Get_Calls() const { return m_qwGet_Calls.load(); }

    unsigned int  GetViewersCount() override;
    Tz::IViewer*  GetViewer(unsigned int index) override;

private:
    std::mutex                m_cMutex;
    std::vector<Tz::IViewer*> m_cViewers;
    std::atomic<uint64_t>     m_qwCount_Calls{0};
    std::atomic<uint64_t>     m_qwGet_Calls{0};
};

// The core dispatcher: a stream's type chooses its storage plug-in.
#include "CoreDispatcher.h"

namespace
{
// Returns the first plug-in, in index order, whose info reports the wanted GUID, skipping null
// entries and those whose Get_Info fails; nullptr when none matches. No reference is added to the
// result.
Tz::IPlugin* Find(Tz::IPluginsEnumerator* storages, const GUID& wanted)
{
    for (unsigned int index = 0; index < storages->Get_Count(); index++)
    {
        Tz::IPlugin* plugin = storages->Get_Plugin(index);
        Tz::stPluginInfo info{};
        if (plugin && plugin->Get_Info(info) == Tz::eOk && Tz::GUID_Equal(info.sGUID, wanted))
        {
            return plugin;
        }
    }
    return nullptr;
}
} // namespace

// The dispatcher keeps the core alive for its own lifetime; the destructor gives this reference
// back.
CCoreDispatcher::CCoreDispatcher(Tz::IUnknown* core) : m_core(core)
{
    if (m_core)
    {
        m_core->Add_Ref();
    }
}

// Only the core and the enumerator are released: no references were taken for m_trace and
// m_telemetry.
CCoreDispatcher::~CCoreDispatcher()
{
    if (m_storages)
    {
        m_storages->Release();
    }
    if (m_core)
    {
        m_core->Release();
    }
}

int32_t CCoreDispatcher::Query_Interface(Tz::eInterface, void*& out)
{
    out = nullptr;
    return Tz::eUnknownInterface;
}

int32_t CCoreDispatcher::Add_Ref()
{
    return ++m_count;
}

// The count starts at 1. The decremented value is returned from the local, because this may
// already be deleted.
int32_t CCoreDispatcher::Release()
{
    int32_t count = --m_count;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

// Works once: a second call fails because m_storages is set. A missing trace storage still gives
// eOk with m_trace null. Telemetry prefers the V2 storage and falls back to V1.
int32_t CCoreDispatcher::Initialize()
{
    void* out = nullptr;
    if (m_storages || !m_core || m_core->Query_Interface(Tz::eStoragesEnumerator, out) != Tz::eOk || !out)
    {
        return Tz::eFailure;
    }
    m_storages = static_cast<Tz::IPluginsEnumerator*>(out);
    m_trace = Find(m_storages, Tz::GUID_STORAGE_TRACE);
    m_telemetry = Find(m_storages, Tz::GUID_STORAGE_TELEMETRY_V2);
    if (!m_telemetry)
    {
        m_telemetry = Find(m_storages, Tz::GUID_STORAGE_TELEMETRY_V1);
    }
    return Tz::eOk;
}

// Chooses by the stream's type GUID alone; other types, or a type whose storage was not found,
// give nullptr.
Tz::IPlugin* CCoreDispatcher::Dispatch(const Tz::stStreamInfo& info)
{
    if (Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TRACE))
    {
        return m_trace;
    }
    if (Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TELEMETRY))
    {
        return m_telemetry;
    }
    return nullptr;
}

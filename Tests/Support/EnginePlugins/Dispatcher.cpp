// Dispatcher fixture: its priority is the n-th number of ZELMAR_FIXTURE_PRIORITIES, n being the order in which
// dispatcher libraries were created in the process; it chooses the first storage of the core's enumerator that
// supports the stream, or nothing when ZELMAR_FIXTURE_DISPATCH is "none".
#include "FixturePlugin.h"

#include <atomic>

namespace
{
// A dispatcher counts its own references: the caller of Create_Dispatcher owns the first one, and
// the object deletes itself when the count reaches zero.
class CFixtureDispatcher final : public virtual Tz::IDispatcher
{
public:
    // The listed priority is narrowed to uint8_t, so a value above 255 wraps.
    CFixtureDispatcher(Tz::IUnknown* core, unsigned index)
        : m_core(core),
          m_priority(static_cast<uint8_t>(Fixture::Env_List(Fixture::ENV_PRIORITIES, index, 5))),
          m_none(Fixture::Env_Text(Fixture::ENV_DISPATCH) == "none")
    {
        // The core stays referenced for the dispatcher's whole life; Release drops that reference
        // in its last call.
        m_core->Add_Ref();
    }

    // No interface is answered, so callers can reach the object only through the IDispatcher
    // pointer they were given.
    int32_t Query_Interface(Tz::eInterface, void*&) override { return Tz::eUnknownInterface; }
    int32_t Add_Ref() override { return ++m_count; }

    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            Fixture::Journal("%s release dispatcher", FIXTURE_NAME);
            // m_storages is set only by a successful Initialize, so a dispatcher that was never
            // initialised releases only the core.
            if (m_storages) {
                m_storages->Release();
            }
            m_core->Release();
            delete this;
        }
        return count;
    }

    int32_t Initialize() override
    {
        Fixture::Journal("%s Initialize", FIXTURE_NAME);
        void* out = nullptr;
        // Without a storages enumerator, Initialize fails and m_storages stays null, so Dispatch
        // chooses nothing.
        if (m_core->Query_Interface(Tz::eStoragesEnumerator, out) != Tz::eOk || !out) {
            return Tz::eFailure;
        }
        m_storages = static_cast<Tz::IPluginsEnumerator*>(out);
        return Tz::eOk;
    }

    Tz::IPlugin* Dispatch(const Tz::stStreamInfo& info) override
    {
        // Quiet turns off only this journal line; the other calls always log.
        if (!Fixture::Quiet()) {
            Fixture::Journal("%s Dispatch", FIXTURE_NAME);
        }
        if (m_none || !m_storages) {
            return nullptr;
        }
        // The first storage in enumerator order that supports the stream type wins, and no Add_Ref
        // is taken on it here.
        for (size_t i = 0; i < m_storages->Get_Count(); ++i) {
            Tz::IPlugin* storage = m_storages->Get_Plugin(i);
            if (storage && storage->Is_Stream_Supported(&info.sType) == Tz::eOk) {
                return storage;
            }
        }
        return nullptr;
    }

    uint8_t GetPriority() override
    {
        Fixture::Journal("%s GetPriority %u", FIXTURE_NAME, m_priority);
        return m_priority;
    }

private:
    ~CFixtureDispatcher() = default;

    std::atomic<int32_t> m_count{1};
    Tz::IUnknown* m_core;
    uint8_t m_priority;
    bool m_none;
    Tz::IPluginsEnumerator* m_storages = nullptr;
};
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info) {
        return Tz::eBadArgument;
    }
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginDispatcher);
    Fixture::Journal("%s Get_Plugin_Info", FIXTURE_NAME);
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Create_Dispatcher(Tz::IUnknown* core, Tz::IBNode*, CProperty*, Tz::IDispatcher** dispatcher)
{
    if (!dispatcher || !core) {
        return Tz::eBadArgument;
    }
    // The dispatcher's index comes from the library's creation count, and it picks this
    // dispatcher's entry in the priority list.
    const unsigned index = Fixture::Next_Index("dispatcher");
    Fixture::Journal("%s Create_Dispatcher %u", FIXTURE_NAME, index);
    *dispatcher = new CFixtureDispatcher(core, index);
    return Tz::eOk;
}

// Processor fixture: journals its creation, initialisation and release.
#include "FixturePlugin.h"

#include <atomic>

namespace
{
// Processor that only journals. It answers no interface and is deleted by its last Release, with a
// journal line written just before.
class CFixtureProcessor final : public virtual Tz::IProcessor
{
public:
    int32_t Query_Interface(Tz::eInterface, void*&) override { return Tz::eUnknownInterface; }
    int32_t Add_Ref() override { return ++m_count; }

    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            Fixture::Journal("%s release processor", FIXTURE_NAME);
            delete this;
        }
        return count;
    }

    int32_t Initialize() override
    {
        Fixture::Journal("%s Initialize", FIXTURE_NAME);
        return Tz::eOk;
    }

private:
    // Private, so Release reaching 0 is the only way to destroy it.
    ~CFixtureProcessor() = default;

    std::atomic<int32_t> m_count{1};
};
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info) {
        return Tz::eBadArgument;
    }
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginProcessor);
    Fixture::Journal("%s Get_Plugin_Info", FIXTURE_NAME);
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Create_Processor(Tz::IUnknown* core, Tz::IBNode*, CProperty*, Tz::IProcessor** processor)
{
    // Journalled before the arguments are checked, so even a refused call shows in the journal.
    Fixture::Journal("%s Create_Processor", FIXTURE_NAME);
    if (!processor || !core) {
        return Tz::eBadArgument;
    }
    *processor = new CFixtureProcessor();
    return Tz::eOk;
}

// Headless viewer fixture: supports trace streams; the viewer it builds holds the reader and the live stream
// as a real viewer does and journals every call. With ZELMAR_FIXTURE_VIEWER_NULL=1 it builds nothing.
#include "FixturePlugin.h"

#include <atomic>
#include <string>

namespace
{
// Viewer handed out by Create_Viewer: it takes its own reference on the reader and the stream it
// is given, and its count starts at one for the caller, so it lives until that caller releases it.
class CFixtureViewer final : public Tz::IViewer
{
public:
    CFixtureViewer(Tz::IStorageReader* reader, Tz::IStreamEx* stream)
        : m_reader(reader), m_stream(stream)
    {
        if (m_reader) {
            m_reader->Add_Ref();
        }
        if (m_stream) {
            m_stream->Add_Ref();
        }
        // The name comes from the reader's stream info; without a reader it stays empty and the
        // recorded events read "viewer-create  stream" and so on.
        if (m_reader) {
            Tz::stStreamInfo info{};
            m_reader->Get_Info(&info);
            // The last byte is forced to a terminator so that a name filling the whole buffer
            // cannot be read past its end.
            info.pStreamName[sizeof(info.pStreamName) - 1] = '\0';
            m_name = info.pStreamName;
        }
        Fixture::Record("viewer-create " + m_name + (m_stream ? " stream" : " nostream"));
    }

    int32_t Show() override
    {
        Fixture::Journal("%s Show", FIXTURE_NAME);
        if (Fixture::Recording_Shows()) {
            Fixture::Record("viewer-show " + m_name);
        }
        return Tz::eOk;
    }

    int32_t Close() override
    {
        Fixture::Journal("%s Close", FIXTURE_NAME);
        Fixture::Record("viewer-close " + m_name);
        m_closed = true;
        return Tz::eOk;
    }

    int32_t Set_Position(Tz::IViewer* sender, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                         unsigned int, unsigned int, unsigned int, unsigned int) override
    {
        // A position change sent by this viewer itself is answered with eNotDone; one from any
        // other sender is accepted with eOk.
        return sender == this ? Tz::eNotDone : Tz::eOk;
    }

    int32_t Set_Visible(unsigned int visible) override
    {
        Fixture::Record("viewer-visible " + m_name + (visible ? " 1" : " 0"));
        return Tz::eOk;
    }
    int32_t Closed() override { return m_closed ? 1 : 0; }
    int32_t Add_Ref() override { return ++m_count; }

    int32_t Release() override
    {
        // The count returned comes from the decrement itself, so nothing is read from the object
        // after it deletes itself.
        const int32_t count = --m_count;
        if (count == 0) {
            Fixture::Journal("%s release viewer", FIXTURE_NAME);
            Fixture::Record("viewer-gone " + m_name);
            // These releases balance the Add_Ref calls in the constructor.
            if (m_reader) {
                m_reader->Release();
            }
            if (m_stream) {
                m_stream->Release();
            }
            delete this;
        }
        return count;
    }

private:
    // Private, so the only way to destroy a viewer is the last Release.
    ~CFixtureViewer() = default;

    std::atomic<int32_t> m_count{1};
    std::atomic<bool> m_closed{false};
    Tz::IStorageReader* m_reader;
    Tz::IStreamEx* m_stream;
    std::string m_name;
};
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info) {
        return Tz::eBadArgument;
    }
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginViewer);
    Fixture::Journal("%s Get_Plugin_Info", FIXTURE_NAME);
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Is_Stream_Supported(const GUID* type)
{
    // Only trace streams are accepted; the journal shows 0 for a supported type and 5 otherwise.
    const bool supported = type && Tz::GUID_Equal(*type, Tz::GUID_STREAM_TRACE);
    Fixture::Journal("%s Is_Stream_Supported %d", FIXTURE_NAME, supported ? 0 : 5);
    return supported ? Tz::eOk : Tz::eNotDone;
}

TZ_PLUGIN_EXPORT int Create_Viewer(Tz::IViewer** viewer, void*, Tz::IBNode*, Tz::IStorageReader* reader,
                                   Tz::IStreamEx* stream, CProperty*, Tz::IViewersEnumerator*)
{
    Fixture::Journal("%s Create_Viewer", FIXTURE_NAME);
    if (!viewer) {
        return Tz::eBadArgument;
    }
    *viewer = Fixture::Env_Int(Fixture::ENV_VIEWER_NULL, 0) ? nullptr : new CFixtureViewer(reader, stream);
    return Tz::eOk;
}

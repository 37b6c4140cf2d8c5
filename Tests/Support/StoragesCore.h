// A core that keeps every stream in the real storage plug-ins, trace and telemetry, loaded as the server loads them,
// and holds each stream's reader and live stream as the server's window does: for tests and benchmarks of what a
// provider and its storages hold together. It lists no storage plug-ins, so every type is taken to be kept.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"
#include "Support/StoragePlugin.h"

class CStoragesCore final : public Tz::ICore
{
public:
    struct sStream
    {
        Tz::IStorageReader* reader;     // one reference
        Tz::IStreamEx* live;            // one reference, may be null
    };

    CStoragesCore(const char* tracePlugin, const char* telemetryPlugin, const std::string& folder)
        : m_trace(tracePlugin, "Storage: K3 Trace", folder + "/trace"),
          m_telemetry(telemetryPlugin, "Storage: K3 Telemetry v2", folder + "/telemetry")
    {
    }
    ~CStoragesCore() { Drop(); }
    CStoragesCore(const CStoragesCore&) = delete;
    CStoragesCore& operator=(const CStoragesCore&) = delete;

    bool Ready() const { return m_trace.Ready() && m_telemetry.Ready(); }
    int32_t Query_Interface(Tz::eInterface id, void*& out) override
    {
        out = id == Tz::eCore ? this : nullptr;
        return out ? Tz::eOk : Tz::eUnknownInterface;
    }
    int32_t Add_Ref() override { return 2; }
    int32_t Release() override { return 1; }
    int32_t Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage) override
    {
        storage = (Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TRACE) ? m_trace : m_telemetry).Create(info);
        return storage ? Tz::eOk : Tz::eNotDone;
    }
    int32_t Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx* live) override
    {
        reader->Add_Ref();
        if (live)
        {
            live->Add_Ref();
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_streams.push_back({reader, live});
        return Tz::eOk;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_streams.size();
    }
    // The latest stream registered under this name (its reader and live stream stay the core's), or nulls.
    sStream Find(const char* name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it)
        {
            Tz::stStreamInfo info{};
            if (it->reader->Get_Info(&info) == Tz::eOk && std::strcmp(info.pStreamName, name) == 0)
            {
                return *it;
            }
        }
        return {nullptr, nullptr};
    }
    // A stored stream opened again from its files through the trace or the telemetry storage, as File > Open opens
    // it: its reader (one reference for the caller), or null when the storage refuses it.
    Tz::IStorageReader* Open(bool trace, const std::string& path) { return (trace ? m_trace : m_telemetry).Open(path); }
    // A stream's description as its row shows it.
    static std::string Description(Tz::IStorageReader* reader)
    {
        char text[512] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        return reader && reader->Get_Description(&description) == Tz::eOk ? text : "";
    }
    // Lets go of every reader and live stream, as the window does when it drops its rows.
    void Drop()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (sStream& stream : m_streams)
        {
            if (stream.live)
            {
                stream.live->Release();
            }
            stream.reader->Release();
        }
        m_streams.clear();
    }

private:
    CStoragePlugin m_trace;
    CStoragePlugin m_telemetry;
    std::mutex m_mutex;
    std::vector<sStream> m_streams;
};

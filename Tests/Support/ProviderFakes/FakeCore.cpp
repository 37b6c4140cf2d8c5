// A core for provider tests.
#include "FakeCore.h"

#include <cstring>


// Releases every reference this core took on writers and streams.
CFakeCore::~CFakeCore()
{
    Forget();
}

void CFakeCore::Forget()
{
    // The lists are swapped out under the lock, which leaves them empty, so a second Forget
    // releases nothing twice.
    std::vector<sStream> streams;
    std::vector<CMemoryWriter*> made;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        streams.swap(m_streams);
        made.swap(m_made);
    }
    // Released outside the lock: a writer's last release may call back into whoever holds it.
    for (const sStream& stream : streams)
    {
        stream.writer->Release();
        if (stream.live)
        {
            stream.live->Release();
        }
    }
    for (CMemoryWriter* writer : made)
    {
        writer->Release();
    }
}

int32_t CFakeCore::Query_Interface(Tz::eInterface id, void*& out)
{
    out = nullptr;
    // The enumerator exists only after Keep_Only. The caller receives it with a reference added.
    // Any interface other than these two gives eUnknownInterface with out left null.
    if (id == Tz::eStoragesEnumerator && m_keepOne)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_storages->Add_Ref();
        out = static_cast<Tz::IPluginsEnumerator*>(m_storages.get());
        return Tz::eOk;
    }
    if (id != Tz::eCore)
    {
        return Tz::eUnknownInterface;
    }
    Add_Ref();
    out = static_cast<Tz::ICore*>(this);
    return Tz::eOk;
}

// Replaces any earlier keeper and list; the unique_ptrs destroy the old ones. From then on
// Create_Storage refuses every other type.
void CFakeCore::Keep_Only(const GUID& type)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_kept = type;
    m_keeper = std::make_unique<CFakeStoragePlugin>(Tz::GUID_STORAGE_TRACE, type);
    m_storages = std::make_unique<CFakeStorageList>(std::vector<CFakeStoragePlugin*>{m_keeper.get()});
    m_keepOne = true;
}

int32_t CFakeCore::Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage)
{
    storage = nullptr;
    // Only refusals here are counted. A type mismatch under Keep_Only below returns eNotDone
    // without counting.
    if (!info || m_refuse)
    {
        m_refusals++;
        return Tz::eNotDone;
    }
    if (m_keepOne)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!Tz::GUID_Equal(info->sType, m_kept))
        {
            return Tz::eNotDone;
        }
    }
    auto* writer = new CMemoryWriter(*info);
    std::lock_guard<std::mutex> guard(m_mutex);
    // A new writer takes the current gate and pace. The extra reference belongs to m_made and is
    // released by Forget.
    writer->Set_Gate(m_gateOpen);
    writer->Set_Pace(m_pace);
    writer->Add_Ref();
    m_made.push_back(writer);
    storage = writer;
    return Tz::eOk;
}

int32_t CFakeCore::Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx* stream)
{
    if (!reader)
    {
        return Tz::eNotReady;
    }
    // Only this fake's own writers are accepted, because the streams are later read back through
    // them.
    auto* writer = dynamic_cast<CMemoryWriter*>(reader);
    if (!writer)
    {
        return Tz::eBadArgument;
    }
    // Both references are taken for m_streams and released in Forget; stream may be null.
    writer->Add_Ref();
    if (stream)
    {
        stream->Add_Ref();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_streams.push_back(sStream{writer, stream});
    return Tz::eOk;
}

void CFakeCore::Set_Gate(bool open)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_gateOpen = open;
    for (CMemoryWriter* writer : m_made)
    {
        // The gate reaches writers already made as well as later ones, while Set_Pace only affects
        // writers made after it.
        writer->Set_Gate(open);
    }
}

void CFakeCore::Set_Pace(std::chrono::microseconds perRecord)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pace = perRecord;
}

std::vector<CFakeCore::sStream> CFakeCore::Streams()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returns a copy without added references: the pointers stay valid only until Forget releases
    // them.
    return m_streams;
}

size_t CFakeCore::Count()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_streams.size();
}

CFakeCore::sStream CFakeCore::Find(const char* name, const GUID& type)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const sStream& stream : m_streams)
    {
        // The first stream with both the same name and the same type wins; with none, both
        // pointers are null.
        if (std::strcmp(stream.writer->Info().pStreamName, name) == 0 &&
            Tz::GUID_Equal(stream.writer->Info().sType, type))
        {
            return stream;
        }
    }
    return sStream{nullptr, nullptr};
}

// Provider fixture: registers streams from threads of its own when asked through Import with
// "register:<threads>:<count>[:nostream]", or at creation (ZELMAR_FIXTURE_AT_START), and accepts an import of a
// path that holds "import-<name>". An import of "progress:<done>:<total>" sets what it tells of its imports'
// progress; one of "counts:<refused streams>:<dropped hellos>[:<streams refused for want of memory>[:<their
// programs>[:<of those, the ones shut out>]]]" sets the server counts it tells. It keeps one
// reference to everything it registered; its last Release stops and joins its threads and then reports how many of
// those objects somebody else still holds.
#include "FixturePlugin.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
class CFixtureProvider final : public virtual Tz::IProvider, public Tz::IImportProgress, public Tz::IServerCounts
{
public:
    // Keeps the core only when it answers eCore; without it every registration counts as
    // eNotReady. The reference taken here is released at the end of Finish.
    explicit CFixtureProvider(Tz::IUnknown* core)
    {
        void* out = nullptr;
        if (core && core->Query_Interface(Tz::eCore, out) == Tz::eOk) {
            m_core = static_cast<Tz::ICore*>(out);
        }
    }

    // Answers only the progress and server-count views of this same object. Any other id gives
    // eUnknownInterface with out set to null.
    int32_t Query_Interface(Tz::eInterface id, void*& out) override
    {
        out = id == Tz::eImportProgress ? static_cast<Tz::IImportProgress*>(this) : nullptr;
        if (id == Tz::eServerCounts) {
            out = static_cast<Tz::IServerCounts*>(this);
        }
        return out ? Tz::eOk : Tz::eUnknownInterface;
    }
    int32_t Add_Ref() override { return ++m_count; }

    int32_t Get_Import_Progress(uint64_t* done, uint64_t* total) override
    {
        if (!done || !total) {
            return Tz::eBadArgument;
        }
        *done = m_done.load();
        *total = m_total.load();
        return Tz::eOk;
    }

    int32_t Get_Server_Counts(Tz::stServerCounts* counts) override
    {
        // The caller fills in qwSize, and a structure smaller than this library's is refused.
        if (!counts || counts->qwSize < sizeof(*counts)) {
            return Tz::eBadArgument;
        }
        counts->qwRefusedStreams = m_refusedStreams.load();
        counts->qwFloodHellos = m_floods.load();
        counts->qwNoMemoryStreams = m_noMemory.load();
        counts->qwNoMemoryPrograms = m_noMemoryPrograms.load();
        counts->qwNoMemoryShutOutPrograms = m_noMemoryShutOut.load();
        return Tz::eOk;
    }

    int32_t Release() override
    {
        const int32_t count = --m_count;
        if (count == 0) {
            Finish();
            delete this;
        }
        return count;
    }

    // reserved must point to 0. The path forms are tried in order: counts, progress, register, and
    // last the import token.
    int32_t Import(const char* path, uint64_t* reserved) override
    {
        Fixture::Journal("%s Import %s", FIXTURE_NAME, path ? path : "(null)");
        if (!path || !reserved || *reserved != 0) {
            return Tz::eBadArgument;
        }
        unsigned long long done = 0;
        unsigned long long size = 0;
        unsigned long long memory = 0;
        unsigned long long memoryPrograms = 0;
        unsigned long long shutOut = 0;
        // Takes two to five numbers, reusing done and size for the first two. "counts:3:4" sets
        // refused streams 3, dropped hellos 4 and the memory counts 0, while "counts:3:4:5" also
        // sets the first memory count to 5.
        const int counts =
            sscanf(path, "counts:%llu:%llu:%llu:%llu:%llu", &done, &size, &memory, &memoryPrograms, &shutOut);
        if (counts >= 2) {
            m_refusedStreams.store(done);
            m_floods.store(size);
            m_noMemory.store(counts >= 3 ? memory : 0);
            m_noMemoryPrograms.store(counts >= 4 ? memoryPrograms : 0);
            m_noMemoryShutOut.store(counts == 5 ? shutOut : 0);
            return Tz::eOk;
        }
        if (sscanf(path, "progress:%llu:%llu", &done, &size) == 2) {
            m_done.store(done);
            m_total.store(size);
            return Tz::eOk;
        }
        unsigned threads = 0;
        unsigned long total = 0;
        // "register:3:10" starts three threads that register ten streams. ":nostream" anywhere in
        // the path makes them register readers without live streams.
        if (sscanf(path, "register:%u:%lu", &threads, &total) == 2) {
            if (threads == 0 || threads > 64) {
                return Tz::eBadArgument;
            }
            Start(threads, total, strstr(path, ":nostream") == nullptr);
            return Tz::eOk;
        }
        // Any other path is accepted only when it contains "import-" followed by this library's
        // name.
        const std::string token = std::string("import-") + FIXTURE_NAME;
        return strstr(path, token.c_str()) ? Tz::eOk : Tz::eNotDone;
    }

    int32_t Reserved_Slot4() override { return Tz::eNotDone; }
    int32_t Reserved_Slot5() override { return Tz::eNotDone; }

    int32_t BreakdownNotify() override
    {
        Fixture::Journal("%s BreakdownNotify", FIXTURE_NAME);
        return Tz::eOk;
    }

    // Registers a batch before answering, so the streams exist before anybody could subscribe.
    void Register_Now(unsigned long count)
    {
        // Uses names from S0 upward and always adds live streams; the join makes the call return
        // only after the whole batch is registered.
        std::thread worker(&CFixtureProvider::Register, this, 0ul, count, true);
        worker.join();
    }

private:
    ~CFixtureProvider() = default;

    // Draws a block of numbers from m_next, so successive imports get new names, and splits it: 10
    // streams over 3 threads give S0-S2, S3-S5 and S6-S9. The threads stay in m_threads until
    // Finish joins them.
    void Start(unsigned threads, unsigned long total, bool withStream)
    {
        std::lock_guard<std::mutex> guard(m_threadsMutex);
        const unsigned long first = m_next.fetch_add(total);
        for (unsigned i = 0; i < threads; ++i) {
            const unsigned long begin = first + total * i / threads;
            const unsigned long end = first + total * (i + 1) / threads;
            m_threads.emplace_back(&CFixtureProvider::Register, this, begin, end - begin, withStream);
        }
    }

    // Each step tries to make a storage, then registers a fresh reader under "S<i>", plus a live
    // stream when asked. A failed storage is only counted and the registration goes ahead. m_stop
    // is checked before each stream, so Finish ends the loop early.
    void Register(unsigned long first, unsigned long count, bool withStream)
    {
        const bool quiet = Fixture::Quiet();
        for (unsigned long i = first; i < first + count && !m_stop; ++i) {
            const std::string name = "S" + std::to_string(i);
            Tz::stStreamInfo info{};
            info.sType = Tz::GUID_STREAM_TRACE;
            snprintf(info.pStreamName, sizeof(info.pStreamName), "%s", name.c_str());
            snprintf(info.pProcessName, sizeof(info.pProcessName), "fixture");
            Tz::IStorage* storage = nullptr;
            const int32_t created = m_core ? m_core->Create_Storage(&info, storage) : Tz::eNotReady;
            if (created != Tz::eOk || !storage) {
                ++m_noStorage;
            }
            Tz::IStorageReader* reader = Fixture::New_Reader(FIXTURE_NAME, Tz::GUID_STREAM_TRACE, name.c_str());
            Tz::IStreamEx* stream = withStream ? Fixture::New_Stream(FIXTURE_NAME, name.c_str()) : nullptr;
            const int32_t registered = m_core ? m_core->Register_New_Stream(nullptr, reader, stream)
                                              : Tz::eNotReady;
            if (registered != Tz::eOk) {
                ++m_refused;
            }
            // Counted per attempt, whether the core accepted the stream or not.
            Fixture::Count_Registered();
            if (!quiet) {
                Fixture::Journal("%s registered %s %d", FIXTURE_NAME, name.c_str(), registered);
            }
            // The provider keeps the count-1 reference of each object it made, whatever the core
            // answered; Finish gives them back.
            std::lock_guard<std::mutex> guard(m_keptMutex);
            m_readers.push_back(reader);
            if (stream) {
                m_streams.push_back(stream);
            }
        }
    }

    // Runs only from the last Release. It stops the threads and joins them first, so no thread
    // still adds to m_readers or m_streams while they are walked.
    void Finish()
    {
        m_stop = true;
        {
            std::lock_guard<std::mutex> guard(m_threadsMutex);
            for (std::thread& thread : m_threads) {
                thread.join();
            }
            m_threads.clear();
        }
        size_t held = 0;
        for (Tz::IStorageReader* reader : m_readers) {
            // A count above 0 after this provider's Release means another holder still has the
            // object.
            held += reader->Release() != 0 ? 1 : 0;
        }
        for (Tz::IStreamEx* stream : m_streams) {
            held += stream->Release() != 0 ? 1 : 0;
        }
        Fixture::Journal("%s release provider: registered %zu refused %lu without storage %lu still held %zu",
                         FIXTURE_NAME, m_readers.size(), m_refused.load(), m_noStorage.load(), held);
        // The core reference from the constructor goes back last, after every kept object has been
        // released.
        if (m_core) {
            m_core->Release();
        }
    }

    std::atomic<int32_t> m_count{1};
    // m_done and m_total hold the last values a "progress" import set.
    std::atomic<uint64_t> m_done{0};
    std::atomic<uint64_t> m_total{0};
    std::atomic<uint64_t> m_refusedStreams{0};
    std::atomic<uint64_t> m_floods{0};
    std::atomic<uint64_t> m_noMemory{0};
    std::atomic<uint64_t> m_noMemoryPrograms{0};
    std::atomic<uint64_t> m_noMemoryShutOut{0};
    Tz::ICore* m_core = nullptr;
    std::mutex m_threadsMutex;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    // Next stream number that a "register" import draws from.
    std::atomic<unsigned long> m_next{0};
    std::atomic<unsigned long> m_refused{0};
    std::atomic<unsigned long> m_noStorage{0};
    std::mutex m_keptMutex;
    std::vector<Tz::IStorageReader*> m_readers;
    std::vector<Tz::IStreamEx*> m_streams;
};
} // namespace

TZ_PLUGIN_EXPORT int Get_Plugin_Info(Tz::stPluginInfo* info)
{
    if (!info) {
        return Tz::eBadArgument;
    }
    Fixture::Fill_Info(info, FIXTURE_NAME, Tz::ePluginProvider);
    Fixture::Journal("%s Get_Plugin_Info", FIXTURE_NAME);
    return Tz::eOk;
}

TZ_PLUGIN_EXPORT int Create_Provider(Tz::IUnknown* core, Tz::IBNode*, CProperty*, Tz::IProvider** provider)
{
    // Journalled first, so refused and failing calls also show in the journal.
    Fixture::Journal("%s Create_Provider", FIXTURE_NAME);
    if (!provider || !core) {
        return Tz::eBadArgument;
    }
    // Any nonzero value of ENV_PROVIDER_FAIL fails the call before a provider is made.
    if (Fixture::Env_Int(Fixture::ENV_PROVIDER_FAIL, 0)) {
        return Tz::eFailure;
    }
    auto* created = new CFixtureProvider(core);
    const long atStart = Fixture::Env_Int(Fixture::ENV_AT_START, 0);
    // Streams asked for at start are registered before the provider is handed to the caller.
    if (atStart > 0) {
        created->Register_Now(static_cast<unsigned long>(atStart));
    }
    *provider = created;
    return Tz::eOk;
}

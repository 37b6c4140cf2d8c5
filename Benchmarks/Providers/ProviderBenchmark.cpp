// Trace records per second from a K3 client over loopback: into the trace storage through the network provider
// (stored and readable, nothing lost), beside the same client delivering to the test server end, which only puts
// the chunks back together (the network sink's own rate). Both count from the first call to the last record
// arriving where it is going. Then many programs at once (separate processes, two threads each, flat out) into the
// provider and the trace storage, beside the same programs writing through the client's own file sink.
//
// "On four cores": in the many-program runs the server's threads (the provider's receive and protocol threads, the
// feed's writer and the storage's flusher) are pinned to the first four cores the benchmark may use, and the
// programs, both in the server run and in the file sink run beside it, to the others; with fewer than eight cores
// nothing is pinned and the label says so. The server runs across the repetitions, the first of which pays for its
// start. The server's CPU time (every thread of this process but the main one, which starts and waits for the
// programs) is shown per record, also its part in the program alone (user), and as the cores it kept busy. Each run
// also tells how often the programs' connections dropped (a server whose answers come late is taken for gone) and
// the calls their sinks refused meanwhile, with their share of all calls (each made again until taken).
//
// A hello flood beside a client: 70,000 hellos from one address, each from a new port, as fast as this process can
// send them, while a prober that greeted before pings every 10 ms and a K3 client logs 900 records: the pings'
// answer times (p50, p99, max, and those unanswered within a second), the hellos the provider dropped by its bound
// on new connections, and every record stored.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "K3.h"
#include "K3ServerEnd.h"
#include "NetProvider.h"
#include "Property.h"
#include "RepeatedFailure.h"
#include "Support/StoragePlugin.h"
#include "TPacket.h"
#include "Support/TempFolder.h"
// After the provider's header: Qt's keyword macros would take its names.
#ifdef ZELMAR_PROGRAM_BENCH
#include <QApplication>
#include <fstream>

#include "Engine/Zelmar.h"
#include "Support/FreePort.h"
#include "dezovez.h"
#endif

namespace
{
constexpr int BATCH = 200000;

void Log_Batch(IK3_Trace* trace, int batch)
{
    for (int i = 0; i < batch; i++)
    {
        while (!K3_TRACE_INFO(trace, nullptr, "record %d of the %s run, value %f", i, "benchmark", i * 0.25))
        {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

// Counts trace data records in reassembled chunks.
uint64_t Data_Records(const uint8_t* data, size_t size)
{
    uint64_t count = 0;
    size_t at = 0;
    while (size - at >= 4)
    {
        uint32_t header;
        std::memcpy(&header, data + at, sizeof(header));
        uint32_t length = K3_Record_Size(header);
        if (length < 4 || length > size - at)
        {
            break;
        }
        count += (K3_Record_Type(header) == K3_RECORD_TYPE_TRACE && K3_Record_Subtype(header) == 2) ? 1 : 0;
        at += length;
    }
    return count;
}

// The stored streams' readers, all together: the records they count and what their descriptions tell.
class CReaders
{
public:
    CReaders() = default;
    CReaders(const CReaders&) = delete;
    CReaders& operator=(const CReaders&) = delete;
    ~CReaders() { Clear(); }
    // Gives the readers back (before their plug-ins are unloaded).
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (Tz::IStorageReader* reader : m_readers)
        {
            reader->Release();
        }
        m_readers.clear();
    }
    // Takes the caller's reference.
    void Adopt(Tz::IStorageReader* reader)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_readers.push_back(reader);
    }
    // Records the storages were told were lost, from their descriptions ("<n> records, <lost> lost, ...").
    uint64_t Lost()
    {
        uint64_t total = 0;
        Each_Description([&](const char* text) {
            unsigned long long records = 0;
            unsigned long long lost = 0;
            if (std::sscanf(text, "%llu %*[^,], %llu lost", &records, &lost) == 2)
            {
                total += lost;
            }
        });
        return total;
    }
    // Records the programs numbered that never reached the server, from the descriptions ("...; <n> records
    // numbered by the program never arrived"): what they discarded (also calls they refused and made again).
    uint64_t Unarrived()
    {
        uint64_t total = 0;
        Each_Description([&](const char* text) {
            const char* at = std::strchr(text, ';');
            unsigned long long unarrived = 0;
            if (at && std::sscanf(at, "; %llu records numbered", &unarrived) == 1)
            {
                total += unarrived;
            }
        });
        return total;
    }
    // Records that the streams' trace readers count, all together.
    uint64_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        uint64_t total = 0;
        for (Tz::IStorageReader* reader : m_readers)
        {
            void* out = nullptr;
            if (reader->Query_Interface(Tz::eTraceReader, out) != Tz::eOk || !out)
            {
                continue;
            }
            auto* trace = static_cast<Tz::ITraceReader*>(out);
            uint64_t count = 0;
            trace->Get_Count(&count);
            trace->Release();
            total += count;
        }
        return total;
    }

private:
    template <typename F>
    void Each_Description(F&& take)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (Tz::IStorageReader* reader : m_readers)
        {
            char text[256] = {};
            Tz::stStorageDescription description{0, text, sizeof(text)};
            reader->Get_Description(&description);
            take(text);
        }
    }

    std::mutex m_mutex;
    std::vector<Tz::IStorageReader*> m_readers;
};

// A core that keeps every trace stream in the trace storage plug-in, and every telemetry stream in the telemetry
// storage plug-in, loaded as the server loads them.
class CBenchCore final : public Tz::ICore
{
public:
    explicit CBenchCore(const std::string& folder)
        : m_storage(TRACE_STORAGE_PLUGIN, "Storage: K3 Trace", folder)
#ifdef TELEMETRY_STORAGE_PLUGIN
        , m_telemetry(TELEMETRY_STORAGE_PLUGIN, "Storage: K3 Telemetry v2", folder)
#endif
    {
    }
    bool Ready() const { return m_storage.Ready(); }
    int32_t Query_Interface(Tz::eInterface, void*& out) override
    {
        out = this;
        return Tz::eOk;
    }
    int32_t Add_Ref() override { return 2; }
    int32_t Release() override { return 1; }
    int32_t Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage) override
    {
        storage = nullptr;
        if (!info)
        {
            return Tz::eNotDone;
        }
#ifdef TELEMETRY_STORAGE_PLUGIN
        if (Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TELEMETRY))
        {
            storage = m_telemetry.Create(info);
            return storage ? Tz::eOk : Tz::eNotDone;
        }
#endif
        if (!Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TRACE))
        {
            return Tz::eNotDone;
        }
        storage = m_storage.Create(info);
        return storage ? Tz::eOk : Tz::eNotDone;
    }
    int32_t Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx*) override
    {
        reader->Add_Ref();
        m_readers.Adopt(reader);
        return Tz::eOk;
    }
    uint64_t Lost() { return m_readers.Lost(); }
    uint64_t Unarrived() { return m_readers.Unarrived(); }
    uint64_t Count() { return m_readers.Count(); }

private:
    CStoragePlugin m_storage;
#ifdef TELEMETRY_STORAGE_PLUGIN
    CStoragePlugin m_telemetry;
#endif
    CReaders m_readers;
};

// Asking the readers costs the writer little, but asking too often while thousands of records a millisecond arrive
// does: the many-program runs ask less often.
void Wait_Until(const std::function<bool()>& done,
                std::chrono::microseconds every = std::chrono::microseconds(200))
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(every);
    }
}

IK3_Client* Client_To(uint16_t port)
{
    std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(port);
    return K3_Create_Client(options.c_str());
}

void BM_ClientToServerEnd(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    CK3ServerEnd server;
    std::atomic<uint64_t> records{0};
    server.Set_Chunk_Sink([&](uint16_t, uint32_t, const uint8_t* data, size_t size) {
        records += Data_Records(data, size);
    });
    if (!server.Start())
    {
        failure.Fail_Before_Loop(state, "no server end");
        return;
    }
    IK3_Client* client = Client_To(server.Get_Port());
    IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
    if (!trace)
    {
        failure.Fail_Before_Loop(state, "no client");
        return;
    }
    uint64_t expected = 0;
    for (auto _ : state)
    {
        Log_Batch(trace, BATCH);
        expected += BATCH;
        Wait_Until([&] { return records.load() >= expected; });
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    trace->Release();
    client->Release();
}

void BM_ClientToTraceStorage(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    CTempFolder folder;
    CBenchCore core(folder.Path());
    if (!core.Ready())
    {
        failure.Fail_Before_Loop(state, "no trace storage plug-in");
        return;
    }
    CNetProvider::sSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    auto* provider = new CNetProvider(&core, settings);
    if (!provider->Start())
    {
        failure.Fail_Before_Loop(state, "no provider");
        provider->Release();
        return;
    }
    IK3_Client* client = Client_To(provider->Get_Port());
    IK3_Trace* trace = client ? K3_Create_Trace(client, "Bench", nullptr) : nullptr;
    if (!trace)
    {
        failure.Fail_Before_Loop(state, "no client");
        provider->Release();
        return;
    }
    uint64_t expected = 0;
    for (auto _ : state)
    {
        Log_Batch(trace, BATCH);
        expected += BATCH;
        Wait_Until([&] { return core.Count() >= expected; });
    }
    if (core.Count() != expected)
    {
        failure.Fail(state, "records were lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    trace->Release();
    client->Release();
    provider->Release();
}
// A raw protocol client on its own socket: greets once, then pings and times each answer.
class CProber
{
public:
    explicit CProber(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~CProber() { close(m_fd); }
    // Answer time in microseconds, or -1 when no answer came within a second.
    int64_t Ask(CTPacket& packet)
    {
        const uint32_t id = ++m_id;
        packet.Finalize(id, m_client);
        const auto sent = std::chrono::steady_clock::now();
        sendto(m_fd, packet.Get_Buffer(), packet.Get_Size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof(m_to));
        uint8_t answer[65536];
        while (true)
        {
            const auto waited = std::chrono::steady_clock::now() - sent;
            const int left =
                1000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
            pollfd entry{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, left) <= 0)
            {
                return -1;
            }
            const ssize_t size = recv(m_fd, answer, sizeof(answer), 0);
            if (size >= static_cast<ssize_t>(K3Net::ACK_SIZE) && K3Net::Read_U32(answer + K3Net::HEADER_SIZE) == id)
            {
                m_client = K3Net::Read_U16(answer + K3Net::OFFSET_CLIENT);
                return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent)
                    .count();
            }
        }
    }
    bool Greet()
    {
        CTPClient_Hello hello;
        const uint16_t name[] = {'p', 'r', 'o', 'b', 'e'};
        hello.Fill(1472, static_cast<uint32_t>(getpid()), 1, 2, name, 5);
        return Ask(hello) >= 0;
    }

private:
    int m_fd = -1;
    sockaddr_in m_to{};
    uint32_t m_id = 0;
    uint16_t m_client = 0;
};

void BM_HelloFloodBesideAClient(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    constexpr int HELLOS = 70000;
    constexpr int RECORDS = 900;
    CTempFolder folder;
    CBenchCore core(folder.Path());
    CNetProvider::sSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    auto* provider = new CNetProvider(&core, settings);
    if (!core.Ready() || !provider->Start())
    {
        failure.Fail_Before_Loop(state, "no provider or storage");
        provider->Release();
        return;
    }
    const uint16_t port = provider->Get_Port();
    CProber prober(port);
    IK3_Client* client = Client_To(port);
    IK3_Trace* trace = client ? K3_Create_Trace(client, "Beside", nullptr) : nullptr;
    if (!trace || !prober.Greet())
    {
        failure.Fail_Before_Loop(state, "no client");
        provider->Release();
        return;
    }
    std::vector<int64_t> answers;
    uint64_t expected = 0;
    for (auto _ : state)
    {
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            CTPClient_Hello hello;
            const uint16_t name[] = {'f'};
            hello.Fill(1472, 1, 1, 2, name, 1);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < HELLOS; i++)
            {
                // A new socket is a new source port: a new connection each time.
                const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
                hello.Finalize(1, 0);
                sendto(fd, hello.Get_Buffer(), hello.Get_Size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                close(fd);
            }
            flooding = false;
        });
        std::thread logger([&] {
            for (int i = 0; i < RECORDS; i++)
            {
                while (!K3_TRACE_INFO(trace, nullptr, "record %d beside the flood", i))
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        CTPClient_Ping ping;
        while (flooding)
        {
            answers.push_back(prober.Ask(ping));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        flood.join();
        logger.join();
        expected += RECORDS;
        Wait_Until([&] { return core.Count() >= expected; });
    }
    if (core.Count() != expected || core.Lost() != 0)
    {
        failure.Fail(state, "records were lost");
    }
    std::vector<int64_t> answered;
    int64_t unanswered = 0;
    for (int64_t answer : answers)
    {
        if (answer < 0)
        {
            unanswered++;
        }
        else
        {
            answered.push_back(answer);
        }
    }
    std::sort(answered.begin(), answered.end());
    auto at = [&](double part) {
        if (answered.empty())
        {
            return 0.0;
        }
        return static_cast<double>(answered[static_cast<size_t>(part * double(answered.size() - 1))]) / 1000.0;
    };
    const CNetProvider::sCounters counters = provider->Get_Counters();
    state.counters["ping_p50_ms"] = at(0.5);
    state.counters["ping_p99_ms"] = at(0.99);
    state.counters["ping_max_ms"] = at(1.0);
    state.counters["pings"] = static_cast<double>(answers.size());
    state.counters["unanswered"] = static_cast<double>(unanswered);
    state.counters["hellos_dropped"] = static_cast<double>(counters.floodHellos);
    state.counters["records_lost"] = static_cast<double>(expected - std::min<uint64_t>(expected, core.Count()));
    trace->Release();
    client->Release();
    provider->Release();
}

#ifdef K3_LOG_CHILD
// The cores this run may use, split into the server's four and the programs' others.
class CCores
{
public:
    static constexpr int SERVER = 4;

    CCores()
    {
        CPU_ZERO(&m_all);
        CPU_ZERO(&m_server);
        CPU_ZERO(&m_programs);
        if (sched_getaffinity(0, sizeof(m_all), &m_all) != 0)
        {
            return;
        }
        int seen = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        {
            if (CPU_ISSET(cpu, &m_all))
            {
                CPU_SET(cpu, seen < SERVER ? &m_server : &m_programs);
                seen++;
            }
        }
        m_split = seen >= 2 * SERVER;
    }
    ~CCores() { Pin(m_all); }
    CCores(const CCores&) = delete;
    CCores& operator=(const CCores&) = delete;

    // The calling thread and the threads and programs it starts from now on run on the server's cores, or on the
    // programs' cores; both do nothing without a split.
    void Pin_Server() { Pin(m_server); }
    void Pin_Programs() { Pin(m_programs); }
    std::string Label() const
    {
        return m_split ? "server on cores " + Text(m_server) + ", programs on " + Text(m_programs)
                       : "unpinned: fewer than " + std::to_string(2 * SERVER) + " cores";
    }

private:
    void Pin(const cpu_set_t& set)
    {
        if (m_split)
        {
            sched_setaffinity(0, sizeof(set), &set);
        }
    }
    static std::string Text(const cpu_set_t& set)
    {
        std::string text;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        {
            if (CPU_ISSET(cpu, &set))
            {
                text += (text.empty() ? "" : ",") + std::to_string(cpu);
            }
        }
        return text;
    }

    cpu_set_t m_all;
    cpu_set_t m_server;
    cpu_set_t m_programs;
    bool m_split = false;
};

// CPU time of this process's threads other than the calling one, in nanoseconds: in the program (user) and in the
// system on its behalf (receiving, answering, writing files).
class CServerCpu
{
public:
    // With `caller`, the calling thread counts too (it serves the server's window).
    explicit CServerCpu(bool caller)
        : m_caller(caller), m_user(Now(&rusage::ru_utime)), m_system(Now(&rusage::ru_stime))
    {
    }
    uint64_t User() const { return Now(&rusage::ru_utime) - m_user; }
    uint64_t System() const { return Now(&rusage::ru_stime) - m_system; }

private:
    uint64_t Now(timeval rusage::*field) const
    {
        rusage self{};
        rusage caller{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_THREAD, &caller);
        auto ns = [](const timeval& time) {
            return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_usec) * 1000u;
        };
        return ns(self.*field) - (m_caller ? 0 : std::min(ns(self.*field), ns(caller.*field)));
    }

    bool m_caller;
    uint64_t m_user;
    uint64_t m_system;
};

constexpr int PROGRAMS = 64;

// What each of the programs does: threads logging so many records each, flat out or one every so many
// microseconds.
struct sWorkload
{
    int threads = 2;
    int records = 20000;
    int pauseUs = 0;
    uint64_t Total() const { return uint64_t{PROGRAMS} * static_cast<uint64_t>(threads) * records; }
    static sWorkload From(const benchmark::State& state)
    {
        return sWorkload{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                         static_cast<int>(state.range(2))};
    }
};

struct sProgramsRun
{
    bool well = false;
    uint64_t connectionDrops = 0;       // times a program's connection dropped
    uint64_t exitLeft = 0;              // records the programs still held at their exit time-out, as they told
    uint64_t refusedCalls = 0;          // calls the programs' sinks refused (each made again until taken)
};

// Starts the programs with these K3 options and waits for all of them, calling `idle` meanwhile (every few
// milliseconds). The programs' standard error goes to `errors`, where they tell their dropped connections. They run
// in a session of their own, as programs do beside a server that a person started: the system shares the cores
// between sessions before it shares them between threads, so a server whose programs are its children in its own
// session would compete as one of their hundreds of threads. A launcher process makes the session, starts them and
// waits for them; everything it needs is made before it is forked, as the benchmark's threads may hold locks.
sProgramsRun Run_Programs(const std::vector<std::string>& options, const sWorkload& work,
                          const std::string& errors, const std::function<void()>& idle)
{
    std::vector<std::vector<std::string>> arguments;
    for (int p = 0; p < PROGRAMS; p++)
    {
        std::vector<std::string> all = {K3_LOG_CHILD};
        all.insert(all.end(), options.begin(), options.end());
        all.push_back("/K3.Name=bench" + std::to_string(p));
        all.push_back(std::to_string(work.threads));
        all.push_back(std::to_string(work.records));
        all.push_back("0");
        all.push_back(std::to_string(work.pauseUs));
        arguments.push_back(std::move(all));
    }
    std::vector<std::vector<char*>> argvs;
    for (std::vector<std::string>& all : arguments)
    {
        std::vector<char*> argv;
        for (std::string& argument : all)
        {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        argvs.push_back(std::move(argv));
    }
    std::fclose(std::fopen(errors.c_str(), "w"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_APPEND, 0600);
    std::vector<pid_t> children(PROGRAMS, 0);
    const pid_t launcher = fork();
    if (launcher == 0)
    {
        // It ends with the benchmark, and its programs with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setsid();
        int failed = 0;
        for (int p = 0; p < PROGRAMS; p++)
        {
            if (posix_spawn(&children[p], argvs[p][0], &actions, nullptr, argvs[p].data(), environ) != 0)
            {
                children[p] = 0;
                failed++;
            }
        }
        for (int p = 0; p < PROGRAMS; p++)
        {
            int status = 0;
            while (children[p] && waitpid(children[p], &status, 0) < 0 && errno == EINTR)
            {
            }
            failed += children[p] && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        _exit(failed ? 1 : 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    sProgramsRun run;
    run.well = launcher > 0;
    while (launcher > 0)
    {
        int status = 0;
        const pid_t ended = waitpid(launcher, &status, WNOHANG);
        if (ended == launcher)
        {
            run.well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (ended < 0 && errno != EINTR)
        {
            run.well = false;
            break;
        }
        idle();
    }
    if (FILE* file = std::fopen(errors.c_str(), "r"))
    {
        char line[256];
        while (std::fgets(line, sizeof(line), file))
        {
            unsigned drops = 0;
            unsigned left = 0;
            unsigned refused = 0;
            if (std::sscanf(line, "K3LogChild %*d: the connection dropped %u times", &drops) == 1)
            {
                run.connectionDrops += drops;
            }
            else if (std::sscanf(line, "K3LogChild %*d: %u calls refused", &refused) == 1)
            {
                run.refusedCalls += refused;
            }
            else if (std::sscanf(line, "K3: %u records taken were not delivered", &left) == 1)
            {
                run.exitLeft += left;
            }
        }
        std::fclose(file);
    }
    return run;
}

void Sleep_A_Little()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The server of the many-program runs. It lives across the repetitions, as a server runs for days: the first
// repetition pays for its start (its memory, the storage's first files), the others show it at work. It is made
// while the calling thread runs on the server's cores, so that its threads stay there, and ends before the
// benchmark program does.
struct sProgramsServer
{
    CTempFolder folder;
    CBenchCore core{folder.Path()};
    CNetProvider* provider = nullptr;
    ~sProgramsServer()
    {
        if (provider)
        {
            provider->Release();
        }
    }
};
std::unique_ptr<sProgramsServer> g_pServer;

// What one program run left behind, told as the benchmark's counters (and the failure, when records are missing).
struct sRunReport
{
    uint64_t expected = 0;
    uint64_t stored = 0;
    uint64_t lost = 0;              // counted lost by the server (so far, all runs)
    uint64_t unarrived = 0;         // numbered by the programs and never arrived (so far, all runs)
    uint64_t connectionDrops = 0;
    uint64_t exitLeft = 0;
    uint64_t refusedCalls = 0;
    uint64_t socketDrops = 0;
    uint64_t strangers = 0;
    uint64_t serverNs = 0;
    uint64_t serverUserNs = 0;
    double seconds = 0;
    bool well = true;
    std::string more;               // what else the server tells of the run
};

void Tell(benchmark::State& state, CRepeatedFailure& failure, const sRunReport& run)
{
    const uint64_t missing = run.expected - std::min(run.expected, run.stored);
    state.counters["server_ns_per_record"] = run.expected ? static_cast<double>(run.serverNs) / run.expected : 0.0;
    state.counters["server_user_ns_per_record"] =
        run.expected ? static_cast<double>(run.serverUserNs) / run.expected : 0.0;
    state.counters["server_cores_busy"] = run.seconds > 0 ? run.serverNs / 1e9 / run.seconds : 0.0;
    state.counters["stored_M_per_s"] = run.seconds > 0 ? run.stored / 1e6 / run.seconds : 0.0;
    state.counters["lost"] = static_cast<double>(missing);
    state.counters["client_drops"] = static_cast<double>(run.connectionDrops);
    state.counters["exit_left"] = static_cast<double>(run.exitLeft);
    // Calls the programs' sinks refused while they could not deliver (made again until taken), and their share of
    // all calls made: a program that does not make a refused call again loses its record.
    state.counters["refused_calls"] = static_cast<double>(run.refusedCalls);
    state.counters["refused_pct"] =
        run.expected ? 100.0 * run.refusedCalls / static_cast<double>(run.expected + run.refusedCalls) : 0.0;
    state.counters["kernel_drops"] = static_cast<double>(run.socketDrops);
    state.counters["strangers"] = static_cast<double>(run.strangers);
    if (!run.well)
    {
        failure.Fail(state, "a program failed");
    }
    else if (missing)
    {
        // Where they went: the server's counts (a full queue counts them as lost) or the programs (a program that
        // gave up on delivering at its exit, or dropped its connection, discarded them).
        failure.Fail(state, "records were lost: " + std::to_string(missing) + ", counted lost by the server so far " +
                                std::to_string(run.lost) + ", numbered by the programs and never arrived " +
                                std::to_string(run.unarrived) + ", connections dropped " +
                                std::to_string(run.connectionDrops) + ", left by the programs at their exit " +
                                std::to_string(run.exitLeft) + run.more);
    }
    state.SetItemsProcessed(static_cast<int64_t>(run.expected));
}

void BM_ProgramsToTraceStorage(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    const sWorkload work = sWorkload::From(state);
    CCores cores;
    cores.Pin_Server();
    if (!g_pServer)
    {
        auto server = std::make_unique<sProgramsServer>();
        if (!server->core.Ready())
        {
            failure.Fail_Before_Loop(state, "no trace storage plug-in");
            return;
        }
        CNetProvider::sSettings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        server->provider = new CNetProvider(&server->core, settings);
        if (!server->provider->Start())
        {
            failure.Fail_Before_Loop(state, "no provider");
            return;
        }
        g_pServer = std::move(server);
    }
    CBenchCore& core = g_pServer->core;
    CNetProvider* provider = g_pServer->provider;
    // The programs may take their longest exit time to deliver what they queued flat out.
    const std::vector<std::string> options = {"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Eto=15",
                                              "/K3.Port=" + std::to_string(provider->Get_Port())};
    const std::string errors = g_pServer->folder / "errors.txt";
    cores.Pin_Programs();
    state.SetLabel(cores.Label());
    // What this repetition adds to the server's totals.
    const uint64_t before = core.Count();
    const CNetProvider::sCounters earlier = provider->Get_Counters();
    sRunReport run;
    const auto started = std::chrono::steady_clock::now();
    CServerCpu cpu(false);
    for (auto _ : state)
    {
        const sProgramsRun programs = Run_Programs(options, work, errors, Sleep_A_Little);
        run.well = run.well && programs.well;
        run.connectionDrops += programs.connectionDrops;
        run.exitLeft += programs.exitLeft;
        run.refusedCalls += programs.refusedCalls;
        run.expected += work.Total();
        // Records still missing are told after the loop: the library counts no iterations in a repetition left by
        // a break, and then finds its count differing from the other repetitions'.
        Wait_Until([&] { return core.Count() - before >= run.expected; }, std::chrono::milliseconds(5));
    }
    run.serverUserNs = cpu.User();
    run.serverNs = run.serverUserNs + cpu.System();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.stored = core.Count() - before;
    run.lost = core.Lost();
    run.unarrived = core.Unarrived();
    const CNetProvider::sCounters counters = provider->Get_Counters();
    run.socketDrops = counters.kernelDrops - earlier.kernelDrops;
    run.strangers = counters.strangers - earlier.strangers;
    state.counters["overflow"] = static_cast<double>(counters.overflow - earlier.overflow);
    state.counters["dropped_clients"] = static_cast<double>(counters.dropped - earlier.dropped);
    state.counters["socket_KB"] = provider->Get_Socket_Buffer() / 1024.0;
    state.counters["expired"] = static_cast<double>(counters.expired - earlier.expired);
    // The longest since the server started: a received batch's wait for the protocol thread, an acknowledgment's
    // for its window's records to be kept, and the writer's opening of a storage and write-out (clients drop the
    // connection after about a second without an answer).
    state.counters["longest_wait_ms"] = static_cast<double>(counters.longestWaitMs);
    state.counters["longest_hold_ms"] = static_cast<double>(counters.longestHoldMs);
    state.counters["longest_open_ms"] = counters.longestOpenUs / 1000.0;
    state.counters["longest_keep_ms"] = counters.longestKeepUs / 1000.0;
    state.counters["malformed"] = static_cast<double>(counters.malformed - earlier.malformed);
    run.more = ", queue peak " + std::to_string(provider->Get_Queue_Peak() >> 20) + " of " +
               std::to_string(provider->Get_Queue_Limit() >> 20) + " MiB, overflow " +
               std::to_string(counters.overflow - earlier.overflow) + ", longest wait " +
               std::to_string(counters.longestWaitMs) + " ms";
    Tell(state, failure, run);
}

#ifdef ZELMAR_PROGRAM_BENCH
// The real program on a port of its own: the core with the project's provider, dispatcher and storages found beside
// this benchmark (as zelmar finds them beside itself) and the main window, shown offscreen, whose thread is this
// one. The records are counted through a subscription of its own to the core's new streams.
struct sProgramServer
{
    CTempFolder folder;
    uint16_t port = 0;
    CZelmar* core = nullptr;
    DEzovez* window = nullptr;
    Tz::IStreams* streams = nullptr;
    CReaders readers;

    bool Start()
    {
        port = Free_Port();
        const std::string config = folder / "Zelmar.xml";
        const std::string storage = folder.Path();
        std::ofstream(config, std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n    <Core/>\n"
               "    <Element Name=\"Provider: K3 network\" GUID=\"{4CA06FED-F30A-4607-A5B7-3DB1FA7E775A}\" "
               "Flags=\"0\">\n"
               "        <Prop Name=\"Port\" Type=\"Int\" Flags=\"0\" Value=\"" << port
            << "\" Min=\"0\" Max=\"65535\"/>\n"
               "        <Prop Name=\"Address\" Type=\"Text\" Flags=\"0\" Value=\"127.0.0.1\"/>\n"
               "    </Element>\n"
               "    <Element Name=\"Storage: K3 Trace\" GUID=\"{C5206AEB-D40A-BC07-65C6-2AB9FB8C992D}\" Flags=\"0\">\n"
               "        <Prop Name=\"Path\" Type=\"Text\" Flags=\"12\" Value=\"" << storage << "\"/>\n"
               "    </Element>\n"
               "    <Element Name=\"Storage: K3 Telemetry v2\" GUID=\"{9f770104-081f-48cd-98f7-5a1006f1ad60}\" "
               "Flags=\"0\">\n"
               "        <Prop Name=\"Path\" Type=\"Text\" Flags=\"12\" Value=\"" << storage << "\"/>\n"
               "    </Element>\n</Root>\n";
        core = new CZelmar(config.c_str(), CZelmar::eModeGui);
        CZelmar::eError error = CZelmar::eErrorNone;
        if (!core->Get_Initialized(error))
        {
            return false;
        }
        QStringList files;
        window = new DEzovez(core, files, nullptr, 0, nullptr, Qt::WindowFlags());
        window->show();
        void* out = nullptr;
        if (core->Query_Interface(Tz::eStreams, out) != Tz::eOk || !out)
        {
            return false;
        }
        streams = static_cast<Tz::IStreams*>(out);
        return true;
    }
    // The streams registered since the last call join the counted ones.
    void Pull()
    {
        Tz::IStorageReader* reader = nullptr;
        Tz::IStreamEx* stream = nullptr;
        while (streams && streams->Pull(reader, stream, 0) == Tz::eOk)
        {
            if (stream)
            {
                stream->Release();
            }
            if (reader)
            {
                readers.Adopt(reader);
            }
        }
    }
    Tz::stServerCounts Counts() const
    {
        return core ? core->Get_Server_Counts() : Tz::stServerCounts{};
    }
    ~sProgramServer()
    {
        readers.Clear();
        if (streams)
        {
            streams->Release();
        }
        if (window)
        {
            window->close();
            QCoreApplication::processEvents();
            delete window;
        }
        delete core;
    }
};
std::unique_ptr<sProgramServer> g_pProgram;

// The GUI thread at work between looks at the programs and the records.
void Serve_Events()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

void BM_ProgramsToProgram(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    const sWorkload work = sWorkload::From(state);
    CCores cores;
    cores.Pin_Server();
    if (!g_pProgram)
    {
        auto server = std::make_unique<sProgramServer>();
        if (!server->Start())
        {
            failure.Fail_Before_Loop(state, "the program did not start (plug-ins beside the benchmark?)");
            return;
        }
        g_pProgram = std::move(server);
    }
    sProgramServer& server = *g_pProgram;
    const std::vector<std::string> options = {"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Eto=15",
                                              "/K3.Port=" + std::to_string(server.port)};
    const std::string errors = server.folder / "errors.txt";
    cores.Pin_Programs();
    state.SetLabel(cores.Label());
    server.Pull();
    const uint64_t before = server.readers.Count();
    const Tz::stServerCounts earlier = server.Counts();
    sRunReport run;
    const auto started = std::chrono::steady_clock::now();
    // The window's thread is the server's too.
    CServerCpu cpu(true);
    for (auto _ : state)
    {
        const sProgramsRun programs = Run_Programs(options, work, errors, Serve_Events);
        run.well = run.well && programs.well;
        run.connectionDrops += programs.connectionDrops;
        run.exitLeft += programs.exitLeft;
        run.refusedCalls += programs.refusedCalls;
        run.expected += work.Total();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto looked = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline)
        {
            Serve_Events();
            if (std::chrono::steady_clock::now() - looked < std::chrono::milliseconds(5))
            {
                continue;
            }
            looked = std::chrono::steady_clock::now();
            server.Pull();
            if (server.readers.Count() - before >= run.expected)
            {
                break;
            }
        }
    }
    run.serverUserNs = cpu.User();
    run.serverNs = run.serverUserNs + cpu.System();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    server.Pull();
    run.stored = server.readers.Count() - before;
    run.lost = server.readers.Lost();
    run.unarrived = server.readers.Unarrived();
    const Tz::stServerCounts counts = server.Counts();
    run.socketDrops = counts.qwSocketDrops - earlier.qwSocketDrops;
    run.strangers = counts.qwStrangers - earlier.qwStrangers;
    Tell(state, failure, run);
}
#endif

void BM_ProgramsToOwnFileSink(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    const sWorkload work = sWorkload::From(state);
    CCores cores;
    cores.Pin_Programs();
    state.SetLabel(cores.Label());
    CTempFolder folder;
    const std::vector<std::string> options = {"/K3.Sink=FileBin", "/K3.Dir=" + folder.Path()};
    const std::string errors = folder / "errors.txt";
    uint64_t expected = 0;
    bool well = true;
    for (auto _ : state)
    {
        well = Run_Programs(options, work, errors, Sleep_A_Little).well && well;
        expected += work.Total();
    }
    if (!well)
    {
        failure.Fail(state, "a program failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}
#endif
} // namespace

#ifdef K3_LOG_CHILD
// Each run is long (seconds) and starts 64 processes: one iteration a repetition, five repetitions for their spread.
// Arguments: threads per program, records per thread, microseconds between a thread's calls (0: flat out). Paced:
// two threads at a thousand records a second each for ten seconds; flat out: two and four threads.
void Workloads(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"threads", "records", "pause_us"});
    benchmark->Args({2, 10000, 1000});
    benchmark->Args({2, 20000, 0});
    benchmark->Args({4, 20000, 0});
}
BENCHMARK(BM_ProgramsToOwnFileSink)->Apply(Workloads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_ProgramsToTraceStorage)->Apply(Workloads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5);
#ifdef ZELMAR_PROGRAM_BENCH
BENCHMARK(BM_ProgramsToProgram)->Apply(Workloads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5);
#endif
#endif
BENCHMARK(BM_HelloFloodBesideAClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ClientToServerEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientToTraceStorage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
#ifdef ZELMAR_PROGRAM_BENCH
    // The program's window needs its application; offscreen unless a display is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
#ifdef K3_LOG_CHILD
    g_pServer.reset();
#endif
#ifdef ZELMAR_PROGRAM_BENCH
    // The core unloads plug-in libraries that may hold Qt objects: it goes while the application exists.
    g_pProgram.reset();
#endif
    benchmark::Shutdown();
    return 0;
}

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
// programs) is shown per record, also its part in the program alone (user), and as the cores it kept busy.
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A core that keeps every stream in the trace storage plug-in, loaded as the server loads it.
class CBenchCore final : public Tz::ICore
{
public:
    explicit CBenchCore(const std::string& folder) : m_storage(TRACE_STORAGE_PLUGIN, "Storage: K3 Trace", folder) {}
    ~CBenchCore()
    {
        for (Tz::IStorageReader* reader : m_readers)
        {
            reader->Release();
        }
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
        if (!info || !Tz::GUID_Equal(info->sType, Tz::GUID_STREAM_TRACE))
        {
            return Tz::eNotDone;
        }
        storage = m_storage.Create(info);
        return storage ? Tz::eOk : Tz::eNotDone;
    }
    int32_t Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx*) override
    {
        reader->Add_Ref();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_readers.push_back(reader);
        return Tz::eOk;
    }
    // Records the storages were told were lost, from their descriptions ("<n> records, <lost> lost, ...").
    uint64_t Lost()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        uint64_t total = 0;
        for (Tz::IStorageReader* reader : m_readers)
        {
            char text[128] = {};
            Tz::stStorageDescription description{0, text, sizeof(text)};
            reader->Get_Description(&description);
            unsigned long long records = 0;
            unsigned long long lost = 0;
            if (std::sscanf(text, "%llu %*[^,], %llu lost", &records, &lost) == 2)
            {
                total += lost;
            }
        }
        return total;
    }
    // Records the programs numbered that never reached the server, from the descriptions ("...; <n> records
    // numbered by the program never arrived"): what they discarded (also calls they refused and made again).
    uint64_t Unarrived()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        uint64_t total = 0;
        for (Tz::IStorageReader* reader : m_readers)
        {
            char text[128] = {};
            Tz::stStorageDescription description{0, text, sizeof(text)};
            reader->Get_Description(&description);
            const char* at = std::strchr(text, ';');
            unsigned long long unarrived = 0;
            if (at && std::sscanf(at, "; %llu records numbered", &unarrived) == 1)
            {
                total += unarrived;
            }
        }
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
    CStoragePlugin m_storage;
    std::mutex m_mutex;
    std::vector<Tz::IStorageReader*> m_readers;
};

// Asking the readers costs the writer little, but asking too often while thousands of records a millisecond arrive
// does: the many-program runs ask less often.
void Wait_Until(const std::function<bool()>& done,
                std::chrono::microseconds every = std::chrono::microseconds(200))
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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
    CServerCpu() : m_user(Now(&rusage::ru_utime)), m_system(Now(&rusage::ru_stime)) {}
    uint64_t User() const { return Now(&rusage::ru_utime) - m_user; }
    uint64_t System() const { return Now(&rusage::ru_stime) - m_system; }

private:
    static uint64_t Now(timeval rusage::*field)
    {
        rusage self{};
        rusage caller{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_THREAD, &caller);
        auto ns = [](const timeval& time) {
            return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_usec) * 1000u;
        };
        return ns(self.*field) - std::min(ns(self.*field), ns(caller.*field));
    }

    uint64_t m_user;
    uint64_t m_system;
};

constexpr int PROGRAMS = 64;
constexpr int PROGRAM_THREADS = 2;
constexpr int PROGRAM_RECORDS = 20000;     // per thread

// Starts the programs with these K3 options, each logging flat out, and waits for all of them; true when all ended
// well.
bool Run_Programs(const std::vector<std::string>& options)
{
    std::vector<pid_t> children;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int p = 0; p < PROGRAMS; p++)
    {
        std::vector<std::string> all = {K3_LOG_CHILD};
        all.insert(all.end(), options.begin(), options.end());
        all.push_back("/K3.Name=bench" + std::to_string(p));
        all.push_back(std::to_string(PROGRAM_THREADS));
        all.push_back(std::to_string(PROGRAM_RECORDS));
        all.push_back("0");
        std::vector<char*> argv;
        for (std::string& argument : all)
        {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        {
            children.push_back(child);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    bool well = children.size() == static_cast<size_t>(PROGRAMS);
    for (pid_t child : children)
    {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
        well = well && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return well;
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

void BM_ProgramsToTraceStorage(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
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
    cores.Pin_Programs();
    state.SetLabel(cores.Label());
    // What this repetition adds to the server's totals.
    const uint64_t before = core.Count();
    const CNetProvider::sCounters earlier = provider->Get_Counters();
    uint64_t expected = 0;
    bool well = true;
    const auto started = std::chrono::steady_clock::now();
    CServerCpu cpu;
    for (auto _ : state)
    {
        well = Run_Programs(options) && well;
        expected += uint64_t{PROGRAMS} * PROGRAM_THREADS * PROGRAM_RECORDS;
        // Records still missing are told after the loop: the library counts no iterations in a repetition left by
        // a break, and then finds its count differing from the other repetitions'.
        Wait_Until([&] { return core.Count() - before >= expected; }, std::chrono::milliseconds(5));
    }
    const uint64_t userNs = cpu.User();
    const uint64_t systemNs = cpu.System();
    const uint64_t serverNs = userNs + systemNs;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t stored = core.Count() - before;
    const CNetProvider::sCounters counters = provider->Get_Counters();
    state.counters["server_ns_per_record"] = expected ? static_cast<double>(serverNs) / expected : 0.0;
    state.counters["server_user_ns_per_record"] = expected ? static_cast<double>(userNs) / expected : 0.0;
    state.counters["server_cores_busy"] = seconds > 0 ? serverNs / 1e9 / seconds : 0.0;
    state.counters["overflow"] = static_cast<double>(counters.overflow - earlier.overflow);
    state.counters["strangers"] = static_cast<double>(counters.strangers - earlier.strangers);
    state.counters["lost"] = static_cast<double>(expected - std::min(expected, stored));
    state.counters["kernel_drops"] = static_cast<double>(counters.kernelDrops - earlier.kernelDrops);
    state.counters["dropped_clients"] = static_cast<double>(counters.dropped - earlier.dropped);
    state.counters["socket_KB"] = provider->Get_Socket_Buffer() / 1024.0;
    state.counters["expired"] = static_cast<double>(counters.expired - earlier.expired);
    // The longest since the server started.
    state.counters["longest_wait_ms"] = static_cast<double>(counters.longestWaitMs);
    state.counters["malformed"] = static_cast<double>(counters.malformed - earlier.malformed);
    if (!well)
    {
        failure.Fail(state, "a program failed");
    }
    else if (stored != expected)
    {
        // Where they went: the server's counts (a full queue counts them as lost) or the programs (a program that
        // gave up on delivering at its exit, or dropped its connection, discarded them).
        std::string why = "records were lost: " + std::to_string(expected - std::min(expected, stored)) +
                          ", counted lost by the server so far " + std::to_string(core.Lost()) +
                          ", numbered by the programs and never arrived " + std::to_string(core.Unarrived()) +
                          ", queue peak " +
                          std::to_string(provider->Get_Queue_Peak() >> 20) + " of " +
                          std::to_string(provider->Get_Queue_Limit() >> 20) + " MiB, strangers " +
                          std::to_string(counters.strangers - earlier.strangers) + ", overflow " +
                          std::to_string(counters.overflow - earlier.overflow) + ", longest wait " +
                          std::to_string(counters.longestWaitMs) + " ms";
        failure.Fail(state, why);
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}

void BM_ProgramsToOwnFileSink(benchmark::State& state)
{
    static CRepeatedFailure failure;
    if (failure.Failed_Before(state))
    {
        return;
    }
    CCores cores;
    cores.Pin_Programs();
    state.SetLabel(cores.Label());
    CTempFolder folder;
    const std::vector<std::string> options = {"/K3.Sink=FileBin", "/K3.Dir=" + folder.Path()};
    uint64_t expected = 0;
    bool well = true;
    for (auto _ : state)
    {
        well = Run_Programs(options) && well;
        expected += uint64_t{PROGRAMS} * PROGRAM_THREADS * PROGRAM_RECORDS;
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
BENCHMARK(BM_ProgramsToOwnFileSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ProgramsToTraceStorage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
#endif
BENCHMARK(BM_HelloFloodBesideAClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ClientToServerEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientToTraceStorage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
#ifdef K3_LOG_CHILD
    g_pServer.reset();
#endif
    benchmark::Shutdown();
    return 0;
}

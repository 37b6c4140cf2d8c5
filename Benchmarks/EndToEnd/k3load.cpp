// k3load: a K3 program that logs as it is told and times every call, for the end-to-end runs against a real server.
// It keeps to the public API of Include/ only, so the same source builds against any version of the library:
//
//   g++ -O2 -std=c++17 -I <K3>/Include k3load.cpp <build>/Sources/Libraries/K3/libK3.a -pthread -o k3load
//
// Each thread logs through one channel (thread t through client t % clients), each record carrying its program id,
// thread and sequence number, so a reader of the stored streams can check that every record arrived once and in
// order: a trace record is "k3load %u %u %u %u" (magic, id, thread, sequence), a telemetry sample of the thread's
// counter has the value ((id * 256 + thread) << 32 | sequence). The sequence counts every call, taken or refused.
//
// Phases, each wait bounded by --wait-s: clients and channels are made and the threads wait at a start line; the
// program waits for the channels to hear they are connected, touches --ready-file, waits for --go-file, lets every
// thread go at once, logs until each thread made --records calls or --seconds passed, joins, waits for --hold-file or
// --pause-ms, touches --release-file and releases its channels and clients. Standard output gets one line of JSON.
// With --early-ms T, thread 0 logs to a channel of its own on its client instead, and releases it itself T ms after
// the start (its release's time is early_release_ms) while the other threads log on. With --churn N, each thread
// instead makes N trace channels of its own in turn on its client, logs --records calls to each and releases it
// before making the next (its sequence runs on across them).
// With --live M and --churners N, the first client holds M more channels from the start to the release, each logging
// one record at each end, and N more threads make channels on it, log 10 records to each and release it, over and
// over while the threads log (channels_made; channels_refused: those the library would not make).
//
// Linked with -Wl,--wrap=sendto,--wrap=recvfrom, it also keeps its own record of its server's confirmations from the
// datagrams its sinks send and receive (the protocol's header alone, so any version of the library will do): each
// stretch it waited for one, from its first request (a hello, a ping or a window request) after the start of the
// logging or its last confirmation to the next confirmation of a window of any of its clients, goes to
// --confirmations as a line "<id> <from ns> <to ns> <1 confirmed | 0 not>" on the monotonic clock, which the programs
// of a run share. One still open at the end of the release is told unconfirmed when a hello or a window request went
// out in it (the program gave records up), and left out when only pings did (it waited for nothing).
#include "K3.h"

#include <sys/socket.h>

#include <x86intrin.h>

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t MAGIC = 0x4B334C44; // "K3LD", the first argument of every record the reader counts

// The program's record of its server's confirmations (the file's header says what a stretch is).
class CConfirmations
{
public:
    // The logging starts: what came before (connecting, waiting for the other programs) is no wait for records.
    void Start()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_started = true;
        m_since = m_since ? Now() : 0;
    }
    void Sent(int fd, const void* bytes, size_t size)
    {
        uint32_t id = 0;
        const uint16_t type = Type_Of(bytes, size, id);
        if (type != HELLO && type != PING && type != WINDOW_REQUEST) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        if (type == WINDOW_REQUEST) {
            m_asked[fd] = id;
        }
        if (!m_since) {
            m_since = Now();
        }
        m_asking = m_asking || type != PING;
    }
    void Received(int fd, const void* bytes, size_t size)
    {
        uint32_t id = 0;
        if (Type_Of(bytes, size, id) != ACKNOWLEDGMENT || size < 20) {
            return;
        }
        const auto* body = static_cast<const uint8_t*>(bytes);
        uint32_t answered = 0;
        uint16_t result = 0;
        memcpy(&answered, body + 14, sizeof(answered));
        memcpy(&result, body + 18, sizeof(result));
        std::lock_guard<std::mutex> guard(m_mutex);
        auto asked = m_asked.find(fd);
        if (asked == m_asked.end() || asked->second != answered) {
            return;
        }
        m_asked.erase(asked);
        // A refusal answers the request but confirms nothing: the program goes on waiting in a new connection.
        if (result && m_since) {
            const uint64_t now = Now();
            if (m_started) {
                m_stretches.push_back({m_since, now, 1});
            }
            m_since = m_asked.empty() ? 0 : now;
            m_asking = !m_asked.empty();
        }
    }
    // The end of the release.
    void Write(const std::string& path, uint32_t id)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_since && m_started && m_asking) {
            m_stretches.push_back({m_since, Now(), 0});
        }
        m_since = 0;
        FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "w");
        if (!file) {
            return;
        }
        for (const sStretch& stretch : m_stretches) {
            fprintf(file, "%u %" PRIu64 " %" PRIu64 " %d\n", id, stretch.from, stretch.to, stretch.confirmed);
        }
        fclose(file);
    }

private:
    static constexpr uint16_t HELLO = 0;
    static constexpr uint16_t PING = 1;
    static constexpr uint16_t WINDOW_REQUEST = 3;
    static constexpr uint16_t ACKNOWLEDGMENT = 9;
    struct sStretch
    {
        uint64_t from, to;
        int confirmed;
    };
    static uint64_t Now()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
    }
    // The type of a K3 datagram from its header (ID at 4, type in the low bits of the flags at 8), or 0xFFFF.
    static uint16_t Type_Of(const void* bytes, size_t size, uint32_t& id)
    {
        if (!bytes || size < 14) {
            return 0xFFFF;
        }
        uint16_t flags = 0;
        memcpy(&id, static_cast<const uint8_t*>(bytes) + 4, sizeof(id));
        memcpy(&flags, static_cast<const uint8_t*>(bytes) + 8, sizeof(flags));
        return flags & 0xF;
    }

    std::mutex m_mutex;
    bool m_started = false;
    bool m_asking = false;            // a hello or window request went out since m_since
    std::map<int, uint32_t> m_asked;  // by socket: the window request its sink waits to have answered
    uint64_t m_since = 0;             // since when the program waits for a confirmation (0: it does not)
    std::vector<sStretch> m_stretches;
};

CConfirmations g_confirmations;

struct sOptions
{
    uint32_t threads = 4;
    uint64_t records = 10000;  // per thread
    double rate = 0;           // calls a second per thread, 0 flat out
    double seconds = 60;       // the logging phase ends by then whatever the count
    std::string channel = "k3load";
    bool telemetry = false;
    std::string k3 = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=9009";
    uint32_t clients = 1;
    uint32_t id = 0;
    uint32_t burst = 64;       // the first calls of each thread, timed apart
    double wait_s = 30;        // bound of every wait for a file or for the connection
    bool connect = true;       // wait for the channels to hear they are connected before logging
    std::string ready_file, go_file, marker_file, hold_file, release_file;
    uint32_t pause_ms = 0;     // before the release, after the hold
    uint64_t bursts_of = 0;    // flat out in bursts of this many calls, each followed by a sleep of burst_gap_us
    uint32_t burst_gap_us = 1000;
    double early_ms = 0;       // thread 0 logs to a channel of its own, released this long after the start
    std::string confirmations; // where the stretches without a confirmation go
    uint64_t churn = 0;        // channels each thread makes, logs --records calls to and releases in turn
    uint32_t live = 0;         // more channels of the first client, held through the run
    uint32_t churners = 0;     // threads making and releasing channels of the first client while the threads log
};

uint64_t Now_Ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

bool Exists(const std::string& path)
{
    struct stat info{};
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

void Touch(const std::string& path)
{
    if (path.empty()) {
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
    }
}

void Sleep_Ns(uint64_t ns)
{
    timespec pause{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    nanosleep(&pause, nullptr);
}

// Waits for a file, polling every millisecond; false when the bound passed first.
bool Wait_File(const std::string& path, double seconds)
{
    if (path.empty()) {
        return true;
    }
    const uint64_t end = Now_Ns() + uint64_t(seconds * 1e9);
    while (!Exists(path)) {
        if (Now_Ns() > end) {
            return false;
        }
        Sleep_Ns(2000000);
    }
    return true;
}

// Time-stamp counter ticks per nanosecond, against the monotonic clock over 20 ms.
double Ticks_Per_Ns()
{
    const uint64_t t0 = Now_Ns();
    const uint64_t c0 = __rdtsc();
    Sleep_Ns(20000000);
    const uint64_t t1 = Now_Ns();
    const uint64_t c1 = __rdtsc();
    return double(c1 - c0) / double(t1 - t0);
}

// Durations in ticks: exact below 64, then 32 steps per power of two (3% at most).
class CHistogram
{
public:
    static constexpr uint32_t SIZE = 64 + 58 * 32;

    void Add(uint64_t value) { ++m_pCounts[Index(value)]; ++m_qwCount; }
    void Merge(const CHistogram& other)
    {
        for (uint32_t i = 0; i < SIZE; ++i) {
            m_pCounts[i] += other.m_pCounts[i];
        }
        m_qwCount += other.m_qwCount;
    }
    uint64_t Count() const { return m_qwCount; }
    // The value below which the share q of the counts lies (the middle of its bucket); 0 when empty.
    double Quantile(double q) const
    {
        if (!m_qwCount) {
            return 0;
        }
        const uint64_t above = uint64_t(std::ceil(q * double(m_qwCount)));
        const uint64_t rank = std::min<uint64_t>(m_qwCount - 1, above > 0 ? above - 1 : 0);
        uint64_t seen = 0;
        for (uint32_t i = 0; i < SIZE; ++i) {
            seen += m_pCounts[i];
            if (seen > rank) {
                return Middle(i);
            }
        }
        return Middle(SIZE - 1);
    }

private:
    static uint32_t Index(uint64_t value)
    {
        if (value < 64) {
            return uint32_t(value);
        }
        const uint32_t exponent = 63u - uint32_t(__builtin_clzll(value));
        return 64 + (exponent - 6) * 32 + uint32_t((value >> (exponent - 5)) & 31);
    }
    static double Middle(uint32_t index)
    {
        if (index < 64) {
            return index;
        }
        const uint32_t exponent = (index - 64) / 32 + 6;
        const uint64_t mantissa = (index - 64) % 32 + 32;
        return (double(mantissa) + 0.5) * std::ldexp(1.0, int(exponent) - 5);
    }

    std::vector<uint64_t> m_pCounts = std::vector<uint64_t>(SIZE, 0);
    uint64_t m_qwCount = 0;
};

struct sClient
{
    IK3_Client* client = nullptr;
    IK3_Trace* trace = nullptr;
    IK3_Telemetry* telemetry = nullptr;
    std::atomic<uint32_t> connected{0};
};

void On_Connection(void* context, uint32_t connected)
{
    static_cast<sClient*>(context)->connected.store(connected, std::memory_order_release);
}

struct sThread
{
    uint32_t index = 0;
    sClient* client = nullptr;
    IK3_Trace* early = nullptr;   // thread 0's own channel (--early-ms), released by the thread itself
    double early_release_ms = -1; // that release's time
    uint16_t counter = 0;
    uint64_t calls = 0, taken = 0, refused = 0;
    uint64_t max_ticks = 0, over_10ms = 0, over_50ms = 0;
    uint64_t marker_ticks = 0;  // time inside calls that began in the second after the marker
    uint64_t channels_refused = 0;  // --churn: channels that could not be made (their calls answer false)
    uint64_t first_tsc = 0, last_tsc = 0;
    CHistogram hist_taken, hist_refused, hist_burst;
};

struct sShared
{
    std::atomic<uint32_t> waiting{0};
    // The start line: the threads sleep on it (many programs on few cores would starve each other spinning).
    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    std::atomic<uint64_t> marker{0};  // time-stamp counter at the marker, 0 before it
    uint64_t ticks_10ms = 0, ticks_50ms = 0, ticks_1s = 0, stop_tsc = 0;
    double ticks_per_ns = 1;
};

void Log(const sOptions& options, sShared& shared, sThread& self)
{
    char name[32];
    snprintf(name, sizeof(name), "k3load %u", self.index);
    pthread_setname_np(pthread_self(), "k3load caller");
    IK3_Trace* trace = self.early ? self.early : self.client->trace;
    if (options.churn) {
        trace = nullptr;
    } else if (trace) {
        trace->Register_Thread(name, 0);
    } else {
        self.client->telemetry->Create(name, 0, 0, 4e15, 4e15, 1, &self.counter);
    }
    const uint64_t tag = uint64_t(options.id * 256u + self.index) << 32;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.waiting.fetch_add(1);
        shared.start.wait(lock, [&] { return shared.go; });
    }
    const uint64_t start_ns = Now_Ns();
    const uint64_t early_end = self.early ? start_ns + uint64_t(options.early_ms * 1e6) : UINT64_MAX;
    const uint64_t interval = options.rate > 0 ? uint64_t(1e9 / options.rate) : 0;
    self.first_tsc = __rdtsc();
    const uint64_t calls = options.churn ? options.churn * options.records : options.records;
    for (uint64_t seq = 0; seq < calls; ++seq) {
        if (options.churn && seq % options.records == 0) {
            // The next channel of the churn: the last one goes first.
            if (trace) {
                trace->Release();
            }
            char channel[96];
            snprintf(channel, sizeof(channel), "%s %u.%u", options.channel.c_str(), self.index,
                     uint32_t(seq / options.records));
            trace = K3_Create_Trace(self.client->client, channel, nullptr);
            self.channels_refused += trace ? 0 : 1;
        }
        if (interval) {
            const uint64_t due = start_ns + seq * interval;
            uint64_t now = Now_Ns();
            if (now + 200000 < due) {
                timespec until{time_t(due / 1000000000ull), long(due % 1000000000ull)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            }
            while (Now_Ns() < due) {
                _mm_pause();
            }
        }
        if (options.bursts_of && seq && seq % options.bursts_of == 0) {
            Sleep_Ns(uint64_t(options.burst_gap_us) * 1000u);
        }
        const uint64_t begin = __rdtsc();
        if (begin > shared.stop_tsc || (self.early && Now_Ns() >= early_end)) {
            break;
        }
        int answer;
        if (options.churn && !trace) {
            answer = 0;
        } else if (trace) {
            answer = K3_TRACE_INFO(trace, nullptr, "k3load %u %u %u %u", MAGIC, options.id, self.index,
                                   uint32_t(seq));
        } else {
            answer = self.client->telemetry->Add(self.counter, double(tag | seq));
        }
        const uint64_t end = __rdtsc();
        const uint64_t ticks = end - begin;
        ++self.calls;
        if (answer) {
            ++self.taken;
            self.hist_taken.Add(ticks);
        } else {
            ++self.refused;
            self.hist_refused.Add(ticks);
        }
        if (seq < options.burst) {
            self.hist_burst.Add(ticks);
        }
        self.max_ticks = std::max(self.max_ticks, ticks);
        self.over_10ms += ticks > shared.ticks_10ms;
        self.over_50ms += ticks > shared.ticks_50ms;
        const uint64_t marker = shared.marker.load(std::memory_order_relaxed);
        if (marker && begin >= marker && begin < marker + shared.ticks_1s) {
            self.marker_ticks += ticks;
        }
        self.last_tsc = end;
    }
    if (options.churn) {
        if (trace) {
            trace->Release();
        }
    } else if (trace) {
        trace->Unregister_Thread(0);
    }
    if (self.early) {
        // Released at its time (not before, however soon its calls ended) while the other threads log on through the
        // client's other channel.
        const uint64_t now = Now_Ns();
        if (now < early_end) {
            Sleep_Ns(early_end - now);
        }
        const uint64_t release_begin = Now_Ns();
        self.early->Release();
        self.early = nullptr;
        self.early_release_ms = double(Now_Ns() - release_begin) / 1e6;
    }
}

bool Parse(int argc, char** argv, sOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key.rfind("/K3.", 0) == 0) {
            continue;  // the library reads these itself from the command line
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "k3load: %s needs a value\n", key.c_str());
            return false;
        }
        const char* value = argv[++i];
        if (key == "--threads") options.threads = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--records") options.records = strtoull(value, nullptr, 10);
        else if (key == "--rate") options.rate = strtod(value, nullptr);
        else if (key == "--seconds") options.seconds = strtod(value, nullptr);
        else if (key == "--channel") options.channel = value;
        else if (key == "--kind") options.telemetry = std::string(value) == "telemetry";
        else if (key == "--k3") options.k3 = value;
        else if (key == "--clients") options.clients = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--id") options.id = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--burst") options.burst = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--wait-s") options.wait_s = strtod(value, nullptr);
        else if (key == "--connect") options.connect = strtoul(value, nullptr, 10) != 0;
        else if (key == "--ready-file") options.ready_file = value;
        else if (key == "--go-file") options.go_file = value;
        else if (key == "--marker-file") options.marker_file = value;
        else if (key == "--hold-file") options.hold_file = value;
        else if (key == "--release-file") options.release_file = value;
        else if (key == "--pause-ms") options.pause_ms = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--bursts-of") options.bursts_of = strtoull(value, nullptr, 10);
        else if (key == "--burst-gap-us") options.burst_gap_us = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--early-ms") options.early_ms = strtod(value, nullptr);
        else if (key == "--confirmations") options.confirmations = value;
        else if (key == "--churn") options.churn = strtoull(value, nullptr, 10);
        else if (key == "--live") options.live = uint32_t(strtoul(value, nullptr, 10));
        else if (key == "--churners") options.churners = uint32_t(strtoul(value, nullptr, 10));
        else {
            fprintf(stderr, "k3load: unknown option %s\n", key.c_str());
            return false;
        }
    }
    if (options.threads < 1 || options.threads > 255 || options.clients < 1 || options.clients > 64 ||
        options.id >= 8192 || options.seconds <= 0 || (options.churn && (options.telemetry || !options.records))) {
        fprintf(stderr, "k3load: threads 1..255, clients 1..64, id below 8192, seconds above 0; --churn with trace "
                        "records only\n");
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    sOptions options;
    if (!Parse(argc, argv, options)) {
        fprintf(stderr,
                "usage: k3load [--threads N] [--records N per thread] [--rate calls/s per thread, 0 flat out]\n"
                "  [--seconds S] [--channel NAME] [--kind trace|telemetry] [--k3 \" /K3.Sink=Zelmar /K3.Port=N\"]\n"
                "  [--clients N] [--id N] [--burst N] [--wait-s S] [--connect 0|1] [--ready-file F] [--go-file F]\n"
                "  [--marker-file F] [--hold-file F] [--release-file F] [--pause-ms N] [--bursts-of N]\n"
                "  [--burst-gap-us U] [--early-ms T] [--confirmations F] [--churn N] [--live M] [--churners N]\n"
                "The value of --k3 should begin with a blank: the library reads every argument of the command line\n"
                "that begins with /K3. as one option of its own.\n");
        return 2;
    }
    sShared shared;
    shared.ticks_per_ns = Ticks_Per_Ns();
    shared.ticks_10ms = uint64_t(shared.ticks_per_ns * 1e7);
    shared.ticks_50ms = uint64_t(shared.ticks_per_ns * 5e7);
    shared.ticks_1s = uint64_t(shared.ticks_per_ns * 1e9);
    shared.stop_tsc = UINT64_MAX;

    std::vector<std::unique_ptr<sClient>> clients;
    for (uint32_t c = 0; c < options.clients; ++c) {
        auto client = std::make_unique<sClient>();
        client->client = K3_Create_Client(options.k3.c_str());
        if (!client->client) {
            fprintf(stderr, "k3load: no client (error %u)\n", K3_Last_Error());
            return 3;
        }
        if (options.telemetry) {
            stTelemetry_Conf conf{};
            conf.pContext = client.get();
            conf.pConnect = On_Connection;
            client->telemetry = K3_Create_Telemetry(client->client, options.channel.c_str(), &conf);
        } else {
            stTrace_Conf conf{};
            conf.pContext = client.get();
            conf.pConnection = On_Connection;
            client->trace = K3_Create_Trace(client->client, options.channel.c_str(), &conf);
        }
        if (!client->trace && !client->telemetry) {
            fprintf(stderr, "k3load: no channel (error %u)\n", K3_Last_Error());
            return 3;
        }
        clients.push_back(std::move(client));
    }

    std::vector<IK3_Trace*> live;
    for (uint32_t l = 0; l < options.live; ++l) {
        live.push_back(K3_Create_Trace(clients[0]->client, ("live " + std::to_string(l)).c_str(), nullptr));
        if (!live.back()) {
            fprintf(stderr, "k3load: no live channel (error %u)\n", K3_Last_Error());
            return 3;
        }
        K3_TRACE_INFO(live.back(), nullptr, "live %u begins", l);
    }

    std::vector<sThread> states(options.threads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < options.threads; ++t) {
        states[t].index = t;
        states[t].client = clients[t % options.clients].get();
        if (t == 0 && options.early_ms > 0 && !options.telemetry) {
            stTrace_Conf conf{};
            states[t].early = K3_Create_Trace(states[t].client->client, (options.channel + " early").c_str(), &conf);
            if (!states[t].early) {
                fprintf(stderr, "k3load: no early channel (error %u)\n", K3_Last_Error());
                return 3;
            }
        }
        threads.emplace_back(Log, std::cref(options), std::ref(shared), std::ref(states[t]));
    }
    const uint64_t wait_end = Now_Ns() + uint64_t(options.wait_s * 1e9);
    while (shared.waiting.load() < options.threads && Now_Ns() < wait_end) {
        Sleep_Ns(100000);
    }
    // Calls before the channels heard of the connection would be refused as offline: wait for it.
    const uint64_t connect_begin = Now_Ns();
    bool connected = true;
    if (options.connect) {
        for (auto& client : clients) {
            while (!client->connected.load(std::memory_order_acquire) && Now_Ns() < wait_end) {
                Sleep_Ns(1000000);
            }
            connected = connected && client->connected.load();
        }
    }
    const uint64_t connect_ns = Now_Ns() - connect_begin;
    Touch(options.ready_file);
    const bool went = Wait_File(options.go_file, options.wait_s);

    const uint64_t log_begin = Now_Ns();
    g_confirmations.Start();
    shared.stop_tsc = __rdtsc() + uint64_t(options.seconds * 1e9 * shared.ticks_per_ns);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.go = true;
    }
    shared.start.notify_all();
    // The marker: the time its file appeared, as the threads' counter reads it.
    bool marker_seen = false;
    std::atomic<bool> joined{false};
    std::atomic<uint64_t> made{0}, refused_channels{0};
    std::vector<std::thread> churners;
    for (uint32_t c = 0; c < options.churners; ++c) {
        churners.emplace_back([&, c] {
            while (!joined.load(std::memory_order_relaxed)) {
                IK3_Trace* trace = K3_Create_Trace(clients[0]->client, ("churn " + std::to_string(c)).c_str(), nullptr);
                if (!trace) {
                    refused_channels.fetch_add(1, std::memory_order_relaxed);
                    Sleep_Ns(100000);
                    continue;
                }
                made.fetch_add(1, std::memory_order_relaxed);
                for (uint32_t r = 0; r < 10; ++r) {
                    K3_TRACE_INFO(trace, nullptr, "churn %u %u", c, r);
                }
                trace->Release();
            }
        });
    }
    std::thread watcher([&] {
        while (!joined.load() && !options.marker_file.empty() && !marker_seen) {
            if (Exists(options.marker_file)) {
                shared.marker.store(__rdtsc(), std::memory_order_relaxed);
                marker_seen = true;
            }
            Sleep_Ns(500000);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    joined = true;
    watcher.join();
    for (auto& churner : churners) {
        churner.join();
    }
    const uint64_t log_end = Now_Ns();
    uint64_t last_tsc = 0;
    for (const sThread& state : states) {
        last_tsc = std::max(last_tsc, state.last_tsc);
    }

    const bool held = Wait_File(options.hold_file, options.wait_s);
    if (options.pause_ms) {
        Sleep_Ns(uint64_t(options.pause_ms) * 1000000ull);
    }
    // What the sinks counted before the release (the exit line on standard error tells the rest).
    uint64_t refused_memory = 0, refused_offline = 0, discarded = 0, exit_left = 0, dropped = 0;
    for (auto& client : clients) {
        sK3C_Info info{};
        if (client->client->Get_Info(&info)) {
            refused_memory += info.uRefused_Memory;
            refused_offline += info.uRefused_Offline;
        }
        // Laid out as the newest structure; an older library fills only the fields it knows.
        uint32_t losses[4] = {16, 0, 0, 0};
        if (K3_Get_Losses(client->client, reinterpret_cast<sK3C_Losses*>(losses))) {
            discarded += losses[1];
            exit_left += losses[2];
            dropped += losses[3];
        }
    }
    const uint64_t release_begin = Now_Ns();
    const uint64_t release_tsc = __rdtsc();
    Touch(options.release_file);
    for (IK3_Trace* trace : live) {
        K3_TRACE_INFO(trace, nullptr, "live ends");
        trace->Release();
    }
    for (auto& client : clients) {
        if (client->trace) {
            client->trace->Release();
        }
        if (client->telemetry) {
            client->telemetry->Release();
        }
    }
    const uint64_t channels_end = Now_Ns();
    for (auto& client : clients) {
        client->client->Release();
    }
    const uint64_t release_end = Now_Ns();
    const uint64_t release_end_tsc = __rdtsc();
    g_confirmations.Write(options.confirmations, options.id);

    sThread all;
    uint64_t busiest_marker = 0;
    for (const sThread& state : states) {
        all.calls += state.calls;
        all.taken += state.taken;
        all.refused += state.refused;
        all.max_ticks = std::max(all.max_ticks, state.max_ticks);
        all.over_10ms += state.over_10ms;
        all.over_50ms += state.over_50ms;
        all.hist_taken.Merge(state.hist_taken);
        all.hist_refused.Merge(state.hist_refused);
        all.hist_burst.Merge(state.hist_burst);
        busiest_marker = std::max(busiest_marker, state.marker_ticks);
        all.channels_refused += state.channels_refused;
    }
    const double k = 1.0 / shared.ticks_per_ns;
    // Without any call, from the start of the release.
    const uint64_t last_to_end = uint64_t(double(release_end_tsc - (last_tsc ? last_tsc : release_tsc)) * k);
    printf("{\"id\":%u,\"kind\":\"%s\",\"threads\":%u,\"clients\":%u,\"calls\":%" PRIu64 ",\"taken\":%" PRIu64
           ",\"refused\":%" PRIu64 ",\"max_call_ns\":%.0f,\"p50_taken_ns\":%.0f,\"p99_taken_ns\":%.0f,"
           "\"p999_taken_ns\":%.0f,\"p99_refused_ns\":%.0f,\"over_10ms\":%" PRIu64 ",\"over_50ms\":%" PRIu64
           ",\"burst_p99_ns\":%.0f,\"burst_max_ns\":%.0f,\"log_ms\":%.1f,\"calls_per_s\":%.0f,"
           "\"last_call_to_release_end_ms\":%.1f,\"release_ms\":%.1f,"
           "\"release_channels_ms\":%.1f,\"marker_seen\":%d,\"marker_busiest_ms\":%.2f,\"connected\":%d,"
           "\"connect_ms\":%.1f,\"went\":%d,\"held\":%d,\"info_refused_memory\":%" PRIu64
           ",\"info_refused_offline\":%" PRIu64 ",\"losses_discarded\":%" PRIu64 ",\"losses_exit_left\":%" PRIu64
           ",\"losses_dropped\":%" PRIu64 ",\"early_release_ms\":%.1f,\"channels_made\":%" PRIu64
           ",\"channels_refused\":%" PRIu64 "}\n",
           options.id, options.telemetry ? "telemetry" : "trace", options.threads, options.clients, all.calls,
           all.taken, all.refused, double(all.max_ticks) * k, all.hist_taken.Quantile(0.5) * k,
           all.hist_taken.Quantile(0.99) * k, all.hist_taken.Quantile(0.999) * k,
           all.hist_refused.Quantile(0.99) * k, all.over_10ms, all.over_50ms, all.hist_burst.Quantile(0.99) * k,
           all.hist_burst.Quantile(1.0) * k, double(log_end - log_begin) / 1e6,
           log_end > log_begin ? double(all.calls) * 1e9 / double(log_end - log_begin) : 0.0,
           double(last_to_end) / 1e6, double(release_end - release_begin) / 1e6,
           double(channels_end - release_begin) / 1e6, marker_seen ? 1 : 0, double(busiest_marker) * k / 1e6,
           connected ? 1 : 0, double(connect_ns) / 1e6, went ? 1 : 0, held ? 1 : 0, refused_memory,
           refused_offline, discarded, exit_left, dropped, states.empty() ? -1.0 : states[0].early_release_ms,
           made.load(), all.channels_refused + refused_channels.load());
    fflush(stdout);
    return 0;
}

// The sinks' socket calls, when linked with -Wl,--wrap=sendto,--wrap=recvfrom (without, nothing calls these, and the
// weak references to the real calls stay unresolved).
extern "C" {
__attribute__((weak)) ssize_t __real_sendto(int fd, const void* bytes, size_t size, int flags, const sockaddr* to,
                                            socklen_t length);
__attribute__((weak)) ssize_t __real_recvfrom(int fd, void* bytes, size_t size, int flags, sockaddr* from,
                                              socklen_t* length);

ssize_t __wrap_sendto(int fd, const void* bytes, size_t size, int flags, const sockaddr* to, socklen_t length)
{
    const ssize_t sent = __real_sendto(fd, bytes, size, flags, to, length);
    if (sent > 0) {
        g_confirmations.Sent(fd, bytes, size_t(sent));
    }
    return sent;
}

ssize_t __wrap_recvfrom(int fd, void* bytes, size_t size, int flags, sockaddr* from, socklen_t* length)
{
    const ssize_t got = __real_recvfrom(fd, bytes, size, flags, from, length);
    if (got > 0) {
        g_confirmations.Received(fd, bytes, size_t(got));
    }
    return got;
}
}

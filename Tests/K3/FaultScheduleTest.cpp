// How a program ends under faults, seen from outside: real K3 clients log through the fault proxy to the test
// server end (or to a file sink on a disk that fills), one schedule of faults a row, and what the server stored,
// what the client told (K3_Get_Losses, the file sink's exit line) and when each Release returned are checked
// against what the calls took. A seeded runner draws schedules, so a failure it finds can be replayed.
#include "ClZelmar.h"
#include "K3Client.h"
#include "K3ServerEnd.h"
#include "K3Telemetry.h"
#include "K3Trace.h"
#include "ThreadRings.h"
#include "TraceCalls.h"
#include "UdpFaultProxy.h"

#include <gtest/gtest.h>

#include "Support/CaptureStdout.h"
#include "Support/K3File/K3dReader.h"
#include "Support/SmallDisk.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using K3Test::Arrived_From_Thread;
using K3Test::Sink_To;
using tClock = std::chrono::steady_clock;

constexpr int64_t EXIT_TIMEOUT_MS = 2000;
// What a Release may take past its exit time-out, counted from its last confirmation.
constexpr int64_t RELEASE_SLACK_MS = 500;
// A log file's header: a file shorter than that holds no record.
constexpr uintmax_t K3D_HEADER_SIZE = 1044;
// Threads of client k are numbered from k * THREADS_APART, so the server end's records tell the clients apart.
constexpr uint32_t THREADS_APART = 16;

enum class eFault
{
    None,
    No_Confirm,       // the server answers hellos, pings and window requests, but no data reaches it
    Big_Dropped,      // datagrams over `bytes` never reach the server
    Confirm_Every,    // the server's window confirmations come through only every `ms`
    Gone,             // the server is gone for good
    Answers_Lost,     // the server stores what comes, but its answers never come back: to the client it is gone
    Back_After,       // the server is gone for `ms`, then back
    Reset,            // the server refuses a window: the client starts over
    Restart,          // the server end stops, and a new one takes its port `ms` later
    Caller_Stopped,   // a logging thread stops for `ms` in the middle of a call
    Other_Client_Cut, // of two clients of the program, the second is cut off and ends; later the first ends during
                      // an outage of `ms`, long enough for its connection to drop, shorter than the exit time-out
    Disk_Full         // a file sink's disk fills while `channels` telemetry channels log; then they are released
};

enum class eWhen
{
    Logging, // the fault begins while the threads log
    Release  // it begins as the program ends
};

struct sSchedule
{
    const char* name;
    eFault fault;
    eWhen when = eWhen::Logging;
    uint32_t clients = 1;
    uint32_t threads = 2;  // logging threads of each client
    uint32_t calls = 2000; // calls of each thread before the fault, and as many after its start
    uint32_t ms = 0;
    uint32_t bytes = 0;
    uint32_t channels = 0;
    bool loses_nothing = false; // the server takes everything in the end: nothing may be lost
    uint32_t window = 0;        // packets in flight at most (0: the sink's own)
    bool long_release = false;  // the Release outlasts the exit time-out while confirmations come
};

const char* Fault_Name(eFault fault)
{
    switch (fault)
    {
    case eFault::None: return "none";
    case eFault::No_Confirm: return "answers without confirming";
    case eFault::Big_Dropped: return "drops datagrams over n bytes";
    case eFault::Confirm_Every: return "confirms every d ms";
    case eFault::Gone: return "server gone";
    case eFault::Answers_Lost: return "answers lost";
    case eFault::Back_After: return "back after t";
    case eFault::Reset: return "reset";
    case eFault::Restart: return "restart";
    case eFault::Caller_Stopped: return "caller stopped mid-call";
    case eFault::Other_Client_Cut: return "other client cut, then an outage";
    case eFault::Disk_Full: return "disk full";
    }
    return "?";
}

std::string Describe(const sSchedule& s)
{
    std::ostringstream text;
    text << Fault_Name(s.fault) << " (" << (s.when == eWhen::Logging ? "while logging" : "at the release")
         << ", clients " << s.clients << ", threads " << s.threads << ", calls " << s.calls << ", ms " << s.ms
         << ", bytes " << s.bytes << ", channels " << s.channels << ", window " << s.window
         << (s.loses_nothing ? ", loses nothing" : "")
         << ", exit time-out " << EXIT_TIMEOUT_MS << " ms)";
    return text.str();
}

// How GoogleTest names a row's parameter.
void PrintTo(const sSchedule& s, std::ostream* out)
{
    *out << Describe(s);
}

int64_t Ms_Between(tClock::time_point from, tClock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The test hook of the rings: a thread marked stop stops once, in the middle of its 500th call, for g_uStop_Ms.
std::atomic<uint32_t> g_uStop_Ms{0};
thread_local bool t_bStop = false;
thread_local uint32_t t_uCalls = 0;

void Stop_In_Call()
{
    if (t_bStop && ++t_uCalls == 500)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_uStop_Ms.load()));
    }
}

// Runs a piece of the schedule on a thread of its own ("the server is back after t"), joined at the end.
class CTimer
{
public:
    CTimer() = default;
    ~CTimer() { Join(); }
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;
    void After(uint32_t ms, std::function<void()> action)
    {
        m_cThreads.emplace_back([ms, action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            action();
        });
    }
    void Join()
    {
        for (std::thread& thread : m_cThreads)
        {
            thread.join();
        }
        m_cThreads.clear();
    }

private:
    std::vector<std::thread> m_cThreads;
};

// One client of the program: its sink, one trace channel, what its threads' calls took, and how it ended.
struct sClientRun
{
    uint32_t ordinal = 0; // the order in which the proxy first heard of it
    CClZelmar* sink = nullptr;
    IK3_Trace* trace = nullptr;
    std::vector<std::vector<uint32_t>> taken; // by thread: the indices of the calls taken
    tClock::time_point lastCall{};
    tClock::time_point releaseStart{};
    tClock::time_point traceEnd{};
    tClock::time_point closeEnd{};
    bool pendingAtRelease = false; // the server held fewer records than the calls took as the Release began
    sK3C_Losses losses{};
};

// The threads of a client call "n %u %u" (thread number, index) for indices first.. first + count - 1, pausing a
// millisecond every 64 calls as a program that logs steadily; stop marks the first thread for the hook.
void Log(sClientRun& run, uint32_t threads, uint32_t first, uint32_t count, bool stop)
{
    run.taken.resize(threads);
    std::vector<tClock::time_point> last(threads);
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            t_bStop = stop && t == 0;
            t_uCalls = 0;
            const uint32_t number = run.ordinal * THREADS_APART + t;
            for (uint32_t i = first; i < first + count; ++i)
            {
                if (K3_TRACE_INFO(run.trace, nullptr, "n %u %u", number, i))
                {
                    run.taken[t].push_back(i);
                    last[t] = tClock::now();
                }
                if (i % 64 == 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            t_bStop = false;
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    for (const auto& at : last)
    {
        run.lastCall = std::max(run.lastCall, at);
    }
}

// What the servers (the first, then the one that took its port) stored of one thread's calls.
std::vector<uint32_t> Stored(const std::vector<std::unique_ptr<CK3ServerEnd>>& servers, uint32_t thread)
{
    std::vector<uint32_t> stored;
    for (const auto& server : servers)
    {
        for (const auto& client : server->Get_Clients())
        {
            const std::vector<uint32_t> part = Arrived_From_Thread(client, thread);
            stored.insert(stored.end(), part.begin(), part.end());
        }
    }
    return stored;
}

uint64_t Count(const std::vector<std::vector<uint32_t>>& lists)
{
    uint64_t count = 0;
    for (const auto& list : lists)
    {
        count += list.size();
    }
    return count;
}

std::vector<std::vector<uint32_t>> Stored_Of(const std::vector<std::unique_ptr<CK3ServerEnd>>& servers,
                                             const sClientRun& run)
{
    std::vector<std::vector<uint32_t>> stored;
    for (uint32_t t = 0; t < run.taken.size(); ++t)
    {
        stored.push_back(Stored(servers, run.ordinal * THREADS_APART + t));
    }
    return stored;
}

// A client's Release, timed: its channel's, then its own (the close is what a last Release does), with the losses
// read in between the close and the last reference.
void Release(sClientRun& run, const std::vector<std::unique_ptr<CK3ServerEnd>>& servers)
{
    run.pendingAtRelease = Count(Stored_Of(servers, run)) < Count(run.taken);
    run.releaseStart = tClock::now();
    run.trace->Release();
    run.traceEnd = tClock::now();
    run.sink->Close();
    run.closeEnd = tClock::now();
    run.losses.uSize = sizeof(run.losses);
    EXPECT_EQ(K3_Get_Losses(run.sink, &run.losses), 1);
    run.sink->Release();
    run.sink = nullptr;
    run.trace = nullptr;
}

// Ends whatever still blocks a Release this long after it began, so that a program that never ends fails its
// checks instead of hanging the test.
class CWatchdog
{
public:
    CWatchdog(CUdpFaultProxy& proxy, int64_t ms)
        : m_cThread([this, &proxy, ms] {
              if (!Wait_For([this] { return m_bDone.load(); }, ms))
              {
                  m_bFired = true;
                  proxy.Clear_Faults();
              }
          })
    {
    }
    ~CWatchdog() { Done(); }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;
    // False when it had to end the faults.
    bool Done()
    {
        m_bDone = true;
        if (m_cThread.joinable())
        {
            m_cThread.join();
        }
        return !m_bFired;
    }

private:
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bFired{false};
    std::thread m_cThread;
};

// The checks of every row, on one client, from outside.
void Check_Client(const sClientRun& run, const std::vector<std::unique_ptr<CK3ServerEnd>>& servers,
                  const CUdpFaultProxy& proxy, bool must_lose_nothing)
{
    SCOPED_TRACE("client " + std::to_string(run.ordinal));
    const std::vector<std::vector<uint32_t>> stored = Stored_Of(servers, run);
    for (uint32_t t = 0; t < run.taken.size(); ++t)
    {
        // Every record stored is a call taken, stored once, in the order the thread made it.
        EXPECT_TRUE(std::is_sorted(stored[t].begin(), stored[t].end()) &&
                    std::adjacent_find(stored[t].begin(), stored[t].end()) == stored[t].end())
            << "thread " << t << ": stored twice or out of order";
        EXPECT_TRUE(std::includes(run.taken[t].begin(), run.taken[t].end(), stored[t].begin(), stored[t].end()))
            << "thread " << t << ": stored what no call took";
        EXPECT_GT(run.taken[t].size(), 0u);
    }
    const uint64_t taken = Count(run.taken);
    const uint64_t kept = Count(stored);
    const uint64_t told = uint64_t(run.losses.uDiscarded) + run.losses.uExit_Left + run.losses.uDropped;
    const uint64_t maybe = run.losses.uMaybe_Stored;
    const std::string counts = "taken " + std::to_string(taken) + ", stored " + std::to_string(kept) + ", told " +
                               std::to_string(told) + " (discarded " + std::to_string(run.losses.uDiscarded) +
                               ", exit " + std::to_string(run.losses.uExit_Left) + ", dropped " +
                               std::to_string(run.losses.uDropped) + "), may have been stored " +
                               std::to_string(maybe);
    std::printf("client %u: %s; Release %lld ms (its channel's %lld ms), ended %lld ms after the last confirmation\n",
                run.ordinal, counts.c_str(), static_cast<long long>(Ms_Between(run.releaseStart, run.closeEnd)),
                static_cast<long long>(Ms_Between(run.releaseStart, run.traceEnd)),
                static_cast<long long>(Ms_Between(proxy.Get_Last_Confirmation(run.ordinal), run.closeEnd)));
    // Told lost only what the server cannot have stored; what it may have (sent, never confirmed) is told apart.
    EXPECT_LE(kept + told, taken) << "told lost what was stored: " << counts;
    EXPECT_LE(told + maybe, taken) << "counted twice: " << counts;
    EXPECT_LE(taken, kept + told + maybe) << "lost without a word: " << counts;
    EXPECT_EQ(run.losses.uDropped, 0u) << "a drain gave up while the program ran: " << counts;
    if (must_lose_nothing)
    {
        EXPECT_EQ(kept, taken) << "the server took everything in the end: " << counts;
        EXPECT_EQ(told + maybe, 0u) << counts;
    }
    const tClock::time_point confirmed = proxy.Get_Last_Confirmation(run.ordinal);
    EXPECT_GT(proxy.Get_Confirmations(run.ordinal), 0u);
    // Something pending is given up one exit time-out after its last confirmation (or after it became pending,
    // by a call or by the Release itself), never sooner, and never much later.
    const tClock::time_point pending_since =
        std::max(confirmed, run.pendingAtRelease ? run.lastCall : run.releaseStart);
    const std::pair<const char*, tClock::time_point> ends[] = {{"the channel's", run.traceEnd},
                                                                {"the client's", run.closeEnd}};
    for (const auto& end : ends)
    {
        EXPECT_LE(Ms_Between(pending_since, end.second), EXIT_TIMEOUT_MS + RELEASE_SLACK_MS)
            << end.first << " Release ended " << Ms_Between(run.releaseStart, end.second) << " ms after it began, "
            << Ms_Between(confirmed, end.second) << " ms after the last confirmation: " << counts;
    }
    if (run.losses.uExit_Left)
    {
        EXPECT_GE(Ms_Between(confirmed, run.closeEnd), EXIT_TIMEOUT_MS - 100)
            << "gave up while confirmations came: " << counts;
    }
}

const std::vector<std::string> NETWORK_OPTIONS = {"/K3.Eto=" + std::to_string(EXIT_TIMEOUT_MS / 1000)};

// A row on the network sink: the clients log, the fault begins, they log as much again and end in turn.
void Run_Network(const sSchedule& s)
{
    std::vector<std::unique_ptr<CK3ServerEnd>> servers;
    servers.push_back(std::make_unique<CK3ServerEnd>());
    ASSERT_TRUE(servers[0]->Start());
    const uint16_t port = servers[0]->Get_Port();
    servers.push_back(std::make_unique<CK3ServerEnd>()); // takes the port at a restart
    CUdpFaultProxy proxy;
    ASSERT_TRUE(proxy.Start(port));
    if (s.fault == eFault::Confirm_Every)
    {
        proxy.Set_Confirm_Every(s.ms);
    }
    std::vector<sClientRun> runs(s.fault == eFault::Other_Client_Cut ? 2 : s.clients);
    for (uint32_t k = 0; k < runs.size(); ++k)
    {
        runs[k].ordinal = k;
        std::vector<std::string> options = NETWORK_OPTIONS;
        if (s.window)
        {
            options.push_back("/K3.Window=" + std::to_string(s.window));
        }
        runs[k].sink = Sink_To(proxy.Get_Port(), options);
        ASSERT_TRUE(runs[k].sink->Connection_Wait(30000));
        runs[k].trace = K3_Create_Trace(runs[k].sink, ("Faults" + std::to_string(k)).c_str(), nullptr);
        ASSERT_NE(runs[k].trace, nullptr);
    }
    // Healthy first: every client has its records confirmed before the fault.
    for (sClientRun& run : runs)
    {
        Log(run, s.threads, 0, s.calls, false);
    }
    // Stored, and every window the server delivered confirmed to its client: no window is in flight as the fault
    // begins (a confirmation can only pass more often than its window was delivered, when the client asked again).
    const auto confirmed = [&] {
        uint64_t delivered = 0;
        for (const auto& client : servers[0]->Get_Clients())
        {
            delivered += client.windowsDelivered;
        }
        uint64_t confirmations = 0;
        for (const sClientRun& run : runs)
        {
            if (Count(Stored_Of(servers, run)) != Count(run.taken))
            {
                return false;
            }
            confirmations += proxy.Get_Confirmations(run.ordinal);
        }
        return confirmations >= delivered && confirmations > 0;
    };
    ASSERT_TRUE(Wait_For(confirmed, 30000));
    CTimer timer;
    const auto begin_fault = [&] {
        switch (s.fault)
        {
        case eFault::No_Confirm: proxy.Set_Data_Dropped(true); break;
        case eFault::Big_Dropped: proxy.Set_Max_Datagram(s.bytes); break;
        case eFault::Gone: proxy.Set_Blocked(true); break;
        case eFault::Answers_Lost: proxy.Set_Answers_Held(true); break;
        case eFault::Back_After:
            proxy.Set_Blocked(true);
            timer.After(s.ms, [&proxy] { proxy.Set_Blocked(false); });
            break;
        case eFault::Reset: servers[0]->Refuse_Next_Windows(1); break;
        case eFault::Restart:
            servers[0]->Stop();
            timer.After(s.ms, [&servers, port] { servers[1]->Start(port); });
            break;
        case eFault::Caller_Stopped: g_uStop_Ms = s.ms; break;
        default: break;
        }
    };
    if (s.fault == eFault::Other_Client_Cut)
    {
        // The second client alone is cut off, logs, and ends (giving up what it could not deliver).
        proxy.Set_Client_Blocked(1, true);
        Log(runs[1], s.threads, s.calls, s.calls, false);
        {
            CWatchdog watchdog(proxy, EXIT_TIMEOUT_MS + 6000);
            Release(runs[1], servers);
            EXPECT_TRUE(watchdog.Done()) << "the cut-off client's Release never ended";
        }
        // Later, the first, connected all along, logs and ends during a short outage of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        proxy.Set_Client_Blocked(0, true);
        timer.After(s.ms, [&proxy] { proxy.Set_Client_Blocked(0, false); });
        Log(runs[0], s.threads, s.calls, s.calls, false);
        {
            CWatchdog watchdog(proxy, EXIT_TIMEOUT_MS + s.ms + 6000);
            Release(runs[0], servers);
            EXPECT_TRUE(watchdog.Done()) << "the connected client's Release never ended";
        }
        timer.Join();
        Check_Client(runs[1], servers, proxy, false);
        Check_Client(runs[0], servers, proxy, true);
        return;
    }
    CThread_Rings::s_pIn_Call = &Stop_In_Call;
    if (s.when == eWhen::Logging)
    {
        begin_fault();
    }
    for (sClientRun& run : runs)
    {
        Log(run, s.threads, s.calls, s.calls, s.fault == eFault::Caller_Stopped);
    }
    CThread_Rings::s_pIn_Call = nullptr;
    g_uStop_Ms = 0;
    if (s.when == eWhen::Release)
    {
        begin_fault();
    }
    {
        CWatchdog watchdog(proxy, EXIT_TIMEOUT_MS * static_cast<int64_t>(runs.size()) + s.ms + 6000);
        for (sClientRun& run : runs)
        {
            Release(run, servers);
        }
        EXPECT_TRUE(watchdog.Done()) << "a Release never ended: the faults were lifted to end it";
    }
    timer.Join();
    if (s.fault == eFault::Restart)
    {
        EXPECT_EQ(servers[1]->Get_Port(), port) << "the new server end could not take the port";
    }
    for (const sClientRun& run : runs)
    {
        Check_Client(run, servers, proxy, s.loses_nothing);
        if (s.fault == eFault::Answers_Lost && s.when == eWhen::Logging)
        {
            // The server stored the window it never confirmed: its records may have been stored, not lost (as the
            // program ends, every window may have been confirmed already).
            EXPECT_GT(run.losses.uMaybe_Stored, 0u) << "no window out as the server's answers stopped";
        }
        if (s.long_release)
        {
            EXPECT_GT(Ms_Between(run.releaseStart, run.closeEnd), EXIT_TIMEOUT_MS)
                << "the schedule meant the Release to wait for confirmations longer than the exit time-out";
        }
    }
}

std::string Read_Text(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A row on the file sink: its channels log, the disk fills, they log on until the sink stops, and are released.
// The sink can never write again: its channels' and its own Release cost one exit time-out in all at most, not one
// each, and every sample taken is stored or told.
void Run_Disk_Full(const sSchedule& s)
{
    CTempFolder folder;
    const std::string logs = folder / "disk";
    CSmallDisk disk;
    std::string why;
    if (!disk.Mount(logs, 2 * 1024 * 1024, why))
    {
        GTEST_SKIP() << "no small disk: " << why;
    }
    const std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + logs + "\" /K3.Pool=64";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    std::vector<IK3_Telemetry*> channels;
    std::vector<uint16_t> counters;
    for (uint32_t c = 0; c < s.channels; ++c)
    {
        channels.push_back(K3_Create_Telemetry(client, ("Disk" + std::to_string(c)).c_str(), nullptr));
        ASSERT_NE(channels.back(), nullptr);
        uint16_t counter = 0;
        ASSERT_TRUE(channels.back()->Create("samples", 0, 0, 1e9, 1e9, 1, &counter));
        counters.push_back(counter);
    }
    uint64_t taken = 0;
    const auto log = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
        {
            taken += channels[i % channels.size()]->Add(counters[i % channels.size()], i) ? 1 : 0;
        }
    };
    log(s.calls);
    // Some of it in the file, so that the disk fills in the middle of the run.
    const auto file_bytes = [&] {
        uintmax_t bytes = 0;
        for (const std::string& file : K3Test::Log_Files(logs))
        {
            std::error_code ignored;
            const uintmax_t size = std::filesystem::file_size(file, ignored);
            bytes += size == static_cast<uintmax_t>(-1) ? 0 : size;
        }
        return bytes;
    };
    ASSERT_TRUE(Wait_For(
        [&] {
            client->Flush();
            return file_bytes() > K3D_HEADER_SIZE;
        },
        30000));
    disk.Fill();
    // Logs on until a write failed and the sink stopped for good.
    sK3C_Status status{};
    ASSERT_TRUE(Wait_For(
        [&] {
            log(1000);
            client->Flush();
            return client->Get_Status(&status) && !status.uConnected;
        },
        30000));
    log(s.calls);
    const std::string err = folder / "err";
    int64_t spent = 0;
    {
        CCaptureStdout told(2);
        const auto start = tClock::now();
        for (IK3_Telemetry* channel : channels)
        {
            channel->Release();
        }
        client->Release();
        spent = Ms_Between(start, tClock::now());
        std::ofstream(err) << told.Finish();
    }
    EXPECT_LE(spent, EXIT_TIMEOUT_MS + RELEASE_SLACK_MS)
        << s.channels << " channels and their client released on a failed sink";
    disk.Free();
    uint64_t stored = 0;
    for (const std::string& file : K3Test::Log_Files(logs))
    {
        std::error_code ignored;
        if (std::filesystem::file_size(file, ignored) < K3D_HEADER_SIZE)
        {
            continue; // opened on the full disk: not even its header fitted
        }
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file, true)) << file << ": " << reader.Error();
        for (const auto& record : reader.Records())
        {
            stored += record.subtype == 2 ? 1 : 0;
        }
    }
    const std::string line = Read_Text(err);
    std::smatch said;
    ASSERT_TRUE(std::regex_search(line, said, std::regex(R"(K3: (\d+) records taken were not delivered: )")))
        << line;
    const uint64_t told = std::stoull(said[1]);
    std::printf("file sink: taken %llu, stored %llu, told %llu; %u channels and the client released in %lld ms\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(stored),
                static_cast<unsigned long long>(told), s.channels, static_cast<long long>(spent));
    EXPECT_EQ(stored + told, taken) << "stored " << stored << ", told " << told << ": " << line;
}

void Run_Schedule(const sSchedule& s)
{
    SCOPED_TRACE(Describe(s));
    if (s.fault == eFault::Disk_Full)
    {
        Run_Disk_Full(s);
    }
    else
    {
        Run_Network(s);
    }
}

// The rows. The exit time-out is 2 s; a server away for less, slow, or back at once costs nothing. A connection
// drops after a second of silence: the outage of the connected client outlasts that.
const sSchedule ROWS[] = {
    {"AnswersWithoutConfirming", eFault::No_Confirm},
    {"DropsDatagramsOver1000Bytes", eFault::Big_Dropped, eWhen::Logging, 1, 2, 2000, 0, 1000},
    {"OneOfTwoClientsCutOffThenTheOtherClosesInAnOutage", eFault::Other_Client_Cut, eWhen::Release, 2, 1, 2000, 1200,
     0, 0, true},
    {"ConfirmsEvery50Ms", eFault::Confirm_Every, eWhen::Logging, 1, 2, 4000, 50, 0, 0, true, 4, true},
    {"ServerGone", eFault::Gone},
    {"ServerGoneTwoClients", eFault::Gone, eWhen::Logging, 2, 1},
    {"AnswersLost", eFault::Answers_Lost},
    {"BackAfter1s", eFault::Back_After, eWhen::Release, 1, 2, 2000, 1000, 0, 0, true},
    {"Reset", eFault::Reset},
    {"Restart", eFault::Restart, eWhen::Logging, 1, 2, 2000, 300},
    {"CallerStoppedMidCall", eFault::Caller_Stopped, eWhen::Logging, 1, 2, 4000, 2500, 0, 0, true},
    {"DiskFullFourChannels", eFault::Disk_Full, eWhen::Logging, 1, 1, 2000, 0, 0, 4},
};

class FaultSchedule : public ::testing::TestWithParam<sSchedule>
{
};

TEST_P(FaultSchedule, StoredPlusToldIsTakenAndEveryReleaseEndsInItsTimeOut)
{
    Run_Schedule(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultSchedule, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<sSchedule>& info) { return info.param.name; });

// A schedule drawn from a seed: any row, with its timings and sizes drawn too.
sSchedule Draw(uint32_t seed)
{
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    static const eFault FAULTS[] = {eFault::No_Confirm,  eFault::Big_Dropped, eFault::Confirm_Every,
                                    eFault::Gone,        eFault::Back_After,  eFault::Reset,
                                    eFault::Restart,     eFault::Caller_Stopped, eFault::Other_Client_Cut,
                                    eFault::Disk_Full};
    sSchedule s{"random", FAULTS[pick(0, std::size(FAULTS) - 1)]};
    s.when = pick(0, 1) ? eWhen::Release : eWhen::Logging;
    s.clients = pick(1, 2);
    s.threads = pick(1, 3);
    s.calls = pick(200, 4000);
    switch (s.fault)
    {
    case eFault::Big_Dropped: s.bytes = pick(100, 2000); break;
    case eFault::Confirm_Every:
        s.ms = pick(5, 80);
        s.window = pick(0, 1) ? pick(2, 64) : 0;
        s.loses_nothing = true;
        break;
    case eFault::Back_After:
        // Back well inside the exit time-out, a drop and a new greeting included.
        s.ms = pick(50, 1300);
        s.loses_nothing = true;
        break;
    case eFault::Gone:
        // Or gone only to the client: the server goes on storing what comes and its answers never come back.
        s.fault = pick(0, 1) ? eFault::Answers_Lost : eFault::Gone;
        break;
    case eFault::Restart: s.ms = pick(20, 1500); break;
    case eFault::Caller_Stopped:
        s.when = eWhen::Logging;
        s.ms = pick(50, 3000);
        s.loses_nothing = true;
        break;
    case eFault::Other_Client_Cut:
        s.clients = 2;
        s.ms = pick(50, 1300);
        s.loses_nothing = true;
        break;
    case eFault::Disk_Full:
        s.clients = 1;
        s.channels = pick(1, 6);
        break;
    default: break;
    }
    return s;
}

// The seeds to run: K3_FAULT_SEEDS (numbers apart by commas or spaces) when set, else a few fixed ones: a full disk
// under six channels, a server that answers two clients without confirming, a path that drops datagrams over 469
// bytes (the soak script runs hundreds).
std::vector<uint32_t> Seeds()
{
    std::vector<uint32_t> seeds;
    if (const char* given = std::getenv("K3_FAULT_SEEDS"))
    {
        std::istringstream text(std::regex_replace(std::string(given), std::regex(","), " "));
        for (uint32_t seed = 0; text >> seed;)
        {
            seeds.push_back(seed);
        }
    }
    if (seeds.empty())
    {
        seeds = {4, 7, 11};
    }
    return seeds;
}

class FaultScheduleRandom : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(FaultScheduleRandom, DrawnScheduleKeepsTheRules)
{
    const uint32_t seed = GetParam();
    const sSchedule s = Draw(seed);
    // Printed with every failure, so that it can be replayed.
    SCOPED_TRACE("seed " + std::to_string(seed) + ": replay with K3_FAULT_SEEDS=" + std::to_string(seed) +
                 " FaultScheduleTest --gtest_filter='Seeds/FaultScheduleRandom.*'");
    std::printf("seed %u: %s\n", seed, Describe(s).c_str());
    Run_Schedule(s);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultScheduleRandom, ::testing::ValuesIn(Seeds()),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Seed" + std::to_string(info.param);
                         });
} // namespace

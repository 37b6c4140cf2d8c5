// How a program ends under faults, seen from outside: real K3 clients log through the fault proxy to the test
// server end (or to a file sink on a disk that fills or stalls), one schedule of faults a row, and what the server
// stored, what the client told (K3_Get_Losses, the file sink's exit line) and when each close returned are checked
// against what the calls took. Each row also checks that its fault acted. A seeded runner draws schedules, so a
// failure it finds can be replayed.
#include "ClFile.h"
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
using K3Test::Arrived_Unconfirmed_From_Thread;
using K3Test::Sink_To;
using tClock = std::chrono::steady_clock;

constexpr int64_t EXIT_TIMEOUT_MS = 2000;
// What the exit may take past its exit time-out, counted from the later of its start and its last confirmation, and
// what a channel's release, which waits for no sink, may take: a loaded machine with two cores keeps these; the
// tight figures are the benchmarks'.
constexpr int64_t RELEASE_SLACK_MS = 2000;
constexpr int64_t CHANNEL_RETURN_MS = 1000;
// A log file's header: a file shorter than that holds no record.
constexpr uintmax_t K3D_HEADER_SIZE = 1044;
// Threads of client k are numbered from k * THREADS_APART, so the server end's records tell the clients apart.
constexpr uint32_t THREADS_APART = 16;
// A trace record "n %u %u" is 40 bytes: the most of them a packet of the sink's default size can end, and the most
// a chunk (128 KiB at most) can hold: a chunk that ends in a window may have begun in packets before it.
constexpr uint64_t RECORDS_PER_PACKET = 1472 / 40 + 1;
constexpr uint64_t RECORDS_PER_CHUNK = 131072 / 40 + 1;
// An answer that passed the proxy this long before a client's close ended may still have been on its way to the
// client as it gave up, on a loaded machine.
constexpr auto ANSWER_RACE = std::chrono::milliseconds(250);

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
    Disk_Full,        // a file sink's disk fills while `channels` telemetry channels log; then they are released
    Silent_Then_Back, // the server is gone (with `bytes`, the path drops datagrams over that size) for longer than
                      // the exit time-out before the Release, and back `back_ms` after the Release began
    Channel_In_Outage, // of two channels of a client, one is released in an outage while the other logs on; the
                       // server is back `back_ms` after that close began (several exit time-outs), before the exit
    Disk_Stall        // a file sink's disk holds every write for longer than the exit time-out before the Release,
                      // and writes again `back_ms` after the Release began
};

enum class eWhen
{
    Logging, // the fault begins while the threads log
    Release  // it begins as the program ends, before the threads' last calls
};

struct sSchedule
{
    const char* name;
    eFault fault;
    eWhen when = eWhen::Logging;
    uint32_t clients = 1;
    uint32_t threads = 2;  // logging threads of each client (of each channel, with two channels)
    uint32_t calls = 2000; // calls of each thread before the fault, and as many after its start
    uint32_t ms = 0;
    uint32_t bytes = 0;
    uint32_t channels = 0;
    bool loses_nothing = false; // the server takes everything in the end: nothing may be lost
    uint32_t window = 0;        // packets in flight at most (0: the sink's own)
    bool long_release = false;  // the Release outlasts the exit time-out while confirmations come
    uint32_t back_ms = 0;       // the server or the disk is back this long after the close began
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
    case eFault::Silent_Then_Back: return "silent past the exit time-out, back within the Release's";
    case eFault::Channel_In_Outage: return "a channel released in an outage, another logging on";
    case eFault::Disk_Stall: return "disk stalled past the exit time-out, back within the Release's";
    }
    return "?";
}

std::string Describe(const sSchedule& s)
{
    std::ostringstream text;
    text << Fault_Name(s.fault) << " (" << (s.when == eWhen::Logging ? "while logging" : "at the release")
         << ", clients " << s.clients << ", threads " << s.threads << ", calls " << s.calls << ", ms " << s.ms
         << ", bytes " << s.bytes << ", channels " << s.channels << ", window " << s.window << ", back after "
         << s.back_ms << " ms" << (s.loses_nothing ? ", loses nothing" : "") << ", exit time-out "
         << EXIT_TIMEOUT_MS << " ms)";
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

// The test hook of the rings: a thread marked stop stops once, in the middle of its g_uStop_At-th call, for
// g_uStop_Ms; g_uStops counts the stops.
std::atomic<uint32_t> g_uStop_Ms{0};
std::atomic<uint32_t> g_uStop_At{500};
std::atomic<uint32_t> g_uStops{0};
thread_local bool t_bStop = false;
thread_local uint32_t t_uCalls = 0;

void Stop_In_Call()
{
    if (t_bStop && ++t_uCalls == g_uStop_At.load())
    {
        g_uStops++;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_uStop_Ms.load()));
    }
}

// The test hook of the file sink's writer: while the disk stalls, every write waits (g_uStalled counts those held).
std::atomic<bool> g_bStalled{false};
std::atomic<uint32_t> g_uStalled{0};

void Stall_Write()
{
    if (g_bStalled.load())
    {
        g_uStalled++;
        while (g_bStalled.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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

// One client of the program: its sink, one trace channel (two, where a second logs on while the first closes), what
// its threads' calls took, and how it ended.
struct sClientRun
{
    uint32_t ordinal = 0; // the order in which the proxy first heard of it
    CClZelmar* sink = nullptr;
    IK3_Trace* trace = nullptr;
    IK3_Trace* second = nullptr;
    std::vector<std::vector<uint32_t>> taken; // by thread number within the client: the indices of the calls taken
    tClock::time_point releaseStart{};
    tClock::time_point traceEnd{};
    tClock::time_point closeEnd{};
    sK3C_Losses losses{};
    uint32_t resets = 0; // the sink's connection resets as it ended
    uint64_t in_doubt = 0; // data packets whose fate the client could not know as it ended (see Release)
};

// Threads first.. first + threads - 1 of a client call "n %u %u" (thread number, index) on the channel for indices
// from.. from + count - 1, pausing a millisecond every 64 calls as a program that logs steadily; stop marks the
// first thread for the hook.
void Log(sClientRun& run, IK3_Trace* trace, uint32_t first, uint32_t threads, uint32_t from, uint32_t count,
         bool stop = false)
{
    if (run.taken.size() < first + threads)
    {
        run.taken.resize(first + threads);
    }
    std::vector<std::thread> workers;
    for (uint32_t t = first; t < first + threads; ++t)
    {
        workers.emplace_back([&, t] {
            t_bStop = stop && t == first;
            t_uCalls = 0;
            const uint32_t number = run.ordinal * THREADS_APART + t;
            for (uint32_t i = from; i < from + count; ++i)
            {
                if (K3_TRACE_INFO(trace, nullptr, "n %u %u", number, i))
                {
                    run.taken[t].push_back(i);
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
}

void Log(sClientRun& run, uint32_t threads, uint32_t from, uint32_t count, bool stop = false)
{
    Log(run, run.trace, 0, threads, from, count, stop);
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

// What the servers (the first, then the one that took its port) stored of one client's calls, by thread number:
// all of it, or only what came in windows the client never had confirmed (confirmed: its last confirmation).
std::vector<std::vector<uint32_t>> Stored_Of(const std::vector<std::unique_ptr<CK3ServerEnd>>& servers,
                                             const sClientRun& run, const tClock::time_point* confirmed = nullptr)
{
    std::vector<std::vector<uint32_t>> stored(run.taken.size());
    for (const auto& server : servers)
    {
        for (const auto& client : server->Get_Clients())
        {
            for (uint32_t t = 0; t < run.taken.size(); ++t)
            {
                const uint32_t number = run.ordinal * THREADS_APART + t;
                const std::vector<uint32_t> part = confirmed
                                                       ? Arrived_Unconfirmed_From_Thread(client, number, *confirmed)
                                                       : Arrived_From_Thread(client, number);
                stored[t].insert(stored[t].end(), part.begin(), part.end());
            }
        }
    }
    return stored;
}

// A client's Release, timed: its channel's, then its own (the close is what a last Release does), with the losses
// read in between the close and the last reference. The packets in doubt are read as the close ends: an answer that
// reaches the proxy later came too late for the client.
void Release(sClientRun& run, const CUdpFaultProxy* proxy = nullptr)
{
    run.releaseStart = tClock::now();
    run.trace->Release();
    run.traceEnd = tClock::now();
    run.sink->Close();
    run.closeEnd = tClock::now();
    sK3C_Status status{};
    run.sink->Get_Status(&status);
    run.resets = status.uResets;
    run.in_doubt = proxy ? proxy->Get_Data_In_Doubt(run.ordinal, run.closeEnd - ANSWER_RACE) : 0;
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

uint64_t Told(const sK3C_Losses& losses)
{
    return uint64_t(losses.uDiscarded) + losses.uExit_Left + losses.uDropped;
}

// The checks of every row, on one client, from outside.
void Check_Client(const sClientRun& run, const std::vector<std::unique_ptr<CK3ServerEnd>>& servers,
                  const CUdpFaultProxy& proxy, bool must_lose_nothing)
{
    SCOPED_TRACE("client " + std::to_string(run.ordinal));
    const tClock::time_point confirmed = proxy.Get_Last_Confirmation(run.ordinal);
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
    // Stored in windows the client never had confirmed: it can only tell them as records that may have been stored.
    const uint64_t unconfirmed = Count(Stored_Of(servers, run, &confirmed));
    const uint64_t told = Told(run.losses);
    const uint64_t maybe = run.losses.uMaybe_Stored;
    const uint64_t in_doubt = run.in_doubt ? run.in_doubt * RECORDS_PER_PACKET + RECORDS_PER_CHUNK : 0;
    const std::string counts = "taken " + std::to_string(taken) + ", stored " + std::to_string(kept) + " (" +
                               std::to_string(unconfirmed) + " never confirmed), told " + std::to_string(told) +
                               " (discarded " + std::to_string(run.losses.uDiscarded) + ", exit " +
                               std::to_string(run.losses.uExit_Left) + ", dropped " +
                               std::to_string(run.losses.uDropped) + "), may have been stored " +
                               std::to_string(maybe) + " (at most " + std::to_string(in_doubt) +
                               " in packets whose fate the client cannot know)";
    std::printf("client %u: %s; Release %lld ms (its channel's %lld ms), ended %lld ms after the last confirmation\n",
                run.ordinal, counts.c_str(), static_cast<long long>(Ms_Between(run.releaseStart, run.closeEnd)),
                static_cast<long long>(Ms_Between(run.releaseStart, run.traceEnd)),
                static_cast<long long>(Ms_Between(confirmed, run.closeEnd)));
    // Every call taken is stored, told lost, or told as one that may have been stored, once; what was stored in a
    // window the client never had confirmed is among the last.
    EXPECT_EQ(kept + told + maybe, taken + unconfirmed) << "stored + told + may have been stored: " << counts;
    EXPECT_LE(unconfirmed, maybe) << "stored unconfirmed and not told as may have been stored: " << counts;
    // "May have been stored" only where the client cannot know: records sent in packets whose latest send no answer
    // followed, not those the server's last report named missing.
    EXPECT_LE(maybe, unconfirmed + in_doubt) << "may have been stored, said of what the server said it missed: "
                                             << counts;
    if (must_lose_nothing)
    {
        EXPECT_EQ(kept, taken) << "the server took everything in the end: " << counts;
        EXPECT_EQ(told + maybe, 0u) << counts;
    }
    EXPECT_GT(proxy.Get_Confirmations(run.ordinal), 0u);
    // A channel's release waits for no sink and gives nothing up; the exit gives up one exit time-out after the later
    // of its start and the last confirmation, never sooner, and never much later.
    const auto later = [](tClock::time_point a, tClock::time_point b) { return std::max(a, b); };
    EXPECT_LT(Ms_Between(run.releaseStart, run.traceEnd), CHANNEL_RETURN_MS)
        << "the channel's release waited for the sink: " << counts;
    EXPECT_EQ(run.losses.uDropped, 0u) << "a channel's close gave records up: " << counts;
    EXPECT_LE(Ms_Between(later(run.traceEnd, confirmed), run.closeEnd), EXIT_TIMEOUT_MS + RELEASE_SLACK_MS)
        << "the client's close ended " << Ms_Between(run.traceEnd, run.closeEnd) << " ms after it began: " << counts;
    if (run.losses.uExit_Left)
    {
        EXPECT_GE(Ms_Between(later(run.traceEnd, confirmed), run.closeEnd), EXIT_TIMEOUT_MS - 100)
            << "the client's close gave up while confirmations came, or before its time-out: " << counts;
    }
}

const std::vector<std::string> NETWORK_OPTIONS = {"/K3.Eto=" + std::to_string(EXIT_TIMEOUT_MS / 1000)};

// The servers and the proxy in front of them, and the clients of a row on the network sink.
struct sNetwork
{
    std::vector<std::unique_ptr<CK3ServerEnd>> servers;
    CUdpFaultProxy proxy;
    uint16_t port = 0;
    std::vector<sClientRun> runs;
};

void Start_Network(sNetwork& net, const sSchedule& s, uint32_t clients)
{
    net.servers.push_back(std::make_unique<CK3ServerEnd>());
    ASSERT_TRUE(net.servers[0]->Start());
    net.port = net.servers[0]->Get_Port();
    net.servers.push_back(std::make_unique<CK3ServerEnd>()); // takes the port at a restart
    ASSERT_TRUE(net.proxy.Start(net.port));
    net.runs.resize(clients);
    for (uint32_t k = 0; k < clients; ++k)
    {
        sClientRun& run = net.runs[k];
        run.ordinal = k;
        std::vector<std::string> options = NETWORK_OPTIONS;
        if (s.window)
        {
            options.push_back("/K3.Window=" + std::to_string(s.window));
        }
        run.sink = Sink_To(net.proxy.Get_Port(), options);
        ASSERT_TRUE(run.sink->Connection_Wait(30000));
        run.trace = K3_Create_Trace(run.sink, ("Faults" + std::to_string(k)).c_str(), nullptr);
        ASSERT_NE(run.trace, nullptr);
    }
}

// Stored, and every window the server delivered confirmed to its client: no window is in flight as the fault
// begins (a confirmation can only pass more often than its window was delivered, when the client asked again).
bool All_Confirmed(sNetwork& net)
{
    uint64_t delivered = 0;
    for (const auto& client : net.servers[0]->Get_Clients())
    {
        delivered += client.windowsDelivered;
    }
    uint64_t confirmations = 0;
    for (const sClientRun& run : net.runs)
    {
        if (Count(Stored_Of(net.servers, run)) != Count(run.taken))
        {
            return false;
        }
        confirmations += net.proxy.Get_Confirmations(run.ordinal);
    }
    return confirmations >= delivered && confirmations > 0;
}

uint32_t Windows_Refused(CK3ServerEnd& server)
{
    uint32_t refused = 0;
    for (const auto& client : server.Get_Clients())
    {
        refused += client.windowsRefused;
    }
    return refused;
}

// That the row's fault acted: what it must cause, seen from outside, on each client (a refused window and a server
// that restarts act on the program).
void Check_Fault_Acted(const sSchedule& s, sNetwork& net)
{
    SCOPED_TRACE("the fault acted");
    uint64_t reset = 0;
    for (const sClientRun& run : net.runs)
    {
        SCOPED_TRACE("client " + std::to_string(run.ordinal));
        const uint64_t given_up = Told(run.losses) + run.losses.uMaybe_Stored;
        reset += uint64_t(run.losses.uDiscarded) + run.losses.uMaybe_Stored;
        switch (s.fault)
        {
        case eFault::No_Confirm:
        case eFault::Gone: EXPECT_GT(given_up, 0u) << "nothing was given up"; break;
        case eFault::Big_Dropped: EXPECT_GT(given_up, 0u) << "nothing was given up"; break;
        case eFault::Answers_Lost:
            EXPECT_GT(run.losses.uMaybe_Stored, 0u) << "no window was out, unanswered, at the end";
            break;
        default: break;
        }
    }
    switch (s.fault)
    {
    case eFault::Big_Dropped:
        EXPECT_GT(net.proxy.Get_Dropped(), 0u) << "no datagram was over " << s.bytes << " bytes";
        break;
    case eFault::Confirm_Every:
        EXPECT_GT(net.proxy.Get_Delayed_Confirmations(), 0u) << "no confirmation waited for its period";
        break;
    case eFault::Back_After: EXPECT_GT(net.proxy.Get_Dropped(), 0u) << "the outage dropped nothing"; break;
    case eFault::Reset:
        EXPECT_GT(Windows_Refused(*net.servers[0]), 0u) << "no window was refused";
        EXPECT_GT(reset, 0u) << "the reset discarded nothing";
        break;
    case eFault::Restart:
        EXPECT_GT(net.servers[1]->Get_Stats().datagrams, 0u) << "the new server end never heard of the program";
        break;
    case eFault::Caller_Stopped:
        EXPECT_EQ(g_uStops.load(), net.runs.size()) << "not every client had a call stopped in its middle";
        break;
    default: break;
    }
}

// The threads' last calls, and the fault at the point the schedule says (at the release: before the last calls, so
// that something is pending as the program ends).
void Log_Fault_Phase(const sSchedule& s, sNetwork& net, const std::function<void()>& begin_fault)
{
    const bool stop = s.fault == eFault::Caller_Stopped;
    const uint32_t tail = s.when == eWhen::Release ? std::min<uint32_t>(100, s.calls / 2) : 0;
    if (s.when == eWhen::Logging)
    {
        begin_fault();
    }
    for (sClientRun& run : net.runs)
    {
        Log(run, s.threads, s.calls, s.calls - tail, stop);
    }
    if (s.when == eWhen::Release)
    {
        begin_fault();
        for (sClientRun& run : net.runs)
        {
            Log(run, s.threads, 2 * s.calls - tail, tail);
        }
    }
}

// The row where one of two clients is cut off and ends, and the other later ends in a short outage of its own.
void Run_Other_Client_Cut(const sSchedule& s, sNetwork& net, CTimer& timer)
{
    // The second client alone is cut off, logs, and ends (giving up what it could not deliver).
    net.proxy.Set_Client_Blocked(1, true);
    Log(net.runs[1], s.threads, s.calls, s.calls);
    {
        CWatchdog watchdog(net.proxy, 2 * EXIT_TIMEOUT_MS + 6000);
        Release(net.runs[1], &net.proxy);
        EXPECT_TRUE(watchdog.Done()) << "the cut-off client's Release never ended";
    }
    // Later, the first, connected all along, logs and ends during a short outage of its own, long enough for its
    // connection to drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sK3C_Status before{};
    net.runs[0].sink->Get_Status(&before);
    net.proxy.Set_Client_Blocked(0, true);
    timer.After(s.ms, [&net] { net.proxy.Set_Client_Blocked(0, false); });
    Log(net.runs[0], s.threads, s.calls, s.calls);
    {
        CWatchdog watchdog(net.proxy, 2 * EXIT_TIMEOUT_MS + s.ms + 6000);
        Release(net.runs[0], &net.proxy);
        EXPECT_TRUE(watchdog.Done()) << "the connected client's Release never ended";
    }
    timer.Join();
    Check_Client(net.runs[1], net.servers, net.proxy, false);
    EXPECT_GT(Told(net.runs[1].losses) + net.runs[1].losses.uMaybe_Stored, 0u) << "the cut-off client lost nothing";
    Check_Client(net.runs[0], net.servers, net.proxy, true);
    EXPECT_GT(net.runs[0].resets, before.uResets) << "the connected client's outage never dropped its connection";
}

// Waits until the client had no confirmation for longer than the exit time-out (its server gone meanwhile).
void Wait_Past_Exit_Timeout(const CUdpFaultProxy& proxy, uint32_t ordinal)
{
    ASSERT_TRUE(Wait_For(
        [&] { return Ms_Between(proxy.Get_Last_Confirmation(ordinal), tClock::now()) > EXIT_TIMEOUT_MS + 300; },
        30000));
}

// The row where the server is gone (or, with bytes, the path drops datagrams over that size, so that the server
// answers and confirms nothing) for longer than the exit time-out before the Release, and comes back within the
// Release's: the Release waits for it, and nothing is lost.
void Run_Silent_Then_Back(const sSchedule& s, sNetwork& net, CTimer& timer)
{
    const auto path = [&net, &s](bool cut) {
        if (s.bytes)
        {
            net.proxy.Set_Max_Datagram(cut ? s.bytes : 0);
        }
        else
        {
            net.proxy.Set_Blocked(cut);
        }
    };
    path(true);
    for (sClientRun& run : net.runs)
    {
        Log(run, s.threads, s.calls, s.calls);
        ASSERT_NO_FATAL_FAILURE(Wait_Past_Exit_Timeout(net.proxy, run.ordinal));
    }
    tClock::time_point back{};
    {
        CWatchdog watchdog(net.proxy, int64_t(net.runs.size()) * (2 * EXIT_TIMEOUT_MS + 6000));
        timer.After(s.back_ms, [&path, &back] {
            back = tClock::now();
            path(false);
        });
        // Together, so that each client's exit meets the silence.
        std::vector<std::thread> releases;
        for (sClientRun& run : net.runs)
        {
            releases.emplace_back([&run, &net] { Release(run, &net.proxy); });
        }
        for (std::thread& release : releases)
        {
            release.join();
        }
        EXPECT_TRUE(watchdog.Done()) << "a Release never ended: the faults were lifted to end it";
    }
    timer.Join();
    for (const sClientRun& run : net.runs)
    {
        Check_Client(run, net.servers, net.proxy, true);
        EXPECT_GT(run.closeEnd, back) << "the Release ended before the server was back";
    }
}

// The row where one of a client's two channels is released in an outage longer than the exit time-out while the
// other logs on, and the server comes back several exit time-outs later, before the exit: the close returns at once,
// and neither channel loses a record.
void Run_Channel_In_Outage(const sSchedule& s, sNetwork& net, CTimer& timer)
{
    sClientRun& run = net.runs[0];
    const uint32_t others = s.threads; // the second channel's threads are numbered after the first's
    net.proxy.Set_Blocked(true);
    Log(run, run.trace, 0, s.threads, s.calls, s.calls);
    Log(run, run.second, others, s.threads, s.calls, s.calls);
    ASSERT_NO_FATAL_FAILURE(Wait_Past_Exit_Timeout(net.proxy, run.ordinal));
    std::atomic<bool> back{false};
    {
        CWatchdog watchdog(net.proxy, s.back_ms + 3 * EXIT_TIMEOUT_MS + 6000);
        timer.After(s.back_ms, [&net, &back] {
            net.proxy.Set_Blocked(false);
            back = true;
        });
        // The second channel logs on while the first closes, and after.
        std::thread logging([&] { Log(run, run.second, others, s.threads, 2 * s.calls, s.calls); });
        const tClock::time_point start = tClock::now();
        run.trace->Release();
        const tClock::time_point closed = tClock::now();
        logging.join();
        EXPECT_LT(Ms_Between(start, closed), CHANNEL_RETURN_MS) << "the channel's close waited for the server";
        // The exit begins once the server is back.
        EXPECT_FALSE(back.load()) << "the server was back before the channel's close returned";
        ASSERT_TRUE(Wait_For([&] { return back.load(); }, s.back_ms + 30000));
        run.trace = run.second;
        run.second = nullptr;
        Release(run, &net.proxy);
        EXPECT_TRUE(watchdog.Done()) << "a Release never ended: the faults were lifted to end it";
    }
    timer.Join();
    Check_Client(run, net.servers, net.proxy, true);
}

// A row on the network sink: the clients log, the fault begins, they log as much again and end in turn.
void Run_Network(const sSchedule& s)
{
    sNetwork net;
    const uint32_t clients = s.fault == eFault::Other_Client_Cut ? 2 : s.clients;
    ASSERT_NO_FATAL_FAILURE(Start_Network(net, s, clients));
    if (s.fault == eFault::Confirm_Every)
    {
        net.proxy.Set_Confirm_Every(s.ms);
    }
    if (s.fault == eFault::Channel_In_Outage)
    {
        net.runs[0].second = K3_Create_Trace(net.runs[0].sink, "Faults0 second", nullptr);
        ASSERT_NE(net.runs[0].second, nullptr);
    }
    // Healthy first: every client has its records confirmed before the fault.
    for (sClientRun& run : net.runs)
    {
        Log(run, s.threads, 0, s.calls);
        if (run.second)
        {
            Log(run, run.second, s.threads, s.threads, 0, s.calls);
        }
    }
    ASSERT_TRUE(Wait_For([&] { return All_Confirmed(net); }, 30000));
    CTimer timer;
    switch (s.fault)
    {
    case eFault::Other_Client_Cut: return Run_Other_Client_Cut(s, net, timer);
    case eFault::Silent_Then_Back: return Run_Silent_Then_Back(s, net, timer);
    case eFault::Channel_In_Outage: return Run_Channel_In_Outage(s, net, timer);
    default: break;
    }
    const auto begin_fault = [&] {
        switch (s.fault)
        {
        case eFault::No_Confirm: net.proxy.Set_Data_Dropped(true); break;
        case eFault::Big_Dropped: net.proxy.Set_Max_Datagram(s.bytes); break;
        case eFault::Gone: net.proxy.Set_Blocked(true); break;
        case eFault::Answers_Lost: net.proxy.Set_Answers_Held(true); break;
        case eFault::Back_After:
            net.proxy.Set_Blocked(true);
            timer.After(s.ms, [&net] { net.proxy.Set_Blocked(false); });
            break;
        case eFault::Reset: net.servers[0]->Refuse_Next_Windows(1); break;
        case eFault::Restart:
            net.servers[0]->Stop();
            timer.After(s.ms, [&net] { net.servers[1]->Start(net.port); });
            break;
        case eFault::Caller_Stopped:
            g_uStop_Ms = s.ms;
            // Within the calls of the fault's phase, whatever their number.
            g_uStop_At = std::max<uint32_t>(1, std::min<uint32_t>(500, s.calls / 2));
            g_uStops = 0;
            break;
        default: break;
        }
    };
    CThread_Rings::s_pIn_Call = &Stop_In_Call;
    Log_Fault_Phase(s, net, begin_fault);
    CThread_Rings::s_pIn_Call = nullptr;
    g_uStop_Ms = 0;
    {
        CWatchdog watchdog(net.proxy, 2 * EXIT_TIMEOUT_MS * static_cast<int64_t>(net.runs.size()) + s.ms + 6000);
        for (sClientRun& run : net.runs)
        {
            Release(run, &net.proxy);
        }
        EXPECT_TRUE(watchdog.Done()) << "a Release never ended: the faults were lifted to end it";
    }
    timer.Join();
    if (s.fault == eFault::Restart)
    {
        EXPECT_EQ(net.servers[1]->Get_Port(), net.port) << "the new server end could not take the port";
    }
    Check_Fault_Acted(s, net);
    for (const sClientRun& run : net.runs)
    {
        Check_Client(run, net.servers, net.proxy, s.loses_nothing);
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
    EXPECT_GT(told, 0u) << "the full disk cost no record taken";
}

// A row on the file sink: a trace channel logs, the disk stalls every write for longer than the exit time-out, the
// program is released, and the disk writes again back_ms later. The Release waits for it from its own start, and
// every call taken is in the files.
void Run_Disk_Stall(const sSchedule& s)
{
    CTempFolder folder;
    const std::string logs = folder / "logs";
    const std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + logs + "\" /K3.Pool=64";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    sClientRun run;
    run.trace = K3_Create_Trace(client, "Stall", nullptr);
    ASSERT_NE(run.trace, nullptr);
    Log(run, s.threads, 0, s.calls);
    g_uStalled = 0;
    g_bStalled = true;
    CClFile::s_pBefore_Write = &Stall_Write;
    // Logs until a write is held, then on until the rings are full (calls are refused), so that the close has
    // records to wait for; then past the exit time-out: the sink confirms nothing meanwhile.
    uint32_t from = s.calls;
    ASSERT_TRUE(Wait_For(
        [&] {
            Log(run, s.threads, from, 100);
            from += 100;
            client->Flush();
            return g_uStalled.load() != 0;
        },
        30000));
    constexpr uint32_t PAST_FULL = 20000;
    const uint64_t before = Count(run.taken);
    Log(run, s.threads, from, PAST_FULL);
    ASSERT_LT(Count(run.taken) - before, uint64_t(PAST_FULL) * s.threads) << "the rings never filled";
    const tClock::time_point held = tClock::now();
    ASSERT_TRUE(Wait_For([&] { return Ms_Between(held, tClock::now()) > EXIT_TIMEOUT_MS + 300; }, 30000));
    CTimer timer;
    tClock::time_point back{};
    std::string line;
    {
        CCaptureStdout told(2);
        timer.After(s.back_ms, [&back] {
            back = tClock::now();
            g_bStalled = false;
        });
        run.releaseStart = tClock::now();
        run.trace->Release();
        run.traceEnd = tClock::now();
        client->Release();
        run.closeEnd = tClock::now();
        line = told.Finish();
        timer.Join();
    }
    CClFile::s_pBefore_Write = nullptr;
    uint64_t stored = 0;
    std::vector<std::vector<uint32_t>> indices(s.threads);
    for (const std::string& file : K3Test::Log_Files(logs))
    {
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file, false)) << file << ": " << reader.Error();
        for (const auto& trace : reader.Traces())
        {
            ASSERT_EQ(trace.values.size(), 2u);
            ++stored;
            if (trace.values[0] < s.threads)
            {
                indices[trace.values[0]].push_back(static_cast<uint32_t>(trace.values[1]));
            }
        }
    }
    const uint64_t taken = Count(run.taken);
    std::printf("file sink: taken %llu, stored %llu; the disk back %lld ms into the Release, which took %lld ms\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(stored),
                static_cast<long long>(Ms_Between(run.releaseStart, back)),
                static_cast<long long>(Ms_Between(run.releaseStart, run.closeEnd)));
    EXPECT_EQ(stored, taken) << "the Release gave up on a disk that was back within its exit time-out: " << line;
    for (uint32_t t = 0; t < s.threads; ++t)
    {
        EXPECT_TRUE(indices[t] == run.taken[t]) << "thread " << t << ": stored " << indices[t].size() << " of "
                                                << run.taken[t].size() << " taken, or out of order";
    }
    EXPECT_EQ(line.find("K3: "), std::string::npos) << "told a loss: " << line;
    EXPECT_GT(run.closeEnd, back) << "the Release ended before the disk wrote again";
    EXPECT_LE(Ms_Between(run.releaseStart, run.closeEnd), EXIT_TIMEOUT_MS + RELEASE_SLACK_MS);
}

void Run_Schedule(const sSchedule& s)
{
    SCOPED_TRACE(Describe(s));
    switch (s.fault)
    {
    case eFault::Disk_Full: Run_Disk_Full(s); break;
    case eFault::Disk_Stall: Run_Disk_Stall(s); break;
    default: Run_Network(s); break;
    }
}

// The rows. The exit time-out is 2 s; a server away for less, slow, or back at once costs nothing, and so does one
// away for longer that comes back within the exit time-out of a close. A connection drops after a second of
// silence: the outage of the connected client outlasts that.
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
    {"SilentPastTheExitTimeOutThenBackWithinTheRelease", eFault::Silent_Then_Back, eWhen::Logging, 1, 2, 2000, 0, 0,
     0, true, 0, false, 300},
    {"DropsDatagramsOver1000BytesPastTheExitTimeOutThenBackWithinTheRelease", eFault::Silent_Then_Back,
     eWhen::Logging, 1, 2, 2000, 0, 1000, 0, true, 0, false, 300},
    {"AChannelReleasedInAnOutageWhileAnotherLogsOn", eFault::Channel_In_Outage, eWhen::Logging, 1, 2, 2000, 0, 0, 0,
     true, 0, false, 3 * EXIT_TIMEOUT_MS},
    {"DiskStalledPastTheExitTimeOutThenBackWithinTheRelease", eFault::Disk_Stall, eWhen::Logging, 1, 2, 2000, 0, 0,
     0, true, 0, false, 300},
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

// A schedule drawn from a seed: any row, with its timings and sizes drawn too, each such that its fault acts.
sSchedule Draw(uint32_t seed)
{
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    static const eFault FAULTS[] = {eFault::No_Confirm,        eFault::Big_Dropped,      eFault::Confirm_Every,
                                    eFault::Gone,              eFault::Back_After,       eFault::Reset,
                                    eFault::Restart,           eFault::Caller_Stopped,   eFault::Other_Client_Cut,
                                    eFault::Disk_Full,         eFault::Silent_Then_Back, eFault::Channel_In_Outage,
                                    eFault::Disk_Stall};
    sSchedule s{"random", FAULTS[pick(0, std::size(FAULTS) - 1)]};
    s.when = pick(0, 1) ? eWhen::Release : eWhen::Logging;
    s.clients = pick(1, 2);
    s.threads = pick(1, 3);
    s.calls = pick(200, 4000);
    switch (s.fault)
    {
    case eFault::Big_Dropped:
        // Below the sink's full packet (1,472 bytes), so that its windows lose packets.
        s.bytes = pick(100, 1400);
        break;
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
        // Long enough for the connection to drop (a second of silence), and over well within the exit time-out.
        s.clients = 2;
        s.ms = pick(1200, 1600);
        s.loses_nothing = true;
        break;
    case eFault::Disk_Full:
        s.clients = 1;
        s.channels = pick(1, 6);
        break;
    case eFault::Silent_Then_Back:
    case eFault::Channel_In_Outage:
    case eFault::Disk_Stall:
        // Back well inside the exit time-out of the exit, a new greeting included; a channel released in an outage
        // sees it last several exit time-outs, and the server back before the exit.
        s.when = eWhen::Logging;
        s.clients = s.fault == eFault::Silent_Then_Back ? s.clients : 1;
        s.back_ms = s.fault == eFault::Channel_In_Outage ? pick(1, 3) * EXIT_TIMEOUT_MS + pick(0, 800) : pick(50, 800);
        // A path that drops the datagrams over a size, instead of a server gone: it answers, confirming nothing.
        s.bytes = s.fault == eFault::Silent_Then_Back && pick(0, 1) ? pick(100, 1400) : 0;
        s.loses_nothing = true;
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

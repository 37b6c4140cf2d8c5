// The per-thread path of the file sink: threads log into rings of their own without a lock, and the sink's merger
// numbers their records and stores them in time order. What the threads were told was accepted must come back from
// the file, numbered without duplicates, in time order, with one gap in the numbers for every refused call, also
// when threads end while the merger drains and when the process crashes.
#include "K3Client.h"
#include "K3Telemetry.h"
#include "K3Trace.h"
#include "Client.h"
#include "Support/K3Fakes/GiveUpNotes.h"
#include "Support/K3File/K3dReader.h"
#include "ThreadRings.h"
#include "ThreadRingsParts.h"

#include "Shared/Clock.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

IK3_Client* Create_Sink(const std::string& folder, const std::string& more = "")
{
    std::string options = "/K3.Sink=FileBin \"/K3.Dir=" + folder + "\" " + more;
    return K3_Create_Client(options.c_str());
}

// The trace records of all files of a folder, in file order.
std::vector<K3Test::sK3dTrace> Read_Traces(const std::string& folder, bool allow_truncated = false)
{
    std::vector<K3Test::sK3dTrace> traces;
    for (const std::string& file : K3Test::Log_Files(folder))
    {
        K3Test::CK3dReader reader;
        EXPECT_TRUE(reader.Load(file, allow_truncated)) << file << ": " << reader.Error();
        traces.insert(traces.end(), reader.Traces().begin(), reader.Traces().end());
    }
    return traces;
}

// Sequence numbers rise, no call of a thread comes back twice, and no record's time is older than the one before
// it, whatever thread made it: the merger holds records back while an older one may still come, however full the
// rings are.
void Expect_Ordered_Without_Duplicates(const std::vector<K3Test::sK3dTrace>& traces)
{
    std::set<std::pair<uint64_t, uint64_t>> seen;
    std::map<uint32_t, uint64_t> thread_times;
    for (size_t i = 0; i < traces.size(); ++i)
    {
        if (i)
        {
            ASSERT_GT(traces[i].sequence, traces[i - 1].sequence) << "record " << i;
            ASSERT_GE(traces[i].timer, traces[i - 1].timer)
                << "record " << i << " is " << traces[i - 1].timer - traces[i].timer << " ticks older than the last";
        }
        uint64_t& last = thread_times[traces[i].threadId];
        ASSERT_GE(traces[i].timer, last) << "record " << i << " runs back in its own thread";
        last = traces[i].timer;
        ASSERT_EQ(traces[i].values.size(), 2u) << "record " << i;
        ASSERT_TRUE(seen.insert({traces[i].values[0] & 0xFFFFFFFFu, traces[i].values[1] & 0xFFFFFFFFu}).second)
            << "record " << i << " came back twice";
    }
}

}  // namespace

TEST(ThreadRings, ThreadsOnOneChannelReadBackInOrderWithAGapForEachRefusal)
{
    struct sCase
    {
        const char* name;
        const char* options;
        uint32_t threads;
        uint32_t calls;
    };
    // A small pool makes the callers outrun the writer, so calls are refused; with the default pool a thread's
    // 2000 records never fill half of its ring.
    const sCase cases[] = {{"small pool", "/K3.Pool=48", 4, 20000},
                           {"default pool, flat out", "", 4, 20000},
                           {"one thread", "/K3.Pool=48", 1, 40000},
                           {"default pool", "", 4, 2000},
                           {"eight threads", "", 8, 2000}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        IK3_Client* client = Create_Sink(folder.Path(), c.options);
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
        ASSERT_NE(trace, nullptr);
        std::vector<uint32_t> accepted(c.threads, 0);
        std::vector<uint32_t> refused(c.threads, 0);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < c.threads; ++t)
        {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; i < c.calls; ++i)
                {
                    if (K3_TRACE_INFO(trace, nullptr, "thread %u call %u", t, i))
                    {
                        ++accepted[t];
                    }
                    else
                    {
                        ++refused[t];
                    }
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        // A last record after every refusal: its number shows all the gaps before it.
        uint32_t last_refused = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!K3_TRACE_INFO(trace, nullptr, "thread %u call %u", c.threads, 0u) &&
               std::chrono::steady_clock::now() < deadline)
        {
            ++last_refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sK3C_Info info{};
        ASSERT_TRUE(client->Get_Info(&info));
        trace->Release();
        client->Release();

        uint64_t total_accepted = 1;
        uint64_t total_refused = last_refused;
        for (uint32_t t = 0; t < c.threads; ++t)
        {
            total_accepted += accepted[t];
            total_refused += refused[t];
        }
        EXPECT_EQ(info.uRefused_Memory, total_refused) << "every refusal is counted by the sink";
        std::vector<K3Test::sK3dTrace> traces = Read_Traces(folder.Path());
        ASSERT_EQ(traces.size(), total_accepted);
        Expect_Ordered_Without_Duplicates(traces);
        EXPECT_EQ(traces.back().sequence, total_accepted + total_refused)
            << "the numbers leave one gap for every refused call";
        std::vector<uint32_t> back(c.threads + 1, 0);
        for (const K3Test::sK3dTrace& record : traces)
        {
            ASSERT_LE(record.values[0] & 0xFFFFFFFFu, c.threads);
            ++back[record.values[0] & 0xFFFFFFFFu];
        }
        for (uint32_t t = 0; t < c.threads; ++t)
        {
            EXPECT_EQ(back[t], accepted[t]) << "thread " << t;
        }
    }
}

namespace {

// The channel's clock in the default clock's units; a logging thread's call now and then stops for a millisecond
// between reading it and publishing its record, as a thread that loses its processor there does.
thread_local bool t_bStalls = false;
thread_local uint32_t t_uClock_Reads = 0;

uint64_t Stalling_Clock(void*)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ticks = uint64_t(now.tv_sec) * 10000000u + uint64_t(now.tv_nsec) / 100u;
    if (t_bStalls && ++t_uClock_Reads % 1000 == 0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ticks;
}

}  // namespace

// Every path a record takes keeps the channel's records in time order in every file: threads that start (and
// register) while others log, rings that move to their reserves and refuse, rolls, a full sink, records too large
// for a ring, a telemetry channel's frames in between, and calls that read their time before a pass of the merger
// but publish their record after it.
TEST(ThreadRings, EveryPathKeepsEachFileInTimeOrder)
{
    struct sCase
    {
        const char* name;
        const char* options;
        uint32_t threads; // per wave
        uint32_t waves;
        uint32_t calls; // per thread
        uint32_t large; // every large-th call logs a record too large for a ring (0 none)
        uint32_t pad;   // characters of a string each other call carries (0 none)
        bool stalls;
        bool telemetry;
    };
    const sCase cases[] = {{"threads start and register in waves", "", 4, 3, 500, 0, 0, false, false},
                           {"reserves and refusals", "/K3.Pool=48", 4, 1, 5000, 0, 0, false, false},
                           {"rolls", "/K3.Roll=1mb", 4, 1, 2500, 0, 300, false, false},
                           {"full sink and large records", "/K3.Pool=48", 4, 1, 700, 16, 0, false, false},
                           {"calls published after a pass", "", 4, 1, 3000, 0, 0, true, false},
                           {"telemetry between the records", "/K3.Pool=48", 4, 1, 2500, 0, 0, false, true}};
    // Larger than the ring of a 48 KiB pool takes.
    const std::string large_text(5000, 'x');
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string pad_text(c.pad, 'p');
        CTempFolder folder;
        IK3_Client* client = Create_Sink(folder.Path(), c.options);
        ASSERT_NE(client, nullptr);
        stTrace_Conf conf{nullptr, 10000000u, &Stalling_Clock, nullptr, nullptr};
        IK3_Trace* trace = K3_Create_Trace(client, "Logs", &conf);
        ASSERT_NE(trace, nullptr);
        IK3_Telemetry* telemetry = c.telemetry ? K3_Create_Telemetry(client, "Engine", nullptr) : nullptr;
        uint16_t counter = 0;
        if (c.telemetry)
        {
            ASSERT_NE(telemetry, nullptr);
            ASSERT_TRUE(telemetry->Create("Queue", 0, 0, 1000, 900, 1, &counter));
        }
        std::atomic<bool> done{false};
        std::thread sampler;
        if (telemetry)
        {
            sampler = std::thread([&] {
                for (uint32_t i = 0; !done.load(); ++i)
                {
                    telemetry->Add(counter, i % 1000);
                }
            });
        }
        std::atomic<uint64_t> accepted{0};
        std::atomic<bool> rolled{false};
        std::atomic<uint32_t> finished{0};
        for (uint32_t wave = 0; wave < c.waves; ++wave)
        {
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < c.threads; ++t)
            {
                const uint32_t id = wave * c.threads + t;
                threads.emplace_back([&, id] {
                    t_bStalls = c.stalls;
                    if (c.waves > 1)
                    {
                        trace->Register_Thread("Worker", 0);
                    }
                    uint64_t mine = 0;
                    // The rolling case goes on until the sink has rolled (within a bound far above what that
                    // takes), however many calls a busy machine refuses.
                    for (uint32_t i = 0; i < c.calls || (c.pad && !rolled.load() && i < 100 * c.calls); ++i)
                    {
                        const bool large = c.large && i % c.large == 0;
                        const std::string& text = large ? large_text : pad_text;
                        const bool taken =
                            text.empty() ? K3_TRACE_INFO(trace, nullptr, "thread %u call %u", id, i)
                                         : K3_TRACE_INFO(trace, nullptr, "thread %u call %u %s", id, i, text.c_str());
                        mine += taken ? 1 : 0;
                    }
                    accepted += mine;
                    ++finished;
                });
            }
            while (c.pad && !rolled.load() && finished.load() < c.threads)
            {
                rolled = K3Test::Log_Files(folder.Path()).size() >= 2;
                if (!rolled)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            for (std::thread& thread : threads)
            {
                thread.join();
            }
        }
        done = true;
        if (sampler.joinable())
        {
            sampler.join();
        }
        const uint64_t late = K3_Own_Client(client)->Rings()->Late();
        if (telemetry)
        {
            telemetry->Release();
        }
        trace->Release();
        client->Release();

        EXPECT_EQ(late, 0u) << "no call was given up on";
        std::vector<std::string> files = K3Test::Log_Files(folder.Path());
        std::vector<K3Test::sK3dTrace> traces;
        for (const std::string& file : files)
        {
            K3Test::CK3dReader reader;
            ASSERT_TRUE(reader.Load(file)) << file << ": " << reader.Error();
            traces.insert(traces.end(), reader.Traces().begin(), reader.Traces().end());
        }
        if (std::string(c.options).find("Roll") != std::string::npos)
        {
            EXPECT_GE(files.size(), 2u);
        }
        ASSERT_EQ(traces.size(), accepted.load());
        Expect_Ordered_Without_Duplicates(traces);
    }
}

namespace {

// A channel clock of another scale, far ahead of the default clock's readings.
uint64_t Scaled_Clock(void*)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t(1) << 60) + uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

}  // namespace

// Each channel's records are ordered by its own clock: channels whose clocks differ in scale are both handed over
// while the threads log, each in its own time order.
TEST(ThreadRings, ChannelsOnClocksOfTheirOwnAreEachHandedOverInOrder)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    stTrace_Conf conf{nullptr, 1000000000u, &Scaled_Clock, nullptr, nullptr};
    IK3_Trace* scaled = K3_Create_Trace(client, "Scaled", &conf);
    IK3_Trace* plain = K3_Create_Trace(client, "Plain", nullptr);
    ASSERT_NE(scaled, nullptr);
    ASSERT_NE(plain, nullptr);
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kCalls = 3000;
    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kCalls; ++i)
            {
                IK3_Trace* trace = t % 2 ? scaled : plain;
                accepted += K3_TRACE_INFO(trace, nullptr, "thread %u call %u", t, i) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    CThread_Rings* rings = K3_Own_Client(client)->Rings();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rings->Used_Bytes() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(rings->Used_Bytes(), 0u) << "the merger holds records back for good";
    scaled->Release();
    plain->Release();
    client->Release();

    std::map<uint32_t, std::vector<K3Test::sK3dTrace>> channels;
    for (const K3Test::sK3dTrace& record : Read_Traces(folder.Path()))
    {
        channels[record.channel].push_back(record);
    }
    ASSERT_EQ(channels.size(), 2u);
    uint64_t total = 0;
    for (const auto& channel : channels)
    {
        total += channel.second.size();
        Expect_Ordered_Without_Duplicates(channel.second);
    }
    EXPECT_EQ(total, accepted.load());
}

TEST(ThreadRings, ThreadsThatEndWhileTheWriterDrainsLoseNothing)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(trace, nullptr);
    constexpr uint32_t kWaves = 12;
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kCalls = 3000;
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused{0};
    for (uint32_t wave = 0; wave < kWaves; ++wave)
    {
        // Each thread ends right after its last call, while its ring still holds records.
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t)
        {
            const uint32_t id = wave * kThreads + t;
            threads.emplace_back([&, id] {
                for (uint32_t i = 0; i < kCalls; ++i)
                {
                    if (K3_TRACE_INFO(trace, nullptr, "thread %u call %u", id, i))
                    {
                        ++accepted;
                    }
                    else
                    {
                        ++refused;
                    }
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
    }
    trace->Release();
    client->Release();
    std::vector<K3Test::sK3dTrace> traces = Read_Traces(folder.Path());
    EXPECT_EQ(traces.size(), accepted.load());
    EXPECT_GT(accepted.load(), 0u);
    Expect_Ordered_Without_Duplicates(traces);
}

TEST(ThreadRings, CrashFlushWritesEveryAcceptedRecordOfEveryThread)
{
    CTempFolder folder;
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kCalls = 5000;
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(pipe_ends[0]);
        IK3_Client* client = Create_Sink(folder.Path());
        IK3_Trace* trace = client ? K3_Create_Trace(client, "Logs", nullptr) : nullptr;
        if (!trace)
        {
            _exit(10);
        }
        K3_Set_Crash_Handler();
        uint32_t accepted[kThreads] = {};
        std::mutex mutex;
        std::condition_variable wake;
        uint32_t done = 0;
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; i < kCalls; ++i)
                {
                    accepted[t] += K3_TRACE_INFO(trace, nullptr, "thread %u call %u", t, i) ? 1 : 0;
                }
                // The thread stays alive, its ring still its own, until the crash ends the process.
                std::unique_lock<std::mutex> lock(mutex);
                ++done;
                wake.notify_all();
                wake.wait(lock, [] { return false; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return done == kThreads; });
        }
        if (write(pipe_ends[1], accepted, sizeof(accepted)) != static_cast<ssize_t>(sizeof(accepted)))
        {
            _exit(11);
        }
        raise(SIGSEGV);
        raise(SIGSEGV);
        _exit(12);
    }
    close(pipe_ends[1]);
    uint32_t accepted[kThreads] = {};
    const ssize_t got = read(pipe_ends[0], accepted, sizeof(accepted));
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(accepted)));
    std::vector<K3Test::sK3dTrace> traces = Read_Traces(folder.Path());
    Expect_Ordered_Without_Duplicates(traces);
    std::vector<uint32_t> back(kThreads, 0);
    for (const K3Test::sK3dTrace& record : traces)
    {
        ASSERT_LT(record.values[0] & 0xFFFFFFFFu, kThreads);
        ++back[record.values[0] & 0xFFFFFFFFu];
    }
    uint64_t total = 0;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(back[t], accepted[t]) << "thread " << t;
        total += accepted[t];
    }
    EXPECT_GT(total, 0u);
}

namespace {

// One of several call sites, each with a description of its own, chosen by the call's number.
bool Log_At_Site(IK3_Trace* trace, uint32_t thread, uint32_t call)
{
    switch (call % 4)
    {
    case 0:
        return K3_TRACE_INFO(trace, nullptr, "first site: thread %u call %u", thread, call) != 0;
    case 1:
        return K3_TRACE_INFO(trace, nullptr, "second site: thread %u call %u", thread, call) != 0;
    case 2:
        return K3_TRACE_WARNING(trace, nullptr, "third site: thread %u call %u", thread, call) != 0;
    default:
        return K3_TRACE_ERROR(trace, nullptr, "fourth site: thread %u call %u", thread, call) != 0;
    }
}

}  // namespace

TEST(ThreadRings, TakingTurnsComeBackInTheOrderOfTheCallsEachSiteDescribedFirst)
{
    struct sCase
    {
        const char* name;
        const char* options;
        uint32_t threads;
        uint32_t turn;  // calls a thread makes before the next thread's turn
        uint32_t calls; // per thread
    };
    // A turn of one call makes every run of a ring one record long: the merger takes one record from each ring in
    // turn. Longer turns make long runs. The small pool hands many buffers to the writer, so frames often meet the
    // end of a buffer.
    const sCase cases[] = {{"one call a turn", "", 4, 1, 3000},
                           {"one call a turn, small pool", "/K3.Pool=48", 3, 1, 3000},
                           {"long turns", "", 4, 700, 4900},
                           {"long turns, small pool", "/K3.Pool=48", 2, 300, 6000}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        IK3_Client* client = Create_Sink(folder.Path(), c.options);
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
        ASSERT_NE(trace, nullptr);
        std::atomic<uint32_t> turn{0};
        std::atomic<bool> stuck{false};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < c.threads; ++t)
        {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; i < c.calls && !stuck.load(); ++i)
                {
                    const uint32_t mine = (i / c.turn) * c.threads + t;
                    while (turn.load() != mine && !stuck.load())
                    {
                        std::this_thread::yield();
                    }
                    // A refused call is made again, so the file holds every call in the order they were made.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (!Log_At_Site(trace, t, i))
                    {
                        if (std::chrono::steady_clock::now() > deadline)
                        {
                            stuck = true;
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                    if ((i + 1) % c.turn == 0 || i + 1 == c.calls)
                    {
                        turn.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        ASSERT_FALSE(stuck.load()) << "the sink stopped taking records";
        sK3C_Info info{};
        ASSERT_TRUE(client->Get_Info(&info));
        trace->Release();
        client->Release();

        // The reader refuses a record whose description does not come before it in the file.
        const std::vector<K3Test::sK3dTrace> traces = Read_Traces(folder.Path());
        ASSERT_EQ(traces.size(), size_t(c.threads) * c.calls);
        size_t at = 0;
        for (uint32_t round = 0; round * c.turn < c.calls; ++round)
        {
            for (uint32_t t = 0; t < c.threads; ++t)
            {
                for (uint32_t i = round * c.turn; i < (round + 1) * c.turn && i < c.calls; ++i, ++at)
                {
                    ASSERT_EQ(traces[at].values.size(), 2u) << "record " << at;
                    ASSERT_EQ(traces[at].values[0] & 0xFFFFFFFFu, t) << "record " << at;
                    ASSERT_EQ(traces[at].values[1] & 0xFFFFFFFFu, i) << "record " << at;
                    // Each refused try left its gap; the numbers still rise.
                    if (at)
                    {
                        ASSERT_GT(traces[at].sequence, traces[at - 1].sequence) << "record " << at;
                        ASSERT_GE(traces[at].timer, traces[at - 1].timer) << "record " << at;
                    }
                }
            }
        }
        EXPECT_EQ(traces.back().sequence, traces.size() + info.uRefused_Memory)
            << "the numbers leave one gap for every refused call";
    }
}

TEST(ThreadRings, FlushesAndRollsWhileThreadsLogKeepEveryRecordOnce)
{
    CTempFolder folder;
    IK3_Client* client = Create_Sink(folder.Path(), "/K3.Roll=1mb");
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(trace, nullptr);
    constexpr uint32_t kThreads = 3;
    // The threads go on until the third file exists (a bound far above what that takes), however many calls a
    // loaded machine refuses.
    constexpr uint32_t kMost_Calls = 20000000;
    std::vector<uint32_t> accepted(kThreads, 0);
    std::atomic<bool> enough{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kMost_Calls && !enough.load(); ++i)
            {
                accepted[t] += Log_At_Site(trace, t, i) ? 1 : 0;
            }
        });
    }
    // The writer takes the current buffer on each flush, and rolls to a new file every MiB, while the merger
    // fills that buffer. The threads may have made the third file before this thread first runs on a busy machine:
    // a few flushes come while they log all the same.
    constexpr uint32_t kFlushes_Least = 20;
    uint32_t flushes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((K3Test::Log_Files(folder.Path()).size() < 3 || flushes < kFlushes_Least) &&
           std::chrono::steady_clock::now() < deadline)
    {
        client->Flush();
        ++flushes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    enough = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    trace->Release();
    client->Release();
    EXPECT_GT(flushes, 0u);

    std::vector<std::string> files = K3Test::Log_Files(folder.Path());
    EXPECT_GE(files.size(), 3u);
    std::vector<K3Test::sK3dTrace> traces;
    for (const std::string& file : files)
    {
        // Each file decodes on its own: it describes every call site it holds records of.
        K3Test::CK3dReader reader;
        ASSERT_TRUE(reader.Load(file)) << file << ": " << reader.Error();
        traces.insert(traces.end(), reader.Traces().begin(), reader.Traces().end());
    }
    uint64_t total = 0;
    for (uint32_t count : accepted)
    {
        total += count;
    }
    ASSERT_EQ(traces.size(), total);
    Expect_Ordered_Without_Duplicates(traces);
}

namespace {

// Takes every frame the merger hands it through Store, and offers no window of its own; the first uFull frames
// find it full. Keeps the time of each record that came alone. Keeps the callers' pace, as the file sink does,
// unless told otherwise, and is online unless bOffline says so.
class CCounting_Sink : public CThread_Rings::ISink
{
public:
    void Begin_Batch() override {}
    void End_Batch() override {}
    bool Keeps_Pace() const override { return bPaced; }
    bool Offline() override { return bOffline.load(); }
    eStore Store(uint32_t, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t, bool data) override
    {
        if (bOffline.load())
        {
            // As the network sink: a ring's record waits for the connection, any other frame is refused.
            return data ? eNo_Room : eLost;
        }
        if (uFull)
        {
            --uFull;
            return eNo_Room;
        }
        ++uFrames;
        if (count == 1 && chunks[0].uSize >= 24)
        {
            uint64_t time = 0;
            std::memcpy(&time, static_cast<const uint8_t*>(chunks[0].pData) + 16, sizeof(time));
            cTimes.push_back(time);
        }
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}

    uint32_t uFrames = 0;
    uint32_t uFull = 0;
    std::vector<uint64_t> cTimes;
    bool bPaced = true;
    std::atomic<bool> bOffline{false};
};

// Runs call(t) on `count` threads that all start it at once, and joins them.
void Run_Together(uint32_t count, const std::function<void(uint32_t)>& call)
{
    std::atomic<uint32_t> ready{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < count; ++t)
    {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < count)
            {
                std::this_thread::yield();
            }
            call(t);
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
}

// at, when given, gets where the record went in its ring.
bool Put_Record(CThread_Rings& rings, uint32_t size, uint64_t time, size_t* at = nullptr, uint32_t channel = 0)
{
    CThread_Rings::sSlot slot;
    if (!rings.Reserve(channel, size, slot))
    {
        return false;
    }
    if (at)
    {
        *at = static_cast<size_t>(slot.pRecord - slot.pRing->pData);
    }
    CThread_Rings::Begin_Call(slot.pRing);
    CThread_Rings::Timed_Call(slot.pRing, time, channel);
    std::fill(slot.pRecord, slot.pRecord + size, uint8_t(0));
    std::memcpy(slot.pRecord + 16, &time, sizeof(time));
    rings.Commit(slot, nullptr);
    return true;
}

}  // namespace

// A thread fills its ring only to a gap short of the merger's place (an eighth of a small ring), so that its writes
// never take the lines the merger reads next; once the merger has drained the ring, it takes calls again.
TEST(ThreadRings, AFullRingLeavesTheMergerAGapAndTakesCallsAgainOnceDrained)
{
    constexpr uint32_t ring_bytes = 4096;
    constexpr uint32_t record = 40; // 56 bytes in the ring with its head
    CCounting_Sink sink;
    CThread_Rings rings(&sink, ring_bytes, 0, false); // no merger thread: only Drain empties the ring
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);

    uint32_t accepted = 0;
    while (Put_Record(rings, record, accepted + 1))
    {
        ++accepted;
    }
    EXPECT_EQ(rings.Refused(), 1u);
    const uint64_t used = rings.Used_Bytes();
    EXPECT_LE(used, ring_bytes - ring_bytes / 8);
    EXPECT_GT(used + 56, ring_bytes - ring_bytes / 8) << "the ring was refused with room to spare";

    rings.Drain();
    EXPECT_EQ(sink.uFrames, accepted);
    EXPECT_EQ(rings.Used_Bytes(), 0u);
    EXPECT_TRUE(Put_Record(rings, record, accepted + 1));
    rings.Detach(0);
}


namespace {
std::atomic<uint32_t> g_uPauses{0};
CThread_Rings* g_pDrain_In_Pause = nullptr;

void Count_Pause(CThread_Rings&, CThread_Rings::sRing&, uint64_t, long)
{
    g_uPauses.fetch_add(1);
    if (g_pDrain_In_Pause)
    {
        // As if the merger ran on the core the caller gave up.
        g_pDrain_In_Pause->Drain();
    }
}

// Puts a stand-in for the pause of refused calls while it lives.
class CPause_Counter
{
public:
    explicit CPause_Counter(CThread_Rings* drain)
    {
        g_uPauses = 0;
        g_pDrain_In_Pause = drain;
        CThread_Rings::s_pPause.store(&Count_Pause);
    }
    ~CPause_Counter()
    {
        CThread_Rings::s_pPause.store(m_pOld);
        g_pDrain_In_Pause = nullptr;
    }

private:
    CThread_Rings::tPause m_pOld = CThread_Rings::s_pPause.load();
};
} // namespace

// Only a refused call pauses, once per run of refusals when the pause made room (the next call is taken), and a
// call taken never pauses: the pause is a refused call's moment for the merger, never a wait for room before a
// call is taken. A sink that makes no room however long the callers wait (a stalled disk) costs them a pause only
// now and then, and the run starts over once there is room again; an offline one none.
TEST(ThreadRings, RefusedCallsPauseOncePerRunAndTakenCallsNever)
{
    CCounting_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: only Drain empties the ring
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    uint64_t time = 1;
    {
        CPause_Counter pauses(nullptr);
        while (Put_Record(rings, 40, time))
        {
            ++time;
        }
        EXPECT_EQ(g_uPauses.load(), 1u) << "the first refusal of a run did not pause, or a call taken paused";
        constexpr uint32_t REFUSED = 200000;
        for (uint32_t i = 1; i < REFUSED; ++i)
        {
            EXPECT_FALSE(Put_Record(rings, 40, time));
        }
        EXPECT_EQ(rings.Refused(), REFUSED);
        EXPECT_LE(g_uPauses.load(), REFUSED / 8) << "a stalled sink kept the caller pausing";

        rings.Drain();
        g_uPauses = 0;
        while (Put_Record(rings, 40, ++time))
        {
        }
        EXPECT_EQ(g_uPauses.load(), 1u) << "a run after room was made did not pause again, or paused more";

        // An offline sink takes nothing from the rings until it is back: its callers are refused without a pause.
        sink.bOffline = true;
        g_uPauses = 0;
        for (uint32_t i = 0; i < 1000; ++i)
        {
            EXPECT_FALSE(Put_Record(rings, 40, time));
        }
        EXPECT_EQ(g_uPauses.load(), 0u) << "a call refused while the sink is offline paused";
        sink.bOffline = false;
    }
    {
        // The merger drains the rings while the caller pauses: the call is refused all the same, and the next one
        // is taken, so every run is one refused call with one pause.
        rings.Drain();
        CPause_Counter pauses(&rings);
        const uint32_t refused = rings.Refused();
        uint32_t accepted = 0;
        uint32_t paused_and_taken = 0;
        uint32_t refused_after_pause = 0;
        bool paused_last = false;
        for (uint32_t i = 0; i < 1000; ++i)
        {
            const uint32_t before = g_uPauses.load();
            const bool taken = Put_Record(rings, 40, ++time);
            const bool paused = g_uPauses.load() != before;
            accepted += taken ? 1 : 0;
            paused_and_taken += taken && paused ? 1 : 0;
            refused_after_pause += !taken && paused_last ? 1 : 0;
            paused_last = paused;
        }
        EXPECT_GT(g_uPauses.load(), 1u);
        EXPECT_EQ(paused_and_taken, 0u) << "a call that was taken paused";
        EXPECT_EQ(refused_after_pause, 0u) << "a run went on after a pause that made room";
        EXPECT_EQ(g_uPauses.load(), 1000 - accepted) << "a refused call made no pause or more than one";
        EXPECT_EQ(rings.Refused() - refused, 1000 - accepted);
    }
    rings.Detach(0);
}

// A refused call's own pause, not a stand-in: however long the sink makes no room, each refused call answers after a
// moment (microseconds; the bounds leave a loaded machine's scheduler room), never after a sleep or a drain's wait.
TEST(ThreadRings, ARefusedCallAnswersWithinMomentsWhileTheSinkMakesNoRoom)
{
    CCounting_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: nothing empties the ring
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    uint64_t time = 1;
    while (Put_Record(rings, 40, time))
    {
        ++time;
    }
    // Fewer calls than the pauses after which a sink counts as stalled, so every one of them pauses.
    std::vector<double> spans;
    for (uint32_t i = 0; i < 9; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Put_Record(rings, 40, ++time));
        spans.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(spans.begin(), spans.end());
    EXPECT_LT(spans[spans.size() / 2], 5.0) << "ms, the median refused call";
    EXPECT_LT(spans.back(), 500.0) << "ms, the longest refused call";
    rings.Drain();
    rings.Detach(0);
}

namespace {
// Keeps the calling thread (and the threads it starts) on the core it runs on while it lives.
class COne_Core
{
public:
    COne_Core()
    {
        m_bSaved = pthread_getaffinity_np(pthread_self(), sizeof(m_cSaved), &m_cSaved) == 0;
        const int core = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core >= 0 ? core : 0, &one);
        m_bPinned = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
    }
    ~COne_Core()
    {
        if (m_bSaved)
        {
            pthread_setaffinity_np(pthread_self(), sizeof(m_cSaved), &m_cSaved);
        }
    }
    bool Pinned() const { return m_bPinned; }

private:
    cpu_set_t m_cSaved;
    bool m_bSaved = false;
    bool m_bPinned = false;
};
} // namespace

// A refused call pauses for the merger wherever the threads run, on one core shared with the sink's threads as
// on cores to spare: there too the caller, ahead of the sink, leaves the merger the core, and the next call finds
// the room the pause made. Every call answered false is counted once.
TEST(ThreadRings, ARefusedCallPausesForTheMergerWhereverTheThreadsRun)
{
    constexpr uint32_t REFUSED = 1000;
    for (const bool one_core : {false, true})
    {
        SCOPED_TRACE(one_core ? "one core for the caller and the sink's threads" : "the process's cores");
        std::unique_ptr<COne_Core> pinned(one_core ? new COne_Core : nullptr);
        ASSERT_TRUE(!pinned || pinned->Pinned());
        CCounting_Sink sink;
        CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: nothing empties the ring but the pause
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        uint64_t time = 1;
        uint32_t answered_false = 0;
        {
            CPause_Counter pauses(nullptr);
            while (Put_Record(rings, 40, time))
            {
                ++time;
            }
            answered_false = 1;
            g_uPauses = 0;
            for (uint32_t i = 0; i < REFUSED; ++i)
            {
                answered_false += Put_Record(rings, 40, time) ? 0 : 1;
            }
            EXPECT_EQ(g_uPauses.load(), REFUSED) << "a refused call answered without a pause";
        }
        {
            // The merger makes room while the caller pauses: the next call is taken.
            CPause_Counter pauses(&rings);
            answered_false += Put_Record(rings, 40, ++time) ? 0 : 1;
            EXPECT_EQ(g_uPauses.load(), 1u);
            EXPECT_TRUE(Put_Record(rings, 40, ++time)) << "the call after the pause found no room";
        }
        EXPECT_EQ(answered_false, REFUSED + 2);
        EXPECT_EQ(rings.Refused(), answered_false) << "the refused count is not the calls answered false";
        rings.Drain();
        rings.Detach(0);
    }
}

// A sink that stops taking records without going offline (a server that no longer answers, before the sink calls
// the connection lost; a stalled disk): a thread's calls first wait for its pace, then its refused calls pause. The
// two kinds of wait share one stall: once the pace waits saw the merger take nothing for the stall's length, the
// refusals that follow pause only now and then, so the outage's first second costs the caller one stall, not two.
TEST(ThreadRings, PaceWaitsAndRefusedPausesShareOneStall)
{
    constexpr uint32_t RING = 4u << 20; // past its pace, more calls than a stall's worth of pace waits
    constexpr uint32_t REFUSED = 6400;
    CCounting_Sink sink;
    CThread_Rings rings(&sink, RING, 0, false); // no merger thread: nothing empties the ring
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    CPause_Counter pauses(nullptr);
    uint64_t time = 1;
    while (Put_Record(rings, 40, time))
    {
        ++time;
    }
    ASSERT_EQ(rings.Refused(), 1u) << "a call was refused before the ring was full";
    const uint32_t before = g_uPauses.load();
    EXPECT_LE(before, 1u);
    for (uint32_t i = 0; i < REFUSED; ++i)
    {
        EXPECT_FALSE(Put_Record(rings, 40, time));
    }
    EXPECT_LE(g_uPauses.load() - before, REFUSED / K3Rings::STALLED_EVERY + 1)
        << "the refusals paused as if the pace waits before them had not found the sink stalled";
    // Once the merger takes something the run starts over: the next refusal pauses again.
    rings.Drain();
    while (Put_Record(rings, 40, ++time))
    {
    }
    EXPECT_GE(g_uPauses.load(), before + 1);
    rings.Detach(0);
}

// A ring with nowhere to move on fills to its pace at full speed; each call past it, while the merger takes nothing,
// waits for it (a wait that ends by the time here) and is taken all the same, up to the ring's room, where calls are
// refused, however many threads share the cores. Where the sink is offline and where it keeps no pace (the network
// sink), the calls past the pace do not wait.
TEST(ThreadRings, CallsPastTheirPaceWaitAndAreTakenUpToTheRoom)
{
    constexpr uint32_t ring_bytes = 4096;
    constexpr uint32_t entry = 56; // a record of 40 bytes with its head
    constexpr uint32_t room = ring_bytes - ring_bytes / 8;
    constexpr uint32_t pace = room - ring_bytes / 8;
    constexpr uint32_t within = pace / entry;
    constexpr uint32_t past = room / entry - within;
    struct sCase
    {
        const char* name;
        bool one_core; // the caller kept on one core, which the sink's threads would share
        bool paced;    // the sink keeps the callers' pace
        bool offline;
        bool waits;    // whether the calls past the pace wait
    };
    const sCase cases[] = {{"the process's cores", false, true, false, true},
                           {"one core", true, true, false, true},
                           {"offline sink", false, true, true, false},
                           {"sink that keeps no pace", false, false, false, false}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<COne_Core> pinned(c.one_core ? new COne_Core : nullptr);
        ASSERT_TRUE(!pinned || pinned->Pinned());
        CCounting_Sink sink;
        sink.bPaced = c.paced;
        sink.bOffline = c.offline;
        CThread_Rings rings(&sink, ring_bytes, 0, false); // no merger thread: nothing empties the ring
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        uint32_t taken = 0;
        uint32_t waited_within = 0;
        uint32_t waited_past = 0;
        for (;;)
        {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = Put_Record(rings, 40, taken + 1);
            // A wait lasts 40 us; a call of its own, well under a microsecond.
            const bool waited = std::chrono::steady_clock::now() - start >= std::chrono::microseconds(30);
            if (!ok)
            {
                break;
            }
            ++taken;
            (taken <= within ? waited_within : waited_past) += waited ? 1 : 0;
        }
        EXPECT_EQ(taken, within + past) << "calls past the pace were refused, or the room was overrun";
        EXPECT_EQ(rings.Refused(), 1u);
        sink.bOffline = false;
        // Beyond what the machine adds (a thread taken off its core), the calls within the pace never wait.
        EXPECT_LT(waited_within, within / 2);
        if (c.waits)
        {
            EXPECT_EQ(waited_past, past) << "a call past the pace did not wait";
        }
        else
        {
            EXPECT_LT(waited_past, past / 2) << "calls past the pace waited for a sink that makes no room";
        }
        rings.Drain();
        EXPECT_EQ(sink.uFrames, taken);
        rings.Detach(0);
    }
}

namespace {
// A sink whose merger hands each record over in 2 us: far slower than a thread that logs flat out.
class CSlow_Sink : public CThread_Rings::ISink
{
public:
    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk*, uint32_t, uint32_t, bool) override
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
        while (std::chrono::steady_clock::now() < until)
        {
        }
        uFrames.fetch_add(1, std::memory_order_relaxed);
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}
    bool Keeps_Pace() const override { return true; }

    std::atomic<uint32_t> uFrames{0};
};
} // namespace

// A thread that logs faster than its sink takes records is slowed to the sink's pace, not refused.
TEST(ThreadRings, AThreadFasterThanItsSinkKeepsItsPace)
{
    constexpr uint32_t CALLS = 60000; // three times what the ring holds
    CSlow_Sink sink;
    CThread_Rings rings(&sink, 1u << 20, 0, false);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    ASSERT_TRUE(rings.Start());
    uint32_t taken = 0;
    for (uint32_t i = 0; i < CALLS; ++i)
    {
        taken += Put_Record(rings, 40, i + 1) ? 1 : 0;
    }
    rings.Stop();
    rings.Drain();
    EXPECT_EQ(sink.uFrames.load(), taken);
    EXPECT_EQ(taken, CALLS) << "calls were refused while the merger took records";
    rings.Detach(0);
}

namespace {
// A sink whose frames are counted where another thread can wait for them: the merger stores from its own thread.
class CWaited_Sink : public CThread_Rings::ISink
{
public:
    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk*, uint32_t, uint32_t, bool) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        ++m_uFrames;
        m_cStored.notify_all();
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}

    // Whether the sink holds count frames before the deadline.
    bool Wait_For(uint32_t count, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_cMutex);
        return m_cStored.wait_for(lock, deadline, [&] { return m_uFrames >= count; });
    }

private:
    std::mutex m_cMutex;
    std::condition_variable m_cStored;
    uint32_t m_uFrames = 0;
};

// Waits until the merger rests where a producer can wake it.
bool Wait_Until_Resting(const CThread_Rings& rings)
{
    for (int i = 0; i < 10000; ++i)
    {
        if (rings.Resting())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
} // namespace

// A record logged after a long silence reaches the sink within the merger's rest, with no call waking the merger;
// and a ring that fills past a quarter while the merger rests wakes it, however long its rest: a wake-up lost
// between the merger saying it rests and a producer looking would leave the records there for the whole rest.
TEST(ThreadRings, ARestingMergerTakesALoneRecordWithinItsRestAndIsWokenPastAQuarter)
{
    constexpr auto GENEROUS = std::chrono::seconds(20);
    {
        CWaited_Sink sink;
        CThread_Rings rings(&sink, 4096, 0, false);
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        ASSERT_TRUE(rings.Start());
        for (uint64_t time = 1; time <= 3; ++time)
        {
            // Silence long enough for the merger's passes to find nothing and its rests to grow to the longest.
            ASSERT_TRUE(Wait_Until_Resting(rings));
            std::this_thread::sleep_for(std::chrono::microseconds(3 * CThread_Rings::REST_WAIT_US));
            ASSERT_TRUE(Put_Record(rings, 40, time));
            EXPECT_TRUE(sink.Wait_For(static_cast<uint32_t>(time), GENEROUS)) << "record " << time << " never came";
        }
        rings.Detach(0);
        rings.Stop();
    }
    {
        CWaited_Sink sink;
        CThread_Rings rings(&sink, 4096, 0, false);
        // Rests this long end only when a producer wakes the merger.
        rings.Set_Rest(3600u * 1000000u);
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        ASSERT_TRUE(rings.Start());
        uint32_t accepted = 0;
        for (int round = 0; round < 20; ++round)
        {
            ASSERT_TRUE(Wait_Until_Resting(rings)) << "round " << round;
            // Past a quarter of the 4 KiB ring (56 bytes a record), short of the gap it leaves the merger.
            const uint32_t first = accepted + 1;
            for (int i = 0; i < 25; ++i)
            {
                ASSERT_TRUE(Put_Record(rings, 40, ++accepted)) << "round " << round;
            }
            // The record that filled the ring past a quarter woke the merger, which took it and every one before it
            // (the round's first at least). Those put after it, while the merger worked, wake nobody and may wait for
            // its next pass, which here comes only with the next round's wake-up.
            ASSERT_TRUE(sink.Wait_For(first, GENEROUS)) << "round " << round << ": the merger was never woken";
        }
        rings.Detach(0);
        rings.Stop();
    }
}

// The refusals a thread's ring counted stay in the sink's count when the thread ends and the merger frees its
// ring, also for a reader that asks at that moment: a count that went back even once lost a ring's refusals.
TEST(ThreadRings, RefusalsOfAFreedRingStayCountedForAReaderAskingMeanwhile)
{
    constexpr uint32_t ROUNDS = 100;
    constexpr uint32_t REFUSED_PER_THREAD = 3;
    CCounting_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: Drain frees the rings of ended threads
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);

    std::atomic<bool> done{false};
    std::atomic<uint32_t> went_back{0};
    std::thread reader([&] {
        uint32_t last = 0;
        while (!done.load(std::memory_order_relaxed))
        {
            const uint32_t now = rings.Refused();
            if (now < last)
            {
                went_back.fetch_add(1);
            }
            last = std::max(last, now);
        }
    });
    uint32_t expected = 0;
    for (uint32_t round = 0; round < ROUNDS && went_back.load() == 0; ++round)
    {
        std::thread logger([&] {
            uint32_t refused = 0;
            for (uint64_t time = 1; refused < REFUSED_PER_THREAD; ++time)
            {
                refused += Put_Record(rings, 40, time) ? 0 : 1;
            }
        });
        logger.join();
        expected += REFUSED_PER_THREAD;
        rings.Drain();
        ASSERT_EQ(rings.Used_Bytes(), 0u);
    }
    done = true;
    reader.join();
    EXPECT_EQ(went_back.load(), 0u) << "a reader saw the count without the refusals of a ring being freed";
    EXPECT_EQ(rings.Refused(), expected);
    rings.Detach(0);
}

// A thread that logs to more sinks than it looks up first, in turn, keeps writing the ring it has in each: every
// record lands behind the one before it, not at the start of a ring made for the call.
TEST(ThreadRings, AThreadLoggingToManySinksInTurnKeepsOneRingInEach)
{
    constexpr uint32_t SINKS = 20;
    CCounting_Sink sink;
    std::vector<std::unique_ptr<CThread_Rings>> all;
    std::atomic<uint32_t> dropped[SINKS] = {};
    for (uint32_t i = 0; i < SINKS; ++i)
    {
        all.push_back(std::make_unique<CThread_Rings>(&sink, 4096, 0, false));
        all.back()->Attach(0, &dropped[i], nullptr, nullptr);
    }
    std::vector<size_t> last(SINKS, 0);
    for (uint32_t round = 0; round < 3; ++round)
    {
        for (uint32_t i = 0; i < SINKS; ++i)
        {
            size_t at = 0;
            ASSERT_TRUE(Put_Record(*all[i], 40, round + 1, &at)) << i;
            if (round)
            {
                EXPECT_GT(at, last[i]) << "sink " << i << ", round " << round;
            }
            last[i] = at;
        }
    }
    for (auto& rings : all)
    {
        rings->Drain();
        rings->Detach(0);
    }
    EXPECT_EQ(sink.uFrames, SINKS * 3);
}

namespace {
// Made before the thread's first call, so it is destroyed after the thread has let go of its rings; it then logs.
struct sLate_Caller
{
    ~sLate_Caller()
    {
        if (pRings)
        {
            *pAccepted = Put_Record(*pRings, 40, 2);
        }
    }
    CThread_Rings* pRings = nullptr;
    bool* pAccepted = nullptr;
};
thread_local sLate_Caller t_sLate_Caller;
}  // namespace

// A call that a thread makes while it ends, after it let go of its rings (from another thread-local's destructor),
// is refused and counted: the ring it used last may already be the merger's to free.
TEST(ThreadRings, ACallAfterTheThreadLetGoOfItsRingsIsRefused)
{
    CCounting_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    bool first = false;
    bool late = true;
    std::thread caller([&] {
        t_sLate_Caller.pAccepted = &late;
        first = Put_Record(rings, 40, 1);
        t_sLate_Caller.pRings = &rings;
    });
    caller.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(late);
    EXPECT_EQ(rings.Refused(), 1u);
    rings.Drain();
    rings.Detach(0);
    EXPECT_EQ(sink.uFrames, 1u);
}

// A sink that drains the rings on a thread of its own is told only when a ring fills past a quarter while that
// thread sleeps, once; its pass hands over what the rings hold.
TEST(ThreadRings, ASinkThreadIsWokenPastAQuarterAndItsPassDrainsTheRings)
{
    CCounting_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    std::atomic<uint32_t> wakes{0};
    rings.Set_Waker([](void* context) { ++*static_cast<std::atomic<uint32_t>*>(context); }, &wakes);
    rings.Sleeping(true);
    uint32_t accepted = 0;
    while (rings.Used_Bytes() + 56 <= 1024)
    {
        ASSERT_TRUE(Put_Record(rings, 40, ++accepted));
    }
    EXPECT_EQ(wakes.load(), 0u) << "a quarter not yet reached";
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(Put_Record(rings, 40, ++accepted));
    }
    EXPECT_EQ(wakes.load(), 1u);
    const CThread_Rings::sMerged merged = rings.Merge();
    EXPECT_FALSE(merged.bBusy);
    EXPECT_EQ(merged.uHanded, accepted);
    EXPECT_EQ(sink.uFrames, accepted);
    EXPECT_EQ(rings.Used_Bytes(), 0u);
    rings.Detach(0);
}

// A sink whose thread drains the rings may lend the merging to a helper: meanwhile a ring past a quarter wakes the
// helper, not the sink's thread, and the helper alone hands records over. A helper that finds the rings quieter
// than its pace ends by itself and wakes the sink's thread, whose own sleep a ring past a quarter ends again.
TEST(ThreadRings, AHelperMergesInsteadOfTheSinkThreadAndHandsTheRingsBackOnceQuiet)
{
    constexpr auto GENEROUS = std::chrono::seconds(20);
    CWaited_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    std::atomic<uint32_t> wakes{0};
    rings.Set_Waker([](void* context) { ++*static_cast<std::atomic<uint32_t>*>(context); }, &wakes);
    // Rests this long end only when a producer wakes the helper.
    rings.Set_Rest(3600u * 1000000u);
    ASSERT_TRUE(rings.Start_Helper(0)); // ends only when stopped
    EXPECT_TRUE(rings.Running());
    uint32_t accepted = 0;
    for (int round = 0; round < 5; ++round)
    {
        ASSERT_TRUE(Wait_Until_Resting(rings)) << "round " << round;
        // Past a quarter of the 4 KiB ring (56 bytes a record), short of the gap it leaves the merger.
        const uint32_t first = accepted + 1;
        for (int i = 0; i < 25; ++i)
        {
            ASSERT_TRUE(Put_Record(rings, 40, ++accepted)) << "round " << round;
        }
        // The record that filled the ring past a quarter woke the helper, which took it and every one before it;
        // those put while it worked may wait for its next pass (see the resting merger's test).
        ASSERT_TRUE(sink.Wait_For(first, GENEROUS)) << "round " << round << ": the helper was never woken";
    }
    rings.Stop();
    EXPECT_FALSE(rings.Running());
    EXPECT_EQ(wakes.load(), 0u) << "the sink's thread was woken while the helper merged, or told of a stop it made";

    // Not a record a millisecond: the helper ends within its span, and tells the sink's thread.
    rings.Set_Rest(1000);
    ASSERT_TRUE(rings.Start_Helper(1));
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!rings.Helper_Ended() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(rings.Helper_Ended());
    EXPECT_EQ(wakes.load(), 1u);
    EXPECT_TRUE(rings.Running()) << "joined by its owner only";
    rings.Stop();
    EXPECT_FALSE(rings.Running());

    rings.Sleeping(true);
    const uint32_t before = accepted;
    while (rings.Used_Bytes() + 56 <= 1024)
    {
        ASSERT_TRUE(Put_Record(rings, 40, ++accepted));
    }
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(Put_Record(rings, 40, ++accepted));
    }
    EXPECT_EQ(wakes.load(), 2u) << "the sink's thread drains the rings again";
    const CThread_Rings::sMerged merged = rings.Merge();
    EXPECT_EQ(merged.uHanded, accepted - before);
    EXPECT_TRUE(sink.Wait_For(accepted, GENEROUS));
    rings.Detach(0);
}

// A thread whose ring fills while the merger is behind moves on to its reserve instead of being refused, wherever
// in its ring that happens; every record still comes out once and in order, and the larger ring is kept.
TEST(ThreadRings, AFullRingMovesOnToItsReserveAndKeepsEveryRecordInOrder)
{
    constexpr uint32_t ring_bytes = 4096;
    constexpr uint32_t reserve_bytes = 16384;
    struct sCase
    {
        uint32_t uRecord;  // bytes of each record
        uint32_t uDrained; // records put and drained before the ring fills
    };
    // Entries of 56 and 64 bytes; the drained records make the ring fill at different places (after 9 of them 8
    // bytes short of its end, where no entry head fits).
    const sCase cases[] = {{40, 0}, {40, 9}, {40, 37}, {48, 0}, {48, 50}};
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << "record " << test.uRecord << ", drained " << test.uDrained);
        const uint32_t entry = 16 + (test.uRecord + 7) / 8 * 8;
        CCounting_Sink sink;
        CThread_Rings rings(&sink, ring_bytes, reserve_bytes, false); // no merger thread: only Drain empties it
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        uint64_t time = 0;
        for (uint32_t i = 0; i < test.uDrained; ++i)
        {
            ASSERT_TRUE(Put_Record(rings, test.uRecord, ++time));
        }
        rings.Drain();

        // Filled until refused, twice: first as much as the reserve holds (less the gap left to the merger), the
        // records still in the first ring included; then, drained, the reserve is the ring and holds as much again.
        for (uint32_t round = 1; round <= 2; ++round)
        {
            uint32_t accepted = 0;
            while (Put_Record(rings, test.uRecord, time + 1))
            {
                ++time;
                ++accepted;
            }
            EXPECT_EQ(rings.Refused(), round);
            EXPECT_GT(accepted * entry, reserve_bytes * 3 / 4);
            EXPECT_LE(accepted * entry, reserve_bytes);
            rings.Drain();
        }

        ASSERT_EQ(sink.cTimes.size(), time);
        for (uint64_t i = 0; i < sink.cTimes.size(); ++i)
        {
            ASSERT_EQ(sink.cTimes[i], i + 1) << "record " << i;
        }
        rings.Detach(0);
    }
}

// A channel that goes away while its sink is full waits for nothing and drops nothing its callers were told was
// taken: its records wait in the rings for the sink, and the exit's drain hands them over in order.
TEST(ThreadRings, AChannelThatEndsWhileTheSinkIsFullLosesNothing)
{
    CCounting_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: only the exit's drain empties the ring
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    constexpr uint64_t records = 20;
    for (uint64_t time = 1; time <= records; ++time)
    {
        ASSERT_TRUE(Put_Record(rings, 40, time));
    }
    sink.uFull = 3;
    rings.Detach(0);
    EXPECT_EQ(rings.Abandoned(), 0u);
    EXPECT_TRUE(rings.Drain());
    EXPECT_EQ(sink.uFull, 0u);
    EXPECT_EQ(rings.Abandoned(), 0u);
    ASSERT_EQ(sink.cTimes.size(), records);
    for (uint64_t i = 0; i < records; ++i)
    {
        EXPECT_EQ(sink.cTimes[i], i + 1);
    }
}

namespace {
// A sink for a merger thread that notes, under its lock, what it took in order (a record's time, or 0 for a frame of
// another kind); full for the first uFull stores, and offline (a ring's record waits, any other frame is refused) as
// the network sink is while its connection is down.
class CClose_Sink : public CThread_Rings::ISink
{
public:
    void Begin_Batch() override {}
    void End_Batch() override {}
    bool Offline() override { return bOffline.load(); }
    eStore Store(uint32_t, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t, bool data) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (bOffline.load())
        {
            return data ? eNo_Room : eLost;
        }
        if (uFull.load())
        {
            --uFull;
            return eNo_Room;
        }
        uint64_t time = 0;
        if (data)
        {
            std::memcpy(&time, static_cast<const uint8_t*>(chunks[count - 1].pData) + 16, sizeof(time));
        }
        m_cTaken.push_back(time);
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}
    std::vector<uint64_t> Taken()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cTaken;
    }

    std::atomic<uint32_t> uFull{0};
    std::atomic<bool> bOffline{false};

private:
    std::mutex m_cMutex;
    std::vector<uint64_t> m_cTaken;
};
}  // namespace

// A channel's close never waits for the sink: it hands its closing frame to the owner (the merger) and returns at
// once, whether the sink has no room for the rings' records, none for the close, or is offline, and so does the
// channel's end. The slot stays taken meanwhile; the owner sends the records first and the close behind them once the
// sink takes them, and then frees the slot.
TEST(ThreadRings, AChannelsCloseReturnsAtOnceAndTheOwnerSendsItBehindItsRecords)
{
    const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
    const sK3C_Data_Chunk close{&close_record, sizeof(close_record)};
    struct sCase
    {
        const char* name;
        uint32_t full;  // stores that find no room, from the close on
        bool offline;   // from the close on, until told otherwise
        bool records_first; // the rings' records went before the close
    };
    const sCase cases[] = {{"full for the rings' records", 1000000, false, false},
                           {"full for the close", 1000000, false, true},
                           {"offline", 0, true, false}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CClose_Sink sink;
        CThread_Rings rings(&sink, 4096, 0, false);
        ASSERT_TRUE(rings.Start());
        std::atomic<uint32_t> dropped{0};
        rings.Attach(3, &dropped, nullptr, nullptr);
        constexpr uint64_t RECORDS = 5;
        for (uint64_t time = 1; time <= RECORDS; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, time, nullptr, 3));
        }
        if (c.records_first)
        {
            ASSERT_TRUE(Wait_For([&] { return sink.Taken().size() == RECORDS; }, 30000));
        }
        sink.uFull = c.full;
        sink.bOffline = c.offline;
        const auto start = std::chrono::steady_clock::now();
        rings.Close_Channel(3, &close, 1, nullptr, 0, nullptr, 0);
        rings.Detach(3);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "it waited";
        sink.uFull = 0;
        sink.bOffline = false;
        std::vector<uint64_t> expected{1, 2, 3, 4, 5, 0};
        EXPECT_TRUE(Wait_For([&] { return sink.Taken() == expected && !rings.Closes_Pending(); }, 30000))
            << "taken " << sink.Taken().size();
        EXPECT_EQ(rings.Abandoned(), 0u);
        rings.Stop();
    }
}

namespace {

// Finds no room until its time comes, then takes every frame.
class CLate_Sink : public CThread_Rings::ISink
{
public:
    explicit CLate_Sink(std::chrono::steady_clock::time_point room) : m_room(room) {}
    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk*, uint32_t, uint32_t, bool) override
    {
        if (std::chrono::steady_clock::now() < m_room)
        {
            return eNo_Room;
        }
        ++uFrames;
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}

    uint32_t uFrames = 0;

private:
    std::chrono::steady_clock::time_point m_room;
};

}  // namespace

// A drain waits for a full sink as long as the rings' drain wait allows (a network sink that ends waits its exit
// time-out, also when its channels close): records the sink makes room for in time are all handed over, and a sink
// that never has room costs no more than the wait.
TEST(ThreadRings, ADrainWaitsForAFullSinkAsLongAsItsCallerAllows)
{
    struct Case
    {
        uint32_t waitMs;
        int roomAfterMs;            // < 0: never
        bool stored;
    };
    const Case cases[] = {
        {1500, 300, true},
        {100, -1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "wait " << c.waitMs << " ms, room after "
                                        << c.roomAfterMs << " ms");
        const auto start = std::chrono::steady_clock::now();
        CLate_Sink sink(c.roomAfterMs < 0 ? std::chrono::steady_clock::time_point::max()
                                          : start + std::chrono::milliseconds(c.roomAfterMs));
        CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: only Drain empties the ring
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        constexpr uint32_t records = 20;
        for (uint64_t time = 1; time <= records; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, time));
        }
        rings.Set_Drain_Wait(c.waitMs);
        rings.Drain();
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(sink.uFrames, c.stored ? records : 0u);
        EXPECT_EQ(rings.Used_Bytes(), 0u);
        if (!c.stored)
        {
            // Well before the two seconds a drain waits by default.
            EXPECT_LT(spent, std::chrono::milliseconds(1800));
        }
        rings.Detach(0);
    }
}

// Threads that start together each find a ring ready: the rings keep as many with their pages written as the sink
// asked for, and each thread's first call takes one, so neither that call nor the thread's first pass through its
// ring pays for the pages (every page of each ring is in memory before the thread writes it).
TEST(ThreadRings, ThreadsThatStartTogetherEachFindARingReady)
{
    constexpr uint32_t THREADS = 4;
    constexpr uint32_t RING = 65536;
    CCounting_Sink sink;
    CThread_Rings rings(&sink, RING, 0, false);
    rings.Set_Spares(THREADS);
    rings.Make_Spares();
    EXPECT_EQ(rings.Spares_Ready(), 0u) << "a sink without a channel never logs: it keeps no ring ready";
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    ASSERT_EQ(rings.Spares_Ready(), THREADS) << "made when the channel attached, before any thread starts";
    std::vector<CThread_Rings::sRing*> taken(THREADS, nullptr);
    Run_Together(THREADS, [&](uint32_t t) {
        EXPECT_TRUE(Put_Record(rings, 40, t + 1));
        taken[t] = rings.Thread_Ring();
    });
    EXPECT_EQ(rings.Spares_Ready(), 0u) << "each thread took a ready ring";
    const long page = sysconf(_SC_PAGESIZE);
    for (uint32_t t = 0; t < THREADS; ++t)
    {
        ASSERT_NE(taken[t], nullptr);
        std::vector<unsigned char> resident(RING / static_cast<size_t>(page));
        ASSERT_EQ(mincore(taken[t]->pMapping, RING, resident.data()), 0);
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char in) { return (in & 1) != 0; }),
                  static_cast<long>(resident.size()))
            << "thread " << t << ": every page of its ring is in memory before it writes it";
    }
    rings.Drain();
    rings.Detach(0);
}

// The rings that threads took are made ready again once the merger has handed nothing over for a while, for the
// threads a program starts later; not while records flow, when touching their pages would take the merger's core.
TEST(ThreadRings, AQuietMergerMakesReadyAgainTheRingsThatThreadsTook)
{
    constexpr uint32_t THREADS = 2;
    CWaited_Sink sink;
    CThread_Rings rings(&sink, 65536, 0, false);
    rings.Set_Spares(THREADS);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    ASSERT_TRUE(rings.Start());
    ASSERT_EQ(rings.Spares_Ready(), THREADS);
    Run_Together(THREADS, [&](uint32_t t) { EXPECT_TRUE(Put_Record(rings, 40, t + 1)); });
    EXPECT_TRUE(sink.Wait_For(THREADS, std::chrono::seconds(20)));
    EXPECT_TRUE(Wait_For([&] { return rings.Spares_Ready() == THREADS; }, 20000))
        << "a ring ready again for each thread that took one: " << rings.Spares_Ready();
    rings.Detach(0);
    rings.Stop();
}

// A program that logs now and then, a record every millisecond here, never leaves the merger 50 ms without a record:
// it gets its ready ring back all the same, so the next thread it starts finds one.
TEST(ThreadRings, AMergerFedASlowStreamMakesReadyAgainTheRingThatAThreadTook)
{
    CWaited_Sink sink;
    CThread_Rings rings(&sink, 65536, 0, false);
    rings.Set_Rest(5000); // passes 5 ms apart at most: each hands a few records over
    rings.Set_Spares(1);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    ASSERT_TRUE(rings.Start());
    ASSERT_EQ(rings.Spares_Ready(), 1u);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> logged{0};
    std::thread logger([&] {
        for (uint64_t time = 1; !done.load(); ++time)
        {
            EXPECT_TRUE(Put_Record(rings, 40, time));
            logged.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The logger joins on every path: an assertion that returned here would leave it running.
    const bool took = Wait_For([&] { return logged.load() > 0; }, 20000);
    EXPECT_TRUE(took);
    EXPECT_TRUE(took && Wait_For([&] { return rings.Spares_Ready() == 1; }, 20000))
        << "no ring ready again while records came every millisecond";
    done.store(true);
    logger.join();
    EXPECT_TRUE(sink.Wait_For(logged.load(), std::chrono::seconds(20)));
    rings.Detach(0);
    rings.Stop();
}

namespace
{
// The merger, about to rest, lets the test's drainer ask a drain first and waits until the ask is counted: the rest
// then begins after the ask, which woke nothing.
std::atomic<CThread_Rings*> g_pResting{nullptr};
std::atomic<bool> g_bArmed{false};
std::atomic<bool> g_bAsk{false};

void Ask_Before_Rest()
{
    CThread_Rings* rings = g_pResting.load();
    if (!rings || !g_bArmed.exchange(false))
    {
        return;
    }
    g_bAsk = true;
    Wait_For([rings] { return rings->Drain_Asked(); }, 10000);
}
} // namespace

// A drain asked just before the owner goes to rest (the ask counted, its wake-up finding no rest to end) is answered
// at once: the rest sees the ask it was not woken for. Only a wake ends these rests, and no verdict ends the drains'
// waits, so a wake-up lost there would leave the drain waiting for good.
TEST(ThreadRings, ADrainAskedAsTheOwnerGoesToRestIsAnswered)
{
    constexpr uint32_t ROUNDS = 20;
    CWaited_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false);
    rings.Set_Rest(3600u * 1000000u);
    rings.Set_Drain_Wait(3600u * 1000u);
    rings.Set_Ask_Look(3600u * 1000u);
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    g_pResting = &rings;
    CThread_Rings::s_pBefore_Rest = &Ask_Before_Rest;
    ASSERT_TRUE(rings.Start());
    std::atomic<uint32_t> rounds{0};
    std::thread drainer([&] {
        for (uint32_t round = 0; round < ROUNDS; ++round)
        {
            EXPECT_TRUE(Put_Record(rings, 40, round + 1));
            g_bAsk = false;
            g_bArmed = true;
            // Answered; the owner then goes to rest, and lets the next drain be asked just before.
            rings.Drain();
            if (!Wait_For([] { return g_bAsk.load(); }, 10000))
            {
                ADD_FAILURE() << "the owner never went to rest";
                return;
            }
            rings.Drain();
            rounds.fetch_add(1);
        }
    });
    const bool answered = Wait_For([&] { return rounds.load() == ROUNDS; }, 60000);
    EXPECT_TRUE(answered) << "a drain waited for a rest to end: " << rounds.load() << " rounds of " << ROUNDS;
    if (!answered)
    {
        // The stop ends the rest, and the drain it left waiting with it.
        rings.Stop();
    }
    drainer.join();
    CThread_Rings::s_pBefore_Rest = nullptr;
    g_pResting = nullptr;
    EXPECT_TRUE(sink.Wait_For(ROUNDS, std::chrono::seconds(20)));
    rings.Detach(0);
    rings.Stop();
}

// at once, its third as its first: the bound of ready rings is a sink's, and the process's has room for several.
TEST(ThreadRings, EightThreadsStartedRightAfterTheChannelEachTakeARingReadyOnEverySink)
{
    constexpr uint32_t THREADS = 8;
    constexpr uint32_t SINKS = 3;
    struct sSink
    {
        CTempFolder folder;
        IK3_Client* client = nullptr;
        IK3_Trace* trace = nullptr;
    };
    std::vector<sSink> sinks(SINKS);
    for (sSink& sink : sinks)
    {
        sink.client = Create_Sink(sink.folder.Path());
        ASSERT_NE(sink.client, nullptr);
        sink.trace = K3_Create_Trace(sink.client, "Workers", nullptr);
        ASSERT_NE(sink.trace, nullptr);
    }
    // The last sink's threads start right after its channel, the others' while all three keep their rings ready.
    for (uint32_t i = SINKS; i-- > 0;)
    {
        SCOPED_TRACE(i + 1);
        sSink& sink = sinks[i];
        CThread_Rings* rings = K3_Own_Client(sink.client)->Rings();
        ASSERT_NE(rings, nullptr);
        std::atomic<uint32_t> taken{0};
        Run_Together(THREADS, [&](uint32_t t) {
            taken += K3_TRACE_INFO(sink.trace, nullptr, "worker %u starts", t) ? 1 : 0;
        });
        EXPECT_EQ(taken.load(), THREADS);
        EXPECT_EQ(rings->Rings_Unready(), 0u) << "a thread found no ring ready and mapped its own";
    }
    for (sSink& sink : sinks)
    {
        sink.trace->Release();
        sink.client->Release();
    }
}

// However many sinks a process makes, the rings they keep ready take a bounded amount of memory: a sink keeps at
// most its own bound, fewer of larger rings; the sinks made first keep theirs, the others none until rings are taken.
TEST(ThreadRings, TheRingsKeptReadyByAllTheSinksOfAProcessAreBounded)
{
    constexpr uint32_t RING = 1u << 20;
    constexpr uint32_t SINKS = static_cast<uint32_t>(CThread_Rings::SPARE_BYTES_MAX / RING) + 4;
    CCounting_Sink sink;
    {
        constexpr uint32_t LARGE = 4u << 20;
        CThread_Rings large(&sink, LARGE, 0, false);
        large.Set_Spares(CThread_Rings::SPARES_MAX);
        std::atomic<uint32_t> dropped{0};
        large.Attach(0, &dropped, nullptr, nullptr);
        EXPECT_EQ(large.Spares_Ready(), CThread_Rings::SPARE_BYTES_SINK / LARGE) << "a sink's own bound";
        large.Detach(0);
    }
    std::vector<std::unique_ptr<CThread_Rings>> all;
    std::vector<std::atomic<uint32_t>> dropped(SINKS);
    uint64_t ready = 0;
    for (uint32_t i = 0; i < SINKS; ++i)
    {
        all.push_back(std::make_unique<CThread_Rings>(&sink, RING, 0, false));
        all.back()->Set_Spares(2);
        all.back()->Attach(0, &dropped[i], nullptr, nullptr);
        ready += all.back()->Spares_Ready();
    }
    EXPECT_LE(ready * RING, CThread_Rings::SPARE_BYTES_MAX);
    EXPECT_GE(ready * RING, CThread_Rings::SPARE_BYTES_MAX - 2 * RING) << "the bound, not the sinks, ran out";
    EXPECT_EQ(all.back()->Spares_Ready(), 0u);
    // Freed with the first sink, its share goes to the next that makes its rings ready.
    all.front()->Detach(0);
    all.front().reset();
    all.back()->Make_Spares();
    EXPECT_EQ(all.back()->Spares_Ready(), 2u);
    for (uint32_t i = 1; i < SINKS; ++i)
    {
        all[i]->Detach(0);
    }
}

// The rings' times and counts hold their relations: each is set by others, and one changed alone would break what
// the others promise.
TEST(ThreadRings, TheTimesAndCountsTheRingsWorkByKeepTheirRelations)
{
    using namespace K3Rings;
    constexpr uint64_t MS = 1000000; // nanoseconds
    // A stalled sink is one that took nothing over about 250 ms of waits, pauses of refused calls and pace waits
    // together, each counted in whole microseconds; a stalled run still pauses now and then.
    EXPECT_EQ(uint64_t(STALL_US) * 1000 / MS, 250u);
    EXPECT_EQ(PAUSE_NS % 1000, 0);
    EXPECT_EQ(PACE_NS % 1000, 0u);
    EXPECT_GT(STALLED_EVERY, 1u);
    // A refused call answers well within 100 us; a pace wait is longer, as it ends in a call taken.
    EXPECT_LE(PAUSE_NS, 50000);
    EXPECT_LT(uint64_t(PAUSE_NS), PACE_NS);
    // A stall of a call in flight outlasts every wait of the merger, so a call that only lost its core is waited for.
    EXPECT_LT(uint64_t(HELD_WAIT_US) * 1000, uint64_t(STALL_MS) * MS);
    EXPECT_LT(uint64_t(BLOCKED_WAIT_US) * 1000, uint64_t(STALL_MS) * MS);
    EXPECT_LT(uint64_t(HELPER_BLOCKED_US) * 1000, uint64_t(STALL_MS) * MS);
    // The merger's shortest rest is shorter than its longest; its poll pause (in 100 ns ticks) shorter than a rest.
    EXPECT_LT(REST_MIN_US, uint64_t(CThread_Rings::REST_WAIT_US));
    EXPECT_LT(POLL_PAUSE_TICKS / 10, REST_MIN_US);
    // Progress is published sooner while a caller waits, and both within a batch of the sink's lock.
    EXPECT_LT(WAITER_PUBLISH_RECORDS, PUBLISH_RECORDS);
    EXPECT_LE(PUBLISH_RECORDS, BATCH_RECORDS);
    EXPECT_LE(POLL_RECORDS, FULL_PASS);
    // The grace by which the merger trails its clock (10 us) is far shorter than a call's stall.
    EXPECT_EQ(10000000u / GRACE_PER_SECOND, 100u);
    // Every ring a thread can have: the gap it leaves the merger and the share it fills at the merger's pace leave it
    // room of its own, its pace below its room, and a call's record (a quarter of the ring at most) fits its pace.
    for (uint32_t ring = 4096; ring && ring <= (1u << 30); ring <<= 1)
    {
        SCOPED_TRACE(ring);
        EXPECT_LE(ring - Room_Of(ring), RING_GAP);
        EXPECT_LE(ring - Room_Of(ring), ring / 8);
        EXPECT_LT(Pace_Of(ring), Room_Of(ring));
        EXPECT_GE(Pace_Of(ring), Room_Of(ring) / 2);
        EXPECT_GE(Pace_Of(ring), ring / 4);
    }
}

namespace {

// A sink that keeps its own clock, as the network and file sinks do: it takes a record every `every` (never, when
// zero) once it is back from away, and confirms each one it takes unless told not to.
class CClocked_Sink : public CThread_Rings::ISink
{
public:
    CClocked_Sink(std::chrono::milliseconds every, std::chrono::steady_clock::time_point back, bool confirms)
        : m_every(every), m_back(back.time_since_epoch().count()), m_bConfirms(confirms)
    {
    }
    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t channel, const sK3C_Data_Chunk*, uint32_t, uint32_t, bool) override
    {
        const auto now = std::chrono::steady_clock::now();
        if (Offline() || m_every.count() == 0 || now < m_next)
        {
            return eNo_Room;
        }
        m_next = now + m_every;
        ++uFrames;
        ++pFrames_Of[channel % K3_CHANNELS_MAX];
        if (m_bConfirms)
        {
            cClock.Confirmed(false);
        }
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}
    bool Offline() override { return std::chrono::steady_clock::now().time_since_epoch().count() < m_back.load(); }
    CSink_Clock* Clock() override { return &cClock; }
    // Away no longer.
    void Come_Back() { m_back = 0; }

    CSink_Clock cClock;
    std::atomic<uint32_t> uFrames{0};
    std::atomic<uint32_t> pFrames_Of[K3_CHANNELS_MAX] = {};

private:
    std::chrono::milliseconds m_every;
    std::atomic<std::chrono::steady_clock::rep> m_back;
    bool m_bConfirms;
    std::chrono::steady_clock::time_point m_next{};
};

// While a drain waits, the sink's server answers every millisecond (as pings, hellos and window requests are
// answered) without confirming anything: the rings hear of each answer, which is no progress.
class CAnswers
{
public:
    explicit CAnswers(CThread_Rings& rings)
        : m_cThread([this, &rings] {
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (!m_bStop.load() && std::chrono::steady_clock::now() < end)
              {
                  rings.Room_Made();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~CAnswers()
    {
        m_bStop = true;
        m_cThread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_cThread;
};

} // namespace

// The exit's wait for the sink asks the verdict of the sink's clock, whose progress is what the sink confirmed: a sink
// that confirms, however slowly, is waited for however long that lasts, and so is one away for less than the exit
// time-out since its records came; records are given up when nothing was confirmed for the exit time-out (answers
// that confirm nothing are no progress), and at once when the sink failed.
TEST(ThreadRings, TheExitsWaitForTheSinkFollowsTheVerdictOfItsClock)
{
    using namespace std::chrono;
    constexpr uint32_t WAIT_MS = 200;
    constexpr uint32_t RECORDS = 12;
    struct sCase
    {
        const char* name;
        milliseconds every;  // the sink takes a record that often (0: never)
        milliseconds away;   // it is away that long from the start
        bool confirms;       // what it takes is confirmed
        bool failed;         // the sink failed before the drain
        bool idle_before;    // it confirmed its last record long before these came
        bool kept;
    };
    const sCase cases[] = {
        {"takes and confirms", milliseconds(1), milliseconds(0), true, false, false, true},
        {"behind: confirms slower than the exit time-out in all, never idle that long", milliseconds(40),
         milliseconds(0), true, false, false, true},
        {"answers, confirms nothing", milliseconds(0), milliseconds(0), true, false, false, false},
        {"away for less than the exit time-out", milliseconds(1), milliseconds(WAIT_MS / 2), true, false, false,
         true},
        {"away for less than the exit time-out, idle long before", milliseconds(1), milliseconds(WAIT_MS / 2), true,
         false, true, true},
        {"gone: away for longer", milliseconds(1), milliseconds(WAIT_MS * 20), true, false, false, false},
        {"failed", milliseconds(1), milliseconds(WAIT_MS * 20), true, true, false, false},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CClocked_Sink sink(c.every, steady_clock::now() + c.away, c.confirms);
        sink.cClock.Set_Exit_Timeout(WAIT_MS);
        if (c.idle_before)
        {
            sink.cClock.Confirmed(true);
            ASSERT_TRUE(Wait_For([&] { return CSink_Clock::Now() - sink.cClock.Progress_At() > 2 * WAIT_MS; }, 30000));
        }
        if (c.failed)
        {
            sink.cClock.Fail();
        }
        CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: only the drain empties the ring
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        for (uint64_t time = 1; time <= RECORDS; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, time));
        }
        const auto start = steady_clock::now();
        {
            CAnswers answers(rings);
            sink.cClock.Begin_Exit();
            rings.Drain();
        }
        const auto spent = duration_cast<milliseconds>(steady_clock::now() - start).count();
        EXPECT_EQ(sink.uFrames, c.kept ? RECORDS : 0u);
        EXPECT_EQ(rings.Abandoned(), c.kept ? 0u : RECORDS) << "given up, and counted";
        EXPECT_EQ(rings.Used_Bytes(), 0u);
        if (c.kept && c.every.count() > 1)
        {
            EXPECT_GT(spent, WAIT_MS) << "a sink that kept confirming was waited for past the exit time-out";
        }
        if (!c.kept)
        {
            EXPECT_LT(spent, (c.failed ? 0 : WAIT_MS) + 500) << "given up within moments of its verdict";
        }
        rings.Detach(0);
    }
}

// Channels that close one after another on a sink that confirms nothing return at once, each leaving its slot to the
// owner; the exit then waits one exit time-out in all, gives up what they held, counted, and frees their slots.
TEST(ThreadRings, ChannelsClosedOnAStalledSinkReturnAtOnceAndTheExitWaitsOneTimeOut)
{
    using namespace std::chrono;
    constexpr uint32_t WAIT_MS = 300;
    constexpr uint32_t CHANNELS = 4;
    constexpr uint32_t RECORDS = 3;
    CClocked_Sink sink(milliseconds(0), steady_clock::now(), true);
    sink.cClock.Set_Exit_Timeout(WAIT_MS);
    CThread_Rings rings(&sink, 4096, 0, false);
    ASSERT_TRUE(rings.Start());
    const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
    const sK3C_Data_Chunk close{&close_record, sizeof(close_record)};
    std::atomic<uint32_t> dropped[CHANNELS] = {};
    for (uint32_t channel = 0; channel < CHANNELS; ++channel)
    {
        const uint32_t stream = rings.Attach(channel, &dropped[channel], nullptr, nullptr);
        for (uint64_t time = 1; time <= RECORDS; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, 10 * channel + time, nullptr, stream));
        }
        const auto start = steady_clock::now();
        rings.Close_Channel(channel, &close, 1, nullptr, 0, nullptr, 0);
        rings.Detach(channel);
        EXPECT_LT(steady_clock::now() - start, milliseconds(500)) << "channel " << channel << "'s close waited";
    }
    EXPECT_TRUE(rings.Closes_Pending());
    const auto start = steady_clock::now();
    sink.cClock.Begin_Exit();
    EXPECT_FALSE(rings.Drain());
    const auto spent = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_EQ(sink.uFrames, 0u);
    EXPECT_EQ(rings.Abandoned(), CHANNELS * RECORDS) << "given up, and counted";
    EXPECT_FALSE(rings.Closes_Pending()) << "the closes were given up";
    EXPECT_GE(spent, WAIT_MS) << "the exit waited its exit time-out";
    EXPECT_LT(spent, WAIT_MS + 1500) << "one exit time-out in all";
}

// A channel released while the sink is away, for three exit time-outs, costs no record, its own or another channel's:
// the close returns at once, nothing is given up before the exit, and once the sink is back the other channel's
// records, the closed channel's and its close all go.
TEST(ThreadRings, AChannelClosedWhileTheSinkIsAwayLosesNothingOnceItIsBack)
{
    using namespace std::chrono;
    constexpr uint32_t WAIT_MS = 200;
    constexpr uint32_t RECORDS = 12;
    CClocked_Sink sink(milliseconds(1), steady_clock::now() + hours(1), true);
    sink.cClock.Set_Exit_Timeout(WAIT_MS);
    CThread_Rings rings(&sink, 4096, 0, false);
    ASSERT_TRUE(rings.Start());
    std::atomic<uint32_t> dropped[2] = {};
    const uint32_t streams[2] = {rings.Attach(0, &dropped[0], nullptr, nullptr),
                                 rings.Attach(1, &dropped[1], nullptr, nullptr)};
    for (uint64_t i = 1; i <= RECORDS; ++i)
    {
        ASSERT_TRUE(Put_Record(rings, 40, 2 * i, nullptr, streams[0]));
        ASSERT_TRUE(Put_Record(rings, 40, 2 * i + 1, nullptr, streams[1]));
    }
    const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
    const sK3C_Data_Chunk close{&close_record, sizeof(close_record)};
    const auto start = steady_clock::now();
    rings.Close_Channel(0, &close, 1, nullptr, 0, nullptr, 0);
    rings.Detach(0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(500)) << "the close waited";
    // Away for three exit time-outs after the close.
    ASSERT_TRUE(Wait_For([&] { return steady_clock::now() - start > milliseconds(3 * WAIT_MS); }, 30000));
    EXPECT_EQ(rings.Abandoned(), 0u) << "given up before the exit";
    EXPECT_TRUE(rings.Closes_Pending());
    sink.Come_Back();
    EXPECT_TRUE(Wait_For([&] { return sink.pFrames_Of[1].load() == RECORDS && !rings.Closes_Pending(); }, 30000));
    EXPECT_EQ(sink.pFrames_Of[0].load(), RECORDS + 1) << "the closed channel's records and its close";
    EXPECT_EQ(rings.Abandoned(), 0u);
    sink.cClock.Begin_Exit();
    EXPECT_TRUE(rings.Drain());
    rings.Detach(1);
}

// Only the owner decides: one held in the middle of its rounds past the exit time-out (a starved thread, a helper
// slow to stop) neither makes a channel's close wait nor, once it goes on, gives up a record of a channel that never
// closed or of the closed one: nothing was given up, as nobody was exiting.
TEST(ThreadRings, AnOwnerHeldPastTheExitTimeOutStillDecidesAloneAndACloseCostsNothing)
{
    using namespace std::chrono;
    constexpr uint32_t WAIT_MS = 200;
    constexpr uint32_t RECORDS = 12;
    static std::atomic<bool> s_bHold{false};
    static std::atomic<uint32_t> s_uHeld{0};
    CThread_Rings::s_pOwner_Round = [] {
        while (s_bHold.load())
        {
            s_uHeld = 1;
            std::this_thread::sleep_for(milliseconds(1));
        }
    };
    CClocked_Sink sink(milliseconds(1), steady_clock::now() + hours(1), true);
    sink.cClock.Set_Exit_Timeout(WAIT_MS);
    CThread_Rings rings(&sink, 4096, 0, false);
    ASSERT_TRUE(rings.Start());
    std::atomic<uint32_t> dropped[2] = {};
    const uint32_t streams[2] = {rings.Attach(0, &dropped[0], nullptr, nullptr),
                                 rings.Attach(1, &dropped[1], nullptr, nullptr)};
    for (uint64_t i = 1; i <= RECORDS; ++i)
    {
        ASSERT_TRUE(Put_Record(rings, 40, 2 * i, nullptr, streams[0]));
        ASSERT_TRUE(Put_Record(rings, 40, 2 * i + 1, nullptr, streams[1]));
    }
    s_uHeld = 0;
    s_bHold = true;
    ASSERT_TRUE(Wait_For([&] { return s_uHeld.load() != 0; }, 30000)) << "the owner was never held";
    const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
    const sK3C_Data_Chunk close{&close_record, sizeof(close_record)};
    const auto start = steady_clock::now();
    rings.Close_Channel(0, &close, 1, nullptr, 0, nullptr, 0);
    rings.Detach(0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(500)) << "the close waited for the held owner";
    sink.Come_Back();
    // Held past several exit time-outs, the sink back meanwhile.
    ASSERT_TRUE(Wait_For([&] { return steady_clock::now() - start > milliseconds(5 * WAIT_MS); }, 30000));
    s_bHold = false;
    EXPECT_TRUE(Wait_For([&] { return sink.pFrames_Of[1].load() == RECORDS && !rings.Closes_Pending(); }, 30000));
    EXPECT_EQ(sink.pFrames_Of[0].load(), RECORDS + 1);
    EXPECT_EQ(rings.Abandoned(), 0u) << "given up by an owner held past the exit time-out";
    sink.cClock.Begin_Exit();
    EXPECT_TRUE(rings.Drain());
    rings.Detach(1);
    rings.Stop();
    CThread_Rings::s_pOwner_Round = nullptr;
}

namespace {
// A sink with its own clock that notes the threads it was handed frames on.
class CThreads_Sink : public CClocked_Sink
{
public:
    using CClocked_Sink::CClocked_Sink;
    eStore Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total, bool data) override
    {
        {
            std::lock_guard<std::mutex> guard(m_cMutex);
            m_cThreads.insert(std::this_thread::get_id());
        }
        return CClocked_Sink::Store(channel, chunks, count, total, data);
    }
    bool Stored_On(std::thread::id thread)
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cThreads.count(thread) != 0;
    }

private:
    std::mutex m_cMutex;
    std::set<std::thread::id> m_cThreads;
};
} // namespace

// Threads that ask for the exit's drain while the merger runs (the clients of one program ending on several threads at
// once) ask the merger, the rings' owner, and wait for its answer: the merger alone hands their records to the sink
// and, where the sink's clock gives them up (it failed, or confirmed nothing for the exit time-out), drops them, once
// for all of them, and every such thread ends within the time-out and a moment.
TEST(ThreadRings, ExitingThreadsWaitForTheMergerWhichAloneDrainsAndGivesUp)
{
    using namespace std::chrono;
    constexpr uint32_t WAIT_MS = 300;
    constexpr uint32_t RECORDS = 12;
    constexpr uint32_t CLOSERS = 3;
    struct sCase
    {
        const char* name;
        milliseconds every; // the sink takes a record that often (0: never)
        bool failed;
        bool kept;
    };
    const sCase cases[] = {{"takes slowly", milliseconds(2), false, true},
                           {"stalled: confirms nothing", milliseconds(0), false, false},
                           {"failed", milliseconds(0), true, false}};
    K3Test::CGive_Up_Notes notes;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        notes.Clear();
        CThreads_Sink sink(c.every, steady_clock::now(), true);
        sink.cClock.Set_Exit_Timeout(WAIT_MS);
        if (c.failed)
        {
            sink.cClock.Fail();
        }
        CThread_Rings rings(&sink, 4096, 0, false);
        ASSERT_TRUE(rings.Start());
        std::atomic<uint32_t> dropped{0};
        rings.Attach(0, &dropped, nullptr, nullptr);
        const auto start = steady_clock::now();
        for (uint64_t time = 1; time <= RECORDS; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, time));
        }
        sink.cClock.Begin_Exit();
        std::vector<std::thread> closers;
        std::vector<std::thread::id> ids(CLOSERS);
        std::vector<int> answers(CLOSERS, -1);
        std::vector<int64_t> spent(CLOSERS, 0);
        for (uint32_t i = 0; i < CLOSERS; ++i)
        {
            closers.emplace_back([&, i] {
                ids[i] = std::this_thread::get_id();
                answers[i] = rings.Drain() ? 1 : 0;
                spent[i] = duration_cast<milliseconds>(steady_clock::now() - start).count();
            });
        }
        for (std::thread& closer : closers)
        {
            closer.join();
        }
        // A drain asked once the owner gave up the records finds none left: done.
        EXPECT_EQ(std::count(answers.begin(), answers.end(), 0) != 0, !c.kept) << "the owner's answers";
        EXPECT_EQ(std::count(answers.begin(), answers.end(), -1), 0);
        for (uint32_t i = 0; i < CLOSERS; ++i)
        {
            EXPECT_LT(spent[i], (c.failed ? 0 : WAIT_MS) + 500) << "closer " << i;
            EXPECT_FALSE(sink.Stored_On(ids[i])) << "closer " << i << " drained the rings itself";
        }
        EXPECT_EQ(sink.uFrames, c.kept ? RECORDS : 0u);
        EXPECT_EQ(rings.Abandoned(), c.kept ? 0u : RECORDS) << "given up, and counted, once";
        EXPECT_EQ(rings.Used_Bytes(), 0u);
        const std::vector<std::string> gave_up_on = notes.Names();
        EXPECT_EQ(gave_up_on.empty(), c.kept);
        for (const std::string& name : gave_up_on)
        {
            EXPECT_EQ(name, "K3 merger") << "given up on a closing thread";
        }
        rings.Detach(0);
    }
}

// An exit on the owner's own thread (a crash flush on the thread that crashed) drains itself, as the verdict says.
TEST(ThreadRings, AnExitOnTheOwnersThreadDrainsItself)
{
    using namespace std::chrono;
    constexpr uint32_t WAIT_MS = 300;
    constexpr uint32_t RECORDS = 12;
    CThreads_Sink sink(milliseconds(0), steady_clock::now(), true);
    sink.cClock.Set_Exit_Timeout(WAIT_MS);
    CThread_Rings rings(&sink, 4096, 0, false); // no merger: the owner is this thread
    rings.Own(pthread_self());
    std::atomic<uint32_t> dropped{0};
    rings.Attach(0, &dropped, nullptr, nullptr);
    for (uint64_t time = 1; time <= RECORDS; ++time)
    {
        ASSERT_TRUE(Put_Record(rings, 40, time));
    }
    const auto start = steady_clock::now();
    sink.cClock.Begin_Exit();
    EXPECT_FALSE(rings.Drain());
    const int64_t spent = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_LT(spent, WAIT_MS + 1500);
    EXPECT_TRUE(sink.Stored_On(std::this_thread::get_id())) << "drained here";
    EXPECT_EQ(rings.Abandoned(), RECORDS);
    EXPECT_EQ(rings.Used_Bytes(), 0u);
    rings.Detach(0);
}

namespace {
std::atomic<uint64_t> g_qwQueue_Clock{0};
uint64_t Queue_Clock(void*)
{
    return g_qwQueue_Clock.load();
}

// Notes what it takes, in order: a record's time, or 0 for a frame of another kind; full for the first uFull.
class COrder_Sink : public CThread_Rings::ISink
{
public:
    void Begin_Batch() override {}
    void End_Batch() override {}
    eStore Store(uint32_t, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t, bool data) override
    {
        if (uFull)
        {
            --uFull;
            return eNo_Room;
        }
        uint64_t time = 0;
        if (data)
        {
            std::memcpy(&time, static_cast<const uint8_t*>(chunks[count - 1].pData) + 16, sizeof(time));
        }
        cTaken.push_back(time);
        return eStored;
    }
    uint8_t* Window(uint32_t, uint32_t, uint32_t*) override { return nullptr; }
    void Advance(uint32_t, uint32_t) override {}

    uint32_t uFull = 0;
    std::vector<uint64_t> cTaken;
};
}  // namespace

// A frame of a channel's own (a thread's record, say) that finds the sink full is queued rather than waited with,
// under the channel's lock: the call answers at once, and the frame goes out behind every record called before it
// and ahead of every record called after it.
TEST(ThreadRings, AFrameThatFindsTheSinkFullIsQueuedAndGoesBetweenTheRecordsBeforeAndAfterIt)
{
    COrder_Sink sink;
    CThread_Rings rings(&sink, 4096, 0, false); // no merger thread: only drains empty the ring
    std::atomic<uint32_t> dropped{0};
    g_qwQueue_Clock = 10;
    rings.Attach(0, &dropped, &Queue_Clock, nullptr, 1000);
    for (uint64_t time = 1; time <= 5; ++time)
    {
        ASSERT_TRUE(Put_Record(rings, 40, time));
    }
    const uint32_t thread_record[4] = {K3_Record_Header(K3_RECORD_TYPE_TRACE, 2, 16), 7, 0, 0};
    const sK3C_Data_Chunk frame{thread_record, sizeof(thread_record)};
    sink.uFull = UINT32_MAX; // until the sink makes room, below
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rings.Put_Direct(0, &frame, 1, frame.uSize, false, nullptr, 0), uint32_t(K3_RESULT_OK));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "it waited";
    sink.uFull = 0;
    g_qwQueue_Clock = 20;
    for (uint64_t time = 11; time <= 13; ++time)
    {
        ASSERT_TRUE(Put_Record(rings, 40, time));
    }
    g_qwQueue_Clock = 30;
    rings.Drain();
    const std::vector<uint64_t> expected{1, 2, 3, 4, 5, 0, 11, 12, 13};
    EXPECT_EQ(sink.cTaken, expected);
    rings.Detach(0);
}

namespace {
// COrder_Sink for a merger thread: notes too the name of the thread that stored each frame, and can be away.
class CNamed_Order_Sink : public COrder_Sink
{
public:
    eStore Store(uint32_t channel, const sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total, bool data) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        if (bAway.load())
        {
            return eLost;
        }
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        cOn.emplace_back(name);
        return COrder_Sink::Store(channel, chunks, count, total, data);
    }
    bool Offline() override { return bAway.load(); }
    std::vector<uint64_t> Taken()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return cTaken;
    }
    std::vector<std::string> On()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return cOn;
    }

    std::atomic<bool> bAway{false};

private:
    std::mutex m_cMutex;
    std::vector<std::string> cOn;
};
}  // namespace

// A thread's start or stop record, handed over by its channel while the rings hold records, is stored by the merger,
// the rings' owner, never on the caller's thread: the caller only queues it and wakes the merger, and is answered at
// once. It goes behind every record called before it and ahead of every record called after it. A sink that is away
// answers at once that it is not ready, and the channel keeps the frame (it describes its stream again on return).
// A channel's close is handed to the merger so too, and the call returns at once.
TEST(ThreadRings, AChannelsThreadFrameIsStoredByTheMergerAloneBetweenTheRecordsBeforeAndAfterIt)
{
    struct sCase
    {
        const char* name;
        uint32_t subtype;
        bool away;
    };
    const sCase cases[] = {{"a thread's start", 5, false},
                           {"a thread's stop", 6, false},
                           {"sink away", 6, true},
                           {"the channel's close", 4, false}};
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CNamed_Order_Sink sink;
        CThread_Rings rings(&sink, 4096, 0, false);
        ASSERT_TRUE(rings.Start());
        std::atomic<uint32_t> dropped{0};
        g_qwQueue_Clock = 10;
        rings.Attach(0, &dropped, &Queue_Clock, nullptr, 1000);
        for (uint64_t time = 1; time <= 5; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, time));
        }
        sink.bAway = c.away;
        const uint32_t thread_record[4] = {K3_Record_Header(K3_RECORD_TYPE_TRACE, c.subtype, 16), 7, 10, 0};
        const uint32_t close_record = K3_Record_Header(K3_RECORD_TYPE_TRACE, 4, 4);
        const bool closing = c.subtype == 4;
        const sK3C_Data_Chunk frame =
            closing ? sK3C_Data_Chunk{&close_record, sizeof(close_record)} : sK3C_Data_Chunk{thread_record, 16};
        if (closing)
        {
            // As a channel closes: the close goes to the merger, and the call returns. Its clock moves on meanwhile,
            // as clocks do; the records it called before the close go first.
            rings.Close_Channel(0, &frame, 1, nullptr, 0, nullptr, 0);
            g_qwQueue_Clock = 30;
            EXPECT_TRUE(Wait_For([&] { return sink.Taken().size() >= 6; }, 30000));
            EXPECT_EQ(sink.Taken(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 0}));
            for (const std::string& name : sink.On())
            {
                EXPECT_EQ(name, "K3 merger") << "stored on the closing thread";
            }
            rings.Detach(0);
            rings.Stop();
            continue;
        }
        EXPECT_EQ(rings.Put_Direct(0, &frame, 1, frame.uSize, false, nullptr, 0),
                  uint32_t(c.away ? K3_RESULT_NOT_READY : K3_RESULT_OK));
        g_qwQueue_Clock = 20;
        for (uint64_t time = 11; time <= 13; ++time)
        {
            ASSERT_TRUE(Put_Record(rings, 40, time));
        }
        g_qwQueue_Clock = 30;
        sink.bAway = false;
        std::vector<uint64_t> expected{1, 2, 3, 4, 5, 0, 11, 12, 13};
        if (c.away)
        {
            // Not queued: the channel keeps it.
            expected.erase(expected.begin() + 5);
        }
        EXPECT_TRUE(Wait_For([&] { return sink.Taken().size() >= expected.size(); }, 30000));
        EXPECT_EQ(sink.Taken(), expected);
        for (const std::string& name : sink.On())
        {
            EXPECT_EQ(name, "K3 merger") << "stored on the caller's thread";
        }
        rings.Detach(0);
        rings.Stop();
    }
}

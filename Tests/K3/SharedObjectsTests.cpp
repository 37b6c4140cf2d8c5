// K3 objects shared by name within the process, the crash registry and the crash flush.
#include "ClNull.h"
#include "K3.h"
#include "FakeChannel.h"
#include "FakeSink.h"
#include "Shared/Proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Names in /dev/shm (semaphores and memory objects) that carry this process's ID.
std::vector<std::string> Names_Of_This_Pid()
{
    std::vector<std::string> names;
    const std::string        mark = "_PID" + std::to_string(getpid()) + "_Text";
    DIR*                     folder = opendir("/dev/shm");
    if (!folder)
    {
        return names;
    }
    while (dirent* entry = readdir(folder))
    {
        if (strstr(entry->d_name, "K3_Type") && strstr(entry->d_name, mark.c_str()))
        {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(folder);
    return names;
}

// Inode of a name in /dev/shm; 0 when it is gone.
ino_t Inode_Of(const std::string& name)
{
    struct stat info{};
    return stat(("/dev/shm/" + name).c_str(), &info) == 0 ? info.st_ino : 0;
}

// A process that died without closing its records leaves them behind, and a later process may get its ID: what
// carried our ID before any test ran, and is still that same object, is such a leftover, not ours.
const std::vector<std::pair<std::string, ino_t>> g_cLeftovers = [] {
    std::vector<std::pair<std::string, ino_t>> leftovers;
    for (const std::string& name : Names_Of_This_Pid())
    {
        leftovers.emplace_back(name, Inode_Of(name));
    }
    return leftovers;
}();

// Names in /dev/shm that belong to this process's K3 records.
std::vector<std::string> Own_Names()
{
    std::vector<std::string> names = Names_Of_This_Pid();
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) {
                                   return std::find(g_cLeftovers.begin(), g_cLeftovers.end(),
                                                    std::make_pair(name, Inode_Of(name))) != g_cLeftovers.end();
                               }),
                names.end());
    return names;
}

// Handles of records planted as if an earlier process had left them; kept reachable, never closed (closing would
// remove whatever record holds the name by then).
std::vector<CShared::sShared*>* g_pPlanted = new std::vector<CShared::sShared*>();

// Plants a record under a full name carrying another process start time.
void Plant_Stale(const char* full_name, const void* data, unsigned short size)
{
    CShared::sShared* handle = nullptr;
    // A real leftover under the same name (see g_cLeftovers) makes way for the one planted here.
    CShared::UnLink(full_name);
    ASSERT_TRUE(CShared::Create(&handle, full_name, static_cast<const unsigned char*>(data), size));
    g_pPlanted->push_back(handle);
}

uint64_t Start_Time()
{
    uint64_t time = 0;
    EXPECT_TRUE(K3_Get_Process_Time(time));
    return time;
}

IK3_Client* New_Null_Client()
{
    IK3_Client* client = K3_Create_Client("/K3.Sink=Null");
    EXPECT_NE(nullptr, client);
    return client;
}

} // namespace

TEST(K3Shared, ShareThenFetchGivesTheSameClientWithOneMoreReference)
{
    IK3_Client* client = New_Null_Client();
    ASSERT_TRUE(client->Share("A"));
    EXPECT_FALSE(client->Share("B")); // one name per client

    IK3_Client* fetched = K3_Get_Shared("A");
    EXPECT_EQ(client, fetched);
    EXPECT_EQ(3, client->Add_Ref());
    client->Release();
    EXPECT_EQ(nullptr, K3_Get_Shared("B"));

    IK3_Client* other = New_Null_Client();
    EXPECT_FALSE(other->Share("A")); // a live record of this process holds the name
    EXPECT_EQ(0, other->Release());

    fetched->Release();
    EXPECT_EQ(0, client->Release());
    EXPECT_EQ(nullptr, K3_Get_Shared("A"));
    EXPECT_EQ(0u, K3_Last_Error());
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3Shared, RecordHoldsTheObjectAndTheProcessStartTime)
{
    IK3_Client* client = New_Null_Client();
    ASSERT_TRUE(client->Share("Layout"));
    unsigned char bytes[16] = {};
    ASSERT_TRUE(CShared::Read("Cln_Layout", bytes, sizeof(bytes)));
    void* object = nullptr;
    memcpy(&object, bytes, sizeof(object));
    EXPECT_EQ(static_cast<void*>(client), object);
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
    uint32_t stored_high = 0;
    uint32_t stored_low = 0;
    memcpy(&stored_high, bytes + 8, 4);
    memcpy(&stored_low, bytes + 12, 4);
    EXPECT_EQ(high, stored_high);
    EXPECT_EQ(low, stored_low);
    // Exactly 16 bytes: a smaller buffer is refused.
    EXPECT_FALSE(CShared::Read("Cln_Layout", bytes, 15));
    client->Release();
}

TEST(K3Shared, UnshareReportsTheRecordGoneAndAllowsSharingAgain)
{
    IK3_Client* client = New_Null_Client();
    CClient*    core = static_cast<CClient*>(client);
    EXPECT_TRUE(core->Unshare()); // nothing published: nothing to remove
    ASSERT_TRUE(client->Share("U"));
    EXPECT_TRUE(core->Unshare());
    EXPECT_EQ(nullptr, K3_Get_Shared("U"));
    EXPECT_TRUE(client->Share("U2"));
    client->Release();
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3Shared, StaleRecordIsRemovedByFetchAndReplacedByShare)
{
    const uint64_t   other_start = Start_Time() + 1;
    sK3_Share_Record stale{};
    stale.pObject = reinterpret_cast<void*>(0x10); // never to be called through
    stale.uTime_High = static_cast<uint32_t>(other_start >> 32);
    stale.uTime_Low = static_cast<uint32_t>(other_start);

    Plant_Stale("Cln_Old", &stale, sizeof(stale));
    EXPECT_EQ(nullptr, K3_Get_Shared("Old"));
    EXPECT_EQ(K3_ERROR_STALE_SHARE, K3_Last_Error());
    EXPECT_EQ(0u, K3_Last_Error());
    sK3_Share_Record left{};
    EXPECT_FALSE(CShared::Read("Cln_Old", &left, sizeof(left)));

    Plant_Stale("Cln_Old2", &stale, sizeof(stale));
    IK3_Client* client = K3_Create_Client("/K3.Sink=Null /K3.Verb=0");
    ASSERT_NE(nullptr, client);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(client->Share("Old2"));
    const std::string journal = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              journal.find("Shared memory timestamp error, prev. session crashed or forget to release K3 objects?"))
        << journal;
    IK3_Client* fetched = K3_Get_Shared("Old2");
    EXPECT_EQ(client, fetched);
    fetched->Release();
    client->Release();
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3Shared, ChannelGettersRemoveAStaleRecordWithoutSettingTheLastError)
{
    const uint64_t   other_start = Start_Time() + 1;
    sK3_Share_Record stale{};
    stale.pObject = reinterpret_cast<void*>(0x10); // never to be called through
    stale.uTime_High = static_cast<uint32_t>(other_start >> 32);
    stale.uTime_Low = static_cast<uint32_t>(other_start);
    struct Case
    {
        const char* full_name;
        void* (*fetch)();
    };
    const Case cases[] = {
        {"Trc_OldTrace", [] { return static_cast<void*>(K3_Get_Shared_Trace("OldTrace")); }},
        {"Tel_OldTelemetry", [] { return static_cast<void*>(K3_Get_Shared_Telemetry("OldTelemetry")); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.full_name);
        Plant_Stale(c.full_name, &stale, sizeof(stale));
        K3_Last_Error();
        EXPECT_EQ(nullptr, c.fetch());
        EXPECT_EQ(0u, K3_Last_Error());
        sK3_Share_Record left{};
        EXPECT_FALSE(CShared::Read(c.full_name, &left, sizeof(left)));
    }
}

TEST(K3Shared, FetchRacingTheLastReleaseNeverGetsADeadClient)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int        rounds = 0;
    while (rounds < 40 && std::chrono::steady_clock::now() < deadline)
    {
        ++rounds;
        IK3_Client* client = New_Null_Client();
        ASSERT_TRUE(client->Share("Race"));
        std::atomic<bool> stop{false};
        std::atomic<int>  hits{0};
        std::thread       fetcher([&] {
            while (!stop.load())
            {
                if (IK3_Client* seen = K3_Get_Shared("Race"))
                {
                    // A revived client would already be freed here: the sanitizers catch the use.
                    EXPECT_EQ(IK3_Client::eNull, seen->Get_Type());
                    seen->Release();
                    hits.fetch_add(1);
                }
            }
        });
        while (hits.load() == 0)
        {
            std::this_thread::yield();
        }
        client->Release();
        stop.store(true);
        fetcher.join();
        EXPECT_EQ(nullptr, K3_Get_Shared("Race"));
    }
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3CrashRegistry, NinthClientIsLeftOutAndFlushReachesTheFirstEight)
{
    CEventLog               log;
    std::vector<CFakeSink*> sinks;
    for (int index = 0; index < 8; ++index)
    {
        sinks.push_back(new CFakeSink("s" + std::to_string(index), &log, "/K3.Verb=4"));
        EXPECT_TRUE(sinks.back()->Is_Crash_Registered());
    }
    testing::internal::CaptureStdout();
    sinks.push_back(new CFakeSink("s8", &log, "/K3.Verb=4"));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, output.find("There is no free space for client")) << output;
    EXPECT_FALSE(sinks.back()->Is_Crash_Registered());

    K3_Flush();
    EXPECT_EQ((std::vector<std::string>{"s0:flush", "s1:flush", "s2:flush", "s3:flush", "s4:flush", "s5:flush",
                                        "s6:flush", "s7:flush"}),
              log.Events());

    // A freed slot takes the next client.
    sinks[3]->Release();
    sinks[3] = new CFakeSink("s9", &log);
    EXPECT_TRUE(sinks[3]->Is_Crash_Registered());

    for (CFakeSink* sink : sinks)
    {
        sink->Release();
    }
    log.Clear();
    K3_Flush(); // no registry left: returns at once
    EXPECT_TRUE(log.Events().empty());
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3CrashRegistry, RecordListsTheClientsInTheLowestFreeSlots)
{
    CEventLog  log;
    CFakeSink* a = new CFakeSink("a", &log);
    CFakeSink* b = new CFakeSink("b", &log);
    CFakeSink* c = new CFakeSink("c", &log);
    b->Release();
    CFakeSink* d = new CFakeSink("d", &log);

    unsigned char bytes[88] = {};
    ASSERT_TRUE(CShared::Read("Crash", bytes, sizeof(bytes)));
    uint32_t count = 0;
    uint32_t zero = 1;
    void*    handle = nullptr;
    uint64_t time = 0;
    void*    slots[8] = {};
    memcpy(&count, bytes, 4);
    memcpy(&zero, bytes + 4, 4);
    memcpy(&handle, bytes + 8, 8);
    memcpy(&time, bytes + 16, 8);
    memcpy(slots, bytes + 24, sizeof(slots));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(0u, zero);
    EXPECT_NE(nullptr, handle);
    EXPECT_EQ(Start_Time(), time);
    EXPECT_EQ(static_cast<void*>(static_cast<CClient*>(a)), slots[0]);
    EXPECT_EQ(static_cast<void*>(static_cast<CClient*>(d)), slots[1]);
    EXPECT_EQ(static_cast<void*>(static_cast<CClient*>(c)), slots[2]);
    for (int index = 3; index < 8; ++index)
    {
        EXPECT_EQ(nullptr, slots[index]);
    }
    a->Release();
    c->Release();
    d->Release();
    EXPECT_FALSE(CShared::Read("Crash", bytes, sizeof(bytes)));
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3CrashRegistry, ExceptionalFlushUnsharesAndClosesEveryClientOnce)
{
    CEventLog     log;
    CFakeSink*    a = new CFakeSink("a", &log);
    CFakeSink*    b = new CFakeSink("b", &log);
    CFakeChannel* channel = new CFakeChannel(b, "ch", &log);
    ASSERT_TRUE(a->Share("Flushed"));
    log.Clear();

    K3_Exceptional_Flush();
    EXPECT_EQ((std::vector<std::string>{"a:close", "b:sent 0 4", "ch:flush 0 1", "ch:status 0 0 0", "b:close"}),
              log.Events());
    EXPECT_EQ(nullptr, K3_Get_Shared("Flushed"));

    log.Clear();
    K3_Exceptional_Flush();
    EXPECT_TRUE(log.Events().empty());

    channel->Release();
    // The closed clients still believe they are registered and find no registry when they leave it.
    CFakeSink* verbose = new CFakeSink("v", &log, "/K3.Verb=4");
    K3_Exceptional_Flush();
    testing::internal::CaptureStdout();
    verbose->Release();
    const std::string journal = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, journal.find("Can't get lock for crash handler")) << journal;
    a->Release();
    b->Release();
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3CrashRegistry, RegistryOfAnEarlierProcessIsReplaced)
{
    unsigned char stale[88] = {};
    stale[0] = 1;
    const uint64_t other_start = Start_Time() + 1;
    memcpy(stale + 16, &other_start, sizeof(other_start));
    memset(stale + 24, 0x11, 8); // a client address of the dead process: never to be called
    Plant_Stale("Crash", stale, sizeof(stale));

    CEventLog  log;
    CFakeSink* sink = new CFakeSink("fresh", &log);
    EXPECT_TRUE(sink->Is_Crash_Registered());
    K3_Flush();
    EXPECT_EQ((std::vector<std::string>{"fresh:flush"}), log.Events());
    sink->Release();
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3CrashRegistry, ClientsComingAndGoingWhileFlushingAreAllRegisteredAndNoneIsFlushedAfterItsEnd)
{
    // The last client leaving removes the registry while others wait for its lock to join or to flush: they must
    // end up in the registry that carries the name, and a flush must never reach a client that has gone.
    CEventLog                log;
    std::atomic<bool>        stop{false};
    std::atomic<int>         made{0};
    std::atomic<int>         left_out{0};
    const auto               deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::thread              flusher([&] {
        while (!stop.load())
        {
            K3_Flush();
        }
    });
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker)
    {
        workers.emplace_back([&, worker] {
            const std::string name = "Churn" + std::to_string(worker);
            for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round)
            {
                CFakeSink* sink = new CFakeSink("s", &log);
                made.fetch_add(1);
                if (!sink->Is_Crash_Registered())
                {
                    left_out.fetch_add(1);
                }
                sink->Share(name.c_str());
                if (IK3_Client* fetched = K3_Get_Shared(name.c_str()))
                {
                    fetched->Release();
                }
                sink->Release();
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    stop.store(true);
    flusher.join();
    EXPECT_EQ(0, left_out.load()) << "of " << made.load();
    EXPECT_TRUE(Own_Names().empty());
}

TEST(K3CrashRegistry, NullSinkNeverJoins)
{
    CEventLog   log;
    IK3_Client* client = New_Null_Client();
    K3_Flush();
    EXPECT_TRUE(Own_Names().empty());
    client->Release();
}

namespace
{

__attribute__((no_sanitize("undefined", "address"))) void Null_Write()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((no_sanitize("undefined"))) void Divide_By_Zero()
{
    volatile int zero = 0;
    volatile int value = 1;
    volatile int result = value / zero;
    static_cast<void>(result);
}

std::string Read_All(int descriptor)
{
    std::string text;
    char        buffer[512];
    ssize_t     size = 0;
    while ((size = read(descriptor, buffer, sizeof(buffer))) > 0)
    {
        text.append(buffer, static_cast<size_t>(size));
    }
    return text;
}

} // namespace

TEST(K3CrashRegistry, CrashSignalClosesEveryRegisteredClientBeforeTheProcessDies)
{
    struct Case
    {
        const char* name;
        void (*crash)();
        int         signal;
        const char* text;
    };
    const Case cases[] = {
        {"segv", Null_Write, SIGSEGV, "SIGSEGV::SEGV_MAPERR"},
        {"fpe", Divide_By_Zero, SIGFPE, "SIGFPE::FPE_INTDIV"},
        {"abort", [] { abort(); }, SIGABRT, "<unknown>::<unknown>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int events[2];
        int output[2];
        ASSERT_EQ(0, pipe(events));
        ASSERT_EQ(0, pipe(output));
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0)
        {
            close(events[0]);
            close(output[0]);
            dup2(output[1], STDOUT_FILENO);
            CEventLog* log = new CEventLog(events[1]);
            CFakeSink* sink = new CFakeSink("sink", log);
            new CFakeChannel(sink, "ch", log);
            K3_Set_Crash_Handler();
            K3_Set_Crash_Handler(); // a second call only sets the callback again
            c.crash();
            _exit(4);
        }
        close(events[1]);
        close(output[1]);
        const std::string reported = Read_All(events[0]);
        const std::string printed = Read_All(output[0]);
        close(events[0]);
        close(output[0]);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(c.signal, WTERMSIG(status));
        EXPECT_EQ("ch:init 0\nch:status 0 1 0\nsink:sent 0 4\nch:flush 0 1\nch:status 0 0 0\nsink:close\n", reported);
        EXPECT_EQ(std::string("Process has been terminated by signal {") + c.text + "}\n", printed);
    }
}

namespace
{

// A sink whose Flush faults, as a broken sink would while K3_Flush holds the registry lock.
class CFaultingSink final : public CClient
{
public:
    CFaultingSink()
        : CClient(eFile, nullptr, 0)
    {
        Init_Crash_Handler();
    }
    ~CFaultingSink() override
    {
        Uninit_Crash_Handler();
        Unshare();
    }
    int      Get_Info(sK3C_Info* info) override { return info ? 1 : 0; }
    uint32_t Sent(uint32_t, sK3C_Data_Chunk*, uint32_t, uint32_t) override { return K3_RESULT_OK; }
    int      Flush() override
    {
        Null_Write();
        return 1;
    }
    int Close() override { return 1; }
};

} // namespace

TEST(K3CrashRegistry, FaultInsideFlushEndsTheProcessWithoutWaitingForTheRegistryLock)
{
    int output[2];
    ASSERT_EQ(0, pipe(output));
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
    {
        close(output[0]);
        dup2(output[1], STDOUT_FILENO);
        new CFaultingSink();
        K3_Set_Crash_Handler();
        K3_Flush();
        _exit(4);
    }
    close(output[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int        status = 0;
    pid_t      ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    const std::string printed = Read_All(output[0]);
    close(output[0]);
    // The dead child's registry stays behind, as after any crash that could not close it.
    const std::string name = "K3_Type%d_PID" + std::to_string(child) + "_TextCrash";
    unlink(("/dev/shm/sem." + std::string(name).replace(name.find("%d"), 2, "0")).c_str());
    unlink(("/dev/shm/" + std::string(name).replace(name.find("%d"), 2, "1")).c_str());

    ASSERT_EQ(child, ended) << "the crash handler waited for the lock its own thread holds";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    EXPECT_EQ("Process has been terminated by signal {SIGSEGV::SEGV_MAPERR}\n", printed);
}

// A program whose sink's thread can never go on (held for ever where a crash can leave it, on a lock the crashed
// thread holds, or in a write to a disk that stalled for good) still ends within its exit time-out and a margin (a
// second in a crash flush, another exit time-out otherwise): the crash flush and the last Release leave that thread
// running, tell so, and return. Each program runs in a child process, which the thread left running could not
// otherwise leave.
#include "ClFile.h"
#include "K3.h"
#include "SinkClock.h"
#include "ThreadRings.h"

#include <gtest/gtest.h>

#include "Support/TempFolder.h"
#include "Support/WaitFor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

uint64_t Now_Ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::atomic<bool> g_bHeld{false};

// Where the sink's thread stops for good.
void Hold_For_Ever()
{
    g_bHeld = true;
    for (;;)
    {
        pause();
    }
}

enum class eHold
{
    Owner,  // the thread that drains the rings and decides (network: its communication thread; file: its merger)
    Writer  // the file sink's writer, inside a write
};

enum class eEnd
{
    Crash,  // a fatal signal: the crash handler closes every client
    Release // the program's last Release
};

struct sCase
{
    const char* name;
    bool network;
    eHold hold;
    eEnd end;
    uint32_t exit_timeout_ms;
};

void Write_Time(int fd, uint64_t ms)
{
    const ssize_t done = write(fd, &ms, sizeof(ms));
    static_cast<void>(done);
}

// The child: logs, stops the sink's thread for good, notes the time into `times` and ends as the case says.
[[noreturn]] void Run_Program(const sCase& c, const std::string& options, int times)
{
    IK3_Client* client = K3_Create_Client(options.c_str());
    IK3_Trace* trace = client ? K3_Create_Trace(client, "Stuck", nullptr) : nullptr;
    if (!trace)
    {
        _exit(10);
    }
    for (uint32_t i = 0; i < 2000; ++i)
    {
        K3_TRACE_INFO(trace, nullptr, "record %u", i);
    }
    if (c.hold == eHold::Owner)
    {
        CThread_Rings::s_pOwner_Round = &Hold_For_Ever;
    }
    else
    {
        CClFile::s_pBefore_Write = &Hold_For_Ever;
    }
    // The writer writes what the merger handed it once asked to.
    if (!Wait_For(
            [&] {
                client->Flush();
                return g_bHeld.load();
            },
            30000))
    {
        _exit(11);
    }
    trace->Release();
    Write_Time(times, Now_Ms());
    if (c.end == eEnd::Crash)
    {
        K3_Set_Crash_Handler();
        // The handler runs once and gives the signal back to its default action: the second one ends the child.
        raise(SIGSEGV);
        raise(SIGSEGV);
        _exit(12);
    }
    client->Release();
    Write_Time(times, Now_Ms());
    _exit(0);
}

std::string Read_Text(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

TEST(K3Exit, AProgramEndsWithinItsExitTimeOutThoughASinkThreadCanNeverGoOn)
{
    const sCase cases[] = {
        {"network, owner held, crash", true, eHold::Owner, eEnd::Crash, 2000},
        {"network, owner held, release", true, eHold::Owner, eEnd::Release, 2000},
        {"file, merger held, crash", false, eHold::Owner, eEnd::Crash, CSink_Clock::DEFAULT_EXIT_TIMEOUT_MS},
        {"file, merger held, release", false, eHold::Owner, eEnd::Release, CSink_Clock::DEFAULT_EXIT_TIMEOUT_MS},
        {"file, writer stalled, crash", false, eHold::Writer, eEnd::Crash, CSink_Clock::DEFAULT_EXIT_TIMEOUT_MS},
        {"file, writer stalled, release", false, eHold::Writer, eEnd::Release, CSink_Clock::DEFAULT_EXIT_TIMEOUT_MS},
    };
    // A server that never answers: the network sink's exit has its whole exit time-out to wait.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTempFolder folder;
        const std::string err = folder / "err";
        const std::string options =
            c.network ? "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(ntohs(address.sin_port)) +
                            " /K3.Eto=" + std::to_string(c.exit_timeout_ms / 1000)
                      : "/K3.Sink=FileBin /K3.Pool=256 \"/K3.Dir=" + (folder / "logs") + "\"";
        int times[2];
        ASSERT_EQ(pipe(times), 0);
        fflush(stdout);
        fflush(stderr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(times[0]);
            // The crash ends it, and no core dump is to lengthen that.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int out_fd = open((folder / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err_fd, STDERR_FILENO);
            dup2(out_fd, STDOUT_FILENO);
            Run_Program(c, options, times[1]);
        }
        close(times[1]);
        uint64_t start = 0;
        ASSERT_EQ(read(times[0], &start, sizeof(start)), static_cast<ssize_t>(sizeof(start))) << "no exit began";
        int status = 0;
        uint64_t ended = 0;
        if (Wait_For([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000))
        {
            ended = Now_Ms();
        }
        else
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        uint64_t released = 0;
        const bool told_release = read(times[0], &released, sizeof(released)) == static_cast<ssize_t>(sizeof(released));
        close(times[0]);
        if (!ended)
        {
            ADD_FAILURE() << "the program never ended";
            continue;
        }
        if (c.end == eEnd::Crash)
        {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        }
        else
        {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_TRUE(told_release);
            ended = released;
        }
        std::printf("%s: ended %llu ms after its exit began\n", c.name, static_cast<unsigned long long>(ended - start));
        // The exit's bound, the exit time-out and a margin after its start (nothing was confirmed since): a second in
        // a crash flush, another exit time-out otherwise, with what a loaded two-core sanitizer build adds.
        const uint32_t margin = c.end == eEnd::Crash ? CSink_Clock::CRASH_EXIT_MARGIN_MS : c.exit_timeout_ms;
        EXPECT_LE(ended - start, c.exit_timeout_ms + margin + 5000u);
        // Not sooner: a thread that is only late (starved of the processor) is waited for that long.
        EXPECT_GE(ended - start + 50u, c.exit_timeout_ms + margin);
        const std::string told = Read_Text(err);
        EXPECT_NE(told.find("did not end within the exit time-out"), std::string::npos) << told;
    }
    close(silent);
}

// A forked child installs the crash handler and dies of a real fault: the callback must see the right code and
// text once, the last line must reach redirected output, and the parent must still see the original signal.
#include "Shared/CrashHandler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct sChildReport
{
    int         signal = 0;     // signal that ended the child, 0 when it exited
    std::string callbacks;      // what the callback wrote, one line per call
    std::string output;         // the child's standard output
};

// Holds the write end of the report pipe, set only in the forked child, because cbRecord is
// reached through the handler with no descriptor of its own; it stays -1 in the parent.
int g_nReportFd = -1;

// Loops because write may take fewer bytes than asked; on an error or a zero write it stops and
// leaves the rest unwritten. It goes straight to the descriptor with no stdio buffer, so what it
// wrote is in the pipe even if the process dies right after.
void Write_All(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
        {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Writes one line per call, such as "15 SIGSEGV::SEGV_MAPERR ctx\n": the code, the text and the
// context passed to ChInstall.
void cbRecord(uint32_t code, const char* text, void* context)
{
    Write_All(g_nReportFd, std::to_string(code) + " " + text + " " + static_cast<const char*>(context) + "\n");
}

// The sanitizers are kept off so that they do not catch the null store before the real fault
// reaches the handler. The volatile pointer stops the compiler from folding or dropping the store.
__attribute__((no_sanitize("undefined", "address"))) void Crash_Null_Write()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

// The volatile operands keep the division at run time, so the processor itself raises the divide
// fault.
__attribute__((no_sanitize("undefined"))) int Crash_Int_Divide()
{
    volatile int zero = 0;
    volatile int value = 7;
    volatile int result = value / zero;
    return result;
}

void Crash_Abort()
{
    abort();
}

// The second fault arrives while the first one's callback runs: the callback must not run again.
void cbRecordThenFault(uint32_t code, const char* text, void* context)
{
    cbRecord(code, text, context);
    Crash_Null_Write();
}

// Reads until end of file, which comes once every write end is closed, or until an error, and
// returns whatever arrived.
std::string Read_All(int fd)
{
    std::string text;
    char buffer[512];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
        {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

sChildReport Run_Child(void (*crash)(), tCrashCallback callback)
{
    int report[2];
    int output[2];
    EXPECT_EQ(0, pipe(report));
    EXPECT_EQ(0, pipe(output));
    // Flushing first keeps text buffered in the parent from being copied into the child and
    // printed twice.
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
    {
        close(report[0]);
        close(output[0]);
        // The handler's last line goes to standard output, so it lands in the output pipe.
        dup2(output[1], STDOUT_FILENO);
        g_nReportFd = report[1];
        static char context[] = "ctx";
        // Exit codes 3 and 4 leave the report's signal at 0, so a child that could not install the
        // handler, or did not crash, fails the signal check.
        if (!ChInstall(callback, context))
        {
            _exit(3);
        }
        crash();
        _exit(4);
    }
    // Closing the parent's write ends is what lets Read_All see end of file once the child is
    // gone.
    close(report[1]);
    close(output[1]);
    sChildReport result;
    result.callbacks = Read_All(report[0]);
    result.output = Read_All(output[0]);
    close(report[0]);
    close(output[0]);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    // A child that ended normally reports 0; only a kill by a signal gives its number.
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

} // namespace

TEST(CrashHandler, FatalSignalsReportCodeAndTextOnceAndKeepTheOriginalSignal)
{
    struct Case
    {
        const char* name;
        void (*crash)();
        int         signal;
        const char* callback;
        const char* text;
    };
    const Case cases[] = {
        {"null write", Crash_Null_Write, SIGSEGV, "15 SIGSEGV::SEGV_MAPERR ctx\n", "SIGSEGV::SEGV_MAPERR"},
        {"divide", [] { Crash_Int_Divide(); }, SIGFPE, "12 SIGFPE::FPE_INTDIV ctx\n", "SIGFPE::FPE_INTDIV"},
        {"abort", Crash_Abort, SIGABRT, "10 <unknown>::<unknown> ctx\n", "<unknown>::<unknown>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const sChildReport report = Run_Child(c.crash, cbRecord);
        EXPECT_EQ(c.signal, report.signal);
        EXPECT_EQ(c.callback, report.callbacks);
        EXPECT_EQ(std::string("Process has been terminated by signal {") + c.text + "}\n", report.output);
    }
}

TEST(CrashHandler, FaultInsideTheCallbackDoesNotCallItAgain)
{
    const sChildReport report = Run_Child(Crash_Abort, cbRecordThenFault);
    EXPECT_EQ("10 <unknown>::<unknown> ctx\n", report.callbacks);
    // The nested fault finds the handler already used and takes its default action.
    EXPECT_EQ(SIGSEGV, report.signal);
}

// The child first installs no callback. The second ChInstall swaps in cbRecord with its own
// context, so only "second" may appear.
TEST(CrashHandler, SecondInstallReplacesOnlyTheCallback)
{
    const sChildReport report = Run_Child(
        [] {
            static char other[] = "second";
            ChInstall(cbRecord, other);
            Crash_Abort();
        },
        nullptr);
    EXPECT_EQ("10 <unknown>::<unknown> second\n", report.callbacks);
    EXPECT_EQ(SIGABRT, report.signal);
}

TEST(CrashHandler, SignalTextsFollowTheKernelReason)
{
    struct Case
    {
        int         signal;
        int         code;
        const char* text;
    };
    const Case cases[] = {
        {SIGBUS, 1, "SIGBUS::BUS_ADRALN"},  {SIGBUS, 3, "SIGBUS::BUS_OBJERR"},  {SIGBUS, 9, "SIGBUS::<unknown>"},
        {SIGFPE, 8, "SIGFPE::FPE_FLTSUB"},  {SIGFPE, 0, "SIGFPE::<unknown>"},   {SIGILL, 1, "SIGILL::<unknown>"},
        {SIGILL, 2, "SIGILL::ILL_ILLOPN"},  {SIGILL, 8, "SIGILL::ILL_BADSTK"},  {SIGSEGV, 2, "SIGSEGV::SEGV_ACCERR"},
        {SIGSEGV, 3, "SIGSEGV::<unknown>"}, {SIGABRT, 1, "<unknown>::<unknown>"},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(c.text, ChSignalText(c.signal, c.code)) << c.signal << "/" << c.code;
    }
}

// This runs in the test process itself. Writing to a pipe with no reader raises SIGPIPE, and the
// test expects -1 with EPIPE: with the handler installed, that signal must not end the process.
TEST(CrashHandler, WriteToClosedPipeReturnsAnError)
{
    static char context[] = "ctx";
    ASSERT_TRUE(ChInstall(cbRecord, context));
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    close(ends[0]);
    EXPECT_EQ(-1, write(ends[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(ends[1]);
    // Leave the test runner with its usual dispositions.
    signal(SIGILL, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
    signal(SIGFPE, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
}

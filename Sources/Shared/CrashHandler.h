// Turns a fatal signal into one call of a crash callback, so a program can flush its logs before it dies.
// Every unit that includes this header gets its own context and its own copy of the handler; the signal
// dispositions are process-wide, so the copy installed last is the one that runs.
#pragma once

#include <cstdint>
#include <cstring>

#include <signal.h>
#include <unistd.h>

// Crash code handed to the callback: the signal number plus 4.
enum eCrashCode : uint32_t
{
    ECRASH_SIGILL  = SIGILL + 4,
    ECRASH_SIGABRT = SIGABRT + 4,
    ECRASH_SIGBUS  = SIGBUS + 4,
    ECRASH_SIGFPE  = SIGFPE + 4,
    ECRASH_SIGSEGV = SIGSEGV + 4
};

typedef void (*tCrashCallback)(uint32_t code, const char* text, void* context);

struct sCrashContext
{
    uint32_t       installed; // 1 once the handlers are in place
    uint32_t       handled;   // 1 once the handler has run
    void*          context;   // handed back to the callback
    tCrashCallback callback;
};

// One context per including unit, on purpose: each copy of a library keeps its own callback.
[[maybe_unused]] static sCrashContext g_stContext = {0, 0, nullptr, nullptr};

// The text that names a signal and the reason the kernel gave for it.
static inline const char* ChSignalText(int signal, int code)
{
    switch (signal)
    {
    case SIGBUS:
        switch (code)
        {
        case 1: return "SIGBUS::BUS_ADRALN";
        case 2: return "SIGBUS::BUS_ADRERR";
        case 3: return "SIGBUS::BUS_OBJERR";
        default: return "SIGBUS::<unknown>";
        }
    case SIGFPE:
        switch (code)
        {
        case 1: return "SIGFPE::FPE_INTDIV";
        case 2: return "SIGFPE::FPE_INTOVF";
        case 3: return "SIGFPE::FPE_FLTDIV";
        case 4: return "SIGFPE::FPE_FLTOVF";
        case 5: return "SIGFPE::FPE_FLTUND";
        case 6: return "SIGFPE::FPE_FLTRES";
        case 7: return "SIGFPE::FPE_FLTINV";
        case 8: return "SIGFPE::FPE_FLTSUB";
        default: return "SIGFPE::<unknown>";
        }
    case SIGILL:
        switch (code)
        {
        case 2: return "SIGILL::ILL_ILLOPN";
        case 3: return "SIGILL::ILL_ILLADR";
        case 4: return "SIGILL::ILL_ILLTRP";
        case 5: return "SIGILL::ILL_PRVOPC";
        case 6: return "SIGILL::ILL_PRVREG";
        case 7: return "SIGILL::ILL_COPROC";
        case 8: return "SIGILL::ILL_BADSTK";
        default: return "SIGILL::<unknown>";
        }
    case SIGSEGV:
        switch (code)
        {
        case 1: return "SIGSEGV::SEGV_MAPERR";
        case 2: return "SIGSEGV::SEGV_ACCERR";
        default: return "SIGSEGV::<unknown>";
        }
    default:
        return "<unknown>::<unknown>";
    }
}

// Writes straight to the descriptor: stdio may hold buffered data (or its lock) when the signal hits, and output
// redirected to a file would lose a buffered line when the process dies.
static inline void ChWrite(const char* text)
{
    size_t left = strlen(text);
    while (left > 0)
    {
        const ssize_t done = write(STDOUT_FILENO, text, left);
        if (done <= 0)
        {
            return;
        }
        text += done;
        left -= static_cast<size_t>(done);
    }
}

static inline void ChHandler(int signal, siginfo_t* info, void* /*context*/)
{
    // The first signal wins; a second one (for instance raised inside the callback) must not re-enter it.
    if (__atomic_exchange_n(&g_stContext.handled, 1u, __ATOMIC_SEQ_CST) != 0)
    {
        return;
    }

    const char* text = ChSignalText(signal, info ? info->si_code : 0);
    if (g_stContext.callback)
    {
        g_stContext.callback(static_cast<uint32_t>(signal) + 4u, text, g_stContext.context);
    }

    ChWrite("Process has been terminated by signal {");
    ChWrite(text);
    ChWrite("}\n");
    // The disposition was reset on delivery: the fault recurs (or the abort goes on) and the default action ends
    // the process with the original signal.
}

// Installs the handlers; TRUE (1) when all six installations succeeded. Whether they are already in place is the
// including unit's check (its context's installed flag).
static inline int ChInstallPrivate()
{
    bool failed = false;

    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A write to a closed socket or pipe must return an error, not end the process.
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0)
    {
        failed = true;
    }

    struct sigaction fatal;
    memset(&fatal, 0, sizeof(fatal));
    fatal.sa_sigaction = ChHandler;
    fatal.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&fatal.sa_mask);
    const int fatalSignals[] = {SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSEGV};
    for (const int signal : fatalSignals)
    {
        if (sigaction(signal, &fatal, nullptr) != 0)
        {
            failed = true;
        }
    }

    if (failed)
    {
        ChWrite("ERROR: can't initialize signal handler");
        return 0;
    }
    return 1;
}

// Installs the handlers once for this unit and (re)sets the callback; TRUE when the handlers are in place.
// A later call only replaces the callback and its context.
static inline int ChInstall(tCrashCallback callback, void* context)
{
    if (g_stContext.installed == 0)
    {
        memset(&g_stContext, 0, sizeof(g_stContext));
        if (ChInstallPrivate())
        {
            g_stContext.installed = 1;
        }
    }
    if (g_stContext.installed == 1)
    {
        g_stContext.context = context;
        g_stContext.callback = callback;
        return 1;
    }
    return 0;
}

// The Lua script engine: script texts to reports and error texts, the sandbox, the time and memory limits, the time
// formatter's context, and the worker that feeds a counter's samples of a window to a script.
#include "ITimeFormatter.h"
#include "Script.h"
#include "ScriptReaper.h"

#include "Support/WaitFor.h"
#include "TelemetryReader.h"
#include "TextTrace.h"

#include <lua.hpp>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string ERROR_PREFIX = "<font color=\"red\"><b>ERROR</b>:</font> ";
const std::string TIME_LIMIT = ERROR_PREFIX + "script interrupted: time limit exceeded";

// Times as "T<ticks>", so a test sees exactly which time the engine passed on.
class CTicksFormatter : public ITimeFormatter
{
public:
    bool Format_Time(uint64_t time, char* buffer, size_t size) override
    {
        snprintf(buffer, size, "T%llu", static_cast<unsigned long long>(time));
        return true;
    }
};

CTicksFormatter g_cFormatter;

const char* const NOOP_PUSH = "function K3_Telemetry_Push_Sample(t, v) end\n";

// One library call that backtracks for about 3 s (40 letters take about 21 s, 60 about 10 minutes); no hook runs
// while it works.
const std::string BACKTRACKING = "string.rep('a', 32):find('.-.-.-.-.-.-.-.-b')";
// How long to wait for such a call to end: the sanitizers and a loaded machine stretch its seconds many times.
constexpr int64_t CALL_END_MS = 120000;

enum eStep
{
    eLoad,          // the constructor
    eInit,          // Init("Counter", -1, 1)
    ePush,          // one sample, time 5, value 2.5
    eReport,        // GetReport
};

struct sCase
{
    std::string script;
    eStep       failsAt;        // the step that fails; eReport with fails false: nothing fails
    bool        fails;
    std::string report;         // the report after the last step
    bool        exact;          // else: the report contains the text
};

// Runs the steps in order until one fails, as the worker and the report timer would; the report at the end.
void Check(const sCase& c)
{
    SCOPED_TRACE(c.script);
    CScript script(QString::fromStdString(c.script), &g_cFormatter);
    bool failed = script.Get_Failed() != 0;
    eStep step = eLoad;
    if (!failed) {
        step = eInit;
        failed = !script.Init(QStringLiteral("Counter"), -1, 1);
    }
    if (!failed) {
        step = ePush;
        failed = !script.Push_Sample(5, 2.5);
    }
    if (!failed) {
        step = eReport;
        script.GetReport();
        failed = script.Get_Failed() != 0;
    }
    EXPECT_EQ(c.fails, failed);
    if (c.fails) {
        EXPECT_EQ(c.failsAt, step);
    }
    const std::string report = script.GetReport().toStdString();
    if (c.exact) {
        EXPECT_EQ(c.report, report);
    } else {
        EXPECT_NE(std::string::npos, report.find(c.report)) << report;
    }
    // Failure is final: nothing is called any more, and the text stays.
    if (failed) {
        EXPECT_FALSE(script.Init(QStringLiteral("Counter"), 0, 0));
        EXPECT_FALSE(script.Push_Sample(1, 1));
        EXPECT_EQ(report, script.GetReport().toStdString());
    }
}

std::string Push_And_Report(const std::string& report)
{
    return std::string(NOOP_PUSH) + "function K3_Telemetry_Get_Report() " + report + " end\n";
}

// The processor time the calling thread has used so far.
std::chrono::nanoseconds Thread_Time()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Every case in a thread of its own at once (each script has a state of its own and the budget is time, not work),
// each done within the given processor time. A long library call's work is fixed while a loaded machine stretches
// its wall time without bound; the budget is wall time, so a loop it cuts costs at most that, and one it fails to
// cut runs past any bound.
template <size_t N>
void Check_Side_By_Side(const sCase (&cases)[N], std::chrono::seconds most)
{
    std::vector<std::thread> runs;
    for (const sCase& c : cases) {
        runs.emplace_back([&c, most] {
            const auto start = Thread_Time();
            Check(c);
            EXPECT_LT(Thread_Time() - start, most) << c.script;
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
}

} // namespace

TEST(Script, TextsGiveReportsOrErrorTexts)
{
    const std::string p = NOOP_PUSH;
    const sCase cases[] = {
        // Loading.
        {"", eLoad, true, ERROR_PREFIX + "Function \"K3_Telemetry_Push_Sample()\" doesn't exists!", true},
        {p + "x = = 1", eLoad, true, ERROR_PREFIX + "Can't load script", true},
        {"\x1bLuaS binary", eLoad, true, ERROR_PREFIX + "Can't load script", true},
        {p + "error('boom')", eLoad, true, "Script:2: boom", true},
        {p + "error(42)", eLoad, true, "42", true},
        {p + "error(2.5)", eLoad, true, "2.5", true},
        {p + "error({})", eLoad, true, ERROR_PREFIX + "Lua script has wrong syntax", true},
        {p + "K3_Telemetry_Fotmat_Time(0, 0)", eLoad, true, "global 'K3_Telemetry_Fotmat_Time'", false},
        // The sandbox: no files, processes or modules.
        {p + "os.execute('touch /tmp/zelmar-script-test')", eLoad, true, "global 'os'", false},
        {p + "io.open('/etc/passwd')", eLoad, true, "global 'io'", false},
        {p + "require('os')", eLoad, true, "global 'require'", false},
        {p + "dofile('/etc/passwd')", eLoad, true, "global 'dofile'", false},
        {p + "loadfile('/etc/passwd')", eLoad, true, "global 'loadfile'", false},
        {p + "package.loadlib('libc.so.6', 'system')", eLoad, true, "global 'package'", false},
        {p + "debug.sethook()", eLoad, true, "global 'debug'", false},
        // Finalizers run where no time limit reaches them: tables cannot have them.
        {p + "setmetatable({}, {__gc = function() while true do end end})", eLoad, true,
         "Script:2: __gc metamethods are not allowed", true},
        {Push_And_Report("local t = setmetatable({}, {__index = {a = 3}}) "
                         "return tostring(getmetatable(t) ~= nil) .. t.a .. tostring(setmetatable(t, nil) == t)"),
         eReport, false, "true3true", true},
        // load takes text only, whatever mode the script asks for.
        {Push_And_Report("local f = load(string.dump(function() return 1 end), 'x', 'b') "
                         "return tostring(f) .. ' ' .. load('return 7', 'y', 'b')()"),
         eReport, false, "nil 7", true},
        // Init.
        {p + "function K3_Telemetry_Init(c, n, lo, hi) error('bad ' .. n .. lo .. hi, 0) end", eInit, true,
         "bad Counter-1.01.0", true},
        {p + "K3_Telemetry_Init = 3", eInit, true, "attempt to call a number value", false},
        {p + "function K3_Telemetry_Init() error({}) end", eInit, true,
         ERROR_PREFIX + "can't call K3_Telemetry_Init() function", true},
        // The push function: only it is required, and it is the one the chunk defined.
        {"K3_Telemetry_Push_Sample = 5", ePush, true, "attempt to call a number value", false},
        {"function K3_Telemetry_Push_Sample(t, v) error({}) end", ePush, true,
         ERROR_PREFIX + "while calling K3_Telemetry_Push_Sample() function", true},
        {"function K3_Telemetry_Push_Sample(t, v) error('at ' .. t .. ' ' .. v, 0) end", ePush, true,
         "at 5.0 2.5", true},
        // An error text that shows as nothing gives the call's own text.
        {"function K3_Telemetry_Push_Sample(t, v) error('', 0) end", ePush, true,
         ERROR_PREFIX + "while calling K3_Telemetry_Push_Sample() function", true},
        {"function K3_Telemetry_Push_Sample(t, v) error('\\0at ' .. t, 0) end", ePush, true,
         ERROR_PREFIX + "while calling K3_Telemetry_Push_Sample() function", true},
        {"local n = 0 function K3_Telemetry_Push_Sample(t, v) n = n + 1 end "
         "function K3_Telemetry_Init() function K3_Telemetry_Push_Sample() n = n + 100 end end "
         "function K3_Telemetry_Get_Report() return n end",
         eReport, false, "1", true},
        // Reports.
        {p, eReport, false, "", true},
        {Push_And_Report("return nil"), eReport, false, "", true},
        {Push_And_Report("return {}"), eReport, false, "", true},
        {Push_And_Report("return 42"), eReport, false, "42", true},
        {Push_And_Report("return 1.5"), eReport, false, "1.5", true},
        {Push_And_Report("return 'a\\0b'"), eReport, false, "a", true},
        {Push_And_Report("return '<b>\xC3\xA9</b>'"), eReport, false, "<b>\xC3\xA9</b>", true},
        {Push_And_Report("error('no report')"), eReport, true, "Script:2: no report", true},
        {Push_And_Report("error(true)"), eReport, true,
         ERROR_PREFIX + "can't call K3_Telemetry_Get_Report() function", true},
        {p + "K3_Telemetry_Get_Report = 1", eReport, true, "attempt to call a number value", false},
        // Memory beyond the script's limit is Lua's memory error.
        {p + "local s = string.rep('x', 300 * 1024 * 1024)", eLoad, true, "not enough memory", false},
        // Growth in large steps reaches the memory limit long before the time budget, even on a loaded machine.
        {p + "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 32 * 1024 * 1024) .. i end", eLoad, true,
         "not enough memory", false},
    };
    for (const sCase& c : cases) {
        Check(c);
    }
}

TEST(Script, FormatterContextAndDescription)
{
    const char* const text =
        "-- <INFO>Counts samples</info>\n"
        "local ctx\n"
        "function K3_Telemetry_Init(context) ctx = context end\n"
        "function K3_Telemetry_Push_Sample(t, v) end\n"
        "function K3_Telemetry_Get_Report()\n"
        "  local f = K3_Telemetry_Fotmat_Time\n"
        "  return table.concat({f(ctx, 1234), f(ctx, -5), f(ctx, 0/0), f(ctx, 1e30), f(ctx + 1, 5), f(0, 5),\n"
        "                       tostring(ctx ~= 0), select(2, pcall(f, ctx))}, '|')\n"
        "end\n";
    CScript script(QString::fromUtf8(text), &g_cFormatter);
    ASSERT_EQ(0u, script.Get_Failed()) << script.GetReport().toStdString();
    EXPECT_EQ("Counts samples", script.GetDescription().toStdString());
    ASSERT_TRUE(script.Init(QStringLiteral("c"), 0, 1));
    EXPECT_EQ("T1234|T0|T0|T18446744073709551615|ERROR: time formatting|ERROR: time formatting|true|"
              "bad argument #2 to 'K3_Telemetry_Fotmat_Time' (number expected, got no value)",
              script.GetReport().toStdString());

    // A script whose owner took its formatter back (a script left to end on its own) formats nothing.
    script.Forget_Formatter();
    EXPECT_EQ(0, script.GetReport().indexOf(QStringLiteral("ERROR: time formatting|ERROR")));

    CScript noFormatter(QString::fromUtf8(text), nullptr);
    ASSERT_TRUE(noFormatter.Init(QStringLiteral("c"), 0, 1));
    EXPECT_EQ(0, noFormatter.GetReport().indexOf(QStringLiteral("ERROR: time formatting|ERROR")));

    const std::pair<const char*, const char*> descriptions[] = {
        {"--<info>a</info> <Info>b</Info>", "a"},
        {"<Info></Info>", ""},
        {"<Info>open only", ""},
        {"</Info> <Info>x</INFO>", "x"},
        {"nothing", ""},
    };
    for (const auto& [script_text, description] : descriptions) {
        EXPECT_EQ(description, CScript::Description(QString::fromUtf8(script_text)).toStdString()) << script_text;
    }
}

TEST(Script, RunawayCallsEndWithinTheTimeBudget)
{
    const std::string p = NOOP_PUSH;
    const sCase cases[] = {
        {p + "while true do end", eLoad, true, TIME_LIMIT, true},
        {"function K3_Telemetry_Push_Sample() while true do pcall(function() while true do end end) end end",
         ePush, true, TIME_LIMIT, true},
        {p + "function K3_Telemetry_Get_Report() while true do pcall(coroutine.wrap(function() "
             "while true do end end)) end end",
         eReport, true, TIME_LIMIT, true},
    };
    for (const sCase& c : cases) {
        Check(c);
    }
}

TEST(Script, LibraryLoopsThatCallFunctionsEndWithinTheTimeBudget)
{
    // Each of these stays inside one library function that calls C functions only (as metamethods): the count hook
    // never runs there, the call hook does.
    const std::string p = NOOP_PUSH;
    const sCase cases[] = {
        {p + "local t = setmetatable({}, {__index = rawequal, __newindex = rawequal}) table.move(t, 1, 1e15, 2)",
         eLoad, true, TIME_LIMIT, true},
        {p + "local t = setmetatable({}, {__index = rawequal, __newindex = rawequal, "
             "__len = function() return 1 << 50 end}) table.insert(t, 1, 1)",
         eLoad, true, TIME_LIMIT, true},
    };
    Check_Side_By_Side(cases, std::chrono::seconds(15));
}

TEST(Script, ALongLibraryCallRunsToItsEndAndTheBudgetCutsTheCodeAfterIt)
{
    // The library's own pattern matcher: nothing looks at the budget inside it, the next Lua code stops at once.
    const std::string p = NOOP_PUSH;
    const sCase cases[] = {
        {p + "local x = " + BACKTRACKING + " while true do end", eLoad, true, TIME_LIMIT, true},
        {"function K3_Telemetry_Push_Sample() local x = " + BACKTRACKING + " while true do end end", ePush, true,
         TIME_LIMIT, true},
        // Its result comes back as the library gives it.
        {Push_And_Report("return tostring(" + BACKTRACKING + ") .. ' ' .. ('xaab'):find('.-.-b')"), eReport, false,
         "nil 1", true},
    };
    // The budget plus the call's own time, twice for the report, with room for the sanitizers.
    Check_Side_By_Side(cases, std::chrono::seconds(30));
}

TEST(Script, NoTextCrashesTheEngine)
{
    const char* const pieces[] = {
        "function", "end", "K3_Telemetry_Push_Sample", "K3_Telemetry_Init", "K3_Telemetry_Get_Report", "(", ")",
        "=", "==", "return", "local", "x", "1", "'s'", "\"", "[[", "]]", "--", "{", "}", ",", "..", "nil", "error",
        "coroutine.wrap", "string.rep", "setmetatable", "_G", "load", "\x1b", "\xFF", "\n", " ", "if", "then",
        "while", "do", "for", "i=1,3", "goto", "::l::", "#", "~", "//", "%", "^", "and", "or", "not", "..."};
    std::mt19937 random(30);
    for (int round = 0; round < 300; ++round) {
        std::string text = NOOP_PUSH;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
            text += ' ';
        }
        CScript script(QString::fromStdString(text), &g_cFormatter);
        script.Init(QStringLiteral("n"), 0, 1);
        script.Push_Sample(1, 1);
        const QString report = script.GetReport();
        EXPECT_TRUE(!script.Get_Failed() || !report.isEmpty()) << text;
    }
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

constexpr uint16_t COUNTER = 3;
constexpr uint16_t OTHER = 4;

const char* const COUNTING =
    "-- <Info>Counts the samples of a window</Info>\n"
    "local count, inits, first, last, name = 0, 0, -1, -1, ''\n"
    "function K3_Telemetry_Init(context, counter, lo, hi)\n"
    "  count, first, last, name = 0, -1, -1, counter\n"
    "  inits = inits + 1\n"
    "end\n"
    "function K3_Telemetry_Push_Sample(time, value)\n"
    "  if count == 0 then first = time end\n"
    "  count, last = count + 1, time\n"
    "end\n"
    "function K3_Telemetry_Get_Report()\n"
    "  return string.format('Samples processed: %d, inits %d, %s [%d, %d]', count, inits, name, first, last)\n"
    "end\n";

// Sample i at time 10 i, value i; odd samples belong to the counter, even ones to another.
void Fill(CFakeTelemetryReader& reader, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        reader.Add_Sample(i * 10, static_cast<double>(i), (i % 2) ? COUNTER : OTHER);
    }
}

bool Report_Is(CScriptThread& worker, const std::string& text)
{
    return worker.GetReport().toStdString() == text;
}

} // namespace

TEST(ScriptThread, FeedsTheCounterOfTheWholeStreamThenEachWindow)
{
    CFakeTelemetryReader reader;
    Fill(reader, 5000);
    CTextTrace* trace = new CTextTrace();
    CScript script(QString::fromUtf8(COUNTING), &g_cFormatter);
    ASSERT_TRUE(script.Init(QStringLiteral("Load"), 0, 100));
    {
        CScriptThread worker(&reader, COUNTER, trace, &script);
        ASSERT_TRUE(worker.Is_Started());
        EXPECT_EQ(2, reader.References());
        // The whole stream, relative to its duration (the last sample is the counter's).
        ASSERT_TRUE(Wait_For([&] { return Report_Is(worker, "Samples processed: 2500, inits 1, Load [10, 49990]"); },
                             30000))
            << worker.GetReport().toStdString();
        ASSERT_TRUE(Wait_For([&] { return worker.GetProgress() == 100.0; }, 30000)) << worker.GetProgress();

        // A window: from its first index, samples at exactly its start and end included, Init run again.
        worker.SetWindow(50, 1010, 2010);
        ASSERT_TRUE(Wait_For([&] { return Report_Is(worker, "Samples processed: 51, inits 2, Load [1010, 2010]"); },
                             30000))
            << worker.GetReport().toStdString();
        ASSERT_TRUE(Wait_For([&] { return worker.GetProgress() == 100.0; }, 30000));

        // A window beyond the data: nothing pushed, and the progress stays within bounds.
        worker.SetWindow(4000, 60000, 70000);
        ASSERT_TRUE(Wait_For([&] { return Report_Is(worker, "Samples processed: 0, inits 3, Load [-1, -1]"); },
                             30000))
            << worker.GetReport().toStdString();
        const double progress = worker.GetProgress();
        EXPECT_GE(progress, 0.0);
        EXPECT_LE(progress, 100.0);

        // At the end of a stored stream the worker asks again only after waiting on its events.
        const uint64_t before = reader.Calls(CFakeTelemetryReader::eGet_Samples);
        usleep(1000000);
        const uint64_t reads = reader.Calls(CFakeTelemetryReader::eGet_Samples) - before;
        EXPECT_GE(reads, 1u);
        EXPECT_LE(reads, 40u) << "a busy loop at the end of the data";

        // The report timer's poll: the first asks, a later one takes what the worker made meanwhile.
        QString text;
        EXPECT_TRUE(Wait_For([&] { return worker.Poll_Report(text) == CScriptThread::ePoll_Fresh; }, 30000));
        EXPECT_EQ("Samples processed: 0, inits 3, Load [-1, -1]", text.toStdString());
    }
    EXPECT_EQ(1, reader.References());
    EXPECT_TRUE(trace->Texts("Tel/Vwr/Lua").empty());
    trace->Release();
}

TEST(ScriptThread, FollowsAGrowingStreamAndSurvivesReadFailures)
{
    CFakeTelemetryReader reader;
    Fill(reader, 3000);
    reader.Set_Visible(1000);
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, Tz::eFailure);
    CScript script(QString::fromUtf8(COUNTING), &g_cFormatter);
    ASSERT_TRUE(script.Init(QStringLiteral("Live"), 0, 100));
    CScriptThread worker(&reader, COUNTER, nullptr, &script);
    ASSERT_TRUE(Wait_For([&] { return reader.Calls(CFakeTelemetryReader::eGet_Samples) >= 2; }, 30000));
    EXPECT_EQ(0.0, worker.GetProgress());
    reader.Set_Failure(CFakeTelemetryReader::eGet_Samples, 0);
    ASSERT_TRUE(Wait_For([&] { return Report_Is(worker, "Samples processed: 500, inits 1, Live [10, 9990]"); },
                         30000))
        << worker.GetReport().toStdString();
    reader.Grow(2000);
    ASSERT_TRUE(Wait_For([&] { return Report_Is(worker, "Samples processed: 1500, inits 1, Live [10, 29990]"); },
                         30000))
        << worker.GetReport().toStdString();
}

TEST(ScriptThread, AFailingScriptEndsItsThreadAndARunawayOneIsCutByTheOwner)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    {
        CScript script(QStringLiteral("function K3_Telemetry_Push_Sample(t, v) if v > 40 then error('at ' .. t, 0) "
                                      "end end"),
                       &g_cFormatter);
        ASSERT_TRUE(script.Init(QStringLiteral("F"), 0, 1));
        CScriptThread worker(&reader, COUNTER, nullptr, &script);
        ASSERT_TRUE(Wait_For([&] { return script.Get_Failed() != 0; }, 30000));
        EXPECT_EQ("at 410.0", worker.GetReport().toStdString());
        // Progress shows how far the script got: the failed sample's time against the stream's duration.
        ASSERT_TRUE(Wait_For([&] { return worker.GetProgress() > 0; }, 30000));
        EXPECT_NEAR(410.0 * 100.0 / 990.0, worker.GetProgress(), 1e-9);
    }
    {
        CScript script(QStringLiteral("function K3_Telemetry_Push_Sample() while true do end end"), &g_cFormatter);
        ASSERT_TRUE(script.Init(QStringLiteral("R"), 0, 1));
        {
            CScriptThread worker(&reader, COUNTER, nullptr, &script);
            // Busy inside the push: the report asked for is not made, and the poll says so.
            ASSERT_TRUE(Wait_For([&] {
                QString text;
                return worker.Poll_Report(text) == CScriptThread::ePoll_Busy;
            }, 30000));
        }
        // Cut by the owner's stop, not by the time budget.
        EXPECT_EQ(ERROR_PREFIX + "script interrupted: stopped", script.GetReport().toStdString());
    }
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// A library call that looks at nothing: it returns when the test opens the gate. Kept for the program's whole
// life (never destroyed), since a thread may still wait in it when the program ends.
struct sGate
{
    std::mutex              lock;
    std::condition_variable opened;
    bool                    open = false;
    std::atomic<int>        inside{0};
};

sGate& Gate()
{
    static sGate* gate = new sGate();
    return *gate;
}

int fnBlock(lua_State*)
{
    sGate& gate = Gate();
    gate.inside++;
    {
        std::unique_lock<std::mutex> lock(gate.lock);
        gate.opened.wait(lock, [&gate] { return gate.open; });
    }
    gate.inside--;
    return 0;
}

void Open_Gate(bool open)
{
    std::lock_guard<std::mutex> guard(Gate().lock);
    Gate().open = open;
    Gate().opened.notify_all();
}

// A worker whose script is inside fnBlock at its first sample.
std::unique_ptr<CScriptThread> Blocked_Worker(CFakeTelemetryReader& reader, IK3_Trace* trace)
{
    std::unique_ptr<CScript> script(new CScript(
        QStringLiteral("function K3_Telemetry_Push_Sample(t, v) Block() end\n"
                       "function K3_Telemetry_Init() K3_Telemetry_Fotmat_Time(0, 0) end"),
        &g_cFormatter));
    EXPECT_TRUE(script->Add_Function("Block", fnBlock));
    EXPECT_TRUE(script->Init(QStringLiteral("B"), 0, 1));
    return std::unique_ptr<CScriptThread>(new CScriptThread(&reader, COUNTER, trace, std::move(script)));
}

} // namespace

TEST(ScriptThread, StoppingAScriptStuckInALibraryCallReturnsAtOnceAndTheReaperFreesItLater)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    CTextTrace* trace = new CTextTrace();
    Open_Gate(false);
    std::unique_ptr<CScriptThread> worker = Blocked_Worker(reader, trace);
    ASSERT_TRUE(Wait_For([] { return Gate().inside.load() == 1; }, 30000));
    EXPECT_EQ(2, reader.References());
    EXPECT_EQ(2, trace->References());

    // The stop used to join the thread without limit; now it hands the thread over at once.
    const auto start = std::chrono::steady_clock::now();
    CScriptReaper::Stop(std::move(worker));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // What the owner lent is given back at once: the stream and the trace channel may go now.
    EXPECT_EQ(1, reader.References());
    EXPECT_EQ(1, trace->References());
    EXPECT_EQ(1u, CScriptReaper::Instance().Pending());

    // The call ends on its own: the reaper joins the thread and frees the script with its Lua state.
    Open_Gate(true);
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(30000));
    EXPECT_EQ(0, Gate().inside.load());
    EXPECT_TRUE(trace->Texts("Tel/Vwr/Lua").empty());
    trace->Release();
}

TEST(ScriptThread, ManyStuckScriptsStopTogetherAtOnce)
{
    // A window closing with many busy scripts: none of them is waited for.
    constexpr int COUNT = 20;
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    Open_Gate(false);
    std::vector<std::unique_ptr<CScriptJob>> workers;
    for (int i = 0; i < COUNT; ++i) {
        workers.push_back(Blocked_Worker(reader, nullptr));
    }
    ASSERT_TRUE(Wait_For([] { return Gate().inside.load() == COUNT; }, 30000));
    const auto start = std::chrono::steady_clock::now();
    CScriptReaper::Stop(std::move(workers));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(1, reader.References());
    EXPECT_EQ(static_cast<size_t>(COUNT), CScriptReaper::Instance().Pending());
    Open_Gate(true);
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(30000));
}

namespace {

// A library call that works without looking at anything (as a long pattern match does) until the test lets it go.
std::atomic<bool> g_bSpin{false};
std::atomic<int>  g_iSpinning{0};

int fnSpin(lua_State*)
{
    g_iSpinning++;
    while (g_bSpin.load(std::memory_order_relaxed)) {
    }
    g_iSpinning--;
    return 0;
}

int64_t Own_Cpu_Ns()
{
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Keeps the calling thread (and the threads it starts) on one processor of its set while it lives.
class COneCore
{
public:
    COneCore()
    {
        m_bKept = sched_getaffinity(0, sizeof(m_sOld), &m_sOld) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; m_bKept && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &m_sOld)) {
                CPU_SET(cpu, &one);
                m_bPinned = sched_setaffinity(0, sizeof(one), &one) == 0;
                break;
            }
        }
    }
    ~COneCore()
    {
        if (m_bPinned) {
            sched_setaffinity(0, sizeof(m_sOld), &m_sOld);
        }
    }
    COneCore(const COneCore&) = delete;
    COneCore& operator=(const COneCore&) = delete;
    bool Pinned() const { return m_bPinned; }

private:
    cpu_set_t m_sOld{};
    bool      m_bKept = false;
    bool      m_bPinned = false;
};

// The child of the test below: 0 when the stopped script's thread got next to no processor time once the program's
// event loop had quit, 3 when it took a share of the core, 2 when the setting up failed.
int Share_Of_An_Abandoned_Script()
{
    COneCore core;
    if (!core.Pinned()) {
        return 2;
    }
    int   argc = 1;
    char  name[] = "DravikScriptTest";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    std::unique_ptr<CScript> script(new CScript(
        QStringLiteral("function K3_Telemetry_Push_Sample(t, v) Spin() end"), &g_cFormatter));
    g_bSpin = true;
    if (!script->Add_Function("Spin", fnSpin) || !script->Init(QStringLiteral("S"), 0, 1)) {
        return 2;
    }
    std::unique_ptr<CScriptThread> worker(new CScriptThread(&reader, COUNTER, nullptr, std::move(script)));
    if (!Wait_For([] { return g_iSpinning.load() == 1; }, 30000)) {
        return 2;
    }
    CScriptJob* job = worker.get();
    CScriptReaper::Stop(std::move(worker));
    // The program's end as zelmar's: its event loop quits.
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    application.exec();

    constexpr int64_t WORK_NS = 300 * 1000000LL;
    const int64_t     scriptStart = job->Cpu_Time_Ns();
    const int64_t     ownStart = Own_Cpu_Ns();
    while (Own_Cpu_Ns() - ownStart < WORK_NS) {
    }
    const int64_t scriptUsed = job->Cpu_Time_Ns() - scriptStart;
    std::fprintf(stderr, "script thread %lld us beside %lld us of the program's\n",
                 static_cast<long long>(scriptUsed / 1000), static_cast<long long>(WORK_NS / 1000));
    g_bSpin = false;
    // An equal share would be as much as the program's; the idle class gives well under a hundredth.
    return scriptStart < 0 ? 2 : scriptUsed < WORK_NS / 10 ? 0 : 3;
}

} // namespace

TEST(ScriptReaperDeathTest, AScriptStoppedInALibraryCallLeavesASharedCoreToTheEndingProgram)
{
    // The program ending on one core while an abandoned script works inside a library call: the script's thread
    // must not take half the core from the teardown. Measured as processor time, which a loaded machine does not
    // skew: while the child works for a while, the stopped script's thread on the same core gets next to nothing.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(std::exit(Share_Of_An_Abandoned_Script()), testing::ExitedWithCode(0), "");
}

TEST(ScriptThread, AStoppedScriptHeldInALibraryCallGivesWayAndIsKnownStuck)
{
    // No event loop quits here: the stop alone must make a thread that keeps working give way.
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    struct sCase
    {
        const char* what;
        const char* script;
        bool        spins;      // inside a library call that works (else one that waits)
    };
    const sCase cases[] = {
        {"working in the call", "function K3_Telemetry_Push_Sample(t, v) Spin() end", true},
        {"waiting in the call", "function K3_Telemetry_Push_Sample(t, v) Block() end", false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        g_bSpin = true;
        Open_Gate(false);
        std::unique_ptr<CScript> script(new CScript(QString::fromUtf8(c.script), &g_cFormatter));
        ASSERT_TRUE(script->Add_Function("Spin", fnSpin));
        ASSERT_TRUE(script->Add_Function("Block", fnBlock));
        ASSERT_TRUE(script->Init(QStringLiteral("S"), 0, 1));
        std::unique_ptr<CScriptThread> worker(new CScriptThread(&reader, COUNTER, nullptr, std::move(script)));
        ASSERT_TRUE(Wait_For([&] { return (c.spins ? g_iSpinning.load() : Gate().inside.load()) == 1; }, 30000));
        CScriptJob* job = worker.get();
        EXPECT_FALSE(job->Gives_Way());
        EXPECT_FALSE(job->Is_Stuck());
        CScriptReaper::Stop(std::move(worker));
        // The call cannot end while the test holds it, so the job is alive for every look below. One that works
        // gives way as soon as it has shown that it does not end; one that waits takes no processor time anyway.
        EXPECT_TRUE(Wait_For([&] { return job->Is_Stuck(); }, 30000));
        if (c.spins) {
            EXPECT_TRUE(Wait_For([&] { return job->Gives_Way(); }, 30000));
            // For as long as the windows that stopped it take to close, not for good: the program goes on.
            EXPECT_TRUE(Wait_For([&] { return !job->Gives_Way(); }, 30000));
        } else {
            EXPECT_FALSE(job->Gives_Way());
        }
        g_bSpin = false;
        Open_Gate(true);
        EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(30000));
    }
}

TEST(ScriptThread, AScriptStoppedInALongLibraryCallStopsWhenTheCallReturns)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    std::unique_ptr<CScript> owned(new CScript(
        QString::fromStdString("function K3_Telemetry_Push_Sample() local x = " + BACKTRACKING +
                               " while true do end end"),
        &g_cFormatter));
    ASSERT_TRUE(owned->Init(QStringLiteral("P"), 0, 1));
    CScript* script = owned.get();
    std::unique_ptr<CScriptThread> worker(new CScriptThread(&reader, COUNTER, nullptr, std::move(owned)));
    // Busy inside the push.
    ASSERT_TRUE(Wait_For([&] {
        QString text;
        return worker->Poll_Report(text) == CScriptThread::ePoll_Busy;
    }, 30000));
    worker->Request_Stop();
    // The pattern runs to its end; the loop after it is cut by the stop, before the budget would end it.
    EXPECT_TRUE(worker->Wait_End(CALL_END_MS));
    EXPECT_EQ(ERROR_PREFIX + "script interrupted: stopped", script->GetReport().toStdString());
    CScriptReaper::Stop(std::move(worker));
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(CALL_END_MS));
}

TEST(ScriptThread, StoppingAScriptInALongLibraryCallNeverWaitsAndTheReaperFreesItWhenTheCallEnds)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    CTextTrace* trace = new CTextTrace();
    // A call that works until the test ends it: a stopped thread that keeps working gives its core away, so a
    // call that must run to its own end (a long pattern match) could take the rest of a loaded machine's day.
    g_bSpin = true;
    std::unique_ptr<CScript> owned(
        new CScript(QStringLiteral("function K3_Telemetry_Push_Sample() local x = Spin() end"), &g_cFormatter));
    ASSERT_TRUE(owned->Add_Function("Spin", fnSpin));
    ASSERT_TRUE(owned->Init(QStringLiteral("P"), 0, 1));
    std::unique_ptr<CScriptThread> worker(new CScriptThread(&reader, COUNTER, trace, std::move(owned)));
    ASSERT_TRUE(Wait_For([&] {
        QString text;
        return worker->Poll_Report(text) == CScriptThread::ePoll_Busy && g_iSpinning.load() == 1;
    }, 30000));
    const auto start = std::chrono::steady_clock::now();
    CScriptReaper::Stop(std::move(worker));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(1, reader.References());
    EXPECT_EQ(1, trace->References());
    EXPECT_EQ(1u, CScriptReaper::Instance().Pending());
    // The worker sees the stop once the call has returned: the reaper joins it and frees the script's state.
    g_bSpin = false;
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(CALL_END_MS));
    EXPECT_EQ(0u, CScriptReaper::Instance().Pending());
    EXPECT_TRUE(trace->Texts("Tel/Vwr/Lua").empty());
    trace->Release();
}

TEST(ScriptReaperDeathTest, TheProgramEndsWithinASecondOrSoOfAScriptThatNeverEnds)
{
    // The program has threads: the child runs the test afresh instead of forking them away.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            CFakeTelemetryReader* reader = new CFakeTelemetryReader();
            Fill(*reader, 100);
            Open_Gate(false);
            std::unique_ptr<CScriptThread> worker = Blocked_Worker(*reader, nullptr);
            if (!Wait_For([] { return Gate().inside.load() == 1; }, 30000)) {
                std::exit(2);
            }
            CScriptReaper::Stop(std::move(worker));
            // The gate never opens: the reaper waits its last second at the program's end, then leaves the thread.
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// The thread a gated call ran on, for the report below.
std::atomic<bool> g_bBlockedOnTestThread{false};
pthread_t         g_hTestThread;

int fnBlock_Where(lua_State* L)
{
    g_bBlockedOnTestThread = pthread_equal(pthread_self(), g_hTestThread) != 0;
    return fnBlock(L);
}

} // namespace

TEST(ScriptThread, TheReportIsMadeOnTheWorkerAndOneStillBusyIsNeverAskedForAgain)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    g_hTestThread = pthread_self();
    Open_Gate(false);
    std::unique_ptr<CScript> owned(new CScript(
        QStringLiteral("local n, calls = 0, 0\n"
                       "function K3_Telemetry_Push_Sample() n = n + 1 end\n"
                       "function K3_Telemetry_Get_Report() calls = calls + 1\n"
                       "  if calls == 2 then Block() end\n"
                       "  return n .. ' samples, report ' .. calls end"),
        &g_cFormatter));
    ASSERT_TRUE(owned->Add_Function("Block", fnBlock_Where));
    ASSERT_TRUE(owned->Init(QStringLiteral("R"), 0, 1));
    std::unique_ptr<CScriptThread> worker(new CScriptThread(&reader, COUNTER, nullptr, std::move(owned)));
    ASSERT_TRUE(Wait_For([&] { return worker->GetProgress() == 100.0; }, 30000));

    // The first poll asks; the worker answers by itself, and a later poll takes the answer and asks again.
    QString text;
    EXPECT_NE(CScriptThread::ePoll_Fresh, worker->Poll_Report(text));
    ASSERT_TRUE(Wait_For([&] { return worker->Poll_Report(text) == CScriptThread::ePoll_Fresh; }, 30000));
    EXPECT_EQ("50 samples, report 1", text.toStdString());

    // The second call is held inside the library call: the poll never waits, and says busy once it has waited
    // long enough; however often it polls, the script is not called again meanwhile.
    ASSERT_TRUE(Wait_For([] { return Gate().inside.load() == 1; }, 30000));
    EXPECT_FALSE(g_bBlockedOnTestThread.load());
    ASSERT_TRUE(Wait_For([&] {
        const auto start = std::chrono::steady_clock::now();
        const CScriptThread::ePoll poll = worker->Poll_Report(text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        return poll == CScriptThread::ePoll_Busy;
    }, 30000));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(CScriptThread::ePoll_Busy, worker->Poll_Report(text));
    }
    EXPECT_EQ("50 samples, report 1", text.toStdString()) << "a busy poll leaves the text alone";

    // Once the call ends, its report comes and the next is asked for: report 3, not a call per busy poll.
    Open_Gate(true);
    ASSERT_TRUE(Wait_For([&] { return worker->Poll_Report(text) == CScriptThread::ePoll_Fresh; }, 30000));
    EXPECT_EQ("50 samples, report 2", text.toStdString());
    ASSERT_TRUE(Wait_For([&] { return worker->Poll_Report(text) == CScriptThread::ePoll_Fresh; }, 30000));
    EXPECT_EQ("50 samples, report 3", text.toStdString());
    CScriptReaper::Stop(std::move(worker));
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(30000));
}

TEST(ScriptThread, TheTimeBudgetCutsAReportOnTheWorkerWhichThenEnds)
{
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    CScriptThread worker(&reader, COUNTER, nullptr,
                         CScriptThread::sStart{QString::fromStdString(Push_And_Report("while true do end")),
                                               &g_cFormatter, QStringLiteral("L"), 0, 1});
    EXPECT_EQ(TIME_LIMIT, worker.GetReport().toStdString());
    EXPECT_TRUE(worker.Wait_End(30000)) << "a failed script is never called again";
    QString text;
    EXPECT_EQ(CScriptThread::ePoll_Fresh, worker.Poll_Report(text));
    EXPECT_EQ(TIME_LIMIT, text.toStdString());
}

TEST(ScriptThread, AnAbandonedScriptGivesItsCoreBackAtItsNextStepOfLua)
{
    // Wherever the script loops, a stop cuts it at once instead of at the end of the time budget, also while its
    // chunk still runs on the worker, before the owner can reach the script itself. A loop of short library calls
    // comes back to Lua often enough to be cut just the same.
    struct Case
    {
        const char* name;
        std::string text;
    };
    const std::string p = NOOP_PUSH;
    const Case cases[] = {
        {"chunk", p + "while true do end"},
        {"push", "function K3_Telemetry_Push_Sample() while true do end end"},
        {"report", Push_And_Report("while true do end")},
        {"library calls", Push_And_Report("while true do string.rep('a', 20):find('.-.-b') end")},
    };
    CFakeTelemetryReader reader;
    Fill(reader, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CScriptThread> worker(new CScriptThread(
            &reader, COUNTER, nullptr,
            CScriptThread::sStart{QString::fromStdString(c.text), &g_cFormatter, QStringLiteral("A"), 0, 1}));
        QString text;
        ASSERT_TRUE(Wait_For([&] { return worker->Poll_Report(text) == CScriptThread::ePoll_Busy; }, 30000));
        const auto start = std::chrono::steady_clock::now();
        CScriptReaper::Stop(std::move(worker));
        EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(1000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

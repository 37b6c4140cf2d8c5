// The viewer window's scripting side and CSV export over the fake stream objects: started shells on the report page
// and its timer, the analysis window handed to running scripts, script editors, library and help owned by the
// window, and exports started, ended and cancelled from the window.
#include "Dravik/Scripting/ScriptsFixture.h"
#include "Dravik/TraceEnvironment.h"

#include "LiveStream.h"
#include "StorageReader.h"
#include "TelemetryReader.h"

#include "Property.h"
#include "Scales.h"
#include "ScriptReaper.h"
#include "ScriptShell.h"
#include "Support/OwnTime.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/Qt/TickGaps.h"
#include "Support/WaitFor.h"
#include "VHelp.h"
#include "VLibrary.h"
#include "VScriptIde.h"
#include "dravik.h"

#include <QApplication>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTextBrowser>
#include <QTreeView>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{
testing::Environment* const g_pTraceEnvironment = testing::AddGlobalTestEnvironment(new CTraceEnvironment());

// 2017-01-01 16:45:21 UTC in ticks since 1601.
constexpr uint64_t STREAM_START = (1483289121ull * 10000000ull) + Tz::TICKS_1601_TO_1970;
constexpr uint64_t STEP = 20000;        // 2 ms between samples
constexpr uint64_t LAST_TIME = 20000000; // 2 s of samples: 1001 per counter

// Counts the samples of its window between brackets; every report asked for is counted too, so each refresh of
// the page shows a new text.
const char* const COUNTING = "-- <Info>Counts samples</Info>\n"
                             "local n = 0\n"
                             "local calls = 0\n"
                             "function K3_Telemetry_Init(ctx, counter, min, max) n = 0 end\n"
                             "function K3_Telemetry_Push_Sample(t, v) n = n + 1 end\n"
                             "function K3_Telemetry_Get_Report() calls = calls + 1\n"
                             "  return 'Samples [' .. n .. '] report ' .. calls end\n";

const char* const AVERAGE = "-- <Info>Average value</Info>\n"
                            "local sum = 0\n"
                            "local n = 0\n"
                            "function K3_Telemetry_Init(ctx, counter, min, max) sum = 0; n = 0 end\n"
                            "function K3_Telemetry_Push_Sample(t, v) sum = sum + v; n = n + 1 end\n"
                            "function K3_Telemetry_Get_Report()\n"
                            "  if n == 0 then return 'no samples' end\n"
                            "  return string.format('<b>Average</b>: %.2f over %d samples', sum / n, n) end\n";

// Samples computed from their index: a stream long enough to cancel an export in the middle of it.
class CLongReader : public CFakeTelemetryReader
{
public:
    explicit CLongReader(uint64_t count)
        : m_qwCount(count)
    {
    }

protected:
    uint64_t Stored_Count() override { return m_qwCount; }
    void     Sample_At(uint64_t index, Tz::stTelemetrySample& sample) override
    {
        sample.qwTime = index * 10;
        sample.dbValue = static_cast<double>(index % 1000);
        sample.wID = 0;
    }

private:
    uint64_t m_qwCount;
};

// Answers an export's file dialog with the path typed in; an empty path cancels it. Other dialogs (the export's
// progress) are left alone.
void Choose_File(QDialog* dialog, const QString& path)
{
    auto* files = qobject_cast<QFileDialog*>(dialog);
    if (!files)
    {
        return;
    }
    files->setOption(QFileDialog::DontConfirmOverwrite);
    CModalAnswerer::Choose_File(files, path);
}

std::string Text(const QString& text)
{
    return text.toStdString();
}

// How long to wait for what follows a backtracking library call: its seconds, which the sanitizers and a loaded
// machine stretch many times.
constexpr int64_t CALL_END_MS = 120000;

// Processes events until the condition holds.
bool Pump_Until(const std::function<bool()>& done, int64_t milliseconds = 30000)
{
    return Wait_For(
        [&]() {
            QApplication::processEvents();
            return done();
        },
        milliseconds);
}

class ScriptsWindow : public CScriptsFixture
{
protected:
    void SetUp() override
    {
        CScriptsFixture::SetUp();
        const char* zone = getenv("TZ");
        m_bHadZone = zone != nullptr;
        m_sZone = zone ? zone : "";
        setenv("TZ", "UTC0", 1);
        tzset();
        CProperty::Create(nullptr, CProperty::eGroup, "Dravik", m_pProperties);
        Write_Bytes(Path("count.lua"), QByteArray("\xEF\xBB\xBF") + COUNTING);
        Write_Bytes(Path("average.lua"), QByteArray("\xEF\xBB\xBF") + AVERAGE);
    }
    void TearDown() override
    {
        Close_Stream();
        m_pProperties->Release();
        if (m_bHadZone)
        {
            setenv("TZ", m_sZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
        CScriptsFixture::TearDown();
    }

    // The window goes first, then the storage reader, which holds the telemetry reader.
    void Close_Stream()
    {
        delete m_pWindow.data();
        m_pStorage.reset();
        m_pReader.reset();
    }

    // A stored stream over the reader (the default one when null), or a live one.
    CDravik* Open(CFakeTelemetryReader* reader = nullptr, CFakeLiveStream* live = nullptr)
    {
        if (!reader)
        {
            m_pReader.reset(new CFakeTelemetryReader());
            reader = m_pReader.get();
        }
        m_pStorage.reset(new CFakeStorageReader(reader));
        m_pStorage->Describe("host", "process", 42, STREAM_START - 10000000, "stream", STREAM_START, 0);
        m_pWindow = new CDravik(nullptr, m_pNode, m_pStorage.get(), live, m_pProperties, nullptr);
        return m_pWindow;
    }

    static void Counter(CFakeTelemetryReader& reader, uint16_t id, const std::string& name)
    {
        CFakeTelemetryReader::sCounter counter;
        counter.name = name;
        counter.rangeMin = 0;
        counter.rangeMax = 100;
        reader.Describe_Counter(id, counter);
    }

    // Two counters with interleaved samples every STEP ticks; the window files them.
    CDravik* Open_With_Counters(const char* first = "Engine/Speed", const char* second = "Queue")
    {
        Close_Stream();
        m_pReader.reset(new CFakeTelemetryReader());
        Counter(*m_pReader, 0, first);
        Counter(*m_pReader, 1, second);
        for (uint64_t time = 0; time <= LAST_TIME; time += STEP)
        {
            m_pReader->Add_Sample(time, static_cast<double>(time / STEP % 100), 0);
            m_pReader->Add_Sample(time, 50.0, 1);
        }
        m_pReader->Release_Counters();
        CDravik* window = Open(m_pReader.get());
        window->Update_Counters();
        return window;
    }

    CScriptShell* Attach(uint16_t id, const char* file)
    {
        CCounterItem* counter = m_pWindow->Get_Model()->GetItemById(id);
        EXPECT_NE(nullptr, counter);
        auto* shell = new CScriptShell(m_pWindow, Path(file));
        m_pWindow->Get_Model()->Push(counter, shell);
        return shell;
    }

    // Ticks or clears the shell's "Lua" box through the model, as a click does.
    void Tick(CScriptShell* shell, bool on)
    {
        CCountersModel* model = m_pWindow->Get_Model();
        const QModelIndex box = model->CreateIndex(shell, CCounterItemBase::eColLua);
        ASSERT_TRUE(model->setData(box, on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
    }

    std::vector<CScriptShell*> Listed()
    {
        std::vector<CScriptShell*> shells;
        for (size_t i = 0; i < m_pWindow->Get_Shells().Count(); i++)
        {
            shells.push_back(m_pWindow->Get_Shells().At(i));
        }
        return shells;
    }

    QString Report() { return m_pWindow->Form().m_pReport->toPlainText(); }

    // Refreshes the page until it shows the text.
    testing::AssertionResult Report_Shows(const QString& text, int64_t milliseconds = 30000)
    {
        if (Pump_Until([&]() {
                m_pWindow->SLT_Timer_Report();
                return Report().contains(text);
            }, milliseconds))
        {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "the page shows: " << Text(Report());
    }

    CProperty*                            m_pProperties = nullptr;
    std::unique_ptr<CFakeTelemetryReader> m_pReader;
    std::unique_ptr<CFakeStorageReader>   m_pStorage;
    QPointer<CDravik>                     m_pWindow;
    bool                                  m_bHadZone = false;
    std::string                           m_sZone;
};

// ------------------------------------------------------------------------------------------------------------
// Report page

TEST_F(ScriptsWindow, AStartedShellBringsUpTheRefreshedReportPageAndTheLastStopTakesItAway)
{
    CDravik*    window = Open_With_Counters();
    Ui_Dravik&  ui = window->Form();
    EXPECT_TRUE(ui.m_pTabView->tabBar()->isHidden());
    EXPECT_EQ(nullptr, window->Get_Report_Timer());

    CScriptShell* shell = Attach(0, "count.lua");
    ui.m_pReport->setPlainText("left over");
    Tick(shell, true);
    EXPECT_EQ(CScriptShell::eRunning, shell->GetState());
    EXPECT_EQ(std::vector<CScriptShell*>{shell}, Listed());
    EXPECT_FALSE(ui.m_pTabView->tabBar()->isHidden());
    ASSERT_NE(nullptr, window->Get_Report_Timer());
    EXPECT_TRUE(window->Get_Report_Timer()->isActive());
    EXPECT_EQ(500, window->Get_Report_Timer()->interval());
    EXPECT_TRUE(Report().isEmpty()) << "the page starts empty";

    // The timer itself fills the page and keeps refreshing it.
    ASSERT_TRUE(Pump_Until([&]() { return Report().contains("Samples [1001]"); }));
    const QString first = Report();
    EXPECT_TRUE(first.contains("Engine/Speed")) << Text(first);
    EXPECT_TRUE(first.contains("Counts samples {count.lua}/{Progress ")) << Text(first);
    ASSERT_TRUE(Pump_Until([&]() { return Report() != first; }));

    // Frozen, the page keeps its text; thawed, the next tick refreshes it.
    ui.m_pCbx_Report_Freeze->setChecked(true);
    const QString frozen = Report();
    for (int i = 0; i < 3; i++)
    {
        window->SLT_Timer_Report();
    }
    EXPECT_EQ(frozen, Report());
    // Thawed, the ticks refresh it again as soon as the script has handed over a newer report.
    ui.m_pCbx_Report_Freeze->setChecked(false);
    EXPECT_TRUE(Pump_Until([&]() {
        window->SLT_Timer_Report();
        return Report() != frozen;
    }));

    Tick(shell, false);
    EXPECT_EQ(CScriptShell::eStopped, shell->GetState());
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(ui.m_pTabView->tabBar()->isHidden());
    EXPECT_EQ(0, ui.m_pTabView->currentIndex());
    EXPECT_EQ(nullptr, window->Get_Report_Timer());

    // Started again: the page comes back, empty.
    ui.m_pTabView->setCurrentIndex(1);
    Tick(shell, true);
    EXPECT_FALSE(ui.m_pTabView->tabBar()->isHidden());
    EXPECT_TRUE(Report().isEmpty());
    ASSERT_NE(nullptr, window->Get_Report_Timer());
    EXPECT_TRUE(window->Get_Report_Timer()->isActive());
}

TEST_F(ScriptsWindow, ABacktrackingScriptNeverHoldsTheWindowUp)
{
    // Each of these used to hold the GUI thread, and with it every window, for many seconds: the chunk at the
    // tick, a busy push at the untick (stopping joined the worker without limit).
    struct Case
    {
        const char* name;
        const char* script;
        bool        starts; // else: the chunk fails (cut by the time budget after the library call) on the worker
    };
    // Each library call backtracks for about 3 s, where nothing can cut it.
    const Case cases[] = {
        {"Push", "-- <Info>Backtracks</Info>\n"
                 "function K3_Telemetry_Push_Sample() string.rep('a', 32):find('.-.-.-.-.-.-.-.-b') end\n"
                 "function K3_Telemetry_Get_Report() return 'pushing' end\n",
         true},
        {"Chunk", "local x = string.rep('a', 32):find('.-.-.-.-.-.-.-.-b') while true do end\n"
                  "function K3_Telemetry_Push_Sample() end\n",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Open_With_Counters();
        Write_Bytes(Path("backtrack.lua"), QByteArray("\xEF\xBB\xBF") + c.script);
        CScriptShell* shell = Attach(0, "backtrack.lua");
        CTickGaps     gaps;
        // Times are the GUI thread's own (Support/OwnTime.h), as in CTickGaps: a script call on that thread holds
        // it up for seconds, a loaded machine's keeping it off the cores does not count.
        auto          start = Own_Time_Now();
        Tick(shell, true);
        EXPECT_LT(Own_Time_Now() - start, std::chrono::seconds(1)) << "the tick ran the script";
        EXPECT_EQ(CScriptShell::eRunning, shell->GetState());
        if (c.starts)
        {
            // Started on its worker: the first push is inside the backtracking call right after.
            ASSERT_TRUE(Pump_Until([&]() { return Report().contains("Backtracks {backtrack.lua}"); }, 30000))
                << Text(Report());
            start = Own_Time_Now();
            Tick(shell, false);
            EXPECT_LT(Own_Time_Now() - start, std::chrono::seconds(1)) << "the untick waited";
            EXPECT_EQ(CScriptShell::eStopped, shell->GetState());
        }
        else
        {
            // The worker's load is cut by the time budget; the shell shows stopped with the error as its report.
            ASSERT_TRUE(Report_Shows("script interrupted: time limit exceeded", CALL_END_MS));
            EXPECT_EQ(CScriptShell::eStopped, shell->GetState());
            EXPECT_EQ(CCounterItemBase::eUnchecked, shell->GetChecked(CCounterItemBase::eColLua));
        }
        EXPECT_LT(gaps.Longest(), std::chrono::milliseconds(1000));
        // A stopped script's thread ends and is freed.
        EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(CALL_END_MS));
        Close_Stream();
    }
}

TEST_F(ScriptsWindow, ClosingTheWindowDuringABacktrackingScriptDoesNotWaitForIt)
{
    CDravik* window = Open_With_Counters();
    Write_Bytes(Path("backtrack.lua"),
                QByteArray("\xEF\xBB\xBF-- <Info>Backtracks</Info>\n"
                           "function K3_Telemetry_Push_Sample() string.rep('a', 32):find('.-.-.-.-.-.-.-.-b') end\n"));
    CScriptShell* first = Attach(0, "backtrack.lua");
    CScriptShell* second = Attach(1, "backtrack.lua");
    Tick(first, true);
    Tick(second, true);
    ASSERT_TRUE(Pump_Until([&]() { return Report().count("Backtracks {backtrack.lua}") == 2; }, 30000))
        << Text(Report());
    ASSERT_EQ(window, m_pWindow.data());
    // Measured around the window's end only, in the GUI thread's own time (Support/OwnTime.h).
    const auto start = Own_Time_Now();
    delete m_pWindow.data();
    EXPECT_LT(Own_Time_Now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(CALL_END_MS));
}

namespace
{
// Report functions that take long: one library call that nothing can cut (27 letters take about half a second
// here, 40 about 20 s), and a loop that the time budget cuts after 3 s.
struct sSlowReport
{
    const char* name;
    const char* report;
};
const sSlowReport SLOW_REPORTS[] = {
    {"Backtracking", "return tostring(string.rep('a', 27):find('.-.-.-.-.-.-.-.-b'))"},
    {"Loop", "while true do end"},
};

QByteArray Slow_Report_Script(const std::string& report)
{
    return QByteArray("\xEF\xBB\xBF-- <Info>Slow report</Info>\nfunction K3_Telemetry_Push_Sample() end\n"
                      "function K3_Telemetry_Get_Report() ") +
           QByteArray::fromStdString(report) + " end\n";
}

// How long an untick, a Start or a viewer's close may hold the GUI thread up (a stop never waits for a script), the
// longest gap a 10 ms timer on that thread may show while scripts run, both in the thread's own time
// (Support/OwnTime.h), and how long the program may take from its close to its end. A script call on the GUI thread
// holds it up for seconds, and the library call of the exit test for far longer (tens of seconds on an idle core);
// sanitized builds run everything several times slower. The program's end is timed across processes on
// the wall clock, so its bound also leaves room for a loaded machine that keeps the ending program off its cores
// for a while; the leak scan of a sanitized build's exit is not counted (Time_Leak_Scan_At_Exit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds MOST_STALL{300};
constexpr std::chrono::milliseconds MOST_GAP{600};
constexpr std::chrono::milliseconds MOST_EXIT{6000};
#else
constexpr std::chrono::milliseconds MOST_STALL{100};
constexpr std::chrono::milliseconds MOST_GAP{250};
constexpr std::chrono::milliseconds MOST_EXIT{1000};
#endif
} // namespace

TEST_F(ScriptsWindow, ASlowReportNeverHoldsTheWindowUp)
{
    for (const sSlowReport& c : SLOW_REPORTS)
    {
        SCOPED_TRACE(c.name);
        CDravik* window = Open_With_Counters();
        const QString path = Path("slow.lua");
        Write_Bytes(path, Slow_Report_Script(c.report));
        CScriptShell* shell = Attach(0, "slow.lua");
        // The editor is made before the watch starts: building a window is not what is measured.
        ASSERT_EQ(1, window->AddScriptIde(path));
        QPointer<CScriptIde> editor(window->Get_Editors().Find(path));
        ASSERT_FALSE(editor.isNull());
        QPushButton* start = editor->findChild<QPushButton*>(QStringLiteral("m_pBtnDebug"));
        ASSERT_NE(nullptr, start);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.data()));
        QApplication::processEvents();
        CTickGaps gaps;

        // Ticked: a poll of the report timer asks the worker, and a later one finds the call still busy.
        Tick(shell, true);
        ASSERT_TRUE(Pump_Until([&]() {
            window->SLT_Timer_Report();
            return Report().contains("Slow report {slow.lua}/{Progress ") && Report().contains("%} (busy)");
        })) << Text(Report());
        // Unticked in the middle of the call.
        auto begin = Own_Time_Now();
        Tick(shell, false);
        EXPECT_LT(Own_Time_Now() - begin, MOST_STALL) << "the untick waited";
        EXPECT_EQ(CScriptShell::eStopped, shell->GetState());

        // A debug run of the same text, whose report call is under way when Start is pressed again: the new run
        // replaces it without waiting for it.
        QTest::mouseClick(start, Qt::LeftButton);
        ASSERT_TRUE(editor->Is_Debug_Running());
        for (int run = 0; run < 2; run++)
        {
            const int ticks = gaps.Ticks();
            ASSERT_TRUE(Pump_Until([&]() { return gaps.Ticks() >= ticks + 15; }));
            EXPECT_TRUE(editor->Is_Debug_Running());
            begin = Own_Time_Now();
            if (run == 0)
            {
                QTest::mouseClick(start, Qt::LeftButton);
            }
            else
            {
                editor->close();
            }
            EXPECT_LT(Own_Time_Now() - begin, MOST_STALL) << "the editor waited for its run";
        }

        // Ticked again, and the viewer closes while the call is busy.
        Tick(shell, true);
        ASSERT_TRUE(Pump_Until([&]() {
            window->SLT_Timer_Report();
            return Report().contains("(busy)");
        })) << Text(Report());
        EXPECT_LT(gaps.Longest(), MOST_GAP);
        begin = Own_Time_Now();
        Close_Stream();
        EXPECT_LT(Own_Time_Now() - begin, MOST_EXIT) << "the viewer's close waited";
        EXPECT_GT(gaps.Ticks(), 20) << "the watch saw the GUI thread serve its timer";
        // Stopped scripts end at their next step of Lua: the loop at once, the library call once it returns.
        EXPECT_TRUE(CScriptReaper::Instance().Wait_Idle(30000));
    }
}

// Where the child of the exit test notes when it began to close: a file named after the test process.
std::string Closing_Stamp(pid_t parent)
{
    return QDir::temp().filePath(QStringLiteral("DravikClosing.%1").arg(parent)).toStdString();
}

// Where it notes how long the leak scan at its exit took, in microseconds.
std::string Leak_Scan_Stamp(pid_t parent)
{
    return Closing_Stamp(parent) + ".scan";
}

// The number a child wrote into the file (which is then removed); `found` says whether there was one.
long long Take_Stamp(const std::string& path, bool& found)
{
    long long value = 0;
    FILE*     file = fopen(path.c_str(), "r");
    found = file && fscanf(file, "%lld", &value) == 1;
    if (file)
    {
        fclose(file);
    }
    std::remove(path.c_str());
    return value;
}

// The leak scan that ends a sanitized program is the sanitizer's work, not the program's, and on two busy cores it
// takes seconds: the child runs it from a handler registered before the viewer makes anything that ends with the
// program (handlers run in the reverse order), so that it still follows everything the program does at its end,
// and notes how long the scan took. The scan reports leaks and fails the exit just as the one at exit would, which
// it replaces. Other builds scan nothing.
void Time_Leak_Scan_At_Exit()
{
#if defined(__SANITIZE_ADDRESS__)
    static std::string path;
    path = Leak_Scan_Stamp(getppid());
    std::atexit([] {
        const auto begin = std::chrono::steady_clock::now();
        __lsan_do_leak_check();
        const auto took = std::chrono::steady_clock::now() - begin;
        if (FILE* file = fopen(path.c_str(), "w"))
        {
            fprintf(file, "%lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
            fclose(file);
        }
    });
#endif
}

TEST_F(ScriptsWindow, TheProgramEndsSoonWhateverItsReportsAreDoing)
{
    // The program has threads: the child runs the test afresh instead of forking them away.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const std::string stamp = Closing_Stamp(getpid());
    const std::string scan = Leak_Scan_Stamp(getpid());
    std::remove(stamp.c_str());
    std::remove(scan.c_str());
    // The child ends without taking the application down, so the font library's caches are still held then; they
    // are not the viewer's to free. The leak check of a sanitized child is told so.
    const QString suppressions = Path("lsan.supp");
    Write_Bytes(suppressions, "leak:libfontconfig.so\n");
    const char*       leaks = getenv("LSAN_OPTIONS");
    const std::string before = leaks ? leaks : "";
    const std::string options = (before.empty() ? "" : before + ":") + "suppressions=" +
                                suppressions.toStdString() + ":print_suppressions=0";
    setenv("LSAN_OPTIONS", options.c_str(), 1);
    EXPECT_EXIT(
        {
            Time_Leak_Scan_At_Exit();
            Open_With_Counters();
            // Both slow reports at once, the library call long enough to outlive the program by far.
            Write_Bytes(Path("find.lua"),
                        Slow_Report_Script("return string.rep('a', 40):find('.-.-.-.-.-.-.-.-b')"));
            Write_Bytes(Path("loop.lua"), Slow_Report_Script("while true do end"));
            CScriptShell* find = Attach(0, "find.lua");
            CScriptShell* loop = Attach(1, "loop.lua");
            Tick(find, true);
            Tick(loop, true);
            if (!Pump_Until([&]() { return Report().count("(busy)") == 2; }, CALL_END_MS))
            {
                std::exit(2);
            }
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            FILE* file = fopen(Closing_Stamp(getppid()).c_str(), "w");
            if (!file)
            {
                std::exit(3);
            }
            fprintf(file, "%lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
            fclose(file);
            delete m_pWindow.data();
            // As zelmar ends: its event loop quits once the windows are closed, then the program ends.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            QApplication::exec();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const auto ended = std::chrono::steady_clock::now();
    if (leaks)
    {
        setenv("LSAN_OPTIONS", before.c_str(), 1);
    }
    else
    {
        unsetenv("LSAN_OPTIONS");
    }
    bool            found = false;
    const long long closing = Take_Stamp(stamp, found);
    ASSERT_TRUE(found) << stamp;
    const std::chrono::microseconds scanned(Take_Stamp(scan, found));
    // The monotonic clock is the same for both processes.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        ended.time_since_epoch() - std::chrono::microseconds(closing) - scanned);
    RecordProperty("CloseAndExitMs", static_cast<int>(took.count()));
    std::cout << "closed and ended in " << took.count() << " ms, the leak scan's "
              << std::chrono::duration_cast<std::chrono::milliseconds>(scanned).count() << " ms left out\n";
    EXPECT_LT(took, MOST_EXIT) << "close and exit";
}

TEST_F(ScriptsWindow, ACountersShellsStandTogetherAndEachIsListedOnce)
{
    CDravik* window = Open_With_Counters();
    EXPECT_EQ(0, window->AddScript(nullptr));
    EXPECT_EQ(0, window->DelScript(nullptr));

    CScriptShell* a1 = Attach(0, "count.lua");
    CScriptShell* b1 = Attach(1, "count.lua");
    CScriptShell* a2 = Attach(0, "average.lua");
    Tick(a1, true);
    Tick(b1, true);
    Tick(a2, true);
    EXPECT_EQ((std::vector<CScriptShell*>{a1, a2, b1}), Listed());
    EXPECT_EQ(1, window->AddScript(a2)) << "listed already: nothing added";
    EXPECT_EQ(3u, window->Get_Shells().Count());

    ASSERT_TRUE(Report_Shows("Average: 49.45 over 1001 samples"));
    const QString page = Report();
    EXPECT_LT(page.indexOf("Engine/Speed"), page.indexOf("{average.lua}"));
    EXPECT_LT(page.indexOf("{average.lua}"), page.indexOf("Queue"));
    EXPECT_EQ(1, page.count("Engine/Speed")) << "one title per counter";

    // Stopping one of them leaves the page and its timer alone.
    Tick(a1, false);
    EXPECT_EQ((std::vector<CScriptShell*>{a2, b1}), Listed());
    EXPECT_EQ(0, window->DelScript(a1));
    EXPECT_NE(nullptr, window->Get_Report_Timer());
    EXPECT_FALSE(window->Form().m_pTabView->tabBar()->isHidden());
}

TEST_F(ScriptsWindow, NamesAreShownAsTextAndTheScrollPositionIsKept)
{
    CDravik* window = Open_With_Counters("<b>x</b>", "Queue");
    // A tall report under a name that looks like markup.
    const QByteArray tall = "function K3_Telemetry_Push_Sample(t, v) end\n"
                            "function K3_Telemetry_Get_Report() return string.rep('line<br>', 200) end\n";
    Write_Bytes(Path("<i>tall.lua"), QByteArray("\xEF\xBB\xBF") + tall);
    CScriptShell* shell = Attach(0, "<i>tall.lua");
    Tick(shell, true);
    ASSERT_TRUE(Report_Shows("{<i>tall.lua}"));
    const QString name = window->Get_Model()->GetItemById(0)->GetFullUserName();
    ASSERT_TRUE(name.contains('<')) << Text(name);
    EXPECT_TRUE(Report().contains(name)) << "the counter's name as it is: " << Text(Report());
    EXPECT_TRUE(window->Get_Shells().Report().contains(name.toHtmlEscaped()));

    Ui_Dravik& ui = window->Form();
    window->Show();
    ui.m_pTabView->setCurrentIndex(1);
    QScrollBar* bar = ui.m_pReport->verticalScrollBar();
    ASSERT_TRUE(Pump_Until([&]() { return bar->maximum() > 200; }));
    bar->setValue(bar->maximum() / 2);
    const int kept = bar->value();
    window->SLT_Timer_Report();
    EXPECT_EQ(kept, bar->value());
}

// A script's file name under a counter of a group is shown whole, however deep its row is indented.
TEST_F(ScriptsWindow, AScriptsNameUnderACounterIsShownWhole)
{
    CDravik* window = Open_With_Counters("Engine/Pumps/Pressure", "Queue");
    Write_Bytes(Path("find_pressure_spikes.lua"), QByteArray("\xEF\xBB\xBF") + COUNTING);
    CScriptShell* shell = Attach(0, "find_pressure_spikes.lua");
    window->Show();
    window->resize(900, 520);
    QTreeView* view = window->Form().m_pCountersView;
    window->SLT_Expand_All();
    const QModelIndex name = window->Get_Model()->CreateIndex(shell, CCounterItemBase::eColName);
    ASSERT_EQ("find_pressure_spikes.lua", name.data().toString().toStdString());
    // The text and the item's margins on either side, as the style lays out an item's text.
    const int wanted = view->fontMetrics().horizontalAdvance(name.data().toString()) +
                       2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    EXPECT_TRUE(Pump_Until([&]() { return view->visualRect(name).width() >= wanted; }, 10000))
        << view->visualRect(name).width() << " px of " << wanted;
    EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikScriptNames.png")));
}

TEST_F(ScriptsWindow, SavesAPictureOfTwoRunningScripts)
{
    CDravik* window = Open_With_Counters();
    Tick(Attach(0, "count.lua"), true);
    Tick(Attach(1, "average.lua"), true);
    window->Show();
    window->resize(900, 520);
    window->Form().m_pTabView->setCurrentIndex(1);
    // The shown window follows the graph; the whole stream makes a steady picture.
    window->Form().m_Rbx_Lua_Full->setChecked(true);
    ASSERT_TRUE(Report_Shows("Average: 50.00 over 1001 samples"));
    ASSERT_TRUE(Report_Shows("Samples [1001]"));
    QApplication::processEvents();
    EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikReport.png")));
}

// ------------------------------------------------------------------------------------------------------------
// Analysis window

TEST_F(ScriptsWindow, RunningScriptsFollowTheShownWindowOrTheWholeStream)
{
    CDravik* window = Open_With_Counters();
    Ui_Dravik& ui = window->Form();
    CScriptShell* shell = Attach(0, "count.lua");
    Tick(shell, true);
    ASSERT_TRUE(Report_Shows("Samples [1001]")) << "the whole stream until a window is given";

    const uint64_t span = g_pScales[window->Get_Scale_Index()].ticks * ui.m_pGraph->Get_Points_Number();
    const uint64_t position = 100 * STEP;
    ASSERT_LT(position + span, LAST_TIME);
    const uint64_t inside = (position + span) / STEP - 100 + 1;
    // The processor reports the window it filled: index 200 is counter 0's sample at that time.
    window->SLT_Position_Update(position, 200, 0);
    ASSERT_TRUE(Report_Shows(QStringLiteral("Samples [%1]").arg(inside)));

    ui.m_Rbx_Lua_Full->setChecked(true);
    ASSERT_TRUE(Report_Shows("Samples [1001]"));
    window->SLT_Position_Update(0, 0, 0);
    for (int i = 0; i < 20; i++)
    {
        QApplication::processEvents();
        window->SLT_Timer_Report();
    }
    EXPECT_TRUE(Report().contains("Samples [1001]")) << "\"Full \" keeps the whole stream: " << Text(Report());

    ui.m_Rbx_Lua_Window->setChecked(true);
    const uint64_t first = span / STEP + 1;
    ASSERT_TRUE(Report_Shows(QStringLiteral("Samples [%1]").arg(first))) << "the window shown now, from 0";
}

// ------------------------------------------------------------------------------------------------------------
// Editors, library and help

TEST_F(ScriptsWindow, EditorsAreListedOncePerFileAndGoWithTheWindow)
{
    CDravik* window = Open_With_Counters();
    EXPECT_EQ(1, window->AddScriptIde(Path("count.lua")));
    EXPECT_EQ(1, window->AddScriptIde(Path("count.lua")));
    EXPECT_EQ(1, window->AddScriptIde(Path("average.lua")));
    ASSERT_EQ(2u, window->Get_Editors().Count());
    QPointer<CScriptIde> editor(window->Get_Editors().Find(Path("count.lua")));
    ASSERT_FALSE(editor.isNull());
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(window, editor->parentWidget());
    EXPECT_TRUE(editor->isWindow());

    // A file with an open editor is never opened modally beside it.
    EXPECT_EQ(0, window->ShowModalScriptIde(Path("count.lua")));
    // The modal editor runs inside the window's guard and is not listed.
    uint32_t       loops = 0;
    size_t         listed = 0;
    CModalAnswerer answerer({}, [&](QDialog* dialog) {
        loops = window->Get_Nested_Loops();
        listed = window->Get_Editors().Count();
        dialog->reject();
    });
    EXPECT_EQ(1, window->ShowModalScriptIde(Path("new.lua")));
    EXPECT_EQ(1u, loops);
    EXPECT_EQ(2u, listed);
    EXPECT_EQ(0u, window->Get_Nested_Loops());

    editor->close();
    EXPECT_EQ(1u, window->Get_Editors().Count()) << "closed with its button: off the list";
    EXPECT_EQ(1, window->DelScriptIde(Path("nothing.lua")));
    EXPECT_EQ(1, window->CloseAllScriptIde());
    EXPECT_EQ(0u, window->Get_Editors().Count());

    // An editor left open saves its change when the window goes.
    window->AddScriptIde(Path("average.lua"));
    QPointer<CScriptIde> open(window->Get_Editors().Find(Path("average.lua")));
    ASSERT_FALSE(open.isNull());
    open->findChild<QTextEdit*>("m_pTbx_Script")->setPlainText("-- changed\n");
    window->Close();
    EXPECT_EQ(0u, window->Get_Editors().Count()) << "a closed window forgets its editors";
    EXPECT_FALSE(open.isNull()) << "and leaves them to its end";
    delete window;
    EXPECT_TRUE(open.isNull());
    EXPECT_EQ(QByteArray("\xEF\xBB\xBF-- changed\n"), Read_Bytes(Path("average.lua")));
}

TEST_F(ScriptsWindow, LibraryAndHelpOpenFromTheWindow)
{
    CDravik* window = Open_With_Counters();
    CScriptLibraryDlg* library = window->Get_Library();
    ASSERT_NE(nullptr, library);
    window->SLT_Lua_Library();
    EXPECT_TRUE(library->isVisible());
    EXPECT_FALSE(library->isModal());
    EXPECT_EQ(window, library->parentWidget());

    // The library's file dialog is a nested loop of the window.
    uint32_t       loops = 0;
    CModalAnswerer answerer({}, [&](QDialog* dialog) {
        loops = window->Get_Nested_Loops();
        dialog->reject();
    });
    library->SLT_Script_Add();
    EXPECT_EQ(1u, loops);
    EXPECT_EQ(QStringList{"Open Lua scripts"}, answerer.Dialogs());
    library->close();

    window->SLT_Lua_Help();
    QPointer<CHelpDlg> help(window->Get_Help());
    ASSERT_FALSE(help.isNull());
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(help->isWindow());
    EXPECT_EQ(window, help->parentWidget());
    EXPECT_EQ(QUrl(QString::fromLatin1(CHelpDlg::SCRIPTING)), help->Browser()->source());
    EXPECT_TRUE(help->Browser()->toPlainText().contains("K3_Telemetry_Push_Sample"));
    window->SLT_Lua_Help();
    EXPECT_TRUE(help.isNull()) << "a second help replaces the first";
    help = window->Get_Help();
    QPointer<CScriptLibraryDlg> alive(library);
    delete window;
    EXPECT_TRUE(help.isNull());
    EXPECT_TRUE(alive.isNull());
}

TEST_F(ScriptsWindow, AWindowReleasedInTheLibrarysDialogGoesWhenTheDialogEnds)
{
    CDravik* window = Open_With_Counters();
    window->SLT_Lua_Library();
    QPointer<CScriptLibraryDlg> library(window->Get_Library());
    bool                        kept = false;
    CModalAnswerer              answerer({}, [&](QDialog* dialog, bool again) {
        if (!again)
        {
            window->Release();
            kept = !m_pWindow.isNull();
        }
        dialog->reject();
    });
    library->SLT_Script_Add();
    EXPECT_TRUE(kept) << "not deleted inside its own loop";
    EXPECT_TRUE(m_pWindow.isNull());
    EXPECT_TRUE(library.isNull());
}

// ------------------------------------------------------------------------------------------------------------
// CSV export

class ScriptsWindowExport : public ScriptsWindow
{
protected:
    // Exports with the page's texts and choice, saving to path; answers the boxes and records their texts.
    QStringList Export(const QString& path, QRadioButton* choice = nullptr,
                       const QString& from = "01.01.2017 16:45:21.000'000\"0",
                       const QString& to = "01.01.2017 17:45:21.000'000\"0")
    {
        Ui_Dravik& ui = m_pWindow->Form();
        ui.m_pLed_Export_Time1->setText(from);
        ui.m_pLed_Export_Time2->setText(to);
        (choice ? choice : ui.m_Rbx_Export_All)->setChecked(true);
        CModalAnswerer answerer({QMessageBox::Ok, QMessageBox::Ok}, [&](QDialog* dialog) {
            if (qobject_cast<QFileDialog*>(dialog))
            {
                m_uDialogLoops = m_pWindow->Get_Nested_Loops();
                m_sDialogTitle = dialog->windowTitle();
            }
            Choose_File(dialog, path);
        });
        m_pWindow->SLT_Export();
        EXPECT_TRUE(Pump_Until([&]() { return !m_pWindow->Is_Exporting() && !m_pWindow->Get_Progress_Dialog(); }));
        // A failure's box comes from the queued end.
        for (int i = 0; i < 5; i++)
        {
            QApplication::processEvents();
        }
        return answerer.Texts();
    }

    uint32_t m_uDialogLoops = 0;
    QString  m_sDialogTitle;
};

TEST_F(ScriptsWindowExport, WritesEveryBoundCounterOfAStoredStream)
{
    m_pReader.reset(new CFakeTelemetryReader());
    Counter(*m_pReader, 0, "Speed");
    Counter(*m_pReader, 1, "Queue;\"x\"");
    m_pReader->Add_Sample(0, 1.5, 0);
    m_pReader->Add_Sample(10, 2, 1);
    m_pReader->Add_Sample(20, -3.25, 0);
    m_pReader->Release_Counters();
    Open(m_pReader.get())->Update_Counters();

    const QString path = Path("all.csv");
    EXPECT_TRUE(Export(path).isEmpty());
    EXPECT_EQ(1u, m_uDialogLoops) << "the file dialog runs inside the window's guard";
    EXPECT_EQ("Export to file", m_sDialogTitle);
    EXPECT_EQ(QByteArray("\xEF\xBB\xBF#;Time(100ns);Speed;\"Queue;\"\"x\"\"\";\r\n"
                         "0;0;1.500000;;\r\n"
                         "1;10;;2.000000;\r\n"
                         "2;20;-3.250000;;\r\n"),
              Read_Bytes(path));

    // The page's own starting "From" lies before 1970: it reads as the stream's start.
    const QString early = Path("early.csv");
    EXPECT_TRUE(Export(early, nullptr, "01.01.1700 00:00:00.00'000\"0").isEmpty());
    EXPECT_EQ(Read_Bytes(path), Read_Bytes(early));

    // The selected counter alone.
    CCounterItem* queue = m_pWindow->Get_Model()->GetItemById(1);
    m_pWindow->Form().m_pCountersView->setCurrentIndex(m_pWindow->Get_Model()->CreateIndex(queue, 0));
    const QString one = Path("one.csv");
    EXPECT_TRUE(Export(one, m_pWindow->Form().m_Rbx_Export_Active).isEmpty());
    EXPECT_EQ(QByteArray("\xEF\xBB\xBF#;Time(100ns);\"Queue;\"\"x\"\"\";\r\n0;10;2.000000;\r\n"), Read_Bytes(one));

    // The counters drawn in the graph.
    m_pWindow->Get_Model()->GetItemById(0)->SetVisible(1);
    const QString shown = Path("shown.csv");
    EXPECT_TRUE(Export(shown, m_pWindow->Form().m_Rbx_Export_Visible).isEmpty());
    EXPECT_EQ(QByteArray("\xEF\xBB\xBF#;Time(100ns);Speed;\r\n0;0;1.500000;\r\n1;20;-3.250000;\r\n"),
              Read_Bytes(shown));

    // A dialog left without a file writes nothing.
    EXPECT_TRUE(Export(QString()).isEmpty());
    EXPECT_FALSE(m_pWindow->Is_Exporting());
}

TEST_F(ScriptsWindowExport, RefusalsAndFailuresGiveTheirTexts)
{
    Write_Bytes(Path("plain"), "x");
    const struct
    {
        const char* name;
        bool        samples;
        bool        failRead;
        bool        failIndex;
        const char* from;
        QString     path;
        bool        active;
        const char* text;
    } cases[] = {
        {"bad time", true, false, false, "01.01.2017", Path("a.csv"), false, "Date/time format is wrong !"},
        {"no selection", true, false, false, nullptr, Path("a.csv"), true, "Counter isn't selected!"},
        {"unplaceable start", true, false, true, nullptr, Path("a.csv"), false, "Date&time value is out of range !"},
        {"empty stream", false, false, false, nullptr, Path("a.csv"), false, "Export is failed: source file is empty"},
        {"folder is a file", true, false, false, nullptr, Path("plain") + "/a.csv", false,
         "Export is failed: can't create file"},
        {"full disk", true, false, false, nullptr, "/dev/full", false, "Export is failed: can't write"},
        {"reader fails", true, true, false, nullptr, Path("a.csv"), false, "Export is failed: can't read source"},
    };
    for (const auto& c : cases)
    {
        Close_Stream();
        m_pReader.reset(new CFakeTelemetryReader());
        Counter(*m_pReader, 0, "Speed");
        for (uint64_t i = 0; c.samples && i < 50000; i++)
        {
            m_pReader->Add_Sample(i * 10, static_cast<double>(i), 0);
        }
        m_pReader->Release_Counters();
        Open(m_pReader.get())->Update_Counters();
        m_pReader->Set_Failure(CFakeTelemetryReader::eGet_Samples, c.failRead ? Tz::eNotDone : 0);
        m_pReader->Set_Failure(CFakeTelemetryReader::eGet_Nearest_Index, c.failIndex ? Tz::eNotDone : 0);
        const QStringList texts = c.from ? Export(c.path, nullptr, c.from)
                                         : Export(c.path, c.active ? m_pWindow->Form().m_Rbx_Export_Active : nullptr);
        EXPECT_EQ(QStringList{c.text}, texts) << c.name;
        EXPECT_FALSE(m_pWindow->Is_Exporting()) << c.name;
    }
}

TEST_F(ScriptsWindowExport, AnActiveOnlineStreamIsExportedAfterAWarning)
{
    m_pReader.reset(new CFakeTelemetryReader());
    Counter(*m_pReader, 0, "Speed");
    m_pReader->Add_Sample(0, 1, 0);
    m_pReader->Release_Counters();
    CFakeLiveStream live;
    live.Set_Active(true);
    live.Set_State(Tz::eStreamConnection(0));
    Open(m_pReader.get(), &live)->Update_Counters();
    // A live stream's counters are exported only when enabled.
    m_pWindow->Get_Model()->GetItemById(0)->SetEnable(1);
    const QString path = Path("live.csv");
    EXPECT_EQ(QStringList{"Current stream is active, exporting may take significant time or newest data may not "
                          "appear in result file!"},
              Export(path));
    EXPECT_EQ(QByteArray("\xEF\xBB\xBF#;Time(100ns);Speed;\r\n0;0;1.000000;\r\n"), Read_Bytes(path));
    delete m_pWindow.data();
}

TEST_F(ScriptsWindowExport, AWindowReleasedInTheFileDialogGoesWhenTheDialogEnds)
{
    m_pReader.reset(new CFakeTelemetryReader());
    Counter(*m_pReader, 0, "Speed");
    m_pReader->Add_Sample(0, 1, 0);
    m_pReader->Release_Counters();
    CDravik* window = Open(m_pReader.get());
    window->Update_Counters();
    window->Form().m_pLed_Export_Time1->setText("01.01.2017 16:45:21.000'000\"0");
    window->Form().m_pLed_Export_Time2->setText("01.01.2017 17:45:21.000'000\"0");
    bool           kept = false;
    CModalAnswerer answerer({}, [&](QDialog* dialog, bool again) {
        if (!again)
        {
            window->Release();
            kept = !m_pWindow.isNull();
        }
        Choose_File(dialog, Path("gone.csv"));
    });
    window->SLT_Export();
    EXPECT_TRUE(kept) << "not deleted inside its own loop";
    EXPECT_TRUE(m_pWindow.isNull());
    EXPECT_FALSE(QFile::exists(Path("gone.csv")));
}

TEST_F(ScriptsWindowExport, CancelStopsTheExportQuietlyAndTheNextOneRunsWhole)
{
    // Far more samples than an export writes before the first look at its progress, however fast the machine.
    m_pReader.reset(new CLongReader(50000000));
    Counter(*m_pReader, 0, "Speed");
    m_pReader->Release_Counters();
    CDravik* window = Open(m_pReader.get());
    window->Update_Counters();
    window->SLT_Export_Cancel();
    EXPECT_FALSE(window->Is_Exporting()) << "nothing to cancel";

    Ui_Dravik& ui = window->Form();
    ui.m_pLed_Export_Time1->setText("01.01.2017 16:45:21.000'000\"0");
    ui.m_pLed_Export_Time2->setText("01.01.2017 17:45:21.000'000\"0");
    const QString path = Path("long.csv");
    {
        CModalAnswerer answerer({}, [&](QDialog* dialog) { Choose_File(dialog, path); });
        window->SLT_Export();
        ASSERT_TRUE(window->Is_Exporting());
        ASSERT_TRUE(Pump_Until([&]() {
            return window->Get_Progress_Dialog() && window->Get_Progress_Dialog()->value() > 0;
        }));
        // The dialog's Cancel button, as the user presses it.
        QPushButton* cancel = window->Get_Progress_Dialog()->findChild<QPushButton*>();
        ASSERT_NE(nullptr, cancel);
        cancel->click();
        EXPECT_FALSE(window->Is_Exporting());
        ASSERT_TRUE(Pump_Until([&]() { return !window->Get_Progress_Dialog(); }));
        const qint64 partial = QFileInfo(path).size();
        EXPECT_GT(partial, 0);
        // Lines grow to 30 bytes, so a fast export may have written more than 100 MB before the click; what counts
        // is that the last sample never came.
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        ASSERT_TRUE(written.seek(qMax<qint64>(0, partial - 64)));
        EXPECT_FALSE(written.readAll().endsWith("\n49999999;499999990;999.000000;\r\n"))
            << "the export ran to its end";
        EXPECT_TRUE(answerer.Texts().isEmpty()) << "a cancelled export ends quietly";
    }

    // Cancelled before its job could begin: nothing of it runs later.
    Close_Stream();
    m_pReader.reset(new CLongReader(1000));
    Counter(*m_pReader, 0, "Speed");
    m_pReader->Release_Counters();
    window = Open(m_pReader.get());
    window->Update_Counters();
    window->Form().m_pLed_Export_Time1->setText("01.01.2017 16:45:21.000'000\"0");
    window->Form().m_pLed_Export_Time2->setText("01.01.2017 17:45:21.000'000\"0");
    {
        CModalAnswerer answerer({}, [&](QDialog* dialog) { Choose_File(dialog, path); });
        window->SLT_Export();
        window->SLT_Export_Cancel();
        ASSERT_TRUE(Pump_Until([&]() { return !window->Get_Progress_Dialog() && !window->Is_Exporting(); }));
    }
    const QString whole = Path("whole.csv");
    QFile::remove(path);
    CModalAnswerer again({}, [&](QDialog* dialog) { Choose_File(dialog, whole); });
    window->SLT_Export();
    ASSERT_TRUE(Pump_Until([&]() { return !window->Get_Progress_Dialog() && !window->Is_Exporting(); }));
    const QByteArray bytes = Read_Bytes(whole);
    EXPECT_EQ(1001, bytes.count('\n')) << "header and every sample once";
    EXPECT_TRUE(bytes.endsWith("999;9990;999.000000;\r\n"));
    EXPECT_FALSE(QFile::exists(path)) << "the dropped job wrote nothing afterwards";
}
} // namespace

// Script shells: binding to a counter of the stream, starting and stopping from the "Lua" box, the shell list that
// keeps a counter's shells together, the report page, and loading the script file.
#include "Dravik/Counters/CountersFixture.h"
#include "ScriptsFixture.h"
#include "TextTrace.h"

#include "IScriptsManager.h"
#include "ITimeFormatter.h"
#include "ScriptShell.h"

#include "Support/WaitFor.h"

#include <QDir>

#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
// Formats every time as "t=" followed by its tick count, so a report shows the raw time the engine
// passed; snprintf cuts the text to the buffer's size, and the call still returns true.
class CTicksFormatter : public ITimeFormatter
{
public:
    bool Format_Time(uint64_t time, char* buffer, size_t size) override
    {
        snprintf(buffer, size, "t=%llu", static_cast<unsigned long long>(time));
        return true;
    }
};

// The window's side of the shells as a test holds it: the list, bound to the rig's stream objects.
class CTestManager final : public IScriptsManager
{
public:
    // Keeps the rig's reader, trace and formatter so that each shell added later is bound to the
    // same stream objects.
    CTestManager(Tz::IStorageReader* reader, IK3_Trace* trace, ITimeFormatter* formatter)
        : m_pReader(reader)
        , m_pTrace(trace)
        , m_pFormatter(formatter)
    {
    }
    int AddScript(CScriptShell* shell) override
    {
        // Counts every request, including ones the list refuses, so a test can tell how often the
        // shells asked to be listed.
        adds++;
        // The list does the binding; 1 means it accepted the shell, 0 that it refused it.
        return m_cShells.Add(shell, m_pReader, m_pTrace, m_pFormatter) ? 1 : 0;
    }
    // 1 only when the list actually held the shell and dropped it.
    int DelScript(CScriptShell* shell) override { return m_cShells.Del(shell) ? 1 : 0; }

    // Copies the list in its own order, so a test can compare both membership and order with one
    // expectation.
    std::vector<CScriptShell*> Listed() const
    {
        std::vector<CScriptShell*> shells;
        for (size_t i = 0; i < m_cShells.Count(); i++)
        {
            shells.push_back(m_cShells.At(i));
        }
        return shells;
    }

    // Public so that tests can drive the list directly: Set_Window, Report, Add and Del.
    CScriptShells        m_cShells;
    int                  adds = 0;
    Tz::IStorageReader*  m_pReader;
    IK3_Trace*           m_pTrace;
    ITimeFormatter*      m_pFormatter;
};

// Counts the samples of its window; the report names the counter and its limits.
const char* const COUNTING =
    "-- <Info>Counts samples</Info>\n"
    "local n = 0\n"
    "local name = ''\n"
    "function K3_Telemetry_Init(ctx, counter, min, max) n = 0; name = string.format('%s [%g, %g]', counter, min, max) "
    "end\n"
    "function K3_Telemetry_Push_Sample(t, v) n = n + 1 end\n"
    "function K3_Telemetry_Get_Report() return name .. ': ' .. n end\n";

class ScriptShell : public CScriptsFixture
{
protected:
    // The base fixture is set up first, since Path and Write_Bytes depend on its folder. count.lua
    // is written with a UTF-8 byte order mark ahead of the text, so every test that starts it also
    // shows that the mark is skipped on load.
    void SetUp() override
    {
        CScriptsFixture::SetUp();
        m_pTrace = new CTextTrace();
        m_pManager.reset(new CTestManager(&m_cRig.storage, m_pTrace, &m_cFormatter));
        Write_Bytes(Path("count.lua"), QByteArray("\xEF\xBB\xBF") + COUNTING);
    }
    void TearDown() override
    {
        // Counters (and their shells) go before the manager they report to.
        for (CCounterItem* counter : m_cCounters)
        {
            delete counter;
        }
        m_cCounters.clear();
        m_pManager.reset();
        // The trace is reference counted and released rather than deleted, after the manager that
        // points at it is gone; a started shell holds a reference of its own.
        m_pTrace->Release();
        CScriptsFixture::TearDown();
    }

    // Each counter made here is deleted in TearDown. A test that hands a counter to the model, or
    // deletes it itself, must clear m_cCounters first.
    CCounterItem* Counter(uint16_t id, const char* name, double min = 0, double max = 100)
    {
        CCounterItem* counter = m_cRig.Counter(id, name, min, max);
        m_cCounters.push_back(counter);
        return counter;
    }
    // The shell becomes the counter's child and is deleted with it, so the test never deletes it
    // on its own.
    CScriptShell* Shell(CCounterItem* counter, const char* file = "count.lua")
    {
        auto* shell = new CScriptShell(m_pManager.get(), Path(file));
        EXPECT_TRUE(counter->PushChild(shell, nullptr));
        return shell;
    }
    // Only the messages on the scripts' trace channel.
    std::vector<std::string> Logged() { return m_pTrace->Texts("Tel/Vwr/Lua"); }
    static std::string Text(const QString& text) { return text.toStdString(); }

    sModelRig                    m_cRig;
    CTicksFormatter              m_cFormatter;
    CTextTrace*                  m_pTrace = nullptr;
    std::unique_ptr<CTestManager> m_pManager;
    std::vector<CCounterItem*>   m_cCounters;
};

TEST_F(ScriptShell, NewShellIsALeafNamedByItsFile)
{
    CScriptShell shell(m_pManager.get(), Path("count.lua"));
    EXPECT_EQ(shell.GetType(), CCounterItemBase::eScript);
    EXPECT_EQ(shell.GetState(), CScriptShell::eNew);
    EXPECT_EQ(Text(shell.GetName()), "count.lua");
    EXPECT_EQ(shell.GetFileName(), Path("count.lua"));
    EXPECT_EQ(shell.GetData(0).toString(), QStringLiteral("count.lua"));
    EXPECT_FALSE(shell.GetData(1).isValid());
    EXPECT_EQ(shell.GetHash(), Name_Hash("count.lua"));
    EXPECT_EQ(Text(shell.GetDescription()), "No description");
    EXPECT_EQ(shell.GetChildCount(), 0);
    EXPECT_EQ(shell.GetChild(0), nullptr);
    // A shell is a leaf: it refuses every child, even itself.
    EXPECT_FALSE(shell.PushChild(&shell, nullptr));
    EXPECT_EQ(shell.GetChecked(CCounterItemBase::eColLua), CCounterItemBase::eUnchecked);
    EXPECT_EQ(shell.GetChecked(CCounterItemBase::eColVisible), CCounterItemBase::eNone);
    EXPECT_EQ(Text(shell.GetReport()), "<font color=\"yellow\"><b>WARNING</b>:</font> not started!");
    EXPECT_EQ(shell.GetProgress(), 0.0);
    // With no manager and an empty path, the hash is 0.
    EXPECT_EQ(CScriptShell(nullptr, QString()).GetHash(), 0u);
}

TEST_F(ScriptShell, TickingStartsTheScriptOverItsCounterAndClearingStopsIt)
{
    // Samples at times 0 to 2990. Those with i a multiple of 3 (0, 3, …, 297) belong to counter 7:
    // 100 samples, which is the count the whole-stream report shows.
    for (uint64_t i = 0; i < 300; i++)
    {
        m_cRig.telemetry.Add_Sample(10 * i, 1.0, i % 3 == 0 ? 7 : 8);
    }
    CCounterItem* counter = Counter(7, "Net/Load", -5, 50);
    CScriptShell* shell = Shell(counter);
    // Taken before the start, so the reference the running shell adds can be seen, and its return
    // once the shell is gone.
    const int32_t readerRefs = m_cRig.telemetry.References();

    // Checking the counter's box starts its only shell, and the counter's box follows the shell's.
    counter->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    ASSERT_EQ(shell->GetState(), CScriptShell::eRunning);
    EXPECT_EQ(shell->GetChecked(CCounterItemBase::eColLua), CCounterItemBase::eChecked);
    EXPECT_EQ(counter->GetChecked(CCounterItemBase::eColLua), CCounterItemBase::eChecked);
    // The worker loads and starts the script; the description shows once it runs.
    EXPECT_TRUE(Wait_For([&] { return Text(shell->GetDescription()) == "Counts samples"; }, 30000))
        << Text(shell->GetDescription());
    EXPECT_EQ(shell->GetCounterId(), 7);
    EXPECT_EQ(m_pManager->Listed(), std::vector<CScriptShell*>{shell});
    EXPECT_GT(m_cRig.telemetry.References(), readerRefs);
    EXPECT_TRUE(Wait_For([&] { return shell->GetReport() == QStringLiteral("Net/Load [-5, 50]: 100"); }, 30000))
        << Text(shell->GetReport());
    // The report timer's poll settles on the same text the direct report gives.
    EXPECT_TRUE(Wait_For([&] { return shell->PollReport() == QStringLiteral("Net/Load [-5, 50]: 100"); }, 30000));

    // A window of the stream: the samples of counter 7 at 1500 to 2400 inclusive.
    m_pManager->m_cShells.Set_Window(0, 1500, 2400);
    // Times 1500 to 2400 are i = 150 to 240; the multiples of 3 among them are 150, 153, …, 240,
    // giving (240 − 150) / 3 + 1 = 31.
    EXPECT_TRUE(Wait_For([&] { return shell->GetReport() == QStringLiteral("Net/Load [-5, 50]: 31"); }, 30000))
        << Text(shell->GetReport());
    EXPECT_TRUE(Wait_For([&] { return shell->GetProgress() == 100.0; }, 30000)) << shell->GetProgress();

    // Stopping resets the description and progress, removes the shell from the list, unchecks the
    // counter and logs nothing.
    shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eUnchecked);
    EXPECT_EQ(shell->GetState(), CScriptShell::eStopped);
    EXPECT_EQ(Text(shell->GetDescription()), "No description");
    EXPECT_EQ(shell->GetProgress(), 0.0);
    EXPECT_EQ(m_pManager->m_cShells.Count(), 0u);
    EXPECT_EQ(counter->GetChecked(CCounterItemBase::eColLua), CCounterItemBase::eUnchecked);
    EXPECT_TRUE(Logged().empty());

    // Started again, then its counter (and with it the shell) goes: the list forgets it, references come back.
    shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    ASSERT_EQ(shell->GetState(), CScriptShell::eRunning);
    // Cleared first, so that TearDown does not delete the counter a second time.
    m_cCounters.clear();
    delete counter;
    EXPECT_EQ(m_pManager->m_cShells.Count(), 0u);
    EXPECT_EQ(m_cRig.telemetry.References(), readerRefs);
    // Only the fixture's own reference is left; the stopped and deleted shell gave its reference
    // back.
    EXPECT_EQ(m_pTrace->References(), 1);
}

TEST_F(ScriptShell, TheTreesLuaBoxesStartAndStopShells)
{
    CCounterItem* counter = Counter(5, "Disk/Busy");
    m_cRig.model->Push(counter);
    m_cCounters.clear(); // the model owns it now
    // Both shells are pushed through the model, and the counter, which the model now owns, holds
    // them as children.
    CScriptShell* first = new CScriptShell(m_pManager.get(), Path("count.lua"));
    CScriptShell* second = new CScriptShell(m_pManager.get(), Path("count.lua"));
    m_cRig.model->Push(counter, first);
    m_cRig.model->Push(counter, second);
    CCountersModel* model = m_cRig.model;
    const QModelIndex firstBox = model->CreateIndex(first, CCounterItemBase::eColLua);
    ASSERT_TRUE(firstBox.isValid());
    EXPECT_EQ(model->data(firstBox, Qt::CheckStateRole).toInt(), Qt::Unchecked);

    ASSERT_TRUE(model->setData(firstBox, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(first->GetState(), CScriptShell::eRunning);
    EXPECT_EQ(model->data(firstBox, Qt::CheckStateRole).toInt(), Qt::Checked);
    const QModelIndex counterBox = model->CreateIndex(counter, CCounterItemBase::eColLua);
    // One checked shell out of two makes the counter's box partly checked.
    EXPECT_EQ(model->data(counterBox, Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);

    // A partly checked counter box clicked clears every script below it; clicked again it starts them all.
    ASSERT_TRUE(model->setData(counterBox, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(first->GetState(), CScriptShell::eStopped);
    // The second shell was never started, so clearing leaves it new rather than stopped.
    EXPECT_EQ(second->GetState(), CScriptShell::eNew);
    EXPECT_EQ(m_pManager->m_cShells.Count(), 0u);
    ASSERT_TRUE(model->setData(counterBox, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(first->GetState(), CScriptShell::eRunning);
    EXPECT_EQ(second->GetState(), CScriptShell::eRunning);
    EXPECT_EQ(model->data(counterBox, Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(m_pManager->Listed(), (std::vector<CScriptShell*>{first, second}));

    // Taking the counter's tree down stops and unlists its scripts.
    m_cRig.model->Pull(counter);
    // Pull takes the counter out of the model's ownership, so the test deletes it here; the shells
    // go with it.
    delete counter;
    EXPECT_EQ(m_pManager->m_cShells.Count(), 0u);
}

TEST_F(ScriptShell, BindingFailuresAreLoggedAndTheShellReportsNotStarted)
{
    {
        SCOPED_TRACE("no counter description");
        CCounterItem* counter = Counter(3, "cpu");
        CScriptShell* shell = Shell(counter);
        // Get_Counter fails, so the shell cannot learn its counter's description and cannot bind.
        m_cRig.telemetry.Set_Failure(CFakeTelemetryReader::eGet_Counter, Tz::eFailure);
        // Each attempt logs the same two lines and leaves the shell in error with its box cleared,
        // yet still listed once, not once per attempt.
        for (int tick = 0; tick < 2; tick++)
        {
            shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
            EXPECT_EQ(shell->GetState(), CScriptShell::eError);
            EXPECT_EQ(shell->GetChecked(CCounterItemBase::eColLua), CCounterItemBase::eUnchecked);
            EXPECT_EQ(m_pManager->Listed(), std::vector<CScriptShell*>{shell});
        }
        // The failure is reset before the counter is used again.
        m_cRig.telemetry.Set_Failure(CFakeTelemetryReader::eGet_Counter, 0);
        EXPECT_EQ(Logged(), (std::vector<std::string>{"m_iTelemetry->Get_Counter(3) failed",
                                                      "CScriptShell::eStopped != m_eState, 0, ",
                                                      "m_iTelemetry->Get_Counter(3) failed",
                                                      "CScriptShell::eStopped != m_eState, 0, "}));
        // The list's report still names the shell that could not start.
        EXPECT_NE(m_pManager->m_cShells.Report().indexOf(QString::fromLatin1(CScriptShell::NOT_STARTED)), -1);
        shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eUnchecked);
        // Cleared so that the next block's log holds only its own lines.
        m_pTrace->Clear();
    }
    {
        SCOPED_TRACE("no telemetry interface");
        // A reader whose telemetry interface is null, owned by a local manager that must outlive
        // the shell reporting to it.
        CFakeStorageReader noTelemetry(nullptr);
        CTestManager       manager(&noTelemetry, m_pTrace, &m_cFormatter);
        CCounterItem*      counter = Counter(4, "mem");
        auto*              shell = new CScriptShell(&manager, Path("count.lua"));
        counter->PushChild(shell, nullptr);
        shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
        EXPECT_EQ(shell->GetState(), CScriptShell::eError);
        EXPECT_EQ(Logged(), (std::vector<std::string>{"m_iReader->Get_Custom_Interface failed",
                                                      "CScriptShell::eStopped != m_eState, 0, "}));
        // Pulled first, so that the counter does not delete the shell again; deleting it then
        // unlists it from the local manager.
        counter->PullChild(shell);
        delete shell;
        EXPECT_EQ(manager.m_cShells.Count(), 0u);
    }
}

TEST_F(ScriptShell, AShellOfAnUnboundCounterBindsOnceItsCounterIs)
{
    m_cRig.Describe(9, "late", 0, 10);
    m_cRig.telemetry.Add_Sample(5, 1.0, 9);
    // Made with no id, so the first start finds no counter to bind to and ends in error.
    auto* counter = new CCounterItem(m_cRig.model, "late");
    m_cCounters.push_back(counter);
    CScriptShell* shell = Shell(counter);

    counter->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    EXPECT_EQ(shell->GetState(), CScriptShell::eError);

    counter->SetId(9);
    counter->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    ASSERT_EQ(shell->GetState(), CScriptShell::eRunning);
    // The single sample, at time 5, with the description's limits 0 and 10.
    EXPECT_TRUE(Wait_For([&] { return shell->GetReport() == QStringLiteral("late [0, 10]: 1"); }, 30000));
    shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eUnchecked);
    // The fixture's reference plus one held by the shell, even after a failed attempt and a
    // successful one.
    EXPECT_EQ(m_pTrace->References(), 1 + 1) << "one reference held by the shell, not one per attempt";
}

TEST_F(ScriptShell, AScriptThatFailsStaysStoppedWithItsErrorAsTheReport)
{
    struct Case
    {
        const char* file;
        QByteArray  bytes;
        const char* report;
    };
    // A syntax error, a file with no push function, and an Init that raises. The level 0 in
    // error() adds no position, so the report is exactly "no".
    const Case cases[] = {
        {"syntax.lua", "function (", "<font color=\"red\"><b>ERROR</b>:</font> Can't load script"},
        {"empty.lua", "",
         "<font color=\"red\"><b>ERROR</b>:</font> Function \"K3_Telemetry_Push_Sample()\" doesn't exists!"},
        {"init.lua", "function K3_Telemetry_Push_Sample() end\nfunction K3_Telemetry_Init() error('no', 0) end",
         "no"},
    };
    // Every shell hangs on one counter. A failed shell stays listed, so three are listed once the
    // loop ends.
    CCounterItem* counter = Counter(1, "c");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        Write_Bytes(Path(c.file), c.bytes);
        CScriptShell* shell = Shell(counter, c.file);
        shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
        // The failure comes back from the worker that loads the script.
        EXPECT_TRUE(Wait_For([&] { return shell->GetState() == CScriptShell::eStopped; }, 30000));
        EXPECT_EQ(shell->GetChecked(CCounterItemBase::eColLua), CCounterItemBase::eUnchecked);
        EXPECT_EQ(Text(shell->GetReport()), c.report);
        EXPECT_EQ(Text(shell->PollReport()), c.report);
        EXPECT_EQ(shell->GetProgress(), 0.0);
    }
    EXPECT_EQ(m_pManager->m_cShells.Count(), 3u);
    // Missing files are never created by starting a script.
    CScriptShell* missing = Shell(counter, "missing.lua");
    missing->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    EXPECT_TRUE(Wait_For([&] { return missing->GetState() == CScriptShell::eStopped; }, 30000));
    EXPECT_FALSE(QFile::exists(Path("missing.lua")));
}

// Made in mixed order on purpose: the list groups shells by counter, with a's shells first because
// a was listed first, each counter's shells in the order they started.
TEST_F(ScriptShell, ACountersShellsStayTogetherInTheListEachOnce)
{
    CCounterItem* a = Counter(1, "a");
    CCounterItem* b = Counter(2, "b");
    CScriptShell* a1 = Shell(a);
    CScriptShell* b1 = Shell(b);
    CScriptShell* a2 = Shell(a);
    CScriptShell* a3 = Shell(a);
    CScriptShell* b2 = Shell(b);
    CScriptShell* a4 = Shell(a);
    for (CScriptShell* shell : {a1, b1, a2, a3, b2, a4})
    {
        shell->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
        ASSERT_EQ(shell->GetState(), CScriptShell::eRunning);
    }
    EXPECT_EQ(m_pManager->Listed(), (std::vector<CScriptShell*>{a1, a2, a3, a4, b1, b2}));

    // A restart takes the shell off and puts it after its counter's others; adding twice adds nothing.
    a2->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    // The shell is already listed, so Add reports success and the order stays as the restart left
    // it.
    EXPECT_TRUE(m_pManager->m_cShells.Add(a2, nullptr, nullptr, nullptr));
    EXPECT_EQ(m_pManager->Listed(), (std::vector<CScriptShell*>{a1, a3, a4, a2, b1, b2}));
    // A null shell is refused by both Add and Del.
    EXPECT_FALSE(m_pManager->m_cShells.Add(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(m_pManager->m_cShells.Del(nullptr));

    // Unchecking the counter stops all four of its shells at once.
    a->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eUnchecked);
    EXPECT_EQ(m_pManager->Listed(), (std::vector<CScriptShell*>{b1, b2}));
    // Del of a shell that is no longer listed returns false.
    EXPECT_FALSE(m_pManager->m_cShells.Del(a1));
}

TEST_F(ScriptShell, ReportPageEscapesNamesAndKeepsScriptHtml)
{
    // The file name carries an &, the description holds HTML, and Init raises HTML text; each of
    // these shows whether the page escapes or keeps it.
    Write_Bytes(Path("a&b.lua"), "-- <Info><i>fancy</i></Info>\nfunction K3_Telemetry_Push_Sample() end\n"
                                 "function K3_Telemetry_Init() error('<b>bad</b>', 0) end");
    CCounterItem* first = Counter(1, "one");
    // A full user name with markup, which the title must escape; the second counter has none, so
    // its title uses its plain name.
    first->SetFullUserName(QStringLiteral("<b>x</b>"));
    CCounterItem* second = Counter(2, "two");
    CScriptShell* s1 = Shell(first, "a&b.lua");
    CScriptShell* s2 = Shell(second, "a&b.lua");
    s1->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    s2->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);

    const QString title = QStringLiteral("<table border=\"0\" bgcolor=\"#0d0d0d\" width=\"100%\" cellspacing=\"0\" "
                                         "cellpadding=\"5\"><tr><td align=\"center\"><b><font color=\"#00b300\">");
    const QString line = QStringLiteral("<table border=\"0\" bgcolor=\"#333333\" width=\"100%\" cellspacing=\"0\" "
                                        "cellpadding=\"3\"><tr><td><font color=\"#00ff00\">");
    // A shell that failed shows "No description" and a progress of 0.0%. Its file name is escaped,
    // while its error text is appended as raw HTML.
    const QString shellLine = line + QStringLiteral("No description {a&amp;b.lua}/{Progress 0.0%}</font></td></tr>"
                                                    "</table><b>bad</b>");
    // One title and one shell line for each counter, with counters separated by <br>.
    const QString expected = title + QStringLiteral("&lt;b&gt;x&lt;/b&gt;</font></b></td></tr></table>") + shellLine +
                             QStringLiteral("<br>") + title + QStringLiteral("two</font></b></td></tr></table>") +
                             shellLine;
    // Both start on their workers and fail there.
    EXPECT_TRUE(Wait_For([&] { return m_pManager->m_cShells.Report() == expected; }, 30000));
    EXPECT_EQ(Text(m_pManager->m_cShells.Report()), Text(expected));

    // A running script's description is escaped too.
    Write_Bytes(Path("d.lua"), "-- <Info>1 < 2 & \"%1\"</Info>\nfunction K3_Telemetry_Push_Sample() end");
    CScriptShell* s3 = Shell(second, "d.lua");
    s3->SetChecked(CCounterItemBase::eColLua, CCounterItemBase::eChecked);
    ASSERT_EQ(s3->GetState(), CScriptShell::eRunning);
    // Quotes and ampersands are escaped, and "%1" comes through unchanged.
    const QString escaped = QStringLiteral("1 &lt; 2 &amp; &quot;%1&quot; {d.lua}/{Progress ");
    EXPECT_TRUE(Wait_For([&] { return m_pManager->m_cShells.Report().contains(escaped); }, 30000))
        << Text(m_pManager->m_cShells.Report());
}

TEST_F(ScriptShell, LoadFileReadsOnlyWhatARegularFileHolds)
{
    struct Case
    {
        const char* name;
        QByteArray  bytes;
        QString     text;
    };
    // A byte order mark is dropped only when all three bytes are present; two bytes of it are kept
    // as fromUtf8 decodes them. The text ends at the first zero byte, and an empty file or a lone
    // mark gives an empty text.
    const Case cases[] = {
        {"empty", QByteArray(), QString()},
        {"mark only", QByteArray("\xEF\xBB\xBF"), QString()},
        {"one byte", QByteArray("x"), QStringLiteral("x")},
        {"two bytes", QByteArray("ab"), QStringLiteral("ab")},
        {"half a mark", QByteArray("\xEF\xBB"), QString::fromUtf8("\xEF\xBB")},
        {"marked text", QByteArray("\xEF\xBB\xBFn = 1\n"), QStringLiteral("n = 1\n")},
        {"plain text", QByteArray("n = '\xC3\xA9'"), QString::fromUtf8("n = '\xC3\xA9'")},
        {"zero byte", QByteArray("a = 1\0b = 2", 11), QStringLiteral("a = 1")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write_Bytes(Path("f.lua"), c.bytes);
        // No manager is needed just to read the file.
        CScriptShell shell(nullptr, Path("f.lua"));
        EXPECT_EQ(Text(shell.LoadFile()), Text(c.text));
    }

    // A missing file gives an empty text and is not created by the read.
    EXPECT_EQ(Text(CScriptShell(nullptr, Path("none.lua")).LoadFile()), "");
    EXPECT_FALSE(QFile::exists(Path("none.lua")));
    ASSERT_TRUE(QDir(QString::fromStdString(m_cFolder.Path())).mkdir(QStringLiteral("dir.lua")));
    EXPECT_EQ(Text(CScriptShell(nullptr, Path("dir.lua")).LoadFile()), "");
    // A FIFO is not a regular file, so it gives an empty text.
    ASSERT_EQ(mkfifo(Path("pipe.lua").toUtf8().constData(), 0600), 0);
    EXPECT_EQ(Text(CScriptShell(nullptr, Path("pipe.lua")).LoadFile()), "");
    // Too large by one byte (a sparse file).
    Write_Bytes(Path("big.lua"), "x");
    // truncate extends the file to MAX_FILE + 1 bytes without writing them, one byte past the
    // largest size LoadFile reads.
    ASSERT_EQ(truncate(Path("big.lua").toUtf8().constData(), static_cast<off_t>(CScriptShell::MAX_FILE + 1)), 0);
    EXPECT_EQ(Text(CScriptShell(nullptr, Path("big.lua")).LoadFile()), "");
}
} // namespace

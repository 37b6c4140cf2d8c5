// Opening stored streams from files and folders over a real core with the fixture plug-ins: the storage fixture
// opens paths naming "open-FixStorageA", everything else goes to the provider's import; both write their calls to
// the fixture journal, which shows the order in which files were offered.
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DialogFolder.h"
#include "FixtureSupport.h"
#include "Shared/Clock.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "gTree.h"

namespace fs = std::filesystem;

namespace
{
const std::string OPENED = "FixStorageA Open_Storage ";
const std::string IMPORTED = "FixProviderA Import ";

class OpenFiles : public CWindowTest
{
protected:
    void SetUp() override
    {
        // Named before the core loads the fixture plug-ins, so that the journal holds all they were asked.
        setenv(Fixture::ENV_JOURNAL, (m_cTemp / "journal.txt").c_str(), 1);
        Fixture::Clear_Events();
        CWindowTest::SetUp();
        fs::create_directories(m_cTemp / "tree/sub");
    }

    void TearDown() override
    {
        CWindowTest::TearDown();
        unsetenv(Fixture::ENV_JOURNAL);
    }

    std::string File(const std::string& name)
    {
        const std::string path = m_cTemp / name;
        std::ofstream(path) << "stored";
        return path;
    }

    // The tree of the tests: three stored streams (one without a dot), one file per provider kind of import.
    void Make_Tree()
    {
        for (const char* name : {"tree/open-FixStorageA-a1.k3t", "tree/open-FixStorageA-B2.k3t",
                                 "tree/open-FixStorageA-noext", "tree/sub/open-FixStorageA-c3.k3t",
                                 "tree/import-FixProviderA-x.k3d", "tree/plain.txt"}) {
            File(name);
        }
    }

    // The journal lines that start with prefix, with the prefix and the temp folder cut off.
    std::vector<std::string> Journal(const std::string& prefix)
    {
        std::ifstream file(m_cTemp / "journal.txt");
        std::vector<std::string> found;
        std::string line;
        const std::string folder = m_cTemp.Path() + "/";
        while (std::getline(file, line)) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                std::string path = line.substr(prefix.size());
                if (path.compare(0, folder.size(), folder) == 0) {
                    path = path.substr(folder.size());
                }
                found.push_back(path);
            }
        }
        return found;
    }

    int Streams() const { return static_cast<int>(Stream_Rows().size()); }

    void Set_Auto_View(int index)
    {
        CProperty* property = nullptr;
        ASSERT_TRUE(m_pCore->Core()->Get_Properties()->Get_SubItem("Core/User Interface/Auto view", property));
        property->Set_Current_Index(index);
        property->Release();
    }

    void Expect_Tree_Opened()
    {
        const std::vector<std::string> every = {"tree/import-FixProviderA-x.k3d", "tree/open-FixStorageA-a1.k3t",
                                                "tree/open-FixStorageA-B2.k3t", "tree/plain.txt",
                                                "tree/sub/open-FixStorageA-c3.k3t"};
        EXPECT_EQ(every, Journal(OPENED));
        EXPECT_EQ((std::vector<std::string>{"tree/import-FixProviderA-x.k3d", "tree/plain.txt"}),
                  Journal(IMPORTED));
        EXPECT_EQ(3, Streams());
    }

    CTempFolder m_cTemp;
};
} // namespace

TEST_F(OpenFiles, AFolderOpensInCaseInsensitiveOrderAndTheRestIsImported)
{
    Set_Auto_View(0);
    Make_Tree();
    QStringList paths{QString::fromStdString(m_cTemp / "tree"), QString::fromStdString(m_cTemp / "missing")};
    m_pWindow->Open_Files(paths);
    EXPECT_TRUE(paths.isEmpty());
    Expect_Tree_Opened();
    EXPECT_EQ(0u, m_pWindow->GetViewersCount());
}

TEST_F(OpenFiles, AutoViewGivesViewersToTheFirstSixPositionsOnly)
{
    Set_Auto_View(1);
    QStringList paths;
    // Position 2 is an import: it uses up a position without a viewer.
    for (const char* name : {"g-open-FixStorageA.k3t", "a-open-FixStorageA.k3t", "b-open-FixStorageA.k3t",
                             "c-import.k3d", "D-open-FixStorageA.k3t", "e-open-FixStorageA.k3t",
                             "f-open-FixStorageA.k3t"}) {
        paths.append(QString::fromStdString(File(name)));
    }
    m_pWindow->Open_Files(paths);
    EXPECT_EQ(6, Streams());
    EXPECT_EQ(5u, m_pWindow->GetViewersCount());
    EXPECT_EQ((std::vector<std::string>{"c-import.k3d"}), Journal(IMPORTED));
    // The last position, g, has none.
    const std::vector<std::string> opened = Journal(OPENED);
    ASSERT_EQ(7u, opened.size());
    EXPECT_EQ("g-open-FixStorageA.k3t", opened.back());
}

TEST_F(OpenFiles, ADroppedFolderOpensTheSameFilesAndOnlyUrlsAreAccepted)
{
    Make_Tree();
    QMimeData urls;
    urls.setUrls({QUrl::fromLocalFile(QString::fromStdString(m_cTemp / "tree"))});
    QMimeData text;
    text.setText("not a file");

    QDragEnterEvent enterText(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_pWindow.get(), &enterText);
    EXPECT_FALSE(enterText.isAccepted());
    QDragEnterEvent enterUrls(QPoint(5, 5), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_pWindow.get(), &enterUrls);
    EXPECT_TRUE(enterUrls.isAccepted());

    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_pWindow.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    Expect_Tree_Opened();
}

TEST_F(OpenFiles, TheMenusOpenOrImportWithoutViewers)
{
    Make_Tree();
    Set_Auto_View(1);
    m_pWindow->Open_Folder_Tree(QString::fromStdString(m_cTemp / "tree"), false);
    // Open folder asks the storages only.
    EXPECT_EQ(5u, Journal(OPENED).size());
    EXPECT_TRUE(Journal(IMPORTED).empty());
    EXPECT_EQ(3, Streams());

    m_pWindow->Open_Folder_Tree(QString::fromStdString(m_cTemp / "tree"), true);
    // Import folder asks the providers only.
    EXPECT_EQ(5u, Journal(OPENED).size());
    EXPECT_EQ(5u, Journal(IMPORTED).size());
    EXPECT_EQ(3, Streams());

    m_pWindow->Open_Chosen_Files({QString::fromStdString(m_cTemp / "tree/plain.txt"),
                                  QString::fromStdString(m_cTemp / "tree/open-FixStorageA-a1.k3t")},
                                 GetTickCount());
    EXPECT_EQ(7u, Journal(OPENED).size());
    EXPECT_EQ(6u, Journal(IMPORTED).size());
    // a1 is listed already: its row is chosen, not doubled.
    EXPECT_EQ(3, Streams());
    EXPECT_EQ(0u, m_pWindow->GetViewersCount());
}

// A stored stream that a storage knows and cannot read is never passed over in silence: the status bar tells how
// many, and its tool tip each one and why, until an opening that opens all.
TEST_F(OpenFiles, StreamsThatCannotBeOpenedAreCountedOnTheStatusBarWithEachOneAndWhy)
{
    QLabel* line = m_pWindow->Open_Failures();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->objectName(), "m_pOpenFailures");
    m_pWindow->show();
    Make_Tree();
    const std::string first = File("tree/leak-FixStorageA-1.k3t");
    const std::string second = File("tree/sub/leak-FixStorageA-2.k3t");
    m_pWindow->Open_Folder_Tree(QString::fromStdString(m_cTemp / "tree"), false);
    EXPECT_EQ(3, Streams()) << "the others are listed";
    ASSERT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(),
              "2 stored streams or folders could not be opened: damaged or cut short (the log tells more)");
    for (const std::string& path : {first, second}) {
        EXPECT_TRUE(line->toolTip().contains(QString::fromStdString(path) + ": damaged"))
            << line->toolTip().toStdString();
    }
    QStringList paths{QString::fromStdString(File("open-FixStorageA-fine.k3t"))};
    m_pWindow->Open_Files(paths);
    EXPECT_FALSE(line->isVisible()) << "the last opening opened all";

    // Causes that differ are told in the tool tip only; many paths end in a count.
    QStringList failures;
    for (int i = 0; i < 25; ++i) {
        failures << QString("/data/s%1/Trace.k3t: %2").arg(i).arg(i ? "the server is out of open files" : "gone");
    }
    QString text;
    QString tip;
    DEzovez::Open_Failures_Text(failures.mid(0, 1), text, tip);
    EXPECT_EQ(text, "1 stored stream or folder could not be opened: gone");
    DEzovez::Open_Failures_Text(failures, text, tip);
    EXPECT_EQ(text, "25 stored streams or folders could not be opened");
    EXPECT_TRUE(tip.contains("/data/s19/Trace.k3t: the server is out of open files"));
    EXPECT_FALSE(tip.contains("/data/s20/"));
    EXPECT_TRUE(tip.endsWith("... and 5 more"));
    DEzovez::Open_Failures_Text({}, text, tip);
    EXPECT_TRUE(text.isEmpty() && tip.isEmpty());
}

// No dialog starts at the root of the disk: the first in the data folder, the next where the user chose last.
TEST_F(OpenFiles, TheFileDialogsStartInTheDataFolderThenInTheFolderLastUsed)
{
    const QString data = QString::fromStdString(m_cTemp / "data");
    ASSERT_TRUE(QDir().mkpath(data + "/Zelmar"));
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    const bool had = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    DialogFolder::Forget();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_cTemp / "picked")));
    const QString chosen = QString::fromStdString(File("picked/open-FixStorageA-start.fix"));

    struct sCase
    {
        QAction* action;
        QString start;      // the folder the dialog shows first
        bool accept;
    };
    const sCase cases[] = {
        {m_pWindow->Form().m_pOpen_Files, data + "/Zelmar", true},
        {m_pWindow->Form().m_pOpen_Folder, QString::fromStdString(m_cTemp / "picked"), false},
        {m_pWindow->Form().m_pOpen_Files, QString::fromStdString(m_cTemp / "picked"), false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.action->text().toStdString());
        QString start;
        {
            CModalAnswerer answer({}, [&](QDialog* modal, bool again) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                ASSERT_NE(nullptr, dialog);
                if (!again) {
                    start = dialog->directory().absolutePath();
                }
                CModalAnswerer::Choose_File(dialog, c.accept ? chosen : QString());
            });
            c.action->trigger();
        }
        EXPECT_EQ(c.start, start);
    }
    if (had) {
        qputenv("XDG_DATA_HOME", saved);
    } else {
        qunsetenv("XDG_DATA_HOME");
    }
    DialogFolder::Forget();
}

TEST_F(OpenFiles, TheOpenFilesDialogOffersTheStorageFiltersFirstAndOpensTheChoice)
{
    const QString chosen = QString::fromStdString(File("open-FixStorageA-chosen.fix"));
    QString caption;
    QStringList filters;
    {
        CModalAnswerer answer({}, [&](QDialog* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(nullptr, dialog);
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            CModalAnswerer::Choose_File(dialog, chosen);
        });
        m_pWindow->Form().m_pOpen_Files->trigger();
    }
    EXPECT_EQ("Open files", caption);
    // One storage and one provider fixture, both with the same text.
    EXPECT_EQ((QStringList{"Fixture files (*.fix)", "Fixture files (*.fix)"}), filters);
    EXPECT_EQ(1, Streams());
    EXPECT_EQ((std::vector<std::string>{"open-FixStorageA-chosen.fix"}), Journal(OPENED));
}

TEST_F(OpenFiles, TheStartUpListOpensOnTheFirstShowingOnly)
{
    m_cStart.append(QString::fromStdString(File("open-FixStorageA-start.k3t")));
    m_pWindow->show();
    ASSERT_TRUE(Wait_For(
        [&] {
            QApplication::processEvents();
            return Streams() == 1;
        },
        30000));
    EXPECT_TRUE(m_cStart.isEmpty());
    m_pWindow->hide();
    m_pWindow->show();
    QApplication::processEvents();
    EXPECT_EQ(1u, Journal(OPENED).size());
}

TEST_F(OpenFiles, ImportsThatRunLongerThanASecondShowTheirProgressInTheStatusBar)
{
    uint32_t now = 50000;
    m_pWindow->Set_Clock([&now] { return now; });
    QProgressBar* bar = m_pWindow->Import_Progress();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->objectName(), "m_pImportProgress");
    m_pWindow->show();

    struct sStep
    {
        const char* what;
        const char* import;     // told to the provider first, when not null
        uint32_t advance;       // milliseconds the clock goes on before the tick
        bool shown;
        int value;              // per thousand, when shown
    };
    const sStep steps[] = {
        {"nothing imported", nullptr, 0, false, 0},
        {"an import starts", "progress:0:4000", 0, false, 0},
        {"under a second", "progress:1000:4000", 999, false, 0},
        {"past a second", nullptr, 1, true, 250},
        {"further on", "progress:3000:4000", 200, true, 750},
        {"done", "progress:0:0", 200, false, 0},
        {"a short one starts", "progress:10:100", 200, false, 0},
        {"and ends within the second", "progress:100:100", 900, false, 0},
        {"a new one waits its own second", "progress:1:100", 200, false, 0},
        {"and shows after it", nullptr, 1000, true, 10},
    };
    for (const sStep& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.import) {
            ASSERT_EQ(m_pCore->Core()->Import(step.import), 0);
        }
        now += step.advance;
        m_pWindow->SLT_TimerTreeUpdate();
        EXPECT_EQ(bar->isVisible(), step.shown);
        if (step.shown) {
            EXPECT_EQ(bar->value(), step.value);
        }
    }
    m_pWindow->grab().save("OpenFiles-import-progress.png");
}

TEST_F(OpenFiles, WhatTheServerRefusedOrDroppedShowsInTheStatusBarWithDetailsInItsToolTip)
{
    QLabel* line = m_pWindow->Server_Counts();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->objectName(), "m_pServerCounts");
    m_pWindow->show();
    m_pWindow->SLT_TimerTreeUpdate();
    EXPECT_FALSE(line->isVisible());     // nothing refused or dropped: nothing to say

    ASSERT_EQ(m_pCore->Core()->Import("counts:12:70000"), 0);
    m_pWindow->SLT_TimerTreeUpdate();
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), "Server since start: 12 streams refused, 70000 hellos dropped");
    EXPECT_TRUE(line->toolTip().contains("12 new streams refused"));
    EXPECT_TRUE(line->toolTip().contains("70000 hellos dropped: more new connections a second"));
    // Through the core's sum of its providers' counts, as every count comes.
    ASSERT_EQ(m_pCore->Core()->Import("counts:12:70000:3"), 0);
    m_pWindow->SLT_TimerTreeUpdate();
    EXPECT_EQ(line->text(),
              "Server since start: 12 streams refused, 3 streams refused for want of memory, 70000 hellos dropped");
    EXPECT_TRUE(line->toolTip().contains(
        "3 new streams refused for want of memory: the live streams held all the memory they may"));
    // A provider that counts programs: each once, the attempts in the tool tip; a program shut out (none of its
    // streams taken) apart from one refused a stream beside those it has, which is not read as shut out.
    struct sMemoryCase
    {
        const char* counts;
        const char* line;
        const char* tip;
    };
    const sMemoryCase memoryCases[] = {
        {"counts:12:70000:30:2",
         "Server since start: 12 streams refused, 2 programs refused further streams for want of memory, 70000 "
         "hellos dropped",
         "2 programs refused further streams while their other streams went on for want of memory in 30 attempts"},
        {"counts:12:70000:30:2:2",
         "Server since start: 12 streams refused, 2 programs shut out for want of memory, 70000 hellos dropped",
         "2 programs shut out (none of their streams taken) for want of memory in 30 attempts"},
        {"counts:12:70000:30:3:1",
         "Server since start: 12 streams refused, 1 program shut out and 2 programs refused further streams for "
         "want of memory, 70000 hellos dropped",
         "1 program shut out (none of its streams taken) and 2 programs refused further streams while their other "
         "streams went on for want of memory in 30 attempts"},
    };
    for (const sMemoryCase& c : memoryCases) {
        SCOPED_TRACE(c.counts);
        ASSERT_EQ(m_pCore->Core()->Import(c.counts), 0);
        m_pWindow->SLT_TimerTreeUpdate();
        EXPECT_EQ(line->text(), c.line);
        EXPECT_TRUE(line->toolTip().contains(c.tip)) << line->toolTip().toStdString();
    }

    // Every count the server end tells has its words, in the line and in the tool tip, in the singular for one.
    struct sCase
    {
        uint64_t count;
        const char* line;
        const char* tip;
    };
    const sCase cases[] = {
        {1,
         "Server since start: 1 stream refused, 1 stream refused for want of open files, 1 stream refused for "
         "want of storage, 1 stream refused for want of memory, 1 window not acknowledged, 1 silent stream ended, "
         "1 client evicted, 1 hello dropped, 1 hello from "
         "a port heard within 2 s dropped, 1 trace stream not kept, 1 telemetry stream not kept, 1 datagram of an "
         "unknown sender, 1 socket drop, 1 malformed datagram, 1 record of an unopened channel",
         "1 record of a channel that never announced itself: no stream holds it, so it was dropped"},
        {2,
         "Server since start: 2 streams refused, 2 streams refused for want of open files, 2 streams refused for "
         "want of storage, 2 streams refused for want of memory, 2 windows not acknowledged, 2 silent streams "
         "ended, 2 clients evicted, 2 hellos dropped, 2 hellos "
         "from ports heard within 2 s dropped, 2 trace streams not kept, 2 telemetry streams not kept, 2 datagrams "
         "of unknown senders, 2 socket drops, 2 malformed datagrams, 2 records of unopened channels",
         "2 records of channels that never announced themselves: no stream holds them, so they were dropped"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.count);
        Tz::stServerCounts counts{};
        counts.qwSize = sizeof(counts);
        for (uint64_t* count : {&counts.qwRefusedStreams, &counts.qwYieldedStreams, &counts.qwEvictedClients,
                                &counts.qwFloodHellos, &counts.qwStrangers, &counts.qwSocketDrops, &counts.qwMalformed,
                                &counts.qwRefusedWindows, &counts.qwOrphanRecords, &counts.qwNoFilesStreams,
                                &counts.qwNoStorageStreams, &counts.qwLivePortHellos, &counts.qwUnkeptTraceStreams,
                                &counts.qwUnkeptTelemetryStreams, &counts.qwNoMemoryStreams}) {
            *count = c.count;
        }
        QString text;
        QString tip;
        DEzovez::Server_Counts_Text(counts, text, tip);
        EXPECT_EQ(text, c.line);
        EXPECT_EQ(tip.count('\n'), 15);
        EXPECT_TRUE(tip.contains(c.tip)) << tip.toStdString();
        // What the count knows, never more: the sender may as well have gone without a bye.
        const QString heard = "whose sender" + QString(c.count == 1 ? " was" : "s were") + " heard in the last 2 s";
        EXPECT_TRUE(tip.contains(heard)) << tip.toStdString();
        EXPECT_FALSE(tip.contains("kept their connection") || tip.contains("kept its connection"));
        // What to raise, for a stream refused for want of memory.
        EXPECT_TRUE(tip.contains("as much as \"Memory limit (MB)\" of \"Provider: K3 network\"")) << tip.toStdString();
        // Which plug-in is missing, for a stream that no storage keeps.
        EXPECT_TRUE(tip.contains("\"Storage: K3 Telemetry v2\" is missing")) << tip.toStdString();
        EXPECT_TRUE(tip.contains("\"Storage: K3 Trace\" is missing")) << tip.toStdString();
    }
}

// A program refused for want of open files (or of storage, or of memory) starts over and asks again, every second or
// so: the line counts the programs, each once, and the tool tip tells the attempts too. Attempts of programs past
// those the server remembers are counted as attempts, and the line says so. From a provider that counts no programs
// the attempts read as streams, as before.
TEST_F(OpenFiles, TheRefusalLinesCountProgramsAndTheirToolTipTheAttempts)
{
    struct sCase
    {
        uint64_t filesPrograms;
        uint64_t filesAttempts;
        uint64_t storagePrograms;
        uint64_t storageAttempts;
        const char* line;
        std::vector<const char*> tips;
        uint64_t memoryPrograms = 0;
        uint64_t memoryAttempts = 0;
        uint64_t filesUnremembered = 0;
        uint64_t memoryUnremembered = 0;
        uint64_t memoryShutOut = 0;
    };
    const sCase cases[] = {
        {120, 2106, 0, 0, "Server since start: 120 programs refused for want of open files",
         {"120 programs refused for want of open files in 2106 attempts (a refused program starts over and asks "
          "again): the server was out of open files", "their senders were told"}},
        {1, 14, 2, 2,
         "Server since start: 1 program refused for want of open files, 2 programs refused for want of storage",
         {"1 program refused for want of open files in 14 attempts", "its sender was told",
          "2 programs refused for want of storage in 2 attempts (a refused program starts over and asks again): their "
          "storages could not be made"}},
        {0, 0, 1, 1, "Server since start: 1 program refused for want of storage",
         {"1 program refused for want of storage in 1 attempt (", "its storage could not be made"}},
        {0, 3, 0, 1,
         "Server since start: 3 streams refused for want of open files, 1 stream refused for want of storage",
         {"3 new streams refused for want of open files: the server was out of open files",
          "1 new stream refused for want of storage: its storage could not be made"}},
        // Three programs shut out for want of memory, asking again for ten minutes.
        {0, 0, 0, 0, "Server since start: 3 programs shut out for want of memory",
         {"3 programs shut out (none of their streams taken) for want of memory in 1734 attempts (a refused program "
          "starts over and asks again): the live streams held all the memory they may",
          "as much as \"Memory limit (MB)\""},
         3, 1734, 0, 0, 3},
        // 4,106 programs refused for want of open files, more than the server remembers at once: of the 82,120
        // attempts, 78,024 were of programs it could not remember, told apart and not counted twice.
        {4096, 82120, 0, 0,
         "Server since start: 4096 programs and 78024 attempts of others refused for want of open files",
         {"4096 programs refused for want of open files in 4096 attempts (a refused program starts over and asks "
          "again), and 78024 attempts of others: programs past those the server remembers at once, counted by "
          "attempt since it cannot tell whose they are: the server was out of open files"},
         0, 0, 78024},
        {0, 0, 0, 0, "Server since start: 1 program shut out and 1 attempt of others refused for want of memory",
         {"1 program shut out (none of its streams taken) for want of memory in 1 attempt (",
          "and 1 attempt of others: programs past"},
         1, 2, 0, 1, 1},
        {0, 0, 0, 0, "Server since start: 1 program refused further streams and 1 attempt of others refused for want "
                     "of memory",
         {"1 program refused further streams while its other streams went on for want of memory in 1 attempt ("}, 1,
         2, 0, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.line);
        Tz::stServerCounts counts{};
        counts.qwSize = sizeof(counts);
        counts.qwNoFilesPrograms = c.filesPrograms;
        counts.qwNoFilesStreams = c.filesAttempts;
        counts.qwNoStoragePrograms = c.storagePrograms;
        counts.qwNoStorageStreams = c.storageAttempts;
        counts.qwNoMemoryPrograms = c.memoryPrograms;
        counts.qwNoMemoryStreams = c.memoryAttempts;
        counts.qwNoFilesUnremembered = c.filesUnremembered;
        counts.qwNoMemoryUnremembered = c.memoryUnremembered;
        counts.qwNoMemoryShutOutPrograms = c.memoryShutOut;
        QString text;
        QString tip;
        DEzovez::Server_Counts_Text(counts, text, tip);
        EXPECT_EQ(c.line, text.toStdString());
        for (const char* part : c.tips) {
            EXPECT_TRUE(tip.contains(part)) << part << "\nin: " << tip.toStdString();
        }
    }
}

// The first line of the status bar counts the open files left in the singular for one, and takes the name of what
// it refused as it is, whatever it holds.
TEST_F(OpenFiles, TheRefusedLineSaysOneOpenFileInTheSingular)
{
    struct sCase
    {
        const char* what;
        size_t left;
        const char* line;
    };
    const sCase cases[] = {
        {"Viewer", 1, "Viewer not opened: only 1 open file left"},
        {"Viewer", 0, "Viewer not opened: only 0 open files left"},
        {"Open folder", 31, "Open folder not opened: only 31 open files left"},
        {"Odd %1 and %2 name", 2, "Odd %1 and %2 name not opened: only 2 open files left"},
    };
    for (const sCase& c : cases) {
        EXPECT_EQ(c.line, DEzovez::Refused_Text(c.what, c.left).toStdString());
    }
}

TEST_F(OpenFiles, AStreamListedAlreadyIsSelectedInsteadOfListedAgain)
{
    Set_Auto_View(1);
    const std::string file = File("tree/open-FixStorageA-kept.k3t");
    fs::create_symlink(file, m_cTemp / "link-to-kept.k3t");
    // The stream as the subscription lists it while it is received: kept at the file, with its live stream.
    Tz::IStorageReader* reader = Fixture::New_Reader("live", Tz::GUID_STREAM_TRACE, "opened", file.c_str());
    Tz::IStreamEx* stream = Fixture::New_Stream("live", "opened");
    QTreeWidgetItemStream* live = nullptr;
    ASSERT_EQ(1, m_pWindow->TreeWidget_Add(reader, stream, &live));
    stream->Release();
    reader->Release();
    ASSERT_NE(live, nullptr);
    File("tree/open-FixStorageA-other.k3t");

    struct sCase
    {
        const char* what;
        std::function<void()> open;
    };
    const sCase cases[] = {
        {"its file handed over", [&] {
             QStringList paths{QString::fromStdString(file)};
             m_pWindow->Open_Files(paths);
         }},
        {"through a link and a detour", [&] {
             QStringList paths{QString::fromStdString(m_cTemp / "link-to-kept.k3t"),
                               QString::fromStdString(m_cTemp / "tree/../tree/open-FixStorageA-kept.k3t")};
             m_pWindow->Open_Files(paths);
         }},
        {"its folder opened from the menu", [&] {
             m_pWindow->Open_Folder_Tree(QString::fromStdString(m_cTemp / "tree"), false);
         }},
        {"chosen in the file dialog", [&] {
             m_pWindow->Open_Chosen_Files({QString::fromStdString(file)}, GetTickCount());
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_pWindow->Form().m_pNodes->setCurrentItem(nullptr);
        c.open();
        // One row for the stream, besides the other stream of the folder once that was opened.
        int rows = 0;
        for (QTreeWidgetItemStream* item : Stream_Rows()) {
            rows += item->Stored_Path() == QString::fromStdString(file) ? 1 : 0;
        }
        EXPECT_EQ(1, rows);
        EXPECT_EQ(live, m_pWindow->Form().m_pNodes->currentItem());
    }
    EXPECT_EQ(2, Streams());
    // Auto view asks for the listed stream's viewer, which opens once only.
    EXPECT_TRUE(live->Has_Viewer());
    EXPECT_EQ(1u, m_pWindow->GetViewersCount());
}

TEST_F(OpenFiles, ACopyInAFileOfItsOwnNamesThatFileAfterItsDescription)
{
    // The original kept in a stream folder, its copy (an export) in a single file: the same stream otherwise.
    fs::create_directories(m_cTemp / "streams/Demo");
    const std::string folder = m_cTemp / "streams/Demo";
    Tz::IStorageReader* reader = Fixture::New_Reader("live", Tz::GUID_STREAM_TRACE, "opened", folder.c_str());
    QTreeWidgetItemStream* original = nullptr;
    ASSERT_EQ(1, m_pWindow->TreeWidget_Add(reader, nullptr, &original));
    reader->Release();
    QStringList paths{QString::fromStdString(File("Export-open-FixStorageA.k3t"))};
    m_pWindow->Open_Files(paths);

    const std::vector<QTreeWidgetItemStream*> items = Stream_Rows();
    ASSERT_EQ(2u, items.size());
    QTreeWidgetItemStream* copy = items[0] == original ? items[1] : items[0];
    EXPECT_EQ(original->parent(), copy->parent());
    EXPECT_EQ(original->text(0), copy->text(0));
    EXPECT_TRUE(original->Copy_Name().isEmpty());
    EXPECT_EQ("Export-open-FixStorageA.k3t", copy->Copy_Name().toStdString());
    EXPECT_EQ(original->text(2) + QString::fromUtf8(" \u2014 Export-open-FixStorageA.k3t"), copy->text(2));
    EXPECT_NE(original->text(2), copy->text(2));
}

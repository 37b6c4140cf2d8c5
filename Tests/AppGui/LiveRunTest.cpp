// One live run with the project's own plug-ins: the network provider on a loopback port of its own, the core's
// dispatcher, the K3 storages and the viewers, and a K3 client in this test that logs a few records and closes. The
// window shows the stream on-line, then finished. Files named as stored streams that hold none are counted on the
// status bar. At the open-file limit the window still does what is asked of it, or says why.
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "K3.h"
#include "K3Telemetry.h"
#include "Support/Descriptors.h"
#include "Support/FreePort.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "WindowSupport.h"
#include "dezovez.h"

namespace
{
std::string Config(uint16_t port, const std::string& storage)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n    <Core/>\n"
           "    <Element Name=\"Provider: K3 network\" GUID=\"{4CA06FED-F30A-4607-A5B7-3DB1FA7E775A}\" Flags=\"0\">\n"
           "        <Prop Name=\"Port\" Type=\"Int\" Flags=\"0\" Value=\"" + std::to_string(port) +
           "\" Min=\"0\" Max=\"65535\"/>\n"
           "        <Prop Name=\"Address\" Type=\"Text\" Flags=\"0\" Value=\"127.0.0.1\"/>\n"
           "    </Element>\n"
           "    <Element Name=\"Storage: K3 Trace\" GUID=\"{C5206AEB-D40A-BC07-65C6-2AB9FB8C992D}\" Flags=\"0\">\n"
           "        <Prop Name=\"Path\" Type=\"Text\" Flags=\"12\" Value=\"" + storage + "\"/>\n"
           "    </Element>\n"
           "    <Element Name=\"Storage: K3 Telemetry v2\" GUID=\"{9f770104-081f-48cd-98f7-5a1006f1ad60}\" "
           "Flags=\"0\">\n"
           "        <Prop Name=\"Path\" Type=\"Text\" Flags=\"12\" Value=\"" + storage + "\"/>\n"
           "    </Element>\n</Root>\n";
}

// The core with the project's plug-ins, its network provider on a free loopback port (`port`), storing in `storage`;
// none when no port could be had. Windows closed leave the application running for the next test.
std::unique_ptr<CTestCore> Start_Core(const CTempFolder& storage, uint16_t& port)
{
    QApplication::setQuitOnLastWindowClosed(false);
    return Start_On_Free_Port(
        port, [&](uint16_t candidate) { return std::make_unique<CTestCore>(Config(candidate, storage.Path())); });
}

QTreeWidgetItemStream* Find(DEzovez& window, const QString& name)
{
    for (QTreeWidgetItemIterator it(window.Form().m_pNodes); *it; ++it) {
        QTreeWidgetItemStream* stream = As_Stream(*it);
        if (stream && stream->text(0) == name) {
            return stream;
        }
    }
    return nullptr;
}
} // namespace

TEST(LiveRun, NetworkStreamGoesFromOnlineToFinished)
{
    CTempFolder storage;
    uint16_t port = 0;
    const std::unique_ptr<CTestCore> held = Start_Core(storage, port);
    ASSERT_TRUE(held) << "no port could be had";
    CTestCore& core = *held;
    QStringList files;
    auto window = std::make_unique<DEzovez>(core.Core(), files, nullptr, 0);
    window->Tick_Timer()->stop();

    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(port);
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "LiveRun", nullptr);
    ASSERT_NE(nullptr, trace);
    for (int i = 0; i < 10; ++i) {
        K3_TRACE_INFO(trace, nullptr, "live record %d", i);
    }
    const QString name = "LiveRun";
    auto state = [&]() {
        window->SLT_TimerTreeUpdate();
        QTreeWidgetItemStream* item = Find(*window, name);
        return item ? item->text(1) : QString();
    };
    EXPECT_TRUE(Wait_For([&] { return state() == "OnLine"; }, 60000)) << state().toStdString();

    // The client closes: the provider sees the stream end.
    trace->Release();
    client->Release();
    EXPECT_TRUE(Wait_For([&] { return state() == "Finished"; }, 60000)) << state().toStdString();
    QTreeWidgetItemStream* item = Find(*window, name);
    ASSERT_NE(nullptr, item);
    EXPECT_FALSE(item->Has_Stream());
    EXPECT_EQ(1, window->Form().m_pNodes->topLevelItemCount());
    window->close();
}

// Delete on a live stream, through the window: its program goes on logging. Every record it logged after the Delete
// is in the stream that follows or counted there as lost, in the colour of a loss, as its program counts them given
// up; and that stream's row does not point to the deleted one as holding the records before it.
TEST(LiveRun, AfterDeleteOnALiveStreamEveryRecordIsInTheNextStreamOrCountedThere)
{
    CTempFolder storage;
    uint16_t port = 0;
    const std::unique_ptr<CTestCore> held = Start_Core(storage, port);
    ASSERT_TRUE(held) << "no port could be had";
    QStringList files;
    auto window = std::make_unique<DEzovez>(held->Core(), files, nullptr, 0);
    window->Tick_Timer()->stop();
    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(port);
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Deleted", nullptr);
    ASSERT_NE(nullptr, trace);
    const QString name = "Deleted";
    for (int i = 0; i < 10; ++i) {
        K3_TRACE_INFO(trace, nullptr, "before the delete %d", i);
    }
    auto description = [&]() {
        window->SLT_TimerTreeUpdate();
        QTreeWidgetItemStream* item = Find(*window, name);
        return item ? item->text(2).toStdString() : std::string();
    };
    ASSERT_TRUE(Wait_For([&] { return description().rfind("10 records", 0) == 0; }, 60000)) << description();
    QTreeWidgetItemStream* deleted = Find(*window, name);
    ASSERT_NE(nullptr, deleted);
    window->Form().m_pNodes->setCurrentItem(deleted);
    window->Form().m_pAStream_Delete->trigger();
    ASSERT_EQ(nullptr, Find(*window, name));

    // Logged after the Delete, some perhaps while the deleted stream's last records were still on their way.
    constexpr uint64_t AFTER = 40;
    for (uint64_t i = 0; i < AFTER; ++i) {
        K3_TRACE_INFO(trace, nullptr, "after the delete %d", static_cast<int>(i));
    }
    // What the next stream's row says it holds and lost.
    auto counts = [&](uint64_t& stored, uint64_t& lost) {
        const std::string text = description();
        stored = std::strtoull(text.c_str(), nullptr, 10);
        const size_t at = text.find(" lost, ");
        const size_t from = at == std::string::npos ? at : text.rfind(", ", at);
        lost = from == std::string::npos ? 0 : std::strtoull(text.c_str() + from + 2, nullptr, 10);
        return !text.empty();
    };
    uint64_t stored = 0;
    uint64_t lost = 0;
    EXPECT_TRUE(Wait_For([&] { return counts(stored, lost) && stored + lost == AFTER; }, 60000))
        << description();
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    K3_Get_Losses(client, &losses);
    EXPECT_EQ(lost, uint64_t{losses.uDiscarded} + losses.uMaybe_Stored) << description();
    // The program goes on in the next stream, whose first record follows numbers the deleted stream held.
    constexpr uint64_t LATER = 5;
    for (uint64_t i = 0; i < LATER; ++i) {
        K3_TRACE_INFO(trace, nullptr, "later %d", static_cast<int>(i));
    }
    EXPECT_TRUE(Wait_For([&] { return counts(stored, lost) && stored + lost == AFTER + LATER; }, 60000))
        << description();
    EXPECT_EQ(std::string::npos, description().find("earlier stream")) << description();
    std::printf("next row: %s\n", description().c_str());
    QTreeWidgetItemStream* next = Find(*window, name);
    ASSERT_NE(nullptr, next);
    if (lost) {
        EXPECT_EQ(2, next->Get_State()) << "the colour of a loss: " << description();
    }
    trace->Release();
    client->Release();
    window->close();
}

// Random bytes under a stream file's name are no stream: Open folder counts each on the status bar with why, and
// passes over the files that are not named as streams.
TEST(LiveRun, OpenFolderCountsFilesNamedAsStreamsThatHoldNone)
{
    CTempFolder storage;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CTestCore> held = Start_Core(storage, port);
    ASSERT_TRUE(held) << "no port could be had";
    QStringList files;
    auto window = std::make_unique<DEzovez>(held->Core(), files, nullptr, 0);
    window->Tick_Timer()->stop();
    window->show();

    std::mt19937 random(7);
    const auto write = [&](const std::string& name) {
        const std::filesystem::path path(folder / name);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 4096; ++i) {
            out.put(static_cast<char>(random()));
        }
        return QString::fromStdString(path.string());
    };
    const std::vector<QString> streams = {write("stream-1/Trace.k3t"), write("stream-2/Telemetry.k3m"),
                                          write("copy.k3t")};
    write("notes.txt");
    write("run.k3d");   // a log file is imported, never opened as a stored stream

    window->Open_Folder_Tree(QString::fromStdString(folder.Path()), false);
    QLabel* line = window->Open_Failures();
    ASSERT_NE(nullptr, line);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ("3 stored streams or folders could not be opened: not a stream (no plug-in reads what it holds)",
              line->text().toStdString());
    for (const QString& path : streams) {
        EXPECT_TRUE(line->toolTip().contains(path + ": not a stream")) << line->toolTip().toStdString();
    }
    EXPECT_FALSE(line->toolTip().contains("notes.txt"));
    EXPECT_FALSE(line->toolTip().contains("run.k3d"));
    EXPECT_EQ(0, window->Form().m_pNodes->topLevelItemCount());
    window->resize(900, 300);
    EXPECT_TRUE(window->grab().save(QStringLiteral("OpenFolderNotAStream.png")));
    window->close();
}

namespace
{
int Stream_Rows(DEzovez& window)
{
    int rows = 0;
    for (QTreeWidgetItemIterator it(window.Form().m_pNodes); *it; ++it) {
        rows += As_Stream(*it) ? 1 : 0;
    }
    return rows;
}

// A program of the test: a client with a trace and a telemetry channel that logs on both.
struct sProgram
{
    IK3_Client* client = nullptr;
    IK3_Trace* trace = nullptr;
    IK3_Telemetry* telemetry = nullptr;
    uint16_t counter = 0;
    // The client alone: its socket.
    bool Connect(const std::string& options)
    {
        client = K3_Create_Client(options.c_str());
        return client != nullptr;
    }
    // Its channels, which announce themselves.
    bool Start(const std::string& options, int number)
    {
        if (!client && !Connect(options)) {
            return false;
        }
        const std::string name = "Filler " + std::to_string(number);
        trace = client ? K3_Create_Trace(client, name.c_str(), nullptr) : nullptr;
        telemetry = client ? K3_Create_Telemetry(client, (name + " counters").c_str(), nullptr) : nullptr;
        if (!trace || !telemetry || !telemetry->Create("Load", 0.0, 0.0, 100.0, 100.0, 1, &counter)) {
            return false;
        }
        Log();
        return true;
    }
    void Log()
    {
        K3_TRACE_INFO(trace, nullptr, "still here");
        telemetry->Add(counter, 42.0);
    }
    void End()
    {
        if (telemetry) {
            telemetry->Release();
        }
        if (trace) {
            trace->Release();
        }
        if (client) {
            client->Release();
        }
        telemetry = nullptr;
        trace = nullptr;
        client = nullptr;
    }
};
} // namespace

// Under an open-file limit of 200 live programs fill what the server gives to streams, and the window still does
// what is asked of it, or says on its status bar why it does not: File > Open files, Open folder, a hand-over and a
// double-click on a live stream each answer, and nothing ends or freezes the server.
TEST(LiveRun, AtTheDescriptorLimitEveryWindowActionAnswersOrSaysWhy)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer checks an object's dynamic type through a pipe it opens for the check: in a
    // process at its descriptor limit it reports sound objects as of an invalid type, at random.
    GTEST_SKIP() << "a process at its descriptor limit defeats the sanitizers' own checks";
#endif
    CTempFolder storage;
    CTempFolder handed;
    uint16_t port = 0;
    const std::unique_ptr<CTestCore> held = Start_Core(storage, port);
    ASSERT_TRUE(held) << "no port could be had";
    QStringList none;
    auto window = std::make_unique<DEzovez>(held->Core(), none, nullptr, 0);
    window->Tick_Timer()->stop();
    window->resize(1200, 500);
    window->show();
    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(port);

    // A stored stream to hand over: a program's telemetry, ended, its folder copied apart.
    {
        sProgram first;
        ASSERT_TRUE(first.Start(options, 0));
        ASSERT_TRUE(Wait_For([&] { window->SLT_TimerTreeUpdate(); return Stream_Rows(*window) == 2; }, 60000));
        first.End();
        ASSERT_TRUE(Wait_For(
            [&] {
                window->SLT_TimerTreeUpdate();
                for (QTreeWidgetItemIterator it(window->Form().m_pNodes); *it; ++it) {
                    QTreeWidgetItemStream* item = As_Stream(*it);
                    if (item && item->Has_Stream()) {
                        return false;
                    }
                }
                return true;
            },
            60000));
    }
    QString handOver;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage.Path())) {
        if (entry.path().filename() == "Telemetry.k3m") {
            // One copy for Open folder, one for the hand-over.
            std::filesystem::create_directories(handed / "folder");
            std::filesystem::copy(entry.path().parent_path(), handed / "folder/copy",
                                  std::filesystem::copy_options::recursive);
            std::filesystem::copy(entry.path().parent_path(), handed / "copy");
            handOver = QString::fromStdString(handed / "copy/Telemetry.k3m");
        }
    }
    ASSERT_FALSE(handOver.isEmpty());

    // The programs' sockets are made before the limit, as other processes' would be: what the limit leaves is the
    // server's.
    std::vector<sProgram> programs(40);
    for (sProgram& program : programs) {
        ASSERT_TRUE(program.Connect(options));
    }
    ASSERT_LT(Open_Descriptors(), 130u) << "the test needs room under its limit";
    size_t started = 0;
    QLabel* refused = window->Viewers_Refused();
    QLabel* failures = window->Open_Failures();
    {
        CDescriptorLimit limit(200);
        ASSERT_TRUE(limit.Set());
        // Programs start until the server refuses a stream for want of open files (or none can start at all).
        const auto noFiles = [&] { return held->Core()->Get_Server_Counts().qwNoFilesStreams; };
        for (; started < programs.size() && noFiles() == 0; started++) {
            if (!programs[started].Start(options, static_cast<int>(started) + 1)) {
                break;
            }
            const int rows = Stream_Rows(*window);
            Wait_For([&] { window->SLT_TimerTreeUpdate(); return Stream_Rows(*window) >= rows + 2 || noFiles(); },
                     10000);
        }
        ASSERT_TRUE(Wait_For([&] { return noFiles() > 0; }, 60000)) << started << " programs";
        std::printf("%zu programs, %d rows, %zu descriptors open under the limit of 200\n", started,
                    Stream_Rows(*window), Open_Descriptors());
        window->SLT_TimerTreeUpdate();

        // The window answers: its events run.
        const auto answers = [&] {
            bool fired = false;
            QTimer::singleShot(0, window.get(), [&fired] { fired = true; });
            return Wait_For([&] { QApplication::processEvents(); return fired; }, 60000);
        };
        // Whether a stream kept in that folder or below it is listed (live programs' rows come and go meanwhile).
        const auto listedFrom = [&](const std::string& folder) {
            const QString kept = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
            for (QTreeWidgetItemIterator it(window->Form().m_pNodes); *it; ++it) {
                QTreeWidgetItemStream* item = As_Stream(*it);
                if (item && !kept.isEmpty() &&
                    (item->Stored_Path() == kept || item->Stored_Path().startsWith(kept + "/"))) {
                    return true;
                }
            }
            return false;
        };
        // Told on a line the user can read: the first place of the status bar.
        const auto toldFirst = [&](QLabel* line) {
            return line->isVisible() && line->text().contains("open file") && line->x() < 20;
        };

        struct sDialog
        {
            const char* name;
            QAction* action;
            QString choose;     // accepted with this folder, or rejected when empty
        };
        const sDialog dialogs[] = {
            {"open-files", window->Form().m_pOpen_Files, QString()},
            {"open-folder", window->Form().m_pOpen_Folder, QString::fromStdString(handed / "folder")},
        };
        for (const sDialog& d : dialogs) {
            SCOPED_TRACE(d.name);
            refused->hide();
            bool shown = false;
            failures->hide();
            {
                CModalAnswerer answer({}, [&](QDialog* modal, bool again) {
                    auto* dialog = qobject_cast<QFileDialog*>(modal);
                    ASSERT_NE(nullptr, dialog);
                    if (!again) {
                        shown = true;
                        dialog->grab().save(SCREENSHOT_DIR "/QFileDialog-at-limit-" + QString(d.name) + ".png");
                    }
                    CModalAnswerer::Choose_File(dialog, d.choose);
                });
                d.action->trigger();
            }
            EXPECT_TRUE(shown || toldFirst(refused)) << "neither a dialog nor a reason";
            if (shown && !d.choose.isEmpty()) {
                // The stream in the chosen folder is listed, or the status bar says why not.
                EXPECT_TRUE(listedFrom(d.choose.toStdString()) || toldFirst(failures))
                    << failures->text().toStdString();
            }
            EXPECT_TRUE(answers());
            window->grab().save(SCREENSHOT_DIR "/DEzovez-at-limit-" + QString(d.name) + ".png");
        }

        // A hand-over: the stream is listed, or the status bar says it is out of open files (never damaged).
        {
            failures->hide();
            QStringList files{handOver};
            window->Open_Files(files);
            const bool listed = listedFrom(handed / "copy");
            EXPECT_TRUE(listed || toldFirst(failures)) << failures->text().toStdString();
            EXPECT_FALSE(failures->text().contains("damaged")) << failures->text().toStdString();
            EXPECT_TRUE(answers());
            window->grab().save(SCREENSHOT_DIR "/DEzovez-at-limit-hand-over.png");
        }

        // A double-click on a live stream: its viewer opens, or the status bar says why not.
        {
            QTreeWidgetItemStream* live = nullptr;
            for (QTreeWidgetItemIterator it(window->Form().m_pNodes); *it && !live; ++it) {
                QTreeWidgetItemStream* item = As_Stream(*it);
                live = item && item->Has_Stream() && !item->Has_Viewer() ? item : nullptr;
            }
            ASSERT_NE(nullptr, live);
            refused->hide();
            const unsigned int viewers = window->GetViewersCount();
            window->SLT_TreeWidget_Item_Open(live, 0);
            EXPECT_TRUE(window->GetViewersCount() == viewers + 1 || toldFirst(refused)) << "no viewer, no reason";
            EXPECT_TRUE(answers());
            window->grab().save(SCREENSHOT_DIR "/DEzovez-at-limit-double-click.png");
        }
        for (unsigned int i = 0; i < window->GetViewersCount(); i++) {
            if (Tz::IViewer* viewer = window->GetViewer(i)) {
                viewer->Close();
                viewer->Release();
            }
        }
        window->SLT_TimerTreeUpdate();
    }
    for (sProgram& program : programs) {
        program.End();
    }
    window->close();
    window.reset();
}

// One live run with the project's own plug-ins: the network provider on a loopback port of its own, the core's
// dispatcher and the K3 storages, and a K3 client in this test that logs a few records and closes. The window shows
// the stream on-line, then finished. Files named as stored streams that hold none are counted on the status bar.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "K3.h"
#include "Support/FreePort.h"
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
    QApplication::setQuitOnLastWindowClosed(false);
    CTempFolder storage;
    uint16_t port = 0;
    const std::unique_ptr<CTestCore> held = Start_On_Free_Port(
        port, [&](uint16_t candidate) { return std::make_unique<CTestCore>(Config(candidate, storage.Path())); });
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

// Random bytes under a stream file's name are no stream: Open folder counts each on the status bar with why, and
// passes over the files that are not named as streams.
TEST(LiveRun, OpenFolderCountsFilesNamedAsStreamsThatHoldNone)
{
    QApplication::setQuitOnLastWindowClosed(false);
    CTempFolder storage;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CTestCore> held = Start_On_Free_Port(
        port, [&](uint16_t candidate) { return std::make_unique<CTestCore>(Config(candidate, storage.Path())); });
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

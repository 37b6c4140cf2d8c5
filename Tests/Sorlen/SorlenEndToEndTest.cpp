// End to end with the real core and real plug-ins, offscreen: a K3 program logs over loopback UDP to the network
// provider, the trace storage keeps the stream, the trace viewer opens for it (asked of the core directly, and from
// zelmar's main window as a user opens a stream) and its pages, turned with the keyboard, show every message the
// storage holds.
// The core's headers come before Qt's, whose keyword macros would rewrite names they use.
#include "Engine/Zelmar.h"
#include "K3.h"
#include "dezovez.h"
#include "gTree.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Support/FreePort.h"
#include "Support/TempFolder.h"
#include "TraceFakes.h"

namespace
{

// One upper bound for every wait here, two minutes. It covers the child's logging, the storage
// catching up and the viewer noticing that the stream has ended.
constexpr int DEADLINE_MS = 120000;

// Runs a program given by its path (execv does no PATH search), waits for it and returns its exit
// code. A child ended by a signal gives 128 plus that signal's number, e.g. SIGKILL (9) gives 137.
// A program that could not be started gives 127.
int Run_Child(const std::vector<std::string>& arguments)
{
    // execv takes char*, so the strings are copied into a vector of our own. argv points into it,
    // and it stays alive until waitpid.
    std::vector<std::string> all = arguments;
    std::vector<char*> argv;
    for (std::string& argument : all)
    {
        argv.push_back(&argument[0]);
    }
    // execv needs the argument array to end with a null pointer.
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        // argv[0] is both the program's path and the child's own first argument.
        execv(argv[0], argv.data());
        // _exit rather than exit, so the forked copy runs none of the parent's atexit handlers and
        // flushes none of its stdio buffers.
        _exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so a stray signal does not cut the wait
    // short.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The plug-ins in a folder of their own, which becomes the working folder: the test program's own folder holds
// none, so the core looks there.
class CPluginFolder
{
public:
    // SORLEN_E2E_PLUGINS is a colon-separated list of paths. Each one is copied into <temp>/bin,
    // which then becomes the working folder.
    CPluginFolder()
    {
        const std::string plugins = m_cFolder / "bin";
        std::filesystem::create_directories(plugins);
        std::string files = SORLEN_E2E_PLUGINS;
        // Worked example for "a.so::b.so": begin 0, end 4 copies a.so; begin 5, end 5 is empty and
        // skipped; begin 6, end 10 copies b.so; begin 11 ends the loop.
        for (size_t begin = 0; begin < files.size();)
        {
            size_t end = files.find(':', begin);
            end = end == std::string::npos ? files.size() : end;
            if (end > begin)
            {
                const std::filesystem::path plugin = files.substr(begin, end - begin);
                // copy_file with default options fails on an existing target, so two paths with
                // the same file name throw here.
                std::filesystem::copy_file(plugin, plugins + "/" + plugin.filename().string());
            }
            begin = end + 1;
        }
        // The working folder is saved only after the copies, just before it is changed.
        m_sPrevious = std::filesystem::current_path().string();
        std::filesystem::current_path(plugins);
    }

    ~CPluginFolder()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing if the old folder cannot be
        // entered again.
        std::filesystem::current_path(m_sPrevious, ignored);
    }

    // Joins a name onto the temporary folder's path.
    std::string operator/(const std::string& name) const { return m_cFolder / name; }

private:
    // The destructor body runs before members are destroyed, so the working folder has already
    // left the temporary folder when m_cFolder goes.
    CTempFolder m_cFolder;
    std::string m_sPrevious;
};

// Writes the core's configuration: the network provider listens on loopback at the given port, and
// trace storage goes under <folder>/traces. Returns the file's path.
std::string Write_Config(const CPluginFolder& folder, uint16_t port)
{
    const std::string path = folder / "Zelmar.xml";
    // trunc lets a retry with another candidate port overwrite the file an earlier attempt wrote.
    std::ofstream config(path, std::ios::trunc);
    config << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n    <Core/>\n"
           << "    <Element Name=\"Provider: K3 network\" GUID=\"{4CA06FED-F30A-4607-A5B7-3DB1FA7E775A}\" Flags=\"0\">\n"
           << "        <Prop Name=\"Port\" Desc=\"\" Type=\"Int\" Flags=\"0\" Value=\"" << port
           << "\" Min=\"0\" Max=\"65535\"/>\n"
           << "        <Prop Name=\"Address\" Desc=\"\" Type=\"Text\" Flags=\"0\" Value=\"127.0.0.1\"/>\n"
           << "    </Element>\n"
           << "    <Element Name=\"Storage: K3 Trace\" GUID=\"{C5206AEB-D40A-BC07-65C6-2AB9FB8C992D}\" Flags=\"0\">\n"
           << "        <Prop Name=\"Path\" Desc=\"\" Type=\"Text\" Flags=\"12\" Value=\"" << folder / "traces"
           << "\"/>\n    </Element>\n</Root>\n";
    return path;
}

// Every message of the stream, by sequence number, as the storage's own reader gives them.
std::map<QString, QString> Stored_Messages(Tz::IStorageReader* reader)
{
    // Without a trace reader the map stays empty, and the caller's size assertion then fails.
    std::map<QString, QString> messages;
    void* out = nullptr;
    if (reader->Query_Interface(Tz::eTraceReader, out) != Tz::eOk || !out)
    {
        return messages;
    }
    auto* traces = static_cast<Tz::ITraceReader*>(out);
    uint64_t count = 0;
    traces->Get_Count(&count);
    // One 16 KiB buffer serves every record; each text is read up to its first zero byte.
    std::vector<char> text(16384);
    for (uint64_t i = 0; i < count; ++i)
    {
        Tz::stTrace record{};
        record.pText = text.data();
        record.qwTextSize = text.size();
        // Asks for one record at index i. Records that fail are left out, so the map can hold
        // fewer entries than count.
        if (traces->Get_Trace(i, &record, 1) == Tz::eOk)
        {
            // Keyed by sequence number as text, the same text the table's first column shows, so
            // this map and Page_Through's compare directly.
            messages[QString::number(record.dwSequence)] = QString::fromUtf8(text.data());
        }
    }
    // Gives back the reference Query_Interface handed out.
    traces->Release();
    return messages;
}

// How many records the storage holds right now, or 0 without a trace reader; polled while the
// stream is still arriving.
uint64_t Count(Tz::IStorageReader* reader)
{
    void* out = nullptr;
    uint64_t count = 0;
    if (reader->Query_Interface(Tz::eTraceReader, out) == Tz::eOk && out)
    {
        static_cast<Tz::ITraceReader*>(out)->Get_Count(&count);
        static_cast<Tz::ITraceReader*>(out)->Release();
    }
    return count;
}

// The first visible top-level widget named "Sorlen_Main", or null while no viewer window is shown.
QWidget* Viewer_Window()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (widget->objectName() == "Sorlen_Main" && widget->isVisible())
        {
            return widget;
        }
    }
    return nullptr;
}

// sendEvent delivers synchronously, so the table has already handled the key when Key returns.
void Key(QWidget* table, int key)
{
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(table, &event);
}

// Pages from the first record to the last with the keyboard: each row's message by its sequence number.
std::map<QString, QString> Page_Through(QTableWidget* table, size_t expected)
{
    // Starts on the first cell, then Home, so paging begins at the first record whatever was shown
    // before.
    std::map<QString, QString> shown;
    table->setCurrentCell(0, 0);
    Key(table, Qt::Key_Home);
    // Stops once every expected record is seen, or after 1000 pages. A viewer that stops advancing
    // therefore ends the loop, and the later comparison fails instead of hanging.
    for (int page = 0; page < 1000 && shown.size() < expected; ++page)
    {
        for (int row = 0; row < table->rowCount(); ++row)
        {
            // Only rows flagged enabled are read; column 10 holds the message text.
            if (table->item(row, 0)->flags() & Qt::ItemIsEnabled)
            {
                // Pages that overlap write the same keys again, so rows seen twice do no harm.
                shown[table->item(row, 0)->text()] = table->item(row, 10)->text();
            }
        }
        Key(table, Qt::Key_PageDown);
    }
    return shown;
}

TEST(SorlenEndToEnd, ViewerOpenedByTheCorePagesThroughALoggedStream)
{
    // 2 threads times 150 records gives the 300 records waited for below.
    const long threads = 2;
    const long records = 150;
    CPluginFolder folder;
    uint16_t port = 0;
    std::string config;
    // Each candidate port gets a freshly written configuration. release() makes the core a raw
    // pointer, deleted by hand only after the viewer and streams are released.
    CZelmar* core = Start_On_Free_Port(port, [&](uint16_t candidate) {
                        config = Write_Config(folder, candidate);
                        return std::make_unique<CZelmar>(config.c_str(), CZelmar::eModeGui);
                    }).release();
    ASSERT_NE(core, nullptr) << "no port could be had";
    CZelmar::eError error = CZelmar::eErrorNone;
    ASSERT_TRUE(core->Get_Initialized(error)) << error;
    void* out = nullptr;
    ASSERT_EQ(core->Query_Interface(Tz::eStreams, out), Tz::eOk);
    auto* streams = static_cast<Tz::IStreams*>(out);

    // Logging options first, then thread count, record count and "0". The child must exit with 0.
    ASSERT_EQ(Run_Child({K3_LOG_CHILD, "/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(port),
                   "/K3.Name=e2e", std::to_string(threads), std::to_string(records), "0"}),
              0);

    // The trace stream, once every record of it is stored.
    std::vector<std::pair<Tz::IStorageReader*, Tz::IStreamEx*>> pulled;
    // Streams are pulled one by one; every pulled pair is kept for release at the end, and the one
    // of trace type is remembered.
    Tz::IStorageReader* reader = nullptr;
    Tz::IStreamEx* live = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            Tz::IStorageReader* next = nullptr;
            Tz::IStreamEx* nextLive = nullptr;
            if (streams->Pull(next, nextLive, 10) == Tz::eOk)
            {
                pulled.emplace_back(next, nextLive);
                Tz::stStreamInfo info{};
                next->Get_Info(&info);
                if (Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TRACE))
                {
                    reader = next;
                    live = nextLive;
                }
            }
            // The wait ends only when the trace stream's stored count reaches all 300 records.
            return reader && Count(reader) == static_cast<uint64_t>(threads * records);
        },
        DEADLINE_MS));
    ASSERT_NE(reader, nullptr);
    const std::map<QString, QString> stored = Stored_Messages(reader);
    ASSERT_EQ(stored.size(), static_cast<size_t>(threads * records));

    TraceFakes::CFakeViewers viewers;
    GUID type = Tz::GUID_STREAM_TRACE;
    Tz::IViewer* viewer = core->Create_Viewer(nullptr, &type, reader, live, &viewers);
    ASSERT_NE(viewer, nullptr);
    // Registered with the fake viewer list before Show, and cleared from it again before the last
    // Release.
    viewers.viewers.push_back(viewer);
    EXPECT_EQ(viewer->Show(), 0);
    QWidget* window = Viewer_Window();
    ASSERT_NE(window, nullptr);
    // A fixed height fixes how many rows the table shows.
    window->resize(1000, 500);
    auto* table = window->findChild<QTableWidget*>("m_pTraces");
    auto* autoScroll = window->findChild<QCheckBox*>("m_pCbx_AutoScroll");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(autoScroll, nullptr);
    // The child has gone: the viewer stops following the stream once the provider ends it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !autoScroll->isEnabled(); }, DEADLINE_MS));
    const int rows = table->rowCount();
    ASSERT_GT(rows, 2);
    // Fewer rows than records, so reaching every message really takes paging.
    ASSERT_LT(rows, threads * records);

    EXPECT_EQ(Page_Through(table, stored.size()), stored);

    EXPECT_EQ(viewer->Close(), 0);
    EXPECT_EQ(viewer->Closed(), 1);
    viewers.viewers.clear();
    EXPECT_EQ(viewer->Release(), 0);
    // Live streams are closed, then released, and every reader is released, all before the core is
    // deleted.
    for (auto& stream : pulled)
    {
        if (stream.second)
        {
            stream.second->Close();
            stream.second->Release();
        }
        stream.first->Release();
    }
    streams->Release();
    delete core;

    // The closed window's session is in the configuration file the core wrote at its end.
    std::ifstream saved(config);
    // Reads the whole file into one string.
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<Session Key=\""), std::string::npos) << text;
    EXPECT_NE(text.find("<Headers>"), std::string::npos);
}

// What a user does: zelmar's main window lists the stream a K3 program logged, the stream is opened, and the
// viewer pages through it. Screenshots of both windows land in the build folder.
TEST(SorlenEndToEnd, OpenedFromTheMainWindowPagesThroughTheStream)
{
    // Closing the windows below must not make Qt end the application while the test still runs.
    QApplication::setQuitOnLastWindowClosed(false);
    const int records = 240;
    CPluginFolder folder;
    uint16_t port = 0;
    CZelmar* core = Start_On_Free_Port(port, [&](uint16_t candidate) {
                        return std::make_unique<CZelmar>(Write_Config(folder, candidate).c_str(), CZelmar::eModeGui);
                    }).release();
    ASSERT_NE(core, nullptr) << "no port could be had";
    CZelmar::eError error = CZelmar::eErrorNone;
    ASSERT_TRUE(core->Get_Initialized(error)) << error;
    {
        QStringList files;
        // Lives in its own block, so the main window is destroyed before the core is deleted.
        DEzovez window(core, files, nullptr, 0);
        // With the tick timer stopped, the tree changes only when the wait loop below calls
        // SLT_TimerTreeUpdate.
        window.Tick_Timer()->stop();
        window.resize(700, 300);
        window.show();

        const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=" + std::to_string(port);
        IK3_Client* client = K3_Create_Client(options.c_str());
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Checkout service", nullptr);
        ASSERT_NE(trace, nullptr);
        void* module = nullptr;
        // The registered module is passed for odd records, null for even ones.
        trace->Register_Module("Payments", &module);
        std::map<QString, QString> logged;
        for (int i = 0; i < records; ++i)
        {
            // Level cycles 0 to 5. For i = 5 the text is "order 1005: payment timeout after 25
            // ms"; for i = 7 it is "order 1007: paid after 27 ms".
            K3_TRACE(trace, static_cast<eK3Trace_Level>(i % 6), i % 2 ? module : nullptr,
                     "order %d: %s after %d ms", 1000 + i, i % 5 ? "paid" : "payment timeout", 20 + i % 70);
        }
        trace->Release();
        client->Release();

        // The stream item, once the stream has ended and every record is stored.
        QTreeWidgetItemStream* item = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // The timer is stopped, so each poll refreshes the tree by hand.
                window.SLT_TimerTreeUpdate();
                item = nullptr;
                // If several items carry the name, the last one found is used.
                for (QTreeWidgetItemIterator it(window.Form().m_pNodes); *it; ++it)
                {
                    QTreeWidgetItemStream* stream = As_Stream(*it);
                    if (stream && stream->text(0) == "Checkout service")
                    {
                        item = stream;
                    }
                }
                return item && item->text(1) == "Finished";
            },
            DEADLINE_MS));
        ASSERT_NE(item, nullptr);

        // Opens the item as activating its first column would.
        window.SLT_TreeWidget_Item_Open(item, 0);
        QWidget* viewer = Viewer_Window();
        ASSERT_NE(viewer, nullptr);
        viewer->resize(1000, 420);
        QApplication::processEvents();
        auto* table = viewer->findChild<QTableWidget*>("m_pTraces");
        ASSERT_NE(table, nullptr);
        // Every text carries 1000 + i, so each of the 240 messages must appear exactly once among
        // the rows shown.
        const std::map<QString, QString> shown = Page_Through(table, records);
        ASSERT_EQ(shown.size(), static_cast<size_t>(records));
        std::set<QString> texts;
        for (const auto& row : shown)
        {
            texts.insert(row.second);
        }
        for (int i = 0; i < records; ++i)
        {
            const QString text = QString::asprintf("order %d: %s after %d ms", 1000 + i,
                                                   i % 5 ? "paid" : "payment timeout", 20 + i % 70);
            EXPECT_EQ(texts.count(text), 1u) << text.toStdString();
        }
        // Expanded only so the screenshot shows the whole tree.
        window.Form().m_pNodes->expandAll();
        EXPECT_TRUE(window.grab().save(SORLEN_SCREENSHOTS "/SorlenFromZelmar_Main.png"));
        EXPECT_TRUE(viewer->grab().save(SORLEN_SCREENSHOTS "/SorlenFromZelmar_Viewer.png"));
        window.close();
    }
    delete core;
}

} // namespace

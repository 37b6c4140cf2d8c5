// Opening files, each beside a bare form of the same work with the same end point:
// - Enum_Folders over 10,000 files in 100 folders, beside a QDirIterator walk that lists the same files;
// - Open_Files of 1,000 stored streams (the fixture storage) with the window's 200 ms tick running, beside a plain
//   loop that opens the same files into the same tree without the busy dialog or event processing. The opening is
//   far shorter than one tick, so the largest stretch in which the tick could not have run is measured with a 1 ms
//   timer and reported as max_event_gap_ms;
// - a hand-over datagram until its command is queued, beside a bare loopback datagram until it is readable; the
//   99th percentile of 1,000 sends is reported as p99_ms.
#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Engine/XmlMerge.h"
#include "Engine/Zelmar.h"
#include "Remote.h"
#include "dezovez.h"

namespace fs = std::filesystem;

namespace
{
// Makes a fresh folder for one fixture and removes it, with everything in it, when the fixture is
// destroyed; any remove error is ignored.
struct CTemp
{
    CTemp()
    {
        // mkdtemp replaces the six X's in place, so on success this buffer holds the created
        // folder's path.
        char name[] = "/tmp/zelmar_bench_XXXXXX";
        path = mkdtemp(name) ? name : "/tmp";
    }
    ~CTemp()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

// Writes a short non-empty body, so every fixture file has content to open or list.
void Touch(const std::string& path)
{
    std::ofstream(path) << "stored";
}

// -----------------------------------------------------------------------------------------------------------------
// Enumeration

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;

// Builds 100 folders of 100 files each, 10,000 files in all, inside its own temporary folder,
// which goes away with the tree.
struct CTree
{
    CTree()
    {
        for (int folder = 0; folder < FOLDERS; ++folder) {
            const std::string dir = temp.path + "/folder" + std::to_string(folder);
            fs::create_directories(dir);
            for (int file = 0; file < FILES_PER_FOLDER; ++file) {
                Touch(dir + "/stream" + std::to_string(file) + ".k3t");
            }
        }
    }
    CTemp temp;
};

// The tree is built before the timed loop, so only the enumeration itself is measured. A result
// other than 10,000 paths marks the run as failed.
void BM_Enum_Folders_Zelmar(benchmark::State& state)
{
    CTree tree;
    const QString root = QString::fromStdString(tree.temp.path);
    for (auto _ : state) {
        QStringList found = Enum_Folders(root);
        if (found.size() != FOLDERS * FILES_PER_FOLDER) {
            state.SkipWithError("wrong count");
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * FOLDERS * FILES_PER_FOLDER);
}

void BM_Enum_Folders_QDirIterator(benchmark::State& state)
{
    CTree tree;
    const QString root = QString::fromStdString(tree.temp.path);
    for (auto _ : state) {
        QStringList found;
        // Lists regular files under every subfolder, without following symbolic links; the "*.*"
        // filter matches every ".k3t" name the tree holds.
        QDirIterator it(root, {"*.*"}, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            found.append(it.next());
        }
        if (found.size() != FOLDERS * FILES_PER_FOLDER) {
            state.SkipWithError("wrong count");
        }
        benchmark::DoNotOptimize(found);
    }
    // Items are counted as files listed, so both enumeration benchmarks report files per second on
    // the same scale.
    state.SetItemsProcessed(state.iterations() * FOLDERS * FILES_PER_FOLDER);
}

// -----------------------------------------------------------------------------------------------------------------
// Opening

constexpr int OPEN_FILES = 1000;

// One core with its configuration in the fixture folder, plus 1,000 stored-stream files for both
// opening benchmarks to open.
struct CCore
{
    CCore()
    {
        config = temp.path + "/Zelmar.xml";
        std::string backup;
        Prepare_Configuration(config.c_str(), backup);
        core = std::make_unique<CZelmar>(config.c_str(), CZelmar::eModeGui);
        // Auto view off: the bare loop opens no viewers either.
        CProperty* property = nullptr;
        // The property is switched off only when the lookup succeeds and returns one; the
        // reference the lookup hands out is released once it is set.
        if (core->Get_Properties()->Get_SubItem("Core/User Interface/Auto view", property) && property) {
            property->Set_Current_Index(0);
            property->Release();
        }
        fs::create_directories(temp.path + "/files");
        for (int i = 0; i < OPEN_FILES; ++i) {
            const std::string path = temp.path + "/files/open-FixStorageA-" + std::to_string(i) + ".k3t";
            Touch(path);
            files.append(QString::fromStdString(path));
        }
    }
    CTemp temp;
    std::string config;
    std::unique_ptr<CZelmar> core;
    QStringList files;
};

// Window creation and teardown run with timing paused, so each repetition's time covers starting
// the probe and the call to Open_Files.
void BM_Open_Files_Zelmar(benchmark::State& state)
{
    CCore fixture;
    double worstGap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QStringList start;
        auto window = std::make_unique<DEzovez>(fixture.core.get(), start, nullptr, 0);
        QElapsedTimer clock;
        qint64 last = 0;
        QTimer probe;
        // No event loop runs between iterations, so this tick fires only while Open_Files
        // processes events. Each tick records the time since the previous one, or since the clock
        // started, and the largest is kept across iterations.
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worstGap = std::max(worstGap, static_cast<double>(now - last));
            last = now;
        });
        // A copy made outside the timing, so every iteration hands Open_Files the same full list.
        QStringList files = fixture.files;
        state.ResumeTiming();
        probe.start(1);
        clock.start();
        window->Open_Files(files);
        state.PauseTiming();
        probe.stop();
        window->close();
        window.reset();
        state.ResumeTiming();
    }
    state.counters["max_event_gap_ms"] = worstGap;
    state.SetItemsProcessed(state.iterations() * OPEN_FILES);
}

// The same files, opened one by one and added to the same tree, without the busy dialog or event
// processing that the window's own path has.
void BM_Open_Files_PlainLoop(benchmark::State& state)
{
    CCore fixture;
    for (auto _ : state) {
        state.PauseTiming();
        QStringList start;
        auto window = std::make_unique<DEzovez>(fixture.core.get(), start, nullptr, 0);
        QStringList files = fixture.files;
        state.ResumeTiming();
        // Sorted case-insensitively before opening, so files are added to the tree in the same
        // order every run.
        files.sort(Qt::CaseInsensitive);
        for (const QString& path : files) {
            Tz::IStorageReader* reader = nullptr;
            // The window's native handle is passed as the owner; a return value of 0 is taken as
            // success, and only then is the reader added and its reference released.
            if (fixture.core->Open_Storage(reinterpret_cast<void*>(window->winId()), &reader,
                                           path.toUtf8().constData()) == 0) {
                window->TreeWidget_Add(reader, nullptr, nullptr);
                reader->Release();
            }
        }
        state.PauseTiming();
        window->close();
        window.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * OPEN_FILES);
}

// -----------------------------------------------------------------------------------------------------------------
// Hand-over

constexpr int SENDS = 1000;

// Port 0 lets the system pick a free port; getsockname then writes the chosen port back into
// address, so the caller knows where to send.
int Loopback_Socket(uint16_t port, sockaddr_in& address)
{
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return fd;
}

// Takes the samples by value, so sorting leaves the caller's vector untouched. With 1,000 samples
// the index is 990; with a single sample, min keeps the index at 0. An empty set yields 0.
double P99(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void BM_HandOver_Datagram_To_Queued(benchmark::State& state)
{
    CRemoteServer server;
    // Without a running server nothing can queue the command, so the benchmark stops here.
    if (!server.Start(500)) {
        state.SkipWithError("UDP 127.0.0.1:9012 is taken");
        return;
    }
    sockaddr_in own{};
    const int fd = Loopback_Socket(0, own);
    const sockaddr_in to = Remote::Address();
    uint8_t packet[Remote::HEADER_SIZE];
    Remote::Make_Packet(packet, sizeof(packet), Remote::eBringToFront);
    uint8_t answer[64];
    std::vector<double> samples;
    for (auto _ : state) {
        for (int i = 0; i < SENDS; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            // Spins until the server reports a queued command, so each sample runs from the send
            // until the command is waiting.
            while (server.Queued() == 0) {
                std::this_thread::yield();
            }
            samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                                  .count());
            // Untimed: taking and freeing the command brings Queued back to zero for the next
            // send. The blocking recv waits for one reply on this socket, so each send starts with
            // nothing left over from the one before.
            state.PauseTiming();
            CRemoteServer::Free(server.Take());
            recv(fd, answer, sizeof(answer), 0);
            state.ResumeTiming();
        }
    }
    close(fd);
    state.counters["p99_ms"] = P99(samples);
    state.SetItemsProcessed(state.iterations() * SENDS);
}

void BM_HandOver_BareLoopbackDatagram(benchmark::State& state)
{
    sockaddr_in receiverAddress{};
    sockaddr_in senderAddress{};
    const int receiver = Loopback_Socket(0, receiverAddress);
    const int sender = Loopback_Socket(0, senderAddress);
    uint8_t packet[Remote::HEADER_SIZE];
    Remote::Make_Packet(packet, sizeof(packet), Remote::eBringToFront);
    std::vector<double> samples;
    for (auto _ : state) {
        for (int i = 0; i < SENDS; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            sendto(sender, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&receiverAddress),
                   sizeof(receiverAddress));
            // Waits up to a second for the datagram to become readable; this is the end point
            // matched against the queued command above.
            pollfd entry{receiver, POLLIN, 0};
            poll(&entry, 1, 1000);
            samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                                  .count());
            state.PauseTiming();
            // Reading the datagram out of the socket leaves the next poll waiting for the next
            // send only.
            recv(receiver, packet, sizeof(packet), 0);
            state.ResumeTiming();
        }
    }
    close(receiver);
    close(sender);
    state.counters["p99_ms"] = P99(samples);
    state.SetItemsProcessed(state.iterations() * SENDS);
}
} // namespace

// Enumeration lets the library choose the iteration count. The benchmarks below run one iteration
// in each of five repetitions, and only the aggregates across repetitions are reported.
BENCHMARK(BM_Enum_Folders_Zelmar)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Enum_Folders_QDirIterator)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Open_Files_Zelmar)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Open_Files_PlainLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HandOver_Datagram_To_Queued)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HandOver_BareLoopbackDatagram)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    // Uses the offscreen platform unless the environment already names one, so the windows can be
    // created without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The application object must exist before any benchmark creates a widget or timer, so it is
    // built before the benchmarks run.
    QApplication application(argc, argv);
    // Closing each benchmark's window then does not ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

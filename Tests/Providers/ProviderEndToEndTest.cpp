// End to end with the real core, headless, in a temporary program folder holding our provider, dispatcher and
// storage plug-ins (each test runs again in a copy of this program placed there): a child program logs over UDP
// (also through a lossy relay) or into a K3 log file that is imported; the subscription receives the streams, and
// the readers give every record with the texts the K3 console sink prints for the same calls. The stored streams
// open again after the core restarts; bad datagrams and damaged files give errors, never a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Zelmar.h"
#include "K3Client.h"
#include "NetProvider.h"
#include "ProviderTestSupport.h"
#include "Shared/Descriptors.h"
#include "Shared/ThreadInfo.h"
#include "Support/FreePort.h"
#include "Support/PrivateNetwork.h"
#include "Support/SmallDisk.h"
#include "Support/K3File/K3dReader.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "TPacket.h"
#include "UdpFaultProxy.h"

namespace
{
constexpr int64_t DEADLINE_MS = 120000;
constexpr long THREADS = 4;
constexpr long RECORDS = 300;
constexpr long SAMPLES = 2000;

// Outside a program folder: copies this program and the plug-ins into a temporary one, runs the current test there
// and answers false. In the copy: answers true, and the test goes on with the core finding exactly these plug-ins.
bool In_Program_Folder()
{
    if (getenv("ZELMAR_PROGRAM_COPY"))
    {
        return true;
    }
    CTempFolder folder;
    const std::string bin = folder / "bin";
    std::filesystem::create_directories(bin + "/Plugins");
    const std::string program = bin + "/ProviderEndToEndTest";
    std::filesystem::copy_file("/proc/self/exe", program);
    std::string plugins = PROVIDER_PLUGINS;
    for (size_t begin = 0; begin < plugins.size();)
    {
        size_t end = plugins.find(':', begin);
        end = end == std::string::npos ? plugins.size() : end;
        if (end > begin)
        {
            std::filesystem::path plugin = plugins.substr(begin, end - begin);
            std::filesystem::copy_file(plugin, bin + "/Plugins/" + plugin.filename().string());
        }
        begin = end + 1;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    pid_t child = fork();
    if (child == 0)
    {
        setenv("ZELMAR_PROGRAM_COPY", "1", 1);
        execl(program.c_str(), program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its program folder";
    return false;
}

// Runs the logging child with these arguments for at most deadlineMs; answers its exit status and, when asked, its
// standard output (with its standard error too, when asked). A child still running at the deadline is killed (its
// status then tells the signal) and timedOut says so, so that a stuck child ends its test instead of hanging the
// suite.
int Run_Child_Within(const std::vector<std::string>& arguments, int64_t deadlineMs, bool& timedOut,
                     std::string* output = nullptr, bool withErrors = false)
{
    timedOut = false;
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0)
    {
        return -1;
    }
    std::vector<std::string> all = {K3_LOG_CHILD};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0)
    {
        dup2(pipes[1], STDOUT_FILENO);
        if (withErrors)
        {
            dup2(pipes[1], STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipes[1]);
    if (child < 0)
    {
        close(pipes[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    auto left = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now >= deadline ? 0 : static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    };
    std::string text;
    char buffer[65536];
    bool open = true;
    while (open)
    {
        pollfd entry{pipes[0], POLLIN, 0};
        const int ready = poll(&entry, 1, left());
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            timedOut = true;
            break;
        }
        const ssize_t got = read(pipes[0], buffer, sizeof(buffer));
        if (got > 0)
        {
            text.append(buffer, static_cast<size_t>(got));
        }
        else if (got == 0 || errno != EINTR)
        {
            open = false;
        }
    }
    close(pipes[0]);
    int status = 0;
    while (!timedOut)
    {
        // Its output closed; it may still be ending (or have handed its output on and gone on running).
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR))
        {
            break;
        }
        if (left() == 0)
        {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timedOut)
    {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    if (output)
    {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child runs at most this long, however slow the machine.
constexpr int64_t CHILD_DEADLINE_MS = 120000;

// Run_Child_Within with the generous deadline; the test fails clearly when the child had to be killed.
int Run_Child(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    bool timedOut = false;
    const int status = Run_Child_Within(arguments, CHILD_DEADLINE_MS, timedOut, output);
    EXPECT_FALSE(timedOut) << "the logging child did not end within " << CHILD_DEADLINE_MS / 1000
                           << " s and was killed";
    return status;
}

std::vector<std::string> Sorted_Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size())
    {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string line = text.substr(begin, end - begin);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        {
            line.pop_back();
        }
        if (!line.empty())
        {
            lines.push_back(line);
        }
        begin = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The message texts the console sink prints for the child's calls, sorted.
const std::vector<std::string>& Expected_Texts()
{
    static std::vector<std::string> expected = [] {
        std::string output;
        int status = Run_Child({"/K3.Sink=Console", "/K3.Format=%ms", std::to_string(THREADS),
                                std::to_string(RECORDS), std::to_string(SAMPLES)},
                               &output);
        EXPECT_EQ(status, 0);
        return Sorted_Lines(output);
    }();
    return expected;
}

// A configuration for the core: the provider on a loopback port (with more of its settings, when given, as Prop
// lines), the storages in the temporary folder.
std::string Write_Config(const CTempFolder& folder, uint16_t port, const std::string& providerProps = "")
{
    std::string path = folder / "Zelmar.xml";
    std::ofstream config(path, std::ios::trunc);
    config << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n    <Core/>\n"
           << "    <Element Name=\"Provider: K3 network\" GUID=\"{4CA06FED-F30A-4607-A5B7-3DB1FA7E775A}\" "
              "Flags=\"0\">\n"
           << "        <Prop Name=\"Memory limit (MB)\" Desc=\"\" Type=\"Int\" Flags=\"0\" Value=\"128\" Min=\"128\" "
              "Max=\"8192\"/>\n"
           << "        <Prop Name=\"Port\" Desc=\"\" Type=\"Int\" Flags=\"0\" Value=\"" << port
           << "\" Min=\"0\" Max=\"65535\"/>\n"
           << "        <Prop Name=\"Address\" Desc=\"\" Type=\"Text\" Flags=\"0\" Value=\"127.0.0.1\"/>\n"
           << providerProps << "    </Element>\n"
           << "    <Element Name=\"Storage: K3 Trace\" GUID=\"{C5206AEB-D40A-BC07-65C6-2AB9FB8C992D}\" Flags=\"0\">\n"
           << "        <Prop Name=\"Path\" Desc=\"\" Type=\"Text\" Flags=\"12\" Value=\"" << folder / "traces"
           << "\"/>\n    </Element>\n"
           << "    <Element Name=\"Storage: K3 Telemetry v2\" GUID=\"{9f770104-081f-48cd-98f7-5a1006f1ad60}\" "
              "Flags=\"0\">\n"
           << "        <Prop Name=\"Path\" Desc=\"\" Type=\"Text\" Flags=\"12\" Value=\"" << folder / "telemetry"
           << "\"/>\n    </Element>\n</Root>\n";
    return path;
}

struct sStream
{
    Tz::IStorageReader* reader = nullptr;
    Tz::IStreamEx* live = nullptr;
};

// The core with one subscription; everything taken from it is released before it goes.
class CCoreRig
{
public:
    explicit CCoreRig(const std::string& config) : m_core(new CZelmar(config.c_str(), CZelmar::eModeGui))
    {
        CZelmar::eError error = CZelmar::eErrorNone;
        EXPECT_TRUE(m_core->Get_Initialized(error)) << error;
        void* out = nullptr;
        EXPECT_EQ(m_core->Query_Interface(Tz::eStreams, out), Tz::eOk);
        m_streams = static_cast<Tz::IStreams*>(out);
    }
    ~CCoreRig()
    {
        for (const sStream& stream : m_pulled)
        {
            if (stream.live)
            {
                stream.live->Close();
                stream.live->Release();
            }
            stream.reader->Release();
        }
        if (m_streams)
        {
            m_streams->Release();
        }
        delete m_core;
    }
    CZelmar& Core() { return *m_core; }

    // Pulls until `count` streams arrived, for at most deadlineMs.
    bool Pull(size_t count, int64_t deadlineMs = DEADLINE_MS)
    {
        return Wait_For(
            [&] {
                // One stream, waited for a little, and then every other that waits up to the count.
                sStream stream;
                unsigned int wait_ms = 50;
                do
                {
                    if (!m_streams || m_streams->Pull(stream.reader, stream.live, wait_ms) != Tz::eOk)
                    {
                        break;
                    }
                    m_pulled.push_back(stream);
                    wait_ms = 0;
                } while (m_pulled.size() < count);
                return m_pulled.size() >= count;
            },
            deadlineMs);
    }
    sStream Pulled(size_t index) const { return index < m_pulled.size() ? m_pulled[index] : sStream{}; }
    size_t Pulled_Count() const { return m_pulled.size(); }
    // The pulled stream of that type.
    sStream Of(const GUID& type)
    {
        for (const sStream& stream : m_pulled)
        {
            Tz::stStreamInfo info{};
            stream.reader->Get_Info(&info);
            if (Tz::GUID_Equal(info.sType, type))
            {
                return stream;
            }
        }
        return sStream{};
    }

private:
    CZelmar* m_core;
    Tz::IStreams* m_streams = nullptr;
    std::vector<sStream> m_pulled;
};

// A core whose provider listens on a port of its own (Start_On_Free_Port): `port` gives it, and `config`, when
// asked, the configuration it was made from.
std::unique_ptr<CCoreRig> Core_On_Free_Port(const CTempFolder& folder, uint16_t& port, std::string* config = nullptr,
                                            const std::string& providerProps = "")
{
    return Start_On_Free_Port(port, [&](uint16_t candidate) {
        const std::string written = Write_Config(folder, candidate, providerProps);
        if (config)
        {
            *config = written;
        }
        return std::make_unique<CCoreRig>(written);
    });
}

uint32_t State_Of(Tz::IStreamEx* live)
{
    Tz::stStreamState state{Tz::eStreamOnline, 0};
    live->Get_Connection_State(&state);
    return state.dwState;
}

uint64_t Trace_Count(Tz::IStorageReader* reader)
{
    void* out = nullptr;
    if (reader->Query_Interface(Tz::eTraceReader, out) != Tz::eOk || !out)
    {
        return 0;
    }
    auto* trace = static_cast<Tz::ITraceReader*>(out);
    uint64_t count = 0;
    trace->Get_Count(&count);
    trace->Release();
    return count;
}

std::vector<std::string> Trace_Texts(Tz::IStorageReader* reader)
{
    std::vector<std::string> texts;
    void* out = nullptr;
    if (reader->Query_Interface(Tz::eTraceReader, out) != Tz::eOk || !out)
    {
        return texts;
    }
    auto* trace = static_cast<Tz::ITraceReader*>(out);
    uint64_t count = 0;
    trace->Get_Count(&count);
    std::vector<char> buffer(16384);
    for (uint64_t i = 0; i < count; i++)
    {
        Tz::stTrace record{};
        record.pText = buffer.data();
        record.qwTextSize = buffer.size();
        if (trace->Get_Trace(i, &record, 1) == Tz::eOk)
        {
            texts.emplace_back(buffer.data());
        }
    }
    trace->Release();
    std::sort(texts.begin(), texts.end());
    return texts;
}

uint64_t Telemetry_Samples(Tz::IStorageReader* reader)
{
    void* out = nullptr;
    if (reader->Query_Interface(Tz::eTelemetryReader, out) != Tz::eOk || !out)
    {
        return 0;
    }
    auto* telemetry = static_cast<Tz::ITelemetryReader*>(out);
    Tz::stTelemetryInfo info{};
    telemetry->Get_Info(&info);
    telemetry->Release();
    return info.qwSamples;
}

std::string Path_Of(Tz::IStorageReader* reader)
{
    const char* path = nullptr;
    if (reader->Get_Path(&path) != Tz::eOk || !path)
    {
        return std::string();
    }
    std::string copy = path;
    free(const_cast<char*>(path));
    return copy;
}

// Both streams of the child arrived whole, with the console sink's texts; answers their storage paths.
std::vector<std::string> Expect_Child_Streams(CCoreRig& rig)
{
    EXPECT_TRUE(rig.Pull(2));
    sStream logs = rig.Of(Tz::GUID_STREAM_TRACE);
    sStream engine = rig.Of(Tz::GUID_STREAM_TELEMETRY);
    if (!logs.reader || !engine.reader)
    {
        ADD_FAILURE() << "a stream is missing";
        return {};
    }
    const uint64_t records = static_cast<uint64_t>(THREADS * RECORDS);
    EXPECT_TRUE(Wait_For([&] { return Trace_Count(logs.reader) == records; }, DEADLINE_MS))
        << Trace_Count(logs.reader);
    EXPECT_TRUE(Wait_For([&] { return Telemetry_Samples(engine.reader) == SAMPLES; }, DEADLINE_MS))
        << Telemetry_Samples(engine.reader);
    EXPECT_TRUE(Wait_For([&] { return logs.live && State_Of(logs.live) == Tz::eStreamFinished; }, DEADLINE_MS));
    EXPECT_EQ(Trace_Texts(logs.reader), Expected_Texts());
    return {Path_Of(logs.reader), Path_Of(engine.reader)};
}

void Send_Garbage(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t size : {0, 3, 14, 222, 1400})
    {
        std::vector<uint8_t> bytes(size, static_cast<uint8_t>(size * 13 + 1));
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    close(fd);
}
} // namespace

class ProviderEndToEnd : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(ProviderEndToEnd, ChildOverUdpArrivesWholeAndReopensAfterRestart)
{
    if (!In_Program_Folder())
    {
        return;
    }
    ASSERT_FALSE(Expected_Texts().empty());
    ASSERT_EQ(Expected_Texts().size(), static_cast<size_t>(THREADS * RECORDS));
    CTempFolder folder;
    uint16_t port = 0;
    std::string config;
    std::vector<std::string> paths;
    {
        const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port, &config);
        ASSERT_TRUE(held) << "no port could be had";
        CCoreRig& rig = *held;
        Send_Garbage(port);
        CUdpFaultProxy proxy;
        ASSERT_TRUE(proxy.Start(port));
        proxy.Set_Drop_Percent(GetParam());
        ASSERT_EQ(Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(proxy.Get_Port()),
                             "/K3.Name=e2e", std::to_string(THREADS), std::to_string(RECORDS),
                             std::to_string(SAMPLES)}),
                  0);
        paths = Expect_Child_Streams(rig);
        if (GetParam())
        {
            EXPECT_GT(proxy.Get_Dropped(), 0u);
        }
    }
    // A new core opens what the first one stored.
    ASSERT_EQ(paths.size(), 2u);
    CCoreRig again(config);
    Tz::IStorageReader* trace = nullptr;
    ASSERT_EQ(again.Core().Open_Storage(nullptr, &trace, paths[0].c_str()), Tz::eOk) << paths[0];
    EXPECT_EQ(Trace_Texts(trace), Expected_Texts());
    trace->Release();
    Tz::IStorageReader* telemetry = nullptr;
    ASSERT_EQ(again.Core().Open_Storage(nullptr, &telemetry, paths[1].c_str()), Tz::eOk) << paths[1];
    EXPECT_EQ(Telemetry_Samples(telemetry), static_cast<uint64_t>(SAMPLES));
    telemetry->Release();
}

INSTANTIATE_TEST_SUITE_P(Loss, ProviderEndToEnd, ::testing::Values(0u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Drop" + std::to_string(info.param) + "Percent";
                         });

// What the program's client accepted and then lost, or may have: discarded for the server (also what it may have
// stored before the reset), or still held at its exit time-out.
uint64_t Losses_Of(IK3_Client* client)
{
    sK3C_Losses losses{};
    losses.uSize = sizeof(losses);
    EXPECT_TRUE(K3_Get_Losses(client, &losses));
    return uint64_t{losses.uDiscarded} + losses.uMaybe_Stored + losses.uExit_Left;
}

// The record numbers of the child's calls among stored texts ("thread 0 record <n>: ...").
std::vector<long> Record_Numbers(const std::vector<std::string>& texts)
{
    std::vector<long> numbers;
    for (const std::string& text : texts)
    {
        long thread = -1;
        long record = -1;
        if (std::sscanf(text.c_str(), "thread %ld record %ld:", &thread, &record) == 2 && thread == 0)
        {
            numbers.push_back(record);
        }
    }
    return numbers;
}

namespace
{
std::string Description_Of(Tz::IStorageReader* reader);
uint64_t Told(const std::string& description, const char* what);

// The numbers the program gave the stored calls, in stored order.
std::vector<uint32_t> Sequences(Tz::IStorageReader* reader)
{
    std::vector<uint32_t> numbers;
    void* out = nullptr;
    if (reader->Query_Interface(Tz::eTraceReader, out) != Tz::eOk || !out)
    {
        return numbers;
    }
    auto* trace = static_cast<Tz::ITraceReader*>(out);
    uint64_t count = 0;
    trace->Get_Count(&count);
    std::vector<char> buffer(16384);
    for (uint64_t i = 0; i < count; i++)
    {
        Tz::stTrace record{};
        record.pText = buffer.data();
        record.qwTextSize = buffer.size();
        if (trace->Get_Trace(i, &record, 1) == Tz::eOk)
        {
            const uint32_t sequence = record.dwSequence;     // a packed field: copied before it is referenced
            numbers.push_back(sequence);
        }
    }
    trace->Release();
    return numbers;
}

// What a program's network sink told at its exit on its standard error: records not delivered, and records that may
// have been stored. No line: nothing.
struct sExitLine
{
    uint64_t lost = 0;
    uint64_t maybe = 0;
};

sExitLine Exit_Line(const std::string& output)
{
    sExitLine line;
    std::smatch said;
    if (std::regex_search(output, said, std::regex(R"(K3: (\d+) records taken were not delivered: [^\n]*)")))
    {
        line.lost = std::stoull(said[1].str());
        std::smatch more;
        const std::string rest = said[0].str();
        if (std::regex_search(rest, more, std::regex(R"(; (\d+) more may have been stored)")))
        {
            line.maybe = std::stoull(more[1].str());
        }
    }
    else if (std::regex_search(output, said,
                               std::regex(R"(K3: every record taken was delivered or may have been stored: (\d+) )")))
    {
        line.maybe = std::stoull(said[1].str());
    }
    return line;
}
} // namespace

TEST(ProviderEndToEndRestart, ServerRestartedWhileAProgramLogsKeepsWhatTheProgramDidNotDiscard)
{
    if (!In_Program_Folder())
    {
        return;
    }
    // One thread, one call a millisecond: the server goes down after a second and is back about at once. The
    // client, which still thinks itself connected, is told by the new server to greet again; it then discards what
    // it had queued (its protocol) and everything it logs afterwards arrives.
    constexpr long CALLS = 6000;
    CTempFolder folder;
    uint16_t port = 0;
    std::string config;
    // The core started anew takes the same port: the program goes on sending there.
    auto rig = Core_On_Free_Port(folder, port, &config);
    ASSERT_TRUE(rig) << "no port could be had";
    int status = -1;
    std::string told;
    std::thread child([&] {
        bool timedOut = false;
        status = Run_Child_Within({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(port),
                                   "/K3.Name=restart", "1", std::to_string(CALLS), "0", "1000"},
                                  CHILD_DEADLINE_MS, timedOut, &told, true);
        EXPECT_FALSE(timedOut);
    });
    ASSERT_TRUE(rig->Pull(2));
    sStream before = rig->Of(Tz::GUID_STREAM_TRACE);
    ASSERT_NE(before.reader, nullptr);
    EXPECT_TRUE(Wait_For([&] { return Trace_Count(before.reader) >= 1000; }, DEADLINE_MS));
    const std::string firstPath = Path_Of(before.reader);
    const auto down = std::chrono::steady_clock::now();
    rig.reset();
    rig = std::make_unique<CCoreRig>(config);
    const auto away = std::chrono::steady_clock::now() - down;
    std::cout << "server away for " << std::chrono::duration_cast<std::chrono::milliseconds>(away).count()
              << " ms\n";
    child.join();
    EXPECT_EQ(status, 0);
    // The trace channel announces itself again; the telemetry channel, without counters, may not.
    ASSERT_TRUE(rig->Pull(1));
    if (!rig->Of(Tz::GUID_STREAM_TRACE).reader)
    {
        ASSERT_TRUE(rig->Pull(2));
    }
    sStream after = rig->Of(Tz::GUID_STREAM_TRACE);
    ASSERT_NE(after.reader, nullptr);
    EXPECT_TRUE(Wait_For([&] { return after.live && State_Of(after.live) == Tz::eStreamFinished; }, DEADLINE_MS));

    Tz::IStorageReader* first = nullptr;
    ASSERT_EQ(rig->Core().Open_Storage(nullptr, &first, firstPath.c_str()), Tz::eOk) << firstPath;
    std::vector<long> stored = Record_Numbers(Trace_Texts(first));
    first->Release();
    const std::vector<long> later = Record_Numbers(Trace_Texts(after.reader));
    EXPECT_GE(later.size(), static_cast<size_t>(CALLS / 2));
    stored.insert(stored.end(), later.begin(), later.end());
    const std::set<long> unique(stored.begin(), stored.end());
    EXPECT_EQ(unique.size(), stored.size()) << "a record was stored twice";
    std::vector<long> missing;
    for (long i = 0; i < CALLS; i++)
    {
        if (!unique.count(i))
        {
            missing.push_back(i);
        }
    }
    // What the client discarded is what it had queued when it was told: calls in one stretch around the restart,
    // fewer than it makes in the second and a half the client waits at most before it gives up on a silent server.
    const sExitLine line = Exit_Line(told);
    std::cout << missing.size() << " of " << CALLS << " calls discarded by the client (it told " << line.lost
              << " not delivered, " << line.maybe << " that may have been stored)\n";
    if (!missing.empty())
    {
        EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<long>(missing.size())) << "more than one gap";
        EXPECT_LT(missing.size(), 1500u);
    }
    // Every call is stored or counted by the program: what it told as not delivered is missing, and what is missing
    // beyond that it told as perhaps stored (a window the server refused, some of whose records it had kept).
    EXPECT_GE(missing.size(), line.lost) << told;
    EXPECT_LE(missing.size(), line.lost + line.maybe) << told;
    EXPECT_TRUE(unique.count(CALLS - 1));
    // The stream after the restart counts the numbers that never arrived from its own first record on: those before
    // are the first stream's, or were discarded by the program when it was told to greet again.
    const std::vector<uint32_t> numbers = Sequences(after.reader);
    ASSERT_FALSE(numbers.empty());
    ASSERT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    const uint64_t spent = numbers.back() - numbers.front() + 1;
    EXPECT_GT(numbers.front(), 1u);
    EXPECT_EQ(Told(Description_Of(after.reader), "record number"), spent - numbers.size())
        << Description_Of(after.reader);
    // Where it starts, and where the records before it may be: this run never saw them, so it claims no loss.
    const std::string described = Description_Of(after.reader);
    EXPECT_NE(described.find("starts at record #" + std::to_string(numbers.front()) +
                             ": the records before it may be in a stream stored before the server restarted"),
              std::string::npos)
        << described;
    EXPECT_EQ(described.find("not stored"), std::string::npos) << described;
}

class ProviderEndToEndMany : public ::testing::TestWithParam<int>
{
};

TEST_P(ProviderEndToEndMany, ClientsLoggingAtASteadyRateLoseNothing)
{
    const int clients = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // A client sends its next window only once the last one is answered, and drops its connection after a second
    // without an answer: a server keeps N busy clients connected only while it answers N windows a second. With the
    // sanitizers' cost on every datagram, wake-up and write-out, a server sharing two busy cores with a thousand
    // clients' threads answers fewer: they drop, ask again and drop again, their calls refused for minutes. That
    // pace is the optimised build's to show; the 64 clients run here too.
    if (clients > 64)
    {
        GTEST_SKIP() << "a thousand clients' pace is beyond the sanitizer build on two cores";
    }
#endif
    if (!In_Program_Folder())
    {
        return;
    }
    // Each client its own socket and trace channel; a few threads log for all of them, one call per client every
    // 20 ms, so the server hears from every client all the time. A client that lost its connection (its status
    // says so) discarded what it had queued by its protocol; every other one must arrive whole.
    constexpr int CALLS = 100;
    constexpr int LOGGERS = 8;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port);
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    std::vector<IK3_Client*> senders;
    std::vector<IK3_Trace*> traces;
    std::vector<std::atomic<uint32_t>> disconnects(static_cast<size_t>(clients));
    for (int i = 0; i < clients; i++)
    {
        senders.push_back(ProviderTest::Network_Client(port, "/K3.Pool=1536"));
        ASSERT_NE(senders.back(), nullptr) << i;
        stTrace_Conf conf{};
        conf.pContext = &disconnects[static_cast<size_t>(i)];
        conf.pConnection = [](void* context, uint32_t connected) {
            if (!connected)
            {
                ++*static_cast<std::atomic<uint32_t>*>(context);
            }
        };
        traces.push_back(K3_Create_Trace(senders.back(), ("Steady" + std::to_string(i)).c_str(), &conf));
        ASSERT_NE(traces.back(), nullptr) << i;
    }
    std::atomic<uint64_t> refusedLong{0};
    std::vector<std::thread> loggers;
    for (int l = 0; l < LOGGERS; l++)
    {
        loggers.emplace_back([&, l] {
            auto due = std::chrono::steady_clock::now();
            for (int call = 0; call < CALLS; call++)
            {
                due += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(due);
                for (int i = l; i < clients; i += LOGGERS)
                {
                    // A call refused while the client greets is made again.
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (!K3_TRACE_INFO(traces[i], nullptr, "client %d call %d", i, call))
                    {
                        if (std::chrono::steady_clock::now() > deadline)
                        {
                            refusedLong++;
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            }
        });
    }
    for (auto& logger : loggers)
    {
        logger.join();
    }
    EXPECT_EQ(refusedLong.load(), 0u);
    for (int i = 0; i < clients; i++)
    {
        traces[i]->Release();
        senders[i]->Release();
    }
    ASSERT_TRUE(rig.Pull(static_cast<size_t>(clients)));
    // Records per client, over every stream of its channel's name.
    auto per_client = [&] {
        std::vector<uint64_t> counts(static_cast<size_t>(clients), 0);
        for (size_t s = 0; rig.Pulled(s).reader; s++)
        {
            Tz::stStreamInfo info{};
            rig.Pulled(s).reader->Get_Info(&info);
            int client = -1;
            if (std::sscanf(info.pStreamName, "Steady%d", &client) == 1 && client >= 0 && client < clients)
            {
                counts[static_cast<size_t>(client)] += Trace_Count(rig.Pulled(s).reader);
            }
        }
        return counts;
    };
    std::vector<uint64_t> counts;
    auto whole = [&] {
        rig.Pull(0);  // a client that greeted anew after it was forgotten may have a second stream
        counts = per_client();
        for (int i = 0; i < clients; i++)
        {
            if (disconnects[static_cast<size_t>(i)] == 0 && counts[static_cast<size_t>(i)] != CALLS)
            {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(Wait_For(whole, DEADLINE_MS));
    int reset = 0;
    for (int i = 0; i < clients; i++)
    {
        const size_t at = static_cast<size_t>(i);
        reset += disconnects[at] ? 1 : 0;
        EXPECT_LE(counts[at], static_cast<uint64_t>(CALLS)) << "client " << i << " stored a record twice";
        if (disconnects[at] == 0)
        {
            EXPECT_EQ(counts[at], static_cast<uint64_t>(CALLS)) << "client " << i;
        }
    }
    std::cout << reset << " of " << clients << " clients lost their connection\n";
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        char text[128] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        rig.Pulled(s).reader->Get_Description(&description);
        EXPECT_EQ(std::string(text).find("lost"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ProviderEndToEndMany, ::testing::Values(64, 1000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Clients";
                         });

// The helper that runs the logging child never waits past its deadline: a child that would go on for a quarter of an
// hour is killed and told, one that ends in time gives its status and output.
TEST(ProviderEndToEndChild, AChildStillRunningAtItsDeadlineIsKilledAndTold)
{
    struct sCase
    {
        const char* what;
        std::vector<std::string> arguments;
        int64_t deadlineMs;
        bool timedOut;
        int status;
    };
    const std::vector<sCase> cases = {
        {"a record a second for 900 s", {"/K3.Sink=Console", "1", "900", "0", "1000000"}, 300, true, 128 + SIGKILL},
        {"a few records flat out", {"/K3.Sink=Console", "1", "10", "0"}, DEADLINE_MS, false, 0},
    };
    for (const sCase& test : cases)
    {
        SCOPED_TRACE(test.what);
        bool timedOut = !test.timedOut;
        std::string output;
        const auto started = std::chrono::steady_clock::now();
        const int status = Run_Child_Within(test.arguments, test.deadlineMs, timedOut, &output);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(timedOut, test.timedOut);
        EXPECT_EQ(status, test.status);
        EXPECT_LT(took, std::chrono::milliseconds(test.deadlineMs) + std::chrono::seconds(30));
        if (!test.timedOut)
        {
            EXPECT_NE(output.find("record 9"), std::string::npos) << "what the child printed is given";
        }
    }
}

namespace
{
// Between a program and the server on loopback: passes every datagram both ways until the program says bye, which
// it does only once the server has acknowledged everything it sent. Then the relay kills the server (SIGKILL)
// before the bye goes on: the server ends without a word at the moment its acknowledgments promised the most.
// The bye is sent once and never answered, so the relay must not lose it: its sockets have room for all that the
// program may send while the relay waits for a core, and the program having ended does not mean the relay has read
// its bye yet (wait for Killed).
class CKillAtBye
{
public:
    CKillAtBye(uint16_t serverPort, pid_t server) : m_server(server)
    {
        m_listen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        m_upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        // Beyond the system's usual cap when allowed to (as the provider asks for its own socket).
        const int room = 16 << 20;
        int one = 1;
        for (int fd : {m_listen, m_upstream})
        {
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0)
            {
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
            }
        }
        setsockopt(m_listen, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in to = local;
        to.sin_port = htons(serverPort);
        socklen_t length = sizeof(local);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            connect(m_upstream, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        {
            return;
        }
        m_port = ntohs(local.sin_port);
        m_thread = std::thread(&CKillAtBye::Run, this);
    }
    ~CKillAtBye()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        close(m_listen);
        close(m_upstream);
    }
    CKillAtBye(const CKillAtBye&) = delete;
    CKillAtBye& operator=(const CKillAtBye&) = delete;
    uint16_t Port() const { return m_port; }
    bool Killed() const { return m_killed; }
    // Datagrams from the program that the system dropped at the relay's full socket.
    uint32_t Drops() const { return m_drops; }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(65536);
        sockaddr_in client{};
        socklen_t clientLength = 0;
        while (!m_stop && !m_killed)
        {
            pollfd entries[2] = {{m_listen, POLLIN, 0}, {m_upstream, POLLIN, 0}};
            if (poll(entries, 2, 20) <= 0)
            {
                continue;
            }
            if (entries[0].revents & POLLIN)
            {
                sockaddr_in from{};
                iovec vector{buffer.data(), buffer.size()};
                alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))] = {};
                msghdr message{};
                message.msg_name = &from;
                message.msg_namelen = sizeof(from);
                message.msg_iov = &vector;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof(control);
                const ssize_t got = recvmsg(m_listen, &message, 0);
                for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item))
                {
                    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_RXQ_OVFL)
                    {
                        uint32_t drops = 0;
                        std::memcpy(&drops, CMSG_DATA(item), sizeof(drops));
                        m_drops = drops;
                    }
                }
                if (got >= static_cast<ssize_t>(K3Net::HEADER_SIZE))
                {
                    client = from;
                    clientLength = message.msg_namelen;
                    const uint16_t type = K3Net::Read_U16(buffer.data() + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
                    if (type == K3Net::eBye)
                    {
                        kill(m_server, SIGKILL);
                        m_killed = true;
                        return;
                    }
                    send(m_upstream, buffer.data(), static_cast<size_t>(got), 0);
                }
            }
            if ((entries[1].revents & POLLIN) && clientLength)
            {
                const ssize_t got = recv(m_upstream, buffer.data(), buffer.size(), 0);
                if (got > 0)
                {
                    sendto(m_listen, buffer.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<sockaddr*>(&client), clientLength);
                }
            }
        }
    }

    pid_t m_server;
    int m_listen = -1;
    int m_upstream = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_killed{false};
    std::atomic<uint32_t> m_drops{0};
};

// The folders under root that hold a file of this name.
std::vector<std::string> Folders_With(const std::string& root, const char* name)
{
    std::vector<std::string> folders;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
    {
        if (it->path().filename() == name)
        {
            folders.push_back(it->path().parent_path().string());
        }
    }
    return folders;
}

// A server in a child process, listening on a port of its own. A free port is only free when asked: until the
// child binds it, a server of any test running beside this one may take it, and would then answer (and keep) what
// was meant for this one. The child tells whether its provider got the port; if not, another port is tried.
pid_t Start_Server_Child(const CTempFolder& folder, std::string& config, uint16_t& port)
{
    for (int attempt = 0; attempt < 10; attempt++)
    {
        port = Free_Port();
        config = Write_Config(folder, port);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
        {
            return -1;
        }
        const pid_t server = fork();
        if (server == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            // A socket on the port inherited from the parent would not be the provider's.
            const bool inherited = Bound_Here(port);
            CCoreRig rig(config);
            const char told = !inherited && Bound_Here(port) ? '1' : '0';
            if (write(ready[1], &told, 1) != 1)
            {
                _exit(1);
            }
            for (;;)
            {
                pause();
            }
        }
        close(ready[1]);
        char told = 0;
        pollfd entry{ready[0], POLLIN, 0};
        int polled = -1;
        while (server > 0 && (polled = poll(&entry, 1, static_cast<int>(CHILD_DEADLINE_MS))) < 0 && errno == EINTR)
        {
        }
        const bool answered = polled == 1 && read(ready[0], &told, 1) == 1;
        close(ready[0]);
        if (answered && told == '1')
        {
            return server;
        }
        if (server > 0)
        {
            kill(server, SIGKILL);
            while (waitpid(server, nullptr, 0) < 0 && errno == EINTR)
            {
            }
        }
        if (!answered)
        {
            return -1;
        }
        std::filesystem::remove_all(folder / "traces");
        std::filesystem::remove_all(folder / "telemetry");
    }
    return -1;
}
} // namespace

// The server is killed the moment the program has every record acknowledged (before its bye arrives, so no stream
// ends cleanly and no periodic write-out has come): a server started anew reads back every call and sample the
// program made, with the texts the console sink prints for the same calls.
TEST(ProviderEndToEndKill, AServerKilledRightAfterItsAcknowledgmentsKeepsEveryRecordItAcknowledged)
{
    if (!In_Program_Folder())
    {
        return;
    }
    const std::vector<std::string>& expected = Expected_Texts();
    CTempFolder folder;
    std::string config;
    uint16_t port = 0;
    const pid_t server = Start_Server_Child(folder, config, port);
    ASSERT_GT(server, 0) << "no server child listening on its port";
    {
        CKillAtBye relay(port, server);
        ASSERT_NE(relay.Port(), 0);
        bool timedOut = false;
        const int status = Run_Child_Within({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1",
                                             "/K3.Port=" + std::to_string(relay.Port()), "/K3.Name=killed",
                                             std::to_string(THREADS), std::to_string(RECORDS),
                                             std::to_string(SAMPLES)},
                                            CHILD_DEADLINE_MS, timedOut);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(status, 0);
        // The bye was the program's last datagram; on a busy machine the relay may not have come to it yet.
        EXPECT_TRUE(!timedOut && status == 0 && Wait_For([&] { return relay.Killed(); }, DEADLINE_MS))
            << "the program ended without its bye: not everything was acknowledged (" << relay.Drops()
            << " datagrams dropped at the relay)";
    }
    kill(server, SIGKILL);
    int status = 0;
    while (waitpid(server, &status, 0) < 0 && errno == EINTR)
    {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::vector<std::string> traces = Folders_With(folder / "traces", "Trace.k3t");
    const std::vector<std::string> telemetry = Folders_With(folder / "telemetry", "Telemetry.k3m");
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(telemetry.size(), 1u);
    CCoreRig rig(config);
    Tz::IStorageReader* trace = nullptr;
    ASSERT_EQ(rig.Core().Open_Storage(nullptr, &trace, traces[0].c_str()), Tz::eOk) << traces[0];
    EXPECT_EQ(Trace_Texts(trace), expected);
    char text[128] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    trace->Get_Description(&description);
    EXPECT_EQ(std::string(text).find("lost"), std::string::npos) << text;
    trace->Release();
    Tz::IStorageReader* samples = nullptr;
    ASSERT_EQ(rig.Core().Open_Storage(nullptr, &samples, telemetry[0].c_str()), Tz::eOk) << telemetry[0];
    EXPECT_EQ(Telemetry_Samples(samples), static_cast<uint64_t>(SAMPLES));
    samples->Release();
}

// Every call spends a number, also one the channel filters out or the client refuses: the stream tells how many
// numbered calls never arrived, in its description while it lives and from its head once the server started anew.
TEST(ProviderEndToEndNumbers, CallsNumberedByTheProgramThatNeverArrivedAreToldAndKept)
{
    if (!In_Program_Folder())
    {
        return;
    }
    CTempFolder folder;
    uint16_t port = 0;
    std::string config;
    uint64_t sent = 0;
    uint64_t unsent = 0;        // calls not sent before the last one sent
    std::string path;
    auto described = [](Tz::IStorageReader* reader) {
        char text[128] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        reader->Get_Description(&description);
        return std::string(text);
    };
    {
        const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port, &config);
        ASSERT_TRUE(held) << "no port could be had";
        CCoreRig& rig = *held;
        IK3_Client* client = ProviderTest::Network_Client(port);
        ASSERT_NE(client, nullptr);
        IK3_Trace* trace = K3_Create_Trace(client, "Numbers", nullptr);
        ASSERT_NE(trace, nullptr);
        trace->Set_Verbosity(nullptr, EK3TRACE_LEVEL_WARNING);
        uint64_t refused = 0;
        for (int call = 0; call < 600; call++)
        {
            if (K3_TRACE(trace, static_cast<eK3Trace_Level>(call % 6), nullptr, "call %d", call))
            {
                sent++;
                unsent += refused;
                refused = 0;
            }
            else
            {
                refused++;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        trace->Release();
        client->Release();
        EXPECT_GE(unsent, 300u);    // levels below the verbosity
        ASSERT_TRUE(rig.Pull(1));
        sStream stream = rig.Of(Tz::GUID_STREAM_TRACE);
        ASSERT_NE(stream.reader, nullptr);
        EXPECT_TRUE(Wait_For([&] { return State_Of(stream.live) == Tz::eStreamFinished; }, DEADLINE_MS));
        EXPECT_EQ(Trace_Count(stream.reader), sent);
        const std::string told = std::to_string(unsent) + " record numbers never arrived (refused or filtered calls "
                                 "included)";
        EXPECT_NE(described(stream.reader).find(told), std::string::npos) << described(stream.reader);
        path = Path_Of(stream.reader);
    }
    CCoreRig rig(config);
    Tz::IStorageReader* reader = nullptr;
    ASSERT_EQ(rig.Core().Open_Storage(nullptr, &reader, path.c_str()), Tz::eOk) << path;
    EXPECT_EQ(described(reader), std::to_string(sent) + " records; " + std::to_string(unsent) +
                                     " record numbers never arrived (refused or filtered calls included)");
    Tz::stStreamInfo info{};
    reader->Get_Info(&info);
    EXPECT_EQ(std::string(info.pStreamName), "Numbers");
    EXPECT_TRUE(std::all_of(std::begin(info.pReserved), std::end(info.pReserved), [](uint8_t b) { return b == 0; }));
    reader->Release();
}

TEST(ProviderEndToEndDump, LogFileImportsWholeAndDamagedFilesGiveErrors)
{
    if (!In_Program_Folder())
    {
        return;
    }
    CTempFolder folder;
    std::string logs = folder / "logs";
    ASSERT_EQ(Run_Child({"/K3.Sink=FileBin", "/K3.Dir=" + logs, "/K3.Name=e2e", std::to_string(THREADS),
                         std::to_string(RECORDS), std::to_string(SAMPLES)}),
              0);
    auto files = K3Test::Log_Files(logs);
    ASSERT_EQ(files.size(), 1u);
    uint16_t port = 0;
    std::string config;
    {
        const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port, &config);
        ASSERT_TRUE(held) << "no port could be had";
        CCoreRig& rig = *held;
        ASSERT_EQ(rig.Core().Import(files[0].c_str()), Tz::eOk);
        Expect_Child_Streams(rig);
    }

    // Not a K3 log file: no provider takes it. Cut short: what is whole is imported.
    std::string garbage = folder / "garbage.k3d";
    std::ofstream(garbage) << std::string(3000, 'g');
    // Cut inside the frame that holds the middle trace call: the calls of the frames before it are whole.
    K3Test::CK3dReader reader;
    ASSERT_TRUE(reader.Load(files[0])) << reader.Error();
    std::vector<size_t> calls;
    for (const auto& record : reader.Records())
    {
        if (record.type == K3_RECORD_TYPE_TRACE && record.subtype == 2)
        {
            calls.push_back(record.offset);
        }
    }
    ASSERT_EQ(calls.size(), static_cast<size_t>(THREADS * RECORDS));
    size_t frameStart = 0;
    for (const auto& frame : reader.Frames())
    {
        if (frame.offset <= calls[calls.size() / 2])
        {
            frameStart = frame.offset;
        }
    }
    const uint64_t whole = static_cast<uint64_t>(std::count_if(calls.begin(), calls.end(),
                                                               [&](size_t at) { return at < frameStart; }));
    const std::string bytes(reader.Bytes().begin(), reader.Bytes().end());
    std::string cut = folder / "cut.k3d";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, frameStart + 6);
    CCoreRig rig(config);
    EXPECT_NE(rig.Core().Import(garbage.c_str()), Tz::eOk);
    ASSERT_EQ(rig.Core().Import(cut.c_str()), Tz::eOk);
    ASSERT_TRUE(rig.Pull(2));
    sStream trace = rig.Of(Tz::GUID_STREAM_TRACE);
    ASSERT_NE(trace.reader, nullptr);
    EXPECT_TRUE(Wait_For([&] { return State_Of(trace.live) == Tz::eStreamFinished; }, DEADLINE_MS));
    EXPECT_EQ(Trace_Count(trace.reader), whole);
    EXPECT_GT(whole, 0u);
}

// Settings of our own plug-ins that cannot be used: the core tells each problem (for the box at start), and the
// plug-ins go on with their defaults: the provider listens on the default port, the storage keeps its streams in
// its default folder, and no record is dropped for it. Runs in a network of its own, where the default port is free.
TEST(ProviderEndToEndSettings, UnusableSettingsAreToldAndTheDefaultsServe)
{
    if (!In_Program_Folder())
    {
        return;
    }
    std::string why;
    if (!Enter_Private_Network(why))
    {
        GTEST_SKIP() << "no network of its own here: " << why;
    }
    struct sCase
    {
        const char* port;           // the "Port" value as written in the file
        const char* path;           // the trace storage's "Path": relative, or a file ("@file")
        const char* port_told;      // what the problem says about the port
        const char* path_told;
    };
    const sCase cases[] = {
        {"nine", "relative/traces", "\"Port\" setting \"nine\" is not a number from 1 to 65535",
         "is not an absolute path"},
        {"70000", "@file", "\"Port\" setting \"70000\" is not a number from 1 to 65535", "is not a folder"},
        {"0", "@file", "\"Port\" setting \"0\" is not a number from 1 to 65535", "is not a folder"},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.port);
        CTempFolder folder;
        const std::string data = folder / "data";
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        std::string path = c.path;
        if (path == "@file")
        {
            path = folder / "a-file";
            std::ofstream(path) << "not a folder";
        }
        const std::string config = Write_Config(folder, 1);
        std::ifstream in(config);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        auto replace = [&text](const std::string& from, const std::string& to) {
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        };
        replace("Value=\"1\" Min=\"0\"", std::string("Value=\"") + c.port + "\" Min=\"0\"");
        replace("Value=\"" + folder / "traces" + "\"", "Value=\"" + path + "\"");
        std::ofstream(config, std::ios::trunc) << text;

        CCoreRig rig(config);
        const std::vector<std::string>& problems = rig.Core().Get_Settings_Problems();
        ASSERT_EQ(problems.size(), 2u);
        const std::string all = problems[0] + "\n" + problems[1];
        EXPECT_NE(all.find(std::string("Provider: K3 network: the ") + c.port_told +
                           "; the default port 9009 is used instead"),
                  std::string::npos)
            << all;
        EXPECT_NE(all.find("Storage: K3 Trace: the \"Path\" setting cannot be used"), std::string::npos) << all;
        EXPECT_NE(all.find(c.path_told), std::string::npos) << all;
        EXPECT_NE(all.find("streams are stored in \"" + data + "/Zelmar/Traces\" instead"), std::string::npos) << all;

        // A program that sends to the default port is heard, and its records are stored in the default folder.
        ASSERT_EQ(Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Name=e2e", std::to_string(THREADS),
                             std::to_string(RECORDS), std::to_string(SAMPLES)}),
                  0);
        ASSERT_TRUE(rig.Pull(2));
        sStream logs = rig.Of(Tz::GUID_STREAM_TRACE);
        ASSERT_NE(logs.reader, nullptr);
        EXPECT_TRUE(Wait_For([&] { return Trace_Count(logs.reader) == static_cast<uint64_t>(THREADS * RECORDS); },
                             DEADLINE_MS));
        EXPECT_EQ(Path_Of(logs.reader).rfind(data + "/Zelmar/Traces/", 0), 0u) << Path_Of(logs.reader);
    }
    unsetenv("XDG_DATA_HOME");
}

namespace
{
// An integer setting of the network provider, as a Prop line of the configuration.
std::string Int_Prop(const char* name, long long value)
{
    return std::string("        <Prop Name=\"") + name + "\" Desc=\"\" Type=\"Int\" Flags=\"0\" Value=\"" +
           std::to_string(value) + "\" Min=\"0\" Max=\"100000000\"/>\n";
}

std::string Description_Of(Tz::IStorageReader* reader)
{
    char text[512] = {};
    Tz::stStorageDescription description{0, text, sizeof(text)};
    reader->Get_Description(&description);
    return text;
}

// Logs `count` records "<name> <i>" from i = first on the channel, each call made again while the client refuses it
// (it greets).
void Log_All(IK3_Trace* trace, const char* name, int count, int first = 0)
{
    for (int i = first; i < first + count; i++)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!K3_TRACE_INFO(trace, nullptr, "%s %d", name, i) && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Every stream the rig has seen ended, new ones pulled first (a program that greeted anew may have opened one).
bool Every_Pulled_Stream_Finished(CCoreRig& rig)
{
    rig.Pull(0);
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        if (State_Of(rig.Pulled(s).live) != Tz::eStreamFinished)
        {
            return false;
        }
    }
    return true;
}

// The names of the streams the rig pulled, for failure messages.
std::string Stream_Names(CCoreRig& rig)
{
    std::string names = "streams pulled:";
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        Tz::stStreamInfo info{};
        rig.Pulled(s).reader->Get_Info(&info);
        names += std::string(" ") + info.pStreamName;
    }
    return names;
}

std::vector<std::string> Numbered(const char* name, int count)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++)
    {
        texts.push_back(std::string(name) + " " + std::to_string(i));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}
} // namespace

// One local sender opens as many streams as its address may have and falls silent; a program started beside it gets
// the place of the stream silent longest, which ends as Finished and says why, and every record of the program is
// stored.
TEST(ProviderEndToEndSquat, ASilentSquattersStreamGivesWayToAProgramThatSends)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int SQUATS = 6;
    constexpr int RECORDS_SENT = 2000;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held =
        Core_On_Free_Port(folder, port, nullptr,
                          Int_Prop("Streams per address", SQUATS) +
                              Int_Prop("Silence before a stream gives way (ms)", 300));
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    IK3_Client* squatter = ProviderTest::Network_Client(port);
    ASSERT_NE(squatter, nullptr);
    std::vector<IK3_Trace*> squats;
    for (int i = 0; i < SQUATS; i++)
    {
        squats.push_back(K3_Create_Trace(squatter, ("Squat" + std::to_string(i)).c_str(), nullptr));
        ASSERT_NE(squats.back(), nullptr);
        Log_All(squats.back(), "squat", 1);
    }
    ASSERT_TRUE(rig.Pull(SQUATS));

    // The program's stream gets in once a squatter's stream was silent long enough; until then the program is made
    // to start over rather than have its records acknowledged and dropped.
    IK3_Client* program = ProviderTest::Network_Client(port);
    ASSERT_NE(program, nullptr);
    IK3_Trace* normal = K3_Create_Trace(program, "Normal", nullptr);
    ASSERT_NE(normal, nullptr);
    // A program that waits for nothing: it logs while it waits (what it sends then is made to start over).
    ASSERT_TRUE(Wait_For(
        [&] {
            K3_TRACE_INFO(normal, nullptr, "knock");
            return rig.Pull(0) && rig.Pulled(SQUATS).reader;
        },
        DEADLINE_MS));
    sStream stream = rig.Pulled(SQUATS);
    Tz::stStreamInfo info{};
    stream.reader->Get_Info(&info);
    ASSERT_STREQ(info.pStreamName, "Normal");
    Log_All(normal, "normal", RECORDS_SENT);
    normal->Release();
    program->Release();
    ASSERT_TRUE(Wait_For([&] { return State_Of(stream.live) == Tz::eStreamFinished; }, DEADLINE_MS));
    std::vector<std::string> texts = Trace_Texts(stream.reader);
    texts.erase(std::remove(texts.begin(), texts.end(), "knock"), texts.end());
    EXPECT_EQ(texts, Numbered("normal", RECORDS_SENT));
    // The knocks made while it was refused were never stored: the stream says where it starts, counts as lost
    // those the server saw and did not store and says why, in the red of a loss, and tells the others (discarded by
    // the program's sink before they were sent) as never arrived.
    const std::vector<uint32_t> numbers = Sequences(stream.reader);
    ASSERT_FALSE(numbers.empty());
    const std::string described = Description_Of(stream.reader);
    const uint64_t lost = Told(described, "lost");
    if (numbers.front() > 1)
    {
        EXPECT_LE(lost, numbers.front() - 1u) << described;
        EXPECT_GE(lost + Told(described, "record number"), numbers.front() - 1u) << described;
    }
    if (lost)
    {
        EXPECT_NE(described.find("starts at record #" + std::to_string(numbers.front()) +
                                 ": the records before it were not stored (this server refused or reset its sender "
                                 "earlier)"),
                  std::string::npos)
            << described;
        char text[512] = {};
        Tz::stStorageDescription description{0, text, sizeof(text)};
        ASSERT_EQ(stream.reader->Get_Description(&description), Tz::eOk);
        EXPECT_EQ(description.dwLevel, 2u) << described;
    }
    else
    {
        EXPECT_EQ(described.find("not stored"), std::string::npos) << described;
    }

    // Exactly one squatter's stream gave way: it is finished, says why, and kept its record.
    int yielded = 0;
    for (int i = 0; i < SQUATS; i++)
    {
        const sStream squat = rig.Pulled(static_cast<size_t>(i));
        if (State_Of(squat.live) == Tz::eStreamFinished)
        {
            yielded++;
            EXPECT_NE(Description_Of(squat.reader).find("evicted once"), std::string::npos)
                << Description_Of(squat.reader);
            EXPECT_EQ(Trace_Texts(squat.reader), Numbered("squat", 1));
        }
    }
    EXPECT_EQ(yielded, 1);
    const Tz::stServerCounts counts = rig.Core().Get_Server_Counts();
    EXPECT_EQ(counts.qwYieldedStreams, 1u);
    for (IK3_Trace* squat : squats)
    {
        squat->Release();
    }
    squatter->Release();
}

// Every place is held by a stream that sends: the new stream is refused, its sender is made to start over instead
// of having its records acknowledged, the refusal is counted where the main window reads it, and the senders that
// hold places lose nothing.
TEST(ProviderEndToEndSquat, ARefusedStreamsSenderIsToldAndTheOthersLoseNothing)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int RECORDS_SENT = 500;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held =
        Core_On_Free_Port(folder, port, nullptr,
                          Int_Prop("Streams per address", 2) +
                              Int_Prop("Silence before a stream gives way (ms)", 600000));
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    IK3_Client* holder = ProviderTest::Network_Client(port);
    ASSERT_NE(holder, nullptr);
    IK3_Trace* first = K3_Create_Trace(holder, "First", nullptr);
    IK3_Trace* second = K3_Create_Trace(holder, "Second", nullptr);
    ASSERT_TRUE(first && second);
    Log_All(first, "first", 1);
    Log_All(second, "second", 1);
    ASSERT_TRUE(rig.Pull(2));

    IK3_Client* late = ProviderTest::Network_Client(port);
    ASSERT_NE(late, nullptr);
    IK3_Trace* refused = K3_Create_Trace(late, "Refused", nullptr);
    ASSERT_NE(refused, nullptr);
    sK3C_Status status{};
    late->Get_Status(&status);
    const uint32_t resets = status.uResets;
    ASSERT_TRUE(Wait_For(
        [&] {
            K3_TRACE_INFO(refused, nullptr, "refused");
            const Tz::stServerCounts counts = rig.Core().Get_Server_Counts();
            late->Get_Status(&status);
            return counts.qwRefusedStreams >= 1 && counts.qwRefusedWindows >= 1 && status.uResets > resets;
        },
        DEADLINE_MS))
        << rig.Core().Get_Server_Counts().qwRefusedStreams << " refused, "
        << rig.Core().Get_Server_Counts().qwRefusedWindows << " windows, " << status.uResets << " resets";
    // Asking again and again is one refusal.
    EXPECT_EQ(rig.Core().Get_Server_Counts().qwRefusedStreams, 1u);

    Log_All(first, "first", RECORDS_SENT);
    Log_All(second, "second", RECORDS_SENT);
    // The refused program ends while both places are still held: it keeps asking for a place until then, and one
    // freed by the holder's end would rightly be its.
    refused->Release();
    late->Release();
    first->Release();
    second->Release();
    holder->Release();
    for (const char* name : {"First", "Second"})
    {
        sStream stream;
        for (size_t s = 0; rig.Pulled(s).reader; s++)
        {
            Tz::stStreamInfo info{};
            rig.Pulled(s).reader->Get_Info(&info);
            stream = std::string(info.pStreamName) == name ? rig.Pulled(s) : stream;
        }
        ASSERT_NE(stream.reader, nullptr) << name;
        ASSERT_TRUE(Wait_For([&] { return State_Of(stream.live) == Tz::eStreamFinished; }, DEADLINE_MS));
        const std::string lower = std::string(name) == "First" ? "first" : "second";
        std::vector<std::string> texts = Numbered(lower.c_str(), RECORDS_SENT);
        texts.push_back(lower + " 0");
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(Trace_Texts(stream.reader), texts) << name;
    }
    // The refused stream never reached the core.
    rig.Pull(0);
    EXPECT_EQ(rig.Pulled(2).reader, nullptr) << Stream_Names(rig);
}

// Thousands of hellos from one address, each from a new port, while a program that greeted before logs: the hellos
// beyond the address's rate of new connections are dropped and counted where the main window reads them, and the
// program keeps its connection and every record.
TEST(ProviderEndToEndFlood, AHelloFloodBesideAProgramCostsTheProgramNothing)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int HELLOS = 3000;
    constexpr int RECORDS_SENT = 900;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held =
        Core_On_Free_Port(folder, port, nullptr,
                          Int_Prop("New connections per second per address", 50) +
                              Int_Prop("New connections at once per address", 100));
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    IK3_Client* program = ProviderTest::Network_Client(port);
    ASSERT_NE(program, nullptr);
    std::atomic<uint32_t> disconnects{0};
    stTrace_Conf conf{};
    conf.pContext = &disconnects;
    conf.pConnection = [](void* context, uint32_t connected) {
        if (!connected)
        {
            ++*static_cast<std::atomic<uint32_t>*>(context);
        }
    };
    IK3_Trace* trace = K3_Create_Trace(program, "Beside", &conf);
    ASSERT_NE(trace, nullptr);
    Log_All(trace, "beside", 1);
    ASSERT_TRUE(rig.Pull(1));

    const auto started = std::chrono::steady_clock::now();
    std::thread flood([&] {
        CTPClient_Hello hello;
        const uint16_t name[] = {'f'};
        hello.Fill(1472, 1, 1, 2, name, 1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < HELLOS; i++)
        {
            const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            hello.Finalize(1, 0);
            sendto(fd, hello.Get_Buffer(), hello.Get_Size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            close(fd);
        }
    });
    for (int i = 1; i <= RECORDS_SENT; i++)
    {
        Log_All(trace, "beside", 1, i);
    }
    flood.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // At most the burst and the rate over the time the flood took got in; the rest was dropped.
    const double admitted = 100 + 50 * (seconds + 1);
    EXPECT_TRUE(Wait_For([&] { return rig.Core().Get_Server_Counts().qwFloodHellos >= HELLOS - admitted; },
                         DEADLINE_MS))
        << rig.Core().Get_Server_Counts().qwFloodHellos << " of " << HELLOS << " dropped in " << seconds << " s";
    trace->Release();
    program->Release();
    sStream stream = rig.Pulled(0);
    ASSERT_TRUE(Wait_For([&] { return State_Of(stream.live) == Tz::eStreamFinished; }, DEADLINE_MS));
    EXPECT_EQ(Trace_Texts(stream.reader), Numbered("beside", RECORDS_SENT + 1));
    EXPECT_EQ(disconnects.load(), 0u);
}

namespace
{
// The drops the system counted at the local IPv4 UDP socket bound to this port (its line in /proc/net/udp).
uint64_t Socket_Drops(uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X ", static_cast<unsigned>(port));
    while (std::getline(table, line))
    {
        const size_t local = line.find(':', line.find(':') + 1);
        if (local == std::string::npos || line.compare(local, std::strlen(wanted), wanted) != 0)
        {
            continue;
        }
        const size_t last = line.find_last_not_of(' ');
        const size_t start = line.find_last_of(' ', last);
        return std::strtoull(line.c_str() + start + 1, nullptr, 10);
    }
    return 0;
}

// A count the storage tells in its description: "<n> lost" or "<n> record numbers never arrived".
uint64_t Told(const std::string& description, const char* what)
{
    const size_t at = description.find(what);
    if (at == std::string::npos)
    {
        return 0;
    }
    const size_t start = description.find_last_not_of("0123456789", at - 2);
    return std::strtoull(description.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
}
} // namespace

namespace
{
// How long the server's receiving is held up while programs log flat out into its small socket.
struct sHoldUp
{
    const char* name;
    // Held up until every program dropped its connection (ten answers missed, about a second), not only until the
    // system drops datagrams.
    bool untilProgramsDrop;
};

// Test names stay the same from run to run.
void PrintTo(const sHoldUp& holdUp, std::ostream* out)
{
    *out << holdUp.name;
}
} // namespace

class ProviderEndToEndOverflow : public testing::TestWithParam<sHoldUp>
{
};

// The server's receiving side is held up while programs log flat out, so the system drops datagrams at its small,
// full socket; the programs end soon after the server goes on. Held up long enough, every program drops its
// connection (and hears so) and greets anew. Every record is then either stored, once and as logged, or counted for
// its stream or by its program: none goes without a trace, at a stream's end neither.
TEST_P(ProviderEndToEndOverflow, ASocketOverflowWhileTheServerIsHeldUpLosesNoRecordUncounted)
{
    if (!In_Program_Folder())
    {
        return;
    }
    const sHoldUp& c = GetParam();
    constexpr int CLIENTS = 8;
    constexpr int CALLS = 2000;
    CTempFolder folder;
    uint16_t corePort = 0;
    const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, corePort);
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    // The provider itself, so the test can hold its receiving up; everything behind it is the program's.
    CNetProvider::sSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    settings.socketBytes = 16 * 1024;
    rig.Core().Add_Ref();   // the provider's, given back when it goes
    auto* provider = new CNetProvider(&rig.Core(), settings);
    ASSERT_TRUE(provider->Start());
    const uint16_t port = provider->Get_Port();
    struct sProgram
    {
        IK3_Client* client = nullptr;
        IK3_Trace* trace = nullptr;
        std::atomic<uint32_t> lost{0};     // connection-lost callbacks
        uint64_t refusals = 0;             // calls refused, made again or given up
        uint64_t givenUp = 0;              // calls still refused at their deadline
    };
    std::vector<sProgram> programs(CLIENTS);
    for (int i = 0; i < CLIENTS; i++)
    {
        programs[i].client = ProviderTest::Network_Client(port, "/K3.Pool=4096");
        ASSERT_NE(programs[i].client, nullptr);
        stTrace_Conf conf{};
        conf.pContext = &programs[i].lost;
        conf.pConnection = [](void* context, uint32_t connected) {
            if (!connected)
            {
                ++*static_cast<std::atomic<uint32_t>*>(context);
            }
        };
        programs[i].trace = K3_Create_Trace(programs[i].client, ("Overflow" + std::to_string(i)).c_str(), &conf);
        ASSERT_NE(programs[i].trace, nullptr);
    }
    // Greeted first, so that the overflow takes data and windows.
    ASSERT_TRUE(Wait_For([&] { return provider->Get_Counters().clients == CLIENTS; }, DEADLINE_MS));
    provider->Pause_Receiving(true);
    std::vector<std::thread> loggers;
    for (int i = 0; i < CLIENTS; i++)
    {
        loggers.emplace_back([&, i] {
            const std::string name = "client " + std::to_string(i);
            for (int n = 0; n < CALLS; n++)
            {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!K3_TRACE_INFO(programs[i].trace, nullptr, "%s %d", name.c_str(), n))
                {
                    programs[i].refusals++;
                    if (std::chrono::steady_clock::now() >= deadline)
                    {
                        programs[i].givenUp++;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    EXPECT_TRUE(Wait_For([&] { return Socket_Drops(port) > 0; }, DEADLINE_MS));
    if (c.untilProgramsDrop)
    {
        // A program whose server went silent hears that its connection is lost once it drops it.
        for (int i = 0; i < CLIENTS; i++)
        {
            EXPECT_TRUE(Wait_For([&] { return programs[i].lost.load() > 0; }, DEADLINE_MS)) << "client " << i;
        }
    }
    else
    {
        for (auto& logger : loggers)
        {
            logger.join();
        }
    }
    provider->Pause_Receiving(false);
    for (auto& logger : loggers)
    {
        if (logger.joinable())
        {
            logger.join();
        }
    }
    // Each program delivers what it holds before it ends, so that its counts are read whole: records it discarded
    // for the server are among its losses. It holds one buffer (of a loopback packet's size) for receiving all the
    // time.
    constexpr uint32_t RECEIVE_BUFFER = 65280;
    std::vector<uint64_t> discarded(CLIENTS, 0);
    for (int i = 0; i < CLIENTS; i++)
    {
        sK3C_Info info{};
        EXPECT_TRUE(Wait_For(
            [&] { return programs[i].client->Get_Info(&info) && info.uMemory_Used <= RECEIVE_BUFFER; },
            DEADLINE_MS))
            << "client " << i << " still holds " << info.uMemory_Used << " bytes";
        const uint64_t refused = uint64_t{info.uRefused_Memory} + info.uRefused_Offline + info.uRefused_Argument;
        EXPECT_GE(refused, programs[i].refusals) << "client " << i << ": every refused call is counted";
        discarded[i] = Losses_Of(programs[i].client);
        programs[i].trace->Release();
        programs[i].client->Release();
    }
    // A program that greeted anew may have gone on in a stream of its own: each program's records are looked for in
    // every stream of its name, once they all ended.
    ASSERT_TRUE(rig.Pull(CLIENTS));
    auto ended = [&] { return Every_Pulled_Stream_Finished(rig); };
    EXPECT_TRUE(Wait_For(ended, DEADLINE_MS));
    EXPECT_GT(provider->Get_Counters().kernelDrops, 0u);
    std::vector<std::vector<std::string>> stored(CLIENTS);
    std::vector<uint64_t> counted(CLIENTS, 0);
    std::vector<std::string> descriptions(CLIENTS);
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        Tz::stStreamInfo info{};
        rig.Pulled(s).reader->Get_Info(&info);
        int client = -1;
        ASSERT_EQ(std::sscanf(info.pStreamName, "Overflow%d", &client), 1) << info.pStreamName;
        ASSERT_TRUE(client >= 0 && client < CLIENTS) << client;
        const std::vector<std::string> texts = Trace_Texts(rig.Pulled(s).reader);
        stored[client].insert(stored[client].end(), texts.begin(), texts.end());
        const std::string description = Description_Of(rig.Pulled(s).reader);
        counted[client] += Told(description, "lost") + Told(description, "record number");
        descriptions[client] += "{" + std::to_string(texts.size()) + " stored: " + description + "} ";
    }
    for (int client = 0; client < CLIENTS; client++)
    {
        const std::string name = "client " + std::to_string(client);
        const std::vector<std::string> all = Numbered(name.c_str(), CALLS);
        std::sort(stored[client].begin(), stored[client].end());
        // Stored as logged and once: the texts are a part of the logged ones, without a repeat.
        EXPECT_TRUE(std::includes(all.begin(), all.end(), stored[client].begin(), stored[client].end())) << name;
        EXPECT_EQ(std::adjacent_find(stored[client].begin(), stored[client].end()), stored[client].end()) << name;
        EXPECT_GE(stored[client].size() + counted[client] + discarded[client] + programs[client].givenUp,
                  static_cast<uint64_t>(CALLS))
            << name << ": " << programs[client].lost.load() << " connections lost, " << discarded[client]
            << " discarded, " << programs[client].givenUp << " given up; " << descriptions[client];
    }
    provider->Release();
}

INSTANTIATE_TEST_SUITE_P(HeldUp, ProviderEndToEndOverflow,
                         testing::Values(sHoldUp{"UntilTheSocketDrops", false},
                                         sHoldUp{"UntilTheProgramsDropTheirConnections", true}),
                         [](const testing::TestParamInfo<sHoldUp>& info) { return std::string(info.param.name); });

// Programs with nothing to send while their server falls silent: only their pings go unanswered. Each drops its
// connection after the tenth missed answer and hears it lost, hears it back once the server answers again, and
// what it logs then is stored in its stream.
TEST(ProviderEndToEndSilence, IdleProgramsHearTheirConnectionLostAndBack)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int CLIENTS = 4;
    CTempFolder folder;
    uint16_t corePort = 0;
    const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, corePort);
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    CNetProvider::sSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    rig.Core().Add_Ref();   // the provider's, given back when it goes
    auto* provider = new CNetProvider(&rig.Core(), settings);
    ASSERT_TRUE(provider->Start());
    struct sProgram
    {
        IK3_Client* client = nullptr;
        IK3_Trace* trace = nullptr;
        std::atomic<uint32_t> calls[2] = {};   // connection callbacks: lost, there
    };
    std::vector<sProgram> programs(CLIENTS);
    for (int i = 0; i < CLIENTS; i++)
    {
        programs[i].client = ProviderTest::Network_Client(provider->Get_Port());
        ASSERT_NE(programs[i].client, nullptr);
        stTrace_Conf conf{};
        conf.pContext = programs[i].calls;
        conf.pConnection = [](void* context, uint32_t connected) {
            ++static_cast<std::atomic<uint32_t>*>(context)[connected ? 1 : 0];
        };
        programs[i].trace = K3_Create_Trace(programs[i].client, ("Silence" + std::to_string(i)).c_str(), &conf);
        ASSERT_NE(programs[i].trace, nullptr);
        Log_All(programs[i].trace, "before", 1);
    }
    ASSERT_TRUE(rig.Pull(CLIENTS));
    provider->Pause_Receiving(true);
    for (int i = 0; i < CLIENTS; i++)
    {
        EXPECT_TRUE(Wait_For([&] { return programs[i].calls[0].load() > 0; }, DEADLINE_MS)) << "client " << i;
    }
    std::vector<uint32_t> there(CLIENTS);
    for (int i = 0; i < CLIENTS; i++)
    {
        there[i] = programs[i].calls[1].load();
    }
    provider->Pause_Receiving(false);
    for (int i = 0; i < CLIENTS; i++)
    {
        EXPECT_TRUE(Wait_For([&] { return programs[i].calls[1].load() > there[i]; }, DEADLINE_MS))
            << "client " << i;
        Log_All(programs[i].trace, "after", 1);
        programs[i].trace->Release();
        programs[i].client->Release();
    }
    auto ended = [&] { return Every_Pulled_Stream_Finished(rig); };
    ASSERT_TRUE(Wait_For(ended, DEADLINE_MS));
    std::vector<std::vector<std::string>> stored(CLIENTS);
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        Tz::stStreamInfo info{};
        rig.Pulled(s).reader->Get_Info(&info);
        int client = -1;
        ASSERT_EQ(std::sscanf(info.pStreamName, "Silence%d", &client), 1) << info.pStreamName;
        ASSERT_TRUE(client >= 0 && client < CLIENTS) << client;
        const std::vector<std::string> texts = Trace_Texts(rig.Pulled(s).reader);
        stored[client].insert(stored[client].end(), texts.begin(), texts.end());
    }
    for (int i = 0; i < CLIENTS; i++)
    {
        std::sort(stored[i].begin(), stored[i].end());
        EXPECT_EQ(stored[i], (std::vector<std::string>{"after 0", "before 0"})) << "client " << i;
    }
    provider->Release();
}

// Every "thread <t> record <i>" text of a child's calls that is not among the stored texts exactly once: the
// missing ones, then those stored twice.
std::string Calls_Not_Stored_Once(const std::vector<std::string>& texts, long threads, long calls)
{
    std::map<std::pair<long, long>, int> seen;
    for (const std::string& text : texts)
    {
        long thread = -1;
        long record = -1;
        if (std::sscanf(text.c_str(), "thread %ld record %ld:", &thread, &record) == 2)
        {
            seen[{thread, record}]++;
        }
    }
    std::string missing;
    std::string twice;
    size_t missingCount = 0;
    for (long t = 0; t < threads; t++)
    {
        for (long i = 0; i < calls; i++)
        {
            const auto found = seen.find({t, i});
            const std::string name = std::to_string(t) + "/" + std::to_string(i) + " ";
            if (found == seen.end())
            {
                missing += ++missingCount <= 20 ? name : "";
            }
            else if (found->second > 1)
            {
                twice += name;
            }
        }
    }
    if (!missingCount && twice.empty())
    {
        return std::string();
    }
    return std::to_string(missingCount) + " missing (" + missing + ") stored twice: " + twice.substr(0, 400);
}

// A program logs while the server's answers are held back for longer than it waits for them: its connection drops
// while a window waits for its answer, calls are refused (and made again) until the answers come back, and every
// call it made is stored once, in its one stream.
TEST(ProviderEndToEndHold, AProgramWhoseAnswersAreHeldKeepsEveryCallItMade)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr long HOLD_THREADS = 4;
    constexpr long HOLD_CALLS = 15000;
    CTempFolder folder;
    uint16_t port = 0;
    auto rig = Core_On_Free_Port(folder, port);
    ASSERT_TRUE(rig) << "no port could be had";
    CUdpFaultProxy relay;
    ASSERT_TRUE(relay.Start(port));
    // Held a few packets into the program's calls, which last well over a second, and then until the program asked
    // for one window over many answer waits: well past its drop. Its rings may take every call meanwhile, so that it
    // ends while still held: it then waits for the answers as long as its longest exit time-out, far longer than the
    // hold lasts even on a crowded machine.
    relay.Hold_Answers_After(8);
    int status = -1;
    std::thread child([&] {
        status = Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(relay.Get_Port()),
                            "/K3.Name=held", "/K3.Eto=15", std::to_string(HOLD_THREADS), std::to_string(HOLD_CALLS),
                            "0", "100"});
    });
    EXPECT_TRUE(Wait_For([&] { return relay.Get_Held_Requests() >= 40; }, DEADLINE_MS));
    relay.Set_Answers_Held(false);
    child.join();
    ASSERT_TRUE(rig->Pull(1));
    sStream logs = rig->Of(Tz::GUID_STREAM_TRACE);
    if (!logs.reader)
    {
        ASSERT_TRUE(rig->Pull(2));
        logs = rig->Of(Tz::GUID_STREAM_TRACE);
    }
    ASSERT_NE(logs.reader, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Wait_For([&] { return logs.live && State_Of(logs.live) == Tz::eStreamFinished; }, DEADLINE_MS));
    const std::vector<std::string> texts = Trace_Texts(logs.reader);
    EXPECT_EQ(Calls_Not_Stored_Once(texts, HOLD_THREADS, HOLD_CALLS), "");
    EXPECT_EQ(texts.size(), static_cast<size_t>(HOLD_THREADS * HOLD_CALLS));
}

namespace
{
// The whole data records (trace calls) in a stored trace's main file as it is on disk now.
uint64_t Calls_In_File(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t at = 0;
    if (bytes.size() < 16)
    {
        return 0;
    }
    std::memcpy(&at, bytes.data() + 12, sizeof(at));
    uint64_t calls = 0;
    while (bytes.size() >= at && bytes.size() - at >= 4)
    {
        uint32_t header = 0;
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        const uint32_t size = K3_Record_Size(header);
        if (size < 4 || size > bytes.size() - at)
        {
            break;
        }
        calls += K3_Record_Subtype(header) == 2 ? 1 : 0;
        at += size;
    }
    return calls;
}
} // namespace

// The trace storage's folder is on a file system that is all but full. While the disk refuses the stream's records
// their acknowledgments wait, so that the program keeps what it logs (a call its full memory refuses it makes again)
// rather than be told kept what only the server's memory holds; once space returns every call is stored once and
// nothing is counted as lost, by the server or the program, and the stored file holds only whole records and opens
// again.
TEST(ProviderEndToEndDisk, AFullDiskHoldsTheAcknowledgmentsAndEveryCallIsStoredOnceSpaceReturns)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr long DISK_THREADS = 4;
    constexpr long DISK_CALLS = 5000;       // some 1.4 MB: more than the storage's buffers hold
    CTempFolder folder;
    CSmallDisk disk;
    std::string why;
    if (!disk.Mount(folder / "traces", 2u << 20, why))
    {
        GTEST_SKIP() << "no small file system can be mounted here: " << why;
    }
    // Room for the stream's files and their heads, not for its records.
    disk.Fill(12 * 1024);
    uint16_t port = 0;
    std::string config;
    std::string path;
    {
        const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port, &config);
        ASSERT_TRUE(held) << "no port could be had";
        CCoreRig& rig = *held;
        int status = -1;
        bool timedOut = false;
        std::string told;
        std::thread child([&] {
            status = Run_Child_Within({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(port),
                                       "/K3.Name=e2e", "/K3.Eto=15", std::to_string(DISK_THREADS),
                                       std::to_string(DISK_CALLS), "0"},
                                      CHILD_DEADLINE_MS, timedOut, &told, true);
        });
        ASSERT_TRUE(rig.Pull(1));
        sStream logs = rig.Of(Tz::GUID_STREAM_TRACE);
        if (!logs.reader)
        {
            ASSERT_TRUE(rig.Pull(2));
            logs = rig.Of(Tz::GUID_STREAM_TRACE);
        }
        ASSERT_NE(logs.reader, nullptr);
        path = Path_Of(logs.reader);
        // Records wait in memory: the disk took what it could.
        EXPECT_TRUE(Wait_For([&] { return Trace_Count(logs.reader) > Calls_In_File(path + "/Trace.k3t"); },
                             DEADLINE_MS));
        disk.Free();
        child.join();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(status, 0) << told;
        EXPECT_EQ(told.find("not delivered"), std::string::npos) << told;
        ASSERT_TRUE(Wait_For([&] { return logs.live && State_Of(logs.live) == Tz::eStreamFinished; }, DEADLINE_MS));
        EXPECT_EQ(Calls_Not_Stored_Once(Trace_Texts(logs.reader), DISK_THREADS, DISK_CALLS), "");
        EXPECT_EQ(Description_Of(logs.reader), std::to_string(DISK_THREADS * DISK_CALLS) + " records");
    }
    CCoreRig again(config);
    Tz::IStorageReader* stored = nullptr;
    ASSERT_EQ(again.Core().Open_Storage(nullptr, &stored, path.c_str()), Tz::eOk) << path;
    EXPECT_EQ(Calls_Not_Stored_Once(Trace_Texts(stored), DISK_THREADS, DISK_CALLS), "");
    EXPECT_EQ(Calls_In_File(path + "/Trace.k3t"), static_cast<uint64_t>(DISK_THREADS * DISK_CALLS));
    stored->Release();
}

// A program ends while the server's answers are held back, and so while its connection is down: it waits for the
// server as long as its exit time-out and sends what it holds once the answers come again; every call arrives once.
// When they never come within the time-out, the program tells how many records it could not deliver, on its standard
// error, and the server holds the others.
TEST(ProviderEndToEndExit, AProgramEndingWhileItsServerIsAwayWaitsForItOrTellsWhatItCouldNotDeliver)
{
    if (!In_Program_Folder())
    {
        return;
    }
    // Few enough that the rings and the pool take every call before the drop: the program ends while it is down.
    constexpr long EXIT_THREADS = 2;
    constexpr long EXIT_CALLS = 4000;
    for (const bool back : {true, false})
    {
        SCOPED_TRACE(back ? "the server comes back" : "the server stays away");
        CTempFolder folder;
        uint16_t port = 0;
        auto rig = Core_On_Free_Port(folder, port);
        ASSERT_TRUE(rig) << "no port could be had";
        CUdpFaultProxy relay;
        ASSERT_TRUE(relay.Start(port));
        // Held from the program's first data packet on: it cannot have everything confirmed before it ends.
        relay.Hold_Answers_After(1);
        int status = -1;
        std::string told;
        std::thread child([&] {
            bool timedOut = false;
            status = Run_Child_Within({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1",
                                       "/K3.Port=" + std::to_string(relay.Get_Port()), "/K3.Name=leaving",
                                       back ? "/K3.Eto=15" : "/K3.Eto=1", std::to_string(EXIT_THREADS),
                                       std::to_string(EXIT_CALLS), "0"},
                                      CHILD_DEADLINE_MS, timedOut, &told, true);
            EXPECT_FALSE(timedOut);
        });
        if (back)
        {
            // Past the drop (ten answers missed): the program is ending by now, and waits.
            EXPECT_TRUE(Wait_For([&] { return relay.Get_Held_Requests() >= 20; }, DEADLINE_MS));
            relay.Set_Answers_Held(false);
        }
        child.join();
        EXPECT_EQ(status, 0) << told;
        relay.Set_Answers_Held(false);
        ASSERT_TRUE(rig->Pull(1));
        sStream logs = rig->Of(Tz::GUID_STREAM_TRACE);
        if (!logs.reader)
        {
            ASSERT_TRUE(rig->Pull(2));
            logs = rig->Of(Tz::GUID_STREAM_TRACE);
        }
        ASSERT_NE(logs.reader, nullptr);
        unsigned left = 0;
        const size_t at = told.find("K3: ");
        if (at != std::string::npos)
        {
            std::sscanf(told.c_str() + at, "K3: %u records taken were not delivered", &left);
        }
        const uint64_t total = static_cast<uint64_t>(EXIT_THREADS * EXIT_CALLS);
        EXPECT_TRUE(Wait_For([&] { return Trace_Count(logs.reader) + left >= total; }, DEADLINE_MS))
            << Trace_Count(logs.reader) << " stored, " << left << " told";
        const std::vector<std::string> texts = Trace_Texts(logs.reader);
        if (back)
        {
            EXPECT_EQ(at, std::string::npos) << told;
            EXPECT_EQ(Calls_Not_Stored_Once(texts, EXIT_THREADS, EXIT_CALLS), "");
        }
        else
        {
            // The server may hold records whose acknowledgment the program never heard: told, and stored too.
            EXPECT_GT(left, 0u) << told;
            EXPECT_GE(texts.size() + left, static_cast<size_t>(EXIT_THREADS * EXIT_CALLS)) << told;
        }
    }
}

namespace
{
// Between a program and its server, like CKillAtBye: passes every datagram both ways and follows the chunks that
// the program's data packets carry. Once armed, it passes on the acknowledgment of a window that ends inside a chunk
// and kills the server (SIGKILL) when the program asks for its next window: the server dies with the chunk's first
// part, which it acknowledged, in its memory only, and nothing acknowledged after it. Until Switch_To names another
// server, the program's datagrams then go nowhere.
class CKillAtSplit
{
public:
    CKillAtSplit(uint16_t serverPort, pid_t server) : m_server(server)
    {
        m_listen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&local), &length) != 0 || !Switch_To(serverPort))
        {
            return;
        }
        m_port = ntohs(local.sin_port);
        m_thread = std::thread(&CKillAtSplit::Run, this);
    }
    ~CKillAtSplit()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        close(m_listen);
        close(m_upstream.exchange(-1));
        for (int retired : m_retired)
        {
            close(retired);
        }
    }
    CKillAtSplit(const CKillAtSplit&) = delete;
    CKillAtSplit& operator=(const CKillAtSplit&) = delete;
    uint16_t Port() const { return m_port; }
    void Arm() { m_armed = true; }
    bool Killed() const { return m_killed; }
    // Bytes of the split chunk that the killed server had acknowledged, and that were left to come.
    uint32_t Acknowledged_Part() const { return m_acknowledgedPart; }
    uint32_t Left_Part() const { return m_leftPart; }
    // From now on the program's datagrams go to this port, and its answers come back.
    bool Switch_To(uint16_t port)
    {
        const int upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        {
            close(upstream);
            return false;
        }
        const int old = m_upstream.exchange(upstream);
        if (old >= 0)
        {
            m_retired.push_back(old);   // closed with the relay: the thread may still be polling it
        }
        m_switched = m_killed.load();
        return true;
    }

private:
    // The chunk walk over one window's data packets, from what was left of a chunk (of `size` bytes) before it.
    uint32_t Walk(uint32_t first, uint32_t last, uint32_t left, uint32_t& size, bool& whole) const
    {
        whole = true;
        for (uint32_t id = first;; id = K3Net::Next_ID(id))
        {
            const auto found = m_payloads.find(id);
            if (found == m_payloads.end())
            {
                whole = false;
                return left;
            }
            const std::vector<uint8_t>& bytes = found->second;
            for (size_t at = 0; at < bytes.size();)
            {
                if (!left)
                {
                    if (bytes.size() - at < K3Net::CHUNK_HEAD)
                    {
                        break;
                    }
                    left = K3Net::Read_U32(bytes.data() + at) & K3Net::CHUNK_SIZE_MASK;
                    size = left;
                    if (left < K3Net::CHUNK_HEAD)
                    {
                        left = 0;
                        break;
                    }
                }
                const size_t take = std::min<size_t>(left, bytes.size() - at);
                at += take;
                left -= static_cast<uint32_t>(take);
            }
            if (id == last)
            {
                return left;
            }
        }
    }

    void From_Program(const uint8_t* bytes, size_t size)
    {
        const uint16_t type = K3Net::Read_U16(bytes + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
        const uint32_t id = K3Net::Read_U32(bytes + K3Net::OFFSET_ID);
        if (type == K3Net::eData)
        {
            m_payloads[id].assign(bytes + K3Net::HEADER_SIZE, bytes + size);
        }
        else if (type == K3Net::eData_Window && size >= K3Net::DATA_WINDOW_SIZE)
        {
            m_windows[id] = {K3Net::Read_U32(bytes + 14), K3Net::Read_U32(bytes + 18)};
        }
        else if (type == K3Net::eHello)
        {
            // A new connection starts at a chunk's head.
            m_payloads.clear();
            m_windows.clear();
            m_chunkLeft = 0;
            m_chunkSize = 0;
        }
    }

    // True when this answer acknowledges a window that ends inside a chunk (once armed).
    bool From_Server(const uint8_t* bytes, size_t size)
    {
        if (size < K3Net::ACK_SIZE ||
            (K3Net::Read_U16(bytes + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK) != K3Net::eAcknowledgment)
        {
            return false;
        }
        const auto window = m_windows.find(K3Net::Read_U32(bytes + K3Net::HEADER_SIZE));
        if (window == m_windows.end() || K3Net::Read_U16(bytes + 18) == 0)
        {
            return false;
        }
        const auto [first, last] = window->second;
        bool whole = false;
        uint32_t chunkSize = m_chunkSize;
        const uint32_t left = Walk(first, last, m_chunkLeft, chunkSize, whole);
        m_windows.clear();
        if (!whole)
        {
            return false;
        }
        // The window is confirmed: its packets are done with.
        for (uint32_t id = first;; id = K3Net::Next_ID(id))
        {
            m_payloads.erase(id);
            if (id == last)
            {
                break;
            }
        }
        m_chunkLeft = left;
        m_chunkSize = chunkSize;
        if (!m_armed || !left)
        {
            return false;
        }
        m_leftPart = left;
        m_acknowledgedPart = chunkSize - left;
        return true;
    }

    void Run()
    {
        std::vector<uint8_t> buffer(65536);
        sockaddr_in program{};
        socklen_t programLength = 0;
        while (!m_stop)
        {
            const int upstream = m_upstream.load();
            pollfd entries[2] = {{m_listen, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (poll(entries, 2, 20) <= 0)
            {
                continue;
            }
            if (entries[0].revents & POLLIN)
            {
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                const ssize_t got = recvfrom(m_listen, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (got >= static_cast<ssize_t>(K3Net::HEADER_SIZE))
                {
                    program = from;
                    programLength = length;
                    const uint16_t type =
                        K3Net::Read_U16(buffer.data() + K3Net::OFFSET_FLAGS) & K3Net::TYPE_MASK;
                    if (m_splitAcknowledged && !m_killed && type == K3Net::eData_Window)
                    {
                        // The program asks for the next window: the server dies before it can answer.
                        ::kill(m_server, SIGKILL);
                        m_killed = true;
                    }
                    if (!m_killed || m_switched)
                    {
                        From_Program(buffer.data(), static_cast<size_t>(got));
                        send(upstream, buffer.data(), static_cast<size_t>(got), 0);
                    }
                }
            }
            if ((entries[1].revents & POLLIN) && programLength)
            {
                const ssize_t got = recv(upstream, buffer.data(), buffer.size(), 0);
                if (got > 0)
                {
                    if (!m_splitAcknowledged && From_Server(buffer.data(), static_cast<size_t>(got)))
                    {
                        m_splitAcknowledged = true;
                    }
                    sendto(m_listen, buffer.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<sockaddr*>(&program), programLength);
                }
            }
        }
    }

    pid_t m_server;
    int m_listen = -1;
    std::atomic<int> m_upstream{-1};
    std::vector<int> m_retired;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_killed{false};
    std::atomic<bool> m_switched{false};
    bool m_splitAcknowledged = false;   // relay thread only
    std::atomic<uint32_t> m_acknowledgedPart{0};
    std::atomic<uint32_t> m_leftPart{0};
    // Relay thread only: data packets not yet confirmed, window requests by ID, what is left of the open chunk.
    std::map<uint32_t, std::vector<uint8_t>> m_payloads;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_windows;
    uint32_t m_chunkLeft = 0;
    uint32_t m_chunkSize = 0;
};
} // namespace

// Records that span packets, in windows of two packets, so that windows end inside chunks; the server is killed right
// after it acknowledged a window whose last chunk goes on into the next one (when the program asks for that next
// window), and a new server takes the program on. The acknowledgment freed none of the split chunk in the program,
// which keeps a chunk from its head until its end is acknowledged too: the new server, which does not know the
// program, has it start over, and the program counts the chunk's records among those it discards. So no record is
// lost uncounted, none is stored in part or twice, and the killed server's file holds what it acknowledged whole.
TEST(ProviderEndToEndKill, ARecordSplitAcrossWindowsIsKeptByTheProgramWhenTheServerDiesBetweenThem)
{
    if (!In_Program_Folder())
    {
        return;
    }
    // Calls go on until the kill came and the program logged a while to the new server.
    constexpr int MOST_CALLS = 5000;
    constexpr int ARM_AT = 100;
    constexpr int CALLS_AFTER = 150;
    const std::string filler(2500, 'x');
    CTempFolder firstFolder;
    CTempFolder secondFolder;
    std::string config;
    uint16_t port = 0;
    // Both servers start before this process has threads of its own: a child forked from a process whose threads
    // hold locks could wait for them forever.
    const pid_t first = Start_Server_Child(firstFolder, config, port);
    ASSERT_GT(first, 0) << "no server child listening on its port";
    std::string secondConfig;
    uint16_t secondPort = 0;
    const pid_t second = Start_Server_Child(secondFolder, secondConfig, secondPort);
    ASSERT_GT(second, 0) << "no second server child listening on its port";
    CKillAtSplit relay(port, first);
    ASSERT_NE(relay.Port(), 0);
    // Not "127.0.0.1": on loopback the sink uses packets that would hold a whole record.
    const std::string options = "/K3.Sink=Zelmar /K3.Addr=127.1 /K3.Port=" + std::to_string(relay.Port()) +
                                " /K3.Name=split /K3.Eto=15 /K3.PSize=1472 /K3.Window=2";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Split", nullptr);
    ASSERT_NE(trace, nullptr);
    uint64_t refusals = 0;
    uint64_t givenUp = 0;
    bool switched = false;
    int calls = 0;
    for (int after = 0; calls < MOST_CALLS && after < CALLS_AFTER; calls++)
    {
        const int call = calls;
        if (call == ARM_AT)
        {
            relay.Arm();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!K3_TRACE_INFO(trace, nullptr, "split %d %s", call, filler.c_str()))
        {
            refusals++;
            if (std::chrono::steady_clock::now() >= deadline)
            {
                givenUp++;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (relay.Killed() && !switched)
        {
            int status = 0;
            while (waitpid(first, &status, 0) < 0 && errno == EINTR)
            {
            }
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            ASSERT_TRUE(relay.Switch_To(secondPort));
            switched = true;
        }
        after += switched ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(relay.Killed()) << "no acknowledged window ended inside a chunk";
    EXPECT_GT(relay.Acknowledged_Part(), 0u);
    EXPECT_GT(relay.Left_Part(), 0u);
    // Everything delivered before the counts are read: what the program discarded is among its losses. It holds one
    // buffer for receiving all the time.
    sK3C_Info info{};
    EXPECT_TRUE(Wait_For([&] { return client->Get_Info(&info) && info.uMemory_Used <= 1472; }, DEADLINE_MS))
        << "the program still holds " << info.uMemory_Used << " bytes";
    const uint64_t refused = uint64_t{info.uRefused_Memory} + info.uRefused_Offline + info.uRefused_Argument;
    EXPECT_GE(refused, refusals);
    const uint64_t discarded = Losses_Of(client);
    trace->Release();
    client->Release();
    kill(second, SIGKILL);
    while (waitpid(second, nullptr, 0) < 0 && errno == EINTR)
    {
    }

    const std::vector<std::string> firstTraces = Folders_With(firstFolder / "traces", "Trace.k3t");
    const std::vector<std::string> secondTraces = Folders_With(secondFolder / "traces", "Trace.k3t");
    // The killed server has no stream when no chunk of the program came whole to it.
    ASSERT_LE(firstTraces.size(), 1u);
    ASSERT_EQ(secondTraces.size(), 1u);
    CTempFolder readerFolder;
    uint16_t readerPort = 0;
    const std::unique_ptr<CCoreRig> reader = Core_On_Free_Port(readerFolder, readerPort);
    ASSERT_TRUE(reader) << "no port could be had";
    std::map<int, int> stored;      // call -> times stored
    size_t kept = 0;                // by the killed server
    std::string descriptions;
    std::vector<std::string> paths = firstTraces;
    paths.push_back(secondTraces[0]);
    for (size_t at = 0; at < paths.size(); at++)
    {
        const std::string& path = paths[at];
        Tz::IStorageReader* opened = nullptr;
        ASSERT_EQ(reader->Core().Open_Storage(nullptr, &opened, path.c_str()), Tz::eOk) << path;
        for (const std::string& text : Trace_Texts(opened))
        {
            int call = -1;
            ASSERT_EQ(std::sscanf(text.c_str(), "split %d", &call), 1) << text.substr(0, 40);
            ASSERT_TRUE(call >= 0 && call < calls) << text.substr(0, 40);
            EXPECT_EQ(text, "split " + std::to_string(call) + " " + filler) << "a record stored in part";
            stored[call]++;
        }
        descriptions += "{" + Description_Of(opened) + "} ";
        opened->Release();
        kept = at + 1 < paths.size() ? stored.size() : kept;
    }
    EXPECT_GT(stored.size(), 0u);
    for (const auto& entry : stored)
    {
        EXPECT_EQ(entry.second, 1) << "call " << entry.first << " stored twice";
    }
    std::cout << stored.size() << " of " << calls << " calls stored (" << kept << " by the killed server), "
              << discarded << " discarded by the program, " << givenUp << " given up; the split chunk had "
              << relay.Acknowledged_Part() << " bytes acknowledged and " << relay.Left_Part() << " to come\n";
    std::string missing;
    for (int call = 0; call < calls; call++)
    {
        missing += stored.count(call) ? "" : " " + std::to_string(call);
    }
    EXPECT_GE(stored.size() + discarded + givenUp, static_cast<uint64_t>(calls))
        << "every call is stored once or counted by the program; missing:" << missing << "; " << descriptions;
}

namespace
{
// Starts the logging child with these arguments, its output discarded; answers its process ID (or -1).
pid_t Start_Child(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {K3_LOG_CHILD};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// The pulled trace stream of the process of that name, or none.
sStream Trace_Of(CCoreRig& rig, const char* process)
{
    rig.Pull(0);
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        Tz::stStreamInfo info{};
        rig.Pulled(s).reader->Get_Info(&info);
        if (Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TRACE) && std::string(info.pProcessName) == process)
        {
            return rig.Pulled(s);
        }
    }
    return sStream{};
}

// The (thread, record) numbers of the child's texts, in text order.
std::vector<std::pair<long, long>> Thread_Records(const std::vector<std::string>& texts)
{
    std::vector<std::pair<long, long>> numbers;
    for (const std::string& text : texts)
    {
        long thread = -1;
        long record = -1;
        if (std::sscanf(text.c_str(), "thread %ld record %ld:", &thread, &record) == 2)
        {
            numbers.emplace_back(thread, record);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}
} // namespace

// A program killed mid-stream (no bye) is followed on its port by another program whose packet IDs start at 1 again
// (the relay sends both from one port): each program's records are in its own stream, every one of the second's,
// and the first's stream ends telling that its program ended without a bye, also when opened again from its files.
TEST(ProviderEndToEndPortReuse, AProgramOnThePortOfOneKilledWithoutAByeIsASenderOfItsOwn)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr long SECOND_THREADS = 2;
    constexpr long SECOND_RECORDS = 500;
    CTempFolder folder;
    uint16_t port = 0;
    std::string config;
    std::string firstPath;
    {
        auto rig = Core_On_Free_Port(folder, port, &config);
        ASSERT_TRUE(rig) << "no port could be had";
        CUdpFaultProxy relay;
        relay.Set_Shared(true);
        ASSERT_TRUE(relay.Start(port));
        const std::string to = "/K3.Port=" + std::to_string(relay.Get_Port());
        // One call a millisecond for far longer than the test: the first program is killed while it logs.
        const pid_t first = Start_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", to, "/K3.Name=first", "1", "1000000",
                                         "0", "1000"});
        ASSERT_GT(first, 0);
        sStream killed;
        EXPECT_TRUE(Wait_For(
            [&] {
                killed = Trace_Of(*rig, "first");
                return killed.reader && Trace_Count(killed.reader) >= 300;
            },
            DEADLINE_MS));
        kill(first, SIGKILL);
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR)
        {
        }
        ASSERT_NE(killed.reader, nullptr);
        EXPECT_NE(State_Of(killed.live), Tz::eStreamFinished) << "the server has not heard that it died";

        EXPECT_EQ(Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", to, "/K3.Name=second",
                             std::to_string(SECOND_THREADS), std::to_string(SECOND_RECORDS), "0"}),
                  0);
        sStream second;
        EXPECT_TRUE(Wait_For(
            [&] {
                second = Trace_Of(*rig, "second");
                return second.reader && State_Of(second.live) == Tz::eStreamFinished;
            },
            DEADLINE_MS));
        ASSERT_NE(second.reader, nullptr);
        std::vector<std::pair<long, long>> expected;
        for (long t = 0; t < SECOND_THREADS; t++)
        {
            for (long i = 0; i < SECOND_RECORDS; i++)
            {
                expected.emplace_back(t, i);
            }
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Thread_Records(Trace_Texts(second.reader)), expected);

        // The first's stream ended when the second greeted; it holds its own records only, from the first on.
        EXPECT_TRUE(Wait_For([&] { return State_Of(killed.live) == Tz::eStreamFinished; }, DEADLINE_MS));
        const std::vector<std::pair<long, long>> stored = Thread_Records(Trace_Texts(killed.reader));
        EXPECT_GE(stored.size(), 300u);
        EXPECT_EQ(stored.size(), Trace_Count(killed.reader)) << "every record is the first program's";
        for (size_t i = 0; i < stored.size(); i++)
        {
            ASSERT_EQ(stored[i], std::make_pair(0L, static_cast<long>(i)));
        }
        EXPECT_NE(Description_Of(killed.reader).find("its program ended without a bye"), std::string::npos)
            << Description_Of(killed.reader);
        EXPECT_EQ(Description_Of(second.reader).find("without a bye"), std::string::npos)
            << Description_Of(second.reader);
        firstPath = Path_Of(killed.reader);
    }
    CCoreRig rig(config);
    Tz::IStorageReader* reopened = nullptr;
    ASSERT_EQ(rig.Core().Open_Storage(nullptr, &reopened, firstPath.c_str()), Tz::eOk) << firstPath;
    EXPECT_NE(Description_Of(reopened).find("its program ended without a bye"), std::string::npos)
        << Description_Of(reopened);
    Tz::stStreamInfo info{};
    reopened->Get_Info(&info);
    EXPECT_TRUE(std::all_of(std::begin(info.pReserved), std::end(info.pReserved), [](uint8_t b) { return b == 0; }));
    reopened->Release();
}

namespace
{
// The descriptors this process has open now.
size_t Open_Descriptors()
{
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
    {
        count++;
    }
    return count;
}

// The pulled stream of that type whose process or stream has that name, or none.
sStream Stream_Named(CCoreRig& rig, const GUID& type, const std::string& name)
{
    rig.Pull(0);
    for (size_t s = 0; rig.Pulled(s).reader; s++)
    {
        Tz::stStreamInfo info{};
        rig.Pulled(s).reader->Get_Info(&info);
        if (Tz::GUID_Equal(info.sType, type) && (name == info.pProcessName || name == info.pStreamName))
        {
            return rig.Pulled(s);
        }
    }
    return sStream{};
}
} // namespace

// A server under an open-file limit far below what its programs' streams would hold together. Programs one after
// another are all stored whole: an ended stream gives its descriptors back. Programs at once beyond what the limit
// holds are refused with their senders told: every call a program's sink took is stored, or counted by the program
// as discarded, never acknowledged and dropped; the main window's line counts the refusals.
TEST(ProviderEndToEndFiles, ProgramsBeyondTheOpenFileLimitAreStoredOrTold)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer checks an object's dynamic type by reading its type through a pipe it opens
    // for the check: in a process out of descriptors it reports sound objects as of an invalid type, at random.
    GTEST_SKIP() << "a process out of descriptors defeats the sanitizers' own checks";
#endif
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int ONE_AFTER_ANOTHER = 40;
    constexpr int AT_ONCE = 24;
    constexpr long RECORDS_EACH = 200;
    constexpr long SAMPLES_EACH = 50;
    // What the server may open beyond what it holds at the start and the reserve it keeps for its window: the
    // streams of a few programs (a trace stream holds 4, a telemetry stream 3), far fewer than all of them together.
    constexpr size_t SPARE = 40;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port);
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    // The programs that log at once live in this process: their sockets are made before the limit, so that every
    // descriptor the limit leaves is the server's.
    std::vector<IK3_Client*> clients;
    for (int p = 0; p < AT_ONCE; p++)
    {
        clients.push_back(ProviderTest::Network_Client(port));
        ASSERT_NE(clients.back(), nullptr);
    }
    // The soft limit alone: the server raised it to the hard one when it started, and does not again. The test
    // raises it back before its programs end (they need descriptors to leave).
    rlimit usual{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &usual), 0);
    const rlimit small{Open_Descriptors() + SPARE + Descriptors::WINDOW_RESERVE, usual.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);

    for (int p = 0; p < ONE_AFTER_ANOTHER; p++)
    {
        const std::string name = "one" + std::to_string(p);
        ASSERT_EQ(Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(port),
                             "/K3.Name=" + name, "1", std::to_string(RECORDS_EACH), std::to_string(SAMPLES_EACH)}),
                  0)
            << name;
    }
    for (int p = 0; p < ONE_AFTER_ANOTHER; p++)
    {
        const std::string name = "one" + std::to_string(p);
        sStream trace;
        sStream telemetry;
        EXPECT_TRUE(Wait_For(
            [&] {
                trace = Stream_Named(rig, Tz::GUID_STREAM_TRACE, name);
                telemetry = Stream_Named(rig, Tz::GUID_STREAM_TELEMETRY, name);
                return trace.reader && telemetry.reader && State_Of(trace.live) == Tz::eStreamFinished &&
                       State_Of(telemetry.live) == Tz::eStreamFinished;
            },
            DEADLINE_MS))
            << name << " is missing or still live";
        if (trace.reader && telemetry.reader)
        {
            EXPECT_EQ(Trace_Count(trace.reader), static_cast<uint64_t>(RECORDS_EACH)) << name;
            EXPECT_EQ(Telemetry_Samples(telemetry.reader), static_cast<uint64_t>(SAMPLES_EACH)) << name;
        }
    }
    // Ended streams read back through files opened for the reading alone.
    const sStream last = Stream_Named(rig, Tz::GUID_STREAM_TRACE, "one" + std::to_string(ONE_AFTER_ANOTHER - 1));
    ASSERT_NE(last.reader, nullptr);
    EXPECT_EQ(Trace_Texts(last.reader).size(), static_cast<size_t>(RECORDS_EACH));
    Tz::stServerCounts counts = rig.Core().Get_Server_Counts();
    EXPECT_EQ(counts.qwNoFilesStreams + counts.qwNoStorageStreams, 0u) << "one after another, every stream fits";

    // At once: each program's calls are taken or refused by its sink; what was taken is stored or discarded.
    std::vector<IK3_Trace*> traces;
    std::vector<uint64_t> taken(AT_ONCE, 0);
    for (int p = 0; p < AT_ONCE; p++)
    {
        traces.push_back(K3_Create_Trace(clients[static_cast<size_t>(p)], ("at" + std::to_string(p)).c_str(),
                                         nullptr));
        ASSERT_NE(traces.back(), nullptr);
    }
    for (long i = 0; i < RECORDS_EACH; i++)
    {
        for (int p = 0; p < AT_ONCE; p++)
        {
            taken[static_cast<size_t>(p)] += K3_TRACE_INFO(traces[static_cast<size_t>(p)], nullptr, "at %d %ld", p, i)
                                                 ? 1
                                                 : 0;
        }
    }
    auto stored = [&](int p) {
        const sStream stream = Stream_Named(rig, Tz::GUID_STREAM_TRACE, "at" + std::to_string(p));
        return stream.reader ? Trace_Count(stream.reader) : 0;
    };
    auto losses_of = [&](int p) {
        sK3C_Losses losses{};
        losses.uSize = sizeof(losses);
        K3_Get_Losses(clients[static_cast<size_t>(p)], &losses);
        return losses;
    };
    // Told as discarded, or as perhaps stored before a reset discarded it.
    auto discarded = [&](int p) {
        const sK3C_Losses losses = losses_of(p);
        return uint64_t{losses.uDiscarded} + losses.uMaybe_Stored;
    };
    // Discarded counts the records describing a stream too: at least every call taken is accounted for.
    EXPECT_TRUE(Wait_For(
        [&] {
            for (int p = 0; p < AT_ONCE; p++)
            {
                if (stored(p) + discarded(p) < taken[static_cast<size_t>(p)])
                {
                    return false;
                }
            }
            return true;
        },
        DEADLINE_MS));
    uint64_t storedAll = 0;
    uint64_t told = 0;
    for (int p = 0; p < AT_ONCE; p++)
    {
        SCOPED_TRACE(p);
        EXPECT_LE(stored(p), taken[static_cast<size_t>(p)]);
        EXPECT_GE(stored(p) + discarded(p), taken[static_cast<size_t>(p)]) << "taken, neither stored nor told";
        EXPECT_LE(stored(p) + losses_of(p).uDiscarded, taken[static_cast<size_t>(p)])
            << "told discarded, and stored all the same";
        storedAll += stored(p);
        told += discarded(p) ? 1 : 0;
    }
    EXPECT_GT(storedAll, 0u) << "the programs the limit holds are stored";
    EXPECT_GT(told, 0u) << "the limit holds fewer programs than log at once";
    counts = rig.Core().Get_Server_Counts();
    EXPECT_GE(counts.qwNoFilesStreams, 1u);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    for (size_t p = 0; p < clients.size(); p++)
    {
        traces[p]->Release();
        clients[p]->Release();
    }
}

// Programs that went silent without a bye hold the server's descriptors up to its open-file limit: once they are
// silent for the time a stream gives way after, a new program is stored whole rather than refused, the silent
// streams are read through their files opened for the reading, and one that speaks again keeps what it stored and
// what it says now.
TEST(ProviderEndToEndFiles, SilentStreamsGiveTheirFilesBackToANewProgramAtTheOpenFileLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a process out of descriptors defeats the sanitizers' own checks";
#endif
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int SENDERS = 10;
    constexpr int CHANNELS = 30;
    constexpr int SILENT = SENDERS * CHANNELS;
    constexpr long RECORDS_EACH = 2000;
    constexpr long SAMPLES_EACH = 50;
    constexpr int SPOKEN = 100;
    constexpr int64_t LINGER_MS = 500;
    // A live trace stream holds 4 descriptors; the clients and the core hold a few hundred more.
    constexpr rlim_t NEEDED = SILENT * 4 + 1024;
    rlimit hard{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &hard), 0);
    if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < NEEDED)
    {
        GTEST_SKIP() << "the hard open-file limit (" << hard.rlim_max << ") holds fewer silent streams";
    }
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held =
        Core_On_Free_Port(folder, port, nullptr, Int_Prop("Silence before a stream gives way (ms)", LINGER_MS));
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    std::vector<IK3_Client*> clients;
    std::vector<IK3_Trace*> traces;
    for (int c = 0; c < SENDERS; c++)
    {
        clients.push_back(ProviderTest::Network_Client(port));
        ASSERT_NE(clients.back(), nullptr);
        for (int t = 0; t < CHANNELS; t++)
        {
            traces.push_back(K3_Create_Trace(clients.back(), ("Silent" + std::to_string(c * CHANNELS + t)).c_str(),
                                             nullptr));
            ASSERT_NE(traces.back(), nullptr);
            Log_All(traces.back(), "silent", 1);
        }
    }
    ASSERT_TRUE(rig.Pull(SILENT)) << "streams pulled: " << rig.Pulled_Count();
    ASSERT_TRUE(Wait_For(
        [&] {
            for (size_t s = 0; s < SILENT; s++)
            {
                if (Trace_Count(rig.Pulled(s).reader) != 1)
                {
                    return false;
                }
            }
            return true;
        },
        DEADLINE_MS));
    // The silent streams hold all but two of the descriptors the limit leaves beyond the window's reserve: a new
    // stream's storage needs more.
    rlimit usual{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &usual), 0);
    const rlimit small{Open_Descriptors() + 2 + Descriptors::WINDOW_RESERVE, usual.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    const auto silentSince = std::chrono::steady_clock::now();
    // The programs stay silent for longer than a stream may be before it gives way.
    ASSERT_TRUE(Wait_For(
        [&] { return std::chrono::steady_clock::now() - silentSince > std::chrono::milliseconds(2 * LINGER_MS); },
        DEADLINE_MS));

    EXPECT_EQ(Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(port),
                         "/K3.Name=normal", "1", std::to_string(RECORDS_EACH), std::to_string(SAMPLES_EACH)}),
              0);
    sStream trace;
    sStream telemetry;
    EXPECT_TRUE(Wait_For(
        [&] {
            trace = Stream_Named(rig, Tz::GUID_STREAM_TRACE, "normal");
            telemetry = Stream_Named(rig, Tz::GUID_STREAM_TELEMETRY, "normal");
            return trace.reader && telemetry.reader && State_Of(trace.live) == Tz::eStreamFinished &&
                   State_Of(telemetry.live) == Tz::eStreamFinished;
        },
        DEADLINE_MS))
        << "the new program's streams are missing or still live";
    if (trace.reader && telemetry.reader)
    {
        EXPECT_EQ(Trace_Count(trace.reader), static_cast<uint64_t>(RECORDS_EACH));
        EXPECT_EQ(Telemetry_Samples(telemetry.reader), static_cast<uint64_t>(SAMPLES_EACH));
    }
    const Tz::stServerCounts counts = rig.Core().Get_Server_Counts();
    EXPECT_EQ(counts.qwNoFilesStreams + counts.qwNoStorageStreams, 0u) << "nothing refused for want of open files";

    // The silent streams are live still, read through their files opened for the reading.
    for (size_t s = 1; s < SILENT; s++)
    {
        EXPECT_NE(State_Of(rig.Pulled(s).live), Tz::eStreamFinished) << s;
        EXPECT_EQ(Trace_Texts(rig.Pulled(s).reader), Numbered("silent", 1)) << s;
    }
    // One speaks again: its files open again and it keeps what it stored before and what it says now.
    Log_All(traces[0], "silent", SPOKEN, 1);
    const sStream spoken = rig.Pulled(0);
    EXPECT_TRUE(Wait_For([&] { return Trace_Count(spoken.reader) == 1 + SPOKEN; }, DEADLINE_MS));
    EXPECT_EQ(Trace_Texts(spoken.reader), Numbered("silent", 1 + SPOKEN));
    // The programs need descriptors to leave.
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    for (IK3_Trace* silent : traces)
    {
        silent->Release();
    }
    for (IK3_Client* client : clients)
    {
        client->Release();
    }
    EXPECT_TRUE(Wait_For([&] { return Every_Pulled_Stream_Finished(rig); }, DEADLINE_MS));
    EXPECT_EQ(Trace_Texts(spoken.reader), Numbered("silent", 1 + SPOKEN)) << "read from its files once it ended";
    EXPECT_EQ(Description_Of(spoken.reader).find("lost"), std::string::npos) << Description_Of(spoken.reader);
    EXPECT_EQ(Trace_Texts(rig.Pulled(1).reader), Numbered("silent", 1));
}

// As many streams as the server keeps at once, all live together, under the open-file limit a machine gives by
// default (the server raises its soft limit to the hard one): every one gets its storage and keeps its records.
TEST(ProviderEndToEndFiles, AsManyLiveStreamsAsTheBoundAllowsGetTheirStorages)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int CLIENTS = static_cast<int>(CStreamCaps::TOTAL / K3_CHANNELS_MAX);
    constexpr int CHANNELS = static_cast<int>(K3_CHANNELS_MAX);
    constexpr size_t STREAMS = size_t(CLIENTS) * CHANNELS;
    // Thousands of storages made, each with its files, take minutes in a sanitizer build on two busy cores.
    constexpr int64_t STREAMS_DEADLINE_MS = 600000;
    // A live trace stream holds 4 descriptors; the clients and the core hold a few hundred more.
    constexpr rlim_t NEEDED = STREAMS * 4 + 1024;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < NEEDED)
    {
        GTEST_SKIP() << "the hard open-file limit (" << limit.rlim_max << ") holds fewer streams than the bound";
    }
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held =
        Core_On_Free_Port(folder, port, nullptr, Int_Prop("Streams per address", static_cast<long long>(STREAMS)));
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    std::vector<IK3_Client*> clients;
    std::vector<IK3_Trace*> traces;
    for (int c = 0; c < CLIENTS; c++)
    {
        clients.push_back(ProviderTest::Network_Client(port));
        ASSERT_NE(clients.back(), nullptr);
        for (int t = 0; t < CHANNELS; t++)
        {
            traces.push_back(K3_Create_Trace(clients.back(), ("s" + std::to_string(c * CHANNELS + t)).c_str(),
                                             nullptr));
            ASSERT_NE(traces.back(), nullptr);
            K3_TRACE_INFO(traces.back(), nullptr, "one");
        }
    }
    ASSERT_TRUE(rig.Pull(STREAMS, STREAMS_DEADLINE_MS)) << "streams pulled: " << rig.Pulled_Count();
    EXPECT_TRUE(Wait_For(
        [&] {
            for (size_t s = 0; s < STREAMS; s++)
            {
                if (Trace_Count(rig.Pulled(s).reader) != 1)
                {
                    return false;
                }
            }
            return true;
        },
        STREAMS_DEADLINE_MS));
    const Tz::stServerCounts counts = rig.Core().Get_Server_Counts();
    EXPECT_EQ(counts.qwNoFilesStreams + counts.qwNoStorageStreams, 0u);
    EXPECT_EQ(counts.qwRefusedStreams, 0u);
    for (size_t c = 0; c < clients.size(); c++)
    {
        for (int t = 0; t < CHANNELS; t++)
        {
            traces[c * CHANNELS + static_cast<size_t>(t)]->Release();
        }
        clients[c]->Release();
    }
}

// A hello naming another process that reaches the server from the address and port of a program still logging (as a
// forged one would: here it passes the same relay socket) is dropped and counted: the program keeps its
// connection and its one stream, whole, which never hears of an end without a bye.
TEST(ProviderEndToEndPortReuse, AHelloOfAnotherProcessFromALiveSendersPortIsDroppedAndCounted)
{
    if (!In_Program_Folder())
    {
        return;
    }
    constexpr int RECORDS_SENT = 600;
    constexpr int HELLO_EVERY = 50;
    CTempFolder folder;
    uint16_t port = 0;
    const std::unique_ptr<CCoreRig> held = Core_On_Free_Port(folder, port);
    ASSERT_TRUE(held) << "no port could be had";
    CCoreRig& rig = *held;
    CUdpFaultProxy relay;
    relay.Set_Shared(true);
    ASSERT_TRUE(relay.Start(port));
    IK3_Client* client = ProviderTest::Network_Client(relay.Get_Port());
    ASSERT_NE(client, nullptr);
    IK3_Trace* trace = K3_Create_Trace(client, "Live", nullptr);
    ASSERT_NE(trace, nullptr);
    Log_All(trace, "live", 1);
    ASSERT_TRUE(rig.Pull(1));
    sK3C_Status status{};
    client->Get_Status(&status);
    const uint32_t resets = status.uResets;

    const int forger = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(forger, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay.Get_Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint16_t name[] = {'f', 'o', 'r', 'g', 'e', 'd'};
    uint64_t forged = 0;
    for (int i = 1; i <= RECORDS_SENT; i++)
    {
        Log_All(trace, "live", 1, i);
        if (i % HELLO_EVERY == 0)
        {
            CTPClient_Hello hello;
            hello.Fill(1472, static_cast<uint32_t>(getpid()) + 1, 1, 2, name, 6);
            hello.Finalize(1, 0);
            forged += sendto(forger, hello.Get_Buffer(), hello.Get_Size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof(to)) > 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    close(forger);
    ASSERT_GT(forged, 0u);
    EXPECT_TRUE(Wait_For([&] { return rig.Core().Get_Server_Counts().qwLivePortHellos >= forged; }, DEADLINE_MS))
        << rig.Core().Get_Server_Counts().qwLivePortHellos << " of " << forged;
    client->Get_Status(&status);
    EXPECT_EQ(status.uResets, resets) << "the program never had to start over";
    trace->Release();
    client->Release();

    const sStream live = rig.Pulled(0);
    ASSERT_TRUE(Wait_For([&] { return State_Of(live.live) == Tz::eStreamFinished; }, DEADLINE_MS));
    EXPECT_EQ(Trace_Texts(live.reader), Numbered("live", RECORDS_SENT + 1));
    EXPECT_EQ(Description_Of(live.reader).find("without a bye"), std::string::npos) << Description_Of(live.reader);
    rig.Pull(0);
    EXPECT_EQ(rig.Pulled(1).reader, nullptr) << "no other stream, no split";
}

namespace
{
// The threads of this process by the names they gave themselves, each with its niceness.
std::multimap<std::string, int> Threads_By_Name()
{
    std::multimap<std::string, int> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        threads.emplace(name, CThread_Info::Niceness(tid, INT32_MIN));
    }
    return threads;
}
} // namespace

// No thread of the server runs below the others: one that holds a lock they need (the write-out of a quiet stream
// holds that stream's lock, which the storage writer and every acknowledgment behind it wait for) would hold them up
// for as long as a busy machine keeps it off a core. Lowered ten steps, 64 programs on two cores held every answer up
// for over a minute.
TEST(ProviderEndToEndPriority, NoServerThreadRunsBelowTheOthers)
{
    if (!In_Program_Folder())
    {
        return;
    }
    const int base = CThread_Info::Niceness(getpid());
    CTempFolder folder;
    uint16_t port = 0;
    auto rig = Core_On_Free_Port(folder, port);
    ASSERT_TRUE(rig) << "no port could be had";
    ASSERT_EQ(Run_Child({"/K3.Sink=Zelmar", "/K3.Addr=127.0.0.1", "/K3.Port=" + std::to_string(port),
                         "/K3.Name=ahead", "1", "100", "0"}),
              0);
    ASSERT_TRUE(rig->Pull(1));
    const char* const named[] = {"zelmar-k3recv", "zelmar-k3proto", "zelmar-k3send", "zelmar-feed", "zelmar-flusher"};
    // A thread names itself as it starts.
    auto all_there = [&] {
        const std::multimap<std::string, int> threads = Threads_By_Name();
        return std::all_of(std::begin(named), std::end(named),
                           [&](const char* name) { return threads.count(name) != 0; });
    };
    EXPECT_TRUE(Wait_For(all_there, DEADLINE_MS));
    for (const auto& [name, niceness] : Threads_By_Name())
    {
        EXPECT_EQ(niceness, base) << name;
    }
}

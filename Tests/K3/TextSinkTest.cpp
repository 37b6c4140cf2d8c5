// The text sink end to end: a child program's console lines, pool sizing and refusals, frames cut by buffer ends,
// decoder life per slot and closing twice.
#include "ClText.h"
#include "K3Trace.h"
#include "TraceRecords.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Cuts text at each occurrence of end; a trailing separator adds no empty line and text after the
// last separator becomes the final line. Example: "a\nb\n" and "a\nb" both give {"a", "b"}, and ""
// gives none.
std::vector<std::string> Split_Lines(const std::string& text, const char* end)
{
    std::vector<std::string> lines;
    size_t at = 0;
    const size_t step = strlen(end);
    // The next search starts past the separator, which may be longer than one character ("\r\n").
    for (size_t next; (next = text.find(end, at)) != std::string::npos; at = next + step)
    {
        lines.push_back(text.substr(at, next - at));
    }
    if (at < text.size())
    {
        lines.push_back(text.substr(at));
    }
    return lines;
}

// Runs the child and answers its standard output; status receives its wait status. A child still running after
// the time limit is killed (and reported as such by its status).
std::string Run_Child(const std::vector<std::string>& arguments, int& status, int seconds = 60)
{
    int output[2];
    EXPECT_EQ(0, pipe(output));
    const pid_t child = fork();
    if (child == 0)
    {
        // Only descriptor 1 stays on the pipe in the child, so the parent's reads see end of file
        // once the child and its copies close it.
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        std::string program = K3_TEXT_SINK_CHILD;
        std::vector<std::string> copies = arguments;
        // execv takes non-const char pointers ending with a null entry, so argv points into local
        // copies: the program path first, then the arguments.
        std::vector<char*> argv{&program[0]};
        for (std::string& argument : copies)
        {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves the forked copy without running the test
        // process's exit handlers.
        _exit(127);
    }
    close(output[1]);
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pollfd entry{output[0], POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waits at most 100 ms each time, so the deadline is checked even while the child writes
        // nothing.
        if (poll(&entry, 1, 100) <= 0)
        {
            continue;
        }
        // read answers 0 once every write end is closed, which ends the loop; an error also ends
        // it.
        const ssize_t size = read(output[0], buffer, sizeof(buffer));
        if (size <= 0)
        {
            break;
        }
        text.append(buffer, static_cast<size_t>(size));
    }
    close(output[0]);
    // A child that has not exited by the time output ended or the deadline passed is killed and
    // then reaped, so status reports the signal.
    if (waitpid(child, &status, WNOHANG) != child)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return text;
}

// Requires a normal exit with code 0 besides answering the output.
std::string Run_Child(const std::vector<std::string>& arguments)
{
    int status = 0;
    const std::string text = Run_Child(arguments, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

// All lines of the text files of a folder, in file name order.
std::vector<std::string> Folder_Lines(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        names.push_back(entry.path().string());
    }
    // Full paths sort like file names here because all entries share the same folder.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& name : names)
    {
        std::ifstream file(name, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A leading UTF-8 byte order mark is removed from each file before the contents are
        // joined.
        if (content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        {
            content.erase(0, 3);
        }
        all += content;
    }
    return Split_Lines(all, "\r\n");
}

// Sends payload as a single chunk and answers Sent's code: 0 where the frame was taken, non-zero
// for the refusal kinds counted in RefusedFramesAreCounted.
uint32_t Send(IK3_Client* client, uint32_t channel, const tBytes& payload)
{
    sK3C_Data_Chunk chunk{payload.data(), static_cast<uint32_t>(payload.size())};
    return client->Sent(channel, &chunk, 1, static_cast<uint32_t>(payload.size()));
}

} // namespace

TEST(TextSinkConsole, ChildProgramLinesFollowTheFormat)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    // Lines follow the child's six calls in order: the warning has no module so %mn gives "Unkn.",
    // CRITICAL prints PANIC, a null %s prints (NULL), "%5s" is replaced by an
    // unsupported-conversion text and %fs strips both '/' and '\\' paths.
    const Case cases[] = {
        {{"/K3.Sink=Console", "/K3.Format=%cn|%lv|%tn|%mn|%fn|%ms"},
         {"Logs|INFO |Main|Core|main|hello 42 world", "Logs|WARN.|Main|Unkn.|main|0xFF 007 0 z",
          "Logs|TRACE|Main|Core|main|wide and (NULL)", "Logs|ERROR|Main|Core|Managed|managed text",
          "Logs|PANIC|Worker|Core|Worker|from worker",
          "Logs|DEBUG|Main|Core|main|([x]s is unsupported by K3)|3   |+4"}},
        {{"/K3.Sink=Console", "/K3.Format=%ms"},
         {"hello 42 world", "0xFF 007 0 z", "wide and (NULL)", "managed text", "from worker",
          "([x]s is unsupported by K3)|3   |+4"}},
        {{"/K3.Sink=Console", "/K3.Format=[%xy] %fs:%fl %ms%"},
         {"[%xy] child.cpp:101 hello 42 world%", "[%xy] child.cpp:102 0xFF 007 0 z%",
          "[%xy] child.cpp:103 wide and (NULL)%", "[%xy] managed.cpp:010 managed text%",
          "[%xy] worker.cpp:105 from worker%", "[%xy] child.cpp:106 ([x]s is unsupported by K3)|3   |+4%"}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.lines, Split_Lines(Run_Child(c.arguments), "\n")) << c.arguments.back();
    }
}

TEST(TextSinkConsole, DefaultFormatWhenTheOptionHasNoDirective)
{
    // Time, processor and thread ID vary per run, so only their shape is matched; all literal
    // parts must match exactly.
    const std::regex line(R"(Logs #\d{4} \[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}'\d{3}"\d\] INFO  )"
                          R"(Tr:#0x[0-9A-F]{5,}:Main CPU:\d\d Md:Core \{child\.cpp:101:main\} hello 42 world)");
    // Three ways to give no directive: an option of another name, a format without one, and an
    // empty format.
    for (const char* format : {"/K3.Other=1", "/K3.Format=nothing", "/K3.Format="})
    {
        const std::vector<std::string> lines = Split_Lines(Run_Child({"/K3.Sink=console", format}), "\n");
        // Six lines, one per trace call of the child.
        ASSERT_EQ(6u, lines.size()) << format;
        EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
        // Indexes are the channel's sequence numbers: every call counts.
        EXPECT_EQ("Logs #0001 [", lines[0].substr(0, 12));
    }
}

TEST(TextSinkPool, PoolOptionSizesTheBuffers)
{
    struct Case
    {
        const char* pool;
        uint32_t    size;
        uint32_t    count;
    };
    // Each row gives the buffer size and count the option must yield: none or 2048 gives 16 of
    // 131072, "1" and the non-number "x" give 3 of 16384, "100" gives 3 of 32768, and "256" gives
    // 4 of 65536.
    const Case cases[] = {{nullptr, 131072, 16}, {"1", 16384, 3},    {"100", 32768, 3},
                          {"256", 65536, 4},     {"2048", 131072, 16}, {"x", 16384, 3}};
    for (const Case& c : cases)
    {
        const std::string options =
            std::string("/K3.Sink=Console") + (c.pool ? std::string(" /K3.Pool=") + c.pool : std::string());
        IK3_Client* client = K3_Create_Client(options.c_str());
        ASSERT_NE(nullptr, client);
        EXPECT_EQ(IK3_Client::eText, client->Get_Type());
        sK3C_Info info{};
        ASSERT_TRUE(client->Get_Info(&info));
        // Right after creation the whole pool is free and nothing is used.
        EXPECT_EQ(c.size * c.count, info.uMemory_Pool) << options;
        EXPECT_EQ(c.size * c.count, info.uMemory_Free) << options;
        EXPECT_EQ(0u, info.uMemory_Used);
        client->Release();
    }
}

TEST(TextSinkPool, RefusedFramesAreCounted)
{
    IK3_Client* client = K3_Create_Client("/K3.Sink=Console /K3.Pool=1");
    ASSERT_NE(nullptr, client);
    // With /K3.Pool=1 the pool is three buffers of 16384 bytes; this payload is refused with code
    // 4 and counted in uRefused_Memory.
    const tBytes pool_sized(3 * 16384 - 4, 0);
    const tBytes small(8, 0);
    sK3C_Data_Chunk chunk{small.data(), 8};
    EXPECT_EQ(4u, Send(client, 0, pool_sized));
    // Channel 32, a null chunk list, zero chunks and a total that differs from the chunk sizes are
    // each refused with 6, giving uRefused_Argument 4.
    EXPECT_EQ(6u, Send(client, 32, small));
    EXPECT_EQ(6u, client->Sent(0, nullptr, 1, 8));
    EXPECT_EQ(6u, client->Sent(0, &chunk, 0, 8));
    EXPECT_EQ(6u, client->Sent(0, &chunk, 1, 9)); // a total the chunks do not add up to
    // Close is reached through the concrete class; afterwards a send is refused with 1 and counted
    // in uRefused_Offline.
    static_cast<CClient*>(client)->Close();
    EXPECT_EQ(1u, Send(client, 0, small));
    sK3C_Info info{};
    ASSERT_TRUE(client->Get_Info(&info));
    EXPECT_EQ(1u, info.uRefused_Memory);
    EXPECT_EQ(1u, info.uRefused_Offline);
    EXPECT_EQ(4u, info.uRefused_Argument);
    client->Release();
}

TEST(TextSinkFrames, FramesStartingInTheLastBytesOfABufferDecode)
{
    CTempFolder folder;
    const std::string options = "/K3.Sink=FileTxt /K3.Format=%ms /K3.Pool=1 /K3.Dir=" + folder.Path();
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);

    CTraceRecords records;
    const uint64_t buffer = 16384;
    uint64_t position = 0;
    auto send = [&](const tBytes& payload) {
        // The frame is built only to learn its size, so position tracks where in the buffer
        // sequence the next frame starts.
        const tBytes frame = CTraceRecords::Frame(0, payload);
        ASSERT_EQ(0u, Send(client, 0, payload));
        position += frame.size();
    };
    send(CTraceRecords::Join({CTraceRecords::Info("Logs", 0, 0, 10000000),
                              records.Description(1025, 1, "a.cpp", "f", "%d:%s")}));

    // Each frame is sized so that the next one starts k bytes before the end of a buffer, for k = 1 to 12, and
    // then right at the start of one.
    std::vector<std::string> expected;
    // 38 bytes around the text of each data record.
    const uint64_t frame_fixed = 4 + 24 + 8 + 1 + 1; // frame word, head, %d slot, string terminator, trailer
    for (int k = 1; k <= 13; ++k)
    {
        // Example: position 100 and k = 1 give target (0 + 2) × 16384 − 1 = 32767, a text of 32767
        // − 100 − 38 = 32629 characters, and a next frame starting one byte before a buffer ends;
        // k = 13 lands on 32768.
        const uint64_t target = (position / buffer + 2) * buffer - (k == 13 ? 0 : static_cast<uint64_t>(k));
        const std::string text(target - position - frame_fixed, static_cast<char>('a' + k));
        // The value k goes to the %d slot, so each line reads "k:text".
        send(records.Data(1025, 2, 1, static_cast<uint32_t>(k), 0, 0, k, text.c_str()));
        expected.push_back(std::to_string(k) + ":" + text);
    }
    // One more record after the k = 13 frame shows decoding goes on past a frame that starts on a
    // buffer boundary.
    send(records.Data(1025, 2, 1, 99, 0, 0, 99, "last"));
    expected.push_back("99:last");

    // The folder is read only after the client is released.
    client->Release();
    EXPECT_EQ(expected, Folder_Lines(folder.Path()));
}

TEST(TextSinkFrames, SlotDecoderLivesFromInfoToClose)
{
    CTempFolder folder;
    const std::string options = "/K3.Sink=FileTxt /K3.Format=%cn:%ms /K3.Dir=" + folder.Path();
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    CTraceRecords records;
    const tBytes description = records.Description(1025, 1, "a.cpp", "f", "n=%d");

    Send(client, 3, records.Data(1025, 2, 1, 1, 0, 0, 1)); // no decoder yet: dropped
    Send(client, 3, CTraceRecords::Info("First", 0, 0, 10000000));
    Send(client, 3, CTraceRecords::Info("Second", 0, 0, 10000000)); // the first info stays
    Send(client, 3, CTraceRecords::Join({description, records.Data(1025, 2, 1, 2, 0, 0, 2)}));
    Send(client, 4, CTraceRecords::Join({CTraceRecords::Info("Other", 0, 0, 10000000), description,
                                         records.Data(1025, 2, 1, 1, 0, 0, 3)}));
    Send(client, 3, CTraceRecords::Close());
    Send(client, 3, CTraceRecords::Info("Third", 0, 0, 10000000));
    Send(client, 3, records.Data(1025, 2, 1, 3, 0, 0, 4)); // a fresh decoder knows no description yet
    Send(client, 3, CTraceRecords::Join({description, records.Data(1025, 2, 1, 4, 0, 0, 5)}));
    // Slot 5 gets an Info followed by four bytes that do not form a valid record; nothing from
    // slot 5 appears in the expected lines.
    Send(client, 5, CTraceRecords::Join({CTraceRecords::Info("Lying", 0, 0, 1), tBytes{0x40, 0xFF, 0xFF, 0xFF}}));
    Send(client, 4, records.Data(1025, 2, 1, 2, 0, 0, 6));
    client->Release();

    // Slot 3 keeps "First" until Close, and "Third" renders only n=5 because the fresh decoder
    // needs the description again; slot 4 keeps its own decoder throughout, including after slot
    // 5's input.
    const std::vector<std::string> expected = {"First:n=2", "Other:n=3", "Third:n=5", "Other:n=6"};
    EXPECT_EQ(expected, Folder_Lines(folder.Path()));
}

TEST(TextSinkClose, ClosingTwiceWritesEveryLineOnce)
{
    CTempFolder folder;
    const std::string options = "/K3.Sink=FileTxt /K3.Format=%ix:%ms /K3.Dir=" + folder.Path();
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(nullptr, trace);
    std::vector<std::string> expected;
    for (int i = 1; i <= 300; ++i)
    {
        ASSERT_TRUE(K3_TRACE_INFO(trace, nullptr, "line %d", i));
        char text[32];
        // %ix prints the channel's sequence index padded to four digits, which here starts at 1
        // and matches i.
        snprintf(text, sizeof(text), "%04d:line %d", i, i);
        expected.push_back(text);
    }
    CClient* sink = static_cast<CClient*>(client);
    EXPECT_TRUE(sink->Close());
    // A second Close also answers true, and the expected lines show nothing is written twice.
    EXPECT_TRUE(sink->Close());
    // Tracing after Close answers false and adds no line.
    EXPECT_FALSE(K3_TRACE_INFO(trace, nullptr, "after close"));
    trace->Release();
    client->Release();
    EXPECT_EQ(expected, Folder_Lines(folder.Path()));
}

TEST(TextSinkClose, ProducersOnManyThreadsLoseNoLineWithATinyPool)
{
    CTempFolder folder;
    const std::string options = "/K3.Sink=FileTxt /K3.Format=%tn:%ms /K3.Pool=1 /K3.Dir=" + folder.Path();
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(nullptr, trace);
    const int threads = 4;
    const int lines = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([trace, t] {
            const std::string name = "T" + std::to_string(t);
            trace->Register_Thread(name.c_str(), 0);
            const std::string padding(200, 'p');
            for (int i = 0; i < lines; ++i)
            {
                K3_TRACE_INFO(trace, nullptr, "%d %s", i, padding.c_str());
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    trace->Release();
    client->Release();

    const std::vector<std::string> all = Folder_Lines(folder.Path());
    // With the smallest pool and 200-character padding, every one of the 8000 calls must still
    // reach the files.
    ASSERT_EQ(static_cast<size_t>(threads * lines), all.size());
    std::vector<int> next(threads, 0);
    for (const std::string& line : all)
    {
        // Thread names are "T0" to "T3", so the second character is the thread number.
        const int t = line[1] - '0';
        // Lines of one thread must appear in the order it traced them, whatever the interleaving
        // between threads.
        ASSERT_EQ("T" + std::to_string(t) + ":" + std::to_string(next[t]) + " " + std::string(200, 'p'), line);
        ++next[t];
    }
}

// Calls of several threads go through the channel's lock one at a time: each line's time is never older than the
// line before it, however the threads met at the lock.
TEST(TextSinkClose, LinesOfManyThreadsKeepTheirTimesInOrder)
{
    CTempFolder folder;
    const std::string options = "/K3.Sink=FileTxt /K3.Format=%tc /K3.Dir=" + folder.Path();
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(nullptr, trace);
    const int threads = 4;
    const int lines = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([trace] {
            for (int i = 0; i < lines; ++i)
            {
                K3_TRACE_INFO(trace, nullptr, "%d", i);
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    trace->Release();
    client->Release();

    const std::vector<std::string> all = Folder_Lines(folder.Path());
    ASSERT_EQ(static_cast<size_t>(threads * lines), all.size());
    unsigned long long last = 0;
    for (size_t i = 0; i < all.size(); ++i)
    {
        // %tc prints the time as a zero-padded decimal, which stoull reads back.
        const unsigned long long time = std::stoull(all[i]);
        ASSERT_GE(time, last) << "line " << i;
        last = time;
    }
}

TEST(TextSinkCrash, FaultWhileCopyingARecordEndsTheProcessWithoutHanging)
{
    int status = 0;
    // The child passes Sent a chunk at address 16; the test allows 30 seconds, so a hang shows up
    // as a SIGKILL rather than SIGSEGV.
    const std::string text = Run_Child({"/K3.Sink=Console", "/K3.Format=%ms", "crash-in-sent"}, status, 30);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    const std::string last = "Process has been terminated by signal {SIGSEGV::SEGV_MAPERR}\n";
    ASSERT_GE(text.size(), last.size());
    // The last output must be the crash handler's report naming the signal and its code.
    EXPECT_EQ(last, text.substr(text.size() - last.size())) << text;
}

TEST(TextSinkSyslog, LinesLeaveWithoutFlushOrClose)
{
    const int listener = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(-1, listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back
    // for the /K3.Port option.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    timeval wait{5, 0};
    // A 5-second receive timeout makes recv return instead of blocking forever when no datagram
    // arrives.
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    const std::string options =
        "/K3.Sink=Syslog /K3.Format=%lv:%ms /K3.Port=" + std::to_string(ntohs(address.sin_port));
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(nullptr, client);
    IK3_Trace* trace = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(nullptr, trace);

    auto receive = [listener]() {
        char buffer[2048];
        const ssize_t got = recv(listener, buffer, sizeof(buffer), 0);
        const std::string datagram = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
        // The text after the first " - - " is the rendered line; a datagram without it is answered
        // whole.
        const size_t text = datagram.find(" - - ");
        return text == std::string::npos ? datagram : datagram.substr(text + 5);
    };
    // A partly filled buffer is taken by the worker on its own, within about its wake-up period.
    ASSERT_TRUE(K3_TRACE_WARNING(trace, nullptr, "first %d", 1));
    // The first line arrives with no Flush call, and each datagram ends with a zero byte after the
    // line.
    EXPECT_EQ(std::string("WARN.:first 1") + '\0', receive());
    ASSERT_TRUE(K3_TRACE_ERROR(trace, nullptr, "second %d", 2));
    // The second line is pushed out by an explicit Flush.
    client->Flush();
    EXPECT_EQ(std::string("ERROR:second 2") + '\0', receive());

    trace->Release();
    client->Release();
    close(listener);
}

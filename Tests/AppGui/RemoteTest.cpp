// The single running instance: the packet codec, the server spoken to through raw sockets, the client against a
// fake server, and the main window taking handed-over commands one per tick. Every test here needs UDP
// 127.0.0.1:9012 and takes the port's CTest lock; where it may, the program runs in a network of its own.
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "FixtureSupport.h"
#include "PortSupport.h"
#include "Remote.h"
#include "Support/PrivateNetwork.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "gTree.h"

using PortSupport::Ack_Status;
using PortSupport::CSocket;
using PortSupport::Packet;
using PortSupport::Path_Packet;
using PortSupport::tBytes;

namespace
{
// Registered during static initialization, so the private network is in place before any test
// runs; the returned pointer is kept only to force that registration.
testing::Environment* const g_pNetwork = testing::AddGlobalTestEnvironment(new CPrivateNetworkEnvironment());

// Writes each byte as two lowercase hex digits and puts a space before every fourth byte after the
// first, so {1,2,3,4,5} reads "01020304 05" and a 16-byte header reads as four groups of eight
// digits.
std::string Hex(const tBytes& data)
{
    std::string text;
    char byte[3];
    for (size_t i = 0; i < data.size(); ++i) {
        // A buffer of three holds the two digits plus the terminator that snprintf always writes.
        snprintf(byte, sizeof(byte), "%02x", data[i]);
        text += (i && i % 4 == 0 ? " " : "") + std::string(byte);
    }
    return text;
}

// The answer the server gives to one datagram, or -2 for silence. A ping from a second socket follows the
// datagram: once its answer is in, the datagram has been handled, so silence needs no waiting.
int64_t Answer_To(const tBytes& datagram)
{
    CSocket sender;
    CSocket witness;
    EXPECT_TRUE(sender.Send(datagram));
    EXPECT_TRUE(witness.Send(Packet(Remote::ePing)));
    tBytes answer;
    // The witness ping must get through, or the ordering argument for the sender's silence does
    // not hold.
    EXPECT_TRUE(witness.Receive(answer, 30000)) << "the server did not answer a ping";
    EXPECT_EQ(0, Ack_Status(answer));
    // A zero timeout only checks whether an answer is already waiting; the witness answer above is
    // what makes that check meaningful.
    if (!sender.Receive(answer, 0)) {
        return -2;
    }
    return Ack_Status(answer);
}
} // namespace

// -----------------------------------------------------------------------------------------------------------------
// Codec

TEST(RemoteCodec, ChecksumAndPacketsMatchTheirReferenceBytes)
{
    const std::string check = "123456789";
    // The nine-character check string pins the checksum to a fixed expected value, independent of
    // the packet code.
    EXPECT_EQ(0x340BC6D9u, Remote::Checksum(reinterpret_cast<const uint8_t*>(check.data()), check.size()));

    uint8_t buffer[64];
    // Make_Packet returns the number of bytes it wrote; a ping without payload is the bare 16-byte
    // header shown as four hex groups.
    const uint32_t ping = Remote::Make_Packet(buffer, sizeof(buffer), Remote::ePing);
    EXPECT_EQ("ffbcada3 03000000 00000000 10000000", Hex(tBytes(buffer, buffer + ping)));
    const uint8_t status[4] = {1, 0, 0, 0};
    // A four-byte status payload makes the acknowledgement 20 bytes.
    const uint32_t ack = Remote::Make_Packet(buffer, sizeof(buffer), Remote::eAck, status, sizeof(status));
    EXPECT_EQ("99a03887 04000000 00000000 14000000 01000000", Hex(tBytes(buffer, buffer + ack)));
    // The test helper Packet must build the same bytes as the codec, so the later tests that rely
    // on Packet check the real format.
    EXPECT_EQ(tBytes(buffer, buffer + ack), Packet(Remote::eAck, {1, 0, 0, 0}));
    // A packet that does not fit is not made.
    EXPECT_EQ(0u, Remote::Make_Packet(buffer, 16, Remote::eOpenFile, "x", 1));
}

TEST(RemoteCodec, OnlyAWellFormedAcceptingAcknowledgementCounts)
{
    struct stCase
    {
        const char* name;
        tBytes packet;
        bool accepted;
    };
    // A five-byte status gives a 21-byte acknowledgement with a valid checksum, which must still
    // be refused because the length is wrong.
    tBytes longer = Packet(Remote::eAck, {0, 0, 0, 0, 0});
    // The cases show that flags 8 lets a bad checksum through, while flags 0 does not; fewer than
    // 20 bytes of zeros are refused outright.
    const std::vector<stCase> cases = {
        {"status 0", Packet(Remote::eAck, {0, 0, 0, 0}), true},
        {"status 1", Packet(Remote::eAck, {1, 0, 0, 0}), false},
        {"21 bytes", longer, false},
        {"not an ack", Packet(Remote::ePing, {0, 0, 0, 0}), false},
        {"bad checksum", Packet(Remote::eAck, {0, 0, 0, 0}, 0, -1, true), false},
        {"bad checksum, flag 8", Packet(Remote::eAck, {0, 0, 0, 0}, 8, -1, true), true},
        {"short", tBytes(19, 0), false},
    };
    for (const stCase& entry : cases) {
        // Each case name is streamed into the failure message, so a mismatch names its case.
        EXPECT_EQ(entry.accepted, Remote::Is_Accepted_Ack(entry.packet.data(), entry.packet.size())) << entry.name;
    }
}

TEST(RemoteCodec, ThePortOwnerIsReadFromTheTable)
{
    CTempFolder temp;
    const std::string table = temp / "udp";
    // The table copies the column layout of the system's UDP socket list: local address and port
    // in hex, then the owner's uid in the eighth column.
    std::ofstream(table) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode ref pointer drops\n"
                            "  1: 0100007F:1F4C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 "
                            "0 1 2 0000000000000000 0\n"
                            "  2: 00000000:2000 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
                            "0 1 2 0000000000000000 0\n"
                            "  3: 0200007F:2001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
                            "0 1 2 0000000000000000 0\n"
                            "  4: 0100007F:2002 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
                            "0 1 2 0000000000000000 0\n"
                            "  5: 00000000:2002 00000000:0000 07 00000000:00000000 00:00000000 00000000    33 "
                            "0 1 2 0000000000000000 0\n";
    // The first row's owner column is 1000, so the same port counts as owned for 1000 and not for
    // 0.
    EXPECT_TRUE(Remote::Port_Owned_By(0x1F4C, 1000, table.c_str()));
    EXPECT_FALSE(Remote::Port_Owned_By(0x1F4C, 0, table.c_str()));
    EXPECT_TRUE(Remote::Port_Owned_By(0x2000, 0, table.c_str()));      // any address
    EXPECT_FALSE(Remote::Port_Owned_By(0x2001, 0, table.c_str()));     // another address only
    // Port 0x2002 appears twice, once owned by 0 and once by 33, so a second owner on the port
    // makes it not owned even for 0.
    EXPECT_FALSE(Remote::Port_Owned_By(0x2002, 0, table.c_str()));     // shared with another user
    EXPECT_FALSE(Remote::Port_Owned_By(0x3000, 0, table.c_str()));     // nobody
    // A table file that cannot be opened yields false rather than an error.
    EXPECT_FALSE(Remote::Port_Owned_By(0x1F4C, 1000, (temp / "missing").c_str()));
}

// -----------------------------------------------------------------------------------------------------------------
// Server

class RemoteServer : public testing::Test
{
protected:
    void SetUp() override
    {
        // The port must be free before the server starts, or Start would compete with whoever
        // already holds it.
        ASSERT_TRUE(PortSupport::Port_Free());
        m_pServer = std::make_unique<CRemoteServer>();
        ASSERT_TRUE(m_pServer->Start(500));
    }

    // Drains the queue, keeping only the command codes; each taken command is handed back through
    // CRemoteServer::Free.
    std::vector<uint32_t> Take_All()
    {
        std::vector<uint32_t> commands;
        while (CRemoteServer::stCommand* command = m_pServer->Take()) {
            commands.push_back(command->command);
            CRemoteServer::Free(command);
        }
        return commands;
    }

    std::unique_ptr<CRemoteServer> m_pServer;
};

TEST_F(RemoteServer, AnswersEveryWellFormedDatagramAndRefusesBrokenOnes)
{
    // The path "/tmp" is sent without a terminating zero byte, which the server refuses.
    tBytes noZero = Packet(Remote::eOpenFile, {'/', 't', 'm', 'p'});
    // The fourth Packet argument overrides the size field: 64 claims more bytes than arrive, 8
    // claims less than the 16-byte header.
    tBytes oversize = Packet(Remote::eBringToFront, {}, 0, 64);
    tBytes undersize = Packet(Remote::eBringToFront, {1, 2, 3, 4}, 0, 8);
    struct stCase
    {
        const char* name;
        tBytes datagram;
        int64_t status;     // -2: silence
        bool queued;
    };
    // Fewer than 16 bytes get no answer at all; a malformed packet of full length gets status 1;
    // acknowledgements and the unknown command 9 get status 0 but are not queued.
    const std::vector<stCase> cases = {
        {"ping", Packet(Remote::ePing), 0, false},
        {"ping with a bad checksum", Packet(Remote::ePing, {}, 0, -1, true), 1, false},
        {"ping with flags 8 and a bad checksum", Packet(Remote::ePing, {}, 8, -1, true), 0, false},
        {"15 bytes", tBytes(15, 0), -2, false},
        {"acknowledgement", Packet(Remote::eAck, {0, 0, 0, 0}), 0, false},
        {"command 9", Packet(9), 0, false},
        {"size above the bytes received", oversize, 1, false},
        {"size below 16", undersize, 1, false},
        {"open file without a zero byte", noZero, 1, false},
        {"bring to front", Packet(Remote::eBringToFront), 0, true},
        {"open file", Path_Packet("/tmp/a.k3t"), 0, true},
        {"command 2", Packet(Remote::eNoMeaning, {7, 7}), 0, true},
    };
    for (const stCase& entry : cases) {
        EXPECT_EQ(entry.status, Answer_To(entry.datagram)) << entry.name;
        // Draining after each case keeps a queued command from being counted against the next
        // case.
        const std::vector<uint32_t> taken = Take_All();
        EXPECT_EQ(entry.queued ? 1u : 0u, taken.size()) << entry.name;
    }
}

TEST_F(RemoteServer, QueuesCommandsInOrderWithACopyOfEachPacket)
{
    CSocket sender;
    const tBytes open = Path_Packet("/tmp/b.k3t");
    tBytes answer;
    // Each datagram waits for its acknowledgement before the next is sent, so the queue order must
    // equal the send order.
    for (const tBytes& datagram : {Packet(Remote::eBringToFront), open, Packet(Remote::eNoMeaning, {5})}) {
        ASSERT_TRUE(sender.Send(datagram));
        ASSERT_TRUE(sender.Receive(answer, 30000));
        EXPECT_EQ(0, Ack_Status(answer));
    }
    EXPECT_EQ(3u, m_pServer->Queued());
    std::vector<uint32_t> order;
    while (CRemoteServer::stCommand* command = m_pServer->Take()) {
        order.push_back(command->command);
        if (command->command == Remote::eOpenFile) {
            ASSERT_NE(nullptr, command->copy);
            // The copy holds the whole packet, header included, since it equals the bytes
            // Path_Packet built.
            EXPECT_EQ(open, tBytes(command->copy, command->copy + command->size));
        }
        CRemoteServer::Free(command);
    }
    // The codes sent were bring to front, open file and command 2, in that order.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), order);
}

TEST_F(RemoteServer, AFullQueueRefusesUntilTheWindowTakesACommand)
{
    CSocket sender;
    tBytes answer;
    auto send = [&](const tBytes& datagram) {
        EXPECT_TRUE(sender.Send(datagram));
        EXPECT_TRUE(sender.Receive(answer, 30000));
        return Ack_Status(answer);
    };
    // Exactly MAX_COMMANDS commands are accepted, the next one is refused with status 1, and
    // taking one frees a slot for a new one.
    for (uint32_t i = 0; i < CRemoteServer::MAX_COMMANDS; ++i) {
        ASSERT_EQ(0, send(Packet(Remote::eBringToFront))) << i;
    }
    EXPECT_EQ(1, send(Packet(Remote::eBringToFront)));
    EXPECT_EQ(CRemoteServer::MAX_COMMANDS, m_pServer->Queued());
    CRemoteServer::Free(m_pServer->Take());
    EXPECT_EQ(0, send(Packet(Remote::eBringToFront)));
    // Emptying the queue makes the byte count start from zero for the large packets.
    Take_All();

    // The bytes bound: large packets fill 16 MiB long before 4,096 commands.
    const tBytes large = Packet(Remote::eNoMeaning, tBytes(60000, 1));
    uint32_t accepted = 0;
    while (send(large) == 0) {
        ++accepted;
        // If only the command count limited the queue, the loop would fail here instead of running
        // on.
        ASSERT_LT(accepted, CRemoteServer::MAX_COMMANDS);
    }
    // Integer division: the byte bound accepts only whole packets, and the first packet that would
    // pass MAX_BYTES is refused.
    EXPECT_EQ(CRemoteServer::MAX_BYTES / large.size(), accepted);
}

TEST_F(RemoteServer, ASenderOfAnotherUserGetsSilence)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    // ready tells the parent that the child's ping has been sent; go tells the child that the
    // parent's witness ping has been answered.
    int ready[2];
    int go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The socket is made after the switch, so the system records it as the other user's.
        char byte = 0;
        // The group is changed first, since after giving up root by setuid the process can no
        // longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // Exit codes 3 and 4 keep setup failures apart from a real answer, which exits 1.
            _exit(3);
        }
        CSocket sender;
        if (!sender.Valid() || !sender.Send(Packet(Remote::ePing)) || write(ready[1], &byte, 1) != 1 ||
            read(go[0], &byte, 1) != 1) {
            _exit(4);
        }
        tBytes answer;
        // By now the server has handled the child's ping, so a zero timeout is enough to see
        // whether it was answered.
        _exit(sender.Receive(answer, 0) ? 1 : 0);
    }
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    // This user's ping is answered, and by then the other user's datagram has been handled.
    CSocket witness;
    tBytes answer;
    ASSERT_TRUE(witness.Send(Packet(Remote::ePing)));
    ASSERT_TRUE(witness.Receive(answer, 30000));
    EXPECT_EQ(0, Ack_Status(answer));
    ASSERT_EQ(1, write(go[1], &byte, 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the other user was answered; 3, 4: the child could not run";
    // All four pipe ends are closed in the parent; the child's copies went with its exit.
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
}

// -----------------------------------------------------------------------------------------------------------------
// Client

namespace
{
// Holds the instance port and answers each datagram as the test's rule says, recording what arrived.
class CFakeServer
{
public:
    // The rule: the answer to a packet, sent from the port (or from the stranger socket when fromStranger).
    struct stReply
    {
        // An empty datagram means the rule wants no reply sent.
        tBytes datagram;        // empty: silence
        // When true, the reply comes from a second socket on another port, which a client must not
        // accept.
        bool fromStranger = false;
    };
    using tRule = std::function<stReply(const tBytes&)>;

    explicit CFakeServer(tRule rule) : m_fnRule(std::move(rule)), m_cPort(Remote::PORT)
    {
        // The thread is started in the body, after every member including the socket and the stop
        // flag has been constructed.
        m_cThread = std::thread([this] { Run(); });
    }
    ~CFakeServer()
    {
        // Run polls with a 10 timeout, so the thread sees the flag within one poll and join
        // returns.
        m_bStop = true;
        m_cThread.join();
    }

    bool Valid() const { return m_cPort.Valid(); }
    std::vector<tBytes> Received()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        // A copy is returned under the lock, because the server thread appends to the list
        // concurrently.
        return m_cReceived;
    }

private:
    void Run()
    {
        tBytes datagram;
        uint16_t from = 0;
        while (!m_bStop) {
            // The short timeout keeps the loop checking m_bStop instead of blocking on an empty
            // port.
            if (!m_cPort.Receive(datagram, 10, &from)) {
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(m_cMutex);
                // Every datagram is recorded before the rule runs, so even the ones left
                // unanswered show up in Received.
                m_cReceived.push_back(datagram);
            }
            const stReply reply = m_fnRule(datagram);
            if (!reply.datagram.empty()) {
                (reply.fromStranger ? m_cStranger : m_cPort).Send(reply.datagram, from);
            }
        }
    }

    tRule m_fnRule;
    CSocket m_cPort;
    CSocket m_cStranger;
    std::atomic<bool> m_bStop{false};
    std::mutex m_cMutex;
    std::vector<tBytes> m_cReceived;
    std::thread m_cThread;
};

// ACCEPT carries status 0 and REFUSE status 1, matching what Ack_Status reads.
const tBytes ACCEPT = Packet(Remote::eAck, {0, 0, 0, 0});
const tBytes REFUSE = Packet(Remote::eAck, {1, 0, 0, 0});

std::string Payload(const tBytes& packet)
{
    // Drops the header and the last byte, the zero that ends a path, so Path_Packet("/data/b")
    // gives "/data/b"; a packet no longer than the header gives "".
    return packet.size() > Remote::HEADER_SIZE ? std::string(packet.begin() + Remote::HEADER_SIZE, packet.end() - 1)
                                               : std::string();
}

struct stHandOver
{
    Remote::eHandOver result;
    std::string errors;
};

stHandOver Run_Hand_Over(const QStringList& files)
{
    // Hand_Over reports to a FILE*, so a temporary file collects its messages, rewound before they
    // are read back.
    FILE* errors = tmpfile();
    stHandOver run{Remote::Hand_Over(files, errors), ""};
    rewind(errors);
    char line[512];
    // A line longer than the buffer is read in pieces, which are still joined in order.
    while (fgets(line, sizeof(line), errors)) {
        run.errors += line;
    }
    fclose(errors);
    return run;
}
} // namespace

TEST(RemoteClient, AWrongAnswerStopsIt)
{
    ASSERT_TRUE(PortSupport::Port_Free());
    struct stCase
    {
        const char* name;
        CFakeServer::stReply reply;
        bool accepted;
    };
    const std::vector<stCase> cases = {
        {"acknowledgement", {ACCEPT, false}, true},
        {"21 bytes", {Packet(Remote::eAck, {0, 0, 0, 0, 0}), false}, false},
        {"status 1", {REFUSE, false}, false},
        {"from another port", {ACCEPT, true}, false},
    };
    for (const stCase& entry : cases) {
        // A fresh fake per case takes the port before the client is made and starts with an empty
        // record.
        CFakeServer fake([&entry](const tBytes&) { return entry.reply; });
        ASSERT_TRUE(fake.Valid());
        CRemoteClient client;
        ASSERT_TRUE(client.Is_Ready());
        EXPECT_EQ(entry.accepted, client.Ping()) << entry.name;
        // Exactly one ping arrives in each case, so a wrong answer is not followed by a retry.
        ASSERT_EQ(1u, fake.Received().size()) << entry.name;
        EXPECT_EQ(Packet(Remote::ePing), fake.Received()[0]) << entry.name;
    }
}

TEST(RemoteClient, HandsOverBringToFrontThenTheFilesInCaseSensitiveOrder)
{
    ASSERT_TRUE(PortSupport::Port_Free());
    CFakeServer fake([](const tBytes&) { return CFakeServer::stReply{ACCEPT, false}; });
    // Sorted byte-wise, "B" comes before "a" and "a" before "b", which fixes the order of the path
    // packets below.
    const stHandOver run = Run_Hand_Over({"/data/b.k3t", "/data/a.k3t", "/data/B.k3t"});
    // The ping comes first, then bring to front, then one packet per file.
    EXPECT_EQ(Remote::eHandedOver, run.result);
    EXPECT_EQ("", run.errors);
    const std::vector<tBytes> received = fake.Received();
    ASSERT_EQ(5u, received.size());
    EXPECT_EQ(Packet(Remote::ePing), received[0]);
    EXPECT_EQ(Packet(Remote::eBringToFront), received[1]);
    EXPECT_EQ(Path_Packet("/data/B.k3t"), received[2]);
    EXPECT_EQ(Path_Packet("/data/a.k3t"), received[3]);
    EXPECT_EQ(Path_Packet("/data/b.k3t"), received[4]);
}

TEST(RemoteClient, AStoppedHandOverNamesEveryPathNotSentAndStillEndsTheStart)
{
    ASSERT_TRUE(PortSupport::Port_Free());
    struct stCase
    {
        const char* name;
        std::function<CFakeServer::stReply(const tBytes&)> rule;
        std::string errors;
    };
    const std::vector<stCase> cases = {
        {"second file refused",
         [](const tBytes& packet) {
             // The files are sent sorted as a, b, c; refusing b stops the hand-over, so b and c
             // are reported and a is not.
             return CFakeServer::stReply{Payload(packet) == "/data/b" ? REFUSE : ACCEPT, false};
         },
         "zelmar: not handed over: /data/b\nzelmar: not handed over: /data/c\n"},
        {"bring to front unanswered",
         [](const tBytes& packet) {
             // The command code sits at byte offset 4 of the packet.
             const bool front = Remote::Read_U32(packet.data() + 4) == Remote::eBringToFront;
             // With bring to front unanswered, no file was handed over, so all three are named,
             // and the result is still eHandedOver because the ping was answered.
             return CFakeServer::stReply{front ? tBytes() : ACCEPT, false};
         },
         "zelmar: not handed over: /data/a\nzelmar: not handed over: /data/b\nzelmar: not handed over: /data/c\n"},
    };
    for (const stCase& entry : cases) {
        CFakeServer fake(entry.rule);
        const stHandOver run = Run_Hand_Over({"/data/c", "/data/a", "/data/b"});
        EXPECT_EQ(Remote::eHandedOver, run.result) << entry.name;
        EXPECT_EQ(entry.errors, run.errors) << entry.name;
    }
}

TEST(RemoteClient, WithoutAnswerTheStartRunsAlone)
{
    ASSERT_TRUE(PortSupport::Port_Free());
    {
        // Nothing holds the port here, so the ping goes unanswered and the start runs alone
        // without any message.
        const stHandOver run = Run_Hand_Over({"/data/a"});
        EXPECT_EQ(Remote::eRunAlone, run.result);
        EXPECT_EQ("", run.errors);
    }
    CFakeServer silent([](const tBytes&) { return CFakeServer::stReply{}; });
    const stHandOver run = Run_Hand_Over({"/data/a"});
    EXPECT_EQ(Remote::eRunAlone, run.result);
    EXPECT_EQ("", run.errors);
    // Only the ping arrives: after a silent ping no bring to front or file packet is sent.
    EXPECT_EQ(1u, silent.Received().size());
}

// -----------------------------------------------------------------------------------------------------------------
// The window takes one command per tick

class HandOverWindow : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PortSupport::Port_Free());
        // Closing a window in one test must not quit the application shared by the tests that
        // follow.
        QApplication::setQuitOnLastWindowClosed(false);
        m_pServer = std::make_unique<CRemoteServer>();
        ASSERT_TRUE(m_pServer->Start(500));
        m_pCore = std::make_unique<CTestCore>();
        m_pWindow = std::make_unique<DEzovez>(m_pCore->Core(), m_cFiles, m_pServer.get(), 0);
        // With the timer stopped, the test drives ticks by hand: each SLT_TimeCommands call is one
        // tick.
        m_pWindow->Tick_Timer()->stop();
    }

    void TearDown() override
    {
        // The window is destroyed before the core and the server, because it was built holding
        // pointers to both.
        if (m_pWindow) {
            m_pWindow->close();
        }
        m_pWindow.reset();
        m_pCore.reset();
        m_pServer.reset();
    }

    // Writes a small file in the temp folder and returns its path, which is absolute.
    std::string File(const std::string& name)
    {
        const std::string path = m_cTemp / name;
        std::ofstream(path) << "stored";
        return path;
    }

    // Each command must be acknowledged with status 0, so it is surely queued before the test goes
    // on.
    void Send(const tBytes& datagram)
    {
        tBytes answer;
        ASSERT_TRUE(m_cSender.Send(datagram));
        ASSERT_TRUE(m_cSender.Receive(answer, 30000));
        ASSERT_EQ(0, Ack_Status(answer));
    }

    // Counts the tree items that As_Stream recognises as streams.
    int Streams()
    {
        int count = 0;
        for (QTreeWidgetItemIterator it(m_pWindow->Form().m_pNodes); *it; ++it) {
            count += As_Stream(*it) ? 1 : 0;
        }
        return count;
    }

    CTempFolder m_cTemp;
    CSocket m_cSender;
    QStringList m_cFiles;
    std::unique_ptr<CRemoteServer> m_pServer;
    std::unique_ptr<CTestCore> m_pCore;
    std::unique_ptr<DEzovez> m_pWindow;
};

TEST_F(HandOverWindow, OneCommandPerTickAndOnlyAbsoluteFilePathsOpen)
{
    const std::string first = File("open-FixStorageA-1.k3t");
    const std::string second = File("open-FixStorageA-2.k3t");
    Send(Packet(Remote::eBringToFront));
    Send(Path_Packet(first));
    Send(Path_Packet("open-FixStorageA-1.k3t"));    // relative
    Send(Path_Packet(m_cTemp.Path()));              // a folder
    Send(Path_Packet(second));
    Send(Packet(Remote::eNoMeaning));
    ASSERT_EQ(6u, m_pServer->Queued());

    // Tick by tick: bring to front opens nothing; the first file opens; the relative path and the
    // folder open nothing; the second file opens; command 2 opens nothing.
    const std::vector<int> streams = {0, 1, 1, 1, 2, 2};
    for (size_t tick = 0; tick < streams.size(); ++tick) {
        m_pWindow->SLT_TimeCommands();
        // Each tick takes exactly one command, so the queue falls from six to zero.
        EXPECT_EQ(5u - tick, m_pServer->Queued()) << "tick " << tick;
        EXPECT_EQ(streams[tick], Streams()) << "tick " << tick;
    }
    // A tick on an empty queue leaves the streams as they are.
    m_pWindow->SLT_TimeCommands();
    EXPECT_EQ(2, Streams());
}

TEST_F(HandOverWindow, CommandsWaitWhileFilesAreBeingOpened)
{
    Send(Path_Packet(File("open-FixStorageA-late.k3t")));
    uint32_t queuedDuringOpening = 0;
    bool ranDuringOpening = false;
    // Runs from the event processing of the opening below.
    QTimer::singleShot(0, m_pWindow.get(), [&] {
        ranDuringOpening = m_pWindow->Opening();
        m_pWindow->SLT_TimeCommands();
        queuedDuringOpening = m_pServer->Queued();
    });
    QStringList files{QString::fromStdString(File("open-FixStorageA-first.k3t"))};
    m_pWindow->Open_Files(files);
    EXPECT_TRUE(ranDuringOpening);
    // The tick during the opening left the handed-over command queued, and only the first file's
    // stream exists when opening ends.
    EXPECT_EQ(1u, queuedDuringOpening);
    EXPECT_EQ(1, Streams());
    // Once the opening is over, the next tick takes the command and opens the second file.
    m_pWindow->SLT_TimeCommands();
    EXPECT_EQ(0u, m_pServer->Queued());
    EXPECT_EQ(2, Streams());
}

TEST_F(HandOverWindow, CommandsWaitWhileTheTreeIsHeld)
{
    QStringList files{QString::fromStdString(File("open-FixStorageA-held.k3t"))};
    m_pWindow->Open_Files(files);
    ASSERT_EQ(1, Streams());
    Send(Packet(Remote::eBringToFront));
    m_pWindow->show();
    // The window is shown and the tree expanded so the stream item has an on-screen rectangle for
    // placing the menu.
    m_pWindow->Form().m_pNodes->expandAll();
    QTreeWidgetItem* stream = nullptr;
    for (QTreeWidgetItemIterator it(m_pWindow->Form().m_pNodes); *it && !stream; ++it) {
        stream = As_Stream(*it) ? *it : nullptr;
    }
    ASSERT_NE(nullptr, stream);

    // The context menu holds the tree while it is open; a tick then leaves the command queued.
    uint32_t queuedWhileHeld = 0;
    bool held = false;
    CModalAnswerer answer({});
    // The tick runs only on the first sighting of the menu; every call closes the menu so the
    // context menu call returns.
    answer.Answer_Menus([&](QMenu* menu, bool again) {
        if (!again) {
            held = m_pWindow->Tree_Busy();
            m_pWindow->SLT_TimeCommands();
            queuedWhileHeld = m_pServer->Queued();
        }
        menu->close();
    });
    m_pWindow->SLT_Context_Menu_Show(m_pWindow->Form().m_pNodes->visualItemRect(stream).center());
    EXPECT_TRUE(held);
    EXPECT_EQ(1u, queuedWhileHeld);
    // With the menu closed the tree is free again, and the tick takes the bring-to-front command.
    m_pWindow->SLT_TimeCommands();
    EXPECT_EQ(0u, m_pServer->Queued());
}

// A file handed over while auto view is on opens its viewer; the window comes to the front for the hand-over, and
// the viewer then over it, where the user looks for the stream just asked for.
TEST_F(HandOverWindow, AHandedOverStreamsViewerComesToTheFrontAfterTheWindow)
{
    CProperty* property = nullptr;
    ASSERT_TRUE(m_pCore->Core()->Get_Properties()->Get_SubItem("Core/User Interface/Auto view", property));
    // Index 1 switches auto view on; the property is released after use.
    property->Set_Current_Index(1);
    property->Release();
    // Events from earlier tests are cleared so the search below only sees this hand-over.
    Fixture::Clear_Events();
    Fixture::Record_Shows(true);
    m_pWindow->show();
    Send(Path_Packet(File("open-FixStorageA-front.k3t")));
    m_pWindow->SLT_TimeCommands();
    ASSERT_EQ(1u, m_pWindow->GetViewersCount());
    // The window's restore shows every viewer again; the handed one is shown, so raised, after that.
    const bool raised = QTest::qWaitFor([] {
        const std::vector<std::string> events = Fixture::Events();
        const auto restored = std::find_if(events.begin(), events.end(), [](const std::string& event) {
            // rfind with position 0 is a prefix test: the first "viewer-visible" event whose value
            // ends in '1' marks the window's restore.
            return event.rfind("viewer-visible", 0) == 0 && event.back() == '1';
        });
        const auto shown = [](const std::string& event) { return event.rfind("viewer-show", 0) == 0; };
        // A "viewer-show" event at or after that restore proves the viewer was shown again on top.
        return restored != events.end() && std::any_of(restored, events.end(), shown);
    }, 30000);
    // Recording stops before the check, so the printed event list stays as it was when the wait
    // ended.
    Fixture::Record_Shows(false);
    EXPECT_TRUE(raised) << testing::PrintToString(Fixture::Events());
}
